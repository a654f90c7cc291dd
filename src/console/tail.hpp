#pragma once

// GET /console/events?app=ID&channel=NAME: the console's live tail, as
// Server-Sent Events. The handler takes the connection over after the
// request head, writes its own answer head (text/event-stream, closed by the
// server), and writes each happening the feed queues for it, until the
// client goes away. Both parameters are optional.

#include "http/http.hpp"

namespace tarvic::console {

http::HandlerPtr NewTail();

}  // namespace tarvic::console
