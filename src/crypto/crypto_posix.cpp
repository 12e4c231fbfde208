/*
 * Hashes, signs, draws random bytes and checks Ed25519 signatures through OpenSSL's EVP, HMAC and
 * RAND calls. The one-shot functions keep no state between calls, while Sha256 carries one EVP
 * context from its constructor through update() to finish(). Digests come back as raw bytes in a
 * std::string, not as hex text.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "crypto/crypto.hpp"

namespace brisvane::crypto {

namespace {
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

support::Result<std::string> sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The length test makes a digest of another size a failure, so callers can rely on 32 bytes.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    return support::fail("SHA-256 indisponible");
  return std::string(reinterpret_cast<const char*>(md), len);
}

support::Result<std::string> hmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() takes the key length as an int, so a longer key is refused before the cast could change
  // its length.
  if (key.size() > INT_MAX ||
      !HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), md, &len) || len != 32)
    return support::fail("HMAC-SHA256 indisponible");
  return std::string(reinterpret_cast<const char*>(md), len);
}

Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // After a failure here state_ may be null; failed_ then keeps update() and finish() from
  // touching it.
  failed_ = !ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1;
  state_ = ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

void Sha256::update(std::string_view data) {
  if (!failed_ && !data.empty())
    failed_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), data.data(), data.size()) != 1;
}

support::Result<std::string> Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (failed_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), md, &len) != 1 || len != 32) {
    failed_ = true;
    return support::fail("SHA-256 indisponible");
  }
  // The context is spent once finalised: a later update() does nothing and a second finish()
  // returns the error.
  failed_ = true;  // once only
  return std::string(reinterpret_cast<const char*>(md), len);
}

support::Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t off = 0; off < n;) {
    // RAND_bytes counts in int, so a larger request is split: INT_MAX + 10 bytes take one call of
    // INT_MAX and one of 10.
    int chunk = static_cast<int>(std::min<std::size_t>(n - off, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + off), chunk) != 1)
      return support::fail("source aléatoire indisponible");
    off += static_cast<std::size_t>(chunk);
  }
  return out;
}

bool ed25519Verify(std::string_view key, std::string_view sig, std::string_view msg) {
  if (key.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(key), key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; the message must then go
  // through the one-shot EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Comparing with 1 makes errors, which may be negative, count as a refusal too.
  return EVP_DigestVerify(ctx.get(), bytes(sig), sig.size(), bytes(msg), msg.size()) == 1;
}

}  // namespace brisvane::crypto
