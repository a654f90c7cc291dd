#include "metrics/worker_lag.hpp"

#include "metrics/text.hpp"

namespace tarvic::metrics {

namespace {

// From 100 µs (an idle loop is well under it) to 5 s (past the readiness
// check's stall bound).
constexpr double kBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                              0.05,   0.1,     0.25,   0.5,   1,      2.5,    5};

}  // namespace

WorkerLag::WorkerLag() : lag_(kBounds) {}

void WorkerLag::Render(std::string& out) const {
  out +=
      "# HELP tarvic_worker_lag_seconds How late the workers' event loops ran a timer they had set.\n"
      "# TYPE tarvic_worker_lag_seconds histogram\n";
  AppendHistogram(out, "tarvic_worker_lag_seconds", "", lag_);
}

}  // namespace tarvic::metrics
