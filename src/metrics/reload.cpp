/*
 * Keeps the last outcome and the last success time in two independent atomics and prints both as
 * gauges.
 */
#include "metrics/reload.hpp"

namespace tarvic::metrics {

// Two separate stores: a scrape between them can show the new time beside the old flag.
void ReloadOutcome::Succeeded(std::int64_t nowSeconds) {
  successSeconds_.store(nowSeconds, std::memory_order_relaxed);
  successful_.store(true, std::memory_order_relaxed);
}

// Leaves the time alone: after a success at 1000 and then a failure, the gauges read 0 and 1000.
void ReloadOutcome::Failed() { successful_.store(false, std::memory_order_relaxed); }

std::string ReloadOutcome::Render() const {
  return "# HELP tarvic_config_last_reload_successful Whether the last configuration reload attempt was "
         "successful.\n"
         "# TYPE tarvic_config_last_reload_successful gauge\n"
         "tarvic_config_last_reload_successful " +
         std::string(successful_.load(std::memory_order_relaxed) ? "1" : "0") +
         "\n"
         "# HELP tarvic_config_last_reload_success_timestamp_seconds Timestamp of the last successful "
         "configuration reload.\n"
         "# TYPE tarvic_config_last_reload_success_timestamp_seconds gauge\n"
         "tarvic_config_last_reload_success_timestamp_seconds " +
         std::to_string(successSeconds_.load(std::memory_order_relaxed)) + "\n";
}

}  // namespace tarvic::metrics
