/*
 * Cuts the subject out of a picture using a mask computed by ComfyUI. The run uploads the picture,
 * then gets back both the mask and the picture as ComfyUI loaded it, and the pixels are composed
 * locally: mask as alpha, crop to the subject, cap on the size, PNG encoding. The mask nodes are
 * built apart from the full graph so that other graphs can extend them. Results with almost no
 * subject or almost no background are refused as final errors, while failures of ComfyUI may be
 * retried.
 */
#include "jobs/bgremove.hpp"

#include <algorithm>

#include "jobs/comfyjob.hpp"
#include "jobs/picture.hpp"
#include "support/strings.hpp"

namespace brisvane::jobs {

using support::format;

// One pass over the pixels builds the picture, sums the alpha and finds the subject's box; the
// checks, the crop and the scaling then work from those.
Result<Cutout> cutout(const imgx::Image& source, const imgx::Image& maskIn) {
  const imgx::Image src = imgx::ToNRGBA(source);
  const int W = src.width(), H = src.height();
  // Both pictures must have the same size and origin (0, 0), since the loop reads them with the
  // same x and y. A mask of another size is stretched to the source.
  const imgx::Image mask = maskIn.width() == W && maskIn.height() == H ? imgx::ToNRGBA(maskIn)
                                                                        : imgx::Resize(maskIn, W, H);
  imgx::Image out = imgx::Image::uninitialized(W, H);
  std::uint64_t sum = 0;
  // Starts as an inverted, empty box; right stays −1 if no pixel reaches the threshold.
  int left = W, right = -1, top = H, bottom = -1;
  for (int y = 0; y < H; ++y) {
    const std::uint8_t* s = src.rowRel(y);
    const std::uint8_t* m = mask.rowRel(y);
    std::uint8_t* o = out.rowRel(y);
    for (int x = 0; x < W; ++x) {
      // The mask's red channel replaces the source's own alpha, which is dropped.
      const std::uint8_t a = m[x * 4];
      o[x * 4 + 0] = s[x * 4 + 0];
      o[x * 4 + 1] = s[x * 4 + 1];
      o[x * 4 + 2] = s[x * 4 + 2];
      o[x * 4 + 3] = a;
      sum += a;
      // Alpha below 9 is too faint to widen the crop, though it still counts towards the coverage.
      if (a >= 9) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  // Mean alpha as a share of the picture, from 0 to 1: a half-transparent pixel counts as about
  // half a pixel.
  const double coverage = static_cast<double>(sum) / 255.0 / (static_cast<double>(W) * H);
  if (coverage > 0.85)
    return std::unexpected(JobError("le sujet occupe presque toute l'image : rien à détourer", false));
  // The box test is needed as well as the coverage: a mask of 8 everywhere covers 8 / 255 ≈ 0.031,
  // which passes, yet has no box to crop to.
  if (coverage < 0.005 || right < 0) return std::unexpected(JobError("aucun sujet trouvé dans l'image", false));

  // The margin is 2 % of the longer side, rounded down: 20 pixels for 1024, none below 50. The
  // right and bottom edges of the crop are exclusive, hence the + 1, and all four are clamped to
  // the picture.
  const int m = std::max(W, H) / 50;
  imgx::Rect crop{std::max(0, left - m), std::max(0, top - m), std::min(W, right + m + 1), std::min(H, bottom + m + 1)};
  imgx::Image result = imgx::ToNRGBA(out.sub(crop));
  const int cw = result.width(), ch = result.height();
  if (cw > kMaxCutoutSide || ch > kMaxCutoutSide) {
    const int longer = std::max(cw, ch);
    // The shorter side follows in proportion: 3000 × 1500 becomes 2048 × 1024. It is kept at 1 or
    // more so that a very thin cut-out does not vanish.
    const int other = std::max(1, static_cast<int>(static_cast<long long>(std::min(cw, ch)) * kMaxCutoutSide / longer));
    result = cw >= ch ? imgx::Resize(result, kMaxCutoutSide, other) : imgx::Resize(result, other, kMaxCutoutSide);
  }
  return Cutout{imgx::EncodePNGBest(result), imgx::ThumbPNG(result), result.width(), result.height()};
}

// Returns the builder rather than a finished graph so that callers can add nodes. Ids "1" to "5"
// are taken, and callers link to them by name.
GraphBuilder bgMaskNodes(const std::string& uploaded, const std::string& model, const std::string& prefix) {
  using L = GraphBuilder;
  GraphBuilder g;
  g.node("1", "LoadImage", {{"image", uploaded}});
  g.node("2", "LoadBackgroundRemovalModel", {{"bg_removal_name", model}});
  g.node("3", "RemoveBackground", {{"image", L::link("1", 0)}, {"bg_removal_model", L::link("2", 0)}});
  g.node("4", "MaskToImage", {{"mask", L::link("3", 0)}});
  g.node("5", "SaveImage", {{"filename_prefix", prefix}, {"images", L::link("4", 0)}});
  return g;
}

comfy::Graph bgRemovalGraph(const std::string& uploaded, const std::string& model) {
  GraphBuilder g = bgMaskNodes(uploaded, model, "brisvane/detourage_masque");
  // Saves the loaded picture again, so the colours come from the same pixels the mask was computed
  // on.
  g.node("6", "SaveImage", {{"filename_prefix", "brisvane/detourage_source"}, {"images", GraphBuilder::link("1", 0)}});
  return g.take();
}

Result<Cutout> RunBgRemoval(const support::Token& tok, const std::string& comfyURL, const std::string& model,
                            std::string_view picture, const Progress& progress) {
  auto report = [&progress](int pct, const char* step) {
    if (progress) progress(pct, step);
  };
  // What ComfyUI could not read on any worker is refused here, before it is sent.
  if (auto ok = checkPicture(picture); !ok) return std::unexpected(ok.error());
  auto client = comfy::Client::New(comfyURL);
  report(5, "upload");
  // A random 63-bit number keeps simultaneous jobs from overwriting each other's upload.
  const std::string name =
      format("brisvane_bg_%lld.png", static_cast<long long>(randomSeed(0x7FFF'FFFF'FFFF'FFFFll)));
  auto uploaded = client->UploadTo(tok, "", name, std::string(picture));
  if (!uploaded) return std::unexpected(comfyFail(tok, uploaded.error()));

  report(15, "cutout");
  auto out = client->RunOutputs(tok, bgRemovalGraph(*uploaded, model), {"5", "6"},
                                passProgress(progress, "cutout", [](long long value, long long max) {
                                  // Covers 15 to 85 percent: step 5 of 10 gives 50. passProgress
                                  // guarantees a max of at least 1, so the division is defined.
                                  return static_cast<int>(15 + value * 70 / max);
                                }));
  if (!out) return std::unexpected(comfyFail(tok, out.error()));
  auto mask = imgx::Decode(out->at("5"));
  auto source = imgx::Decode(out->at("6"));
  if (!mask || !source) return std::unexpected(JobError("images illisibles de ComfyUI", true));
  report(90, "upload");
  return cutout(*source, *mask);
}

namespace {

Result<Prepared> prepareBgRemoval(const Intake& in) {
  auto p = decodeParams<protocol::BgRemovalParams>(in.job.params);
  if (!p) return std::unexpected(p.error());
  // The input must be a file path of the worker API, not a full address or another route; this is
  // checked before any download.
  if (!p->input.starts_with("/api/worker/files/"))
    return std::unexpected(JobError("adresse d'entrée invalide", false));
  Prepared out;
  out.model = p->name;
  // With no model lent, preparing still succeeds and the run itself reports the retryable error.
  const std::string model = in.lentModels.empty() ? std::string() : in.lentModels.front();
  out.run = [params = *p, model](RunContext& rc) -> Result<std::string> {
    if (model.empty()) return std::unexpected(JobError("aucun modèle de détourage prêté", true));
    const Progress progress = forwardOnly(rc.progress);
    if (progress) progress(0, "download");
    auto picture = fetchInput(rc, params.input, kMaxInputImage, "image d'entrée : ");
    if (!picture) return std::unexpected(picture.error());
    auto cut = RunBgRemoval(rc.tok, rc.cfg.comfy_url, model, *picture, progress);
    if (!cut) return std::unexpected(cut.error());
    return uploadOne(rc, Upload{"image/png", cut->png, cut->thumb, "image/png", {{"model", model}}});
  };
  return out;
}

std::vector<std::string> bgRemovalTexts(const protocol::BgRemovalParams& p) { return {p.name}; }

}  // namespace

const Kind kBgRemovalKind{.id = kinds::kBgRemoval, .order = 3, .limit = fixedLimit<110>, .prepare = prepareBgRemoval,
                          .texts = paramTexts<protocol::BgRemovalParams, bgRemovalTexts>};

}  // namespace brisvane::jobs
