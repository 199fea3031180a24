// The measure and search rules of the lens 5..63 engine: the AF tiles weighted by area into an
// inner and an outer set, the lens mode's parameter set and scan range, the small rules of its
// searches, the peak interpolation and the AF data log.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ff.h"
#include "image/af.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

// The values select tiles and are not multiplied in. In a continuous measure any non-zero tile
// joins the outer set and those above 2 the inner one; in a single measure non-zero tiles are the
// inner set and all tiles the outer.
const uint8_t afl_area_weights[AFL_AREAS][AAA_AF_TILES] = {
    {1, 1, 1, 2, 2, 1, 1, 1, 1, 2, 2, 4, 4, 2, 2, 1, 1, 2, 3, 4,
     4, 3, 2, 1, 1, 2, 3, 4, 4, 3, 2, 1, 1, 1, 1, 2, 2, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 0, 0, 0, 0, 0, 3, 4,
     4, 3, 0, 0, 0, 0, 0, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 1,
     1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0,  0,  0,  0,  0, 0, 1,  2,  3,  4,  5,  6,  0, 0, 7, 8, 9,
     10, 11, 12, 0, 0, 13, 14, 15, 16, 17, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1,
     1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1, 2,
     2, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 2, 2, 0, 3, 3, 4, 4, 0, 5,
     5, 0, 6, 6, 7, 7, 0, 8, 8, 0, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0}};

namespace {

// The previous tiles serve the frame differences of afl_measure(). The log buffer is owned here,
// from afl_log_start() to afl_log_stop(), while the file count outlives it.
struct afl_rec {
  aaa_af_tile_stat prev[AAA_AF_TILES];
  uint8_t have_prev;
  int32_t* log;
  uint32_t log_rows, files;
};
afl_rec lo;
FW_BSS(lo);

// Adds one tile to a set. The levels come in already scaled, but the differences and maxima use
// the raw tile values; the squares are summed in 64 bits so that they do not overflow.
void add(afl_set& s, uint32_t l, uint32_t f1, uint32_t f2, const aaa_af_tile_stat& t,
         const aaa_af_tile_stat& p) {
  ++s.n;
  s.l += l;
  s.f1 += f1;
  s.f2 += f2;
  s.f1sq += uint64_t{f1} * f1;
  s.f2sq += uint64_t{f2} * f2;
  s.dl += static_cast<uint32_t>(std::abs(int32_t{t.luma} - p.luma));
  s.dfv1 += static_cast<uint32_t>(std::abs(int32_t{t.fv1} - p.fv1));
  s.dfv2 += static_cast<uint32_t>(std::abs(int32_t{t.fv2} - p.fv2));
  s.max_fv1 = std::max(s.max_fv1, t.fv1);
  s.max_fv2 = std::max(s.max_fv2, t.fv2);
}

void close(afl_set& s, uint8_t sh1, uint8_t sh2) {
  // An empty set divides by 1 and stays at zero.
  const uint32_t n = std::max<uint32_t>(s.n, 1);
  s.l /= n;
  s.f1 /= n;
  s.f2 /= n;
  // The sums of squares are shifted, not averaged, so they still grow with the number of tiles in
  // the set. The difference sums are left as they are.
  s.f1sq >>= sh1;
  s.f2sq >>= sh2;
}

}  // namespace

// The four braced values are the shifts close() applies: fv1 and fv2 of the inner set, then of the
// outer. An id without a case gets the 'C' set.
afl_lens_mode afl_lens_mode_params(uint8_t id) {
  switch (id) {
    case 9: return {0x33300001, {6, 6, 7, 7}, 6, 6, 12, 680, 15, 'A'};
    case 8: return {0x33300001, {6, 6, 7, 7}, 6, 6, 12, 680, 4, 'A'};
    case 11: return {0x05500001, {6, 6, 7, 7}, 6, 6, 12, 0, 4, 'A'};
    case 10: return {0x33300000, {6, 6, 7, 7}, 6, 16, 10, 680, 5, 'B'};
    default: return {0x01000001, {3, 3, 3, 3}, 8, 16, 12, 10000, -1, 'C'};
  }
}

