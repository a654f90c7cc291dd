// tarvic_reference: the least work this machine can do for Tarvic's
// fan-out, so that every fan-out figure of bench/run is a ratio to the
// machine's ceiling measured in the same run.
//
// It takes the same sockets and the same publishes but checks nothing: any
// WebSocket key is upgraded, every subscribe succeeds, signatures are not
// verified, and a publish body is scanned just enough to pull out "name",
// "data" and "channels" and frame the same bytes the server would send.
// Each publish is framed once per channel and handed to every worker thread
// (one hand-off per worker, not per subscriber); a worker writes the frame
// to each of its sockets on the channel with one send(). When events arrive
// faster than a worker writes, the frames waiting for it are concatenated
// per channel, so each socket gets them in one send(). A socket that cannot
// take more keeps its backlog in one buffer (written when it turns
// writable) and is closed past --max-queue-bytes, as the server closes slow
// consumers. Connections are accepted on a thread of their own and handed
// to the workers in turn.
//
//   tarvic_reference --port P [--host 127.0.0.1] [--threads T]
//                    [--max-queue-bytes N] [--nodelay 0|1] [--max-seconds S]

#include "../common/crypto.hpp"
#include "../common/ws_frame.hpp"

#include <boost/asio.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Serves each connection with one Session coroutine on the worker that owns it, which answers HTTP
// requests in a loop or upgrades and stays in WebSocketLoop until the socket ends. A publish goes
// from Publish through Server::DeliverAll into every worker's inbox, and Drain, on that worker's
// thread, turns it into Send calls. One thread runs each worker's context, so once accepted a Conn
// is used only there and needs no lock, like the worker's subs; the inbox and the presence table
// cross threads and have a mutex each. Close must run before a Conn is freed, because subs holds
// raw pointers.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int threads = 1;
  std::size_t maxQueueBytes = 4u << 20;
  bool nodelay = false;  // Nagle on, as the server under test leaves it
  // The timer in main ends the process after this long, whatever is still connected.
  double maxSeconds = 3600;
};

struct Worker;
struct Server;

// One accepted socket, kept alive by the shared_ptr in its Session and by those captured in posted
// closes and write waits.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Worker& w, tcp::socket s) : worker(w), socket(std::move(s)) {}
  Worker& worker;
  tcp::socket socket;
  std::unique_ptr<char[]> buf;
  // Unread bytes are buf[begin, end), with begin <= end <= cap; Fill makes the room and Read moves
  // end.
  std::size_t cap = 0, begin = 0, end = 0;
  // While this is not empty, new data has to queue behind it, or frames would reach the socket out
  // of order.
  std::string pending;       // bytes the kernel would not take yet
  // True while an async_wait is outstanding, so that a connection has one at most.
  bool waitingWrite = false;
  bool closed = false;
  std::string socketID;
  // Also the guard against subscribing twice to one channel, which would put the Conn twice into
  // subs.
  std::vector<std::string> channels;
  std::vector<std::pair<std::string, std::string>> presence;  // (channel, user_id)
};

// One framed message for the subscribers of `channel` on a worker.
struct Item {
  std::shared_ptr<const std::string> frame;
  std::string channel;
  // Compared with the subscribers' addresses and never dereferenced, since it may belong to
  // another worker's thread.
  const Conn* exclude = nullptr;
};

// A single-threaded event loop with the subscribers it owns. Other threads reach it through
// Deliver.
struct Worker {
  Server* server = nullptr;
  int index = 0;
  asio::io_context ctx{1};
  std::thread thread;
  std::mutex inboxMutex;
  std::vector<Item> inbox;
  // Guarded by inboxMutex: true from the push that posts a Drain until that Drain takes the inbox.
  bool scheduled = false;
  // Raw pointers, valid because Close takes a connection out of every channel before its Session
  // lets go of it.
  std::unordered_map<std::string, std::vector<Conn*>> subs;
  std::uint64_t nextSocket = 0;

  void Deliver(Item item);
  void Drain();
};

struct Server {
  // The options and the list of workers are complete before any thread starts and do not change
  // afterwards, so they are read without a lock.
  Options o;
  std::vector<std::unique_ptr<Worker>> workers;
  std::mutex presenceMutex;
  // Counts sockets, not just users: someone with two sockets on a channel has the value 2 and is
  // still present when one of them leaves.
  std::unordered_map<std::string, std::map<std::string, int>> presence;  // channel -> user -> sockets

