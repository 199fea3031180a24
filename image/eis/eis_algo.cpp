/*
 * Works out how far the capture window has to move against camera shake, either from gyro rates
 * (the eis functions) or from motion vector histograms (the dis functions). Both paths share the
 * one state `st`, with its two axes and its rings of past samples, so an init function must run
 * before the matching step function. A step turns its input into a motion per axis, decides from
 * the ring whether the camera is panning, updates the position and passes the offsets to
 * img_eis_capwin_ctrl. Pans let the position run back towards the centre, while shake is
 * compensated.
 */
#include "image/eis_algo.h"

#include <cstdlib>
#include <cstring>

#include "image/gyro_cal.h"
#include "image/img_aaa.h"
#include "image/img_eis.h"
#include "image/img_tables.h"
#include "image/img_types.h"
#include "sysmem.h"

#include "printk.h"

namespace {

// Symmetric 15-tap low-pass sets (taps 8..14 mirror 6..0) and their sums.
constexpr int32_t HALF_TAPS[STAB_FILTER_SETS][8] = {
    {490, 1595, 2589, 4252, 5796, 7277, 8250, 8625},
    {-792, -45, 1133, 3291, 6157, 9098, 11315, 12140},
    {-1115, -1481, -1003, 1246, 5306, 10197, 14226, 15789},
    {-485, -2200, -2881, -1690, 2835, 9660, 15966, 18532},
    {526, -897, -3043, -3818, -86, 8501, 17816, 21869},
    {1221, 1195, -1338, -4670, -3255, 6198, 18901, 24869},
};
// The divisors of stab_lowpass, which give each set a gain of one.
constexpr int32_t TAP_SUM[STAB_FILTER_SETS] = {69123, 72454, 70541, 60942, 59867, 61373};

// Unfolds the half sets: tap 9, for example, takes entry 14 - 9 = 5.
constexpr auto make_taps() {
  std::array<std::array<int32_t, STAB_TAPS>, STAB_FILTER_SETS> t{};
  for (unsigned s = 0; s < STAB_FILTER_SETS; ++s)
    for (unsigned k = 0; k < STAB_TAPS; ++k) t[s][k] = HALF_TAPS[s][k < 8 ? k : 14 - k];
  return t;
}
constexpr auto TAPS = make_taps();
// Checked at compile time, so a tap changed without its sum stops the build instead of shifting
// the gain.
constexpr bool sums_hold() {
  for (unsigned s = 0; s < STAB_FILTER_SETS; ++s) {
    int32_t sum = 0;
    for (int32_t c : TAPS[s]) sum += c;
    if (sum != TAP_SUM[s]) return false;
  }
  return true;
}
static_assert(sums_hold());

constexpr unsigned RING_BYTES = STAB_RING * sizeof(int32_t);
static_assert(RING_BYTES == 0x80);
// The gyro path uses the first eight rings and DIS all ten, so the order of the list in take_rings
// matters.
constexpr unsigned GYRO_RINGS = 8, DIS_RINGS = 10;

// A view onto a buffer held in `st.mem`. It has no fill count: after clear the entries that were
// not yet written read as 0.
struct Ring {
  int32_t* v;
  unsigned pos;  // the next write
  // Adding STAB_RING before the 1 is taken away keeps the index from wrapping below zero: with
  // `pos` 0 the newest entry is the last one.
  int32_t latest() const { return v[(pos + STAB_RING - 1) % STAB_RING]; }
  int32_t& latest_ref() { return v[(pos + STAB_RING - 1) % STAB_RING]; }
  void push(int32_t x) {
    v[pos] = x;
    pos = (pos + 1) % STAB_RING;
  }
  void clear() {
    std::memset(v, 0, RING_BYTES);
    pos = 0;
  }
};

struct Axis {
  // 0 is no pan; 1 to 3 are growing degrees of it, and the sign is the direction.
  int8_t pan;
  // DIS: this frame's motion could not be relied on.
  uint8_t pan_flag;
  // Steps in a row with motion in the one or the other direction, counted on the gyro path.
  uint16_t pos_run, neg_run;
  int32_t motion;  // Q8
  int32_t m;       // whole pixels
  // `speed` is compared with the pan threshold, `u` is the DIS path's camera motion in Q8, and
  // `offset` is what the gyro path asks of the window.
  int32_t speed, u, offset;
  int32_t applied[2];  // the last and the one before (Q8)
  int32_t measured;    // DIS: the histogram's motion (pixels)
};

struct {
  Axis ax[2];
  // Steps in a row in which neither axis moved by a whole pixel; from 10 on the gyro path stops
  // integrating.
  uint16_t still;
  uint8_t filter, pan_th[2], rate, bin_factor, bin_shift;
  int16_t zoom_step;
  // `T` is the frame time in ms in Q8: 30 frames per second give 256000 / 30 = 8533, that is 33.3
  // ms.
  uint16_t T, max_mv;
  int32_t Z;
  int32_t test_amp;
  uint8_t test_axis, test_phase;
  uint16_t test_frames, test_ok;
  int32_t test_applied[2];
  // Rings per axis: motion, pan flag, position, filtered (gyro and DIS), and DIS's own two.
  Ring motion[2], flag[2], pos[2], filt[2], extra[2];
  int32_t* mem[DIS_RINGS];
  // Both structures belong to the caller and are read again in each step, so they must outlive the
  // stabilisation.
  const eis_gyro_input* in;
  const stab_env* env;
  gyro_params params;
  uint8_t record[32];
  bool has_record;
} st;

// Allocates only what is missing, so a repeated init reuses its buffers, and a call after a
// failure goes on from those already obtained. The rings are pointed at the memory only when all
// `n` buffers exist.
bool take_rings(unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (st.mem[i]) continue;
    void* aligned = nullptr;
    void* raw = nullptr;
    if (get_align_buf(&aligned, &raw, RING_BYTES, 8, 1) != 0 || !aligned) return false;
    st.mem[i] = static_cast<int32_t*>(aligned);
  }
  Ring* rings[DIS_RINGS] = {&st.motion[0], &st.motion[1], &st.flag[0], &st.flag[1], &st.pos[0],
                            &st.pos[1],    &st.filt[0],   &st.filt[1], &st.extra[0], &st.extra[1]};
  for (unsigned i = 0; i < n; ++i) rings[i]->v = st.mem[i];
  return true;
}

