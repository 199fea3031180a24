// The thin kernel wrappers the USB stack's class drivers use: each answers 0 when the kernel
// service answered E_OK and -1 otherwise; the creators with automatic ids answer the new id, or -1.
#pragma once
#include <cstdint>

#include "kernel.h"

// A flag wait: the received pattern goes through `got`; the mode's low byte is passed; `tmo` is
// the time-out of the timed wait. A successful wait clears exactly the bits that were both waited
// for and set.
struct udf_os_flg_wait {
  FLGPTN* got;
  int16_t flg_id;
  uint32_t pattern;
  uint32_t mode;
  uint32_t tmo;
};

// Tasks.
int32_t udf_os_cre_tsk(ID id, const T_CTSK* pk);
int32_t udf_os_acre_tsk(const T_CTSK* pk);
int32_t udf_os_act_tsk(ID id);
int32_t udf_os_iact_tsk(ID id);
[[noreturn]] void udf_os_ext_tsk();
int32_t udf_os_ter_tsk(ID id);
int32_t udf_os_slp_tsk();
int32_t udf_os_dly_tsk(RELTIM ms);
int32_t udf_os_wup_tsk(ID id);
int32_t udf_os_iwup_tsk(ID id);
int32_t udf_os_del_tsk(ID id);
int32_t udf_os_get_tid();
// Flags.
int32_t udf_os_cre_flg(ID id, const T_CFLG* pk);
int32_t udf_os_acre_flg(const T_CFLG* pk);
int32_t udf_os_del_flg(ID id);
int32_t udf_os_wai_flg(const udf_os_flg_wait* w);
int32_t udf_os_twai_flg(const udf_os_flg_wait* w);
int32_t udf_os_pol_flg(const udf_os_flg_wait* w);
int32_t udf_os_set_flg(ID id, FLGPTN ptn);
int32_t udf_os_iset_flg(ID id, FLGPTN ptn);
int32_t udf_os_clr_flg(ID id, FLGPTN ptn);
int32_t udf_os_ref_flg(ID id, T_RFLG* pk);
// Semaphores.
int32_t udf_os_cre_sem(ID id, const T_CSEM* pk);
int32_t udf_os_acre_sem(const T_CSEM* pk);
int32_t udf_os_del_sem(ID id);
int32_t udf_os_wai_sem(ID id);
int32_t udf_os_sig_sem(ID id);
int32_t udf_os_isig_sem(ID id);
// Interrupts.
int32_t udf_os_def_inh(INTNO n, void (*handler)(INTNO));
int32_t udf_os_ena_int(INTNO n);
int32_t udf_os_dis_int(INTNO n);
// Cyclic handlers.
int32_t udf_os_cre_cyc(ID id, const T_CCYC* pk);
int32_t udf_os_acre_cyc(const T_CCYC* pk);
int32_t udf_os_del_cyc(ID id);
int32_t udf_os_sta_cyc(ID id);
int32_t udf_os_stp_cyc(ID id);
// The CPU lock.
int32_t udf_os_loc_cpu();
int32_t udf_os_unl_cpu();
// Placeholders: one always fails, one always succeeds.
int32_t udf_os_fail();
int32_t udf_os_ok();
