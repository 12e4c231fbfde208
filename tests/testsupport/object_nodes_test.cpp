// The ComfyUI fake's 3D node packs: what detection finds, and what the Hunyuan3D, engine,
// SV3D and DuzerIze graphs give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "comfy/client.hpp"
#include "detect/detect.hpp"
#include "imgx/imgx.hpp"
#include "masks/mask.hpp"
#include "mesh/glb.hpp"
#include "testsupport/comfy_nodes.hpp"
#include "testsupport/fakes.hpp"
#include "views/finish.hpp"

using namespace brisvane;
using comfy::Graph;
using comfy::Link;
using support::Json;

namespace {

// --- detection ---

struct Detected {
  std::vector<detect::Engine3D> engines;
  std::string sv3d;
  std::optional<detect::DuzerIze> duzerize;
  // Stays default-constructed when no capability has the id "objects3d", so a missing entry shows
  // up as a failed expectation and not as a crash.
  detect::Capability objects;
};

// Probes the fake once and gives that one result to each detector, so their answers describe the
// same server state. The check is EXPECT_TRUE because gtest's ASSERT macros can't be used in a
// function that returns a value.
Detected detectOn(testsupport::FakeComfy& fake) {
  auto c = detect::ProbeComfy(support::Token(), fake.url());
  EXPECT_TRUE(c.ok);
  Detected d{detect::Engines3D(c), detect::SV3DModel(c), detect::DuzerIzeModels(c), {}};
  for (const auto& cap : detect::Capabilities(c, detect::Ollama{}))
    if (cap.id == "objects3d") d.objects = cap;
  return d;
}

// Keeps the order of detection, so comparing with a list also checks which engine comes first.
std::vector<std::string> ids(const std::vector<detect::Engine3D>& engines) {
  std::vector<std::string> out;
  for (const auto& e : engines) out.push_back(e.id);
  return out;
}

TEST(ObjectNodes, DetectionFindsTheDefaultModels) {
  testsupport::FakeComfy fake;
  fake.addObjectNodes();
  Detected d = detectOn(fake);
  // Fatal on a mismatch, because the lines below index engines 0 and 1.
  ASSERT_EQ(ids(d.engines), (std::vector<std::string>{"trellis2", "pixal3d"}));
  EXPECT_NE(d.engines[0].unet, d.engines[1].unet);
  EXPECT_FALSE(d.engines[1].moge.empty());
  EXPECT_EQ(d.engines[0].bg, "BiRefNet-general.safetensors");
  EXPECT_EQ(d.sv3d, "sv3d_u.safetensors");
  ASSERT_TRUE(d.duzerize);
  EXPECT_TRUE(d.duzerize->sparse);
  EXPECT_FALSE(d.duzerize->distill.empty());
  EXPECT_TRUE(d.objects.available);
  // The order matters here: Hunyuan3D checkpoints by file name, then the engine ids, then
  // "duzerize". SV3D is not in this list; it counts as an option.
  EXPECT_EQ(d.objects.models,
            (std::vector<std::string>{"hunyuan3d-dit-v2-1.safetensors", "trellis2", "pixal3d", "duzerize"}));
  EXPECT_EQ(d.objects.optional, (std::vector<detect::Option>{{"sv3d", "sv3d_u.safetensors"}}));
}

// Each row changes the default models and states what detection must then give. "DuzerIze alone"
// is the row to remember: the model list is not empty, yet the capability is unavailable, because
// DuzerIze paints a mesh and none of the listed models could make one.
TEST(ObjectNodes, DetectionFollowsReducedModels) {
  struct Case {
    const char* name;
    testsupport::ObjectModels m;
    std::vector<std::string> engines, models;
    std::string sv3d;
    bool duzerize, sparse, distill, available;
  };
  // Starts from the default models and returns the changed copy, so a row names just what differs
  // from the defaults. The parameter is auto so that it takes a different lambda in each row.
  auto with = [](auto change) {
    testsupport::ObjectModels m;
    change(m);
    return m;
  };
  const Case cases[] = {
      {"no engines", with([](auto& m) { m.trellis2 = m.pixal3d = false; }), {}, {"hunyuan3d-dit-v2-1.safetensors", "duzerize"},
       "sv3d_u.safetensors", true, true, true, true},
      {"pixal3d only, no SV3D", with([](auto& m) { m.trellis2 = false; m.sv3d = ""; }), {"pixal3d"},
       {"hunyuan3d-dit-v2-1.safetensors", "pixal3d", "duzerize"}, "", true, true, true, true},
      {"dense DuzerIze without distillation", with([](auto& m) { m.duzerizeSparse = m.duzerizeDistill = false; }),
       {"trellis2", "pixal3d"}, {"hunyuan3d-dit-v2-1.safetensors", "trellis2", "pixal3d", "duzerize"}, "sv3d_u.safetensors",
       true, false, false, true},
      {"DuzerIze alone", with([](auto& m) { m.hunyuan = {}; m.trellis2 = m.pixal3d = false; }), {}, {"duzerize"},
       "sv3d_u.safetensors", true, true, true, false},
      {"two Hunyuan3D checkpoints, no DuzerIze",
       with([](auto& m) { m.hunyuan = {"hunyuan3d-dit-v2-0.safetensors", "hunyuan_3d_v2.1.safetensors"}; m.duzerize = false; }),
       {"trellis2", "pixal3d"}, {"hunyuan3d-dit-v2-0.safetensors", "hunyuan_3d_v2.1.safetensors", "trellis2", "pixal3d"},
       "sv3d_u.safetensors", false, false, false, true},
  };
  for (const auto& c : cases) {
    // A new fake for each row, so that no models registered for one row are seen by the next.
    testsupport::FakeComfy fake;
    fake.addObjectNodes(c.m);
    Detected d = detectOn(fake);
    EXPECT_EQ(ids(d.engines), c.engines) << c.name;
    EXPECT_EQ(d.objects.models, c.models) << c.name;
    EXPECT_EQ(d.objects.available, c.available) << c.name;
    EXPECT_EQ(d.sv3d, c.sv3d) << c.name;
    // Fatal on a mismatch. For rows without DuzerIze the sparse and distill columns are not
    // compared, so their values there mean nothing.
    ASSERT_EQ(d.duzerize.has_value(), c.duzerize) << c.name;
    if (d.duzerize) {
      EXPECT_EQ(d.duzerize->sparse, c.sparse) << c.name;
      EXPECT_EQ(!d.duzerize->distill.empty(), c.distill) << c.name;
    }
  }
}

// The generation nodes are added both before and after the object nodes, so neither call may wipe
// what the other registered, whichever comes last.
TEST(ObjectNodes, GenerationNodesKeepTheirModelsBesideObjectNodes) {
  testsupport::FakeComfy fake;
  fake.addGenerationNodes({"juggernautXL_v9.safetensors"}, {}, {"rmbg-2.0.safetensors"});
  fake.addObjectNodes();
  fake.addGenerationNodes({"juggernautXL_v9.safetensors"}, {}, {"rmbg-2.0.safetensors"});
  Detected d = detectOn(fake);
  ASSERT_EQ(d.engines.size(), 2u);
  // The background model now comes from the generation nodes, where the object nodes alone give
  // BiRefNet-general.
  EXPECT_EQ(d.engines[0].bg, "rmbg-2.0.safetensors");
  // The generation call names one checkpoint, and it is not SV3D's; finding SV3D here shows that
  // the checkpoint lists were merged.
  EXPECT_EQ(d.sv3d, "sv3d_u.safetensors");
}

// --- graphs ---

// An object on white: a red body, a blue head and an arm to one side.
imgx::Image figure() {
  imgx::Image img(512, 512, {255, 255, 255, 255});
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x) {
      // bx and by scale the body's ellipse to a unit circle: centre (250, 320), half-axes 100 and
      // 140. hx and hy are offsets from the head's centre (250, 130), radius 60. The body starts
      // at y = 180 and the head ends at y = 190, so they overlap and the silhouette is one piece.
      const double bx = (x - 250) / 100.0, by = (y - 320) / 140.0, hx = x - 250, hy = y - 130;
      if (bx * bx + by * by <= 1) img.set(x, y, {200, 60, 40, 255});
      else if (hx * hx + hy * hy <= 60 * 60) img.set(x, y, {40, 90, 200, 255});
      else if (x >= 330 && x < 430 && y >= 250 && y < 290) img.set(x, y, {200, 60, 40, 255});
    }
  return img;
}

