/*
 * Checks background removal, first the cropping alone, then the whole job. The cutout tests pass a
 * plain picture and a drawn mask straight to jobs::cutout and look at the size, the alpha and the
 * refusals. The job tests serve a picture from the fake site, let the fake ComfyUI segment it, and
 * compare the graph, the progress and the uploaded PNG and thumbnail. The fakes must be given
 * their file and outcome before the run. Expected messages come with their retry flag, since some
 * failures are final.
 */
#include <gtest/gtest.h>

#include "comfy_world.hpp"
#include "imgx/imgx.hpp"
#include "jobs/bgremove.hpp"

using namespace brisvane;
using jobtest::canonical;
using jobtest::ComfyWorld;

namespace {

const std::string kModel = "BiRefNet-general.safetensors";

// A W × H mask, white (or `level`) over [x0, x1) × [y0, y1).
imgx::Image maskOf(int W, int H, imgx::Rect r, std::uint8_t level = 255) {
  // The mask is carried by the colour channels over opaque black, with alpha left at 255. The
  // bounds are half-open, so 400 to 600 covers 200 pixels, and an empty rectangle leaves the mask
  // black.
  imgx::Image m(W, H, {0, 0, 0, 255});
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x) m.set(x, y, {level, level, level, 255});
  return m;
}

// One flat colour, so a pixel can be checked without knowing where the crop took it from.
imgx::Image source(int W, int H) { return imgx::Image(W, H, {200, 30, 40, 255}); }

TEST(Cutout, CropsWithTheMargin) {
  // Subject from (400, 300) to (599, 499) in 1000 × 800: margin 20 on each side.
  auto c = jobs::cutout(source(1000, 800), maskOf(1000, 800, {400, 300, 600, 500}));
  ASSERT_TRUE(c) << c.error().msg;
  // The subject is 200 wide and the margin is 1000 / 50 = 20 on both sides: 200 + 2 × 20 = 240.
  // The crop therefore starts at (380, 280).
  EXPECT_EQ(c->width, 240);
  EXPECT_EQ(c->height, 240);
  auto png = imgx::Decode(c->png);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width(), 240);
  EXPECT_EQ(png->pixel(0, 0)[3], 0);        // margin: transparent
  // Crop pixel (120, 120) is (500, 400) in the source, well inside the subject.
  EXPECT_EQ(png->pixel(120, 120)[0], 200);  // subject keeps its colour
  EXPECT_EQ(png->pixel(120, 120)[3], 255);
  auto th = imgx::ReadHeader(c->thumb);
  ASSERT_TRUE(th);
  EXPECT_EQ(th->format, imgx::Format::PNG);
  EXPECT_EQ(th->width, 240);  // already below 256
}

// Doubled, the rectangle from (200, 150) to (300, 250) becomes the one of the previous test, so
// the crop must come out the same. The margin follows the picture's size, not the mask's.
TEST(Cutout, HalfSizeMaskIsScaledUp) {
  auto c = jobs::cutout(source(1000, 800), maskOf(500, 400, {200, 150, 300, 250}));
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(c->width, 240);
  EXPECT_EQ(c->height, 240);
}

TEST(Cutout, FaintPixelsStayButDoNotWidenTheCrop) {
  auto mask = maskOf(1000, 800, {400, 300, 600, 500});
  // Level 8 is too faint to count as subject. If it counted, the crop would reach the left edge
  // and be 620 wide instead of 240.
  mask.set(10, 10, {8, 8, 8, 255});
  // A hole inside the subject must not change the bounds either.
  mask.set(420, 310, {0, 0, 0, 255});
  mask.set(390, 300, {5, 5, 5, 255});  // inside the margin
  auto c = jobs::cutout(source(1000, 800), mask);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width, 240);
  auto png = imgx::Decode(c->png);
  ASSERT_TRUE(png);
  // The crop starts at (380, 280), so this is its pixel (10, 20). The mask level becomes the alpha
  // as it is: faint pixels are not cleared to 0.
  EXPECT_EQ(png->pixel(390 - 380, 300 - 280)[3], 5);
}

