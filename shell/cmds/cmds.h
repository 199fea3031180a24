// Handlers of the built-in commands, one source each.
#pragma once
#include "qovsh.h"

int cmd_echo(qovsh_env* env, int argc, char** argv);
int cmd_false(qovsh_env* env, int argc, char** argv);
int cmd_help(qovsh_env* env, int argc, char** argv);
int cmd_history(qovsh_env* env, int argc, char** argv);
int cmd_jobs(qovsh_env* env, int argc, char** argv);
int cmd_sleep(qovsh_env* env, int argc, char** argv);
int cmd_trap(qovsh_env* env, int argc, char** argv);
int cmd_true(qovsh_env* env, int argc, char** argv);
int cmd_yyinfo(qovsh_env* env, int argc, char** argv);
int cmd_cat(qovsh_env* env, int argc, char** argv);
int cmd_cd(qovsh_env* env, int argc, char** argv);
// Takes 3 to 8 words, its own name included: -1 for a wrong count, -2 for a word that is not a
// flag, FCMD_OFFLINE when fcmd_enter_cwd fails.
int cmd_chmod(qovsh_env* env, int argc, char** argv);
// A source starting with '/' is opened whole; any other is walked, and without a '*' the walk ends
// at the first file copied. The walk skips folders, and the result is -3 when it turns up no file.
int cmd_cp(qovsh_env* env, int argc, char** argv);
int cmd_deletedir(qovsh_env* env, int argc, char** argv);
int cmd_ls(qovsh_env* env, int argc, char** argv);
int cmd_mkdir(qovsh_env* env, int argc, char** argv);
int cmd_mv(qovsh_env* env, int argc, char** argv);
int cmd_pwd(qovsh_env* env, int argc, char** argv);
int cmd_rm(qovsh_env* env, int argc, char** argv);
int cmd_rmdir(qovsh_env* env, int argc, char** argv);
int cmd_savebin(qovsh_env* env, int argc, char** argv);
int cmd_touch(qovsh_env* env, int argc, char** argv);
int cmd_eval(qovsh_env* env, int argc, char** argv);
int cmd_kill(qovsh_env* env, int argc, char** argv);
// Needs a source and a dashed count, as in dmesg dsp -20: -1 for an unknown source, -2 for a
// missing dash. dsp_debug checks the dash but ignores the number.
int cmd_dmesg(qovsh_env* env, int argc, char** argv);
int cmd_mesg(qovsh_env* env, int argc, char** argv);
int cmd_nice(qovsh_env* env, int argc, char** argv);
int cmd_ps(qovsh_env* env, int argc, char** argv);
int cmd_resume(qovsh_env* env, int argc, char** argv);
int cmd_suspend(qovsh_env* env, int argc, char** argv);
int cmd_sysmon(qovsh_env* env, int argc, char** argv);
int cmd_test(qovsh_env* env, int argc, char** argv);
int cmd_time(qovsh_env* env, int argc, char** argv);
int cmd_t(qovsh_env* env, int argc, char** argv);
// Ignores its arguments and returns 0 even when the listing fails.
int cmd_drives(qovsh_env* env, int argc, char** argv);
int cmd_ffuc(qovsh_env* env, int argc, char** argv);
int cmd_format(qovsh_env* env, int argc, char** argv);
int cmd_ramdisk(qovsh_env* env, int argc, char** argv);
int cmd_vol(qovsh_env* env, int argc, char** argv);
int cmd_ioerr(qovsh_env* env, int argc, char** argv);
int cmd_cardmgr(qovsh_env* env, int argc, char** argv);
