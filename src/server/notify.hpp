#pragma once

// Tells the service manager (systemd, Type=notify) how the server stands:
// ready once it serves, reloading while it reads its file again. The state
// is one datagram to the Unix socket that $NOTIFY_SOCKET names (a name
// starting with '@' is in the abstract namespace); without that variable
// nothing is sent, so the server runs the same by hand or under another
// supervisor. No libsystemd: the protocol is this one datagram.

#include <string>
#include <string_view>

namespace tarvic::server {

// Sends `state` ("READY=1", ...) to the socket named by `socketName`; false
// with `error` set when it cannot be sent. An empty name sends nothing and
// succeeds.
bool NotifyTo(std::string_view socketName, std::string_view state, std::string& error);

// The reloading state as systemd wants it: RELOADING=1 with the time of the
// monotonic clock, MONOTONIC_USEC=N.
std::string ReloadingState();

// NotifyTo the socket of $NOTIFY_SOCKET; a failure is one WARNING line.
void Notify(std::string_view state);

}  // namespace tarvic::server
