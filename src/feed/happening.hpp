#pragma once

// What the debug console shows of the server's life: one record per thing
// that happened (a socket opened or closed, a subscribe, an unsubscribe, an
// event published through the API, a client event, a webhook sent, a
// refusal), which console streams it matches, and its text on an event
// stream.
//
// Includes nothing of the server's own, so that every layer may note what
// happens to it (feed/feed.hpp).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvic::feed {

enum class Kind : std::uint8_t {
  connected,
  disconnected,
  subscribed,
  unsubscribed,
  apiEvent,
  clientEvent,
  webhook,
  refused,  // a socket, subscription, client event or API request refused (core/refusal.hpp)
};

// Every member views the caller's data, for the one call that takes it; the
// kind decides which are set.
struct Happening {
  Kind kind = Kind::connected;
  std::string_view appID = {};
  std::string_view socketID = {};  // the socket concerned; an API event's excluded socket
  std::string_view channel = {};   // subscribes, unsubscribes, client events, webhooks
  // An API event's channels; the channels a closing socket was in.
  std::span<const std::string> channels = {};
  // The event's name; a webhook's ("channel_occupied", ...); what a refusal
  // refused ("connection", "subscription", "client_event", "api").
  std::string_view event = {};
  std::string_view data = {};    // the event's data as sent
  std::string_view userID = {};  // a member webhook's user
  // Why a socket closed; why a webhook got no answer (empty when it got
  // one); a refusal's reason ("bad_signature", ...).
  std::string_view detail = {};
  unsigned status = 0;  // the status a webhook's endpoint answered; an API refusal's
};

// What one console stream wants; an empty member takes any.
struct Filter {
  std::string appID = {};
  std::string channel = {};
};

// True when the happening belongs to the filter's application and, with a
// channel named, concerns that channel (a socket that closed concerns the
// channels it was in; a socket that opened concerns none yet).
bool Matches(const Filter& filter, const Happening& happening);

// Longest stretch of an event's data that the console is sent; the full
// length goes with it.
constexpr std::size_t kShownDataBytes = 16 * 1024;

// The happening as one event of an event stream: "data: " and its JSON
// object on one line, then a blank line. `timeMs` is when it happened.
std::string EventText(const Happening& happening, std::int64_t timeMs);

// The event that tells a stream how many happenings it missed.
std::string DroppedText(std::uint64_t dropped);

}  // namespace tarvic::feed
