#include "logging/log_file.hpp"

#include "logging/log_retention.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace tarvic::logging {
namespace {

constexpr std::size_t kFlushBytes = 1000000;
// Lines between two attempts to make a file that could not be made: dropped,
// or added to the full file when there is one.
constexpr unsigned kRetryEvery = 32;

}  // namespace

std::string Preamble(const std::tm& created, std::string_view host, long runningSeconds) {
  if (runningSeconds < 0) runningSeconds = 0;
  char text[512];
  int n = std::snprintf(text, sizeof text,
                        "Log file created at: %04d/%02d/%02d %02d:%02d:%02d\n"
                        "Running on machine: %.*s\n"
                        "Running duration (h:mm:ss): %ld:%02ld:%02ld\n"
                        "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu processid file:line] msg\n",
                        created.tm_year + 1900, created.tm_mon + 1, created.tm_mday, created.tm_hour,
                        created.tm_min, created.tm_sec, static_cast<int>(std::min<std::size_t>(host.size(), 256)),
                        host.data(), runningSeconds / 3600, runningSeconds / 60 % 60, runningSeconds % 60);
  return std::string(text, static_cast<std::size_t>(std::max(n, 0)));
}

LogFile::LogFile(LogFileNames names, LogFileLimits limits) : names_(std::move(names)), limits_(limits) {}

LogFile::~LogFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool LogFile::Create(time_t timestamp) {
  std::tm tm{};
  if (FLAGS_log_utc_time) {
    ::gmtime_r(&timestamp, &tm);
  } else {
    ::localtime_r(&timestamp, &tm);
  }
  char stamp[64];  // room for any field values: the compiler checks it
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d.%ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, names_.pid);
  const std::string prefix = LogFilePrefix(names_.program, names_.host, names_.user, names_.severity);
  const std::string name = prefix + stamp;
  const std::string path = names_.dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(FLAGS_logfile_mode));
  std::FILE* opened = fd < 0 ? nullptr : ::fdopen(fd, "a");
  if (opened == nullptr) {
    std::perror("Could not create log file");
    std::fprintf(stderr, "COULD NOT CREATE LOGFILE '%s'!\n", path.c_str());
    if (fd >= 0) ::close(fd);
    return false;
  }
  // The full file is given up only once its successor exists.
  if (file_ != nullptr) std::fclose(file_);
  file_ = opened;
  openedAt_ = timestamp;
  // Relative, so that the link stays good when the directory moves.
  const std::string link = names_.dir + "/" + names_.program + "." + names_.severity;
  ::unlink(link.c_str());
  if (::symlink(name.c_str(), link.c_str()) != 0) {
    // As glog: a missing link does not stop the logging.
  }
  const std::string preamble = Preamble(tm, names_.host, static_cast<long>(timestamp - names_.started));
  std::fwrite(preamble.data(), 1, preamble.size(), file_);
  length_ = preamble.size();
  sinceFlush_ = preamble.size();
  // The first line of a file is written out at once.
  nextFlush_ = {};
  RemoveOldLogFiles(names_.dir, prefix, name, limits_.kept);
  return true;
}

void LogFile::OpenNext(time_t timestamp) {
  if (failedCreates_ > 0 && failedCreates_++ % kRetryEvery != 0) return;
  failedCreates_ = Create(timestamp) ? 0 : 1;
}

void LogFile::Write(bool force_flush, time_t timestamp, const char* message, size_t message_len) {
  std::lock_guard hold(mu_);
  const bool full = file_ != nullptr && length_ >= limits_.maxBytes && timestamp != openedAt_;
  // An empty write is glog's way to flush every file: it makes none.
  if ((file_ == nullptr || full) && message_len > 0) OpenNext(timestamp);
  if (file_ == nullptr) return;
  std::fwrite(message, 1, message_len, file_);
  length_ += message_len;
  sinceFlush_ += message_len;
  if (force_flush || sinceFlush_ >= kFlushBytes || std::chrono::steady_clock::now() >= nextFlush_) FlushLocked();
}

void LogFile::Flush() {
  std::lock_guard hold(mu_);
  FlushLocked();
}

void LogFile::FlushLocked() {
  if (file_ == nullptr) return;
  std::fflush(file_);
  sinceFlush_ = 0;
  nextFlush_ = std::chrono::steady_clock::now() + std::chrono::seconds(FLAGS_logbufsecs);
}

google::uint32 LogFile::LogSize() {
  std::lock_guard hold(mu_);
  return static_cast<google::uint32>(length_);
}

}  // namespace tarvic::logging
