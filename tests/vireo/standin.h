// Stand-in applications for the application's loop in virtual time: each logs its start, stop
// and messages (timer ticks left out) into a trace with the seconds since `t0`, and the loop's
// serving of the HMI queue up to a time.
#pragma once
#include <cstdio>
#include <string>

#include "hmi.h"
#include "ktest.h"
#include "systest.h"
#include "vireo/app_main.h"
#include "vireo/app_pref.h"
#include "vireo/app_switch.h"
#include "vireo/app_timer.h"

namespace standin {

inline ktest::Trace* trace;
inline uint64_t t0;
inline APP_DESC recs[APP_IDS];

inline void log(const std::string& what) {
  trace->add(what + "@" + std::to_string((ktest::now_ms() - t0 + 500) / 1000));
}

template <int ID>
int start() {
  log(std::to_string(ID) + ":start");
  recs[ID].gflags |= APP_STARTED | APP_READY;
  return 0;
}
template <int ID>
int stop() {
  log(std::to_string(ID) + ":stop");
  return 0;
}
template <int ID>
int on_message(uint32_t msg, uint32_t, uint32_t) {
  if ((msg >> 16) == 0x000A) return 0;
  char s[32];
  std::snprintf(s, sizeof s, "%d:%X", ID, msg);
  log(s);
  return 0;
}
template <int ID>
void stand_in(int tier) {
  recs[ID] = APP_DESC{ID, tier, 0, 0, 0, 0, 0, on_message<ID>, app_switch, start<ID>, stop<ID>};
  app_table[ID] = &recs[ID];
}

// The system up, the application's table, loop and timers fresh, the status cleared and the
// default preferences: what each loop case starts from before its own applications go in.
inline void fresh(ktest::Trace& t) {
  systest::system_start();
  trace = &t;
  app_table_init();
  app_loop_reset();
  app_timer_init();
  sys_status = SYS_STATUS{};
  sys_status.pref = &user_pref;
  user_pref.b = USER_PREF_DEFAULT;
}

// Serves messages as the loop does until `ms` after t0.
inline void serve_until(uint64_t ms) {
  for (;;) {
    const uint64_t now = ktest::now_ms();
    if (now >= t0 + ms) return;
    HMI_MSG m = 0;
    if (hmi_trcv_msg(&m, static_cast<TMO>(t0 + ms - now)) != E_OK) return;
    app_handle_msg(m);
  }
}

}  // namespace standin
