// What a still capture of the movie pipe checks and waits for: the room for one photo on its
// stream, and the quick view held before live view comes back.
#include <cstring>

#include "../rec_priv.h"
#include "arch/dram.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "mw/rec_av.h"
#include "printk.h"
#include "system.h"

// Unpacks the context for the overload below. The context's preproc is read through a cast as
// av_preproc_t, so it has to keep that layout, and still_cfg has to be set.
int32_t rec_photo_space_check(av_private_context& c, const av_file_kind_t& kind) {
  return rec_photo_space_check(*c.still_cfg, *reinterpret_cast<const av_preproc_t*>(c.preproc),
                               kind);
}

// Returns 1 when the photo fits and 0 when it doesn't. The same answer stays in the firmware
// state's space_ok, which rec_quickview_hold reads later. The still configuration may be changed
// on the way, which is why its lock is held.
int32_t rec_photo_space_check(av_still_cfg_t& s, const av_preproc_t& pp,
                              const av_file_kind_t& kind) {
  MW_REC_FW_STATE& fw = rec::fw_mut();
  const rec::FlagLock lock(REC_LOCK_STILL_CFG, REC_WAIT_MS);
  // One missing dimension replaces both, so width and height come from the same source settings.
  // The sizes are stored in the configuration and later calls find them set.
  if (!s.main_w || !s.main_h) {
    // No size set yet: the picture the input captures.
    s.main_w = pp.vidcap_w ? pp.vidcap_w : pp.enc_w;
    s.main_h = pp.vidcap_h ? pp.vidcap_h : pp.enc_h;
  }
  // A stream that isn't a file passes without asking for the free space, and required_kb keeps the
  // value of the last file check.
  if (!mmgr_stream_is_file(static_cast<int32_t>(kind.stream))) {
    fw.space_ok = 1;
    return 1;
  }
  const int32_t free_kb = rec_get_free_space();
  // With set_2006 the room is asked for one photo, whatever still_number says.
  const uint32_t count = fw.set_2006 ? 1 : s.still_number;
  // The format's query takes its values by position: width, height and count first, the free space
  // in KB in the tenth word.
  const uint32_t query[10] = {s.main_w, s.main_h, count, 0, 0,
                              0,        0,        0,     0, static_cast<uint32_t>(free_kb)};
  const int32_t need =
      AMP_format_cmd(FMT_FN_NEED_SPACE, kind.format, reinterpret_cast<uintptr_t>(query));
  // A negative answer from the format counts as 0 KB needed.
  fw.required_kb = static_cast<uint32_t>(need < 0 ? 0 : need);
  // The comparison is strict: 500 KB needed with 500 KB free is refused, with 501 KB free it
  // passes.
  fw.space_ok = static_cast<int32_t>(fw.required_kb) < free_kb ? 1 : 0;
  if (!fw.space_ok)
    printk("RECORDER: Storage freespace = %dKB, min required space = %dKB", free_kb,
           static_cast<int32_t>(fw.required_kb));
  return fw.space_ok;
}

// Raises the hold flag, then polls until it reads 0 or the time runs out. With 3000 ms remaining
// the loop makes at most 1500 one-tick delays. When the last space check failed, the loop is
// skipped altogether.
void rec_quickview_hold(uint32_t remaining_ms) {
  recorder_set_flags(REC_EV_QUICKVIEW_HOLD);
  recorder_wait_flags(REC_EV_QUICKVIEW_HOLD, REC_WAIT_MS);
  // While the application looks at the picture the hold lasts until it releases it, or half the
  // time the still interval still asks for.
  for (uint32_t n = 0; mw_rec_fw_state().space_ok && n < remaining_ms / 2; ++n) {
    if (recorder_ref_flags(REC_EV_QUICKVIEW_HOLD) == 0) break;
    dly_tsk(1);
  }
}

