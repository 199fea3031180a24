// The per-frame step: the state machine of the pipeline modes run once per DSP frame, the mode
// commit at the frame's end, the 3A frame step through the callback table, and the exposure
// written to the sensor with its latencies.
#include <cstring>

#include "dsp/dsp_cmd.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "image/aaa_algo.h"
#include "image/img_aaa.h"
#include "image/img_capture.h"
#include "image/img_dsp.h"
#include "image/img_eis.h"
#include "image/img_exif.h"
#include "image/img_exposure.h"
#include "image/img_filter.h"
#include "image/img_mgr.h"
#include "image/img_param.h"
#include "image/img_slowshutter.h"
#include "image/img_state.h"
#include "image/img_still.h"
#include "image/lens.h"
#include "mw/mw.h"
#include "ov2710.h"
#include "printk.h"
#include "system.h"
#include "vin.h"

namespace {

constexpr uint8_t ENC_OP_TIMER = 6;
// Capture flags: bit 0 still JPEG, bit 1 raw encode, bit 4 the long-exposure variant, bit 5
// bad-pixel detection.
constexpr uint16_t IMG_CAPTURE_JPEG = 0x01, IMG_CAPTURE_RAW_ENCODE = 0x02, IMG_CAPTURE_LONG = 0x10,
                   IMG_CAPTURE_BPD = 0x20;
constexpr uint8_t SENSOR_MODE_READOUT = 0x10;
// The pipe's flag word that stops its encoder.
constexpr uint32_t REC_ENCODE_STOP = 0xBA001048;
// The sensor's default parameters: the pre-flash shutter.
constexpr int SENSOR_P_PREFLASH = 9;
enum : int { F_AGC = 0, F_SHUTTER = 1, F_IRIS = 2, F_DGAIN = 3 };

struct frame_ctl {
  uint8_t still_done, picture_limit, capture_started, prepared, stat_active_copy, stat_dump;
  uint16_t guard;
  uint32_t guard_start;
  img_ae_latency latency;
  img_ae_apply_state apply;
  uint32_t aaa_registered;
  img_frate_counts frate;
  uint32_t pictures;   // the capture's picture count
  uint8_t raw_notice;  // a DSP capture the recorder announced, not reported done yet
  uint32_t raw_jpeg;   // the DSP's JPEG count when it was announced
  uint32_t raw_pictures;  // the pictures it takes
  uint16_t saved_shutter, saved_agc;
  ae_info preflash;
  aaa_result result;
};
frame_ctl fc;
FW_BSS(fc);

void set_mode(uint8_t mode) {
  img_st.mode = mode;
  img_st.frame_counters[0] = 0;
}

void to_timer_mode() {
  const iav_video_encode_info_t rec{0, 1};
  set_video_encode_info(&rec);
}

// The read-out change of a movie recording with parameter 1, by frames in mode k.
void readout_change(uint32_t k, bool changing) {
  if (k == 2) to_timer_mode();
  if (k == 5) {
    set_sensor_mode(SENSOR_MODE_READOUT);
    img_set_readout_window();
  }
  if (k == 10) img_tell_recorder(REC_READOUT_PREPARE);
  if (!fc.guard && (k == 12 || (changing && k > 11))) {
    fc.guard = 1;
    fc.guard_start = k + 6;
  }
  if (fc.guard) {
    const uint32_t s = fc.guard_start;
    if (k == s) to_timer_mode();
    if (k == s + 3) img_set_readout_window();
    if (k == s + 10) {
      img_dsp_aeawb_tiles(img_st.aeawb_tile);
      img_dsp_af_tiles(img_st.af_tiles[0]);
      img_tell_recorder(REC_READOUT_CHANGED);
      img_commit_mode();
      fc.guard = 0;
    }
  }
}

void mode_idle(uint32_t k) {
  if (k == 2) {
    img_dsp_no_delay_off(DSP_NO_DELAY_WB_GAIN);
    // The stabiliser stops with the pipeline; the request stays, so that the next video source
    // brings it back.
    eis_status es{};
    img_get_eis_status(&es);
    if (img_eis_get_state() && es.running) {
      img_eis_disable();
      img_eis_set_request(1, -100);
    }
  }
  if (k < 3) return;
  eis_status es{};
  img_get_eis_status(&es);
  if (img_eis_get_state() && img_eis_flag() && es.transition) return;
  eis_enable_dsp_msgs(0);
  img_vdsp_irq_disable();
  img_tell_recorder(REC_IDLE_REACHED);
}

// The flicker detection, while enabled: started when not running, one step per frame.
void flicker_step() {
  flicker_status f{};
  aaa_get_flicker_status(&f);
  if (!f.enabled) return;
  if (!f.running) aaa_enable_flicker_detect(1);
  aaa_flicker_detect(1, 0);
}

// Mode 1; true to commit.
bool mode_video(uint32_t k) {
  flicker_step();
  if (k == 1) {
    img_tell_recorder(REC_VIDEO_REACHED);
    img_dsp_no_delay_on(DSP_NO_DELAY_WB_GAIN);
    img_set_wb_gain(img_st.mode, &img_st.wb[IMG_COPY_VIDEO]);
    img_resend_filters();
    eis_enable_dsp_msgs(1);
    return false;
  }
  img_eis_frame(k);
  if (!img_st.stat_active) {
    if (img_wait_vin()) lens_frame_hook();
    return true;
  }
  if (iav_get_encode_op_mode() == ENC_OP_TIMER) return false;
  img_aaa_frame_step();
  if (fc.result.apply != 1) return false;
  if (img_st.mode_request == IMG_MODE_RAW) {
    img_tell_recorder(REC_RAW_REACHED);
    img_tell_recorder(REC_RAW_READY);
  } else if (img_st.mode_request == IMG_MODE_STILL && img_manual.preflash) {
    img_st.mode_request = IMG_MODE_PREFLASH;
  }
  return true;
}

bool mode_movie(uint32_t k) {
  if (img_st.request5_param == 1) {
    if (k == 1) img_tell_recorder(REC_MOVIE_REACHED);
    if (img_st.mode != img_st.mode_request) {
      readout_change(k, true);
      return false;
    }
    readout_change(k, false);
    if (img_st.stat_active && k > 9) img_aaa_frame_step();
    return true;
  }
  flicker_step();
  if (k == 1) img_tell_recorder(REC_MOVIE_REACHED);
  img_commit_mode();
  if (img_st.stat_active) {
    img_aaa_frame_step();
    if (fc.result.apply != 1) return false;
  }
  return true;
}

uint32_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  return static_cast<uint32_t>(t.ltime);
}

