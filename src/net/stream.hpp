#pragma once

// A byte stream taken over from the HTTP server (plain TCP or TLS), for the
// code that speaks another protocol on it after an upgrade. It lives on one
// worker: every call is made from that worker's thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>
#include <string_view>

namespace tarvic::net {

class Stream {
 public:
  virtual ~Stream() = default;
  // Waits for bytes from the peer and returns them. The view may point into
  // a buffer that the worker shares among its sockets: it is valid only
  // until the caller next suspends. At the end of the stream or on failure
  // it is empty and `ec` says why.
  virtual boost::asio::awaitable<std::string_view> Read(boost::system::error_code& ec) = 0;
  // Writes every byte of every buffer.
  virtual boost::asio::awaitable<std::size_t> Write(std::span<const boost::asio::const_buffer> buffers,
                                                    boost::system::error_code& ec) = 0;
  // Ends a pending Read with operation_aborted; the stream stays usable.
  virtual void CancelRead() = 0;
  // Closes the network connection; pending operations end with an error.
  virtual boost::system::error_code Close() = 0;
  virtual boost::asio::any_io_executor Executor() = 0;
  // "host:port" of the peer, for log lines.
  virtual std::string_view Remote() const = 0;
};

}  // namespace tarvic::net
