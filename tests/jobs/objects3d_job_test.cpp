// Object jobs end to end: prepared from an Intake, downloaded from the site fake, run on the
// executing ComfyUI fake (its 3D node packs), finished and uploaded.
// Cases whose time goes to the in-process finishing (fits, simplification, bakes) stand in
// the suites named *Finishing, which ThreadSanitizer leaves out (scripts/test.sh).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "comfy_world.hpp"
#include "testsupport/glb_out.hpp"
#include "detect/detect.hpp"
#include "imgx/imgx.hpp"
#include "jobs/objects3d.hpp"
#include "mesh/geom.hpp"
#include "mesh/glb.hpp"

using namespace brisvane;
using jobtest::ComfyWorld;

namespace {

// The job parameters name these two paths and the site fake serves them, so a test can change what
// a job downloads by putting other bytes under the same path.
const std::string kPicturePath = "/api/worker/files/vase.png";
const std::string kShapePath = "/api/worker/files/forme.glb";

// A vase: a round belly and a neck, shaded, on a white background (or a transparent one).
imgx::Image vase(bool transparent = false) {
  // The belly is an ellipse centred on (256, 300) with radii 130 and 150, so it spans rows 150 to
  // 450. The neck covers rows 111 to 199 and overlaps it, which leaves one connected subject. The
  // gradients stay inside a byte: at most 150 + 511/8 = 213 for red and 60 + 511/6 = 145 for
  // green.
  const int w = 512, h = 512;
  imgx::Image img(w, h, transparent ? imgx::RGBA{0, 0, 0, 0} : imgx::RGBA{255, 255, 255, 255});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double dx = (x - 256) / 130.0, dy = (y - 300) / 150.0;
      const bool belly = dx * dx + dy * dy <= 1;
      const bool neck = std::abs(x - 256) < 50 && y > 110 && y < 200;
      if (belly || neck)
        img.set(x, y, imgx::RGBA{std::uint8_t(150 + x / 8), std::uint8_t(60 + y / 6), std::uint8_t(40), 255});
    }
  return img;
}

// A closed box of the given size, as GLB (a user's own shape).
std::string boxGLB() {
  mesh::Mesh m;
  // With these values the box measures 0.8 on each side and stands on y = 0. Its 8 corners are
  // shared by 12 triangles, two per side, all wound so that their normals point outwards; a
  // flipped triangle would disturb the vertex normals computed from them.
  const double a = 0.4, b = 0.8;
  m.verts = {{-a, 0, -a}, {a, 0, -a}, {a, b, -a}, {-a, b, -a}, {-a, 0, a}, {a, 0, a}, {a, b, a}, {-a, b, a}};
  m.faces = {{{0, 2, 1}}, {{0, 3, 2}}, {{4, 5, 6}}, {{4, 6, 7}}, {{0, 1, 5}}, {{0, 5, 4}},
             {{3, 6, 2}}, {{3, 7, 6}}, {{0, 4, 7}}, {{0, 7, 3}}, {{1, 2, 6}}, {{1, 6, 5}}};
  m.normals = mesh::VertexNormals(m.verts, m.faces);
  // Colours are per vertex like the normals, so the list must be as long as the vertex list.
  m.colors.assign(m.verts.size(), {0.5, 0.5, 0.5});
  return mesh::WriteGLB(m);
}

// A world where object jobs can run: the nodes are installed in the ComfyUI fake, detection has
// looked at it, and the picture and the shape are on the site. One instance is normally used for
// one job, because result() expects a single upload.
struct ObjectWorld : ComfyWorld {
  // The models of the announced "objects3d" capability, handed to prepare() as what is lent. It
  // stays empty when detection reports no such capability.
  std::vector<std::string> lent;

  explicit ObjectWorld(const testsupport::ObjectModels& models = {}, bool transparent = false) {
    // The nodes must be added before detection runs, since the report and the lent models come
    // from what the fake offers at that moment. A test therefore edits its ObjectModels before
    // building the world.
    comfy.addObjectNodes(models);
    report = detect::Run(tok, comfy.url(), "http://127.0.0.1:9");
    if (auto cap = report.capability("objects3d")) lent = cap->models;
    site.putFile(kPicturePath, imgx::EncodePNG(vase(transparent)));
    site.putFile(kShapePath, boxGLB());
  }

