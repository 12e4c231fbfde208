/*
 * Builds ComfyUI node graphs for turning one picture into a mesh, orbit views, a subject mask or a
 * PNG, and runs some of them. Graph builders only assemble nodes from names already uploaded; the
 * runners upload first, pass the returned names to a builder, then wait for the output of its save
 * node. Nodes refer to each other by string id and output index, so a renumbered node must be
 * changed in each link, in the erase list of engineShapeGraph and in the ids the runners ask for.
 * The shape-only graph is the textured one with nodes removed, so edits to engineGraph reach both.
 */
#include "jobs/engines3d.hpp"

#include <algorithm>

#include "imgx/imgx.hpp"
#include "jobs/bgremove.hpp"
#include "support/strings.hpp"
#include "views/textured.hpp"

namespace brisvane::jobs {

using support::format;
using L = GraphBuilder;

namespace {

// One of the four engine samplers.
support::Json sampler(const std::string& model, const std::string& cond, int latentIndex, const std::string& latent,
                      std::int64_t seed, int steps, double cfg, const std::string& scheduler) {
  // The conditioning node gives positive on output 0 and negative on output 1. latentIndex is 0
  // for the plain empty latent of node "30" and 2 for the stage nodes, which put their latent
  // after the two conditionings.
  return {{"model", L::link(model, 0)},
          {"positive", L::link(cond, 0)},
          {"negative", L::link(cond, 1)},
          {"latent_image", L::link(latent, latentIndex)},
          {"seed", seed},
          {"steps", steps},
          {"cfg", cfg},
          {"sampler_name", "euler"},
          {"scheduler", scheduler},
          {"denoise", 1.0}};
}

// The sampler of the Hunyuan and SV3D passes: positive and negative from one conditioning
// node, inputs in that graph's order.
support::Json imageSampler(const std::string& model, const std::string& cond, const support::Json& latent,
                           std::int64_t seed, int steps, double cfg, const std::string& scheduler) {
  // Takes the latent as a finished link, since its source differs: Hunyuan has a separate
  // empty-latent node, while SV3D reads output 2 of the conditioning node itself.
  return {{"model", L::link(model, 0)},
          {"seed", seed},
          {"steps", steps},
          {"cfg", cfg},
          {"sampler_name", "euler"},
          {"scheduler", scheduler},
          {"positive", L::link(cond, 0)},
          {"negative", L::link(cond, 1)},
          {"latent_image", latent},
          {"denoise", 1.0}};
}

// Both files share one stem, so the pair can be recognised, and both are scaled to 1024 × 1024, so
// the mask still lies over the picture. Returns the picture's name; maskName is written only once
// both uploads have succeeded.
Result<std::string> uploadReference(const support::Token& tok, comfy::Client& client, const masks::Reference& ref,
                                    std::string& maskName) {
  const std::int64_t n = uploadStem();
  auto picture = client.UploadTo(tok, "", format("brisvane_obj_%lld.png", static_cast<long long>(n)),
                                 imgx::EncodePNG(imgx::Resize(ref.flat, 1024, 1024)));
  if (!picture) return std::unexpected(comfyFail(tok, picture.error()));
  auto mask = client.UploadTo(tok, "", format("brisvane_obj_%lld_masque.png", static_cast<long long>(n)),
                              imgx::EncodePNG(imgx::Resize(ref.square.Gray(), 1024, 1024)));
  if (!mask) return std::unexpected(comfyFail(tok, mask.error()));
  maskName = *mask;
  return *picture;
}

// scale must equal the sampler steps of the graph being run: 12 + 20 + 12 + 12 = 56 for the
// textured one, 44 without the texture stage. A sampler added to or removed from a graph has to
// change its constant too.
comfy::Progress stepProgress(const Progress& progress, int scale, int top) {
  return samplerProgress(progress, "shape", 10, top, scale);
}

// Drops separators and lowers the case, so "Hunyuan3D-DiT-v2-1" becomes "hunyuan3dditv21" and one
// search covers the spellings.
std::string squeezed(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c != '_' && c != '.' && c != '-') out += c;
  return support::lower(out);
}

}  // namespace

