/*
 * Delays the caller through the common wait, tied to no object's queue.
 */
#include "kernel_impl.h"

using namespace kernel;

ER dly_tsk(RELTIM dlytim) {
  KSVC_TASK(dly_tsk, 49);
  return wait_current(nullptr, false, TTW_DLY, static_cast<TMO>(dlytim));
}