  // Copies the pointer, not the bytes: all workers send from the same immutable frame.
  void DeliverAll(const std::shared_ptr<const std::string>& frame, const std::string& channel, const Conn* exclude) {
    for (auto& w : workers) w->Deliver(Item{frame, channel, exclude});
  }
};

std::shared_ptr<const std::string> TextFrame(std::string_view payload) {
  auto s = std::make_shared<std::string>();
  // The header of an unmasked frame takes at most 10 bytes, 2 plus an 8-byte length, so the append
  // needs no second allocation.
  s->reserve(payload.size() + 10);
  bench::ws::Append(*s, bench::ws::kText, payload);
  return s;
}

void Close(const std::shared_ptr<Conn>& c);

// Posts the close instead of running it, because Send is called while Drain walks a subscriber
// list, and Close would take elements out of that same list. It can be posted more than once for a
// connection; Close ignores the repeats.
void CloseLater(Conn* c) {
  if (c->closed) return;
  asio::post(c->worker.ctx, [self = c->shared_from_this()] { Close(self); });
}

void WaitWritable(Conn* c);

// Tries the socket directly while there is no backlog, otherwise adds to the backlog. Runs on the
// connection's worker and never blocks. For 1000 bytes of which the kernel takes 600, the last 400
// go to pending and WaitWritable sends them later.
void Send(Conn* c, const char* data, std::size_t len) {
  if (c->closed) return;
  if (c->pending.empty()) {
    ssize_t n = ::send(c->socket.native_handle(), data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == ssize_t(len)) return;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        CloseLater(c);
        return;
      }
      // A full socket buffer counts as nothing written, so the whole message becomes the backlog.
      n = 0;
    }
    c->pending.assign(data + n, len - std::size_t(n));
    WaitWritable(c);
    return;
  }
  // The limit is tested only against an existing backlog; what a first short send leaves over is
  // kept whatever its size.
  if (c->pending.size() + len > c->worker.server->o.maxQueueBytes) {
    CloseLater(c);
    return;
  }
  // No new wait is needed here: a backlog that is not empty already has one outstanding.
  c->pending.append(data, len);
}

void Send(Conn* c, std::string_view s) { Send(c, s.data(), s.size()); }

// Sends the backlog when the socket turns writable and waits again for as long as some is left.
// The handler owns a reference, so the Conn outlives the wait even if its Session has ended.
void WaitWritable(Conn* c) {
  if (c->waitingWrite) return;
  c->waitingWrite = true;
  c->socket.async_wait(tcp::socket::wait_write, [self = c->shared_from_this()](const boost::system::error_code& ec) {
    self->waitingWrite = false;
    // Closing the socket cancels the wait, which brings the handler here with an error.
    if (ec || self->closed) return;
    ssize_t n = ::send(self->socket.native_handle(), self->pending.data(), self->pending.size(),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    // Closing directly is possible here, as no subscriber list is being walked.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Close(self);
      return;
    }
    if (n > 0) self->pending.erase(0, std::size_t(n));
    if (!self->pending.empty()) WaitWritable(self.get());
  });
}

// Called from any thread. Only the push that finds no Drain scheduled posts one: three items
// arriving before the worker gets to run cost one post and are drained together.
void Worker::Deliver(Item item) {
  bool post = false;
  {
    std::lock_guard hold(inboxMutex);
    inbox.push_back(std::move(item));
    if (!scheduled) scheduled = post = true;
  }
  if (post) asio::post(ctx, [this] { Drain(); });
}

