// The application table and the switching between applications: one application is current;
// applications are chained by tier (root 0, main 1, pop-ups 2 to 4).
#pragma once
#include <cstdint>

// Framework flags (gflags).
inline constexpr uint32_t APP_BUSY = 0x1;
inline constexpr uint32_t APP_STARTED = 0x4;
inline constexpr uint32_t APP_STOPS_PARENT = 0x8;
inline constexpr uint32_t APP_BUSY_CARD = 0x80;
inline constexpr uint32_t APP_READY = 0x100;

inline constexpr int APP_IDS = 65;  // ids 0 to 64 (55 stays empty)

// Application ids the framework itself names.
enum : int {
  APP_ROOT = 0,
  APP_USB_MENU = 1,
  APP_CAL_POPUP = 15,
  APP_POWEROFF = 17,
  APP_FIRMFL = 18,
  APP_MVRECOVER = 19,
  APP_CAR_RECORDER = 20,
  APP_DSC_RECORDER = 21,
  APP_DV_RECORDER = 22,
  APP_LINEIN_RECORDER = 23,
  APP_SOUND_RECORDER = 24,
  APP_PHOTO = 25,
  APP_VIDEO_PLAYER = 27,
  APP_IMAGE_PLAYER = 28,
  APP_THUMB = 32,
  APP_ADV_THUMB = 38,
  APP_USB_IMAGE = 41,
  APP_MSC = 42,
  APP_AAA = 46,
  APP_DZSCAN = 54,
  APP_MODE_MENU = 56,
};

struct APP_DESC {
  int32_t id;
  int32_t tier;
  int32_t parent;
  int32_t previous;
  int32_t child;
  uint32_t gflags;
  uint32_t app_flags;
  int (*on_message)(uint32_t msg, uint32_t p1, uint32_t p2);
  int (*switch_op)(int new_id);
  int (*start)();
  int (*stop)();
};

// Indexed by id; entry 55 and the end are null.
extern APP_DESC* app_table[APP_IDS + 1];
extern int32_t app_cur_id;

// The built-in records (stand-ins until each application is in); puts every entry back, then
// lets the applications above put their operations in (`app_table_install`, when set).
void app_table_init();
extern void (*app_table_install)();
APP_DESC* app_cur();
// 0, or -1 when refused (the chain is busy) or the id has no entry.
int app_switch_to(int new_id);
// The switch operation of every record: switch now or defer; 0, or -1 when refused.
int app_switch(int new_id);
int app_switch_ready();
int app_get_busy_app();
int app_get_flag80_app();
int app_do_blocked();
int app_check_special();
