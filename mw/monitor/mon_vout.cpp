// The video-output monitor: during playback it compares how far the decoder's video timestamps
// and its audio clock moved over a number of output frames, keeps the running difference
// (AVDELTA, 90 kHz ticks) and trims the video output's PLL a step at a time against it.
#include <array>
#include <cstdlib>

#include "dsp/iav_msg.h"
#include "mon_priv.h"
#include "mw/display.h"
#include "mw/monitor.h"
#include "printk.h"
#include "rct.h"
#include "system.h"

namespace {

constexpr const char* PREFIX = "QOVA_FRMON_VOUT";
// The PLL scale is sign and magnitude, not two's complement: -255 is 0x800000FF.
constexpr uint32_t SIGN = 0x80000000u;
constexpr uint32_t TICKS_PER_MS = 90;

}  // namespace

// step() keeps the extended timestamps, the running avdelta and the scale; start_counter says how
// far the start-up has come, and tolerance stays fixed from its end until the next VALIDATE.
// initial_scale is the PLL setting found at VALIDATE, which INVALIDATE puts back.
struct VoutMon {
  std::array<uint8_t, 0x800> stack;
  mon::Base base;
  uint32_t timeout;        // ms per interrupt
  uint32_t per_tolerance;  // interrupts per check
  uint32_t tolerance_pct;
  uint32_t tolerance;  // ticks
  int32_t avdelta, prev_avdelta;
  uint32_t scale, step, initial_scale;
  uint32_t warn_ms;
  uint32_t paused;
  uint8_t start_counter;
  uint8_t scale_print, avdelta_print;
  uint8_t active;
  uint32_t last_vts_raw;
  uint64_t last_vts, last_clk;
};

extern VoutMon G_voutmon;
VoutMon G_voutmon;
FW_BSS(G_voutmon);

