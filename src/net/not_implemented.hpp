#pragma once

// A handler for a route whose endpoint is not built yet: 501 with a plain
// text naming the route.

#include "net/http.hpp"

#include <string>

namespace tarvic::net {

HandlerPtr NotImplemented(std::string route);

}  // namespace tarvic::net
