#pragma once

// The HTTP front's view of one request, as the router, the middlewares and
// the handlers see it. The server (http_server.cpp) fills it and implements
// the exchange; nothing here knows about sockets.

#include "io/stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvic::http {

// Header fields in the order received; names compared without ASCII case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);
  // The first value of the field, or empty text.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  // Drops every field; the list keeps its storage.
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Path variables of the matched route, by name.
using PathVars = std::map<std::string, std::string, std::less<>>;

struct Request {
  std::string method;     // as sent, case kept
  std::string target;     // the request-target as sent
  std::string path;       // percent-decoded path
  std::string rawQuery;   // the query as sent, without "?"
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string body;       // filled by Exchange::ReadBody
  bool tls = false;       // arrived on the HTTPS listener
  std::string remote;     // peer address, for log lines
  PathVars vars;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  bool close = false;  // end the connection after this answer
};

// A plain-text answer in the usual form: "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff" and the body.
Response TextResponse(unsigned status, std::string body);

enum class BodyStatus {
  ok,        // Request::body holds the whole body
  tooLarge,  // the body is longer than the limit; the connection closes after the answer
  failed,    // the body could not be read; the connection is gone
};

// The byte stream of a connection taken over (io/stream.hpp).

// One request in flight on one connection.
class Exchange {
 public:
  virtual ~Exchange() = default;

  Request& request() { return request_; }
  const Request& request() const { return request_; }

  // Reads the whole body, refusing one longer than `limit` bytes before it
  // has been read.
  virtual boost::asio::awaitable<BodyStatus> ReadBody(std::size_t limit) = 0;
  // Sends the one answer of this request; a second call throws.
  virtual boost::asio::awaitable<void> Respond(Response response) = 0;
  // Hands the connection over to the caller (the socket endpoint after its
  // upgrade); the server forgets it. `leftover` receives bytes the client
  // sent after the request head.
  virtual std::unique_ptr<io::Stream> TakeOver(std::string& leftover) = 0;

  bool responded() const { return responded_; }
  bool takenOver() const { return takenOver_; }
  // The status of the answer sent; 0 while none was.
  unsigned status() const { return status_; }
  // Bytes of this request taken from the connection so far (head and body
  // as sent, chunk framing included), and bytes written for it (heads
  // included).
  std::uint64_t bytesIn() const { return bytesIn_; }
  std::uint64_t bytesOut() const { return bytesOut_; }

 protected:
  Request request_;
  bool responded_ = false;
  unsigned status_ = 0;
  std::uint64_t bytesIn_ = 0;
  std::uint64_t bytesOut_ = 0;
  bool takenOver_ = false;
};

// A handler serves a request; middlewares wrap handlers. Handlers live as long
// as the route table, so their member coroutines may keep `this`.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual boost::asio::awaitable<void> ServeHTTP(Exchange& exchange) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

// Takes the next handler and returns the handler that wraps it.
using Middleware = std::function<HandlerPtr(HandlerPtr next)>;

}  // namespace tarvic::http
