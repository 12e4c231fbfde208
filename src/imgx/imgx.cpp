#include "imgx/imgx.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "imgx/codec.hpp"

namespace brisvane::imgx {

using support::fail;
using support::Result;

namespace {

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The 24 bytes are 8 of signature, 4 of length, 4 of type and 4 for each side. ReadHeader has
// already matched the signature.
Result<Header> pngHeader(const unsigned char* d, std::size_t n) {
  // Signature, then the IHDR chunk: length 13, type, width, height, ...
  if (n < 24) return fail("png: unexpected EOF");
  if (be32(d + 8) != 13 || std::memcmp(d + 12, "IHDR", 4) != 0)
    return fail("png: invalid format: missing IHDR chunk");
  const std::uint32_t w = be32(d + 16), h = be32(d + 20);
  // Clamped so that a side above the int range stays a large positive number instead of turning
  // negative.
  Header hdr{Format::PNG, int(std::min<std::uint32_t>(w, 0x7fffffff)),
             int(std::min<std::uint32_t>(h, 0x7fffffff))};
  return hdr;
}

// 0xc4, 0xc8 and 0xcc lie inside the range but do not start a frame.
bool isSOF(unsigned m) {
  return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
}

// Walks from marker to marker until a frame header gives the size. pos never passes n, so the n -
// pos tests cannot wrap.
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
      // pos is at the length field: two bytes of length and one of precision come before the
      // height. Height bytes 04 38 give 4 × 256 + 56 = 1080.
      const int h = d[pos + 3] << 8 | d[pos + 4];
      const int w = d[pos + 5] << 8 | d[pos + 6];
      return Header{Format::JPEG, w, h};
    }
    // The length counts its own two bytes. A segment longer than the data leaves pos at n, and the
    // next round reports the end of the data.
    pos += std::min(len, n - pos);
  }
}

inline std::uint8_t roundByte(double v) {
  // Clamped without branches (the compiler's minsd and maxsd), then rounded half up.
  v = v < 255 ? v : 255;
  v = v > 0 ? v : 0;
  return std::uint8_t(v + 0.5);
}

// One minus smoothstep: 1 at the edges, 0 beyond `fraction` of the half size from them.
std::vector<float> edgeWeights(int n, double fraction) {
  std::vector<float> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // With n = 8 and fraction 0.5, i = 1 gives t = 1 / 4 / 0.5 = 0.5 and a weight of 1 − 2 × 0.25
    // = 0.5; from i = 2 to 5 the weight is 0, and the other end mirrors this.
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
  int whole = 0;  // when output i covers exactly cells i·whole … i·whole + whole − 1, whole
};

// Output i covers the source interval [ratio·i, ratio·(i + 1)). For 5 cells to 2, output 0 takes
// cells 0, 1, 2 with overlaps 1, 1, 0.5 and output 1 takes cells 2, 3, 4 with 0.5, 1, 1; start is
// then 0, 3, 6 and widest 3. Both sizes must be positive, which the two resizers check first.
Span spans(int src, int dst) {
  Span s;
  s.start.reserve(std::size_t(dst) + 1);
  s.total.reserve(std::size_t(dst));
  const double ratio = double(src) / double(dst);
  for (int i = 0; i < dst; ++i) {
    s.start.push_back(int(s.cell.size()));
    const double a = ratio * i, b = ratio * (i + 1);
    const int lo = int(a);
    // Capped at src because rounding in b could reach one cell past the end.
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
  // A closing entry, so that the list of output i ends at start[i + 1] for the last output as
  // well.
  s.start.push_back(int(s.cell.size()));
  if (src % dst == 0) {
    const int r = src / dst;
    // whole stays 0 unless each overlap is exactly 1.0 and each cell is in place, as when 6 cells
    // go to 3; Resize then sums bytes as integers.
    bool whole = s.widest == r;
    for (int i = 0; i < dst && whole; ++i)
      for (int q = s.start[std::size_t(i)]; q < s.start[std::size_t(i) + 1]; ++q)
        whole = whole && s.overlap[std::size_t(q)] == 1.0 && s.cell[std::size_t(q)] == i * r + (q - s.start[std::size_t(i)]);
    if (whole) s.whole = r;
  }
  return s;
}

// A / 255 for every byte A.
const std::array<double, 256>& alphaTable() {
  // Built once, on the first call; concurrent first calls wait for it. Entry 255 is exactly 1.0,
  // which lets Resize use the bare overlap for opaque rows.
  static const std::array<double, 256> t = [] {
    std::array<double, 256> a{};
    for (int i = 0; i < 256; ++i) a[std::size_t(i)] = i / 255.0;
    return a;
  }();
  return t;
}

}  // namespace