void clear_rings() {
  for (Ring* r : {&st.motion[0], &st.motion[1], &st.flag[0], &st.flag[1], &st.pos[0], &st.pos[1],
                  &st.filt[0], &st.filt[1], &st.extra[0], &st.extra[1]})
    if (r->v) r->clear();
}

uint8_t table_byte(uint32_t at) { return img_default()[img_default_at::EIS_SELECT + at]; }

// Only 60 and 30 select a filter set; another rate keeps the set in use and changes just the frame
// time. A rate of 0 leaves the frame time alone too, which avoids the division.
void follow_rate(uint8_t rate) {
  if (rate == 60) st.filter = table_byte(6);
  else if (rate == 30) st.filter = table_byte(7);
  if (st.filter >= STAB_FILTER_SETS) st.filter = 0;
  if (rate) st.T = static_cast<uint16_t>(256000 / rate);
  st.rate = rate;
}

// Takes the focal value in hundredths to Q8: 450 becomes 1152, that is 4.5.
int32_t focal_z(const stab_env& e) { return static_cast<int32_t>(e.focal * 256 / 100); }

// Every level below the base binning doubles the scale: two levels give 4, and none or a negative
// difference gives 1.
uint8_t binning_factor(const stab_env& e) {
  const int d = e.binning0 - e.binning;
  return static_cast<uint8_t>(d > 0 ? 1 << d : 1);
}

int32_t clamp(int32_t v, int32_t lim) { return v > lim ? lim : v < -lim ? -lim : v; }

// Towards 0 by `step` without crossing it.
int32_t toward_zero(int32_t v, int32_t step) {
  if (v > 0) return v > step ? v - step : 0;
  return -v > step ? v + step : 0;
}

void reset(const stab_env* env) {
  for (Axis& a : st.ax) a = Axis{};
  st.still = 0;
  clear_rings();
  st.env = env;
  st.pan_th[0] = table_byte(4);
  st.pan_th[1] = table_byte(5);
  follow_rate(env ? env->rate : 30);
  if (env) {
    // For a zoom lens the focal length can change, so the steps compute this afresh instead.
    if (!env->zoom_lens) st.Z = focal_z(*env);
    st.bin_shift = env->binning0;
    st.bin_factor = binning_factor(*env);
    st.zoom_step = env->zoom_step;
  }
}

