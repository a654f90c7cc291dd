// Environment expansion of the configuration text. Start applies it to the whole file before the YAML decoder sees
// it: comments, quoted strings and keys alike. No I/O beyond the lookup.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarvic::config {

// Replaces every reference in `text` by `lookup(name)`, exactly as Go's
// os.Expand does:
//   ${x}      the name x (anything up to the first "}"); "${}" is removed
//             without a lookup; "${" with no "}" after it anywhere: "$" and
//             "{" are removed and the scan goes on after the "{";
//   ${c}      c one of * # $ ! ? - @ 0-9: the one-character name c;
//   $c        c one of those specials: the one-character name c;
//   $name     the longest run of [A-Za-z0-9_];
//   otherwise the "$" stays, and so does a "$" that ends the text.
// Values are never scanned again. `lookup` returns "" for an unset variable.
std::string ExpandEnv(std::string_view text,
                      const std::function<std::string(const std::string&)>& lookup);

// The same with the process environment (getenv); unset gives "".
std::string ExpandEnv(std::string_view text);

}  // namespace tarvic::config
