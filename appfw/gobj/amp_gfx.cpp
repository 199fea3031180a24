// The graphics and display wrappers: each packs its arguments into the shape its command takes.
#include "appfw/amp_gfx.h"
#include "mw/display.h"

namespace {

// Commands carry two integers, so a pointer crosses as one and the engine casts it back to the
// type its case for that command expects. The compiler cannot check that match: the record built
// in a wrapper and the cast in gobj_graphics_cmd() must change together.
template <class T>
uintptr_t addr(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}
int32_t gfx(uint32_t cmd, uintptr_t a1 = 0, uintptr_t a2 = 0) {
  return AMP_graphics_cmd(cmd, a1, a2);
}
int32_t disp(uint32_t cmd, uintptr_t a1 = 0, uintptr_t a2 = 0) {
  return AMP_display_cmd(cmd, a1, a2);
}
// The request is a local, as are the records the callers below point it at, so they last only
// until the command returns. The engine's load() hands on the count and the inner table pointer,
// not the record itself.
int32_t load(uint32_t flags, uint32_t source, const void* data) {
  const GOBJ_LOAD_REQ req{flags, source, data};
  return gfx(GFX_LOAD, addr(&req));
}
// For the two output commands the engine reads one entry of a and b per registered layout, at most
// two, and answers -1 when either is null.
int32_t reshape(uint32_t cmd, uint32_t ch, uint32_t id, const uint16_t* a, const uint16_t* b) {
  const gfx_move_t m{id, a, b};
  return gfx(cmd, ch, addr(&m));
}

}  // namespace

