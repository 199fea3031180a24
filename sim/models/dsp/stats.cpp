// The 3A statistics engine of the DSP model (see stats.h for what it measures and how).
#include "stats.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

namespace {

// The per-row work has a portable version and, on x86-64, one built for hosts with AVX2 and one
// for hosts with AVX-512, picked when the program loads: the same integer arithmetic, so the
// same block either way.
#if defined(__x86_64__)
#define STAT_PORTABLE [[gnu::target("default")]]
#define STAT_WIDE [[gnu::target("avx512f,avx512bw,avx512vl,avx512dq")]]
#define STAT_AVX2 [[gnu::target("avx2")]]
#else
#define STAT_PORTABLE
#endif

// Per-column sums over the rows of the current tile row: each row adds to its column's own
// counters (contiguous, vector-wide), and a tile's sums are taken from its columns' counters
// once when the tile row ends. 32 bits hold a column of any picture the video input can set up:
// at most 65535 rows of values up to 1023 (focus values up to 2046), below 2^28.
struct Columns {
  uint32_t *y, *below, *above, *r, *g, *b;  // AE/AWB
  uint32_t *fy, *fv1, *fv2;                 // AF
};

[[gnu::always_inline]] inline void luma_row(const uint16_t* __restrict R,
                                            const uint16_t* __restrict G,
                                            const uint16_t* __restrict B, uint32_t* __restrict L,
                                            int w) {
#pragma GCC ivdep
  for (int i = 0; i < w; ++i) L[i] = luma(R[i], G[i], B[i]);
}

// Without branches: whether a luma lies between the limits follows the scene, not a pattern the
// host could predict.
[[gnu::always_inline]] inline void ae_row(const uint16_t* __restrict R,
                                          const uint16_t* __restrict G,
                                          const uint16_t* __restrict B,
                                          const uint32_t* __restrict L, const Columns& k,
                                          uint32_t lo, uint32_t hi, int i0, int i1) {
  uint32_t* __restrict cy = k.y;
  uint32_t* __restrict cbelow = k.below;
  uint32_t* __restrict cabove = k.above;
  uint32_t* __restrict cr = k.r;
  uint32_t* __restrict cg = k.g;
  uint32_t* __restrict cb = k.b;
  // The counters, the row's samples and its luma are apart: no loop-carried dependence.
#pragma GCC ivdep
  for (int i = i0; i < i1; ++i) {
    const uint32_t l = L[i];
    const uint32_t under = l < lo, over = (l > hi) & (under ^ 1u), mid = 0u - (1u ^ (under | over));
    cy[i] += l;
    cbelow[i] += under;
    cabove[i] += over;
    cr[i] += R[i] & mid;
    cg[i] += G[i] & mid;
    cb[i] += B[i] & mid;
  }
}

[[gnu::always_inline]] inline void af_row(const uint32_t* __restrict L, const Columns& k, int i0,
                                          int i1) {
  uint32_t* __restrict fy = k.fy;
  uint32_t* __restrict f1 = k.fv1;
  uint32_t* __restrict f2 = k.fv2;
#pragma GCC ivdep
  for (int i = i0; i < i1; ++i) {
    const int32_t a = static_cast<int32_t>(L[i - 1]), m = static_cast<int32_t>(L[i]),
                  z = static_cast<int32_t>(L[i + 1]);
    const int32_t d1 = 2 * m - a - z, d2 = z - a;
    fy[i] += L[i];
    f1[i] += static_cast<uint32_t>(d1 < 0 ? -d1 : d1);
    f2[i] += static_cast<uint32_t>(d2 < 0 ? -d2 : d2);
  }
}

STAT_PORTABLE void luma_of(const uint16_t* R, const uint16_t* G, const uint16_t* B, uint32_t* L,
                           int w) {
  luma_row(R, G, B, L, w);
}
STAT_PORTABLE void ae_add(const uint16_t* R, const uint16_t* G, const uint16_t* B,
                          const uint32_t* L, const Columns& k, uint32_t lo, uint32_t hi, int i0,
                          int i1) {
  ae_row(R, G, B, L, k, lo, hi, i0, i1);
}
STAT_PORTABLE void af_add(const uint32_t* L, const Columns& k, int i0, int i1) {
  af_row(L, k, i0, i1);
}
#if defined(__x86_64__)
STAT_WIDE void luma_of(const uint16_t* R, const uint16_t* G, const uint16_t* B, uint32_t* L,
                       int w) {
  luma_row(R, G, B, L, w);
}
STAT_WIDE void ae_add(const uint16_t* R, const uint16_t* G, const uint16_t* B, const uint32_t* L,
                      const Columns& k, uint32_t lo, uint32_t hi, int i0, int i1) {
  ae_row(R, G, B, L, k, lo, hi, i0, i1);
}
STAT_WIDE void af_add(const uint32_t* L, const Columns& k, int i0, int i1) { af_row(L, k, i0, i1); }
// And for hosts with AVX2 alone. The luma divided in single precision: the weighted sum of
// 10-bit samples stays below 2^24, so it and the quotient's integer part are exact (a fraction of at most 0.999 lies
// further from the next integer than the rounding can move it below 1024).
STAT_AVX2 void luma_of(const uint16_t* R, const uint16_t* G, const uint16_t* B, uint32_t* L,
                       int w) {
  const __m256i kr = _mm256_set1_epi32(299), kg = _mm256_set1_epi32(587),
                kb = _mm256_set1_epi32(114);
  const __m256 thousand = _mm256_set1_ps(1000.0f);
  const __m256i wide = _mm256_set1_epi32(~0x3FF);
  int i = 0;
  for (; i + 8 <= w; i += 8) {
    const __m256i r = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(R + i)));
    const __m256i g = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(G + i)));
    const __m256i b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(B + i)));
    // Samples above 10 bits (a frame of samples a caller made itself) take the integer way.
    if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(r, g), b), wide)) {
      for (int k = i; k < i + 8; ++k) L[k] = luma(R[k], G[k], B[k]);
      continue;
    }
    const __m256i sum = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_mullo_epi32(r, kr), _mm256_mullo_epi32(g, kg)),
        _mm256_mullo_epi32(b, kb));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(L + i),
                        _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(sum), thousand)));
  }
  for (; i < w; ++i) L[i] = luma(R[i], G[i], B[i]);
}
STAT_AVX2 void ae_add(const uint16_t* R, const uint16_t* G, const uint16_t* B, const uint32_t* L,
                      const Columns& k, uint32_t lo, uint32_t hi, int i0, int i1) {
  ae_row(R, G, B, L, k, lo, hi, i0, i1);
}
STAT_AVX2 void af_add(const uint32_t* L, const Columns& k, int i0, int i1) { af_row(L, k, i0, i1); }
#endif

}  // namespace

