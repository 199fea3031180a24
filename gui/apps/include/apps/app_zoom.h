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
