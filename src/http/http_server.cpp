#include "http/http_server.hpp"

#include "http/http.hpp"
#include "http/read_message.hpp"
#include "http/request_parser.hpp"
#include "http/response_writer.hpp"
#include "http/router.hpp"
#include "http/serve.hpp"
#include "http/url.hpp"
#include "io/address.hpp"
#include "io/plain_stream.hpp"
#include "io/stream.hpp"
#include "io/tcp_socket.hpp"
#include "io/tls_stream.hpp"
#include "io/workers.hpp"
#include "logging/limit.hpp"
#include "logging/plain.hpp"
#include "utils/utils.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <glog/logging.h>

#include <netinet/tcp.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <tuple>
#include <type_traits>

namespace tarvic::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {
std::atomic<std::size_t> requestsInFlight{0};

// Anyone may open TLS connections and drop them half-way, by the thousand.
logging::LineLimit tlsHandshakeFailed{"tls handshake error", google::GLOG_ERROR};
}  // namespace

std::size_t RequestsInFlight() { return requestsInFlight.load(std::memory_order_relaxed); }

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT"
// Made once a second per worker: the conversion takes glibc's zone lock.
const std::string& HttpDate() {
  thread_local std::time_t made = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    made = now;
  }
  return text;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::string RemoteText(io::TcpSocket& socket) {
  error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string("unknown") : EndpointText(endpoint);
}

io::TcpSocket& Lowest(io::TcpSocket& s) { return s; }
io::TcpSocket& Lowest(asio::ssl::stream<io::TcpSocket>& s) { return s.next_layer(); }

