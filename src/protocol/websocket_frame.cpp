/*
 * Turns a client's byte stream into events and builds the frames sent back. Feed drives a state
 * machine that gathers a frame header, checks it before taking any payload, unmasks the payload
 * onto the end of one buffer and returns at the first event. Fragments of a message and a control
 * frame that interrupts them share that buffer, so the control bytes are removed before the next
 * fragment. The stored header must stay intact until its frame is finished, because the opcode,
 * length and masking key are read from it.
 */
#include "protocol/websocket_frame.hpp"

#include <algorithm>
#include <utility>

namespace tarvic::protocol {
namespace {

constexpr std::uint8_t kFinalBit = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;
// Same value as the final bit, but it is tested in the second header byte, not the first.
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::size_t kMaskKeySize = 4;

// True for every opcode from 0x8 to 0xF, including unassigned ones such as 0xB, so CheckHead calls
// IsKnown first.
bool IsControl(Opcode opcode) { return (static_cast<std::uint8_t>(opcode) & 0x08) != 0; }

// An Opcode here is cast from four raw bits and may match no enumerator; such values fall out of
// the switch.
bool IsKnown(Opcode opcode) {
  switch (opcode) {
    case Opcode::continuation:
    case Opcode::text:
    case Opcode::binary:
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
      return true;
  }
  return false;
}

// Takes digits from the low end and puts each in front: 0x40 gives "0", then "40". The do-while
// makes zero come out as "0".
std::string Hex(unsigned value) {
  constexpr char digits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return text;
}

}  // namespace

// An idle socket keeps one of these for its whole life.
static_assert(sizeof(Parser) <= 96, "keep the idle reading state small");

// Counts the extended length bytes that follow the first two. It reads the second header byte, so
// it means something only once both have been gathered.
std::size_t Parser::LengthBytes() const {
  switch (header_[1] & 0x7F) {
    case 126: return 2;
    case 127: return 8;
    default: return 0;
  }
}

// All progress lives in members, so input may break off at any byte and resume with the next call.
// A masked text frame of 5 bytes in one piece uses 2 + 4 + 5 = 11 bytes and yields its message.
std::size_t Parser::Feed(const std::uint8_t* data, std::size_t size, Event& event) {
  event = Event{};
  std::size_t used = 0;
  for (;;) {
    switch (stage_) {
      case Stage::head:
        used += Gather(data + used, size - used, 2);
        if (headerSize_ < 2) return used;
        if (!CheckHead(event)) return used;
        if (LengthBytes() == 0) {
          // A short length is already complete in the second byte, so it is checked now and the
          // length stage is skipped.
          if (!CheckLength(event)) return used;
          stage_ = Stage::mask;
        } else {
          stage_ = Stage::length;
        }
        break;
      case Stage::length:
        used += Gather(data + used, size - used, 2 + LengthBytes());
        if (headerSize_ < 2 + LengthBytes()) return used;
        if (!CheckLength(event)) return used;
        stage_ = Stage::mask;
        break;
      case Stage::mask:
        used += Gather(data + used, size - used, 2 + LengthBytes() + kMaskKeySize);
        if (headerSize_ < 2 + LengthBytes() + kMaskKeySize) return used;
        StartPayload();
        break;
      case Stage::payload: {
        // The minimum is taken in 64 bits because a frame may be longer than size_t can hold; the
        // result is at most size - used, so the cast loses nothing.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size - used));
        if (n != 0) TakePayload(data + used, n);
        used += n;
        // An empty frame gets here with nothing remaining and finishes at once, without waiting
        // for more input. When FinishFrame returns false the frame was a non-final fragment, and
        // the loop goes on to the next header.
        if (remaining_ != 0) return used;
        if (FinishFrame(event)) return used;
        break;
      }
      case Stage::finished:
        return used;
    }
  }
}

std::size_t Parser::Gather(const std::uint8_t* data, std::size_t size, std::size_t wanted) {
  // `wanted` is the size of the whole header so far, not of this step: with 1 byte held and 2
  // wanted, at most 1 is taken.
  const std::size_t n = std::min(size, wanted - headerSize_);
  std::copy_n(data, n, header_ + headerSize_);
  headerSize_ = static_cast<std::uint8_t>(headerSize_ + n);
  return n;
}

// The checks that the first two header bytes allow, most basic first.
bool Parser::CheckHead(Event& event) {
  const std::uint8_t first = header_[0];
  const Opcode opcode = FrameOpcode();
  if ((first & kReservedBits) != 0) {
    Fault(event, "unexpected reserved bits 0x" + Hex(first & kReservedBits));
    return false;
  }
  if (!IsKnown(opcode)) {
    Fault(event, "unknown opcode " + std::to_string(static_cast<unsigned>(opcode)));
    return false;
  }
  // Control frames may arrive between fragments, so the message state is not tested for them.
  // Refusing 126 and 127 here also means they never have an extended length, which DeliverControl
  // relies on.
  if (IsControl(opcode)) {
    if ((header_[1] & 0x7F) > kMaxControlPayload) {
      Fault(event, "control frame length > 125");
      return false;
    }
    if ((first & kFinalBit) == 0) {
      Fault(event, "control frame not final");
      return false;
    }
  } else if (opcode != Opcode::continuation && messageOpcode_ != Opcode::continuation) {
    Fault(event, "message start before final message frame");
    return false;
  } else if (opcode == Opcode::continuation && messageOpcode_ == Opcode::continuation) {
    Fault(event, "continuation after final message frame");
    return false;
  }
  if ((header_[1] & kMaskBit) == 0) {
    Fault(event, "incorrect mask flag");
    return false;
  }
  return true;
}

// Reads the payload length and refuses a message that would outgrow the
// limit here, before any of its payload is taken in.
bool Parser::CheckLength(Event& event) {
  std::uint64_t length = header_[1] & 0x7F;
  const std::size_t extra = LengthBytes();
  if (extra != 0) {
    length = 0;
    // Most significant byte first: 01 00 gives 256.
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | header_[2 + i];
    if ((length >> 63) != 0) {
      Fault(event, "invalid payload length");
      return false;
    }
  }
  // Subtracting avoids a sum that could wrap. The difference cannot go below zero, since each data
  // frame already in the buffer passed this test and control payloads have been removed. With a
  // limit of 1000 and 600 bytes held, a frame of 500 is refused because 500 > 400.
  if (!IsControl(FrameOpcode()) && length > maxMessageBytes_ - buffer_.size()) {
    event.kind = EventKind::tooBig;
    event.hasCode = true;
    event.code = kCloseMessageTooBig;
    event.reason = "message too big";
    End();
    return false;
  }
  remaining_ = length;
  return true;
}

void Parser::StartPayload() {
  const Opcode opcode = FrameOpcode();
  // Continuation and control frames leave the opcode alone, so a fragmented message keeps the type
  // of its first frame.
  if (opcode == Opcode::text || opcode == Opcode::binary) messageOpcode_ = opcode;
  maskOffset_ = 0;
  stage_ = Stage::payload;
}

void Parser::TakePayload(const std::uint8_t* data, std::size_t size) {
  const std::size_t start = buffer_.size();
  buffer_.append(reinterpret_cast<const char*>(data), size);
  // The key is the last four bytes of the header, whichever length form came before it.
  const std::uint8_t* key = header_ + headerSize_ - kMaskKeySize;
  for (std::size_t i = start; i < buffer_.size(); ++i) {
    // The offset carries over between calls: after 5 bytes the next one uses key[1]. Its 8-bit
    // wrap at 256 is harmless, as 256 is a multiple of 4.
    buffer_[i] = static_cast<char>(static_cast<std::uint8_t>(buffer_[i]) ^ key[maskOffset_++ & 3]);
  }
  remaining_ -= size;
}

// Returns whether the frame just completed yields an event.
bool Parser::FinishFrame(Event& event) {
  // Only the count is reset; the header bytes are still read below and in DeliverControl.
  headerSize_ = 0;
  stage_ = Stage::head;
  if (IsControl(FrameOpcode())) {
    DeliverControl(event);
    return true;
  }
  if ((header_[0] & kFinalBit) == 0) return false;
  event.kind = EventKind::message;
  event.opcode = messageOpcode_;
  // Handing the buffer over leaves the socket without message memory.
  event.payload = std::exchange(buffer_, std::string());
  // Without this reset CheckHead would refuse the next text or binary frame as a start inside an
  // open message.
  messageOpcode_ = Opcode::continuation;
  return true;
}

// A control frame's payload sits after the bytes of any data message it
// interrupted; take it off the end and leave the message as it was.
void Parser::DeliverControl(Event& event) {
  // With 300 message bytes waiting and a ping payload of 4, the buffer holds 304 and the payload
  // starts at 300.
  const std::size_t start = buffer_.size() - (header_[1] & 0x7F);
  std::string payload;
  if (start == 0) {
    payload = std::exchange(buffer_, std::string());
  } else {
    payload.assign(buffer_, start);
    buffer_.resize(start);
  }

  switch (FrameOpcode()) {
    case Opcode::ping:
      event.kind = EventKind::ping;
      event.payload = std::move(payload);
      return;
    case Opcode::pong:
      event.kind = EventKind::pong;
      event.payload = std::move(payload);
      return;
    default:
      break;
  }

  // A close frame may have no body; hasCode then stays false, which tells it apart from one with a
  // status code.
  if (payload.empty()) {
    event.kind = EventKind::close;
    End();
    return;
  }
  // A lone byte cannot hold a status code.
  if (payload.size() < 2) return Fault(event, "invalid close code");
  // The code is sent high byte first: 03 E8 is 1000. The casts keep a signed char from spreading
  // its sign bit.
  const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                               static_cast<std::uint8_t>(payload[1]));
  if (!IsAcceptedCloseCode(code)) return Fault(event, "invalid close code");
  std::string_view reason(payload);
  reason.remove_prefix(2);
  if (!IsValidUtf8(reason)) return Fault(event, "invalid utf8 payload in close frame");
  event.kind = EventKind::close;
  event.hasCode = true;
  event.code = code;
  event.reason.assign(reason);
  End();
}

