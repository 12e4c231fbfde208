#include "masks/mask.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "imgx/imgx.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace brisvane::masks {

using imgx::Image;

static_assert(std::endian::native == std::endian::little);  // RGBA words: alpha in the top byte

namespace {

// Coordinates are held in 32 bits to keep the layer lists small; ObjectMask multiplies by its
// 64-bit w when it turns them back into an index.
struct Cell {
  std::int32_t x;
  std::int32_t y;
};

// One byte per cell of a W × H grid laid over a picture from its first pixel:
// f(r, g, b, a) of the pixel under the cell, 0 for cells beyond the picture (masks and
// pictures are expected to have the same size; a mismatch must not read outside).
template <class F>
std::vector<std::uint8_t> classify(const Image& img, std::int64_t W, std::int64_t H, F&& f) {
  // The zero fill is what cells beyond the picture keep: a 10-wide grid over an 8-wide picture
  // leaves columns 8 and 9 at 0. W and H must not be negative, since their product becomes an
  // unsigned size.
  std::vector<std::uint8_t> out(std::size_t(W * H), 0);
  const std::int64_t w = std::min<std::int64_t>(W, img.width()), h = std::min<std::int64_t>(H, img.height());
  for (std::int64_t y = 0; y < h; ++y) {
    const std::uint8_t* p = img.rowRel(int(y));
    // Output rows advance by W although only w cells are filled, so a narrower picture does not
    // shift the rows below.
    std::uint8_t* o = out.data() + y * W;
    for (std::int64_t x = 0; x < w; ++x, p += 4) o[x] = f(p[0], p[1], p[2], p[3]) ? 1 : 0;
  }
  return out;
}

inline int minOf(int r, int g, int b) { return std::min(r, std::min(g, b)); }
// Distance between the strongest and weakest channel, a cheap measure of colour: a pure grey gives
// 0, and (200, 190, 180) gives 20.
inline int spreadOf(int r, int g, int b) { return std::max(r, std::max(g, b)) - minOf(r, g, b); }

// Declared ahead because close3 calls it, while the definition needs the two filters further down.
void filterInPlace(Mask& m, int size, bool v, std::vector<std::uint8_t>& scratch);

// The border fill over flags by runs: the cells with a `pass` bit that are 4-connected to a
// seed of the border fill (the border cells detail::seedBorders takes) get the `reached`
// bit. Each row's maximal runs of passing cells are found a word at a time; the runs of
// neighbouring rows that overlap are joined (union-find) and the seeds' groups are marked.
// Then outside(index) is called for every cell without the pass bit that has a reached
// 4-neighbour (some more than once): the cells a cell-by-cell fill looks at and does not take.
template <class Outside>
void fillBorderRuns(std::int64_t w, std::int64_t h, std::uint8_t* flags, std::uint8_t pass, std::uint8_t reached,
                    Outside&& outside) {
  if (w <= 0 || h <= 0) return;
  struct Span {
    std::int64_t x0, x1;  // inclusive
  };
  std::vector<Span> runs;
  std::vector<std::size_t> rowStart(std::size_t(h) + 1);
  const std::uint64_t all = 0x0101010101010101ULL * pass;
  auto word = [](const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  for (std::int64_t y = 0; y < h; ++y) {
    rowStart[std::size_t(y)] = runs.size();
    const std::uint8_t* r = flags + y * w;
    std::int64_t x = 0;
    for (;;) {
      while (x + 8 <= w && (word(r + x) & all) == 0) x += 8;
      while (x < w && !(r[x] & pass)) ++x;
      if (x >= w) break;
      const std::int64_t start = x;
      while (x + 8 <= w && (word(r + x) & all) == all) x += 8;
      while (x < w && (r[x] & pass)) ++x;
      runs.push_back(Span{start, x - 1});
    }
  }
  rowStart[std::size_t(h)] = runs.size();
  std::vector<std::uint32_t> parent(runs.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = std::uint32_t(i);
  auto find = [&](std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (std::int64_t y = 1; y < h; ++y) {
    std::size_t a = rowStart[std::size_t(y - 1)], b = rowStart[std::size_t(y)];
    const std::size_t aEnd = b, bEnd = rowStart[std::size_t(y + 1)];
    while (a < aEnd && b < bEnd) {
      if (runs[a].x1 >= runs[b].x0 && runs[b].x1 >= runs[a].x0) {
        const std::uint32_t ra = find(std::uint32_t(a)), rb = find(std::uint32_t(b));
        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
      }
      if (runs[a].x1 < runs[b].x1) ++a;
      else ++b;
    }
  }
  // The run of row y holding column x, or none.
  auto runAt = [&](std::int64_t x, std::int64_t y) -> std::int64_t {
    const auto first = runs.begin() + std::ptrdiff_t(rowStart[std::size_t(y)]);
    const auto last = runs.begin() + std::ptrdiff_t(rowStart[std::size_t(y) + 1]);
    const auto it = std::lower_bound(first, last, x, [](const Span& s, std::int64_t v) { return s.x1 < v; });
    return it != last && it->x0 <= x ? it - runs.begin() : -1;
  };
  std::vector<std::uint8_t> seeded(runs.size(), 0);
  std::vector<detail::Run> none;  // the seeds mark their runs and are not stacked
  detail::seedBorders(w, h, [&](std::int64_t i) {
    if (!(flags[i] & pass)) return false;
    const std::int64_t k = runAt(i % w, i / w);
    if (k >= 0) seeded[find(std::uint32_t(k))] = 1;
    return false;
  }, none);
  for (std::int64_t y = 0; y < h; ++y)
    for (std::size_t k = rowStart[std::size_t(y)]; k < rowStart[std::size_t(y) + 1]; ++k) {
      if (!seeded[find(std::uint32_t(k))]) continue;
      const Span s = runs[k];
      std::uint8_t* r = flags + y * w;
      for (std::int64_t x = s.x0; x <= s.x1; ++x) r[x] |= reached;
      if (s.x0 > 0) outside(y * w + s.x0 - 1);
      if (s.x1 + 1 < w) outside(y * w + s.x1 + 1);
      // Above and below: the columns of the run that no run covers (a passing cell there
      // would be connected, so reached).
      for (std::int64_t ny : {y - 1, y + 1}) {
        if (ny < 0 || ny >= h) continue;
        const auto last = runs.begin() + std::ptrdiff_t(rowStart[std::size_t(ny) + 1]);
        auto it = std::lower_bound(runs.begin() + std::ptrdiff_t(rowStart[std::size_t(ny)]), last, s.x0,
                                   [](const Span& t, std::int64_t v) { return t.x1 < v; });
        std::int64_t x = s.x0;
        for (; it != last && it->x0 <= s.x1; ++it) {
          for (; x < it->x0; ++x) outside(ny * w + x);
          x = std::max(x, it->x1 + 1);
        }
        for (; x <= s.x1; ++x) outside(ny * w + x);
      }
    }
}

// Closing by a 3 × 3 square, in place on cells holding 0 or 1.
Mask close3(Mask m) {
  std::vector<std::uint8_t> scratch;
  // Dilation must come first: it bridges one-cell gaps, and the erosion then brings the outline
  // back. In the other order, one-cell-thin parts would vanish instead.
  filterInPlace(m, 3, true, scratch);
  filterInPlace(m, 3, false, scratch);
  return m;
}

// The mask of the cells not flagged, reusing the flags' storage.
Mask invert(std::int64_t w, std::int64_t h, std::vector<std::uint8_t>&& flags) {
  Mask m;
  m.W = w;
  m.H = h;
  m.B = std::move(flags);
  // Any non-zero flag becomes 0 and zero becomes 1, so close3 can work on the result directly.
  // flags must hold w × h entries.
  for (std::uint8_t& b : m.B) b = b ? 0 : 1;
  return m;
}

}  // namespace

Mask NewMask(std::int64_t w, std::int64_t h) {
  Mask m;
  // Both sides are clamped before the product is formed; otherwise two negative sizes would
  // multiply to a positive cell count.
  m.W = std::max<std::int64_t>(w, 0);
  m.H = std::max<std::int64_t>(h, 0);
  m.B.assign(std::size_t(m.W * m.H), 0);
  return m;
}

std::int64_t Mask::count() const {
  std::int64_t n = 0;
  std::size_t i = 0;
#ifdef __SSE2__
  // Sixteen cells at a time: the zero bytes' bits, counted.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= B.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(B.data() + i));
    n += 16 - std::popcount(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))));
  }
