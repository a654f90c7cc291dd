#pragma once

// The command line: -config, -port_file, -version, -check_config, -new-app
// and the logger's options (logging/flags.hpp), one option set, in the
// syntax of Go's flag package (one or two dashes, "=value" or the next
// argument, booleans only with "=", parsing stops at the first non-option or
// after "--").

#include <string>
#include <vector>

#include "logging/flags.hpp"

namespace tarvic::server {

// Every option's value after parsing; the initialisers are the defaults.
struct Options : logging::Settings {
  std::string config = "config.yml";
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

// Writes the options into gflags' registry: -config, then the logger's
// (logging::Apply). Returns false with `error` set if the registry refuses one.
bool Apply(const Options& options, std::string* error);

// Parses argv, then applies it. On an error writes the message and the usage
// text to standard error and exits with status 2; on -h/-help writes the
// usage text and exits with status 0. Returns the options.
Options ParseCommandLine(int argc, char** argv);

}  // namespace tarvic::server
