/*
 * Checks AppendResponse byte for byte, against literal text and against what Boost.Beast
 * serializes for the same Response. Written and Beast take the same response, version and close
 * flag and share one fixed date, so their results compare as whole strings. One test runs that
 * comparison over a grid of answers, versions and connection choices. The others pin a complete
 * answer and the rules of the Connection field as literals, without relying on Beast.
 */
#include "http/response_writer.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <string>

namespace tarvic::http {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kDate = "Mon, 21 Dec 2026 16:33:15 GMT";

// The output starts with 11 characters of other text because AppendResponse has to add to the
// string it is given. A writer that cleared it first would lose the first 11 bytes of its answer
// in substr(11), and the comparison would fail.
std::string Written(const Response& response, unsigned version, bool close) {
  std::string out = "left alone|";
  AppendResponse(out, response, version, close, kDate);
  return out.substr(11);
}

// What Beast's serializer sends for the same answer: the server sent
// answers this way before it wrote its own, and clients saw these bytes.
std::string Beast(const Response& response, unsigned version, bool close) {
  http::response<http::string_body> out;
  out.version(version);
  out.result(response.status);
  for (const auto& [name, value] : response.headers.Fields()) out.insert(name, value);
  // A Date the response brings itself has already been inserted above and stays; the fixed one
  // fills in only when there is none.
  if (!response.headers.Has("Date")) out.set(http::field::date, kDate);
  out.body() = response.body;
  // Derives the length field from the body, so the body must be set before. keep_alive comes after
  // version for a like reason: which Connection value it writes, or whether it writes one, depends
  // on the version.
  out.prepare_payload();
  out.keep_alive(!close);
  http::serializer<false, http::string_body> serializer(out);
  std::string text;
  boost::beast::error_code ec;
  while (!serializer.is_done()) {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      text += boost::beast::buffers_to_string(buffers);
      // Tells the serializer how much was taken. Without it next would offer the same buffers
      // again and is_done would never become true.
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return text;
}

TEST(ResponseWriter, PublishAnswerOnAKeptConnection) {
  Response ok;
  ok.headers.Set("Content-Type", "application/json");
  ok.body = "{}";
  EXPECT_EQ(Written(ok, 11, false),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: application/json\r\n"
            "Date: Mon, 21 Dec 2026 16:33:15 GMT\r\n"
            "Content-Length: 2\r\n"
            "\r\n"
            "{}");
}

TEST(ResponseWriter, SameBytesAsBeastForEveryKindOfAnswer) {
  Response text = TextResponse(401, "Not authorized\n");
  Response empty;
  empty.status = 405;
  Response redirect;
  redirect.status = 301;
  redirect.headers.Set("Location", "/apps/1/events?a=b");
  Response dated = TextResponse(200, "x");
  dated.headers.Set("Date", "earlier");
  // Blanks around a value: whatever Beast does with them, the writer must do too.
  dated.headers.Add("X-Extra", "  padded\t");
  Response noContent;
  noContent.status = 204;
  Response unknown;
  // A status with no standard reason phrase, together with a body of 70000 bytes, far larger than
  // the other answers.
  unknown.status = 599;
  unknown.body = std::string(70000, 'b');
  Response refusal = TextResponse(426, "Upgrade Required\n");
  refusal.headers.Set("Sec-Websocket-Version", "13");

  for (const Response* r : {&text, &empty, &redirect, &dated, &noContent, &unknown, &refusal}) {
    for (unsigned version : {10u, 11u}) {
      for (bool close : {false, true}) {
        EXPECT_EQ(Written(*r, version, close), Beast(*r, version, close))
            << "status " << r->status << ", HTTP/1." << version % 10 << (close ? ", closing" : ", kept");
      }
    }
  }
}

// HTTP/1.1 keeps a connection by default and HTTP/1.0 closes it, so the field appears only for the
// opposite choice. The searched text ends in the blank line, which also fixes Connection as the
// last field.
TEST(ResponseWriter, ConnectionFieldSaysWhatTheVersionDoesNotImply) {
  Response r;
  EXPECT_EQ(Written(r, 11, false).find("Connection"), std::string::npos);
  EXPECT_NE(Written(r, 11, true).find("Connection: close\r\n\r\n"), std::string::npos);
  EXPECT_NE(Written(r, 10, false).find("Connection: keep-alive\r\n\r\n"), std::string::npos);
  EXPECT_EQ(Written(r, 10, true).find("Connection"), std::string::npos);
  EXPECT_EQ(Written(r, 10, true).rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
}

}  // namespace
}  // namespace tarvic::http
