#include <cstring>

#include "cmds.h"
#include "cpu_stat.h"
#include "printk.h"

namespace {
constexpr const char* WAIT_NAMES[] = {"SLEEP",     "DELAYED",   "WAIT_SEM",  "WAIT_FLG",
                                      "WAIT_SDTQ", "WAIT_RDTQ", "WAIT_MBX",  "WAIT_MTX",
                                      "WAIT_SMBF", "WAIT_RMBF", "WAIT_CAL",  "WAIT_ACP",
                                      "WAIT_RDV",  "WAIT_MPF",  "WAIT_MPL"};

// The state's name; null for a task that is not listed (dormant, or no known state).
const char* state_name(const T_RTSK& r) {
  if (r.tskstat & 0x10) return nullptr;
  if (r.tskstat & 0x01) return "RUNNING";
  if (r.tskstat & 0x02) return "READY";
  if (r.tskstat & 0x04)
    for (int b = 0; b < 15; ++b)
      if (r.tskwait & (1u << b)) return WAIT_NAMES[b];
  if (r.tskstat & (0x08 | 0x04)) return "SUSPEND";
  return nullptr;
}

void usage(qovsh_env* env, const char* cmd) {
  qovsh_printf(env, "Usage: %s [tsk|sem|flg|dtq|mbx|mtx|mpf|mpl|cyc|alm]\n", cmd);
  qovsh_printf(env, "       %s tskstk - Task stack info\n", cmd);
  qovsh_printf(env, "       %s irq - IRQ info\n", cmd);
  qovsh_printf(env, "       %s irq_reset - Reset IRQ statistics\n", cmd);
  qovsh_printf(env, "       %s profile - profler result\n", cmd);
  qovsh_printf(env, "       %s profile_reset - Reset profiler stats\n", cmd);
}

int list_tasks(qovsh_env* env) {
  qovsh_printf(env, " ID  PRI      STAT ACT WUP SUS  NAME\n");
  for (ID id = 1; id < TCB_NUM; ++id) {
    T_RTSK r{};
    if (ref_tsk(id, &r) != E_OK) continue;
    const char* st = state_name(r);
    if (!st) continue;
    const char* name = get_tsk_name(id);
    qovsh_printf(env, "%3d%5d%10s%4d%4d%4d  %s\n", static_cast<int>(id),
                 static_cast<int>(r.tskpri), st, static_cast<int>(r.actcnt),
                 static_cast<int>(r.wupcnt), static_cast<int>(r.suscnt), name ? name : "");
  }
  return 0;
}
}  // namespace

int cmd_ps(qovsh_env* env, int argc, char** argv) {
  if (argc > 2) {
    usage(env, argv[0]);
    return -1;
  }
  const char* word = argc == 2 ? argv[1] : "tsk";
  if (std::strcmp(word, "tsk") == 0) return list_tasks(env);
  if (std::strcmp(word, "profile_reset") == 0) {
    cpu_stat_reset();
    return 0;
  }
  usage(env, argv[0]);
  return -2;
}
