#pragma once

// One named channel of one application: the subscriptions of the sockets
// that joined it, keyed by socket ID, the fan-out of its events, presence
// membership per user, and the listeners that its application attaches at
// creation (webhooks).
//
// Every decision that depends on the table (first subscriber, last one
// leaving, a user's first or last socket) is taken under the channel's
// write lock, in the same hold that changes the table; the listeners then
// run with no lock held. Messages are queued on connections, never written
// inline, so holding the lock over a fan-out costs no I/O.

#include "channel/subscribers.hpp"
#include "events/events.hpp"
#include "subscription/subscription.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvic::channel {

class Channel;

using ListenerFunc = std::function<boost::asio::awaitable<void>(Channel&, const subscription::Subscription&)>;
using ClientEventListenerFunc = std::function<boost::asio::awaitable<void>(
    Channel&, const subscription::Subscription&, const std::string& event, const boost::json::value* data)>;

// What an application attaches to its channels: the same for all of them,
// so each channel holds one pointer rather than copies.
struct Listeners {
  std::vector<ListenerFunc> memberAdded;
  std::vector<ListenerFunc> memberRemoved;
  std::vector<ListenerFunc> channelOccupied;
  std::vector<ListenerFunc> channelVacated;
  std::vector<ClientEventListenerFunc> clientEvent;
};

using Option = std::function<void(Listeners&)>;

Option WithChannelOccupiedListener(ListenerFunc listener);
Option WithChannelVacatedListener(ListenerFunc listener);
Option WithMemberAddedListener(ListenerFunc listener);
Option WithMemberRemovedListener(ListenerFunc listener);
Option WithClientEventListener(ClientEventListenerFunc listener);

// The outcome of a subscribe or unsubscribe.
struct Result {
  std::string error;     // empty on success
  bool retry = false;    // the channel was removed from its application: find it again
  bool emptied = false;  // this call took the last subscription: the channel is now removed
};

// What a leave did: the subscription it took out, and the happenings whose
// listeners are still to run.
struct Leave {
  bool found = false;     // the socket was subscribed
  bool userLeft = false;  // it was its user's last socket in the channel
  bool emptied = false;   // it was the last subscription: the channel is now removed
  subscription::Subscription removed;
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::string name, std::shared_ptr<const Listeners> listeners);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string ID;

  bool IsPresence() const;
  bool IsPrivate() const;
  bool IsPresenceOrPrivate() const;
  bool IsPublic() const;
  bool IsOccupied() const;

  std::size_t TotalSubscriptions() const;
  // Distinct users (presence); on other channels 1 while occupied.
  std::size_t TotalUsers() const;
  // Each member's user ID once.
  std::vector<std::string> UserIDs() const;
  bool IsSubscribed(const connection::Connection& connection) const;

  // Subscribes the connection and writes its reply; presence channels check
  // and store the member first. Runs the listeners that apply.
  boost::asio::awaitable<Result> Subscribe(std::shared_ptr<connection::Connection> connection,
                                           std::string channelData);
  boost::asio::awaitable<Result> Unsubscribe(const connection::Connection& connection);
  // The part of an unsubscribe that does not wait: takes the socket out and
  // tells the other members, at once. The listeners are left to RunLeft.
  Leave TakeOut(const connection::Connection& connection);
  // Runs the listeners of what `left` did: member removed, then vacated.
  boost::asio::awaitable<void> RunLeft(const Leave& left);
  // Fans an event out to every subscriber but `excludedSocketID`; returns the
  // error text when the data does not decode (then nothing is sent).
  boost::asio::awaitable<std::string> Publish(const events::Raw& event, std::string_view excludedSocketID);

  // Marks an empty channel as removed; true when this call did it.
  bool RemoveIfEmpty();
  // Set once the channel has left its application's table (or is about to).
  bool Removed() const { return removed_.load(std::memory_order_acquire); }

 private:
  struct Member {
    std::vector<std::string> sockets;  // in the order they joined
  };

  boost::asio::awaitable<void> Run(const std::vector<ListenerFunc>& listeners, const subscription::Subscription& s);
  // Queues `frame` on every subscriber except `except`; under the lock. On
  // a big channel, each worker's subscribers get it from that worker, soon.
  void FanOutLocked(const connection::Frame& frame, std::string_view except) const;
  // On `worker`: queues `frame` on that worker's subscribers of the channel
  // `target`.
  static void DeliverOn(const void* target, const connection::WakeQueue& worker, const connection::Frame& frame,
                        std::string_view except);
  std::string PresenceDataLocked() const;
  // Takes `socketID` out of its user's sockets; true when that was the user's last.
  bool LeaveUserLocked(const std::string& userID, std::string_view socketID);

  using Members = std::unordered_map<std::string, Member>;  // presence: by user ID

  mutable std::shared_mutex lock_;
  Subscribers subscriptions_;
  std::unique_ptr<Members> members_;  // made on a presence channel's first join
  std::atomic<bool> removed_{false};
  const std::shared_ptr<const Listeners> listeners_;
};

// The listeners the options add, in order.
std::shared_ptr<const Listeners> NewListeners(const std::vector<Option>& options);

// Makes a channel; logs "Creating a new Channel: %s".
std::shared_ptr<Channel> New(std::string name, std::shared_ptr<const Listeners> listeners);

// Presence channel data: "user_id" a string (null or absent: empty), and the
// exact text of "user_info" ("null" when absent or null).
struct ChannelData {
  std::string userID;
  std::string userInfo = "null";
};
bool DecodeChannelData(std::string_view text, ChannelData& out, std::string& error);

}  // namespace tarvic::channel
