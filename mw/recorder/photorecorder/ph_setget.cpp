// The photo pipe's set/get commands 0xBA0012xx: the settings it shares with the movie pipe, kept
// on the photo instance's own records, and the photo pipe's own captures and buffer sizes. They
// run in the caller's task; the records the state machine reads are taken under their framework
// lock bits.
#include <cstring>
#include <iterator>

#include "../rec_priv.h"
#include "dsp/iav_api.h"
#include "dsp/iav_vout.h"
#include "dsp/iavobj.h"
#include "mw/display.h"
#include "mw/mw_util.h"
#include "mw/rec_photo.h"
#include "printk.h"
#include "system.h"

namespace {

using Ctx = photo_private_context;

// Bits of the pipe's state flag the readiness commands read.
constexpr uint32_t PF_RAW_READY = 0x40000, PF_YUV_READY = 0x80000, PF_DSP_CAPTURE = 0x100000;
constexpr uint32_t THUMB_W_MAX = 0x1000;
constexpr uint32_t QUICKVIEW_RELEASE = REC_EV_QUICKVIEW_HOLD;
constexpr uint32_t IMG_STILL_COUNT = 0xB6000901;
constexpr uintptr_t NO_RECORD_BELOW = 0x1000;
constexpr uint32_t RUNOUT_AT = 0x1000000;

// A command's argument is one machine word. Here it is the value itself, cut down to T, so
// val<uint8_t>(0x1FF) gives 0xFF with no error.
template <class T>
T val(uintptr_t a) {
  return static_cast<T>(a);
}
// Here the word is the address of the caller's record. Nothing is checked at this point: a handler
// that uses rec() needs the RECORD bit in its row of ROWS, which turns null and other tiny values
// away first.
template <class T>
T& rec(uintptr_t a) {
  return *reinterpret_cast<T*>(a);
}
av_preproc_t& preproc(Ctx& c) { return *reinterpret_cast<av_preproc_t*>(c.preproc); }

// A negative answer from the pool check counts as no room. Cast straight to unsigned it would look
// like a huge free size, and set_bs_size would then accept sizes that do not fit.
uint32_t iav_free() {
  const int32_t f = mw_mpl_chk(MW_IAV_POOL);
  return static_cast<uint32_t>(f < 0 ? 0 : f);
}
uint32_t noncached_free() {
  const int32_t f = mw_mpl_chk(mw_get_mpl_id(2));
  return static_cast<uint32_t>(f < 0 ? 0 : f);
}
// A framework limit of 0 stands for "not set" and falls back to REC_WAIT_MS, so the wait in
// still_capture does not run with a zero timeout.
uint32_t mux_wait() {
  const uint32_t t = mw_rec_fw_state().mux_wait_ms;
  return t ? t : REC_WAIT_MS;
}

// ---- shared with the movie pipe ----

int32_t get_state(Ctx& c, uintptr_t) { return c.state; }

// Both sides are written under one hold of the lock, so a reader that takes the same lock never
// sees the new width with the old height.
void still_thumb(Ctx& c, uint32_t w, uint32_t h) {
  const rec::FlagLock lock(REC_LOCK_STILL_CFG, REC_WAIT_MS);
  c.still_cfg->thumb_w = static_cast<uint16_t>(w);
  c.still_cfg->thumb_h = static_cast<uint16_t>(h);
}
// Multiples of 32 up to and including 4096 pass: 160 (5 x 32) does, 170 does not. A width of 0
// passes too; the captures later put 160 in its place.
bool thumb_width_ok(uint32_t w) { return w % 32 == 0 && w <= THUMB_W_MAX; }

// The framework setting set_2004 decides first. While it is 0 the caller's size is ignored, 160 x
// 120 is stored and the call succeeds. Only the low 16 bits of each word count here, and the
// height is not tested.
int32_t set_thumbnail_size(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_pair_arg>(a);
  const uint32_t w = r.a & 0xFFFF, h = r.b & 0xFFFF;
  if (mw_rec_fw_state().set_2004 == 0) {
    still_thumb(c, 160, 120);
    return 0;
  }
  // A refused width still leaves a usable thumbnail size behind, and the framework setting is sent
  // a 0 before the caller gets -1.
  if (!thumb_width_ok(w)) {
    still_thumb(c, 160, 120);
    AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_2004, 0);
    return -1;
  }
  still_thumb(c, w, h);
  return 0;
}
// The same width rule without the framework setting. The test sees the whole word, so 0x100A0 is
// refused here, while set_thumbnail_size would mask it to 160 and take it.
int32_t set_still_thumbnail_size(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_pair_arg>(a);
  if (!thumb_width_ok(r.a)) {
    still_thumb(c, 160, 120);
    return -1;
  }
  still_thumb(c, r.a, r.b);
  return 0;
}
int32_t set_still_num(Ctx& c, uintptr_t a) {
  const rec::FlagLock lock(REC_LOCK_STILL_CFG, REC_WAIT_MS);
  // The comma stores first and then yields 0 as the command's result; the lock goes when the
  // function returns. A stored 0 is allowed, and still_capture asks the DSP for one frame in that
  // case.
  return c.still_cfg->still_number = val<uint32_t>(a), 0;
}
int32_t set_still_interval(Ctx& c, uintptr_t a) { return c.still_interval = val<uint32_t>(a), 0; }
// 0xFF selects automatic quality: the tables stay as they are and still_capture asks the quality
// callback before each still. Another value ends automatic mode and rescales the tables at once,
// under the lock.
int32_t set_jpeg_quality(Ctx& c, uintptr_t a) {
  const auto q = val<uint32_t>(a);
  c.jpeg_auto = q == 0xFF;
  if (q != 0xFF) {
    const rec::FlagLock lock(REC_LOCK_MAIN_JPEG, REC_WAIT_MS);
    mw_scale_jpeg_qtables(c.main_jpeg->quant_matrix, static_cast<int32_t>(q));
  }
  return 0;
}
int32_t set_is_strength(Ctx& c, uintptr_t a) { return preproc(c).is_strength = val<uint8_t>(a), 0; }
// A null address is a valid argument and passes 0 as the second parameter instead of 1. The
// command's row therefore must not carry RECORD, which would refuse the null.
int32_t set_vout_buffer(Ctx&, uintptr_t a) {
  const auto* buf = reinterpret_cast<const iav_vout_image_cfg_t*>(a);
  iav_set_vout0_buf_cfg(buf, buf ? 1 : 0);
  return 0;
}
int32_t set_no_pipeline_flush(Ctx& c, uintptr_t a) {
  const rec::FlagLock lock(REC_LOCK_PREPROC, REC_WAIT_MS);
  uint8_t& f = preproc(c).preview_format;
  // Only bit 7 belongs to this setting; the low seven bits are kept for the preview format. With f
  // = 0x05, an argument of 1 gives 0x85 and an argument of 2, whose bit 0 is clear, gives 0x05.
  f = static_cast<uint8_t>((f & 0x7F) | (val<uint32_t>(a) & 1) << 7);
  return 0;
}
// This writes the same is_strength byte as set_is_strength, so whichever command came last decides
// it.
int32_t set_noise_filter(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_pair_arg>(a);
  preproc(c).nf_strength = static_cast<uint8_t>(r.a);
  preproc(c).is_strength = static_cast<uint8_t>(r.b);
  return 0;
}
// 0 means ready and -1 not ready. still_capture sets encoding, so the answer is -1 from the start
// of a still until that field is cleared again.
int32_t check_still_ready(Ctx& c, uintptr_t) {
  return c.state != REC_ST_IDLE && c.encoding == 0 ? 0 : -1;
}
// A zero argument takes the callback away. still_capture tests for that, so in automatic mode
// without a callback the last tables stay in use.
int32_t set_quality_callback(Ctx& c, uintptr_t a) {
  return c.quality_cb = reinterpret_cast<rec_quality_cb>(a), 0;
}
int32_t set_quality_param(Ctx& c, uintptr_t a) { return c.quality_param = val<uint16_t>(a), 0; }
int32_t set_encode_subtype(Ctx& c, uintptr_t a) { return c.encode_subtype = val<uint8_t>(a), 0; }
int32_t set_sensor_readout_mode(Ctx& c, uintptr_t a) {
  const rec::FlagLock lock(REC_LOCK_PREPROC, REC_WAIT_MS);
  return preproc(c).sensor_readout_mode = val<uint8_t>(a), 0;
}
int32_t end_quickview(Ctx&, uintptr_t) { return recorder_set_flags(QUICKVIEW_RELEASE), 0; }

