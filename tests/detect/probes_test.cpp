/*
 * Drives the detection layer against fake ComfyUI, Ollama and nvidia-smi back ends, and feeds its
 * parsing functions hand-written JSON. Each fake is given its data first, then a probe is called
 * with a fresh token and the fake's URL, and the returned struct is compared with what went in.
 * Request counts on the fake servers show what a probe asked for, and so when it stopped early or
 * used its cache. The last tests call Run, which gathers the same probes into one report with
 * capabilities. A probe reports trouble through its ok and error fields, so the tests read those
 * and expect no exceptions.
 */
#include <gtest/gtest.h>

#include "detect/detect.hpp"
#include "testsupport/fakes.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
using support::Json;

namespace {

// The result is optional: an empty list means the input is a combo with nothing installed, while
// no value means no combo was found under that name. The name "*" finds a combo without knowing
// what its input is called, and passes over inputs of other types such as INT. A combo listed only
// under "optional" is not found.
TEST(ComboChoices, BothFormats) {
  auto newer = Json::parse(R"({"input":{"required":{"ckpt_name":["COMBO",{"options":["a.safetensors","b.safetensors"]}]}}})");
  auto older = Json::parse(R"({"input":{"required":{"ckpt_name":[["x.ckpt"], {}]}, "optional":{"other":[["no"]]}}})");
  auto empty = Json::parse(R"({"input":{"required":{"ckpt_name":[[]]}}})");
  auto noOptions = Json::parse(R"({"input":{"required":{"ckpt_name":["COMBO",{}]}}})");
  auto notCombo = Json::parse(R"({"input":{"required":{"seed":["INT",{"default":0}]}}})");
  auto optionalOnly = Json::parse(R"({"input":{"optional":{"ckpt_name":[["x"]]}}})");
  EXPECT_EQ(detect::comboChoices(newer, "ckpt_name"), (std::vector<std::string>{"a.safetensors", "b.safetensors"}));
  EXPECT_EQ(detect::comboChoices(older, "ckpt_name"), (std::vector<std::string>{"x.ckpt"}));
  EXPECT_EQ(detect::comboChoices(older, "*"), (std::vector<std::string>{"x.ckpt"}));
  // Comparing with an empty vector also requires the optional to hold a value, so this differs
  // from the missing "options" case on the next line.
  EXPECT_EQ(detect::comboChoices(empty, "ckpt_name"), std::vector<std::string>{});
  EXPECT_FALSE(detect::comboChoices(noOptions, "ckpt_name"));
  EXPECT_FALSE(detect::comboChoices(notCombo, "seed"));
  EXPECT_FALSE(detect::comboChoices(notCombo, "*"));
  EXPECT_FALSE(detect::comboChoices(optionalOnly, "ckpt_name"));
  EXPECT_FALSE(detect::comboChoices(newer, "other"));
}

TEST(ProbeComfy, ReadsStatsNodesAndChoices) {
  testsupport::FakeComfy comfy;
  comfy.addLoader("CheckpointLoaderSimple", "ckpt_name", {"sd_xl_base_1.0.safetensors", "v1-5.ckpt"}, true);
  comfy.addLoader("ControlNetLoader", "control_net_name", {"union_sdxl.safetensors"}, false);
  comfy.addLoader("VAELoader", "vae_name", {}, true);
  comfy.addLoader("LoadBackgroundRemovalModel", "model", {"BiRefNet.safetensors"}, true);
  comfy.addNode("KSampler");
  // Two nodes whose replies are of no use: one is valid JSON that doesn't describe the node, the
  // other isn't JSON at all. Both must count as absent, yet the probe as a whole still ends with
  // ok set.
  comfy.setRawNode("SaveImage", "{}");
  comfy.setRawNode("VAEDecode", "not json");

  // The two trailing slashes must be cut before paths are appended. Otherwise requests would go to
  // "//system_stats", which the counts further down rule out.
  auto c = detect::ProbeComfy(support::Token(), comfy.url() + "//");
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.url, comfy.url());
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.version, "0.3.60");
  EXPECT_EQ(c.devices, (std::vector<std::string>{"cuda:0 NVIDIA GeForce RTX 4070 : cudaMallocAsync"}));
  EXPECT_TRUE(c.has("KSampler"));
  EXPECT_FALSE(c.has("SaveImage"));
  EXPECT_FALSE(c.has("VAEDecode"));
  EXPECT_EQ(c.choice("CheckpointLoaderSimple.ckpt_name").size(), 2u);
  EXPECT_EQ(c.choice("ControlNetLoader.control_net_name"), (std::vector<std::string>{"union_sdxl.safetensors"}));
  // Checked before the lookup below, because operator[] on a map adds an empty entry for a missing
  // key and the emptiness check would then pass for the wrong reason.
  ASSERT_TRUE(c.choices.count("VAELoader.vae_name"));
  EXPECT_TRUE(c.choices["VAELoader.vae_name"].empty());
  EXPECT_EQ(c.choice("LoadBackgroundRemovalModel.*"), (std::vector<std::string>{"BiRefNet.safetensors"}));
  EXPECT_EQ(comfy.server.count("/system_stats"), 1u);
  EXPECT_EQ(comfy.server.count("//system_stats"), 0u);
  // One request for the statistics and 64 for nodes, whether or not the fake has them. Changing
  // the list of probed nodes changes this figure, along with the 64 nodes expected in the Run
  // test.
  EXPECT_EQ(comfy.server.requests().size(), 65u);
}

