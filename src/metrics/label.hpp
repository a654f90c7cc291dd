#pragma once

// A label value in Prometheus text: backslash, quote and line feed escaped.

#include <string>
#include <string_view>

namespace tarvic::metrics {

std::string Label(std::string_view value);

}  // namespace tarvic::metrics
