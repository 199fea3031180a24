// The application's screen set-up at start: its OSD colour table, the GUI (transparent index,
// the OSD layer, the resource files of the ROM file system, the two built-in layouts, the
// G-blending pool) and its display windows.
#include "vireo/app_gui.h"

#include <array>

#include "appfw/amp_gfx.h"
#include "appfw/gobj.h"
#include "bootparam.h"
#include "mw/display.h"
#include "printk.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"

namespace {

struct rgba {
  uint8_t r, g, b, a;  // a: 0 see-through to 15 covering
};

// The named colours of the icons and texts (the icons' PNG palette uses the same indexes);
// index 0 is the clear colour at start, 0x3C the one the applications clear to over live view,
// 13 the transparent index of bitmaps, 0x0C the USB menu's background.
constexpr std::array<std::pair<uint8_t, rgba>, 28> NAMED = {{
    // The zoom bar's frame, fill, marker and ends (their alpha fades the bar out).
    {0x07, {255, 255, 255, 15}}, {0x08, {255, 160, 0, 15}},  {0x09, {255, 0, 0, 15}},
    {0x0F, {200, 200, 200, 15}},
    {0x00, {0, 0, 0, 0}},        {0x01, {0, 0, 0, 15}},       {0x02, {255, 255, 255, 15}},
    {0x0A, {255, 200, 0, 15}},   {0x0B, {200, 200, 200, 15}}, {0x0C, {16, 32, 64, 15}},
    {0x0D, {255, 0, 255, 0}},    {0x10, {255, 255, 255, 15}}, {0x11, {255, 0, 0, 15}},
    {0x12, {0, 200, 0, 15}},     {0x13, {0, 0, 255, 15}},     {0x14, {255, 220, 0, 15}},
    {0x15, {90, 90, 90, 15}},    {0x16, {40, 40, 40, 15}},    {0x1F, {255, 255, 255, 15}},
    {0x24, {255, 220, 0, 15}},   {0x2D, {30, 30, 30, 12}},    {0x2F, {60, 60, 140, 15}},
    {0x3C, {0, 0, 0, 0}},        {0x3F, {0, 0, 0, 0}},        {0x41, {0, 0, 0, 8}},
    {0x42, {255, 255, 255, 15}}, {0x43, {255, 0, 0, 15}},     {0x44, {0, 200, 0, 15}},
}};

// Every other index is a grey of its own, half covering, so that any object stays readable.
constexpr rgba entry(uint32_t i) {
  for (const auto& [index, c] : NAMED)
    if (index == i) return c;
  const auto v = static_cast<uint8_t>(i);
  return {v, v, v, 10};
}

struct colour_table {
  std::array<vout_rgb, 256> rgb;
  std::array<uint8_t, 256> alpha;
};
constexpr colour_table make_table() {
  colour_table t{};
  for (uint32_t i = 0; i < 256; ++i) {
    const rgba c = entry(i);
    t.rgb[i] = {c.r, c.g, c.b};
    t.alpha[i] = c.a;
  }
  return t;
}
// The display manager keeps the table's address: it lives as long as the program.
constexpr colour_table COLOURS = make_table();
static_assert(COLOURS.alpha[0] == 0 && COLOURS.alpha[0x3C] == 0 && COLOURS.alpha[13] == 0,
              "the clear colours and the transparent index show the video");
static_assert(COLOURS.alpha[0x1F] == 15 && COLOURS.alpha[0x11] == 15,
              "texts and the REC icon cover it");

// The OSD of every HD output mode the recorder can choose for a monitor is this large, so that
// the GUI is scaled up rather than drawn small on it. The 480-line modes (2 and 5) keep an OSD of
// their own picture's size: one wider than the picture would be shown cut to its middle, the
// recorded time and the REC icon at the left edge lost.
constexpr uint16_t HDMI_OSD_W = 1920, HDMI_OSD_H = 960;
// The output modes of the HD slots the recorder picks from for a monitor.
constexpr uint32_t HDMI_MODES[APP_HDMI_OSD_ENTRIES] = {0, 1, 3, 12};

}  // namespace

int app_gui_palette_init() {
  return AMP_display_cmd0d(reinterpret_cast<uintptr_t>(COLOURS.rgb.data()),
                           reinterpret_cast<uintptr_t>(COLOURS.alpha.data()));
}

int app_gui_init() {
  int rc = 0;
  if (AMP_gobj_set_osd_param(APP_OSD_TRANSPARENT) < 0) rc = -1;
  if (AMP_gobj_enable_osd() < 0) rc = -1;
  // The panel's OSD layer over the video (the layer the GUI is drawn on).
  if (AMP_display_cmd(D1_ENABLE_LAYERS, 0, D1_LAYER_OSD) < 0) rc = -1;
  if (AMP_gobj_load_res(APP_GUI_RESOURCES) < 0) {
    printk("app_gui_init: GUI resources not loaded");
    rc = -1;
  }
  if (AMP_gobj_set_layouts(gobj_builtin_layouts.count, gobj_builtin_layouts.layouts) < 0) {
    printk("app_gui_init: GUI layouts not registered");
    rc = -1;
  }
  // The pool is the blending engine's; without it nothing is burnt into the video and the
  // start goes on.
  if (AMP_gobj_gblend_config(APP_GBLEND_POOL) < 0) printk("app_gui_init: no G-blending pool");
  return rc;
}

int app_display_windows_init() {
  int rc = 0;
  // The advanced browser needs the DCF root: with another file system the plain one stays.
  const auto word = [](const char* w) { return bp_exists("vireo", w) != 0; };
  if (word("advthm") && (word("avchd") || word("dcf_type1") || word("dcf_type3"))) {
    printk("Current file system doesn't have DCIM root");
    printk("Turn off advanced thumbnail mode");
    sys_status.browse_app = APP_THUMB;
  }
  for (uint32_t mode : HDMI_MODES) {
    const d1_vout_key_t key{D1_DEV_HDMI, mode, 0, 0};
    if (AMP_display_set_win_size(&key, HDMI_OSD_W, HDMI_OSD_H) < 0) rc = -1;
  }
  return rc;
}

const vout_rgb* app_gui_palette() { return COLOURS.rgb.data(); }
const uint8_t* app_gui_alpha() { return COLOURS.alpha.data(); }
