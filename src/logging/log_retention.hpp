#pragma once

// The bound on the log directory: when a severity's writer starts a new file,
// the oldest files of that severity beyond -log_files_kept are removed. Only
// this process's own kind of file is touched, by its exact name pattern
// (PROGRAM.HOST.USER.log.SEVERITY.yyyymmdd-hhmmss.PID), and only regular
// files: never a link, a directory, another program's or another host's log,
// or anything else an operator keeps there.

#include <string>
#include <string_view>
#include <vector>

namespace tarvic::logging {

// The name's prefix up to the time stamp: "tarvic.HOST.USER.log.INFO.".
std::string LogFilePrefix(std::string_view program, std::string_view host, std::string_view user,
                          std::string_view severity);

// True when `name` is `prefix` followed by yyyymmdd-hhmmss.PID, digits only.
bool IsLogFileName(std::string_view name, std::string_view prefix);

// Of `names` (a directory's entries), those to remove so that `kept` files of
// the pattern stay, `current` among them whatever its stamp: the oldest by
// time stamp, then process ID. Empty when `kept` is 0.
std::vector<std::string> OldLogFiles(const std::vector<std::string>& names, std::string_view prefix,
                                     std::string_view current, unsigned kept);

// Removes from `dir` what OldLogFiles chooses among its regular files. A file
// that cannot be removed stays; nothing is reported (this runs under the
// logger's lock, with no log to report to).
void RemoveOldLogFiles(const std::string& dir, std::string_view prefix, std::string_view current, unsigned kept);

}  // namespace tarvic::logging
