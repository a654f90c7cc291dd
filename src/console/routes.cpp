/*
 * Binds the console's paths to their handlers on the router it is given. Fixed texts share one
 * handler type that holds a content type and a body, while the state handler renders its JSON anew
 * for each request. The live tail and the guarded publish handler are made elsewhere and just
 * registered here.
 */
#include "console/routes.hpp"

#include "console/guard.hpp"
#include "console/page.hpp"
#include "console/state.hpp"
#include "console/tail.hpp"
#include "http/query.hpp"

namespace tarvic::console {

namespace {

// The page and its two resources, from the binary.
class AssetHandler final : public http::Handler {
 public:
  AssetHandler(std::string_view type, std::string_view body) : type_(type), body_(body) {}
  boost::asio::awaitable<void> ServeHTTP(http::Exchange& exchange) override {
    http::Response r;
    r.headers.Set("Content-Type", std::string(type_));
    r.headers.Set("Content-Security-Policy", std::string(kPagePolicy));
    r.headers.Set("X-Content-Type-Options", "nosniff");
    r.headers.Set("Referrer-Policy", "no-referrer");
    // Without a stored copy, a browser can't pair an old script with the page of a newer binary.
    r.headers.Set("Cache-Control", "no-store");
    r.body = body_;
    co_await exchange.Respond(std::move(r));
  }

 private:
  // Views, not copies: what they point at must outlive the handler, as the literals passed in
  // AddRoutes do.
  std::string_view type_, body_;
};

class StateHandler final : public http::Handler {
 public:
  explicit StateHandler(std::shared_ptr<app::Storage> store) : store_(std::move(store)) {}
  boost::asio::awaitable<void> ServeHTTP(http::Exchange& exchange) override {
    auto query = http::ParseQuery(exchange.request().rawQuery);
    http::Response r;
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("X-Content-Type-Options", "nosniff");
    r.headers.Set("Cache-Control", "no-store");
    // A missing "app" and an empty one both become "", which RenderState takes as no filter.
    r.body = RenderState(*store_, http::FirstValue(query, "app").value_or(""));
    co_await exchange.Respond(std::move(r));
  }

 private:
  std::shared_ptr<app::Storage> store_;
};

}  // namespace

void AddRoutes(http::Router& router, std::shared_ptr<app::Storage> store, http::HandlerPtr publish) {
  router.Handle("GET", "/console", std::make_shared<AssetHandler>("text/html; charset=utf-8", Page()));
  router.Handle("GET", std::string(kScriptPath), std::make_shared<AssetHandler>("text/javascript; charset=utf-8", Script()));
  router.Handle("GET", std::string(kStylePath), std::make_shared<AssetHandler>("text/css; charset=utf-8", Style()));
  router.Handle("GET", "/console/state", std::make_shared<StateHandler>(std::move(store)));
  router.Handle("GET", "/console/events", NewTail());
  // The null test has to come before Guard, whose handler calls the one it wraps without checking
  // it.
  if (publish) router.Handle("POST", "/console/apps/{app_id}/events", Guard(std::move(publish)));
}

}  // namespace tarvic::console
