/*
 * Task and interrupt entries that both end in cpu_unlock.
 */
#include "objects.h"

using namespace kernel;

ER unl_cpu() {
  KSVC_TASK(unl_cpu, 50);
  cpu_unlock();
  return E_OK;
}

ER iunl_cpu() {
  KSVC_INT(iunl_cpu, 49);
  cpu_unlock();
  return E_OK;
}
