// Still exposure: the converged exposure index turned into the exposures of a capture (one, or one
// per shot of a bracket). Under mains light the shutter is held to 1/60 s (1/50 s) or shorter and
// moved onto a whole number of light periods, with the difference taken into the gain; a fixed ISO
// trades gain for shutter; a flash shot takes the flash shutter and the flash table's level; every
// record reports its ISO number.
#include <cstring>

#include "arch/le.h"
#include "image/aaa_algo.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "ov2710.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr uint32_t ISO_THRESHOLDS_AT = 0x0044;  // eight 32-bit AGC thresholds, falling
constexpr uint32_t FLASH_SHUTTER_AT = 0x0850, FLASH_COUNT_AT = 0x0852;
constexpr uint32_t FLASH_THRESHOLDS_AT = 0x0856, FLASH_LEVELS_AT = 0x08A6, FLASH_OFFSETS_AT = 0x08CE;
constexpr uint32_t FLASH_ROWS = 20;  // the room between the table's arrays
static_assert(FLASH_THRESHOLDS_AT + 2 * FLASH_ROWS <= FLASH_LEVELS_AT &&
              FLASH_LEVELS_AT + 2 * FLASH_ROWS == FLASH_OFFSETS_AT &&
              FLASH_OFFSETS_AT + 2 * FLASH_ROWS <= IMG_DEFAULT_TABLE_SIZE);
constexpr uint16_t ISO_OF[8] = {50, 100, 200, 400, 800, 1600, 3200, 6400};
constexpr uint16_t FLASH_NONE = 200;  // a flash level above this is no flash

struct still_rec {
  ae_capture_param cap;
};
still_rec st;
FW_BSS(st);

// The sensor's facts in the units of the exposure index.
struct sensor_facts {
  int32_t s;      // shutter steps per EV
  int32_t agc;    // AGC steps per EV
  int32_t k;      // shutter steps per AGC step
  int32_t agc_max, agc_min;
  int32_t t60, t50, t15, nsh;
};
sensor_facts facts() {
  uint16_t p[OV2710_DEFAULT_PARAMS] = {};
  ov2710_get_default_params(p);
  ov2710_agc_info gi{};
  ov2710_get_agc_info(&gi);
  sensor_facts f{};
  f.s = p[SENSOR_P_S] ? p[SENSOR_P_S] : 128;
  f.agc = gi.per_octave ? gi.per_octave : 16;
  f.k = f.s / f.agc ? f.s / f.agc : 1;
  f.agc_max = gi.highest_index;
  f.agc_min = 1;
  f.t60 = p[SENSOR_P_T60];
  f.t50 = p[SENSOR_P_T50];
  f.t15 = p[SENSOR_P_T15];
  f.nsh = p[SENSOR_P_NSH] ? p[SENSOR_P_NSH] : 2048;
  return f;
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
int32_t sh(const ae_info& e) { return static_cast<int16_t>(e.shutter_index); }
int32_t ag(const ae_info& e) { return static_cast<int16_t>(e.agc_index); }
void set(ae_info& e, int32_t shutter, int32_t agc) {
  e.shutter_index = static_cast<uint16_t>(shutter);
  e.agc_index = static_cast<uint16_t>(agc);
}

uint32_t iso_threshold(int k) { return get_le32(img_default() + ISO_THRESHOLDS_AT + 4 * k); }

// The still limits: the sensor's gain range, shutters from 1/15 s to the shortest.
void clamp_to_limits(ae_info& e, const sensor_facts& f) {
  set(e, clamp(sh(e), f.t15, f.nsh - 1), clamp(ag(e), f.agc_min, f.agc_max));
}

// With little light in the brightest tile and a shutter near the longest, less gain: a darker but
// quieter picture (the AGC index moves toward the upper limit, all the way at a tile luma of 10).
void low_light_move(ae_info& e, const sensor_facts& f) {
  const uint32_t tile = ae_max_tile();
  if (tile >= 30 || sh(e) >= f.t15 + f.s / 4) return;
  const int32_t m = tile <= 10 ? 20 : static_cast<int32_t>(30 - tile);
  set(e, sh(e), ag(e) + (f.agc_max - ag(e)) * m / 20);
}

}  // namespace