// The function goes into the first empty slot, and the slot's index is the ID the caller must hand
// to enable_postproc. Registering does not switch it on, and the same function registered twice
// takes two slots.
int32_t register_postproc(Ctx& c, uintptr_t a) {
  if (a == 0) {
    printk("mw_postproc_register: impl == NULL.");
    return -1;
  }
  for (size_t i = 0; i < std::size(c.post_fn); ++i) {
    if (c.post_fn[i]) continue;
    c.post_fn[i] = reinterpret_cast<ph_postcap_fn>(a);
    return static_cast<int32_t>(i);
  }
  printk("mw_postproc_register: too many postproc functions.");
  return -1;
}
int32_t enable_postproc(Ctx& c, uintptr_t a) {
  const auto& e = rec<const rec_pair_arg>(a);
  if (e.a >= std::size(c.post_fn)) {
    printk("MW_REC_ENABLE_POSTPROC_FUNC: Unknown postproc ID %x", static_cast<unsigned>(e.a));
    return -1;
  }
  if (e.b > 2) {
    printk("MW_REC_ENABLE_POSTPROC_FUNC: Unknown mode %x", static_cast<unsigned>(e.b));
    return 0;
  }
  // Mode 0 is accepted for an empty slot, since switching off needs no function. Modes 1 and 2
  // need one, or a slot with nothing to call would be marked active.
  if (e.b != 0 && !c.post_fn[e.a]) {
    printk("MW_REC_ENABLE_POSTPROC_FUNC: no function in slot %x", static_cast<unsigned>(e.a));
    return -1;
  }
  c.post_kind[e.a] = static_cast<uint8_t>(e.b);
  // The summary flag is rebuilt from all slots rather than set from this call: switching one slot
  // off must leave it at 1 while another slot still has a kind other than 0.
  c.post_on = 0;
  for (const uint8_t k : c.post_kind) c.post_on |= k != 0;
  return 0;
}
int32_t set_quickview(Ctx& c, uintptr_t a) { return c.quickview = val<uint8_t>(a), 0; }
int32_t get_quickview(Ctx& c, uintptr_t) { return c.quickview; }
int32_t set_vout_option(Ctx& c, uintptr_t a) {
  const auto v = val<uint32_t>(a);
  auto bit = [v](int n) { return (v >> n) & 1u; };
  // Two bits steer each entry, the lower one adding and the upper one subtracting from 1. For v =
  // 0x21 bit 0 is set and bit 1 clear, so the first entry is 2; bit 5 is set and bit 4 clear, so
  // the second is 0. Neither bit or both bits give 1.
  c.vout_opt[0] = static_cast<uint8_t>(1 - bit(1) + bit(0));
  c.vout_opt[1] = static_cast<uint8_t>(1 - bit(5) + bit(4));
  return 0;
}
template <int N>
int32_t set_monitor(Ctx& c, uintptr_t a) {
  // monitor5 is a field of its own, outside the monitor array. The compile-time branch keeps an
  // index of 5 into that array from ever being generated.
  if constexpr (N == 5) c.monitor5 = val<uint32_t>(a);
  else c.monitor[N] = val<uint32_t>(a);
  return 0;
}
int32_t get_monitor0(Ctx& c, uintptr_t) { return static_cast<int32_t>(c.monitor[0]); }
int32_t set_still_done_mode(Ctx& c, uintptr_t a) { return c.still_done_mode = val<uint8_t>(a), 0; }
int32_t get_still_done_mode(Ctx& c, uintptr_t) { return c.still_done_mode; }