Result<Header> ReadHeader(std::string_view data) {
  const auto* d = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  if (n >= 8 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) return pngHeader(d, n);
  if (n >= 2 && d[0] == 0xff && d[1] == 0xd8) return jpegHeader(d, n);
  return fail("image: unknown format");
}

Result<Image> Decode(std::string_view data) { return DecodeFit(data, 0); }

Result<Image> DecodeFit(std::string_view data, int maxSide) {
  auto hdr = ReadHeader(data);
  if (!hdr) return std::unexpected(hdr.error());
  if (hdr->width <= 0 || hdr->height <= 0 || hdr->width > kMaxSide || hdr->height > kMaxSide ||
      (long long)hdr->width * hdr->height > kMaxPixels)
    return fail("image trop grande");
  const int longer = std::max(hdr->width, hdr->height);
  if (maxSide <= 0 || longer <= maxSide) {
    if (hdr->format == Format::PNG) return detail::decodePNG(data, *hdr);
    return detail::decodeJPEG(data, *hdr);
  }
  Result<Image> img;
  if (hdr->format == Format::PNG) {
    img = detail::decodePNG(data, *hdr);
  } else {
    // The largest reduction the codec makes in its transform that keeps at least maxSide.
    int denom = 8;
    while (denom > 1 && (longer + denom - 1) / denom < maxSide) denom /= 2;
    img = detail::decodeJPEG(data, *hdr, denom);
    // A file the codec reads whole but not reduced is still read.
    if (!img && denom > 1) img = detail::decodeJPEG(data, *hdr);
  }
  if (!img) return img;
  const int w = img->width(), h = img->height();
  if (std::max(w, h) <= maxSide) return img;
  const int nw = w >= h ? maxSide : std::max(1, static_cast<int>(std::int64_t(maxSide) * w / h));
  const int nh = h >= w ? maxSide : std::max(1, static_cast<int>(std::int64_t(maxSide) * h / w));
  return Resize(*img, nw, nh);
}

Image ToNRGBA(const Image& img) {
  // A view that starts at (0, 0) is also returned as it is, so the result may share pixels and
  // have gaps between its rows.
  if (img.atOrigin()) return img;
  return img.clone();
}

