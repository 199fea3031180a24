#include "apps/app_zoom.h"

#include "apps/app_enc.h"
#include "apps/app_status.h"
#include "hmi.h"
#include "kernel.h"
#include "mw/mw.h"
#include "printk.h"
#include "vireo/app_button.h"
#include "vireo/app_pref.h"

namespace {

constexpr uint32_t CMD_DZOOM_STATUS = 0xB60008A5;
constexpr uint32_t CMD_DZOOM_RESET = 0xB60008A6;
constexpr int POLLS = 11;
constexpr int POLL_MS = 33;

// The pipeline's zoom status record: the running flag and the current step.
int pipeline_status(app_dzoom_info* out) {
  struct {
    int32_t running, step;
  } st{};
  if (AMP_sensor_img_cmd(CMD_DZOOM_STATUS, reinterpret_cast<uintptr_t>(&st), 0) < 0) {
    *out = {};
    return -1;
  }
  *out = {st.running, st.step};
  return 0;
}
int pipeline_reset() { return AMP_sensor_img_cmd(CMD_DZOOM_RESET, 0, 0); }
int no_display() { return 0; }

// Polls while the zoom runs, waiting after each poll: 0 when it stopped, -1 after the last.
int wait_stopped(const char* line) {
  for (int n = 0;;) {
    app_dzoom_info z{};
    app_zoom_hooks.status(&z);
    if (!z.running) return 0;
    if (line) printk("%s", line);
    dly_tsk(POLL_MS);
    if (++n >= POLLS) {
      printk("Something wrong in the dzoom stop, abort");
      return -1;
    }
  }
}

}  // namespace

app_zoom_hooks_t app_zoom_hooks = {pipeline_status, pipeline_reset, no_display};

int app_check_dzoom_stop() {
  app_rec_status_t& s = app_rec_status;
  if (s.zoom_on) {
    app_dzoom_info z{};
    app_zoom_hooks.status(&z);
    if (z.step != 0 && (s.zoom_reset_req == 1 || user_pref.u8(PREF_START_MODE) == 1)) {
      app_zoom_hooks.reset();
      app_zoom_hooks.display_end();
    }
  }
  const int rc = wait_stopped("app_check_dzoom_stop: while loop, dzoom still running");
  s.time_lapse_active = 0;
  return rc;
}

int rec_dzoom_wait_stop() {
  if (!app_rec_status.zoom_on) return 0;
  return wait_stopped(nullptr);
}

int rec_zoom_keys_lock() {
  app_button_set_param(0xB9052008, 0);
  app_button_set_param(0xB9052009, 0);
  // A zoom key held down stops with its release.
  hmi_snd_msg(0xFFFEA008);
  return 0;
}

int rec_zoom_keys_unlock() {
  app_button_set_param(0xB9052008, 1);
  app_button_set_param(0xB9052009, 1);
  return 0;
}