namespace {

// One frame's block, measured a row of samples at a time: as the scene makes them (its rows still
// in the nearest cache) or from a frame of samples kept whole.
class Measure final : public video::Scene::RowSink {
 public:
  explicit Measure(const StatConfig& c) : c_(c) {}

  void begin(const video::Scene::Linear& px) override {
    px_ = &px;
    const StatConfig& c = c_;
    per_ = static_cast<uint64_t>(px.step) * px.step;
    tiles_ = std::span<Sums>(tile_sums_.data(),
                             static_cast<size_t>(std::max(cols_, 0) * std::max(rows_, 0)));
    af_ = std::span<Focus>(focus_.data(),
                           static_cast<size_t>(std::max(af_cols_, 0) * std::max(af_rows_, 0)));
    tallied_ = c.histogram_enb && !px.tally.rows.empty();
    w_ = static_cast<size_t>(px.w);
    row_y.resize(w_);
    column.assign(9 * w_, 0);
    uint32_t* col = column.data();
    k_ = {col,          col + w_,     col + 2 * w_, col + 3 * w_, col + 4 * w_,
          col + 5 * w_, col + 6 * w_, col + 7 * w_, col + 8 * w_};
    spans_of(c.col_start, c.tile_w, c.ae_awb_enb ? cols_ : 0, 0, px.w, ae_spans);
    // The focus filters need both neighbours of a sample.
    spans_of(c.af_col_start, c.af_w, c.af_enb ? af_cols_ : 0, 1, px.w - 1, af_spans);
    ae0_ = ae_spans.empty() ? 0 : ae_spans.front().i0;
    ae1_ = ae_spans.empty() ? 0 : ae_spans.back().i1;
    af0_ = af_spans.empty() ? 0 : af_spans.front().i0;
    af1_ = af_spans.empty() ? 0 : af_spans.back().i1;
  }

