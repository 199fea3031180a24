/*
 * Moves the sensor's capture window to steady the picture, steering by gyro samples when a gyro
 * type is configured and by the DSP's motion vectors otherwise. img_eis_init picks that source,
 * img_eis_mode_setup derives the windows, margins and rates from the sensor mode and zoom table,
 * and enabling or disabling only queues a transition. The stabiliser task carries the transition
 * out job by job, and otherwise feeds the algorithm with fresh input on every wake. The resulting
 * offset reaches the sensor through img_eis_capwin_ctrl. All of this shares ctl (switching), win
 * (geometry), eis (task data) and status (the copy for callers).
 */
#include <cstdlib>
#include <cstring>

#include "adc.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "dsp/dsp_cmd_idsp.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "arch/le.h"
#include "gpio.h"
#include "hwtimer.h"
#include "image/eis_algo.h"
#include "image/gyro_cal.h"
#include "image/img_dsp.h"
#include "image/img_dzoom.h"
#include "image/img_eis.h"
#include "image/img_mgr.h"
#include "image/img_param.h"
#include "image/img_slowshutter.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "image/lens.h"
#include "kernel.h"
#include "mw/mw.h"
#include "ov2710.h"
#include "printk.h"
#include "sysmem.h"
#include "vin.h"

namespace {

constexpr uint32_t REC_GET_STATE = 0xBA001203, REC_DIS = 0xBA001233, REC_UPDATE_ZOOM = 0xBA00122F;
constexpr uint32_t SAMPLES = 0x108;  // per ADC channel buffer
constexpr int DIS_TIMER = 2;
constexpr uint32_t DIS_TIMER_COUNT = 108000;
constexpr uint32_t TMR_CONTROL = TMR_BASE + 0x30;
// The first two are masks over the same bits as the last two: 0x09 is MSG_BAYER plus MSG_CAPWIN,
// while 0x18 holds MSG_CAPWIN but not MSG_BAYER. Bayer phases are therefore sent in gyro mode
// alone.
constexpr uint8_t MSG_GYRO = 0x09, MSG_DIS = 0x18, MSG_BAYER = 0x01, MSG_CAPWIN = 0x08;
// Stored in pending_frame once the delayed filter request has been made, so that img_eis_frame
// does not repeat it.
constexpr int32_t REQUEST_DONE = -100;

// One step of a transition. Its op must set state to JOB_DONE itself, otherwise eis_run_jobs calls
// the same op again on each pass and the transition does not end.
struct Job {
  uint8_t state;  // 2: done
  void (*op)(Job*);
};
constexpr uint8_t JOB_DONE = 2;

struct Rect {
  uint16_t x, y, w, h;
};

// Switching state. enable_req and disable_req are set by eis_start_transition and consumed by
// eis_run_jobs; running changes there, not at the moment of the request.
struct {
  uint8_t running, supported, mode, changing, enable_req, disable_req;
  uint8_t msg_bits;
  uint8_t period;
  uint8_t pending;
  int32_t pending_frame;
  Job jobs[3];
} ctl;

// Geometry. zoom is the window the zoom step asks for, stab the one the offsets are added to; they
// differ only when fixed is set.
struct {
  Rect zoom, stab;
  int32_t limit[2];  // Q8
  int32_t off[2];    // pixels
  int16_t off16[2];
  uint8_t fixed, released;
  int16_t last_step;
  uint8_t dis_countdown, gyro_ready, pin_a, pin_b;
  Rect readout;
  uint8_t sensor_type, sensor_mode;
  // For example, 30 frames a second give 256000 / 30 = 8533, about 33.3 ms.
  uint16_t period;  // 1/256 ms
  uint8_t spf, before, after, skip[2];
  int32_t min_margin[2];
  int8_t dir[2];
} win;

eis_status status;

struct {
  ID flag;  // transition done (bit 0)
  ID wake;  // the task's own
  uint8_t type;
  uint8_t ch[2];
  uint16_t* bufs;
  uint16_t* extra[2];
  adc_acq acq;
  int32_t xs[SAMPLES], ys[SAMPLES];
  uint8_t samples;
  eis_gyro_input gin;
  stab_env env;
  int32_t cell[2];
  int32_t base[2];
  int64_t cellk[2];
  uint8_t bin0, bin_cur;
  uint32_t settle_from;
  uint16_t settle;
  uint8_t log;
  adc_acq* log_acq;
  uint32_t logged;
  Rect target;
  uint8_t phase;
  int32_t prev_off[2];
  dis_mv_record mv;
  uint8_t rate;
  uint8_t slow_change;
} eis;

uint8_t table_byte(uint32_t at) { return img_default()[img_default_at::EIS_SELECT + at]; }

uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<uint32_t>(t.ltime);
}

// Fallback for when the sensor driver reports no rate. Every path returns a non-zero value, so its
// result can serve as a divisor.
uint8_t default_rate(uint8_t type, uint8_t mode) {
  if (type == 4) {
    if (mode <= 3 || mode == 8) return 30;
    if ((mode >= 4 && mode <= 7) || mode == 9) return 25;
    return mode == 10 ? 60 : mode == 11 ? 50 : 30;
  }
  if (type == 7) {
    if (mode == 0 || mode == 2 || mode == 3 || mode == 8) return 30;
    if (mode == 1 || mode == 10) return 60;
    if (mode == 5 || mode == 11) return 50;
    return 25;
  }
  if (type == 6) {
    if (mode == 1 || mode == 10) return 60;
    if (mode == 5 || mode == 11) return 50;
    if (mode == 6 || mode == 7 || mode == 9) return 25;
    return 30;
  }
  return 60;
}

// Prefers the rate in force, then the mode's nominal rate, then the table above.
uint8_t sensor_rate() {
  ov2710_status s{};
  ov2710_get_status(&s);
  const uint16_t r = s.cur_fps ? s.cur_fps : s.mode_fps;
  return static_cast<uint8_t>(r ? r : default_rate(win.sensor_type, win.sensor_mode));
}

