// The lens focus calibration: at every measured zoom position the focus motor position of the
// sharpest picture, found by a coarse then a fine search of the mean focus value, and the focus
// curve interpolated from them into the site's data area. The motors are driven and the
// statistics read through the sensor image commands, as any other user of the pipeline does.
#include "image/lens_cal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "arch/le.h"
#include "ff.h"
#include "image/img_bpc.h"
#include "image/img_types.h"
#include "image/lens.h"
#include "kernel.h"
#include "mw/mw.h"
#include "printk.h"
#include "system.h"

namespace {

// Pointers and plain values travel through the same integer argument, so a command that takes a
// number gets it cast to a pointer first, as run_plan does with its 1.
int32_t img(uint32_t cmd, const void* a = nullptr, uintptr_t b = 0) {
  return AMP_sensor_img_cmd(cmd, reinterpret_cast<uintptr_t>(a), b);
}

enum : uint8_t { DIR_IN = 0, DIR_FAR = 1, DIR_NEAR = 2 };

// A motor stays still when a move cannot go further (at its end): the waits give up after this.
constexpr int WAIT_LIMIT_MS = 4000;

// Only starts the move and returns at once; callers follow it with one of the waits. The 8-byte
// record holds the direction in byte 0, the speed as a 16-bit word at 2 and the step count as a
// 32-bit word at 4, so a speed above 65535 would be cut.
void motor_move(uint32_t cmd, uint8_t dir, uint32_t speed, uint32_t steps) {
  uint8_t r[8] = {};
  r[0] = dir;
  put_le16(&r[2], static_cast<uint16_t>(speed));
  put_le32(&r[4], steps);
  img(cmd, r);
}
void focus_move(uint8_t dir, uint32_t speed, uint32_t pulses) {
  motor_move(0xB600089D, dir, speed, pulses);
}
void zoom_in(uint32_t speed, uint32_t steps) { motor_move(0xB6000896, DIR_IN, speed, steps); }

lens_focus_status focus_status() {
  lens_focus_status s{};
  img(0xB600089B, &s);
  return s;
}
lens_zoom_status zoom_status() {
  lens_zoom_status s{};
  img(0xB6000899, &s);
  return s;
}

// The 100 ms delay comes first so that a move just commanded has time to show in the status;
// otherwise the first poll could take a motor that has not started for one that has finished.
// Running into the limit is not reported.
void wait_idle() {
  dly_tsk(100);
  for (int t = 0; t < WAIT_LIMIT_MS; t += 2) {
    if (!zoom_status().status && !focus_status().status) return;
    dly_tsk(2);
  }
}

// The position must have left `from` as well as the status being clear, so `from` has to be read
// before the move is commanded. A move of no length, or one against the end, cannot meet this and
// costs the whole 4 s before the caller goes on.
void wait_focus(uint16_t from) {
  for (int t = 0; t < WAIT_LIMIT_MS; t += 2) {
    const lens_focus_status s = focus_status();
    if (!s.status && s.position != from) return;
    dly_tsk(2);
  }
}

// The zoom counterpart of wait_focus, with the same rule: take `from` before zoom_in is called.
void wait_zoom(uint16_t from) {
  for (int t = 0; t < WAIT_LIMIT_MS; t += 2) {
    const lens_zoom_status s = zoom_status();
    if (!s.status && s.position != from) return;
    dly_tsk(2);
  }
}

// The lens driver's control entry; its readings come back through the second argument's word.
int32_t lens_reading(uint32_t code) {
  uint32_t v = 0;
  lens_ctrl(code, 0);
  return static_cast<int32_t>(v);
}

// The procedures' differences (ids 6, 8/9, 10, 13).
struct lens_cal_plan {
  uint8_t first_move;  // 0 none, 1 far to the end, 2 far by 150 x the lens count
  // `coarse_pulses` is the length of one coarse step; `speed` serves both searches and the moves
  // back.
  uint32_t coarse_pulses, speed;
  // Added to the way back to the coarse peak, so that the fine search starts on the far side of it
  // and can climb over it.
  uint32_t coarse_back;
  uint32_t fine_pulses;
  // The most fine steps tried at one zoom position. With PLAN_8, 600 steps of 1 pulse cover 600
  // pulses at most.
  int fine_limit;
  int fine_top;  // a peak search beyond this position fails (0: none)
  bool fine_wait;
  // The same margin after the fine search; it sets where the coarse search of the next zoom
  // position begins.
  uint32_t fine_back;
  // On failure the index of the zoom position goes into the first data byte.
  bool zp_in_data;
  // `zoom_last` replaces `zoom_steps` for the move onto the last point. PLAN_10 makes ten moves of
  // 120 and one of 30, 1230 steps in all.
  uint32_t zoom_steps, zoom_last, zoom_speed;
  uint16_t second_word;
  uint8_t status;
};
constexpr int COARSE_LIMIT = 30;
// Each number is used twice by the search: as the rises needed in total and as the falls needed in
// a row.
constexpr int COARSE_RISES = 4, FINE_RISES = 6;
constexpr lens_cal_plan PLAN_6{0, 960, 0x3480, 0x780, 64, 450, 0, true, 0x1A40, false,
                               120, 50, 200, 0xFE, 2};
constexpr lens_cal_plan PLAN_8{1, 10, 600, 20, 1, 600, 0x352, true, 100, true,
                               96, 40, 600, 0xFC, 0};
constexpr lens_cal_plan PLAN_10{2, 10, 600, 20, 1, 600, 0, true, 100, true, 120, 30, 600, 0xFC, 0};

// One entry per zoom position, in the order they are measured. REF_6 is compared with the peak
// divided by 64, REF_8 with the peak position itself.
constexpr int16_t REF_6[LENS_CAL_ZOOM_POINTS] = {12, 16, 22, 28, 33, 39, 46, 52, 58, 65, 74, 76};
constexpr int16_t REF_8[LENS_CAL_ZOOM_POINTS] = {9,   81,  156, 237, 321, 407,
                                                 492, 569, 625, 639, 583, 531};

// One search towards near: a value above the maximum is a rise (its position kept), one below a
// fall; the search stops once `rises` rises were followed by that many falls in a row.
struct peak_search {
  uint32_t max = 0;
  int rises = 0, falls = 0;
  uint16_t peak = 0;
  bool found = false;
  // With `need` 4, readings 10, 20, 30, 40, 39, 38, 37, 36 give four rises and four falls, so the
  // search ends with the position of the 40 as the peak.
  void take(uint32_t fv, uint16_t pos, int need) {
    if (fv > max) {
      max = fv;
      ++rises;
      peak = pos;
    }
    // After a rise `max` equals `fv`, so a new maximum clears the falls, and so does a reading
    // that only equals it. A flat top therefore prolongs the search.
    if (fv < max) ++falls;
    else falls = 0;
    if (rises >= need && falls >= need) found = true;
  }
};

// Steps towards near, waits for the motor, and pairs the position read back with the mean focus
// value taken there. When the steps run out `*ok` is false and the returned position is merely the
// best so far, so callers must test `ok` first.
uint16_t peak_search_pass(const lens_cal_plan& p, uint32_t step, int limit, int need, bool fine,
                          bool* ok) {
  peak_search s;
  for (int i = 0; i < limit && !s.found; ++i) {
    const uint16_t from = focus_status().position;
    focus_move(DIR_NEAR, p.speed, step);
    wait_focus(from);
    if (fine && p.fine_wait) dly_tsk(120);
    const uint16_t at = focus_status().position;
    // Leaves before the sample is taken, so a position beyond the top can neither become the peak
    // nor complete the falls.
    if (fine && p.fine_top && at > p.fine_top) break;
    s.take(lens_cal_mean_fv(), at, need);
  }
  *ok = s.found;
  return s.peak;
}

// Far by `pulses`, never past the far end.
void move_back(uint32_t speed, uint32_t pulses) {
  // Position 0 is the far end, so the distance is capped by the present position: 60 pulses asked
  // for at position 30 become 30.
  const uint16_t from = focus_status().position;
  focus_move(DIR_FAR, speed, std::min<uint32_t>(pulses, from));
  wait_focus(from);
}

// Linear onto 126 points, 12 per segment; with `five_at_end` points 120..124 lie over the last
// segment in fifths.
void interpolate(const int32_t (&a)[LENS_CAL_ZOOM_POINTS], int16_t (&out)[LENS_CURVE_POINTS],
                 bool five_at_end) {
  for (int k = 0; k < LENS_CURVE_POINTS - 1; ++k) {
    // Point 30 gives segment 2 and offset 6, halfway between a[2] and a[3].
    int s = k / 12, f = k - 12 * s, div = 12;
    if (five_at_end && k >= 120) {
      s = 10;
      f = k - 120;
      div = 5;
    }
    out[k] = static_cast<int16_t>(a[s] + f * (a[s + 1] - a[s]) / div);
  }
  // Set outside the loop so that the curve ends exactly on the last measured value.
  out[LENS_CURVE_POINTS - 1] = static_cast<int16_t>(a[LENS_CAL_ZOOM_POINTS - 1]);
}

// Parks the motors, replaces the 3A control for the time of the measurement, then for each zoom
// position runs a coarse and a fine search, stores the deviation from the reference and zooms on.
// The curve is written only after every position succeeded; a failed search returns -1.
int run_plan(uint8_t id, const lens_cal_plan& p, uint8_t* data, uint16_t size) {
  const uint8_t init[12] = {};
  img(0xB6000890, init);
  wait_idle();
  aaa_ctrl saved{};
  // The control must be read before the zeroed record replaces it, since this copy is what goes
  // back at the end.
  img(0xB6000885, &saved);
  const aaa_ctrl off{};
  img(0xB6000857, &off);
  img(0xB6000852, reinterpret_cast<const void*>(uintptr_t{1}));
  lens_info li{};
  lens_get_info(&li);
  if (p.first_move == 1) {
    const uint16_t from = focus_status().position;
    // A lens that reports no focus range is sent 0xFFFF pulses instead.
    focus_move(DIR_FAR, 600, li.focus_range ? li.focus_range : 0xFFFF);
    wait_focus(from);
    wait_idle();
  } else if (p.first_move == 2) {
    const uint16_t from = focus_status().position;
    // At least one unit is taken, so that a count of 0 still moves 150 pulses.
    focus_move(DIR_FAR, 600, 150u * std::max<uint16_t>(li.focus_micro, 1));
    wait_focus(from);
    lens_reading(6);
  }
  int32_t a[LENS_CAL_ZOOM_POINTS] = {};
  int64_t reading1 = 0;
  for (int zp = 0; zp < LENS_CAL_ZOOM_POINTS; ++zp) {
    bool ok = false;
    uint16_t peak = peak_search_pass(p, p.coarse_pulses, COARSE_LIMIT, COARSE_RISES, false, &ok);
    if (!ok) {
      if (p.zp_in_data && data) data[0] = static_cast<uint8_t>(zp);
      printk("Lens calibration fail(coarse)(zp: %d)", zp);
      return -1;
    }
    // With PLAN_8, a coarse peak at 400 found while standing at 440 gives 40 + 20 = 60 pulses
    // back, to 380. The fine search then climbs over 400 in single pulses.
    move_back(p.speed, static_cast<uint32_t>(std::abs(focus_status().position - peak)) + p.coarse_back);
    dly_tsk(120);
    peak = peak_search_pass(p, p.fine_pulses, p.fine_limit, FINE_RISES, true, &ok);
    if (!ok) {
      if (p.zp_in_data && data) data[0] = static_cast<uint8_t>(zp);
      printk("Lens calibration fail(fine)(zp: %d)", zp);
      return -1;
    }
    const int32_t r2 = lens_reading(2);
    reading1 += lens_reading(1);
    // The shift by 6 brings the peak to units of 64 pulses, PLAN_6's fine step: a peak at 3200
    // counts as 50.
    if (id == 6) a[zp] = (peak >> 6) - r2 - REF_6[zp] - 0x89;
    else if (id == 8 || id == 9) a[zp] = peak - REF_8[zp] - 50;
    else {
      uint32_t curve = 0;
      lens_calc_focus_pos(0, zoom_status().position, &curve);
      // A curve result of 32765 is taken as no curve value, and the peak itself is then stored.
      a[zp] = peak - static_cast<int32_t>(curve == 32765 ? 0 : curve);
    }
    move_back(p.speed, static_cast<uint32_t>(std::abs(focus_status().position - peak)) + p.fine_back);
    if (zp < LENS_CAL_ZOOM_POINTS - 1) {
      const uint16_t z = zoom_status().position;
      zoom_in(p.zoom_speed, zp == LENS_CAL_ZOOM_POINTS - 2 ? p.zoom_last : p.zoom_steps);
      wait_zoom(z);
      dly_tsk(120);
    }
  }
  int16_t curve[LENS_CURVE_POINTS];
  interpolate(a, curve, id == 8 || id == 9);
  const size_t need = id == 6 ? 0x102 : 4 + 2 * LENS_CURVE_POINTS;
  // A size of 0 means the caller gave none: the length check is skipped and `need` bytes are
  // cleared.
  if (data && (size == 0 || size >= need)) {
    std::memset(data, 0, size ? size : need);
    // The data begin with the point count and the plan's second word; the signed 16-bit curve
    // points follow from byte 4.
    put_le16(data, LENS_CURVE_POINTS);
    put_le16(data + 2, p.second_word);
    for (int k = 0; k < LENS_CURVE_POINTS; ++k)
      put_le16(data + 4 + 2 * k, static_cast<uint16_t>(curve[k]));
    if (id == 6) put_le16(data + 2 * 0x100, static_cast<uint16_t>(reading1 / LENS_CAL_ZOOM_POINTS));
  }
  img(0xB6000857, &saved);
  img(0xB6000890, init);
  return 0;
}

// The common answer for a kind and lens pair that has no calibration: a 2 in the first data byte,
// if there are data, and -1.
int refuse(uint8_t* data) {
  if (data) data[0] = 2;
  return -1;
}

}  // namespace

