/*
 * Lists the built-in commands, four to a line, until the list ends or a record lacks the magic
 * number.
 */
#include <cstring>

#include "cmds.h"

int cmd_help(qovsh_env* env, int, char**) {
  qovsh_printf(env, "supported built-in commands:\n");
  int n = 0;
  for (const qovsh_cmd* c = qovsh_cmd_list(); c && c->magic == QOVSH_CMD_MAGIC; c = qovsh_cmd_next(c)) {
    // Names of up to 7 characters get an extra tab, so the next name starts 16 columns on, as it
    // does after one of 8 to 15.
    qovsh_printf(env, std::strlen(c->name) <= 7 ? "\t%s\t" : "\t%s", c->name);
    if (++n % 4 == 0) qovsh_printf(env, "\n");
  }
  qovsh_printf(env, "\n");
  return 0;
}
