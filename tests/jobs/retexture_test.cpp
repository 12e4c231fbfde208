// Cases whose time goes to the in-process finishing (fits, simplification, bakes) stand in
// the suites named *Finishing, which ThreadSanitizer leaves out (scripts/test.sh).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "comfy_world.hpp"
#include "rules.hpp"
#include "testsupport/glb_out.hpp"
#include "imgx/imgx.hpp"
#include "jobs/retexture.hpp"
#include "jobs/texture.hpp"
#include "mesh/geom.hpp"
#include "mesh/glb.hpp"
#include "testsupport/comfy_nodes.hpp"

using namespace brisvane;
using jobtest::canonical;
using jobtest::ComfyWorld;
using jobtest::kSDXL;

namespace {

using jobtest::with;

// The checkpoint name picks the quick or the normal settings in expectedGraph(). Of the two
// ControlNet names below, the first counts as a union net and the second does not, so between them
// they reach both wirings of the graph.
const std::string kLightning = "sdxl_lightning_4step.safetensors";
const std::string kUnion = "controlnet-union-sdxl-1.0.safetensors";
const std::string kDepthXL = "diffusers_xl_depth_full.safetensors";
// The world serves the object under this path and retextureParams() asks for the same one;
// changing it in one place alone leaves the job with a missing object.
const std::string kObjectPath = "/api/worker/files/coffre.glb";
// Has to match the text sent byte for byte: the graphs are compared with it, and passColour() puts
// it in the key from which the fake derives its paint colour.
const std::string kPositive =
    "un coffre en bois cerclé de fer, the same single object seen from six different angles, multi-view reference "
    "sheet, consistent colors and materials in every view, plain black background, soft even lighting, no shadows, "
    "game asset texture, realistic, detailed materials";
const std::string kNegative =
    "different objects, inconsistent colors, scene, room, floor, background scenery, cast shadow, text, watermark, "
    "logo, frame, border, grid lines, person, hands, blurry, lowres";

// The spaces around the name and the prompt are there to be trimmed. The extra text is raw JSON
// members without a leading comma, such as "seed":42, and lands just before the closing brace.
// Tests alter the record by text replacement, so rewording it here silently turns their with()
// calls into no-ops.
std::string retextureParams(const std::string& extra = "", const std::string& model = kSDXL) {
  return R"({"input":")" + kObjectPath + R"(","name":"  Coffre  ","model":")" + model +
         R"(","prompt":"  un coffre en bois cerclé de fer ","style":"classic")" + (extra.empty() ? "" : "," + extra) +
         "}";
}

// A closed ellipsoid (taller than wide) with about 2 × slices × (stacks − 1) faces.
mesh::Geometry ellipsoid(int slices, int stacks) {
  // The vertices are one pole, stacks − 1 rings, then the other pole: ellipsoid(48, 24) has 2 + 23
  // × 48 = 1106 vertices and 2 × 48 × 23 = 2208 faces.
  mesh::Geometry g;
  const double pi = std::acos(-1.0);
  g.verts.push_back({0, 1.5, 0});
  for (int i = 1; i < stacks; ++i) {
    const double t = pi * i / stacks;
    for (int j = 0; j < slices; ++j) {
      const double p = 2 * pi * j / slices;
      // The half-axes 1, 1.5 and 0.8 all differ, so a result with two axes swapped would not keep
      // the bounds.
      g.verts.push_back({std::sin(t) * std::cos(p), 1.5 * std::cos(t), 0.8 * std::sin(t) * std::sin(p)});
    }
  }
  g.verts.push_back({0, -1.5, 0});
  const auto south = static_cast<mesh::Index>(g.verts.size() - 1);
  // Index 0 is the first pole, hence the 1 in the sum. The modulo lets the last quad of a ring
  // reuse the ring's first vertices, at(0, 48) being at(0, 0) for 48 slices, which closes the
  // surface without doubled vertices.
  auto at = [slices](int ring, int j) { return static_cast<mesh::Index>(1 + ring * slices + (j % slices)); };
  // Corners run counter-clockwise seen from outside, here and in the loops below; reversing one
  // group would turn its face normals inward.
  for (int j = 0; j < slices; ++j) g.faces.push_back({{0, at(0, j + 1), at(0, j)}});
  // Rings are numbered from 0 to stacks − 2. With 24 stacks r runs from 0 to 21, so that r + 1
  // ends on ring 22, the last one before the pole.
  for (int r = 0; r + 1 < stacks - 1; ++r)
    for (int j = 0; j < slices; ++j) {
      g.faces.push_back({{at(r, j), at(r, j + 1), at(r + 1, j)}});
      g.faces.push_back({{at(r, j + 1), at(r + 1, j + 1), at(r + 1, j)}});
    }
  for (int j = 0; j < slices; ++j) g.faces.push_back({{south, at(stacks - 2, j), at(stacks - 2, j + 1)}});
  return g;
}

