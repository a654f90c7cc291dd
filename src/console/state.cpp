/*
 * Renders the applications of a store as one JSON text, appended piece by piece to a single
 * string. RenderState walks the store and writes the opening fields of an object, then the two
 * helpers add counters and channels. Both helpers start with a comma, so they must run after at
 * least one field has been written and before the closing brace.
 */
#include "console/state.hpp"

#include "app/app.hpp"
#include "json/encode.hpp"

#include <algorithm>

namespace tarvic::console {

namespace {

void AppendChannels(std::string& out, const app::Application& application) {
  auto channels = application.Channels();
  std::size_t listed = std::min(channels.size(), kListedChannels);
  // Orders just the part that is listed: with 2500 channels the first 1000 by ID are sorted and
  // written, while channel_count still says 2500.
  std::partial_sort(channels.begin(), channels.begin() + static_cast<std::ptrdiff_t>(listed), channels.end(),
                    [](const auto& a, const auto& b) { return a->ID < b->ID; });
  out += ",\"channel_count\":" + std::to_string(channels.size()) + ",\"channels\":[";
  for (std::size_t i = 0; i < listed; ++i) {
    const core::Channel& channel = *channels[i];
    if (i) out += ',';
    out += "{\"name\":";
    json::AppendString(out, channel.ID);
    out += ",\"subscriptions\":" + std::to_string(channel.TotalSubscriptions());
    if (channel.IsPresence()) out += ",\"users\":" + std::to_string(channel.TotalUsers());
    out += '}';
  }
  out += ']';
}

// The totals the page draws its rates from, as the metrics count them.
void AppendCounters(std::string& out, const app::Application& application) {
  const auto& counters = application.counters;
  // The counters are loaded one by one with no common lock, so under traffic the totals may belong
  // to slightly different moments.
  out += ",\"messages_in\":" + std::to_string(counters.messagesIn.load(std::memory_order_relaxed));
  out += ",\"messages_out\":" + std::to_string(counters.messagesOut.Load());
  out += ",\"publishes\":" + std::to_string(counters.publishes.load(std::memory_order_relaxed));
}

}  // namespace

std::string RenderState(const app::Storage& store, std::string_view appID) {
  std::string out = "{\"apps\":[";
  bool first = true;
  for (const auto& application : store.Applications()) {
    if (!appID.empty() && application->AppID != appID) continue;
    // The comma hangs on a flag, not on a position, because filtered applications are skipped; an
    // unknown appID leaves {"apps":[]}.
    if (!first) out += ',';
    first = false;
    auto settings = application->Current();
    out += "{\"name\":";
    json::AppendString(out, settings->Name);
    out += ",\"app_id\":";
    json::AppendString(out, application->AppID);
    out += settings->Enabled ? ",\"enabled\":true" : ",\"enabled\":false";
    out += ",\"connections\":" + std::to_string(application->ConnectionCount());
    AppendCounters(out, *application);
    AppendChannels(out, *application);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace tarvic::console
