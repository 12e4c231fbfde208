// The graphs of the object jobs, node by node, and the progress of their runs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "comfy_world.hpp"
#include "jobs/duzerize.hpp"
#include "jobs/engines3d.hpp"

using namespace brisvane;
using jobtest::canonical;

namespace {

// Builds a made-up file set whose UNet and VAE names derive from the id, so "trellis2" gives
// "trellis2_unet.safetensors" and a graph wired to the wrong file shows up in the compared text.
// The fields are filled by position, so their order must follow detect::Engine3D. The MoGe name is
// filled in for "pixal3d" and left empty for other ids, matching the extra nodes expected of that
// engine.
detect::Engine3D engine(const std::string& id) {
  return {id, id + "_unet.safetensors", id + "_shape_vae.safetensors", id + "_tex_vae.safetensors",
          "dino_vision.safetensors", id == "pixal3d" ? "moge_vitl.pt" : "", "BiRefNet-general.safetensors"};
}

// Brings a built graph to the same form as the expected side: nlohmann::json keeps object keys
// sorted, so its dump() can be compared as plain text whatever order the builder added the nodes
// in.
std::string graphText(const comfy::Graph& g) { return canonical(comfy::toJson(g)); }

// The TRELLIS 2 textured graph for picture "p.png", mask "m.png", 40000 faces, seed 7.
nlohmann::json trellisGraph() {
  // A link is written as [node id, output index], as in ["33", 2]. Reals must keep their decimal
  // point here, because 1.0 and 1 dump differently and the comparison is textual. The four
  // KSampler nodes 31, 34, 36 and 39 take seeds 7, 8, 9 and 10, the caller's seed plus 0 to 3, and
  // run 12 + 20 + 12 + 12 = 56 steps. The Pixal3D and shape tests edit a copy of this graph, so a
  // change here moves their expectations too.
  return nlohmann::json::parse(R"({
  "1": {"class_type": "LoadImage", "inputs": {"image": "p.png"}},
  "2": {"class_type": "LoadImageMask", "inputs": {"image": "m.png", "channel": "red"}},
  "3": {"class_type": "ImageCropToMask", "inputs": {"images": ["1", 0], "masks": ["2", 0], "width": 1024,
        "height": 1024, "pad_factor": 1.1, "grow_mask": 0, "background": "#000000"}},
  "10": {"class_type": "CLIPVisionLoader", "inputs": {"clip_name": "dino_vision.safetensors"}},
  "11": {"class_type": "UNETLoader", "inputs": {"unet_name": "trellis2_unet.safetensors", "weight_dtype": "default"}},
  "12": {"class_type": "VAELoader", "inputs": {"vae_name": "trellis2_shape_vae.safetensors"}},
  "13": {"class_type": "VAELoader", "inputs": {"vae_name": "trellis2_tex_vae.safetensors"}},
  "20": {"class_type": "CFGOverride", "inputs": {"model": ["11", 0], "cfg": 1.0, "start_percent": 0.667,
         "end_percent": 1.0}},
  "21": {"class_type": "RescaleCFG", "inputs": {"model": ["20", 0], "multiplier": 0.7}},
  "22": {"class_type": "ModelSamplingSD3", "inputs": {"model": ["21", 0], "shift": 5.0}},
  "23": {"class_type": "CFGOverride", "inputs": {"model": ["11", 0], "cfg": 1.0, "start_percent": 0.769,
         "end_percent": 1.0}},
  "24": {"class_type": "RescaleCFG", "inputs": {"model": ["23", 0], "multiplier": 0.5}},
  "30": {"class_type": "EmptyTrellis2LatentStructure", "inputs": {"batch_size": 1}},
  "31": {"class_type": "KSampler", "inputs": {"model": ["22", 0], "positive": ["40", 0], "negative": ["40", 1],
         "latent_image": ["30", 0], "seed": 7, "steps": 12, "cfg": 7.5, "sampler_name": "euler",
         "scheduler": "normal", "denoise": 1.0}},
  "32": {"class_type": "VaeDecodeStructureTrellis2", "inputs": {"samples": ["31", 0], "vae": ["12", 0],
         "resolution": "32"}},
  "33": {"class_type": "Trellis2ShapeStage", "inputs": {"positive": ["40", 0], "negative": ["40", 1],
         "voxel": ["32", 0]}},
  "34": {"class_type": "KSampler", "inputs": {"model": ["24", 0], "positive": ["33", 0], "negative": ["33", 1],
         "latent_image": ["33", 2], "seed": 8, "steps": 20, "cfg": 7.5, "sampler_name": "euler",
         "scheduler": "normal", "denoise": 1.0}},
  "35": {"class_type": "Trellis2UpsampleStage", "inputs": {"positive": ["33", 0], "negative": ["33", 1],
         "shape_latent": ["34", 0], "vae": ["12", 0], "target_resolution": 1536}},
  "36": {"class_type": "KSampler", "inputs": {"model": ["24", 0], "positive": ["35", 0], "negative": ["35", 1],
         "latent_image": ["35", 2], "seed": 9, "steps": 12, "cfg": 7.5, "sampler_name": "euler",
         "scheduler": "simple", "denoise": 1.0}},
  "37": {"class_type": "VaeDecodeShapeTrellis", "inputs": {"samples": ["36", 0], "vae": ["12", 0]}},
  "38": {"class_type": "Trellis2TextureStage", "inputs": {"positive": ["35", 0], "negative": ["35", 1],
         "shape_latent": ["36", 0]}},
  "39": {"class_type": "KSampler", "inputs": {"model": ["11", 0], "positive": ["38", 0], "negative": ["38", 1],
         "latent_image": ["38", 2], "seed": 10, "steps": 12, "cfg": 1.0, "sampler_name": "euler",
         "scheduler": "normal", "denoise": 1.0}},
  "40": {"class_type": "Trellis2Conditioning", "inputs": {"clip_vision_model": ["10", 0], "image": ["3", 0]}},
  "41": {"class_type": "VaeDecodeTextureTrellis", "inputs": {"samples": ["39", 0], "vae": ["13", 0],
         "shape_subdivides": ["37", 1]}},
  "50": {"class_type": "RemeshMesh", "inputs": {"mesh": ["37", 0], "resolution": 768, "sign_mode": "udf",
         "sign_mode.qef": false, "sign_mode.drop_inverted_components": false,
         "sign_mode.drop_enclosed_components": false, "band": 1.0, "project_back": 0.0, "fix_poles": false,
         "smooth_iters": 20, "drop_small_components": 0.01, "precluster_max_verts": 20000000}},
  "51": {"class_type": "DecimateMesh", "inputs": {"mesh": ["50", 0], "target_face_count": 40000,
         "placement_mode": "midpoint"}},
  "52": {"class_type": "MeshSmoothNormals", "inputs": {"mesh": ["51", 0], "crease_angle": 180.0}},
  "53": {"class_type": "UnwrapMesh", "inputs": {"mesh": ["52", 0], "segmenter": "pec", "resolution": 2048,
         "padding": 1, "weld_distance": 0.0002}},
  "54": {"class_type": "BakeTextureFromVoxel", "inputs": {"mesh": ["53", 0], "voxel_colors": ["41", 0],
         "texture_size": 2048, "reference_mesh": ["37", 0]}},
  "55": {"class_type": "ApplyTextureToMesh", "inputs": {"mesh": ["53", 0], "base_color": ["54", 0],
         "metallic": ["54", 1], "roughness": ["54", 2]}},
  "56": {"class_type": "SaveGLB", "inputs": {"mesh": ["55", 0], "filename_prefix": "brisvane/objet_trellis2"}}
})");
}