  // Runs both halves of a job, the preparation and then the run. An error from either comes back
  // the same way, so a refusal and a failure while running are checked alike. The job counts as
  // the owner's own unless own is false.
  support::Result<std::string> object(const std::string& extra, bool own = true) {
    auto prep = prepare(jobs::kObjects3DKind, params(extra), lent, own);
    if (!prep) return std::unexpected(prep.error());
    return runPrepared(*prep);
  }

  static std::string params(const std::string& extra) {
    // The extra members go last, and a repeated key takes the place of the earlier one. Passing
    // "candidates":2 after the default "candidates":1 thus gives a job with two candidates, and
    // the same holds for "input".
    return R"({"input":")" + kPicturePath + R"(","name":" Vase ","faces":20000,"candidates":1,"seed":1234)" +
           (extra.empty() ? "" : "," + extra) + "}";
  }

  // The one upload: its GLB checked and saved for the validator, its metadata.
  std::map<std::string, std::string> result(const std::string& name) {
    auto ups = site.uploads();
    EXPECT_EQ(ups.size(), 1u);
    // Returning an empty map after a failed expectation lets the calling test go on and report its
    // own mismatches, where indexing ups[0] would read past the end.
    if (ups.empty()) return {};
    const auto* file = jobtest::part(ups[0], "file");
    const auto* thumb = jobtest::part(ups[0], "thumb");
    EXPECT_TRUE(file && thumb);
    if (!file || !thumb) return {};
    EXPECT_EQ(file->contentType, "model/gltf-binary");
    EXPECT_EQ(thumb->contentType, "image/png");
    EXPECT_TRUE(imgx::Decode(thumb->data).has_value());
    // The name becomes part of the saved file's name, so each call in the suite passes a different
    // one.
    testsupport::saveForValidator("jobs_objects3d_" + name, file->data);
    auto geo = mesh::ReadGLB(file->data);
    EXPECT_TRUE(geo.has_value()) << (geo ? "" : geo.error().msg);
    auto meta = jobtest::meta(ups[0]);
    if (geo) {
      // The announced face count is compared with the triangles read back from the uploaded bytes,
      // so it has to describe the final mesh and not an earlier stage of it.
      EXPECT_EQ(meta["faces"], std::to_string(geo->faces.size()));
    }
    return meta;
  }

  // Classes of every graph sent, in order.
  std::vector<std::string> classes() const {
    // Node classes are gathered over all graphs without removing duplicates, so the list tells
    // whether and how often a class was used, but not in which graph.
    std::vector<std::string> out;
    for (const auto& g : graphs())
      for (const auto& [id, node] : g.items()) out.push_back(node["class_type"].get<std::string>());
    return out;
  }
  bool sent(const std::string& cls) const {
    auto c = classes();
    return std::find(c.begin(), c.end(), cls) != c.end();
  }
};