// Mode 3: the video exposure raised to the sensor's pre-flash shutter while the still sequence
// fires and meters the pre-flash, then the still capture with the video exposure back.
bool mode_preflash(uint32_t k) {
  img_state& s = img_st;
  if (k == 1) {
    img_preflash_state() = 1;
    ov2710_agc_info gi{};
    ov2710_get_agc_info(&gi);
    uint16_t p[OV2710_DEFAULT_PARAMS] = {};
    ov2710_get_default_params(p);
    fc.preflash = s.ae[IMG_COPY_VIDEO];
    fc.saved_shutter = fc.preflash.shutter_index;
    fc.saved_agc = fc.preflash.agc_index;
    const uint16_t shutter = p[SENSOR_P_PREFLASH];
    const int32_t per_agc = gi.per_octave ? p[SENSOR_P_S] / gi.per_octave : 1;
    fc.preflash.shutter_index = shutter;
    fc.preflash.agc_index = static_cast<uint16_t>(
        fc.preflash.agc_index + (fc.saved_shutter - shutter) / (per_agc ? per_agc : 1));
    img_set_ae_info(IMG_MODE_VIDEO, &fc.preflash);
    printk("preflash time start %d", static_cast<int>(now_ms()));
    return false;
  }
  img_preflash_step();
  if (img_preflash_state() != 6) return false;
  img_aaa_frame_step();
  s.mode_request = IMG_MODE_STILL;
  img_preflash_state() = 0;
  printk("preflash time end %d", static_cast<int>(now_ms()));
  fc.preflash.shutter_index = fc.saved_shutter;
  fc.preflash.agc_index = fc.saved_agc;
  img_set_ae_info(IMG_MODE_VIDEO, &fc.preflash);
  return true;
}

