/*
 * Prints the drive count, then the listed drives, with the listing's result clamped to 0 to 26.
 */
#include "cmds.h"
#include "scm.h"

int cmd_drives(qovsh_env* env, int, char**) {
  SCM_DRIVE_ENTRY items[26] = {};
  const int count = scm_count_drives();
  int listed = scm_list_drives(items, 26);
  if (listed < 0) listed = 0;
  if (listed > 26) listed = 26;
  qovsh_printf(env, "%d drives present in system\n", count);
  for (int i = 0; i < listed; ++i) {
    // Ends a name that fills its whole field.
    items[i].name[sizeof items[i].name - 1] = 0;
    qovsh_printf(env, "drive '%c' - %s\n", items[i].letter, items[i].name);
  }
  return 0;
}