TEST(ObjectFinishing, TwoHunyuanCandidatesKeepTheBetterFit) {
  ObjectWorld w;
  // Spoiling the first seed makes the second candidate the better one. The kept seed must then be
  // 1234 + 7919 = 9153, which shows that the choice follows the fit and not the order.
  w.comfy.spoilSeed(1234);
  auto done = w.object(R"("candidates":2)");
  ASSERT_TRUE(done.has_value()) << done.error().msg;
  auto meta = w.result("hunyuan");
  EXPECT_EQ(meta["seed"], std::to_string(1234 + 7919));
  EXPECT_EQ(meta["engine"], "hunyuan");
  EXPECT_EQ(meta["mask"], "white");
  EXPECT_EQ(meta["views"], "1");
  // Absence is tested with contains(), because meta["colors"] would insert an empty string and
  // could not tell a missing key from an empty value.
  EXPECT_FALSE(meta.contains("colors"));
  EXPECT_GT(std::stod(meta["fit"]), 0);
  EXPECT_GT(std::stod(meta["view_fit"]), 0.5);
  // Both candidates ran, with their seeds, on the one uploaded reference.
  std::vector<std::int64_t> seeds;
  // Only shape graphs have a KSampler as node "7". The contains() test comes first because
  // indexing a constant JSON object with a missing key is not allowed, and other graphs may lack
  // that node.
  for (const auto& g : w.graphs())
    if (g.contains("7") && g["7"]["class_type"] == "KSampler") seeds.push_back(g["7"]["inputs"]["seed"]);
  EXPECT_EQ(seeds, (std::vector<std::int64_t>{1234, 1234 + 7919}));
  const auto p = w.progress();
  EXPECT_TRUE(jobtest::monotonic(p));
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.front(), (std::pair<int, std::string>{0, "download"}));
  // The intermediate steps are searched for rather than compared as a whole list, so further
  // progress reports between them do not break the test. Only the first and the last entry are
  // fixed.
  EXPECT_NE(std::find(p.begin(), p.end(), std::pair<int, std::string>{2, "prepare"}), p.end());
  EXPECT_NE(std::find(p.begin(), p.end(), std::pair<int, std::string>{47, "shape"}), p.end());
  EXPECT_NE(std::find(p.begin(), p.end(), std::pair<int, std::string>{86, "mesh"}), p.end());
  EXPECT_EQ(p.back(), (std::pair<int, std::string>{97, "upload"}));
}

// No seed is spoiled here, so the two candidates tie and seed 1234 must win over 9153. A choice
// that replaced the best candidate on an equal fit would fail this test.
TEST(ObjectFinishing, EqualCandidatesKeepTheFirst) {
  ObjectWorld w;
  ASSERT_TRUE(w.object(R"("candidates":2)").has_value());
  EXPECT_EQ(w.result("equal")["seed"], "1234");
}

TEST(ObjectFinishing, ExtraViewsThatCannotBeReadAreLeftOut) {
  // Each of the first three views fails in its own way: absent.png is never put on the site,
  // garbage.png is text, and broken.gif has a GIF signature but no usable content. None of them
  // may end the job.
  ObjectWorld w;
  w.site.putFile("/api/worker/files/garbage.png", "not a picture");
  // The length 10 is given explicitly because the header contains zero bytes, at which a plain C
  // string would stop: 6 bytes of signature and 4 more.
  w.site.putFile("/api/worker/files/broken.gif", std::string("GIF89a\x10\0\x10\0", 10) + "....");
  w.site.putFile("/api/worker/files/side.png", imgx::EncodePNG(vase()));
  auto done = w.object(R"("views":[{"input":"/api/worker/files/absent.png","side":"back"},)"
                       R"({"input":"/api/worker/files/garbage.png","side":"left"},)"
                       R"({"input":"/api/worker/files/broken.gif","side":"right"},)"
                       R"({"input":"/api/worker/files/side.png","side":"front"}])");
  ASSERT_TRUE(done.has_value()) << done.error().msg;
  auto meta = w.result("extra_views");
  EXPECT_GE(std::stoi(meta["views"]), 1);
  // The picture of a format read only by ComfyUI went there once before it was left out;
  // the one that is no picture at all never did.
  int roundTrips = 0;
  // The default in value() covers graphs whose node "2" has no filename prefix. They yield an
  // empty string, which does not match, instead of throwing.
  for (const auto& g : w.graphs())
    if (g.contains("2") && g["2"]["inputs"].value("filename_prefix", "") == "brisvane/source") ++roundTrips;
  EXPECT_EQ(roundTrips, 1);
}

// A picture that no worker can read fails at once, without retry and without ComfyUI.
TEST(ObjectJob, InputThatIsNoReadablePictureIsNotRetried) {
  // The length 29 keeps the zero bytes: 8 of signature, 4 of chunk length, 4 of chunk name and 13
  // of header data. There are no pixels after it, so the refusal has to come from the declared
  // size, before any decoding.
  std::string tooLarge("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\0\x64\x08\x06\0\0\0", 29);  // 20000 × 100
  struct Case {
    const char* name;
    std::string bytes;
    std::string msg;
  };
  const Case cases[] = {
      {"no picture", "%PDF-1.7 pas une image", "l'entrée n'est pas une image"},
      {"declared too large", tooLarge, "image trop grande"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world per case keeps the two emptiness checks below about this case alone. The
    // constructor has already put the vase under the same path, so the case's bytes replace it.
    ObjectWorld w;
    w.site.putFile(kPicturePath, c.bytes);
    auto done = w.object("");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().msg, c.msg);
    // The same bytes would fail on every worker, hence no retry. Compare the missing engine or
    // painter further down, which is a lack of this machine and may be retried.
    EXPECT_FALSE(jobs::Retryable(done.error()));
    EXPECT_TRUE(w.comfy.prompts().empty());
    EXPECT_TRUE(w.comfy.inputs().empty());
  }
}

