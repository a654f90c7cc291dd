/*
 * Keeps one channel's subscriptions and presence members under a single reader-writer lock and
 * queues its messages on the connections. Subscribe and Unsubscribe change the table in an
 * exclusive hold and hand back an outcome record, while Publish and Relay fan out under a shared
 * hold. On a big channel the fan-out gives each worker one delivery, which comes back through
 * DeliverOn and takes the lock again. When the caller tells of members, a presence join starts in
 * Subscribe, has its messages held by RelayMember and ends in CompleteJoin. Functions ending in
 * Locked expect the lock to be held already; the lock is not recursive.
 */
#include "core/channel.hpp"

#include "core/wake_queue.hpp"
#include "json/decode.hpp"
#include "json/encode.hpp"
#include "logging/log.hpp"
#include "protocol/websocket_frame.hpp"
#include "utils/utils.hpp"

#include <glog/logging.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace tarvic::core {

Frame FrameOf(std::string_view message) { return MakeFrame(protocol::TextFrame(message)); }

namespace {

// One copy of a fan-out's frame per worker: the subscribers of a worker
// share that copy's reference count, so the workers releasing their frames
// do not take turns at one cache line.
class FramePerWorker {
 public:
  explicit FramePerWorker(Frame frame) : first_(std::move(frame)) {}

  // The first worker asked for gets the original frame, so a fan-out confined to one worker copies
  // no bytes. Connections on workers A, B, A get the original, a fresh copy, then the original
  // again. The reference holds only until the next call, since adding a copy may move the others.
  const Frame& For(const Connection& c) {
    const WakeQueue* worker = c.Worker();
    if (!assigned_ || worker == firstWorker_) {
      assigned_ = true;
      firstWorker_ = worker;
      return first_;
    }
    for (const auto& [w, frame] : others_) {
      if (w == worker) return frame;
    }
    others_.emplace_back(worker, MakeFrame(std::string(*first_)));
    return others_.back().second;
  }

 private:
  Frame first_;
  const WakeQueue* firstWorker_ = nullptr;
  // Needed beside firstWorker_, because null is a worker value too: that of connections without
  // one.
  bool assigned_ = false;
  std::vector<std::pair<const WakeQueue*, Frame>> others_;
};

// A member's user info as it goes into member lists, encoded anew; empty
// when it does not decode (the member is then listed without it).
std::string EncodedUserInfo(std::string_view text) {
  std::string error;
  auto value = json::ParseValue(text, error);
  return value ? json::Serialize(*value) : std::string();
}

}  // namespace

// cache_ is worked out from ID, not from the name, which has been moved away by then. This relies
// on ID being declared before cache_.
Channel::Channel(std::string name) : ID(std::move(name)), cache_(utils::IsCacheChannel(ID)) {}

bool Channel::IsPresence() const { return utils::IsPresenceChannel(ID); }
bool Channel::IsPrivate() const { return utils::IsPrivateChannel(ID); }
bool Channel::IsPresenceOrPrivate() const { return IsPresence() || IsPrivate(); }
bool Channel::IsEncrypted() const { return utils::IsEncryptedChannel(ID); }
bool Channel::IsPublic() const { return !IsPresenceOrPrivate(); }
// Takes the lock through TotalSubscriptions, so it must not be called from within a hold.
bool Channel::IsOccupied() const { return TotalSubscriptions() > 0; }

std::size_t Channel::TotalSubscriptions() const {
  std::shared_lock hold(lock_);
  return subscriptions_.size();
}

std::size_t Channel::TotalUsers() const {
  std::shared_lock hold(lock_);
  // The member table is null before the first join and again after the last member has left; both
  // count as no users.
  if (IsPresence()) return members_ ? members_->byUser.size() : 0;
  return subscriptions_.empty() ? 0 : 1;
}

// Empty on channels that are not presence ones, as they never get a member table. The order is
// that of the hash map, thus unspecified.
std::vector<std::string> Channel::UserIDs() const {
  std::shared_lock hold(lock_);
  std::vector<std::string> out;
  if (!members_) return out;
  out.reserve(members_->byUser.size());
  for (const auto& [user, member] : members_->byUser) out.push_back(user);
  return out;
}

