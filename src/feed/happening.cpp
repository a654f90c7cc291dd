/*
 * Decides which streams a happening concerns and writes it as event-stream text. EventText builds
 * the JSON by appending to one string, leaving out members that are empty or zero, so a reader
 * must treat everything but time and kind as optional.
 */
#include "feed/happening.hpp"

#include "json/encode.hpp"

#include <algorithm>

namespace tarvic::feed {

namespace {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::connected: return "connected";
    case Kind::disconnected: return "disconnected";
    case Kind::subscribed: return "subscribed";
    case Kind::unsubscribed: return "unsubscribed";
    case Kind::apiEvent: return "api_event";
    case Kind::clientEvent: return "client_event";
    case Kind::webhook: return "webhook";
    case Kind::refused: return "refused";
  }
  return "unknown";
}

// Only `text` is passed through the JSON encoder; `name` is copied as it is, so it must need no
// escaping.
void AppendText(std::string& out, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  out += ",\"";
  out += name;
  out += "\":";
  json::AppendString(out, text);
}

void AppendCount(std::string& out, std::string_view name, std::uint64_t n) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(n);
}

// At most kShownDataBytes, cut before a UTF-8 sequence rather than inside one.
std::string_view Shown(std::string_view data) {
  if (data.size() <= kShownDataBytes) return data;
  // data[cut] is the first byte left out. If it continues a character, the cut moves back to that
  // character's lead byte: a three-byte one starting at 16383 is dropped whole and 16383 bytes
  // remain. The size check above keeps the index in range.
  std::size_t cut = kShownDataBytes;
  while (cut > 0 && (static_cast<unsigned char>(data[cut]) & 0xC0) == 0x80) --cut;
  return data.substr(0, cut);
}

}  // namespace

bool Matches(const Filter& filter, const Happening& happening) {
  // Both conditions must hold, so a happening without any channel never matches a filter that
  // names one.
  if (!filter.appID.empty() && filter.appID != happening.appID) return false;
  if (filter.channel.empty() || filter.channel == happening.channel) return true;
  return std::find(happening.channels.begin(), happening.channels.end(), filter.channel) != happening.channels.end();
}

std::string EventText(const Happening& happening, std::int64_t timeMs) {
  std::string out = "data: {\"time\":" + std::to_string(timeMs) + ",\"kind\":\"";
  out += KindName(happening.kind);
  out += '"';
  AppendText(out, "app_id", happening.appID);
  AppendText(out, "socket_id", happening.socketID);
  AppendText(out, "channel", happening.channel);
  if (!happening.channels.empty()) {
    out += ",\"channels\":[";
    for (std::size_t i = 0; i < happening.channels.size(); ++i) {
      if (i) out += ',';
      json::AppendString(out, happening.channels[i]);
    }
    out += ']';
  }
  AppendText(out, "event", happening.event);
  AppendText(out, "user_id", happening.userID);
  if (!happening.data.empty()) {
    // Sent as a JSON string even when the data is itself JSON, because a cut could leave it
    // incomplete. For 20000 bytes of ASCII, 16384 are shown and data_bytes says 20000.
    AppendText(out, "data", Shown(happening.data));
    AppendCount(out, "data_bytes", happening.data.size());
  }
  AppendText(out, "detail", happening.detail);
  if (happening.status) AppendCount(out, "status", happening.status);
  out += "}\n\n";
  return out;
}

// Carries an event name, unlike EventText's output, so a browser's EventSource delivers it to
// "dropped" listeners and not as a plain message.
std::string DroppedText(std::uint64_t dropped) {
  return "event: dropped\ndata: {\"dropped\":" + std::to_string(dropped) + "}\n\n";
}

}  // namespace tarvic::feed
