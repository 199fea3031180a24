// The contrast auto-focus engine of lenses 64..127: a hill climb over the focus range on the
// focus value of the AF tiles, reversing on a fall beyond an adaptive threshold until the lens
// sub-type's count of reversals brackets the peak. Continuous search keeps live view sharp and
// watches for a scene change; the single search runs once and reports.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "image/af.h"
#include "image/img_state.h"
#include "printk.h"
#include "system.h"

namespace {

// Size of the sample ring; push() wraps its index at this count, so the oldest sample is
// overwritten.
constexpr int HISTORY = 128;
// Start value of the running minimum, set high so that the first ordinary sample replaces it.
constexpr uint32_t NO_MIN = 99999999;
// The statistics of an entry were taken where the lens stood one entry earlier.
constexpr int LAG = 0;

// One sample of the climb. A cleared slot has valid at 0, which push() tests before it trusts the
// position.
struct hist_entry {
  uint32_t fv, luma;
  int32_t pos;
  uint8_t valid;
};

// The search reads count_limit[0] as the reversals that end it, speed_table[0] as the base step
// and speeds[1] as the speed sent to the lens.
struct sub_type_params {
  uint32_t speed_const;
  uint16_t speeds[2];
  uint16_t speed_table[4];
  uint8_t step_factor[2];
  uint8_t count_limit[2];
  uint8_t frames;
};
constexpr sub_type_params PARAMS_AT{5000000, {200, 600}, {180, 300, 300, 600}, {2, 2}, {4, 4}, 3};
constexpr sub_type_params PARAMS_A{4500000, {20000, 300}, {180, 300, 180, 780}, {2, 4}, {3, 3}, 5};

// Tile masks per scan mode (1 = the tile counts), 8 x 5 tiles row by row: all, the middle, the
// centre block.
constexpr uint16_t MASK[3][AAA_AF_TILES] = {
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
     1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1,
     1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 1,
     1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

// The states of afh_run(): 0 starts a search afresh, 1 restarts the continuous one, 2 climbs, 5
// rests, 6 reports, 11 watches the scene, and 0x12 has no case of its own, so it falls to the
// default that clears busy.
struct afh_rec {
  uint8_t inited;
  sub_type_params p;
  int32_t near_end, far_end;  // positions: far_end < near_end
  uint8_t sub_type;
  uint8_t state, kept_state, single, scan_mode, result;
  int8_t dir;
  uint8_t reversals, near_hit, far_hit, settle;
  // prev_max has two uses: during a climb it is the peak of the leg before, and in the watch state
  // it is the reference that new focus values are compared with.
  uint32_t fv_max, fv_min, fv, prev_max, luma_ref;
  int32_t max_pos, max_pos_lag, rev_pos[2], scan_lo, scan_hi, target;
  uint32_t peak_window;
  uint8_t tracked, zooming;
  uint8_t curve;         // the focus curve below the peak at its zoom position
  uint16_t curve_frac;   // where the peak lies towards the next curve, 1/1024
  uint32_t watch_frames;
  uint32_t luma;
  hist_entry hist[HISTORY];
  int hist_at, hist_n;
};
afh_rec h;
FW_BSS(h);

// Integer square root, rounded down, found one result bit at a time from the top without division:
// 1296 gives 36 and 1300 gives 36 too.
uint32_t isqrt(uint32_t v) {
  uint32_t r = 0;
  for (uint32_t bit = 1u << 30; bit; bit >>= 2) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
  }
  return r;
}

void clear_search() {
  h.fv_max = 0;
  h.fv_min = NO_MIN;
  std::memset(h.hist, 0, sizeof h.hist);
  // One before the first slot, as push() advances the index before it writes.
  h.hist_at = -1;
  h.hist_n = 0;
}

void push(uint32_t fv, int32_t pos) {
  h.hist_at = (h.hist_at + 1) % HISTORY;
  h.hist[h.hist_at] = hist_entry{fv, h.luma, pos, 1};
  ++h.hist_n;
  if (fv > h.fv_max) {
    h.fv_max = fv;
    h.max_pos = pos;
    // Takes the entry before the newest, since the statistics belong to the previous lens
    // position. With samples at 100 and then 120 and the maximum in the second, max_pos is 120 but
    // max_pos_lag is 100. Adding 2 * HISTORY keeps the modulo operand positive when the index is
    // 0; the first sample has no predecessor and uses its own position.
    const hist_entry& e = h.hist[(h.hist_at - (LAG + 1) + 2 * HISTORY) % HISTORY];
    h.max_pos_lag = h.hist_n > LAG + 1 && e.valid ? e.pos : pos;
  }
  h.fv_min = std::min(h.fv_min, fv);
}

// Rests the search, then resumes in the state given. With 2 frames, two runs count down and a
// third clears the maximum and the history, so sampling resumes on the run after that.
void settle(uint8_t frames, uint8_t back) {
  h.settle = frames;
  h.kept_state = back;
  h.state = 5;
}

constexpr uint32_t CURVES = 6;
// Marks a curve that the lens code could not give; callers must test for it before doing
// arithmetic.
constexpr uint32_t NO_CURVE = 32765;

uint32_t curve_at(uint32_t i, uint32_t zoom) {
  uint32_t v = NO_CURVE;
  if (lens_calc_focus_pos(i, zoom, &v) != 0) return NO_CURVE;
  return v;
}

// The focus curves bracketing a position at a zoom position: the lower curve and the fraction
// towards the next one, kept so that a zoom move can follow it.
void keep_curve(int32_t pos, uint32_t zoom) {
  // Dropped first, so that a curve missing below leaves the peak untracked instead of keeping an
  // old one.
  h.tracked = 0;
  for (uint32_t i = 0; i + 1 < CURVES; ++i) {
    const uint32_t a = curve_at(i, zoom), b = curve_at(i + 1, zoom);
    if (a == NO_CURVE || b == NO_CURVE) break;
    const bool last = i + 2 == CURVES;
    // The last pair also takes positions beyond its upper curve, and the clamp below then pins
    // them to that curve.
    if (pos < static_cast<int32_t>(b) || last) {
      const int32_t span = static_cast<int32_t>(b) - static_cast<int32_t>(a);
      // With curves at 100 and 300, position 150 gives 50 * 1024 / 200 = 256, a quarter of the
      // way. Coinciding curves give 0 instead of a division by zero.
      const int32_t f = span ? (pos - static_cast<int32_t>(a)) * 1024 / span : 0;
      h.curve = static_cast<uint8_t>(i);
      h.curve_frac = static_cast<uint16_t>(std::clamp(f, 0, 1024));
      h.tracked = 1;
      return;
    }
  }
}

}  // namespace

