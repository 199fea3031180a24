// Auto white balance: each AE/AWB tile's gain ratios (1024 * G / R, 1024 * G / B) are tested
// against white zones drawn around the light's locus in that plane; the tiles inside zones vote
// for the gains, which are then smoothed over time and handed to the image manager. Runs in the
// "Image Manager" task.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "arch/le.h"
#include "image/aaa_algo.h"
#include "image/img_exposure.h"
#include "image/img_mgr.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "ov2710.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr uint32_t MODE_AT = 0x054A, SPEED_AT = 0x054B, DELAY_AT = 0x054C, DELAY_SRC_AT = 0x054D;
constexpr uint32_t PRESET_INDEX_AT = 0x054E, SETS_AT = 0x079A, FLASH_SET_AT = 0x07AA;
constexpr uint32_t PRESETS_AT = 0x07C2;
constexpr uint32_t VIDEO_SOURCE_A = 11, VIDEO_SOURCE_B = 12;
// Lies above 64, the largest fixed speed, so the automatic setting can't be mistaken for a fixed
// one. It must be tested before a table speed is cut to 64.
constexpr uint8_t SPEED_AUTO = 0x80;
constexpr int START_FRAMES = 12, FALLBACK_FRAMES = 60;
// The 24 tiles the calibration capture averages: the middle four rows of columns 3..8.
constexpr uint8_t CAL_TILES[24] = {27, 28, 29, 30, 31, 32, 39, 40, 41, 42, 43, 44,
                                   51, 52, 53, 54, 55, 56, 63, 64, 65, 66, 67, 68};

// State carried from one run to the next. It has static storage, so the first run finds zeros: not
// inited, no start-up frames counted, empty calibration ring.
struct awb_state_rec {
  uint8_t inited, debug, source, last_scene, preset_applied, jump, eq_count, cal_slot;
  int32_t start_frames;  // frames of the start-up phase run
  // Weight of the new target in 64ths: 64 takes the target at once, 32 goes half way.
  int32_t speed;
  // Runs in a row whose change stayed level or shrank; auto_speed() raises the speed at 60, 100,
  // 140 and 180.
  int32_t stable;
  // Runs still to sit out before the next estimate; a capture request ignores it.
  int32_t skip;
  int32_t fail_frames;
  uint32_t last_change;
  uint16_t last[3];
  uint8_t capture_n, capture_have, restart;
  uint32_t capture_sum[2];
  awb_param_block p;
  awb_derived d;
  // Zone number per tile, counted from 1; 0 means the tile cast no vote.
  uint8_t zone[AAA_AEAWB_TILES];
  uint8_t weight[AAA_AEAWB_TILES];
  uint16_t rr[AAA_AEAWB_TILES], br[AAA_AEAWB_TILES];
  uint16_t ring[5][3];
};
awb_state_rec awb;
FW_BSS(awb);

uint8_t def(uint32_t at) { return img_default()[at]; }

// An index above the last preset also falls back to preset 1. Each entry is six bytes: R, G and B
// as little-endian 16-bit gains.
wb_gain preset_of(uint32_t i) {  // 1-based, 0 = preset 1
  if (i < 1 || i > AWB_PRESETS) i = 1;
  const uint8_t* p = img_default() + PRESETS_AT + 6 * (i - 1);
  return {get_le16(p), get_le16(p + 2), get_le16(p + 4)};
}