void afl_measure(const aaa_af_tile_stat* tiles, const aaa_tile_cfg& cfg, uint8_t area,
                 uint8_t kind, uint32_t q, const afl_lens_mode& mode, bool single,
                 afl_frame* out) {
  *out = afl_frame{};
  const uint8_t* w = afl_area_weights[area < AFL_AREAS ? area : 0];
  // A single measure ignores q; otherwise a q of 0 counts as 1.
  const uint32_t div = single ? 1 : std::max<uint32_t>(q, 1);
  // The 1 added keeps the division below from failing on an empty size.
  const uint32_t active = uint32_t{cfg.w6} * cfg.w7 + 1;
  for (uint32_t i = 0; i < AAA_AF_TILES; ++i) {
    const aaa_af_tile_stat& t = tiles[i];
    // The first frame is compared with itself, so its differences are zero instead of a false
    // scene change.
    const aaa_af_tile_stat& p = lo.have_prev ? lo.prev[i] : t;
    const uint32_t l = (uint32_t{t.luma} << cfg.y_shift) / active;
    const uint32_t f1 = t.fv1 / div, f2 = t.fv2 / div;
    const bool inner = single ? w[i] != 0 : w[i] > 2;
    const bool outer = single || w[i] != 0;
    if (inner) add(out->inner, l, f1, f2, t, p);
    if (outer) add(out->outer, l, f1, f2, t, p);
  }
  close(out->inner, mode.shift[0], mode.shift[1]);
  close(out->outer, mode.shift[2], mode.shift[3]);
  out->fv = kind == 3 ? out->inner.f2sq : out->outer.f2sq;
  // Copied after the loop, which still needs the old tiles. This one store is shared by all
  // callers, so differences are against the last measure of any area or kind.
  std::memcpy(lo.prev, tiles, sizeof lo.prev);
  lo.have_prev = 1;
}

// Positions p[0] and p[1] bound the full range, with the lower end widened by range_k. For p =
// {1000, 200, 600, 800} and k = 4, m = 1 scans 800 down to 196, m = 3 scans 1000 to 600 and m = 2
// stays at 200. Another m leaves the scan fields as the caller had them.
void afl_scan_range(const afl_lens_mode& mode, uint8_t m, const int32_t p[4], afl_ranges* r) {
  if (mode.range_k < 0) {
    *r = {p[0], p[1], p[0], p[1]};
    return;
  }
  const int32_t k = mode.range_k;
  r->full_hi = p[0];
  r->full_lo = p[1] - k;
  switch (m) {
    case 0: r->scan_hi = p[0], r->scan_lo = p[1] - k; break;
    case 1: r->scan_hi = p[3], r->scan_lo = p[1] - k; break;
    case 2: r->scan_hi = p[1], r->scan_lo = p[1]; break;
    case 3: r->scan_hi = p[0], r->scan_lo = p[2]; break;
    default: break;
  }
}

// A change equal to the limit is still accepted: with limit 4, going from 10 to 14 passes and 15
// abandons.
bool afl_ev_abandons(int32_t prev, int32_t now, uint8_t limit) {
  return std::abs(now - prev) > limit;
}

// Limits up to 1800 ms do not time out at all. 2000 ms at a rate of 30 allows 60 frames and
// expires on the 61st.
bool afl_single_timed_out(uint32_t limit_ms, uint32_t frames, uint32_t rate) {
  return limit_ms > 1800 && frames > limit_ms * rate / 1000;
}

// True once each end has been hit twice, except that kind 3 is first changed to 1 with fresh
// counts, giving the search a second round. The caller's values are changed in place.
bool afl_both_ends(uint8_t* kind, uint8_t* up, uint8_t* low) {
  if (*up < 2 || *low < 2) return false;
  if (*kind == 3) {
    *kind = 1;
    *up = *low = 0;
    return false;
  }
  return true;
}

// Rises by 1 and falls by 4, held within 0 to 24. The sum is done in int so that 3 - 4 clamps to 0
// instead of wrapping.
uint8_t afl_adapt_index(uint8_t k, bool grew) {
  const int v = grew ? k + 1 : k - 4;
  return static_cast<uint8_t>(std::clamp(v, 0, 24));
}

