#include "app/limits.hpp"

#include "core/refusal.hpp"
#include "protocol/events.hpp"

namespace tarvic::app {

core::MemberLimits MemberLimitsOf(const Settings& settings) {
  return core::MemberLimits{settings.Limits.MaxPresenceMembers, settings.Limits.MaxUserInfoBytes};
}

core::Frame RefusalFrame(std::string_view message) {
  return core::FrameOf(protocol::Encode(protocol::NewError(0, message)));
}

// The cluster found the channel full where this node did not: the socket,
// which this node already counts in, leaves again everywhere (the cluster
// takes out whatever it held of it) and is told.
boost::asio::awaitable<void> Application::RefuseClusterJoin(core::Channel& channel, core::Connection& connection) {
  std::shared_ptr<core::Channel> shared = channel.shared_from_this();
  core::Left left = shared->Unsubscribe(connection, core::MemberNews::byCaller);
  if (left.vacated) RemoveChannel(shared);
  core::Refuse({.what = core::Refused::subscription, .reason = core::Reason::limit, .appID = AppID,
                .socketID = connection.SocketID, .channel = channel.ID});
  connection.Publish(RefusalFrame(core::MemberLimitRefusal(Current()->Limits.MaxPresenceMembers)));
  if (left.found) co_await AfterLeave(std::move(shared), connection.SocketID.str(), std::move(left), std::nullopt);
}

}  // namespace tarvic::app
