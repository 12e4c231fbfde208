#pragma once
// The worker's cryptography: SHA-256, HMAC-SHA256, the system's random source and Ed25519
// verification. OpenSSL's libcrypto on Linux (crypto_posix.cpp); on Windows BCrypt for SHA-256
// and random and libsodium for HMAC and Ed25519 (crypto_windows.cpp).
#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace brisvane::crypto {

// The 32-byte SHA-256 digest of data.
support::Result<std::string> sha256(std::string_view data);

// The 32-byte HMAC-SHA256 of data under key (any length).
support::Result<std::string> hmacSha256(std::string_view key, std::string_view data);

// SHA-256 over data given piece by piece: update() each piece, then finish() once for the
// 32-byte digest. A failure of the system's library shows at finish().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  support::Result<std::string> finish();

 private:
  void* state_ = nullptr;  // the library's hashing state
  bool failed_ = false;
};

// n bytes from the system's cryptographic random source.
support::Result<std::string> randomBytes(std::size_t n);

// True when sig (64 bytes) is key's (32 bytes) Ed25519 signature of msg; false for anything
// else, keys and signatures of the wrong size included.
bool ed25519Verify(std::string_view key, std::string_view sig, std::string_view msg);

}  // namespace brisvane::crypto
