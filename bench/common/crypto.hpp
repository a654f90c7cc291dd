// The hashes the bench tools need, over OpenSSL: HMAC-SHA256 and MD5 in
// lowercase hex for signed API requests and channel auth, and the
// Sec-WebSocket-Accept value of a handshake.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace bench::crypto {

inline std::string Hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

inline std::string HmacSha256Hex(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
       &n);
  return Hex(mac, n);
}

inline std::string Md5Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  return Hex(md, n);
}

// Reusable contexts for the publisher's hot path: OpenSSL 3's one-shot
// calls look the algorithm up on every call, which costs more than hashing
// a short request. One object per thread.
class Signer {
 public:
  explicit Signer(std::string_view key) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    keyed_ = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(keyed_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
    md5_ = EVP_MD_fetch(nullptr, "MD5", nullptr);
    mdctx_ = EVP_MD_CTX_new();
  }
  ~Signer() {
    EVP_MD_CTX_free(mdctx_);
    EVP_MD_free(md5_);
    EVP_MAC_CTX_free(keyed_);
    EVP_MAC_free(mac_);
  }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string HmacSha256Hex(std::string_view text) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed_);
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t n = 0;
    EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EVP_MAC_final(ctx, out, &n, sizeof out);
    EVP_MAC_CTX_free(ctx);
    return Hex(out, n);
  }

  std::string Md5Hex(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestInit_ex2(mdctx_, md5_, nullptr);
    EVP_DigestUpdate(mdctx_, text.data(), text.size());
    EVP_DigestFinal_ex(mdctx_, md, &n);
    return Hex(md, n);
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* keyed_ = nullptr;
  EVP_MD* md5_ = nullptr;
  EVP_MD_CTX* mdctx_ = nullptr;
};

// base64(SHA-1(key + the RFC 6455 GUID)).
inline std::string WebSocketAccept(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[SHA_DIGEST_LENGTH];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int len = EVP_EncodeBlock(out, md, int(n));
  return std::string(reinterpret_cast<const char*>(out), std::size_t(len));
}

}  // namespace bench::crypto
