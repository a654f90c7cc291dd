#pragma once

// The graceful shutdown on SIGTERM or SIGINT: stop accepting, report not
// ready, close every client socket with 4200 "Server shutting down", let the
// disconnects, their webhooks and the API requests in flight finish within
// one deadline, flush the log files and exit 0. A second signal exits at
// once with status 1.

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tarvic {

namespace net {
class Listener;
}
namespace storage {
class Storage;
}

// False once a shutdown has begun; the readiness check reports it.
bool Serving();

void HandleShutdownSignals(boost::asio::io_context& context, std::vector<std::shared_ptr<net::Listener>> listeners,
                           std::shared_ptr<storage::Storage> store, std::chrono::seconds deadline);

}  // namespace tarvic
