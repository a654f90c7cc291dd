#pragma once

// A socket for tests of the channel machinery: it takes what its
// connection queues, on its worker, as a socket's writer does, and keeps
// the messages' text (under `lock`, for readers on other threads).

#include "core/connection.hpp"
#include "core/wake_queue.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvic::testing_sockets {

struct RecordingSocket final : core::Socket {
  std::shared_ptr<core::Connection> connection;
  std::mutex lock;
  std::vector<std::string> messages;
  void OnWake() override {
    std::vector<core::Frame> control, taken;
    std::size_t written = 0;
    while (connection->Take(control, taken, written)) {
      written = 0;
      std::lock_guard hold(lock);
      for (const auto& f : control) written += f->size();
      for (const auto& f : taken) {
        written += f->size();
        messages.emplace_back(*f);
      }
      control.clear();
      taken.clear();
    }
  }
  void Shutdown(std::uint16_t, bool) override {}
};

// A recording socket on `worker`, with a backlog bound no test reaches.
inline std::shared_ptr<RecordingSocket> NewSocket(const std::string& socketID, boost::asio::io_context& worker) {
  auto socket = std::make_shared<RecordingSocket>();
  socket->connection =
      core::NewConnection(socketID, socket, &core::WakeQueue::Of(worker.get_executor()), std::size_t{1} << 30);
  return socket;
}

}  // namespace tarvic::testing_sockets
