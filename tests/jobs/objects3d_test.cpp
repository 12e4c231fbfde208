// Object jobs: the parameter checks, the engine choice, the subject mask and the small
// services of the pipeline.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "comfy_world.hpp"
#include "imgx/imgx.hpp"
#include "jobs/engines3d.hpp"
#include "jobs/objects3d.hpp"
#include "support/files.hpp"
#include "testsupport/tempdir.hpp"

using namespace brisvane;

namespace {

// Valid parameters by default. The extra members come last and override a repeated key, which is
// how a case sets "candidates":2 or "faces":20000.
std::string objectParams(const std::string& extra = "") {
  return R"({"input":"/api/worker/files/pot.png","faces":40000,"candidates":1)" + (extra.empty() ? "" : "," + extra) +
         "}";
}

TEST(ParseObject3D, RefusesInOrder) {
  struct Case {
    std::string raw;
    std::string msg;  // empty: accepted
  };
  // Most refused cases hold several faults, and the expected message shows which check comes
  // first. In the third, the address, 30000 faces and 0 candidates are all wrong, and the address
  // is reported. Views are checked one after the other, the address before the side: "bottom" in
  // the first view is reported before the bad address of the second, but a single view with both
  // faults reports its address.
  const std::vector<Case> cases{
      {"{", "paramètres illisibles"},
      {R"({"input":5})", "paramètres illisibles"},
      {R"({"input":"/x/pot.png","faces":30000,"candidates":0})", "adresse d'entrée invalide"},
      {R"({"input":"/api/worker/files/p","faces":30000,"candidates":0})", "nombre de faces non pris en charge"},
      {R"({"input":"/api/worker/files/p","faces":20000,"candidates":0})", "nombre d'essais hors limites"},
      {R"({"input":"/api/worker/files/p","faces":60000,"candidates":3})", "nombre d'essais hors limites"},
      {objectParams(R"("shape":"/elsewhere/s.glb","engine":"x")"), "adresse de la forme invalide"},
      {objectParams(R"("views":[{"input":"a"},{"input":"b"},{"input":"c"},{"input":"d"},{"input":"e"}],"engine":"x")"),
       "trop d'images d'autres angles"},
      {objectParams(R"("engine":"meshy","colors":"x")"), "moteur inconnu : meshy"},
      {objectParams(R"("colors":"vertex")"), "couleurs inconnues : vertex"},
      {objectParams(R"("views":[{"input":"/api/worker/files/a","side":"bottom"},{"input":"b"}])"),
       "côté inconnu : bottom"},
      {objectParams(R"("views":[{"input":"b","side":"bottom"}])"), "adresse d'une image d'un autre angle invalide"},
      {objectParams(), ""},
      {objectParams(R"("faces":20000)"), ""},
      {objectParams(R"("candidates":2,"engine":"pixal3d","colors":"duzerize","shape":"/api/worker/files/s.glb")"), ""},
      {objectParams(R"("views":[{"input":"/api/worker/files/a","side":"top"},{"input":"/api/worker/files/b"}])"), ""},
      {objectParams(R"("engine":"hunyuan","seed":-4,"generate":true,"name":"  Pot ")"), ""},
  };
  for (const auto& c : cases) {
    auto got = jobs::ParseObject3D(c.raw);
    if (c.msg.empty()) {
      EXPECT_TRUE(got.has_value()) << c.raw << ": " << (got ? "" : got.error().msg);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.raw;
    EXPECT_EQ(got.error().msg, c.msg) << c.raw;
    // Parameters stay the same wherever the job goes, so none of these refusals may be retried.
    EXPECT_FALSE(jobs::Retryable(got.error())) << c.raw;
  }
}

// The choice is checked through the id alone; the other fields only fill the structure.
detect::Engine3D engineNamed(const std::string& id) { return {id, "u", "s", "t", "v", "", "bg"}; }

TEST(ChooseEngine, FollowsTheRequestAndWhatIsHere) {
  struct Case {
    const char* what;
    std::string asked;
    bool shape, checkpoint;
    std::vector<std::string> here;
    std::string want;  // engine id, "" for none, "!" for an error
  };
  // The rules in order of strength: a given shape needs no engine; a named engine must be here, or
  // it is an error; naming "hunyuan" gives no engine even without a checkpoint; with nothing
  // named, a checkpoint gives no engine, and otherwise the first engine of the list is taken.
  const std::vector<Case> cases{
      {"empty, only an engine", "", false, false, {"trellis2"}, "trellis2"},
      {"empty, a checkpoint too", "", false, true, {"trellis2"}, ""},
      {"empty, nothing", "", false, false, {}, ""},
      {"empty, the first engine", "", false, false, {"trellis2", "pixal3d"}, "trellis2"},
      {"named and here", "pixal3d", false, true, {"trellis2", "pixal3d"}, "pixal3d"},
      {"named, not here", "pixal3d", false, true, {"trellis2"}, "!"},
      {"hunyuan asked", "hunyuan", false, false, {"trellis2"}, ""},
      {"a shape given", "trellis2", true, false, {"trellis2"}, ""},
  };
  for (const auto& c : cases) {
    protocol::Object3DParams p;
    p.engine = c.asked;
    std::vector<detect::Engine3D> list;
    for (const auto& id : c.here) list.push_back(engineNamed(id));
    auto got = jobs::chooseEngine(p, c.shape, c.checkpoint, list);
    if (c.want == "!") {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().msg, "moteur " + c.asked + " absent ici");
      EXPECT_TRUE(jobs::Retryable(got.error()));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what;
    // A successful result may hold no engine at all, which means the Hunyuan path. It is turned
    // into an empty id so that it compares with the table.
    EXPECT_EQ(*got ? (*got)->id : "", c.want) << c.what;
  }
}

// The rectangle excludes its right and lower edges: {100, 80, 200, 220} paints 100 × 140 pixels.
imgx::Image picture(int w, int h, imgx::RGBA bg, imgx::Rect object, imgx::RGBA colour) {
  imgx::Image img(w, h, bg);
  for (int y = object.y0; y < object.y1; ++y)
    for (int x = object.x0; x < object.x1; ++x) img.set(x, y, colour);
  return img;
}

const imgx::RGBA kWhite{255, 255, 255, 255};
const imgx::RGBA kRed{200, 30, 30, 255};

TEST(CheckSize, TwelveMebibytesAtMost) {
  // The limit itself is accepted: 12 × 1,048,576 = 12,582,912 bytes. One byte more is refused, and
  // since the message counts whole mebibytes it still says 12.
  EXPECT_TRUE(jobs::checkSize(12'582'912).has_value());
  auto over = jobs::checkSize(12'582'913);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().msg, "objet trop lourd (12 Mo)");
  EXPECT_FALSE(jobs::Retryable(over.error()));
  EXPECT_EQ(jobs::checkSize(20 * 1'048'576 + 5).error().msg, "objet trop lourd (20 Mo)");
}

TEST(ThumbOf, CropsTheCutOutToTheMask) {
  masks::Reference ref;
  ref.cutout = imgx::Image(400, 400);
  ref.square = masks::NewMask(400, 400);
  for (int y = 100; y < 300; ++y)
    for (int x = 150; x < 250; ++x) {
      ref.cutout.set(x, y, kRed);
      // The mask is stored row by row, so pixel (x, y) lies at y × width + x. The size_t
      // conversions keep the index arithmetic unsigned and wide.
      ref.square.B[std::size_t(y) * 400 + std::size_t(x)] = 1;
    }
  auto thumb = imgx::Decode(jobs::thumbOf(ref));
  ASSERT_TRUE(thumb.has_value());
  // The marked area runs from 150 to 250 across and from 100 to 300 down, so the crop is 100 ×
  // 200. It is small enough to be kept at its own size.
  EXPECT_EQ(thumb->width(), 100);
  EXPECT_EQ(thumb->height(), 200);
  // The position is taken from the bounds, as a decoded image need not start at (0, 0). It is the
  // centre of the crop, away from its edges.
  EXPECT_EQ(thumb->at(thumb->bounds().x0 + 50, thumb->bounds().y0 + 100), kRed);
  // An empty mask keeps the whole cut-out.
  ref.square = masks::NewMask(400, 400);
  auto whole = imgx::Decode(jobs::thumbOf(ref));
  ASSERT_TRUE(whole.has_value());
  // The full 400 pixels are scaled down to 256, unlike the smaller crop above.
  EXPECT_EQ(whole->width(), 256);
}

TEST(ObjectUpload, MetadataFromTheReport) {
  jobs::Object3DResult r;
  r.glb = "glb";
  r.thumb = "png";
  r.report.FaceCount = 19876;
  r.report.Fit = 0.412;
  r.report.ViewFit = 0.9;
  r.report.Views = 3;
  r.seed = 8153;
  r.maskMethod = "white";
  r.engine = "hunyuan";
  auto u = jobs::objectUpload(r);
  EXPECT_EQ(u.contentType, "model/gltf-binary");
  EXPECT_EQ(u.thumbType, "image/png");
  // The whole map is compared, so an unexpected key fails too: with no colours set there must be
  // no "colors" entry. Numbers are written without trailing zeros, "0.9" and not "0.900000".
  EXPECT_EQ(u.meta, (std::map<std::string, std::string>{{"faces", "19876"}, {"fit", "0.412"}, {"seed", "8153"},
                                                         {"mask", "white"}, {"view_fit", "0.9"}, {"views", "3"},
                                                         {"engine", "hunyuan"}}));
  // Once colours are set the key appears, while an empty engine and a fit of 0 still give entries,
  // "" and "0".
  r.colors = "duzerize";
  r.engine = "";
  r.report.Fit = 0;
  u = jobs::objectUpload(r);
  EXPECT_EQ(u.meta["colors"], "duzerize");
  EXPECT_EQ(u.meta["engine"], "");
  EXPECT_EQ(u.meta["fit"], "0");
}

// A ComfyUI fake that answers nothing: the masks found without it must not call it.
struct MaskCase {
  const char* what;
  imgx::Image img;
  std::string method;  // empty: refused with msg
  std::string msg;
};

TEST(SubjectMask, FindsTheSubjectWithoutComfyUI) {
  imgx::Image transparent(300, 300);
  for (int y = 80; y < 220; ++y)
    for (int x = 100; x < 200; ++x) transparent.set(x, y, kRed);
  // The upper 40 of 300 rows are transparent, so alpha marks about 87 % of the picture as subject,
  // too much for a usable mask.
  imgx::Image mostlyOpaque(300, 300, kRed);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 300; ++x) mostlyOpaque.set(x, y, {0, 0, 0, 0});
  // The speck is 2 × 2 pixels of 250,000: different from the white background, but too small to
  // count as a subject.
  imgx::Image tiny = picture(500, 500, kWhite, {250, 250, 252, 252}, kRed);
  const std::vector<MaskCase> cases{
      {"transparent background", transparent, "alpha", ""},
      {"photo on white", picture(300, 300, kWhite, {100, 80, 200, 220}, kRed), "white", ""},
      {"uniform grey", picture(300, 300, {90, 120, 90, 255}, {100, 80, 200, 220}, kRed), "uniform", ""},
      {"90 % from alpha", mostlyOpaque, "", "le sujet occupe presque toute l'image : détourez-la d'abord"},
      {"a speck", tiny, "", "aucun sujet trouvé dans l'image"},
  };
  testsupport::FakeComfy comfy;
  auto client = comfy::Client::New(comfy.url());
  for (const auto& c : cases) {
    // The empty model name rules out the background-removal graph, and the empty callback shows
    // that progress reporting is optional.
    auto got = jobs::subjectMask(support::Token(), *client, c.img, "", {});
    if (c.method.empty()) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().msg, c.msg) << c.what;
      EXPECT_FALSE(jobs::Retryable(got.error()));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().msg;
    EXPECT_EQ(got->method, c.method) << c.what;
    // The mask must keep the size of the picture it was found in.
    EXPECT_EQ(got->mask.W, c.img.width());
  }
  // Checked once after the loop, so it covers all the cases, the refused ones included.
  EXPECT_TRUE(comfy.prompts().empty());
  EXPECT_TRUE(comfy.inputs().empty());
}

