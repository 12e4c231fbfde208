// The test's release signer on libsodium (the Windows build has no OpenSSL).
#include <sodium.h>

#include <stdexcept>

#include "support/base64.hpp"
#include "support/strings.hpp"
#include "testsupport/updates.hpp"

namespace brisvane::testsupport {

struct ReleaseSigner::Impl {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];  // the 32-byte seed, then the public key
  ~Impl() { sodium_memzero(sk, sizeof sk); }
};

namespace {
std::string_view bytes(const unsigned char* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }
}  // namespace

ReleaseSigner::ReleaseSigner() : impl_(std::make_unique<Impl>()) {
  if (sodium_init() < 0 || crypto_sign_keypair(impl_->pk, impl_->sk) != 0)
    throw std::runtime_error("Ed25519 key generation failed");
}

ReleaseSigner::~ReleaseSigner() = default;

std::string ReleaseSigner::publicKey() const { return support::base64Encode(bytes(impl_->pk, sizeof impl_->pk)); }

std::string ReleaseSigner::privateKeyPEM() const {
  // PKCS#8 of an Ed25519 key (RFC 8410): a fixed header, then the 32-byte seed.
  static const unsigned char kHeader[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70,
                                          0x04, 0x22, 0x04, 0x20};
  std::string der(bytes(kHeader, sizeof kHeader));
  der += bytes(impl_->sk, crypto_sign_SEEDBYTES);
  std::string b64 = support::base64Encode(der);
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END PRIVATE KEY-----\n";
}

std::string ReleaseSigner::sign(std::string_view message) const {
  unsigned char sig[crypto_sign_BYTES];
  if (crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           impl_->sk) != 0)
    throw std::runtime_error("Ed25519 signing failed");
  return support::base64Encode(bytes(sig, sizeof sig));
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(md, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return support::hexEncode(bytes(md, sizeof md));
}

}  // namespace brisvane::testsupport