const dzoom_table* zoom_table() { return img_dzoom_table(); }
int16_t zoom_step() { return img_dzoom_status_rec().cur_step; }
// Clamps the step into the table, so callers may pass any value; a missing or empty table gives an
// all-zero row, which callers must tolerate.
dzoom_step_t step_row(int32_t s) {
  const dzoom_table* t = zoom_table();
  if (!t || !t->count) return dzoom_step_t{};
  if (s < 0) s = 0;
  if (s >= t->count) s = t->count - 1;
  return t->row[s];
}
// Ratio between the pixel sizes of two binning levels: from level 2 down to 0 it is 1 << 2 = 4. A
// level equal to or above the base gives 1.
uint8_t factor_of(uint8_t b0, uint8_t b) { return static_cast<uint8_t>(b0 > b ? 1 << (b0 - b) : 1); }

// Rebuilds the algorithms' view of the world from the present state. It copies win.stab and
// win.limit, so eis_calc_capwin has to run first after a zoom or mode change.
void refresh_env() {
  stab_env& e = eis.env;
  const int16_t s = zoom_step();
  const dzoom_step_t r0 = step_row(0), r = step_row(s);
  e.rate = eis.rate ? eis.rate : 30;
  e.zoom_step = s;
  e.binning0 = r0.binning;
  e.binning = r.binning;
  // False during a transition, while the window is still on its way to its new place.
  e.integrate = ctl.running && !ctl.changing;
  e.frozen = 0;
  lens_info li{};
  lens_get_info(&li);
  lens_zoom_status z{};
  lens_get_zoom_status(&z);
  e.zoom_lens = li.capability & 1;
  e.zoom_busy = e.zoom_lens && z.status ? 1 : 0;
  e.focal = z.focal_length;
  e.stab_w = win.stab.w;
  e.stab_h = win.stab.h;
  e.mv_w = win.stab.w;
  e.mv_h = win.stab.h;
  e.limit[0] = win.limit[0];
  e.limit[1] = win.limit[1];
  e.cell[0] = eis.cell[0];
  e.cell[1] = eis.cell[1];
}

// The gyro-to-pixel scales at the binning of the current step.
void gyro_scales(uint8_t factor) {
  gyro_params p{};
  gyro_get_params(&p);
  eis.gin.K = 2010624;
  // cellk is 64 bits wide, which makes the whole product 64-bit before the division by 100.
  eis.gin.Ex = eis.cellk[0] * factor * p.w[gyro_param_at::SENSE_X] / 100;
  eis.gin.Ey = eis.cellk[1] * factor * p.w[gyro_param_at::SENSE_Y] / 100;
}

// Sets the ADC period and splits one frame's samples into those awaited before the algorithm runs
// and those awaited after it. At 30 frames a second, period 1, skip[0] 2 and skip[1] 1: F = 2, P =
// 33, spf = 33 - 2 = 31, before = 31 - 4 = 27 and after = 4. Above 60 frames a second F is 0 and
// the skips have no effect.
void sample_counts(uint8_t period) {
  if (!period) period = 5;
  ctl.period = period;
  adc_set_rate(period);
  adc_status a{};
  adc_get_status(&a);
  if (!a.enabled) adc_enable();  // the gyro needs the sampler, whoever else uses it
  const uint8_t rate = eis.rate ? eis.rate : 30;
  const int32_t F = 60 / rate, P = 1000 / rate;
  int32_t spf = (P - F * win.skip[1]) / period;
  if (spf < 1) spf = 1;
  if (spf > static_cast<int32_t>(SAMPLES)) spf = SAMPLES;
  // Kept at 1 or more, so the task has at least one new sample to wait for; spf is also at least
  // 1, hence after cannot go negative.
  int32_t before = spf - F * win.skip[0];
  if (before < 1) before = 1;
  win.spf = static_cast<uint8_t>(spf);
  win.before = static_cast<uint8_t>(before);
  win.after = static_cast<uint8_t>(spf - before);
  eis.samples = win.spf;
}

// The driver takes inclusive end coordinates, so a 1280 x 720 window at the origin ends at 1279,
// 719.
void set_vin(const Rect& r) {
  vin_set_window(r.x, r.y, r.x + r.w - 1u, r.y + r.h - 1u);
}

// The phase depends only on the parity of the window's start, so a move by an even number of
// pixels on both axes leaves it unchanged. Negative coordinates work too, since the low bit still
// gives the parity.
int bayer_phase(int32_t x, int32_t y) {
  const bool xo = x & 1, yo = y & 1;
  if (!xo && !yo) return 2;
  if (!xo && yo) return 1;
  if (xo && yo) return 3;
  return 0;
}

int eis_set_bayer_phase(int phase, bool send) {
  // Remembered even when nothing is sent or the DSP's operating mode refuses the command.
  eis.phase = static_cast<uint8_t>(phase);
  if (!send) return 0;
  if (iav_get_dsp_op_mode() != 0) {
    printk("Not enable dsp bayerpattern turbo command");
    return -1;
  }
  return img_dsp_nd_bayer(static_cast<uint32_t>(phase)) < 0 ? -1 : 0;
}

// The capture window as the DSP's no-delay slot takes it: the bad-pixel map's offset of the
// start, the map's stride, the size.
void eis_send_capwin(const Rect& r) {
  const dzoom_step_t s = step_row(zoom_step());
  const uint32_t line = s.col_size ? s.col_size : r.w;
  // The map holds one bit per pixel and its lines are rounded up to 32 bytes: 1920 pixels need 240
  // bytes and take 256. A start at x 160, y 54 then lies at 54 * 256 + 20 = 13844.
  const uint32_t stride = ((line / 8 + 31) / 32) * 32;
  const uint32_t words[4] = {r.y * stride + r.x / 8, stride, r.w, r.h};
  img_dsp_nd_bad_pixel(words);
}

