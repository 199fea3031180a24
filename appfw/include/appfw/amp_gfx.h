// The graphics and display wrappers the applications call, and the GUI object engine's command
// function that the graphics module hands the object commands (0xB5000007 to 0xB5000029) to. The
// engine draws into the display manager's OSD buffers: VOUT 0's (both buffers while double
// buffered) and, in copy mode, VOUT 1's; with OSD scaling a layout-sized canvas is drawn and
// scaled (and turned) into the OSD. Channel 0 and 2 act on VOUT 0, channel 1 does nothing.
#pragma once
#include <cstdint>

#include "appfw/gblend.h"
#include "appfw/gobj.h"
#include "mw/display.h"
#include "mw/graphics.h"
#include "mw/osd_draw.h"

// Installs the engine's command function in the graphics module; forgets its state.
void gobj_graphics_install();
// The command function itself (GFX_PASS for the commands it leaves to the graphics module).
int32_t gobj_graphics_cmd(uint32_t cmd, uintptr_t a1, uintptr_t a2);

// Resource loading (0xB5000007): flags 0x1000 fonts, 0x2000 strings, 0x4000 bitmaps; source 4
// ROM, 3 pack, 1 memory with `data` pointing at one of the memory records below.
struct GOBJ_LOAD_REQ {
  uint32_t flags, source;
  const void* data;
};
struct GOBJ_MEM_FONTS {
  uint32_t count;
  const osd_font_t* const* fonts;  // by font index, each one page of a height
  const void* pages;               // kept for the caller
};
struct GOBJ_MEM_STRINGS {
  uint32_t count;                           // languages
  const char16_t* const* const* languages;  // per language, strings by id, null ended
};
struct GOBJ_MEM_BITMAPS {
  uint32_t count;                            // layouts
  const osd_bitmap_t* const* const* tables;  // per layout, bitmaps by id, null ended
};
// A run-time text for a dynamic string (0xB5000011).
struct GOBJ_STR_TEXT {
  uint32_t string;
  const char16_t* text;
};

// ---- graphics wrappers ----
int32_t AMP_gobj_load_res(uint32_t flags);
int32_t AMP_gobj_fonts_from_mem(uint32_t count, const osd_font_t* const* fonts, const void* pages);
int32_t AMP_gobj_strings_from_mem(uint32_t count, const char16_t* const* const* languages);
int32_t AMP_gobj_bitmaps_from_mem(uint32_t count, const osd_bitmap_t* const* const* tables);
int32_t AMP_gobj_set_layouts(uint32_t count, const GOBJ_LAYOUT* layouts);
int32_t AMP_gobj_set_language(uint32_t language);
int32_t AMP_gobj_set_font_heights(const uint32_t* heights);
int32_t AMP_gobj_cmd0b(uint32_t layout);
int32_t AMP_gobj_set_layout_vout1(uint32_t layout);
// The VOUT's current layout selected again: its OSD sized anew for the output, then redrawn.
int32_t AMP_gobj_reselect_layout(uint32_t channel);
int32_t AMP_gobj_show(uint32_t id);
int32_t AMP_gobj_hide(uint32_t id);
int32_t AMP_gobj_set_pos(uint32_t id, const uint16_t* xs, const uint16_t* ys);
int32_t AMP_gobj_set_size(uint32_t id, const uint16_t* ws, const uint16_t* hs);
int32_t AMP_gobj_set_pos_disp(uint32_t id, const uint16_t* xs, const uint16_t* ys);
int32_t AMP_gobj_set_size_disp(uint32_t id, const uint16_t* ws, const uint16_t* hs);
int32_t AMP_gobj_set_pos_vout1(uint32_t id, const uint16_t* xs, const uint16_t* ys);
int32_t AMP_gobj_set_size_vout1(uint32_t id, const uint16_t* ws, const uint16_t* hs);
int32_t AMP_gobj_set_pos_disp_vout1(uint32_t id, const uint16_t* xs, const uint16_t* ys);
int32_t AMP_gobj_set_size_disp_vout1(uint32_t id, const uint16_t* ws, const uint16_t* hs);
int32_t AMP_gobj_set_str(uint32_t id, uint32_t string);
int32_t AMP_gobj_set_str_text(uint32_t language, uint32_t string, const char16_t* text);
int32_t AMP_gobj_set_bmp(uint32_t id, uint32_t bitmap);
int32_t AMP_gobj_set_color(uint32_t id, uint32_t c1, uint32_t c2);
int32_t AMP_gobj_set_align(uint32_t id, uint32_t value);
int32_t AMP_gobj_set_extra(uint32_t id, uint32_t value);
int32_t AMP_gobj_hide_all();
int32_t AMP_gobj_hide_layer(uint32_t layer);
int32_t AMP_gobj_show_layer(uint32_t layer);
int32_t AMP_gobj_cmd17(uint32_t layer);
int32_t AMP_gobj_hit_test(uint32_t x, uint32_t y);
int32_t AMP_gobj_update();
int32_t AMP_gobj_set_bg_color(uint32_t colour);
int32_t AMP_gobj_set_osd_param(uint32_t index);
int32_t AMP_gobj_enable_osd();
int32_t AMP_gobj_double_buffer(uint32_t on);
int32_t AMP_gobj_cmd1e(uint32_t string, uint32_t height);
int32_t AMP_gobj_cmd1e_0(uint32_t string);
int32_t AMP_gobj_get_str(uint32_t string, const char16_t** out);
int32_t AMP_gobj_set_rotation(int32_t angle, uint32_t mode, uint32_t x, uint32_t y);
int32_t AMP_gobj_save_osd();
// The G-blending buffer pool; -1 while the blending engine is not in.
int32_t AMP_gobj_gblend_config(uint32_t size);
// The G-blending areas (count {configuration word, capacity} pairs) and one object drawn into an
// area: three plane addresses and the padded size out.
int32_t AMP_gobj_cmd25(uint32_t count, const gblend_cfg_t* configs);
int32_t AMP_gobj_gblend_draw(uint32_t area, const gblend_desc_t* desc, uint32_t* planes,
                             uint32_t* size);
int32_t AMP_gobj_set_scaling(uint32_t on);
int32_t AMP_gobj_set_osd_max(uint32_t w, uint32_t h);
int32_t AMP_gobj_set_param0b(uint32_t v);
int32_t AMP_gobj_set_param0d(uint32_t v);

// ---- display wrappers ----
int32_t AMP_display_query08(uint32_t a, uint32_t b);
int32_t AMP_display_has_vout1();
int32_t AMP_display_notify(uint32_t v);
int32_t AMP_display_config_vout(uint32_t vout, uint32_t device, uint32_t mode, uint32_t flag);
int32_t AMP_display_vout_on(uint32_t vout);
int32_t AMP_display_vout_off(uint32_t vout);
int32_t AMP_display_cmd0d(uintptr_t a, uintptr_t b);
// Display windows of the outputs a key names; the rectangles are rounded in place.
int32_t AMP_display_set_win1(const d1_vout_key_t* desc, uint32_t unused, d1_rect_t* data);
int32_t AMP_display_set_win(const d1_vout_key_t* desc, uint32_t count, d1_rect_t* data);
int32_t AMP_display_update_win(const d1_vout_key_t* desc);
int32_t AMP_display_set_win_size(const d1_vout_key_t* desc, uint32_t w, uint32_t h);
int32_t AMP_display_del_win(const d1_vout_key_t* desc);
int32_t AMP_display_cmd17(uint32_t v);
int32_t AMP_display_set_mirror(uint32_t mode);
