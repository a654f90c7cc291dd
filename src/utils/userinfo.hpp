#pragma once

// The userinfo of the URLs the server posts to ("scheme://USER:PASSWORD@host"),
// which is a credential and never shown: the configuration's checks and the
// webhook client read URLs with the same rule. No I/O.

#include <string>
#include <string_view>

namespace tarvic::utils {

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

}  // namespace tarvic::utils
