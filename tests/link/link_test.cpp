/*
 * Checks the worker's HTTP calls to the site against a FakeSite: pairing, the allow list, uploads
 * and downloads, plus the building of the hub address. The tests that need a site start their own,
 * set the expected token or the next answers, make the call and read the returned value or the
 * requests the site recorded. Pairing runs in order, as Wait needs what Begin returned, and its
 * pauses go through a callable so that no real time passes.
 */
#include <gtest/gtest.h>

#include "link/link.hpp"
#include "support/json.hpp"
#include "testsupport/site.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
using support::Token;

namespace {

// Polls without waiting; counts the waits asked for.
struct NoWait {
  // A pointer, so that copies of this callable still record into the caller's list. Returning
  // false tells the polling to stop.
  std::vector<std::chrono::seconds>* seen;
  bool operator()(const Token& t, std::chrono::seconds s) const {
    seen->push_back(s);
    return !t.cancelled();
  }
};

// The scheme keeps its level of encryption, https to wss and http to ws, and trailing slashes are
// dropped however many there are.
TEST(Link, HubURL) {
  EXPECT_EQ(link::HubURL("https://brisvane.com/"), "wss://brisvane.com/hub/worker");
  EXPECT_EQ(link::HubURL("http://127.0.0.1:8080//"), "ws://127.0.0.1:8080/hub/worker");
}

TEST(Link, PairingStartAndPolls) {
  testsupport::FakeSite site;
  site.interval = 1;
  auto start = link::Begin(Token(), site.url(), "pc", "linux", "dev");
  ASSERT_TRUE(start) << start.error().msg;
  // The site offered 1 second; the interval is raised to 5.
  EXPECT_EQ(start->interval, 5);
  EXPECT_EQ(start->user_code, "ABCD-1234");
  auto body = support::parseJson(site.server.requests().back().body);
  EXPECT_EQ(support::dumpJson(*body), R"({"name":"pc","os":"linux","version":"dev"})");

  std::vector<std::chrono::seconds> waits;
  // Pending keeps polling; after a few polls the site approves.
  int polls = 0;
  // The approval is set during the third wait. Three polls in all therefore mean that each poll
  // comes after a wait; polling first would have needed a fourth.
  auto sleeper = [&](const Token& t, std::chrono::seconds s) {
    waits.push_back(s);
    if (++polls == 3) site.pollAnswers("approved");
    return !t.cancelled();
  };
  auto r = link::Wait(Token(), site.url(), *start, sleeper);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->token, "tok-approved");
  EXPECT_EQ(r->worker_id, 77);
  EXPECT_EQ(r->owner, "Ann");
  EXPECT_EQ(site.polls(), 3u);
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>(3, 5s)));

  for (std::string status : {"410", "expired"}) {
    site.pollAnswers(status);
    auto e = link::Wait(Token(), site.url(), *start, NoWait{&waits});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().msg, "code expiré");
  }
  // A cancelled wait gives the token's error.
  site.pollAnswers("pending");
  Token t = Token().child();
  t.cancel();
  auto c = link::Wait(t, site.url(), *start, NoWait{&waits});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, "canceled");

  site.deviceCode = "";
  auto bad = link::Begin(Token(), site.url(), "pc", "linux", "dev");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "réponse incomplète du site");
}

TEST(Link, AllowList) {
  testsupport::FakeSite site;
  site.expectToken("tok");
  site.setAllow({{1, "pseudo", "bob"}}, 10);
  auto l = link::Allowed(Token(), site.url(), "tok");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->entries, (std::vector<link::AllowEntry>{{1, "pseudo", "bob"}}));
  EXPECT_EQ(l->max, 10);
  EXPECT_EQ(link::Allowed(Token(), site.url(), "other").error().msg, "HTTP 401");

  site.refuseEntry("bob", "dup");
  // A refusal comes back as an error beside the list, which still holds the entry already there.
  // allowRefusal extracts the site's short code from such an error and gives nothing for an
  // ordinary HTTP failure.
  auto [list, err] = link::AllowAdd(Token(), site.url(), "tok", "bob");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->msg, "liste refusée : dup");
  EXPECT_EQ(link::allowRefusal(*err), "dup");
  EXPECT_EQ(list.entries.size(), 1u);
  // Despite its name, `ok` holds the error, so false means success. An entry with an @ is filed as
  // an email.
  auto [added, ok] = link::AllowAdd(Token(), site.url(), "tok", "amy@example.com");
  EXPECT_FALSE(ok);
  ASSERT_EQ(added.entries.size(), 2u);
  EXPECT_EQ(added.entries[1].kind, "email");
  auto [removed, ok2] = link::AllowRemove(Token(), site.url(), "tok", 1);
  EXPECT_FALSE(ok2);
  EXPECT_EQ(removed.entries.size(), 1u);
  EXPECT_FALSE(link::allowRefusal(support::Error{"HTTP 500", "http"}));
}

