// POST /apps/{app_id}/users/{user_id}/terminate_connections: every socket
// signed in as the user, on every node, is closed (close code 4009, so that
// pusher-js does not reconnect by itself). Sockets that only joined
// presence channels under that user ID stay. The body ({} from the SDKs) is
// not looked at.

#include "api/handlers.hpp"

#include "api/app_handler.hpp"
#include "utils/user_channel.hpp"

namespace tarvic::api {

namespace {

class TerminateUserConnections final : public AppHandler {
 public:
  using AppHandler::AppHandler;

  boost::asio::awaitable<void> ServeFound(http::Exchange& exchange, app::Found found) override {
    const http::Request& request = exchange.request();
    if (!found.application) {
      co_await exchange.Respond(UnknownAppAnswer(400, request.vars.at("app_id")));
      co_return;
    }
    std::string user = request.vars.at("user_id");
    if (!utils::IsValidUserID(user)) {
      co_await exchange.Respond(RefusalAnswer(core::Reason::invalidName, 400,
                                              "Invalid user id: 1 to 128 characters from A-Z a-z 0-9 _ - = @ , . ;",
                                              found.application->AppID));
      co_return;
    }
    co_await found.application->signIns.TerminateUser(std::move(user));
    http::Response answer;
    answer.headers.Set("Content-Type", "application/json");
    answer.body = "{}";
    co_await exchange.Respond(std::move(answer));
  }
};

}  // namespace

http::HandlerPtr NewTerminateUserConnections(std::shared_ptr<app::Storage> store) {
  return std::make_shared<TerminateUserConnections>(std::move(store));
}

}  // namespace tarvic::api