// Output pixel (x, y) is input pixel (x + dx, y + dy), wrapped around both sides. The return on an
// empty picture has to come before the % w and % h.
Image ShiftOnly(const Image& img, int dx, int dy) {
  const int w = img.width(), h = img.height();
  Image out = Image::uninitialized(w, h);
  if (out.empty()) return out;
  // The extra + w brings negative shifts into range: with w = 5, dx = −1 gives 4. A row then needs
  // two copies; for dx = 2, columns 2 to 4 followed by columns 0 and 1.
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

// Brings the outer edges together at the centre, where CrossMask puts its bands. With odd sides a
// second Roll does not undo the first: for a width of 5 the two shifts add up to 4.
Image Roll(const Image& img) { return ShiftOnly(img, img.width() / 2, img.height() / 2); }

// Weight 1 in a band 2r wide along both centre lines, then three box blurs to soften the borders.
// For r = 30 the blur radius is 10, so the fade reaches up to 30 pixels beyond the band.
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

// Averages over a (2r + 1)-wide window in each direction, dividing by the cells really inside the
// picture so that borders do not darken. With r = 1 the row 1 0 0 0 becomes 1/2, 1/3, 0, 0.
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
      // Prepares the window of x + 1: one cell enters on the right, one leaves on the left, so the
      // cost does not depend on r.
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
    // The entering and leaving rows come from tmp, since m already holds finished rows above this
    // point.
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

// The mask replaces the picture's own alpha: weight 1 gives 0, weight 0.25 gives 191, weight 0
// gives 255. Colours stay in the file under the transparent pixels. The clone keeps the caller's
// pixels unchanged, as a plain copy of the handle would share them.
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

namespace {

constexpr std::uint32_t kOpaque = 0xff000000u;  // alpha byte of a little-endian RGBA word

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// n pixels of a × t + b × (1 − t) per colour channel in single precision, rounded half
// away from zero, alpha 255; t = weight(i). Weights of exactly 0 or 1 give b or a
// unchanged, as the formula does.
// Copies n pixels with alpha set to 255.
inline void copyOpaque(const std::uint8_t* src, std::uint8_t* dst, int n) {
  for (int i = 0; i < n; ++i) store32(dst + 4 * i, load32(src + 4 * i) | kOpaque);
}

// out may be the very row passed as a or b, because each pixel is read before it is written and
// not needed again; BlendTileable relies on this. weight can be called several times for one index
// and must give the same answer.
template <class Weight>
void mixRow(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, int n, Weight&& weight) {
  static_assert(std::endian::native == std::endian::little);
  int i = 0;
  while (i < n) {
    const float t = weight(i);
    if (t == 0.0f || t == 1.0f) {
      // A run of equal end weights is a plain copy of b or of a.
      int j = i + 1;
      while (j < n && weight(j) == t) ++j;
      copyOpaque((t == 0.0f ? b : a) + 4 * i, out + 4 * i, j - i);
      i = j;
      continue;
    }
    const float u = 1.0f - t;
    for (int c = 0; c < 3; ++c) {
      // For example 200 and 100 with t = 0.25 give 50 + 75 = 125.
      float v = float(a[4 * i + c]) * t + float(b[4 * i + c]) * u;
      v = std::clamp(v, 0.0f, 255.0f);
      // v + 0.5 is exact in double, so truncating rounds half away from zero.
      out[4 * i + c] = std::uint8_t(double(v) + 0.5);
    }
    out[4 * i + 3] = 255;
    ++i;
  }
}

}  // namespace

// The size is taken from b; a and wm must cover at least as much. The source alphas are ignored.
Image Mix(const Image& a, const Image& b, const WeightMap& wm) {
  const int w = b.width(), h = b.height();
  Image out = Image::uninitialized(w, h);
  for (int y = 0; y < h; ++y) {
    const float* wr = wm.data() + std::size_t(y) * std::size_t(w);
    mixRow(a.rowRel(y), b.rowRel(y), out.rowRel(y), w, [wr](int i) { return wr[i]; });
  }
  return out;
}

// Mix(ShiftOnly(img, W/2, 0), img, horizontal weights), then Mix(ShiftOnly(R, 0, H/2), R,
// vertical weights), reading the shifted pictures in place.
Image BlendTileable(const Image& img, double fraction) {
  const int w = img.width(), h = img.height();
  const std::vector<float> hx = edgeWeights(w, fraction), vy = edgeWeights(h, fraction);
  Image r = Image::uninitialized(w, h);
  const int s = w / 2;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* in = img.rowRel(y);
    std::uint8_t* out = r.rowRel(y);
    const float* wx = hx.data();
    // The shifted row is read in two pieces: for w = 5, columns 0 to 2 mix with 2 to 4, then
    // columns 3 and 4 with 0 and 1. At weight 1 the last column is old column 1 and the first is
    // old column 2, neighbours in the input, so copies laid side by side join up.
    mixRow(in + 4 * s, in, out, w - s, [wx](int i) { return wx[i]; });
    const float* wx2 = hx.data() + (w - s);
    mixRow(in, in + 4 * (w - s), out + 4 * (w - s), s, [wx2](int i) { return wx2[i]; });
  }
  if (h % 2 == 0) {
    // Rows y and y + H/2 take each other's pixels: each pair is mixed in place, with one
    // row kept aside, so that no second picture is needed.
    std::vector<std::uint8_t> keep(std::size_t(w) * 4);
    for (int y = 0; y < h / 2; ++y) {
      const int y2 = y + h / 2;
      std::uint8_t* r1 = r.rowRel(y);
      std::uint8_t* r2 = r.rowRel(y2);
      std::memcpy(keep.data(), r1, keep.size());
      const float t1 = vy[std::size_t(y)], t2 = vy[std::size_t(y2)];
      mixRow(r2, r1, r1, w, [t1](int) { return t1; });
      mixRow(keep.data(), r2, r2, w, [t2](int) { return t2; });
    }
    return r;
  }
  // With an odd height the rows form no pairs: for h = 5, row 0 needs row 2, which needs row 4,
  // then 1, 3 and 0 again. Hence a second picture.
  Image out = Image::uninitialized(w, h);
  for (int y = 0; y < h; ++y) {
    const float t = vy[std::size_t(y)];
    mixRow(r.rowRel((y + h / 2) % h), r.rowRel(y), out.rowRel(y), w, [t](int) { return t; });
  }
  return out;
}

