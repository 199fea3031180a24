/*
 * Creates one directory. An absolute path goes straight to ff_mkdir, while a relative one needs
 * the current directory entered first and is then joined to it in a fixed FCMD_PATH buffer.
 */
#include "cmds.h"
#include "fcmd.h"

int cmd_mkdir(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [dir]\n", argv[0]);
    return -1;
  }
  char joined[FCMD_PATH];
  const char* path = argv[1];
  if (!fcmd_absolute(path)) {
    if (!fcmd_enter_cwd(env)) return FCMD_OFFLINE;
    if (!fcmd_join(env->cwd, path, joined)) {
      qovsh_printf(env, "%s: '%s%s': cannot create directory!\n", argv[0], env->cwd, path);
      return -2;
    }
    path = joined;
  }
  if (ff_mkdir(path) != 0) {
    qovsh_printf(env, "%s: '%s': cannot create directory!\n", argv[0], path);
    return -2;
  }
  return 0;
}