uint32_t lens_cal_mean_fv() {
  // Head {tile width, height, columns, rows, count}, then 40 FV1, 40 FV2 and 40 luma words.
  uint8_t st[10 + 3 * 2 * AAA_AF_TILES] = {};
  img(0xB600087D, st);
  // The tile count comes from the statistics head and is capped, so the loop stays within the FV1
  // words and does not run on into FV2.
  const uint32_t n = std::min<uint32_t>(uint32_t{get_le16(&st[4])} * get_le16(&st[6]), AAA_AF_TILES);
  if (!n) return 0;
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += get_le16(&st[10 + 2 * i]);
  return sum / n;
}

// Chooses the procedure by calibration kind and lens id. Kind 1 is the focus calibration, kind 3
// the mechanical shutter; lenses 11 and 12 have entries of their own for whatever kind is asked.
int img_lens_calibrate(uint8_t kind, uint8_t* data, uint16_t size) {
  lens_info li{};
  lens_get_info(&li);
  const uint8_t id = li.lens_id;
  if (kind == 1) {
    switch (id) {
      case 6: return run_plan(id, PLAN_6, data, size);
      case 8:
      case 9: return run_plan(id, PLAN_8, data, size);
      case 10:
      case 13: return run_plan(id, PLAN_10, data, size);
      // Falls out of the switch rather than refusing, so that lenses 11 and 12 still reach their
      // own entries below with kind 1.
      default: break;
    }
  }
  if (kind == 3 && (id == 9 || id == 10 || id == 13)) return cal_mshutter_run(data, size);
  if (id == 11) return cal_aaa_site(kind, data, size);
  if (id == 12) return cal_af_lens_calibrate(kind, data, size);
  return refuse(data);
}

