#pragma once

// A byte stream taken over from the HTTP server (plain TCP or TLS), for the
// code that speaks another protocol on it after an upgrade.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <span>

namespace tarvic::net {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is available, at least one byte, into `buffer`.
  virtual boost::asio::awaitable<std::size_t> ReadSome(boost::asio::mutable_buffer buffer,
                                                       boost::system::error_code& ec) = 0;
  // Writes every byte of every buffer.
  virtual boost::asio::awaitable<std::size_t> Write(std::span<const boost::asio::const_buffer> buffers,
                                                    boost::system::error_code& ec) = 0;
  // Closes the network connection; pending operations end with an error.
  virtual boost::system::error_code Close() = 0;
};

}  // namespace tarvic::net
