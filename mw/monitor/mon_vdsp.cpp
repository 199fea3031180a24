// The VDSP frame-rate monitor: at every VDSP interrupt it compares the encoder's timestamp, in
// audio-PLL ticks, with where the theoretical frame rate says it should be, and reports dropped,
// early and steadily biased frames by message and to the registered callbacks.
#include <array>
#include <cmath>
#include <limits>

#include "dsp/iav_msg.h"
#include "mon_priv.h"
#include "mw/monitor.h"
#include "printk.h"
#include "system.h"

namespace {

// Starts this monitor's log lines where the framework or the parameter code takes a prefix; the
// lines printed in step() spell it out themselves.
constexpr const char* PREFIX = "QOVA_FRMON_VDSP";
// Fills the interval until compute() has run for the first time: 2^32 - 1 ticks, the largest
// 32-bit count.
constexpr double UNSET = 4294967295.0;
// A grace of all ones in its 16 bits keeps step() from re-arming the "past validating" line.
constexpr uint16_t GRACE_NEVER = 0xFFFF;

}  // namespace

// code, field_mult and the two percentages are what users set; compute() turns them into interval
// and the thresholds, all in audio-PLL ticks. last_ts is the previous event's extended timestamp,
// with 0 meaning no baseline yet, and expected_ts is the ideal position of that previous event, so
// a punctual frame lies one interval beyond it.
struct VdspMon {
  std::array<uint8_t, 0x800> stack;
  mon::Base base;
  uint32_t clock;  // ticks per second
  uint32_t code;
  uint8_t field_mult;
  double interval, prev_interval;  // ticks
  uint16_t late_pct, bias_pct;
  uint32_t late_thr, prev_late_thr, bias_thr;  // ticks
  uint8_t change_pending;
  uint64_t last_ts;
  double expected_ts;
  uint32_t ref_time;  // ms
  uint32_t timeout;   // ms
  uint16_t grace;     // ms
  uint8_t grace_reported;
  uint8_t check_in_11;
  mon::Callbacks cbs;
};

extern VdspMon G_vdspmon;
VdspMon G_vdspmon;
FW_BSS(G_vdspmon);

