// Digital zoom: a move from the current step to a target runs in the "Digital Zoom" task, one
// round of a four-stage pipeline per video-input frame (step and read-out switch, capture window,
// a wait, the recorder's window and the tiles), with AE, AWB and AF resting until three frames
// after it ends.
#include "image/img_dzoom.h"

#include <algorithm>
#include <cstring>

#include "dsp/iav_msg.h"
#include "hmi.h"
#include "image/img_aaa.h"
#include "image/img_bpc.h"
#include "image/img_dsp.h"
#include "image/img_mgr.h"
#include "image/img_param.h"
#include "image/img_slowshutter.h"
#include "image/img_state.h"
#include "kernel.h"
#include "mw/mw.h"
#include "ov2710.h"
#include "printk.h"
#include "system.h"
#include "vin.h"

namespace {

constexpr uint8_t SOURCES[DZOOM_SOURCES] = {1, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 16};
constexpr uint32_t STILL_MODE = 14;
// The sensor kinds whose zoom moves (the others keep their first step).
constexpr uint8_t STAGE_KINDS[] = {4,    6,    7,    8,    0x0B, 0x0D, 0x10, 0x11,
                                   0x12, 0x17, 0x1B, 0x1C, 0x1F, 0x20, 0x21, 0x22};
// Frames to wait before the next step, by whether the previous step switched the read-out, whether
// this one does, and the speed index.
constexpr uint8_t SPEED_INDEXES = 5;
constexpr uint8_t SPEED_WAIT[2][2][SPEED_INDEXES] = {{{0, 1, 2, 3, 4}, {0, 0, 0, 2, 2}},
                                                     {{2, 3, 4, 5, 6}, {2, 2, 2, 3, 4}}};
constexpr uint8_t SPEED_FALLBACK = 2, SPEED_INITIAL = 1;
constexpr uint8_t MAX_WAIT = 6;
constexpr unsigned STAGES = 4;
constexpr uint32_t RECOVERY_FRAMES = 3;
constexpr FLGPTN DONE_BIT = 1;
constexpr ATR DONE_FLAG_ATTR = TA_WMUL | TA_CLR;
constexpr uint32_t STEP_SETTLE_MS = 2;
constexpr uint32_t SCAN_SPEED = 3, SCAN_SETTLE_MS = 100;
// A stop drains the pipeline: each stage may wait the longest pause, then recovery follows; the
// sender gives up a few frames later, at the slowest frame rate the sensor runs.
constexpr uint32_t SLOWEST_FPS = 15, SLACK_FRAMES = 8;
constexpr uint32_t STOP_WAIT_MS =
    (STAGES * (1 + MAX_WAIT) + RECOVERY_FRAMES + SLACK_FRAMES) * 1000 / SLOWEST_FPS;

constexpr uint32_t REC_FW_SET = 0xBA001005, REC_FW_WINDOW = 0xBA00200C;
constexpr uint32_t REC_BINNING = 0xBA001246, REC_UPDATE_ZOOM = 0xBA00122F;

using stage_fn = void (*)(img_dzoom_stage&);

struct dzoom_rec {
  uint8_t stop_requested;
  uint8_t reset_done;
  uint8_t distance;
  uint8_t sensor_kind;
  uint8_t prev_switch, cur_switch;
  uint8_t wait;  // frames before the next round
  uint8_t speed_index;
  int16_t done_flag;
  uint16_t step_count;
  uint16_t max_ratio;
  aaa_ctrl saved;
  stage_fn stage[STAGES];
  int8_t slot[STAGES];  // the stage record a slot holds, -1 empty
  uint32_t vin_frames;  // video-input frames the task has seen
};
dzoom_rec z;
FW_BSS(z);
dzoom_config cfg;
FW_BSS(cfg);

img_dzoom_status& st() { return img_dzoom_status_rec(); }

int source_index(uint8_t source) {
  for (unsigned i = 0; i < DZOOM_SOURCES; ++i)
    if (SOURCES[i] == source) return static_cast<int>(i);
  return -1;
}

// A descriptor row of the driver as the zoom reads it.
dzoom_step_t row_of(const ov2710_zoom& d) {
  dzoom_step_t r{};
  r.ratio = d.ratio;
  r.cap_w = d.w, r.cap_h = d.h, r.start_x = d.x, r.start_y = d.y;
  r.bayer = d.one;
  r.col_size = d.ro_w, r.row_size = d.ro_h;
  r.blank_h = d.hts, r.blank_v = d.vts;
  r.binning = d.binning, r.status = d.six, r.readout = d.column;
  return r;
}

void copy_table(const ov2710_desc* d, dzoom_table& t) {
  t = {};
  if (!d) return;
  t.count = static_cast<uint16_t>(std::min<uint32_t>(d->count, DZOOM_MAX_ROWS));
  for (uint16_t k = 0; k < t.count; ++k) t.row[k] = row_of(d->steps[k]);
}

void copy_config() {
  ov2710_config c{};
  ov2710_get_config(&c);
  cfg.last = static_cast<uint16_t>(std::min<uint32_t>(c.w0, DZOOM_MAX_ROWS - 1));
  cfg.first = 0;
  for (unsigned i = 0; i < DZOOM_SOURCES; ++i) {
    const int mode = img_sensor_mode_of(SOURCES[i]);
    copy_table(mode >= 0 ? ov2710_mode_desc(static_cast<uint32_t>(mode)) : nullptr, cfg.source[i]);
  }
  copy_table(ov2710_mode_desc(STILL_MODE), cfg.still);
}

uint16_t last_of(const dzoom_table* t) {
  return t && t->count ? static_cast<uint16_t>(std::min<uint32_t>(cfg.last, t->count - 1u)) : 0;
}

const dzoom_step_t* row_at(int32_t step) {
  const dzoom_table* t = img_dzoom_table();
  if (!t) return nullptr;
  return &t->row[std::clamp<int32_t>(step, 0, t->count - 1)];
}

void tell(uint32_t word, uintptr_t a = 0) { AMP_recorder_cmd(word, a, 0); }

// The AE/AWB and AF tiles laid over the capture window of the step instead of the widest one.
void refit_tiles(int32_t step) {
  const dzoom_step_t* r = row_at(step);
  const dzoom_step_t* r0 = row_at(cfg.first);
  if (!r || !r0) return;
  if (img_fit_aaa_tiles(r->cap_w, r->cap_h, r0->cap_w, r0->cap_h) == 0) {
    img_dsp_aeawb_tiles(img_st.aeawb_tile);
    img_dsp_af_tiles(img_st.af_tiles[0]);
  }
}

void set_wait(uint8_t this_switch) {
  z.cur_switch = this_switch;
  z.wait = SPEED_WAIT[z.prev_switch][this_switch][z.speed_index];
  z.prev_switch = this_switch;
}

// Stage 1: the next step, the read-out switch when its row reads out otherwise.
void step_stage(img_dzoom_stage& r) {
  img_dzoom_status& s = st();
  // A stop ends the move where the pipeline's head stands.
  if (z.stop_requested) s.target_step = r.step;
  const int32_t inc = s.increment ? s.increment : 1;
  int32_t next = s.direction == 0 ? r.step + inc : r.step - inc;
  const bool in = s.direction == 0;
  if ((in && next >= s.target_step) || (!in && next <= s.target_step)) {
    next = s.target_step;
    r.state = 2;
  } else {
    r.state = 1;
  }
  const dzoom_step_t* from = row_at(r.step);
  const dzoom_step_t* to = row_at(next);
  r.step = static_cast<int16_t>(next);
  const uint8_t sw = from && to && from->readout != to->readout;
  if (sw) ov2710_zoom_readout(to->readout);
  set_wait(sw);
}

// A later stage takes each step the stage before it reached, one round behind it.
template <void (*Act)(int32_t)>
void follow(img_dzoom_stage& r, const img_dzoom_stage& before) {
  if (r.step != before.step) {
    r.step = before.step;
    Act(r.step);
  }
  r.state = before.state == 2 && r.step == before.step ? 2 : 1;
}

void apply_window(int32_t step) {
  const dzoom_step_t* r = row_at(step);
  if (!r) return;
  // The sensor's information record (what the recorder reads as the video input) follows the step.
  ov2710_set_zoom_step(static_cast<uint32_t>(step), 0);
  vin_set_window(r->start_x, r->start_y, r->start_x + r->cap_w - 1u, r->start_y + r->cap_h - 1u);
}

void no_act(int32_t) {}

void apply_report(int32_t step) {
  const dzoom_step_t* r = row_at(step);
  if (!r) return;
  tell(REC_BINNING, r->binning);
  refit_tiles(step);
  tell(REC_FW_SET, REC_FW_WINDOW);
  tell(REC_UPDATE_ZOOM);
  img_load_bad_pixel_map(img_st.mode);
}

void window_stage(img_dzoom_stage& r) { follow<apply_window>(r, st().stage[0]); }
void wait_stage(img_dzoom_stage& r) { follow<no_act>(r, st().stage[1]); }
void report_stage(img_dzoom_stage& r) { follow<apply_report>(r, st().stage[2]); }

constexpr stage_fn STAGE_FNS[STAGES] = {step_stage, window_stage, wait_stage, report_stage};

bool stages_for(uint8_t kind) {
  return std::find(std::begin(STAGE_KINDS), std::end(STAGE_KINDS), kind) != std::end(STAGE_KINDS);
}

void clear_pipeline(int16_t from) {
  img_dzoom_status& s = st();
  for (unsigned i = 0; i < STAGES; ++i) {
    s.stage[i] = img_dzoom_stage{0, 0, from, {}};
    z.slot[i] = -1;
  }
  z.wait = 0;
  z.prev_switch = z.cur_switch = 0;
}

int16_t create_done_flag() {
  const T_CFLG f{DONE_FLAG_ATTR, 0};
  const ER_ID id = acre_flg(&f);
  return static_cast<int16_t>(id > 0 ? id : 0);
}

uint32_t now_frame() { return z.vin_frames; }

}  // namespace

