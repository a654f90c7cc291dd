#include "utils/utils.hpp"

#include "utils/random.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <charconv>

namespace tarvic::utils {

namespace {

std::string LowerHex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

// OpenSSL looks algorithms up (under a lock shared by all threads) each
// time one is named; each thread keeps its contexts and reuses them.
struct MACContext {
  // Leaves ctx null when HMAC cannot be fetched or the digest is refused; HashMAC tests for that
  // and takes the one-shot path.
  MACContext() {
    if (EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
      ctx = EVP_MAC_CTX_new(mac);
      // The context holds its own reference to the algorithm, so this one can be dropped at once.
      EVP_MAC_free(mac);
    }
    // The parameter takes a mutable char pointer, hence an array and not a literal; the length 0
    // below makes OpenSSL measure the string.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~MACContext() {
    OPENSSL_cleanse(key.data(), key.size());
    EVP_MAC_CTX_free(ctx);
  }
  // Starts a MAC under `secret`. Keying hashes the key's two pads; a
  // context started again under the key it last had reuses them.
  bool Init(std::string_view secret) {
    // A null key tells OpenSSL to keep the one already set. The test of keyed matters for an empty
    // secret, which equals the initial empty key although nothing has been set yet.
    if (keyed && key == secret) return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;
    // After a failure keyed is false while key still holds the older text, so the next call sets
    // its key in full even if the secret matches.
    keyed = EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), nullptr) == 1;
    if (keyed) {
      // Wipes the old secret before assign, which may move to a larger buffer and release this one
      // with its bytes in place.
      OPENSSL_cleanse(key.data(), key.size());
      key.assign(secret);
    }
    return keyed;
  }
  EVP_MAC_CTX* ctx = nullptr;
  std::string key;  // the last key, when keyed
  bool keyed = false;
};

// Either pointer may be null after construction; MD5Hex checks both, and the free functions accept
// null.
struct DigestContext {
  DigestContext() : md(EVP_MD_fetch(nullptr, "MD5", nullptr)), ctx(EVP_MD_CTX_new()) {}
  ~DigestContext() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  EVP_MD* md;
  EVP_MD_CTX* ctx;
};

}  // namespace

std::string HashMAC(std::string_view message, std::string_view key) {
  // One context per thread needs no lock. Nothing suspends between Init and the final call, so
  // coroutines sharing a thread cannot mix their messages.
  thread_local MACContext mac;
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (!mac.ctx || !mac.Init(key) ||
      EVP_MAC_update(mac.ctx, bytes, message.size()) != 1 ||
      EVP_MAC_final(mac.ctx, digest, &length, sizeof digest) != 1) {
    // Starts over from the whole message, whichever step failed. HMAC reports its length as
    // unsigned int and EVP_MAC_final as size_t, hence the second variable.
    unsigned int one = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes, message.size(), digest, &one);
    length = one;
  }
  return LowerHex(digest, static_cast<unsigned int>(length));
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; texts of different length return at once.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string GenerateSessionID() {
  // The bound is exclusive, so the largest draw is 2147483646. A failure of the random source
  // leaves here as the exception RandomInt31n throws.
  constexpr std::int32_t kBound = 2147483647;
  std::int32_t first = RandomInt31n(kBound);
  std::int32_t second = RandomInt31n(kBound);
  return std::to_string(first) + "." + std::to_string(second);
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  // Takes off one sign at most, so "+-5" fails the digit check below; without that check,
  // from_chars would read the "-5" left once the plus is dropped.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  // from_chars accepts a leading minus but no plus: "+007" is passed as "007" and gives 7, while
  // "-5" goes in whole.
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Overflow arrives as an error code: 9223372036854775807 parses, and one more gives nullopt.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::string MD5Hex(std::string_view bytes) {
  thread_local DigestContext md5;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!md5.md || !md5.ctx || EVP_DigestInit_ex(md5.ctx, md5.md, nullptr) != 1 ||
      EVP_DigestUpdate(md5.ctx, bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(md5.ctx, digest, &length) != 1) {
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  }
  return LowerHex(digest, length);
}

bool IsChannelNameValid(std::string_view channel) {
  if (channel.empty()) return false;
  for (char c : channel) {
    // Explicit ranges keep the answer independent of the locale, and each byte of a non-ASCII
    // character is refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '=' || c == '@' || c == ',' || c == '.' || c == ';';
    if (!ok) return false;
  }
  return true;
}

bool IsPresenceChannel(std::string_view channel) { return channel.starts_with("presence-"); }
bool IsPrivateChannel(std::string_view channel) { return channel.starts_with("private-"); }
bool IsEncryptedChannel(std::string_view channel) { return channel.starts_with("private-encrypted-"); }
bool IsCacheChannel(std::string_view channel) {
  return channel.starts_with("cache-") || channel.starts_with("private-cache-") ||
         channel.starts_with("private-encrypted-cache-") || channel.starts_with("presence-cache-");
}
bool IsClientEvent(std::string_view event) { return event.starts_with("client-"); }

namespace {

// Unicode White_Space, as the protocol's trimming understands it.
bool IsSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the sequence starting at `p`; returns its length, 0 if invalid.
std::size_t DecodeAt(std::string_view s, std::size_t p, char32_t& c) {
  // Bytes are read as unsigned, since a signed char would make those from 0x80 up negative and
  // spoil the comparisons.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(p);
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  // The lead byte gives the length; a continuation byte (0x80 to 0xBF) in its place gives 0, as
  // does a sequence cut off by the end of the text.
  std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (n == 0 || p + n > s.size()) return 0;
  // Keeps the lead's payload bits. For E3 80 80 the mask is 0x0F, leaving 3; two shifts by six
  // bits make 0x3000, the ideographic space.
  c = lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(p + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(p + i) & 0x3F);
  }
  return n;
}

// The start of the last code point ending at `end`.
std::size_t LastStart(std::string_view s, std::size_t end) {
  // Needs end above 0, which TrimSpace ensures. Steps back over three continuation bytes at most,
  // the longest tail a code point has.
  std::size_t p = end - 1;
  while (p > 0 && end - p < 4 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return p;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t n = DecodeAt(text, begin, c);
    if (n == 0 || !IsSpace(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = LastStart(text, end);
    char32_t c;
    std::size_t n = DecodeAt(text, start, c);
    // The sequence must end exactly at end: for a space followed by a stray 0x80, LastStart lands
    // on the space, whose length 1 falls short, and trimming stops. This also keeps end from
    // passing below begin.
    if (n == 0 || start + n != end || !IsSpace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%41" passes with i = 0 and size 3, while "%4" is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexValue(text[i + 1]);
    int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop steps past the percent sign's place. Decoded output is not
    // scanned again, so "%2541" gives "%41".
    i += 2;
  }
  return out;
}

std::string LowerFirst(std::string text) {
  // std::tolower is undefined for negative values, hence the cast to unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace tarvic::utils
