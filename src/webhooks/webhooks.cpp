/*
 * Turns channel happenings into hookEvent values, encodes them as one JSON body, signs it and
 * posts it through the destination's client. triggerHook and DeliverHook wrap a single event in a
 * vector and go through PostEvents, which reports back in an Attempt; LogUndelivered makes a log
 * line of its error. On the way PostEvents updates the application's counters, the process-wide
 * duration histograms and the console feed. An empty error does not mean success: a 500 answer
 * leaves it empty too, and only `success` marks a 2xx.
 */
#include "webhooks/webhooks.hpp"

#include "feed/feed.hpp"
#include "json/encode.hpp"
#include "logging/limit.hpp"
#include "logging/log.hpp"
#include "utils/utils.hpp"
#include "webhooks/client.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

namespace tarvic::webhooks {

namespace {

constexpr char kUserAgent[] = "Tarvic UA; (+https://github.com/tarvic/tarvic)";
constexpr char kDeadlineText[] = "context deadline exceeded";

// Sets the members the constructors below share; what stays empty or unset here is left out of the
// JSON by AppendEvent.
hookEvent ChannelHook(std::string_view name, std::string_view channel, std::string_view userID) {
  hookEvent event;
  event.Name = name;
  event.Channel = channel;
  event.UserID = userID;
  return event;
}

// Starts with a comma, so it can only follow a member already written. `name` goes out unescaped
// and must be a plain literal; `text` goes through the JSON encoder.
void AppendMember(std::string& out, std::string_view name, std::string_view text) {
  out += ",\"";
  out += name;
  out += "\":";
  json::AppendString(out, text);
}

// The header set as one line, names sorted: map[Name:[value] ...].
std::string HeaderSetText(std::vector<std::pair<std::string, std::string>> headers) {
  // Sorts the function's own copy, so the order of the request's headers does not change.
  std::sort(headers.begin(), headers.end());
  std::string out = "map[";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out += ' ';
    out += headers[i].first + ":[" + headers[i].second + "]";
  }
  out += "]";
  return out;
}

// A webhook sent, and its endpoint's answer or the error, for the console.
feed::Happening SentNote(const Destination& destination, const hookEvent& event, std::string_view error,
                         unsigned status) {
  return {.kind = feed::Kind::webhook, .appID = destination.appID, .channel = event.Channel,
          .event = event.Name, .userID = event.UserID, .detail = error, .status = status};
}

}  // namespace

// Wall-clock time, for the body's time_ms only; deadlines and durations are measured on
// WebhookClock.
std::int64_t NowMs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

hookEvent newChannelOcuppiedHook(std::string_view channel) { return ChannelHook("channel_occupied", channel, {}); }

hookEvent newChannelVacatedHook(std::string_view channel) { return ChannelHook("channel_vacated", channel, {}); }

hookEvent newMemberAddedHook(std::string_view channel, std::string_view userID) {
  return ChannelHook("member_added", channel, userID);
}

hookEvent newMemberRemovedHook(std::string_view channel, std::string_view userID) {
  return ChannelHook("member_removed", channel, userID);
}

hookEvent newCacheMissHook(std::string_view channel) { return ChannelHook("cache_miss", channel, {}); }

hookEvent newClientHook(std::string_view channel, std::string_view event, const boost::json::value* data,
                        std::string_view socketID, std::string_view userID) {
  hookEvent hook = ChannelHook("client_event", channel, userID);
  hook.Event = event;
  // A null pointer and a JSON null both leave Data unset.
  if (data && !data->is_null()) hook.Data = *data;
  hook.SocketID = socketID;
  return hook;
}

hookEvent newSubscriptionCountHook(std::string_view channel, std::uint64_t count) {
  hookEvent hook = ChannelHook("subscription_count", channel, {});
  // Sets the optional even for a count of 0, so AppendEvent still writes "subscription_count":0.
  hook.SubscriptionCount = count;
  return hook;
}

