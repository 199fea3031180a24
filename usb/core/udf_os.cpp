// The stack's thin kernel wrappers (see usb/udf_os.h).
#include "usb/udf_os.h"

#include "intc.h"

namespace {

// Reduces the kernel's error codes to 0 for success and -1 for failure, so callers cannot tell one
// error from another. Creators with automatic ids and udf_os_get_tid return the id instead. The
// three event flag waits share one helper and differ only in the timeout they pass.
int32_t ok(ER e) { return e == E_OK ? 0 : -1; }
// Automatic ids: a task's creator answers 0 or less on failure, the others a negative value.
int32_t task_id(ER_ID id) { return id > 0 ? id : -1; }
int32_t object_id(ER_ID id) { return id >= 0 ? id : -1; }

// Waits for the pattern and then clears the bits that satisfied it. A timeout, a failed poll and a
// kernel error all return -1, with *got and the flag untouched.
int32_t wait(const udf_os_flg_wait* w, TMO tmo) {
  if (!w) return -1;
  FLGPTN got = 0;
  // Only the low byte reaches the kernel; higher bits of the caller's mode are dropped.
  const MODE mode = w->mode & 0xFF;
  ER e;
  if (tmo == TMO_FEVR) e = wai_flg(w->flg_id, w->pattern, mode, &got);
  else if (tmo == 0) e = pol_flg(w->flg_id, w->pattern, mode, &got);
  else e = twai_flg(w->flg_id, w->pattern, mode, &got, tmo);
  if (e != E_OK) return -1;
  // Receives the whole flag value at release, including bits outside the pattern.
  if (w->got) *w->got = got;
  // clr_flg keeps the bits set in its mask, hence the inversion. With pattern 0x6 and got 0x5,
  // only bit 2 is cleared and bit 0 remains. Without this the next wait would return at once.
  clr_flg(w->flg_id, ~(got & w->pattern));
  return 0;
}

}  // namespace

int32_t udf_os_cre_tsk(ID id, const T_CTSK* pk) { return ok(cre_tsk(id, pk)); }
int32_t udf_os_acre_tsk(const T_CTSK* pk) { return task_id(acre_tsk(pk)); }
int32_t udf_os_act_tsk(ID id) { return ok(act_tsk(id)); }
// The i-prefixed kernel calls are the forms meant for interrupt handlers.
int32_t udf_os_iact_tsk(ID id) { return ok(iact_tsk(id)); }
void udf_os_ext_tsk() { ext_tsk(); }
int32_t udf_os_ter_tsk(ID id) { return ok(ter_tsk(id)); }
int32_t udf_os_slp_tsk() { return ok(slp_tsk()); }
int32_t udf_os_dly_tsk(RELTIM ms) { return ok(dly_tsk(ms)); }
int32_t udf_os_wup_tsk(ID id) { return ok(wup_tsk(id)); }
int32_t udf_os_iwup_tsk(ID id) { return ok(iwup_tsk(id)); }
// Works only on a dormant task; terminate a running one first.
int32_t udf_os_del_tsk(ID id) { return ok(del_tsk(id)); }
int32_t udf_os_get_tid() {
  ID id = 0;
  return get_tid(&id) == E_OK ? id : -1;
}

int32_t udf_os_cre_flg(ID id, const T_CFLG* pk) { return ok(cre_flg(id, pk)); }
int32_t udf_os_acre_flg(const T_CFLG* pk) { return object_id(acre_flg(pk)); }
int32_t udf_os_del_flg(ID id) { return ok(del_flg(id)); }
int32_t udf_os_wai_flg(const udf_os_flg_wait* w) { return wait(w, TMO_FEVR); }
int32_t udf_os_twai_flg(const udf_os_flg_wait* w) {
  // w is read here before wait can check it, so it needs its own null test. A tmo of 0 polls, and
  // one equal to TMO_FEVR waits without limit.
  return w ? wait(w, static_cast<TMO>(w->tmo)) : -1;
}
int32_t udf_os_pol_flg(const udf_os_flg_wait* w) { return wait(w, 0); }
int32_t udf_os_set_flg(ID id, FLGPTN ptn) { return ok(set_flg(id, ptn)); }
int32_t udf_os_iset_flg(ID id, FLGPTN ptn) { return ok(iset_flg(id, ptn)); }
// ptn is the mask of bits to keep: passing ~1 clears bit 0.
int32_t udf_os_clr_flg(ID id, FLGPTN ptn) { return ok(clr_flg(id, ptn)); }
int32_t udf_os_ref_flg(ID id, T_RFLG* pk) { return ok(ref_flg(id, pk)); }

int32_t udf_os_cre_sem(ID id, const T_CSEM* pk) { return ok(cre_sem(id, pk)); }
int32_t udf_os_acre_sem(const T_CSEM* pk) { return object_id(acre_sem(pk)); }
int32_t udf_os_del_sem(ID id) { return ok(del_sem(id)); }
int32_t udf_os_wai_sem(ID id) { return ok(wai_sem(id)); }
int32_t udf_os_sig_sem(ID id) { return ok(sig_sem(id)); }
int32_t udf_os_isig_sem(ID id) { return ok(isig_sem(id)); }

int32_t udf_os_def_inh(INTNO n, void (*handler)(INTNO)) {
  const T_DINH d{0, handler};
  return ok(def_inh(n, &d));
}
int32_t udf_os_ena_int(INTNO n) { return ok(ena_int(n)); }
int32_t udf_os_dis_int(INTNO n) { return ok(dis_int(n)); }

int32_t udf_os_cre_cyc(ID id, const T_CCYC* pk) { return ok(cre_cyc(id, pk)); }
int32_t udf_os_acre_cyc(const T_CCYC* pk) { return object_id(acre_cyc(pk)); }
int32_t udf_os_del_cyc(ID id) { return ok(del_cyc(id)); }
int32_t udf_os_sta_cyc(ID id) { return ok(sta_cyc(id)); }
int32_t udf_os_stp_cyc(ID id) { return ok(stp_cyc(id)); }

// Pair with udf_os_unl_cpu and keep the stretch short; calls that may block are not allowed in
// between.
int32_t udf_os_loc_cpu() { return ok(loc_cpu()); }
int32_t udf_os_unl_cpu() { return ok(unl_cpu()); }

int32_t udf_os_fail() { return -1; }
int32_t udf_os_ok() { return 0; }
