#include "io/redis.hpp"

#include "utils/utils.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <signal.h>
#include <strings.h>
#include <time.h>

#include <charconv>
#include <deque>
#include <utility>

namespace tarvic::io {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// How Connect's error begins when Redis refuses the password.
constexpr std::string_view kAuthRefused = "AUTH refused: ";

template <typename Int>
bool ParseDigits(std::string_view text, Int& value) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

RedisReply ErrorReply(std::string text) {
  RedisReply reply;
  reply.kind = RedisReply::Kind::kError;
  reply.text = std::move(text);
  return reply;
}

RedisReply Convert(const redisReply& r) {
  RedisReply reply;
  switch (r.type) {
    case REDIS_REPLY_STATUS:
      reply.kind = RedisReply::Kind::kStatus;
      reply.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      reply.kind = RedisReply::Kind::kError;
      reply.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      reply.kind = RedisReply::Kind::kInteger;
      reply.integer = r.integer;
      break;
    case REDIS_REPLY_STRING:
      reply.kind = RedisReply::Kind::kString;
      reply.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ARRAY:
      reply.kind = RedisReply::Kind::kArray;
      reply.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) reply.elements.push_back(Convert(*r.element[i]));
      break;
    default:
      reply.kind = RedisReply::Kind::kNil;
      break;
  }
  return reply;
}

// hiredis writes with write(2), which raises SIGPIPE on a connection Redis
// has closed. The server does not ignore SIGPIPE (its own sockets send with
// MSG_NOSIGNAL), so a write here runs with the signal blocked on this
// thread, and a SIGPIPE it raised is taken off the thread before the mask
// is restored.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlocked() {
    if (!alreadyPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool alreadyPending_ = false;
};

}  // namespace

std::optional<RedisAddress> ParseRedisURL(std::string_view url) {
  constexpr std::string_view kScheme = "redis://";
  if (url.size() < kScheme.size() || strncasecmp(url.data(), kScheme.data(), kScheme.size()) != 0) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;

  RedisAddress address;
  // The password may hold a '/' or an '@' of its own: the last '@' ends it.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (userinfo.size() < 2 || userinfo[0] != ':') return std::nullopt;
    auto password = utils::PercentDecode(userinfo.substr(1));
    if (!password || password->empty()) return std::nullopt;
    address.password = std::move(*password);
  }

  std::string_view hostport = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    std::string_view db = rest.substr(slash + 1);
    if (!db.empty() && !ParseDigits(db, address.db)) return std::nullopt;
  }

  std::string_view port;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    auto colon = hostport.find(':');
    address.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = hostport.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (address.host.find_first_of("[]") != std::string::npos) return std::nullopt;
  }
  if (address.host.empty()) return std::nullopt;
  for (char c : address.host)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    if (!ParseDigits(port, value) || value == 0 || value > 65535) return std::nullopt;
    address.port = static_cast<std::uint16_t>(value);
  }
  return address;
}

bool CredentialsRefused(std::string_view error) {
  return error.starts_with(kAuthRefused) || error.find("NOAUTH ") != std::string_view::npos;
}

// A waiter's handler with its value. Its copy is deleted outright: the
// type-erased handler's converting constructor would otherwise make it
// look copyable, and a copy would wrap the handler in itself.
template <typename Value>
struct Completion {
  asio::any_completion_handler<void(Value)> handler;
  Value value;

  Completion(asio::any_completion_handler<void(Value)> h, Value v) : handler(std::move(h)), value(std::move(v)) {}
  Completion(Completion&&) = default;
  Completion(const Completion&) = delete;
  void operator()() { std::move(handler)(std::move(value)); }
};

