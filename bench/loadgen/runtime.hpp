// What every mode of the load generator shares: its options, the worker
// threads (one io_context each; a socket lives on one worker), the clock,
// CPU accounting, the progress counters shared with other processes, and
// the report line.
#pragma once

#include "histogram.hpp"

#include <boost/asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Options {
  std::string mode;                // subscribe | idle | publish | presence | burst
  std::string server = "127.0.0.1:6001";
  std::string key = "bench-key";
  std::string secret = "bench-secret";
  std::string appID = "1";
  int threads = 1;
  // Sockets.
  int sockets = 1000;
  std::string sourceNet = "127.0.0";  // sources NET.FIRST .. NET.LAST
  int sourceFirst = 2;             // 0: no bind, the kernel chooses
  int sourceLast = 9;
  int sourceOffset = 0;            // where this process starts in the rotation
  std::string channel = "bench";
  int channels = 1;                // >1: socket i takes channel "NAME-(i % channels)"
  int channelOffset = 0;           // added to i before the modulo (sharding)
  double slowFraction = 0;         // this share of sockets stops reading once subscribed
  int connectConcurrency = 256;    // handshakes in progress at once, per process
  double holdSeconds = 0;          // idle: hold this long after all are subscribed (0: until signalled)
  double maxSeconds = 300;         // every run stops by itself after this
  // Publishing.
  double rate = 0;                 // events per second; 0: as fast as the window allows
  double durationSeconds = 5;      // burst: how long to wait for the greetings
  std::uint64_t count = 0;         // 0: no limit but the duration
  int connections = 1;             // keep-alive HTTP connections
  int payload = 40;                // bytes of padding in each event's data
  std::string progressPath;        // shared counters file
  int progressSlot = -1;           // this receiver's slot
  int progressSlots = 0;           // publisher: slots to add up
  double expect = 0;               // publisher: deliveries expected per event
  double window = 0;               // publisher: events in flight at most (0: no window)
  // Presence.
  int members = 100;
  int churners = 32;
  int userOffset = 0;              // first user number of this process (sharded members)
};

bool ParseOptions(int argc, char** argv, Options& o, std::string& error);
std::string Usage();

std::uint64_t NowNs();  // CLOCK_MONOTONIC, comparable across processes
double CpuSeconds();    // user + system of this process
int CoresGiven();       // CPUs in this process's affinity mask

asio::ip::address SourceAddress(const Options& o, int index);
std::string ChannelFor(const Options& o, int index);

// Counters in a small shared file: receivers add what they got, the
// publisher adds them up to keep a bounded number of events in flight.
class Progress {
 public:
  static constexpr int kStride = 8;  // one cache line per slot
  bool Open(const std::string& path, int slots, std::string& error);
  void Add(int slot, std::uint64_t n) {
    if (base_) std::atomic_ref<std::uint64_t>(base_[slot * kStride]).fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t Sum() const;
  bool Ready() const { return base_ != nullptr; }

 private:
  std::uint64_t* base_ = nullptr;
  int slots_ = 0;
};

struct Worker {
  asio::io_context ctx{1};
  std::thread thread;
  Histogram latency;
  std::uint64_t received = 0;      // events with a time stamp
  std::uint64_t other = 0;         // other messages after subscribing
  std::uint64_t firstNs = 0, lastNs = 0;
};

class Workers {
 public:
  explicit Workers(int n);
  Worker& operator[](std::size_t i) { return *workers_[i]; }
  std::size_t size() const { return workers_.size(); }
  void Run();   // runs workers 1.. on their threads and 0 on the caller's, until Stop
  void Stop();

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
};

// Stops the run on SIGINT/SIGTERM and after `seconds`.
void StopOnSignalOrAfter(Workers& w, double seconds);

// One line of JSON on standard output, flushed.
void PrintLine(const std::string& json);

// The CPU part of a report: seconds used in the measured interval, the
// cores this process could use, and whether it used most of them (then the
// run measured the generator rather than the server).
std::string CpuJson(double cpuSeconds, double wallSeconds, int threads);

std::string JsonString(std::string_view s);

// {"reason":count,...}
std::string ErrorsJson(const std::map<std::string, int>& errors);

int RunSubscribe(const Options& o);
int RunPublish(const Options& o);
int RunPresence(const Options& o);
int RunBurst(const Options& o);

}  // namespace bench
