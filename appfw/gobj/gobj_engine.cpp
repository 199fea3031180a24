// The GUI object engine: dirty-rectangle redraw of the draw lists, copy mode to the second
// output and double buffering of the first.
#include "appfw/gengine.h"

#include <algorithm>
#include <cstring>

#include "appfw/gres.h"
#include "appfw/gscale.h"

namespace {

constexpr GOBJ_RECT EMPTY{0, 0, 0, 0};

// State of one output. VOUT 0 gathers its changes in dirty, the follower in copy_dirty, and
// gobj_update empties both. VOUT 1 is drawn into buf[0] alone; swapping concerns VOUT 0.
struct vout_t {
  GOBJ_LAYOUT layout;
  uint32_t index;
  osd_canvas_t buf[2];
  osd_canvas_t work;  // layout-sized drawing canvas scaled into the OSD; rows null: none
  GOBJ_RECT dirty, copy_dirty;
  // The lowest list position touched since the last update. A redraw starts there and repaints
  // everything above it inside the dirty rectangle, leaving the pixels of lower objects as they
  // are.
  uint32_t low_layer, low_slot;  // 8 and 128: nothing
  uint32_t changes, redraws;
  int32_t rotation, rot_x, rot_y;  // the turn of the OSD and its offsets
};

struct {
  vout_t v[2];
  // While nonzero, changes pile up until gobj_update is called; at zero each change is drawn at
  // once.
  uint32_t hold = 1;
  int32_t copy_mode = 0;
  uint8_t clear = 0;
  uint32_t drawing = 0;  // VOUT 0's drawing buffer
  uint32_t swaps = 0;
  gobj_flushed_fn flushed = nullptr;
  osd_canvas_t scratch{};  // content drawn at natural size before a scaled blit
  // Each listing is a row of object ids ended by -1, hence one element more than there are slots.
  int32_t saved[GOBJ_LISTINGS][GOBJ_LAYER_SLOTS + 1];
} st;

bool has_canvas(uint32_t v) { return st.v[v].layout && st.v[v].buf[0].rows; }
bool empty(const GOBJ_RECT& r) { return !r.x1 && !r.y1 && !r.x2 && !r.y2; }
// The canvas objects are drawn into: the layout-sized one when the OSD is scaled.
const osd_canvas_t& drawn_canvas(uint32_t v) {
  return st.v[v].work.rows ? st.v[v].work : st.v[v].buf[0];
}
GOBJ_RECT screen_of(const osd_canvas_t& c) {
  return {0, 0, static_cast<uint16_t>(c.width - 1), static_cast<uint16_t>(c.height - 1)};
}
GOBJ_RECT screen(uint32_t v) { return screen_of(drawn_canvas(v)); }
// The second output follows the first in copy mode 0 and once it has a layout and a buffer of its
// own.
bool slave_follows() { return st.copy_mode == 0 && has_canvas(1); }

// Compares layer first, then slot. From layer 3 slot 5, a change at layer 2 slot 9 moves the start
// to 2/9, one at 2/4 moves it to 2/4, and one at 3/0 leaves it there.
void lower(vout_t& v, uint32_t layer, uint32_t slot) {
  if (layer < v.low_layer) {
    v.low_layer = layer;
    v.low_slot = slot;
  } else if (layer == v.low_layer) {
    v.low_slot = std::min(v.low_slot, slot);
  }
}

void add_dirty(GOBJ_RECT* d, GOBJ_RECT r, uint32_t v) {
  // A rectangle wholly off the screen comes out of the intersection with its edges crossed, and
  // the test below drops it instead of joining it to the dirty area.
  gobj_rect_intersect(&r, screen(v));
  if (r.x1 <= r.x2 && r.y1 <= r.y2) gobj_rect_union(d, r);
}

// An object's rectangle changed on VOUT 0 (and in the follower's layout).
void invalidate_obj(uint32_t id, uint32_t layer, uint32_t slot) {
  // Needs the layout of VOUT 0, so callers check has_canvas(0) and the id first. An object without
  // width or height marks nothing.
  const GOBJ* o = st.v[0].layout[id];
  if (o->w && o->h) {
    add_dirty(&st.v[0].dirty, gobj_rect_of(*o), 0);
    lower(st.v[0], layer, slot);
    ++st.v[0].changes;
  }
  if (slave_follows()) {
    // The follower's layout has its own position and size for the same id, so its rectangle is
    // taken from there and not scaled from VOUT 0.
    const GOBJ* s = st.v[1].layout[id];
    if (s->w && s->h) {
      add_dirty(&st.v[1].copy_dirty, gobj_rect_of(*s), 1);
      lower(st.v[1], layer, slot);
    }
  }
  if (!st.hold) gobj_update();
}

// Every output's whole screen, from the bottom.
void redraw_screens() {
  for (uint32_t v = 0; v < 2; ++v) {
    if (!has_canvas(v) || (v == 1 && !slave_follows())) continue;
    add_dirty(v == 0 ? &st.v[0].dirty : &st.v[1].copy_dirty, screen(v), v);
    // Layer 0, slot 0 is also what makes redraw fill the area with the clear colour before it
    // draws the lists.
    lower(st.v[v], 0, 0);
    ++st.v[v].changes;
  }
  if (!st.hold) gobj_update();
}

// Points the shared drawing state at output v, clipped to the area to redraw. Run it before any
// object of that output is drawn, because the primitives and resource loads work from this state.
void select(uint32_t v, const GOBJ_RECT& clip) {
  const vout_t& k = st.v[v];
  osd_state.channel = v;
  osd_state.canvas[v][0] = k.work.rows ? k.work : k.buf[0];
  osd_state.canvas[v][1] = k.buf[1];
  // The work canvas is a single buffer, so its index is 0 even when the OSD behind it is double
  // buffered; st.drawing then picks the target of the scaling in redraw.
  osd_state.drawing[v] = static_cast<uint8_t>(v == 0 && !k.work.rows ? st.drawing : 0);
  osd_state.clip = {clip.x1, clip.y1, clip.x2, clip.y2};
  gres_set_vout_table(v, st.v[v].index);
}

void draw_shape(const GOBJ& o) {
  const auto c1 = static_cast<uint8_t>(o.colour >> 8), c2 = static_cast<uint8_t>(o.colour);
  // Bits 4 to 7 of the state choose the pen: 0x10 uses c2 for both colours, 0x20 keeps both but
  // clears the last member, and the rest keep both with it set.
  const uint32_t mode = o.state & 0xF0;
  const osd_style_t pen = mode == 0x10   ? osd_style_t{c2, c2, 0, 1}
                          : mode == 0x20 ? osd_style_t{c1, c2, 0, 0}
                                         : osd_style_t{c1, c2, 0, 1};
  osd_rect_t r{o.x, o.y, static_cast<uint16_t>(o.x + o.w - 1),
               static_cast<uint16_t>(o.y + o.h - 1)};
  // A shape has no resource, so its id field carries a size that is taken off both sides of the
  // height below. Height 40 and id 4 give (40 - 8) / 2 = 16.
  const auto w = static_cast<int32_t>(o.id);
  switch (gobj_subkind(o)) {
    case 1: {
      osd_style_t line = pen;
      line.flags = 0;
      osd_draw_rect_frame(&r, &line, o.id);
      break;
    }
    case 5: osd_draw_rect_frame(&r, &pen, o.id); break;
    case 2:
    case 3:
    case 4: osd_draw_round_rect(&r, &pen, w, std::max((o.h - 2 * w) / 2, 0)); break;
    case 6:
      // Drawn when the extra word is of kind 3 and its low 24 bits are not zero; those bits
      // replace the value otherwise worked out from the height.
      if (gobj_extra_kind(o) == 3 && (o.extra & 0xFFFFFF))
        osd_draw_round_rect(&r, &pen, w, static_cast<int32_t>(o.extra & 0xFFFFFF));
      break;
    // The arc is centred in the box. Two 12-bit values are packed in the extra word: low 24 bits
    // of 0x05A02D give 0x02D (45) first and 0x05A (90) second.
    case 7:
      if (gobj_extra_kind(o) == 4)
        osd_draw_arc(o.x + o.w / 2, o.y + o.h / 2, std::max((o.h - 2 * w) / 2, 1),
                     static_cast<int32_t>(o.extra & 0xFFF),
                     static_cast<int32_t>((o.extra >> 12) & 0xFFF), &pen, w);
      break;
    default: break;
  }
}

// Text and bitmaps of extra kind 2 (and kind 1 while the OSD is scaled and double buffered) are
// drawn at their natural size into the scratch canvas and blitted, scaled, into their box: the
// whole box for kind 2, the extra word's percentages placed by the alignment for kind 1. Pixels of
// the transparent index are not written. False when the object is drawn directly.
bool draw_scaled(uint32_t v, const GOBJ& o) {
  const osd_canvas_t& s = st.scratch;
  const uint16_t type = gobj_type(o);
  const uint32_t kind = gobj_extra_kind(o);
  if (!s.rows || (type != GOBJ_TYPE_TEXT && type != GOBJ_TYPE_BITMAP)) return false;
  // Kind 1 needs both a work canvas on this output and a second buffer on VOUT 0; without either
  // the object is drawn directly at its natural size.
  if (kind != 2 && !(kind == 1 && st.v[v].work.rows && st.v[0].buf[1].rows)) return false;
  int32_t cw = 0, ch = 0;
  // The natural size is the bitmap's own, or for text the string's width by one line of the font.
  if (type == GOBJ_TYPE_BITMAP) {
    const osd_bitmap_t* b =
        gobj_subkind(o) == GOBJ_SRC_MEMORY ? gres_mem_bmp(v, o.id) : gobj_load_one_bmp(v, o.id);
    if (b) cw = b->width, ch = b->height;
  } else if (gobj_load_str_pages(v, o.id, 0) && gobj_get_font(v)) {
    cw = gobj_get_str_width(o.id, v);
    ch = gobj_get_font(v)->head[3];
  }
  cw = std::min<int32_t>(cw, s.width);
  ch = std::min<int32_t>(ch, s.height);
  // Nothing to draw still counts as handled. Returning false here would make draw_obj draw the
  // object a second way, unscaled.
  if (cw <= 0 || ch <= 0) return true;
  const uint8_t key = osd_state.transparent;
  // Filling with the transparent index marks the pixels the content does not touch, and the blit
  // skips them.
  for (int32_t y = 0; y < ch; ++y) std::memset(s.rows[y], key, static_cast<size_t>(cw));
  // The canvas, buffer index and clip are turned to the scratch canvas for one call of
  // gobj_draw_content. They must be put back before the blit, which takes its target from the same
  // state.
  const osd_canvas_t saved = osd_state.canvas[v][0];
  const uint8_t drawing = osd_state.drawing[v];
  const osd_rect_t clip = osd_state.clip;
  // A copy, so the layout keeps its values. The box moves to the origin at natural size, and the
  // extra word is cleared because the scaling is done here.
  GOBJ n = o;
  n.x = n.y = 0;
  n.w = static_cast<uint16_t>(cw);
  n.h = static_cast<uint16_t>(ch);
  n.extra = 0;
  osd_state.canvas[v][0] = s;
  osd_state.drawing[v] = 0;
  osd_state.clip = {0, 0, static_cast<uint16_t>(cw - 1), static_cast<uint16_t>(ch - 1)};
  gobj_draw_content(v, n);
  osd_state.canvas[v][0] = saved;
  osd_state.drawing[v] = drawing;
  osd_state.clip = clip;
  int32_t x = o.x, y = o.y, w = o.w, h = o.h;
  if (kind == 1) gobj_align_in_box(o, cw, ch, &x, &y, &w, &h);
  // Entry i says how often source column or row i is written: 2 doubles it, 0 drops it. If either
  // table can't be made, the object is left undrawn but counts as handled.
  static int8_t col[1920], row[1920];
  if (gobj_repeat_table(cw, w, col) || gobj_repeat_table(ch, h, row)) return true;
  // Taken after the state was put back, so this is the output's own canvas and the buffer being
  // drawn, not the scratch.
  const osd_canvas_t& d = osd_state.canvas[v][drawing & 1];
  int32_t Y = y;
  for (int32_t sy = 0; sy < ch; ++sy)
    for (int32_t ry = 0; ry < row[sy]; ++ry, ++Y) {
      // A row outside the clip is skipped while Y still advances in the loop header, so the rows
      // after it keep their places.
      if (Y < clip.y1 || Y > clip.y2) continue;
      int32_t X = x;
      for (int32_t sx = 0; sx < cw; ++sx)
        for (int32_t rx = 0; rx < col[sx]; ++rx, ++X)
          if (X >= clip.x1 && X <= clip.x2 && s.rows[sy][sx] != key) d.rows[Y][X] = s.rows[sy][sx];
    }
  return true;
}

void draw_obj(uint32_t v, const GOBJ& o) {
  if (draw_scaled(v, o)) return;
  if (gobj_type(o) == GOBJ_TYPE_SHAPE) {
    // draw_shape relies on the shared clip, so it is narrowed to the box here. It must be
    // restored, since the next objects of the same redraw use it too.
    const osd_rect_t saved = osd_state.clip;
    osd_state.clip = {std::max(saved.x1, o.x), std::max(saved.y1, o.y),
                      std::min<uint16_t>(saved.x2, static_cast<uint16_t>(o.x + o.w - 1)),
                      std::min<uint16_t>(saved.y2, static_cast<uint16_t>(o.y + o.h - 1))};
    if (osd_state.clip.x1 <= osd_state.clip.x2 && osd_state.clip.y1 <= osd_state.clip.y2)
      draw_shape(o);
    osd_state.clip = saved;
    return;
  }
  gobj_draw_content(v, o);
}

// Redraws VOUT v over `clip` from the lists of VOUT 0; the area of the OSD that changed.
GOBJ_RECT redraw(uint32_t v, const GOBJ_RECT& clip) {
  vout_t& k = st.v[v];
  select(v, clip);
  // The background is painted when the redraw starts at the very bottom. Starting higher, the
  // objects below are still on the canvas and a fill would wipe them out.
  if (k.low_layer == 0 && k.low_slot == 0)
    osd_fill_rect(clip.x1, clip.x2, clip.y1, clip.y2, st.clear);
  for (uint32_t layer = k.low_layer; layer < GOBJ_LAYERS; ++layer) {
    const GOBJ_LAYER* l = gobj_layer_list(0, layer);
    if (!l->on) continue;
    // The starting slot counts in the lowest layer alone; each layer above is drawn from its first
    // slot, since all of it lies over the change.
    for (int32_t s = layer == k.low_layer ? static_cast<int32_t>(k.low_slot) : 0; s < l->used;
         ++s) {
      // A negative id is a hole left in the list, not its end.
      if (l->ids[s] < 0) continue;
      // The ids come from the lists of VOUT 0, but position, size and content come from this
      // output's own layout.
      const GOBJ& o = *k.layout[l->ids[s]];
      if (o.w && o.h && gobj_rect_overlap(gobj_rect_of(o), clip)) draw_obj(v, o);
    }
  }
  ++k.redraws;
  if (!k.work.rows) return clip;
  // With a work canvas the clip is in layout coordinates. The scaler reports the area it touched
  // in OSD coordinates, which copy_buffers needs.
  GOBJ_RECT out = clip;
  const osd_canvas_t& dst = k.buf[v == 0 ? st.drawing : 0];
  if (k.rotation) {
    // The turned picture lands elsewhere: the whole OSD counts as changed.
    const bool across = k.rotation == 90 || k.rotation == 270;
    // A quarter turn swaps the sides: for a 1280 by 720 OSD the unturned picture is passed as 720
    // wide and 1280 high.
    gobj_scale_turned(k.work, clip, dst, across ? dst.height : dst.width,
                      across ? dst.width : dst.height, k.rotation, k.rot_x, k.rot_y,
                      osd_state.transparent);
    return screen_of(dst);
  }
  gobj_scale_periodic(k.work, clip, dst, &out);
  return out;
}

// Copies a rectangle between VOUT 0's buffers, x rounded out to whole 4-pixel words.
void copy_buffers(uint32_t from, const GOBJ_RECT& r) {
  const osd_canvas_t& s = st.v[0].buf[from];
  const osd_canvas_t& d = st.v[0].buf[from ^ 1];
  // One byte per pixel: columns 5 to 9 become 4 to 11, eight bytes a row. The right end is held to
  // the last column.
  const uint32_t x1 = r.x1 & ~3u, x2 = std::min<uint32_t>(r.x2 | 3u, s.width - 1);
  for (uint32_t y = r.y1; y <= r.y2; ++y) std::memcpy(d.rows[y] + x1, s.rows[y] + x1, x2 - x1 + 1);
}

}  // namespace

