/*
 * Takes no account of its words: it prints that it is not implemented and fails with -1.
 */
#include "cmds.h"

int cmd_eval(qovsh_env* env, int, char**) {
  qovsh_printf(env, "not implemented!\n");
  return -1;
}
