#include "core/channel.hpp"

#include "protocol/events.hpp"

#include <mutex>

namespace tarvic::core {

CountTold Channel::TellCount(CountClock::time_point now, bool check) const {
  std::unique_lock hold(lock_);
  if (!counted_) counted_ = std::make_unique<CountRecord>();
  CountTold out;
  out.count = subscriptions_.size();
  CountDecision decision = check ? OnCountCheck(*counted_, out.count, now) : OnCountChanged(*counted_, out.count, now);
  out.told = decision.tell;
  out.wait = decision.wait;
  // A channel left empty has nobody to tell: its webhook still says 0.
  if (out.told && out.count > 0) FanOutLocked(FrameOf(protocol::Encode(protocol::NewSubscriptionCount(ID, out.count))), {});
  return out;
}

}  // namespace tarvic::core
