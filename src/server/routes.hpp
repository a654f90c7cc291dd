#pragma once

// The route table of both listeners, built once over the store.

#include "app/store.hpp"
#include "config/config.hpp"
#include "http/router.hpp"

#include <memory>

namespace tarvic::server {

std::unique_ptr<http::Router> NewRouteTable(std::shared_ptr<app::Storage> store, const config::Limits& limits);

}  // namespace tarvic::server
