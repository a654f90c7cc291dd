/*
 * Gathers log lines in memory and passes them on in batches. Write appends under pending_ and lets
 * go of it before it takes drain_; DrainLocked swaps the buffers under pending_ and writes with
 * only drain_ held, so other threads can append during a slow write.
 */
#include "logging/batch.hpp"

#include <utility>

namespace tarvic::logging {

BatchedLog::BatchedLog(google::base::Logger* file, std::size_t batchBytes, std::function<void()> full)
    : file_(file), batchBytes_(batchBytes), full_(std::move(full)) {}

void BatchedLog::Write(bool force_flush, time_t timestamp, const char* message, size_t message_len) {
  bool through = force_flush;
  bool full = false;
  {
    std::lock_guard hold(pending_);
    if (lines_.empty()) firstStamp_ = timestamp;
    lines_.append(message, message_len);
    if (!started_) {
      started_ = true;
      through = true;
    }
    // With batchBytes_ at 1000, the line that brings the total to 1000 signals once, and from 8000
    // on the caller drains by itself.
    if (lines_.size() >= 8 * batchBytes_) through = true;
    if (!through && !signalled_ && lines_.size() >= batchBytes_) {
      signalled_ = true;
      full = true;
    }
  }
  if (through) {
    std::lock_guard hold(drain_);
    DrainLocked(force_flush);
  } else if (full) {
    full_();
  }
}

void BatchedLog::Flush() {
  std::lock_guard hold(drain_);
  DrainLocked(false);
  file_->Flush();
}

google::uint32 BatchedLog::LogSize() { return file_->LogSize(); }

void BatchedLog::Drain() {
  std::lock_guard hold(drain_);
  DrainLocked(false);
}

void BatchedLog::DrainLocked(bool force) {
  time_t stamp;
  {
    std::lock_guard hold(pending_);
    writing_.swap(lines_);
    stamp = firstStamp_;
    signalled_ = false;
  }
  if (!writing_.empty()) file_->Write(force, stamp, writing_.data(), writing_.size());
  writing_.clear();
}

}  // namespace tarvic::logging
