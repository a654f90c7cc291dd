/*
 * Moves one client's bytes both ways: what arrives becomes whole messages for the handler, and
 * what the connection queues becomes writes. Readable starts a Process task, which takes messages
 * from NextMessage until the bytes run out and it arms the wait again, or until the socket ends
 * and OnEnd is called. On the way out, OnWake calls Flush, which leaves to WriteRest what the
 * network did not take; when that write ends, Flush runs again. Both directions share state_ and
 * the stored write error. Attach has to come before WatchLiveness and before anything is queued.
 */
#include "endpoint/socket.hpp"

#include "endpoint/liveness.hpp"
#include "protocol/events.hpp"

#include <glog/logging.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>
#include <vector>

namespace tarvic::endpoint {

namespace asio = boost::asio;
namespace ws = protocol;
using boost::system::error_code;

namespace {

// Gives an awaited operation's error back as a value instead of throwing it, so the cancelled
// timer in Close is an ordinary result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Control frames, and the queue before a close, get this long to go out.
constexpr auto kControlDeadline = std::chrono::seconds(1);
// A socket's task gives the worker back after this many messages, or this
// many reads of control frames only.
constexpr int kMessagesPerTurn = 16;
constexpr int kReadsPerTurn = 4;
// What a close frame without a code is read as (RFC 6455 7.1.5).
constexpr std::uint16_t kCloseNoStatus = 1005;

// For the log text only; an unknown code gives an empty name, which CloseErrorText leaves out with
// its parentheses.
std::string_view CloseCodeName(std::uint16_t code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return {};
  }
}

// "websocket: close 1000 (normal): reason", as the read error of a close.
std::string CloseErrorText(std::uint16_t code, std::string_view text) {
  // Name and text are each left out when empty: code 4000 without a reason gives "websocket: close
  // 4000".
  std::string out = "websocket: close " + std::to_string(code);
  auto name = CloseCodeName(code);
  if (!name.empty()) out += " (" + std::string(name) + ")";
  if (!text.empty()) out += ": " + std::string(text);
  return out;
}

}  // namespace

// Made by Rares() at first use. A write error stays for the rest of the socket's life, while
// NextMessage gives the struct back once the pending bytes are taken and no error is stored.
struct ClientSocket::Rare {
  std::optional<std::string> pending;     // bytes read past the last message
  std::optional<std::string> writeError;  // the failed write's error: nothing more is written
};

ClientSocket::Rare& ClientSocket::Rares() {
  if (!rare_) rare_ = std::make_unique<Rare>();
  return *rare_;
}

// Does not go through Rares(), so asking for the error allocates nothing. The pointer leads into
// rare_ and is good only as long as that is.
const std::string* ClientSocket::WriteError() const {
  return rare_ && rare_->writeError ? &*rare_->writeError : nullptr;
}