// The face count reaches node 51 and the seed reaches the four samplers; the two picture names end
// up in nodes 1 and 2.
TEST(EngineGraph, Trellis2IsExact) {
  EXPECT_EQ(graphText(jobs::engineGraph("p.png", "m.png", 40000, 7, engine("trellis2"))), trellisGraph().dump());
}

// Pixal3D is expected to be the TRELLIS 2 graph plus a three-node chain, 5 to 6 to 7, that works
// out the camera angle from the cropped picture of node 3. Whatever is not edited below must stay
// identical between the two engines.
TEST(EngineGraph, Pixal3DAddsTheFieldOfViewEstimate) {
  nlohmann::json g = trellisGraph();
  g["5"] = nlohmann::json::parse(R"({"class_type": "LoadMoGeModel", "inputs": {"model_name": "moge_vitl.pt"}})");
  g["6"] = nlohmann::json::parse(R"({"class_type": "MoGeInference", "inputs": {"moge_model": ["5", 0],
      "image": ["3", 0], "resolution_level": 9, "fov_x_degrees": 0.0, "batch_size": 4, "force_projection": true,
      "apply_mask": true, "refine_steps": 3}})");
  g["7"] = nlohmann::json::parse(R"({"class_type": "MoGeGeometryToFOV", "inputs": {"moge_geometry": ["6", 0],
      "axis": "horizontal", "unit": "degrees"}})");
  g["40"]["class_type"] = "Pixal3DConditioning";
  // The braces make the JSON array ["7", 0], a link to the angle in degrees, and not an object.
  g["40"]["inputs"]["camera_angle_x"] = {"7", 0};
  g["11"]["inputs"]["unet_name"] = "pixal3d_unet.safetensors";
  g["12"]["inputs"]["vae_name"] = "pixal3d_shape_vae.safetensors";
  g["13"]["inputs"]["vae_name"] = "pixal3d_tex_vae.safetensors";
  g["56"]["inputs"]["filename_prefix"] = "brisvane/objet_pixal3d";
  const comfy::Graph got = jobs::engineGraph("p.png", "m.png", 40000, 7, engine("pixal3d"));
  // 31 shared nodes plus 5, 6 and 7. The counts of both engines are checked apart from the text,
  // so a stray or lost node is reported as a plain number.
  EXPECT_EQ(got.size(), 34u);
  EXPECT_EQ(graphText(got), g.dump());
  EXPECT_EQ(jobs::engineGraph("p.png", "m.png", 40000, 7, engine("trellis2")).size(), 31u);
}

