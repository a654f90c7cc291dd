#pragma once

// The workers' heartbeat, for the readiness check. Each worker stamps the
// time from its own event loop once a period; a worker whose stamp is older
// than the bound has not turned its loop since (a handler that blocks, a
// loop that never yields) and serves nobody meanwhile. The stamps are
// atomics: the workers write them, the readiness check reads them from its
// own thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tarvic::io {

class Workers;

class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  struct Stall {
    unsigned worker;
    Clock::duration since;  // time since its last beat

    bool operator==(const Stall&) const = default;
  };

  // `count` workers, each taken as beating at `now`.
  Heartbeat(unsigned count, Clock::duration bound, Clock::time_point now = Clock::now());

  void Beat(unsigned worker, Clock::time_point now);

  // The workers whose last beat is more than the bound before `now`, in
  // worker order.
  std::vector<Stall> Stalled(Clock::time_point now) const;

 private:
  unsigned count_;
  Clock::duration bound_;
  std::unique_ptr<std::atomic<Clock::rep>[]> stamps_;
};

// How late a worker's loop ran a beat's timer (its event-loop lag); called
// from that worker's thread.
using LateBeat = std::function<void(Heartbeat::Clock::duration late)>;

// Starts on each worker a timer that beats `heartbeat` for it every
// `period`, the first beat at once, and tells `late` (when set) how long
// after its due time each later beat ran. `heartbeat` must outlive the
// workers' running.
void StartHeartbeat(Workers& workers, Heartbeat& heartbeat, Heartbeat::Clock::duration period, LateBeat late = {});

}  // namespace tarvic::io
