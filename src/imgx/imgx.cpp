#include "imgx/imgx.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imgx/codec.hpp"

namespace brisvane::imgx {

using support::fail;
using support::Result;

namespace {

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

Result<Header> pngHeader(const unsigned char* d, std::size_t n) {
  // Signature, then the IHDR chunk: length 13, type, width, height, ...
  if (n < 24) return fail("png: unexpected EOF");
  if (be32(d + 8) != 13 || std::memcmp(d + 12, "IHDR", 4) != 0)
    return fail("png: invalid format: missing IHDR chunk");
  const std::uint32_t w = be32(d + 16), h = be32(d + 20);
  Header hdr{Format::PNG, int(std::min<std::uint32_t>(w, 0x7fffffff)),
             int(std::min<std::uint32_t>(h, 0x7fffffff))};
  return hdr;
}

bool isSOF(unsigned m) {
  return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
}

Result<Header> jpegHeader(const unsigned char* d, std::size_t n) {
  std::size_t pos = 2;  // after SOI
  for (;;) {
    while (pos < n && d[pos] != 0xff) ++pos;  // the decoder skips stray bytes too
    while (pos < n && d[pos] == 0xff) ++pos;
    if (pos >= n) return fail("jpeg: unexpected EOF");
    const unsigned m = d[pos++];
    if (m == 0x00 || m == 0x01 || m == 0xd8 || (m >= 0xd0 && m <= 0xd7)) continue;  // no length
    if (m == 0xd9 || m == 0xda) return fail("jpeg: invalid format: missing SOF marker");
    if (n - pos < 2) return fail("jpeg: unexpected EOF");
    const std::size_t len = std::size_t(d[pos]) << 8 | d[pos + 1];
    if (len < 2) return fail("jpeg: invalid format: bad marker length");
    if (isSOF(m)) {
      if (n - pos < 7) return fail("jpeg: unexpected EOF");
      const int h = d[pos + 3] << 8 | d[pos + 4];
      const int w = d[pos + 5] << 8 | d[pos + 6];
      return Header{Format::JPEG, w, h};
    }
    pos += std::min(len, n - pos);
  }
}

inline std::uint8_t roundByte(double v) {
  if (v >= 255) return 255;
  if (v <= 0) return 0;
  return std::uint8_t(v + 0.5);
}

// One minus smoothstep: 1 at the edges, 0 beyond `fraction` of the half size from them.
std::vector<float> edgeWeights(int n, double fraction) {
  std::vector<float> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    double t = std::min(1.0, double(std::min(i, n - 1 - i)) / (n * 0.5) / fraction);
    out[std::size_t(i)] = float(1 - (3 - 2 * t) * t * t);
  }
  return out;
}

// Per output index: the source cells it covers and their overlaps.
struct Span {
  std::vector<int> start;      // first cell of output i's list in cell/overlap
  std::vector<int> cell;
  std::vector<double> overlap;
  std::vector<double> total;   // sum of the overlaps of output i
  int widest = 0;
};

Span spans(int src, int dst) {
  Span s;
  s.start.reserve(std::size_t(dst) + 1);
  s.total.reserve(std::size_t(dst));
  const double ratio = double(src) / double(dst);
  for (int i = 0; i < dst; ++i) {
    s.start.push_back(int(s.cell.size()));
    const double a = ratio * i, b = ratio * (i + 1);
    const int lo = int(a);
    const int hi = std::min(int(std::ceil(b)), src);
    double sum = 0;
    for (int k = lo; k < hi; ++k) {
      const double ov = std::min(double(k + 1), b) - std::max(double(k), a);
      if (ov <= 0) continue;
      s.cell.push_back(k);
      s.overlap.push_back(ov);
      sum += ov;
    }
    s.total.push_back(sum);
    s.widest = std::max(s.widest, int(s.cell.size()) - s.start.back());
  }
  s.start.push_back(int(s.cell.size()));
  return s;
}

}  // namespace

Result<Header> ReadHeader(std::string_view data) {
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return pngHeader(d, n);
  if (n >= 2 && d[0] == 0xff && d[1] == 0xd8) return jpegHeader(d, n);
  return fail("image: unknown format");
}

Result<Image> Decode(std::string_view data) {
  auto hdr = ReadHeader(data);
  if (!hdr) return std::unexpected(hdr.error());
  if (hdr->width <= 0 || hdr->height <= 0 || hdr->width > kMaxSide || hdr->height > kMaxSide ||
      (long long)hdr->width * hdr->height > kMaxPixels)
    return fail("image trop grande");
  if (hdr->format == Format::PNG) return detail::decodePNG(data, *hdr);
  return detail::decodeJPEG(data, *hdr);
}

