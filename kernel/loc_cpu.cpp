/*
 * Locks the CPU for tasks and interrupt handlers; each form reads the status word before service
 * entry masks it.
 */
#include "objects.h"

using namespace kernel;

ER loc_cpu() {
  const uint32_t cpsr = arch_cpsr_get();
  KSVC_TASK(loc_cpu, 50);
  cpu_lock_from(cpsr);
  return E_OK;
}

ER iloc_cpu() {
  const uint32_t cpsr = arch_cpsr_get();
  KSVC_INT(iloc_cpu, 50);
  cpu_lock_from(cpsr);
  return E_OK;
}