namespace {

// The horizontal pass in a fixed shape: the output columns grouped by the range of source
// cells each covers, K. Column col[c] of a group weighs the K cells from first[c] on by
// weight[2(cK + t)] (held twice, as a pair), 0 for a cell outside its list: a zero weight
// adds +0 to a sum of terms ≥ +0, which leaves it as it is, so the sums are those of the list.
struct ColumnGroup {
  int K = 1;
  std::vector<int> col, first;
  std::vector<double> weight;
};

std::vector<ColumnGroup> columnGroups(const Span& s, int dst) {
  std::vector<ColumnGroup> groups;
  for (int j = 0; j < dst; ++j) {
    const int q0 = s.start[std::size_t(j)], q1 = s.start[std::size_t(j) + 1];
    const int f = q0 < q1 ? s.cell[std::size_t(q0)] : 0;
    const int K = q0 < q1 ? s.cell[std::size_t(q1) - 1] - f + 1 : 1;
    auto g = std::find_if(groups.begin(), groups.end(), [K](const ColumnGroup& e) { return e.K == K; });
    if (g == groups.end()) {
      groups.push_back(ColumnGroup{K, {}, {}, {}});
      g = groups.end() - 1;
    }
    const std::size_t base = g->weight.size();
    g->col.push_back(j);
    g->first.push_back(f);
    g->weight.resize(base + 2 * std::size_t(K), 0.0);
    for (int q = q0; q < q1; ++q) {
      const std::size_t t = base + 2 * std::size_t(s.cell[std::size_t(q)] - f);
      g->weight[t] = g->weight[t + 1] = s.overlap[std::size_t(q)];
    }
  }
  return groups;
}

// The widest range of cells one output index covers (1 at least).
int cellRange(const Span& s, int dst) {
  int k = 1;
  for (int i = 0; i < dst; ++i) {
    const int q0 = s.start[std::size_t(i)], q1 = s.start[std::size_t(i) + 1];
    if (q0 < q1) k = std::max(k, s.cell[std::size_t(q1) - 1] - s.cell[std::size_t(q0)] + 1);
  }
  return k;
}

#ifdef __SSE2__
// Four 32-bit lanes (red, green, blue, 1) as four doubles.
inline void storeDoubles(double* d, __m128i v) {
  _mm_storeu_pd(d, _mm_cvtepi32_pd(v));
  _mm_storeu_pd(d + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE)));
}
#endif

// A row's pixels as doubles (red, green, blue, 1), and with `alpha` each alpha over 255.
void rowDoubles(const std::uint8_t* src, int n, double* px, double* alpha) {
  int x = 0;
#ifdef __SSE2__
  // The alpha byte replaced by 1, then bytes widened to 32-bit lanes, four pixels at a time.
  const __m128i zero = _mm_setzero_si128(), colour = _mm_set1_epi32(0x00ffffff), one = _mm_set1_epi32(0x01000000);
  for (; x + 4 <= n; x += 4) {
    const __m128i v = _mm_or_si128(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x)), colour), one);
    const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
    storeDoubles(px + 4 * x, _mm_unpacklo_epi16(lo, zero));
    storeDoubles(px + 4 * x + 4, _mm_unpackhi_epi16(lo, zero));
    storeDoubles(px + 4 * x + 8, _mm_unpacklo_epi16(hi, zero));
    storeDoubles(px + 4 * x + 12, _mm_unpackhi_epi16(hi, zero));
  }
#endif
  for (; x < n; ++x) {
    px[4 * x] = src[4 * x], px[4 * x + 1] = src[4 * x + 1], px[4 * x + 2] = src[4 * x + 2], px[4 * x + 3] = 1;
  }
  if (alpha) {
    const auto& alphaOf = alphaTable();
    for (x = 0; x < n; ++x) alpha[x] = alphaOf[src[4 * x + 3]];
  }
}

