/*
 * Tests the plain socket stream over local socket pairs, with the test playing the peer through
 * raw system calls. A wait is registered with OnReadable, the event loop runs for a short while,
 * and the Waiter's list shows how often and with which error it was called. Each wait is good for
 * one call, so a test registers again after every wake. Writes are tested by filling the socket
 * until it refuses and then reading on the peer's side.
 */
#include "io/plain_stream.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarvic::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// Records every call it gets.
struct Waiter final : io::ReadWaiter {
  std::vector<error_code> calls;
  std::function<void()> then;
  // Records first, then runs the hook, so the call is counted even if the hook destroys streams.
  void Readable(error_code ec) override {
    calls.push_back(ec);
    if (then) then();
  }
};

// A stream on one end of a connected pair; the test holds the other end.
struct Pair {
  asio::io_context worker;
  std::unique_ptr<io::Stream> stream;
  int peer = -1;

  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Small buffers fill quickly.
    int size = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The stream takes over fds[0] and closes it; the test closes only the peer's end.
    stream = io::NewPlainStream(worker, fds[0], "peer");
    peer = fds[1];
  }
  // The stream goes before the members are destroyed, while its event loop still exists.
  ~Pair() {
    stream.reset();
    if (peer >= 0) ::close(peer);
  }

  // A loop that ran out of work stays stopped, so without restart a second call would return at
  // once and run nothing.
  void Run(std::chrono::milliseconds limit = 50ms) {
    worker.restart();
    worker.run_for(limit);
  }
  // Reads until the stream says would_block.
  std::string Drain() {
    // Reads piece by piece, since one call need not return everything. Another error than
    // would_block fails the test but still ends the loop.
    std::string got;
    for (;;) {
      error_code ec;
      auto data = stream->ReadAvailable(ec);
      if (ec) {
        EXPECT_EQ(ec, asio::error::would_block);
        return got;
      }
      got += data;
    }
  }
  // Writing to a closed stream would raise SIGPIPE and end the test process; the flag turns that
  // into an error return.
  ssize_t PeerWrite(std::string_view text) { return ::send(peer, text.data(), text.size(), MSG_NOSIGNAL); }
  // Takes what is there without blocking; nothing to read, the end and an error all end it.
  std::string PeerRead() {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buf, std::size_t(n));
    }
  }
};

