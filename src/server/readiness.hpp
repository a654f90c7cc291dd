#pragma once

// When the service manager hears READY=1 (server/notify.hpp): once every
// listener is bound and, in a cluster, once the node has joined (connected
// to Redis and written its state), so that `systemctl start` returns when
// the node serves as a member. A Redis that cannot be reached must not hold
// the start: past a bound the node says it is ready all the same, and
// serves alone until it joins.

#include <chrono>
#include <functional>

namespace boost::asio {
class io_context;
}

namespace tarvic::server {

// Sends READY=1 from `context`'s loop once `joined` returns true (it is
// asked there, a few times a second) or `bound` has passed; at once when
// `joined` is empty.
void AnnounceReady(boost::asio::io_context& context, std::function<bool()> joined, std::chrono::milliseconds bound);

// Whether READY=1 has gone out: a reload before it tells the service
// manager nothing, which still waits for the start to finish.
bool Announced();

}  // namespace tarvic::server
