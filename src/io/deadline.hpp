#pragma once

// Deadlines that close a connection's socket when what it waits for does
// not come in time: a guard for one wait, and the deadline of whatever a
// connection waits for on one timer for the connection's life.

#include "io/tcp_socket.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace tarvic::io {

// Closes the socket unless the guard is gone within `limit`.
class Deadline {
 public:
  Deadline(TcpSocket& socket, std::chrono::steady_clock::duration limit);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  boost::asio::steady_timer timer_;
  std::shared_ptr<bool> armed_;  // the wait may complete after the guard is gone
};

// The deadline of whatever a connection waits for, on one timer that lives
// as long as the connection. Arming and disarming only note the time: the
// timer is moved when a deadline comes before its expiry, and when it
// expires before the deadline it waits again for the rest. So a request
// costs no timer operation, where a timer of its own per wait costs two
// system calls and a cancelled wait.
class ConnectionDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionDeadline(TcpSocket& socket);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  // Closes the socket once `limit` has passed, unless disarmed before.
  void Arm(Clock::duration limit);
  void Disarm();

 private:
  struct State;
  // The wait holds the state: it may complete after the connection is gone.
  static void WaitUntil(const std::shared_ptr<State>& state, Clock::time_point at);

  std::shared_ptr<State> state_;  // shared with the timer's wait
};

// Arms a connection's deadline at the first wait of one message, and
// disarms it when the message is read (or not).
class ArmedWhileWaiting {
 public:
  ArmedWhileWaiting(ConnectionDeadline& deadline, std::chrono::steady_clock::duration limit)
      : deadline_(deadline), limit_(limit) {}
  ~ArmedWhileWaiting() {
    if (armed_) deadline_.Disarm();
  }
  ArmedWhileWaiting(const ArmedWhileWaiting&) = delete;
  ArmedWhileWaiting& operator=(const ArmedWhileWaiting&) = delete;

  void Arm() {
    if (armed_) return;
    armed_ = true;
    deadline_.Arm(limit_);
  }

 private:
  ConnectionDeadline& deadline_;
  std::chrono::steady_clock::duration limit_;
  bool armed_ = false;
};

}  // namespace tarvic::io
