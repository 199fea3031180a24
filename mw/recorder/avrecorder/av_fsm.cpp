// The movie pipe's state machine: every transition request and recording notice that the state
// transition manager hands to the AV recorder. Each step switches the image manager and waits for
// its acknowledgement on the pipe's state flag, takes or gives back the middleware resources,
// starts or stops the encode monitors and tells the application the new state.
#include <cstring>
#include <iterator>

#include "../rec_priv.h"
#include "audio/aud_fw.h"
#include "audio/aud_rec.h"
#include "dsp/iav_api.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mw/display.h"
#include "mw/monitor.h"
#include "mw/rec_av.h"
#include "mw/rec_prevproc.h"
#include "mw/resource.h"
#include "arch/dram.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"
#include "vdev.h"

namespace {

constexpr uint32_t RES_VIN = 0xB8008000;
constexpr uint32_t RES_PREVIEW = 0xB8008005;
constexpr uint32_t RES_RECORD = 0xB8008006;
constexpr uint32_t RES_STILL = 0xB8008008;
constexpr TMO RES_WAIT_MS = 1000;

// Pipe state-flag bits.
enum : uint32_t {
  PF_IDLE = 0x1,
  PF_PREVIEW = 0x2,
  PF_STILL_PREP = 0x4,
  PF_STILL_CAPTURE = 0x8,
  PF_VIDEO_RECORD = 0x10,
  PF_STILL_READY = 0x20,
  PF_ENCODER_STOPPED = 0x200,
  PF_RAW_DONE = 0x10000,
  PF_RAW_READY = 0x40000,
  PF_YUV_READY = 0x80000,
  PF_DSP_CAPTURE = 0x100000,
};

constexpr uint32_t IMG_SENSOR_MODE = 0xB6000850;
constexpr uint32_t IMG_YUV_MODE = 0xB6000012;
constexpr uint32_t IMG_SELECT_SOURCE = 0xB6000849;
// The YUV image manager selects its input at its own word.
constexpr uint32_t YUV_SELECT_INPUT = 0xB6000848;
constexpr uint32_t IMG_PREVIEW_START = 0xB6000900;
constexpr uint32_t IMG_SENSOR_STOP = 0xB60008A4;
constexpr uint32_t IMG_EIS_SET = 0xB60008D1;
constexpr uint32_t IMG_EIS_STATE = 0xB60008D2;
constexpr uint32_t IMG_BAD_PIXEL_MAP = 0xB6000840;
constexpr uint32_t IMG_VIN_INFO = 0xB6000812;
constexpr uint32_t IMG_RAW_CAPTURE_NOTICE = 0xB6000902;
constexpr uint32_t SYS_DSP_FREE = 0xB0000013;
constexpr uint32_t SYS_IRQ_ENABLE = 0xB0000021;
constexpr uint32_t SYS_WAIT_FRAMES = 0xB0000024;
constexpr uint32_t MON_VIN_STOP = 0xB1000008;

// Application event words.
constexpr uint32_t EV_STORAGE_FULL = 0x4006000A;
constexpr uint32_t EV_NO_SPACE = 0x40060003;
constexpr uint32_t EV_SLOW = 0x40060004;
constexpr uint32_t EV_MUX_ERROR = 0x4006000C;
constexpr uint32_t EV_SEGMENT = 0x40060011;
constexpr uint32_t EV_STILL_NO_SPACE = 0x40030003;
constexpr uint32_t EV_STILL_RELEASED = 0x40030007;

constexpr uint32_t ENC_RAW_CAPTURE = 0x10000;  // encode type of a raw capture
constexpr uint32_t ENC_KEEP_RAW = 0x20;        // encode type bit: the raw address kept
constexpr uint32_t ENC_BURST = 0x100;          // encode type bit: a burst of stills

// A capture into memory keeps its raw frames in the still's buffer object.
bool captures_into_memory(uint32_t encode_type) {
  const uint32_t t = encode_type & ~ENC_BURST;
  return t == 0xA0 || t == 0xA1;
}

// The quick view shows the still on the panel once its coding has begun: the video layer the
// capture froze is switched on again, when the panel shows video at all.
void quick_view_on() {
  if (AMP_display_cmd(D1_CHECK_VOUT_STATE, 0, D1_LAYER_OUTPUT) != 0 &&
      AMP_display_cmd(D1_VOUT_IS_VALID, 0, 0) != 0)
    AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_VIDEO);
}

struct FsmState {
  const av_movie_ops* ops;
  uint32_t stage_obj[2];  // the still stages' photo objects (raw, YUV); 0 none
  uint32_t vin_mode;  // the input mode last told to the image manager
  uint8_t vin_known;
  uint8_t eis_off;  // stabilisation switched off for an input change
};
FsmState fsm;
FW_BSS(fsm);

av_private_context* inst(int32_t i) { return mw_av_rec_instance(i); }

// The buffer objects the still stages code their photos into: each stage a picture context of
// its own beside the capture's. They are given back at the next still and when live view ends,
// when their contexts are long written.
void free_stage_objects() {
  for (uint32_t& obj : fsm.stage_obj) {
    if (obj) iavobj_delete(obj);
    obj = 0;
  }
}

uint8_t source_kind() { return mw_rec_fw_state().source_kind; }
bool yuv_source() { return source_kind() <= 1; }

void take_res(uint32_t owner, TMO tmo, const char* refused) {
  if (AMP_resource_cmd(MWRES_REQUEST, owner, static_cast<uintptr_t>(tmo)) != 0 && refused)
    printk("%s", refused);
}
void give_res(uint32_t owner, const char* refused) {
  if (AMP_resource_cmd(MWRES_LIBERATE, owner, 0) != 0 && refused) printk("%s", refused);
}

// Waits for the bits on the pipe's flag; a time-out is printed and the transition goes on.
void wait_pipe(const av_private_context& c, uint32_t bits) {
  FLGPTN got = 0;
  const ER er = twai_flg(c.flag, bits, TWF_ANDW, &got, REC_WAIT_MS);
  if (er != E_OK) printk("STM wait flag failed ErrorCode: %d %x", static_cast<int>(er), bits);
  clr_flg(c.flag, ~bits);
}
void clear_pipe(const av_private_context& c, uint32_t bits) { clr_flg(c.flag, ~bits); }

