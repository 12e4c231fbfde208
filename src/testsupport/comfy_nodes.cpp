/*
 * Plays the part of ComfyUI's graph executor: checks a prompt's nodes against a table of node
 * classes, then runs the graph and collects the files and per-node output. No model is involved:
 * loaders pass on names as text, the text encoder appends the prompt, and the sampler hashes that
 * text with the seed into a pattern, a tint or a sound seed. execute drives it all, reading the
 * class table that the built-in adders fill on first use and addClass extends. Exec carries the
 * input pictures, the file counter and the saved files through a run.
 */
#include "testsupport/comfy_nodes.hpp"

#include "testsupport/comfy_nodes_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

namespace brisvane::testsupport::comfynodes {

using support::Json;

namespace detail {

// FNV-1a over the bytes: xor first, then multiply, wrapping at 64 bits. The result can be passed
// as h to a further call, so a text can be hashed in pieces, and an empty text returns h as it
// came. The loop variable is unsigned so that UTF-8 bytes above 0x7F aren't sign-extended into the
// upper bits.
std::uint64_t fnv(std::string_view s, std::uint64_t h) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The SplitMix64 step, which spreads a small change of the input over the whole word, so
// neighbouring seeds such as 1 and 2 lead to unrelated values. The constant is added first because
// the shifts and multiplications alone would leave 0 at 0.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace detail

using namespace detail;

namespace {

// A link is written [node id, output index], for example ["4", 1] for the second output of node 4.
// Only the shape is tested here; inputErrors finds out whether the node and the output exist.
bool isLink(const Json& v) { return v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_number_integer(); }

}  // namespace

namespace detail {

// For models, encoders and conditionings the text is the whole content: it travels down the graph
// until the sampler hashes it.
Value named(const std::string& type, std::string text) {
  Value v;
  v.type = type;
  v.text = std::move(text);
  return v;
}

Json fileUI(const SavedFile& f) { return Json{{"filename", f.filename}, {"subfolder", f.subfolder}, {"type", "output"}}; }

// Splits the prefix at its last slash and numbers the file: with the counter at 0, "a/b/pic" and
// "png" give subfolder "a/b" and name "pic_00001_.png". The counter is raised before use, and
// without one the number is 1 each time. The bytes are kept in exec.saved, not written to disk,
// and execute hands them over once the whole graph has succeeded.
SavedFile save(Exec& exec, const std::string& prefix, const char* ext, std::string bytes) {
  auto slash = prefix.rfind('/');
  SavedFile f;
  f.subfolder = slash == std::string::npos ? "" : prefix.substr(0, slash);
  std::string base = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  int n = exec.counter ? ++*exec.counter : 1;
  char num[16];
  std::snprintf(num, sizeof num, "%05d", n);
  f.filename = base + "_" + num + "_." + ext;
  f.bytes = std::move(bytes);
  exec.saved.push_back(f);
  return f;
}

// Works on a clone, since LoadImage still needs the alpha of the picture it passes in to build its
// mask.
imgx::Image opaque(const imgx::Image& img) {
  imgx::Image out = img.clone();
  for (int y = 0; y < out.height(); ++y) {
    std::uint8_t* p = out.rowRel(y);
    for (int x = 0; x < out.width(); ++x) p[x * 4 + 3] = 255;
  }
  return out;
}

}  // namespace detail

namespace {

// Nearest-neighbour resampling of a weight map.
imgx::WeightMap scaleMask(const imgx::WeightMap& m, int W, int H, int w, int h) {
  // With equal sizes each weight would map to itself, so the map is returned as it is.
  if (W == w && H == h) return m;
  imgx::WeightMap out(static_cast<std::size_t>(w) * h);
  // Integer division picks the source cell: going from 4 columns to 8, column 5 reads 5 * 4 / 8 =
  // 2. As x stays below w, the source column stays below W, and likewise for the rows.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out[std::size_t(y) * w + x] = m[std::size_t(y * H / h) * W + (x * W / w)];
  return out;
}

std::map<std::string, NodeClass>& registry();

// The control picture's red channel times the colour, at w × h.
imgx::Image tinted(const imgx::Image& hint, int w, int h, imgx::RGBA colour) {
  // Brought to the target size first, so that the loop below can walk both pictures row by row
  // with the same x and y.
  imgx::Image src = hint.width() == w && hint.height() == h ? hint : imgx::Resize(hint, w, h);
  imgx::Image out = imgx::Image::uninitialized(w, h);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = src.rowRel(y);
    std::uint8_t* o = out.rowRel(y);
    for (int x = 0; x < w; ++x) {
      // Red alone stands for the brightness, which is enough for a grey control picture. Black
      // stays black and 255 gives the full colour; 128 with a colour value of 200 gives 128 * 200
      // / 255 = 100. The product is formed before the division, which would otherwise round nearly
      // every value to 0.
      const int g = s[x * 4];
      o[x * 4 + 0] = static_cast<std::uint8_t>(g * colour.r / 255);
      o[x * 4 + 1] = static_cast<std::uint8_t>(g * colour.g / 255);
      o[x * 4 + 2] = static_cast<std::uint8_t>(g * colour.b / 255);
      o[x * 4 + 3] = 255;
    }
  }
  return out;
}

// Loaders, text encoding and empty latents.
void addLoadersAndLatents(std::map<std::string, NodeClass>& t) {
  t["CheckpointLoaderSimple"] = {{{"ckpt_name", "STRING"}}, {"MODEL", "CLIP", "VAE"}, false, {},
                                 [](const Args& a, Exec&, Json&) {
                                   std::string n = a.s("ckpt_name");
                                   // The three outputs carry the same name, in the order of the
                                   // declared types, and links address them by that position:
                                   // index 1 is the CLIP. As both the MODEL and the CLIP lead to
                                   // the sampler, the checkpoint's name enters its text twice.
                                   return std::vector<Value>{named("MODEL", n), named("CLIP", n), named("VAE", n)};
                                 }};
  t["CLIPLoader"] = {{{"clip_name", "STRING"}, {"type", "STRING"}, {"device", "STRING"}}, {"CLIP"}, false,
                     [](const Json& in, const Exec&) -> std::string {
                       // Refuses a type outside the list before anything runs. The type and the
                       // device don't reach the output, which holds the clip's name alone.
                       auto ty = in.value("type", "");
                       static const std::set<std::string> known{"stable_diffusion", "stable_audio", "sd3", "flux"};
                       return known.count(ty) ? "" : "type: value not in list";
                     },
                     [](const Args& a, Exec&, Json&) { return std::vector<Value>{named("CLIP", a.s("clip_name"))}; }};
  t["CLIPTextEncode"] = {{{"text", "STRING"}, {"clip", "CLIP"}}, {"CONDITIONING"}, false, {},
                         [](const Args& a, Exec&, Json&) {
                           // The encoder's name is kept in front of the prompt, so that a
                           // different CLIP changes the picture as a different prompt does: clip
                           // "m" and text "a cat" give "m|a cat".
                           return std::vector<Value>{named("CONDITIONING", a.v("clip").text + "|" + a.s("text"))};
                         }};
  t["EmptyLatentImage"] = {{{"width", "INT"}, {"height", "INT"}, {"batch_size", "INT"}}, {"LATENT"}, false,
                           [](const Json& in, const Exec&) -> std::string {
                             for (const char* k : {"width", "height"}) {
                               auto v = in[k].get<std::int64_t>();
                               // Both ends of the range are allowed, and sizes must be multiples
                               // of 8: 24 passes, while 20 leaves a remainder of 4 and is refused.
                               if (v < 16 || v > 16384 || v % 8) return std::string(k) + ": out of range";
                             }
                             return "";
                           },
                           [](const Args& a, Exec&, Json&) {
                             // Only the size is noted and the image stays empty, which is how the
                             // sampler tells a fresh start from a picture to be reworked. The
                             // batch size must be present but isn't read.
                             Value v;
                             v.type = "LATENT";
                             v.w = static_cast<int>(a.i("width"));
                             v.h = static_cast<int>(a.i("height"));
                             return std::vector<Value>{v};
                           }};
  t["EmptyLatentAudio"] = {{{"seconds", "FLOAT"}, {"batch_size", "INT"}}, {"LATENT"}, false, {},
                           [](const Args& a, Exec&, Json&) {
                             Value v;
                             v.type = "LATENT";
                             // Image and sound latents share the type LATENT, so link validation
                             // can't tell them apart. The sampler and both decoders go by this
                             // flag.
                             v.audio = true;
                             v.seconds = a.f("seconds");
                             return std::vector<Value>{v};
                           }};
}

// The sampler.
void addSampler(std::map<std::string, NodeClass>& t) {
  // Turns a latent into its result in one of three ways: latents with a kind take over the
  // conditioning's pictures, sound latents get a new seed, and the rest get a generated picture,
  // blended with the one they already hold if there is one. The sampler's name, the scheduler, cfg
  // and the negative conditioning have no effect on the result.
  t["KSampler"] = {{{"seed", "INT"}, {"steps", "INT"}, {"cfg", "FLOAT"}, {"sampler_name", "STRING"},
                    {"scheduler", "STRING"}, {"denoise", "FLOAT"}, {"model", "MODEL"},
                    {"positive", "CONDITIONING"}, {"negative", "CONDITIONING"}, {"latent_image", "LATENT"}},
                   {"LATENT"},
                   false,
                   [](const Json& in, const Exec&) -> std::string {
                     if (in["seed"].get<std::int64_t>() < 0) return "seed: Value -1 smaller than min of 0";
                     if (in["steps"].get<std::int64_t>() < 1) return "steps: Value smaller than min of 1";
                     double d = in["denoise"].get<double>();
                     if (d < 0 || d > 1) return "denoise: out of range";
                     static const std::set<std::string> samplers{"euler", "dpmpp_2m", "dpmpp_sde", "lcm"};
                     static const std::set<std::string> schedulers{"normal", "karras", "simple"};
                     if (!samplers.count(in["sampler_name"].get<std::string>())) return "sampler_name: value not in list";
                     if (!schedulers.count(in["scheduler"].get<std::string>())) return "scheduler: value not in list";
                     return "";
                   },
                   [](const Args& a, Exec& e, Json&) {
                     const Value& lat = a.v("latent_image");
                     auto seed = static_cast<std::uint64_t>(a.i("seed"));
                     // The key of everything generated below. With a checkpoint "m" and the prompt
                     // "a cat" it is "m|m|a cat": the model's name, then the encoder's, then the
                     // prompt.
                     std::string text = a.v("model").text + "|" + a.v("positive").text;
                     // Starts from a copy, so that what a branch doesn't set, such as the type,
                     // the kind or the length of a sound, passes through unchanged.
                     Value out = lat;
                     if (!lat.kind.empty()) {
                       // The 3D and multi-view latents: the conditioning's picture travels on,
                       // with the seed and the model; every step is reported.
                       const Value& pos = a.v("positive");
                       // Recorded for these latents only; the sound and plain picture branches
                       // leave samplerSteps alone.
                       e.samplerSteps.push_back(static_cast<int>(a.i("steps")));
                       out.seed = seed;
                       out.text = text;
                       out.image = pos.image;
                       out.mask = pos.mask;
                       out.batch = pos.batch;
                       out.colour = pos.colour;
                       return std::vector<Value>{out};
                     }
                     if (lat.audio) {
                       // Model and prompt are folded into the seed because the sound's bytes are
                       // later drawn from the seed alone. Without this, two prompts with the same
                       // seed would save identical files.
                       out.seed = mix(seed ^ fnv(text));
                       return std::vector<Value>{out};
                     }
                     // A picture in the latent decides the size; w and h count only while the
                     // latent is still empty.
                     int w = lat.image.empty() ? lat.w : lat.image.width();
                     int h = lat.image.empty() ? lat.h : lat.image.height();
                     // Guided by a ControlNet: the control picture, tinted.
                     const imgx::Image& hint = a.v("positive").image;
                     // The conditioning's image is empty unless ControlNetApplyAdvanced or another
                     // class has put one there. Without it the pattern comes from seed and text,
                     // with it the shapes come from the control picture and only the colour from
                     // seed and text.
                     imgx::Image gen = hint.empty() ? picture(w, h, seed, text)
                                                    : tinted(hint, w, h, paintColour(seed, text));
                     if (lat.image.empty()) {
                       out.image = gen;
                     } else {
                       double d = a.f("denoise");
                       // Weight 1 everywhere means the whole picture is open to change, which is
                       // the case without a noise mask.
                       imgx::WeightMap m(static_cast<std::size_t>(w) * h, 1.f);
                       // The mask is stored at the latent's w by h, the size SetLatentNoiseMask
                       // gave it, and is brought to the picture's size before it is used.
                       if (!lat.mask.empty()) m = scaleMask(lat.mask, lat.w, lat.h, w, h);
                       // Mask and denoise multiply: a mask weight of 0.5 with a denoise of 0.6
                       // leaves 0.3. A denoise of 0 brings every weight to 0, whatever the mask
                       // says.
                       for (float& x : m) x = static_cast<float>(x * d);
                       // The generated side has alpha 255 throughout, and the source is made
                       // opaque to match, so that its transparency doesn't enter the blend.
                       out.image = imgx::Mix(gen, opaque(lat.image), m);
                     }
                     // The mask is used up here. If it stayed, a second sampler fed with this
                     // latent would be confined to the same area without having been asked to.
                     out.mask.clear();
                     out.w = w;
                     out.h = h;
                     return std::vector<Value>{out};
                   }};
}

// ControlNet: its loader, its type and its application.
void addControlNet(std::map<std::string, NodeClass>& t) {
  t["ControlNetLoader"] = {{{"control_net_name", "STRING"}}, {"CONTROL_NET"}, false, {},
                           [](const Args& a, Exec&, Json&) {
                             return std::vector<Value>{named("CONTROL_NET", a.s("control_net_name"))};
                           }};
  t["SetUnionControlNetType"] = {{{"control_net", "CONTROL_NET"}, {"type", "STRING"}}, {"CONTROL_NET"}, false,
                                 [](const Json& in, const Exec&) -> std::string {
                                   static const std::set<std::string> types{
                                       "auto",   "openpose", "depth", "hed/pidi/scribble/ted",
                                       "canny/lineart/anime_lineart/mlsd", "normal", "segment", "tile", "repaint"};
                                   return types.count(in["type"].get<std::string>()) ? "" : "type: value not in list";
                                 },
                                 [](const Args& a, Exec&, Json&) {
                                   Value v = a.v("control_net");
                                   // The chosen type is appended to the name: loader "u" with type
                                   // "depth" gives "u|depth".
                                   v.text += "|" + a.s("type");
                                   return std::vector<Value>{v};
                                 }};
  // The conditionings carry the control picture along (the sampler paints over it).
  t["ControlNetApplyAdvanced"] = {{{"positive", "CONDITIONING"}, {"negative", "CONDITIONING"},
                                   {"control_net", "CONTROL_NET"}, {"image", "IMAGE"}, {"strength", "FLOAT"},
                                   {"start_percent", "FLOAT"}, {"end_percent", "FLOAT"}, {"vae", "VAE"}},
                                  {"CONDITIONING", "CONDITIONING"},
                                  false,
                                  [](const Json& in, const Exec&) -> std::string {
                                    double st = in["strength"].get<double>();
                                    double s0 = in["start_percent"].get<double>(), s1 = in["end_percent"].get<double>();
                                    if (st < 0 || st > 10) return "strength: out of range";
                                    // Each end is checked on its own, between 0 and 1 inclusive; a
                                    // start later than the end is accepted.
                                    if (s0 < 0 || s0 > 1 || s1 < 0 || s1 > 1) return "percent: out of range";
                                    return "";
                                  },
                                  [](const Args& a, Exec&, Json&) {
                                    Value pos = a.v("positive"), neg = a.v("negative");
                                    // Both conditionings get the picture, though the sampler reads
                                    // only the positive one's. The texts stay as they were, and
                                    // the control net, the strength and the percentages have no
                                    // influence on the pixels.
                                    pos.image = neg.image = a.v("image").image;
                                    return std::vector<Value>{pos, neg};
                                  }};
}

// Decoding, encoding and masking latents; loading, scaling and saving pictures.
void addPictures(std::map<std::string, NodeClass>& t) {
  t["VAEDecode"] = {{{"samples", "LATENT"}, {"vae", "VAE"}}, {"IMAGE"}, false, {},
                    [](const Args& a, Exec& e, Json&) {
                      const Value& lat = a.v("samples");
                      // Validation lets this through because the link's type matches, so it
                      // surfaces as an execution error under this class's name rather than as a
                      // refusal.
                      if (lat.audio) throw std::runtime_error("expected an image latent");
                      // Latents with a kind may hold several views and have a decoder of their
                      // own.
                      if (!lat.kind.empty()) return decodeViews(lat, e);
                      Value v;
                      v.type = "IMAGE";
                      // A latent that never went through a sampler has no image yet and decodes to
                      // plain mid-grey of its size.
                      v.image = lat.image.empty() ? imgx::Image(lat.w, lat.h, {128, 128, 128, 255}) : lat.image;
                      return std::vector<Value>{v};
                    }};
  t["VAEEncode"] = {{{"pixels", "IMAGE"}, {"vae", "VAE"}}, {"LATENT"}, false, {},
                    [](const Args& a, Exec&, Json&) {
                      Value v;
                      v.type = "LATENT";
                      v.image = a.v("pixels").image;
                      // Here w and h count pixels, the same unit EmptyLatentImage uses, so a mask
                      // scaled to them fits the picture exactly.
                      v.w = v.image.width();
                      v.h = v.image.height();
                      return std::vector<Value>{v};
                    }};
  t["SetLatentNoiseMask"] = {{{"samples", "LATENT"}, {"mask", "MASK"}}, {"LATENT"}, false, {},
                             [](const Args& a, Exec&, Json&) {
                               Value v = a.v("samples");
                               const Value& m = a.v("mask");
                               // Fitted to the latent, not the other way round, because the
                               // sampler takes the latent's w and h for the mask's dimensions.
                               v.mask = scaleMask(m.mask, m.w, m.h, v.w, v.h);
                               return std::vector<Value>{v};
                             }};
  t["LoadImage"] = {{{"image", "STRING"}}, {"IMAGE", "MASK"}, false,
                    [](const Json& in, const Exec& e) -> std::string {
                      // An input that wasn't supplied is refused here, which is what lets the run
                      // below look it up with at.
                      return e.inputs.count(in["image"].get<std::string>()) ? "" : "Invalid image file";
                    },
                    [](const Args& a, Exec& e, Json&) {
                      auto img = imgx::Decode(e.inputs.at(a.s("image")));
                      // The name was known but the bytes are no picture. That shows only on
                      // decoding, so it is an execution error.
                      if (!img) throw std::runtime_error("cannot identify image file");
                      Value pic;
                      pic.type = "IMAGE";
                      pic.image = opaque(*img);
                      Value m;
                      m.type = "MASK";
                      m.w = img->width();
                      m.h = img->height();
                      m.mask.resize(static_cast<std::size_t>(m.w) * m.h);
                      // The mask is the inverse of the alpha: opaque pixels give 0, fully
                      // transparent ones 1, and an alpha of 51 gives 1 - 51 / 255 = 0.8. It is
                      // read from the decoded picture, as the one handed on has already lost its
                      // alpha.
                      for (int y = 0; y < m.h; ++y)
                        for (int x = 0; x < m.w; ++x)
                          m.mask[std::size_t(y) * m.w + x] = 1.f - img->pixel(x, y)[3] / 255.f;
                      return std::vector<Value>{pic, m};
                    }};
  t["ImageScale"] = {{{"image", "IMAGE"}, {"upscale_method", "STRING"}, {"width", "INT"}, {"height", "INT"},
                      {"crop", "STRING"}},
                     {"IMAGE"},
                     false,
                     [](const Json& in, const Exec&) -> std::string {
                       static const std::set<std::string> methods{"nearest-exact", "bilinear", "area", "bicubic",
                                                                  "lanczos"};
                       // Method and crop are only validated; the resize below is given nothing but
                       // the new size, so both crop modes yield the same picture.
                       if (!methods.count(in["upscale_method"].get<std::string>())) return "upscale_method: value not in list";
                       auto c = in["crop"].get<std::string>();
                       return c == "disabled" || c == "center" ? "" : "crop: value not in list";
                     },
                     [](const Args& a, Exec&, Json&) {
                       Value v;
                       v.type = "IMAGE";
                       v.image = imgx::Resize(a.v("image").image, static_cast<int>(a.i("width")),
                                              static_cast<int>(a.i("height")));
                       return std::vector<Value>{v};
                     }};
  t["SaveImage"] = {{{"filename_prefix", "STRING"}, {"images", "IMAGE"}}, {}, true, {},
                    [](const Args& a, Exec& e, Json& ui) {
                      const Value& in = a.v("images");
                      ui["images"] = Json::array();
                      // A value holds either one image or a batch. Each picture of a batch is
                      // saved as a file of its own with its own number, and the list keeps the
                      // batch's order.
                      if (in.batch.empty()) {
                        ui["images"].push_back(fileUI(save(e, a.s("filename_prefix"), "png", imgx::EncodePNG(in.image))));
                      } else {
                        for (const auto& img : in.batch)
                          ui["images"].push_back(fileUI(save(e, a.s("filename_prefix"), "png", imgx::EncodePNG(img))));
                      }
                      return std::vector<Value>{};
                    }};
}

// Background removal.
void addBackgroundRemoval(std::map<std::string, NodeClass>& t) {
  t["LoadBackgroundRemovalModel"] = {{{"bg_removal_name", "STRING"}}, {"BG_REMOVAL_MODEL"}, false, {},
                                     [](const Args& a, Exec&, Json&) {
                                       return std::vector<Value>{named("BG_REMOVAL_MODEL", a.s("bg_removal_name"))};
                                     }};
  // The subject: every pixel whose colour is away from the top-left pixel's.
  t["RemoveBackground"] = {{{"image", "IMAGE"}, {"bg_removal_model", "BG_REMOVAL_MODEL"}}, {"MASK"}, false, {},
                           [](const Args& a, Exec&, Json&) {
                             const imgx::Image& img = a.v("image").image;
                             Value m;
                             m.type = "MASK";
                             m.w = img.width();
                             m.h = img.height();
                             m.mask.resize(static_cast<std::size_t>(m.w) * m.h);
                             // Takes the corner for background, so a subject that covers the
                             // top-left pixel turns the result around.
                             const std::uint8_t* bg = img.pixel(0, 0);
                             for (int y = 0; y < m.h; ++y)
                               for (int x = 0; x < m.w; ++x) {
                                 const std::uint8_t* p = img.pixel(x, y);
                                 // The distance is the sum of the three colour differences,
                                 // without alpha. Against white, (247, 247, 247) is 24 away and
                                 // still background, while (246, 247, 247) is 25 away and belongs
                                 // to the subject. The margin absorbs slight noise in the
                                 // background.
                                 int d = std::abs(p[0] - bg[0]) + std::abs(p[1] - bg[1]) + std::abs(p[2] - bg[2]);
                                 m.mask[std::size_t(y) * m.w + x] = d > 24 ? 1.f : 0.f;
                               }
                             return std::vector<Value>{m};
                           }};
  t["MaskToImage"] = {{{"mask", "MASK"}}, {"IMAGE"}, false, {},
                      [](const Args& a, Exec&, Json&) {
                        const Value& m = a.v("mask");
                        Value v;
                        v.type = "IMAGE";
                        v.image = imgx::Image(m.w, m.h);
                        for (int y = 0; y < m.h; ++y)
                          for (int x = 0; x < m.w; ++x) {
                            // Rounded to the nearest level rather than cut off: 0.5 * 255 = 127.5
                            // becomes 128. Weights are expected to lie between 0 and 1, as both
                            // mask-making classes above produce them.
                            auto g = static_cast<std::uint8_t>(std::lround(m.mask[std::size_t(y) * m.w + x] * 255));
                            v.image.set(x, y, {g, g, g, 255});
                          }
                        return std::vector<Value>{v};
                      }};
}

// Sound: decoding and saving.
void addAudio(std::map<std::string, NodeClass>& t) {
  t["VAEDecodeAudio"] = {{{"samples", "LATENT"}, {"vae", "VAE"}}, {"AUDIO"}, false, {},
                         [](const Args& a, Exec&, Json&) {
                           Value v = a.v("samples");
                           if (!v.audio) throw std::runtime_error("expected an audio latent");
                           // Only the type changes. The length and the seed travel on, and
                           // SaveAudioMP3 makes the sound from these two.
                           v.type = "AUDIO";
                           return std::vector<Value>{v};
                         }};
  t["SaveAudioMP3"] = {{{"audio", "AUDIO"}, {"filename_prefix", "STRING"}, {"quality", "STRING"}}, {}, true,
                       [](const Json& in, const Exec&) -> std::string {
                         static const std::set<std::string> q{"V0", "128k", "320k"};
                         return q.count(in["quality"].get<std::string>()) ? "" : "quality: value not in list";
                       },
                       [](const Args& a, Exec& e, Json& ui) {
                         const Value& au = a.v("audio");
                         // The quality is validated but doesn't alter the encoding, so two saves
                         // of one sound differ only in their file names.
                         SavedFile f = save(e, a.s("filename_prefix"), "mp3", mp3(au.seconds, au.seed));
                         ui["audio"] = Json::array({fileUI(f)});
                         return std::vector<Value>{};
                       }};
}

void addBuiltins(std::map<std::string, NodeClass>& t) {
  addLoadersAndLatents(t);
  addSampler(t);
  addControlNet(t);
  addPictures(t);
  addBackgroundRemoval(t);
  addAudio(t);
}

// A function-local static is built on first use, so the lock is ready even if a class is added
// while other globals are still being initialised.
std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}

// The table is filled inside the static's initialiser, which runs once, on the first call. A class
// added through addClass therefore always finds the built-ins in place and isn't overwritten by
// them later.
std::map<std::string, NodeClass>& registry() {
  static std::map<std::string, NodeClass> t = [] {
    std::map<std::string, NodeClass> m;
    addBuiltins(m);
    addObjectBuiltins(m);
    return m;
  }();
  return t;
}

Json validationError(const std::string& message, const std::string& details, Json nodeErrors) {
  // The type follows from the node errors: with none, the prompt as a whole is at fault; otherwise
  // single nodes failed.
  Json err{{"type", nodeErrors.empty() ? "invalid_prompt" : "prompt_outputs_failed_validation"},
           {"message", message},
           {"details", details},
           {"extra_info", Json::object()}};
  return Json{{"error", err}, {"node_errors", nodeErrors}};
}

// FLOAT accepts whole numbers too, so a cfg of 7 is fine, but INT refuses 20.0. A type that isn't
// listed fits nothing.
bool scalarFits(const Json& v, const std::string& type) {
  if (type == "DICT") return v.is_object();
  if (type == "INT") return v.is_number_integer();
  if (type == "FLOAT") return v.is_number();
  if (type == "STRING") return v.is_string();
  if (type == "BOOLEAN") return v.is_boolean();
  return false;
}

// A node's scalar input from the graph; null when it has none of that name.
const Json& scalar(const Json* raw, const std::string& name) {
  // Static, so that the reference returned for a missing input outlives the call.
  static const Json null;
  const Json* m = raw ? support::member(*raw, name) : nullptr;
  return m ? *m : null;
}

bool isScalarType(const std::string& type) {
  return type == "INT" || type == "FLOAT" || type == "STRING" || type == "BOOLEAN" || type == "DICT";
}

}  // namespace