// A group's output columns (colour × alpha × overlap, alpha × overlap) from the row's
// doubles, each term's weight the alpha over 255 times the overlap (the overlap alone when
// opaque: 1 × overlap is the overlap), added in the cells' order. K > 0: the group's K.
template <int K, bool Opaque>
void sumColumns(const double* px, const double* alpha, const ColumnGroup& g, double* dst) {
  const int k = K > 0 ? K : g.K;
  const std::size_t n = g.col.size();
  const int* col = g.col.data();
  const int* first = g.first.data();
  const double* wt = g.weight.data();
  for (std::size_t c = 0; c < n; ++c, wt += 2 * k) {
    const int f = first[c];
    const double* p = px + 4 * std::size_t(f);
    double* d = dst + 4 * std::size_t(col[c]);
#ifdef __SSE2__
    __m128d rg = _mm_setzero_pd(), ba = _mm_setzero_pd();
    for (int t = 0; t < k; ++t) {
      const __m128d wa = Opaque ? _mm_load_pd(wt + 2 * t) : _mm_set1_pd(alpha[f + t] * wt[2 * t]);
      const __m128d x = _mm_mul_pd(_mm_loadu_pd(p + 4 * t), wa), y = _mm_mul_pd(_mm_loadu_pd(p + 4 * t + 2), wa);
      if (t == 0) {
        rg = x, ba = y;
      } else {
        rg = _mm_add_pd(rg, x), ba = _mm_add_pd(ba, y);
      }
    }
    _mm_storeu_pd(d, rg);
    _mm_storeu_pd(d + 2, ba);
#else
    double s[4] = {};
    for (int t = 0; t < k; ++t) {
      const double wa = Opaque ? wt[2 * t] : alpha[f + t] * wt[2 * t];
      for (int ch = 0; ch < 4; ++ch) s[ch] = t == 0 ? p[4 * t + ch] * wa : s[ch] + p[4 * t + ch] * wa;
    }
    std::memcpy(d, s, sizeof s);
#endif
  }
}

template <bool Opaque>
void sumColumnGroups(const double* px, const double* alpha, const std::vector<ColumnGroup>& groups, double* dst) {
  for (const ColumnGroup& g : groups) switch (g.K) {
      case 1: sumColumns<1, Opaque>(px, alpha, g, dst); break;
      case 2: sumColumns<2, Opaque>(px, alpha, g, dst); break;
      case 3: sumColumns<3, Opaque>(px, alpha, g, dst); break;
      case 4: sumColumns<4, Opaque>(px, alpha, g, dst); break;
      default: sumColumns<0, Opaque>(px, alpha, g, dst); break;
    }
}

// One output row from the n ≥ 1 horizontal rows it covers (weights ov): the vertical sums,
// started with the first row's terms (0 + x is x: every term is ≥ +0) and added in order,
// then each pixel's bytes: colour over the alpha sum and the alpha sum × 255 over the area,
// rounded half up (roundByte), 0 where the divisor is not positive. N > 0: n.
// Unmasked: every alpha sum and area is known to be positive (opaque rows, weighing columns).
template <int N, bool Masked>
void outputRow(const double* const* rows, const double* ov, int n, const double* xtotal, double ytotal,
               std::uint8_t* po, int w) {
#ifdef __SSE2__
  const __m128d zero = _mm_setzero_pd(), half = _mm_set1_pd(0.5), by255 = _mm_setr_pd(1, 255);
  const double* r[N > 0 ? N : 1];
  __m128d o[N > 0 ? N : 1];
  if constexpr (N > 0)
    for (int q = 0; q < N; ++q) r[q] = rows[q], o[q] = _mm_set1_pd(ov[q]);
  for (int j = 0; j < w; ++j) {
    __m128d rg = zero, ba = zero;
    for (int q = 0; q < (N > 0 ? N : n); ++q) {
      const double* row = N > 0 ? r[q] : rows[q];
      const __m128d oq = N > 0 ? o[q] : _mm_set1_pd(ov[q]);
      const __m128d x = _mm_mul_pd(_mm_loadu_pd(row + 4 * j), oq), y = _mm_mul_pd(_mm_loadu_pd(row + 4 * j + 2), oq);
      if (q == 0) {
        rg = x, ba = y;
      } else {
        rg = _mm_add_pd(rg, x), ba = _mm_add_pd(ba, y);
      }
    }
    const __m128d area = _mm_set_sd(xtotal[j] * ytotal);
    const __m128d aw = _mm_unpackhi_pd(ba, ba);
    // Red and green over the alpha sum; blue over it and the alpha sum × 255 over the area.
    const __m128d q0 = _mm_div_pd(rg, aw);
    const __m128d q1 = _mm_div_pd(_mm_mul_pd(ba, by255), _mm_unpacklo_pd(aw, area));
    // Each quotient lies in [0, 255 (1 + 10⁻¹²)]: truncating it + 0.5 and saturating to a
    // byte is roundByte's clamp and rounding.
    __m128i px = _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_add_pd(q0, half)), _mm_cvttpd_epi32(_mm_add_pd(q1, half)));
    if constexpr (Masked) {
      const __m128i awPos = _mm_castpd_si128(_mm_cmpgt_pd(aw, zero));
      const __m128i areaPos = _mm_castpd_si128(_mm_cmpgt_sd(area, zero));
      px = _mm_and_si128(px, _mm_unpacklo_epi64(awPos, _mm_unpacklo_epi32(awPos, areaPos)));
    }
    px = _mm_packus_epi16(_mm_packs_epi32(px, px), px);
    const int word = _mm_cvtsi128_si32(px);
    std::memcpy(po + 4 * j, &word, 4);
  }