uint32_t rec_still_interval_left(const av_private_context& c) {
  SYSTIM now{};
  get_tim(&now);
  // Unsigned subtraction keeps the elapsed time right when the 32-bit clock wraps: last picture at
  // 0xFFFFFF00 and now at 0x100 gives 0x200, so 512 ms, and an interval of 1000 ms has 488 left.
  const uint32_t since = static_cast<uint32_t>(now.ltime) - c.last_yuv_ms;
  return since >= c.set.still_interval ? 0 : c.set.still_interval - since;
}

// ---- captures ----

namespace {

// The requests the DSP keeps between a playback capture's prepare and its issue: they must live
// on after the call that made them.
struct StillState {
  iav_capture_video_picture_rec video;
  iav_capture_still_picture_rec still;
  iav_mjpeg_capture_rec mjpeg;
  iav_still_processing_rec memory;
  rec_picture_t rawpic;  // the live picture the interval capture codes again
  const av_picture_ops* picture;
};
// One instance serves all calls, so preparing a capture overwrites the previous request of the
// same kind.
StillState still;
FW_BSS(still);

// A picture size with all 24 bits set is treated like size 0: no picture there yet.
constexpr uint32_t FRAME_FIELD_EMPTY = 0xFFFFFF;

}  // namespace

// Only the pointer is kept, so the table has to outlive its use here.
void rec_av_set_picture_ops(const av_picture_ops* ops) { still.picture = ops; }
const av_picture_ops* rec_av_picture_ops() { return still.picture; }

uint32_t rec_next_capture_address(uint32_t object) {
  const uint32_t at = iavobj_peek_next_frame(object, 1);
  // Both values mean there is no next frame, and they are sorted out before the address is turned
  // into a descriptor pointer.
  if (at == 0 || at == IAVOBJ_NO_ADDR) return REC_NO_CAPTURE_ADDRESS;
  const bits_info_t* d = dram_at<bits_info_t>(at);
  const uint32_t frame = bits_pic_size(*d);
  return frame == 0 || frame == FRAME_FIELD_EMPTY ? REC_NO_CAPTURE_ADDRESS : d->start_addr;
}

// Works out the bars that centre the picture in a 160 x 120 thumbnail. Other thumbnail sizes, or
// an empty picture, get no bars. For 1920 x 1080 the fitted height is 90, so y is (120 - 90) / 2 =
// 15.
rec_pbcap_offsets_t rec_pbcap_offsets(uint32_t source, uint16_t w, uint16_t h, uint16_t thumb_w,
                                      uint16_t thumb_h) {
  rec_pbcap_offsets_t o{0, 0};
  if (thumb_w != 160 || thumb_h != 120 || w == 0 || h == 0) return o;
  const uint32_t fit_h = uint32_t{h} * 160 / w;  // the picture's height at the thumbnail's width
  if (source == 1) {
    // Source 1 takes bars above and below only. A picture taller than 4:3 gives fit_h over 120,
    // where the subtraction would wrap, so it gets 0.
    o.y = static_cast<uint16_t>(fit_h < 120 ? (120 - fit_h) / 2 : 0);
    return o;
  }
  // 4/3 in 16.16 fixed point, rounded down as aspect is: 640 x 480 gives exactly this value and
  // falls through with no bars.
  constexpr uint32_t FOUR_BY_THREE = 0x15555;
  const uint32_t aspect = (uint32_t{w} << 16) / h;
  if (aspect > FOUR_BY_THREE) {
    o.y = static_cast<uint16_t>((120 - fit_h) / 2);
  } else if (aspect < FOUR_BY_THREE) {
    // Narrower than 4:3, the height fills the thumbnail: 480 x 640 gives a width of 90 and x = 35.
    const uint32_t fit_w = uint32_t{w} * 120 / h;
    o.x = static_cast<uint16_t>((160 - fit_w) / 2);
  }
  return o;
}

