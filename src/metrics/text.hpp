#pragma once

// Pieces of the Prometheus text format shared by the families.

#include "core/histogram.hpp"

#include <string>
#include <string_view>

namespace tarvic::metrics {

// A label value: backslash, quote and line feed escaped.
std::string Label(std::string_view value);

// A number as a sample value or a bound: the shortest form that reads back.
std::string Number(double value);

// The samples of one histogram series: NAME_bucket{LABELS,le="..."} up to
// +Inf, NAME_sum{LABELS} in seconds, NAME_count{LABELS}. `labels` is empty
// or `a="x",b="y"`.
void AppendHistogram(std::string& out, std::string_view name, std::string_view labels, const core::Histogram& h);

}  // namespace tarvic::metrics
