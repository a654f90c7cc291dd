// The socket's writer against an in-memory stream: control frames go ahead
// of queued messages at frame boundaries, one write in flight, short writes
// resume where they stopped, and a close frame is the last thing written.

#include "endpoint/socket.hpp"

#include "core/wake_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarvic::endpoint {
namespace {

namespace asio = boost::asio;
namespace ws = protocol;
using boost::system::error_code;

constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();

// A stream with no network behind it. TryWrite takes at most `room` bytes
// in all (then answers would_block) and looks at `maxBuffers` buffers a
// call; an AsyncWrite stays in flight until the test finishes it, and its
// bytes are read from the caller's buffers only then. What goes out is
// appended to `wire`.
class MemoryStream final : public io::Stream {
 public:
  explicit MemoryStream(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::size_t room = kAll;
  std::size_t maxBuffers = kAll;
  std::string wire;
  std::vector<std::string> asyncWrites;  // the bytes of each asynchronous write, in order
  std::string incoming;                  // what the next read finds
  bool closed = false;

  bool Writing() const { return static_cast<bool>(done_); }

  // The write in flight goes out whole and its caller hears of it.
  void FinishWrite() {
    ASSERT_TRUE(Writing());
    std::string bytes;
    for (const auto& b : buffers_) bytes.append(static_cast<const char*>(b.data()), b.size());
    wire += bytes;
    asyncWrites.push_back(bytes);
    auto done = std::exchange(done_, nullptr);
    buffers_.clear();
    done(error_code{}, bytes.size());
  }

  // Lets bytes arrive: the waiting socket hears of them on the worker.
  void Arrive(std::string bytes) {
    incoming += bytes;
    if (auto waiter = std::exchange(waiter_, nullptr))
      asio::post(executor_, [waiter] { waiter->Readable(error_code{}); });
  }

  // What holds the socket alive from inside its own stream goes.
  void Drop() {
    done_ = nullptr;
    waiter_ = nullptr;
  }

  void OnReadable(std::shared_ptr<io::ReadWaiter> waiter) override { waiter_ = std::move(waiter); }

  std::string_view ReadAvailable(error_code& ec) override {
    if (incoming.empty()) {
      ec = asio::error::would_block;
      return {};
    }
    read_ = std::exchange(incoming, {});
    return read_;
  }

  asio::awaitable<std::size_t> Write(std::span<const asio::const_buffer>, error_code& ec) override {
    ADD_FAILURE() << "the writer writes without waiting or with AsyncWrite";
    ec = asio::error::operation_not_supported;
    co_return 0;
  }

  std::size_t TryWrite(std::span<const asio::const_buffer> buffers, error_code& ec) override {
    EXPECT_FALSE(Writing()) << "a write while one is in flight";
    std::size_t taken = 0;
    for (std::size_t i = 0; i < buffers.size() && i < maxBuffers && room > 0; ++i) {
      std::size_t n = std::min(room, buffers[i].size());
      wire.append(static_cast<const char*>(buffers[i].data()), n);
      room -= n;
      taken += n;
      if (n < buffers[i].size()) break;
    }
    if (taken == 0) ec = asio::error::would_block;
    return taken;
  }

  void AsyncWrite(std::span<const asio::const_buffer> buffers,
                  std::function<void(error_code, std::size_t)> done) override {
    EXPECT_FALSE(Writing()) << "a second write while one is in flight";
    EXPECT_FALSE(closed);
    buffers_.assign(buffers.begin(), buffers.end());
    done_ = std::move(done);
  }

  void CancelRead() override {
    if (auto waiter = std::exchange(waiter_, nullptr))
      asio::post(executor_, [waiter] { waiter->Readable(asio::error::operation_aborted); });
  }

  error_code Close() override {
    closed = true;
    return {};
  }

  asio::any_io_executor Executor() override { return executor_; }
  std::string_view Remote() const override { return "memory"; }

 private:
  asio::any_io_executor executor_;
  std::vector<asio::const_buffer> buffers_;
  std::function<void(error_code, std::size_t)> done_;
  std::shared_ptr<io::ReadWaiter> waiter_;
  std::string read_;
};

// Keeps the socket reading; the messages are not what these tests are about.
struct Reader final : MessageHandler {
  asio::awaitable<bool> OnMessage(ClientSocket&, std::string) override { co_return true; }
  asio::awaitable<void> OnEnd(ClientSocket&, ReadResult) override { co_return; }
};

// A registered socket on a worker that runs only when the test says so:
// what is published wakes the writer through the worker's wake queue, as in
// the server.
struct Harness {
  asio::io_context worker;
  MemoryStream* stream = nullptr;
  std::shared_ptr<ClientSocket> socket;
  std::shared_ptr<core::Connection> connection;