std::string glbOf(const mesh::Geometry& g) {
  mesh::Mesh m;
  m.verts = g.verts;
  m.faces = g.faces;
  m.normals = mesh::VertexNormals(g.verts, g.faces);
  // Even grey and no texture: the three channels are equal, so a tint found in the result comes
  // from the paint and not from the object.
  m.colors.assign(g.verts.size(), {0.5, 0.5, 0.5});
  return mesh::WriteGLB(m);
}

// A world whose site holds the object and whose announcement lends both checkpoints.
struct RetextureWorld : ComfyWorld {
  // The object and the announcement are looked up when a job is prepared or run, so a test may
  // still replace either one after building the world.
  explicit RetextureWorld(const mesh::Geometry& object = ellipsoid(48, 24)) {
    site.putFile(kObjectPath, glbOf(object));
    announced = {protocol::Capability{"textures", true, true, {kSDXL, kLightning}, {}, {}, {}}};
  }
  // For this kind the list handed to run() names the lent ControlNets, while the checkpoints come
  // from the announcement.
  support::Result<std::string> retexture(const std::string& raw,
                                         const std::vector<std::string>& controlNets = {kUnion}) {
    return run(jobs::kRetextureKind, raw, controlNets);
  }
};

// Colour proportions (each channel over the sum of the three).
std::array<double, 3> proportions(double r, double g, double b) {
  // Dividing by the sum removes brightness, so a shaded and a lit pixel of one paint compare
  // equal: (200, 100, 100) and (100, 50, 50) both give 0.5, 0.25, 0.25. The floor of 1e-9 makes
  // black give three zeros instead of a division by zero.
  const double s = std::max(r + g + b, 1e-9);
  return {r / s, g / s, b / s};
}
std::array<double, 3> proportions(imgx::RGBA c) { return proportions(c.r, c.g, c.b); }

// Proportions of the summed colour of the picture's bright pixels from column x0 on.
std::array<double, 3> pictureProportions(const imgx::Image& img, int x0 = 0) {
  double r = 0, g = 0, b = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = x0; x < img.width(); ++x) {
      const std::uint8_t* p = img.pixel(x, y);
      // The strongest channel decides, so a saturated (200, 0, 0) counts while a black background
      // does not. If no pixel passes, the sums stay 0 and the result is three zeros, which matches
      // no painted colour.
      if (std::max({p[0], p[1], p[2]}) < 60) continue;
      r += p[0];
      g += p[1];
      b += p[2];
    }
  return proportions(r, g, b);
}

// The tolerance is a share of the total and not a colour step: with 0.03, a wanted 0.40 accepts
// from 0.37 to 0.43.
void expectNear(const std::array<double, 3>& got, const std::array<double, 3>& want, double tol = 0.03) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tol) << "channel " << c;
}

// The colour the fake paints a pass with.
imgx::RGBA passColour(std::int64_t seed, const std::string& model = kSDXL, const std::string& positive = kPositive) {
  // The key names the model twice, then the prompt. Its parts and their order have to agree with
  // what the fake builds from a graph, or the expected colour has nothing to do with the painted
  // one.
  return testsupport::comfynodes::paintColour(static_cast<std::uint64_t>(seed), model + "|" + model + "|" + positive);
}

