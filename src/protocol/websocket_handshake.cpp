/*
 * Decides whether a request may become a WebSocket and builds the text of the answer.
 * CheckHandshake runs the header checks in a fixed order and returns at the first failure through
 * Refuse; when all pass, it hashes the client's key with AcceptValue. The caller then hands that
 * value to SwitchingProtocolsAnswer, or looks up the refusal's phrase by its status. Nothing is
 * kept between calls.
 */
#include "protocol/websocket_handshake.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <utility>

namespace tarvic::protocol {
namespace {

// Fixed by the RFC and hashed byte for byte: a client computes the same value and drops the
// connection when the answer differs.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Strips the spaces and tabs HTTP allows around a value. The result views the caller's text and
// owns nothing.
std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folds A-Z only, whatever the process locale; other bytes must match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// RFC 6455 4.2.1: the key is 16 bytes in base64, 24 characters with "=="
// at the end. 16 bytes leave 4 bits of the 22nd character unused; a real
// encoder writes them 0, so that character is one of A, Q, g, w.
bool IsKeyOf16Bytes(std::string_view key) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The length is tested first, since substr(22) throws on a text shorter than 22 and key[21] must
  // exist below.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  if (key.substr(0, 22).find_first_not_of(alphabet) != std::string_view::npos) return false;
  return std::string_view("AQgw").find(key[21]) != std::string_view::npos;
}

// The first value of the field, or empty text.
std::string_view FirstValue(HeaderFields headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (EqualsIgnoringCase(field, name)) return value;
  }
  return {};
}

// Leaves `ok` false and `accept` empty.
HandshakeCheck Refuse(unsigned status, std::string failure) {
  HandshakeCheck check;
  check.status = status;
  check.failure = std::move(failure);
  return check;
}

}  // namespace

bool HeaderListsToken(HeaderFields headers, std::string_view name, std::string_view token) {
  for (const auto& [field, value] : headers) {
    if (!EqualsIgnoringCase(field, name)) continue;
    std::string_view line = value;
    while (true) {
      const auto comma = line.find(',');
      // Without a comma, `comma` is npos and substr takes the rest of the line. "keep-alive,
      // Upgrade" is tried as "keep-alive", then as "Upgrade" once the blank is trimmed. Whole
      // tokens are compared, so "upgrade2" does not match.
      if (EqualsIgnoringCase(Trim(line.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return false;
}

HandshakeCheck CheckHandshake(std::string_view method, HeaderFields headers) {
  constexpr std::string_view notWebsocket = "websocket: the client is not using the websocket protocol: ";
  if (!HeaderListsToken(headers, "Connection", "upgrade")) {
    return Refuse(400, std::string(notWebsocket) + "'upgrade' token not found in 'Connection' header");
  }
  if (!HeaderListsToken(headers, "Upgrade", "websocket")) {
    return Refuse(400, std::string(notWebsocket) + "'websocket' token not found in 'Upgrade' header");
  }
  // The method is compared with its case, unlike the header names and tokens.
  if (method != "GET") {
    return Refuse(405, std::string(notWebsocket) + "request method is not GET");
  }
  if (!HeaderListsToken(headers, "Sec-Websocket-Version", "13")) {
    return Refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  // Only the first key field is read, and the blanks are trimmed here because the same view is
  // hashed below; a stray space would change the accept value.
  const std::string_view key = Trim(FirstValue(headers, "Sec-Websocket-Key"));
  if (key.empty()) {
    return Refuse(400, "websocket: not a websocket handshake: `Sec-WebSocket-Key' header is missing or blank");
  }
  if (!IsKeyOf16Bytes(key)) {
    return Refuse(400, "websocket: not a websocket handshake: `Sec-WebSocket-Key' header is not 16 bytes in base64");
  }
  HandshakeCheck check;
  check.ok = true;
  check.accept = AcceptValue(key);
  return check;
}

// Hashes the key as the base64 text it arrived in, not the 16 bytes it stands for. Returns empty
// text when OpenSSL cannot compute the digest.
std::string AcceptValue(std::string_view key) {
  std::string input;
  input.reserve(key.size() + kGuid.size());
  input.append(key).append(kGuid);

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestSize = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &digestSize, EVP_sha1(), nullptr) != 1) {
    return {};
  }
  // Base64 of a 20-byte digest: 28 characters, plus the terminating NUL.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
  // The returned length leaves out the terminating NUL, so the string holds just the 28
  // characters.
  const int length = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digestSize));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

std::string SwitchingProtocolsAnswer(std::string_view accept) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  // The first line break ends the accept field, the second is the empty line that closes the head.
  answer.append(accept).append("\r\n\r\n");
  return answer;
}

std::string_view RefusalReasonPhrase(unsigned status) {
  switch (status) {
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return {};
  }
}

}  // namespace tarvic::protocol