void gobj_engine_reset() {
  st.v[0] = st.v[1] = {};
  for (vout_t& v : st.v) {
    // Zero would mean a change at the very bottom, so the position is set past the last layer and
    // slot, where lower() accepts any real one.
    v.low_layer = GOBJ_LAYERS;
    v.low_slot = GOBJ_LAYER_SLOTS;
  }
  st.hold = 1;
  st.copy_mode = 0;
  st.clear = 0;
  st.drawing = 0;
  st.swaps = 0;
  st.flushed = nullptr;
  st.scratch = {};
  // An empty listing needs its -1 at the front; a zero there would read as object 0.
  for (auto& l : st.saved) l[0] = -1;
  gobj_layers_hold(1);
}

// Sets up an output or changes its layout and buffers. It marks nothing for redraw, so a caller
// changing the layout of a running output follows with gobj_engine_redraw.
int32_t gobj_engine_set_canvas(uint32_t vout, GOBJ_LAYOUT layout, uint32_t index,
                               const osd_canvas_t& buf0, const osd_canvas_t& buf1) {
  if (vout > 1 || !layout || !layout[0] || !buf0.rows) return -1;
  vout_t& v = st.v[vout];
  // Another layout on a VOUT already set up keeps what is listed, shown from the new layout.
  if (vout == 0) {
    if (v.layout) gobj_layers_relayout(0, layout);
    else gobj_layers_init(0, layout);
  }
  // Double buffering draws into buffer 1 first, buffer 0 holding what is shown.
  if (vout == 0 && (!v.buf[1].rows || !buf1.rows)) st.drawing = buf1.rows ? 1 : 0;
  v.layout = layout;
  v.index = index;
  v.buf[0] = buf0;
  v.buf[1] = buf1;
  // Object 0 of a layout carries the output's text settings: its id selects the font and its
  // colour field holds a character. The page with the space is loaded straight away.
  const GOBJ& s = *layout[0];
  gres_set_vout_font(vout, s.id, static_cast<char16_t>(s.colour));
  gobj_load_one_page(vout, s.id, u' ');
  return 0;
}