TEST(ParseRetexture, RulesInOrder) {
  const std::vector<std::string> lent{kSDXL};
  // A thousand two-byte letters make 2000 bytes of UTF-8 and are accepted below, while 1001 plain
  // letters are refused: the limit of 1000 counts characters, not bytes.
  std::string accented;
  for (int i = 0; i < 1000; ++i) accented += "é";
  // The text given to with() has to match the record exactly, spaces included, because with()
  // returns it unchanged when it finds nothing. The blank prompt is written with an escaped
  // backslash so that the JSON parser, not C++, turns it into a tab. The rows with two faults pin
  // the order: address, then prompt, then style.
  const jobtest::RuleCase cases[] = {
      {"[", "paramètres illisibles"},
      {R"({"seed":"quarante-deux"})", "paramètres illisibles"},
      {with(retextureParams(), kObjectPath, "https://brisvane.example/api/worker/files/coffre.glb"),
       "adresse d'entrée invalide"},
      {with(retextureParams(), kObjectPath, "/api/files/coffre.glb"), "adresse d'entrée invalide"},
      {with(retextureParams(), "  un coffre en bois cerclé de fer ", " \\t "), "description vide"},
      {with(retextureParams(), "  un coffre en bois cerclé de fer ", std::string(1001, 'e')), "description trop longue"},
      {with(retextureParams(), "  un coffre en bois cerclé de fer ", accented), ""},
      {with(retextureParams(), "classic", "Classic"), "style inconnu"},
      {with(retextureParams(), "classic", "floor"), "style inconnu"},
      {with(retextureParams(), "classic", ""), ""},
      {with(retextureParams(), "classic", "parchment"), ""},
      {retextureParams("", "other.safetensors"), "checkpoint non prêté ici : other.safetensors", true},
      // The first failing rule wins.
      {with(with(retextureParams(), kObjectPath, "ftp://x"), "classic", "Classic"), "adresse d'entrée invalide"},
      {with(with(retextureParams(), "  un coffre en bois cerclé de fer ", ""), "classic", "Classic"), "description vide"},
      {retextureParams(R"("seed":42)"), ""},
  };
  jobtest::expectRules(cases, [&](const std::string& raw) { return jobs::ParseRetexture(raw, lent); });
}

TEST(ParseRetexture, NormalisesPromptAndStyle) {
  // An empty style is accepted and stored as "classic", so the prompt built from the parsed record
  // has to equal the one of a record that names the style.
  auto p = jobs::ParseRetexture(with(retextureParams(), "classic", ""), {kSDXL});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->prompt, "un coffre en bois cerclé de fer");
  EXPECT_EQ(p->style, "classic");
  EXPECT_EQ(jobs::retexturePrompt(*p), kPositive);
}

TEST(DepthControlNet, DepthBeforeUnion) {
  // A name with both "depth" and "xl" wins whatever its case or place in the list. Otherwise a
  // name with "union" is taken, even without "xl". A plain "depth-sd15" is passed over, and with
  // nothing usable the answer is an empty name and false.
  struct Case {
    std::vector<std::string> names;
    std::string want;
    bool isUnion;
  } cases[] = {
      {{"controlnet-union-sdxl", "depth-sd15"}, "controlnet-union-sdxl", true},
      {{"diffusers_xl_depth"}, "diffusers_xl_depth", false},
      {{"controlnet-union-sdxl", "Diffusers_XL_Depth"}, "Diffusers_XL_Depth", false},
      {{"depth_union_sd15"}, "depth_union_sd15", true},
      {{"depth-sd15", "canny_xl"}, "", false},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    auto [name, isUnion] = jobs::depthControlNet(c.names);
    EXPECT_EQ(name, c.want) << ::testing::PrintToString(c.names);
    EXPECT_EQ(isUnion, c.isUnion) << ::testing::PrintToString(c.names);
  }
}

