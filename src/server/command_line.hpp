#pragma once

// The command line: -config, -port_file, -version, -check_config, -new-app
// and the logger's options, one option set, in the syntax of Go's flag package (one or two dashes,
// "=value" or the next argument, booleans only with "=", parsing stops at
// the first non-option or after "--").

#include <cstdint>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace tarvic::logging {

// Every option's value after parsing; the initialisers are the defaults.
struct Options {
  std::string config = "config.yml";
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
  std::string port_file;  // empty: no file
  bool version = false;   // print the version and exit
  bool check_config = false;  // check the configuration file and exit
  std::string new_app;    // non-empty: print a new application entry of that name and exit
};

struct ParseResult {
  enum class Kind { Options, Help, Error };
  Kind kind = Kind::Options;
  Options options;    // when Options
  std::string error;  // when Error: the message, without the usage text
};

// Parses the arguments after the program name. Pure: no output, no exit, no
// global state touched.
ParseResult Parse(const std::vector<std::string>& args);

// "Usage of tarvic:" and every option, sorted by name, with its usage text
// and non-zero default.
std::string UsageText();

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

// Writes the options into gflags' registry (and the verbosity state of
// VerboseOn). Returns false with `error` set if the registry refuses one.
bool Apply(const Options& options, std::string* error);

// Parses argv, then applies it. On an error writes the message and the usage
// text to standard error and exits with status 2; on -h/-help writes the
// usage text and exits with status 0. Returns the options.
Options ParseCommandLine(int argc, char** argv);

}  // namespace tarvic::logging
