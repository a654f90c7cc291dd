#pragma once

// The outcome of the last configuration reload, as Prometheus exports its
// own: tarvic_config_last_reload_successful (1 or 0) and
// tarvic_config_last_reload_success_timestamp_seconds (when the file last
// loaded: the start, until a reload succeeds). The reload writes it on its
// worker, the metrics listener reads it on its own thread.

#include <atomic>
#include <cstdint>
#include <string>

namespace tarvic::metrics {

class ReloadOutcome {
 public:
  // `startSeconds`: the Unix time the server read its file at start.
  explicit ReloadOutcome(std::int64_t startSeconds) : successSeconds_(startSeconds) {}
  void Succeeded(std::int64_t nowSeconds);
  void Failed();
  // The two families in Prometheus text.
  std::string Render() const;

 private:
  std::atomic<bool> successful_{true};
  std::atomic<std::int64_t> successSeconds_;
};

}  // namespace tarvic::metrics