dzoom_config& img_dzoom_config() { return cfg; }

namespace {

// The table slot of the source now selected.
int current_index() {
  int i = source_index(img_get_video_source());
  // Before a source is chosen, the table of the mode the sensor reads out in (the application
  // sizes its zoom bar at start-up, ahead of live view).
  if (i < 0 && img_get_video_source() == 0) {
    ov2710_status so{};
    ov2710_get_status(&so);
    for (unsigned k = 0; k < DZOOM_SOURCES && i < 0; ++k)
      if (img_sensor_mode_of(SOURCES[k]) == so.mode) i = static_cast<int>(k);
  }
  return i;
}

}  // namespace

const dzoom_table* img_dzoom_table() {
  const int i = current_index();
  if (i < 0 || !cfg.source[i].count) return nullptr;
  return &cfg.source[i];
}

void img_dzoom_init() {
  z.sensor_kind = img_st.sensor_kind;
  copy_config();
  // The record starts at the widest step: so does the sensor's window.
  ov2710_set_zoom_step(0, 0);
  img_dzoom_status& s = st();
  s = img_dzoom_status{};
  s.increment = 1;
  z.stop_requested = 0;
  z.reset_done = 0;
  z.speed_index = SPEED_INITIAL;
  clear_pipeline(0);
  const dzoom_table* t = img_dzoom_table();
  z.step_count = last_of(t);
  z.max_ratio = t ? t->row[z.step_count].ratio : 0;
  for (unsigned i = 0; i < STAGES; ++i)
    z.stage[i] = stages_for(z.sensor_kind) ? STAGE_FNS[i] : nullptr;
  if (z.done_flag <= 0) z.done_flag = create_done_flag();
}

