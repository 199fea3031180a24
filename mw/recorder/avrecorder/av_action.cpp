// The movie pipe's action commands: a picture taken while recording, raw, still and YUV
// captures inside the movie pipe, zoom, fades, MCTF, the post-capture callbacks, G-blending,
// the pre-record checks and the frame-rate adjustment. They share the settings commands' handler
// and answer through it.
#include <cstring>

#include "../rec_priv.h"
#include "arch/dram.h"
#include "dsp/dsp_cmd_sys.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iav_vout.h"
#include "dsp/iavobj.h"
#include "mw/format.h"
#include "mw/monitor.h"
#include "mw/mw_util.h"
#include "mw/rec_av.h"
#include "printk.h"
#include "system.h"

namespace {

using Ctx = av_private_context;

constexpr uint32_t IMG_STILL_COUNT = 0xB6000901;
constexpr uint32_t IMG_RAW_NOTICE = 0xB6000902;
constexpr uint32_t SYS_ROOT_DRIVE = 0xB0000084;
constexpr uint32_t SYS_FREE_KB = 0xB0000075;
// Bits in the pipe's own event flag: still_capture clears all three before each capture, and the
// ready commands poll them one at a time.
constexpr uint32_t PF_RAW_READY = 0x40000, PF_YUV_READY = 0x80000, PF_DSP_CAPTURE = 0x100000;
constexpr uint32_t MUX_OPENED = 1;  // the context flag's bit 16: the movie context has a file
// The cap on yuv_capture's buffer. It is itself a multiple of 8 KiB, so a size cut down to it
// keeps the alignment given by the rounding before it.
constexpr uint32_t RAW_BS_MOST = 0x1FFE000;
constexpr uint8_t RAW_CAPTURE_KIND = 5;
constexpr uint8_t RAW_ENCODE_KIND = 0x82;
constexpr int SLOTS = 4;

// What the action commands keep between calls: the values a raw capture put aside, the still
// counter, and the post-capture callbacks.
struct Actions {
  // raw_capture fills both before it forces a single picture, and raw_capture_end puts them back,
  // so the two commands have to come in pairs: a second capture before the end would save the
  // forced values over the real ones.
  uint32_t saved_raw_setting, saved_still_count;
  uint32_t raw_setting;  // the image side's raw-capture setting last sent
  uint32_t still_counter;
  struct {
    uint8_t kind;  // 0 off, 1 after the YUV stage, 2 after the raw stage
    // A non-null function is what marks the slot as taken; the kind stays 0 after registration, so
    // nothing runs until the slot is enabled.
    rec_postcap_fn fn;
  } post[SLOTS];
  uint8_t raw_busy;  // a raw capture waits for its data
  rec_frame_adjust_t* pair;  // the frame-rate adjustment as the monitor reads it
};
Actions act;
FW_BSS(act);

av_preproc_t& preproc(Ctx& c) { return *reinterpret_cast<av_preproc_t*>(c.preproc); }
bool yuv_source() { return mw_rec_fw_state().source_kind <= 1; }

// The encode window, else the one the image manager gave the DSP.
void encode_size(Ctx& c, uint16_t& w, uint16_t& h) {
  const av_preproc_t& pp = preproc(c);
  w = pp.enc_w;
  h = pp.enc_h;
  // One zero dimension replaces both, so a width from one source is not combined with a height
  // from the other. If the image manager has no window, or one with a zero in it, the size becomes
  // 1920x1080.
  if ((!w || !h) && img_get_video_preproc()) {
    w = img_get_video_preproc()->sizes[2];
    h = img_get_video_preproc()->sizes[3];
  }
  if (!w || !h) w = 1920, h = 1080;
}

// The root drive comes back as a number and is turned into its letter, 2 giving 'C'. A failed
// query reads as 0 KB free, which yuv_capture's space test refuses for a picture of any size.
int32_t free_kb() {
  const int32_t drive = AMP_system_cmd(SYS_ROOT_DRIVE, 0, 0);
  if (drive < 0) return 0;
  return AMP_system_cmd(SYS_FREE_KB, static_cast<uintptr_t>(u'A' + drive), 0);
}

// A wait of 0 in the firmware state means none was set, and the general recorder timeout applies.
uint32_t mux_wait() {
  const uint32_t t = mw_rec_fw_state().mux_wait_ms;
  return t ? t : REC_WAIT_MS;
}

// Stream and format come from one file kind and the extension from another, because piv mixes two
// kinds; the still paths pass the same kind twice. Fields not set here stay zero.
mmgr_picture_setup_t picture_setup(Ctx& c, uint32_t obj, uint16_t w, uint16_t h,
                                   const av_file_kind_t& fmt, const av_file_kind_t& ext) {
  mmgr_picture_setup_t s{};
  s.obj = obj;
  s.main_w = w;
  s.main_h = h;
  s.thumb_w = 160;
  s.thumb_h = 120;
  s.instance = c.number;
  s.stream = fmt.stream;
  s.format = fmt.format;
  std::memcpy(s.ext, ext.ext, sizeof ext.ext);
  s.pictures = rec_pictures_per_capture();
  return s;
}

// ---- picture in video ----

int32_t piv(Ctx& c, uintptr_t) {
  // The refusals for the wrong state, a stopping recorder and a muxer without a file return 0 with
  // only a message. A disabled setting, no running encode or a picture still in progress returns
  // -1.
  if (c.state != REC_ST_MRECORD) {
    printk("PIV only work in Mrecord");
    return 0;
  }
  if (c.stopping) {
    printk("Recorder has stop encode in PIV_cmd");
    return 0;
  }
  if (recorder_mmgr_test_flags(MUX_OPENED, 16) != 0) {
    printk("muxer has not be ready in PIV_cmd");
    return 0;
  }
  if (c.enc_param->piv_mode_sel != 1 || c.set.encoding != 1 || c.stopping || c.piv_busy) {
    printk("PIV function not ready or turn off ");
    return -1;
  }
  // The display is given the preview's buffer only if the query succeeded; otherwise its
  // configuration is left alone.
  uint32_t info[3] = {};
  if (iav_get_preview_yuv_info(info) == 0) {
    const iav_vout_image_cfg_t buf{info[0], info[1], static_cast<uint16_t>(info[2]), 0, 0};
    iav_set_vout0_buf_cfg(&buf, 1);
  }
  *c.scrnail_flag = 1;
  uint16_t w = 0, h = 0;
  encode_size(c, w, h);
  // The picture takes the format and stream of file kind 9 and the extension of kind 2.
  mmgr_picture_setup_t s = picture_setup(c, static_cast<uint32_t>(c.movie_cfg[0].bits_obj), w, h,
                                         c.set.kinds[4], c.set.kinds[0]);
  s.ctx_id = 1;
  if (mmgr_av_open_piv(s) < 0) return -1;
  // Sources of kind 0 and 1 deliver YUV, so the image side has no raw notice to send for them.
  if (!yuv_source()) AMP_sensor_img_cmd(IMG_RAW_NOTICE, 0, 0);
  // The muxer's picture is opened before the DSP is told to code it, so a refusal here must be
  // followed by the abort message to undo that opening. Busy is set only once the DSP has
  // accepted, and wait_piv holds back zoom updates while it stays set.
  const int r = dsp_jpeg_with_h264_capture(c.scrnail_flag);
  if (r != -1) {
    c.piv_busy = 1;
    printk("~PIV dsp_cmd ");
    return r;
  }
  printk("~PIV dsp_cmd return fail");
  mmgr_post(MMGR_MSG_PIV_ABORT);
  return -1;
}

int32_t piv_busy(Ctx& c, uintptr_t) { return c.piv_busy; }

// ---- raw capture ----

void send_still_count(uint32_t n) {
  // Remembers the value because raw_capture has to save the current setting and takes it from
  // here.
  act.raw_setting = n;
  AMP_sensor_img_cmd(IMG_STILL_COUNT, n, 0);
}

struct RawArg {
  // The options go in; address, pitch and chroma are written back into the caller's record, and
  // only when the capture succeeds.
  uint32_t options, addr, pitch, chroma;
};

int32_t raw_capture(Ctx& c, uintptr_t a) {
  // A pipe that cannot take the capture is left as it was.
  if (c.state != REC_ST_PREVIEW && c.state != REC_ST_STILL_PREP) {
    printk("STM is not in preview state");
    return -1;
  }
  auto& arg = *reinterpret_cast<RawArg*>(a);
  // Both values are saved before the lines below overwrite them. The failure returns further down
  // leave the single-picture setting in force, so raw_capture_end is needed after those as well.
  act.saved_raw_setting = act.raw_setting;
  act.saved_still_count = c.still_cfg->still_number;
  c.still_cfg->still_number = 1;
  send_still_count(1);
  c.still_cfg->kind = RAW_CAPTURE_KIND;
  // Only bits 16 to 23 of the caller's options reach the transition message, so they cannot
  // disturb the target state or the other option bits: 0x12345678 becomes 0x340000. The masked
  // value also stays in the caller's record.
  arg.options &= 0xFF0000;
  // Both events are cleared before the request is sent. Cleared later, a quick answer could be
  // lost; not cleared at all, one left from an earlier capture would end the wait at once.
  recorder_clr_flags(REC_EV_RAW_READY);
  // clr_flg keeps the bits given in its pattern, hence the complement: only the transition bit is
  // cleared.
  clr_flg(c.flag, ~REC_PIPE_TRANSIT_DONE);
  rec_stmgr_snd_msg(REC_STMGR_TRANSIT,
                    arg.options | MW_REC_OPT_QUIET | MW_REC_OPT_WAIT | REC_ST_STILL_CAPTURE,
                    c.pipe);
  FLGPTN got = 0;
  twai_flg(c.flag, REC_PIPE_TRANSIT_DONE, TWF_ANDW, &got, REC_WAIT_MS);
  // The result of the wait is not looked at; the state actually reached decides, which covers both
  // a timeout and a refused transition.
  if (c.state != REC_ST_STILL_CAPTURE) {
    printk("raw picture, transition refused");
    return -1;
  }
  printk("raw picture, wait muxer ready 0x%X", static_cast<unsigned>(c.encode_type));
  act.raw_busy = 1;
  const int32_t w = recorder_wait_flags(REC_EV_RAW_READY, REC_WAIT_MS);
  act.raw_busy = 0;
  if (w != 0) {
    printk("raw picture, no data within %u ms", static_cast<unsigned>(REC_WAIT_MS));
    return -1;
  }
  printk("raw picture, muxer finish");
  // The three words describe one picture, so they are copied with the CPU locked and cannot be
  // changed halfway through the copy.
  loc_cpu();
  const MW_REC_FW_STATE& fw = mw_rec_fw_state();
  arg.addr = fw.raw_result[0];
  arg.pitch = fw.raw_result[1];
  arg.chroma = fw.raw_result[2];
  unl_cpu();
  return 0;
}

int32_t raw_capture_end(Ctx& c, uintptr_t) {
  // The caller must have finished with the raw data by now: this announces its release, and the
  // bitstream object is deleted just below.
  recorder_set_flags(REC_EV_RAW_RELEASED);
  recorder_clr_flags(REC_EV_RAW_READY);
  rec_still_object_delete(c);
  // A saved count of 0 is restored as 1, so at least one picture is configured for the next still.
  c.still_cfg->still_number = act.saved_still_count ? act.saved_still_count : 1;
  send_still_count(act.saved_raw_setting);
  return 0;
}

// ---- still and YUV captures ----

struct StillArg {
  uint32_t first, second;
};

int32_t still_capture(Ctx& c, uintptr_t a) {
  const auto& arg = *reinterpret_cast<const StillArg*>(a);
  // Cleared before the DSP command goes out, so that the ready commands answer for this capture
  // and not for the one before. The pattern names the bits to clear and is complemented, as
  // clr_flg keeps what it is given.
  clr_flg(c.flag, ~(PF_RAW_READY | PF_YUV_READY | PF_DSP_CAPTURE));
  // The wait must come before the deletion below, since the muxer may still be writing from the
  // old object. The two error exits ahead of the DSP command set the flag again so that the next
  // capture does not sit out the whole timeout here.
  recorder_mmgr_wait_flags(1, static_cast<TMO>(mux_wait()), 0);
  // An object an earlier capture left (an interval capture's next picture, a YUV capture) has
  // been written by now: the new one takes its place, not memory beside it.
  rec_still_object_delete(c);
  const av_bs_size_t& bs = c.set.capture_bs;
  const uint32_t obj = iavobj_create(bs.bits, bs.desc);
  // Creation can fail in two ways, with 0 or with the no-address value, and both have to be
  // tested.
  if (obj == 0 || obj == IAVOBJ_NO_ADDR) {
    printk("still capture: no buffer of %u bytes", static_cast<unsigned>(bs.bits));
    recorder_mmgr_set_flags(1, 0);
    return -1;
  }
  av_still_cfg_t& s = *c.still_cfg;
  // Set before the encoder set-up below, which is passed this same structure.
  c.main_jpeg->bits_obj = obj;
  const auto q = static_cast<int16_t>(mmgr_queue());
  if (s.kind == RAW_ENCODE_KIND) {
    const uint32_t rec[1] = {obj};
    dsp_raw_encode_obj_setup(rec);
    iavobj_set_frame_thres(q, obj, 1);
  } else {
    // The tables are rescaled before the set-up hands them to the DSP. Without automatic quality
    // or a callback they go out as they stand; of the callback's three outputs only the quality is
    // used.
    if (c.set.jpeg_auto && c.set.quality_cb) {
      uint8_t quality = 0, count = 0, table = 0;
      c.set.quality_cb(c.set.quality_param, &quality, &count, &table);
      mw_scale_jpeg_qtables(c.main_jpeg->quant_matrix, quality);
    }
    dsp_jpeg_encode_setup(c.main_jpeg, 0);
    iavobj_set_frame_thres(q, obj, 2);
    // The still stages run on the DSP's raw, YUV and end notices, which go to the pipe's
    // transition manager with the run-out.
    iavobj_set_mem_runout(static_cast<int16_t>(rec_stmgr_queue()), obj, TYPE_BITS_BUF_SIZE,
                          bs.threshold);
  }
  if (c.quickview && s.still_number == 1) {
    // Each further display command is tried only if the one before it returned non-zero. In this
    // branch, a single still with quick view on, no picture is opened at the muxer.
    if (AMP_display_cmd(0xB7000008, 0, 1) != 0 && AMP_display_cmd(0xB7000027, 0, 0) != 0)
      AMP_display_cmd(0xB700000C, 0, 1);
  } else {
    const mmgr_picture_setup_t ps =
        picture_setup(c, obj, s.main_w, s.main_h, c.set.kinds[0], c.set.kinds[0]);
    if (mmgr_av_open_still(ps) < 0) {
      recorder_mmgr_set_flags(1, 0);
      return -1;
    }
  }
  s.b0 = static_cast<uint8_t>(arg.first);
  uint16_t ew = 0, eh = 0;
  encode_size(c, ew, eh);
  iav_still_capture_rec r{};
  r.output_select = static_cast<uint8_t>(arg.second);
  // A picture count of 0 still asks the DSP for one frame.
  r.number_frames_to_capture = s.still_number ? s.still_number : 1;
  r.vidcap_w = r.encode_w = ew;
  r.vidcap_h = r.encode_h = eh;
  // A main width or height of 0 falls back, each on its own, to the encode window.
  r.main_w = s.main_w ? s.main_w : ew;
  r.main_h = s.main_h ? s.main_h : eh;
  // The DSP codes a screen-nail JPEG where the command gives its size: only a capture whose photo
  // takes three pictures (main, screen-nail, thumbnail) asks for one.
  const bool screen_nail = rec_pictures_per_capture() == 3;
  r.preview_w = screen_nail ? 320 : 0;
  r.preview_h = screen_nail ? 240 : 0;
  r.thumbnail_w = s.thumb_w ? s.thumb_w : 160;
  r.thumbnail_h = s.thumb_h ? s.thumb_h : 120;
  r.zoom_factor_x = r.zoom_factor_y = 0x10000;
  // Derived from the final main size, so it has to stay after the fallbacks above.
  r.thumbnail_active_h = rec_scrnail_code(r.main_w, r.main_h);
  r.jpeg_obj = obj;
  const int32_t result = dsp_still_capture(&r, 0) < 0 ? -1 : 0;
  ++act.still_counter;
  // check_still_ready answers -1 for as long as this is set.
  c.set.encoding = 1;
  c.still_count_b = static_cast<uint8_t>(s.still_number);
  if (s.still_number == 1) {
    // Quick view modes 1 and 2 count as early, 3 and 4 as late. Mode 3, for example, gives a raw
    // count of 2 and a JPEG count of 1, while mode 1 gives 1 and 0. A burst leaves the three
    // counters as they were.
    const uint8_t qv = c.quickview;
    const bool early = qv == 1 || qv == 2, late = qv == 3 || qv == 4;
    c.cnt_raw = early ? 1 : late ? 2 : 0;
    c.cnt_yuv = 0;
    c.cnt_jpeg = late ? 1 : 0;
  }
  return result;
}

struct YuvArg {
  uint8_t b0, b1, b2;
  uint32_t luma, chroma;
  uint16_t pitch, h1, height, width;
};

int32_t yuv_capture(Ctx& c, uintptr_t a) {
  const auto& arg = *reinterpret_cast<const YuvArg*>(a);
  MW_REC_FW_STATE& fw = rec::fw_mut();
  // Budgets one byte per pixel, so 4000x3000 needs 11718 KB. The unsigned widening matters: 65535
  // x 65535 fits 32 unsigned bits but would overflow an int.
  fw.required_kb = uint32_t{arg.width} * arg.height / 1024;
  fw.space_ok = static_cast<int32_t>(fw.required_kb) < free_kb() ? 1 : 0;
  if (!fw.space_ok) return -1;
  // Waits for the previous picture to be written, then sets the flag again straight away, so the
  // error exits below need not restore it as those in still_capture do.
  recorder_mmgr_wait_flags(1, static_cast<TMO>(mux_wait()), 0);
  recorder_mmgr_set_flags(1, 0);
  // A reference, not a copy: the sizes computed here replace the capture settings, and a later
  // still_capture creates its object from them unless they are set anew.
  av_bs_size_t& bs = c.set.capture_bs;
  const int32_t pool = mw_mpl_chk(MW_IAV_POOL);
  // A failed pool query counts as 0 bytes. The size is rounded down to a multiple of 8 KiB,
  // 0x1234567 becoming 0x1234000, and then capped.
  uint32_t size = static_cast<uint32_t>(pool < 0 ? 0 : pool) & ~0x1FFFu;
  if (size > RAW_BS_MOST) size = RAW_BS_MOST;
  bs.bits = size;
  // Leaves one picture's budget between the threshold and the end of the buffer. With the largest
  // buffer, 33546240 bytes, and 11718 KB required it is 21547008; a buffer no larger than the
  // budget gives 0 instead of wrapping round.
  bs.threshold = size > fw.required_kb * 1024 ? size - fw.required_kb * 1024 : 0;
  bs.desc = 2048;
  const uint32_t obj = iavobj_create(bs.bits, bs.desc);
  if (obj == 0 || obj == IAVOBJ_NO_ADDR) return -1;
  c.main_jpeg->bits_obj = obj;
  mmgr_picture_setup_t ps =
      picture_setup(c, obj, arg.width, arg.height, c.set.kinds[1], c.set.kinds[1]);
  ps.bits_obj = 0;
  if (mmgr_av_open_still(ps) < 0) return -1;
  iavobj_set_frame_thres(static_cast<int16_t>(mmgr_queue()), obj, 2);
  const rec_picture_t pic{arg.luma, arg.chroma, arg.pitch, arg.width, arg.height};
  rec_still_encode_from_memory(c, pic, 320, 240);
  return 0;
}

int32_t check_still_ready(Ctx& c, uintptr_t) {
  // Ready means that the pipe has left idle and that no encode is running.
  return c.state != REC_ST_IDLE && c.set.encoding == 0 ? 0 : -1;
}

// ---- zoom, fades, interval, MCTF ----

void wait_piv(const Ctx& c) {
  while (c.piv_busy) dly_tsk(1);
}

// The image manager's zoom is its input window: the update takes the window's size as the input
// (rec_update_zoom). The words after that size in its information record are the read-out's size
// (the sensor's) or more input sizes (a decoder's), not zoom factors: read as factors they asked
// the DSP for a zoom of hundreds, a window of a few pixels. The DSP's own zoom stays as the last
// explicit zoom (MW_REC_SET_ZOOM) left it.
int32_t update_zoom(Ctx& c, uintptr_t) {
  wait_piv(c);
  return rec_update_zoom(c.number);
}

struct ZoomArg {
  uint32_t cx, cy, zx, zy;
};
int32_t set_zoom(Ctx& c, uintptr_t a) {
  const auto& z = *reinterpret_cast<const ZoomArg*>(a);
  {
    // The four values change together under the lock, so a reader holding the same lock sees a
    // whole set. The inner block releases it before wait_piv, which polls with no time limit.
    const rec::FlagLock lock(REC_LOCK_PREPROC, REC_WAIT_MS);
    av_preproc_t& pp = preproc(c);
    pp.centre_x = z.cx;
    pp.centre_y = z.cy;
    pp.zoom_x = z.zx;
    pp.zoom_y = z.zy;
  }
  wait_piv(c);
  return rec_update_zoom(c.number);
}

int32_t video_fade(Ctx& c, uintptr_t a) {
  const auto type = static_cast<uint8_t>(a);
  // These two types are accepted and ignored; the caller gets success and the DSP no command.
  if (type == 5 || type == 7) return 0;
  // Two command codes lead here, and the lock keeps one caller's set-up and start together. The
  // durations must go first, as the start command carries only the type.
  const rec::FlagLock lock(REC_LOCK_FADE, REC_WAIT_MS);
  // The pipe keeps the fade-in and fade-out lengths in frames, in that order.
  const auto* frames = reinterpret_cast<const uint16_t*>(c.fade);
  iav_fin_fout_rec r{};
  r.fade_in_duration = frames[0];
  r.fade_out_duration = frames[1];
  dsp_video_fin_fout_setup(&r);
  dsp_video_fin_fout(type);
  return 0;
}

int32_t start_interval(Ctx&, uintptr_t a) {
  start_interval_capture(static_cast<uint32_t>(a));
  return 0;
}

int32_t set_mctf_strength(Ctx& c, uintptr_t a) {
  iav_mctf_rec r{};
  std::memcpy(&r, reinterpret_cast<const void*>(a), sizeof r);
  rec_set_mctf_strength(c, r);
  return 0;
}

int32_t set_mctf(Ctx& c, uintptr_t a) {
  const auto v = static_cast<uint32_t>(a);
  // The two blocks are independent. Between encodes the choice is stored for the next one; with a
  // noise strength of 0x80 it also goes to the DSP at once, even while encoding, and that block
  // has the last word on the stored value.
  if (c.set.encoding == 0) {
    c.enc_param->mctf_on = v == 1 ? 1 : 0;
    printk(v == 1 ? "TURN ON MCTF" : "TURN OFF MCTF");
  }
  if (preproc(c).nf_strength == 0x80) {
    const uint32_t on = v ? 1 : 0;
    const iav_special_rec r{0x10, on, 0};
    dsp_special_cmd(&r);
    c.enc_param->mctf_on = static_cast<uint8_t>(on);
  }
  return 0;
}

int32_t set_mctf_param(Ctx& c, uintptr_t a) {
  // The parameters are kept whatever the noise strength is, but they reach the DSP only when it is
  // 0x80. The caller's record must be at least as large as the context's structure.
  std::memcpy(c.mctf_info, reinterpret_cast<const void*>(a), sizeof *c.mctf_info);
  const uint8_t nf = preproc(c).nf_strength;
  if (nf == 0x80) {
    printk("mctf_info->selection_mode = %d", c.mctf_info->selector);
    iav_mctf_rec r{};
    std::memcpy(&r, c.mctf_info, sizeof r);
    dsp_mctf_strength_parameters_setup(&r);
  } else {
    printk("noise_filter_strength %d != 128 ", nf);
  }
  return 0;
}

int32_t get_mctf(Ctx& c, uintptr_t) { return c.enc_param->mctf_on; }

// ---- post-capture callbacks, readiness ----

int32_t register_postproc(Ctx&, uintptr_t a) {
  if (a == 0) {
    printk("mw_postproc_register: impl == NULL.");
    return -1;
  }
  // Takes the lowest free slot and returns its index, which is the ID the enable command expects.
  // Duplicates are not looked for, so a function registered twice occupies two of the four slots.
  for (int i = 0; i < SLOTS; ++i) {
    if (act.post[i].fn) continue;
    act.post[i].fn = reinterpret_cast<rec_postcap_fn>(a);
    return i;
  }
  printk("mw_postproc_register: too many postproc functions.");
  return -1;
}

struct EnableArg {
  uint32_t slot, kind;
};
int32_t enable_postproc(Ctx&, uintptr_t a) {
  const auto& e = *reinterpret_cast<const EnableArg*>(a);
  if (e.slot >= SLOTS) {
    printk("MW_REC_ENABLE_POSTPROC_FUNC: Unknown postproc ID %x", static_cast<unsigned>(e.slot));
    return -1;
  }
  // An unknown kind leaves the slot as it was and still returns 0, unlike an unknown slot, which
  // is an error.
  if (e.kind > 2) {
    printk("MW_REC_ENABLE_POSTPROC_FUNC: Unknown mode %x", static_cast<unsigned>(e.kind));
    return 0;
  }
  // A slot without a function has nothing to run after the capture.
  if (e.kind != 0 && !act.post[e.slot].fn) {
    printk("MW_REC_ENABLE_POSTPROC_FUNC: no function in slot %x", static_cast<unsigned>(e.slot));
    return -1;
  }
  act.post[e.slot].kind = static_cast<uint8_t>(e.kind);
  return 0;
}

template <uint32_t BIT>
int32_t ready(Ctx& c, uintptr_t) {
  // Only looks at the flag, without waiting or clearing, so it can be polled repeatedly: 0 when
  // the bit is set, -1 when it is not or the flag cannot be read.
  T_RFLG r{};
  if (ref_flg(c.flag, &r) != E_OK) {
    printk("mw_rec_av_refer: can't reference flag.");
    return -1;
  }
  return (r.flgptn & BIT) ? 0 : -1;
}

// ---- G-blending ----

int32_t set_gblend(Ctx& c, uintptr_t a) { return c.blend_on = static_cast<uint8_t>(a), 0; }

void fill_area(const rec_gblend_area_t& d, uint8_t& en, dsp_blend_area_sizes_t& sz, uint32_t& y,
               uint32_t& uv, uint32_t& alpha) {
  en = d.enable;
  sz.width = d.width;
  sz.pitch = d.pitch;
  sz.height = d.height;
  // Start positions are rounded down to even, x 101 becoming 100; width, height and pitch pass
  // unchanged.
  sz.start_x = static_cast<uint16_t>(d.x & ~1u);
  sz.start_y = static_cast<uint16_t>(d.y & ~1u);
  y = d.y_addr;
  uv = d.uv_addr;
  alpha = d.alpha_addr;
}

int32_t do_gblend(Ctx& c, uintptr_t a) {
  if (!c.blend_on) {
    printk("WARNING: Do G-blending failed! G-blending is not turned on.");
    return -1;
  }
  const auto& g = *reinterpret_cast<const rec_gblend_arg_t*>(a);
  const uint8_t t = g.target;
  const av_still_cfg_t& s = *c.still_cfg;
  uint16_t w = 0, h = 0;
  uint8_t stream = 0;
  const bool known = t == 1 || t == 4 || t == 5;
  if (t == 1) encode_size(c, w, h);
  else if (t == 4) w = s.main_w, h = s.main_h, stream = 1;
  else if (t == 5) w = s.thumb_w, h = s.thumb_h, stream = 2;
  // Targets 1 to 3 map to records 0 to 2, and 4 to 6 to the same records again; 0 shares record 0,
  // and anything from 7 up is refused. Of those that pass, only 1, 4 and 5 are known and get a
  // size.
  const int idx = t <= 3 ? (t ? t - 1 : 0) : t - 4;
  const uint8_t count = t <= 3 ? 3 : 2;
  auto* recs = reinterpret_cast<iav_osd_blend_rec*>(c.blend_areas);
  if (idx < 0 || idx >= 3) {
    printk("ERR: blending mode %d in av_pipeline is not allowed!", t);
    return -1;
  }
  // No areas means blending off for this target: a blank record that carries just the stream
  // number goes to the DSP. Record 0 serves for this whatever the target, and is left blank
  // afterwards.
  if (g.count == 0) {
    iav_osd_blend_rec& r = recs[0];
    r = iav_osd_blend_rec{};
    if (known) r.still_osd = stream;
    else printk("ERR: blending mode %d in av_pipeline is not allowed!", t);
    const int res = dsp_osd_blend(&r);
    r.still_osd = 0;
    r.chan_id = 0;
    return res;
  }
  iav_osd_blend_rec& r = recs[idx];
  // Starts from zero so that areas the caller leaves out stay disabled instead of keeping an
  // earlier call's values.
  r = iav_osd_blend_rec{};
  if (g.area[0]) fill_area(*g.area[0], r.enable, r.main, r.osd_addr_y, r.osd_addr_uv, r.alpha_addr_y);
  if (!known) {
    printk("ERR: blending mode %d in av_pipeline is not allowed!", t);
    return -1;
  }
  r.still_osd = stream;
  r.chan_id = 0;
  if (g.count >= 2 && g.area[1])
    fill_area(*g.area[1], r.blend_area2_enable, r.area2, r.area2_y_addr, r.area2_uv_addr,
              r.area2_alpha_addr);
  if (g.count >= 3 && g.area[2])
    fill_area(*g.area[2], r.blend_area3_enable, r.area3, r.area3_y_addr, r.area3_uv_addr,
              r.area3_alpha_addr);
  c.blend_pending[idx] = 0;
  // While blending is not active, the record stays prepared in the context and the target is noted
  // as pending; nothing is sent. Targets that get this far are non-zero, so 0 can stand for
  // nothing pending.
  if (c.blend_active != 1) {
    c.blend_pending[idx] = t;
    return 0;
  }
  int32_t res = 0;
  // Sends every enabled record in the target's group, not just the one filled above. A failure
  // does not stop the others but turns the result into -1.
  for (int i = 0; i < count; ++i)
    if (recs[i].enable && rec_blend_record(recs[i], w, h) != 0) res = -1;
  return res;
}

// ---- pre-recording ----

int32_t get_prerecord_time(Ctx& c, uintptr_t a) {
  auto& out = *reinterpret_cast<uint32_t*>(a);
  // Outside a running pre-record the answer is 0 ms, still with a successful return.
  out = 0;
  if (c.prerecord == 1 && c.state == REC_ST_PRERECORD) {
    const auto obj = static_cast<uint32_t>(c.movie_cfg[0].bits_obj);
    const int32_t n = iavobj_get_avail_desc_count(obj);
    uint32_t count = 0;
    bool started = false;
    // Walks the queued descriptors without consuming them. Only stream 0 counts, starting at its
    // first picture of type 1: types 2, 2, 1, 2, 2 give 3. An entry numbered 0xC0000001 is not
    // counted, though it can start the count.
    for (int32_t k = 1; k <= n; ++k) {
      const uint32_t at = iavobj_peek_next_frame(obj, static_cast<uint32_t>(k));
      if (at == 0 || at == IAVOBJ_NO_ADDR) break;
      const bits_info_t& d = *dram_at<bits_info_t>(at);
      if (fmt_desc_to_stream_index(&d) != 0) continue;
      if (bits_frame_type(d) == 1) started = true;
      if (started && d.frame_num != 0xC0000001u) ++count;
    }
    out = rec_prerecord_ms(count, c.movie_cfg[0].time_scale, c.movie_cfg[0].frame_duration);
  }
  printk("MW_REC_GET_PRERECORD_TIME *vp=%d", static_cast<int>(out));
  return 0;
}

int32_t precord(Ctx& c, uintptr_t) {
  // The bytes needed are the movie buffer's threshold less one second of video. With a threshold
  // of 8388608 and 8000000 bit/s that is 7215 KB, and free space must exceed it. The arithmetic is
  // signed because one second may be more than the threshold.
  const int64_t need =
      (static_cast<int64_t>(c.set.video_bs.threshold) - c.video_cfg[0].average_bitrate / 8) / 1024;
  if (free_kb() > need) return 0;
  printk(" MW_REC_PRECORD not premit ");
  return -1;
}

// ---- frame rate ----

int32_t adjust_frame_rate(Ctx& c, uintptr_t a) {
  const auto target = static_cast<uint32_t>(a);
  rec_frame_adjust_t pair{};
  const int32_t r = rec_frame_adjust(c.video_cfg[0].vout_frame_rate, target,
                                     c.video_cfg[0].mode == 2, pair);
  if (r < 0) return -1;
  // Stored in the settings first, so the adjustment holds even when there is no block or no
  // monitor to tell.
  std::memcpy(c.set.frame_adjust, &pair, sizeof pair);
  // The monitor reads the pair from memory it can address: a block of its own.
  if (!act.pair) act.pair = static_cast<rec_frame_adjust_t*>(rec::take_block(sizeof pair));
  if (act.pair && c.monitor_ids[2] != 0xFF) {
    *act.pair = pair;
    const MW_MON_SET set{MW_MON_PARAM_FRAME_RATIO, dram_phys(act.pair)};
    AMP_monitor_cmd(MW_MON_SET_PARAM, c.monitor_ids[2], reinterpret_cast<uintptr_t>(&set));
  }
  return 0;
}

struct Row {
  uint8_t code;
  // When true, an idle pipe answers 0 without calling the function.
  bool running;
  int32_t (*fn)(Ctx& c, uintptr_t arg);
};

constexpr Row ROWS[] = {
    {0x09, false, piv},
    {0x19, false, video_fade},
    {0x1C, true, raw_capture},
    {0x1D, false, raw_capture_end},
    {0x22, false, start_interval},
    {0x23, false, set_mctf_strength},
    {0x2C, true, still_capture},
    {0x2F, true, update_zoom},
    {0x32, true, yuv_capture},
    {0x3F, false, check_still_ready},
    {0x48, false, video_fade},
    {0x49, false, piv_busy},
    {0x4D, false, get_prerecord_time},
    {0x53, false, register_postproc},
    {0x54, false, enable_postproc},
    {0x55, false, ready<PF_RAW_READY>},
    {0x56, false, ready<PF_YUV_READY>},
    {0x57, false, ready<PF_DSP_CAPTURE>},
    {0x58, false, set_gblend},
    {0x59, false, do_gblend},
    {0x79, false, set_mctf},
    {0x7A, false, set_mctf_param},
    {0x7B, false, get_mctf},
    {0x7D, false, precord},
    {0x91, false, adjust_frame_rate},
    {0x92, true, set_zoom},
};

// The commands whose argument is the address of the caller's record.
constexpr bool takes_record(uint8_t code) {
  // A new command that dereferences its argument must be listed here as well as in the table, or a
  // null argument would reach it. Code 0x53 is left out because its argument is a function, which
  // it checks itself.
  switch (code) {
    case 0x1C: case 0x23: case 0x2C: case 0x32: case 0x4D: case 0x54: case 0x59: case 0x7A:
    case 0x92: return true;
    default: return false;
  }
}

}  // namespace

