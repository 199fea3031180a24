// The kernel's side of the object browser's kernel object module: one self-describing dump of
// every task, semaphore, event flag, data queue, mailbox, mutex, fixed and variable pool, cyclic
// and alarm handler, interrupt and exception handler, written in one pass into a buffer sized
// from the object limits. The browser prepares the work record from the host's information
// record; this side reads the control blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "kernel.h"

inline constexpr int KOBJ_KINDS = 10;  // task, sem, flag, dtq, mbx, mutex, mpf, mpl, cyc, alm

// What the module's enable prepared.
struct kobj_work {
  uint32_t stack_size;       // the system stack's size
  uint32_t stack_low;        // its lowest address (physical; 0 when unknown)
  uint32_t hdr_word1;        // the two words the host wants in the header
  uint32_t hdr_word2;
  uint16_t slots[KOBJ_KINDS];
  uint16_t statics[KOBJ_KINDS];
  uint32_t routines;         // entries of the routine table
  uint32_t routine_table;    // physical address of its {value, routine} pairs
};

// Bytes one dump of `w` may need at most: the header, the id lists, every slot's reservation and
// the fixed sections.
size_t kobj_dump_size(const kobj_work& w);
// Writes the dump into `out`; the bytes written. Never writes past `out` (a dump that would not
// fit, the reservations being an upper bound, is cut at the last whole record).
size_t kobj_dump_fill(const kobj_work& w, std::span<uint32_t> out);
// The kernel's own limits and static object counts, for a host that gives none.
void kobj_kernel_counts(uint16_t slots[KOBJ_KINDS], uint16_t statics[KOBJ_KINDS]);
// A task's entry address as the dump gives it (0 for no task): what a debugger can be told of a
// task whose host thread keeps its own registers.
uint32_t kobj_task_entry(ID tskid);