#else
  for (int j = 0; j < w; ++j) {
    double a[4] = {};
    for (int q = 0; q < n; ++q)
      for (int ch = 0; ch < 4; ++ch) a[ch] = q == 0 ? rows[q][4 * j + ch] * ov[q] : a[ch] + rows[q][4 * j + ch] * ov[q];
    const double area = xtotal[j] * ytotal;
    if (a[3] > 0) {
      po[4 * j] = roundByte(a[0] / a[3]);
      po[4 * j + 1] = roundByte(a[1] / a[3]);
      po[4 * j + 2] = roundByte(a[2] / a[3]);
    } else {
      po[4 * j] = po[4 * j + 1] = po[4 * j + 2] = 0;
    }
    po[4 * j + 3] = area > 0 ? roundByte(a[3] * 255 / area) : 0;
  }
#endif
}

template <bool Masked>
void outputRowAny(const double* const* rows, const double* ov, int n, const double* xtotal, double ytotal,
                  std::uint8_t* po, int w) {
  switch (n) {
    case 1: return outputRow<1, Masked>(rows, ov, n, xtotal, ytotal, po, w);
    case 2: return outputRow<2, Masked>(rows, ov, n, xtotal, ytotal, po, w);
    case 3: return outputRow<3, Masked>(rows, ov, n, xtotal, ytotal, po, w);
    default: return outputRow<0, Masked>(rows, ov, n, xtotal, ytotal, po, w);
  }
}

}  // namespace

