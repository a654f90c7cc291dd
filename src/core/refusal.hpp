#pragma once

// What the server refuses its clients: a socket's opening, a subscription,
// a client event, an API request. The code that decides a refusal calls
// Refuse once, with what was refused and why, and Refuse does the rest:
// the count (tarvic_refused_total), the console's happening, and the log
// line when the refusal has one, written through a limit per kind and
// reason (logging/limit.hpp), so that a client refused over and over does
// not choose how much the server logs.
//
// The reasons are a fixed set, so the metric's label set is fixed at start;
// not by application, since API refusals may be for applications that do
// not exist.

#include <glog/logging.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace tarvic::core {

enum class Refused : std::uint8_t { connection, subscription, clientEvent, api };
constexpr std::size_t kRefusedKinds = 4;

enum class Reason : std::uint8_t {
  badHandshake,   // not a WebSocket upgrade the server takes, or data before the handshake ended
  badProtocol,    // no protocol version, or one the server does not speak
  unknownKey,     // no application has the socket's key; an API request's auth_key is not its application's
  unknownApp,     // no application has the request's app_id
  disabled,       // the application, or its client events, are switched off
  notAllowed,     // the application refuses it: TLS only, a channel kind that takes no client events
  notSubscribed,  // a client event to a channel the socket is not in
  overQuota,      // the application's max_connections
  limit,          // a bound: channels per socket, members, sizes, counts, the client event rate
  invalidName,    // a channel name that is not valid, or too long
  invalidData,    // a message or body that does not read as what it must be
  badSignature,   // a signature that is missing or wrong
  badTimestamp,   // an API request's auth_timestamp missing, malformed or too far from the clock
  badBody,        // an API request's body_md5 missing or wrong
};
constexpr std::size_t kReasons = 14;

// One refusal. The views are the caller's, for the call.
struct Refusal {
  Refused what = Refused::connection;
  Reason reason = Reason::invalidData;
  std::string_view appID = {};     // when known
  std::string_view socketID = {};  // the refused socket's, when it has one
  std::string_view channel = {};   // a subscription's or client event's
  unsigned status = 0;             // an API refusal's HTTP status
  // The log line, if the refusal writes one, its severity, and where it is
  // said to come from: the code that refused.
  std::string_view line = {};
  google::LogSeverity severity = google::GLOG_ERROR;
  // Taken where the record is built (std::source_location needs a newer
  // clang than the fuzzing build's).
  const char* file = __builtin_FILE();
  int fileLine = __builtin_LINE();
};

// Counts, notes and logs the refusal (see above). Thread-safe; holds no
// lock of the caller's (core/lock_order.hpp: it notes the console).
void Refuse(const Refusal& refusal);

// The labels: "connection", "subscription", "client_event", "api";
// "bad_handshake", "unknown_key", ...
std::string_view KindLabel(Refused what);
std::string_view ReasonLabel(Reason reason);

// The reasons that refusals of `what` can have, as the metric lists them
// from the start.
std::span<const Reason> ReasonsOf(Refused what);

// Refusals of `what` for `reason` since start.
std::uint64_t RefusedCount(Refused what, Reason reason);

}  // namespace tarvic::core
