/*
 * Checks the texture job from its parameters to its deliveries, first through tables for its pure
 * functions, then through whole runs against a fake ComfyUI and a fake site. A picture is painted,
 * refined by a detail pass, repaired along its seams if it is to tile, and uploaded before the
 * next one starts. Whole-job tests build a fresh world, script its answers by graph number if need
 * be, run the job, then read back the graphs, inputs, uploads and progress it recorded. The fake's
 * paint depends on seed, model and prompt, so expected pictures can be computed without running a
 * job.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "comfy_world.hpp"
#include "rules.hpp"
#include "imgx/imgx.hpp"
#include "jobs/texture.hpp"
#include "testsupport/comfy_nodes.hpp"

using namespace brisvane;
using namespace std::chrono_literals;
using jobtest::canonical;
using jobtest::ComfyWorld;
using jobtest::kSDXL;

namespace {

using jobtest::with;

// Built from the user's prompt, the words for a floor and the words for the classic style, in that
// order. The text is also part of the paint key in firstPicture(), so it has to match what is sent
// exactly.
const std::string kFloorPositive =
    "dalles de pierre, seamless texture, top-down orthographic view, flat even lighting, no shadows, tabletop battle "
    "map floor, photorealistic, highly detailed, realistic materials";
const std::string kClassicNegative =
    "perspective, vanishing point, horizon, sky, vignette, border, frame, text, watermark, signature, logo, people, "
    "character, creature, furniture, blurry, lowres, jpeg artifacts, harsh shadows, spotlight";
// Takes the place of the floor's negative prompt when the kind is "object".
const std::string kObjectNegative =
    "multiple objects, cropped, cut off, out of frame, scene, room, floor, ground, table surface, background "
    "scenery, cast shadow, reflection, text, watermark, logo, frame, border, person, hands, blurry, lowres";

// The record has no seed, so tests that need known graphs pass one as extra JSON members. Others
// edit it by searching for pieces such as "floor", "false" or "count":1, so its spelling and
// spacing matter to them.
std::string textureParams(const std::string& extra = "") {
  return R"({"model":")" + kSDXL + R"(","prompt":"dalles de pierre","kind":"floor","style":"classic","size":512,)"
         R"("count":1,"seamless":false)" + (extra.empty() ? "" : "," + extra) + "}";
}

// Mean absolute difference of the colour channels of two pictures of one size.
double difference(const imgx::Image& a, const imgx::Image& b) {
  // The result is on the 0 to 255 scale: 0 for equal pictures, 255 for black against white. The
  // size is taken from the first picture, so the second must be at least as large.
  double sum = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      for (int c = 0; c < 3; ++c) sum += std::abs(int(a.pixel(x, y)[c]) - int(b.pixel(x, y)[c]));
  return sum / (3.0 * a.width() * a.height());
}

TEST(TexturePresets, ByCheckpointName) {
  // The quick families are recognised in any case, "LIGHTNING" and "Hyper" included, and the other
  // names get the 28-step settings. The detail count is no plain fraction of the first: 28 steps
  // give 19, but 8 give 12.
  struct Case {
    std::string name;
    jobs::Preset preset;
    int detailSteps;
  } cases[] = {
      {"juggernautXL_v9.safetensors", {28, "dpmpp_2m", "karras", 6}, 19},
      {"sdxl_LIGHTNING_4step.safetensors", {8, "dpmpp_sde", "karras", 2}, 12},
      {"sd_xl_turbo_1.0.safetensors", {8, "dpmpp_sde", "karras", 2}, 12},
      {"Hyper-SDXL-8steps.safetensors", {8, "dpmpp_sde", "karras", 2}, 12},
      {"dreamshaperXL_lcm.safetensors", {8, "dpmpp_sde", "karras", 2}, 12},
      {"realvisxlV40.safetensors", {28, "dpmpp_2m", "karras", 6}, 19},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jobs::presetFor(c.name), c.preset) << c.name;
    EXPECT_EQ(jobs::detailSteps(jobs::presetFor(c.name).steps), c.detailSteps) << c.name;
  }
}

TEST(TextureSizes, DetailSideAndSeamBand) {
  // The detail side is 1.5 times the size, brought down to a multiple of 64: 225 gives 337.5, then
  // 320. The radius is a ninth of the size, cut to a whole number and at least 24: 512 / 9 = 56.9
  // gives 56, while 100 / 9 = 11.1 is raised to 24.
  struct Case {
    int size, detail, radius;
  } cases[] = {{512, 768, 56}, {768, 1152, 85}, {1024, 1536, 113}, {100, 128, 24}, {225, 320, 25}};
  for (const auto& c : cases) {
    EXPECT_EQ(jobs::detailSide(c.size), c.detail) << c.size;
    EXPECT_EQ(jobs::seamRadius(c.size), c.radius) << c.size;
  }
}

TEST(ParseTexture, RulesInOrder) {
  const std::vector<std::string> lent{kSDXL};
  const std::string longText(1001, 'e'), accents(1000, 'x');
  // These are 2000 bytes but 1000 characters, and the prompt is accepted: length is counted in
  // characters.
  std::string accented;
  for (int i = 0; i < 1000; ++i) accented += "é";
  // A negative prompt obeys the same limit as the prompt and gives the same message. The replaced
  // piece "count":1 is 9 characters long, which is the 9 passed to replace(). The row with a bad
  // kind and a bad size shows that the kind is checked first. Of the refusals here, the one for a
  // checkpoint that is not lent may be tried again.
  const jobtest::RuleCase cases[] = {
      {"[", "paramètres illisibles"},
      {R"({"size":"grand"})", "paramètres illisibles"},
      {with(textureParams(), "dalles de pierre", " \\t "), "description vide"},
      {with(textureParams(), "dalles de pierre", longText), "description trop longue"},
      {with(textureParams(), "dalles de pierre", accented), ""},
      {textureParams(R"("negative":")" + longText + R"(")"), "description trop longue"},
      {with(textureParams(), "floor", "ceiling"), "sorte de texture inconnue"},
      {with(textureParams(), "classic", "Classic"), "style inconnu"},
      {with(textureParams(), "classic", ""), ""},
      {with(textureParams(), "512", "640"), "taille non prise en charge"},
      {textureParams().replace(textureParams().find("\"count\":1"), 9, "\"count\":0"), "nombre d'images hors limites"},
      {textureParams().replace(textureParams().find("\"count\":1"), 9, "\"count\":5"), "nombre d'images hors limites"},
      {with(textureParams(), kSDXL, "other.safetensors"),
       "checkpoint non prêté ici : other.safetensors", true},
      // The first failing rule wins.
      {with(with(textureParams(), "floor", "ceiling"), "512", "640"),
       "sorte de texture inconnue"},
      {textureParams(R"("seed":1000)"), ""},
  };
  jobtest::expectRules(cases, [&](const std::string& raw) { return jobs::ParseTexture(raw, lent); });
}

TEST(ParseTexture, NormalisesStyleSortAndPrompt) {
  auto p = jobs::ParseTexture(R"({"model":"m","prompt":"  un coffre  ","kind":"object","style":"","size":512,)"
                              R"("count":1,"seamless":true})",
                              {"m"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->prompt, "un coffre");
  EXPECT_EQ(p->style, "classic");
  // The record asks for a seamless object, but an object is not a tile: parsing clears the flag,
  // which is what later keeps the seam pass from running.
  EXPECT_FALSE(p->seamless);
}

TEST(TexturePrompts, KindsStylesAndNegatives) {
  // Filled by hand instead of parsed, so the prompts are tested on values that parsing has not
  // normalised, such as a negative prompt with spaces around it.
  protocol::TextureParams p;
  p.prompt = "dalles de pierre";
  p.sort = "floor";
  p.style = "classic";
  EXPECT_EQ(jobs::texturePrompts(p), std::make_pair(kFloorPositive, kClassicNegative));

  p.style = "ink";
  EXPECT_EQ(jobs::texturePrompts(p).second, kClassicNegative + ", photo, photorealistic, 3d render");
  // A negative prompt made of blanks counts as none, so the built-in text stays. A real one, as
  // below, replaces the whole text, style words included, and is trimmed first.
  p.negative = "  \t ";
  EXPECT_EQ(jobs::texturePrompts(p).second, kClassicNegative + ", photo, photorealistic, 3d render");
  p.negative = "  rouge ";
  EXPECT_EQ(jobs::texturePrompts(p).second, "rouge");

  p.sort = "free";
  // Needs clearing because "rouge" would otherwise replace the object's built-in negative prompt
  // in the last comparison.
  p.negative.clear();
  p.style = "watercolor";
  // The free kind adds no words of its own: the style follows the prompt directly.
  EXPECT_EQ(jobs::texturePrompts(p).first,
            "dalles de pierre, watercolor painting, soft pigment washes, visible paper grain, gentle muted colors");

  p.sort = "object";
  p.style = "cartoon";
  EXPECT_EQ(jobs::texturePrompts(p),
            std::make_pair(std::string("dalles de pierre, single isolated object, the whole object fully visible and "
                                       "centered, front view, plain pure white background, soft even studio "
                                       "lighting, no shadow on the ground, game asset, stylized hand-painted game "
                                       "asset, bold saturated colors"),
                           kObjectNegative));
}

// The three graphs of one picture of a seamless floor, exactly as sent.
std::string expectedGraph(const std::string& pass, std::int64_t seed) {
  // Holds what the three passes have in common; the branches add the source of the latent picture
  // and the nodes that lead to it. Node 11 is a resize in the detail pass but a noise mask in the
  // seam pass.
  nlohmann::json base = nlohmann::json::parse(R"({
    "3": {"class_type": "KSampler", "inputs": {"sampler_name": "dpmpp_2m", "scheduler": "karras", "cfg": 6.0,
          "model": ["4", 0], "positive": ["6", 0], "negative": ["7", 0]}},
    "4": {"class_type": "CheckpointLoaderSimple", "inputs": {}},
    "6": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["4", 1]}},
    "7": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["4", 1]}},
    "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
    "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "brisvane/texture", "images": ["8", 0]}}
  })");
  base["4"]["inputs"]["ckpt_name"] = kSDXL;
  base["6"]["inputs"]["text"] = kFloorPositive;
  base["7"]["inputs"]["text"] = kClassicNegative;
  auto& ks = base["3"]["inputs"];
  if (pass == "image") {
    ks["seed"] = seed;
    ks["steps"] = 28;
    ks["denoise"] = 1.0;
    ks["latent_image"] = {"5", 0};
    base["5"] = nlohmann::json::parse(
        R"({"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}})");
  } else if (pass == "detail") {
    // The detail pass takes seed + 2 although it runs second; seed + 1 belongs to the seam pass.
    // Its upload is named after the seed of the pass, so seed 1000 gives brisvane_ref_1002.png.
    ks["seed"] = seed + 2;
    ks["steps"] = 19;
    ks["denoise"] = 0.35;
    ks["latent_image"] = {"10", 0};
    base["1"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "brisvane_ref_" + std::to_string(seed + 2) + ".png"}}}};
    base["2"] = nlohmann::json::parse(R"({"class_type": "ImageScale", "inputs": {"image": ["1", 0],
        "upscale_method": "lanczos", "width": 768, "height": 768, "crop": "disabled"}})");
    base["10"] = nlohmann::json::parse(R"({"class_type": "VAEEncode", "inputs": {"pixels": ["2", 0], "vae": ["4", 2]}})");
    base["11"] = nlohmann::json::parse(R"({"class_type": "ImageScale", "inputs": {"image": ["8", 0],
        "upscale_method": "lanczos", "width": 512, "height": 512, "crop": "disabled"}})");
    // The detail pass paints at 768, so its picture goes through node 11 back to 512 before it is
    // saved. Linked to node 8, the saved picture would be larger than the size asked for.
    base["9"]["inputs"]["images"] = {"11", 0};
  } else {
    ks["seed"] = seed + 1;
    ks["steps"] = 28;
    ks["denoise"] = 0.75;
    // The sampler starts from the masked latent, so the new noise is confined to the mask. Output
    // 1 of LoadImage is the mask made from the picture's alpha, in which transparent parts are
    // those to repaint.
    ks["latent_image"] = {"11", 0};
    base["1"] = {{"class_type", "LoadImage"},
                 {"inputs", {{"image", "brisvane_seam_" + std::to_string(seed + 1) + ".png"}}}};
    base["10"] = nlohmann::json::parse(R"({"class_type": "VAEEncode", "inputs": {"pixels": ["1", 0], "vae": ["4", 2]}})");
    base["11"] = nlohmann::json::parse(
        R"({"class_type": "SetLatentNoiseMask", "inputs": {"samples": ["10", 0], "mask": ["1", 1]}})");
  }
  return base.dump();
}

// Two jobs with one seed (two users, or one user twice) never load each other's pictures.
TEST(TextureJob, JobsWithOneSeedUploadUnderTheirOwnNames) {
  ComfyWorld w;
  // Made seamless so that both kinds of upload occur: one for the detail pass and one for the seam
  // pass.
  const std::string params = with(textureParams(R"("seed":1000)"), "false", "true");
  ASSERT_TRUE(w.run(jobs::kTextureKind, params, {kSDXL}).has_value());
  ASSERT_TRUE(w.run(jobs::kTextureKind, params, {kSDXL}).has_value());
  const auto inputs = w.comfy.inputs();
  // Seed 1000 gives 1002 for the detail pass and 1001 for the seams. Two names match each stem
  // because the random parts differ; with equal names the second job would overwrite the first
  // one's picture.
  EXPECT_EQ(jobtest::uploadedAs(inputs, "brisvane_ref_1002.png").size(), 2u);
  EXPECT_EQ(jobtest::uploadedAs(inputs, "brisvane_seam_1001.png").size(), 2u);
  // Each detail and seam pass loads the picture its own job uploaded.
  std::set<std::string> loaded;
  for (const auto& g : w.graphs())
    if (g.contains("1")) loaded.insert(g["1"]["inputs"]["image"].get<std::string>());
  EXPECT_EQ(loaded.size(), 4u);
}

TEST(TextureJob, SeamlessFloorWithTwoImages) {
  ComfyWorld w;
  auto done = w.run(jobs::kTextureKind,
                    with(with(textureParams(R"("seed":1000)"), "\"count\":1", "\"count\":2"), "false", "true"),
                    {kSDXL});
  ASSERT_TRUE(done) << done.error().msg;

  // Image 0 with seeds 1000 (picture), 1002 (detail), 1001 (seams); image 1 from 1000 + 7919.
  auto graphs = w.graphs();
  // Two pictures of three passes each, all passes of the first picture coming before the second,
  // which is why i * 3 + k finds a graph.
  ASSERT_EQ(graphs.size(), 6u);
  const char* passes[] = {"image", "detail", "seams"};
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k) {
      // Uploaded pictures are loaded under the job's own names: seed-made, plus a random part.
      auto g = graphs[i * 3 + k];
      if (k > 0) {
        auto& image = g["1"]["inputs"]["image"];
        const std::string stem = jobtest::withoutTag(image.get<std::string>());
        EXPECT_FALSE(stem.empty()) << image;
        // image refers into g, so the name without its random part is what the comparison below
        // sees.
        image = stem;
      }
      EXPECT_EQ(canonical(g), expectedGraph(passes[k], 1000 + 7919 * i)) << i << " " << passes[k];
    }

  // The inputs uploaded to ComfyUI: the picture for the detail pass (opaque), and the rolled
  // picture with the cross cut out for the seam pass.
  auto inputs = w.comfy.inputs();
  const auto refs = jobtest::uploadedAs(inputs, "brisvane_ref_1002.png");
  const auto seams = jobtest::uploadedAs(inputs, "brisvane_seam_1001.png");
  ASSERT_EQ(refs.size(), 1u);
  ASSERT_EQ(seams.size(), 1u);
  auto ref = imgx::Decode(inputs[refs[0]]);
  auto hole = imgx::Decode(inputs[seams[0]]);
  ASSERT_TRUE(ref && hole);
  // The upload has the picture's own size; the enlargement to 768 is left to the graph.
  EXPECT_EQ(ref->width(), 512);
  EXPECT_EQ(ref->pixel(256, 256)[3], 255);
  // Rolling brings the outer edges to the middle, where the seams can be painted over. For 512 the
  // seam radius is 56, so 256 lies on both arms of the cross while 10 is far from either.
  EXPECT_EQ(hole->pixel(256, 256)[3], 0);  // the centre of the cross
  EXPECT_EQ(hole->pixel(10, 10)[3], 255);  // far from it

  // Two uploads in order, each a JPEG with a JPEG thumbnail and its metadata.
  auto ups = w.site.uploads();
  ASSERT_EQ(ups.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto* file = jobtest::part(ups[i], "file");
    const auto* thumb = jobtest::part(ups[i], "thumb");
    ASSERT_TRUE(file && thumb);
    EXPECT_EQ(ups[i].jobID, 41);
    EXPECT_EQ(file->contentType, "image/jpeg");
    EXPECT_EQ(thumb->contentType, "image/jpeg");
    auto img = imgx::ReadHeader(file->data);
    auto th = imgx::ReadHeader(thumb->data);
    ASSERT_TRUE(img && th);
    EXPECT_EQ(img->format, imgx::Format::JPEG);
    EXPECT_EQ(img->width, 512);
    EXPECT_EQ(th->width, 256);
    // The whole map is compared, so an extra entry fails too. The seed is the picture's own, 1000
    // then 8919, and the steps are the 28 of the first pass, not the 19 of the detail pass.
    std::map<std::string, std::string> want{
        {"prompt", "dalles de pierre"}, {"model", kSDXL},    {"seed", std::to_string(1000 + 7919 * i)},
        {"kind", "floor"},              {"style", "classic"}, {"size", "512"},
        {"seams", "inpaint"},           {"steps", "28"},      {"cfg", "6"}};
    EXPECT_EQ(jobtest::meta(ups[i]), want);
  }
  EXPECT_EQ(canonical(*done), canonical(std::string(R"({"files":[1000,1001]})")));

  // Stage starts in order; percent never goes back.
  auto prog = w.progress();
  EXPECT_TRUE(jobtest::monotonic(prog)) << ::testing::PrintToString(prog);
  // Keeps the first report of each run of equal stages; "image" then appears twice, once for each
  // picture.
  std::vector<std::pair<int, std::string>> starts;
  for (const auto& p : prog)
    if (starts.empty() || starts.back().second != p.second) starts.push_back(p);
  // "upload" begins at 97 % of a picture's share, below where a seam pass that reported
  // all its steps ended: it is then shown at that higher value.
  std::vector<std::pair<int, std::string>> want{{0, "image"},  {25, "detail"}, {40, "seams"}, {48, "upload"},
                                                {50, "image"}, {75, "detail"}, {90, "seams"}, {98, "upload"}};
  // Each picture has 50 points: detail starts at half of them, 25, seams at four fifths, 40, and
  // upload at 97 %, 48.5 cut to 48. The second picture adds 50 to these. The size is asserted
  // first because the loop indexes both lists.
  ASSERT_EQ(starts.size(), want.size()) << ::testing::PrintToString(starts);
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(starts[k].second, want[k].second);
    if (want[k].second == "upload") EXPECT_TRUE(starts[k].first == want[k].first || starts[k].first == want[k].first + 2);
    else EXPECT_EQ(starts[k].first, want[k].first);
  }
}

// The record asks for seamless, yet two graphs are sent. The quick checkpoint also shows that its
// preset reaches the graphs and the metadata, where "steps" stays at the 8 of the first pass.
TEST(TextureJob, ObjectHasNoSeamPassAndTheLentModelIsShown) {
  ComfyWorld w;
  auto prep = w.prepare(jobs::kTextureKind,
                        R"({"model":"sdxl_lightning_4step.safetensors","prompt":"un coffre","kind":"object",)"
                        R"("style":"classic","size":512,"count":1,"seamless":true,"seed":5})",
                        {kSDXL, "sdxl_lightning_4step.safetensors"});
  ASSERT_TRUE(prep);
  EXPECT_EQ(prep->model, "sdxl_lightning_4step.safetensors");
  auto done = w.runPrepared(*prep);
  ASSERT_TRUE(done) << done.error().msg;
  auto graphs = w.graphs();
  ASSERT_EQ(graphs.size(), 2u);  // picture and detail only
  EXPECT_EQ(graphs[0]["7"]["inputs"]["text"], kObjectNegative);
  EXPECT_EQ(graphs[0]["3"]["inputs"]["steps"], 8);
  EXPECT_EQ(graphs[1]["3"]["inputs"]["steps"], 12);
  EXPECT_EQ(graphs[0]["3"]["inputs"]["sampler_name"], "dpmpp_sde");
  auto ups = w.site.uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(jobtest::meta(ups[0])["seams"], "none");
  EXPECT_EQ(jobtest::meta(ups[0])["cfg"], "2");
  EXPECT_EQ(jobtest::meta(ups[0])["steps"], "8");
}

TEST(TextureJob, RandomSeedWithinRange) {
  ComfyWorld w;
  // A negative seed asks for a random one. It is never sent as it stands, and the metadata must
  // give the number really used so that the picture can be made again.
  auto done = w.run(jobs::kTextureKind, textureParams(R"("seed":-3)"), {kSDXL});
  ASSERT_TRUE(done) << done.error().msg;
  auto seed = w.graphs().at(0)["3"]["inputs"]["seed"].get<std::int64_t>();
  EXPECT_GE(seed, 0);
  EXPECT_LE(seed, (std::int64_t{1} << 31) - 1);
  EXPECT_EQ(jobtest::meta(w.site.uploads().at(0))["seed"], std::to_string(seed));
}

// What the picture pass paints for the default parameters, for comparisons.
imgx::Image firstPicture(std::int64_t seed) {
  // The key repeats the model as the fake does for a graph whose checkpoint comes from one loader.
  // It stands for the default prompt, style and size only.
  return testsupport::comfynodes::picture(512, 512, static_cast<std::uint64_t>(seed),
                                          kSDXL + "|" + kSDXL + "|" + kFloorPositive);
}

TEST(TextureJob, FailureTable) {
  using Outcome = testsupport::FakeComfy::Outcome;
  // Makes a script in which one graph, counted from 0, gets the bad outcome and the others run
  // normally. Both values are copied into it because the fake calls it later.
  auto failing = [](int which, Outcome bad) {
    return [which, bad](int n, const support::Json&) {
      if (n == which) return bad;
      Outcome ok;
      ok.execute = true;
      return ok;
    };
  };
  Outcome refused;
  refused.promptStatus = 400;
  refused.promptAnswer = R"({"error":{"type":"invalid_prompt","message":"bad"},"node_errors":{}})";
  Outcome crashed;
  crashed.execute = true;
  crashed.status = "error";
  crashed.messages = support::Json::parse(
      R"([["execution_error",{"node_type":"KSampler","exception_message":"CUDA out of memory"}]])");
  Outcome unreadable;
  unreadable.execute = true;
  unreadable.corruptOutputs = true;
  // The graph ends without an error but leaves no picture, which has to be noticed as a failure as
  // well.
  Outcome empty;
  empty.execute = true;
  empty.dropOutputs = true;

  // Without the first picture there is nothing to deliver, so a failure of graph 0 ends the job
  // and may be tried again. Later passes are improvements: a failed or unreadable detail picture
  // leaves the first one in place, and a failed seam pass is replaced by blending, which the
  // metadata reports as "blend".
  struct Case {
    const char* name;
    int failingGraph;
    Outcome outcome;
    bool seamless;
    std::string error;  // empty: the job succeeds
    std::string seams;
    int graphs;
  } cases[] = {
      {"picture refused", 0, refused, true,
       "ComfyUI : POST /prompt : 400 " + refused.promptAnswer, "", 1},
      {"picture failed", 0, crashed, true, "ComfyUI : KSampler : CUDA out of memory", "", 1},
      {"picture unreadable", 0, unreadable, true, "image illisible de ComfyUI", "", 1},
      {"picture missing", 0, empty, true, "ComfyUI : aucun fichier produit", "", 1},
      {"detail failed", 1, crashed, false, "", "none", 2},
      {"detail unreadable", 1, unreadable, false, "", "none", 2},
      {"seams failed", 2, crashed, true, "", "blend", 3},
      {"seams missing", 2, empty, true, "", "blend", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComfyWorld w;
    w.comfy.setScript(failing(c.failingGraph, c.outcome));
    std::string raw = textureParams(R"("seed":77)");
    if (c.seamless) raw.replace(raw.find("false"), 5, "true");
    auto done = w.run(jobs::kTextureKind, raw, {kSDXL});
    EXPECT_EQ(w.graphs().size(), static_cast<std::size_t>(c.graphs));
    if (!c.error.empty()) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().msg, c.error);
      EXPECT_TRUE(jobs::Retryable(done.error()));
      EXPECT_TRUE(w.site.uploads().empty());
      continue;
    }
    ASSERT_TRUE(done) << done.error().msg;
    auto ups = w.site.uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(jobtest::meta(ups[0])["seams"], c.seams);
    if (c.failingGraph == 1) {
      // The unrefined picture is delivered.
      auto got = imgx::Decode(jobtest::part(ups[0], "file")->data);
      ASSERT_TRUE(got);
      // The delivered JPEG is not exactly the painted picture, so a small difference is allowed.
      // The next test finds more than 12 for the refined picture of the same seed, so the limit of
      // 6 tells the two apart.
      EXPECT_LT(difference(*got, firstPicture(77)), 6.0);
    }
  }
}

TEST(TextureJob, RefinedPictureDiffersFromTheFirstPass) {
  ComfyWorld w;
  ASSERT_TRUE(w.run(jobs::kTextureKind, textureParams(R"("seed":77)"), {kSDXL}));
  auto got = imgx::Decode(jobtest::part(w.site.uploads().at(0), "file")->data);
  ASSERT_TRUE(got);
  EXPECT_GT(difference(*got, firstPicture(77)), 12.0);
}

TEST(TextureJob, UploadFailureRetryDependsOnWhatIsStored) {
  // The index of the upload that fails. At 0 nothing is stored yet and the job may be tried again;
  // at 1 one picture is already on the site, and a new attempt would deliver it twice.
  for (int failAt : {0, 1}) {
    SCOPED_TRACE(failAt);
    ComfyWorld w;
    int uploads = 0;
    // Has to be set before the run: the counter below is 1 after the first upload, so it can never
    // equal 0.
    if (failAt == 0) w.site.setUploadStatus(500, "disque plein");
    w.afterUpload = [&] {
      if (++uploads == failAt) w.site.setUploadStatus(500, "disque plein");
    };
    auto raw = textureParams(R"("seed":3)");
    raw.replace(raw.find("\"count\":1"), 9, "\"count\":3");
    auto done = w.run(jobs::kTextureKind, raw, {kSDXL});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().msg, "envoi au site refusé : HTTP 500 disque plein");
    EXPECT_EQ(jobs::Retryable(done.error()), failAt == 0);
    // Nothing more is painted after a failed delivery.
    EXPECT_EQ(w.graphs().size(), static_cast<std::size_t>(2 * (failAt + 1)));
  }
}

TEST(TextureJob, CancelWithdrawsTheGraph) {
  for (bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "queued" : "running");
    ComfyWorld w;
    testsupport::FakeComfy::Outcome slow;
    slow.execute = true;
    slow.runFor = 60s;
    slow.progressSteps = queued ? 0 : 50;
    if (queued) slow.queuedFor = 60s;
    w.comfy.setScript([slow](int, const support::Json&) { return slow; });
    // run() blocks until the job ends, so the cancellation has to come from another thread. It
    // waits at most 600 × 20 ms = 12 seconds and cancels in any case, so a missed signal cannot
    // leave the test waiting for the full minute.
    std::thread canceller([&] {
      // Queued: once the worker polls for the accepted graph; running: once ComfyUI reports
      // progress on it.
      for (int i = 0; i < 600; ++i) {
        std::this_thread::sleep_for(20ms);
        bool ready = queued ? w.comfy.server.count("/history/prompt-1") > 0 : w.progress().size() > 1;
        if (ready) break;
      }
      w.tok.cancel();
    });
    auto done = w.run(jobs::kTextureKind, textureParams(), {kSDXL});
    // Joined before the assertions: a failing ASSERT returns from the test at once, and destroying
    // a thread that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(done);
    EXPECT_TRUE(support::Token::isTokenError(done.error())) << done.error().msg;
    // Waiting, it leaves the queue; running, it alone is interrupted.
    const std::vector<std::string> ours{"prompt-1"}, none;
    // The two ways of withdrawing exclude each other: a waiting graph is deleted from the queue
    // without an interrupt, which could otherwise stop someone else's running graph.
    EXPECT_EQ(w.comfy.deleted(), queued ? ours : none);
    EXPECT_EQ(w.comfy.interrupted(), queued ? none : ours);
    EXPECT_EQ(w.comfy.interrupts(), queued ? 0 : 1);
    EXPECT_TRUE(w.site.uploads().empty());
  }
}

TEST(TextureJob, CancelDuringTheDetailPassEndsTheJob) {
  ComfyWorld w;
  testsupport::FakeComfy::Outcome ok, slow;
  ok.execute = slow.execute = true;
  slow.runFor = 60s;
  w.comfy.setScript([=](int n, const support::Json&) { return n == 1 ? slow : ok; });
  auto done = w.run(jobs::kTextureKind, textureParams(), {kSDXL}, [&](int, const std::string& step) {
    // Cancels on the first report of the detail stage, while graph 1 would still run for a minute.
    // A cancelled detail pass is not treated like a failed one, so the finished first picture is
    // not delivered.
    if (step == "detail") w.tok.cancel();
  });
  ASSERT_FALSE(done);
  EXPECT_TRUE(support::Token::isTokenError(done.error())) << done.error().msg;
  EXPECT_TRUE(w.site.uploads().empty());
}

TEST(TextureKind, Entry) {
  EXPECT_EQ(jobs::kTextureKind.id, "textures");
  EXPECT_EQ(jobs::kTextureKind.limit(config::Config{}), std::chrono::seconds(570));
  ComfyWorld w;
  // For this kind the list given to prepare() names the lent checkpoints, and the refusal comes
  // before anything is sent to ComfyUI.
  auto prep = w.prepare(jobs::kTextureKind, textureParams(), {"other.safetensors"});
  ASSERT_FALSE(prep);
  EXPECT_EQ(prep.error().msg, "checkpoint non prêté ici : " + kSDXL);
}

}  // namespace
