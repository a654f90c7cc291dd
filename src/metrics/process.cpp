/*
 * Builds the process_* families afresh at each call from files under /proc and keeps nothing in
 * between. RenderProcess reads the texts, the parsers turn them into numbers or nullopt, and
 * Family appends a family only once its number is known. A source that fails thus costs only the
 * families that rest on it: four need /proc/self/stat, and the start time needs /proc/stat as
 * well.
 */
#include "metrics/process.hpp"

#include "metrics/text.hpp"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarvic::metrics {
namespace {

// The whole word must be digits: "", "-1", "12kB" and a number past 64 bits all give nullopt,
// never a partial value.
std::optional<std::uint64_t> Whole(std::string_view word) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return n;
}

// The words are views into `text`, so the caller must keep that text alive while using them.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    // At trailing blanks the second scan finds nothing; without this test an empty word would be
    // added.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Read to the end of the stream rather than by file size, because files under /proc report a size
// of 0.
std::optional<std::string> ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::uint64_t> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Descriptors are listed by number, so a leading dot marks only the entries "." and "..".
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

void Family(std::string& out, const char* name, const char* type, const char* help, const std::string& value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " + value +
         "\n";
}

}  // namespace

std::optional<ProcStat> ParseStat(std::string_view text) {
  auto close = text.rfind(')');
  // Without any "(" find returns npos, which is greater than `close`, so this one comparison also
  // rejects that case.
  if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
  // Field 3 (the state) is the first word after the name.
  auto words = Words(text.substr(close + 1));
  // Field n is words[n - 3], as the words start at field 3: field 14 is words[11]. A text that
  // ends too early gives nullopt instead of a read past the end.
  auto field = [&](std::size_t n) { return n - 3 < words.size() ? Whole(words[n - 3]) : std::nullopt; };
  auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *start, *vsize, *rss};
}

std::optional<std::uint64_t> ParseMaxOpenFiles(std::string_view text) {
  constexpr std::string_view kLabel = "Max open files";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // A last line without a line feed moves `at` to the end, which stops the loop.
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.starts_with(kLabel)) continue;
    // After the label come the soft limit, the hard limit and the unit: "1024 4096 files" gives
    // 1024.
    auto words = Words(line.substr(kLabel.size()));
    if (words.empty()) return std::nullopt;
    if (words[0] == "unlimited") return 0;
    return Whole(words[0]);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ParseBootTime(std::string_view text) {
  auto words = Words(text);
  // Stops one word short of the end, so that a value always follows the name.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "btime") return Whole(words[i + 1]);
  }
  return std::nullopt;
}

std::string RenderProcess() {
  std::string out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto pageBytes = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  auto stat = ReadAll("/proc/self/stat");
  auto parsed = stat ? ParseStat(*stat) : std::nullopt;
  if (parsed) {
    Family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           Number(static_cast<double>(parsed->utimeTicks + parsed->stimeTicks) / ticks));
    Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
           std::to_string(parsed->vsizeBytes));
    Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           std::to_string(parsed->rssPages * pageBytes));
    auto boot = ReadAll("/proc/stat");
    // The start is counted in ticks since boot, so the boot time is added: btime 1700000000 and
    // 12345 ticks at 100 per second give 1700000123.45.
    if (auto btime = boot ? ParseBootTime(*boot) : std::nullopt) {
      Family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
             Number(static_cast<double>(*btime) + static_cast<double>(parsed->startTicks) / ticks));
    }
  }
  if (auto open = OpenDescriptors()) {
    Family(out, "process_open_fds", "gauge", "Number of open file descriptors.", std::to_string(*open));
  }
  auto limits = ReadAll("/proc/self/limits");
  if (auto max = limits ? ParseMaxOpenFiles(*limits) : std::nullopt) {
    // ParseMaxOpenFiles returns 0 for "unlimited", which is shown as +Inf.
    Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           *max == 0 ? std::string("+Inf") : std::to_string(*max));
  }
  return out;
}

}  // namespace tarvic::metrics