int img_get_dzoom_info(uint32_t out[2]) {
  // Read from the table of the source now selected: the application asks before the first move.
  const dzoom_table* t = img_dzoom_table();
  const uint16_t last = last_of(t);
  const uint32_t ratio = t ? t->row[last].ratio : 0;
  out[0] = last | ratio << 16;
  out[1] = 0;
  return 0;
}

int img_get_dzoom_status(img_dzoom_report* out) {
  const img_dzoom_status& s = st();
  *out = {s.state, s.busy, static_cast<uint16_t>(s.cur_step)};
  return 0;
}

int img_dzoom_start(const img_dzoom_request& q) {
  img_dzoom_status& s = st();
  if (s.busy) return 0;
  const dzoom_table* t = img_dzoom_table();
  const int32_t last = last_of(t), first = cfg.first;
  const int32_t cur = s.cur_step;
  int32_t target = cur;
  if (q.direction == 0) target = std::min<int64_t>(int64_t{cur} + q.distance, last);
  else if (q.direction == 1) target = std::max<int64_t>(int64_t{cur} - q.distance, first);
  z.distance = static_cast<uint8_t>(q.distance);
  const unsigned v = q.speed - 1u;
  z.speed_index = v < SPEED_INDEXES ? static_cast<uint8_t>(v) : SPEED_FALLBACK;
  if (target == cur || !t) return 0;  // nothing to move: 3A stays as it is
  s.request = 1;
  s.state = 1;
  s.direction = q.direction;
  s.target_step = static_cast<int16_t>(target);
  s.busy = 1;
  s.end_start = 0;
  z.reset_done = 0;
  if (z.done_flag > 0) clr_flg(z.done_flag, ~DONE_BIT);
  if (cur == 0) tell(REC_FW_SET, REC_FW_WINDOW);
  clear_pipeline(static_cast<int16_t>(cur));
  s.moving = 1;
  s.frames = 0;
  z.saved = img_st.ctrl;
  aaa_ctrl off = img_st.ctrl;
  off.ae_enable = off.awb_enable = off.af_enable = 0;
  off.adj_enable = 1;
  printk("3A Disable");
  img_set_aaa_ctrl(&off);
  return 0;
}

