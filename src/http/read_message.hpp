#pragma once

// Reading a request's head or body into the server's parser, from a
// connection's buffer first and from its stream when the buffer runs dry.
// Included by the server alone (it brings Beast in).

#include "http/request_parser.hpp"
#include "io/deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <chrono>
#include <cstdint>
#include <tuple>

namespace tarvic::http {

// Feeds the parser what the buffer holds and reads more while it wants
// more, until `done`: bytes the client has already sent are parsed without a
// turn through the reactor. What has to be read must all come within `limit`
// of the first read. A connection that ends before the message has begun is
// end_of_stream, one that ends within it is whatever the parser makes of the
// end. Reads as much at a time as Beast's own reading does. `parsed` grows by
// the bytes the parser took.
template <class S>
boost::asio::awaitable<boost::system::error_code> ReadMessage(S& stream, boost::beast::flat_buffer& buffer,
                                                              RequestParser& parser, io::ConnectionDeadline& deadline,
                                                              bool (RequestParser::*done)() const,
                                                              std::chrono::steady_clock::duration limit,
                                                              std::uint64_t& parsed) {
  namespace beast_http = boost::beast::http;
  boost::system::error_code ec;
  io::ArmedWhileWaiting waiting{deadline, limit};
  for (;;) {
    if ((parser.*done)()) co_return boost::system::error_code{};
    if (buffer.size() > 0) {
      std::size_t taken = parser.put(buffer.data(), ec);
      buffer.consume(taken);
      parsed += taken;
      if (ec != beast_http::error::need_more) {
        if (ec) co_return ec;
        continue;
      }
      ec = {};
    }
    auto space = buffer.prepare(boost::beast::read_size(buffer, 65536));
    std::size_t n;
    waiting.Arm();
    std::tie(ec, n) = co_await stream.async_read_some(space, boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return beast_http::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

}  // namespace tarvic::http
