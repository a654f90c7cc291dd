#pragma once

// One named channel of one application: the subscriptions of the sockets
// that joined it, keyed by socket ID, the fan-out of its events, and
// presence membership per user.
//
// Every decision that depends on the table (first subscriber, last one
// leaving, a user's first or last socket) is taken under the channel's
// write lock, in the same hold that changes the table, and comes back to
// the caller as an outcome record: the application turns it into the
// reply, the webhooks and whatever else follows. The member messages to the
// other subscribers go out in that same hold, so that they keep the order
// of the decisions. Messages are queued on connections, never written
// inline, so holding the lock over a fan-out costs no I/O.

#include "core/frame.hpp"
#include "core/subscribers.hpp"
#include "core/subscription.hpp"
#include "core/subscription_count.hpp"
#include "core/wake_queue.hpp"
#include "protocol/events.hpp"

#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvic::core {

// The bounds of a presence channel's members; 0: none.
struct MemberLimits {
  std::size_t maxMembers = 0;        // distinct users
  std::size_t maxUserInfoBytes = 0;  // a member's user info, as encoded
};

// Who tells a presence channel's other members of a join or a leave, and
// lists the members in a presence join's reply: the channel, in the hold
// that decides it, or the caller, from a decision taken elsewhere (the
// reply then waits for CompleteJoin).
enum class MemberNews { byChannel, byCaller };

// What a subscribe did.
struct Joined {
  std::string error;          // refused, and nothing stored: the channel data did not decode
  std::string refused;        // refused by a MemberLimits bound, nothing stored: what the socket is told
  bool retry = false;         // the channel was removed from its application: find it again
  bool again = false;         // the socket was subscribed already
  bool occupied = false;      // the first subscription: the channel is occupied from now on
  bool userAdded = false;     // presence: the user's first socket in the channel
  bool userReplaced = false;  // presence: the socket was in as another user, whose last socket it was
  Subscription subscription;  // as stored
  Subscription replaced;      // the other user's, when userReplaced
  // The subscription_succeeded message as the channel stood at the join;
  // none for a pending join.
  Frame reply;
  bool pending = false;  // presence, members told by the caller: the reply goes out through CompleteJoin
  bool replied = false;  // the join's own hold sent the reply (a cache channel's welcome)
};

// What an unsubscribe did.
struct Left {
  bool found = false;        // the socket was subscribed
  bool userRemoved = false;  // presence: it was its user's last socket in the channel
  bool vacated = false;      // it was the last subscription: the channel is now removed
  Subscription removed;
};

// What a publish did.
struct Published {
  std::string error;  // the data does not decode: nothing was sent
  // The subscription of the socket left out, when it is subscribed: the
  // sender of a client event.
  std::optional<Subscription> sender;
  std::optional<boost::json::value> data;  // the data, when the fan-out had to decode it
  bool retry = false;  // a cached publish met a removed channel and sent nothing: find it again
};

