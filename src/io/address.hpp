#pragma once

// Listen addresses in the form host:port, where the host may be left out
// (all interfaces) and the port may be a service name.

#include <optional>
#include <string>
#include <string_view>

namespace tarvic::io {

struct HostPort {
  std::string host;  // without brackets; empty for all interfaces
  std::string port;  // digits or a service name
};

// Splits "host:port", "[v6]:port" or ":port"; nullopt with `error` set when
// the text is not of that form. An empty address gives `defaultPort`.
std::optional<HostPort> SplitHostPort(std::string_view address, std::string_view defaultPort,
                                      std::string& error);

}  // namespace tarvic::io