// One fake server with a client, and the picture that the tests upload. Declaration order matters:
// mask is computed from picture, so it must come after it, and client comes after fake so that it
// is destroyed while the server still exists.
struct World {
  testsupport::FakeComfy fake;
  std::unique_ptr<comfy::Client> client;
  imgx::Image picture = figure();
  masks::Mask mask = masks::ObjectMask(picture, 22);
  std::mutex mu;
  std::vector<std::pair<long long, long long>> progress;

  World() {
    fake.executeGraphs();
    fake.addObjectNodes();
    // Needs the fake's address, so it can't be a default member initializer placed before the fake
    // is set up.
    client = comfy::Client::New(fake.url());
  }
  // Returns the name the server gave the file, which is what the graphs must refer to: with sub
  // "3d" it includes the folder. A failed upload is reported here and gives an empty name.
  std::string upload(const std::string& name, const std::string& bytes, const std::string& sub = "") {
    auto r = client->UploadTo(support::Token(), sub, name, bytes);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    return r ? *r : "";
  }
  // Adds each progress report to the list without clearing it first, so reports of successive runs
  // pile up until a test clears them. The lock covers a callback that comes from another thread.
  support::Result<comfy::Results> run(const Graph& g, const std::vector<std::string>& outputs) {
    return client->RunOutputs(support::Token(), g, outputs, [this](long long v, long long m) {
      std::lock_guard lk(mu);
      progress.emplace_back(v, m);
    });
  }
  // Keeps the reports whose value has reached its maximum, which gives one entry per finished
  // sampler, in the order they ran. Reports (1, 50) to (50, 50) give {50}; two samplers of 4 and 8
  // steps give {4, 8}.
  std::vector<long long> maxima() {
    std::lock_guard lk(mu);
    std::vector<long long> out;
    for (auto [v, m] : progress)
      if (v == m) out.push_back(m);
    return out;
  }
};

// The keys are node ids, and Link(id, n) means output n of that node. The checkpoint loader feeds
// three places: output 0 is the model, 1 the vision encoder and 2 the VAE. Node "10" saves the
// mesh, so callers ask for that output.
Graph hunyuanGraph(const std::string& ckpt, const std::string& image, std::int64_t seed) {
  Graph g;
  g["1"] = {"ImageOnlyCheckpointLoader", {{"ckpt_name", ckpt}}};
  g["2"] = {"ModelSamplingAuraFlow", {{"model", Link("1", 0)}, {"shift", 1.0}}};
  g["3"] = {"LoadImage", {{"image", image}}};
  g["4"] = {"CLIPVisionEncode", {{"clip_vision", Link("1", 1)}, {"image", Link("3", 0)}, {"crop", "none"}}};
  g["5"] = {"Hunyuan3Dv2Conditioning", {{"clip_vision_output", Link("4", 0)}}};
  g["6"] = {"EmptyLatentHunyuan3Dv2", {{"resolution", 3072}, {"batch_size", 1}}};
  // The 50 steps are what the test expects to find in maxima().
  g["7"] = {"KSampler", {{"model", Link("2", 0)}, {"seed", seed}, {"steps", 50}, {"cfg", 5.0}, {"sampler_name", "euler"},
                         {"scheduler", "normal"}, {"positive", Link("5", 0)}, {"negative", Link("5", 1)},
                         {"latent_image", Link("6", 0)}, {"denoise", 1.0}}};
  g["8"] = {"VAEDecodeHunyuan3D", {{"samples", Link("7", 0)}, {"vae", Link("1", 2)}, {"num_chunks", 8000}, {"octree_resolution", 384}}};
  g["9"] = {"VoxelToMesh", {{"voxel", Link("8", 0)}, {"algorithm", "surface net"}, {"threshold", 0.6}}};
  g["10"] = {"SaveGLB", {{"mesh", Link("9", 0)}, {"filename_prefix", "brisvane/objet"}}};
  return g;
}