// The reverse of keep_curve(): the kept fraction is applied to the same two curves at another zoom
// position. A fraction of 256 between 200 and 600 gives 300. Returns -1 if nothing is tracked or
// the lower curve is missing, and the lower curve itself if just the upper one is.
int32_t afh_target_position(uint32_t zoom) {
  if (!h.tracked) return -1;
  const uint32_t a = curve_at(h.curve, zoom), b = curve_at(h.curve + 1u, zoom);
  if (a == NO_CURVE) return -1;
  if (b == NO_CURVE) return static_cast<int32_t>(a);
  return static_cast<int32_t>(a) +
         (static_cast<int32_t>(b) - static_cast<int32_t>(a)) * h.curve_frac / 1024;
}

namespace {

void place_scan_range(int32_t start) {
  const int32_t step = h.p.speed_table[0];
  // The whole range unless the lens's sub-type keeps the search near the start.
  h.scan_lo = std::max(h.far_end, start - (h.single ? 60 : 45) * step);
  // With a base step of 180 the range reaches 5400 above the start, and below it 10800 for the
  // single search or 8100 for the continuous one, cut at the lens ends.
  h.scan_hi = std::min(h.near_end, start + 30 * step);
  // A range narrower than two base steps, as when the start lies at or past an end, leaves no room
  // to climb, so the whole travel is used.
  if (h.scan_hi - h.scan_lo < 2 * step) {
    h.scan_lo = h.far_end;
    h.scan_hi = h.near_end;
  }
}

void report(af_block* b) {
  b->busy = 0;
  b->result = h.result;
  // Result 2 means that no peak was bracketed. A peak that is too weak or a scene that is too dark
  // is not reported as in focus either. fv_max still holds the last leg here because state 6
  // follows the climb without a rest.
  b->in_focus = h.result != 2 && h.fv_max > 256 && h.luma > 2000 ? 1 : 0;
}

// One frame of the full search (both searches).
void full_search(af_block* b) {
  const int32_t cur = b->focus.position;
  // Stored before the threshold is worked out, so that the maximum already includes this frame.
  push(h.fv, cur);
  const uint32_t t = afh_threshold(h.fv_max);
  // The fall that counts as passing the peak: for a maximum of 10000 the threshold is 28, so 10000
  // * 28 / 1024 = 273. The minimum of 5 keeps noise on a flat scene from turning the lens.
  const uint32_t T = std::max<uint32_t>(h.fv_max * t / 1024, 5);
  // The first comparison keeps the unsigned difference from wrapping when the value is at its
  // maximum.
  if (h.fv_max > h.fv && h.fv_max - h.fv > T) {
    h.dir = static_cast<int8_t>(-h.dir);
    ++h.reversals;
    h.rev_pos[0] = h.rev_pos[1];
    h.rev_pos[1] = h.max_pos_lag;
    const uint32_t prev = h.prev_max;
    h.prev_max = h.fv_max;
    const uint8_t limit = h.p.count_limit[0];
    if (h.reversals < limit) {
      // The rest clears fv_max, so the next leg finds a peak of its own; the reversal count and
      // the peak positions carry over.
      settle(2, 2);
      return;
    }
    h.peak_window = 3 * static_cast<uint32_t>(std::abs(h.rev_pos[1] - h.rev_pos[0])) / 2;
    const bool one_end = (h.near_hit != 0) != (h.far_hit != 0);
    // The middle of the last two peaks, unless they are poor partners: when one end alone was hit,
    // or the earlier peak is below 85% of the last, the last peak is taken. Against 1000, a peak
    // of 800 is dropped and one of 900 is averaged in.
    h.target = one_end || prev * 100 < h.fv_max * 85 ? h.max_pos_lag
                                                        : (h.rev_pos[0] + h.rev_pos[1]) / 2;
    h.result = 1;
    // Ties the peak to the present zoom position, which afh_run() needs to hold focus while the
    // zoom moves.
    keep_curve(h.target, b->zoom.position);
    if (h.single) {
      printk("Peak found in SAF-FS(%d)!!  M1: %d, M2: %d, r: %d)", h.reversals, h.rev_pos[0],
             h.rev_pos[1], static_cast<int>(h.peak_window));
      printk("!!!!!!!! FOCUS point: %d, current point: %d, fv_max = %d", h.target, cur,
             static_cast<int>(h.fv_max));
    }
    h.state = 6;
    return;
  }
  // The step shrinks as the image gets sharper: from a base of 180, a maximum of 5000 gives 36 *
  // 180 / 70 = 92.
  const int32_t step = static_cast<int32_t>(afh_step_size(h.fv_max, h.p.speed_table[0]));
  int32_t next = cur + h.dir * step;
  if (next > h.scan_hi || next < h.scan_lo) {
    const bool near = next > h.scan_hi;
    (near ? h.near_hit : h.far_hit) = 1;
    if (h.single) printk(near ? "Detect NEAR Boundary (SAF: FS)" : "Detect FAR Boundary (SAF: FS)");
    else printk(near ? "Detect NEAR Boundary (CAF: FS)" : "Detect FAR Boundary (CAF: FS)");
    next = std::clamp(next, h.scan_lo, h.scan_hi);
    // Turning at an end does not count as a reversal, because no peak was passed.
    h.dir = static_cast<int8_t>(-h.dir);
    // Both ends were reached without enough reversals. A dim single search on sub-type 'A' may go
    // to a fixed curve; otherwise the search starts over on the centre block, and if it was
    // already using that block it gives up at the best position of the current leg.
    if (h.near_hit && h.far_hit) {
      uint32_t two_m = 0;
      if (h.single && h.sub_type == 'A' && img_st.exposure_option != 0 && h.luma < 2000 &&
          lens_calc_focus_pos(4, b->zoom.position, &two_m) == 0) {
        h.target = static_cast<int32_t>(two_m);
        h.result = 2;
        printk("NO peak found and DARK in SAF-FS(%d)!!", h.reversals);
        printk("!!!!!!!! GOTO 2m: %d, current point: %d, fv_max = %d", h.target, cur,
               static_cast<int>(h.fv_max));
        h.state = 6;
        return;
      }
      if (h.scan_mode != 2) {
        h.scan_mode = 2;
        h.near_hit = h.far_hit = 0;
        h.reversals = 0;
        clear_search();
      } else {
        h.target = h.max_pos_lag;
        h.result = 2;
        if (h.single) printk("NO peak found in SAF-FS(%d)!!", h.reversals);
        h.state = 6;
        return;
      }
    }
    h.target = next;
    settle(2, 2);
    return;
  }
  h.target = next;
}

}  // namespace

