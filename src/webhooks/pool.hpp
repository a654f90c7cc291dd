#pragma once

// The webhook client's keep-alive connections, pooled per target (scheme,
// host, port) and bounded per target: how a post gets a connection (an
// idle one of its own event loop, a slot to connect with, or a wait for
// one), and how it gives it back. A pool is an object of its client
// (webhooks/client.hpp); the event loops it served may outlive it.

#include "webhooks/client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarvic::webhooks {

// One connection to a target, plain or TLS.
struct PooledConnection {
  std::shared_ptr<boost::asio::ssl::context> tlsContext;  // declared first: outlives `tls`
  std::unique_ptr<boost::beast::tcp_stream> plain;
  std::unique_ptr<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls;
  boost::beast::flat_buffer buffer;
  std::uint64_t generation = 0;  // of the client's settings it was made under
  WebhookClock::time_point idleSince;

  boost::beast::tcp_stream& Tcp() { return tls ? boost::beast::get_lowest_layer(*tls) : *plain; }
};

class IdleHolder;  // per event loop, in pool.cpp
struct Waiter;

// What Acquire got.
struct Acquired {
  bool timedOut = false;
  IdleHolder* holder = nullptr;
  std::unique_ptr<PooledConnection> connection;  // null: the slot is ours, to connect with
};

// A connection belongs to the event loop it was made on and is only used
// there. Idle connections are therefore kept per loop, but counted per target
// over every loop, together with the callers waiting for a slot. One mutex
// guards all of it; it is never held across a suspension, and connections
// are closed outside it, on their own loop.
//
// Each loop is run by one thread (the server's workers are), so a waiter's
// wake-up, posted to its loop, cannot overtake its own start of waiting.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Open connections per target, at least 1.
  void SetLimit(unsigned max);

  // A connection of the calling coroutine's loop for `key`, made under the
  // settings of `generation`, or a slot to connect with, or a time-out at
  // `deadline`.
  boost::asio::awaitable<Acquired> Acquire(std::string key, std::uint64_t generation,
                                           WebhookClock::time_point deadline);

  // A connection that can carry another request, on its own loop.
  void Return(IdleHolder* holder, const std::string& key, std::unique_ptr<PooledConnection> connection);

  // A slot whose connection is gone or was never made.
  void Release(const std::string& key);

  // The loop of `holder` is ending: its idle connections close.
  void Forget(IdleHolder* holder);

  // The waiting coroutine is going away before it woke up.
  void Abandon(const std::string& key, const std::shared_ptr<Waiter>& waiter);

 private:
  struct Target {
    unsigned open = 0;  // connections open or being opened, idle ones included
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::unordered_map<IdleHolder*, std::deque<std::unique_ptr<PooledConnection>>> idle;  // no empty lists
  };
  using Iterator = std::unordered_map<std::string, Target>::iterator;

  // Under the mutex: an idle connection of `holder`'s loop, else a slot,
  // else `waiter` is queued (the deadline on its timer).
  struct Claim {
    std::unique_ptr<PooledConnection> idle;
    std::shared_ptr<Waiter> waiter;  // null with no idle connection: the slot is ours
  };
  Claim ClaimLocked(const std::string& key, IdleHolder& holder, const boost::asio::any_io_executor& executor,
                    WebhookClock::time_point deadline);
  // Waits for a slot (or a connection) handed over by another post. Empty:
  // neither came before the deadline and the deadline has not passed
  // either, so the caller claims again.
  boost::asio::awaitable<std::optional<Acquired>> WaitForSlot(const std::string& key, IdleHolder& holder,
                                                              std::shared_ptr<Waiter> waiter,
                                                              WebhookClock::time_point deadline);

  void Evict(IdleHolder* holder, const std::string& key);
  bool HandOverLocked(Target& target, IdleHolder* from, std::unique_ptr<PooledConnection>& connection);
  void ReleaseSlotOfLocked(Target& target);
  void ReleaseSlotLocked(Iterator it);
  void EraseIfUnusedLocked(Iterator it);
  void DropWaiterLocked(const std::string& key, const std::shared_ptr<Waiter>& waiter);
  std::unique_ptr<PooledConnection> PopIdleLocked(Target& target, IdleHolder* holder);
  void EvictElsewhereLocked(const std::string& key, Target& target, IdleHolder* self);

  std::mutex mutex_;
  unsigned max_ = 64;
  std::unordered_map<std::string, Target> targets_;
};

// One counted slot of a target and the connection that uses it. Dropped, it
// closes the connection and frees the slot; kept, the connection goes back
// to the pool.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::string key, IdleHolder* holder, std::unique_ptr<PooledConnection> connection)
      : pool_(std::move(pool)), key_(std::move(key)), holder_(holder), connection_(std::move(connection)) {}
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  PooledConnection* connection() { return connection_.get(); }
  void Attach(std::unique_ptr<PooledConnection> connection) { connection_ = std::move(connection); }
  void Keep();

 private:
  std::shared_ptr<Pool> pool_;
  std::string key_;
  IdleHolder* holder_;
  std::unique_ptr<PooledConnection> connection_;
  bool held_ = true;
};

}  // namespace tarvic::webhooks
