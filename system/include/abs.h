// The OS abstraction layer: the small operating-system interface that the debugger's target
// agents, the POSIX device layer, the console device and the C-library heap are written
// against, as thin wrappers over the kernel's services.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"

// The one failure value of the folding wrappers; suspend and resume fail with -1.
inline constexpr int ABS_FAIL = -100;
inline constexpr int ABS_TASK_SLOTS = 16;
// Bytes taken from the C-library heap beyond the requested stack size.
inline constexpr size_t ABS_STACK_EXTRA = 12;

int abs_slp_tsk();
int abs_wup_tsk(int id);
int abs_iwup_tsk(int id);
int abs_wai_sem(int id);
int abs_sig_sem(int id);
int abs_isig_sem(int id);
// The new semaphore's id, or the kernel's error.
int abs_cre_sem(int initial, int maximum);
int abs_del_sem(int id);
int abs_act_tsk(int id);
[[noreturn]] void abs_ext_tsk();
int abs_ter_tsk(int id);
int abs_sus_tsk(int id);
int abs_rsm_tsk(int id);
int abs_cre_cyc(int start, VP_INT exinf, void (*handler)(VP_INT), uint32_t period);
int abs_del_cyc(int id);
int abs_sta_cyc(int id);
int abs_stp_cyc(int id);
int abs_def_inh(int number, void (*handler)(INTNO));
int abs_def_exc(int number, void (*handler)());
// Two entries of the interface that this kernel offers no service for.
int abs_unsupported_1();
int abs_unsupported_2();

// A task with its stack from the C-library heap, kept in one of 16 slots: the new id, or a
// negative value. Slots are not locked: one creating or deleting task at a time.
int abs_create_task(int activate, TASK_FP entry, int priority, size_t stack_size);
// The kernel's result, -1 when this layer did not make the task.
int abs_delete_task(int id);

// The running task's id, 0 when none runs (before the first dispatch, while idle).
int abs_get_tid();
int abs_in_isr();
int abs_get_pri(int id);
int abs_tsk_alive(int id);

// A time stamp {milliseconds, timer ticks within the millisecond}; it never goes backwards.
void abs_time_init();
void abs_get_time(uint32_t out[2]);
// The stamp's rule on its own: a reading of (milliseconds, timer count) folded against the last
// stamp; exposed for tests.
void abs_time_fold(uint32_t ms, uint32_t count, uint32_t out[2]);

// A semaphore of this layer held for a scope.
class AbsSemGuard {
 public:
  explicit AbsSemGuard(int sem) : sem_(sem) { abs_wai_sem(sem_); }
  ~AbsSemGuard() { abs_sig_sem(sem_); }
  AbsSemGuard(const AbsSemGuard&) = delete;
  AbsSemGuard& operator=(const AbsSemGuard&) = delete;

 private:
  int sem_;
};
