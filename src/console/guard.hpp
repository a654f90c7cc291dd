#pragma once

// The guard in front of the console's test event (POST
// /console/apps/{app_id}/events). The metrics listener asks for no
// signature, so a page on another site must not be able to make a visitor's
// browser publish through it. A request passes with a Content-Type of
// application/json, which an HTML form cannot send and a script of another
// origin may send only after a CORS preflight (which this listener never
// grants), and with an Origin, when the browser sends one, that names the
// Host the request was sent to. Refused: 415 for another type, 403 for
// another origin.

#include "http/http.hpp"

#include <string_view>

namespace tarvic::console {

// True when `contentType`'s media type is application/json, whatever its
// parameters (charset=utf-8).
bool IsJSONType(std::string_view contentType);

// True when `origin` is absent (empty) or is "http://HOST" or
// "https://HOST" for the request's `host`.
bool IsSameOrigin(std::string_view origin, std::string_view host);

// `publish`, behind both checks.
http::HandlerPtr Guard(http::HandlerPtr publish);

}  // namespace tarvic::console
