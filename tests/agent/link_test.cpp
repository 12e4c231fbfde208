/*
 * Runs an agent against the fake hub and site to check how it gains, keeps and loses its link.
 * Pairing polls the site until it is approved, stores the token and dials the hub; a welcome that
 * names an owner is then stored and leads to reading the allow list. The tests set up the fakes
 * before starting the agent, then wait on view() with eventually, because the changes arrive
 * asynchronously. What must survive a restart is checked in worker.json itself.
 */
#include <set>

#include "world.hpp"

using namespace brisvane;
using namespace brisvane::testworld;

namespace {

TEST(AgentLink, PairingApprovedStoresCredentialsAndDials) {
  World w;
  // The agent starts without a token, but with the hub's address already in its file, so approval
  // has to supply only the token.
  w.writeConfig(false, ", \"hub_url\": \"" + w.hub.url() + "\"");
  w.site.approvedToken = "tok-1";
  w.hub.autoWelcome(protocol::Welcome{77, "Ann", "", ""});
  w.site.expectToken("tok-1");
  std::atomic<int> polls{0};
  // Each poll wait lasts 10 ms instead of the interval asked for, and approval is set only at the
  // second one, so the pairing has to outlast an unanswered wait. Returning false tells the poller
  // that its token ended.
  w.opts.pollSleeper = [&](const support::Token& t, std::chrono::seconds) {
    if (++polls == 2) w.site.pollAnswers("approved");
    return !t.waitFor(std::chrono::milliseconds(10));
  };
  w.start();
  EXPECT_EQ(w.agent->view().hub.state, hubconn::State::None);
  auto p = w.agent->StartLink();
  ASSERT_TRUE(p) << p.error().msg;
  EXPECT_EQ(p->code, "ABCD-1234");
  EXPECT_EQ(p->url, w.site.url() + "/lier?code=ABCD-1234");
  ASSERT_TRUE(eventually([&] { return w.agent->view().hub.state == hubconn::State::Online; }));
  auto v = w.agent->view();
  EXPECT_TRUE(v.linked);
  EXPECT_FALSE(v.pairing);
  EXPECT_EQ(v.config.owner, "Ann");
  EXPECT_EQ(w.hub.authorizations().back(), "Bearer tok-1");
  std::string cfg = w.config();
  EXPECT_NE(cfg.find("\"token\": \"tok-1\""), std::string::npos);
  EXPECT_NE(cfg.find("\"worker_id\": 77"), std::string::npos);
  EXPECT_EQ(cfg.find("elsewhere.example"), std::string::npos);  // the site's hub_url is not stored
  // The device code never reaches the view.
  EXPECT_EQ(support::dumpJson(agent::toJson(v)).find(w.site.deviceCode), std::string::npos);
}

TEST(AgentLink, SecondPairingReplacesTheFirstAndExpiryShows) {
  World w;
  w.writeConfig(false);
  w.site.expiresIn = 1;
  w.opts.pollSleeper = [](const support::Token& t, std::chrono::seconds) {
    return !t.waitFor(std::chrono::milliseconds(20));
  };
  w.start();
  ASSERT_TRUE(w.agent->StartLink());
  // A different code for the second pairing lets the view show which of the two it holds.
  w.site.userCode = "WXYZ-9999";
  ASSERT_TRUE(w.agent->StartLink());
  EXPECT_EQ(w.agent->view().pairing->code, "WXYZ-9999");
  // The codes live 1 s; the wait ends at the latest 5 s later with "expired".
  ASSERT_TRUE(eventually([&] {
    auto p = w.agent->view().pairing;
    return p && p->error == "expired";
  }));
  // Expiry leaves the pairing in view with its code and error; CancelLink is what removes it.
  EXPECT_EQ(w.agent->view().pairing->code, "WXYZ-9999");
  w.agent->CancelLink();
  EXPECT_FALSE(w.agent->view().pairing);

  // A 410 answer also ends in "expired". The lifetime is raised to 600 s so that the deadline
  // cannot be the cause this time.
  w.site.pollAnswers("410");
  w.site.expiresIn = 600;
  ASSERT_TRUE(w.agent->StartLink());
  ASSERT_TRUE(eventually([&] {
    auto p = w.agent->view().pairing;
    return p && p->error == "expired";
  }));
}

TEST(AgentLink, PairingsStartedTogetherLeaveOneWait) {
  World w;
  w.writeConfig(false);
  std::mutex mu;
  std::vector<support::Token> waits;  // the token of every poll wait
  w.opts.pollSleeper = [&](const support::Token& t, std::chrono::seconds) {
    {
      // Two pairings may wait at the same time while the test thread reads the list, hence the
      // lock.
      std::lock_guard lk(mu);
      waits.push_back(t);
    }
    return !t.waitFor(std::chrono::milliseconds(20));
  };
  w.start();
  std::thread other([&] { EXPECT_TRUE(w.agent->StartLink()); });
  EXPECT_TRUE(w.agent->StartLink());
  other.join();
  // Waits still polling, told apart by their deadlines (each pairing's own).
  auto alive = [&] {
    std::lock_guard lk(mu);
    // A set counts pairings rather than waits: five recorded waits of one pairing share a deadline
    // and count as 1.
    std::set<support::Token::Clock::time_point> out;
    for (const auto& t : waits)
      if (!t.cancelled() && t.deadline()) out.insert(*t.deadline());
    return out.size();
  };
  // Several polls must have happened first, otherwise a count of 1 could simply mean that the
  // second pairing had not waited yet.
  ASSERT_TRUE(eventually([&] { return w.site.polls() >= 4; }));
  EXPECT_TRUE(eventually([&] { return alive() == 1; })) << alive();
  w.agent->CancelLink();
  EXPECT_TRUE(eventually([&] { return alive() == 0; }));
}

TEST(AgentLink, WelcomeStoresOwnerAndReadsAllowList) {
  World w;
  w.writeConfig(true);
  w.site.setAllow({{1, "pseudo", "bob"}}, 5);
  w.startOnline();
  ASSERT_TRUE(eventually([&] { return w.agent->view().allow.has_value(); }));
  auto v = w.agent->view();
  EXPECT_EQ(v.allow->list.entries.size(), 1u);
  // The file was written without a worker id; 7 comes from the default welcome in World.
  EXPECT_EQ(v.config.worker_id, 7);
  EXPECT_EQ(v.config.owner, "Ann");
  EXPECT_NE(w.config().find("\"owner\": \"Ann\""), std::string::npos);

  // An "allow" notice reads the list again; a failed reading keeps it, marked "network".
  w.site.setAllowStatus(500);
  ASSERT_TRUE(w.hub.sendType("allow"));
  ASSERT_TRUE(eventually([&] { return w.agent->view().allow->error == "network"; }));
  EXPECT_EQ(w.agent->view().allow->list.entries.size(), 1u);

  w.site.refuseEntry("bob", "dup");
  auto r = w.agent->AllowAdd("bob");
  ASSERT_FALSE(r);
  EXPECT_EQ(link::allowRefusal(r.error()), "dup");
  // The refusal goes to the caller only: the view loses the earlier "network" and does not take on
  // "dup".
  EXPECT_EQ(w.agent->view().allow->error, "");
  ASSERT_TRUE(w.agent->AllowAdd("amy"));
  EXPECT_EQ(w.agent->view().allow->list.entries.size(), 2u);
  ASSERT_TRUE(w.agent->AllowRemove(1));
  EXPECT_EQ(w.agent->view().allow->list.entries.size(), 1u);
}

// The id 9 in this welcome is not stored either, because the owner is empty, and the allow list is
// not requested. Nothing signals that something did not happen, so the test pauses for a fixed
// time before looking.
TEST(AgentLink, WelcomeWithoutOwnerStoresNothing) {
  World w;
  w.hub.autoWelcome(protocol::Welcome{9, "", "", ""});
  w.writeConfig(true);
  w.startOnline();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w.agent->view().config.worker_id, 0);
  EXPECT_EQ(w.site.server.count("/api/worker/allow"), 0u);
}