// A shared hold is enough: the table is only read, and each connection guards its own queue.
void Channel::FanOutLocked(const Frame& frame, std::string_view except) const {
  WakeBatch batch;
  FramePerWorker frames(frame);
  const auto* groups = subscriptions_.Groups();
  if (!groups || cache_) {
    for (const auto& s : subscriptions_) {
      if (s.Connection->SocketID != except) s.Connection->Publish(frames.For(*s.Connection));
    }
    return;
  }
  // A big channel: each worker gets the frame once and queues it on its own
  // connections, so that no other thread touches them per message.
  std::shared_ptr<const Recipients> self = shared_from_this();
  // A longer ID than any socket's excludes no one: there is none to exclude.
  SocketIDText excluded(except.size() <= SocketIDText::kMax ? except : std::string_view());
  for (const auto& group : *groups) {
    // Must come before the front() below, which is undefined on an empty group.
    if (group.connections.empty()) continue;
    // The first connection stands for the whole group, as the choice of copy depends on the worker
    // alone.
    const Frame& copy = frames.For(*group.connections.front());
    if (!group.worker) {  // connections of no worker (tools, tests): queued here
      for (Connection* c : group.connections) {
        if (c->SocketID != except) c->Publish(copy);
      }
      continue;
    }
    // Only handed over here. The shared pointer to the channel goes along, because the delivery
    // may run after this hold has ended.
    group.worker->Deliver(Delivery{self, copy, excluded});
  }
}

// Takes the lock itself, so the calling thread must not hold it. The group is read as it stands
// now, not as it stood at the publish: a socket that left in between is passed over.
void Channel::DeliverOn(const WakeQueue& worker, const Frame& frame,
                        std::string_view except) const {
  std::shared_lock hold(lock_);
  for (const auto& group : *subscriptions_.Groups()) {
    if (group.worker != &worker) continue;
    for (Connection* c : group.connections) {
      if (c->SocketID != except) c->Publish(frame);
    }
    return;
  }
}

// With maxMembers 2 and users a and b in, a further socket of a passes and one of c is refused. If
// the joining socket is the only one of b, the count drops to 1 and c fits.
bool Channel::RoomForLocked(const std::string& userID, std::string_view socketID, const Subscription* existing,
                            std::size_t maxMembers) const {
  if (!members_) return true;
  const auto& byUser = members_->byUser;
  if (byUser.contains(userID)) return true;  // another socket of a member
  std::size_t users = byUser.size();
  // A socket in as another user, whose last socket it is, makes room as it
  // leaves.
  if (existing) {
    auto it = byUser.find(existing->ID());
    if (it != byUser.end() && it->second.sockets.size() == 1 && it->second.sockets.front() == socketID) --users;
  }
  return users < maxMembers;
}

// A user is present while at least one socket is listed, so true comes back only when the entry
// itself goes. Callers announce a removed member on that answer alone.
bool Channel::LeaveUserLocked(const std::string& userID, std::string_view socketID) {
  if (!members_) return false;
  auto it = members_->byUser.find(userID);
  if (it == members_->byUser.end()) return false;
  auto& sockets = it->second.sockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), socketID), sockets.end());
  if (!sockets.empty()) return false;
  members_->byUser.erase(it);
  // An empty table is never kept, so a non-null pointer means at least one member.
  if (members_->byUser.empty()) members_.reset();
  return true;
}

// Members b with info {"n":1} and a with none give ids ["a","b"], hash {"b":{"n":1}} and count 2:
// a member without info is still counted. The views must stay valid until the call returns.
std::string PresenceData(std::vector<std::pair<std::string_view, std::string_view>> members) {
  // Sorted by user ID, for "hash" as for "ids".
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // std::unique drops only neighbours that are equal, so it depends on the sort above.
  members.erase(std::unique(members.begin(), members.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                members.end());
  std::string out = "{\"presence\":{\"ids\":[";
  bool first = true;
  for (const auto& [user, info] : members) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, user);
  }
  out += "],\"hash\":{";
  first = true;
  for (const auto& [user, info] : members) {
    if (info.empty()) continue;  // user info that does not decode
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, user);
    out.push_back(':');
    // Appended as it is, without quoting or escaping: the info must be encoded JSON already.
    out += info;
  }
  out += "},\"count\":" + std::to_string(members.size()) + "}}";
  return out;
}

// Each user once, with the user info of the user's earliest socket still
// joined.
std::string Channel::PresenceDataLocked() const {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  if (members_) {
    members.reserve(members_->byUser.size());
    for (const auto& [user, member] : members_->byUser) {
      // front() is valid because LeaveUserLocked erases a user along with the last socket. The
      // views point into the tables, so the text has to be built before the lock is released.
      if (auto* s = subscriptions_.Find(member.sockets.front())) members.emplace_back(user, s->Data());
    }
  }
  return PresenceData(std::move(members));
}

