/*
 * Carries the bytes of one connected, non-blocking TCP socket on its worker's thread. The poller
 * reports edges to Ready, which goes on with the pending write and wakes the parked reader;
 * readable_ remembers an edge until a recv finds the socket empty. A reader waits through
 * OnReadable, then calls ReadAvailable. Writes go through AsyncWrite into Continue, which sends
 * what fits and leaves the rest to a later edge. Close unregisters the socket and aborts whatever
 * still waits.
 */
#include "io/plain_stream.hpp"

#include "io/poller.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tarvic::io {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The bytes of idle sockets are read into one buffer per worker thread, so
// that a socket waiting for its client holds no read buffer of its own.
constexpr std::size_t kWorkerBufferSize = 64 * 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Buffers per sendmsg; the rest go in the next call.
constexpr std::size_t kMaxBuffers = 64;

char* WorkerBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kWorkerBufferSize]);
  return buffer.get();
}

error_code LastError() { return error_code(errno, boost::system::system_category()); }

class PlainStream final : public Stream, private Poller::Watcher {
 public:
  PlainStream(asio::io_context& worker, int fd, std::string remote)
      : worker_(worker), fd_(fd), remote_(std::move(remote)) {}

  ~PlainStream() override { Close(); }

  bool Register(error_code& ec) {
    // Both directions rely on EAGAIN to tell that the socket is empty or full; a blocking one
    // would stall the worker. On failure poller_ stays null, so Close skips Remove.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
      ec = LastError();
      return false;
    }
    Poller& poller = Poller::Of(worker_);
    slot_ = poller.Add(fd_, this, ec);
    if (!ec) poller_ = &poller;
    return !ec;
  }

  void OnReadable(std::shared_ptr<ReadWaiter> waiter) override {
    if (fd_ < 0) {
      Post(std::move(waiter), asio::error::bad_descriptor);
    } else if (readable_) {
      // Edge-triggered: bytes may still be there from the last edge.
      Post(std::move(waiter), {});
    } else {
      waiter_ = std::move(waiter);
    }
  }

  // The view points into the buffer shared by the thread's streams: use or copy it before the next
  // read on this worker. An end of file leaves readable_ set, so a later wait completes at once
  // and the end is read again.
  std::string_view ReadAvailable(error_code& ec) override {
    if (fd_ < 0) {
      ec = asio::error::bad_descriptor;
      return {};
    }
    char* data = WorkerBuffer();
    for (;;) {
      ssize_t n = ::recv(fd_, data, kWorkerBufferSize, 0);
      if (n > 0) {
        ec = {};
        return {data, static_cast<std::size_t>(n)};
      }
      if (n == 0) {
        ec = asio::error::eof;
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The last edge is used up only here; the kernel now owes a new one, so OnReadable may
        // park a waiter.
        readable_ = false;
        ec = asio::error::would_block;
      } else {
        ec = LastError();
      }
      return {};
    }
  }

  asio::awaitable<std::size_t> Write(std::span<const asio::const_buffer> buffers, error_code& ec) override {
    auto start = [this, buffers](auto handler) {
      // std::function needs a copyable target and the handler may be move-only, so a shared
      // pointer carries it.
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      AsyncWrite(buffers, [shared](error_code e, std::size_t n) { (*shared)(e, n); });
    };
    auto [e, n] = co_await asio::async_initiate<decltype(kTuple), void(error_code, std::size_t)>(start, kTuple);
    // No member is touched after the wait, since the stream may be gone by then.
    ec = e;
    co_return n;
  }

  std::size_t TryWrite(std::span<const asio::const_buffer> buffers, error_code& ec) override {
    if (fd_ < 0) {
      ec = asio::error::bad_descriptor;
      return 0;
    }
    iovec iov[kMaxBuffers];
    // Of 100 buffers this call offers 64; Continue comes round again for the other 36.
    std::size_t count = std::min(buffers.size(), kMaxBuffers);
    for (std::size_t i = 0; i < count; ++i) {
      iov[i].iov_base = const_cast<void*>(buffers[i].data());
      iov[i].iov_len = buffers[i].size();
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    for (;;) {
      // A peer that has gone gives EPIPE here instead of raising SIGPIPE.
      ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? error_code(asio::error::would_block) : LastError();
      return 0;
    }
  }

  void AsyncWrite(std::span<const asio::const_buffer> buffers,
                  std::function<void(error_code, std::size_t)> done) override {
    write_ = std::make_unique<PendingWrite>();
    // Copies the list of buffers, not their bytes: the caller keeps those alive until the write
    // ends.
    write_->buffers.assign(buffers.begin(), buffers.end());
    write_->done = std::move(done);
    Continue();
  }

  void CancelRead() override {
    if (waiter_) Post(std::move(waiter_), asio::error::operation_aborted);
  }

  error_code Close() override {
    if (fd_ < 0) return {};
    // Goes before the close: epoll_ctl needs the descriptor still open, and its number may be
    // reused right after.
    if (poller_) poller_->Remove(slot_, fd_);
    poller_ = nullptr;
    error_code ec;
    if (::close(fd_) != 0) ec = LastError();
    fd_ = -1;
    if (waiter_) Post(std::move(waiter_), asio::error::operation_aborted);
    if (write_) Finish(asio::error::operation_aborted);
    return ec;
  }

  asio::any_io_executor Executor() override { return worker_.get_executor(); }
  std::string_view Remote() const override { return remote_; }

 private:
  struct PendingWrite {
    std::vector<asio::const_buffer> buffers;  // what is still to go
    std::size_t written = 0;
    std::function<void(error_code, std::size_t)> done;
  };

  // Calls come from the poller, on the worker.
  void Ready(std::uint32_t events) override {
    if (write_ && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) Continue();
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
      readable_ = true;
      // Last: the waiter may end the socket, and this stream with it.
      if (waiter_) {
        // Moved out first, so that the waiter can park itself again from within Readable.
        auto waiter = std::move(waiter_);
        waiter->Readable({});
      }
    }
  }

  // Writes what the network takes of the pending write; completes it once
  // everything went or the write failed.
  void Continue() {
    // If 100 bytes are pending and the socket takes 60, written becomes 60 and the loop tries the
    // other 40; on would_block they stay in write_ until Ready calls again.
    auto& buffers = write_->buffers;
    while (!buffers.empty()) {
      error_code ec;
      std::size_t n = TryWrite(buffers, ec);
      if (ec == asio::error::would_block) return;  // the next edge goes on
      if (ec) {
        Finish(ec);
        return;
      }
      write_->written += n;
      ConsumeBuffers(buffers, n);
    }
    Finish({});
  }

  // Like Asio's, the completion never runs inside the call that started or
  // ended the write.
  void Finish(error_code ec) {
    // Emptied before the completion runs, so that it can start the next write. The posted lambda
    // owns the write but not the stream, so it still runs after the stream is destroyed.
    auto write = std::move(write_);
    asio::post(worker_, [write = std::shared_ptr<PendingWrite>(std::move(write)), ec] {
      write->done(ec, write->written);
    });
  }

  void Post(std::shared_ptr<ReadWaiter> waiter, error_code ec) {
    asio::post(worker_, [waiter = std::move(waiter), ec] { waiter->Readable(ec); });
  }

  asio::io_context& worker_;
  Poller* poller_ = nullptr;  // while registered
  int fd_;
  std::uint32_t slot_ = 0;
  // Starting true, it lets the first wait complete at once; a read that finds nothing then clears
  // it.
  bool readable_ = true;  // until a read says otherwise
  std::shared_ptr<ReadWaiter> waiter_;
  std::unique_ptr<PendingWrite> write_;
  std::string remote_;
};

}  // namespace

std::unique_ptr<Stream> NewPlainStream(asio::io_context& worker, int fd, std::string remote) {
  auto stream = std::make_unique<PlainStream>(worker, fd, std::move(remote));
  if (fd >= 0) {
    error_code ec;
    // The error is dropped here; later reads and writes report bad_descriptor instead.
    if (!stream->Register(ec)) stream->Close();
  }
  return stream;
}

}  // namespace tarvic::io
