#include "logging/flags.hpp"

#include "logging/limit.hpp"

#include <gflags/gflags.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

// glog registers the logger's options but -log_files_kept and
// -log_event_data, which are ours as are -config, -port_file, -version,
// -check_config and -new-app (all but -config stay out of gflags' registry:
// nothing there reads them). Its usage text here is what gflags' registry
// shows; ours comes from the table below.
DEFINE_string(config, "config.yml", "Config file location");

namespace tarvic::logging {
namespace {

enum class Type { Bool, Int, String, Severity, Vmodule, Backtrace };

struct OptionDef {
  const char* name;
  Type type;
  const char* type_word;  // shown in the usage text; empty for booleans
  const char* usage;
  const char* default_shown;  // empty: the zero value, not shown
};

// Sorted by name: the usage text lists them in this order.
constexpr OptionDef kOptions[] = {
    {"alsologtostderr", Type::Bool, "", "log to standard error as well as files", ""},
    {"check_config", Type::Bool, "",
     "read and check the configuration file, print every problem, and exit: 0 when it is valid, 1 when not", ""},
    {"config", Type::String, "string", "Config file location", "config.yml"},
    {"log_backtrace_at", Type::Backtrace, "file:N",
     "when logging hits line file:N, emit a stack trace", ""},
    {"log_dir", Type::String, "string", "If non-empty, write log files in this directory", ""},
    {"log_event_data", Type::Bool, "",
     "write the data of each published event in its INFO line", "true"},
    {"log_files_kept", Type::Int, "int",
     "log files kept per severity, the oldest removed when a new one starts; 0 keeps all", "10"},
    {"log_limit_per_second", Type::Int, "int",
     "lines of each kind that clients cause written per second; 0: no limit", "10"},
    {"logtostderr", Type::Bool, "", "log to standard error instead of files", ""},
    {"max_log_size", Type::Int, "int",
     "a new log file is started once one holds this many MiB, 1 to 4095", "1800"},
    {"minloglevel", Type::Severity, "severity",
     "log lines below this level are dropped everywhere: INFO, WARNING, ERROR, FATAL or 0 to 3", ""},
    {"new-app", Type::String, "name",
     "If non-empty, print an entry for apps with this name and fresh credentials, and exit", ""},
    {"port_file", Type::String, "string",
     "If non-empty, write the bound address of each listener to this file once all are bound", ""},
    {"stderrthreshold", Type::Severity, "severity",
     "logs at or above this threshold go to stderr", "ERROR"},
    {"v", Type::Int, "int", "log level for V logs", ""},
    {"version", Type::Bool, "", "print the version and build, and exit", ""},
    {"vmodule", Type::Vmodule, "list",
     "comma-separated list of pattern=N settings for file-filtered logging", ""},
};

// Where each integer option goes, and its range.
struct IntTarget {
  const char* name;
  int32_t Options::*field;
  int64_t lo;
  int64_t hi;
};

constexpr IntTarget kInts[] = {
    {"log_files_kept", &Options::log_files_kept, 0, std::numeric_limits<int32_t>::max()},
    {"log_limit_per_second", &Options::log_limit_per_second, 0, std::numeric_limits<int32_t>::max()},
    // glog's own writer reads 0 and 4096 and more as 1: refused here instead.
    {"max_log_size", &Options::max_log_size, 1, 4095},
    {"v", &Options::v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
};

const OptionDef* FindOption(std::string_view name) {
  for (const OptionDef& def : kOptions) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

// Go's %q closely enough for messages: quotes, backslash escapes and \xNN
// for control bytes, so that a value with a line feed stays on one line.
std::string Quote(std::string_view s) {
  std::string out = "\"";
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

enum class NumError { None, Syntax, Range };

// A whole number: an optional sign and one or more decimal digits, nothing
// else, within [lo, hi].
NumError ParseWhole(std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumError::Syntax;
  // Accumulate as a negative number so that the int64 minimum fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return NumError::Syntax;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  if (overflow) return NumError::Range;
  if (!negative) {
    if (value == kMin) return NumError::Range;
    value = -value;
  }
  if (value < lo || value > hi) return NumError::Range;
  *out = value;
  return NumError::None;
}

std::string NumReason(NumError e) {
  return e == NumError::Range ? "value out of range" : "parse error";
}

std::optional<bool> ParseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::optional<int> ParseSeverity(std::string_view s) {
  static constexpr const char* kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  for (int i = 0; i < 4; ++i) {
    std::string_view name = kNames[i];
    if (s.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < s.size() && same; ++k) {
      char c = s[k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == name[k];
    }
    if (same) return i;
  }
  int64_t n = 0;
  if (ParseWhole(s, 0, 3, &n) == NumError::None) return static_cast<int>(n);
  return std::nullopt;
}

// Sets one non-boolean option; returns the reason when the value is refused.
std::optional<std::string> SetValue(const OptionDef& def, const std::string& value,
                                    Options* o) {
  std::string name = def.name;
  switch (def.type) {
    case Type::Bool:
      break;  // handled by the caller
    case Type::Int:
      for (const IntTarget& target : kInts) {
        if (name != target.name) continue;
        int64_t n = 0;
        NumError e = ParseWhole(value, target.lo, target.hi, &n);
        if (e != NumError::None) return NumReason(e);
        o->*target.field = static_cast<int32_t>(n);
      }
      return std::nullopt;
    case Type::String:
      if (name == "config") {
        o->config = value;
      } else if (name == "port_file") {
        o->port_file = value;
      } else if (name == "new-app") {
        o->new_app = value;
      } else {
        o->log_dir = value;
      }
      return std::nullopt;
    case Type::Severity: {
      std::optional<int> sev = ParseSeverity(value);
      if (!sev) return "expected INFO, WARNING, ERROR, FATAL or 0 to 3";
      (name == "minloglevel" ? o->minloglevel : o->stderrthreshold) = *sev;
      return std::nullopt;
    }
    case Type::Vmodule: {
      std::vector<VmoduleItem> items;
      std::string reason;
      if (!ParseVmodule(value, &items, &reason)) return reason;
      o->vmodule = std::move(items);
      return std::nullopt;
    }
    case Type::Backtrace: {
      std::string normalized;
      std::string reason;
      if (!ParseBacktraceAt(value, &normalized, &reason)) return reason;
      o->log_backtrace_at = std::move(normalized);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void SetBool(std::string_view name, bool value, Options* o) {
  if (name == "logtostderr") {
    o->logtostderr = value;
  } else if (name == "version") {
    o->version = value;
  } else if (name == "check_config") {
    o->check_config = value;
  } else if (name == "log_event_data") {
    o->log_event_data = value;
  } else {
    o->alsologtostderr = value;
  }
}

ParseResult Failure(std::string message) {
  ParseResult r;
  r.kind = ParseResult::Kind::Error;
  r.error = std::move(message);
  return r;
}

}  // namespace

bool ParseVmodule(const std::string& text, std::vector<VmoduleItem>* items,
                  std::string* reason) {
  static const char kSyntax[] = "syntax error: expect comma-separated list of pattern=N";
  std::vector<VmoduleItem> parsed;
  std::string_view rest = text;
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

ParseResult Parse(const std::vector<std::string>& args) {
  ParseResult result;
  Options& o = result.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option, "-" included
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--"
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure("bad flag syntax: " + arg);
    }
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionDef* def = FindOption(name);
    if (def == nullptr) {
      if (name == "h" || name == "help") {
        ParseResult help;
        help.kind = ParseResult::Kind::Help;
        return help;
      }
      return Failure("flag provided but not defined: -" + name);
    }
    if (def->type == Type::Bool) {
      bool b = true;
      if (has_value) {
        std::optional<bool> parsed = ParseBool(value);
        if (!parsed) {
          return Failure("invalid value " + Quote(value) + " for flag -" + name +
                         ": parse error");
        }
        b = *parsed;
      }
      SetBool(name, b, &o);
      continue;
    }
    if (!has_value) {
      if (i + 1 == args.size()) return Failure("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (std::optional<std::string> reason = SetValue(*def, value, &o)) {
      return Failure("invalid value " + Quote(value) + " for flag -" + name + ": " +
                     *reason);
    }
  }
  return result;
}

std::string UsageText() {
  std::string out = "Usage of tarvic:\n";
  for (const OptionDef& def : kOptions) {
    out += "  -";
    out += def.name;
    if (*def.type_word != '\0') {
      out += ' ';
      out += def.type_word;
    }
    out += "\n    \t";
    out += def.usage;
    if (*def.default_shown != '\0') {
      out += " (default ";
      out += def.type == Type::String ? Quote(def.default_shown)
                                       : std::string(def.default_shown);
      out += ')';
    }
    out += '\n';
  }
  return out;
}

bool Apply(const Options& o, std::string* error) {
  const std::pair<const char*, std::string> values[] = {
      {"config", o.config},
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

Options ParseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult r = Parse(args);
  auto write_err = [](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  };
  switch (r.kind) {
    case ParseResult::Kind::Help:
      write_err(UsageText());
      std::exit(0);
    case ParseResult::Kind::Error:
      write_err(r.error + "\n" + UsageText());
      std::exit(2);
    case ParseResult::Kind::Options:
      break;
  }
  std::string error;
  if (!Apply(r.options, &error)) {
    write_err(error + "\n");
    std::exit(2);
  }
  return r.options;
}

}  // namespace tarvic::logging
