/*
 * Prints the shell's running counts of allocations and releases for parse nodes, job environments
 * and pipes, and of file opens and closes. A pair whose difference keeps growing from call to call
 * points to something not released.
 */
#include "cmds.h"

int cmd_yyinfo(qovsh_env* env, int, char**) {
  qovsh_printf(env, "cmd mallocs:\t%d\n", static_cast<int>(shparse_stats.mallocs));
  qovsh_printf(env, "cmd frees:\t%d\n", static_cast<int>(shparse_stats.frees));
  qovsh_printf(env, "env mallocs:\t%d\n", static_cast<int>(qovsh_stats.env_mallocs));
  qovsh_printf(env, "env frees:\t%d\n", static_cast<int>(qovsh_stats.env_frees));
  qovsh_printf(env, "pipe mallocs:\t%d\n", static_cast<int>(qovsh_stats.pipe_mallocs));
  qovsh_printf(env, "pipe frees:\t%d\n", static_cast<int>(qovsh_stats.pipe_frees));
  qovsh_printf(env, "file opens:\t%d\n", static_cast<int>(qovsh_stats.file_opens));
  qovsh_printf(env, "file closes:\t%d\n", static_cast<int>(qovsh_stats.file_closes));
  return 0;
}
