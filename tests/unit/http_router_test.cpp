/*
 * Tests the way from a request target to a handler: splitting and decoding the target, cleaning
 * the path, matching templates, then running middleware and handler. The helpers replace the
 * network: FakeExchange keeps the answer, Trace collects the names of the parts that ran, and
 * Recorder keeps what the meter was told. The RouteTable fixture builds one router from them, and
 * its Serve runs a single request to its end on a private event loop. The last test looks up
 * routes in the server's own table without running a handler.
 */
#include "http/router.hpp"
#include "http/serve.hpp"
#include "http/url.hpp"
#include "server/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace tarvic::http {
namespace {

// Cleaning adds a missing leading slash, folds repeated slashes and resolves "." and "..", where
// ".." at the root stays at the root. A trailing slash carries meaning and is kept: "/a/b/.."
// gives "/a", but "/a/b/../" gives "/a/".
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"app/abc", "/app/abc"},
      {"//app/abc", "/app/abc"},
      {"/app//abc", "/app/abc"},
      {"/apps/1/./channels", "/apps/1/channels"},
      {"/apps/1/x/../channels", "/apps/1/channels"},
      {"/..", "/"},
      {"/../app", "/app"},
      {"/app/abc/", "/app/abc/"},
      {"/app/abc//", "/app/abc/"},
      {"/./", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"*", "/*"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// In a path "+" is an ordinary character, not a space, and %2F turns into a real slash. An escape
// that is cut short or not hexadecimal makes the whole decode fail with nullopt instead of passing
// through as text.
TEST(Url, DecodeAndEscape) {
  EXPECT_EQ(PercentDecodePath("/apps/1/channels/private-a%3Bb"), "/apps/1/channels/private-a;b");
  EXPECT_EQ(PercentDecodePath("/a%2Fb+c"), "/a/b+c");
  EXPECT_EQ(PercentDecodePath("/a%zz"), std::nullopt);
  EXPECT_EQ(PercentDecodePath("/a%4"), std::nullopt);
  EXPECT_EQ(PercentDecodePath("/a%"), std::nullopt);
  // "?" and "%" have to be escaped, or the path would read as the start of a query or of another
  // escape; "/" and ";" stay as they are.
  EXPECT_EQ(EscapePath("/a b/c;d?e%f"), "/a%20b/c;d%3Fe%25f");

  auto t = SplitTarget("/app/abc?protocol=7&x");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rawPath, "/app/abc");
  EXPECT_EQ(t->rawQuery, "protocol=7&x");
  // The absolute form, with scheme and host in front: these go to origin, and the path starts at
  // the first slash after them.
  t = SplitTarget("http://example.test:80/app/x?q=1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->origin, "http://example.test:80");
  EXPECT_EQ(t->rawPath, "/app/x");
  EXPECT_EQ(t->rawQuery, "q=1");
  // A target that has neither a leading slash nor a scheme is refused, and so is an empty one.
  EXPECT_FALSE(SplitTarget("app/x"));
  EXPECT_FALSE(SplitTarget(""));
}

// A variable takes at least one character and never a slash, so "/app/" has no key and "a/b" is no
// channel name. With prefix set, the template need only cover the start of the path, yet its
// variables must still be non-empty: "/apps//events" fails.
TEST(MatchTemplate, VariablesTakeNonSlashRuns) {
  PathVars vars;
  EXPECT_TRUE(MatchTemplate("/apps/{app_id}/channels/{channel_name}", "/apps/1/channels/private-a;b", vars));
  EXPECT_EQ(vars["app_id"], "1");
  EXPECT_EQ(vars["channel_name"], "private-a;b");
  vars.clear();
  EXPECT_FALSE(MatchTemplate("/apps/{app_id}/channels/{channel_name}", "/apps/1/channels/a/b", vars));
  EXPECT_FALSE(MatchTemplate("/app/{key}", "/app/", vars));
  EXPECT_FALSE(MatchTemplate("/app/{key}", "/app/abc/", vars));
  EXPECT_TRUE(MatchTemplate("/apps/{app_id}", "/apps/1/events", vars, /*prefix=*/true));
  EXPECT_FALSE(MatchTemplate("/apps/{app_id}", "/apps//events", vars, /*prefix=*/true));
  vars.clear();
  EXPECT_TRUE(MatchTemplate("/x/{a}-{b}", "/x/left-right", vars));
  EXPECT_EQ(vars["a"], "left");
  EXPECT_EQ(vars["b"], "right");
}

TEST(MatchTemplate, BacktracksAndSetsVariablesOnlyOnAMatch) {
  PathVars vars{{"kept", "k"}};
  // Here {a} and {b} can take "l" and "r" before "/y" fails against "/z". The map must not show
  // these half-made captures.
  EXPECT_FALSE(MatchTemplate("/x/{a}-{b}/y", "/x/l-r/z", vars));
  EXPECT_EQ(vars, (PathVars{{"kept", "k"}}));
  EXPECT_TRUE(MatchTemplate("/x/{a}-{b}", "/x/p-q-r", vars));  // the longest first
  // For "p-q-r" the first variable takes as much as it can and gives back until "-" and {b} fit:
  // "p-q" and "r". A match adds to the map and leaves the unrelated entry "kept" in place.
  EXPECT_EQ(vars, (PathVars{{"a", "p-q"}, {"b", "r"}, {"kept", "k"}}));
  EXPECT_TRUE(MatchTemplate("/{a}/{a}", "/1/2", vars));
  EXPECT_EQ(vars["a"], "2") << "a name given twice keeps its last value";
}

// Records which parts of a chain ran.
struct Trace {
  // In order of entry, outermost first, since each part adds its name before it hands on.
  std::vector<std::string> calls;
};

// A handler that notes its name with the variables it was given, then answers 200 with its name as
// the body. It can be told to throw before the answer or after it, the two cases that recovery has
// to tell apart.
class Named final : public Handler {
 public:
  Named(Trace& trace, std::string name, bool fail = false, bool failAfterAnswer = false)
      : trace_(trace), name_(std::move(name)), fail_(fail), failAfterAnswer_(failAfterAnswer) {}
  boost::asio::awaitable<void> ServeHTTP(Exchange& exchange) override {
    std::string vars;
    for (const auto& [k, v] : exchange.request().vars) vars += " " + k + "=" + v;
    // Noted before anything can throw, so a failing handler still shows up in the trace.
    trace_.calls.push_back(name_ + vars);
    if (fail_) throw std::runtime_error("handler failed");
    Response answer = TextResponse(200, name_);
    co_await exchange.Respond(std::move(answer));
    if (failAfterAnswer_) throw std::runtime_error("failed after answering");
  }

 private:
  Trace& trace_;
  std::string name_;
  bool fail_, failAfterAnswer_;
};

// Makes a middleware that notes its name and passes the exchange on. The trace is held by
// reference, both in the returned function and in each Wrap, so it must outlive the router built
// with them.
Middleware Tracing(Trace& trace, std::string name) {
  struct Wrap final : Handler {
    Wrap(Trace& t, std::string n, HandlerPtr next) : t(t), n(std::move(n)), next(std::move(next)) {}
    boost::asio::awaitable<void> ServeHTTP(Exchange& exchange) override {
      t.calls.push_back(n);
      co_await next->ServeHTTP(exchange);
    }
    Trace& t;
    std::string n;
    HandlerPtr next;
  };
  return [&trace, name](HandlerPtr next) -> HandlerPtr { return std::make_shared<Wrap>(trace, name, next); };
}

// Keeps what a meter is told.
class Recorder final : public Meter {
 public:
  struct Seen {
    std::size_t route;
    std::string method;
    unsigned status;
    bool operator==(const Seen&) const = default;
  };
  // Keeps the values that can be foretold. The time taken differs from run to run, so it is only
  // checked for not being negative, and the two byte counts are left out of the comparison.
  void Record(std::size_t route, std::string_view method, unsigned status, std::chrono::nanoseconds took,
              std::uint64_t, std::uint64_t) override {
    seen.push_back(Seen{route, std::string(method), status});
    EXPECT_GE(took.count(), 0);
  }
  std::vector<Seen> seen;
};

// An exchange that keeps the answer in memory.
class FakeExchange final : public Exchange {
 public:
  // Builds the request from a raw target: the path is decoded, the query stays raw. Expects a
  // target that SplitTarget and PercentDecodePath both accept, as those in the tables below are.
  FakeExchange(std::string method, std::string target) {
    auto t = SplitTarget(target);
    request_.method = std::move(method);
    request_.target = target;
    request_.path = *PercentDecodePath(t->rawPath);
    request_.rawQuery = t->rawQuery;
  }
  boost::asio::awaitable<BodyStatus> ReadBody(std::size_t) override { co_return BodyStatus::ok; }
  // Sets the inherited responded_ and status_ along with the answer. A second answer throws, so a
  // router or middleware that answers twice fails the test instead of quietly replacing the first
  // answer.
  boost::asio::awaitable<void> Respond(Response r) override {
    if (responded_) throw std::logic_error("second answer");
    responded_ = true;
    status_ = r.status;
    answer = std::move(r);
    co_return;
  }
  // No handler in these tests uses the stream, so there is none to hand over.
  std::unique_ptr<io::Stream> TakeOver(std::string&) override {
    takenOver_ = true;
    return nullptr;
  }
  Response answer;
};

class RouteTable : public ::testing::Test {
 protected:
  // The order of the calls matters. Recovery is used first and so wraps all that follows; the
  // root's middleware runs outside the API's. The meter numbers the API's routes in the order they
  // are added, from 0 for "/events" to 5 for "/fail-late", so a route put in between shifts the
  // numbers the meter test expects. Compile comes last, once routes, middleware and meter are in
  // place.
  RouteTable() {
    root.Use(Recovery());
    root.Use(Tracing(trace, "outer"));
    root.Handle("GET", "/app/{key}", std::make_shared<Named>(trace, "socket"));
    Router& api = root.PathPrefix("/apps/{app_id}");
    api.Use(Tracing(trace, "check"));
    api.Use(Tracing(trace, "auth"));
    api.Handle("POST", "/events", std::make_shared<Named>(trace, "events"));
    api.Handle("GET", "/channels", std::make_shared<Named>(trace, "channels"));
    api.Handle("GET", "/channels/{channel_name}", std::make_shared<Named>(trace, "channel"));
    api.Handle("GET", "/channels/{channel_name}/users", std::make_shared<Named>(trace, "users"));
    api.Handle("GET", "/fail", std::make_shared<Named>(trace, "fail", true));
    api.Handle("GET", "/fail-late", std::make_shared<Named>(trace, "late", false, true));
    api.Measure(meter);
    root.Compile();
  }

  // Each call has its own event loop, and run returns when the coroutine has no work left. The get
  // afterwards rethrows whatever escaped the router, so such an exception fails the test rather
  // than leaving an empty answer.
  Response Serve(const std::string& method, const std::string& target) {
    FakeExchange exchange(method, target);
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, http::Serve(root, exchange), boost::asio::use_future);
    io.run();
    done.get();
    return exchange.answer;
  }

  // Declared before root and therefore destroyed after it: the handlers and middleware in the
  // router refer to this object.
  Trace trace;
  std::shared_ptr<Recorder> meter = std::make_shared<Recorder>();
  Router root;
};