// A canvas with null rows turns scaling off. The work canvas also sets the screen limits for dirty
// rectangles, so redraw everything after changing it.
int32_t gobj_engine_set_work(uint32_t vout, const osd_canvas_t& work) {
  if (vout > 1) return -1;
  st.v[vout].work = work;
  return 0;
}

// The function is called by gobj_update once for each output drawn, after the buffers have changed
// roles. Its second argument is true for VOUT 0 with double buffering.
void gobj_engine_on_flush(gobj_flushed_fn fn) { st.flushed = fn; }
void gobj_engine_set_scratch(const osd_canvas_t& scratch) { st.scratch = scratch; }

int32_t gobj_engine_set_rotation(uint32_t vout, int32_t rotation, int32_t x, int32_t y) {
  // Leaves 0, 90, 180 and 270; 360 and negative turns are refused. The turn takes effect through
  // the scaler, so it needs a work canvas.
  if (vout > 1 || rotation % 90 || rotation < 0 || rotation >= 360) return -1;
  st.v[vout].rotation = rotation;
  st.v[vout].rot_x = x;
  st.v[vout].rot_y = y;
  return 0;
}

void gobj_engine_redraw() { redraw_screens(); }

// Flattens the layers, bottom to top, into one listing of at most GOBJ_LAYER_SLOTS ids. Which
// layer an object was in is not stored, because gobj_show finds it from the object.
int32_t gobj_listing_save(uint32_t slot) {
  if (slot >= GOBJ_LISTINGS) return -1;
  int32_t* out = st.saved[slot];
  uint32_t n = 0;
  for (uint32_t layer = 0; layer < GOBJ_LAYERS; ++layer) {
    const GOBJ_LAYER* l = gobj_layer_list(0, layer);
    for (int32_t s = 0; s < l->used && n < GOBJ_LAYER_SLOTS; ++s) {
      if (l->ids[s] < 0) continue;
      out[n++] = l->ids[s];
      // The mark makes gobj_hide keep the object's bitmap, since the listing may show it again.
      if (st.v[0].layout) st.v[0].layout[l->ids[s]]->state |= gobj_saved_bit(0);
    }
  }
  out[n] = -1;
  return 0;
}

