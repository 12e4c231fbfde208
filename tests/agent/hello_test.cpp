/*
 * Checks what the agent announces about its machine, calling Hello() directly with no hub
 * involved. The fixture writes a config, starts an agent whose detection returns a fixed report,
 * and waits for that one detection before a test reads the announcement. The expected values
 * follow from the report in machine() combined with the config of each test, so a change to either
 * moves them. One test skips the start and looks at the announcement before anything is detected.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agent/agent.hpp"
#include "support/json.hpp"
#include "support/os.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/tempdir.hpp"

using namespace brisvane;
using namespace std::chrono_literals;

namespace {

using testsupport::eventually;

// The shared report. Its list has no vision entry: the agent adds that one itself from the Ollama
// models that have the vision capability. Only llava:7b is marked as loaded.
detect::Report machine() {
  detect::Report r;
  r.gpus = {{0, "RTX 4070", 12282, 0, true, 1, "551", {}},
            {1, "RTX 3060", 12288, 300, true, 1, "551", {}},
            {2, "RTX 3090", 24576, 512, true, 1, "551", {}},
            {3, "Tesla", 16000, 0, false, 1, "551", {}}};
  r.ollama.ok = true;
  r.ollama.models = {{"llava:7b", 4'700'000'000, "", "", {"completion", "vision"}, true, 0},
                     {"qwen3:4b", 2'500'000'000, "", "", {"completion"}, false, 0},
                     {"gemma3:4b", 3'300'000'000, "", "", {"completion", "vision"}, false, 0}};
  r.capabilities = {
      {"textures", true, {"a_xl.safetensors"}, {}, {}},
      {"objects3d", true, {"hunyuan.safetensors", "trellis2", "duzerize"}, {}, {{"sv3d", ""}}},
      {"bg_removal", true, {}, {}, {}},
      {"retexture", false, {}, {"checkpoint SDXL"}, {}},
      {"audio", true, {"stable_audio.safetensors"}, {}, {}},
      {"text", true, {"llava:7b", "qwen3:4b", "gemma3:4b"}, {}, {}},
  };
  return r;
}

class HelloTest : public ::testing::Test {
 protected:
  testsupport::TempDataDir dir;
  // The config file is written before the agent is made. The report is captured by value, so it
  // outlives this call. EXPECT_TRUE is used because the ASSERT macros need a function that returns
  // void.
  std::shared_ptr<agent::Agent> start(const std::string& cfg, detect::Report rep) {
    std::ofstream(dir.path() / "worker.json") << cfg;
    agent::Options o;
    // An hour between detections keeps the count at exactly 1, which the wait below compares with,
    // and keeps the announcement unchanged during a test.
    o.detectEvery = 1h;
    o.detect = [rep](const support::Token&, const std::string&, const std::string&) { return rep; };
    auto a = agent::Agent::New("1.2.3", o);
    a->Start(root);
    EXPECT_TRUE(eventually([&] { return a->detections() == 1; }));
    return a;
  }
  support::Token root = support::Token().child();
  // Runs before the members are destroyed, so the agent's token is cancelled while the data
  // directory still exists.
  void TearDown() override { root.cancel(); }
};

// The agent is never started: it is not ready, gives no reason yet, and uses the default text
// limits. An empty GPU list is left out of the JSON altogether.
TEST_F(HelloTest, BeforeFirstDetection) {
  auto a = agent::Agent::New("1.2.3", {});
  auto h = a->Hello();
  EXPECT_FALSE(h.ready);
  EXPECT_EQ(h.reason, "");
  EXPECT_TRUE(h.gpus.empty());
  EXPECT_TRUE(h.capabilities.empty());
  EXPECT_STREQ(h.os.c_str(), support::os::name());
  EXPECT_EQ(h.name, agent::hostName());
  EXPECT_EQ(h.text_limits, (config::TextLimits{16384, 16384, 900}));
  auto text = support::dumpJson(protocol::toJson(h));
  EXPECT_EQ(text.find("\"gpus\""), std::string::npos);
}

TEST_F(HelloTest, GPUsCapabilitiesAndVision) {
  auto a = start(R"({"exposed": {"textures": true, "objects3d": true, "bg_removal": true, "text": true},
                    "sdxl_models": ["not_installed_xl.safetensors"],
                    "ollama_models": ["llava:7b", "qwen3:4b", "gemma3:4b"],
                    "job_policy": "public", "max_jobs": 2})",
                 machine());
  auto h = a->Hello();
  ASSERT_EQ(h.gpus.size(), 4u);
  // Used memory is rounded up to steps of 256: 300 becomes 512 and 512 stays. A measured 0 is
  // announced as 256, while the last card, whose flag in the report is false, stays at 0.
  EXPECT_EQ(h.gpus[0].memory_used_mb, 256);
  EXPECT_EQ(h.gpus[1].memory_used_mb, 512);
  EXPECT_EQ(h.gpus[2].memory_used_mb, 512);
  EXPECT_EQ(h.gpus[3].memory_used_mb, 0);
  EXPECT_EQ(h.policy, "public");
  EXPECT_EQ(h.max_jobs, 2);
  EXPECT_TRUE(h.ready);
  EXPECT_EQ(h.reason, "ready");

  // The six entries of the report in their order, then vision.
  ASSERT_EQ(h.capabilities.size(), 7u);
  const auto& tex = h.capabilities[0];
  EXPECT_EQ(tex.id, "textures");
  EXPECT_FALSE(tex.lent);  // the chosen checkpoint is not installed
  EXPECT_TRUE(tex.models.empty());
  const auto& obj = h.capabilities[1];
  EXPECT_TRUE(obj.lent);
  EXPECT_EQ(obj.own, std::vector<std::string>{"duzerize"});
  const auto& bg = h.capabilities[2];
  EXPECT_TRUE(bg.lent);
  EXPECT_TRUE(bg.models.empty());
  EXPECT_FALSE(h.capabilities[3].lent);
  EXPECT_FALSE(h.capabilities[4].lent);  // audio not exposed
  const auto& text = h.capabilities[5];
  EXPECT_EQ(text.id, "text");
  EXPECT_EQ(text.models, (std::vector<std::string>{"llava:7b", "qwen3:4b", "gemma3:4b"}));  // chosen order
  EXPECT_EQ(text.loaded, std::vector<std::string>{"llava:7b"});
  // Sizes are in whole MiB: 2,500,000,000 / 1,048,576 is 2384.2, announced as 2384.
  EXPECT_EQ(text.sizes.at("qwen3:4b"), 2384);
  const auto& vision = h.capabilities[6];
  EXPECT_EQ(vision.id, "vision");
  EXPECT_TRUE(vision.available);
  EXPECT_TRUE(vision.lent);
  // The lent text models that can see, still in the chosen order; qwen3:4b lacks the capability
  // and drops out, also from the sizes.
  EXPECT_EQ(vision.models, (std::vector<std::string>{"llava:7b", "gemma3:4b"}));
  EXPECT_EQ(vision.loaded, std::vector<std::string>{"llava:7b"});
  EXPECT_EQ(vision.sizes.size(), 2u);

  // Unchanged state: byte-identical announcements, sizes keys sorted.
  auto e1 = support::dumpJson(protocol::toJson(a->Hello()));
  auto e2 = support::dumpJson(protocol::toJson(a->Hello()));
  EXPECT_EQ(e1, e2);
  // gemma3 comes before llava here although the config chose llava first: the sizes are sorted by
  // key, the model list is not.
  EXPECT_LT(e1.find("\"gemma3:4b\":3147"), e1.find("\"llava:7b\":4482"));
}

// Vision follows text: with text not lent it stays available but is not lent and names no models.
TEST_F(HelloTest, VisionWithoutLentText) {
  auto a = start(R"({"exposed": {"text": false}, "duzerize_shared": true, "exposed": {"objects3d": true}})", machine());
  auto h = a->Hello();
  ASSERT_EQ(h.capabilities.size(), 7u);
  // With duzerize_shared set, the engine is no longer kept for the owner.
  EXPECT_TRUE(h.capabilities[1].own.empty());
  EXPECT_FALSE(h.capabilities[5].lent);
  EXPECT_EQ(h.capabilities[6].id, "vision");
  EXPECT_TRUE(h.capabilities[6].available);
  EXPECT_FALSE(h.capabilities[6].lent);
  EXPECT_TRUE(h.capabilities[6].models.empty());
}

}  // namespace
