// The display manager's windows and OSD buffers: the window, multi-window and OSD size tables
// matched against a channel's key, the refresh of a channel from its output, the video window,
// the OSD buffers (pitch rule, allocation, double-buffer swap and clear), the OSD window with its
// zoom and offsets on each output, and the OSD colour table.
#include <algorithm>
#include <cstring>

#include "arch/dram.h"
#include "d1_priv.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_vout.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "sysmem.h"
#include "vout.h"

// Widths of 1 to 1023 all give 1024 and larger ones go up to the next multiple of 32, so 720 gives
// 1024, 1280 stays 1280 and 1300 gives 1312. The masks also keep the result within 16 bits.
uint32_t d1_osd_pitch(uint32_t width) {
  return width < 1024 ? (width + 1023) & 0xFC00 : (width + 31) & 0xFFE0;
}

// Only the low 24 bits are kept, the three bytes that set_palette splits into one table entry.
uint32_t d1_rgb_to_ycbcr(vout_rgb rgb) { return vout_rgb_to_ycbcr(rgb, 0, 0) & 0xFFFFFF; }

namespace d1 {

namespace {

// set_palette writes the first 768 bytes (256 entries of 3); the rest keeps the zeros from
// take_colour_table.
constexpr uint32_t CLUT_BYTES = 0xC00;

// An odd x moves one right; a width is rounded up to a multiple of 4.
void round_rect(d1_rect_t& r) {
  if (r.x & 1) ++r.x;
  r.width = static_cast<uint16_t>((r.width + 3) & ~3u);
}

// Lays six equal cells, three across and two down, from the origin. The divisions drop remainders:
// a window 1280 wide gives cells of 426 that end at 1278. It takes no lock, so the caller must
// hold it.
void grid(d1_vout_t& c) {
  const uint32_t w = c.vw_width / 3, h = c.vw_height / 2;
  for (uint32_t r = 0; r < 2; ++r)
    for (uint32_t col = 0; col < 3; ++col)
      c.sub_win[3 * r + col] = {static_cast<uint16_t>(col * w), static_cast<uint16_t>(r * h),
                                static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
  c.sub_count = 6;
}

uint8_t* pool_take(uint32_t size, void** release) {
  // The size goes in as the third word; on success the first word is read back as the buffer and
  // the second as the value that later releases it. On failure *release is left untouched.
  uintptr_t req[3] = {0, 0, size};
  if (AMP_system_cmd(0xB0000011, HEAP_MPLID, reinterpret_cast<uintptr_t>(req)) < 0) return nullptr;
  *release = reinterpret_cast<void*>(req[1]);
  return reinterpret_cast<uint8_t*>(req[0]);
}

// Event 2 goes out before the two-frame wait and event 3, in both phases, after it. It waits, so
// call it with the display mutex released.
void multi_reprogram(uint32_t ch) {
  program_full_video_window(ch);
  notify(ch, 2, 0);
  wait_frames(2, 100);
  notify(ch, 3, 0);
  notify(ch, 3, 1);
}

void reprogram_active(uint32_t notify_mode) {
  // Each active channel is handled in turn with its own two-frame wait, so callers must have left
  // their locked block first.
  for (uint32_t ch = 0; ch < D1_CHANNELS; ++ch)
    if (st.ch[ch].active) reprogram_with_notify(ch, notify_mode != 0);
}

}  // namespace

// Only channel 0 gets a table. Until this has succeeded clut is null and set_palette returns -1.
int32_t take_colour_table() {
  void* release = nullptr;
  uint8_t* t = pool_take(CLUT_BYTES, &release);
  if (!t) return -1;
  std::memset(t, 0, CLUT_BYTES);
  st.osd[0].clut = t;
  return 0;
}

// Rebuilds the channel's record from the output's current information and the size tables without
// programming the output. When there is no information the record stays as it was.
void refresh(uint32_t ch) {
  lock l;
  d1_vout_t& c = st.ch[ch];
  const vout_info* i = vout_get_info(ch);
  if (!i) return;
  c.mode = i->mode;
  c.flag = i->word1;
  c.width = i->width;
  c.height = i->height;
  // A scan of 2 is what interlaced() takes as progressive: equal height and lines give 2, while a
  // height of 1080 with 540 lines gives 1.
  c.scan = i->height == i->lines ? 2 : 1;
  c.frame_rate = c.frame_rate2 = i->rate;
  c.multiplier = i->last;
  // Must follow the assignments above, because the key is built from the new mode and flag.
  const d1_vout_key_t k = key_of(c);
  for (uint32_t layer = 0; layer < 2; ++layer) {
    const win_table& t = st.win[layer];
    // The full output is the default; it stands, with win_set 0, when no table entry matches.
    c.layer_win[layer] = {0, 0, c.width, c.height};
    c.win_set[layer] = 0;
    for (uint32_t e = 0; e < t.count; ++e) {
      if (d1_key_match(k, t.e[e].key)) {
        c.layer_win[layer] = t.e[e].rect;
        c.win_set[layer] = 1;
        // The first matching entry wins.
        break;
      }
    }
  }
  // The video window follows layer 0. It has to be set before grid() below, which divides this
  // size.
  c.vw_width = c.layer_win[0].width;
  c.vw_height = c.layer_win[0].height;
  c.vw_x = c.vw_y = 0;
  for (uint32_t e = 0; e < st.multi.count; ++e) {
    if (d1_key_match(k, st.multi.e[e].key)) {
      // The count is held to the size of sub_win. A matching entry with a count of 0 leaves the
      // channel without sub-windows, since the return skips the default grid.
      c.sub_count = std::min(st.multi.e[e].count, D1_SUBWIN_MAX);
      std::copy_n(st.multi.e[e].rects, c.sub_count, c.sub_win);
      return;
    }
  }
  grid(c);
}

// Fits the OSD to the output with whole-number factors: enlarged when smaller, cropped across or
// thinned by lines when larger, and centred. It takes the display mutex itself, so set_osd_size
// calls it after its own locked block has ended.
void program_osd_window(uint32_t ch) {
  lock l;
  d1_vout_t& c = st.ch[ch];
  d1_osd_t& o = st.osd[ch];
  const int32_t W = static_cast<int32_t>(o.width), H = static_cast<int32_t>(o.height);
  const int32_t P = static_cast<int32_t>(o.pitch);
  const int32_t SW = c.width, SH = c.height;
  // Nothing to place (and nothing to divide by) while either size is unknown.
  if (!W || !H || !SW || !SH || !o.buf1) return;
  int32_t zx, zy, ox, oy, shown_w, shown_h, step = 1;
  if (SW > W) {
    // With 720 pixels on a 1920 output the zoom is 2 and the offset (1920 % 720) / 2 = 240, so 240
    // + 1440 + 240 fills the line.
    zx = SW / W;
    ox = (SW % W) / 2;
    // In this one case the whole pitch is shown instead of the width; set_osd_size fills those
    // padding columns too.
    shown_w = zx == 1 && W < 1024 && SW > 1024 ? P : W;
  } else {
    zx = 1;
    // Zero or negative here: 1280 pixels on a 720 output give -280, which is turned into skipped
    // pixels below.
    ox = (SW - W) / 2;
    shown_w = SW;
  }
  if (SH >= H) {
    zy = SH / H;
    oy = (SH % H) / 2;
    shown_h = H;
  } else {
    zy = 1;
    // A taller OSD is thinned by reading every step-th line: 1080 lines on 480 give a step of 2,
    // applied through line_pitch.
    step = H / SH;
    oy = (SH * step - H) / 2;
    shown_h = SH;
  }
  o.zoom_x = static_cast<uint32_t>(zx);
  o.zoom_y = static_cast<uint32_t>(zy);
  // The layer window counts lines of one field, so height and offset are halved; cfg.height
  // doubles the height again.
  if (interlaced(c)) {
    shown_h /= 2;
    oy /= 2;
  }
  const int32_t line_pitch = step * P;
  int32_t start = 0;
  if (ox < 0) {
    // A window cannot start before the output, so a negative offset becomes a byte offset into the
    // buffer, one byte a pixel, and the window starts at 0.
    start = -ox;
    ox = 0;
  }
  if (oy < 0) {
    start -= oy * line_pitch;
    oy = 0;
  }
  // swap_osd adds this same offset to the buffer it brings up, so both buffers are shown from the
  // same point.
  o.start = static_cast<uint32_t>(start);
  uint8_t* base = st.double_buffer && o.shown != 1 ? o.buf2 : o.buf1;
  const uint32_t addr = dsp_addr_of(dram_phys(base + start));
  // The layer's window on the output, in output clocks across and lines of a field down.
  const uint32_t k = c.multiplier ? c.multiplier : 1;
  const auto xs = static_cast<uint32_t>(ox) * k;
  const auto ys = static_cast<uint32_t>(oy);
  // Both ends are inclusive, hence the - 1: offset 240, 720 pixels, zoom 2 and multiplier 1 give
  // 240 to 1679.
  vout_config_layer_window(ch, 2, xs, xs + static_cast<uint32_t>(shown_w * zx) * k - 1, ys,
                           ys + static_cast<uint32_t>(shown_h * zy) - 1);
  iav_vout_osd_cfg_t cfg{};
  cfg.addr = addr;
  cfg.width = static_cast<uint16_t>(shown_w);
  cfg.height = static_cast<uint16_t>(c.scan != 2 ? shown_h * 2 : shown_h);
  cfg.pitch = static_cast<uint16_t>(line_pitch);
  // Despite the field's name this is 1 only on an interlaced output with an even vertical zoom,
  // such as 540 lines on 1080.
  cfg.progressive = interlaced(c) && zy % 2 == 0 ? 1 : 0;  // the field flag
  cfg.id = static_cast<uint8_t>(ch);
  iav_set_vout_osd(0, &cfg);
}

void program_full_video_window(uint32_t ch) { reset_video_window(ch); }

// The two-frame wait takes place even without notifications; the flag only silences the events.
void reprogram_with_notify(uint32_t ch, bool notify_events) {
  program_full_video_window(ch);
  if (notify_events) notify(ch, 2, 0);
  wait_frames(2, 100);
  if (notify_events) {
    notify(ch, 3, 0);
    notify(ch, 3, 1);
  }
}

// Returns the video window to layer 0's rectangle, undoing set_video_window, and brings the stream
// format into line with the output's scan.
int32_t reset_video_window(uint32_t ch) {
  d1_vout_t& c = st.ch[ch];
  uint32_t h, flag;
  const bool video = c.layers & D1_LAYER_VIDEO;
  if (!interlaced(c)) {
    // Only the background format of the same scan is left alone; a channel still in the interlaced
    // background format is switched. The driver call comes before the lock is taken.
    if (c.format != D1_FMT_BG_PROG && video) {
      iav_set_vout_format(D1_FMT_PROG, c.frame_rate, static_cast<int>(ch));
      lock l;
      c.format = D1_FMT_PROG;
    }
    h = c.layer_win[0].height;
    flag = 0;
  } else {
    if (c.format != D1_FMT_BG_INTL && video) {
      iav_set_vout_format(D1_FMT_INTL, c.frame_rate, static_cast<int>(ch));
      lock l;
      c.format = D1_FMT_INTL;
    }
    // The driver gets field lines, while vw_height below keeps the full frame height.
    h = c.layer_win[0].height / 2u;
    flag = 1;
  }
  const d1_rect_t w0 = c.layer_win[0];
  {
    lock l;
    c.vw_width = w0.width;
    c.vw_height = w0.height;
    c.vw_x = c.vw_y = 0;
  }
  const uint32_t k = c.multiplier ? c.multiplier : 1;
  iav_set_vout_size(k * w0.width, h, flag, k, static_cast<int>(ch), 0);
  // An empty window would put the inclusive end before the start, so the registers are left alone.
  if (w0.width && h)
    vout_set_window_regs(ch, k * w0.x, k * (w0.x + w0.width) - 1, w0.y, w0.y + h - 1);
  return 0;
}

// The request is relative to layer 0's window: it is turned for a rotated panel, limited in width,
// then moved by that window's origin.
int32_t set_video_window(uint32_t ch, const d1_video_window_t* req) {
  if (!req) return -1;
  d1_vout_t& c = st.ch[ch];
  d1_video_window_t w = *req;
  if (c.device == D1_DEV_LCD && c.lcd_rotate == 1) {
    std::swap(w.width, w.height);
    std::swap(w.x, w.y);
  }
  const d1_rect_t& l0 = c.layer_win[0];
  uint16_t cut = 0;
  if (w.width > l0.width) {
    // Half the excess width is handed to the driver: a request of 800 in a window of 720 gives a
    // cut of 40 and a width of 720.
    cut = static_cast<uint16_t>((w.width - l0.width) / 2);
    w.width = l0.width;
  }
  w.x = static_cast<uint16_t>(w.x + l0.x);
  w.y = static_cast<uint16_t>(w.y + l0.y);
  const uint32_t k = c.multiplier ? c.multiplier : 1;
  const bool intl = interlaced(c);
  // On an interlaced output height and position go to the driver in field lines: 480 at 20 becomes
  // 240 at 10. The record keeps frame lines.
  const uint32_t h = intl ? w.height / 2u : w.height, y = intl ? w.y / 2u : w.y;
  {
    lock l;
    c.vw_width = w.width;
    c.vw_height = w.height;
    c.vw_x = w.x;
    c.vw_y = w.y;
  }
  iav_set_vout_size(k * w.width, h, intl ? 1 : 0, k, static_cast<int>(ch), cut);
  if (w.width && h) vout_set_window_regs(ch, k * w.x, k * (w.x + w.width) - 1, y, y + h - 1);
  return 0;
}

// ---- window tables ----

int32_t set_window(d1_set_window_t* req) {
  if (!req || !req->key || !req->rect || req->layer > 1) return -1;
  d1_rect_t& r = *req->rect;
  // The rounding is done in the caller's own rectangle, so the caller sees the values in use.
  round_rect(r);
  const uint32_t layer = req->layer;
  {
    lock l;
    win_table& t = st.win[layer];
    bool found = false;
    // There is no break: every matching entry takes the new rectangle.
    for (uint32_t e = 0; e < t.count; ++e) {
      if (d1_key_match(*req->key, t.e[e].key)) {
        t.e[e].rect = r;
        found = true;
      }
    }
    // Once the table holds D1_WIN_MAX entries a new key is not stored, and the call still goes on.
    if (!found && t.count < D1_WIN_MAX) t.e[t.count++] = {*req->key, r};
    d1_vout_t& c0 = st.ch[0];
    // Only channel 0 is compared. The lock's destructor releases the mutex on this early return.
    if (!d1_key_match(*req->key, key_of(c0))) return 0;
    c0.layer_win[layer] = r;
    c0.win_set[layer] = 1;
  }
  // Layer 0 always sends the events; layer 1 does so only when the request asks for it.
  reprogram_active(layer == 1 ? req->notify : 1);
  return 0;
}

int32_t remove_window(const d1_remove_window_t* req) {
  if (!req || !req->key || req->layer > 1) return -1;
  const uint32_t layer = req->layer;
  {
    lock l;
    win_table& t = st.win[layer];
    if (!t.count) return 0;
    // Entries are packed in place and keep their order; kept never passes e, so no unread entry is
    // overwritten.
    uint32_t kept = 0;
    for (uint32_t e = 0; e < t.count; ++e)
      if (!d1_key_match(*req->key, t.e[e].key)) t.e[kept++] = t.e[e];
    t.count = kept;
    d1_vout_t& c0 = st.ch[0];
    if (!d1_key_match(*req->key, key_of(c0))) return 0;
    // The video window fields follow layer 0 alone, so only its removal puts them back to the full
    // output.
    if (layer == 0) {
      c0.layer_win[0] = {0, 0, c0.width, c0.height};
      c0.vw_width = c0.width;
      c0.vw_height = c0.height;
      c0.vw_x = c0.vw_y = 0;
    }
    c0.win_set[layer] = 0;
  }
  reprogram_active(layer == 1 ? req->notify : 1);
  return 0;
}

int32_t set_multi_window(d1_multi_window_t* req) {
  // A count of 0 needs no rectangles and is stored as a layout without sub-windows.
  if (!req || !req->key || (req->count && !req->rects)) return -1;
  const uint32_t n = std::min(req->count, D1_SUBWIN_MAX);
  for (uint32_t i = 0; i < n; ++i) round_rect(req->rects[i]);
  {
    lock l;
    multiwin_table& t = st.multi;
    bool found = false;
    for (uint32_t e = 0; e < t.count; ++e) {
      if (d1_key_match(*req->key, t.e[e].key)) {
        t.e[e].count = n;
        std::copy_n(req->rects, n, t.e[e].rects);
        found = true;
      }
    }
    if (!found && t.count < D1_WIN_MAX) {
      multiwin_entry& e = t.e[t.count++];
      e.key = *req->key;
      e.count = n;
      std::copy_n(req->rects, n, e.rects);
    }
  }
  // Every channel is compared here, not just channel 0; an inactive one has its record updated but
  // is not reprogrammed.
  for (uint32_t ch = 0; ch < D1_CHANNELS; ++ch) {
    d1_vout_t& c = st.ch[ch];
    if (!d1_key_match(*req->key, key_of(c))) continue;
    {
      lock l;
      c.sub_count = n;
      std::copy_n(req->rects, n, c.sub_win);
      // The rectangles were already rounded above, and rounding them again changes nothing.
      for (uint32_t i = 0; i < n; ++i) round_rect(c.sub_win[i]);
    }
    if (c.active) multi_reprogram(ch);
  }
  return 0;
}

int32_t remove_multi_window(const d1_vout_key_t* key) {
  if (!key) return -1;
  {
    lock l;
    uint32_t kept = 0;
    for (uint32_t e = 0; e < st.multi.count; ++e)
      if (!d1_key_match(*key, st.multi.e[e].key)) st.multi.e[kept++] = st.multi.e[e];
    st.multi.count = kept;
  }
  for (uint32_t ch = 0; ch < D1_CHANNELS; ++ch) {
    d1_vout_t& c = st.ch[ch];
    if (!d1_key_match(*key, key_of(c))) continue;
    {
      lock l;
      // Without an entry the channel falls back to the grid, cut from its current video window
      // size.
      grid(c);
    }
    if (c.active) multi_reprogram(ch);
  }
  return 0;
}

// ---- OSD buffers ----

int32_t set_osd_size(uint32_t ch, const d1_size_t* size) {
  if (!size) return -1;
  d1_osd_t& o = st.osd[ch];
  // An unchanged size returns first, so a request of 0 by 0 on a channel that has no size succeeds
  // and does nothing.
  if (size->width == o.width && size->height == o.height) return 0;
  // A size of 0 would leave nothing to draw and a division by zero in the OSD window.
  if (!size->width || !size->height) return -1;
  {
    lock l;
    const uint32_t pitch = d1_osd_pitch(size->width);
    const uint32_t one = pitch * size->height;
    // For 720 by 480 the pitch is 1024, one image takes 491520 bytes and a double-buffered pair
    // 983040.
    const uint32_t total = st.double_buffer ? 2 * one : one;
    // A block that is already large enough is kept, so a smaller size needs no new allocation.
    if (!o.buf1 || o.size < total) {
      if (o.buf1) {
        // The old block goes back before the new one is taken, so the pool need not hold both. If
        // the new one fails, the old picture is gone too.
        AMP_system_cmd(0xB0000012, HEAP_MPLID, reinterpret_cast<uintptr_t>(o.release));
        o.buf1 = o.buf2 = nullptr;
        o.release = nullptr;
        o.size = 0;
      }
      void* release = nullptr;
      uint8_t* b = pool_take(total, &release);
      if (!b) {
        // No buffer: nothing to fill, and callers see the address 0.
        o.width = o.height = o.pitch = 0;
        o.shown = 0;
        return -1;
      }
      o.buf1 = b;
      o.release = release;
      o.size = total;
      if (o.buf1 && !o.shown) o.shown = 0;
      printk("@@@@@@ (VOUT-%d OSD Buffer) Remain HEAP_MPLID: %d @@@@@@", static_cast<int>(ch),
             static_cast<int>(mw_mpl_chk(HEAP_MPLID)));
    }
    // The fill is the colour last given to clear_osd, and it covers the padding at the end of each
    // row.
    std::memset(o.buf1, static_cast<int>(o.fill & 0xFF), one);
    o.width = size->width;
    o.height = size->height;
    o.pitch = pitch;
    if (st.double_buffer) {
      // From here on shown is 1 or 2 and names the buffer on the output; 0 means none has been
      // chosen yet.
      if (o.shown == 0) {
        o.shown = 1;
        o.pending = 0;
      }
      // Placed right behind the first image, so it has to be worked out again for every new size.
      o.buf2 = o.buf1 + total / 2;
    }
  }
  if ((st.ch[ch].layers & D1_LAYER_OSD) && st.ch[ch].device != D1_DEV_NONE) program_osd_window(ch);
  return 0;
}

int32_t set_osd_size_entry(uint32_t ch, const d1_osd_size_req_t* req) {
  if (!req || !req->key) return -1;
  {
    lock l;
    d1_osd_t& o = st.osd[ch];
    // The width goes up to a multiple of 4, so 718 is stored as 720.
    const auto w = static_cast<uint16_t>((req->width + 3) & ~3u);
    const auto h = static_cast<uint16_t>(req->height);
    bool found = false;
    for (uint32_t e = 0; e < o.size_count; ++e) {
      if (d1_key_match(*req->key, o.sizes[e].key)) {
        o.sizes[e].width = w;
        o.sizes[e].height = h;
        found = true;
      }
    }
    if (!found && o.size_count < D1_OSD_SIZE_MAX) o.sizes[o.size_count++] = {*req->key, w, h};
  }
  // Every channel with a matching key is told, not just ch, and only after the mutex is released.
  for (uint32_t c = 0; c < D1_CHANNELS; ++c)
    if (d1_key_match(*req->key, key_of(st.ch[c]))) AMP_graphics_cmd(0xB5000029, c, 0);
  return 0;
}

int32_t remove_osd_size_entry(uint32_t ch, const d1_vout_key_t* key) {
  if (!key) return -1;
  {
    lock l;
    d1_osd_t& o = st.osd[ch];
    // Packs the remaining entries in place, keeping their order.
    uint32_t kept = 0;
    for (uint32_t e = 0; e < o.size_count; ++e)
      if (!d1_key_match(*key, o.sizes[e].key)) o.sizes[kept++] = o.sizes[e];
    o.size_count = kept;
  }
  for (uint32_t c = 0; c < D1_CHANNELS; ++c)
    if (d1_key_match(*key, key_of(st.ch[c]))) AMP_graphics_cmd(0xB5000029, c, 0);
  return 0;
}

// Returns 1 with a size from the table, or 0 with the output's own size. select_layout in the
// graphics manager sets the OSD size only on 1.
int32_t get_osd_size(uint32_t ch, d1_size_t* out) {
  if (!out) return -1;
  const d1_vout_t& c = st.ch[ch];
  const d1_osd_t& o = st.osd[ch];
  const d1_vout_key_t k = key_of(c);
  for (uint32_t e = 0; e < o.size_count; ++e) {
    if (d1_key_match(k, o.sizes[e].key)) {
      *out = {o.sizes[e].width, o.sizes[e].height};
      return 1;
    }
  }
  *out = {c.width, c.height};
  return 0;
}

// ---- double buffering ----

int32_t clear_osd(uint32_t ch, uint32_t colour) {
  colour &= 0xFF;
  lock l;
  d1_osd_t& o = st.osd[ch];
  if (o.buf1 && o.width && o.height) {
    if (!st.double_buffer) {
      // A single buffer is on the output, so the change shows at once; the whole allocation is
      // filled.
      std::memset(o.buf1, static_cast<int>(colour), o.size);
    } else {
      uint8_t* back = o.shown == 1 ? o.buf2 : o.buf1;
      std::memset(back, static_cast<int>(colour), o.height * o.pitch);
      // Only the buffer out of sight was filled; this makes swap_osd fill the other one once it
      // has left the output.
      o.pending = 1;
    }
  }
  // Kept even without a buffer, for the next set_osd_size.
  o.fill = colour;
  return 0;
}

int32_t swap_osd(uint32_t ch) {
  if (!st.double_buffer) return -1;
  d1_osd_t& o = st.osd[ch];
  if (!o.buf1 || !o.buf2) return -1;
  const uint32_t n = o.height * o.pitch;
  // When shown is 1 the second buffer comes up and shown becomes 2; from 0 or 2 the first comes up
  // and shown becomes 1.
  const bool to_second = o.shown == 1;
  uint8_t* front = to_second ? o.buf2 : o.buf1;
  uint8_t* back = to_second ? o.buf1 : o.buf2;
  // The DSP reads memory, not the CPU's cache, so the pixels must be written out before it gets
  // the address.
  clean_d_cache_region(front, n);
  iav_set_vout_osd_addr(0, dsp_addr_of(dram_phys(front + o.start)), static_cast<int>(ch));
  lock l;
  o.shown = to_second ? 2 : 1;
  // Waits until the address has been switched, because until then this buffer was the one on the
  // output.
  if (o.pending) {
    std::memset(back, static_cast<int>(o.fill), n);
    o.pending = 0;
  }
  return 0;
}

// ---- colour table ----

int32_t set_palette(const vout_rgb* rgb, const uint8_t* alpha) {
  d1_osd_t& o = st.osd[0];
  if (!rgb || !alpha || !o.clut) return -1;
  for (uint32_t i = 0; i < 256; ++i) {
    const uint32_t ycc = d1_rgb_to_ycbcr(rgb[i]);
    // Three bytes an entry, highest first: 0x108080 is stored as 10, 80, 80.
    o.clut[3 * i] = static_cast<uint8_t>(ycc >> 16);
    o.clut[3 * i + 1] = static_cast<uint8_t>(ycc >> 8);
    o.clut[3 * i + 2] = static_cast<uint8_t>(ycc);
  }
  // The cast only suits the parameter type; the table holds the converted YCbCr bytes.
  vout_set_clut(0, reinterpret_cast<const vout_rgb*>(o.clut), alpha, 1);
  lock l;
  // Only the pointers are kept, so the caller's tables must stay valid; save_bitmap reads them
  // later to write its file.
  o.palette = rgb;
  o.alpha = alpha;
  return 0;
}

}  // namespace d1
