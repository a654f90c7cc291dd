#pragma once

// WebSocket frames (RFC 6455, section 5), server side and without I/O: a
// parser that turns the client's bytes into messages, control frames and
// protocol faults, and the builders of the frames the server sends. The
// socket code only moves bytes between the network and these.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvic::protocol {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Close status codes the server itself sends.
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;

// The largest payload of a control frame.
inline constexpr std::size_t kMaxControlPayload = 125;

// ---------------------------------------------------------------- reading

struct Limits {
  // The largest data message, counted on the joined payload of its frames.
  std::uint64_t maxMessageBytes = 1048576;
};

enum class EventKind : std::uint8_t {
  none,     // the input was used up before anything completed
  message,  // a whole text or binary message: `opcode`, `payload`
  ping,     // `payload` to echo in the pong
  pong,     // `payload`
  close,    // the client's close frame: `hasCode`, `code`, `reason`
  fault,    // a protocol error: `code` 1002, `reason` the fault
  tooBig,   // a data message over the limit: `code` 1009, `reason`
};

struct Event {
  EventKind kind = EventKind::none;
  Opcode opcode = Opcode::continuation;  // text or binary, for messages
  std::string payload;                   // message, ping or pong payload
  bool hasCode = false;
  std::uint16_t code = 0;
  std::string reason;  // the close frame's reason text, or the fault
};

// The reading side of one socket. It holds a frame header in progress and,
// only while a message or control frame is arriving, its payload; the payload
// buffer is handed over with the event that delivers it, so an idle socket
// owns no heap memory here.
//
// After a close, a fault or tooBig the parser is finished and takes no more
// input: the socket answers and ends.
class Parser {
 public:
  explicit Parser(Limits limits = {}) : maxMessageBytes_(limits.maxMessageBytes) {}

  // Takes bytes of the stream, in pieces of any size, and returns how many it
  // used. It stops right after the first event, so the caller can act on it
  // (answer a ping, say) before feeding the rest; `event.kind` is none when
  // every byte was used without completing anything.
  std::size_t Feed(const std::uint8_t* data, std::size_t size, Event& event);
  std::size_t Feed(std::string_view bytes, Event& event) {
    return Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), event);
  }

  bool Finished() const { return stage_ == Stage::finished; }

 private:
  enum class Stage : std::uint8_t { head, length, mask, payload, finished };

  std::size_t Gather(const std::uint8_t* data, std::size_t size, std::size_t wanted);
  bool CheckHead(Event& event);
  bool CheckLength(Event& event);
  void StartPayload();
  void TakePayload(const std::uint8_t* data, std::size_t size);
  bool FinishFrame(Event& event);
  void DeliverControl(Event& event);
  void Fault(Event& event, std::string reason);
  void End();

  Opcode FrameOpcode() const { return static_cast<Opcode>(header_[0] & 0x0F); }
  std::size_t LengthBytes() const;

  std::uint64_t maxMessageBytes_;
  std::uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
  std::string buffer_;           // the message so far, then any control payload in progress
  std::uint8_t header_[14] = {};
  std::uint8_t headerSize_ = 0;
  std::uint8_t maskOffset_ = 0;  // position in the masking key of the next payload byte
  Opcode messageOpcode_ = Opcode::continuation;  // continuation: no message under way
  Stage stage_ = Stage::head;
};

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// Whether a client may send this status code in a close frame.
bool IsAcceptedCloseCode(std::uint16_t code);

// ---------------------------------------------------------------- writing
//
// Server frames are unmasked and final: every message goes out as one frame
// whatever its length.

inline constexpr std::size_t kMaxFrameHeader = 10;

// 2, 4 or 10.
std::size_t FrameHeaderSize(std::uint64_t payloadLength);

// Writes the header of a final, unmasked frame into `out`, which has room for
// kMaxFrameHeader bytes, and returns its size. A caller fanning one message out
// builds header + payload once and shares it.
std::size_t WriteFrameHeader(std::uint8_t* out, Opcode opcode, std::uint64_t payloadLength);

// A whole frame: header and payload.
std::string Frame(Opcode opcode, std::string_view payload);
std::string TextFrame(std::string_view text);

// Echoes a ping's payload (at most kMaxControlPayload bytes, as the parser
// delivers it; any excess is dropped rather than sending an illegal frame).
std::string PongFrame(std::string_view payload);

// A close frame with a status code and a reason. The reason is cut, at a
// character boundary, to the 123 bytes a control frame leaves for it.
std::string CloseFrame(std::uint16_t code, std::string_view reason = {});

// The close frame without a status code, answering a client's empty one.
std::string EmptyCloseFrame();

}  // namespace tarvic::protocol
