/*
 * Closes a socket from a timer's completion when a wait takes too long. Cancelling a timer can't
 * recall a completion already queued, so both classes share a flag or state with the handler,
 * which checks it before touching the socket.
 */
#include "io/deadline.hpp"

namespace tarvic::io {

namespace asio = boost::asio;
using boost::system::error_code;

Deadline::Deadline(TcpSocket& socket, std::chrono::steady_clock::duration limit)
    : timer_(socket.get_executor()), armed_(std::make_shared<bool>(true)) {
  timer_.expires_after(limit);
  timer_.async_wait([&socket, armed = armed_](error_code ec) {
    if (ec || !*armed) return;
    error_code ignored;
    socket.close(ignored);
  });
}

Deadline::~Deadline() {
  *armed_ = false;
  timer_.cancel();
}

struct ConnectionDeadline::State {
  explicit State(TcpSocket& s) : socket(&s), timer(s.get_executor()) {}
  TcpSocket* socket;  // null once the connection is gone
  asio::steady_timer timer;
  Clock::time_point due;
  bool armed = false;
  bool waiting = false;  // a wait is pending on the timer
};

ConnectionDeadline::ConnectionDeadline(TcpSocket& socket) : state_(std::make_shared<State>(socket)) {}

ConnectionDeadline::~ConnectionDeadline() {
  state_->socket = nullptr;
  state_->timer.cancel();
}

void ConnectionDeadline::Arm(Clock::duration limit) {
  State& s = *state_;
  s.due = Clock::now() + limit;
  s.armed = true;
  // Armed at 0 s for 10 s, disarmed, then armed at 3 s for 10 s: due is 13 s and the timer stays
  // at 10 s. A limit of 2 s at 4 s is due at 6 s and moves it.
  if (!s.waiting || s.due < s.timer.expiry()) WaitUntil(state_, s.due);
}

void ConnectionDeadline::Disarm() { state_->armed = false; }

void ConnectionDeadline::WaitUntil(const std::shared_ptr<State>& state, Clock::time_point at) {
  state->timer.expires_at(at);  // a pending wait ends with operation_aborted
  state->waiting = true;
  state->timer.async_wait([state](error_code ec) {
    // An aborted wait leaves `waiting` alone, since the wait that replaced it has already set it.
    if (ec == asio::error::operation_aborted || !state->socket) return;
    if (!state->armed) {
      // The timer rests while disarmed; the cleared flag makes the next Arm start a new wait.
      state->waiting = false;
      return;
    }
    if (Clock::now() < state->due) {
      WaitUntil(state, state->due);
      return;
    }
    state->waiting = false;
    error_code ignored;
    state->socket->close(ignored);
  });
}

}  // namespace tarvic::io
