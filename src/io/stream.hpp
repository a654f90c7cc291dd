#pragma once

// A byte stream taken over from the HTTP server (plain TCP or TLS), for the
// code that speaks another protocol on it after an upgrade. It lives on one
// worker: every call is made from that worker's thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace tarvic::io {

// Drops the first `n` bytes of `buffers`, as a partial write leaves them.
inline void ConsumeBuffers(std::vector<boost::asio::const_buffer>& buffers, std::size_t n) {
  std::size_t whole = 0;
  while (whole < buffers.size() && n >= buffers[whole].size()) n -= buffers[whole++].size();
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(whole));
  if (n > 0 && !buffers.empty()) buffers.front() += n;
}

// What waits for a stream to have bytes.
class ReadWaiter {
 public:
  virtual void Readable(boost::system::error_code ec) = 0;

 protected:
  ~ReadWaiter() = default;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Calls `waiter` on the stream's worker once bytes can be read, or the
  // stream failed, or the wait was cancelled; the stream holds `waiter`
  // until then. A socket waiting this way holds no coroutine and no buffer:
  // that is what keeps idle sockets small.
  virtual void OnReadable(std::shared_ptr<ReadWaiter> waiter) = 0;
  // Returns the bytes available now, without waiting. The view may point
  // into a buffer that the worker shares among its sockets: it is valid only
  // until the caller next suspends. Empty with `ec` would_block when nothing
  // is there; empty with another `ec` at the end of the stream or on failure.
  virtual std::string_view ReadAvailable(boost::system::error_code& ec) = 0;
  // Writes every byte of every buffer.
  virtual boost::asio::awaitable<std::size_t> Write(std::span<const boost::asio::const_buffer> buffers,
                                                    boost::system::error_code& ec) = 0;
  // Writes what the network takes now, without waiting, and returns how
  // many bytes that was; would_block when it takes nothing. A stream that
  // cannot write without waiting (TLS) always answers would_block.
  virtual std::size_t TryWrite(std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& ec) = 0;
  // Writes every byte of every buffer, then calls `done` on the worker. The
  // buffers must stay valid until then.
  virtual void AsyncWrite(std::span<const boost::asio::const_buffer> buffers,
                          std::function<void(boost::system::error_code, std::size_t)> done) = 0;
  // Ends a pending OnReadable wait with operation_aborted.
  virtual void CancelRead() = 0;
  // Closes the network connection; pending operations end with an error.
  virtual boost::system::error_code Close() = 0;
  virtual boost::asio::any_io_executor Executor() = 0;
  // "host:port" of the peer, for log lines.
  virtual std::string_view Remote() const = 0;
};

}  // namespace tarvic::io
