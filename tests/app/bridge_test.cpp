/*
 * Drives the bridge's HTTP interface end to end: an agent, an App and a Bridge run inside the test
 * process, calls go to /api/call/<op> over a loopback connection, and the tests then compare the
 * status, the JSON answer and the agent's own view. A change in the agent travels through OnChange
 * to App::publish, and listeners of /api/events are expected to receive it as a snapshot. The
 * shared fixture replaces detection with a counter, so settings, pairing, help links and streams
 * run without real hardware. The last test builds its own agent against a fake hub, to time calls
 * while a large write is blocked. Both setups have the bridge up before the agent starts, and
 * finish by cancelling the token, waiting for the agent and then stopping the bridge.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include "support/win.hpp"
#endif

#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "autostart/autostart.hpp"
#include "crypto/crypto.hpp"
#include "net/asio.hpp"
#include "net/http.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/strings.hpp"
#include "testsupport/hub.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/site.hpp"
#include "testsupport/tempdir.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
using support::Json;

namespace {

using testsupport::eventually;

// Where the start-with-the-system entry goes during a test: never the user's own. An XDG
// configuration folder of the test on Linux; on Windows a scratch key standing in for
// HKEY_CURRENT_USER (the Run key below it), for every thread of this process.
class ScratchAutostart {
 public:
#ifdef _WIN32
  // The folder is of no use on Windows; it is accepted so that the fixture can build either
  // variant with the same initializer.
  explicit ScratchAutostart(const std::filesystem::path&) {
    // The process id keeps the keys of two runs at the same time apart.
    scratch_ = L"Software\\BrisvaneTests\\bridge-" + std::to_wstring(::GetCurrentProcessId());
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, scratch_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root_,
                          nullptr) == ERROR_SUCCESS)
      ::RegOverridePredefKey(HKEY_CURRENT_USER, root_);
  }
  // The override must be lifted first: scratch_ is a path below the real HKEY_CURRENT_USER, and
  // while the redirection holds, RegDeleteTreeW would look for that path inside the scratch key
  // itself.
  ~ScratchAutostart() {
    if (!root_) return;
    ::RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    ::RegCloseKey(root_);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, scratch_.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\BrisvaneTests");  // only when no other run uses it
  }

 private:
  std::wstring scratch_;
  HKEY root_ = nullptr;
#else
  // The variable is set before any test body runs, so an autostart entry written later lands in
  // the "xdg" subfolder of the test's own folder.
  explicit ScratchAutostart(const std::filesystem::path& dir) : xdg_("XDG_CONFIG_HOME", (dir / "xdg").string()) {}

 private:
  testsupport::ScopedEnv xdg_;
#endif
};

// Members are destroyed in reverse order, and the declarations rely on it: the bridge goes before
// the application it was started with, the application before the agent, and the scratch autostart
// place before the folder it was made from.
class BridgeTest : public ::testing::Test {
 protected:
  testsupport::TempDataDir dir;
  ScratchAutostart scratch{dir.path()};
  testsupport::FakeSite site;
  // Counts the runs of the fake detection. It is atomic because the agent runs the detection while
  // the test thread polls the number.
  std::atomic<int> passes{0};
  std::vector<std::string> opened;
  // Taken by the opener, which runs while an operation is being carried out, and by lastOpened(),
  // which the test thread calls.
  std::mutex openedMu;
  // The agent runs under this token; cancelling it in TearDown is what lets agent->Wait() return.
  support::Token root = support::Token().child();
  std::shared_ptr<agent::Agent> agent;
  std::unique_ptr<app::App> application;
  std::unique_ptr<app::Bridge> bridge;
  net::Client http{std::chrono::seconds(20)};

  void SetUp() override {
    // The same token goes into the site fake and into worker.json below, so the agent starts out
    // as an already linked worker.
    site.expectToken("tok-SECRET");
    std::ofstream(dir.path() / "worker.json")
        << R"({"token": "tok-SECRET", "hub_url": "ws://127.0.0.1:9/none", "server_url": ")" << site.url() << R"("})";
    agent::Options o;
    // With an hour between detections, a further pass during a test has to come from something
    // that asked for one. SaveSettings compares pass counts on that basis.
    o.detectEvery = 1h;
    o.detect = [this](const support::Token&, const std::string&, const std::string&) {
      ++passes;
      return detect::Report{};
    };
    // Whatever delay the hub connection asks for becomes 3,600,000 ms, one hour, so a failed
    // connection is not tried again on its own during a test.
    o.hubSleeper = [](std::chrono::milliseconds) { return std::chrono::milliseconds(3600000); };
    // The agent has to exist before the App that wraps it, so OnChange may fire while application
    // is still null; the check in the callback covers that time.
    agent = agent::Agent::New("dev", o, {.OnChange = [this] {
                                if (application) application->publish();
                              }});
    application = std::make_unique<app::App>(agent, false);
    // Replaces the opening of a browser: addresses are only recorded, and the tests compare them.
    application->opener = [this](const std::string& a) {
      std::lock_guard lk(openedMu);
      opened.push_back(a);
    };
    // Port 0 makes the system pick a free port, so runs side by side do not collide; base() asks
    // the bridge which one it got.
    auto b = app::Bridge::Start(*application, 0);
    ASSERT_TRUE(b) << b.error().msg;
    bridge = std::move(*b);
    agent->Start(root);
    // Waits for the first detection, so that a test which notes the value of passes does not count
    // this one later as the effect of its own action.
    ASSERT_TRUE(eventually([&] { return passes.load() >= 1; }));
  }
  // The order matters: a change in the agent is published through the application, so the agent
  // must have finished before the bridge stops.
  void TearDown() override {
    root.cancel();
    agent->Wait();
    bridge->Stop();
  }
  std::string base() { return "http://127.0.0.1:" + std::to_string(bridge->port()); }
  // Sends one operation as the page does: a POST whose body is the JSON array of arguments. The
  // given headers come first and the token is added after them; with withToken false a test can
  // send none, or a wrong one of its own. When the exchange itself fails, the failure is recorded
  // and an empty Response comes back, so the caller goes on to its own checks.
  net::Response call(const std::string& op, const std::string& args, std::vector<std::pair<std::string, std::string>> headers = {},
                     bool withToken = true) {
    net::Request r;
    r.method = "POST";
    r.url = base() + "/api/call/" + op;
    r.body = args;
    r.headers = std::move(headers);
    if (withToken) r.headers.emplace_back("X-UI-Token", bridge->token());
    auto res = http.Do(support::Token(), r);
    EXPECT_TRUE(res) << res.error().msg;
    return res ? *res : net::Response{};
  }
  // For operations that must succeed: it checks for status 200 and hands back the "result" member.
  // Tests that ignore the value still get the status check.
  Json result(const std::string& op, const std::string& args = "[]") {
    auto r = call(op, args);
    EXPECT_EQ(r.status, 200) << op << " " << r.body;
    return Json::parse(r.body)["result"];
  }
  // Copies the last address under the lock; an empty string means that nothing has been opened
  // yet.
  std::string lastOpened() {
    std::lock_guard lk(openedMu);
    return opened.empty() ? "" : opened.back();
  }
};

// The status tells which check refused: 401 for a missing or wrong token, 403 for a foreign Host
// or Origin, 404 for an unknown operation or path, 400 for arguments that do not fit.
TEST_F(BridgeTest, RefusesStrangersAndBadCalls) {
  EXPECT_EQ(call("Snapshot", "[]", {}, false).status, 401);
  EXPECT_EQ(call("Snapshot", "[]", {{"X-UI-Token", "nope"}}, false).status, 401);
  // This call carries the right token, so the 403 can only come from the Host header.
  EXPECT_EQ(call("Snapshot", "[]", {{"Host", "evil.example:80"}}).status, 403);
  EXPECT_EQ(call("Snapshot", "[]", {{"Host", "localhost:" + std::to_string(bridge->port())}}).status, 200);
  EXPECT_EQ(call("Snapshot", "[]", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(call("Snapshot", "[]", {{"Origin", base()}}).status, 200);
  EXPECT_EQ(call("Nope", "[]").status, 404);
  // Four ways for arguments to be wrong: text that is not JSON, a string where a boolean belongs,
  // no argument at all, and an object holding a number for a flag.
  EXPECT_EQ(call("SetPaused", "{").status, 400);
  EXPECT_EQ(call("SetPaused", "[\"yes\"]").status, 400);
  EXPECT_EQ(call("SetPaused", "[]").status, 400);
  EXPECT_EQ(call("SetVisibility", "[{\"owner\": 1}]").status, 400);
  net::Request get;
  get.url = base() + "/nope";
  EXPECT_EQ(http.Do(support::Token(), get)->status, 404);
  // The event stream takes its token from the query instead of a header, and a wrong one is
  // answered with 401 as well.
  get.url = base() + "/api/events?token=wrong";
  EXPECT_EQ(http.Do(support::Token(), get)->status, 401);
}

TEST_F(BridgeTest, OperationsAndTheirErrors) {
  // 422 marks a call that is well formed but that the operation refuses; the body then carries the
  // message meant for the user. worker.json sets no language here, and the message is expected in
  // French.
  auto r = call("SetExposed", R"(["vision", true])");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(Json::parse(r.body)["error"], "capacité inconnue : vision");
  // Operations with nothing to return answer null, which differs from the empty string AllowAdd
  // gives further down.
  EXPECT_TRUE(result("SetExposed", R"(["audio", true])").is_null());
  EXPECT_EQ(agent->view().config.exposed.at("audio"), true);
  r = call("SetModel", R"(["audio", "m", true])");
  EXPECT_EQ(Json::parse(r.body)["error"], "pas de choix de modèles pour audio");
  result("SetModel", R"(["text", "qwen3:4b", true])");
  EXPECT_EQ(agent->view().config.ollama_models, std::vector<std::string>{"qwen3:4b"});
  r = call("SetLang", R"(["de"])");
  EXPECT_EQ(Json::parse(r.body)["error"], "lang : \"de\" (fr-CA, fr-FR ou en)");
  // The language chosen here shows up later in this test: the help pages opened below are expected
  // under /en/.
  result("SetLang", R"(["en"])");
  result("SetVisibility", R"([{"owner": false, "gpu": true, "models": true, "state": false}])");
  // The values follow the order owner, gpu, models, state, so the object sent above becomes
  // {false, true, true, false}.
  EXPECT_EQ(agent->view().config.visibility, (config::Visibility{false, true, true, false}));
  result("SetDuzerIzeShared", "[true]");
  result("SetPaused", "[true]");
  EXPECT_EQ(agent->view().lending.reason, state::Reason::Paused);

  // The site's refusal of an entry is not an error of the call: AllowAdd still answers 200 and
  // returns the reason, here "dup", while an accepted entry gives an empty string.
  site.refuseEntry("bob", "dup");
  EXPECT_EQ(result("AllowAdd", R"(["bob"])"), "dup");
  EXPECT_EQ(result("AllowAdd", R"(["amy"])"), "");
  EXPECT_TRUE(result("AllowRemove", "[100]").is_null());
  // The identifier must be a JSON number: 100 is accepted, the same digits in quotes are refused
  // with 400.
  EXPECT_EQ(call("AllowRemove", R"(["100"])").status, 400);

  result("OpenSite");
  EXPECT_EQ(lastOpened(), site.url() + "/clients");
  // The fragment depends on what is missing: "checkpoint SDXL" leads to its own section, #sdxl,
  // whereas the node name KSampler leads to the advice on updating ComfyUI.
  result("OpenMissingHelp", R"(["checkpoint SDXL"])");
  EXPECT_EQ(lastOpened(), site.url() + "/en/help/missing#sdxl");
  result("OpenMissingHelp", R"(["KSampler"])");
  EXPECT_EQ(lastOpened(), site.url() + "/en/help/missing#update-comfyui");
  result("OpenOptionHelp", R"(["sv3d"])");
  EXPECT_EQ(lastOpened(), site.url() + "/en/help/missing#sv3d");
  // An option without a help section opens nothing, yet the call still succeeds; the unchanged
  // count shows it.
  auto n = opened.size();
  result("OpenOptionHelp", R"(["other"])");
  EXPECT_EQ(opened.size(), n);
  result("OpenDuzerIzeLicense");
  EXPECT_EQ(lastOpened(), app::kDuzerIzeLicense);

  // StartLink does two things at once: it returns the code with its address and opens that same
  // address. CancelLink then clears the pairing from the agent's view.
  auto p = result("StartLink");
  EXPECT_EQ(p["code"], "ABCD-1234");
  EXPECT_EQ(lastOpened(), p["url"]);
  result("CancelLink");
  EXPECT_FALSE(agent->view().pairing);
  EXPECT_TRUE(result("ClearHistory").is_null());
  EXPECT_TRUE(result("Refresh").is_null());
  EXPECT_TRUE(result("RetryConnect").is_null());
}

// A timed pause from the page or the tray; "resume" (or a pause without an end) ends it.
TEST_F(BridgeTest, SnoozeAndItsEnd) {
  // Taken before the call, so the end of the pause cannot fall earlier than this moment plus two
  // hours. One second of slack on both sides leaves room for an end that is rounded.
  const auto before = std::chrono::system_clock::now();
  result("Snooze", R"(["for", "2h"])");
  auto c = agent->view().config;
  auto end = c.snoozeEnd();
  ASSERT_TRUE(end) << c.snooze_until;
  EXPECT_GE(*end, before + 2h - 1s);
  EXPECT_LE(*end, std::chrono::system_clock::now() + 2h + 1s);
  EXPECT_EQ(agent->view().lending.reason, state::Reason::Snoozed);
  // "forever" has the right type but is no duration, so the operation refuses it with 422 and the
  // pause already running keeps its end. A missing second argument fails earlier, with 400.
  auto r = call("Snooze", R"(["for", "forever"])");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(agent->view().config.snooze_until, c.snooze_until);
  EXPECT_EQ(call("Snooze", R"(["for"])").status, 400);

  // Setting paused to false also ends a timed pause, even though paused itself was already false.
  result("SetPaused", "[false]");
  EXPECT_TRUE(agent->view().config.snooze_until.empty());
  result("Snooze", R"(["until", "08:00"])");
  EXPECT_FALSE(agent->view().config.snooze_until.empty());
  result("SetPaused", "[true]");  // a pause without an end replaces it
  EXPECT_TRUE(agent->view().config.snooze_until.empty());
  EXPECT_EQ(agent->view().lending.reason, state::Reason::Paused);

  // The tray's entries: a timed pause, then "resume" ends it.
  result("SetPaused", "[false]");
  application->OnTray(app::TrayItem::Snooze3h);
  ASSERT_TRUE(agent->view().config.snoozeEnd());
  // The bound still uses the moment the test began; the tray entry is chosen later, so its end
  // lies at least three hours after that.
  EXPECT_GE(*agent->view().config.snoozeEnd(), before + 3h - 1s);
  // The same tray entry works both ways. During a timed pause it resumes: snooze_until becomes
  // empty and paused stays false. Chosen again with nothing in force, it sets paused.
  application->OnTray(app::TrayItem::Pause);
  EXPECT_TRUE(agent->view().config.snooze_until.empty());
  EXPECT_FALSE(agent->view().config.paused);
  application->OnTray(app::TrayItem::Pause);
  EXPECT_TRUE(agent->view().config.paused);
}

TEST_F(BridgeTest, ServesThePageWithoutTheTokenToItsOwnHostOnly) {
  // Fetches a path without any token, since the page and its files have to load before the page
  // can present one.
  auto get = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::Request r;
    r.url = base() + path;
    r.headers = std::move(headers);
    auto res = http.Do(support::Token(), r);
    EXPECT_TRUE(res) << res.error().msg;
    return res ? *res : net::Response{};
  };
  auto page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_EQ(get("/app.js").status, 200);
  EXPECT_EQ(get("/fonts/Inter-Regular.woff2").contentType, "font/woff2");
  // Paths under /api/ are kept apart from the page's files: /api/app.js is 404 although /app.js
  // exists.
  EXPECT_EQ(get("/api/").status, 404);
  EXPECT_EQ(get("/api/app.js").status, 404);
  // The Host and Origin checks cover the static files too, not just the operations.
  EXPECT_EQ(get("/", {{"Host", "evil.example:80"}}).status, 403);
  EXPECT_EQ(get("/app.js", {{"Origin", "http://evil.example"}}).status, 403);
  // The page is there for reading only: a POST to its path gets 404.
  net::Request post;
  post.method = "POST";
  post.url = base() + "/";
  post.body = "x";
  EXPECT_EQ(http.Do(support::Token(), post)->status, 404);
}

// The proof a terminal command asks for before it sends the token: the HMAC-SHA256 of its
// nonce keyed by the token, under a label of its own; without the token in the request.
TEST_F(BridgeTest, ProvesItHoldsTheTokenWithoutItBeingSent) {
  auto prove = [&](const std::string& body, const std::string& method = "POST") {
    net::Request r;
    r.method = method;
    r.url = base() + "/api/proof";
    r.body = body;
    auto res = http.Do(support::Token(), r);
    EXPECT_TRUE(res) << res.error().msg;
    return res ? *res : net::Response{};
  };
  // A nonce the bridge accepts, 64 hexadecimal digits, and a second one that differs in its last
  // digit only.
  const std::string nonce(64, 'a'), other = std::string(63, 'a') + "b";
  auto r = prove(Json{{"nonce", nonce}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The expected value is worked out here from the label, a line break and the nonce, so the
  // bridge's answer and app::bridgeProof are both held against an independent calculation.
  // Changing the label or the separator breaks every command that checks the proof.
  auto mac = crypto::hmacSha256(bridge->token(), "brisvane-bridge-proof\n" + nonce);
  ASSERT_TRUE(mac);
  EXPECT_EQ(Json::parse(r.body)["proof"], support::hexEncode(*mac));
  EXPECT_EQ(Json::parse(r.body)["proof"], app::bridgeProof(bridge->token(), nonce));
  // Both inputs must count: one changed digit in the nonce, or another token, has to give a
  // different proof.
  EXPECT_NE(app::bridgeProof(bridge->token(), other), app::bridgeProof(bridge->token(), nonce));
  EXPECT_NE(app::bridgeProof("another token", nonce), app::bridgeProof(bridge->token(), nonce));
  EXPECT_EQ(r.body.find(bridge->token()), std::string::npos);
  // Refused with 400: nonces that are too short, not a string or absent, bodies that are not JSON
  // or are empty, 129 digits, and 64 characters of which the last, "g", is no hexadecimal digit.
  for (const std::string& bad : std::vector<std::string>{R"({"nonce": "abc"})", R"({"nonce": "zz"})",
                                                         R"({"nonce": 7})", "{}", "[", "",
                                 R"({"nonce": ")" + std::string(129, 'a') + "\"}",
                                 R"({"nonce": ")" + std::string(63, 'a') + "g\"}"})
    EXPECT_EQ(prove(bad).status, 400) << bad;
  EXPECT_EQ(prove("", "GET").status, 405);
}

// 64 keep-alive connections without the token (every slot, each asking something now and
// then) do not keep the owner's calls out.
TEST_F(BridgeTest, CallsWithTheTokenAnsweredWhileStrangersHoldEverySlot) {
  namespace asio = boost::asio;
  asio::io_context io;
  // Keeps the sockets open until the test ends; a socket destroyed inside the loop would give its
  // slot back.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> strangers;
  // The Host must be the bridge's own, otherwise these requests would be turned away with 403
  // instead of reaching the token check.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\n";
  for (int i = 0; i < 64; ++i) {
    auto sock = std::make_unique<asio::ip::tcp::socket>(io);
    boost::system::error_code ec;
    sock->connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(bridge->port())}, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Odd connections make a call without the token and even ones fetch a file. HTTP/1.1 keeps a
    // connection open after the answer unless told otherwise, so both kinds go on holding it.
    std::string req = i % 2 ? "POST /api/call/Snapshot HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n[]"
                            : "GET /app.css HTTP/1.1\r\n" + host + "\r\n";
    asio::write(*sock, asio::buffer(req), ec);
    asio::streambuf head;
    asio::read_until(*sock, head, "\r\n\r\n", ec);  // its answer (401 or the file) has come
    ASSERT_FALSE(ec) << i << ": " << ec.message();
    strangers.push_back(std::move(sock));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("Snapshot", "[]").status, 200);
  net::Request events;
  events.url = base() + "/api/events?token=" + bridge->token();
  std::string got;
  (void)net::Client(20s).Stream(support::Token(), events, [&](std::string_view line) {
    // The first line of the stream is enough; returning false ends the stream.
    got = line;
    return false;
  }, 1u << 20);
  EXPECT_NE(got.find("snapshot"), std::string::npos) << got;
}

TEST_F(BridgeTest, SnapshotShapeWithoutTheToken) {
  auto s = result("Snapshot");
  for (auto key : {"config", "report", "lending", "hub", "linked", "update", "jobs", "version", "config_file",
                   "user_apps", "autostart", "texts", "langs", "os", "host"})
    EXPECT_TRUE(s.contains(key)) << key;
#ifdef _WIN32
  EXPECT_EQ(s["os"], "windows");
#else
  EXPECT_EQ(s["os"], "linux");
#endif
  EXPECT_EQ(s["langs"], Json::parse(R"(["fr-CA","fr-FR","en"])"));
  EXPECT_EQ(s["config_file"], (dir.path() / "worker.json").string());
  EXPECT_EQ(s["texts"]["app.title"].is_string(), true);
  EXPECT_EQ(s["linked"], true);
  // The whole snapshot is searched as text, so the token would be found in any field, however
  // deep.
  EXPECT_EQ(support::dumpJson(s).find("tok-SECRET"), std::string::npos);
}

// The settings the form saves, as the window learns them: the group's fields in table
// order, each with the kind of its value.
TEST_F(BridgeTest, SnapshotListsTheSettingsTheFormSaves) {
  auto s = result("Snapshot");
  // Compared as a whole, order included: a setting added to the group, moved or given another type
  // has to be changed in this list as well.
  EXPECT_EQ(s["settings"], Json::parse(R"([
    {"name":"comfy_url","type":"text"}, {"name":"ollama_url","type":"text"},
    {"name":"autostart","type":"bool"}, {"name":"start_silent","type":"bool"},
    {"name":"schedule","type":"other"}, {"name":"job_policy","type":"text"},
    {"name":"max_jobs","type":"int"}, {"name":"pause_when_busy","type":"bool"},
    {"name":"busy_util_pct","type":"int"}, {"name":"auto_update","type":"bool"},
    {"name":"text_ctx_max","type":"int"}, {"name":"text_tokens_max","type":"int"},
    {"name":"text_seconds_max","type":"int"}, {"name":"refused_words","type":"lines"},
    {"name":"free_vram","type":"bool"}, {"name":"max_gpu_temp","type":"int"},
    {"name":"away_only","type":"int"}, {"name":"away_stop_jobs","type":"bool"}])"));
  // Exactly the fields the form's save copies.
  std::vector<std::string> group, listed;
  // Collects the keys from the configuration's own field table. Comparing them with the snapshot
  // shows a setting present in one place and absent from the other, independently of the list
  // written out above.
  support::fieldsdetail::eachInGroup<config::Config>(config::kSettings,
                                                     [&](const auto& f) { group.emplace_back(f.key); });
  for (const auto& e : s["settings"]) listed.push_back(e["name"].get<std::string>());
  EXPECT_EQ(listed, group);
}

TEST_F(BridgeTest, EventsStreamSnapshots) {
  std::vector<std::string> events;
  std::mutex m;
  std::thread reader([&] {
    net::Request r;
    r.url = base() + "/api/events?token=" + bridge->token();
    (void)http.Stream(support::Token().withTimeout(30s), r, [&](std::string_view line) {
      // An event stream also carries lines that are not data; those are passed over and reading
      // goes on.
      if (line.rfind("data: ", 0) != 0) return true;
      std::lock_guard lk(m);
      // Cuts off the six characters of "data: ", leaving the JSON text.
      events.emplace_back(line.substr(6));
      // Read until a snapshot shows the change made below.
      return Json::parse(events.back())["config"]["paused"] != true;
    }, 1u << 20);
  });
  // The current snapshot comes at once, before any change.
  bool first = eventually([&] {
    std::lock_guard lk(m);
    return !events.empty();
  });
  // This change is what ends the reader, whose callback returns false at the first snapshot with
  // paused true. Should none arrive, the 30-second limit on its token ends it, so the join below
  // does return.
  result("SetPaused", "[true]");
  reader.join();
  // Checked only after the join: a failed ASSERT leaves the test at once, and destroying a
  // std::thread that is still joinable ends the whole program.
  ASSERT_TRUE(first) << "no snapshot before the change";
  std::lock_guard lk(m);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(Json::parse(events.front())["config"]["paused"], false);
  EXPECT_EQ(Json::parse(events.back())["config"]["paused"], true);
  for (const auto& e : events) EXPECT_EQ(e.find("tok-SECRET"), std::string::npos);
}

TEST_F(BridgeTest, SaveSettings) {
  // Builds the argument list, one complete form in an array. Only the values the steps below vary
  // are parameters.
  auto settings = [](const std::string& comfy, int ctx, int tokens, int maxJobs, bool autostartOn) {
    Json s = Json::object();
    s["comfy_url"] = comfy;
    s["ollama_url"] = "http://127.0.0.1:11434";
    s["autostart"] = autostartOn;
    s["start_silent"] = true;
    s["job_policy"] = "public";
    s["max_jobs"] = maxJobs;
    s["pause_when_busy"] = true;
    s["busy_util_pct"] = 40;
    s["schedule"] = Json::parse(R"([{"days":[1,2],"start":"22:00","end":"06:00"}])");
    s["auto_update"] = false;
    s["text_ctx_max"] = ctx;
    s["text_tokens_max"] = tokens;
    s["text_seconds_max"] = 600;
    return "[" + support::dumpJson(s) + "]";
  };
  int before = passes.load();
  result("SaveSettings", settings("http://127.0.0.1:8188", 8192, 32768, 3, true));
  auto c = agent->view().config;
  // The form asked for 32768 tokens with a context of 8192; the answer's length is saved as 8192,
  // no more than the context.
  EXPECT_EQ(c.text_tokens_max, 8192);
  EXPECT_EQ(c.max_jobs, 3);
  EXPECT_EQ(c.schedule.size(), 1u);
  EXPECT_TRUE(autostart::Enabled());
  // That something does not happen cannot be polled for, so the test waits a fixed time before it
  // compares the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(passes.load(), before);  // no address changed: no extra detection
  // Only the port in comfy_url matters for detection here, from 8188 to 9999, and it must cause
  // exactly one more pass. The same form also switches autostart off.
  result("SaveSettings", settings("http://127.0.0.1:9999", 8192, 4096, 3, false));
  ASSERT_TRUE(eventually([&] { return passes.load() == before + 1; }));
  EXPECT_FALSE(autostart::Enabled());
  // max_jobs of 0 lies outside 1 to 8, so the form is refused and the value saved before, 3,
  // stays.
  auto bad = call("SaveSettings", settings("http://127.0.0.1:9999", 8192, 4096, 0, false));
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(Json::parse(bad.body)["error"], "max_jobs : 0 (1 à 8)");
  EXPECT_EQ(agent->view().config.max_jobs, 3);
}

// The refused words come from the form with the other settings, reach worker.json and come
// back when it is read again; a form without them empties the list.
TEST_F(BridgeTest, SaveSettingsKeepsTheRefusedWords) {
  Json s = Json::object();
  s["comfy_url"] = "http://127.0.0.1:8188";
  s["ollama_url"] = "http://127.0.0.1:11434";
  s["job_policy"] = "public";
  s["max_jobs"] = 1;
  s["busy_util_pct"] = 30;
  s["text_ctx_max"] = 8192;
  s["text_tokens_max"] = 4096;
  s["text_seconds_max"] = 600;
  // A phrase with a space and a word starting with a non-ASCII capital: both must come back
  // exactly as typed.
  s["refused_words"] = Json::array({"dark elf", "Ça"});
  result("SaveSettings", "[" + support::dumpJson(s) + "]");
  const std::vector<std::string> words{"dark elf", "Ça"};
  EXPECT_EQ(agent->view().config.refused_words, words);
  // Reads worker.json again from disk, so this checks the saved file and not the agent's memory.
  EXPECT_EQ(config::Load().cfg.refused_words, words);
  EXPECT_EQ(Json::parse(call("Snapshot", "[]").body)["result"]["config"]["refused_words"], Json(words));
  s.erase("refused_words");
  result("SaveSettings", "[" + support::dumpJson(s) + "]");
  EXPECT_TRUE(config::Load().cfg.refused_words.empty());
}

// The report for support, as the page and the terminal get it through the bridge: the token
// of worker.json, the owner's name, the refused words and the bridge's secret, planted where
// they could show (the settings, the log), are nowhere in it.
TEST_F(BridgeTest, DiagnosticsHoldNoSecret) {
  ASSERT_TRUE(agent->Change([](config::Config& c) -> support::Result<> {
    c.refused_words = {"licorne maudite"};
    c.owner = "alice.owner@example.com";
    return {};
  }));
  // One log line holds all four texts in a known order, so the report must show the same line with
  // four masks in their place.
  support::logLine("essai : tok-SECRET, " + bridge->token() + ", licorne maudite, alice.owner@example.com");
  const Json r = result("Diagnostics");
  ASSERT_TRUE(r.is_string()) << r;
  const std::string text = r.get<std::string>();
  for (const std::string& secret : {std::string("tok-SECRET"), bridge->token(), std::string("licorne maudite"),
                                   std::string("alice.owner@example.com")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  EXPECT_NE(text.find("rapport de diagnostic"), std::string::npos) << text;
  EXPECT_NE(text.find("essai : [masqué], [masqué], [masqué], [masqué]"), std::string::npos) << text;
}

// Two publishes that cross (the later-begun one delivered first) leave the newer snapshot as
// the last one every client sees.
TEST_F(BridgeTest, EventsNeverEndOnAnOlderSnapshot) {
  std::vector<std::string> events;
  std::mutex m;
  std::thread reader([&] {
    net::Request r;
    r.url = base() + "/api/events?token=" + bridge->token();
    (void)http.Stream(support::Token().withTimeout(30s), r, [&](std::string_view line) {
      if (line.rfind("data: ", 0) != 0) return true;
      std::lock_guard lk(m);
      events.emplace_back(line.substr(6));
      return events.back() != R"({"end":true})";
    }, 1u << 20);
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(m);
    return !events.empty();
  }));
  // The numbers lie far above those of the snapshots published so far. From here on the fixture's
  // own snapshots count as older and cannot get between these messages.
  bridge->broadcast(R"({"state":"newer"})", 1'000'002);
  bridge->broadcast(R"({"state":"older"})", 1'000'001);  // began earlier, arrives later: dropped
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(m);
    return events.back() == R"({"state":"newer"})";
  }));
  // Has the highest number, so it is delivered and stops the reader. It is also sent last: had the
  // older snapshot been let through, it would already be in the list.
  bridge->broadcast(R"({"end":true})", 1'000'003);
  reader.join();
  std::lock_guard lk(m);
  for (const auto& e : events) EXPECT_NE(e, R"({"state":"older"})");
  // A client that connects now gets the newest state at once, even though its own first
  // snapshot is numbered below what was already sent.
  std::string first;
  net::Request r;
  r.url = base() + "/api/events?token=" + bridge->token();
  (void)http.Stream(support::Token().withTimeout(30s), r, [&](std::string_view line) {
    if (line.rfind("data: ", 0) != 0) return true;
    first = std::string(line.substr(6));
    return false;
  }, 1u << 20);
  EXPECT_EQ(first, R"({"end":true})");
}

// A hub that stops reading while the worker writes a large result: the write waits for
// up to its 10-second limit. Window calls do not wait with it.
TEST(StalledHub, BridgeCallsAnswerWhileTheHubWriteIsStuck) {
  testsupport::TempDataDir dir;
  testsupport::FakeHub hub;
  hub.autoWelcome(protocol::Welcome{7, "Ann", "", ""});
  std::ofstream(dir.path() / "worker.json")
      << R"({"token": "tok-1", "hub_url": ")" << hub.url() << R"(", "exposed": {"big": true}})";
  agent::Options o;
  o.detectEvery = 1h;
  o.detect = [](const support::Token&, const std::string&, const std::string&) {
    // Reports the one capability that worker.json exposes, so that the worker becomes ready to
    // lend it.
    detect::Report r;
    r.capabilities = {{"big", true, {}, {}, {}}};
    return r;
  };
  o.hubSleeper = [](std::chrono::milliseconds) { return std::chrono::milliseconds(3600000); };
  o.extraKinds = {jobs::Kind{
      .id = "big",
      .order = 100,
      .limit = [](const config::Config&) { return std::chrono::seconds(60); },
      .prepare = [](const jobs::Intake&) -> support::Result<jobs::Prepared> {
        jobs::Prepared p;
        // 24 << 20 is 25,165,824 bytes, meant to be more than the connection can buffer once the
        // hub no longer reads, so the write has to wait.
        p.run = [](jobs::RunContext&) -> support::Result<std::string> { return std::string(24u << 20, 'x'); };
        return p;
      },
  }};
  support::Token root = support::Token().child();
  std::unique_ptr<app::App> application;
  auto agent = agent::Agent::New("dev", o, {.OnChange = [&application] {
                                              if (application) application->publish();
                                            }});
  application = std::make_unique<app::App>(agent, false);
  auto b = app::Bridge::Start(*application, 0);
  ASSERT_TRUE(b) << b.error().msg;
  agent->Start(root);
  // The hub may stall only after the worker is online and ready; before that, no job would be
  // accepted.
  ASSERT_TRUE(eventually([&] { return agent->view().lending.ready && agent->view().hub.state == hubconn::State::Online; }));

  hub.stallReads(true);
  // A changed announcement ends a read the hub may still have under way.
  ASSERT_TRUE(agent->Change([](config::Config& c) -> support::Result<> {
    c.max_jobs = 2;
    return {};
  }));
  ASSERT_TRUE(hub.waitStalled(20s));
  // Only the hub's reading is stalled; it can still send, so the job reaches the worker.
  ASSERT_TRUE(hub.send(protocol::Encode("job", protocol::Job{1, "big", "{}", "Bob", false})));
  // The job counts as done in the agent's view although its result has not reached the hub.
  ASSERT_TRUE(eventually([&] { return !agent->view().jobs.empty() && agent->view().jobs[0].status == agent::JobStatus::Done; }));
  // The "done" is encoded, then fills the connection and waits there (up to the 10-second
  // write limit). Calls spread over those seconds all answer at once.
  net::Client http{std::chrono::seconds(20)};
  // Four rounds of 500 ms spread the calls over about two seconds, well inside the 10-second
  // limit. Alternating the value makes each call a real change that must go through the agent.
  for (bool paused : {true, false, true, false}) {
    std::this_thread::sleep_for(500ms);
    net::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string((*b)->port()) + "/api/call/SetPaused";
    r.body = paused ? "[true]" : "[false]";
    r.headers.emplace_back("X-UI-Token", (*b)->token());
    // The steady clock is used because an adjustment of the system time must not distort the
    // measured duration.
    const auto t0 = std::chrono::steady_clock::now();
    auto res = http.Do(support::Token(), r);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(res) << res.error().msg;
    EXPECT_EQ(res->status, 200) << res->body;
    // Generous next to the write limit, so that a loaded machine never makes it flap.
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(agent->view().config.paused, paused);
  }
  EXPECT_TRUE(hub.received("done").empty());  // the stalled hub never took it

  root.cancel();
  agent->Wait();
  (*b)->Stop();
}

}  // namespace