// Derives both windows and the room for moves from the current zoom step. At step 0 the room is
// the window's own distance from the edge; at higher steps it is the smallest margin of the table,
// so the limit stays the same across steps of equal binning.
void eis_calc_capwin() {
  const int16_t step = zoom_step();
  const dzoom_step_t s = step_row(step), s0 = step_row(0);
  win.zoom = {s.start_x, s.start_y, s.cap_w, s.cap_h};
  int32_t mh = 0, mv = 0;
  if (!win.fixed) {
    win.stab = win.zoom;
    const int shift = s0.binning > s.binning ? s0.binning - s.binning : 0;
    if (step <= 0) {
      mh = s0.start_x + (win.sensor_type == 6 ? s0.col_start : 0);
      mv = s0.start_y;
    } else {
      // min_margin is kept in pixels of step 0's binning and is scaled back here: a margin of 40
      // with one level less binning becomes 80, which is a limit of 80 * 256 = 20480.
      mh = (win.min_margin[0] << shift) + (win.sensor_type == 6 ? s0.col_start : 0);
      mv = win.sensor_type == 6 ? win.min_margin[1] : win.min_margin[1] << shift;
    }
  } else {
    // A fixed window has no spare sensor area around it, so the margin is cut out of the picture
    // itself.
    uint16_t r[4];
    const uint16_t z[4] = {s.start_x, s.start_y, s.cap_w, s.cap_h};
    int32_t m[2];
    eis_fixed_margin_window(z, r, m);
    win.stab = {r[0], r[1], r[2], r[3]};
    mh = m[0];
    mv = m[1];
  }
  win.limit[0] = mh * 256;
  win.limit[1] = mv * 256;
  eis.bin_cur = s.binning;
  // The gyro scales contain the binning factor and would be off by powers of two if they were not
  // renewed with the step.
  if (ctl.mode) gyro_scales(factor_of(s0.binning, s.binning));
  win.last_step = step;
}

// ---- the transition's jobs, one a task pass ----

void job_dsp_window(Job* j) {
  if (win.fixed || win.released) AMP_recorder_cmd(REC_UPDATE_ZOOM, 0, 0);
  j->state = JOB_DONE;
}
void job_idle(Job* j) { j->state = JOB_DONE; }
// The Bayer phase and the bad-pixel window follow the sensor window, because both depend on where
// it starts. Each goes out only if its no-delay message was switched on.
void job_vin_window(Job* j) {
  const Rect& t = eis.target;
  set_vin(t);
  if (ctl.msg_bits & MSG_BAYER) eis_set_bayer_phase(bayer_phase(t.x, t.y), true);
  if (ctl.msg_bits & MSG_CAPWIN) eis_send_capwin(t);
  j->state = JOB_DONE;
}

void set_mctf(uint8_t coherence, uint8_t selection) {
  iav_mctf_rec r{{0x40, 0x6E, 0xAA, 0xD2}, {6, 6, 8, 8}, {50, 50, 45, 40}, coherence,
                 {0x20, 0x27, 0x2E, 0x36}, selection};
  img_dsp_gate() ? dsp_mctf_strength_parameters_setup(&r) : -1;
}

// Queues a switch and returns; the task completes it in eis_run_jobs. The target window is chosen
// here, after eis_calc_capwin has brought the windows up to the current zoom step.
void eis_start_transition(uint8_t on) {
  eis_calc_capwin();
  ctl.jobs[0] = {0, job_dsp_window};
  ctl.jobs[1] = {0, job_idle};
  ctl.jobs[2] = {0, job_vin_window};
  // Marks the first n jobs as finished so that they are skipped. With all three skipped, the next
  // pass goes straight to the final flag changes.
  const auto done_ahead = [](int n) {
    for (int i = 0; i < n; ++i) ctl.jobs[i].state = JOB_DONE;
  };
  if (!on) {
    if (win.fixed) {
      eis.target = win.zoom;
    } else if (win.released) {
      eis.target = win.readout;
    } else {
      eis.target = win.zoom;
      if (ctl.mode) done_ahead(2);
    }
  } else {
    eis.target = win.stab;
    const bool dis_off = ctl.mode == 0 && !ctl.running;
    if (win.fixed) {
      if (dis_off && ctl.pending) done_ahead(3);
    } else if (win.released) {
      win.released = 0;
    } else if (!dis_off || ctl.pending) {
      done_ahead(3);
    }
  }
  if (on) ctl.enable_req = 1;
  else ctl.disable_req = 1;
  ctl.changing = 1;
  status.transition = 1;
  // clr_flg ANDs the pattern in, so this clears bit 0 alone. A bit left set by an earlier
  // transition that nobody awaited would otherwise release the next waiter at once.
  clr_flg(eis.flag, ~FLGPTN{1});
}

// Runs at most one job per call and finishes the switch on the call after the last one: three open
// jobs take four passes, none takes one.
void eis_run_jobs() {
  if (!ctl.changing) return;
  for (Job& j : ctl.jobs)
    if (j.state != JOB_DONE) {
      j.op(&j);
      return;
    }
  if (ctl.enable_req) {
    ctl.running = 1;
    status.running = 1;
    ctl.enable_req = 0;
    // Cleared only now, since eis_start_transition still reads it to decide which jobs to skip.
    ctl.pending = 0;
    set_mctf(3, 0xF7);
  }
  if (ctl.disable_req) {
    ctl.running = 0;
    ctl.disable_req = 0;
    status.running = 0;
  }
  ctl.changing = 0;
  status.transition = 0;
  // Set last, so that a woken waiter finds running and changing already settled.
  set_flg(eis.flag, 1);
}

