#pragma once

// One connection to Redis, on one worker's event loop, through hiredis's
// asynchronous API: commands, a subscriber mode, and notice of the
// connection's loss. The cluster's broker owns these; a lost connection is
// not revived: the owner makes a new one (with its own back-off).
//
// Everything runs on the worker's thread. Replies and the loss notice are
// posted to the worker, never run inside hiredis, so an owner may issue
// commands or destroy the connection from them. Pub/sub messages are
// handed over in the order Redis sends them. Once the connection object is
// gone no callback of its owner runs, and a command still waiting completes
// with an error reply.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisAsyncContext;

namespace tarvic::io {

// Where a Redis is, from redis://[:password@]host:port[/db].
struct RedisAddress {
  std::string host;
  std::uint16_t port = 6379;
  std::string password;  // empty: no AUTH
  int db = 0;            // 0: no SELECT
};

// nullopt for anything but redis://, a host, a port of 1..65535, and a db
// of digits. The port may be left out (6379).
std::optional<RedisAddress> ParseRedisURL(std::string_view url);

// Whether a failure of Connect or of a command is Redis refusing the
// credentials: the AUTH refused (a wrong password, or one Redis does not
// ask for), or a command refused for want of one (NOAUTH). Waiting does not
// mend it: the configuration must change.
bool CredentialsRefused(std::string_view error);

// A reply as Redis sent it (RESP2).
struct RedisReply {
  enum class Kind {
    kStatus,   // +OK: `text`
    kError,    // -ERR ...: `text`; also a command that never reached Redis
    kInteger,  // :n: `integer`
    kString,   // $n: `text`, binary-safe
    kNil,      // $-1 or *-1
    kArray,    // *n: `elements`
  };
  Kind kind = Kind::kNil;
  std::string text;
  long long integer = 0;
  std::vector<RedisReply> elements;

  bool IsError() const { return kind == Kind::kError; }
};

class RedisConnection {
 public:
  using Clock = std::chrono::steady_clock;
  // A pub/sub message: its channel and its payload.
  using MessageHandler = std::function<void(std::string_view channel, std::string_view payload)>;
  // Why the connection ended: Redis closed it, a read or write failed.
  using LostHandler = std::function<void(const std::string& reason)>;

  explicit RedisConnection(boost::asio::any_io_executor executor);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Called once, if an established connection ends before this object does.
  // Set it before Connect.
  void OnLost(LostHandler handler);

  // Connects, then sends AUTH and SELECT when the address has them; all of
  // it within `limit`. Returns an error text, empty on success. Once only.
  // The host name is resolved by hiredis, blocking: give an address or a
  // name the machine resolves locally.
  boost::asio::awaitable<std::string> Connect(RedisAddress address,
                                              Clock::duration limit = std::chrono::seconds(5));
  boost::asio::awaitable<std::string> Connect(std::string host, std::uint16_t port,
                                              Clock::duration limit = std::chrono::seconds(5));

  // One command; the arguments are binary-safe. Before Connect succeeded or
  // after the loss it completes at once with an error reply.
  boost::asio::awaitable<RedisReply> Command(std::vector<std::string> argv);

  // Turns the connection into a subscriber (only SUBSCRIBE and UNSUBSCRIBE
  // make sense on it afterwards) and completes once Redis has confirmed
  // every channel: an empty text, or the error. `onMessage` replaces any
  // earlier handler and is called for every message of every channel.
  boost::asio::awaitable<std::string> Subscribe(std::vector<std::string> channels, MessageHandler onMessage);

  // Connect succeeded and the connection has not been lost.
  bool Connected() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvic::io
