// The car recorder (application 20): live view at start, loop recording onto the active medium
// with the REC key, a stop back to live view on every error the middleware reports, the clock,
// the recorded time and the remaining time on the panel, and the power-off a set time after the
// vehicle's supply has gone.
#pragma once
#include <array>
#include <cstdint>

#include "vireo/app_widgets.h"

struct APP_DESC;

// Application flags of the record (bits this application uses).
enum : uint32_t {
  CAR_VIDEO = 0x1,
  CAR_PHOTO = 0x2,
  CAR_PRECAPTURE = 0x10,
  CAR_MSG3 = 0x20,
  CAR_STOPPING = 0x40,
  CAR_DZOOM = 0x80,
  CAR_SELFTIMER_ARMED = 0x100,
  CAR_SELFTIMER_COUNTING = 0x200,
  CAR_SELFTIMER_FIRED = 0x400,
  CAR_PARKING_CHANGE = 0x800,
  CAR_IO_ERROR = 0x1000,
  CAR_MSG_BOX = 0x2000,
};
// Framework flags the recorder sets besides the framework's own.
enum : uint32_t { CAR_G_FIRST = 0x2, CAR_G_ERROR = 0x10, CAR_G_STOPPING = 0x40 };

// Tick counters of `rec_car_state`.
enum : int {
  TICK_LOW_SPEED,
  TICK_DLY_MENU,
  TICK_USB_IN,
  TICK_POWEROFF,
  TICK_USB_OUT,
  TICK_MS,
  TICK_REC_ICON,
  TICK_IO_ERROR,
  TICK_COUNT
};

struct rec_car_state_t {
  uint8_t restart;           // chip reset once live view returns (card-full stop on A:)
  uint8_t poweroff_pending;  // the USB-power-off countdown expired
  uint8_t meter_channel;
  uint8_t premux_kind;
  uint8_t zoom_moving;
  uint8_t rec_on_usb_loss;  // set at every record start
  int32_t lock_request;     // 0 none, 1 SET key, 2 shock
  int32_t rec_seconds;      // of the current segment
  int32_t selftimer_count;
  int32_t capture_kind;  // 0 none, 1 video, 2 photo
  int32_t fd_flag;
  int32_t pair_option;
  int32_t next_event_blocked;
  uint16_t daynight_ticks;
  std::array<int32_t, TICK_COUNT> ticks;
  int32_t event_split_count;
  int32_t remaining_s;  // estimated recording time left on the medium
  std::array<int32_t, 3> zoom_args;
};
extern rec_car_state_t rec_car_state;

// What the recorder keeps of the device's state beside the framework's status record.
struct rec_car_sys_t {
  int32_t usb_out_counter;  // seconds counted since the vehicle's supply left
  int32_t auto_stop_count;  // seconds in live view for the automatic record key
  uint8_t led_setting;      // record LED when idle (GPIO 32 high when non-zero)
  uint8_t night;            // 0 day, 1 night
  uint32_t pending_plug_msg;
  uint8_t boot_record;        // record by itself once live view is first reached
  uint8_t usb_in_record;      // record by itself once the card's file scan has ended
  uint8_t usb_out_record_on;  // `usb_out_record` is registered
  uint8_t pref_save_failed;
  uint8_t busy_box;            // the busy box is shown
  uint8_t rec_icon;            // REC icon: 0 idle, 1 recording
  uint32_t liveview_requests;  // live view asked of the recorder
  char date_text[40];          // the clock as last drawn
  char clock_text[40];
};
extern rec_car_sys_t rec_car_sys;

// Recording time left on the medium for `free_kb` at `kbps`: free KB x 8 / kbit/s, less the
// margin of the medium, never below 0; -1 when the rate is unknown (0), so that no estimate and
// no automatic stop is made.
// The year the clock shows: one beyond the clock's range (above 2037) shows 2014.
int rec_car_shown_year(int year);
int32_t rec_car_remaining_of(uint64_t free_kb, uint32_t kbps, bool nand, bool memory_full);

int rec_car_video_start();
int rec_car_video_stop();
int rec_car_video_on_message(uint32_t msg, uint32_t p1, uint32_t p2);
// Indicators: 0 reset, 1 idle, 2 recording, 3 full redraw, 4 remaining time.
int rec_car_gui(int mode);
// 1 when the active card is present, formatted and above 0x180000 KB; else -1.
int rec_car_capacity_check();
int rec_car_apply_mode();
// The application's record (id 20) with these operations.
APP_DESC* rec_car_record();
void rec_car_install();