// Recomputes the windows once per zoom step; eis_calc_capwin records the step in last_step. With a
// fixed window the change also ends stabilisation at once, without a transition, so callers must
// test running again afterwards.
void zoom_follow() {
  const int16_t s = zoom_step();
  if (s == win.last_step) return;
  eis_calc_capwin();
  if (win.fixed) {
    ctl.running = 0;
    status.running = 0;
  }
}

// Returns at once if no transition is under way. It must not be called from the task that runs
// eis_run_jobs, because that task is the one that sets the flag.
void wait_transition() {
  if (!eis.flag || !ctl.changing) return;
  FLGPTN p = 0;
  wai_flg(eis.flag, 1, TWF_ORW, &p);
}

}  // namespace

// ---- the status and its small setters ----

int img_get_eis_status(eis_status* out) {
  *out = status;
  gyro_info g{};
  gyro_get_info(&g);
  const uint8_t type = g.b[gyro_at::TYPE];
  out->gyro = type != GYRO_TYPE_NONE && type != 0 ? 1 : 0;
  return 0;
}

// Has to be called before img_eis_init, which leaves everything unset but the job list while this
// value is 0.
void img_eis_set_state(uint8_t supported) { ctl.supported = supported; }
uint8_t img_eis_get_state() { return ctl.supported; }
void img_eis_set_request(uint8_t pending, int32_t frame) {
  ctl.pending = pending;
  ctl.pending_frame = frame;
}
void img_eis_get_request(uint8_t* pending, int32_t* frame) {
  if (pending) *pending = ctl.pending;
  if (frame) *frame = ctl.pending_frame;
}
int eis_get_min_margin(int32_t out[2]) {
  out[0] = win.min_margin[0];
  out[1] = win.min_margin[1];
  return 0;
}
// The pointer is kept and written to by the task, so the caller's buffers must stay valid while
// logging is on. A null pointer or any value of on but 1 switches it off.
void img_eis_set_log(uint8_t on, adc_acq* acq) {
  eis.log = on == 1 && acq;
  eis.log_acq = acq;
  eis.logged = 0;
}
ID img_eis_flag() { return eis.flag; }
uint8_t img_eis_running() { return ctl.running; }

// Forces the upper four bits of selection, so 7 is sent as 0xF7. Returns -1 without sending when
// the DSP gate is closed.
int eis_set_mctf_strength(uint8_t coherence, uint8_t selection) {
  iav_mctf_rec r{{0x40, 0x6E, 0xAA, 0xD2}, {6, 6, 8, 8}, {50, 50, 45, 40}, coherence,
                 {0x20, 0x27, 0x2E, 0x36}, static_cast<uint8_t>(selection | 0xF0)};
  return img_dsp_gate() ? dsp_mctf_strength_parameters_setup(&r) : -1;
}

// Switches on the no-delay messages that suit the mode. If the DSP refuses, the bits are cleared,
// and the senders that test msg_bits stay quiet.
int eis_enable_dsp_msgs(uint8_t on) {
  if (!ctl.supported || !eis.flag) return 0;
  const uint8_t mask = ctl.mode ? MSG_GYRO : MSG_DIS;
  if (on) {
    if (img_dsp_no_delay_on(mask & 0x0F) < 0) {
      ctl.msg_bits = static_cast<uint8_t>(ctl.msg_bits & ~mask);
    } else {
      ctl.msg_bits |= mask;
      // 2 is what bayer_phase gives for a start at even coordinates.
      if (ctl.mode) eis_set_bayer_phase(2, true);
    }
  } else {
    img_dsp_no_delay_off(mask & 0x0F);
    ctl.msg_bits = static_cast<uint8_t>(ctl.msg_bits & ~mask);
  }
  status.msg_bits = ctl.msg_bits;
  return 0;
}

// ---- initialisation and the per-mode set-up ----

void img_eis_reset() {
  ctl = {};
  win = {};
  status = eis_status{};
  eis = {};
  stab_reset();
}

