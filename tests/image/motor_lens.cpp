// The rig's motor lens (see motor_lens.h). Motors run at their commanded speed in pulses per second
// of the board's clock and stop at their ends.
#include "motor_lens.h"

#include <algorithm>
#include <cstring>

#include "image/lens.h"
#include "kernel.h"
#include "sim/optics.h"

namespace {

// A move is stored as its two ends and its two times, and nothing ticks it along: the position is
// worked out from the clock whenever someone asks. Writing a new Motor therefore replaces the
// running move.
struct Motor {
  int from = 0, to = 0;
  uint64_t start = 0, end = 0;  // ms
  // Linear between the ends, with signed arithmetic so that a downward move works: 100 to 40 over
  // 100 ms reads 100 + (-60 * 50) / 100 = 70 halfway. From the end time on it is exactly the
  // target.
  int at(uint64_t now) const {
    if (now >= end || end == start) return to;
    return from + static_cast<int>((static_cast<int64_t>(to - from) * static_cast<int64_t>(now - start)) /
                                   static_cast<int64_t>(end - start));
  }
  bool busy(uint64_t now) const { return now < end; }
};

// The state behind both the test controls and the lens calls; fit() replaces it whole, so the
// counters and the iris value restart with each fitting.
struct Rig {
  bool fitted = false;
  motor_lens::Config c;
  Motor zoom, focus;
  uint32_t moves = 0, closes = 0;
  uint16_t iris = 0;
};
Rig rig;

// Even a move of no pulses reads busy for this long.
constexpr uint64_t MIN_MOVE_MS = 100;

// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return uint64_t{t.utime} << 32 | t.ltime;
}

// The simulated optics only know the position last handed over, so this has to run again while a
// motor is moving; the moves, the status reads and the frame hook do that.
void tell_optics() {
  const uint64_t t = now_ms();
  sim::video::set_lens_position(
      static_cast<int>(rig.zoom.at(t) * rig.c.zoom_scale),
      motor_lens::optics_position(rig.focus.at(t)));
}

// Starts from where the motor is now, so a new command during a move turns it round without a
// jump. A target beyond the travel is clamped and still answers 0.
int move(Motor& m, int target, uint32_t speed, int end) {
  const uint64_t t = now_ms();
  const int from = m.at(t);
  target = std::clamp(target, 0, end);
  // Speed 0 runs at one pulse per second, which keeps the division below defined.
  const uint32_t pps = speed ? speed : 1;
  // A move takes its pulses at the speed, and at least the motor's start and stop.
  const uint64_t run = (static_cast<uint64_t>(std::abs(target - from)) * 1000 + pps - 1) / pps;
  // The run time is rounded up: 601 pulses at 600 a second take 1002 ms, while 6 pulses would take
  // 10 ms and are raised to the minimum.
  m = Motor{from, target, t, t + std::max<uint64_t>(run, MIN_MOVE_MS)};
  ++rig.moves;
  tell_optics();
  return 0;
}

}  // namespace

namespace motor_lens {

// The configuration must be in place before tell_optics(), which scales both positions by it.
void fit(const Config& c) {
  rig = Rig{};
  rig.fitted = c.lens_id != LENS_ID_FIXED;
  rig.c = c;
  sim::video::set_lens_fitted(rig.fitted);
  tell_optics();
}
void remove() { fit(Config{}); }
int focus_pulses() { return rig.focus.at(now_ms()); }
int zoom_steps() { return rig.zoom.at(now_ms()); }
// Whole positions only: at 4 pulses per position, 7 pulses give 1. A setting of 0 counts as 1.
int optics_position(int pulses) { return pulses / std::max(1, rig.c.pulses_per_position); }
int in_focus_pulses(int zoom_step, double metres) {
  return sim::video::in_focus_position(static_cast<int>(zoom_step * rig.c.zoom_scale), metres) *
         std::max(1, rig.c.pulses_per_position);
}
// Counts commanded moves, including those that end where they began; stops are not counted.
uint32_t moves() { return rig.moves; }
uint32_t shutter_closes() { return rig.closes; }

}  // namespace motor_lens

// ---- the lens calls ----

void lens_get_info(lens_info* out) {
  std::memset(out, 0, sizeof *out);
  out->iris_current = rig.iris;
  if (!rig.fitted) {
    out->capability = 2;
    out->zoom_ratio = 1;
    out->lens_id = LENS_ID_FIXED;
    out->zoom_speed = 1;
    out->focus_speed = 1;
    return;
  }
  out->capability = rig.c.capability;
  out->reserved = rig.c.sub_type;
  out->zoom_ratio = 3;
  out->lens_id = rig.c.lens_id;
  out->shutter_delay = rig.c.shutter_delay;
  out->zoom_range = static_cast<uint16_t>(rig.c.zoom_end);
  out->zoom_wide = 0;
  out->zoom_tele = static_cast<uint16_t>(rig.c.zoom_end);
  out->zoom_speed = 600;
  // Held to what the 16-bit field can carry; moves are still limited by the full focus_end.
  out->focus_range = static_cast<uint16_t>(std::min(rig.c.focus_end, 0xFFFF));
  out->focus_inf = 0;
  out->focus_end = static_cast<uint16_t>(std::min(rig.c.focus_end, 0xFFFF));
  out->focus_speed = 600;
  out->focus_micro = static_cast<uint16_t>(std::max(1, rig.c.pulses_per_position));
}