// Straight-line interpolation, held flat outside the end points. The end points may come in either
// order, and each y is swapped along with its x. Equal x values return y0, which also avoids
// dividing by zero. Example: x = 1500 between 1000 and 2000, with y from 100 to 200, gives 150.
int32_t lerp(int32_t x, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
  if (x0 == x1) return y0;
  if (x0 > x1) {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  if (x <= x0) return y0;
  if (x >= x1) return y1;
  return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
}

// Falls back to 30 when the sensor status fails or reports a zero rate, so the delay in
// awb_algo_run() is then taken unscaled.
uint32_t fps_now() {
  ov2710_status st{};
  return ov2710_get_status(&st) >= 0 && st.cur_fps ? st.cur_fps : 30;
}

// Looks at the requested mode, not the current one: awb_algo_run() does nothing once still or raw
// mode is running, so the capture gains must be worked out before the switch.
bool capture_requested(const img_state& st) {
  return st.mode_request == IMG_MODE_STILL || st.mode_request == IMG_MODE_RAW;
}

// The calibration reference from the white-balance calibration record (twelve gains, 1024 =
// 1.0): this unit's measured R, G, B at the low and at the high colour temperature, then the
// reference unit's at each. The correction is the reference's gain against this unit's, the two
// colour temperatures averaged. A zero reading gives unity with its line.
struct cal_ref {
  uint32_t r, b;  // the correction applied to an estimate, 1024 = none
};
cal_ref calibration_reference(const img_state& st) {
  const uint16_t* v = st.awb_params;
  // One zero among the twelve rejects the whole record, because most of them end up in a divisor
  // or would zero the correction.
  for (int i = 0; i < 12; ++i)
    if (!v[i]) {
      printk("----*****---- WB calibration value error ----*****----");
      return {1024, 1024};
    }
  uint64_t r = 0, b = 0;
  for (int ct = 0; ct < 2; ++ct) {
    const uint16_t* m = v + 3 * ct;      // measured R, G, B
    const uint16_t* ref = v + 6 + 3 * ct;  // reference R, G, B
    // Reference R/G over measured R/G, in 1024ths. Measured R 500 and G 1000 against reference R
    // 550 and G 1000 gives 1126, so R is raised by a tenth. The products need 64 bits: 1024 times
    // two 16-bit values overflows 32.
    r += uint64_t{1024} * ref[0] * m[1] / (uint64_t{ref[1]} * m[0]);
    b += uint64_t{1024} * ref[2] * m[1] / (uint64_t{ref[1]} * m[2]);
  }
  return {static_cast<uint32_t>(r / 2), static_cast<uint32_t>(b / 2)};
}

// A ratio times the correction between the block's two end values, as the ratio runs between
// the R (or B) values of the two blended presets.
uint32_t corrected(uint32_t ratio, uint32_t at0, uint32_t at1, uint16_t c0, uint16_t c1) {
  // The ratio picks its own correction. With a factor of 1100 at that point, a ratio of 2000
  // becomes 2148; 1024 at both ends changes nothing.
  return ratio *
         static_cast<uint32_t>(lerp(static_cast<int32_t>(ratio), static_cast<int32_t>(at0),
                                    static_cast<int32_t>(at1), c0, c1)) /
         1024;
}

bool inside(const awb_zone& z, int32_t r, int32_t b) {
  if (r < z.r_min || r > z.r_max || b < z.b_min || b > z.b_max) return false;
  const auto at = [r](const awb_line& l) { return l.slope * r / 1024 + l.offset; };
  return b >= at(z.line[0]) && b <= at(z.line[1]) && b >= at(z.line[2]) && b <= at(z.line[3]);
}

}  // namespace

// Returns the number, from 1, of the heaviest zone holding the point, or 0 for none. Zones may
// overlap; on equal weights the earlier one wins. Callers must subtract 1 to index the zone array.
int awb_tile_zone(const awb_zone* zones, uint32_t first, uint32_t count, uint16_t r_ratio,
                  uint16_t b_ratio) {
  int best = 0, best_w = 0;
  for (uint32_t k = first; k < first + count && k < AWB_ZONES; ++k) {
    const awb_zone& z = zones[k];
    if (!z.weight || !inside(z, r_ratio, b_ratio)) continue;
    // -1 counts only when the image state says so; this state carries no such word.
    if (z.weight == -1) continue;
    // A weight below -1 makes an exclusion zone: it drops the tile even if an earlier zone in the
    // range had already accepted it.
    if (z.weight < 0) return -1;
    if (z.weight > best_w) {
      best_w = z.weight;
      best = static_cast<int>(k) + 1;
    }
  }
  return best;
}