TEST(SubjectMask, BusyBackgroundIsRefused) {
  // Opaque and changing from pixel to pixel, this picture has neither alpha nor a white or even
  // background to start from. With no removal model named, nothing is left but the refusal.
  imgx::Image noisy(200, 200);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x)
      noisy.set(x, y, {std::uint8_t((x * 37 + y * 91) % 256), std::uint8_t((x * 13) % 256), std::uint8_t(y), 255});
  testsupport::FakeComfy comfy;
  auto client = comfy::Client::New(comfy.url());
  auto got = jobs::subjectMask(support::Token(), *client, noisy, "", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().msg, "fond trop chargé : détourez l'image d'abord");
}

// A busy picture whose cut-out comes from the background-removal graph.
TEST(SubjectMask, BackgroundRemovalModelAndItsFallback) {
  imgx::Image noisy(200, 200);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x)
      noisy.set(x, y, {std::uint8_t((x * 37 + y * 91) % 256), std::uint8_t((x * 13) % 256), std::uint8_t(y), 255});
  // The mask is half the size of the picture on each side, so it has to be scaled up to fit. Its
  // white square covers 50 × 50 of 100 × 100 pixels, a share of 0.25 that scaling keeps, apart
  // from the edges allowed for by the tolerance below.
  const std::string maskPNG = imgx::EncodePNG(picture(100, 100, {0, 0, 0, 255}, {25, 25, 75, 75}, kWhite));

  testsupport::FakeComfy comfy;
  comfy.putFile("m.png", maskPNG);
  testsupport::FakeComfy::Outcome ok;
  // The outcome names a file that the client then fetches from the fake, which is why m.png is put
  // there first.
  ok.outputs = support::Json::parse(R"({"5": {"images": [{"filename": "m.png", "subfolder": "", "type": "output"}]}})");
  ok.runFor = std::chrono::milliseconds(10);
  comfy.setOutcome(ok);
  auto client = comfy::Client::New(comfy.url());
  std::vector<std::pair<int, std::string>> seen;
  auto got = jobs::subjectMask(support::Token(), *client, noisy, "BiRefNet-general.safetensors",
                               [&seen](int pct, const std::string& step) { seen.emplace_back(pct, step); });
  ASSERT_TRUE(got.has_value()) << got.error().msg;
  EXPECT_EQ(got->method, "birefnet");
  EXPECT_NEAR(got->mask.Share(), 0.25, 0.02);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{4, "cutout"}}));
  ASSERT_EQ(comfy.prompts().size(), 1u);
  EXPECT_EQ(comfy.prompts()[0]["prompt"]["2"]["inputs"]["bg_removal_name"], "BiRefNet-general.safetensors");

  // A failed run falls back to the uniform background (here refused as too busy).
  testsupport::FakeComfy::Outcome bad;
  // Getting the refusal of a busy background, and not an error about the graph, shows that the
  // failed run was passed over and the next method tried.
  bad.status = "error";
  bad.runFor = std::chrono::milliseconds(10);
  comfy.setOutcome(bad);
  auto fallback = jobs::subjectMask(support::Token(), *client, noisy, "BiRefNet-general.safetensors", {});
  ASSERT_FALSE(fallback.has_value());
  EXPECT_EQ(fallback.error().msg, "fond trop chargé : détourez l'image d'abord");

  // A cancelled job ends with its token's error.
  support::Token cancelled = support::Token().child();
  cancelled.cancel();
  auto ended = jobs::subjectMask(cancelled, *client, noisy, "BiRefNet-general.safetensors", {});
  ASSERT_FALSE(ended.has_value());
  EXPECT_FALSE(jobs::Retryable(ended.error()));
}

