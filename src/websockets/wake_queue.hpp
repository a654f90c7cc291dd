#pragma once

// The sockets of one worker that have something new to write. A fan-out
// that queues a message on thousands of connections hands each worker its
// sockets through this queue: one task per worker per round of the event
// loop, not one per socket. Everything published before that task runs is
// written together, one gather write per socket.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace tarvic::websockets {

class WebSocket;

class WakeQueue final : public boost::asio::execution_context::service {
 public:
  using key_type = WakeQueue;
  static boost::asio::execution_context::id id;

  explicit WakeQueue(boost::asio::io_context& context);

  // The queue of the worker that runs `executor`.
  static WakeQueue& Of(const boost::asio::any_io_executor& executor);

  // From any thread: `socket` is written on its worker soon.
  void Add(std::shared_ptr<WebSocket> socket);

 private:
  void shutdown() override;
  void Run();

  boost::asio::io_context& context_;
  std::mutex lock_;
  std::vector<std::shared_ptr<WebSocket>> pending_;
  std::vector<std::shared_ptr<WebSocket>> running_;  // the worker's own, between runs empty
  bool posted_ = false;
};

}  // namespace tarvic::websockets
