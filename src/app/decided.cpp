// Joins and leaves, from their decision to what follows from it: the
// decision of this node alone or of the cluster becomes one record
// (app/decided.hpp), and one tail sends what the record says.

#include "app/app.hpp"
#include "app/decided.hpp"

#include "utils/random.hpp"

#include <boost/asio/this_coro.hpp>

namespace tarvic::app {

namespace {

core::Frame MemberAdded(std::string_view channel, std::string_view data) {
  return core::FrameOf(protocol::Encode(protocol::NewMemberAdded(channel, std::string(data))));
}

core::Frame MemberRemoved(std::string_view channel, std::string_view user) {
  return core::FrameOf(protocol::Encode(protocol::NewMemberRemoved(channel, user)));
}

core::Frame MembersReply(std::string_view channel, const JoinDecided& decided) {
  std::vector<std::pair<std::string_view, std::string_view>> members(decided.members.begin(),
                                                                      decided.members.end());
  return core::FrameOf(
      protocol::Encode(protocol::NewSubscriptionSucceeded(channel, core::PresenceData(std::move(members)))));
}

}  // namespace

JoinDecided DecidedBy(ClusterJoined joined) {
  return JoinDecided{.refused = joined.refused,
                     .occupied = joined.occupied,
                     .userAdded = joined.userAdded,
                     .userReplaced = joined.userReplaced,
                     .replacedUser = std::move(joined.replacedUser),
                     .occupiedReturned = joined.occupiedReturned,
                     .userReturned = joined.userReturned,
                     .sequence = joined.sequence,
                     .members = std::move(joined.members),
                     .count = joined.count.told ? std::optional(joined.count.count) : std::nullopt};
}

LeaveDecided DecidedBy(ClusterLeft left, std::string hold) {
  return LeaveDecided{.userRemoved = left.userRemoved,
                      .vacated = left.vacated,
                      .user = std::move(left.user),
                      .count = left.count.told ? std::optional(left.count.count) : std::nullopt,
                      .hold = std::move(hold)};
}

// After the reply and the welcome of a channel that is not presence: the
// count follows them, to the joining socket too.
JoinDecided Application::DecideJoin(core::Channel& channel, const core::Joined& joined,
                                    const boost::asio::any_io_executor& executor) {
  JoinDecided decided;
  decided.occupied = joined.occupied;
  decided.userAdded = joined.userAdded;
  decided.userReplaced = joined.userReplaced;
  if (joined.userReplaced) decided.replacedUser = joined.replaced.ID();
  decided.userReturned = joined.userAdded && Returned(channel.ID, joined.subscription.ID(), false);
  decided.occupiedReturned = joined.occupied && Returned(channel.ID, {}, true);
  if (!joined.again) decided.count = TellCount(channel, executor);
  return decided;
}

boost::asio::awaitable<JoinDecided> Application::AskJoin(core::Channel& channel, core::Connection& connection,
                                                         const core::Joined& joined, std::string channelData) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // A repeated subscribe of another kind changes nothing in the cluster.
  if (joined.again && !channel.IsPresence()) co_return JoinDecided{};
  auto answer = co_await cluster_->Join(*this, channel.ID, connection.SocketID.str(), joined.subscription.ID(),
                                        joined.subscription.Data(), channelData);
  if (answer) co_return DecidedBy(std::move(*answer));
  // Redis went away meanwhile: this node decides alone, and tells the
  // members the channel left to the cluster.
  const std::string& socketID = connection.SocketID.str();
  if (joined.userReplaced) channel.RelayMember(MemberRemoved(channel.ID, joined.replaced.ID()), socketID, 0);
  if (joined.userAdded) channel.RelayMember(MemberAdded(channel.ID, channelData), socketID, 0);
  co_return DecideJoin(channel, joined, executor);
}

// The member webhooks are awaited before a presence join's reply, and the
// occupied one after it and the welcome.
boost::asio::awaitable<void> Application::AfterJoin(core::Channel& channel, core::Connection& connection,
                                                    const core::Joined& joined, const JoinDecided& decided,
                                                    Welcome& welcome) {
  // Whether the webhooks below wait, as they will see it.
  const bool webhooks = Current()->Destination.enabled;
  if (decided.userReplaced) co_await hooks_.MemberRemoved(channel.ID, decided.replacedUser);
  if (decided.userAdded && !decided.userReturned) co_await hooks_.MemberAdded(channel.ID, joined.subscription.ID());
  if (channel.IsPresence() && !joined.replied) {
    // Members who joined while a webhook was awaited have been announced to
    // this socket already: its member list must name them too.
    const bool waited = webhooks && (decided.userReplaced || decided.userAdded);
    core::Frame reply = joined.reply;
    if (decided.sequence != 0) {
      reply = MembersReply(channel.ID, decided);
    } else if (joined.pending || waited) {
      reply = channel.SubscriptionSucceeded();
    }
    if (joined.pending) {
      channel.CompleteJoin(connection.SocketID.str(), reply, decided.sequence);
    } else {
      connection.Publish(reply);
    }
  }
  co_await SendWelcome(channel, connection, welcome);
  if (decided.occupied && !decided.occupiedReturned) co_await hooks_.ChannelOccupied(channel.ID);
  if (decided.count) co_await hooks_.SubscriptionCount(channel.ID, *decided.count);
  if (welcome.missed) co_await hooks_.CacheMiss(channel.ID);
}

LeaveDecided Application::DecideLeave(const core::Channel& channel, const core::Left& left,
                                      const boost::asio::any_io_executor& executor) {
  LeaveDecided decided;
  decided.userRemoved = left.userRemoved;
  decided.vacated = left.vacated;
  decided.user = left.removed.ID();
  decided.count = TellCount(channel, executor);
  return decided;
}

boost::asio::awaitable<LeaveDecided> Application::AskLeave(std::shared_ptr<core::Channel> channel,
                                                          std::string socketID, core::Left left) {
  std::string hold = Delaying() ? utils::RandomHex(8) : std::string();
  auto answer = co_await cluster_->Leave(*this, channel->ID, socketID, hold);
  if (answer) co_return DecidedBy(std::move(*answer), std::move(hold));
  // Redis went away meanwhile: this node decides alone, and tells the
  // members the channel left to the cluster.
  if (left.userRemoved) channel->RelayMember(MemberRemoved(channel->ID, left.removed.ID()), {}, 0);
  co_return DecideLeave(*channel, left, co_await boost::asio::this_coro::executor);
}

boost::asio::awaitable<void> Application::AfterLeave(std::shared_ptr<core::Channel> channel, std::string socketID,
                                                     core::Left left, std::optional<LeaveDecided> decided) {
  if (!decided) decided = co_await AskLeave(channel, std::move(socketID), std::move(left));
  // Removals are held before the count's webhook is awaited, so that a
  // return meanwhile finds them.
  const bool holding = !decided->hold.empty() || Delaying();
  if (holding) {
    HoldRemovals(co_await boost::asio::this_coro::executor, channel->ID, decided->userRemoved, decided->user,
                 decided->vacated, decided->hold);
  }
  if (decided->count) co_await hooks_.SubscriptionCount(channel->ID, *decided->count);
  if (holding) co_return;
  if (decided->userRemoved) co_await hooks_.MemberRemoved(channel->ID, decided->user);
  if (decided->vacated) co_await hooks_.ChannelVacated(channel->ID);
}

}  // namespace tarvic::app
