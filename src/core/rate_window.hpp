#pragma once

// How many client events a socket sent in the current second: a fixed
// window of one second of a steady clock, eight bytes in each connection.
// A burst that straddles two seconds may pass up to twice the rate within
// one second's span; no second ever passes more than the rate.

#include <cstdint>

namespace tarvic::core {

struct RateWindow {
  std::uint32_t second = 0;  // the window's second on the clock
  std::uint16_t count = 0;   // events counted in it, at most the rate

  // Counts one event at `now` (whole seconds of a steady clock): true when
  // it is within `perSecond` (1 to 65535) of its second, false when it is
  // over and must be refused (it is not counted).
  bool Allow(std::uint32_t now, unsigned perSecond) {
    if (now != second) {
      second = now;
      count = 0;
    }
    if (count >= perSecond) return false;
    ++count;
    return true;
  }
};

}  // namespace tarvic::core