// ---- the photo pipe's own ----

int32_t set_encode_type(Ctx& c, uintptr_t a) { return c.encode_type = val<uint8_t>(a), 0; }

// Only the still's main size (kind 2) belongs to a photo pipe.
int32_t set_encoder_config(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_encoder_config_arg>(a);
  // Other kinds are answered with success and change nothing, so a caller may send the same set of
  // sizes to either sort of pipe. A zero size is stored as given; still_capture fills it in from
  // the encode window.
  if (r.kind != 2) return 0;
  const rec::FlagLock lock(REC_LOCK_STILL_CFG, REC_WAIT_MS);
  c.still_cfg->main_w = static_cast<uint16_t>(r.width);
  c.still_cfg->main_h = static_cast<uint16_t>(r.height);
  return 0;
}

// The live-view window follows the output; a pipe without live view leaves the display to the
// pipe that shows it.
int32_t refresh_window(Ctx& c, uintptr_t) {
  if (c.state == REC_ST_IDLE) return 0;
  return rec_refresh_encode_window(0);
}

// Kind 2 is the file description still_capture uses, kind 4 the one yuv_capture uses. For other
// kinds the callers take the null as "nothing to do" and still return 0.
av_file_kind_t* kind_of(Ctx& c, uint32_t kind) {
  return kind == 2 ? &c.kind2 : kind == 4 ? &c.kind4 : nullptr;
}
int32_t set_file_format(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_file_format_arg>(a);
  av_file_kind_t* k = kind_of(c, r.kind);
  if (!k) return 0;
  k->format = r.format;
  // Ten bytes are copied whatever the text's length, so the caller's buffer must be readable that
  // far. They are the five 16-bit entries picture_setup passes on. A null ext keeps the extension
  // set before.
  if (r.ext) std::memcpy(k->ext, r.ext, 10);
  return 0;
}
int32_t set_stream(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_stream_arg>(a);
  if (av_file_kind_t* k = kind_of(c, r.kind)) k->stream = r.word;
  return 0;
}

// options goes in and the other three words come out. They are written only when raw_capture
// returns 0, while options is cut down in place as soon as the state test has passed.
struct RawArg {
  uint32_t options, addr, pitch, chroma;
};
struct Actions {
  uint32_t raw_setting;  // the image side's raw-capture setting last sent
};
Actions act;
FW_BSS(act);

// The value is remembered as well as sent, because raw_capture has to save the present setting
// before it changes it to 1.
void send_still_count(uint32_t n) {
  act.raw_setting = n;
  AMP_sensor_img_cmd(IMG_STILL_COUNT, n, 0);
}

// A raw capture: one still, the pipe moved to still capture quietly, the caller blocked until
// the raw picture is there; its address, pitch and chroma address come back in the record.
int32_t raw_capture(Ctx& c, uintptr_t a) {
  if (c.state != REC_ST_PREVIEW && c.state != REC_ST_STILL_PREP) {
    printk("STM is not in preview state");
    return -1;
  }
  auto& arg = rec<RawArg>(a);
  // Both old values must be saved before the next two lines overwrite their sources:
  // send_still_count(1) replaces act.raw_setting as well. raw_capture_end puts them back, so the
  // two commands belong together as a pair.
  c.saved_raw_setting = act.raw_setting;
  c.saved_still_count = c.still_cfg->still_number;
  c.still_cfg->still_number = 1;
  send_still_count(1);
  // The message to the state manager carries the target state in its low half, so only bits 16 to
  // 23 of the caller's word may stay. 0x00120034 becomes 0x00120000.
  arg.options &= 0xFF0000;
  // Both marks are cleared before the message goes out. A raw-ready event or a transit-done bit
  // left from an earlier capture would otherwise end the waits below at once. clr_flg keeps the
  // bits that are 1 in its mask, so the complement clears just the one.
  recorder_clr_flags(REC_EV_RAW_READY);
  clr_flg(c.flag, ~REC_PIPE_TRANSIT_DONE);
  rec_stmgr_snd_msg(REC_STMGR_TRANSIT,
                    arg.options | MW_REC_OPT_QUIET | MW_REC_OPT_WAIT | REC_ST_STILL_CAPTURE,
                    c.pipe);
  FLGPTN got = 0;
  twai_flg(c.flag, REC_PIPE_TRANSIT_DONE, TWF_ANDW, &got, REC_WAIT_MS);
  // The result of the wait above is not used; the state decides. A transition that was refused and
  // one that did not finish in time both end here.
  if (c.state != REC_ST_STILL_CAPTURE) {
    printk("raw picture, transition refused");
    return -1;
  }
  printk("raw picture, wait muxer ready");
  if (recorder_wait_flags(REC_EV_RAW_READY, REC_WAIT_MS) != 0) return -1;
  printk("raw picture, muxer finish");
  const MW_REC_FW_STATE& fw = mw_rec_fw_state();
  arg.addr = fw.raw_result[0];
  arg.pitch = fw.raw_result[1];
  arg.chroma = fw.raw_result[2];
  return 0;
}

