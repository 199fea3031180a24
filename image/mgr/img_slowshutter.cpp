// Slow shutter: in low light the sensor frame rate drops (60 to 30 to 15) so that the exposure
// can run longer than a video frame. A change is spread over a few frames so that frame length,
// shutter and gain move together, and the recorder is told the new frame-rate divider first so
// that the encoder keeps its timing. Requests during a change are queued (the last one wins).
#include "image/img_slowshutter.h"

#include <cstring>

#include "image/aaa_algo.h"
#include "image/img_mgr.h"
#include "image/img_state.h"
#include "image/lens.h"
#include "mw/mw.h"
#include "ov2710.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr uint8_t READOUT_NO_SLOW_A = 8, READOUT_NO_SLOW_B = 9;
constexpr uint8_t KIND_WINDOW_LENGTH = 0x0B, KIND_KEEP_LENGTH = 0x1C, KIND_SWITCH_4 = 0x11;
constexpr uint8_t KINDS_SHORT[] = {0x17, 0x12, 0x1B, 0x1C, 0x20};
constexpr uint16_t DONE_AT = 6;

struct slow_rec {
  uint8_t started;
  uint8_t fps;
  uint8_t gain_factor;
  uint8_t sensor_kind;
  uint8_t change_needed;
  uint16_t counter, length, switch_frame;
  int16_t shutter_diff;
  uint8_t req[10];  // see img_slowshutter_request
  uint16_t restore_gain;
  uint32_t start_frame;
  uint32_t word;  // the 32-bit slow-shutter word
};
slow_rec ss;
FW_BSS(ss);

enum : int {
  R_REF = 0,
  R_MODE,
  R_NEW,
  R_PREV,
  R_DIV,
  R_START,
  R_BUSY,
  R_RESTORE,
  R_QUEUED,
  R_DONE
};
constexpr uint8_t REQ_START[10] = {0x00, 0x01, 0x3C, 0x01, 0x01, 0, 0, 0, 0, 0};

slow_rec& rec() {
  if (!ss.started) {
    ss.started = 1;
    std::memcpy(ss.req, REQ_START, sizeof ss.req);
  }
  return ss;
}

uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return t.ltime;
}

// The divider of frame rate f at base rate b; 0 when the base has no such rate, -1 to keep.
int divider_of(uint32_t b, uint32_t f) {
  struct row {
    uint32_t base;
    uint8_t fps[5], div[5];
  };
  static constexpr row ROWS[] = {{60, {60, 30, 15, 8, 4}, {1, 2, 4, 8, 16}},
                                 {30, {60, 30, 15, 8, 4}, {1, 1, 2, 4, 8}},
                                 {50, {50, 25, 12, 6, 3}, {1, 2, 4, 8, 16}},
                                 {25, {50, 25, 12, 6, 3}, {1, 1, 2, 4, 8}}};
  for (const row& r : ROWS) {
    if (r.base != b) continue;
    for (int k = 0; k < 5; ++k)
      if (r.fps[k] == f) return r.div[k];
    return 0;
  }
  return -1;
}

// The recorder's slow-shutter word goes to every pipe in use (pipe 0) with its record of two
// words, {enable, up-sampling rate}: the reference byte of the request and the divider.
void tell_divider(uint8_t ref, uint8_t div) {
  const img_rec_divider_msg msg{ref, div};
  AMP_recorder_cmd(IMG_REC_FRAME_DIVIDER, 0, reinterpret_cast<uintptr_t>(&msg));
}

}  // namespace

int img_set_slowshutter(uint8_t m, uint8_t f) {
  slow_rec& s = rec();
  ov2710_status st{};
  if (ov2710_get_status(&st) < 0) return -1;
  if (st.mode == READOUT_NO_SLOW_A || st.mode == READOUT_NO_SLOW_B) return -1;
  if (f == s.fps) return 1;
  if (img_dzoom_status_rec().busy == 1) {
    printk("Not allow slowshutter in dzoom changing");
    return 1;
  }
  // An unsupported rate is refused before anything changes, so that the frame step never runs a
  // change with a frame length that was not worked out.
  const int div = divider_of(st.mode_fps, f);
  printk("----- Enering img_set_slowshutter T:%d FR:%d to %d-----", static_cast<int>(now_ms()),
         s.fps, f);
  if (s.req[R_BUSY]) {
    s.req[R_QUEUED] = f;
    printk("----- Keep slowshuttter next frame = %d -----", f);
    printk("----- Leaving img_set_slowshutter TIME:%d -----", static_cast<int>(now_ms()));
    return 1;
  }
  if (div == 0) {
    printk("Not support the frame rate");
    return -1;
  }
  s.fps = f;
  s.req[R_NEW] = f;
  s.req[R_MODE] = m;
  s.req[R_BUSY] = 1;
  s.req[R_START] = 1;
  s.req[R_REF] = 1;
  s.req[R_DONE] = 0;
  if (div > 0) s.req[R_DIV] = static_cast<uint8_t>(div);
  // Frame lengths in lines: the one the last change left, and the one of the new rate.
  uint16_t hts = 0, cur = ov2710_vts(), vts = cur;
  ov2710_calc_slow_shutter(m, s.req[R_PREV], &hts, &cur);
  ov2710_calc_slow_shutter(m, f, &hts, &vts);
  if (s.sensor_kind == KIND_KEEP_LENGTH) vts = cur;
  if (vts == cur) {
    s.change_needed = 0;
    s.length = 3;
    for (uint8_t k : KINDS_SHORT)
      if (k == s.sensor_kind) s.length = 2;
  } else {
    s.change_needed = 1;
    s.length = f < s.req[R_PREV] ? 4 : 5;
  }
  printk("----- Leaving img_set_slowshutter TIME:%d -----", static_cast<int>(now_ms()));
  return 0;
}

