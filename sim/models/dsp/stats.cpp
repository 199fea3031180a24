// The 3A statistics engine of the DSP model (see stats.h for what it measures and how).
#include "stats.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace sim::dsp {

namespace {

void put16(uint8_t* p, uint64_t v) {
  const uint16_t s = static_cast<uint16_t>(std::min<uint64_t>(v, 0xFFFF));
  p[0] = static_cast<uint8_t>(s);
  p[1] = static_cast<uint8_t>(s >> 8);
}

void put32(uint8_t* p, uint64_t v) {
  const uint32_t s = static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFF));
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(s >> (8 * i));
}

// v >> s, for any shift a command may carry.
uint64_t shr(uint64_t v, uint32_t s) { return s >= 64 ? 0 : v >> s; }

uint32_t luma(uint32_t r, uint32_t g, uint32_t b) { return (299 * r + 587 * g + 114 * b) / 1000; }

// The tile of a sample along one axis, or -1.
int tile_of(int pixel, int start, int size, int count) {
  if (size <= 0 || pixel < start) return -1;
  const int t = (pixel - start) / size;
  return t < count ? t : -1;
}

}  // namespace

bool stat_wanted(const StatConfig& c) {
  return c.set && (c.ae_awb_enb || c.histogram_enb || c.af_enb);
}

void stat_stamp(uint64_t frame, uint32_t sensor_frame, uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[STAT_FRAME_AT + i] = static_cast<uint8_t>(frame >> (8 * i));
  put32(out + STAT_SENSOR_FRAME_AT, sensor_frame);
}

