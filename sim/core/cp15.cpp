/*
 * Keeps the simulated coprocessor's registers as stored words, with one access count per slot that
 * reads and writes share. Firmware enters through the two arch functions at the end, which use the
 * single shared instance.
 */
#include "sim/cp15.h"

#include "arch/cpu.h"

namespace sim {

Cp15& cp15() {
  static Cp15 c;
  return c;
}

void Cp15::reset() {
  regs_.fill(0);
  counts_.fill(0);
  regs_[key(1, 0, 0)] = CONTROL_RESET;
}

uint32_t Cp15::read(unsigned crn, unsigned crm, unsigned op2) {
  ++counts_[slot(crn, crm, op2)];
  // Any op2 but 1 gives the main ID, whatever crm is.
  if (crn == 0) return op2 == 1 ? CACHE_TYPE : MAIN_ID;
  // The test-and-clean operations report "nothing left dirty" at once.
  if (crn == 7 && (crm == 10 || crm == 14) && op2 == 3) return 1u << 30;
  return regs_[slot(crn, crm, op2)];
}

void Cp15::write(unsigned crn, unsigned crm, unsigned op2, uint32_t value) {
  ++counts_[slot(crn, crm, op2)];
  // Already counted above, so a dropped write still shows in count().
  if (crn == 0 || crn == 7 || crn == 8) return;  // identification, cache and TLB operations
  regs_[slot(crn, crm, op2)] = value;
}

uint64_t Cp15::count(unsigned crn, unsigned crm, unsigned op2) const {
  return counts_[slot(crn, crm, op2)];
}

// Bypasses read(): nothing is counted, and the fixed answers for crn 0 and 7 do not appear.
uint32_t Cp15::value(unsigned crn, unsigned crm, unsigned op2) const {
  return regs_[slot(crn, crm, op2)];
}

}  // namespace sim

uint32_t arch_cp15_read(unsigned crn, unsigned crm, unsigned op2) {
  return sim::cp15().read(crn, crm, op2);
}

void arch_cp15_write(unsigned crn, unsigned crm, unsigned op2, uint32_t value) {
  sim::cp15().write(crn, crm, op2, value);
}