Frame Channel::SubscriptionSucceededLocked() const {
  return FrameOf(protocol::Encode(protocol::NewSubscriptionSucceeded(ID, IsPresence() ? PresenceDataLocked() : "{}")));
}

Frame Channel::SubscriptionSucceeded() const {
  std::shared_lock hold(lock_);
  return SubscriptionSucceededLocked();
}

// Decoding and the size check need only the arguments and run before the lock is taken. Inside the
// hold, the checks that can refuse come first, then the old user leaves, the subscription is
// stored, the new user enters and the reply is made. Every early return comes before the first
// change to the table.
Joined Channel::Subscribe(std::shared_ptr<Connection> connection, std::string_view channelData,
                          MemberNews news, const MemberLimits& limits,
                          const std::function<void(Joined&)>& inHold) {
  LOG(INFO) << "Subscribing " << connection->SocketID << " to Channel " << ID;
  Joined joined;
  const bool presence = IsPresence();
  const bool tell = news == MemberNews::byChannel;
  ChannelData member;
  if (presence) {
    LOG(INFO) << channelData;
    // Decoded before anything is stored: a join that fails leaves no trace.
    if (!DecodeChannelData(channelData, member, joined.error)) return joined;
  }

  // A member's user info is encoded once, here, for every member list it
  // goes into.
  joined.subscription = presence ? NewSubscription(connection, member.userID, EncodedUserInfo(member.userInfo))
                                 : NewSubscription(connection, {}, std::string(channelData));
  // Measured on the encoded text, not on the text received. Info that did not decode is empty here
  // and passes.
  if (presence && limits.maxUserInfoBytes > 0 && joined.subscription.Data().size() > limits.maxUserInfoBytes) {
    joined.refused = MemberInfoRefusal(limits.maxUserInfoBytes);
    return joined;
  }
  const Subscription& stored = joined.subscription;
  {
    std::unique_lock hold(lock_);
    // Unsubscribe and RemoveIfEmpty set the flag under this same exclusive lock, so a channel
    // found in place here cannot be removed before the subscription is stored.
    if (Removed()) {
      joined.retry = true;
      return joined;
    }
    const Subscription* existing = subscriptions_.Find(connection->SocketID);
    if (presence && limits.maxMembers > 0 &&
        !RoomForLocked(stored.ID(), connection->SocketID, existing, limits.maxMembers)) {
      joined.refused = MemberLimitRefusal(limits.maxMembers);
      return joined;
    }
    const bool again = existing != nullptr;
    joined.again = again;
    // If socket 1 is in as a and joins again as b, the others hear that a was removed and then
    // that b was added. Either message is left out when that user has another socket here.
    if (again && presence && existing->ID() != stored.ID()) {
      // The same socket under another user: it leaves as the old user.
      joined.replaced = *existing;
      joined.userReplaced = LeaveUserLocked(joined.replaced.ID(), connection->SocketID);
      if (joined.userReplaced && tell) {
        FanOutLocked(FrameOf(protocol::Encode(protocol::NewMemberRemoved(ID, joined.replaced.ID()))),
                     connection->SocketID);
      }
    }
    // Settled before Put, which may overwrite the entry that existing points to.
    const bool wasMember = again && presence && existing->ID() == stored.ID();
    subscriptions_.Put(stored);
    // The size alone would not do: when the only subscriber joins again, it is still 1.
    joined.occupied = !again && subscriptions_.size() == 1;
    // A repeated join as the same user skips this. A second entry for the socket would make
    // RoomForLocked miss that it is the user's only one.
    if (presence && !wasMember) {
      // Null on the first join, and also when the user replaced above was the last member.
      if (!members_) members_ = std::make_unique<Members>();
      auto& sockets = members_->byUser[stored.ID()].sockets;
      sockets.push_back(connection->SocketID.str());
      joined.userAdded = sockets.size() == 1;
      if (joined.userAdded && tell) {
        FanOutLocked(FrameOf(protocol::Encode(protocol::NewMemberAdded(ID, std::string(channelData)))),
                     connection->SocketID);
      }
    }
    if (!tell && presence) {
      // A member is in: the presence state is there.
      joined.pending = true;
      // A join repeated while the first still waits keeps its entry, and with it the member
      // messages held so far.
      if (members_ && !FindPendingLocked(connection->SocketID)) {
        members_->pending.push_back(Pending{connection->SocketID.str(), {}});
      }
    } else {
      // Built after the new member was stored, so the list in the reply includes the joining user.
      joined.reply = SubscriptionSucceededLocked();
    }
    // Runs under the exclusive lock: the callback must not call a method of this channel that
    // locks.
    if (inHold) inHold(joined);
  }
  // Reached only by a join that was stored; the refusals and the retry have returned by now.
  connection->Joined(ID);
  return joined;
}