TEST(ObjectNodes, HunyuanShapeMatchesThePictureUnlessTheSeedIsSpoiled) {
  World w;
  // Seed 13 makes the fake return a badly fitting shape, while the run itself still succeeds. Seed
  // 12 is left alone, so the two runs differ in nothing but the seed.
  w.fake.spoilSeed(13);
  const std::string name = w.upload("brisvane_obj_1.png", imgx::EncodePNG(w.picture));
  auto good = w.run(hunyuanGraph("hunyuan3d-dit-v2-1.safetensors", name, 12), {"10"});
  ASSERT_TRUE(good) << good.error().msg;
  // Read before the second run, which would append another 50.
  EXPECT_EQ(w.maxima(), std::vector<long long>{50});
  auto spoiled = w.run(hunyuanGraph("hunyuan3d-dit-v2-1.safetensors", name, 13), {"10"});
  ASSERT_TRUE(spoiled) << spoiled.error().msg;

  auto geo = mesh::ReadGLB(good->at("10"));
  ASSERT_TRUE(geo) << geo.error().msg;
  // A wide range: enough faces for a real surface, and few enough to keep the later steps fast.
  EXPECT_GT(geo->faces.size(), 2000u);
  EXPECT_LT(geo->faces.size(), 40000u);
  const double fit = views::ShapeFit(good->at("10"), w.mask), poor = views::ShapeFit(spoiled->at("10"), w.mask);
  EXPECT_GT(fit, 0.8);
  // The spoiled shape must still get a score, not a negative value, and it must be clearly worse.
  // The limit follows the good score: with a fit of 0.90 the spoiled one has to be under 0.75.
  EXPECT_GE(poor, 0);
  EXPECT_LT(poor, fit - 0.15);
  // A camera fitted to the picture sees the shape's front.
  auto prepared = views::prepare(good->at("10"));
  ASSERT_TRUE(prepared) << prepared.error().msg;
  auto cam = views::FitCameraWith(prepared->verts, prepared->faces, views::kMainFit, w.mask);
  EXPECT_GT(cam.iou, 0.9);
  EXPECT_NEAR(cam.cam.Yaw, 0, 20);
}