// An empty list of calls means that the router answered by itself: for 404 and 405 not even the
// outer middleware runs. Methods are compared exactly, so "get" gets 405, and HEAD is not served
// by a GET route. Paths are matched after decoding: "a%3Bb" is one channel name "a;b", while
// "a%2Fb" becomes two segments and finds no route.
TEST_F(RouteTable, Matrix) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::vector<std::string> calls;
  } cases[] = {
      {"GET", "/app/abc", 200, {"outer", "socket key=abc"}},
      {"GET", "/app/abc/", 404, {}},
      {"POST", "/app/abc", 405, {}},
      {"HEAD", "/app/abc", 405, {}},
      {"get", "/app/abc", 405, {}},
      {"GET", "/APP/abc", 404, {}},
      {"POST", "/apps/1/events", 200, {"outer", "check", "auth", "events app_id=1"}},
      {"GET", "/apps/9/events", 405, {}},
      {"GET", "/apps/1", 404, {}},
      {"GET", "/apps/1/channels", 200, {"outer", "check", "auth", "channels app_id=1"}},
      {"HEAD", "/apps/1/channels", 405, {}},
      {"GET", "/apps/1/channels/private-a%3Bb", 200, {"outer", "check", "auth", "channel app_id=1 channel_name=private-a;b"}},
      {"GET", "/apps/1/channels/a%2Fb", 404, {}},
      {"GET", "/apps/1/channels/c/users", 200, {"outer", "check", "auth", "users app_id=1 channel_name=c"}},
      {"GET", "/nothing", 404, {}},
  };
  for (const auto& c : cases) {
    // The fixture lives for the whole table, so the calls of the case before must go first.
    trace.calls.clear();
    Response r = Serve(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(trace.calls, c.calls) << c.method << " " << c.target;
  }
}