// Shifts the peak towards the higher neighbour by at most half a step. With step 10 and values
// 100, 200, 150 the differences are 100 and 50, so h = 10 * 50 * 100 / 301 = 166, which is 17
// tenths and returns 1. Equal neighbours return 0.
int32_t afl_peak_offset(int32_t step, uint32_t before, uint32_t peak, uint32_t after,
                        bool before_valid, bool after_valid) {
  // A missing neighbour is given the peak's own value, so its difference is 0; with both missing
  // the offset is 0.
  if (!before_valid) before = peak;
  if (!after_valid) after = peak;
  const int64_t B = std::abs(int64_t{before} - peak), F = std::abs(int64_t{after} - peak);
  // In hundredths, rounded half away from zero to tenths, then to whole steps.
  const int64_t h = int64_t{step} * (B - F) * 100 / (2 * (B + F) + 1);
  const int64_t tenths = h >= 0 ? (h + 5) / 10 : -((-h + 5) / 10);
  printk("BK: %d, FW: %d, F_sp: %d(%d)", static_cast<int>(B), static_cast<int>(F), step,
         static_cast<int>(tenths));
  // Cuts towards zero, so 17 tenths give 1 and -17 give -1.
  return static_cast<int32_t>(tenths / 10);
}

// Calling it again keeps the buffer but starts over at row 0, so rows not yet saved are dropped.
int afl_log_start() {
  if (!lo.log) {
    VP mem = nullptr;
    if (get_mpl(HEAP_MPLID, AFL_LOG_ROWS * 16 * sizeof(int32_t), &mem) != E_OK || !mem) {
      printk("cannot allocate memory!(AF_log)\n");
      return -1;
    }
    lo.log = static_cast<int32_t*>(mem);
  }
  lo.log_rows = 0;
  printk("dump AF data ready\n");
  return 0;
}

void afl_log_row(const int32_t v[16]) {
  // Rows are dropped silently when logging has not been started or the buffer is full.
  if (!lo.log || lo.log_rows >= AFL_LOG_ROWS) return;
  std::memcpy(lo.log + 16 * lo.log_rows, v, 16 * sizeof(int32_t));
  ++lo.log_rows;
}

uint32_t afl_log_rows() { return lo.log_rows; }

// Returns 0 for a row that does not exist. The buffer must hold AFL_LOG_LINE + 1 bytes.
int afl_log_line(uint32_t row, char* out) {
  if (!lo.log || row >= lo.log_rows) return 0;
  const int32_t* v = lo.log + 16 * row;
  // The columns add up to 89, the blanks to 15 and the newline makes 105. A value wider than its
  // column makes the returned length larger than what was stored, since snprintf reports the uncut
  // length.
  return std::snprintf(out, AFL_LOG_LINE + 1,
                       "%5d %8d %5d %8d %8d %5d %5d %5d %5d %5d %5d %5d %5d %5d %5d %5d\n",
                       static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                       static_cast<int>(v[3]), static_cast<int>(v[4]), static_cast<int>(v[5]),
                       static_cast<int>(v[6]), static_cast<int>(v[7]), static_cast<int>(v[8]),
                       static_cast<int>(v[9]), static_cast<int>(v[10]), static_cast<int>(v[11]),
                       static_cast<int>(v[12]), static_cast<int>(v[13]), static_cast<int>(v[14]),
                       static_cast<int>(v[15]));
}

// Writes all the rows and then frees the log, so afl_log_start() is needed before logging again.
// If the file cannot be opened, the rows are kept and the call can be repeated.
int afl_log_save() {
  if (!lo.log) return -1;
  char name[32];
  std::snprintf(name, sizeof name, "d:\\log_%d.txt", static_cast<int>(lo.files));
  FF_FILE* f = ff_fopen(name, "w");
  if (!f) {
    printk("cannot creat af log file\n");
    return -1;
  }
  char line[AFL_LOG_LINE + 1];
  for (uint32_t r = 0; r < lo.log_rows; ++r) {
    // Exactly the line's bytes: a value wider than its column still gives 105 (padded or cut).
    const int n = afl_log_line(r, line);
    if (n < static_cast<int>(AFL_LOG_LINE)) {
      std::memset(line + n, ' ', AFL_LOG_LINE - static_cast<size_t>(n));
      line[AFL_LOG_LINE - 1] = '\n';
    }
    ff_fwrite(line, 1, AFL_LOG_LINE, f);
  }
  ff_fclose(f);
  printk("save af log file\n");
  // Counted after a written file, so a failed open tries the same name next time.
  ++lo.files;
  afl_log_stop();
  return 0;
}

