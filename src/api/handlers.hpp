#pragma once

// The HTTP events API under /apps/{app_id}: its two middlewares and its
// handlers (publishing, batches, the channel queries, terminating a user's
// connections, the console's unsigned publish), each built over the
// application store.

#include "app/store.hpp"
#include "core/refusal.hpp"
#include "http/http.hpp"
#include "http/query.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace tarvic::api {

// Answers unless the application exists and is enabled.
http::Middleware CheckAppDisabled(std::shared_ptr<app::Storage> store);
// Reads the body (at most `maxBodyBytes`) and answers unless the request is
// signed with the application's secret, names its key, is fresh, and
// carries the MD5 of its body.
http::Middleware Authentication(std::shared_ptr<app::Storage> store, std::size_t maxBodyBytes);

// The publishes refuse channel names longer than `maxChannelNameBytes`.
http::HandlerPtr NewPostEvents(std::shared_ptr<app::Storage> store, std::size_t maxChannelNameBytes);
http::HandlerPtr NewPostBatchEvents(std::shared_ptr<app::Storage> store, std::size_t maxChannelNameBytes);
http::HandlerPtr NewGetChannels(std::shared_ptr<app::Storage> store);
http::HandlerPtr NewGetChannel(std::shared_ptr<app::Storage> store);
http::HandlerPtr NewGetChannelUsers(std::shared_ptr<app::Storage> store);
// POST /apps/{app_id}/events for a caller trusted without a signature (the
// debug console's test event, on the private metrics listener): the
// application's check and the body's bound as above, then the very handler
// of the signed route, with its checks, its publish and its answers.
http::HandlerPtr NewUnsignedPostEvents(std::shared_ptr<app::Storage> store, std::size_t maxBodyBytes,
                                       std::size_t maxChannelNameBytes);
// POST /users/{user_id}/terminate_connections (api/users.cpp).
http::HandlerPtr NewTerminateUserConnections(std::shared_ptr<app::Storage> store);

// The canonical query text that a signature covers: lower-cased names,
// sorted, each with the first value under exactly that name.
std::string prepareQueryString(const http::QueryPairs& parameters);

// The plain-text error answer of the API: the message and a line feed.
http::Response ErrorAnswer(unsigned status, std::string message);

// The error answer to a request the API refuses, counted and noted as a
// refusal (core/refusal.hpp) with `line` as its log line, if it has one.
// `appID` is the application's, when it exists.
http::Response RefusalAnswer(core::Reason reason, unsigned status, std::string message, std::string_view appID,
                             std::string_view line = {});

// The refusal of a request whose app_id names no application: 403 from the
// check in front of the routes, 400 from a route served without it.
http::Response UnknownAppAnswer(unsigned status, std::string_view appID);

}  // namespace tarvic::api