// Without a texture the mesh goes straight from the smoothed normals of node 52 to the save node,
// so unwrapping, baking and the texture sampler all disappear.
TEST(EngineGraph, ShapeGraphDropsTheTextureAndSolidifies) {
  nlohmann::json g = trellisGraph();
  // The seven nodes are the texture VAE, its stage, sampler and decoder, then unwrap, bake and
  // apply: 31 - 7 = 24 nodes remain.
  for (const char* id : {"13", "38", "39", "41", "53", "54", "55"}) g.erase(id);
  // Replaces the whole input object, since node 55, which fed the mesh before, is gone. Nested
  // pairs that each start with a string become a JSON object, while the inner {"52", 0} stays an
  // array.
  g["56"]["inputs"] = {{"mesh", {"52", 0}}, {"filename_prefix", "brisvane/forme_trellis2"}};
  auto& remesh = g["50"]["inputs"];
  // The dotted keys belong to the chosen sign_mode. Both drop options go with "udf" and must
  // vanish under "solid", which brings its own fill value; a leftover key would make the texts
  // differ.
  remesh.erase("sign_mode.drop_inverted_components");
  remesh.erase("sign_mode.drop_enclosed_components");
  remesh["sign_mode"] = "solid";
  remesh["sign_mode.fill"] = 20.0;
  remesh["sign_mode.qef"] = false;
  const comfy::Graph got = jobs::engineShapeGraph("p.png", "m.png", 40000, 7, engine("trellis2"));
  EXPECT_EQ(got.size(), 24u);
  EXPECT_EQ(graphText(got), g.dump());
}

// Starts at the largest signed 32-bit value, so the first sampler still fits and the next three do
// not. Seed 2147483647 + 1 must come out as 2147483648, where 32-bit signed arithmetic could not
// hold it.
TEST(EngineGraph, SeedsDoNotWrapAboveThirtyTwoBits) {
  const auto j = comfy::toJson(jobs::engineGraph("p", "m", 20000, 2147483647, engine("trellis2")));
  const std::vector<std::pair<const char*, std::int64_t>> want{
      {"31", 2147483647}, {"34", 2147483648}, {"36", 2147483649}, {"39", 2147483650}};
  // Reads the seed as a 64-bit integer, because a narrower type would hide or cause the very wrap
  // being tested.
  for (const auto& [id, seed] : want) EXPECT_EQ(j[id]["inputs"]["seed"].get<std::int64_t>(), seed) << id;
}

// SamplerSteps keeps state between calls: a reported step lower than the one before means that the
// next sampler has begun, and the steps of the finished one are added as an offset. The order of
// the calls below is therefore part of the test.
TEST(SamplerSteps, EngineRunCountsAcrossSamplersWithoutGoingBack) {
  // Maps the 56 steps of the textured run onto 10 to 85 percent with integer division.
  jobs::SamplerSteps textured(10, 85, jobs::kEngineTexturedSteps);
  std::vector<int> got;
  // Plays the first sampler from 0 to 12. Its last value is 10 + 75 * 12 / 56 = 10 + 16 = 26.
  for (int v = 0; v <= 12; ++v) got.push_back(textured.percent(v));
  EXPECT_EQ(got.front(), 10);
  EXPECT_EQ(got.back(), 26);
  // The drop from 12 to 1 counts as step 13 overall: 10 + 75 * 13 / 56 = 10 + 17 = 27. Without the
  // offset it would fall back to 11.
  EXPECT_EQ(textured.percent(1), 27);  // the second sampler: offset 12
  // Goes on from 2 because the check above has already reported step 1. The results are not
  // needed; the calls carry the counter through the second sampler and then most of the third.
  for (int v = 2; v <= 20; ++v) textured.percent(v);
  for (int v = 1; v <= 11; ++v) textured.percent(v);
  // 12 + 20 + 12 = 44 steps are done, which gives 10 + 58 = 68.
  EXPECT_EQ(textured.percent(12), 10 + 75 * 44 / 56);  // end of the third sampler
  for (int v = 1; v <= 11; ++v) textured.percent(v);
  // The fourth sampler brings the count to 56 of 56, so the top is reached exactly.
  EXPECT_EQ(textured.percent(12), 85);
  // A fresh counter, since the first one has used up its steps. The shape run has its own step
  // total and a lower top of 58.
  jobs::SamplerSteps capped(10, 58, jobs::kEngineShapeSteps);
  EXPECT_EQ(capped.percent(0), 10);
  EXPECT_EQ(capped.percent(100), 58);  // never above the caller's top
}

