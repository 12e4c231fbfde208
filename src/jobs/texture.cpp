/*
 * Validates a texture job, then paints its pictures one at a time through ComfyUI. ParseTexture
 * fills in defaults and refuses bad parameters, and RunTexture takes each picture from first image
 * to delivery before the next begins. The three passes share one base graph, textureBase, and each
 * gives the sampler its own starting latent and reads the result from node "9". The first pass
 * must succeed, while a failed detail or seam pass only costs that improvement, unless the token
 * has ended. The prompt tables also serve as the lists of accepted sorts and styles, and the seam
 * masks are shared between calls behind a mutex.
 */
#include "jobs/texture.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "jobs/text.hpp"
#include "support/json.hpp"
#include "support/strings.hpp"

namespace brisvane::jobs {

using support::format;

namespace {

struct Entry {
  std::string_view key, text;
};

// The keys are also the accepted values of `sort`: ParseTexture refuses one that find does not
// meet here. A new entry needs the array size raised with it.
constexpr std::array<Entry, 5> kSortPrompts{{
    {"floor", "seamless texture, top-down orthographic view, flat even lighting, no shadows, tabletop battle map floor"},
    {"top", "seamless texture, top-down orthographic view, flat even lighting, no shadows, rough surface"},
    {"wall", "seamless texture, straight-on front orthographic view, flat even lighting, no shadows"},
    {"free", ""},
    {"object",
     "single isolated object, the whole object fully visible and centered, front view, plain pure white background, "
     "soft even studio lighting, no shadow on the ground, game asset"},
}};

constexpr std::array<Entry, 5> kStylePrompts{{
    {"classic", "photorealistic, highly detailed, realistic materials"},
    {"cartoon", "hand-painted stylized fantasy game texture, clean simple shapes, bold saturated colors, cel shaded"},
    {"ink", "hand-drawn illustration, clean ink linework, flat muted colors, light values"},
    {"watercolor", "watercolor painting, soft pigment washes, visible paper grain, gentle muted colors"},
    {"parchment", "hand-drawn illustration, sepia ink linework, muted earthy brown tones"},
}};

// Used instead of kStylePrompts when the sort is "object". ParseTexture checks a style against
// kStylePrompts alone, so both tables must hold the same keys; a style absent here would be
// accepted and then add no style text.
constexpr std::array<Entry, 5> kObjectStylePrompts{{
    {"classic", "realistic, detailed materials"},
    {"cartoon", "stylized hand-painted game asset, bold saturated colors"},
    {"ink", "stylized hand-painted game asset, muted colors"},
    {"watercolor", "stylized hand-painted game asset, soft muted colors"},
    {"parchment", "stylized hand-painted game asset, muted earthy colors"},
}};

constexpr std::string_view kObjectNegative =
    "multiple objects, cropped, cut off, out of frame, scene, room, floor, ground, table surface, background "
    "scenery, cast shadow, reflection, text, watermark, logo, frame, border, person, hands, blurry, lowres";
constexpr std::string_view kClassicNegative =
    "perspective, vanishing point, horizon, sky, vignette, border, frame, text, watermark, signature, logo, people, "
    "character, creature, furniture, blurry, lowres, jpeg artifacts, harsh shadows, spotlight";
// Appended to kClassicNegative for the drawn styles only, since "classic" asks for a
// photorealistic look that these words would push away.
constexpr std::string_view kStyledNegativeTail = ", photo, photorealistic, 3d render";

// The pointer goes into the table itself, so it stays valid only as long as the table does; the
// tables above are constants and last for the whole program. An unknown key gives nullptr.
const Entry* find(const auto& table, std::string_view key) {
  for (const auto& e : table)
    if (e.key == key) return &e;
  return nullptr;
}

// Stage of one picture: where it begins within the picture's share of the job, and its span.
struct Stage {
  const char* step;
  double start;
  double span;
};
// Starts and spans are fractions of one picture's share. The seam span runs up to 1.0 while the
// upload mark sits at 0.97, so the raw figures can step back; prepareTexture wraps its callback in
// forwardOnly.
constexpr Stage kImage{"image", 0, 0.5}, kDetail{"detail", 0.5, 0.3}, kSeams{"seams", 0.8, 0.2},
    kUpload{"upload", 0.97, 0};

// The second picture of two (i = 1) entering the detail pass gives (0.5 + 1) * 100 / 2 = 75.
int stagePct(const Stage& st, int i, int count) { return static_cast<int>((st.start + i) * 100 / count); }

// Spreads the sampler's own counter over the stage's span. Step 10 of 20 in the image pass of the
// first of two pictures gives (0 + 0 + 10 * 0.5 / 20) * 100 / 2 = 12.5, cut to 12. The stage and
// the counters are captured by value, so the callback does not depend on this call's arguments.
comfy::Progress stageProgress(const Progress& progress, const Stage& st, int i, int count) {
  return passProgress(progress, st.step, [st, i, count](long long value, long long max) {
    return static_cast<int>((i + st.start + static_cast<double>(value) * st.span / static_cast<double>(max)) * 100 /
                            count);
  });
}

void report(const Progress& progress, const Stage& st, int i, int count) {
  if (progress) progress(stagePct(st, i, count), st.step);
}

}  // namespace

// Looks for the name fragments anywhere in the checkpoint name, whatever the case. Few-step
// checkpoints get 8 steps and a low cfg of 2, the others 28 steps and a cfg of 6.
Preset presetFor(std::string_view checkpoint) {
  std::string lower = support::lower(std::string(checkpoint));
  for (const char* fast : {"turbo", "lightning", "hyper", "lcm"})
    if (lower.find(fast) != std::string::npos) return {8, "dpmpp_sde", "karras", 2};
  return {28, "dpmpp_2m", "karras", 6};
}

// Defaults are settled before the checks, so an omitted style passes as "classic" and an object is
// never sent to the seam pass, even if the job asked for it. The flag given to JobError says
// whether another attempt makes sense: false for parameters that would fail again anywhere, true
// for a checkpoint that is merely not lent by this worker.
Result<protocol::TextureParams> ParseTexture(std::string_view raw, const std::vector<std::string>& lent) {
  auto dec = decodePrompted<protocol::TextureParams>(raw);
  if (!dec) return dec;
  protocol::TextureParams p = std::move(*dec);
  if (p.style.empty()) p.style = "classic";
  if (p.sort == "object") p.seamless = false;
  if (p.prompt.empty()) return std::unexpected(JobError("description vide", false));
  // The limit counts code points, not bytes: 1000 accented letters of two bytes each still pass.
  if (codePoints(p.prompt) > 1000 || codePoints(p.negative) > 1000)
    return std::unexpected(JobError("description trop longue", false));
  if (!find(kSortPrompts, p.sort)) return std::unexpected(JobError("sorte de texture inconnue", false));
  if (!find(kStylePrompts, p.style)) return std::unexpected(JobError("style inconnu", false));
  if (p.size != 512 && p.size != 768 && p.size != 1024)
    return std::unexpected(JobError("taille non prise en charge", false));
  if (p.count < 1 || p.count > 4) return std::unexpected(JobError("nombre d'images hors limites", false));
  if (std::find(lent.begin(), lent.end(), p.model) == lent.end())
    return std::unexpected(JobError(format("checkpoint non prêté ici : %s", p.model.c_str()), true));
  return p;
}

// The positive prompt is the user's text, then the sort's, then the style's, joined with ", "; an
// empty part is skipped so that no stray comma is left.
std::pair<std::string, std::string> texturePrompts(const protocol::TextureParams& p) {
  std::string positive(trimSpace(p.prompt));
  auto add = [&positive](std::string_view part) {
    if (part.empty()) return;
    positive += ", ";
    positive += part;
  };
  if (const Entry* k = find(kSortPrompts, p.sort)) add(k->text);
  if (const Entry* s = find(p.sort == "object" ? kObjectStylePrompts : kStylePrompts, p.style)) add(s->text);

  // A negative prompt from the user replaces the built-in one entirely. Otherwise the object sort
  // is tested first, because its list bans scenery whatever the style.
  std::string negative(trimSpace(p.negative));
  if (negative.empty()) {
    if (p.sort == "object") negative = kObjectNegative;
    else if (p.style == "classic") negative = kClassicNegative;
    else negative = std::string(kClassicNegative) + std::string(kStyledNegativeTail);
  }
  return {positive, negative};
}

std::string_view objectStylePrompt(std::string_view style) {
  const Entry* e = find(kObjectStylePrompts, style);
  return e ? e->text : std::string_view();
}

// Seven tenths of the steps, with a floor of 12: a preset of 28 gives 196 / 10 = 19, and a preset
// of 8 gives 5, raised to 12.
int detailSteps(int steps) {
  int s = steps * 7 / 10;
  return s < 13 ? 12 : s;
}

// The accepted sizes come out exact: 512 gives 768, 768 gives 1152 and 1024 gives 1536. Another
// side is rounded down, so 600 gives 900 and then 896.
int detailSide(int side) { return static_cast<int>(side * 1.5) / 64 * 64; }

// A ninth of the width, at least 24: 1024 gives 113 and 512 gives 56, while 200 would give 22 and
// is raised to 24.
int seamRadius(int width) {
  int r = width / 9;
  return r < 25 ? 24 : r;
}

// The result is not runnable yet: sampler "3" has no latent_image, and each caller must set it.
// The loader "4" gives the model on output 0, the text encoder on 1 and the VAE on 2, which the
// links rely on. Node "9" is the output RunTexture and the passes ask for, so its id must not
// change, and the ids 1, 2, 5, 10 and 11 are left for the passes.
GraphBuilder textureBase(const Sampling& s) {
  using L = GraphBuilder;
  GraphBuilder g;
  g.node("4", "CheckpointLoaderSimple", {{"ckpt_name", s.checkpoint}});
  g.node("6", "CLIPTextEncode", {{"text", s.positive}, {"clip", L::link("4", 1)}});
  g.node("7", "CLIPTextEncode", {{"text", s.negative}, {"clip", L::link("4", 1)}});
  g.node("3", "KSampler",
         {{"seed", s.seed},
          {"steps", s.steps},
          {"cfg", s.cfg},
          {"sampler_name", s.sampler},
          {"scheduler", s.scheduler},
          {"denoise", s.denoise},
          {"model", L::link("4", 0)},
          {"positive", L::link("6", 0)},
          {"negative", L::link("7", 0)}});
  g.node("8", "VAEDecode", {{"samples", L::link("3", 0)}, {"vae", L::link("4", 2)}});
  g.node("9", "SaveImage", {{"filename_prefix", "brisvane/texture"}, {"images", L::link("8", 0)}});
  return g;
}

comfy::Graph imageGraph(const Sampling& s, int size) {
  GraphBuilder g = textureBase(s);
  fromEmptyLatent(g, size, size);
  return g.take();
}

void fromEmptyLatent(GraphBuilder& g, int width, int height) {
  g.node("5", "EmptyLatentImage", {{"width", width}, {"height", height}, {"batch_size", 1}});
  g.set("3", "latent_image", GraphBuilder::link("5", 0));
}

// Repaints the picture at a larger size and shrinks the result: a 1024 picture is sampled at 1536
// and saved at 1024 again. Saving node "9" is therefore moved from the decoder "8" to the scaler
// "11".
comfy::Graph detailGraph(const Sampling& s, const std::string& uploaded, int width, int height) {
  using L = GraphBuilder;
  GraphBuilder g = textureBase(s);
  g.node("1", "LoadImage", {{"image", uploaded}});
  g.node("2", "ImageScale", imageScale(L::link("1", 0), "lanczos", detailSide(width), detailSide(height)));
  g.node("10", "VAEEncode", {{"pixels", L::link("2", 0)}, {"vae", L::link("4", 2)}});
  g.set("3", "latent_image", L::link("10", 0));
  g.node("11", "ImageScale", imageScale(L::link("8", 0), "lanczos", width, height));
  g.set("9", "images", L::link("11", 0));
  return g.take();
}

// The picture is sampled at its own size. LoadImage's output 1 is a mask taken from the
// transparency, so the hole cut by seamInput is what the sampler repaints; SetLatentNoiseMask
// holds the rest of the latent.
comfy::Graph seamGraph(const Sampling& s, const std::string& uploaded) {
  using L = GraphBuilder;
  GraphBuilder g = textureBase(s);
  g.node("1", "LoadImage", {{"image", uploaded}});
  g.node("10", "VAEEncode", {{"pixels", L::link("1", 0)}, {"vae", L::link("4", 2)}});
  g.node("11", "SetLatentNoiseMask", {{"samples", L::link("10", 0)}, {"mask", L::link("1", 1)}});
  g.set("3", "latent_image", L::link("11", 0));
  return g.take();
}

// The size is forced because the callers go on with the original dimensions: seamMix combines this
// picture with a rolled one and a mask made for w × h.
Result<imgx::Image> passOutput(std::string_view bytes, int w, int h) {
  auto img = imgx::Decode(bytes);
  if (!img) return std::unexpected(img.error());
  return imgx::Resize(*img, w, h);
}

// The radius depends on the width alone, so width and height are enough as the key. A mask dropped
// from the list stays alive for those who still hold its pointer.
std::shared_ptr<const imgx::WeightMap> seamMask(int width, int height) {
  constexpr std::size_t kKept = 3;
  struct Entry {
    int w, h;
    std::shared_ptr<const imgx::WeightMap> mask;
  };
  static std::mutex mu;
  static std::vector<Entry> kept;  // most recently used last
  {
    std::lock_guard lk(mu);
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (it->w == width && it->h == height) {
        // Copied before the erase, which invalidates the iterator, then put back at the end as the
        // most recently used.
        Entry e = *it;
        kept.erase(it);
        kept.push_back(e);
        return e.mask;
      }
  }
  // Computed outside the lock, so a slow blur does not hold up callers whose size is already kept.
  auto mask = std::make_shared<const imgx::WeightMap>(imgx::CrossMask(width, height, seamRadius(width)));
  std::lock_guard lk(mu);
  if (kept.size() >= kKept) kept.erase(kept.begin());
  kept.push_back({width, height, mask});
  return mask;
}

// The mask follows the rolled picture's coordinates, where the former edges meet inside the frame.
// The rolled copy is kept for seamMix, which needs the untouched pixels.
SeamInput seamInput(const imgx::Image& img) {
  SeamInput in;
  in.rolled = imgx::Roll(img);
  in.mask = seamMask(img.width(), img.height());
  in.png = imgx::WithHole(in.rolled, *in.mask);
  return in;
}

// Nothing rolls the picture back afterwards: the delivered tile stays shifted, which makes no
// difference once it is repeated.
imgx::Image seamMix(const imgx::Image& out, const SeamInput& in) { return imgx::Mix(out, in.rolled, *in.mask); }

Encoded encodeTexture(const imgx::Image& img) { return {imgx::EncodeJPEG(img, 90), imgx::ThumbJPEG(img)}; }

namespace {

// The detail pass; nothing when it failed for a reason other than the end of the token.
Result<std::optional<imgx::Image>> refine(comfy::Client& client, const support::Token& tok, Sampling s,
                                          const imgx::Image& img, const comfy::Progress& progress) {
  const int w = img.width(), h = img.height();
  // Decides what a failure means: one tied to the token ends the job, with the token's own error
  // when it is cancelled, and any other gives an empty optional so that the caller keeps its
  // picture.
  auto give = [&tok](const Error& e) -> Result<std::optional<imgx::Image>> {
    if (ctxErr(tok, e)) return std::unexpected(tok.cancelled() ? tok.err() : e);
    return std::nullopt;
  };
  auto name = client.UploadTo(tok, "", ownUploadName("brisvane_ref", s.seed, ".png"),
                              imgx::EncodePNG(img));
  if (!name) return give(name.error());
  auto out = client.RunOutputs(tok, detailGraph(s, *name, w, h), {"9"}, progress);
  if (!out) return give(out.error());
  auto refined = passOutput(out->at("9"), w, h);
  if (!refined) return give(refined.error());
  return std::optional<imgx::Image>(std::move(*refined));
}

// The seam pass; nothing when it failed for a reason other than the end of the token.
Result<std::optional<imgx::Image>> fixSeams(comfy::Client& client, const support::Token& tok, const Sampling& s,
                                            const imgx::Image& img, const comfy::Progress& progress) {
  auto give = [&tok](const Error& e) -> Result<std::optional<imgx::Image>> {
    if (ctxErr(tok, e)) return std::unexpected(tok.cancelled() ? tok.err() : e);
    return std::nullopt;
  };
  SeamInput in = seamInput(img);
  auto name = client.UploadTo(tok, "", ownUploadName("brisvane_seam", s.seed, ".png"), in.png);
  if (!name) return give(name.error());
  auto out = client.RunOutputs(tok, seamGraph(s, *name), {"9"}, progress);
  if (!out) return give(out.error());
  auto painted = passOutput(out->at("9"), img.width(), img.height());
  if (!painted) return give(painted.error());
  return std::optional<imgx::Image>(seamMix(*painted, in));
}

}  // namespace

Result<> RunTexture(const support::Token& tok, const std::string& comfyURL, const Progress& progress,
                    const Deliver& deliver, const protocol::TextureParams& p) {
  auto client = comfy::Client::New(comfyURL);
  auto [positive, negative] = texturePrompts(p);
  const Preset preset = presetFor(p.model);
  // A negative seed would be refused by the sampler on every worker: it is drawn instead.
  const std::int64_t base = p.seed && *p.seed >= 0 ? *p.seed : randomSeed((std::int64_t{1} << 31) - 1);
  const int count = p.count;
  if (count < 1) return {};

  for (int i = 0; i < count; ++i) {
    const std::int64_t s = seedPlus(base, std::int64_t{7919} * i);
    // Filled by position, in the order of Sampling, where cfg and denoise come before the sampler
    // names; Preset has a different order. A denoise of 1 paints from pure noise.
    Sampling smp{p.model, positive, negative, s, preset.steps, preset.cfg, 1, preset.sampler, preset.scheduler};

    report(progress, kImage, i, count);
    auto out = client->RunOutputs(tok, imageGraph(smp, p.size), {"9"}, stageProgress(progress, kImage, i, count));
    if (!out) return std::unexpected(comfyFail(tok, out.error()));
    auto decoded = imgx::Decode(out->at("9"));
    // There is no earlier picture to fall back on here, so an unreadable image fails the job, with
    // another attempt allowed.
    if (!decoded) return std::unexpected(JobError("image illisible de ComfyUI", true));
    imgx::Image img = std::move(*decoded);

    report(progress, kDetail, i, count);
    Sampling det = smp;
    // The passes use offsets 0, 1 and 2 from the picture's seed, while pictures are 7919 apart, so
    // the offsets of a job's passes do not meet.
    det.seed = seedPlus(s, 2);
    det.steps = detailSteps(preset.steps);
    // Low enough to keep the composition and redo only the fine texture; the seam pass uses 0.75
    // because its band must be painted anew.
    det.denoise = 0.35;
    auto refined = refine(*client, tok, det, img, stageProgress(progress, kDetail, i, count));
    if (!refined) return std::unexpected(refined.error());
    if (*refined) img = std::move(**refined);

    std::string seams = "none";
    if (p.seamless) {
      report(progress, kSeams, i, count);
      Sampling seam = smp;
      seam.seed = seedPlus(s, 1);
      seam.denoise = 0.75;
      auto fixed = fixSeams(*client, tok, seam, img, stageProgress(progress, kSeams, i, count));
      if (!fixed) return std::unexpected(fixed.error());
      if (*fixed) {
        img = std::move(**fixed);
        seams = "inpaint";
      } else {
        // img is still the unrolled picture here, as fixSeams works on its own copy.
        img = imgx::BlendTileable(img, 0.25);
        seams = "blend";
      }
    }
    if (tok.cancelled()) return std::unexpected(tok.err());

    report(progress, kUpload, i, count);
    Encoded enc = encodeTexture(img);
    std::map<std::string, std::string> meta{
        {"prompt", p.prompt},          {"model", p.model},         {"seed", std::to_string(s)},
        {"kind", p.sort},              {"style", p.style},         {"size", std::to_string(p.size)},
        {"seams", seams},              {"steps", std::to_string(preset.steps)},
        {"cfg", numberText(preset.cfg)},
    };
    // An error from deliver stops the remaining pictures; those already delivered are not undone.
    if (auto r = deliver(i, enc.jpeg, enc.thumb, meta); !r) return r;
  }
  return {};
}

namespace {

// Parameters are checked here, before anything runs, and the closure carries its own copy of them.
// The ids list belongs to one run; deliver may refer to it because RunTexture calls it before
// returning.
Result<Prepared> prepareTexture(const Intake& in) {
  auto p = ParseTexture(in.job.params, in.lentModels);
  if (!p) return std::unexpected(p.error());
  Prepared out;
  out.model = p->model;
  out.run = [params = *p](RunContext& rc) -> Result<std::string> {
    std::vector<std::int64_t> ids;
    Deliver deliver = [&rc, &ids](int, const std::string& jpeg, const std::string& thumb,
                                  const std::map<std::string, std::string>& meta) -> Result<> {
      auto id = rc.upload(Upload{"image/jpeg", jpeg, thumb, "image/jpeg", meta});
      if (!id) {
        if (rc.tok.cancelled()) return std::unexpected(rc.tok.err());
        // Once a picture is stored the job has given something: another attempt would redo it.
        return std::unexpected(JobError(id.error().msg, ids.empty()));
      }
      ids.push_back(*id);
      return {};
    };
    if (auto r = RunTexture(rc.tok, rc.cfg.comfy_url, forwardOnly(rc.progress), deliver, params); !r)
      return std::unexpected(r.error());
    return filesDone(ids);
  };
  return out;
}

std::vector<std::string> textureTexts(const protocol::TextureParams& p) { return {p.prompt, p.negative}; }

}  // namespace

// The limit is fixed, unlike that of the text kinds, which comes from the configuration.
const Kind kTextureKind{.id = kinds::kTextures, .order = 2, .limit = fixedLimit<570>, .prepare = prepareTexture,
                        .texts = paramTexts<protocol::TextureParams, textureTexts>};

}  // namespace brisvane::jobs
