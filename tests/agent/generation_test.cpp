// Texture, cut-out and sound jobs through the hub, the site and an executing ComfyUI.
#include <gtest/gtest.h>

#include "detect/detect.hpp"
#include "imgx/imgx.hpp"
#include "world.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
using testworld::eventually;

namespace {

// The same string is listed as installed in the fake ComfyUI, chosen under sdxl_models and named
// by the jobs. All three must agree for a texture job to run.
const std::string kSDXL = "juggernautXL_v9.safetensors";

// A World whose agent also finds a ComfyUI that executes graphs. The helpers read what the hub has
// received so far and give nothing until the message is there, so a test can poll them through
// eventually.
struct GenerationWorld : testworld::World {
  testsupport::FakeComfy comfy;

  // The nodes, the detect option and worker.json are all set here, before a test calls
  // startOnline.
  GenerationWorld() {
    comfy.addAllProbedNodes();
    comfy.addGenerationNodes({kSDXL, "stable_audio_small_sfx.safetensors"}, {"t5gemma_2b.safetensors"},
                             {"BiRefNet-general.safetensors"});
    comfy.addObjectNodes();
    comfy.executeGraphs();
    // Keeps Ollama's part of the fixed text report but really probes the fake ComfyUI, then
    // computes the capabilities again from both. Without that last step the report would still
    // hold the list made before the probe. The url is captured by value, so the callback does not
    // refer back to this object.
    opts.detect = [url = comfy.url()](const support::Token& tok, const std::string&, const std::string&) {
      detect::Report r = testworld::textMachine();
      r.comfyui = detect::ProbeComfy(tok, url);
      r.capabilities = detect::Capabilities(r.comfyui, r.ollama);
      return r;
    };
    std::string extra = ", \"comfy_url\": \"" + comfy.url() +
                        "\", \"sdxl_models\": [\"" + kSDXL + "\"]";
    writeConfig(true, extra);
    // Lend the three kinds besides text.
    std::string cfg = config();
    // The 14 is the exact length of {"text": true}. The config text must hold that spelling:
    // otherwise find gives npos and replace throws std::out_of_range.
    cfg.replace(cfg.find("{\"text\": true}"), 14,
                "{\"text\": true, \"textures\": true, \"bg_removal\": true, \"audio\": true, \"objects3d\": true}");
    std::ofstream(dir.path() / "worker.json") << cfg;
  }

  // Gives the text of the first done message with this id. Messages that do not decode are
  // skipped.
  std::optional<std::string> doneText(std::int64_t id) {
    for (const auto& m : hub.received("done"))
      if (auto d = protocol::decode<protocol::Done>(m.data); d && d->id == id) return d->text;
    return std::nullopt;
  }
  std::optional<protocol::Failed> failure(std::int64_t id) {
    for (const auto& m : hub.received("failed"))
      if (auto f = protocol::decode<protocol::Failed>(m.data); f && f->id == id) return *f;
    return std::nullopt;
  }
  // Keeps the order in which the hub received the reports, which the check for rising percentages
  // relies on.
  std::vector<protocol::Progress> progressOf(std::int64_t id) {
    std::vector<protocol::Progress> out;
    for (const auto& m : hub.received("progress"))
      if (auto p = protocol::decode<protocol::Progress>(m.data); p && p->id == id) out.push_back(*p);
    return out;
  }
};

// Each job is awaited before the next is sent, so the uploads, the file ids and the history have a
// fixed order.
TEST(AgentGeneration, TextureCutoutAndSound) {
  GenerationWorld w;
  w.startOnline();
  auto hello = protocol::decode<protocol::Hello>(w.hub.received("hello").at(0).data);
  // runs also names retexture, which the config above does not expose: it lists what the agent can
  // run, not what is lent.
  EXPECT_EQ(hello->runs, (std::vector<std::string>{"text", "vision", "textures", "bg_removal", "objects3d", "retexture", "audio"}));

  // The raw string is closed and reopened around kSDXL to splice the model name into the JSON.
  w.sendJob(1, "textures",
            R"({"model":")" + kSDXL + R"(","prompt":"dalles","kind":"floor","style":"classic","size":512,"count":2,)"
            R"("seamless":true,"seed":1000})");
  ASSERT_TRUE(eventually([&] { return w.doneText(1).has_value(); }, 60s));
  // The site numbers the uploads from 1000 whatever the seed is, and goes on across jobs: two
  // textures take 1000 and 1001, the cut-out 1002 and the sound 1003.
  EXPECT_EQ(*w.doneText(1), R"({"files":[1000,1001]})");
  auto prog = w.progressOf(1);
  ASSERT_FALSE(prog.empty());
  // Equal neighbours are allowed; only a step back fails.
  for (std::size_t i = 1; i < prog.size(); ++i) EXPECT_GE(prog[i].pct, prog[i - 1].pct);
  // An exact count, so a graph queued twice or left out shows up here.
  EXPECT_EQ(w.comfy.prompts().size(), 6u);

  // A green block of 60 by 50 pixels (x 30 to 89, y 20 to 69) on white gives the cut-out a subject
  // apart from its background.
  imgx::Image pic(120, 90, {255, 255, 255, 255});
  for (int y = 20; y < 70; ++y)
    for (int x = 30; x < 90; ++x) pic.set(x, y, {20, 120, 40, 255});
  w.site.putFile("/api/worker/files/9", imgx::EncodePNG(pic));
  w.sendJob(2, "bg_removal", R"({"input":"/api/worker/files/9","name":"Arbre"})");
  ASSERT_TRUE(eventually([&] { return w.doneText(2).has_value(); }, 60s));
  EXPECT_EQ(*w.doneText(2), R"({"files":[1002]})");

  w.sendJob(3, "audio", R"({"prompt":"cloche","kind":"sfx","seconds":2,"seed":4})");
  ASSERT_TRUE(eventually([&] { return w.doneText(3).has_value(); }, 60s));
  EXPECT_EQ(*w.doneText(3), R"({"files":[1003]})");

  auto ups = w.site.uploads();
  ASSERT_EQ(ups.size(), 4u);
  // In upload order: two textures, the cut-out, the sound.
  const char* types[] = {"image/jpeg", "image/jpeg", "image/png", "audio/mpeg"};
  for (int i = 0; i < 4; ++i)
    for (const auto& p : ups[i].parts) {
      if (p.name == "file") {
        EXPECT_EQ(p.contentType, types[i]);
      }
    }

  // The history, newest first, shows each job with its model or result name.
  auto jobs = w.agent->view().jobs;
  ASSERT_GE(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].model, "stable_audio_small_sfx.safetensors");
  // The cut-out job names no model, so its own name is shown instead.
  EXPECT_EQ(jobs[1].model, "Arbre");
  EXPECT_EQ(jobs[2].model, kSDXL);
  EXPECT_EQ(jobs[2].status, agent::JobStatus::Done);
}