std::int64_t Args::i(const std::string& name) const { return scalar(raw, name).get<std::int64_t>(); }
// A FLOAT input may be a link instead of a literal, in which case the number computed by the
// linked node is used. That is why links are searched before the raw inputs.
double Args::f(const std::string& name) const {
  if (auto it = links.find(name); it != links.end()) return it->second.number;
  return scalar(raw, name).get<double>();
}
std::string Args::s(const std::string& name) const { return scalar(raw, name).get<std::string>(); }

const std::map<std::string, NodeClass>& classes() {
  std::lock_guard lk(registryMu());
  return registry();
}

// A name already in the table is replaced, built-ins included, which lets a test swap in its own
// behaviour for a class.
void addClass(const std::string& name, NodeClass cls) {
  std::lock_guard lk(registryMu());
  registry()[name] = std::move(cls);
}

namespace {

// What is wrong with one node's inputs, as ComfyUI lists it: missing inputs, scalars of the
// wrong type or not among the choices, links to the wrong type, and the class's own check.
Json inputErrors(const Json& prompt, const Json& node, const std::string& cls, const NodeClass& nc,
                 const std::map<std::string, NodeClass>& table, const Exec& exec, const Choices& choices) {
  // A node without inputs is treated as having an empty set, so that each input its class declares
  // is reported as missing instead of the lookup failing.
  const Json& inputs = node.contains("inputs") ? node["inputs"] : Json::object();
  Json errors = Json::array();
  auto bad = [&errors](const std::string& type, const std::string& message, const std::string& details) {
    errors.push_back(Json{{"type", type}, {"message", message}, {"details", details}, {"extra_info", Json::object()}});
  };
  for (const auto& [name, type] : nc.inputs) {
    // Goes by the inputs the class declares. Extra ones in the prompt are not looked at and cause
    // no error.
    if (!inputs.is_object() || !inputs.contains(name)) {
      bad("required_input_missing", "Required input is missing", name);
      continue;
    }
    const Json& v = inputs[name];
    // FLOAT is the one scalar type that may be linked; such a link falls through to the link
    // checks below, where its source must offer a FLOAT output.
    if (isScalarType(type) && !(type == "FLOAT" && isLink(v))) {
      if (!scalarFits(v, type)) bad("invalid_input_type", "Failed to convert an input value to a " + type, name);
      else if (type == "STRING" && choices) {
        // The choices apply to strings alone, and only where the caller supplies a list for this
        // class and input. Without a list any string is accepted.
        if (auto list = choices(cls, name);
            list && std::find(list->begin(), list->end(), v.get<std::string>()) == list->end())
          bad("value_not_in_list", "Value not in list", name + ": '" + v.get<std::string>() + "' not in list");
      }
      continue;
    }
    if (!isLink(v)) {
      bad("invalid_input_type", "Expected a link", name);
      continue;
    }
    std::string from = v[0].get<std::string>();
    auto idx = v[1].get<std::int64_t>();
    const Json* src = prompt.contains(from) ? &prompt[from] : nullptr;
    auto sit = src && src->is_object() ? table.find(src->value("class_type", "")) : table.end();
    // The order matters: the class must be known and the index within its outputs before the type
    // is read. For a CheckpointLoaderSimple, index 2 satisfies a VAE input, index 1 is a CLIP and
    // fails, and index 3 is out of range. An id that isn't in the prompt ends up here as well.
    if (sit == table.end() || idx < 0 || idx >= static_cast<std::int64_t>(sit->second.outputs.size()) ||
        sit->second.outputs[static_cast<std::size_t>(idx)] != type)
      bad("return_type_mismatch", "Return type mismatch between linked nodes", name);
  }
  // Runs only when the checks above found nothing, so a class's check can read its INT and STRING
  // inputs without first testing that they exist.
  if (errors.empty() && nc.check) {
    std::string msg = nc.check(inputs, exec);
    if (!msg.empty()) bad("value_not_valid", msg, msg);
  }
  return errors;
}

}  // namespace

