/*
 * Parses the command line into Options, derives each socket's source address and channel from its
 * index, and supplies the event loops, timing and JSON text a run is built from. ParseOptions
 * looks arguments up in a flag table whose entries write straight into the caller's Options, and
 * Usage prints the same table, so help and parser stay in step. Workers are built first, then
 * given work and a stop condition, and Run blocks until Stop has reached the io_contexts. Progress
 * maps a counters file that must already exist at its full size.
 */
#include "runtime.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace bench {

namespace {

struct Flag {
  const char* name;
  std::function<bool(const std::string&)> set;
  const char* help;
};

// The setter keeps a reference, so the Options object must outlive it. stod and stoll stop at the
// first character they cannot use, and comparing used with the length turns that into a failure:
// "12x" converts to 12 with used 2, but its length is 3. Empty or non-numeric text throws and also
// gives false. The field may already be overwritten when the answer is false.
template <class T>
std::function<bool(const std::string&)> Number(T& field) {
  return [&field](const std::string& v) {
    try {
      std::size_t used = 0;
      if constexpr (std::is_floating_point_v<T>) {
        field = T(std::stod(v, &used));
      } else {
        field = T(std::stoll(v, &used));
      }
      return used == v.size();
    } catch (...) {
      return false;
    }
  };
}

std::function<bool(const std::string&)> Text(std::string& field) {
  return [&field](const std::string& v) {
    field = v;
    return true;
  };
}

// The entries are bound to the fields of o, so the table is valid only while o lives. A new option
// needs an entry here to be both accepted and listed in the help.
std::vector<Flag> Flags(Options& o) {
  return {
      {"server", Text(o.server), "host:port of the server under test (publish: a comma-separated list, taken in turn)"},
      {"key", Text(o.key), "application key"},
      {"secret", Text(o.secret), "application secret (signatures, channel auth)"},
      {"app-id", Text(o.appID), "application ID (events API)"},
      {"threads", Number(o.threads), "worker threads of this process"},
      {"sockets", Number(o.sockets), "sockets to open (subscribe, idle, burst)"},
      {"source-net", Text(o.sourceNet), "first three parts of the source addresses"},
      {"source-first", Number(o.sourceFirst), "first source address NET.N (0: let the kernel choose)"},
      {"source-last", Number(o.sourceLast), "last source address NET.N"},
      {"source-offset", Number(o.sourceOffset), "start of this process in the source rotation"},
      {"channel", Text(o.channel), "channel name, or prefix with --channels"},
      {"channels", Number(o.channels), "spread over this many channels NAME-i"},
      {"channel-offset", Number(o.channelOffset), "offset of this process in the channel spread"},
      {"slow-fraction", Number(o.slowFraction), "share of sockets that stop reading once subscribed"},
      {"connect-concurrency", Number(o.connectConcurrency), "handshakes in progress at once"},
      {"hold", Number(o.holdSeconds), "idle: seconds to hold after subscribing (0: until signalled)"},
      {"max-seconds", Number(o.maxSeconds), "stop by itself after this many seconds"},
      {"rate", Number(o.rate), "publish: events per second (0: as fast as possible)"},
      {"duration", Number(o.durationSeconds), "publish, presence: seconds of load; burst: seconds to wait for the greetings"},
      {"count", Number(o.count), "publish: events at most (0: no limit)"},
      {"connections", Number(o.connections), "publish: keep-alive HTTP connections"},
      {"payload", Number(o.payload), "publish: padding bytes in each event's data"},
      {"progress", Text(o.progressPath), "shared counters file"},
      {"progress-slot", Number(o.progressSlot), "receiver: its slot in the counters file"},
      {"progress-slots", Number(o.progressSlots), "publisher: slots to add up"},
      {"expect", Number(o.expect), "publisher: deliveries expected per event"},
      {"window", Number(o.window), "publisher: events in flight at most (0: no window)"},
      {"members", Number(o.members), "presence: members holding the channel"},
      {"churners", Number(o.churners), "presence: sockets joining and leaving in a loop (0: hold the members until signalled)"},
      {"user-offset", Number(o.userOffset), "presence: first user number of this process"},
  };
}

std::mutex printMutex;

}  // namespace

std::string Usage() {
  // A default Options is enough, since only names and help texts are read and no setter is called.
  Options o;
  std::string out =
      "usage: tarvic_loadgen MODE [--flag=value ...]\n"
      "modes: subscribe (receive events, report latency), idle (hold sockets, report connects/s),\n"
      "       publish (signed HTTP publishes), presence (joins and leaves on a presence channel),\n"
      "       burst (sockets connecting at once, report the time to each greeting)\n";
  for (const auto& f : Flags(o)) out += std::string("  --") + f.name + ": " + f.help + "\n";
  return out;
}

bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
  if (argc < 2) {
    error = "no mode";
    return false;
  }
  o.mode = argv[1];
  auto flags = Flags(o);
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      error = "not a flag: " + arg;
      return false;
    }
    arg = arg.substr(2);
    std::string value;
    // Only the first '=' splits, so --key=a=b gives the value a=b. Without '=', the next argument
    // is consumed as the value even if it starts with "--".
    auto eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      error = "no value for --" + arg;
      return false;
    }
    bool found = false;
    for (auto& f : flags) {
      if (arg == f.name) {
        found = true;
        if (!f.set(value)) {
          error = "bad value for --" + arg + ": " + value;
          return false;
        }
      }
    }
    if (!found) {
      error = "unknown flag --" + arg;
      return false;
    }
  }
  // Later code leans on these floors: Workers::Run uses worker 0 unconditionally, and
  // SourceAddress takes a remainder by a span that must be at least 1.
  if (o.threads < 1) o.threads = 1;
  if (o.sourceLast < o.sourceFirst) o.sourceLast = o.sourceFirst;
  if (o.channels < 1) o.channels = 1;
  if (o.connections < 1) o.connections = 1;
  if (o.connectConcurrency < 1) o.connectConcurrency = 1;
  return true;
}