uint32_t mode_bit(uint32_t mode) {
  switch (mode) {
    case 0: return PF_IDLE;
    case 1: return PF_PREVIEW;
    case 2: return PF_STILL_PREP;
    case 4: return PF_STILL_CAPTURE;
    default: return PF_VIDEO_RECORD;
  }
}

// Switches the image manager of the source into a mode and waits for its acknowledgement.
void img_mode(const av_private_context& c, uint32_t mode, uint32_t flags = 0) {
  const uint32_t bit = mode_bit(mode);
  clear_pipe(c, bit);
  if (yuv_source()) AMP_yuv_img_cmd(IMG_YUV_MODE, mode, 0);
  else AMP_sensor_img_cmd(IMG_SENSOR_MODE, mode, flags);
  wait_pipe(c, bit);
}

void wait_frames(uint32_t n, TMO tmo) {
  AMP_system_cmd(SYS_WAIT_FRAMES, n, static_cast<uintptr_t>(tmo));
}

// A sensor's bad-pixel map is reloaded for the read-out live view comes back to.
void load_bad_pixel_map() {
  if (!yuv_source()) AMP_sensor_img_cmd(IMG_BAD_PIXEL_MAP, 1, 0);
}

bool has_monitor(uint32_t id) { return id != 0xFF; }
void monitors(const av_private_context& c, uint32_t cmd) {
  for (int i = 0; i < 2; ++i)
    if (has_monitor(c.monitor_ids[i])) AMP_monitor_cmd(cmd, c.monitor_ids[i], 0);
}
// The frame-rate code of the DSP's frames: the preprocessing the image manager handed the DSP,
// else the pipe's own.
uint32_t vdsp_frame_rate(const av_private_context& c) {
  if (const iav_video_preproc_rec* pre = img_get_video_preproc()) return pre->vin_frame_rate;
  return reinterpret_cast<const av_preproc_t*>(c.preproc)->input_frame_rate;
}
void start_monitors(const av_private_context& c) {
  if (has_monitor(c.monitor_ids[1])) AMP_monitor_cmd(MW_MON_VALIDATE, c.monitor_ids[1], 0);
  if (!c.secondary && has_monitor(c.monitor_ids[0])) {
    // The frame-rate monitor measures the DSP's frames against the rate they come at.
    mw_monitor_set_frate(c.monitor_ids[0], vdsp_frame_rate(c));
    AMP_monitor_cmd(MW_MON_VALIDATE, c.monitor_ids[0], 0);
  }
}

bool records_audio(const av_private_context& c) { return c.audio_mode != 1; }

// An audio encoder that still runs when the pipe leaves live view (audio started before the
// video, or a stop that did not reach it) is stopped once it reports ready; a video-only pipe
// never touches it.
void stop_audio(const av_private_context& c) {
  if (!records_audio(c)) return;
  const aud_ctx_t* a = aud_ctx();
  if (aud_get_aenc_state() == 0 && aud_get_ain_state() == 0 && !(a && a->enc_flow_on)) return;
  if (audio_encode_chksta_rdy() != 0) printk("audio_encode_chksta_rdy() failed!");
  aud_stop_encode();
}

// The live-view window on the panel from the output and the video's aspect.
int32_t refresh_encode_window(av_private_context& c) {
  d1_vout_t vout{};
  if (AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&vout)) != 0) return -1;
  const auto& fw = mw_rec_fw_state();
  const rec_vout_view_t view{vout.height, rec_aspect_code(vout.width, vout.height), 0};
  const uint8_t video_aspect = fw.display_aspect == 2 ? 2 : fw.display_aspect == 1 ? 1 : 0;
  const rec_preview_t p = rec_calc_preview_window(vout.width, vout.height, video_aspect, view,
                                                  fw.set_200f[3] != 0, fw.input_mode);
  c.preview_w = p.w;
  c.preview_h = p.h;
  c.preview_x = p.x;
  c.preview_y = p.y;
  prevproc_set_window(p.w, p.h);
  const d1_video_window_t win{p.w, p.h, p.x, p.y};
  return AMP_display_cmd(D1_SET_VIDEO_WINDOW, 0, reinterpret_cast<uintptr_t>(&win)) == 0 ? 0 : -1;
}

// The DSP's video preprocessing of the live view: the input captured, the encode window and the
// preview picture of the output's window.
void send_preview_window(const av_private_context& c) {
  const av_preproc_t& pp = *reinterpret_cast<const av_preproc_t*>(c.preproc);
  const uint16_t enc_w = pp.enc_w ? pp.enc_w : 1920, enc_h = pp.enc_h ? pp.enc_h : 1080;
  rec::send_preproc(pp, enc_w, enc_h, c.preview_w, c.preview_h);
  // A new preprocessing drops the image settings: a sensor's are brought again.
  if (!yuv_source()) AMP_sensor_img_cmd(IMG_PREVIEW_START, 0, 0);
}

// ---- leaving a recording ----

av_stop_rec stop_record(av_private_context& c, uint32_t request) {
  clear_pipe(c, PF_PREVIEW);
  c.stopping = 1;
  return av_stop_rec{&c, c.audio_mode, request};
}

// The blend records (and their waiting targets) of the encode that ended.
void clear_blend(av_private_context& c) {
  for (int i = 0; i < 240; ++i) c.blend_areas[i] = 0;
  for (uint8_t& t : c.blend_pending) t = 0;
}

// Back to live view after the encoder stopped.
void stop_common_end(av_private_context& c) {
  c.set.encoding = 0;
  if (c.blend_on) {
    c.blend_active = 0;
    clear_blend(c);
  }
  if (source_kind() == 1) img_mode(c, 1);
  else img_mode(c, 1, 0);
  wait_frames(2, 100);
}

void stop_movie_now(av_private_context& c, uint32_t request) {
  clear_pipe(c, PF_ENCODER_STOPPED);
  const av_stop_rec rec = stop_record(c, request);
  // The stop at once is a single stop of the encoder, which has ended the stream when it
  // returns; no image manager reports it (a YUV input has none running), so the pipe marks it.
  if (fsm.ops && fsm.ops->stop_movie && fsm.ops->stop_movie(&rec) != -1)
    set_flg(c.flag, PF_ENCODER_STOPPED);
  stop_common_end(c);
  wait_pipe(c, PF_ENCODER_STOPPED);
  if (fsm.ops && fsm.ops->thumbnail) fsm.ops->thumbnail(&c);
  c.stopping = 0;
}

