// What a publish sends its subscribers, whether its data goes out as it came
// or is decoded and encoded again: the same frame either way.

#include "channel/channel.hpp"
#include "connection/connection.hpp"
#include "json/decode.hpp"
#include "json/encode.hpp"
#include "net/websocket_frame.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvic::channel {
namespace {

// Runs the coroutine on a context of its own and returns when no work is left, so a body may
// capture the caller's locals by reference and hand results back through them. An exception from
// the body is dropped by detached, not passed to the caller.
template <class Body>
void RunToEnd(Body body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(body), boost::asio::detached);
  io.run();
}

// The messages queued on a connection that has no socket, taken off it.
std::vector<std::string> Taken(connection::Connection& c) {
  // Control frames come off the queue too but are dropped, so callers compare messages alone.
  std::vector<connection::Frame> control, messages;
  c.Take(control, messages, 0);
  std::vector<std::string> out;
  for (const auto& m : messages) out.emplace_back(*m);
  return out;
}

TEST(ChannelPublish, FramesDataAsTheEncoderWritesIt) {
  auto channel = New("c", nullptr);
  auto subscriber = connection::New("1.1", {}, nullptr, std::size_t{1} << 20);
  RunToEnd([&]() -> boost::asio::awaitable<void> { co_await channel->Subscribe(subscriber, ""); });
  Taken(*subscriber);  // subscription_succeeded

  // Texts in and out of the encoder's own spelling: escapes, spaces, unsorted keys, number forms
  // and a byte that is not UTF-8.
  for (std::string_view data : {R"("{\"message\":\"hello\"}")", R"("\u003c\u2028")", "null", "true", "-12",
                                R"("\/ \u00e9 <")", "\"\xFF\"", R"({ "z" : 1.50, "a" : [ ] })", "1e2"}) {
    SCOPED_TRACE(std::string(data));
    std::string error;
    const auto value = json::ParseValue(data, error);
    ASSERT_TRUE(value);
    events::Raw event;
    event.Event = "e";
    event.Channel = "c";
    event.Data = std::string(data);
    // Not empty, so a publish that threw before returning cannot pass for a success.
    std::string failed = "unset";
    RunToEnd([&]() -> boost::asio::awaitable<void> { failed = co_await channel->Publish(event, ""); });
    EXPECT_EQ(failed, "");
    // The expected text comes from a separate parse and serialize of the same data; for null it is
    // {"event":"e","channel":"c","data":null} and a newline. Comparing with a one-element list
    // also rules out a second message.
    const std::string want = R"({"event":"e","channel":"c","data":)" + json::Serialize(*value) + "}\n";
    EXPECT_EQ(Taken(*subscriber), std::vector<std::string>{net::ws::TextFrame(want)});
  }
}

TEST(ChannelPublish, DataThatDoesNotDecodeIsRefusedWithTheDecodersError) {
  auto channel = New("c", nullptr);
  auto subscriber = connection::New("1.1", {}, nullptr, std::size_t{1} << 20);
  RunToEnd([&]() -> boost::asio::awaitable<void> { co_await channel->Subscribe(subscriber, ""); });
  Taken(*subscriber);

  // In turn an unclosed string, a raw control character, a cut literal, a number beyond a double's
  // range, a member without a value, and no text at all.
  for (std::string_view data : {R"("abc)", "\"a\x01\"", "nul", "1e400", R"({"a":})", ""}) {
    SCOPED_TRACE(std::string(data));
    std::string error;
    ASSERT_FALSE(json::ParseValue(data, error));
    events::Raw event;
    event.Event = "e";
    event.Channel = "c";
    event.Data = std::string(data);
    std::string failed;
    RunToEnd([&]() -> boost::asio::awaitable<void> { failed = co_await channel->Publish(event, ""); });
    EXPECT_EQ(failed, error);
    // A refusal must leave nothing queued for the subscriber.
    EXPECT_TRUE(Taken(*subscriber).empty());
  }
}

// A client event's listeners get the decoded data (no value for null), also
// when the frame did not need it decoded.
TEST(ChannelPublish, ClientEventListenersGetTheDecodedData) {
  std::vector<std::string> got;
  auto listeners = NewListeners({WithClientEventListener(
      [&got](Channel&, const subscription::Subscription&, const std::string& event,
             const boost::json::value* data) -> boost::asio::awaitable<void> {
        got.push_back(event + " " + (data ? json::Serialize(*data) : "no value"));
        co_return;
      })});
  auto channel = New("private-c", listeners);
  auto sender = connection::New("1.1", {}, nullptr, std::size_t{1} << 20);
  RunToEnd([&]() -> boost::asio::awaitable<void> { co_await channel->Subscribe(sender, ""); });

  for (std::string_view data : {R"("x\"y")", "null", R"({"b":1,"a":2})"}) {
    events::Raw event;
    event.Event = "client-e";
    event.Channel = "private-c";
    event.Data = std::string(data);
    // The publish's result is not looked at: a refused event would show as an entry missing from
    // got.
    RunToEnd([&]() -> boost::asio::awaitable<void> { co_await channel->Publish(event, "1.1"); });
  }
  // Keys come out sorted, so {"b":1,"a":2} is listed as {"a":2,"b":1}; the string keeps its
  // escaped quote.
  EXPECT_EQ(got, (std::vector<std::string>{R"(client-e "x\"y")", "client-e no value", R"(client-e {"a":2,"b":1})"}));
}

}  // namespace
}  // namespace tarvic::channel