// A new binning: the positions at the new scale, clamped.
void rescale(bool keep_applied) {
  const uint8_t f = binning_factor(*st.env);
  if (!st.bin_factor) st.bin_factor = 1;
  for (unsigned a = 0; a < 2; ++a) {
    if (!st.pos[a].v) continue;
    int32_t& p = st.pos[a].latest_ref();
    p = clamp(p * f / st.bin_factor, st.env->limit[a]);
    if (keep_applied) st.ax[a].applied[0] = st.ax[a].applied[1] = p;
  }
  st.bin_factor = f;
}

// The tests run from the strongest sign to the weakest: speed over the threshold, a pan that is
// still running on, a busy zoom, and then the shape of the recent motion. The newest motion must
// already be in the ring.
int8_t pan_classify(unsigned a) {
  const Axis& x = st.ax[a];
  const int32_t last = st.motion[a].latest();
  if (x.speed >= st.pan_th[a]) return last > 0 ? 3 : -3;
  if (x.pan >= 2 && x.pos_run > 0) return 2;
  if (x.pan <= -2 && x.neg_run > 0) return -2;
  if (st.env && st.env->zoom_busy) return last > 0 ? 2 : -2;
  int32_t s = 0, v = 0;
  const int32_t* m = st.motion[a].v;
  const int32_t* f = st.flag[a].v;
  // Motions flagged as unreliable count as 0, so they cannot make up a pan.
  const auto val = [&](unsigned i) { return f[i] ? 0 : m[i]; };
  for (unsigned i = 0; i < STAB_RING; ++i) s += val(i);
  for (unsigned i = 0; i + 1 < STAB_RING; ++i) v += std::abs(val(i) - val(i + 1));
  if (v < 1) v = 1;
  // A pan has a large sum and little change between samples. Thirty-two motions of 10 give a sum
  // of 320 with no change, hence a pan; +10 and -10 in turn sum to 0 and are shake. A long run in
  // one direction still yields the weak degree 1.
  if (std::abs(s) / v < 7 || (s >= -96 && s <= 96)) {
    if (x.pos_run > 10) return 1;
    if (x.neg_run > 10) return -1;
    return 0;
  }
  return s > 0 ? 2 : -2;
}

// Rate r (ADC units x 256, bias taken away) into the axis's motion; the integer motion.
int32_t gyro_motion(unsigned a, int32_t r, bool commit) {
  const eis_gyro_input& in = *st.in;
  Axis& x = st.ax[a];
  const int32_t dead = in.bias ? in.bias[2 + a] : 0;
  const int64_t e = a ? in.Ey : in.Ex;
  // A rate inside the dead band counts as standing still and ends both runs; a zero divisor is
  // caught here as well.
  if (std::abs(r) <= dead || e == 0) {
    if (commit) x.motion = x.pos_run = x.neg_run = 0, x.speed = 0, x.m = 0;
    return 0;
  }
  const int64_t A = (static_cast<int64_t>(std::abs(r)) * in.K) >> 8;
  const int64_t cell = static_cast<int64_t>(st.env->cell[a]) << 8;
  const int64_t speed = A * cell / e;
  const int64_t M = ((A * st.T) >> 8) * st.Z / e;
  // Nearest whole pixel, an exact half towards zero.
  int32_t m = static_cast<int32_t>(M / 256);
  // 384 in Q8, exactly 1.5, gives 1 and 385 gives 2.
  if (M % 256 > 128) ++m;
  if (!commit) return r > 0 ? m : -m;
  x.speed = static_cast<int32_t>(speed);
  // Motion of half a pixel or less is dropped altogether and ends the runs, but the speed computed
  // above stays.
  if (m == 0) {
    x.motion = x.pos_run = x.neg_run = 0;
    x.m = 0;
    return 0;
  }
  if (r > 0) {
    x.motion = static_cast<int32_t>(M);
    ++x.pos_run;
    x.neg_run = 0;
    x.m = m;
  } else {
    x.motion = -static_cast<int32_t>(M);
    ++x.neg_run;
    x.pos_run = 0;
    x.m = -m;
  }
  return x.m;
}

