#pragma once

// The sockets of one worker that have something new to write. A fan-out
// that queues a message on thousands of connections hands each worker its
// sockets at once (a WakeBatch gathers them), and the worker takes them all
// with one task per round of its event loop: everything published before
// that task runs goes out together, one gather write per socket.
//
// A big channel's fan-out hands each worker a Delivery instead, which the
// worker queues on its own connections. Deliveries run in the order they were
// handed over, from whichever threads: an event published after another, on
// any connection, reaches every socket after it.

#include "core/frame.hpp"
#include "core/socket_id.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tarvic::core {

class Socket;
class WakeQueue;

// Connections in someone's keeping (a big channel's), grouped by worker.
class Recipients {
 public:
  virtual ~Recipients() = default;
  // On `worker`'s thread: queues `frame` on the connections of that worker,
  // but not on the socket whose ID is `except`.
  virtual void DeliverOn(const WakeQueue& worker, const Frame& frame, std::string_view except) const = 0;
};

// A frame for one worker's share of some recipients, which the delivery
// keeps alive until it has run.
struct Delivery {
  std::shared_ptr<const Recipients> recipients;
  Frame frame;
  SocketIDText except;
};

class WakeQueue final : public boost::asio::execution_context::service {
 public:
  using key_type = WakeQueue;
  static boost::asio::execution_context::id id;

  explicit WakeQueue(boost::asio::io_context& context);

  // The queue of the worker that runs `executor`.
  static WakeQueue& Of(const boost::asio::any_io_executor& executor);

  // The worker's event loop.
  boost::asio::io_context& Context() const { return context_; }

  // From any thread: each socket's OnWake runs on the worker soon. Takes
  // the sockets out of `sockets`.
  void Add(std::shared_ptr<Socket> socket);
  void Add(std::vector<std::shared_ptr<Socket>>& sockets);
  // From any thread: runs the delivery on the worker, after every delivery
  // handed over before this call returned.
  void Deliver(Delivery delivery);

 private:
  void shutdown() override;
  // Marks a run as posted; true when none was, and the caller posts it.
  bool ClaimRunLocked();
  void PostRun();
  void Run();

  boost::asio::io_context& context_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Socket>> pending_;
  std::vector<std::shared_ptr<Socket>> running_;  // the worker's own; empty between runs
  std::vector<Delivery> deliveries_;
  std::vector<Delivery> delivering_;  // the worker's own; empty between runs
  bool posted_ = false;
};

// While one is open on a thread, the wake-ups made on that thread are
// gathered by worker and handed over when the outermost one closes: a
// fan-out takes each worker's queue lock once, not once per subscriber.
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Wakes `socket` through `queue` now, or when the open batch closes.
  static void Wake(WakeQueue& queue, std::shared_ptr<Socket> socket);
};

}  // namespace tarvic::core