// Ends in one of three ways: a refusal holding the JSON error body, an execution error naming the
// class that failed, or the outputs and saved files. Apart from a cycle, which shows only while
// the graph is being walked, refusals are decided before any node runs.
Outcome execute(const Json& prompt, Exec& exec, const Choices& choices) {
  Outcome out;
  const auto& table = classes();
  if (!prompt.is_object()) {
    out.refusal = support::dumpJson(validationError("Prompt is not an object", "", Json::object()));
    return out;
  }
  // Validation, node by node.
  Json nodeErrors = Json::object();
  std::vector<std::string> outputNodes;
  for (const auto& [id, node] : prompt.items()) {
    std::string cls = node.is_object() ? node.value("class_type", "") : "";
    auto it = table.find(cls);
    // An unknown class ends the validation at once, whereas input errors are gathered over all
    // nodes. A node that isn't an object has the empty class name and is normally caught here too.
    if (it == table.end()) {
      out.refusal = support::dumpJson(validationError("Cannot execute because node " + cls + " does not exist.",
                                                      "Node ID '#" + id + "'", Json::object()));
      return out;
    }
    const NodeClass& nc = it->second;
    if (nc.output) outputNodes.push_back(id);
    Json errors = inputErrors(prompt, node, cls, nc, table, exec, choices);
    if (!errors.empty())
      nodeErrors[id] = Json{{"errors", errors}, {"dependent_outputs", Json::array()}, {"class_type", cls}};
  }
  if (!nodeErrors.empty()) {
    out.refusal = support::dumpJson(validationError("Prompt outputs failed validation", "", nodeErrors));
    return out;
  }
  // Without an output node nothing would be pulled and the run would end empty, so it is refused.
  if (outputNodes.empty()) {
    out.refusal = support::dumpJson(Json{
        {"error", Json{{"type", "prompt_no_outputs"}, {"message", "Prompt has no outputs"}, {"details", ""},
                       {"extra_info", Json::object()}}},
        {"node_errors", Json::array()}});
    return out;
  }

  // Execution: each output node pulls what it needs, each node runs once.
  std::map<std::string, std::vector<Value>> done;
  // Ids whose evaluation has begun; they are never taken out. As done is asked first, an id found
  // here but not there is still waiting for its own inputs, which means it was reached through
  // itself: with A fed by B and B fed by A, the second visit to A throws.
  std::set<std::string> busy;
  // Evaluates a node after its inputs, depth first. It has to be a std::function because the
  // lambda calls itself by name. The returned references stay valid while more nodes are added,
  // since inserting into a std::map doesn't move its elements.
  std::function<const std::vector<Value>&(const std::string&)> eval = [&](const std::string& id)
      -> const std::vector<Value>& {
    if (auto it = done.find(id); it != done.end()) return it->second;
    if (!busy.insert(id).second) throw std::logic_error("cycle");
    const Json& node = prompt[id];
    const std::string cls = node["class_type"].get<std::string>();
    const NodeClass& nc = table.at(cls);
    Args args;
    args.raw = &node["inputs"];
    for (const auto& [name, type] : nc.inputs)
      if (!isScalarType(type) || isLink(node["inputs"][name])) {
        // Linked inputs are resolved to the source's output value. Validation has already
        // confirmed the index, so the cast and the lookup can't miss. Plain scalars are left in
        // the raw inputs, where Args reads them.
        const Json& l = node["inputs"][name];
        args.links[name] = eval(l[0].get<std::string>())[static_cast<std::size_t>(l[1].get<std::int64_t>())];
      }
    Json ui = Json::object();
    try {
      done[id] = nc.run(args, exec, ui);
    } catch (const std::logic_error&) {
      throw;
    } catch (const std::exception& e) {
      // Puts the class name before the message, parted by a control character that is split off
      // again below. A failure further up the graph arises in the eval calls above, outside this
      // try, so it keeps the name of the node that really failed and isn't wrapped twice.
      throw std::runtime_error(cls + "\x1f" + e.what());
    }
    // Keyed by node id, and for output nodes only; what other classes write to ui is dropped.
    if (nc.output) out.outputs[id] = ui;
    return done[id];
  };
  try {
    // Nodes that no output node depends on have been validated but are never run.
    for (const auto& id : outputNodes) eval(id);
  } catch (const std::logic_error&) {
    out.refusal = support::dumpJson(validationError("Graph has a cycle", "", Json::object()));
    return out;
  } catch (const std::runtime_error& e) {
    std::string what = e.what();
    auto sep = what.find('\x1f');
    // For "LoadImage", the separator and "cannot identify image file" this gives the class and the
    // message as two parts. If there is no separator, the whole text serves as both.
    out.error = {what.substr(0, sep), sep == std::string::npos ? what : what.substr(sep + 1)};
    // An output node may have finished before another failed. Its entry is dropped, and the files
    // aren't handed over either, so a failed run shows no partial result.
    out.outputs = Json::object();
    return out;
  }
  out.files = std::move(exec.saved);
  return out;
}

