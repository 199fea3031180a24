// The photo pipe's state machine: live view with its still buffer, the still capture's stages on
// the DSP's raw, YUV and JPEG notices (states 15 to 18), the raw and YUV pictures coded again from
// memory, and the way back to live view. Everything here runs in the state transition manager's
// task.
#include <cstring>
#include <iterator>

#include "../rec_priv.h"
#include "arch/dram.h"
#include "audio/aud_fw.h"
#include "audio/aud_rec.h"
#include "dsp/iav_api.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mw/display.h"
#include "mw/monitor.h"
#include "mw/rec_photo.h"
#include "mw/rec_prevproc.h"
#include "mw/resource.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

using Ctx = photo_private_context;

// Resource owners handed to AMP_resource_cmd. RES_PREVIEW is taken on the step from idle to live
// view and given back by leave_preview; RES_VIN is held only around the DSP boot in enter_preview;
// RES_STILL is taken by still_start and goes back once the still is over or refused.
constexpr uint32_t RES_VIN = 0xB8008000;
constexpr uint32_t RES_PREVIEW = 0xB8008005;
constexpr uint32_t RES_STILL = 0xB8008008;

// Bits of the pipe's state flag.
enum : uint32_t {
  // The low bits acknowledge an image manager mode (see mode_bit); the bits from PF_RAW_READY up
  // record DSP notices. They share one event flag with the transition token, so code here must
  // clear by mask and not wipe the whole flag.
  PF_IDLE = 0x1,
  PF_PREVIEW = 0x2,
  PF_STILL_PREP = 0x4,
  PF_STILL_CAPTURE = 0x8,
  PF_STILL_READY = 0x20,
  // 0x1008 is 0x1000 together with PF_STILL_CAPTURE (0x8), so clearing it before a still also
  // drops a capture acknowledgement left from the previous one.
  PF_BEFORE_STILL = 0x1008,
  PF_RAW_READY = 0x40000,
  PF_YUV_READY = 0x80000,
  PF_DSP_CAPTURE = 0x100000,
};

constexpr uint32_t IMG_SENSOR_MODE = 0xB6000850;
constexpr uint32_t IMG_BAD_PIXEL_MAP = 0xB6000840;
constexpr uint32_t IMG_VIN_INFO = 0xB6000812;
constexpr uint32_t IMG_PREVIEW_START = 0xB6000900;
constexpr uint32_t SYS_DSP_FREE = 0xB0000013;
constexpr uint32_t SYS_IRQ_ENABLE = 0xB0000021;
constexpr uint32_t SYS_WAIT_FRAMES = 0xB0000024;
constexpr uint32_t MON_VIN_STOP = 0xB1000008;

constexpr uint32_t EV_NO_SPACE = 0x40060003;
constexpr uint32_t EV_SLOW = 0x40060004;
constexpr uint32_t EV_MUX_ERROR = 0x4006000C;
constexpr uint32_t EV_STILL_NO_SPACE = 0x40030003;
constexpr uint32_t EV_RAW_1 = 0x40030004;
constexpr uint32_t EV_RAW_2 = 0x40030005;
constexpr uint32_t EV_YUV = 0x40030006;
constexpr uint32_t EV_STILL_RELEASED = 0x40030007;

// ENC_BURST and ENC_KEEP_RAW are bits of encode_type, which holds for one still: still_start sets
// it back to 1 both when it refuses the still and when the capture is acknowledged.
constexpr uint8_t ENC_BURST = 0x08;
constexpr uint8_t ENC_KEEP_RAW = 0x20;
constexpr uint8_t SOURCE_YUV = 1;
constexpr uint8_t NO_DISPLAY_SOURCE = 10;
constexpr uint32_t YUV_ONLY_OP_MODE = 3;
constexpr uint32_t STILL_BUFFER_MOST = 0x1FFE000;
constexpr uint32_t STILL_BUFFER_ABOVE = 0x2000000;
// The DSP's encode state is polled every 2 ms; a run that never starts or ends stops the wait
// after this many polls instead of holding the state manager for good.
constexpr int ENCODE_POLLS = 500;

Ctx* inst(int32_t i) { return mw_photo_instance(i); }
// The record is kept as plain bytes and seen here as a structure. Other code reads single bytes of
// the same block, such as preproc[1] for the display source, so the layout of av_preproc_t and
// those indexes must stay in step.
av_preproc_t& preproc(Ctx& c) { return *reinterpret_cast<av_preproc_t*>(c.preproc); }
uint8_t source_kind() { return mw_rec_fw_state().source_kind; }
bool sensor_source() { return source_kind() >= 2; }
TMO mux_wait() {
  // A configured wait of 0 means none was set, and REC_WAIT_MS is used instead.
  const uint32_t t = mw_rec_fw_state().mux_wait_ms;
  return static_cast<TMO>(t ? t : REC_WAIT_MS);
}

// A refusal is only printed and the caller goes on as if it held the resource; with a null text
// the refusal is silent.
void take_res(uint32_t owner, TMO tmo, const char* refused) {
  if (AMP_resource_cmd(MWRES_REQUEST, owner, static_cast<uintptr_t>(tmo)) != 0 && refused)
    printk("%s", refused);
}
void give_res(uint32_t owner, const char* refused = nullptr) {
  if (AMP_resource_cmd(MWRES_LIBERATE, owner, 0) != 0 && refused) printk("%s", refused);
}

uint32_t mode_bit(uint32_t mode) {
  switch (mode) {
    case 0: return PF_IDLE;
    case 1: return PF_PREVIEW;
    case 2: return PF_STILL_PREP;
    default: return PF_STILL_CAPTURE;
  }
}

