#pragma once

// The console's page, GET /console, and the script and style it loads from
// the same listener, all three kept in the binary: nothing is fetched from
// anywhere else, and nothing runs inline, so the policy below allows no
// inline script or style. The script polls /console/state, reads
// /console/events and posts the test event; every text from the server is
// put in the page as text (textContent), never parsed as HTML.

#include <string_view>

namespace tarvic::console {

inline constexpr std::string_view kScriptPath = "/console/console.js";
inline constexpr std::string_view kStylePath = "/console/console.css";

// The three texts: console/page.html, console.js and console.css, embedded
// by the build.
std::string_view Page();
std::string_view Script();
std::string_view Style();

// The Content-Security-Policy the three are served with: the page's own
// script and style, requests to the listener itself, and nothing else.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace tarvic::console
