#include "utils/random.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace tarvic::utils {

std::int32_t RandomInt31n(std::int32_t n) {
  // Rejection sampling: draws above the largest multiple of n are thrown
  // back, so that every value is equally likely.
  const std::uint32_t bound = static_cast<std::uint32_t>(n);
  const std::uint32_t limit = (0x80000000u / bound) * bound;
  for (;;) {
    std::uint32_t draw = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1) {
      throw std::runtime_error("no random bytes from the system");
    }
    draw &= 0x7FFFFFFFu;
    if (draw < limit) return static_cast<std::int32_t>(draw % bound);
  }
}

}  // namespace tarvic::utils
