/*
 * Pins the exact text of messages sent to clients and the rules for reading messages from them. On
 * the way out, a New... function builds a message and Encode turns it into one line of JSON ending
 * in a newline. On the way in there are two steps: text is decoded into an Envelope, and the
 * envelope into the record for its event. The tests keep the two steps apart where it matters
 * which of them refuses a message.
 */
#include "protocol/events.hpp"

#include "json/decode.hpp"

#include <gtest/gtest.h>

namespace tarvic::protocol {
namespace {

// In most of these messages data is a string that holds JSON, so its quotes come out escaped. The
// error event differs: its data is a plain object.
TEST(Events, OutboundMessagesAreExact) {
  EXPECT_EQ(Encode(NewPong()), "{\"event\":\"pusher:pong\",\"data\":\"{}\"}\n");
  EXPECT_EQ(Encode(NewPong()).size(), 36u);
  // Without a second argument the activity timeout is 120; the next check passes its own.
  EXPECT_EQ(Encode(NewConnectionEstablished("12.34")),
            R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"12.34\",\"activity_timeout\":120}"})"
            "\n");
  EXPECT_EQ(Encode(NewConnectionEstablished("12.34", 3600)),
            R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"12.34\",\"activity_timeout\":3600}"})"
            "\n");
  EXPECT_EQ(Encode(NewPing()), "{\"event\":\"pusher:ping\",\"data\":\"{}\"}\n");
  EXPECT_EQ(Encode(NewSubscriptionCount("a-b", 101)),
            R"({"event":"pusher_internal:subscription_count","channel":"a-b","data":"{\"subscription_count\":101}"})"
            "\n");
  // The parts the cluster's script puts a count between.
  for (std::string_view channel : {"c", "private-x#y", "a&b"}) {
    // The head and tail must carry the same escaping as Encode, which is what "a&b" tries: its "&"
    // has to be written as an escape in the head too.
    auto [head, tail] = SubscriptionCountParts(channel);
    EXPECT_EQ(head + "42" + tail, Encode(NewSubscriptionCount(channel, 42))) << channel;
  }
  EXPECT_EQ(Encode(NewError(4001, "Could not found an app with the given key")),
            R"({"event":"pusher:error","data":{"code":4001,"message":"Could not found an app with the given key"}})"
            "\n");
  // Code 0 stands for "no code" and is sent as null.
  EXPECT_EQ(Encode(NewError(0, "This channel name is not valid")),
            R"({"event":"pusher:error","data":{"code":null,"message":"This channel name is not valid"}})"
            "\n");
  // Channel data goes out byte for byte inside a string; "<" inside an inner
  // text is escaped twice.
  EXPECT_EQ(Encode(NewMemberAdded("presence-a&b", R"({ "user_id" : "<u>" })")),
            R"({"event":"pusher_internal:member_added","channel":"presence-a\u0026b","data":"{ \"user_id\" : \"\u003cu\u003e\" }"})"
            "\n");
  EXPECT_EQ(Encode(NewMemberRemoved("presence-x", "<7>")),
            R"({"event":"pusher_internal:member_removed","channel":"presence-x","data":"{\"user_id\":\"\\u003c7\\u003e\"}"})"
            "\n");
  EXPECT_EQ(Encode(NewSubscriptionSucceeded("c", "{}")),
            R"({"event":"pusher_internal:subscription_succeeded","channel":"c","data":"{}"})"
            "\n");
}

TEST(Events, ResponsesCarryDataAsEncodedText) {
  // The third argument is JSON already and goes in as a value without further quoting, so a string
  // has to bring its own quotes, as "plain" does.
  EXPECT_EQ(Encode(NewResponse("e", "c", R"({"a":"x","z":1})")), R"({"event":"e","channel":"c","data":{"a":"x","z":1}})"
                                                                  "\n");
  EXPECT_EQ(Encode(NewResponse("e<", "c", R"("plain")")), R"({"event":"e\u003c","channel":"c","data":"plain"})"
                                                          "\n");
  EXPECT_EQ(Encode(NewResponse("e", "c", "null")), R"({"event":"e","channel":"c","data":null})"
                                                   "\n");
}