// The image manager of a sensor switched to a mode, its acknowledgement awaited; another source
// has no image manager to ask and the pipe acknowledges for it.
void img_mode(Ctx& c, uint32_t mode) {
  const uint32_t bit = mode_bit(mode);
  // The bit is cleared before the command goes out. Cleared afterwards, it could wipe an
  // acknowledgement that had already come, and the wait below would run out; not cleared, an old
  // acknowledgement would end the wait at once.
  mw_photo_clr_flags(c.number, bit);
  if (sensor_source()) {
    // Only the still preparation (mode 2) carries a flag, and only for a burst.
    const uint32_t flags = mode == 2 && (c.encode_type & ENC_BURST) ? 8 : 0;
    AMP_sensor_img_cmd(IMG_SENSOR_MODE, mode, flags);
  } else {
    printk(" source is not sensor ");
    mw_photo_set_flags(c.number, bit);
  }
  mw_photo_wait_flags(c.number, bit);
}

void wait_frames(uint32_t n, TMO tmo) {
  AMP_system_cmd(SYS_WAIT_FRAMES, n, static_cast<uintptr_t>(tmo));
}
void load_bad_pixel_map() {
  if (sensor_source()) AMP_sensor_img_cmd(IMG_BAD_PIXEL_MAP, 1, 0);
}

void monitors(const Ctx& c, uint32_t cmd) {
  // Monitor 1 is handled before monitor 0; 0xFF marks a place with no monitor.
  for (int i = 1; i >= 0; --i)
    if (c.monitor[i] != 0xFF) AMP_monitor_cmd(cmd, c.monitor[i], 0);
}

void wait_mux() {
  // The result is not looked at, so the pipe goes on even when the wait fails. The flag is then
  // set again, so a later wait_mux passes unless encode_raw has cleared it for a new picture in
  // between.
  recorder_mmgr_wait_flags(1, mux_wait(), 0);
  recorder_mmgr_set_flags(1, 0);
}

// ---- live view ----

// The input the image manager runs, over which the DSP captures the live view.
void take_image_input(Ctx& c) {
  rec_img_vin_t vin{};
  // The image manager is asked before the preprocessing lock is taken, so the lock covers only the
  // writes to the record and is not held while another manager answers.
  if (sensor_source()) AMP_sensor_img_cmd(IMG_VIN_INFO, reinterpret_cast<uintptr_t>(&vin), 0);
  else AMP_yuv_img_cmd(0xB6000014, reinterpret_cast<uintptr_t>(&vin), 0);
  const auto& fw = mw_rec_fw_state();
  const rec::FlagLock lock(REC_LOCK_PREPROC, REC_WAIT_MS);
  av_preproc_t& pp = preproc(c);
  if (sensor_source()) pp.input_frame_rate = vin.head[4];
  const rec_size_t in =
      rec_zoom_input(fw.input_mode, c.preproc[1], vin.width, vin.height, fw.scan == 2);
  pp.vidcap_w = in.w;
  pp.vidcap_h = in.h;
}

// The live-view window on the output, from the output and the video's aspect.
rec_preview_t live_window() {
  d1_vout_t vout{};
  // With no output configuration the window comes back all zero and neither the preprocessing nor
  // the display is given a new one.
  if (AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&vout)) != 0)
    return rec_preview_t{};
  const auto& fw = mw_rec_fw_state();
  const rec_vout_view_t view{vout.height, rec_aspect_code(vout.width, vout.height), 0};
  // Only aspects 1 and 2 are passed on; other settings fall to 0.
  const uint8_t aspect = fw.display_aspect == 2 ? 2 : fw.display_aspect == 1 ? 1 : 0;
  const rec_preview_t p = rec_calc_preview_window(vout.width, vout.height, aspect, view,
                                                  fw.set_200f[3] != 0, fw.input_mode);
  prevproc_set_window(p.w, p.h);
  const d1_video_window_t win{p.w, p.h, p.x, p.y};
  AMP_display_cmd(D1_SET_VIDEO_WINDOW, reinterpret_cast<uintptr_t>(&win), 0);
  return p;
}

}  // namespace

// The movie control's live-view set-up on the photo pipe's records: the input, the window on the
// output and the DSP's video preprocessing of both.
void ph_live_view_setup(Ctx& c) {
  // The input comes first, because the capture size it stores is the fallback for the encode size
  // below.
  if (sensor_source()) take_image_input(c);
  const rec_preview_t win = live_window();
  const av_preproc_t& pp = preproc(c);
  // The encode size falls back to the capture size and then to 1920 by 1080, each side by itself:
  // with enc_w 0 and vidcap_w 1280 the width sent is 1280.
  const uint16_t enc_w = pp.enc_w ? pp.enc_w : pp.vidcap_w ? pp.vidcap_w : 1920;
  const uint16_t enc_h = pp.enc_h ? pp.enc_h : pp.vidcap_h ? pp.vidcap_h : 1080;
  rec::send_preproc(pp, enc_w, enc_h, win.w, win.h);
  // The sensor's preview is started last, when the DSP already has the sizes of input and window.
  if (sensor_source()) AMP_sensor_img_cmd(IMG_PREVIEW_START, 0, 0);
}

uint32_t ph_still_buffer_size(uint32_t free_dsp) {
  // The size is rounded down to 8 KB steps and then capped. Free memory of 0x1234567 gives
  // 0x1234000; 0x2345678 rounds to 0x2344000, which is above 0x2000000, and gives 0x1FFE000. Less
  // than 8 KB free gives 0.
  const uint32_t size = free_dsp & ~0x1FFFu;
  return size > STILL_BUFFER_ABOVE ? STILL_BUFFER_MOST : size;
}

