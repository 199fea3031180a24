/*
 * Prints the shell's current directory, held in env->cwd.
 */
#include "cmds.h"

int cmd_pwd(qovsh_env* env, int, char**) {
  qovsh_printf(env, "%s\n", env->cwd);
  return 0;
}
