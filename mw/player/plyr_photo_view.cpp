// What the photo pipe does with a photo once it is shown: pan and its clipping with the edge
// bits, rotation, the cross-fade to the next photo, the post-processing plug-ins, the preview
// with the frame of the shown part, and the hand-over of the DSP memory for a still capture of
// the displayed picture.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "mw/display.h"
#include "mw/mw.h"
#include "mw/mw_util.h"
#include "mw/player.h"
#include "mw/scale.h"
#include "plyr_photo_priv.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace plyr_photo {

namespace {

instance_t& P() { return inst(); }

struct move_t {
  int32_t dx, dy;
};

// A move in display pixels as a move of the centre in picture pixels, by rotation code.
move_t to_picture(uint8_t rot, int32_t a, int32_t b) {
  switch (rot) {
    case 1: return {b, -a};
    case 2: return {-b, a};
    case 3: return {-a, -b};
    case 4: return {-a, b};
    default: return {a, b};
  }
}

// And back.
move_t to_display(uint8_t rot, int32_t dx, int32_t dy) {
  switch (rot) {
    case 1: return {-dy, dx};
    case 2: return {dy, -dx};
    case 3: return {-dx, -dy};
    case 4: return {-dx, dy};
    default: return {dx, dy};
  }
}

// A move of the centre kept between lo and hi; true when it had to be cut.
bool clip(int32_t c, int32_t* d, int32_t lo, int32_t hi) {
  const int32_t n = c + *d;
  int32_t lim = 0;
  if (n > hi && *d > 0) lim = hi;
  else if (n < lo && *d < 0) lim = lo;
  else return false;
  const int32_t to_lim = lim - c;
  // A limit on the other side of the centre allows no move at all.
  *d = (to_lim > 0) == (*d > 0) ? to_lim : 0;
  return true;
}

}  // namespace

int32_t pan_clip(int32_t* rec) {
  instance_t& p = P();
  if (!rec) return -1;
  if (photo_state() != PH_SHOWN) {
    printk("PLYR_PHOTO: player is not is JPEG decode state");
    return -1;
  }
  const uint32_t keep_zoom = p.zoom;
  if (rec[2] > 0) p.zoom = static_cast<uint32_t>(rec[2]);
  int32_t bits = 0;
  const uint8_t rot = p.dec.rotation;
  const bool across = rot == 1 || rot == 2;
  for (uint32_t i = 0; i < 2; ++i) {
    if (!p.vout_on[i]) continue;
    double hx = 0, hy = 0;
    if (!half_window(i, &hx, &hy)) continue;
    const int32_t a0 = rec[0], b0 = rec[1];
    move_t m = to_picture(rot, a0, b0);
    const auto w = static_cast<int32_t>(p.width), h = static_cast<int32_t>(p.height);
    const auto ihx = static_cast<int32_t>(hx), ihy = static_cast<int32_t>(hy);
    const bool hit_x = clip(p.cx, &m.dx, ihx, w - ihx - 17);
    const bool hit_y = clip(p.cy, &m.dy, ihy, h - ihy - 1);
    if (hit_x || hit_y) {
      m.dx = ((p.cx + m.dx) & ~1) - p.cx;
      m.dy = ((p.cy + m.dy) & ~1) - p.cy;
    }
    const move_t d = to_display(rot, m.dx, m.dy);
    // An edge reached in the direction of a move: the application shows the end of panning.
    const bool cut_a = across ? hit_y : hit_x, cut_b = across ? hit_x : hit_y;
    if (cut_a && a0 > 0 && d.dx < a0) bits |= 1;
    if (cut_a && a0 < 0 && d.dx > a0) bits |= 2;
    if (cut_b && b0 > 0 && d.dy < b0) bits |= 4;
    if (cut_b && b0 < 0 && d.dy > b0) bits |= 8;
    rec[0] = d.dx;
    rec[1] = d.dy;
  }
  p.zoom = keep_zoom;
  return bits;
}