void ae_set_capture_param(const ae_capture_param* p) { st.cap = *p; }
ae_capture_param ae_get_capture_param() { return st.cap; }

void ae_iso_from_agc(ae_info* e) {
  const uint32_t agc = e->agc_index;
  if (agc >= iso_threshold(0)) {
    e->iso = ISO_OF[0];
    return;
  }
  for (int k = 0; k < 7; ++k) {
    const uint32_t hi = iso_threshold(k), lo = iso_threshold(k + 1);
    if (agc >= lo && agc < hi) {
      e->iso = static_cast<uint16_t>(ISO_OF[k + 1] -
                                     (agc - lo) * (ISO_OF[k + 1] - ISO_OF[k]) / (hi - lo));
      return;
    }
  }
  // Beyond the last threshold: the highest number the table names.
  e->iso = ISO_OF[7];
}

void ae_still_shutter_limits(ae_info* e) {
  const sensor_facts f = facts();
  int32_t s = sh(*e), a = ag(*e);
  const uint8_t rate = ae_flicker_rate();
  const int32_t longest = rate == 2 ? f.t50 : f.t60;
  if ((rate == 1 || rate == 2) && s < longest) {
    a -= (longest - s) / f.k;
    s = longest;
  }
  const int32_t strength = st.cap.trade <= 10 ? st.cap.trade : 0;
  if (a < f.agc_max && strength) {
    const int32_t d = strength * (f.agc_max - a) / 10;
    a += d;
    s -= d * f.k;
    if (s < f.t15) {
      a -= (f.t15 - s) / f.k;
      s = f.t15;
    }
    if (a < f.agc_min) {
      s -= (f.agc_min - a) * f.k;
      a = f.agc_min;
    }
  }
  set(*e, s, a);
}

void ae_still_banding(ae_info* e) {
  const uint8_t rate = ae_flicker_rate();
  if (rate != 1 && rate != 2) return;
  const sensor_facts f = facts();
  const int32_t b = rate == 2 ? f.t50 : f.t60;
  int32_t s = sh(*e), a = ag(*e);
  for (int32_t k = 0; k <= 3; ++k) {
    const int32_t lo = b - k * f.s, hi = lo + f.s;
    if (s > lo && s < hi) {
      a -= (hi - s) / f.k;  // a shorter shutter, more gain
      s = hi;
      break;
    }
  }
  const int32_t longest = b - 3 * f.s;
  while (a < f.agc_min && s - f.s >= longest) {
    s -= f.s;
    a += f.agc;
  }
  while (a > f.agc_max && s + f.s < f.nsh) {
    s += f.s;
    a -= f.agc;
  }
  if (a < f.agc_min) {
    s -= (f.agc_min - a) * f.k;
    a = f.agc_min;
  } else if (a > f.agc_max) {
    s += (a - f.agc_max) * f.k;
    a = f.agc_max;
  }
  set(*e, s, a);
}

void ae_still_fixed_iso(ae_info* e) {
  const uint8_t n = st.cap.fixed_iso;
  if (n < 1 || n > 8) return;
  const sensor_facts f = facts();
  const int32_t thr = static_cast<int32_t>(iso_threshold(n - 1));
  // Less gain (a larger AGC index) is made up by a longer shutter (a smaller shutter index).
  set(*e, sh(*e) - (thr - ag(*e)) * f.k, thr);
}