// Diagonal stripes over a soft gradient, fully determined by size, seed and text, so a test can
// compute the picture it expects and compare. Different bits of one hash choose the base colour,
// the stripe width and the slant.
imgx::Image picture(int w, int h, std::uint64_t seed, std::string_view text) {
  std::uint64_t k = mix(seed ^ fnv(text));
  const int r0 = static_cast<int>(k & 0xFF), g0 = static_cast<int>((k >> 8) & 0xFF),
            b0 = static_cast<int>((k >> 16) & 0xFF);
  // Stripes are 8 to 47 pixels wide, and each row shifts them by 1 to 5 pixels.
  const int period = 8 + static_cast<int>((k >> 24) % 40);
  const int slope = 1 + static_cast<int>((k >> 32) % 5);
  imgx::Image img = imgx::Image::uninitialized(w, h);
  for (int y = 0; y < h; ++y) {
    std::uint8_t* p = img.rowRel(y);
    for (int x = 0; x < w; ++x) {
      // Alternates between 0 and 1 from stripe to stripe. With a period of 8 and a slope of 1, row
      // 0 has band 0 for x from 0 to 7 and band 1 from 8 to 15; in row 1 the change comes one
      // pixel earlier, at x = 7.
      int band = ((x + y * slope) / period) & 1;
      int ramp = x * 48 / std::max(w, 1);
      // Sums above 255 wrap around instead of being capped: 230 + 60 + 10 = 300 becomes 44. That
      // keeps stripes distinct even on a bright base colour.
      p[x * 4 + 0] = static_cast<std::uint8_t>((r0 + band * 60 + ramp) & 0xFF);
      p[x * 4 + 1] = static_cast<std::uint8_t>((g0 + band * 40 + y * 48 / std::max(h, 1)) & 0xFF);
      p[x * 4 + 2] = static_cast<std::uint8_t>((b0 + band * 20) & 0xFF);
      p[x * 4 + 3] = 255;
    }
  }
  return img;
}

