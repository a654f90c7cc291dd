/*
 * Joins this node to the cluster through Redis. Run connects, loads the scripts, subscribes to the
 * bus, writes the node's state with Resync and then beats until the connection is lost, when it
 * starts over. One connection carries commands, the other the bus, whose messages OnBus hands to
 * the local applications. The applications' calls move to executor_ through OnLoop, so they share
 * the connection state with the loop without a lock; a call that gets no answer from Redis returns
 * false or null, and the caller then acts alone.
 */
#include "cluster/broker.hpp"

#include "app/app.hpp"
#include "cluster/bus.hpp"
#include "cluster/count.hpp"
#include "core/channel.hpp"
#include "json/encode.hpp"
#include "protocol/events.hpp"
#include "utils/random.hpp"
#include "utils/utils.hpp"

#include <glog/logging.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

namespace tarvic::cluster {

namespace asio = boost::asio;
using io::RedisReply;

namespace {

// Run doubles the wait after each failed attempt: 100, 200, 400, 800, 1600 and 3200 ms, then 5 s
// from there on. A connection that succeeds sets it back to 100 ms.
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kLastBackoff = std::chrono::seconds(5);
// How long a presence join waits for the bus to reach its own place.
constexpr auto kBusWait = std::chrono::seconds(2);
// Channels of a dead node taken out per script run: Redis serves others
// between runs.
constexpr int kChannelsPerRun = 100;

// A command's arguments. (Braced lists of literals inside a coroutine trip
// GCC 12.)
template <class... Parts>
std::vector<std::string> Argv(Parts&&... parts) {
  std::vector<std::string> argv;
  argv.reserve(sizeof...(Parts));
  (argv.emplace_back(std::forward<Parts>(parts)), ...);
  return argv;
}

// An error reply made locally, so that callers treat a missing connection just as they treat an
// error from Redis.
RedisReply NotConnected() {
  RedisReply r;
  r.kind = RedisReply::Kind::kError;
  r.text = "not connected to Redis";
  return r;
}

// A reply of another kind, an error included, counts as 0, which the flags below read as no.
long long Integer(const RedisReply& r) { return r.kind == RedisReply::Kind::kInteger ? r.integer : 0; }

bool IsArray(const RedisReply& r, std::size_t least) {
  return r.kind == RedisReply::Kind::kArray && r.elements.size() >= least;
}

// A member's data as a member_added message carries it.
std::string MemberData(const core::Subscription& s) {
  // The user ID is written as a JSON string, but s.Data() goes in as it stands and so must be JSON
  // already. With ID 7 and data {"a":1} the result is {"user_id":"7","user_info":{"a":1}}; with
  // empty data the second field is left out.
  std::string out = "{\"user_id\":";
  json::AppendString(out, s.ID());
  if (!s.Data().empty()) out += ",\"user_info\":" + s.Data();
  out.push_back('}');
  return out;
}

// An entry of a node's channel set: the application ID as a field, then
// the channel name.
std::string NodeChannel(std::string_view app, std::string_view channel) {
  // Only the application ID needs to be delimited: the channel name runs to the end of the entry,
  // whatever characters it holds.
  std::string out;
  AppendField(out, app);
  out.append(channel);
  return out;
}

// The inverse of NodeChannel. TakeField takes the field off the front of entry, so what remains is
// the channel name. On false, app and channel are left as they were.
bool SplitNodeChannel(std::string_view entry, std::string& app, std::string& channel) {
  std::string_view field;
  if (!TakeField(entry, field)) return false;
  app = std::string(field);
  channel = std::string(entry);
  return true;
}

// Escapes a value for use between the quotes of a metrics label: a"b becomes a\"b, and a backslash
// is doubled.
std::string Label(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string RandomNodeID() { return utils::RandomHex(8); }

// instance_ is drawn anew for each Broker and becomes the value of the heartbeat key, by which
// Beat notices a second process running under the same node ID. Nothing is dialled before Start.
Broker::Broker(asio::any_io_executor executor, Settings settings, std::shared_ptr<app::Storage> store)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      address_(settings_.redis.host + ":" + std::to_string(settings_.redis.port)),
      instance_(RandomNodeID()),
      store_(std::move(store)),
      wake_(executor_) {}

// Run loops without end and uses this throughout, so the Broker must outlive the work on
// executor_.
void Broker::Start() { asio::co_spawn(executor_, Run(), asio::detached); }

// True while the state is still being written as well: events may be published then, whereas
// Joined and the calls that await Ready need the sync to be over.
bool Broker::Up() const { return state_.load(std::memory_order_acquire) != State::kDown; }

bool Broker::Joined() const { return state_.load(std::memory_order_acquire) == State::kUp; }

// Runs work on executor_ and resumes the caller on its own executor with the result. Members such
// as commands_, inFlight_ and busWaits_ have no lock, so whatever touches them has to come through
// here or already run on executor_.
template <class T>
asio::awaitable<T> Broker::OnLoop(asio::awaitable<T> work) {
  co_return co_await asio::co_spawn(executor_, std::move(work), asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// The connection loop.

asio::awaitable<void> Broker::Run() {
  auto backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
  for (;;) {
    std::string error = co_await Connect();
    if (error.empty()) {
      // The first connection of the process is not a reconnect and is not counted.
      if (connectedOnce_) reconnects_.fetch_add(1, std::memory_order_relaxed);
      connectedOnce_ = true;
      outage_ = false;
      backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
      LOG(INFO) << "cluster: connected to Redis at " << address_ << " as node " << settings_.nodeID;
      // The watchdog gets this connection's generation, so one left over from an earlier
      // connection ends itself instead of judging the new one.
      asio::co_spawn(executor_, Watch(generation_), asio::detached);
      co_await Resync();
      while (!lost_) {
        co_await Beat();
        // The connection can drop while Beat waits. Lost has then already cancelled wake_, and a
        // timer armed after that would sleep for a whole heartbeat before the loop noticed.
        if (lost_) break;
        wake_.expires_after(settings_.heartbeat);
        // Lost cancels this wait to end it early. as_tuple turns the cancellation into a returned
        // error code, where it would otherwise throw out of Run.
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      error = lostReason_;
    }
    // The state goes down before the waiters are woken, so that a coroutine in Ready sees kDown
    // and returns false. synced_ is still null if no connection has succeeded yet.
    state_.store(State::kDown, std::memory_order_release);
    if (synced_) synced_->cancel();
    for (auto& w : busWaits_) w.timer->cancel();
    busWaits_.clear();
    // Both connections go, even if only one failed; Connect makes new ones.
    commands_.reset();
    bus_.reset();
    // One log line per outage: the failed attempts that follow stay silent until a connection
    // succeeds and clears outage_.
    if (!outage_) {
      // Refused credentials are no outage to wait out but a configuration
      // to mend: an ERROR, which reaches the journal and the operator.
      const std::string line = "cluster: Redis at " + address_ + " unavailable: " + error;
      if (io::CredentialsRefused(error)) {
        LOG(ERROR) << line;
      } else {
        LOG(WARNING) << line;
      }
      outage_ = true;
    }
    // A little spread, so that nodes do not all come back in one instant.
    wake_.expires_after(backoff + std::chrono::milliseconds(utils::RandomInt31n(100)));
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLastBackoff));
  }
}

// Called by either connection or by Watch. The first reason is kept, since losing one connection
// may bring further calls. The state is set here and not only in Run, so that calls made before
// Run wakes already find the node down.
void Broker::Lost(const std::string& reason) {
  if (lost_) return;
  lost_ = true;
  lostReason_ = reason;
  state_.store(State::kDown, std::memory_order_release);
  wake_.cancel();
}

asio::awaitable<void> Broker::Watch(std::uint64_t generation) {
  // Longer than two heartbeats, so one slow beat does not end the connection: with a heartbeat of
  // 10 s the limit is 21 s.
  const auto limit = 2 * settings_.heartbeat + std::chrono::seconds(1);
  asio::steady_timer timer(executor_);
  while (generation == generation_ && !lost_) {
    timer.expires_after(std::chrono::milliseconds(250));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (generation != generation_ || lost_) co_return;
    // Silence counts only while a command is unanswered. Command restarts lastAnswer_ when the
    // first one goes out, so idle time before it is not held against Redis.
    if (inFlight_ > 0 && std::chrono::steady_clock::now() - lastAnswer_ > limit) {
      Lost("no answer for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
           " s");
      // Whatever waits on them completes with an error.
      commands_.reset();
      bus_.reset();
      co_return;
    }
  }
}

// Gives an empty text on success, else the reason. The order matters: the scripts are loaded and
// the bus number is read before the subscription, because OnBus may be called as soon as that is
// made and compares against busSequence_.
asio::awaitable<std::string> Broker::Connect() {
  // A new generation ends the previous Watch and keeps late replies of the old connection out of
  // inFlight_, which restarts at 0 here.
  ++generation_;
  inFlight_ = 0;
  lost_ = false;
  lostReason_.clear();
  commands_ = std::make_unique<io::RedisConnection>(executor_);
  bus_ = std::make_unique<io::RedisConnection>(executor_);
  commands_->OnLost([this](const std::string& reason) { Lost(reason); });
  bus_->OnLost([this](const std::string& reason) { Lost(reason); });
  // The connection resolves a name itself, blocking its loop: it gets an
  // address, resolved here without blocking, anew at each attempt.
  io::RedisAddress address = settings_.redis;
  asio::ip::tcp::resolver resolver(executor_);
  auto [resolveError, found] = co_await resolver.async_resolve(
      address.host, std::to_string(address.port), asio::as_tuple(asio::use_awaitable));
  if (resolveError || found.empty()) {
    std::string error = "resolve " + address.host + ": " + resolveError.message();
    co_return error;
  }
  // Only this copy gets the numeric address; settings_ keeps the name, to be resolved again next
  // time. The first endpoint found is the one tried.
  address.host = found.begin()->endpoint().address().to_string();
  std::string error = co_await commands_->Connect(address);
  if (error.empty()) error = co_await bus_->Connect(address);
  if (!error.empty()) co_return error;
  for (std::size_t i = 0; i < std::size(kScripts); ++i) {
    const Script script = kScripts[i];
    std::vector<std::string> load{std::string("SCRIPT"), std::string("LOAD"), std::string(ScriptText(script))};
    RedisReply loaded = co_await commands_->Command(std::move(load));
    // SCRIPT LOAD answers with the script's SHA1 as a string, which Eval later passes to EVALSHA.
    // One script that fails to load fails the whole attempt.
    if (loaded.kind != RedisReply::Kind::kString) {
      error = std::string("SCRIPT LOAD: ") + loaded.text;
      co_return error;
    }
    shas_[static_cast<std::size_t>(script)] = loaded.text;
  }
  // Where the bus stands, before it is heard: a number far ahead of it is
  // not believed (cluster/bus.hpp).
  RedisReply sequence = co_await commands_->Command(Argv("GET", Key("sequence")));
  if (sequence.IsError()) co_return "GET sequence: " + sequence.text;
  // Stays 0 when the key does not exist yet or does not start with a number.
  busSequence_ = 0;
  if (sequence.kind == RedisReply::Kind::kString) {
    std::from_chars(sequence.text.data(), sequence.text.data() + sequence.text.size(), busSequence_);
  }
  std::vector<std::string> channels{Key("bus")};
  io::RedisConnection::MessageHandler onMessage = [this](std::string_view, std::string_view payload) {
    OnBus(payload);
  };
  error = co_await bus_->Subscribe(std::move(channels), std::move(onMessage));
  // A loss noted during the steps above must fail the attempt, or Run would take a dead connection
  // for a good one.
  if (error.empty() && lost_) error = lostReason_;
  co_return error;
}

asio::awaitable<RedisReply> Broker::Command(std::vector<std::string> argv) {
  // Refused at once after a loss, even though commands_ may still exist until Run clears it.
  if (!commands_ || lost_) co_return NotConnected();
  if (inFlight_++ == 0) lastAnswer_ = std::chrono::steady_clock::now();
  const std::uint64_t generation = generation_;
  RedisReply reply = co_await commands_->Command(std::move(argv));
  // A reply that completes after a reconnect belongs to the old connection: counting it would take
  // inFlight_ below the new connection's commands and reset its silence clock.
  if (generation == generation_) {
    --inFlight_;
    lastAnswer_ = std::chrono::steady_clock::now();
  }
  co_return reply;
}

// The arguments of a script are laid out alike for all: no keys ("0"), then the key prefix, this
// node's ID, the application ID, and the script's own arguments after them.
asio::awaitable<RedisReply> Broker::Eval(Script script, std::string appID, std::vector<std::string> args) {
  std::vector<std::string> argv = Argv("EVALSHA", shas_[static_cast<std::size_t>(script)], "0",
                                       settings_.keyPrefix, settings_.nodeID, std::move(appID));
  argv.insert(argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // argv is copied, not moved, because the NOSCRIPT path sends it again with the new SHA. That
  // retry happens once; a second failure goes to the caller.
  RedisReply reply = co_await Command(argv);
  if (reply.IsError() && reply.text.rfind("NOSCRIPT", 0) == 0) {
    // Redis lost its scripts (SCRIPT FLUSH): load this one again.
    RedisReply loaded = co_await Command(Argv("SCRIPT", "LOAD", std::string(ScriptText(script))));
    if (loaded.kind != RedisReply::Kind::kString) co_return loaded;
    shas_[static_cast<std::size_t>(script)] = loaded.text;
    argv[1] = loaded.text;
    reply = co_await Command(std::move(argv));
  }
  // Errors caused by a lost connection are left out, as Run logs the outage itself.
  if (reply.IsError() && !lost_) LOG(ERROR) << "cluster: script failed: " << reply.text;
  co_return reply;
}

// Waits out a running Resync, then tells whether the node has joined. When it is down the answer
// is false at once, without waiting for a reconnect.
asio::awaitable<bool> Broker::Ready() {
  while (state_.load(std::memory_order_acquire) == State::kSyncing && synced_) {
    // The local copy keeps the timer alive while waiting, since a later Resync replaces synced_.
    // The loop then looks again, in case another sync has begun.
    auto synced = synced_;
    co_await synced->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return state_.load(std::memory_order_acquire) == State::kUp;
}

// ---------------------------------------------------------------------------
// The state of this node, written whole.

asio::awaitable<void> Broker::Resync() {
  // From here until kUp, calls that await Ready are held back, so that a join or leave does not
  // run between the writes below.
  state_.store(State::kSyncing, std::memory_order_release);
  // A timer that never expires serves as an event: cancelling it wakes all its waiters.
  synced_ = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  const std::string timeout = std::to_string(std::chrono::milliseconds(settings_.nodeTimeout).count());
  // The key is written before the node enters the set, so the others do not find it there without
  // a heartbeat. The old value is not asked for: one left by an earlier run under this node ID is
  // overwritten here, and Beat does not mistake it for a second process.
  co_await Command(Argv("SET", Key("heartbeat:" + settings_.nodeID), instance_, "PX", timeout));
  co_await Command(Argv("SADD", Key("nodes"), settings_.nodeID));

  // Reads a kSync reply: occupied, vacated, the number of users added, then the added users
  // followed by the removed ones. For 1, 0, 2, a, b, c the bound is 3 + 2 = 5, so a and b were
  // added and c was removed. Changes are reported only if there are any, but the count is checked
  // in either case.
  auto apply = [this](const std::string& appID, const std::string& channel, const RedisReply& reply) {
    if (!IsArray(reply, 3)) return;
    app::ClusterChange change;
    change.channel = channel;
    change.occupied = Integer(reply.elements[0]) == 1;
    change.vacated = Integer(reply.elements[1]) == 1;
    // Clamped before the cast, as a negative number would become a huge unsigned one.
    auto added = static_cast<std::size_t>(std::max<long long>(0, Integer(reply.elements[2])));
    for (std::size_t i = 3; i < reply.elements.size(); ++i) {
      (i < 3 + added ? change.usersAdded : change.usersRemoved).push_back(reply.elements[i].text);
    }
    if (change.occupied || change.vacated || !change.usersAdded.empty() || !change.usersRemoved.empty()) {
      Report(appID, std::move(change));
    }
    CheckCountSoon(NodeChannel(appID, channel));
  };

  std::set<std::string> written;
  std::size_t channels = 0;
  for (const auto& application : store_->Applications()) {
    for (const auto& channel : application->Channels()) {
      if (lost_) break;
      // A copy, because the loop suspends on Redis and the channel may change meanwhile.
      auto subscriptions = channel->Snapshot();
      // An empty channel is not entered in written, so if Redis still holds it for this node, the
      // pass further down clears it.
      if (subscriptions.empty()) continue;
      const bool presence = channel->IsPresence();
      std::vector<std::string> args = Argv(channel->ID, presence ? "1" : "0");
      // One argument per socket, but four on a presence channel: socket ID, user ID, data and the
      // member_added data. Two sockets there make 2 + 2 * 4 = 10 arguments, elsewhere 2 + 2 = 4.
      for (const auto& s : subscriptions) {
        args.push_back(s.Connection->SocketID.str());
        if (presence) {
          args.push_back(s.ID());
          args.push_back(s.Data());
          args.push_back(MemberData(s));
        }
      }
      RedisReply reply = co_await Eval(Script::kSync, application->AppID, std::move(args));
      apply(application->AppID, channel->ID, reply);
      written.insert(NodeChannel(application->AppID, channel->ID));
      ++channels;
    }
  }
  // What Redis still holds of this node that the node no longer has.
  RedisReply held = co_await Command(Argv("SMEMBERS", Key("node-channels:" + settings_.nodeID)));
  if (held.kind == RedisReply::Kind::kArray) {
    for (const auto& entry : held.elements) {
      std::string appID, channel;
      if (written.count(entry.text) || !SplitNodeChannel(entry.text, appID, channel)) continue;
      // kSync with no sockets in its arguments: this node has none left in that channel. The kind
      // of channel is told from its name, since no channel object need exist here.
      RedisReply reply =
          co_await Eval(Script::kSync, appID, Argv(channel, utils::IsPresenceChannel(channel) ? "1" : "0"));
      apply(appID, channel, reply);
    }
  }
  co_await SyncUsers();
  // After a loss the state is already kDown and must stay so; Run then starts again.
  if (!lost_) {
    state_.store(State::kUp, std::memory_order_release);
    LOG(INFO) << "cluster: wrote the state of " << channels << " channels";
  }
  // Comes after the state is set, since the coroutines woken in Ready read it next. They are woken
  // after a loss too.
  synced_->cancel();
}

// Renews the heartbeat key's expiry, and learns from the value it replaces whether the key was
// still there and whose it was. Resync, the removal of dead nodes and the sharing of connection
// counts hang on the same beat.
asio::awaitable<void> Broker::Beat() {
  const std::string timeout = std::to_string(std::chrono::milliseconds(settings_.nodeTimeout).count());
  RedisReply previous =
      co_await Command(Argv("SET", Key("heartbeat:" + settings_.nodeID), instance_, "PX", timeout, "GET"));
  if (previous.IsError()) co_return;
  // Another instance's value means that two processes write the same key. Each overwrites the
  // other's, so this would show at every beat; twinLogged_ keeps it to one line.
  if (previous.kind == RedisReply::Kind::kString && previous.text != instance_ && !twinLogged_) {
    LOG(ERROR) << "cluster: another process runs as node " << settings_.nodeID
               << ": give every node a node_id of its own";
    twinLogged_ = true;
  }
  // Repeated at every beat, which puts the node back if another took it out of the set; for a
  // member already there it changes nothing.
  co_await Command(Argv("SADD", Key("nodes"), settings_.nodeID));
  if (previous.kind == RedisReply::Kind::kNil) {
    // The key had expired: the others took this node for dead and took its
    // state out.
    LOG(WARNING) << "cluster: node " << settings_.nodeID << " was taken for dead; writing its state again";
    co_await Resync();
  }
  co_await RemoveDeadNodes();
  co_await ShareConnections();
}

asio::awaitable<void> Broker::RemoveDeadNodes() {
  RedisReply nodes = co_await Command(Argv("SMEMBERS", Key("nodes")));
  if (nodes.kind != RedisReply::Kind::kArray) co_return;
  for (const auto& node : nodes.elements) {
    // No heartbeat is looked at here: every other node in the set is handed on with live false,
    // and the script gets that flag.
    if (node.text != settings_.nodeID) co_await RemoveNode(node.text, false);
  }
}

// Takes a node's users and sockets out of the shared state and reports what changed to the local
// applications. live is true when a node withdraws itself, false in the sweep for dead ones.
asio::awaitable<void> Broker::RemoveNode(std::string node, bool live) {
  // Users first: the node leaves the set of nodes once its channels are out.
  co_await RemoveNodeUsers(node, live);
  // Collected before the script runs, because afterwards the node's channels are gone from Redis.
  // Their counts are checked at the end, once the sockets are out.
  std::vector<std::string> counted = co_await CountedChannels(node, live);
  bool logged = false;
  // Each run handles a batch and answers first with 1 while more is left. At 100 channels a run, a
  // node with 250 takes three runs.
  for (;;) {
    RedisReply reply =
        co_await Eval(Script::kRemoveNode, std::string(), Argv(node, std::to_string(kChannelsPerRun), live ? "1" : "0"));
    if (!IsArray(reply, 1)) co_return;
    const auto& e = reply.elements;
    // Logged only when a reply shows work, so sweeping nodes that have nothing to take out stays
    // silent at each beat.
    if (!logged && (e.size() > 1 || Integer(e[0]) == 1)) {
      LOG(INFO) << "cluster: taking out the sockets of node " << node;
      logged = true;
    }
    // The changes come channel by channel; each channel's make one report.
    std::map<std::pair<std::string, std::string>, app::ClusterChange> changes;
    // The map finds a channel's change again but sorts by name; order keeps the sequence in which
    // the script gave them.
    std::vector<std::pair<std::string, std::string>> order;
    // After the first element come groups of four: application ID, channel, removed user (empty
    // for none) and a vacated flag. The groups (app, ch, u1, 0) and (app, ch, u2, 1) become one
    // change with u1 and u2 removed and the channel vacated.
    for (std::size_t i = 1; i + 3 < e.size(); i += 4) {
      std::pair<std::string, std::string> at{e[i].text, e[i + 1].text};
      auto [it, fresh] = changes.try_emplace(at);
      if (fresh) {
        order.push_back(at);
        it->second.channel = at.second;
      }
      if (!e[i + 2].text.empty()) it->second.usersRemoved.push_back(e[i + 2].text);
      if (Integer(e[i + 3]) == 1) it->second.vacated = true;
    }
    for (const auto& at : order) Report(at.first, std::move(changes[at]));
    if (Integer(e[0]) != 1) break;
  }
  for (auto& entry : counted) CheckCountSoon(std::move(entry));
}

asio::awaitable<void> Broker::Withdraw() {
  // The lambda captures nothing: what the coroutine needs is passed as parameters, which live in
  // its own frame. The calls below are built the same way.
  co_await OnLoop<bool>([](Broker& self) -> asio::awaitable<bool> {
    if (self.state_.load() == State::kDown) co_return false;
    // The node leaves the set of nodes last. Should it stop halfway, the others still find it
    // there and can take out the rest.
    co_await self.RemoveNode(self.settings_.nodeID, true);
    co_await self.Command(Argv("DEL", self.Key("heartbeat:" + self.settings_.nodeID)));
    co_await self.Command(Argv("DEL", self.Key("connections:" + self.settings_.nodeID)));
    co_await self.Command(Argv("SREM", self.Key("nodes"), self.settings_.nodeID));
    LOG(INFO) << "cluster: node " << self.settings_.nodeID << " left the cluster";
    co_return true;
  }(*this));
}

void Broker::Report(const std::string& appID, app::ClusterChange change) {
  auto found = store_->GetAppByAppID(appID);
  // An application that this node does not have, or that a reload removed, drops the change.
  if (found.application) found.application->Report(executor_, std::move(change));
}

// ---------------------------------------------------------------------------
// The bus.

void Broker::OnBus(std::string_view payload) {
  messagesIn_.fetch_add(1, std::memory_order_relaxed);
  // Everything on the bus is checked before it can reach a socket; what fails is counted and
  // dropped, and the connection goes on.
  auto m = ParseBusMessage(payload);
  if (!m) {
    LOG(WARNING) << "cluster: a malformed message on the bus (" << payload.size() << " bytes)";
    messagesDropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!Relayable(*m)) {
    LOG(WARNING) << "cluster: an event on the bus that is not JSON in UTF-8, dropped (" << payload.size()
                 << " bytes)";
    messagesDropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Noted before the application is looked up, so that a message for an application unknown here
  // still moves the number on. Waiters are not resumed inside this call: cancelling a timer only
  // queues their handlers.
  if (m->sequence) BusReached(m->sequence);
  // Such a message carries a number and nothing to deliver.
  if (m->kind == BusMessage::Kind::kSequence) return;
  auto found = store_->GetAppByAppID(m->app);
  if (!found.application) return;
  switch (m->kind) {
    case BusMessage::Kind::kEvent:
      found.application->RelayEvent(m->channel, m->except, core::FrameOf(m->payload));
      break;
    case BusMessage::Kind::kCachedEvent:
      found.application->RelayEvent(m->channel, m->except, core::FrameOf(m->payload), true);
      break;
    case BusMessage::Kind::kMemberAdded:
      found.application->RelayMember(
          m->channel, m->except,
          core::FrameOf(protocol::Encode(protocol::NewMemberAdded(m->channel, std::string(m->payload)))),
          m->sequence);
      break;
    case BusMessage::Kind::kMemberRemoved:
      found.application->RelayMember(
          m->channel, m->except, core::FrameOf(protocol::Encode(protocol::NewMemberRemoved(m->channel, m->payload))),
          m->sequence);
      break;
    case BusMessage::Kind::kUserPresence:
      // For messages about a user, the channel field holds the user ID. A payload other than
      // "online" is taken as offline.
      found.application->signIns.RelayUserPresence(m->channel, m->payload == "online");
      break;
    case BusMessage::Kind::kTerminate:
      found.application->signIns.CloseUserSockets(m->channel);
      break;
    case BusMessage::Kind::kSequence:
      break;
  }
}

// Moves the bus number forward, never back, and ends the waits it satisfies.
void Broker::BusReached(std::uint64_t sequence) {
  switch (NextSequence(busSequence_, sequence)) {
    case SequenceStep::kBehind:
      return;
    case SequenceStep::kFarAhead:
      // Adopted, it would end every wait for a place in the bus at once.
      LOG(WARNING) << "cluster: a message on the bus numbered " << sequence << ", far ahead of " << busSequence_
                   << ": its number is ignored";
      return;
    case SequenceStep::kAhead:
      break;
  }
  busSequence_ = sequence;
  // With the number going from 39 to 41, waits for 40 and 41 are woken and dropped, while one for
  // 42 stays.
  std::erase_if(busWaits_, [&](const BusWait& w) {
    if (w.sequence > busSequence_) return false;
    w.timer->cancel();
    return true;
  });
}

// Returns when the bus has reached sequence, when kBusWait has passed, or when the connection
// ends. The caller is not told which, so it must be able to go on in each case.
asio::awaitable<void> Broker::AwaitBus(std::uint64_t sequence) {
  if (busSequence_ >= sequence || lost_) co_return;
  auto timer = std::make_shared<asio::steady_timer>(executor_, kBusWait);
  busWaits_.push_back(BusWait{sequence, timer});
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // After a timeout the entry is still listed and goes here. If BusReached or Run removed it
  // already, nothing matches.
  std::erase_if(busWaits_, [&](const BusWait& w) { return w.timer == timer; });
}

// ---------------------------------------------------------------------------
// The applications' calls.

asio::awaitable<bool> Broker::Publish(const app::Application& application, std::string channel, std::string except,
                                      std::string message) {
  // Encoded on the caller's side, so that executor_ only has to send the finished text.
  std::string payload = EncodeEventMessage(application.AppID, channel, except, message);
  co_return co_await OnLoop<bool>([](Broker& self, std::string payload) -> asio::awaitable<bool> {
    // Tests for kDown only: an event does not depend on the node's written state, so it need not
    // wait for a sync as a join does.
    if (self.state_.load() == State::kDown) co_return false;
    RedisReply reply = co_await self.Command(Argv("PUBLISH", self.Key("bus"), std::move(payload)));
    if (reply.IsError()) co_return false;
    // Counted once Redis has accepted the message, so failed publishes do not show in the metric.
    self.messagesOut_.fetch_add(1, std::memory_order_relaxed);
    co_return true;
  }(*this, std::move(payload)));
}

asio::awaitable<std::optional<app::ClusterJoined>> Broker::Join(const app::Application& application,
                                                                std::string channel, std::string socketID,
                                                                std::string user, std::string info,
                                                                std::string added) {
  using Result = std::optional<app::ClusterJoined>;
  // Taken while still on the caller's executor, like the application ID and the member limit
  // below; the coroutine on executor_ works on copies and does not touch application.
  auto counting = CountParts(application, channel);
  co_return co_await OnLoop<Result>(
      [](Broker& self, std::string appID, std::string channel, std::string socketID, std::string user,
         std::string info, std::string added, std::string most,
         std::pair<std::string, std::string> counting) -> asio::awaitable<Result> {
        // A join during a sync waits for its end. Null tells the caller that the cluster gave no
        // answer.
        if (!co_await self.Ready()) co_return std::nullopt;
        const bool presence = utils::IsPresenceChannel(channel);
        std::vector<std::string> args = Argv(channel, std::move(socketID), presence ? "1" : "0", std::move(user),
                                             std::move(info), std::move(added), std::move(most));
        args.push_back(std::move(counting.first));
        args.push_back(std::move(counting.second));
        RedisReply reply = co_await self.Eval(Script::kJoin, appID, std::move(args));
        // The reply has five fixed fields, a middle part, and three flags at the end: 5 + 3 = 8 at
        // least. On a presence channel the middle part holds pairs of user and data, so two
        // members make 5 + 4 + 3 = 12.
        if (!IsArray(reply, 8)) co_return std::nullopt;
        auto& e = reply.elements;
        // The flags are read and cut off from the back, as their position depends on the length of
        // the middle part. Without that, the loop over members would take them for a pair.
        const bool refused = Integer(e.back()) == 1;
        e.pop_back();
        app::ClusterJoined joined;
        // The last two: the held removals the join took out.
        joined.occupiedReturned = Integer(e[e.size() - 2]) == 1;
        joined.userReturned = Integer(e.back()) == 1;
        e.resize(e.size() - 2);
        joined.occupied = Integer(e[0]) == 1;
        joined.userAdded = Integer(e[1]) == 1;
        joined.userReplaced = Integer(e[2]) == 1;
        joined.replacedUser = std::move(e[3].text);
        // 0 stands for no number, and then there is no wait below; a negative value is brought to
        // 0 before the unsigned cast.
        joined.sequence = static_cast<std::uint64_t>(std::max<long long>(0, Integer(e[4])));
        for (std::size_t i = 5; presence && i + 1 < e.size(); i += 2) {
          joined.members.emplace_back(std::move(e[i].text), std::move(e[i + 1].text));
        }
        joined.refused = refused;
        if (!presence) {
          std::chrono::milliseconds wait;
          // On other channels the fields from index 5 on hold the count and the wait before it is
          // to be checked again.
          joined.count = ReadCount(reply, 5, wait);
          if (wait.count() > 0) self.CheckCountLater(appID, channel, wait);
        }
        // The member list stands at this number on the bus. Waiting lets member messages up to it
        // be handled here before the caller acts on the list; kBusWait bounds the delay.
        if (presence && joined.sequence) co_await self.AwaitBus(joined.sequence);
        co_return joined;
      }(*this, application.AppID, std::move(channel), std::move(socketID), std::move(user), std::move(info),
        std::move(added), std::to_string(application.Current()->Limits.MaxPresenceMembers), std::move(counting)));
}

asio::awaitable<std::optional<app::ClusterLeft>> Broker::Leave(const app::Application& application,
                                                               std::string channel, std::string socketID,
                                                               std::string hold) {
  using Result = std::optional<app::ClusterLeft>;
  auto counting = CountParts(application, channel);
  co_return co_await OnLoop<Result>(
      [](Broker& self, std::string appID, std::string channel, std::string socketID,
         std::string hold, std::pair<std::string, std::string> counting) -> asio::awaitable<Result> {
        // Waits for a running sync, whose snapshot may still include this socket: a leave that
        // overtook it could see the socket written back.
        if (!co_await self.Ready()) co_return std::nullopt;
        std::vector<std::string> args = Argv(channel, std::move(socketID), std::move(hold));
        args.push_back(std::move(counting.first));
        args.push_back(std::move(counting.second));
        RedisReply reply = co_await self.Eval(Script::kLeave, appID, std::move(args));
        if (!IsArray(reply, 3)) co_return std::nullopt;
        app::ClusterLeft left;
        left.userRemoved = Integer(reply.elements[0]) == 1;
        left.vacated = Integer(reply.elements[1]) == 1;
        left.user = std::move(reply.elements[2].text);
        std::chrono::milliseconds wait;
        // The count follows the three fields read above, hence index 3, where a join has it at 5.
        left.count = ReadCount(reply, 3, wait);
        if (wait.count() > 0) self.CheckCountLater(appID, channel, wait);
        co_return left;
      }(*this, application.AppID, std::move(channel), std::move(socketID), std::move(hold), std::move(counting)));
}

asio::awaitable<std::optional<bool>> Broker::Release(const app::Application& application, std::string channel,
                                                     std::string user, bool vacated, std::string token) {
  using Result = std::optional<bool>;
  co_return co_await OnLoop<Result>(
      [](Broker& self, std::string appID, std::string channel, std::string user, bool vacated,
         std::string token) -> asio::awaitable<Result> {
        if (self.state_.load() == State::kDown) co_return std::nullopt;
        RedisReply reply = co_await self.Eval(Script::kRelease, std::move(appID),
                                              Argv(std::move(channel), vacated ? "1" : "0", std::move(user),
                                                   std::move(token)));
        // Three outcomes: null when no usable answer came, else true or false as the script
        // decided. Callers must not read null as false.
        if (reply.kind != RedisReply::Kind::kInteger) co_return std::nullopt;
        co_return reply.integer == 1;
      }(*this, application.AppID, std::move(channel), std::move(user), vacated, std::move(token)));
}

asio::awaitable<std::optional<std::vector<app::ChannelSummary>>> Broker::Channels(
    const app::Application& application, bool users) {
  using Result = std::optional<std::vector<app::ChannelSummary>>;
  co_return co_await OnLoop<Result>([](Broker& self, std::string appID, bool users) -> asio::awaitable<Result> {
    if (!co_await self.Ready()) co_return std::nullopt;
    RedisReply reply = co_await self.Eval(Script::kChannels, std::move(appID), Argv(users ? "1" : "0"));
    if (reply.kind != RedisReply::Kind::kArray) co_return std::nullopt;
    std::vector<app::ChannelSummary> out;
    // Names and numbers alternate; a name without a number at the end is ignored.
    for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
      out.push_back(app::ChannelSummary{std::move(reply.elements[i].text),
                                        static_cast<std::size_t>(Integer(reply.elements[i + 1]))});
    }
    co_return out;
  }(*this, application.AppID, users));
}

asio::awaitable<std::optional<app::ChannelCounts>> Broker::Counts(const app::Application& application,
                                                                  std::string channel) {
  using Result = std::optional<app::ChannelCounts>;
  co_return co_await OnLoop<Result>([](Broker& self, std::string appID, std::string channel) -> asio::awaitable<Result> {
    if (!co_await self.Ready()) co_return std::nullopt;
    RedisReply reply = co_await self.Eval(Script::kCounts, std::move(appID), Argv(std::move(channel)));
    // Null means no answer, which differs from a channel that has counts of 0.
    if (!IsArray(reply, 2)) co_return std::nullopt;
    co_return app::ChannelCounts{static_cast<std::size_t>(Integer(reply.elements[0])),
                                 static_cast<std::size_t>(Integer(reply.elements[1]))};
  }(*this, application.AppID, std::move(channel)));
}

asio::awaitable<std::optional<std::vector<std::string>>> Broker::Users(const app::Application& application,
                                                                       std::string channel) {
  using Result = std::optional<std::vector<std::string>>;
  co_return co_await OnLoop<Result>([](Broker& self, std::string appID, std::string channel) -> asio::awaitable<Result> {
    if (!co_await self.Ready()) co_return std::nullopt;
    RedisReply reply = co_await self.Eval(Script::kUsers, std::move(appID), Argv(std::move(channel)));
    // An empty array gives an empty list, not null: the cluster answered, and there are no users.
    if (reply.kind != RedisReply::Kind::kArray) co_return std::nullopt;
    std::vector<std::string> out;
    for (auto& e : reply.elements) out.push_back(std::move(e.text));
    co_return out;
  }(*this, application.AppID, std::move(channel)));
}

asio::awaitable<bool> Broker::PublishCached(const app::Application& application, std::string channel,
                                            std::string except, std::string message) {
  // The last argument marks the event as cached, which makes OnBus on the receiving nodes pass
  // true to RelayEvent.
  std::string payload = EncodeEventMessage(application.AppID, channel, except, message, true);
  co_return co_await OnLoop<bool>(
      [](Broker& self, std::string appID, std::string channel, std::string message,
         std::string payload) -> asio::awaitable<bool> {
        if (self.state_.load() == State::kDown) co_return false;
        // The message and its bus payload go to a single script. Redis runs a script without other
        // commands in between, which two separate commands would not ensure.
        RedisReply reply = co_await self.Eval(
            Script::kCachePublish, std::move(appID),
            Argv(std::move(channel), std::move(message), std::to_string(app::kCacheLifetime.count()),
                 std::move(payload)));
        if (reply.IsError()) co_return false;
        self.messagesOut_.fetch_add(1, std::memory_order_relaxed);
        co_return true;
      }(*this, application.AppID, std::move(channel), std::move(message), std::move(payload)));
}

asio::awaitable<std::optional<app::ClusterCache>> Broker::Cached(const app::Application& application,
                                                                 std::string channel, bool subscribing) {
  using Result = std::optional<app::ClusterCache>;
  co_return co_await OnLoop<Result>(
      [](Broker& self, std::string appID, std::string channel, bool subscribing) -> asio::awaitable<Result> {
        if (self.state_.load() == State::kDown) co_return std::nullopt;
        RedisReply reply =
            co_await self.Eval(Script::kCacheLookup, std::move(appID),
                               Argv(std::move(channel), subscribing ? "1" : "0",
                                    std::to_string(app::kCacheLifetime.count())));
        if (!IsArray(reply, 4)) co_return std::nullopt;
        auto& e = reply.elements;
        app::ClusterCache cache;
        cache.message = std::move(e[0].text);
        // A negative time to live counts as 0.
        cache.ttl = std::chrono::milliseconds(std::max<long long>(0, Integer(e[1])));
        cache.firstMiss = Integer(e[2]) == 1;
        const auto sequence = static_cast<std::uint64_t>(std::max<long long>(0, Integer(e[3])));
        // As in Join, the caller gets the cached message only after the bus has reached the number
        // it was read at, or the wait has run out. With 0 there is no wait.
        if (sequence) co_await self.AwaitBus(sequence);
        co_return cache;
      }(*this, application.AppID, std::move(channel), subscribing));
}

// Reads atomics and the node ID only, so it needs no OnLoop and can be called from other threads.
std::string Broker::Metrics() const {
  const std::string node = "{node=\"" + Label(settings_.nodeID) + "\"} ";
  std::string out;
  // Writes one metric as three lines: help, type, and the sample, such as
  // tarvic_cluster_up{node="a"} 1.
  auto family = [&](const char* name, const char* type, const char* help, std::uint64_t value) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + node +
           std::to_string(value) + "\n";
  };
  // A node that is still syncing shows 0 here, although Up() is already true.
  family("tarvic_cluster_up", "gauge", "Whether this node reaches the cluster's Redis (1) or serves alone (0).",
         state_.load() == State::kUp ? 1 : 0);
  family("tarvic_cluster_reconnects_total", "counter", "Connections to Redis made again after one was lost.",
         reconnects_.load(std::memory_order_relaxed));
  family("tarvic_cluster_messages_out_total", "counter", "Events this node published to the other nodes.",
         messagesOut_.load(std::memory_order_relaxed));
  family("tarvic_cluster_messages_in_total", "counter", "Messages this node received from the cluster's bus.",
         messagesIn_.load(std::memory_order_relaxed));
  family("tarvic_cluster_messages_dropped_total", "counter",
         "Messages from the cluster's bus dropped: malformed, or an event that is not JSON in UTF-8.",
         messagesDropped_.load(std::memory_order_relaxed));
  return out;
}

}  // namespace tarvic::cluster
