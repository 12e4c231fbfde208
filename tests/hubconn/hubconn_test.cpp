/*
 * Drives a hub connection against a fake hub through handshakes, messages both ways, endings and
 * retries. The harness runs the connection's Run on its own thread, and callbacks record statuses,
 * jobs, cancels and requested waits, which the test thread reads back under a mutex or polls with
 * eventually. A test sets the hub's answers, calls start, then waits for a state before acting on
 * it. Long back-off times are recorded but replaced by a wait the test picks, so minutes of
 * retries are checked in moments.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hubconn/hubconn.hpp"
#include "support/json.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/hub.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
using support::Token;

namespace {

// Far below the 10-second write limit: a call that waited for a stuck write would take it all.
constexpr auto kWriteLimitHalf = std::chrono::seconds(5);

using testsupport::eventually;

// A connection wired to a fake hub, with its statuses and waits recorded.
struct Harness {
  testsupport::FakeHub hub;
  std::unique_ptr<hubconn::Conn> conn;
  // Guards the four plain lists, statuses, waits, jobs and cancels, which callbacks fill while the
  // test thread reads them.
  std::mutex mu;
  std::vector<hubconn::Status> statuses;
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds realWait = 1ms;
  std::atomic<int> helloCalls{0};
  std::atomic<int> reason{0};  // changes the announcement when bumped
  std::atomic<bool> holdHello{false};  // the announcement waits while set
  std::atomic<bool> inHello{false};
  std::vector<protocol::Job> jobs;
  std::vector<std::int64_t> cancels;
  std::atomic<int> allows{0};
  Token ctx = Token().child();
  std::thread runner;
  std::atomic<bool> returned{false};

  explicit Harness(std::string token = "tok-1") {
    hub.expectToken(token);
    hubconn::Callbacks cb;
    cb.Hello = [this] {
      ++helloCalls;
      // With holdHello set, seeing this flag tells a test that the announcement is under way but
      // not yet returned.
      inHello = true;
      while (holdHello.load()) std::this_thread::sleep_for(1ms);
      protocol::Hello h;
      h.version = "dev";
      h.os = "linux";
      h.reason = reason.load() ? "busy" : "ready";
      return h;
    };
    cb.OnStatus = [this](const hubconn::Status& s) {
      std::lock_guard lk(mu);
      statuses.push_back(s);
    };
    cb.OnJob = [this](const protocol::Job& j) {
      std::lock_guard lk(mu);
      jobs.push_back(j);
    };
    cb.OnCancel = [this](std::int64_t id) {
      std::lock_guard lk(mu);
      cancels.push_back(id);
    };
    cb.OnAllow = [this] { ++allows; };
    // Notes the wait the connection asked for and hands back the one to use instead. With 1 ms a
    // whole back-off sequence passes at once, while 1 h keeps the connection waiting until Retry
    // or a cancel.
    cb.Sleeper = [this](std::chrono::milliseconds d) {
      std::lock_guard lk(mu);
      waits.push_back(d);
      return realWait;
    };
    conn = std::make_unique<hubconn::Conn>(hub.url(), token, std::move(cb));
  }
  void start() {
    runner = std::thread([this] {
      conn->Run(ctx);
      // Set only once Run has come back, which tells a final ending from a pause before another
      // attempt.
      returned = true;
    });
  }
  ~Harness() {
    // Cancel before join, or Run could go on and the join would not end. Joining ahead of the
    // members' destruction matters too: the callbacks use this object, and destroying a
    // std::thread that is still joinable ends the program.
    ctx.cancel();
    if (runner.joinable()) runner.join();
  }
  std::vector<std::string> states() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& s : statuses) out.emplace_back(hubconn::toText(s.state));
    return out;
  }
  std::vector<std::chrono::milliseconds> waitList() {
    std::lock_guard lk(mu);
    return waits;
  }
  std::string lastState() {
    std::lock_guard lk(mu);
    return statuses.empty() ? "" : std::string(hubconn::toText(statuses.back().state));
  }
};

TEST(HubConn, WelcomedSessionGoesOnlineAndAnnouncesWithBearer) {
  Harness h;
  h.hub.autoWelcome(protocol::Welcome{42, "Ann", "1.5.0", "1.0.0"});
  h.start();
  ASSERT_TRUE(eventually([&] { return h.lastState() == "online"; }));
  EXPECT_EQ(h.states(), (std::vector<std::string>{"connecting", "online"}));
  EXPECT_EQ(h.conn->Current().welcome, (protocol::Welcome{42, "Ann", "1.5.0", "1.0.0"}));
  EXPECT_EQ(h.hub.authorizations().at(0), "Bearer tok-1");
  auto hello = h.hub.received("hello");
  ASSERT_EQ(hello.size(), 1u);
  auto rec = protocol::decode<protocol::Hello>(hello[0].data);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->protocol, 1);
  EXPECT_EQ(support::dumpJson(hubconn::toJson(h.conn->Current())),
            R"({"state":"online","welcome":{"worker_id":42,"owner":"Ann","latest_version":"1.5.0","min_version":"1.0.0"}})");

  // Status only when the announcement changed; the hello counts as the last one sent.
  h.conn->Update();
  h.conn->Update();
  h.reason = 1;
  h.conn->Update();
  h.conn->Update();
  // Of the four updates one may send: two repeat the hello, the third carries busy, the fourth
  // repeats that. The pause afterwards gives a surplus status time to arrive before the count.
  ASSERT_TRUE(h.hub.waitFor("status", 1, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.hub.received("status").size(), 1u);

  // Cancelling ends everything without a final status.
  auto before = h.states().size();
  h.ctx.cancel();
  ASSERT_TRUE(eventually([&] { return h.returned.load(); }));
  EXPECT_EQ(h.states().size(), before);
}

TEST(HubConn, RefusedHandshakes) {
  {
    Harness h("wrong");
    // Replaces the expectation set by the constructor, so the connection's token is refused. That
    // is final: Run returns with no wait recorded.
    h.hub.expectToken("right");
    h.start();
    ASSERT_TRUE(eventually([&] { return h.returned.load(); }));
    EXPECT_EQ(h.states(), (std::vector<std::string>{"connecting", "revoked"}));
    EXPECT_EQ(h.conn->Current().error, "");
    EXPECT_TRUE(h.waitList().empty());
  }
  {
    Harness h;
    h.hub.refuseWith(403);
    h.realWait = 1h;
    h.start();
    ASSERT_TRUE(eventually([&] { return h.waitList().size() == 1; }));
    EXPECT_EQ(h.waitList()[0], 600s);
    EXPECT_EQ(h.lastState(), "suspended");
    // The refusal has to be lifted before Retry, otherwise the new attempt would be refused too
    // and wait another hour.
    h.hub.refuseWith(0);
    h.hub.autoWelcome(protocol::Welcome{1, "A", "", ""});
    h.conn->Retry();  // cuts the 600 s wait short
    ASSERT_TRUE(eventually([&] { return h.lastState() == "online"; }));
  }
}

TEST(HubConn, BackOffSequence) {
  Harness h;
  h.hub.refuseWith(500);
  h.start();
  ASSERT_TRUE(eventually([&] { return h.waitList().size() >= 8; }));
  auto w = h.waitList();
  // The wait doubles from 2 s up to 32 s; the next doubling, 64 s, is cut to 60 s and stays there.
  std::vector<std::chrono::milliseconds> want{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(w.begin(), w.begin() + 8), want);
  {
    std::lock_guard lk(h.mu);
    ASSERT_GE(h.statuses.size(), 2u);
    EXPECT_EQ(h.statuses[1].state, hubconn::State::Offline);
    EXPECT_NE(h.statuses[1].error.find("500"), std::string::npos) << h.statuses[1].error;
  }

  // A welcomed session that drops waits 2 s and starts the sequence again.
  h.realWait = 200ms;
  h.hub.autoWelcome(protocol::Welcome{1, "A", "", ""});
  h.hub.refuseWith(0);
  ASSERT_TRUE(eventually([&] { return h.lastState() == "online"; }));
  auto n = h.waitList().size();
  // Refusing comes before the drop so that the reconnection cannot succeed. Wait n follows the
  // drop itself, n + 1 the first refused attempt, which begins again at 2 s, and n + 2 the second,
  // at 4 s.
  h.hub.refuseWith(500);
  h.hub.dropSession();
  ASSERT_TRUE(eventually([&] { return h.waitList().size() >= n + 3; }));
  w = h.waitList();
  EXPECT_EQ(w[n], 2s);
  EXPECT_EQ(w[n + 1], 2s);
  EXPECT_EQ(w[n + 2], 4s);
}

TEST(HubConn, MessagesFromTheHub) {
  Harness h;
  h.realWait = 1h;  // stay offline after the bye
  h.hub.autoWelcome(protocol::Welcome{1, "A", "", ""});
  h.start();
  ASSERT_TRUE(eventually([&] { return h.lastState() == "online"; }));
  // Four messages to skip without ending the session: text that is not JSON, a job whose id is a
  // string, an unknown type and a cancel whose data is a list.
  h.hub.send("not json");
  h.hub.send(R"({"type":"job","data":{"id":"x"}})");
  h.hub.send(R"({"type":"unknown","data":1})");
  h.hub.send(R"({"type":"cancel","data":[]})");
  h.hub.send(R"({"type":"job","data":{"id":5,"capability":"text","params":{"prompt":"x"}}})");
  h.hub.send(R"({"type":"cancel","data":{"id":5}})");
  h.hub.sendType("allow");
  ASSERT_TRUE(eventually([&] { return h.allows.load() == 1; })) << testing::PrintToString(h.states());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(h.mu);
    return h.cancels.size() == 1;
  }));
  {
    std::lock_guard lk(h.mu);
    // Not waited for: the job was sent ahead of the cancel already seen, so this relies on
    // messages being handled in order. The malformed job must not be counted.
    ASSERT_EQ(h.jobs.size(), 1u);
    EXPECT_EQ(h.jobs[0].id, 5);
    EXPECT_EQ(h.jobs[0].params, R"({"prompt":"x"})");
    EXPECT_EQ(h.cancels[0], 5);
  }
  EXPECT_EQ(h.lastState(), "online");
  h.hub.sendType("bye", R"({"reason":"maintenance"})");
  ASSERT_TRUE(eventually([&] { return h.lastState() == "offline"; }));
  EXPECT_EQ(h.conn->Current().error, "maintenance");
}

TEST(HubConn, SessionEndings) {
  // Revoked and outdated are final, so Run returns; outdated may come from a bye or from the close
  // reason. Suspended and offline lead to another attempt. The last row sends 33'554'433 bytes,
  // one over 32 MiB, which ends the session as offline.
  struct Case {
    std::function<void(testsupport::FakeHub&)> act;
    std::string state;
    bool returns;
  } cases[] = {
      {[](auto& hub) { hub.sendType("bye", R"({"reason":"revoked"})"); }, "revoked", true},
      {[](auto& hub) { hub.sendType("bye", R"({"reason":"suspended"})"); }, "suspended", false},
      {[](auto& hub) { hub.sendType("bye", R"({"reason":"outdated"})"); }, "outdated", true},
      {[](auto& hub) { hub.sendType("bye"); }, "offline", false},
      {[](auto& hub) { hub.closeWithReason(4000, "worker outdated"); }, "outdated", true},
      {[](auto& hub) { hub.closeWithReason(1000, "bye"); }, "offline", false},
      {[](auto& hub) { hub.send(std::string((32u << 20) + 1, 'x')); }, "offline", false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.realWait = 1h;
    h.hub.autoWelcome(protocol::Welcome{1, "A", "", ""});
    h.start();
    ASSERT_TRUE(eventually([&] { return h.lastState() == "online"; }));
    c.act(h.hub);
    ASSERT_TRUE(eventually([&] { return h.lastState() == c.state; })) << c.state << " got " << h.lastState();
    if (c.returns) {
      EXPECT_TRUE(eventually([&] { return h.returned.load(); }));
    } else {
      // One recorded wait and a Run still going show that a retry is planned; the hour-long wait
      // keeps the state from moving on.
      EXPECT_TRUE(eventually([&] { return h.waitList().size() == 1; }));
      EXPECT_FALSE(h.returned.load());
    }
  }
}

TEST(HubConn, SendWithoutSessionAndConcurrentSenders) {
  Harness h;
  auto r = h.conn->Send("progress", protocol::Progress{1, 5, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "hors ligne");

  h.hub.autoWelcome(protocol::Welcome{1, "A", "", ""});
  h.start();
  ASSERT_TRUE(eventually([&] { return h.lastState() == "online"; }));
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(h.conn->Send("partial", protocol::Partial{t, std::string(1000 + i, 'a' + t)}));
        if (i % 10 == 0) h.conn->Update();
      }
    });
  for (auto& s : senders) s.join();
  ASSERT_TRUE(h.hub.waitFor("partial", 200, 20s));
  for (const auto& m : h.hub.received("partial")) {
    auto p = protocol::decode<protocol::Partial>(m.data);
    ASSERT_TRUE(p);
    // Each sender fills its texts with one letter, 'a' plus its id, at lengths 1000 to 1049. A
    // text with a foreign letter would mean that two writes got mixed.
    EXPECT_EQ(p->text, std::string(p->text.size(), static_cast<char>('a' + p->id)));
  }
}

TEST(HubConn, HelloGoesFirstAndWritesNeverWait) {
  Harness h;
  h.hub.autoWelcome(protocol::Welcome{1, "A", "", ""});
  // A report sent while the session's announcement is being built waits behind the "hello".
  h.holdHello = true;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.inHello.load(); }));
  EXPECT_TRUE(h.conn->Send("progress", protocol::Progress{1, 5, "loading"}));
  h.holdHello = false;
  ASSERT_TRUE(h.hub.waitFor("progress", 1, 10s));
  EXPECT_EQ(h.hub.received().at(0).type, "hello");
  ASSERT_TRUE(eventually([&] { return h.lastState() == "online"; }));

  // A hub that reads nothing more: a large message fills the connection and its write waits
  // (up to the 10-second write limit). Callers are not held up by it.
  h.hub.stallReads(true);
  EXPECT_TRUE(h.conn->Send("progress", protocol::Progress{1, 6, "loading"}));  // ends a read under way
  ASSERT_TRUE(h.hub.waitStalled(10s));
  // Queuing it costs only its encoding; the write itself is left to the session's task.
  EXPECT_TRUE(h.conn->Send("partial", protocol::Partial{1, std::string(12u << 20, 'x')}));
  std::this_thread::sleep_for(200ms);  // the session's task is now inside the stuck write
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_TRUE(h.conn->Send("progress", protocol::Progress{1, 50, "generating"}));
  // Makes the announcement differ, so Update has a status to send rather than nothing to do.
  h.reason = 1;
  h.conn->Update();
  EXPECT_TRUE(h.conn->Send("partial", protocol::Partial{1, "fin"}));
  const auto t2 = std::chrono::steady_clock::now();
  EXPECT_LT(t2 - t1, kWriteLimitHalf);
}

}  // namespace
