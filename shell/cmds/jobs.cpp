/*
 * Walks the jobs linked after the parent and prints the words of each, numbered from 1.
 */
#include "../src/qovsh_priv.h"
#include "cmds.h"

int cmd_jobs(qovsh_env* env, int, char**) {
  if (!env) return -1;
  if (!env->parent) return -2;
  int n = 0;
  for (const qovsh_env* j = env->parent->next; j; j = j->next) {
    char words[64];
    qovsh_job_words(j, words);
    qovsh_printf(env, "[%d] %s\n", ++n, words);
  }
  return 0;
}
