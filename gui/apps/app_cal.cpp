// The application's side of the factory calibration: its start-up at boot, the card's "cal.txt"
// starting the countdown on the one-second timer, the GUI objects of the countdown and the
// result, and the vignette tables by zoom position.
#include "apps/app_cal.h"

#include "appfw/amp_gfx.h"
#include "image/cal.h"
#include "image/lens.h"
#include "vireo/app_card.h"
#include "vireo/app_main.h"
#include "vireo/app_setting.h"
#include "vireo/app_timer.h"
#include "vireo/app_widgets.h"

namespace {

void text(uint32_t obj, const char* s, uint32_t c1, uint32_t c2) {
  char16_t u[160];
  gui_str_to_ustr(u, s);
  AMP_gobj_set_str_text(0, CAL_STRING, u);
  AMP_gobj_set_str(obj, CAL_STRING);
  AMP_gobj_set_color(obj, c1, c2);
}

int run_script(const char* path) {
  if (cal_run_script(path) != 0) return -1;
  app_timer_register(TIMER_1HZ, calib_timer_handler);
  return 0;
}

int descriptor(app_vignette_desc* out) {
  uint8_t valid = 0, steps = 0;
  uint32_t zoom[5] = {};
  cal_vignette_descriptor(&valid, &steps, zoom);
  if (!valid) return -1;
  out->present = valid;
  out->count = steps > 5 ? 5 : steps;
  for (uint32_t i = 0; i < out->count; ++i) out->position[i] = zoom[i];
  return 0;
}

int zoom_position(uint32_t* out) {
  lens_zoom_status z{};
  if (lens_get_zoom_status(&z) < 0) return -1;
  *out = z.position;
  return 0;
}

int load(uint8_t index) { return cal_apply_vignette_step(index); }

}  // namespace

void app_cal_link() {
  app_hooks.cal_init = cal_init;
  app_card_run_cal_script = run_script;
  cal_app.hide = [](uint32_t o) { AMP_gobj_hide(o); };
  cal_app.show = [](uint32_t o) { AMP_gobj_show(o); };
  cal_app.text = text;
  cal_app.flush = [] { AMP_gobj_update(); };
  cal_app.countdown_done = [] { app_timer_unregister(TIMER_1HZ, calib_timer_handler); };
  app_vignette_hooks = {descriptor, zoom_position, load};
}
