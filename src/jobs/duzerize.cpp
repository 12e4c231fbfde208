/*
 * Paints a mesh from one reference photo in two ComfyUI runs. The first renders the bare
 * silhouette, and its bounding box tells where the photo's subject must sit on the reference
 * canvas. The second unwraps the mesh, samples six views for the colour and six for metallic and
 * roughness, bakes each set into a texture and saves a GLB. Both graphs start from the same camera
 * nodes, which is what makes the measured box valid for the painting. The order is fixed: the
 * model is uploaded first, and the canvases cannot be made before the silhouette is back.
 */
#include "jobs/duzerize.hpp"

#include <algorithm>

#include "imgx/imgx.hpp"
#include "jobs/engines3d.hpp"
#include "support/strings.hpp"

namespace brisvane::jobs {

using support::format;
using L = GraphBuilder;

namespace {

// Side of the silhouette render and of the two reference canvases; they share it so that box
// coordinates can be used on the canvases directly.
constexpr int kCanvas = 1024;

// A render of the mesh from the cameras, in one mode over one background.
support::Json renderMesh(const support::Json& mesh, const std::string& mode, const std::string& background,
                         const support::Json& cameras) {
  return {{"mesh", mesh},
          {"mode", mode},
          {"width", kCanvas},
          {"height", kCanvas},
          {"background", background},
          {"camera_info", cameras}};
}

}  // namespace

// Adds nodes "u1" to "u4", which the rest of either graph links to: "u2" is the mesh, "u3" the
// single front camera and "u4" the orbit derived from it. Changing the distance or field of view
// here moves the silhouette and the painted views together.
void utCamera(GraphBuilder& g, const std::string& glb) {
  g.node("u1", "Load3DAdvanced",
         {{"model_file", glb}, {"viewport_state", support::Json::object()}, {"width", 1024}, {"height", 1024}});
  g.node("u2", "Get3DComponents", {{"model_3d", L::link("u1", 0)}});
  g.node("u3", "CreateCameraInfo",
         {{"mode", "orbit"},
          {"mode.yaw", 0.0},
          {"mode.pitch", 0.0},
          {"mode.distance", 1.6},
          {"target_x", 0.0},
          {"target_y", 0.0},
          {"target_z", 0.0},
          {"roll", 0.0},
          {"fov", 35.0},
          {"zoom", 1.0},
          {"camera_type", "perspective"},
          {"mesh", L::link("u2", 0)}});
  // Four cameras around the object plus the top and bottom make six views, the batch size of the
  // latent in utPaintGraph.
  g.node("u4", "CreateCameraOrbit",
         {{"camera_info", L::link("u3", 0)}, {"count", 4}, {"yaw", 360.0}, {"pitch", 0.0}, {"poles", "top and bottom"}});
}

// Saves the render's mask output as an image, so the object is white on black whatever its
// material; whiteBox measures that.
comfy::Graph utFrameGraph(const std::string& glb) {
  GraphBuilder g;
  utCamera(g, glb);
  g.node("f1", "RenderMesh", renderMesh(L::link("u2", 0), "solid", "#000000", L::link("u3", 0)));
  g.node("f2", "MaskToImage", {{"mask", L::link("f1", 1)}});
  g.node("f3", "SaveImage", {{"images", L::link("f2", 0)}, {"filename_prefix", "brisvane/duzerize_cadre"}});
  return g.take();
}

// Two branches share the mesh, the cameras and the conditioning: "s" nodes make the base colour,
// "t" nodes the metallic and roughness picture. They differ in LoRA, seed and step count, and meet
// again in "p1".
comfy::Graph utPaintGraph(const std::string& glb, const std::string& reference, const std::string& mask,
                          std::int64_t faces, std::int64_t seed, const detect::DuzerIze& d) {
  GraphBuilder g;
  utCamera(g, glb);
  // Zero or fewer faces means no decimation, and "m1" then takes the loaded mesh directly.
  if (faces > 0)
    g.node("m0", "DecimateMesh",
           {{"mesh", L::link("u2", 0)}, {"target_face_count", faces}, {"placement_mode", "midpoint"}});
  // The normal render, both bakes and the final mesh all use this unwrapped mesh, since a baked
  // texture fits only the UV layout it was made for.
  g.node("m1", "UnwrapMesh",
         {{"mesh", faces > 0 ? L::link("m0", 0) : L::link("u2", 0)},
          {"segmenter", "pec"},
          {"resolution", 2048},
          {"padding", 4},
          {"weld_distance", 0.0}});
  g.node("k1", "UNETLoader", {{"unet_name", d.unet}, {"weight_dtype", "default"}});
  if (d.sparse)
    g.node("k2", "BlockSparseAttention",
           {{"model", L::link("k1", 0)},
            {"selection", "sla"},
            {"selection.keep_percent", 20.0},
            {"start_percent", 0.0},
            {"end_percent", 1.0},
            {"dense_blocks", ""},
            {"min_tokens", 12288},
            {"extra_tokens", 256},
            {"sink_conditioning", "exact_kv_and_rows"},
            {"verbose", false}});
  // Both LoRA branches start from this model, with the sparse attention node in front when it is
  // enabled.
  const support::Json base = d.sparse ? L::link("k2", 0) : L::link("k1", 0);
  // The distilled LoRA goes into the colour branch alone, where it cuts the steps from 8 to 4; the
  // other branch always starts from base and takes 8.
  const bool distill = !d.distill.empty();
  if (distill)
    g.node("k3", "LoraLoaderModelOnly", {{"model", base}, {"lora_name", d.distill}, {"strength_model", 0.5}});
  g.node("k4", "LoraLoaderModelOnly",
         {{"model", distill ? L::link("k3", 0) : base}, {"lora_name", d.albedo}, {"strength_model", 1.0}});
  g.node("k5", "LoraLoaderModelOnly", {{"model", base}, {"lora_name", d.mr}, {"strength_model", 1.0}});
  g.node("k6", "ConditioningLoader", {{"conditioning_name", d.empty}});
  g.node("k7", "VAELoader", {{"vae_name", d.vae}});
  // Rendered with the orbit cameras, so view i of the normals, of the samples and of the bake all
  // look from the same place.
  g.node("r1", "RenderMesh", renderMesh(L::link("m1", 0), "world normal", "#ffffff", L::link("u4", 0)));
  g.node("r2", "LoadImage", {{"image", reference}});
  g.node("r3", "LoadImageMask", {{"image", mask}, {"channel", "red"}});
  g.node("c1", "DuzerIzeConditioning",
         {{"conditioning", L::link("k6", 0)},
          {"vae", L::link("k7", 0)},
          {"normals", L::link("r1", 0)},
          {"masks", L::link("r1", 1)},
          {"reference", L::link("r2", 0)},
          {"reference_mask", L::link("r3", 0)},
          {"extra_views", "off"}});
  g.node("c2", "EmptyFlux2LatentImage", {{"width", 1024}, {"height", 1024}, {"batch_size", 6}});
  // Positive and negative are the same conditioning: at cfg 1.0 the negative side has no influence
  // on the result.
  auto ksampler = [&](const char* model, std::int64_t s, int steps) {
    return support::Json{{"model", L::link(model, 0)},
                         {"positive", L::link("c1", 0)},
                         {"negative", L::link("c1", 0)},
                         {"latent_image", L::link("c2", 0)},
                         {"seed", s},
                         {"steps", steps},
                         {"cfg", 1.0},
                         {"sampler_name", "euler"},
                         {"scheduler", "simple"},
                         {"denoise", 1.0}};
  };
  // The baking must use the cameras of "r1", or the views would be projected onto the wrong parts
  // of the mesh.
  auto bake = [&](const char* images) {
    return support::Json{{"mesh", L::link("m1", 0)},
                         {"images", L::link(images, 0)},
                         {"camera_info", L::link("u4", 0)},
                         {"resolution", 2048},
                         {"blend_exponent", 4.0},
                         {"fill_unseen", true}};
  };
  g.node("s1", "KSampler", ksampler("k4", seed, distill ? 4 : 8));
  g.node("s2", "VAEDecode", {{"samples", L::link("s1", 0)}, {"vae", L::link("k7", 0)}});
  g.node("s3", "BakeTextureFromViews", bake("s2"));
  // A seed three further on gives this branch its own noise while keeping it reproducible from the
  // job's seed; seedPlus wraps at the top of the range.
  g.node("t1", "KSampler", ksampler("k5", seedPlus(seed, 3), 8));
  g.node("t2", "VAEDecode", {{"samples", L::link("t1", 0)}, {"vae", L::link("k7", 0)}});
  g.node("t3", "BakeTextureFromViews", bake("t2"));
  g.node("t4", "SplitImageChannels", {{"image", L::link("t3", 0)}});
  // Roughness is wired from output 1 of the split and metallic from output 2; output 0 is not
  // used.
  g.node("p1", "ApplyTextureToMesh",
         {{"mesh", L::link("m1", 0)},
          {"base_color", L::link("s3", 0)},
          {"metallic", L::link("t4", 2)},
          {"roughness", L::link("t4", 1)}});
  g.node("p9", "SaveGLB", {{"mesh", L::link("p1", 0)}, {"filename_prefix", "brisvane/objet_duzerize"}});
  return g.take();
}

// Finds the bounds of the pixels whose red is at least 128, scaled to the canvas, with right and
// bottom exclusive. The box stays "not found" for a missing or blank frame, one filled edge to
// edge, or an object too small to place a photo by; utReference then falls back to a centred
// layout.
WhiteBox whiteBox(const std::optional<imgx::Image>& frame) {
  WhiteBox box;
  if (!frame || frame->empty()) return box;
  const imgx::Image& f = *frame;
  const int w = f.width(), h = f.height();
  int x0 = w, y0 = h, x1 = 0, y1 = 0;
  for (int r = 0; r < h; ++r) {
    const std::uint8_t* p = f.rowRel(r);
    for (int c = 0; c < w; ++c)
      if (p[std::size_t(c) * 4] >= 128) {
        x0 = std::min(x0, c);
        x1 = std::max(x1, c + 1);
        y0 = std::min(y0, r);
        y1 = std::max(y1, r + 1);
      }
  }
  // With no bright pixel the starting values remain, x0 = w and x1 = 0, and the box counts as
  // empty.
  if (x0 >= x1 || y0 >= y1) return box;
  const int bw = x1 - x0, bh = y1 - y0;
  // A box within one pixel of the full size both ways says nothing about where the object is, so
  // it is rejected; touching the edges in one direction is allowed.
  if (!(bw < w - 1 || bh < h - 1)) return box;
  if (bw <= 7 || bh <= 7) return box;
  if (w == kCanvas && h == kCanvas) return {x0, y0, x1, y1, true};
  // A frame of another size is brought to canvas coordinates: in a frame 512 wide, column 100
  // becomes 200. The 64-bit product cannot overflow.
  auto sx = [w](int v) { return static_cast<int>(std::int64_t(v) * kCanvas / w); };
  auto sy = [h](int v) { return static_cast<int>(std::int64_t(v) * kCanvas / h); };
  return {sx(x0), sy(y0), sx(x1), sy(y1), true};
}

// Places the photo's subject on a white canvas and its mask on a black one, at the same size and
// position, so that the object in the reference lines up with the front view of the mesh.
PaintCanvases utReference(const imgx::Image& photo, const masks::Mask& mask, const std::optional<imgx::Image>& frame) {
  const imgx::Image pic = photo.atOrigin() ? photo : photo.clone();
  auto bb = mask.BBox();
  // Without a usable mask box the whole photo is the subject. The box is then cut to the photo, as
  // the mask may have been made at another size.
  imgx::Rect subject = bb.ok ? bb.box : imgx::Rect{0, 0, pic.width(), pic.height()};
  subject = subject.intersect(imgx::Rect{0, 0, pic.width(), pic.height()});
  // At least 1, because both are divisors below.
  const double sw = std::max(subject.dx(), 1), sh = std::max(subject.dy(), 1);
  const WhiteBox box = whiteBox(frame);
  double scale, cx, cy;
  if (box.found) {
    // The smaller ratio keeps the proportions and fits the subject inside the box: 200 × 200 in a
    // box of 400 × 600 is doubled to 400 × 400 and centred.
    scale = std::min((box.right - box.left) / sw, (box.bottom - box.top) / sh);
    cx = (box.left + box.right) / 2.0;
    cy = (box.top + box.bottom) / 2.0;
  } else {
    // With no box, the longer side of the subject becomes about 717 pixels, 70 % of the canvas,
    // around its centre.
    scale = 716.8 / std::max(sw, sh);
    cx = cy = 512;
  }
  const int w = std::max(1, static_cast<int>(sw * scale + 0.5));
  const int h = std::max(1, static_cast<int>(sh * scale + 0.5));
  PaintCanvases out{imgx::Image(kCanvas, kCanvas, imgx::RGBA{255, 255, 255, 255}),
                    imgx::Image(kCanvas, kCanvas, imgx::RGBA{0, 0, 0, 255})};
  // Nothing to crop: the canvases stay plain white and plain black.
  if (subject.empty()) return out;
  const imgx::Image crop = imgx::Resize(pic.sub(subject).clone(), w, h);
  // The grey picture must share the photo's coordinates, because the same subject rectangle is cut
  // from both; a mask of another size is replaced by a new one of the photo's size.
  imgx::Image grey = (mask.W == pic.width() && mask.H == pic.height()) ? mask.Gray() : masks::NewMask(pic.width(), pic.height()).Gray();
  const imgx::Image cropMask = imgx::Resize(grey.sub(subject).clone(), w, h);
  // Top left corner from the centre, rounded: a width of 400 around 512 starts at 312.
  const imgx::Point at{static_cast<int>(cx - w / 2.0 + 0.5), static_cast<int>(cy - h / 2.0 + 0.5)};
  imgx::Draw(out.reference, at, crop, imgx::DrawOp::Copy);
  imgx::Draw(out.mask, at, cropMask, imgx::DrawOp::Copy);
  return out;
}

// Any failed upload or run ends the painting through comfyFail, so cancelling keeps the token's
// error and the rest may be retried.
Result<std::string> paintDuzerIze(const support::Token& tok, comfy::Client& client, std::string_view glb,
                                  std::int64_t faces, std::int64_t seed, int start, const PaintRequest& req) {
  // The three uploads share this number and differ by suffix or extension.
  const long long n = static_cast<long long>(uploadStem());
  auto model = client.UploadTo(tok, "3d", format("brisvane_ut_%lld.glb", n), std::string(glb));
  if (!model) return std::unexpected(comfyFail(tok, model.error()));

  if (req.progress) req.progress(start, "colors");
  auto frameOut = client.RunOutputs(tok, utFrameGraph(*model), {"f3"}, {});
  if (!frameOut) return std::unexpected(comfyFail(tok, frameOut.error()));
  std::optional<imgx::Image> frame;
  // A silhouette that cannot be decoded is not an error: frame stays empty and the subject is
  // placed by the centred layout.
  if (auto decoded = imgx::Decode(frameOut->at("f3"))) frame = imgx::ToNRGBA(*decoded);
  const PaintCanvases canvases = utReference(req.photo, req.mask, frame);

  auto reference = client.UploadTo(tok, "", format("brisvane_ut_%lld.png", n), imgx::EncodePNG(canvases.reference));
  if (!reference) return std::unexpected(comfyFail(tok, reference.error()));
  auto mask = client.UploadTo(tok, "", format("brisvane_ut_%lld_masque.png", n), imgx::EncodePNG(canvases.mask));
  if (!mask) return std::unexpected(comfyFail(tok, mask.error()));

  // The two samplers each count from 0; samplerProgress joins them into one advance from start to
  // req.end.
  const comfy::Progress watch = samplerProgress(req.progress, "colors", start, req.end, kPaintSteps);
  auto painted = client.RunOutputs(tok, utPaintGraph(*model, *reference, *mask, faces, seed, req.models), {"p9"}, watch);
  if (!painted) return std::unexpected(comfyFail(tok, painted.error()));
  return std::move(painted->at("p9"));
}

}  // namespace brisvane::jobs
