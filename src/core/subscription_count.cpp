/*
 * Moves a channel's count record from one decision to the next, leaving the sending and the
 * waiting to the caller.
 */
#include "core/subscription_count.hpp"

namespace tarvic::core {

CountDecision OnCountChanged(CountRecord& record, std::size_t count, CountClock::time_point now) {
  if (record.told == count) return {};
  const bool big = count > kCountThrottledAbove;
  if (!big || now >= record.gateUntil) {
    record.told = count;
    if (big) record.gateUntil = now + kCountInterval;
    return {.tell = true};
  }
  if (record.trailing) return {};
  record.trailing = true;
  return {.wait = record.gateUntil - now};
}

CountDecision OnCountCheck(CountRecord& record, std::size_t count, CountClock::time_point now) {
  // Cleared first, so that a check that runs before gateUntil can ask for another wait.
  record.trailing = false;
  return OnCountChanged(record, count, now);
}

}  // namespace tarvic::core
