// The removals an application holds for a return, on a node alone.

#include "app/held.hpp"

#include <gtest/gtest.h>

namespace tarvic::app {
namespace {

TEST(HeldRemovals, AReturnTakesOutOnlyItsOwnHoldAndAReleaseSendsOnlyTheLatestHold) {
  HeldRemovals held;
  const auto vacated = held.Hold("presence-a", "", true);
  const auto removed = held.Hold("presence-a", "u1", false);
  held.Hold("presence-a", "u2", false);
  EXPECT_EQ(held.Size(), 3u);

  // The channel back: the vacate's hold goes, the members' stay.
  EXPECT_TRUE(held.Cancel("presence-a", "", true));
  EXPECT_FALSE(held.Cancel("presence-a", "", true));
  EXPECT_FALSE(held.Release({"presence-a", "", true, vacated}));
  // A member and a channel of similar names are other holds.
  EXPECT_FALSE(held.Cancel("presence-a", "u3", false));
  EXPECT_FALSE(held.Cancel("presence-au", "1", false));

  // u1 back, and gone again: the first hold's end sends nothing, the
  // second's sends once.
  EXPECT_TRUE(held.Cancel("presence-a", "u1", false));
  const auto again = held.Hold("presence-a", "u1", false);
  EXPECT_FALSE(held.Release({"presence-a", "u1", false, removed}));
  EXPECT_TRUE(held.Release({"presence-a", "u1", false, again}));
  EXPECT_FALSE(held.Release({"presence-a", "u1", false, again}));

  // A shutdown takes what is left, oldest first.
  held.Hold("b", "", true);
  auto left = held.TakeAll();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].user, "u2");
  EXPECT_TRUE(left[1].vacated);
  EXPECT_EQ(held.Size(), 0u);
}

}  // namespace
}  // namespace tarvic::app
