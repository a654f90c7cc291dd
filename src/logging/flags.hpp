#pragma once

// The logger's own settings, as the command line gives them
// (server/command_line.hpp): their values' syntax, which the command line
// shares, and how they reach glog's options in gflags' registry and the
// logger's state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace tarvic::logging {

// The logger's settings; the initialisers are the defaults.
struct Settings {
  bool logtostderr = false;
  bool alsologtostderr = false;
  int32_t v = 0;
  int stderrthreshold = 2;  // 0 INFO, 1 WARNING, 2 ERROR, 3 FATAL
  int minloglevel = 0;      // lines below it are dropped
  std::vector<VmoduleItem> vmodule;
  std::string log_backtrace_at;  // empty or "file:N" with N in plain digits
  std::string log_dir;
  int32_t max_log_size = 1800;   // MiB per log file, 1 to 4095: glog's name and default
  int32_t log_files_kept = 10;   // files kept per severity; 0 keeps all
  bool log_event_data = true;    // INFO lines of a publish carry the event's data
  int32_t log_limit_per_second = 10;  // lines of a kind clients cause (logging/limit.hpp); 0: all
};

enum class NumError { None, Syntax, Range };

// A whole number: an optional sign and one or more decimal digits, nothing
// else, within [lo, hi].
NumError ParseWhole(std::string_view s, int64_t lo, int64_t hi, int64_t* out);

// Go's %q closely enough for messages: quotes, backslash escapes and \xNN
// for control bytes, so that a value with a line feed stays on one line.
std::string Quote(std::string_view s);

// -vmodule: items split on ","; empty items skipped; "pattern=N" with a
// non-empty pattern and a whole number N >= 0; N = 0 dropped. On a malformed
// value returns false and sets `reason`.
bool ParseVmodule(const std::string& text, std::vector<VmoduleItem>* items,
                  std::string* reason);

// -log_backtrace_at: empty, or "file:N" where the part before the last ":"
// holds a "." and N is a positive whole number. Sets `normalized` to "" or
// "file:N" with N in plain decimal (what glog compares against).
bool ParseBacktraceAt(const std::string& text, std::string* normalized,
                      std::string* reason);

// Writes the settings into gflags' registry (glog's options) and the
// logger's state (the verbosity of VerboseOn among them). Returns false with
// `error` set if the registry refuses one.
bool Apply(const Settings& settings, std::string* error);

}  // namespace tarvic::logging