// Works out the blends and thresholds the other steps share. With R gains of 1000 in preset 2 and
// 2000 in preset 1, warm is (3 * 1000 + 2 * 2000) / 5 = 1400 and cool is 1600, so the breakpoints
// are 1000, 1400, 1600 and 2000. bias() relies on this rising order.
awb_derived awb_derive(const wb_gain p[AWB_PRESETS]) {
  awb_derived d{};
  const wb_gain& p1 = p[0];
  const wb_gain& p2 = p[1];
  const wb_gain& p3 = p[2];
  const auto blend = [](const wb_gain& a, const wb_gain& b, uint32_t ka, uint32_t kb,
                        uint32_t div) {
    return wb_gain{static_cast<uint16_t>((ka * a.r + kb * b.r) / div),
                   static_cast<uint16_t>((ka * a.g + kb * b.g) / div),
                   static_cast<uint16_t>((ka * a.b + kb * b.b) / div)};
  };
  d.warm = blend(p2, p1, 3, 2, 5);
  d.cool = blend(p1, p2, 3, 2, 5);
  d.flash = blend(p[3], p[4], 1, 1, 2);
  // Two thirds of the R and B distances between presets, the yardstick auto_speed() uses to grade
  // a change. Distances of 300 in R and 300 in B give 400.
  d.spread_big = (std::abs(p3.r - p1.r) + std::abs(p3.b - p1.b)) * 2 / 3;
  d.spread_small = (std::abs(p2.r - p1.r) + std::abs(p2.b - p1.b)) * 2 / 3;
  // The colour-temperature breakpoints by R gain, warm to cool.
  d.bp[0] = p2.r;
  d.bp[1] = d.warm.r;
  d.bp[2] = d.cool.r;
  d.bp[3] = p1.r;
  return d;
}

// First sorts the tiles into zones, then averages the zone means by score. Returns 0 with the
// gains written, or 1 with them untouched when no tile voted. It also refills the per-tile maps
// that awb_print_white_check() shows.
int awb_white_check(uint32_t first, uint32_t count, uint16_t gains[3]) {
  awb_state_rec& a = awb;
  const aaa_tile_means& m = img_st.means;
  struct acc {
    uint32_t n;
    uint64_t r, b, w;
  } zs[AWB_ZONES]{};
  const uint16_t* c = a.p.correction;
  for (uint32_t i = 0; i < AAA_AEAWB_TILES; ++i) {
    a.zone[i] = 0;
    a.weight[i] = 0;
    a.rr[i] = a.br[i] = 0;
    // A tile with a zero channel has no usable ratio and would divide by zero; its map entries
    // stay 0.
    if (i >= m.count || !m.r[i] || !m.g[i] || !m.b[i]) continue;
    const uint32_t rr0 = 1024 * uint32_t{m.g[i]} / m.r[i], br0 = 1024 * uint32_t{m.g[i]} / m.b[i];
    const uint32_t rr = corrected(rr0, a.d.warm.r, a.d.cool.r, c[0], c[1]);
    const uint32_t br = corrected(br0, a.d.warm.b, a.d.cool.b, c[2], c[3]);
    // Stored before the luma test, so the debug print also shows ratios of tiles that don't vote.
    a.rr[i] = static_cast<uint16_t>(rr > 0xFFFF ? 0xFFFF : rr);
    a.br[i] = static_cast<uint16_t>(br > 0xFFFF ? 0xFFFF : br);
    // The luma class of the tile's 10-bit luma taken to 8 bits, in steps of 4.
    const uint32_t cls = m.luma[i] / 16 > 63 ? 63 : m.luma[i] / 16;
    const uint8_t w = a.p.luma_class[cls];
    if (!w) continue;
    const int z = awb_tile_zone(a.p.zones, first, count, a.rr[i], a.br[i]);
    if (z <= 0) continue;
    a.zone[i] = static_cast<uint8_t>(z);
    a.weight[i] = w;
    acc& s = zs[z - 1];
    ++s.n;
    s.r += a.rr[i];
    s.b += a.br[i];
    s.w += w;
  }
  uint64_t sum = 0, sr = 0, sb = 0;
  for (uint32_t k = 0; k < AWB_ZONES; ++k) {
    const acc& s = zs[k];
    if (!s.n || a.p.zones[k].weight <= 0) continue;
    // score = n * n * zone weight * mean luma weight; the means' divisions folded in.
    const uint64_t score =
        uint64_t{s.n} * s.n * static_cast<uint64_t>(a.p.zones[k].weight) * s.w / s.n;
    // The tile count weighs more than in proportion: 10 tiles with zone weight 2 and luma weights
    // summing to 40 score 800, while 20 such tiles summing to 80 score 3200. Large patches thus
    // outvote stray tiles.
    sum += score;
    sr += score * (s.r / s.n);
    sb += score * (s.b / s.n);
  }
  if (!sum) return 1;
  gains[0] = static_cast<uint16_t>(sr / sum);
  gains[1] = 1024;
  gains[2] = static_cast<uint16_t>(sb / sum);
  return 0;
}

