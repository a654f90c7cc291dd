#pragma once

// The workers' event-loop lag, tarvic_worker_lag_seconds: how late each
// worker's loop ran a timer it had set (the heartbeat's, a few times a
// second), one histogram for every worker, so that the series do not grow
// with the number of workers. A loop busy with long tasks, or a host short
// of CPU, shows here before a worker stalls outright.

#include "core/histogram.hpp"

#include <chrono>
#include <string>

namespace tarvic::metrics {

class WorkerLag {
 public:
  WorkerLag();

  // From any worker, lock-free.
  void Observe(std::chrono::nanoseconds late) { lag_.Observe(late); }

  // The family, with HELP and TYPE.
  void Render(std::string& out) const;

 private:
  core::Histogram lag_;
};

}  // namespace tarvic::metrics