// One word carries both parts: 0x6001 splits into flags 0x6000 (strings 0x2000 and bitmaps 0x4000)
// and source 1. With no data to give, naming the memory source here gets -1.
int32_t AMP_gobj_load_res(uint32_t flags) { return load(flags & 0xF000, flags & 7, nullptr); }
// The object engine's load() answers -1 to fonts from the memory source.
int32_t AMP_gobj_fonts_from_mem(uint32_t count, const osd_font_t* const* fonts, const void* pages) {
  const GOBJ_MEM_FONTS f{count, fonts, pages};
  return load(0x1000, GOBJ_SRC_MEMORY, &f);
}
int32_t AMP_gobj_strings_from_mem(uint32_t count, const char16_t* const* const* languages) {
  const GOBJ_MEM_STRINGS s{count, languages};
  return load(0x2000, GOBJ_SRC_MEMORY, &s);
}
int32_t AMP_gobj_bitmaps_from_mem(uint32_t count, const osd_bitmap_t* const* const* tables) {
  const GOBJ_MEM_BITMAPS b{count, tables};
  return load(0x4000, GOBJ_SRC_MEMORY, &b);
}
// The engine keeps this pointer, so the array and its layouts must stay in place while registered.
// Layout 0 is selected for VOUT 0 at once, and the smallest one for VOUT 1 when there is a second
// output.
int32_t AMP_gobj_set_layouts(uint32_t count, const GOBJ_LAYOUT* layouts) {
  return gfx(GFX_REGISTER_LAYOUTS, count, addr(layouts));
}
int32_t AMP_gobj_set_language(uint32_t language) { return gfx(GFX_SET_LANGUAGE, language); }
// Needs one entry per registered layout: the engine writes heights[i] into the id of layout i's
// first object, so the layouts must be writable.
int32_t AMP_gobj_set_font_heights(const uint32_t* heights) {
  return gfx(0xB500000A, addr(heights));
}
int32_t AMP_gobj_cmd0b(uint32_t layout) { return gfx(GFX_SELECT_LAYOUT, 0, layout); }
// Sizes the OSD anew for the layout already in use; -1 when the channel has had none selected.
int32_t AMP_gobj_reselect_layout(uint32_t channel) { return gfx(GFX_RESELECT, channel); }
int32_t AMP_gobj_set_layout_vout1(uint32_t layout) { return gfx(GFX_SELECT_LAYOUT, 1, layout); }
int32_t AMP_gobj_show(uint32_t id) { return gfx(GFX_SHOW, 0, id); }
int32_t AMP_gobj_hide(uint32_t id) { return gfx(GFX_HIDE, 0, id); }
int32_t AMP_gobj_set_pos(uint32_t id, const uint16_t* xs, const uint16_t* ys) {
  return reshape(GFX_MOVE, 0, id, xs, ys);
}
int32_t AMP_gobj_set_size(uint32_t id, const uint16_t* ws, const uint16_t* hs) {
  return reshape(GFX_RESIZE, 0, id, ws, hs);
}
// Takes display pixels, which the engine scales to layout pixels: on a display 1280 wide, x 640
// becomes 160 in a layout 320 wide. On a mirrored display x is first measured from the right edge.
int32_t AMP_gobj_set_pos_disp(uint32_t id, const uint16_t* xs, const uint16_t* ys) {
  return reshape(GFX_MOVE_OUTPUT, 0, id, xs, ys);
}
int32_t AMP_gobj_set_size_disp(uint32_t id, const uint16_t* ws, const uint16_t* hs) {
  return reshape(GFX_RESIZE_OUTPUT, 0, id, ws, hs);
}
// The engine answers object commands on channel 1 with 0 and does nothing, so a 0 from the vout1
// variants does not mean that the object moved.
int32_t AMP_gobj_set_pos_vout1(uint32_t id, const uint16_t* xs, const uint16_t* ys) {
  return reshape(GFX_MOVE, 1, id, xs, ys);
}
int32_t AMP_gobj_set_size_vout1(uint32_t id, const uint16_t* ws, const uint16_t* hs) {
  return reshape(GFX_RESIZE, 1, id, ws, hs);
}
int32_t AMP_gobj_set_pos_disp_vout1(uint32_t id, const uint16_t* xs, const uint16_t* ys) {
  return reshape(GFX_MOVE_OUTPUT, 1, id, xs, ys);
}
int32_t AMP_gobj_set_size_disp_vout1(uint32_t id, const uint16_t* ws, const uint16_t* hs) {
  return reshape(GFX_RESIZE_OUTPUT, 1, id, ws, hs);
}
int32_t AMP_gobj_set_str(uint32_t id, uint32_t string) { return gfx(GFX_SET_STRING, id, string); }
int32_t AMP_gobj_set_str_text(uint32_t language, uint32_t string, const char16_t* text) {
  const GOBJ_STR_TEXT t{string, text};
  return gfx(0xB5000011, language, addr(&t));
}
int32_t AMP_gobj_set_bmp(uint32_t id, uint32_t bitmap) { return gfx(GFX_SET_BITMAP, id, bitmap); }
// The engine keeps only the low byte of each colour.
int32_t AMP_gobj_set_color(uint32_t id, uint32_t c1, uint32_t c2) {
  const uint32_t c[2] = {c1, c2};
  return gfx(GFX_SET_COLOR, id, addr(c));
}
int32_t AMP_gobj_set_align(uint32_t id, uint32_t value) { return gfx(GFX_SET_SUBKIND, id, value); }
int32_t AMP_gobj_set_extra(uint32_t id, uint32_t value) { return gfx(GFX_SET_LAST, id, value); }
int32_t AMP_gobj_hide_all() { return gfx(GFX_CLEAR_LAYERS, 0); }
int32_t AMP_gobj_hide_layer(uint32_t layer) { return gfx(GFX_LAYER_OFF, 0, layer); }
int32_t AMP_gobj_show_layer(uint32_t layer) { return gfx(GFX_LAYER_ON, 0, layer); }
// Hides the layer's objects from the last used slot down, then switches the layer itself on; -1
// before VOUT 0 has a layout.
int32_t AMP_gobj_cmd17(uint32_t layer) { return gfx(GFX_LAYER_EMPTY, 0, layer); }
int32_t AMP_gobj_hit_test(uint32_t x, uint32_t y) {
  const gfx_point_t p{x, y};
  return gfx(GFX_HIT_TEST, 0, addr(&p));
}
// Brings the drawing to the output: by a buffer swap when double buffered, else by cleaning the
// data cache over the OSD buffer. An output that came on since the last update is drawn whole
// first.
int32_t AMP_gobj_update() { return gfx(GFX_FLUSH); }
int32_t AMP_gobj_set_bg_color(uint32_t colour) { return gfx(GFX_BACKGROUND, colour & 0xFF); }
int32_t AMP_gobj_set_osd_param(uint32_t index) { return gfx(GFX_TRANSPARENT, index); }
int32_t AMP_gobj_enable_osd() { return gfx(GFX_DOUBLE_BUFFER_ON); }
// Turning it on fails with -1 if either VOUT is reported invalid. A change takes the OSD buffers
// again and redraws, once a layout is selected.
int32_t AMP_gobj_double_buffer(uint32_t on) { return gfx(GFX_DOUBLE_BUFFER, on); }
int32_t AMP_gobj_cmd1e(uint32_t string, uint32_t height) {
  return gfx(GFX_STR_WIDTH, string, height);
}
int32_t AMP_gobj_cmd1e_0(uint32_t string) { return gfx(GFX_STR_WIDTH, string, 0); }
// The engine stores its own pointer in out, not a copy; a missing or empty string gives an empty
// one and -1, so out is not left null.
int32_t AMP_gobj_get_str(uint32_t string, const char16_t** out) {
  return gfx(GFX_GET_STRING, string, addr(out));
}
// The angle is brought into 0 to 359 and cut down to a quarter turn: -100 becomes 260, then 180. x
// and y count only in mode 10; other modes work out the offsets from the OSD size.
int32_t AMP_gobj_set_rotation(int32_t angle, uint32_t mode, uint32_t x, uint32_t y) {
  const gfx_rotate_t r{angle, mode, x, y};
  return gfx(GFX_ROTATE, 0, addr(&r));
}
int32_t AMP_gobj_save_osd() { return gfx(GFX_SAVE_BITMAP, 0); }
// The G-blending pool (the blending engine answers it once it is in).
int32_t AMP_gobj_gblend_config(uint32_t size) { return gfx(0xB5000026, size); }
int32_t AMP_gobj_cmd25(uint32_t count, const gblend_cfg_t* configs) {
  return AMP_graphics_cmd(0xB5000025, count, reinterpret_cast<uintptr_t>(configs));
}
int32_t AMP_gobj_gblend_draw(uint32_t area, const gblend_desc_t* desc, uint32_t* planes,
                             uint32_t* size) {
  const gblend_draw_t d{desc, planes, size};
  return AMP_graphics_cmd(0xB5000027, area, reinterpret_cast<uintptr_t>(&d));
}
// Only the value 1 turns scaling on, and it is read when a layout is selected, so a change shows
// after the next selection.
int32_t AMP_gobj_set_scaling(uint32_t on) { return gfx(GFX_SET, GFX_PARAM_OSD_SCALING, on); }
// Limits for the scaled OSD, also read at layout selection. A display height of 1080 with h 400
// needs the divisor 3, which is raised to the even 4, giving 270 lines.
int32_t AMP_gobj_set_osd_max(uint32_t w, uint32_t h) {
  gfx(GFX_SET, GFX_PARAM_MAX_WIDTH, w);
  gfx(GFX_SET, GFX_PARAM_MAX_HEIGHT, h);
  return 0;
}
int32_t AMP_gobj_set_param0b(uint32_t v) { return gfx(GFX_SET, 0xB500800B, v); }
// Read while layouts are registered, where 1 makes the scratch canvas, so it has to be set before
// AMP_gobj_set_layouts().
int32_t AMP_gobj_set_param0d(uint32_t v) { return gfx(GFX_SET, 0xB500800D, v); }

