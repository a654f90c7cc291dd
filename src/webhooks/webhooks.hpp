#pragma once

// Webhooks: what happens on an application's channels, posted as signed JSON
// to the application's webhook URL. By default one event per request, no
// queue and no retry; the caller waits for each delivery, at most
// `maxTimeout`. The application's outbox (webhooks/outbox.hpp) batches and
// retries when its switches say so.

#include "core/counters.hpp"
#include "core/histogram.hpp"
#include "webhooks/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <vector>

namespace tarvic::webhooks {

// One webhook event. Members are written in this order; the optional ones
// only when set.
struct hookEvent {
  std::string Name;  // "channel_occupied", "channel_vacated", "member_added", "member_removed", "client_event",
                     // "cache_miss", "subscription_count"
  std::string Channel;
  std::string Event;                       // the client event's name; left out when empty
  std::optional<boost::json::value> Data;  // left out when absent or null
  std::string SocketID;                    // left out when empty
  std::string UserID;                      // left out when empty
  std::optional<std::uint64_t> SubscriptionCount;  // subscription_count only, an integer
};

hookEvent newChannelOcuppiedHook(std::string_view channel);
hookEvent newChannelVacatedHook(std::string_view channel);
hookEvent newMemberAddedHook(std::string_view channel, std::string_view userID);
hookEvent newMemberRemovedHook(std::string_view channel, std::string_view userID);
// A subscriber found a cache channel empty.
hookEvent newCacheMissHook(std::string_view channel);
// `data` may be null (no data); `userID` is given by the caller on presence
// channels only.
hookEvent newClientHook(std::string_view channel, std::string_view event, const boost::json::value* data,
                        std::string_view socketID, std::string_view userID);

hookEvent newSubscriptionCountHook(std::string_view channel, std::uint64_t count);

// The request body, {"time_ms":<ms>,"events":[{...}]}: compact JSON through
// the wire encoder, without a trailing line feed.
std::string EncodeWebHook(std::int64_t timeMs, const hookEvent& event);
// The same with several events, in their order.
std::string EncodeWebHooks(std::int64_t timeMs, std::span<const hookEvent> events);
// The encoded size of one event in a body, for the outbox's bounds.
std::size_t EncodedSize(const hookEvent& event);

constexpr std::chrono::milliseconds maxTimeout{3000};

// Where an application's webhooks go, and how they are signed: fixed when
// the application is made.
struct Destination {
  std::string appName;
  std::string appID;
  std::string key;
  std::string secret;
  bool enabled = false;   // the application's webhooks switch
  bool batch = false;     // several events per request (the outbox)
  bool retry = false;     // a failed request is tried again (the outbox)
  WebhookRequest target;  // the URL parsed once: the address members only
  std::string urlError;   // why the URL does not parse; empty when it does
  core::Counters* counters = nullptr;  // the application's, which outlive every delivery
  // What the requests are posted with: the one start-up made, shared by
  // every application.
  std::shared_ptr<Client> client;
};

// The destination of the webhook URL `url`, posted to through `client`.
Destination NewDestination(std::string appName, std::string appID, std::string key, std::string secret, bool enabled,
                           std::string_view url, std::shared_ptr<Client> client, core::Counters& counters);

// Delivers one event to the destination within `limit`, suspending the
// calling coroutine (never its thread). `destination` must outlive the
// call. Returns:
//  - "webhooks are not enabled for app: NAME" at once when webhooks are off;
//  - a deadline error ("context deadline exceeded") when the limit passed
//    first, also after an unparsable URL, which holds the caller for the
//    whole limit;
//  - empty otherwise: the endpoint answered (any status), or the post failed
//    before the limit, which is logged here as "error posting ... event".
// Never throws.
boost::asio::awaitable<std::string> triggerHook(std::chrono::milliseconds limit, const Destination& destination,
                                                hookEvent event);

// What one request of one or more events came to.
struct Attempt {
  std::string error;     // as triggerHook returns it: empty, the limit's, or webhooks being off
  bool success = false;  // answered with a 2xx status
  bool disabled = false; // webhooks are off: nothing was sent, nothing is to be tried again
};

// Posts `events` in one request whose time_ms is `timeMs`, as triggerHook
// does one event (same log lines, counters and console notes).
boost::asio::awaitable<Attempt> PostEvents(std::chrono::milliseconds limit, const Destination& destination,
                                           const std::vector<hookEvent>& events, std::int64_t timeMs);

// Milliseconds since the Unix epoch, as time_ms counts them.
std::int64_t NowMs();

// What came of one delivery's request.
enum class DeliveryOutcome {
  success,       // answered with a 2xx status
  failedStatus,  // answered with another status
  error,         // not answered: refused, reset, a TLS failure, the limit
};

// How long the deliveries' requests took (the wait for a pooled connection
// included), by outcome, process-wide: for the metrics listener.
const core::Histogram& DeliveryDurations(DeliveryOutcome outcome);

// Logs an attempt that delivered nothing as "triggering webhook ERROR",
// limited (logging/limit.hpp): every channel a client opens or leaves may
// make one, and an application without webhooks makes one each time.
void LogUndelivered(const Attempt& attempt);

// A trigger's delivery: triggerHook with `maxTimeout`, an error logged by
// LogUndelivered.
boost::asio::awaitable<void> DeliverHook(const Destination& destination, hookEvent event);

}  // namespace tarvic::webhooks
