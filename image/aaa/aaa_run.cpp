// The 3A run: the two entries of the 3A callback table the image manager calls, initialisation and
// the run once per statistics frame, with the hand-over of the capture exposures and gains to a
// pending still capture once AE and AWB are both ready. AF runs the engine of the lens id
// (af/af_run.cpp); the fixed lens has none, so on this board nothing moves.
#include <cstring>

#include "image/aaa_algo.h"
#include "image/img_aaa.h"
#include "image/img_mgr.h"
#include "image/img_slowshutter.h"
#include "image/img_state.h"
#include "image/lens.h"
#include "printk.h"
#include "system.h"

namespace {

constexpr uint32_t VIDEO_SOURCE_A = 11, VIDEO_SOURCE_B = 12;
constexpr uint16_t STATUS_STILL_SKIP = 0x02;  // bit 1 of the status word

struct aaa_run_rec {
  uint8_t started;
  uint8_t status[3];  // AE ready, AWB ready, AF ready
  uint32_t capture_count;
  uint32_t af_status[4];
  uint8_t af_family, af_lens;
  awb_algo_io awb;
  ae_algo_io ae;
};
aaa_run_rec run;
FW_BSS(run);

aaa_run_rec& rec() {
  if (!run.started) {
    run.started = 1;
    run.status[0] = run.status[1] = run.status[2] = 1;
    run.af_status[0] = 0;
    run.af_status[1] = 6;
  }
  return run;
}

bool capture_mode(uint8_t m) {
  return m == IMG_MODE_RAW || m == IMG_MODE_PREFLASH || m == IMG_MODE_STILL;
}

void adj_step(img_state* st) {
  const ae_info& v = st->ae[IMG_COPY_VIDEO];
  const uint32_t agc = adj_get_agc_index(v), ev = adj_get_ev_index(v);
  const wb_gain& wb = st->wb[IMG_COPY_CURRENT];
  if (!capture_mode(st->mode_request) && img_ct.source != VIDEO_SOURCE_A &&
      img_ct.source != VIDEO_SOURCE_B) {
    const uint8_t style = st->color_style;
    adj_video_set_ev(ev, style);
    adj_video_set_color(wb.r, wb.b, style);
    adj_video_set_filters(agc, style);
  } else {
    adj_still_set_ev(ev);
    adj_capture_set_color(wb.r, wb.b);
    adj_capture_set_filters(agc, 1);
    adj_capture_set_black_level(agc);
  }
}

}  // namespace

const aaa_algo_ops aaa_algo_table{aaa_algo_init, aaa_algo_run, nullptr, nullptr, nullptr};

const uint8_t* aaa_capture_status() { return rec().status; }
uint32_t aaa_capture_count() { return rec().capture_count; }

int aaa_get_af_status(uint32_t out[4]) {
  std::memcpy(out, rec().af_status, sizeof rec().af_status);
  out[2] = img_st.af_result & 0xFF;
  return 0;
}

int aaa_algo_init(uint32_t kind) {
  aaa_run_rec& r = rec();
  img_st.first_frame = 1;
  std::memset(img_st.aaa_inited, 1, sizeof img_st.aaa_inited);
  if (kind == 0) img_init_slowshutter();
  if ((kind == 0 || kind == 1) && img_st.ctrl.ae_enable) ae_algo_init();
  if ((kind == 0 || kind == 2) && img_st.ctrl.awb_enable) awb_algo_init();
  if (kind == 0 || kind == 3) {
    r.af_family = img_st.lens_id;
    r.af_lens = img_st.lens_id;
    return img_aaa_af_init();
  }
  return 0;
}

int aaa_algo_run(img_state* st, aaa_result* res) {
  aaa_run_rec& r = rec();
  const aaa_ctrl ctrl = st->ctrl;
  // The gains to send with an exposure change when AWB moves none.
  res->wb = st->wb[IMG_COPY_CURRENT];
  const bool skip_to_end = st->mode_request == IMG_MODE_STILL && st->mode != IMG_MODE_STILL &&
                           (st->capture_flags & STATUS_STILL_SKIP);
  if (skip_to_end) {
    res->apply = 1;
    return 0;
  }
  img_parse_aeawb_stat();
  if (ctrl.adj_enable) adj_step(st);
  if (ctrl.ae_enable) {
    ae_algo_io& io = r.ae;
    io.ae_ready = r.status[0];
    io.awb_ready = r.status[1];
    io.af_ready = r.status[2];
    io.exposure_changed = 0;
    io.video = st->ae[IMG_COPY_VIDEO];
    io.capture[0] = st->ae[IMG_COPY_STILL];
    ae_algo_run(&io);
    r.status[0] = io.ae_ready;
    st->ae[IMG_COPY_STILL] = io.capture[0];
    if (io.exposure_changed) {
      res->exposure_changed = 1;
      res->video_ae = io.video;
      st->ae[IMG_COPY_VIDEO] = io.video;
    }
    if (io.ae_ready) std::memcpy(res->capture_ae, io.capture, sizeof res->capture_ae);
  }
  if (ctrl.awb_enable) {
    awb_algo_io& io = r.awb;
    io.awb_ready = r.status[1];
    const wb_gain& cur = st->wb[IMG_COPY_CURRENT];
    const wb_gain& cap = st->wb[IMG_COPY_STILL];
    io.cur[0] = cur.r, io.cur[1] = cur.g, io.cur[2] = cur.b;
    io.cap[0] = cap.r, io.cap[1] = cap.g, io.cap[2] = cap.b;
    awb_algo_run(&io);
    r.status[1] = io.awb_ready;
    if (io.gains_changed) {
      res->wb_changed = 1;
      res->wb = wb_gain{io.cur[0], io.cur[1], io.cur[2]};
    }
    if (io.awb_ready) {
      res->capture_wb = wb_gain{io.cap[0], io.cap[1], io.cap[2]};
      st->wb[IMG_COPY_STILL] = res->capture_wb;
    }
  }
  if (!capture_mode(st->mode_request)) {
    r.capture_count = 0;
  } else if (r.status[0] == 1 && r.status[1] == 1) {
    printk(" ---- still_ae_awb_finished----");
  } else {
    ++r.capture_count;
    printk(" ---- still_ae_awb_run : %3d----", static_cast<int>(r.capture_count));
  }
  // The AF exchange: the engine of the lens id moves the focus; the fixed lens has none.
  if (ctrl.af_enable) {
    if (img_aaa_af_run() == 0) r.status[2] = 1;
  }
  res->apply = 0;
  if (st->mode == IMG_MODE_VIDEO &&
      (st->mode_request == IMG_MODE_STILL || st->mode_request == IMG_MODE_RAW)) {
    if (!ctrl.ae_enable) r.status[0] = 1;
    if (!ctrl.awb_enable) r.status[1] = 1;
    if (!ctrl.af_enable) r.status[2] = 0;
    if (ctrl.ae_enable && r.status[0] != 1) return 0;
    if (r.status[1] == 1 && r.status[2] == 0) {
      std::memcpy(res->capture_ae, r.ae.capture, sizeof res->capture_ae);
      res->capture_wb = st->wb[IMG_COPY_STILL];
      res->apply = 1;
      r.status[2] = 1;
      return 0;
    }
  }
  if (st->mode != st->mode_request) res->apply = 1;
  return 0;
}
