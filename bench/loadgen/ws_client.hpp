// The client side of a Pusher socket, as small as the load generator needs:
// TCP connect from a chosen loopback source address, the HTTP upgrade, masked
// text frames out, and the server's frames in through one growable buffer
// that the caller drains frame by frame between reads.
#pragma once

#include "../common/ws_frame.hpp"

#include <boost/asio.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// host:port, numeric IPv4.
bool ParseEndpoint(std::string_view text, tcp::endpoint& out);

// Opens `socket` bound to `source` (port chosen at connect time, so one
// source address serves many destinations) with TCP_NODELAY.
asio::awaitable<boost::system::error_code> ConnectFrom(tcp::socket& socket, const asio::ip::address& source,
                                                       const tcp::endpoint& server);

class WsClient {
 public:
  explicit WsClient(asio::any_io_executor ex, std::uint32_t seed);

  // Connects, sends the upgrade for /app/KEY?protocol=7 and reads the 101.
  asio::awaitable<bool> Open(const asio::ip::address& source, const tcp::endpoint& server, std::string_view key,
                             std::string& error);

  // Sends one masked text frame.
  asio::awaitable<bool> SendText(std::string_view text);

  // Reads once more into the buffer; false at the end of the stream.
  asio::awaitable<bool> Fill();

  // The next complete frame already in the buffer (no I/O). The frame's
  // payload stays valid until the next Fill().
  ws::ParseResult Next(ws::Frame& frame);

  // Reads until a text message arrives; answers pings, ends on close.
  asio::awaitable<bool> NextText(std::string_view& text);

  tcp::socket& Socket() { return socket_; }
  std::uint64_t BytesRead() const { return bytesRead_; }

 private:
  std::uint32_t NextMask();

  tcp::socket socket_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
  std::uint32_t rng_;
  std::uint64_t bytesRead_ = 0;
  std::string out_;
};

}  // namespace bench