#endif
  for (; i < B.size(); ++i) n += B[i] != 0;
  return n;
}

double Mask::Share() const {
  const std::int64_t cells = std::int64_t(B.size());
  // An empty mask divides 0 by 1 and gives 0 rather than NaN.
  return double(count()) / double(cells == 0 ? 1 : cells);
}

BBoxResult Mask::BBox() const {
  std::int64_t x0 = W, y0 = H, x1 = -1, y1 = -1;
  for (std::int64_t y = 0; y < H; ++y) {
    const std::uint8_t* row = B.data() + y * W;
    // Clear cells are skipped eight at a time from either end.
    auto clear8 = [&](std::int64_t x) {
      std::uint64_t v;
      std::memcpy(&v, row + x, 8);
      return v == 0;
    };
    std::int64_t first = 0;
    while (first + 8 <= W && clear8(first)) first += 8;
    while (first < W && !row[first]) ++first;
    if (first == W) continue;
    std::int64_t last = W - 1;
    while (last - 7 > first && clear8(last - 7)) last -= 8;
    while (!row[last]) --last;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last);
    y0 = std::min(y0, y);
    y1 = y;
  }
  if (x1 < 0) return BBoxResult{};
  return BBoxResult{imgx::Rect{int(x0), int(y0), int(x1 + 1), int(y1 + 1)}, true};
}