// The TRELLIS 2 / Pixal3D graph; shape: the untextured cut with the solid sign mode.
Graph engineGraph(const std::string& id, const std::string& image, const std::string& maskName, std::int64_t faces,
                  std::int64_t s, bool shape) {
  // Builds a sampler fed by the stage node from: positive at output pos, negative at pos + 1,
  // latent at output 2. Node "40" is the exception, as its latent comes from the empty structure
  // in node "30". So "33" gives 33:0, 33:1 and 33:2, but "40" gives 40:0, 40:1 and 30:0. The
  // std::string is needed because comparing two char pointers would compare addresses.
  auto sampler = [](const char* model, const char* from, int pos, std::int64_t seed, int steps, double cfg, const char* sched) {
    return comfy::Node{"KSampler", {{"model", Link(model, 0)}, {"positive", Link(from, pos)}, {"negative", Link(from, pos + 1)},
                                    {"latent_image", Link(from == std::string("40") ? "30" : from, from == std::string("40") ? 0 : 2)},
                                    {"seed", seed}, {"steps", steps}, {"cfg", cfg}, {"sampler_name", "euler"},
                                    {"scheduler", sched}, {"denoise", 1.0}}};
  };
  // Nodes may link to ids added further down, as "31" does to "40"; the links set the order of
  // execution, not the order of these lines.
  Graph g;
  g["1"] = {"LoadImage", {{"image", image}}};
  // The mask is a picture of its own, read through its red channel, so it has to be uploaded
  // beside the image.
  g["2"] = {"LoadImageMask", {{"image", maskName}, {"channel", "red"}}};
  g["3"] = {"ImageCropToMask", {{"images", Link("1", 0)}, {"masks", Link("2", 0)}, {"width", 1024}, {"height", 1024},
                                {"pad_factor", 1.1}, {"grow_mask", 0}, {"background", "#000000"}}};
  g["10"] = {"CLIPVisionLoader", {{"clip_name", "dino_v3_naf_vitl16.safetensors"}}};
  // An id other than "trellis2" gets the Pixal3D model here. The VAEs below are shared by both
  // engines.
  g["11"] = {"UNETLoader", {{"unet_name", id == "trellis2" ? "trellis_2_image_to_3d.safetensors" : "pixal3d_image_to_3d.safetensors"},
                            {"weight_dtype", "default"}}};
  g["12"] = {"VAELoader", {{"vae_name", "trellis_2_shape_vae.safetensors"}}};
  g["13"] = {"VAELoader", {{"vae_name", "trellis_2_texture_vae.safetensors"}}};
  // First model chain, 11 to 20 to 21 to 22, used by the structure sampler. The override sets cfg
  // to 1.0 from 0.667 to the end, in place of the sampler's 7.5.
  g["20"] = {"CFGOverride", {{"model", Link("11", 0)}, {"cfg", 1.0}, {"start_percent", 0.667}, {"end_percent", 1.0}}};
  g["21"] = {"RescaleCFG", {{"model", Link("20", 0)}, {"multiplier", 0.7}}};
  g["22"] = {"ModelSamplingSD3", {{"model", Link("21", 0)}, {"shift", 5.0}}};
  // The second chain, for the two shape samplers, starts again from "11" and not from "22", so the
  // two sets of overrides don't stack.
  g["23"] = {"CFGOverride", {{"model", Link("11", 0)}, {"cfg", 1.0}, {"start_percent", 0.769}, {"end_percent", 1.0}}};
  g["24"] = {"RescaleCFG", {{"model", Link("23", 0)}, {"multiplier", 0.5}}};
  g["30"] = {"EmptyTrellis2LatentStructure", {{"batch_size", 1}}};
  // The samplers take seeds s, s + 1, s + 2 and s + 3, so one seed fixes the whole run while each
  // stage gets different noise.
  g["31"] = sampler("22", "40", 0, s, 12, 7.5, "normal");
  g["32"] = {"VaeDecodeStructureTrellis2", {{"samples", Link("31", 0)}, {"vae", Link("12", 0)}, {"resolution", "32"}}};
  // Each stage node passes the conditioning on and adds its own latent: "33" takes the pair from
  // "40", "35" from "33" and "38" from "35". A new stage has to be linked into this chain.
  g["33"] = {"Trellis2ShapeStage", {{"positive", Link("40", 0)}, {"negative", Link("40", 1)}, {"voxel", Link("32", 0)}}};
  g["34"] = sampler("24", "33", 0, s + 1, 20, 7.5, "normal");
  g["35"] = {"Trellis2UpsampleStage", {{"positive", Link("33", 0)}, {"negative", Link("33", 1)}, {"shape_latent", Link("34", 0)},
                                       {"vae", Link("12", 0)}, {"target_resolution", 1536}}};
  g["36"] = sampler("24", "35", 0, s + 2, 12, 7.5, "simple");
  // Output 0 is the mesh and output 1 the subdivisions, which the texture decoder in "41" needs to
  // match its voxels to this shape.
  g["37"] = {"VaeDecodeShapeTrellis", {{"samples", Link("36", 0)}, {"vae", Link("12", 0)}}};
  g["38"] = {"Trellis2TextureStage", {{"positive", Link("35", 0)}, {"negative", Link("35", 1)}, {"shape_latent", Link("36", 0)}}};
  // The texture sampler takes the model straight from "11", without either override chain, at cfg
  // 1.0.
  g["39"] = sampler("11", "38", 0, s + 3, 12, 1.0, "normal");
  g["40"] = {id == "trellis2" ? "Trellis2Conditioning" : "Pixal3DConditioning",
             {{"clip_vision_model", Link("10", 0)}, {"image", Link("3", 0)}}};
  g["41"] = {"VaeDecodeTextureTrellis", {{"samples", Link("39", 0)}, {"vae", Link("13", 0)}, {"shape_subdivides", Link("37", 1)}}};
  // Inputs named "sign_mode.x" belong to the chosen sign mode, and the server refuses a graph that
  // lacks one. Changing sign_mode therefore means changing these with it, as the shape variant
  // does below.
  g["50"] = {"RemeshMesh", {{"mesh", Link("37", 0)}, {"resolution", 768}, {"sign_mode", "udf"}, {"sign_mode.qef", false},
                            {"sign_mode.drop_inverted_components", false}, {"sign_mode.drop_enclosed_components", false},
                            {"band", 1.0}, {"project_back", 0.0}, {"fix_poles", false}, {"smooth_iters", 20},
                            {"drop_small_components", 0.01}, {"precluster_max_verts", 20000000}}};
  g["51"] = {"DecimateMesh", {{"mesh", Link("50", 0)}, {"target_face_count", faces}, {"placement_mode", "midpoint"}}};
  g["52"] = {"MeshSmoothNormals", {{"mesh", Link("51", 0)}, {"crease_angle", 180.0}}};
  g["53"] = {"UnwrapMesh", {{"mesh", Link("52", 0)}, {"segmenter", "pec"}, {"resolution", 2048}, {"padding", 1}, {"weld_distance", 0.0002}}};
  // Baking and applying must both use the mesh from "53": the texture is laid out for that mesh's
  // UVs. The reference is the decoded mesh from before remeshing and decimation.
  g["54"] = {"BakeTextureFromVoxel", {{"mesh", Link("53", 0)}, {"voxel_colors", Link("41", 0)}, {"texture_size", 2048},
                                      {"reference_mesh", Link("37", 0)}}};
  g["55"] = {"ApplyTextureToMesh", {{"mesh", Link("53", 0)}, {"base_color", Link("54", 0)}, {"metallic", Link("54", 1)},
                                    {"roughness", Link("54", 2)}}};
  g["56"] = {"SaveGLB", {{"mesh", Link("55", 0)}, {"filename_prefix", "brisvane/objet_" + id}}};
  // Pixal3D also wants the camera's field of view. Nodes 5 to 7 estimate it from the same cropped
  // image that the conditioning sees, and the link is added to the existing node "40".
  if (id == "pixal3d") {
    g["5"] = {"LoadMoGeModel", {{"model_name", "moge_2_vitl_normal.pt"}}};
    g["6"] = {"MoGeInference", {{"moge_model", Link("5", 0)}, {"image", Link("3", 0)}, {"resolution_level", 9}, {"fov_x_degrees", 0.0},
                                {"batch_size", 4}, {"force_projection", true}, {"apply_mask", true}, {"refine_steps", 3}}};
    g["7"] = {"MoGeGeometryToFOV", {{"moge_geometry", Link("6", 0)}, {"axis", "horizontal"}, {"unit", "degrees"}}};
    g["40"].inputs["camera_angle_x"] = Link("7", 0);
  }
  // The bare shape drops the texture branch and keeps "56" as the saving node, so callers ask for
  // the same output either way. Three of the four samplers remain.
  if (shape) {
    // This id hides the function's parameter inside the loop only; the file name on the next line
    // uses the engine's id again.
    for (const char* id : {"13", "38", "39", "41", "53", "54", "55"}) g.erase(id);
    // Replaces all the inputs, since the old mesh link points to "55", which is now gone.
    g["56"].inputs = {{"mesh", Link("52", 0)}, {"filename_prefix", "brisvane/forme_" + id}};
    // Swaps the udf mode's inputs for those of the solid mode, which needs a fill value.
    auto& remesh = g["50"].inputs;
    for (const char* k : {"sign_mode.qef", "sign_mode.drop_inverted_components", "sign_mode.drop_enclosed_components"}) remesh.erase(k);
    remesh["sign_mode"] = "solid";
    remesh["sign_mode.fill"] = 20.0;
    remesh["sign_mode.qef"] = false;
  }
  return g;
}