namespace {

// The still buffer goes back with live view.
void still_buffer_delete(Ctx& c) {
  // Both 0 and IAVOBJ_NO_ADDR stand for no buffer. The reference lets the last line clear the
  // owner's field, so a second call deletes nothing.
  uint32_t& obj = c.main_jpeg->bits_obj;
  if (obj && obj != IAVOBJ_NO_ADDR) iavobj_delete(obj);
  obj = 0;
}

int32_t enter_preview(Ctx& c) {
  // The mode is read once and the copy is tested for both iav_default_cmd_config calls, so they
  // stay a pair around the live-view set-up even if the mode changes meanwhile.
  const uint32_t op = iav_get_dsp_op_mode();
  if (op != YUV_ONLY_OP_MODE && source_kind() == SOURCE_YUV) {
    printk("No process YUV source in photo pipe ");
    return 0;
  }
  if (op != ENCODE_MODE) iav_default_cmd_config(1);
  ph_live_view_setup(c);
  if (op != ENCODE_MODE) iav_default_cmd_config(0);
  // The timeout of -1 is the kernel's wait without limit. The resource is given back straight
  // after the boot command.
  take_res(RES_VIN, -1, nullptr);
  AMP_resource_cmd(MWRES_DSP_BOOT, 0, 0);
  give_res(RES_VIN);
  if (c.monitor5 != 0xFF) AMP_monitor_cmd(MON_VIN_STOP, c.monitor5, 0);
  AMP_system_cmd(SYS_IRQ_ENABLE, 0, 0);
  rec::fw_mut().live_view = 1;
  // The sensor's image manager is told live view whatever the source; another source has no
  // manager that would answer, and the pipe acknowledges for it.
  mw_photo_clr_flags(c.number, PF_PREVIEW);
  // img_mode is not used here because it would send the command to a sensor only. The order of
  // clear, command and wait is the same as there.
  AMP_sensor_img_cmd(IMG_SENSOR_MODE, 1, 0);
  if (!sensor_source()) mw_photo_set_flags(c.number, PF_PREVIEW);
  mw_photo_wait_flags(c.number, PF_PREVIEW);
  load_bad_pixel_map();
  // The monitors are made valid only after the wait for the live-view acknowledgement.
  monitors(c, MW_MON_VALIDATE);
  // The still buffer: what the DSP has free, less the room of one photo as its run-out.
  still_buffer_delete(c);
  const int32_t free_dsp = AMP_system_cmd(SYS_DSP_FREE, 0xFFFF, 0);
  // A negative answer is taken as nothing free, which gives size 0 and no buffer.
  const uint32_t size = ph_still_buffer_size(free_dsp > 0 ? static_cast<uint32_t>(free_dsp) : 0);
  const uint32_t need = mw_rec_fw_state().required_kb * 1024;
  c.bs[0] = size;
  // The run-out mark lies one photo below the end: size 0x1FFE000 with 4096 KB required (0x400000)
  // gives 0x1BFE000. A buffer no larger than one photo gives 0, where a plain subtraction would
  // wrap to a huge value.
  c.bs[1] = size > need ? size - need : 0;
  c.bs[2] = 0x1000;
  const uint32_t obj = size ? iavobj_create(size, 0x1000) : IAVOBJ_NO_ADDR;
  // A failed creation is stored as 0, so later code sees one value for having no buffer.
  c.main_jpeg->bits_obj = obj == IAVOBJ_NO_ADDR ? 0 : obj;
  c.jpeg_setup = 0;
  return 0;
}

void leave_preview(Ctx& c) {
  // The photo mux was given the still buffer as its source, so it is waited for before the buffer
  // is deleted.
  wait_mux();
  still_buffer_delete(c);
  monitors(c, MW_MON_INVALIDATE);
  c.bs[1] = 0;
  // A photo pipe starts no sound: an encoder left running by another pipe is stopped.
  if (aud_get_aenc_state() != 0) aud_stop_encode();
  rec::fw_mut().live_view = 0;
  // The switch to idle is acknowledged before RES_PREVIEW goes back, so the next owner is not let
  // in ahead of it.
  img_mode(c, 0);
  give_res(RES_PREVIEW);
}

// ---- still capture ----

int32_t still_start(Ctx& c) {
  // The timeout is 0, so the request does not wait for another holder.
  take_res(RES_STILL, 0, "REC_state: Can't get resource to do still capture");
  // The room for one photo on the stills' stream: the still configuration's main size.
  if (!rec_photo_space_check(*c.still_cfg, preproc(c), c.kind2)) {
    give_res(RES_STILL, "REC_state: Can't release still capture");
    mw_post_event(EV_NO_SPACE);
    mw_post_event(EV_STILL_NO_SPACE);
    c.encode_type = 1;
    return -1;
  }
  monitors(c, MW_MON_INVALIDATE);
  if (c.preproc[1] != NO_DISPLAY_SOURCE) AMP_display_cmd(D1_NOP, 0, 0);
  c.still.count = 0;
  MW_REC_FW_STATE& fw = rec::fw_mut();
  // on_jpeg_done reads this count to choose between going back to live view (0) and staying in
  // capture for further pictures.
  fw.burst_count = (c.encode_type & ENC_BURST) ? fw.set_2006 : 0;
  if (c.blend_on) {
    // The areas waiting for this still are sent with it.
    const av_still_cfg_t& s = *c.still_cfg;
    for (int i = 0; i < 2; ++i) {
      if (!c.blend_pending[i]) continue;
      // Area 0 is laid over the main picture and area 1 over the thumbnail, so each record is
      // sized to its own picture. Clearing the pending mark keeps the next still from recording it
      // again.
      const uint16_t w = i == 0 ? s.main_w : s.thumb_w, h = i == 0 ? s.main_h : s.thumb_h;
      rec_blend_record(c.blend[i], w, h);
      c.blend_pending[i] = 0;
    }
  }
  // Old stage bits go before the sensor is told to capture, since the notices that set them may
  // follow soon after.
  mw_photo_clr_flags(c.number, PF_BEFORE_STILL | PF_RAW_READY | PF_YUV_READY | PF_DSP_CAPTURE);
  if (sensor_source()) {
    AMP_sensor_img_cmd(IMG_SENSOR_MODE, 4, c.encode_type);
  } else {
    printk(" source is not sensor ");
    mw_photo_set_flags(c.number, PF_STILL_CAPTURE);
  }
  mw_photo_wait_flags(c.number, PF_STILL_CAPTURE);
  // Reset only now, because the capture command above still had to pass the value on.
  c.encode_type = 1;
  return 0;
}

int32_t live_to_still(Ctx& c, uint32_t options) {
  // With MW_REC_OPT_STILL_A the sensor is first prepared and reports ready, and a refused still
  // has to be undone by switching back to live view. MW_REC_OPT_STILL_B starts the capture at
  // once, so this function has no switch to undo. If both are set, A wins; with neither the
  // request is refused.
  if (options & MW_REC_OPT_STILL_A) {
    img_mode(c, 2);
    mw_photo_wait_flags(c.number, PF_STILL_READY);
    mw_post_event(REC_ST_STILL_DONE);
    if (still_start(c) == 0) return 0;
    img_mode(c, 1);
    return -1;
  }
  if (options & MW_REC_OPT_STILL_B) return still_start(c);
  return -1;
}

// The still interval's rest since the last YUV notice, held as quick view.
void interval_hold(const Ctx& c) {
  SYSTIM now{};
  get_tim(&now);
  // The unsigned difference stays right when the millisecond count wraps: stamp 0xFFFFFF00 and now
  // 0x100 give 512. With an interval of 3000 ms and 1200 ms gone, 1800 ms are held; after 3500 ms
  // the hold is 0.
  const uint32_t since = static_cast<uint32_t>(now.ltime) - c.yuv_stamp;
  rec_quickview_hold(since >= c.still_interval ? 0 : c.still_interval - since);
}

void clear_blend(Ctx& c) {
  std::memset(c.blend, 0, 2 * sizeof(iav_osd_blend_rec));
  c.blend_pending[0] = c.blend_pending[1] = 0;
}

// Quick view begins: with encode subtype 1 the picture stays until the application releases it.
void quickview_begin(uint8_t subtype) {
  // The result is not looked at, so the way back to live view goes on even if no release was seen.
  if (subtype == 1) recorder_wait_flags(REC_EV_RAW_RELEASED, REC_WAIT_MS);
}

void back_from_still(Ctx& c) {
  quickview_begin(c.encode_subtype);
  interval_hold(c);
  mw_post_event(EV_STILL_RELEASED);
  // Order matters here: the sensor is put in live-view mode first, then the DSP is set up on its
  // input, and two frames are waited for before display and monitors are turned on. RES_STILL goes
  // back after that, so that a new still does not start on a half-restored view.
  img_mode(c, 1);
  load_bad_pixel_map();
  ph_live_view_setup(c);
  wait_frames(2, 100);
  if (c.preproc[1] != NO_DISPLAY_SOURCE) AMP_display_cmd(D1_NOP, 1, 0);
  if (c.blend_on) clear_blend(c);
  monitors(c, MW_MON_VALIDATE);
  give_res(RES_STILL);
  c.encoding = 0;
}

void still_done(Ctx& c, uint32_t options) {
  // Read once at the top, because the setting decides several steps below that belong together.
  const bool interval = mw_rec_fw_state().set_2004 != 0;
  if (interval) {
    const av_still_cfg_t& s = *c.still_cfg;
    rec_get_thumbnail_info(s.thumb_w ? s.thumb_w : 160, s.thumb_h ? s.thumb_h : 120);
  }
  quickview_begin(c.encode_subtype);
  interval_hold(c);
  mw_post_event(EV_STILL_RELEASED);
  img_mode(c, 1);
  load_bad_pixel_map();
  // The video layer is off while the live view is set up again and comes back near the end, which
  // keeps the change of window and source off the output.
  AMP_display_cmd(D1_DISABLE_LAYERS, 0, D1_LAYER_VIDEO);
  ph_live_view_setup(c);
  wait_frames(2, 1000);
  // on_jpeg_done calls this function without going through ph_transit, so the state has to be set
  // here.
  c.state = REC_ST_PREVIEW;
  // With interval capture the event is held back until the mux and the next capture are prepared,
  // so a listener does not act on live view too early.
  if (!interval && !(options & MW_REC_OPT_QUIET)) mw_post_event(REC_ST_PREVIEW);
  give_res(RES_STILL);
  if (c.preproc[1] != NO_DISPLAY_SOURCE) AMP_display_cmd(D1_NOP, 1, 0);
  monitors(c, MW_MON_VALIDATE);
  if (interval) {
    // The mux must be through with the last picture before photo_mux_start gives it a new set-up.
    wait_mux();
    const iav_still_processing_rec& j = *c.jpeg_encode;
    mmgr_picture_setup_t s{};
    s.obj = c.main_jpeg->bits_obj;
    // The sizes are those of the picture last coded, taken from the JPEG encode record and not
    // from the still configuration.
    s.main_w = j.encode_w;
    s.main_h = j.encode_h;
    s.thumb_w = j.thumbnail_w;
    s.thumb_h = j.thumbnail_h;
    s.instance = c.number;
    s.format = c.kind2.format;
    s.stream = c.kind2.stream;
    s.pictures = 3;
    photo_mux_start(s);
    c.jpeg_encode->jpeg_obj = c.main_jpeg->bits_obj;
    mmgr_post(MMGR_MSG_STILL_KIND);
    rec_interval_capture_restart(*c.main_jpeg, c.pipe);
  }
  AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_VIDEO);
  if (interval && !(options & MW_REC_OPT_QUIET)) mw_post_event(REC_ST_PREVIEW);
  if (c.blend_on) clear_blend(c);
}

