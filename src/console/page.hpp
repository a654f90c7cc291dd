#pragma once

// The console's one page, GET /console: HTML with its style and script
// inline, nothing fetched from anywhere else. The script polls
// /console/state and reads /console/events; every text from the server is
// put in the page as text (textContent), never parsed as HTML.

#include <string_view>

namespace tarvic::console {

std::string_view Page();

// The Content-Security-Policy the page is served with: its inline script
// and style, requests to the listener itself, and nothing else.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace tarvic::console
