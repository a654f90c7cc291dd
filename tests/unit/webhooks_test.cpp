#include "webhooks/webhooks.hpp"

#include "logging/log.hpp"
#include "utils/utils.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarvic::app {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr char kSecret[] = "s3cr3t-never-logged";

// ------------------------------------------------------------------ body

TEST(WebhookBody, EncodesEachKindExactly) {
  auto object = boost::json::parse(R"({"b":1.0,"a":"<x>"})");
  boost::json::value text = "already \"text\"";
  boost::json::value null;
  struct Case {
    const char* name;
    webhooks::hookEvent event;
    const char* want;
  };
  const Case cases[] = {
      {"occupied has name and channel only", webhooks::newChannelOcuppiedHook("c1"),
       R"({"time_ms":1700000000123,"events":[{"name":"channel_occupied","channel":"c1"}]})"},
      {"vacated", webhooks::newChannelVacatedHook("c1"),
       R"({"time_ms":1700000000123,"events":[{"name":"channel_vacated","channel":"c1"}]})"},
      {"member_added", webhooks::newMemberAddedHook("presence-r", "u1"),
       R"({"time_ms":1700000000123,"events":[{"name":"member_added","channel":"presence-r","user_id":"u1"}]})"},
      {"member_added with an empty user ID", webhooks::newMemberAddedHook("presence-r", ""),
       R"({"time_ms":1700000000123,"events":[{"name":"member_added","channel":"presence-r"}]})"},
      {"member_removed", webhooks::newMemberRemovedHook("presence-r", "u1"),
       R"({"time_ms":1700000000123,"events":[{"name":"member_removed","channel":"presence-r","user_id":"u1"}]})"},
      {"client event with object data: sorted, escaped, numbers through double",
       webhooks::newClientHook("presence-r", "client-x", &object, "1.2", "u1"),
       R"({"time_ms":1700000000123,"events":[{"name":"client_event","channel":"presence-r","event":"client-x",)"
       R"("data":{"a":"\u003cx\u003e","b":1},"socket_id":"1.2","user_id":"u1"}]})"},
      {"client event with string data is not encoded twice", webhooks::newClientHook("private-a", "client-x", &text, "1.2", ""),
       R"({"time_ms":1700000000123,"events":[{"name":"client_event","channel":"private-a","event":"client-x",)"
       R"("data":"already \"text\"","socket_id":"1.2"}]})"},
      {"client event with null data", webhooks::newClientHook("private-a", "client-x", &null, "1.2", ""),
       R"({"time_ms":1700000000123,"events":[{"name":"client_event","channel":"private-a","event":"client-x",)"
       R"("socket_id":"1.2"}]})"},
      {"client event without data", webhooks::newClientHook("private-a", "client-x", nullptr, "1.2", ""),
       R"({"time_ms":1700000000123,"events":[{"name":"client_event","channel":"private-a","event":"client-x",)"
       R"("socket_id":"1.2"}]})"},
      {"cache_miss has name and channel only", webhooks::newCacheMissHook("cache-a"),
       R"({"time_ms":1700000000123,"events":[{"name":"cache_miss","channel":"cache-a"}]})"},
      {"subscription_count carries the count as an integer", webhooks::newSubscriptionCountHook("c1", 0),
       R"({"time_ms":1700000000123,"events":[{"name":"subscription_count","channel":"c1","subscription_count":0}]})"},
      {"channel names are escaped", webhooks::newChannelOcuppiedHook("a&b"),
       R"({"time_ms":1700000000123,"events":[{"name":"channel_occupied","channel":"a\u0026b"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(webhooks::EncodeWebHook(1700000000123, c.event), c.want) << c.name;
}

// ------------------------------------------------------------ test rigs