// May be called again: the sample buffers and the event flag are created only if absent. supported
// is carried across the clearing because it comes from outside.
void img_eis_init() {
  const uint8_t supported = ctl.supported;
  std::memset(&ctl, 0, sizeof ctl);
  status = eis_status{};
  for (Job& j : ctl.jobs) j = {JOB_DONE, job_idle};
  ctl.supported = supported;
  if (!supported) return;
  win.off[0] = win.off[1] = 0;
  ov2710_info info{};
  ov2710_get_info(&info);
  gyro_info g{};
  gyro_get_info(&g);
  eis.type = g.b[gyro_at::TYPE];
  // This sensor's information carries no cell size.
  eis.cell[0] = eis.cell[1] = 0;
  // With a cell of 100, cellk becomes 18432000, and the division by 100 in gyro_scales leaves
  // 184320 times the factor and the sensitivity.
  if (!eis.cell[0] || !eis.cell[1]) {
    eis.cell[0] = eis.cell[1] = 100;
    printk("----- img_eis_init: sensor cell size is not correct! -----\n");
  }
  win.sensor_type = info.head[1];
  if (eis.type == 0) {
    ctl.mode = 0;
    win.gyro_ready = 1;
    win.dir[0] = win.dir[1] = 1;
  } else {
    ctl.mode = 1;
    if (!eis.bufs) {
      void* a = nullptr;
      void* raw = nullptr;
      void* b = nullptr;
      void* c = nullptr;
      // 0x840 bytes are four times SAMPLES 16-bit values, so ADC_CHANNELS may not exceed 4 without
      // enlarging the first buffer. On failure the function leaves before the event flag is
      // created; on a first init eis.flag then stays 0 and enabling does nothing.
      if (get_align_buf(&a, &raw, 0x840, 8, 1) != 0 || get_align_buf(&b, &raw, 0x210, 8, 1) != 0 ||
          get_align_buf(&c, &raw, 0x210, 8, 1) != 0) {
        printk("----- img_eis_init: memory allocate fail! -----\n");
        return;
      }
      eis.bufs = static_cast<uint16_t*>(a);
      eis.extra[0] = static_cast<uint16_t*>(b);
      eis.extra[1] = static_cast<uint16_t*>(c);
    }
    for (unsigned i = 0; i < ADC_CHANNELS; ++i)
      eis.acq.ch[i] = {eis.bufs + SAMPLES * i, SAMPLES, 0, 0};
    // Little-endian word: bits 8 to 10 and 12 to 14 name the X and Y channels, bits 11 and 15
    // their signs. 0x1A00 gives X on channel 2 with sign +1 and Y on channel 1 with sign -1.
    const uint16_t cfg = static_cast<uint16_t>(g.b[gyro_at::CONFIG] | g.b[gyro_at::CONFIG + 1] << 8);
    eis.ch[0] = static_cast<uint8_t>((cfg >> 8) & 7) % ADC_CHANNELS;
    eis.ch[1] = static_cast<uint8_t>((cfg >> 12) & 7) % ADC_CHANNELS;
    win.dir[0] = cfg & 0x0800 ? 1 : -1;
    win.dir[1] = cfg & 0x8000 ? 1 : -1;
    win.pin_a = g.b[3];
    win.pin_b = g.b[4];
    if (cfg & 2) gpio_config(win.pin_a, 1), gpio_set(win.pin_a);
    if (cfg & 1) gpio_config(win.pin_b, 1), gpio_set(win.pin_b);
    eis.settle = static_cast<uint16_t>(g.b[0x16] | g.b[0x17] << 8);
    eis.settle_from = now_ms();
    eis.cellk[0] = int64_t{eis.cell[0]} * 0x2D000;
    eis.cellk[1] = int64_t{eis.cell[1]} * 0x2D000;
    const uint8_t* rec = gyro_params_record();
    init_gyro_params(1, rec);
    init_gyro_params(0, rec);
    int32_t* p = gyro_params_words();
    // The count is passed by address, so a later sample_counts is visible through gin without
    // filling it in again.
    eis.gin.samples = &eis.samples;
    eis.gin.x = eis.xs;
    eis.gin.y = eis.ys;
    eis.gin.bias = p + gyro_param_at::MEAN_X;  // mean X, mean Y, dead band X, dead band Y
  }
  eis.base[0] = eis.cell[0] * 256;
  eis.base[1] = eis.cell[1] * 256;
  if (!eis.flag) {
    // TA_WMUL lets several tasks wait for the same transition. If creation fails the ID stays 0,
    // which the enable and disable paths treat as not available.
    const T_CFLG f{TA_WMUL | TA_CLR, 0};
    const ER_ID id = acre_flg(&f);
    eis.flag = id > 0 ? id : 0;
  }
}

// Has to follow every change of sensor mode, since the rate, margins, limits and windows are all
// derived from it.
void img_eis_mode_setup() {
  if (!ctl.supported) return;
  ov2710_status s{};
  ov2710_get_status(&s);
  win.sensor_mode = s.mode;
  const dzoom_step_t r0 = step_row(0), cur = step_row(zoom_step());
  const uint8_t t = win.sensor_type, m = win.sensor_mode;
  const auto set = [](uint16_t x, uint16_t y, uint16_t w, uint16_t h) { win.readout = {x, y, w, h}; };
  if (t == 4 || t == 7) {
    if (m == 0) set(0, 0, 1920, 1080);
    else if (m == 1 || m == 2 || m == 5 || m == 6 || m == 10 || m == 11)
      (t == 4 && m >= 10) ? set(0, 0, 960, 540) : set(0, 0, 1280, 720);
    else if (m == 3 || m == 7) set(160, 0, 960, 720);
    else if (m == 4) set(96, 54, 1728, 972);
  } else if (t == 6) {
    if (m == 1 || m == 2 || m == 5 || m == 6 || m == 10 || m == 11) set(2, 46, 1280, 720);
    else if (m == 3 || m == 7) set(162, 46, 960, 720);
  } else {
    // A sensor outside the table keeps the read-out its zoom row names.
    set(cur.col_start, cur.row_start, cur.col_size ? cur.col_size : cur.cap_w,
        cur.row_size ? cur.row_size : cur.cap_h);
  }
  eis.rate = s.cur_fps ? static_cast<uint8_t>(s.cur_fps) : default_rate(t, m);
  win.period = static_cast<uint16_t>(256000 / eis.rate);
  const uint8_t factor = factor_of(r0.binning, cur.binning);
  win.skip[0] = table_byte(2);
  win.skip[1] = table_byte(3);
  if (ctl.mode) {
    // A period of 5 applies while stabilisation is off; img_eis_enable replaces it with the
    // table's own period.
    const uint8_t p = m == 8 && table_byte(1) ? table_byte(1) : 5;
    sample_counts(p);
    gyro_scales(factor);
  }
  win.limit[0] = factor * eis.base[0] / 100;
  win.limit[1] = factor * eis.base[1] / 100;
  const dzoom_table* tab = zoom_table();
  win.min_margin[0] = win.min_margin[1] = 0;
  // Finds the smallest start over all steps but 0, expressed in step 0's binning. A start of 80 at
  // one binning level less counts as 80 >> 1 = 40. Without such steps the margins remain 0.
  if (tab && tab->count > 1) {
    int32_t mx = 0x7FFFFFFF, my = 0x7FFFFFFF;
    for (uint16_t k = 1; k < tab->count; ++k) {
      const dzoom_step_t& r = tab->row[k];
      const int sh = r0.binning > r.binning ? r0.binning - r.binning : 0;
      mx = std::min<int32_t>(mx, r.start_x >> sh);
      my = std::min<int32_t>(my, r.start_y >> sh);
    }
    win.min_margin[0] = mx;
    win.min_margin[1] = my;
  }
  // Fixed means that step 0 already uses the full height of the read-out, which leaves no rows to
  // move into.
  win.fixed = t != 6 && m != 3 && m != 7 && win.readout.h == r0.cap_h && win.readout.y == r0.start_y;
  // The order matters: refresh_env copies the windows and limits just computed, and the
  // algorithm's initialisation receives that copy.
  eis_calc_capwin();
  refresh_env();
  if (ctl.mode) eis_algo_init(&eis.gin, &eis.env);
  else dis_algo_init(&eis.env);
}

