/*
 * Does nothing but fail with -1, whatever words follow it.
 */
#include "cmds.h"

int cmd_false(qovsh_env*, int, char**) { return -1; }