// Shows the ids in their saved order. With the hold at zero each one is a redraw of its own, so
// hold the engine around this call to get a single one.
int32_t gobj_listing_restore(uint32_t slot) {
  if (slot >= GOBJ_LISTINGS) return -1;
  gobj_hide_all();
  for (const int32_t* id = st.saved[slot]; *id >= 0; ++id) gobj_show(static_cast<uint32_t>(*id));
  return 0;
}

const int32_t* gobj_listing(uint32_t slot) {
  return slot < GOBJ_LISTINGS ? st.saved[slot] : nullptr;
}

// Clearing the hold does not itself call gobj_update; pending changes wait for that call or for
// the next change.
void gobj_engine_hold(uint32_t on) {
  st.hold = on;
  gobj_layers_hold(on);
}
void gobj_engine_copy_mode(int32_t mode) { st.copy_mode = mode; }
void gobj_engine_clear_colour(uint8_t colour) { st.clear = colour; }
uint32_t gobj_engine_drawing() { return st.drawing; }
uint32_t gobj_engine_redraws(uint32_t vout) { return vout < 2 ? st.v[vout].redraws : 0; }
uint32_t gobj_engine_swaps() { return st.swaps; }

int32_t gobj_show(uint32_t id) {
  // No canvas or an id beyond the layout is quietly ignored with 0; -1 means that the object could
  // not be listed.
  if (!has_canvas(0) || id >= gobj_layout_count(st.v[0].layout)) return 0;
  const GOBJ& o = *st.v[0].layout[id];
  const uint32_t layer = gobj_layer(o);
  const int32_t slot = gobj_layer_add(0, layer, id);
  if (slot < 0) return -1;
  // The slot lets the redraw begin at this object. In a layer that is switched off the object is
  // just listed, and gobj_layer_show paints it later.
  if (gobj_layer_list(0, layer)->on) invalidate_obj(id, layer, static_cast<uint32_t>(slot));
  return 0;
}