TEST(AgentLink, RevokedClearsCredentials) {
  World w;
  w.writeConfig(true, R"(, "worker_id": 5, "owner": "Ann")");
  // The hub now expects a token other than the stored tok-1, so it refuses the first dial.
  w.hub.expectToken("another");
  w.start();
  ASSERT_TRUE(eventually([&] { return w.agent->view().hub.state == hubconn::State::Revoked; }));
  // Waited for separately, since the revoked state may show before the credentials are cleared.
  ASSERT_TRUE(eventually([&] { return !w.agent->view().linked; }));
  std::string cfg = w.config();
  EXPECT_EQ(cfg.find("\"token\":"), std::string::npos);
  EXPECT_EQ(cfg.find("\"worker_id\":"), std::string::npos);
  EXPECT_EQ(cfg.find("\"owner\": \""), std::string::npos);
}

TEST(AgentLink, UnlinkWithTheSiteDown) {
  World w;
  w.writeConfig(true);
  w.startOnline();
  // Unlinking has to succeed locally, without an answer from the site.
  w.site.server.stop();
  ASSERT_TRUE(w.agent->Unlink());
  auto v = w.agent->view();
  EXPECT_FALSE(v.linked);
  EXPECT_EQ(v.hub.state, hubconn::State::None);
  EXPECT_FALSE(v.allow);
  EXPECT_EQ(w.config().find("tok-1"), std::string::npos);
  auto r = w.agent->AllowAdd("x");
  ASSERT_FALSE(r);
  // The missing link is what gets reported, not the failure to reach the stopped site.
  EXPECT_EQ(r.error().msg, "client non relié");
}

TEST(AgentLink, RetryConnect) {
  World w;
  w.writeConfig(true);
  // The reply sends one piece at once and its closing line only after 60 s, which keeps the job
  // running when RetryConnect is called.
  w.ollama.setChat({200, "", {{testsupport::FakeOllama::pieceLine("a"), 0ms}, {testsupport::FakeOllama::doneLine(), 60s}}});
  w.startOnline();
  protocol::Job j{1, "text", R"({"model":"qwen3:4b","prompt":"x"})", "", false};
  ASSERT_TRUE(w.hub.send(protocol::Encode("job", j)));
  ASSERT_TRUE(eventually([&] { return w.agent->view().jobs.size() == 1 && w.agent->view().jobs[0].status == agent::JobStatus::Running; }));
  // While online, retrying replaces the connection and cancels the running jobs.
  w.agent->RetryConnect();
  // A second session proves that a new connection was made, as the first was already Online.
  ASSERT_TRUE(w.hub.waitSessions(2, 20s));
  ASSERT_TRUE(eventually([&] { return w.agent->view().jobs[0].status == agent::JobStatus::Canceled; }));
  ASSERT_TRUE(eventually([&] { return w.agent->view().hub.state == hubconn::State::Online; }));
  // Canceled by the reconnection, the job is not reported to the hub as failed.
  EXPECT_TRUE(w.hub.received("failed").empty());
}

TEST(AgentLink, NotStartedOrNotLinkedMeansNoConnection) {
  World w;
  w.writeConfig(true);
  auto a = agent::Agent::New("dev", w.opts);
  // The file holds a token and a hub address, so the missing Start alone keeps this call from
  // dialing.
  a->connect();  // before Start
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.hub.handshakes(), 0);
  EXPECT_EQ(a->view().hub.state, hubconn::State::None);
}

}  // namespace
