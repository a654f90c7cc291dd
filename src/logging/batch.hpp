#pragma once

// Lines for one log file gathered in memory and handed to glog's file writer
// in batches. glog calls a file's writer under its one process-wide lock, and
// its writer looks up the process ID and writes to the file there: with every
// worker logging each publish, the workers queued on that lock. This writer
// only appends to memory under it; a batch goes on to glog's writer when it
// is full (by the log thread, outside glog's lock), when a line must be seen
// at once, and on every flush.
//
// When the file falls behind (a slow disk), a writer that finds eight
// batches pending writes them itself, waiting as it waited for glog's own
// writer, so that memory stays bounded.
//
// What reaches the file is unchanged: the same bytes in the same order, the
// first line at once (glog flushes the new file's first line), later lines
// within the flush period, lines of a higher severity (which glog writes
// through at once) at once with everything before them.
//
// With logging::Info in front of it, an INFO line from four threads costs
// about a fifth of glog's own path; figures in bench/README.md, "Why these
// pieces are our own".

#include <glog/logging.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace tarvic::logging {

class BatchedLog final : public google::base::Logger {
 public:
  // `file` is glog's writer for the file; it stays glog's. `full` is called
  // (under glog's lock, so it must be quick) when `batchBytes` are pending.
  BatchedLog(google::base::Logger* file, std::size_t batchBytes, std::function<void()> full);

  void Write(bool force_flush, time_t timestamp, const char* message, size_t message_len) override;
  void Flush() override;
  google::uint32 LogSize() override;

  // Hands what is pending to the file's writer, without flushing it.
  void Drain();

 private:
  // With drain_ held: takes the pending lines and writes them on.
  void DrainLocked(bool force);

  google::base::Logger* file_;
  std::size_t batchBytes_;
  std::function<void()> full_;
  std::mutex drain_;    // one batch at a time, in order; taken before pending_
  std::mutex pending_;  // held only to append or to take the lines
  std::string lines_;
  std::string writing_;    // the batch on its way, under drain_ (keeps its capacity)
  time_t firstStamp_ = 0;  // of the first pending line: names a file made for the batch
  bool started_ = false;   // the first line has been written through
  bool signalled_ = false; // `full` called since the last drain
};

}  // namespace tarvic::logging