// The correction to add to the bias. The stronger the pan, the smaller the shift and the faster
// the bias follows the samples. Without a pan, ten samples that each lie 51200 above the bias give
// 100 apiece after the shift by 9, 1000 in all, and a correction of 3.
int32_t bias_adapt(unsigned a, const int32_t* samples, unsigned n) {
  const int8_t s = st.ax[a].pan;
  const int shift = s == 3 || s == -3 ? 6 : s == 2 || s == -2 ? 7 : s == 1 || s == -1 ? 8 : 9;
  const int64_t bias = st.in->bias ? st.in->bias[a] : 0;
  int64_t sum = 0;
  for (unsigned i = 0; i < n; ++i) sum += (static_cast<int64_t>(samples[i]) - 256 * bias) >> shift;
  return static_cast<int32_t>(sum >> 8);
}

void eis_integrate() {
  const bool still = st.ax[0].m == 0 && st.ax[1].m == 0;
  st.still = still ? static_cast<uint16_t>(st.still + 1) : 0;
  int32_t off[2];
  for (unsigned a = 0; a < 2; ++a) {
    Axis& x = st.ax[a];
    const int32_t prev = st.pos[a].latest();
    if (x.pan >= -1 && x.pan <= 1) {
      // A weak pan, or a stillness of 10 steps, pushes nothing: position and filter stand, and the
      // offset holds its value.
      if (x.pan == 0 && st.still < 10) {
        st.pos[a].push(prev + x.motion);
        // The filter reads the newest entry of the ring, so the position has to be pushed first.
        st.filt[a].push(stab_lowpass(st.pos[a].v, (st.pos[a].pos + STAB_RING - 1) % STAB_RING,
                                     st.filter));
      }
    } else {
      // In a clear pan the motion is not compensated; the position gives way towards 0 by a
      // quarter of it.
      st.pos[a].push(toward_zero(prev, std::abs(x.motion) / 4));
      st.filt[a].push(
          stab_lowpass(st.pos[a].v, (st.pos[a].pos + STAB_RING - 1) % STAB_RING, st.filter));
    }
    // The window follows the difference between the position and its smoothed course, so slow
    // wandering stays in the picture and fast shake is taken out. Only the offset is limited here,
    // not the stored position.
    x.offset = clamp(st.pos[a].latest() - st.filt[a].latest(), st.env->limit[a]);
    off[a] = x.offset;
  }
  img_eis_capwin_ctrl(off);
}

// ---- DIS ----

void sort_desc_index(const int16_t* count, uint8_t* idx, unsigned n) {
  for (unsigned i = 0; i < n; ++i) idx[i] = static_cast<uint8_t>(i);
  for (unsigned gap = n / 2; gap > 0; gap /= 2)
    for (unsigned i = gap; i < n; ++i)
      for (int j = static_cast<int>(i - gap); j >= 0; j -= static_cast<int>(gap)) {
        const unsigned k = static_cast<unsigned>(j);
        if (count[idx[k]] < count[idx[k + gap]]) {
          const uint8_t t = idx[k];
          idx[k] = idx[k + gap];
          idx[k + gap] = t;
        } else {
          break;
        }
      }
}

// The bins hold motion in two's complement order: 31 is +31, 32 is -32 and 63 is -1.
int32_t bin_motion(unsigned i) { return i < 32 ? static_cast<int32_t>(i) : static_cast<int32_t>(i) - 64; }

// One vector per 8x8 block: 1920 x 1080 gives 240 x 135 = 32400. Where the environment names no
// measured area, the AE/AWB tile window stands in for it.
uint16_t max_mv_count() {
  aaa_tile_cfg t{};
  img_get_aeawb_tile(&t);
  const uint32_t w = st.env && st.env->mv_w ? st.env->mv_w : t.width * t.cols;
  const uint32_t h = st.env && st.env->mv_h ? st.env->mv_h : t.height * t.rows;
  return static_cast<uint16_t>((w / 8) * (h / 8));
}

void dis_global_motion(const dis_mv_record& mv) {
  uint32_t blocks = 0;
  for (uint16_t b : mv.blocks) blocks += b;
  // More blocks than the area can hold means that the record does not fit the known window. The
  // limit is computed afresh for the next frames and this one is marked unreliable on both axes.
  if (blocks > st.max_mv) {
    st.max_mv = max_mv_count();
    for (Axis& a : st.ax) a.measured = 0, a.pan_flag = 1;
    return;
  }
  const int16_t* hist[2] = {mv.hist_x, mv.hist_y};
  for (unsigned a = 0; a < 2; ++a) {
    int32_t n = 0;
    for (unsigned i = 0; i < 64; ++i) n += hist[a][i];
    if (n > st.max_mv) {
      st.ax[a].measured = 0;
      st.ax[a].pan_flag = 1;
      continue;
    }
    const dis_axis_motion r = dis_hist_motion(hist[a]);
    st.ax[a].measured = r.motion;
    st.ax[a].pan_flag = r.unreliable;
  }
}

