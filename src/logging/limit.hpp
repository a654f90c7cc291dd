#pragma once

// A bound on how many lines of one kind reach the log. Lines that clients
// cause (a forged signature, a socket dropped without a close frame, an
// application without webhooks told of every channel) would otherwise let
// any client choose how much the server writes, and to standard error and
// three files at once. The first lines of a kind in each window are
// written; the rest are counted, and once a minute one line says how many
// of each kind were left out (the log thread writes it, so it comes even
// when no line of the kind follows).
//
// A kind is a LineLimit that lives as long as the code that logs through
// it (usually a namespace-scope object next to its call site):
//
//   logging::LineLimit badFrame{"websocket read error", google::GLOG_ERROR};
//   TARVIC_LOG_LIMITED(badFrame) << read.error;
//
// Admit costs one relaxed load and one compare-and-swap (an addition once
// the window's lines are spent) on the kind's own counters, and a read of
// the coarse monotonic clock, which needs no system call.

#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvic::logging {

// Lines of each kind written per second by the limits that follow the
// process's setting (-log_limit_per_second; 10 by default); 0 writes every
// line.
void SetLinesPerSecond(unsigned perSecond);

class LineLimit {
 public:
  // `kind` names the lines in the summary (limits of the same name are
  // summed there); `severity` is theirs. The limit writes the process's
  // setting of lines per second (SetLinesPerSecond).
  LineLimit(std::string_view kind, google::LogSeverity severity);
  // A limit of its own: `perWindow` lines (at least one) in each `window`.
  LineLimit(std::string_view kind, google::LogSeverity severity, unsigned perWindow,
            std::chrono::milliseconds window);
  ~LineLimit();
  LineLimit(const LineLimit&) = delete;
  LineLimit& operator=(const LineLimit&) = delete;

  // True when a line may be written now; otherwise it is counted as left
  // out. `nowMs` is any monotonic clock in milliseconds (tests give their
  // own); the other form reads the coarse monotonic clock.
  bool Admit();
  bool Admit(std::int64_t nowMs);

  // The lines left out since the last call, and from zero again.
  std::uint64_t TakeLeftOut();

  const std::string& kind() const { return kind_; }
  google::LogSeverity severity() const { return severity_; }

 private:
  void Register();

  const std::string kind_;
  const google::LogSeverity severity_;
  const std::uint64_t perWindow_;  // 0: the process's setting, per second
  const std::int64_t windowMs_;
  // The current window's number (plus one, so that 0 is none yet) above
  // kCountBits, and the lines written in it below.
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::uint64_t> leftOut_{0};
};

// What every limit left out since the last summary, as one line:
// "log: left out 2990 lines past their kind's rate: websocket read error
// 2000, refused subscription bad_signature 990"; kinds in the order first
// registered. `severity` is the highest of theirs. Nothing when no line
// was left out. Takes the counts.
struct LeftOut {
  google::LogSeverity severity = google::GLOG_INFO;
  std::string text;
};
std::optional<LeftOut> TakeLeftOutSummary();

// Writes the summary, if there is one, at its severity. Called by the log
// thread once a minute and as the process exits (logging::Flush).
void WriteLeftOut();

}  // namespace tarvic::logging

// A levelled line through a LineLimit: TARVIC_LOG_LIMITED(limit) << "...";
// written at the limit's severity when it admits the line. The stream
// expression is not evaluated otherwise.
#define TARVIC_LOG_LIMITED(limit)                  \
  !(limit).Admit() ? (void)0                       \
                   : google::LogMessageVoidify() & \
                         google::LogMessage(__FILE__, __LINE__, (limit).severity()).stream()
