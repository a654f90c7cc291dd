/*
 * Sends webhook requests over pooled keep-alive HTTP and HTTPS connections and reports the outcome
 * as a status or an error text. ParseWebhookURL prepares the address part of a request.
 * Client::Post takes a snapshot of the current settings, asks the pool for a connection, makes one
 * with Connect when it gets none, and lets Exchange write the message and read the response head.
 * The connection is kept for the next request only when the whole answer has already been
 * consumed. Client::Configure publishes new settings under the mutex with a higher generation,
 * while posts under way go on with the snapshot they hold.
 */
#include "webhooks/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/userinfo.hpp"
#include "webhooks/pool.hpp"

namespace tarvic::webhooks {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// Published as a pointer to const and replaced as a whole, so a post can go on using its copy of
// the pointer without the lock while Configure installs another.
struct ClientSettings {
  std::shared_ptr<ssl::context> tls;
  // Connections made under older settings are not reused.
  std::uint64_t generation = 0;
};

namespace {

// Awaits return the error code in a tuple instead of throwing, which lets each step word its own
// failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr char kDeadlineText[] = "context deadline exceeded";
// Response bodies are dropped, but one this small that came with its head is
// parsed away so that the connection can carry the next request.
constexpr std::size_t kBodyLimit = 64 * 1024;

std::string Lowercase(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // may be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}


// Returns null with `error` set on failure. The constructor of the context throws, so exceptions
// are turned into the same kind of result.
std::shared_ptr<ssl::context> NewTLSContext(const std::string& caFile, std::string& error) {
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    error_code ec;
    // A machine without a system store still works with the CA file alone.
    context->set_default_verify_paths(ec);
    context->set_verify_mode(ssl::verify_peer);
    if (!caFile.empty()) {
      // Opening the file first gives the system's reason, as in "open /x/ca.pem: no such file or
      // directory", before OpenSSL reads its content.
      std::ifstream probe(caFile);
      if (!probe) {
        error = "open " + caFile + ": " + Lowercase(std::strerror(errno));
        return nullptr;
      }
      // Adds to the authorities loaded above rather than replacing them, so publicly signed
      // endpoints still verify beside a private CA.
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

// ----------------------------------------------------------------- exchange

// The certificate must name the host of the URL. Records a mismatch, so that
// the error says why the handshake failed.
struct HostCheck {
  ssl::host_name_verification check;
  // Shared because the verify callback is stored as a copy inside the stream, while Connect reads
  // the flag after the handshake.
  std::shared_ptr<bool> mismatch;
  bool operator()(bool preverified, ssl::verify_context& context) const {
    bool ok = check(preverified, context);
    // Set only when OpenSSL accepted the certificate and the name check alone refused it; a broken
    // chain is reported through the verify result instead.
    if (preverified && !ok) *mismatch = true;
    return ok;
  }
};

// The mismatch goes first because HostCheck records no OpenSSL verify code for it. Next comes a
// chain error such as an expired certificate, and last the plain handshake error.
std::string HandshakeError(SSL* ssl, const error_code& ec, bool mismatch, const std::string& host) {
  if (mismatch) return "tls: failed to verify certificate: certificate is not valid for " + host;
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  return "tls: " + ec.message();
}

// Holds either a ready connection or an error: Connect moves the connection in only after its last
// step has succeeded.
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
  // The handler owns a reference to the resolver, so it may run late without touching a destroyed
  // object. When the timer is cancelled, `ec` is set and the resolver is left alone.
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
  // An absolute time, so trying several resolved endpoints in turn does not extend the post's
  // deadline.
  stream.expires_at(deadline);
  auto [connectError, endpoint] = co_await stream.async_connect(endpoints, kTuple);
  if (connectError) {
    out.error = "dial tcp " + request.host + ":" + request.port + ": connect: " + connectError.message();
    co_return out;
  }
  error_code ignored;
  // Sends small requests without waiting to fill a segment. A failure costs only latency, so it is
  // ignored.
  stream.socket().set_option(tcp::no_delay(true), ignored);

  auto connection = std::make_unique<PooledConnection>();
  connection->generation = settings.generation;
  if (!request.tls) {
    connection->plain = std::make_unique<beast::tcp_stream>(std::move(stream));
    out.connection = std::move(connection);
    co_return out;
  }

  // The connection holds its own reference to the context, because it can stay pooled after
  // Configure has replaced these settings.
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
  // `set` replaces a field of the same name, so a configured header overrides the Host set above,
  // and of two equal names the last one wins. The URL's credentials are added only when the
  // headers bring no Authorization of their own.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  if (!request.authorization.empty() && message.find(beast_http::field::authorization) == message.end()) {
    message.set(beast_http::field::authorization, request.authorization);
  }
  message.body() = request.body;
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  message.prepare_payload();
  return message;
}

// Parses away the part of the body that arrived with the head. True when
// the whole answer has been taken in and nothing else is waiting.
bool DropBufferedBody(beast_http::response_parser<beast_http::string_body>& parser, beast::flat_buffer& buffer) {
  // With Content-Length 2 and "ok" in the buffer, one put finishes the parser and empties the
  // buffer: true. With 500 announced and 200 bytes here, the buffer runs out first: false. Bytes
  // left after a finished answer also give false, since they would be read as the start of the
  // next one.
  while (!parser.is_done() && buffer.size() != 0) {
    error_code ec;
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    // The parser may take some bytes and ask for more; going on is right only while it makes
    // progress, otherwise the loop would not end.
    if (ec == beast_http::error::need_more && used > 0) continue;
    if (ec || used == 0) return false;
  }
  return parser.is_done() && buffer.size() == 0;
}

// `error` is empty once a final head has arrived; `reusable` says whether the connection may carry
// another request.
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
  // Set on the TCP layer, below TLS if there is any. It covers the write and every head read in
  // the loop.
  tcp.expires_at(deadline);
  auto [writeError, written] = co_await beast_http::async_write(stream, message, kTuple);
  if (writeError) {
    out.error = "write: " + writeError.message();
    co_return out;
  }
  std::optional<beast_http::response_parser<beast_http::string_body>> parser;
  for (;;) {
    // A parser handles a single message, so each interim answer needs a fresh one. The buffer is
    // kept, as it may already hold the head that follows.
    parser.emplace();
    parser->body_limit(kBodyLimit);
    auto [readError, read] = co_await beast_http::async_read_header(stream, connection.buffer, *parser, kTuple);
    if (readError) {
      // end_of_stream means that the peer closed before sending any part of an answer.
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
  // The deadline belongs to this post and must not stay on a connection that goes back to the
  // pool.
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
  if (utils::UserinfoAmbiguous(text)) {
    error = "parse \"" + utils::MaskUserinfo(text) + "\": userinfo would be read as the host";
    return false;
  }
  // Accepts relative references too, so "example.com/hook" parses as a path and is reported below
  // as having no scheme, not as a syntax error.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    error = "parse \"" + utils::MaskUserinfo(text) + "\": " + parsed.error().message();
    return false;
  }
  // An owning copy: the parsed view refers to the caller's text, and the userinfo is to be
  // overwritten.
  boost::urls::url url = *parsed;
  if (url.has_userinfo()) {
    std::string credentials = url.user() + ":" + url.password();
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating zero: "a:b" needs 4 * 1 + 1 = 5 bytes. The returned length leaves the zero out,
    // so the resize cuts it off.
    std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                            reinterpret_cast<const unsigned char*>(credentials.data()), static_cast<int>(credentials.size()));
    encoded.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    request.authorization = "Basic " + encoded;
    OPENSSL_cleanse(credentials.data(), credentials.size());
    // A user name alone is as much a credential (a token) as a password.
    url.set_userinfo("xxxxx");
  }
  // Copied only after the masking above, since this text ends up in error messages.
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

Client::Client() : pool_(std::make_shared<Pool>()) {
  std::string ignored;
  auto settings = std::make_shared<ClientSettings>();
  // On failure the context stays null: plain HTTP still works, and Post refuses HTTPS requests
  // with an error.
  settings->tls = NewTLSContext("", ignored);
  settings->generation = ++generations_;
  settings_ = std::move(settings);
}

Client::~Client() = default;

std::shared_ptr<const ClientSettings> Client::Current() const {
  std::lock_guard hold(mutex_);
  return settings_;
}

asio::awaitable<PostResult> Client::Post(const WebhookRequest& request, WebhookClock::time_point deadline) {
  PostResult result;
  try {
    if (!request.unsendable.empty()) {
      result.error = "Post \"" + request.url + "\": " + request.unsendable;
      co_return result;
    }
    // One snapshot serves the whole post, so the context and the generation belong together even
    // if Configure runs meanwhile.
    auto settings = Current();
    std::shared_ptr<Pool> pool = pool_;  // the client may go while this post runs
    if (request.tls && !settings->tls) {
      result.error = "Post \"" + request.url + "\": tls: no TLS context";
      co_return result;
    }
    std::string key = PoolKey(request);
    Acquired acquired = co_await pool->Acquire(key, settings->generation, deadline);
    if (acquired.timedOut) {
      result = Failure(request, kDeadlineText, deadline);
      co_return result;
    }
    // Taken before connecting, so that a new connection is made under the slot the pool granted.
    // Each early return below ends the lease without Keep.
    Lease lease(pool, key, acquired.holder, std::move(acquired.connection));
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
    // Connect fills either `tls` or `plain`, so the pointer tells which stream to use.
    if (connection.tls) {
      exchanged = co_await Exchange(*connection.tls, connection, message, deadline);
    } else {
      exchanged = co_await Exchange(*connection.plain, connection, message, deadline);
    }
    if (!exchanged.error.empty()) {
      result = Failure(request, exchanged.error, deadline);
      co_return result;
    }
    // Any final status counts as an answer, even a 500; judging it is left to the caller.
    result.status = exchanged.status;
    if (exchanged.reusable) lease.Keep();
  } catch (const std::exception& e) {
    result.error = "Post \"" + request.url + "\": " + e.what();
  }
  co_return result;
}

asio::awaitable<void> WaitUntil(WebhookClock::time_point deadline) {
  // A deadline already past completes the wait at once.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(kTuple);
}

std::string Client::Configure(const std::string& caFile, unsigned maxConnections) {
  std::string error;
  // Built before the lock is taken, so reading files holds up no post, and a failure returns with
  // nothing changed.
  auto tls = NewTLSContext(caFile, error);
  if (!tls) return error;
  auto settings = std::make_shared<ClientSettings>();
  settings->tls = std::move(tls);
  {
    std::lock_guard hold(mutex_);
    // Numbered and published under one lock, so with concurrent calls the settings that stay are
    // those with the highest generation.
    settings->generation = ++generations_;
    settings_ = std::move(settings);
  }
  pool_->SetLimit(maxConnections);
  return {};
}

}  // namespace tarvic::webhooks