TEST(ObjectJob, DuzerIzeAbsentHere) {
  testsupport::ObjectModels m;
  // Switched off before the world is built, so that detection does not find the painter. The
  // refusal is retryable because another worker may have it.
  m.duzerize = false;
  ObjectWorld w(m);
  auto done = w.object(R"("colors":"duzerize")");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().msg, "DuzerIze absent ici");
  EXPECT_TRUE(jobs::Retryable(done.error()));
}

TEST(ObjectJob, EnginesMakeTexturedObjects) {
  for (const std::string engine : {"trellis2", "pixal3d"}) {
    SCOPED_TRACE(engine);
    ObjectWorld w;
    auto done = w.object(R"("engine":")" + engine + R"(")");
    ASSERT_TRUE(done.has_value()) << done.error().msg;
    auto meta = w.result(engine);
    EXPECT_EQ(meta["engine"], engine);
    EXPECT_EQ(meta["seed"], "1234");
    EXPECT_EQ(meta["views"], "0");
    // The MoGeInference node tells the two engines apart: it must be sent for pixal3d and must not
    // be for trellis2. The missing VAEDecodeHunyuan3D node shows that no Hunyuan shape was made
    // beside the engine's.
    EXPECT_EQ(w.sent("MoGeInference"), engine == "pixal3d");
    EXPECT_FALSE(w.sent("VAEDecodeHunyuan3D"));
    const auto p = w.progress();
    EXPECT_TRUE(jobtest::monotonic(p));
    EXPECT_NE(std::find(p.begin(), p.end(), std::pair<int, std::string>{85, "shape"}), p.end());
    EXPECT_EQ(p.back(), (std::pair<int, std::string>{97, "upload"}));
  }
}

// A negative seed asks for a random one. The seed in the metadata must be the drawn value, between
// 0 and 2147483647 (the largest signed 32-bit number), so that the upload does not report the -4
// that was asked.
TEST(ObjectJob, NegativeSeedIsDrawnAgain) {
  ObjectWorld w;
  auto prep = w.prepare(jobs::kObjects3DKind,
                        R"({"input":")" + kPicturePath + R"(","faces":20000,"candidates":1,"engine":"trellis2","seed":-4})",
                        w.lent, true);
  ASSERT_TRUE(prep.has_value());
  ASSERT_TRUE(w.runPrepared(*prep).has_value());
  const std::int64_t seed = std::stoll(w.result("negative_seed")["seed"]);
  EXPECT_GE(seed, 0);
  EXPECT_LE(seed, 2147483647);
}

TEST(ObjectFinishing, EngineChoiceOnThisMachine) {
  {
    // Nothing asked, no Hunyuan3D checkpoint: the first engine.
    testsupport::ObjectModels m;
    // Both engines stay installed. With a checkpoint present, a job that names no engine would go
    // to Hunyuan3D, as the first test of this suite shows, so the list is emptied to reach the
    // engines.
    m.hunyuan.clear();
    ObjectWorld w(m);
    ASSERT_TRUE(w.object("").has_value());
    EXPECT_EQ(w.result("first_engine")["engine"], "trellis2");
  }
  {
    // Pixal3D asked where only TRELLIS 2 is installed.
    testsupport::ObjectModels m;
    m.pixal3d = false;
    ObjectWorld w(m);
    auto done = w.object(R"("engine":"pixal3d")");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().msg, "moteur pixal3d absent ici");
    EXPECT_TRUE(jobs::Retryable(done.error()));
  }
  {
    // Nothing that makes a shape.
    testsupport::ObjectModels m;
    m.hunyuan.clear();
    // With neither checkpoint nor engine, the job must end before any graph is sent, which the
    // check on graphs() confirms.
    m.trellis2 = m.pixal3d = false;
    ObjectWorld w(m);
    auto done = w.object("");
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().msg, "aucun modèle Hunyuan3D prêté ici");
    EXPECT_TRUE(w.graphs().empty());
  }
}