void img_slowshutter_step() {
  slow_rec& s = rec();
  if (s.req[R_BUSY]) {
    ++s.counter;
  } else {
    s.counter = 0;
    if (s.req[R_QUEUED]) {
      const uint8_t q = s.req[R_QUEUED];
      s.req[R_QUEUED] = 0;
      img_set_slowshutter(s.req[R_MODE], q);
    }
  }
  if (s.req[R_START]) {
    s.req[R_START] = 0;
    s.start_frame = img_st.frame_counters[1];
    s.counter = 1;
  }
  if (!s.req[R_BUSY]) return;
  if (s.counter == 1) tell_divider(s.req[R_REF], s.req[R_DIV]);
  const bool slowing = s.req[R_NEW] < s.req[R_PREV];
  if (s.sensor_kind == KIND_WINDOW_LENGTH) s.switch_frame = 3;
  else if (s.change_needed) s.switch_frame = slowing ? 3 : 4;
  else s.switch_frame = s.sensor_kind == KIND_SWITCH_4 ? 4 : 2;
  if (s.counter == s.switch_frame) {
    lens_frame_rate_hook();
    ov2710_set_slow_shutter(s.req[R_MODE], s.req[R_NEW]);
    if (s.change_needed) {
      uint16_t d[OV2710_DEFAULT_PARAMS] = {};
      ov2710_get_default_params(d);
      uint16_t cur = 0;
      ov2710_get_shutter(&cur);
      ov2710_set_shutter(0, d[SENSOR_P_T60]);
      s.shutter_diff = static_cast<int16_t>(d[SENSOR_P_T60] - cur);
      s.gain_factor = static_cast<uint8_t>(d[SENSOR_P_S] ? s.shutter_diff / d[SENSOR_P_S] : 0);
      ov2710_agc_info gi{};
      ov2710_get_agc_info(&gi);
      uint16_t agc = 0;
      ov2710_get_agc_index(&agc);
      ov2710_set_agc_index(agc - int32_t{s.gain_factor} * gi.per_octave);
    }
    s.req[R_PREV] = s.req[R_NEW];
    if (s.req[R_RESTORE]) {
      ov2710_set_fine_gain(s.restore_gain);
      s.req[R_RESTORE] = 0;
    }
  }
  if (s.counter == DONE_AT) {
    s.req[R_DONE] = 1;
    s.req[R_BUSY] = 0;
    s.start_frame = 0;
  }
}

void img_init_slowshutter() {
  slow_rec& s = rec();
  ov2710_info info{};
  ov2710_get_info(&info);
  s.sensor_kind = img_st.sensor_kind;
  printk("----- Enering img_init_slowshutter  TIME:%d -----", static_cast<int>(now_ms()));
  s.req[R_REF] = 0;
  s.req[R_DONE] = 1;
  s.req[R_BUSY] = 0;
  ov2710_status st{};
  ov2710_get_status(&st);
  s.fps = static_cast<uint8_t>(st.cur_fps);
  s.req[R_NEW] = s.req[R_PREV] = s.fps;
  s.req[R_DIV] = 1;
  tell_divider(1, 1);
  AMP_recorder_cmd(IMG_REC_FRAME_DIVIDER_DONE, 0, 0);
  printk("----- Leaving img_init_slow_shutter TIME:%d -----", static_cast<int>(now_ms()));
}

int img_get_slowshutter_status(img_slowshutter_status* out) {
  const slow_rec& s = rec();
  *out = img_slowshutter_status{
      s.req[R_NEW], s.req[R_BUSY], s.req[R_DONE], 0, s.counter, static_cast<uint8_t>(s.length)};
  return 0;
}

bool img_slowshutter_running(uint16_t* counter, uint16_t* switch_frame) {
  const slow_rec& s = rec();
  if (counter) *counter = s.counter;
  if (switch_frame) *switch_frame = s.switch_frame;
  return s.req[R_BUSY] != 0;
}

uint8_t img_slowshutter_divider() { return rec().req[R_DIV]; }
uint8_t img_slowshutter_fps() { return rec().fps; }
uint16_t img_slowshutter_length() { return rec().length; }

uint32_t img_get_slowshutter_word() { return rec().word; }
void img_set_slowshutter_word(uint32_t w) { rec().word = w; }
int img_slowshutter_hook() { return 0; }
void img_slowshutter_set_mode(uint8_t mode) { rec().req[R_MODE] = mode; }
