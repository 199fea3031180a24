// The skeleton every monitor's task follows, and its enable and valid bits.
#pragma once
#include <cstdint>
#include <span>

#include "kernel.h"

namespace mon {

// What the framework keeps of a monitor, after its task's stack in its state record.
struct Base {
  int16_t task;
  int16_t flag;
  uint32_t enabled;
};

struct Skeleton {
  const char* task_name;
  PRI pri;
  const char* prefix;       // for the flag-error lines, "QOVA_STORAGEMON"
  void (*check)();          // one pass
  uint32_t (*period_ms)();  // read at every pass: users may change it at any time
};

// Creates the event flag (several waiters, pattern 0) and the task, started at once; 0 or -1.
int32_t start(Base& b, const Skeleton& s, std::span<uint8_t> stack, TASK_FP entry);
// The task's body: wait for ENABLE and VALID, one check, sleep the period less the pass's own
// time; never returns.
[[noreturn]] void run(Base& b, const Skeleton& s);
int32_t enable(Base& b, const char* prefix);
int32_t disable(Base& b, const char* prefix);
// Sets or clears VALID; on failure the given line and -1.
int32_t set_valid(const Base& b, const char* fail_line);
int32_t clear_valid(const Base& b, const char* fail_line);

}  // namespace mon
