/*
 * Feeds a method and a header list to CheckHandshake and compares its verdict, accept value,
 * status and failure text with exact expectations. The refusal table starts from one valid list,
 * kGood, and derives its faulty variants through Without and With, so a row differs from a good
 * request only in what it names. AcceptValue is pinned to a fixed pair first, because a later test
 * uses it to compute what it expects. The texts of the 101 answer and of the refusal phrases are
 * compared whole.
 */
#include "protocol/websocket_handshake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvic::protocol {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The base of the refusal table: it must stay acceptable as it is, or a row would be refused for a
// reason other than the one it states.
const Fields kGood = {
    {"Host", "localhost"},
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

// Takes the list by value, so kGood stays intact for the next case. Names are compared exactly
// here, case included, and every field of that name goes; a name that is not there leaves the list
// as it was.
Fields Without(Fields fields, const std::string& name) {
  std::erase_if(fields, [&](const auto& field) { return field.first == name; });
  return fields;
}

// Removing the name first leaves one field of it rather than a second line beside the old one. The
// new field goes to the end, so the order of the list changes too.
Fields With(Fields fields, const std::string& name, const std::string& value) {
  fields = Without(std::move(fields), name);
  fields.emplace_back(name, value);
  return fields;
}

TEST(WsHandshake, AcceptValueOfTheRfcSampleKey) {
  EXPECT_EQ(AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsHandshake, AcceptsUsualRequests) {
  // Field names and tokens match in any case, "Upgrade" is found inside a comma-separated list,
  // and an unrelated field does no harm.
  const Fields browserLike = {
      {"connection", "keep-alive, Upgrade"},
      {"UPGRADE", "WebSocket"},
      {"sec-websocket-version", "13"},
      {"sec-websocket-key", " dGhlIHNhbXBsZSBub25jZQ== "},
      {"Origin", "https://elsewhere.example"},
  };
  // A token may stand on any line of a repeated field and anywhere in its list: "upgrade" is on
  // the second Connection line between a blank and a tab, and 13 comes after 8.
  const Fields tokensOnSeveralLines = {
      {"Connection", "keep-alive"},
      {"Connection", " upgrade\t"},
      {"Upgrade", "h2c"},
      {"Upgrade", "foo,websocket"},
      {"Sec-WebSocket-Version", "8, 13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
  };
  for (const Fields& fields : {kGood, browserLike, tokensOnSeveralLines}) {
    const HandshakeCheck check = CheckHandshake("GET", fields);
    EXPECT_TRUE(check.ok) << check.failure;
    // One value fits all three lists because the blanks around the key in browserLike are dropped
    // before the accept value is computed; hashing them too would give another result.
    EXPECT_EQ(check.accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  }
}

TEST(WsHandshake, AcceptsEveryKeyOf16Bytes) {
  // 16 bytes are 128 bits, and 22 base64 characters hold 132, so the last character before the
  // padding must end in four zero bits: w is 110000 and g is 100000. The keys also bring in both
  // symbols of the standard alphabet, + and /.
  for (const char* key : {"AAAAAAAAAAAAAAAAAAAAAA==", "/////////////////////w==", "+/+/+/+/+/+/+/+/+/+/+g=="}) {
    const HandshakeCheck check = CheckHandshake("GET", With(kGood, "Sec-WebSocket-Key", key));
    EXPECT_TRUE(check.ok) << key << ": " << check.failure;
    EXPECT_EQ(check.accept, AcceptValue(key));
  }
}

TEST(WsHandshake, RefusalsInOrder) {
  const std::string notWs = "websocket: the client is not using the websocket protocol: ";
  const std::string noConnection = notWs + "'upgrade' token not found in 'Connection' header";
  const std::string noUpgrade = notWs + "'websocket' token not found in 'Upgrade' header";
  const std::string notGet = notWs + "request method is not GET";
  // The message spells the header "Sec-Websocket-Version", unlike the field name in kGood; the
  // comparison is exact, so that spelling counts.
  const std::string badVersion = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  const std::string noKey = "websocket: not a websocket handshake: `Sec-WebSocket-Key' header is missing or blank";
  // The length rows count decoded bytes: 20 characters give 15, 24 with one pad give 17, and 24
  // without a pad give 18. In the row with unused bits, R is 010001 where Q is 010000: only a bit
  // beyond the 128th differs, yet the key is refused.
  const std::string badKey = "websocket: not a websocket handshake: `Sec-WebSocket-Key' header is not 16 bytes in base64";
  const auto key = [](const char* value) { return With(kGood, "Sec-WebSocket-Key", value); };
  struct Case {
    // Printed when an expectation fails, to tell the rows of the loop apart.
    const char* name;
    std::string method;
    Fields fields;
    // 405 belongs to the method check alone; a missing or wrong header gives 400.
    unsigned status;
    std::string failure;
  } cases[] = {
      {"no Connection", "GET", Without(kGood, "Connection"), 400, noConnection},
      {"Connection without the token", "GET", With(kGood, "Connection", "keep-alive, upgrades"), 400, noConnection},
      {"no Upgrade", "GET", Without(kGood, "Upgrade"), 400, noUpgrade},
      {"other protocol", "GET", With(kGood, "Upgrade", "h2c"), 400, noUpgrade},
      {"POST", "POST", kGood, 405, notGet},
      {"lower-case get", "get", kGood, 405, notGet},
      {"no version", "GET", Without(kGood, "Sec-WebSocket-Version"), 400, badVersion},
      {"version 8", "GET", With(kGood, "Sec-WebSocket-Version", "8"), 400, badVersion},
      {"no key", "GET", Without(kGood, "Sec-WebSocket-Key"), 400, noKey},
      {"blank key", "GET", With(kGood, "Sec-WebSocket-Key", "  "), 400, noKey},
      {"key of 15 bytes", "GET", key("dGhlIHNhbXBsZSBub25j"), 400, badKey},
      {"key of 17 bytes", "GET", key("dGhlIHNhbXBsZSBub25jZQE="), 400, badKey},
      {"key of 18 bytes", "GET", key("dGhlIHNhbXBsZSBub25jZQEB"), 400, badKey},
      {"key without padding", "GET", key("dGhlIHNhbXBsZSBub25jZQ"), 400, badKey},
      {"key with one pad", "GET", key("dGhlIHNhbXBsZSBub25jZQ="), 400, badKey},
      {"key padded with other characters", "GET", key("dGhlIHNhbXBsZSBub25jZQAA"), 400, badKey},
      {"key outside the alphabet", "GET", key("dGhlIHNhbXBsZSBub25j*Q=="), 400, badKey},
      {"key in the URL-safe alphabet", "GET", key("dGhlIHNhbXBsZSBub25j_Q=="), 400, badKey},
      {"key with a blank inside", "GET", key("dGhlIHNhbXBsZSBub25j Q=="), 400, badKey},
      {"key with unused bits set", "GET", key("dGhlIHNhbXBsZSBub25jZR=="), 400, badKey},
      {"any text", "GET", key("hello"), 400, badKey},
      // Two faults: the earlier check decides.
      {"no Connection, POST", "POST", Without(kGood, "Connection"), 400, noConnection},
      {"no Upgrade, no key", "GET", Without(Without(kGood, "Upgrade"), "Sec-WebSocket-Key"), 400, noUpgrade},
      {"POST, version 8", "POST", With(kGood, "Sec-WebSocket-Version", "8"), 405, notGet},
      {"version 8, no key", "GET", Without(With(kGood, "Sec-WebSocket-Version", "8"), "Sec-WebSocket-Key"), 400,
       badVersion},
  };
  for (const Case& c : cases) {
    const HandshakeCheck check = CheckHandshake(c.method, c.fields);
    EXPECT_FALSE(check.ok) << c.name;
    EXPECT_EQ(check.status, c.status) << c.name;
    EXPECT_EQ(check.failure, c.failure) << c.name;
  }
}

TEST(WsHandshake, Answers) {
  // The empty line at the end closes the header block; without it a client would go on waiting for
  // more fields.
  EXPECT_EQ(SwitchingProtocolsAnswer("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "\r\n");
  EXPECT_EQ(RefusalReasonPhrase(400), "Bad Request");
  EXPECT_EQ(RefusalReasonPhrase(405), "Method Not Allowed");
  EXPECT_EQ(RefusalReasonPhrase(500), "Internal Server Error");
}

}  // namespace
}  // namespace tarvic::protocol
