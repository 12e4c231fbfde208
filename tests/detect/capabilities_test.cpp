/*
 * Checks how the worker decides what it can offer, using hand-filled records in place of real
 * ComfyUI and Ollama servers. A Comfy record holds node names and, under keys such as
 * "VAELoader.vae_name", the files a node offers. Tests call the detect functions, change the
 * record and call them again to see one condition at a time. Capabilities returns its entries in a
 * fixed order, and the tests index them by position: 0 textures, 1 objects3d, 2 bg_removal, 3
 * retexture, 4 audio, 5 text. Models are recognised by file name, so the spelling of the names is
 * what each case is about.
 */
#include <gtest/gtest.h>

#include "detect/detect.hpp"

using namespace brisvane;
using detect::Capability;
using detect::Comfy;
using Names = std::vector<std::string>;

namespace {

// Marks the server as reachable; otherwise the capabilities that need it would report just
// "ComfyUI" as missing and the nodes and files given here would not show.
Comfy comfyWith(std::initializer_list<const char*> nodes, std::map<std::string, Names> choices) {
  Comfy c;
  c.ok = true;
  for (auto n : nodes) c.nodes[n] = true;
  c.choices = std::move(choices);
  return c;
}

// The array behind a list at namespace scope lives as long as the list itself, so these can be
// copied into merge by value without dangling.
const std::initializer_list<const char*> kTextureNodes{"CheckpointLoaderSimple", "KSampler", "CLIPTextEncode",
                                                       "VAEDecode", "SaveImage"};
// With these nodes and matching files Engines3D reports trellis2. Taking out SaveGLB alone is
// enough to lose it.
const std::initializer_list<const char*> kTrellisNodes{
    "UNETLoader", "VAELoader", "CLIPVisionLoader", "LoadImage", "LoadImageMask", "ImageCropToMask", "CFGOverride",
    "RescaleCFG", "ModelSamplingSD3", "KSampler", "EmptyTrellis2LatentStructure", "VaeDecodeStructureTrellis2",
    "Trellis2ShapeStage", "Trellis2UpsampleStage", "VaeDecodeShapeTrellis", "Trellis2TextureStage",
    "VaeDecodeTextureTrellis", "RemeshMesh", "DecimateMesh", "MeshSmoothNormals", "UnwrapMesh",
    "BakeTextureFromVoxel", "ApplyTextureToMesh", "SaveGLB", "Trellis2Conditioning", "RemoveBackground"};
// RemoveBackground is not in this set. The test adds it, so the empty background model it expects
// comes from the file names and not from an absent node.
const std::initializer_list<const char*> kDuzerNodes{
    "DuzerIzeConditioning", "UNETLoader", "LoraLoaderModelOnly", "ConditioningLoader", "VAELoader",
    "EmptyFlux2LatentImage", "KSampler", "VAEDecode", "Load3DAdvanced", "Get3DComponents", "UnwrapMesh",
    "CreateCameraInfo", "CreateCameraOrbit", "RenderMesh", "BakeTextureFromViews", "SplitImageChannels",
    "ApplyTextureToMesh", "SaveGLB", "LoadImage", "LoadImageMask", "MaskToImage", "SaveImage"};

// Joins several node sets into one server. A node found in more than one set, such as KSampler,
// simply sets the same map entry again.
Comfy merge(std::vector<std::initializer_list<const char*>> nodeSets, std::map<std::string, Names> choices) {
  Comfy c;
  c.ok = true;
  for (auto& s : nodeSets)
    for (auto n : s) c.nodes[n] = true;
  c.choices = std::move(choices);
  return c;
}

TEST(Capabilities, ComfyDownOllamaUp) {
  // A default record counts as a server that is down.
  Comfy c;
  detect::Ollama o;
  o.ok = true;
  for (const char* name : {"a:1b", "b:2b"}) {
    detect::OllamaModel m;
    m.name = name;
    o.models.push_back(m);
  }
  auto caps = detect::Capabilities(c, o);
  ASSERT_EQ(caps.size(), 6u);
  const char* order[] = {"textures", "objects3d", "bg_removal", "retexture", "audio", "text"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(caps[i].id, order[i]);
  for (size_t i = 0; i < 5; ++i) {
    // With the server down, its absence is the single thing reported; the nodes and files that
    // would also be lacking are not listed.
    EXPECT_EQ(caps[i].missing, Names{"ComfyUI"}) << caps[i].id;
    EXPECT_FALSE(caps[i].available);
    EXPECT_TRUE(caps[i].optional.empty());
  }
  EXPECT_TRUE(caps[5].available);
  EXPECT_EQ(caps[5].models, (Names{"a:1b", "b:2b"}));
  // A running Ollama without models and a stopped Ollama give different texts, since the user has
  // to do something different in each case.
  o.models.clear();
  EXPECT_EQ(detect::Capabilities(c, o)[5].missing, Names{"modèle Ollama"});
  o.ok = false;
  EXPECT_EQ(detect::Capabilities(c, o)[5].missing, Names{"Ollama"});
}

TEST(Capabilities, TexturesAndRetexture) {
  // The match ignores case and is not limited to "xl": the Juggernaut and Pony names pass without
  // containing it.
  EXPECT_TRUE(detect::isSDXL("Juggernaut_v9.safetensors"));
  EXPECT_TRUE(detect::isSDXL("myxlmodel.ckpt"));
  EXPECT_TRUE(detect::isSDXL("PonyDiffusion.safetensors"));
  EXPECT_FALSE(detect::isSDXL("v1-5-pruned.safetensors"));

  auto c = merge({kTextureNodes, {"ControlNetLoader", "ControlNetApplyAdvanced", "SetUnionControlNetType", "VAEEncode"}},
                 {{"CheckpointLoaderSimple.ckpt_name", {"zz_xl.safetensors", "v1-5.ckpt", "Juggernaut.safetensors"}},
                  {"ControlNetLoader.control_net_name", {"canny.safetensors"}}});
  auto caps = detect::Capabilities(c, {});
  EXPECT_TRUE(caps[0].available);
  // v1-5.ckpt is filtered out and the rest is sorted by bytes, so the capital J comes before z.
  EXPECT_EQ(caps[0].models, (Names{"Juggernaut.safetensors", "zz_xl.safetensors"}));
  // The ControlNet nodes are all there, but a canny file is neither a union nor a depth model.
  EXPECT_EQ(caps[3].missing, Names{"ControlNet union / depth (SDXL)"});

  c.choices["CheckpointLoaderSimple.ckpt_name"] = {"v1-5.ckpt"};
  c.nodes.erase("VAEEncode");
  caps = detect::Capabilities(c, {});
  EXPECT_EQ(caps[0].missing, Names{"checkpoint SDXL"});
  // Missing nodes come first, then the ControlNet, then the checkpoint. The textures entry above
  // does not mention VAEEncode, because only retexture needs it.
  EXPECT_EQ(caps[3].missing, (Names{"VAEEncode", "ControlNet union / depth (SDXL)", "checkpoint SDXL"}));

  c.choices["ControlNetLoader.control_net_name"] = {"xinsir_union_promax.safetensors", "depth-sdxl.safetensors"};
  c.choices["CheckpointLoaderSimple.ckpt_name"] = {"sdxl.safetensors"};
  c.nodes["VAEEncode"] = true;
  caps = detect::Capabilities(c, {});
  EXPECT_TRUE(caps[3].available);
  // Retexture lists its ControlNet files here, not the SDXL checkpoint it also needs.
  EXPECT_EQ(caps[3].models, (Names{"depth-sdxl.safetensors", "xinsir_union_promax.safetensors"}));
}

TEST(Capabilities, TrellisWithoutHunyuanNodes) {
  auto c = merge({kTrellisNodes, {"ImageOnlyCheckpointLoader"}},
                 {{"UNETLoader.unet_name", {"trellis_2_b.safetensors", "Trellis_2_a.safetensors", "pixal3d.safetensors"}},
                  {"VAELoader.vae_name", {"trellis_shape_vae.safetensors", "trellis_texture_vae.safetensors"}},
                  {"CLIPVisionLoader.clip_name", {"dino_v3.safetensors", "dino_v3_naf.safetensors"}},
                  {"ImageOnlyCheckpointLoader.ckpt_name", {"hunyuan_3d_v2.1.safetensors"}},
                  {"LoadBackgroundRemovalModel.*", {"rmbg.pth", "birefnet_hr.safetensors"}}});
  auto engines = detect::Engines3D(c);
  ASSERT_EQ(engines.size(), 1u);
  // Matching ignores case but the choice goes by bytes, so Trellis_2_a beats trellis_2_b. The naf
  // vision file is preferred although dino_v3.safetensors sorts before it, and birefnet_hr is
  // taken over the rmbg.pth listed first.
  EXPECT_EQ(engines[0], (detect::Engine3D{"trellis2", "Trellis_2_a.safetensors", "trellis_shape_vae.safetensors",
                                          "trellis_texture_vae.safetensors", "dino_v3_naf.safetensors", "",
                                          "birefnet_hr.safetensors"}));
  auto caps = detect::Capabilities(c, {});
  EXPECT_TRUE(caps[1].available);
  EXPECT_TRUE(caps[1].missing.empty());
  // Checkpoint files and engine ids share one sorted list. The Hunyuan file appears here although
  // Engines3D returned just trellis2.
  EXPECT_EQ(caps[1].models, (Names{"hunyuan_3d_v2.1.safetensors", "trellis2"}));
  // A lacking sv3d is reported as optional and does not stop objects3d from being available.
  EXPECT_EQ(caps[1].optional, (std::vector<detect::Option>{{"sv3d", ""}}));

  // Pixal3D follows when its own nodes and MoGe are there; background fallback to the first entry.
  for (auto n : {"Pixal3DConditioning", "LoadMoGeModel", "MoGeInference", "MoGeGeometryToFOV"}) c.nodes[n] = true;
  c.choices["LoadMoGeModel.model_name"] = {"moge_2_vitl.pt"};
  c.choices["LoadBackgroundRemovalModel.*"] = {"rmbg.pth", "u2net.onnx"};
  engines = detect::Engines3D(c);
  ASSERT_EQ(engines.size(), 2u);
  EXPECT_EQ(engines[1].id, "pixal3d");
  EXPECT_EQ(engines[1].moge, "moge_2_vitl.pt");
  EXPECT_EQ(engines[1].bg, "rmbg.pth");
  // Both engines save through this node, so the list becomes empty.
  c.nodes.erase("SaveGLB");
  EXPECT_TRUE(detect::Engines3D(c).empty());
}

TEST(Capabilities, DuzerIzeAloneDoesNotMakeObjectsAvailable) {
  auto c = merge({kDuzerNodes, {"RemoveBackground"}},
                 {{"UNETLoader.unet_name", {"flux-2-klein-9b.safetensors"}},
                  {"LoraLoaderModelOnly.lora_name", {"duzerize_albedo.safetensors", "duzerize_metallic.safetensors"}},
                  {"VAELoader.vae_name", {"duzerize_vae.safetensors"}},
                  {"ConditioningLoader.conditioning_name", {"klein_9b_empty.pt"}},
                  {"LoadBackgroundRemovalModel.*", {"rmbg.pth"}}});
  auto d = detect::DuzerIzeModels(c);
  ASSERT_TRUE(d);
  // An empty distill or bg does not make the result fail, whereas losing the VAE below does.
  EXPECT_EQ(d->distill, "");
  EXPECT_EQ(d->bg, "");  // no fallback for painting
  EXPECT_FALSE(d->sparse);
  auto caps = detect::Capabilities(c, {});
  EXPECT_FALSE(caps[1].available);
  // The engine is listed among the models although the capability stays unavailable: it paints an
  // existing mesh and does not create one.
  EXPECT_EQ(caps[1].models, Names{"duzerize"});
  c.choices["VAELoader.vae_name"] = {};
  EXPECT_FALSE(detect::DuzerIzeModels(c));
}

TEST(Capabilities, SV3DAndAudio) {
  auto c = comfyWith({"SV3D_Conditioning", "VideoLinearCFGGuidance"},
                     {{"ImageOnlyCheckpointLoader.ckpt_name", {"sv3d_p.safetensors", "sv3d_u.safetensors"}}});
  // The p variant is preferred wherever it stands in the list; u is used when p is absent. An
  // empty result means that a node or a model is lacking.
  EXPECT_EQ(detect::SV3DModel(c), "sv3d_p.safetensors");
  c.choices["ImageOnlyCheckpointLoader.ckpt_name"] = {"sv3d_u.safetensors", "sv3d_p.safetensors"};
  EXPECT_EQ(detect::SV3DModel(c), "sv3d_p.safetensors");
  c.choices["ImageOnlyCheckpointLoader.ckpt_name"] = {"sv3d_u.safetensors"};
  EXPECT_EQ(detect::SV3DModel(c), "sv3d_u.safetensors");
  c.nodes.erase("VideoLinearCFGGuidance");
  EXPECT_EQ(detect::SV3DModel(c), "");

  auto a = comfyWith({"CheckpointLoaderSimple", "CLIPLoader", "CLIPTextEncode", "KSampler", "EmptyLatentAudio",
                      "VAEDecodeAudio", "SaveAudioMP3"},
                     {{"CheckpointLoaderSimple.ckpt_name",
                       {"stable_audio_open_1.0.safetensors", "stable_audio_3_base.safetensors", "sd_xl.safetensors"}},
                      {"CLIPLoader.clip_name", {"t5_base.safetensors"}}});
  // Neither the SDXL checkpoint nor stable_audio_3_base is listed here.
  EXPECT_EQ(detect::AudioModels(a), Names{"stable_audio_open_1.0.safetensors"});
  auto caps = detect::Capabilities(a, {});
  // A usable audio model is not enough: t5_base does not count as the text encoder, so audio stays
  // unavailable until a t5gemma file is offered.
  EXPECT_EQ(caps[4].missing, Names{"t5gemma (text_encoders)"});
  EXPECT_FALSE(caps[4].available);
  a.choices["CLIPLoader.clip_name"] = {"t5_base.safetensors", "t5gemma_b.safetensors", "t5gemma_a.safetensors"};
  EXPECT_EQ(detect::AudioEncoder(a), "t5gemma_b.safetensors");  // first in the server's order
  EXPECT_TRUE(detect::Capabilities(a, {})[4].available);
}

TEST(Capabilities, PicksSmallestInByteOrder) {
  auto c = merge({kTrellisNodes},
                 {{"UNETLoader.unet_name", {"trellis_2_z", "Trellis_2_Z"}},
                  {"VAELoader.vae_name", {"trellis_shape", "trellis_texture", "Trellis_Shape_B"}},
                  {"CLIPVisionLoader.clip_name", {"dino_v3_b"}}});
  auto e = detect::Engines3D(c);
  ASSERT_EQ(e.size(), 1u);
  // Capital T is 0x54 and small t is 0x74, so the capitalised names win, even over the shorter
  // trellis_shape.
  EXPECT_EQ(e[0].unet, "Trellis_2_Z");
  EXPECT_EQ(e[0].shapeVAE, "Trellis_Shape_B");
  EXPECT_EQ(e[0].vision, "dino_v3_b");
  // No background model is offered, and the engine is still reported with an empty field.
  EXPECT_EQ(e[0].bg, "");
}

TEST(Help, URLsAndTopics) {
  // Trailing slashes are removed from the site address, both of them here. fr-CA pages have no
  // language prefix, an unknown language falls back to them, and an unknown topic gives an empty
  // string instead of a broken link.
  EXPECT_EQ(detect::HelpURL("https://brisvane.com//", "fr-CA", "sdxl"), "https://brisvane.com/aide/il-manque#sdxl");
  EXPECT_EQ(detect::HelpURL("https://b.example", "fr-FR", "sv3d"), "https://b.example/fr/aide/il-manque#sv3d");
  EXPECT_EQ(detect::HelpURL("https://b.example", "en", "comfyui"), "https://b.example/en/help/missing#comfyui");
  EXPECT_EQ(detect::HelpURL("https://b.example", "de", "ollama"), "https://b.example/aide/il-manque#ollama");
  EXPECT_EQ(detect::HelpURL("https://b.example", "en", "nope"), "");
  // These labels are the same texts that Capabilities puts in missing, so a change of wording
  // there must be matched in HelpTopic. A plain node name leads to the advice to update ComfyUI.
  EXPECT_EQ(detect::HelpTopic("modèle Ollama"), "ollama-model");
  EXPECT_EQ(detect::HelpTopic("ControlNet union / depth (SDXL)"), "controlnet");
  EXPECT_EQ(detect::HelpTopic("KSampler"), "update-comfyui");
}

}  // namespace