TEST(KeepRaw, WritesTheShapeAndCutOutOnlyWhenAsked) {
  testsupport::TempDataDir dir;
  // Two levels that do not exist yet, so the copies can only be written if the missing folders are
  // created.
  const auto folder = dir.path() / "raw" / "copies";
  {
    // An empty variable counts as not asked for. Each setting lasts as long as its block, so the
    // two do not mix.
    testsupport::ScopedEnv unset("BRISVANE_KEEP_RAW", "");
    jobs::keepRaw("glb-bytes", 5, imgx::Image(4, 4, kRed));
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
  {
    testsupport::ScopedEnv keep("BRISVANE_KEEP_RAW", support::pathText(folder));
    jobs::keepRaw("glb-bytes", 5, imgx::Image(4, 4, kRed));
  }
  auto glb = support::readFile(folder / "brut-5.glb");
  // Reading has two layers: the call may fail, or succeed without a file. Both are checked before
  // the double dereference.
  ASSERT_TRUE(glb.has_value() && glb->has_value());
  EXPECT_EQ(**glb, "glb-bytes");
  EXPECT_TRUE(std::filesystem::exists(folder / "brut-5.png"));
#ifndef _WIN32  // Windows has no modes: the copies take the folder's access list
  // The mask keeps just the read, write and execute bits. What remains must be exactly read and
  // write for the owner, so a single bit for the group or for others fails the test.
  EXPECT_EQ(std::filesystem::status(folder / "brut-5.glb").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

}  // namespace