// Timer callbacks.
void rec_car_tick_1s(int32_t reason);
void rec_car_daynight_tick(int32_t reason);
void rec_car_tick_100ms(int32_t reason);
void rec_car_clock_tick(int32_t reason);
void rec_car_usb_in_record_tick(int32_t reason);
void rec_car_poweroff_tick(int32_t reason);
void rec_car_selftimer_tick(int32_t reason);
void rec_car_io_error_tick(int32_t reason);
void rec_car_meter_tick(int32_t reason);
void rec_car_lock_tick(int32_t reason);
void rec_car_busy_anim_tick(int32_t reason);
void dly_carsensor_menu(int32_t reason);
void usb_out_record(int32_t reason);
void low_speed_card_record_func(int32_t reason);

// Inner steps the message handling shares.
void rec_car_record_start();
void rec_car_record_stop();
void rec_car_stop_to_liveview(bool lock_zoom, bool clear_event);
void rec_car_liveview_reached();
void rec_car_scan_done();
void rec_car_enter_liveview(bool wait);
// `rec_car_tick_1s` off timers 1, 5 and 6.
void rec_car_remove_ticks_1s();

// The car recorder's busy box.
int gui_busy_start();
int gui_busy_stop();

// What the recorder reaches in features that later work fills (G-sensor, GPS, stamp, event and
// emergency clips, locked files, card-full handling, audio meter); each answers with nothing done.
struct rec_car_hooks_t {
  void (*gsensor_start)();
  void (*gsensor_stop)();
  void (*gsensor_log_open)();
  void (*gsensor_log_close)();
  void (*gps_onoff)(int on);
  void (*stamp_draw)();           // date/time stamp into the picture
  void (*stamp_test)();           // the stamp's test message
  void (*event_clear)();          // the event and emergency clip state
  int (*event_tick)();            // event end and emergency countdown (each second)
  void (*new_segment)();          // 0x40060013: lock passes and event bookkeeping
  void (*segment_opened)();       // 0x40060014
  void (*segment_split)();        // 0x40060017
  void (*card_full)();            // delete the oldest unprotected movie while recording goes on
  void (*lock_files)();           // mark the protected files
  int (*all_protected)();         // 1 when no movie of the card can make room
  int (*ae_luma)(int32_t* luma);  // first value of the AE information; -1 when none
  void (*reset_chip)();
  int (*editor_check_last)();     // 0 when the last movie can be taken up
  void (*meter_draw)(int deflt);  // the audio meter's six levels
};
extern rec_car_hooks_t rec_car_hooks;

// Keys and events the message handling hands to work that later issues fill: the key handling
// of the high-resolution modes, the digital-zoom keys, the event and emergency clips (their keys,
// the forced stop, the parking-mode change and the editor's job), the still mode's captures.
// Each answers -1 (not consumed) or 0 (nothing running) until its work is in.
struct rec_car_seams_t {
  int (*hires_on_key)(uint32_t msg);
  int (*dzoom_on_key)(uint32_t msg, const int32_t* args);
  int (*event_key)(uint32_t msg);  // 0xFFFE000E for the clip kinds, 0xFFFEFF0D
  int (*event_running)();          // 1 event clip, 2 emergency job, 0 none
  void (*mode_change_done)();      // 0x40030003
  void (*editor_done)(uint32_t msg);  // 0x40090000, 0x40090005
  int (*photo_key)(uint32_t msg);  // 0xFFFE000D, 0xFFFE000E in the still mode
};
extern rec_car_seams_t rec_car_seams;
// Fills the framework's wrappers the message handling calls.
void rec_car_msg_install();
// The message a storage error shows while the card is still there (every recorder's).
void rec_storage_error_show();
// Shows the label of an exposure index (0 to 12).
void rec_car_ae_label_show(uint16_t index);

// GUI objects, bitmaps and strings of the recorder.
enum : uint32_t {
  CAR_OBJ_TIME = 3,
  CAR_OBJ_DATE = 4,
  CAR_OBJ_CLOCK = 5,
  CAR_OBJ_HINT = 9,
  CAR_OBJ_REC_ICON = 0x1F,
  CAR_OBJ_EVENT_ICON = 0x22,
  CAR_OBJ_STATUS = 0x39,
  CAR_OBJ_MSG_BOX = 0x1A5,
  CAR_OBJ_LOCK_ICON = 0x1A7,
  CAR_OBJ_AE_LABEL = 0x1A9,
  CAR_OBJ_DAYNIGHT = 0x1AB,
  CAR_STR_DATE = 0x3ED,
  CAR_STR_CLOCK = 0x3EE,
};