namespace {

// Pan and rotation act on a shown picture only; anything else is dropped after a while.
bool view_allowed() {
  instance_t& p = P();
  if (photo_state() != PH_SHOWN) {
    dly_tsk(100);
    return false;
  }
  if (p.vout_changes) decode_setup();
  return p.shown != 0;
}

void redraw(uint32_t busy_state, bool for_pan) {
  set_photo_state(busy_state);
  wait_alpha_zero();
  rescale_all();
  decode_again(for_pan);
  set_photo_state(PH_SHOWN);
}

}  // namespace

void pan(uint32_t block) {
  instance_t& p = P();
  uint32_t w[2] = {};
  if (block) {
    std::memcpy(w, dram_at<const uint32_t>(block), sizeof w);
    mw_plyr_mpl_free(block);
  }
  if (!view_allowed()) return;
  const auto a = static_cast<int16_t>(w[0] >> 16), b = static_cast<int16_t>(w[0] & 0xFFFF);
  const move_t m = to_picture(P().dec.rotation, a, b);
  p.cx += m.dx;
  p.cy += m.dy;
  p.zoom = w[1] ? w[1] : 100;
  redraw(PH_PANNING, true);
  mw_post_event(PLYR_EV_PANNED);
}

void rotate(uint32_t word) {
  instance_t& p = P();
  if (!view_allowed()) return;
  p.dec.rotation = static_cast<uint8_t>(word >> 12 & 0xF);
  p.rot_bits = static_cast<uint16_t>(word & 0xF000);
  if (p.setup.cross_fade_alpha_start || p.setup.cross_fade_alpha_step) return;
  redraw(PH_ROTATING, false);
}

// ---- cross-fade ----

uint32_t fade_frames(uint32_t length_ms, uint32_t rate_code) {
  const uint64_t period = rate_code == 0 ? 6006 : rate_code == 1 ? 3003 : 180000 / rate_code;
  const uint64_t frames = uint64_t{length_ms} * 180000 / period / 1000;
  // A fade shorter than a frame still takes one; a long one is counted without overflow.
  return static_cast<uint32_t>(std::clamp<uint64_t>(frames, 1, 0xFFFFFFFFu));
}

void clear_fade() {
  instance_t& p = P();
  p.setup.cross_fade_alpha_start = p.setup.cross_fade_alpha_step = 0;
  p.setup.cross_fade_total_frames = 0;
  p.fade_ms = 0;
}

void set_fade(uint32_t block) {
  instance_t& p = P();
  int32_t w[2] = {};
  if (block) {
    std::memcpy(w, dram_at<const int32_t>(block), sizeof w);
    mw_plyr_mpl_free(block);
  }
  const bool none = (w[0] == -1 && w[1] == -1) || (w[0] == 0 && w[1] == 0);
  if (none) {
    clear_fade();
  } else {
    d1_vout_t o{};
    AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&o));
    const uint32_t total = fade_frames(static_cast<uint32_t>(w[1]), o.frame_rate);
    p.setup.cross_fade_alpha_start = static_cast<uint32_t>(w[0]);
    p.setup.cross_fade_alpha_step = std::max<uint32_t>(1, static_cast<uint32_t>(w[0]) / total);
    p.setup.cross_fade_total_frames = total;
    p.fade_ms = static_cast<uint32_t>(w[1]);
  }
  if (photo_state() != PH_SHOWN || p.vout_changes) return;
  plyr_stop_decode_wait_idle();
  decode_setup();
  if (w[0] == 0 && w[1] == 0) redraw(PH_OPENING, false);
}

// ---- plug-ins ----

int32_t postproc_register(const plyr_photo_postproc_t* pp) {
  instance_t& p = P();
  if (!pp) {
    printk("mw_postproc_register: impl == NULL.");
    return -1;
  }
  for (int i = 0; i < POSTPROCS; ++i)
    if (!p.pp[i]) {
      p.pp[i] = pp;
      return i;
    }
  // Every entry taken: told apart from entry 0.
  return -1;
}