// The timer is both the deadline and the signal: WriteRest cancels it to wake Close early.
struct ClientSocket::CloseWait {
  explicit CloseWait(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
};

// A batch the network did not take at once: its frames, kept alive until
// written, and the buffers still to go, the control frames' part first.
struct ClientSocket::PendingWrite {
  std::vector<core::Frame> control, messages;
  std::vector<asio::const_buffer> buffers;
  std::size_t controlBuffers = 0;  // how many of `buffers` are control frames
  std::size_t bytes = 0;           // the whole batch
  std::size_t messageBytes = 0;    // of which messages
  std::unique_ptr<asio::steady_timer> deadline;
};

namespace {

// The writer's scratch space, shared by the sockets of a worker: a socket
// keeps no buffers of its own while its writes go out at once.
struct Scratch {
  std::vector<core::Frame> control, messages;
  std::vector<asio::const_buffer> buffers;
};

}  // namespace

ClientSocket::ClientSocket(std::unique_ptr<io::Stream> stream, std::uint64_t maxMessageBytes, bool tls)
    : stream_(std::move(stream)), parser_(ws::Limits{maxMessageBytes}) {
  state_.tls = tls;
}

ClientSocket::~ClientSocket() = default;

asio::awaitable<bool> ClientSocket::WriteDirect(std::string_view message, std::string& error) {
  // The frame lives in this coroutine until the awaited write is over, so the buffer's pointer
  // stays good.
  std::string frame = ws::TextFrame(message);
  asio::const_buffer buffer(frame.data(), frame.size());
  error_code ec;
  co_await stream_->Write(std::span<const asio::const_buffer>(&buffer, 1), ec);
  if (ec) error = ec.message();
  co_return !ec;
}

void ClientSocket::Attach(std::shared_ptr<core::Connection> connection, core::Counters* counters) {
  connection_ = std::move(connection);
  counters_ = counters;
}

void ClientSocket::Shutdown(std::uint16_t code, bool plainOnly) {
  // Posted, so that state_ is changed on the stream's executor. Only an open socket starts
  // stopping, so the first call's code stands and later ones change nothing. Cancelling the read
  // wakes an idle socket, whose task then finds the phase in NextMessage.
  asio::post(stream_->Executor(), [self = shared_from_this(), code, plainOnly] {
    if (plainOnly && self->state_.tls) return;
    if (self->state_.phase != SocketState::Phase::open) return;
    self->state_.phase = SocketState::Phase::stopping;
    self->state_.stopCode = code;
    self->stream_->CancelRead();
  });
}

void ClientSocket::OnWake() {
  // A slow consumer is closed by its own reading task: end its wait.
  if (connection_ && connection_->SlowConsumer()) stream_->CancelRead();
  Flush();
}

void ClientSocket::Flush() {
  // Nothing queued during a write is forgotten: the end of that write calls Flush again.
  if (state_.writing || state_.phase == SocketState::Phase::closed || !connection_) return;
  // One set per thread is enough, as Flush does not suspend while using it. Each branch below
  // clears control and messages or swaps them away, so no frame is kept alive here after its
  // batch.
  thread_local Scratch scratch;
  auto& [control, messages, buffers] = scratch;
  core::Connection& connection = *connection_;
  // Each Take also reports the bytes of the batch before it; the exchange makes sure they are
  // reported once. The last Take, which finds nothing, still delivers that report.
  while (connection.Take(control, messages, std::exchange(written_, 0))) {
    // After a failed write the queue is still emptied, but its frames are dropped.
    if (WriteError()) {
      control.clear();
      messages.clear();
      continue;
    }
    buffers.clear();
    std::size_t controlBytes = 0, bytes = 0;
    for (const auto& frame : control) {
      buffers.emplace_back(frame->data(), frame->size());
      controlBytes += frame->size();
    }
    bytes = controlBytes;
    for (const auto& frame : messages) {
      buffers.emplace_back(frame->data(), frame->size());
      bytes += frame->size();
    }
    // One call takes a bounded number of buffers: go on while it takes all.
    std::size_t written = 0;
    error_code ec;
    while (written < bytes) {
      std::size_t n = stream_->TryWrite(buffers, ec);
      if (ec) break;
      written += n;
      // Takes the written bytes off the front, so the next call, or the copy for WriteRest, starts
      // at the first byte not yet sent.
      io::ConsumeBuffers(buffers, n);
    }
    // would_block is no failure: the loop above stopped because the network is full, and the rest
    // is handed to WriteRest.
    if (ec && ec != asio::error::would_block) {
      control.clear();
      messages.clear();
      WriteFailed(ec);
      continue;
    }
    if (written == bytes) {
      written_ = bytes;
      CountWritten(messages.size(), bytes - controlBytes);
      control.clear();
      messages.clear();
      continue;
    }
    // The network is full: the rest goes out as it drains.
    auto write = std::make_shared<PendingWrite>();
    write->bytes = bytes;
    write->messageBytes = bytes - controlBytes;
    write->buffers.assign(buffers.begin(), buffers.end());
    // Counts the remaining buffers that still hold control bytes, which come first. With control
    // frames of 10 and 20 bytes and 15 bytes written, 15 are left, all in the rest of the second
    // frame, so controlBuffers becomes 1. With 30 or more written it stays 0.
    std::size_t controlLeft = written < controlBytes ? controlBytes - written : 0;
    while (controlLeft > 0) controlLeft -= std::min(controlLeft, write->buffers[write->controlBuffers++].size());
    // Swapping the vectors leaves the frames' bytes where they are, so the copied buffers still
    // point at them.
    write->control.swap(control);
    write->messages.swap(messages);
    WriteRest(std::move(write));
    return;
  }
}

// Runs once or twice for a batch: first the control buffers, if any are left, then the messages.
void ClientSocket::WriteRest(std::shared_ptr<PendingWrite> write) {
  state_.writing = true;
  // Control frames go alone, under their own deadline.
  const bool controlPart = write->controlBuffers > 0;
  std::size_t count = controlPart ? write->controlBuffers : write->buffers.size();
  if (controlPart) {
    write->deadline = std::make_unique<asio::steady_timer>(stream_->Executor(), kControlDeadline);
    // Closing the stream is what ends a stuck write. The raw stream pointer is used only while the
    // weak pointer shows that the socket, which owns the stream, still exists; a cancelled timer
    // does nothing.
    write->deadline->async_wait([stream = stream_.get(), alive = weak_from_this()](error_code e) {
      if (!e && !alive.expired()) stream->Close();
    });
  }
  // The completion handler holds `write` and `self`, so the buffers, their frames and the socket
  // last until the write is over.
  stream_->AsyncWrite(std::span<const asio::const_buffer>(write->buffers.data(), count),
                      [self = shared_from_this(), write, count](error_code ec, std::size_t) mutable {
                        if (write->deadline) write->deadline->cancel();
                        write->deadline.reset();
                        self->state_.writing = false;
                        // The control part is out and messages remain. With 1 control and 3
                        // message buffers the first pass writes 1, the second the other 3 without
                        // a deadline. The batch is not reported in between.
                        if (!ec && write->controlBuffers > 0 && count < write->buffers.size()) {
                          write->buffers.erase(write->buffers.begin(),
                                               write->buffers.begin() + static_cast<std::ptrdiff_t>(count));
                          write->controlBuffers = 0;
                          self->WriteRest(std::move(write));
                          return;
                        }
                        // The size of the whole batch, including what TryWrite took before; the
                        // Flush below reports it.
                        self->written_ = write->bytes;
                        if (ec) {
                          self->WriteFailed(ec);
                        } else {
                          self->CountWritten(write->messages.size(), write->messageBytes);
                        }
                        write.reset();
                        self->Flush();
                        // Flush may have started another write; Close goes on waiting for that
                        // one, within the same deadline.
                        if (!self->state_.writing && self->closeWait_) self->closeWait_->timer.cancel();
                      });
}

void ClientSocket::CountWritten(std::size_t messages, std::size_t bytes) {
  // A batch of control frames alone changes neither counter. The bytes counted are those of whole
  // frames, headers included.
  if (!counters_ || messages == 0) return;
  core::Counters::Add(counters_->messagesOut, messages);
  core::Counters::Add(counters_->bytesOut, bytes);
}

void ClientSocket::WriteFailed(const error_code& ec) {
  // Stored before the read is cancelled, because the reading task woken by that looks for this
  // text to report as the socket's end.
  Rares().writeError = ec.message();
  connection_->WriteFailed(*rare_->writeError);
  connection_->MarkClosing();
  stream_->CancelRead();
}

void ClientSocket::SendControl(std::string frame) {
  // Without a connection there is no queue yet, and the frame is dropped.
  if (connection_) connection_->PublishControl(core::MakeFrame(std::move(frame)));
}

void ClientSocket::SendClose(std::uint16_t code, std::string_view reason, std::string_view last) {
  // The first close wins: after a protocol error has queued its close, a later call sends neither
  // its code nor its `last` message.
  if (state_.closeCode) return;
  state_.closeCode = code;
  // Goes as a control frame although it is text: in the message queue it would be dropped with the
  // other messages, or come after the close.
  if (!last.empty()) SendControl(ws::TextFrame(last));
  SendControl(ws::CloseFrame(code, reason));
  if (connection_) connection_->MarkClosing(/*closeSent=*/true);
}

ReadResult ClientSocket::Handle(ws::Event& event) {
  ReadResult r;
  switch (event.kind) {
    case ws::EventKind::message:
      r.kind = ReadResult::message;
      r.payload = std::move(event.payload);
      return r;
    case ws::EventKind::close:
      // Answer with the same code and no reason, or empty for none.
      if (!state_.closeCode) {
        state_.closeCode = event.hasCode ? event.code : kCloseNoStatus;
        SendControl(event.hasCode ? ws::CloseFrame(event.code) : ws::EmptyCloseFrame());
        if (connection_) connection_->MarkClosing(/*closeSent=*/true);
      }
      r.kind = ReadResult::closed;
      r.error = CloseErrorText(event.hasCode ? event.code : kCloseNoStatus, event.reason);
      return r;
    case ws::EventKind::fault:
      SendClose(ws::kCloseProtocolError, event.reason);
      r.kind = ReadResult::failed;
      r.error = "websocket: " + event.reason;
      return r;
    case ws::EventKind::tooBig:
      SendClose(ws::kCloseMessageTooBig, "message too big");
      r.kind = ReadResult::tooBig;
      r.error = "websocket: read limit exceeded";
      return r;
    default:
      r.kind = ReadResult::failed;
      r.error = "websocket: unexpected frame";
      return r;
  }
}

void ClientSocket::Start(std::shared_ptr<MessageHandler> handler) {
  handler_ = std::move(handler);
  Arm();
}

void ClientSocket::Arm() { stream_->OnReadable(shared_from_this()); }

void ClientSocket::WatchLiveness(unsigned activitySeconds, unsigned pongSeconds) {
  // Does nothing when called a second time or before Attach. The schedule gets a weak pointer, so
  // being watched does not keep a socket alive; the slot is what Heard and Unwatch find it by.
  if (liveness_ || !connection_) return;
  liveness_ = &Liveness::Of(stream_->Executor());
  livenessSlot_ = liveness_->Watch(weak_from_this(), activitySeconds, pongSeconds);
}

void ClientSocket::SendPing() {
  // Built once and shared by all sockets. It is a protocol message in a text frame, not a
  // WebSocket ping, and is queued behind the messages already waiting.
  static const core::Frame ping = core::MakeFrame(ws::TextFrame(protocol::Encode(protocol::NewPing())));
  if (connection_) connection_->Publish(ping);
}

void ClientSocket::PongMissed() {
  LOG(INFO) << "websocket: no answer to a ping from socket " << (connection_ ? connection_->SocketID.str() : "")
            << ", closing it";
  Shutdown(kClosePongTimeout, false);
}

void ClientSocket::Readable(error_code) {
  // The error passed in is not needed, as NextMessage finds out for itself why the wait ended.
  // Once the socket has ended no second task may start, or OnEnd could be called twice.
  if (state_.phase >= SocketState::Phase::ended) return;
  asio::co_spawn(stream_->Executor(), Process(shared_from_this()), [](std::exception_ptr) {});
}

// Static, with the socket as a parameter: the coroutine then holds its own reference, and the
// socket outlives every wait in here.
asio::awaitable<void> ClientSocket::Process(std::shared_ptr<ClientSocket> self) {
  // Counts from 1 so that the first message does not already give up the turn; passes 16, 32 and
  // so on do.
  for (int handled = 1;; ++handled) {
    bool turnOver = false;
    std::optional<ReadResult> read = self->NextMessage(turnOver);
    // Nothing to handle and the turn not used up: the task ends here, and the next Readable starts
    // a new one.
    if (!read && !turnOver) {
      self->Arm();
      co_return;
    }
    if (!read || handled % kMessagesPerTurn == 0) {
      // A client that sends without pause gets its turn like everyone else
      // on this worker (and its own answers a chance to go out).
      co_await asio::post(self->stream_->Executor(), asio::use_awaitable);
      if (!read) continue;
    }
    if (read->kind == ReadResult::message) {
      std::string failure;
      bool more = false;
      try {
        more = co_await self->handler_->OnMessage(*self, std::move(read->payload));
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown failure";
      }
      if (more) continue;
      // A failure in a handler ends the socket like any other ending.
      read->kind = failure.empty() ? ReadResult::finished : ReadResult::failed;
      read->error = failure.empty() ? std::string() : "websocket: " + failure;
    }
    // Set before OnEnd is awaited: while it runs, Readable starts no other task and Shutdown
    // changes nothing.
    self->state_.phase = SocketState::Phase::ended;
    co_await self->handler_->OnEnd(*self, std::move(*read));
    co_return;
  }
}

std::optional<ReadResult> ClientSocket::NextMessage(bool& turnOver) {
  // Comes before any bytes are looked at, so messages that have arrived but are not handled yet,
  // held ones included, are left unread.
  if (state_.phase == SocketState::Phase::stopping) {
    ReadResult r;
    r.kind = ReadResult::shutdown;
    return r;
  }
  for (int reads = 0;; ++reads) {
    // Only passes that brought no whole message get here, be it for control frames or for a
    // message still incomplete. After four of them the turn is over.
    if (reads == kReadsPerTurn) {
      turnOver = true;
      return std::nullopt;
    }
    std::string_view data;
    std::string held;
    // Bytes held back are older than what the stream has, so they go first, even before a slow
    // consumer or a failed write ends the socket. `held` owns them while `data` looks at them.
    if (rare_ && rare_->pending) {
      held = std::move(*rare_->pending);
      rare_->pending.reset();
      if (!rare_->writeError) rare_.reset();
      data = held;
    } else {
      if (connection_ && connection_->SlowConsumer()) {
        ReadResult r;
        r.kind = ReadResult::slow;
        r.error = "websocket: slow consumer";
        return r;
      }
      // The kind stays at its default, failed, and the write's error is the one reported.
      if (const std::string* failed = WriteError()) {
        ReadResult r;
        r.error = *failed;
        return r;
      }
      error_code ec;
      data = stream_->ReadAvailable(ec);
      if (ec == asio::error::would_block) return std::nullopt;
      // Bytes of any kind count as a sign of life, not just the answer to a ping. Held bytes are
      // not counted again.
      if (liveness_ && !ec) liveness_->Heard(livenessSlot_);
      if (ec) {
        ReadResult r;
        // A write error is preferred here, since the read may have failed only as its consequence.
        if (const std::string* failed = WriteError()) {
          r.error = *failed;
        } else if (ec == asio::error::eof) {
          r.kind = ReadResult::closed;
          r.error = CloseErrorText(kCloseAbnormal, "unexpected EOF");
        } else {
          r.error = "read tcp " + std::string(stream_->Remote()) + ": " + ec.message();
        }
        return r;
      }
    }
    while (!data.empty()) {
      ws::Event event;
      // Takes part of the data and gives at most one event. With none, the parser keeps what it
      // has of the frame and goes on with the next bytes.
      std::size_t used = parser_.Feed(data, event);
      data.remove_prefix(used);
      if (event.kind == ws::EventKind::none) continue;
      if (event.kind == ws::EventKind::ping) {
        if (connection_) connection_->PublishPong(event.payload);
        continue;
      }
      if (event.kind == ws::EventKind::pong) continue;
      // The handler must finish one message before the next is parsed. If one read brings two, the
      // first is returned and the second is copied here for the next call. After a close or a
      // fault the rest is not kept, as nothing more is read.
      if (!data.empty() && event.kind == ws::EventKind::message) Rares().pending.emplace(data);
      return Handle(event);
    }
  }
}

asio::awaitable<std::string> ClientSocket::Close() {
  // What is queued (a close frame, an error) gets its chance to go out.
  Flush();
  // Flush left something to an asynchronous write. The wait ends when the writer has nothing more
  // in flight or at the deadline, and the socket is closed either way.
  if (state_.writing) {
    closeWait_ = std::make_unique<CloseWait>(stream_->Executor());
    closeWait_->timer.expires_after(kControlDeadline);
    co_await closeWait_->timer.async_wait(kTuple);
    closeWait_.reset();
  }
  // Set before the stream is closed, so that a write ending with the close's error finds Flush
  // doing nothing.
  state_.phase = SocketState::Phase::closed;
  if (liveness_) {
    // The slot must not be used after this; clearing the pointer keeps NextMessage from doing so.
    liveness_->Unwatch(livenessSlot_);
    liveness_ = nullptr;
  }
  if (connection_) connection_->MarkClosing();
  error_code ec = stream_->Close();
  co_return ec ? ec.message() : std::string();
}

}  // namespace tarvic::endpoint
