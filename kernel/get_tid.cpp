/*
 * Gives the current task's id, or TSK_NONE while the kernel idles.
 */
#include "kernel_impl.h"

using namespace kernel;

ER get_tid(ID* p_tskid) {
  KSVC_NOCHECK();
  *p_tskid = tid_of(ks.cur);
  return E_OK;
}
