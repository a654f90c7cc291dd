/*
 * Runs one WebSocket on a stream with two cooperating coroutines: Process reads and hands messages
 * to the handler one at a time, and RunWriter drains the connection's queues. Arm waits for input;
 * Process then loops on NextMessage until nothing is left and arms again, or passes the ending to
 * OnEnd. Replies made while reading, such as pongs and close frames, are only queued on the
 * connection for the writer. The writer side stores its error and cancels the read, so that the
 * reading side finds the cause and ends the socket. Attach has to come before anything is queued.
 */
#include "websockets/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <vector>

namespace tarvic::websockets {

namespace asio = boost::asio;
namespace ws = net::ws;
using boost::system::error_code;

namespace {

// Errors come back as a value instead of an exception. Close relies on this, as the usual end of
// its wait is a cancelled timer.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Control frames, and the queue before a close, get this long to go out.
constexpr auto kControlDeadline = std::chrono::seconds(1);

// Empty for a code with no name here: 4001 with the text "x" becomes "websocket: close 4001: x",
// without parentheses.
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
  std::string out = "websocket: close " + std::to_string(code);
  auto name = CloseCodeName(code);
  if (!name.empty()) out += " (" + std::string(name) + ")";
  if (!text.empty()) out += ": " + std::string(text);
  return out;
}

}  // namespace

