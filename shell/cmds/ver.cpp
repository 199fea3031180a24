// ver: the build texts of the firmware's modules.
#include "cmds.h"
#include "version.h"

int cmd_ver(qovsh_env* env, int, char**) {
  for (int i = 0; i < version_count(); ++i) {
    const char* name = version_name(i);
    const char* text = name ? version_get(name) : nullptr;
    if (text) qovsh_printf(env, "%16s: %s\n", name, text);
  }
  return 0;
}
