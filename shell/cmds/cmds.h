// Handlers of the built-in commands, one source each.
#pragma once
#include "qovsh.h"

int cmd_echo(qovsh_env* env, int argc, char** argv);
int cmd_false(qovsh_env* env, int argc, char** argv);
int cmd_help(qovsh_env* env, int argc, char** argv);
int cmd_history(qovsh_env* env, int argc, char** argv);
int cmd_jobs(qovsh_env* env, int argc, char** argv);
int cmd_sleep(qovsh_env* env, int argc, char** argv);
int cmd_true(qovsh_env* env, int argc, char** argv);
int cmd_yyinfo(qovsh_env* env, int argc, char** argv);