  Harness() {
    auto owned = std::make_unique<MemoryStream>(worker.get_executor());
    stream = owned.get();
    socket = std::make_shared<ClientSocket>(std::move(owned), 1 << 20);
    connection =
        core::NewConnection("1.2", socket, &core::WakeQueue::Of(worker.get_executor()), std::size_t{1} << 24);
    socket->Attach(connection, nullptr);
    socket->Start(std::make_shared<Reader>());
  }
  ~Harness() {
    Run();
    stream->Drop();
    socket.reset();
    connection.reset();
    Run();
  }

  void Run() {
    worker.restart();
    worker.poll();
  }
  void Send(const std::string& frame) { connection->Publish(core::MakeFrame(frame)); }
  // Finishes writes until none is in flight.
  void FinishAll() {
    for (int i = 0; i < 100 && stream->Writing(); ++i) {
      stream->FinishWrite();
      Run();
    }
    EXPECT_FALSE(stream->Writing());
  }
};

// A frame from the client: masked, with a zero key that leaves the payload
// as it is.
std::string ClientFrame(ws::Opcode opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | static_cast<int>(opcode)));
  out.push_back(static_cast<char>(0x80 | payload.size()));  // short payloads only
  out.append(4, '\0');
  out.append(payload);
  return out;
}

// Splits what the server wrote into whole frames; nullopt when the bytes end
// inside one.
std::optional<std::vector<std::string>> Frames(std::string_view wire) {
  std::vector<std::string> frames;
  while (!wire.empty()) {
    if (wire.size() < 2) return std::nullopt;
    std::uint64_t length = static_cast<std::uint8_t>(wire[1]) & 0x7f;
    std::size_t header = 2;
    if (length >= 126) {
      std::size_t extra = length == 126 ? 2 : 8;
      if (wire.size() < 2 + extra) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<std::uint8_t>(wire[2 + i]);
      header += extra;
    }
    if (wire.size() < header + length) return std::nullopt;
    frames.emplace_back(wire.substr(0, header + length));
    wire.remove_prefix(header + length);
  }
  return frames;
}

std::string TextMessage(int i, std::size_t size) {
  return ws::TextFrame(std::string(size, static_cast<char>('a' + i % 26)));
}

TEST(SocketWriter, APongWaitsForTheFrameInFlightAndGoesAheadOfQueuedMessages) {
  Harness h;
  const std::string long1 = TextMessage(0, 70000), queued = TextMessage(1, 300);
  h.stream->room = 1000;  // the network takes a part of the long message, then is full
  h.Send(long1);
  h.Run();
  ASSERT_TRUE(h.stream->Writing());
  EXPECT_EQ(h.stream->wire, long1.substr(0, 1000));

  // A ping arrives and a message is queued while the rest of the long one
  // is in flight.
  h.stream->Arrive(ClientFrame(ws::Opcode::ping, "hi"));
  h.Send(queued);
  h.Run();
  EXPECT_EQ(h.stream->wire.size(), 1000u) << "nothing goes out while a write is in flight";

  h.FinishAll();
  const std::string pong = ws::PongFrame("hi");
  EXPECT_EQ(h.stream->wire, long1 + pong + queued);
  // The pong goes alone, under its own deadline, then the messages.
  EXPECT_EQ(h.stream->asyncWrites, (std::vector<std::string>{long1.substr(1000), pong, queued}));
}

// Pings that arrive while the network takes nothing are answered once,
// with the latest payload, when it drains.
TEST(SocketWriter, PingsWhileTheNetworkIsFullAreAnsweredOnce) {
  Harness h;
  const std::string long1 = TextMessage(0, 5000);
  h.stream->room = 100;
  h.Send(long1);
  h.Run();
  ASSERT_TRUE(h.stream->Writing());
  std::string pings;
  for (int i = 0; i < 500; ++i) pings += ClientFrame(ws::Opcode::ping, "p" + std::to_string(i));
  h.stream->Arrive(pings);
  h.Run();
  h.FinishAll();
  EXPECT_EQ(h.stream->wire, long1 + ws::PongFrame("p499"));
}

