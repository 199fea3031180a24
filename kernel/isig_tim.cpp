/*
 * Advances system time one tick, then expires cyclic and alarm handlers before task time-outs,
 * refusing nested calls.
 */
#include "kernel_impl.h"

using namespace kernel;

ER isig_tim() {
  KSVC_INT(isig_tim, 49);
  if (ks.tick_busy) return E_SYS;
  ks.tick_busy = 1;
  ++ks.systim;
  delta_tick(&ks.tev_queue);
  delta_tick(&ks.tmo_queue);
  ks.tick_busy = 0;
  return E_OK;
}