TEST(Link, UploadParts) {
  testsupport::FakeSite site;
  site.expectToken("tok");
  // The job id is 2^53 + 1, the first whole number a double cannot hold, so passing through
  // floating point would change it. With no thumbnail the body has two parts, and the metadata
  // keys arrive sorted, kind before name.
  auto id = link::Upload(Token(), site.url(), "tok", 9007199254740993LL, "audio/mpeg", "MP3DATA", "", "",
                         {{"name", "Pluie"}, {"kind", "loop"}});
  ASSERT_TRUE(id) << id.error().msg;
  EXPECT_EQ(*id, 1000);
  // The explicit length keeps the zero byte and what follows it; a plain C string would end there.
  // Empty metadata is still sent, as {}.
  auto id2 = link::Upload(Token(), site.url(), "tok", 5, "image/jpeg", std::string("\xFF\xD8\xFF\x00x", 5),
                          "THUMB", "image/jpeg", {});
  ASSERT_TRUE(id2);
  auto ups = site.uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].jobID, 9007199254740993LL);
  EXPECT_EQ(ups[0].authorization, "Bearer tok");
  ASSERT_EQ(ups[0].parts.size(), 2u);
  EXPECT_EQ(ups[0].parts[0].name, "file");
  EXPECT_EQ(ups[0].parts[0].filename, "resultat");
  EXPECT_EQ(ups[0].parts[0].contentType, "audio/mpeg");
  EXPECT_EQ(ups[0].parts[0].data, "MP3DATA");
  EXPECT_EQ(ups[0].parts[1].name, "meta");
  EXPECT_FALSE(ups[0].parts[1].filename);
  EXPECT_EQ(ups[0].parts[1].data, R"({"kind":"loop","name":"Pluie"})");
  ASSERT_EQ(ups[1].parts.size(), 3u);
  EXPECT_EQ(ups[1].parts[0].data, std::string("\xFF\xD8\xFF\x00x", 5));
  EXPECT_EQ(ups[1].parts[1].name, "thumb");
  EXPECT_EQ(ups[1].parts[1].filename, "vignette");
  EXPECT_EQ(ups[1].parts[2].data, "{}");

  site.setUploadStatus(413, "trop gros");
  auto refused = link::Upload(Token(), site.url(), "tok", 5, "image/png", "x", "", "", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "envoi au site refusé : HTTP 413 trop gros");

  // Answers past 64 KiB are judged on their first 65,536 bytes: a success answer padded past
  // the limit is cut mid-text, so it holds no id.
  site.server.route("POST", "/api/worker/jobs/*", [](const testsupport::HttpRequest&) {
    return testsupport::HttpReply::json(R"({"id": 7, "error": ")" + std::string(70'000, 'x') + "\"}");
  });
  auto longAnswer = link::Upload(Token(), site.url(), "tok", 5, "image/png", "x", "", "", {});
  ASSERT_FALSE(longAnswer);
  // The cut text is no longer valid JSON, so no reason can be read from it and the message ends
  // after the status.
  EXPECT_EQ(longAnswer.error().msg, "envoi au site refusé : HTTP 200 ");
  site.server.route("POST", "/api/worker/jobs/*", [](const testsupport::HttpRequest&) {
    return testsupport::HttpReply::json(R"({"id": 7})" + std::string(70'000, ' '));
  });
  auto padded = link::Upload(Token(), site.url(), "tok", 5, "image/png", "x", "", "", {});
  ASSERT_TRUE(padded) << padded.error().msg;  // the first 64 KiB hold the whole object
  EXPECT_EQ(*padded, 7);
}

TEST(Link, DownloadLimit) {
  testsupport::FakeSite site;
  site.expectToken("tok");
  site.putFile("/api/worker/files/a.png", std::string(1000, 'a'));
  // The limit is inclusive: 1,000 bytes pass at 1,000 and are refused at 999.
  auto ok = link::Download(Token(), site.url() + "/api/worker/files/a.png", "tok", 1000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1000u);
  auto big = link::Download(Token(), site.url() + "/api/worker/files/a.png", "tok", 999);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().msg, "fichier d'entrée trop lourd");
  auto missing = link::Download(Token(), site.url() + "/api/worker/files/none", "tok", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "HTTP 404");
}

}  // namespace