void stab_track_window() {
  const stab_env& e = *st.env;
  // Must come before the applied shifts are used below, so that they are at the present scale.
  if (binning_factor(e) != st.bin_factor) rescale(true);
  for (unsigned a = 0; a < 2; ++a) {
    Axis& x = st.ax[a];
    if (x.pan_flag) {
      x.u = 0;
      x.speed = 0;
    } else {
      const int32_t win = a ? e.stab_h : e.stab_w;
      // An area of 0 becomes 1, to keep the division defined.
      const int32_t area = a ? (e.mv_h ? e.mv_h : 1) : (e.mv_w ? e.mv_w : 1);
      // Camera motion is the window's own last shift less the motion seen in the picture, scaled
      // from the measured area to the window. A measured 3 with a window of 1920 over an area of
      // 960 counts as 6 pixels, 1536 in Q8.
      x.u = (x.applied[0] - x.applied[1]) - win * x.measured * 256 / area;
      const int64_t v = ((static_cast<int64_t>(std::abs(x.u)) * (e.cell[a] << 8) / st.T) << 8);
      x.speed = static_cast<int32_t>(st.Z ? v / st.Z : 0);
    }
    // Pushed for unreliable frames too, since dis_algo_step looks at the newest flag before it
    // classifies.
    st.flag[a].push(x.pan_flag);
  }
}

// Moves the window by known amounts and checks that the histogram sees them. An amplitude of 8
// runs through 8, 4, 2, 2, 4, 8 and starts again; the test ends when the frame count reaches 0.
void dis_hist_test(const dis_mv_record* mv) {
  static constexpr int DIV[6] = {1, 2, 4, 4, 2, 1};
  const int32_t applied = st.test_amp / DIV[st.test_phase % 6];
  st.test_phase = static_cast<uint8_t>((st.test_phase + 1) % 6);
  if (mv) {
    const int16_t* h = st.test_axis ? mv->hist_y : mv->hist_x;
    uint8_t idx[64];
    sort_desc_index(h, idx, 64);
    for (unsigned l = 0; l < 16; ++l)
      printk("VIN = %d, index: %2d %2d %2d %2d, value: %5d %5d %5d %5d", st.test_frames,
             idx[4 * l], idx[4 * l + 1], idx[4 * l + 2], idx[4 * l + 3], h[idx[4 * l]],
             h[idx[4 * l + 1]], h[idx[4 * l + 2]], h[idx[4 * l + 3]]);
    const Axis& x = st.ax[st.test_axis ? 1 : 0];
    printk("@@ Mode:%d, Med:%d", bin_motion(idx[0]), x.measured);
    // Compares with the shifts of the two earlier calls; the one chosen in this call is not sent
    // until below. A difference of up to 2 passes.
    const int32_t change = st.test_applied[0] - st.test_applied[1];
    if (std::abs(x.measured - change) <= 2 && st.test_ok < 6) {
      printk("**** No.%d histogram is successful!! ****", st.test_ok);
      ++st.test_ok;
    }
    printk("row_pos = %d, col_pos = %d, mv_x = %d, mv_y = %d, last_mov_2 = %d, last_mov = %d", 0,
           0, st.ax[0].measured, st.ax[1].measured, st.test_applied[1], st.test_applied[0]);
  }
  st.test_applied[1] = st.test_applied[0];
  st.test_applied[0] = applied;
  int32_t off[2] = {0, 0};
  off[st.test_axis ? 1 : 0] = applied * 256;
  img_eis_capwin_ctrl(off);
  --st.test_frames;
}

}  // namespace

std::span<const int32_t, STAB_TAPS> stab_taps(unsigned set) {
  return std::span<const int32_t, STAB_TAPS>(TAPS[set < STAB_FILTER_SETS ? set : 0]);
}