// A stop the DSP refuses is asked again each frame; once the bound has passed the encoder is
// stopped at once, as on a lost signal, and the application hears of the error.
void stop_movie(av_private_context& c) {
  for (uint32_t n = 0; c.piv_busy && n < 1000; ++n) dly_tsk(1);
  const av_stop_rec rec = stop_record(c, 0);
  bool stopped = true;
  if (fsm.ops && fsm.ops->stop_movie) {
    uint32_t tries = 0;
    while (fsm.ops->stop_movie(&rec) == -1) {
      if (++tries >= REC_STOP_RETRY_FRAMES) {
        stopped = false;
        break;
      }
      wait_frames(1, 100);
    }
  }
  if (!stopped) {
    printk("rec_av_stop_movie: encoder stop refused, stopping at once");
    const av_stop_rec now{&c, c.audio_mode, 1};
    fsm.ops->stop_movie(&now);
    mw_post_event(REC_EV_STOP_FORCED);
  }
  stop_common_end(c);
  if (fsm.ops && fsm.ops->thumbnail) fsm.ops->thumbnail(&c);
  c.stopping = 0;
}

void stop_prerecord(av_private_context& c) {
  const av_stop_rec rec = stop_record(c, 0);
  if (fsm.ops && fsm.ops->stop_prerecord) {
    uint32_t tries = 0;
    while (fsm.ops->stop_prerecord(&rec) == -1 && ++tries < REC_STOP_RETRY_FRAMES)
      wait_frames(1, 100);
  }
  stop_common_end(c);
  c.stopping = 0;
  c.prerecord = 0;
  mmgr_post(MMGR_MSG_MOVIE_16);
}

// Live view to idle: monitors, muxes and the image manager stopped.
void leave_preview(av_private_context& c) {
  monitors(c, MW_MON_INVALIDATE);
  stop_audio(c);
  clear_pipe(c, PF_IDLE);
  mmgr_stop_all();
  free_stage_objects();
  rec::fw_mut().live_view = 0;
  img_mode(c, 0);
  give_res(RES_PREVIEW, nullptr);
}

int32_t setup_movie(av_private_context& c, bool pre) {
  rec_force_video_only(&c);
  if (records_audio(c))
    take_res(RES_RECORD, RES_WAIT_MS, "REC_state: Can't get resource to MRECORD");
  int32_t r = -1;
  if (fsm.ops) {
    auto op = pre ? fsm.ops->setup_prerecord : fsm.ops->setup_movie;
    if (op) r = op(&c);
  }
  if (r != -1) c.set.encoding = 1;  // settings that change the running encode are refused now
  if (r != -1 && c.blend_on) rec_setup_movie_blend(c);
  if (r == -1 && records_audio(c))
    give_res(RES_RECORD, pre ? "REC_state: Can't release from PRERECORD"
                             : "REC_state: Can't release from MRECORD");
  return r;
}

// ---- still capture ----

// A raw (Motion-JPEG) capture of the encode window into a buffer object of its own, the sensor in
// video-record mode; it ends when the capture reports done.
int32_t raw_capture_start(av_private_context& c, const av_file_kind_t& kind) {
  const MW_REC_FW_STATE& fw = mw_rec_fw_state();
  clear_pipe(c, PF_RAW_DONE);
  c.mux_state = 2;
  recorder_mmgr_wait_flags(1, fw.mux_wait_ms ? static_cast<TMO>(fw.mux_wait_ms) : REC_WAIT_MS, 0);
  recorder_mmgr_set_flags(1, 0);
  recorder_wait_flags(REC_LOCK_RAW_CAPTURE | REC_LOCK_CAPTURE_JPEG, REC_WAIT_MS);
  const av_preproc_t& pp = *reinterpret_cast<const av_preproc_t*>(c.preproc);
  const auto free_dsp = static_cast<uint32_t>(AMP_system_cmd(SYS_DSP_FREE, 0xFFFF, 0));
  const uint16_t w = pp.enc_w ? pp.enc_w : 1920, h = pp.enc_h ? pp.enc_h : 1088;
  const rec_raw_buffer_t b =
      rec_raw_buffer_size(c.burst, w, h, free_dsp,
                          mmgr_stream_is_file(static_cast<int32_t>(kind.stream)) != 0);
  const uint32_t obj = b.bits ? iavobj_create(b.bits, b.desc) : IAVOBJ_NO_ADDR;
  if (obj == IAVOBJ_NO_ADDR || obj == 0) {
    printk("REC_state: no buffer of %u bytes for the raw capture (%u free)",
           static_cast<unsigned>(b.bits), static_cast<unsigned>(free_dsp));
    recorder_set_flags(REC_LOCK_RAW_CAPTURE | REC_LOCK_CAPTURE_JPEG);
    give_res(RES_STILL, "REC_state: Can't release still capture");
    start_monitors(c);
    return -1;
  }
  c.capture_jpeg->bits_obj = obj;
  if (const av_picture_ops* pic = rec_av_picture_ops(); pic && pic->setup) pic->setup(&c, 1, obj);
  img_mode(c, 5);
  rec_raw_capture_start(c);
  // The image manager of the input answers the notice once the pictures are in the buffer: all
  // of a burst, so that live view does not come back (and the object go) in its middle.
  const uint32_t pictures = rec_raw_capture_pictures(*c.capture);
  if (yuv_source()) AMP_yuv_img_cmd(IMG_RAW_CAPTURE_NOTICE, pictures, 0);
  else AMP_sensor_img_cmd(IMG_RAW_CAPTURE_NOTICE, pictures, 0);
  wait_pipe(c, PF_RAW_DONE);
  c.still_running = 1;
  return 0;
}

// The raw capture's buffer object, once the capture is over.
void raw_capture_end(av_private_context& c) {
  uint32_t& obj = c.capture_jpeg->bits_obj;
  if (obj && obj != IAVOBJ_NO_ADDR) iavobj_delete(obj);
  obj = 0;
}

