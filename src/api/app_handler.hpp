#pragma once

// The handlers and middlewares under /apps/{app_id} look up the same
// application: the first one hands what it found to the next, so that a
// request looks it up once. Served on its own (ServeHTTP), each looks it up
// itself.

#include "app/store.hpp"
#include "http/http.hpp"

#include <memory>

namespace tarvic::api {

class AppHandler : public http::Handler {
 public:
  explicit AppHandler(std::shared_ptr<app::Storage> store) : store_(std::move(store)) {}

  // Looks the application up and returns ServeFound's coroutine: a plain
  // function, so passing the request on makes no coroutine frame.
  boost::asio::awaitable<void> ServeHTTP(http::Exchange& exchange) final {
    return ServeFound(exchange, store_->GetAppByAppID(exchange.request().vars["app_id"]));
  }

  // Serves the request with the lookup of its app_id (which may have found
  // nothing).
  virtual boost::asio::awaitable<void> ServeFound(http::Exchange& exchange, app::Found found) = 0;

 protected:
  std::shared_ptr<app::Storage> store_;
};

// Passes a request on to the handler a middleware wraps, with the lookup
// when that handler takes one (a plain function too).
class NextHandler {
 public:
  explicit NextHandler(http::HandlerPtr next)
      : next_(std::move(next)), app_(dynamic_cast<AppHandler*>(next_.get())) {}

  boost::asio::awaitable<void> Serve(http::Exchange& exchange, app::Found found) {
    return app_ ? app_->ServeFound(exchange, std::move(found)) : next_->ServeHTTP(exchange);
  }

 private:
  http::HandlerPtr next_;
  AppHandler* app_;
};

}  // namespace tarvic::api
