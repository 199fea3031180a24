// The uITRON 4.0 kernel: types, constants and services.
#pragma once
#include <cstddef>
#include <cstdint>

using ER = int32_t;
using ER_ID = int32_t;
using ER_UINT = int32_t;
using ID = int32_t;
using PRI = int32_t;
using ATR = uint32_t;
using STAT = uint32_t;
using MODE = uint32_t;
using TMO = int32_t;
using RELTIM = uint32_t;
using INT = int32_t;
using UINT = uint32_t;
using BOOL = int32_t;
using FLGPTN = uint32_t;
using INTNO = uint32_t;
using EXCNO = uint32_t;
using TEXPTN = uint32_t;
using VP = void*;
// Extended information and data-queue words are pointer-sized on this host.
using VP_INT = intptr_t;
using FP = void (*)();
using TASK_FP = void (*)(VP_INT exinf);

// System time: milliseconds since the kernel start, upper word first.
struct SYSTIM {
  uint32_t utime;
  uint32_t ltime;
};

inline constexpr ER E_OK = 0;
inline constexpr ER E_SYS = -5;
inline constexpr ER E_NOSPT = -9;
inline constexpr ER E_RSFN = -10;
inline constexpr ER E_RSATR = -11;
inline constexpr ER E_PAR = -17;
inline constexpr ER E_ID = -18;
inline constexpr ER E_CTX = -25;
inline constexpr ER E_MACV = -26;
inline constexpr ER E_OACV = -27;
inline constexpr ER E_ILUSE = -28;
inline constexpr ER E_NOMEM = -33;
inline constexpr ER E_NOID = -34;
inline constexpr ER E_OBJ = -41;
inline constexpr ER E_NOEXS = -42;
inline constexpr ER E_QOVR = -43;
inline constexpr ER E_RLWAI = -49;
inline constexpr ER E_TMOUT = -50;
inline constexpr ER E_DLT = -51;

inline constexpr ID TSK_SELF = 0;
inline constexpr ID TSK_NONE = 0;
inline constexpr PRI TPRI_INI = 0;
inline constexpr PRI TPRI_SELF = 0;
inline constexpr TMO TMO_POL = 0;
inline constexpr TMO TMO_FEVR = -1;

inline constexpr ATR TA_NULL = 0;
inline constexpr ATR TA_HLNG = 0x00;
inline constexpr ATR TA_TFIFO = 0x00;
inline constexpr ATR TA_TPRI = 0x01;
inline constexpr ATR TA_ACT = 0x02;

// Task states (T_RTSK::tskstat) and wait reasons (T_RTSK::tskwait).
inline constexpr STAT TTS_RUN = 0x01;
inline constexpr STAT TTS_RDY = 0x02;
inline constexpr STAT TTS_WAI = 0x04;
inline constexpr STAT TTS_SUS = 0x08;
inline constexpr STAT TTS_WAS = 0x0c;
inline constexpr STAT TTS_DMT = 0x10;
inline constexpr STAT TTW_SLP = 0x0001;
inline constexpr STAT TTW_DLY = 0x0002;
inline constexpr STAT TTW_SEM = 0x0004;
inline constexpr STAT TTW_FLG = 0x0008;
inline constexpr STAT TTW_SDTQ = 0x0010;
inline constexpr STAT TTW_RDTQ = 0x0020;
inline constexpr STAT TTW_MBX = 0x0040;
inline constexpr STAT TTW_MTX = 0x0080;
inline constexpr STAT TTW_MPF = 0x2000;
inline constexpr STAT TTW_MPL = 0x4000;

// Object limits of this build.
inline constexpr int TCB_NUM = 96;
inline constexpr int SEM_NUM = 96;
inline constexpr int FLG_NUM = 96;
inline constexpr int DTQ_NUM = 32;
inline constexpr int MBX_NUM = 32;
inline constexpr int MTX_NUM = 128;
inline constexpr int MPF_NUM = 32;
inline constexpr int MPL_NUM = 32;
inline constexpr int CYC_NUM = 32;
inline constexpr int ALM_NUM = 32;

struct T_CTSK {
  uint16_t tskatr;
  VP_INT exinf;
  TASK_FP task;
  uint16_t itskpri;
  size_t stksz;
  VP stk;
};

struct T_RTSK {
  uint16_t tskstat;
  uint16_t tskpri;
  uint16_t tskbpri;
  uint16_t tskwait;
  uint16_t wobjid;
  int32_t lefttmo;
  uint32_t actcnt;
  uint32_t wupcnt;
  uint32_t suscnt;
};

