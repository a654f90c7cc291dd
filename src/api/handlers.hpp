#pragma once

// The HTTP events API under /apps/{app_id}: its two middlewares and four
// handlers, each built over the application store.

#include "net/http.hpp"
#include "storage/storage.hpp"

#include <memory>

namespace tarvic::api {

net::Middleware CheckAppDisabled(std::shared_ptr<storage::Storage> store);
net::Middleware Authentication(std::shared_ptr<storage::Storage> store);

net::HandlerPtr NewPostEvents(std::shared_ptr<storage::Storage> store);
net::HandlerPtr NewGetChannels(std::shared_ptr<storage::Storage> store);
net::HandlerPtr NewGetChannel(std::shared_ptr<storage::Storage> store);
net::HandlerPtr NewGetChannelUsers(std::shared_ptr<storage::Storage> store);

}  // namespace tarvic::api
