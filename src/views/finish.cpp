// Image-to-object finishing.
#include "views/finish.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "mesh/geom.hpp"
#include "views/multiview.hpp"

namespace brisvane::views {

namespace {

// Used by prepare and by both calls in cleanShape, so parts are judged by one threshold before and
// after decimation.
constexpr double kMainPartsFraction = 0.02;

// Records the time since the last mark under a step name.
class StepClock {
 public:
  explicit StepClock(FinishSteps* steps) : steps_(steps), t_(std::chrono::steady_clock::now()) {}
  // Each mark covers the time since the previous one, or since construction for the first, so
  // moving a mark shifts time between two steps. Without a steps list it does nothing.
  void mark(const char* name) {
    if (!steps_) return;
    const auto now = std::chrono::steady_clock::now();
    steps_->ms.emplace_back(name, std::chrono::duration<double, std::milli>(now - t_).count());
    t_ = now;
  }

 private:
  FinishSteps* steps_;
  std::chrono::steady_clock::time_point t_;
};

struct Cleaned {
  mesh::Geometry g;
  std::vector<Vec3> normals;
  double score = 0;
};

// The cleaning path shared by FinishViews and PrepareHunyuan, on the output of prepare.
support::Result<Cleaned> cleanShape(mesh::Geometry g, std::int64_t faceTarget, const masks::Mask& m,
                                    StepClock& clock, const support::Token& tok) {
  if (tok.cancelled()) return std::unexpected(tok.err());
  if (g.faces.empty()) return support::fail("maillage vide");
  Cleaned out;
  // Scored before any further cleaning, on the same prepared shape that ShapeFit scores, so for
  // the same input and mask the two figures agree.
  const Orientation o = FindOrientation(g.verts, m);
  for (Vec3& v : g.verts) v = o.R.Apply(v);
  out.score = o.score;
  clock.mark("orient");
  // Only the face list is replaced here; the vertices stay as they are until KeepMainParts
  // rebuilds the geometry from both.
  g.faces = mesh::StripSkirt(g.verts, g.faces);
  g = mesh::KeepMainParts(g.verts, g.faces, kMainPartsFraction);
  clock.mark("skirt");
  if (tok.cancelled()) return std::unexpected(tok.err());
  g = mesh::Decimate(g.verts, g.faces, faceTarget, tok);
  // Checked before the result is used, so a token that ended during Decimate gives its error and
  // not a half-simplified shape or the empty-mesh message.
  if (tok.cancelled()) return std::unexpected(tok.err());
  clock.mark("decimate");
  // Decimation has changed the mesh, so small parts are filtered once more.
  g = mesh::KeepMainParts(g.verts, g.faces, kMainPartsFraction);
  // KeepMainParts hands back its input when there is no face: the vertices may still be
  // there, but nothing can be written.
  if (g.faces.empty()) return support::fail("maillage vide");
  // Faces are turned outward and positions normalised before the normals are computed, since the
  // normals are derived from both.
  mesh::orientOutward(g.verts, g.faces);
  mesh::normalize(g.verts);
  out.normals = unitNormals(g.verts, g.faces);
  out.g = std::move(g);
  clock.mark("normals");
  return out;
}

}  // namespace

double round3(double v) { return std::round(v * 1000) / 1000; }

std::vector<Vec3> unitNormals(const std::vector<Vec3>& verts, const std::vector<Face>& faces) {
  std::vector<Vec3> n = mesh::VertexNormals(verts, faces);
  for (Vec3& v : n)
    if (!(v.Len() > 0.5)) v = {0, 1, 0};
  return n;
}

std::array<double, 3> roundedSize(const std::vector<Vec3>& verts) {
  if (verts.empty()) return {0, 0, 0};
  const mesh::Box b = mesh::bounds(verts);
  return {round3(b.max.x - b.min.x), round3(b.max.y - b.min.y), round3(b.max.z - b.min.z)};
}

support::Result<mesh::Geometry> prepare(std::string_view glb) {
  auto read = mesh::ReadGLB(glb);
  if (!read) return std::unexpected(std::move(read.error()));
  // Engines deliver triangle soups (every face with vertices of its own, or seams of
  // duplicated vertices): welded first, the parts are the real ones.
  mesh::Geometry g = mesh::Weld(read->verts, read->faces);
  // Plates go first, so that the part filter judges what remains without them.
  g.faces = mesh::StripPlates(g.verts, g.faces);
  return mesh::KeepMainParts(g.verts, g.faces, kMainPartsFraction);
}

double ShapeFit(std::string_view glb, const masks::Mask& m) {
  auto g = prepare(glb);
  // The read error is dropped here; −1 lies below the 0…1 range of a silhouette score, so a caller
  // can tell it from a poor match.
  if (!g || g->faces.empty()) return -1;
  return FindOrientation(g->verts, m).score;
}

support::Result<PreparedShape> PrepareHunyuan(std::string_view glb, std::int64_t faceTarget,
                                              const masks::Reference& ref, const support::Token& tok) {
  auto g = prepare(glb);
  if (!g) return std::unexpected(std::move(g.error()));
  StepClock clock(nullptr);
  auto c = cleanShape(std::move(*g), faceTarget, ref.square, clock, tok);
  if (!c) return std::unexpected(std::move(c.error()));
  mesh::Mesh m;
  // Sized from the vertices, so this has to come before they are moved out on the next line.
  m.colors.assign(c->g.verts.size(), Vec3{0, 0, 0});
  m.verts = std::move(c->g.verts);
  m.faces = std::move(c->g.faces);
  m.normals = std::move(c->normals);
  return PreparedShape{mesh::WriteGLB(m), c->score};
}

support::Result<std::string> FinishViews(std::string_view glb, std::int64_t faceTarget, std::string_view name,
                                         const ViewsProvider& provider, const masks::Reference& ref,
                                         FinishReport& report, FinishSteps* steps, const support::Token& tok) {
  // Cleared first so that a failed run can't leave figures of an earlier one. The fields are
  // filled as the work goes on, so after an error some may already be set.
  report = FinishReport{};
  StepClock clock(steps);
  if (tok.cancelled()) return std::unexpected(tok.err());
  auto prepared = prepare(glb);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  clock.mark("prepare");
  auto cleaned = cleanShape(std::move(*prepared), faceTarget, ref.square, clock, tok);
  if (!cleaned) return std::unexpected(std::move(cleaned.error()));
  // Fits, views and bake all read these references into cleaned, so its geometry must not be moved
  // or changed before the end.
  const std::vector<Vec3>& verts = cleaned->g.verts;
  const std::vector<Face>& faces = cleaned->g.faces;
  report.Fit = round3(cleaned->score);

  // The fit may settle on a mask without the ground shadow, so the view below takes main.mask and
  // not ref.square.
  const ShadowFit main = FitNoShadow(verts, faces, &ref.flat, kMainFit, ref.square, tok);
  if (tok.cancelled()) return std::unexpected(tok.err());
  clock.mark("fit");
  std::vector<ImageView> views;
  // The main view goes in first and whatever its IoU; the kMinViewIoU limit applies to the extra
  // pictures only. The bake therefore has at least one view.
  views.push_back(CameraView(verts, faces, ref.flat, 1, main.mask, main.cam, tok));
  clock.mark("main_view");

  if (provider && !tok.cancelled()) {
    // Captures the shape and the token by reference, so a provider may call it only while it runs
    // and must not keep it.
    const FitOperation fit = [&](const masks::Mask& m, const FitOpts& opts) {
      return FitCameraWith(verts, faces, opts, m, tok);
    };
    const std::vector<ViewSource> extra = provider(fit, main.cam);
    for (const ViewSource& s : extra) {
      // Leaving the loop is enough: the check after this block turns the ended token into the
      // returned error.
      if (tok.cancelled()) break;
      // A picture whose mask does not match it cannot be projected.
      if (s.Mask.W != s.Img.width() || s.Mask.H != s.Img.height()) continue;
      const ShadowFit f = FitNoShadow(verts, faces, &s.Img, s.Opts, s.Mask, tok);
      // A fit of 0.69 is left out and one of exactly 0.7 is kept.
      if (f.iou < kMinViewIoU) continue;
      // The soft mask is built from the mask the fit chose, not from s.Mask, so a removed shadow
      // stays out of the colours.
      const masks::Mask m = s.Soft ? masks::softMask(s.Img, f.mask) : f.mask;
      views.push_back(CameraView(verts, faces, s.Img, s.Weight, m, f.cam, tok));
    }
    clock.mark("views");
  }
  if (tok.cancelled()) return std::unexpected(tok.err());

  // The vertex and face counts reported below come from this baked mesh, while Size is measured on
  // the cleaned vertices it was made from.
  mesh::Mesh out = BakeViews(verts, faces, views, kFinishTile, tok);
  if (tok.cancelled()) return std::unexpected(tok.err());
  clock.mark("bake");
  report.ViewFit = round3(main.iou);
  report.Yaw = main.cam.Yaw;
  report.Pitch = main.cam.Pitch;
  report.Dist = main.cam.D;
  report.Views = static_cast<std::int64_t>(views.size());
  out.name = std::string(name);
  report.Size = roundedSize(verts);
  report.VertexCount = static_cast<std::int64_t>(out.verts.size());
  report.FaceCount = static_cast<std::int64_t>(out.faces.size());
  std::string bytes = mesh::WriteGLB(out);
  clock.mark("write");
  return bytes;
}

}  // namespace brisvane::views