TEST(HunyuanModel, PicksTheCheckpoint) {
  // The names on offer, in order, and the one to be chosen; an empty want means that no Hunyuan
  // checkpoint was found.
  struct Case {
    std::vector<std::string> lent;
    std::string want;
  };
  // The cases fix the order of preference. Names of other engines are skipped, a v2.1 file wins
  // even when listed after an older one, and letter case does not matter. With no v2.1 present,
  // the "a" file is taken, which comes first both in the list and by name. An empty list gives an
  // empty name and no error.
  const std::vector<Case> cases{
      {{"trellis2", "hunyuan3d-dit-v2.safetensors", "hunyuan_3d_v2.1.safetensors"}, "hunyuan_3d_v2.1.safetensors"},
      {{"duzerize", "pixal3d"}, ""},
      {{"hunyuan3d-v2-0.safetensors", "Hunyuan3D_V2_1_fp16.safetensors"}, "Hunyuan3D_V2_1_fp16.safetensors"},
      {{"hunyuan3d-a.safetensors", "hunyuan3d-b.safetensors"}, "hunyuan3d-a.safetensors"},
      // v2.1 named with hyphens, as it is commonly distributed.
      {{"hunyuan3d-dit-v2-0.safetensors", "hunyuan3d-dit-v2-1.safetensors"}, "hunyuan3d-dit-v2-1.safetensors"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::hunyuanModel(c.lent), c.want) << ::testing::PrintToString(c.lent);
}

// Recognition has to accept a dot, an underscore or a hyphen between 2 and 1, with or without a
// "v" before them and with a suffix such as "-fp16" after. A 2 followed by "-0" or "-mv" must not
// count, even with more text behind it. The graph settings depend on this answer.
TEST(HunyuanModel, TellsVersion21WhateverTheSeparator) {
  struct Case {
    const char* name;
    bool v21;
  };
  const Case cases[] = {
      {"hunyuan_3d_v2.1.safetensors", true},      {"Hunyuan3D_V2_1_fp16.safetensors", true},
      {"hunyuan3d-dit-v2-1.safetensors", true},   {"hunyuan3d-dit-v2-1-fp16.safetensors", true},
      {"hunyuan3d_2_1.safetensors", true},        {"hunyuan3d-dit-v2-0.safetensors", false},
      {"hunyuan3d-dit-v2-mv.safetensors", false}, {"hunyuan3d-dit-v2-0-turbo.safetensors", false},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::hunyuanV21(c.name), c.v21) << c.name;
}

TEST(HunyuanGraph, ExactForVersion21And20) {
  // Expected graph for v2.1. The cases further down edit this same object in turn, so each one
  // starts from the values that the previous one left.
  nlohmann::json g = nlohmann::json::parse(R"({
  "1": {"class_type": "ImageOnlyCheckpointLoader", "inputs": {"ckpt_name": "hunyuan_3d_v2.1.safetensors"}},
  "2": {"class_type": "ModelSamplingAuraFlow", "inputs": {"model": ["1", 0], "shift": 1.0}},
  "3": {"class_type": "LoadImage", "inputs": {"image": "obj.png"}},
  "4": {"class_type": "CLIPVisionEncode", "inputs": {"clip_vision": ["1", 1], "image": ["3", 0], "crop": "center"}},
  "5": {"class_type": "Hunyuan3Dv2Conditioning", "inputs": {"clip_vision_output": ["4", 0]}},
  "6": {"class_type": "EmptyLatentHunyuan3Dv2", "inputs": {"resolution": 4096, "batch_size": 1}},
  "7": {"class_type": "KSampler", "inputs": {"model": ["2", 0], "seed": 5, "steps": 50, "cfg": 5.0,
        "sampler_name": "euler", "scheduler": "normal", "positive": ["5", 0], "negative": ["5", 1],
        "latent_image": ["6", 0], "denoise": 1.0}},
  "8": {"class_type": "VAEDecodeHunyuan3D", "inputs": {"samples": ["7", 0], "vae": ["1", 2], "num_chunks": 8000,
        "octree_resolution": 384}},
  "9": {"class_type": "VoxelToMesh", "inputs": {"voxel": ["8", 0], "algorithm": "surface net", "threshold": 0.6}},
  "10": {"class_type": "SaveGLB", "inputs": {"mesh": ["9", 0], "filename_prefix": "brisvane/objet"}}
})");
  EXPECT_EQ(graphText(jobs::hunyuanGraph("hunyuan_3d_v2.1.safetensors", "obj.png", 5)), g.dump());
  // For v2.0 three values change: the checkpoint name, the crop, which is switched off, and the
  // latent resolution, which drops from 4096 to 3072. The remaining nodes must stay equal.
  g["1"]["inputs"]["ckpt_name"] = "hunyuan3d-dit-v2-0.safetensors";
  g["4"]["inputs"]["crop"] = "none";
  g["6"]["inputs"]["resolution"] = 3072;
  EXPECT_EQ(graphText(jobs::hunyuanGraph("hunyuan3d-dit-v2-0.safetensors", "obj.png", 5)), g.dump());
  // The hyphenated v2.1 name runs with v2.1's settings.
  g["1"]["inputs"]["ckpt_name"] = "hunyuan3d-dit-v2-1.safetensors";
  // Has to be put back by hand, as the v2.0 case changed it in the shared object.
  g["4"]["inputs"]["crop"] = "center";
  g["6"]["inputs"]["resolution"] = 4096;
  EXPECT_EQ(graphText(jobs::hunyuanGraph("hunyuan3d-dit-v2-1.safetensors", "obj.png", 5)), g.dump());
}