// What the connection shares with hiredis and with its waits. hiredis holds
// a raw pointer to it (the context's data) for as long as the context
// lives, so the state keeps itself alive until the context is freed; the
// waits and the posted completions hold it too.
struct RedisConnection::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor ex) : executor(ex), descriptor(ex), deadline(ex) {}

  struct PendingSubscribe {
    std::size_t remaining;
    asio::any_completion_handler<void(std::string)> done;
  };

  asio::any_io_executor executor;
  redisAsyncContext* context = nullptr;  // null once hiredis has freed it
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer deadline;
  std::shared_ptr<State> self;  // hiredis's hold while `context` lives

  bool started = false;       // Connect was called
  bool established = false;  // Connect succeeded
  bool owned = true;         // the RedisConnection still exists
  bool lostReported = false;
  bool subscriber = false;  // Subscribe was called: hiredis takes no other command
  bool reading = false, writing = false;
  bool readWaiting = false, writeWaiting = false;
  std::string failure;  // why the context ended, when we know better than hiredis

  // Boost 1.81's move assignment of the type-erased handler recurses
  // without end: handlers are only ever constructed in place.
  std::optional<asio::any_completion_handler<void(std::string)>> connectDone;
  std::deque<PendingSubscribe> subscribes;
  LostHandler onLost;
  std::shared_ptr<MessageHandler> onMessage;

  // Posts the completion, so that no waiter resumes inside hiredis.
  template <typename Value>
  void Complete(asio::any_completion_handler<void(Value)>& handler, Value value) {
    if (!handler) return;
    asio::post(executor, Completion<Value>{std::move(handler), std::move(value)});
  }
  template <typename Value>
  void Complete(std::optional<asio::any_completion_handler<void(Value)>>& handler, Value value) {
    if (!handler) return;
    Complete(*handler, std::move(value));
    handler.reset();
  }

  std::string EndReason() const {
    if (!failure.empty()) return failure;
    // The context's own error is copied up only after the callbacks ran.
    if (context && context->c.err) return context->c.errstr;
    return "connection to Redis closed";
  }

  void WaitReadable();
  void WaitWritable();
};