// Fills the request for the source, 1 for a video picture and 2 for a still, has the DSP accept
// it, then issues the capture. Returns -1 for another source or a refused setup. The lock covers
// both steps, since the request in the shared state must not change between them.
int32_t rec_pbcap_capture(const rec_pbcap_rec_t& r, uint32_t source) {
  const rec::FlagLock lock(REC_LOCK_PB_CAPTURE, REC_WAIT_MS);
  const rec_pbcap_offsets_t o = rec_pbcap_offsets(source, r.pic_w, r.pic_h, r.thumb_w, r.thumb_h);
  if (source == 1) {
    iav_capture_video_picture_rec& v = still.video;
    v = iav_capture_video_picture_rec{};
    std::memcpy(v.quant_matrix, r.qtables, sizeof v.quant_matrix);
    v.target_pic_width = r.pic_w;
    v.target_pic_height = r.pic_h;
    v.pic_structure = r.word;
    v.thumbnail_width = r.thumb_w;
    v.thumbnail_height = r.thumb_h;
    // The narrowing loses nothing: y is at most 60.
    v.thumbnail_letterbox_strip_height = static_cast<uint8_t>(o.y);
    v.thumbnail_letterbox_strip_y = r.options[0];
    v.thumbnail_letterbox_strip_cb = r.options[1];
    v.thumbnail_letterbox_strip_cr = r.options[2];
    v.jpeg_obj = r.object;
    // Refused outside playback: nothing is captured.
    if (dsp_capture_video_picture_setup(&v) != 0) return -1;
    // Set after the setup is accepted, so a refusal leaves the object's threshold alone, and
    // before the issue, so it is in place when pictures arrive.
    iavobj_set_frame_thres(static_cast<int16_t>(mmgr_queue()), r.object, 2);
    dsp_capture_video_picture();
    return 0;
  } else if (source == 2) {
    iav_capture_still_picture_rec& s = still.still;
    s = iav_capture_still_picture_rec{};
    s.thumbnail_width = r.thumb_w;
    s.thumbnail_height = r.thumb_h;
    s.thumbnail_letterbox_strip_width = o.x;
    s.thumbnail_letterbox_strip_height = o.y;
    s.thumbnail_letterbox_strip_y = r.options[0];
    s.thumbnail_letterbox_strip_cb = r.options[1];
    s.thumbnail_letterbox_strip_cr = r.options[2];
    std::memcpy(s.quant_matrix, r.qtables, sizeof s.quant_matrix);
    s.jpeg_obj = r.object;
    if (dsp_capture_still_picture_setup(&s) != 0) return -1;
    iavobj_set_frame_thres(static_cast<int16_t>(mmgr_queue()), r.object, 2);
    dsp_capture_still_picture();
    return 0;
  }
  return -1;
}

iav_mjpeg_capture_rec rec_raw_capture_record(const av_capture_t& cap) {
  // The record is copied byte for byte, so both types must keep the same field layout; the assert
  // catches only a difference in size.
  static_assert(sizeof(av_capture_t) == sizeof(iav_mjpeg_capture_rec));
  iav_mjpeg_capture_rec r{};
  std::memcpy(&r, &cap, sizeof r);
  // A capture with no count asked (a raw picture, the set-up's {0, -1}) takes the one picture it
  // waits for: an endless capture would go on coding into the object after it is deleted.
  if (cap.count <= 0) {
    r.encode_duration = 1;
    r.framerate_control_M = r.framerate_control_N = 1;
  }
  // A zero in either half of the frame rate ratio becomes 1; the other half keeps its value.
  if (r.framerate_control_N == 0) r.framerate_control_N = 1;
  if (r.framerate_control_M == 0) r.framerate_control_M = 1;
  return r;
}

// Has to agree with rec_raw_capture_record on how many pictures will come: a count of 5 gives 5,
// while 0 or -1 gives 1.
uint32_t rec_raw_capture_pictures(const av_capture_t& cap) {
  return cap.count > 0 ? static_cast<uint32_t>(cap.count) : 1;
}

