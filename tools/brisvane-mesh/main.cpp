// brisvane-mesh: reads, repairs and writes GLB shapes with the worker's mesh code.
//
//   brisvane-mesh info FILE.glb
//   brisvane-mesh run IN.glb OUT.glb OP...
//   brisvane-mesh fit IN.glb PICTURE [--side SIDE]
//   brisvane-mesh sheet IN.glb SHEET.png
//   brisvane-mesh bake IN.glb PAINTED.png OUT.glb [--thumb THUMB.png]
//   brisvane-mesh finish IN.glb REF.png OUT.glb [--faces N] [--view PIC[:SIDE]]... [--name NAME]
//   brisvane-mesh textured IN.glb OUT.glb [--ref REF.png] [--name NAME]
//   brisvane-mesh prepare-shape IN.glb OUT.glb [--turn --ref REF.png]
//
// Operations of run: clean, weld, plates, skirt, main (KeepMainParts 0.02), decimate=N,
// visible, outward, normalize. The output file of run is untextured: the vertices the faces
// use, normals from VertexNormals, colours 0.
//
// fit: the camera through which the shape best matches the picture's subject (its alpha
// when it has transparency, else the near-white background, else a uniform background),
// searched in the side's range (SideFit) or, without --side, in the main picture's range.
// sheet: the six-view depth sheet with cells of 512. bake: the depth sheet, then the
// repainted sheet baked onto the shape (texture at most 2048 + 8 wide) and, with --thumb,
// the front cell's transparent thumbnail.
// finish: a raw generated shape finished against its reference picture (the subject found
// as for fit, the square reference of 2048), with the --view pictures as the user's extra
// pictures (the range of their side, weight 0.9); 40000 faces unless --faces says otherwise.
// textured: a textured or painted shape finished with its own texture, turned to face
// REF's subject when --ref is given. prepare-shape: the untextured shape made before
// painting (hidden faces dropped; with --turn, turned to face REF's subject and rid of
// slabs and skirts).
//
// Each command prints one JSON line on standard output.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "imgx/imgx.hpp"
#include "masks/mask.hpp"
#include "mesh/geom.hpp"
#include "mesh/glb.hpp"
#include "mesh/visible.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "peak.hpp"
#include "views/camera.hpp"
#include "views/finish.hpp"
#include "views/textured.hpp"
#include "views/paint.hpp"

using namespace brisvane;
using support::Json;