TEST(ProbeComfy, DownOrRefusing) {
  testsupport::FakeComfy comfy;
  comfy.setStatsStatus(500);
  auto c = detect::ProbeComfy(support::Token(), comfy.url());
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, "HTTP 500");
  EXPECT_TRUE(c.nodes.empty());
  // The statistics come first and decide whether ComfyUI is up: after a refusal, no node is asked
  // for.
  EXPECT_EQ(comfy.server.requests().size(), 1u);

  comfy.setStatsStatus(200);
  comfy.setStatsBody("{\"system\": ");
  c = detect::ProbeComfy(support::Token(), comfy.url());
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.error, "");

  // A reply cut short counts as an error, not a crash.
  comfy.setStatsBody(R"({"system":{"comfyui_version":"1"},"devices":[]})");
  comfy.server.route("GET", "/system_stats", [](const testsupport::HttpRequest&) {
    // The JSON given here is well formed, so the expected failure can come only from the truncate
    // flag.
    auto r = testsupport::HttpReply::json(R"({"system":{"comfyui_version":"0.3.60"},"devices":[]})");
    r.truncate = true;
    return r;
  });
  c = detect::ProbeComfy(support::Token(), comfy.url());
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.error, "");

  std::string deadURL;
  {
    // The server lives just long enough to hand out an address. Once this scope closes nothing
    // listens there, which gives a refused connection without guessing at a free port.
    testsupport::HttpServer gone;
    deadURL = gone.url();
  }
  c = detect::ProbeComfy(support::Token(), deadURL);
  EXPECT_FALSE(c.ok);
  EXPECT_NE(c.error, "");
}

// Builds the model description that the fake returns for one model. A figure passed as nullopt
// leaves its key out altogether, which is how the tests reach the fallbacks for missing values.
// The keys start with "llama." because the figures are looked up under the name held in
// "general.architecture".
Json info(int blocks, std::optional<int> heads, std::optional<int> kv, std::optional<int> keyLen,
          std::optional<int> embed) {
  Json j = Json::object();
  j["general.architecture"] = "llama";
  j["llama.block_count"] = blocks;
  if (heads) j["llama.attention.head_count"] = *heads;
  if (kv) j["llama.attention.head_count_kv"] = *kv;
  if (keyLen) j["llama.attention.key_length"] = *keyLen;
  if (embed) j["llama.embedding_length"] = *embed;
  return j;
}

