#pragma once

// The deadline of an application's sockets to authorize themselves
// (limits.authorize_connections_seconds): a socket that has neither signed
// in nor joined a private or presence channel (core::Connection::Authorized)
// that long after it opened is closed with 4009 "Connection is
// unauthorized", and pusher-js does not come back.
//
// No timer per socket: each worker keeps its watched sockets in the order
// of their deadlines, with one timer for the earliest. At a deadline the
// application's setting is read again, so a reload that raised or removed
// it applies to the sockets already waiting (a lower one, to the sockets
// that open after it); a socket that opened while the application had no
// deadline is not watched.

#include "app/app.hpp"
#include "core/connection.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace tarvic::endpoint {

// Watches a socket that just opened, when its application has a deadline.
// On the socket's worker (`executor`), from that worker's own thread.
void WatchAuthorization(const boost::asio::any_io_executor& executor,
                        const std::shared_ptr<app::Application>& application,
                        const std::shared_ptr<core::Connection>& connection);

}  // namespace tarvic::endpoint