using TEXRTN_FP = void (*)(TEXPTN texptn, VP_INT exinf);
struct T_DTEX {
  uint16_t texatr;
  TEXRTN_FP texrtn;
};

struct T_DINH {
  uint16_t inhatr;
  void (*inthdr)(INTNO intno);
};

struct T_DEXC {
  uint16_t excatr;
  void (*exchdr)();
};

// Tasks.
ER cre_tsk(ID tskid, const T_CTSK* pk_ctsk);
ER_ID acre_tsk(const T_CTSK* pk_ctsk);
ER del_tsk(ID tskid);
ER act_tsk(ID tskid);
ER iact_tsk(ID tskid);
[[noreturn]] void ext_tsk();
ER ter_tsk(ID tskid);
ER chg_pri(ID tskid, PRI tskpri);
ER get_pri(ID tskid, PRI* p_tskpri);
ER ref_tsk(ID tskid, T_RTSK* pk_rtsk);
// The stack area a task's creator passed.
struct T_RSTK {
  VP stk;
  size_t stksz;
};
ER ref_tsk_stk(ID tskid, T_RSTK* pk_rstk);
ER get_tid(ID* p_tskid);
ER slp_tsk();
ER tslp_tsk(TMO tmout);
ER wup_tsk(ID tskid);
ER iwup_tsk(ID tskid);
ER rel_wai(ID tskid);
ER sus_tsk(ID tskid);
ER rsm_tsk(ID tskid);
ER dly_tsk(RELTIM dlytim);
ER rot_rdq(PRI tskpri);
ER def_tex(ID tskid, const T_DTEX* pk_dtex);

// Time.
ER isig_tim();
ER get_tim(SYSTIM* p_systim);

// Interrupts and the CPU.
ER def_inh(INTNO intno, const T_DINH* pk_dinh);
ER def_exc(EXCNO excno, const T_DEXC* pk_dexc);
BOOL sns_ctx();

// The kernel start: never returns.
[[noreturn]] void kernel_start();

// Called at every task switch with (new task id, old task id); 0 stands for no task (idle).
// The CPU-load statistics install their switch hook here; null when not linked.
extern void (*kernel_switch_hook)(ID new_id, ID old_id);
// Called by the interrupt entry just before and just after each handler, with the interrupt
// number; the CPU-load statistics install them, null when not linked.
extern void (*kernel_irq_enter_hook)(INTNO intno);
extern void (*kernel_irq_exit_hook)(INTNO intno);
// The console the kernel reports through (context assertions, interrupts nobody handles): the
// system's print service, which the reset path installs before the kernel starts. A report is
// dropped while none is installed.
extern int (*kernel_print_hook)(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
extern void (*kernel_flush_hook)();

// ---- synchronisation, communication and memory objects ----

inline constexpr ATR TA_WMUL = 0x02;
inline constexpr ATR TA_CLR = 0x04;
inline constexpr ATR TA_MPRI = 0x02;
inline constexpr ATR TA_INHERIT = 0x02;
inline constexpr ATR TA_CEILING = 0x03;
inline constexpr ATR TA_STA = 0x02;
inline constexpr ATR TA_PHS = 0x04;
inline constexpr MODE TWF_ANDW = 0x00;
inline constexpr MODE TWF_ORW = 0x01;
inline constexpr STAT TCYC_STP = 0;
inline constexpr STAT TCYC_STA = 1;
inline constexpr STAT TALM_STP = 0;
inline constexpr STAT TALM_STA = 1;

struct T_CSEM { uint16_t sematr; uint32_t isemcnt; uint32_t maxsem; };
struct T_RSEM { uint16_t wtskid; uint32_t semcnt; };
struct T_CFLG { uint16_t flgatr; FLGPTN iflgptn; };
struct T_RFLG { uint16_t wtskid; FLGPTN flgptn; };
struct T_CMTX { uint16_t mtxatr; uint16_t ceilpri; };
struct T_CDTQ { uint16_t dtqatr; uint32_t dtqcnt; VP dtq; };
struct T_CMBX { uint16_t mbxatr; PRI maxmpri; VP mprihd; };
// A mailbox message: the kernel owns the link while the message is queued.
struct T_MSG { T_MSG* next; };
struct T_MSG_PRI { T_MSG msgque; uint16_t msgpri; };
struct T_CMPF { uint16_t mpfatr; uint32_t blkcnt; uint32_t blksz; VP mpf; };
struct T_CMPL { uint16_t mplatr; uint32_t mplsz; VP mpl; };
struct T_RMPL { uint16_t wtskid; uint32_t fmplsz; uint32_t fblksz; };
using CYC_FP = void (*)(VP_INT exinf);
struct T_CCYC { uint16_t cycatr; VP_INT exinf; CYC_FP cychdr; RELTIM cyctim; RELTIM cycphs; };
struct T_RCYC { uint16_t cycstat; RELTIM lefttim; };
struct T_CALM { uint16_t almatr; VP_INT exinf; CYC_FP almhdr; };
struct T_RALM { uint16_t almstat; RELTIM lefttim; };

ER cre_sem(ID semid, const T_CSEM* pk_csem);
ER_ID acre_sem(const T_CSEM* pk_csem);
ER del_sem(ID semid);
ER sig_sem(ID semid);
ER isig_sem(ID semid);
ER wai_sem(ID semid);
ER pol_sem(ID semid);
ER twai_sem(ID semid, TMO tmout);
ER ref_sem(ID semid, T_RSEM* pk_rsem);

ER cre_flg(ID flgid, const T_CFLG* pk_cflg);
ER_ID acre_flg(const T_CFLG* pk_cflg);
ER del_flg(ID flgid);
ER set_flg(ID flgid, FLGPTN setptn);
ER iset_flg(ID flgid, FLGPTN setptn);
ER clr_flg(ID flgid, FLGPTN clrptn);
ER wai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn);
ER pol_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn);
ER twai_flg(ID flgid, FLGPTN waiptn, MODE wfmode, FLGPTN* p_flgptn, TMO tmout);
ER ref_flg(ID flgid, T_RFLG* pk_rflg);

