/*
 * Lists the command history kept by the job's parent, or sets that history's enabled flag. The
 * lines sit in a ring shared through the parent, so a job with no parent or no ring has nothing to
 * show.
 */
#include <cstring>

#include "cmds.h"

int cmd_history(qovsh_env* env, int argc, char** argv) {
  qovsh_history_ring* h = env && env->parent ? env->parent->history : nullptr;
  if (!h) {
    qovsh_printf(env, "no history\n");
    return 0;
  }
  if (argc > 2) {
    qovsh_printf(env, "Usage:\t%s [on|off]\n", argv[0]);
    return 0;
  }
  if (argc == 2) {
    if (std::strcmp(argv[1], "on") == 0) h->enabled = 1;
    else if (std::strcmp(argv[1], "off") == 0) h->enabled = 0;
    return 0;
  }
  // A negative oldest marks an empty ring. Otherwise the walk runs from oldest up to, but not
  // including, next and wraps to 0 after the last slot.
  if (h->oldest < 0) return 0;
  int n = 0;
  for (int i = h->oldest; i != h->next; i = (i + 1) % QOVSH_HISTORY_LINES)
    qovsh_printf(env, "%3d %s", n++, h->lines[i]);
  return 0;
}
