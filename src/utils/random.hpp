#pragma once

// The process-wide pseudo-random generator, seeded once at start-up; every
// draw (socket IDs among them) comes from it. Safe for concurrent draws.

#include <cstdint>

namespace tarvic::utils {

void SeedRandom(std::int64_t seed);

// A uniform draw from [0, n); n must be positive.
std::int32_t RandomInt31n(std::int32_t n);

}  // namespace tarvic::utils