// ---- the still stages ----

bool run_callbacks(Ctx& c, uint8_t kind) {
  // The return value tells the caller whether application code may have changed the pictures, and
  // so whether the cache needs cleaning. Callbacks of the same kind run in table order on one
  // shared record, so each sees the changes of those before it.
  bool ran = false;
  for (size_t i = 0; i < std::size(c.post_fn); ++i) {
    if (c.post_kind[i] != kind || !c.post_fn[i]) continue;
    c.post_fn[i](&c.still);
    ran = true;
  }
  return ran;
}

void clean(uint32_t addr, uint32_t pitch, uint32_t h) {
  // Planes without an address are skipped, so callers can pass a whole set of planes unchecked.
  if (!addr || addr == IAVOBJ_NO_ADDR) return;
  // Pixels changed by the CPU may still sit in the data cache, while the DSP reads memory. The
  // length is rounded up to 32 bytes: 161 by 3 is 483 and becomes 512.
  clean_d_cache_region(dram_ptr(addr), (pitch * h + 31) & ~31u);
}

bool wait_encode_state(bool busy) {
  for (int n = 0; n < ENCODE_POLLS; ++n) {
    const uint8_t st = iav_get_encode_state();
    // With busy set the wait is for a started run; otherwise idle and pause both count as ended.
    // The first poll has no delay, and the callers here go on whichever way the wait ends.
    if (busy ? st == ENC_BUSY_STATE : st == ENC_IDLE_STATE || st == ENC_PAUSE_STATE) return true;
    dly_tsk(2);
  }
  printk("[PH] the DSP's encode did not %s", busy ? "start" : "end");
  return false;
}

