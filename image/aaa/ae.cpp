// Auto exposure: the per-tile statistics metered into one luma, compared with a target that the
// image adjustment sets, and moved toward it in zone-sized steps of an exposure index. The index
// is split into shutter, analog gain and digital gain by two program lines built once per frame
// rate and mains frequency, so that under mains light every shutter of the gain part is a whole
// number of light periods; a step at run time is a table lookup.
#include <array>
#include <cstring>

#include "arch/le.h"
#include "image/aaa_algo.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "image/lens.h"
#include "ov2710.h"
#include "printk.h"
#include "system.h"

namespace {

// ---- ratio tables: round(1024 x 2^(+-i/S)) ----

// 2^x for |x| < 64 in double precision: whole powers by doubling, the fraction by the series of
// e^(x ln 2), which converges to the last bit within 30 terms.
constexpr double pow2(double x) {
  // The argument is first brought into [0, 1), counting the whole powers in n, because the series
  // converges fast only for a small exponent. Negative x is raised by ones: -0.25 becomes 0.75
  // with n = -1, so the sum is halved once at the end.
  int n = 0;
  while (x >= 1.0) {
    x -= 1.0;
    ++n;
  }
  while (x < 0.0) {
    x += 1.0;
    --n;
  }
  double y = x * 0.69314718055994530942, term = 1.0, sum = 1.0;
  for (int k = 1; k < 30; ++k) {
    term *= y / k;
    sum += term;
  }
  for (; n > 0; --n) sum *= 2.0;
  for (; n < 0; ++n) sum /= 2.0;
  return sum;
}

// Entry i is 1024 x 2^(sign x i / s) with 0.5 added before truncation, so 1024 stands for a ratio
// of one. With s = 16, one step up is 1069 and one step down 981.
template <class T, size_t N>
constexpr std::array<T, N> ratios(int s, int sign) {
  std::array<T, N> t{};
  for (size_t i = 0; i < N; ++i)
    t[i] = static_cast<T>(1024.0 * pow2(sign * static_cast<double>(i) / s) + 0.5);
  return t;
}

// The step count divided by S is the reach in EV: 96/16 and 768/128 give 6 EV, 96/32 and 192/64
// give 3 EV. Six EV up is 65536, one more than 16 bits hold, hence the 32-bit entries of the S =
// 16 and S = 128 tables.
constexpr auto UP16 = ratios<uint32_t, 97>(16, 1), DOWN16 = ratios<uint32_t, 97>(16, -1);
constexpr auto UP32 = ratios<uint16_t, 97>(32, 1), DOWN32 = ratios<uint16_t, 97>(32, -1);
constexpr auto UP64 = ratios<uint16_t, 193>(64, 1), DOWN64 = ratios<uint16_t, 193>(64, -1);
constexpr auto UP128 = ratios<uint32_t, 769>(128, 1), DOWN128 = ratios<uint32_t, 769>(128, -1);
static_assert(UP16[1] == 1069 && UP16[96] == 65536 && DOWN16[1] == 981 && DOWN16[96] == 16);

// ---- the sensor's tables ----

constexpr int GAIN_ROWS = 768;  // the sensor gain table; the last index is the lowest gain
constexpr int GAIN_LAST = GAIN_ROWS - 1;
// The largest gain line: agc limit 36 plus digital limit 24 is 60, at six units to the EV 10 EV,
// and at 128 steps to the EV 1280 steps plus one. The arrays sized by it hold for S up to 128.
constexpr int MAX_M = 10 * 128 + 1;  // S x (36 + 24) / 6 + 1
constexpr int CLASSES = 4;           // gain lines of 60, 30, 15 and 120 frames per second
enum : int { C60 = 0, C30 = 1, C15 = 2, C120 = 3 };

struct gain_entry {
  int16_t agc, dgain;
};

// The OV2710 gain table: 96 analog steps of 1/16 EV, each split into eight 1/128-EV steps by a
// fine digital gain (unity on the analog step itself).
constexpr std::array<gain_entry, GAIN_ROWS> make_gain_table() {
  std::array<gain_entry, GAIN_ROWS> t{};
  for (int j = 0; j < GAIN_ROWS; ++j)
    t[j] = {static_cast<int16_t>(j / 8 + 1), static_cast<int16_t>(UP128[7 - j % 8])};
  // Row j takes analog index j / 8 + 1 and the digital gain that fills the gap to the next analog
  // step. Rows 0 to 7 are analog index 1 with digital gain 1064 falling to 1024; row 8 is analog
  // index 2 with 1064 again, so each row is 1/128 EV lower than the one before.
  return t;
}
constexpr auto GAIN_TABLE = make_gain_table();
static_assert(GAIN_TABLE[GAIN_LAST].agc == 96 && GAIN_TABLE[GAIN_LAST].dgain == 1024 &&
              GAIN_TABLE[0].agc == 1);

// Brightness weight curves of 64 steps of tile luma: flat, rising toward bright, falling.
constexpr std::array<uint8_t, 64> make_curve(bool rising) {
  // The weight climbs from 1 over the first 16 steps, rests at 32 from step 16 to 47, then climbs
  // to 255 at step 63. The falling curve is the same one read backwards.
  std::array<uint8_t, 64> c{};
  for (int i = 0; i < 64; ++i) {
    const int k = rising ? i : 63 - i;
    c[i] =
        static_cast<uint8_t>(k < 16 ? 1 + 31 * k / 16 : (k < 48 ? 32 : 32 + 223 * (k - 47) / 16));
  }
  return c;
}
constexpr auto CURVE_B = make_curve(true), CURVE_C = make_curve(false);
static_assert(CURVE_B[0] == 1 && CURVE_B[63] == 255 && CURVE_C[0] == 255 && CURVE_C[63] == 1);

// ---- speed profiles ----

struct rate_speeds {
  ae_speed r30, r15, r7, other;
};
// Each set lists the steps for the five too-bright zones, how fast the step grows toward them,
// then the same for the six too-dark zones. A positive step raises the exposure index and so
// darkens the picture; the speeds are magnitudes without a sign.
constexpr rate_speeds PROFILE3{
    {{1, 2, 4, 8, 12}, {1, 1, 2, 2, 2}, {-1, -2, -4, -8, -16, -20}, {1, 1, 2, 2, 2, 2}},
    {{1, 3, 6, 12, 12}, {1, 2, 2, 3, 3}, {-1, -3, -6, -12, -24, -24}, {1, 2, 2, 3, 3, 3}},
    {{1, 3, 8, 16, 20}, {1, 1, 2, 2, 2}, {-1, -3, -6, -12, -24, -24}, {1, 1, 2, 2, 2, 2}},
    {{1, 2, 3, 4, 16}, {1, 1, 1, 1, 2}, {-1, -2, -3, -4, -8, -16}, {1, 1, 1, 1, 1, 2}}};
constexpr rate_speeds PROFILE0{
    {{1, 4, 10, 20, 24}, {1, 2, 3, 4, 4}, {-1, -3, -6, -12, -24, -24}, {1, 2, 3, 4, 4, 4}},
    {{1, 4, 12, 24, 24}, {1, 2, 3, 4, 4}, {-1, -3, -6, -12, -24, -24}, {1, 2, 3, 4, 4, 4}},
    {{1, 4, 12, 24, 4}, {1, 2, 3, 4, 4}, {-1, -3, -6, -12, -24, -24}, {1, 2, 3, 4, 4, 4}},
    {{1, 3, 8, 16, 20}, {1, 2, 3, 3, 3}, {-1, -3, -8, -16, -32, -32}, {1, 2, 3, 3, 3, 3}}};
// This project's own profiles 1, 2 and 4 to 6 (no tuning gives them): 1 and 2 the fast profile
// 0, 4 to 6 profile 3 with its zone steps halved once, twice and three times (at least 1), for
// calmer scenes.
constexpr ae_speed slower(ae_speed p, int shift) {
  for (auto& v : p.up) v = static_cast<int8_t>(v >> shift ? v >> shift : 1);
  for (auto& v : p.down) v = static_cast<int8_t>(-((-v) >> shift ? (-v) >> shift : 1));
  return p;
}
constexpr rate_speeds slower(const rate_speeds& r, int shift) {
  return {slower(r.r30, shift), slower(r.r15, shift), slower(r.r7, shift), slower(r.other, shift)};
}
constexpr rate_speeds PROFILES[7] = {
    PROFILE0,           PROFILE0, PROFILE0, PROFILE3, slower(PROFILE3, 1), slower(PROFILE3, 2),
    slower(PROFILE3, 3)};

// Half-width of the dead band in steps of 1/S EV. At S = 128 and a target of 200 the narrow band
// runs from 197 to 202 and the wide one from 191 to 208.
constexpr uint8_t TOL_NARROW = 2, TOL_WIDE = 8;
// These constants ending in AT are byte offsets into the block that img_default() returns; its
// 16-bit values are read as little-endian.
constexpr uint16_t FLASH_THRESHOLD_AT = 0x084E;
constexpr uint32_t METER_TABLES_AT = 0x0080, METER_TABLE_SIZE = 96;
constexpr uint32_t TARGET5_AT = 0x006C, TARGET6_AT = 0x006E, INDEX_OFFSET_AT = 0x0070;
constexpr uint32_t AE_SPEED_AT = 0x0449;

// ---- state ----

struct ae_status_rec {
  uint8_t restart, overshoot, flicker_state, dark_selector, blend, speed;
  uint8_t key_scene, key_lock, key_flicker_mode, key_rate, key_source, key_flicker_rate;
  uint8_t speed_source, tolerance, last_source, capture_measures, face, reserved;
  uint16_t dark_threshold;
  int16_t last_bias;
};
static_assert(sizeof(ae_status_rec) == 22);
// The keys and sources start at 0xFF so that the first comparison finds a change. A speed of 0xFF
// means the default block chooses the profile, and a dark threshold of 0xFFFF, read as signed,
// means a tenth of the running target.
constexpr ae_status_rec STATUS_START{1,    0,    20,   1, 0x80, 0xFF, 0xFF, 0xFF, 0xFF,   0xFF,
                                     0xFF, 0xFF, 0xFF, 3, 0xFF, 1,    0,    0,    0xFFFF, 0};

struct ae_state_rec {
  uint8_t started;  // the initialised values are set
  ae_status_rec status;
  uint32_t fps;
  uint8_t key;
  uint8_t flicker_rate;  // 1 = 60 Hz, 2 = 50 Hz
  uint8_t inited;
  // Frames still to let pass before the next step, so that the statistics can follow a change or a
  // settled picture rests.
  int16_t skip;
  // Steps left to run on the fast profile 0 after a change of source.
  int16_t profile0_steps;
  uint8_t test_mode;
  uint16_t test_length;
  int32_t scan;  // the test scan's position
  // target_base is a factor of 1024ths on the adjustment's target; running_target glides toward
  // the product, and the exposure bias is left out of it.
  uint32_t target_base, running_target;
  // Both are on the 10-bit scale: the 14-bit tile luma divided by 16.
  uint32_t luma, max_tile;
  // The signed step in use, which ramps toward the step of the current zone, and the zone step of
  // the last move, whose sign tells the direction.
  int32_t accumulator, last_zone_value;
  ae_limits lim;
  uint8_t at_limit;
  // Runs of ae_algo_run that still send the video exposure again, set when the program changes
  // lines near the table minimum.
  int16_t init_countdown;
  uint8_t line_in_use;
  // Position in the program lines. A higher index is less exposure, and both lines give about the
  // same exposure at the same index where both are filled.
  int32_t index;
  uint16_t flash_threshold;
  uint8_t ae_ready;
  // Analog gain steps that dark_gain currently takes off; it persists from frame to frame so that
  // the reduction fades in and out.
  int32_t dark_offset;
  // Index steps to one EV, the unit of the program lines and of the tolerance.
  uint16_t s;
  uint16_t nsh;
  uint16_t params[OV2710_DEFAULT_PARAMS];
  uint16_t agc_steps, agc_max;
  uint8_t weights[64];
  int32_t history[8];
  uint8_t history_n;
  uint8_t debug_video, debug_still;
  uint32_t frame_count;
  ae_bands bands;
  // Per class the gain from highest at entry 0 to lowest at entry m; st is the entry where the
  // class reaches its own limit and m is shared by the classes.
  gain_entry gain_line[CLASSES][MAX_M + 1];
  int32_t st[CLASSES];
  int32_t m;
  ae_program_line line[2];
};
ae_state_rec ae;
FW_BSS(ae);

ae_state_rec& state() {
  // Start values are set on first use, so no start call has to come before the small accessors.
  // This relies on the record being zero until then.
  if (!ae.started) {
    ae.started = 1;
    ae.status = STATUS_START;
    ae.target_base = 1024;
    ae.line_in_use = 0;
  }
  return ae;
}

// Before the tables are built S is still 0, and 128 stands in for it.
uint32_t ratio(int dir, uint32_t i) { return ae_ratio_of(state().s ? state().s : 128, dir, i); }

ae_param param() {
  ae_param p;
  std::memcpy(&p, img_st.ae_param, sizeof p);
  return p;
}

// These numbers pick a speed set. They are not the gain line classes C60 to C120, in which 0 means
// 60 frames.
uint32_t class_of(uint32_t fps) {
  if (fps == 30 || fps == 25) return 0;
  if (fps == 15 || fps == 13) return 1;
  if (fps == 7 || fps == 6) return 2;
  return 3;
}

const ae_speed& speeds(const rate_speeds& r, uint32_t fps) {
  switch (class_of(fps)) {
    case 0: return r.r30;
    case 1: return r.r15;
    case 2: return r.r7;
    default: return r.other;
  }
}

// ---- gain and program lines ----

void build_gain_lines(const ae_param& p) {
  // Fills each class from the lowest gain upward: k counts steps of gain above the lowest, and
  // entry m - k receives them, so a rising entry number means falling gain as in the sensor table.
  ae_state_rec& a = state();
  const int s = a.s;
  int agc_lim[CLASSES], dg_lim[CLASSES], worst = 0;
  for (int c = 0; c < CLASSES; ++c) {
    // An agc limit outside 9 to 36 counts as 36, the full 6 EV of the sensor table, and a digital
    // limit is cut at 24. This keeps m within the arrays.
    agc_lim[c] = p.limit[c] < 9 || p.limit[c] > 36 ? 36 : p.limit[c];
    dg_lim[c] = p.dlimit[c] > 24 ? 24 : p.dlimit[c];
    if ((agc_lim[c] + dg_lim[c]) / 6 > worst) worst = (agc_lim[c] + dg_lim[c]) / 6;
  }
  // The class with the widest range sets the length for all four; a class with less range starts
  // further in, at its st. With 36 + 0 against a widest 36 + 24 at S = 128, m is 1281 and st is
  // 1280 - 768 = 512.
  a.m = s * worst + 1;
  for (int c = 0; c < CLASSES; ++c) {
    // Steps covered by the analog limit: 36 at S = 128 gives 768. The sensor table ends at k =
    // 767, so the copy also stops where the row number would turn negative.
    const int copied = s * agc_lim[c] / 6;
    gain_entry last{};
    for (int k = 0; k <= a.m; ++k) {
      const int sensor = GAIN_LAST - k;
      if (k <= copied && sensor >= 0) {
        last = GAIN_TABLE[sensor];
        a.gain_line[c][a.m - k] = last;
      } else {
        // Beyond the analog limit: the last analog gain, the digital gain raised 1/S EV a step.
        const int beyond = k - (copied < GAIN_LAST ? copied : GAIN_LAST);
        const uint32_t up = UP128[beyond * 128 / s > 768 ? 768 : beyond * 128 / s];
        a.gain_line[c][a.m - k] = {last.agc,
                                   static_cast<int16_t>(uint32_t(last.dgain) * up / 1024)};
      }
    }
    a.st[c] = a.m - 1 - s * (agc_lim[c] + dg_lim[c]) / 6;
  }
}

struct line_builder {
  ae_state_rec& a;
  // The gain line of an entry by its shutter.
  const gain_entry& gain(int shutter, int g) const {
    // A higher shutter number is a shorter exposure, so the comparisons ask whether the shutter is
    // at most 1/60 s or 1/30 s long. The gain entry is held to 0 to m, so a segment longer than
    // the gain line repeats its end entry.
    const uint16_t* P = a.params;
    int c = C15;
    if (a.fps == 120) c = C120;
    else if (a.fps == 60 && shutter >= P[SENSOR_P_T60]) c = C60;
    else if (shutter >= P[SENSOR_P_T30]) c = C30;
    return a.gain_line[c][g < 0 ? 0 : (g > a.m ? a.m : g)];
  }
  // One shutter over entries e0 to e1 while the gain falls by one step an entry from g0. Entries
  // that no segment covers stay 0, which ae_set_exposure reads as this line having no exposure
  // there. Entries outside the line are dropped.
  void seg(int which, int shutter, int e0, int e1, int g0) const {
    ae_program_line& l = a.line[which];
    for (int e = e0; e <= e1; ++e) {
      if (e < 0 || e >= static_cast<int>(AE_LINE_LEN)) continue;
      const gain_entry& g = gain(shutter, g0 + (e - e0));
      l.shutter[e] = static_cast<int16_t>(shutter);
      l.agc[e] = g.agc;
      l.dgain[e] = g.dgain;
    }
  }
  // The shutter part: from T + 1 to the shortest shutter at the lowest gain, from entry ng on.
  int shutter_part(int which, int t, int ng) const {
    // The shutter numbers run from t + 1 to nsh - 1, one step an entry, with the gain held at the
    // lowest. Light periods no longer bound the exposure here, as it is already shorter than the
    // last gain segment's.
    const int nt = a.nsh - t - 1;
    const gain_entry& g = a.gain_line[C60][a.m];
    ae_program_line& l = a.line[which];
    for (int k = 0; k < nt && ng + k < static_cast<int>(AE_LINE_LEN); ++k) {
      l.shutter[ng + k] = static_cast<int16_t>(t + 1 + k);
      l.agc[ng + k] = g.agc;
      l.dgain[ng + k] = g.dgain;
    }
    return nt;
  }
};

// The two lines hold alternate shutters whose segments overlap by about half an EV. Control stays
// on its line until that line has no entry, so the shutter does not flip back and forth around a
// switch point. The gain lines, S, the key and the frame rate must be set before this runs.
void build_program_lines() {
  ae_state_rec& a = state();
  for (ae_program_line& l : a.line) {
    std::memset(&l, 0, sizeof l);
    l.count = AE_LINE_LEN;
    l.s = static_cast<uint8_t>(a.s);
  }
  const line_builder b{a};
  const uint16_t* P = a.params;
  // G is the gain entry from which 3 x S / 2 entries end exactly at the lowest gain M, the length
  // of a short segment of one EV plus a half-EV overlap.
  const int s = a.s, h = s / 2, M = a.m, G = M - 3 * s / 2 + 1;
  const int st30 = a.st[C30], st15 = a.st[C15], st60 = a.st[C60], st120 = a.st[C120];
  const int m = st15 < st30 ? st15 : st30;
  // The offsets put equal exposures at equal entries. At entry av the long shutter has reached
  // gain m + av = st30 + S, one EV below the gain st30 at which the main shutter of half the
  // length begins.
  const int av = st30 + s - m;
  const int n = st30 < st60 ? st30 : st60;
  const int mp = st15 < n ? st15 : n;
  // The same rule applied twice for the three longest shutters of the 60 frame tables: f is where
  // the second begins, bb where the main one does. With all st at 0 and S = 128, f is 128 and bb
  // is 256.
  const int f = n + s - mp, e = st60 + s - n, bb = e + f;
  int ng = 0, nt = 0, tmin = 0, min30 = 0;
  switch (a.key) {
    case 30:
    case 25: {
      const bool k30 = a.key == 30;
      const int R = M - st30;
      const int t_main = k30 ? P[SENSOR_P_T30] : P[SENSOR_P_T25],
                t_short = k30 ? P[SENSOR_P_T120] : P[SENSOR_P_T100];
      // There is no sensor parameter in use for one EV longer than 1/25 s, so S steps are taken
      // off its shutter number.
      const int t_long = k30 ? P[SENSOR_P_T15] : P[SENSOR_P_T25] - s,
                t_mid = k30 ? P[SENSOR_P_T60] : P[SENSOR_P_T50];
      b.seg(0, t_main, av, av + R, st30);
      b.seg(0, t_short, av + R + h + 1, av + R + 2 * s, G);
      b.seg(1, t_long, 0, av + h - 1, m);
      b.seg(1, t_mid, av + R - h + 2, av + R + s, G);
      ng = av + R + 2 * s + 1;
      nt = b.shutter_part(0, t_short, ng);
      tmin = min30 = av;
      break;
    }
    case 50: {
      const int R = M - st30;
      b.seg(0, P[SENSOR_P_T50], av, av + R, st30);
      b.seg(1, P[SENSOR_P_T25], 0, av + h - 1, m);
      b.seg(1, P[SENSOR_P_T100], av + R - h + 1, av + R + s, G);
      ng = av + R + s + 1;
      nt = b.shutter_part(1, P[SENSOR_P_T100], ng);
      tmin = min30 = av;
      break;
    }
    case 60: {
      const int R = M - st60;
      b.seg(0, P[SENSOR_P_T15], 0, f + h - 1, mp);
      b.seg(0, P[SENSOR_P_T60], bb, bb + R, st60);
      b.seg(1, P[SENSOR_P_T30], f, bb + h - 1, n);
      b.seg(1, P[SENSOR_P_T120], bb + R - h + 1, bb + R + s, G);
      ng = bb + R + s + 1;
      nt = b.shutter_part(1, P[SENSOR_P_T120], ng);
      tmin = bb;
      min30 = f;
      break;
    }
    case 100: {
      const int R = M - st60;
      b.seg(0, P[SENSOR_P_T25], 0, f + h - 1, mp);
      b.seg(0, P[SENSOR_P_T100], bb, bb + R, st60);
      b.seg(1, P[SENSOR_P_T50], f, bb + h - 1, n);
      ng = bb + R + 1;
      nt = b.shutter_part(0, P[SENSOR_P_T100], ng);
      tmin = bb;
      min30 = f;
      break;
    }
    default: {  // 120 and, for want of a layout of its own, 240
      // Both lines are filled alike, so a change of line has no effect here, and both minimum
      // entries stay 0.
      const int R = M - st120;
      for (int w = 0; w < 2; ++w) {
        b.seg(w, P[SENSOR_P_T120], 0, R, st120);
        nt = b.shutter_part(w, P[SENSOR_P_T120], R + 1);
      }
      ng = R + 1;
      break;
    }
  }
  // The iris: all 1 when the lens reports one.
  lens_info li{};
  lens_get_info(&li);
  const int16_t iris = (li.capability & 8) ? 1 : 0;
  for (ae_program_line& l : a.line)
    for (int16_t& v : l.iris) v = iris;
  // The video range ends 2 EV before the shortest shutter if the shutter part is longer than that;
  // still_max keeps the end of the whole line.
  ae_limits& L = a.lim;
  L.slow_min = 0;
  L.table_min = tmin;
  L.min_30 = min30;
  L.ng = ng;
  L.nt = nt;
  L.still_max = ng + nt - 1;
  L.table_max = nt > 2 * s ? ng + nt - 1 - 2 * s : ng + nt - 1;
}

// ---- exposure split ----

int32_t lower_limit() {
  // The checks are ordered and a later one overrides an earlier one: first the night scene, then
  // source 11, and last the flicker detection, which takes the table minimum whatever came before.
  ae_state_rec& a = state();
  const ae_param p = param();
  int32_t low = a.lim.table_min;
  if (p.slow_shutter == 1) {
    low = a.lim.slow_min;
    // A 60 or 50 frame read-out keeps its own rate unless the night scene's slow-shutter rate
    // lets it slow down: to half the rate the line's 1/30 s (1/25 s) part, further its 1/15 s
    // part. The tables of these rates carry both below their minimum for this.
    if (a.fps == 60 || a.fps == 50) {
      // At 60 frames a slow rate of 30 opens the range down to min_30 and a rate of 15 down to
      // entry 0, while 0 or 60 leaves the normal minimum.
      const uint32_t slow = p.slow_rate;
      if (!slow || slow >= a.fps) low = a.lim.table_min;
      else if (slow >= a.fps / 2) low = a.lim.min_30;
    }
    if (a.fps == 30 || a.fps == 25) low = a.lim.min_30;
  }
  if (img_ct.source == 11) low = a.lim.min_30;
  // The flicker detection measures at the line's own shutters.
  flicker_status fs{};
  aaa_get_flicker_status(&fs);
  if (p.option0 != 1 && p.option0 != 2 && (fs.enabled || fs.running)) low = a.lim.table_min;
  return low;
}

int16_t shutter_at(int line, int32_t i) {
  // An index outside the line gives 0, the same value as an unfilled entry, so callers need no
  // check of their own.
  return i >= 0 && i < static_cast<int32_t>(AE_LINE_LEN) ? state().line[line].shutter[i] : 0;
}

// The dark-scene gain reduction at the lower limit: less gain, a darker but calmer picture.
void dark_gain(ae_info* e, bool at_limit) {
  // A higher agc index is less gain, so the offset is added. It grows only at the lower limit with
  // the brightest tile below the threshold, and otherwise shrinks to 0 a step at a time. Selector
  // 0 turns the reduction on.
  ae_state_rec& a = state();
  if (a.status.dark_selector != 0) {
    a.dark_offset = 0;
    return;
  }
  const uint32_t threshold = static_cast<int16_t>(a.status.dark_threshold) >= 0
                                 ? a.status.dark_threshold
                                 : a.running_target / 10;
  const int32_t step = a.agc_steps / 8 ? a.agc_steps / 8 : 1;
  const int32_t agc = static_cast<int16_t>(e->agc_index), mx = a.agc_max;
  bool grow = false;
  if (at_limit && a.max_tile <= threshold) {
    // The bound lies a quarter, a third or half of the way from the current index to the highest
    // one, further the darker the brightest tile is. With index 16 and a highest index of 96 these
    // are 36, 42 and 56.
    int32_t bound = (mx + 3 * agc) / 4;
    if (a.max_tile * 3 <= threshold) bound = (mx + agc) / 2;
    else if (a.max_tile * 3 <= 2 * threshold) bound = (mx + 2 * agc) / 3;
    grow = agc + a.dark_offset < bound;
  }
  if (grow) a.dark_offset += step;
  else if (a.dark_offset > 0) a.dark_offset = a.dark_offset > step ? a.dark_offset - step : 0;
  int32_t v = agc + a.dark_offset;
  if (v > mx) v = mx;
  e->agc_index = static_cast<uint16_t>(v);
}

// ---- metering and target ----

void build_weights(uint8_t v) {
  // 0 favours dark tiles, 255 bright ones and 128 weighs by position only; values between blend
  // with the flat 32 in 128ths. At 64 the first entry is (64 x 32 + 64 x 255) >> 7 = 143. The
  // value 255 has its own case because the blend would reach only 253 at the last entry.
  uint8_t* w = state().weights;
  for (int i = 0; i < 64; ++i) {
    if (v == 0) w[i] = CURVE_C[i];
    else if (v == 128) w[i] = 32;
    else if (v == 255) w[i] = CURVE_B[i];
    else if (v < 128) w[i] = static_cast<uint8_t>((v * 32 + (128 - v) * CURVE_C[i]) >> 7);
    else w[i] = static_cast<uint8_t>(((v - 128) * CURVE_B[i] + (256 - v) * 32) >> 7);
  }
}

// The metered luma of the frame. A tile's luma is its mean over all of its pixels (the colour
// means leave out the pixels beyond the tile's pixel limits, which in a dark scene are most of
// them), taken to the 14-bit scale of the curves.
uint32_t measure(uint8_t metering) {
  // Besides returning the mean it stores luma and max_tile, which the dark gain reduction and the
  // log read afterwards, so it has to run before the exposure is set for them to be current.
  ae_state_rec& a = state();
  build_weights(adj_exposure().knee[1]);
  const aaa_tile_means& m = img_st.means;
  const uint8_t* table =
      img_default() + METER_TABLES_AT + METER_TABLE_SIZE * (metering < 4 ? metering : 0);
  // The sums need 64 bits: one tile can add 255 x 255 x 16383, about a billion, and five of those
  // pass the 32-bit range.
  uint64_t sum = 0, wsum = 0;
  uint32_t top = 0;
  for (uint32_t i = 0; i < m.count && i < AAA_AEAWB_TILES; ++i) {
    const uint32_t luma = aaa_tile_luma14(m, i);
    const uint32_t q = luma / 268;
    uint32_t cw;
    if (q >= 63) cw = a.weights[63];
    else if (luma == 0) cw = a.weights[0];
    else cw = ((luma - 268 * q) * a.weights[q + 1] + (268 * (q + 1) - luma) * a.weights[q]) / 268;
    const uint32_t w = uint32_t{table[i]} * cw;
    sum += uint64_t{w} * luma;
    wsum += w;
    if (luma / 16 > top) top = luma / 16;
  }
  a.max_tile = top;
  // With no tiles or with all weights 0 the luma is 0; callers replace it with 1 before asking for
  // an EV difference.
  const uint32_t result = wsum ? static_cast<uint32_t>(sum / wsum) : 0;
  a.luma = result / 16;
  return a.luma;
}

uint32_t target_now() {
  ae_state_rec& a = state();
  const uint32_t want = a.target_base * adj_exposure().ae_target / 1024;
  // The running target moves by 1 to 8 a call, less the closer it is, and the step stays below the
  // remaining distance or equals it, so it lands on the wanted value without passing it.
  uint32_t& t = a.running_target;
  if (t > want) {
    const uint32_t d = t - want;
    t -= d > 120 ? 8 : d > 60 ? 4 : d > 30 ? 2 : 1;
  } else if (t < want) {
    const uint32_t d = want - t;
    t += d > 120 ? 6 : d > 60 ? 4 : d > 30 ? 2 : 1;
  }
  uint32_t target = t;
  // The bias counts sixteenths of an EV and is applied after the glide, so it acts at once. A bias
  // of 24 on a target of 100 doubles it to 200, then takes 8 sixteenths: 200 x 1448 / 1024 = 282.
  const int32_t bias = img_st.ev_bias;
  const int32_t whole = (bias < 0 ? -bias : bias) / 16, part = (bias < 0 ? -bias : bias) % 16;
  for (int32_t k = 0; k < whole; ++k) target = bias > 0 ? target * 2 : target / 2;
  if (part) target = target * ae_ratio_of(16, bias > 0 ? 0 : 1, static_cast<uint32_t>(part)) / 1024;
  return target;
}

uint32_t frame_rate_now() {
  ov2710_status st{};
  // If the sensor gives no status or no rate, 30 frames are assumed.
  uint32_t fps = 30;
  if (ov2710_get_status(&st) >= 0 && st.mode_fps) fps = st.mode_fps;
  // The night scene's slow-shutter rate of 15 lets a 30 frame read-out slow to it; the byte
  // stays when the scene goes back to normal, where the read-out keeps its own rate.
  const ae_param p = param();
  if (p.slow_shutter == 1 && p.slow_rate == 15 && fps == 30) fps = 15;
  return fps;
}

uint8_t table_key(uint32_t fps, uint8_t flicker_rate) {
  // The key names the table set by its main shutter. Under 50 Hz a 60 frame read-out runs on 1/100
  // s and a 30 frame one on 1/50 s; under 60 Hz the rates 50 and 25 use the sets of 60 and 30. A
  // rate of 15 shares the 30 frame set, whose long part lies below the table minimum.
  const uint32_t f = fps == 15 ? 30 : fps;
  if (f >= 120) return 120;
  if (flicker_rate == 2) return f == 60 ? 100 : (f == 30 ? 50 : static_cast<uint8_t>(f));
  return f == 50 ? 60 : (f == 25 ? 30 : static_cast<uint8_t>(f));
}

// The clamped index is written back, so steps against a limit do not pile up and the first step in
// the other direction takes effect at once.
void apply(int kind, ae_info* out) { state().index = ae_set_exposure(kind, state().index, out); }

}  // namespace

