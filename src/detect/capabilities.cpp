/*
 * Turns what the ComfyUI and Ollama probes found into the list of jobs this machine can do, with
 * the models usable for each and labels for what is lacking. Capabilities() is the centre: it
 * builds a first entry per job from node classes and file names, then corrects the entries with
 * the finer model pickers for 3D, audio and texturing. Models are recognised by pieces of their
 * file names, compared in lower case. The missing labels lead on to HelpTopic(), whose topic
 * HelpURL() turns into a page address. Nothing here sends a request or keeps state between calls.
 */
#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "detect/detect.hpp"
#include "support/kinds.hpp"

namespace brisvane::detect {

namespace {

using support::lower;
namespace kinds = support::kinds;

// The words may stand in any order in the name, but must be given in lower case since only the
// name is lowered.
bool containsAll(const std::string& name, std::initializer_list<std::string_view> words) {
  std::string low = lower(name);
  for (auto w : words)
    if (low.find(w) == std::string::npos) return false;
  return true;
}

bool contains(const std::string& name, std::string_view word) { return lower(name).find(word) != std::string::npos; }

// The smallest name in byte order that passes the test; empty when none does.
std::string pick(const std::vector<std::string>& names, const std::function<bool(const std::string&)>& test) {
  std::string best;
  // A separate flag, because an empty best could also be a name that passed.
  bool found = false;
  for (const auto& n : names)
    if (test(n) && (!found || n < best)) {
      best = n;
      found = true;
    }
  return best;
}

// Byte order makes the choice independent of the order in which the server lists its files;
// capitals sort before small letters, so "B_birefnet" wins over "a_birefnet".
std::string pickAll(const std::vector<std::string>& names, std::initializer_list<std::string_view> words) {
  return pick(names, [&](const std::string& n) { return containsAll(n, words); });
}

bool allPresent(const Comfy& c, std::initializer_list<std::string_view> nodes) {
  for (auto n : nodes)
    if (!c.has(std::string(n))) return false;
  return true;
}

// The background-removal model: a BiRefNet one, or (when allowed) the first listed.
std::string backgroundModel(const Comfy& c, bool fallback) {
  // An empty result means no background removal; the engines carry it as an empty bg and are still
  // offered.
  if (!c.has("RemoveBackground")) return "";
  const auto& list = c.choice("LoadBackgroundRemovalModel.*");
  std::string bg = pickAll(list, {"birefnet"});
  if (bg.empty() && fallback && !list.empty()) bg = list.front();
  return bg;
}

// Builds one entry whose missing list holds the absent node classes in the order given, then label
// when no model was found. The entry is available exactly when that list ends up empty.
Capability comfyCapability(const Comfy& c, std::string id, std::vector<std::string> models,
                           std::initializer_list<std::string_view> nodes, std::string label) {
  Capability cap;
  cap.id = std::move(id);
  if (!c.ok) {
    // With no server the absent nodes say nothing useful, so "ComfyUI" is the sole label and the
    // models are left out.
    cap.missing = {"ComfyUI"};
    return cap;
  }
  cap.models = std::move(models);
  for (auto n : nodes)
    if (!c.has(std::string(n))) cap.missing.emplace_back(n);
  if (cap.models.empty()) cap.missing.push_back(std::move(label));
  cap.available = cap.missing.empty();
  return cap;
}

}  // namespace

// One fragment is enough: "sd_xl_base" matches through "xl", while "v1-5-pruned" matches none and
// is left out.
bool isSDXL(std::string_view name) {
  std::string low = lower(name);
  for (auto w : {"xl", "juggernaut", "dreamshaper", "realvis", "illust", "ilust", "pony"})
    if (low.find(w) != std::string::npos) return true;
  return false;
}

// Keeps duplicates and returns the names in byte order, so the same set of files gives the same
// list whatever order it was reported in.
std::vector<std::string> filter(const std::vector<std::string>& names, const std::function<bool(const std::string&)>& test) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (test(n)) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> AudioModels(const Comfy& comfy) {
  // A name such as "stable_audio_x" is kept and "stable_audio_x_base" is dropped.
  return filter(comfy.choice("CheckpointLoaderSimple.ckpt_name"),
                [](const std::string& n) { return contains(n, "stable_audio") && !contains(n, "_base"); });
}

// Lists the usable 3D engines, trellis2 before pixal3d. Both need the long node list and the same
// shape, texture and vision files, so lacking one of these gives an empty list; after that each
// engine depends on its own model and nodes.
std::vector<Engine3D> Engines3D(const Comfy& c) {
  std::vector<Engine3D> out;
  if (!c.ok || !allPresent(c, {"UNETLoader", "VAELoader", "CLIPVisionLoader", "LoadImage", "LoadImageMask",
                               "ImageCropToMask", "CFGOverride", "RescaleCFG", "ModelSamplingSD3", "KSampler",
                               "EmptyTrellis2LatentStructure", "VaeDecodeStructureTrellis2", "Trellis2ShapeStage",
                               "Trellis2UpsampleStage", "VaeDecodeShapeTrellis", "Trellis2TextureStage",
                               "VaeDecodeTextureTrellis", "RemeshMesh", "DecimateMesh", "MeshSmoothNormals",
                               "UnwrapMesh", "BakeTextureFromVoxel", "ApplyTextureToMesh", "SaveGLB"}))
    return out;
  const auto& vaes = c.choice("VAELoader.vae_name");
  const auto& clips = c.choice("CLIPVisionLoader.clip_name");
  std::string shape = pickAll(vaes, {"trellis", "shape"});
  std::string tex = pickAll(vaes, {"trellis", "texture"});
  // A vision file with "naf" in its name is preferred; failing that, another "dino_v3" file will
  // do.
  std::string vision = pickAll(clips, {"dino_v3", "naf"});
  if (vision.empty()) vision = pickAll(clips, {"dino_v3"});
  if (shape.empty() || tex.empty() || vision.empty()) return out;
  // Here the first listed model may stand in when no BiRefNet file exists, unlike in
  // DuzerIzeModels().
  std::string bg = backgroundModel(c, true);
  const auto& unets = c.choice("UNETLoader.unet_name");
  std::string trellis = pickAll(unets, {"trellis_2"});
  if (!trellis.empty() && c.has("Trellis2Conditioning"))
    out.push_back(Engine3D{"trellis2", trellis, shape, tex, vision, "", bg});
  // Excludes multiview files explicitly, since their names contain "pixal3d" as well.
  std::string pixal = pick(unets, [](const std::string& n) { return contains(n, "pixal3d") && !contains(n, "multiview"); });
  std::string moge = pickAll(c.choice("LoadMoGeModel.model_name"), {"moge"});
  if (!pixal.empty() && !moge.empty() &&
      allPresent(c, {"Pixal3DConditioning", "LoadMoGeModel", "MoGeInference", "MoGeGeometryToFOV"}))
    out.push_back(Engine3D{"pixal3d", pixal, shape, tex, vision, moge, bg});
  return out;
}

std::string SV3DModel(const Comfy& c) {
  if (!c.has("SV3D_Conditioning") || !c.has("VideoLinearCFGGuidance")) return "";
  std::string chosen;
  for (const auto& n : c.choice("ImageOnlyCheckpointLoader.ckpt_name")) {
    if (!contains(n, "sv3d")) continue;
    // The first sv3d file is taken, then replaced by a later one containing "sv3d_p". With
    // "sv3d_u" and "sv3d_p" listed, the result is "sv3d_p" in either order.
    if (chosen.empty() || contains(n, "sv3d_p")) chosen = n;
  }
  return chosen;
}

// Takes the first match in the server's order, not the smallest name as pick() does.
std::string AudioEncoder(const Comfy& c) {
  for (const auto& n : c.choice("CLIPLoader.clip_name"))
    if (contains(n, "t5gemma")) return n;
  return "";
}

// All or nothing for the required parts: one absent node or required file gives nullopt. The
// distill file, the sparse flag and the background model are extras that may be empty or false in
// a valid result.
std::optional<DuzerIze> DuzerIzeModels(const Comfy& c) {
  if (!c.ok || !allPresent(c, {"DuzerIzeConditioning", "UNETLoader", "LoraLoaderModelOnly", "ConditioningLoader",
                               "VAELoader", "EmptyFlux2LatentImage", "KSampler", "VAEDecode", "Load3DAdvanced",
                               "Get3DComponents", "UnwrapMesh", "CreateCameraInfo", "CreateCameraOrbit", "RenderMesh",
                               "BakeTextureFromViews", "SplitImageChannels", "ApplyTextureToMesh", "SaveGLB",
                               "LoadImage", "LoadImageMask", "MaskToImage", "SaveImage"}))
    return std::nullopt;
  const auto& loras = c.choice("LoraLoaderModelOnly.lora_name");
  DuzerIze d;
  d.unet = pickAll(c.choice("UNETLoader.unet_name"), {"klein", "9b"});
  d.albedo = pickAll(loras, {"duzerize", "albedo"});
  d.mr = pickAll(loras, {"duzerize", "metallic"});
  d.distill = pickAll(loras, {"klein", "9b", "distill"});
  d.vae = pickAll(c.choice("VAELoader.vae_name"), {"duzerize"});
  d.empty = pickAll(c.choice("ConditioningLoader.conditioning_name"), {"klein", "9b", "empty"});
  d.sparse = c.has("BlockSparseAttention");
  // distill is deliberately not in this test, so a caller must expect it to be empty.
  if (d.unet.empty() || d.albedo.empty() || d.mr.empty() || d.vae.empty() || d.empty.empty()) return std::nullopt;
  d.bg = backgroundModel(c, false);
  return d;
}

std::vector<Capability> Capabilities(const Comfy& c, const Ollama& o) {
  // Kept as a variable and passed on as a copy, because the retexture entry tests it again further
  // down.
  auto sdxl = filter(c.choice("CheckpointLoaderSimple.ckpt_name"), [](const std::string& n) { return isSDXL(n); });
  Capability textures =
      comfyCapability(c, std::string(kinds::kTextures), sdxl,
                      {"CheckpointLoaderSimple", "KSampler", "CLIPTextEncode", "VAEDecode", "SaveImage"}, "checkpoint SDXL");
  Capability objects = comfyCapability(
      c, std::string(kinds::kObjects3D),
      filter(c.choice("ImageOnlyCheckpointLoader.ckpt_name"), [](const std::string& n) { return contains(n, "hunyuan"); }),
      {"ImageOnlyCheckpointLoader", "CLIPVisionEncode", "EmptyLatentHunyuan3Dv2", "Hunyuan3Dv2Conditioning",
       "VAEDecodeHunyuan3D", "VoxelToMesh", "SaveGLB", "LoadImage"},
      "hunyuan_3d_v2.1");
  Capability background = comfyCapability(c, std::string(kinds::kBgRemoval), c.choice("LoadBackgroundRemovalModel.*"),
                                          {"LoadBackgroundRemovalModel", "RemoveBackground", "LoadImage"},
                                          "background_removal (BiRefNet)");
  Capability retexture = comfyCapability(
      c, std::string(kinds::kRetexture),
      filter(c.choice("ControlNetLoader.control_net_name"),
             [](const std::string& n) { return contains(n, "union") || contains(n, "depth"); }),
      {"ControlNetLoader", "ControlNetApplyAdvanced", "SetUnionControlNetType", "VAEEncode"},
      "ControlNet union / depth (SDXL)");
  Capability audio = comfyCapability(c, std::string(kinds::kAudio), AudioModels(c),
                                     {"CheckpointLoaderSimple", "CLIPLoader", "CLIPTextEncode", "KSampler",
                                      "EmptyLatentAudio", "VAEDecodeAudio", "SaveAudioMP3"},
                                     "stable_audio_3 (checkpoint)");
  // These corrections apply when ComfyUI answered; otherwise each of its entries keeps the single
  // "ComfyUI" label.
  if (c.ok) {
    for (const auto& e : Engines3D(c)) {
      objects.models.push_back(e.id);
      // A complete Trellis2 or Pixal3D engine is enough for 3D objects. If no Hunyuan file is
      // present but trellis2 is, the entry turns available and its earlier missing labels are
      // cleared.
      objects.available = true;
      objects.missing.clear();
    }
    // Adds a name to the models but leaves available as it was, so texturing alone does not make
    // 3D objects possible.
    if (DuzerIzeModels(c)) objects.models.push_back("duzerize");
    // The option is listed even when no sv3d file was found; its value is then empty.
    objects.optional = {Option{"sv3d", SV3DModel(c)}};
    // Retexturing needs an SDXL checkpoint besides its ControlNet. The first pass looked at the
    // ControlNet alone, so available has to be withdrawn here.
    if (sdxl.empty()) {
      retexture.missing.push_back("checkpoint SDXL");
      retexture.available = false;
    }
    // Same correction for audio: the text encoder is a separate file that the checkpoint test does
    // not cover.
    if (AudioEncoder(c).empty()) {
      audio.missing.push_back("t5gemma (text_encoders)");
      audio.available = false;
    }
  }
  Capability text;
  text.id = std::string(kinds::kText);
  // A running Ollama without models and an Ollama that did not answer get different labels, which
  // lead to different help topics.
  if (o.ok) {
    for (const auto& m : o.models) text.models.push_back(m.name);
    text.available = !text.models.empty();
    if (text.models.empty()) text.missing = {"modèle Ollama"};
  } else {
    text.missing = {"Ollama"};
  }
  // In the order of kinds::kLendable.
  return {std::move(textures), std::move(objects), std::move(background),
          std::move(retexture), std::move(audio),   std::move(text)};
}

// Gives an empty string for a topic outside kHelpTopics. The language must match exactly: "en"
// with "sdxl" ends in "/en/help/missing#sdxl", while "fr" or an unknown code gets the default
// path.
std::string HelpURL(const std::string& siteURL, const std::string& lang, const std::string& topic) {
  if (std::find(kHelpTopics.begin(), kHelpTopics.end(), topic) == kHelpTopics.end()) return "";
  std::string path = "/aide/il-manque";
  if (lang == "fr-FR") path = "/fr/aide/il-manque";
  else if (lang == "en") path = "/en/help/missing";
  return trimSlashes(siteURL) + path + "#" + topic;
}

std::string HelpTopic(std::string_view label) {
  // The labels must stay identical, accents included, to those Capabilities() puts in missing. A
  // label changed in one place alone would fall through to "update-comfyui", as a node class like
  // "KSampler" does.
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"ComfyUI", "comfyui"},
      {"Ollama", "ollama"},
      {"modèle Ollama", "ollama-model"},
      {"checkpoint SDXL", "sdxl"},
      {"hunyuan_3d_v2.1", "objects3d"},
      {"background_removal (BiRefNet)", "birefnet"},
      {"ControlNet union / depth (SDXL)", "controlnet"},
      {"stable_audio_3 (checkpoint)", "stable-audio"},
      {"t5gemma (text_encoders)", "t5gemma"},
      {"sv3d", "sv3d"},
  };
  for (const auto& [l, t] : kTable)
    if (l == label) return std::string(t);
  return "update-comfyui";
}

}  // namespace brisvane::detect