int32_t still_start(av_private_context& c) {
  take_res(RES_STILL, RES_WAIT_MS, "REC_state: Can't get resource to do still capture");
  // A raw capture goes to its own stream (file kind 7), a still to the stills' (kind 2).
  const av_file_kind_t& kind = c.set.kinds[c.encode_type == ENC_RAW_CAPTURE ? 2 : 0];
  if (!rec_photo_space_check(c, kind)) {
    give_res(RES_STILL, "REC_state: Can't release still capture");
    mw_post_event(EV_NO_SPACE);
    mw_post_event(EV_STILL_NO_SPACE);
    return -1;
  }
  monitors(c, MW_MON_INVALIDATE);
  // The display leaves live view for the capture, except on an input of kind 10.
  if (c.preproc[1] != 10) AMP_display_cmd(D1_NOP, 0, 0);
  free_stage_objects();
  c.raw_count = 0;
  c.still_running = 0;
  c.burst = (c.encode_type & 0x100) ? static_cast<uint8_t>(mw_rec_fw_state().set_2006) : 0;
  if (c.blend_on) rec_setup_still_blend(c);
  if (c.encode_type == ENC_RAW_CAPTURE) return raw_capture_start(c, kind);
  clear_pipe(c, PF_STILL_CAPTURE | PF_RAW_READY | PF_YUV_READY | PF_DSP_CAPTURE);
  if (yuv_source()) {
    set_flg(c.flag, PF_STILL_CAPTURE);
  } else {
    AMP_sensor_img_cmd(IMG_SENSOR_MODE, 4, (c.encode_type & 0x100) | c.encode_type);
  }
  wait_pipe(c, PF_STILL_CAPTURE);
  c.still_running = 1;
  return 0;
}

void back_to_preview(av_private_context& c) { img_mode(c, 1); }

// The picture stays on view until the application releases it (encode subtype 1) and for the
// rest of the still interval; then live view comes back.
void still_release(av_private_context& c) {
  if (c.set.encode_subtype == 1) recorder_wait_flags(REC_EV_RAW_RELEASED, REC_WAIT_MS);
  rec_quickview_hold(rec_still_interval_left(c));
  mw_post_event(EV_STILL_RELEASED);
}

// The picture object of a capture: the DSP memory left in whole 8 KB units, at most 0x1FFE000.
uint32_t still_object() {
  constexpr uint32_t UNIT = 8 * 1024, MOST = 0x1FFE000;
  const int32_t free_mem = AMP_system_cmd(SYS_DSP_FREE, 0xFFFF, 0);
  uint32_t size = free_mem > 0 ? static_cast<uint32_t>(free_mem) & ~(UNIT - 1) : 0;
  if (size > MOST) size = MOST;
  const uint32_t obj = size ? iavobj_create(size, 0x800) : 0;
  return obj == IAVOBJ_NO_ADDR ? 0 : obj;
}

// An interval capture goes on with its next picture once live view is back: a new picture
// object, its picture context, and the kept live picture coded again.
void interval_restart(av_private_context& c) {
  const uint32_t tmo = mw_rec_fw_state().mux_wait_ms;
  recorder_mmgr_wait_flags(1, static_cast<TMO>(tmo ? tmo : REC_WAIT_MS), 0);
  recorder_mmgr_set_flags(1, 0);
  const uint32_t obj = still_object();
  if (!obj) {
    printk("REC_state: no picture object for the interval capture");
    return;
  }
  c.main_jpeg->bits_obj = obj;
  const av_picture_ops* pic = rec_av_picture_ops();
  if (!pic || !pic->setup || pic->setup(&c, 3, obj) < 0) {
    iavobj_delete(obj);
    c.main_jpeg->bits_obj = IAVOBJ_NO_ADDR;
    return;
  }
  iavobj_set_frame_thres(static_cast<int16_t>(mmgr_queue()), obj, 2);
  rec_interval_capture_restart(c);
}

void still_finish(av_private_context& c, uint32_t options) {
  const bool interval = mw_rec_fw_state().set_2004 != 0;
  if (interval) {
    // The next interval picture is coded from the live picture the still left.
    const av_still_cfg_t& s = *c.still_cfg;
    rec_get_thumbnail_info(s.thumb_w ? s.thumb_w : 160, s.thumb_h ? s.thumb_h : 120);
    refresh_encode_window(c);
  }
  still_release(c);
  back_to_preview(c);
  load_bad_pixel_map();
  // The panel holds its picture while the encode window changes back.
  AMP_display_cmd(D1_DISABLE_LAYERS, 0, D1_LAYER_VIDEO);
  refresh_encode_window(c);
  wait_frames(2, 100);
  // The capture's picture context has written its pictures before their object goes.
  const uint32_t tmo = mw_rec_fw_state().mux_wait_ms;
  recorder_mmgr_wait_flags(1, static_cast<TMO>(tmo ? tmo : REC_WAIT_MS), 0);
  recorder_mmgr_set_flags(1, 0);
  rec_still_object_delete(c);
  c.state = REC_ST_PREVIEW;
  if (!(options & MW_REC_OPT_QUIET) && !interval) mw_post_event(REC_ST_PREVIEW);
  give_res(RES_STILL, nullptr);
  if (c.preproc[1] != 10) AMP_display_cmd(D1_NOP, 1, 0);
  start_monitors(c);
  c.still_running = 0;
  if (interval) interval_restart(c);
  // Live view on the panel again, whether or not a quick view showed the still; an output
  // with nothing configured is not switched on.
  if (AMP_display_cmd(D1_VOUT_IS_VALID, 0, 0) != 0)
    AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_VIDEO);
  if (interval && !(options & MW_REC_OPT_QUIET)) mw_post_event(REC_ST_PREVIEW);
  clear_blend(c);
}

// The still record the post-capture callbacks get: the picture of the stage.
struct StillPicture {
  rec_picture_t pic;
  uint8_t stage;  // 2 raw, 1 YUV
};

// The DSP takes a picture from memory only between its runs: the capture's, or the last
// stage's, ends first (its end published on its own object before the next set-up).
void wait_dsp_between_runs() {
  for (int n = 0; n < 500; ++n) {
    const uint8_t st = iav_get_encode_state();
    if (st == ENC_IDLE_STATE || st == ENC_PAUSE_STATE) return;
    dly_tsk(2);
  }
  printk("REC_state: the DSP still busy before a still stage");
}

