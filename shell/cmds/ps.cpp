/*
 * Prints kernel state to the shell: the task list, task stacks, interrupt lines and CPU-time
 * statistics, with further words that reset the counters. cmd_ps maps its one argument to a
 * listing and falls back to the task list when there is none. The listings of tasks walk the IDs
 * from 1 up to TCB_NUM, ask the kernel about each and drop those for which state_name gives null.
 * Too many arguments return -1 and an unknown word returns -2, both after the usage text.
 */
#include <cstring>

#include "arch/dram.h"
#include "cmds.h"
#include "irq.h"
#include "mpl_dump.h"
#include "cpu_stat.h"
#include "printk.h"

namespace {
// Indexed by bit number in tskwait, so the order is fixed: bit 2 set means WAIT_SEM. The loop in
// state_name runs to 15, the number of names here; the two must change together.
constexpr const char* WAIT_NAMES[] = {"SLEEP",     "DELAYED",   "WAIT_SEM",  "WAIT_FLG",
                                      "WAIT_SDTQ", "WAIT_RDTQ", "WAIT_MBX",  "WAIT_MTX",
                                      "WAIT_SMBF", "WAIT_RMBF", "WAIT_CAL",  "WAIT_ACP",
                                      "WAIT_RDV",  "WAIT_MPF",  "WAIT_MPL"};

// The state's name; null for a task that is not listed (dormant, or no known state).
const char* state_name(const T_RTSK& r) {
  // Tested first, so this bit hides a task whatever other bits are set.
  if (r.tskstat & 0x10) return nullptr;
  if (r.tskstat & 0x01) return "RUNNING";
  if (r.tskstat & 0x02) return "READY";
  // The lowest set wait bit wins. A task that is both waiting and suspended, tskstat 0x0c with
  // tskwait 0x01, shows as SLEEP and not as SUSPEND.
  if (r.tskstat & 0x04)
    for (int b = 0; b < 15; ++b)
      if (r.tskwait & (1u << b)) return WAIT_NAMES[b];
  // The 0x04 matters only for a waiting task with none of the 15 known wait bits set; without it
  // such a task would vanish from the lists.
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
    // IDs that the kernel cannot report on are gaps in the list, not errors.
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
// The tasks' stacks. The address is the physical address of the area the creator passed (0 for
// an area outside DRAM); the tasks run on host threads whose stack pointer is no board address,
// so the saved pointer and the use are shown as 0 rather than as a host pointer cut short.
int list_stacks(qovsh_env* env) {
  qovsh_printf(env, " ID  PRI      STAT ACT WUP SUS    STKSIZE  STKUSED    STKPTR    STKADR\n");
  for (ID id = 1; id < TCB_NUM; ++id) {
    T_RTSK r{};
    if (ref_tsk(id, &r) != E_OK) continue;
    const char* st = state_name(r);
    if (!st) continue;
    T_RSTK s{};
    if (ref_tsk_stk(id, &s) != E_OK) continue;
    const uint32_t adr = s.stk && dram_contains(s.stk, s.stksz) ? dram_phys(s.stk) : 0;
    qovsh_printf(env, "%3d%5d%10s%4d%4d%4d   %8d %8d  %.8x  %.8x\n", static_cast<int>(id),
                 static_cast<int>(r.tskpri), st, static_cast<int>(r.actcnt),
                 static_cast<int>(r.wupcnt), static_cast<int>(r.suscnt),
                 static_cast<int>(s.stksz), 0, 0u, adr);
  }
  return 0;
}

int list_irqs(qovsh_env* env) {
  // Static keeps the 128 entries off the calling task's stack; the table is shared by all callers.
  static irq_info info[128];
  // A failed query prints nothing, not even the heading, and still returns 0.
  if (irq_get_info(info, 128, 0, 127) < 0) return 0;
  qovsh_printf(env, " IRQ  FLAG  ACTIVE     COUNT\n");
  for (int line = 0; line < 127; ++line) {
    const irq_info& i = info[line];
    if (i.installed == 0) continue;
    qovsh_printf(env, "%4d  0x%.2x%8d%10d\n", line, i.flags, static_cast<int>(i.installed),
                 static_cast<int>(i.count_lo));
  }
  return 0;
}

int profile(qovsh_env* env) {
  // Must come before the rows: the _snap calls below read this snapshot, so the figures of all
  // rows belong together.
  cpu_stat_snapshot();
  qovsh_printf(env, "----- Task Statistics -----\n");
  qovsh_printf(env, " ID      TIME    NAME\n");
  for (ID id = 1; id < TCB_NUM; ++id) {
    T_RTSK r{};
    if (ref_tsk(id, &r) != E_OK || !state_name(r)) continue;
    uint32_t ms = 0;
    cpu_stat_task_time_snap(id, &ms);
    const char* name = get_tsk_name(id);
    qovsh_printf(env, "%3d%10d    %s\n", static_cast<int>(id), static_cast<int>(ms),
                 name ? name : "");
  }
  qovsh_printf(env, "----- ISR Statistics -----\n");
  qovsh_printf(env, " ID      TIME     COUNT\n");
  for (INTNO n = 1; n < CPU_STAT_IRQS; ++n) {
    const uint32_t count = cpu_stat_irq_count_snap(n);
    if (count == 0) continue;
    // Interrupt time comes as a float and is cut to a whole number when printed, so 0.9 shows as 0
    // even though the count is not 0.
    float ms = 0;
    cpu_stat_irq_time_snap(n, &ms);
    qovsh_printf(env, "%3d%10d%10d\n", static_cast<int>(n), static_cast<int>(ms),
                 static_cast<int>(count));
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
  if (std::strcmp(word, "tskstk") == 0) return list_stacks(env);
  if (std::strcmp(word, "irq") == 0) return list_irqs(env);
  if (std::strcmp(word, "irq_reset") == 0) {
    irq_stat_reset();
    return 0;
  }
  if (std::strcmp(word, "profile") == 0) return profile(env);
  if (std::strcmp(word, "mpl") == 0) {
    mpl_dump();
    return 0;
  }
  if (std::strcmp(word, "profile_reset") == 0) {
    cpu_stat_reset();
    return 0;
  }
  usage(env, argv[0]);
  return -2;
}
