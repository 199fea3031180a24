/*
 * Prints the words after the command's name with one space between them, then ends the line.
 */
#include "cmds.h"

int cmd_echo(qovsh_env* env, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) qovsh_printf(env, i + 1 < argc ? "%s " : "%s", argv[i]);
  qovsh_printf(env, "\n");
  return 0;
}