namespace {

// Name and channel are written even when empty, which lets each later member begin with its comma.
// A cache miss on channel "a" becomes {"name":"cache_miss","channel":"a"}.
void AppendEvent(std::string& out, const hookEvent& event) {
  out += "{\"name\":";
  json::AppendString(out, event.Name);
  AppendMember(out, "channel", event.Channel);
  if (!event.Event.empty()) AppendMember(out, "event", event.Event);
  if (event.Data && !event.Data->is_null()) {
    out += ",\"data\":";
    json::AppendValue(out, *event.Data);
  }
  if (!event.SocketID.empty()) AppendMember(out, "socket_id", event.SocketID);
  if (!event.UserID.empty()) AppendMember(out, "user_id", event.UserID);
  if (event.SubscriptionCount) out += ",\"subscription_count\":" + std::to_string(*event.SubscriptionCount);
  out += "}";
}

}  // namespace

std::string EncodeWebHook(std::int64_t timeMs, const hookEvent& event) {
  // Views the one event as a span without copying it; the span is used only during this call.
  return EncodeWebHooks(timeMs, std::span<const hookEvent>(&event, 1));
}

// Commas go between events only; an empty span gives "events":[].
std::string EncodeWebHooks(std::int64_t timeMs, std::span<const hookEvent> events) {
  std::string out = "{\"time_ms\":" + std::to_string(timeMs) + ",\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    AppendEvent(out, events[i]);
  }
  out += "]}";
  return out;
}

// Encodes the event in full to measure it: {"name":"cache_miss","channel":"a"} is 35 bytes, so 36
// with the comma. Summed over n events this is one byte more than the array's content, which has n
// - 1 commas; the time_ms envelope is not counted.
std::size_t EncodedSize(const hookEvent& event) {
  std::string out;
  AppendEvent(out, event);
  return out.size() + 1;  // and its comma
}

namespace {

core::Histogram& Durations(DeliveryOutcome outcome) {
  // From a millisecond to past the 3 s limit.
  static constexpr double kBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
  static core::Histogram histograms[] = {core::Histogram(kBounds), core::Histogram(kBounds), core::Histogram(kBounds)};
  // The enumerator's value is the index, so a new DeliveryOutcome needs another histogram in the
  // array above.
  return histograms[static_cast<int>(outcome)];
}

}  // namespace

const core::Histogram& DeliveryDurations(DeliveryOutcome outcome) { return Durations(outcome); }

Destination NewDestination(std::string appName, std::string appID, std::string key, std::string secret, bool enabled,
                           std::string_view url, std::shared_ptr<Client> client, core::Counters& counters) {
  Destination d;
  d.appName = std::move(appName);
  d.appID = std::move(appID);
  d.key = std::move(key);
  d.secret = std::move(secret);
  d.enabled = enabled;
  // A URL that does not parse does not fail here: the reason is kept in urlError, and PostEvents
  // reports it on each attempt.
  ParseWebhookURL(url, d.target, d.urlError);
  d.counters = &counters;
  d.client = std::move(client);
  return d;
}

namespace {

// Lines that clients' channels make, one per webhook event: bounded.
logging::LineLimit disabledInfo{"webhook disabled", google::GLOG_INFO};
// Separate from disabledInfo because one disabled delivery through DeliverHook reaches both:
// PostEvents at INFO, then LogUndelivered at ERROR.
logging::LineLimit disabledError{"webhook disabled", google::GLOG_ERROR};
logging::LineLimit undelivered{"webhook failed", google::GLOG_ERROR};

// What the log lines call the request's events.
std::string What(const std::vector<hookEvent>& events) {
  if (events.size() == 1) return events.front().Name + " event";
  return "a batch of " + std::to_string(events.size()) + " events";
}

}  // namespace