// Average colour, leaving out alpha, which is returned as 255. Coordinates start at the image's
// own bounds, so it also works when these don't begin at 0. Fractions are cut off, and the image
// needs at least one pixel because the sums are divided by the pixel count.
imgx::RGBA meanOf(const imgx::Image& img) {
  double s[3] = {0, 0, 0};
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      for (int c = 0; c < 3; ++c) s[c] += img.pixel(img.bounds().x0 + x, img.bounds().y0 + y)[c];
  const double n = double(img.width()) * img.height();
  return {static_cast<std::uint8_t>(s[0] / n), static_cast<std::uint8_t>(s[1] / n), static_cast<std::uint8_t>(s[2] / n), 255};
}

TEST(ObjectNodes, EnginesSaveATexturedObjectAndTheShapeGraphABareOne) {
  World w;
  const std::string image = w.upload("brisvane_obj_2.png", imgx::EncodePNG(w.picture));
  const std::string maskName = w.upload("brisvane_obj_2_masque.png", imgx::EncodePNG(w.mask.Gray()));
  for (const char* id : {"trellis2", "pixal3d"}) {
    w.progress.clear();
    // The seed is the largest 32-bit signed integer, so the later samplers' seeds, from 2147483648
    // on, only survive if they are carried as 64-bit values the whole way.
    auto full = w.run(engineGraph(id, image, maskName, 3000, 2147483647, false), {"56"});
    ASSERT_TRUE(full) << id << ": " << full.error().msg;
    // Structure, shape, upsampled shape and texture, in the order they ran.
    EXPECT_EQ(w.maxima(), (std::vector<long long>{12, 20, 12, 12})) << id;
    auto tex = mesh::ReadTextured(full->at("56"));
    ASSERT_TRUE(tex) << id << ": " << tex.error().msg;
    // The decimation target is an upper limit; the lower bound catches a mesh that collapsed.
    EXPECT_LE(tex->faces.size(), 3000u) << id;
    EXPECT_GT(tex->faces.size(), 1000u) << id;
    auto texture = imgx::Decode(tex->texture);
    ASSERT_TRUE(texture) << id;
    // A PNG file starts with one non-ASCII byte followed by these three letters.
    EXPECT_EQ(std::string(tex->texture.substr(1, 3)), "PNG");
    // The texture is the picture's object: mostly red, some blue, no white.
    imgx::RGBA mean = meanOf(*texture);
    EXPECT_GT(mean.r, mean.g) << id;
    // White has a green value of 255, the body 60 and the head 90, so a mean under 200 rules out a
    // texture that is mostly background.
    EXPECT_LT(mean.g, 200) << id;
    EXPECT_GT(views::ShapeFit(full->at("56"), w.mask), 0.85) << id;

    // Cleared so that the next check sees the shape run's samplers alone.
    w.progress.clear();
    auto shape = w.run(engineGraph(id, image, maskName, 3000, 7, true), {"56"});
    ASSERT_TRUE(shape) << id << ": " << shape.error().msg;
    EXPECT_EQ(w.maxima(), (std::vector<long long>{12, 20, 12})) << id;
    EXPECT_TRUE(mesh::ReadGLB(shape->at("56")));
    // The file is a readable mesh, yet reading it as a textured one must fail: that is how callers
    // tell the two apart.
    EXPECT_FALSE(mesh::ReadTextured(shape->at("56"))) << id;
  }
}

// Calls the executor directly, without server or client, to see the raw output JSON that the
// client otherwise unpacks. The pictures go into exec.inputs under the names the graph uses, in
// place of uploads.
TEST(ObjectNodes, EngineOutputIsNestedUnderUi) {
  World w;
  testsupport::comfynodes::Exec exec;
  exec.inputs["p.png"] = imgx::EncodePNG(w.picture);
  exec.inputs["m.png"] = imgx::EncodePNG(w.mask.Gray());
  auto out = testsupport::comfynodes::execute(comfy::toJson(engineGraph("trellis2", "p.png", "m.png", 0, 1, true)), exec, {});
  // A refusal and an error are separate results, so both are checked before the outputs are read.
  ASSERT_FALSE(out.refusal) << *out.refusal;
  ASSERT_FALSE(out.error) << out.error->second;
  const Json& saved = out.outputs["56"];
  ASSERT_TRUE(saved.contains("ui")) << saved.dump();
  EXPECT_EQ(saved["ui"]["3d"][0]["type"], "output");
  // The prefix "brisvane/forme_trellis2" is split at the slash: the first part comes back as the
  // subfolder, not in the file name.
  EXPECT_EQ(saved["ui"]["3d"][0]["subfolder"], "brisvane");
  EXPECT_EQ(saved["ui"]["3d"][0]["filename"], out.files.at(0).filename);
}

