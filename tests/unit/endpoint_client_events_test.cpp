// A client event as the socket's handler takes it: the exact message the
// other subscribers get (a presence channel's names the sender's user, a
// private channel's does not), and the refusal that an encrypted channel's
// sender gets in place of any delivery.

#include "app/app.hpp"
#include "core/connection.hpp"
#include "endpoint/handlers.hpp"
#include "protocol/events.hpp"
#include "protocol/websocket_frame.hpp"
#include "app_entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvic {
namespace {

// The messages queued on a connection that has no socket, taken off it.
std::vector<std::string> Taken(core::Connection& c) {
  std::vector<core::Frame> control, messages;
  c.Take(control, messages, 0);
  std::vector<std::string> out;
  for (const auto& m : messages) out.emplace_back(*m);
  return out;
}

std::vector<std::string> Framed(std::vector<std::string> texts) {
  for (auto& t : texts) t = protocol::TextFrame(t);
  return texts;
}

TEST(ClientEvents, OthersGetTheMessageAndTheSenderOnlyRefusals) {
  struct Case {
    std::string channel;
    std::string channelData;  // the sender's, naming its user on presence channels
    std::string data;    // as the client wrote it
    std::vector<std::string> atPeer;
    std::vector<std::string> atSender;  // pusher:error messages
  };
  const std::vector<Case> cases = {
      {"presence-room", R"({"user_id":"42"})", R"("{\"x\":1}")",
       {R"({"event":"client-typing","channel":"presence-room","data":"{\"x\":1}","user_id":"42"})" "\n"}, {}},
      // The user ID is written as a JSON text, escaped as any other.
      {"presence-odd", R"({"user_id":"u\"<1>"})", R"({ "x" : 1 })",
       {R"({"event":"client-typing","channel":"presence-odd","data":{"x":1},"user_id":"u\"\u003c1\u003e"})" "\n"}, {}},
      // A private channel's channel data names no member.
      {"private-room", R"({"user_id":"42"})", R"("{\"x\":1}")",
       {R"({"event":"client-typing","channel":"private-room","data":"{\"x\":1}"})" "\n"}, {}},
      {"private-encrypted-room", "", R"({"nonce":"bm9uY2U=","ciphertext":"Y2lwaGVy"})", {},
       {R"({"event":"pusher:error","data":{"code":null,"message":"Client events are not supported on encrypted channels"}})" "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    auto application = app::NewApplication(test::AppEntry("1"), std::make_shared<webhooks::Client>());
    auto sender = core::NewConnection("1.1", {}, nullptr, std::size_t{1} << 20);
    auto peer = core::NewConnection("1.2", {}, nullptr, std::size_t{1} << 20);
    auto channel = application->FindOrCreateChannelByChannelID(c.channel);
    ASSERT_EQ(channel->Subscribe(peer, c.channelData.empty() ? "" : R"({"user_id":"peer"})").error, "");
    ASSERT_EQ(channel->Subscribe(sender, c.channelData).error, "");
    Taken(*sender);
    Taken(*peer);

    std::vector<std::string> errors;
    config::Limits limits;
    endpoint::Context context{*application, sender, limits, [&errors](const protocol::websocketError& e) {
                                errors.push_back(protocol::Encode(protocol::NewError(e.Code, e.Msg)));
                              }};
    protocol::Raw event;
    event.Event = "client-typing";
    event.Channel = c.channel;
    event.Data = c.data;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, endpoint::handleClientEvent(context, event), boost::asio::detached);
    io.run();

    EXPECT_EQ(Taken(*peer), Framed(c.atPeer));
    EXPECT_EQ(errors, c.atSender);
    EXPECT_TRUE(Taken(*sender).empty()) << "never echoed to the sender";
    EXPECT_TRUE(channel->Find("1.1")) << "the sender stays subscribed";
  }
}

}  // namespace
}  // namespace tarvic
