#pragma once

// The errors a socket is sent as "pusher:error". Code 0 means no code: the
// message then carries "code": null.

#include <cstdint>
#include <string>

namespace tarvic::protocol {

struct websocketError {
  std::int64_t Code;
  std::string Msg;
};

extern const websocketError applicationOnlyAcceptsSSL;
extern const websocketError applicationDoesNotExists;
extern const websocketError applicationDisabled;
extern const websocketError invalidVersionStringFormat;
extern const websocketError unsupportedProtocolVersion;
extern const websocketError noProtocolVersionSupplied;
extern const websocketError reconnectImmediately;
// The limits of an application (config::AppLimits).
extern const websocketError overConnectionQuota;
extern const websocketError connectionUnauthorized;
extern const websocketError clientEventRateLimited;

}  // namespace tarvic::protocol