// Averages the tile ratios under the detected faces and scales them by the skin factors. Returns
// -1 and leaves the outputs alone if it can't. A tile covered by two faces counts twice.
int awb_face_wb(uint16_t* r_out, uint16_t* b_out) {
  const img_face_wb& f = img_st.face_wb;
  const aaa_tile_means& m = img_st.means;
  if (!f.enable || !f.count || m.count < AAA_AEAWB_TILES) return -1;
  // One bad tile anywhere in the grid rejects the face estimate, even outside the faces. The
  // divisions below depend on this check.
  for (uint32_t i = 0; i < AAA_AEAWB_TILES; ++i)
    if (!m.valid[i] || !m.r[i] || !m.g[i] || !m.b[i]) return -1;
  constexpr uint32_t COLS = 12, ROWS = AAA_AEAWB_TILES / COLS;
  uint64_t sr = 0, sb = 0;
  uint32_t n = 0;
  for (uint32_t k = 0; k < f.count && k < IMG_FACES; ++k) {
    const auto& face = f.face[k];
    // Face rectangles are in tile units and are cut off at the grid's edge, so one lying wholly
    // outside adds nothing.
    for (uint32_t y = face.row; y < uint32_t{face.row} + face.rows && y < ROWS; ++y)
      for (uint32_t x = face.col; x < uint32_t{face.col} + face.cols && x < COLS; ++x) {
        const uint32_t i = y * COLS + x;
        sr += 1024 * uint32_t{m.g[i]} / m.r[i];
        sb += 1024 * uint32_t{m.g[i]} / m.b[i];
        ++n;
      }
  }
  if (!n) return -1;
  // Skin factors are in 1024ths: a mean of 1500 with a factor of 900 gives 1318.
  const uint64_t r = sr / n * f.skin[0] / 1024, b = sb / n * f.skin[1] / 1024;
  *r_out = static_cast<uint16_t>(r > 0xFFFF ? 0xFFFF : r);
  *b_out = static_cast<uint16_t>(b > 0xFFFF ? 0xFFFF : b);
  return 0;
}

// Gives the average R, G and B levels of the calibration tiles, not gain ratios. It always divides
// by five, so WB mode 4 must have filled all five ring slots first.
int awb_get_calibration_gains(uint16_t* r, uint16_t* g, uint16_t* b) {
  uint32_t s[3] = {};
  for (const auto& e : awb.ring)
    for (int c = 0; c < 3; ++c) s[c] += e[c];
  *r = static_cast<uint16_t>(s[0] / 5);
  *g = static_cast<uint16_t>(s[1] / 5);
  *b = static_cast<uint16_t>(s[2] / 5);
  return 0;
}

void awb_debug_command(const char* word) {
  if (word && !std::strcmp(word, "video")) awb.debug = !awb.debug;
}

