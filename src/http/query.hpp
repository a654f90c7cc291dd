#pragma once

// Query strings as form values: pairs split on "&", "+" read as a space,
// percent-escapes decoded. A pair holding ";" or a malformed escape is
// dropped on its own; empty pairs are skipped.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvic::http {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs in the order written.
QueryPairs ParseQuery(std::string_view rawQuery);

// The first value of `name`, if the query has it.
std::optional<std::string> FirstValue(const QueryPairs& pairs, std::string_view name);
// The same without a copy: the value in `pairs`, or null.
const std::string* FindValue(const QueryPairs& pairs, std::string_view name);

// Decodes one form component; nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace tarvic::http
