/*
 * Switches the swdog monitor on or off, or prints its state, depending on one exact word; any
 * other line gets the usage text and -1. For stat, one call fills a local record, from which both
 * the totals and the table are printed.
 */
#include <cstring>

#include "cmds.h"
#include "swdog.h"

int cmd_sysmon(qovsh_env* env, int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "enable") == 0) {
    swdog_enable(1);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "disable") == 0) {
    swdog_enable(0);
    return 0;
  }
  if (argc != 2 || std::strcmp(argv[1], "stat") != 0) {
    qovsh_printf(env, "usage: %s [enable|disable|stat]\n", argv[0]);
    return -1;
  }
  swdog_stat st{};
  swdog_get_stat(&st);
  qovsh_printf(env, "SYSMON:\nenabled: %d\nms: %d\nwdtsets: %d\n", static_cast<int>(st.enabled),
               static_cast<int>(st.ms), static_cast<int>(st.wdtsets));
  qovsh_printf(env, "dogs: # active enabled   barks       ms   ticks\n");
  // Slots not in use are listed too, with 0 under "active".
  for (int i = 0; i < SWDOG_DOGS; ++i) {
    const swdog_dog& d = st.dogs[i];
    qovsh_printf(env, "     %2d%6d %7d %7d %9d %7d\n", i, static_cast<int>(d.in_use),
                 static_cast<int>(d.enabled), static_cast<int>(d.barks), static_cast<int>(d.ms),
                 static_cast<int>(d.ticks));
  }
  return 0;
}