// Prints the maps as the last awb_white_check() left them; WB modes other than 2 don't refresh
// them.
void awb_print_white_check() {
  const awb_state_rec& a = awb;
  printk("\tawb_white_chk:");
  for (uint32_t row = 0; row < 8; ++row) {
    const uint8_t* z = a.zone + 12 * row;
    printk("\t%4d\t%4d\t%4d\t%4d\t%4d\t%4d\t%4d\t%4d\t%4d\t%4d\t%4d\t%4d", z[0], z[1], z[2], z[3],
           z[4], z[5], z[6], z[7], z[8], z[9], z[10], z[11]);
  }
  for (int which = 0; which < 2; ++which) {
    printk(which ? "\tawb_bg:" : "\tawb_rg:");
    for (uint32_t row = 0; row < 8; ++row) {
      const uint16_t* v = (which ? a.br : a.rr) + 12 * row;
      printk("\t%6d\t%6d\t%6d\t%6d\t%6d\t%6d\t%6d\t%6d\t%6d\t%6d\t%6d\t%6d", v[0], v[1], v[2], v[3],
             v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]);
    }
  }
  printk("\tae_luma_chk: %d", static_cast<int>(ae_luma_stat()));
}

const awb_derived& awb_derived_now() { return awb.d; }
const uint8_t* awb_tile_zones() { return awb.zone; }
int32_t awb_speed() { return awb.speed; }

// Can be called again to reload the tables: the parameter block, presets and maps are renewed,
// while speed and capture count are set only the first time.
int awb_algo_init() {
  awb_state_rec& a = awb;
  std::memcpy(&a.p, img_default() + AWB_BLOCK_AT, sizeof a.p);
  // The zone weights come from the default weight table.
  for (uint32_t k = 0; k < AWB_ZONES; ++k) a.p.zones[k].weight = a.p.default_weight[k];
  wb_gain presets[AWB_PRESETS];
  for (uint32_t i = 0; i < AWB_PRESETS; ++i) presets[i] = preset_of(i + 1);
  a.d = awb_derive(presets);
  const uint8_t idx = def(PRESET_INDEX_AT);
  // The preset is pushed out only when its index changes, so a reload with the same index doesn't
  // overwrite gains already reached.
  if (idx && idx != a.preset_applied && idx <= AWB_PRESETS) {
    const wb_gain g = preset_of(idx);
    img_set_wb_gain(IMG_MODE_VIDEO, &g);
    img_st.wb[IMG_COPY_STILL] = g;
  }
  a.preset_applied = idx;
  if (a.source != img_ct.source) {
    a.source = img_ct.source;
    a.restart = 1;
  }
  std::memset(a.zone, 0, sizeof a.zone);
  std::memset(a.weight, 0, sizeof a.weight);
  std::memset(a.rr, 0, sizeof a.rr);
  std::memset(a.br, 0, sizeof a.br);
  if (!a.inited) {
    a.speed = 32;
    a.capture_n = 1;
  }
  a.inited = 1;
  return 0;
}

