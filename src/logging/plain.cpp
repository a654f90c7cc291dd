#include "logging/plain.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tarvic::logging {

std::string FormatPlain(const std::tm& local, std::string_view text) {
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(n) + text.size() + 1);
  line.append(stamp, static_cast<size_t>(n));
  line.append(text);
  if (text.empty() || text.back() != '\n') line += '\n';
  return line;
}

void Plain(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string line = FormatPlain(local, text);
  // One write per line; the lock only matters when the kernel takes part of
  // a long line, so that the rest is not cut into by another caller's line.
  static std::mutex* mu = new std::mutex;  // never destroyed
  std::lock_guard lock(*mu);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace tarvic::logging
