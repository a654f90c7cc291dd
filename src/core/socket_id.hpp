#pragma once

// A socket ID ("1234.5678"), kept inside its connection. The IDs this
// server makes have at most 21 characters, so they need no heap block (a
// std::string keeps only 15 inline), and there is one per socket.

#include <cstdint>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvic::core {

class SocketIDText {
 public:
  static constexpr std::size_t kMax = 23;

  explicit SocketIDText(std::string_view id) {
    if (id.size() > kMax) throw std::length_error("socket ID longer than " + std::to_string(kMax));
    if (!id.empty()) std::memcpy(text_, id.data(), id.size());
    size_ = static_cast<std::uint8_t>(id.size());
  }

  std::string_view view() const { return {text_, size_}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const SocketIDText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const SocketIDText& id) { return out << id.view(); }

 private:
  char text_[kMax];
  std::uint8_t size_;
};

}  // namespace tarvic::core