// `p` is the index of the newest sample, and the taps reach back 14 samples from it. As they are
// symmetric, the result corresponds to the sample seven steps back. A constant 100 in the ring
// comes out as 100.
int32_t stab_lowpass(const int32_t* x, unsigned p, unsigned set) {
  if (set >= STAB_FILTER_SETS) set = 0;
  int64_t pos = 0, neg = 0;
  for (unsigned k = 0; k < STAB_TAPS; ++k) {
    const int64_t v = static_cast<int64_t>(TAPS[set][k]) * x[(p + STAB_RING - k) % STAB_RING];
    (v >= 0 ? pos : neg) += v;
  }
  return static_cast<int32_t>((pos + neg) / TAP_SUM[set]);
}

// Takes the fullest bin as the motion if the median supports it, and looks for the strongest group
// of neighbouring bins when no bin stands out. The returned motion is twice that of the chosen
// bin.
dis_axis_motion dis_hist_motion(const int16_t hist[64]) {
  int32_t total = 0;
  for (unsigned i = 0; i < 64; ++i) total += hist[i];
  uint8_t idx[64];
  sort_desc_index(hist, idx, 64);
  // The median over motions -32..31 in order.
  int32_t median = 0, run = 0;
  for (unsigned k = 0; k < 64; ++k) {
    const unsigned i = (k + 32) % 64;
    run += hist[i];
    // An empty histogram meets this at once with a median of -32, while its mode is 0, so the next
    // test marks it unreliable.
    if (2 * run >= total) {
      median = bin_motion(i);
      break;
    }
  }
  const int32_t mode = bin_motion(idx[0]);
  // A median more than 4 away from the mode points to several motions in the picture; none of them
  // is chosen.
  if (std::abs(median - mode) > 4) return {0, 1};
  int32_t motion = mode;
  // A bin with more than twice the count of the next stands by itself. Otherwise the fullest bins
  // are gathered until they hold half of the vectors.
  if (hist[idx[0]] <= 2 * hist[idx[1]]) {
    unsigned n = 0;
    run = 0;
    while (n < 64) {
      run += hist[idx[n]];
      ++n;
      if (2 * run >= total) break;
    }
    if (n > 1) {
      // The chosen bins by motion, descending, cut where neighbours differ by more than one.
      int32_t mv[64];
      int16_t cnt[64];
      for (unsigned i = 0; i < n; ++i) mv[i] = bin_motion(idx[i]), cnt[i] = hist[idx[i]];
      for (unsigned i = 1; i < n; ++i)
        for (unsigned j = i; j > 0 && mv[j - 1] < mv[j]; --j) {
          std::swap(mv[j - 1], mv[j]);
          std::swap(cnt[j - 1], cnt[j]);
        }
      int32_t best_total = -1;
      // Each group of adjacent motions is weighed by its total. Chosen bins 6, 3 and 2 with counts
      // 30, 25 and 20 form the groups {6} with 30 and {3, 2} with 45, so the result is 3, although
      // 6 is the fullest bin.
      for (unsigned s = 0; s < n;) {
        unsigned e = s + 1;
        while (e < n && mv[e - 1] - mv[e] <= 1) ++e;
        int32_t sum = 0;
        unsigned top = s;
        for (unsigned i = s; i < e; ++i) {
          sum += cnt[i];
          if (cnt[i] > cnt[top]) top = i;
        }
        if (sum > best_total) best_total = sum, motion = mv[top];
        s = e;
      }
    } else {
      motion = bin_motion(idx[0]);
    }
  }
  return {motion * 2, 0};
}

void stab_reset() {
  // The parameters came from the calibration store, which hands them over on its own time.
  const gyro_params p = st.params;
  uint8_t rec[sizeof st.record];
  std::memcpy(rec, st.record, sizeof rec);
  const bool had = st.has_record;
  // Clears the ring pointers and the environment as well, so an init has to run before the next
  // step.
  st = {};
  st.params = p;
  std::memcpy(st.record, rec, sizeof rec);
  st.has_record = had;
}

void eis_algo_init(const eis_gyro_input* in, const stab_env* env) {
  st.in = in;
  if (!take_rings(GYRO_RINGS)) {
    printk("----- eis_algo_init: memory allocate fail! -----\n");
    return;
  }
  reset(env);
}

void dis_algo_init(const stab_env* env) {
  if (!take_rings(DIS_RINGS)) {
    printk("----- dis_algo_init: memory allocate fail! -----\n");
    return;
  }
  reset(env);
  // Comes after reset, because the count reads the environment that reset stores.
  st.max_mv = max_mv_count();
}

