/*
 * Returns 0 at once, ignoring its words and printing nothing.
 */
#include "cmds.h"

int cmd_true(qovsh_env*, int, char**) { return 0; }
