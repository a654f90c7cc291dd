// The request path as the HTTP front handles it: the request-target split,
// the path decoded, cleaned (or redirected to its clean form) and matched on
// the server's route table, and the query read as the API's signature
// check reads it.
//
// Input: byte 0 picks the method; the rest is the request-target.

#include "targets/targets.hpp"

#include "api/handlers.hpp"
#include "app/store.hpp"
#include "config/config.hpp"
#include "http/query.hpp"
#include "http/router.hpp"
#include "http/url.hpp"
#include "server/routes.hpp"
#include "utils/utils.hpp"

#include <array>
#include <string>
#include <string_view>

namespace tarvic::fuzz {
namespace {

constexpr std::array<std::string_view, 6> kMethods = {"GET", "POST", "PUT", "DELETE", "get", ""};

const http::Router& Table() {
  static const auto table = server::NewRouteTable(app::NewInMemory(), config::Limits{});
  return *table.router;
}

bool KeptInPath(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

void CheckClean(const std::string& clean) {
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  FUZZ_CHECK(http::CleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  for (std::string_view dot : {"/./", "/../"}) FUZZ_CHECK(clean.find(dot) == std::string::npos);
  for (std::string_view end : {"/.", "/.."}) FUZZ_CHECK(!clean.ends_with(end));
}

void CheckEscape(std::string_view text) {
  const std::string escaped = http::EscapePath(text);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      FUZZ_CHECK(i + 2 < escaped.size() && utils::HexValue(escaped[i + 1]) >= 0 && utils::HexValue(escaped[i + 2]) >= 0);
      i += 2;
    } else {
      FUZZ_CHECK(KeptInPath(escaped[i]));
    }
  }
  const auto back = http::PercentDecodePath(escaped);
  FUZZ_CHECK(back && *back == text);
}

void CheckMatch(std::string_view method, const std::string& path) {
  const http::Router::Match match = Table().Find(method, path);
  if (match.kind != http::Router::Match::found) {
    FUZZ_CHECK(match.handler == nullptr);
    return;
  }
  FUZZ_CHECK(match.handler != nullptr);
  FUZZ_CHECK(!match.vars.empty());
  // Every variable takes one whole segment or a run inside one.
  for (const auto& [name, value] : match.vars) {
    FUZZ_CHECK(!value.empty() && value.find('/') == std::string::npos);
    FUZZ_CHECK(path.find(value) != std::string::npos);
  }
  // Routes are matched on the path first: another method finds the route
  // and refuses it.
  FUZZ_CHECK(Table().Find("BREW", path).kind == http::Router::Match::methodNotAllowed);
}

void CheckQuery(std::string_view rawQuery) {
  const http::QueryPairs pairs = http::ParseQuery(rawQuery);
  std::size_t kept = 0;
  for (const auto& [name, value] : pairs) kept += name.size() + value.size();
  FUZZ_CHECK(kept <= rawQuery.size());
  const std::string canonical = api::prepareQueryString(pairs);
  if (pairs.empty()) FUZZ_CHECK(canonical.empty());
  const auto unescaped = http::QueryUnescape(rawQuery);
  if (unescaped) FUZZ_CHECK(unescaped->size() <= rawQuery.size());
}

}  // namespace

int FuzzHttpPath(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view method = kMethods[data[0] % kMethods.size()];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  CheckEscape(target);
  CheckClean(http::CleanPath(target));

  const auto split = http::SplitTarget(target);
  if (!split) return 0;
  if (split->origin.empty()) FUZZ_CHECK(split->rawPath == "*" || split->rawPath.starts_with('/'));
  CheckQuery(split->rawQuery);

  const auto path = http::PercentDecodePath(split->rawPath);
  if (!path) return 0;
  const std::string clean = http::CleanPath(*path);
  CheckClean(clean);
  if (clean != *path) {
    // The redirect's Location reads back as the clean path.
    const auto location = http::PercentDecodePath(http::EscapePath(clean));
    FUZZ_CHECK(location && *location == clean);
  }
  CheckMatch(method, *path);
  CheckMatch(method, clean);
  return 0;
}

}  // namespace tarvic::fuzz
