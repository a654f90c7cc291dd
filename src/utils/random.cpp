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

std::string RandomHex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  if (bytes && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("no random bytes from the system");
  }
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace tarvic::utils
