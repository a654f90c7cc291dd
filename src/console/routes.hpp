#pragma once

// The debug console's routes on the metrics listener (metrics.host, private
// and unsigned like the rest of it): GET /console, the page; GET
// /console/state[?app=ID], what each application has now; GET
// /console/events[?app=ID][&channel=NAME], the live tail.

#include "app/store.hpp"
#include "http/router.hpp"

#include <memory>

namespace tarvic::console {

void AddRoutes(http::Router& router, std::shared_ptr<app::Storage> store);

}  // namespace tarvic::console