TEST(ObjectFinishing, TransparentPictureNeedsNoComfyUIForItsMask) {
  ObjectWorld w({}, true);
  // A background-removal model is announced and lent on purpose. Without it, the absence of the
  // RemoveBackground node would prove nothing, since that graph could not have been built anyway.
  w.announced = {protocol::Capability{"bg_removal", true, true, {"BiRefNet-general.safetensors"}, {}, {}, {}}};
  ASSERT_TRUE(w.object("").has_value());
  EXPECT_EQ(w.result("alpha")["mask"], "alpha");
  EXPECT_FALSE(w.sent("RemoveBackground"));
  const auto p = w.progress();
  EXPECT_EQ(std::find(p.begin(), p.end(), std::pair<int, std::string>{4, "cutout"}), p.end());
}

TEST(ObjectFinishing, UserShapeIsFinishedAsHunyuan) {
  ObjectWorld w;
  // The engine is named although a shape is given: the shape wins, and the metadata must say
  // "hunyuan" and not "trellis2".
  auto done = w.object(R"("shape":")" + kShapePath + R"(","engine":"trellis2")");
  ASSERT_TRUE(done.has_value()) << done.error().msg;
  auto meta = w.result("shape");
  EXPECT_EQ(meta["engine"], "hunyuan");
  EXPECT_EQ(meta["seed"], "1234");
  EXPECT_TRUE(w.graphs().empty());  // neither a shape nor a mask from ComfyUI
}

TEST(ObjectFinishing, SV3DViewsAreBaked) {
  ObjectWorld w;
  auto done = w.object(R"("generate":true)");
  ASSERT_TRUE(done.has_value()) << done.error().msg;
  auto meta = w.result("sv3d");
  // The reference picture counts as one view, as the tests expecting "1" show, so more than one
  // means that generated views were baked too.
  EXPECT_GT(std::stoi(meta["views"]), 1);
  EXPECT_TRUE(w.sent("SV3D_Conditioning"));
  const auto p = w.progress();
  EXPECT_NE(std::find(p.begin(), p.end(), std::pair<int, std::string>{88, "views"}), p.end());
}

TEST(ObjectFinishing, NineteenSV3DFramesGiveNoView) {
  ObjectWorld w;
  // The graph still runs, but with 19 frames none of them is used and the job ends with the
  // reference view alone. An unexpected number of frames thus costs the extra views, not the job.
  w.comfy.setSV3DFrames(19);
  ASSERT_TRUE(w.object(R"("generate":true)").has_value());
  EXPECT_EQ(w.result("sv3d19")["views"], "1");
  EXPECT_TRUE(w.sent("SV3D_Conditioning"));
}

TEST(ObjectFinishing, GenerateWithoutSV3DMakesNoViews) {
  testsupport::ObjectModels m;
  // Without an SV3D model the request for generated views is ignored instead of refused: the
  // object is still made, from the reference only.
  m.sv3d.clear();
  ObjectWorld w(m);
  ASSERT_TRUE(w.object(R"("generate":true)").has_value());
  EXPECT_EQ(w.result("nosv3d")["views"], "1");
  EXPECT_FALSE(w.sent("SV3D_Conditioning"));
  const auto p = w.progress();
  EXPECT_EQ(std::find(p.begin(), p.end(), std::pair<int, std::string>{88, "views"}), p.end());
}

