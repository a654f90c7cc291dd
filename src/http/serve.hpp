#pragma once

// Puts the route table in front of one exchange, and the recovery wrapper
// that keeps a failing handler from taking its connection down.

#include "http/http.hpp"
#include "http/router.hpp"

namespace tarvic::http {

// Answers 301 (path not clean), 404 or 405 by itself, else runs the chain of
// the matched route with the path variables set on the request. Then tells
// the match's meter, if it has one, the status and the time taken.
boost::asio::awaitable<void> Serve(const Router& router, Exchange& exchange);

// The root middleware: an exception escaping the rest of the chain becomes a
// 500 with an empty body, or, when the answer was already sent or the
// connection taken over, a note of the superfluous status; either way its
// text goes to the plain logger and the connection is served on.
Middleware Recovery();

}  // namespace tarvic::http