TEST(PlainStream, WakesItsWaiterOnlyWhenBytesArrive) {
  Pair p;
  auto waiter = std::make_shared<Waiter>();
  ASSERT_EQ(p.PeerWrite("hello"), 5);
  p.stream->OnReadable(waiter);
  p.Run();
  ASSERT_EQ(waiter->calls.size(), 1u);
  EXPECT_FALSE(waiter->calls[0]);
  EXPECT_EQ(p.Drain(), "hello");

  // Nothing more to read: the wait holds until the peer writes.
  p.stream->OnReadable(waiter);
  p.Run();
  // Still one call: the first wait was used up, and the new one is pending because Drain emptied
  // the socket.
  EXPECT_EQ(waiter->calls.size(), 1u);
  ASSERT_EQ(p.PeerWrite("again"), 5);
  p.Run();
  ASSERT_EQ(waiter->calls.size(), 2u);
  EXPECT_EQ(p.Drain(), "again");

  // The peer's end of the stream.
  p.stream->OnReadable(waiter);
  ::shutdown(p.peer, SHUT_WR);
  p.Run();
  ASSERT_EQ(waiter->calls.size(), 3u);
  error_code ec;
  // The end wakes the waiter as bytes do, and only the read that follows reports eof.
  EXPECT_TRUE(p.stream->ReadAvailable(ec).empty());
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(PlainStream, CancelAndCloseEndAWaitWithAbortedOnce) {
  Pair p;
  auto waiter = std::make_shared<Waiter>();
  // Empties the stream first, so that only the cancel can end the wait.
  p.Drain();
  p.stream->OnReadable(waiter);
  p.stream->CancelRead();
  p.Run();
  ASSERT_EQ(waiter->calls.size(), 1u);
  EXPECT_EQ(waiter->calls[0], asio::error::operation_aborted);

  p.stream->OnReadable(waiter);
  EXPECT_FALSE(p.stream->Close());
  // Bytes after the close must not cause another call on top of the aborted one.
  p.PeerWrite("late");
  p.Run();
  ASSERT_EQ(waiter->calls.size(), 2u);
  EXPECT_EQ(waiter->calls[1], asio::error::operation_aborted);

  // A closed stream fails at once and hears nothing more.
  error_code ec;
  // Even an empty write reports the closed descriptor.
  EXPECT_EQ(p.stream->TryWrite({}, ec), 0u);
  EXPECT_EQ(ec, asio::error::bad_descriptor);
  p.stream->OnReadable(waiter);
  p.Run();
  ASSERT_EQ(waiter->calls.size(), 3u);
  EXPECT_EQ(waiter->calls[2], asio::error::bad_descriptor);
}

TEST(PlainStream, AnAsyncWriteWaitsForRoomAndKeepsTheOrder) {
  Pair p;
  // Fill the network until it refuses.
  std::string sent;
  std::string chunk(1024, 'a');
  for (int i = 0;; ++i) {
    chunk.assign(1024, char('a' + i % 26));
    asio::const_buffer b(chunk.data(), chunk.size());
    error_code ec;
    std::size_t n = p.stream->TryWrite(std::span<const asio::const_buffer>(&b, 1), ec);
    // Counts before looking at the error, and only the n bytes taken, because a chunk may be
    // accepted in part.
    sent.append(chunk, 0, n);
    if (ec) {
      ASSERT_EQ(ec, asio::error::would_block);
      break;
    }
  }
  std::string rest(300 * 1024, 'z');
  // A digit every 997 bytes, such as "7" at 997 and "4" at 1994, breaks up the run of "z", so lost
  // or swapped parts show.
  for (std::size_t i = 0; i < rest.size(); i += 997) rest[i] = char('0' + i % 10);
  std::string second = "tail";
  // The buffers only point into rest and second, which must stay unchanged until the handler has
  // run.
  std::vector<asio::const_buffer> buffers{asio::buffer(rest), asio::buffer(second)};
  std::vector<std::pair<error_code, std::size_t>> done;
  p.stream->AsyncWrite(buffers, [&](error_code ec, std::size_t n) { done.emplace_back(ec, n); });
  p.Run();
  // The peer has read nothing yet, so 300 KiB cannot have fitted.
  EXPECT_TRUE(done.empty());

  std::string received;
  // Each round the peer makes room and the loop writes on. The limit of 2000 rounds ends the test
  // if the write never completes.
  for (int round = 0; round < 2000 && done.empty(); ++round) {
    received += p.PeerRead();
    p.Run(2ms);
  }
  // Completion means that the socket took the last bytes, not that the peer has read them.
  received += p.PeerRead();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].first);
  EXPECT_EQ(done[0].second, rest.size() + second.size());
  EXPECT_TRUE(received == sent + rest + second) << "received " << received.size() << " bytes";
}

TEST(PlainStream, ClosingAnotherStreamFromAWaiterStopsItsEvents) {
  asio::io_context worker;
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  auto first = io::NewPlainStream(worker, a[0], "a");
  auto second = io::NewPlainStream(worker, b[0], "b");
  for (io::Stream* s : {first.get(), second.get()}) {
    error_code ec;
    s->ReadAvailable(ec);
    ASSERT_EQ(ec, asio::error::would_block);
  }
  auto w1 = std::make_shared<Waiter>();
  auto w2 = std::make_shared<Waiter>();
  // Whichever hears first ends the other: the other's event of the same
  // round must not reach a destroyed stream.
  w1->then = [&] { second.reset(); };
  w2->then = [&] { first.reset(); };
  first->OnReadable(w1);
  second->OnReadable(w2);
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  ASSERT_EQ(::write(b[1], "y", 1), 1);
  worker.run_for(50ms);
  // One call for each waiter: neither was woken twice nor forgotten.
  EXPECT_EQ(w1->calls.size() + w2->calls.size(), 2u);
  // One heard its bytes, the other was aborted by the close.
  std::size_t aborted = 0;
  for (auto* w : {w1.get(), w2.get()})
    for (auto ec : w->calls) aborted += ec == asio::error::operation_aborted;
  EXPECT_EQ(aborted, 1u);
  first.reset();
  second.reset();
  for (int fd : {a[1], b[1]}) ::close(fd);
}

}  // namespace
}  // namespace tarvic::http
