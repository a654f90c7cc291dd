/*
 * Checks the text a request is signed over, the reading of JSON bodies, the shape of error
 * answers, and whole requests sent through the route table without a network. For the last, a
 * BodyExchange holds one request in memory, http::Serve runs the routed handler on it, and the
 * answer it was given is compared with a table. The rows share one store and one router, so they
 * run against the same three applications, while each request gets its own exchange and event
 * loop.
 */
#include "api/handlers.hpp"
#include "http/serve.hpp"
#include "http/url.hpp"
#include "json/decode.hpp"
#include "server/routes.hpp"
#include "utils/utils.hpp"
#include "app_entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

namespace tarvic::api {
namespace {

// The canonical text is sorted by key, with keys in lower case, and a value is looked up again
// under the lower-case key. So "Foo=1" gives "foo=", since nothing is stored under "foo", and
// "Foo=1&foo=2" gives "foo=2" twice, once for each spelling. In the longer case B, a, b and A are
// four spellings, which yields two pairs for a and two for b. A key repeated in one spelling
// counts once, with its first value: "a=1&a=2" gives "a=1".
TEST(Api, CanonicalQueryText) {
  struct Case {
    const char* query;
    // Values stand decoded here: "b%20c" and "a+b" both come out with a space, a bare key gets an
    // empty value, and a pair with a bad escape such as "x=%zz" is dropped while the rest is kept.
    const char* canonical;
  } cases[] = {
      {"", ""},
      {"b=2&a=1", "a=1&b=2"},
      {"Foo=1", "foo="},
      {"Foo=1&foo=2", "foo=2&foo=2"},
      {"a=1&a=2", "a=1"},
      {"x=%zz&a=b%20c", "a=b c"},
      {"q=a+b&empty=&bare", "bare=&empty=&q=a b"},
      {"B=1&a=2&b=3&A=4&a=5", "a=2&a=2&b=3&b=3"},
      {"Z=1&z=2&Z=3&y=", "y=&z=2&z=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepareQueryString(http::ParseQuery(c.query)), c.canonical) << c.query;
}

// ReadFirstMembers stops after the first complete value, so text behind it does no harm, but a
// cut-off object or an empty body still fails. ReadMembers is the strict one and refuses the same
// kind of trailing text. The raw member keeps its quotes.
TEST(Api, BodiesAreReadUpToTheirFirstValue) {
  std::vector<json::Member> members;
  std::string error;
  EXPECT_TRUE(json::ReadFirstMembers(R"({"name":"e"} trailing {)", members, error));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].raw, R"("e")");
  EXPECT_FALSE(json::ReadFirstMembers(R"({"name":)", members, error));
  EXPECT_FALSE(json::ReadFirstMembers("", members, error));
  EXPECT_FALSE(json::ReadMembers(R"({"name":"e"} trailing)", members, error));
}

TEST(Api, ErrorAnswersArePlainTextEndingInALineFeed) {
  http::Response r = ErrorAnswer(403, "Application disabled");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, "Application disabled\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
}

// An exchange in memory: it stands where a connection would and keeps the answer for the test to
// read once the request has been served.
class BodyExchange final : public http::Exchange {
 public:
  // Both parsing results are used unchecked, so a target must split and decode. The body is put
  // aside and not yet placed in the request: a handler that forgets ReadBody sees an empty one.
  BodyExchange(std::string method, std::string target, std::string body) {
    auto t = http::SplitTarget(target);
    request_.method = std::move(method);
    request_.target = target;
    request_.path = *http::PercentDecodePath(t->rawPath);
    request_.rawQuery = t->rawQuery;
    body_ = std::move(body);
  }
  // The size limit is ignored and the read always succeeds, so refusals for an oversized or broken
  // body can't be tested through this class.
  boost::asio::awaitable<http::BodyStatus> ReadBody(std::size_t) override {
    request_.body = body_;
    co_return http::BodyStatus::ok;
  }
  boost::asio::awaitable<void> Respond(http::Response r) override {
    // A request has exactly one answer. Throwing makes a route that answers twice fail instead of
    // letting the second answer replace the first.
    if (responded_) throw std::logic_error("second answer");
    responded_ = true;
    status_ = r.status;
    answer = std::move(r);
    co_return;
  }
  // There is no stream to hand over, so routes that take the connection over can't be served here.
  std::unique_ptr<io::Stream> TakeOver(std::string&) override { return nullptr; }
  http::Response answer;