Image Mask::gray() const {
  // The pixels start uninitialised, so the loops must write four bytes per pixel, alpha included.
  Image out = Image::uninitialized(int(W), int(H));
  for (std::int64_t y = 0; y < H; ++y) {
    std::uint8_t* p = out.rowRel(int(y));
    const std::uint8_t* b = B.data() + y * W;
    for (std::int64_t x = 0; x < W; ++x, p += 4) {
      const std::uint8_t v = b[x] ? 255 : 0;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return out;
}

namespace {

// The filters work in place on cells holding 0 or 1: the row pass writes to scratch,
// the column pass writes back into the mask.

// Small radii: the window is the OR (dilation) or AND (erosion) of 2e + 1 shifted copies
// of each line, with cells outside the picture left out, which the compiler vectorises.
template <bool Or>
void windowFilter(Mask& m, std::int64_t e, std::vector<std::uint8_t>& rows) {
  const std::int64_t W = m.W, H = m.H;
  auto op = [](std::uint8_t a, std::uint8_t b) -> std::uint8_t { return Or ? (a | b) : (a & b); };
  // The fast path reads in[1] and in[W - 2] at the row ends, so it needs at least two columns;
  // narrower or lower masks take the general path below.
  if (e == 1 && W >= 2 && H >= 2) {
    // The 3 × 3 case of the closings, one pass per direction.
    rows.resize(m.B.size());
    for (std::int64_t y = 0; y < H; ++y) {
      const std::uint8_t* in = m.B.data() + y * W;
      std::uint8_t* out = rows.data() + y * W;
      out[0] = op(in[0], in[1]);
      for (std::int64_t x = 1; x < W - 1; ++x) out[x] = op(op(in[x - 1], in[x]), in[x + 1]);
      out[W - 1] = op(in[W - 2], in[W - 1]);
    }
    for (std::int64_t y = 0; y < H; ++y) {
      const std::uint8_t* mid = rows.data() + y * W;
      // At the top and bottom rows the missing neighbour is replaced by the row itself. OR and AND
      // of a value with itself change nothing, so this equals leaving it out.
      const std::uint8_t* up = y > 0 ? mid - W : mid;
      const std::uint8_t* down = y + 1 < H ? mid + W : mid;
      std::uint8_t* out = m.B.data() + y * W;
      for (std::int64_t x = 0; x < W; ++x) out[x] = op(op(up[x], mid[x]), down[x]);
    }
    return;
  }
  // The copy supplies the unshifted term of the window; the loops then combine in the shifts from
  // 1 to e.
  rows.assign(m.B.begin(), m.B.end());
  for (std::int64_t y = 0; y < H; ++y) {
    const std::uint8_t* in = m.B.data() + y * W;
    std::uint8_t* out = rows.data() + y * W;
    // Shifts of a full row or more have no cell to read: with W = 3 and e = 4, d stops at 2.
    for (std::int64_t d = 1; d <= e && d < W; ++d) {
      for (std::int64_t x = 0; x < W - d; ++x) out[x] = op(out[x], in[x + d]);
      for (std::int64_t x = d; x < W; ++x) out[x] = op(out[x], in[x - d]);
    }
  }
  for (std::int64_t y = 0; y < H; ++y) {
    std::uint8_t* out = m.B.data() + y * W;
    // Reads come from rows while writes go to the mask, so a finished line does not feed into the
    // lines after it.
    std::memcpy(out, rows.data() + y * W, std::size_t(W));
    for (std::int64_t d = 1; d <= e; ++d) {
      if (y + d < H) {
        const std::uint8_t* in = rows.data() + (y + d) * W;
        for (std::int64_t x = 0; x < W; ++x) out[x] = op(out[x], in[x]);
      }
      if (y - d >= 0) {
        const std::uint8_t* in = rows.data() + (y - d) * W;
        for (std::int64_t x = 0; x < W; ++x) out[x] = op(out[x], in[x]);
      }
    }
  }
}

// Large radii: the distance to the nearest v cell on each side is carried in one sweep
// per direction.
void sweepFilter(Mask& m, std::int64_t e, bool v, std::vector<std::uint8_t>& rows) {
  const std::int64_t W = m.W, H = m.H;
  // on is the value that spreads: 1 for dilation, 0 for erosion, since eroding the object is the
  // same as dilating the background.
  const std::uint8_t on = v ? 1 : 0, off = v ? 0 : 1;
  // Beyond any usable radius, yet small enough that adding a coordinate to it stays well inside 64
  // bits.
  constexpr std::int64_t far = std::int64_t(1) << 40;
  rows.resize(m.B.size());
  for (std::int64_t y = 0; y < H; ++y) {
    const std::uint8_t* in = m.B.data() + y * W;
    std::uint8_t* out = rows.data() + y * W;
    std::int64_t last = -far;
    for (std::int64_t x = 0; x < W; ++x) {
      if (in[x] == on) last = x;
      out[x] = x - last <= e ? on : off;
    }
    std::int64_t next = far;
    // The first sweep wrote the whole row, so this one only adds. With e = 5 and a single on cell
    // at 10, the first sets 10 to 15 and this one 5 to 10.
    for (std::int64_t x = W - 1; x >= 0; --x) {
      if (in[x] == on) next = x;
      if (next - x <= e) out[x] = on;
    }
  }
  // One entry per column remembers the latest on row, which lets the column pass walk memory row
  // by row.
  std::vector<std::int64_t> mark(std::size_t(W), -far);
  for (std::int64_t y = 0; y < H; ++y) {
    const std::uint8_t* in = rows.data() + y * W;
    std::uint8_t* out = m.B.data() + y * W;
    for (std::int64_t x = 0; x < W; ++x) {
      if (in[x] == on) mark[std::size_t(x)] = y;
      out[x] = y - mark[std::size_t(x)] <= e ? on : off;
    }
  }
  // The upward sweep measures mark - y, so marks left from the downward sweep would give negative
  // distances below the last on row and switch those cells on.
  std::fill(mark.begin(), mark.end(), far);
  for (std::int64_t y = H - 1; y >= 0; --y) {
    const std::uint8_t* in = rows.data() + y * W;
    std::uint8_t* out = m.B.data() + y * W;
    for (std::int64_t x = 0; x < W; ++x) {
      if (in[x] == on) mark[std::size_t(x)] = y;
      if (mark[std::size_t(x)] - y <= e) out[x] = on;
    }
  }
}

void filterInPlace(Mask& m, int size, bool v, std::vector<std::uint8_t>& scratch) {
  // Halving rounds down: sizes 3, 4 and 5 give radii 1, 2 and 2. Sizes below 2, negative ones
  // included, leave the mask unchanged.
  const std::int64_t e = std::max(size, 0) / 2;
  if (e == 0 || m.W == 0 || m.H == 0) return;
  // The window filter's work grows with e while the sweeps cost the same for any radius, so the
  // window serves only the small ones.
  if (e <= 4) {
    if (v)
      windowFilter<true>(m, e, scratch);
    else
      windowFilter<false>(m, e, scratch);
    return;
  }
  sweepFilter(m, e, v, scratch);
}

}  // namespace

// Separable min/max filter: rows first, then columns.
Mask Mask::filter(int size, bool v) const {
  Mask out = *this;
  // The small-radius filter combines bits, so 2 AND 1 would give 0 although both cells are set;
  // hence the reduction to 0 or 1.
  for (std::uint8_t& b : out.B) b = b != 0;
  std::vector<std::uint8_t> scratch;
  filterInPlace(out, size, v, scratch);
  return out;
}

Mask Mask::resizeNearest(std::int64_t w, std::int64_t h) const {
  Mask out = NewMask(w, h);
  if (W == 0 || H == 0) return out;
  std::vector<std::int64_t> xs(std::size_t(out.W));
  // Source columns are worked out once for all rows, rounding down: from 4 to 8 columns, j = 5
  // reads column 20 / 8 = 2.
  for (std::int64_t j = 0; j < out.W; ++j) xs[std::size_t(j)] = std::min(W * j / out.W, W - 1);
  for (std::int64_t i = 0; i < out.H; ++i) {
    const std::uint8_t* in = B.data() + std::min(H * i / out.H, H - 1) * W;
    std::uint8_t* o = out.B.data() + i * out.W;
    for (std::int64_t j = 0; j < out.W; ++j) o[j] = in[xs[std::size_t(j)]];
  }
  return out;
}

Mask softMask(const Image& img, const Mask& m) {
  const auto colored = classify(img, m.W, m.H, [](int r, int g, int b, int) {
    // A pixel counts as coloured when it is tinted or not bright enough: (240, 240, 235) has
    // spread 5 and minimum 235, so it is dropped as white.
    return spreadOf(r, g, b) > 20 || minOf(r, g, b) < 225;
  });
  Mask kept = NewMask(m.W, m.H);
  for (std::size_t i = 0; i < kept.B.size(); ++i) kept.B[i] = m.B[i] && colored[i];
  // The erosion radius is 1 % of the longer side, at least 2. For 1000 cells r is 10, passed as
  // size 21, which filter halves back to 10.
  const std::int64_t r = std::max<std::int64_t>(std::max(m.W, m.H) / 100, 2);
  return kept.filter(int(2 * r + 1), false);
}

Mask withoutShadow(const Image& img, const Mask& m) {
  const auto light = classify(img, m.W, m.H, [](int r, int g, int b, int) {
    return minOf(r, g, b) >= 90 && spreadOf(r, g, b) <= 14;
  });
  // The fill crosses background and light grey cells alike, so it reaches a shadow from outside.
  // Light areas enclosed by other object cells are not reached and stay in the mask.
  const auto reached = floodBorders(m.W, m.H, [&](std::int64_t i) {
    return !m.B[std::size_t(i)] || light[std::size_t(i)];
  });
  Mask out = NewMask(m.W, m.H);
  for (std::size_t i = 0; i < out.B.size(); ++i) out.B[i] = m.B[i] && !reached[i];
  return out;
}

bool WhiteBorder(const Image& picture) {
  const int w = picture.width(), h = picture.height();
  if (w <= 0 || h <= 0) return false;
  long long white = 0, all = 0;
  auto sample = [&](int x, int y) {
    const std::uint8_t* p = picture.rowRel(y) + std::size_t(x) * 4;
    ++all;
    if (p[0] > 234 && p[1] > 234 && p[2] > 234) ++white;
  };
  const int s = std::max(1, w / 128), t = std::max(1, h / 128);
  for (int x = 0; x < w; x += s) {
    sample(x, 0);
    sample(x, h - 1);
  }
  for (int y = 0; y < h; y += t) {
    sample(0, y);
    sample(w - 1, y);
  }
  return white >= 0.8 * all;
}

Mask ObjectMask(const Image& img, int tolerance) {
  const std::int64_t w = img.width(), h = img.height();
  // One byte per cell: the pixel tests and the fill's state.
  constexpr std::uint8_t kBgColour = 1, kFringe = 2, kBg = 4, kCollected = 8;
  std::vector<std::uint8_t> st(std::size_t(w * h));
  const int bgMin = std::clamp(255 - tolerance, 0, 256);  // 256: no cell is background-coloured
  for (int y = 0; y < int(h); ++y) {
    const std::uint8_t* p = img.rowRel(y);
    std::uint8_t* o = st.data() + std::size_t(y) * std::size_t(w);
    std::int64_t x = 0;
#ifdef __SSE2__
    if (bgMin <= 255) {
      // Sixteen pixels at a time: in each pixel's first byte the least and the greatest of
      // red, green and blue, their difference, the two tests, packed into sixteen bytes.
      const __m128i lowByte = _mm_set1_epi32(0xFF), bgT = _mm_set1_epi8(char(bgMin)), fringeT = _mm_set1_epi8(char(175));
      const __m128i bgSpread = _mm_set1_epi8(18), fringeSpread = _mm_set1_epi8(16);
      const __m128i bgBit = _mm_set1_epi8(kBgColour), fringeBit = _mm_set1_epi8(kFringe);
      auto four = [&](const std::uint8_t* q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i g = _mm_srli_epi32(v, 8), b = _mm_srli_epi32(v, 16);
        const __m128i mn = _mm_min_epu8(_mm_min_epu8(v, g), b), mx = _mm_max_epu8(_mm_max_epu8(v, g), b);
        const __m128i sp = _mm_sub_epi8(mx, mn);
        // a ≥ t (unsigned) when max(a, t) = a; a ≤ t when min(a, t) = a.
        const __m128i isBg = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(mn, bgT), mn),
                                           _mm_cmpeq_epi8(_mm_min_epu8(sp, bgSpread), sp));
        const __m128i isFringe = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(mn, fringeT), mn),
                                               _mm_cmpeq_epi8(_mm_min_epu8(sp, fringeSpread), sp));
        return _mm_and_si128(_mm_or_si128(_mm_and_si128(isBg, bgBit), _mm_and_si128(isFringe, fringeBit)), lowByte);
      };
      for (; x + 16 <= w; x += 16, p += 64) {
        const __m128i a = _mm_packs_epi32(four(p), four(p + 16)), b = _mm_packs_epi32(four(p + 32), four(p + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(a, b));
      }
    }
#endif
    for (; x < w; ++x, p += 4) {
      const int mn = minOf(p[0], p[1], p[2]), sp = spreadOf(p[0], p[1], p[2]);
      o[x] = std::uint8_t((mn >= 255 - tolerance && sp <= 18 ? kBgColour : 0) | (mn >= 175 && sp <= 16 ? kFringe : 0));
    }
  }
  // The background: the background-coloured cells connected to the border's seeds, by
  // runs. The fringe cells next to it are the first growth round.
  std::vector<Cell> layer, next;
  fillBorderRuns(w, h, st.data(), kBgColour, kBg, [&](std::int64_t i) {
    std::uint8_t& c = st[std::size_t(i)];
    if ((c & (kFringe | kCollected)) == kFringe) {
      c |= kCollected;
      layer.push_back(Cell{std::int32_t(i % w), std::int32_t(i / w)});
    }
  });
  // Each round adds every fringe cell next to the background, all at once. A cell can
  // only join in a round after one of its neighbours joined in the round before, so
  // only the neighbours of the last layer need looking at.
  auto fringe = [&](std::int64_t i) { return (st[std::size_t(i)] & (kBg | kFringe | kCollected)) == kFringe; };
  for (int round = 1; !layer.empty(); ++round) {
    for (const Cell& c : layer) st[std::size_t(c.y * w + c.x)] |= kBg;
    if (round == 400) break;
    next.clear();
    auto look = [&](std::int64_t x, std::int64_t y) {
      const std::int64_t i = y * w + x;
      if (fringe(i)) {
        st[std::size_t(i)] |= kCollected;
        next.push_back(Cell{std::int32_t(x), std::int32_t(y)});
      }
    };
    for (const Cell& c : layer) {
      if (c.x > 0) look(c.x - 1, c.y);
      if (c.x + 1 < w) look(c.x + 1, c.y);
      if (c.y > 0) look(c.x, c.y - 1);
      if (c.y + 1 < h) look(c.x, c.y + 1);
    }
    layer.swap(next);
  }
  // The object: the cells not reached, in the state's storage.
  for (std::uint8_t& c : st) c = (c & kBg) ? 0 : 1;
  Mask m;
  m.W = w;
  m.H = h;
  m.B = std::move(st);
  return close3(std::move(m));
}

