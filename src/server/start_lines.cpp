/*
 * Builds the start text from the bound addresses, in the order given, and ends with the totals.
 */
#include "server/start_lines.hpp"

#include <string_view>

namespace tarvic::server {
namespace {

bool AllInterfaces(std::string_view address) {
  return address.starts_with("[::]:") || address.starts_with("0.0.0.0:");
}

std::string Plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

std::string StartLines(const std::vector<Bound>& listeners, std::size_t applications, std::size_t workers) {
  std::string out;
  for (const Bound& listener : listeners) {
    const std::string where = AllInterfaces(listener.address) ? " (all interfaces)" : "";
    // "metrics" is not a URL scheme, so this kind gets http written out, and two lines for its two
    // pages.
    if (listener.kind == "metrics") {
      out += "Metrics on http://" + listener.address + "/metrics" + where + "\n";
      out += "Debug console on http://" + listener.address + "/console" + where + "\n";
    } else {
      out += "Listening on " + listener.kind + "://" + listener.address + where + "\n";
    }
  }
  out += "Serving " + Plural(applications, "application") + " with " + Plural(workers, "worker") + "\n";
  return out;
}

}  // namespace tarvic::server
