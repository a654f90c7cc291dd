#pragma once

// The names of the channels one socket has joined, so that a disconnect
// visits only those. Most sockets join a few: their names share one string,
// each ended by a NUL (names never hold one), with no heap block at all for
// one short name. Past a few, the names move to a hash set, so that joining,
// leaving and looking one up cost O(1) however many a socket holds.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarvic::core {

class JoinedChannels {
 public:
  // False when the name was there already.
  bool Add(std::string_view name);
  // False when the name was not there.
  bool Remove(std::string_view name);
  bool Contains(std::string_view name) const;
  std::size_t size() const;
  std::vector<std::string> Names() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
  static constexpr std::size_t kFew = 8;

  std::size_t FindFew(std::string_view name) const;

  std::string few_;            // while there is no set
  std::unique_ptr<Set> many_;  // once past kFew names
};

}  // namespace tarvic::core
