/*
 * Hands epoll's edges to the watchers of one worker's sockets. Asio waits on the epoll descriptor
 * itself: when that turns readable, the handler set by Arm runs Drain and arms again. A
 * registration is a slot in slots_, and its events carry the slot's number and generation, so
 * Drain can drop those that outlived a Remove.
 */
#include "io/poller.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tarvic::io {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

int NewEpoll() {
  int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
  return fd;
}

// An event names its slot and the slot's generation at registration.
std::uint64_t Tag(std::uint32_t slot, std::uint32_t generation) {
  // Slot 5 at generation 2 gives 0x0000000200000005; Drain splits it again.
  return (std::uint64_t{generation} << 32) | slot;
}

}  // namespace

asio::execution_context::id Poller::id;

Poller::Poller(asio::io_context& context) : asio::execution_context::service(context), epoll_(context, NewEpoll()) {}

Poller::~Poller() = default;

Poller& Poller::Of(asio::io_context& context) { return asio::use_service<Poller>(context); }

void Poller::shutdown() {
  error_code ignored;
  epoll_.close(ignored);
}

std::uint32_t Poller::Add(int fd, Watcher* watcher, error_code& ec) {
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[slot];
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.u64 = Tag(slot, s.generation);
  if (::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) {
    ec = error_code(errno, boost::system::system_category());
    // No event carries this tag, so the generation can stay as it is. The 0 returned names no
    // registration: callers go by ec.
    free_.push_back(slot);
    return 0;
  }
  ec = {};
  s.watcher = watcher;
  if (!armed_) Arm();
  return slot;
}

void Poller::Remove(std::uint32_t slot, int fd) {
  ::epoll_ctl(epoll_.native_handle(), EPOLL_CTL_DEL, fd, nullptr);
  Slot& s = slots_[slot];
  s.watcher = nullptr;
  // An event tagged with generation 0 no longer matches once this makes it 1, even if Add has
  // already given the slot to another socket.
  ++s.generation;
  free_.push_back(slot);
}

void Poller::Arm() {
  armed_ = true;
  epoll_.async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
    armed_ = false;
    if (ec) return;
    Drain();
    Arm();
  });
}

void Poller::Drain() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  for (;;) {
    // The zero timeout keeps this from blocking the worker. 300 ready sockets come as 256, then
    // 44, and the short batch ends the loop.
    int n = ::epoll_wait(epoll_.native_handle(), events, kBatch, 0);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      auto slot = static_cast<std::uint32_t>(events[i].data.u64);
      auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
      // A watcher may close itself or another socket of this batch.
      if (slot >= slots_.size()) continue;
      // Not used once Ready has been entered: an Add made there may grow slots_ and move its
      // elements.
      const Slot& s = slots_[slot];
      if (s.generation != generation || !s.watcher) continue;
      s.watcher->Ready(events[i].events);
    }
    if (n < kBatch) return;
  }
}

}  // namespace tarvic::io
