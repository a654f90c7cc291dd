/*
 * Implements a WebSocket client over one TCP socket with coroutines. Open connects and upgrades,
 * after which NextText or Next hands out frames and SendText writes them. All reading goes through
 * Fill, which appends to one buffer whose unread bytes lie between begin_ and end_; Open and Next
 * advance begin_ as they consume. Sends and ping replies share out_, so only one write may be in
 * progress at a time.
 */
#include "ws_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace bench {

namespace {
constexpr std::size_t kInitialBuffer = 4096;
constexpr std::size_t kMinRead = 1024;
constexpr std::size_t kMaxMessage = 64 << 20;
}  // namespace

// Splits at the last colon, so "::1:6001" gives address ::1 and port 6001. Only literal addresses
// pass, since no name lookup is done. The whole port text must be digits in 1..65535, and out is
// left alone on failure.
bool ParseEndpoint(std::string_view text, tcp::endpoint& out) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(text.substr(0, colon)), ec);
  if (ec) return false;
  unsigned port = 0;
  auto portText = text.substr(colon + 1);
  auto [p, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (err != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535) return false;
  out = tcp::endpoint(addr, static_cast<unsigned short>(port));
  return true;
}

asio::awaitable<boost::system::error_code> ConnectFrom(tcp::socket& socket, const asio::ip::address& source,
                                                       const tcp::endpoint& server) {
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (ec) co_return ec;
#ifdef IP_BIND_ADDRESS_NO_PORT
  // Puts off the choice of local port from bind to connect, where the kernel can reuse a port
  // towards a different destination. The result is ignored, as the connection can work without it.
  int one = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
  if (!source.is_unspecified()) {
    socket.bind(tcp::endpoint(source, 0), ec);
    if (ec) co_return ec;
  }
  auto [cec] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return cec;
  // Small frames should go out without waiting to be merged. A failure here is not reported,
  // because the connection is already usable.
  socket.set_option(tcp::no_delay(true), ec);
  co_return boost::system::error_code();
}

// A xorshift generator that starts at 0 stays at 0, so a zero seed is replaced.
WsClient::WsClient(asio::any_io_executor ex, std::uint32_t seed) : socket_(ex), rng_(seed ? seed : 0x9e3779b9u) {}

std::uint32_t WsClient::NextMask() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 17;
  rng_ ^= rng_ << 5;
  return rng_;
}

asio::awaitable<bool> WsClient::Open(const asio::ip::address& source, const tcp::endpoint& server,
                                     std::string_view key, std::string& error) {
  auto ec = co_await ConnectFrom(socket_, source, server);
  if (ec) {
    error = "connect: " + ec.message();
    co_return false;
  }
  // The key only has to be 16 bytes in base64; the server's answer is not
  // checked against it (both ends are ours or under test for throughput).
  std::string request = "GET /app/";
  request += key;
  request += "?protocol=7&client=bench&version=1.0 HTTP/1.1\r\nHost: ";
  request += server.address().to_string() + ":" + std::to_string(server.port());
  request +=
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) {
    error = "write upgrade: " + wec.message();
    co_return false;
  }
  for (;;) {
    // The buffer is searched again from begin_ after each read, so a blank line split between two
    // reads is still found. Before the first read the view is empty and Fill allocates the buffer.
    std::string_view have(buf_.get() + begin_, end_ - begin_);
    auto headEnd = have.find("\r\n\r\n");
    if (headEnd != std::string_view::npos) {
      if (have.substr(0, 12) != "HTTP/1.1 101") {
        error = "upgrade refused: " + std::string(have.substr(0, have.find("\r\n")));
        co_return false;
      }
      // Skips just the response head and its 4 terminating bytes. Frames the server sent right
      // behind it stay buffered for Next.
      begin_ += headEnd + 4;
      co_return true;
    }
    if (end_ - begin_ > 65536) {
      error = "upgrade answer too long";
      co_return false;
    }
    if (!co_await Fill()) {
      error = "closed during upgrade";
      co_return false;
    }
  }
}

asio::awaitable<bool> WsClient::SendText(std::string_view text) {
  out_.clear();
  std::uint32_t m = NextMask();
  // WebSocket requires a client to mask the frames it sends, with a fresh mask for each.
  std::uint8_t mask[4];
  std::memcpy(mask, &m, 4);
  ws::Append(out_, ws::kText, text, mask);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Makes room, then does a single read; false means an error or end of stream. It may move or
// replace the buffer, so pointers into it do not survive a call.
asio::awaitable<bool> WsClient::Fill() {
  if (!buf_) {
    buf_.reset(new char[kInitialBuffer]);
    cap_ = kInitialBuffer;
  }
  if (begin_ == end_) {
    // Moves the unread bytes to the front only when less than kMinRead is left behind them. The
    // ranges may overlap, hence memmove.
    begin_ = end_ = 0;
  } else if (cap_ - end_ < kMinRead && begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Still too tight after the move, so the capacity doubles. With begin_ 0, end_ 3500 and capacity
  // 4096, 596 bytes are free, under 1024, and the buffer grows to 8192.
  if (cap_ - end_ < kMinRead) {
    std::size_t cap = cap_ * 2;
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::memcpy(bigger.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buf_ = std::move(bigger);
    cap_ = cap;
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf_.get() + end_, cap_ - end_),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec || n == 0) co_return false;
  end_ += n;
  bytesRead_ += n;
  co_return true;
}

ws::ParseResult WsClient::Next(ws::Frame& frame) {
  if (begin_ == end_) return ws::ParseResult::kIncomplete;
  std::size_t used = 0;
  auto r = ws::Parse(buf_.get() + begin_, end_ - begin_, kMaxMessage, frame, used);
  // Only a complete frame is consumed. An incomplete one stays in place to be parsed again after
  // the next Fill.
  if (r == ws::ParseResult::kFrame) begin_ += used;
  return r;
}

// Returns the next text frame, answering pings on the way and skipping other kinds; a close frame,
// a parse error or a failed read or write gives false. The buffer is drained before Fill is
// awaited, so messages already received are not held up by a quiet socket.
asio::awaitable<bool> WsClient::NextText(std::string_view& text) {
  for (;;) {
    ws::Frame f;
    auto r = Next(f);
    if (r == ws::ParseResult::kError) co_return false;
    if (r == ws::ParseResult::kFrame) {
      if (f.opcode == ws::kText) {
        text = f.payload;
        co_return true;
      }
      if (f.opcode == ws::kClose) co_return false;
      if (f.opcode == ws::kPing) {
        // A pong has to carry the ping's payload back, so it is copied before the reply is built.
        std::string payload(f.payload);
        out_.clear();
        std::uint32_t m = NextMask();
        std::uint8_t mask[4];
        std::memcpy(mask, &m, 4);
        ws::Append(out_, ws::kPong, payload, mask);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
      }
      continue;
    }
    if (!co_await Fill()) co_return false;
  }
}

}  // namespace bench
