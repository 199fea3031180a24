// What the drivers use of the system services: their one-line messages, the synchronous flush
// of the log before a report that must not be lost, task names, and the CPU lock in the form
// that fits the calling context.
#pragma once
#include "early_console.h"
#include "kernel.h"

// One line of a driver's messages; the line end is added. Until the print service is part of
// the build, the lines go to the early console.
#define drv_printk(...) drv_early_printk(__VA_ARGS__)
int drv_early_printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes every pending log line to the console at once.
void drv_printk_flush();
// Names a task for the task lists and the messages.
void drv_set_tsk_name(ID tskid, const char* name);

// The CPU lock for a short register read-modify-write that handlers also do: `loc_cpu` in a
// task, `iloc_cpu` in a handler, as `sns_ctx` tells. Not to be nested.
class DrvCpuLock {
 public:
  DrvCpuLock() : in_handler_(sns_ctx() != 0) { in_handler_ ? iloc_cpu() : loc_cpu(); }
  ~DrvCpuLock() { in_handler_ ? iunl_cpu() : unl_cpu(); }
  DrvCpuLock(const DrvCpuLock&) = delete;
  DrvCpuLock& operator=(const DrvCpuLock&) = delete;

 private:
  bool in_handler_;
};