Image ToNRGBA(const Image& img) {
  if (img.atOrigin()) return img;
  return img.clone();
}

Image ShiftOnly(const Image& img, int dx, int dy) {
  const int w = img.width(), h = img.height();
  Image out = Image::uninitialized(w, h);
  if (out.empty()) return out;
  const int sx = ((dx % w) + w) % w, sy = ((dy % h) + h) % h;
  const std::size_t head = std::size_t(w - sx) * 4, tail = std::size_t(sx) * 4;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = img.rowRel((y + sy) % h);
    std::uint8_t* dst = out.rowRel(y);
    std::memcpy(dst, src + tail, head);
    std::memcpy(dst + head, src, tail);
  }
  return out;
}

Image Roll(const Image& img) { return ShiftOnly(img, img.width() / 2, img.height() / 2); }

WeightMap CrossMask(int w, int h, int r) {
  WeightMap m(std::size_t(w) * std::size_t(h), 0.0f);
  const int cx = w / 2, cy = h / 2;
  for (int y = 0; y < h; ++y) {
    const bool band = y >= cy - r && y < cy + r;
    for (int x = 0; x < w; ++x)
      if (band || (x >= cx - r && x < cx + r)) m[std::size_t(y) * w + x] = 1.0f;
  }
  int br = r / 3;
  if (br < 2) br = 1;
  for (int i = 0; i < 3; ++i) BoxBlur(m, w, h, br);
  return m;
}

void BoxBlur(WeightMap& m, int w, int h, int r) {
  if (w <= 0 || h <= 0) return;
  if (r < 0) r = 0;
  WeightMap tmp(m.size());
  // Rows: a sliding sum over the clamped window.
  for (int y = 0; y < h; ++y) {
    const float* in = m.data() + std::size_t(y) * w;
    float* out = tmp.data() + std::size_t(y) * w;
    double sum = 0;
    const int first = std::min(r, w - 1);
    for (int k = 0; k <= first; ++k) sum += in[k];
    for (int x = 0; x < w; ++x) {
      const int lo = std::max(0, x - r), hi = std::min(w - 1, x + r);
      out[x] = float(sum / (hi - lo + 1));
      if (x + r + 1 < w) sum += in[x + r + 1];
      if (x - r >= 0) sum -= in[x - r];
    }
  }
  // Columns, all at once row by row so that memory is read in order.
  std::vector<double> sum(std::size_t(w), 0.0);
  const int first = std::min(r, h - 1);
  for (int k = 0; k <= first; ++k)
    for (int x = 0; x < w; ++x) sum[std::size_t(x)] += tmp[std::size_t(k) * w + x];
  for (int y = 0; y < h; ++y) {
    const int lo = std::max(0, y - r), hi = std::min(h - 1, y + r);
    const double n = hi - lo + 1;
    float* out = m.data() + std::size_t(y) * w;
    for (int x = 0; x < w; ++x) out[x] = float(sum[std::size_t(x)] / n);
    if (y + r + 1 < h) {
      const float* add = tmp.data() + std::size_t(y + r + 1) * w;
      for (int x = 0; x < w; ++x) sum[std::size_t(x)] += add[x];
    }
    if (y - r >= 0) {
      const float* sub = tmp.data() + std::size_t(y - r) * w;
      for (int x = 0; x < w; ++x) sum[std::size_t(x)] -= sub[x];
    }
  }
}

std::string WithHole(const Image& img, const WeightMap& m) {
  Image c = img.clone();
  const int w = c.width();
  for (int y = 0; y < c.height(); ++y) {
    std::uint8_t* p = c.rowRel(y);
    const float* mw = m.data() + std::size_t(y) * w;
    for (int x = 0; x < w; ++x) {
      const float a = std::round((1.0f - mw[x]) * 255.0f);
      p[4 * x + 3] = std::uint8_t(std::clamp(a, 0.0f, 255.0f));
    }
  }
  return EncodePNG(c);
}

Image Mix(const Image& a, const Image& b, const WeightMap& wm) {
  const int w = b.width(), h = b.height();
  Image out = Image::uninitialized(w, h);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* pa = a.rowRel(y);
    const std::uint8_t* pb = b.rowRel(y);
    const float* wr = wm.data() + std::size_t(y) * w;
    std::uint8_t* po = out.rowRel(y);
    for (int x = 0; x < w; ++x) {
      const float t = wr[x], u = 1.0f - t;
      for (int c = 0; c < 3; ++c) {
        const float v = float(pa[4 * x + c]) * t + float(pb[4 * x + c]) * u;
        po[4 * x + c] = std::uint8_t(std::min(255.0f, std::max(0.0f, std::round(v))));
      }
      po[4 * x + 3] = 255;
    }
  }
  return out;
}