FlaggedMask AlphaMask(const Image& img) {
  const int w = img.width(), h = img.height();
  Mask m = NewMask(w, h);
  std::int64_t soft = 0;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* p = img.rowRel(y);
    std::uint8_t* o = m.B.data() + std::size_t(y) * std::size_t(w);
    // An opaque row (most rows of most pictures) is all object and has no soft pixel.
    std::uint32_t all = ~0u;
    for (int x = 0; x < w; ++x) {
      std::uint32_t v;
      std::memcpy(&v, p + 4 * x, 4);
      all &= v;
    }
    if (all >> 24 == 255) {
      std::memset(o, 1, std::size_t(w));
      continue;
    }
    for (int x = 0; x < w; ++x, p += 4) {
      o[x] = p[3] >= 128;
      soft += p[3] < 250;
    }
  }
  const bool ok = double(soft) > 0.02 * double(w) * double(h);
  return FlaggedMask{std::move(m), ok};
}

imgx::Point uniformWorkSize(int w, int h) {
  if (w <= 512 && h <= 512) return imgx::Point{w, h};
  // Integer scaling keeps the proportions: 4000 × 1000 becomes 512 × 128. The floor of 1 keeps a
  // very thin picture from losing its short side.
  if (h > w) return imgx::Point{std::max(w * 512 / h, 1), 512};
  return imgx::Point{512, std::max(h * 512 / w, 1)};
}

