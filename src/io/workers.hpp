#pragma once

// The worker threads: one event loop per thread. A connection is accepted
// onto one worker and lives there for its whole life. The listening sockets
// have an event loop and a thread of their own, so that taking a new
// connection never waits for a busy worker's turn.

#include <atomic>
#include <memory>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tarvic::io {

class Workers {
 public:
  // `count` 0 means one worker per CPU the process may run on (io/cpus.hpp).
  explicit Workers(unsigned count);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
  boost::asio::io_context& At(unsigned index) { return *contexts_[index]; }
  // The worker for the next new connection, in turn.
  boost::asio::io_context& Next();
  // The event loop of the listening sockets: it does nothing but accept and
  // hand each connection to Next().
  boost::asio::io_context& Accepting() { return *accepting_; }

  // Runs every worker, the first on the calling thread, and the accepting
  // loop; returns once all have been stopped.
  void Run();
  void Stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
  std::unique_ptr<boost::asio::io_context> accepting_;
  std::unique_ptr<Loop> acceptingLoop_;
};

}  // namespace tarvic::io