Image BlendTileable(const Image& img, double fraction) {
  const int w = img.width(), h = img.height();
  const std::vector<float> hx = edgeWeights(w, fraction), vy = edgeWeights(h, fraction);
  WeightMap horiz(std::size_t(w) * h), vert(std::size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      horiz[std::size_t(y) * w + x] = hx[std::size_t(x)];
      vert[std::size_t(y) * w + x] = vy[std::size_t(y)];
    }
  Image r = Mix(ShiftOnly(img, w / 2, 0), img, horiz);
  return Mix(ShiftOnly(r, 0, h / 2), r, vert);
}

Image Resize(const Image& img, int w, int h) {
  const int W = img.width(), H = img.height();
  if (W == w && H == h) return ToNRGBA(img);
  Image out = Image::uninitialized(w, h);
  if (out.empty() || img.empty()) return Image(w, h);
  const Span xs = spans(W, w), ys = spans(H, h);
  // Rows resampled along x, four doubles per output column (colour × alpha × overlap,
  // alpha × overlap), kept in a small ring since consecutive output rows share at most
  // one source row.
  const int ringSize = ys.widest + 1;
  std::vector<double> ring(std::size_t(ringSize) * w * 4);
  std::vector<int> ringRow(std::size_t(ringSize), -1);
  auto horizontal = [&](int k) -> const double* {
    const int slot = k % ringSize;
    double* dst = ring.data() + std::size_t(slot) * w * 4;
    if (ringRow[std::size_t(slot)] == k) return dst;
    ringRow[std::size_t(slot)] = k;
    const std::uint8_t* src = img.rowRel(k);
    for (int j = 0; j < w; ++j) {
      double r = 0, g = 0, b = 0, aw = 0;
      for (int q = xs.start[std::size_t(j)]; q < xs.start[std::size_t(j) + 1]; ++q) {
        const std::uint8_t* p = src + 4 * xs.cell[std::size_t(q)];
        const double wa = p[3] / 255.0 * xs.overlap[std::size_t(q)];
        r += p[0] * wa;
        g += p[1] * wa;
        b += p[2] * wa;
        aw += wa;
      }
      double* d = dst + 4 * j;
      d[0] = r, d[1] = g, d[2] = b, d[3] = aw;
    }
    return dst;
  };
  std::vector<double> acc(std::size_t(w) * 4);
  for (int i = 0; i < h; ++i) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (int q = ys.start[std::size_t(i)]; q < ys.start[std::size_t(i) + 1]; ++q) {
      const double* row = horizontal(ys.cell[std::size_t(q)]);
      const double ov = ys.overlap[std::size_t(q)];
      for (std::size_t t = 0; t < acc.size(); ++t) acc[t] += row[t] * ov;
    }
    std::uint8_t* po = out.rowRel(i);
    for (int j = 0; j < w; ++j) {
      const double* a = acc.data() + 4 * j;
      const double area = xs.total[std::size_t(j)] * ys.total[std::size_t(i)];
      if (a[3] > 0) {
        po[4 * j] = roundByte(a[0] / a[3]);
        po[4 * j + 1] = roundByte(a[1] / a[3]);
        po[4 * j + 2] = roundByte(a[2] / a[3]);
      } else {
        po[4 * j] = po[4 * j + 1] = po[4 * j + 2] = 0;
      }
      po[4 * j + 3] = area > 0 ? roundByte(a[3] * 255 / area) : 0;
    }
  }
  return out;
}

std::string EncodeJPEG(const Image& img, int quality) { return detail::encodeJPEG(img, quality); }
std::string EncodePNG(const Image& img) { return detail::encodePNG(img, false); }
std::string EncodePNGBest(const Image& img) { return detail::encodePNG(img, true); }

Point ThumbSize(int w, int h) {
  if (w <= 256 && h <= 256) return Point{w, h};
  if (w >= h) return Point{256, std::max(h * 256 / w, 1)};
  return Point{std::max(w * 256 / h, 1), 256};
}

std::string ThumbJPEG(const Image& img) {
  const Point s = ThumbSize(img.width(), img.height());
  return EncodeJPEG(Resize(img, s.x, s.y), 82);
}

std::string ThumbPNG(const Image& img) {
  const Point s = ThumbSize(img.width(), img.height());
  return EncodePNG(Resize(img, s.x, s.y));
}

}  // namespace brisvane::imgx