// The still buffer object stays: the pipe gives it back when it leaves live view.
int32_t raw_capture_end(Ctx& c, uintptr_t) {
  recorder_set_flags(REC_EV_RAW_RELEASED);
  recorder_clr_flags(REC_EV_RAW_READY);
  // A saved count of 0 comes back as 1. The setting for the image side is restored exactly as it
  // was saved.
  c.still_cfg->still_number = c.saved_still_count ? c.saved_still_count : 1;
  send_still_count(c.saved_raw_setting);
  return 0;
}

// One description of a capture for the muxer, shared by still_capture and yuv_capture. They differ
// in the file kind they pass: format, stream and extension come from it, while the buffer is the
// main JPEG's in both cases.
mmgr_picture_setup_t picture_setup(const Ctx& c, uint16_t w, uint16_t h, uint16_t tw, uint16_t th,
                                   const av_file_kind_t& fmt, const uint16_t* ext) {
  mmgr_picture_setup_t s{};
  s.obj = c.main_jpeg->bits_obj;
  s.main_w = w;
  s.main_h = h;
  s.thumb_w = tw;
  s.thumb_h = th;
  s.instance = c.number;
  s.stream = fmt.stream;
  s.format = fmt.format;
  if (ext) std::memcpy(s.ext, ext, 5 * sizeof ext[0]);
  s.pictures = rec_pictures_per_capture();
  return s;
}

// The screen-nail of a still lies on the output: it takes the still's aspect at the output's
// width, its main size where that is smaller.
void scrnail_geometry(Ctx& c, iav_still_capture_rec& r) {
  av_still_cfg_t& s = *c.still_cfg;
  d1_vout_t vout{};
  uint16_t sw = 320, sh = 240;
  if (AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&vout)) == 0 &&
      vout.width && vout.height) {
    sw = vout.width;
    // The height follows the still's shape. An output 720 wide and a 4000 x 3000 still give 720 *
    // 3000 / 4000 = 540. The product is taken in 32 unsigned bits, which hold the product of two
    // 16-bit sizes; a main width of 0 falls back to the output's height instead of dividing by it.
    sh = static_cast<uint16_t>(s.main_w ? uint32_t{vout.width} * s.main_h / s.main_w : vout.height);
  }
  // Each side is clipped on its own, so a screen-nail is never larger than the still. A 640 x 480
  // still on a 1920-wide output first gives 1920 x 1440 and then 640 x 480. The main size must
  // already be filled in, or both sides would become 0.
  if (sw > s.main_w) sw = s.main_w;
  if (sh > s.main_h) sh = s.main_h;
  // The DSP gets a preview size only when a capture makes three pictures, otherwise zeros. The
  // display window below is set from sw and sh in both cases.
  const bool screen_nail = rec_pictures_per_capture() == 3;
  r.preview_w = screen_nail ? sw : 0;
  r.preview_h = screen_nail ? sh : 0;
  const d1_video_window_t win{sw, sh, static_cast<uint16_t>(c.still_size[0]),
                             static_cast<uint16_t>(c.still_size[1])};
  AMP_display_cmd(D1_SET_VIDEO_WINDOW, reinterpret_cast<uintptr_t>(&win), 0);
}

// Only the low byte of each word is used: capture goes to the still record's b0, geometry to the
// DSP's output selection.
struct StillArg {
  uint32_t capture, geometry;
};