// Coverage decides: 90 % of the picture is too much, while the 81 % of the large crop test passes,
// and 4 pixels out of 10000 are too few. A full mask at level 8 counts as no subject, not as one
// that fills the picture.
TEST(Cutout, Refusals) {
  struct Case {
    const char* name;
    imgx::Image mask;
    std::string msg;
  } cases[] = {
      {"fills the picture", maskOf(100, 100, {0, 0, 100, 90}), "le sujet occupe presque toute l'image : rien à détourer"},
      {"nothing", maskOf(100, 100, {0, 0, 0, 0}), "aucun sujet trouvé dans l'image"},
      {"faint spot", maskOf(100, 100, {0, 0, 100, 100}, 8), "aucun sujet trouvé dans l'image"},
      {"a few pixels", maskOf(100, 100, {10, 10, 12, 12}), "aucun sujet trouvé dans l'image"},
  };
  for (const auto& c : cases) {
    auto r = jobs::cutout(source(100, 100), c.mask);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().msg, c.msg) << c.name;
    // The verdict depends on the picture and its mask alone, so it is final.
    EXPECT_FALSE(jobs::Retryable(r.error())) << c.name;
  }
}

TEST(Cutout, LargeCropIsCappedAt2048) {
  // 80 % of a 4000 × 3000 picture.
  auto c = jobs::cutout(source(4000, 3000), maskOf(4000, 3000, {200, 150, 3800, 2850}));
  ASSERT_TRUE(c) << c.error().msg;
  // Crop 3760 × 2860 (margin 80) scaled to 2048 × 2860 × 2048 / 3760.
  EXPECT_EQ(c->width, 2048);
  // Integer division drops the fraction: 5857280 / 3760 is 1557.8, and the expected height is
  // 1557, not 1558.
  EXPECT_EQ(c->height, 2860 * 2048 / 3760);
  auto th = imgx::ReadHeader(c->thumb);
  ASSERT_TRUE(th);
  EXPECT_EQ(th->width, 256);
}

// The first 24 bytes of a PNG declaring w × h: all a header reader looks at.
std::string pngHeader(std::uint32_t w, std::uint32_t h) {
  // The length is given because the literal contains zero bytes; without it the string would stop
  // at the first one.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  return s + std::string("\x08\x06\0\0\0", 5);
}

// A GIF signature and a 16 × 16 screen, then nothing a decoder could use.
std::string gif16() { return std::string("GIF89a\x10\0\x10\0", 10) + "...."; }

// A white picture with a red square: the fake's segmentation finds the square.
std::string picture() {
  // The square is 80 × 60, from (60, 40) up to but not including (140, 100).
  imgx::Image img(200, 160, {255, 255, 255, 255});
  for (int y = 40; y < 100; ++y)
    for (int x = 60; x < 140; ++x) img.set(x, y, {180, 20, 20, 255});
  return imgx::EncodePNG(img);
}

