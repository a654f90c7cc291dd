#pragma once

// tarvic_refused_total{kind,reason}: what the server refused its clients
// (core/refusal.hpp), every kind with each of its reasons from the start.

#include <string>

namespace tarvic::metrics {

// The family, with HELP and TYPE, appended to `out`.
void RenderRefusals(std::string& out);

}  // namespace tarvic::metrics
