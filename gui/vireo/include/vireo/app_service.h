// The services the loop and the applications call: the battery level, the panel and its screen
// saver, the active card's free space and picture capacity, and small file chores.
#pragma once
#include <cstdint>

// Battery levels of ADC channel 1 (10-bit) readings; below the low mark the count runs down.
int app_battery_level(uint32_t reading);
inline constexpr uint32_t APP_BATTERY_LOW = 685;
inline constexpr int APP_BATTERY_LOW_COUNT = 10;
// Target size (KB) of a photo of that size, 0 when the size classes give none.
uint32_t app_photo_target_kb(uint32_t width, uint32_t height);
inline constexpr uint32_t APP_PHOTO_DEFAULT_KB = 704;
// Pictures of that size that fit in `free_kb` less the 10 MB kept free.
uint32_t app_photo_capacity_of(int32_t free_kb, uint32_t width, uint32_t height);

struct app_service_hooks_t {
  // Width and height of the photo size index (the sensor's size table); -1 without the table.
  int (*photo_size)(uint32_t index, uint32_t* w, uint32_t* h);
  // The HDMI sink: 0 or 1 its kind, -1 unreadable, with its video capability mask (bit n: output
  // mode n); tests stand in for the display manager.
  int (*hdmi_sink)(uint32_t* mask);
  // The start-up's look at the sensor: its lists filled, the stored photo size checked against
  // the sizes it allows.
  void (*sensor_lists_check)();
};

// Output devices.
enum : uint32_t {
  VOUT_DEV_NONE = 0,
  VOUT_DEV_HDMI = 1,
  VOUT_DEV_JACK3 = 2,
  VOUT_DEV_AV = 3,
  VOUT_DEV_PANEL = 4
};
// Chooses the output device from the plug flags and fills `tvout_type` and the output bytes;
// the device chosen. An unreadable HDMI sink counts as unplugged and the previous device's flag
// is set again.
uint32_t app_select_vout_device();
// The sensor mode of a video resolution preference.
uint32_t app_sensor_mode_of_res(uint32_t res);
// Forgets the last output device and the sink (start-up and tests).
void app_vout_reset();
// The HDMI sink record: the last check's result, the sink kind (1 HDMI, 2 read as DVI, 0 none
// yet) and the modes it shows.
struct app_hdmi_sink_t {
  int32_t result;
  uint32_t mask;
  uint8_t kind;
};
// Reads the sink through the display manager's HDMI check into the record; the check's result.
int app_hdmi_sink_read();
const app_hdmi_sink_t& app_hdmi_sink();
extern app_service_hooks_t app_service_hooks;
// The photo size of the preference.
int app_photo_size(uint32_t* w, uint32_t* h);

int detect_battery_volts_level();
// Measures and shows the level's icon; the external-power icon.
int gui_battery_icon_update();
int app_gui_set_obj23();
void app_battery_timer_handler(int32_t reason);
int app_lcd_onoff(int onoff);
int lcd_power_gpio_set(int on);
int app_screensave_timer_start();
int app_screensave_timer_stop();
int app_screensave_wake();
void app_screensave_tick(int32_t reason);
int app_card_act_to_slot(int card_act);
int32_t app_card_get_cur_freespace();
int app_card_photo_capacity(uint32_t* out);
int app_get_short_name(const char* path, char* out);
// The information file of a movie (8-bit path, short name of 17 characters) on the movie's own
// drive: "X:\DCIM\INFO\" + the short name with the extension "dat"; false for another name.
bool app_info_path_of(const char* path, char (&info)[64]);
int app_delete_info_file(const char* path);
// The low 16 bits of the clock's retained word; 0xFFFF when the clock keeps none.
uint16_t app_rtc_read_word();
// Has the information file of a movie (8-bit path, short name of 17 characters) deleted by the
// asynchronous file jobs; 0 when posted, -1 for another name or no free job.
int app_info_file_path(const char* path);
// Copies `path` (on A: or D:) to the other drive: -1 when it or its twin is there, -2 without
// space, else the copy's result.
int app_copy_file_other_drive(const char* path);
// Copies the current file of every class from the active medium to the other one.
int app_copy_curr_file_one();
// The current recording copied to the other medium: 1 when more remains, 0 when done, -1 on failure.
int app_copy_file();
void gui_copy_anim_tick(int32_t reason);
uint32_t app_copy_anim_frame();
// The card switch: the request byte (read and cleared by the free-space service only), and the
// switch's progress, finished by the tick on timer 1.
uint8_t& app_card_switch_req();
struct app_card_switch_state {
  uint8_t switching, first_internal, pending;
  uint32_t count;
};
const app_card_switch_state& app_card_switch_get();
void app_card_switch_tick(int32_t reason);
// Rescans the active drive in the media-file layer.
int app_refresh_dmf();
// Sets or clears the protect bit of one file; of the previous (0), last (1) or next movie; -1
// when there is no movie at all.
int app_set_file_protect(uint32_t vrtype, const char16_t* name, int on);
int app_set_files_protect(int which, int on);
// The screen saver's state (tests and the shell).
struct app_screensave_state {
  int32_t count, limit, registered;
};
const app_screensave_state& app_screensave_get();

// ---- output apply, panel mount, GPS ----
// What the recording applications' output services are, for the apply (each refuses until the
// applications fill it in).
struct app_output_hooks_t {
  int (*set_mode)(uint8_t mode);   // switch the output mode; 0 on success
  void (*res_limit)(uint8_t mode);  // the resolution-limit flag for the mode
  uint8_t (*rec_mode)();            // the mode chosen for the recording resolution
  uint8_t (*fixed_mode)();          // the mode chosen for the remembered output mode
  int (*select_device)();           // the device choice, with the applications' own fields
  int (*dzoom_stop)();              // waits until the digital zoom has stopped
  int (*zoom_bar)();
  int (*gps)(int start);  // starts (1) or stops (0) reading the GPS receiver
  // The sensor mode switch's steps.
  int (*sensor_init)(uint32_t mode, uint32_t value);  // the sensor's sequence of a mode
  int (*vout_enable)(int on);                         // the output on or off
  int (*encode_format)();       // the remembered encode format (stream 0)
  int (*rec_windows)();         // the recorder's display windows again
  int (*update_sensor_mode)();  // the sensor mode from the resolution
  int (*apply_video_res)();     // the video resolution applied
  uint8_t (*res_limit_flag)();  // the resolution-limit flag now
};
extern app_output_hooks_t app_output_hooks;
// Applies an output mode: zoom stopped, resolution limit, the switch, the zoom bar; the panel
// mirror of the preference for the camera applications. The switch's result.
int app_vout_apply(uint8_t mode);
// Device choice, mode choice (the remembered mode with `force` 1 or a fixed output) and apply.
int app_vout_reapply(int force);
// How the panel is mounted (`panel_mount`).
enum : uint8_t {
  PANEL_MOUNT_UPRIGHT = 0,
  PANEL_MOUNT_TURNED = 2,
  PANEL_MOUNT_SIDEWAYS = 3,
  PANEL_MOUNT_FLIPPED = 4
};
int app_lcd_apply_mirror();
int app_lcd_set_flip(int on);
int app_gps_config();
// Re-initialises the sensor and the output for the video resolution preference: the fixed
// output's mode 8 with the remembered output mode and encode format, else the resolution's own
// sensor mode applied with the stabiliser rule. 0.
int app_sensor_mode_switch(uint32_t value);
int app_set_status_icon(int on);
