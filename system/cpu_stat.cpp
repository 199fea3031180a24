// CPU-load statistics. The hooks run in the dispatcher and the interrupt entry with interrupts
// masked. The running task's clock stands while a handler runs; a flag says so, because a
// millisecond count of 0 is a time like any other. Milliseconds come from the system tick's count; the handlers' times from timer 2,
// which runs free from 0xFFFFFFFF downwards. The timers' own handlers (12 to 14) are not
// counted: their time is charged to the interrupted task.
#include "cpu_stat.h"

#include "arch/memmap.h"
#include "hwtimer.h"
#include "rct.h"
#include "system.h"

namespace {

constexpr int STAT_TIMER = 1;  // timer 2
constexpr INTNO TIMER_LINES_FIRST = TIMER1_IRQ, TIMER_LINES_LAST = TIMER3_IRQ;

struct CpuStatState {
  cpu_stat_t live;
  cpu_stat_t snap;
};
CpuStatState cs;
FW_BSS(cs);

uint32_t now_ms() { return hwtimer_tick_count(); }

uint32_t timer_now() {
  uint32_t v = 0;
  hwtimer_get(STAT_TIMER, &v);
  return v;
}

void add64(uint32_t& hi, uint32_t& lo, uint32_t v) {
  const uint32_t before = lo;
  lo += v;
  if (lo < before) ++hi;
}

bool counted(INTNO n) { return n < CPU_STAT_IRQS && (n < TIMER_LINES_FIRST || n > TIMER_LINES_LAST); }

// Charges the running task up to now.
void charge_running(uint32_t now) {
  cpu_stat_t& s = cs.live;
  if (s.stopped || s.cur < 0 || s.cur >= CPU_STAT_TASKS) return;
  add64(s.task[s.cur].hi, s.task[s.cur].lo, now - s.last_ms);
}

bool task_ok(ID id) { return id >= 0 && id < CPU_STAT_TASKS; }

float irq_ms(const cpu_stat_t& s, INTNO n) {
  const cpu_stat_irq_rec& r = s.irq[n];
  return static_cast<float>((uint64_t{r.hi} << 32 | r.lo) * static_cast<double>(s.ms_factor));
}

}  // namespace

void cpu_stat_init() {
  cs.live = cpu_stat_t{};
  const uint32_t mhz = rct_get_apb_freq() / 1000000;
  cs.live.ns_per_tick = mhz ? 1000 / mhz : 0;
  // The count is in units of 1024 ns.
  cs.live.ms_factor = 1024.0f / 1000000.0f;
  hwtimer_set(STAT_TIMER, 0xFFFFFFFF, 0xFFFFFFFF);
  hwtimer_enable(STAT_TIMER);
  kernel_switch_hook = cpu_stat_task_switch;
  kernel_irq_enter_hook = cpu_stat_irq_enter;
  kernel_irq_exit_hook = cpu_stat_irq_exit;
}

void cpu_stat_task_switch(ID new_id, ID old_id) {
  cpu_stat_t& s = cs.live;
  const uint32_t now = now_ms();
  s.cur = old_id;
  charge_running(now);
  s.cur = new_id;
  s.last_ms = now;
  s.stopped = 0;
}

void cpu_stat_irq_enter(INTNO intno) {
  if (!counted(intno)) return;
  cpu_stat_t& s = cs.live;
  ++s.irq[intno].count;
  charge_running(now_ms());
  s.stopped = 1;
  s.irq[intno].t_enter = timer_now();
}

void cpu_stat_irq_exit(INTNO intno) {
  if (!counted(intno)) return;
  cpu_stat_t& s = cs.live;
  s.last_ms = now_ms();
  s.stopped = 0;
  cpu_stat_irq_rec& r = s.irq[intno];
  const uint32_t t = timer_now();
  if (t > r.t_enter) ++r.overflow;
  const uint64_t ticks = static_cast<uint32_t>(r.t_enter - t);
  add64(r.hi, r.lo, static_cast<uint32_t>(ticks * s.ns_per_tick / 1024));
}

void cpu_stat_snapshot() { cs.snap = cs.live; }

void cpu_stat_reset() {
  for (auto& t : cs.live.task) t = cpu_stat_task_rec{};
  for (auto& i : cs.live.irq) i = cpu_stat_irq_rec{};
}

int cpu_stat_task_time(ID tskid, uint32_t* ms) {
  if (!task_ok(tskid)) return -1;
  *ms = cs.live.task[tskid].lo;
  return 0;
}

int cpu_stat_task_time_snap(ID tskid, uint32_t* ms) {
  if (!task_ok(tskid)) return -1;
  *ms = cs.snap.task[tskid].lo;
  return 0;
}

int cpu_stat_irq_time(INTNO intno, float* ms) {
  if (intno >= CPU_STAT_IRQS) return -1;
  *ms = irq_ms(cs.live, intno);
  return 0;
}

int cpu_stat_irq_time_snap(INTNO intno, float* ms) {
  if (intno >= CPU_STAT_IRQS) return -1;
  *ms = irq_ms(cs.snap, intno);
  return 0;
}

uint32_t cpu_stat_irq_count(INTNO intno) {
  return intno < CPU_STAT_IRQS ? cs.live.irq[intno].count : 0;
}

uint32_t cpu_stat_irq_count_snap(INTNO intno) {
  return intno < CPU_STAT_IRQS ? cs.snap.irq[intno].count : 0;
}