// Collects the log lines written while it lives.
class LogCapture final : public google::LogSink {
 public:
  struct Line {
    google::LogSeverity severity;
    std::string text;
  };
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t length) override {
    std::lock_guard hold(mutex_);
    lines_.push_back({severity, std::string(message, length)});
  }

  std::vector<std::string> Texts(google::LogSeverity severity) {
    std::lock_guard hold(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_)
      if (line.severity == severity) out.push_back(line.text);
    return out;
  }
  std::vector<Line> All() {
    std::lock_guard hold(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

bool HasPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

struct Received {
  std::string method, target, body, sni;
  std::map<std::string, std::string> headers;
};

// A small HTTP(S) endpoint on 127.0.0.1 with a loop of its own. It counts
// the connections open at once.
class Endpoint {
 public:
  struct Options {
    unsigned status = 200;
    std::chrono::milliseconds delay{0};
    bool answer = true;            // false: reads requests and never answers
    bool closeAfterAnswer = false;  // answers with keep-alive, then hangs up anyway
    ssl::context* tls = nullptr;
  };

  explicit Endpoint(Options options)
      : options_(options), acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(context_, Accept(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~Endpoint() {
    context_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::vector<Received> requests() {
    std::lock_guard hold(mutex_);
    return requests_;
  }
  int accepted() {
    std::lock_guard hold(mutex_);
    return accepted_;
  }
  int mostOpenAtOnce() {
    std::lock_guard hold(mutex_);
    return mostOpen_;
  }

 private:
  struct OpenCount {
    explicit OpenCount(Endpoint& e) : endpoint(e) {
      std::lock_guard hold(e.mutex_);
      ++e.accepted_;
      e.mostOpen_ = std::max(e.mostOpen_, ++e.open_);
    }
    ~OpenCount() {
      std::lock_guard hold(endpoint.mutex_);
      --endpoint.open_;
    }
    Endpoint& endpoint;
  };

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(context_, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    OpenCount count(*this);
    if (!options_.tls) {
      co_await Talk(socket, "");
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *options_.tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await Talk(stream, sni ? sni : "");
  }

  template <class Stream>
  asio::awaitable<void> Talk(Stream& stream, std::string sni) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
      if (ec) co_return;
      Record(request, sni);
      if (!options_.answer) continue;
      if (options_.delay > 0ms) {
        asio::steady_timer timer(context_, options_.delay);
        co_await timer.async_wait(kTuple);
      }
      http::response<http::string_body> response(static_cast<http::status>(options_.status), 11);
      response.body() = "ok";
      response.keep_alive(true);
      response.prepare_payload();
      auto [wec, written] = co_await http::async_write(stream, response, kTuple);
      if (wec || options_.closeAfterAnswer) co_return;
    }
  }

  void Record(const http::request<http::string_body>& request, const std::string& sni) {
    Received r;
    r.method = std::string(request.method_string());
    r.target = std::string(request.target());
    r.body = request.body();
    r.sni = sni;
    for (const auto& field : request) r.headers[std::string(field.name_string())] = std::string(field.value());
    std::lock_guard hold(mutex_);
    requests_.push_back(std::move(r));
  }

  Options options_;
  std::mutex mutex_;
  std::vector<Received> requests_;
  int accepted_ = 0, open_ = 0, mostOpen_ = 0;
  asio::io_context context_;  // after what its coroutines touch, so that they go first
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The webhook destination of an application "shop" with that URL, posted
// to through `client` (by default one of its own, as configured without
// settings).
struct Target {
  core::Counters counters;
  webhooks::Destination destination;
};
std::shared_ptr<const webhooks::Destination> App(std::string url, bool webhooks = true,
                                                 std::shared_ptr<webhooks::Client> client = nullptr) {
  if (!client) client = std::make_shared<webhooks::Client>();
  auto target = std::make_shared<Target>();
  target->destination =
      webhooks::NewDestination("shop", "1", "the-key", kSecret, webhooks, url, std::move(client), target->counters);
  return {target, &target->destination};
}

std::string Url(const Endpoint& endpoint, std::string_view scheme = "http", std::string_view host = "127.0.0.1") {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(endpoint.port()) + "/hook?x=1";
}

// Runs one delivery to its end on `context` and returns its result.
std::string Deliver(asio::io_context& context, std::chrono::milliseconds limit, const webhooks::Destination& destination,
                    webhooks::hookEvent event) {
  std::optional<std::string> result;
  asio::co_spawn(context, webhooks::triggerHook(limit, destination, std::move(event)),
                 [&](std::exception_ptr, std::string error) { result = std::move(error); });
  context.restart();
  context.run();
  return result.value_or("(did not finish)");
}

class Webhook : public ::testing::Test {
 protected:
  void TearDown() override { logging::SetVerbosity(0, {}); }
  asio::io_context context_{1};
};

// ------------------------------------------------------------- delivery

TEST_F(Webhook, PostsSignedBodyWithItsFourHeaders) {
  Endpoint endpoint({});
  auto app = App(Url(endpoint));
  logging::SetVerbosity(1, {});
  LogCapture log;
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(Deliver(context_, 5s, *app, webhooks::newMemberAddedHook("presence-r", "u1")), "");
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();

  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  Received& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/hook?x=1");
  EXPECT_EQ(r.headers["Host"], "127.0.0.1:" + std::to_string(endpoint.port()));
  EXPECT_EQ(r.headers["User-Agent"], "Tarvic UA; (+https://github.com/tarvic/tarvic)");
  EXPECT_EQ(r.headers["Content-Type"], "application/json");
  EXPECT_EQ(r.headers["X-Pusher-Key"], "the-key");
  EXPECT_EQ(r.headers["X-Pusher-Signature"], utils::HashMAC(r.body, kSecret));

  auto body = boost::json::parse(r.body).as_object();
  std::int64_t timeMs = body["time_ms"].as_int64();
  EXPECT_GE(timeMs, before);
  EXPECT_LE(timeMs, after);
  EXPECT_EQ(r.body, webhooks::EncodeWebHook(timeMs, webhooks::newMemberAddedHook("presence-r", "u1")));

  auto info = log.Texts(google::GLOG_INFO);
  EXPECT_TRUE(HasPrefix(info, "Triggering member_added event"));
  EXPECT_TRUE(HasPrefix(info, "map[Content-Type:[application/json] User-Agent:[Tarvic UA;")) << "verbose: headers";
  EXPECT_TRUE(HasPrefix(info, r.body)) << "verbose: the body";
  EXPECT_TRUE(log.Texts(google::GLOG_ERROR).empty());
  for (const auto& line : log.All()) EXPECT_EQ(line.text.find(kSecret), std::string::npos) << line.text;
}

TEST_F(Webhook, OffRefusesAtOnceAndTheTriggerLogsIt) {
  Endpoint endpoint({});
  auto app = App(Url(endpoint), false);
  LogCapture log;
  EXPECT_EQ(Deliver(context_, 5s, *app, webhooks::newChannelOcuppiedHook("c")), "webhooks are not enabled for app: shop");

  asio::co_spawn(context_, webhooks::DeliverHook(*app, webhooks::newChannelVacatedHook("c")), asio::detached);
  context_.restart();
  context_.run();
  EXPECT_TRUE(HasPrefix(log.Texts(google::GLOG_INFO), "webhook are not enabled for app: shop"));
  EXPECT_EQ(log.Texts(google::GLOG_ERROR),
            std::vector<std::string>{"triggering webhook webhooks are not enabled for app: shop"});
  EXPECT_TRUE(endpoint.requests().empty());
}

TEST_F(Webhook, AnyAnswerIsADelivery) {
  Endpoint endpoint({.status = 500});
  auto app = App(Url(endpoint));
  LogCapture log;
  EXPECT_EQ(Deliver(context_, 5s, *app, webhooks::newChannelOcuppiedHook("c")), "");
  EXPECT_EQ(endpoint.requests().size(), 1u) << "no retry";
  EXPECT_TRUE(log.Texts(google::GLOG_ERROR).empty());
}

// Each request's time goes into the histogram of what came of it.
TEST_F(Webhook, EachRequestIsTimedByItsOutcome) {
  using webhooks::DeliveryOutcome;
  auto timed = [](DeliveryOutcome o) { return webhooks::DeliveryDurations(o).Read().cumulative.back(); };
  Endpoint ok({}), failing({.status = 503});
  std::string refused;
  {
    tcp::acceptor closed(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    refused = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/hook";
  }
  const std::pair<std::string, DeliveryOutcome> cases[] = {
      {Url(ok), DeliveryOutcome::success},
      {Url(failing), DeliveryOutcome::failedStatus},
      {refused, DeliveryOutcome::error},
  };
  LogCapture log;
  for (const auto& [url, outcome] : cases) {
    std::uint64_t before[] = {timed(DeliveryOutcome::success), timed(DeliveryOutcome::failedStatus),
                              timed(DeliveryOutcome::error)};
    auto app = App(url);
    Deliver(context_, 5s, *app, webhooks::newChannelOcuppiedHook("c"));
    for (auto o : {DeliveryOutcome::success, DeliveryOutcome::failedStatus, DeliveryOutcome::error}) {
      EXPECT_EQ(timed(o) - before[static_cast<int>(o)], o == outcome ? 1u : 0u) << url;
    }
  }
}

TEST_F(Webhook, SilentEndpointIsAbortedAtTheLimit) {
  Endpoint endpoint({.answer = false});
  auto app = App(Url(endpoint));
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Deliver(context_, 1500ms, *app, webhooks::newChannelOcuppiedHook("c")), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto errors = log.Texts(google::GLOG_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "error posting channel_occupied event: Post \"" + Url(endpoint) +
                           "\": context deadline exceeded");
  EXPECT_EQ(endpoint.requests().size(), 1u);
}

// A failed post is logged once, here; the caller resumes without an error
// of its own to report.
TEST_F(Webhook, FailuresBeforeTheLimitReturnAtOnce) {
  std::string refused;
  {
    tcp::acceptor closed(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    refused = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port()) + "/hook";
  }
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {refused, "connect:"},
      {"", "unsupported protocol scheme \"\""},
      {"example.com/hook", "unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1/hook", "unsupported protocol scheme \"ftp\""},
      {"http:///hook", "no Host"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto app = App(c.url);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Deliver(context_, 5s, *app, webhooks::newChannelOcuppiedHook("c")), "") << c.url;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.url;
    auto errors = log.Texts(google::GLOG_ERROR);
    ASSERT_EQ(errors.size(), 1u) << c.url;
    EXPECT_TRUE(HasPrefix(errors, "error posting channel_occupied event: Post \"" + c.url + "\": ")) << errors[0];
    EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
  }
}

TEST_F(Webhook, UnparsableURLHoldsTheCallerForTheWholeLimit) {
  auto app = App("http://[::1/hook");
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Deliver(context_, 300ms, *app, webhooks::newChannelOcuppiedHook("c")), "context deadline exceeded");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  auto errors = log.Texts(google::GLOG_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(HasPrefix(errors, "Error creating request: parse \"http://[::1/hook\": ")) << errors[0];
}

// Every error line shows a URL with its whole userinfo masked: a user name
// alone may be a token, and a password holding "/" would have been read as
// the host (and posted to it).
TEST_F(Webhook, UserinfoInTheURLIsMaskedInErrors) {
  std::string hostPort;
  {
    tcp::acceptor closed(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    hostPort = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  }
  const struct {
    std::string url, error;
  } cases[] = {
      {"http://hookuser:pa55@" + hostPort + "/hook", "error posting channel_occupied event: Post \"http://xxxxx@" + hostPort + "/hook\": "},
      {"http://t0ken-pa55@" + hostPort + "/hook", "error posting channel_occupied event: Post \"http://xxxxx@" + hostPort + "/hook\": "},
      {"http://hookuser:pa/55@" + hostPort + "/hook",
       "Error creating request: parse \"http://xxxxx@" + hostPort + "/hook\": userinfo would be read as the host"},
      {"http://hook user:pa55@" + hostPort + "/hook", "Error creating request: parse \"http://xxxxx@" + hostPort + "/hook\": "},
  };
  for (const auto& c : cases) {
    auto app = App(c.url);
    LogCapture log;
    Deliver(context_, 1s, *app, webhooks::newChannelOcuppiedHook("c"));
    auto errors = log.Texts(google::GLOG_ERROR);
    ASSERT_EQ(errors.size(), 1u) << c.url;
    EXPECT_TRUE(HasPrefix(errors, c.error)) << errors[0];
    EXPECT_EQ(errors[0].find("pa55"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("user:"), std::string::npos) << errors[0];
  }
}

TEST_F(Webhook, UserAndPasswordInTheURLAreSentAsBasicAuthorization) {
  Endpoint endpoint({});
  std::string url = Url(endpoint);
  url.replace(url.find("127.0.0.1"), 0, "hook%20user:pa55@");
  auto app = App(url);
  logging::SetVerbosity(1, {});
  LogCapture log;
  EXPECT_EQ(Deliver(context_, 5s, *app, webhooks::newChannelOcuppiedHook("c")), "");
  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers["Authorization"], "Basic aG9vayB1c2VyOnBhNTU=") << "base64 of \"hook user:pa55\"";
  for (const auto& line : log.All()) {
    EXPECT_EQ(line.text.find("pa55"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("aG9vayB1c2VyOnBhNTU="), std::string::npos) << line.text;
  }
}

// ----------------------------------------------------------------- pool

TEST_F(Webhook, PoolBoundsOpenConnectionsPerTargetAndReusesThem) {
  auto client = std::make_shared<webhooks::Client>();
  ASSERT_EQ(client->Configure("", 2), "");
  Endpoint endpoint({.delay = 100ms});
  auto app = App(Url(endpoint), true, client);
  std::vector<std::string> results;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(context_, webhooks::triggerHook(5s, *app, webhooks::newChannelOcuppiedHook("c" + std::to_string(i))),
                   [&](std::exception_ptr, std::string error) { results.push_back(std::move(error)); });
  }
  context_.run();
  EXPECT_EQ(results, std::vector<std::string>(5, ""));
  EXPECT_EQ(endpoint.requests().size(), 5u);
  EXPECT_LE(endpoint.mostOpenAtOnce(), 2);
  EXPECT_EQ(endpoint.accepted(), 2) << "waiting deliveries take over the keep-alive connections";

  EXPECT_EQ(Deliver(context_, 5s, *app, webhooks::newChannelVacatedHook("c")), "");
  EXPECT_EQ(endpoint.accepted(), 2) << "an idle connection is reused";
}

TEST_F(Webhook, PooledConnectionClosedByTheServerIsNotUsed) {
  Endpoint endpoint({.closeAfterAnswer = true});
  auto app = App(Url(endpoint));
  EXPECT_EQ(Deliver(context_, 5s, *app, webhooks::newChannelOcuppiedHook("c")), "");
  std::this_thread::sleep_for(200ms);  // the server's close reaches the idle connection
  LogCapture log;
  EXPECT_EQ(Deliver(context_, 5s, *app, webhooks::newChannelVacatedHook("c")), "");
  EXPECT_TRUE(log.Texts(google::GLOG_ERROR).empty());
  EXPECT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(endpoint.accepted(), 2);
}

// A connection is only used on the loop that made it; an idle one on another
// loop still counts, and is closed to make room.
TEST_F(Webhook, IdleConnectionOnAnotherLoopMakesRoom) {
  auto client = std::make_shared<webhooks::Client>();
  ASSERT_EQ(client->Configure("", 1), "");
  Endpoint endpoint({});
  auto app = App(Url(endpoint), true, client);

  asio::io_context other(1);
  auto work = asio::make_work_guard(other);
  std::optional<std::string> first;
  asio::co_spawn(other, webhooks::triggerHook(5s, *app, webhooks::newChannelOcuppiedHook("c")),
                 [&](std::exception_ptr, std::string error) { first = std::move(error); });
  std::thread thread([&] { other.run(); });
  while (endpoint.requests().empty()) std::this_thread::sleep_for(10ms);

  EXPECT_EQ(Deliver(context_, 5s, *app, webhooks::newChannelVacatedHook("c")), "");
  work.reset();
  thread.join();
  EXPECT_EQ(first, "");
  EXPECT_EQ(endpoint.requests().size(), 2u);
  EXPECT_EQ(endpoint.accepted(), 2);
}

// ------------------------------------------------------------------ TLS

// A CA and leaf certificates made with the openssl command, once.
class WebhookTLS : public Webhook {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("tarvic-webhooks-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string d = dir_.string();
    std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string script =
        "cd '" + d + "' && "
        "openssl req -x509" + key + "-keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && " +
        Leaf("leaf", "DNS:localhost,IP:127.0.0.1", key) + " && " + Leaf("other", "DNS:other.example", key) +
        " && echo 'not a certificate' > garbage.pem";
    ready_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "the openssl command could not make certificates";
  }

  static std::string Leaf(const std::string& name, const std::string& names, const std::string& key) {
    return "openssl req" + key + "-keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
           " && printf 'subjectAltName=" + names + "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " +
           name + ".ext && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " +
           name + ".pem -days 2 -extfile " + name + ".ext";
  }
  static std::string File(const std::string& name) { return (dir_ / name).string(); }

  static std::unique_ptr<ssl::context> ServerContext(const std::string& name) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain_file(File(name + ".pem"));
    context->use_private_key_file(File(name + ".key"), ssl::context::pem);
    return context;
  }

  static inline std::filesystem::path dir_;
  static inline bool ready_ = false;
};

TEST_F(WebhookTLS, CertificateChainAndHostNameAreChecked) {
  struct Case {
    const char* name;
    const char* certificate;
    bool trustCA;
    const char* host;
    bool delivered;
    const char* sni;     // when delivered
    const char* reason;  // when not
  };
  const Case cases[] = {
      {"address in the certificate", "leaf", true, "127.0.0.1", true, "", nullptr},
      {"host name in the certificate, sent as SNI", "leaf", true, "localhost", true, "localhost", nullptr},
      {"issuer not trusted", "leaf", false, "127.0.0.1", false, nullptr, "failed to verify certificate"},
      {"certificate for another host", "other", true, "127.0.0.1", false, nullptr, "not valid for 127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<webhooks::Client>();
    ASSERT_EQ(client->Configure(c.trustCA ? File("ca.pem") : "", 64), "") << c.name;
    auto server = ServerContext(c.certificate);
    Endpoint endpoint({.tls = server.get()});
    auto app = App(Url(endpoint, "https", c.host), true, client);
    LogCapture log;
    EXPECT_EQ(Deliver(context_, 5s, *app, webhooks::newChannelOcuppiedHook("c")), "") << c.name;
    auto requests = endpoint.requests();
    auto errors = log.Texts(google::GLOG_ERROR);
    if (c.delivered) {
      ASSERT_EQ(requests.size(), 1u) << c.name;
      EXPECT_EQ(requests[0].sni, c.sni) << c.name;
      EXPECT_EQ(requests[0].headers["X-Pusher-Signature"], utils::HashMAC(requests[0].body, kSecret));
      EXPECT_TRUE(errors.empty()) << c.name;
    } else {
      EXPECT_TRUE(requests.empty()) << c.name;
      ASSERT_EQ(errors.size(), 1u) << c.name;
      EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    }
  }
}

TEST_F(WebhookTLS, UnloadableCAFileIsAnError) {
  webhooks::Client client;
  EXPECT_NE(client.Configure(File("missing.pem"), 64), "");
  EXPECT_NE(client.Configure(File("garbage.pem"), 64), "");
  EXPECT_EQ(client.Configure(File("ca.pem"), 64), "");
}

}  // namespace
}  // namespace tarvic::app
