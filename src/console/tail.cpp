#include "console/tail.hpp"

#include "feed/feed.hpp"
#include "http/query.hpp"
#include "io/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarvic::console {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A comment line this often keeps proxies and idle-connection reapers from
// taking a quiet stream for a dead one.
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr std::string_view kKeepAliveLine = ":\n\n";
// A client that has not taken a whole write within this long is gone.
constexpr auto kWriteStall = std::chrono::seconds(30);

// The stream's answer head, then how long a browser's EventSource waits
// before it reconnects once the stream has ended (2 s).
constexpr std::string_view kOpenHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "\r\n"
    "retry: 2000\n\n";

using Timer = asio::steady_timer;

// One open stream, on the metrics listener's thread: its reader sleeps on
// the `wake` timer until the feed queues something, or until a keep-alive
// is due, and watches the stream for the client's end meanwhile.
class Tail final : public io::ReadWaiter, public std::enable_shared_from_this<Tail> {
 public:
  Tail(std::unique_ptr<io::Stream> stream, std::shared_ptr<feed::Watcher> watcher, std::shared_ptr<Timer> wake)
      : stream_(std::move(stream)), watcher_(std::move(watcher)), wake_(std::move(wake)), stall_(stream_->Executor()) {}

  // A client sends nothing after its request; whatever it sends is read
  // and dropped, and its end ends the stream.
  void Readable(error_code ec) override {
    if (!ec) {
      for (;;) {
        std::string_view bytes = stream_->ReadAvailable(ec);
        if (bytes.empty()) break;
      }
      if (ec == asio::error::would_block) {
        stream_->OnReadable(shared_from_this());
        return;
      }
    }
    ended_ = true;
    wake_->cancel();
  }

  static asio::awaitable<void> Run(std::shared_ptr<Tail> self) {
    bool written = co_await self->Write(asio::buffer(kOpenHead));
    self->stream_->OnReadable(self);
    while (written && !self->ended_) {
      feed::Watcher::Batch batch = self->watcher_->Take();
      if (batch.empty()) {
        self->wake_->expires_after(kKeepAlive);
        auto [cancelled] = co_await self->wake_->async_wait(kTuple);
        if (!cancelled && !self->ended_) written = co_await self->Write(asio::buffer(kKeepAliveLine));
        continue;
      }
      std::vector<asio::const_buffer> buffers;
      buffers.reserve(batch.texts.size() + 1);
      for (const auto& text : batch.texts) buffers.push_back(asio::buffer(*text));
      std::string dropped;
      if (batch.dropped) {
        dropped = feed::DroppedText(batch.dropped);
        buffers.push_back(asio::buffer(dropped));
      }
      written = co_await self->Write(buffers);
    }
    feed::Unwatch(self->watcher_);
    self->stream_->Close();
  }

 private:
  // False when the stream failed, or the client did not take it all within
  // kWriteStall.
  asio::awaitable<bool> Write(asio::const_buffer buffer) { co_return co_await Write(std::span(&buffer, 1)); }

  asio::awaitable<bool> Write(std::span<const asio::const_buffer> buffers) {
    stall_.expires_after(kWriteStall);
    stall_.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->stream_->Close();
    });
    error_code ec;
    co_await stream_->Write(buffers, ec);
    stall_.cancel();
    co_return !ec;
  }

  std::unique_ptr<io::Stream> stream_;
  std::shared_ptr<feed::Watcher> watcher_;
  std::shared_ptr<Timer> wake_;
  Timer stall_;
  bool ended_ = false;
};

class TailHandler final : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::Exchange& exchange) override {
    auto query = http::ParseQuery(exchange.request().rawQuery);
    feed::Filter filter{http::FirstValue(query, "app").value_or(""), http::FirstValue(query, "channel").value_or("")};
    // The connection stays on this worker once taken over: the timer the
    // feed wakes, from any thread, is touched here only.
    auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Timer>(executor);
    auto watcher = feed::Watch(std::move(filter), [executor, weak = std::weak_ptr<Timer>(wake)] {
      asio::post(executor, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    });
    if (!watcher) {
      co_await exchange.Respond(http::TextResponse(503, "too many consoles open\n"));
      co_return;
    }
    std::string leftover;
    auto tail = std::make_shared<Tail>(exchange.TakeOver(leftover), std::move(watcher), std::move(wake));
    // A task of its own: nothing of the HTTP exchange stays behind.
    asio::co_spawn(executor, Tail::Run(std::move(tail)), asio::detached);
  }
};

}  // namespace

http::HandlerPtr NewTail() { return std::make_shared<TailHandler>(); }

}  // namespace tarvic::console
