#pragma once

// Readiness of one worker's plain client sockets, watched through an epoll
// descriptor of the worker's own that its io_context waits on. A socket is
// registered once, edge-triggered for reads and writes, and keeps no
// operation object while it waits: an idle socket costs its own few bytes
// (256 fewer per idle socket than on Asio's reactor, with no change in
// fan-out; figures in bench/README.md, "Why these pieces are our own").
//
// Everything runs on the worker's thread: registration, removal and the
// calls to the watchers.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <vector>

namespace tarvic::io {

class Poller final : public boost::asio::execution_context::service {
 public:
  using key_type = Poller;
  static boost::asio::execution_context::id id;

  // What a registered descriptor hears: epoll's event bits.
  class Watcher {
   public:
    virtual void Ready(std::uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  explicit Poller(boost::asio::io_context& context);
  ~Poller() override;

  // The poller of the worker that runs `context`.
  static Poller& Of(boost::asio::io_context& context);

  // Watches `fd` for `watcher`; returns the registration's slot.
  std::uint32_t Add(int fd, Watcher* watcher, boost::system::error_code& ec);
  // Stops watching: no call reaches the slot's watcher afterwards, not even
  // for events already taken from the kernel.
  void Remove(std::uint32_t slot, int fd);

 private:
  struct Slot {
    Watcher* watcher = nullptr;
    std::uint32_t generation = 0;
  };

  void shutdown() override;
  void Arm();
  void Drain();

  boost::asio::posix::stream_descriptor epoll_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_;
  bool armed_ = false;
};

}  // namespace tarvic::io
