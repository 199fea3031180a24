// The OS abstraction layer on the uITRON kernel: each wrapper narrows the id, calls one service
// and folds the kernel's error codes into one failure value.
#include "abs.h"

#include "arch/io.h"
#include "arch/memmap.h"
#include "printk.h"
#include "sys_heap.h"
#include "system.h"

namespace {

// Timer 1, the kernel's tick: it counts down from its reload value once per millisecond.
constexpr uint32_t TMR1_COUNTER = TMR_BASE + 0x00;
constexpr uint32_t TMR1_RELOAD = TMR_BASE + 0x04;

struct TaskSlot {
  ID id;
  void* stack;
  int priority;  // at creation: what a dormant task reports
};

struct AbsState {
  TaskSlot slots[ABS_TASK_SLOTS];
  uint32_t ticks_per_ms;
  uint32_t last_ms;
  uint32_t last_ticks;
};
AbsState osal;
FW_BSS(osal);

int fold(ER er) { return er == E_OK ? 0 : ABS_FAIL; }
ID narrow(int id) { return static_cast<ID>(static_cast<int16_t>(id)); }

}  // namespace

int abs_slp_tsk() { return fold(tslp_tsk(TMO_FEVR)); }
int abs_wup_tsk(int id) { return fold(wup_tsk(narrow(id))); }
int abs_iwup_tsk(int id) { return fold(iwup_tsk(narrow(id))); }
int abs_wai_sem(int id) { return fold(wai_sem(narrow(id))); }
int abs_sig_sem(int id) { return fold(sig_sem(narrow(id))); }
int abs_isig_sem(int id) { return fold(isig_sem(narrow(id))); }

int abs_cre_sem(int initial, int maximum) {
  const T_CSEM csem{TA_TFIFO, static_cast<UINT>(initial), static_cast<UINT>(maximum)};
  return acre_sem(&csem);
}

int abs_del_sem(int id) { return del_sem(narrow(id)); }
int abs_act_tsk(int id) { return fold(act_tsk(narrow(id))); }

void abs_ext_tsk() {
  ext_tsk();
  for (;;) {
  }
}

int abs_ter_tsk(int id) { return fold(ter_tsk(narrow(id))); }
int abs_sus_tsk(int id) { return sus_tsk(narrow(id)) == E_OK ? 0 : -1; }
int abs_rsm_tsk(int id) { return rsm_tsk(narrow(id)) == E_OK ? 0 : -1; }

int abs_cre_cyc(int start, VP_INT exinf, void (*handler)(VP_INT), uint32_t period) {
  const T_CCYC ccyc{static_cast<uint16_t>(start ? TA_STA : TA_NULL), exinf, handler, period, 0};
  return acre_cyc(&ccyc);
}

int abs_del_cyc(int id) { return del_cyc(narrow(id)); }
int abs_sta_cyc(int id) { return sta_cyc(narrow(id)); }
int abs_stp_cyc(int id) { return stp_cyc(narrow(id)); }

int abs_def_inh(int number, void (*handler)(INTNO)) {
  const T_DINH dinh{0, handler};
  return def_inh(static_cast<INTNO>(number), &dinh);
}

int abs_def_exc(int number, void (*handler)()) {
  const T_DEXC dexc{0, handler};
  return def_exc(static_cast<EXCNO>(number), &dexc);
}

int abs_unsupported_1() { return ABS_FAIL; }
int abs_unsupported_2() { return ABS_FAIL; }

int abs_create_task(int activate, TASK_FP entry, int priority, size_t stack_size) {
  TaskSlot* slot = nullptr;
  for (TaskSlot& s : osal.slots)
    if (s.id == 0) {
      slot = &s;
      break;
    }
  if (!slot) return -1;
  void* stack = sys_heap_alloc(stack_size + ABS_STACK_EXTRA);
  if (!stack) return -1;
  const T_CTSK ctsk{static_cast<uint16_t>(activate ? TA_ACT : TA_HLNG), 0, entry,
                    static_cast<uint16_t>(priority), stack_size, stack};
  const ER_ID id = acre_tsk(&ctsk);
  if (id > 0) {
    *slot = {static_cast<ID>(id), stack, priority};
    set_tsk_name(static_cast<ID>(id), "abs_rtktask");
  } else {
    sys_heap_free(stack);
  }
  return id;
}

int abs_delete_task(int id) {
  if (id <= 0) return -1;
  for (TaskSlot& s : osal.slots) {
    if (s.id != id) continue;
    const ER er = del_tsk(s.id);
    if (er == E_OK) {
      sys_heap_free(s.stack);
      s = {};
    }
    return er;
  }
  return -1;
}

int abs_get_tid() {
  ID id = 0;
  get_tid(&id);
  return id;
}

int abs_in_isr() { return sns_ctx() ? 1 : 0; }

int abs_get_pri(int id) {
  T_RTSK r{};
  if (ref_tsk(narrow(id), &r) != E_OK) return ABS_FAIL;
  if (r.tskstat != TTS_DMT) return r.tskpri;
  // The kernel gives a dormant task's priority only once it starts: the creation's is kept here
  // for the tasks this layer made.
  for (const TaskSlot& s : osal.slots)
    if (s.id == id) return s.priority;
  return r.tskbpri;
}

int abs_tsk_alive(int id) {
  T_RTSK r{};
  if (ref_tsk(narrow(id), &r) != E_OK) return 0;
  return r.tskstat != 0 && !(r.tskstat & TTS_DMT) ? 1 : 0;
}

void abs_time_init() {
  const uint32_t reload = readl(TMR1_RELOAD);
  osal.ticks_per_ms = reload ? reload : 1;
  osal.last_ms = 0;
  osal.last_ticks = 0;
}

void abs_time_fold(uint32_t ms, uint32_t count, uint32_t out[2]) {
  if (!osal.ticks_per_ms) osal.ticks_per_ms = 1;
  uint32_t ticks = count >= osal.ticks_per_ms ? 0 : osal.ticks_per_ms - count;
  // The counter reloads before the tick interrupt has counted the millisecond: such a reading
  // lies a whole period behind, so it moves forward by whole periods until it is not earlier.
  if (ms < osal.last_ms || (ms == osal.last_ms && ticks < osal.last_ticks)) {
    ms = ticks < osal.last_ticks ? osal.last_ms + 1 : osal.last_ms;
  }
  osal.last_ms = ms;
  osal.last_ticks = ticks;
  out[0] = ms;
  out[1] = ticks;
}

void abs_get_time(uint32_t out[2]) {
  if (!osal.ticks_per_ms) abs_time_init();
  SYSTIM t{};
  get_tim(&t);
  abs_time_fold(t.ltime, readl(TMR1_COUNTER), out);
}
