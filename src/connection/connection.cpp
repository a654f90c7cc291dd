/*
 * Holds the outgoing frames of one socket between the threads that publish and the writer that
 * drains them. Publish and PublishControl queue under lock_ and wake the socket only when no
 * writer is active; the writer then calls Take until it returns false, passing the bytes written
 * so far. backlog_ therefore also counts frames taken but not yet reported as written. Waking and
 * logging happen after lock_ is released.
 */
#include "connection/connection.hpp"

#include "connection/wake_queue.hpp"

#include <glog/logging.h>

#include <algorithm>

namespace tarvic::connection {

Frame MakeFrame(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

Connection::Connection(std::string socketID, std::weak_ptr<Socket> socket, WakeQueue* wakes, std::size_t maxQueueBytes)
    : SocketID(std::move(socketID)), maxQueueBytes_(maxQueueBytes), socket_(std::move(socket)), wakes_(wakes) {}

void Connection::Publish(const Frame& frame) {
  bool wake = false;
  {
    std::unique_lock hold(lock_);
    if (closing_) {
      bool report = closeSent_ && !failureLogged_;
      // WriteFailed takes lock_ itself, so it must be released first. It checks failureLogged_
      // again, which keeps racing publishers to one log line.
      hold.unlock();
      if (report) WriteFailed("websocket: close sent");
      return;
    }
    // With nothing outstanding, a frame of any size is accepted, so one larger than the limit can
    // still be sent. Otherwise the sum may reach the limit but not pass it: with a limit of 1000
    // and a backlog of 900, 100 bytes fit and 101 mark the consumer slow.
    if (backlog_ > 0 && backlog_ + frame->size() > maxQueueBytes_) {
      // A slow consumer: drop its backlog and let its own task close it.
      slow_.store(true, std::memory_order_release);
      closing_ = true;
      queue_.clear();
      control_.clear();
      wake = true;
    } else {
      queue_.push_back(frame);
      backlog_ += frame->size();
      // Only the change from idle to active wakes: three frames queued before the writer runs
      // cause one wake.
      wake = !writerActive_;
      writerActive_ = true;
    }
  }
  if (wake) WakeUnlocked();
}

// Checks neither closing_ nor the limit, so control frames are queued even while closing. Their
// bytes still count towards the limit that Publish applies.
void Connection::PublishControl(const Frame& frame) {
  bool wake = false;
  {
    std::lock_guard hold(lock_);
    control_.push_back(frame);
    backlog_ += frame->size();
    wake = !writerActive_;
    writerActive_ = true;
  }
  if (wake) WakeUnlocked();
}

bool Connection::Take(std::vector<Frame>& control, std::vector<Frame>& messages, std::size_t written) {
  std::lock_guard hold(lock_);
  // Clamped because the subtraction is unsigned and would wrap to a huge backlog.
  backlog_ = written > backlog_ ? 0 : backlog_ - written;
  if (control_.empty() && queue_.empty()) {
    // Going idle under the same lock as the empty check loses no wake: a frame is either seen here
    // or its publisher finds writerActive_ false.
    writerActive_ = false;
    return false;
  }
  // Both vectors must come in empty, since the swap puts whatever they hold into the queues.
  control.swap(control_);
  messages.swap(queue_);
  writerActive_ = true;
  return true;
}

// Drops waiting messages but leaves control_ to be sent. closeSent_ is sticky: a later call with
// false does not undo it.
void Connection::MarkClosing(bool closeSent) {
  std::lock_guard hold(lock_);
  queue_.clear();
  closing_ = true;
  closeSent_ = closeSent_ || closeSent;
}

void Connection::WriteFailed(std::string_view error) {
  {
    std::lock_guard hold(lock_);
    if (failureLogged_) return;
    failureLogged_ = true;
  }
  LOG(ERROR) << "error writing json into Socket, " << error;
}

bool Connection::SlowConsumer() const { return slow_.load(std::memory_order_acquire); }

bool Connection::Closing() const {
  std::lock_guard hold(lock_);
  return closing_;
}

// Keeps joined_ free of duplicates, so that Left need erase only one entry.
void Connection::Joined(std::string_view channel) {
  std::lock_guard hold(lock_);
  if (std::find(joined_.begin(), joined_.end(), channel) == joined_.end()) joined_.emplace_back(channel);
}

void Connection::Left(std::string_view channel) {
  std::lock_guard hold(lock_);
  auto it = std::find(joined_.begin(), joined_.end(), channel);
  if (it != joined_.end()) joined_.erase(it);
}

std::vector<std::string> Connection::JoinedChannels() const {
  std::lock_guard hold(lock_);
  return joined_;
}

void Connection::Shutdown() {
  if (auto socket = socket_.lock()) socket->Shutdown();
}

// Call without holding lock_. Does nothing without a wake queue or once the socket is gone.
void Connection::WakeUnlocked() {
  if (!wakes_) return;
  if (auto socket = socket_.lock()) WakeBatch::Wake(*wakes_, std::move(socket));
}

std::shared_ptr<Connection> New(std::string socketID, std::weak_ptr<Socket> socket, WakeQueue* wakes,
                                std::size_t maxQueueBytes) {
  LOG(INFO) << "Creating a new Subscriber " << socketID;
  return std::make_shared<Connection>(std::move(socketID), std::move(socket), wakes, maxQueueBytes);
}

}  // namespace tarvic::connection