Image Resize(const Image& img, int w, int h) {
  const int W = img.width(), H = img.height();
  if (W == w && H == h) return ToNRGBA(img);
  Image out = Image::uninitialized(w, h);
  if (out.empty() || img.empty()) return Image(w, h);
  const Span xs = spans(W, w), ys = spans(H, h);
  const std::vector<ColumnGroup> groups = columnGroups(xs, w);
  const bool columnsWeigh = std::all_of(xs.total.begin(), xs.total.end(), [](double t) { return t > 0; });
  // Rows resampled along x, four doubles per output column (colour × alpha × overlap,
  // alpha × overlap), kept in a small ring: an output row's source rows are consecutive.
  const int ringSize = cellRange(ys, h) + 1;
  std::vector<double> ring(std::size_t(ringSize) * w * 4);
  std::vector<int> ringRow(std::size_t(ringSize), -1);
  std::vector<char> ringOpaque(std::size_t(ringSize), 0);
  // One source row as doubles.
  std::vector<double> px(std::size_t(W) * 4), alpha(static_cast<std::size_t>(W));
  auto horizontal = [&](int k) -> const double* {
    const int slot = k % ringSize;
    double* dst = ring.data() + std::size_t(slot) * w * 4;
    if (ringRow[std::size_t(slot)] == k) return dst;
    ringRow[std::size_t(slot)] = k;
    const std::uint8_t* src = img.rowRel(k);
    const bool opaque = detail::rowOpaque(src, W);
    ringOpaque[std::size_t(slot)] = opaque;
    if (opaque && xs.whole > 0) {
      // Opaque and whole cells: every weight is exactly 1, so the sums are the integer
      // sums of the bytes, which doubles hold exactly.
      const int n = xs.whole;
      for (int j = 0; j < w; ++j) {
        const std::uint8_t* p = src + std::size_t(4) * std::size_t(j) * std::size_t(n);
        std::uint32_t r = 0, g = 0, b = 0;
        for (int q = 0; q < n; ++q) r += p[4 * q], g += p[4 * q + 1], b += p[4 * q + 2];
        double* d = dst + 4 * j;
        d[0] = r, d[1] = g, d[2] = b, d[3] = n;
      }
      return dst;
    }
    rowDoubles(src, W, px.data(), opaque ? nullptr : alpha.data());
    if (opaque)
      sumColumnGroups<true>(px.data(), nullptr, groups, dst);
    else
      sumColumnGroups<false>(px.data(), alpha.data(), groups, dst);
    return dst;
  };
  std::vector<const double*> rows(static_cast<std::size_t>(ringSize));
  std::vector<double> zeros;
  for (int i = 0; i < h; ++i) {
    const int q0 = ys.start[std::size_t(i)], q1 = ys.start[std::size_t(i) + 1];
    int n = q1 - q0;
    bool opaque = true;
    for (int q = q0; q < q1; ++q) {
      rows[std::size_t(q - q0)] = horizontal(ys.cell[std::size_t(q)]);
      opaque = opaque && ringOpaque[std::size_t(ys.cell[std::size_t(q)] % ringSize)];
    }
    const double* ov = ys.overlap.data() + q0;
    static constexpr double kZero = 0;
    if (n == 0) {
      // No source row: sums of zero.
      zeros.assign(std::size_t(w) * 4, 0.0);
      rows[0] = zeros.data();
      ov = &kZero;
      n = 1;
    }
    const double yt = ys.total[std::size_t(i)];
    // Opaque rows over weighing columns: every alpha sum and area is a sum of positive terms.
    if (opaque && columnsWeigh && q0 < q1 && yt > 0)
      outputRowAny<false>(rows.data(), ov, n, xs.total.data(), yt, out.rowRel(i), w);
    else
      outputRowAny<true>(rows.data(), ov, n, xs.total.data(), yt, out.rowRel(i), w);
  }
  return out;
}

