#include "config/check.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "io/address.hpp"
#include "io/redis.hpp"
#include "utils/userinfo.hpp"

namespace tarvic::config {
namespace {

// "application "shop" (entry 2 of apps)", or "entry 2 of apps" without a name.
std::string Entry(const std::vector<Application>& apps, std::size_t index) {
  const std::string& name = apps[index].Name;
  if (name.empty()) return fmt::format("entry {} of apps", index + 1);
  // The {:?} format quotes and escapes the name, so a line break in it cannot split the message.
  return fmt::format("application {:?} (entry {} of apps)", name, index + 1);
}

// Collects, for one key, each entry whose value an earlier entry already has.
class Repeats {
 public:
  explicit Repeats(std::string_view key) : key_(key) {}

  // The problem text when `value` is taken, else empty.
  std::string Take(const std::vector<Application>& apps, std::size_t index, const std::string& value) {
    // Empty values are not compared, so several disabled entries may leave the key out.
    if (value.empty()) return {};
    // try_emplace keeps the first index: if entries 1, 3 and 4 share a value, both 3 and 4 are
    // reported against entry 1.
    auto [first, fresh] = seen_.try_emplace(value, index);
    if (fresh) return {};
    return fmt::format("the same {} as {}", key_, Entry(apps, first->second));
  }

 private:
  std::string_view key_;
  std::unordered_map<std::string, std::size_t> seen_;  // value -> first entry with it
};

// The problem of a listen address whose port, written in digits, is over
// 65535: the system would take it modulo 2^16 (99999 is 34463). Service names
// and malformed addresses are left to the listener, which names them.
std::string PortProblem(std::string_view key, const std::string& address) {
  std::string ignored;
  auto split = io::SplitHostPort(address, "0", ignored);
  if (!split || split->port.empty()) return {};
  const std::string& port = split->port;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  const auto significant = port.find_first_not_of('0');
  if (significant == std::string::npos) return {};
  if (port.size() - significant <= 5 && std::stoul(port.substr(significant)) <= 65535) return {};
  return fmt::format("{}: port {} is out of range (1 to 65535, or 0 for any free port)", key, port);
}

// Whether the cluster can use a node ID: 1 to 64 letters, digits, '_', '-',
// '.'.
bool ValidNodeID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

void CheckCluster(const Cluster& c, std::vector<std::string>& problems) {
  if (c.RedisURL.empty()) return;
  if (!io::ParseRedisURL(c.RedisURL)) {
    problems.push_back("cluster.redis_url is not a redis://[:password@]host:port[/db] URL");
  }
  if (!c.NodeID.empty() && !ValidNodeID(c.NodeID)) {
    problems.push_back("cluster.node_id must be 1 to 64 letters, digits, '_', '-' or '.'");
  }
  if (c.NodeTimeoutSeconds <= c.HeartbeatSeconds) {
    problems.push_back("cluster.node_timeout_seconds must be greater than cluster.heartbeat_seconds");
  }
  if (c.KeyPrefix.empty() || std::any_of(c.KeyPrefix.begin(), c.KeyPrefix.end(),
                                         [](unsigned char ch) { return ch <= ' ' || ch == 0x7f; })) {
    problems.push_back("cluster.key_prefix must be a word without spaces");
  }
}

}  // namespace

std::optional<std::string> CheckSettings(const File& file) {
  std::vector<std::string> problems;
  // ssl.host is read only with ssl.enabled; an empty metrics.host is no listener.
  const std::pair<std::string_view, std::string> addresses[] = {
      {"host", file.Host}, {"ssl.host", file.SSL.Enabled ? file.SSL.Host : ""}, {"metrics.host", file.Metrics.Host}};
  for (const auto& [key, address] : addresses) {
    if (auto problem = PortProblem(key, address); !problem.empty()) problems.push_back(std::move(problem));
  }
  CheckCluster(file.Cluster, problems);
  if (problems.empty()) return std::nullopt;
  std::string text = "config: invalid settings:";
  for (const std::string& p : problems) text += "\n  " + p;
  return text;
}

std::optional<std::string> CheckApplications(const std::vector<Application>& apps) {
  std::vector<std::string> problems;
  Repeats appIDs("app_id"), keys("key");
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const Application& a = apps[i];
    const auto problem = [&](std::string_view what) { problems.push_back(fmt::format("{}: {}", Entry(apps, i), what)); };
    if (a.Enabled) {
      if (a.AppID.empty()) problem("app_id is empty");
      if (a.Key.empty()) problem("key is empty");
      if (a.Secret.empty()) problem("secret is empty");
    }
    if (auto repeat = appIDs.Take(apps, i, a.AppID); !repeat.empty()) problem(repeat);
    if (auto repeat = keys.Take(apps, i, a.Key); !repeat.empty()) problem(repeat);
    if (utils::UserinfoAmbiguous(a.WebHooks.URL)) {
      problem(fmt::format(
          "webhooks.url {:?} would be read with part of its userinfo as the host: write \"/\", \"?\" and \"#\" "
          "of a user name or password as %2F, %3F and %23, and an \"@\" after the host as %40",
          utils::MaskUserinfo(a.WebHooks.URL)));
    }
  }
  if (problems.empty()) return std::nullopt;
  std::string text = "config: invalid applications:";
  for (const std::string& p : problems) text += "\n  " + p;
  return text;
}

}  // namespace tarvic::config
