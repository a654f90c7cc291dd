#pragma once

// The server side of the WebSocket opening handshake (RFC 6455, section 4.2),
// without I/O: the socket endpoint hands in the request's method and header
// fields, and writes whichever answer comes back. Knows nothing of the HTTP
// server, so that it builds and fuzzes alone.

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tarvic::protocol {

// The request's header fields, name and value, in the order received (as the
// HTTP server keeps them, http::Headers::Fields()); names are compared
// without ASCII case.
using HeaderFields = std::span<const std::pair<std::string, std::string>>;

// The outcome of checking an upgrade request. When `ok`, `accept` is the
// Sec-WebSocket-Accept value to answer with; otherwise `status` (400 or 405)
// is the HTTP answer's status and `failure` the text that goes to the log.
struct HandshakeCheck {
  bool ok = false;
  std::string accept;
  unsigned status = 0;
  std::string failure;
};

// Checks, in order, the Connection, Upgrade, method, Sec-WebSocket-Version
// and Sec-WebSocket-Key (present, and 16 bytes in base64); the first failing
// check decides the refusal. The Origin is not checked: any site may open a
// socket.
HandshakeCheck CheckHandshake(std::string_view method, HeaderFields headers);

// Whether the comma-separated values of every `name` line contain `token`,
// compared without ASCII letter case.
bool HeaderListsToken(HeaderFields headers, std::string_view name, std::string_view token);

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string AcceptValue(std::string_view key);

// The whole 101 answer, head and empty line, with no subprotocol and no
// extensions.
std::string SwitchingProtocolsAnswer(std::string_view accept);

// The standard reason phrase of the statuses a refused handshake can have
// (400, 405, 500); empty text for any other status.
std::string_view RefusalReasonPhrase(unsigned status);

}  // namespace tarvic::protocol