namespace {

VoutMon& om = G_voutmon;

// The scale as a signed number (bit 31 the sign, the rest the magnitude) and back.
int64_t scale_value(uint32_t s) { return s & SIGN ? -int64_t{s & ~SIGN} : int64_t{s}; }
// The inverse of scale_value() for magnitudes of up to 31 bits; higher bits are cut off. Example:
// 0x80000010 reads as -16, a step of 255 up makes 239, and that is written as 0xEF.
uint32_t scale_word(int64_t v) {
  const uint64_t mag = static_cast<uint64_t>(v < 0 ? -v : v) & ~SIGN;
  return static_cast<uint32_t>(mag) | (v < 0 ? SIGN : 0);
}

void step(uint32_t vts_raw, uint32_t clk_raw) {
  // The video timestamp wraps at 31 bits, the clock at 32.
  uint64_t vts = (om.last_vts & ~uint64_t{0x7FFFFFFF}) | (vts_raw & 0x7FFFFFFF);
  // A smaller value counts as a wrap only if the last one stood near the 31-bit limit; other
  // backward moves remain negative steps. Example: 0x7FFFFF00 followed by 0x100 becomes
  // 0x80000100, a step of 512 ticks.
  const uint32_t nib = om.last_vts_raw >> 28;
  if (om.start_counter && vts_raw < om.last_vts_raw && (nib == 7 || nib == 8))
    vts += uint64_t{1} << 31;
  const uint64_t clk = mon::extend_ts(om.last_clk, clk_raw);
  const int64_t vstep = static_cast<int64_t>(vts - om.last_vts);
  const int64_t cstep = static_cast<int64_t>(clk - om.last_clk);
  om.last_vts = vts;
  om.last_vts_raw = vts_raw;
  om.last_clk = clk;
  // Three samples only settle the baselines. The first has no predecessor, so its differences
  // against the zeroed values mean nothing.
  if (om.start_counter < 3) {
    ++om.start_counter;
    return;
  }
  // The fourth sample sets the tolerance as a share of one frame. With 120 frames at 60 per second
  // vstep is 180000 ticks; 50 percent of it over 120 frames is 750, half of a 1500-tick frame. A
  // new percentage thus takes effect after the next VALIDATE.
  if (om.start_counter == 3) {
    ++om.start_counter;
    const uint64_t per = om.per_tolerance ? om.per_tolerance : 1;
    om.tolerance = static_cast<uint32_t>(
        (static_cast<uint64_t>(vstep > 0 ? vstep : 0) * om.tolerance_pct / 100) / per);
  }
  // Positive when audio has moved further than video: a clock step of 180000 against a video step
  // of 179000 adds 1000.
  om.avdelta = static_cast<int32_t>(om.avdelta + (cstep - vstep));
  if (om.avdelta_print)
    printk("QOVA_FRMON_VOUT: AVDELTA = %dticks (1sec = 90000ticks)", static_cast<int>(om.avdelta));
  const int64_t mag = std::llabs(om.avdelta);
  // Trims only while the difference is outside the tolerance and still growing. With a tolerance
  // of 750, going from 600 to 800 moves the scale one step; falling to 780 next leaves it alone,
  // as the last trim is already working.
  if (mag > om.tolerance && mag > std::llabs(om.prev_avdelta)) {
    // Audio ahead: the video runs faster; video ahead: slower.
    const int64_t s = scale_value(om.scale) + (om.avdelta > 0 ? om.step : -int64_t{om.step});
    om.scale = scale_word(s);
    // Multiplied in 64 bits so that a long warn_ms cannot overflow; 1000 ms is 90000 ticks.
    const uint64_t limit = uint64_t{om.warn_ms} * TICKS_PER_MS;
    if (static_cast<uint64_t>(mag) > limit) {
      if (om.avdelta > 0)
        printk(
            "QOVA_FRMON_VOUT: Audio ahead for more than %u, AVDELTA = %dticks (1sec = 90000ticks)",
            om.warn_ms, static_cast<int>(om.avdelta));
      else
        printk(
            "QOVA_FRMON_VOUT: Video ahead for more than %u, AVDELTA = %dticks (1sec = 90000ticks)",
            om.warn_ms, static_cast<int>(om.avdelta));
    }
    rct_set_vout_pll_adjust(om.scale);
    if (om.scale_print) printk("QOVA_FRMON_VOUT: SCALE: 0x%x", om.scale);
  }
  // Kept on every measured pass, trimmed or not, so that growth is judged from one check to the
  // next.
  om.prev_avdelta = om.avdelta;
}

bool channel1_active() { return AMP_display_cmd(D1_CHECK_VOUT_STATE, 1, 0x10) > 0; }

void check() {
  // Asked anew at each check, so a change of the active output is followed from the next one.
  const uint32_t wait = channel1_active() ? mon::VOUT1_EVENTS : 0xB0000022;
  // Each interrupt has its own timeout, and a lost one drops the whole check without taking a
  // sample. The next sample then spans a longer stretch on both clocks alike.
  for (uint32_t i = 0; i < om.per_tolerance; ++i) {
    if (mon::wait_irq(wait, 1, om.timeout) != 0) {
      printk("QOVA_FRMON_VOUT: lost VOUT more than %d", static_cast<int>(om.timeout));
      return;
    }
  }
  // Tested after the waits because period_ms() is 0: returning before them would make a paused
  // monitor loop without a pause.
  if (!om.active || om.paused) return;
  uint32_t pc[2] = {};
  if (iav_get_pts_and_clock(pc) != 0) return;
  step(pc[0], pc[1]);
}

uint32_t period_ms() { return 0; }

constexpr mon::Skeleton SKELETON{"Framerate monitor (VOUT)", 35, PREFIX, check, period_ms};

void task(VP_INT) { mon::run(om.base, SKELETON); }

int32_t init() {
  om = VoutMon{};
  om.timeout = 1000;
  om.per_tolerance = 120;
  om.tolerance_pct = 50;
  om.step = 255;
  om.warn_ms = 1000;
  return mon::start(om.base, SKELETON, om.stack, task);
}

// Gives both set_param() and get_param() the word behind an id. The two print switches are single
// bytes and are handled by the callers before they come here.
uint32_t* field(uint32_t id) {
  switch (id) {
    case MW_MON_PARAM_SCALE_STEP: return &om.step;
    case MW_MON_PARAM_TIMEOUT: return &om.timeout;
    case MW_MON_PARAM_PER_TOLERANCE: return &om.per_tolerance;
    case MW_MON_PARAM_THRESHOLD: return &om.tolerance_pct;
    case MW_MON_PARAM_PAUSED: return &om.paused;
    default: return nullptr;
  }
}

int32_t set_param(uint32_t id, uint32_t value) {
  // The comma expression stores the value and returns 0.
  if (id == MW_MON_PARAM_SCALE_PRINT) return om.scale_print = static_cast<uint8_t>(value), 0;
  if (id == MW_MON_PARAM_AVDELTA_PRINT) return om.avdelta_print = static_cast<uint8_t>(value), 0;
  // A check after 0 interrupts would never wait for the output at all.
  if (id == MW_MON_PARAM_PER_TOLERANCE && value == 0) return -1;
  uint32_t* f = field(id);
  if (!f) return mon::unknown_param(PREFIX, id);
  *f = value;
  return 0;
}

int32_t get_param(uint32_t id, uint32_t* value) {
  uint32_t v = 0;
  if (id == MW_MON_PARAM_SCALE_PRINT) v = om.scale_print;
  else if (id == MW_MON_PARAM_AVDELTA_PRINT) v = om.avdelta_print;
  else if (const uint32_t* f = field(id)) v = *f;
  else return mon::unknown_param(PREFIX, id);
  return mon::give(value, v);
}

int32_t enable() { return mon::enable(om.base, PREFIX); }
int32_t disable() { return mon::disable(om.base, PREFIX); }

int32_t func(uint32_t cmd, uintptr_t) {
  switch (cmd) {
    case MW_MON_VALIDATE:
      // While paused, VALIDATE and INVALIDATE report success and touch nothing, so the baselines,
      // avdelta and the trimmed scale outlive the pause.
      if (om.paused) return 0;
      om.last_vts = om.last_clk = 0;
      om.last_vts_raw = 0;
      om.avdelta = om.prev_avdelta = 0;
      om.start_counter = 0;
      om.active = 1;
      // Trimming starts from the PLL's present setting, and the same value is kept for INVALIDATE
      // to restore.
      om.initial_scale = om.scale = rct_get_vout_pll_adjust();
      return mon::set_valid(om.base, "QOVA_FRMON_VOUT set VALID flag error");
    case MW_MON_INVALIDATE: {
      if (om.paused) return 0;
      const int32_t rc = mon::clear_valid(om.base, "QOVA_FRMON_VOUT clear VALID flag error");
      // Cleared even when clear_valid() fails, since check() tests it before sampling, and ahead
      // of restoring the PLL so that later checks leave the restored value alone.
      om.active = 0;
      rct_set_vout_pll_adjust(om.initial_scale);
      return rc;
    }
    default: return mon::unknown_command(PREFIX, cmd);
  }
}

}  // namespace

void mon::step::vout(uint32_t vts, uint32_t clk) { ::step(vts, clk); }

const MW_MONITOR_DESC mw_vout_monitor{init, set_param, get_param, enable, disable, func};
