#pragma once

// The debug console's routes on the metrics listener (metrics.host, private
// and unsigned like the rest of it): GET /console, the page, with its
// script and style; GET /console/state[?app=ID], what each application has
// now; GET /console/events[?app=ID][&channel=NAME], the live tail; POST
// /console/apps/{app_id}/events, the page's test event.

#include "app/store.hpp"
#include "http/router.hpp"

#include <memory>

namespace tarvic::console {

// `publish`: the events API's publish, unsigned (api/handlers.hpp); without
// it there is no test event.
void AddRoutes(http::Router& router, std::shared_ptr<app::Storage> store, http::HandlerPtr publish);

}  // namespace tarvic::console
