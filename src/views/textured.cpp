// Finishing of textured and painted shapes, and preparation before painting.
#include "views/textured.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "imgx/imgx.hpp"
#include "mesh/geom.hpp"
#include "mesh/textured.hpp"
#include "mesh/visible.hpp"
#include "views/multiview.hpp"

namespace brisvane::views {

namespace {

std::string_view trimSpace(std::string_view s) {
  // The cast matters: std::isspace is undefined for a negative char, which UTF-8 bytes become
  // where char is signed.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// A square picture that is too large takes n for both sides, as neither branch below applies.
imgx::Image fitSquare(const imgx::Image& img, int n) {
  const int w = img.width(), h = img.height();
  if (w <= n && h <= n) return img;
  int nw = n, nh = n;
  // The product is taken in 64 bits so that it cannot overflow int. With n = 2048, a 4096 × 1000
  // picture gives 2048 × 1000 / 4096 = 500 for the height; 5000 × 2 would give 0, which max raises
  // to 1.
  if (w > h) nh = std::max(1, static_cast<int>(std::int64_t(n) * h / w));
  else if (h > w) nw = std::max(1, static_cast<int>(std::int64_t(n) * w / h));
  return imgx::Resize(img, nw, nh);
}

support::Result<std::string> finishTextured(std::string_view glb, const masks::Reference* source,
                                            std::string_view name, FinishReport& report,
                                            const support::Token& tok) {
  // Cleared first, so that a caller who reuses a report finds no old figures in it after an error;
  // the fields are filled only just before the GLB is written.
  report = FinishReport{};
  // Each step is linear in the shape: the token is asked between them.
  auto ended = [&tok] { return tok.cancelled(); };
  auto read = mesh::ReadTextured(glb);
  if (!read) return std::unexpected(std::move(read.error()));
  if (ended()) return std::unexpected(tok.err());
  mesh::Textured t = std::move(*read);
  double score = 0;
  // Without a source the shape keeps the placement it came with and the score stays 0.
  if (source) {
    const Orientation o = FindOrientation(t.verts, source->square);
    for (Vec3& v : t.verts) v = o.R.Apply(v);
    score = o.score;
  }
  if (ended()) return std::unexpected(tok.err());
  // StripSkirt works on the faces StripPlates has left. Both only choose faces here; the vertices
  // stay in place until compact.
  t.faces = mesh::StripSkirt(t.verts, mesh::StripPlates(t.verts, t.faces));
  if (ended()) return std::unexpected(tok.err());
  // Has to come before normalize, which is given the vertices alone and could not tell those of
  // the removed faces from the rest.
  t = mesh::compact(t);
  if (t.faces.empty()) return support::fail("maillage vide");
  mesh::normalize(t.verts);

  // Vertices split along UV seams share the normal of their welded position.
  const WeldedMesh wm = weldMesh(t.verts, t.faces);
  if (ended()) return std::unexpected(tok.err());
  mesh::Mesh m;
  m.normals.resize(t.verts.size());
  for (std::size_t i = 0; i < t.verts.size(); ++i) {
    // wm.map leads from each split vertex to its welded one, so both sides of a seam get the same
    // normal and shade without a visible edge.
    Vec3 n = wm.normals[static_cast<std::size_t>(wm.map[i])];
    // Written as a negated comparison so that a NaN length also takes the fallback.
    if (!(n.Len() > 0.5)) n = {0, 1, 0};  // no area around the vertex: any unit normal
    m.normals[i] = n;
  }

  // Unlike the metallic-roughness image below, the base colour is required: a texture that cannot
  // be decoded ends the call.
  auto tex = imgx::Decode(t.texture);
  if (!tex) return support::fail("texture illisible");
  if (ended()) return std::unexpected(tok.err());
  m.texture = imgx::EncodeJPEG(fitSquare(*tex, kTextureSide), kTextureQuality);
  if (!t.metalRough.empty()) {
    // A broken metallic-roughness image is only a missing detail: left out.
    if (auto mr = imgx::Decode(t.metalRough))
      m.metalRough = imgx::EncodeJPEG(fitSquare(*mr, kMetalRoughSide), kMetalRoughQuality);
  }
  m.name = std::string(trimSpace(name));
  // White is neutral where vertex colours multiply the base colour, as glTF defines it. The size
  // is read here, before t.verts is moved away.
  m.colors.assign(t.verts.size(), Vec3{1, 1, 1});
  m.uv = std::move(t.uv);
  m.verts = std::move(t.verts);
  m.faces = std::move(t.faces);

  // Measured on m, since t has given up its vertices and faces by now.
  report.Size = roundedSize(m.verts);
  report.Fit = round3(score);
  report.VertexCount = static_cast<std::int64_t>(m.verts.size());
  report.FaceCount = static_cast<std::int64_t>(m.faces.size());
  return mesh::WriteGLB(m);
}

support::Result<std::string> FinishTextured(std::string_view glb, const masks::Reference& source,
                                            std::string_view name, FinishReport& report,
                                            const support::Token& tok) {
  return finishTextured(glb, &source, name, report, tok);
}

support::Result<std::string> FinishPainted(std::string_view glb, std::string_view name, FinishReport& report,
                                           const support::Token& tok) {
  return finishTextured(glb, nullptr, name, report, tok);
}

support::Result<PreparedShape> PrepareShape(std::string_view glb, bool turn, const masks::Reference& ref,
                                            const support::Token& tok) {
  auto read = mesh::ReadGLB(glb);
  if (!read) return std::unexpected(std::move(read.error()));
  mesh::Geometry g = mesh::Weld(read->verts, read->faces);
  double score = 0;
  if (turn) {
    const Orientation o = FindOrientation(g.verts, ref.square);
    for (Vec3& v : g.verts) v = o.R.Apply(v);
    score = o.score;
    // Slabs and skirts are looked for only on a turned shape; without turn they stay in the mesh.
    g.faces = mesh::StripSkirt(g.verts, mesh::StripPlates(g.verts, g.faces));
  }
  g.faces = mesh::KeepVisible(g.verts, g.faces, tok).faces;
  // Asked right after KeepVisible, which takes the same token, so that its face list is not used
  // once the token has ended.
  if (tok.cancelled()) return std::unexpected(tok.err());
  // Same order as in finishTextured: unused vertices out, empty mesh refused, and only then
  // normalize.
  g = mesh::compact(g.verts, g.faces);
  if (g.faces.empty()) return support::fail("maillage vide");
  mesh::normalize(g.verts);
  mesh::Mesh m;
  // Computed from g before its vertices and faces are moved into m.
  m.normals = unitNormals(g.verts, g.faces);
  m.colors.assign(g.verts.size(), Vec3{0, 0, 0});
  m.verts = std::move(g.verts);
  m.faces = std::move(g.faces);
  return PreparedShape{mesh::WriteGLB(m), score};
}

}  // namespace brisvane::views
