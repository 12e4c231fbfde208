#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "app/bridge.hpp"
#include "autostart/autostart.hpp"
#include "net/http.hpp"
#include "support/json.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/site.hpp"
#include "testsupport/tempdir.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
using support::Json;

namespace {

using testsupport::eventually;

class BridgeTest : public ::testing::Test {
 protected:
  testsupport::TempDataDir dir;
  testsupport::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir.path() / "xdg").string()};
  testsupport::FakeSite site;
  std::atomic<int> passes{0};
  std::vector<std::string> opened;
  std::mutex openedMu;
  support::Token root = support::Token().child();
  std::shared_ptr<agent::Agent> agent;
  std::unique_ptr<app::App> application;
  std::unique_ptr<app::Bridge> bridge;
  net::Client http{std::chrono::seconds(20)};

  void SetUp() override {
    site.expectToken("tok-SECRET");
    std::ofstream(dir.path() / "worker.json")
        << R"({"token": "tok-SECRET", "hub_url": "ws://127.0.0.1:9/none", "server_url": ")" << site.url() << R"("})";
    agent::Options o;
    o.detectEvery = 1h;
    o.detect = [this](const support::Token&, const std::string&, const std::string&) {
      ++passes;
      return detect::Report{};
    };
    o.hubSleeper = [](std::chrono::milliseconds) { return std::chrono::milliseconds(3600000); };
    agent = agent::Agent::New("dev", o);
    application = std::make_unique<app::App>(agent, false);
    application->opener = [this](const std::string& a) {
      std::lock_guard lk(openedMu);
      opened.push_back(a);
    };
    agent->OnChange = [this] { application->publish(); };
    auto b = app::Bridge::Start(*application, 0);
    ASSERT_TRUE(b) << b.error().msg;
    bridge = std::move(*b);
    agent->Start(root);
    ASSERT_TRUE(eventually([&] { return passes.load() >= 1; }));
  }
  void TearDown() override {
    root.cancel();
    agent->Wait();
    bridge->Stop();
  }
  std::string base() { return "http://127.0.0.1:" + std::to_string(bridge->port()); }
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
  Json result(const std::string& op, const std::string& args = "[]") {
    auto r = call(op, args);
    EXPECT_EQ(r.status, 200) << op << " " << r.body;
    return Json::parse(r.body)["result"];
  }
  std::string lastOpened() {
    std::lock_guard lk(openedMu);
    return opened.empty() ? "" : opened.back();
  }
};