void afl_log_stop() {
  if (lo.log) rel_mpl(HEAP_MPLID, lo.log);
  // Cleared so that later row and save calls see that there is no log, and a second stop frees
  // nothing.
  lo.log = nullptr;
  lo.log_rows = 0;
}

namespace {

// The order of m is fixed by afl_history_push(), and afl_scene_stats() reads it by index: 3 is the
// outer fv2 square sum, 4 and 5 the inner and outer luma, 6 and 9 their changes, 10 the outer fv1
// change and 14 the outer fv1 mean.
struct afl_entry {
  uint8_t valid;
  int32_t pos;
  uint64_t m[16];
};
// A ring over the first window entries. The window is 0 until afl_history_reset(), which must
// therefore come before the first push, as the index is taken modulo the window.
struct afl_history_rec {
  afl_entry e[AFL_HISTORY];
  int at;
  uint32_t pushed;
  uint8_t window;
};
afl_history_rec hist;
FW_BSS(hist);

// Percentage that saturates at 32 bits. The 1 added to the divisor allows a zero base: 50 of 99
// gives 50.
uint32_t pct(uint64_t num, uint64_t den) {
  return static_cast<uint32_t>(std::min<uint64_t>(num * 100 / (den + 1), 0xFFFFFFFFu));
}

}  // namespace

void afl_history_reset(uint8_t window) {
  std::memset(&hist, 0, sizeof hist);
  hist.at = -1;
  hist.window = std::clamp<uint8_t>(window, 1, AFL_HISTORY);
}

void afl_history_push(int32_t pos, const afl_frame& f, uint32_t fps) {
  // The change sums are divided by the frame rate, the levels are not; a rate of 0 counts as 1.
  const uint32_t d = std::max<uint32_t>(fps, 1);
  hist.at = (hist.at + 1) % hist.window;
  afl_entry& e = hist.e[hist.at];
  e.valid = 1;
  e.pos = pos;
  const uint64_t m[16] = {f.inner.f1sq, f.inner.f2sq, f.outer.f1sq, f.outer.f2sq,
                          f.inner.l,    f.outer.l,    f.inner.dl / d, f.inner.dfv1 / d,
                          f.inner.dfv2 / d, f.outer.dl / d, f.outer.dfv1 / d, f.outer.dfv2 / d,
                          f.inner.f1,   f.inner.f2,   f.outer.f1,   f.outer.f2};
  std::memcpy(e.m, m, sizeof m);
  ++hist.pushed;
}

