#pragma once

// The messages of the cluster's bus: one Redis pub/sub channel that every
// node subscribes to and that carries, in the order Redis accepted them,
// the events published on any node and the member messages its scripts
// decided. Each field is written as its length, a colon and its bytes, so
// that no name or payload can be misread as another field.
//
//   E app channel except message       an event, encoded as subscribers get it
//   A seq app channel except data      a member's first socket joined
//   R seq app channel except user      a member's last socket left
//   S seq app channel except ""        a presence join that told nobody, or a
//                                      cache look that waits for its place
//   C app channel except message       an API publish on a cache channel
//   U app user "" online|offline       a user's first signed-in socket, or its last
//   T app user "" ""                   close every socket signed in as the user
//
// `seq` numbers the member messages in the cluster's one order; a node
// that waits for its own join's place in the bus waits for that number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvic::cluster {

struct BusMessage {
  enum class Kind : char {
    kEvent = 'E',
    kMemberAdded = 'A',
    kMemberRemoved = 'R',
    kSequence = 'S',
    kCachedEvent = 'C',
    kUserPresence = 'U',  // `channel` the user ID, `payload` "online" or "offline"
    kTerminate = 'T',     // `channel` the user ID
  };
  Kind kind = Kind::kEvent;
  std::uint64_t sequence = 0;  // member messages and kSequence
  std::string_view app;
  std::string_view channel;
  std::string_view except;   // the socket that does not get it; empty: none
  std::string_view payload;  // the event's text, the member's data, or the user ID
};

// An event message; `cached`: a cache channel's API publish (C).
std::string EncodeEventMessage(std::string_view app, std::string_view channel, std::string_view except,
                               std::string_view message, bool cached = false);

std::string EncodeTerminateMessage(std::string_view app, std::string_view userID);

// Views into `text`; nullopt for anything malformed.
std::optional<BusMessage> ParseBusMessage(std::string_view text);

// Whether a message can be handed on: an event (E, C) goes to the sockets
// as it is, so it must be a JSON text in well-formed UTF-8, as every text
// frame must be; the others are encoded anew on the way.
bool Relayable(const BusMessage& m);

// The numbers come from one counter in Redis, and the scripts take one
// without a bus message of its own only for a join that tells nobody (its
// S message follows with the next number) and for each socket a node
// writes again as a user's other socket (kSync): at most one per socket of
// one node in one channel, and a process holds fewer sockets than its file
// descriptors (2^20 at most by default). A number further ahead of the
// last one seen than this does not come from that counter.
inline constexpr std::uint64_t kSequenceLeap = std::uint64_t{1} << 24;

enum class SequenceStep {
  kBehind,    // at or before `last`: nothing changes
  kAhead,     // the bus stands there now
  kFarAhead,  // past kSequenceLeap: the number is not believed
};
// What `seen` says of where the bus stands, the last number seen `last`.
SequenceStep NextSequence(std::uint64_t last, std::uint64_t seen);

// One field: length, ':', bytes.
void AppendField(std::string& out, std::string_view field);
// Reads one field off the front of `rest`; false when it is malformed.
bool TakeField(std::string_view& rest, std::string_view& field);

}  // namespace tarvic::cluster