  void row(int j, const uint16_t* __restrict R, const uint16_t* __restrict G,
           const uint16_t* __restrict B) override {
    const StatConfig& c = c_;
    const video::Scene::Linear& px = *px_;
    const int y = j * px.step + px.step / 2;
    uint32_t* __restrict L = row_y.data();
    luma_of(R, G, B, L, px.w);
    const uint8_t kind = tallied_ ? px.tally.rows[static_cast<size_t>(j)] : 0;
    if (c.histogram_enb && kind != video::Scene::Linear::Tally::ROAD) {
      // Four samples a pass, each to its own copy at a fixed place: no copy index to work out.
      const auto pass = [&](const auto& count) {
        int i = 0;
        for (; i + 4 <= px.w; i += 4) {
          count(0, i);
          count(1, i + 1);
          count(2, i + 2);
          count(3, i + 3);
        }
        for (; i < px.w; ++i) count(i & 3, i);
      };
      if (kind == video::Scene::Linear::Tally::RED_GREEN) {
        pass([&](int copy, int i) {
          ++hist_[copy][0][L[i] >> 4];
          ++hist_[copy][3][B[i] >> 4];
        });
      } else {
        pass([&](int copy, int i) {
          uint32_t(&h)[4][64] = hist_[copy];
          ++h[0][L[i] >> 4];
          ++h[1][R[i] >> 4];
          ++h[2][G[i] >> 4];
          ++h[3][B[i] >> 4];
        });
      }
    }
    const int ty = ae_spans.empty() ? -1 : tile_of(y, c.row_start, c.tile_h, rows_);
    if (ty != ae_at_) {
      ae_close();
      ae_at_ = ty;
    }
    if (ty >= 0) {
      ae_add(R, G, B, L, k_, c.pix_min, c.pix_max, ae0_, ae1_);
      ++ae_n_;
    }
    const int fy = af_spans.empty() ? -1 : tile_of(y, c.af_row_start, c.af_h, af_rows_);
    if (fy != af_at_) {
      af_close();
      af_at_ = fy;
    }
    if (fy >= 0) {
      af_add(L, k_, af0_, af1_);
      ++af_n_;
    }
  }

  // The block into `out` (STAT_BLOCK_BYTES), once every row is in.
  void end(uint64_t frame, uint32_t sensor_frame, uint8_t* out);

 private:
  struct Sums {
    uint64_t r, g, b, y, below, above, n;
  };
  struct Focus {
    uint64_t y, n, fv1, fv2;
  };
  // The tiles' spans of sampled columns: a tile's samples along a row lie side by side.
  struct Span {
    int tile, i0, i1;
  };

  void spans_of(int start, int size, int count, int from, int to, std::vector<Span>& v) const {
    v.clear();
    for (int i = from; i < to; ++i) {
      const int t = tile_of(i * px_->step + px_->step / 2, start, size, count);
      if (t < 0) continue;
      if (!v.empty() && v.back().tile == t && v.back().i1 == i) ++v.back().i1;
      else v.push_back({t, i, i + 1});
    }
  }
  static uint64_t sum(const uint32_t* v, const Span& sp) {
    uint64_t s = 0;
    for (int i = sp.i0; i < sp.i1; ++i) s += v[i];
    return s;
  }
  void ae_close() {
    if (ae_at_ >= 0 && ae_n_)
      for (const Span& sp : ae_spans) {
        Sums& s = tiles_[static_cast<size_t>(ae_at_) * cols_ + sp.tile];
        s.n += ae_n_ * static_cast<uint64_t>(sp.i1 - sp.i0);
        s.y += sum(k_.y, sp);
        s.below += sum(k_.below, sp);
        s.above += sum(k_.above, sp);
        s.r += sum(k_.r, sp);
        s.g += sum(k_.g, sp);
        s.b += sum(k_.b, sp);
      }
    std::fill(column.begin(), column.begin() + static_cast<std::ptrdiff_t>(6 * w_), 0u);
    ae_n_ = 0;
  }
  void af_close() {
    if (af_at_ >= 0 && af_n_)
      for (const Span& sp : af_spans) {
        Focus& f = af_[static_cast<size_t>(af_at_) * af_cols_ + sp.tile];
        f.n += af_n_ * static_cast<uint64_t>(sp.i1 - sp.i0);
        f.y += sum(k_.fy, sp);
        f.fv1 += per_ * sum(k_.fv1, sp);
        f.fv2 += per_ * sum(k_.fv2, sp);
      }
    std::fill(column.begin() + static_cast<std::ptrdiff_t>(6 * w_), column.end(), 0u);
    af_n_ = 0;
  }