// ---- tables ----

uint32_t ae_ratio_top(uint32_t s) { return s == 64 ? 192 : (s == 128 ? 768 : 96); }

// An index past the table is held at its last entry, so a ratio saturates at the table's reach in
// EV.
uint32_t ae_ratio_of(uint32_t s, int dir, uint32_t i) {
  const uint32_t top = ae_ratio_top(s);
  if (i > top) i = top;
  switch (s) {
    case 16: return dir ? DOWN16[i] : UP16[i];
    case 32: return dir ? DOWN32[i] : UP32[i];
    case 64: return dir ? DOWN64[i] : UP64[i];
    default: return dir ? DOWN128[i] : UP128[i];
  }
}

// Steps by which b lies above a, negative when b is below; called with target and luma it is the
// index change that would bring the luma to the target. For 100 and 200 at S = 128 it is 128, as
// 2^-1 is 512 in 1024ths. The search runs from the far end, so the largest step that still fits is
// returned, limited to the table's reach.
int32_t ae_ev_delta(uint32_t a, uint32_t b) {
  const uint32_t top = ae_ratio_top(state().s ? state().s : 128);
  if (a <= b) {
    for (int32_t i = static_cast<int32_t>(top); i >= 0; --i)
      if (uint64_t{a} * 1024 <= uint64_t{b} * ratio(1, static_cast<uint32_t>(i))) return i;
    return 0;
  }
  for (int32_t i = static_cast<int32_t>(top); i >= 0; --i)
    if (uint64_t{a} * 1024 >= uint64_t{b} * ratio(0, static_cast<uint32_t>(i))) return -i;
  return 0;
}

