#include "utils/random.hpp"

#include <mutex>
#include <random>

namespace tarvic::utils {
namespace {

std::mutex lock;
std::mt19937_64 generator{1};

}  // namespace

void SeedRandom(std::int64_t seed) {
  std::lock_guard hold(lock);
  generator.seed(static_cast<std::uint64_t>(seed));
}

std::int32_t RandomInt31n(std::int32_t n) {
  std::uniform_int_distribution<std::int32_t> draw(0, n - 1);
  std::lock_guard hold(lock);
  return draw(generator);
}

}  // namespace tarvic::utils