TEST(BgRemovalJob, EndToEnd) {
  ComfyWorld w;
  const std::string input = picture();
  // The file has to be on the fake site before the job runs, since the job downloads it from this
  // path.
  w.site.putFile("/api/worker/files/7", input);
  auto prep = w.prepare(jobs::kBgRemovalKind, R"({"input":"/api/worker/files/7","name":"Chevalier"})",
                        {kModel, "rmbg-2.0.safetensors"});
  ASSERT_TRUE(prep);
  // Here the prepared model shows the name from the parameters. The real model file appears in the
  // graph and in the upload's metadata.
  EXPECT_EQ(prep->model, "Chevalier");
  auto done = w.runPrepared(*prep);
  ASSERT_TRUE(done) << done.error().msg;
  EXPECT_EQ(canonical(*done), canonical(std::string(R"({"files":[1000]})")));

  // The picture went to ComfyUI as given, under a brisvane_bg_ name.
  auto inputs = w.comfy.inputs();
  ASSERT_EQ(inputs.size(), 1u);
  // These names refer into the local map, which must stay alive as long as they are used.
  const auto& [name, bytes] = *inputs.begin();
  EXPECT_EQ(name.rfind("brisvane_bg_", 0), 0u);
  EXPECT_EQ(bytes, input);

  auto graphs = w.graphs();
  ASSERT_EQ(graphs.size(), 1u);
  // The image name is chosen by the job during the run, so it is left empty here and filled in
  // below from what ComfyUI received. The graph saves two pictures: the mask, and the source as
  // LoadImage read it.
  auto want = nlohmann::json::parse(R"({
    "1": {"class_type": "LoadImage", "inputs": {"image": ""}},
    "2": {"class_type": "LoadBackgroundRemovalModel", "inputs": {"bg_removal_name": "BiRefNet-general.safetensors"}},
    "3": {"class_type": "RemoveBackground", "inputs": {"image": ["1", 0], "bg_removal_model": ["2", 0]}},
    "4": {"class_type": "MaskToImage", "inputs": {"mask": ["3", 0]}},
    "5": {"class_type": "SaveImage", "inputs": {"filename_prefix": "brisvane/detourage_masque", "images": ["4", 0]}},
    "6": {"class_type": "SaveImage", "inputs": {"filename_prefix": "brisvane/detourage_source", "images": ["1", 0]}}
  })");
  want["1"]["inputs"]["image"] = name;
  EXPECT_EQ(canonical(graphs[0]), want.dump());

  // The cut-out: the square with a margin of 200 / 50 = 4.
  auto ups = w.site.uploads();
  ASSERT_EQ(ups.size(), 1u);
  const auto* file = jobtest::part(ups[0], "file");
  const auto* thumb = jobtest::part(ups[0], "thumb");
  ASSERT_TRUE(file && thumb);
  EXPECT_EQ(file->contentType, "image/png");
  EXPECT_EQ(thumb->contentType, "image/png");
  auto h = imgx::ReadHeader(file->data);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->format, imgx::Format::PNG);
  // 80 + 2 × 4 = 88 wide, and 60 + 2 × 4 = 68 high.
  EXPECT_EQ(h->width, 88);
  EXPECT_EQ(h->height, 68);
  EXPECT_EQ(jobtest::meta(ups[0]), (std::map<std::string, std::string>{{"model", kModel}}));

  auto prog = w.progress();
  EXPECT_TRUE(jobtest::monotonic(prog));
  // Stops the test before prog[1] and prog[2] could be read out of range.
  ASSERT_GE(prog.size(), 4u);
  EXPECT_EQ(prog.front(), std::make_pair(0, std::string("download")));
  // "upload" is used twice: at 5 for sending the picture to ComfyUI, and at 90 for sending the
  // result to the site.
  EXPECT_EQ(prog[1], std::make_pair(5, std::string("upload")));
  EXPECT_EQ(prog[2], std::make_pair(15, std::string("cutout")));
  EXPECT_EQ(prog.back(), std::make_pair(90, std::string("upload")));
}