TEST(AgentGeneration, ObjectJobAndTheOwnersDuzerIze) {
  GenerationWorld w;
  w.startOnline();
  // The announcement once detection has seen the 3D node packs.
  std::optional<protocol::Capability> objects;
  // Both message types decode as Hello. The poll ends once one of them lists objects3d as lent,
  // and the last such entry is kept.
  ASSERT_TRUE(eventually([&] {
    for (const char* type : {"hello", "status"})
      for (const auto& m : w.hub.received(type))
        if (auto h = protocol::decode<protocol::Hello>(m.data))
          for (const auto& c : h->capabilities)
            if (c.id == "objects3d" && c.lent) objects = c;
    return objects.has_value();
  }, 30s));
  // own holds the engines that are announced but kept for the owner, which is why job 8 below is
  // refused.
  EXPECT_EQ(objects->own, std::vector<std::string>{"duzerize"});

  imgx::Image pic(256, 256, {255, 255, 255, 255});
  for (int y = 40; y < 220; ++y)
    for (int x = 80; x < 176; ++x) pic.set(x, y, {170, 90, 40, 255});
  w.site.putFile("/api/worker/files/pot", imgx::EncodePNG(pic));
  w.sendJob(7, "objects3d",
            R"({"input":"/api/worker/files/pot","name":"Pot","faces":20000,"candidates":1,"engine":"trellis2","seed":3})");
  ASSERT_TRUE(eventually([&] { return w.doneText(7).has_value(); }, 120s));
  EXPECT_EQ(*w.doneText(7), R"({"files":[1000]})");
  auto ups = w.site.uploads();
  ASSERT_EQ(ups.size(), 1u);
  for (const auto& p : ups[0].parts)
    if (p.name == "file") {
      EXPECT_EQ(p.contentType, "model/gltf-binary");
    }
  auto jobs = w.agent->view().jobs;
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs[0].model, "Pot");

  // DuzerIze serves only the owner's own jobs.
  w.sendJob(8, "objects3d",
            R"({"input":"/api/worker/files/pot","faces":20000,"candidates":1,"colors":"duzerize"})");
  ASSERT_TRUE(eventually([&] { return w.failure(8).has_value(); }, 30s));
  EXPECT_EQ(w.failure(8)->error, "DuzerIze est gardé pour les travaux du prêteur");
  // The refusal is marked for retry, unlike a job that is wrong in itself.
  EXPECT_TRUE(w.failure(8)->retry);
}

// The graph would run for 60 s, so within the waits below only the cancel can end it.
TEST(AgentGeneration, CancelWithdrawsTheRunningGraph) {
  GenerationWorld w;
  testsupport::FakeComfy::Outcome slow;
  slow.execute = true;
  slow.runFor = 60s;
  slow.progressSteps = 50;
  w.comfy.setOutcome(slow);
  w.startOnline();
  w.sendJob(5, "textures",
            R"({"model":")" + kSDXL + R"(","prompt":"dalles","kind":"floor","style":"classic","size":512,"count":1,)"
            R"("seamless":false})");
  // More than one report shows the graph is under way, so the cancel meets a running prompt and
  // not a queued one.
  ASSERT_TRUE(eventually([&] { return w.progressOf(5).size() > 1; }, 30s));
  ASSERT_TRUE(w.hub.send(protocol::Encode("cancel", protocol::JobRef{5})));
  ASSERT_TRUE(eventually([&] { return w.comfy.interrupts() == 1; }, 10s));
  EXPECT_EQ(w.comfy.interrupted(), std::vector<std::string>{"prompt-1"});
  // A running prompt is interrupted by its id; nothing is deleted from the queue.
  EXPECT_TRUE(w.comfy.deleted().empty());
  ASSERT_TRUE(eventually([&] {
    auto jobs = w.agent->view().jobs;
    return !jobs.empty() && jobs[0].status == agent::JobStatus::Canceled;
  }, 10s));
  // Read only after the status is Canceled, when the job has ended: a cancelled job sends the hub
  // neither result nor failure.
  EXPECT_TRUE(w.hub.received("done").empty());
  EXPECT_TRUE(w.hub.received("failed").empty());
}

}  // namespace