// A message read as the socket's dispatcher reads it: the envelope once,
// then the handler's record from its members.
template <class Record>
bool DecodeRecord(std::string_view text, Record& out, std::string& error) {
  Envelope envelope;
  // The && stops at a bad envelope, so a false result does not tell which step failed.
  return Decode(text, envelope, error) && Decode(envelope, out, error);
}

TEST(Events, InboundReadingRules) {
  std::string error;
  Envelope envelope;
  // Member names match whatever their case, which is also why "event" and "Event" below count as
  // repeats of one member.
  EXPECT_TRUE(Decode(R"({"EVENT":"pusher:ping"})", envelope, error));
  EXPECT_EQ(envelope.Event, "pusher:ping");
  EXPECT_TRUE(Decode(R"({"event":"a","Event":"b"})", envelope, error));
  EXPECT_EQ(envelope.Event, "b") << "the last one stands";
  // A fresh envelope is needed here, since the one above still holds "b" and could not show that
  // null leaves the event empty.
  Envelope nameless;
  EXPECT_TRUE(Decode("null", nameless, error));
  EXPECT_EQ(nameless.Event, "");
  EXPECT_FALSE(Decode(R"({"event":5})", envelope, error));
  EXPECT_FALSE(Decode(R"({"event":"x"} trailing)", envelope, error));
  EXPECT_FALSE(Decode("[1]", envelope, error));

  Subscribe subscribe;
  EXPECT_TRUE(DecodeRecord(R"({"event":"pusher:subscribe","data":{"channel":"private-a","auth":"k:s","Channel_Data":"{}"}})",
                           subscribe, error));
  EXPECT_EQ(subscribe.Data.Channel, "private-a");
  EXPECT_EQ(subscribe.Data.Auth, "k:s");
  EXPECT_EQ(subscribe.Data.ChannelData, "{}");
  Subscribe wrong;
  // A subscribe takes data only as an object; a string holding the same JSON is refused.
  EXPECT_FALSE(DecodeRecord(R"({"event":"pusher:subscribe","data":"{\"channel\":\"a\"}"})", wrong, error));

  // Bodies that do not read while their envelope does: the socket is asked
  // to reconnect and goes on, where a bad envelope ends it. Every repeat of
  // a member is checked, not just the last.
  for (std::string_view text : {R"({"event":"pusher:subscribe","data":"{\"channel\":\"a\"}"})",
                                R"({"event":"pusher:subscribe","data":{"channel":1},"data":{"channel":"a"}})",
                                R"({"event":"pusher:subscribe","data":{"auth":["k"]}})"}) {
    // The envelope has to read first, so that the refusal below can only come from the body.
    ASSERT_TRUE(Decode(text, envelope, error)) << text;
    Subscribe record;
    EXPECT_FALSE(Decode(envelope, record, error)) << text;
  }
  Unsubscribe leave;
  // The outer channel and data.auth both have the wrong type, but an unsubscribe uses neither, so
  // both steps succeed.
  EXPECT_TRUE(Decode(R"({"event":"pusher:unsubscribe","channel":1,"data":{"channel":"a","auth":5}})", envelope, error));
  EXPECT_TRUE(Decode(envelope, leave, error)) << "an unsubscribe reads only data.channel";
  EXPECT_EQ(leave.Data.Channel, "a");
  Raw unnamed;
  // A raw event does take its channel from the outer member, so here a number is refused.
  EXPECT_FALSE(DecodeRecord(R"({"event":"client-x","channel":7,"data":{}})", unnamed, error));

  Raw raw;
  EXPECT_TRUE(DecodeRecord(R"({"event":"client-x","channel":"private-a","data": {"b" : 1 } })", raw, error));
  // The data is kept as it was sent, inner spaces included; only the space ahead of the value is
  // gone.
  EXPECT_EQ(raw.Data, R"({"b" : 1 })");
  Raw absent;
  EXPECT_TRUE(DecodeRecord(R"({"event":"client-x","channel":"private-a"})", absent, error));
  // Missing data reads as the JSON text null and not as an empty string, so it is still a valid
  // value.
  EXPECT_EQ(absent.Data, "null");
}

}  // namespace
}  // namespace tarvic::protocol