TEST_F(BridgeTest, RefusesStrangersAndBadCalls) {
  EXPECT_EQ(call("Snapshot", "[]", {}, false).status, 401);
  EXPECT_EQ(call("Snapshot", "[]", {{"X-UI-Token", "nope"}}, false).status, 401);
  EXPECT_EQ(call("Snapshot", "[]", {{"Host", "evil.example:80"}}).status, 403);
  EXPECT_EQ(call("Snapshot", "[]", {{"Host", "localhost:" + std::to_string(bridge->port())}}).status, 200);
  EXPECT_EQ(call("Snapshot", "[]", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(call("Snapshot", "[]", {{"Origin", base()}}).status, 200);
  EXPECT_EQ(call("Nope", "[]").status, 404);
  EXPECT_EQ(call("SetPaused", "{").status, 400);
  EXPECT_EQ(call("SetPaused", "[\"yes\"]").status, 400);
  EXPECT_EQ(call("SetPaused", "[]").status, 400);
  EXPECT_EQ(call("SetVisibility", "[{\"owner\": 1}]").status, 400);
  net::Request get;
  get.url = base() + "/";
  EXPECT_EQ(http.Do(support::Token(), get)->status, 404);
  get.url = base() + "/api/events?token=wrong";
  EXPECT_EQ(http.Do(support::Token(), get)->status, 401);
}

TEST_F(BridgeTest, OperationsAndTheirErrors) {
  auto r = call("SetExposed", R"(["vision", true])");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(Json::parse(r.body)["error"], "capacité inconnue : vision");
  EXPECT_TRUE(result("SetExposed", R"(["audio", true])").is_null());
  EXPECT_EQ(agent->view().config.exposed.at("audio"), true);
  r = call("SetModel", R"(["audio", "m", true])");
  EXPECT_EQ(Json::parse(r.body)["error"], "pas de choix de modèles pour audio");
  result("SetModel", R"(["text", "qwen3:4b", true])");
  EXPECT_EQ(agent->view().config.ollama_models, std::vector<std::string>{"qwen3:4b"});
  r = call("SetLang", R"(["de"])");
  EXPECT_EQ(Json::parse(r.body)["error"], "lang : \"de\" (fr-CA, fr-FR ou en)");
  result("SetLang", R"(["en"])");
  result("SetVisibility", R"([{"owner": false, "gpu": true, "models": true, "state": false}])");
  EXPECT_EQ(agent->view().config.visibility, (config::Visibility{false, true, true, false}));
  result("SetDuzerIzeShared", "[true]");
  result("SetPaused", "[true]");
  EXPECT_EQ(agent->view().lending.reason, "paused");

  site.refuseEntry("bob", "dup");
  EXPECT_EQ(result("AllowAdd", R"(["bob"])"), "dup");
  EXPECT_EQ(result("AllowAdd", R"(["amy"])"), "");
  EXPECT_TRUE(result("AllowRemove", "[100]").is_null());
  EXPECT_EQ(call("AllowRemove", R"(["100"])").status, 400);

  result("OpenSite");
  EXPECT_EQ(lastOpened(), site.url() + "/clients");
  result("OpenMissingHelp", R"(["checkpoint SDXL"])");
  EXPECT_EQ(lastOpened(), site.url() + "/en/help/missing#sdxl");
  result("OpenMissingHelp", R"(["KSampler"])");
  EXPECT_EQ(lastOpened(), site.url() + "/en/help/missing#update-comfyui");
  result("OpenOptionHelp", R"(["sv3d"])");
  EXPECT_EQ(lastOpened(), site.url() + "/en/help/missing#sv3d");
  auto n = opened.size();
  result("OpenOptionHelp", R"(["other"])");
  EXPECT_EQ(opened.size(), n);
  result("OpenDuzerIzeLicense");
  EXPECT_EQ(lastOpened(), app::kDuzerIzeLicense);

  auto p = result("StartLink");
  EXPECT_EQ(p["code"], "ABCD-1234");
  EXPECT_EQ(lastOpened(), p["url"]);
  result("CancelLink");
  EXPECT_FALSE(agent->view().pairing);
  EXPECT_TRUE(result("ClearHistory").is_null());
  EXPECT_TRUE(result("Refresh").is_null());
  EXPECT_TRUE(result("RetryConnect").is_null());
}

TEST_F(BridgeTest, SnapshotShapeWithoutTheToken) {
  auto s = result("Snapshot");
  for (auto key : {"config", "report", "lending", "hub", "linked", "update", "jobs", "version", "config_file",
                   "user_apps", "autostart", "texts", "langs", "os", "host"})
    EXPECT_TRUE(s.contains(key)) << key;
  EXPECT_EQ(s["os"], "linux");
  EXPECT_EQ(s["langs"], Json::parse(R"(["fr-CA","fr-FR","en"])"));
  EXPECT_EQ(s["config_file"], (dir.path() / "worker.json").string());
  EXPECT_EQ(s["texts"]["app.title"].is_string(), true);
  EXPECT_EQ(s["linked"], true);
  EXPECT_EQ(support::dumpJson(s).find("tok-SECRET"), std::string::npos);
}

TEST_F(BridgeTest, EventsStreamSnapshots) {
  std::vector<std::string> events;
  std::mutex m;
  std::thread reader([&] {
    net::Request r;
    r.url = base() + "/api/events?token=" + bridge->token();
    (void)http.Stream(support::Token().withTimeout(30s), r, [&](std::string_view line) {
      if (line.rfind("data: ", 0) != 0) return true;
      std::lock_guard lk(m);
      events.emplace_back(line.substr(6));
      // Read until a snapshot shows the change made below.
      return Json::parse(events.back())["config"]["paused"] != true;
    }, 1u << 20);
  });
  // The current snapshot comes at once, before any change.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(m);
    return !events.empty();
  }));
  result("SetPaused", "[true]");
  reader.join();
  std::lock_guard lk(m);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(Json::parse(events.front())["config"]["paused"], false);
  EXPECT_EQ(Json::parse(events.back())["config"]["paused"], true);
  for (const auto& e : events) EXPECT_EQ(e.find("tok-SECRET"), std::string::npos);
}

TEST_F(BridgeTest, SaveSettings) {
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
  EXPECT_EQ(c.text_tokens_max, 8192);
  EXPECT_EQ(c.max_jobs, 3);
  EXPECT_EQ(c.schedule.size(), 1u);
  EXPECT_TRUE(autostart::Enabled());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(passes.load(), before);  // no address changed: no extra detection
  result("SaveSettings", settings("http://127.0.0.1:9999", 8192, 4096, 3, false));
  ASSERT_TRUE(eventually([&] { return passes.load() == before + 1; }));
  EXPECT_FALSE(autostart::Enabled());
  auto bad = call("SaveSettings", settings("http://127.0.0.1:9999", 8192, 4096, 0, false));
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(Json::parse(bad.body)["error"], "max_jobs : 0 (1 à 8)");
  EXPECT_EQ(agent->view().config.max_jobs, 3);
}

}  // namespace