int32_t gobj_hide(uint32_t id) {
  if (!has_canvas(0) || id >= gobj_layout_count(st.v[0].layout)) return 0;
  const GOBJ& o = *st.v[0].layout[id];
  if (gobj_layer_remove(0, gobj_layer(o), id) < 0) return -1;
  // What lay under the object must be painted again, so the redraw starts from the bottom rather
  // than from its old slot.
  invalidate_obj(id, 0, 0);
  // Alignment 3 is off the grid and draws at the top left; here it also marks a bitmap to be
  // released once hidden, on each output, unless a listing has saved it.
  if (gobj_type(o) == GOBJ_TYPE_BITMAP && gobj_align(o) == 3 && !(o.state & gobj_saved_bit(0)))
    for (uint32_t v = 0; v < 2; ++v)
      if (has_canvas(v)) {
        gres_set_vout_table(v, st.v[v].index);
        gobj_bmp_release(v, o.id);
      }
  return 0;
}

namespace {

// Writes a field of the object in every layout and redraws its rectangle where it is shown.
template <class F>
int32_t each_layout(uint32_t id, F set) {
  // Unlike gobj_show, a bad id is an error here. A setter that skips an object of the wrong type
  // still returns 0.
  if (!has_canvas(0) || id >= gobj_layout_count(st.v[0].layout)) return -1;
  for (const vout_t& v : st.v)
    if (v.layout && id < gobj_layout_count(v.layout)) set(*v.layout[id]);
  const GOBJ& o = *st.v[0].layout[id];
  // The old content has to be erased as well, hence the redraw from the bottom.
  if (o.state & gobj_listed_bit(0)) invalidate_obj(id, 0, 0);
  return 0;
}

// Moves or resizes: hidden, written, shown again.
int32_t reshape(uint32_t id, const uint16_t* a, const uint16_t* b, bool size) {
  if (!has_canvas(0) || !a || !b || id >= gobj_layout_count(st.v[0].layout)) return -1;
  const bool shown = st.v[0].layout[id]->state & gobj_listed_bit(0);
  // Hiding marks the old rectangle and showing marks the new one. Writing the fields before the
  // hide would leave the old picture on the screen.
  if (shown) gobj_hide(id);
  for (uint32_t l = 0; l < 2; ++l) {
    if (!st.v[l].layout) continue;
    GOBJ& o = *st.v[l].layout[id];
    (size ? o.w : o.x) = a[l];
    (size ? o.h : o.y) = b[l];
  }
  if (shown) gobj_show(id);
  return 0;
}

}  // namespace