// Retries an enable that was refused because the previous mode did not support it.
void img_eis_source_changed() {
  if (!ctl.supported) return;
  img_eis_mode_setup();
  if (ctl.pending == 1) img_eis_enable();
}

// ---- switching ----

int img_eis_enable() {
  if (!ctl.supported || !eis.flag) return 0;
  if (ctl.running || ctl.changing) return 0;
  eis.rate = sensor_rate();
  if (ctl.mode == 0) {
    const uint8_t m = win.sensor_mode;
    if (eis.rate != 30 || m == 0 || m == 4 || m == 8 || m == 9) {
      printk("current mode doesn't support DIS!");
      ctl.pending = 1;
      return 0;
    }
    const uint32_t pair[2] = {1, 1};
    AMP_recorder_cmd(REC_DIS, reinterpret_cast<uintptr_t>(pair), 0);
    // dis_task_step lets this many passes go by, once running is set, before it uses motion
    // vectors.
    win.dis_countdown = 10;
    refresh_env();
    dis_algo_init(&eis.env);
    hwtimer_set(DIS_TIMER, DIS_TIMER_COUNT, DIS_TIMER_COUNT);
    // Replaces bits 8 to 11 only and keeps the rest of the shared control register.
    writel(TMR_CONTROL, (readl(TMR_CONTROL) & ~0xF00u) | 0x500u);
    hwtimer_disable(DIS_TIMER);
    hwtimer_set(DIS_TIMER, DIS_TIMER_COUNT, DIS_TIMER_COUNT);
  } else {
    if (win.sensor_mode == 8 || win.sensor_mode == 9) {
      printk("current mode doesn't support EIS!");
      ctl.pending = 1;
      return 0;
    }
    for (adc_acq_chan& c : eis.acq.ch) c.wr = c.spare = 0;
    const uint8_t p = table_byte(0) ? table_byte(0) : 1;
    sample_counts(p);
    refresh_env();
    eis_algo_init(&eis.gin, &eis.env);
  }
  eis_start_transition(1);
  return 0;
}

int img_eis_disable() {
  // Cleared even if nothing is running, so that a later source change does not switch
  // stabilisation back on.
  ctl.pending = 0;
  if (!ctl.supported || !eis.flag) return 0;
  if (ctl.running && !ctl.changing) {
    if (ctl.mode) {
      sample_counts(5);
    } else {
      const uint32_t pair[2] = {0, 0};
      AMP_recorder_cmd(REC_DIS, reinterpret_cast<uintptr_t>(pair), 0);
    }
    win.off[0] = win.off[1] = 0;
    status.offset[0] = status.offset[1] = 0;
    eis_start_transition(0);
  }
  return 0;
}

// Opens the sensor window to the whole read-out. released makes this happen only once; the next
// enable clears it again.
int img_eis_check_off() {
  if (ctl.running || ctl.changing) {
    printk("@@ please turn of EIS first!!");
    return -1;
  }
  if (!win.released && !win.fixed) {
    win.released = 1;
    eis_start_transition(0);
  }
  return 0;
}

int sensor_img_set_eis(uint8_t on) {
  const int32_t state = AMP_recorder_cmd(REC_GET_STATE, 0, 0);
  if (state == 0 || state == 7 || state == 8) return -1;
  // Enable and disable ignore calls made during a transition, so one in progress must end first.
  // The second wait makes the function return only when the switch is complete; after a refused
  // enable it returns at once.
  wait_transition();
  if (on) img_eis_enable();
  else img_eis_disable();
  wait_transition();
  return 0;
}

// ---- an offset onto the window ----

int img_eis_capwin_ctrl(const int32_t off[2]) {
  if (!ctl.running) {
    img_vin_info v{};
    img_get_vin_info(&v);
    printk("EIS disable !!!, vin: %d", v.readout_type);
    return -1;
  }
  if (ctl.changing) {
    printk("EIS change capwin !!!");
    return -1;
  }
  int32_t o[2];
  // Without a Bayer message to accompany the move, the colour pattern may not shift, so only even
  // offsets are used. Otherwise whole pixels are allowed and the new phase is sent.
  if (ctl.mode == 0 || zoom_step() != 0 || !(ctl.msg_bits & MSG_BAYER)) {
    for (unsigned a = 0; a < 2; ++a) o[a] = eis_round_even(off[a]);
  } else {
    int dir[2];
    for (unsigned a = 0; a < 2; ++a) o[a] = eis_round_whole(off[a], &dir[a]);
    uint16_t counter = 0, at = 0;
    const bool slow = img_slowshutter_running(&counter, &at);
    if (sensor_rate() < eis.rate || slow) {
      // While frames come slower than expected, the parity of the last offset is kept so the phase
      // does not change. The step goes to the pixel on the other side of the exact value: 1300
      // (5.08) rounds to 5 with dir -1, and after a previous 4 it becomes 6.
      for (unsigned a = 0; a < 2; ++a)
        if ((o[a] & 1) != (eis.prev_off[a] & 1)) o[a] -= dir[a] ? dir[a] : (o[a] > 0 ? 1 : -1);
    }
    eis_set_bayer_phase(bayer_phase(o[0], o[1]), true);
  }
  for (unsigned a = 0; a < 2; ++a) o[a] *= win.dir[a];
  if (win.sensor_type == 6) {
    const dzoom_step_t s = step_row(zoom_step());
    const int32_t unit = 2 * s.start_x;
    // Keeps the remainder within one unit: with start_x 40 the unit is 80 and an offset of 100
    // becomes 20. The unit is even, so the parity, and with it the phase already sent, is
    // preserved.
    if (unit) o[0] -= (o[0] / unit) * unit;
  }
  Rect r = win.stab;
  r.x = static_cast<uint16_t>(win.stab.x + o[0]);
  r.y = static_cast<uint16_t>(win.stab.y + o[1]);
  set_vin(r);
  for (unsigned a = 0; a < 2; ++a) {
    // Multiplying by the sign a second time removes it, so prev_off is comparable with the next
    // rounded input.
    eis.prev_off[a] = o[a] * win.dir[a];
    win.off[a] = o[a];
    win.off16[a] = static_cast<int16_t>(o[a]);
    status.offset[a] = static_cast<int16_t>(o[a]);
  }
  return 0;
}