namespace {

// Status 2 marks a bad command line, 1 a failure during the work. The text goes to stderr, which
// leaves standard output to the JSON line.
int usage() {
  std::fputs(
      "usage: brisvane-mesh info FILE.glb\n"
      "       brisvane-mesh run IN.glb OUT.glb OP...\n"
      "       brisvane-mesh fit IN.glb PICTURE [--side SIDE]\n"
      "       brisvane-mesh sheet IN.glb SHEET.png\n"
      "       brisvane-mesh bake IN.glb PAINTED.png OUT.glb [--thumb THUMB.png]\n"
      "       brisvane-mesh finish IN.glb REF.png OUT.glb [--faces N] [--view PIC[:SIDE]]... [--name NAME]\n"
      "       brisvane-mesh textured IN.glb OUT.glb [--ref REF.png] [--name NAME]\n"
      "       brisvane-mesh prepare-shape IN.glb OUT.glb [--turn --ref REF.png]\n"
      "operations: clean weld plates skirt main decimate=N visible outward normalize\n",
      stderr);
  return 2;
}

int failWith(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

// readFile answers on two levels: an error when reading failed, and an empty optional inside a
// good result when the file does not exist. Both end here as nullopt with a text in err, so
// callers have one case to test.
std::optional<std::string> load(const char* path, std::string& err) {
  auto r = support::readFile(path);
  if (!r) {
    err = r.error().msg;
    return std::nullopt;
  }
  if (!*r) {
    err = std::string("fichier introuvable : ") + path;
    return std::nullopt;
  }
  return std::move(**r);
}

// Rounded to a thousandth of a millisecond, so 12.34567 is reported as 12.346. The steady clock
// keeps the figure right when the system time is changed during a run.
double msSince(std::chrono::steady_clock::time_point t0) {
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return std::round(ms * 1000) / 1000;
}

Json counts(const mesh::Geometry& g) {
  Json j = Json::object();
  j["vertices"] = g.verts.size();
  j["faces"] = g.faces.size();
  return j;
}

int info(const char* path) {
  std::string err;
  auto bytes = load(path, err);
  if (!bytes) return failWith(err);
  auto g = mesh::ReadGLB(*bytes);
  if (!g) return failWith(g.error().msg);
  Json out = Json::object();
  out["file"] = path;
  out["vertices"] = g->verts.size();
  out["faces"] = g->faces.size();
  // The geometry has been read by now, so a file that ReadTextured refuses is still a success: its
  // reason goes into textured_error and the status stays 0.
  auto t = mesh::ReadTextured(*bytes);
  if (t) {
    Json tj = Json::object();
    tj["vertices"] = t->verts.size();
    tj["faces"] = t->faces.size();
    tj["texture_bytes"] = t->texture.size();
    tj["metal_rough_bytes"] = t->metalRough.size();
    out["textured"] = tj;
  } else {
    out["textured_error"] = t.error().msg;
  }
  std::printf("%s\n", support::dumpJson(out).c_str());
  return 0;
}

// Works in three stages: check the operations' names, apply them in order to one Geometry held in
// memory, then write the result as an untextured mesh. The output file is touched in the last
// stage alone, so a failure before it leaves an existing file as it was.
int run(const char* in, const char* outPath, const std::vector<std::string_view>& ops) {
  // Check the operations before doing any work.
  for (std::string_view op : ops) {
    if (op == "clean" || op == "weld" || op == "plates" || op == "skirt" || op == "main" || op == "visible" ||
        op == "outward" || op == "normalize")
      continue;
    if (op.starts_with("decimate=")) {
      // strtoll needs a terminated string, which a string_view does not promise, hence the copy.
      std::string n(op.substr(9));
      char* end = nullptr;
      // strtoll reports overflow through errno but does not reset it, so an older value would
      // refuse a good number. With decimate=12x the scan stops at x and *end is not the
      // terminator; a number too large for long long sets errno. Both fall through to the message
      // below.
      errno = 0;
      long long v = std::strtoll(n.c_str(), &end, 10);
      (void)v;
      if (!n.empty() && *end == '\0' && errno == 0) continue;
    }
    std::fprintf(stderr, "unknown operation %s\n", std::string(op).c_str());
    return usage();
  }
  std::string err;
  auto t0 = std::chrono::steady_clock::now();
  auto bytes = load(in, err);
  if (!bytes) return failWith(err);
  auto read = mesh::ReadGLB(*bytes);
  if (!read) return failWith(read.error().msg);
  // Covers both reading the file and parsing the GLB.
  const double readMs = msSince(t0);
  mesh::Geometry g = std::move(*read);
  Json out = Json::object();
  out["before"] = counts(g);
  out["read_ms"] = readMs;
  Json steps = Json::array();
  // Operations run in the order typed and may repeat; each one starts from what the one before it
  // left. The step entry records its time and the counts after it, which shows where vertices or
  // faces were lost.
  for (std::string_view op : ops) {
    Json step = Json::object();
    step["op"] = std::string(op);
    auto t = std::chrono::steady_clock::now();
    if (op == "clean") {
      // Operations that return faces alone leave the vertex list as it is, so the indices stay
      // valid and vertices may be left without a face until compact runs below. weld, main and
      // decimate replace vertices and faces together, because their indices belong to the new
      // list.
      g.faces = mesh::CleanFaces(g.faces);
    } else if (op == "weld") {
      g = mesh::Weld(g.verts, g.faces);
    } else if (op == "plates") {
      g.faces = mesh::StripPlates(g.verts, g.faces);
    } else if (op == "skirt") {
      g.faces = mesh::StripSkirt(g.verts, g.faces);
    } else if (op == "main") {
      g = mesh::KeepMainParts(g.verts, g.faces, 0.02);
    } else if (op.starts_with("decimate=")) {
      // The number is parsed again without checks, since the loop at the top has already refused
      // malformed ones.
      g = mesh::Decimate(g.verts, g.faces, std::strtoll(std::string(op.substr(9)).c_str(), nullptr, 10));
    } else if (op == "visible") {
      auto r = mesh::KeepVisible(g.verts, g.faces);
      g.faces = std::move(r.faces);
      step["removed"] = r.removed;
      step["changed"] = r.changed;
    } else if (op == "outward") {
      mesh::orientOutward(g.verts, g.faces);
    } else if (op == "normalize") {
      mesh::normalize(g.verts);
    }
    step["ms"] = msSince(t);
    step["vertices"] = g.verts.size();
    step["faces"] = g.faces.size();
    steps.push_back(std::move(step));
  }
  out["ops"] = std::move(steps);
  // Counted before compact, so vertices that no face uses are still included and the written file
  // can hold fewer.
  out["after"] = counts(g);
  // The operations may remove everything. Stopping here keeps an empty shape from replacing the
  // output file.
  if (g.verts.empty() || g.faces.empty()) return failWith("maillage vide");

  auto tw = std::chrono::steady_clock::now();
  // Vertices no face uses are dropped (they would carry zero normals, which glTF
  // forbids); a normal that is still zero (faces cancelling out) is written as +Y.
  g = mesh::compact(g.verts, g.faces);
  mesh::Mesh m;
  m.normals = mesh::VertexNormals(g.verts, g.faces);
  std::size_t zero = 0;
  for (auto& n : m.normals) {
    // The threshold sits halfway between the two expected lengths, so rounding does not matter: a
    // normal of length 1 is kept and one of length 0 is replaced.
    if (n.Len() > 0.5) continue;
    n = {0, 1, 0};
    ++zero;
  }
  if (zero) out["zero_normals"] = zero;
  // Needs the size of g.verts, so it must stay above the move on the next line.
  m.colors.assign(g.verts.size(), mesh::Vec3{});
  m.verts = std::move(g.verts);
  m.faces = std::move(g.faces);
  std::string glb = mesh::WriteGLB(m);
  auto w = support::writeFileAtomic(outPath, glb);
  if (!w) return failWith(w.error().msg);
  // Spans compaction, normals, encoding and the write to disk, not the write alone.
  out["write_ms"] = msSince(tw);
  out["bytes"] = glb.size();
  out["max_rss_mb"] = peakMemoryMB();
  std::printf("%s\n", support::dumpJson(out).c_str());
  return 0;
}

double round3(double v) { return std::round(v * 1000) / 1000; }

// Reads a file and decodes it; the error's text in err otherwise.
template <class Decode>
auto loadAs(const char* path, std::string& err, Decode decode)
    -> std::optional<typename decltype(decode(std::string()))::value_type> {
  auto bytes = load(path, err);
  if (!bytes) return std::nullopt;
  // decode may be any callable whose result has a value_type and an error().msg. The return type
  // above is derived from it, which lets one body serve both GLB geometry and pictures.
  auto v = decode(*bytes);
  if (!v) {
    err = v.error().msg;
    return std::nullopt;
  }
  // Moves the decoded value out, so a large shape or picture is not copied on its way to the
  // caller.
  return std::move(*v);
}

// Reads a GLB's geometry; an empty shape is refused.
std::optional<mesh::Geometry> loadShape(const char* path, std::string& err) {
  auto g = loadAs(path, err, [](const std::string& b) { return mesh::ReadGLB(b); });
  // When loading failed, g is empty and err already holds the reason, so the test is skipped and
  // nullopt is returned. Callers can therefore use verts and faces without checking for an empty
  // shape again.
  if (g && (g->verts.empty() || g->faces.empty())) {
    err = "maillage vide";
    return std::nullopt;
  }
  return g;
}

std::optional<imgx::Image> loadPicture(const char* path, std::string& err) {
  return loadAs(path, err, [](const std::string& b) { return imgx::Decode(b); });
}

// The subject of a picture without a background-removal model: its alpha when it uses
// transparency, else the near-white background rule, else the uniform background rule.
std::optional<masks::Mask> subjectMask(const imgx::Image& img, std::string& source) {
  // The three rules below work on this converted picture. The copy stays local, so a caller that
  // needs the same form converts again. source is set just when a rule accepts.
  const imgx::Image pic = imgx::ToNRGBA(img);
  masks::FlaggedMask a = masks::AlphaMask(pic);
  if (a.ok) {
    source = "alpha";
    return std::move(a.mask);
  }
  // ObjectMask returns a plain mask with no ok flag, so WhiteBorder has to decide beforehand
  // whether the white rule applies.
  if (masks::WhiteBorder(pic)) {
    source = "white";
    return masks::ObjectMask(pic, 22);
  }
  masks::FlaggedMask u = masks::UniformBgMask(pic, 30);
  if (u.ok) {
    source = "uniform";
    return std::move(u.mask);
  }
  return std::nullopt;
}

int fit(const char* in, const char* picture, const char* side) {
  std::string err;
  auto g = loadShape(in, err);
  if (!g) return failWith(err);
  auto img = loadPicture(picture, err);
  if (!img) return failWith(err);
  std::string source;
  auto m = subjectMask(*img, source);
  // The count matters because the white rule can hand back a mask with no pixel set, and there
  // would be nothing to match the shape against.
  if (!m || m->count() == 0) return failWith("aucun objet trouvé dans l'image");
  // A null side means that --side was not given, which selects the main picture's range.
  const views::FitOpts opts = side ? views::SideFit(side) : views::kMainFit;
  auto t0 = std::chrono::steady_clock::now();
  const views::Fit f = views::FitCameraWith(g->verts, g->faces, opts, *m);
  const double ms = msSince(t0);
  Json out = Json::object();
  // Yaw, pitch and distance are printed as found; the other values are rounded to three decimals,
  // so an iou of 0.87654 shows as 0.877.
  out["yaw"] = f.cam.Yaw;
  out["pitch"] = f.cam.Pitch;
  out["dist"] = f.cam.D;
  out["s"] = round3(f.cam.S);
  out["ax"] = round3(f.cam.Ax);
  out["tx"] = round3(f.cam.Tx);
  out["ty"] = round3(f.cam.Ty);
  out["iou"] = round3(f.iou);
  out["ms"] = ms;
  std::printf("%s\n", support::dumpJson(out).c_str());
  return 0;
}

// Shared by sheet and bake, so the depth sheet that bake rebuilds has the same cells as the one
// written out for painting. Change it for both or not at all.
constexpr int kSheetCell = 512;
constexpr int kBakeWidth = 2048;

int sheet(const char* in, const char* outPath) {
  std::string err;
  auto g = loadShape(in, err);
  if (!g) return failWith(err);
  auto t0 = std::chrono::steady_clock::now();
  const views::Sheet s = views::DepthSheet(g->verts, g->faces, kSheetCell);
  // Times the drawing alone; PNG encoding and writing come after.
  const double ms = msSince(t0);
  const std::string png = imgx::EncodePNG(s.picture);
  auto w = support::writeFileAtomic(outPath, png);
  if (!w) return failWith(w.error().msg);
  Json out = Json::object();
  out["width"] = s.picture.width();
  out["height"] = s.picture.height();
  out["object_pixels"] = s.mask.count();
  out["ms"] = ms;
  std::printf("%s\n", support::dumpJson(out).c_str());
  return 0;
}

// Expects the same shape that the painted sheet was drawn from. The command has no link between
// the two files to check this by.
int bake(const char* in, const char* painted, const char* outPath, const char* thumbPath) {
  std::string err;
  auto g = loadShape(in, err);
  if (!g) return failWith(err);
  auto img = loadPicture(painted, err);
  if (!img) return failWith(err);
  auto t0 = std::chrono::steady_clock::now();
  // The sheet is drawn again from the shape because the painted picture carries colours but no
  // camera or mask data. Both Bake and FrontThumb then work from this one sheet.
  const views::Sheet s = views::DepthSheet(g->verts, g->faces, kSheetCell);
  const double sheetMs = msSince(t0);
  auto t1 = std::chrono::steady_clock::now();
  mesh::Mesh m = views::Bake(g->verts, g->faces, *img, kBakeWidth, s);
  const double bakeMs = msSince(t1);
  // Bake returns a mesh without an error, so an empty vertex list is the sign of failure that is
  // tested.
  if (m.verts.empty()) return failWith("maillage vide");
  // The mesh takes its name from the output file: out/chair.glb gives chair.
  m.name = std::filesystem::path(outPath).stem().string();
  std::string thumb;
  if (thumbPath) thumb = views::FrontThumb(*img, s);
  // Covers the sheet, the bake and the thumbnail, which is made before either file is written.
  // Encoding the GLB and writing are left out.
  const double ms = msSince(t0);
  const std::string glb = mesh::WriteGLB(m);
  auto w = support::writeFileAtomic(outPath, glb);
  if (!w) return failWith(w.error().msg);
  // The GLB is already in place here. If the thumbnail cannot be written, the command exits with 1
  // and prints no JSON line, but the GLB stays.
  if (thumbPath) {
    auto wt = support::writeFileAtomic(thumbPath, thumb);
    if (!wt) return failWith(wt.error().msg);
  }
  Json out = Json::object();
  out["before"] = counts(*g);
  out["vertices"] = m.verts.size();
  out["faces"] = m.faces.size();
  out["texture_bytes"] = m.texture.size();
  out["bytes"] = glb.size();
  out["sheet_ms"] = sheetMs;
  out["bake_ms"] = bakeMs;
  out["ms"] = ms;
  std::printf("%s\n", support::dumpJson(out).c_str());
  return 0;
}

double maxRssMb() { return peakMemoryMB(); }

constexpr int kReferenceSide = 2048;

// The square reference of a picture's subject.
std::optional<masks::Reference> loadReference(const char* path, std::string& err) {
  auto img = loadPicture(path, err);
  if (!img) return std::nullopt;
  std::string source;
  // subjectMask gives no text when it finds nothing, unlike loadPicture and PrepareReference, so
  // the message is supplied here.
  auto m = subjectMask(*img, source);
  if (!m) {
    err = "aucun objet trouvé dans l'image";
    return std::nullopt;
  }
  auto ref = masks::PrepareReference(imgx::ToNRGBA(*img), *m, kReferenceSide);
  if (!ref) {
    err = ref.error().msg;
    return std::nullopt;
  }
  return std::move(*ref);
}

// Holds the part of the output that finish and textured have in common; they add their own timings
// and sizes to it.
Json reportJson(const views::FinishReport& r) {
  Json out = Json::object();
  out["vertices"] = r.VertexCount;
  out["faces"] = r.FaceCount;
  out["fit"] = r.Fit;
  out["yaw"] = r.Yaw;
  out["pitch"] = r.Pitch;
  out["view_fit"] = r.ViewFit;
  out["views"] = r.Views;
  out["dist"] = r.Dist;
  Json size = Json::array();
  for (double v : r.Size) size.push_back(v);
  out["size"] = std::move(size);
  return out;
}

// The options after the positional arguments: names that take a value, and flags.
struct Options {
  // The views point into argv, which lives as long as the program, so no text is copied. Pairs
  // keep the order typed and repeated names are kept too, which --view relies on.
  std::vector<std::pair<std::string_view, std::string_view>> values;
  std::vector<std::string_view> flags;

  // The later value wins: --faces 100 --faces 200 gives 200. An option that was not given yields
  // nullopt, which callers use to pick a default.
  std::optional<std::string_view> last(std::string_view name) const {
    std::optional<std::string_view> v;
    for (const auto& [n, x] : values)
      if (n == name) v = x;
    return v;
  }
  bool has(std::string_view flag) const { return std::ranges::find(flags, flag) != flags.end(); }
};

// from is the index of the first option, counted with the program's name at 0. On a bad argument
// it prints the reason and returns nullopt, and the caller adds the usage text.
std::optional<Options> parseOptions(const std::vector<std::string_view>& args, std::size_t from,
                                    std::initializer_list<std::string_view> valued,
                                    std::initializer_list<std::string_view> flags) {
  Options o;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (std::ranges::find(flags, a) != flags.end()) {
      o.flags.push_back(a);
      continue;
    }
    // Two cases share this refusal: a name that is not in valued, and a valued option standing
    // last with nothing after it.
    if (std::ranges::find(valued, a) == valued.end() || i + 1 >= args.size()) {
      std::fprintf(stderr, "unexpected argument %s\n", std::string(a).c_str());
      return std::nullopt;
    }
    // The next argument is taken as the value whatever it looks like, so --name --view makes
    // "--view" the name. The extra ++i keeps it from being read as an option of its own.
    o.values.emplace_back(a, args[i + 1]);
    ++i;
  }
  return o;
}

// args[2], args[3] and args[4] are the input, the reference and the output, hence options from 5.
// main has checked that there are at least five. Options are parsed before a file is opened, so a
// typing error costs no work.
int finish(const std::vector<std::string_view>& args) {
  auto opts = parseOptions(args, 5, {"--faces", "--view", "--name"}, {});
  if (!opts) return usage();
  std::int64_t faces = 40000;
  if (auto f = opts->last("--faces")) {
    const std::string n(*f);
    char* end = nullptr;
    errno = 0;
    faces = std::strtoll(n.c_str(), &end, 10);
    // Refuses an empty value, trailing characters as in 12x, overflow, and counts of zero or less.
    // faces keeps 40000 when the option is absent.
    if (n.empty() || *end != '\0' || errno != 0 || faces <= 0) {
      std::fprintf(stderr, "bad face count %s\n", n.c_str());
      return usage();
    }
  }
  const std::string name(opts->last("--name").value_or(""));
  Json ms = Json::object();
  std::string err;
  auto t0 = std::chrono::steady_clock::now();
  // The temporary string lives until load returns, which is long enough for its c_str().
  auto bytes = load(std::string(args[2]).c_str(), err);
  if (!bytes) return failWith(err);
  ms["read"] = msSince(t0);
  auto tr = std::chrono::steady_clock::now();
  auto ref = loadReference(std::string(args[3]).c_str(), err);
  if (!ref) return failWith(err);
  ms["reference"] = msSince(tr);
  // The user's extra pictures: PIC or PIC:SIDE.
  std::vector<views::ViewSource> extra;
  auto tv = std::chrono::steady_clock::now();
  for (const auto& [n, v] : opts->values) {
    if (n != "--view") continue;
    std::string pic(v), side;
    // The last colon splits off a side when no slash follows it: a.png:left gives a.png and left,
    // while dir:x/a.png stays whole. Without a side, the empty string goes to SideFit.
    if (auto colon = pic.rfind(':'); colon != std::string::npos && pic.find('/', colon) == std::string::npos) {
      side = pic.substr(colon + 1);
      // pic is shortened after side has been copied out of it; the other order would lose the
      // side.
      pic.resize(colon);
    }
    auto img = loadPicture(pic.c_str(), err);
    if (!img) return failWith(err);
    std::string source;
    auto m = subjectMask(*img, source);
    if (!m) return failWith("aucun objet trouvé dans l'image : " + pic);
    extra.push_back(views::ViewSource{imgx::ToNRGBA(*img), std::move(*m), views::SideFit(side), 0.9, false});
  }
  if (!extra.empty()) ms["view_masks"] = msSince(tv);
  views::ViewsProvider provider;
  // The same pictures are returned whatever fit and camera are passed in. The lambda holds extra
  // by reference and returns a copy at each call, so extra must stay alive and unchanged until
  // FinishViews is done.
  if (!extra.empty()) provider = [&](const views::FitOperation&, const views::Camera&) { return extra; };
  views::FinishReport rep;
  views::FinishSteps steps;
  auto tf = std::chrono::steady_clock::now();
  // Takes the raw GLB bytes, not a Geometry. rep and steps are passed in to be filled, so they are
  // read after the error check.
  auto glb = views::FinishViews(*bytes, faces, name, provider, *ref, rep, &steps);
  if (!glb) return failWith(glb.error().msg);
  ms["finish"] = msSince(tf);
  // The inner steps' times go into the same object as read, reference and finish, so a new key
  // here must not reuse a step's name.
  for (const auto& [step, t] : steps.ms) ms[step] = std::round(t * 1000) / 1000;
  auto w = support::writeFileAtomic(std::string(args[4]), *glb);
  if (!w) return failWith(w.error().msg);
  ms["total"] = msSince(t0);
  Json out = reportJson(rep);
  out["ms"] = std::move(ms);
  out["bytes"] = glb->size();
  out["max_rss_mb"] = maxRssMb();
  std::printf("%s\n", support::dumpJson(out).c_str());
  return 0;
}

// The options start at 4 because there is no reference among the positional arguments. Whether
// --ref was given decides which finishing function runs.
int textured(const std::vector<std::string_view>& args) {
  auto opts = parseOptions(args, 4, {"--ref", "--name"}, {});
  if (!opts) return usage();
  const std::string name(opts->last("--name").value_or(""));
  Json ms = Json::object();
  std::string err;
  auto t0 = std::chrono::steady_clock::now();
  auto bytes = load(std::string(args[2]).c_str(), err);
  if (!bytes) return failWith(err);
  // Left empty without --ref; the call below uses that to choose FinishPainted. A --ref that
  // cannot be loaded ends the command instead of falling back to it.
  std::optional<masks::Reference> ref;
  if (auto r = opts->last("--ref")) {
    auto tr = std::chrono::steady_clock::now();
    ref = loadReference(std::string(*r).c_str(), err);
    if (!ref) return failWith(err);
    ms["reference"] = msSince(tr);
  }
  views::FinishReport rep;
  auto tf = std::chrono::steady_clock::now();
  auto glb = ref ? views::FinishTextured(*bytes, *ref, name, rep) : views::FinishPainted(*bytes, name, rep);
  if (!glb) return failWith(glb.error().msg);
  ms["finish"] = msSince(tf);
  auto w = support::writeFileAtomic(std::string(args[3]), *glb);
  if (!w) return failWith(w.error().msg);
  ms["total"] = msSince(t0);
  Json out = reportJson(rep);
  out["ms"] = std::move(ms);
  out["bytes"] = glb->size();
  std::printf("%s\n", support::dumpJson(out).c_str());
  return 0;
}

int prepareShape(const std::vector<std::string_view>& args) {
  auto opts = parseOptions(args, 4, {"--ref"}, {"--turn"});
  if (!opts) return usage();
  const bool turn = opts->has("--turn");
  // Checked before anything is read, and the dereference of last("--ref") further down depends on
  // it.
  if (turn && !opts->last("--ref")) {
    std::fputs("--turn needs --ref REF.png\n", stderr);
    return usage();
  }
  std::string err;
  auto t0 = std::chrono::steady_clock::now();
  auto bytes = load(std::string(args[2]).c_str(), err);
  if (!bytes) return failWith(err);
  masks::Reference ref;
  // A --ref given without --turn is accepted but its file is not opened; PrepareShape then gets a
  // default-constructed reference along with turn set to false.
  if (turn) {
    auto r = loadReference(std::string(*opts->last("--ref")).c_str(), err);
    if (!r) return failWith(err);
    ref = std::move(*r);
  }
  auto shape = views::PrepareShape(*bytes, turn, ref);
  if (!shape) return failWith(shape.error().msg);
  auto w = support::writeFileAtomic(std::string(args[3]), shape->glb);
  if (!w) return failWith(w.error().msg);
  // Parses the bytes just written, from memory, to report their counts. The file is already saved,
  // so a failure here drops vertices and faces from the line but does not change the status.
  auto g = mesh::ReadGLB(shape->glb);
  Json out = Json::object();
  out["score"] = shape->score;
  if (g) {
    out["vertices"] = g->verts.size();
    out["faces"] = g->faces.size();
  }
  out["bytes"] = shape->glb.size();
  // Taken last, so it includes loading, the write and the parse for the counts.
  out["ms"] = msSince(t0);
  std::printf("%s\n", support::dumpJson(out).c_str());
  return 0;
}

}  // namespace