// The conditioning node gives the sampler all three of its inputs: positive, negative and a latent
// holding the 21 frames. SaveImage then writes one picture per frame.
Graph sv3dGraph(const std::string& image) {
  Graph g;
  g["1"] = {"ImageOnlyCheckpointLoader", {{"ckpt_name", "sv3d_u.safetensors"}}};
  g["2"] = {"LoadImage", {{"image", image}}};
  g["3"] = {"SV3D_Conditioning", {{"clip_vision", Link("1", 1)}, {"init_image", Link("2", 0)}, {"vae", Link("1", 2)}, {"width", 576},
                                  {"height", 576}, {"video_frames", 21}, {"elevation", 10.0}}};
  g["4"] = {"VideoLinearCFGGuidance", {{"model", Link("1", 0)}, {"min_cfg", 1.0}}};
  g["5"] = {"KSampler", {{"model", Link("4", 0)}, {"seed", 5}, {"steps", 30}, {"cfg", 2.5}, {"sampler_name", "euler"},
                         {"scheduler", "karras"}, {"positive", Link("3", 0)}, {"negative", Link("3", 1)},
                         {"latent_image", Link("3", 2)}, {"denoise", 1.0}}};
  g["6"] = {"VAEDecode", {{"samples", Link("5", 0)}, {"vae", Link("1", 2)}}};
  g["7"] = {"SaveImage", {{"images", Link("6", 0)}, {"filename_prefix", "brisvane/sv3d"}}};
  return g;
}

TEST(ObjectNodes, SV3DTurnsTheObjectOverItsFrames) {
  World w;
  // Resized to the 576 by 576 that the graph asks for.
  const std::string image = w.upload("brisvane_sv3d_1.png", imgx::EncodePNG(imgx::Resize(w.picture, 576, 576)));
  auto frames = w.client->RunAll(support::Token(), sv3dGraph(image), "7", {});
  ASSERT_TRUE(frames) << frames.error().msg;
  ASSERT_EQ(frames->size(), 21u);
  // These are counts of object pixels, not widths; they stand in for width because a turn about
  // the vertical axis leaves the height about the same.
  std::vector<std::int64_t> widths;
  for (const auto& f : *frames) {
    auto img = imgx::Decode(f);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width(), 576);
    EXPECT_EQ(img->height(), 576);
    auto box = masks::ObjectMask(*img, 22).count();
    EXPECT_GT(box, 0);
    widths.push_back(box);
  }
  // Index 5 of 21 is about a quarter turn.
  EXPECT_LT(widths[5], widths[0] * 3 / 4);  // a quarter turn shows the narrow side
  // Index 10 is about half a turn, where the outline is close to a mirror image of the first, so
  // the counts may differ by 5% at the most.
  EXPECT_NEAR(widths[10], widths[0], widths[0] / 20);

  // The graph still asks for 21 frames. The client must hand over the 5 that came, without padding
  // or failing.
  w.fake.setSV3DFrames(5);
  auto fewer = w.client->RunAll(support::Token(), sv3dGraph(image), "7", {});
  ASSERT_TRUE(fewer) << fewer.error().msg;
  EXPECT_EQ(fewer->size(), 5u);
}

// Adds the nodes shared by the framing and painting graphs, so both see the mesh from the same
// distance and field of view. glb is the name returned by the upload, folder included.
void camera(Graph& g, const std::string& glb) {
  g["u1"] = {"Load3DAdvanced", {{"model_file", glb}, {"viewport_state", Json::object()}, {"width", 1024}, {"height", 1024}}};
  g["u2"] = {"Get3DComponents", {{"model_3d", Link("u1", 0)}}};
  g["u3"] = {"CreateCameraInfo", {{"mode", "orbit"}, {"mode.yaw", 0.0}, {"mode.pitch", 0.0}, {"mode.distance", 1.6}, {"target_x", 0.0},
                                  {"target_y", 0.0}, {"target_z", 0.0}, {"roll", 0.0}, {"fov", 35.0}, {"zoom", 1.0},
                                  {"camera_type", "perspective"}, {"mesh", Link("u2", 0)}}};
  // Four views around the object plus top and bottom make six, which the latent batch in
  // paintGraph has to match.
  g["u4"] = {"CreateCameraOrbit", {{"camera_info", Link("u3", 0)}, {"count", 4}, {"yaw", 360.0}, {"pitch", 0.0}, {"poles", "top and bottom"}}};
}

Graph frameGraph(const std::string& glb) {
  Graph g;
  camera(g, glb);
  g["f1"] = {"RenderMesh", {{"mesh", Link("u2", 0)}, {"mode", "solid"}, {"width", 1024}, {"height", 1024}, {"background", "#000000"},
                            {"camera_info", Link("u3", 0)}}};
  // Output 1 of the renderer is the coverage mask; saving that gives a silhouette that doesn't
  // depend on shading.
  g["f2"] = {"MaskToImage", {{"mask", Link("f1", 1)}}};
  g["f3"] = {"SaveImage", {{"images", Link("f2", 0)}, {"filename_prefix", "brisvane/duzerize_cadre"}}};
  return g;
}