const ae_program_line& ae_line(int which) { return state().line[which ? 1 : 0]; }
const ae_limits& ae_get_limits() { return state().lim; }
int32_t ae_current_index() { return state().index; }
uint8_t ae_line_in_use() { return state().line_in_use; }
uint8_t ae_at_limit() { return state().at_limit; }
uint16_t ae_luma_stat() { return static_cast<uint16_t>(state().luma); }
uint16_t ae_running_target() { return static_cast<uint16_t>(state().running_target); }
uint8_t ae_frame_key() { return state().key; }
uint8_t ae_tolerance() { return state().status.tolerance; }
ae_bands ae_last_bands() { return state().bands; }

uint8_t ae_flicker_rate() { return state().flicker_rate; }
uint32_t ae_max_tile() { return state().max_tile; }

ae_speed ae_speed_profile(uint8_t profile, uint32_t fps) {
  return speeds(PROFILES[profile > 6 ? 3 : profile], fps);
}

// ---- exposure split ----

int32_t ae_set_exposure(int kind, int32_t index, ae_info* out) {
  // Clamps the index, chooses one of the two lines and fills the exposure from it. Kind 1 chooses
  // afresh, taking the shorter shutter; other kinds stay on the line in use while it has an entry
  // there. The index returned is the clamped one.
  ae_state_rec& a = state();
  const int32_t low = lower_limit();
  if (index > a.lim.table_max) index = a.lim.table_max;
  a.at_limit = index <= low;
  if (index <= low) index = low;
  const int16_t s0 = shutter_at(0, index), s1 = shutter_at(1, index);
  if (kind == 1) {
    a.line_in_use = s0 > s1 ? 0 : 1;
  } else {
    // A shutter of 0 means the line has run out and the other takes over. The second test leaves a
    // line whose shutter is longer than the shortest one found at the lower limit, which happens
    // when that limit has moved up.
    const int16_t cur = shutter_at(a.line_in_use, index);
    const int16_t bound0 = shutter_at(0, low), bound1 = shutter_at(1, low);
    const int16_t bound = bound0 > bound1 ? bound0 : bound1;
    if (cur == 0) {
      a.line_in_use = s0 ? 0 : (s1 ? 1 : a.line_in_use);
      a.skip = 0;
      if (index < a.lim.table_min + a.s) a.init_countdown = 6;
    } else if (cur < bound) {
      a.line_in_use = s0 > s1 ? 0 : 1;
    }
  }
  const ae_program_line& l = a.line[a.line_in_use];
  // Start from the caller's record so that the fields not set here keep their values.
  ae_info e = *out;
  e.ev_index = static_cast<uint16_t>(index);
  e.shutter_index = static_cast<uint16_t>(l.shutter[index]);
  e.agc_index = static_cast<uint16_t>(l.agc[index]);
  e.iris_index = static_cast<uint16_t>(l.iris[index]);
  e.dgain = static_cast<uint16_t>(l.dgain[index]);
  dark_gain(&e, a.at_limit);
  if (a.debug_video)
    printk("ae_luma_stat=%5d,ae_target=%5d,agc=%5d,shutter=%5d,iris=%5d,dgain=%5d",
           static_cast<int>(a.luma), static_cast<int>(a.running_target),
           static_cast<int>(e.agc_index), static_cast<int>(e.shutter_index),
           static_cast<int>(e.iris_index), static_cast<int>(e.dgain));
  *out = e;
  return index;
}

