/*
 * Cuts request targets into origin, path and query without decoding them, and converts paths
 * between their escaped and decoded forms. Splitting comes before decoding, so that a %3F in a
 * path is not taken for the start of the query.
 */
#include "http/url.hpp"

#include "utils/utils.hpp"

namespace tarvic::http {

namespace {

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// The first "?" ends the path and later ones belong to the query: "/a?b?c" gives "/a" and "b?c".
// "/a?" and "/a" give the same result.
void SplitQuery(std::string_view rest, Target& out) {
  auto q = rest.find('?');
  if (q == std::string_view::npos) {
    out.rawPath = std::string(rest);
  } else {
    out.rawPath = std::string(rest.substr(0, q));
    out.rawQuery = std::string(rest.substr(q + 1));
  }
}

}  // namespace

std::optional<Target> SplitTarget(std::string_view target) {
  Target out;
  if (target == "*") {
    out.rawPath = "*";
    return out;
  }
  if (!target.empty() && target.front() == '/') {
    SplitQuery(target, out);
    return out;
  }
  // Absolute form: a scheme of letters, digits, "+", "-", "." then "://".
  auto sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : target.substr(0, sep)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  auto afterAuthority = target.find_first_of("/?", sep + 3);
  if (afterAuthority == std::string_view::npos) {
    out.origin = std::string(target);
    return out;
  }
  out.origin = std::string(target.substr(0, afterAuthority));
  SplitQuery(target.substr(afterAuthority), out);
  return out;
}

std::optional<std::string> PercentDecodePath(std::string_view path) { return utils::PercentDecode(path); }

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that bytes from 0x80 up index kHex within 0 to 15. "%" is escaped too, to %25, so
  // a path that is already escaped would be escaped twice.
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tarvic::http