std::vector<std::uint8_t> ResizeChannel(const std::uint8_t* data, std::ptrdiff_t stride, int W, int H, int w,
                                        int h) {
  std::vector<std::uint8_t> out(std::size_t(std::max(w, 0)) * std::size_t(std::max(h, 0)));
  if (out.empty() || W <= 0 || H <= 0) return out;
  if (W == w && H == h) {
    for (int y = 0; y < h; ++y) std::memcpy(out.data() + std::size_t(y) * w, data + y * stride, std::size_t(w));
    return out;
  }
  // The operations of Resize with every alpha 1, in the same order, so the bytes match.
  // Where every source byte under an output byte holds the same v, that byte is v itself:
  // both sums are then the same positive terms up to a relative rounding far below 10⁻⁹
  // (v × wx × overlap against wx × overlap), and v (1 ± 10⁻⁹) rounds to v. Masks are such
  // regions nearly everywhere; only the others are summed.
  const Span xs = spans(W, w), ys = spans(H, h);
  // Sums of the overlaps, added in the same order as Resize adds its alpha weights.
  std::vector<double> wx(std::size_t(w), 0.0);
  for (int j = 0; j < w; ++j)
    for (int q = xs.start[std::size_t(j)]; q < xs.start[std::size_t(j) + 1]; ++q) wx[std::size_t(j)] += xs.overlap[std::size_t(q)];
  // Each output column's first and last source column (−1 for none); whether every column
  // weighs (so that the sums' divisor is positive).
  std::vector<int> firstCell(static_cast<std::size_t>(w)), lastCell(static_cast<std::size_t>(w));
  bool columnsWeigh = true;
  for (int j = 0; j < w; ++j) {
    const int k0 = xs.start[std::size_t(j)], k1 = xs.start[std::size_t(j) + 1];
    firstCell[std::size_t(j)] = k0 < k1 ? xs.cell[std::size_t(k0)] : -1;
    lastCell[std::size_t(j)] = k0 < k1 ? xs.cell[std::size_t(k1) - 1] : -1;
    columnsWeigh = columnsWeigh && wx[std::size_t(j)] > 0;
  }
  // Per source column over the output row's source rows: the byte they share, or 256; then
  // the runs of equal such values.
  struct Run {
    int first, last, v;
  };
  std::vector<std::int16_t> shared(static_cast<std::size_t>(W));
  std::vector<Run> runs;
  for (int i = 0; i < h; ++i) {
    const int q0 = ys.start[std::size_t(i)], q1 = ys.start[std::size_t(i) + 1];
    std::uint8_t* o = out.data() + std::size_t(i) * w;
    if (q0 == q1) {
      std::fill(o, o + w, std::uint8_t{0});
      continue;
    }
    {
      const std::uint8_t* r = data + ys.cell[std::size_t(q0)] * stride;
      for (int x = 0; x < W; ++x) shared[std::size_t(x)] = r[x];
      for (int q = q0 + 1; q < q1; ++q) {
        const std::uint8_t* rq = data + ys.cell[std::size_t(q)] * stride;
        for (int x = 0; x < W; ++x) shared[std::size_t(x)] = rq[x] == shared[std::size_t(x)] ? shared[std::size_t(x)] : 256;
      }
      runs.clear();
      int start = 0;
      for (int x = 1; x <= W; ++x)
        if (x == W || shared[std::size_t(x)] != shared[std::size_t(x) - 1]) {
          runs.push_back(Run{start, x - 1, shared[std::size_t(start)]});
          start = x;
        }
    }
    const bool uniformOk = columnsWeigh && ys.total[std::size_t(i)] > 0;
    std::size_t r = 0;
    for (int j = 0; j < w;) {
      const int c0 = firstCell[std::size_t(j)], c1 = lastCell[std::size_t(j)];
      while (c1 >= 0 && runs[r].last < c1) ++r;
      if (uniformOk && c1 >= 0 && runs[r].v < 256 && runs[r].first <= c0) {
        // This column and the next ones inside the same run.
        const Run run = runs[r];
        do o[j++] = std::uint8_t(run.v);
        while (j < w && lastCell[std::size_t(j)] <= run.last);
        continue;
      }
      const int k0 = xs.start[std::size_t(j)], k1 = xs.start[std::size_t(j) + 1];
      double acc = 0, accW = 0;
      for (int q = q0; q < q1; ++q) {
        const std::uint8_t* src = data + ys.cell[std::size_t(q)] * stride;
        double t = 0;
        for (int k = k0; k < k1; ++k) t += src[xs.cell[std::size_t(k)]] * xs.overlap[std::size_t(k)];
        const double ov = ys.overlap[std::size_t(q)];
        if (q == q0) {
          acc = t * ov;
          accW = wx[std::size_t(j)] * ov;
        } else {
          acc += t * ov;
          accW += wx[std::size_t(j)] * ov;
        }
      }
      o[j] = accW > 0 ? roundByte(acc / accW) : 0;
      ++j;
    }
  }
  return out;
}

std::string EncodeJPEG(const Image& img, int quality) { return detail::encodeJPEG(img, quality); }
std::string EncodePNG(const Image& img) { return detail::encodePNG(img, false); }
std::string EncodePNGBest(const Image& img) { return detail::encodePNG(img, true); }

// Fits the picture into 256 × 256 without enlarging it: 1920 × 1080 becomes 256 × 144. For 5000 ×
// 10 the division gives 0, so the short side is raised to 1.
Point ThumbSize(int w, int h) {
  if (w <= 256 && h <= 256) return Point{w, h};
  if (w >= h) return Point{256, std::max(h * 256 / w, 1)};
  return Point{std::max(w * 256 / h, 1), 256};
}

// Transparent parts come out over white, since encodeJPEG paints them so; ThumbPNG keeps the alpha
// instead.
std::string ThumbJPEG(const Image& img) {
  const Point s = ThumbSize(img.width(), img.height());
  return EncodeJPEG(Resize(img, s.x, s.y), 82);
}

std::string ThumbPNG(const Image& img) {
  const Point s = ThumbSize(img.width(), img.height());
  return EncodePNG(Resize(img, s.x, s.y));
}

}  // namespace brisvane::imgx
