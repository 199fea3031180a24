// The photo pipe: one JPEG photo (its main image, screennail or embedded thumbnail) read through
// the EXIF demuxer into a bits buffer, decoded by the DSP and scaled into each enabled output's
// window around a pan centre, with the photo's rotation and a zoom. Its descriptor, immediate
// commands, controller, demux half, open, rescale, close and redraw.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mw/display.h"
#include "mw/exif.h"
#include "mw/format.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/player.h"
#include "mw/resource.h"
#include "plyr_photo_priv.h"
#include "printk.h"
#include "scm.h"
#include "system.h"

namespace plyr_photo {

namespace {

// Shared by the controller, the demux half and the immediate commands. desc_init clears it and
// ctrl_init fills in the defaults. A zero in a format slot means the slot is free.
instance_t p;
FW_BSS(p);
// Kept outside p so that the memset in desc_init cannot clear it.
uint8_t created;  // one instance of the pipe, ever
FW_BSS(created);

constexpr uint32_t PHOTO_OWNER = 0xB8008002;
constexpr TMO OWNER_WAIT_MS = 1000;
constexpr uint32_t RESERVE_A = 0xC0000;
constexpr uint32_t DESC_COUNT = 1024;
constexpr int32_t CSC_TV[12] = {880, 0, 0, 0, 1024, 0, 0, 0, 1024, 16, 128, 128};
// Names on this drive are pictures of the firmware's own, made for the display's shape.
constexpr char16_t ROM_DRIVE = static_cast<char16_t>(u'A' + SCM_DRIVE_ROMFS);

// Memory that must stay free beside the bits buffer. With the defaults from ctrl_init this is
// 0x80000 + 0x400 + 0xC0000 = 0x140400 bytes. set_iavbuf checks new limits against the same sum,
// so change both together.
uint32_t minimum_free() { return p.resv_bytes + 0x400 + (p.resv_a ? RESERVE_A : 0); }

}  // namespace

instance_t& inst() { return p; }

uint32_t photo_state() { return plyr_flag_read(PLYR_FLG_PHOTO, p.photo); }

void set_photo_state(uint32_t st) { plyr_flag_write(PLYR_FLG_PHOTO, p.photo, st); }

// ---- buffers and the decode set-up ----

bool make_bits_buffer() {
  plyr_stop_decode_wait_idle();
  const int32_t free_now = AMP_system_cmd(0xB0000013, 0xFFFF, 0);
  // A negative answer is an error code, not a size, and counts as no free memory.
  uint32_t avail = free_now < 0 ? 0 : static_cast<uint32_t>(free_now);
  avail = std::min(avail, p.max_size);
  const uint32_t min = minimum_free();
  // Also keeps the subtraction below from wrapping round when less than the reserve is free.
  if (avail <= min) return false;
  // Rounded down to a multiple of 8 KiB. With 0x1000000 bytes free and the default reserve,
  // 0xEBFC00 is left over and becomes 0xEBE000. A remainder under 0x2000 becomes 0 and is refused.
  const uint32_t size = (avail - min) & ~0x1FFFu;
  if (!size) return false;
  const uint32_t id = iavobj_create(size, DESC_COUNT);
  // The id comes back unsigned, but zero or a value negative as int32_t means failure. p.bits is
  // then left alone, so the next open tries again.
  if (static_cast<int32_t>(id) <= 0) return false;
  p.bits = static_cast<int32_t>(id);
  p.bits_size = size;
  p.desc_count = DESC_COUNT;
  return true;
}

void delete_bits_buffer() {
  if (p.bits > 0) iavobj_delete(static_cast<uint32_t>(p.bits));
  // A p.bits of -1 is what makes open_msg build a new buffer at the next open.
  p.bits = -1;
  p.bits_size = 0;
}

void read_vout_enables() {
  for (uint32_t i = 0; i < 2; ++i) {
    const uint16_t was = p.vout_on[i];
    p.vout_on[i] = AMP_display_cmd(D1_CHECK_VOUT_STATE, i, D1_LAYER_VIDEO) > 0 ? 1 : 0;
    // The window is reset only when an output goes from off to on; decode_setup resets it for each
    // enabled output.
    if (p.vout_on[i] && !was) AMP_display_cmd(D1_RESET_VIDEO_WINDOW, i, 0);
  }
}

int32_t decode_setup() {
  for (uint32_t i = 0; i < 2; ++i) {
    p.vout_on[i] = AMP_display_cmd(D1_CHECK_VOUT_STATE, i, D1_LAYER_VIDEO) > 0 ? 1 : 0;
    if (p.vout_on[i]) AMP_display_cmd(D1_RESET_VIDEO_WINDOW, i, 0);
  }
  p.setup.bits_obj = p.bits > 0 ? static_cast<uint32_t>(p.bits) : 0;
  p.setup.background_y = 0x10;
  p.setup.background_cb = 0x80;
  p.setup.background_cr = 0x80;
  // Without a bits buffer the set-up is not sent and -1 is returned, though the output enables
  // above have still been refreshed.
  const int32_t rc = p.bits > 0 ? dsp_jpeg_decode_setup(&p.setup) : -1;
  AMP_system_cmd(0xB0000025, 1, 50);
  return rc;
}

// Polls the low byte of the latest PTS until it is zero; a PTS of -1 ends the wait at once. The
// limit grows with the fade, so a 500 ms fade allows 5500 polls. photo_open and vout_changed carry
// on even after a timeout.
int32_t wait_alpha_zero() {
  const uint32_t polls = ALPHA_POLLS + p.fade_ms;
  for (uint32_t n = 0; n < polls; ++n) {
    const int32_t pts = iav_get_latest_pts();
    if (pts == -1 || (pts & 0xFF) == 0) return 0;
    dly_tsk(1);
  }
  printk("PLYR_PHOTO: Cannot wait alpha zero...");
  return -1;
}

// ---- window fitting and rescale ----

namespace {

// Rotations 1 and 2 exchange the picture's axes with the output's. p.dec.rotation must therefore
// be set before refit or rescale runs.
bool turned() {
  const uint8_t r = p.dec.rotation;
  return r == 1 || r == 2;
}

struct vout_geom_t {
  uint32_t W, H;  // the output's window
  uint32_t rate;
};

vout_geom_t geom(uint32_t i) {
  d1_vout_t o{};
  AMP_display_cmd(D1_GET_VOUT_CONFIG, i, reinterpret_cast<uintptr_t>(&o));
  return {o.width, o.height, o.frame_rate};
}

// The scales (output pixels per picture pixel along the picture's axes) and the output size of
// output i, in the picture's axes.
struct scale_t {
  double sx, sy;
  uint32_t ow, oh;
  uint32_t W, H;  // the window, in the picture's axes
};

// Works in the picture's axes, so for a turned photo the window and fitted size are swapped on
// entry and the caller swaps the result back. It reads p.win[i] and p.fit_zoom, so refit(i) has to
// come first.
bool scales(uint32_t i, scale_t* s) {
  if (!p.width || !p.height) return false;
  const vout_geom_t g = geom(i);
  uint32_t W = g.W, H = g.H, w = p.win[i].out_w, h = p.win[i].out_h;
  if (turned()) {
    std::swap(W, H);
    std::swap(w, h);
  }
  const uint32_t Wa = W & ~15u, Ha = H & ~7u;
  // aspect_x and fit_zoom are fixed point with 0x100 as 1.0, so the shift by 16 removes both
  // factors. With both at 0x100, w = 960, zoom 100 and a photo 4000 wide, prod is 96000 and sx is
  // 0.24. The 64-bit start keeps the product from overflowing.
  const uint64_t prod = uint64_t{w} * p.zoom * p.aspect_x * p.fit_zoom >> 16;
  s->sx = static_cast<double>(prod) / 100.0 / p.width;
  s->sy = (static_cast<double>(h) * p.zoom / 100.0) / p.height;
  // A zero fitted size or zoom ends here, which also protects the callers' divisions by sx and sy.
  if (s->sx <= 0 || s->sy <= 0) return false;
  double ow = 0, oh = 0;
  // With fit_mode set, the output area grows with the zoom until it meets the window limit below.
  // Without it the area keeps its fitted size, and the zoom only changes how much of the photo is
  // shown in it.
  if (p.fit_mode) {
    ow = p.width * s->sx;
    oh = p.height * s->sy;
  } else {
    ow = static_cast<double>(w) * p.aspect_x / 256.0;
    oh = h;
  }
  s->ow = std::min(static_cast<uint32_t>(ow), Wa);
  s->oh = std::min(static_cast<uint32_t>(oh), Ha);
  s->W = W;
  s->H = H;
  return true;
}

}  // namespace

// Half of the visible area in photo pixels, rounded up: 2000.3 gives 2001, while an exact 2000
// stays 2000. rescale repeats the same formula for its clamp, so the two must change together.
bool half_window(uint32_t i, double* hx, double* hy) {
  scale_t s{};
  if (!scales(i, &s)) return false;
  *hx = static_cast<double>(static_cast<uint32_t>(s.ow / s.sx / 2 + 0.999999));
  *hy = static_cast<double>(static_cast<uint32_t>(s.oh / s.sy / 2 + 0.999999));
  return true;
}

void refit(uint32_t i) {
  d1_vout_t o{};
  AMP_display_cmd(D1_GET_VOUT_CONFIG, i, reinterpret_cast<uintptr_t>(&o));
  plyr_win_t& w = p.win[i];
  // Each fit starts from an empty window, so nothing from the previous photo or rotation carries
  // over.
  w = plyr_win_t{};
  w.keep_size = 0;
  const char16_t c = p.name[0];
  // The drive letter is matched in upper and lower case. It is read from p.name, so photo_open
  // must store the new name before it calls rescale_all.
  w.src_ar = (c == ROM_DRIVE || c == ROM_DRIVE + (u'a' - u'A')) ? PLYR_AR_SAME : 0xFF;
  w.src_ar_x = static_cast<uint16_t>(turned() ? p.height : p.width);
  w.src_ar_y = static_cast<uint16_t>(turned() ? p.width : p.height);
  // The display shape is chosen by the kind of output, not worked out from its width and height.
  w.dst_ar = o.device == D1_DEV_HDMI ? PLYR_AR_16_9 : PLYR_AR_4_3;
  w.in_w = static_cast<uint16_t>(o.width & ~15u);
  w.in_h = static_cast<uint16_t>(o.height & ~7u);
  // p.fit_zoom is a single field passed by address for both outputs, so each refit(i) must be
  // followed by its own rescale(i) before the next output is fitted.
  plyr_fit_window(&w, 0, 0, p.fit_perm, &p.fit_zoom);
}

// Clamps the pan centre so that the visible area stays inside the photo, then fills p.rs. The
// clamped centre is written back to p.cx and p.cy, so later pans start from it. Nothing is sent to
// the DSP here; rescale_all does that.
void rescale(uint32_t i) {
  plyr_set_vout_csc(p.csc);
  scale_t s{};
  if (!scales(i, &s)) return;
  const auto hx = static_cast<int32_t>(s.ow / s.sx / 2 + 0.999999);
  const auto hy = static_cast<int32_t>(s.oh / s.sy / 2 + 0.999999);
  const auto width = static_cast<int32_t>(p.width), height = static_cast<int32_t>(p.height);
  // Keeps 16 extra pixels free at the right edge. For a width of 4000 and hx = 1000, the largest
  // centre is 4000 - 1000 - 17 = 2983, which the even rounding below turns into 2982.
  if (width - p.cx - 1 < hx + 16) p.cx = width - hx - 17;
  // The left limit comes after the right one so that it wins when both cannot hold. At width 4000
  // and hx = 2000 the right limit gives 1983, and this line puts the centre back to 2000.
  if (p.cx < hx) p.cx = hx;
  p.cx &= ~1;
  if (height - p.cy - 1 < hy) p.cy = height - hy - 1;
  if (p.cy < hy) p.cy = hy;
  if (p.cx < 0) p.cx = 0;
  if (p.cy < 0) p.cy = 0;
  uint32_t ow = s.ow, oh = s.oh;
  // Back from the picture's axes to the output's.
  if (turned()) std::swap(ow, oh);
  // Rounded after the swap because width and height have different steps, and the fitted size may
  // not be a multiple of either. For example 1000x747 becomes 992x744.
  ow &= ~15u;
  oh &= ~7u;
  p.out_w = static_cast<uint16_t>(ow);
  p.out_h = static_cast<uint16_t>(oh);
  p.rs.input_center_x = static_cast<uint16_t>(p.cx);
  p.rs.input_center_y = static_cast<uint16_t>(p.cy);
  if (i == 0) {
    const vout_geom_t g = geom(0);
    // centre_h is 0, 1 or 2 for left, middle or right. With a window of 1920 and an output of 1440
    // the offset is 0, 240 or 480. The comparison stops the unsigned difference from wrapping;
    // centre_v works the same way downwards.
    p.rs.display_win_offset_x =
        static_cast<uint16_t>(g.W > ow ? p.centre_h * (g.W - ow) / 2 : 0);
    p.rs.display_win_offset_y =
        static_cast<uint16_t>(g.H > oh ? p.centre_v * (g.H - oh) / 2 : 0);
    p.rs.display_win_width = static_cast<uint16_t>(ow);
    p.rs.display_win_height = static_cast<uint16_t>(oh);
    // The scales go out as 16.16 fixed point, with the fraction cut off: 0.24 becomes 15728.
    p.rs.zoom_factor_x = static_cast<uint32_t>(s.sx * 65536);
    p.rs.zoom_factor_y = static_cast<uint32_t>(s.sy * 65536);
  }
  p.rs.apply_yuv = 1;
}

// The outputs share one rescale record, so it is cleared first, filled by each enabled output in
// turn and sent once at the end. With no output enabled, nothing is sent.
void rescale_all() {
  p.rs = iav_rescale_postproc_rec{};
  for (uint32_t i = 0; i < 2; ++i) {
    if (!p.vout_on[i]) continue;
    refit(i);
    rescale(i);
  }
  if (p.vout_on[0] || p.vout_on[1]) dsp_rescale_postproc(&p.rs);
}

// ---- decoding ----

namespace {

uint32_t decoded_count() {
  const int32_t n = iav_get_decoded_pic_number();
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

// The target is an absolute picture count, so the caller must read the count before it sends the
// decode command. Otherwise a quick decode would already be in the base, and the wait would run to
// its limit.
int32_t wait_decoded(uint32_t target) {
  for (uint32_t n = 0; n < DECODE_POLLS; ++n) {
    if (decoded_count() >= target) return 0;
    dly_tsk(1);
  }
  printk("PLYR_PHOTO: Cannot wait photo decode...");
  return -1;
}

// The mode is remembered so that decode_again can tell whether an earlier freeze still has to be
// lifted.
void send_freeze(uint32_t mode) {
  const uint8_t m = static_cast<uint8_t>(mode);
  dsp_jpeg_decode_freeze(&m);
  p.freeze = mode;
}

bool fading() { return p.setup.cross_fade_alpha_start || p.setup.cross_fade_alpha_step; }

}  // namespace

// Decodes the bytes that photo_open left in the bits buffer, so a redraw needs no second read of
// the file. fed_start and fed_end must still describe the current photo.
int32_t decode_again(bool for_pan) {
  const uint32_t base = decoded_count();
  p.dec.bits_fifo_start = p.fed_start;
  p.dec.bits_fifo_end = p.fed_end;
  p.dec.ycbcr_position = 0;
  p.dec.frame_duration = 0;
  p.dec.num_frame_decode = 1;
  p.dec.already_decoded = 0;
  // Preview and plug-ins need the picture held between decode and display. While a cross-fade is
  // set, this branch is skipped, and so are both of them.
  if ((p.preview_req || postproc_any()) && !fading()) {
    send_freeze(1);
    dsp_jpeg_decode(&p.dec);
    if (wait_decoded(base + 1) < 0) return -1;
    // A plug-in's failure is told by the plug-in run; the picture is decoded all the same.
    if (postproc_any()) run_postprocs();
    if (p.preview_req) {
      // The copy is made before the freeze mode moves on, and the event follows last, so a
      // listener does not look at the preview before the copy step has run.
      preview_copy(for_pan);
      send_freeze(3);
      mw_post_event(PLYR_EV_PREVIEW);
    } else {
      send_freeze(3);
    }
    return 0;
  }
  // Mode 3 is left behind by a preview or plug-in decode and is taken back before a plain one.
  if (p.freeze == 3) send_freeze(0);
  dsp_jpeg_decode(&p.dec);
  return wait_decoded(base + 1);
}

// ---- open ----

namespace {

void fail_open() {
  set_photo_state(PH_FAILED);
  mw_post_event(PLYR_EV_PHOTO_FAILED);
}

void drop_context() {
  if (p.ctx) fmt_delete_image_context_by_id(p.ctx);
  p.ctx = nullptr;
  // p.exif points to data obtained through the context, so it must not outlive it.
  p.exif = nullptr;
}

// Runs in the controller's task and hands the file reading to the demux task, waiting on
// PLYR_FLG_DEMUX_DONE. It then takes the picture size, sets the view and decodes. The name must be
// a full FMT_NAME_UNITS buffer, because the whole array is copied whatever the string's length.
int32_t photo_open(const char16_t* name) {
  uint32_t n = 0;
  uint32_t old = photo_state();
  // A failed open leaves nothing being decoded: the next open goes on at once.
  while (old != PH_SHOWN && old != PH_READY && old != PH_FAILED) {
    // Gives up after 200 waits of 10 ms, about two seconds. PH_CAPTURE is not among the accepted
    // states, so an open during capture ends here unless the state changes meanwhile.
    if (++n > STATE_POLLS) {
      printk("plyr_photo_open(): Can not wait decode complete");
      fail_open();
      return -1;
    }
    dly_tsk(10);
    old = photo_state();
  }
  p.shown = 0;
  set_photo_state(PH_OPENING);
  if (p.bits <= 0) {
    // Without a bits buffer there is nothing to read the photo into.
    printk("plyr_photo_open(): no bits buffer");
    fail_open();
    return -1;
  }
  iavobj_flush(static_cast<uint32_t>(p.bits));
  drop_context();
  // The demux half reads the photo into the bits buffer.
  plyr_wait_flag(PLYR_FLG_DEMUX);
  ++p.requests;
  plyr_set_flag(PLYR_FLG_DEMUX);
  // One word for the choice, then the name. demux_open frees the block, so it must not be touched
  // after the message is sent.
  const uint32_t blk = mw_plyr_mpl_hdlr(2 * sizeof(uint32_t) + sizeof p.name);
  if (!blk) {
    fail_open();
    return -1;
  }
  auto* rec = dram_at<uint32_t>(blk);
  rec[0] = p.choice;
  std::memcpy(rec + 1, name, sizeof p.name);
  // Cleared before the message goes out; clearing it afterwards could wipe the demux task's answer
  // and leave this task waiting.
  clr_flg(plyr_flag_id(), ~static_cast<FLGPTN>(PLYR_FLG_DEMUX_DONE));
  plyr_dmgr_snd_msg(DMX_OPEN, static_cast<uint32_t>(p.player), blk);
  plyr_wait_flag(PLYR_FLG_DEMUX_DONE);
  clr_flg(plyr_flag_id(), ~static_cast<FLGPTN>(PLYR_FLG_DEMUX_DONE));
  plyr_dmgr_snd_msg(DMX_SYNC, static_cast<uint32_t>(p.player), 0);
  plyr_wait_flag(PLYR_FLG_DEMUX_DONE);
  fmt_media_context_t* c = p.ctx;
  // The demux half returns no result with the flag, so success is read from what it left behind: a
  // context, no io_error and a fed range that is not empty.
  if (!c || c->head.io_error || !p.fed_end) {
    fail_open();
    return -1;
  }
  const fmt_image_info_t& im = c->image;
  switch (p.choice) {
    case CHOICE_SCREEN:
      p.width = im.screen_width;
      p.height = im.screen_height;
      break;
    case CHOICE_THUMB:
      p.width = im.thumb_width;
      p.height = im.thumb_height;
      break;
    default:
      p.width = im.width;
      p.height = im.height;
  }
  // Sizes and centres are later stored in 16-bit fields, so a larger picture is refused here
  // rather than cut short.
  if (!p.width || !p.height || p.width > 0xFFFF || p.height > 0xFFFF) {
    // A picture without a size cannot be scaled into a window.
    printk("plyr_photo_open(): picture size %dx%d", static_cast<int>(p.width),
           static_cast<int>(p.height));
    fail_open();
    return -1;
  }
  p.info = im.luma_sampling;
  p.exif = im.exif_present ? im.format_data : nullptr;
  p.cx = static_cast<int32_t>(p.width / 2);
  p.cy = static_cast<int32_t>(p.height / 2);
  p.zoom = p.zoom_bits ? p.zoom_bits : 100;
  std::memcpy(p.name, name, sizeof p.name);
  p.name[FMT_NAME_UNITS - 1] = 0;
  // The top four bits of the 16-bit word: 0x1000 gives rotation 1. Must come before rescale_all,
  // which swaps axes by it.
  p.dec.rotation = static_cast<uint8_t>(p.rot_bits >> 12 & 0xF);
  read_vout_enables();
  if (!p.vout_on[0] && !p.vout_on[1]) {
    printk("plyr_photo_open(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.",
           p.vout_on[0], p.vout_on[1]);
    // With no output enabled the open still counts as done for the application, but p.shown stays
    // 0.
    set_photo_state(PH_SHOWN);
    mw_post_event(PLYR_EV_PHOTO_SHOWN);
    return 0;
  }
  wait_alpha_zero();
  rescale_all();
  if (decode_again(false) < 0) {
    // The picture never came: nothing is shown, and the application is told so.
    fail_open();
    return -1;
  }
  p.shown = 1;
  set_photo_state(PH_SHOWN);
  mw_post_event(PLYR_EV_PHOTO_SHOWN);
  return 0;
}

// Owns two pool blocks, the message and the name it points to, and must free both on each way out.
// The message is copied and freed at once, while the name block is freed after the open.
void open_msg(uint32_t block) {
  if (!block) return;
  uint32_t w[4];
  std::memcpy(w, dram_at<const uint32_t>(block), sizeof w);
  mw_plyr_mpl_free(block);
  const uint32_t name_blk = w[0];
  if (photo_state() == PH_NONE) {
    if (name_blk) mw_plyr_mpl_free(name_blk);
    return;
  }
  if (!name_blk) {
    fail_open();
    return;
  }
  p.open_pending = 1;
  const uint32_t st = photo_state();
  if (p.bits <= 0 && st != PH_CAPTURE) {
    // Sized on the first open after entering play or a close, and again after an open that
    // found no memory for it.
    if (!make_bits_buffer()) printk("plyr_photo_open(): Not enough memory for a bits buffer");
    // Runs even when no buffer was made. photo_open then finds p.bits still unset and reports the
    // failure to the application.
    decode_setup();
  } else if (p.vout_changes) {
    decode_setup();
  }
  p.cmd_name = "open";
  // One word carries three settings. 0x02001096 means zoom 0x096 = 150 percent, rotation bits
  // 0x1000 and the thumbnail as the choice. A zoom of 0 is taken as 100 by photo_open.
  p.zoom_bits = w[1] & 0xFFF;
  p.rot_bits = static_cast<uint16_t>(w[1] & 0xF000);
  p.choice = w[1] & 0xFF000000u;
  p.user = w[2];
  p.makernote = w[3];
  char16_t name[FMT_NAME_UNITS];
  std::memcpy(name, dram_at<const char16_t>(name_blk), sizeof name);
  name[FMT_NAME_UNITS - 1] = 0;
  photo_open(name);
  p.cmd_name = nullptr;
  p.zoom_bits = 0;
  p.choice = 0;
  mw_plyr_mpl_free(name_blk);
}

}  // namespace

// ---- close and redraw ----

namespace {

void close_photo() {
  const uint32_t st = photo_state();
  if (st == PH_NONE || st == PH_READY) return;
  // The decoder must be idle before its bits buffer is deleted, since it reads from that buffer.
  plyr_stop_decode_wait_idle();
  delete_bits_buffer();
  dly_tsk(10);
  preview_release();
  drop_context();
  std::memset(p.name, 0, sizeof p.name);
  p.shown = 0;
  p.fed_start = p.fed_end = 0;
  set_photo_state(PH_READY);
}

// Redraws the shown photo from the bits buffer after an output change. The state is PH_OPENING
// during the work and goes back to its former value on each return that follows.
int32_t vout_changed(uint32_t ch) {
  if (p.bits <= 0) return -1;
  // An open that failed left nothing to redraw.
  uint32_t st = photo_state();
  while (st != PH_SHOWN && st != PH_READY && st != PH_FAILED && st != PH_NONE) {
    dly_tsk(10);
    st = photo_state();
  }
  if (!p.shown || st != PH_SHOWN) return 0;
  printk("PBMGR photo vout changed");
  set_photo_state(PH_OPENING);
  wait_alpha_zero();
  decode_setup();
  for (uint32_t i = 0; i < 2; ++i) {
    const uint16_t was = p.vout_on[i];
    p.vout_on[i] = AMP_display_cmd(D1_VOUT_IS_VALID, i, 0) > 0 &&
                           AMP_display_cmd(D1_CHECK_VOUT_STATE, i, D1_LAYER_VIDEO) > 0
                       ? 1
                       : 0;
    if (p.vout_on[i] && !was) AMP_display_cmd(D1_RESET_VIDEO_WINDOW, i, 0);
  }
  // The changed output is present but its video layer is off, so the redraw is dropped, even if
  // the other output is on.
  if (ch < 2 && AMP_display_cmd(D1_VOUT_IS_VALID, ch, 0) > 0 && !p.vout_on[ch]) {
    set_photo_state(st);
    return 0;
  }
  if (!p.vout_on[0] && !p.vout_on[1]) {
    printk("plyr_photo_vout_changed(): Vout_enable[0] %x, Vout_enable[1] %x, no Vout, no decode.",
           p.vout_on[0], p.vout_on[1]);
    set_photo_state(st);
    return 0;
  }
  rescale_all();
  decode_again(false);
  int n = 0;
  // Waits for a PTS other than -1, for at most 300 rounds. Running out only prints a message.
  for (; n < 300; ++n) {
    AMP_system_cmd(0xB0000025, 1, 50);
    if (iav_get_latest_pts() != -1) break;
  }
  if (n == 300) printk("PLYR_PHOTO: Cannot wait plyr_photo_vout_changed...");
  set_photo_state(st);
  return 0;
}

// ---- transitions ----

bool idle_to_play() {
  if (!plyr_claim_decoder(PHOTO_OWNER, OWNER_WAIT_MS)) return false;
  for (int i = 0; i < FORMATS; ++i) {
    // Operations are fetched only for formats registered by now, so PLYR_ADD_FORMAT has to come
    // before play is entered.
    p.fmt_ops[i] = nullptr;
    if (p.fmt_ids[i])
      AMP_format_cmd(FMT_GET_OPS, static_cast<uintptr_t>(p.fmt_ids[i]),
                     reinterpret_cast<uintptr_t>(&p.fmt_ops[i]));
  }
  plyr_enter_decode();
  return true;
}

// Undoes idle_to_play in reverse. The decoder claim is given up last, so another owner cannot take
// it while the photo is still being closed.
void play_to_idle() {
  close_photo();
  for (const fmt_ops_t*& o : p.fmt_ops)
    if (o) {
      AMP_format_cmd(FMT_PUT_OPS, reinterpret_cast<uintptr_t>(&o), 0);
      o = nullptr;
    }
  plyr_leave_decode();
  AMP_resource_cmd(MWRES_LIBERATE, PHOTO_OWNER, 0);
}

// Only 0xC0000103 leads to play; other codes of the group lead to idle. Flags are kept for
// 0xC0000100 and 0xC0000103 alone, so the rest cannot ask for quiet. Asking for the state already
// held returns -1 without a message.
int32_t transit(uint32_t code, uint32_t flags) {
  uint32_t target = 0;
  if (code == 0xC0000103) target = 7;
  else if (code != 0xC0000100) flags = 0;
  int32_t rc = -1;
  plyr_wait_flag(PLYR_FLG_LOCK);
  if (p.stm == 0 && target == 7) {
    if (idle_to_play()) {
      p.stm = 7;
      set_photo_state(PH_READY);
      rc = 0;
    }
  } else if (p.stm == 7 && target == 0) {
    play_to_idle();
    p.stm = 0;
    set_photo_state(PH_NONE);
    rc = 0;
  } else if (p.stm == 0) {
    if (target != 0) printk("plyr_photo_stm_idle_transit_to(): Cannot do idle to %d", target);
  } else {
    if (target != 7) printk("plyr_photo_stm_play_transit_to(): Cannot do play to %d", target);
  }
  // Sent after a refused transition too, and carries the state the pipe is really in, 0 or 7.
  if (!(flags & PLYR_TRANSIT_QUIET)) mw_post_event(p.stm);
  plyr_set_flag(PLYR_FLG_LOCK);
  return rc;
}

int32_t state_transit(uint32_t code, uint32_t param) {
  // Bits 16 to 23 are ignored, so 0xC005042E is handled as MSG_OPEN.
  code &= 0xFF00FFFFu;
  // Must stay ahead of the wait below, because transit takes PLYR_FLG_LOCK itself.
  if ((code & 0xFFFFFF00u) == 0xC0000100u) return transit(code, param);
  plyr_wait_flag(PLYR_FLG_LOCK);
  switch (code) {
    case MSG_OPEN: open_msg(param); break;
    case MSG_PAN: pan(param); break;
    case MSG_FADE: set_fade(param); break;
    case MSG_NO_FADE: clear_fade(); break;
    case MSG_ROTATE: rotate(param); break;
    case MSG_CLOSE: close_photo(); break;
    case PLYR_VOUT_CHANGED:
      dly_tsk(200);
      p.open_pending = 0;
      // The redraw is queued as a new message after the delay instead of being done here, so
      // messages already waiting are handled first.
      plyr_stmgr_snd_msg(PLYR_VOUT_RESETUP, static_cast<uint32_t>(p.player), param);
      break;
    case PLYR_VOUT_RESETUP:
      if (p.vout_changes) --p.vout_changes;
      p.open_pending = 0;
      // Redraws only when the last announced change has settled. After two suspends the first
      // re-setup lowers the count to 1 and draws nothing; the second reaches 0 and redraws.
      if (!p.vout_changes) vout_changed(param);
      break;
    case PLYR_LAYER_CHANGED:
      p.open_pending = 0;
      if (p.vout_changes) --p.vout_changes;
      break;
    default: break;
  }
  plyr_set_flag(PLYR_FLG_LOCK);
  return 0;
}

// ---- demux half ----

int32_t demux_open(uint32_t block) {
  if (!block) return -1;
  uint32_t choice = 0;
  char16_t name[FMT_NAME_UNITS];
  const auto* rec = dram_at<const uint32_t>(block);
  choice = rec[0];
  std::memcpy(name, rec + 1, sizeof name);
  name[FMT_NAME_UNITS - 1] = 0;
  mw_plyr_mpl_free(block);
  // Emptied first, so that a failure further down is seen by photo_open as nothing fed.
  p.fed_start = p.fed_end = 0;
  fmt_media_context_t* c = fmt_create_image_context_by_id(name, mw_impl_ids[MW_ROW_STREAM_FILE]);
  if (!c) {
    printk("plyr_photo_demux_handler: Can not get registered format");
    return -1;
  }
  // Stored before the remaining steps can fail. From here on a failure is marked in the context,
  // which stays in p.ctx until drop_context deletes it.
  p.ctx = c;
  const uint32_t id = static_cast<uint32_t>(p.bits);
  // Object ids start at 1 and the table at 0. photo_open has already made sure that p.bits is
  // above zero.
  c->image.still_obj = const_cast<iavobj_t*>(&iavobj_hdr_get()->obj[id - 1]);
  c->image.still_ring_base = iavobj_get_bits_base(id);
  // The limit call gives the last byte of the ring, while the context wants the address just past
  // it.
  c->image.still_ring_limit = iavobj_get_bits_limit(id) + 1;
  auto fail = [&] {
    c->head.io_error = 1;
    return -1;
  };
  const fmt_ops_t* ops = nullptr;
  if (!plyr_find_fmt_ops(name, FORMATS, p.fmt_ops, &ops) || !ops) {
    printk("plyr_photo_demux_handler: Can not get registered format");
    return fail();
  }
  fmt_handle_t* h = nullptr;
  if (AMP_format_cmd(FMT_TAKE_HANDLE, 0, reinterpret_cast<uintptr_t>(&h)) < 0 || !h) return fail();
  h->type = FMT_CTX_IMAGE;
  h->ctx = c;
  h->instance = nullptr;
  int32_t rc = -1;
  if (ops->open(h) < 0) {
    printk("plyr_photo_demux_handler(): fmt->open() fail.");
  } else {
    const uint32_t mode = choice == CHOICE_SCREEN  ? FMT_EXIF_FEED_SCREEN
                          : choice == CHOICE_THUMB ? FMT_EXIF_FEED_THUMB
                                                   : FMT_EXIF_FEED_MAIN;
    // Read before process() moves the write pointer, as this is where the photo will begin.
    const uint32_t at = iavobj_get_bits_buf_wp(id);
    const int32_t n = ops->process(h, mode, 0, 0);
    if (n <= 0) {
      printk("plyr_photo_demux_handler(): exifdemux_func->process() fail.");
      ops->close(h);
    } else if (ops->close(h) < 0) {
      printk("plyr_photo_demux_handler(): exifdemux_func->close() fail.");
    } else {
      p.fed_start = at;
      // The end is the last byte, not one past it: 0x200 bytes fed at 0x1000 give 0x11FF.
      p.fed_end = at + static_cast<uint32_t>(n) - 1;
      rc = 0;
    }
  }
  // Reached whether open, process or close failed, so the handle taken above is given back in each
  // case.
  AMP_format_cmd(FMT_GIVE_HANDLE, 0, reinterpret_cast<uintptr_t>(h));
  return rc < 0 ? fail() : 0;
}

int32_t demux_handler(uint32_t code, uint32_t param) {
  if ((code & 0xC0000000u) != 0xC0000000u || code == PLYR_AUDIO_ERROR) return 0;
  plyr_wait_flag(PLYR_FLG_DEMUX);
  if (code == DMX_OPEN) {
    demux_open(param);
    ++p.served;
  } else if (code == DMX_SYNC) {
    p.served = p.requests;
  }
  plyr_set_flag(PLYR_FLG_DEMUX);
  // Set even when demux_open failed, since photo_open waits for this flag and would otherwise
  // hang.
  if (code == DMX_OPEN || code == DMX_SYNC) plyr_set_flag(PLYR_FLG_DEMUX_DONE);
  return 0;
}

// ---- immediate commands ----

int32_t wait_vout_reset() {
  for (int n = 0; n < 3000; ++n) {
    if (p.vout_changes == 0) return 0;
    dly_tsk(1);
  }
  printk("plyr_photo_pbmgr_wait_vout_reset(): Cannot wait vout reset.");
  return 0;
}

// The record holds the largest buffer size, the flag for the extra reserve and the reserved bytes.
// A refused record changes nothing; an accepted one takes effect when the next bits buffer is
// made.
int32_t set_iavbuf(const uint32_t* rec) {
  if (!rec) return -1;
  const auto resv_a = static_cast<uint8_t>(rec[1]);
  const uint32_t min = rec[2] + 0x400 + (resv_a ? RESERVE_A : 0);
  if (rec[0] <= min) {
    printk("PLYR_PHOTO_FUNC: iav max sz %d is smaller than min sz %d Bytes",
           static_cast<int>(rec[0]), static_cast<int>(min));
    return -1;
  }
  p.max_size = rec[0];
  p.resv_a = resv_a;
  p.resv_bytes = rec[2];
  return 0;
}

// Runs directly in the caller's task, not through the controller's queue. Values stored here are
// picked up by a later open, rescale or decode.
int32_t immediate(uint32_t cmd, uintptr_t arg) {
  switch (cmd) {
    case 0xC0000200: return wait_vout_reset();
    case 0xC0000202: return pan_clip(reinterpret_cast<int32_t*>(arg));
    case 0xC0000204: p.aspect_x = static_cast<uint32_t>(arg); return 0;
    case PLYR_GET_STM: return p.stm;
    case 0xC0000209: return static_cast<int32_t>(photo_state());
    case 0xC000020D: p.preview_req = static_cast<uint32_t>(arg); return 0;
    case 0xC000020E: p.preview_opt = static_cast<uint32_t>(arg); return 0;
    case 0xC000020F:
      if (!arg) return -1;
      std::memcpy(reinterpret_cast<void*>(arg), p.preview[0].frame, sizeof p.preview[0].frame);
      return 0;
    case 0xC0000212:
      return postproc_register(reinterpret_cast<const plyr_photo_postproc_t*>(arg));
    case 0xC0000213: return postproc_enable(static_cast<uint32_t>(arg), 1);
    case 0xC0000214: return postproc_enable(static_cast<uint32_t>(arg), 0);
    case 0xC0000215: {
      const auto* w = reinterpret_cast<const int32_t*>(arg);
      if (!w) return -1;
      if (w[0])
        std::memcpy(p.csc, CSC_TV, sizeof p.csc);
      else
        std::memcpy(p.csc, w + 1, sizeof p.csc);
      return 0;
    }
    case PLYR_ADD_FORMAT:
      // Takes the first free slot and returns 1, or returns 0 when all five are in use.
      for (int32_t& f : p.fmt_ids)
        if (f == 0) {
          f = static_cast<int32_t>(arg);
          return 1;
        }
      return 0;
    case 0xC000021A: {
      const auto* rec = reinterpret_cast<const uintptr_t*>(arg);
      if (!rec) return -1;
      return plyr_get_media_makernote(reinterpret_cast<const char16_t*>(rec[0]), FORMATS, p.fmt_ids,
                                      reinterpret_cast<const plyr_makernote_req_t*>(rec[1]),
                                      static_cast<int32_t>(p.makernote));
    }
    case 0xC000021B: {
      auto* rec = reinterpret_cast<uintptr_t*>(arg);
      if (!rec) return -1;
      return plyr_find_fmt_by_index(reinterpret_cast<const char16_t*>(rec[0]), FORMATS, p.fmt_ids,
                                    reinterpret_cast<const fmt_ops_t**>(rec[1]));
    }
    case PLYR_SET_IAVBUF: return set_iavbuf(reinterpret_cast<const uint32_t*>(arg));
    case PLYR_LAYER_CHANGE:
      plyr_wait_flag(PLYR_FLG_LOCK);
      // Counted under the lock so that it cannot fall in the middle of a controller message.
      // PLYR_LAYER_CHANGED or PLYR_VOUT_RESETUP later takes the count down again.
      ++p.vout_changes;
      plyr_stop_decode_wait_idle();
      plyr_set_flag(PLYR_FLG_LOCK);
      return 0;
    case PLYR_VOUT_SUSPEND:
      ++p.vout_changes;
      plyr_stop_decode_wait_idle();
      return 0;
    case 0xC0000220: return capture_enter();
    case 0xC0000221: return capture_leave();
    case 0xC0000222: return capture_settings(reinterpret_cast<plyr_photo_capture_t*>(arg));
    case 0xC0000223:
      // Highest byte first: 0x010F0B00 gives 1, 15, 11, 0, the same values as ctrl_init sets.
      for (int i = 0; i < 4; ++i) p.attr[i] = static_cast<uint8_t>(arg >> (24 - 8 * i));
      return 0;
    case 0xC0000225:
      // Bit 5 alone gives 0 for the top, bit 4 alone gives 2 for the bottom, and neither or both
      // give 1 for the middle. Bits 1 and 0 do the same for left and right.
      p.centre_v = static_cast<uint8_t>(1 - (arg >> 5 & 1) + (arg >> 4 & 1));
      p.centre_h = static_cast<uint8_t>(1 - (arg >> 1 & 1) + (arg & 1));
      return 0;
    case 0xC0000226: p.fit_mode = arg == 1 ? 1 : 0; return 0;
    case 0xC0000229: p.fit_perm = static_cast<uint8_t>(arg); return 0;
    default: return 0;
  }
}

// ---- descriptor ----

void ctrl_init() {
  p.stm = 0;
  // Written directly because the flag behind set_photo_state is first raised at the end of this
  // function.
  p.photo = PH_NONE;
  printk("Player photo pipeline controller ready");
  printk("Playback photo manager ready");
  // No upper limit until PLYR_SET_IAVBUF gives one.
  p.max_size = 0xFFFFFFFF;
  p.resv_a = 1;
  p.resv_bytes = 0x80000;
  p.bits = -1;
  p.desc_count = DESC_COUNT;
  p.aspect_x = 0x100;
  p.setup.background_y = 0x10;
  p.setup.background_cb = 0x80;
  p.setup.background_cr = 0x80;
  std::memcpy(p.csc, CSC_TV, sizeof p.csc);
  p.attr[0] = 1;
  p.attr[1] = 15;
  p.attr[2] = 11;
  p.attr[3] = 0;
  p.centre_v = p.centre_h = 1;
  p.fit_mode = 1;
  p.fit_perm = 0;
  p.fit_zoom = 0x100;
  // Raised last, so a task waiting for either flag finds the defaults in place.
  plyr_set_flag(PLYR_FLG_LOCK | PLYR_FLG_PHOTO);
}

int32_t demux_init() {
  const T_CMTX cmtx{0, 0};
  const ER_ID m = acre_mtx(&cmtx);
  if (m <= 0) {
    printk("dmgr_init: can't create mutex");
    return -1;
  }
  p.dmx_mutex = static_cast<int16_t>(m);
  printk("DeMux manager ready");
  p.dmx_init = 1;
  plyr_set_flag(PLYR_FLG_DEMUX);
  return 0;
}

int32_t desc_init(int32_t player) {
  if (!plyr_pipe_first(created, "mw_plyr_photo_init")) return -1;
  if (p.initialised) {
    printk("mw_player_photo_init: Already initialized");
    return -1;
  }
  std::memset(&p, 0, sizeof p);
  const int32_t m = plyr_pipe_mutex();
  if (m < 0) return -1;
  // Set only once the mutex exists, so an init that failed for lack of one can be tried again.
  created = 1;
  p.mutex = static_cast<int16_t>(m);
  p.player = player;
  ctrl_init();
  if (demux_init() < 0) return -1;
  p.initialised = 1;
  return 0;
}

int32_t desc_zero(int32_t) { return 0; }
// This pipe has nothing to set or get: the call passes through the mutex and returns -1.
int32_t desc_setget(uint32_t, uintptr_t, int32_t) {
  loc_mtx(p.mutex);
  unl_mtx(p.mutex);
  return -1;
}
int32_t desc_func(uint32_t cmd, uintptr_t arg, int32_t) { return immediate(cmd, arg); }
int32_t desc_reserved() { return -1; }
int32_t desc_stm(uint32_t code, uint32_t param, int32_t) { return state_transit(code, param); }
int32_t desc_dmgr(uint32_t code, uint32_t param, int32_t) { return demux_handler(code, param); }

}  // namespace

}  // namespace plyr_photo

// The entries are matched by position. desc_stm and desc_dmgr have the same signature, so the
// compiler would not notice if they were swapped.
const PLYR_PIPE_DESC plyr_photo_pipe_desc{
    plyr_photo::desc_init,     plyr_photo::desc_zero, plyr_photo::desc_zero,
    plyr_photo::desc_setget,   plyr_photo::desc_setget, plyr_photo::desc_func,
    plyr_photo::desc_reserved, plyr_photo::desc_stm,  plyr_photo::desc_dmgr};
