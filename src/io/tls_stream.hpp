#pragma once

// A TLS client socket after an upgrade. TLS may hold decrypted bytes of its
// own, so it stays on Asio's reactor, and waits by reading into a buffer of
// its own, taken at the first wait.

#include "io/stream.hpp"
#include "io/tcp_socket.hpp"

#include <boost/asio/ssl/stream.hpp>

#include <memory>
#include <string>

namespace tarvic::io {

std::unique_ptr<Stream> NewTLSStream(std::unique_ptr<boost::asio::ssl::stream<TcpSocket>> stream, std::string remote);

}  // namespace tarvic::io
