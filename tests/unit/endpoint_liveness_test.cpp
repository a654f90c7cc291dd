// The server pings' sweep: which sockets it pings and which it gives up
// on, tick by tick on a clock of the test's own.

#include "endpoint/liveness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvic::endpoint {
namespace {

using Slots = std::vector<LivenessSchedule::Slot>;

TEST(Liveness, SilentSocketsArePingedAndThoseThatDoNotAnswerExpireOnce) {
  LivenessSchedule s;
  // Added at tick 1, all with 2 s of activity timeout and 1 s for the pong.
  const auto silent = s.Add(2, 1);
  const auto answers = s.Add(2, 1);
  const auto chatty = s.Add(2, 1);
  const auto slow = s.Add(5, 3);
  struct Step {
    std::uint64_t seconds;
    Slots heardBefore;  // stamped between the last sweep and this one
    Slots ping, expired;
  };
  const Step steps[] = {
      {2, {}, {}, {}},
      {3, {chatty}, {}, {}},
      {4, {}, {silent, answers}, {}},  // more than 2 s since the last bytes
      {5, {answers, chatty}, {}, {silent}},  // answers after its ping; silent gave none within 1 s
      {6, {}, {}, {}},
      {7, {}, {answers, chatty, slow}, {}},  // answered at 4: pinged again once silent for long
      {8, {}, {}, {answers, chatty}},
      {9, {}, {}, {}},                 // each is given up on once
      {10, {}, {}, {slow}},            // 3 s for its pong
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("at " + std::to_string(step.seconds) + " s");
    for (auto slot : step.heardBefore) s.Heard(slot);
    LivenessSchedule::Due due;
    s.Sweep(step.seconds, due);
    EXPECT_EQ(due.ping, step.ping);
    EXPECT_EQ(due.expired, step.expired);
  }
}

TEST(Liveness, ALateSweepStillMovesTheTickAndSlotsAreReused) {
  LivenessSchedule s;
  const auto a = s.Add(1, 1);  // tick 1
  LivenessSchedule::Due due;
  s.Sweep(0, due);  // a clock behind the ticks: tick 2 all the same
  s.Heard(a);       // at tick 2
  s.Sweep(0, due);  // tick 3: 1 s of silence is not more than 1
  EXPECT_TRUE(due.ping.empty());
  s.Sweep(0, due);  // tick 4
  EXPECT_EQ(due.ping, Slots{a});

  const auto b = s.Add(1, 1);
  s.Remove(a);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.Add(1, 1), a);  // the free slot, watched afresh
  due = {};
  s.Sweep(0, due);  // tick 5: neither silent for more than 1 s
  EXPECT_TRUE(due.ping.empty() && due.expired.empty());
  s.Remove(a);
  s.Remove(b);
  EXPECT_EQ(s.size(), 0u);
}

}  // namespace
}  // namespace tarvic::endpoint
