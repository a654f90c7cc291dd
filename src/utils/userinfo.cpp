#include "utils/userinfo.hpp"

#include <cstddef>

namespace tarvic::utils {
namespace {

// Where the authority of `url` starts, or npos when it has none.
std::size_t AuthorityStart(std::string_view url) {
  if (url.starts_with("//")) return 2;
  auto sep = url.find("://");
  return sep == std::string_view::npos ? sep : sep + 3;
}

}  // namespace

std::string MaskUserinfo(std::string_view url) {
  std::string out(url);
  std::size_t start = AuthorityStart(url);
  if (start == std::string_view::npos) return out;
  std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return out;
  out.replace(start, at - start, "xxxxx");
  return out;
}

bool UserinfoAmbiguous(std::string_view url) {
  std::size_t start = AuthorityStart(url);
  if (start == std::string_view::npos) return false;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos || url.find('@', end) == std::string_view::npos) return false;
  std::string_view authority = url.substr(start, end - start);
  std::string_view head = authority.substr(0, authority.find('@'));  // "user:password", or host and port
  return head.find(':') != std::string_view::npos && !head.starts_with('[');
}

}  // namespace tarvic::utils