TEST_F(RouteTable, AnswersOfTheRouterItself) {
  Response r = Serve("GET", "/nowhere");
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");

  // A wrong method gets an empty body and no Allow field, unlike the 404 with its text.
  r = Serve("PUT", "/apps/1/channels");
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.headers.Has("Allow"));

  struct Redirect {
    const char* method;
    const char* target;
    const char* location;
  } redirects[] = {
      {"GET", "//app/abc?protocol=7", "/app/abc?protocol=7"},
      {"POST", "/apps/1/./channels", "/apps/1/channels"},
      {"GET", "/apps/1/x/../channels/", "/apps/1/channels/"},
      {"GET", "/a%20b//c", "/a%20b/c"},
  };
  // Cleaning comes before matching, so the redirect is sent for any method and even where no route
  // exists. For "/a%20b//c" the decoded path "/a b//c" is cleaned to "/a b/c" and escaped again to
  // "/a%20b/c"; a query is carried over unchanged.
  for (const auto& c : redirects) {
    trace.calls.clear();
    r = Serve(c.method, c.target);
    EXPECT_EQ(r.status, 301u) << c.target;
    EXPECT_EQ(r.headers.Get("Location"), c.location) << c.target;
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(trace.calls.empty());
  }
}

// Every request under the API's prefix is recorded once, after its answer,
// whatever answered it; requests outside it are not.
TEST_F(RouteTable, MeterSeesEveryRequestUnderItsPrefixOnce) {
  // The route given for a request under the prefix that reached no handler: 404, 405 or a
  // redirect. The prefix is compared with the path as it came, before cleaning. So
  // "/apps/1/channels/./users" is recorded with its 301, while "//apps/1/events" is redirected too
  // but not recorded. "/apps" lacks the app_id and lies outside.
  constexpr std::size_t none = Meter::kUnmatched;
  struct Case {
    const char* method;
    const char* target;
    std::vector<Recorder::Seen> seen;
  } cases[] = {
      {"POST", "/apps/1/events", {{0, "POST", 200}}},
      {"GET", "/apps/1/channels/c/users", {{3, "GET", 200}}},
      {"GET", "/apps/1/events", {{none, "GET", 405}}},
      {"GET", "/apps/1/nothing", {{none, "GET", 404}}},
      {"GET", "/apps/1", {{none, "GET", 404}}},
      {"GET", "/apps/1/channels/a%2Fb", {{none, "GET", 404}}},
      // Not clean, though the template would take "." for a channel name.
      {"GET", "/apps/1/channels/./users", {{none, "GET", 301}}},
      {"GET", "/apps/1/fail", {{4, "GET", 500}}},  // the recovery's answer
      {"GET", "/apps/1/fail-late", {{5, "GET", 200}}},
      {"GET", "/app/abc", {}},
      {"GET", "/apps", {}},
      {"GET", "/nothing", {}},
      {"GET", "//apps/1/events", {}},
  };
  for (const auto& c : cases) {
    meter->seen.clear();
    // The failing handlers write to stderr on purpose; capturing it keeps that out of the test's
    // output.
    testing::internal::CaptureStderr();
    Serve(c.method, c.target);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(meter->seen, c.seen) << c.method << " " << c.target;
  }
}