TEST(ObjectFinishing, DuzerIzePaintsEngineAndUserShapes) {
  {
    ObjectWorld w;
    auto done = w.object(R"("engine":"trellis2","colors":"duzerize")");
    ASSERT_TRUE(done.has_value()) << done.error().msg;
    auto meta = w.result("duzerize_engine");
    EXPECT_EQ(meta["colors"], "duzerize");
    EXPECT_EQ(meta["engine"], "trellis2");
    EXPECT_TRUE(w.sent("DuzerIzeConditioning"));
    EXPECT_FALSE(w.sent("BakeTextureFromVoxel"));  // the engine made only the shape
    bool glbIn3d = false;
    // The shape reaches the painter as a file in the fake's inputs. One name with this prefix is
    // enough, hence the accumulated "or" over all inputs.
    for (const auto& [name, bytes] : w.comfy.inputs()) glbIn3d |= name.starts_with("3d/brisvane_ut_");
    EXPECT_TRUE(glbIn3d);
    const auto p = w.progress();
    EXPECT_TRUE(jobtest::monotonic(p));
    EXPECT_NE(std::find(p.begin(), p.end(), std::pair<int, std::string>{60, "colors"}), p.end());
    EXPECT_NE(std::find(p.begin(), p.end(), std::pair<int, std::string>{96, "mesh"}), p.end());
    EXPECT_EQ(p.back(), (std::pair<int, std::string>{97, "upload"}));
  }
  {
    ObjectWorld w;
    auto done = w.object(R"("shape":")" + kShapePath + R"(","colors":"duzerize")");
    ASSERT_TRUE(done.has_value()) << done.error().msg;
    auto meta = w.result("duzerize_shape");
    EXPECT_EQ(meta["colors"], "duzerize");
    // A user's painted shape has neither an engine nor a fit to report, so the engine is empty and
    // the fit is "0". The previous block keeps "trellis2" because an engine made that shape.
    EXPECT_EQ(meta["engine"], "");
    EXPECT_EQ(meta["fit"], "0");
  }
}