void stat_fill(const StatConfig& c, const video::Scene::Linear& px, uint64_t frame,
               uint32_t sensor_frame, uint8_t* out) {
  std::memset(out, 0, STAT_BLOCK_BYTES);
  stat_stamp(frame, sensor_frame, out);
  const int cols = std::min<int>(c.cols, 12), rows = std::min<int>(c.rows, 8);
  const int af_cols = std::min<int>(c.af_cols, 8), af_rows = std::min<int>(c.af_rows, 5);
  const uint64_t per = static_cast<uint64_t>(px.step) * px.step;
  struct Sums {
    uint64_t r, g, b, y, below, above, n;
  };
  // At most 12 x 8 and 8 x 5 tiles: on the stack, as the frame's other scratch is kept from one
  // frame to the next (the frame runs on whichever task's thread the board's time advances on).
  std::array<Sums, 12 * 8> tile_sums{};
  const std::span<Sums> tiles(tile_sums.data(),
                              static_cast<size_t>(std::max(cols, 0) * std::max(rows, 0)));
  struct Focus {
    uint64_t y, n, fv1, fv2;
  };
  std::array<Focus, 8 * 5> focus{};
  const std::span<Focus> af(focus.data(),
                            static_cast<size_t>(std::max(af_cols, 0) * std::max(af_rows, 0)));
  // Samples per bin: each stands for `per` pixels, multiplied in once at the end. Neighbouring
  // samples mostly fall in the same bin: four copies, taken in turn, keep each count's update
  // from waiting on the one before.
  uint32_t hist[4][4][64] = {};
  thread_local std::vector<uint32_t> row_y;
  row_y.resize(static_cast<size_t>(px.w));
  // The tiles' spans of sampled columns: a tile's samples along a row lie side by side.
  struct Span {
    int tile, i0, i1;
  };
  thread_local std::vector<Span> ae_spans, af_spans;
  const auto spans_of = [&](int start, int size, int count, int from, int to,
                            std::vector<Span>& v) {
    v.clear();
    for (int i = from; i < to; ++i) {
      const int t = tile_of(i * px.step + px.step / 2, start, size, count);
      if (t < 0) continue;
      if (!v.empty() && v.back().tile == t && v.back().i1 == i) ++v.back().i1;
      else v.push_back({t, i, i + 1});
    }
  };
  spans_of(c.col_start, c.tile_w, c.ae_awb_enb ? cols : 0, 0, px.w, ae_spans);
  // The focus filters need both neighbours of a sample.
  spans_of(c.af_col_start, c.af_w, c.af_enb ? af_cols : 0, 1, px.w - 1, af_spans);
  for (int j = 0; j < px.h; ++j) {
    const int y = j * px.step + px.step / 2;
    const size_t at = static_cast<size_t>(j) * px.w;
    const uint16_t* __restrict R = px.r.data() + at;
    const uint16_t* __restrict G = px.g.data() + at;
    const uint16_t* __restrict B = px.b.data() + at;
    uint32_t* __restrict L = row_y.data();
    for (int i = 0; i < px.w; ++i) L[i] = luma(R[i], G[i], B[i]);
    if (c.histogram_enb)
      for (int i = 0; i < px.w; ++i) {
        uint32_t(&h)[4][64] = hist[i & 3];
        ++h[0][L[i] >> 4];
        ++h[1][R[i] >> 4];
        ++h[2][G[i] >> 4];
        ++h[3][B[i] >> 4];
      }
    const int ty = tile_of(y, c.row_start, c.tile_h, rows);
    if (ty >= 0)
      for (const Span& sp : ae_spans) {
        Sums& s = tiles[static_cast<size_t>(ty) * cols + sp.tile];
        s.n += static_cast<uint64_t>(sp.i1 - sp.i0);
        // Without branches: whether a luma lies between the limits follows the scene, not a
        // pattern the host could predict.
        uint64_t sy = 0, below = 0, above = 0, sr = 0, sg = 0, sb = 0;
        const uint32_t lo = c.pix_min, hi = c.pix_max;
        for (int i = sp.i0; i < sp.i1; ++i) {
          const uint32_t l = L[i];
          const uint32_t under = l < lo, over = (l > hi) & (under ^ 1u),
                         mid = 0u - (1u ^ (under | over));
          sy += l;
          below += under;
          above += over;
          sr += R[i] & mid;
          sg += G[i] & mid;
          sb += B[i] & mid;
        }
        s.y += sy;
        s.below += below;
        s.above += above;
        s.r += sr;
        s.g += sg;
        s.b += sb;
      }
    const int fy = tile_of(y, c.af_row_start, c.af_h, af_rows);
    if (fy >= 0)
      for (const Span& sp : af_spans) {
        Focus& f = af[static_cast<size_t>(fy) * af_cols + sp.tile];
        f.n += static_cast<uint64_t>(sp.i1 - sp.i0);
        uint64_t sy = 0, fv1 = 0, fv2 = 0;
        for (int i = sp.i0; i < sp.i1; ++i) {
          const int64_t a = L[i - 1], m = L[i], z = L[i + 1];
          sy += L[i];
          fv1 += static_cast<uint64_t>(std::llabs(2 * m - a - z));
          fv2 += static_cast<uint64_t>(std::llabs(z - a));
        }
        f.y += sy;
        f.fv1 += per * fv1;
        f.fv2 += per * fv2;
      }
  }
  uint8_t* p = out;
  if (c.ae_awb_enb) {
    // Each sum scaled from the tile's samples to all of its pixels.
    const uint64_t area = uint64_t{c.tile_w} * c.tile_h;
    for (const Sums& s : tiles) {
      const auto all = [&](uint64_t v) { return s.n ? v * area / s.n : 0; };
      put16(p, shr(all(s.g), c.rgb_shift));
      put16(p + 2, shr(all(s.r), c.rgb_shift));
      put16(p + 4, shr(all(s.y), c.y_shift));
      put16(p + 6, shr(all(s.b), c.rgb_shift));
      put16(p + 8, shr(all(s.below), c.min_max_shift));
      put16(p + 10, shr(all(s.above), c.min_max_shift));
      p += 12;
    }
  } else {
    p += 12 * tiles.size();
  }
  if (c.af_enb) {
    for (const Focus& f : af) {
      put16(p, f.n ? f.y / f.n : 0);
      put16(p + 2, shr(f.fv1, c.af_fv_shift));
      put16(p + 4, shr(f.fv2, c.af_fv_shift));
      p += 8;
    }
  }
  if (c.histogram_enb)
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 64; ++i)
        put32(p + 4 * (64 * k + i),
              per * (uint64_t{hist[0][k][i]} + hist[1][k][i] + hist[2][k][i] + hist[3][k][i]));
}

}  // namespace sim::dsp