int32_t postproc_enable(uint32_t entry, uint32_t on) {
  if (entry >= POSTPROCS) return -1;
  P().pp_on[entry] = on;
  return 0;
}

bool postproc_any() {
  const instance_t& p = P();
  for (int i = 0; i < POSTPROCS; ++i)
    if (p.pp_on[i] && p.pp[i]) return true;
  return false;
}

namespace {

// The picture rescaled for VOUT 0 as the DSP reports it; false when it never does.
bool rescale_info(uint32_t out[5]) {
  for (uint32_t n = 0; n < DECODE_POLLS; ++n) {
    uint16_t w = 0, h = 0;
    if (iav_get_jpeg_rescale_info(&out[0], &w, &h, &out[3], &out[4]) == 0) {
      out[1] = w;
      out[2] = h;
      return true;
    }
    dly_tsk(1);
  }
  printk("PLYR_PHOTO: Cannot get decoded rescale info vout %d...", 0);
  return false;
}

}  // namespace

int32_t run_postprocs() {
  instance_t& p = P();
  uint32_t d[5] = {};
  iav_get_jpeg_decode_info(d);
  uint32_t r[5] = {};
  rescale_info(r);
  const plyr_photo_pp_rec_t rec{d[0], d[1], d[2], d[3], d[4], r[3], r[4], r[0], r[1], r[2], p.info};
  int32_t rc = 0;
  for (int i = 0; i < POSTPROCS; ++i) {
    if (!p.pp_on[i] || !p.pp[i] || !p.pp[i]->run) continue;
    const int32_t n = p.pp[i]->run(&rec);
    if (n < 0) {
      printk("Detect the %dth postproc process fail", i);
      rc = n;
    }
  }
  // The plug-ins wrote the pictures through the cache; the DSP reads memory.
  if (const uint8_t* y = rec.y && rec.pitch ? dram_at<uint8_t>(rec.y | DRAM_PHYS_BASE) : nullptr)
    clean_d_cache_region(y, rec.pitch * rec.height);
  if (const uint8_t* uv = rec.uv && rec.pitch ? dram_at<uint8_t>(rec.uv | DRAM_PHYS_BASE) : nullptr)
    clean_d_cache_region(uv, rec.pitch * ((rec.height + 1) / 2));
  return rc;
}

// ---- preview ----

void preview_release() {
  instance_t& p = P();
  if (p.preview[0].block) AMP_system_cmd(0xB0000012, 1, reinterpret_cast<uintptr_t>(p.preview[0].block));
  std::memset(p.preview, 0, sizeof p.preview);
}