  const StatConfig& c_;
  const video::Scene::Linear* px_ = nullptr;
  const int cols_ = std::min<int>(c_.cols, 12), rows_ = std::min<int>(c_.rows, 8);
  const int af_cols_ = std::min<int>(c_.af_cols, 8), af_rows_ = std::min<int>(c_.af_rows, 5);
  uint64_t per_ = 1;
  // At most 12 x 8 and 8 x 5 tiles: in the frame's own record, as the frame's other scratch is
  // kept from one frame to the next (the frame runs on whichever task's thread the board's time
  // advances on).
  std::array<Sums, 12 * 8> tile_sums_{};
  std::span<Sums> tiles_;
  std::array<Focus, 8 * 5> focus_{};
  std::span<Focus> af_;
  // Samples per bin: each stands for `per` pixels, multiplied in once at the end. Neighbouring
  // samples mostly fall in the same bin: four copies, taken in turn, keep each count's update
  // from waiting on the one before.
  uint32_t hist_[4][4][64] = {};
  // Whether the scene counted some of the histograms' values already (its rows' kinds say which).
  bool tallied_ = false;
  size_t w_ = 0;
  static thread_local std::vector<uint32_t> row_y, column;
  static thread_local std::vector<Span> ae_spans, af_spans;
  Columns k_{};
  int ae0_ = 0, ae1_ = 0, af0_ = 0, af1_ = 0;
  // The tile row whose rows the column counters hold, and how many rows they hold.
  int ae_at_ = -1, af_at_ = -1;
  uint64_t ae_n_ = 0, af_n_ = 0;
};
thread_local std::vector<uint32_t> Measure::row_y, Measure::column;
thread_local std::vector<Measure::Span> Measure::ae_spans, Measure::af_spans;

void Measure::end(uint64_t frame, uint32_t sensor_frame, uint8_t* out) {
  const StatConfig& c = c_;
  std::memset(out, 0, STAT_BLOCK_BYTES);
  stat_stamp(frame, sensor_frame, out);
  ae_close();
  af_close();
  const std::span<Sums> tiles = tiles_;
  const std::span<Focus> af = af_;
  const uint64_t per = per_;
  uint32_t(&hist)[4][4][64] = hist_;
  if (tallied_) {
    const video::Scene::Linear::Tally& tally = px_->tally;
    for (size_t v = 0; v < tally.r.size(); ++v) {
      hist[0][1][v >> 4] += tally.r[v];
      hist[0][2][v >> 4] += tally.g[v];
    }
    for (size_t v = 0; v < tally.road.size(); ++v) {
      const uint32_t n = tally.road[v];
      if (!n) continue;
      const uint32_t r = tally.road_r[v], g = tally.road_g[v], b = tally.road_b[v];
      hist[0][0][luma(r, g, b) >> 4] += n;
      hist[0][1][r >> 4] += n;
      hist[0][2][g >> 4] += n;
      hist[0][3][b >> 4] += n;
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
    for (int k2 = 0; k2 < 4; ++k2)
      for (int i = 0; i < 64; ++i)
        put32(p + 4 * (64 * k2 + i),
              per * (uint64_t{hist[0][k2][i]} + hist[1][k2][i] + hist[2][k2][i] + hist[3][k2][i]));
}

}  // namespace

void stat_fill(const StatConfig& c, const video::Scene::Linear& px, uint64_t frame,
               uint32_t sensor_frame, uint8_t* out) {
  Measure m(c);
  m.begin(px);
  const size_t w = static_cast<size_t>(px.w);
  for (int j = 0; j < px.h; ++j) {
    const size_t at = static_cast<size_t>(j) * w;
    m.row(j, px.r.data() + at, px.g.data() + at, px.b.data() + at);
  }
  m.end(frame, sensor_frame, out);
}

void stat_measure(const StatConfig& c, video::Scene& scene, const video::Scene::Terms& terms,
                  const video::SceneMoment& at, const video::ImageSettings& s,
                  video::Scene::Linear* px, uint64_t frame, uint32_t sensor_frame, uint8_t* out) {
  Measure m(c);
  // Only the histograms take the scene's own counts.
  px->tally.want = c.histogram_enb;
  scene.sample(terms, at, s, px, &m);
  m.end(frame, sensor_frame, out);
}

}  // namespace sim::dsp
