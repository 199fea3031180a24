/*
 * Hands its single path to ff_deletedir and returns that result.
 */
#include "cmds.h"

int cmd_deletedir(qovsh_env* env, int argc, char** argv) {
  if (argc != 2) {
    qovsh_printf(env, "Usage: %s [path]\n", argv[0]);
    return -1;
  }
  return ff_deletedir(argv[1]);
}
