// The GUI object engine behind the graphics module's object commands: layouts registered and
// selected per VOUT with their OSD sized through the display manager, the OSD buffers taken as
// the engine's canvases (a layout-sized canvas scaled into them when the sizes differ or the OSD
// is turned), the flush told to the display manager, and the commands spread into the engine's
// operations. One task at a time, like the engine.
#include <algorithm>
#include <cstring>

#include "appfw/amp_gfx.h"
#include "appfw/gblend.h"
#include "appfw/gengine.h"
#include "appfw/gres.h"
#include "appfw/gscale.h"
#include "kernel.h"
#include "mw/display.h"
#include "mw/mw_util.h"
#include "printk.h"
#include "sysmem.h"

namespace {

constexpr uint32_t ROWS_MAX = 1440;
constexpr uint32_t PARAM_HOLD = 0xB5008001, PARAM_TWO_COLOURS = 0xB500800B,
                   PARAM_SCRATCH = 0xB500800D;

struct work_canvas {
  void* block;
  uint32_t size;  // bytes of the block, kept while a new size fits
  uint8_t* rows[ROWS_MAX];
  osd_canvas_t c;
};

struct {
  uint32_t count;
  const GOBJ_LAYOUT* layouts;
  int32_t layout[2];              // -1 before the first selection
  uint8_t* rows[2][2][ROWS_MAX];  // line tables of the OSD buffers of each VOUT
  work_canvas work[2];
  work_canvas scratch;  // the largest layout's size, for content drawn scaled
  uint32_t db;          // double buffering of VOUT 0
  uint8_t clear;
  int32_t angle[2];
  int32_t rot_x[2], rot_y[2];
  uint32_t rot_mode[2];
  uint32_t osd_on[2];  // the outputs' state at the last update
} st;

int32_t display(uint32_t cmd, uintptr_t a1 = 0, uintptr_t a2 = 0) {
  return AMP_display_cmd(cmd, a1, a2);
}
template <class T>
uintptr_t addr(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}
uint32_t param(uint32_t id) {
  uint32_t v = 0;
  AMP_graphics_cmd(GFX_GET, id, addr(&v));
  return v;
}
bool has_vout1() {
  uint32_t dual = 0;
  display(D1_GET, D1_PARAM_DUAL_OUTPUT, addr(&dual));
  return dual != 0;
}

// The OSD pitch rule of the display manager: a multiple of 1024 below 1024, else of 32.
uint32_t round_osd(uint32_t w) { return d1_osd_pitch(w); }

// The OSD size of a VOUT showing a layout: the screen object's size, or with OSD scaling the
// display's size divided by the smallest whole factors that fit the largest OSD.
d1_size_t osd_size(uint32_t vout, const GOBJ& screen) {
  if (param(GFX_PARAM_OSD_SCALING) != 1) return {screen.w, screen.h};
  d1_size_t s{};
  display(D1_GET_OSD_SIZE, vout, addr(&s));
  if (!s.width || !s.height) return {screen.w, screen.h};
  const uint32_t mw = round_osd(std::max<uint32_t>(param(GFX_PARAM_MAX_WIDTH), 1));
  const uint32_t mh = std::max<uint32_t>(param(GFX_PARAM_MAX_HEIGHT), 1);
  uint32_t i = 1, j = 1;
  while (s.width / i > mw) ++i;
  while (s.height / j > mh) ++j;
  if (j > 1 && (j & 1)) ++j;
  return {s.width / i, s.height / j};
}

// A memory canvas (a VOUT's layout-sized drawing canvas, vout 2 the scratch canvas): kept and
// reused while the new size fits.
int32_t work_setup(uint32_t vout, uint32_t w, uint32_t h) {
  work_canvas& k = vout < 2 ? st.work[vout] : st.scratch;
  if (!w || !h || h > ROWS_MAX) {
    k.c = {};
    return 0;
  }
  const uint32_t size = w * h;
  if (size > k.size) {
    if (k.block) rel_mpl(HEAP_MPLID, k.block);
    k.block = nullptr;
    k.size = 0;
    k.c = {};
    if (pget_mpl(HEAP_MPLID, size, &k.block) != E_OK) {
      k.block = nullptr;
      return -1;
    }
    k.size = size;
    if (vout < 2)
      printk("@@@@@@ (VOUT-%d SW. Scalar) Remain HEAP_MPLID: %d @@@@@@", static_cast<int>(vout),
             static_cast<int>(mw_mpl_chk(HEAP_MPLID)));
  }
  auto* px = static_cast<uint8_t*>(k.block);
  for (uint32_t y = 0; y < h; ++y) k.rows[y] = px + y * w;
  std::memset(px, st.clear, size);
  k.c = {k.rows, static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
  return 0;
}

// Selects a layout for a VOUT: the OSD sized, its buffers made the engine's canvases.
int32_t select_layout(uint32_t vout, uint32_t index) {
  if (!st.layouts || index >= st.count || !st.layouts[index] || !st.layouts[index][0]) return -1;
  const GOBJ_LAYOUT layout = st.layouts[index];
  const GOBJ& screen = *layout[0];
  const d1_size_t size = osd_size(vout, screen);
  display(D1_SET_OSD_SIZE, vout, addr(&size));
  d1_osd_t o{};
  if (display(D1_GET_OSD_CONFIG, vout, addr(&o)) != 0 || !o.buf1 || !o.width || !o.height ||
      o.height > ROWS_MAX)
    return -1;
  osd_canvas_t buf[2]{};
  for (uint32_t b = 0; b < 2; ++b) {
    uint8_t* base = b ? o.buf2 : o.buf1;
    if (!base || (b && (vout || !st.db))) continue;
    for (uint32_t y = 0; y < o.height; ++y) st.rows[vout][b][y] = base + y * o.pitch;
    buf[b] = {st.rows[vout][b], static_cast<uint16_t>(o.width), static_cast<uint16_t>(o.height)};
  }
  st.layout[vout] = static_cast<int32_t>(index);
  const bool scaled = param(GFX_PARAM_OSD_SCALING) == 1 &&
                      (st.angle[vout] || o.width != screen.w || o.height != screen.h);
  work_setup(vout, scaled ? screen.w : 0, screen.h);
  if (gobj_engine_set_canvas(vout, layout, index, buf[0], buf[1]) != 0) return -1;
  gobj_engine_set_work(vout, st.work[vout].c);
  return 0;
}

// After a flush: the drawn buffer reaches the output (shown by a swap when double buffered).
void flushed(uint32_t vout, uint32_t swapped) {
  d1_osd_t o{};
  if (display(D1_GET_OSD_CONFIG, vout, addr(&o)) != 0 || !o.buf1) return;
  if (swapped) {
    display(D1_SWAP_OSD, vout);
    return;
  }
  clean_d_cache_region(o.buf1, o.height * o.pitch);
}

int32_t register_layouts(uint32_t count, const GOBJ_LAYOUT* layouts) {
  st.count = layouts ? count : 0;
  st.layouts = layouts;
  if (!st.count) return 0;
  const GOBJ_LAYOUT_SET set{st.count, st.layouts};
  const bool had0 = st.layout[0] >= 0, had1 = st.layout[1] >= 0;
  if (select_layout(0, 0) != 0) return -1;
  if (has_vout1()) {
    uint16_t w = 0, h = 0;
    const int32_t small = gobj_layout_smallest(set, &w, &h);
    if (small >= 0) select_layout(1, static_cast<uint32_t>(small));
  }
  if (param(PARAM_SCRATCH) == 1) {
    uint16_t w = 0, h = 0;
    gobj_layout_largest(set, &w, &h);
    work_setup(2, w, h);
    gobj_engine_set_scratch(st.scratch.c);
  }
  if (had0 || had1) gobj_engine_redraw();
  return 0;
}

int32_t load(const GOBJ_LOAD_REQ* req) {
  if (!req) return -1;
  int32_t rc = 0;
  if (req->source == GOBJ_SRC_MEMORY) {
    // Fonts are only read from their files: their records carry 32-bit file offsets.
    if (!req->data || (req->flags & 0x1000)) return -1;
    if (req->flags & 0x2000) {
      const auto* m = static_cast<const GOBJ_MEM_STRINGS*>(req->data);
      rc |= gres_strings_memory(m->count, m->languages);
    }
    if (req->flags & 0x4000) {
      const auto* m = static_cast<const GOBJ_MEM_BITMAPS*>(req->data);
      rc |= gres_bitmaps_memory(m->count, m->tables);
    }
    return rc ? -1 : 0;
  }
  const bool pack = req->source == GOBJ_SRC_PACK;
  if (req->source != GOBJ_SRC_ROM && !pack) return -1;
  if (req->flags & 0x1000) rc |= pack ? gobj_load_fonts_pack() : gobj_load_fonts_rom();
  if (req->flags & 0x2000) rc |= pack ? gobj_load_strings_pack() : gobj_load_strings_rom();
  if (req->flags & 0x4000) rc |= pack ? gobj_load_bitmaps_pack() : gobj_load_bitmaps_rom();
  return rc ? -1 : 0;
}

// Display pixels to layout pixels, a mirrored display measuring x from the right edge.
int32_t reshape_disp(const gfx_move_t* m, bool size) {
  if (!m || !m->a || !m->b || st.layout[0] < 0) return -1;
  d1_vout_t v{};
  display(D1_GET_VOUT_CONFIG, 0, addr(&v));
  if (!v.width || !v.height) return -1;
  uint16_t a[2] = {}, b[2] = {};
  for (uint32_t l = 0; l < std::min<uint32_t>(st.count, 2); ++l) {
    const GOBJ& screen = *st.layouts[l][0];
    const uint32_t fx = (uint32_t{screen.w} << 20) / v.width;
    const uint32_t fy = (uint32_t{screen.h} << 20) / v.height;
    uint32_t x = m->a[l];
    if (!size && v.mirror && m->object < gobj_layout_count(st.layouts[l]))
      x = v.width - x - st.layouts[l][m->object]->w;
    a[l] = static_cast<uint16_t>((uint64_t{fx} * x) >> 20);
    b[l] = static_cast<uint16_t>((uint64_t{fy} * m->b[l]) >> 20);
  }
  return size ? gobj_set_size(m->object, a, b) : gobj_set_pos(m->object, a, b);
}

int32_t double_buffer(uint32_t on) {
  if (st.db && !on) {
    if (gobj_engine_drawing() == 1 && st.layout[0] >= 0) {
      // Buffer 1 was being drawn: buffer 0 takes what is shown and goes on screen.
      d1_osd_t o{};
      display(D1_GET_OSD_CONFIG, 0, addr(&o));
      if (o.buf1 && o.buf2) std::memcpy(o.buf1, o.shown == 2 ? o.buf2 : o.buf1, o.height * o.pitch);
      if (o.shown == 2) display(D1_SWAP_OSD, 0);
    }
  } else if (!st.db && on) {
    for (uint32_t v = 0; v < 2; ++v)
      if (display(D1_VOUT_IS_VALID, v) < 0) {
        printk("Graphics: Double buffer is not supported");
        return -1;
      }
  }
  display(D1_SET, D1_PARAM_DOUBLE_BUFFER, on);
  st.db = on;
  // The OSD buffers are taken again: two of them now, or one.
  if (st.layout[0] >= 0) {
    d1_osd_t o{};
    display(D1_GET_OSD_CONFIG, 0, addr(&o));
    const d1_size_t size{o.width, o.height};
    if (on && !o.buf2) {
      // The display manager gives the second buffer with a new size: asked for another size
      // and then the same one again.
      const d1_size_t one{o.width + 1, o.height};
      display(D1_SET_OSD_SIZE, 0, addr(&one));
      display(D1_SET_OSD_SIZE, 0, addr(&size));
    }
    select_layout(0, static_cast<uint32_t>(st.layout[0]));
    gobj_engine_redraw();
  }
  return 0;
}

int32_t rotate(const gfx_rotate_t* r) {
  if (!r) return -1;
  int32_t a = r->angle % 360;
  if (a < 0) a += 360;
  a = a / 90 * 90;
  st.angle[0] = a;
  st.rot_mode[0] = r->mode;
  if (r->mode == 10) {
    st.rot_x[0] = static_cast<int32_t>(r->a);
    st.rot_y[0] = static_cast<int32_t>(r->b);
  }
  if (st.layout[0] >= 0) {
    select_layout(0, static_cast<uint32_t>(st.layout[0]));
    d1_osd_t o{};
    display(D1_GET_OSD_CONFIG, 0, addr(&o));
    if (r->mode != 10)
      gobj_rotation_offsets(a, r->mode, static_cast<int32_t>(o.width),
                            static_cast<int32_t>(o.height), static_cast<int32_t>(o.height),
                            static_cast<int32_t>(o.width), &st.rot_x[0], &st.rot_y[0]);
    gobj_engine_set_rotation(0, a, st.rot_x[0], st.rot_y[0]);
    gobj_engine_redraw();
  }
  display(D1_CLEAR_OSD, 0, st.clear);
  return 0;
}

// Runs an object command on the channel: 0 and 2 on VOUT 0, 1 nothing.
template <class F>
int32_t on_channel(uintptr_t ch, F op) {
  if (ch == 0 || ch == 2) return op();
  if (ch == 1) return 0;
  printk("Graphics implementation dose not support this channel, %d", static_cast<int>(ch));
  return -1;
}

}  // namespace

// Installed once per boot: the engine's records start afresh, and the blocks they named belonged
// to the previous run's memory, so they are forgotten, not freed.
void gobj_graphics_install() {
  std::memset(&st, 0, sizeof st);
  st.layout[0] = st.layout[1] = -1;
  gres_power_on();
  gobj_engine_reset();
  gblend_reset();
  gobj_engine_on_flush(flushed);
  gfx_set_engine(gobj_graphics_cmd);
}

GOBJ_LAYOUT gobj_cmd_layout(uint32_t index) {
  return st.layouts && index < st.count ? st.layouts[index] : nullptr;
}
int32_t gobj_cmd_vout_layout(uint32_t vout) { return vout < 2 ? st.layout[vout] : -1; }

int32_t gobj_graphics_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2) {
  const auto u1 = static_cast<uint32_t>(a1), u2 = static_cast<uint32_t>(a2);
  gobj_engine_hold(param(PARAM_HOLD));
  osd_state.two_colours = param(PARAM_TWO_COLOURS);
  switch (cmd) {
    case GFX_LOAD: return load(reinterpret_cast<const GOBJ_LOAD_REQ*>(a1));
    case GFX_REGISTER_LAYOUTS:
      return register_layouts(u1, reinterpret_cast<const GOBJ_LAYOUT*>(a2));
    case GFX_SET_LANGUAGE: return gobj_engine_set_language(u1);
    case 0xB500000A: {
      const auto* h = reinterpret_cast<const uint32_t*>(a1);
      if (!h || !st.count) return -1;
      for (uint32_t i = 0; i < st.count; ++i) st.layouts[i][0]->id = h[i];
      for (uint32_t v = 0; v < 2; ++v)
        if (st.layout[v] >= 0) {
          const GOBJ& s = *st.layouts[st.layout[v]][0];
          gres_set_vout_font(v, s.id, static_cast<char16_t>(s.colour));
          gobj_load_one_page(v, s.id, u' ');
        }
      gobj_engine_redraw();
      return 0;
    }
    case GFX_SELECT_LAYOUT:
    case GFX_RESELECT: {
      if (!st.count || u1 > 1 || (u1 == 1 && !has_vout1())) return -1;
      const bool first = st.layout[u1] < 0;
      if (cmd == GFX_RESELECT && first) return -1;
      const uint32_t index = cmd == GFX_RESELECT ? static_cast<uint32_t>(st.layout[u1]) : u2;
      if (select_layout(u1, index) != 0) return -1;
      if (!first) gobj_engine_redraw();
      return 0;
    }
    case GFX_SHOW: return on_channel(a1, [&] { return gobj_show(u2); });
    case GFX_HIDE: return on_channel(a1, [&] { return gobj_hide(u2); });
    case GFX_MOVE:
    case GFX_RESIZE:
      return on_channel(a1, [&] {
        const auto* m = reinterpret_cast<const gfx_move_t*>(a2);
        if (!m) return -1;
        return cmd == GFX_MOVE ? gobj_set_pos(m->object, m->a, m->b)
                               : gobj_set_size(m->object, m->a, m->b);
      });
    case GFX_MOVE_OUTPUT:
    case GFX_RESIZE_OUTPUT:
      return on_channel(a1, [&] {
        return reshape_disp(reinterpret_cast<const gfx_move_t*>(a2), cmd == GFX_RESIZE_OUTPUT);
      });
    case GFX_SET_STRING: return gobj_set_str(u1, u2);
    case 0xB5000011: {
      const auto* t = reinterpret_cast<const GOBJ_STR_TEXT*>(a2);
      return t ? gobj_str_text_set(u1, t->string, t->text) : -1;
    }
    case GFX_SET_BITMAP: return gobj_set_bmp(u1, u2);
    case GFX_SET_COLOR: {
      const auto* c = reinterpret_cast<const uint32_t*>(a2);
      return c ? gobj_set_color(u1, static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1])) : -1;
    }
    case GFX_SET_SUBKIND: return gobj_set_align(u1, u2);
    case GFX_SET_LAST: return gobj_set_extra(u1, u2);
    case GFX_CLEAR_LAYERS: return on_channel(a1, [&] { return gobj_hide_all(); });
    case GFX_LAYER_OFF: return on_channel(a1, [&] { return gobj_layer_show(u2, 0); });
    case GFX_LAYER_ON: return on_channel(a1, [&] { return gobj_layer_show(u2, 1); });
    case GFX_LAYER_EMPTY:
      return on_channel(a1, [&] {
        const GOBJ_LAYER* l = gobj_layer_list(0, u2);
        if (!l || st.layout[0] < 0) return -1;
        for (int32_t s = l->used - 1; s >= 0; --s)
          if (l->ids[s] >= 0) gobj_hide(static_cast<uint32_t>(l->ids[s]));
        gobj_layer_switch(0, u2, 1);
        gobj_engine_redraw();
        return 0;
      });
    case GFX_HIT_TEST:
      return on_channel(a1, [&] {
        const auto* p = reinterpret_cast<const gfx_point_t*>(a2);
        return p ? gobj_hit_test(p->x, p->y) : -1;
      });
    case GFX_FLUSH: {
      // An output that came on since the last update shows nothing yet: drawn whole.
      bool came_on = false;
      for (uint32_t v = 0; v < 2; ++v)
        came_on |= st.layout[v] >= 0 && !st.osd_on[v] && display(D1_CHECK_VOUT_STATE, v, 0x10) > 0;
      if (came_on) gobj_engine_redraw();
      const int32_t rc = gobj_update();
      for (uint32_t v = 0; v < 2; ++v) st.osd_on[v] = display(D1_CHECK_VOUT_STATE, v, 0x10) > 0;
      return rc;
    }
    case GFX_BACKGROUND: {
      st.clear = static_cast<uint8_t>(u1);
      gobj_engine_clear_colour(st.clear);
      // What is shown comes back over the new colour.
      gobj_listing_save(GOBJ_LISTINGS - 1);
      gobj_listing_restore(GOBJ_LISTINGS - 1);
      gobj_engine_redraw();
      return 0;
    }
    case GFX_TRANSPARENT: osd_state.transparent = static_cast<uint8_t>(u1); return 0;
    case GFX_DOUBLE_BUFFER_ON: return double_buffer(1);
    case GFX_DOUBLE_BUFFER: return double_buffer(u1);
    case GFX_STR_WIDTH: return gobj_get_str_width(u1, u2);
    case GFX_ROTATE:
      if (a1 == 1 && !param(GFX_PARAM_ROTATE_CH1)) {
        printk("Daul vout rotation is not supported!");
        return -1;
      }
      return on_channel(a1, [&] { return rotate(reinterpret_cast<const gfx_rotate_t*>(a2)); });
    case GFX_SAVE_BITMAP: {
      // The graphics module saves canvas 0 of the channel: the OSD buffer on screen.
      d1_osd_t o{};
      if (st.layout[0] >= 0 && display(D1_GET_OSD_CONFIG, 0, addr(&o)) == 0) {
        const uint32_t shown = st.db && o.shown == 2 ? 1 : 0;
        osd_state.canvas[0][0] = {st.rows[0][shown], static_cast<uint16_t>(o.width),
                                  static_cast<uint16_t>(o.height)};
      }
      return GFX_PASS;
    }
    case 0xB5000025: return gblend_config(u1, reinterpret_cast<const gblend_cfg_t*>(a2));
    case 0xB5000026: return gobj_gblend_buf_alloc(u1);
    case 0xB5000027: return gblend_draw(u1, reinterpret_cast<const gblend_draw_t*>(a2));
    case GFX_GET_STRING: {
      auto* out = reinterpret_cast<const char16_t**>(a2);
      const char16_t* s = gobj_get_str(u1);
      if (out) *out = s && *s ? s : u"";
      return s && *s ? 0 : -1;
    }
    default: return GFX_PASS;
  }
}
