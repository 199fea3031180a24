// The small applications the setup menu opens on top of itself to edit one item: the value list
// of the list pop-up, the time, encoder, day-EV, LCD and bar pop-ups, the seven sliders, the
// format and default-setting pop-ups and the print applications with their print client.
#pragma once
#include <cstdint>

#include "apps/app_menu.h"

inline constexpr int APP_MBAR = 6, APP_MTIME = 7, APP_MENC = 8, APP_MDAYEV = 9,
                     APP_MADJ_NIGHT_EV = 10, APP_MADJ_BW = 11, APP_MLCD = 12,
                     APP_MADJ_GSENSOR = 13, APP_MADJ_VOLUME = 14, APP_MFORMAT = 15,
                     APP_MDEFAULT = 16, APP_MADJ_TIME_ZONE = 43, APP_MADJ_CONTRAST = 44,
                     APP_MADJ_SHARPNESS = 45, APP_PICTB_PRE = 47, APP_PRINT_SET = 48,
                     APP_PRINTING = 49;

// Preference offsets the editors own besides the named ones.
enum : uint16_t {
  PREF_DAY_EV = 0x68,    // signed 16-bit index 0..12
  PREF_NIGHT_EV = 0x6A,  // signed 16-bit index 0..12
  PREF_GSENSOR = 0x94,   // 3 bytes, X Y Z
  // Brightness, contrast, colour balance: the bytes the start-up also keeps as the plate
  // characters (only copied into the status record, read by nothing); no setup item opens the
  // LCD pop-up.
  PREF_LCD = 0x60,
  PREF_RC_TYPE = 0x13,
  PREF_RC_MODE = 0x15,
  PREF_BITRATE = 0x16,  // 16-bit
  PREF_MCTF = 0x24,     // 17 bytes, then "Use default" at 0x35
  PREF_FORMAT_TOLD = 0xB2,
};

// The values a setting takes while its editor is open (the picture and the codec follow them);
// each goes back to the stored preference when the editor is left without SET.
struct menu_live_t {
  uint8_t live_volume;
  uint8_t live_gsensor[3];
  uint8_t live_bw_level;
  int8_t live_time_zone;
  uint8_t live_contrast;
  uint8_t sharpness;
  uint8_t live_lcd[3];
};
extern menu_live_t menu_live;

// The menu's current tab's current item (null when the slot is empty).
menu_item_t* menu_cur_item();

// Puts every editor's operations into its application record.
void app_mpopup_install();
void app_madj_install();
void app_mformat_install();
void app_print_install();

// The exposure text of an index 0..12 ("-2.0 EV" to "+2.0 EV").
const char* menu_ev_text(int index);

// Days of a month (1..12) of a year.
int mtime_days_of_month(int year, int month);

// The encoder pop-up's step of one row of an item (0 GOP structure, 1 loop filter, 2 RC mode,
// 3 MCTF) in the direction (+1 DOWN, -1 UP): the row's new value, -1 for no such row. `fields`
// are indexed from preference 0x13; the fields the change couples (GOP N and IDR on M) change
// with it.
inline constexpr int MENC_FIELDS = 0x36 - 0x13;
int menc_step(int item, int row, int dir, int32_t* fields);

// ---- printing ----

// The printer's capability record as the client fills it.
struct print_caps_t {
  const char* vendor;
  const char* version;
  const char* product;
  uint32_t quality;
  uint32_t paper_size[2];
  uint32_t paper_type;
  uint32_t file_type;
  uint32_t fname_print;
  uint32_t date_print;
  uint32_t optimize;
  uint32_t cropping;
  uint32_t layout[8];
};
struct print_job_t {
  char16_t path[64];
  uint32_t one;
  uint32_t copies;
  uint32_t crop_x, crop_y, crop_w, crop_h;
  uint32_t paper_size, paper_type;
  uint32_t zero;
  char date[32];
  char name[32];
  uint32_t layout_present, layout;
  uint32_t quality, optimize;
};
struct print_status_t {
  int32_t state;
  int32_t error_present, error_class, error_detail;
};
struct print_progress_t {
  int32_t done, total, state;
};
// The client's calls. Without a still-image class beneath it every call answers with its fixed
// result; a class (or a test) puts its own operations in.
struct print_client_t {
  int (*print)(const print_job_t* job);
  int (*print_index)(const print_job_t* job);
  int (*print_all)(const print_job_t* job);
  int (*cancel)(int how);
  int (*resume)();
  int (*paper_types)(uint32_t size, uint32_t* mask);
  int (*layouts)(uint32_t size, uint32_t* mask);
  int (*identity)(print_caps_t* caps);
  int (*status)(print_status_t* st);
  int (*progress)(print_progress_t* p);
};
extern print_client_t print_client;
// Puts the fixed results back.
void print_client_reset();
extern print_caps_t print_caps;

// The print settings and what the printer reported.
struct print_settings_t {
  uint32_t print_quality, print_date, print_fname, print_copies, print_layout, print_optimize;
  uint32_t print_crop_ratio, print_crop_x, print_crop_y, print_crop_w, print_crop_h;
  uint32_t print_paper_size, print_paper_prev, print_paper_type;
  uint32_t print_ftype_num;
};
extern print_settings_t print_settings;

// The capability lists (string ids, or for file types and cropping the value itself) and their
// lengths, by category.
enum print_cat { PC_QUALITY, PC_FTYPE, PC_PAPER_SIZE, PC_PAPER_TYPE, PC_DATE, PC_FNAME,
                 PC_LAYOUT, PC_OPTIMIZE, PC_CROP, PC_COUNT };
inline constexpr int PRINT_LIST_MAX = 256;
struct print_list_t {
  uint32_t n;
  uint32_t id[PRINT_LIST_MAX];
};
extern print_list_t print_lists[PC_COUNT];
// Rebuilds a category's list from its mask; the list's length.
int print_report(print_cat cat, const uint32_t* mask);
// The text of a print string id ("" for ids outside the print table).
const char* print_str(uint32_t id);
// The job record of a print (kind 3 print now, 4 print index, 5 print all) of a file from the
// print settings.
void print_job_make(uint32_t kind, const char16_t* path, print_job_t* out);
// The text a printer error shows.
const char* print_error_text(int32_t cls, int32_t detail);
