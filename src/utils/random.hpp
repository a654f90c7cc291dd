#pragma once

// The process-wide random draws (socket IDs among them). Socket IDs bind a
// subscription's signature to one connection, so they come from the
// operating system's cryptographic generator: they neither repeat across
// restarts nor follow from the start time. Safe for concurrent draws.

#include <cstdint>

namespace tarvic::utils {

// A uniform draw from [0, n); n must be positive.
std::int32_t RandomInt31n(std::int32_t n);

}  // namespace tarvic::utils
