#pragma once

// The two listeners of the HTTP front: plain HTTP and HTTPS, both serving one
// route table on the worker threads.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tarvic::io {
class Workers;
}

namespace tarvic::http {

class Router;

struct ServerSettings {
  std::size_t headerLimit = 1 << 20;  // request line and header fields
  std::size_t drainLimit = 1 << 20;   // unread request body skipped to keep a connection
};

struct TLSFiles {
  std::string certFile;  // PEM certificate, or chain with the leaf first
  std::string keyFile;   // PEM private key
};

class Listener;

// Stops accepting; connections already accepted go on.
void Stop(Listener& listener);

// The address the listener is bound to, as "127.0.0.1:38211" or "[::]:80":
// the port the system chose when the configured one is 0.
std::string BoundAddress(const Listener& listener);

// HTTP requests being served right now, on every listener.
std::size_t RequestsInFlight();

// Binds `address` and starts accepting on the workers' accepting thread;
// each connection is served on one worker. Returns the listener,
// or the error text when it cannot start. A listening socket that fails
// later logs FATAL, which ends the process. With `tls` set, connections speak
// TLS with that certificate; the files are read here, once.
std::shared_ptr<Listener> Listen(io::Workers& workers, const std::string& address, const Router& router,
                                 const ServerSettings& settings, const std::optional<TLSFiles>& tls,
                                 std::string& error);

}  // namespace tarvic::http