// Quick view: the picture shown once its coding has begun, on an output that shows video.
void show_quick_view() {
  if (AMP_display_cmd(D1_CHECK_VOUT_STATE, 0, D1_LAYER_OUTPUT) != 0 &&
      AMP_display_cmd(D1_VOUT_IS_VALID, 0, 0) != 0)
    AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_VIDEO);
}

mmgr_picture_setup_t stage_setup(const Ctx& c, uint16_t w, uint16_t h, uint16_t tw, uint16_t th) {
  mmgr_picture_setup_t s{};
  s.obj = c.main_jpeg->bits_obj;
  s.main_w = w;
  s.main_h = h;
  s.thumb_w = tw;
  s.thumb_h = th;
  s.instance = c.number;
  // Format and stream come from kind2, but the file extension comes from kind4.
  s.format = c.kind2.format;
  s.stream = c.kind2.stream;
  std::memcpy(s.ext, c.kind4.ext, sizeof c.kind4.ext);
  s.pictures = 2;
  return s;
}

// The picture in the JPEG encode record coded again from memory into the still buffer: the main
// picture with its screen-nail and thumbnail.
void encode_from_memory(Ctx& c) {
  // The caller must have filled in the input addresses, the sizes and jpeg_obj. This part adds the
  // values that raw and YUV pictures have in common and then starts the DSP.
  iav_still_processing_rec& j = *c.jpeg_encode;
  j.output_select = 5;
  // The screen-nail is capped at 320 by 240, each side by itself: a main picture of 4000 by 3000
  // gives 320 by 240, one of 300 by 200 keeps its size.
  j.preview_w = j.main_w < 320 ? j.main_w : 320;
  j.preview_h = j.main_h < 240 ? j.main_h : 240;
  // One missing side is enough to replace both, so a thumbnail never mixes a configured side with
  // a default one.
  if (!j.thumbnail_w || !j.thumbnail_h) j.thumbnail_w = 160, j.thumbnail_h = 120;
  j.thumbnail_active_h = rec_scrnail_code(j.main_w, j.main_h);
  j.zoom_factor_x = j.zoom_factor_y = 0x10000;
  dsp_jpeg_encode_setup(c.main_jpeg, 0);
  dsp_still_processing_from_memory(&j);
}

void encode_raw(Ctx& c, uint32_t mode) {
  ph_still_rec_t& st = c.still;
  iav_still_processing_rec& j = *c.jpeg_encode;
  {
    // The lock covers only the rebuilding of the record and is released before the waits below,
    // which can last a second or more.
    const rec::FlagLock lock(REC_LOCK_JPEG_ENCODE, REC_WAIT_MS);
    j = iav_still_processing_rec{};
    j.input_format = 0;
    j.bayer_pattern = preproc(c).bayer;
    j.resolution = 10;
    // The newest capture is coded: with three addresses stored it is raw[2], with none raw[0]. The
    // mask drops the top four address bits, so 0xC1234560 becomes 0x01234560.
    j.input_address = st.raw[st.raw_count ? st.raw_count - 1 : 0] & 0x0FFFFFFF;
    j.input_chroma_address = 0xDEADBEEF & 0x0FFFFFFF;
    j.input_pitch = static_cast<uint16_t>(st.raw_pitch);
    j.input_chroma_pitch = 0;
    j.input_h = j.main_h = j.encode_h = static_cast<uint16_t>(st.raw_height);
    j.input_w = j.main_w = j.encode_w = static_cast<uint16_t>(st.raw_width);
    j.input_center_x = st.raw_width / 2;
    j.input_center_y = st.raw_height / 2;
    const av_still_cfg_t& s = *c.still_cfg;
    j.thumbnail_w = s.thumb_w;
    j.thumbnail_h = s.thumb_h;
  }
  // A job still running in the DSP has to end, and a frame to pass, before the new one is given.
  wait_encode_state(false);
  wait_frames(1, 1000);
  // Mode 0 is the complete path: the mux is started, the picture coded and quick view shown. With
  // other modes the picture is only coded into the still buffer, because raw_stage uses them when
  // the YUV stage is to run too and will start the mux itself.
  if (mode == 0) {
    const av_still_cfg_t& s = *c.still_cfg;
    photo_mux_start(stage_setup(c, s.main_w, s.main_h, s.thumb_w, s.thumb_h));
    j.jpeg_obj = c.main_jpeg->bits_obj;
    // Cleared before the coding starts, so that the next wait_mux cannot pass on the flag of an
    // earlier picture.
    recorder_mmgr_clr_flags(1, 0);
    encode_from_memory(c);
    wait_encode_state(true);
    show_quick_view();
    return;
  }
  j.jpeg_obj = c.main_jpeg->bits_obj;
  encode_from_memory(c);
}