int img_dzoom_stop() {
  img_dzoom_status& s = st();
  if (!s.busy || z.stop_requested) return 0;
  if (z.slot[0] < 0 && s.stage[0].state == 0) s.target_step = s.cur_step;
  z.stop_requested = 1;
  if (z.done_flag > 0) clr_flg(z.done_flag, ~DONE_BIT);
  return 0;
}

void img_dzoom_frame() {
  ++z.vin_frames;
  img_dzoom_status& s = st();
  if (!(s.busy && s.moving)) return;
  dly_tsk(STEP_SETTLE_MS);
  if (!z.stage[0]) return;
  ++s.frames;
  if (z.wait) {
    --z.wait;
    return;
  }
  // The last stage first: each takes the step the stage before it reached a round earlier.
  for (unsigned i = STAGES; i-- > 0;) {
    if (z.slot[i] < 0) continue;
    z.stage[i](s.stage[i]);
    if (s.stage[i].state == 2) z.slot[i] = -1;
  }
  // One stage starts a round: the pipeline fills behind the first step.
  for (unsigned i = 0; i < STAGES; ++i) {
    if (z.slot[i] < 0 && s.stage[i].state != 2) {
      z.slot[i] = static_cast<int8_t>(i);
      break;
    }
  }
  s.cur_step = s.stage[z.sensor_kind == 6 ? 2 : 3].step;
  const bool empty =
      std::all_of(std::begin(z.slot), std::end(z.slot), [](int8_t v) { return v < 0; });
  if (empty && s.stage[STAGES - 1].state == 2) {
    s.moving = 0;
    refit_tiles(s.cur_step);
    s.request = 0;
  }
}

void img_dzoom_end() {
  img_dzoom_status& s = st();
  if (s.state != 1 || s.moving) return;
  if (!s.end_start) {
    s.end_start = 1;
    s.end_frame = now_frame();
    return;
  }
  if (now_frame() - s.end_frame < RECOVERY_FRAMES) return;
  aaa_ctrl on = img_st.ctrl;
  on.ae_enable = on.awb_enable = on.af_enable = on.adj_enable = 1;
  printk("3A Recovery");
  img_set_aaa_ctrl(&on);
  hmi_snd_msg(HMSG_ZOOM_MOVE_END);
  s.state = 0;
  s.busy = 0;
  s.end_start = 0;
  s.increment = 1;
  if (z.done_flag > 0) set_flg(z.done_flag, DONE_BIT);
  z.stop_requested = 0;
}

int img_dzoom_reset() {
  img_dzoom_status& s = st();
  if (iav_get_dsp_op_mode() != ENCODE_MODE) {
    if (const dzoom_step_t* r = row_at(0)) ov2710_zoom_readout(r->readout);
    img_dzoom_init();
    tell(REC_READOUT_CHANGED);
    return 0;
  }
  if (s.cur_step == 0 || z.reset_done) return 0;
  const dzoom_table* t = img_dzoom_table();
  s.increment = std::max<uint16_t>(last_of(t), 1);
  img_dzoom_start(img_dzoom_request{1, 0, SCAN_SPEED, static_cast<uint32_t>(s.cur_step)});
  dly_tsk(SCAN_SETTLE_MS);
  z.reset_done = 1;
  return 0;
}

