/*
 * Answers the console's three GET routes. The page and the state are built whole and sent through
 * the exchange as ordinary responses, while the event stream is left to the handler that NewTail
 * makes. AddRoutes creates one handler per route when it is called, and that handler serves all
 * requests to the route, so a handler keeps no state of a single request in its members.
 */
#include "console/routes.hpp"

#include "console/page.hpp"
#include "console/state.hpp"
#include "console/tail.hpp"
#include "http/query.hpp"

namespace tarvic::console {

namespace {

class PageHandler final : public http::Handler {
 public:
  boost::asio::awaitable<void> ServeHTTP(http::Exchange& exchange) override {
    http::Response r;
    r.headers.Set("Content-Type", "text/html; charset=utf-8");
    // Has to match what the page does: its inline script and style run only because the policy
    // allows them, and its fetch and EventSource calls reach this listener through connect-src. A
    // page that loads anything else needs the policy changed with it.
    r.headers.Set("Content-Security-Policy", std::string(kPagePolicy));
    r.headers.Set("X-Content-Type-Options", "nosniff");
    r.headers.Set("Referrer-Policy", "no-referrer");
    // A browser then asks for the page again on each visit, so a page from an older build does not
    // go on running against this server's state and events.
    r.headers.Set("Cache-Control", "no-store");
    r.body = Page();
    co_await exchange.Respond(std::move(r));
  }
};

// Shares ownership of the store, so the applications can still be read for as long as the router
// keeps this handler.
class StateHandler final : public http::Handler {
 public:
  explicit StateHandler(std::shared_ptr<app::Storage> store) : store_(std::move(store)) {}
  boost::asio::awaitable<void> ServeHTTP(http::Exchange& exchange) override {
    auto query = http::ParseQuery(exchange.request().rawQuery);
    http::Response r;
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("X-Content-Type-Options", "nosniff");
    r.headers.Set("Cache-Control", "no-store");
    // A missing app parameter becomes the empty ID, which RenderState takes as every application;
    // /console/state?app=7 lists the application with ID 7 alone.
    r.body = RenderState(*store_, http::FirstValue(query, "app").value_or(""));
    co_await exchange.Respond(std::move(r));
  }

 private:
  std::shared_ptr<app::Storage> store_;
};

}  // namespace

void AddRoutes(http::Router& router, std::shared_ptr<app::Storage> store) {
  router.Handle("GET", "/console", std::make_shared<PageHandler>());
  // The store is moved into its handler, so it is empty from here on; a later route that needs it
  // has to be given its copy before this line.
  router.Handle("GET", "/console/state", std::make_shared<StateHandler>(std::move(store)));
  router.Handle("GET", "/console/events", NewTail());
}

}  // namespace tarvic::console