void ae_flash_exposure(ae_info* e) {
  const sensor_facts f = facts();
  const uint8_t* d = img_default();
  const int32_t flash_shutter = get_le16(d + FLASH_SHUTTER_AT);
  const int32_t flash_agc = ag(*e) + (sh(*e) - flash_shutter) / f.k;
  printk("----***** flash_agc_vlu = %3d *****----", static_cast<int>(flash_agc));
  uint32_t rows = d[FLASH_COUNT_AT];
  if (rows > FLASH_ROWS) rows = FLASH_ROWS;
  uint32_t row = rows ? rows - 1 : 0;
  for (uint32_t k = 0; k < rows; ++k)
    if (static_cast<int16_t>(get_le16(d + FLASH_THRESHOLDS_AT + 2 * k)) < flash_agc) {
      row = k;
      break;
    }
  const uint16_t level = rows ? get_le16(d + FLASH_LEVELS_AT + 2 * row) : 0;
  const int32_t offset = rows ? static_cast<int16_t>(get_le16(d + FLASH_OFFSETS_AT + 2 * row)) : 0;
  printk("----***** flash_vlu_tmp = %3d, flash_vlu = %3d*****----", static_cast<int>(row),
         static_cast<int>(level));
  set(*e, flash_shutter, flash_agc + offset);
  e->flash = level;
}

int ae_still_exposure(uint8_t mode, int32_t index, ae_info out[5]) {
  const sensor_facts f = facts();
  const ae_limits& lim = ae_get_limits();
  const int32_t i = clamp(index, 0, lim.still_max);
  // The shorter shutter of the two lines (the line in use on a tie); a line without exposure
  // there is not used.
  const ae_program_line& l0 = ae_line(0);
  const ae_program_line& l1 = ae_line(1);
  const int32_t s0 = l0.shutter[i], s1 = l1.shutter[i];
  int which = ae_line_in_use();
  if (s0 != s1) which = s0 > s1 ? 0 : 1;
  if (!ae_line(which).shutter[i]) which = which ? 0 : 1;
  const ae_program_line& l = ae_line(which);
  ae_info base{};
  base.ev_index = static_cast<uint16_t>(i);
  base.shutter_index = static_cast<uint16_t>(l.shutter[i]);
  base.agc_index = static_cast<uint16_t>(l.agc[i]);
  base.iris_index = static_cast<uint16_t>(l.iris[i]);
  base.dgain = static_cast<uint16_t>(l.dgain[i]);
  if (index < 0) {
    int32_t a = ag(base) + index * f.agc / f.s;
    set(base, sh(base), a < 1 ? 1 : a);
  }
  // A digital gain above unity goes into the analog gain: its 1/128-EV steps in AGC steps.
  if (base.dgain > 1024) {
    const int32_t steps = -ae_ev_delta(base.dgain, 1024);  // 1/S-EV steps above unity
    set(base, sh(base), ag(base) - steps * f.agc / f.s);
    base.dgain = 1024;
  }
  const uint8_t flash_mode = img_manual.preflash;
  const uint8_t level = st.cap.flash_level;
  const aeb_cfg& aeb = *reinterpret_cast<const aeb_cfg*>(img_st.aeb);
  const int shots = st.cap.bracketing && aeb.count ? (aeb.count > 5 ? 5 : aeb.count) : 1;
  for (int k = 0; k < 5; ++k) out[k] = base;
  if (st.cap.bracketing && aeb.count) {
    for (int k = 0; k < shots; ++k) {
      ae_info& e = out[k];
      set(e, sh(e), ag(e) + aeb.step[k] * f.agc / 32);
      ae_still_shutter_limits(&e);
      ae_still_banding(&e);
      ae_still_fixed_iso(&e);
      clamp_to_limits(e, f);
      ae_iso_from_agc(&e);
      low_light_move(e, f);
    }
    return shots;
  }
  ae_info& e = out[0];
  const bool flash = mode == IMG_MODE_PREFLASH || (flash_mode == 2 && level <= FLASH_NONE) ||
                     (flash_mode == 1 && level != 0);
  if (flash) ae_flash_exposure(&e);
  else ae_still_shutter_limits(&e);
  if (!flash || level == 0 || level > FLASH_NONE) {
    ae_still_banding(&e);
    ae_still_fixed_iso(&e);
  }
  clamp_to_limits(e, f);
  ae_iso_from_agc(&e);
  uint8_t low_light = 0;
  ae_dark_gain_lock(0, &low_light);
  if (low_light) low_light_move(e, f);
  for (int k = 1; k < 5; ++k) out[k] = e;
  return 1;
}