// One gyro step. The focal value and frame time are brought up to date first, because gyro_motion
// uses them; then both motions are stored, the pans classified and the bias adapted, so a new bias
// takes effect in later input. `speed` is filled in even when the window is not moved.
void eis_algo_step(uint16_t speed[2], const int32_t mean[2]) {
  const stab_env& e = *st.env;
  if (!st.in || !st.pos[0].v) return;
  if (e.zoom_lens) st.Z = focal_z(e);
  if (e.rate != st.rate) follow_rate(e.rate);
  for (unsigned a = 0; a < 2; ++a) st.motion[a].push(gyro_motion(a, mean[a], true));
  const uint8_t n = st.in->samples ? *st.in->samples : 0;
  for (unsigned a = 0; a < 2; ++a) {
    const int8_t prev = st.ax[a].pan;
    st.ax[a].pan = pan_classify(a);
    (void)prev;
    if (st.in->bias) st.in->bias[a] += bias_adapt(a, a ? st.in->y : st.in->x, n);
  }
  for (unsigned a = 0; a < 2; ++a) speed[a] = static_cast<uint16_t>(st.ax[a].speed);
  if (binning_factor(e) != st.bin_factor || (e.zoom_step == 1 && st.ax[0].pan == 0)) rescale(false);
  st.zoom_step = e.zoom_step;
  // While frozen, or with integration off, motion and pan are still tracked but position and
  // window stay.
  if (e.integrate && !e.frozen) eis_integrate();
}

// One DIS step. Without a valid record both axes are flagged and their motion is 0, but the window
// tracking still runs. With the histogram test active the step ends after the test has moved the
// window.
void dis_algo_step(uint16_t speed[2], const dis_mv_record* mv) {
  const stab_env& e = *st.env;
  if (!st.pos[0].v) return;
  if (!mv || !mv->valid) {
    for (Axis& a : st.ax) a.pan_flag = 1, a.measured = 0, a.u = 0;
  } else {
    if (e.zoom_lens) st.Z = focal_z(e);
    if (e.rate != st.rate) follow_rate(e.rate);
    dis_global_motion(*mv);
  }
  stab_track_window();
  for (unsigned a = 0; a < 2; ++a) speed[a] = static_cast<uint16_t>(st.ax[a].speed);
  if (st.test_frames > 0) {
    dis_hist_test(mv && mv->valid ? mv : nullptr);
    return;
  }
  if (e.frozen) return;
  for (unsigned a = 0; a < 2; ++a) {
    Axis& x = st.ax[a];
    st.motion[a].push(x.u / 256);
    // A flagged frame counts as no pan; as its `u` is 0, the position below stays too.
    x.pan = st.flag[a].latest() == 0 ? pan_classify(a) : 0;
  }
  int32_t off[2];
  for (unsigned a = 0; a < 2; ++a) {
    Axis& x = st.ax[a];
    const int32_t prev = st.pos[a].latest();
    if (x.pan == 0) {
      // One per cent is lost each time, so the window drifts back to the centre: 10000 with no
      // more than small motion falls to about 9900.
      if (x.u != 0) st.pos[a].push(prev * 99 / 100 + x.u);
    } else {
      st.pos[a].push(toward_zero(prev, std::abs(x.u) / 4));
    }
    int32_t& p = st.pos[a].latest_ref();
    // The ring entry itself is limited, so motion beyond the limit does not pile up and have to be
    // undone later.
    p = clamp(p, e.limit[a]);
    off[a] = p;
  }
  if (e.integrate) img_eis_capwin_ctrl(off);
  // The window that stands now, whether or not this frame moved it.
  int32_t applied[2] = {0, 0};
  img_eis_applied(applied);
  for (unsigned a = 0; a < 2; ++a) {
    // The older value has to move down first; the next step takes the difference of the two as the
    // window's own shift.
    st.ax[a].applied[1] = st.ax[a].applied[0];
    st.ax[a].applied[0] = applied[a] * 256;
  }
}

// Only arms the test; the next dis_algo_step starts it if `frames` is above 0.
void dis_set_hist_test(int32_t amplitude, uint8_t axis, uint16_t frames) {
  st.test_amp = amplitude;
  st.test_axis = axis;
  st.test_frames = frames;
  st.test_phase = 0;
  st.test_ok = 0;
}

