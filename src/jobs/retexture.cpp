/*
 * Turns a prompt and a GLB into a repainted GLB. prepareRetexture checks the parameters at once
 * and leaves a closure that downloads the object, calls RunRetexture and uploads the result.
 * RunRetexture sends a depth sheet to ComfyUI, runs two graphs that share paintGraph, and bakes
 * the decoded picture onto the mesh; the sheet made at the start is needed again for the baking
 * and the thumbnail. Failures that another worker or attempt may avoid are marked for retry, those
 * that lie in the input are not.
 */
#include "jobs/retexture.hpp"

#include <algorithm>

#include "imgx/imgx.hpp"
#include "jobs/text.hpp"
#include "jobs/texture.hpp"
#include "mesh/geom.hpp"
#include "mesh/glb.hpp"
#include "support/strings.hpp"
#include "views/paint.hpp"

namespace brisvane::jobs {

using support::format;

namespace {

constexpr std::string_view kSheetPrompt =
    "the same single object seen from six different angles, multi-view reference sheet, consistent colors and "
    "materials in every view, plain black background, soft even lighting, no shadows, game asset texture";
constexpr std::string_view kSheetNegative =
    "different objects, inconsistent colors, scene, room, floor, background scenery, cast shadow, text, watermark, "
    "logo, frame, border, grid lines, person, hands, blurry, lowres";

bool contains(const std::string& s, std::string_view word) { return s.find(word) != std::string::npos; }

Result<Retextured> fail(std::string msg, bool retry) { return std::unexpected(JobError(std::move(msg), retry)); }

}  // namespace

// The style gets its default before it is checked, so an empty one passes as "classic". Of the
// checks made here only the unlent checkpoint asks for a retry, since another worker may lend it.
Result<protocol::RetextureParams> ParseRetexture(std::string_view raw, const std::vector<std::string>& lent) {
  auto dec = decodePrompted<protocol::RetextureParams>(raw);
  if (!dec) return dec;
  protocol::RetextureParams p = std::move(*dec);
  if (p.style.empty()) p.style = "classic";
  if (!p.input.starts_with("/api/worker/files/")) return std::unexpected(JobError("adresse d'entrée invalide", false));
  if (p.prompt.empty()) return std::unexpected(JobError("description vide", false));
  if (codePoints(p.prompt) > 1000) return std::unexpected(JobError("description trop longue", false));
  if (objectStylePrompt(p.style).empty()) return std::unexpected(JobError("style inconnu", false));
  if (std::find(lent.begin(), lent.end(), p.model) == lent.end())
    return std::unexpected(JobError(format("checkpoint non prêté ici : %s", p.model.c_str()), true));
  return p;
}

std::pair<std::string, bool> depthControlNet(const std::vector<std::string>& names) {
  // The words form the outer loop, so a depth model wins over a union one whatever the order of
  // the list: {"union-sdxl", "depth-sdxl"} gives ("depth-sdxl", false). A name must also hold "xl"
  // or "union", which leaves out "depth-sd15", while "union-depth" is found by the first word and
  // still reported as union.
  for (std::string_view word : {"depth", "union"})
    for (const auto& name : names) {
      const std::string lower = support::lower(name);
      if (contains(lower, word) && (contains(lower, "xl") || contains(lower, "union")))
        return {name, contains(lower, "union")};
    }
  return {"", false};
}

std::string retexturePrompt(const protocol::RetextureParams& p) {
  std::string out(trimSpace(p.prompt));
  out += ", ";
  out += kSheetPrompt;
  if (auto style = objectStylePrompt(p.style); !style.empty()) {
    out += ", ";
    out += style;
  }
  return out;
}


GraphBuilder paintGraph(const PaintPass& p) {
  using L = GraphBuilder;
  // textureBase supplies the nodes addressed by number below: 3 samples, 4 loads the checkpoint, 6
  // and 7 give the positive and negative conditioning, 9 saves the picture.
  GraphBuilder g = textureBase(Sampling{p.checkpoint, p.positive, std::string(kSheetNegative), p.seed, p.steps, p.cfg,
                                        p.denoise, p.sampler, p.scheduler});
  g.set("9", "filename_prefix", "brisvane/texture3d");
  g.node("20", "LoadImage", {{"image", p.depthImage}});
  // The uploaded depth sheet keeps its first size, so the enlarged detail pass needs it scaled up
  // to match its latent.
  g.node("21", "ImageScale", imageScale(L::link("20", 0), "bilinear", p.width, p.height));
  g.node("22", "ControlNetLoader", {{"control_net_name", p.controlNet}});
  // A union ControlNet serves several kinds of guidance and must be told that it gets depth; node
  // 24 then takes it from node 23 instead of 22.
  if (p.unionNet) g.node("23", "SetUnionControlNetType", {{"control_net", L::link("22", 0)}, {"type", "depth"}});
  g.node("24", "ControlNetApplyAdvanced",
         {{"positive", L::link("6", 0)},
          {"negative", L::link("7", 0)},
          {"control_net", p.unionNet ? L::link("23", 0) : L::link("22", 0)},
          {"image", L::link("21", 0)},
          {"strength", 0.9},
          {"start_percent", 0.0},
          {"end_percent", 0.9},
          {"vae", L::link("4", 2)}});
  // The sampler has to read the conditioning that went through node 24; left on nodes 6 and 7 it
  // would ignore the depth sheet.
  g.set("3", "positive", L::link("24", 0));
  g.set("3", "negative", L::link("24", 1));
  return g;
}

comfy::Graph firstPaintGraph(const PaintPass& p) {
  GraphBuilder g = paintGraph(p);
  fromEmptyLatent(g, p.width, p.height);
  return g.take();
}

comfy::Graph detailPaintGraph(const PaintPass& p, const std::string& uploaded) {
  using L = GraphBuilder;
  GraphBuilder g = paintGraph(p);
  g.node("30", "LoadImage", {{"image", uploaded}});
  g.node("31", "ImageScale", imageScale(L::link("30", 0), "lanczos", p.width, p.height));
  g.node("32", "VAEEncode", {{"pixels", L::link("31", 0)}, {"vae", L::link("4", 2)}});
  // Starting from the encoded first paint, with a denoise below 1, keeps its layout and colours;
  // from an empty latent the pass would paint something new.
  g.set("3", "latent_image", L::link("32", 0));
  return g.take();
}

Result<Retextured> RunRetexture(const support::Token& tok, const std::string& comfyURL,
                                const std::vector<std::string>& controlNets, const Progress& progress,
                                const protocol::RetextureParams& p, std::string_view object) {
  auto report = [&progress](int pct, const char* step) {
    if (progress) progress(pct, step);
  };
  const auto [controlNet, unionNet] = depthControlNet(controlNets);
  // Tested before the mesh is even read, so a worker without a fitting ControlNet gives the job
  // back at little cost.
  if (controlNet.empty()) return fail("aucun ControlNet de profondeur prêté ici", true);

  report(2, "prepare");
  auto geo = mesh::ReadGLB(object);
  if (!geo) return fail("objet illisible : " + geo.error().msg, false);
  if (static_cast<std::int64_t>(geo->faces.size()) > kRetextureFaces)
    *geo = mesh::Decimate(geo->verts, geo->faces, kRetextureFaces, tok);
  // Decimate and DepthSheet return plain values, not a Result, so a cancellation during either
  // shows only on the token. Without these tests the job would go on with whatever they returned.
  if (tok.cancelled()) return std::unexpected(tok.err());

  const views::Sheet sheet = views::DepthSheet(geo->verts, geo->faces, kSheetCell, tok);
  if (tok.cancelled()) return std::unexpected(tok.err());
  const int sheetW = sheet.picture.width(), sheetH = sheet.picture.height();
  auto client = comfy::Client::New(comfyURL);
  // The random part keeps jobs on the same ComfyUI from overwriting each other's sheet. The graph
  // uses the name that UploadTo answers, not this one.
  const std::string depthName =
      format("brisvane_depth_%lld.png", static_cast<long long>(randomSeed(0x7FFF'FFFF'FFFF'FFFFll)));
  auto depth = client->UploadTo(tok, "", depthName, imgx::EncodePNG(sheet.picture));
  if (!depth) return std::unexpected(comfyFail(tok, depth.error()));

  const Preset preset = presetFor(p.model);
  // A negative seed would be refused by the sampler on every worker: it is drawn instead.
  const std::int64_t s = p.seed && *p.seed >= 0 ? *p.seed : randomSeed((std::int64_t{1} << 31) - 1);
  // Values go by position and must follow the field order of PaintPass: cfg and denoise are
  // neighbours of the same type, and a swap would still compile. The literal 1 is the denoise, a
  // full repaint.
  PaintPass pass{p.model,  retexturePrompt(p), s,          preset.steps,    *depth, unionNet,
                 preset.cfg, 1,               preset.sampler, preset.scheduler, controlNet, sheetW, sheetH};

  report(5, "paint");
  auto first = client->RunOutputs(tok, firstPaintGraph(pass), {"9"},
                                  passProgress(progress, "paint", [](long long value, long long max) {
                                    // Spreads this pass over 5 to 60 percent: 10 of 20 gives 5 +
                                    // 27 = 32. The maximum with 1 prevents a division by zero.
                                    return static_cast<int>(5 + value * 55 / std::max(max, 1LL));
                                  }));
  if (!first) return std::unexpected(comfyFail(tok, first.error()));
  std::string painted = std::move(first->at("9"));

  // The detail pass: lighter, at 1.5 times the size. Its failure keeps the first paint,
  // unless the job itself has ended.
  auto tx = client->UploadTo(tok, "", ownUploadName("brisvane_tx", s, ".png"), painted);
  if (tx) {
    // Model, prompt and depth sheet stay those of the first pass, so both passes paint the same
    // views.
    PaintPass detail = pass;
    detail.seed = seedPlus(s, 1);
    detail.steps = detailSteps(preset.steps);
    detail.denoise = 0.35;
    detail.width = detailSide(sheetW);
    detail.height = detailSide(sheetH);
    report(60, "detail");
    auto refined = client->RunOutputs(tok, detailPaintGraph(detail, *tx), {"9"},
                                      passProgress(progress, "detail", [](long long value, long long max) {
                                        // Carries on where the first pass ended, from 60 to 90: 10
                                        // of 20 gives 75.
                                        return static_cast<int>(60 + value * 30 / std::max(max, 1LL));
                                      }));
    if (refined) painted = std::move(refined->at("9"));
    else if (ctxErr(tok, refined.error())) return std::unexpected(comfyFail(tok, refined.error()));
  } else if (ctxErr(tok, tx.error())) {
    return std::unexpected(comfyFail(tok, tx.error()));
  }

  // painted now holds the refined sheet or, if that pass failed, the first one, so the picture's
  // size may differ from that of the depth sheet.
  auto picture = imgx::Decode(painted);
  if (!picture) return fail("image illisible de ComfyUI", true);
  if (tok.cancelled()) return std::unexpected(tok.err());

  report(92, "mesh");
  // The views must be those the picture was painted from, hence the same geometry, after any
  // simplification, and the same sheet.
  mesh::Mesh baked = views::Bake(geo->verts, geo->faces, *picture, kRetextureTexture, sheet, tok);
  if (tok.cancelled()) return std::unexpected(tok.err());
  baked.name = std::string(trimSpace(p.name));
  Retextured out;
  out.glb = mesh::WriteGLB(baked);
  // The size is known only once the GLB is written. The message rounds down: 13,000,000 bytes are
  // over the limit of 12,582,912 and read as 12 Mo.
  if (out.glb.size() > kMaxRetextureGLB)
    return fail(format("objet trop lourd (%d Mo)", static_cast<int>(out.glb.size() / 1'048'576)), false);

  report(97, "upload");
  out.thumb = views::FrontThumb(*picture, sheet);
  // The seed really used, given or drawn, goes back so that the upload can state it.
  out.seed = s;
  return out;
}

namespace {

// The checkpoints lent for textures, from the announcement.
Result<Prepared> prepareRetexture(const Intake& in) {
  // Checkpoints are checked against those lent for the texture kind, while the ControlNets
  // captured below come from this job's own lentModels.
  auto p = ParseRetexture(in.job.params, in.lentOf(kTextureKind));
  if (!p) return std::unexpected(p.error());
  Prepared out;
  out.model = p->model;
  // The closure runs after this function has returned, so it holds copies of the parameters and
  // names and no reference to in.
  out.run = [params = *p, controlNets = in.lentModels](RunContext& rc) -> Result<std::string> {
    // The same wrapped callback serves the download and RunRetexture, so the percentages of both
    // pass through one filter.
    const Progress progress = forwardOnly(rc.progress);
    if (progress) progress(0, "download");
    auto object = fetchInput(rc, params.input, kMaxRetextureInput, "objet d'entrée : ");
    if (!object) return std::unexpected(object.error());
    auto res = RunRetexture(rc.tok, rc.cfg.comfy_url, controlNets, progress, params, *object);
    if (!res) return std::unexpected(res.error());
    return uploadOne(rc, Upload{"model/gltf-binary", res->glb, res->thumb, "image/png",
                               {{"model", params.model}, {"seed", std::to_string(res->seed)}}});
  };
  return out;
}

std::vector<std::string> retextureTexts(const protocol::RetextureParams& p) { return {p.prompt, p.name}; }

}  // namespace

// Designated initialisers have to keep the order in which Kind declares its fields.
const Kind kRetextureKind{.id = kinds::kRetexture, .order = 5, .limit = fixedLimit<450>, .prepare = prepareRetexture,
                          .texts = paramTexts<protocol::RetextureParams, retextureTexts>};

}  // namespace brisvane::jobs