int32_t AMP_display_query08(uint32_t a, uint32_t b) { return disp(D1_CHECK_VOUT_STATE, a, b); }
// v starts at 0, so a query that writes nothing reads as no second output.
int32_t AMP_display_has_vout1() {
  uint32_t v = 0;
  disp(D1_GET, D1_PARAM_DUAL_OUTPUT, addr(&v));
  return static_cast<int32_t>(v);
}
int32_t AMP_display_notify(uint32_t v) { return disp(D1_IGNORED, v, 0); }
int32_t AMP_display_config_vout(uint32_t vout, uint32_t device, uint32_t mode, uint32_t flag) {
  const d1_vout_key_t k{device, mode, 0, flag};
  return disp(D1_CONFIG_VOUT, vout, addr(&k));
}
int32_t AMP_display_vout_on(uint32_t vout) { return disp(D1_ENABLE_LAYERS, vout, D1_LAYER_VIDEO); }
int32_t AMP_display_vout_off(uint32_t vout) {
  return disp(D1_DISABLE_LAYERS, vout, D1_LAYER_VIDEO);
}
int32_t AMP_display_cmd0d(uintptr_t a, uintptr_t b) { return disp(D1_SET_PALETTE, a, b); }
// The unnamed count has no effect. The second and fourth fields are 1 and 0 here but 0 and 1 in
// AMP_display_set_win(), so the two requests are not interchangeable.
int32_t AMP_display_set_win1(const d1_vout_key_t* desc, uint32_t, d1_rect_t* data) {
  d1_set_window_t req{desc, 1, data, 0};
  return disp(D1_SET_WINDOW, addr(&req), 0);
}
// Only a count of exactly 1 takes the single-window command; any other, 0 included, goes out as a
// multi-window request.
int32_t AMP_display_set_win(const d1_vout_key_t* desc, uint32_t count, d1_rect_t* data) {
  if (count == 1) {
    d1_set_window_t req{desc, 0, data, 1};
    return disp(D1_SET_WINDOW, addr(&req), 0);
  }
  d1_multi_window_t req{desc, count, data};
  return disp(D1_SET_MULTI_WINDOW, addr(&req), 0);
}
// Sends the remove command, despite the name.
int32_t AMP_display_update_win(const d1_vout_key_t* desc) {
  const d1_remove_window_t req{desc, 0, 1};
  return disp(D1_REMOVE_WINDOW, addr(&req), 0);
}
// This request travels in the second argument, with 0 in the first, unlike the window commands
// above.
int32_t AMP_display_set_win_size(const d1_vout_key_t* desc, uint32_t w, uint32_t h) {
  const d1_osd_size_req_t req{desc, w, h};
  return disp(D1_SET_OSD_SIZE_ENTRY, 0, addr(&req));
}
int32_t AMP_display_del_win(const d1_vout_key_t* desc) {
  return disp(D1_REMOVE_OSD_SIZE_ENTRY, 0, addr(desc));
}
int32_t AMP_display_cmd17(uint32_t v) { return disp(D1_HDMI_CHECK, v, 0); }
int32_t AMP_display_set_mirror(uint32_t mode) { return disp(D1_SET_MIRROR, mode, 0); }
