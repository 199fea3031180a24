// eeprom and pref: the board has neither an EEPROM nor preferences to show here.
#include "cmds.h"

int cmd_eeprom(qovsh_env* env, int, char**) {
  qovsh_printf(env, "EEPROM does not support on this platform!\n");
  return -1;
}

int cmd_pref(qovsh_env*, int, char**) { return 0; }