// A value of 0x8000 or more counts as negative and selects a tenth of the running target in its
// place.
int ae_set_dark_gain_threshold(uint16_t t) {
  state().status.dark_threshold = t;
  return 0;
}

int ae_dark_gain_lock(int set, uint8_t* byte) {
  if (set) state().status.dark_selector = *byte;
  else *byte = state().status.dark_selector;
  return 0;
}

int ae_get_index_info(uint16_t* index, uint16_t* offset) {
  *index = static_cast<uint16_t>(state().index);
  *offset = get_le16(img_default() + INDEX_OFFSET_AT);
  return 0;
}

// Mode 1 holds a fixed target, with length as that target; modes from 2 on scan the index, where
// length sets the size of a partial scan. Setting a mode restarts the scan.
int ae_set_test_mode(uint8_t mode, uint16_t length) {
  state().test_mode = mode;
  state().test_length = length;
  state().scan = 0;
  return 0;
}

// The value is used only by "speed", where 0xFF hands the choice back to the default block;
// "video" and "still" toggle their flag.
void ae_debug_command(const char* word, int32_t value) {
  ae_state_rec& a = state();
  if (!std::strcmp(word, "video")) a.debug_video ^= 1;
  else if (!std::strcmp(word, "still")) a.debug_still ^= 1;
  else if (!std::strcmp(word, "speed")) a.status.speed = static_cast<uint8_t>(value);
  else if (!std::strcmp(word, "index"))
    printk("---- ev_idx : %5d, nf_idx : %5d ----",
           static_cast<int>(adj_get_ev_index(img_st.ae[IMG_COPY_VIDEO])),
           static_cast<int>(adj_get_agc_index(img_st.ae[IMG_COPY_VIDEO])));
}

