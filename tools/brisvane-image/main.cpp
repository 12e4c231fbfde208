// brisvane-image: checks a picture the way the worker would before sending it to a job.
//
//   brisvane-image mask IN OUT.png [--method alpha|white|uniform]
//   brisvane-image reference IN OUTDIR [--method alpha|white|uniform]
//   brisvane-image tile IN OUT.jpg
//   brisvane-image thumb IN OUT            (PNG when OUT ends in .png, else JPEG)
//
// mask and reference print one JSON line: {"method": ..., "share": ...} or the refusal
// {"method": ..., "error": ...}; errors exit with status 1.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "imgx/imgx.hpp"
#include "masks/mask.hpp"
#include "support/json.hpp"

using namespace brisvane;
using support::Json;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  brisvane-image mask IN OUT.png [--method alpha|white|uniform]\n"
               "  brisvane-image reference IN OUTDIR [--method alpha|white|uniform]\n"
               "  brisvane-image tile IN OUT.jpg\n"
               "  brisvane-image thumb IN OUT\n");
  return 2;
}

void printLine(const Json& j) { std::printf("%s\n", support::dumpJson(j).c_str()); }

// Prints the refusal as JSON on standard output and returns 1, so a caller can end with return
// failWith(...). The method key is left out when empty: a picture that cannot be read gives just
// {"error": ...}, since no rule has been tried yet.
int failWith(const std::string& msg, const std::string& method = {}) {
  Json j = Json::object();
  if (!method.empty()) j["method"] = method;
  j["error"] = msg;
  printLine(j);
  return 1;
}

std::optional<std::string> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeAll(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
  return bool(out);
}

// A non-empty refusal means that mask holds nothing to use, so callers test refusal first. method
// names the rule that gave the mask or refused.
struct Picked {
  masks::Mask mask;
  std::string method;
  std::string refusal;
};

// With no method the rules are tried in the order alpha, white, uniform, and the first that
// accepts wins. A method named on the command line goes straight to its own rule.
Picked pickMask(const imgx::Image& img, const std::string& method) {
  if (method == "alpha" || method.empty()) {
    auto a = masks::AlphaMask(img);
    // An explicit alpha returns the mask even when a.ok is false; without a method, a false ok
    // moves on to the next rule.
    if (a.ok || method == "alpha") return Picked{std::move(a.mask), "alpha", {}};
  }
  // WhiteBorder decides in the automatic case alone; an explicit white skips that test.
  if (method == "white" || (method.empty() && masks::WhiteBorder(img)))
    return Picked{masks::ObjectMask(img, 22), "white", {}};
  auto u = masks::UniformBgMask(img, 30);
  if (!u.ok) return Picked{{}, "uniform", "fond trop chargé : détourez l'image d'abord"};
  return Picked{std::move(u.mask), "uniform", {}};
}

support::Result<imgx::Image> load(const std::string& path) {
  auto data = readAll(path);
  if (!data) return support::fail("lecture impossible : " + path);
  return imgx::Decode(*data);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string method;
  // Takes the first --method and its value out of args wherever they stand, so the positions below
  // stay fixed: mask a.png b.png --method white shrinks from 5 arguments to 3. A second --method
  // is left in place and fails the count of 3.
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--method" && i + 1 < args.size()) {
      method = args[i + 1];
      args.erase(args.begin() + std::ptrdiff_t(i), args.begin() + std::ptrdiff_t(i) + 2);
      break;
    }
  if (!method.empty() && method != "alpha" && method != "white" && method != "uniform") return usage();
  if (args.size() != 3) return usage();
  const std::string& cmd = args[0];
  auto img = load(args[1]);
  if (!img) return failWith(img.error().msg);

  if (cmd == "mask" || cmd == "reference") {
    Picked p = pickMask(*img, method);
    if (!p.refusal.empty()) return failWith(p.refusal, p.method);
    if (cmd == "mask") {
      if (!writeAll(args[2], imgx::EncodePNG(p.mask.Gray()))) return failWith("écriture impossible : " + args[2]);
    } else {
      auto ref = masks::PrepareReference(*img, p.mask, 2048);
      if (!ref) return failWith(ref.error().msg, p.method);
      const std::filesystem::path dir(args[2]);
      // The error_code overload reports failure without throwing. ec is not read, because a
      // directory that could not be made shows up when flat.png cannot be opened.
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      // The || chain stops at the first failed write; files written before it stay in the
      // directory.
      if (!writeAll(dir / "flat.png", imgx::EncodePNG(ref->flat)) ||
          !writeAll(dir / "cutout.png", imgx::EncodePNG(ref->cutout)) ||
          !writeAll(dir / "mask.png", imgx::EncodePNG(ref->square.Gray())))
        return failWith("écriture impossible : " + args[2]);
    }
    // Reached after the outputs are written, so a line with share means that the files were
    // written. The share is taken from the picked mask, not from the squared one in ref.
    Json j = Json::object();
    j["method"] = p.method;
    j["share"] = p.mask.Share();
    printLine(j);
    return 0;
  }
  if (cmd == "tile") {
    if (!writeAll(args[2], imgx::EncodeJPEG(imgx::BlendTileable(*img, 0.25), 90)))
      return failWith("écriture impossible : " + args[2]);
    return 0;
  }
  if (cmd == "thumb") {
    const std::string& out = args[2];
    // Just these two spellings select PNG; out.Png would get a JPEG.
    const bool png = out.size() >= 4 && (out.ends_with(".png") || out.ends_with(".PNG"));
    if (!writeAll(out, png ? imgx::ThumbPNG(*img) : imgx::ThumbJPEG(*img))) return failWith("écriture impossible : " + out);
    return 0;
  }
  return usage();
}
