// CPU-load statistics: milliseconds of processor time per task and time spent in each interrupt
// handler, kept live by the kernel's switch hook and the interrupt entry's hooks; a snapshot
// gives readers a consistent set.
#pragma once
#include <cstdint>

#include "kernel.h"

inline constexpr int CPU_STAT_TASKS = TCB_NUM + 1;  // index = task id; 0 while no task runs
inline constexpr int CPU_STAT_IRQS = 128;

struct cpu_stat_task_rec {
  uint32_t hi, lo;  // milliseconds
};

struct cpu_stat_irq_rec {
  uint32_t t_enter;   // the free-running timer at the handler's entry
  uint32_t overflow;  // times the timer wrapped while a handler ran
  uint32_t hi, lo;    // accumulated time, in nanoseconds / 1024
  uint32_t count;     // entries
};

struct cpu_stat_t {
  ID cur;
  uint32_t last_ms;  // millisecond count at the last switch
  uint32_t stopped;  // the running task's clock stands while a handler runs
  cpu_stat_task_rec task[CPU_STAT_TASKS];
  cpu_stat_irq_rec irq[CPU_STAT_IRQS];
  uint32_t ns_per_tick;  // of the free-running timer
  float ms_factor;       // accumulated count to milliseconds
};

// Clears the live record, starts the free-running timer and installs the hooks.
void cpu_stat_init();
void cpu_stat_task_switch(ID new_id, ID old_id);
void cpu_stat_irq_enter(INTNO intno);
void cpu_stat_irq_exit(INTNO intno);
void cpu_stat_snapshot();
void cpu_stat_reset();
// 0, or -1 for an id out of range. Task times are the low word of the milliseconds.
int cpu_stat_task_time(ID tskid, uint32_t* ms);
int cpu_stat_task_time_snap(ID tskid, uint32_t* ms);
int cpu_stat_irq_time(INTNO intno, float* ms);
int cpu_stat_irq_time_snap(INTNO intno, float* ms);
// Entries of a handler; 0 for a number out of range.
uint32_t cpu_stat_irq_count(INTNO intno);
uint32_t cpu_stat_irq_count_snap(INTNO intno);