TEST(SV3DGraph, ExactWithTheElevationClamped) {
  // Builds the expected text for one elevation. The value is left out of the literal and set
  // afterwards, so a single template serves all cases.
  auto expected = [](double elevation) {
    nlohmann::json g = nlohmann::json::parse(R"({
  "1": {"class_type": "ImageOnlyCheckpointLoader", "inputs": {"ckpt_name": "sv3d_p.safetensors"}},
  "2": {"class_type": "LoadImage", "inputs": {"image": "s.png"}},
  "3": {"class_type": "SV3D_Conditioning", "inputs": {"clip_vision": ["1", 1], "init_image": ["2", 0],
        "vae": ["1", 2], "width": 576, "height": 576, "video_frames": 21}},
  "4": {"class_type": "VideoLinearCFGGuidance", "inputs": {"model": ["1", 0], "min_cfg": 1.0}},
  "5": {"class_type": "KSampler", "inputs": {"model": ["4", 0], "seed": 3, "steps": 30, "cfg": 2.5,
        "sampler_name": "euler", "scheduler": "karras", "positive": ["3", 0], "negative": ["3", 1],
        "latent_image": ["3", 2], "denoise": 1.0}},
  "6": {"class_type": "VAEDecode", "inputs": {"samples": ["5", 0], "vae": ["1", 2]}},
  "7": {"class_type": "SaveImage", "inputs": {"images": ["6", 0], "filename_prefix": "brisvane/sv3d"}}
})");
    // The parameter is a double, so 60 is written as 60.0; an integer in the built graph would not
    // match.
    g["3"]["inputs"]["elevation"] = elevation;
    return g.dump();
  };
  // Pairs of the elevation given and the one sent: 75 is cut to 60 and -40 is raised to -30, while
  // 12.5 and 0 lie inside the range and pass unchanged.
  const std::vector<std::pair<double, double>> cases{{75, 60}, {-40, -30}, {12.5, 12.5}, {0, 0}};
  for (const auto& [given, sent] : cases)
    EXPECT_EQ(graphText(jobs::sv3dGraph("sv3d_p.safetensors", "s.png", 3, given)), expected(sent)) << given;
}

TEST(SmallGraphs, BackgroundMaskAndPNGRoundTrip) {
  // The removal model yields a mask, and SaveImage takes images, hence the MaskToImage step in
  // between. The std::string wrapper selects the overload of canonical that parses text.
  EXPECT_EQ(graphText(jobs::bgRemovalMaskGraph("fig.png", "BiRefNet-general.safetensors")),
            canonical(std::string(R"({
  "1": {"class_type": "LoadImage", "inputs": {"image": "fig.png"}},
  "2": {"class_type": "LoadBackgroundRemovalModel", "inputs": {"bg_removal_name": "BiRefNet-general.safetensors"}},
  "3": {"class_type": "RemoveBackground", "inputs": {"image": ["1", 0], "bg_removal_model": ["2", 0]}},
  "4": {"class_type": "MaskToImage", "inputs": {"mask": ["3", 0]}},
  "5": {"class_type": "SaveImage", "inputs": {"filename_prefix": "brisvane/figurine_masque", "images": ["4", 0]}}
})")));
  // Loading and saving with no step between them is the whole conversion, because SaveImage writes
  // PNG.
  EXPECT_EQ(graphText(jobs::toPNGGraph("src.png")), canonical(std::string(R"({
  "1": {"class_type": "LoadImage", "inputs": {"image": "src.png"}},
  "2": {"class_type": "SaveImage", "inputs": {"filename_prefix": "brisvane/source", "images": ["1", 0]}}
})")));
}

// --- DuzerIze ---

detect::DuzerIze duzerizeSet(bool sparse, bool distill) {
  // Filled by position, in the order of detect::DuzerIze. An empty distill name stands for a set
  // without that LoRA; sparse decides whether the BlockSparseAttention node is expected.
  return {"flux2_klein_9b.safetensors", "duzerize_albedo.safetensors", "duzerize_mr.safetensors",
          distill ? "duzerize_distill.safetensors" : "", "flux2_vae.safetensors", "duzerize_empty.safetensors",
          sparse, "BiRefNet-general.safetensors"};
}

// Nodes shared by the frame and paint graphs. This is a fragment, not valid JSON by itself: it has
// no outer braces and no trailing comma, so each user puts "{" before it and begins its own part
// with a comma. The orbit of 4 views plus top and bottom makes 6 pictures, the batch size that the
// paint graph expects.
const char* kCamera = R"(
  "u1": {"class_type": "Load3DAdvanced", "inputs": {"model_file": "3d/ut.glb", "viewport_state": {},
         "width": 1024, "height": 1024}},
  "u2": {"class_type": "Get3DComponents", "inputs": {"model_3d": ["u1", 0]}},
  "u3": {"class_type": "CreateCameraInfo", "inputs": {"mode": "orbit", "mode.yaw": 0.0, "mode.pitch": 0.0,
         "mode.distance": 1.6, "target_x": 0.0, "target_y": 0.0, "target_z": 0.0, "roll": 0.0, "fov": 35.0,
         "zoom": 1.0, "camera_type": "perspective", "mesh": ["u2", 0]}},
  "u4": {"class_type": "CreateCameraOrbit", "inputs": {"camera_info": ["u3", 0], "count": 4, "yaw": 360.0,
         "pitch": 0.0, "poles": "top and bottom"}})";

TEST(DuzerIzeGraphs, FrameGraphIsExact) {
  // The frame is rendered with the single camera u3. Output 1 of RenderMesh, its mask, is what
  // gets saved, which yields a silhouette instead of a shaded picture.
  const std::string want = std::string("{") + kCamera + R"(,
  "f1": {"class_type": "RenderMesh", "inputs": {"mesh": ["u2", 0], "mode": "solid", "width": 1024, "height": 1024,
         "background": "#000000", "camera_info": ["u3", 0]}},
  "f2": {"class_type": "MaskToImage", "inputs": {"mask": ["f1", 1]}},
  "f3": {"class_type": "SaveImage", "inputs": {"images": ["f2", 0], "filename_prefix": "brisvane/duzerize_cadre"}}
})";
  EXPECT_EQ(graphText(jobs::utFrameGraph("3d/ut.glb")), canonical(want));
}

