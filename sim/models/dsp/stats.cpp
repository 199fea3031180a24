// The 3A statistics engine of the DSP model (see stats.h for what it measures and how).
#include "stats.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

void stat_fill(const StatConfig& c, const video::Scene::Linear& px, uint64_t frame,
               uint32_t sensor_frame, uint8_t* out) {
  std::memset(out, 0, STAT_BLOCK_BYTES);
  for (int i = 0; i < 8; ++i) out[STAT_FRAME_AT + i] = static_cast<uint8_t>(frame >> (8 * i));
  put32(out + STAT_SENSOR_FRAME_AT, sensor_frame);
  const int cols = std::min<int>(c.cols, 12), rows = std::min<int>(c.rows, 8);
  const int af_cols = std::min<int>(c.af_cols, 8), af_rows = std::min<int>(c.af_rows, 5);
  const uint64_t per = static_cast<uint64_t>(px.step) * px.step;
  struct Sums {
    uint64_t r, g, b, y, below, above, n;
  };
  std::vector<Sums> tiles(static_cast<size_t>(cols) * rows, Sums{});
  struct Focus {
    uint64_t y, n, fv1, fv2;
  };
  std::vector<Focus> af(static_cast<size_t>(af_cols) * af_rows, Focus{});
  uint64_t hist[4][64] = {};
  std::vector<uint32_t> row_y(static_cast<size_t>(px.w));
  for (int j = 0; j < px.h; ++j) {
    const int y = j * px.step + px.step / 2;
    const int ty = tile_of(y, c.row_start, c.tile_h, rows);
    const int fy = tile_of(y, c.af_row_start, c.af_h, af_rows);
    for (int i = 0; i < px.w; ++i) {
      const size_t at = static_cast<size_t>(j) * px.w + i;
      const uint32_t r = px.r[at], g = px.g[at], b = px.b[at], l = luma(r, g, b);
      row_y[i] = l;
      hist[0][l >> 4] += per;
      hist[1][r >> 4] += per;
      hist[2][g >> 4] += per;
      hist[3][b >> 4] += per;
      const int tx = tile_of(i * px.step + px.step / 2, c.col_start, c.tile_w, cols);
      if (tx < 0 || ty < 0) continue;
      Sums& s = tiles[static_cast<size_t>(ty) * cols + tx];
      ++s.n;
      s.y += l;
      if (l < c.pix_min) {
        ++s.below;
      } else if (l > c.pix_max) {
        ++s.above;
      } else {
        s.r += r;
        s.g += g;
        s.b += b;
      }
    }
    if (fy < 0) continue;
    for (int i = 1; i + 1 < px.w; ++i) {
      const int fx = tile_of(i * px.step + px.step / 2, c.af_col_start, c.af_w, af_cols);
      if (fx < 0) continue;
      Focus& f = af[static_cast<size_t>(fy) * af_cols + fx];
      const int64_t a = row_y[i - 1], m = row_y[i], z = row_y[i + 1];
      f.y += row_y[i];
      ++f.n;
      f.fv1 += per * static_cast<uint64_t>(std::llabs(2 * m - a - z));
      f.fv2 += per * static_cast<uint64_t>(std::llabs(z - a));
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
      for (int i = 0; i < 64; ++i) put32(p + 4 * (64 * k + i), hist[k][i]);
}

}  // namespace sim::dsp