void Worker::Drain() {
  std::vector<Item> items;
  {
    std::lock_guard hold(inboxMutex);
    items.swap(inbox);
    // Cleared under the same lock as the swap. An item pushed later then posts its own Drain;
    // cleared after unlocking, it could leave an item in the inbox with nothing scheduled to take
    // it.
    scheduled = false;
  }
  auto sendTo = [this](const std::string& channel, std::string_view bytes, const Conn* exclude) {
    auto it = subs.find(channel);
    if (it == subs.end()) return;
    // The list stays unchanged during this loop, because Send only posts a close and never
    // unsubscribes.
    for (Conn* c : it->second) {
      if (c != exclude) Send(c, bytes);
    }
  };
  // A lone frame is sent straight from the shared buffer, without the copy that grouping makes.
  if (items.size() == 1) {
    sendTo(items[0].channel, *items[0].frame, items[0].exclude);
    return;
  }
  // Events came faster than this worker wrote: one send per socket for all
  // the frames now waiting on its channel, in their order.
  std::vector<std::pair<const std::string*, std::string>> groups;
  for (const auto& item : items) {
    // An item that leaves one connection out cannot share bytes with the rest of its channel, so
    // it is sent on its own below, after the groups.
    if (item.exclude) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& p) { return *p.first == item.channel; });
    if (g == groups.end()) {
      // Points at the name inside items, which is not changed again before the groups are sent.
      groups.emplace_back(&item.channel, *item.frame);
    } else {
      g->second += *item.frame;
    }
  }
  for (const auto& [channel, bytes] : groups) sendTo(*channel, bytes, nullptr);
  for (const auto& item : items) {
    if (item.exclude) sendTo(item.channel, *item.frame, item.exclude);
  }
}

// Takes the connection out of the channel on its worker and, for a presence channel, out of the
// shared table. A channel it is not on changes nothing.
void Unsubscribe(Conn* c, const std::string& channel) {
  auto it = c->worker.subs.find(channel);
  if (it != c->worker.subs.end()) {
    auto& v = it->second;
    auto pos = std::find(v.begin(), v.end(), c);
    if (pos != v.end()) {
      *pos = v.back();
      // The last subscriber takes the freed place, which avoids shifting the list but does not
      // keep its order.
      v.pop_back();
    }
    // Empty lists are dropped so that channels no longer in use do not pile up.
    if (v.empty()) c->worker.subs.erase(it);
  }
  c->channels.erase(std::remove(c->channels.begin(), c->channels.end(), channel), c->channels.end());
  for (auto p = c->presence.begin(); p != c->presence.end(); ++p) {
    if (p->first != channel) continue;
    // Copied before the erase below destroys the entry it comes from.
    std::string user = p->second;
    c->presence.erase(p);
    Server& s = *c->worker.server;
    bool gone = false;
    {
      std::lock_guard hold(s.presenceMutex);
      auto& members = s.presence[channel];
      // With two sockets of one user, the first to leave takes the count from 2 to 1 and nobody is
      // told; the second takes it to 0 and the user is removed.
      if (--members[user] <= 0) {
        members.erase(user);
        gone = true;
      }
      if (members.empty()) s.presence.erase(channel);
    }
    // Announced after the lock is released. The leaving socket needs no exclusion, as it is
    // already out of subs.
    if (gone) {
      s.DeliverAll(TextFrame("{\"event\":\"pusher_internal:member_removed\",\"channel\":\"" + channel +
                             "\",\"data\":\"{\\\"user_id\\\":\\\"" + user + "\\\"}\"}\n"),
                   channel, nullptr);
    }
    // Erasing made the iterator invalid, and Subscribe keeps at most one entry per channel, so the
    // search ends here.
    break;
  }
}

void Close(const std::shared_ptr<Conn>& c) {
  if (c->closed) return;
  // A copy, because Unsubscribe erases from c->channels while this loop walks the names.
  auto channels = c->channels;
  for (const auto& ch : channels) Unsubscribe(c.get(), ch);
  c->closed = true;
  boost::system::error_code ignored;
  // Cancels the outstanding read and write waits; their handlers then see an error and let go of
  // the Conn.
  c->socket.close(ignored);
}