TEST_F(RouteTable, RecoveryTurnsAFailureInto500) {
  testing::internal::CaptureStderr();
  Response r = Serve("GET", "/apps/1/fail");
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "");
  // The line feed in the searched text shows that the message ends its log line.
  EXPECT_NE(logged.find("handler failed\n"), std::string::npos) << logged;

  // A failure after the answer keeps the answer and notes the extra status.
  testing::internal::CaptureStderr();
  r = Serve("GET", "/apps/1/fail-late");
  logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(logged.find("failed after answering\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("superfluous"), std::string::npos) << logged;
}

// Checks only which method and path pairs exist. "/apps/1" alone is not found, although it is the
// start of the API's paths, and a GET on the events path finds the path but not the method.
TEST(Routes, TableOfTheServer) {
  auto table = server::NewRouteTable(app::NewInMemory(), config::Limits{}).router;
  EXPECT_EQ(table->Find("GET", "/app/k").kind, Router::Match::found);
  EXPECT_EQ(table->Find("POST", "/apps/1/events").kind, Router::Match::found);
  EXPECT_EQ(table->Find("GET", "/apps/1/channels").kind, Router::Match::found);
  EXPECT_EQ(table->Find("GET", "/apps/1/channels/c").kind, Router::Match::found);
  EXPECT_EQ(table->Find("GET", "/apps/1/channels/c/users").kind, Router::Match::found);
  EXPECT_EQ(table->Find("GET", "/apps/1/events").kind, Router::Match::methodNotAllowed);
  EXPECT_EQ(table->Find("GET", "/apps/1").kind, Router::Match::notFound);
}

}  // namespace
}  // namespace tarvic::http
