// Routine 2 (task creation records, handler tables) and the task creator.
#include "kernel_cfg.h"
#include "kernel_impl.h"

namespace kernel {
extern void (*inh_table[128])(INTNO);
extern void (*exc_table[8])();
void default_inthdr(INTNO);
extern uint32_t unexpected_seen[4];
void default_exchdr();
void irq_entry();
}  // namespace kernel

using namespace kernel;

const int16_t kcfg_limits[10] = {TCB_NUM, SEM_NUM, FLG_NUM, DTQ_NUM, MBX_NUM,
                                 MTX_NUM, MPF_NUM, MPL_NUM, CYC_NUM, ALM_NUM};

namespace {
// Creation records of the tasks that are not static.
TaskRecord ram_records[TCB_NUM];
TaskRecord static_records[TCB_NUM];
}  // namespace

void kernel_tables_init() {
  const int nstatic = static_cast<int>(kcfg_static_tasks.size());
  for (int i = 0; i < TCB_NUM; ++i) {
    ram_records[i] = TaskRecord{};
    ram_records[i].id = static_cast<uint16_t>(nstatic + 1 + i);
  }
  for (auto& h : inh_table) h = default_inthdr;
  for (auto& w : unexpected_seen) w = 0;
  for (auto& h : exc_table) h = default_exchdr;
  exc_table[6] = irq_entry;
}

void kcfg_create_tasks() {
  for (auto& t : tcb_table) {
    t = TCB{};
    t.q.init();
    t.tmo.link.init();
  }
  const int nstatic = static_cast<int>(kcfg_static_tasks.size());
  for (int i = 0; i < nstatic; ++i) {
    const KCFG_TSK& s = kcfg_static_tasks[i];
    tcb_of(s.id)->rec = &static_records[i];
    T_CTSK pk{s.atr, s.exinf, s.task, s.ipri, s.stksz, s.stk};
    if (task_create(s.id, &pk) != E_OK) kernel_halt("\r\nPANIC: initial task creation error %l\r\n");
  }
  // Every other control block gets the RAM record that holds its id.
  for (ID id = 1; id <= TCB_NUM; ++id) {
    TCB* t = tcb_of(id);
    if (!t->rec) t->rec = &ram_records[id - nstatic - 1];
  }
}
