// The setup menu's items as the three handler modules share them: the item records, the string
// ids of their titles and texts, and the small helpers of the common handler family. Private to
// the applications' library.
#pragma once
#include <cstdint>

#include "apps/app_menu.h"

namespace menu_str {
// Each item's title; its value texts follow the title in value order (gui/strings.txt).
enum : uint32_t {
  S_RES = 31,
  S_RES_YUV = 32,
  S_VQUAL = 40,
  S_RECYCLE = 45,
  S_MOTION = 52,
  S_MANUAL = 55,
  S_USBOUT = 58,
  S_LED = 64,
  S_PREREC = 67,
  S_TLAPSE = 70,
  S_PQUAL = 87,
  S_PSIZE = 75,
  S_CAPTURE = 91,
  S_AEB = 95,
  S_ATYPE = 111,
  S_AFREQ = 132,
  S_FLICKER = 115,
  S_AE = 141,
  S_WB = 99,
  S_DE = 152,
  S_CONTRAST = 119,
  S_SHARP = 159,
  S_METER = 160,
  S_ISO = 171,
  S_DZOOM = 164,
  S_DAYEV = 178,
  S_NIGHTEV = 179,
  S_D2N = 180,
  S_N2D = 184,
  S_FPROT = 188,
  S_PLAYOPT = 211,
  S_SLIDE = 192,
  S_RME = 216,
  S_DELETE = 221,
  S_MEMORY = 224,
  S_COPY = 227,
  S_LOCK = 230,
  S_FILENUM = 233,
  S_TIME = 236,
  S_FORMAT = 238,
  S_DEFAULT = 240,
  S_STAMP = 242,
  S_POWEROFF = 274,
  S_FLASH = 278,
  S_VOLUME = 282,
  S_MIC = 284,
  S_LANG = 310,
  S_GSENSOR = 312,
  S_SCREEN = 314,
  S_PLATE = 195,
  S_TZONE = 247,
  S_COORD = 320,
  S_SPEED = 323,
  S_OVERSPEED = 326,
  S_VERSION = 327,
  S_GOP = 328,
  S_RC = 330,
  S_LOOP = 333,
  S_MCTF = 335,
};
// Texts whose ids are fixed by their users: messages, the white-balance and EV texts, and the
// run-time texts composed by the items.
enum : uint32_t {
  BUSY = 0x64,
  EIS_ON = 0x78,
  PRE_RECORDING_ON = 0xA7,
  TIME_LAPSE_ON = 0xA9,
  DUAL_STREAM_ON = 0xAA,
  FLASH_ILLEGAL = 0x378,
  WB_FIRST = 0xC4,
  DAY_EV_FIRST = 0xF8,
  NIGHT_EV_FIRST = 0x105,
  RUSSIAN = 0x37C,
  PLATE = 0x3D1,
  PLATE_EMPTY = 0x3D3,
  VERSION = 0x3DD,
  OVER_SPEED = 0x3F7,
  COORD_TITLE = 0x3F8,
  SPEED_TITLE = 0x3FB,
  SHARPNESS = 0x3FE,
  CONTRAST = 0x3FF,
  TIME_ZONE = 0x40E,
  DATE_TIME = 0x51,
};
}  // namespace menu_str

// The value text of `v` among the `n` texts after a title (0 past them).
constexpr uint32_t menu_text(uint32_t title, uint32_t n, uint32_t v) { return v < n ? title + 1 + v : 0; }

// The items, by tab.
namespace menu_items {
extern menu_item_t res, res_yuv, vquality, recycle, motion, manual_on, usb_out, led, pre_record,
    time_lapse;
extern menu_item_t pquality, photo_size, capture, aeb;
extern menu_item_t audio_type, audio_freq;
extern menu_item_t flicker, ae, wb, effect, contrast, sharpness, meter, iso, dzoom, day_ev,
    night_ev, day_to_night, night_to_day;
extern menu_item_t gop, rc, loop_filter, mctf;
extern menu_item_t protect, play_options, slide_show, movie_edit, del, memory, copy, lock;
extern menu_item_t file_number, time_setup, format, defaults, stamp, poweroff, flash, volume, mic,
    language, gsensor, screen_save, plate, time_zone, coords, speed, over_speed, version;
}  // namespace menu_items

// The image tab's scene table, rebuilt by the tab's enter (sensor input).
void menu_ae_scene_table_build();
// The current language's buffer choice: true for Russian (any language byte but 0).
bool menu_russian();
// Loads an 8-bit or UTF-16 text into a run-time string of the current language.
void menu_load_text(uint32_t id, const char16_t* text);