TEST(SocketWriter, ShortWritesResumeAtTheNextByte) {
  const std::string pong = ws::PongFrame("p"), pong2 = ws::PongFrame("second");
  const std::vector<std::string> messages{TextMessage(0, 10), TextMessage(1, 200), TextMessage(2, 5)};
  std::string control = pong + pong2, all = control;
  for (const auto& m : messages) all += m;
  struct Case {
    std::size_t room, maxBuffers;
  };
  // Nothing taken, a byte, the end of the first control frame, inside the
  // second, the end of the control frames, inside a message header, one
  // byte short, everything; and everything taken a buffer at a time.
  const Case cases[] = {{0, kAll},
                        {1, kAll},
                        {pong.size(), kAll},
                        {pong.size() + 3, kAll},
                        {control.size(), kAll},
                        {control.size() + messages[0].size() + 1, kAll},
                        {all.size() - 1, kAll},
                        {kAll, kAll},
                        {kAll, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "room " << c.room << ", buffers " << c.maxBuffers);
    Harness h;
    h.stream->room = c.room;
    h.stream->maxBuffers = c.maxBuffers;
    // Queued after the messages, the control frames still go first.
    for (const auto& m : messages) h.Send(m);
    h.connection->PublishControl(core::MakeFrame(pong));
    h.connection->PublishControl(core::MakeFrame(pong2));
    h.Run();
    const std::size_t taken = std::min(c.room, all.size());
    EXPECT_EQ(h.stream->wire, all.substr(0, taken));
    h.FinishAll();
    EXPECT_EQ(h.stream->wire, all);
    // What was left of the control frames goes in a write of its own.
    std::vector<std::string> expected;
    if (taken < control.size()) expected.push_back(control.substr(taken));
    if (taken < all.size()) expected.push_back(all.substr(std::max(taken, control.size())));
    EXPECT_EQ(h.stream->asyncWrites, expected);
  }
}

TEST(SocketWriter, MessagesKeepTheirOrderAndControlFramesNeverSplitOne) {
  Harness h;
  std::vector<std::string> sent;
  const std::string pong = ws::PongFrame("");
  std::uint32_t seed = 7;
  auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  for (int i = 0; i < 200; ++i) {
    // Sizes around the header's length steps (126, 65536).
    const std::size_t sizes[] = {0, 1, 125, 126, 127, 3000, 65535, 65536, 70000};
    sent.push_back(TextMessage(i, sizes[next(9)]));
    h.Send(sent.back());
    if (next(4) == 0) h.stream->Arrive(ClientFrame(ws::Opcode::ping, ""));
    if (next(3) == 0) h.stream->room = next(5000);
    h.Run();
    if (h.stream->Writing() && next(2) == 0) h.stream->FinishWrite();
  }
  h.stream->room = kAll;
  h.FinishAll();

  auto frames = Frames(h.stream->wire);
  ASSERT_TRUE(frames) << "the bytes end inside a frame";
  std::vector<std::string> messages;
  std::size_t pongs = 0;
  for (auto& f : *frames) {
    if (f == pong) {
      ++pongs;
    } else {
      messages.push_back(std::move(f));
    }
  }
  EXPECT_GT(pongs, 0u);
  EXPECT_TRUE(messages == sent) << "the messages arrive whole and in the order they were sent";
}

TEST(SocketWriter, AQueuedCloseFrameIsTheLastThingWritten) {
  Harness h;
  const std::string long1 = TextMessage(0, 5000), close = ws::CloseFrame(4100, "Over capacity");
  h.stream->room = 100;
  h.Send(long1);
  h.Run();
  ASSERT_TRUE(h.stream->Writing());
  h.Send(TextMessage(1, 10));  // queued behind the write in flight: dropped by the close
  h.socket->SendClose(4100, "Over capacity");
  h.socket->SendClose(1000, "again");  // a second close is not sent
  h.Send(TextMessage(2, 10));
  h.Run();

  std::optional<std::string> closing;
  asio::co_spawn(h.worker, h.socket->Close(), [&closing](std::exception_ptr, std::string error) { closing = error; });
  h.Run();
  EXPECT_FALSE(closing) << "Close waits for what is queued";
  EXPECT_FALSE(h.stream->closed);

  h.FinishAll();
  ASSERT_TRUE(closing);
  EXPECT_EQ(*closing, "");
  EXPECT_TRUE(h.stream->closed);
  EXPECT_EQ(h.stream->wire, long1 + close);

  h.Send(TextMessage(3, 10));
  h.connection->PublishControl(core::MakeFrame(ws::PongFrame("")));
  h.Run();
  EXPECT_FALSE(h.stream->Writing());
  EXPECT_EQ(h.stream->wire, long1 + close) << "nothing is written after the close";
}

}  // namespace
}  // namespace tarvic::endpoint