// Sets up the JPEG encoder first, then the object's threshold, and starts the capture last.
// Returns -1 if the DSP refuses the capture.
int32_t rec_raw_capture_start(av_private_context& c) {
  recorder_set_flags(REC_LOCK_RAW_CAPTURE);
  iav_jpeg_encode_setup_rec& j = *c.capture_jpeg;
  dsp_jpeg_encode_setup(&j, 0);
  int32_t r = 0;
  {
    const rec::FlagLock lock(REC_LOCK_CAPTURE, REC_WAIT_MS);
    iavobj_set_frame_thres(static_cast<int16_t>(mmgr_queue()), j.bits_obj, 1);
    still.mjpeg = rec_raw_capture_record(*c.capture);
    r = dsp_mjpeg_capture(&still.mjpeg) < 0 ? -1 : 0;
  }
  // Set whether or not the capture was accepted.
  recorder_set_flags(REC_LOCK_CAPTURE_JPEG);
  return r;
}

// Sizes the object for one picture more than count, at one byte per pixel. For count 1 at 1920 x
// 1080 that is 4147200 bytes, cut down to 506 units of 8 KB, or 4145152. Descriptors take 16 bytes
// per picture, rounded up to one unit.
rec_raw_buffer_t rec_raw_buffer_size(uint32_t count, uint16_t w, uint16_t h, uint32_t free_dsp,
                                     bool file_stream) {
  constexpr uint32_t UNIT = 8 * 1024, MOST = 0x1FFE000, ABOVE = 0x2000000;
  const auto cut = [&](uint64_t v) {
    v = v / UNIT * UNIT;
    return static_cast<uint32_t>(v > ABOVE ? MOST : v);
  };
  rec_raw_buffer_t b{};
  // The product is formed in 64 bits so that a large count or size reaches the cap in cut instead
  // of wrapping.
  b.bits = cut(uint64_t{count + 1} * w * h);
  b.desc = ((count + 1) * 16 + UNIT - 1) / UNIT * UNIT;
  // A file stream leaves 256 KB of the DSP memory untouched; with no more than that free, nothing
  // is available.
  const uint32_t avail = file_stream && free_dsp > 0x40000 ? free_dsp - 0x40000
                         : file_stream                   ? 0
                                                         : free_dsp;
  if (avail < b.bits + b.desc) {
    printk("IAV space is not enough, photo maybe invalid");
    // Only the picture data shrinks, the descriptors keep their full size. If even they don't fit,
    // bits becomes 0, and shrunk tells the caller.
    b.bits = avail > b.desc ? cut(avail - b.desc) : 0;
    b.shrunk = 1;
  }
  return b;
}

void rec_still_object_delete(av_private_context& c) {
  // A reference, so the reset below lands in the shared JPEG setup itself.
  uint32_t& obj = c.main_jpeg->bits_obj;
  if (obj != IAVOBJ_NO_ADDR && obj != 0) iavobj_delete(obj);
  obj = IAVOBJ_NO_ADDR;  // a second call finds nothing to delete
}

// Records where the live picture lies, for rec_interval_capture_restart to code later. The DSP
// gives addresses and pitch, the caller the size. On failure the picture recorded before stays.
int32_t rec_get_thumbnail_info(uint16_t w, uint16_t h) {
  uint32_t info[3] = {};
  if (iav_get_thumbnail_info(info) < 0) return -1;
  still.rawpic = rec_picture_t{info[0], info[1], static_cast<uint16_t>(info[2]), w, h};
  return 0;
}

int32_t rec_still_encode_from_memory(av_private_context& c, const rec_picture_t& pic,
                                     uint16_t scr_w, uint16_t scr_h, uint32_t obj) {
  return rec_still_encode_from_memory(*c.main_jpeg, pic, scr_w, scr_h, obj);
}

