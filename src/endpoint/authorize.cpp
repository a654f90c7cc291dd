/*
 * Closes sockets that are still unauthorized when their deadline comes. WatchAuthorization reads
 * the application's setting and files the socket with the watch service of its own event loop. The
 * service keeps a heap of deadlines and one timer set to the earliest; when the timer fires, Sweep
 * settles the entries that are due and arms it again. Nothing is locked, so calls must come from
 * the thread that runs the loop.
 */
#include "endpoint/authorize.hpp"

#include "protocol/errors.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <queue>
#include <vector>

namespace tarvic::endpoint {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// One worker's watched sockets, earliest deadline first.
class AuthorizationWatch final : public asio::execution_context::service {
 public:
  using key_type = AuthorizationWatch;
  static asio::execution_context::id id;

  explicit AuthorizationWatch(asio::io_context& context) : asio::execution_context::service(context), timer_(context) {}

  void Watch(const std::shared_ptr<app::Application>& application,
             const std::shared_ptr<core::Connection>& connection, std::chrono::seconds seconds) {
    const Clock::time_point now = Clock::now();
    Push(Entry{now + seconds, now, connection, application});
  }

 private:
  struct Entry {
    Clock::time_point deadline;
    Clock::time_point opened;
    // Weak, so that waiting for a deadline keeps neither a closed socket nor its application
    // alive.
    std::weak_ptr<core::Connection> connection;
    std::weak_ptr<app::Application> application;
  };
  struct Later {
    // A priority_queue puts its greatest element on top, so the comparison is reversed to bring up
    // the earliest deadline.
    bool operator()(const Entry& a, const Entry& b) const { return a.deadline > b.deadline; }
  };

  void Push(Entry entry) {
    const bool earliest = entries_.empty() || entry.deadline < entries_.top().deadline;
    entries_.push(std::move(entry));
    if (earliest) Arm();
  }

  void Arm() {
    if (entries_.empty()) return;
    // Moving the expiry cancels the wait under way; its handler then gets an error and does not
    // sweep.
    timer_.expires_at(entries_.top().deadline);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Sweep();
    });
  }

  // Every socket whose deadline has come: closed when still unauthorized
  // under the setting as it stands now, or put back under a later one.
  void Sweep() {
    const Clock::time_point now = Clock::now();
    std::vector<Entry> later;
    while (!entries_.empty() && entries_.top().deadline <= now) {
      Entry entry = entries_.top();
      entries_.pop();
      auto connection = entry.connection.lock();
      auto application = entry.application.lock();
      // Authorizing takes nothing out of the heap: such an entry stays until its deadline and is
      // dropped here.
      if (!connection || !application || connection->Authorized()) continue;
      const unsigned seconds = application->Current()->Limits.AuthorizeConnectionsSeconds;
      if (seconds == 0) continue;
      // Counted from the opening, not from now: opened at 0 s under 10, a socket looked at when
      // the setting is 30 waits until 30 s; at 5 it is closed now.
      entry.deadline = entry.opened + std::chrono::seconds(seconds);
      if (entry.deadline > now) {
        later.push_back(std::move(entry));
        continue;
      }
      connection->Shutdown(static_cast<std::uint16_t>(protocol::connectionUnauthorized.Code));
    }
    // Pushed straight into the heap, as the one Arm below sets the timer for them all.
    for (auto& entry : later) entries_.push(std::move(entry));
    Arm();
  }

  void shutdown() override {
    timer_.cancel();
    entries_ = {};
  }

  asio::steady_timer timer_;
  std::priority_queue<Entry, std::vector<Entry>, Later> entries_;
};

asio::execution_context::id AuthorizationWatch::id;

}  // namespace

void WatchAuthorization(const asio::any_io_executor& executor, const std::shared_ptr<app::Application>& application,
                        const std::shared_ptr<core::Connection>& connection) {
  const unsigned seconds = application->Current()->Limits.AuthorizeConnectionsSeconds;
  if (seconds == 0) return;
  auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  asio::use_service<AuthorizationWatch>(context).Watch(application, connection, std::chrono::seconds(seconds));
}

}  // namespace tarvic::endpoint
