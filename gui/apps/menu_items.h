// The setup menu's items as the three handler modules share them: the item records, the string
// ids of their titles and texts, and the small helpers of the common handler family. Private to
// the applications' library.
#pragma once
#include <cstdint>

#include "apps/app_menu.h"

namespace menu_str {
// Each item's title; its value texts follow the title in value order (gui/strings.txt).
enum : uint32_t {
  S_RES = 1045,
  S_RES_YUV = 1046,
  S_VQUAL = 1054,
  S_RECYCLE = 1059,
  S_MOTION = 1066,
  S_MANUAL = 1069,
  S_USBOUT = 1072,
  S_LED = 1078,
  S_PREREC = 1081,
  S_TLAPSE = 1084,
  S_PQUAL = 1089,
  S_PSIZE = 1093,
  S_CAPTURE = 1094,
  S_AEB = 1098,
  S_ATYPE = 1102,
  S_AFREQ = 1106,
  S_FLICKER = 1115,
  S_AE = 1119,
  S_WB = 1130,
  S_DE = 1131,
  S_CONTRAST = 1138,
  S_SHARP = 1139,
  S_METER = 1140,
  S_ISO = 1144,
  S_DZOOM = 1151,
  S_DAYEV = 1154,
  S_NIGHTEV = 1155,
  S_D2N = 1156,
  S_N2D = 1160,
  S_FPROT = 1164,
  S_PLAYOPT = 1168,
  S_SLIDE = 1173,
  S_RME = 1176,
  S_DELETE = 1181,
  S_MEMORY = 1184,
  S_COPY = 1187,
  S_LOCK = 1190,
  S_FILENUM = 1193,
  S_TIME = 1196,
  S_FORMAT = 1198,
  S_DEFAULT = 1200,
  S_STAMP = 1202,
  S_POWEROFF = 1207,
  S_FLASH = 1211,
  S_VOLUME = 1215,
  S_MIC = 1217,
  S_LANG = 1220,
  S_GSENSOR = 1222,
  S_SCREEN = 1224,
  S_PLATE = 1230,
  S_TZONE = 1231,
  S_COORD = 1232,
  S_SPEED = 1235,
  S_OVERSPEED = 1238,
  S_VERSION = 1239,
  S_GOP = 1240,
  S_RC = 1242,
  S_LOOP = 1245,
  S_MCTF = 1247,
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