// One stage's photo of a picture in memory: a buffer object for its JPEG pictures, its picture
// context, then the picture coded from memory with the main JPEG record's tables (the main
// picture alone, or with its screen-nail and thumbnail).
void stage_photo(av_private_context& c, size_t stage, const rec_picture_t& pic, bool main_only) {
  wait_dsp_between_runs();
  uint32_t& obj = fsm.stage_obj[stage];
  if (obj) iavobj_delete(obj);
  obj = 0;
  constexpr uint32_t UNIT = 8 * 1024;
  // Room for the main picture at two bytes a pixel, the smaller pictures beside it.
  const uint32_t bits = (uint32_t{pic.w} * pic.h * 2 + 0x20000 + UNIT - 1) / UNIT * UNIT;
  const uint32_t made = bits ? iavobj_create(bits, 0x800) : IAVOBJ_NO_ADDR;
  if (made == 0 || made == IAVOBJ_NO_ADDR) {
    printk("REC_state: no picture object for a still stage");
    return;
  }
  obj = made;
  const av_picture_ops* ops = rec_av_picture_ops();
  if (!ops || !ops->setup || ops->setup(&c, main_only ? 4 : 2, obj) < 0) {
    iavobj_delete(obj);
    obj = 0;
    return;
  }
  iavobj_set_frame_thres(static_cast<int16_t>(mmgr_queue()), obj, main_only ? 1 : 2);
  if (rec_still_encode_from_memory(c, pic, main_only ? 0 : 320, main_only ? 0 : 240, obj) < 0) {
    // No picture comes: its context is stopped rather than left waiting.
    printk("REC_state: a still stage's picture was not coded");
    mmgr_post(MMGR_MSG_STILL_STOP);
    return;
  }
  // The run has begun before the pipe moves on.
  for (int n = 0; n < 500 && iav_get_encode_state() != ENC_BUSY_STATE; ++n) dly_tsk(2);
}

// Raw stage of a still of one picture whose capture kind codes from memory: the callbacks of
// the raw stage see the raw picture (its cache cleaned when one ran), which is then coded into
// a photo of its own: the main picture alone for kind 1, all pictures otherwise.
void still_raw_stage(av_private_context& c) {
  const uint8_t kind = c.still_cfg->kind;
  if (c.still_cfg->still_number != 1 || (kind != 1 && kind != 3 && kind != 4)) return;
  uint32_t raw[4] = {};
  if (iav_get_raw_pic_info(raw) < 0) return;
  rec::fw_mut().raw_result[0] = raw[0];
  if (captures_into_memory(c.encode_type)) {
    // The capture's frame is in its buffer object once the run has ended; a frame not there
    // yet leaves the list as it was.
    wait_dsp_between_runs();
    const uint32_t at = rec_next_capture_address(c.main_jpeg->bits_obj);
    if (at != REC_NO_CAPTURE_ADDRESS && c.raw_count < std::size(c.raw_list))
      c.raw_list[c.raw_count++] = at;
  } else {
    c.raw_list[0] = raw[0];
    c.raw_count = 1;
  }
  if (!c.raw_count) {
    printk("REC_state: no captured frame for the raw stage");
    return;
  }
  StillPicture sp{{c.raw_list[c.raw_count - 1], 0, static_cast<uint16_t>(raw[1]),
                   static_cast<uint16_t>(raw[2]), static_cast<uint16_t>(raw[3])},
                  2};
  if (rec_postcap_any(2)) {
    rec_postcap_run(2, &sp);
    if (sp.pic.y) clean_d_cache_region(dram_ptr(sp.pic.y), uint32_t{sp.pic.pitch} * sp.pic.h);
  }
  if (sp.pic.y && sp.pic.w && sp.pic.h) stage_photo(c, 0, sp.pic, kind == 1);
}

// YUV stage of a capture kind that codes from memory: the callbacks of the YUV stage work on
// the encode picture, which is then coded into a photo of its own.
void still_yuv_stage(av_private_context& c) {
  const uint8_t kind = c.still_cfg->kind;
  if (kind != 2 && kind != 3 && kind != 4) return;
  uint32_t enc[3] = {};
  if (iav_get_encode_yuv_info(enc) < 0 || !enc[2]) {
    quick_view_on();
    return;
  }
  const av_still_cfg_t& s = *c.still_cfg;
  const auto pitch = static_cast<uint16_t>(enc[2]);
  const auto h = static_cast<uint16_t>(enc[1] > enc[0] ? (enc[1] - enc[0]) / pitch : s.main_h);
  StillPicture sp{{enc[0], enc[1], pitch, s.main_w ? s.main_w : pitch, h}, 1};
  if (rec_postcap_any(1)) {
    rec_postcap_run(1, &sp);
    clean_d_cache_region(dram_ptr(sp.pic.y), uint32_t{pitch} * h);
    clean_d_cache_region(dram_ptr(sp.pic.uv), uint32_t{pitch} * h / 2);
  }
  stage_photo(c, 1, sp.pic, false);
  quick_view_on();
}

int32_t from_live_to_still(av_private_context& c, uint32_t options) {
  if (options & MW_REC_OPT_STILL_A) {
    if (!yuv_source()) img_mode(c, 2, (c.encode_type & 0x100) ? 8 : 0);
    wait_pipe(c, PF_STILL_READY);
    mw_post_event(REC_ST_STILL_DONE);
    if (still_start(c) == 0) return 0;
    if (yuv_source()) {
      printk(" source is not sensor ");
      set_flg(c.flag, PF_PREVIEW);
    } else {
      AMP_sensor_img_cmd(IMG_SENSOR_MODE, 1, 0);
    }
    wait_pipe(c, PF_PREVIEW);
    return -1;
  }
  if (options & MW_REC_OPT_STILL_B) return still_start(c);
  return -1;
}

// ---- the transition table ----