TEST(ProbeOllama, ModelsLoadedAndKVFigures) {
  testsupport::FakeOllama ollama;
  // Each model takes another path to its figure, which is blocks x key/value heads x key length x
  // 4. The first has all the numbers, the second lacks the key/value head count, the third lacks
  // the key length, and the last has no description at all.
  ollama.setModels({
      {"gqa:8b", 4'900'000'000, "8.0B", "Q4_K_M", {"completion", "tools"}, info(32, 32, 8, 128, 4096)},
      {"mha:7b", 3'800'000'000, "7B", "Q4_0", {"completion"}, info(32, 32, std::nullopt, 128, std::nullopt)},
      {"embed:7b", 3'800'000'001, "", "", {}, info(32, 32, 8, std::nullopt, 4096)},
      {"noshow:1b", 100, "", "", {}, Json()},
  });
  ollama.setLoaded({"mha:7b"});
  auto o = detect::ProbeOllama(support::Token(), ollama.url() + "/");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.version, "0.12.0");
  EXPECT_EQ(o.url, ollama.url());
  ASSERT_EQ(o.models.size(), 4u);
  // 32 blocks x 8 key/value heads x 128 x 4 = 131072.
  EXPECT_EQ(o.models[0].kv_per_token, 131072);
  EXPECT_EQ(o.models[0].parameters, "8.0B");
  EXPECT_EQ(o.models[0].quantization, "Q4_K_M");
  EXPECT_EQ(o.models[0].capabilities, (std::vector<std::string>{"completion", "tools"}));
  EXPECT_FALSE(o.models[0].loaded);
  // Without a key/value head count, the full head count is used: 32 x 32 x 128 x 4 = 524288.
  EXPECT_EQ(o.models[1].kv_per_token, 524288);
  EXPECT_TRUE(o.models[1].loaded);
  // Without a key length, it is derived as embedding length over heads, 4096 / 32 = 128, which
  // gives the same figure as the first model.
  EXPECT_EQ(o.models[2].kv_per_token, 131072);
  // Zero stands for "unknown". The model stays in the list all the same.
  EXPECT_EQ(o.models[3].kv_per_token, 0);

  // Cached by name and size: a second pass asks only for the model that failed.
  auto before = ollama.server.count("/api/show");
  // The result is dropped because only the number of requests matters here. The cache outlives the
  // call, so a test in this process that reuses a name and size may be given figures read earlier.
  detect::ProbeOllama(support::Token(), ollama.url());
  EXPECT_EQ(ollama.server.count("/api/show"), before + 1);
  // The same name with another size is asked again.
  ollama.setModels({{"gqa:8b", 5'000'000'000, "", "", {}, info(16, 32, 8, 128, 4096)}});
  o = detect::ProbeOllama(support::Token(), ollama.url());
  // 16 x 8 x 128 x 4 = 65536, half the earlier figure. A cache keyed by name alone would still
  // answer 131072.
  EXPECT_EQ(o.models[0].kv_per_token, 65536);
}

TEST(KVPerToken, HostileNumbersGiveZeroNeverAWrongFigure) {
  // Puts the text under "model_info", where kvFromShow looks for it. The text may be any JSON
  // value, so the last cases can pass a plain string instead of an object.
  auto show = [](std::string_view infoText) {
    return Json::parse(R"({"model_info":)" + std::string(infoText) + "}");
  };
  struct Case {
    const char* info;
    std::int64_t want;
  };
  // The wanted figures follow the same product. In the fractional case 2.9 becomes 2 and 1.5
  // becomes 1, so 2 x 1 x 1 x 4 = 8. In the last overflow case 3037000500 squared is about
  // 9.2233720370e18, just above the 64-bit maximum of about 9.2233720369e18, so the multiplication
  // must be checked before it is done.
  const Case cases[] = {
      {R"({"general.architecture":"llama","llama.block_count":32,"llama.attention.head_count":32,)"
       R"("llama.attention.head_count_kv":8,"llama.attention.key_length":128})",
       131072},
      // Cut toward zero, as the server may write whole numbers with a fraction.
      {R"({"general.architecture":"a","a.block_count":2.9,"a.attention.head_count":1,"a.attention.key_length":1.5})", 8},
      // Beyond a 64-bit integer, as a real or as an unsigned number.
      {R"({"general.architecture":"a","a.block_count":1e300,"a.attention.head_count":1,"a.attention.key_length":1})", 0},
      {R"({"general.architecture":"a","a.block_count":-1e300,"a.attention.head_count":1,"a.attention.key_length":1})", 0},
      {R"({"general.architecture":"a","a.block_count":18446744073709551615,"a.attention.head_count":1,)"
       R"("a.attention.key_length":1})",
       0},
      // Each number fits, their product does not.
      {R"({"general.architecture":"a","a.block_count":4611686018427387904,"a.attention.head_count":8,)"
       R"("a.attention.key_length":128})",
       0},
      {R"({"general.architecture":"a","a.block_count":3037000500,"a.attention.head_count":3037000500,)"
       R"("a.attention.key_length":1})",
       0},
      // Nothing usable.
      {R"({"general.architecture":5})", 0},
      {R"("text")", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(detect::kvFromShow(show(c.info)), c.want) << c.info;
  // Here the reply itself has the wrong type, one level above the cases in the table.
  EXPECT_EQ(detect::kvFromShow(Json::array()), 0);
}

TEST(ProbeOllama, HostileModelDescriptionGivesZero) {
  testsupport::FakeOllama ollama;
  // The same kinds of numbers as in the table, but sent through the HTTP probe. The models must
  // still be listed, with a figure of 0, rather than make the whole probe fail.
  ollama.setModels({
      {"huge:1b", 100, "", "", {},
       Json::parse(R"({"general.architecture":"a","a.block_count":1e300,"a.attention.head_count":8,"a.attention.key_length":128})")},
      {"wide:1b", 101, "", "", {},
       Json::parse(R"({"general.architecture":"a","a.block_count":3037000500,"a.attention.head_count":3037000500,)"
                   R"("a.attention.key_length":1})")},
      {"unsigned:1b", 102, "", "", {},
       Json::parse(R"({"general.architecture":"a","a.block_count":18446744073709551615,"a.attention.head_count":8,)"
                   R"("a.attention.key_length":128})")},
  });
  auto o = detect::ProbeOllama(support::Token(), ollama.url());
  ASSERT_EQ(o.models.size(), 3u);
  for (const auto& m : o.models) EXPECT_EQ(m.kv_per_token, 0) << m.name;
}

TEST(ProbeOllama, HostileTagsAreReadWithoutFault) {
  // One array mixes good and bad entries. Sizes that don't fit a signed 64-bit integer become 0, a
  // name that isn't a string becomes empty, and capabilities that aren't strings are left out.
  auto tags = Json::parse(R"({"models":[{"name":"a","size":1e300,"details":{"parameter_size":5},"capabilities":[1,"vision"]},)"
                          R"({"name":7,"size":-5},"junk",{"name":"b","size":18446744073709551615}]})");
  auto models = detect::readOllamaTags(tags);
  // Even "junk" keeps its place in the list, which is why "b" is found at index 3.
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[0].name, "a");
  EXPECT_EQ(models[0].size, 0);
  EXPECT_EQ(models[0].capabilities, (std::vector<std::string>{"vision"}));
  EXPECT_EQ(models[1].name, "");
  // A negative size fits the type, so it is passed through unchanged.
  EXPECT_EQ(models[1].size, -5);
  EXPECT_EQ(models[3].size, 0);
  EXPECT_TRUE(detect::readOllamaTags(Json::parse(R"({"models":{}})")).empty());
  // Entries without a usable name add the empty string, which a set holds once however many there
  // are.
  EXPECT_EQ(detect::readOllamaLoaded(Json::parse(R"({"models":[{"name":"a"},3,{"name":["x"]}]})")),
            (std::set<std::string>{"a", ""}));
}

TEST(ProbeOllama, Failures) {
  testsupport::FakeOllama ollama;
  // The version request decides whether Ollama counts as up. If it fails, ok is false. If the
  // model list fails after it, ok stays true and error carries the reason, so a caller has to look
  // at both fields.
  ollama.setVersion("0.1", 503);
  auto o = detect::ProbeOllama(support::Token(), ollama.url());
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.error, "HTTP 503");
  ollama.setVersion("0.1", 200);
  ollama.setTagsStatus(500);
  o = detect::ProbeOllama(support::Token(), ollama.url());
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.error, "HTTP 500");
  EXPECT_TRUE(o.models.empty());
}

TEST(Run, AllProbesTogether) {
  testsupport::FakeNvidiaSmi smi;
  smi.setGPUs("0, NVIDIA GeForce RTX 4070, 12282, 700, 45, 551.23\n");
  smi.setProcesses("100, C:\\Games\\game.exe, 600\n");
  testsupport::FakeComfy comfy;
  comfy.addAllProbedNodes();
  testsupport::FakeOllama ollama;
  ollama.setModels({{"qwen3:4b", 2'500'000'000, "4B", "Q4_K_M", {"completion"}, info(36, 32, 8, 128, 2560)}});
  auto r = detect::Run(support::Token(), comfy.url(), ollama.url());
  // A default Time would mean the report was never stamped.
  EXPECT_NE(r.at, support::Time{});
  EXPECT_EQ(r.gpus.size(), 1u);
  EXPECT_EQ(r.processes.size(), 1u);
  EXPECT_EQ(r.gpu_error, "");
  EXPECT_EQ(r.comfyui.nodes.size(), 64u);
  ASSERT_EQ(r.capabilities.size(), 6u);
  EXPECT_EQ(r.capability("text")->models, (std::vector<std::string>{"qwen3:4b"}));

  // When nvidia-smi fails, the report carries its exit status and no processes, and Run still
  // returns normally.
  smi.setExit(3);
  r = detect::Run(support::Token(), comfy.url(), ollama.url());
  EXPECT_EQ(r.gpu_error, "exit status 3");
  EXPECT_TRUE(r.processes.empty());
}

TEST(Run, EndsWithinTheLimitWhenServersNeverAnswer) {
  testsupport::FakeNvidiaSmi smi;
  // Both HTTP probes and the nvidia-smi call are made to hang, so Run can come back in time only
  // by giving up on them.
  smi.setSleep(60);
  testsupport::HttpServer silent;
  // The wildcard route lets one server play both ComfyUI and Ollama, and it never answers either.
  silent.route("*", "*", [](const testsupport::HttpRequest&) {
    testsupport::HttpReply r;
    r.hang = true;
    return r;
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = detect::Run(support::Token(), silent.url(), silent.url());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 20s);
  // The lower bound shows that the probes really waited for an answer. Failing at once would also
  // satisfy the upper bound.
  EXPECT_GE(took, 4s);
  EXPECT_FALSE(r.comfyui.ok);
  EXPECT_FALSE(r.ollama.ok);
  EXPECT_NE(r.comfyui.error, "");
  EXPECT_NE(r.gpu_error, "");
  EXPECT_EQ(r.capability("textures")->missing, (std::vector<std::string>{"ComfyUI"}));
  EXPECT_EQ(r.capability("text")->missing, (std::vector<std::string>{"Ollama"}));
}

}  // namespace