// The offset that stands (pixels, before the direction signs).
void img_eis_applied(int32_t out[2]) {
  for (unsigned a = 0; a < 2; ++a) out[a] = win.off[a] * (win.dir[a] ? win.dir[a] : 1);
}

// A 1920 x 1080 window at the origin gives margins of 384 and 216 and leaves 1152 x 648 at 384,
// 216. Margins are always even, so the start keeps its Bayer parity.
void eis_fixed_margin_window(const uint16_t zoom[4], uint16_t out[4], int32_t margin[2]) {
  // A fifth of each side is kept for the moves: twice a tenth, on both sides.
  margin[0] = 2 * (zoom[2] / 10);
  margin[1] = 2 * (zoom[3] / 10);
  out[0] = static_cast<uint16_t>(zoom[0] + margin[0]);
  out[1] = static_cast<uint16_t>(zoom[1] + margin[1]);
  out[2] = static_cast<uint16_t>(zoom[2] - 2 * margin[0]);
  out[3] = static_cast<uint16_t>(zoom[3] - 2 * margin[1]);
}

int32_t eis_round_even(int32_t q8) {
  // To the nearest even whole pixel; an exact odd value to the even neighbour nearer zero.
  const int32_t mag = std::abs(q8);
  int32_t even = (mag + 256) / 512 * 2;
  // Without this an exact 3.0 (768) would give 1024 / 512 * 2 = 4; here it becomes 2.
  if (mag % 512 == 256) even = mag / 512 * 2;
  return q8 < 0 ? -even : even;
}

// The shift rounds towards minus infinity, also for negative values: -384 (-1.5) has f = -2 and
// frac = 128, and gives -2. dir tells on which side of the exact value the result lies: 1 above,
// -1 below, 0 equal.
int32_t eis_round_whole(int32_t q8, int* dir) {
  // The nearest whole pixel, an exact half downwards.
  const int32_t f = q8 >> 8, frac = q8 & 0xFF;
  int32_t v = f;
  if (frac > 128) v = f + 1;
  if (dir) *dir = (v * 256 > q8) ? 1 : (v * 256 < q8) ? -1 : 0;
  return v;
}

// ---- the stabiliser task ----

void eis_task_step() {
  eis.rate = eis.rate ? eis.rate : sensor_rate();
  zoom_follow();
  eis_run_jobs();
  if (!win.gyro_ready) {
    const uint32_t t = now_ms() - eis.settle_from;
    // With a second pin and a settling time, the pin is lowered once that time has passed;
    // otherwise five times the settling time is waited.
    if (!win.pin_b || !(eis.settle)) {
      if (t <= 5u * eis.settle) return;
    } else {
      if (t <= eis.settle) return;
      gpio_clr(win.pin_b);
    }
    win.gyro_ready = 1;
  }
  uint16_t counter = 0, at = 0;
  eis.slow_change = img_slowshutter_running(&counter, &at);
  // Held during slow shutter, so img_eis_capwin_ctrl can still compare the sensor's present rate
  // with the normal one.
  if (!eis.slow_change) eis.rate = sensor_rate();
  const uint32_t n = win.spf ? win.spf : 1;
  adc_acq_chan& cx = eis.acq.ch[eis.ch[0]];
  if (cx.wr < n) {
    for (adc_acq_chan& c : eis.acq.ch) c.wr = c.spare = n;
  } else {
    for (adc_acq_chan& c : eis.acq.ch) c.wr = c.spare = 0;
  }
  adc_add_acq(&eis.acq);
  adc_wait_acq(&eis.acq, win.before ? win.before : n);
  // The newest n samples, oldest first.
  const uint32_t end = eis.acq.ch[eis.ch[0]].wr;
  int64_t sum[2] = {0, 0};
  for (uint32_t k = 0; k < n; ++k) {
    // Adding twice SAMPLES keeps the unsigned difference from wrapping below zero. With end 3 and
    // n 31 the indices run from 236 to 263 and then from 0 to 2.
    const uint32_t i = (end + SAMPLES * 2 - n + k) % SAMPLES;
    const int32_t x = eis.acq.ch[eis.ch[0]].buf[i], y = eis.acq.ch[eis.ch[1]].buf[i];
    eis.xs[k] = x << 16;
    eis.ys[k] = y << 16;
    sum[0] += x * 256;
    sum[1] += y * 256;
  }
  const int32_t* bias = eis.gin.bias;
  int32_t mean[2];
  // The sums are scaled by 256, so the mean and the bias taken from it are in Q8 ADC units.
  for (unsigned a = 0; a < 2; ++a)
    mean[a] = static_cast<int32_t>(sum[a] / n) - (bias ? bias[a] : 0);
  refresh_env();
  uint16_t speed[2] = {0, 0};
  eis_algo_step(speed, mean);
  status.speed[0] = speed[0];
  status.speed[1] = speed[1];
  if ((ctl.msg_bits & MSG_CAPWIN) && !eis.slow_change && ctl.running) {
    Rect r = win.stab;
    r.x = static_cast<uint16_t>(r.x + win.off[0]);
    r.y = static_cast<uint16_t>(r.y + win.off[1]);
    eis_send_capwin(r);
  }
  // The rest of the frame's samples must arrive before the acquisition is removed.
  if (win.after) adc_wait_acq(&eis.acq, win.after);
  adc_del_acq(&eis.acq);
  if (eis.log && eis.log_acq) {
    for (uint32_t k = 0; k < n; ++k) {
      // Uses the end taken before the second wait, so the log holds exactly the samples the
      // algorithm was given.
      const uint32_t i = (end + SAMPLES * 2 - n + k) % SAMPLES;
      for (unsigned c = 0; c < ADC_CHANNELS; ++c) {
        adc_acq_chan& d = eis.log_acq->ch[c];
        if (!d.buf || !d.size) continue;
        d.buf[d.wr % d.size] = eis.acq.ch[c].buf[i];
        d.wr = (d.wr + 1) % d.size;
      }
    }
    eis.logged += n;
    // Logging stops by itself: at 31 samples a pass this is reached after 323 passes, with 10013
    // samples.
    if (eis.logged >= 10000) eis.log = 0;
  }
}