int32_t still_capture(Ctx& c, uintptr_t a) {
  const auto& arg = rec<const StillArg>(a);
  av_still_cfg_t& s = *c.still_cfg;
  const uint32_t obj = c.main_jpeg->bits_obj;
  // Automatic quality is settled afresh for each still, before the JPEG set-up reads the tables.
  // The callback runs before the lock is taken, so it may use that lock itself. Only its quality
  // is used; count and table are dropped.
  if (c.jpeg_auto && c.quality_cb) {
    uint8_t quality = 0, count = 0, table = 0;
    c.quality_cb(c.quality_param, &quality, &count, &table);
    const rec::FlagLock lock(REC_LOCK_MAIN_JPEG, REC_WAIT_MS);
    mw_scale_jpeg_qtables(c.main_jpeg->quant_matrix, quality);
  }
  // The set-up always gives the DSP the still buffer's FIFOs: this DSP drops its FIFOs with a
  // set-up that leaves them out, and a still after the first would code into none.
  dsp_jpeg_encode_setup(c.main_jpeg, 0);
  iavobj_set_mem_runout(static_cast<int16_t>(rec_stmgr_queue()), obj, TYPE_BITS_BUF_SIZE,
                        RUNOUT_AT);
  recorder_mmgr_wait_flags(1, static_cast<TMO>(mux_wait()), 0);
  s.b0 = static_cast<uint8_t>(arg.capture);
  iavobj_set_frame_thres(static_cast<int16_t>(mmgr_queue()), obj, 2);
  // The geometry: the main size set (else the encode window), the screen-nail on the output.
  uint16_t ew = preproc(c).enc_w, eh = preproc(c).enc_h;
  // The encode window is looked for in three places: the photo pipe's own, then sizes 2 and 3 of
  // the video settings, then 1920 x 1080. A pair with either side 0 counts as missing and is
  // replaced as a whole.
  if ((!ew || !eh) && img_get_video_preproc()) {
    ew = img_get_video_preproc()->sizes[2];
    eh = img_get_video_preproc()->sizes[3];
  }
  if (!ew || !eh) ew = 1920, eh = 1080;
  // The filled-in size goes into the shared record, not just into this capture, so it stays for
  // later stills until set_encoder_config changes it. It has to be done before scrnail_geometry,
  // which divides by this width and clips to both sides.
  if (!s.main_w || !s.main_h) s.main_w = ew, s.main_h = eh;
  iav_still_capture_rec r{};
  r.output_select = static_cast<uint8_t>(arg.geometry);
  r.number_frames_to_capture = s.still_number ? s.still_number : 1;
  r.vidcap_w = r.encode_w = ew;
  r.vidcap_h = r.encode_h = eh;
  r.main_w = s.main_w;
  r.main_h = s.main_h;
  scrnail_geometry(c, r);
  r.thumbnail_w = s.thumb_w ? s.thumb_w : 160;
  r.thumbnail_h = s.thumb_h ? s.thumb_h : 120;
  r.zoom_factor_x = r.zoom_factor_y = 0x10000;
  r.thumbnail_active_h = rec_scrnail_code(r.main_w, r.main_h);
  r.jpeg_obj = obj;
  // The muxer starts here when quickview is off or the still count is not exactly 1; a count of 0
  // also takes this branch. A single still with quickview on does not start it in this function.
  if (c.quickview == 0 || s.still_number != 1) {
    photo_mux_start(picture_setup(c, s.main_w, s.main_h, r.thumbnail_w, r.thumbnail_h, c.kind2,
                                  c.kind2.ext));
  } else if (AMP_display_cmd(0xB7000008, 0, 1) != 0 && AMP_display_cmd(0xB7000027, 0, 0) != 0) {
    // Sent only when both display commands above returned something other than 0. If the first
    // returns 0, the second is not sent either.
    AMP_display_cmd(0xB700000C, 0, 1);
  }
  // The capture's own result is not the command's: the stages report through the pipe.
  dsp_still_capture(&r, 0);
  MW_REC_FW_STATE& fw = rec::fw_mut();
  // The test keeps the count from wrapping below 0 when no burst is under way.
  if (fw.burst_count) --fw.burst_count;
  ++c.still.count;
  c.jpeg_setup = 1;
  // From here check_still_ready answers -1 and set_bs_size leaves the sizes alone, until the field
  // is cleared.
  c.encoding = 1;
  c.burst_left = static_cast<uint8_t>(s.still_number);
  if (s.still_number == 1) {
    // The counters are set for a single still only. Quickview 1 or 2 gives one JPEG and no YUV, 3
    // or 4 gives two JPEGs and one YUV, and other values give zeros. With a different still count
    // they keep what they had.
    const uint8_t qv = c.quickview;
    const bool early = qv == 1 || qv == 2, late = qv == 3 || qv == 4;
    c.cnt_jpeg = early ? 1 : late ? 2 : 0;
    c.cnt_raw = 0;
    c.cnt_yuv = late ? 1 : 0;
  }
  return 0;
}

// yuv_capture reads luma, chroma, pitch, height and width. The other members hold the later ones
// at their offsets in the caller's record, so they cannot be dropped.
struct YuvArg {
  uint8_t b0, b1, b2;
  uint32_t luma, chroma;
  uint16_t pitch, h1, height, width;
};

