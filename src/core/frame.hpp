#pragma once

// One whole WebSocket frame, immutable once built and shared by everyone it
// goes to.

#include <memory>
#include <string>

namespace tarvic::core {

using Frame = std::shared_ptr<const std::string>;

Frame MakeFrame(std::string bytes);

}  // namespace tarvic::core