namespace {

// A line of `len` samples of value v from (x, y), across or down, inside a plane of w x h.
void yuv_draw_line(uint8_t* plane, uint32_t pitch, uint32_t w, uint32_t h, uint32_t x, uint32_t y,
                   uint32_t len, bool down, uint8_t v) {
  for (uint32_t i = 0; i < len; ++i) {
    const uint32_t px = down ? x : x + i, py = down ? y + i : y;
    if (px < w && py < h) plane[size_t(py) * pitch + px] = v;
  }
}

uint8_t* dsp_ptr(uint32_t addr) { return addr ? dram_at<uint8_t>(addr | DRAM_PHYS_BASE) : nullptr; }

// The rescaled picture of VOUT 0 copied into the preview buffer at the window's place.
bool copy_planes(const uint32_t r[5], const d1_vout_t& o) {
  instance_t& p = P();
  preview_t& ly = p.preview[0];
  preview_t& lc = p.preview[1];
  ly.src_x = p.rs.display_win_offset_x;
  ly.src_y = p.rs.display_win_offset_y;
  ly.src_w = p.rs.display_win_width;
  ly.src_h = p.rs.display_win_height;
  ly.src_pitch = lc.src_pitch = r[0];
  ly.dst_pitch = lc.dst_pitch = o.width;
  ly.dst_w = lc.dst_w = o.width;
  ly.dst_h = o.height;
  lc.src_x = ly.src_x & ~1u;
  lc.src_y = ly.src_y / 2;
  lc.src_w = ly.src_w & ~1u;
  lc.src_h = ly.src_h / 2;
  lc.dst_h = o.height / 2u;
  uint8_t* sy = dsp_ptr(r[3]);
  uint8_t* suv = dsp_ptr(r[4]);
  uint8_t* dy = dsp_ptr(ly.addr);
  uint8_t* duv = dsp_ptr(lc.addr);
  if (!sy || !suv || !dy || !duv || ly.src_y >= o.height) return false;
  mw_scale_record y{sy, r[0], r[2], dy + size_t(ly.src_y) * o.width + ly.src_x, o.width,
                    o.height - ly.src_y, 0, 0, r[1], r[2], 0, 0, ly.src_w, ly.src_h,
                    MW_SCALE_PLANE, 0};
  mw_scale_record c{suv, r[0], r[2] / 2, duv + size_t(lc.src_y) * o.width + lc.src_x, o.width,
                    o.height / 2u - lc.src_y, 0, 0, r[1] & ~1u, r[2] / 2, 0, 0, lc.src_w, lc.src_h,
                    MW_SCALE_INTERLEAVED, 0};
  return AMP_system_cmd(0xB0000091, reinterpret_cast<uintptr_t>(&y), 0) == 0 &&
         AMP_system_cmd(0xB0000091, reinterpret_cast<uintptr_t>(&c), 0) == 0;
}

// The picture at zoom 100 decoded into VOUT 0 (the previous picture kept on the screen by the
// freeze), so that the preview holds all of it.
void decode_whole() {
  instance_t& p = P();
  const uint32_t base = static_cast<uint32_t>(std::max(0, iav_get_decoded_pic_number()));
  rescale_all();
  dsp_jpeg_decode(&p.dec);
  for (uint32_t n = 0; n < DECODE_POLLS; ++n) {
    if (iav_get_decoded_pic_number() >= static_cast<int32_t>(base + 1)) return;
    dly_tsk(1);
  }
  printk("PLYR_PHOTO: Cannot wait photo decode...");
}

}  // namespace