void afl_scene_stats(const uint32_t h[64], const uint32_t hp[64], uint64_t fv, uint64_t prev_fv,
                     uint32_t fps, afl_stats* out) {
  *out = afl_stats{};
  const uint32_t n = std::min<uint32_t>(hist.pushed, hist.window);
  // Without history every result stays 0, and the newest index, still -1, is not used.
  if (!n) return;
  uint64_t sum_f2 = 0, dl_o = 0, dl_i = 0, l_o = 0, l_i = 0, dfv1_o = 0, f1_o = 0;
  uint32_t valid = 0;
  for (uint32_t i = 0; i < hist.window; ++i) {
    const afl_entry& e = hist.e[i];
    // Slots not yet filled are skipped while the window is filling.
    if (!e.valid) continue;
    ++valid;
    sum_f2 += e.m[3];
    dl_i += e.m[6];
    dl_o += e.m[9];
    l_i += e.m[4];
    l_o += e.m[5];
    dfv1_o += e.m[10];
    f1_o += e.m[14];
  }
  // The window's mean outer focus value, the base for both v2 and v6.
  const uint64_t mean = sum_f2 / std::max<uint32_t>(valid, 1);
  uint64_t dev = 0;
  for (uint32_t i = 0; i < hist.window; ++i)
    if (hist.e[i].valid) dev += hist.e[i].m[3] > mean ? hist.e[i].m[3] - mean : mean - hist.e[i].m[3];
  out->v2 = static_cast<uint32_t>(dev * 100 / (uint64_t{hist.pushed} * (mean + 1)));
  uint64_t hsum = 0;
  for (int b = 0; b < 64; ++b) {
    const uint32_t a = h[b], p = hp[b];
    // Each bin's change is in percent of its smaller count, so sparse bins weigh heavily: 10
    // against 30 gives 2000 / 11 = 181, and 0 against 5 gives 500. v3 is the mean of the 64 bins.
    hsum += uint64_t{a > p ? a - p : p - a} * 100 / (std::min(a, p) + 1);
  }
  out->v3 = static_cast<uint32_t>(hsum / 64);
  out->v4 = pct(dl_o, l_o);
  out->v5 = pct(dl_i, l_i);
  // The newest entry, compared with the mean of the window it belongs to.
  const uint64_t now = hist.e[hist.at].m[3];
  out->v6 = pct(now > mean ? now - mean : mean - now, std::min(now, mean));
  out->v7 = pct(dfv1_o, f1_o);
  // Change in percent of the smaller value, divided by the frame rate: 200 to 300 at 30 fps gives
  // 10000 / 6001 = 1.
  out->p = static_cast<uint32_t>((fv > prev_fv ? fv - prev_fv : prev_fv - fv) * 100 /
                                 (std::min(fv, prev_fv) * std::max<uint32_t>(fps, 1) + 1));
  // Half the sum of the three: 10, 6 and 4 give 10.
  out->sec = (out->v4 + out->v6 + out->v7) / 2;
}

