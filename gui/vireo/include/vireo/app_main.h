// The application task ("Host Control Manager"): its start-up and its message loop over the HMI
// queue, with the card-insert task, the USB cable and the power-loss sequence, the power key and
// the automatic power-off.
#pragma once
#include <cstdint>

#include "hmi.h"

inline constexpr uint16_t HCM_TASK_PRI = 55;
inline constexpr uint16_t CARD_TASK_PRI = 80;
inline constexpr uint32_t HCM_STACK_SIZE = 0x4000;
inline constexpr uint32_t CARD_TASK_STACK_SIZE = 0x2500;

// Below this battery reading on ADC channel 1, without the cable, the device does not start.
inline constexpr uint32_t APP_BATTERY_MIN = 695;
// At or below this reading on cable removal the battery is flat.
inline constexpr uint32_t APP_BATTERY_FLAT = 684;

// The GPIO pins the application drives or reads.
inline constexpr uint32_t GPIO_USB_LED = 32;
inline constexpr uint32_t GPIO_POWER_HOLD = 45;
inline constexpr uint32_t GPIO_PANEL_POWER = 49;
inline constexpr uint32_t GPIO_USB_DETECT = 53;

// The picture the start-up shows, from the ROM file system.
inline constexpr const char* APP_BOOT_PICTURE = "Z:\\Halvorn1.jpg";

// The GUI object of the power-loss notice.
inline constexpr uint32_t GOBJ_POWER_LOSS_NOTICE = 0x1A5;
// The car recorder's app flag: the power-loss notice is showing.
inline constexpr uint32_t CAR_REC_NOTICE = 0x2000;

// What the start-up and the loop call in other subsystems, where those are not in yet: each
// entry answers with its defaults until its owner fills it.
struct app_hooks_t {
  int (*boot_config)();  // plug states, video input mode, outputs, boot options
  int (*cal_init)();     // calibration data
  int (*beep)(int sound);
  int (*boot_picture)();         // shows the boot picture; -1 when it cannot be shown
  int (*card_insert)(int slot);  // the card-insert processing (in the card task)
  int (*card_remove)(int slot);
  int (*card_post_pending)();
  int (*recording)();  // 1 while the car recorder records
  int (*morph_load_image)(const char* path, uint32_t addr);
  int (*vin_sources)();  // registers the sensor and the video decoder as video input sources
  void (*gps_init)();    // sets the GPS receiver up once the boot application runs
};
extern app_hooks_t app_hooks;

// Creates the application task; 0.
int hcm_init();
// The task's body after its banner: start-up, then the loop; never returns.
[[noreturn]] void app_main();
int app_init();
int app_get_boot_app();
int app_morph_check();
int app_log_time(const char* text);
// The start-up's image and audio steps: the image tables, the zoom record, the AE reset when
// anti-flicker is off, the audio converter and the speaker.
int app_init_image_audio();
// The last steps before the loop: the SD card's settle time and the shutter-profiling stamps.
int app_init_loop_ready();

// The application's zoom record: reset at start-up to the widest position.
struct app_zoom_rec_t {
  uint8_t state;
  uint16_t max_step;
  uint16_t position;
};
extern app_zoom_rec_t app_zoom_rec;

// The loop: one pass takes one message and serves it.
void app_loop_pass();
// Serves one message as the loop does (the GUI flush included).
void app_handle_msg(HMI_MSG msg);

// Loop state that tests and the shell look at.
struct app_loop_state {
  int16_t card_task;  // -1 when none
  int32_t card_rank;  // highest card rank seen while the card task runs
  int32_t card_result;
  int32_t usb_lost_secs;  // seconds since the cable was removed (first 6 s)
  int32_t notice_secs;
  int32_t poweroff_secs;
  int32_t auto_off_3min, auto_off_5min;
  uint8_t screen_blanked, poweroff_on_card;
  uint8_t ready;  // the task body started
};
const app_loop_state& app_loop_get();
void app_loop_reset();
// Shutter profiling: the time stamps the loop keeps while profiling is on, cleared.
void app_loop_profile_clear();
struct app_shutter_stamps {
  uint64_t snap1, lock, snap2, exposure, capture_start, capture_done, quickview_start,
      quickview_done, flush, mode_change, now;
};
const app_shutter_stamps& app_loop_profile();
// Set while the screen saver has the panel off.
uint8_t& app_screen_blanked();
// Set when a card switch has ended: the next card message of the car recorder or the photo
// application powers the device off.
uint8_t& app_poweroff_on_card();
// Makes a pin an output and drives it.
void app_gpio_drive(uint32_t pin, bool high);
// The card rank of an insert message (0 for others).
int app_card_msg_to_index(uint32_t msg);
