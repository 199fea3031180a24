// The recorders' wait for a running digital zoom to stop and the lock of the zoom keys.
#pragma once
#include <cstdint>

// Waits for the digital zoom to stop, resetting it to step 0 (and ending the zoom display) when
// the zoom has to be reset; clears the time-lapse-active byte. 0, or -1 after the 11th poll.
int app_check_dzoom_stop();
// The same wait without the reset; 0, or -1 after "Something wrong in the dzoom stop, abort".
int rec_dzoom_wait_stop();
// Keys 8 and 9 off (posting a zoom-in release so that a held key stops) or on again.
int rec_zoom_keys_lock();
int rec_zoom_keys_unlock();

// The digital zoom as the pipeline reports it.
struct app_dzoom_info {
  int32_t running;
  int32_t step;
};
struct app_zoom_hooks_t {
  int (*status)(app_dzoom_info* out);  // -1 when the pipeline does not answer
  int (*reset)();
  int (*display_end)();  // ends the zoom bar display
};
extern app_zoom_hooks_t app_zoom_hooks;

// ---- the zoom keys and the zoom bar ----
// Key words: presses and releases of keys 8 (in) and 9 (out); the pipeline's zoom-step report.
inline constexpr uint32_t ZOOM_IN_PRESS = 0xFFFE0008, ZOOM_OUT_PRESS = 0xFFFE0009,
                          ZOOM_IN_RELEASE = 0xFFFEA008, ZOOM_OUT_RELEASE = 0xFFFEA009,
                          ZOOM_STEP_DONE = 0x40080006;

// A move as the image pipeline takes it: direction 0 in, 1 out, 2 stop; speed; steps.
struct zoom_move_t {
  uint8_t direction, pad;
  uint16_t speed;
  uint32_t distance;
};
static_assert(sizeof(zoom_move_t) == 8);

struct zoom_bar_state_t {
  int32_t fade_level;  // 0 to 15
  int32_t fade_ms;     // since the fade started
  uint8_t posted_in, posted_out;  // the hand-over press was posted
};
extern zoom_bar_state_t zoom_bar_state;
extern zoom_move_t dzoom_move, lens_zoom_move;

// The digital-zoom keys: 0 consumed, 1 handed back (zoom off in the preferences, or time lapse),
// -1 not a zoom message or no zoom here.
int rec_dzoom_on_key(const int32_t* args, uint32_t msg);
// The lens first, then the digital zoom once the lens is at its end; the same results.
int rec_zoom_on_key(const int32_t* args, uint32_t msg, uint32_t mode);
// Timer callbacks: the bar's fade (every 100 ms), the bar following the zoom, the lens watches.
void zoom_bar_fade_tick(int32_t reason);
void zoom_bar_track_tick(int32_t reason);
void lens_zoom_in_watch(int32_t reason);
void lens_zoom_out_watch(int32_t reason);
// Ends the zoom display at once: the fade's end without fading.
int zoom_bar_end();
// The bar's fill sized from the zoom's step.
int app_zoom_bar_update();

// The bar per GUI layout: fill length and height, marker position.
struct zoom_bar_geometry {
  uint16_t length[3], height[3], marker_x[3], marker_y[3];
};
inline constexpr zoom_bar_geometry ZOOM_BAR = {{250, 90, 0}, {40, 20, 0}, {355, 127, 0},
                                               {405, 205, 0}};
inline constexpr uint32_t ZOOM_OBJ_FILL = 0xF0, ZOOM_OBJ_MARKER = 0xF1;
// The OSD colour-table entries the bar is drawn with; the fade lowers their alpha.
inline constexpr uint32_t ZOOM_BAR_COLOURS[4] = {7, 8, 15, 9};

// The fixed lens as the zoom keys see it: its start and limit and where it is.
struct app_lens_zoom_t {
  uint16_t start, limit;
  int (*position)();
  int (*move)(const zoom_move_t* m);
  int (*stop)();
};
extern app_lens_zoom_t app_lens_zoom;
// The car recorder's zoom seam: its L and R release words and the zoom key words.
int rec_car_zoom_key(uint32_t msg, const int32_t* args);