int32_t gobj_set_size(uint32_t id, const uint16_t* ws, const uint16_t* hs) {
  return reshape(id, ws, hs, true);
}

int32_t gobj_set_str(uint32_t id, uint32_t string) {
  return each_layout(id, [&](GOBJ& o) {
    if (gobj_type(o) == GOBJ_TYPE_TEXT) o.id = string;
  });
}

int32_t gobj_set_bmp(uint32_t id, uint32_t bitmap) {
  return each_layout(id, [&](GOBJ& o) {
    if (gobj_type(o) == GOBJ_TYPE_BITMAP) o.id = bitmap;
  });
}

int32_t gobj_set_color(uint32_t id, uint8_t c1, uint8_t c2) {
  return each_layout(id, [&](GOBJ& o) {
    if (gobj_type(o) != GOBJ_TYPE_BITMAP) o.colour = static_cast<uint16_t>(c1 << 8 | c2);
  });
}

int32_t gobj_set_align(uint32_t id, uint32_t value) {
  // Bits 4 to 7 of the value are used in place, unshifted: attr 0x1253 with value 0x70 becomes
  // 0x1273.
  return each_layout(
      id, [&](GOBJ& o) { o.attr = static_cast<uint16_t>((o.attr & ~0xF0u) | (value & 0xF0)); });
}

