/*
 * Removes the named directories through fcmd_remove_each, using ff_rmdir.
 */
#include "cmds.h"
#include "fcmd.h"

int cmd_rmdir(qovsh_env* env, int argc, char** argv) {
  return fcmd_remove_each(env, argc, argv, "dir", true, ff_rmdir, "%s: '%s' %s!\n");
}