// The two graphs of a job with seed 42, exactly as sent.
std::string expectedGraph(bool detail, bool isUnion, const std::string& depthName, const std::string& model,
                          const std::string& controlNet) {
  const bool fast = model == kLightning;
  // Holds what both passes have in common. The sampler takes its prompts from node 24, not
  // straight from 6 and 7, which is how the depth sheet gets to steer the painting.
  nlohmann::json g = nlohmann::json::parse(R"({
    "3": {"class_type": "KSampler", "inputs": {"scheduler": "karras",
          "model": ["4", 0], "positive": ["24", 0], "negative": ["24", 1]}},
    "4": {"class_type": "CheckpointLoaderSimple", "inputs": {}},
    "6": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["4", 1]}},
    "7": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["4", 1]}},
    "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
    "9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "brisvane/texture3d", "images": ["8", 0]}},
    "20": {"class_type": "LoadImage", "inputs": {}},
    "21": {"class_type": "ImageScale", "inputs": {"image": ["20", 0], "upscale_method": "bilinear",
           "crop": "disabled"}},
    "22": {"class_type": "ControlNetLoader", "inputs": {}},
    "24": {"class_type": "ControlNetApplyAdvanced", "inputs": {"positive": ["6", 0], "negative": ["7", 0],
           "control_net": ["22", 0], "image": ["21", 0], "strength": 0.9, "start_percent": 0.0,
           "end_percent": 0.9, "vae": ["4", 2]}}
  })");
  g["4"]["inputs"]["ckpt_name"] = model;
  g["6"]["inputs"]["text"] = kPositive;
  g["7"]["inputs"]["text"] = kNegative;
  g["20"]["inputs"]["image"] = depthName;
  g["22"]["inputs"]["control_net_name"] = controlNet;
  // A union net has to be told which kind of guide it receives, so node 23 is put between the
  // loader and node 24. With a plain depth net, node 24 keeps its direct link to node 22.
  if (isUnion) {
    g["23"] = nlohmann::json::parse(
        R"({"class_type": "SetUnionControlNetType", "inputs": {"control_net": ["22", 0], "type": "depth"}})");
    g["24"]["inputs"]["control_net"] = {"23", 0};
  }
  auto& ks = g["3"]["inputs"];
  ks["sampler_name"] = fast ? "dpmpp_sde" : "dpmpp_2m";
  // The doubles matter: dump() writes 6.0 for a double and 6 for an integer, and the graphs are
  // compared as text.
  ks["cfg"] = fast ? 2.0 : 6.0;
  // The detail pass works at 1.5 times the first size, 1536 × 1.5 = 2304 and 1024 × 1.5 = 1536.
  // Node 21 brings the one depth sheet to the size of either pass.
  const int w = detail ? 2304 : 1536, h = detail ? 1536 : 1024;
  g["21"]["inputs"]["width"] = w;
  g["21"]["inputs"]["height"] = h;
  if (!detail) {
    ks["seed"] = 42;
    ks["steps"] = fast ? 8 : 28;
    ks["denoise"] = 1.0;
    // A braced pair such as {"5", 0} becomes a JSON array, which is how ComfyUI writes a link to
    // output 0 of node 5. Nested pairs that begin with a string, as in the next line, become an
    // object.
    ks["latent_image"] = {"5", 0};
    g["5"] = {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", w}, {"height", h}, {"batch_size", 1}}}};
  } else {
    // The detail pass uses the job's seed plus one, yet the picture it loads is named after the
    // job's seed, 42. It is enlarged by node 31, encoded by node 32 and repainted at a strength of
    // 0.35, so most of the first paint remains.
    ks["seed"] = 43;
    ks["steps"] = fast ? 12 : 19;
    ks["denoise"] = 0.35;
    ks["latent_image"] = {"32", 0};
    g["30"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "brisvane_tx_42.png"}}}};
    g["31"] = {{"class_type", "ImageScale"},
               {"inputs",
                {{"image", {"30", 0}},
                 {"upscale_method", "lanczos"},
                 {"width", w},
                 {"height", h},
                 {"crop", "disabled"}}}};
    g["32"] = nlohmann::json::parse(R"({"class_type": "VAEEncode", "inputs": {"pixels": ["31", 0], "vae": ["4", 2]}})");
  }
  // The library keeps object keys sorted, so the order in which the nodes were added above does
  // not show in the text.
  return g.dump();
}

// The rest of the name is not known in advance, so the prefix finds it. An empty string means that
// no depth sheet was uploaded.
std::string depthUpload(const ComfyWorld& w) {
  for (const auto& [name, bytes] : w.comfy.inputs())
    if (name.starts_with("brisvane_depth_")) return name;
  return "";
}

TEST(RetextureFinishing, GraphsForBothControlNetKindsAndPresets) {
  struct Case {
    std::string controlNet, model;
    bool isUnion;
  } cases[] = {
      {kUnion, kSDXL, true},
      {kDepthXL, kSDXL, false},
      {kUnion, kLightning, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controlNet + " " + c.model);
    RetextureWorld w;
    // The unsuitable depth-sd15 net comes first in the list, so a job that merely took the first
    // name with "depth" would send the wrong loader.
    auto done = w.retexture(retextureParams(R"("seed":42)", c.model), {"depth-sd15.safetensors", c.controlNet});
    ASSERT_TRUE(done) << done.error().msg;
    const std::string depth = depthUpload(w);
    ASSERT_FALSE(depth.empty());
    EXPECT_TRUE(depth.ends_with(".png"));
    // The prefix has 15 characters and ".png" has 4, hence 19. What lies between has to begin with
    // a number: stoll() throws if it does not, and stops at the first character that is not a
    // digit.
    EXPECT_GE(std::stoll(depth.substr(15, depth.size() - 19)), 0);
    auto graphs = w.graphs();
    ASSERT_EQ(graphs.size(), 2u);
    EXPECT_EQ(canonical(graphs[0]), expectedGraph(false, c.isUnion, depth, c.model, c.controlNet));
    // The first paint is loaded back under the job's own name: seed-made, plus a random part.
    auto detail = graphs[1];
    auto& tx = detail["30"]["inputs"]["image"];
    EXPECT_EQ(jobtest::withoutTag(tx.get<std::string>()), "brisvane_tx_42.png") << tx;
    // tx refers into the detail graph, so this assignment puts the fixed name into the graph
    // itself; without it the random part would make the comparison fail.
    tx = "brisvane_tx_42.png";
    EXPECT_EQ(canonical(detail), expectedGraph(true, c.isUnion, depth, c.model, c.controlNet));
    EXPECT_EQ(jobtest::meta(w.site.uploads().at(0)),
              (std::map<std::string, std::string>{{"model", c.model}, {"seed", "42"}}));
  }
}