// A picture in memory coded into the still buffer made at live-view entry.
int32_t yuv_capture(Ctx& c, uintptr_t a) {
  const auto& arg = rec<const YuvArg>(a);
  const uint32_t obj = c.main_jpeg->bits_obj;
  iav_still_processing_rec& j = *c.jpeg_encode;
  {
    // The lock covers only the filling of the record and is released at the closing brace, before
    // the muxer and the DSP are called.
    const rec::FlagLock lock(REC_LOCK_JPEG_ENCODE, REC_WAIT_MS);
    // Cleared first, so that no field left from an earlier picture reaches the DSP.
    j = iav_still_processing_rec{};
    j.output_select = 5;
    j.input_format = 1;
    j.resolution = 8;
    // The top four bits of both addresses are dropped: 0xC1234000 is passed as 0x01234000.
    j.input_address = arg.luma & 0x0FFFFFFF;
    j.input_chroma_address = arg.chroma & 0x0FFFFFFF;
    j.input_pitch = arg.pitch;
    // One pitch serves both planes, so the caller's chroma rows must lie as far apart as its luma
    // rows.
    j.input_chroma_pitch = arg.pitch;
    // Input, main and encode size are all the caller's size, so the picture is coded without
    // scaling. The centre is half of each side: 1920 x 1080 gives 960, 540.
    j.input_w = j.main_w = j.encode_w = arg.width;
    j.input_h = j.main_h = j.encode_h = arg.height;
    j.input_center_x = arg.width / 2u;
    j.input_center_y = arg.height / 2u;
    j.thumbnail_w = c.still_cfg->thumb_w ? c.still_cfg->thumb_w : 160;
    j.thumbnail_h = c.still_cfg->thumb_h ? c.still_cfg->thumb_h : 120;
    j.zoom_factor_x = j.zoom_factor_y = 0x10000;
    j.thumbnail_active_h = rec_scrnail_code(arg.width, arg.height);
    j.jpeg_obj = obj;
  }
  c.capture_size[0] = arg.width;
  c.capture_size[1] = arg.height;
  // The muxer's entry, the frame threshold and the JPEG set-up are all in place before the last
  // call hands the picture to the DSP, so the coded frames have somewhere to go.
  photo_mux_start(picture_setup(c, j.encode_w, j.encode_h, j.thumbnail_w, j.thumbnail_h, c.kind4,
                                c.kind4.ext));
  iavobj_set_frame_thres(static_cast<int16_t>(mmgr_queue()), obj, 2);
  dsp_jpeg_encode_setup(c.main_jpeg, 0);
  dsp_still_processing_from_memory(&j);
  return 0;
}

int32_t update_zoom(Ctx& c, uintptr_t) { return ph_live_view_setup(c), 0; }

int32_t set_chroma_format(Ctx& c, uintptr_t a) {
  const rec::FlagLock lock(REC_LOCK_MAIN_JPEG, REC_WAIT_MS);
  return c.main_jpeg->chroma_format = val<uint8_t>(a), 0;
}
int32_t set_jpeg_frame_rate(Ctx& c, uintptr_t a) {
  const rec::FlagLock lock(REC_LOCK_MAIN_JPEG, REC_WAIT_MS);
  return c.main_jpeg->frame_rate = val<uint8_t>(a), 0;
}
int32_t nothing(Ctx&, uintptr_t) { return 0; }
int32_t set_option_4b(Ctx& c, uintptr_t a) { return c.option_4b = val<uint8_t>(a), 0; }
int32_t set_option_5d(Ctx& c, uintptr_t a) { return c.option_5d = val<uint8_t>(a), 0; }

// The flag bit is a template argument because a table row holds a plain function pointer and has
// no place for a parameter. Three rows share this body.
template <uint32_t BIT>
int32_t ready(Ctx& c, uintptr_t) {
  return mw_photo_refer(c.number, BIT);
}

int32_t set_gblend(Ctx& c, uintptr_t a) { return c.blend_on = val<uint8_t>(a), 0; }

// The three areas of a blend record have differently named fields, so the caller passes references
// to the ones to fill. Width, pitch and start are rounded down to even numbers, 721 to 720; the
// height is taken as it is.
void fill_area(const rec_gblend_area_t& d, uint8_t& en, dsp_blend_area_sizes_t& sz, uint32_t& y,
               uint32_t& uv, uint32_t& alpha) {
  en = d.enable;
  sz.width = static_cast<uint16_t>(d.width & ~1u);
  sz.pitch = static_cast<uint16_t>(d.pitch & ~1u);
  sz.height = d.height;
  sz.start_x = static_cast<uint16_t>(d.x & ~1u);
  sz.start_y = static_cast<uint16_t>(d.y & ~1u);
  y = d.y_addr;
  uv = d.uv_addr;
  alpha = d.alpha_addr;
}

// Blending areas of a still: target 4 the main picture, 5 the screen-nail. Areas wait for the
// next still; no area at all switches the DSP's blending off at once.
int32_t do_gblend(Ctx& c, uintptr_t a) {
  if (!c.blend_on) {
    printk("WARNING: Do G-blending failed! G-blending is not turned on.");
    return -1;
  }
  const auto& g = rec<const rec_gblend_arg_t>(a);
  const uint8_t t = g.target;
  if (t != 4 && t != 5) {
    printk("ERR: blending mode %d in photo_pipeline is not allowed!", t);
    return -1;
  }
  const uint8_t stream = t == 4 ? 1 : 2;
  // With no area the cleared record, all its enables 0, goes to the DSP straight away, and the
  // DSP's own result is returned. The first record serves for both targets here, and its stream
  // mark is taken out again afterwards.
  if (g.count == 0) {
    iav_osd_blend_rec& r = c.blend[0];
    r = iav_osd_blend_rec{};
    r.still_osd = stream;
    r.chan_id = 0;
    const int res = dsp_osd_blend(&r);
    r.still_osd = 0;
    r.chan_id = 0;
    return res;
  }
  // Target 4 uses entry 0 and target 5 entry 1. A second request before the next still replaces
  // the waiting one completely, so areas it does not name are off.
  iav_osd_blend_rec& r = c.blend[t - 4];
  r = iav_osd_blend_rec{};
  // An area needs both a high enough count and a pointer. With a count of 2 a third pointer is
  // ignored, and a null first pointer leaves that area disabled while the second can still be
  // used.
  if (g.area[0]) fill_area(*g.area[0], r.enable, r.main, r.osd_addr_y, r.osd_addr_uv, r.alpha_addr_y);
  if (g.count >= 2 && g.area[1])
    fill_area(*g.area[1], r.blend_area2_enable, r.area2, r.area2_y_addr, r.area2_uv_addr,
              r.area2_alpha_addr);
  if (g.count >= 3 && g.area[2])
    fill_area(*g.area[2], r.blend_area3_enable, r.area3, r.area3_y_addr, r.area3_uv_addr,
              r.area3_alpha_addr);
  r.still_osd = stream;
  // Marked last, when the record is complete. The mark is the target number itself, 4 or 5, and so
  // never 0.
  c.blend_pending[t - 4] = t;
  return 0;
}

