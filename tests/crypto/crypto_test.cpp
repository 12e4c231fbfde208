/*
 * Checks SHA-256, HMAC-SHA-256, random bytes and Ed25519 verification, mostly against published
 * vectors. Digests, MACs and random bytes come back raw in a result that may hold an error
 * instead, so the tests assert success before they dereference it. Ed25519 goes the other way:
 * kVectors holds hex, unhex turns it into raw bytes, and the verifier answers yes or no. The
 * refusal test alters a vector that the acceptance test shows to be valid.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "crypto/crypto.hpp"
#include "support/strings.hpp"

using namespace brisvane;

namespace {

// Reads two digits at a time in base 16, so "72" becomes the single byte 0x72 ('r'). An odd last
// digit is dropped, and a pair such as "zz" makes stoi throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Sha256, KnownDigests) {
  // The 56-byte message needs a second block: with the padding byte and the 8-byte length it comes
  // to 65 bytes, one more than a block holds.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto d = crypto::sha256(c.in);
    ASSERT_TRUE(d) << d.error().msg;
    EXPECT_EQ(support::hexEncode(*d), c.want) << c.in.size() << " bytes";
  }
}

// RFC 4231, test cases 1, 2, 3 and 6 (a key longer than a block), and the empty key.
TEST(HmacSha256, KnownMacs) {
  struct Case {
    std::string key, data;
    const char* want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    auto m = crypto::hmacSha256(c.key, c.data);
    ASSERT_TRUE(m) << m.error().msg;
    EXPECT_EQ(support::hexEncode(*m), c.want) << c.key.size() << "-byte key";
  }
}

TEST(Random, GivesTheBytesAskedForAndNeverTheSameTwice) {
  std::set<std::string> seen;
  for (std::size_t n : {0u, 1u, 16u, 32u, 100000u}) {
    auto r = crypto::randomBytes(n);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->size(), n);
    if (n >= 16) {
      EXPECT_TRUE(seen.insert(*r).second);
    }
  }
  auto big = crypto::randomBytes(100000);
  ASSERT_TRUE(big);
  std::array<int, 256> counts{};
  // The unsigned type matters: a plain char can be signed, and a byte from 0x80 up would then
  // index before the array.
  for (unsigned char c : *big) ++counts[c];
  // About 390 of each byte value; a broken source (zeros, a short cycle) is far off.
  for (int n : counts) {
    // The standard deviation is about 20, so both limits lie some seven deviations or more from
    // the mean, too far for chance to trip them.
    EXPECT_GT(n, 250);
    EXPECT_LT(n, 550);
  }
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Vector {
  const char* key;
  const char* msg;
  const char* sig;
};
const Vector kVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, AcceptsTheRfcVectors) {
  // The call takes key, signature, message, while Vector lists the message second; all are
  // strings, so a swap would still compile.
  for (const auto& v : kVectors) EXPECT_TRUE(crypto::ed25519Verify(unhex(v.key), unhex(v.sig), unhex(v.msg))) << v.key;
}

TEST(Ed25519, RefusesAnyChangeAndWrongSizes) {
  const auto& v = kVectors[1];
  std::string key = unhex(v.key), sig = unhex(v.sig), msg = unhex(v.msg);
  // Each row changes one input and keeps the other two, so a refusal can only come from that
  // change. The lambda flips a bit in a copy, which leaves sig intact for the later rows.
  struct Case {
    const char* what;
    std::string key, sig, msg;
  } cases[] = {
      {"other message", key, sig, "s"},
      {"longer message", key, sig, msg + "x"},
      {"other key", unhex(kVectors[0].key), sig, msg},
      {"signature bit", key, [&] { auto s = sig; s[10] ^= 1; return s; }(), msg},
      {"short signature", key, sig.substr(0, 63), msg},
      {"long signature", key, sig + "x", msg},
      {"short key", key.substr(0, 31), sig, msg},
      {"empty key", "", sig, msg},
      {"key of zeros", std::string(32, '\0'), sig, msg},
  };
  for (const auto& c : cases) EXPECT_FALSE(crypto::ed25519Verify(c.key, c.sig, c.msg)) << c.what;
}

}  // namespace