 private:
  std::string body_;
};

// The checks and the handler of a request under /apps/{app_id} share one
// lookup of the application: each route answers for the application of its
// path, signed with that application's key and secret and no other one's,
// and every refusal stays as it was.
TEST(Api, EachRouteServesTheApplicationOfItsPath) {
  // Application 1 is the ordinary one, 2 is disabled, and 3 is enabled with a key and secret of
  // its own, so that credentials can be crossed between 1 and 3.
  auto store = app::NewInMemory();
  auto off = test::AppEntry("2", "key2", "secret2");
  off.Enabled = false;
  store->AddApp(app::NewApplication(test::AppEntry("1", "key", "secret"), std::make_shared<webhooks::Client>()));
  store->AddApp(app::NewApplication(off, std::make_shared<webhooks::Client>()));
  store->AddApp(app::NewApplication(test::AppEntry("3", "key3", "secret3"), std::make_shared<webhooks::Client>()));
  auto routes = server::NewRouteTable(store, config::Limits{});
  // The coroutine runs on this thread, so io.run() has to come before done.get(): waiting on the
  // future first would block forever. get() also rethrows what the coroutine threw. The exchange
  // outlives the coroutine because run() returns when no work is left.
  auto serve = [&](const std::string& method, const std::string& target, const std::string& body) {
    BodyExchange exchange(method, target, body);
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, http::Serve(*routes.router, exchange), boost::asio::use_future);
    io.run();
    done.get();
    return exchange.answer;
  };
  // The parameters are appended in alphabetical order with lower-case keys, which is already the
  // canonical form, so the query can be signed as it is. The signature covers method, path and
  // query on separate lines and is added last, outside the signed text. body_md5 is added just for
  // requests with a body.
  auto signedTarget = [](const std::string& method, const std::string& path, const std::string& body,
                         const std::string& key = "key", const std::string& secret = "secret") {
    std::string query = "auth_key=" + key + "&auth_timestamp=" + std::to_string(std::time(nullptr)) + "&auth_version=1.0";
    if (!body.empty()) query += "&body_md5=" + utils::MD5Hex(body);
    return path + "?" + query + "&auth_signature=" + utils::HashMAC(method + "\n" + path + "\n" + query, secret);
  };
  const std::string event = R"({"name":"e","channels":["c"],"data":"\"x\""})";
  const std::string batch = R"({"batch":[{"channel":"c","name":"e","data":"1"}]})";
  // The answers with counts: one key per channel, one item per event.
  const std::string counted =
      R"({"name":"e","channels":["c","presence-p","c"],"data":"1","info":"user_count,subscription_count"})";
  // Batch answers keep one entry per event, in order, even when it is empty: the first item asks
  // for nothing, the second asks for user_count on a channel that isn't a presence channel, and
  // the third gets its count.
  const std::string countedBatch =
      R"({"batch":[{"channel":"c","name":"e","data":"1"},{"channel":"c","name":"e","data":"1","info":"user_count"},)"
      R"({"channel":"presence-p","name":"e","data":"1","info":"user_count"}]})";

  // The rows also pin the order of the checks. Applications 9 and 2 are refused with 403 though
  // their requests carry no signature, so the lookup and the enabled check come first. A request
  // to application 3 with key "key" but signed with secret3 gets "Invalid auth_key", while a wrong
  // secret gets "Not authorized" whichever key is sent: the signature is checked before the key.
  struct Row {
    std::string method, target, body;
    unsigned status;
    std::string answer;
  } rows[] = {
      {"POST", signedTarget("POST", "/apps/1/events", event), event, 200, "{}"},
      {"POST", signedTarget("POST", "/apps/1/events", counted), counted, 200,
       R"({"channels":{"c":{"subscription_count":0},"presence-p":{"user_count":0,"subscription_count":0}}})"},
      {"POST", signedTarget("POST", "/apps/1/batch_events", batch), batch, 200, "{}"},
      {"POST", signedTarget("POST", "/apps/1/batch_events", countedBatch), countedBatch, 200,
       R"({"batch":[{},{},{"user_count":0}]})"},
      {"POST", "/apps/1/batch_events?auth_signature=x", batch, 401, "Not authorized\n"},
      {"POST", signedTarget("POST", "/apps/3/batch_events", batch), batch, 401, "Not authorized\n"},
      {"GET", signedTarget("GET", "/apps/1/channels", ""), "", 200, "{\"channels\":{}}\n"},
      {"GET", signedTarget("GET", "/apps/1/channels/c", ""), "", 200, "{\"occupied\":false}\n"},
      {"POST", "/apps/9/events", event, 403, "Could not found an app with app_id: 9\n"},
      {"POST", "/apps/2/events", event, 403, "Application disabled\n"},
      {"POST", "/apps/1/events?auth_signature=x", event, 401, "Not authorized\n"},
      // Another application, on each route: its own credentials pass, those
      // of application 1 do not, and the reverse.
      {"POST", signedTarget("POST", "/apps/3/events", event, "key3", "secret3"), event, 200, "{}"},
      {"GET", signedTarget("GET", "/apps/3/channels", "", "key3", "secret3"), "", 200, "{\"channels\":{}}\n"},
      {"GET", signedTarget("GET", "/apps/3/channels/c", "", "key3", "secret3"), "", 200, "{\"occupied\":false}\n"},
      {"GET", signedTarget("GET", "/apps/3/channels/presence-c/users", "", "key3", "secret3"), "", 200,
       "{\"users\":[]}\n"},
      {"POST", signedTarget("POST", "/apps/3/events", event), event, 401, "Not authorized\n"},
      {"GET", signedTarget("GET", "/apps/3/channels", ""), "", 401, "Not authorized\n"},
      {"GET", signedTarget("GET", "/apps/3/channels/c", "", "key", "secret3"), "", 401, "Invalid auth_key\n"},
      {"POST", signedTarget("POST", "/apps/1/events", event, "key3", "secret3"), event, 401, "Not authorized\n"},
  };
  for (const auto& row : rows) {
    // Names the target in a failure, since the expectations below are the same lines for every
    // row.
    SCOPED_TRACE(row.target);
    http::Response r = serve(row.method, row.target, row.body);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.answer);
  }
}

}  // namespace
}  // namespace tarvic::api