// The still buffer of a live view is its bit-stream buffer; without one, the DSP pool.
int32_t get_iav_free(Ctx& c, uintptr_t) {
  uint32_t info[6] = {};
  // Two values mean that there is no buffer: 0 and IAVOBJ_NO_ADDR. Both must be ruled out before
  // the object is asked for its record.
  const uint32_t obj = c.main_jpeg->bits_obj;
  // The object's record starts with the bit-stream buffer's size (then its base): the size.
  if (obj && obj != IAVOBJ_NO_ADDR && iavobj_get_bits_buf_info(obj, info) == 0)
    return static_cast<int32_t>(info[0]);
  return static_cast<int32_t>(iav_free());
}
// Works like get_iav_free, but takes word 3 of the object's record and falls back to the
// non-cached pool.
int32_t get_noncached_free(Ctx& c, uintptr_t) {
  uint32_t info[6] = {};
  const uint32_t obj = c.main_jpeg->bits_obj;
  if (obj && obj != IAVOBJ_NO_ADDR && iavobj_get_bits_buf_info(obj, info) == 0)
    return static_cast<int32_t>(info[3]);
  return static_cast<int32_t>(noncached_free());
}

int32_t set_bs_size(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_bs_size_arg>(a);
  // Other types, and requests during an encoding, are answered with 0 and change nothing; a return
  // of 0 is therefore no proof that the sizes were taken.
  if (r.type != 3 || c.encoding) return 0;
  const uint32_t obj = c.main_jpeg->bits_obj;
  // The buffer already exists, so its size and descriptor size are fixed: bs[0] and bs[2] stay,
  // and only the threshold and the two words after it change. A threshold equal to the buffer size
  // is accepted.
  if (obj && obj != IAVOBJ_NO_ADDR) {
    uint32_t info[6] = {};
    iavobj_get_bits_buf_info(obj, info);
    if (r.threshold > info[0]) {
      printk("BS Threshold is greater than BS buffer");
      return -1;
    }
    c.bs[1] = r.threshold;
    c.bs[3] = r.w4;
    c.bs[4] = r.reserve;
    return 0;
  }
  // Without a buffer the sizes are only planned, so they are measured against what the pools have
  // free; an exact fit passes. Nothing is stored until both tests have passed, so a refusal leaves
  // the old set whole.
  if (r.bits > iav_free()) {
    printk("SET_STILL_ENCODE_SIZE over IAV buffer");
    return -1;
  }
  const uint32_t nc = noncached_free();
  if (r.desc > nc) {
    printk("SET_STILL_ENCODE_DESCRIPTOR_SIZE over MW_MPL_NONCACHED buffer");
    return -1;
  }
  c.bs[0] = r.bits;
  c.bs[1] = r.threshold;
  c.bs[2] = r.desc;
  c.bs[3] = r.w4;
  c.bs[4] = r.reserve;
  // Success here returns the free non-cached bytes, not 0. Callers must test for a negative
  // result.
  return static_cast<int32_t>(nc);
}

int32_t get_video_preproc(Ctx& c, uintptr_t a) {
  // The caller's buffer must hold 60 bytes. On an idle pipe the dispatcher returns 0 before this
  // runs, and the buffer is left untouched.
  std::memcpy(reinterpret_cast<void*>(a), c.preproc, 60);
  return 0;
}

// A new source: its size into the photo pipe's encode window (input modes 11 and 12 take their
// live-view size and progressive scan).
int32_t set_video_source(Ctx& c, uintptr_t a) {
  const auto& r = rec<const rec_video_source_arg>(a);
  uint16_t w = r.width, h = r.height;
  uint8_t scan = r.scan;
  const uint8_t mode = mw_rec_fw_state().input_mode;
  // Without video settings to read, these two modes keep the caller's size and scan as well.
  if ((mode == 11 || mode == 12) && img_get_video_preproc()) {
    w = img_get_video_preproc()->sizes[2];
    h = img_get_video_preproc()->sizes[3];
    scan = 1;
  }
  {
    const rec::FlagLock lock(REC_LOCK_VIDEO_CFG, REC_WAIT_MS);
    c.video_cfg->mode = scan;
    c.video_cfg->vout_frame_rate = r.frame_rate;
  }
  // The first lock was released at the brace above, so the two are never held together and cannot
  // deadlock against a task that takes them in the other order.
  const rec::FlagLock lock(REC_LOCK_PREPROC, REC_WAIT_MS);
  preproc(c).enc_w = w;
  preproc(c).enc_h = h;
  return 0;
}