// One pass in motion-vector mode: advance any transition, wait for a new DSP result, run the
// algorithm on it and send the bad-pixel window.
void dis_task_step() {
  eis_run_jobs();
  if (!ctl.running || ctl.changing) return;
  if (win.dis_countdown) {
    --win.dis_countdown;
    return;
  }
  zoom_follow();
  // zoom_follow may just have ended stabilisation.
  if (!ctl.running) return;
  const uint8_t* area = dsp_result_area();
  const dis_mv_record* mv = nullptr;
  if (area) {
    const uint32_t seen = get_le32(area + DSP_RESULT_MV_FRAME);
    const ID f = hwtimer_flag(DIS_TIMER);
    clr_flg(f, ~FLGPTN{1});
    bool moved = false;
    // Looks for a new frame number once per timer period and gives up after 30, so a stalled DSP
    // cannot hold the task for ever. The timer is reloaded each turn to make every wait a full
    // period.
    for (int i = 0; i < 30 && !moved; ++i) {
      hwtimer_enable(DIS_TIMER);
      FLGPTN p = 0;
      wai_flg(f, 1, TWF_ORW, &p);
      hwtimer_disable(DIS_TIMER);
      hwtimer_set(DIS_TIMER, DIS_TIMER_COUNT, DIS_TIMER_COUNT);
      moved = get_le32(area + DSP_RESULT_MV_FRAME) != seen;
    }
    if (moved) {
      // The algorithm works on this copy, not on the area the DSP goes on writing to. If no new
      // result came, it gets a null pointer instead.
      std::memcpy(&eis.mv, area + DSP_RESULT_MV, sizeof eis.mv);
      mv = &eis.mv;
    }
  }
  eis.rate = sensor_rate();
  refresh_env();
  uint16_t speed[2] = {0, 0};
  dis_algo_step(speed, mv);
  status.speed[0] = speed[0];
  status.speed[1] = speed[1];
  uint16_t counter = 0, at = 0;
  if ((ctl.msg_bits & MSG_CAPWIN) && !img_slowshutter_running(&counter, &at)) {
    Rect r = win.stab;
    r.x = static_cast<uint16_t>(r.x + win.off[0]);
    r.y = static_cast<uint16_t>(r.y + win.off[1]);
    eis_send_capwin(r);
  }
}

namespace {
void eis_task(VP_INT) {
  for (;;) {
    FLGPTN p = 0;
    // The flag is created with TA_CLR, so a successful wait clears it, and several wakes during
    // one pass lead to a single further pass. The delay keeps a failing wait from spinning.
    if (wai_flg(eis.wake, 1, TWF_ORW, &p) != E_OK) {
      dly_tsk(10);
      continue;
    }
    if (eis.type == 0) dis_task_step();
    else eis_task_step();
  }
}
alignas(8) uint8_t eis_stack[0x2000];
}  // namespace

// To be called once: a second task would run on the same static stack. The wake flag is created
// first because TA_ACT makes the task ready at once.
int img_eis_start_task() {
  if (!eis.wake) {
    const T_CFLG f{TA_WMUL | TA_CLR, 0};
    const ER_ID id = acre_flg(&f);
    eis.wake = id > 0 ? id : 0;
  }
  const T_CTSK t{TA_HLNG | TA_ACT, 0, eis_task, 17, sizeof eis_stack, eis_stack};
  const ER_ID id = acre_tsk(&t);
  if (id <= 0) return -1;
  set_tsk_name(id, "Image Stabilizer");
  return 0;
}

void img_eis_wake() {
  if (ctl.supported && eis.wake) set_flg(eis.wake, 1);
}

// The image manager's per-frame hooks.
void img_eis_frame(uint32_t frame) {
  if (!ctl.supported || !status.running) return;
  if (ctl.pending_frame != REQUEST_DONE &&
      frame == static_cast<uint32_t>(ctl.pending_frame + 30)) {
    eis_set_mctf_strength(3, 7);
    ctl.pending_frame = REQUEST_DONE;
  }
}

// Returns a copy, so it does not follow later changes. The windows are in pixels, the limits in
// Q8.
eis_window_view img_eis_window() {
  eis_window_view v{};
  v.zoom[0] = win.zoom.x, v.zoom[1] = win.zoom.y, v.zoom[2] = win.zoom.w, v.zoom[3] = win.zoom.h;
  v.stab[0] = win.stab.x, v.stab[1] = win.stab.y, v.stab[2] = win.stab.w, v.stab[3] = win.stab.h;
  v.limit[0] = win.limit[0];
  v.limit[1] = win.limit[1];
  v.fixed = win.fixed;
  v.mode = ctl.mode;
  v.running = ctl.running;
  v.changing = ctl.changing;
  v.pending = ctl.pending;
  v.cell[0] = eis.cell[0];
  v.cell[1] = eis.cell[1];
  return v;
}
