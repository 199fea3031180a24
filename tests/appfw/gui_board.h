// The GUI on a board: the display with a colour table, the graphics module and the object engine,
// the built-in resource files (from the build's ROM folder, CARDV_ROMFS_BUILD of the includer)
// and layouts, the panel at 360 x 240. What the G-blending tests, the widget tests and the stamp's
// benchmark start from.
#pragma once
#include "appfw/amp_gfx.h"
#include "appfw/gengine.h"
#include "display_rig.h"
#include "gres_host_io.h"
#include "lcd.h"
#include "mw/graphics.h"

namespace gui_board {

// 0, or the first step that failed (1 to 6).
inline int start(const vout_rgb* colours, const uint8_t* alpha) {
  display_rig::start_display();
  if (AMP_display_cmd(D1_SET_PALETTE, reinterpret_cast<uintptr_t>(colours),
                      reinterpret_cast<uintptr_t>(alpha)) != 0)
    return 1;
  if (AMP_graphics_cmd(GFX_INSTALL, reinterpret_cast<uintptr_t>(&gfx_graphics_desc), 0) < 0)
    return 2;
  gobj_graphics_install();
  gres_host::use(CARDV_ROMFS_BUILD);
  gres_reset();
  gobj_builtin_reset();
  if (AMP_display_config_vout(0, D1_DEV_LCD, LCD_MODE_360, 0) != 0) return 4;
  if (AMP_gobj_load_res(0x7000 | GOBJ_SRC_ROM) != 0) return 5;
  if (AMP_gobj_set_layouts(gobj_builtin_layouts.count, gobj_builtin_layouts.layouts) != 0)
    return 6;
  return 0;
}

}  // namespace gui_board
