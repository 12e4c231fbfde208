/*
 * Does the same work with two Windows libraries: BCrypt hashes and supplies random bytes,
 * libsodium computes HMACs and checks Ed25519 signatures. The BCrypt hashing paths share one
 * lazily opened SHA-256 provider, and each hash object made from it belongs to one call or to one
 * Sha256 instance. Lengths that BCrypt takes as a 32-bit ULONG are fed in pieces of at most kChunk
 * bytes. The libsodium functions run sodium_init() before their first use of the library.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <bcrypt.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "crypto/crypto.hpp"

namespace brisvane::crypto {

namespace {
// NTSTATUS is signed, and its error and warning codes have the top bit set, so they read as
// negative.
bool ok(NTSTATUS s) { return s >= 0; }

// One algorithm provider for the whole program; its hash objects are made per call.
BCRYPT_ALG_HANDLE sha256Provider() {
  // The static is set once, even when threads race to the first call. A failed opening is
  // remembered as null, so later calls fail as well instead of trying again.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!ok(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return alg;
}

// 1 GiB, which fits a ULONG: 2.5 GiB of input goes through as 1 GiB, 1 GiB and 0.5 GiB.
constexpr ULONG kChunk = 1u << 30;
}  // namespace

support::Result<std::string> sha256(std::string_view data) {
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  if (!alg) return support::fail("SHA-256 indisponible");
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!ok(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) return support::fail("SHA-256 indisponible");
  bool good = true;
  for (std::size_t off = 0; good && off < data.size();) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size() - off, kChunk));
    // BCryptHashData has a non-const parameter but just reads the input, hence the const_cast.
    good = ok(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)), n, 0));
    off += n;
  }
  std::string out(32, '\0');
  // An earlier failure skips the finishing step, yet control still reaches the destroy call below,
  // so the hash object is released on both outcomes.
  good = good && ok(::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), 32, 0));
  ::BCryptDestroyHash(hash);
  if (!good) return support::fail("SHA-256 indisponible");
  return out;
}

support::Result<std::string> hmacSha256(std::string_view key, std::string_view data) {
  // sodium_init() gives 0 the first time, 1 when already initialised and -1 on failure, so both
  // functions that call it can accept 0 and above.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return support::fail("HMAC-SHA256 indisponible");
  crypto_auth_hmacsha256_state state;
  std::string out(crypto_auth_hmacsha256_BYTES, '\0');
  if (crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size()) != 0 ||
      crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 0 ||
      crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(out.data())) != 0)
    return support::fail("HMAC-SHA256 indisponible");
  return out;
}

Sha256::Sha256() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  BCRYPT_ALG_HANDLE alg = sha256Provider();
  failed_ = !alg || !ok(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  // Stays null when creation failed, which is what the destructor tests.
  state_ = hash;
}

Sha256::~Sha256() {
  if (state_) ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_));
}

void Sha256::update(std::string_view data) {
  for (std::size_t off = 0; !failed_ && off < data.size();) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size() - off, kChunk));
    failed_ = !ok(::BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_),
                                   reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)), n, 0));
    off += n;
  }
}

support::Result<std::string> Sha256::finish() {
  std::string out(32, '\0');
  if (failed_ || !ok(::BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_), reinterpret_cast<PUCHAR>(out.data()),
                                        32, 0))) {
    failed_ = true;
    return support::fail("SHA-256 indisponible");
  }
  // The hash object cannot take more data now. Raising failed_ blocks later calls, while the
  // destructor still releases the handle.
  failed_ = true;  // once only
  return out;
}

support::Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t off = 0; off < n;) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n - off, kChunk));
    // A null algorithm handle is valid here because of the system-preferred flag.
    if (!ok(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + off), chunk,
                              BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return support::fail("source aléatoire indisponible");
    off += chunk;
  }
  return out;
}

bool ed25519Verify(std::string_view key, std::string_view sig, std::string_view msg) {
  // libsodium receives bare pointers for the key and the signature, so their sizes must be checked
  // before the call.
  if (key.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES) return false;
  static const bool ready = sodium_init() >= 0;
  if (!ready) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

}  // namespace brisvane::crypto
