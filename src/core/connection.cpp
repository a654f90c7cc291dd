/*
 * Queues the outgoing frames of one socket: publishers add them under the lock and the socket's
 * writer takes them in batches through Take. The lock also guards backlog_, the bytes not yet
 * reported as written, and writerActive_, which tells a publisher whether the writer needs a wake.
 * A message or pong that would pass the byte bound marks the connection slow, drops what is queued
 * and refuses later messages. Wakes and failure logs happen only after the lock is released.
 */
#include "core/connection.hpp"

#include "core/wake_queue.hpp"
#include "logging/limit.hpp"
#include "protocol/websocket_frame.hpp"

#include <glog/logging.h>

#include <algorithm>
#include <optional>

namespace tarvic::core {

Frame MakeFrame(std::string bytes) { return std::make_shared<const std::string>(std::move(bytes)); }

// The frames that go ahead of messages: the pending pong's payload, then
// the rest.
struct Connection::Control {
  std::optional<std::string> pong;
  std::vector<Frame> frames;
};

namespace {

// The pong is counted at its full frame size, both when added and when replaced, so that the two
// cancel out.
std::size_t PongSize(std::string_view payload) { return protocol::FrameHeaderSize(payload.size()) + payload.size(); }

}  // namespace

// The socket is held weakly, so a connection still listed in a channel does not keep it alive.
Connection::Connection(std::string socketID, std::weak_ptr<Socket> socket, WakeQueue* wakes, std::size_t maxQueueBytes)
    : SocketID(socketID), maxQueueBytes_(maxQueueBytes), socket_(std::move(socket)), wakes_(wakes) {}

// Defined here, where Control is a complete type, as destroying control_ requires.
Connection::~Connection() = default;

void Connection::Publish(const Frame& frame) {
  bool wake = false;
  {
    std::unique_lock hold(lock_);
    if (closing_) {
      bool report = closeSent_ && !failureLogged_;
      // Released first, because WriteFailed takes the same lock.
      hold.unlock();
      if (report) WriteFailed("websocket: close sent");
      return;
    }
    if (OverBoundLocked(frame->size())) {
      BecomeSlowLocked();
      wake = true;
    } else {
      // next_ is the head of the queue and queue_ the rest, so queue_ holds frames only while
      // next_ is set. A single waiting message needs no room in queue_.
      if (!next_) {
        next_ = frame;
      } else {
        queue_.push_back(frame);
      }
      backlog_ += frame->size();
      // The flag stays set until Take finds nothing, so a burst of messages causes one wake.
      wake = !writerActive_;
      writerActive_ = true;
    }
  }
  if (wake) WakeUnlocked();
}

// With a bound of 100 and 60 bytes waiting, 40 more fit and 41 do not. An empty backlog accepts a
// frame of whatever size, so one message larger than the bound can still go out.
bool Connection::OverBoundLocked(std::size_t size) const {
  return backlog_ > 0 && backlog_ + size > maxQueueBytes_;
}

void Connection::BecomeSlowLocked() {
  // Its own task closes it; what is queued would only wait for that.
  slow_.store(true, std::memory_order_release);
  closing_ = true;
  DropMessagesLocked();
  control_.reset();
}

Connection::Control& Connection::ControlLocked() {
  if (!control_) control_ = std::make_unique<Control>();
  return *control_;
}

void Connection::PublishPong(std::string_view payload) {
  payload = payload.substr(0, protocol::kMaxControlPayload);
  bool wake = false;
  {
    std::lock_guard hold(lock_);
    if (closing_) return;
    // The pong it replaces leaves the backlog first: replacing is free.
    const std::size_t replaced = control_ && control_->pong ? PongSize(*control_->pong) : 0;
    // The minimum keeps the unsigned count from wrapping below zero.
    backlog_ -= std::min(backlog_, replaced);
    if (OverBoundLocked(PongSize(payload))) {
      BecomeSlowLocked();
      wake = true;
    } else {
      // Assigned in place: the payload's buffer is reused from ping to ping.
      auto& pong = ControlLocked().pong;
      if (pong) {
        pong->assign(payload);
      } else {
        pong.emplace(payload);
      }
      backlog_ += PongSize(payload);
      wake = !writerActive_;
      writerActive_ = true;
    }
  }
  if (wake) WakeUnlocked();
}

// Neither the byte bound nor closing_ is asked here, so a control frame can be queued after
// MarkClosing. Its bytes still count against later messages.
void Connection::PublishControl(const Frame& frame) {
  bool wake = false;
  {
    std::lock_guard hold(lock_);
    ControlLocked().frames.push_back(frame);
    backlog_ += frame->size();
    wake = !writerActive_;
    writerActive_ = true;
  }
  if (wake) WakeUnlocked();
}

// written is what the writer has sent since its last call. Taken frames stay in the backlog until
// then: after a batch of 30 bytes it still says 30, and the next call with 30 brings it to 0. The
// writer has to come back until it gets false.
bool Connection::Take(std::vector<Frame>& control, std::vector<Frame>& messages, std::size_t written) {
  std::lock_guard hold(lock_);
  backlog_ = written > backlog_ ? 0 : backlog_ - written;
  if (!control_ && !next_) {
    // Cleared in the hold that found both queues empty, so a frame added right afterwards sees the
    // flag down and wakes the writer.
    writerActive_ = false;
    return false;
  }
  // Moved out rather than swapped: an idle connection keeps no buffer.
  if (control_) {
    // Framed only now, so pings that came in quick succession cost one pong, the latest, which
    // goes ahead of the other control frames.
    if (control_->pong) control.push_back(MakeFrame(protocol::PongFrame(*control_->pong)));
    auto& frames = control_->frames;
    control.insert(control.end(), std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
    control_.reset();
  }
  if (next_) {
    messages.push_back(std::move(next_));
    if (!queue_.empty()) {
      messages.insert(messages.end(), std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_ = {};
    }
  }
  writerActive_ = true;
  return true;
}

void Connection::DropMessagesLocked() {
  next_.reset();
  queue_ = {};
}

// Drops messages but keeps control frames, unlike BecomeSlowLocked. Once closeSent_ is set, a
// later call with false does not clear it.
void Connection::MarkClosing(bool closeSent) {
  std::lock_guard hold(lock_);
  DropMessagesLocked();
  closing_ = true;
  closeSent_ = closeSent_ || closeSent;
}

namespace {

// Once per connection, but a client may open and drop them by the thousand.
logging::LineLimit writeFailedLog{"socket write error", google::GLOG_ERROR};

}  // namespace

// Only the first failure of a connection is logged; Publish reads the same flag to spare the call.
void Connection::WriteFailed(std::string_view error) {
  {
    std::lock_guard hold(lock_);
    if (failureLogged_) return;
    failureLogged_ = true;
  }
  TARVIC_LOG_LIMITED(writeFailedLog) << "error writing json into Socket, " << error;
}

bool Connection::SlowConsumer() const { return slow_.load(std::memory_order_acquire); }

bool Connection::Closing() const {
  std::lock_guard hold(lock_);
  return closing_;
}

void Connection::Joined(std::string_view channel) {
  std::lock_guard hold(lock_);
  joined_.Add(channel);
}

void Connection::Left(std::string_view channel) {
  std::lock_guard hold(lock_);
  joined_.Remove(channel);
}

std::vector<std::string> Connection::JoinedChannels() const {
  std::lock_guard hold(lock_);
  return joined_.Names();
}

bool Connection::HasJoined(std::string_view channel) const {
  std::lock_guard hold(lock_);
  return joined_.Contains(channel);
}

std::size_t Connection::JoinedCount() const {
  std::lock_guard hold(lock_);
  return joined_.size();
}

void Connection::MarkAuthorized() {
  std::lock_guard hold(lock_);
  authorized_ = true;
}

bool Connection::Authorized() const {
  std::lock_guard hold(lock_);
  return authorized_;
}

void Connection::Shutdown(std::uint16_t code, bool plainOnly) {
  // Does nothing when the socket is already gone.
  if (auto socket = socket_.lock()) socket->Shutdown(code, plainOnly);
}

// Call it without the lock. A connection made without a wake queue is never woken from here.
void Connection::WakeUnlocked() {
  if (!wakes_) return;
  if (auto socket = socket_.lock()) WakeBatch::Wake(*wakes_, std::move(socket));
}

std::shared_ptr<Connection> NewConnection(std::string socketID, std::weak_ptr<Socket> socket, WakeQueue* wakes,
                                std::size_t maxQueueBytes) {
  LOG(INFO) << "Creating a new Subscriber " << socketID;
  return std::make_shared<Connection>(std::move(socketID), std::move(socket), wakes, maxQueueBytes);
}

}  // namespace tarvic::core