uint32_t rec_gcd(uint32_t a, uint32_t b) {
  // Euclid's algorithm: 24 and 6 give 6. If b is 0 the result is a, so the caller below, whose two
  // values are both positive, can divide by it.
  while (b) {
    const uint32_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

int32_t rec_frame_adjust(uint32_t code, uint32_t target, bool interlaced, rec_frame_adjust_t& out) {
  // Codes 0 and 1 mean 30 pictures a second, 2 and 3 mean 60, and any larger code is the rate
  // itself.
  const uint32_t fps = code <= 1 ? 30 : code <= 3 ? 60 : code;
  out = rec_frame_adjust_t{0, 0};
  // The pair 0, 0 stands for no adjustment. A target equal to the code is accepted the same way,
  // and this comes before the zero check, so target 0 with code 0 succeeds.
  if (target == fps || target == code) return 0;
  if (target > fps) {
    printk("adjust enc frame rate cannot bigger than original enc frame rate");
    return -1;
  }
  if (target == 0) {
    printk("adjust enc frame rate cannot be 0");
    return -1;
  }
  // From 30 to 24 the pair 24 and 6 reduces to keep 4, drop 1. A common divisor of 1, as for 29
  // and 1, only prints a warning.
  uint32_t keep = target, drop = fps - target;
  const uint32_t g = rec_gcd(keep, drop);
  if (g == 1) printk("enc frame rate maybe inexact after adjust ");
  keep /= g;
  drop /= g;
  // Interlaced video needs keep and drop to be both even or both odd; doubling gets there without
  // changing the ratio, so 4 and 1 become 8 and 2, while 1 and 1 stay.
  if (interlaced && ((keep & 1) != (drop & 1))) {
    keep *= 2;
    drop *= 2;
  }
  out = rec_frame_adjust_t{keep, drop};
  return 0;
}

uint32_t rec_prerecord_ms(uint32_t pictures, uint32_t time_scale, uint32_t duration) {
  if (!duration) return 0;
  // The division drops the fraction and the 1 makes up for it: 30000 / 1001 gives 29, then 30, so
  // 90 pictures last 3000 ms.
  const uint32_t fps = time_scale / duration + 1;
  return pictures * 1000 / fps;
}

void rec_postcap_run(uint8_t kind, void* still) {
  // Runs the functions in slot order on the caller's task. The kind must be 1 or 2, since 0 would
  // match registered slots that are switched off.
  for (const auto& p : act.post)
    if (p.kind == kind && p.fn) p.fn(still);
}
bool rec_postcap_any(uint8_t kind) {
  // Uses the same test as rec_postcap_run, so true means that a run of this kind would call at
  // least one function.
  for (const auto& p : act.post)
    if (p.kind == kind && p.fn) return true;
  return false;
}

// Only the low byte of the command selects the row. True means the command belongs here, even if
// it failed; false leaves the result untouched for the settings handler to fill.
bool rec_av_action(uint32_t cmd, av_private_context& c, uintptr_t arg, int32_t* result) {
  const auto code = static_cast<uint8_t>(cmd);
  for (const Row& r : ROWS) {
    if (r.code != code) continue;
    // The idle test comes first, so an idle pipe answers 0 even when the argument is bad. After
    // it, a record address below 0x1000, null included, is refused before any function can
    // dereference it.
    if (r.running && c.state == REC_ST_IDLE) {
      *result = 0;
    } else if (takes_record(code) && arg < 0x1000) {
      printk("mw_av_rec_setget: no argument record for %x", static_cast<unsigned>(cmd));
      *result = -1;
    } else {
      *result = r.fn(c, arg);
    }
    return true;
  }
  return false;
}