void Parser::Fault(Event& event, std::string reason) {
  event.kind = EventKind::fault;
  event.hasCode = true;
  event.code = kCloseProtocolError;
  event.reason = std::move(reason);
  End();
}

// No stage leads out of finished, so later Feed calls use 0 bytes and report no event.
void Parser::End() {
  stage_ = Stage::finished;
  buffer_ = std::string();
}

// The gaps are deliberate limits: 1004 to 1006 and 1014 to 2999 are refused, as is everything
// below 1000 or above 4999.
bool IsAcceptedCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

bool IsValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra;
    unsigned char low = 0x80;  // bounds of the second byte, which rule out
    unsigned char high = 0xBF;  // overlong forms, surrogates and > U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      // E0 80 80 is refused here because 80 is below A0, and ED A0 80, a surrogate, because A0 is
      // above 9F.
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The lead byte counts too: with 2 bytes left and 2 more needed after the lead, the sequence
    // is cut short.
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

std::size_t FrameHeaderSize(std::uint64_t payloadLength) {
  if (payloadLength <= kMaxControlPayload) return 2;
  if (payloadLength <= 0xFFFF) return 4;
  return 10;
}

std::size_t WriteFrameHeader(std::uint8_t* out, Opcode opcode, std::uint64_t payloadLength) {
  out[0] = static_cast<std::uint8_t>(kFinalBit | static_cast<std::uint8_t>(opcode));
  const std::size_t size = FrameHeaderSize(payloadLength);
  if (size == 2) {
    out[1] = static_cast<std::uint8_t>(payloadLength);
    return size;
  }
  out[1] = size == 4 ? 126 : 127;
  // Fills the length from its last byte back to out[2]: 300 writes 2C to out[3], then 01 to
  // out[2].
  for (std::size_t i = size; i > 2; --i) {
    out[i - 1] = static_cast<std::uint8_t>(payloadLength);
    payloadLength >>= 8;
  }
  return size;
}