Left Channel::Unsubscribe(const Connection& connection, MemberNews news) {
  LOG(INFO) << "unsubscribe " << connection.SocketID << " from Channel " << ID;
  Left left;
  {
    std::unique_lock hold(lock_);
    if (!subscriptions_.Take(connection.SocketID, left.removed)) return left;
    left.found = true;
    if (IsPresence()) {
      left.userRemoved = LeaveUserLocked(left.removed.ID(), connection.SocketID);
      if (left.userRemoved && news == MemberNews::byChannel) {
        // Nobody has to be excluded, as Take has already removed the leaving socket from the
        // table.
        FanOutLocked(FrameOf(protocol::Encode(protocol::NewMemberRemoved(ID, left.removed.ID()))), {});
      }
      // Needed when the user has other sockets left. If the member table went with the last user,
      // this does nothing.
      DropPendingLocked(connection.SocketID);
    }
    if (subscriptions_.empty()) {
      // Set in the hold that emptied the table, so a join waiting for the lock finds the flag and
      // answers retry instead of entering a channel on its way out.
      removed_.store(true, std::memory_order_release);
      left.vacated = true;
    }
  }
  left.removed.Connection->Left(ID);
  return left;
}

std::string EncodeEvent(const protocol::Raw& event, Published& published, std::string_view userID) {
  // Data already in the encoder's form (the JSON-encoded string that SDKs
  // send) goes out as it came; any other is decoded and written anew.
  std::string encoded;
  std::string_view text = event.Data;
  if (!json::IsCanonical(text)) {
    // Stays unset when the text was canonical, so a caller that needs the value has to decode it
    // itself.
    published.data = json::ParseValue(event.Data, published.error);
    if (!published.data) return {};
    encoded = json::Serialize(*published.data);
    // The view now points into encoded, declared outside this block so that it lasts until the
    // message is built.
    text = encoded;
  }
  std::string line = "Publishing message ";
  if (logging::LogEventData()) {
    line.append(text);
  } else {
    // Without event data logging only the size is written: data "abc", quotes included, is logged
    // as "of 5 bytes".
    line.append("of ").append(std::to_string(text.size())).append(" bytes");
  }
  line.append(" to Channel ").append(event.Channel);
  logging::Info(__FILE__, __LINE__, line);
  return protocol::Encode(protocol::NewResponse(event.Event, event.Channel, text, userID));
}