// Registers the connection first and replies afterwards. No channel frame can slip in between, as
// Drain runs on this same thread.
void Subscribe(Conn* c, std::string_view text) {
  std::string channel(bench::ws::StringMember(text, "\"channel\":"));
  if (std::find(c->channels.begin(), c->channels.end(), channel) == c->channels.end()) {
    c->channels.push_back(channel);
    c->worker.subs[channel].push_back(c);
  } else {
    // A repeated subscribe gets no second reply.
    return;
  }
  if (channel.rfind("presence-", 0) != 0) {
    Send(c, *TextFrame("{\"event\":\"pusher_internal:subscription_succeeded\",\"channel\":\"" + channel +
                       "\",\"data\":\"{}\"}\n"));
    return;
  }
  // channel_data arrives as a JSON text inside a string: {\"user_id\":\"U\",...}
  auto data = bench::ws::StringMember(text, "\"channel_data\":");
  // Stays empty when no user_id is found, and the empty name is then counted like any other user.
  std::string user;
  static constexpr std::string_view marker = "user_id\\\":\\\"";
  if (auto p = data.find(marker); p != std::string_view::npos) {
    p += marker.size();
    auto q = data.find("\\\"", p);
    if (q != std::string_view::npos) user = std::string(data.substr(p, q - p));
  }
  c->presence.emplace_back(channel, user);
  Server& s = *c->worker.server;
  bool first = false;
  std::string reply = "{\"event\":\"pusher_internal:subscription_succeeded\",\"channel\":\"" + channel +
                      "\",\"data\":\"{\\\"presence\\\":{\\\"count\\\":";
  {
    std::lock_guard hold(s.presenceMutex);
    auto& members = s.presence[channel];
    // The map creates a missing user at 0, so first is true just for the user's first socket on
    // the channel.
    first = members[user]++ == 0;
    // The size counts distinct users: two sockets of one user and one of another give a count of
    // 2, with two entries each in hash and ids.
    reply += std::to_string(members.size()) + ",\\\"hash\\\":{";
    bool f = true;
    for (const auto& [id, n] : members) {
      if (!f) reply += ",";
      f = false;
      reply += "\\\"" + id + "\\\":{}";
    }
    reply += "},\\\"ids\\\":[";
    f = true;
    for (const auto& [id, n] : members) {
      if (!f) reply += ",";
      f = false;
      reply += "\\\"" + id + "\\\"";
    }
  }
  reply += "]}}\"}\n";
  Send(c, *TextFrame(reply));
  // A user already present through another socket is not announced again. The new socket is left
  // out because its reply already lists it.
  if (first) {
    s.DeliverAll(TextFrame("{\"event\":\"pusher_internal:member_added\",\"channel\":\"" + channel +
                           "\",\"data\":\"{\\\"user_id\\\":\\\"" + user + "\\\",\\\"user_info\\\":{}}\"}\n"),
                 channel, c);
  }
}

// A client text message: only what a bench client sends matters.
void OnText(Conn* c, std::string_view text) {
  // The members are looked up as text, without parsing the message; an event with another name is
  // ignored.
  auto event = bench::ws::StringMember(text, "\"event\":");
  if (event == "pusher:subscribe") {
    Subscribe(c, text);
  } else if (event == "pusher:unsubscribe") {
    Unsubscribe(c, std::string(bench::ws::StringMember(text, "\"channel\":")));
  } else if (event == "pusher:ping") {
    Send(c, *TextFrame("{\"event\":\"pusher:pong\",\"data\":\"{}\"}\n"));
  }
}