// Ids below 5 or above 127 have no engine; afh_init() refuses a lens that does not map to this
// one.
af_engine af_engine_for(uint8_t id) {
  if (id >= 64 && id <= 127) return AF_ENGINE_HI;
  if (id >= 5 && id <= 63) return AF_ENGINE_LO;
  return AF_ENGINE_NONE;
}

// The fall allowed, in 1/1024 of the maximum. The middle branch meets both constants: 2880 / 36 =
// 80 at 1296 and 2880 / 144 = 20 at 20736.
uint32_t afh_threshold(uint32_t fv) {
  if (fv <= 1296) return 80;
  if (fv < 20736) return 2880 / isqrt(fv);
  return 20;
}

// Goes from the full base at 1296 down to a third of it at 11664, whose root is 108, so there is
// no jump at either limit.
uint32_t afh_step_size(uint32_t fv, uint32_t base) {
  if (fv <= 1296) return base;
  if (fv < 11664) return 36 * base / isqrt(fv);
  return base / 3;
}

uint32_t afh_focus_value(const af_block& b) {
  const uint16_t* mask = MASK[std::min<uint8_t>(h.scan_mode, 2)];
  uint64_t n = 0, sum2 = 0, luma = 0;
  // Stops at the configured grid if that has fewer tiles than the mask.
  for (uint32_t i = 0; i < AAA_AF_TILES && i < uint32_t{b.tile.cols} * b.tile.rows; ++i) {
    if (!mask[i]) continue;
    ++n;
    sum2 += b.stat[i].fv2;
    luma += b.stat[i].luma;
  }
  // An empty grid or a tile without area gives 0 and leaves the stored luma as it was.
  if (!n || !b.tile.width || !b.tile.height) return 0;
  // Scales by tile area so that values from different tile sizes compare: 100 x 100 tiles give
  // 144.
  const uint64_t N = 1440000u / b.tile.height / b.tile.width;
  const uint64_t m = N * sum2 / (n * 100);
  h.luma = static_cast<uint32_t>(N * (luma / n) / 100);
  // Cubing sharpens the peak, as a doubled m gives eight times the value: 32 gives 1 and 64 gives
  // 8. Anything below 32 comes out as 0, and the top saturates.
  return static_cast<uint32_t>(std::min<uint64_t>((m * m * m) >> 15, 0xFFFFFFFFu));
}