ER_ID acre_mtx(const T_CMTX* pk_cmtx);
ER del_mtx(ID mtxid);
ER loc_mtx(ID mtxid);
ER unl_mtx(ID mtxid);

ER_ID acre_dtq(const T_CDTQ* pk_cdtq);
ER del_dtq(ID dtqid);
ER snd_dtq(ID dtqid, VP_INT data);
ER psnd_dtq(ID dtqid, VP_INT data);
ER ipsnd_dtq(ID dtqid, VP_INT data);
ER fsnd_dtq(ID dtqid, VP_INT data);
ER ifsnd_dtq(ID dtqid, VP_INT data);
ER rcv_dtq(ID dtqid, VP_INT* p_data);
ER prcv_dtq(ID dtqid, VP_INT* p_data);
ER trcv_dtq(ID dtqid, VP_INT* p_data, TMO tmout);

ER_ID acre_mbx(const T_CMBX* pk_cmbx);
ER del_mbx(ID mbxid);
ER snd_mbx(ID mbxid, T_MSG* pk_msg);
ER rcv_mbx(ID mbxid, T_MSG** ppk_msg);

ER_ID acre_mpf(const T_CMPF* pk_cmpf);
ER del_mpf(ID mpfid);
ER pget_mpf(ID mpfid, VP* p_blk);
ER rel_mpf(ID mpfid, VP blk);

ER cre_mpl(ID mplid, const T_CMPL* pk_cmpl);
ER_ID acre_mpl(const T_CMPL* pk_cmpl);
ER del_mpl(ID mplid);
ER get_mpl(ID mplid, UINT blksz, VP* p_blk);
ER pget_mpl(ID mplid, UINT blksz, VP* p_blk);
ER rel_mpl(ID mplid, VP blk);
ER ref_mpl(ID mplid, T_RMPL* pk_rmpl);

ER cre_cyc(ID cycid, const T_CCYC* pk_ccyc);
ER_ID acre_cyc(const T_CCYC* pk_ccyc);
ER del_cyc(ID cycid);
ER sta_cyc(ID cycid);
ER stp_cyc(ID cycid);
ER ref_cyc(ID cycid, T_RCYC* pk_rcyc);
ER_ID acre_alm(const T_CALM* pk_calm);
ER del_alm(ID almid);
ER sta_alm(ID almid, RELTIM almtim);
ER stp_alm(ID almid);
ER ref_alm(ID almid, T_RALM* pk_ralm);

ER loc_cpu();
ER iloc_cpu();
ER unl_cpu();
ER iunl_cpu();
