// brisvane-icons: draws the tray icons, the page's brand mark (a cube seen from a corner,
// drawn as a white outline) on a square with rounded, transparent corners: teal for
// "lending ready", grey for anything else.
//   brisvane-icons OUT_DIR           writes tray-on.png and tray-off.png (64 × 64), and
//                                    tray-on.ico and tray-off.ico (16, 24, 32 and 64, PNG
//                                    entries) for the Windows notification area
//   brisvane-icons --check DIR       exits 1 when DIR's icons differ from what it draws
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "imgx/imgx.hpp"
#include "support/files.hpp"

using namespace brisvane;

namespace {

struct Colour {
  double r, g, b;
};

double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  double ex = ax + t * dx - px, ey = ay + t * dy - py;
  return std::sqrt(ex * ex + ey * ey);
}

bool insideRounded(double x, double y, double lo, double hi, double radius) {
  if (x < lo || y < lo || x > hi || y > hi) return false;
  double cx = std::clamp(x, lo + radius, hi - radius), cy = std::clamp(y, lo + radius, hi - radius);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// The icon at size × size pixels, each pixel sampled 4 × 4 times.
imgx::Image draw(int size, Colour bg) {
  const double n = size;
  const double lo = n * 2 / 64, hi = n - lo, radius = n * 14 / 64;
  const double c = n / 2, R = n * 19 / 64, half = std::max(0.7, n * 2.25 / 64);
  const double k = std::sqrt(3.0) / 2;
  // The hexagon's corners from the top, clockwise, and the centre.
  const double vx[6] = {c, c + R * k, c + R * k, c, c - R * k, c - R * k};
  const double vy[6] = {c - R, c - R / 2, c + R / 2, c + R, c + R / 2, c - R / 2};
  struct Seg {
    double ax, ay, bx, by;
  };
  Seg segs[9];
  for (int i = 0; i < 6; ++i) segs[i] = {vx[i], vy[i], vx[(i + 1) % 6], vy[(i + 1) % 6]};
  // Inner edges: from the centre to the upper-left, upper-right and bottom corners.
  segs[6] = {c, c, vx[5], vy[5]};
  segs[7] = {c, c, vx[1], vy[1]};
  segs[8] = {c, c, vx[3], vy[3]};

  imgx::Image img(size, size);
  const int ss = 4;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int inside = 0, white = 0;
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          double px = x + (sx + 0.5) / ss, py = y + (sy + 0.5) / ss;
          if (!insideRounded(px, py, lo, hi, radius)) continue;
          ++inside;
          for (const auto& s : segs) {
            if (segmentDistance(px, py, s.ax, s.ay, s.bx, s.by) <= half) {
              ++white;
              break;
            }
          }
        }
      }
      if (!inside) continue;
      auto mix = [&](double channel) {
        double v = (white * 255.0 + (inside - white) * channel) / inside;
        return static_cast<std::uint8_t>(std::lround(v));
      };
      img.set(x, y, {mix(bg.r), mix(bg.g), mix(bg.b), static_cast<std::uint8_t>(std::lround(255.0 * inside / (ss * ss)))});
    }
  }
  return img;
}

bool samePixels(const imgx::Image& a, const imgx::Image& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (!(a.at(x, y) == b.at(x, y))) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: brisvane-icons OUT_DIR | --check DIR\n");
    return 2;
  }
  std::filesystem::path dir = support::utf8Path(argv[argc - 1]);
  const struct {
    const char* name;
    Colour bg;
  } icons[] = {{"tray-on", {0x0A, 0x7A, 0x6A}}, {"tray-off", {0x6B, 0x72, 0x80}}};
  // Each size is drawn at that size, not scaled down from the largest.
  const int icoSizes[] = {16, 24, 32, 64};
  int status = 0;
  for (const auto& icon : icons) {
    std::vector<imgx::Image> drawn;
    for (int side : icoSizes) drawn.push_back(draw(side, icon.bg));
    const imgx::Image& png = drawn.back();
    const auto pngPath = dir / (std::string(icon.name) + ".png");
    const auto icoPath = dir / (std::string(icon.name) + ".ico");
    if (check) {
      // Pixels are compared, not bytes: compressors differ between library versions.
      auto have = support::readFile(pngPath);
      auto decoded = have && *have ? imgx::Decode(**have) : support::Result<imgx::Image>(support::fail("absent"));
      if (!decoded || !samePixels(*decoded, png)) {
        std::fprintf(stderr, "%s differs from what brisvane-icons draws\n", support::pathText(pngPath).c_str());
        status = 1;
      }
      auto ico = support::readFile(icoPath);
      auto entries = ico && *ico ? imgx::DecodeICO(**ico)
                                 : support::Result<std::vector<imgx::Image>>(support::fail("absent"));
      bool same = entries && entries->size() == drawn.size();
      for (std::size_t i = 0; same && i < drawn.size(); ++i) same = samePixels((*entries)[i], drawn[i]);
      if (!same) {
        std::fprintf(stderr, "%s differs from what brisvane-icons draws\n", support::pathText(icoPath).c_str());
        status = 1;
      }
      continue;
    }
    auto ico = imgx::EncodeICO(drawn);
    if (!ico) {
      std::fprintf(stderr, "%s\n", ico.error().msg.c_str());
      return 1;
    }
    for (const auto& [path, bytes] : {std::pair{pngPath, imgx::EncodePNGBest(png)}, std::pair{icoPath, *ico}}) {
      if (auto r = support::writeFileAtomic(path, bytes); !r) {
        std::fprintf(stderr, "%s\n", r.error().msg.c_str());
        return 1;
      }
    }
  }
  return status;
}
