#pragma once

// Removal webhooks held back for a return (an application's
// `delay_removals`), on a node alone: channel_vacated per channel and
// member_removed per channel and user, each for 3 seconds after the leave.
// A join that brings the channel (the user) back within that time takes the
// hold out: neither the removal nor the join's own webhook is sent. In a
// cluster the holds are Redis keys instead (cluster/scripts.hpp), so that a
// return on any node finds them.
//
// Thread-safe; no call waits.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvic::app {

inline constexpr std::chrono::seconds kRemovalDelay{3};

// One held removal: channel_vacated, or member_removed of `user`.
struct HeldRemoval {
  std::string channel;
  std::string user;
  bool vacated = false;
  std::uint64_t token = 0;
};

class HeldRemovals {
 public:
  // Holds a removal (a newer hold of the same one takes its place);
  // returns the token its release names.
  std::uint64_t Hold(std::string channel, std::string user, bool vacated);
  // A join that would report the channel occupied (`vacated`) or the user
  // added: true when it takes a held removal out.
  bool Cancel(std::string_view channel, std::string_view user, bool vacated);
  // At the end of the hold: true when the hold of `token` is still there,
  // now taken out: its webhook goes out.
  bool Release(const HeldRemoval& held);
  // Takes every hold out, oldest first: for a shutdown, which sends them.
  std::vector<HeldRemoval> TakeAll();
  std::size_t Size() const;

 private:
  static std::string Key(std::string_view channel, std::string_view user, bool vacated);

  mutable std::mutex lock_;
  std::map<std::string, HeldRemoval> held_;
  std::uint64_t tokens_ = 0;
};

}  // namespace tarvic::app