class Channel final : public Recipients, public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(std::string name);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string ID;

  bool IsPresence() const;
  bool IsPrivate() const;
  bool IsPresenceOrPrivate() const;
  // "private-encrypted-": private, with data that only the application and
  // its clients can read.
  bool IsEncrypted() const;
  bool IsPublic() const;
  // "cache-", "private-cache-", ...: the last API event is kept for new
  // subscribers.
  bool IsCache() const { return cache_; }
  bool IsOccupied() const;

  std::size_t TotalSubscriptions() const;
  // Distinct users (presence); on other channels 1 while occupied.
  std::size_t TotalUsers() const;
  // Each member's user ID once.
  std::vector<std::string> UserIDs() const;

  // Subscribes the connection; a presence channel checks and stores the
  // member first, and tells the other members as `news` says (told by the
  // caller: a presence join stays pending until CompleteJoin).
  // A join that would take a presence channel past `limits` is refused.
  // `inHold` runs in the join's hold once the subscription is stored (a
  // cache channel's welcome), with the outcome as it stands.
  Joined Subscribe(std::shared_ptr<Connection> connection, std::string_view channelData,
                   MemberNews news = MemberNews::byChannel, const MemberLimits& limits = {},
                   const std::function<void(Joined&)>& inHold = {});
  // Takes the socket out, and tells the other members as `news` says.
  Left Unsubscribe(const Connection& connection, MemberNews news = MemberNews::byChannel);
  // Fans an event out to every subscriber but `excludedSocketID`; with a
  // `userID` (a presence client event's sender) the message names it.
  // With `cache`, the event is a cache channel's: `cache` keeps its text in
  // the fan-out's own hold, it counts among CachedEvents(), and a removed
  // channel sends nothing and answers retry.
  Published Publish(const protocol::Raw& event, std::string_view excludedSocketID, std::string_view userID = {},
                    const std::function<void(const std::string&)>& cache = {});
  // The subscription_succeeded message as the channel stands now.
  Frame SubscriptionSucceeded() const;
  // Subscription counting: decides about the count as it stands now (a
  // change, or with `check` the trailing check it asked for) and, when it is
  // told, sends it to every subscriber in the same hold, so that they hear
  // the counts in the order of the changes. What was told is bookkeeping of
  // the announcements, not of the channel.
  CountTold TellCount(CountClock::time_point now, bool check = false) const;

  // What the cluster delivers: an event, already encoded and framed, to
  // every subscriber but `except`; `cached`: one that counts among
  // CachedEvents().
  void Relay(const Frame& frame, std::string_view except, bool cached = false);
  // The cache channel events fanned out so far (the same count in every
  // hold of the channel's lock).
  std::uint64_t CachedEvents() const { return cachedEvents_.load(std::memory_order_acquire); }
  // Runs `work` while no fan-out and no join of the channel runs, telling
  // it whether `socketID` is subscribed: what it queues on that subscriber
  // takes a fixed place among the channel's events.
  void Exclusive(std::string_view socketID, const std::function<void(bool subscribed)>& work);
  // A member message of the cluster's `sequence`: a pending join holds it
  // until its reply has gone out.
  void RelayMember(const Frame& frame, std::string_view except, std::uint64_t sequence);
  // Sends a pending join its reply, then the member messages it held that
  // came after `sequence` (the state the reply shows), and ends the wait.
  // Nothing when the socket has left meanwhile.
  void CompleteJoin(std::string_view socketID, const Frame& reply, std::uint64_t sequence);
  // The subscription of that socket, if it is subscribed.
  std::optional<Subscription> Find(std::string_view socketID) const;
  // Every subscription; on a presence channel each user's sockets in the
  // order they joined.
  std::vector<Subscription> Snapshot() const;

  // Marks an empty channel as removed; true when this call did it.
  bool RemoveIfEmpty();
  // Set once the channel has left its application's table (or is about to).
  bool Removed() const { return removed_.load(std::memory_order_acquire); }

  // A big channel's fan-out, on one of the workers its subscribers live on.
  void DeliverOn(const WakeQueue& worker, const Frame& frame,
                 std::string_view except) const override;

 private:
  struct Member {
    std::vector<std::string> sockets;  // in the order they joined
  };

  // Queues `frame` on every subscriber except `except`; under the lock. On
  // a big channel, each worker's subscribers get it from that worker, soon;
  // not on a cache channel, whose messages are all queued in their hold,
  // so that a join before or after an event and its cache sees the event
  // once, and no event overtakes another.
  void FanOutLocked(const Frame& frame, std::string_view except) const;
  Frame SubscriptionSucceededLocked() const;
  std::string PresenceDataLocked() const;
  // Whether a join of `userID` by `socketID` finds room under `maxMembers`,
  // `existing` the socket's subscription when it is in already.
  bool RoomForLocked(const std::string& userID, std::string_view socketID, const Subscription* existing,
                     std::size_t maxMembers) const;
  // Takes `socketID` out of its user's sockets; true when that was the user's last.
  bool LeaveUserLocked(const std::string& userID, std::string_view socketID);

  // A pending presence join whose reply has not gone out, and the member
  // messages that came meanwhile.
  struct Pending {
    std::string socketID;
    std::vector<std::pair<std::uint64_t, Frame>> held;
  };
  // Presence: the members by user ID, and the pending joins still waiting
  // (each of a member, so none without members).
  struct Members {
    std::unordered_map<std::string, Member> byUser;
    std::vector<Pending> pending;
  };
  Pending* FindPendingLocked(std::string_view socketID);
  void DropPendingLocked(std::string_view socketID);

  mutable std::shared_mutex lock_;
  Subscribers subscriptions_;
  std::unique_ptr<Members> members_;  // made on a presence channel's first join
  mutable std::unique_ptr<CountRecord> counted_;  // made at the first count told
  std::atomic<bool> removed_{false};
  std::atomic<std::uint64_t> cachedEvents_{0};
  const bool cache_;  // a cache channel
};

// The text of an event as subscribers get it, naming `userID` when there is
// one; empty, with `published.error` set, when its data does not decode (and
// `published.data` the decoded data when it had to be decoded).
std::string EncodeEvent(const protocol::Raw& event, Published& published, std::string_view userID = {});

// The frame of a message text.
Frame FrameOf(std::string_view message);

// {"presence":{"ids":[...],"hash":{...},"count":N}} of members given as user
// ID and encoded user info (empty: listed without info), each user once.
std::string PresenceData(std::vector<std::pair<std::string_view, std::string_view>> members);

// Makes a channel; logs "Creating a new Channel: %s".
std::shared_ptr<Channel> NewChannel(std::string name);

// What a socket is told when a MemberLimits bound refuses its join.
std::string MemberLimitRefusal(std::size_t maxMembers);
std::string MemberInfoRefusal(std::size_t maxBytes);

// Presence channel data: "user_id" a string (null or absent: empty), and the
// exact text of "user_info" ("null" when absent or null).
struct ChannelData {
  std::string userID;
  std::string userInfo = "null";
};
bool DecodeChannelData(std::string_view text, ChannelData& out, std::string& error);

}  // namespace tarvic::core