// args keeps the program's name at 0, so its indices match argv. Each branch tests the number of
// arguments before it reads one by index, and a command line that fits no branch ends in usage().
int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  if (argc >= 3 && args[1] == "info" && argc == 3) return info(argv[2]);
  // Exactly 4 or 6 arguments are accepted, --side and its value making the difference; other
  // counts go to usage() here and not to the branches below.
  if (args.size() >= 4 && args[1] == "fit") {
    if (args.size() == 4) return fit(argv[2], argv[3], nullptr);
    if (args.size() == 6 && args[4] == "--side") return fit(argv[2], argv[3], argv[5]);
    return usage();
  }
  if (args.size() == 4 && args[1] == "sheet") return sheet(argv[2], argv[3]);
  if (args.size() >= 5 && args[1] == "bake") {
    if (args.size() == 5) return bake(argv[2], argv[3], argv[4], nullptr);
    if (args.size() == 7 && args[5] == "--thumb") return bake(argv[2], argv[3], argv[4], argv[6]);
    return usage();
  }
  // These three get the whole list because they parse options themselves. The minimum count
  // guarantees their positional arguments: finish reads up to args[4], the other two up to
  // args[3].
  if (args.size() >= 5 && args[1] == "finish") return finish(args);
  if (args.size() >= 4 && args[1] == "textured") return textured(args);
  if (args.size() >= 4 && args[1] == "prepare-shape") return prepareShape(args);
  if (argc >= 4 && std::string_view(argv[1]) == "run") {
    // With four arguments the list of operations is empty, and run simply rewrites the shape
    // without its texture.
    std::vector<std::string_view> ops(argv + 4, argv + argc);
    return run(argv[2], argv[3], ops);
  }
  return usage();
}
