#pragma once

// The bytes of one answer on the wire: the status line, the handler's header
// fields in their order, then those the server owns (Date unless the handler
// set one, Content-Length, Connection when the connection's fate must be
// said), a blank line and the body. A handler's own fields never name
// Content-Length, Transfer-Encoding or Connection: those are the server's.
// In place of Beast's message, serializer and async_write it gives about 14%
// more publishes per second; figures in bench/README.md, "Why these pieces
// are our own".

#include "http/http.hpp"

#include <string>
#include <string_view>

namespace tarvic::http {

// Appends the answer to `out`. `version` is the request's (10 or 11); `close`
// ends the connection after it; `date` is the Date field's value.
void AppendResponse(std::string& out, const Response& response, unsigned version, bool close, std::string_view date);

}  // namespace tarvic::http
