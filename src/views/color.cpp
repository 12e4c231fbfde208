/*
 * Spreads known colours into places that have none, once over a picture and once over a mesh. The
 * picture fill sums masked colours and their weights into ever coarser grids, then walks back
 * down, each cell without weight taking the colour of its parent cell. The mesh fill repeats a
 * weighted average over face neighbours, each round reading only the colours of the round before.
 * Both work on colour multiplied by weight, so unmarked places add nothing, and divide the weight
 * out afterwards.
 */
#include "views/color.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace brisvane::views {

namespace {

struct Level {
  int w = 0, h = 0;
  std::vector<float> c;   // three weighted colour sums per cell
  std::vector<float> wt;  // weight sum per cell
};

}  // namespace

ColorBuffer bleed(const imgx::Image& img, const masks::Mask& m) {
  const int W = img.width(), H = img.height();
  if (W <= 0 || H <= 0) return {};
  std::vector<Level> levels(1);
  // push_back below may move the levels, so this reference holds only until the first one; later
  // steps index levels again.
  Level& l0 = levels[0];
  l0.w = W;
  l0.h = H;
  l0.c.assign(std::size_t(W) * std::size_t(H) * 3, 0.0f);
  // The first level's weights are the mask itself (1 on the object, 0 elsewhere): they are
  // read from it, not stored. A mask of another size marks nothing.
  const bool sameSize = m.W == W && m.H == H && m.B.size() == std::size_t(W) * std::size_t(H);
  const std::vector<std::uint8_t> none;
  const std::vector<std::uint8_t>& marked = sameSize ? m.B : none;
  for (int y = 0; sameSize && y < H; ++y) {
    const std::uint8_t* p = img.rowRel(y);
    for (int x = 0; x < W; ++x) {
      const std::size_t i = std::size_t(y) * std::size_t(W) + std::size_t(x);
      if (!marked[i]) continue;
      for (int k = 0; k < 3; ++k) l0.c[3 * i + std::size_t(k)] = p[4 * x + k];
    }
  }
  const std::uint8_t* set = sameSize ? marked.data() : nullptr;
  // Push: sums into ever coarser levels.
  auto push = [](const Level& f, Level& n, auto&& weight) {
    for (int y = 0; y < f.h; ++y)
      for (int x = 0; x < f.w; ++x) {
        const std::size_t i = std::size_t(y) * std::size_t(f.w) + std::size_t(x);
        const std::size_t j = std::size_t(y / 2) * std::size_t(n.w) + std::size_t(x / 2);
        n.wt[j] += weight(i);
        for (int k = 0; k < 3; ++k) n.c[3 * j + std::size_t(k)] += f.c[3 * i + std::size_t(k)];
      }
  };
  // Halving stops once the shorter side is 1, so the last level can have several cells: 8 × 2 ends
  // as 4 × 1.
  while (std::min(levels.back().w, levels.back().h) >= 2) {
    const std::size_t fi = levels.size() - 1;
    Level n;
    // Rounded up so that the last column of an odd width has a parent: width 5 gives 3 cells, and
    // x = 4 lands in cell 2.
    n.w = (levels[fi].w + 1) / 2;
    n.h = (levels[fi].h + 1) / 2;
    n.c.assign(std::size_t(n.w) * std::size_t(n.h) * 3, 0.0f);
    n.wt.assign(std::size_t(n.w) * std::size_t(n.h), 0.0f);
    const Level& f = levels[fi];
    if (fi > 0) push(f, n, [&](std::size_t i) { return f.wt[i]; });
    else if (set) push(f, n, [&](std::size_t i) { return set[i] ? 1.0f : 0.0f; });
    else push(f, n, [](std::size_t) { return 0.0f; });
    levels.push_back(std::move(n));
  }
  // Pull: each level's c becomes its colours.
  Level& top = levels.back();
  // Level 0 stores no weights, so when it is also the top this loop does nothing and the masked
  // colours stay as read. A cell of weight 0 has sum 0 and comes out black.
  for (std::size_t i = 0; i < top.wt.size(); ++i) {
    const float d = std::max(top.wt[i], 1e-6f);
    for (std::size_t k = 0; k < 3; ++k) top.c[3 * i + k] /= d;
  }
  // Runs from the second coarsest level down to 0, because a level may only copy from a parent
  // that already holds colours instead of sums.
  for (std::size_t li = levels.size() - 1; li-- > 0;) {
    Level& f = levels[li];
    const Level& up = levels[li + 1];
    auto pull = [&](auto&& weighted) {
      for (int y = 0; y < f.h; ++y)
        for (int x = 0; x < f.w; ++x) {
          const std::size_t i = std::size_t(y) * std::size_t(f.w) + std::size_t(x);
          if (weighted(i)) continue;
          const std::size_t j = std::size_t(y / 2) * std::size_t(up.w) + std::size_t(x / 2);
          for (std::size_t k = 0; k < 3; ++k) f.c[3 * i + k] = up.c[3 * j + k];
        }
    };
    if (li > 0) {
      pull([&](std::size_t i) {
        if (!(f.wt[i] > 1e-6f)) return false;
        for (std::size_t k = 0; k < 3; ++k) f.c[3 * i + k] /= f.wt[i];
        return true;
      });
    } else if (set) {
      pull([&](std::size_t i) { return set[i] != 0; });  // weight 1: c ÷ 1 = c
    } else {
      pull([](std::size_t) { return false; });
    }
    levels.pop_back();
  }
  return std::move(levels[0].c);
}

