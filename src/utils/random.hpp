#pragma once

// The process-wide random draws (socket IDs among them). Socket IDs bind a
// subscription's signature to one connection, so they come from the
// operating system's cryptographic generator: they neither repeat across
// restarts nor follow from the start time. Safe for concurrent draws.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvic::utils {

// A uniform draw from [0, n); n must be positive.
std::int32_t RandomInt31n(std::int32_t n);

// `bytes` random bytes in lower-case hexadecimal (twice as many digits).
std::string RandomHex(std::size_t bytes);

}  // namespace tarvic::utils
