// The line-in recorder (application 23): movies of the analog video input with pre-recording,
// pauses whose millisecond remainders the shown time keeps, single stills, the YUV zoom from 1x
// to 3x and the watch of the input signal; and the sound recorder (application 24): sound alone,
// its time, the blinking messages and the way to the sound player.
#pragma once
#include <cstdint>

#include "vireo/app_switch.h"

// Application flag of application 23 beside the recorders' own: the input has a signal.
inline constexpr uint32_t RL_SIGNAL = 0x8;

struct rec_linein_state_t {
  uint32_t rec_seconds;
  int32_t shown_seconds;  // the seconds shown while a pause remainder exists
  uint32_t last_capture;  // 0 none, 1 movie, 2 photo
  uint32_t pause_state;   // 0 stopped, 1 recording, 2 paused
  uint32_t run_start_ms;  // low word of the system time at the stretch's start
  uint32_t pause_ms;      // low word of the system time at the last pause
  int32_t remainder_ms;   // the finished stretches' parts below one second
  int32_t nosignal_blinks;
};

// The YUV zoom: centre and factors in 16.16 (0x10000 = 1x), the step 0.5x.
struct linein_zoom_t {
  uint32_t cx, cy, zx, zy, step;
};

struct rec_linein_t {
  APP_DESC desc;
  rec_linein_state_t st;
  linein_zoom_t zoom;
  int32_t busy_step;
};
extern rec_linein_t rec_linein;

int rec_linein_on_message(uint32_t msg, uint32_t p1, uint32_t p2);
int rec_linein_start();
int rec_linein_stop();
int rec_linein_zoom(uint32_t msg);
void rec_linein_tick(int32_t reason);
void rec_linein_signal_tick(int32_t reason);
void rec_linein_busy_tick(int32_t reason);
void rec_linein_install();

// What the line-in recorder reaches of the board beside the middleware, replaceable by tests:
// the decoder's input state (0, 0x80 or -1 without a usable signal) and its input mode (0xFF
// none), and the system time in milliseconds.
struct rec_linein_hooks_t {
  int (*input_state)();
  uint8_t (*input_mode)();
  uint32_t (*now_ms)();
  // The high-definition line-in records 1920 wide (else 1440).
  uint8_t hd_full_width;
};
extern rec_linein_hooks_t rec_linein_hooks;

// ---- application 24 ----
struct rec_sound_state_t {
  uint32_t rec_seconds;
  uint32_t has_recording;  // 4 after a recording started, 0 after a card removal
  int32_t msg_blinks;
};
struct rec_sound_t {
  APP_DESC desc;
  rec_sound_state_t st;
};
extern rec_sound_t rec_sound;
// Application flag of application 24: sound recording.
inline constexpr uint32_t RS_RECORDING = 0x4;

int rec_sound_on_message(uint32_t msg, uint32_t p1, uint32_t p2);
int rec_sound_start();
int rec_sound_stop();
void rec_sound_tick(int32_t reason);
void rec_sound_msg_blink(int32_t reason);
void rec_sound_refresh_blink(int32_t reason);
void rec_sound_install();