FlaggedMask UniformBgMask(const Image& img, int tolerance) {
  const imgx::Point ws = uniformWorkSize(img.width(), img.height());
  const Image small = imgx::Resize(img, ws.x, ws.y);
  const int w = ws.x, h = ws.y;
  if (w <= 0 || h <= 0) return FlaggedMask{};
  std::vector<std::array<int, 3>> samples;
  samples.reserve(std::size_t(2 * w + 2 * h));
  auto sample = [&](int x, int y) {
    const std::uint8_t* p = small.rowRel(y) + 4 * x;
    samples.push_back({p[0], p[1], p[2]});
  };
  for (int x = 0; x < w; ++x) {
    sample(x, 0);
    sample(x, h - 1);
  }
  for (int y = 0; y < h; ++y) {
    sample(0, y);
    sample(w - 1, y);
  }
  std::array<int, 3> ref{};
  std::vector<int> channel(samples.size());
  for (int c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < samples.size(); ++i) channel[i] = samples[i][std::size_t(c)];
    // The middle value of each channel, found without a full sort, is little moved by an object
    // touching part of the border. The channels are taken separately, so ref need not be the
    // colour of a real pixel.
    std::nth_element(channel.begin(), channel.begin() + std::ptrdiff_t(channel.size() / 2), channel.end());
    ref[std::size_t(c)] = channel[channel.size() / 2];
  }
  auto matches = [&](int r, int g, int b) {
    return std::abs(r - ref[0]) <= tolerance && std::abs(g - ref[1]) <= tolerance &&
           std::abs(b - ref[2]) <= tolerance;
  };
  std::size_t matching = 0;
  for (const auto& s : samples) matching += matches(s[0], s[1], s[2]);
  // For a 100 × 100 working picture there are 400 samples, corners counted twice, so at least 280
  // must match.
  if (0.7 * double(samples.size()) > double(matching)) return FlaggedMask{};
  const auto bgColour = classify(small, w, h, [&](int r, int g, int b, int) { return matches(r, g, b); });
  auto bg = floodBorders(w, h, [&](std::int64_t i) { return bgColour[std::size_t(i)] != 0; });
  // Closing comes before the size test, so a piece parted from the object by a one-cell gap is
  // judged together with it.
  Mask m = keepMain(close3(invert(w, h, std::move(bg))), 0.03);
  return FlaggedMask{m.resizeNearest(img.width(), img.height()), true};
}

