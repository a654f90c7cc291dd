/*
 * Keeps the held removals in one map behind one mutex. Whichever of Cancel, Release and TakeAll
 * erases an entry first settles its outcome, and the others then find nothing.
 */
#include "app/held.hpp"

#include <algorithm>

namespace tarvic::app {

std::string HeldRemovals::Key(std::string_view channel, std::string_view user, bool vacated) {
  // The kind, then the channel's length: no two holds meet.
  std::string key = vacated ? "v" : "m";
  // Channel "ab" with user "c" gives "m2:abc", while "a" with "bc" gives "m1:abc".
  key += std::to_string(channel.size());
  key += ':';
  key += channel;
  key += user;
  return key;
}

std::uint64_t HeldRemovals::Hold(std::string channel, std::string user, bool vacated) {
  // Built before the strings it reads are moved into the entry.
  std::string key = Key(channel, user, vacated);
  std::lock_guard hold(lock_);
  const std::uint64_t token = ++tokens_;
  held_[std::move(key)] = HeldRemoval{std::move(channel), std::move(user), vacated, token};
  return token;
}

bool HeldRemovals::Cancel(std::string_view channel, std::string_view user, bool vacated) {
  std::lock_guard hold(lock_);
  if (held_.empty()) return false;
  return held_.erase(Key(channel, user, vacated)) > 0;
}

bool HeldRemovals::Release(const HeldRemoval& held) {
  std::lock_guard hold(lock_);
  auto it = held_.find(Key(held.channel, held.user, held.vacated));
  // If hold 1 was cancelled and the same removal held again as 2, the release of 1 stops here and
  // leaves 2 in place.
  if (it == held_.end() || it->second.token != held.token) return false;
  held_.erase(it);
  return true;
}

std::vector<HeldRemoval> HeldRemovals::TakeAll() {
  std::vector<HeldRemoval> out;
  {
    std::lock_guard hold(lock_);
    for (auto& [key, held] : held_) out.push_back(std::move(held));
    held_.clear();
  }
  // The map is in key order; tokens rise with each hold, so they restore the order of time.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.token < b.token; });
  return out;
}

std::size_t HeldRemovals::Size() const {
  std::lock_guard hold(lock_);
  return held_.size();
}

}  // namespace tarvic::app
