/*
 * Tests the WebSocket parser and the frame writers on raw bytes, without sockets. Small helpers
 * build masked client frames, FeedAll runs them through one Parser in pieces of a chosen size, and
 * Describe turns each event into a line of text, so that a whole conversation compares as a list
 * of strings. Feed returns how many bytes it used and stops after an event, so its caller has to
 * pass the rest again. Once the parser is finished, after a close, a fault or a message over the
 * limit, nothing more is fed to it.
 */
#include "protocol/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvic::protocol {
namespace {

// Takes ints so that bytes from 0x80 up need no casts. Zero bytes are kept as well, where a string
// built from a plain literal would end at the first one.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A client frame: masked with the key of RFC 6455's samples. `first` is the
// whole first header byte (FIN, reserved bits, opcode).
std::string ClientFrame(int first, const std::string& payload, bool masked = true) {
  const std::uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string frame(1, static_cast<char>(first));
  const std::uint64_t n = payload.size();
  // Where char is signed, this is negative and its sign bits spread when it is combined with the
  // length below. The cast back to char keeps just the low byte: for 5 bytes, 0x85.
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  // The shortest of the three length forms is used. Up to 125 the length sits in the second byte;
  // up to 65535 a marker 126 and two bytes follow, so 256 becomes 126, 1, 0; beyond that come the
  // marker 127 and eight bytes.
  if (n <= 125) {
    frame.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(maskBit | 126));
    frame += Bytes({static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)});
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    // The highest byte goes first, as in the 16-bit form.
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  // An unmasked frame has no key either. The tests use it for frames that the parser must refuse.
  if (!masked) return frame + payload;
  frame.append(reinterpret_cast<const char*>(key), 4);
  // The key repeats every four bytes and starts afresh with each frame. "H" (0x48) under 0x37
  // gives 0x7f, the first payload byte of the masked Hello sample.
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return frame;
}

std::string Text(const std::string& s) { return ClientFrame(0x81, s); }
std::string Close(const std::string& payload) { return ClientFrame(0x88, payload); }
std::string CloseWith(int code, const std::string& reason = "") {
  // The code goes ahead of the reason, high byte first: 1000 is 0x03, 0xE8.
  return Close(Bytes({code >> 8, code & 0xFF}) + reason);
}

// One line per event, so that whole conversations compare as text.
std::string Describe(const Event& e) {
  switch (e.kind) {
    case EventKind::none: return "none";
    case EventKind::message:
      // Payloads over 40 bytes are shown by size alone, which keeps failures readable but hides
      // wrong contents; DeliversFullPayloads compares those.
      return std::string(e.opcode == Opcode::text ? "text " : "binary ") +
             (e.payload.size() > 40 ? std::to_string(e.payload.size()) + " bytes" : e.payload);
    case EventKind::ping: return "ping " + e.payload;
    case EventKind::pong: return "pong " + e.payload;
    case EventKind::close:
      // A code without a reason leaves a space at the end, as in "close 1001 ", while a close with
      // no code is just "close". The expected texts rely on this.
      return e.hasCode ? "close " + std::to_string(e.code) + " " + e.reason : "close";
    case EventKind::fault: return "fault " + std::to_string(e.code) + " " + e.reason;
    case EventKind::tooBig: return "tooBig " + std::to_string(e.code) + " " + e.reason;
  }
  return "?";
}

// Feeds `input` in pieces of `piece` bytes (0: all at once) and lists the
// events, checking on the way that a Feed stops right after its event.
std::vector<std::string> FeedAll(const std::string& input, std::size_t piece = 0, Limits limits = {}) {
  // A single parser serves the whole input, since a frame or message can begin in one piece and
  // end in a later one.
  Parser parser(limits);
  std::vector<std::string> events;
  std::size_t at = 0;
  while (at < input.size() && !parser.Finished()) {
    // The last piece is whatever is left, so it may be shorter than the others.
    const std::size_t size = piece == 0 ? input.size() - at : std::min(piece, input.size() - at);
    std::size_t offset = 0;
    while (offset < size && !parser.Finished()) {
      // A new event for each Feed makes sure that nothing of the previous one shows in the list.
      Event event;
      const std::size_t used = parser.Feed(input.substr(at + offset, size - offset), event);
      offset += used;
      // No event must mean that every byte was taken and the parser waits for more. The break also
      // keeps a parser that stops early from looping here forever.
      if (event.kind == EventKind::none) {
        EXPECT_EQ(offset, size) << "stopped without an event";
        break;
      }
      events.push_back(Describe(event));
    }
    at += size;
  }
  return events;
}

