// The fixed lens of this board: capability 2, zoom ratio 1, lens id 0x80; every movement answers
// -1 ("not supported"), the status queries report a lens at rest.
#include <cstring>

#include "image/lens.h"
#include "system.h"

namespace {
// The one piece of state of the fixed lens: lens_set_iris_value writes it and lens_get_info hands
// it back as iris_current.
uint16_t iris_value;
FW_BSS(iris_value);
}  // namespace

void lens_get_info(lens_info* out) {
  // Clearing the whole record first makes every field not set below read as 0, so the zoom, focus
  // and iris ranges are all 0.
  std::memset(out, 0, sizeof *out);
  out->capability = 2;
  out->zoom_ratio = 1;
  out->lens_id = LENS_ID_FIXED;
  out->zoom_speed = 1;
  out->focus_speed = 1;
  out->iris_current = iris_value;
}

int lens_init(const void*) { return -1; }
int lens_park() { return -1; }
// The focal length is 500 and position equals target, so a caller waiting for a move to finish
// sees it finished.
int lens_get_zoom_status(lens_zoom_status* out) {
  *out = lens_zoom_status{500, 0, 0, 0, 0};
  return 0;
}
int lens_zoom_to(uint32_t) { return -1; }
int lens_zoom_in(uint32_t, uint32_t) { return -1; }
int lens_zoom_out(uint32_t, uint32_t) { return -1; }
int lens_zoom_stop() { return -1; }
int lens_get_focus_status(lens_focus_status* out) {
  *out = lens_focus_status{};
  return 0;
}
int lens_focus_query(uint32_t) { return -1; }
int lens_focus_hook(uint32_t) { return -1; }
int lens_focus_to(int32_t) { return -1; }
int lens_focus_far(uint32_t, uint32_t) { return -1; }
int lens_focus_near(uint32_t, uint32_t) { return -1; }
int lens_focus_stop() { return -1; }
int lens_calc_focus_pos(uint32_t, uint32_t, uint32_t*) { return -1; }
int lens_read_record_stub(void*) { return -1; }
// These are constants: a value stored by lens_set_iris_value does not show up here. `out` needs
// room for all five.
int lens_get_iris_status(uint16_t out[5]) {
  const uint16_t v[5] = {0, 0, 0, 360, 373};
  std::memcpy(out, v, sizeof v);
  return 0;
}
int lens_set_iris(uint32_t) { return -1; }
void lens_frame_hook() {}
void lens_frame_rate_hook() {}
int lens_shutter(uint32_t) { return -1; }
// Unlike lens_set_iris this answers 0, because storing the value is all there is to do.
int lens_set_iris_value(uint16_t value) {
  iris_value = value;
  return 0;
}
void lens_hook(uint32_t, uint8_t) {}
void lens_ctrl(uint32_t, uint32_t) {}
void lens_get_mode(uint8_t out[5]) {
  const uint8_t v[5] = {0, 0, 1, 1, 0xFF};
  std::memcpy(out, v, sizeof v);
}