ColorBuffer bledReference(const imgx::Image& img, const masks::Mask& m) {
  masks::Mask e = m.filter(5, false);
  if (e.count() <= 100) return bleed(img, m);
  return bleed(img, e);
}

std::vector<Vec3> diffuse(const std::vector<Face>& faces, const std::vector<Vec3>& colors,
                          const std::vector<double>& weights, int n, const support::Token& tok) {
  const std::size_t nv = colors.size();
  // The copy is cut or padded to one weight per colour; a vertex without a weight counts as 0.
  std::vector<double> w(weights.begin(), weights.end());
  w.resize(nv, 0.0);
  std::vector<Vec3> P(nv);
  std::vector<std::uint8_t> fixed(nv);
  for (std::size_t i = 0; i < nv; ++i) {
    P[i] = colors[i].Scale(w[i]);
    fixed[i] = w[i] >= 0.999;
  }
  std::vector<Vec3> csum(nv);
  std::vector<double> wsum(nv);
  support::Poll poll(tok, 1);
  for (int round = 0; round < n && !poll.stop(); ++round) {
    std::fill(csum.begin(), csum.end(), Vec3{});
    std::fill(wsum.begin(), wsum.end(), 0.0);
    for (const Face& f : faces) {
      const auto a = std::size_t(f.v[0]), b = std::size_t(f.v[1]), c = std::size_t(f.v[2]);
      // A neighbour across an edge shared by two faces is added twice, to the colour sum and to
      // wsum alike, so the division still gives a true weighted mean.
      csum[a] = csum[a] + P[b] + P[c];
      csum[b] = csum[b] + P[a] + P[c];
      csum[c] = csum[c] + P[a] + P[b];
      wsum[a] += w[b] + w[c];
      wsum[b] += w[a] + w[c];
      wsum[c] += w[a] + w[b];
    }
    for (std::size_t i = 0; i < nv; ++i) {
      Vec3 col;
      if (wsum[i] > 1e-6 && !fixed[i]) {
        col = csum[i].Scale(1 / std::max(wsum[i], 1e-9));
        // In one face, a vertex of weight 0 with neighbours of weight 1 and 0 gets weight 1 ÷ 6 ≈
        // 0.17. A weight can't fall from round to round and stops at 1.
        w[i] = std::min(1.0, std::max(w[i], wsum[i] / 6));
      } else {
        col = P[i].Scale(1 / std::max(w[i], 1e-9));
        if (fixed[i]) w[i] = 1;
      }
      P[i] = col.Scale(w[i]);
    }
  }
  // Undoes the multiplication by weight. A vertex of weight 0 that no colour reached ends black,
  // whatever its input colour was.
  for (std::size_t i = 0; i < nv; ++i) P[i] = P[i].Scale(1 / std::max(w[i], 1e-9));
  return P;
}

double toLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double toSRGB(double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055; }

}  // namespace brisvane::views