// ---- initialisation ----

namespace {

// The sensor's facts the tables are built from.
void read_sensor(ae_state_rec& a) {
  ov2710_get_default_params(a.params);
  ov2710_agc_info gi{};
  ov2710_get_agc_info(&gi);
  // Zero values are replaced because S and the steps per octave are divisors later on.
  a.agc_steps = gi.per_octave ? gi.per_octave : 16;
  a.agc_max = gi.highest_index;
  a.s = a.params[SENSOR_P_S] ? a.params[SENSOR_P_S] : 128;
  a.nsh = a.params[SENSOR_P_NSH] ? a.params[SENSOR_P_NSH] : 2048;
}

}  // namespace

// The order matters: the gain lines need S, and the program lines need the gain lines, the key and
// the frame rate, which chooses the gain class of a shutter.
int ae_build_tables(uint32_t fps, uint8_t flicker_rate) {
  ae_state_rec& a = state();
  read_sensor(a);
  a.fps = fps;
  a.key = table_key(fps, flicker_rate);
  a.flicker_rate = flicker_rate;
  build_gain_lines(param());
  build_program_lines();
  return a.key;
}

// May be called again at any setting change: the tables are rebuilt only if something they depend
// on differs or a restart is pending, and the exposure index survives. An unsupported frame rate
// returns -1 with the old tables kept.
int ae_algo_init() {
  ae_state_rec& a = state();
  const ae_param p = param();
  read_sensor(a);
  const uint32_t fps = frame_rate_now();
  if (fps != 15 && fps != 30 && fps != 60 && fps != 25 && fps != 50 && fps != 120 && fps != 240) {
    printk("------------------- ae algorithm initial error !! -------------------");
    return -1;
  }
  // Anti-flicker mode 1 fixes 60 Hz, 2 fixes 50 Hz; automatic picks by the frame rate until the
  // detection has a result.
  const uint8_t mode = p.option0;
  const uint8_t old_rate = a.flicker_rate;
  uint8_t rate = mode == 2 ? 2 : 1;
  const bool automatic = mode != 1 && mode != 2;
  if (automatic && aaa_flicker_found()) rate = aaa_flicker_found();
  if (automatic && !aaa_flicker_found()) {
    rate = fps == 25 || fps == 50 ? 2 : 1;
    printk(rate == 2 ? "\n----------- Flicker rate : 50Hz.-----------"
                     : "\n----------- Flicker rate : 60Hz.-----------");
  } else {
    printk(rate == 2 ? "\n-----------Flicker rate : 50Hz.-----------"
                     : "\n-----------Flicker rate : 60Hz.-----------");
  }
  printk("-------------Frame rate : %3d.------------\n", static_cast<int>(fps));
  const uint8_t key = table_key(fps, rate);
  ae_status_rec& s = a.status;
  const bool changed = !a.inited || s.key_scene != p.slow_shutter || s.key_lock != p.option21 ||
                       s.key_flicker_mode != mode || s.key_rate != key ||
                       s.key_source != img_ct.source || s.key_flicker_rate != rate ||
                       a.fps != fps || s.restart;
  if (changed) {
    const int32_t old_min = a.lim.table_min;
    ae_build_tables(fps, rate);
    s.key_scene = p.slow_shutter;
    s.key_lock = p.option21;
    s.key_flicker_mode = mode;
    s.key_rate = key;
    s.key_source = img_ct.source;
    s.key_flicker_rate = rate;
    if (a.inited && old_rate && old_rate != rate) {
      // Keep the distance from the table minimum when the mains frequency changes, then choose the
      // line afresh, since the old line's shutters belong to the other frequency. The restart
      // count makes the next six runs send the exposure again.
      a.index += a.lim.table_min - old_min;
      if (a.index < a.lim.table_min) a.index = a.lim.table_min;
      apply(1, &img_st.ae[IMG_COPY_VIDEO]);
      s.restart = 6;
    }
  }
  a.fps = fps;
  a.target_base = 1024;
  if (p.slow_shutter == 5) a.target_base = get_le16(img_default() + TARGET5_AT);
  if (p.slow_shutter == 6) a.target_base = get_le16(img_default() + TARGET6_AT);
  if (!a.inited) {
    // A first start: the lowest gain at the frame-rate shutter, where daylight usually is.
    a.index = a.lim.ng - 1 > a.lim.table_min ? a.lim.ng - 1 : a.lim.table_min;
    // Start on the wanted target; from 0 the glide would climb by at most 6 a run.
    a.running_target = a.target_base * adj_exposure().ae_target / 1024;
  }
  a.flash_threshold = get_le16(img_default() + FLASH_THRESHOLD_AT);
  // In automatic mode the detection waits for a usable exposure.
  if (automatic) s.flicker_state = 10;
  a.inited = 1;
  return 0;
}