int32_t preview_copy(bool for_pan) {
  instance_t& p = P();
  d1_vout_t o{};
  AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&o));
  const uint32_t zoom = p.zoom;
  const int32_t cx = p.cx, cy = p.cy;
  const bool rezoom = !for_pan && zoom != 100;
  if (rezoom) {
    p.zoom = 100;
    p.cx = static_cast<int32_t>(p.width / 2);
    p.cy = static_cast<int32_t>(p.height / 2);
    decode_whole();
  }
  uint32_t r[5] = {};
  const bool info = rescale_info(r);
  if (info && !r[3]) printk("Cannot get yuv address !");
  const uint32_t area = uint32_t{o.width} * o.height;
  if (!p.preview[0].block && area) {
    uintptr_t req[3] = {0, 0, 2 * area};
    if (AMP_system_cmd(0xB0000011, 1, reinterpret_cast<uintptr_t>(req)) == 0 && req[0]) {
      auto* b = reinterpret_cast<uint8_t*>(req[0]);
      std::memset(b, 0x10, area);
      std::memset(b + area, 0x80, area);
      p.preview[0].block = reinterpret_cast<void*>(req[1]);
      p.preview[0].addr = dram_phys(b);
      p.preview[1].addr = dram_phys(b + area);
    }
  }
  if (!for_pan && info && r[3] && p.preview[0].block) copy_planes(r, o);
  if (rezoom) {
    p.zoom = zoom;
    p.cx = cx;
    p.cy = cy;
    decode_whole();
  }
  // The frame that marks the shown part of the picture inside its preview.
  const preview_t& pv = p.preview[0];
  const uint32_t z = p.zoom ? p.zoom : 100;
  const uint32_t fw = pv.src_w * 100 / z, fh = pv.src_h * 100 / z;
  const auto at = [](int32_t c, uint32_t size, uint32_t shown, uint32_t f) {
    const int64_t v = size ? int64_t{c} * shown / size - f / 2 : 0;
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, shown > f ? shown - f : 0));
  };
  const uint32_t fx = at(p.cx, p.width, pv.src_w, fw), fy = at(p.cy, p.height, pv.src_h, fh);
  const uint32_t ox = p.preview_opt == 1 ? 0 : p.preview_opt == 2 ? 2 * pv.src_x : pv.src_x;
  const uint32_t oy = p.preview_opt == 1 ? 0 : p.preview_opt == 2 ? 2 * pv.src_y : pv.src_y;
  const uint32_t frame[8] = {ox + fx, oy + fy, fw, fh, pv.src_x, pv.src_y, pv.src_w, pv.src_h};
  std::memcpy(p.preview[0].frame, frame, sizeof frame);
  if (uint8_t* y = dsp_ptr(pv.addr)) {
    const uint32_t x0 = pv.src_x + fx, y0 = pv.src_y + fy;
    const uint32_t w = o.width, h = o.height;
    yuv_draw_line(y, w, w, h, x0, y0, fw, false, 235);
    yuv_draw_line(y, w, w, h, x0, y0 + fh - 1, fw, false, 235);
    yuv_draw_line(y, w, w, h, x0, y0, fh, true, 235);
    yuv_draw_line(y, w, w, h, x0 + fw - 1, y0, fh, true, 235);
  }
  return 0;
}

// ---- still capture ----

int32_t capture_enter() {
  instance_t& p = P();
  if (photo_state() != PH_SHOWN) {
    printk("plyr_photo_state_func(): No picture is decoded.");
    return -1;
  }
  if (p.freeze != 3) {
    printk("plyr_photo_state_func(): Not in freeze display mode.");
    return -1;
  }
  delete_bits_buffer();
  dly_tsk(10);
  set_photo_state(PH_CAPTURE);
  return 0;
}

int32_t capture_leave() {
  if (photo_state() != PH_CAPTURE) {
    printk("plyr_photo_state_func(): Not in PBMGR_PHOTO_STILL_CAPTURE state.");
    return -1;
  }
  int n = 0;
  while (!make_bits_buffer()) {
    if (++n >= 300) {
      printk("Cannot wait other module release iav buffer");
      return -1;
    }
    dly_tsk(10);
  }
  decode_setup();
  set_photo_state(PH_SHOWN);
  return 0;
}

void capture_bars(uint32_t width, uint32_t height, uint16_t* bar_x, uint16_t* bar_y) {
  *bar_x = *bar_y = 0;
  if (!width || !height) return;
  const uint64_t w3 = uint64_t{width} * 3, h4 = uint64_t{height} * 4;
  if (w3 > h4) *bar_y = static_cast<uint16_t>((120 - 160 * uint64_t{height} / width) / 2);
  else if (w3 < h4) *bar_x = static_cast<uint16_t>((160 - 120 * uint64_t{width} / height) / 2);
}

int32_t capture_settings(plyr_photo_capture_t* out) {
  const instance_t& p = P();
  if (!out) return -1;
  *out = plyr_photo_capture_t{};
  out->flag = 1;
  out->width = p.width;
  out->height = p.height;
  out->thumb_w = 160;
  out->thumb_h = 120;
  capture_bars(p.width, p.height, &out->bar_x, &out->bar_y);
  out->bar_y_val = 0;
  out->bar_cb = out->bar_cr = 0x80;
  std::memcpy(out->name, p.name, sizeof out->name);
  out->exif = p.exif;
  out->limit = 0x7FFFFFFF;
  return 0;
}

}  // namespace plyr_photo
