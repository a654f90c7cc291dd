#pragma once

// The process_* families as Prometheus client libraries name them, read
// from /proc/self when /metrics is scraped: memory, descriptors, CPU time
// and the start time. The parsers are apart so that they are tested on
// fixed texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvic::metrics {

// The fields of /proc/self/stat the families need, in the kernel's units.
struct ProcStat {
  std::uint64_t utimeTicks = 0;
  std::uint64_t stimeTicks = 0;
  std::uint64_t startTicks = 0;  // since boot
  std::uint64_t vsizeBytes = 0;
  std::uint64_t rssPages = 0;
};

// The process name (field 2) is in parentheses and may hold spaces and
// parentheses of its own: the fields after it are counted from the last ")".
std::optional<ProcStat> ParseStat(std::string_view text);

// The soft "Max open files" of /proc/self/limits; 0 for "unlimited".
std::optional<std::uint64_t> ParseMaxOpenFiles(std::string_view text);

// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
std::optional<std::uint64_t> ParseBootTime(std::string_view text);

// The families, with HELP and TYPE; a family whose source cannot be read is
// left out.
std::string RenderProcess();

}  // namespace tarvic::metrics
