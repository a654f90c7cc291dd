/*
 * Answers each request on its route with status 501 and a short text that names the route, built
 * from the handler's own copy of the string for every call.
 */
#include "net/not_implemented.hpp"

namespace tarvic::net {
namespace {

class NotImplementedHandler final : public Handler {
 public:
  explicit NotImplementedHandler(std::string route) : route_(std::move(route)) {}
  boost::asio::awaitable<void> ServeHTTP(Exchange& exchange) override {
    Response answer = TextResponse(501, "Not implemented: " + route_ + "\n");
    co_await exchange.Respond(std::move(answer));
  }

 private:
  std::string route_;
};

}  // namespace

HandlerPtr NotImplemented(std::string route) { return std::make_shared<NotImplementedHandler>(std::move(route)); }

}  // namespace tarvic::net