// The next frame a capture into memory left in the still buffer.
uint32_t capture_address(uint32_t obj, uint32_t n) {
  const uint32_t at = iavobj_peek_next_frame(obj, n);
  // No frame, a size of 0 and a size of 0xFFFFFF all give REC_NO_CAPTURE_ADDRESS, so the caller
  // has a single value to test.
  if (at == 0 || at == IAVOBJ_NO_ADDR) return REC_NO_CAPTURE_ADDRESS;
  const bits_info_t* d = dram_at<bits_info_t>(at);
  const uint32_t size = bits_pic_size(*d);
  return size == 0 || size == 0xFFFFFF ? REC_NO_CAPTURE_ADDRESS : d->start_addr;
}

void raw_stage(Ctx& c) {
  const uint8_t qv = c.quickview;
  // Only a single still with quick view 1, 3 or 4 is coded from raw. In other cases nothing is
  // done, yet transit still reports success, so the state moves on to await the YUV notice.
  if (c.still_cfg->still_number != 1 || (qv != 1 && qv != 3 && qv != 4)) return;
  ph_still_rec_t& st = c.still;
  const av_still_cfg_t& s = *c.still_cfg;
  st.raw_pitch = st.raw_width = s.main_w;
  st.raw_height = s.main_h;
  if (c.encode_type == 0xA0 || c.encode_type == 0xA1) {
    // Frames are counted from 1 here: with two addresses stored, the third is asked for.
    const uint32_t at = capture_address(c.main_jpeg->bits_obj, st.raw_count + 1);
    // The record holds sixteen addresses: a capture past them keeps the last one written.
    if (at != REC_NO_CAPTURE_ADDRESS) {
      if (st.raw_count < PH_RAW_ADDRESSES) st.raw[st.raw_count++] = at;
      else printk("[PH] the still record holds %u raw addresses", PH_RAW_ADDRESSES);
    }
  } else {
    st.raw[0] = iav_get_raw_pic_addr();
    st.raw_count = 1;
  }
  if (run_callbacks(c, 2) && st.raw_count) clean(st.raw[0], st.raw_pitch, st.raw_height);
  // Quick view 1 finishes with the raw picture; with 3 and 4 yuv_stage takes over the showing and
  // the mux.
  encode_raw(c, qv == 1 ? 0 : 1);
}

void yuv_stage(Ctx& c) {
  const uint8_t qv = c.quickview;
  // Quick view 2, 3 and 4 use the YUV picture, so 3 and 4 pass through both stages and 1 only
  // through the raw one.
  if (c.still_cfg->still_number != 1 || (qv != 2 && qv != 3 && qv != 4)) return;
  ph_still_rec_t& st = c.still;
  const av_still_cfg_t& s = *c.still_cfg;
  uint32_t enc[3] = {};
  iav_get_encode_yuv_info(enc);
  st.chroma_format = c.main_jpeg->chroma_format;
  const uint32_t pitch = enc[2];
  st.main.width = s.main_w;
  st.main.height = s.main_h;
  st.main.pitch = pitch;
  const uint32_t raw = iav_get_raw_pic_addr();
  st.raw_pitch = st.raw_width = s.main_w;
  st.raw_height = s.main_h;
  // The main picture is moved into the raw picture's memory, luma first and chroma right behind:
  // 3000 lines at a pitch of 4000 put chroma 12,000,000 bytes after luma.
  const uint32_t plane = s.main_h * pitch;
  st.main.y = raw;
  st.main.uv = raw + plane;
  // Without a target or either source plane nothing is copied. memmove is used, so overlapping
  // source and target areas are allowed.
  if (raw && raw != IAVOBJ_NO_ADDR && enc[0] && enc[1]) {
    std::memmove(dram_ptr(st.main.y), dram_ptr(enc[0]), plane);
    std::memmove(dram_ptr(st.main.uv), dram_ptr(enc[1]), plane);
  }
  uint32_t prev[3] = {}, thumb[3] = {};
  iav_get_preview_yuv_info(prev);
  iav_get_thumbnail_info(thumb);
  st.scrnail = ph_planes_t{prev[0], prev[1], prev[2], 320, 240};
  st.thumb = ph_planes_t{thumb[0], thumb[1], thumb[2], s.thumb_w, s.thumb_h};
  if (run_callbacks(c, 1)) {
    // A callback gets the whole record and could have written to any of the three pictures, so all
    // of them are cleaned.
    for (const ph_planes_t* p : {&st.main, &st.scrnail, &st.thumb}) {
      clean(p->y, p->pitch, p->height);
      clean(p->uv, p->pitch, p->height);
    }
  }
  iav_still_processing_rec& j = *c.jpeg_encode;
  {
    const rec::FlagLock lock(REC_LOCK_JPEG_ENCODE, REC_WAIT_MS);
    j = iav_still_processing_rec{};
    // Input format 1 goes with a YUV picture and its chroma address; encode_raw uses 0 for raw
    // data.
    j.input_format = 1;
    j.input_address = st.main.y & 0x0FFFFFFF;
    j.input_chroma_address = st.main.uv & 0x0FFFFFFF;
    j.input_pitch = static_cast<uint16_t>(pitch);
    j.input_chroma_pitch = pitch;
    j.input_h = j.main_h = j.encode_h = s.main_h;
    j.input_w = j.main_w = j.encode_w = s.main_w;
    j.input_center_x = s.main_w / 2u;
    j.input_center_y = s.main_h / 2u;
    j.thumbnail_w = s.thumb_w;
    j.thumbnail_h = s.thumb_h;
  }
  // The mux is started before the DSP, so it is ready when the coded picture arrives.
  photo_mux_start(stage_setup(c, j.encode_w, j.encode_h, j.thumbnail_w, j.thumbnail_h));
  j.jpeg_obj = c.main_jpeg->bits_obj;
  // The picture is coded as it stands: the noise filter and sharpening off.
  static const uint8_t ZERO[44] = {};
  dsp_cfa_noise_filter_setup_cmd(ZERO);
  dsp_luma_sharpeness_setup_cmd(ZERO);
  encode_from_memory(c);
  wait_encode_state(true);
  show_quick_view();
}

