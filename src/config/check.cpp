/*
 * Checks the decoded applications in one pass and gathers every problem, so that a single run
 * reports them all. Two Repeats objects live across the whole loop and remember which entry first
 * used each app_id and key, while Entry gives problems and cross-references the same wording.
 */
#include "config/check.hpp"

#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "http/url.hpp"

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

}  // namespace

std::optional<std::string> CheckApplications(const std::vector<Application>& apps) {
  std::vector<std::string> problems;
  Repeats appIDs("app_id"), keys("key");
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const Application& a = apps[i];
    const auto problem = [&](std::string_view what) { problems.push_back(fmt::format("{}: {}", Entry(apps, i), what)); };
    // A disabled entry may be incomplete, but the checks after this block still apply to it.
    if (a.Enabled) {
      if (a.AppID.empty()) problem("app_id is empty");
      if (a.Key.empty()) problem("key is empty");
      if (a.Secret.empty()) problem("secret is empty");
    }
    if (auto repeat = appIDs.Take(apps, i, a.AppID); !repeat.empty()) problem(repeat);
    if (auto repeat = keys.Take(apps, i, a.Key); !repeat.empty()) problem(repeat);
    if (http::UserinfoAmbiguous(a.WebHooks.URL)) {
      problem(fmt::format(
          "webhooks.url {:?} would be read with part of its userinfo as the host: write \"/\", \"?\" and \"#\" "
          "of a user name or password as %2F, %3F and %23, and an \"@\" after the host as %40",
          http::MaskUserinfo(a.WebHooks.URL)));
    }
  }
  if (problems.empty()) return std::nullopt;
  std::string text = "config: invalid applications:";
  for (const std::string& p : problems) text += "\n  " + p;
  return text;
}

}  // namespace tarvic::config
