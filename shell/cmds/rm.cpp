/*
 * Removes the named files through fcmd_remove_each, using ff_remove.
 */
#include "cmds.h"
#include "fcmd.h"

int cmd_rm(qovsh_env* env, int argc, char** argv) {
  return fcmd_remove_each(env, argc, argv, "file", false, ff_remove, "%s: '%s': %s!\n");
}
