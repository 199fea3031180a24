/*
 * Splits the 64-bit millisecond count into two words: 0x100000005 gives utime 1, ltime 5.
 */
#include "kernel_impl.h"

using namespace kernel;

ER get_tim(SYSTIM* p_systim) {
  KSVC_NOCHECK();
  p_systim->utime = static_cast<uint32_t>(ks.systim >> 32);
  p_systim->ltime = static_cast<uint32_t>(ks.systim);
  return E_OK;
}