namespace {

constexpr int SHUTTER_STEPS = 5;
// Delay steps, each used from the deviation in percent at the same index of SHUTTER_THD. A picture
// 12 % off misses 30 and 15 but meets 10, so the delay moves by 200. The last threshold, 1 %, is
// also the limit for convergence.
constexpr uint16_t SHUTTER_STEP[SHUTTER_STEPS] = {800, 500, 200, 100, 50};
constexpr uint8_t SHUTTER_THD[SHUTTER_STEPS] = {30, 15, 10, 5, 1};
constexpr int SHUTTER_ITERATIONS = 20;
constexpr int RAW_TRIES = 50;  // a raw capture refused this often gives up

uint16_t mshutter_delay;
FW_BSS(mshutter_delay);

// An even start together with steps of two keeps the sampled pixels on one colour of the Bayer
// mosaic.
uint32_t even_up(uint32_t v) { return (v + 1) & ~1u; }

}  // namespace

// Sums one pixel of every 2x2 group in the middle of three raw frames and returns their scaled
// average. A capture that keeps failing, or a frame under 4x4, gives 0.
uint32_t cal_mshutter_measure(bool mechanical, bool save, uint16_t shutter, uint16_t delay) {
  uint64_t sums[3] = {};
  for (int k = 0; k < 3; ++k) {
    const uint16_t* f = nullptr;
    uint32_t w = 0, h = 0;
    uint8_t bayer = 0;
    if (mechanical) lens_shutter(1);
    int rc = -1;
    for (int t = 0; t < RAW_TRIES && rc != 0; ++t) {
      rc = img_raw.capture ? img_raw.capture(0, &f, &w, &h, &bayer) : -1;
      if (rc != 0) dly_tsk(80);
    }
    // Comes before the failure return, so the shutter is released on that path too.
    if (mechanical) lens_shutter(0);
    if (rc != 0 || !f || w < 4 || h < 4) return 0;
    // For a width of 4000 the region starts at 1400 and is 1200 wide, the middle 30 %.
    const uint32_t x0 = even_up(w * 35 / 100), y0 = even_up(h * 35 / 100);
    const uint32_t nw = w * 30 / 100, nh = h * 30 / 100;
    if (k == 0)
      printk("[~* M.SHUTTER CAL.*~] cal_luma_region: {start_x, start_y, #of_pixel, #of_line} = "
             "{%d, %d, %d, %d}",
             static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(nw), static_cast<int>(nh));
    if (save) {
      char name[64];
      if (mechanical)
        std::snprintf(name, sizeof name, "%c:\\M_%dx%d_sht%d_delay%d_%d.raw", 'd', static_cast<int>(w),
                      static_cast<int>(h), shutter, delay, k);
      else
        std::snprintf(name, sizeof name, "%c:\\E_%dx%d_sht%d_%d.raw", 'd', static_cast<int>(w),
                      static_cast<int>(h), shutter, k);
      if (FF_FILE* file = ff_fopen(name, "w")) {
        ff_fwrite(f, 2, size_t{w} * h, file);
        ff_fclose(file);
      }
    }
    for (uint32_t y = y0; y < y0 + nh && y < h; y += 2)
      for (uint32_t x = x0; x < x0 + nw && x < w; x += 2) sums[k] += f[size_t{y} * w + x];
  }
  // The average is not divided by the number of pixels, so two results can be compared only when
  // their frames have the same size.
  const uint64_t avg = ((sums[0] + sums[1] + sums[2]) / 65536) / 3;
  printk("[~* M.SHUTTER CAL.*~] frame = {0x%x, 0x%x, 0x%x}, average = 0x%x",
         static_cast<unsigned>(sums[0]), static_cast<unsigned>(sums[1]),
         static_cast<unsigned>(sums[2]), static_cast<unsigned>(avg));
  return static_cast<uint32_t>(avg);
}

