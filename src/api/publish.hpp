#pragma once

// What POST /apps/{app_id}/events and /batch_events publish, read from the
// request body and checked whole before anything goes out, and the answers
// that report channel counts back. No I/O here: the handlers publish and
// count (events.cpp).

#include "app/cluster.hpp"
#include "core/refusal.hpp"
#include "json/writer.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvic::api {

// The most a publish carries, as the hosted service documents them.
inline constexpr std::size_t kMaxDataBytes = 10000;  // "data" as written in the body
inline constexpr std::size_t kMaxEventNameChars = 200;
inline constexpr std::size_t kMaxChannelsPerEvent = 100;
inline constexpr std::size_t kMaxBatchEvents = 10;

// The counts that `info` asks to have reported. Unknown names are ignored,
// as the channel query ignores them.
struct Attributes {
  bool asked = false;  // `info` was given and not empty
  bool userCount = false;
  bool subscriptionCount = false;
};

// One event to its channels.
struct Publication {
  std::string name;
  std::optional<std::string> data;  // the raw JSON text; none when absent or null
  std::vector<std::string> channels;
  std::string socketID;  // the socket left out, or empty
  Attributes info;
};

// Why a body is refused: the answer's status and plain-text reason, and
// the reason counted.
struct Refusal {
  unsigned status = 0;
  std::string reason;
  core::Reason why = core::Reason::invalidData;
};

Attributes ReadInfo(std::string_view info);

// The body of POST /events: `channels`, or one `channel`, and the rest
// optional, as the service has always read it. Nullopt when the body is
// accepted.
std::optional<Refusal> ReadEvent(std::string_view body, std::size_t maxChannelNameBytes, Publication& out);
// The body of POST /batch_events, {"batch":[...]}: each item names one
// `channel`, its `name` and its `data`. A refusal of an item names the
// item's index, and refuses the whole batch.
std::optional<Refusal> ReadBatch(std::string_view body, std::size_t maxChannelNameBytes,
                                 std::vector<Publication>& out);

// The attributes asked for one channel: `user_count` on presence channels,
// `subscription_count` on every channel (presence ones too), zeros written.
// Written as one value of `w`.
void WriteAttributes(json::Writer& w, std::string_view channel, const Attributes& info,
                     const app::ChannelCounts& counts);

}  // namespace tarvic::api