// Paint graph with every optional node, for 30000 faces and seed 11. The albedo pass runs through
// k1, k2, k3 and k4 with 4 steps; the second pass branches off at k2 into k5, bypasses the distill
// LoRA and needs 8 steps with seed 14, the caller's seed plus 3. Both passes share conditioning,
// latent and cameras. The second baked texture is split into channels, 1 for roughness and 2 for
// metallic.
nlohmann::json fullPaintGraph() {
  return nlohmann::json::parse(std::string("{") + kCamera + R"(,
  "m0": {"class_type": "DecimateMesh", "inputs": {"mesh": ["u2", 0], "target_face_count": 30000,
         "placement_mode": "midpoint"}},
  "m1": {"class_type": "UnwrapMesh", "inputs": {"mesh": ["m0", 0], "segmenter": "pec", "resolution": 2048,
         "padding": 4, "weld_distance": 0.0}},
  "k1": {"class_type": "UNETLoader", "inputs": {"unet_name": "flux2_klein_9b.safetensors", "weight_dtype": "default"}},
  "k2": {"class_type": "BlockSparseAttention", "inputs": {"model": ["k1", 0], "selection": "sla",
         "selection.keep_percent": 20.0, "start_percent": 0.0, "end_percent": 1.0, "dense_blocks": "",
         "min_tokens": 12288, "extra_tokens": 256, "sink_conditioning": "exact_kv_and_rows", "verbose": false}},
  "k3": {"class_type": "LoraLoaderModelOnly", "inputs": {"model": ["k2", 0],
         "lora_name": "duzerize_distill.safetensors", "strength_model": 0.5}},
  "k4": {"class_type": "LoraLoaderModelOnly", "inputs": {"model": ["k3", 0],
         "lora_name": "duzerize_albedo.safetensors", "strength_model": 1.0}},
  "k5": {"class_type": "LoraLoaderModelOnly", "inputs": {"model": ["k2", 0], "lora_name": "duzerize_mr.safetensors",
         "strength_model": 1.0}},
  "k6": {"class_type": "ConditioningLoader", "inputs": {"conditioning_name": "duzerize_empty.safetensors"}},
  "k7": {"class_type": "VAELoader", "inputs": {"vae_name": "flux2_vae.safetensors"}},
  "r1": {"class_type": "RenderMesh", "inputs": {"mesh": ["m1", 0], "mode": "world normal", "width": 1024,
         "height": 1024, "background": "#ffffff", "camera_info": ["u4", 0]}},
  "r2": {"class_type": "LoadImage", "inputs": {"image": "ref.png"}},
  "r3": {"class_type": "LoadImageMask", "inputs": {"image": "ref_masque.png", "channel": "red"}},
  "c1": {"class_type": "DuzerIzeConditioning", "inputs": {"conditioning": ["k6", 0], "vae": ["k7", 0],
         "normals": ["r1", 0], "masks": ["r1", 1], "reference": ["r2", 0], "reference_mask": ["r3", 0],
         "extra_views": "off"}},
  "c2": {"class_type": "EmptyFlux2LatentImage", "inputs": {"width": 1024, "height": 1024, "batch_size": 6}},
  "s1": {"class_type": "KSampler", "inputs": {"model": ["k4", 0], "positive": ["c1", 0], "negative": ["c1", 0],
         "latent_image": ["c2", 0], "seed": 11, "steps": 4, "cfg": 1.0, "sampler_name": "euler",
         "scheduler": "simple", "denoise": 1.0}},
  "s2": {"class_type": "VAEDecode", "inputs": {"samples": ["s1", 0], "vae": ["k7", 0]}},
  "s3": {"class_type": "BakeTextureFromViews", "inputs": {"mesh": ["m1", 0], "images": ["s2", 0],
         "camera_info": ["u4", 0], "resolution": 2048, "blend_exponent": 4.0, "fill_unseen": true}},
  "t1": {"class_type": "KSampler", "inputs": {"model": ["k5", 0], "positive": ["c1", 0], "negative": ["c1", 0],
         "latent_image": ["c2", 0], "seed": 14, "steps": 8, "cfg": 1.0, "sampler_name": "euler",
         "scheduler": "simple", "denoise": 1.0}},
  "t2": {"class_type": "VAEDecode", "inputs": {"samples": ["t1", 0], "vae": ["k7", 0]}},
  "t3": {"class_type": "BakeTextureFromViews", "inputs": {"mesh": ["m1", 0], "images": ["t2", 0],
         "camera_info": ["u4", 0], "resolution": 2048, "blend_exponent": 4.0, "fill_unseen": true}},
  "t4": {"class_type": "SplitImageChannels", "inputs": {"image": ["t3", 0]}},
  "p1": {"class_type": "ApplyTextureToMesh", "inputs": {"mesh": ["m1", 0], "base_color": ["s3", 0],
         "metallic": ["t4", 2], "roughness": ["t4", 1]}},
  "p9": {"class_type": "SaveGLB", "inputs": {"mesh": ["p1", 0], "filename_prefix": "brisvane/objet_duzerize"}}
})");
}

