/*
 * Adapts an Asio TLS stream to the Stream interface. A wait is a real read: OnReadable decrypts
 * into the stream's one buffer, its completion records the byte count and error, and ReadAvailable
 * then hands that result over. The next OnReadable reuses the buffer, so earlier bytes must be
 * consumed before it is called.
 */
#include "io/tls_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarvic::io {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Makes an awaited operation return its error as a value instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class TLSStream final : public Stream {
 public:
  TLSStream(std::unique_ptr<asio::ssl::stream<TcpSocket>> stream, std::string remote)
      : stream_(std::move(stream)), remote_(std::move(remote)) {}

  void OnReadable(std::shared_ptr<ReadWaiter> waiter) override {
    static constexpr std::size_t kSize = 16 * 1024;
    if (!buffer_) buffer_.reset(new char[kSize]);
    stream_->async_read_some(asio::buffer(buffer_.get(), kSize),
                             [this, waiter = std::move(waiter)](error_code e, std::size_t n) {
                               filled_ = n;
                               failure_ = e;
                               waiter->Readable(e);
                             });
  }

  std::string_view ReadAvailable(error_code& ec) override {
    // An error stays in place, a cancelled wait's included, until another read completes.
    if (failure_) {
      ec = failure_;
      return {};
    }
    if (filled_ == 0) {
      ec = asio::error::would_block;
      return {};
    }
    std::size_t n = filled_;
    // Each read is handed out once: a second call gives would_block.
    filled_ = 0;
    ec = {};
    return {buffer_.get(), n};
  }

  asio::awaitable<std::size_t> Write(std::span<const asio::const_buffer> buffers, error_code& ec) override {
    auto [e, n] = co_await asio::async_write(*stream_, buffers, kTuple);
    ec = e;
    co_return n;
  }

  std::size_t TryWrite(std::span<const asio::const_buffer>, error_code& ec) override {
    ec = asio::error::would_block;
    return 0;
  }

  void AsyncWrite(std::span<const asio::const_buffer> buffers, std::function<void(error_code, std::size_t)> done) override {
    // Only the span is copied, so the array of buffer descriptors must outlive the write, as must
    // the bytes.
    asio::async_write(*stream_, buffers, std::move(done));
  }

  void CancelRead() override {
    error_code ignored;
    // Cancels every pending operation on the socket, writes included.
    stream_->next_layer().cancel(ignored);
  }

  error_code Close() override {
    error_code ec;
    // A repeated call skips the close and returns success.
    if (stream_->next_layer().is_open()) stream_->next_layer().close(ec);
    return ec;
  }

  asio::any_io_executor Executor() override { return stream_->get_executor(); }
  std::string_view Remote() const override { return remote_; }

 private:
  std::unique_ptr<asio::ssl::stream<TcpSocket>> stream_;
  std::unique_ptr<char[]> buffer_;
  std::size_t filled_ = 0;
  error_code failure_;
  std::string remote_;
};

}  // namespace

std::unique_ptr<Stream> NewTLSStream(std::unique_ptr<asio::ssl::stream<TcpSocket>> stream, std::string remote) {
  return std::make_unique<TLSStream>(std::move(stream), std::move(remote));
}

}  // namespace tarvic::io