// The bound is the largest signed 64-bit value, so the stem prints with %lld without a minus sign.
// A random stem keeps concurrent calls from sharing upload names.
std::int64_t uploadStem() { return randomSeed(0x7FFF'FFFF'FFFF'FFFFll); }

comfy::Graph engineGraph(const std::string& picture, const std::string& mask, std::int64_t faces, std::int64_t s,
                         const detect::Engine3D& e) {
  const bool pixal = e.id == "pixal3d";
  GraphBuilder g;
  g.node("1", "LoadImage", {{"image", picture}});
  // The mask is uploaded as a grey picture, so its red channel carries the whole value.
  g.node("2", "LoadImageMask", {{"image", mask}, {"channel", "red"}});
  g.node("3", "ImageCropToMask",
         {{"images", L::link("1", 0)},
          {"masks", L::link("2", 0)},
          {"width", 1024},
          {"height", 1024},
          {"pad_factor", 1.1},
          {"grow_mask", 0},
          {"background", "#000000"}});
  // Pixal3D also needs the camera's horizontal field of view. It is estimated from the cropped
  // picture of node "3", the same one the conditioning sees, and reaches node "40" as
  // camera_angle_x.
  if (pixal) {
    g.node("5", "LoadMoGeModel", {{"model_name", e.moge}});
    g.node("6", "MoGeInference",
           {{"moge_model", L::link("5", 0)},
            {"image", L::link("3", 0)},
            {"resolution_level", 9},
            {"fov_x_degrees", 0.0},
            {"batch_size", 4},
            {"force_projection", true},
            {"apply_mask", true},
            {"refine_steps", 3}});
    g.node("7", "MoGeGeometryToFOV",
           {{"moge_geometry", L::link("6", 0)}, {"axis", "horizontal"}, {"unit", "degrees"}});
  }
  g.node("10", "CLIPVisionLoader", {{"clip_name", e.vision}});
  g.node("11", "UNETLoader", {{"unet_name", e.unet}, {"weight_dtype", "default"}});
  g.node("12", "VAELoader", {{"vae_name", e.shapeVAE}});
  g.node("13", "VAELoader", {{"vae_name", e.texVAE}});
  // Guidance drops to 1.0 for the last third of the structure sampling, in place of the sampler's
  // 7.5. Nodes "20" to "22" serve that stage alone.
  g.node("20", "CFGOverride", {{"model", L::link("11", 0)}, {"cfg", 1.0}, {"start_percent", 0.667}, {"end_percent", 1.0}});
  g.node("21", "RescaleCFG", {{"model", L::link("20", 0)}, {"multiplier", 0.7}});
  g.node("22", "ModelSamplingSD3", {{"model", L::link("21", 0)}, {"shift", 5.0}});
  // A second chain from the same loaded model, shared by both shape samplers "34" and "36", with a
  // later switch to 1.0 and a weaker rescale. The texture sampler takes node "11" directly, as its
  // own cfg is already 1.0.
  g.node("23", "CFGOverride", {{"model", L::link("11", 0)}, {"cfg", 1.0}, {"start_percent", 0.769}, {"end_percent", 1.0}});
  g.node("24", "RescaleCFG", {{"model", L::link("23", 0)}, {"multiplier", 0.5}});
  g.node("30", "EmptyTrellis2LatentStructure", {{"batch_size", 1}});
  // Links to node "40", which is added further down: a link is only an id and an index, so the
  // order of the g.node calls does not matter here.
  g.node("31", "KSampler", sampler("22", "40", 0, "30", s, kEngineSteps[0], 7.5, "normal"));
  g.node("32", "VaeDecodeStructureTrellis2", {{"samples", L::link("31", 0)}, {"vae", L::link("12", 0)}, {"resolution", "32"}});
  // From here the conditioning is passed along the stages, "33" to "35" to "38", each adding what
  // the previous sampler produced. Samplers therefore read it from their own stage node, not from
  // "40".
  g.node("33", "Trellis2ShapeStage",
         {{"positive", L::link("40", 0)}, {"negative", L::link("40", 1)}, {"voxel", L::link("32", 0)}});
  // Each later stage derives its seed from s with offsets 1, 2 and 3, so one job seed fixes all
  // four samplers without giving them the same one.
  g.node("34", "KSampler", sampler("24", "33", 2, "33", seedPlus(s, 1), kEngineSteps[1], 7.5, "normal"));
  g.node("35", "Trellis2UpsampleStage",
         {{"positive", L::link("33", 0)},
          {"negative", L::link("33", 1)},
          {"shape_latent", L::link("34", 0)},
          {"vae", L::link("12", 0)},
          {"target_resolution", 1536}});
  g.node("36", "KSampler", sampler("24", "35", 2, "35", seedPlus(s, 2), kEngineSteps[2], 7.5, "simple"));
  g.node("37", "VaeDecodeShapeTrellis", {{"samples", L::link("36", 0)}, {"vae", L::link("12", 0)}});
  g.node("38", "Trellis2TextureStage",
         {{"positive", L::link("35", 0)}, {"negative", L::link("35", 1)}, {"shape_latent", L::link("36", 0)}});
  g.node("39", "KSampler", sampler("11", "38", 2, "38", seedPlus(s, 3), kEngineSteps[3], 1.0, "normal"));
  support::Json cond = {{"clip_vision_model", L::link("10", 0)}, {"image", L::link("3", 0)}};
  // Added only for Pixal3D, because node "7" exists only in that branch; otherwise the link would
  // point to nothing.
  if (pixal) cond["camera_angle_x"] = L::link("7", 0);
  g.node("40", pixal ? "Pixal3DConditioning" : "Trellis2Conditioning", std::move(cond));
  // Needs output 1 of the shape decoder, the subdivisions, as well as the texture latent, so node
  // "37" feeds both the mesh and the colours.
  g.node("41", "VaeDecodeTextureTrellis",
         {{"samples", L::link("39", 0)}, {"vae", L::link("13", 0)}, {"shape_subdivides", L::link("37", 1)}});
  // The "sign_mode." keys are options belonging to the chosen mode. engineShapeGraph finds them by
  // that prefix and replaces them when it changes the mode.
  g.node("50", "RemeshMesh",
         {{"mesh", L::link("37", 0)},
          {"resolution", 768},
          {"sign_mode", "udf"},
          {"sign_mode.qef", false},
          {"sign_mode.drop_inverted_components", false},
          {"sign_mode.drop_enclosed_components", false},
          {"band", 1.0},
          {"project_back", 0.0},
          {"fix_poles", false},
          {"smooth_iters", 20},
          {"drop_small_components", 0.01},
          {"precluster_max_verts", 20000000}});
  g.node("51", "DecimateMesh", {{"mesh", L::link("50", 0)}, {"target_face_count", faces}, {"placement_mode", "midpoint"}});
  g.node("52", "MeshSmoothNormals", {{"mesh", L::link("51", 0)}, {"crease_angle", 180.0}});
  g.node("53", "UnwrapMesh",
         {{"mesh", L::link("52", 0)},
          {"segmenter", "pec"},
          {"resolution", 2048},
          {"padding", 1},
          {"weld_distance", 0.0002}});
  // Colours come from the voxels and are baked onto the unwrapped, decimated mesh, with the
  // decoder's mesh from before remeshing as reference. Node "55" must use the same mesh "53",
  // since the textures follow its UV layout.
  g.node("54", "BakeTextureFromVoxel",
         {{"mesh", L::link("53", 0)},
          {"voxel_colors", L::link("41", 0)},
          {"texture_size", 2048},
          {"reference_mesh", L::link("37", 0)}});
  g.node("55", "ApplyTextureToMesh",
         {{"mesh", L::link("53", 0)},
          {"base_color", L::link("54", 0)},
          {"metallic", L::link("54", 1)},
          {"roughness", L::link("54", 2)}});
  g.node("56", "SaveGLB", {{"mesh", L::link("55", 0)}, {"filename_prefix", "brisvane/objet_" + e.id}});
  return g.take();
}

comfy::Graph engineShapeGraph(const std::string& picture, const std::string& mask, std::int64_t faces,
                              std::int64_t seed, const detect::Engine3D& e) {
  comfy::Graph g = engineGraph(picture, mask, faces, seed, e);
  // Removes the texture VAE, the texture stage with its sampler and decoder, and the unwrap and
  // bake nodes. The shape VAE "12" stays. SaveGLB was linked to the erased "55", so it is relinked
  // to "52", the last mesh left.
  for (const char* id : {"13", "38", "39", "41", "53", "54", "55"}) g.erase(id);
  g["56"].inputs["mesh"] = L::link("52", 0);
  g["56"].inputs["filename_prefix"] = "brisvane/forme_" + e.id;
  if (kShapeSignMode == "solid") {
    support::Json& in = g["50"].inputs;
    // The old mode's options go first, so that none is sent along with "solid". erase returns the
    // next entry, hence the increment only in the other branch.
    for (auto it = in.begin(); it != in.end();) {
      if (it.key().starts_with("sign_mode.")) it = in.erase(it);
      else ++it;
    }
    in["sign_mode"] = "solid";
    in["sign_mode.fill"] = 20.0;
    in["sign_mode.qef"] = false;
  }
  return g;
}

Result<std::string> texturedFromImage(const support::Token& tok, comfy::Client& client, std::int64_t seed,
                                      std::int64_t faces, std::string_view name, const Progress& progress,
                                      const detect::Engine3D& e, const masks::Reference& ref,
                                      views::FinishReport& report) {
  std::string mask;
  auto picture = uploadReference(tok, client, ref, mask);
  if (!picture) return std::unexpected(picture.error());
  auto out = client.RunOutputs(tok, engineGraph(*picture, mask, faces, seed, e), {"56"},
                               stepProgress(progress, kEngineTexturedSteps, 85));
  if (!out) return std::unexpected(comfyFail(tok, out.error()));
  // The callback may be empty. 86 follows directly on the 85 given to the sampling as its top.
  if (progress) progress(86, "mesh");
  auto done = views::FinishTextured(out->at("56"), ref, name, report, tok);
  // Checked before the result, so a cancelled job reports the cancellation whether finishing
  // failed or succeeded.
  if (tok.cancelled()) return std::unexpected(tok.err());
  if (!done) return std::unexpected(JobError("traitement du maillage : " + done.error().msg, false));
  return std::move(*done);
}

Result<std::string> shapeFromEngine(const support::Token& tok, comfy::Client& client, std::int64_t seed,
                                    std::int64_t faces, int top, const Progress& progress, const detect::Engine3D& e,
                                    const masks::Reference& ref) {
  std::string mask;
  auto picture = uploadReference(tok, client, ref, mask);
  if (!picture) return std::unexpected(picture.error());
  auto out = client.RunOutputs(tok, engineShapeGraph(*picture, mask, faces, seed, e), {"56"},
                               stepProgress(progress, kEngineShapeSteps, top));
  if (!out) return std::unexpected(comfyFail(tok, out.error()));
  return std::move(out->at("56"));
}

bool hunyuanV21(std::string_view checkpoint) {
  // "2.1" written with any of the separators names use: "2.1", "2_1", "2-1"
  // (hunyuan3d-dit-v2-1); or "v21" once they are all taken out.
  std::string dotted(checkpoint);
  // With separators turned into dots, "hunyuan3d-dit-v2-1" contains "2.1". The squeezed form is
  // needed for "hunyuan3d-dit-v21", which has no separator between the digits.
  std::replace(dotted.begin(), dotted.end(), '_', '.');
  std::replace(dotted.begin(), dotted.end(), '-', '.');
  return dotted.find("2.1") != std::string::npos || squeezed(checkpoint).find("v21") != std::string::npos;
}

std::string hunyuanModel(const std::vector<std::string>& lent) {
  std::vector<std::string> checkpoints;
  for (const auto& m : lent)
    if (m != "trellis2" && m != "pixal3d" && m != "duzerize") checkpoints.push_back(m);
  // From "trellis2", "hunyuan3d-dit-v2" and "hunyuan3d-dit-v2-1", the first is filtered out and
  // the third wins although it comes later. Without a v2.1 name, the order of the list decides.
  for (const auto& c : checkpoints)
    if (hunyuanV21(c)) return c;
  return checkpoints.empty() ? std::string() : checkpoints.front();
}

comfy::Graph hunyuanGraph(const std::string& checkpoint, const std::string& picture, std::int64_t seed) {
  // The version is read from the name alone and sets two inputs that must agree with the
  // checkpoint: the crop of the vision encoder and the latent resolution.
  const bool v21 = hunyuanV21(checkpoint);
  GraphBuilder g;
  g.node("1", "ImageOnlyCheckpointLoader", {{"ckpt_name", checkpoint}});
  // The checkpoint loader gives the model on output 0, the vision encoder on 1 and the VAE on 2;
  // sv3dGraph relies on the same order.
  g.node("2", "ModelSamplingAuraFlow", {{"model", L::link("1", 0)}, {"shift", 1.0}});
  g.node("3", "LoadImage", {{"image", picture}});
  g.node("4", "CLIPVisionEncode",
         {{"clip_vision", L::link("1", 1)}, {"image", L::link("3", 0)}, {"crop", v21 ? "center" : "none"}});
  g.node("5", "Hunyuan3Dv2Conditioning", {{"clip_vision_output", L::link("4", 0)}});
  g.node("6", "EmptyLatentHunyuan3Dv2", {{"resolution", v21 ? 4096 : 3072}, {"batch_size", 1}});
  g.node("7", "KSampler", imageSampler("2", "5", L::link("6", 0), seed, 50, 5.0, "normal"));
  g.node("8", "VAEDecodeHunyuan3D",
         {{"samples", L::link("7", 0)}, {"vae", L::link("1", 2)}, {"num_chunks", 8000}, {"octree_resolution", 384}});
  g.node("9", "VoxelToMesh", {{"voxel", L::link("8", 0)}, {"algorithm", "surface net"}, {"threshold", 0.6}});
  g.node("10", "SaveGLB", {{"mesh", L::link("9", 0)}, {"filename_prefix", "brisvane/objet"}});
  return g.take();
}

comfy::Graph sv3dGraph(const std::string& checkpoint, const std::string& picture, std::int64_t seed,
                       double elevation) {
  GraphBuilder g;
  g.node("1", "ImageOnlyCheckpointLoader", {{"ckpt_name", checkpoint}});
  g.node("2", "LoadImage", {{"image", picture}});
  // Gives positive, negative and latent on outputs 0, 1 and 2, which is why the sampler links its
  // latent to "3", 2. An elevation of 75 is sent as 60.
  g.node("3", "SV3D_Conditioning",
         {{"clip_vision", L::link("1", 1)},
          {"init_image", L::link("2", 0)},
          {"vae", L::link("1", 2)},
          {"width", 576},
          {"height", 576},
          {"video_frames", 21},
          {"elevation", std::clamp(elevation, -30.0, 60.0)}});
  // Guidance rises linearly over the frames from min_cfg to the sampler's cfg: 1.0 on the first of
  // the 21, 1.75 on the middle one, 2.5 on the last.
  g.node("4", "VideoLinearCFGGuidance", {{"model", L::link("1", 0)}, {"min_cfg", 1.0}});
  g.node("5", "KSampler", imageSampler("4", "3", L::link("3", 2), seed, 30, 2.5, "karras"));
  g.node("6", "VAEDecode", {{"samples", L::link("5", 0)}, {"vae", L::link("1", 2)}});
  g.node("7", "SaveImage", {{"images", L::link("6", 0)}, {"filename_prefix", "brisvane/sv3d"}});
  return g.take();
}

comfy::Graph bgRemovalMaskGraph(const std::string& uploaded, const std::string& model) {
  return bgMaskNodes(uploaded, model, "brisvane/figurine_masque").take();
}

BgGraph bgGraph(const support::Token& tok, comfy::Client& client, const imgx::Image& picture,
                const std::string& model) {
  const std::int64_t n = uploadStem();
  // The graph starts empty because it needs the name this upload returns. After a failed upload it
  // is built with an empty name, so it must not be run before uploaded has been checked.
  BgGraph out{{}, client.UploadTo(tok, "", format("brisvane_fig_%lld.png", static_cast<long long>(n)),
                                  imgx::EncodePNG(picture))};
  out.graph = bgRemovalMaskGraph(out.uploaded ? *out.uploaded : std::string(), model);
  return out;
}

comfy::Graph toPNGGraph(const std::string& uploaded) {
  GraphBuilder g;
  g.node("1", "LoadImage", {{"image", uploaded}});
  g.node("2", "SaveImage", {{"filename_prefix", "brisvane/source"}, {"images", L::link("1", 0)}});
  return g.take();
}

Result<imgx::Image> toPNG(const support::Token& tok, comfy::Client& client, std::string_view bytes) {
  const std::int64_t n = uploadStem();
  // The name ends in .png whatever format the bytes have; LoadImage goes by the content, and node
  // "2" writes the real PNG. Client errors are returned here without passing through comfyFail,
  // unlike in the engine runners.
  auto up = client.UploadTo(tok, "", format("brisvane_src_%lld.png", static_cast<long long>(n)), std::string(bytes));
  if (!up) return std::unexpected(up.error());
  auto out = client.RunOutputs(tok, toPNGGraph(*up), {"2"}, {});
  if (!out) return std::unexpected(out.error());
  return imgx::Decode(out->at("2"));
}

}  // namespace brisvane::jobs
