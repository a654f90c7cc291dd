/*
 * Takes one exchange from lookup to answer: the router is asked first, then an unclean path, a
 * miss or a wrong method is answered here, and a match goes to its handler chain. The lookup also
 * yields the meter, which is told last, once the status and byte counts are known. The recovery
 * wrapper is a link in such a chain.
 */
#include "http/serve.hpp"

#include "http/url.hpp"
#include "logging/plain.hpp"

#include <chrono>
#include <exception>

namespace tarvic::http {
namespace {

class RecoveryHandler final : public Handler {
 public:
  explicit RecoveryHandler(HandlerPtr next) : next_(std::move(next)) {}

  boost::asio::awaitable<void> ServeHTTP(Exchange& exchange) override {
    // co_await is not allowed inside a catch block, so the catches only note the failure and the
    // 500 is sent after them.
    std::string failure;
    bool failed = false;
    try {
      co_await next_->ServeHTTP(exchange);
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    } catch (...) {
      failed = true;
      failure = "unknown failure";
    }
    if (!failed) co_return;
    logging::Plain(failure);
    if (exchange.takenOver()) {
      logging::Plain("http: response.WriteHeader on hijacked connection from the recovery wrapper");
    } else if (exchange.responded()) {
      logging::Plain("http: superfluous response.WriteHeader call from the recovery wrapper");
    } else {
      Response failed;
      failed.status = 500;
      co_await exchange.Respond(std::move(failed));
    }
  }

 private:
  HandlerPtr next_;
};

Response Redirect(const Request& request, const std::string& clean) {
  Response r;
  r.status = 301;
  // Escaping turns a "?" within the path into %3F, so the one added below is the first in the
  // Location and starts the query, which goes back as it came.
  std::string location = EscapePath(clean);
  if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
  r.headers.Set("Location", std::move(location));
  return r;
}

}  // namespace

Middleware Recovery() {
  return [](HandlerPtr next) -> HandlerPtr { return std::make_shared<RecoveryHandler>(std::move(next)); };
}

boost::asio::awaitable<void> Serve(const Router& router, Exchange& exchange) {
  Request& request = exchange.request();
  auto start = std::chrono::steady_clock::now();
  Router::Match match = router.Find(request.method, request.path);
  std::string clean = CleanPath(request.path);
  if (clean != request.path) {
    // The lookup may have matched the unclean path, but that route's handler does not run; without
    // this the 301 would be counted as its traffic.
    match.route = Meter::kUnmatched;
    Response redirect = Redirect(request, clean);
    co_await exchange.Respond(std::move(redirect));
  } else if (match.kind == Router::Match::notFound) {
    Response notFound = TextResponse(404, "404 page not found\n");
    co_await exchange.Respond(std::move(notFound));
  } else if (match.kind == Router::Match::methodNotAllowed) {
    Response notAllowed;
    notAllowed.status = 405;
    co_await exchange.Respond(std::move(notAllowed));
  } else {
    request.vars = std::move(match.vars);
    co_await match.handler->ServeHTTP(exchange);
  }
  // An exception that leaves the chain skips this record; with Recovery in the chain the call
  // returns normally and its 500 is counted.
  if (match.meter) {
    match.meter->Record(match.route, request.method, exchange.status(), std::chrono::steady_clock::now() - start,
                        exchange.bytesIn(), exchange.bytesOut());
  }
}

}  // namespace tarvic::http