// Tunes the shutter delay until frames taken with the mechanical shutter are as bright as a
// reference taken without it. `data` is input first (shutter, starting delay, save flag in byte 4)
// and is then overwritten with the result. Returns 0 when converged, -2 when the iterations run
// out, -3 for brightness or delay out of range.
int cal_mshutter_run(uint8_t* data, uint16_t size) {
  lens_info li{};
  lens_get_info(&li);
  if (!(li.capability & 4)) {
    printk("M.shutter calibration fail(%d) !!!  No M.shutter exists", -1);
    return -1;
  }
  if (!data) return -1;
  const uint16_t shutter = get_le16(data);
  int32_t delay = get_le16(data + 2);
  const bool save = data[4] == 1;
  const uint32_t ref = cal_mshutter_measure(false, save, shutter, 0);
  printk("[~* M.SHUTTER CAL.*~] target = 0x%x", static_cast<unsigned>(ref));
  printk("[~* M.SHUTTER CAL.*~] mshutter_enable_time = %d", static_cast<int>(delay));
  mshutter_delay = static_cast<uint16_t>(delay);
  // `rc` starts as -2, so simply running out of iterations reports that the delay did not
  // converge.
  int rc = -2, index = 0, sel = 0, prev_sel = -1, prev_dir = 0, dir = 0, iter = 0;
  uint32_t last = 0;
  for (iter = 1; iter <= SHUTTER_ITERATIONS; ++iter) {
    dly_tsk(2000);
    last = cal_mshutter_measure(true, save, shutter, static_cast<uint16_t>(delay));
    const uint32_t diff = last > ref ? last - ref : ref - last;
    printk("[~* M.SHUTTER CAL.*~] target = 0x%x, experiment_gr = 0x%x", static_cast<unsigned>(ref),
           static_cast<unsigned>(last));
    printk("[~* M.SHUTTER CAL.*~] diff_lum = %d ratio = %d delay_time:%d", static_cast<int>(diff),
           static_cast<int>(ref ? uint64_t{diff} * 100 / ref : 0), static_cast<int>(delay));
    dir = last > ref ? 1 : -1;
    // With a reference of 1000 the run is given up at 3000 and above or at 750 and below. A
    // reference of 0 ends here on the first round.
    if ((dir > 0 && diff >= 2 * uint64_t{ref}) || (dir < 0 && 4 * uint64_t{diff} >= ref)) {
      rc = -3;
      break;
    }
    if (uint64_t{diff} * 100 <= uint64_t{ref} * SHUTTER_THD[SHUTTER_STEPS - 1]) {
      rc = 0;
      break;
    }
    sel = SHUTTER_STEPS - 1;
    // Starts at `index`, so steps that have already proved too coarse are not chosen again.
    for (int i = index; i < SHUTTER_STEPS; ++i)
      if (uint64_t{diff} * 100 >= uint64_t{ref} * SHUTTER_THD[i]) {
        sel = i;
        break;
      }
    // Crossing the reference with the same step twice means that the goal lies within that step.
    // At the finest step this counts as success, even if the difference is still above 1 %.
    if (prev_dir && dir != prev_dir && sel == prev_sel) {
      if (index == SHUTTER_STEPS - 1) {
        rc = 0;
        break;
      }
      sel = ++index;
    }
    delay += dir * SHUTTER_STEP[sel];
    if (delay < 0) {
      rc = -3;
      break;
    }
    printk("#%d step_index:%d dir:%d curr_step:%d curr_thd:%d", iter, index, dir,
           SHUTTER_STEP[sel], SHUTTER_THD[sel]);
    prev_dir = dir;
    prev_sel = sel;
  }
  const size_t need = rc == 0 ? 6 : 12;
  if (size && size < need) return -1;
  std::memset(data, 0, size ? size : need);
  if (rc == 0) {
    printk("M.shutter calibration success(%d) !!!", iter);
    printk("delay_time:%d", static_cast<int>(delay));
    mshutter_delay = static_cast<uint16_t>(delay);
    // The reply is a status word, the number of payload bytes and the payload: here 1, 2 and the
    // 16-bit delay, after a failure 2, 8 and the two 32-bit brightness values.
    put_le16(data, 1);
    put_le16(data + 2, 2);
    put_le16(data + 4, static_cast<uint16_t>(delay));
    return 0;
  }
  printk(rc == -2 ? "M.shutter calibration fail(%d) !!!  Cannot converge"
                  : "M.shutter calibration fail(%d) !!!  Abnormal lighting",
         iter);
  printk("#%d target:%d experiment:%d step_index:%d dir:%d curr_step:%d curr_thd:%d", iter,
         static_cast<int>(ref), static_cast<int>(last), index, dir, SHUTTER_STEP[sel],
         SHUTTER_THD[sel]);
  put_le16(data, 2);
  put_le16(data + 2, 8);
  put_le32(data + 4, ref);
  put_le32(data + 8, last);
  return rc;
}

int cal_aaa_site(uint8_t kind, uint8_t* data, uint16_t size) {
  if (kind == 3) return cal_mshutter_run(data, size);
  return refuse(data);
}

// Kind 3 is accepted without any work and leaves the data as they are.
int cal_af_lens_calibrate(uint8_t kind, uint8_t* data, uint16_t) {
  if (kind == 3) return 0;
  return refuse(data);
}