// Paints a mesh in two passes, base colour (s nodes) and metallic with roughness (t nodes). Both
// share the unwrapped mesh "m1", the cameras "u4" and the conditioning "c1", which keeps their
// textures aligned.
Graph paintGraph(const std::string& glb, const std::string& ref, const std::string& maskName, std::int64_t faces, std::int64_t seed) {
  Graph g;
  camera(g, glb);
  // With faces at 0 or below there is no "m0", and the unwrapping takes the uploaded mesh as it
  // is. Both lines must test the same condition, or the link would point to a node that isn't
  // there.
  if (faces > 0) g["m0"] = {"DecimateMesh", {{"mesh", Link("u2", 0)}, {"target_face_count", faces}, {"placement_mode", "midpoint"}}};
  g["m1"] = {"UnwrapMesh", {{"mesh", faces > 0 ? Link("m0", 0) : Link("u2", 0)}, {"segmenter", "pec"}, {"resolution", 2048},
                            {"padding", 4}, {"weld_distance", 0.0}}};
  g["k1"] = {"UNETLoader", {{"unet_name", "flux-2-klein-9b.safetensors"}, {"weight_dtype", "default"}}};
  g["k2"] = {"BlockSparseAttention", {{"model", Link("k1", 0)}, {"selection", "sla"}, {"selection.keep_percent", 20.0},
                                      {"start_percent", 0.0}, {"end_percent", 1.0}, {"dense_blocks", ""}, {"min_tokens", 12288},
                                      {"extra_tokens", 256}, {"sink_conditioning", "exact_kv_and_rows"}, {"verbose", false}}};
  // The distillation LoRA is on the base colour branch only, which runs 4 steps. The other branch
  // starts again from "k2" and runs 8.
  g["k3"] = {"LoraLoaderModelOnly", {{"model", Link("k2", 0)}, {"lora_name", "flux-2-klein-9b-distill_lora.safetensors"},
                                     {"strength_model", 0.5}}};
  g["k4"] = {"LoraLoaderModelOnly", {{"model", Link("k3", 0)}, {"lora_name", "duzerize_albedo_klein9b.safetensors"}, {"strength_model", 1.0}}};
  g["k5"] = {"LoraLoaderModelOnly", {{"model", Link("k2", 0)}, {"lora_name", "duzerize_metallic_roughness_klein9b.safetensors"},
                                     {"strength_model", 1.0}}};
  g["k6"] = {"ConditioningLoader", {{"conditioning_name", "flux-2-klein-9b_empty.safetensors"}}};
  g["k7"] = {"VAELoader", {{"vae_name", "duzerize_vae.safetensors"}}};
  // Renders the unwrapped mesh, the same one that is baked later, from all the orbit's cameras.
  // Output 1 gives the matching masks.
  g["r1"] = {"RenderMesh", {{"mesh", Link("m1", 0)}, {"mode", "world normal"}, {"width", 1024}, {"height", 1024},
                            {"background", "#ffffff"}, {"camera_info", Link("u4", 0)}}};
  g["r2"] = {"LoadImage", {{"image", ref}}};
  g["r3"] = {"LoadImageMask", {{"image", maskName}, {"channel", "red"}}};
  g["c1"] = {"DuzerIzeConditioning", {{"conditioning", Link("k6", 0)}, {"vae", Link("k7", 0)}, {"normals", Link("r1", 0)},
                                      {"masks", Link("r1", 1)}, {"reference", Link("r2", 0)}, {"reference_mask", Link("r3", 0)},
                                      {"extra_views", "off"}}};
  // One latent per view: 4 around and 2 poles. Change it together with the count or the poles in
  // camera().
  g["c2"] = {"EmptyFlux2LatentImage", {{"width", 1024}, {"height", 1024}, {"batch_size", 6}}};
  // Positive and negative are the same conditioning; at cfg 1.0 the negative has no influence on
  // the result.
  auto sampler = [&](const char* model, std::int64_t s, int steps) {
    return comfy::Node{"KSampler", {{"model", Link(model, 0)}, {"positive", Link("c1", 0)}, {"negative", Link("c1", 0)},
                                    {"latent_image", Link("c2", 0)}, {"seed", s}, {"steps", steps}, {"cfg", 1.0},
                                    {"sampler_name", "euler"}, {"scheduler", "simple"}, {"denoise", 1.0}}};
  };
  g["s1"] = sampler("k4", seed, 4);
  g["s2"] = {"VAEDecode", {{"samples", Link("s1", 0)}, {"vae", Link("k7", 0)}}};
  // Uses the cameras the normals were rendered with; any others would project the painted pixels
  // onto the wrong places.
  g["s3"] = {"BakeTextureFromViews", {{"mesh", Link("m1", 0)}, {"images", Link("s2", 0)}, {"camera_info", Link("u4", 0)},
                                      {"resolution", 2048}, {"blend_exponent", 4.0}, {"fill_unseen", true}}};
  g["t1"] = sampler("k5", seed + 3, 8);
  g["t2"] = {"VAEDecode", {{"samples", Link("t1", 0)}, {"vae", Link("k7", 0)}}};
  // A copy of the finished "s3" with only the images changed, so both textures get the same size
  // and blending. It has to come after "s3" is filled in.
  g["t3"] = g["s3"];
  g["t3"].inputs["images"] = Link("t2", 0);
  g["t4"] = {"SplitImageChannels", {{"image", Link("t3", 0)}}};
  // glTF packs roughness in green and metalness in blue, hence channel 1 for roughness and 2 for
  // metallic.
  g["p1"] = {"ApplyTextureToMesh", {{"mesh", Link("m1", 0)}, {"base_color", Link("s3", 0)}, {"metallic", Link("t4", 2)},
                                    {"roughness", Link("t4", 1)}}};
  g["p9"] = {"SaveGLB", {{"mesh", Link("p1", 0)}, {"filename_prefix", "brisvane/objet_duzerize"}}};
  return g;
}