uint8_t afh_state() { return h.state; }
uint8_t afh_single() { return h.single; }

int afh_init() {
  lens_info li{};
  lens_get_info(&li);
  if (af_engine_for(li.lens_id) != AF_ENGINE_HI) return -1;
  std::memset(&h, 0, sizeof h);
  h.inited = 1;
  h.sub_type = li.reserved;
  h.p = li.reserved == 'A' ? PARAMS_A : PARAMS_AT;
  h.far_end = li.focus_inf;
  h.near_end = li.focus_end;
  if (li.reserved == 'A') std::swap(h.far_end, h.near_end);
  // The clamps on the lens travel need the lower bound first, whatever order the lens reports.
  if (h.far_end > h.near_end) std::swap(h.far_end, h.near_end);
  h.dir = 1;
  clear_search();
  return 0;
}

int afh_run(af_block* b) {
  if (!h.inited) return -1;
  if (b->focus.status == 3 || b->zoom.status == 3) return 0;
  if (b->mode == 1 && b->mode_request == 4) {
    b->busy = 0;
    return 0;
  }
  // Measured ahead of the state machine, as both the climb and the watch read h.fv and h.luma.
  h.fv = afh_focus_value(*b);
  // While the zoom moves the continuous search follows the focus curve of its peak, and searches
  // again once the move ends.
  if (b->zoom.status != 0) {
    if (!h.single && h.tracked) {
      const int32_t t = afh_target_position(b->zoom.position);
      if (t >= 0) {
        h.target = std::clamp(t, h.far_end, h.near_end);
        b->focus_target = h.target;
        b->focus_speed = h.p.speeds[1];
      }
      // Makes the first run after the move start a new search. A single search does not set this
      // and carries on in its state.
      h.zooming = 1;
    }
    return 0;
  }
  if (h.zooming) {
    h.zooming = 0;
    h.state = 1;
  }
  if (b->mode == 1 && b->mode_request == 2 && !h.single) {
    h.single = 1;
    // State 0 rather than 1, since it also picks the tile mask and raises busy.
    h.state = 0;
  } else if (b->mode_request == 1 && h.single && h.state >= 6) {
    h.single = 0;
    h.state = 1;
  }
  const int32_t cur = b->focus.position;
  const int32_t before = h.target;
  switch (h.state) {
    case 0:
      // Range 0 measures the middle tiles, 1 all of them and anything else the centre block; the
      // continuous search begins with all.
      h.scan_mode = h.single ? (b->range == 0 ? 1 : b->range == 1 ? 0 : 2) : 0;
      h.reversals = h.near_hit = h.far_hit = 0;
      h.result = 0;
      h.prev_max = 0;
      clear_search();
      place_scan_range(cur);
      h.target = cur;
      b->busy = 1;
      h.state = 2;
      break;
    // Keeps the tile mask and the direction of the last search, unlike state 0.
    case 1:  // a new continuous search
      h.reversals = h.near_hit = h.far_hit = 0;
      h.result = 0;
      clear_search();
      place_scan_range(cur);
      h.state = 2;
      break;
    case 2:
      if (!b->fresh) break;
      if (cur > h.near_end || cur < h.far_end) {
        printk(cur > h.near_end ? (h.single ? "Out of NEAR Boundary (SAF)" : "Out of NEAR Boundary (CAF)")
                                : (h.single ? "Out of FAR Boundary (SAF)" : "Out of FAR Boundary (CAF)"));
        h.target = std::clamp(cur, h.far_end, h.near_end);
        // The continuous search goes back through state 1 to place its range around the new
        // position.
        h.state = h.single ? 2 : 1;
        break;
      }
      full_search(b);
      break;
    case 5:  // settle
      if (h.settle) {
        --h.settle;
        break;
      }
      h.state = h.kept_state;
      h.fv_max = 0;
      h.fv_min = NO_MIN;
      std::memset(h.hist, 0, sizeof h.hist);
      h.hist_n = 0;
      break;
    case 6:  // report; the continuous search watches the scene from here
      report(b);
      if (h.single) {
        h.state = 0x12;
      } else {
        h.luma_ref = h.luma;
        h.prev_max = h.fv_max;
        h.watch_frames = 0;
        h.state = 11;
      }
      break;
    case 11: {  // watch: a luminance or focus-value change starts a new search
      if (!b->fresh) break;
      const uint32_t ref = h.prev_max;
      // Change in percent of the smaller value; the 1 added avoids dividing by zero. From 200 to
      // 300 gives 10000 / 201 = 49, just short of a restart.
      const uint32_t dfv = (h.fv > ref ? h.fv - ref : ref - h.fv) * 100 / (std::min(h.fv, ref) + 1);
      const uint32_t dl =
          (h.luma > h.luma_ref ? h.luma - h.luma_ref : h.luma_ref - h.luma) * 100 / (std::min(h.luma, h.luma_ref) + 1);
      // The reference settles on the value at the peak once the lens reached it.
      if (++h.watch_frames < 4u * (b->frame_rate ? b->frame_rate : 30) / 30) {
        h.prev_max = h.fv;
        break;
      }
      // Luma restarts the search at any frame rate, the focus value from 30 fps up. Luma going
      // from 2000 to 2160 gives 7 and stays; 2200 gives 9 and restarts.
      if (dl > 7 || (b->frame_rate >= 30 && dfv > 50)) {
        h.state = 1;
        // A value above the reference keeps the direction, any other turns it round.
        h.dir = static_cast<int8_t>(h.fv > ref ? h.dir : -h.dir);
      }
      break;
    }
    default: b->busy = 0; break;
  }
  // Sent again on each run until the lens reports the target position, not just when the target
  // changes.
  if (h.target != before || h.target != cur) {
    b->focus_target = h.target;
    b->focus_speed = h.p.speeds[1];
  }
  return 0;
}
