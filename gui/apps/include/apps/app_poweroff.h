// The Power Off application (17): where every application goes to switch the device off. It
// shows the power-off picture, beeps, darkens the panel, keeps the current file positions in the
// preference block, saves it, and cuts the power once the file jobs have finished.
#pragma once
#include <cstdint>

// The picture in the ROM file system.
inline constexpr const char* POWEROFF_PICTURE = "Z:\\powerOff_Halvorn.jpg";
// Seconds the application waits for the file jobs' completion before it powers off anyway.
inline constexpr int32_t POWEROFF_BOUND_S = 5;

struct app_poweroff_state_t {
  char picture[48];
  int32_t wait_s;  // seconds waited for the file jobs
};
extern app_poweroff_state_t app_poweroff_state;

// Set to 1 at the start; the framework reads it.
extern uint8_t app_poweroff_flag;

// What the application reaches outside the framework, replaceable by tests. `show_picture` is
// the photo player showing a picture (operating mode 7 with the photo pipe, its attributes and
// effect, the open): -1 when it cannot be shown; `power_off` cuts the power.
struct app_poweroff_hooks_t {
  int (*show_picture)(const char* path);
  void (*power_off)();
};
extern app_poweroff_hooks_t app_poweroff_hooks;

// Whether a picture can be shown: the DSP started (in decode mode when it was not running).
bool app_photo_decoder_up();

// The start: the result of saving the preference block (-1 when the store has no block).
int poweroff_start();
// 0x40060000 once ready powers off; 0x40060001 does too, after flushing the drives. Other
// messages: 0. -1 when the application is not started.
int poweroff_on_message(uint32_t msg, uint32_t p1, uint32_t p2);
int poweroff_stop();
// Timer 1: powers off when the file jobs' completion has not come within the bound.
void poweroff_wait_tick(int32_t reason);

void app_poweroff_install();