// A timer used as a signal: Close waits on it, and RunWriter cancels it once the queues are
// drained, so the full time passes only when the writer is stuck.
struct WebSocket::Flush {
  explicit Flush(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
};

WebSocket::WebSocket(std::unique_ptr<net::Stream> stream, std::uint64_t maxMessageBytes)
    : stream_(std::move(stream)), parser_(ws::Limits{maxMessageBytes}) {}

WebSocket::~WebSocket() = default;

// Goes past the connection's queues and straight to the stream. The frame lives in the coroutine
// until the write has ended, because the buffer only points into it.
asio::awaitable<bool> WebSocket::WriteDirect(std::string_view message, std::string& error) {
  std::string frame = ws::TextFrame(message);
  asio::const_buffer buffer(frame.data(), frame.size());
  error_code ec;
  co_await stream_->Write(std::span<const asio::const_buffer>(&buffer, 1), ec);
  if (ec) error = ec.message();
  co_return !ec;
}

void WebSocket::Attach(std::shared_ptr<connection::Connection> connection, metrics::Counters* counters) {
  connection_ = std::move(connection);
  counters_ = counters;
}

void WebSocket::Wake() {
  // The task owns a reference, so the socket outlives the wait for its turn.
  asio::post(stream_->Executor(), [self = shared_from_this()] { self->OnWake(); });
}

void WebSocket::Shutdown() {
  asio::post(stream_->Executor(), [self = shared_from_this()] {
    // Set before the read is cancelled, so that the NextMessage this triggers reports a shutdown.
    // If a handler is running, the flag is seen once it returns, ahead of messages already read.
    self->shutdown_ = true;
    self->stream_->CancelRead();
  });
}

void WebSocket::OnWake() {
  // A slow consumer is closed by its own reading task: end its wait.
  if (connection_ && connection_->SlowConsumer()) stream_->CancelRead();
  StartWriter();
}

void WebSocket::StartWriter() {
  // One writer at a time keeps frames from interleaving. A wake during a write can be ignored,
  // since the running writer calls Take again before it stops.
  if (writerRunning_ || closed_ || !connection_) return;
  writerRunning_ = true;
  asio::co_spawn(stream_->Executor(), RunWriter(shared_from_this()), [](std::exception_ptr failure) {
    // Only allocation can fail in the writer; the socket's task notices the
    // silence and ends the socket.
    (void)failure;
  });
}

asio::awaitable<void> WebSocket::RunWriter(std::shared_ptr<WebSocket> self) {
  std::vector<connection::Frame> control, messages;
  std::vector<asio::const_buffer> buffers;
  connection::Connection& connection = *self->connection_;
  while (connection.Take(control, messages)) {
    // After a failed write the stream is not written again; what is still queued is taken and
    // dropped until Take returns false.
    if (!self->writeError_.empty()) {
      control.clear();
      messages.clear();
      continue;
    }
    // Control frames go first and alone, each batch under its own deadline.
    for (auto* batch : {&control, &messages}) {
      if (batch->empty()) continue;
      buffers.clear();
      std::size_t bytes = 0;
      for (const auto& frame : *batch) {
        buffers.emplace_back(frame->data(), frame->size());
        bytes += frame->size();
      }
      // A cancelled timer reports an error, so only a real expiry closes the stream. The weak
      // pointer is checked first because the raw stream pointer is valid only while the socket
      // that owns it lives.
      std::unique_ptr<asio::steady_timer> deadline;
      if (batch == &control) {
        deadline = std::make_unique<asio::steady_timer>(self->stream_->Executor(), kControlDeadline);
        deadline->async_wait([stream = self->stream_.get(), alive = std::weak_ptr<WebSocket>(self)](error_code e) {
          if (!e && !alive.expired()) stream->Close();
        });
      }
      error_code ec;
      co_await self->stream_->Write(buffers, ec);
      if (deadline) deadline->cancel();
      connection.Written(bytes);
      // Only messages whose write succeeded are counted; control frames never are.
      if (batch == &messages && self->counters_ && !ec) {
        metrics::Counters::Add(self->counters_->messagesOut, batch->size());
        metrics::Counters::Add(self->counters_->bytesOut, bytes);
      }
      batch->clear();
      if (ec) {
        // Stored before the read is cancelled, so that NextMessage reports this error as the cause
        // of the ending.
        self->writeError_ = ec.message();
        connection.WriteFailed(self->writeError_);
        connection.MarkClosing();
        self->stream_->CancelRead();
        break;
      }
    }
    // Needed after the break above: a failed control batch leaves the messages untouched, and they
    // must not mix with the next Take.
    control.clear();
    messages.clear();
  }
  self->writerRunning_ = false;
  if (self->flush_) self->flush_->timer.cancel();
}

void WebSocket::SendControl(std::string frame) {
  if (connection_) connection_->PublishControl(connection::MakeFrame(std::move(frame)));
}

void WebSocket::SendClose(std::uint16_t code, std::string_view reason) {
  // One close frame per socket, whether it starts the closing or answers the peer's; Handle sets
  // the same flag.
  if (closeSent_) return;
  closeSent_ = true;
  SendControl(ws::CloseFrame(code, reason));
  if (connection_) connection_->MarkClosing(/*closeSent=*/true);
}

// Turns an event into the result NextMessage returns. Everything except a message ends the socket;
// pings and pongs are dealt with before this point.
ReadResult WebSocket::Handle(ws::Event& event) {
  ReadResult r;
  switch (event.kind) {
    case ws::EventKind::message:
      r.kind = ReadResult::message;
      r.payload = std::move(event.payload);
      return r;
    case ws::EventKind::close:
      // Answer with the same code and no reason, or empty for none.
      if (!closeSent_) {
        closeSent_ = true;
        SendControl(event.hasCode ? ws::CloseFrame(event.code) : ws::EmptyCloseFrame());
        if (connection_) connection_->MarkClosing(/*closeSent=*/true);
      }
      r.kind = ReadResult::closed;
      // 1005 only stands in the text for a close frame that carried no code, giving "websocket:
      // close 1005 (no status)"; the answer sent is an empty close frame.
      r.error = CloseErrorText(event.hasCode ? event.code : 1005, event.reason);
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

void WebSocket::Start(std::unique_ptr<MessageHandler> handler) {
  // In place before arming, because Process uses the handler without a null check.
  handler_ = std::move(handler);
  Arm();
}

void WebSocket::Arm() {
  // The error code is ignored on purpose: a cancelled wait must also run Process, which learns the
  // reason from NextMessage.
  stream_->OnReadable([self = shared_from_this()](error_code) {
    if (self->ended_) return;
    asio::co_spawn(self->stream_->Executor(), Process(self), [self](std::exception_ptr) {});
  });
}

asio::awaitable<void> WebSocket::Process(std::shared_ptr<WebSocket> self) {
  for (;;) {
    std::optional<ReadResult> read = self->NextMessage();
    // No result means no complete message yet. The coroutine ends here rather than waiting, so an
    // idle socket keeps only its callback.
    if (!read) {
      self->Arm();
      co_return;
    }
    if (read->kind == ReadResult::message) {
      std::string failure;
      // Stays false when the handler throws. The text is carried out of the catch blocks because
      // co_await is not allowed inside them.
      bool more = false;
      try {
        more = co_await self->handler_->OnMessage(std::move(read->payload));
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
    // Set before OnEnd is awaited: a readiness callback that fires meanwhile must not start a
    // second Process.
    self->ended_ = true;
    co_await self->handler_->OnEnd(std::move(*read));
    co_return;
  }
}

// Returns nothing only when the stream would block. If one read brings three messages, the first
// call returns one and keeps the rest in pending_, and the next two calls parse from there without
// reading the stream.
std::optional<ReadResult> WebSocket::NextMessage() {
  if (shutdown_) {
    ReadResult r;
    r.kind = ReadResult::shutdown;
    return r;
  }
  for (;;) {
    std::string_view data;
    std::string held;
    if (!pending_.empty()) {
      // Moved to a local so that pending_ is empty and can take whatever follows the next message.
      held.swap(pending_);
      data = held;
    } else {
      if (connection_ && connection_->SlowConsumer()) {
        ReadResult r;
        r.kind = ReadResult::slow;
        r.error = "websocket: slow consumer";
        return r;
      }
      if (!writeError_.empty()) {
        ReadResult r;
        r.error = writeError_;
        return r;
      }
      error_code ec;
      data = stream_->ReadAvailable(ec);
      if (ec == asio::error::would_block) return std::nullopt;
      if (ec) {
        ReadResult r;
        if (!writeError_.empty()) {
          r.error = writeError_;
        } else if (ec == asio::error::eof) {
          // The stream ended without a close frame, which reads as "websocket: close 1006
          // (abnormal closure): unexpected EOF".
          r.kind = ReadResult::closed;
          r.error = CloseErrorText(1006, "unexpected EOF");
        } else {
          r.error = "read tcp " + std::string(stream_->Remote()) + ": " + ec.message();
        }
        return r;
      }
    }
    while (!data.empty()) {
      ws::Event event;
      std::size_t used = parser_.Feed(data, event);
      data.remove_prefix(used);
      if (event.kind == ws::EventKind::none) continue;
      if (event.kind == ws::EventKind::ping) {
        SendControl(ws::PongFrame(event.payload));
        continue;
      }
      if (event.kind == ws::EventKind::pong) continue;
      // Copied because the view's buffer does not last beyond this call. After any other event the
      // socket ends, so the remaining bytes are dropped.
      if (!data.empty() && event.kind == ws::EventKind::message) pending_.assign(data);
      return Handle(event);
    }
  }
}

asio::awaitable<std::string> WebSocket::Close() {
  // What is queued (a close frame, an error) gets its chance to go out.
  StartWriter();
  if (writerRunning_) {
    flush_ = std::make_unique<Flush>(stream_->Executor());
    flush_->timer.expires_after(kControlDeadline);
    co_await flush_->timer.async_wait(kTuple);
    flush_.reset();
  }
  // Set only after the flush, since StartWriter refuses to start once it is true.
  closed_ = true;
  if (connection_) connection_->MarkClosing();
  error_code ec = stream_->Close();
  co_return ec ? ec.message() : std::string();
}

}  // namespace tarvic::websockets
