// What a publish sends its subscribers, whether its data goes out as it came
// or is decoded and encoded again: the same frame either way.

#include "core/channel.hpp"
#include "core/connection.hpp"
#include "json/decode.hpp"
#include "json/encode.hpp"
#include "protocol/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvic::core {
namespace {

// The messages queued on a connection that has no socket, taken off it.
std::vector<std::string> Taken(Connection& c) {
  std::vector<Frame> control, messages;
  c.Take(control, messages, 0);
  std::vector<std::string> out;
  for (const auto& m : messages) out.emplace_back(*m);
  return out;
}

TEST(ChannelPublish, FramesDataAsTheEncoderWritesIt) {
  auto channel = NewChannel("c");
  auto subscriber = NewConnection("1.1", {}, nullptr, std::size_t{1} << 20);
  ASSERT_EQ(channel->Subscribe(subscriber, "").error, "");

  for (std::string_view data : {R"("{\"message\":\"hello\"}")", R"("\u003c\u2028")", "null", "true", "-12",
                                R"("\/ \u00e9 <")", "\"\xFF\"", R"({ "z" : 1.50, "a" : [ ] })", "1e2"}) {
    SCOPED_TRACE(std::string(data));
    std::string error;
    const auto value = json::ParseValue(data, error);
    ASSERT_TRUE(value);
    protocol::Raw event;
    event.Event = "e";
    event.Channel = "c";
    event.Data = std::string(data);
    EXPECT_EQ(channel->Publish(event, "").error, "");
    const std::string want = R"({"event":"e","channel":"c","data":)" + json::Serialize(*value) + "}\n";
    EXPECT_EQ(Taken(*subscriber), std::vector<std::string>{protocol::TextFrame(want)});
  }
}

TEST(ChannelPublish, DataThatDoesNotDecodeIsRefusedWithTheDecodersError) {
  auto channel = NewChannel("c");
  auto subscriber = NewConnection("1.1", {}, nullptr, std::size_t{1} << 20);
  ASSERT_EQ(channel->Subscribe(subscriber, "").error, "");

  for (std::string_view data : {R"("abc)", "\"a\x01\"", "nul", "1e400", R"({"a":})", ""}) {
    SCOPED_TRACE(std::string(data));
    std::string error;
    ASSERT_FALSE(json::ParseValue(data, error));
    protocol::Raw event;
    event.Event = "e";
    event.Channel = "c";
    event.Data = std::string(data);
    EXPECT_EQ(channel->Publish(event, "").error, error);
    EXPECT_TRUE(Taken(*subscriber).empty());
  }
}

// A publish names the subscription of the socket it left out (a client
// event's sender, for its webhook), and hands back the data when it had to
// decode it.
TEST(ChannelPublish, NamesTheSenderItLeftOut) {
  auto channel = NewChannel("private-c");
  auto sender = NewConnection("1.1", {}, nullptr, std::size_t{1} << 20);
  auto other = NewConnection("1.2", {}, nullptr, std::size_t{1} << 20);
  ASSERT_EQ(channel->Subscribe(sender, "").error, "");
  ASSERT_EQ(channel->Subscribe(other, "").error, "");
  protocol::Raw event;
  event.Event = "client-e";
  event.Channel = "private-c";

  event.Data = R"({ "b":1 })";
  Published published = channel->Publish(event, "1.1");
  ASSERT_TRUE(published.sender);
  EXPECT_EQ(published.sender->Connection, sender);
  ASSERT_TRUE(published.data);
  EXPECT_EQ(json::Serialize(*published.data), R"({"b":1})");
  EXPECT_TRUE(Taken(*sender).empty());
  EXPECT_EQ(Taken(*other).size(), 1u);

  event.Data = R"("as sent")";
  published = channel->Publish(event, "9.9");  // a socket not in the channel
  EXPECT_FALSE(published.sender);
  EXPECT_FALSE(published.data);  // it went out as it came
  EXPECT_EQ(Taken(*sender).size(), 1u);
}

}  // namespace
}  // namespace tarvic::core
