// The car recorder as it stands in the application table, started, without the middleware: what
// the recorder's tests in virtual time share.
#pragma once
#include <cstdint>

#include "apps/app_status.h"
#include "apps/app_vinsrc.h"
#include "apps/apps.h"
#include "apps/rec_car.h"
#include "hmi.h"
#include "systest.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

namespace rec_car_rig {

constexpr uint32_t REC_KEY = 0xFFFE000C;

inline APP_DESC& up() {
  systest::system_start();
  apps_link();
  app_table_init();
  app_loop_reset();
  app_timer_init();
  // The video input sources, which the start-up registers before any recorder starts.
  app_vinsrc_register();
  sys_status = SYS_STATUS{};
  sys_status.pref = &user_pref;
  user_pref.b = USER_PREF_DEFAULT;
  app_pref_apply_reset_values(user_pref);
  rec_car_install();
  APP_DESC& a = *rec_car_record();
  a.gflags |= APP_STARTED | APP_READY;
  sys_status.boot_stage = 2;
  return a;
}

// A recording running, as the record start leaves it.
inline void recording(APP_DESC& a) {
  a.gflags |= APP_BUSY | APP_BUSY_CARD;
  a.app_flags |= CAR_VIDEO;
  app_rec_status.rec_state = REC_STATE_RECORD;
}

// Messages waiting in the application's queue equal to `code` (all taken out).
inline int posted(uint32_t code) {
  int n = 0;
  HMI_MSG m = 0;
  while (hmi_trcv_msg(&m, TMO_POL) == E_OK) n += m == code;
  return n;
}

inline bool registered(uint32_t timer, app_timer_cb cb) {
  for (app_timer_cb c : app_timer_get(timer).callbacks)
    if (c == cb) return true;
  return false;
}

}  // namespace rec_car_rig