// Works out one frame's search settings from the rule, state and scene figures. It keeps nothing
// between calls: k and the reversals come in and go back out, so the caller must store them for
// the next frame.
void afl_search_rule(const afl_rule_in& in, afl_rule_out* o) {
  *o = afl_rule_out{};
  o->k = in.k;
  o->reversals = in.reversals;
  uint32_t floor = 0;
  // Run last, once a state has set its a and floor. The threshold is a thousandths of the best
  // value: 10000 with a = 65 gives 650, while 100 gives 6 and is lifted to the floor of 30.
  const auto finish = [&] {
    o->threshold = std::max<uint64_t>(in.best * o->a / 1000, floor);
  };
  if (in.engine_mode == 2) {
    const bool ab = in.rule == 'A' || in.rule == 'B';
    if (in.state == 1) {
      o->a = ab ? 65 : 45;
      floor = 30;
      o->f_step = ab ? 12 : 8;
    } else if (in.state == 3) {
      o->a = ab ? 60 : 40;
      floor = 30;
      o->f_step = 4;
    } else if (in.state == 4) {
      // A fixed threshold, returned before finish() could replace it.
      o->threshold = 500;
      return;
    }
    finish();
    return;
  }
  const bool band = in.z >= 928 && in.z <= 1000;
  // k adapts just inside this band of z; elsewhere it is handed back unchanged.
  if (band) o->k = afl_adapt_index(in.k, in.grew);
  // Has to precede the states below, which derive n from the reversal count.
  if (in.gain_changed || (in.rule != 'C' && in.sel_luma > 0)) o->reversals = 0;
  // At least 1, so that equal ends do not divide by zero.
  const int64_t span = std::max<int64_t>(int64_t{in.b} - in.e, 1);
  // Scales K by how far p lies from e towards b: with e = 100, b = 300 and p = 150, 1344 becomes
  // 336.
  const auto r = [&](int64_t K) { return static_cast<int64_t>(K * (int64_t{in.p} - in.e) / span); };
  const int64_t F = in.frames, k = o->k;
  const uint32_t v4 = in.v4, v7 = in.v7;
  if (in.rule == 'C') {
    const int64_t c = in.c;
    if (in.state == 2) {
      o->n = o->reversals;
      o->a = in.s + 32;
      floor = 12;
      // The larger of a position term and a scene-change term. With c = 4 and p halfway it is 4 +
      // 16 = 20, against 18 for v7 = 1 and v4 = 2.
      o->f_step = static_cast<uint32_t>(std::max<int64_t>(c + r(8 * c), 2 * v7 + 6 * v4 + c));
    } else if (in.state == 4) {
      o->n = in.gain_changed ? 0 : (o->reversals >= 2 ? 1 : o->reversals);
      o->a = in.s + 30;
      floor = 10;
      o->f_step = static_cast<uint32_t>(std::max<int64_t>(c, c + 2 * (v7 + v4)));
    } else if (in.state == 6) {
      // This state waits rather than moves, so it fills the waiting limits and returns with
      // threshold and f_step at 0.
      o->n = in.check;
      o->sec_th = in.s + 5;
      o->a = in.q + in.s + 35;
      o->wait_th = in.ref * o->a / 1000;
      return;
    }
    finish();
    return;
  }
  const bool b_rule = in.rule == 'B';
  const bool mode89 = in.sensor_mode == 8 || in.sensor_mode == 9;
  const bool r60 = in.af_rate == 60;
  if (in.state == 2) {
    int64_t base = 0;
    if (mode89) {
      o->n = 0;
      o->a = in.s + 35;
      if (in.z < 544) base = 128 + r(1344);
      else if (in.z < 928) base = 128 + r(1280);
      else if (band) base = std::max<int64_t>(16 * F - 12 * k + 256, 256);
      else base = 128;
      // A larger recent change divides the base further, down to the minimum set in the next
      // statement.
      const int64_t div = b_rule ? std::max<int64_t>(in.p_change / 2, 1)
                                 : std::max<int64_t>(v7 / 2, 1);
      // Steps are worked out in 64ths. The minimum of 128 gives an f_step of 2 even in a still
      // scene, and changes in v4 and v7 raise it.
      const int64_t step = std::max<int64_t>(base / div, 4 * v7 + 6 * v4 + 128);
      o->f_step = static_cast<uint32_t>(step / 64);
    } else {
      o->n = r60 && o->reversals != 0 ? 1 : 0;
      o->a = in.s + 33;
      if (in.z < 544) base = 64 + r(r60 ? 768 : 1344);
      else if (in.z < 776) base = 64 + r(r60 ? 512 : 1216);
      else if (in.z < 928) base = 64 + r(r60 ? 448 : 1088);
      else if (band) base = std::max<int64_t>(16 * F - 12 * k + 192, 128);
      else base = 64;
      const int64_t q = base / std::max<int64_t>(in.p_change / 2, 1);
      // At least one whole step, or two when 3 * v4 exceeds v7; rule 'B' away from rate 60 skips
      // that test. The signed cast lets the difference go negative instead of wrapping.
      const int64_t step = b_rule && !r60 ? std::max<int64_t>(q, 64)
                                          : std::max<int64_t>(q, 3 * int64_t{v4} - v7 > 0 ? 128 : 64);
      o->f_step = static_cast<uint32_t>(step / 64);
    }
    floor = 12;
  } else if (in.state == 4) {
    o->a = in.s + (mode89 ? 33 : 30);
    floor = 10;
    if (mode89) {
      o->n = 0;
      o->f_step = v7 + v4 > 6 ? 4 : 2;
    } else if (b_rule) {
      o->f_step = 1;
      // n grows with sel_fv1 up to a cap: 23 gives 4 at rate 60 and 2 otherwise.
      o->n = r60 ? std::min<uint32_t>(in.sel_fv1 / 5, 5) : std::min<uint32_t>(in.sel_fv1 / 10, 3);
    } else {
      o->n = std::min<uint32_t>(in.sel_fv1 / 10, r60 ? 2 : 1);
      o->f_step = 3 * int64_t{v4} - v7 > 0 ? (r60 ? 2 : 3) : 1;
    }
  } else if (in.state == 6) {
    // The check count is halved except at rate 60 outside sensor modes 8 and 9.
    o->n = mode89 || !r60 ? in.check / 2 : in.check;
    o->sec_th = in.s + 5;
    o->a = in.q + in.s + 37;
    o->wait_th = in.ref * o->a / 1000;
    return;
  }
  // A state without a branch above arrives with a and floor at 0, so its threshold is 0.
  finish();
}
