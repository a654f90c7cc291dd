#include "webhooks/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace tarvic::webhooks {

namespace asio = boost::asio;

namespace {

// Servers drop idle keep-alive connections after a while; one idle this long
// is not trusted with a request any more.
constexpr auto kIdleLifetime = std::chrono::seconds(90);

// An idle connection that has anything to read was closed by its server or
// is out of step with it; either way it cannot carry a request.
bool StillUsable(PooledConnection& connection, std::uint64_t generation) {
  if (connection.generation != generation) return false;
  if (WebhookClock::now() - connection.idleSince > kIdleLifetime) return false;
  auto& socket = connection.Tcp().socket();
  if (!socket.is_open() || connection.buffer.size() != 0) return false;
  pollfd probe{socket.native_handle(), POLLIN, 0};
  return ::poll(&probe, 1, 0) == 0;
}

Acquired Got(IdleHolder& holder, std::unique_ptr<PooledConnection> connection) {
  Acquired acquired;
  acquired.holder = &holder;
  acquired.connection = std::move(connection);
  return acquired;
}

}  // namespace

// Per event loop: ends the loop's idle connections with the loop, in every
// pool that has some.
class IdleHolder final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit IdleHolder(asio::execution_context& context) : service(context) {}

  // Set once, on the loop's own thread, before any pool lists the holder.
  std::optional<asio::any_io_executor> executor;
  std::atomic<bool> closing = false;

  void Track(const std::shared_ptr<Pool>& pool) {
    std::lock_guard hold(mutex_);
    for (const auto& known : pools_) {
      if (known.lock() == pool) return;
    }
    std::erase_if(pools_, [](const std::weak_ptr<Pool>& p) { return p.expired(); });
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    closing = true;
    std::vector<std::weak_ptr<Pool>> pools;
    {
      std::lock_guard hold(mutex_);
      pools.swap(pools_);
    }
    for (const auto& weak : pools) {
      if (auto pool = weak.lock()) pool->Forget(this);
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Pool>> pools_;
};

asio::execution_context::id IdleHolder::id;

struct Waiter {
  Waiter(const asio::any_io_executor& ex, IdleHolder* h) : executor(ex), timer(ex), holder(h) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;  // runs to the deadline; cancelled to wake the waiter
  IdleHolder* holder;
  // Under the pool's mutex.
  bool granted = false;
  std::unique_ptr<PooledConnection> connection;  // handed over with the grant; null: connect a new one
};

namespace {

// Takes a waiter out of the pool when its coroutine is destroyed while it
// waits (its event loop ends), giving back whatever it was granted.
class WaitGuard {
 public:
  WaitGuard(Pool& pool, const std::string& key, std::shared_ptr<Waiter> waiter)
      : pool_(pool), key_(key), waiter_(std::move(waiter)) {}
  ~WaitGuard() {
    if (waiter_) pool_.Abandon(key_, waiter_);
  }
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  void Dismiss() { waiter_.reset(); }

 private:
  Pool& pool_;
  const std::string& key_;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace

void Pool::SetLimit(unsigned max) {
  std::lock_guard hold(mutex_);
  max_ = std::max(1u, max);
}

asio::awaitable<Acquired> Pool::Acquire(std::string key, std::uint64_t generation,
                                        WebhookClock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto& holder = asio::use_service<IdleHolder>(asio::query(executor, asio::execution::context));
  if (!holder.executor) holder.executor = executor;
  holder.Track(shared_from_this());
  for (;;) {
    Claim claim;
    {
      std::lock_guard hold(mutex_);
      claim = ClaimLocked(key, holder, executor, deadline);
    }
    if (claim.idle) {
      if (StillUsable(*claim.idle, generation)) co_return Got(holder, std::move(claim.idle));
      claim.idle.reset();
      Release(key);
      continue;
    }
    if (!claim.waiter) co_return Got(holder, nullptr);
    std::optional<Acquired> woken = co_await WaitForSlot(key, holder, std::move(claim.waiter), deadline);
    if (woken) co_return std::move(*woken);
  }
}

Pool::Claim Pool::ClaimLocked(const std::string& key, IdleHolder& holder, const asio::any_io_executor& executor,
                              WebhookClock::time_point deadline) {
  Claim claim;
  Target& target = targets_[key];
  claim.idle = PopIdleLocked(target, &holder);
  if (claim.idle || target.open < max_) {
    if (!claim.idle) ++target.open;
    return claim;
  }
  claim.waiter = std::make_shared<Waiter>(executor, &holder);
  claim.waiter->timer.expires_at(deadline);
  target.waiters.push_back(claim.waiter);
  EvictElsewhereLocked(key, target, &holder);
  return claim;
}

asio::awaitable<std::optional<Acquired>> Pool::WaitForSlot(const std::string& key, IdleHolder& holder,
                                                           std::shared_ptr<Waiter> waiter,
                                                           WebhookClock::time_point deadline) {
  WaitGuard guard(*this, key, waiter);
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  bool granted = false;
  std::unique_ptr<PooledConnection> handed;
  {
    std::lock_guard hold(mutex_);
    granted = waiter->granted;
    if (granted) {
      handed = std::move(waiter->connection);
    } else {
      DropWaiterLocked(key, waiter);
    }
  }
  guard.Dismiss();
  bool late = WebhookClock::now() >= deadline;
  if (granted && !late) co_return Got(holder, std::move(handed));
  if (granted) {  // too late to use: pass it on
    if (handed) {
      Return(&holder, key, std::move(handed));
    } else {
      Release(key);
    }
  }
  if (late) {
    Acquired expired;
    expired.timedOut = true;
    co_return expired;
  }
  co_return std::nullopt;
}

void Pool::Return(IdleHolder* holder, const std::string& key, std::unique_ptr<PooledConnection> connection) {
  connection->idleSince = WebhookClock::now();
  {
    std::lock_guard hold(mutex_);
    auto it = targets_.find(key);
    if (it == targets_.end()) return;  // not counted here: closed below
    Target& target = it->second;
    if (target.open > max_ || holder->closing) {
      ReleaseSlotLocked(it);
    } else if (!HandOverLocked(target, holder, connection)) {
      target.idle[holder].push_back(std::move(connection));
    }
  }
  // A connection still held here went with its slot to a waiter on another
  // loop, which connects anew; this one closes.
}

void Pool::Release(const std::string& key) {
  std::lock_guard hold(mutex_);
  auto it = targets_.find(key);
  if (it != targets_.end()) ReleaseSlotLocked(it);
}

// Closes the oldest idle connection of `key` on this loop, for a caller
// waiting on another.
void Pool::Evict(IdleHolder* holder, const std::string& key) {
  std::unique_ptr<PooledConnection> victim;
  {
    std::lock_guard hold(mutex_);
    auto it = targets_.find(key);
    if (it == targets_.end()) return;
    auto idle = it->second.idle.find(holder);
    if (idle == it->second.idle.end()) return;  // reused meanwhile; its release wakes the waiter
    victim = std::move(idle->second.front());
    idle->second.pop_front();
    if (idle->second.empty()) it->second.idle.erase(idle);
  }
  victim.reset();  // closed before its slot is given on
  Release(key);
}

void Pool::Forget(IdleHolder* holder) {
  std::vector<std::unique_ptr<PooledConnection>> ending;
  std::lock_guard hold(mutex_);
  for (auto it = targets_.begin(); it != targets_.end();) {
    auto next = std::next(it);
    auto idle = it->second.idle.find(holder);
    if (idle != it->second.idle.end()) {
      std::size_t count = idle->second.size();
      for (auto& connection : idle->second) ending.push_back(std::move(connection));
      it->second.idle.erase(idle);
      for (std::size_t i = 0; i + 1 < count; ++i) ReleaseSlotOfLocked(it->second);
      if (count > 0) ReleaseSlotLocked(it);  // may erase `it`
    }
    it = next;
  }
}

void Pool::Abandon(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
  std::unique_ptr<PooledConnection> granted;
  std::lock_guard hold(mutex_);
  auto it = targets_.find(key);
  if (it == targets_.end()) return;
  if (waiter->granted) {
    granted = std::move(waiter->connection);
    ReleaseSlotLocked(it);
    return;
  }
  DropWaiterLocked(key, waiter);
}

void Pool::DropWaiterLocked(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
  auto it = targets_.find(key);
  if (it == targets_.end()) return;
  auto& waiters = it->second.waiters;
  waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
  EraseIfUnusedLocked(it);
}

// Gives a slot that is being let go to the longest waiting caller, with
// the connection itself when one waits on the connection's loop. False
// when nobody can take it.
bool Pool::HandOverLocked(Target& target, IdleHolder* from, std::unique_ptr<PooledConnection>& connection) {
  if (target.open > max_) return false;  // the bound was lowered: let the slot go
  auto live = [](const std::shared_ptr<Waiter>& w) { return !w->holder->closing; };
  auto pick = target.waiters.end();
  if (connection) {
    pick = std::find_if(target.waiters.begin(), target.waiters.end(),
                        [&](const std::shared_ptr<Waiter>& w) { return w->holder == from && live(w); });
  }
  if (pick == target.waiters.end()) pick = std::find_if(target.waiters.begin(), target.waiters.end(), live);
  if (pick == target.waiters.end()) return false;
  std::shared_ptr<Waiter> waiter = *pick;
  target.waiters.erase(pick);
  waiter->granted = true;
  if (connection && waiter->holder == from) waiter->connection = std::move(connection);
  asio::post(waiter->executor, [waiter] { waiter->timer.cancel(); });
  return true;
}

void Pool::ReleaseSlotOfLocked(Target& target) {
  std::unique_ptr<PooledConnection> none;
  if (!HandOverLocked(target, nullptr, none)) --target.open;
}

void Pool::ReleaseSlotLocked(Iterator it) {
  ReleaseSlotOfLocked(it->second);
  EraseIfUnusedLocked(it);
}

void Pool::EraseIfUnusedLocked(Iterator it) {
  const Target& t = it->second;
  if (t.open == 0 && t.waiters.empty() && t.idle.empty()) targets_.erase(it);
}

std::unique_ptr<PooledConnection> Pool::PopIdleLocked(Target& target, IdleHolder* holder) {
  auto idle = target.idle.find(holder);
  if (idle == target.idle.end()) return nullptr;
  auto connection = std::move(idle->second.back());  // the most recently used
  idle->second.pop_back();
  if (idle->second.empty()) target.idle.erase(idle);
  return connection;
}

// Idle connections on other loops hold slots that a waiter here needs:
// have one of them closed.
void Pool::EvictElsewhereLocked(const std::string& key, Target& target, IdleHolder* self) {
  for (auto& [holder, connections] : target.idle) {
    if (holder == self || holder->closing || !holder->executor) continue;
    IdleHolder* owner = holder;
    asio::post(*owner->executor, [pool = shared_from_this(), owner, key] { pool->Evict(owner, key); });
    return;
  }
}

Lease::~Lease() {
  if (!held_) return;
  connection_.reset();
  pool_->Release(key_);
}

void Lease::Keep() {
  held_ = false;
  pool_->Return(holder_, key_, std::move(connection_));
}

}  // namespace tarvic::webhooks