// Uses the same key as picture. Each channel lies between 80 and 80 + 175 = 255, so the strokes of
// a control picture tinted with it stay visible against black.
imgx::RGBA paintColour(std::uint64_t seed, std::string_view text) {
  std::uint64_t k = mix(seed ^ fnv(text));
  return {static_cast<std::uint8_t>(80 + k % 176), static_cast<std::uint8_t>(80 + (k >> 8) % 176),
          static_cast<std::uint8_t>(80 + (k >> 16) % 176), 255};
}

// The length is rounded up to whole frames, with at least one: 1 second needs 48000 / 1152 =
// 41.67, so 42 frames or 8064 bytes, and 0 seconds still gives a single frame.
std::string mp3(double seconds, std::uint64_t seed) {
  // MPEG-1 Layer III, 64 kbit/s, 48 kHz, mono: 192-byte frames of 1152 samples (24 ms).
  // Side information all zero (no main data: silence); the rest of each frame is
  // ancillary bytes drawn from the seed, so different seeds give different files.
  const int frames = std::max(1, static_cast<int>(std::ceil(seconds * 48000.0 / 1152.0)));
  std::string out;
  out.reserve(static_cast<std::size_t>(frames) * 192);
  std::uint64_t r = seed;
  for (int f = 0; f < frames; ++f) {
    std::string frame(192, '\0');
    frame[0] = static_cast<char>(0xFF);
    frame[1] = static_cast<char>(0xFB);
    frame[2] = static_cast<char>(0x54);
    frame[3] = static_cast<char>(0xC0);
    // Starts after the 4 header bytes and the 17 bytes of side information a mono frame has, which
    // must stay zero for the frame to be silent.
    for (std::size_t i = 4 + 17; i < frame.size(); ++i) {
      r = mix(r);
      // The top bit is cleared so that no filler byte can be 0xFF, which a decoder looking for the
      // start of a frame could mistake for a header.
      frame[i] = static_cast<char>(r & 0x7F);
    }
    out += frame;
  }
  return out;
}

}  // namespace brisvane::testsupport::comfynodes
