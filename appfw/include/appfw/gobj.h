// The GUI object model: every icon, text and shape the applications show is a retained object,
// one record per object id in each layout (one layout per screen size). The records are the
// application's data, written in place when an object moves or changes its string, bitmap or
// colour. Rectangles are inclusive on both corners; the all-zero rectangle stands for "empty".
#pragma once
#include <cstddef>
#include <cstdint>

// One GUI object, 24 bytes, little-endian as the constant tables hold it.
struct GOBJ {
  uint16_t attr;    // bits 12-15 type, 8-11 layer, 4-7 alignment, 0-3 sub-kind
  uint16_t colour;  // c1 << 8 | c2; the substitute character on the screen object
  uint32_t id;      // string, bitmap, line width or default font height
  uint16_t x, y, w, h;
  uint32_t state;  // listed / saved bits, shape pen mode in bits 4-7
  uint32_t extra;  // bits 24-31 extra kind; sizes in per cent or shape parameters below
};
static_assert(sizeof(GOBJ) == 24);
static_assert(offsetof(GOBJ, id) == 4 && offsetof(GOBJ, x) == 8 && offsetof(GOBJ, state) == 16 &&
              offsetof(GOBJ, extra) == 20);

enum : uint16_t {
  GOBJ_TYPE_SCREEN = 0x1000,
  GOBJ_TYPE_TEXT = 0x2000,
  GOBJ_TYPE_BITMAP = 0x4000,
  GOBJ_TYPE_SHAPE = 0x8000,
};
inline constexpr uint16_t gobj_type(const GOBJ& o) { return o.attr & 0xF000; }
inline constexpr uint32_t gobj_layer(const GOBJ& o) { return (o.attr >> 8) & 0xF; }
inline constexpr uint32_t gobj_align(const GOBJ& o) { return (o.attr >> 4) & 0xF; }
inline constexpr uint32_t gobj_subkind(const GOBJ& o) { return o.attr & 0xF; }
inline constexpr uint32_t gobj_extra_kind(const GOBJ& o) { return o.extra >> 24; }

// Resource sources (the low attr nibble of the screen object and of bitmap objects).
enum : uint32_t { GOBJ_SRC_MEMORY = 1, GOBJ_SRC_PACK = 3, GOBJ_SRC_ROM = 4 };

inline constexpr uint32_t GOBJ_LAYERS = 8;
inline constexpr uint32_t GOBJ_OBJECTS = 428;  // ids of both built-in layouts

// A layout: object pointers by id, ended by a null pointer. A layout set: a count, then the
// layouts; layout i also selects bitmap table i.
using GOBJ_LAYOUT = GOBJ* const*;
struct GOBJ_LAYOUT_SET {
  uint32_t count;
  const GOBJ_LAYOUT* layouts;
};

// The two built-in layouts: 0 the panel (960 x 480), 1 the second output (360 x 240).
extern const GOBJ_LAYOUT_SET gobj_builtin_layouts;
GOBJ_LAYOUT gobj_builtin_layout(uint32_t index);
// Puts every record of the built-in layouts back to its stored contents.
void gobj_builtin_reset();
// Number of objects of a layout (up to the null pointer).
uint32_t gobj_layout_count(GOBJ_LAYOUT layout);

struct GOBJ_RECT {
  uint16_t x1, y1, x2, y2;
};
inline constexpr GOBJ_RECT gobj_rect_of(const GOBJ& o) {
  return {o.x, o.y, static_cast<uint16_t>(o.x + o.w - 1), static_cast<uint16_t>(o.y + o.h - 1)};
}

int32_t gobj_rect_width(const GOBJ_RECT& r);
int32_t gobj_rect_height(const GOBJ_RECT& r);
int32_t gobj_rect_contains(const GOBJ_RECT& outer, const GOBJ_RECT& inner);
int32_t gobj_rect_inside(const GOBJ_RECT& r, int32_t x, int32_t y);
int32_t gobj_rect_overlap(const GOBJ_RECT& a, const GOBJ_RECT& b);
int32_t gobj_rect_intersect(GOBJ_RECT* a, const GOBJ_RECT& b);
int32_t gobj_rect_union(GOBJ_RECT* a, const GOBJ_RECT& b);
void gobj_rect_shrink(GOBJ_RECT* r, int32_t n);
// Sine and cosine of any whole number of degrees in units of 1/1024; either output may be null.
void gobj_sincos_deg(int32_t deg, int32_t* sine, int32_t* cosine);
int32_t gobj_ustr_len(const char16_t* s);
// Copies at most n characters; the terminating 0 only when fewer than n preceded it.
void gobj_ustr_ncopy(char16_t* dst, const char16_t* src, int32_t n);
// Placement of content (w x h at natural size) inside the object's box, scaled by the extra
// word's percentages and placed by its alignment.
void gobj_align_in_box(const GOBJ& o, int32_t cw, int32_t ch, int32_t* x, int32_t* y, int32_t* w,
                       int32_t* h);
uint32_t gobj_gcd(uint32_t a, uint32_t b);

// The layout of a set whose screen object has the largest area (the first on a tie), and the one
// with the smallest; -1 when the set is empty.
int32_t gobj_layout_largest(const GOBJ_LAYOUT_SET& set, uint16_t* w, uint16_t* h);
int32_t gobj_layout_smallest(const GOBJ_LAYOUT_SET& set, uint16_t* w, uint16_t* h);

// ---- draw lists ----
// Per VOUT eight layers, each a list of up to 128 object ids in drawing order (-1 an emptied
// slot). An object listed on VOUT v has state bit 2 + v set in the record of the VOUT's layout.
inline constexpr uint32_t GOBJ_LAYER_SLOTS = 128;
struct GOBJ_LAYER {
  uint8_t on;
  int32_t ids[GOBJ_LAYER_SLOTS];
  int32_t used;     // slots in use, emptied ones included
  int32_t removed;  // slots emptied since the last compaction
  int32_t added;
};
constexpr uint32_t gobj_listed_bit(uint32_t vout) { return 1u << (2 + vout); }
// Set on objects listed when a VOUT's listing was saved.
constexpr uint32_t gobj_saved_bit(uint32_t vout) { return 1u << (3 + vout); }

// Gives a VOUT its layout and empty lists, all layers on.
void gobj_layers_init(uint32_t vout, GOBJ_LAYOUT layout);
// Another layout for a VOUT: the listed objects stay listed, now shown from the new layout.
void gobj_layers_relayout(uint32_t vout, GOBJ_LAYOUT layout);
// Hold on: lists are not compacted between flushes (and nothing is drawn until the update).
void gobj_layers_hold(uint32_t on);
const GOBJ_LAYER* gobj_layer_list(uint32_t vout, uint32_t layer);
// Lists an object on the layer: its slot; -1 when already listed, or when the layer is full even
// after compaction (a line says so).
int32_t gobj_layer_add(uint32_t vout, uint32_t layer, uint32_t id);
// Takes an object off: its former slot, -1 when not listed.
int32_t gobj_layer_remove(uint32_t vout, uint32_t layer, uint32_t id);
int32_t gobj_layer_find(uint32_t vout, uint32_t layer, uint32_t id);
void gobj_layers_compact(uint32_t vout);
// Turns a layer's drawing on or off; its list stays.
void gobj_layer_switch(uint32_t vout, uint32_t layer, uint32_t on);
void gobj_layers_clear(uint32_t vout);
