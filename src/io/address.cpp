/*
 * Splits a listen address at its last colon, then checks the host's brackets so that a bare IPv6
 * address is refused rather than cut at the wrong place.
 */
#include "io/address.hpp"

namespace tarvic::io {

std::optional<HostPort> SplitHostPort(std::string_view address, std::string_view defaultPort,
                                      std::string& error) {
  // The default port serves only a wholly empty address: "host:" yields an empty port.
  if (address.empty()) return HostPort{"", std::string(defaultPort)};
  const std::string quoted(address);
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    error = "address " + quoted + ": missing port in address";
    return std::nullopt;
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // "[::1]:80" passes with host "[::1]", while "[::1]" alone is cut inside the brackets, leaves
    // "[:" and fails here.
    if (host.back() != ']') {
      error = "address " + quoted + ": missing ']' in address";
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    error = "address " + quoted + ": unexpected '[' or ']' in address";
    return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    error = "address " + quoted + ": too many colons in address";
    return std::nullopt;
  }
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace tarvic::io