int32_t gobj_set_extra(uint32_t id, uint32_t value) {
  return each_layout(id, [&](GOBJ& o) { o.extra = value; });
}

int32_t gobj_engine_set_language(uint32_t language) {
  if (gobj_set_language(language) != 0) return -1;
  // Any text may have changed with the language, so the whole of each output is drawn again. A
  // refused language leaves the screen alone.
  redraw_screens();
  return 0;
}

int32_t gobj_hide_all() {
  if (!has_canvas(0)) return 0;
  gobj_layers_clear(0);
  redraw_screens();
  return 0;
}

int32_t gobj_layer_show(uint32_t layer, uint32_t on) {
  const GOBJ_LAYER* l = gobj_layer_list(0, layer);
  // Asking for the state the layer is already in returns -1 and redraws nothing; any nonzero value
  // counts as on.
  if (!l || l->on == (on ? 1 : 0)) return -1;
  gobj_layer_switch(0, layer, on);
  redraw_screens();
  return 0;
}

int32_t gobj_hit_test(uint32_t x, uint32_t y) {
  if (!has_canvas(0)) return -1;
  // Walks layers and slots in the reverse of the drawing order, so the first box containing the
  // point belongs to the topmost object. Coordinates are those of VOUT 0's layout, before scaling
  // or turning.
  for (int32_t layer = GOBJ_LAYERS - 1; layer >= 0; --layer) {
    const GOBJ_LAYER* l = gobj_layer_list(0, static_cast<uint32_t>(layer));
    if (!l->on) continue;
    for (int32_t s = l->used - 1; s >= 0; --s) {
      if (l->ids[s] < 0) continue;
      const GOBJ& o = *st.v[0].layout[l->ids[s]];
      if (o.w && o.h &&
          gobj_rect_inside(gobj_rect_of(o), static_cast<int32_t>(x), static_cast<int32_t>(y)))
        return l->ids[s];
    }
  }
  return -1;
}