// Mode 4: the DSP's statistics off for the capture, the DSP in timer mode before a JPEG capture
// starts, then the capture's own steps until it is done.
bool mode_still(uint32_t k) {
  img_state& s = img_st;
  const uint16_t f = s.capture_flags;
  const bool bpd = f & IMG_CAPTURE_BPD, jpeg = f & IMG_CAPTURE_JPEG;
  if (k == 1) {
    img_dsp_aaa_enable(0, 0, 0);
    fc.stat_active_copy = 0;  // switched on again by the next 3A frame step
    fc.still_done = fc.picture_limit = fc.capture_started = 0;
    if (!fc.pictures) fc.pictures = 1;
  }
  if (!fc.still_done) {
    if (bpd && jpeg && !(f & IMG_CAPTURE_LONG) && !s.ctrl.ae_enable) {
      fc.still_done = img_bpd_still_step(k);
    } else if (jpeg) {
      if (k == 1) {
        if (iav_get_encode_op_mode() != ENC_OP_TIMER) {
          to_timer_mode();
          s.frame_counters[0] = 0;
          return false;
        }
        img_tell_recorder(REC_STILL_REACHED);
      }
      fc.still_done = s.aaa_ops.still_step ? s.aaa_ops.still_step(&s, &fc.result) : 1;
    } else if (f & IMG_CAPTURE_RAW_ENCODE) {
      fc.still_done = img_raw_encode_step(k);
    } else if (bpd) {
      fc.still_done = img_bpd_video_step(k, fc.picture_limit);
    }
  }
  // Back to video asked while the capture still runs: a capture that coded more than it was asked
  // for is stopped (a closed capture has nothing left to stop).
  if (s.mode_request == IMG_MODE_VIDEO && jpeg && !fc.still_done) {
    fc.capture_started = 1;
    const uint32_t coded = iav_get_total_jpeg_pics();
    if (coded / 2 < fc.pictures || fc.picture_limit != 1) {
      if (coded > 2) {
        img_tell_recorder(REC_ENCODE_STOP);
        fc.still_done = 1;
      }
      fc.picture_limit = 1;
    }
  }
  if (!fc.still_done) return false;
  fc.prepared = 0;
  return true;
}

// The recorder waits for the announced capture's done report before it goes on, whatever mode
// the pipeline is in: the DSP's JPEG count grown by the pictures announced past its value at the
// notice says they are in the capture's buffer. A count the DSP starts again from 0 (a new
// session) is taken as the new base, so that the drop is not mistaken for a picture.
void raw_capture_done_step() {
  if (!fc.raw_notice) return;
  const uint32_t n = iav_get_total_jpeg_pics();
  if (n < fc.raw_jpeg) fc.raw_jpeg = n;
  if (n - fc.raw_jpeg < fc.raw_pictures) return;
  fc.raw_notice = 0;
  img_tell_recorder(REC_DSP_CAPTURE_DONE);
}

}  // namespace

aaa_result& img_aaa_result() { return fc.result; }

void img_raw_capture_notice(uint32_t pictures) {
  fc.raw_jpeg = iav_get_total_jpeg_pics();
  fc.raw_pictures = pictures ? pictures : 1;
  fc.raw_notice = 1;
}
const img_ae_latency& img_latency() { return fc.latency; }

int img_tell_recorder(uint32_t word) { return AMP_recorder_cmd(word, 0, 0); }

void img_aaa_defaults() {
  img_st.aaa_ops = aaa_algo_ops{aaa_algo_init, aaa_algo_run, img_snapshot_init,
                                img_still_capture_step, img_exif_fill_forward};
  fc.aaa_registered = 0;
  std::memset(img_st.aaa_inited, 0, sizeof img_st.aaa_inited);
  fc.latency = img_ae_latency{{1, 2, 1, 1}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};
}

int img_register_aaa_algo(const aaa_algo_ops* t) {
  if (fc.aaa_registered || !t) return -1;
  aaa_algo_ops& o = img_st.aaa_ops;
  if (t->init) o.init = t->init;
  if (t->run) o.run = t->run;
  if (t->still_task_create) o.still_task_create = t->still_task_create;
  if (t->still_step) o.still_step = t->still_step;
  if (t->exif_fill) o.exif_fill = t->exif_fill;
  fc.aaa_registered = 1;
  return 0;
}

void img_set_aaa_init_flags(const uint8_t flags[3]) { std::memcpy(img_st.aaa_inited, flags, 3); }

int img_set_frame_word(uint32_t w) {
  img_st.frame_word = w;
  return 0;
}

// The 3A entries gated by the enables of the 3A control record: the initialisations go through
// slot 0 of the callback table; the runs are made by slot 1 itself; AF (af/af_run.cpp) runs only
// for the lens ids of its engines.
int img_aaa_ae_init() {
  if (img_st.ctrl.ae_enable != 1 || !img_st.aaa_ops.init) return 0;
  return img_st.aaa_ops.init(1);
}
int img_aaa_ae_run() { return 0; }
int img_aaa_awb_init() {
  if (img_st.ctrl.awb_enable != 1 || !img_st.aaa_ops.init) return 0;
  return img_st.aaa_ops.init(2);
}
int img_aaa_awb_run() { return 0; }

void img_commit_mode() {
  if (img_st.mode_request == img_st.mode || img_dzoom_status_rec().busy) return;
  set_mode(img_st.mode_request);
}

