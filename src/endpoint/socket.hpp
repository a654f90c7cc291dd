#pragma once

// One client WebSocket after the handshake: reads whole messages through the
// frame parser, answers control frames, and writes what its connection
// queues, one write in flight, control frames first.
//
// An idle socket holds no coroutine: it waits with a callback, and a task
// runs only while there are bytes to handle, one message after another,
// each handled to the end before the next is read.

#include "core/connection.hpp"
#include "core/counters.hpp"
#include "io/stream.hpp"
#include "protocol/websocket_frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarvic::endpoint {

// What a socket that ends without a close frame is said to end with
// (RFC 6455 7.1.5); never sent.
inline constexpr std::uint16_t kCloseAbnormal = 1006;

struct ReadResult {
  enum Kind {
    message,   // `payload` holds a whole text or binary message
    closed,    // the client closed, with or without a close frame
    failed,    // a protocol fault or a network error
    tooBig,    // a message over the size limit
    slow,      // the connection became a slow consumer
    finished,  // the handler ended the socket (it has answered already)
    shutdown,  // the server is stopping
  } kind = failed;
  std::string payload;
  std::string error;  // the read error's text, for the log
};

class ClientSocket;
class Liveness;

// Where sockets' messages go; one handler may serve many sockets.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // Returns false to end the socket after this message.
  virtual boost::asio::awaitable<bool> OnMessage(ClientSocket& socket, std::string message) = 0;
  // The socket ended, as `read` says; called once, and last.
  virtual boost::asio::awaitable<void> OnEnd(ClientSocket& socket, ReadResult read) = 0;
};

// Where a socket is in its life, and the two things that happen beside it.
struct SocketState {
  // The phases, in order; a socket only moves forward:
  //   open -> stopping   Shutdown: the server is stopping, a reload
  //                      closes the application's sockets, or a ping went
  //                      unanswered (PongMissed)
  //   open, stopping -> ended
  //                      the reading task hands its last read to OnEnd (the
  //                      handler ended the socket, the client closed or
  //                      failed, a slow consumer, the shutdown)
  //   any -> closed      Close: after OnEnd, or at once for a socket refused
  //                      before it was registered
  enum class Phase : std::uint8_t {
    open,      // messages are read and handled, one at a time
    stopping,  // the next read ends the socket as a shutdown
    ended,     // nothing more is read; what is queued still goes out
    closed,    // the network connection is closed: nothing more is written
  } phase = Phase::open;
  // An asynchronous write is in flight: the writer takes nothing more until
  // it ends. In any phase: a write that outlives Close's wait ends with the
  // close's error.
  bool writing = false;
  // The code of the close frame queued (the socket's own, or the answer to
  // the client's; 1005 for an answer to one without a code): set once, and
  // no second one is sent. 0 while none is.
  std::uint16_t closeCode = 0;
  // The socket came over TLS.
  bool tls = false;
  // The close code that Shutdown asked for, once stopping.
  std::uint16_t stopCode = 0;
};

class ClientSocket final : public core::Socket,
                           public io::ReadWaiter,
                           public std::enable_shared_from_this<ClientSocket> {
 public:
  ClientSocket(std::unique_ptr<io::Stream> stream, std::uint64_t maxMessageBytes, bool tls = false);
  ~ClientSocket() override;

  // Writes a text message straight to the socket: for the answers sent
  // before the connection is registered, when nobody else can write.
  boost::asio::awaitable<bool> WriteDirect(std::string_view message, std::string& error);

  // From now on everything is written through the connection's queue.
  void Attach(std::shared_ptr<core::Connection> connection, core::Counters* counters);

  // Starts reading: every whole message goes to `handler`.
  void Start(std::shared_ptr<MessageHandler> handler);

  // Server pings (endpoint/liveness.hpp): from now on the socket is pinged
  // after `activitySeconds` of silence, and closed with 4201 when nothing
  // arrives within `pongSeconds` after the ping. On the socket's worker,
  // once attached.
  void WatchLiveness(unsigned activitySeconds, unsigned pongSeconds);
  // What the sweep asks of it.
  void SendPing();
  void PongMissed();

  // Sends a close frame with `code` and `reason` through the queue, ahead
  // of the messages queued, which are dropped. A `last` message goes right
  // before it.
  void SendClose(std::uint16_t code, std::string_view reason, std::string_view last = {});

  // Lets what is queued go out (at most about a second) and closes the
  // network connection. Returns the close error's text, empty on success.
  boost::asio::awaitable<std::string> Close();

  void OnWake() override;
  void Shutdown(std::uint16_t code, bool plainOnly) override;
  // The code Shutdown asked for: the reason of a socket that ended stopping.
  std::uint16_t StopCode() const { return state_.stopCode; }
  // The code the socket ends with, for the metrics: that of its close frame,
  // or 1006 (abnormal closure) when it sent none.
  std::uint16_t CloseCode() const { return state_.closeCode ? state_.closeCode : kCloseAbnormal; }
  void Readable(boost::system::error_code ec) override;

  io::Stream& stream() { return *stream_; }
  // The connection given to Attach.
  const std::shared_ptr<core::Connection>& connection() const { return connection_; }

 private:
  struct PendingWrite;
  struct Rare;

  static boost::asio::awaitable<void> Process(std::shared_ptr<ClientSocket> self);
  void Arm();
  // The next whole message or the end, from what has arrived; pings and
  // closes are answered on the way. Nothing when more bytes are needed, or
  // when this turn's reads are used up (`turnOver`): the task then lets the
  // worker serve others and reads on.
  std::optional<ReadResult> NextMessage(bool& turnOver);
  // Writes what the connection has queued, control frames first: what the
  // network takes at once goes out on the spot, the rest with one
  // asynchronous write, after which the writer looks again.
  void Flush();
  void WriteRest(std::shared_ptr<PendingWrite> write);
  // Messages written (control frames are not counted), for the metrics.
  void CountWritten(std::size_t messages, std::size_t bytes);
  void WriteFailed(const boost::system::error_code& ec);
  ReadResult Handle(protocol::Event& event);
  void SendControl(std::string frame);
  Rare& Rares();
  const std::string* WriteError() const;

  std::unique_ptr<io::Stream> stream_;
  protocol::Parser parser_;
  std::unique_ptr<Rare> rare_;  // what few sockets ever need: made when needed
  std::shared_ptr<core::Connection> connection_;
  std::shared_ptr<MessageHandler> handler_;
  core::Counters* counters_ = nullptr;
  struct CloseWait;
  std::unique_ptr<CloseWait> closeWait_;  // exists while Close waits for the writer
  std::size_t written_ = 0;               // bytes written since the writer last took
  Liveness* liveness_ = nullptr;          // the worker's schedule, while watched
  std::uint32_t livenessSlot_ = 0;
  SocketState state_;
};

}  // namespace tarvic::endpoint
