/*
 * Reads the program's arguments into an Options, applies them, and writes the usage text.
 * ParseCommandLine is the entry that may end the process; it calls Parse, which only computes a
 * result, and then Apply, which changes process-wide state. The kOptions table drives both parsing
 * and usage: an option's type there decides whether it takes the next argument and which parser
 * reads its value. Adding an option therefore means a table row and also a place in SetValue or
 * SetBool, which pick the target field by name.
 */
#include "server/command_line.hpp"

#include <gflags/gflags.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

// glog registers the logger's options but -log_files_kept,
// -log_event_data and -log_limit_per_second, which are ours as are -config, -port_file, -version,
// -check_config and -new-app (all but -config stay out of gflags' registry:
// nothing there reads them). Its usage text here is what gflags' registry
// shows; ours comes from the table below.
DEFINE_string(config, "config.yml", "Config file location");

namespace tarvic::server {
namespace {

using logging::NumError;
using logging::ParseWhole;
using logging::Quote;

// Bool options take a value only after "="; the other types need one. Severity, Vmodule and
// Backtrace are texts with a syntax of their own, checked while parsing.
enum class Type { Bool, Int, String, Severity, Vmodule, Backtrace };

struct OptionDef {
  const char* name;
  Type type;
  const char* type_word;  // shown in the usage text; empty for booleans
  const char* usage;
  // Text for the usage only; nothing sets an option from it, so it must be kept in step with the
  // defaults in Options by hand.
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
  // The member of the settings that SetValue writes through, so one loop serves all integer
  // options.
  int32_t logging::Settings::*field;
  // Both bounds are inclusive. They must stay within int32_t, as the parsed number is cast to it.
  int64_t lo;
  int64_t hi;
};

// Each Type::Int row of kOptions needs a row here under the same name: SetValue accepts a value
// that finds no target and drops it.
constexpr IntTarget kInts[] = {
    {"log_files_kept", &Options::log_files_kept, 0, std::numeric_limits<int32_t>::max()},
    {"log_limit_per_second", &Options::log_limit_per_second, 0, std::numeric_limits<int32_t>::max()},
    // glog's own writer reads 0 and 4096 and more as 1: refused here instead.
    {"max_log_size", &Options::max_log_size, 1, 4095},
    {"v", &Options::v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
};

// Names match whole and with their case; there are no abbreviations. The pointer goes into the
// static table, or is null for an unknown name.
const OptionDef* FindOption(std::string_view name) {
  for (const OptionDef& def : kOptions) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

std::string NumReason(NumError e) {
  return e == NumError::Range ? "value out of range" : "parse error";
}

// Just these spellings count: "yes" or "tRUE" gives nullopt, which Parse reports as a parse error.
std::optional<bool> ParseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Takes a full name in any ASCII case or its number: "warning" and "1" both give 1. "warn" matches
// no name by length, then fails as a number.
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
  // Copied into a std::string so that the comparisons below compare text, not pointers.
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
        // Reached by every String option not named above, so a new one needs its own branch or it
        // overwrites the log directory.
        o->log_dir = value;
      }
      return std::nullopt;
    case Type::Severity: {
      // Both severity options share this case; any name but "minloglevel" sets the stderr
      // threshold.
      std::optional<int> sev = ParseSeverity(value);
      if (!sev) return "expected INFO, WARNING, ERROR, FATAL or 0 to 3";
      (name == "minloglevel" ? o->minloglevel : o->stderrthreshold) = *sev;
      return std::nullopt;
    }
    case Type::Vmodule: {
      // Parsed into locals first, so a refused list leaves the options as they were.
      std::vector<logging::VmoduleItem> items;
      std::string reason;
      if (!logging::ParseVmodule(value, &items, &reason)) return reason;
      o->vmodule = std::move(items);
      return std::nullopt;
    }
    case Type::Backtrace: {
      std::string normalized;
      std::string reason;
      if (!logging::ParseBacktraceAt(value, &normalized, &reason)) return reason;
      o->log_backtrace_at = std::move(normalized);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The last branch takes every name not listed before it: a new Bool option without its own branch
// would switch alsologtostderr.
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

// Starts from a fresh result, so the options read before the error are not handed on.
ParseResult Failure(std::string message) {
  ParseResult r;
  r.kind = ParseResult::Kind::Error;
  r.error = std::move(message);
  return r;
}

}  // namespace

// Reads options from left to right until the first argument that is not one; the rest stay unread.
// A repeated option overwrites the earlier value, and the first error or help request ends the
// parsing.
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
    // Refuses forms such as "---v" and "-=3", where no name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure("bad flag syntax: " + arg);
    }
    bool has_value = false;
    std::string value;
    // Only the first "=" separates: "-vmodule=a=2" is the name "vmodule" with the value "a=2".
    // "-log_dir=" has a value, the empty text, and so does not take the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionDef* def = FindOption(name);
    if (def == nullptr) {
      // Looked at only after the table, so -h and -help need no row there and do not show in the
      // usage text.
      if (name == "h" || name == "help") {
        ParseResult help;
        help.kind = ParseResult::Kind::Help;
        return help;
      }
      return Failure("flag provided but not defined: -" + name);
    }
    // A Bool never takes the following argument: in "-version false" the option is set to true,
    // and "false" then ends the parsing as the first non-option.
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
      // The next argument is taken whatever it looks like: "-v -1" sets -1, and "-log_dir -v" sets
      // the directory to "-v". Advancing `i` keeps it from being read again as an option.
      value = args[++i];
    }
    if (std::optional<std::string> reason = SetValue(*def, value, &o)) {
      return Failure("invalid value " + Quote(value) + " for flag -" + name + ": " +
                     *reason);
    }
  }
  return result;
}

bool Apply(const Options& options, std::string* error) {
  // gflags answers with an empty text when it refuses the value. This comes before the logging
  // settings, so the config path stays set even if those fail.
  if (gflags::SetCommandLineOption("config", options.config.c_str()).empty()) {
    *error = "cannot set -config to " + Quote(options.config);
    return false;
  }
  return logging::Apply(options, error);
}

// Gives each option a line with its name and type word, then an indented one with its usage:
// "-max_log_size int" is followed by its text and "(default 1800)". Only String defaults go
// through Quote.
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

// Returns only when the options have parsed and taken effect. Otherwise the process ends here:
// status 0 after a help request, 2 for a bad option or a setting that could not be applied.
Options ParseCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program's name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult r = Parse(args);
  auto write_err = [](const std::string& s) {
    // Written by length and not as a format, since the message can hold a "%" from the user's
    // arguments.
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

}  // namespace tarvic::server