int img_dzoom_scan_move(uint32_t k) {
  img_dzoom_status& s = st();
  const uint32_t n = s.cur_step == 0 ? k : 1;
  s.increment = static_cast<uint16_t>(n);
  img_dzoom_start(img_dzoom_request{0, 0, SCAN_SPEED, n});
  dly_tsk(SCAN_SETTLE_MS);
  return 0;
}

int img_dzoom_load_table(const dzoom_step_t* rows, uint16_t n) {
  const int i = current_index();
  if (i < 0 || !rows || n == 0 || n > DZOOM_MAX_ROWS) return -1;
  dzoom_table& t = cfg.source[i];
  t.count = n;
  std::copy(rows, rows + n, t.row);
  cfg.last = static_cast<uint16_t>(n - 1);
  cfg.first = 0;
  z.step_count = cfg.last;
  z.max_ratio = t.row[cfg.last].ratio;
  return 0;
}

void img_dzoom_wait_done() {
  if (!st().busy || z.done_flag <= 0) return;
  FLGPTN p = 0;
  wai_flg(z.done_flag, DONE_BIT, TWF_ORW, &p);
}

int img_get_dzoom_step(uint8_t mode, dzoom_step_t* out) {
  const dzoom_table* t = mode == 4 ? (cfg.still.count ? &cfg.still : nullptr) : img_dzoom_table();
  if (!t || !out) return -1;
  *out = t->row[std::clamp<int32_t>(st().cur_step, 0, t->count - 1)];
  return 0;
}

int img_dzoom_capture_window(uint8_t mode, dzoom_window* out) {
  dzoom_step_t r{};
  if (!out || img_get_dzoom_step(mode, &r) < 0) return -1;
  *out = {r.start_x, r.start_y, r.cap_w, r.cap_h};
  return 0;
}

int img_dzoom_readout_window(dzoom_window* out) {
  dzoom_step_t r{};
  if (!out || img_get_dzoom_step(IMG_MODE_VIDEO, &r) < 0) return -1;
  *out = {r.col_start, r.row_start, r.col_size, r.row_size};
  return 0;
}

int img_dzoom_bayer(uint8_t mode) {
  dzoom_step_t r{};
  return img_get_dzoom_step(mode, &r) < 0 ? -1 : r.bayer;
}

uint32_t img_dzoom_ratio() {
  const dzoom_step_t* r = row_at(st().cur_step);
  const dzoom_step_t* r0 = row_at(cfg.first);
  if (!r || !r0 || !r0->ratio) return 0;
  return uint32_t{r->ratio} * 1000 / r0->ratio;
}

int sensor_img_set_dzoom(const img_dzoom_request* r) {
  img_slowshutter_status ss{};
  img_get_slowshutter_status(&ss);
  if (ss.done != 1) {
    printk("Not allow dzoom in slowshutter changing");
    return -1;
  }
  const auto capturing = [](uint8_t m) { return m == IMG_MODE_RAW || m == IMG_MODE_STILL; };
  if (capturing(img_st.mode) || capturing(img_st.mode_request)) {
    printk("Not allow dzoom in capturing");
    return -1;
  }
  if (img_st.frames_in_mode() <= DZOOM_MODE_SETTLE_FRAMES) {
    printk("Not allow dzoom right after mode switch");
    return -1;
  }
  return img_mgr_post(63, r, sizeof *r, nullptr, 0);
}

int sensor_img_stop_dzoom() {
  if (img_mgr_post(64, nullptr, 0, nullptr, 0) < 0) return -1;
  if (!st().busy || z.done_flag <= 0) return 0;
  FLGPTN p = 0;
  if (twai_flg(z.done_flag, DONE_BIT, TWF_ORW, &p, static_cast<TMO>(STOP_WAIT_MS)) != E_OK) {
    printk("sensor_img_stop_dzoom: the zoom did not stop in %u ms",
           static_cast<unsigned>(STOP_WAIT_MS));
    return -1;
  }
  return 0;
}
