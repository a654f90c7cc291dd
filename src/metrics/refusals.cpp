/*
 * Writes one counter sample for each pair of refusal kind and reason that core lists, zeros
 * included.
 */
#include "metrics/refusals.hpp"

#include "core/refusal.hpp"

namespace tarvic::metrics {

void RenderRefusals(std::string& out) {
  out +=
      "# HELP tarvic_refused_total Refused client sockets, subscriptions, client events and API requests, by "
      "reason.\n"
      "# TYPE tarvic_refused_total counter\n";
  // The index is cast to core::Refused, so the kinds must be numbered from 0 without gaps up to
  // kRefusedKinds.
  for (std::size_t k = 0; k < core::kRefusedKinds; ++k) {
    const auto what = static_cast<core::Refused>(k);
    for (core::Reason reason : core::ReasonsOf(what)) {
      out += "tarvic_refused_total{kind=\"";
      out += core::KindLabel(what);
      out += "\",reason=\"";
      out += core::ReasonLabel(reason);
      out += "\"} " + std::to_string(core::RefusedCount(what, reason)) + "\n";
    }
  }
}

}  // namespace tarvic::metrics