// ---- one step ----

namespace {

// Estimates the agc index this scene would need at a 1/30 s shutter on target; a low index means
// high gain and hence a dark scene. With 8 index steps to an agc step, agc 20 at 1/30 s and a luma
// half the target give 20 - 128 / 8 = 4, and flash is wanted if the threshold is at least 4.
void flash_decision(ae_algo_io* io, uint32_t target, uint32_t luma) {
  ae_state_rec& a = state();
  const uint8_t mode = img_manual.preflash;  // 0 off, 1 automatic, 2 forced
  uint16_t& flash = io->capture[0].flash;
  if (!mode) {
    flash = 0;
    return;
  }
  const int32_t k = a.s / (a.agc_steps ? a.agc_steps : 16);
  const int32_t d = ae_ev_delta(target, luma ? luma : 1);
  const int32_t v = static_cast<int16_t>(io->video.agc_index) + d / k +
                    (static_cast<int16_t>(io->video.shutter_index) - a.params[SENSOR_P_T30]) / k;
  if (v <= a.flash_threshold) flash = 1;
  else flash = mode == 2 ? 250 : 0;
}

// The capture exposures of index i (the still limits, banding, ISO and flash applied),
// keeping the flash decision in the first record.
void capture_exposures(ae_algo_io* io, int32_t i, uint8_t mode = IMG_MODE_STILL) {
  // The flash field is saved first because ae_still_exposure receives the capture records to fill;
  // it is put back only where that call left 0.
  const uint16_t flash = io->capture[0].flash;
  ae_still_exposure(mode, i, io->capture);
  if (mode != IMG_MODE_PREFLASH && !io->capture[0].flash) io->capture[0].flash = flash;
}

// Collects one EV difference a run while the video index stands still, so the values are
// comparable, and exposes the capture from their mean. Until enough are there, each run gives a
// provisional exposure from its own value. Once ready, later runs leave the exposure alone.
void capture_preparation(ae_algo_io* io, uint32_t target, uint32_t luma) {
  ae_state_rec& a = state();
  flash_decision(io, target, luma);
  a.skip = 0;
  io->exposure_changed = 0;
  if (a.ae_ready) return;
  const int32_t d = ae_ev_delta(target, luma ? luma : 1);
  const uint8_t want = a.status.capture_measures ? a.status.capture_measures : 1;
  if (a.history_n < want && a.history_n < 8) a.history[a.history_n++] = d;
  if (a.history_n < want) {
    capture_exposures(io, a.index + d);
    return;
  }
  int32_t sum = 0;
  for (int k = 0; k < a.history_n; ++k) sum += a.history[k];
  // With three measures of 10, 12 and 14 steps the capture lies 12 steps above the video index.
  const int32_t mean = sum / a.history_n;
  capture_exposures(io, a.index + mean);
  a.ae_ready = 1;
  a.history_n = 0;
  const ae_info& c = io->capture[0];
  printk("-----------ae_luma_stat=%3d, ev_idx=%3d, agc=%3d, shutter=%3d, iris=%3d, dgain=%3d",
         static_cast<int>(luma), static_cast<int>(c.ev_index), static_cast<int>(c.agc_index),
         static_cast<int>(c.shutter_index), static_cast<int>(c.iris_index),
         static_cast<int>(c.dgain));
}

// The test scans: one exposure index a step through the gain range from the table minimum (the
// whole scan 576 entries, a partial scan `length` x 128 entries from (mode - 2) x 128 on), set
// directly, printed, and held for 10 frames so that the statistics show it.
void test_scan(ae_algo_io* io) {
  // Mode 3 with length 2 covers 256 entries beginning 128 above the table minimum; after the last
  // one the scan wraps to its start. The scan moves the live index, so normal control goes on from
  // where it stopped.
  ae_state_rec& a = state();
  constexpr int32_t ALL = 576, PART = 128;
  const int32_t count = a.test_mode == 2 ? ALL : int32_t{a.test_length} * PART;
  const int32_t start = a.test_mode == 2 ? 0 : (a.test_mode - 2) * PART;
  if (count <= 0) return;
  if (a.scan >= count) a.scan = 0;
  a.index = a.lim.table_min + start + a.scan++;
  apply(1, &io->video);
  io->exposure_changed = 1;
  printk("-- ae_luma_stat = %5d, sht_idx = %5d, dgain = %5d ---",
         static_cast<int>(measure(param().metering)), static_cast<int>(io->video.shutter_index),
         static_cast<int>(io->video.dgain));
  a.skip = 10;
}

void set_speed_profile() {
  ae_state_rec& a = state();
  if (img_ct.source != a.status.speed_source) {
    a.status.speed_source = img_ct.source;
    // Twice the frame rate in steps, 60 at 30 frames; frames without a step do not use them up.
    a.profile0_steps = static_cast<int16_t>(2 * a.fps);
  }
}

// Each call uses up one of the fast steps, so it is made once per exposure step. A profile number
// above 6 falls back to 3.
const ae_speed& speed_now() {
  ae_state_rec& a = state();
  uint8_t sp = a.status.speed == 0xFF ? img_default()[AE_SPEED_AT] : a.status.speed;
  if (sp > 6) sp = 3;
  if (a.profile0_steps > 0) {
    --a.profile0_steps;
    sp = 0;
  }
  return speeds(PROFILES[sp], a.fps);
}

}  // namespace

