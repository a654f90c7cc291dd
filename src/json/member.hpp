#pragma once

// One member of a JSON object as ReadMembers gives it, on its own so that
// records holding members need not see the parser.

#include <string>
#include <string_view>

namespace tarvic::json {

struct Member {
  std::string name;      // decoded: escapes resolved, U+FFFD rules applied
  std::string_view raw;  // exact source text of the value, a view into the input
};

}  // namespace tarvic::json
