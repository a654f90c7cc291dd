// INFO lines written from several threads at once, as the workers log every
// publish, one of three ways into the same file writer:
//   tarvic   logging::Info: the header made by hand, the line appended to the
//            INFO file's batch, the batch written by the log thread;
//   batched  glog's LOG(INFO) (its per-line work, under its process-wide
//            lock), the line appended to the batch;
//   glog     glog's LOG(INFO), the line written to the file under glog's lock.
// Prints the wall time per line and lines per second. The figures are in
// bench/README.md.
//
//   tarvic_micro_log tarvic|batched|glog [THREADS] [LINES PER THREAD]

#include "logging/log.hpp"
#include "logging/log_file.hpp"

#include <glog/logging.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A publish's line as the events handler logs it.
constexpr std::string_view kLine =
    R"(Channel bench-fan: {"event":"bench","channel":"bench-fan","data":"{\"t\":1234567890123,\"n\":42}"})";

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "tarvic" && mode != "batched" && mode != "glog") {
    std::fprintf(stderr, "usage: %s tarvic|batched|glog [THREADS] [LINES PER THREAD]\n", argv[0]);
    return 2;
  }
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const int lines = argc > 3 ? std::atoi(argv[3]) : 100000;

  char dir[] = "/tmp/tarvic-micro-log-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  FLAGS_log_dir = dir;
  tarvic::logging::Init(argv[0]);
  if (mode == "glog") {
    // glog's own path: no batch in front of the file writer.
    tarvic::logging::LogFileNames names;
    names.dir = dir;
    names.program = "tarvic_micro_log";
    names.host = "host";
    names.user = "user";
    names.severity = "INFO";
    names.pid = ::getpid();
    names.started = std::time(nullptr);
    google::base::SetLogger(google::GLOG_INFO, new tarvic::logging::LogFile(names, {}));
  }

  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < lines; ++i) {
        if (mode != "tarvic") {
          LOG(INFO) << kLine;
        } else {
          tarvic::logging::Info(__FILE__, __LINE__, kLine);
        }
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& thread : pool) thread.join();
  tarvic::logging::Flush();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double total = static_cast<double>(threads) * lines;
  std::printf("{\"mode\":\"%s\",\"threads\":%d,\"lines\":%.0f,\"seconds\":%.3f,\"ns_per_line\":%.1f,"
              "\"lines_per_second\":%.0f}\n",
              mode.c_str(), threads, total, seconds, seconds * 1e9 / total, total / seconds);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::fflush(stdout);
  std::_Exit(0);  // the log thread and glog are left as they are
}
