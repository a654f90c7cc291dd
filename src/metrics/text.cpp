/*
 * Shared pieces of the Prometheus text format: label escaping, numbers, and the samples of a
 * histogram, whose HELP and TYPE the caller writes first.
 */
#include "metrics/text.hpp"

#include <fmt/format.h>

#include <iterator>

namespace tarvic::metrics {

std::string Label(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      // Skips the push below, which would add the raw line feed and break the sample's line.
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string Number(double value) { return fmt::format("{}", value); }

void AppendHistogram(std::string& out, std::string_view name, std::string_view labels, const core::Histogram& h) {
  // Buckets, sum and count all come from this one snapshot, so _count, its last cumulative value,
  // equals the +Inf bucket even while others keep adding.
  auto snapshot = h.Read();
  const auto& bounds = h.Bounds();
  std::string_view comma = labels.empty() ? "" : ",";
  for (std::size_t i = 0; i < snapshot.cumulative.size(); ++i) {
    std::string le = i < bounds.size() ? Number(bounds[i]) : "+Inf";
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, comma, le,
                   snapshot.cumulative[i]);
  }
  std::string braced = labels.empty() ? std::string() : fmt::format("{{{}}}", labels);
  fmt::format_to(std::back_inserter(out), "{}_sum{} {}\n{}_count{} {}\n", name, braced, Number(snapshot.sumSeconds),
                 name, braced, snapshot.cumulative.back());
}

}  // namespace tarvic::metrics