int img_set_mode_request(uint8_t code, uint16_t p) {
  img_state& s = img_st;
  s.mode_request = code;
  s.request_param = static_cast<uint8_t>(p);
  if (code == IMG_MODE_MOVIE) s.request5_param = static_cast<uint8_t>(p);
  if (code == IMG_MODE_STILL) {
    s.capture_flags = p;
    if (s.mode == IMG_MODE_VIDEO || s.mode == IMG_MODE_RAW) {
      const uint8_t next = img_manual.preflash ? IMG_MODE_PREFLASH : IMG_MODE_STILL;
      s.mode_request = next;
      set_mode(next);
    }
  }
  const uint8_t src = img_ct.source;
  if (src >= 1 && src <= 19) {
    if (s.mode == IMG_MODE_IDLE && s.mode_request != 0) {
      set_mode(s.mode_request);
      img_vdsp_irq_enable();
    }
    return 0;
  }
  set_mode(code);
  constexpr uint32_t WORDS[] = {REC_IDLE_REACHED,  REC_VIDEO_REACHED, REC_RAW_REACHED, 0,
                                REC_STILL_REACHED, REC_MOVIE_REACHED};
  if (code < 6 && WORDS[code]) img_tell_recorder(WORDS[code]);
  return 0;
}

int img_vdsp_frame(uint32_t n) {
  img_state& s = img_st;
  // Only the newest frame is processed, except in a running still capture.
  if (!(s.mode == IMG_MODE_STILL && s.frame_counters[0] >= 3) && n != s.frame_counters[1]) return 0;
  const uint32_t k = ++s.frame_counters[0];
  bool commit = false;
  switch (s.mode) {
    case IMG_MODE_IDLE: mode_idle(k); break;
    case IMG_MODE_VIDEO: commit = mode_video(k); break;
    case IMG_MODE_RAW:
      if (k == 1) {
        img_tell_recorder(REC_RAW_REACHED);
        img_tell_recorder(REC_RAW_READY);
      }
      if (s.mode_request == IMG_MODE_STILL && img_manual.preflash)
        s.mode_request = IMG_MODE_PREFLASH;
      commit = true;
      break;
    case IMG_MODE_PREFLASH: commit = mode_preflash(k); break;
    case IMG_MODE_STILL: commit = mode_still(k); break;
    case IMG_MODE_MOVIE: commit = mode_movie(k); break;
    default: break;
  }
  if (commit) img_commit_mode();
  raw_capture_done_step();
  return 0;
}

void img_aaa_frame_step() {
  aaa_result& r = fc.result;
  std::memset(&r, 0, offsetof(aaa_result, af_report));
  img_state& s = img_st;
  if (s.stat_active != fc.stat_active_copy) {
    fc.stat_active_copy = s.stat_active;
    img_dsp_aaa_enable(s.ctrl.ae_enable || s.ctrl.awb_enable, s.ctrl.af_enable, 1);
  }
  if (!s.stat_active) return;
  img_get_aaa_statistics(nullptr);
  if (s.aaa_ops.run) s.aaa_ops.run(&s, &r);
  if (!img_wait_vin()) return;
  lens_frame_hook();
  if (r.exposure_changed) s.ev_index = r.video_ae.ev_index;
  // The slow-shutter request for the exposure in use (AE in the video modes, live view and
  // recording, where the recorder is told the divider), then its frame step.
  if (s.ctrl.ae_enable && (s.mode == IMG_MODE_VIDEO || s.mode == IMG_MODE_MOVIE))
    img_set_ae_status(&s.ae[IMG_COPY_VIDEO]);
  img_slowshutter_step();
  const int written = img_apply_exposure(r.exposure_changed, r.video_ae);
  if (written) r.wb_changed = 1;
  if (r.wb_changed == 1 || r.exposure_changed == 1) img_set_wb_gain(s.mode, &r.wb);
  if (r.gamma_update) img_dsp_gamma(r.gamma);
  if (r.rgb2rgb_update) img_dsp_rgb2rgb(r.rgb2rgb);
  if (r.aeawb_tile_update) img_dsp_aeawb_tiles(r.aeawb_tile);
  if (r.af_tile_update) img_dsp_af_tiles(r.af_tile);
  if (r.cfa_noise_update) img_dsp_cfa_noise(r.cfa_noise);
  if (r.luma_sharpness_update) img_dsp_luma_sharpness(r.luma_sharpness);
  if (r.dgain_sat_update) img_dsp_dgain_sat(r.dgain_sat);
  if (r.chroma_median_update) img_dsp_chroma_median(r.chroma_median);
  if (r.luma_dir_update) img_dsp_luma_dir(r.luma_dir);
  if (r.resampler_update) img_dsp_main_resampler(r.resampler[0], r.resampler[1]);
}

