#pragma once

// The graceful shutdown on SIGTERM or SIGINT: stop accepting, report not
// ready, close every client socket with 4200 "Server shutting down", let the
// disconnects, their webhooks and the API requests in flight finish within
// one deadline, flush the log files and exit 0. A second signal exits at
// once with status 1.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tarvic::http {
class Listener;
}
namespace tarvic::app {
class Storage;
}

namespace tarvic::server {

// False once a shutdown has begun; the readiness check reports it.
bool Serving();

// `leave`, when given, runs once the sockets and their webhooks are done,
// within what is left of the deadline: the node's last words to its
// cluster.
void HandleShutdownSignals(boost::asio::io_context& context, std::vector<std::shared_ptr<http::Listener>> listeners,
                           std::shared_ptr<app::Storage> store, std::chrono::seconds deadline,
                           std::function<boost::asio::awaitable<void>()> leave = {});

}  // namespace tarvic::server