int32_t transit(av_private_context& c, uint32_t target, uint32_t options) {
  switch (c.state) {
    case REC_ST_IDLE:
      if (target == REC_ST_PREVIEW) {
        take_res(RES_PREVIEW, RES_WAIT_MS, "REC_state: Can't get resource to preview");
        return rec_av_enter_preview(options, c.number);
      }
      if (target == 7 || target == 8) {
        printk("%x is player's state", target);
        return -1;
      }
      if (target == REC_ST_PRERECORD) return setup_movie(c, true);
      return -1;
    case REC_ST_PREVIEW:
      switch (target) {
        case REC_ST_IDLE: leave_preview(c); return 0;
        case REC_ST_STILL_PREP:
          if (!yuv_source()) img_mode(c, 2, (c.encode_type & 0x100) ? 8 : 0);
          return 0;
        case REC_ST_STILL_CAPTURE: return from_live_to_still(c, options);
        case REC_ST_MRECORD: return setup_movie(c, false);
        case REC_ST_PRERECORD: return setup_movie(c, true);
        default: return -1;
      }
    case REC_ST_STILL_PREP:
      if (target == REC_ST_PREVIEW) {
        img_mode(c, 1);
        return 0;
      }
      if (target == REC_ST_STILL_PREP || target == REC_ST_STILL_DONE) return 0;
      if (target == REC_ST_STILL_CAPTURE) return from_live_to_still(c, options);
      return -1;
    case REC_ST_STILL_DONE:
      if (target == REC_ST_PREVIEW) {
        if (c.still_done_mode == 0) {
          img_mode(c, 1);
          return 0;
        }
        still_finish(c, options | MW_REC_OPT_QUIET);
        return 0;
      }
      if (target == REC_ST_STILL_CAPTURE) return still_start(c);
      return -1;
    case REC_ST_STILL_CAPTURE:
      if (target != REC_ST_PREVIEW) return -1;
      if (c.encode_type != ENC_RAW_CAPTURE) still_release(c);
      img_mode(c, 1);
      if (c.encode_type != ENC_RAW_CAPTURE) {
        load_bad_pixel_map();
        refresh_encode_window(c);
      }
      wait_frames(2, 100);
      c.still_running = 0;
      if (c.encode_type != ENC_RAW_CAPTURE) clear_blend(c);
      else raw_capture_end(c);
      start_monitors(c);
      give_res(RES_STILL, nullptr);
      return 0;
    case REC_ST_MRECORD:
      if (target == REC_ST_IDLE) {
        stop_movie(c);
        if (records_audio(c)) give_res(RES_RECORD, nullptr);
        leave_preview(c);
        return 0;
      }
      if (target == REC_ST_PREVIEW) {
        if (options & MW_REC_OPT_STOP_NOW) stop_movie_now(c, 2);
        else stop_movie(c);
        if (records_audio(c)) give_res(RES_RECORD, nullptr);
        return 0;
      }
      return -1;
    case REC_ST_NO_SIGNAL:
      if (target == REC_ST_IDLE) return 0;
      if (target == REC_ST_PREVIEW) return rec_av_enter_preview(options, c.number);
      return -1;
    case REC_ST_SUSPENDED:
      if (target == REC_ST_PREVIEW) return rec_av_enter_preview(options, c.number);
      return -1;
    case REC_ST_PRERECORD:
      if (target == REC_ST_IDLE || target == REC_ST_PREVIEW) {
        stop_prerecord(c);
        if (records_audio(c)) give_res(RES_RECORD, nullptr);
        if (target == REC_ST_IDLE) leave_preview(c);
        return 0;
      }
      if (target == REC_ST_MRECORD) {
        if (fsm.ops && fsm.ops->space_check && fsm.ops->space_check(&c) != 0) return -1;
        mmgr_post(MMGR_MSG_MOVIE_START);
        for (uint32_t n = 0; c.mux_state != MMGR_CTX_ENDED && n < REC_STOP_RETRY_FRAMES; ++n)
          wait_frames(1, 100);
        return 0;
      }
      return -1;
    case REC_ST_RAW_READY:
      if (target != REC_ST_YUV_READY) return -1;
      still_raw_stage(c);
      return 0;
    case REC_ST_YUV_READY:
      if (target != REC_ST_JPEG_ENCODE) return -1;
      still_yuv_stage(c);
      return 0;
    default: return -1;
  }
}

// A countdown byte of the still notices: 0xFF none; counted down to 0, then none again.
bool count_down(uint8_t& n) {
  if (n == 0xFF) return false;
  if (n) --n;
  if (n) return true;
  n = 0xFF;
  return false;
}

void on_raw_ready(av_private_context& c, uint32_t param, int32_t instance) {
  printk("[AV_FCL] : recv RAW_IMAGE_DATA_READY  cnt_raw_ready %d 0x%X", c.cnt_raw, param);
  if (c.encode_type & ENC_KEEP_RAW) {
    const uint32_t raw = iav_get_raw_pic_addr();
    printk("[AV] raw 0x%X", raw);
    rec::fw_mut().raw_result[0] = raw;
  }
  if (c.still_cfg->still_number == 1 && count_down(c.cnt_raw)) return;
  mw_post_event(0x40030004);
  mw_post_event(0x40030005);
  if (c.state != REC_ST_STILL_CAPTURE) return;
  if (c.burst) --c.burst;
  if (c.burst) return;
  set_flg(c.flag, PF_RAW_READY);
  c.state = REC_ST_RAW_READY;
  rec_av_transit(REC_ST_YUV_READY, 0, instance);
}

void on_yuv_ready(av_private_context& c, int32_t instance) {
  if (c.encode_type & ENC_KEEP_RAW) {
    // The caller of a raw capture takes the picture from where the encoder left it.
    uint32_t enc[3] = {};
    iav_get_encode_yuv_info(enc);
    printk("[AV] y 0x%X uv 0x%X", enc[0], enc[1]);
    MW_REC_FW_STATE& fw = rec::fw_mut();
    fw.raw_result[0] = enc[0];
    fw.raw_result[1] = enc[2];
    fw.raw_result[2] = enc[1];
    recorder_set_flags(REC_EV_RAW_READY);
  }
  if (c.still_cfg->still_number == 1 && count_down(c.cnt_yuv)) return;
  mw_post_event(0x40030006);
  SYSTIM t{};
  get_tim(&t);
  c.last_yuv_ms = t.ltime;
  if (c.state != REC_ST_YUV_READY) return;
  mw_post_event(EV_STILL_RELEASED);
  set_flg(c.flag, PF_YUV_READY);
  rec_av_transit(REC_ST_JPEG_ENCODE, 0, instance);
}