// Conditions the dispatcher tests before a handler runs, joined with |. ALWAYS is 0, no bit at
// all, so it cannot be tested with &.
enum : uint8_t { ALWAYS = 0, RUNNING = 1, RECORD = 2 };
struct Row {
  uint8_t code;
  uint8_t when;
  int32_t (*fn)(Ctx& c, uintptr_t a);
};

// Each code is the low byte of a command word. A new row goes in at its place in ascending order,
// and its conditions must match what the handler does with the argument: RECORD if it reads
// through it, RUNNING if it needs a pipe that is not idle.
constexpr Row ROWS[] = {
    {0x02, ALWAYS, set_encode_type},
    {0x03, ALWAYS, get_state},
    {0x06, RECORD, set_thumbnail_size},
    {0x0A, RECORD, set_encoder_config},
    {0x0B, ALWAYS, refresh_window},
    {0x10, ALWAYS, set_still_num},
    {0x11, ALWAYS, set_still_interval},
    {0x12, ALWAYS, set_jpeg_quality},
    {0x13, ALWAYS, set_is_strength},
    {0x14, ALWAYS, set_vout_buffer},
    {0x15, RECORD, set_file_format},
    {0x1C, RUNNING | RECORD, raw_capture},
    {0x1D, ALWAYS, raw_capture_end},
    {0x20, RECORD, set_stream},
    {0x27, RECORD, set_still_thumbnail_size},
    {0x2C, RUNNING | RECORD, still_capture},
    {0x2D, ALWAYS, set_no_pipeline_flush},
    {0x2F, RUNNING, update_zoom},
    {0x32, RUNNING | RECORD, yuv_capture},
    {0x33, RECORD, set_noise_filter},
    {0x35, ALWAYS, set_chroma_format},
    {0x36, ALWAYS, set_jpeg_frame_rate},
    {0x3E, ALWAYS, nothing},
    {0x3F, ALWAYS, check_still_ready},
    {0x42, ALWAYS, set_quality_callback},
    {0x43, ALWAYS, set_quality_param},
    {0x45, ALWAYS, set_encode_subtype},
    {0x46, ALWAYS, set_sensor_readout_mode},
    {0x4B, ALWAYS, set_option_4b},
    {0x4F, ALWAYS, end_quickview},
    {0x53, ALWAYS, register_postproc},
    {0x54, RECORD, enable_postproc},
    {0x55, ALWAYS, ready<PF_RAW_READY>},
    {0x56, ALWAYS, ready<PF_YUV_READY>},
    {0x57, ALWAYS, ready<PF_DSP_CAPTURE>},
    {0x58, ALWAYS, set_gblend},
    {0x59, RECORD, do_gblend},
    {0x5B, ALWAYS, refresh_window},
    {0x5D, ALWAYS, set_option_5d},
    {0x5E, ALWAYS, set_quickview},
    {0x60, ALWAYS, get_iav_free},
    {0x61, RECORD, set_bs_size},
    {0x63, ALWAYS, get_noncached_free},
    {0x6F, RUNNING | RECORD, get_video_preproc},
    {0x70, ALWAYS, set_monitor<0>},
    {0x71, ALWAYS, set_monitor<1>},
    {0x72, ALWAYS, set_monitor<2>},
    {0x75, ALWAYS, set_monitor<5>},
    {0x76, ALWAYS, get_monitor0},
    {0x77, RECORD, set_video_source},
    {0x84, ALWAYS, get_quickview},
    {0x85, ALWAYS, set_vout_option},
    {0x8C, ALWAYS, set_still_done_mode},
    {0x8D, ALWAYS, get_still_done_mode},
};

// The comparison is strict, so a code listed twice fails the build as well. The dispatcher stops
// at the first match, and a second row with the same code would never be reached.
constexpr bool rows_in_order() {
  for (size_t i = 1; i < std::size(ROWS); ++i)
    if (ROWS[i - 1].code >= ROWS[i].code) return false;
  return true;
}
static_assert(rows_in_order(), "one row per command word, in order");

}  // namespace

// An instance that does not exist gives -1, but a command outside this group or without a row
// gives 0. A caller cannot tell an unsupported command from one that worked with result 0.
int32_t mw_photo_setget(uint32_t cmd, int32_t instance, uintptr_t arg) {
  photo_private_context* c = mw_photo_instance(instance);
  if (!c) return -1;
  if ((cmd & 0xFFFFFF00u) != 0xBA001200u) return 0;
  // For 0xBA00122C the group test passes and the low byte 0x2C selects still_capture.
  const auto code = static_cast<uint8_t>(cmd);
  for (const Row& r : ROWS) {
    if (r.code != code) continue;
    // The idle test comes before the record test, so a command with both conditions returns 0 on
    // an idle pipe even when its argument is null.
    if ((r.when & RUNNING) && c->state == REC_ST_IDLE) return 0;
    // No caller's record lies in the first page: a small value there is a broadcast's plain
    // value, not an address.
    if ((r.when & RECORD) && arg < NO_RECORD_BELOW) return -1;
    return r.fn(*c, arg);
  }
  return 0;
}
