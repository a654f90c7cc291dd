/*
 * Picks the surplus files of one severity in a log directory and unlinks them. RemoveOldLogFiles
 * lists the directory and passes on the regular files whose names fit; OldLogFiles then chooses
 * among those names without touching the disk. Older cuts names at fixed offsets after the prefix,
 * so it must be given only names that IsLogFileName has accepted.
 */
#include "logging/log_retention.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tarvic::logging {
namespace {

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "yyyymmdd-hhmmss": fixed width, so stamps compare as text.
constexpr std::size_t kStampSize = 15;

// Older first: by stamp, then by process ID as a number.
bool Older(std::string_view a, std::string_view b, std::size_t prefix) {
  const std::string_view stampA = a.substr(prefix, kStampSize);
  const std::string_view stampB = b.substr(prefix, kStampSize);
  if (stampA != stampB) return stampA < stampB;
  const std::string_view pidA = a.substr(prefix + kStampSize + 1);
  const std::string_view pidB = b.substr(prefix + kStampSize + 1);
  // Without leading zeros the shorter number is the smaller: 999 sorts before 1000, where a plain
  // text comparison would put 1000 first.
  if (pidA.size() != pidB.size()) return pidA.size() < pidB.size();
  return pidA < pidB;
}

}  // namespace

std::string LogFilePrefix(std::string_view program, std::string_view host, std::string_view user,
                          std::string_view severity) {
  std::string prefix;
  prefix.append(program).append(".").append(host).append(".").append(user).append(".log.");
  return prefix.append(severity).append(".");
}

bool IsLogFileName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  const std::string_view rest = name.substr(prefix.size());
  // The length test comes first: more than 16 characters puts indexes 8 and 15 in range and leaves
  // at least one for the process ID. Field values are not checked, so month 99 passes.
  return rest.size() > kStampSize + 1 && Digits(rest.substr(0, 8)) && rest[8] == '-' &&
         Digits(rest.substr(9, 6)) && rest[kStampSize] == '.' && Digits(rest.substr(kStampSize + 1));
}

std::vector<std::string> OldLogFiles(const std::vector<std::string>& names, std::string_view prefix,
                                     std::string_view current, unsigned kept) {
  // Also keeps the unsigned `kept - 1` below from wrapping round.
  if (kept == 0) return {};
  std::vector<std::string> others;
  for (const std::string& name : names) {
    if (name != current && IsLogFileName(name, prefix)) others.push_back(name);
  }
  // The current file is one of those kept.
  const std::size_t keepOthers = kept - 1;
  if (others.size() <= keepOthers) return {};
  std::sort(others.begin(), others.end(),
            [&](const std::string& a, const std::string& b) { return Older(a, b, prefix.size()); });
  // Cuts the newest off the sorted end. With `kept` 3 and five others, two of them stay and the
  // three oldest are returned.
  others.resize(others.size() - keepOthers);
  return others;
}

void RemoveOldLogFiles(const std::string& dir, std::string_view prefix, std::string_view current, unsigned kept) {
  if (kept == 0) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int fd = ::dirfd(d);
  std::vector<std::string> files;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (!IsLogFileName(name, prefix)) continue;
    struct stat st {};
    // Not followed: a link named like a log file is not one of ours.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      files.emplace_back(name);
    }
  }
  // Runs after the read loop, so the directory is not changed while it is being listed, and before
  // closedir, which also closes `fd`.
  for (const std::string& name : OldLogFiles(files, prefix, current, kept)) ::unlinkat(fd, name.c_str(), 0);
  ::closedir(d);
}

}  // namespace tarvic::logging
