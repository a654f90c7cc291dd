#pragma once

// The HTTP events API under /apps/{app_id}: its two middlewares and four
// handlers, each built over the application store.

#include "net/http.hpp"
#include "net/query.hpp"
#include "storage/storage.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace tarvic::api {

// Answers unless the application exists and is enabled.
net::Middleware CheckAppDisabled(std::shared_ptr<storage::Storage> store);
// Reads the body (at most `maxBodyBytes`) and answers unless the request is
// signed with the application's secret, names its key, is fresh, and
// carries the MD5 of its body.
net::Middleware Authentication(std::shared_ptr<storage::Storage> store, std::size_t maxBodyBytes);

net::HandlerPtr NewPostEvents(std::shared_ptr<storage::Storage> store);
net::HandlerPtr NewGetChannels(std::shared_ptr<storage::Storage> store);
net::HandlerPtr NewGetChannel(std::shared_ptr<storage::Storage> store);
net::HandlerPtr NewGetChannelUsers(std::shared_ptr<storage::Storage> store);

// The canonical query text that a signature covers: lower-cased names,
// sorted, each with the first value under exactly that name.
std::string prepareQueryString(const net::QueryPairs& parameters);

// The plain-text error answer of the API: the message and a line feed.
net::Response ErrorAnswer(unsigned status, std::string message);

}  // namespace tarvic::api
