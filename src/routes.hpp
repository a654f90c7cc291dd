#pragma once

// The route table of both listeners, built once over the store.

#include "config/config.hpp"
#include "net/router.hpp"
#include "storage/storage.hpp"

#include <memory>

namespace tarvic {

std::unique_ptr<net::Router> NewRouteTable(std::shared_ptr<storage::Storage> store, const config::Limits& limits);

}  // namespace tarvic
