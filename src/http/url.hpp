#pragma once

// Pieces of URLs: request targets as the router needs them, and the
// userinfo of the URLs the server posts to ("scheme://USER:PASSWORD@host"),
// which is a credential and never shown. No I/O.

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

// `url` with everything between "://" (or a leading "//") and its last "@"
// replaced by "xxxxx". For a text that does not parse, or that may not parse
// as its writer meant, this hides every part that could be userinfo.
std::string MaskUserinfo(std::string_view url);

// True when part of what the writer may have meant as userinfo would be read
// as the host: the authority (up to the first "/", "?" or "#") holds a ":"
// before any "@" of it, and an "@" follows the authority. So
// "http://user:pa/ss@host/" reads as host "user", port "pa"; a password's
// "/", "?" and "#" must be written %2F, %3F and %23, and an "@" after the
// authority %40. A bracketed IPv6 host ("http://[::1]:80/a@b") is clear.
bool UserinfoAmbiguous(std::string_view url);

}  // namespace tarvic::http
