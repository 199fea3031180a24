// The application's screen set-up at start: the OSD colour table handed to the display manager,
// the GUI (transparent index, OSD layer, resource files, layouts, G-blending pool) and the OSD
// sizes of the monitor outputs.
#pragma once
#include <cstdint>

#include "vout.h"

// The bitmaps' transparent colour index.
inline constexpr uint32_t APP_OSD_TRANSPARENT = 13;
// Fonts, strings and bitmaps from the ROM file system.
inline constexpr uint32_t APP_GUI_RESOURCES = 0x7004;
// The G-blending pool's size.
inline constexpr uint32_t APP_GBLEND_POOL = 0x300A27;
inline constexpr uint32_t APP_HDMI_OSD_ENTRIES = 4;

// The colour table to the display manager (command 0xB700000D); its result.
int app_gui_palette_init();
// The GUI set-up; 0, or -1 when a step failed (the start goes on without that part).
int app_gui_init();
// The display windows of the application; 0 or -1.
int app_display_windows_init();
// The colour table itself (tests compare the screen with it).
const vout_rgb* app_gui_palette();
const uint8_t* app_gui_alpha();
