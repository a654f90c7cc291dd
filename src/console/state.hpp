#pragma once

// What the console's page shows of each application now, as JSON: its
// open sockets and its occupied channels on this node, with their
// subscription counts and, for presence channels, their user counts, and
// the message counts the page draws its rates from.

#include "app/store.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvic::console {

// Channels listed per application, by name; the count says how many there are.
constexpr std::size_t kListedChannels = 1000;

// {"apps":[{"name","app_id","enabled","connections","messages_in",
// "messages_out","publishes","channel_count","channels":[{"name",
// "subscriptions"[,"users"]}]}]}: every application, or the one whose app_id
// is `appID` when it is not empty. The three counts are totals since start,
// those of tarvic_messages_in_total, tarvic_messages_out_total and
// tarvic_publishes_total.
std::string RenderState(const app::Storage& store, std::string_view appID);

}  // namespace tarvic::console