// The event is encoded and framed before the lock is taken, which keeps the hold down to the
// queueing. Without a cache callback a removed channel needs no retry: it is empty and takes no
// joins, so the fan-out reaches nobody.
Published Channel::Publish(const protocol::Raw& event, std::string_view excludedSocketID, std::string_view userID,
                           const std::function<void(const std::string&)>& cache) {
  Published published;
  std::string text = EncodeEvent(event, published, userID);
  if (!published.error.empty()) return published;
  Frame frame = FrameOf(text);
  std::shared_lock hold(lock_);
  // A cache kept for a channel on its way out could miss a subscriber of
  // the channel that takes its name.
  if (cache && Removed()) {
    published.retry = true;
    return published;
  }
  FanOutLocked(frame, excludedSocketID);
  if (cache) {
    cache(text);
    // Counted in the hold of the fan-out and the cache write, so whoever holds the lock
    // exclusively sees all three done or none.
    cachedEvents_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (!excludedSocketID.empty()) {
    // Copied out, because the pointer into the table is good only while the lock is held.
    if (const auto* s = subscriptions_.Find(excludedSocketID)) published.sender = *s;
  }
  return published;
}

void Channel::Relay(const Frame& frame, std::string_view except, bool cached) {
  std::shared_lock hold(lock_);
  FanOutLocked(frame, except);
  if (cached) cachedEvents_.fetch_add(1, std::memory_order_acq_rel);
}

// The exclusive lock shuts out Publish, Relay and DeliverOn, which take it shared. The callback
// must not call back into a locking method of the channel.
void Channel::Exclusive(std::string_view socketID, const std::function<void(bool subscribed)>& work) {
  std::unique_lock hold(lock_);
  work(subscriptions_.Find(socketID) != nullptr);
}

// The pointer is good until the pending list next changes, so it must not be kept beyond the hold.
Channel::Pending* Channel::FindPendingLocked(std::string_view socketID) {
  if (!members_) return nullptr;
  for (auto& p : members_->pending) {
    if (p.socketID == socketID) return &p;
  }
  return nullptr;
}

void Channel::DropPendingLocked(std::string_view socketID) {
  if (members_) std::erase_if(members_->pending, [&](const Pending& p) { return p.socketID == socketID; });
}

// Exclusive although it sends, because it appends to the held lists. It visits the subscribers one
// by one instead of using FanOutLocked, since each may have to wait.
void Channel::RelayMember(const Frame& frame, std::string_view except, std::uint64_t sequence) {
  std::unique_lock hold(lock_);
  // With no join waiting, the search of the pending list is skipped for every subscriber.
  const bool waiting = members_ && !members_->pending.empty();
  for (const auto& s : subscriptions_) {
    if (s.Connection->SocketID == except) continue;
    if (Pending* p = waiting ? FindPendingLocked(s.Connection->SocketID) : nullptr) {
      p->held.emplace_back(sequence, frame);
      continue;
    }
    s.Connection->Publish(frame);
  }
}

// One exclusive hold covers the reply, the held messages and the end of the wait, so no newer
// member message slips in between. With sequence 5 and messages held at 0, 4 and 6, the socket
// gets the reply, then those at 0 and 6; the one at 4 is already part of the reply.
void Channel::CompleteJoin(std::string_view socketID, const Frame& reply, std::uint64_t sequence) {
  std::unique_lock hold(lock_);
  Pending* p = FindPendingLocked(socketID);
  const Subscription* s = subscriptions_.Find(socketID);
  if (!p || !s) return;
  s->Connection->Publish(reply);
  for (const auto& [at, frame] : p->held) {
    // Messages of no sequence were decided by a node alone: none is in the reply.
    if (at == 0 || at > sequence) s->Connection->Publish(frame);
  }
  // Comes last, since it destroys the entry that p points to.
  DropPendingLocked(socketID);
}

std::optional<Subscription> Channel::Find(std::string_view socketID) const {
  std::shared_lock hold(lock_);
  if (const auto* s = subscriptions_.Find(socketID)) return *s;
  return std::nullopt;
}

std::vector<Subscription> Channel::Snapshot() const {
  std::shared_lock hold(lock_);
  // Without members the order is that of the subscription table.
  if (!members_) return std::vector<Subscription>(subscriptions_.begin(), subscriptions_.end());
  std::vector<Subscription> out;
  out.reserve(subscriptions_.size());
  for (const auto& [user, member] : members_->byUser) {
    for (const auto& socket : member.sockets) {
      if (const auto* s = subscriptions_.Find(socket)) out.push_back(*s);
    }
  }
  return out;
}

bool Channel::RemoveIfEmpty() {
  {
    // Every publish asks: an occupied channel answers under the shared lock.
    std::shared_lock look(lock_);
    if (!subscriptions_.empty() || Removed()) return false;
  }
  std::unique_lock hold(lock_);
  // Asked again because the lock was free between the two holds: a join may have come in, or
  // another caller may have removed the channel. Thus only one caller gets true.
  if (!subscriptions_.empty() || Removed()) return false;
  removed_.store(true, std::memory_order_release);
  return true;
}

std::shared_ptr<Channel> NewChannel(std::string name) {
  LOG(INFO) << "Creating a new Channel: " << name;
  // The channel has to be owned by a shared_ptr: a big fan-out calls shared_from_this, which
  // throws otherwise.
  return std::make_shared<Channel>(std::move(name));
}

std::string MemberLimitRefusal(std::size_t maxMembers) {
  return "Presence channel member limit (" + std::to_string(maxMembers) + ") reached";
}

std::string MemberInfoRefusal(std::size_t maxBytes) {
  return "Presence user info over the limit of " + std::to_string(maxBytes) + " bytes";
}

// Names other than the two are ignored, and a repeated name overwrites the earlier value.
// {"user_id":null} succeeds with an empty user ID and the info "null".
bool DecodeChannelData(std::string_view text, ChannelData& out, std::string& error) {
  std::vector<json::Member> members;
  if (!json::ReadMembers(text, members, error)) return false;
  for (const auto& m : members) {
    if (json::NameMatches(m.name, "user_id")) {
      bool isNull = false;
      auto id = json::ReadString(m.raw, isNull, error);
      if (!id && !isNull) return false;
      if (id) out.userID = std::move(*id);
    } else if (json::NameMatches(m.name, "user_info")) {
      // Kept as raw text; Subscribe decodes it later through EncodedUserInfo.
      out.userInfo = std::string(m.raw);
    }
  }
  return true;
}

}  // namespace tarvic::core