// Keep-alive probes find half-open connections within about two minutes.
void SetKeepAlive(io::TcpSocket& socket) {
  error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int idle = 60, interval = 10, count = 6;
  int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// A connection taken over for messages writes each batch at once: Nagle's
// algorithm would hold a reply back for the peer's delayed acknowledgement
// (tens of milliseconds) whenever an earlier write is still unacknowledged.
void NoDelay(io::TcpSocket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

// How long a connection may take to send what the server waits for: its
// TLS handshake and first request head, a later request head (an idle
// keep-alive connection waits this long), a request body. Past that the
// connection is closed, so that silent connections cannot hold descriptors
// and partial heads for ever.
constexpr auto kFirstHeadDeadline = std::chrono::seconds(10);
constexpr auto kIdleDeadline = std::chrono::seconds(60);
constexpr auto kBodyDeadline = std::chrono::seconds(60);

// A body of at most this many bytes leaves its storage to the next request
// on the connection.
constexpr std::size_t kKeptBodyBytes = 16 * 1024;

// Makes `request` empty for the next request on its connection, keeping the
// storage of its target, its header list and its body (unless large).
void Recycle(Request& request) {
  std::string target = std::move(request.target);
  Headers headers = std::move(request.headers);
  std::string body = std::move(request.body);
  request = Request{};
  target.clear();
  headers.Clear();
  body.clear();
  request.target = std::move(target);
  request.headers = std::move(headers);
  if (body.capacity() <= kKeptBodyBytes) request.body = std::move(body);
}

// A request the parser refused, as opposed to a connection that ended.
bool IsMalformed(const error_code& ec) {
  return ec.category() == make_error_code(beast_http::error::end_of_stream).category() &&
         ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message;
}

// A plain socket leaves Asio's reactor for its worker's poller.
std::unique_ptr<io::Stream> MakeStream(std::unique_ptr<io::TcpSocket> socket, std::string remote) {
  NoDelay(*socket);
  asio::io_context& worker = socket->get_executor().context();
  error_code ec;
  int fd = socket->release(ec);
  if (ec) fd = -1;
  return io::NewPlainStream(worker, fd, std::move(remote));
}

std::unique_ptr<io::Stream> MakeStream(std::unique_ptr<asio::ssl::stream<io::TcpSocket>> stream, std::string remote) {
  NoDelay(stream->next_layer());
  return io::NewTLSStream(std::move(stream), std::move(remote));
}

// One client connection: reads requests one after another and serves each
// through the route table.
template <class S>
class Session final : public Exchange {
 public:
  Session(std::unique_ptr<S> stream, const Router& router, const ServerSettings& settings, bool tls,
          std::string remote)
      : stream_(std::move(stream)), router_(router), settings_(settings), tls_(tls), remote_(std::move(remote)),
        deadline_(Lowest(*stream_)) {
    if constexpr (kPlain) {
      // Answers are written at once where the socket takes them (SendAll).
      error_code ignored;
      stream_->non_blocking(true, ignored);
    }
  }

  asio::awaitable<void> Run() {
    for (;;) {
      if (!co_await ReadRequest()) break;
      requestsInFlight.fetch_add(1, std::memory_order_relaxed);
      try {
        co_await Serve(router_, *this);
      } catch (...) {
        requestsInFlight.fetch_sub(1, std::memory_order_relaxed);
        throw;
      }
      requestsInFlight.fetch_sub(1, std::memory_order_relaxed);
      if (takenOver_) co_return;
      if (!responded_) {
        Response empty;
        co_await Respond(std::move(empty));
      }
      if (closeAfter_) break;
      // A body nobody read is skipped to reach the next request, within its own bound.
      if (!parser_->is_done()) {
        parser_->DiscardBody();
        parser_->body_limit(settings_.drainLimit);
        if (co_await ReadBodyBytes()) break;
      }
    }
    co_await Linger();
  }

  asio::awaitable<BodyStatus> ReadBody(std::size_t limit) override {
    if (parser_->is_done()) co_return BodyStatus::ok;
    auto length = parser_->content_length();
    if (length && *length > limit) {
      closeAfter_ = true;
      co_return BodyStatus::tooLarge;
    }
    if (!continued_ && request_.version == 11 && boost::beast::iequals(request_.headers.Get("Expect"), "100-continue")) {
      continued_ = true;
      // The client waits for this before it sends the body.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (co_await SendAll(kContinue)) {
        closeAfter_ = true;
        co_return BodyStatus::failed;
      }
    }
    parser_->body_limit(limit);
    error_code ec = co_await ReadBodyBytes();
    if (ec == beast_http::error::body_limit) {
      closeAfter_ = true;
      co_return BodyStatus::tooLarge;
    }
    if (ec) {
      // A body that breaks the framing gets its answer; a connection that
      // ended gets none. Either way nothing else is answered.
      if (IsMalformed(ec)) co_await Refuse(400, "400 Bad Request");
      responded_ = true;
      closeAfter_ = true;
      co_return BodyStatus::failed;
    }
    co_return BodyStatus::ok;
  }

  asio::awaitable<void> Respond(Response response) override {
    if (takenOver_) throw std::logic_error("http: response on a connection taken over");
    if (responded_) throw std::logic_error("http: superfluous response");
    responded_ = true;
    status_ = response.status;
    bool close = response.close || closeAfter_ || !parser_->keep_alive();
    co_await Write(response, close);
  }

  std::unique_ptr<io::Stream> TakeOver(std::string& leftover) override {
    if (takenOver_ || responded_) throw std::logic_error("http: connection cannot be taken over");
    takenOver_ = true;
    auto data = buffer_.data();
    leftover.assign(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    return MakeStream(std::move(stream_), remote_);
  }

 private:
  // A plain socket takes bytes without waiting where it can; TLS writes go through its stream.
  static constexpr bool kPlain = std::is_same_v<S, io::TcpSocket>;

  // Reads the next request head; false when the connection is over.
  asio::awaitable<bool> ReadRequest() {
    Recycle(request_);
    parser_.emplace(request_);
    parser_->header_limit(static_cast<std::uint32_t>(settings_.headerLimit));
    // The body's own bound is set by whoever reads it (ReadBody, or the
    // skipping of an unread body), after the head has been routed.
    parser_->body_limit(boost::none);
    responded_ = false;
    status_ = 0;
    bytesIn_ = 0;
    bytesOut_ = 0;
    continued_ = false;
    // A connection's first head must come sooner than a kept connection's next.
    error_code ec = co_await ReadMessage(*stream_, buffer_, *parser_, deadline_, &RequestParser::is_header_done,
                                         served_ == 0 ? kFirstHeadDeadline : kIdleDeadline, bytesIn_);
    ++served_;
    if (ec) {
      if (ec == beast_http::error::header_limit) {
        co_await Refuse(431, "431 Request Header Fields Too Large");
      } else if (IsMalformed(ec)) {
        co_await Refuse(400, "400 Bad Request");
      }
      co_return false;
    }
    request_.tls = tls_;
    request_.remote = remote_;
    auto target = SplitTarget(request_.target);
    std::optional<std::string> path;
    if (target) path = PercentDecodePath(target->rawPath);
    if (!path) {
      co_await Refuse(400, "400 Bad Request");
      co_return false;
    }
    request_.path = std::move(*path);
    request_.rawQuery = std::move(target->rawQuery);
    co_return true;
  }

  // Parses the rest of the body, as far as the buffer holds it, then reads.
  asio::awaitable<error_code> ReadBodyBytes() {
    parser_->eager(true);
    co_return co_await ReadMessage(*stream_, buffer_, *parser_, deadline_, &RequestParser::is_done, kBodyDeadline, bytesIn_);
  }

  asio::awaitable<void> Refuse(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(body);
    status_ = status;
    co_await Write(r, /*close=*/true);
  }

  // The head and the body go out in one buffer, in one write where the socket takes it.
  asio::awaitable<void> Write(const Response& response, bool close) {
    out_.clear();
    AppendResponse(out_, response, request_.version == 10 ? 10 : 11, close, HttpDate());
    error_code ec = co_await SendAll(out_);
    if (ec || close) closeAfter_ = true;
  }

  // Writes every byte: on a plain socket what it takes now without waiting
  // (an answer usually fits), the rest as it drains.
  asio::awaitable<error_code> SendAll(std::string_view bytes) {
    error_code ec;
    if constexpr (kPlain) {
      std::size_t n = stream_->write_some(asio::buffer(bytes), ec);
      bytesOut_ += ec ? 0 : n;
      if (!ec && n == bytes.size()) co_return ec;
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
      bytes.remove_prefix(ec ? 0 : n);
    }
    std::size_t written;
    std::tie(ec, written) = co_await asio::async_write(*stream_, asio::buffer(bytes), kTuple);
    bytesOut_ += written;
    co_return ec;
  }

  // Ends the connection: the sending side first, then a short wait for the
  // client's unread bytes, so that our last answer is not lost to a reset.
  asio::awaitable<void> Linger() {
    if (!stream_) co_return;
    io::TcpSocket& socket = Lowest(*stream_);
    error_code ec;
    socket.shutdown(io::TcpSocket::shutdown_send, ec);
    if (!ec) {
      // The deadline may fire just as the client's end arrives: the guard
      // makes sure its wait never touches the socket once this returns.
      io::Deadline deadline(socket, std::chrono::milliseconds(500));
      char scratch[4096];
      std::size_t total = 0;
      for (;;) {
        auto [e, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
        total += n;
        if (e || total > (1u << 20)) break;
      }
    }
    socket.close(ec);
  }

  std::unique_ptr<S> stream_;
  const Router& router_;
  const ServerSettings& settings_;
  bool tls_;
  std::string remote_;
  // Bytes read and not parsed yet: the start of the next request may be among them.
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  io::ConnectionDeadline deadline_;
  std::string out_;  // the answer being written; keeps its capacity
  bool closeAfter_ = false;
  bool continued_ = false;
  std::uint64_t served_ = 0;  // request heads read so far
};

// A failure that escapes a connection ends that connection only.
asio::awaitable<void> Guarded(asio::awaitable<void> work, const std::string& remote) {
  try {
    co_await std::move(work);
  } catch (const std::exception& e) {
    logging::Plain("http: panic serving " + remote + ": " + e.what());
  }
}

asio::awaitable<void> ServePlain(io::TcpSocket socket, const Router& router, const ServerSettings& settings) {
  std::string remote = RemoteText(socket);
  Session<io::TcpSocket> session(std::make_unique<io::TcpSocket>(std::move(socket)), router, settings, false, remote);
  co_await Guarded(session.Run(), remote);
}

asio::awaitable<void> ServeTLS(io::TcpSocket socket, std::shared_ptr<asio::ssl::context> context, const Router& router,
                               const ServerSettings& settings) {
  std::string remote = RemoteText(socket);
  auto stream = std::make_unique<asio::ssl::stream<io::TcpSocket>>(std::move(socket), *context);
  error_code ec;
  {
    io::Deadline deadline(stream->next_layer(), kFirstHeadDeadline);
    auto [e] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
    ec = e;
  }
  if (ec) {
    if (tlsHandshakeFailed.Admit()) logging::Plain("http: TLS handshake error from " + remote + ": " + ec.message());
    co_return;
  }
  Session<asio::ssl::stream<io::TcpSocket>> session(std::move(stream), router, settings, true, remote);
  co_await Guarded(session.Run(), remote);
}

// Accept failures that pass: the process or the system is short of
// something, or the client went away before we took the connection.
bool Transient(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO:
    case EPERM: case EINTR: case EAGAIN: case ETIMEDOUT: case ECONNRESET: case EHOSTUNREACH:
    case ENETUNREACH: case ENETDOWN: case EHOSTDOWN: case ENONET: case EOPNOTSUPP: case ENOPROTOOPT:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

std::string ErrnoText(int err) { return utils::LowerFirst(std::strerror(err)); }

std::shared_ptr<asio::ssl::context> LoadTLS(const TLSFiles& files, std::string& error) {
  for (const std::string* path : {&files.certFile, &files.keyFile}) {
    std::ifstream probe(*path);
    if (!probe) {
      error = "open " + *path + ": " + ErrnoText(errno);
      return nullptr;
    }
  }
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
  error_code ec;
  context->use_certificate_chain_file(files.certFile, ec);
  if (ec) {
    error = "tls: failed to load certificate " + files.certFile + ": " + ec.message();
    return nullptr;
  }
  context->use_private_key_file(files.keyFile, asio::ssl::context::pem, ec);
  if (ec) {
    error = "tls: failed to load private key " + files.keyFile + ": " + ec.message();
    return nullptr;
  }
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    error = "tls: private key does not match public key";
    return nullptr;
  }
  return context;
}

}  // namespace

class Listener {
 public:
  Listener(io::Workers& workers, const Router& router, const ServerSettings& settings, std::string address)
      : workers_(workers), router_(router), settings_(settings), address_(std::move(address)),
        acceptor_(workers.Accepting()) {}

  bool Bind(const std::string& defaultPort, std::string& error) {
    std::string splitError;
    auto hostPort = io::SplitHostPort(address_, defaultPort, splitError);
    if (!hostPort) {
      error = "listen tcp " + address_ + ": " + splitError;
      return false;
    }
    error_code ec;
    tcp::endpoint endpoint;
    if (hostPort->host.empty()) {
      // All interfaces: IPv6 and IPv4 on one socket where the system can.
      tcp::resolver resolver(workers_.Accepting());
      auto results = resolver.resolve(tcp::v6(), "::", hostPort->port.empty() ? "0" : hostPort->port,
                                      tcp::resolver::passive | tcp::resolver::numeric_host, ec);
      if (!ec && !results.empty()) endpoint = *results.begin();
      if (!ec && !Open(endpoint, ec)) {
        endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
        if (Open(endpoint, ec)) ec = {};
      }
    } else {
      tcp::resolver resolver(workers_.Accepting());
      auto results = resolver.resolve(hostPort->host, hostPort->port.empty() ? "0" : hostPort->port,
                                      tcp::resolver::passive, ec);
      if (!ec) {
        // Prefer IPv4, as "localhost" means 127.0.0.1 to most clients.
        endpoint = results.begin()->endpoint();
        for (const auto& r : results) {
          if (r.endpoint().address().is_v4()) {
            endpoint = r.endpoint();
            break;
          }
        }
        Open(endpoint, ec);
      }
    }
    if (!ec) bound_ = acceptor_.local_endpoint(ec);
    if (ec) {
      error = "listen tcp " + (address_.empty() ? ":" + defaultPort : address_) + ": " + utils::LowerFirst(ec.message());
      return false;
    }
    return true;
  }

  // Set once by Bind, before the accepting thread runs; read-only after.
  const tcp::endpoint& Bound() const { return bound_; }

  void Stop() {
    stopped_ = true;
    asio::post(acceptor_.get_executor(), [self = this] {
      error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

  void Start(std::shared_ptr<asio::ssl::context> tls, std::shared_ptr<Listener> self) {
    tls_ = std::move(tls);
    asio::co_spawn(acceptor_.get_executor(), AcceptLoop(std::move(self)), asio::detached);
  }

 private:
  // Opens, binds and listens; leaves the acceptor closed on failure.
  bool Open(const tcp::endpoint& endpoint, error_code& ec) {
    acceptor_.close(ec);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return false;
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      return false;
    }
    return true;
  }

  // Runs on the accepting thread, which does nothing else: each connection
  // is taken as soon as it is there, however busy the workers are, and
  // served on the next worker in turn.
  static asio::awaitable<void> AcceptLoop(std::shared_ptr<Listener> self) {
    auto pause = std::chrono::milliseconds(0);
    for (;;) {
      asio::io_context& worker = self->workers_.Next();
      io::TcpSocket socket(worker);
      auto [ec] = co_await self->acceptor_.async_accept(socket, kTuple);
      if (ec) {
        if (self->stopped_) co_return;
        if (!Transient(ec)) {
          LOG(FATAL) << "accept tcp " << self->address_ << ": " << ec.message();
        }
        pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
        logging::Plain("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(pause.count()) + "ms");
        asio::steady_timer timer(self->acceptor_.get_executor(), pause);
        co_await timer.async_wait(kTuple);
        continue;
      }
      pause = std::chrono::milliseconds(0);
      SetKeepAlive(socket);
      if (self->tls_) {
        asio::co_spawn(worker, ServeTLS(std::move(socket), self->tls_, self->router_, self->settings_), asio::detached);
      } else {
        asio::co_spawn(worker, ServePlain(std::move(socket), self->router_, self->settings_), asio::detached);
      }
    }
  }

  io::Workers& workers_;
  const Router& router_;
  ServerSettings settings_;
  std::string address_;
  tcp::acceptor acceptor_;
  tcp::endpoint bound_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::atomic<bool> stopped_{false};
};

void Stop(Listener& listener) { listener.Stop(); }

std::string BoundAddress(const Listener& listener) { return EndpointText(listener.Bound()); }

std::shared_ptr<Listener> Listen(io::Workers& workers, const std::string& address, const Router& router,
                                 const ServerSettings& settings, const std::optional<TLSFiles>& tls,
                                 std::string& error) {
  std::shared_ptr<asio::ssl::context> context;
  if (tls) {
    context = LoadTLS(*tls, error);
    if (!context) return nullptr;
  }
  auto listener = std::make_shared<Listener>(workers, router, settings, address);
  if (!listener->Bind(tls ? "443" : "80", error)) return nullptr;
  listener->Start(std::move(context), listener);
  return listener;
}

}  // namespace tarvic::http
