#pragma once

// Pieces of URLs: request targets as the router needs them. No I/O.

#include <optional>
#include <string>
#include <string_view>

namespace tarvic::http {

struct Target {
  std::string origin;   // "scheme://authority" of an absolute-form target, else empty
  std::string rawPath;  // the path as sent
  std::string rawQuery; // after "?", without it
};

// Splits a request-target: origin form ("/path?query"), absolute form
// ("http://host/path?query") or "*". Anything else is not a request-target.
std::optional<Target> SplitTarget(std::string_view target);

// Decodes every %XX of a path ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> PercentDecodePath(std::string_view path);

// Escapes a decoded path for a URL, keeping "/" and the characters a path may
// hold as they are.
std::string EscapePath(std::string_view path);

}  // namespace tarvic::http
