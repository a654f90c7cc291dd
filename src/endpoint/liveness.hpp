#pragma once

// Server-side liveness checks (an application's `server_pings`): a socket
// from which nothing has arrived for its activity timeout gets pusher:ping,
// and one from which nothing arrives within its pong timeout after that is
// closed with 4201 "Pong reply not received". Anything that arrives counts:
// a message, a ping or pong frame, the pong that pusher-js answers with.
//
// No timer per socket. Each worker keeps one schedule of its watched
// sockets, a dense table of coarse stamps, and sweeps it once a second; a
// socket stamps its slot with the sweep's tick whenever bytes arrive. The
// table, its timer and the sweep exist on a worker only while one of its
// sockets is watched: an application with pings off costs nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tarvic::endpoint {

class ClientSocket;

inline constexpr std::uint16_t kClosePongTimeout = 4201;
inline constexpr std::string_view kPongTimeoutReason = "Pong reply not received";

// The sweep's rules, without sockets or clocks.
class LivenessSchedule {
 public:
  using Slot = std::uint32_t;
  // What one sweep found: sockets to ping, and sockets whose pong did not
  // come (each told once).
  struct Due {
    std::vector<Slot> ping, expired;
  };

  // A socket watched from now on, as heard at this tick.
  Slot Add(unsigned activitySeconds, unsigned pongSeconds);
  void Remove(Slot slot);
  // Something arrived from the socket of `slot`.
  void Heard(Slot slot) { entries_[slot].heard = tick_; }
  // One sweep, `seconds` being a monotonic clock's: a tick later than the
  // last sweep's, at least.
  void Sweep(std::uint64_t seconds, Due& due);
  std::size_t size() const { return entries_.size() - free_.size(); }

 private:
  enum class State : std::uint8_t { unused, quiet, pinged, expired };
  struct Entry {
    std::uint32_t heard = 0;   // the tick of the last bytes that arrived
    std::uint32_t pinged = 0;  // the tick of the ping, while pinged
    std::uint16_t activity = 0;
    std::uint16_t pong = 0;
    State state = State::unused;
  };
  std::vector<Entry> entries_;
  std::vector<Slot> free_;
  // Stamps made between two sweeps carry the earlier one's tick, so that
  // what arrives after a ping carries the ping's tick or a later one.
  std::uint32_t tick_ = 1;
};

// A worker's schedule and its sweep, on that worker's thread only.
class Liveness final : public boost::asio::execution_context::service {
 public:
  using key_type = Liveness;
  static boost::asio::execution_context::id id;

  explicit Liveness(boost::asio::io_context& context);

  // The schedule of the worker that runs `executor`.
  static Liveness& Of(const boost::asio::any_io_executor& executor);

  LivenessSchedule::Slot Watch(std::weak_ptr<ClientSocket> socket, unsigned activitySeconds, unsigned pongSeconds);
  void Unwatch(LivenessSchedule::Slot slot);
  void Heard(LivenessSchedule::Slot slot) { schedule_.Heard(slot); }

 private:
  void shutdown() override;
  void Arm();
  void Sweep();

  boost::asio::io_context& context_;
  LivenessSchedule schedule_;
  std::vector<std::weak_ptr<ClientSocket>> sockets_;  // by slot
  LivenessSchedule::Due due_;
  std::unique_ptr<boost::asio::steady_timer> timer_;  // made at the first socket watched
  bool armed_ = false;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace tarvic::endpoint