namespace {

// The colour-temperature bias of the ADJ exposure record and the scene mode's factors.
void bias(uint32_t* r, uint32_t* b, uint8_t scene) {
  const adj_ev_row& e = adj_exposure();
  const awb_derived& d = awb.d;
  // Kept before R is rewritten: both factors, including the one for B, are chosen by the unbiased
  // R gain.
  const int32_t rg = static_cast<int32_t>(*r);
  // Warm at the first breakpoints, neutral (mid) between the blends, cool at the last.
  const auto mult = [&](int c) {
    // The table's factors have 128 as unity. A factor of 132 turns a gain of 1500 into 1546 when
    // the scene factor is neutral.
    const int32_t w = e.wb_warm[c], m = e.wb_mid[c], k = e.wb_cool[c];
    if (rg <= d.bp[1]) return lerp(rg, d.bp[0], d.bp[1], w, m);
    if (rg <= d.bp[2]) return m;
    return lerp(rg, d.bp[2], d.bp[3], m, k);
  };
  const uint32_t fr = scene == 4 || scene == 7 ? 1064 : 1024;
  const uint32_t fb = scene == 4 || scene == 7 ? 1044 : 1024;
  *r = static_cast<uint32_t>(uint64_t{*r} * static_cast<uint32_t>(mult(0)) * fr / 1024 / 128);
  *b = static_cast<uint32_t>(uint64_t{*b} * static_cast<uint32_t>(mult(1)) * fb / 1024 / 128);
}

// The automatic speed from the size of the change.
int32_t auto_speed(uint32_t change) {
  awb_state_rec& a = awb;
  const awb_derived& d = a.d;
  // The first run of a large change takes the quicker JUMP speed, and the runs that follow take
  // HOLD until the change drops out of the bands.
  static constexpr int32_t JUMP[4] = {9, 6, 4, 3}, HOLD[4] = {4, 3, 2, 2};
  int band = -1;
  const int32_t c = static_cast<int32_t>(change);
  // With spread_big 600 and spread_small 400, a change of 450 falls in band 1, 350 in band 2, 250
  // in band 3, and 150 in none.
  if (c > d.spread_big) band = 0;
  else if (c > d.spread_small) band = 1;
  else if (c > d.spread_small * 3 / 4) band = 2;
  else if (c > d.spread_small / 2) band = 3;
  if (band >= 0) {
    const int32_t s = a.jump ? HOLD[band] : JUMP[band];
    a.jump = 1;
    // Replaces the delay the caller has just set, so four runs pass before the next correction of
    // a large change.
    a.skip = 4;
    a.stable = 0;
    a.last_change = change;
    return s;
  }
  a.jump = 0;
  // Growth of up to 20 percent still counts as stable: after 100, a change of 120 passes and 121
  // restarts the count. Two zero changes in a row also meet the equality below, and every eleventh
  // such match adds 40 to the count.
  if (change * 10 <= a.last_change * 12) {
    if (change * 10 == a.last_change * 12 && ++a.eq_count == 11) {
      a.stable += 40;
      a.eq_count = 0;
    }
    ++a.stable;
  } else {
    a.stable = 0;
  }
  a.last_change = change;
  int32_t s = 2;
  if (a.stable >= 180) {
    s = 8;
    a.stable = 200;
  } else if (a.stable >= 140) {
    s = 5;
    // Lifts the count straight to the top tier, so the next stable run gets speed 8.
    a.stable = 180;
  } else if (a.stable >= 100) {
    s = 4;
  } else if (a.stable >= 60) {
    s = 3;
  }
  // Close to the target the speed climbs by one per run from its previous value, never below the
  // tier's speed and never above 64.
  if (change < 120) s = a.speed + 1 > 64 ? 64 : (a.speed + 1 > s ? a.speed + 1 : s);
  return s;
}

// Sets the capture's own gains and raises awb_ready; the video gains stay as they are. Without a
// flash it averages capture_n runs, and awb_ready is left alone until the last of them.
void capture_step(awb_algo_io* io, bool have, uint32_t r, uint32_t b) {
  awb_state_rec& a = awb;
  const img_state& st = img_st;
  if (!aaa_capture_status()[0]) return;
  const uint16_t flash = st.ae[IMG_COPY_STILL].flash;
  if (flash >= 1 && flash <= 200) {
    const awb_derived& d = a.d;
    // Ambient light warmer than the first breakpoint is mixed in by a third: flash R 1800 and
    // estimate 1200 give 1600. Otherwise the flash blend is used alone.
    if (have && r < static_cast<uint32_t>(d.bp[0])) {
      io->cap[0] = static_cast<uint16_t>((2 * d.flash.r + r) / 3);
      io->cap[2] = static_cast<uint16_t>((2 * d.flash.b + b) / 3);
    } else {
      io->cap[0] = d.flash.r;
      io->cap[2] = d.flash.b;
    }
    io->cap[1] = 1024;
    io->awb_ready = 1;
    return;
  }
  if (!have) {
    r = io->cur[0];
    b = io->cur[2];
  }
  a.capture_sum[0] += r;
  a.capture_sum[1] += b;
  const uint8_t n = a.capture_n ? a.capture_n : 1;
  if (++a.capture_have < n) return;
  io->cap[0] = static_cast<uint16_t>(a.capture_sum[0] / a.capture_have);
  io->cap[1] = 1024;
  io->cap[2] = static_cast<uint16_t>(a.capture_sum[1] / a.capture_have);
  // The sums must be cleared here, or the next capture would average in this one's light.
  a.capture_sum[0] = a.capture_sum[1] = 0;
  a.capture_have = 0;
  io->awb_ready = 1;
}

}  // namespace