// The extent of the JSON value at s[pos]; npos when it does not end.
std::size_t SkipValue(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return std::string_view::npos;
  char c = s[pos];
  if (c == '"') {
    for (std::size_t i = pos + 1; i < s.size(); ++i) {
      if (s[i] == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // Braces and brackets share one depth counter, without a check that they pair up. In {"a":"}"}
  // the brace inside the string is skipped with the string, and the result is 9, just past the
  // last one.
  if (c == '{' || c == '[') {
    int depth = 0;
    for (std::size_t i = pos; i < s.size(); ++i) {
      char d = s[i];
      if (d == '"') {
        i = SkipValue(s, i);
        if (i == std::string_view::npos) return i;
        // SkipValue returned the place after the string and the loop is about to add one, so
        // without this step the next character would be missed.
        --i;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t i = pos;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n') ++i;
  // A number, true, false or null may also end with the text itself, so this branch does not
  // return npos.
  return i;
}

std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// The raw text of each top-level member of an object.
std::vector<std::pair<std::string_view, std::string_view>> Members(std::string_view s) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  std::size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return out;
  ++i;
  for (;;) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] != '"') return out;
    std::size_t k = SkipValue(s, i);
    if (k == std::string_view::npos) return out;
    // k is one past the closing quote: for {"name":"x"} i is 1 and k is 7, which gives the 4
    // characters from position 2.
    auto name = s.substr(i + 1, k - i - 2);
    i = SkipSpace(s, k);
    if (i >= s.size() || s[i] != ':') return out;
    i = SkipSpace(s, i + 1);
    std::size_t v = SkipValue(s, i);
    if (v == std::string_view::npos) return out;
    out.emplace_back(name, s.substr(i, v - i));
    i = SkipSpace(s, v);
    if (i >= s.size() || s[i] != ',') return out;
    ++i;
  }
}

// Values are pasted into the frame as raw JSON, so data that arrived as a string is still
// correctly quoted and escaped without decoding. Of a repeated member the last one counts.
void Publish(Worker& w, std::string_view body) {
  std::string_view name = "null", data = "null", channelsRaw, channelRaw;
  for (const auto& [k, v] : Members(body)) {
    if (k == "name") name = v;
    else if (k == "data") data = v;
    else if (k == "channels") channelsRaw = v;
    else if (k == "channel") channelRaw = v;
  }
  std::vector<std::string_view> channels;
  // A channels list takes precedence; channel is looked at only without one.
  if (!channelsRaw.empty()) {
    // Starts behind the opening bracket. An empty list stops at once on the closing bracket, and
    // nothing is delivered.
    for (std::size_t i = 1; i < channelsRaw.size();) {
      i = SkipSpace(channelsRaw, i);
      if (i >= channelsRaw.size() || channelsRaw[i] != '"') break;
      std::size_t e = SkipValue(channelsRaw, i);
      if (e == std::string_view::npos) break;
      channels.push_back(channelsRaw.substr(i + 1, e - i - 2));
      i = SkipSpace(channelsRaw, e);
      if (i < channelsRaw.size() && channelsRaw[i] == ',') ++i;
    }
  } else if (channelRaw.size() >= 2) {
    channels.push_back(channelRaw.substr(1, channelRaw.size() - 2));
  }
  for (auto ch : channels) {
    std::string payload;
    // The fixed text around the three values is 32 bytes, so the payload is built in one
    // allocation.
    payload.reserve(name.size() + ch.size() + data.size() + 40);
    payload += "{\"event\":";
    payload += name;
    payload += ",\"channel\":\"";
    payload += ch;
    payload += "\",\"data\":";
    payload += data;
    payload += "}\n";
    w.server->DeliverAll(TextFrame(payload), std::string(ch), nullptr);
  }
}

// Makes room for at least need bytes, and never less than 1024, behind the unread data; it reads
// nothing itself. Unread bytes are kept but may move, so views into the buffer are invalid
// afterwards.
bool Fill(Conn& c, std::size_t need) {
  if (!c.buf) {
    c.cap = 4096;
    c.buf.reset(new char[c.cap]);
  }
  if (c.begin == c.end) {
    // Nothing is unread, so the whole buffer is free again without moving a byte.
    c.begin = c.end = 0;
  } else if (c.begin > 0 && c.cap - c.end < std::max<std::size_t>(need, 1024)) {
    std::memmove(c.buf.get(), c.buf.get() + c.begin, c.end - c.begin);
    c.end -= c.begin;
    c.begin = 0;
  }
  // With 4000 unread bytes in 4096 and 5000 needed, 8192 leaves only 4192 free, so the size
  // doubles once more to 16384.
  while (c.cap - c.end < std::max<std::size_t>(need, 1024)) {
    std::size_t cap = c.cap * 2;
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::memcpy(bigger.get(), c.buf.get() + c.begin, c.end - c.begin);
    c.end -= c.begin;
    c.begin = 0;
    c.buf = std::move(bigger);
    c.cap = cap;
  }
  return true;
}

// One read, which may bring fewer than need bytes, so callers loop. Errors come back as a value
// through as_tuple, and both they and the end of the stream give false.
asio::awaitable<bool> Read(Conn& c, std::size_t need = 0) {
  Fill(c, need);
  auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(c.buf.get() + c.end, c.cap - c.end),
                                                   asio::as_tuple(asio::use_awaitable));
  if (ec || n == 0) co_return false;
  c.end += n;
  co_return true;
}

// Starts at the first line break and so skips the request line. Names match in any case. The
// result is a view into head, empty when the field is missing.
std::string_view Header(std::string_view head, std::string_view name) {
  std::size_t p = head.find("\r\n");
  while (p != std::string_view::npos && p < head.size()) {
    p += 2;
    auto e = head.find("\r\n", p);
    // The head is cut before its final blank line, so the last field has no line break after it
    // and runs to the end.
    auto line = head.substr(p, e == std::string_view::npos ? head.npos : e - p);
    if (line.size() > name.size() && line[name.size()] == ':' && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      auto v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      return v;
    }
    p = e;
  }
  return {};
}

// Handles every complete frame already buffered before it reads again, since one read can bring
// several.
asio::awaitable<void> WebSocketLoop(std::shared_ptr<Conn> c) {
  for (;;) {
    bench::ws::Frame f;
    std::size_t used = 0;
    auto r = bench::ws::Parse(c->buf.get() + c->begin, c->end - c->begin, 1u << 20, f, used);
    if (r == bench::ws::ParseResult::kError) break;
    if (r == bench::ws::ParseResult::kIncomplete) {
      if (!co_await Read(*c)) break;
      continue;
    }
    // Only the position moves; the payload's bytes stay in place until the next Read, so the
    // branches below can use them.
    c->begin += used;
    if (f.opcode == bench::ws::kText) {
      OnText(c.get(), f.payload);
    } else if (f.opcode == bench::ws::kPing) {
      std::string pong;
      bench::ws::Append(pong, bench::ws::kPong, f.payload);
      Send(c.get(), pong);
    } else if (f.opcode == bench::ws::kClose) {
      std::string close;
      // A close payload starts with a 2-byte status code, which is echoed without the reason text;
      // an empty payload gives an empty answer.
      bench::ws::Append(close, bench::ws::kClose, f.payload.substr(0, std::min<std::size_t>(2, f.payload.size())));
      Send(c.get(), close);
      break;
    }
    if (c->closed) break;
  }
}

// Each turn handles one request starting at c->begin, so keep-alive and pipelined requests work
// alike. All exits from the loop lead to Close.
asio::awaitable<void> Session(std::shared_ptr<Conn> c) {
  for (;;) {
    std::string_view have(c->buf ? c->buf.get() + c->begin : nullptr, c->end - c->begin);
    auto headEnd = have.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) {
      // Gives up on a head that is still unfinished after 1 MiB.
      if (have.size() > (1u << 20) || !co_await Read(*c)) break;
      continue;
    }
    std::string_view head = have.substr(0, headEnd);
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) break;
    // Copies: reading the body may move the buffer.
    std::string method(head.substr(0, sp1));
    std::string target(head.substr(sp1 + 1, sp2 - sp1 - 1));
    if (method == "GET" && target.rfind("/app/", 0) == 0) {
      std::string accept = bench::crypto::WebSocketAccept(Header(head, "sec-websocket-key"));
      // Only the head is consumed: frames that came in the same read as the upgrade are left for
      // WebSocketLoop.
      c->begin += headEnd + 4;
      Worker& w = c->worker;
      // The worker's index in the first part keeps IDs distinct between workers without a shared
      // counter: the fifth socket of worker 2 is 1002.5.
      c->socketID = std::to_string(1000 + w.index) + "." + std::to_string(++w.nextSocket);
      std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
      bench::ws::Append(out, bench::ws::kText,
                        "{\"event\":\"pusher:connection_established\",\"data\":\"{\\\"socket_id\\\":\\\"" +
                            c->socketID + "\\\",\\\"activity_timeout\\\":120}\"}\n");
      // The 101 and the first event leave in one send.
      Send(c.get(), out);
      co_await WebSocketLoop(c);
      break;
    }
    std::size_t length = 0;
    auto cl = Header(head, "content-length");
    // Leaves length at 0 when the field is missing or not a number, which means no body.
    std::from_chars(cl.data(), cl.data() + cl.size(), length);
    std::size_t total = headEnd + 4 + length;
    bool ok = true;
    while (c->end - c->begin < total) {
      // Asks for just what is missing. From here on head and have may point into a freed buffer;
      // only the copies and the offsets are used.
      if (!(ok = co_await Read(*c, total - (c->end - c->begin)))) break;
    }
    if (!ok) break;
    std::string_view body(c->buf.get() + c->begin + headEnd + 4, length);
    if (method == "POST" && target.rfind("/apps/", 0) == 0 && target.find("/events") != std::string_view::npos) {
      // Returns once the frames are in the inboxes, so the answer does not wait for the
      // subscribers' writes.
      Publish(c->worker, body);
      Send(c.get(), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    } else {
      Send(c.get(), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nnot found\n");
    }
    // Whatever follows the body is the start of the next request.
    c->begin += total;
    if (c->closed) break;
  }
  Close(c);
}

asio::awaitable<void> Accept(Server& s, tcp::acceptor& acceptor) {
  std::size_t next = 0;
  for (;;) {
    Worker& w = *s.workers[next++ % s.workers.size()];
    // The socket is created on the chosen worker's context, so its later operations complete on
    // that worker's thread.
    auto [ec, socket] = co_await acceptor.async_accept(w.ctx, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;  // out of descriptors and the like: keep serving the others
    }
    boost::system::error_code ignored;
    if (s.o.nodelay) socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(w, std::move(socket));
    // Hands the connection over: the coroutine runs on the worker's thread, and this thread does
    // not touch the Conn again.
    asio::co_spawn(w.ctx, Session(std::move(c)), asio::detached);
  }
}

// Takes both --name=value and --name value. A number that does not parse throws and gives false,
// as does an unknown name. A thread count below 1 becomes 1, so there is a worker to index in main
// and Accept.
bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], v;
    auto eq = a.find('=');
    if (eq != std::string::npos) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < argc) {
      v = argv[++i];
    }
    try {
      if (a == "--host") o.host = v;
      else if (a == "--port") o.port = std::stoi(v);
      else if (a == "--threads") o.threads = std::max(1, std::stoi(v));
      else if (a == "--max-queue-bytes") o.maxQueueBytes = std::stoull(v);
      else if (a == "--nodelay") o.nodelay = v != "0" && v != "false";
      else if (a == "--max-seconds") o.maxSeconds = std::stod(v);
      else return false;
    } catch (...) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Server s;
  if (!Parse(argc, argv, s.o)) {
    std::fprintf(stderr,
                 "usage: tarvic_reference --port P [--host 127.0.0.1] [--threads T] [--max-queue-bytes N]"
                 " [--nodelay 0|1] [--max-seconds S]\n");
    return 2;
  }
  for (int i = 0; i < s.o.threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->server = &s;
    w->index = i;
    s.workers.push_back(std::move(w));
  }
  Worker& first = *s.workers[0];
  // The listening socket has a thread of its own, as Tarvic's has: a
  // connection is taken at once, however busy the workers are.
  asio::io_context accepting{1};
  tcp::acceptor acceptor(accepting);
  // The host has to be a numeric address, as make_address resolves no names. With port 0 the
  // system picks one, and the line printed below shows it.
  tcp::endpoint ep(asio::ip::make_address(s.o.host), static_cast<unsigned short>(s.o.port));
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::fprintf(stderr, "tarvic_reference: listening on %s:%u with %d threads\n", s.o.host.c_str(),
               acceptor.local_endpoint().port(), s.o.threads);

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // Without a guard, run() would return as soon as a worker had nothing to do, which is the case
  // before its first connection.
  for (auto& w : s.workers) guards.push_back(asio::make_work_guard(w->ctx));
  auto stopAll = [] {
    std::fflush(stderr);
    // Leaves without running destructors, since the other threads are still using the server and
    // its workers.
    _exit(0);  // nothing to flush but the kernel's sockets
  };
  asio::signal_set signals(first.ctx, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stopAll();
  });
  asio::steady_timer limit(first.ctx, std::chrono::milliseconds(std::int64_t(s.o.maxSeconds * 1000)));
  limit.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) stopAll();
  });
  asio::co_spawn(accepting, Accept(s, acceptor), asio::detached);
  // Detached and never joined: it uses objects on main's stack, which last because the process
  // ends through stopAll.
  std::thread([&accepting] { accepting.run(); }).detach();
  // Worker 0 runs on the main thread, so only the others get a thread here and are joined below.
  for (std::size_t i = 1; i < s.workers.size(); ++i) {
    s.workers[i]->thread = std::thread([w = s.workers[i].get()] { w->ctx.run(); });
  }
  first.ctx.run();
  for (std::size_t i = 1; i < s.workers.size(); ++i) s.workers[i]->thread.join();
  return 0;
}