// One run per frame: pending re-sends and restarts first, then test scans, metering, captures, and
// last the zone step of the video exposure. Each early return leaves the index as it is for the
// next run, apart from a restart or a scan, which set it themselves.
void ae_algo_run(ae_algo_io* io) {
  ae_state_rec& a = state();
  img_state& st = img_st;
  ae_status_rec& s = a.status;
  io->ae_ready = a.ae_ready;
  ++a.frame_count;
  if (a.init_countdown > 0) {
    apply(0, &io->video);
    io->exposure_changed = 1;
    --a.init_countdown;
  }
  if (img_ct.source != s.last_source || s.restart) {
    // A change of source restarts without using up the count, which runs down by one on each later
    // call.
    if (img_ct.source == s.last_source) --s.restart;
    s.last_source = img_ct.source;
    io->exposure_changed = 1;
    if (a.index < a.lim.table_min) a.index = a.lim.table_min;
    apply(1, &io->video);
    a.accumulator = a.last_zone_value = 0;
    io->capture[0].flash = 0;
    return;
  }
  if (st.mode == IMG_MODE_STILL || st.mode == IMG_MODE_RAW) return;
  const bool capture = st.mode_request == IMG_MODE_STILL || st.mode_request == IMG_MODE_RAW;
  if ((st.mode == IMG_MODE_PREFLASH && st.mode_request == IMG_MODE_PREFLASH) || capture) {
    // Preflash and capture need a measurement on each run, so a pending wait is dropped.
    a.skip = 0;
  } else if (a.skip > 0) {
    --a.skip;
    return;
  }
  if (!capture) {
    // Outside a capture the readiness and the collected differences are cleared, so the next
    // capture measures anew.
    a.ae_ready = 0;
    a.history_n = 0;
  }
  if (a.test_mode >= 2) {
    test_scan(io);
    return;
  }
  const ae_param p = param();
  uint32_t luma, target;
  if (a.test_mode == 1) {
    luma = measure(2);
    target = a.test_length;
  } else {
    luma = measure(p.metering);
    target = target_now();
  }
  if (p.option0 != 1 && p.option0 != 2) {
    s.flicker_state = ae_flicker_control(s.flicker_state);
    // In these two states the run ends before any exposure step, which keeps the exposure steady.
    if (s.flicker_state == 11 || s.flicker_state == 22) return;
  }
  if (capture) {
    capture_preparation(io, target, luma);
    io->ae_ready = a.ae_ready;
    return;
  }
  if (st.mode_request == IMG_MODE_PREFLASH && st.mode != IMG_MODE_PREFLASH) {
    // The preflash exposure takes the whole difference in one move, where the video loop would
    // approach it in zone steps.
    capture_exposures(io, a.index + ae_ev_delta(target, luma ? luma : 1), IMG_MODE_PREFLASH);
    a.ae_ready = 1;
    io->ae_ready = 1;
    return;
  }
  flash_decision(io, target, luma);
  // Bands.
  set_speed_profile();
  if (st.ev_bias != s.last_bias) {
    s.last_bias = st.ev_bias;
    // A bias of one sixteenth EV is 8 steps at S = 128, as much as the wide tolerance, and would
    // go uncorrected. The narrow band makes it count: with a target moving from 200 to 208, a luma
    // of 200 lies inside the wide band but below the narrow limit of 205.
    s.tolerance = TOL_NARROW;
  }
  const uint32_t tol = s.tolerance, half = a.s / 2;
  ae_bands& B = a.bands;
  B.target = target;
  if (a.test_mode == 1) {
    B.hi = target * 105 / 100;
    B.lo = target * 95 / 100;
    B.hi2 = target * 150 / 100;
    B.lo2 = target * 75 / 100;
  } else {
    B.hi = target * ratio(0, tol) / 1024;
    B.lo = target * ratio(1, tol) / 1024;
    // Half an EV to each side: for a target of 200 at S = 128 the limits are 282 and 141.
    B.hi2 = target * ratio(0, half) / 1024;
    B.lo2 = target * ratio(1, half) / 1024;
  }
  const ae_speed& sp = speed_now();
  int zone = 0;
  uint8_t overshoot = 0;
  // Tested from the far ends inward, so the first match is the outermost. For a target of 200, a
  // luma of 900 is zone 5, 1300 is the bright overshoot, 45 is zone -5 and 30 the dark overshoot.
  if (luma > 6 * target) overshoot = 2;
  else if (luma > 4 * target) zone = 5;
  else if (luma > 3 * target) zone = 4;
  else if (luma > 2 * target) zone = 3;
  else if (luma > B.hi2) zone = 2;
  else if (luma > B.hi) zone = 1;
  else if (luma * 6 < target) overshoot = 3;
  else if (luma * 5 < target) zone = -6;
  else if (luma * 4 < target) zone = -5;
  else if (luma * 3 < target) zone = -4;
  else if (luma * 2 < target) zone = -3;
  else if (luma < B.lo2) zone = -2;
  else if (luma >= B.lo) zone = 0;
  else zone = -1;
  if (!overshoot && zone == 0) {
    a.accumulator = 0;
    s.overshoot = 0;
    // Once settled the band widens, so small changes in the scene do not set the exposure moving;
    // leaving the band narrows it again, so the next approach ends close to the target.
    s.tolerance = TOL_WIDE;
    if (s.flicker_state > 19) a.skip = static_cast<int16_t>(a.fps * 10 / 30);
    io->ae_ready = a.ae_ready;
    io->exposure_changed = a.frame_count == 1 ? 1 : io->exposure_changed;
    // The index has not moved, but limits and the dark gain reduction may have, so the exposure is
    // still worked out again.
    apply(0, &io->video);
    // Detection starts from state 10 once the luma lies within the band.
    if (p.option0 != 1 && p.option0 != 2 && s.flicker_state == 10) {
      printk("\n-----------Enable anti flicker detection -----------\n");
      aaa_enable_flicker_detect(1);
      aaa_flicker_count_clear();
    }
    return;
  }
  s.tolerance = TOL_NARROW;
  int32_t step;
  if (overshoot) {
    s.overshoot = overshoot;
    const int32_t d = ae_ev_delta(target, luma ? luma : 1);
    // Far off, the step is a share of the whole difference: eight times the target at S = 128 is
    // 384 steps and moves 24, an eighth of the target moves -16. The ramp is cleared so that zone
    // control starts afresh.
    step = overshoot == 3 ? d / 24 : d / 16;
    a.accumulator = 0;
  } else {
    s.overshoot = 0;
    const int32_t v = zone > 0 ? sp.up[zone - 1] : sp.down[-zone - 1];
    const int32_t speed = zone > 0 ? sp.up_speed[zone - 1] : sp.down_speed[-zone - 1];
    // A change of direction restarts from 0: a reversal never overshoots by the old speed.
    if ((v > 0) != (a.last_zone_value > 0) || a.last_zone_value == 0) a.accumulator = 0;
    // The step ramps toward the zone's value and stops on it. With value 8 and speed 2 from rest
    // it is 2, 4, 6, 8; falling to a zone with value 2 and speed 1 it goes on as 7, 6 and so on,
    // so the pace eases off near the target.
    if (a.accumulator < v) a.accumulator = a.accumulator + speed > v ? v : a.accumulator + speed;
    else if (a.accumulator > v)
      a.accumulator = a.accumulator - speed < v ? v : a.accumulator - speed;
    a.last_zone_value = v;
    step = a.accumulator;
  }
  a.index += step;
  apply(0, &io->video);
  io->exposure_changed = 1;
  a.skip = 0;
}
