// The recorders of the still-camera (application 21) and camcorder (application 22) variants:
// live view from the sensor, movies with pause, pre-recording and time lapse, photos with a
// two-stage shutter and a self-timer, and the shared key handling of the high-resolution modes
// (resolutions above 25) that these two and the car recorder offer every message to first.
#pragma once
#include <array>
#include <cstdint>

#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

// Application flags of the two recorders' records.
enum : uint32_t {
  RV_MOVIE = 0x1,
  RV_PHOTO = 0x2,
  RV_ARMED = 0x10,  // shutter half-pressed
  RV_MSG3 = 0x20,
  RV_STOPPING = 0x40,
  RV_ZOOMING = 0x80,
  RV_ST_ARMED = 0x100,
  RV_ST_RUNNING = 0x200,
  RV_ST_FIRED = 0x400,
  RV_MULTI = 0x800,  // a capture of several pictures runs
  RV_IO_CHECK = 0x1000,
};
// Framework flags beside the framework's own.
enum : uint32_t { RV_G_FIRST = 0x2, RV_G_CARD = 0x10, RV_G_STOPPING = 0x40 };

struct rec_video_state_t {
  uint32_t meter_channel;
  uint32_t rec_seconds;
  int32_t selftimer_count;
  uint32_t last_capture;  // 0 none, 1 movie, 2 photo
  uint32_t face_detect_on;
  uint32_t pause_state;  // 1 runs, 2 paused
  int32_t io_error_ticks;
  std::array<int32_t, 3> zoom_args;
};

// The busy box while a stop is pending: the preview-shown flag, then its steps.
struct rec_busy_box_t {
  uint32_t preview_shown;
  int32_t steps;
  int32_t step;
};

// One recorder: its record, its private state and busy box, and its own timer callbacks (each
// application registers its own, as a timer tells callbacks apart by their address).
struct rec_video_t {
  APP_DESC desc;
  rec_video_state_t st;
  rec_busy_box_t busy;
  app_timer_cb tick, selftimer_tick, io_error_tick, meter_tick, busy_anim_tick;
  bool camcorder;  // application 22's differences
};

// What the two recorders keep of the device's state beside the framework's status record.
struct rec_video_sys_t {
  uint8_t fd_shot_mode;      // the face-detection shot of preference 0x4A = 2 is armed
  uint8_t photo_preview_on;  // the still-preview format is applied
  uint8_t auto_test_on;      // the unattended cycle of application 22
  uint8_t plug_replay;       // 1 line-in out, 2 0x120013, 3 0x12000F
  uint32_t pending_plug_msg;
  uint32_t busy_anim_steps;  // busy steps shown
};
extern rec_video_sys_t rec_video_sys;

// The face detector's answer: 1 when faces are found and the shot may be taken. There is no
// detector on this board; the answer is this seam's (0 until a detector fills it).
extern int (*rec_video_fd_answer)();

// ---- the two applications ----
extern rec_video_t rec_dsc_video;
extern rec_video_t rec_dv_video;
int rec_dsc_video_on_message(uint32_t msg, uint32_t p1, uint32_t p2);
int rec_dsc_video_start();
int rec_dsc_video_stop();
int rec_dv_video_on_message(uint32_t msg, uint32_t p1, uint32_t p2);
int rec_dv_video_start();
int rec_dv_video_stop();
void rec_dsc_video_install();
void rec_dv_video_install();

void rec_dsc_video_tick(int32_t reason);
void rec_dsc_video_selftimer_tick(int32_t reason);
void rec_dsc_video_io_error_tick(int32_t reason);
void rec_dsc_video_meter_tick(int32_t reason);
void rec_busy_anim_tick(int32_t reason);
void rec_dv_video_tick(int32_t reason);
void rec_dv_video_selftimer_tick(int32_t reason);
void rec_dv_video_io_error_tick(int32_t reason);
void rec_dv_video_meter_tick(int32_t reason);
void rec_dv_busy_anim_tick(int32_t reason);

// The shared model both applications run (application 22 with its differences).
int rec_video_on_message(rec_video_t& r, uint32_t msg);
int rec_video_start(rec_video_t& r);
int rec_video_stop(rec_video_t& r);
void rec_video_tick(rec_video_t& r, int32_t reason);
void rec_video_selftimer_tick(rec_video_t& r, int32_t reason);
void rec_video_io_error_tick(rec_video_t& r, int32_t reason);
void rec_video_meter_tick(rec_video_t& r, int32_t reason);
void rec_video_busy_anim_tick(rec_video_t& r, int32_t reason);
// Steps application 22 shares: the plug handler, the photo taken with the photo armed, the
// picture in a movie, the stop of a movie to preview, the return to preview.
int rec_video_plug(rec_video_t& r, uint32_t msg);
int rec_video_rec_key(rec_video_t& r);
int rec_video_piv(rec_video_t& r);
void rec_video_preview(uint32_t flags = 0x30000000);
void rec_video_remove_ticks(rec_video_t& r);
void rec_video_selftimer_disarm(rec_video_t& r);
int rec_video_error(rec_video_t& r, uint32_t msg);
void rec_video_preview_reached(rec_video_t& r);
int rec_video_snap1_release(rec_video_t& r);
// Recorded milliseconds the recorder answers a pause with.
uint32_t rec_video_pause_ms();
// Steps the still, video, photo and line-in recorders share.
bool rec_video_scan_card();
int rec_video_usb_cable();
void rec_video_plug_replay();
// The pictures a capture takes: three or five in the bursts, else the capture count.
uint32_t rec_video_pictures_to_take();
// `seconds` as the recording time on the panel (object 3) and the text shown.
void rec_video_time_draw(uint32_t seconds);
const char* rec_video_time_text();

// ---- the high-resolution modes' key handling ----
struct rec_hires_state_t {
  uint32_t rec_seconds;
  int32_t selftimer_count;
  uint32_t pause_state;  // 0 after a stop, 1 recording, 2 paused
  std::array<int32_t, 3> zoom_args;
};
extern rec_hires_state_t rec_hires_state;
// 0 consumed, 1 not consumed.
int rec_hires_on_key(APP_DESC* app, uint32_t msg);
void rec_hires_redraw(APP_DESC* app);
void rec_hires_end(APP_DESC* app);
void rec_hires_tick(int32_t reason);
void rec_hires_selftimer_tick(int32_t reason);
// The application's last capture the handler sets (21 and 22 keep it in their state).
void rec_hires_set_last_capture(APP_DESC* app, uint32_t kind);
// The car recorder's seams: the high-resolution keys and the photo mode's shutter keys.
void rec_video_car_seams();