// ---- the transition table ----

int32_t transit(Ctx& c, uint32_t target, uint32_t options) {
  // Returns 0 when the step was done, on which ph_transit stores the target as the new state, and
  // -1 for a step this state does not allow or that failed. A case sets c.state itself only where
  // that rule does not fit.
  switch (c.state) {
    case REC_ST_IDLE:
      if (target != REC_ST_PREVIEW) return -1;
      take_res(RES_PREVIEW, 0, "REC_state: Can't get resource to preview");
      return enter_preview(c);
    case REC_ST_PREVIEW:
      if (target == REC_ST_IDLE) return leave_preview(c), 0;
      if (target == REC_ST_STILL_PREP) return img_mode(c, 2), 0;
      if (target == REC_ST_STILL_CAPTURE) return live_to_still(c, options);
      return -1;
    case REC_ST_STILL_PREP:
      if (target == REC_ST_PREVIEW) return img_mode(c, 1), 0;
      // Nothing has to be done for these two; ph_transit just records the target.
      if (target == REC_ST_STILL_PREP || target == REC_ST_STILL_DONE) return 0;
      if (target == REC_ST_STILL_CAPTURE) {
        const int32_t r = live_to_still(c, options);
        // ph_transit leaves the state as it is on a refusal, so the return to live view has to be
        // recorded here.
        if (r == -1) c.state = REC_ST_PREVIEW;
        return r;
      }
      return -1;
    case REC_ST_STILL_DONE:
      if (target == REC_ST_PREVIEW) {
        // With done mode 0 only the sensor mode changes. Otherwise the full return to live view
        // runs, made quiet because ph_transit posts the new state itself and a listener would get
        // the event twice.
        if (c.still_done_mode == 0) return img_mode(c, 1), 0;
        still_done(c, options | MW_REC_OPT_QUIET);
        return 0;
      }
      if (target == REC_ST_STILL_CAPTURE) return still_start(c);
      return -1;
    case REC_ST_STILL_CAPTURE:
      if (target != REC_ST_PREVIEW) return -1;
      back_from_still(c);
      return 0;
    case REC_ST_NO_SIGNAL:
    case REC_ST_SUSPENDED:
      if (target != REC_ST_PREVIEW) return -1;
      return enter_preview(c);
    // In the still stages the state names the notice that has come and the target the next step:
    // going from RAW_READY to YUV_READY codes the raw picture, going from YUV_READY to JPEG_ENCODE
    // codes the YUV one.
    case REC_ST_RAW_READY:
      if (target != REC_ST_YUV_READY) return -1;
      raw_stage(c);
      return 0;
    case REC_ST_YUV_READY:
      if (target != REC_ST_JPEG_ENCODE) return -1;
      yuv_stage(c);
      return 0;
    default: return -1;
  }
}

// A still-stage countdown: notices it lets pass are counted down; 0xFF once the stage counted.
bool counted_down(const Ctx& c, uint8_t& n) {
  // With n at 2, the first two notices are let pass (true) and the third counts (false), leaving
  // 0xFF; with n at 0 the next one counts at once. From 0xFF on, 255 further notices are let pass
  // unless the counter is set again. For more than one still the counter is not used and every
  // notice counts.
  if (c.still_cfg->still_number != 1) return false;
  if (n > 0) {
    --n;
    return true;
  }
  n = 0xFF;
  return false;
}

void on_raw_ready(Ctx& c, uint32_t options, int32_t instance) {
  printk("[PH_FCL] : recv RAW_IMAGE_DATA_READY  cnt_raw_ready %d", c.cnt_raw);
  // Done ahead of the countdown, so the address is stored even for a notice that is let pass.
  if (c.encode_type & ENC_KEEP_RAW) {
    const uint32_t raw = iav_get_raw_pic_addr();
    printk("[PH] raw 0x%X", raw);
    rec::fw_mut().raw_result[0] = raw;
  }
  if (counted_down(c, c.cnt_raw)) return;
  mw_post_event(EV_RAW_1);
  mw_post_event(EV_RAW_2);
  if (c.state != REC_ST_STILL_CAPTURE) return;
  // In a burst only the last raw notice goes on: with 3 left, the first two return here and the
  // third brings the count to 0. A count already at 0 goes straight on.
  if (c.burst_left) --c.burst_left;
  if (c.burst_left > 0) return;
  mw_photo_set_flags(instance, PF_RAW_READY);
  // transit accepts YUV_READY only from RAW_READY, so the state is set before the call. The raw
  // stage then runs inside ph_transit, and the state is already YUV_READY when the next message is
  // handled.
  c.state = REC_ST_RAW_READY;
  if (!(options & MW_REC_OPT_QUIET)) mw_post_event(REC_ST_RAW_READY);
  ph_transit(REC_ST_YUV_READY, options, instance);
}