int32_t gobj_set_pos(uint32_t id, const uint16_t* xs, const uint16_t* ys) {
  return reshape(id, xs, ys, false);
}

// Draws what has gathered, swaps VOUT 0's buffers, then clears the marks. It runs whatever the
// hold says, which is how held changes reach the screen.
int32_t gobj_update() {
  bool draw[2] = {};
  for (uint32_t v = 0; v < 2; ++v) {
    if (!has_canvas(v)) continue;
    const vout_t& k = st.v[v];
    draw[v] = v == 0 ? !empty(k.dirty) && k.changes : slave_follows() && !empty(k.copy_dirty);
  }
  GOBJ_RECT changed{};
  // Both redraws come before the swap, because redraw picks VOUT 0's target by st.drawing.
  if (draw[0]) changed = redraw(0, st.v[0].dirty);
  if (draw[1]) redraw(1, st.v[1].copy_dirty);
  if (draw[0] && st.v[0].buf[1].rows) {
    // The buffer just drawn goes on screen; the other one catches up on the changed area.
    const uint32_t shown = st.drawing;
    st.drawing ^= 1;
    ++st.swaps;
    if (gobj_rect_width(changed) >= 2) copy_buffers(shown, changed);
  }
  // Has to follow the redraws, which walk the lists by the slot positions noted when the changes
  // were made.
  if (draw[0] || draw[1]) gobj_layers_compact(0);
  for (uint32_t v = 0; v < 2; ++v)
    if (draw[v] && st.flushed) st.flushed(v, v == 0 && st.v[0].buf[1].rows);
  // The marks of both outputs are dropped, including those of an output that was not drawn.
  for (vout_t& k : st.v) {
    k.dirty = k.copy_dirty = EMPTY;
    k.changes = 0;
    k.low_layer = GOBJ_LAYERS;
    k.low_slot = GOBJ_LAYER_SLOTS;
  }
  return 0;
}
