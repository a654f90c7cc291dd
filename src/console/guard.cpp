/*
 * Puts two header checks in front of another handler, so that the wrapped one runs after both pass
 * and a refused request is answered here. The content type is tested first, then Origin against
 * Host, and neither test reads the body.
 */
#include "console/guard.hpp"

#include "utils/utils.hpp"

#include <boost/beast/core/string.hpp>

namespace tarvic::console {

namespace {

class GuardHandler final : public http::Handler {
 public:
  explicit GuardHandler(http::HandlerPtr next) : next_(std::move(next)) {}

  boost::asio::awaitable<void> ServeHTTP(http::Exchange& exchange) override {
    const http::Headers& headers = exchange.request().headers;
    if (!IsJSONType(headers.Get("Content-Type"))) {
      co_await exchange.Respond(http::TextResponse(415, "Content-Type must be application/json\n"));
      co_return;
    }
    // Browsers send one Origin at most: two are refused.
    auto origins = headers.Values("Origin");
    // No Origin header at all passes, as from a command-line client; the size test comes first, so
    // origins[0] is read when exactly one exists.
    if (origins.size() > 1 || (origins.size() == 1 && !IsSameOrigin(origins[0], headers.Get("Host")))) {
      co_await exchange.Respond(http::TextResponse(403, "Origin does not match Host\n"));
      co_return;
    }
    co_await next_->ServeHTTP(exchange);
  }

 private:
  http::HandlerPtr next_;
};

}  // namespace

bool IsJSONType(std::string_view contentType) {
  // Without a ";" find gives npos and substr keeps the whole text. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON ", trimmed, and matches.
  std::string_view media = utils::TrimSpace(contentType.substr(0, contentType.find(';')));
  return boost::beast::iequals(media, "application/json");
}

bool IsSameOrigin(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (origin.size() > scheme.size() && boost::beast::iequals(origin.substr(0, scheme.size()), scheme)) {
      return !host.empty() && boost::beast::iequals(origin.substr(scheme.size()), host);
    }
  }
  return false;
}

http::HandlerPtr Guard(http::HandlerPtr publish) { return std::make_shared<GuardHandler>(std::move(publish)); }

}  // namespace tarvic::console
