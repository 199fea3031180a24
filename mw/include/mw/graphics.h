// The graphics (OSD) manager (module 0xB5): the GUI's layouts of objects on eight layers per
// channel, shown, hidden, moved and recoloured, drawn into canvases and flushed into the display
// manager's OSD buffers (double-buffered when asked), hit tests, rotation, and the OSD saved as
// an 8-bit palette BMP file. Reached through `AMP_graphics_cmd` once `gfx_graphics_desc` is
// installed; it reaches the display manager through its command words only.
#pragma once
#include <cstdint>

#include "mw/mw.h"
#include "mw/osd_draw.h"

inline constexpr uint32_t GFX_LAYERS = 8;
inline constexpr uint32_t GFX_LAYER_OBJECTS = 128;

// A GUI object as the graphics manager sees it. The type word: bits 12-15 the kind, 8-11 the
// layer, 4-7 a sub-kind (text alignment), 0-3 a font or bitmap source. Flags: bit 2 + channel
// shown on that channel, bit 3 + channel a second per-channel state.
struct gobj_t {
  uint32_t type;
  uint32_t color;  // first colour index << 8 | second
  uint32_t id;     // string id, bitmap id or font value
  uint16_t x, y, width, height;
  uint32_t flags;
  uint32_t last;
};
enum : uint32_t { GOBJ_KIND_BOX = 0x1000, GOBJ_KIND_TEXT = 0x2000, GOBJ_KIND_BITMAP = 0x4000 };
constexpr uint32_t gobj_shown_bit(uint32_t ch) { return 1u << (2 + ch); }

// A layout: its objects by id; object 0 is its canvas and gives the canvas size.
struct gfx_layout_t {
  uint32_t count;
  gobj_t* const* objs;
};

// Resources handed by the caller (source 1 of 0xB5000007): fonts, string tables by language
// (each an array of UTF-16 strings by id), bitmaps by id.
struct gfx_fonts_t {
  uint32_t count;
  const osd_font_t* const* fonts;
};
struct gfx_strings_t {
  uint32_t count;  // languages
  const char16_t* const* const* tables;
  uint32_t ids;  // strings in each table
};
struct gfx_bitmaps_t {
  uint32_t count;
  const osd_bitmap_t* const* bitmaps;
};
struct gfx_load_t {
  uint32_t flags;   // 0x1000 fonts, 0x2000 strings, 0x4000 bitmaps
  uint32_t source;  // 1 the caller's tables
  const gfx_fonts_t* fonts;
  const gfx_strings_t* strings;
  const gfx_bitmaps_t* bitmaps;
};

struct gfx_move_t {
  uint32_t object;
  const uint16_t* a;  // x or width, one per layout
  const uint16_t* b;  // y or height
};
struct gfx_point_t {
  uint32_t x, y;
};
struct gfx_rotate_t {
  int32_t angle;
  uint32_t mode, a, b;
};

enum : uint32_t {
  GFX_INSTALL = 0xB5000001,
  GFX_SET = 0xB5000004,
  GFX_GET = 0xB5000005,
  GFX_LOAD = 0xB5000007,
  GFX_REGISTER_LAYOUTS = 0xB5000008,
  GFX_SET_LANGUAGE = 0xB5000009,
  GFX_SELECT_LAYOUT = 0xB500000B,
  GFX_SHOW = 0xB500000C,
  GFX_HIDE = 0xB500000D,
  GFX_MOVE = 0xB500000E,
  GFX_RESIZE = 0xB500000F,
  GFX_SET_STRING = 0xB5000010,
  GFX_SET_BITMAP = 0xB5000012,
  GFX_SET_COLOR = 0xB5000013,
  GFX_CLEAR_LAYERS = 0xB5000014,
  GFX_LAYER_OFF = 0xB5000015,
  GFX_LAYER_ON = 0xB5000016,
  GFX_LAYER_EMPTY = 0xB5000017,
  GFX_HIT_TEST = 0xB5000018,
  GFX_FLUSH = 0xB5000019,
  GFX_BACKGROUND = 0xB500001A,
  GFX_TRANSPARENT = 0xB500001B,
  GFX_DOUBLE_BUFFER_ON = 0xB500001C,
  GFX_DOUBLE_BUFFER = 0xB500001D,
  GFX_STR_WIDTH = 0xB500001E,
  GFX_MOVE_OUTPUT = 0xB500001F,
  GFX_RESIZE_OUTPUT = 0xB5000020,
  GFX_SET_SUBKIND = 0xB5000021,
  GFX_SET_LAST = 0xB5000022,
  GFX_ROTATE = 0xB5000023,
  GFX_SAVE_BITMAP = 0xB5000024,
  GFX_GET_STRING = 0xB5000028,
  GFX_RESELECT = 0xB5000029,
};
// Parameters 0xB5008001 + n.
enum : uint32_t {
  GFX_PARAM_DOUBLE_BUFFER = 0xB5008005,
  GFX_PARAM_RESOURCE_DIR = 0xB5008006,
  GFX_PARAM_OSD_SCALING = 0xB5008007,
  GFX_PARAM_MAX_WIDTH = 0xB5008009,
  GFX_PARAM_MAX_HEIGHT = 0xB500800A,
  GFX_PARAM_ROTATE_CH1 = 0xB500800C,
};

extern const MW_MODULE_DESC gfx_graphics_desc;

// The GUI object engine above the middleware takes over the object commands (0xB5000007 to
// 0xB5000029) by installing its command function here; null gives them back to the small library
// above. An engine answers `GFX_PASS` for a command it leaves to this module.
inline constexpr int32_t GFX_PASS = 0x7FFFFFFF;
using gfx_engine_fn = int32_t (*)(uint32_t cmd, uintptr_t a1, uintptr_t a2);
void gfx_set_engine(gfx_engine_fn fn);
