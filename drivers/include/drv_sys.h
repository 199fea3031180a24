// The CPU lock for a short register read-modify-write that handlers also do: `loc_cpu` in a
// task, `iloc_cpu` in a handler, as `sns_ctx` tells. Not to be nested.
#pragma once
#include "kernel.h"

class DrvCpuLock {
 public:
  DrvCpuLock() : in_handler_(sns_ctx() != 0) { in_handler_ ? iloc_cpu() : loc_cpu(); }
  ~DrvCpuLock() { in_handler_ ? iunl_cpu() : unl_cpu(); }
  DrvCpuLock(const DrvCpuLock&) = delete;
  DrvCpuLock& operator=(const DrvCpuLock&) = delete;

 private:
  bool in_handler_;
};
