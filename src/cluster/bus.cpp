/*
 * Writes and reads the bus messages as a kind letter followed by length-prefixed fields, and
 * judges the sequence numbers they carry. Encoding and parsing rest on the same pair of field
 * functions, so both sides must keep the same field order. Parsed messages are views into the
 * received text, which must outlive them.
 */
#include "cluster/bus.hpp"

#include "json/decode.hpp"

#include <charconv>

namespace tarvic::cluster {

// "3:appxyz" gives the field "app" and leaves "xyz"; on failure both arguments stay as they were.
bool TakeField(std::string_view& rest, std::string_view& field) {
  std::size_t length = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), length);
  // The end of the text is tested before *end is read, since digits may run up to it without a
  // colon.
  if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != ':') return false;
  std::size_t start = static_cast<std::size_t>(end - rest.data()) + 1;
  // Compares by subtraction, because start + length could overflow for a huge length.
  if (rest.size() - start < length) return false;
  field = rest.substr(start, length);
  rest.remove_prefix(start + length);
  return true;
}

void AppendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out.push_back(':');
  out.append(field);
}

std::string EncodeEventMessage(std::string_view app, std::string_view channel, std::string_view except,
                               std::string_view message, bool cached) {
  std::string out;
  out.reserve(message.size() + app.size() + channel.size() + except.size() + 24);
  out.push_back(static_cast<char>(cached ? BusMessage::Kind::kCachedEvent : BusMessage::Kind::kEvent));
  AppendField(out, app);
  AppendField(out, channel);
  AppendField(out, except);
  AppendField(out, message);
  return out;
}

std::string EncodeTerminateMessage(std::string_view app, std::string_view userID) {
  std::string out(1, static_cast<char>(BusMessage::Kind::kTerminate));
  AppendField(out, app);
  AppendField(out, userID);
  // The parser takes four fields for every kind, so the unused ones are written as "0:".
  AppendField(out, "");
  AppendField(out, "");
  return out;
}

std::optional<BusMessage> ParseBusMessage(std::string_view text) {
  if (text.empty()) return std::nullopt;
  BusMessage m;
  std::string_view rest = text.substr(1);
  // The kinds' letters are their values.
  switch (text[0]) {
    case 'E': case 'A': case 'R': case 'S': case 'C': case 'U': case 'T':
      m.kind = static_cast<BusMessage::Kind>(text[0]);
      break;
    default:
      return std::nullopt;
  }
  const bool sequenced = m.kind == BusMessage::Kind::kMemberAdded || m.kind == BusMessage::Kind::kMemberRemoved ||
                         m.kind == BusMessage::Kind::kSequence;
  if (sequenced) {
    std::string_view sequence;
    if (!TakeField(rest, sequence)) return std::nullopt;
    auto [end, ec] = std::from_chars(sequence.data(), sequence.data() + sequence.size(), m.sequence);
    // The number must fill its field: "12x" is refused.
    if (ec != std::errc() || end != sequence.data() + sequence.size()) return std::nullopt;
  }
  // Bytes left over after the fourth field also make the message malformed.
  if (!TakeField(rest, m.app) || !TakeField(rest, m.channel) || !TakeField(rest, m.except) ||
      !TakeField(rest, m.payload) || !rest.empty()) {
    return std::nullopt;
  }
  return m;
}

bool Relayable(const BusMessage& m) {
  const bool event = m.kind == BusMessage::Kind::kEvent || m.kind == BusMessage::Kind::kCachedEvent;
  return !event || json::IsJsonText(m.payload);
}

SequenceStep NextSequence(std::uint64_t last, std::uint64_t seen) {
  // Tested first so that the unsigned subtraction below cannot wrap. With `last` 10, a `seen` of
  // 10 is behind and 12 is ahead; a lead of exactly kSequenceLeap still counts as ahead.
  if (seen <= last) return SequenceStep::kBehind;
  return seen - last > kSequenceLeap ? SequenceStep::kFarAhead : SequenceStep::kAhead;
}

}  // namespace tarvic::cluster