// Takes `destination` and `events` by reference across suspensions, so the caller must keep both
// alive until it completes.
boost::asio::awaitable<Attempt> PostEvents(std::chrono::milliseconds limit, const Destination& destination,
                                           const std::vector<hookEvent>& events, std::int64_t timeMs) {
  Attempt attempt;
  try {
    core::Counters& counters = *destination.counters;
    if (!destination.enabled) {
      TARVIC_LOG_LIMITED(disabledInfo) << "webhook are not enabled for app: " << destination.appName;
      core::Counters::Add(counters.webhooksDisabled);
      attempt.disabled = true;
      attempt.error = "webhooks are not enabled for app: " + destination.appName;
      co_return attempt;
    }
    // One deadline covers encoding and the whole post, not each step anew.
    auto deadline = WebhookClock::now() + limit;
    LOG(INFO) << "Triggering " << What(events);

    if (!destination.urlError.empty()) {
      // Nothing can be sent; the caller still waits out its limit.
      LOG(ERROR) << "Error creating request: " << destination.urlError;
      core::Counters::Add(counters.webhooksFailed);
      // Notes are built only while someone watches; each event of a batch gets its own.
      if (feed::Watching()) {
        for (const auto& event : events) feed::Note(SentNote(destination, event, destination.urlError, 0));
      }
      co_await WaitUntil(deadline);
      attempt.error = kDeadlineText;
      co_return attempt;
    }
    WebhookRequest request = destination.target;
    // The body must be complete before the headers are built: the signature is computed over
    // exactly these bytes, and a later change to the body would no longer match it.
    request.body = EncodeWebHooks(timeMs, events);
    request.headers = {
        {"User-Agent", kUserAgent},
        {"Content-Type", "application/json"},
        {"X-Pusher-Key", destination.key},
        {"X-Pusher-Signature", utils::HashMAC(request.body, destination.secret)},
    };
    TARVIC_VLOG(1) << HeaderSetText(request.headers);
    TARVIC_VLOG(1) << request.body;

    // Taken after encoding and signing, so the histogram measures the post alone.
    auto sent = WebhookClock::now();
    PostResult posted = co_await destination.client->Post(request, deadline);
    // The error is tested first, and the status counts only without one: 204 is a success, 301 and
    // 404 are failedStatus.
    DeliveryOutcome outcome = !posted.error.empty()                          ? DeliveryOutcome::error
                              : posted.status >= 200 && posted.status < 300 ? DeliveryOutcome::success
                                                                            : DeliveryOutcome::failedStatus;
    Durations(outcome).Observe(WebhookClock::now() - sent);
    attempt.success = outcome == DeliveryOutcome::success;
    if (!posted.error.empty()) LOG(ERROR) << "error posting " << What(events) << ": " << posted.error;
    if (feed::Watching()) {
      for (const auto& event : events) feed::Note(SentNote(destination, event, posted.error, posted.status));
    }
    // A post that failed before the limit has been told about above; only
    // the limit is the caller's to report.
    if (posted.timedOut) {
      // Returns before the counting below, so a time-out is not also counted as delivered or
      // failed.
      core::Counters::Add(counters.webhooksTimedOut);
      attempt.error = kDeadlineText;
      co_return attempt;
    }
    // Goes by the error, not the status: a 500 answer counts as delivered although attempt.success
    // is false.
    core::Counters::Add(posted.error.empty() ? counters.webhooksDelivered
                                                : counters.webhooksFailed);
    co_return attempt;
  } catch (const std::exception& e) {
    attempt.error = e.what();
  }
  // Reached only after an exception. Its text may be empty, and an empty error would make
  // LogUndelivered stay silent.
  if (attempt.error.empty()) attempt.error = "webhook delivery failed";
  co_return attempt;
}

boost::asio::awaitable<std::string> triggerHook(std::chrono::milliseconds limit, const Destination& destination,
                                                hookEvent event) {
  // The vector lives in this coroutine's frame, which outlasts the awaited PostEvents that refers
  // to it.
  std::vector<hookEvent> events;
  events.push_back(std::move(event));
  Attempt attempt = co_await PostEvents(limit, destination, events, NowMs());
  co_return attempt.error;
}

void LogUndelivered(const Attempt& attempt) {
  // Also passes over a post that failed before the limit, which PostEvents has already logged as
  // "error posting".
  if (attempt.error.empty()) return;
  TARVIC_LOG_LIMITED(attempt.disabled ? disabledError : undelivered) << "triggering webhook " << attempt.error;
}

boost::asio::awaitable<void> DeliverHook(const Destination& destination, hookEvent event) {
  std::vector<hookEvent> events;
  events.push_back(std::move(event));
  LogUndelivered(co_await PostEvents(maxTimeout, destination, events, NowMs()));
}

}  // namespace tarvic::webhooks
