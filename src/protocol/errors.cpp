/*
 * Defines the error values shared by the code that refuses or closes sockets, each a code with its
 * message.
 */
#include "protocol/errors.hpp"

namespace tarvic::protocol {

// A const at namespace scope is normally private to its file; the extern declarations in the
// included header give these external linkage, so an error added here needs one there too.
const websocketError applicationOnlyAcceptsSSL{4000, "Application only accepts SSL connections, reconnect using wss://"};
const websocketError applicationDoesNotExists{4001, "Could not found an app with the given key"};
const websocketError applicationDisabled{4003, "Application disabled"};
const websocketError invalidVersionStringFormat{4006, "Invalid version string format"};
const websocketError unsupportedProtocolVersion{4007, "Unsupported protocol version"};
const websocketError noProtocolVersionSupplied{4008, "No protocol version supplied"};
const websocketError reconnectImmediately{4200, "Generic reconnect immediately"};
const websocketError overConnectionQuota{4004, "Application is over connection quota"};
const websocketError connectionUnauthorized{4009, "Connection is unauthorized"};
const websocketError clientEventRateLimited{4301, "Client event rejected due to rate limit"};

}  // namespace tarvic::protocol