// A user's shape far above the job's face target reaches the painter simplified to it.
TEST(ObjectJob, DuzerIzePaintsAUsersShapeWithinTheFaceTarget) {
  mesh::Mesh m;
  const int rings = 160, segments = 160;  // 2 × 160 × 159 = 50,880 faces
  for (int i = 0; i <= rings; ++i)
    for (int j = 0; j < segments; ++j) {
      const double t = std::numbers::pi * i / rings, f = 2 * std::numbers::pi * j / segments;
      // Rows run from pole to pole, 161 × 160 = 25,760 vertices, with a height of 1 from y = 0.
      // Each pole is a whole row of 160 vertices at one point.
      m.verts.push_back({0.4 * std::sin(t) * std::cos(f), 0.5 + 0.5 * std::cos(t), 0.4 * std::sin(t) * std::sin(f)});
    }
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < segments; ++j) {
      // The modulo closes the seam: for i = 1 and j = 159, a is 319, b returns to 160, c is 479
      // and d is 320.
      const mesh::Index a = i * segments + j, b = i * segments + (j + 1) % segments;
      const mesh::Index c = a + segments, d = b + segments;
      // In the first and last bands one of the two triangles would have two corners at the pole
      // and no area, so it is left out. That removes 320 of the 51,200 triangles.
      if (i > 0) m.faces.push_back({{a, b, c}});
      if (i < rings - 1) m.faces.push_back({{b, d, c}});
    }
  // Guards the test itself: the mesh has to be well above the 20,000 faces asked by params(), or
  // nothing would need simplifying.
  ASSERT_GT(m.faces.size(), 40'000u);
  m.normals = mesh::VertexNormals(m.verts, m.faces);
  m.colors.assign(m.verts.size(), {0.5, 0.5, 0.5});
  ObjectWorld w;
  w.site.putFile(kShapePath, mesh::WriteGLB(m));
  auto done = w.object(R"("shape":")" + kShapePath + R"(","colors":"duzerize")");
  ASSERT_TRUE(done.has_value()) << done.error().msg;
  std::size_t painted = 0;
  for (const auto& [name, bytes] : w.comfy.inputs())
    if (name.starts_with("3d/brisvane_ut_")) {
      auto geo = mesh::ReadGLB(bytes);
      ASSERT_TRUE(geo.has_value()) << geo.error().msg;
      painted = geo->faces.size();
    }
  // Zero would also pass the upper limit, so this check makes sure that a shape was really found
  // among the inputs.
  EXPECT_GT(painted, 0u);
  EXPECT_LE(painted, 20'000u);
}

TEST(ObjectJob, DuzerIzeIsKeptForTheOwner) {
  ObjectWorld w;
  // The refusal comes from prepare() already, so the job does not start. It is retryable because
  // the painter is only closed to others on this machine.
  auto refused = w.prepare(jobs::kObjects3DKind, ObjectWorld::params(R"("colors":"duzerize")"), w.lent, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().msg, "DuzerIze est gardé pour les travaux du prêteur");
  EXPECT_TRUE(jobs::Retryable(refused.error()));
  // Lent to everyone, or the owner's own job: accepted.
  EXPECT_TRUE(w.prepare(jobs::kObjects3DKind, ObjectWorld::params(R"("colors":"duzerize")"), w.lent, true));
  // The setting is read at each prepare() call, so changing it on the same world is enough.
  w.cfg.duzerize_shared = true;
  EXPECT_TRUE(w.prepare(jobs::kObjects3DKind, ObjectWorld::params(R"("colors":"duzerize")"), w.lent, false));
  // Other colours are for everyone.
  w.cfg.duzerize_shared = false;
  EXPECT_TRUE(w.prepare(jobs::kObjects3DKind, ObjectWorld::params(""), w.lent, false));
}

TEST(ObjectJob, DuzerIzeIsAnnouncedForTheOwnerOnly) {
  config::Config cfg;
  const detect::Report report;
  std::vector<protocol::Capability> caps{
      protocol::Capability{"objects3d", true, true, {"trellis2", "duzerize"}, {}, {}, {}}};
  // The call edits the last capability of the list, the one just added for this kind. Calling it
  // again on the same list must replace the earlier own models, as the second call shows by
  // emptying them once the painter is shared.
  jobs::kObjects3DKind.announce(cfg, report, caps);
  EXPECT_EQ(caps.back().own, (std::vector<std::string>{"duzerize"}));
  cfg.duzerize_shared = true;
  jobs::kObjects3DKind.announce(cfg, report, caps);
  EXPECT_TRUE(caps.back().own.empty());
  // Without the painting among the lent models, nothing is kept.
  cfg.duzerize_shared = false;
  caps.back().models = {"trellis2"};
  jobs::kObjects3DKind.announce(cfg, report, caps);
  EXPECT_TRUE(caps.back().own.empty());
}

TEST(ObjectJob, DownloadFailures) {
  ObjectWorld w;
  // This "input" overrides the default one from params(). Only the start of the message is
  // compared, which says which download failed; the rest depends on the error underneath.
  auto missing = w.object(R"("input":"/api/worker/files/absent.png")");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().msg.starts_with("image d'entrée : ")) << missing.error().msg;
  EXPECT_TRUE(jobs::Retryable(missing.error()));
  auto noShape = w.object(R"("shape":"/api/worker/files/absente.glb")");
  ASSERT_FALSE(noShape.has_value());
  EXPECT_TRUE(noShape.error().msg.starts_with("forme de l'objet : ")) << noShape.error().msg;
  EXPECT_TRUE(w.site.uploads().empty());
}

TEST(ObjectJob, CancelledDuringAGraph) {
  ObjectWorld w;
  // The job gets a child token of its own that can be cancelled. It must be set before prepare(),
  // and the copy t taken below still refers to the same token.
  w.tok = support::Token().child();
  auto prep = w.prepare(jobs::kObjects3DKind, ObjectWorld::params(""), w.lent, true);
  ASSERT_TRUE(prep.has_value());
  const support::Token t = w.tok;
  auto done = w.runPrepared(*prep, [t](int pct, const std::string& step) {
    // Cancelling from the progress callback, once the shape step is past 10, places the
    // cancellation while a graph is under way and not before the start.
    if (step == "shape" && pct > 10) t.cancel();
  });
  ASSERT_FALSE(done.has_value());
  // The error must be the token's own, so that a cancelled job is not taken for a failed one.
  EXPECT_TRUE(support::Token::isTokenError(done.error())) << done.error().msg;
  EXPECT_TRUE(w.site.uploads().empty());
}

}  // namespace