int32_t rec_still_encode_from_memory(const iav_jpeg_encode_setup_rec& main_jpeg,
                                     const rec_picture_t& pic, uint16_t scr_w, uint16_t scr_h,
                                     uint32_t obj) {
  const int32_t free_kb = rec_get_free_space();
  // Estimates the photo at one byte per pixel: 4000 x 3000 needs more than 11718 KB free. A
  // negative free space counts as 0, which refuses any picture. Clearing space_ok also makes
  // rec_quickview_hold skip its loop.
  if (uint64_t{pic.w} * pic.h / 1024 >= static_cast<uint64_t>(free_kb < 0 ? 0 : free_kb)) {
    rec::fw_mut().space_ok = 0;
    return -1;
  }
  iav_jpeg_encode_setup_rec jpeg{};
  {
    const rec::FlagLock lock(REC_LOCK_MAIN_JPEG, REC_WAIT_MS);
    jpeg = main_jpeg;
  }
  // Changes the local copy only, so the shared setup keeps its own object. Passing 0 codes into
  // that one.
  if (obj) jpeg.bits_obj = obj;
  iav_still_processing_rec& r = still.memory;
  {
    const rec::FlagLock lock(REC_LOCK_JPEG_ENCODE, REC_WAIT_MS);
    r = iav_still_processing_rec{};
    r.output_select = 5;
    r.input_format = pic.uv ? 1 : 0;  // YUV, or the DSP's own raw picture
    r.resolution = 8;
    // The DSP gets the addresses with their top four bits cleared: 0xC0123000 becomes 0x00123000.
    r.input_address = pic.y & 0x0FFFFFFF;
    r.input_chroma_address = pic.uv & 0x0FFFFFFF;
    r.input_pitch = pic.pitch;
    r.input_chroma_pitch = pic.pitch;
    // Input, main and encoded sizes are equal, so the picture is coded at its own size.
    r.input_w = r.main_w = r.encode_w = pic.w;
    r.input_h = r.main_h = r.encode_h = pic.h;
    r.preview_w = scr_w;
    r.preview_h = scr_h;
    // No screen-nail asked: the main picture alone, without a thumbnail either.
    r.thumbnail_w = scr_w ? 160 : 0;
    r.thumbnail_h = scr_w ? 120 : 0;
    r.zoom_factor_x = r.zoom_factor_y = 0x10000;
    r.thumbnail_active_h = rec_scrnail_code(pic.w, pic.h);
    r.jpeg_obj = jpeg.bits_obj;
  }
  // The encoder setup goes first, and if it is refused the processing request isn't sent.
  if (dsp_jpeg_encode_setup(&jpeg, 0) < 0) return -1;
  return dsp_still_processing_from_memory(&r) < 0 ? -1 : 0;
}

int32_t rec_interval_capture_restart(av_private_context& c) {
  return rec_interval_capture_restart(*c.main_jpeg, c.pipe);
}

// Needs the picture recorded by rec_get_thumbnail_info. If the coding is refused it returns -1 at
// once, without resuming the video output.
int32_t rec_interval_capture_restart(const iav_jpeg_encode_setup_rec& main_jpeg, uint8_t pipe) {
  // The live picture kept by the last still, coded with a screen-nail of 320 x 240.
  if (rec_still_encode_from_memory(main_jpeg, still.rawpic, 320, 240) < 0) return -1;
  // The wait comes before the resume, and the flag is set again after it, the same pairing
  // rec_make_movie_thumbnail uses for its own slot.
  recorder_mmgr_wait_flags(1, REC_WAIT_MS, 0);
  recorder_mmgr_set_flags(1, 0);
  AMP_recorder_cmd(MW_REC_VOUT_RESUME, pipe, 0);
  // The command av_thumb.cpp names SYS_WAIT_FRAMES, here with a count of 1.
  AMP_system_cmd(0xB0000024, 1, 1000);
  return 0;
}