// Runs one step of the loop. An early return leaves io->cur as it was, apart from missing gains
// set to 1024, and smoothing is reached only by video or preflash runs with a target.
void awb_algo_run(awb_algo_io* io) {
  awb_state_rec& a = awb;
  img_state& st = img_st;
  io->gains_changed = 0;
  if (!a.inited) awb_algo_init();
  // 1. A new source or a restart: wait a few frames for statistics of the new picture.
  if (a.source != img_ct.source || a.restart) {
    a.source = img_ct.source;
    a.restart = 0;
    a.skip = a.start_frames < START_FRAMES ? 0 : 5;
    io->gains_changed = 1;
    return;
  }
  // 2. Pacing.
  if (st.mode == IMG_MODE_STILL || st.mode == IMG_MODE_RAW) return;
  const bool capture = capture_requested(st);
  if (st.mode == IMG_MODE_PREFLASH && st.mode_request == IMG_MODE_PREFLASH) {
    // A running preflash waits for nothing, so each run gives an estimate.
    a.skip = 0;
  } else if (!capture && a.skip > 0) {
    --a.skip;
    return;
  }
  if (!capture) io->awb_ready = 0;
  // 3. Missing gains.
  for (int c = 0; c < 3; ++c)
    if (!io->cur[c]) io->cur[c] = 1024;
  // 4. The calibration reference.
  const cal_ref cal = calibration_reference(st);
  // 5. The estimate by WB mode.
  const uint8_t mode = def(MODE_AT);
  uint16_t est[3] = {1024, 1024, 1024};
  bool have = false;
  const aaa_tile_means& m = st.means;
  switch (mode) {
    case 1: {
      uint64_t sr = 0, sb = 0;
      uint32_t n = 0;
      for (uint32_t i = 0; i < m.count && i < AAA_AEAWB_TILES; ++i) {
        if (!m.r[i] || !m.b[i]) continue;
        sr += 1024 * uint32_t{m.g[i]} / m.r[i];
        sb += 1024 * uint32_t{m.g[i]} / m.b[i];
        ++n;
      }
      if (n) {
        est[0] = static_cast<uint16_t>(sr / n);
        est[2] = static_cast<uint16_t>(sb / n);
        have = true;
      }
      break;
    }
    case 2: {
      const uint16_t flash = st.ae[IMG_COPY_STILL].flash;
      uint32_t at = SETS_AT;
      // The table holds byte pairs, first zone and zone count. A preflash with a flash level of 1
      // to 199 uses the flash pair; otherwise the preset index picks the pair, and an index of 8
      // or more takes the first.
      if (st.mode == IMG_MODE_PREFLASH && flash >= 1 && flash <= 199) at = FLASH_SET_AT;
      else if (def(PRESET_INDEX_AT) < 8) at = SETS_AT + 2 * def(PRESET_INDEX_AT);
      have = awb_white_check(def(at), def(at + 1), est) == 0;
      break;
    }
    case 3: return;
    case 4: {
      uint32_t s[3] = {};
      for (uint8_t t : CAL_TILES) {
        s[0] += m.r[t];
        s[1] += m.g[t];
        s[2] += m.b[t];
      }
      // Stores raw tile levels in the next of five slots, overwriting the oldest, and returns
      // without touching the gains.
      uint16_t* slot = a.ring[a.cal_slot];
      for (int c = 0; c < 3; ++c) slot[c] = static_cast<uint16_t>(s[c] / 24);
      a.cal_slot = static_cast<uint8_t>((a.cal_slot + 1) % 5);
      return;
    }
    default: return;  // an unknown mode gives nothing
  }
  // 6. The next estimate after the convergence delay.
  const uint8_t delay = img_ct.source == VIDEO_SOURCE_A || img_ct.source == VIDEO_SOURCE_B
                            ? def(DELAY_SRC_AT)
                            : def(DELAY_AT);
  // The table's delay is in frames at 30 per second: a delay of 6 becomes 12 runs at 60 fps and 3
  // at 15.
  a.skip = static_cast<int32_t>(delay * fps_now() / 30);
  uint32_t r = have ? est[0] * cal.r / 1024 : 0, b = have ? est[2] * cal.b / 1024 : 0;
  // A capture leaves here, before bias and smoothing. A face estimate replaces the zone estimate
  // and doesn't get the calibration correction.
  if (capture) {
    uint16_t fr = 0, fb = 0;
    if (awb_face_wb(&fr, &fb) == 0) {
      r = fr;
      b = fb;
      have = true;
    }
    capture_step(io, have, r, b);
    return;
  }
  // 7. No estimate: keep the gains a while, then the preset.
  if (!have) {
    ++a.fail_frames;
    // Holds the gains for up to 59 failed runs. During the first three start-up frames there is
    // nothing worth holding, so the preset becomes the target at once.
    if (a.fail_frames < FALLBACK_FRAMES && a.start_frames >= 3) return;
    const wb_gain p = preset_of(def(PRESET_INDEX_AT));
    r = p.r;
    b = p.b;
  } else {
    a.fail_frames = 0;
  }
  // 8 and 9. The scene mode's factors and the colour-temperature bias.
  const uint8_t scene = st.ae_param[1];  // the AE scene mode
  bias(&r, &b, scene);
  if (r > 0xFFFF) r = 0xFFFF;
  if (b > 0xFFFF) b = 0xFFFF;
  // 10. Smoothing.
  if (scene != a.last_scene) {
    a.last_scene = scene;
    // A new scene mode restarts the start-up phase, so its gains are reached quickly.
    a.start_frames = 0;
  }
  const uint32_t change = static_cast<uint32_t>(std::abs(static_cast<int32_t>(r) - io->cur[0]) +
                                                std::abs(static_cast<int32_t>(b) - io->cur[2]));
  const uint8_t fixed = def(SPEED_AT);
  int32_t speed = fixed == SPEED_AUTO ? auto_speed(change) : (fixed > 64 ? 64 : fixed);
  if (a.start_frames < START_FRAMES) {
    ++a.start_frames;
    // Lifts a slow speed more than half way to 32: 9 becomes 9 + 11 + 1 = 21.
    speed = speed < 32 ? speed + (32 - speed) / 2 + 1 : speed;
    if (speed > 32) speed = 32;
  }
  // Near the target this replaces the speed chosen above: it rises by 3 per run, and once it has
  // reached 64 the gains are left alone. Small changes of up to 79 then no longer move the
  // picture's colour.
  if (change <= 79 && a.start_frames >= START_FRAMES) {
    if (a.speed >= 64) return;
    a.speed = a.speed + 3 > 64 ? 64 : a.speed + 3;
    a.start_frames = START_FRAMES;
    speed = a.speed;
  }
  a.speed = speed;
  // Speed 32 with target 2000 and current gain 1000 gives 1500. The speed must stay within 0 to
  // 64, or the second weight would wrap.
  const auto step = [speed](uint32_t target, uint32_t cur) {
    return static_cast<uint16_t>(
        (static_cast<uint32_t>(speed) * target + static_cast<uint32_t>(64 - speed) * cur) / 64);
  };
  uint16_t nr = step(r, io->cur[0]), nb = step(b, io->cur[2]);
  // Never stall a step short of the target by the division's rounding.
  if (nr == io->cur[0] && r != nr) nr = static_cast<uint16_t>(nr + (r > nr ? 1 : -1));
  // At speed 2, a target of 1010 against 1000 divides back to 1000, so the gain is moved by one
  // instead.
  if (nb == io->cur[2] && b != nb) nb = static_cast<uint16_t>(nb + (b > nb ? 1 : -1));
  io->cur[0] = nr;
  io->cur[2] = nb;
  io->gains_changed = 1;
  // Judged by the distance before this step, not by what remains after it.
  io->awb_converged = change <= 79;
  a.last[0] = nr;
  a.last[1] = io->cur[1];
  a.last[2] = nb;
  if (a.debug)
    printk("awb %4d: speed %2d, gains %5d %5d %5d", static_cast<int>(a.start_frames),
           static_cast<int>(speed), nr, io->cur[1], nb);
}