namespace {

using State = RedisConnection::State;

State& StateOf(const redisAsyncContext* context) { return *static_cast<State*>(context->data); }

// The adapter's hooks: hiredis says what it waits for, the descriptor
// waits for it, and the wait hands the event back to hiredis.
void AddRead(void* data) {
  auto& s = *static_cast<State*>(data);
  s.reading = true;
  if (!s.readWaiting) s.WaitReadable();
}
void DelRead(void* data) { static_cast<State*>(data)->reading = false; }
void AddWrite(void* data) {
  auto& s = *static_cast<State*>(data);
  s.writing = true;
  if (!s.writeWaiting) s.WaitWritable();
}
void DelWrite(void* data) { static_cast<State*>(data)->writing = false; }

// The context is being freed: whatever waits on it ends now. hiredis still
// reads the state after this (the disconnect callback), so the state lets
// go of itself only from the event loop.
void Cleanup(void* data) {
  auto& s = *static_cast<State*>(data);
  std::string reason = s.EndReason();
  if (s.failure.empty()) s.failure = reason;
  s.context = nullptr;
  s.reading = s.writing = false;
  // hiredis closes the descriptor itself; releasing it cancels the waits.
  if (s.descriptor.is_open()) (void)s.descriptor.release();
  s.deadline.cancel();
  s.Complete(s.connectDone, reason);
  for (auto& pending : s.subscribes) s.Complete(pending.done, reason);
  s.subscribes.clear();
  asio::post(s.executor, [self = std::move(s.self)] {});
}

void OnConnect(const redisAsyncContext* context, int status) {
  auto& s = StateOf(context);
  s.Complete(s.connectDone, status == REDIS_OK ? std::string() : s.EndReason());
}

void OnDisconnect(const redisAsyncContext* context, int status) {
  auto& s = StateOf(context);
  bool wasEstablished = s.established;
  s.established = false;
  if (!wasEstablished || !s.owned || s.lostReported) return;
  s.lostReported = true;
  std::string reason = s.failure;
  if (reason.empty()) reason = status == REDIS_OK ? "connection to Redis closed" : context->c.errstr;
  asio::post(s.executor, [self = s.shared_from_this(), reason = std::move(reason)] {
    if (self->owned && self->onLost) self->onLost(reason);
  });
}

struct PendingCommand {
  State* state;
  asio::any_completion_handler<void(RedisReply)> done;
};

void OnReply(redisAsyncContext* context, void* reply, void* data) {
  std::unique_ptr<PendingCommand> pending(static_cast<PendingCommand*>(data));
  auto& s = *pending->state;
  s.Complete(pending->done, reply ? Convert(*static_cast<redisReply*>(reply)) : ErrorReply(s.EndReason()));
}

void OnSubscription(redisAsyncContext* context, void* reply, void* data) {
  auto& s = *static_cast<State*>(data);
  auto* r = static_cast<redisReply*>(reply);
  // A null reply: the context is being freed, and Cleanup ends the waits.
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return;
  const redisReply& kind = *r->element[0];
  if (kind.type != REDIS_REPLY_STRING) return;
  std::string_view name(kind.str, kind.len);
  if (name == "message") {
    const redisReply& channel = *r->element[1];
    const redisReply& payload = *r->element[2];
    if (!s.owned || channel.type != REDIS_REPLY_STRING || payload.type != REDIS_REPLY_STRING) return;
    // A copy: the handler may replace itself.
    std::shared_ptr<RedisConnection::MessageHandler> handler = s.onMessage;
    if (handler && *handler) (*handler)(std::string_view(channel.str, channel.len), std::string_view(payload.str, payload.len));
  } else if (name == "subscribe") {
    if (s.subscribes.empty()) return;
    if (--s.subscribes.front().remaining == 0) {
      s.Complete(s.subscribes.front().done, std::string());
      s.subscribes.pop_front();
    }
  }
}

// Queues a command on the context; false when hiredis refuses it (the
// context is going away).
bool Send(State& s, const std::vector<std::string>& argv, redisCallbackFn* fn, void* data) {
  if (!s.context || argv.empty()) return false;
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
  pointers.reserve(argv.size());
  lengths.reserve(argv.size());
  for (const auto& arg : argv) {
    pointers.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  return redisAsyncCommandArgv(s.context, fn, data, static_cast<int>(argv.size()), pointers.data(), lengths.data()) ==
         REDIS_OK;
}

asio::awaitable<RedisReply> RunCommand(std::shared_ptr<State> s, std::vector<std::string> argv) {
  auto start = [&s, &argv](auto handler) {
    auto pending = std::make_unique<PendingCommand>(PendingCommand{s.get(), std::move(handler)});
    if (Send(*s, argv, OnReply, pending.get())) {
      (void)pending.release();  // OnReply takes it back
      return;
    }
    s->Complete(pending->done, ErrorReply(argv.empty() ? "no command" : s->EndReason()));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(RedisReply)>(start, asio::use_awaitable);
}

void FreeContext(State& s) {
  if (s.context) redisAsyncFree(s.context);
}

}  // namespace

void State::WaitReadable() {
  readWaiting = true;
  descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [s = shared_from_this()](error_code ec) {
    s->readWaiting = false;
    if (ec || !s->context || !s->reading) return;
    redisAsyncHandleRead(s->context);
    if (s->context && s->reading && !s->readWaiting) s->WaitReadable();
  });
}

void State::WaitWritable() {
  writeWaiting = true;
  descriptor.async_wait(asio::posix::stream_descriptor::wait_write, [s = shared_from_this()](error_code ec) {
    s->writeWaiting = false;
    if (ec || !s->context || !s->writing) return;
    {
      SigpipeBlocked blocked;
      redisAsyncHandleWrite(s->context);
    }
    if (s->context && s->writing && !s->writeWaiting) s->WaitWritable();
  });
}

RedisConnection::RedisConnection(asio::any_io_executor executor) : state_(std::make_shared<State>(executor)) {}

RedisConnection::~RedisConnection() {
  state_->owned = false;
  state_->deadline.cancel();
  // Inside one of hiredis's callbacks this only marks the context; hiredis
  // frees it when the callback returns.
  FreeContext(*state_);
}

void RedisConnection::OnLost(LostHandler handler) { state_->onLost = std::move(handler); }

bool RedisConnection::Connected() const { return state_->established && state_->context; }

asio::awaitable<std::string> RedisConnection::Connect(std::string host, std::uint16_t port, Clock::duration limit) {
  RedisAddress address;
  address.host = std::move(host);
  address.port = port;
  co_return co_await Connect(std::move(address), limit);
}

asio::awaitable<std::string> RedisConnection::Connect(RedisAddress address, Clock::duration limit) {
  // Only the state from here on: the connection may be gone when this resumes.
  std::shared_ptr<State> s = state_;
  if (s->started) co_return std::string("Connect was called before");
  s->started = true;

  redisAsyncContext* context = redisAsyncConnect(address.host.c_str(), address.port);
  if (!context) co_return std::string("out of memory");
  if (context->err) {
    std::string error = context->errstr;
    redisAsyncFree(context);
    co_return error;
  }
  s->context = context;
  s->self = s;
  context->data = s.get();
  context->ev.data = s.get();
  context->ev.addRead = AddRead;
  context->ev.delRead = DelRead;
  context->ev.addWrite = AddWrite;
  context->ev.delWrite = DelWrite;
  context->ev.cleanup = Cleanup;
  error_code ec;
  s->descriptor.assign(context->c.fd, ec);
  if (ec) {
    s->failure = "cannot watch the socket: " + ec.message();
    redisAsyncFree(context);
    co_return s->failure;
  }
  redisAsyncSetDisconnectCallback(context, OnDisconnect);

  s->deadline.expires_after(limit);
  s->deadline.async_wait([weak = std::weak_ptr<State>(s)](error_code ec) {
    auto s = weak.lock();
    if (ec || !s || !s->context || s->established) return;
    s->failure = "no answer from Redis in time";
    FreeContext(*s);
  });

  auto start = [&s](auto handler) {
    s->connectDone.emplace(std::move(handler));
    // Watches for the first write event, which tells that the connection is made.
    redisAsyncSetConnectCallback(s->context, OnConnect);
  };
  std::string error =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(start, asio::use_awaitable);

  if (error.empty() && !address.password.empty()) {
    std::vector<std::string> auth{"AUTH", address.password};
    RedisReply reply = co_await RunCommand(s, std::move(auth));
    if (reply.IsError()) error = s->context ? std::string(kAuthRefused) + reply.text : reply.text;
  }
  if (error.empty() && address.db != 0) {
    std::vector<std::string> select{"SELECT", std::to_string(address.db)};
    RedisReply reply = co_await RunCommand(s, std::move(select));
    if (reply.IsError()) error = s->context ? "SELECT refused: " + reply.text : reply.text;
  }
  if (error.empty() && !s->context) error = s->EndReason();
  if (!error.empty()) {
    FreeContext(*s);
    co_return error;
  }
  s->deadline.cancel();
  s->established = true;
  co_return std::string();
}

asio::awaitable<RedisReply> RedisConnection::Command(std::vector<std::string> argv) {
  std::shared_ptr<State> s = state_;
  if (!s->established || !s->context) co_return ErrorReply(s->started ? s->EndReason() : "not connected to Redis");
  // hiredis would send it, and drop the connection at Redis's refusal.
  if (s->subscriber) co_return ErrorReply("a subscriber connection takes no commands");
  co_return co_await RunCommand(std::move(s), std::move(argv));
}

asio::awaitable<std::string> RedisConnection::Subscribe(std::vector<std::string> channels, MessageHandler onMessage) {
  std::shared_ptr<State> s = state_;
  if (!s->established || !s->context) co_return s->started ? s->EndReason() : std::string("not connected to Redis");
  if (channels.empty()) co_return std::string();
  s->subscriber = true;
  s->onMessage = std::make_shared<MessageHandler>(std::move(onMessage));
  std::vector<std::string> argv;
  argv.reserve(channels.size() + 1);
  argv.push_back("SUBSCRIBE");
  for (auto& channel : channels) argv.push_back(std::move(channel));

  auto start = [&s, &argv](auto handler) {
    s->subscribes.push_back({argv.size() - 1, std::move(handler)});
    if (!Send(*s, argv, OnSubscription, s.get())) {
      auto pending = std::move(s->subscribes.back());
      s->subscribes.pop_back();
      s->Complete(pending.done, s->EndReason());
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::string)>(start, asio::use_awaitable);
}

}  // namespace tarvic::io
