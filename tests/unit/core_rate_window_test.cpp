#include "core/rate_window.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tarvic::core {
namespace {

// The answers for events sent at the given seconds, with a rate of 3.
std::vector<bool> Answers(const std::vector<std::uint32_t>& at, unsigned perSecond = 3) {
  RateWindow window;
  std::vector<bool> out;
  for (std::uint32_t now : at) out.push_back(window.Allow(now, perSecond));
  return out;
}

TEST(RateWindowTest, PassesTheRateInEachSecondAndRefusesTheRest) {
  // The fourth and fifth of second 10 are refused, and refused events do not
  // count: second 11 takes three again.
  EXPECT_EQ(Answers({10, 10, 10, 10, 10, 11, 11, 11, 11}),
            (std::vector<bool>{true, true, true, false, false, true, true, true, false}));
}

TEST(RateWindowTest, ANewSecondStartsAfreshWhateverCameBefore) {
  // A burst at the end of one second and at the start of the next: each
  // second on its own holds the rate.
  EXPECT_EQ(Answers({5, 5, 5, 6, 6, 6}), std::vector<bool>(6, true));
  // After a long silence, and across the clock's 32-bit wrap.
  EXPECT_EQ(Answers({7, 7, 7, 7, 100000, 100000, 100000, 100000}),
            (std::vector<bool>{true, true, true, false, true, true, true, false}));
  EXPECT_EQ(Answers({0xffffffffu, 0xffffffffu, 0, 0, 0, 0}, 2),
            (std::vector<bool>{true, true, true, true, false, false}));
}

TEST(RateWindowTest, HoldsTheLowestAndTheHighestRate) {
  EXPECT_EQ(Answers({1, 1, 2}, 1), (std::vector<bool>{true, false, true}));
  RateWindow window;
  for (unsigned i = 0; i < 10000; ++i) ASSERT_TRUE(window.Allow(3, 10000)) << i;
  EXPECT_FALSE(window.Allow(3, 10000));
}

}  // namespace
}  // namespace tarvic::core
