/*
 * Turns one refusal into a count, possibly a log line and possibly a console note. Refuse drives
 * it: the kind and reason together pick a counter cell, and with the severity they pick a line
 * limit, so both tables share the index Slot computes. Both are built on first use and live until
 * the process ends. The label functions supply the text for limits and notes alike, while
 * ReasonsOf and RefusedCount are the reading side.
 */
#include "core/refusal.hpp"

#include "core/sharded_counts.hpp"
#include "feed/feed.hpp"
#include "logging/limit.hpp"

#include <array>
#include <memory>
#include <string>

namespace tarvic::core {
namespace {

// Row-major index, a row of kReasons per kind: clientEvent (2) with notSubscribed (6) gives 2 * 14
// + 6 = 34 of 56 cells. kReasons must cover every enumerator, or the last reasons of one kind
// would land in the next kind's row.
constexpr std::size_t Slot(Refused what, Reason reason) {
  return static_cast<std::size_t>(what) * kReasons + static_cast<std::size_t>(reason);
}

ShardedCounts& Counts() {
  static ShardedCounts* counts = new ShardedCounts(kRefusedKinds * kReasons);  // never destroyed
  return *counts;
}

// The lines are limited per kind and reason, at each severity they come in.
constexpr std::array<google::LogSeverity, 3> kSeverities{google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR};

using Limits = std::array<std::unique_ptr<logging::LineLimit>, kSeverities.size() * kRefusedKinds * kReasons>;

Limits MakeLimits() {
  Limits limits;
  for (std::size_t s = 0; s < kSeverities.size(); ++s) {
    for (std::size_t k = 0; k < kRefusedKinds; ++k) {
      for (std::size_t r = 0; r < kReasons; ++r) {
        const std::string kind = "refused " + std::string(KindLabel(static_cast<Refused>(k))) + " " +
                                 std::string(ReasonLabel(static_cast<Reason>(r)));
        // Must agree with the index in LimitFor: for a warning (s = 1), clientEvent and
        // notSubscribed, (1 * 4 + 2) * 14 + 6 = 90, and there 1 * 4 * 14 + 34 = 90.
        limits[(s * kRefusedKinds + k) * kReasons + r] = std::make_unique<logging::LineLimit>(kind, kSeverities[s]);
      }
    }
  }
  return limits;
}

logging::LineLimit& LimitFor(const Refusal& refusal) {
  static Limits* limits = new Limits(MakeLimits());  // never destroyed: lines may come as the process exits
  // Stops at the first listed severity not below the refusal's; one above the last, such as
  // GLOG_FATAL, shares the error limit.
  std::size_t s = 0;
  while (s + 1 < kSeverities.size() && kSeverities[s] < refusal.severity) ++s;
  return *(*limits)[s * kRefusedKinds * kReasons + Slot(refusal.what, refusal.reason)];
}

// These lists don't restrict Refuse: a reason left out is still counted, but a caller walking
// ReasonsOf would not find it. The spans handed out view these arrays, which last as long as the
// process.
constexpr Reason kConnectionReasons[] = {Reason::badHandshake, Reason::badProtocol, Reason::unknownKey,
                                         Reason::disabled,     Reason::notAllowed,  Reason::overQuota};
constexpr Reason kSubscriptionReasons[] = {Reason::invalidName, Reason::limit, Reason::badSignature,
                                           Reason::invalidData, Reason::notAllowed};
constexpr Reason kClientEventReasons[] = {Reason::disabled, Reason::limit, Reason::notSubscribed, Reason::notAllowed,
                                          Reason::invalidData};
constexpr Reason kApiReasons[] = {Reason::unknownApp,   Reason::disabled,    Reason::limit,
                                  Reason::badSignature, Reason::unknownKey,  Reason::badTimestamp,
                                  Reason::badBody,      Reason::invalidData, Reason::invalidName,
                                  Reason::notAllowed};

}  // namespace

std::string_view KindLabel(Refused what) {
  switch (what) {
    case Refused::connection: return "connection";
    case Refused::subscription: return "subscription";
    case Refused::clientEvent: return "client_event";
    case Refused::api: return "api";
  }
  return "unknown";
}

std::string_view ReasonLabel(Reason reason) {
  switch (reason) {
    case Reason::badHandshake: return "bad_handshake";
    case Reason::badProtocol: return "bad_protocol";
    case Reason::unknownKey: return "unknown_key";
    case Reason::unknownApp: return "unknown_app";
    case Reason::disabled: return "disabled";
    case Reason::notAllowed: return "not_allowed";
    case Reason::notSubscribed: return "not_subscribed";
    case Reason::overQuota: return "over_quota";
    case Reason::limit: return "limit";
    case Reason::invalidName: return "invalid_name";
    case Reason::invalidData: return "invalid_data";
    case Reason::badSignature: return "bad_signature";
    case Reason::badTimestamp: return "bad_timestamp";
    case Reason::badBody: return "bad_body";
  }
  return "unknown";
}

std::span<const Reason> ReasonsOf(Refused what) {
  switch (what) {
    case Refused::connection: return kConnectionReasons;
    case Refused::subscription: return kSubscriptionReasons;
    case Refused::clientEvent: return kClientEventReasons;
    case Refused::api: return kApiReasons;
  }
  return {};
}

std::uint64_t RefusedCount(Refused what, Reason reason) { return Counts().Load(Slot(what, reason)); }

void Refuse(const Refusal& refusal) {
  // Counted before the limit is asked, so a line held back never lowers the count.
  Counts().Add(Slot(refusal.what, refusal.reason));
  if (!refusal.line.empty()) {
    logging::LineLimit& limit = LimitFor(refusal);
    if (limit.Admit()) {
      // Built directly rather than through LOG, which would name this file and line instead of the
      // code that refused.
      google::LogMessage(refusal.file, refusal.fileLine, refusal.severity).stream()
          << refusal.line;
    }
  }
  if (feed::Watching()) {
    feed::Note({.kind = feed::Kind::refused, .appID = refusal.appID, .socketID = refusal.socketID,
                .channel = refusal.channel, .event = KindLabel(refusal.what),
                .detail = ReasonLabel(refusal.reason), .status = refusal.status});
  }
}

}  // namespace tarvic::core