// A lost video signal: the recording is stopped at once and the pipe waits in state 10. An output
// whose clock followed the lost input is restarted on its own clock.
void signal_lost(av_private_context& c, uint32_t param) {
  if (source_kind() > 1) {
    printk(" sensor source no signal ");
    return;
  }
  d1_vout_t vout{};
  const bool vin_clock =
      AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&vout)) == 0 &&
      vout.clock_mode == 2;
  if (c.state == REC_ST_NO_SIGNAL || param != 0) return;
  FLGPTN got = 0;
  twai_flg(c.flag, REC_PIPE_TOKEN, TWF_ANDW, &got, REC_WAIT_MS);
  clr_flg(c.flag, ~REC_PIPE_TOKEN);
  monitors(c, MW_MON_INVALIDATE);
  if (c.state == REC_ST_MRECORD) {
    stop_movie_now(c, 1);
    if (records_audio(c)) give_res(RES_RECORD, nullptr);
  }
  take_res(RES_VIN, -1, nullptr);
  AMP_resource_cmd(MWRES_DSP_HANG, 0, 0);
  give_res(RES_VIN, nullptr);
  AMP_yuv_img_cmd(IMG_YUV_MODE, 0, 0);
  leave_preview(c);
  if (source_kind() != 0) {
    // The audio output loses the input's clock with it.
    aud_notify_aout_stopped();
    rec::fw_mut().source_kind = 0;
  }
  take_res(RES_VIN, -1, nullptr);
  if (vin_clock && AMP_display_cmd(D1_CHECK_VOUT_STATE, 0, 0x10) > 0)
    AMP_display_cmd(D1_VOUT0_RESTART, 0, 0);
  AMP_resource_cmd(MWRES_DSP_BOOT, 1, 0);
  give_res(RES_VIN, nullptr);
  if (has_monitor(c.vin_monitor)) AMP_monitor_cmd(MON_VIN_STOP, c.vin_monitor, 0);
  AMP_system_cmd(SYS_IRQ_ENABLE, 0, 0);
  if (vin_clock && AMP_display_cmd(D1_CHECK_VOUT_STATE, 0, 0x10) > 0) {
    const d1_clock_mode_t own{1, 1};
    AMP_display_cmd(D1_SET_CLOCK_MODE, 0, reinterpret_cast<uintptr_t>(&own));
  }
  c.state = REC_ST_NO_SIGNAL;
  mw_post_event(REC_ST_NO_SIGNAL);
  set_flg(c.flag, REC_PIPE_TOKEN);
}

void on_jpeg_done(av_private_context& c, uint32_t param) {
  if (c.still_cfg->still_number == 1 && count_down(c.cnt_jpeg)) return;
  if (c.state != REC_ST_JPEG_ENCODE) return;
  if (c.still_done_mode) {
    c.state = REC_ST_STILL_FLUSH;
    mw_post_event(REC_ST_STILL_FLUSH);
    c.state = REC_ST_STILL_DONE;
    give_res(RES_STILL, nullptr);
    mw_post_event(REC_ST_STILL_DONE);
  } else if (c.burst) {
    c.state = REC_ST_STILL_CAPTURE;
  } else {
    c.state = REC_ST_STILL_FLUSH;
    mw_post_event(REC_ST_STILL_FLUSH);
    still_finish(c, param);
  }
  c.still_running = 0;
}

}  // namespace

void rec_av_set_movie_ops(const av_movie_ops* ops) { fsm.ops = ops; }

int32_t rec_refresh_encode_window(int32_t instance) {
  av_private_context* c = inst(instance);
  return c ? refresh_encode_window(*c) : -1;
}

int32_t rec_video_input_change(uint32_t mode, uint32_t arg) {
  MW_REC_FW_STATE& fw = rec::fw_mut();
  const bool yuv = mode >= 100 && mode <= 131;
  if (yuv) {
    fw.source_kind = 1;
    fw.img_mgr = mw_ctx.yuv_img;
  } else {
    fw.source_kind = mode == 11 || mode == 12 ? 3 : 2;
    fw.img_mgr = mw_ctx.sensor_img;
    // The stabiliser's 12-byte status; its first byte says whether it runs.
    uint8_t eis[12] = {};
    if (AMP_sensor_img_cmd(IMG_EIS_STATE, reinterpret_cast<uintptr_t>(eis), 0) == 0 && eis[0]) {
      AMP_sensor_img_cmd(IMG_EIS_SET, 0, 0);
      fsm.eis_off = 1;
    }
  }
  if (!yuv && fsm.vin_known && mode == fsm.vin_mode) {
    if (fsm.eis_off) AMP_sensor_img_cmd(IMG_EIS_SET, 1, 0);
    fsm.eis_off = 0;
    return 0;
  }
  take_res(RES_VIN, -1, nullptr);
  if (iav_get_dsp_op_mode() == ENCODE_MODE && mode != 0) {
    // The input stops under a running DSP: it waits in timer mode for the new one.
    if (!yuv) AMP_sensor_img_cmd(IMG_SENSOR_STOP, 0, 0);
    const iav_video_encode_info_t info{};
    iav_enter_vin_timer_mode(&info);
    wait_frames(1, 500);
  }
  if (yuv) AMP_yuv_img_cmd(YUV_SELECT_INPUT, mode, arg);
  else AMP_sensor_img_cmd(IMG_SELECT_SOURCE, mode, arg);
  give_res(RES_VIN, nullptr);
  fsm.vin_mode = mode;
  fsm.vin_known = 1;
  return 0;
}

int32_t rec_av_check_vin_std(uint32_t expected, int32_t instance) {
  av_private_context* c = inst(instance);
  if (!c) return -1;
  uint8_t detected[4] = {0xFF, 0, 0, 0};
  const int r = yuvdec_detect_std(detected);
  if (r >= 0 && detected[0] == expected - 100) return 0;
  // No decoder, or one that sees another standard than the input mode names: the signal the
  // live view would show is not there.
  printk("rec_av_check_vin_std: standard %d, expected %d", r < 0 ? -1 : detected[0],
         static_cast<int>(expected) - 100);
  if (has_monitor(c->vin_monitor)) AMP_monitor_cmd(MON_VIN_STOP, c->vin_monitor, 0);
  return -2;
}