// Runs the whole path in order: make a shape, upload it as a mesh, frame it, then paint it with a
// reference unrelated to the picture.
TEST(ObjectNodes, DuzerIzeFramesAndPaintsTheUploadedMesh) {
  World w;
  // The shape to paint: Hunyuan3D's from the picture.
  const std::string image = w.upload("brisvane_obj_3.png", imgx::EncodePNG(w.picture));
  auto shape = w.run(hunyuanGraph("hunyuan3d-dit-v2-1.safetensors", image, 4), {"10"});
  ASSERT_TRUE(shape) << shape.error().msg;
  const std::string glb = w.upload("brisvane_ut_1.glb", shape->at("10"), "3d");
  // The folder is part of the name, and the graphs need it to find the mesh.
  EXPECT_EQ(glb, "3d/brisvane_ut_1.glb");

  auto frame = w.run(frameGraph(glb), {"f3"});
  ASSERT_TRUE(frame) << frame.error().msg;
  auto fimg = imgx::Decode(frame->at("f3"));
  ASSERT_TRUE(fimg);
  // Fatal, because the loops below read a fixed 1024 by 1024 area.
  ASSERT_EQ(fimg->width(), 1024);
  // The silhouette is white on black, inside the frame.
  std::int64_t white = 0;
  for (int y = 0; y < 1024; ++y)
    for (int x = 0; x < 1024; ++x) white += fimg->at(x, y).r >= 128;
  // Between a tenth and nine tenths of the frame, 104857 to 943718 pixels: neither a speck nor an
  // object that overflows the picture.
  EXPECT_GT(white, 1024 * 1024 / 10);
  EXPECT_LT(white, 1024 * 1024 * 9 / 10);
  // A black corner and a white centre also catch an inverted mask, which could pass the area
  // check.
  EXPECT_LT(fimg->at(0, 0).r, 128);
  EXPECT_GE(fimg->at(512, 512).r, 128);

  // A reference of one colour where the mask is set.
  imgx::Image ref(1024, 1024, {255, 255, 255, 255});
  masks::Mask refMask = masks::NewMask(1024, 1024);
  for (int y = 300; y < 700; ++y)
    for (int x = 350; x < 650; ++x) {
      ref.set(x, y, {30, 140, 60, 255});
      // The mask is stored row by row, so pixel (x, y) is at y * 1024 + x. It covers exactly the
      // coloured rectangle.
      refMask.B[std::size_t(y) * 1024 + x] = 1;
    }
  const std::string refName = w.upload("brisvane_ut_1.png", imgx::EncodePNG(ref));
  const std::string maskName = w.upload("brisvane_ut_1_masque.png", imgx::EncodePNG(refMask.Gray()));
  // Drops the 50 left by the shape run.
  w.progress.clear();
  auto painted = w.run(paintGraph(glb, refName, maskName, 2000, 9), {"p9"});
  ASSERT_TRUE(painted) << painted.error().msg;
  // Base colour first, then metallic and roughness.
  EXPECT_EQ(w.maxima(), (std::vector<long long>{4, 8}));
  auto tex = mesh::ReadTextured(painted->at("p9"));
  ASSERT_TRUE(tex) << tex.error().msg;
  EXPECT_LE(tex->faces.size(), 2000u);
  auto texture = imgx::Decode(tex->texture);
  ASSERT_TRUE(texture);
  // An exact match: none of the white outside the reference mask may be mixed in.
  EXPECT_EQ(texture->at(10, 10), (imgx::RGBA{30, 140, 60, 255}));
  EXPECT_FALSE(tex->metalRough.empty());
}

// Each graph is a valid one with a single thing broken, and the pictures it names are really
// uploaded, so the refusal can only come from that one change.
TEST(ObjectNodes, RefusesWhatTheNodePacksRefuse) {
  World w;
  const std::string image = w.upload("brisvane_obj_4.png", imgx::EncodePNG(w.picture));
  const std::string maskName = w.upload("brisvane_obj_4_masque.png", imgx::EncodePNG(w.mask.Gray()));

  auto noFill = engineGraph("trellis2", image, maskName, 0, 1, true);
  noFill["50"].inputs.erase("sign_mode.fill");
  auto udfIncomplete = engineGraph("trellis2", image, maskName, 0, 1, false);
  udfIncomplete["50"].inputs.erase("sign_mode.drop_enclosed_components");
  auto unknownUnet = engineGraph("trellis2", image, maskName, 0, 1, false);
  unknownUnet["11"].inputs["unet_name"] = "trellis_3.safetensors";
  auto wrongLink = engineGraph("pixal3d", image, maskName, 0, 1, false);
  // Node "6" gives the whole geometry, while this input expects the angle that node "7" derives
  // from it.
  wrongLink["40"].inputs["camera_angle_x"] = Link("6", 0);
  auto resolutionNumber = engineGraph("trellis2", image, maskName, 0, 1, false);
  // The node's options are strings, so the number 32 is refused where "32" is accepted.
  resolutionNumber["32"].inputs["resolution"] = 32;
  auto notUploaded = frameGraph("3d/never.glb");
  auto unknownCheckpoint = hunyuanGraph("hunyuan3d-dit-v9.safetensors", image, 1);

  struct Case {
    const char* name;
    Graph graph;
    std::string output, contains;
  } cases[] = {
      {"solid sign mode without its fill", noFill, "56", "sign_mode.fill"},
      {"udf sign mode missing an input", udfIncomplete, "56", "sign_mode.drop_enclosed_components"},
      {"UNET not listed", unknownUnet, "56", "value_not_in_list"},
      {"field of view linked to a geometry", wrongLink, "56", "return_type_mismatch"},
      {"resolution as a number", resolutionNumber, "56", "invalid_input_type"},
      {"mesh never uploaded", notUploaded, "f3", "Invalid 3D file"},
      {"checkpoint not listed", unknownCheckpoint, "10", "value_not_in_list"},
  };
  for (const auto& c : cases) {
    auto r = w.run(c.graph, {c.output});
    // Fatal, because the error is read on the next lines.
    ASSERT_FALSE(r) << c.name;
    // rfind from position 0 tests that the message starts with this text. Status 400 on /prompt
    // means the graph was turned down when submitted, not that a node failed while running.
    EXPECT_EQ(r.error().msg.rfind("ComfyUI : POST /prompt : 400 ", 0), 0u) << c.name << ": " << r.error().msg;
    EXPECT_NE(r.error().msg.find(c.contains), std::string::npos) << c.name << ": " << r.error().msg;
  }
}

}  // namespace
