#pragma once

// The writer of one severity's log file, in glog's place. glog 0.6 heads
// each file it makes with a preamble whose "Log line format" line describes
// glog's own line header, not ours, and has no way to change or drop it: so
// the files are made here, as glog makes them otherwise (names, link to the
// newest, buffering, a new file past -max_log_size), with a preamble that
// describes the lines as they are, and the oldest files removed past
// -log_files_kept (logging/log_retention.hpp). Installed by Init for every severity;
// glog calls it, under its process-wide lock, for each line of that
// severity or a higher one.

#include <glog/logging.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvic::logging {

// What names a log file and heads it.
struct LogFileNames {
  std::string dir;       // the log directory
  std::string program;   // base name of the executable: "tarvic"
  std::string host;      // the machine's name
  std::string user;      // the user's name
  std::string severity;  // "INFO", "WARNING", "ERROR" or "FATAL"
  long pid = 0;
  std::time_t started = 0;  // the process's start, for the running duration
};

// How big a file grows and how many of a severity stay.
struct LogFileLimits {
  std::size_t maxBytes = std::size_t{1800} << 20;  // a new file once one holds this much
  unsigned kept = 10;                              // files kept, this one included; 0: all
};

// The preamble of a file made at `created` (local time, or UTC under
// -log_utc_time): when, on which machine, how long after the start, and the
// format of the lines that follow.
std::string Preamble(const std::tm& created, std::string_view host, long runningSeconds);

class LogFile final : public google::base::Logger {
 public:
  LogFile(LogFileNames names, LogFileLimits limits);
  ~LogFile() override;

  // Makes the file on the first line, named after `timestamp`:
  // DIR/PROGRAM.HOST.USER.log.SEVERITY.yyyymmdd-hhmmss.PID, with the link
  // DIR/PROGRAM.SEVERITY pointing to it; and a new one once the file holds
  // `maxBytes`, at the first line of a later second (the name has no finer
  // stamp), removing the oldest beyond `kept`. Flushes with `force_flush`,
  // after 1 MB, after -logbufsecs, and on the first line of a file.
  void Write(bool force_flush, time_t timestamp, const char* message, size_t message_len) override;
  void Flush() override;
  google::uint32 LogSize() override;

 private:
  void OpenNext(time_t timestamp);
  bool Create(time_t timestamp);
  void FlushLocked();

  const LogFileNames names_;
  const LogFileLimits limits_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  time_t openedAt_ = 0;
  std::size_t length_ = 0;
  std::size_t sinceFlush_ = 0;
  std::chrono::steady_clock::time_point nextFlush_{};
  unsigned failedCreates_ = 0;
};

}  // namespace tarvic::logging
