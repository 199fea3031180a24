// The GUI object engine: objects shown on VOUT 0's draw lists are redrawn into the VOUT's canvas
// at the flush, only those overlapping the changed area, bottom layer first, from the lowest
// changed layer and slot on. In copy mode 0 VOUT 1 shows the same objects from its own layout,
// drawn from VOUT 0's lists over the same objects' rectangles in its layout. VOUT 0's canvas may
// have two buffers: the flush draws into one, swaps, and copies the changed area into the other
// so that both stay equal. The engine takes no lock: one task at a time.
#pragma once
#include <cstdint>

#include "appfw/gobj.h"
#include "mw/osd_draw.h"

// Forgets the canvases and lists; hold on, copy mode 0, clear colour 0.
void gobj_engine_reset();
// A VOUT's canvas (buffer 1's rows null for a single buffer) and the layout it shows (index into
// the bitmap tables too); its default font from the layout's screen object.
int32_t gobj_engine_set_canvas(uint32_t vout, GOBJ_LAYOUT layout, uint32_t index,
                               const osd_canvas_t& buf0, const osd_canvas_t& buf1);
// With a layout-sized canvas the VOUT's objects are drawn there and the changed area is scaled
// into its OSD buffer (when the OSD's size differs from the layout's); rows null: drawn directly.
int32_t gobj_engine_set_work(uint32_t vout, const osd_canvas_t& work);
void gobj_engine_hold(uint32_t on);
// Told after every flush, for each VOUT that was drawn; `swapped` when VOUT 0's buffers changed
// places (the buffer just drawn is to be shown).
using gobj_flushed_fn = void (*)(uint32_t vout, uint32_t swapped);
void gobj_engine_on_flush(gobj_flushed_fn fn);
// The turn of a VOUT's OSD (0, 90, 180, 270) and its offsets, applied when its layout-sized
// canvas is blitted into the OSD: -1 for another angle.
int32_t gobj_engine_set_rotation(uint32_t vout, int32_t rotation, int32_t x, int32_t y);
// The scratch canvas (rows null: none) into which text and bitmaps drawn scaled are drawn at
// their natural size: extra kind 2 stretched to the box, kind 1 (while the OSD is scaled and
// double buffered) sized by the extra word's percentages and placed by the alignment.
void gobj_engine_set_scratch(const osd_canvas_t& scratch);
// Marks every drawn screen for a redraw from the bottom.
void gobj_engine_redraw();
// Six saved listings of VOUT 0: what is listed, layer by layer, up to 128 ids ended by -1, each
// marked saved; the restore hides everything and shows each saved id again. -1 for slot 6 on.
inline constexpr uint32_t GOBJ_LISTINGS = 6;
int32_t gobj_listing_save(uint32_t slot);
int32_t gobj_listing_restore(uint32_t slot);
const int32_t* gobj_listing(uint32_t slot);
void gobj_engine_copy_mode(int32_t mode);  // -1 independent, 0 VOUT 1 follows VOUT 0
void gobj_engine_clear_colour(uint8_t colour);
// The buffer of VOUT 0 drawn into (0 or 1), the flushes that drew and the buffer swaps.
uint32_t gobj_engine_drawing();
uint32_t gobj_engine_redraws(uint32_t vout);
uint32_t gobj_engine_swaps();

// Show and hide on VOUT 0: -1 when already listed / not listed (nothing drawn). Hiding a bitmap
// object whose alignment nibble is 3 gives its bitmap back (read again at the next show).
int32_t gobj_show(uint32_t id);
int32_t gobj_hide(uint32_t id);
// Moves an object in every layout (one position per layout), hidden and shown again when shown.
int32_t gobj_set_pos(uint32_t id, const uint16_t* xs, const uint16_t* ys);
// Width and height in every layout (one value per layout), hidden and shown again when shown.
int32_t gobj_set_size(uint32_t id, const uint16_t* ws, const uint16_t* hs);
// A new string id (text objects), bitmap id (bitmap objects), colour word c1 << 8 | c2 (every
// object but bitmaps), alignment nibble (given shifted, as 0x70) or extra word in every layout,
// redrawn where shown. -1 for an unknown id.
int32_t gobj_set_str(uint32_t id, uint32_t string);
int32_t gobj_set_bmp(uint32_t id, uint32_t bitmap);
int32_t gobj_set_color(uint32_t id, uint8_t c1, uint8_t c2);
int32_t gobj_set_align(uint32_t id, uint32_t value);
int32_t gobj_set_extra(uint32_t id, uint32_t value);
// Selects a language (read when needed) and redraws the screens.
int32_t gobj_engine_set_language(uint32_t language);
// Hides every object and redraws the screens.
int32_t gobj_hide_all();
// Turns a layer off or on and redraws the screens: -1 when it is so already or above 7.
int32_t gobj_layer_show(uint32_t layer, uint32_t on);
// The topmost shown object holding the point (layers 7 down to 0 that are on, the last shown
// first); -1 when none.
int32_t gobj_hit_test(uint32_t x, uint32_t y);
// The flush.
int32_t gobj_update();

// The registered layout of an index (null when none) and the layout a VOUT shows (-1 none).
GOBJ_LAYOUT gobj_cmd_layout(uint32_t index);
int32_t gobj_cmd_vout_layout(uint32_t vout);
