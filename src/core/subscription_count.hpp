#pragma once

// When a channel's subscription count is told (an application's
// `subscription_count`): its subscribers get pusher_internal:subscription_count
// and the application its webhook. A change is told at once, except on a
// channel of more than 100 subscriptions, which tells at most one count per
// 5 seconds while changes go on, and its last count in the end (a trailing
// send, once the 5 seconds are over). A count that is what was told last is
// not told again.
//
// Plain rules over a record and a clock given by the caller: the channel
// keeps the record under its lock (core::Channel::TellCount). In a cluster
// the same rules run inside Redis (cluster/scripts.hpp).

#include <chrono>
#include <cstddef>
#include <optional>

namespace tarvic::core {

inline constexpr std::size_t kCountThrottledAbove = 100;
inline constexpr std::chrono::milliseconds kCountInterval{5000};

using CountClock = std::chrono::steady_clock;

// What has been told of one channel's count.
struct CountRecord {
  std::optional<std::size_t> told;  // the last count told; none yet
  // Until when no count over 100 is told: 5 s after the last one was.
  CountClock::time_point gateUntil{};
  bool trailing = false;  // a trailing check is on its way
};

// What to do about a count.
struct CountDecision {
  bool tell = false;  // tell the count now
  // Above zero: check again after this long (the trailing send); the
  // record marks it on its way, and no second one is asked for meanwhile.
  CountClock::duration wait{0};
};

// What a channel did about its count.
struct CountTold {
  bool told = false;  // sent to the subscribers: its webhook follows
  std::size_t count = 0;
  CountClock::duration wait{0};  // above zero: check again after this long
};

// The count became `count` at `now`.
CountDecision OnCountChanged(CountRecord& record, std::size_t count, CountClock::time_point now);
// The trailing check asked for earlier runs, at `now`, with the count as it
// stands.
CountDecision OnCountCheck(CountRecord& record, std::size_t count, CountClock::time_point now);

}  // namespace tarvic::core