std::string Frame(Opcode opcode, std::string_view payload) {
  std::uint8_t header[kMaxFrameHeader];
  const std::size_t headerSize = WriteFrameHeader(header, opcode, payload.size());
  std::string frame;
  frame.reserve(headerSize + payload.size());
  frame.append(reinterpret_cast<const char*>(header), headerSize).append(payload);
  return frame;
}

std::string TextFrame(std::string_view text) { return Frame(Opcode::text, text); }

std::string PongFrame(std::string_view payload) {
  return Frame(Opcode::pong, payload.substr(0, kMaxControlPayload));
}

std::string CloseFrame(std::uint16_t code, std::string_view reason) {
  constexpr std::size_t kMaxReason = kMaxControlPayload - 2;
  if (reason.size() > kMaxReason) {
    // reason[cut] is the first byte dropped; while it is a continuation byte the cut would split a
    // character, so it moves back. A three-byte character at 122 to 124 moves the cut from 123 to
    // 122.
    std::size_t cut = kMaxReason;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason = reason.substr(0, cut);
  }
  std::string payload;
  payload.reserve(2 + reason.size());
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  payload.append(reason);
  return Frame(Opcode::close, payload);
}

std::string EmptyCloseFrame() { return Frame(Opcode::close, {}); }

}  // namespace tarvic::protocol