TEST(DuzerIzeGraphs, PaintGraphWithEveryOptionalNode) {
  EXPECT_EQ(graphText(jobs::utPaintGraph("3d/ut.glb", "ref.png", "ref_masque.png", 30000, 11, duzerizeSet(true, true))),
            fullPaintGraph().dump());
}

// Removing an optional node means that its consumers must be linked to whatever fed it; the edits
// below do this for all three at once.
TEST(DuzerIzeGraphs, PaintGraphWithoutSparseDistillOrDecimation) {
  nlohmann::json g = fullPaintGraph();
  for (const char* id : {"m0", "k2", "k3"}) g.erase(id);
  // A face count of 0 turns decimation off, so the unwrap takes the mesh straight from u2.
  g["m1"]["inputs"]["mesh"] = {"u2", 0};
  g["k4"]["inputs"]["model"] = {"k1", 0};
  // With k2 gone, the second pass builds directly on the loaded UNet, as the albedo pass does.
  g["k5"]["inputs"]["model"] = {"k1", 0};
  g["k4"]["inputs"]["model"] = {"k1", 0};
  // The albedo pass takes 4 steps with the distill LoRA and 8 without it.
  g["s1"]["inputs"]["steps"] = 8;
  EXPECT_EQ(graphText(jobs::utPaintGraph("3d/ut.glb", "ref.png", "ref_masque.png", 0, 11, duzerizeSet(false, false))),
            g.dump());
}

// Covers the mixed setting, where k2 exists and k3 does not. The albedo LoRA must then hang on k2,
// neither on the missing k3 nor on the bare k1.
TEST(DuzerIzeGraphs, SparseWithoutDistillFeedsTheAlbedoLoraTheSparseModel) {
  const auto j = comfy::toJson(jobs::utPaintGraph("g", "r", "m", 0, 1, duzerizeSet(true, false)));
  EXPECT_FALSE(j.contains("k3"));
  EXPECT_EQ(j["k4"]["inputs"]["model"], nlohmann::json({"k2", 0}));
  EXPECT_EQ(j["s1"]["inputs"]["steps"], 8);
}

// Draws a white box on opaque black. The right and bottom edges are exclusive, so {100, 100, 108,
// 108} is 8 pixels wide and an empty box leaves the frame black.
imgx::Image frameWithBox(int w, int h, imgx::Rect box) {
  imgx::Image f(w, h, imgx::RGBA{0, 0, 0, 255});
  for (int y = box.y0; y < box.y1; ++y)
    for (int x = box.x0; x < box.x1; ++x) f.set(x, y, imgx::RGBA{255, 255, 255, 255});
  return f;
}

TEST(WhiteBox, FindsTheSilhouetteOnlyWhenUsable) {
  // One frame and the box expected from it; a default WhiteBox means that nothing usable was
  // found.
  struct Case {
    const char* what;
    std::optional<imgx::Image> frame;
    jobs::WhiteBox want;
  };
  // Cases sit on both sides of each limit. A width of 7 is rejected and 8 by 8 accepted; a box
  // that fills the frame in both directions is rejected, but filling the width alone is fine.
  // Results are in 1024 by 1024 coordinates with each axis scaled separately: for a 512 by 256
  // frame, x doubles (100 to 200, 201 to 402) and y is multiplied by 4 (50 to 200, 151 to 604).
  const std::vector<Case> cases{
      {"no frame", std::nullopt, {}},
      {"black frame", frameWithBox(1024, 1024, {}), {}},
      {"whole frame", frameWithBox(1024, 1024, {0, 0, 1024, 1024}), {}},
      {"7 wide", frameWithBox(1024, 1024, {100, 100, 107, 300}), {}},
      {"8 by 8", frameWithBox(1024, 1024, {100, 100, 108, 108}), {100, 100, 108, 108, true}},
      {"full width, not full height", frameWithBox(1024, 1024, {0, 10, 1024, 900}), {0, 10, 1024, 900, true}},
      {"scaled", frameWithBox(512, 256, {100, 50, 201, 151}), {200, 200, 402, 604, true}},
  };
  for (const auto& c : cases) {
    const jobs::WhiteBox got = jobs::whiteBox(c.frame);
    EXPECT_EQ(got.found, c.want.found) << c.what;
    // Coordinates are compared for a found box only, so their values after a failed search stay
    // open.
    if (c.want.found) {
      EXPECT_EQ((std::array{got.left, got.top, got.right, got.bottom}),
                (std::array{c.want.left, c.want.top, c.want.right, c.want.bottom}))
          << c.what;
    }
  }
}