Mask keepMain(const Mask& m, double fraction) {
  const std::int64_t w = m.W, h = m.H;
  std::vector<std::int32_t> label(m.B.size(), 0);
  // Entry 0 stands for cells without a component, so labels start at 1 and max_element has an
  // element even on an empty mask.
  std::vector<std::int64_t> sizes{0};
  std::vector<detail::Run> stack;
  for (std::int64_t i = 0; i < std::int64_t(m.B.size()); ++i) {
    if (!m.B[std::size_t(i)] || label[std::size_t(i)]) continue;
    const std::int32_t id = std::int32_t(sizes.size());
    std::int64_t n = 1;
    // fillRuns expects the runs on the stack to be taken already, so the first cell is labelled
    // and counted here.
    label[std::size_t(i)] = id;
    stack.push_back(detail::Run{i % w, i % w, i / w});
    detail::fillRuns(w, h, stack, [&](std::int64_t j) {
      if (!m.B[std::size_t(j)] || label[std::size_t(j)]) return false;
      label[std::size_t(j)] = id;
      ++n;
      return true;
    });
    sizes.push_back(n);
  }
  const std::int64_t largest = *std::max_element(sizes.begin(), sizes.end());
  std::vector<std::uint8_t> keep(sizes.size(), 0);
  // With a largest component of 1000 cells and a fraction of 0.03, 30 cells are kept and 29 are
  // dropped.
  for (std::size_t k = 1; k < sizes.size(); ++k) keep[k] = double(sizes[k]) >= double(largest) * fraction;
  Mask out = NewMask(w, h);
  for (std::size_t i = 0; i < out.B.size(); ++i) out.B[i] = label[i] ? keep[std::size_t(label[i])] : 0;
  return out;
}

