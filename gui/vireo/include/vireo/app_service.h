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
  // The HDMI sink: 0 or 1 its kind, -1 unreadable; tests stand in for the display manager.
  int (*hdmi_sink)();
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
// Forgets the last output device (start-up and tests).
void app_vout_reset();
extern app_service_hooks_t app_service_hooks;
// The photo size of the preference.
int app_photo_size(uint32_t* w, uint32_t* h);

int detect_battery_volts_level();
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
int app_delete_info_file(const char* path);
// Copies `path` (on A: or D:) to the other drive: -1 when it or its twin is there, -2 without
// space, else the copy's result.
int app_copy_file_other_drive(const char* path);
// The screen saver's state (tests and the shell).
struct app_screensave_state {
  int32_t count, limit, registered;
};
const app_screensave_state& app_screensave_get();
