// The configuration file: environment expansion, then the strict YAML
// decoder and the checks of the applications, as Start reads the file.
//
// Input: the file's text, at most 64 KiB (the decoder collects a problem for
// every key it meets, so an alias bomb costs time quadratic in its size).

#include "targets/targets.hpp"

#include "config/check.hpp"
#include "config/config.hpp"
#include "config/expand.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tarvic::fuzz {
namespace {

constexpr std::size_t kMaxInput = 64 * 1024;

std::string Lookup(const std::string& name) {
  if (name == "HOST") return "127.0.0.1:6001";
  if (name == "SECRET") return "s3cr'et\"#: x";
  if (name == "EMPTY") return "";
  if (name == "NL") return "\n  - ";
  if (name == "REF") return "${HOST}$HOST";
  return "";  // unset
}

void CheckExpand(std::string_view text, std::string& expanded) {
  std::vector<std::string> names;
  expanded = config::ExpandEnv(text, [&](const std::string& name) {
    names.push_back(name);
    return Lookup(name);
  });
  for (const auto& name : names) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(text.find(name) != std::string_view::npos);
  }
  if (text.find('$') == std::string_view::npos) FUZZ_CHECK(expanded == text);

  // Values are never scanned again: what they hold changes no lookup.
  std::vector<std::string> again;
  const std::string blank = config::ExpandEnv(text, [&](const std::string& name) {
    again.push_back(name);
    return std::string();
  });
  FUZZ_CHECK(again == names);
  FUZZ_CHECK(blank.size() <= text.size());
}

bool SameFile(const config::File& a, const config::File& b) {
  auto sameApp = [](const config::Application& x, const config::Application& y) { return x == y; };
  if (a.Apps.size() != b.Apps.size()) return false;
  for (std::size_t i = 0; i < a.Apps.size(); ++i)
    if (!sameApp(a.Apps[i], b.Apps[i])) return false;
  return a.Host == b.Host && a.SSL.Enabled == b.SSL.Enabled && a.SSL.Host == b.SSL.Host &&
         a.SSL.KeyFile == b.SSL.KeyFile && a.SSL.CertFile == b.SSL.CertFile && a.Profiling == b.Profiling &&
         a.Workers == b.Workers && a.Limits.MaxMessageBytes == b.Limits.MaxMessageBytes &&
         a.Limits.MaxQueueBytes == b.Limits.MaxQueueBytes && a.Limits.MaxBodyBytes == b.Limits.MaxBodyBytes &&
         a.WebhookCAFile == b.WebhookCAFile && a.ShutdownSeconds == b.ShutdownSeconds &&
         a.WebhookMaxConnections == b.WebhookMaxConnections && a.Metrics.Host == b.Metrics.Host;
}

// A file whose every field differs from the defaults, within the ranges.
config::File Prefilled() {
  config::File f;
  f.Host = "prefilled:1";
  f.SSL = {true, "prefilled:2", "key.pem", "cert.pem"};
  f.Profiling = true;
  f.Apps.push_back({.Name = "n", .AppID = "1", .Key = "k", .Secret = "s", .OnlySSL = true, .Enabled = true,
                    .UserEvents = true, .WatchlistEvents = true, .SubscriptionCount = true, .ServerPings = true,
                    .ActivityTimeoutSeconds = 5, .PongTimeoutSeconds = 3,
                    .Limits = {10, 100, 50, 512, 30},
                    .WebHooks = {true, "http://127.0.0.1/", true, true, true}});
  f.Workers = 3;
  f.Limits = {2048, 4096, 8192};
  f.WebhookCAFile = "ca.pem";
  f.ShutdownSeconds = 7;
  f.WebhookMaxConnections = 9;
  f.Metrics.Host = "prefilled:3";
  return f;
}

void CheckDecode(std::string_view text) {
  config::File file = Prefilled();
  const auto error = config::Decode(text, file);
  if (error) {
    FUZZ_CHECK(error->starts_with("yaml: "));
    // A refused file changes nothing.
    FUZZ_CHECK(SameFile(file, Prefilled()));
  } else {
    // What was set is within its range; what was not kept its in-range value.
    FUZZ_CHECK(file.Workers <= 1024);
    FUZZ_CHECK(file.ShutdownSeconds <= 3600);
    FUZZ_CHECK(file.WebhookMaxConnections >= 1 && file.WebhookMaxConnections <= 4096);
    for (std::uint64_t v : {file.Limits.MaxMessageBytes, file.Limits.MaxQueueBytes, file.Limits.MaxBodyBytes})
      FUZZ_CHECK(v >= 1024 && v <= (std::uint64_t{1} << 40));
    // A refusal lists one problem or more.
    if (const auto refused = config::CheckApplications(file.Apps)) {
      FUZZ_CHECK(refused->starts_with("config: invalid applications:\n  "));
    }
  }
  // The outcome depends on the text alone.
  config::File fresh;
  const auto again = config::Decode(text, fresh);
  FUZZ_CHECK(again == error);
}

}  // namespace

int FuzzConfig(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string expanded;
  CheckExpand(text, expanded);
  CheckDecode(text);
  if (expanded != text) CheckDecode(expanded);
  return 0;
}

}  // namespace tarvic::fuzz