std::uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

double CpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int CoresGiven() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the mask cannot be read, hardware_concurrency stands in; it may return 0, which is why
  // CpuJson tests given > 0.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return int(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

asio::ip::address SourceAddress(const Options& o, int index) {
  if (o.sourceFirst <= 0) return asio::ip::address_v4::any();
  int span = o.sourceLast - o.sourceFirst + 1;
  int last = o.sourceFirst + (index + o.sourceOffset) % span;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(o.sourceNet + "." + std::to_string(last), ec);
  return ec ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address(addr);
}

// A single channel keeps its plain name. With 4 channels and offset 3, index 6 gives (6 + 3) % 4 =
// 1, hence "bench-1".
std::string ChannelFor(const Options& o, int index) {
  if (o.channels <= 1) return o.channel;
  return o.channel + "-" + std::to_string((index + o.channelOffset) % o.channels);
}

bool Progress::Open(const std::string& path, int slots, std::string& error) {
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) {
    error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  // Three slots need 3 * 8 * 8 = 192 bytes. The length is checked before mapping because touching
  // pages beyond the end of a mapped file raises SIGBUS.
  std::size_t size = std::size_t(slots) * kStride * sizeof(std::uint64_t);
  struct stat st;
  if (fstat(fd, &st) != 0 || std::size_t(st.st_size) < size) {
    ::close(fd);
    error = path + " is smaller than its slots";
    return false;
  }
  // MAP_SHARED lets other processes that map the file see the additions. The mapping outlives the
  // descriptor, which can be closed at once.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    error = "mmap " + path + ": " + std::strerror(errno);
    return false;
  }
  // Set only on success, so after a failed Open, Ready stays false and Add does nothing.
  base_ = static_cast<std::uint64_t*>(p);
  slots_ = slots;
  return true;
}

// Slots are read one after another without a lock, so the sum is not a snapshot of one instant
// while receivers are adding.
std::uint64_t Progress::Sum() const {
  std::uint64_t sum = 0;
  for (int i = 0; i < slots_; ++i) sum += std::atomic_ref<std::uint64_t>(base_[i * kStride]).load(std::memory_order_relaxed);
  return sum;
}

// The work guard keeps run() from returning when a context has nothing pending, so an idle worker
// waits for Stop. Holding each Worker by unique_ptr fixes its address, which threads and launchers
// keep pointers to.
Workers::Workers(int n) {
  for (int i = 0; i < n; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    guards_.push_back(asio::make_work_guard(workers_.back()->ctx));
  }
}

// Joining before returning is what lets the caller read the workers' plain counters and histograms
// without locks.
void Workers::Run() {
  for (std::size_t i = 1; i < workers_.size(); ++i) {
    workers_[i]->thread = std::thread([w = workers_[i].get()] { w->ctx.run(); });
  }
  workers_[0]->ctx.run();
  for (std::size_t i = 1; i < workers_.size(); ++i) workers_[i]->thread.join();
}

// Handlers may call this from any worker, since io_context::stop is thread-safe. Handlers still
// queued are left unrun.
void Workers::Stop() {
  for (auto& w : workers_) w->ctx.stop();
}

// Each handler holds a shared_ptr to its own signal set or timer, because destroying that object
// would cancel the wait. A cancelled wait reports an error code and must not stop the run. The
// Workers object is captured by reference and has to outlive both waits.
void StopOnSignalOrAfter(Workers& w, double seconds) {
  auto signals = std::make_shared<asio::signal_set>(w[0].ctx, SIGINT, SIGTERM);
  signals->async_wait([&w, signals](const boost::system::error_code& ec, int) {
    if (!ec) w.Stop();
  });
  auto timer = std::make_shared<asio::steady_timer>(w[0].ctx);
  timer->expires_after(std::chrono::milliseconds(std::int64_t(seconds * 1000)));
  timer->async_wait([&w, timer](const boost::system::error_code& ec) {
    if (!ec) w.Stop();
  });
}

void PrintLine(const std::string& json) {
  std::lock_guard hold(printMutex);
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Returns bare members without braces, for splicing into a larger object. With 3.4 CPU seconds
// over 2 wall seconds, util is 1.7; with 2 threads on 8 cores, given is 2 and the threshold 0.8 *
// 2 = 1.6, so the generator counts as saturated.
std::string CpuJson(double cpuSeconds, double wallSeconds, int threads) {
  int given = std::min(CoresGiven(), threads);
  double util = wallSeconds > 0 ? cpuSeconds / wallSeconds : 0;
  bool saturated = given > 0 && util > 0.8 * given;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "\"cpu_seconds\":%.3f,\"cpu_wall_seconds\":%.3f,\"cpu_cores_used\":%.3f,\"cpu_cores_given\":%d,"
                "\"affinity_cores\":%d,\"generator_saturated\":%s",
                cpuSeconds, wallSeconds, util, given, CoresGiven(), saturated ? "true" : "false");
  return buf;
}

std::string ErrorsJson(const std::map<std::string, int>& errors) {
  std::string out = "{";
  for (const auto& [e, n] : errors) {
    if (out.size() > 1) out += ",";
    out += JsonString(e) + ":" + std::to_string(n);
  }
  return out + "}";
}

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace bench