namespace {

rec_img_vin_t image_vin_info() {
  rec_img_vin_t vin{};
  if (yuv_source()) AMP_yuv_img_cmd(0xB6000014, reinterpret_cast<uintptr_t>(&vin), 0);
  else AMP_sensor_img_cmd(IMG_VIN_INFO, reinterpret_cast<uintptr_t>(&vin), 0);
  return vin;
}

// The preprocessing takes the input the image manager runs: its capture size, over which the DSP
// also gathers the 3A statistics whose tiles the image manager lays out on that same window, and
// for a sensor the rate byte of its read-out (0 for 30, 1 for 60, else the rate), by which the
// DSP times its frames and the movie's clock.
void take_image_input(av_private_context& c) {
  const auto& fw = mw_rec_fw_state();
  const rec_img_vin_t vin = image_vin_info();
  const rec::FlagLock lock(REC_LOCK_PREPROC, REC_WAIT_MS);
  auto& pp = *reinterpret_cast<av_preproc_t*>(c.preproc);
  if (!yuv_source()) pp.input_frame_rate = vin.head[4];
  const uint8_t vin_kind = c.preproc[1];  // the record's second byte
  const rec_size_t in =
      rec_zoom_input(fw.input_mode, vin_kind, vin.width, vin.height, fw.scan == 2);
  pp.vidcap_w = in.w;
  pp.vidcap_h = in.h;
}

}  // namespace

int32_t rec_update_zoom(int32_t instance) {
  av_private_context* c = inst(instance);
  if (!c) return -1;
  take_image_input(*c);
  send_preview_window(*c);
  return 0;
}

int32_t rec_av_enter_preview(uint32_t, int32_t instance) {
  av_private_context* c = inst(instance);
  if (!c) return -1;
  const uint32_t input_mode = mw_rec_fw_state().input_mode;
  if (source_kind() == 1 && input_mode >= 100 && input_mode <= 131) {
    const int32_t r = rec_av_check_vin_std(input_mode, instance);
    if (r < 0) return r;
  }
  if (yuv_source()) {
    take_res(RES_VIN, -1, nullptr);
    AMP_resource_cmd(MWRES_DSP_HANG, 0, 0);
    give_res(RES_VIN, nullptr);
    c->audio_cfg->first = 1;
  } else {
    c->audio_cfg->first = 0;
  }
  if (!yuv_source()) take_image_input(*c);
  if (iav_get_dsp_op_mode() != ENCODE_MODE) {
    iav_default_cmd_config(1);
    refresh_encode_window(*c);
    send_preview_window(*c);
    iav_default_cmd_config(0);
  }
  take_res(RES_VIN, -1, nullptr);
  AMP_resource_cmd(MWRES_DSP_BOOT, 0, 0);
  give_res(RES_VIN, nullptr);
  if (has_monitor(c->vin_monitor)) AMP_monitor_cmd(MON_VIN_STOP, c->vin_monitor, 0);
  AMP_system_cmd(SYS_IRQ_ENABLE, 0, 0);
  rec::fw_mut().live_view = 1;
  img_mode(*c, 1);
  load_bad_pixel_map();
  start_monitors(*c);
  return 0;
}

int32_t rec_av_transit(uint32_t target, uint32_t options, int32_t instance) {
  av_private_context* c = inst(instance);
  if (!c) return 0;
  const int32_t r = transit(*c, target, options);
  if (r == 0) c->state = static_cast<uint8_t>(target);
  if (!(options & MW_REC_OPT_QUIET)) {
    if (r == -2) {
      const bool was = c->state == REC_ST_NO_SIGNAL;
      c->state = REC_ST_NO_SIGNAL;
      mw_post_event(was ? REC_ST_PREVIEW : REC_ST_NO_SIGNAL);
    } else if (r != -3) {
      mw_post_event(c->state);
    }
  } else if (r == -1) {
    mw_post_event(c->state);
  }
  if (options & MW_REC_OPT_WAIT) set_flg(c->flag, REC_PIPE_TRANSIT_DONE);
  return 0;
}

int32_t av_fcl_handler(uint32_t msg, uint32_t param, int32_t instance) {
  av_private_context* c = inst(instance);
  if (!c) return -1;
  switch (msg) {
    case REC_STMGR_TRANSIT:
    case 0xBA00108D: {
      const uint32_t p = msg == REC_STMGR_TRANSIT ? param : 3;
      FLGPTN got = 0;
      twai_flg(c->flag, REC_PIPE_TOKEN, TWF_ANDW, &got, REC_WAIT_MS);
      clr_flg(c->flag, ~REC_PIPE_TOKEN);
      rec_av_transit(p & 0xFFFF, p & 0xFF0000, instance);
      set_flg(c->flag, REC_PIPE_TOKEN);
      return 0;
    }
    case 0xBA001081:
    case 0xBA00108C:
      if (c->state == REC_ST_MRECORD || c->state == 6)
        mw_post_event(msg == 0xBA001081 ? EV_STORAGE_FULL : EV_SEGMENT);
      return 0;
    case 0xBA001082: return 0;
    case 0xBA001084: mw_post_event(EV_STORAGE_FULL); return 0;
    case 0xBA001086:
      if (c->state != 7) mw_post_event(EV_NO_SPACE);
      return 0;
    case 0xBA001087: mw_post_event(EV_MUX_ERROR); return 0;
    case 0xBA001089:
      printk("SMSG_STORAGE_IO_LOW_SPEED");
      printk(" REC: UNSAVED_OVER_THRESHOLD %x", 0x50000009u);
      mw_post_event(EV_SLOW);
      return 0;
    case 0xBA00108A:
    case 0x50000041: signal_lost(*c, param); return 0;
    case 0xBA00108B:
      if (c->state == REC_ST_STILL_CAPTURE) {
        AMP_display_cmd(D1_NOP, 1, 0);
        monitors(*c, MW_MON_VALIDATE);
        give_res(RES_STILL, nullptr);
        img_mode(*c, 1);
        c->state = REC_ST_PREVIEW;
        if (!(param & MW_REC_OPT_QUIET)) mw_post_event(REC_ST_PREVIEW);
      }
      return 0;
    case 0x50000002: on_raw_ready(*c, param, instance); return 0;
    case 0x50000003: on_yuv_ready(*c, instance); return 0;
    case 0x50000004: set_flg(c->flag, PF_DSP_CAPTURE); return 0;
    case 0x50000009:
    case 0x5000000A:
    case 0x5000000B:
      printk(" REC: UNSAVED_OVER_THRESHOLD %x", msg);
      mw_post_event(EV_SLOW);
      return 0;
    case 0x5000000C:
      mw_post_event(EV_SLOW);
      rec_av_transit(REC_ST_PREVIEW, MW_REC_OPT_QUIET, instance);
      return 0;
    case 0x50000011: on_jpeg_done(*c, param); return 0;
    default: return -1;
  }
}