using Events = std::vector<std::string>;

TEST(WsParser, RfcSamplesInAnyPieces) {
  const std::string bytes256(256, 'a');
  const std::string bytes64k(65536, 'z');
  struct Case {
    const char* name;
    std::string input;
    Events events;
  } cases[] = {
      {"masked Hello", Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), {"text Hello"}},
      {"fragmented Hel+lo", ClientFrame(0x01, "Hel") + ClientFrame(0x80, "lo"), {"text Hello"}},
      {"masked ping", Bytes({0x89, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}), {"ping Hello"}},
      {"pong", ClientFrame(0x8A, "Hello"), {"pong Hello"}},
      {"256 bytes, 16-bit length", ClientFrame(0x82, bytes256), {"binary 256 bytes"}},
      {"64 KiB, 64-bit length", ClientFrame(0x82, bytes64k), {"binary 65536 bytes"}},
      {"empty messages and pings", Text("") + ClientFrame(0x89, "") + ClientFrame(0x02, "") + ClientFrame(0x80, ""),
       {"text ", "ping ", "binary "}},
      {"the first frame's opcode wins", ClientFrame(0x02, "ab") + ClientFrame(0x00, "cd") + ClientFrame(0x80, "ef"),
       {"binary abcdef"}},
      {"control frames between fragments",
       ClientFrame(0x01, "Hel") + ClientFrame(0x89, "p1") + ClientFrame(0x00, "l") + ClientFrame(0x8A, "p2") +
           ClientFrame(0x80, "o"),
       {"ping p1", "pong p2", "text Hello"}},
      {"close between fragments", ClientFrame(0x01, "Hel") + CloseWith(1000, "bye"), {"close 1000 bye"}},
      {"nothing read after a close", CloseWith(1001) + Text("late"), {"close 1001 "}},
      {"several messages", Text("a") + Text("bc") + Text("def"), {"text a", "text bc", "text def"}},
  };
  for (const Case& c : cases) {
    // Pieces of 1, 3 and 7 bytes split headers, lengths, keys and payloads at many different
    // places, and the events must not depend on where.
    for (std::size_t piece : {0, 1, 3, 7}) {
      EXPECT_EQ(FeedAll(c.input, piece), c.events) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(WsParser, DeliversFullPayloads) {
  std::string big(65536 + 3, '\0');
  // As 7 is odd, i * 7 runs through all 256 byte values before it repeats, so a lost or doubled
  // byte, or a key applied at the wrong offset, changes the contents and not just the size.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The message comes as two fragments, so the second one has to be joined on at byte 1000 and
  // unmasked from the start of its key.
  const std::string input = ClientFrame(0x02, big.substr(0, 1000)) + ClientFrame(0x80, big.substr(1000));
  for (std::size_t piece : {std::size_t{1}, std::size_t{4096}, input.size()}) {
    Parser parser;
    Event event;
    std::size_t at = 0;
    // The same event is passed to every Feed; its kind stays none until the final fragment is
    // complete.
    while (event.kind == EventKind::none && at < input.size()) {
      at += parser.Feed(input.substr(at, piece), event);
    }
    // The message may appear only once the last byte has been used.
    EXPECT_EQ(at, input.size());
    EXPECT_EQ(event.kind, EventKind::message);
    EXPECT_EQ(event.opcode, Opcode::binary);
    EXPECT_EQ(event.payload, big) << "pieces of " << piece;
  }
}

TEST(WsParser, StopsAfterEachEvent) {
  const std::string ping = ClientFrame(0x89, "hi");
  const std::string text = Text("Hello");
  Parser parser;
  Event event;
  // Both frames are offered, but only the ping's 8 bytes are used: two of header, four of key and
  // two of payload.
  EXPECT_EQ(parser.Feed(ping + text, event), ping.size());
  EXPECT_EQ(Describe(event), "ping hi");
  EXPECT_EQ(parser.Feed(text, event), text.size());
  EXPECT_EQ(Describe(event), "text Hello");
  // Four bytes are the header and half of the key. They are taken without an event, and the reused
  // event, which held a message, is back to none.
  EXPECT_EQ(parser.Feed(text.substr(0, 4), event), 4u);
  EXPECT_EQ(event.kind, EventKind::none);
}

// Each fault ends the connection with code 1002 and a fixed reason. The last cases break several
// rules at once and show which wins: reserved bits come before the opcode, the control length
// before the missing final bit, and a wrong continuation before the missing mask.
TEST(WsParser, FaultsWithTheirReasons) {
  struct Case {
    std::string input;
    std::string reason;
    Events before = {};  // events of the frames ahead of the faulty one
  } cases[] = {
      {ClientFrame(0xC1, "x"), "unexpected reserved bits 0x40"},
      {ClientFrame(0xE1, "x"), "unexpected reserved bits 0x60"},
      {ClientFrame(0x91, "x"), "unexpected reserved bits 0x10"},
      {ClientFrame(0xF1, "x"), "unexpected reserved bits 0x70"},
      {ClientFrame(0x83, "x"), "unknown opcode 3"},
      {ClientFrame(0x8B, "x"), "unknown opcode 11"},
      {ClientFrame(0x8F, "x"), "unknown opcode 15"},
      {ClientFrame(0x89, std::string(126, 'p')), "control frame length > 125"},
      {ClientFrame(0x88, std::string(70000, 'p')), "control frame length > 125"},
      {ClientFrame(0x09, "p"), "control frame not final"},
      {ClientFrame(0x01, "a") + Text("b"), "message start before final message frame"},
      {ClientFrame(0x01, "a") + ClientFrame(0x82, "b"), "message start before final message frame"},
      {ClientFrame(0x80, "a"), "continuation after final message frame"},
      {Text("a") + ClientFrame(0x80, "b"), "continuation after final message frame", {"text a"}},
      {ClientFrame(0x81, "Hello", false), "incorrect mask flag"},
      {ClientFrame(0x89, "", false), "incorrect mask flag"},
      {Bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), "invalid payload length"},
      {Close("\x03"), "invalid close code"},
      {CloseWith(1000, "\xff"), "invalid utf8 payload in close frame"},
      {CloseWith(1000, "caf\xc3"), "invalid utf8 payload in close frame"},
      // A frame with several faults reports the most basic one.
      {ClientFrame(0xCB, "x", false), "unexpected reserved bits 0x40"},
      {ClientFrame(0x0B, "x", false), "unknown opcode 11"},
      {ClientFrame(0x09, std::string(126, 'p')), "control frame length > 125"},
      {ClientFrame(0x80, "a", false), "continuation after final message frame"},
  };
  for (const Case& c : cases) {
    // Whole input and single bytes must give the same reason, so the choice cannot depend on how
    // much has arrived.
    for (std::size_t piece : {0, 1}) {
      Events expected = c.before;
      // The fault closes the list: FeedAll compares all events, so one more after it would fail
      // the test.
      expected.push_back("fault 1002 " + c.reason);
      EXPECT_EQ(FeedAll(c.input, piece), expected) << c.reason << ", pieces of " << piece;
    }
  }
}

// The cases sit on both sides of each edge: 999 and 1000, 1003 and 1004, 1013 and 1014, 2999 and
// 3000, 4999 and 5000. An empty payload is a valid close without a code, but a single byte is too
// short to hold one.
TEST(WsParser, CloseCodes) {
  struct Case {
    std::string input;
    std::string event;
  } cases[] = {
      {CloseWith(999), "fault 1002 invalid close code"},
      {CloseWith(1000, "normal"), "close 1000 normal"},
      {CloseWith(1003), "close 1003 "},
      {CloseWith(1004), "fault 1002 invalid close code"},
      {CloseWith(1005), "fault 1002 invalid close code"},
      {CloseWith(1006), "fault 1002 invalid close code"},
      {CloseWith(1007), "close 1007 "},
      {CloseWith(1013), "close 1013 "},
      {CloseWith(1014), "fault 1002 invalid close code"},
      {CloseWith(2999), "fault 1002 invalid close code"},
      {CloseWith(3000), "close 3000 "},
      {CloseWith(4999, "caf\xc3\xa9 \xf0\x9f\x98\x80"), "close 4999 caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {CloseWith(5000), "fault 1002 invalid close code"},
      {CloseWith(0xFFFF), "fault 1002 invalid close code"},
      {Close(""), "close"},
      {Close("x"), "fault 1002 invalid close code"},
  };
  for (const Case& c : cases) EXPECT_EQ(FeedAll(c.input), Events{c.event}) << c.event;
}

TEST(WsParser, TooBigFromTheFrameHeader) {
  // The limit is in payload bytes and applies to a whole message, over all its fragments.
  const Limits limit10{10};
  // Only the first two header bytes are needed: nothing of the payload is read.
  {
    Parser parser(limit10);
    Event event;
    // A length of 11 fits in the second byte, so two bytes are enough to refuse the frame, before
    // even the key is read.
    EXPECT_EQ(parser.Feed(ClientFrame(0x81, std::string(11, 'x')), event), 2u);
    EXPECT_EQ(Describe(event), "tooBig 1009 message too big");
    EXPECT_TRUE(parser.Finished());
  }
  {
    Parser parser(limit10);
    Event event;
    // The 64-bit length here is 2^40, and all ten header bytes are needed to know it. It must be
    // refused from the header, as no such payload could be stored.
    EXPECT_EQ(parser.Feed(Bytes({0x82, 0xFF, 0, 0, 1, 0, 0, 0, 0, 0}), event), 10u);
    EXPECT_EQ(Describe(event), "tooBig 1009 message too big");
  }
  struct Case {
    const char* name;
    std::string input;
    Events events;
  } cases[] = {
      {"exactly at the limit", Text(std::string(10, 'x')), {"text xxxxxxxxxx"}},
      {"fragments at the limit", ClientFrame(0x01, "12345") + ClientFrame(0x80, "67890"), {"text 1234567890"}},
      {"a later fragment over the limit", ClientFrame(0x01, "123456") + ClientFrame(0x80, "78901"),
       {"tooBig 1009 message too big"}},
      {"the limit counts each message afresh", Text("1234567890") + Text("abcdefghij"),
       {"text 1234567890", "text abcdefghij"}},
      {"control frames do not count", ClientFrame(0x01, "1234567890") + ClientFrame(0x89, "ping") +
                                          ClientFrame(0x80, ""),
       {"ping ping", "text 1234567890"}},
  };
  for (const Case& c : cases) {
    // In the case of the later fragment 6 + 5 = 11 goes over the limit, although each fragment
    // alone is under it. The ping's four bytes are not added to the 10 of the message around it.
    for (std::size_t piece : {0, 1}) EXPECT_EQ(FeedAll(c.input, piece, limit10), c.events) << c.name;
  }
  // The fragment's header is refused before its payload arrives.
  Parser parser(limit10);
  Event event;
  const std::string first = ClientFrame(0x01, "123456");
  EXPECT_EQ(parser.Feed(first, event), first.size());
  // Two bytes give the fragment's length of 5, and with the 6 already held that is enough to
  // refuse it.
  EXPECT_EQ(parser.Feed(ClientFrame(0x80, "78901").substr(0, 2), event), 2u);
  EXPECT_EQ(event.kind, EventKind::tooBig);
}

// The overlong cases are the highest values that fit a shorter form: e0 9f bf would be U+07FF,
// which takes two bytes. ed a0 80 would be U+D800, the first surrogate, right after the valid
// U+D7FF, and f4 90 80 80 is one past U+10FFFF.
TEST(WsUtf8, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xed\x9f\xbf", true},          // U+D7FF
      {"\xc0\x80", false},             // overlong
      {"\xe0\x9f\xbf", false},         // overlong
      {"\xf0\x8f\xbf\xbf", false},     // overlong
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},                 // lone continuation
      {"\xe2\x82", false},             // cut short
      {"\xe2\x28\xa1", false},         // bad continuation
  };
  // PrintToString escapes the bytes, so that a failure on invalid text can still be read.
  for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

// The lengths lie on both sides of each change of form, 125 to 126 and 65535 to 65536. The last
// one has eight different bytes, so any wrong order shows.
TEST(WsWriter, HeaderSizes) {
  struct Case {
    std::uint64_t length;
    std::string header;
  } cases[] = {
      {0, Bytes({0x81, 0})},
      {125, Bytes({0x81, 125})},
      {126, Bytes({0x81, 126, 0, 126})},
      {65535, Bytes({0x81, 126, 0xFF, 0xFF})},
      {65536, Bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
      {0x0102030405060708, Bytes({0x81, 127, 1, 2, 3, 4, 5, 6, 7, 8})},
  };
  for (const Case& c : cases) {
    std::uint8_t out[kMaxFrameHeader];
    const std::size_t size = WriteFrameHeader(out, Opcode::text, c.length);
    // The size worked out ahead must match what is written, or room set aside by it would not fit
    // the header.
    EXPECT_EQ(size, FrameHeaderSize(c.length));
    // The size is passed along because a header can hold zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), size), c.header) << c.length;
  }
}

TEST(WsWriter, Frames) {
  // Server frames are not masked: the length byte has no mask bit and the text follows at once.
  EXPECT_EQ(TextFrame("Hello"), Bytes({0x81, 5}) + "Hello");
  const std::string long1024(1025, 'x');
  // 1025 is 0x0401; the two length bytes differ, so swapping them would be noticed.
  EXPECT_EQ(TextFrame(long1024), Bytes({0x81, 126, 0x04, 0x01}) + long1024);
  EXPECT_EQ(CloseFrame(1000), Bytes({0x88, 2, 0x03, 0xE8}));
  // The length of 21 is two bytes of code and 19 of reason.
  EXPECT_EQ(CloseFrame(1002, "incorrect mask flag"), Bytes({0x88, 21, 0x03, 0xEA}) + "incorrect mask flag");
  EXPECT_EQ(EmptyCloseFrame(), Bytes({0x88, 0}));

  // A reason too long for a control frame is cut between characters.
  std::string reason = std::string(122, 'r') + "\xc3\xa9" + "tail";
  // A control frame holds 125 bytes, which leaves 123 for the reason. After the 122 "r" only one
  // byte is free and the next character needs two, so it is dropped whole and everything after it
  // goes too.
  const std::string close = CloseFrame(4100, reason);
  ASSERT_EQ(close.size(), 2u + 2u + 122u);
  EXPECT_EQ(close.substr(4), std::string(122, 'r'));
}

TEST(WsWriter, PongEchoesThePing) {
  // The lengths run from an empty ping to 125 bytes, the most a control frame can carry.
  for (const std::string& payload : {std::string(), std::string("Hello"), std::string(125, '\x01')}) {
    Parser parser;
    Event ping;
    parser.Feed(ClientFrame(0x89, payload), ping);
    ASSERT_EQ(ping.kind, EventKind::ping);
    std::string expected = Bytes({0x8A, static_cast<int>(payload.size())}) + payload;
    // The pong returns the payload unmasked, behind a header of two bytes.
    EXPECT_EQ(PongFrame(ping.payload), expected);
  }
}

}  // namespace
}  // namespace tarvic::protocol