TEST(RetextureJob, RepaintsTheObject) {
  const mesh::Geometry object = ellipsoid(48, 24);
  RetextureWorld w(object);
  // Preparing and running are separate steps here so that the model announced by the preparation
  // can be checked before anything is painted.
  auto prep = w.prepare(jobs::kRetextureKind, retextureParams(R"("seed":42)"), {kUnion});
  ASSERT_TRUE(prep) << prep.error().msg;
  EXPECT_EQ(prep->model, kSDXL);
  auto done = w.runPrepared(*prep);
  ASSERT_TRUE(done) << done.error().msg;
  EXPECT_EQ(canonical(*done), canonical(std::string(R"({"files":[1000]})")));

  // The depth sheet sent to ComfyUI: 1536 × 1024, black around grey depth.
  auto inputs = w.comfy.inputs();
  auto sheet = imgx::Decode(inputs.at(depthUpload(w)));
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->width(), 1536);
  EXPECT_EQ(sheet->height(), 1024);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(sheet->pixel(2, 2)[c], 0);
  EXPECT_GT(sheet->pixel(256, 256)[0], 51);
  // The first paint goes back up for the detail pass.
  ASSERT_EQ(jobtest::uploadedAs(inputs, "brisvane_tx_42.png").size(), 1u);

  auto ups = w.site.uploads();
  ASSERT_EQ(ups.size(), 1u);
  const auto* file = jobtest::part(ups[0], "file");
  const auto* thumb = jobtest::part(ups[0], "thumb");
  ASSERT_TRUE(file && thumb);
  EXPECT_EQ(ups[0].jobID, 41);
  EXPECT_EQ(file->contentType, "model/gltf-binary");
  EXPECT_EQ(thumb->contentType, "image/png");
  EXPECT_EQ(jobtest::meta(ups[0]), (std::map<std::string, std::string>{{"model", kSDXL}, {"seed", "42"}}));
  testsupport::saveForValidator("jobs_retexture_ellipsoid", file->data);

  // Same shape, same bounds, every face kept; named with the trimmed name.
  auto geo = mesh::ReadGLB(file->data);
  ASSERT_TRUE(geo) << geo.error().msg;
  // The 2208 faces are few enough to be left alone, unlike those of LargeObjectIsSimplifiedFirst.
  // The vertex count is not compared, since a textured mesh may need to split vertices where its
  // texture coordinates differ.
  EXPECT_EQ(geo->faces.size(), object.faces.size());
  auto b0 = mesh::bounds(object.verts), b1 = mesh::bounds(geo->verts);
  for (auto [a, b] : {std::pair{b0.min, b1.min}, std::pair{b0.max, b1.max}}) {
    // GLB positions are 32-bit floats while the source holds doubles, so the corners agree closely
    // but not to the last digit.
    EXPECT_NEAR(a.x, b.x, 1e-5);
    EXPECT_NEAR(a.y, b.y, 1e-5);
    EXPECT_NEAR(a.z, b.z, 1e-5);
  }
  // The JSON part of a GLB is plain text, so a search through the raw bytes finds the name. The
  // quotes on both sides prove that the spaces of "  Coffre  " are gone.
  EXPECT_NE(file->data.find(R"("name":"Coffre")"), std::string::npos);

  // Textured with the painted colours: the detail pass paints 35 % over the first paint.
  auto tex = mesh::ReadTextured(file->data);
  ASSERT_TRUE(tex) << tex.error().msg;
  EXPECT_EQ(tex->uv.size(), tex->verts.size());
  auto texture = imgx::Decode(tex->texture);
  ASSERT_TRUE(texture);
  // The painted sheet keeps its 3:2 shape: 2048 × 1536 / 2304 = 1365.3, cut to 1365. The 8 extra
  // columns are kept apart in the sum and left out of the colour comparison below.
  EXPECT_EQ(texture->width(), 2048 + 8);
  EXPECT_EQ(texture->height(), 1365);
  const imgx::RGBA c1 = passColour(42), c2 = passColour(43);
  // The colours are mixed before taking proportions, as the passes blend channel values. With
  // (200, 100, 100) and (100, 200, 100) the mix is (165, 135, 100), whose sum of 400 gives 0.4125,
  // 0.3375 and 0.25.
  const std::array<double, 3> mixed =
      proportions(0.65 * c1.r + 0.35 * c2.r, 0.65 * c1.g + 0.35 * c2.g, 0.65 * c1.b + 0.35 * c2.b);
  expectNear(pictureProportions(*texture, 8), mixed);

  // The thumbnail: the front cell, 256 × 256, transparent around the object.
  auto th = imgx::Decode(thumb->data);
  ASSERT_TRUE(th);
  EXPECT_EQ(imgx::ReadHeader(thumb->data)->format, imgx::Format::PNG);
  EXPECT_EQ(th->width(), 256);
  EXPECT_EQ(th->height(), 256);
  EXPECT_EQ(th->pixel(2, 2)[3], 0);
  EXPECT_EQ(th->pixel(128, 128)[3], 255);
  // This reads one pixel instead of a sum over the whole picture, hence the wider tolerance.
  expectNear(proportions(th->pixel(128, 128)[0], th->pixel(128, 128)[1], th->pixel(128, 128)[2]), mixed, 0.05);

  // Stages in order; percent never goes back.
  auto prog = w.progress();
  EXPECT_TRUE(jobtest::monotonic(prog)) << ::testing::PrintToString(prog);
  // Keeps the first report of each run of equal stages. A stage that came back later would add
  // another entry, so the comparison also proves that the job does not return to an earlier stage.
  std::vector<std::pair<int, std::string>> starts;
  for (const auto& p : prog)
    if (starts.empty() || starts.back().second != p.second) starts.push_back(p);
  std::vector<std::pair<int, std::string>> want{{0, "download"}, {2, "prepare"}, {5, "paint"},
                                                {60, "detail"},  {92, "mesh"},   {97, "upload"}};
  EXPECT_EQ(starts, want);
  for (const auto& [pct, step] : prog) {
    if (step == "paint") {
      EXPECT_TRUE(pct >= 5 && pct <= 60) << pct;
    } else if (step == "detail") {
      EXPECT_TRUE(pct >= 60 && pct <= 90) << pct;
    }
  }
}