namespace {

VdspMon& vm = G_vdspmon;

// A tick count that does not fit 32 bits saturates rather than wrapping to a small threshold.
uint32_t ticks_u32(double t) {
  // Written as a negated test so that a NaN gives 0 as well as zero and negative counts do.
  // Converting a double outside the 32-bit range would be undefined, hence the cap below.
  if (!(t > 0.0)) return 0;
  return t >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(t);
}

// Example: code 30 at 12288000 ticks per second gives an interval of 409600; with late_pct 200 and
// bias_pct 101 the thresholds are 819200 and 413696. It has to run again after a change of any of
// its inputs.
void compute() {
  vm.clock = mon::audio_clock();
  mon::Period p = mon::code_period(vm.code, false);
  // The top bit of the code halves the period: 30 with that bit set is 1/60 s, 204800 ticks.
  if (vm.code & 0x80000000u) p.den *= 2;
  // The surveillance pace replaces the period whatever the code says, so it comes after the
  // halving; field_mult still applies to it.
  if (mon::recorder_query(mon::REC_QUERY_SURVEILLANCE)) p = mon::SURVEILLANCE_PERIOD;
  vm.interval = p.ticks(vm.clock) * vm.field_mult;
  vm.late_thr = ticks_u32(vm.interval * vm.late_pct / 100.0);
  vm.bias_thr = ticks_u32(vm.interval * vm.bias_pct / 100.0);
}

// Frames per second for the log, 0 when there is no interval to divide by: 12288000 / 409600 is
// 30.
double frate(double interval) { return interval > 0.0 ? vm.clock / interval : 0.0; }
double ms_of(int64_t ticks) { return double(ticks) * 1000.0 / vm.clock; }

// Judges one event. The distance from expected_ts decides whether a frame is reported, while the
// gap to the last timestamp only words the message, so a small error in every frame is caught once
// its sum passes the threshold.
void step(uint32_t raw, bool timed_out) {
  if (timed_out) {
    vm.cbs.call(4);
    printk("QOVA_FRMON_VDSP: lost VDSP more than %d", static_cast<int>(vm.timeout));
    return;
  }
  const uint64_t ts = mon::extend_ts(vm.last_ts, raw);
  const uint32_t now = mon::now_ms();
  // The first event after VALIDATE, or a raw timestamp of 0, only sets the baseline: there is
  // nothing to measure it against yet.
  if (vm.last_ts == 0 || raw == 0) {
    vm.last_ts = ts;
    vm.expected_ts = double(ts);
    vm.ref_time = now;
    if (vm.grace != GRACE_NEVER) vm.grace_reported = 0;
    return;
  }
  // Logged once per baseline. The unsigned difference stays right when the millisecond count
  // wraps.
  if (!vm.grace_reported && now - vm.ref_time >= vm.grace) {
    printk("FRMON_VDSP: %dms past validating Vdsp monitor.", static_cast<int>(vm.grace));
    vm.grace_reported = 1;
  }
  const double diff = double(ts) - vm.expected_ts;
  double interval = vm.interval;
  uint32_t late_thr = vm.late_thr;
  // After a change of field_mult, frames made at the old length may still arrive. While diff lies
  // nearer to the old interval, the old interval and threshold apply; the first frame that is
  // nearer to the new one, or equally near to both, ends the transition.
  if (vm.change_pending) {
    if (std::fabs(diff - vm.prev_interval) < std::fabs(diff - vm.interval)) {
      interval = vm.prev_interval;
      late_thr = vm.prev_late_thr;
    } else {
      vm.change_pending = 0;
    }
  }
  // How far the latest gap alone departs from the interval, in whole ticks: positive when late,
  // negative when early.
  const auto off = static_cast<int64_t>(ts - vm.last_ts) - static_cast<int64_t>(interval);
  if (std::fabs(diff) > late_thr) {
    if (diff < 0) {
      vm.cbs.call(3);
      printk("QOVA_FRMON_VDSP: Frames arrived earlier than expected, theoretic frate: %ffrm/sec.",
             frate(interval));
      printk("QOVA_FRMON_VDSP: Latest VDSP was %lldticks early, which is %fms.",
             static_cast<long long>(-off), ms_of(-off));
    } else {
      vm.cbs.call(2);
      printk("QOVA_FRMON_VDSP: Dropped %d frame(s) in %dms, theoretic frate: %ffrm/sec.",
             static_cast<int>(vm.late_pct / 100) - 1, static_cast<int>(now - vm.ref_time),
             frate(interval));
      // A near-normal last gap means the delay built up over many frames. With the 409600-tick
      // interval and frames 1000 ticks long each, diff is 409600 + 1000k at frame k and passes
      // 819200 at k = 410; that gap of 410600 is below 413696, so it counts as biased and not as
      // one late frame.
      if (ts - vm.last_ts < vm.bias_thr)
        printk("QOVA_FRMON_VDSP: Latest VDSP was BIASED for %lldticks , which is %fms.",
               static_cast<long long>(off), ms_of(off));
      else
        printk("QOVA_FRMON_VDSP: Latest VDSP was %lldticks late, which is %fms.",
               static_cast<long long>(off), ms_of(off));
    }
    // Restarting from the actual timestamp keeps one disturbance from being reported again at each
    // following frame.
    vm.expected_ts = double(ts);
    vm.ref_time = now;
  } else {
    // The ideal position moves by exactly one interval, so larger deviations stay in the sum.
    // Those within 5 ticks are taken over, which puts expected_ts on ts itself: a steady 3 ticks
    // per frame never adds up to a report.
    vm.expected_ts += interval;
    const double jitter = diff - interval;
    if (jitter >= -5.0 && jitter <= 5.0) vm.expected_ts += jitter;
  }
  vm.last_ts = ts;
}

// The wait comes first, so a lost interrupt is reported even in recorder state 11, where
// timestamps are otherwise skipped unless check_in_11 is set.
void check() {
  if (mon::wait_irq(0xB0000024, 1, vm.timeout) != 0) {
    step(0, true);
    return;
  }
  if (!vm.check_in_11 && mon::recorder_query(mon::REC_QUERY_STATE) == 11) return;
  step(iav_get_encode_pts(), false);
}

// No sleep between passes: the interrupt wait in check() paces the task.
uint32_t period_ms() { return 0; }

constexpr mon::Skeleton SKELETON{"Framerate monitor (VDSP)", 35, PREFIX, check, period_ms};

void task(VP_INT) { mon::run(vm.base, SKELETON); }

int32_t init() {
  vm = VdspMon{};
  vm.clock = mon::DEFAULT_CLOCK;
  vm.code = 0xFFFFFFFF;
  vm.field_mult = 1;
  vm.interval = vm.prev_interval = UNSET;
  vm.late_thr = vm.prev_late_thr = vm.bias_thr = 0xFFFFFFFF;
  vm.late_pct = 200;
  vm.bias_pct = 101;
  vm.timeout = 1000;
  vm.grace = 3000;
  // Keeps the grace line quiet until a baseline re-arms it.
  vm.grace_reported = 1;
  return mon::start(vm.base, SKELETON, vm.stack, task);
}

int32_t set_param(uint32_t id, uint32_t value) {
  switch (id) {
    case MW_MON_PARAM_FRATE: vm.code = value; break;
    case MW_MON_PARAM_THRESHOLD: vm.late_pct = static_cast<uint16_t>(value); break;
    case MW_MON_PARAM_BIAS: vm.bias_pct = static_cast<uint16_t>(value); break;
    // The old interval and threshold are saved before compute() overwrites them. Setting the same
    // multiplier again changes nothing, so it cannot start a transition between equal intervals.
    case MW_MON_PARAM_FIELD_MULT: {
      const auto m = static_cast<uint8_t>(value);
      // Tested after the cut to 8 bits, so 256 is refused too.
      if (m == 0) return -1;  // no frame is ever zero intervals long
      if (m != vm.field_mult) {
        vm.prev_interval = vm.interval;
        vm.prev_late_thr = vm.late_thr;
        vm.change_pending = 1;
        vm.field_mult = m;
        compute();
      }
      return 0;
    }
    case MW_MON_PARAM_TIMEOUT: vm.timeout = value; return 0;
    case MW_MON_PARAM_GRACE: vm.grace = static_cast<uint16_t>(value); return 0;
    case MW_MON_PARAM_CHECK_IN_11: vm.check_in_11 = static_cast<uint8_t>(value); return 0;
    default: return mon::unknown_param(PREFIX, id);
  }
  // Only the rate and the two percentages get here; the other parameters do not enter the derived
  // values and return above.
  compute();
  return 0;
}

int32_t get_param(uint32_t id, uint32_t* value) {
  uint32_t v = 0;
  switch (id) {
    case MW_MON_PARAM_FRATE: v = vm.code; break;
    case MW_MON_PARAM_FIELD_MULT: v = vm.field_mult; break;
    case MW_MON_PARAM_THRESHOLD: v = vm.late_pct; break;
    case MW_MON_PARAM_BIAS: v = vm.bias_pct; break;
    case MW_MON_PARAM_TIMEOUT: v = vm.timeout; break;
    case MW_MON_PARAM_GRACE: v = vm.grace; break;
    case MW_MON_PARAM_CHECK_IN_11: v = vm.check_in_11; break;
    default: return mon::unknown_param(PREFIX, id);
  }
  return mon::give(value, v);
}

int32_t enable() { return mon::enable(vm.base, PREFIX); }
int32_t disable() { return mon::disable(vm.base, PREFIX); }

int32_t func(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case MW_MON_VALIDATE:
      // The audio clock may have changed since the interval was derived, and every tick value
      // depends on it.
      if (mon::audio_clock() != vm.clock) compute();
      // Cleared before VALID wakes the task, which runs above every user.
      vm.last_ts = 0;
      vm.expected_ts = 0.0;
      return mon::set_valid(vm.base, "QOVA_FRMON_VDSP set VALID flag error");
    case MW_MON_INVALIDATE:
      return mon::clear_valid(vm.base, "QOVA_FRMON_VDSP clear VALID flag error");
    case MW_MON_CB_REGISTER: return vm.cbs.add(reinterpret_cast<const mon_callback_t*>(arg));
    case MW_MON_CB_REMOVE: return vm.cbs.remove(reinterpret_cast<const mon_callback_t*>(arg));
    default: return mon::unknown_command(PREFIX, cmd);
  }
}

}  // namespace

// The leading :: is needed: inside this function plain "step" would name the namespace mon::step.
void mon::step::vdsp(uint32_t ts, bool timed_out) { ::step(ts, timed_out); }

const MW_MONITOR_DESC mw_vdsp_monitor{init, set_param, get_param, enable, disable, func};