void on_yuv_ready(Ctx& c, uint32_t options, int32_t instance) {
  if (c.encode_type & ENC_KEEP_RAW) {
    uint32_t enc[3] = {};
    iav_get_encode_yuv_info(enc);
    printk("[PH] y 0x%X uv 0x%X", enc[0], enc[1]);
    MW_REC_FW_STATE& fw = rec::fw_mut();
    fw.raw_result[1] = enc[0];
    fw.raw_result[2] = enc[1];
    // The flag is set after both plane addresses are stored, so a task it wakes finds them filled
    // in.
    recorder_set_flags(REC_EV_RAW_READY);
  }
  if (counted_down(c, c.cnt_yuv)) return;
  mw_post_event(EV_YUV);
  SYSTIM t{};
  get_tim(&t);
  // The stamp is taken before the state is tested, so interval_hold measures from the last counted
  // YUV notice even if no stage ran on it.
  c.yuv_stamp = static_cast<uint32_t>(t.ltime);
  if (c.state != REC_ST_YUV_READY) return;
  mw_photo_set_flags(instance, PF_YUV_READY);
  ph_transit(REC_ST_JPEG_ENCODE, options, instance);
}

void on_jpeg_done(Ctx& c, uint32_t options) {
  if (counted_down(c, c.cnt_jpeg)) return;
  if (c.state != REC_ST_JPEG_ENCODE) return;
  // With done mode 0 a single still goes back to live view at once, while a burst returns to
  // capture so that on_raw_ready accepts the next picture. With other modes the pipe stays in
  // STILL_DONE, with the still resource given back, until a further transition is asked for.
  if (c.still_done_mode == 0) {
    if (mw_rec_fw_state().burst_count == 0) {
      c.state = REC_ST_STILL_FLUSH;
      mw_post_event(REC_ST_STILL_FLUSH);
      still_done(c, options);
    } else {
      c.state = REC_ST_STILL_CAPTURE;
    }
  } else {
    c.state = REC_ST_STILL_FLUSH;
    mw_post_event(REC_ST_STILL_FLUSH);
    c.state = REC_ST_STILL_DONE;
    give_res(RES_STILL);
    mw_post_event(REC_ST_STILL_DONE);
  }
  c.encoding = 0;
}

void transit_with_token(Ctx& c, uint32_t param, int32_t instance) {
  // Taking the token keeps two requested transitions of one pipe apart. clr_flg keeps the bits of
  // its mask, so the complement removes the token alone. The DSP notice handlers call ph_transit
  // directly and do not take it.
  FLGPTN got = 0;
  twai_flg(c.flag, REC_PIPE_TOKEN, TWF_ANDW, &got, REC_WAIT_MS);
  clr_flg(c.flag, ~REC_PIPE_TOKEN);
  ph_transit(param & 0xFFFF, param & MW_REC_OPT_MASK, instance);
  set_flg(c.flag, REC_PIPE_TOKEN);
}

}  // namespace

int32_t ph_transit(uint32_t target, uint32_t options, int32_t instance) {
  Ctx* c = inst(instance);
  if (!c) return 0;
  const int32_t r = transit(*c, target, options);
  // The state changes only on success, but the event and the wait flag below follow a refusal too:
  // a waiting caller is released and learns from the posted state where the pipe really is. The
  // return value is 0 in both cases.
  if (r == 0) c->state = static_cast<uint8_t>(target);
  if (!(options & MW_REC_OPT_QUIET)) mw_post_event(c->state);
  if (options & MW_REC_OPT_WAIT) mw_photo_set_flags(instance, REC_PIPE_TRANSIT_DONE);
  return 0;
}

int32_t ph_fcl_handler(uint32_t msg, uint32_t param, int32_t instance) {
  Ctx* c = inst(instance);
  if (!c) return -1;
  const uint32_t options = param & MW_REC_OPT_MASK;
  // 0 means the message was dealt with; -1 is returned for an unknown message and for a lost
  // sensor signal.
  switch (msg) {
    case REC_STMGR_TRANSIT: transit_with_token(*c, param, instance); return 0;
    // This message carries no options into the transition, so the resulting state is posted and no
    // waiter is signalled.
    case 0xBA00108D: transit_with_token(*c, REC_ST_STILL_DONE, instance); return 0;
    case 0x50000002: on_raw_ready(*c, options, instance); return 0;
    case 0x50000003: on_yuv_ready(*c, options, instance); return 0;
    case 0x50000004: mw_photo_set_flags(instance, PF_DSP_CAPTURE); return 0;
    case 0x50000011: on_jpeg_done(*c, options); return 0;
    case 0x5000000A: mw_post_event(EV_SLOW); return 0;
    case 0x50000041:
    case 0xBA00108A: printk(" sensor signal lose in photo pipe "); return -1;
    case 0xBA001082: return 0;
    case 0xBA001086: mw_post_event(EV_NO_SPACE); return 0;
    case 0xBA001087: mw_post_event(EV_MUX_ERROR); return 0;
    default: return -1;
  }
}
