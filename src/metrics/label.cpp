/*
 * Escapes in a single pass, so that the backslashes it adds are not escaped again.
 */
#include "metrics/label.hpp"

namespace tarvic::metrics {

std::string Label(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace tarvic::metrics
