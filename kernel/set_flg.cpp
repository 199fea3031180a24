/*
 * Two entries, one per KSVC guard, forward to the same flg_set.
 */
#include "objects.h"

using namespace kernel;

ER set_flg(ID flgid, FLGPTN setptn) {
  KSVC_TASK(set_flg, 50);
  return flg_set(flgid, setptn);
}

ER iset_flg(ID flgid, FLGPTN setptn) {
  KSVC_INT(iset_flg, 50);
  return flg_set(flgid, setptn);
}
