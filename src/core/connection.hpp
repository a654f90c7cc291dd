#pragma once

// One open client socket of one application: its socket ID and its outbound
// queue. Everything sent to the client (replies, fan-out, announcements)
// goes through Publish: the message, already framed and shared among all its
// receivers, is queued under the connection's write lock and written by the
// socket's own writer on the socket's worker, one write in flight at a time.
//
// The backlog (bytes queued and not yet written, the write in flight
// included) is bounded: a message that would take it past the bound marks
// the connection as a slow consumer, drops what is queued, and wakes the
// socket's task, which closes it. Publishers never wait and never close
// anything themselves. The answers the client's own input asks for (pongs,
// replies, errors) count like any other message, so a client that sends
// and never reads is closed as a slow consumer too; and a socket keeps at
// most one pong unwritten, the answer to the latest ping (RFC 6455 5.5.3
// allows it), so a flood of pings costs it no memory.

#include "core/frame.hpp"
#include "core/joined.hpp"
#include "core/rate_window.hpp"
#include "core/socket_id.hpp"
#include "utils/small_mutex.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvic::core {

class WakeQueue;

// The close code of a server that stops: clients reconnect at once, to
// another node if there is one.
inline constexpr std::uint16_t kCloseServerShutdown = 4200;
// The close code of a socket whose user the application had terminated:
// pusher-js does not reconnect on its own. A socket that never authorised
// itself in time gets the same code with another reason, so a terminated
// one is stopped with a code of its own (Socket::Shutdown), never sent as
// is.
inline constexpr std::uint16_t kCloseUserTerminated = 4009;
inline constexpr std::uint16_t kStopUserTerminated = 14009;

// What a connection needs from its socket.
class Socket {
 public:
  virtual ~Socket() = default;
  // Something changed for the writer or the reading task: frames were queued
  // on an idle connection, or the connection became a slow consumer. Runs on
  // the socket's worker, through its WakeQueue; at most once until the
  // socket takes what is queued.
  virtual void OnWake() = 0;
  // The server closes the socket with `code`: 4200 when it stops, 4003 or
  // 4000 when a reload disabled the application or made it refuse plain
  // HTTP. With `plainOnly`, a socket that came over TLS stays. From any
  // thread.
  virtual void Shutdown(std::uint16_t code, bool plainOnly) = 0;
};

class Connection {
 public:
  // `wakes` is the queue of the socket's worker.
  Connection(std::string socketID, std::weak_ptr<Socket> socket, WakeQueue* wakes, std::size_t maxQueueBytes);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const SocketIDText SocketID;

  // The queue of the socket's worker (null for a connection without one).
  WakeQueue* Worker() const { return wakes_; }

  // Queues one message for the client.
  void Publish(const Frame& frame);
  // Queues the answer to a ping with `payload`, in place of a pong not yet
  // taken by the writer: the pong is framed only when the writer takes it,
  // so a flood of pings while the writer is stuck allocates nothing.
  // Counted and bounded like a message; nothing once the socket is closing.
  // It goes out ahead of every other frame queued.
  void PublishPong(std::string_view payload);
  // Queues a frame that ends the socket (the close frame, a last message
  // before it); it goes out after the pong and before queued messages, and
  // is counted in the backlog but never refused: a socket sends them once.
  void PublishControl(const Frame& frame);

  // For the socket's writer, which has written `written` bytes since it
  // last took (they leave the backlog). Moves what is queued to the end of
  // `control` and `messages`; when nothing is queued, the writer is marked idle and
  // false is returned (the next Publish wakes it again).
  bool Take(std::vector<Frame>& control, std::vector<Frame>& messages, std::size_t written);
  // The socket takes no more messages: what is queued is dropped, later
  // messages too (control frames still go out). With `closeSent`, a message
  // published afterwards counts as a failed write.
  void MarkClosing(bool closeSent = false);
  // Asks the socket to close (Socket::Shutdown).
  void Shutdown(std::uint16_t code, bool plainOnly = false);

  // Logs a failed write ("error writing json into Socket, %+v"), the first
  // one only: a fan-out to a closing socket does not flood the log.
  void WriteFailed(std::string_view error);

  bool SlowConsumer() const;
  bool Closing() const;

  // The channels this socket has joined, so that a disconnect visits only
  // those.
  void Joined(std::string_view channel);
  void Left(std::string_view channel);
  std::vector<std::string> JoinedChannels() const;
  bool HasJoined(std::string_view channel) const;
  std::size_t JoinedCount() const;

  // The socket has proved its user or its access: it signed in, or joined a
  // private or presence channel. An application that closes unauthorized
  // sockets (limits.authorize_connections_seconds) then leaves it open.
  void MarkAuthorized();
  bool Authorized() const;

  // Counts a client event of the socket at `now` (whole seconds of a steady
  // clock): false when it is over `perSecond` and must be refused. Only the
  // socket's own task calls it, one message at a time: no lock.
  bool AllowClientEvent(unsigned perSecond, std::uint32_t now) { return clientEvents_.Allow(now, perSecond); }

 private:
  struct Control;

  void WakeUnlocked();
  void DropMessagesLocked();
  // Whether `size` more bytes take the backlog past the bound; an empty
  // backlog takes any one frame.
  bool OverBoundLocked(std::size_t size) const;
  // Marks the slow consumer and drops what is queued.
  void BecomeSlowLocked();
  Control& ControlLocked();

  // The lock and the flags first, packed beside the socket ID: there is a
  // connection per socket. The flags are read and written under the lock.
  mutable utils::SmallMutex lock_;
  std::atomic<bool> slow_{false};
  bool writerActive_ : 1 = false;
  bool closing_ : 1 = false;
  bool closeSent_ : 1 = false;
  bool failureLogged_ : 1 = false;
  bool authorized_ : 1 = false;
  RateWindow clientEvents_;  // the socket's own task's: outside the lock
  std::unique_ptr<Control> control_;  // a pong, a close: rare
  // The first queued message, then the rest: one message (the usual case)
  // needs no buffer of the connection's own.
  Frame next_;
  std::vector<Frame> queue_;
  core::JoinedChannels joined_;
  std::size_t backlog_ = 0;
  const std::size_t maxQueueBytes_;
  std::weak_ptr<Socket> socket_;
  WakeQueue* const wakes_;
};

// Makes a connection; logs "Creating a new Subscriber %+v".
std::shared_ptr<Connection> NewConnection(std::string socketID, std::weak_ptr<Socket> socket, WakeQueue* wakes,
                                std::size_t maxQueueBytes);

}  // namespace tarvic::core