int lens_init(const void*) {
  if (!rig.fitted) return -1;
  tell_optics();
  return 0;
}
int lens_park() { return rig.fitted ? 0 : -1; }
int lens_get_zoom_status(lens_zoom_status* out) {
  if (!rig.fitted) {
    *out = lens_zoom_status{500, 0, 0, 0, 0};
    return 0;
  }
  // One time for position and busy flag, so the two agree within a report.
  const uint64_t t = now_ms();
  tell_optics();
  *out = lens_zoom_status{500, static_cast<uint16_t>(rig.zoom.at(t)),
                          static_cast<uint16_t>(rig.zoom.to), 600,
                          static_cast<uint16_t>(rig.zoom.busy(t) ? 1 : 0)};
  return 0;
}
int lens_zoom_to(uint32_t position) {
  if (!rig.fitted) return -1;
  return move(rig.zoom, static_cast<int>(position), 600, rig.c.zoom_end);
}
int lens_zoom_in(uint32_t speed, uint32_t steps) {
  if (!rig.fitted) return -1;
  return move(rig.zoom, rig.zoom.at(now_ms()) + static_cast<int>(steps), speed, rig.c.zoom_end);
}
int lens_zoom_out(uint32_t speed, uint32_t steps) {
  if (!rig.fitted) return -1;
  return move(rig.zoom, rig.zoom.at(now_ms()) - static_cast<int>(steps), speed, rig.c.zoom_end);
}
int lens_zoom_stop() {
  if (!rig.fitted) return -1;
  const uint64_t t = now_ms();
  // Equal start and end times make the motor idle at once, with its present position as the
  // target.
  rig.zoom = Motor{rig.zoom.at(t), rig.zoom.at(t), t, t};
  return 0;
}
int lens_get_focus_status(lens_focus_status* out) {
  if (!rig.fitted) {
    *out = lens_focus_status{};
    return 0;
  }
  // A running focus motor reports 3, where the zoom status reports 1.
  const uint64_t t = now_ms();
  tell_optics();
  *out = lens_focus_status{static_cast<uint16_t>(rig.focus.at(t)),
                           static_cast<uint16_t>(rig.focus.to), 600,
                           static_cast<uint16_t>(rig.focus.busy(t) ? 3 : 0)};
  return 0;
}
int lens_focus_query(uint32_t) { return -1; }
int lens_focus_hook(uint32_t) { return -1; }
int lens_focus_to(int32_t position) {
  if (!rig.fitted) return -1;
  return move(rig.focus, position, 600, rig.c.focus_end);
}
// Far lowers the position, near raises it (towards the near end).
int lens_focus_far(uint32_t speed, uint32_t steps) {
  if (!rig.fitted) return -1;
  return move(rig.focus, rig.focus.at(now_ms()) - static_cast<int>(steps), speed, rig.c.focus_end);
}
int lens_focus_near(uint32_t speed, uint32_t steps) {
  if (!rig.fitted) return -1;
  return move(rig.focus, rig.focus.at(now_ms()) + static_cast<int>(steps), speed, rig.c.focus_end);
}
int lens_focus_stop() {
  if (!rig.fitted) return -1;
  const uint64_t t = now_ms();
  rig.focus = Motor{rig.focus.at(t), rig.focus.at(t), t, t};
  return 0;
}
// Curve i's focus position at a zoom position: the optics' in-focus position of subject
// distances 20 m, 10 m, 5 m, 3 m, 2 m, 1 m (curve 4 the 2 m position).
int lens_calc_focus_pos(uint32_t index, uint32_t value, uint32_t* out) {
  if (!rig.fitted) return -1;
  static constexpr double METRES[] = {20, 10, 5, 3, 2, 1};
  // An index past the table still writes a value along with the error; without a fitted lens the
  // output is left untouched.
  if (index >= 6) {
    *out = 32765;
    return -1;
  }
  *out = static_cast<uint32_t>(motor_lens::in_focus_pulses(static_cast<int>(value), METRES[index]));
  return 0;
}
int lens_read_record_stub(void*) { return -1; }
// These figures are fixed: a value given to lens_set_iris_value() shows up in lens_get_info()
// instead.
int lens_get_iris_status(uint16_t out[5]) {
  const uint16_t v[5] = {0, 0, 0, 360, 373};
  std::memcpy(out, v, sizeof v);
  return 0;
}
int lens_set_iris(uint32_t) { return -1; }
// Keeps the optics following a moving motor even when nobody polls its status.
void lens_frame_hook() {
  if (rig.fitted) tell_optics();
}
void lens_frame_rate_hook() {}
int lens_shutter(uint32_t close) {
  // Needs bit 2 of the capability: 6 has it, 3 is refused. Opening succeeds too but is not
  // counted.
  if (!rig.fitted || !(rig.c.capability & 4)) return -1;
  if (close) ++rig.closes;
  return 0;
}
int lens_set_iris_value(uint16_t value) {
  rig.iris = value;
  return 0;
}
void lens_hook(uint32_t, uint8_t) {}
void lens_ctrl(uint32_t, uint32_t) {}
void lens_get_mode(uint8_t out[5]) {
  const uint8_t v[5] = {0, 0, 1, 1, 0xFF};
  std::memcpy(out, v, sizeof v);
}
