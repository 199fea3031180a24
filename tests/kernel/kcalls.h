// Helpers of the kernel object tests: a task that makes one call and keeps its result.
#pragma once
#include <functional>

#include "kernel.h"
#include "ktest.h"

namespace kcalls {

// Result of a call that has not returned.
inline constexpr ER PENDING = 1;

struct Call {
  std::function<ER()> fn;
  ER result = PENDING;
  std::function<void()> after;  // runs in the task once the call returned
};

inline void call_entry(VP_INT x) {
  auto* c = reinterpret_cast<Call*>(x);
  c->result = c->fn();
  if (c->after) c->after();
  ext_tsk();
}

// Runs `c` in a new task of priority `pri` (more urgent than the root: it runs at once, up to
// its first wait). Returns the task id.
inline ID spawn(Call& c, PRI pri = 40) {
  T_CTSK pk = ktest::task(call_entry, pri, reinterpret_cast<VP_INT>(&c), TA_ACT);
  return acre_tsk(&pk);
}

}  // namespace kcalls
