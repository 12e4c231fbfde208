/*
 * Checks reading the update manifest, comparing versions, verifying signatures and downloading a
 * new executable, all against a local HTTP server. The fixture publishes signed files on a fake
 * site; toFile turns what the site published into the record a manifest carries, and that record
 * goes to Fetch, VerifySignature or Download. Download runs expect the new bytes beside the
 * executable under ".new", and expect a refusal to leave no such file there. Request counts on the
 * shared server show whether a call was refused before or after it went to the network. Error
 * texts are compared word for word in French, so rewording one in the updater breaks these tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/json.hpp"
#include "files.hpp"
#include "testsupport/tempdir.hpp"
#include "testsupport/updates.hpp"
#include "update/update.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
using support::Token;
namespace fs = std::filesystem;
using updatetest::slurp;
using updatetest::spit;

namespace {

// Part of what is signed as well as the key into the manifest's files, so publishing and verifying
// must use the same value.
constexpr const char* kBuildKind = "linux-amd64-gui";
// VerifySignature and Download must both give this text, whether the version, the build kind, the
// name, the digest, the signature or the signer is wrong.
constexpr const char* kSigRefused = "signature invalide : fichier refusé";

// Fills update::File by position: name, url, sha256, size, sig. Four of the five are strings or
// string-like, so swapping two would still compile and would show up only as refused signatures.
update::File toFile(const testsupport::PublishedFile& p) {
  return update::File{p.name, p.url, p.sha256, p.size, p.sig};
}

// Waits (generously) until the server has seen a request for path.
bool seen(const testsupport::HttpServer& server, const std::string& path) {
  // A thousand sleeps of 10 ms give at least ten seconds before giving up. The bound lets the
  // waiting thread end, and be joined, even if the request never comes.
  for (int i = 0; i < 1000 && server.count(path) == 0; ++i) std::this_thread::sleep_for(10ms);
  return server.count(path) > 0;
}

// A folder with a stand-in executable, and the update site beside it.
struct UpdateTest : ::testing::Test {
  // Members are built in the order they are declared, and later ones read earlier ones: site needs
  // server, both paths need dir, key needs site. Reordering them would use members before they
  // exist.
  testsupport::TempDataDir dir;
  testsupport::HttpServer server;
  testsupport::FakeUpdates site{server};
  fs::path exe = dir.path() / "brisvane-worker";
  fs::path fresh = dir.path() / "brisvane-worker.new";
  std::string key = site.signer.publicKey();
  // The literal is split after \x7f because the E of ELF is itself a hex digit and would be read
  // into the escape. The explicit length carries the content past the embedded zero byte, and the
  // CR LF pair and the 0xff byte would expose any text-mode handling on the way to disk.
  std::string bytes = std::string("\x7f" "ELF new build\r\n\0\xff tail", 22);

  // Gives the executable known content, so the download tests can show that it was not touched.
  void SetUp() override { spit(exe, "old build"); }
};

TEST(Version, Older) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  // The pairs pin down the parsing. One leading v is dropped, so "vv1" reads as 0.0.0. A hyphen
  // ends the version: "2-beta.7" is 2.0.0 and thus older than 2.0.1. Otherwise a part keeps its
  // leading digits and reading goes on: "1.2rc.3" equals 1.2.3, and "1.x.2" is 1.0.2, not older
  // than 1.0.1. A fourth number is ignored, and missing numbers count as 0.
  const Case cases[] = {
      {"0.17.0", "0.18.0", true},     {"0.17.0", "v0.17.1", true}, {"0.17.0", "1.0", true},
      {"0.17.0", "0.17.0-rc1", false}, {"0.17.0", "0.17", false},  {"0.17.0", "0.17.0", false},
      {"0.18.0", "0.17.0", false},    {"v1.2.3", "1.2.4", true},   {"0.9.0", "0.10.0", true},
      {"1.2.3.4", "1.2.3", false},    {"1.2.3", "1.2.3.9", false}, {"", "0.0.1", true},
      {"dev", "0.0.1", true},         {"dev", "", false},          {"1.x.2", "1.0.1", false},
      {"2-beta.7", "2.0.1", true},    {"vv1", "0.0.1", true},       {"1.2rc.3", "1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::Older(c.a, c.b), c.older) << c.a << " < " << c.b;

  using N = std::array<std::uint64_t, 3>;
  EXPECT_EQ(update::versionNumbers("1.2.3.4"), (N{1, 2, 3}));
  EXPECT_EQ(update::versionNumbers("v10.20-rc.1"), (N{10, 20, 0}));
  // The empty part after the final dot counts as 0.
  EXPECT_EQ(update::versionNumbers("7."), (N{7, 0, 0}));
  // Absurd digit runs saturate instead of wrapping round to a small number.
  EXPECT_EQ(update::versionNumbers("99999999999999999999999")[0], std::numeric_limits<std::uint64_t>::max());
  // With the first number held at the maximum, the comparison also has to put this version above
  // 1.
  EXPECT_FALSE(update::Older("99999999999999999999999", "1"));
}

TEST(Manifest, JSON) {
  update::Manifest m;
  m.latest = "0.18.0";
  m.published = "2026-03-01";
  // Inserted before a-kind, yet the expected text lists a-kind first: files are written in key
  // order, whatever the order of insertion. The digest keeps its upper case.
  m.files["b-kind"] = update::File{"b.exe", "https://x/b.exe", "AB", 12, "c2ln"};
  // The size is above 2147483647, so a signed 32-bit integer anywhere on the way would spoil it.
  m.files["a-kind"] = update::File{"a.exe", "https://x/a.exe", "cd", 3000000000ll, ""};
  EXPECT_EQ(support::dumpJson(update::toJson(m)),
            R"({"latest":"0.18.0","published":"2026-03-01","files":{)"
            R"("a-kind":{"name":"a.exe","url":"https://x/a.exe","sha256":"cd","size":3000000000,"sig":""},)"
            R"("b-kind":{"name":"b.exe","url":"https://x/b.exe","sha256":"AB","size":12,"sig":"c2ln"}}})");
  // While min was unset the text above had no such field at all; once set, it has to appear.
  m.min = "0.10.0";
  auto j = update::toJson(m);
  EXPECT_EQ(j["min"], "0.10.0");
  // Unknown fields, at the top level and inside a file entry, must be skipped when reading. The
  // manifest read back equals m, which shows that they neither fail nor leave a trace.
  j["extra"] = "ignored";
  j["files"]["a-kind"]["extra"] = 1;
  update::Manifest back;
  update::fromJson(j, back);
  EXPECT_EQ(back, m);

  auto found = update::FileFor(m, "a-kind");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "a.exe");
  // A build kind that is not listed is an error whose text names the kind, not an empty record.
  auto missing = update::FileFor(m, kBuildKind);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, std::string("aucun fichier publié pour ") + kBuildKind);

  // The base address ends in a slash, and the result must not contain a double one.
  EXPECT_EQ(update::ManifestURL("https://brisvane.com/"), "https://brisvane.com/telechargements/versions.json");
}

TEST_F(UpdateTest, FetchReadsThePublishedManifest) {
  site.setVersions("0.18.0", "0.10.0", "2026-03-01");
  auto pub = site.publish("0.18.0", kBuildKind, "brisvane-worker-0.18.0", bytes);
  site.publish("0.18.0", "windows-amd64-gui", "brisvane-worker-0.18.0.exe", "other");
  // The fake site has to serve the manifest at the very address the updater derives from the
  // server's base; otherwise the fetches below would test a path that real callers don't use.
  EXPECT_EQ(site.manifestURL(), update::ManifestURL(server.url()));
  auto m = update::Fetch(Token(), site.manifestURL());
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ(m->latest, "0.18.0");
  EXPECT_EQ(m->min, "0.10.0");
  EXPECT_EQ(m->published, "2026-03-01");
  ASSERT_EQ(m->files.size(), 2u);
  // Compares the whole record, so name, address, digest, size and signature must all come through
  // the manifest unchanged.
  EXPECT_EQ(m->files.at(kBuildKind), toFile(pub));

  // Without an entry for this build kind the manifest still reads; the entry is missing.
  site.setEntry(kBuildKind, std::nullopt);
  m = update::Fetch(Token(), site.manifestURL());
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_FALSE(update::FileFor(*m, kBuildKind));
  EXPECT_TRUE(update::FileFor(*m, "windows-amd64-gui"));
}

TEST_F(UpdateTest, FetchFailures) {
  struct Case {
    const char* what;
    testsupport::HttpReply reply;
    std::string msg;  // exact text, or empty for "some decoding error"
  };
  // The padding alone is as long as the limit, so the text exceeds it whatever the limit is. It is
  // otherwise valid JSON, which leaves the size as the one reason to refuse it.
  std::string big = R"({"latest":"1.0","published":")" + std::string(update::kMaxManifest, 'x') + R"("})";
  // The 500 reply carries a readable manifest, so the case passes only if the status is looked at
  // before the body. In the "wrong type" case a size given as text must be refused, not converted.
  const Case cases[] = {
      {"not found", testsupport::HttpReply::json("{}", 404), "manifeste : HTTP 404"},
      {"server error", testsupport::HttpReply::json(R"({"latest":"9.9"})", 500), "manifeste : HTTP 500"},
      {"redirect not followed as success", testsupport::HttpReply::json("", 302), "manifeste : HTTP 302"},
      {"not JSON", testsupport::HttpReply::json("<html>oops</html>"), ""},
      {"cut short", testsupport::HttpReply::json(R"({"latest":"1.0","files":{)"), ""},
      {"wrong type", testsupport::HttpReply::json(R"({"latest":"1.0","files":{"k":{"size":"12"}}})"), ""},
      {"files not a map", testsupport::HttpReply::json(R"({"latest":"1.0","files":[]})"), ""},
      {"not an object", testsupport::HttpReply::json(R"(["1.0"])"), ""},
      {"over 1 MiB", testsupport::HttpReply::json(big), ""},
  };
  for (const auto& c : cases) {
    site.answerManifest(c.reply);
    auto m = update::Fetch(Token(), site.manifestURL());
    ASSERT_FALSE(m) << c.what;
    // Decoding errors are checked only for having some text, since their wording is not fixed
    // here.
    if (!c.msg.empty()) {
      EXPECT_EQ(m.error().msg, c.msg) << c.what;
    } else {
      EXPECT_FALSE(m.error().msg.empty()) << c.what;
    }
  }
  // A manifest just under the limit still reads.
  std::string fits = R"({"latest":"1.0","published":")" + std::string(update::kMaxManifest - 40, 'x') + R"("})";
  // The JSON around the padding takes 31 bytes, so the text has kMaxManifest - 40 + 31 bytes, 9
  // under the limit. Checked first, so that a longer wrapper can't quietly turn this into a second
  // oversize case.
  ASSERT_LE(fits.size(), update::kMaxManifest);
  site.answerManifest(testsupport::HttpReply::json(fits));
  auto m = update::Fetch(Token(), site.manifestURL());
  ASSERT_TRUE(m) << m.error().msg;
  EXPECT_EQ(m->latest, "1.0");
}

TEST_F(UpdateTest, VerifySignature) {
  // The assertion after it matters for the rest: the refusals below mean something only if the
  // unedited record is accepted.
  const auto good = toFile(site.publish("0.18.0", kBuildKind, "brisvane-worker-0.18.0", bytes));
  ASSERT_TRUE(update::VerifySignature("0.18.0", kBuildKind, good, key));

  // Neither the address nor the size is signed.
  auto moved = good;
  moved.url = "https://mirror.example/x";
  moved.size = 1;
  EXPECT_TRUE(update::VerifySignature("0.18.0", kBuildKind, moved, key));
  // The digest is signed in lower case: an upper-case digest in the manifest still verifies.
  auto upper = good;
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A digest made of decimal digits alone would be the same in upper case, and the next check
  // would then prove nothing.
  ASSERT_NE(upper.sha256, good.sha256);
  EXPECT_TRUE(update::VerifySignature("0.18.0", kBuildKind, upper, key));

  struct Case {
    const char* what;
    std::string version, buildKind;
    update::File file;
    std::string key;
    std::string msg;
  };
  // Copies the accepted record and applies one edit to it, so that a case differs from the valid
  // one in a single field.
  auto with = [&](auto edit) {
    auto f = good;
    edit(f);
    return f;
  };
  // A well-formed digest of other content: the signature has to refuse it, not a check of its
  // format.
  std::string otherSha = testsupport::sha256Hex("other");
  // Supplies a valid public key that did not sign the file, as opposed to the malformed keys
  // further down the table.
  testsupport::ReleaseSigner stranger;
  // Two kinds of failure are kept apart. Anything wrong with the file, its signature or its signer
  // gives kSigRefused, while a key that can't be used gives its own text, so a broken build
  // setting isn't mistaken for a bad file.
  const Case cases[] = {
      {"other version", "0.18.1", kBuildKind, good, key, kSigRefused},
      {"other build kind", "0.18.0", "windows-amd64-gui", good, key, kSigRefused},
      {"other name", "0.18.0", kBuildKind, with([](auto& f) { f.name += ".exe"; }), key, kSigRefused},
      {"other digest", "0.18.0", kBuildKind, with([&](auto& f) { f.sha256 = otherSha; }), key, kSigRefused},
      {"signature not base64", "0.18.0", kBuildKind, with([](auto& f) { f.sig = "not base64!"; }), key, kSigRefused},
      {"signature empty", "0.18.0", kBuildKind, with([](auto& f) { f.sig = ""; }), key, kSigRefused},
      {"signature too short", "0.18.0", kBuildKind, with([](auto& f) { f.sig = f.sig.substr(0, 40) + "===="; }), key,
       kSigRefused},
      {"another signer", "0.18.0", kBuildKind, good, stranger.publicKey(), kSigRefused},
      {"key not base64", "0.18.0", kBuildKind, good, "%%%", "clé publique invalide"},
      {"key of 31 bytes", "0.18.0", kBuildKind, good, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "clé publique invalide"},
      {"key empty", "0.18.0", kBuildKind, good, "", "clé publique invalide"},
  };
  for (const auto& c : cases) {
    auto r = update::VerifySignature(c.version, c.buildKind, c.file, c.key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().msg, c.msg) << c.what;
  }

  // The built-in release key is well formed (32 bytes): a foreign signature is refused as
  // a signature, not as a broken key.
  auto builtIn = update::VerifySignature("0.18.0", kBuildKind, good);
  ASSERT_FALSE(builtIn);
  EXPECT_EQ(builtIn.error().msg, kSigRefused);
}

TEST_F(UpdateTest, DownloadGivesTheVerifiedFile) {
  auto file = toFile(site.publish("0.18.0", kBuildKind, "brisvane-worker-0.18.0", bytes));
  // A leftover ".new" with another mode is replaced whole.
  spit(fresh, std::string(100, 'z'));
  // Mode 0600 differs from the 0755 expected below, so writing into the old file without setting
  // its mode would be noticed. Its 100 bytes are also longer than the new content, so a missing
  // truncation would show.
  fs::permissions(fresh, fs::perms::owner_read | fs::perms::owner_write);
  // The second pass finds the ".new" written by the first and must replace it in turn. It also
  // shows that the digest of the received bytes is compared without regard to case.
  for (bool upperDigest : {false, true}) {
    auto f = file;
    if (upperDigest)
      for (char& c : f.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = update::Download(Token(), "0.18.0", kBuildKind, exe, f, key);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(*r, fresh);
    EXPECT_EQ(slurp(fresh), bytes);
#ifndef _WIN32  // Windows has no modes: the file takes its folder's access list
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::mask, fs::perms(0755));
#endif
    EXPECT_EQ(slurp(exe), "old build");  // the running executable is left alone
  }
}

// The site's address may send the download on (a content network): a few redirects are
// followed, the file is still checked against its signed digest.
TEST_F(UpdateTest, DownloadFollowsAFewRedirects) {
  const std::string name = "brisvane-worker-0.18.0";
  const auto file = toFile(site.publish("0.18.0", kBuildKind, name, bytes));
  // /hop/N sends on to /hop/N-1, and /hop/0 to the file (or to a missing one under /lost/).
  server.route("GET", "/hop/*", [&](const testsupport::HttpRequest& r) {
    // Drops the five characters of "/hop/" and reads the number that follows.
    const int n = std::stoi(r.path.substr(5));
    testsupport::HttpReply reply;
    // Odd hops answer 301 and even ones 302, so a chain of two or more mixes both. Hops above 0
    // give a relative Location, which has to be resolved against the server's address.
    reply.status = n % 2 ? 301 : 302;
    reply.body = "moved";
    reply.contentType = "text/plain";
    reply.headers = {{"Location", n == 0 ? file.url : "/hop/" + std::to_string(n - 1)}};
    return reply;
  });
  server.route("GET", "/lost/*", [&](const testsupport::HttpRequest&) {
    testsupport::HttpReply reply;
    reply.status = 307;
    reply.headers = {{"Location", server.url() + "/telechargements/absent"}};
    return reply;
  });
  struct Case {
    const char* what;
    std::string path;
    std::string msg;  // empty: the file
  };
  // "/hop/N" takes N + 1 redirects: /hop/4 goes through 3, 2, 1 and 0 to the file, which makes
  // five and is the most allowed. /hop/5 makes six and must fail. The "?" stands for an error
  // whose text is not checked.
  const Case cases[] = {
      {"one redirect", "/hop/0", ""},
      {"five redirects", "/hop/4", ""},
      {"six redirects", "/hop/5", "?"},
      {"to a missing file", "/lost/x", "téléchargement : HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = file;
    // The address can be changed without breaking the signature, so what is tested here is the
    // redirect handling alone.
    f.url = server.url() + c.path;  // not signed
    spit(fresh, "stale");
    auto r = update::Download(Token(), "0.18.0", kBuildKind, exe, f, key);
    if (c.msg.empty()) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(slurp(fresh), bytes);
      continue;
    }
    ASSERT_FALSE(r);
    if (c.msg != "?") {
      EXPECT_EQ(r.error().msg, c.msg);
    }
    EXPECT_FALSE(fs::exists(fresh));
  }
  // Redirected to other bytes: refused by their digest.
  site.serveFile(name, bytes + "?");
  auto f = file;
  f.url = server.url() + "/hop/2";
  auto r = update::Download(Token(), "0.18.0", kBuildKind, exe, f, key);
  ASSERT_FALSE(r);
  // The extra byte changes the length, so the size message is what comes back. Three redirects,
  // from /hop/2, are within the limit and play no part in the refusal.
  EXPECT_EQ(r.error().msg, "taille reçue " + std::to_string(bytes.size() + 1) + ", attendue " +
                               std::to_string(bytes.size()));
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(UpdateTest, DownloadRefusals) {
  const std::string name = "brisvane-worker-0.18.0";
  const std::string path = "/telechargements/" + name;
  const auto good = toFile(site.publish("0.18.0", kBuildKind, name, bytes));
  const std::string n = std::to_string(bytes.size());
  auto longer = bytes + "!";
  auto shorter = bytes.substr(0, bytes.size() - 1);
  auto flipped = bytes;
  // Turns the F of ELF into a G. The length stays the same, so only the digest can tell the
  // difference.
  flipped[3] ^= 1;
  // The body is the right one but the reply is cut off, so the failure comes from the transfer and
  // its text is left open.
  testsupport::HttpReply cut;
  cut.body = bytes;
  cut.truncate = true;

  struct Case {
    const char* what;
    std::string version;
    update::File file;
    // Left empty, the published bytes are served. The "empty body" case passes std::string()
    // instead of {}: an optional that holds an empty string, which value_or below keeps.
    std::optional<std::string> served;     // bytes served instead of the published ones
    std::optional<testsupport::HttpReply> reply;
    std::string msg;  // exact text, or empty for "some error"
    bool fetched;     // whether the file is asked for at all
  };
  // The size is not signed, so these records pass the signature check and are stopped by the size
  // check alone.
  auto sized = [&](std::int64_t s) {
    auto f = good;
    f.size = s;
    return f;
  };
  auto named = good;
  named.name = "brisvane-worker-0.18.0.exe";
  // The signature and the announced size are checked before anything is requested, hence fetched
  // is false in the first five cases. The limit is 200 × 1048576 = 209715200 bytes, and the case
  // is one above it. "Far longer" sends 100000 extra bytes yet reports only one too many: reading
  // stops one byte past the announced size, so an endless body can't fill the disk.
  const Case cases[] = {
      {"signed for another version", "0.19.0", good, {}, {}, kSigRefused, false},
      {"signed for another name", "0.18.0", named, {}, {}, kSigRefused, false},
      {"announced size 0", "0.18.0", sized(0), {}, {}, "taille annoncée invalide", false},
      {"announced size negative", "0.18.0", sized(-5), {}, {}, "taille annoncée invalide", false},
      {"announced size over 200 MiB", "0.18.0", sized(209715201), {}, {}, "taille annoncée invalide", false},
      {"one byte longer", "0.18.0", good, longer, {}, "taille reçue " + std::to_string(bytes.size() + 1) + ", attendue " + n,
       true},
      {"far longer", "0.18.0", good, bytes + std::string(100000, 'x'), {},
       "taille reçue " + std::to_string(bytes.size() + 1) + ", attendue " + n, true},
      {"one byte shorter", "0.18.0", good, shorter, {},
       "taille reçue " + std::to_string(bytes.size() - 1) + ", attendue " + n, true},
      {"empty body", "0.18.0", good, std::string(), {}, "taille reçue 0, attendue " + n, true},
      {"other bytes", "0.18.0", good, flipped, {}, "empreinte différente : fichier refusé", true},
      {"not found", "0.18.0", good, {}, testsupport::HttpReply::json("{}", 404), "téléchargement : HTTP 404", true},
      {"server error", "0.18.0", good, {}, testsupport::HttpReply::json("{}", 503), "téléchargement : HTTP 503", true},
      {"connection cut", "0.18.0", good, {}, cut, "", true},
  };
  for (const auto& c : cases) {
    site.serveFile(name, c.served.value_or(bytes));
    // Set in every round, also when there is no special reply, because the previous case's reply
    // would otherwise stay in force.
    site.answerFile(name, c.reply);
    // The server counts over the whole test, so the difference from this value is what belongs to
    // the case. Expecting exactly 1 also rules out a silent retry.
    const auto before = server.count(path);
    // A stale ".new" from an earlier attempt never survives a refusal, even one made
    // before anything is fetched.
    spit(fresh, "stale");
    auto r = update::Download(Token(), c.version, kBuildKind, exe, c.file, key);
    ASSERT_FALSE(r) << c.what;
    if (!c.msg.empty()) {
      EXPECT_EQ(r.error().msg, c.msg) << c.what;
    }
    EXPECT_EQ(server.count(path) - before, c.fetched ? 1u : 0u) << c.what;
    EXPECT_FALSE(fs::exists(fresh)) << c.what;
    EXPECT_EQ(slurp(exe), "old build") << c.what;
  }

  // A stale ".new" from an earlier attempt does not survive a failed download either.
  site.serveFile(name, flipped);
  // Clears the cut-off reply left by the last case, so that the flipped bytes are really sent.
  site.answerFile(name, std::nullopt);
  // This time the leftover holds the right bytes: if it survived, it would look like a successful
  // download.
  spit(fresh, bytes);
  auto r = update::Download(Token(), "0.18.0", kBuildKind, exe, good, key);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(UpdateTest, Cancellation) {
  const std::string name = "brisvane-worker-0.18.0";
  const std::string path = "/telechargements/" + name;
  const auto file = toFile(site.publish("0.18.0", kBuildKind, name, bytes));
  testsupport::HttpReply hang;
  hang.hang = true;

  // Already cancelled: nothing is asked of the site.
  Token done = Token().child();
  done.cancel();
  auto m = update::Fetch(done, site.manifestURL());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, "canceled");
  auto d = update::Download(done, "0.18.0", kBuildKind, exe, file, key);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, "canceled");
  // Both counts are still zero here, which the waits below rely on: seen can then be satisfied
  // only by the request of the call under test.
  EXPECT_EQ(server.count(path), 0u);
  EXPECT_EQ(server.count("/telechargements/versions.json"), 0u);

  // Cancelled while the site is not answering: the call returns with the token's error.
  site.answerManifest(hang);
  site.answerFile(name, hang);
  {
    Token tok = Token().child();
    // Cancels only once the server has the request, so the call is caught while waiting for the
    // answer and not before it starts.
    std::thread canceller([&] {
      if (seen(server, "/telechargements/versions.json")) tok.cancel();
    });
    auto r = update::Fetch(tok, site.manifestURL());
    // Joined before any assertion. A failing ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "canceled");
  }
  {
    // A fresh token, because the one above stays cancelled.
    Token tok = Token().child();
    std::thread canceller([&] {
      if (seen(server, path)) tok.cancel();
    });
    auto r = update::Download(tok, "0.18.0", kBuildKind, exe, file, key);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "canceled");
    EXPECT_FALSE(fs::exists(fresh));
  }
  // A caller's time limit ends the download the same way.
  auto r = update::Download(Token().withTimeout(200ms), "0.18.0", kBuildKind, exe, file, key);
  ASSERT_FALSE(r);
  // The hanging reply is still set, so the 200 ms limit is what ends the call. Its code differs
  // from "canceled", which lets a caller tell a time limit from a cancelled request.
  EXPECT_EQ(r.error().code, "deadline");
  EXPECT_FALSE(fs::exists(fresh));
}

}  // namespace
