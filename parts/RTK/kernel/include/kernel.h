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
  // Wraps after 2^32 ms, about 49.7 days. Unsigned subtraction stays right across one wrap: from
  // 0xFFFFFFF0 to 0x10 gives 0x20, or 32 ms.
  uint32_t ltime;
};

// Errors are negative, so a service returning ER_ID can give either a positive id or an error in
// one value; callers test for > 0.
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
// Returned by activate once 255 activations are already queued for the task.
inline constexpr ER E_QOVR = -43;
// The wait was broken off by rel_wai, not by the event waited for.
inline constexpr ER E_RLWAI = -49;
inline constexpr ER E_TMOUT = -50;
inline constexpr ER E_DLT = -51;

// As an argument 0 means the calling task, which exists only in task context; activate and def_tex
// return E_ID elsewhere. As a result the same 0 means no task.
inline constexpr ID TSK_SELF = 0;
inline constexpr ID TSK_NONE = 0;
// Both are 0 but belong to different services: chg_pri takes it as the initial priority, rot_rdq
// as the caller's own.
inline constexpr PRI TPRI_INI = 0;
inline constexpr PRI TPRI_SELF = 0;
// Polling tries once without waiting, and -1 waits without limit; positive values are
// milliseconds.
inline constexpr TMO TMO_POL = 0;
inline constexpr TMO TMO_FEVR = -1;

// The zero attributes are defaults and cannot be tested with a bit mask; FIFO order is simply the
// absence of TA_TPRI.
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
// The union of TTS_WAI and TTS_SUS (0x04 | 0x08), so a mask test for either bit also finds a task
// that is waiting and suspended.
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
  // Passed to the task function as its argument when the task is started by activation.
  VP_INT exinf;
  TASK_FP task;
  uint16_t itskpri;
  size_t stksz;
  VP stk;
};

struct T_RTSK {
  uint16_t tskstat;
  // The current priority, which can stand above the base priority in tskbpri while the task holds
  // a mutex that raises it.
  uint16_t tskpri;
  uint16_t tskbpri;
  // This, wobjid and lefttmo have meaning only while the task is waiting.
  uint16_t tskwait;
  uint16_t wobjid;
  int32_t lefttmo;
  uint32_t actcnt;
  uint32_t wupcnt;
  uint32_t suscnt;
};

using TEXRTN_FP = void (*)(TEXPTN texptn, VP_INT exinf);
// def_tex copies only texrtn out of this packet and does not read texatr. A null packet pointer
// removes the routine.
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
// The form for interrupt handlers; it shares its work with act_tsk and differs in the entry check.
ER iact_tsk(ID tskid);
[[noreturn]] void ext_tsk();
ER ter_tsk(ID tskid);
ER chg_pri(ID tskid, PRI tskpri);
ER get_pri(ID tskid, PRI* p_tskpri);
ER ref_tsk(ID tskid, T_RTSK* pk_rtsk);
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
// True outside task context, as in an interrupt handler.
BOOL sns_ctx();

// The kernel start: never returns.
[[noreturn]] void kernel_start();

// Called at every task switch with (new task id, old task id); 0 stands for no task (idle).
// The CPU-load statistics install their switch hook here; null when not linked.
extern void (*kernel_switch_hook)(ID new_id, ID old_id);
