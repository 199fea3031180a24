/*
 * Three ways to wait on a flag through flg_wait, differing only in the timeout: TMO_FEVR, TMO_POL
 * or the caller's own value, which is handed on as given.
 */
#include "objects.h"

using namespace kernel;

ER wai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn) {
  KSVC_TASK(wai_flg, 54);
  return flg_wait(flgid, waiptn, wfmode, p_flgptn, TMO_FEVR);
}

ER pol_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn) {
  KSVC_TASK(pol_flg, 54);
  return flg_wait(flgid, waiptn, wfmode, p_flgptn, TMO_POL);
}

ER twai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn, TMO tmout) {
  KSVC_TASK(twai_flg, 56);
  return flg_wait(flgid, waiptn, wfmode, p_flgptn, tmout);
}
