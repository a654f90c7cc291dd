/*
 * Finds silent sockets with one sweep a second, pings them and reports those that stay silent.
 * LivenessSchedule holds the rules, working on slots and ticks alone; Liveness ties the slots to
 * sockets and drives the sweep from a timer. Both tables share the slot as index, so they are
 * filled and emptied together. The timer arms itself again after a sweep for as long as a slot is
 * in use.
 */
#include "endpoint/liveness.hpp"

#include "endpoint/socket.hpp"

#include <boost/asio/query.hpp>

#include <algorithm>

namespace tarvic::endpoint {

namespace asio = boost::asio;

LivenessSchedule::Slot LivenessSchedule::Add(unsigned activitySeconds, unsigned pongSeconds) {
  Slot slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<Slot>(entries_.size());
    entries_.emplace_back();
  }
  // Being added counts as being heard, so a new socket gets its full activity time before the
  // first ping.
  entries_[slot] = Entry{tick_, 0, static_cast<std::uint16_t>(activitySeconds), static_cast<std::uint16_t>(pongSeconds),
                         State::quiet};
  return slot;
}

// Takes a slot in use, once: listed as free twice, it would be given to two sockets.
void LivenessSchedule::Remove(Slot slot) {
  entries_[slot].state = State::unused;
  free_.push_back(slot);
  if (free_.size() == entries_.size()) {
    // Nobody left: the table gives its memory back.
    entries_ = {};
    free_ = {};
  }
}

void LivenessSchedule::Sweep(std::uint64_t seconds, Due& due) {
  // Moves on by at least one even when two sweeps fall in the same second, and jumps ahead after a
  // late one.
  tick_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(tick_ + 1, seconds));
  for (Slot slot = 0; slot < entries_.size(); ++slot) {
    Entry& e = entries_[slot];
    if (e.state == State::pinged) {
      // Equal counts as answered, because bytes that arrive right after the ping are stamped with
      // the ping's own tick.
      if (e.heard >= e.pinged) {
        e.state = State::quiet;  // answered
      } else {
        if (tick_ - e.pinged >= e.pong) {
          // Neither branch matches an expired entry again, so it is reported once and keeps its
          // slot until Remove.
          e.state = State::expired;
          due.expired.push_back(slot);
        }
        continue;
      }
    }
    // Silent for more than the timeout: the stamp is the tick before the
    // last bytes arrived, at the latest.
    if (e.state == State::quiet && tick_ - e.heard > e.activity) {
      // With activity 120 and heard 10, this is reached at tick 131; with pong 30, the entry then
      // expires at tick 161.
      e.state = State::pinged;
      e.pinged = tick_;
      due.ping.push_back(slot);
    }
  }
}

asio::execution_context::id Liveness::id;

Liveness::Liveness(asio::io_context& context) : asio::execution_context::service(context), context_(context) {}

Liveness& Liveness::Of(const asio::any_io_executor& executor) {
  auto& context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  return asio::use_service<Liveness>(context);
}

LivenessSchedule::Slot Liveness::Watch(std::weak_ptr<ClientSocket> socket, unsigned activitySeconds,
                                       unsigned pongSeconds) {
  const auto slot = schedule_.Add(activitySeconds, pongSeconds);
  if (slot >= sockets_.size()) sockets_.resize(slot + 1);
  sockets_[slot] = std::move(socket);
  Arm();
  return slot;
}

void Liveness::Unwatch(LivenessSchedule::Slot slot) {
  schedule_.Remove(slot);
  sockets_[slot].reset();
  if (schedule_.size() == 0) sockets_ = {};
}

void Liveness::Arm() {
  if (armed_) return;
  armed_ = true;
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(context_);
  timer_->expires_after(std::chrono::seconds(1));
  timer_->async_wait([this](boost::system::error_code ec) {
    // Cleared before the sweep, whose closing Arm would otherwise return without setting the
    // timer.
    armed_ = false;
    if (!ec) Sweep();
  });
}

void Liveness::Sweep() {
  if (schedule_.size() == 0) return;  // the timer stops until a socket is watched again
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
  due_.ping.clear();
  due_.expired.clear();
  schedule_.Sweep(static_cast<std::uint64_t>(seconds.count()) + 1, due_);
  for (auto slot : due_.ping) {
    if (auto socket = sockets_[slot].lock()) socket->SendPing();
  }
  for (auto slot : due_.expired) {
    if (auto socket = sockets_[slot].lock()) socket->PongMissed();
  }
  Arm();
}

void Liveness::shutdown() {
  timer_.reset();
  sockets_.clear();
}

}  // namespace tarvic::endpoint
