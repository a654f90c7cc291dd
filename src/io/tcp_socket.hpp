#pragma once

// The socket type of client connections. A connection runs on one worker's
// io_context: naming that executor type (rather than any executor) keeps
// the socket and each of its pending operations about 50 bytes smaller.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarvic::io {

using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

}  // namespace tarvic::io
