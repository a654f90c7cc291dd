#include "api/handlers.hpp"

#include "net/not_implemented.hpp"

namespace tarvic::api {

// The checks of signed requests come with the events API; until then the
// middlewares pass every request on.
net::Middleware CheckAppDisabled(std::shared_ptr<storage::Storage>) {
  return [](net::HandlerPtr next) { return next; };
}

net::Middleware Authentication(std::shared_ptr<storage::Storage>) {
  return [](net::HandlerPtr next) { return next; };
}

net::HandlerPtr NewPostEvents(std::shared_ptr<storage::Storage>) {
  return net::NotImplemented("POST /apps/{app_id}/events");
}

net::HandlerPtr NewGetChannels(std::shared_ptr<storage::Storage>) {
  return net::NotImplemented("GET /apps/{app_id}/channels");
}

net::HandlerPtr NewGetChannel(std::shared_ptr<storage::Storage>) {
  return net::NotImplemented("GET /apps/{app_id}/channels/{channel_name}");
}

net::HandlerPtr NewGetChannelUsers(std::shared_ptr<storage::Storage>) {
  return net::NotImplemented("GET /apps/{app_id}/channels/{channel_name}/users");
}

}  // namespace tarvic::api