// Checks a 32-byte calibration record and takes the parameters chosen by `selector`: 0 the
// sensitivity, 1 the resting means. Other selectors just keep the record. Without a gyro, without
// a record or with a wrong checksum the result is -1 and nothing is changed.
int init_gyro_params(uint32_t selector, const uint8_t* record) {
  gyro_info g{};
  gyro_get_info(&g);
  if (g.b[gyro_at::TYPE] == 0 || !record) return -1;
  const auto word = [record](unsigned i) {
    return static_cast<int32_t>(record[4 * i] | record[4 * i + 1] << 8 | record[4 * i + 2] << 16 |
                                static_cast<uint32_t>(record[4 * i + 3]) << 24);
  };
  // The count word says how many of the values after it the checksum covers; the record holds
  // six (the seventh word after the count is the checksum itself).
  const int32_t n = word(0);
  if (n < 0 || n > 6) return -1;
  int32_t sum = 0;
  for (int32_t i = 1; i <= n; ++i) sum += word(static_cast<unsigned>(i));
  if (sum != word(7)) return -1;
  std::memcpy(st.record, record, sizeof st.record);
  st.has_record = true;
  int32_t* p = st.params.w;
  using namespace gyro_param_at;
  if (selector == 0) {
    // The middle of the two limits in Q8: 20 and 10 give 3840, that is 15.
    const int32_t s = (g.b[gyro_at::SENSE_MAX] * 256 + g.b[gyro_at::SENSE_MIN] * 256) / 2;
    p[SENSE_X] = p[SENSE_Y] = s;
    printk("init_gyro_params, SENSE_X:%d, SENSE_Y:%d", s, s);
    return 0;
  }
  if (selector != 1) return 0;
  const int64_t b9 = g.b[gyro_at::SCALE_NUM], b10 = g.b[gyro_at::SCALE_DEN];
  const int64_t hi_f = g.b[gyro_at::ZERO_HIGH] | g.b[gyro_at::ZERO_HIGH + 1] << 8;
  const int64_t lo_f = g.b[gyro_at::ZERO_LOW] | g.b[gyro_at::ZERO_LOW + 1] << 8;
  // A denominator of 0 is taken as 1 to keep the divisions below defined.
  const int64_t den = b10 ? b10 : 1;
  const int64_t low = ((lo_f << 18) * b9 / 2500) / den, high = ((hi_f << 18) * b9 / 2500) / den;
  const int64_t lim = (b9 * g.b[gyro_at::NOISE] * (int64_t{1} << 18) / 2500) / den;
  const int32_t mx = word(1), my = word(2), sx = word(3), sy = word(4);
  // Both means must lie strictly between the zero limits and both spreads below the noise limit.
  // One value outside is enough to put the middle of the range in place of both means.
  if (low < mx && mx < high && low < my && my < high && sx < lim && sy < lim) {
    p[MEAN_X] = mx;
    p[MEAN_Y] = my;
  } else {
    p[MEAN_X] = p[MEAN_Y] = static_cast<int32_t>((low + high) / 2);
  }
  p[DEAD_X] = p[DEAD_Y] = 0;
  printk("init_gyro_params, MEAN_X:%d, MEAN_Y:%d, STD_X:%d, STD_Y:%d", p[MEAN_X], p[MEAN_Y],
         p[DEAD_X], p[DEAD_Y]);
  return 0;
}

void gyro_get_params(gyro_params* out) { *out = st.params; }

// The calibration record the parameters were last read from (null when none).
const uint8_t* gyro_params_record() { return st.has_record ? st.record : nullptr; }
// These are the live parameters, so a write here shows in the next gyro_get_params.
int32_t* gyro_params_words() { return st.params.w; }

stab_axis_view stab_axis(unsigned a) {
  a = a ? 1 : 0;
  const Axis& x = st.ax[a];
  stab_axis_view v{};
  v.pan = x.pan;
  v.pos_run = x.pos_run;
  v.neg_run = x.neg_run;
  v.still = st.still;
  v.motion = x.motion;
  // Before an init has given the ring its memory the view reports 0.
  v.position = st.pos[a].v ? st.pos[a].latest() : 0;
  v.filtered = st.filt[a].v ? st.filt[a].latest() : 0;
  v.offset = x.offset;
  v.speed = x.speed;
  v.ring_pos = st.pos[a].pos;
  return v;
}

// Tells what motion a rate would give, without disturbing the running state; 0 until an init has
// supplied input and environment.
int32_t eis_gyro_motion_of(unsigned axis, int32_t rate) {
  return st.in && st.env ? gyro_motion(axis ? 1 : 0, rate, false) : 0;
}
