#pragma once

// The process-wide levelled logger: glog with our line header, our verbosity
// decision, batched INFO lines with a periodic flush, a FATAL handler and a
// checked log directory.
//
// Code logs with glog's own macros (LOG(INFO), LOG(ERROR), LOG(FATAL)) and
// with TARVIC_VLOG(level) for verbose lines.

#include <glog/logging.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvic::logging {

// One "pattern=N" item of -vmodule. N is always positive: items with N = 0
// are dropped when the option is parsed.
struct VmoduleItem {
  std::string pattern;
  int32_t level = 0;

  bool operator==(const VmoduleItem&) const = default;
};

// Sets -v and the -vmodule items that VerboseOn consults. Called once by the
// command-line parser; safe to call while other threads log.
void SetVerbosity(int32_t v, std::vector<VmoduleItem> items);

// True when a verbose line of `level` written from source file `file`
// (a path, typically __FILE__) is to be logged: -v is at least `level`, or
// the first -vmodule item whose pattern matches the file's base name without
// extension has N at least `level`. Patterns holding any of \ * ? [ ] are
// shell patterns (fnmatch), others are compared literally. Costs two atomic
// loads and no string work when -v is below `level` and -vmodule is empty.
bool VerboseOn(int level, const char* file);

// The part of a source path that -vmodule patterns are matched against:
// "src/webhooks/webhooks.cpp" -> "webhooks".
std::string_view ModuleName(std::string_view file);

// True when one -vmodule pattern matches a module name (see VerboseOn).
bool PatternMatches(std::string_view pattern, std::string_view module);

// Sets -log_backtrace_at: "file:N" (a base name and a line) or empty. A log
// call at that line is followed, on the lines after its own, by the stack
// trace of the call. glog's own handling is kept off, as it puts the trace
// between the header and the message. Called by the command-line parser,
// before Init.
void SetBacktraceAt(std::string_view fileLine);

// Sets -log_files_kept: how many files of each severity stay in the log
// directory (0: all). Called by the command-line parser, before Init.
void SetLogFilesKept(int32_t kept);

// Sets -log_event_data, and tells whether the INFO line of a publish carries
// the event's data or only its size (the data is the tenants' content).
void SetLogEventData(bool on);
bool LogEventData();

// The fields of one line header. `month` is 1 to 12.
struct PrefixFields {
  char severity = 'I';  // I, W, E or F
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int usec = 0;
  long pid = 0;
  std::string_view file;  // a base name is expected; a path is cut to it
  int line = 0;
};

// The header as it stands before the message,
// "Lmmdd hh:mm:ss.uuuuuu PPPPPPP file:line] ", the process ID right-aligned
// in seven columns.
std::string FormatPrefix(const PrefixFields& fields);

// The outcome of choosing the log directory.
struct LogDirChoice {
  bool ok = false;
  std::string dir;      // when ok
  std::string error;    // when not: the whole line for standard error, no line feed
  std::string warning;  // when ok in place of a -log_dir that failed: why, naming both
};

// Tries `log_dir` when non-empty, then `tmpdir` when non-null and non-empty,
// else "/tmp", by creating and removing a file in each; the first that works
// wins.
LogDirChoice ChooseLogDir(std::string_view log_dir, const char* tmpdir);

// Initialises glog after the command line has been applied: checks the log
// directory unless -logtostderr (on failure one line on standard error and
// exit status 2; a -log_dir given and passed over, one WARNING line there
// and in the files), installs the header, the FATAL handler (stack trace,
// flush, exit status 255) and the -log_backtrace_at trace, and with log
// files our file writers (logging/log_file.hpp), the batching of the INFO
// file (logging/batch.hpp) and the thread that writes its batches and
// flushes every 30 seconds; that thread also writes, once a minute, what
// the line limits left out (logging/limit.hpp).
void Init(const char* argv0);

// Writes the count of lines the limits left out since the last one
// (logging/limit.hpp), then the buffered lines of every log file: for a
// process about to end.
void Flush();

// Writes an INFO line as LOG(INFO) << message would from `file`:`line`, for
// the lines written on every request. While INFO lines go to the INFO file
// alone (the usual options) the line is made here and added to that file's
// batch, past glog's per-line work (its stream, its time conversions, its
// process-wide lock); with other options it goes through glog.
void Info(const char* file, int line, std::string_view message);

}  // namespace tarvic::logging

// A verbose line: TARVIC_VLOG(1) << "..."; written at INFO when VerboseOn.
// The stream expression is not evaluated when the line is off.
#define TARVIC_VLOG(level) \
  LOG_IF(INFO, ::tarvic::logging::VerboseOn((level), __FILE__))
