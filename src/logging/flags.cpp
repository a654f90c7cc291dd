/*
 * Turns the logger's option texts into checked values and puts the finished settings into effect.
 * ParseVmodule and ParseBacktraceAt read their numbers through ParseWhole and set their result
 * only on success, with a reason otherwise. Apply first writes glog's options into gflags'
 * registry and, once all are accepted, sets the logger's own state. It has to run before
 * logging::Init, which reads the log directory, the file size and the number of files kept as it
 * installs the log files.
 */
#include "logging/flags.hpp"

#include "logging/limit.hpp"

#include <gflags/gflags.h>

#include <cstdio>
#include <limits>
#include <utility>

namespace tarvic::logging {

NumError ParseWhole(std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with no digits after it is a syntax error, like an empty text.
  if (s.empty()) return NumError::Syntax;
  // Accumulate as a negative number so that the int64 minimum fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return NumError::Syntax;
    int digit = c - '0';
    // Division truncates toward zero, so this tests exactly whether value * 10 - digit would fall
    // below kMin. At -922337203685477580 a digit 8 gives kMin itself and passes; a 9 overflows.
    // The loop runs on after an overflow, so that a stray character later in the text is still
    // reported as Syntax, not Range.
    if (value < (kMin + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  if (overflow) return NumError::Range;
  if (!negative) {
    // The minimum has no positive counterpart in int64_t: negating it would overflow.
    if (value == kMin) return NumError::Range;
    value = -value;
  }
  if (value < lo || value > hi) return NumError::Range;
  *out = value;
  return NumError::None;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up (UTF-8 text) compare above 0x20 and pass through
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

bool ParseVmodule(const std::string& text, std::vector<VmoduleItem>* items,
                  std::string* reason) {
  static const char kSyntax[] = "syntax error: expect comma-separated list of pattern=N";
  std::vector<VmoduleItem> parsed;
  std::string_view rest = text;
  // "a=2,,b=0,c=1" leaves a at 2 and c at 1. Their order is kept, because VerboseOn goes by the
  // first pattern that matches.
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string_view::npos || eq == 0 ||
          item.find('=', eq + 1) != std::string_view::npos) {
        *reason = kSyntax;
        return false;
      }
      int64_t n = 0;
      NumError e = ParseWhole(item.substr(eq + 1), std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::max(), &n);
      if (e == NumError::Syntax) {
        *reason = kSyntax;
        return false;
      }
      if (e == NumError::None && n < 0) {
        *reason = "negative value for vmodule level";
        return false;
      }
      // ParseWhole was given the full int64_t range, so Range here means a number of either sign
      // that does not fit in it; n is then still 0.
      if (e == NumError::Range || n > std::numeric_limits<int32_t>::max()) {
        *reason = "vmodule level out of range";
        return false;
      }
      if (n > 0) {
        parsed.push_back({std::string(item.substr(0, eq)), static_cast<int32_t>(n)});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  *items = std::move(parsed);
  return true;
}

bool ParseBacktraceAt(const std::string& text, std::string* normalized,
                      std::string* reason) {
  if (text.empty()) {
    normalized->clear();
    return true;
  }
  static const char kSyntax[] = "syntax error: expect file.cpp:234";
  // The last colon, so that the file part may hold colons itself.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *reason = kSyntax;
    return false;
  }
  std::string file = text.substr(0, colon);
  if (file.find('.') == std::string::npos) {
    *reason = kSyntax;
    return false;
  }
  int64_t n = 0;
  NumError e = ParseWhole(std::string_view(text).substr(colon + 1),
                          std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max(), &n);
  if (e == NumError::Syntax) {
    *reason = kSyntax;
    return false;
  }
  if (e == NumError::None && n <= 0) {
    *reason = "negative or zero value for line";
    return false;
  }
  if (e == NumError::Range || n > std::numeric_limits<int>::max()) {
    *reason = "line out of range";
    return false;
  }
  // glog compares "basename:line" as text, so "a.cpp:+07" must become "a.cpp:7".
  *normalized = file + ":" + std::to_string(n);
  return true;
}

bool Apply(const Settings& o, std::string* error) {
  const std::pair<const char*, std::string> values[] = {
      {"logtostderr", o.logtostderr ? "true" : "false"},
      {"alsologtostderr", o.alsologtostderr ? "true" : "false"},
      {"v", std::to_string(o.v)},
      {"stderrthreshold", std::to_string(o.stderrthreshold)},
      {"minloglevel", std::to_string(o.minloglevel)},
      // Ours, not glog's (SetBacktraceAt): kept empty here.
      {"log_backtrace_at", ""},
      {"log_dir", o.log_dir},
      {"max_log_size", std::to_string(o.max_log_size)},
  };
  for (const auto& [name, value] : values) {
    // gflags answers with an empty string when it refuses a name or a value. Options set before
    // the refused one stay set.
    if (gflags::SetCommandLineOption(name, value.c_str()).empty()) {
      *error = std::string("cannot set -") + name + " to " + Quote(value);
      return false;
    }
  }
  // -vmodule stays out of glog: its matching differs from ours (it replaces
  // -v for a matching file and knows only * and ?).
  SetVerbosity(o.v, o.vmodule);
  SetBacktraceAt(o.log_backtrace_at);
  SetLogFilesKept(o.log_files_kept);
  SetLogEventData(o.log_event_data);
  SetLinesPerSecond(static_cast<unsigned>(o.log_limit_per_second));
  return true;
}

}  // namespace tarvic::logging