TEST(RetextureFinishing, RandomSeedUsedThroughout) {
  RetextureWorld w;
  auto done = w.retexture(retextureParams());
  ASSERT_TRUE(done) << done.error().msg;
  auto graphs = w.graphs();
  ASSERT_EQ(graphs.size(), 2u);
  // Read as 64 bits because the detail pass adds one: a seed of 2147483647 gives 2147483648, which
  // a signed 32-bit integer cannot hold.
  const auto s = graphs[0]["3"]["inputs"]["seed"].get<std::int64_t>();
  EXPECT_GE(s, 0);
  EXPECT_LE(s, (std::int64_t{1} << 31) - 1);
  EXPECT_EQ(graphs[1]["3"]["inputs"]["seed"].get<std::int64_t>(), s + 1);
  const std::string tx = graphs[1]["30"]["inputs"]["image"];
  EXPECT_EQ(jobtest::withoutTag(tx), "brisvane_tx_" + std::to_string(s) + ".png");
  // The whole name is looked up this time, random part included: the picture the graph loads has
  // to be one that was really uploaded.
  EXPECT_TRUE(w.comfy.inputs().count(tx));
  EXPECT_EQ(jobtest::meta(w.site.uploads().at(0))["seed"], std::to_string(s));
}

TEST(RetextureFinishing, LargeObjectIsSimplifiedFirst) {
  // 2 × 300 × 250 gives exactly 150 000 faces, the least that the next check accepts.
  const mesh::Geometry object = ellipsoid(300, 251);
  ASSERT_GE(object.faces.size(), 150'000u);
  // The same reduction is made here directly. Equal face counts and bounds then show that the job
  // aimed at 100 000 faces too, even if the result stops somewhat below that number.
  const mesh::Geometry simple = mesh::Decimate(object.verts, object.faces, 100'000);
  ASSERT_LE(simple.faces.size(), 100'000u);
  RetextureWorld w(object);
  auto done = w.retexture(retextureParams(R"("seed":7)"));
  ASSERT_TRUE(done) << done.error().msg;
  const std::string glb = jobtest::part(w.site.uploads().at(0), "file")->data;
  testsupport::saveForValidator("jobs_retexture_simplified", glb);
  auto geo = mesh::ReadGLB(glb);
  ASSERT_TRUE(geo) << geo.error().msg;
  EXPECT_EQ(geo->faces.size(), simple.faces.size());
  auto b0 = mesh::bounds(simple.verts), b1 = mesh::bounds(geo->verts);
  EXPECT_NEAR(b0.min.y, b1.min.y, 1e-5);
  EXPECT_NEAR(b0.max.x, b1.max.x, 1e-5);
  EXPECT_TRUE(mesh::ReadTextured(glb));
}

TEST(RetextureJob, FailureTable) {
  using Outcome = testsupport::FakeComfy::Outcome;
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

  // A missing net or object and a refused depth upload stop the job before any graph. A failed
  // detail pass falls back on the first paint, but an unreadable detail picture ends the job. The
  // first paint is sent up again without being decoded, so when it is unreadable this shows only
  // once the detail pass has failed too: two graphs, then the error.
  struct Case {
    const char* name;
    std::vector<std::string> controlNets;
    std::string object;      // empty: the ellipsoid; "-": not on the site
    // Graphs are counted from 0 in the order they are sent: 0 is the first paint, 1 the detail
    // pass, and −1 leaves the fake without a script.
    int failingGraph = -1;
    Outcome outcome;
    bool failDepthUpload = false;
    // Compared as a prefix, because several of these messages go on with details from elsewhere.
    std::string error;       // empty: the job succeeds
    bool retry = false;
    // Counts a refused graph as well, so "first paint refused" expects 1.
    int graphs = 0;
  } cases[] = {
      {"no ControlNet", {"depth-sd15.safetensors"}, "", -1, {}, false,
       "aucun ControlNet de profondeur prêté ici", true, 0},
      {"no ControlNet lent", {}, "", -1, {}, false, "aucun ControlNet de profondeur prêté ici", true, 0},
      {"object missing", {kUnion}, "-", -1, {}, false, "objet d'entrée : ", true, 0},
      {"object unreadable", {kUnion}, "pas un GLB", -1, {}, false, "objet illisible : ", false, 0},
      {"depth upload refused", {kUnion}, "", -1, {}, true, "ComfyUI : ", true, 0},
      {"first paint refused", {kUnion}, "", 0, refused, false, "ComfyUI : POST /prompt : 400 ", true, 1},
      {"first paint failed", {kUnion}, "", 0, crashed, false, "ComfyUI : KSampler : CUDA out of memory", true, 1},
      {"first paint unreadable, detail failed", {kUnion}, "", 0, unreadable, false, "image illisible de ComfyUI",
       true, 2},
      {"detail failed", {kUnion}, "", 1, crashed, false, "", false, 2},
      {"detail unreadable", {kUnion}, "", 1, unreadable, false, "image illisible de ComfyUI", true, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetextureWorld w;
    std::string raw = retextureParams(R"("seed":42)");
    if (c.object == "-") raw = with(raw, kObjectPath, "/api/worker/files/absent.glb");
    else if (!c.object.empty()) w.site.putFile(kObjectPath, c.object);
    if (c.failingGraph >= 0) {
      Outcome bad = c.outcome;
      int which = c.failingGraph;
      // The failing pass; with an unreadable first paint the detail pass fails too.
      w.comfy.setScript([which, bad, first = std::string(c.name).starts_with("first paint unreadable"), crashed](
                            int n, const support::Json&) {
        if (n == which) return bad;
        if (first) return crashed;
        Outcome ok;
        ok.execute = true;
        return ok;
      });
    }
    if (c.failDepthUpload)
      w.comfy.server.route("POST", "/upload/image",
                           [](const testsupport::HttpRequest&) {
                             return testsupport::HttpReply::json("disque plein", 500);
                           });
    auto done = w.retexture(raw, c.controlNets);
    EXPECT_EQ(w.graphs().size(), static_cast<std::size_t>(c.graphs));
    if (!c.error.empty()) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().msg.starts_with(c.error)) << done.error().msg;
      EXPECT_EQ(jobs::Retryable(done.error()), c.retry);
      EXPECT_TRUE(w.site.uploads().empty());
      continue;
    }
    ASSERT_TRUE(done) << done.error().msg;
    if (c.failingGraph == 1) {
      // The first paint is baked.
      const std::string glb = jobtest::part(w.site.uploads().at(0), "file")->data;
      auto tex = mesh::ReadTextured(glb);
      ASSERT_TRUE(tex);
      auto texture = imgx::Decode(tex->texture);
      ASSERT_TRUE(texture);
      // The colour of seed 42 alone is expected here, not the 65/35 mix, which shows that nothing
      // of the detail pass got into the texture.
      expectNear(pictureProportions(*texture, 8), proportions(passColour(42)));
    }
  }
}

// 100 000 separate small triangles over a sphere: no simplification, but three vertices per
// face, with a texture of noise, make a GLB above 12 MiB once baked.
mesh::Geometry triangleSoup() {
  mesh::Geometry g;
  const double golden = std::acos(-1.0) * (3 - std::sqrt(5.0));
  const int n = 100'000;
  for (int i = 0; i < n; ++i) {
    // Steps of equal height combined with the golden angle, about 2.4 radians, spread the centres
    // evenly over the sphere. The half added to i keeps y strictly between −1 and 1, so the root
    // is never taken of a negative number.
    const double y = 1 - 2 * (i + 0.5) / n, r = std::sqrt(1 - y * y), a = golden * i;
    const mesh::Vec3 c{r * std::cos(a), y, r * std::sin(a)};
    const auto k = static_cast<mesh::Index>(g.verts.size());
    // No vertex is shared between triangles, so the mesh has 300 000 of them.
    g.verts.insert(g.verts.end(), {c, c + mesh::Vec3{0.004, 0, 0}, c + mesh::Vec3{0, 0.004, 0.001}});
    g.faces.push_back({{k, k + 1, k + 2}});
  }
  return g;
}

TEST(RetextureFinishing, TooHeavyResult) {
  RetextureWorld w(triangleSoup());
  imgx::Image noise = imgx::Image::uninitialized(2304, 1536);
  std::uint32_t r = 12345;
  for (int y = 0; y < noise.height(); ++y) {
    std::uint8_t* p = noise.rowRel(y);
    for (int x = 0; x < noise.width() * 4; ++x) {
      // Unsigned arithmetic wraps by definition, so the noise is the same on each run. The top
      // byte is used because the low bits of such a generator repeat after few steps; noise is
      // what keeps the PNG from shrinking.
      r = r * 1664525u + 1013904223u;
      p[x] = static_cast<std::uint8_t>(r >> 24);
    }
  }
  w.comfy.putFile("bruit_00001_.png", imgx::EncodePNG(imgx::ToNRGBA(noise)));
  testsupport::FakeComfy::Outcome painted, noisy;
  painted.execute = true;
  // Node 9 is the node that saves the picture, so the job fetches the stored noise as if the
  // detail pass had painted it.
  noisy.outputs = support::Json::parse(
      R"({"9":{"images":[{"filename":"bruit_00001_.png","subfolder":"","type":"output"}]}})");
  w.comfy.setScript([=](int n, const support::Json&) { return n == 0 ? painted : noisy; });
  auto done = w.retexture(retextureParams(R"("seed":1)"));
  // The size is read only if the assertion fails, when an upload exists; on the expected path
  // there is none and at(0) would throw.
  ASSERT_FALSE(done) << jobtest::part(w.site.uploads().at(0), "file")->data.size();
  EXPECT_TRUE(done.error().msg.starts_with("objet trop lourd (")) << done.error().msg;
  EXPECT_TRUE(done.error().msg.ends_with(" Mo)")) << done.error().msg;
  EXPECT_FALSE(jobs::Retryable(done.error()));
  EXPECT_TRUE(w.site.uploads().empty());
}

// A detail pass that fails is survived with the first paint, but one that is cancelled must not
// be: the job ends with the token's error and delivers nothing.
TEST(RetextureJob, CancelDuringTheDetailPassEndsTheJob) {
  RetextureWorld w;
  testsupport::FakeComfy::Outcome ok, slow;
  ok.execute = slow.execute = true;
  slow.runFor = std::chrono::seconds(60);
  w.comfy.setScript([=](int n, const support::Json&) { return n == 1 ? slow : ok; });
  auto done = w.run(jobs::kRetextureKind, retextureParams(), {kUnion}, [&](int, const std::string& step) {
    if (step == "detail") w.tok.cancel();
  });
  ASSERT_FALSE(done);
  EXPECT_TRUE(support::Token::isTokenError(done.error())) << done.error().msg;
  EXPECT_TRUE(w.site.uploads().empty());
}

TEST(RetextureKind, Entry) {
  EXPECT_EQ(jobs::kRetextureKind.id, "retexture");
  EXPECT_EQ(jobs::kRetextureKind.limit(config::Config{}), std::chrono::seconds(450));
  // Comparing addresses shows that the lookup returns this very entry and not an equal copy.
  EXPECT_EQ(jobs::FindKind("retexture"), &jobs::kRetextureKind);
  RetextureWorld w;
  // The checkpoint must be lent for textures in the announcement.
  w.announced = {protocol::Capability{"textures", true, false, {kSDXL}, {}, {}, {}}};
  auto prep = w.prepare(jobs::kRetextureKind, retextureParams(), {kUnion});
  ASSERT_FALSE(prep);
  EXPECT_EQ(prep.error().msg, "checkpoint non prêté ici : " + kSDXL);
  EXPECT_TRUE(jobs::Retryable(prep.error()));
}

}  // namespace
