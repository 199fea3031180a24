/*
 * Switches the rtos or dsp messages on or off and reports the state of both. A change runs on into
 * the report, which asks printk for the flags instead of repeating the words typed. The command
 * without words therefore prints the same two lines and changes nothing.
 */
#include <cstring>

#include "cmds.h"
#include "printk.h"

int cmd_mesg(qovsh_env* env, int argc, char** argv) {
  if (argc != 1 && argc != 3) {
    qovsh_printf(env, "usage: %s [rtos|dsp] [on|off]\n", argv[0]);
    return -1;
  }
  if (argc == 3) {
    const bool on = std::strcmp(argv[2], "on") == 0;
    // The last word is checked before the target, so "mesg foo bar" returns -3, while "mesg foo
    // on" returns -2; neither switches anything.
    if (!on && std::strcmp(argv[2], "off") != 0) {
      qovsh_printf(env, "usage: %s [rtos|dsp] [on|off]\n", argv[0]);
      return -3;
    }
    if (std::strcmp(argv[1], "rtos") == 0) {
      on ? printk_rtos_on() : printk_rtos_off();
    } else if (std::strcmp(argv[1], "dsp") == 0) {
      on ? printk_dsp_on() : printk_dsp_off();
    } else {
      qovsh_printf(env, "usage: %s [rtos|dsp] [on|off]\n", argv[0]);
      return -2;
    }
  }
  int arm = 0, dsp = 0;
  printk_get_onoff(&arm, &dsp);
  qovsh_printf(env, "rtos mesg %s\n", arm ? "enabled" : "disabled");
  qovsh_printf(env, "dsp mesg %s\n", dsp ? "enabled" : "disabled");
  return 0;
}
