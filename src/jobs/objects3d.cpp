/*
 * Turns one picture of an object into a coloured GLB for the job runner. A job is first prepared,
 * by checking its parameters and narrowing the detected engines to the lent ones, and later run,
 * by downloading its files and calling RunObject3D. That cuts the subject out, builds the square
 * references that later steps measure against, and takes one of three routes: an engine that
 * textures its own shape, projection of views onto a shape, or DuzerIze painting. The cancellation
 * token passes through the long steps and is checked again before their results are used. Errors
 * carry a retry flag that separates bad input from something this worker lacks.
 */
#include "jobs/objects3d.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "imgx/imgx.hpp"
#include "jobs/bgremove.hpp"
#include "jobs/duzerize.hpp"
#include "jobs/engines3d.hpp"
#include "jobs/names.hpp"
#include "jobs/picture.hpp"
#include "jobs/text.hpp"
#include "mesh/geom.hpp"
#include "mesh/glb.hpp"
#include "support/files.hpp"
#include "support/strings.hpp"
#include "views/textured.hpp"

namespace brisvane::jobs {

using support::format;

namespace {

// Input, shape and view addresses must start with this, or ParseObject3D refuses the job before
// anything is downloaded.
constexpr std::string_view kFilesPrefix = "/api/worker/files/";

template <class T = Object3DResult>
Result<T> fail(std::string msg, bool retry) {
  // With retry false the fault lies in the job's own input; true is used when this worker lacks a
  // model or a run gave nothing usable.
  return std::unexpected(JobError(std::move(msg), retry));
}

// An empty reporter is allowed and keeps the step silent; viewsProvider relies on this when it
// masks the extra pictures.
void report(const Progress& progress, int pct, const char* step) {
  if (progress) progress(pct, step);
}

bool oneOf(const std::string& s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

// A picture as the canonical RGBA at origin.
imgx::Image canonicalImage(const imgx::Image& img) {
  imgx::Image out = imgx::ToNRGBA(img);
  return out.atOrigin() ? out : out.clone();
}

// The picture decoded here, or through ComfyUI when this worker cannot read it; what is no
// readable picture for either is refused first (checkPicture), without a round trip. With
// maxSide > 0 its longer side is brought down to maxSide.
Result<imgx::Image> readPicture(const support::Token& tok, comfy::Client& client, std::string_view bytes,
                                int maxSide = 0) {
  if (auto ok = checkPicture(bytes); !ok) return std::unexpected(ok.error());
  if (auto img = imgx::DecodeFit(bytes, maxSide)) return canonicalImage(*img);
  auto img = toPNG(tok, client, bytes);
  if (!img) return std::unexpected(img.error());
  // The PNG that ComfyUI returns has not been through DecodeFit, so the limit is applied here. A
  // picture already within it is not enlarged.
  if (maxSide > 0 && std::max(img->width(), img->height()) > maxSide)
    return canonicalImage(views::fitSquare(*img, maxSide));
  return canonicalImage(*img);
}

// A user's shape brought down to the job's face target before it is prepared for painting:
// the painter unwraps and paints whatever it is given, however many faces. Below the target
// the shape goes on as it came. Errors: the reader's.
Result<std::string> shapeWithinTarget(std::string_view glb, std::int64_t faces, const support::Token& tok) {
  auto geo = mesh::ReadGLB(glb);
  if (!geo) return std::unexpected(geo.error());
  // The count is compared before welding, and a shape at or under the target is returned byte for
  // byte, with whatever else its file holds.
  if (static_cast<std::int64_t>(geo->faces.size()) <= faces) return std::string(glb);
  // Welding comes first because a GLB often repeats a vertex along seams; left apart, the faces on
  // either side would share no edge for the decimation to work across.
  auto welded = mesh::Weld(geo->verts, geo->faces);
  auto simple = mesh::Decimate(welded.verts, welded.faces, faces, tok);
  // Decimate has no error to return, so a cancellation must be looked for here, before its mesh is
  // taken as complete.
  if (tok.cancelled()) return std::unexpected(tok.err());
  mesh::Mesh m;
  m.verts = std::move(simple.verts);
  m.faces = std::move(simple.faces);
  m.normals = mesh::VertexNormals(m.verts, m.faces);
  // One black entry per vertex keeps the colour list as long as the vertex list. The colours of
  // the original shape are not carried over.
  m.colors.assign(m.verts.size(), {0, 0, 0});
  return mesh::WriteGLB(m);
}

}  // namespace

Result<protocol::Object3DParams> ParseObject3D(std::string_view raw) {
  auto dec = decodeParams<protocol::Object3DParams>(raw);
  if (!dec) return dec;
  const protocol::Object3DParams& p = *dec;
  // Each refusal here is final, since the same parameters would be refused again on another try.
  auto bad = [](std::string msg) { return fail<protocol::Object3DParams>(std::move(msg), false); };
  if (!p.input.starts_with(kFilesPrefix)) return bad("adresse d'entrée invalide");
  if (p.faces != 20000 && p.faces != 40000 && p.faces != 60000) return bad("nombre de faces non pris en charge");
  if (p.candidates != 1 && p.candidates != 2) return bad("nombre d'essais hors limites");
  if (!p.shape.empty() && !p.shape.starts_with(kFilesPrefix)) return bad("adresse de la forme invalide");
  if (p.views.size() > 4) return bad("trop d'images d'autres angles");
  // An empty engine is valid and leaves the choice to chooseEngine; an empty colors means no
  // DuzerIze painting.
  if (!oneOf(p.engine, {"", "hunyuan", "trellis2", "pixal3d"})) return bad("moteur inconnu : " + p.engine);
  if (!oneOf(p.colors, {"", "duzerize"})) return bad("couleurs inconnues : " + p.colors);
  for (const auto& v : p.views) {
    if (!v.input.starts_with(kFilesPrefix)) return bad("adresse d'une image d'un autre angle invalide");
    if (!oneOf(v.side, {"", "front", "back", "left", "right", "top"})) return bad("côté inconnu : " + v.side);
  }
  // p refers to the value being moved out, so it must not be read after this line.
  return std::move(*dec);
}

// An empty choice is not an error: it means the user's shape or Hunyuan3D is used. A named engine
// must be in the list, while an unnamed one falls back to the list only when there is no Hunyuan3D
// checkpoint.
Result<std::optional<detect::Engine3D>> chooseEngine(const protocol::Object3DParams& p, bool withShape,
                                                     bool withCheckpoint,
                                                     const std::vector<detect::Engine3D>& engines) {
  using Choice = std::optional<detect::Engine3D>;
  if (withShape) return Choice();
  const bool named = p.engine == "trellis2" || p.engine == "pixal3d";
  // Leaves for "hunyuan", and for an empty name when a checkpoint exists. "hunyuan" without a
  // checkpoint also leaves here with no engine, and RunObject3D then refuses it.
  if (!named && !(p.engine.empty() && !withCheckpoint)) return Choice();
  // Reaching this with no name means there is no checkpoint, so the first engine offered is taken.
  // With an empty list the choice stays empty.
  if (p.engine.empty()) return engines.empty() ? Choice() : Choice(engines.front());
  for (const auto& e : engines)
    if (e.id == p.engine) return Choice(e);
  // Retry is true because another worker may have the engine that was asked for.
  return fail<Choice>(format("moteur %s absent ici", p.engine.c_str()), true);
}

// Tries the picture's own transparency, then a white border, then the background model, then a
// uniform background. The first method that yields a mask decides: if its share of the picture is
// out of range the call fails and no later method is tried.
Result<SubjectMask> subjectMask(const support::Token& tok, comfy::Client& client, const imgx::Image& picture,
                                const std::string& bgModel, const Progress& progress) {
  auto checked = [](masks::Mask m, std::string method) -> Result<SubjectMask> {
    const double cells = std::max<double>(double(m.W) * double(m.H), 1);
    // For a 1000 by 1000 picture, more than 850,000 subject pixels or fewer than 2,000 are
    // refused. The floor of 1 on cells avoids dividing by zero, so an empty mask counts as having
    // no subject.
    const double share = double(m.count()) / (cells < 2 ? 1 : cells);
    if (share > 0.85) return fail<SubjectMask>("le sujet occupe presque toute l'image : détourez-la d'abord", false);
    if (share < 0.002) return fail<SubjectMask>("aucun sujet trouvé dans l'image", false);
    return SubjectMask{std::move(m), std::move(method)};
  };
  if (auto alpha = masks::AlphaMask(picture); alpha.ok) return checked(std::move(alpha.mask), "alpha");
  if (masks::WhiteBorder(picture)) return checked(masks::ObjectMask(picture, 22), "white");
  if (!bgModel.empty()) {
    report(progress, 4, "cutout");
    BgGraph bg = bgGraph(tok, client, picture, bgModel);
    // Errors that ctxErr picks out end the job. Any other failure of the upload, the run or the
    // decoding drops through to the uniform background method below.
    if (!bg.uploaded && ctxErr(tok, bg.uploaded.error())) return std::unexpected(comfyFail(tok, bg.uploaded.error()));
    if (bg.uploaded) {
      auto out = client.RunOutputs(tok, bg.graph, {"5"}, {});
      if (!out && ctxErr(tok, out.error())) return std::unexpected(comfyFail(tok, out.error()));
      if (out) {
        if (auto decoded = imgx::Decode(out->at("5"))) {
          // The mask must match the picture pixel for pixel, so the model's output is brought to
          // the picture's size before it is thresholded.
          const imgx::Image sized = imgx::Resize(*decoded, picture.width(), picture.height());
          masks::Mask m = masks::NewMask(picture.width(), picture.height());
          for (int y = 0; y < sized.height(); ++y) {
            // Only the first of the four bytes of each pixel is read: 128 and above is subject,
            // 127 and below is background.
            const std::uint8_t* row = sized.rowRel(y);
            for (int x = 0; x < sized.width(); ++x)
              m.B[std::size_t(y) * std::size_t(m.W) + std::size_t(x)] = row[std::size_t(x) * 4] >= 128 ? 1 : 0;
          }
          return checked(std::move(m), "birefnet");
        }
      }
    }
  }
  // Reached when no background model is known or when it gave nothing readable, so a job can still
  // succeed on a plain backdrop.
  auto uniform = masks::UniformBgMask(picture, 30);
  if (!uniform.ok) return fail<SubjectMask>("fond trop chargé : détourez l'image d'abord", false);
  return checked(std::move(uniform.mask), "uniform");
}

// The box is measured on the square mask but cuts the cut-out, so both must share one frame. An
// empty mask has no box, and the whole cut-out is then used.
std::string thumbOf(const masks::Reference& ref) {
  auto box = ref.square.BBox();
  const imgx::Image crop = box.ok ? ref.cutout.sub(box.box) : ref.cutout;
  return imgx::ThumbPNG(imgx::ToNRGBA(crop));
}

// The limit itself is allowed: 12,582,912 bytes pass and one more is refused. The message divides
// in whole numbers, so 15,000,000 bytes reads as 14 Mo.
Result<> checkSize(std::size_t bytes) {
  if (bytes > kMaxObjectGLB)
    return std::unexpected(JobError(format("objet trop lourd (%d Mo)", static_cast<int>(bytes / 1'048'576)), false));
  return {};
}

// Does nothing when the variable is unset or empty. Write results are dropped on purpose, so a
// full disk cannot fail the job, and the seed in the name keeps the candidates of one job apart.
void keepRaw(std::string_view glb, std::int64_t seed, const imgx::Image& cutout) {
  const auto dir = support::getEnv("BRISVANE_KEEP_RAW");
  if (!dir || dir->empty()) return;
  const std::filesystem::path folder(*dir);
  if (!support::ensureDir(folder)) return;
  const std::string stem = format("brut-%lld", static_cast<long long>(seed));
  (void)support::writeFileAtomic(folder / (stem + ".glb"), glb);
  (void)support::writeFileAtomic(folder / (stem + ".png"), imgx::EncodePNG(cutout));
}

// Uploads the reference once, runs one graph per candidate with its own seed, and keeps the shape
// that ShapeFit scores highest against the square mask. One failed candidate does not end the job
// as long as another gives a readable shape.
Result<KeptShape> shapeFromImage(const support::Token& tok, comfy::Client& client, const std::string& checkpoint,
                                 std::int64_t seed, const Progress& progress, const masks::Reference& ref,
                                 const protocol::Object3DParams& p) {
  const long long n = static_cast<long long>(uploadStem());
  auto uploaded =
      client.UploadTo(tok, "", format("brisvane_obj_%lld.png", n), imgx::EncodePNG(imgx::Resize(ref.flat, 1024, 1024)));
  if (!uploaded) return std::unexpected(comfyFail(tok, uploaded.error()));

  const int count = std::max(p.candidates, 1);
  // The candidates share 75 points of progress starting at 10: with two, the first covers 10 to
  // 47.5 and the second 47.5 to 85.
  const double span = 75.0 / count;
  KeptShape kept;
  // Starts below any score tested for here, so a value still under -1 means that no candidate has
  // been kept yet.
  double keptScore = -2;
  for (int i = 0; i < count; ++i) {
    const double base = 10 + i * span;
    report(progress, static_cast<int>(base), "shape");
    // With seed 100, the first candidate asks for 100 and the second for 100 plus 7919. The seed
    // is kept with the shape so that the result names the one that made it.
    const std::int64_t seedI = seedPlus(seed, kCandidateSeedStep * i);
    auto out = client.RunOutputs(tok, hunyuanGraph(checkpoint, *uploaded, seedI), {"10"},
                                 passProgress(progress, "shape", [span, base](long long value, long long max) {
                                   // Maps a sampler step to the job's percentage: step 5 of 10 in
                                   // the second of two candidates gives 5 * 37.5 / 10 + 47.5, cut
                                   // to 66. A reported maximum of 0 is taken as 1 to avoid a
                                   // division by zero.
                                   return static_cast<int>(double(value) * span / double(std::max(max, 1LL)) + base);
                                 }));
    if (!out) {
      if (ctxErr(tok, out.error())) return std::unexpected(comfyFail(tok, out.error()));
      // The ComfyUI error is returned only from the last candidate and only if nothing was kept;
      // otherwise the loop ends and the kept score decides.
      if (i == count - 1 && keptScore < -1) return std::unexpected(comfyFail(tok, out.error()));
      continue;
    }
    const std::string& glb = out->at("10");
    keepRaw(glb, seedI, ref.cutout);
    if (tok.cancelled()) return std::unexpected(tok.err());
    const double score = views::ShapeFit(glb, ref.square);
    // The comparison is strict, so the earlier candidate wins a tie.
    if (score > keptScore) {
      keptScore = score;
      kept = KeptShape{glb, seedI};
    }
  }
  // A negative best score means no candidate could be used, even if some run returned a file.
  if (keptScore >= 0) return kept;
  return fail<KeptShape>("Hunyuan3D n'a produit aucune forme lisible", true);
}

// These views are optional extras, so each failure returns an empty list instead of an error and
// the object is finished without them.
std::vector<views::ViewSource> generatedViews(const support::Token& tok, comfy::Client& client,
                                              const std::string& checkpoint, const views::FitOperation& fit,
                                              std::int64_t seed, const imgx::Image& flat, const views::Camera& main) {
  const long long n = static_cast<long long>(uploadStem());
  auto uploaded =
      client.UploadTo(tok, "", format("brisvane_sv3d_%lld.png", n), imgx::EncodePNG(imgx::Resize(flat, 576, 576)));
  if (!uploaded) return {};
  auto frames = client.RunAll(tok, sv3dGraph(checkpoint, *uploaded, seed, main.Pitch), "7", {});
  if (!frames || frames->size() < 20) return {};

  struct Frame {
    imgx::Image img;
    masks::Mask mask;
    bool usable = false;
  };
  std::vector<Frame> decoded(frames->size());
  // Decodes and masks a frame on first use and keeps it, since frame 3 serves both the direction
  // probe and the final list. The references stay valid because decoded is never resized.
  auto frame = [&](std::size_t k) -> const Frame& {
    Frame& f = decoded[k];
    if (!f.usable && f.img.empty()) {
      if (auto img = imgx::Decode((*frames)[k])) {
        f.img = canonicalImage(*img);
        f.mask = masks::ObjectMask(f.img, 22);
        f.usable = f.mask.count() > 0;
      }
    }
    return f;
  };
  // Limits the camera search to a window around the expected yaw, and to 8 degrees either side of
  // the main pitch.
  auto around = [&main](double yaw) {
    return views::FitOpts{yaw, kProbeYawSpan, main.Pitch - kProbePitch, main.Pitch + kProbePitch};
  };

  // Finds out which way the frames turn. Frames 2 and 3 are fitted 36 and 54 degrees to each side
  // of the main camera, and the overlaps are summed: with a main yaw of 10, frame 2 is tried
  // around 46 and -26.
  double plus = 0, minus = 0;
  for (int k : {2, 3}) {
    const Frame& f = frame(std::size_t(k));
    if (!f.usable) continue;
    plus += fit(f.mask, around(main.Yaw + kSV3DSpacing * k)).iou;
    minus += fit(f.mask, around(main.Yaw - kSV3DSpacing * k)).iou;
  }
  // A tie, including the case where neither probe frame is usable, keeps the positive direction.
  const double d = minus > plus ? -1 : 1;

  std::vector<views::ViewSource> out;
  // Every third frame gives views 54 degrees apart, from 54 to 324 degrees away from the main
  // camera. The main view itself is left out, as the reference already covers it.
  for (int k : {3, 6, 9, 12, 15, 18}) {
    if (std::size_t(k) >= frames->size()) break;
    const Frame& f = frame(std::size_t(k));
    if (!f.usable) continue;
    out.push_back(views::ViewSource{f.img, f.mask, around(main.Yaw + d * kSV3DSpacing * k), kGeneratedViewWeight, true});
  }
  return out;
}

// The returned function holds tok, client, in and ref by reference, so it must not outlive them;
// seed and progress are copied. RunObject3D hands it straight to FinishViews, while all of them
// are still alive.
views::ViewsProvider viewsProvider(const support::Token& tok, comfy::Client& client, const ObjectInputs& in,
                                   std::int64_t seed, const masks::Reference& ref, const Progress& progress) {
  return [&tok, &client, &in, seed, &ref, progress](const views::FitOperation& fit, const views::Camera& main) {
    std::vector<views::ViewSource> out;
    for (const auto& extra : in.extras) {
      // Stops early with the views gathered so far; the caller must check the token itself, as no
      // error can be returned from here.
      if (tok.cancelled()) break;
      // The bake resamples every view into a tile of kFinishTile: more pixels are never used,
      // and a large picture would take gigabytes in the float buffers of its view.
      auto img = readPicture(tok, client, extra.src, views::kFinishTile);
      if (!img) continue;
      // The empty reporter keeps the cut-out step from reporting 4 percent when the job is already
      // at 86. A picture with no usable subject is skipped, not refused.
      auto m = subjectMask(tok, client, *img, in.bgModel, {});
      if (!m) continue;
      out.push_back(views::ViewSource{*img, std::move(m->mask), views::SideFit(extra.side), kExtraViewWeight, false});
    }
    if (in.params.generate && !in.sv3d.empty()) {
      report(progress, 88, "views");
      for (auto& v : generatedViews(tok, client, in.sv3d, fit, seed, ref.flat, main)) out.push_back(std::move(v));
    }
    return out;
  };
}

// Gets a shape from the first source that applies (the user's, the engine's, then Hunyuan3D's),
// prepares it against the reference, and has it painted and finished. Each source sets where the
// painting's progress starts: 10, 60 or 86.
Result<Object3DResult> paintedObject(const support::Token& tok, comfy::Client& client,
                                     const std::optional<detect::Engine3D>& engine, const std::string& checkpoint,
                                     const std::optional<std::string>& shape, const detect::DuzerIze& d,
                                     const masks::Reference& ref, std::int64_t seed,
                                     const protocol::Object3DParams& p, const std::string& maskMethod,
                                     const Progress& progress) {
  Object3DResult res;
  res.seed = seed;
  int start = 10;
  Result<views::PreparedShape> prepared;
  if (shape) {
    auto within = shapeWithinTarget(*shape, p.faces, tok);
    // Checked before the result, so that a cancellation is not reported as an unreadable shape.
    if (tok.cancelled()) return std::unexpected(tok.err());
    if (!within) return fail("forme illisible : " + within.error().msg, false);
    prepared = views::PrepareShape(*within, false, ref, tok);
    // The user's own shape is given a fit of 0, which ends up in the report below.
    if (prepared) prepared->score = 0;
  } else if (engine) {
    auto raw = shapeFromEngine(tok, client, seed, p.faces, 58, progress, *engine, ref);
    if (!raw) return std::unexpected(raw.error());
    prepared = views::PrepareShape(*raw, true, ref, tok);
    start = 60;
    res.engine = engine->id;
  } else {
    auto kept = shapeFromImage(tok, client, checkpoint, seed, progress, ref, p);
    if (!kept) return std::unexpected(kept.error());
    prepared = views::PrepareHunyuan(kept->glb, p.faces, ref, tok);
    start = 86;
    res.engine = "hunyuan";
    // From here the winning candidate's seed replaces the requested one, both for the painting and
    // in the result.
    res.seed = kept->seed;
  }
  if (tok.cancelled()) return std::unexpected(tok.err());
  if (!prepared) return fail("forme illisible : " + prepared.error().msg, false);

  auto painted = paintDuzerIze(tok, client, prepared->glb, 0, res.seed, start,
                               PaintRequest{d, ref.flat, ref.square, 95, progress});
  if (!painted) return std::unexpected(painted.error());

  report(progress, 96, "mesh");
  auto done = views::FinishPainted(*painted, trimSpace(p.name), res.report, tok);
  if (tok.cancelled()) return std::unexpected(tok.err());
  if (!done) return fail("traitement du maillage : " + done.error().msg, false);
  // Set after FinishPainted, which is handed the same report to fill.
  res.report.Fit = views::round3(prepared->score);
  if (auto size = checkSize(done->size()); !size) return std::unexpected(size.error());
  report(progress, 97, "upload");
  res.glb = std::move(*done);
  res.thumb = thumbOf(ref);
  res.maskMethod = maskMethod;
  res.colors = "duzerize";
  return res;
}

// Settles what can be refused without touching the picture first, then reads and masks it, then
// takes the painting, engine or projection route. All three routes end with the size check and the
// thumbnail.
Result<Object3DResult> RunObject3D(const support::Token& tok, const ObjectInputs& in, const Progress& progress) {
  const protocol::Object3DParams& p = in.params;
  auto client = comfy::Client::New(in.comfyURL);
  const std::string checkpoint = hunyuanModel(in.lent);
  const bool painting = p.colors == "duzerize";
  if (painting && !in.duzerize) return fail("DuzerIze absent ici", true);

  auto chosen = chooseEngine(p, in.shape.has_value(), !checkpoint.empty(), in.engines);
  if (!chosen) return std::unexpected(chosen.error());
  const std::optional<detect::Engine3D>& engine = *chosen;
  // Covers the empty choice: with no engine and no user shape, Hunyuan3D is the only source left
  // and needs its checkpoint. Another worker may have one, hence the retry.
  if (checkpoint.empty() && !in.shape && !engine) return fail("aucun modèle Hunyuan3D prêté ici", true);

  report(progress, 2, "prepare");
  // readPicture makes the same check, but its errors go through comfyFail; checking here first
  // returns the refusal of a bad picture unchanged.
  if (auto ok = checkPicture(in.picture); !ok) return std::unexpected(ok.error());
  auto picture = readPicture(tok, *client, in.picture, kMainPictureSide);
  if (!picture) return std::unexpected(comfyFail(tok, picture.error()));

  // The lent background model comes first, then the chosen engine's, then DuzerIze's when
  // painting. If all are empty, subjectMask goes on without a model.
  std::string bgModel = in.bgModel;
  if (bgModel.empty() && engine) bgModel = engine->bg;
  if (bgModel.empty() && painting) bgModel = in.duzerize->bg;

  auto subject = subjectMask(tok, *client, *picture, bgModel, progress);
  if (!subject) return std::unexpected(subject.error());
  auto ref = masks::PrepareReference(*picture, subject->mask, kReferenceSide);
  if (!ref) return fail(ref.error().msg, false);
  if (tok.cancelled()) return std::unexpected(tok.err());

  // A negative seed would be refused by the samplers on every worker: it is drawn instead.
  const std::int64_t seed = p.seed && *p.seed >= 0 ? *p.seed : randomSeed(2147483647);

  if (painting)
    return paintedObject(tok, *client, engine, checkpoint, in.shape, *in.duzerize, *ref, seed, p, subject->method,
                         progress);

  Object3DResult res;
  res.maskMethod = subject->method;
  res.seed = seed;
  const std::string name(trimSpace(p.name));
  if (engine) {
    auto glb = texturedFromImage(tok, *client, seed, p.faces, name, progress, *engine, *ref, res.report);
    if (!glb) return std::unexpected(glb.error());
    res.glb = std::move(*glb);
    res.engine = engine->id;
  } else {
    std::string raw;
    if (in.shape) {
      auto geo = mesh::ReadGLB(*in.shape);
      if (!geo) return fail("forme illisible : " + geo.error().msg, false);
      mesh::Mesh m;
      auto welded = mesh::Weld(geo->verts, geo->faces);
      // The user's shape is only welded and rewritten here, with black as a placeholder colour;
      // the face target goes to FinishViews instead.
      m.verts = std::move(welded.verts);
      m.faces = std::move(welded.faces);
      m.normals = mesh::VertexNormals(m.verts, m.faces);
      m.colors.assign(m.verts.size(), {0, 0, 0});
      raw = mesh::WriteGLB(m);
    } else {
      auto kept = shapeFromImage(tok, *client, checkpoint, seed, progress, *ref, p);
      if (!kept) return std::unexpected(kept.error());
      raw = std::move(kept->glb);
      // The result names the winning candidate's seed, while viewsProvider below still gets the
      // one the job started with.
      res.seed = kept->seed;
    }
    if (tok.cancelled()) return std::unexpected(tok.err());
    report(progress, 86, "mesh");
    auto done = views::FinishViews(raw, p.faces, name, viewsProvider(tok, *client, in, seed, *ref, progress), *ref,
                                   res.report, nullptr, tok);
    if (tok.cancelled()) return std::unexpected(tok.err());
    if (!done) return fail("traitement du maillage : " + done.error().msg, false);
    res.glb = std::move(*done);
    res.engine = "hunyuan";
  }
  // An object over the limit is refused before the upload step is announced and the thumbnail
  // made.
  if (auto size = checkSize(res.glb.size()); !size) return std::unexpected(size.error());
  report(progress, 97, "upload");
  res.thumb = thumbOf(*ref);
  return res;
}

// The figures travel as text metadata beside the GLB. The colors entry is present only for painted
// objects, so a reader must accept its absence.
Upload objectUpload(const Object3DResult& r) {
  Upload u{"model/gltf-binary", r.glb, r.thumb, "image/png", {}};
  u.meta["faces"] = std::to_string(r.report.FaceCount);
  u.meta["fit"] = numberText(r.report.Fit);
  u.meta["seed"] = std::to_string(r.seed);
  u.meta["mask"] = r.maskMethod;
  u.meta["view_fit"] = numberText(r.report.ViewFit);
  u.meta["views"] = std::to_string(r.report.Views);
  u.meta["engine"] = r.engine;
  if (!r.colors.empty()) u.meta["colors"] = r.colors;
  return u;
}

namespace {

// Does the cheap part without downloading: checks the parameters and notes which models may be
// used. The returned closure owns these inputs and does the downloads and the run.
Result<Prepared> prepareObject3D(const Intake& in) {
  auto p = ParseObject3D(in.job.params);
  if (!p) return std::unexpected(p.error());
  // Retry is true because a worker that shares DuzerIze, or the owner's own, may still take the
  // job.
  if (p->colors == "duzerize" && !in.cfg.duzerize_shared && !in.own)
    return std::unexpected(JobError("DuzerIze est gardé pour les travaux du prêteur", true));

  ObjectInputs base;
  base.lent = in.lentModels;
  // The first lent model of background removal.
  const auto bgModels = in.lentOf(kBgRemovalKind);
  if (!bgModels.empty()) base.bgModel = bgModels.front();
  base.sv3d = detect::SV3DModel(in.report.comfyui);
  // Engines the owner does not lend are not used.
  for (auto& e : detect::Engines3D(in.report.comfyui))
    if (std::find(in.lentModels.begin(), in.lentModels.end(), e.id) != in.lentModels.end())
      base.engines.push_back(std::move(e));
  base.duzerize = detect::DuzerIzeModels(in.report.comfyui);
  // Being detected is not enough: DuzerIze must also be among the lent models, or RunObject3D will
  // find it absent.
  if (base.duzerize &&
      std::find(in.lentModels.begin(), in.lentModels.end(), "duzerize") == in.lentModels.end())
    base.duzerize.reset();
  base.params = std::move(*p);

  Prepared out;
  // The name must be read before base is moved into the closure below.
  out.model = base.params.name;
  out.run = [base = std::move(base)](RunContext& rc) mutable -> Result<std::string> {
    const Progress progress = forwardOnly(rc.progress);
    report(progress, 0, "download");
    // The downloads go into a copy, which leaves the prepared base as it was.
    ObjectInputs in = base;
    in.comfyURL = rc.cfg.comfy_url;
    auto picture = fetchInput(rc, in.params.input, kMaxObjectInput, "image d'entrée : ");
    if (!picture) return std::unexpected(picture.error());
    in.picture = std::move(*picture);
    for (const auto& v : in.params.views) {
      auto extra = rc.download(v.input, kMaxObjectInput);
      // A failed download of an extra picture is skipped unless the job was cancelled, while the
      // main picture and the shape are required and end the job.
      if (extra) in.extras.push_back(ExtraImage{std::move(*extra), v.side});
      else if (rc.tok.cancelled()) return std::unexpected(rc.tok.err());
    }
    if (!in.params.shape.empty()) {
      auto shape = fetchInput(rc, in.params.shape, kMaxObjectInput, "forme de l'objet : ");
      if (!shape) return std::unexpected(shape.error());
      in.shape = std::move(*shape);
    }
    auto res = RunObject3D(rc.tok, in, progress);
    if (!res) return std::unexpected(res.error());
    return uploadOne(rc, objectUpload(*res));
  };
  return out;
}

// The colouring models among the lent ones serve only the owner's jobs, unless lent to all.
void announceObjects(const config::Config& cfg, const detect::Report&, std::vector<protocol::Capability>& caps) {
  // Works on the last capability in the list, so it must be called right after that entry is
  // added, and the list must not be empty.
  protocol::Capability& c = caps.back();
  c.own.clear();
  if (cfg.duzerize_shared) return;
  for (auto m : kColouringModels)
    if (std::find(c.models.begin(), c.models.end(), m) != c.models.end()) c.own.emplace_back(m);
}

// The object's name is the one text of the parameters handed on through the texts hook.
std::vector<std::string> objectTexts(const protocol::Object3DParams& p) { return {p.name}; }

}  // namespace

const Kind kObjects3DKind{.id = kinds::kObjects3D, .order = 4, .limit = fixedLimit<870>, .prepare = prepareObject3D,
                          .announce = announceObjects, .texts = paramTexts<protocol::Object3DParams, objectTexts>};

}  // namespace brisvane::jobs