TEST(BgRemovalJob, Messages) {
  using Outcome = testsupport::FakeComfy::Outcome;
  Outcome crashed;
  crashed.status = "error";
  crashed.messages = support::Json::parse(
      R"([["execution_error",{"node_type":"RemoveBackground","exception_message":"out of memory"}]])");
  Outcome unreadable;
  unreadable.execute = true;
  // The run succeeds but its pictures cannot be decoded, so the failure comes after ComfyUI has
  // finished.
  unreadable.corruptOutputs = true;
  imgx::Image full(50, 50, {180, 20, 20, 255});
  // One white pixel remains, so 2499 of 2500 are red and the subject covers almost everything.
  full.set(0, 0, {255, 255, 255, 255});
  imgx::Image plain(50, 50, {255, 255, 255, 255});

  struct Case {
    const char* name;
    std::string params;
    std::vector<std::string> lent;
    std::optional<Outcome> outcome;
    std::string file;  // served at /api/worker/files/7
    std::string msg;
    // False for what depends on the request or the picture itself, true for what another attempt
    // could change, such as a missing model or a failed graph.
    bool retry;
  } cases[] = {
      {"unreadable params", "[", {kModel}, {}, picture(), "paramètres illisibles", false},
      {"foreign address", R"({"input":"https://ailleurs.example/x.png"})", {kModel}, {}, picture(),
       "adresse d'entrée invalide", false},
      {"no model", R"({"input":"/api/worker/files/7"})", {}, {}, picture(), "aucun modèle de détourage prêté", true},
      {"missing input", R"({"input":"/api/worker/files/8"})", {kModel}, {}, picture(), "image d'entrée : HTTP 404",
       true},
      {"input too large", R"({"input":"/api/worker/files/7"})", {kModel}, {}, std::string(jobs::kMaxInputImage + 1, 'x'),
       "image d'entrée : fichier d'entrée trop lourd", true},
      {"graph failed", R"({"input":"/api/worker/files/7"})", {kModel}, crashed, picture(),
       "ComfyUI : RemoveBackground : out of memory", true},
      {"outputs unreadable", R"({"input":"/api/worker/files/7"})", {kModel}, unreadable, picture(),
       "images illisibles de ComfyUI", true},
      {"subject fills", R"({"input":"/api/worker/files/7"})", {kModel}, {}, imgx::EncodePNG(full),
       "le sujet occupe presque toute l'image : rien à détourer", false},
      {"no subject", R"({"input":"/api/worker/files/7"})", {kModel}, {}, imgx::EncodePNG(plain),
       "aucun sujet trouvé dans l'image", false},
      // A format decoded only by ComfyUI goes there as it is: its verdict is ComfyUI's.
      {"GIF sent as it is", R"({"input":"/api/worker/files/7"})", {kModel}, {}, gif16(),
       "ComfyUI : LoadImage : cannot identify image file", true},
      // What no worker can read fails here, without retry and without ComfyUI.
      {"not a picture", R"({"input":"/api/worker/files/7"})", {kModel}, {}, "<html>pas une image</html>",
       "l'entrée n'est pas une image", false},
      {"PNG declaring 20000 × 100", R"({"input":"/api/worker/files/7"})", {kModel}, {}, pngHeader(20000, 100),
       "image trop grande", false},
      {"PNG declaring 10000 × 10000", R"({"input":"/api/worker/files/7"})", {kModel}, {}, pngHeader(10000, 10000),
       "image trop grande", false},
      {"GIF declaring 65535 × 65535", R"({"input":"/api/worker/files/7"})", {kModel}, {},
       std::string("GIF89a\xff\xff\xff\xff", 10), "image trop grande", false},
      {"PNG without its header", R"({"input":"/api/worker/files/7"})", {kModel}, {},
       std::string("\x89PNG\r\n\x1a\n", 8) + "rien", "image illisible : png: unexpected EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ComfyWorld w;
    if (c.outcome) w.comfy.setOutcome(*c.outcome);
    // The address ending in 8 is not served, which gives the 404 case. The oversized file is one
    // byte above kMaxInputImage, and the large PNG and GIF cases are bare headers, so they must be
    // refused on their declared size without decoding any pixels.
    w.site.putFile("/api/worker/files/7", c.file);
    auto done = w.run(jobs::kBgRemovalKind, c.params, c.lent);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().msg, c.msg);
    EXPECT_EQ(jobs::Retryable(done.error()), c.retry);
    EXPECT_TRUE(w.site.uploads().empty());
    // What the local check refuses is never sent to ComfyUI.
    if (c.msg == "l'entrée n'est pas une image" || c.msg == "image trop grande" || c.msg.starts_with("image illisible")) {
      // "image illisible" is matched by its start because the reader's own text follows it.
      // "images illisibles de ComfyUI" does not match, as that picture did go to ComfyUI.
      EXPECT_TRUE(w.comfy.inputs().empty());
    }
  }
}

TEST(BgRemovalJob, UploadFailureIsRetryable) {
  ComfyWorld w;
  w.site.putFile("/api/worker/files/7", picture());
  // The graph itself succeeds and only the last step fails. The site's status and body must both
  // reach the message.
  w.site.setUploadStatus(503, "occupé");
  auto done = w.run(jobs::kBgRemovalKind, R"({"input":"/api/worker/files/7"})", {kModel});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().msg, "envoi au site refusé : HTTP 503 occupé");
  EXPECT_TRUE(jobs::Retryable(done.error()));
}

TEST(BgRemovalKind, Entry) {
  EXPECT_EQ(jobs::kBgRemovalKind.id, "bg_removal");
  // With a default configuration the limit is 110 seconds.
  EXPECT_EQ(jobs::kBgRemovalKind.limit(config::Config{}), std::chrono::seconds(110));
}

}  // namespace