namespace {

uint16_t field(const ae_info& e, int f) {
  switch (f) {
    case F_AGC: return e.agc_index;
    case F_SHUTTER: return e.shutter_index;
    case F_IRIS: return e.iris_index;
    default: return e.dgain;
  }
}

void write_field(int f, uint16_t v) {
  switch (f) {
    case F_SHUTTER: ov2710_set_shutter(0, v); break;
    case F_AGC: ov2710_set_agc_index(v); break;
    case F_IRIS: lens_set_iris(v); break;
    default: img_st.dgain = v; break;
  }
}

}  // namespace

int img_apply_exposure(uint8_t changed, const ae_info& e) {
  img_ae_apply_state& a = fc.apply;
  img_ae_latency& l = fc.latency;
  // A frame-rate change running: the shutter from its switch frame on, the gains a frame later,
  // so that both land on the first frame of the new length.
  uint16_t counter = 0, switch_frame = 0;
  if (img_slowshutter_running(&counter, &switch_frame)) {
    if (switch_frame <= counter) write_field(F_SHUTTER, e.shutter_index);
    if (switch_frame + 1 <= counter) {
      write_field(F_AGC, e.agc_index);
      write_field(F_DGAIN, e.dgain);
    }
    a.countdown = 0;
    l.last[F_SHUTTER] = e.shutter_index;
    l.last[F_AGC] = e.agc_index;
    l.last[F_DGAIN] = e.dgain;
    img_st.ae[IMG_COPY_CURRENT] = e;
    return 1;
  }
  if (!changed && a.countdown < 1) return 0;
  // The order of both passes: shutter, AGC, iris, digital gain.
  constexpr int ORDER[4] = {F_SHUTTER, F_AGC, F_IRIS, F_DGAIN};
  if (a.countdown < 1 && changed == 1) {
    a.pending = 0;
    for (uint16_t& f : a.flag) f = 0;
    for (int f : ORDER) {
      const uint16_t v = field(e, f);
      if (v == l.last[f]) continue;
      l.last[f] = v;
      a.flag[f] = 1;
      if (a.countdown < l.delay[f]) a.countdown = l.delay[f];
      ++a.pending;
    }
    img_st.ae[IMG_COPY_CURRENT] = e;
    if (!a.pending) return 0;
  }
  int written = 0;
  for (int f : ORDER) {
    if (a.countdown != l.delay[f] || !a.flag[f]) continue;
    write_field(f, l.last[f]);
    a.flag[f] = 0;
    ++written;
    if (--a.pending == 0) a.countdown = 0;
  }
  if (a.countdown > 0) --a.countdown;
  img_st.ae[IMG_COPY_CURRENT] = e;
  return written;
}

void img_vdsp_monitor_event(uint32_t reason, uint32_t a, uint32_t b) {
  switch (reason) {
    case 2:
      ++fc.frate.late;
      printk("vdsp_late callback %u %u", static_cast<unsigned>(a), static_cast<unsigned>(b));
      break;
    case 3:
      ++fc.frate.early;
      printk("vdsp_eraly callback %u %u", static_cast<unsigned>(a), static_cast<unsigned>(b));
      break;
    case 4:
      ++fc.frate.lost;
      printk("vdsp_lost callback %u %u", static_cast<unsigned>(a), static_cast<unsigned>(b));
      break;
    default:
      ++fc.frate.other;
      printk("Undefined callback in vdsp monitor!! %u %u", static_cast<unsigned>(a),
             static_cast<unsigned>(b));
      break;
  }
}

void img_vdsp_monitor_count(uint32_t arg) {
  ++fc.frate.calls;
  fc.frate.arg = arg;
}

img_frate_counts img_get_frate_counts() { return fc.frate; }
void img_clear_frate_counts() { fc.frate = {}; }

int img_set_readout_window() {
  ov2710_info info{};
  if (ov2710_get_info(&info) < 0) return -1;
  const uint8_t s = img_ct.source;
  const int slot = ov2710_current_slot();
  if (!img_is_sensor_source(s) || slot < 0) return -1;
  const ov2710_window_slot& w = info.slot[slot];
  vin_set_window(w.crop_x, w.crop_y, w.crop_x + w.crop_w - 1, w.crop_y + w.crop_h - 1);
  if (s == 1) set_sensor_mode(0);
  return 0;
}
