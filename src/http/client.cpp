#include "http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "http/url.hpp"

namespace tarvic::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr char kDeadlineText[] = "context deadline exceeded";
// Servers drop idle keep-alive connections after a while; one idle this long
// is not trusted with a request any more.
constexpr auto kIdleLifetime = std::chrono::seconds(90);
// Response bodies are dropped, but one this small that came with its head is
// parsed away so that the connection can carry the next request.
constexpr std::size_t kBodyLimit = 64 * 1024;

std::string Lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---------------------------------------------------------------- settings

struct ClientSettings {
  std::shared_ptr<ssl::context> tls;
  // Connections made under older settings are not reused.
  std::uint64_t generation = 0;
};

std::shared_ptr<ssl::context> NewTLSContext(const std::string& caFile, std::string& error) {
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    error_code ec;
    // A machine without a system store still works with the CA file alone.
    context->set_default_verify_paths(ec);
    context->set_verify_mode(ssl::verify_peer);
    if (!caFile.empty()) {
      std::ifstream probe(caFile);
      if (!probe) {
        error = "open " + caFile + ": " + Lowercase(std::strerror(errno));
        return nullptr;
      }
      context->load_verify_file(caFile, ec);
      if (ec) {
        error = "load " + caFile + ": " + ec.message();
        return nullptr;
      }
    }
    return context;
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

struct SettingsHolder {
  std::mutex mutex;
  std::shared_ptr<const ClientSettings> current;
  std::uint64_t generations = 0;
};

// Never destroyed: deliveries may still run while static objects go away.
SettingsHolder& Settings() {
  static auto* holder = new SettingsHolder;
  return *holder;
}

std::shared_ptr<const ClientSettings> CurrentSettings() {
  auto& holder = Settings();
  std::lock_guard hold(holder.mutex);
  if (!holder.current) {
    std::string ignored;
    auto settings = std::make_shared<ClientSettings>();
    settings->tls = NewTLSContext("", ignored);
    settings->generation = ++holder.generations;
    holder.current = std::move(settings);
  }
  return holder.current;
}

// -------------------------------------------------------------- connection

struct PooledConnection {
  std::shared_ptr<ssl::context> tlsContext;  // declared first: outlives `tls`
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;
  std::uint64_t generation = 0;
  WebhookClock::time_point idleSince;

  beast::tcp_stream& Tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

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

// ------------------------------------------------------------------- pool
//
// A connection belongs to the event loop it was made on and is only used
// there. Idle connections are therefore kept per loop, but counted per target
// for the whole process, together with the callers waiting for a slot. One
// mutex guards all of it; it is never held across a suspension, and
// connections are closed outside it, on their own loop.
//
// Each loop is run by one thread (the server's workers are), so a waiter's
// wake-up, posted to its loop, cannot overtake its own start of waiting.

class Pool;

// Per event loop: ends the loop's idle connections with the loop.
class IdleHolder final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit IdleHolder(asio::execution_context& context) : service(context) {}

  // Both under the pool's mutex.
  std::optional<asio::any_io_executor> executor;
  bool closing = false;

 private:
  void shutdown() override;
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

struct Acquired {
  bool timedOut = false;
  IdleHolder* holder = nullptr;
  std::unique_ptr<PooledConnection> connection;  // null: the slot is ours, to connect with
};

class Pool {
 public:
  // Never destroyed: loops that end after static destruction call into it.
  static Pool& Instance() {
    static auto* pool = new Pool;
    return *pool;
  }

  void SetLimit(unsigned max) {
    std::lock_guard hold(mutex_);
    max_ = std::max(1u, max);
  }

  asio::awaitable<Acquired> Acquire(std::string key, std::uint64_t generation, WebhookClock::time_point deadline);

  // A connection that can carry another request, on its own loop.
  void Return(IdleHolder* holder, const std::string& key, std::unique_ptr<PooledConnection> connection) {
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

  // A slot whose connection is gone or was never made.
  void Release(const std::string& key) {
    std::lock_guard hold(mutex_);
    auto it = targets_.find(key);
    if (it != targets_.end()) ReleaseSlotLocked(it);
  }

  // Closes the oldest idle connection of `key` on this loop, for a caller
  // waiting on another.
  void Evict(IdleHolder* holder, const std::string& key) {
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

  // The loop of `holder` is ending.
  void Forget(IdleHolder* holder) {
    std::vector<std::unique_ptr<PooledConnection>> ending;
    {
      std::lock_guard hold(mutex_);
      holder->closing = true;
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
  }

  // The waiting coroutine is going away before it woke up.
  void Abandon(const std::string& key, const std::shared_ptr<Waiter>& waiter) {
    std::unique_ptr<PooledConnection> granted;
    std::lock_guard hold(mutex_);
    auto it = targets_.find(key);
    if (it == targets_.end()) return;
    if (waiter->granted) {
      granted = std::move(waiter->connection);
      ReleaseSlotLocked(it);
      return;
    }
    auto& waiters = it->second.waiters;
    waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
    EraseIfUnusedLocked(it);
  }

 private:
  struct Target {
    unsigned open = 0;  // connections open or being opened, idle ones included
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::unordered_map<IdleHolder*, std::deque<std::unique_ptr<PooledConnection>>> idle;  // no empty lists
  };
  using Iterator = std::unordered_map<std::string, Target>::iterator;

  friend class WaitGuard;

  // Gives a slot that is being let go to the longest waiting caller, with
  // the connection itself when one waits on the connection's loop. False
  // when nobody can take it.
  bool HandOverLocked(Target& target, IdleHolder* from, std::unique_ptr<PooledConnection>& connection) {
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

  void ReleaseSlotOfLocked(Target& target) {
    std::unique_ptr<PooledConnection> none;
    if (!HandOverLocked(target, nullptr, none)) --target.open;
  }

  void ReleaseSlotLocked(Iterator it) {
    ReleaseSlotOfLocked(it->second);
    EraseIfUnusedLocked(it);
  }

  void EraseIfUnusedLocked(Iterator it) {
    const Target& t = it->second;
    if (t.open == 0 && t.waiters.empty() && t.idle.empty()) targets_.erase(it);
  }

  std::unique_ptr<PooledConnection> PopIdleLocked(Target& target, IdleHolder* holder) {
    auto idle = target.idle.find(holder);
    if (idle == target.idle.end()) return nullptr;
    auto connection = std::move(idle->second.back());  // the most recently used
    idle->second.pop_back();
    if (idle->second.empty()) target.idle.erase(idle);
    return connection;
  }

  // Idle connections on other loops hold slots that a waiter here needs:
  // have one of them closed.
  void EvictElsewhereLocked(const std::string& key, Target& target, IdleHolder* self) {
    for (auto& [holder, connections] : target.idle) {
      if (holder == self || holder->closing || !holder->executor) continue;
      IdleHolder* owner = holder;
      asio::post(*owner->executor, [this, owner, key] { Evict(owner, key); });
      return;
    }
  }

  std::mutex mutex_;
  unsigned max_ = 64;
  std::unordered_map<std::string, Target> targets_;
};

void IdleHolder::shutdown() { Pool::Instance().Forget(this); }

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

asio::awaitable<Acquired> Pool::Acquire(std::string key, std::uint64_t generation,
                                        WebhookClock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto& holder = asio::use_service<IdleHolder>(asio::query(executor, asio::execution::context));
  for (;;) {
    std::unique_ptr<PooledConnection> idle;
    std::shared_ptr<Waiter> waiter;
    bool slot = false;
    {
      std::lock_guard hold(mutex_);
      if (!holder.executor) holder.executor = executor;
      Target& target = targets_[key];
      idle = PopIdleLocked(target, &holder);
      if (!idle) {
        if (target.open < max_) {
          ++target.open;
          slot = true;
        } else {
          waiter = std::make_shared<Waiter>(executor, &holder);
          waiter->timer.expires_at(deadline);
          target.waiters.push_back(waiter);
          EvictElsewhereLocked(key, target, &holder);
        }
      }
    }
    if (idle) {
      if (StillUsable(*idle, generation)) {
        Acquired acquired;
        acquired.holder = &holder;
        acquired.connection = std::move(idle);
        co_return acquired;
      }
      idle.reset();
      Release(key);
      continue;
    }
    if (slot) {
      Acquired acquired;
      acquired.holder = &holder;
      co_return acquired;
    }

    WaitGuard guard(*this, key, waiter);
    co_await waiter->timer.async_wait(kTuple);
    bool granted = false;
    std::unique_ptr<PooledConnection> handed;
    {
      std::lock_guard hold(mutex_);
      granted = waiter->granted;
      if (granted) {
        handed = std::move(waiter->connection);
      } else {
        auto it = targets_.find(key);
        if (it != targets_.end()) {
          auto& waiters = it->second.waiters;
          waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
          EraseIfUnusedLocked(it);
        }
      }
    }
    guard.Dismiss();
    bool late = WebhookClock::now() >= deadline;
    if (granted && !late) {
      Acquired acquired;
      acquired.holder = &holder;
      acquired.connection = std::move(handed);
      co_return acquired;
    }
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
  }
}

// One counted slot of a target and the connection that uses it. Dropped, it
// closes the connection and frees the slot; kept, the connection goes back
// to the pool.
class Lease {
 public:
  Lease(std::string key, IdleHolder* holder, std::unique_ptr<PooledConnection> connection)
      : key_(std::move(key)), holder_(holder), connection_(std::move(connection)) {}
  ~Lease() {
    if (!held_) return;
    connection_.reset();
    Pool::Instance().Release(key_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  PooledConnection* connection() { return connection_.get(); }
  void Attach(std::unique_ptr<PooledConnection> connection) { connection_ = std::move(connection); }
  void Keep() {
    held_ = false;
    Pool::Instance().Return(holder_, key_, std::move(connection_));
  }

 private:
  std::string key_;
  IdleHolder* holder_;
  std::unique_ptr<PooledConnection> connection_;
  bool held_ = true;
};

// ----------------------------------------------------------------- exchange

// The certificate must name the host of the URL. Records a mismatch, so that
// the error says why the handshake failed.
struct HostCheck {
  ssl::host_name_verification check;
  std::shared_ptr<bool> mismatch;
  bool operator()(bool preverified, ssl::verify_context& context) const {
    bool ok = check(preverified, context);
    if (preverified && !ok) *mismatch = true;
    return ok;
  }
};

std::string HandshakeError(SSL* ssl, const error_code& ec, bool mismatch, const std::string& host) {
  if (mismatch) return "tls: failed to verify certificate: certificate is not valid for " + host;
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  return "tls: " + ec.message();
}

struct Connected {
  std::unique_ptr<PooledConnection> connection;
  std::string error;
};

asio::awaitable<Connected> Connect(const WebhookRequest& request, const ClientSettings& settings,
                                   WebhookClock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  Connected out;

  // The resolver has no deadline of its own: a timer cancels it.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer watchdog(executor, deadline);
  watchdog.async_wait([resolver](error_code ec) {
    if (!ec) resolver->cancel();
  });
  auto [resolveError, endpoints] = co_await resolver->async_resolve(request.host, request.port, kTuple);
  watchdog.cancel();
  if (resolveError) {
    out.error = "dial tcp: lookup " + request.host + ": " + resolveError.message();
    co_return out;
  }

  beast::tcp_stream stream(executor);
  stream.expires_at(deadline);
  auto [connectError, endpoint] = co_await stream.async_connect(endpoints, kTuple);
  if (connectError) {
    out.error = "dial tcp " + request.host + ":" + request.port + ": connect: " + connectError.message();
    co_return out;
  }
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  auto connection = std::make_unique<PooledConnection>();
  connection->generation = settings.generation;
  if (!request.tls) {
    connection->plain = std::make_unique<beast::tcp_stream>(std::move(stream));
    out.connection = std::move(connection);
    co_return out;
  }

  connection->tlsContext = settings.tls;
  connection->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(stream), *settings.tls);
  auto& tls = *connection->tls;
  asio::ip::make_address(request.host, ignored);
  bool literalAddress = !ignored;
  // Server name indication carries host names only, never addresses.
  if (!literalAddress) SSL_set_tlsext_host_name(tls.native_handle(), request.host.c_str());
  tls.set_verify_mode(ssl::verify_peer);
  auto mismatch = std::make_shared<bool>(false);
  HostCheck check{ssl::host_name_verification(request.host), mismatch};
  tls.set_verify_callback(check);
  auto [handshakeError] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (handshakeError) {
    out.error = HandshakeError(tls.native_handle(), handshakeError, *mismatch, request.host);
    co_return out;
  }
  out.connection = std::move(connection);
  co_return out;
}

beast_http::request<beast_http::string_body> BuildMessage(const WebhookRequest& request) {
  beast_http::request<beast_http::string_body> message(beast_http::verb::post, request.target, 11);
  message.set(beast_http::field::host, request.hostHeader);
  for (const auto& [name, value] : request.headers) message.set(name, value);
  if (!request.authorization.empty() && message.find(beast_http::field::authorization) == message.end()) {
    message.set(beast_http::field::authorization, request.authorization);
  }
  message.body() = request.body;
  message.prepare_payload();
  return message;
}

// Parses away the part of the body that arrived with the head. True when
// the whole answer has been taken in and nothing else is waiting.
bool DropBufferedBody(beast_http::response_parser<beast_http::string_body>& parser, beast::flat_buffer& buffer) {
  while (!parser.is_done() && buffer.size() != 0) {
    error_code ec;
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == beast_http::error::need_more && used > 0) continue;
    if (ec || used == 0) return false;
  }
  return parser.is_done() && buffer.size() == 0;
}

struct Exchanged {
  std::string error;
  bool reusable = false;
  unsigned status = 0;
};

template <class Stream>
asio::awaitable<Exchanged> Exchange(Stream& stream, PooledConnection& connection,
                                    const beast_http::request<beast_http::string_body>& message,
                                    WebhookClock::time_point deadline) {
  Exchanged out;
  auto& tcp = connection.Tcp();
  tcp.expires_at(deadline);
  auto [writeError, written] = co_await beast_http::async_write(stream, message, kTuple);
  if (writeError) {
    out.error = "write: " + writeError.message();
    co_return out;
  }
  std::optional<beast_http::response_parser<beast_http::string_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(kBodyLimit);
    auto [readError, read] = co_await beast_http::async_read_header(stream, connection.buffer, *parser, kTuple);
    if (readError) {
      out.error = readError == beast_http::error::end_of_stream ? std::string("EOF") : "read: " + readError.message();
      co_return out;
    }
    unsigned status = parser->get().result_int();
    // An interim answer (103 Early Hints and the like): the final one follows.
    if (status < 100 || status >= 200 || status == 101) {
      out.status = status;
      break;
    }
  }
  tcp.expires_never();
  out.reusable = !parser->upgrade() && DropBufferedBody(*parser, connection.buffer) && parser->keep_alive();
  co_return out;
}

std::string PoolKey(const WebhookRequest& request) {
  return (request.tls ? "https://" : "http://") + Lowercase(request.host) + "|" + request.port;
}

PostResult Failure(const WebhookRequest& request, const std::string& reason, WebhookClock::time_point deadline) {
  PostResult result;
  // Whatever broke at the deadline was broken by it.
  result.timedOut = WebhookClock::now() >= deadline;
  result.error = "Post \"" + request.url + "\": " + (result.timedOut ? std::string(kDeadlineText) : reason);
  return result;
}

}  // namespace

bool ParseWebhookURL(std::string_view text, WebhookRequest& request, std::string& error) {
  // Start refuses such URLs; read here, one would go to the wrong host.
  if (UserinfoAmbiguous(text)) {
    error = "parse \"" + MaskUserinfo(text) + "\": userinfo would be read as the host";
    return false;
  }
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    error = "parse \"" + MaskUserinfo(text) + "\": " + parsed.error().message();
    return false;
  }
  boost::urls::url url = *parsed;
  if (url.has_userinfo()) {
    std::string credentials = url.user() + ":" + url.password();
    std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(credentials.data()), static_cast<int>(credentials.size()));
    encoded.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    request.authorization = "Basic " + encoded;
    OPENSSL_cleanse(credentials.data(), credentials.size());
    // A user name alone is as much a credential (a token) as a password.
    url.set_userinfo("xxxxx");
  }
  request.url = std::string(url.buffer());

  if (!url.has_scheme()) {
    request.unsendable = "unsupported protocol scheme \"\"";
    return true;
  }
  if (url.scheme_id() == boost::urls::scheme::http) {
    request.tls = false;
  } else if (url.scheme_id() == boost::urls::scheme::https) {
    request.tls = true;
  } else {
    request.unsendable = "unsupported protocol scheme \"" + Lowercase(url.scheme()) + "\"";
    return true;
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    request.unsendable = "http: no Host in request URL";
    return true;
  }
  request.host = url.host_address();
  std::string port(url.port());
  request.port = port.empty() ? (request.tls ? "443" : "80") : port;
  request.hostHeader = std::string(url.encoded_host());
  if (!port.empty()) request.hostHeader += ":" + port;
  std::string target(url.encoded_target());
  request.target = target.empty() || target.front() != '/' ? "/" + target : target;
  return true;
}

asio::awaitable<PostResult> PostWebhook(const WebhookRequest& request, WebhookClock::time_point deadline) {
  PostResult result;
  try {
    if (!request.unsendable.empty()) {
      result.error = "Post \"" + request.url + "\": " + request.unsendable;
      co_return result;
    }
    auto settings = CurrentSettings();
    if (request.tls && !settings->tls) {
      result.error = "Post \"" + request.url + "\": tls: no TLS context";
      co_return result;
    }
    std::string key = PoolKey(request);
    Acquired acquired = co_await Pool::Instance().Acquire(key, settings->generation, deadline);
    if (acquired.timedOut) {
      result = Failure(request, kDeadlineText, deadline);
      co_return result;
    }
    Lease lease(key, acquired.holder, std::move(acquired.connection));
    if (!lease.connection()) {
      Connected connected = co_await Connect(request, *settings, deadline);
      if (!connected.error.empty()) {
        result = Failure(request, connected.error, deadline);
        co_return result;
      }
      lease.Attach(std::move(connected.connection));
    }
    auto message = BuildMessage(request);
    PooledConnection& connection = *lease.connection();
    Exchanged exchanged;
    if (connection.tls) {
      exchanged = co_await Exchange(*connection.tls, connection, message, deadline);
    } else {
      exchanged = co_await Exchange(*connection.plain, connection, message, deadline);
    }
    if (!exchanged.error.empty()) {
      result = Failure(request, exchanged.error, deadline);
      co_return result;
    }
    result.status = exchanged.status;
    if (exchanged.reusable) lease.Keep();
  } catch (const std::exception& e) {
    result.error = "Post \"" + request.url + "\": " + e.what();
  }
  co_return result;
}

asio::awaitable<void> WaitUntil(WebhookClock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(kTuple);
}

std::string ConfigureWebhookClient(const std::string& caFile, unsigned maxConnections) {
  std::string error;
  auto tls = NewTLSContext(caFile, error);
  if (!tls) return error;
  auto settings = std::make_shared<ClientSettings>();
  settings->tls = std::move(tls);
  {
    auto& holder = Settings();
    std::lock_guard hold(holder.mutex);
    settings->generation = ++holder.generations;
    holder.current = std::move(settings);
  }
  Pool::Instance().SetLimit(maxConnections);
  return {};
}

}  // namespace tarvic::http