// The box of pixels of a canvas whose red byte is at least 128 (or, with dark, below 128).
imgx::Rect boxOf(const imgx::Image& img, bool dark) {
  // Starts inside out, so the first matching pixel sets all four edges. If none matches, the
  // result stays {width, height, 0, 0}, which equals none of the boxes expected here.
  imgx::Rect r{img.width(), img.height(), 0, 0};
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if ((img.at(x, y).r >= 128) != dark) {
        r.x0 = std::min(r.x0, x);
        r.y0 = std::min(r.y0, y);
        // One past the pixel, since the right and bottom edges are exclusive like those of the
        // boxes drawn above.
        r.x1 = std::max(r.x1, x + 1);
        r.y1 = std::max(r.y1, y + 1);
      }
  return r;
}

TEST(UtReference, PlacesTheSubjectInTheSilhouetteBox) {
  // A 400 × 200 subject in a 600 × 600 box is scaled by 1.5 to 600 × 300, centred in the box.
  imgx::Image photo(800, 600, imgx::RGBA{255, 255, 255, 255});
  // One byte per pixel, row after row, so pixel (x, y) of this 800-wide mask sits at y * 800 + x.
  masks::Mask m = masks::NewMask(800, 600);
  for (int y = 100; y < 300; ++y)
    for (int x = 200; x < 600; ++x) {
      // Red 20 lies well below the limit of 128 in boxOf, so the subject can be told from the
      // white background.
      photo.set(x, y, imgx::RGBA{20, 40, 200, 255});
      m.B[std::size_t(y) * 800 + std::size_t(x)] = 1;
    }
  // The box spans x 200 to 800 and y 100 to 700. The width limits the scale: 600 / 400 = 1.5
  // against 600 / 200 = 3. The height becomes 300, and centring puts the top at 100 + (600 - 300)
  // / 2 = 250.
  const auto c = jobs::utReference(photo, m, frameWithBox(1024, 1024, {200, 100, 800, 700}));
  EXPECT_EQ(c.reference.width(), 1024);
  EXPECT_EQ(c.mask.height(), 1024);
  EXPECT_EQ(boxOf(c.mask, false), (imgx::Rect{200, 250, 800, 550}));
  // Picture and mask must line up, so the dark subject in the reference has to cover the same box
  // as the white area of the mask.
  EXPECT_EQ(boxOf(c.reference, true), (imgx::Rect{200, 250, 800, 550}));
  // Outside the subject the reference is white and the mask black, both opaque.
  EXPECT_EQ(c.reference.at(5, 5), (imgx::RGBA{255, 255, 255, 255}));
  EXPECT_EQ(c.mask.at(5, 5), (imgx::RGBA{0, 0, 0, 255}));
}

// The fallback fits the subject into 70 percent of the 1024 canvas, 716.8 pixels, and centres it.
// Height 200 * 1.792 = 358.4 rounds to 358; the left edge (1024 - 717) / 2 = 153.5 rounds to 154
// and the top is (1024 - 358) / 2 = 333.
TEST(UtReference, CentresAtSeventyPercentWithoutAUsableFrame) {
  imgx::Image photo(400, 200, imgx::RGBA{10, 10, 10, 255});
  masks::Mask m = masks::NewMask(400, 200);
  // Marks the whole photo as subject, so the scale follows from the photo size of 400 by 200.
  std::fill(m.B.begin(), m.B.end(), 1);
  // Three ways to have no usable silhouette: no frame at all, a box filling the frame, and one
  // just 5 pixels wide. All must give the same placement.
  for (const auto& frame : {std::optional<imgx::Image>(), std::optional(frameWithBox(1024, 1024, {0, 0, 1024, 1024})),
                            std::optional(frameWithBox(1024, 1024, {500, 500, 505, 700}))}) {
    const auto c = jobs::utReference(photo, m, frame);
    // 716.8 / 400 = 1.792: 717 × 358, at (154, 333).
    EXPECT_EQ(boxOf(c.mask, false), (imgx::Rect{154, 333, 154 + 717, 333 + 358}));
  }
}

TEST(SamplerSteps, PaintRunsFromStartToEndOverBothPasses) {
  jobs::SamplerSteps p(60, 95, jobs::kPaintSteps);
  EXPECT_EQ(p.percent(0), 60);
  // 4 of 12 steps: 60 + 140 / 12 = 71 in integer arithmetic.
  EXPECT_EQ(p.percent(4), 60 + 4 * 35 / 12);
  // The drop from 4 to 1 starts the second pass, so this is step 5 overall: 60 + 175 / 12 = 74.
  EXPECT_EQ(p.percent(1), 60 + 5 * 35 / 12);
  EXPECT_EQ(p.percent(8), 95);
  // An albedo pass of 8 steps followed by 8 more never passes the end.
  jobs::SamplerSteps q(60, 95, jobs::kPaintSteps);
  // Without the distill LoRA both passes take 8 steps, 16 in all against a total of 12. The first
  // pass ends at 60 + 8 * 35 / 12 = 83, and the second would overshoot if the result were not
  // capped at 95.
  for (int v = 0; v <= 8; ++v) q.percent(v);
  int last = 0;
  for (int v = 1; v <= 8; ++v) last = q.percent(v);
  EXPECT_EQ(last, 95);
}

}  // namespace
