#pragma once

// The plain logger: lines on standard error prefixed with the local date and
// time. It carries the HTTP server's own messages and the failures caught by
// the recovery wrapper, apart from the levelled logger's files.

#include <ctime>
#include <string>
#include <string_view>

namespace tarvic::logging {

// "yyyy/mm/dd hh:mm:ss " + text, with a line feed added when text lacks one.
std::string FormatPlain(const std::tm& local, std::string_view text);

// Writes one line, stamped with the current local time, to standard error in
// a single write so that lines of concurrent callers never interleave.
// Thread-safe.
void Plain(std::string_view text);

}  // namespace tarvic::logging
