/*
 * Opens the named file in append mode and closes it at once, which creates a missing file and
 * keeps the content of an existing one. A relative path is first joined to the job's current
 * directory.
 */
#include "cmds.h"
#include "fcmd.h"

int cmd_touch(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [file]\n", argv[0]);
    return -1;
  }
  char joined[FCMD_PATH];
  const char* path = argv[1];
  if (!fcmd_absolute(path)) {
    if (!fcmd_enter_cwd(env)) return FCMD_OFFLINE;
    if (!fcmd_join(env->cwd, path, joined)) {
      qovsh_printf(env, "%s: '%s%s' %s!\n", argv[0], env->cwd, path, "Invalid argument");
      return -2;
    }
    path = joined;
  }
  FF_FILE* f = ff_fopen(path, "a");
  if (!f) {
    qovsh_printf(env, "%s: '%s' %s!\n", argv[0], path, qovsh_ferr_text());
    return -2;
  }
  ff_fclose(f);
  return 0;
}
