// The graphics manager and the small GUI object library under it: layouts of objects on eight
// layers of each channel, canvases drawn from the layers and flushed into the display manager's
// OSD buffer (the back buffer, then swapped, while double-buffered), show, hide, move, recolour,
// hit tests, rotation, and the OSD saved as an 8-bit palette BMP file. The display manager is
// reached through its command words only.
#include "mw/graphics.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "arch/le.h"
#include "ff.h"
#include "kernel.h"
#include "mw/display.h"
#include "printk.h"
#include "scm.h"
#include "sysmem.h"
#include "system.h"

namespace {

// list holds object ids in drawing order, so a later entry covers an earlier one. An object can be
// listed while on is 0; it is then neither drawn nor hit.
struct layer {
  uint32_t on;
  int16_t list[GFX_LAYER_OBJECTS];
  uint32_t count, w1, w2;
};

struct channel {
  // The index of the layout in use, or -1 before one is selected.
  int32_t layout;
  // The canvas size, which is 0 by 0 while there is no canvas.
  uint16_t width, height;
  layer layers[GFX_LAYERS];
  void* block;  // the canvases' pool block: both canvases, then their row tables
};

constexpr uint32_t PARAMS = 14;
constexpr uint32_t PARAM_FIRST = 0xB5008001;
constexpr uint32_t ROW_MAX = 1920;  // the widest canvas a bitmap is saved from
// The 54 bytes are the 14-byte file header and the 40-byte information header; the palette is 256
// entries of 4 bytes.
constexpr uint32_t BMP_HEADER = 54, BMP_PALETTE = 1024;

struct state {
  uint32_t layout_count;
  const gfx_layout_t* layouts;
  channel ch[2];
  uint32_t params[PARAMS];  // 0xB5008001 + n
  char16_t resdir[64];
  uint32_t save_counter;
  uint8_t background;
  uint32_t db_state;
  int32_t angle[2], prev_angle[2];
  uint32_t rot_mode[2], rot_a[2], rot_b[2];
  uint32_t created;
  const gfx_fonts_t* fonts;
  const gfx_strings_t* strings;
  const gfx_bitmaps_t* bitmaps;
  uint32_t language;
} st;
FW_BSS(st);

// Kept apart from the module's state: the engine may be installed before the module starts.
gfx_engine_fn engine;

// There is no range check here; gfx_set and gfx_get check the id before they call it.
uint32_t& param(uint32_t id) { return st.params[id - PARAM_FIRST]; }

int32_t display(uint32_t cmd, uintptr_t a1 = 0, uintptr_t a2 = 0) {
  return AMP_display_cmd(cmd, a1, a2);
}

// Gives null for an unknown layout, an id past its end or an empty slot, so callers test the
// result. Object 0 of a layout stands for the canvas and supplies its size.
gobj_t* obj_of(uint32_t layout, uint32_t id) {
  if (!st.layouts || layout >= st.layout_count) return nullptr;
  const gfx_layout_t& l = st.layouts[layout];
  return id < l.count && l.objs ? l.objs[id] : nullptr;
}
gobj_t* current_obj(uint32_t ch, uint32_t id) {
  return st.ch[ch].layout < 0 ? nullptr : obj_of(static_cast<uint32_t>(st.ch[ch].layout), id);
}
bool has_canvas(uint32_t ch) {
  // The size is set last in canvas_alloc, so a failed allocation reads as no canvas.
  return st.ch[ch].width && st.ch[ch].height && osd_state.canvas[ch][0].rows;
}
// Four bits can give up to 15, so the result must be checked against GFX_LAYERS before it indexes
// anything; a type of 0x1230 gives layer 2.
uint32_t layer_of(const gobj_t& o) { return (o.type >> 8) & 0xF; }
bool shown(const gobj_t& o, uint32_t ch) { return o.flags & gobj_shown_bit(ch); }

// ---- canvases ----

void canvas_free(uint32_t ch) {
  if (st.ch[ch].block) rel_mpl(HEAP_MPLID, st.ch[ch].block);
  st.ch[ch].block = nullptr;
  // The row tables lie in the released block, so both canvases must be emptied with it.
  osd_state.canvas[ch][0] = osd_state.canvas[ch][1] = {};
}

// Both canvases of the size, their pixels and row tables in one pool block.
void canvas_alloc(uint32_t ch, uint16_t w, uint16_t h) {
  // An unchanged size keeps the block and the picture in it.
  if (st.ch[ch].block && st.ch[ch].width == w && st.ch[ch].height == h) return;
  canvas_free(ch);
  // Cleared first so that each early return below leaves the channel plainly without a canvas.
  st.ch[ch].width = st.ch[ch].height = 0;
  if (!w || !h) return;
  const uint32_t px = uint32_t{w} * h;
  // The row tables follow the pixels at the next pointer-aligned address (pool blocks are
  // aligned for 32-bit words only).
  constexpr uintptr_t ALIGN = alignof(uint8_t*);
  void* blk = nullptr;
  // Room for two pixel planes, the alignment slack and 2 * h row pointers.
  if (pget_mpl(HEAP_MPLID, 2 * px + ALIGN + 2 * h * sizeof(uint8_t*), &blk) != E_OK) return;
  auto* pixels = static_cast<uint8_t*>(blk);
  const uintptr_t end = reinterpret_cast<uintptr_t>(pixels) + 2 * px;
  // Rounds up to the pointer size: with 4-byte pointers an end of 0x1006 becomes 0x1008.
  auto** rows = reinterpret_cast<uint8_t**>((end + ALIGN - 1) & ~(ALIGN - 1));
  for (uint32_t c = 0; c < 2; ++c) {
    // Canvas 0 owns the first h pointers and canvas 1 the next h, each pointing into its own
    // plane.
    for (uint32_t y = 0; y < h; ++y) rows[c * h + y] = pixels + c * px + y * w;
    osd_state.canvas[ch][c] = {rows + c * h, w, h};
  }
  std::memset(pixels, st.background, 2 * px);
  st.ch[ch].block = blk;
  st.ch[ch].width = w;
  st.ch[ch].height = h;
}

// ---- drawing objects ----

const char16_t* string_of(uint32_t id) {
  // A language or id out of range gives null, and the text object is then simply not drawn.
  const gfx_strings_t* s = st.strings;
  if (!s || st.language >= s->count || id >= s->ids || !s->tables[st.language]) return nullptr;
  return s->tables[st.language][id];
}

const osd_font_t* font_of(const gobj_t& o) {
  // The low four bits of the type select the font.
  const uint32_t f = o.type & 0xF;
  return st.fonts && f < st.fonts->count ? st.fonts->fonts[f] : nullptr;
}

// The corners are inclusive. A zero width or height would put the second corner before the first,
// so draw_obj turns such objects away beforehand.
osd_rect_t box_of(const gobj_t& o) {
  return {o.x, o.y, static_cast<uint16_t>(o.x + o.width - 1),
          static_cast<uint16_t>(o.y + o.height - 1)};
}

// Narrows a in place and returns false when nothing is left; a must not be used as a rectangle
// after that.
bool intersect(osd_rect_t& a, const osd_rect_t& b) {
  a.x1 = std::max(a.x1, b.x1);
  a.y1 = std::max(a.y1, b.y1);
  a.x2 = std::min(a.x2, b.x2);
  a.y2 = std::min(a.y2, b.y2);
  return a.x1 <= a.x2 && a.y1 <= a.y2;
}

// A text object: line by line inside its box, each line placed by the object's alignment.
void draw_text_obj(uint32_t ch, const gobj_t& o) {
  const char16_t* text = string_of(o.id);
  const osd_font_t* font = font_of(o);
  if (!text || !font || !o.width || !o.height) return;
  osd_state.font[ch] = font;
  const uint8_t lo = static_cast<uint8_t>(o.color), hi = static_cast<uint8_t>(o.color >> 8);
  // With two_colours off both entries are the low byte; with it on the first is the high byte.
  const uint8_t colours[2] = {osd_state.two_colours ? hi : lo, lo};
  const int32_t fh = font->head[3];
  // The line height divides the box height below, so a font with 0 here cannot be drawn.
  if (!fh) return;
  const osd_rect_t clip = osd_state.clip;
  const int32_t x1 = o.x, x2 = o.x + o.width - 1, bottom = o.y + o.height - 1;
  const uint32_t align = o.type & 0xF0;
  // Lines break 5 pixels short of the box width, but never at less than 1: a box of 100 wraps at
  // 95.
  const int32_t limit = std::max(x2 - x1 + 1 - 5, 1);
  // The lines as a block, placed in the box by the vertical alignment.
  int32_t lines = 0;
  // Only whole lines count: a box 50 high with a 16-pixel font holds at most 3, and the rest of
  // the text is left out.
  for (const char16_t* l = text; l && *l && lines < o.height / fh;
       l = osd_str_next_line(font, text, l, limit, 1))
    ++lines;
  int32_t top = o.y;
  // For a box at y 100, 50 high, with two 16-pixel lines, bottom alignment starts at 118 and
  // middle alignment at 109; other values start at the top.
  if (align == 0x60 || align == 0x90 || align == 0xC0) top = bottom - lines * fh + 1;
  else if (align == 0x40 || align == 0x70 || align == 0xA0) top = o.y + (o.height - lines * fh) / 2;
  const char16_t* line = text;
  for (int32_t i = 0; i < lines && line && *line; ++i, top += fh) {
    const char16_t* next = osd_str_next_line(font, text, line, limit, 1);
    osd_rect_t lbox{static_cast<uint16_t>(x1), static_cast<uint16_t>(top),
                    static_cast<uint16_t>(x2), static_cast<uint16_t>(top + fh - 1)};
    // A line outside the clip is skipped, yet the loop still moves down by its height so the
    // following ones keep their places. The call also cuts lbox to the visible part.
    if (intersect(lbox, clip)) {
      int32_t n = 0;
      while (line[n] && (!next || line + n < next)) ++n;
      while (n > 0 && (line[n - 1] == u'\r' || line[n - 1] == u'\n')) --n;
      // Measured after trailing line breaks are dropped, so that they do not shift centred or
      // right-aligned text.
      const int32_t tw = osd_str_width(font, line, n);
      int32_t x = x1;
      if (align == 0xA0 || align == 0xB0 || align == 0xC0) x = x2 - tw + 1;
      else if (align == 0x70 || align == 0x80 || align == 0x90) x = x1 + (x2 - x1 + 1 - tw) / 2;
      osd_draw_text(ch, x, top, &lbox, line, n, colours);
    }
    line = next;
  }
}

void draw_bitmap_obj(uint32_t ch, const gobj_t& o) {
  const gfx_bitmaps_t* b = st.bitmaps;
  if (!b || o.id >= b->count || !b->bitmaps[o.id]) return;
  const osd_bitmap_t& bmp = *b->bitmaps[o.id];
  if (!(bmp.flags & OSD_BMP_DRAWABLE) || !bmp.width || !bmp.height) return;
  // The bitmap is not scaled: the smaller of object and bitmap decides what is drawn, from the top
  // left corner.
  osd_rect_t clip{o.x, o.y, static_cast<uint16_t>(o.x + std::min(o.width, bmp.width) - 1),
                  static_cast<uint16_t>(o.y + std::min(o.height, bmp.height) - 1)};
  if (!intersect(clip, osd_state.clip)) return;
  osd_draw_bitmap(ch, o.x, o.y, &clip, &bmp, OSD_MODE_INDEX);
}

void draw_obj(uint32_t ch, const gobj_t& o) {
  if (!o.width || !o.height) return;
  // The clip is shared state that the drawing calls below rely on; it is narrowed to this object
  // and put back at the end, so the next object starts from the full area.
  const osd_rect_t saved = osd_state.clip;
  osd_rect_t clip = box_of(o);
  if (intersect(clip, saved)) {
    osd_state.clip = clip;
    switch (o.type & 0xF000) {
      case GOBJ_KIND_TEXT: draw_text_obj(ch, o); break;
      case GOBJ_KIND_BITMAP: draw_bitmap_obj(ch, o); break;
      default: {
        // A box: filled in its second colour, framed in its first when they differ.
        osd_rect_t r = box_of(o);
        const osd_style_t s{static_cast<uint8_t>(o.color >> 8), static_cast<uint8_t>(o.color), 0,
                            OSD_STYLE_FILL};
        // A frame that cannot be drawn falls back to the plain fill, so the box still appears.
        if (s.line == s.fill || osd_draw_rect_frame(&r, &s, 1) != 0)
          osd_fill_rect(o.x, o.x + o.width - 1, o.y, o.y + o.height - 1, s.fill);
        break;
      }
    }
  }
  osd_state.clip = saved;
}

// Copies the drawing canvas into the OSD: the back buffer then a swap while double-buffered, so
// that the output never shows a frame being written.
int32_t update_osd() {
  // Only channel 0's canvas is ever copied out.
  constexpr uint32_t ch = 0;
  d1_osd_t o{};
  if (display(D1_GET_OSD_CONFIG, ch, reinterpret_cast<uintptr_t>(&o)) != 0 || !o.buf1 ||
      !has_canvas(ch))
    return 0;
  uint32_t dbl = 0;
  display(D1_GET, D1_PARAM_DOUBLE_BUFFER, reinterpret_cast<uintptr_t>(&dbl));
  // All three must hold: the display manager has double buffering on, so has this module, and a
  // second buffer exists. Otherwise the first buffer is written directly.
  const bool swap = dbl && st.db_state && o.buf2;
  // Picks the buffer not on the output, by the same rule as swap_osd.
  uint8_t* dst = swap ? (o.shown == 1 ? o.buf2 : o.buf1) : o.buf1;
  const osd_canvas_t& c = osd_state.canvas[ch][osd_state.drawing[ch] & 1];
  for (uint32_t y = 0; y < o.height; ++y) {
    const uint8_t* src = c.rows[uint64_t{y} * c.height / o.height];
    uint8_t* d = dst + y * o.pitch;
    if (o.width == c.width) {
      // Rows of equal width need no scaling. The canvas has no padding, so the destination steps
      // by the pitch while the copy covers only the width.
      std::memcpy(d, src, o.width);
    } else {
      for (uint32_t x = 0; x < o.width; ++x) d[x] = src[uint64_t{x} * c.width / o.width];
    }
  }
  // Needed in both modes: without a swap this is what makes the new pixels reach memory for the
  // output.
  clean_d_cache_region(dst, o.height * o.pitch);
  if (swap) display(D1_SWAP_OSD, ch);
  return 0;
}

void redraw_screen(uint32_t ch) {
  // Calls for channel 1 end here, so callers may redraw either channel without checking.
  if (ch != 0 || !has_canvas(ch)) return;
  // osd_canvas() is given no channel, so it has to be set first.
  osd_state.channel = ch;
  osd_canvas_t& c = osd_canvas();
  for (uint32_t y = 0; y < c.height; ++y) std::memset(c.rows[y], st.background, c.width);
  osd_state.clip = {0, 0, static_cast<uint16_t>(c.width - 1), static_cast<uint16_t>(c.height - 1)};
  const channel& k = st.ch[ch];
  // Layers are painted from 0 upwards, so higher ones cover lower ones; hit_test searches in the
  // opposite order to match.
  for (const layer& l : k.layers) {
    if (!l.on) continue;
    // An id that the current layout lacks gives null and is passed over.
    for (uint32_t i = 0; i < l.count; ++i)
      if (const gobj_t* o = current_obj(ch, static_cast<uint32_t>(l.list[i]))) draw_obj(ch, *o);
  }
  update_osd();
}

// ---- layers ----

int32_t layer_add(uint32_t ch, uint32_t ln, uint32_t id, gobj_t& o) {
  // Appends the object on top of its layer and returns its position, or -1 when the layer is full.
  // The shown bit is set only with a list entry, which keeps the two in step.
  layer& l = st.ch[ch].layers[ln];
  if (l.count >= GFX_LAYER_OBJECTS) return -1;
  l.list[l.count] = static_cast<int16_t>(id);
  o.flags |= gobj_shown_bit(ch);
  return static_cast<int32_t>(l.count++);
}

void layer_remove(uint32_t ch, uint32_t ln, uint32_t id, gobj_t* o) {
  layer& l = st.ch[ch].layers[ln];
  // Drops every entry with this id and keeps the order of the others, and so what covers what.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < l.count; ++i)
    if (l.list[i] != static_cast<int16_t>(id)) l.list[kept++] = l.list[i];
  l.count = kept;
  if (o) o->flags &= ~gobj_shown_bit(ch);
}

void layers_clear(uint32_t ch) {
  for (uint32_t ln = 0; ln < GFX_LAYERS; ++ln) {
    layer& l = st.ch[ch].layers[ln];
    // The shown bits have to be cleared while the list still says which objects carry them.
    for (uint32_t i = 0; i < l.count; ++i)
      if (gobj_t* o = current_obj(ch, static_cast<uint32_t>(l.list[i])))
        o->flags &= ~gobj_shown_bit(ch);
    l.count = l.w1 = l.w2 = 0;
  }
}

// ---- per-channel operations ----

int32_t show(uint32_t ch, uint32_t id) {
  gobj_t* o = current_obj(ch, id);
  // A missing canvas or object is not an error: the call does nothing and returns 0.
  if (!has_canvas(ch) || !o) return 0;
  const uint32_t ln = layer_of(*o);
  if (ln >= GFX_LAYERS) return -1;
  // The shown bit keeps an object from being listed twice; showing it again only redraws.
  if (!shown(*o, ch) && layer_add(ch, ln, id, *o) < 0) return -1;
  // On a layer that is off the object is just listed, and it appears when the layer is turned on.
  if (st.ch[ch].layers[ln].on) redraw_screen(ch);
  return 0;
}

int32_t hide(uint32_t ch, uint32_t id) {
  gobj_t* o = current_obj(ch, id);
  if (!has_canvas(ch) || !o || !shown(*o, ch)) return 0;
  layer_remove(ch, layer_of(*o), id, o);
  redraw_screen(ch);
  return 0;
}

// Sets a pair of fields of the object in every layout, hidden first and shown again when it was.
int32_t move(uint32_t ch, const gfx_move_t* m, bool size, bool output) {
  if (!m || !m->a || !m->b) return -1;
  gobj_t* cur = current_obj(ch, m->object);
  if (!has_canvas(ch) || !cur) return 0;
  const bool was = shown(*cur, ch);
  // As show() appends to the layer, an object that was visible ends up on top of its layer after a
  // move.
  if (was) hide(ch, m->object);
  // Scale factors with 20 fraction bits, so 1 << 20 leaves values unchanged.
  uint32_t sx = 1u << 20, sy = 1u << 20;
  d1_vout_t v{};
  if (output) {
    display(D1_GET_VOUT_CONFIG, ch, reinterpret_cast<uintptr_t>(&v));
    if (!v.width || !v.height) return -1;
    // Turns output units into canvas units: a 720 canvas on a 1440 output gives one half, and 200
    // becomes 100.
    sx = (uint32_t{st.ch[ch].width} << 20) / v.width;
    sy = (uint32_t{st.ch[ch].height} << 20) / v.height;
  }
  for (uint32_t i = 0; i < st.layout_count; ++i) {
    gobj_t* o = obj_of(i, m->object);
    if (!o) continue;
    // Both arrays must hold a value for each registered layout, not just the current one.
    uint32_t a = m->a[i], b = m->b[i];
    // On a mirrored output positions are measured from the opposite edge; sizes need no such
    // change.
    if (output && !size && v.mirror) a = v.width - a - o->width;
    // The product is taken in 64 bits, as a factor of 1 << 20 times a coordinate above 4095 would
    // not fit in 32.
    a = static_cast<uint32_t>((uint64_t{sx} * a) >> 20);
    b = static_cast<uint32_t>((uint64_t{sy} * b) >> 20);
    if (size) {
      o->width = static_cast<uint16_t>(a);
      o->height = static_cast<uint16_t>(b);
    } else {
      o->x = static_cast<uint16_t>(a);
      o->y = static_cast<uint16_t>(b);
    }
  }
  if (was) show(ch, m->object);
  return 0;
}

int32_t hit_test(uint32_t ch, const gfx_point_t* pt) {
  if (!pt) return -1;
  if (!has_canvas(ch)) return 0;
  // Searches from the top layer and the last entry down, so of overlapping objects the one drawn
  // last is returned. No hit gives -1.
  for (int32_t ln = GFX_LAYERS - 1; ln >= 0; --ln) {
    const layer& l = st.ch[ch].layers[ln];
    if (!l.on) continue;
    for (int32_t i = static_cast<int32_t>(l.count) - 1; i >= 0; --i) {
      const gobj_t* o = current_obj(ch, static_cast<uint32_t>(l.list[i]));
      if (o && pt->x >= o->x && pt->x <= uint32_t{o->x} + o->width - 1 && pt->y >= o->y &&
          pt->y <= uint32_t{o->y} + o->height - 1)
        return l.list[i];
    }
  }
  return -1;
}

int32_t layer_switch(uint32_t ch, uint32_t ln, uint32_t on) {
  // Asking for the state a layer already has also returns -1 and causes no redraw.
  if (ln >= GFX_LAYERS || st.ch[ch].layers[ln].on == on) return -1;
  st.ch[ch].layers[ln].on = on;
  redraw_screen(ch);
  return 0;
}

int32_t layer_empty(uint32_t ch, uint32_t ln) {
  if (ln >= GFX_LAYERS) return -1;
  layer& l = st.ch[ch].layers[ln];
  // Each pass removes at least the last entry, so the loop ends; going through layer_remove clears
  // the shown bits as well.
  while (l.count) {
    const auto id = static_cast<uint32_t>(l.list[l.count - 1]);
    layer_remove(ch, ln, id, current_obj(ch, id));
  }
  // An emptied layer is always left on, even if it was off before.
  l.on = 1;
  l.w1 = l.w2 = 0;
  redraw_screen(ch);
  return 0;
}

int32_t rotate(uint32_t ch, const gfx_rotate_t* r) {
  if (!r) return -1;
  if (ch == 1 && !param(GFX_PARAM_ROTATE_CH1)) {
    printk("Daul vout rotation is not supported!");
    return -1;
  }
  // The angle is brought to 0, 90, 180 or 270, rounding down: -90 becomes 270, 450 becomes 90 and
  // 100 becomes 90.
  int32_t a = r->angle;
  while (a < 0) a += 360;
  a = a % 360 / 90 * 90;
  st.prev_angle[ch] = st.angle[ch];
  st.angle[ch] = a;
  st.rot_mode[ch] = r->mode;
  // The two extra values are taken only in mode 10; in other modes the stored ones stay.
  if (r->mode == 10) {
    st.rot_a[ch] = r->a;
    st.rot_b[ch] = r->b;
  }
  redraw_screen(0);
  redraw_screen(1);
  display(D1_CLEAR_OSD, ch, st.background);
  return 0;
}

// The OSD as an 8-bit palette BMP: rows bottom-up, each padded to 4 bytes (the padding counted in
// the size fields); a write that does not complete fails the save.
int32_t save_bitmap(uint32_t ch) {
  char16_t name[] = u"D:\\OSD_0000.bmp";
  // The call's result counts from A, so 3 gives drive D.
  name[0] = static_cast<char16_t>(u'A' + AMP_system_cmd(0xB0000084, 0, 0));
  const uint32_t n = st.save_counter;
  // The four digits replace the zeros at positions 7 to 10; a counter of 42 gives OSD_0042.bmp.
  name[7] = static_cast<char16_t>(u'0' + n / 1000);
  name[8] = static_cast<char16_t>(u'0' + n / 100 % 10);
  name[9] = static_cast<char16_t>(u'0' + n / 10 % 10);
  name[10] = static_cast<char16_t>(u'0' + n % 10);
  char narrow[sizeof name / 2];
  // The name is plain ASCII, so dropping the high bytes gives a printable copy for the messages,
  // terminator included.
  for (size_t i = 0; i < sizeof narrow; ++i) narrow[i] = static_cast<char>(name[i]);
  d1_osd_t o{};
  display(D1_GET_OSD_CONFIG, ch, reinterpret_cast<uintptr_t>(&o));
  const osd_canvas_t& c = osd_state.canvas[ch][st.db_state && o.shown == 1 ? 1 : 0];
  // Checked before the file is opened; the width limit also keeps each padded row within buf.
  if (!c.rows || !c.width || !c.height || c.width > ROW_MAX) {
    printk("Graphics: no canvas of at most %d pixels a row to save on channel %d",
           static_cast<int>(ROW_MAX), static_cast<int>(ch));
    return -1;
  }
  // Name and mode are both passed as 16-bit strings behind the char pointers.
  FF_FILE* f = ff_fopen(reinterpret_cast<const char*>(name), reinterpret_cast<const char*>(u"w"));
  if (!f) {
    printk("Cannot open file when save osd as bitmap!");
    return -1;
  }
  const uint32_t W = c.width, H = c.height, row = (W + 3) & ~3u;
  std::array<uint8_t, BMP_HEADER> h{};
  h[0] = 'B';
  h[1] = 'M';
  // For 720 by 540 the file size is 388800 + 54 + 1024 = 389878, and the pixels start at byte
  // 1078.
  put_le32(&h[2], row * H + BMP_HEADER + BMP_PALETTE);
  put_le32(&h[10], BMP_HEADER + BMP_PALETTE);
  put_le32(&h[14], 40);
  put_le32(&h[18], W);
  // In a BMP a positive height means that the bottom row comes first, as the loop below writes
  // them.
  put_le32(&h[22], H);
  put_le16(&h[26], 1);
  put_le16(&h[28], 8);
  put_le32(&h[34], row * H);
  std::array<uint8_t, BMP_PALETTE> pal{};
  // Entries are stored blue, green, red and a zero byte; without a palette they all stay black.
  for (uint32_t i = 0; o.palette && i < 256; ++i) {
    pal[4 * i] = o.palette[i].b;
    pal[4 * i + 1] = o.palette[i].g;
    pal[4 * i + 2] = o.palette[i].r;
  }
  bool ok = ff_fwrite(h.data(), 1, BMP_HEADER, f) == BMP_HEADER &&
            ff_fwrite(pal.data(), 1, BMP_PALETTE, f) == BMP_PALETTE;
  // Cleared at the start and written only up to W, so the padding bytes are zero in every row.
  std::array<uint8_t, ROW_MAX + 4> buf{};
  // Runs from row H - 1 down to 0 and stops at the first failed write.
  for (uint32_t y = H; ok && y-- > 0;) {
    for (uint32_t x = 0; x < W; ++x) {
      const uint8_t v = c.rows[y][x];
      // Pixels that would not be visible, by the transparent index or by a zero alpha, are written
      // as index 0.
      buf[x] = v == osd_state.transparent || (o.alpha && !o.alpha[v]) ? 0 : v;
    }
    ok = ff_fwrite(buf.data(), 1, row, f) == row;
  }
  // The close comes first in the expression so that the file is closed even after a failed write.
  ok = ff_fclose(f) == 0 && ok;
  if (!ok) {
    printk("Save OSD as bitmap failed: the file could not be written whole. (%s)", narrow);
    return -1;
  }
  printk("Save OSD as bitmap successfully. (%s)", narrow);
  // Advances only after a complete save, so a failed one uses the same name again.
  ++st.save_counter;
  return 0;
}

int32_t select_layout(uint32_t ch, uint32_t idx) {
  // A layout without object 0 has no canvas size and cannot be selected.
  const gobj_t* c0 = obj_of(idx, 0);
  if (!c0 || ch > 1) return -1;
  st.ch[ch].layout = static_cast<int32_t>(idx);
  canvas_alloc(ch, c0->width, c0->height);
  d1_size_t s{};
  // A result of 1 means that the size came from the channel's table; only then is the OSD resized.
  // Nothing is redrawn here, so callers do that themselves.
  if (display(D1_GET_OSD_SIZE, ch, reinterpret_cast<uintptr_t>(&s)) == 1)
    display(D1_SET_OSD_SIZE, ch, reinterpret_cast<uintptr_t>(&s));
  return 0;
}

int32_t register_layouts(uint32_t count, const gfx_layout_t* layouts) {
  uint32_t dual = 0;
  display(D1_GET, D1_PARAM_DUAL_OUTPUT, reinterpret_cast<uintptr_t>(&dual));
  st.layout_count = layouts ? count : 0;
  st.layouts = layouts;
  uint32_t w = 0, h = 0;
  // Finds the layout with the largest canvas area, so that the OSD buffer is sized for the biggest
  // of them.
  for (uint32_t i = 0; i < st.layout_count; ++i) {
    const gobj_t* c0 = obj_of(i, 0);
    if (c0 && uint32_t{c0->width} * c0->height > w * h) {
      w = c0->width;
      h = c0->height;
    }
  }
  // With scaling on, the configured maximum replaces the size found, and update_osd stretches the
  // canvas to it.
  if (param(GFX_PARAM_OSD_SCALING) == 1) {
    w = param(GFX_PARAM_MAX_WIDTH);
    h = param(GFX_PARAM_MAX_HEIGHT);
  }
  const d1_size_t size{w, h};
  display(D1_SET_OSD_SIZE, 0, reinterpret_cast<uintptr_t>(&size));
  if (st.layout_count) {
    // Read before select_layout changes it: a first registration draws nothing, a later one
    // repaints.
    const bool had = st.ch[0].layout >= 0;
    select_layout(0, 0);
    if (had) redraw_screen(0);
  }
  return 0;
}

int32_t load(const gfx_load_t* req) {
  if (!req || req->source != 1) return 0;  // only the caller's tables are served
  // Only the pointers are kept, so the tables must outlive their use. A set flag with a null
  // pointer removes that table, which the lookups allow for.
  if (req->flags & 0x1000) st.fonts = req->fonts;
  if (req->flags & 0x2000) st.strings = req->strings;
  if (req->flags & 0x4000) st.bitmaps = req->bitmaps;
  return 0;
}

// Channel 0 does it; 2 (both) does it on channel 0; channel 1 is drawn by the copy from 0.
template <class F>
int32_t on_channel(uintptr_t ch, F op) {
  if (ch == 0 || ch == 2) return op(0u);
  if (ch == 1) return 0;
  printk("Graphics implementation dose not support this channel, %d", static_cast<int>(ch));
  return -1;
}

// Sets one field of an object in every layout and redraws where it is shown.
template <class F>
int32_t each_layout(uint32_t id, F set) {
  for (uint32_t i = 0; i < st.layout_count; ++i)
    if (gobj_t* o = obj_of(i, id)) set(*o);
  // The change reaches every layout, but a redraw is needed only if the current layout shows the
  // object.
  if (const gobj_t* o = current_obj(0, id); o && shown(*o, 0)) redraw_screen(0);
  return 0;
}

int32_t double_buffer(uint32_t on) {
  if (st.db_state == 1 && on == 0) {
    if (osd_state.drawing[0] == 1) {
      const osd_canvas_t& a = osd_state.canvas[0][1];
      const osd_canvas_t& b = osd_state.canvas[0][0];
      // Canvas 1 holds the latest picture, so it is copied back before drawing returns to canvas
      // 0.
      for (uint32_t y = 0; a.rows && y < a.height; ++y) std::memcpy(b.rows[y], a.rows[y], a.width);
      osd_state.drawing[0] = 0;
      // Has to come before the parameter is turned off below, because swap_osd refuses to work
      // without double buffering.
      display(D1_SWAP_OSD, 0);
    }
  } else if (st.db_state == 0 && on == 1) {
    for (uint32_t ch = 0; ch < 2; ++ch) {
      // A channel with a valid output but no second canvas blocks the change before anything has
      // been altered.
      if (!osd_state.canvas[ch][1].rows && display(D1_VOUT_IS_VALID, ch) == 1) {
        printk("Graphics: Double buffer is not supported");
        return -1;
      }
    }
    const osd_canvas_t& a = osd_state.canvas[0][0];
    const osd_canvas_t& b = osd_state.canvas[0][1];
    // Drawing moves to canvas 1, so it has to start with the picture now in canvas 0.
    for (uint32_t y = 0; a.rows && b.rows && y < a.height; ++y)
      std::memcpy(b.rows[y], a.rows[y], a.width);
    osd_state.drawing[0] = 1;
  }
  display(D1_SET, D1_PARAM_DOUBLE_BUFFER, on);
  st.db_state = on;
  return 0;
}

// ---- the module's operations ----

int32_t gfx_init() {
  // Must come before the memset, which would wipe the block pointers needed to release the memory.
  for (uint32_t ch = 0; ch < 2; ++ch) canvas_free(ch);
  std::memset(&st, 0, sizeof st);
  osd_state = {};
  osd_state.stamp = OSD_STAMP_NONE;
  osd_state.transparent = 0xFF;
  constexpr uint32_t DEFAULTS[PARAMS] = {1, 4, 0x80, 0x80, 0, 0, 1, 0, 720, 540, 1, 0, 0, 2};
  std::copy_n(DEFAULTS, PARAMS, st.params);
  // From 128 MiB of memory upwards the larger maximum OSD size is used.
  if (sys_mem_map.total >= 0x8000000) {
    param(GFX_PARAM_MAX_WIDTH) = 1280;
    param(GFX_PARAM_MAX_HEIGHT) = 720;
  }
  std::memcpy(st.resdir, u"d:\\resource\\", sizeof u"d:\\resource\\");
  SCM_DRIVE_ENTRY e{};
  // The directory keeps its default drive unless the entry is found and has a letter.
  if (scm_get_drive_entry(3, &e) == 0 && e.letter) st.resdir[0] = static_cast<char16_t>(e.letter);
  // The memset left 0, which would mean that the first layout is selected.
  st.ch[0].layout = st.ch[1].layout = -1;
  st.save_counter = 1;
  for (channel& k : st.ch)
    for (layer& l : k.layers) l.on = 1;
  // The drawing code reads its own copies of these two parameters; gfx_set refreshes them after
  // each change.
  osd_state.osd_scaling = param(GFX_PARAM_OSD_SCALING);
  osd_state.two_colours = param(0xB500800B);
  return 1;
}

int32_t gfx_create(uintptr_t, uintptr_t) {
  st.created = 1;
  return 0;
}
int32_t gfx_release(uintptr_t, uintptr_t) {
  st.created = 0;
  return 0;
}

int32_t gfx_set(uintptr_t id, uintptr_t value) {
  // This check is what keeps param() inside its array. One id within the range is refused here and
  // in gfx_get alike.
  if (id < PARAM_FIRST || id >= PARAM_FIRST + PARAMS || id == 0xB5008008) return -1;
  if (id == GFX_PARAM_RESOURCE_DIR) {
    const auto* src = reinterpret_cast<const char16_t*>(value);
    if (!src) return -1;
    // At most 63 characters are taken, which leaves room for the terminator.
    size_t n = 0;
    while (n + 1 < std::size(st.resdir) && src[n]) ++n;
    std::copy_n(src, n, st.resdir);
    st.resdir[n] = 0;
    return 0;
  }
  param(static_cast<uint32_t>(id)) = static_cast<uint32_t>(value);
  // Only the state is changed: unlike double_buffer() this neither copies a canvas nor tells the
  // display manager.
  if (id == GFX_PARAM_DOUBLE_BUFFER) st.db_state = static_cast<uint32_t>(value);
  osd_state.osd_scaling = param(GFX_PARAM_OSD_SCALING);
  osd_state.two_colours = param(0xB500800B);
  return 0;
}

int32_t gfx_get(uintptr_t id, uintptr_t out) {
  if (id < PARAM_FIRST || id >= PARAM_FIRST + PARAMS || id == 0xB5008008 || !out) return -1;
  if (id == GFX_PARAM_RESOURCE_DIR) {
    // The whole array is copied whatever the string's length, so the caller's buffer must hold 64
    // characters.
    std::memcpy(reinterpret_cast<char16_t*>(out), st.resdir, sizeof st.resdir);
    return 0;
  }
  *reinterpret_cast<uint32_t*>(out) =
      id == GFX_PARAM_DOUBLE_BUFFER ? st.db_state : param(static_cast<uint32_t>(id));
  return 0;
}

int32_t gfx_func(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  const auto u1 = static_cast<uint32_t>(a1), u2 = static_cast<uint32_t>(a2);
  // An installed engine sees each command in this range first; only GFX_PASS lets the code below
  // handle it.
  if (engine && cmd >= GFX_LOAD && cmd <= GFX_RESELECT) {
    const int32_t r = engine(cmd, a1, a2);
    if (r != GFX_PASS) return r;
  }
  switch (cmd) {
    case GFX_LOAD: return load(reinterpret_cast<const gfx_load_t*>(a1));
    case GFX_REGISTER_LAYOUTS:
      return register_layouts(u1, reinterpret_cast<const gfx_layout_t*>(a2));
    case GFX_SET_LANGUAGE:
      st.language = u1;
      redraw_screen(0);
      return 0;
    case 0xB500000A: {
      // Font values, one per layout, kept as the id word of each layout's canvas object.
      const auto* v = reinterpret_cast<const uint32_t*>(a1);
      if (!v) return -1;
      for (uint32_t i = 0; i < st.layout_count; ++i)
        if (gobj_t* o = obj_of(i, 0)) o->id = v[i];
      redraw_screen(0);
      return 0;
    }
    case GFX_SELECT_LAYOUT: {
      uint32_t dual = 0;
      display(D1_GET, D1_PARAM_DUAL_OUTPUT, reinterpret_cast<uintptr_t>(&dual));
      // Channel 1 can be selected only with dual output on.
      if (!st.layout_count || (u1 == 1 && !dual) || u1 > 1) return -1;
      // Taken before the selection, so the first layout on a channel is not drawn until something
      // is shown.
      const bool had = st.ch[u1].layout >= 0;
      if (select_layout(u1, u2) != 0) return -1;
      if (had) redraw_screen(u1);
      return 0;
    }
    case GFX_SHOW: return on_channel(a1, [&](uint32_t ch) { return show(ch, u2); });
    case GFX_HIDE: return on_channel(a1, [&](uint32_t ch) { return hide(ch, u2); });
    case GFX_MOVE:
    case GFX_RESIZE:
    case GFX_MOVE_OUTPUT:
    case GFX_RESIZE_OUTPUT: {
      const bool size = cmd == GFX_RESIZE || cmd == GFX_RESIZE_OUTPUT;
      const bool output = cmd == GFX_MOVE_OUTPUT || cmd == GFX_RESIZE_OUTPUT;
      return on_channel(a1, [&](uint32_t ch) {
        return move(ch, reinterpret_cast<const gfx_move_t*>(a2), size, output);
      });
    }
    case GFX_SET_STRING:
      return each_layout(u1, [&](gobj_t& o) {
        // Objects of another kind keep their id, since there it indexes a different table.
        if ((o.type & 0xF000) == GOBJ_KIND_TEXT) o.id = u2;
      });
    case GFX_SET_BITMAP:
      return each_layout(u1, [&](gobj_t& o) {
        if ((o.type & 0xF000) == GOBJ_KIND_BITMAP) o.id = u2;
      });
    case GFX_SET_COLOR: {
      const auto* c = reinterpret_cast<const uint32_t*>(a2);
      if (!c) return -1;
      return each_layout(u1, [&](gobj_t& o) {
        // The first value goes to the high byte and the second to the low one, so 0x12 and 0x34
        // give 0x1234.
        if ((o.type & 0xF000) != GOBJ_KIND_BITMAP) o.color = (c[0] & 0xFF) << 8 | (c[1] & 0xFF);
      });
    }
    case GFX_SET_SUBKIND:
      // Replaces only bits 4 to 7, which draw_text_obj reads as the alignment; font, layer and
      // kind stay.
      return each_layout(u1, [&](gobj_t& o) { o.type = (o.type & ~0xF0u) | (u2 & 0xF0); });
    case GFX_SET_LAST: return each_layout(u1, [&](gobj_t& o) { o.last = u2; });
    case GFX_CLEAR_LAYERS:
      return on_channel(a1, [&](uint32_t ch) {
        layers_clear(ch);
        redraw_screen(ch);
        return 0;
      });
    case GFX_LAYER_OFF: return on_channel(a1, [&](uint32_t ch) { return layer_switch(ch, u2, 0); });
    case GFX_LAYER_ON: return on_channel(a1, [&](uint32_t ch) { return layer_switch(ch, u2, 1); });
    case GFX_LAYER_EMPTY: return on_channel(a1, [&](uint32_t ch) { return layer_empty(ch, u2); });
    case GFX_HIT_TEST:
      return on_channel(
          a1, [&](uint32_t ch) { return hit_test(ch, reinterpret_cast<const gfx_point_t*>(a2)); });
    case GFX_FLUSH: return update_osd();
    case GFX_BACKGROUND:
      st.background = static_cast<uint8_t>(u1);
      redraw_screen(0);
      return 0;
    case GFX_TRANSPARENT: osd_state.transparent = static_cast<uint8_t>(u1); return 0;
    case GFX_DOUBLE_BUFFER_ON:
      // Sets the two states only; the canvases are neither copied nor switched as they are by
      // GFX_DOUBLE_BUFFER.
      display(D1_SET, D1_PARAM_DOUBLE_BUFFER, 1);
      st.db_state = 1;
      return 0;
    case GFX_DOUBLE_BUFFER: return double_buffer(u1);
    case GFX_STR_WIDTH: {
      // The width is measured with the first font, whatever font an object uses.
      const osd_font_t* f = st.fonts && st.fonts->count ? st.fonts->fonts[0] : nullptr;
      const auto* t = reinterpret_cast<const char16_t*>(a1);
      return osd_str_width(f, t, 0x7FFFFFFF);
    }
    case GFX_ROTATE:
      return on_channel(
          a1, [&](uint32_t ch) { return rotate(ch, reinterpret_cast<const gfx_rotate_t*>(a2)); });
    case GFX_SAVE_BITMAP: return on_channel(a1, [&](uint32_t ch) { return save_bitmap(ch); });
    case GFX_GET_STRING: {
      auto* out = reinterpret_cast<const char16_t**>(a2);
      const char16_t* s = string_of(u1);
      // The caller gets an empty string rather than null for an unknown id, along with the result
      // -1.
      if (out) *out = s ? s : u"";
      return s ? 0 : -1;
    }
    case GFX_RESELECT: {
      uint32_t dual = 0;
      display(D1_GET, D1_PARAM_DUAL_OUTPUT, reinterpret_cast<uintptr_t>(&dual));
      if (!st.layout_count || u1 > 1 || st.ch[u1].layout < 0 || (u1 == 1 && !dual)) return -1;
      // Selects the same layout again, so that a changed size table takes effect on the OSD.
      select_layout(u1, static_cast<uint32_t>(st.ch[u1].layout));
      redraw_screen(u1);
      return 0;
    }
    default: return -1;
  }
}

int32_t gfx_op7(uintptr_t, uintptr_t) { return 0; }

}  // namespace

// Passing null takes the engine out again, as gfx_func tests the pointer on each call.
void gfx_set_engine(gfx_engine_fn fn) { engine = fn; }

const MW_MODULE_DESC gfx_graphics_desc{gfx_init, gfx_create, gfx_release, gfx_set,
                                       gfx_get,  gfx_func,   gfx_op7};
