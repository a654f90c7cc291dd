/*
 * Works out a worker count by starting from the affinity mask and lowering it to the CPU quota of
 * the process's own cgroup. The parsers take text and do no I/O; UsableCPUs reads the files and
 * chains them. A file that can't be read or parsed leaves the affinity count as it is.
 */
#include "io/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvic::io {
namespace {

// The whole text must be digits: from_chars stops at the first other character, so "100x" is
// caught by comparing the end.
std::optional<std::uint64_t> Whole(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned AffinityCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails if the kernel's mask is larger than cpu_set_t, and hardware_concurrency may
  // return 0 when it can't tell.
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace

std::optional<std::string> UnifiedCgroup(std::string_view procSelfCgroup) {
  while (!procSelfCgroup.empty()) {
    auto end = procSelfCgroup.find('\n');
    std::string_view line = procSelfCgroup.substr(0, end);
    procSelfCgroup = end == std::string_view::npos ? std::string_view() : procSelfCgroup.substr(end + 1);
    // Dropping three characters keeps the slash: "0::/a" gives "/a", ready to append to the mount
    // point.
    if (line.starts_with("0::/")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

std::optional<unsigned> QuotaCPUs(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
  auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = Whole(cpuMax.substr(0, space));
  auto period = Whole(cpuMax.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Rounds up: (150000 + 99999) / 100000 is 2. The cap below keeps a huge quota within unsigned.
  const std::uint64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, 1u << 20));
}

unsigned UsableCPUs() {
  unsigned cpus = AffinityCPUs();
  if (auto own = ReadText("/proc/self/cgroup")) {
    if (auto path = UnifiedCgroup(*own)) {
      if (auto cpuMax = ReadText("/sys/fs/cgroup" + *path + "/cpu.max")) {
        if (auto quota = QuotaCPUs(*cpuMax)) cpus = std::min(cpus, *quota);
      }
    }
  }
  return std::max(1u, cpus);
}

}  // namespace tarvic::io