support::Result<Reference> PrepareReference(const Image& img, const Mask& m, int side) {
  const BBoxResult bb = m.BBox();
  const std::int64_t bw = bb.box.dx(), bh = bb.box.dy();
  if (!bb.ok || 0.002 * double(m.W) * double(m.H) > double(bw * bh))
    return support::fail("aucun objet trouvé dans l'image");
  const double u = 0.7 * side / double(std::max(bw, bh));
  const int w = std::max(int(double(bw) * u + 0.5), 1);
  const int h = std::max(int(double(bh) * u + 0.5), 1);
  const imgx::Rect box = bb.box;
  const imgx::Rect inPicture{box.x0 + img.bounds().x0, box.y0 + img.bounds().y0,
                             box.x1 + img.bounds().x0, box.y1 + img.bounds().y0};
  // Resize reads the cropped view in place; its result has origin (0, 0).
  const Image crop = imgx::Resize(img.sub(inPicture), w, h);
  // Coverage: the red byte of the mask's grey picture cropped and resized, computed on
  // that one channel.
  std::vector<std::uint8_t> grey(std::size_t(bw * bh));
  for (std::int64_t y = 0; y < bh; ++y) {
    const std::uint8_t* in = m.B.data() + std::size_t((box.y0 + y) * m.W + box.x0);
    std::uint8_t* out = grey.data() + std::size_t(y * bw);
    for (std::int64_t x = 0; x < bw; ++x) out[x] = in[x] ? 255 : 0;
  }
  const std::vector<std::uint8_t> cover = imgx::ResizeChannel(grey.data(), bw, int(bw), int(bh), w, h);
  const int ox = (side - w) / 2, oy = (side - h) / 2;
  // Every output pixel is written once: white (flat) and transparent black (cut-out)
  // around the object, the object's pixels inside its rectangle.
  Reference ref{Image::uninitialized(side, side), Image::uninitialized(side, side), NewMask(side, side)};
  for (int y = 0; y < side; ++y) {
    std::uint8_t* flat = ref.flat.rowRel(y);
    std::uint8_t* cut = ref.cutout.rowRel(y);
    const int j = y - oy;
    const bool inside = j >= 0 && j < h;
    const int x0 = inside ? std::clamp(ox, 0, side) : side;
    const int x1 = inside ? std::clamp(ox + w, x0, side) : side;
    std::memset(flat, 255, std::size_t(x0) * 4);
    std::memset(cut, 0, std::size_t(x0) * 4);
    std::memset(flat + 4 * x1, 255, std::size_t(side - x1) * 4);
    std::memset(cut + 4 * x1, 0, std::size_t(side - x1) * 4);
    if (!inside) continue;
    const std::uint8_t* c = crop.rowRel(j);
    const std::uint8_t* f = cover.data() + std::size_t(j) * std::size_t(w);
    std::uint8_t* sq = ref.square.B.data() + std::size_t(y) * std::size_t(side);
    for (int x = x0; x < x1; ++x) {
      const int k = x - ox;
#ifdef __SSE2__
      // Four fully covered pixels at a time: the object's colour, opaque, in both pictures.
      if (x + 4 <= x1) {
        std::uint32_t four;
        std::memcpy(&four, f + k, 4);
        if (four == 0xFFFFFFFFu) {
          const __m128i px = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 4 * k)),
                                          _mm_set1_epi32(int(0xFF000000u)));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(flat + 4 * x), px);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(cut + 4 * x), px);
          std::memset(sq + x, 1, 4);
          x += 3;
          continue;
        }
      }
#endif
      // Full and empty coverage (nearly every pixel) give the blend's bytes directly: the
      // object's colour, or white over it and a transparent cut-out.
      std::uint32_t px;
      std::memcpy(&px, c + 4 * k, 4);
      if (f[k] == 255) {
        px |= 0xFF000000u;
        std::memcpy(flat + 4 * x, &px, 4);
        std::memcpy(cut + 4 * x, &px, 4);
        sq[x] = 1;
        continue;
      }
      if (f[k] == 0) {
        px &= 0x00FFFFFFu;
        std::memset(flat + 4 * x, 255, 4);
        std::memcpy(cut + 4 * x, &px, 4);
        sq[x] = 0;
        continue;
      }
      const double F = f[k] / 255.0;
      for (int ch = 0; ch < 3; ++ch) {
        flat[4 * x + ch] = std::uint8_t(int(c[4 * k + ch] * F + (1 - F) * 255 + 0.5));
        cut[4 * x + ch] = c[4 * k + ch];
      }
      flat[4 * x + 3] = 255;
      cut[4 * x + 3] = std::uint8_t(int(255 * F + 0.5));
      sq[x] = F > 0.5;
    }
  }
  return ref;
}

}  // namespace brisvane::masks
