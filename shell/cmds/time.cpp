/*
 * Runs the words after its own name as a separate job, waits for that job to end, and prints the
 * elapsed time and the task time charged to it. Both figures are differences between a reading
 * taken just before the start and one taken after the end.
 */
#include <cstring>

#include "cmds.h"
#include "cpu_stat.h"

namespace {
// Splits milliseconds into minutes, seconds and a three-digit rest: 61234 gives 1m 1.234s.
void print_split(qovsh_env* env, const char* label, uint32_t ms) {
  qovsh_printf(env, "%s%8dm%2d.%.3ds\n", label, static_cast<int>(ms / 60000),
               static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
}
}  // namespace

int cmd_time(qovsh_env* env, int argc, char** argv) {
  if (argc == 1) {
    qovsh_printf(env, "Usage: %s [commands]\n", argv[0]);
    return -1;
  }
  qovsh_env* job = qovsh_exec(env, nullptr);
  if (!job) {
    qovsh_printf(env, "qovsh: out of memory\n");
    return -2;
  }
  std::memcpy(job->cwd, env->cwd, sizeof job->cwd);
  job->argc = 0;
  for (int i = 1; i < argc && job->argc < SHPARSE_WORDS; ++i) {
    std::strncpy(job->args[job->argc], argv[i], SHPARSE_WORD_LEN - 1);
    job->args[job->argc][SHPARSE_WORD_LEN - 1] = 0;
    job->argv[job->argc] = job->args[job->argc];
    ++job->argc;
  }
  SYSTIM t0{}, t1{};
  uint32_t c0 = 0, c1 = 0;
  get_tim(&t0);
  cpu_stat_task_time(job->tid, &c0);
  act_tsk(job->tid);
  for (;;) {
    T_RTSK r{};
    // 0x10 is the dormant state of an ITRON task. The state is polled every 100 ms, so the real
    // time can come out about one such step too long.
    if (ref_tsk(job->tid, &r) != E_OK || (r.tskstat & 0x10)) break;
    dly_tsk(100);
  }
  get_tim(&t1);
  // Has to come before the job is freed, because the task id is read from the job record.
  cpu_stat_task_time(job->tid, &c1);
  qovsh_job_free(job);
  print_split(env, "\nreal", t1.ltime - t0.ltime);
  print_split(env, "user", c1 - c0);
  return 0;
}
