#include "config/expand.hpp"

#include <cstdlib>
#include <utility>

namespace tarvic::config {
namespace {

bool IsShellSpecial(char c) {
  switch (c) {
    case '*': case '#': case '$': case '@': case '!': case '?': case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return true;
    default:
      return false;
  }
}

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// Reads the reference that follows a "$" (s is not empty). Returns the name
// and the number of bytes of s consumed. An empty name with a non-zero width
// is bad syntax whose bytes are dropped; an empty name with width 0 means
// there is no reference and the "$" stays.
std::pair<std::string_view, std::size_t> ShellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && IsShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {{}, 1};  // "${" and no "}" anywhere after it
  }
  if (IsShellSpecial(s[0])) return {s.substr(0, 1), 1};
  std::size_t i = 0;
  while (i < s.size() && IsNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

}  // namespace

std::string ExpandEnv(std::string_view text,
                      const std::function<std::string(const std::string&)>& lookup) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text[copied, j) is still to be copied
  for (std::size_t j = 0; j < text.size(); ++j) {
    if (text[j] != '$' || j + 1 >= text.size()) continue;
    out.append(text.substr(copied, j - copied));
    auto [name, width] = ShellName(text.substr(j + 1));
    if (name.empty() && width > 0) {
      // bad syntax: the "$" and the consumed bytes are dropped
    } else if (name.empty()) {
      out.push_back('$');
    } else {
      out.append(lookup(std::string(name)));
    }
    j += width;
    copied = j + 1;
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

std::string ExpandEnv(std::string_view text) {
  return ExpandEnv(text, [](const std::string& name) -> std::string {
    // getenv would match a prefix of "A=B" or stop at a NUL; such names
    // cannot be variables, so they are unset.
    if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return {};
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  });
}

}  // namespace tarvic::config
