/*
 * Decides whether a line of a LineLimit's kind is written, and counts those refused. Admit keeps
 * the window and its count in one atomic word, so logging threads share no lock here. Each limit
 * registers itself when constructed; TakeLeftOutSummary walks that list under its mutex and takes
 * the counts, which WriteLeftOut logs.
 */
#include "logging/limit.hpp"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvic::logging {
namespace {

constexpr int kCountBits = 24;
// The largest count, 16777215. Lines per window are capped at it, so adding one never carries into
// the window number above.
constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kCountBits) - 1;

// Every limit alive, for the summary. Never destroyed: limits of static
// storage leave it as the process exits.
struct Registry {
  std::mutex mu;
  std::vector<LineLimit*> limits;
};

// Built on first use, so that limits constructed during static initialisation find it ready in
// whatever order they come.
Registry& Limits() {
  static Registry* registry = new Registry;
  return *registry;
}

std::atomic<unsigned> g_per_second{10};

std::int64_t CoarseNowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void SetLinesPerSecond(unsigned perSecond) { g_per_second.store(perSecond, std::memory_order_relaxed); }

LineLimit::LineLimit(std::string_view kind, google::LogSeverity severity)
    : kind_(kind), severity_(severity), perWindow_(0), windowMs_(1000) {
  Register();
}

// At least one line, because 0 in perWindow_ stands for the shared setting, and at least 1 ms,
// because Admit divides by the window.
LineLimit::LineLimit(std::string_view kind, google::LogSeverity severity, unsigned perWindow,
                     std::chrono::milliseconds window)
    : kind_(kind),
      severity_(severity),
      perWindow_(std::clamp<std::uint64_t>(perWindow, 1, kCountMask)),
      windowMs_(std::max<std::int64_t>(window.count(), 1)) {
  Register();
}

void LineLimit::Register() {
  std::lock_guard hold(Limits().mu);
  Limits().limits.push_back(this);
}

LineLimit::~LineLimit() {
  std::lock_guard hold(Limits().mu);
  std::erase(Limits().limits, this);
}

bool LineLimit::Admit() { return Admit(CoarseNowMs()); }

bool LineLimit::Admit(std::int64_t nowMs) {
  std::uint64_t perWindow = perWindow_;
  if (perWindow == 0) {
    perWindow = std::min<std::uint64_t>(g_per_second.load(std::memory_order_relaxed), kCountMask);
    if (perWindow == 0) return true;
  }
  const std::uint64_t window = static_cast<std::uint64_t>(std::max<std::int64_t>(nowMs, 0) / windowMs_) + 1;
  std::uint64_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    // A thread whose clock read came a little late counts in the newer
    // window another thread has opened.
    const bool current = (state >> kCountBits) >= window;
    if (current && (state & kCountMask) >= perWindow) {
      leftOut_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    // With 2 lines per 1000 ms, calls at 2100 and 2200 ms count 1 and 2 in window 3, one at 2300
    // is refused, and one at 3000 opens window 4 with count 1. When another thread changes the
    // word first, the failed exchange reloads state and the checks run again.
    const std::uint64_t next = current ? state + 1 : (window << kCountBits) | 1;
    if (state_.compare_exchange_weak(state, next, std::memory_order_relaxed)) return true;
  }
}

std::uint64_t LineLimit::TakeLeftOut() { return leftOut_.exchange(0, std::memory_order_relaxed); }

std::optional<LeftOut> TakeLeftOutSummary() {
  std::vector<std::pair<std::string, std::uint64_t>> kinds;
  LeftOut summary;
  std::uint64_t total = 0;
  {
    // Held for the whole walk: a limit being destroyed waits in its destructor, so the pointers
    // stay valid.
    std::lock_guard hold(Limits().mu);
    for (LineLimit* limit : Limits().limits) {
      const std::uint64_t n = limit->TakeLeftOut();
      if (n == 0) continue;
      total += n;
      summary.severity = std::max(summary.severity, limit->severity());
      auto same = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == limit->kind(); });
      if (same == kinds.end()) {
        kinds.emplace_back(limit->kind(), n);
      } else {
        same->second += n;
      }
    }
  }
  if (total == 0) return std::nullopt;
  summary.text = "log: left out " + std::to_string(total) + " lines past their kind's rate:";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    summary.text += (i == 0 ? " " : ", ") + kinds[i].first + " " + std::to_string(kinds[i].second);
  }
  return summary;
}

void WriteLeftOut() {
  // The registry's lock is released before the line is logged.
  auto summary = TakeLeftOutSummary();
  if (summary) google::LogMessage(__FILE__, __LINE__, summary->severity).stream() << summary->text;
}

}  // namespace tarvic::logging
