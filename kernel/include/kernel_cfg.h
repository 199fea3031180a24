// The build-time configuration of the kernel: limits, static object records, the table of
// initialisation routines that the kernel start runs, and the creation cores they call.
#pragma once
#include <span>

#include "kernel.h"

// The ten object limits (fixed by the kernel's build), in the order tasks, semaphores, flags,
// data queues, mailboxes, mutexes, fixed pools, variable pools, cyclic and alarm handlers.
extern const int16_t kcfg_limits[10];

// A static task record.
struct KCFG_TSK {
  uint16_t id;
  uint8_t atr;
  uint8_t ipri;
  TASK_FP task;
  VP stk;
  size_t stksz;
  VP_INT exinf;
};
extern const std::span<const KCFG_TSK> kcfg_static_tasks;

// Static records of the other kinds: an id and the kind's creation packet. A configuration
// creates as many objects of a kind statically as its table holds records.
struct KCFG_SEM { uint16_t id; T_CSEM pk; };
struct KCFG_FLG { uint16_t id; T_CFLG pk; };
struct KCFG_DTQ { uint16_t id; T_CDTQ pk; };
struct KCFG_MBX { uint16_t id; T_CMBX pk; };
struct KCFG_MTX { uint16_t id; T_CMTX pk; };
struct KCFG_MPF { uint16_t id; T_CMPF pk; };
struct KCFG_MPL { uint16_t id; T_CMPL pk; };
struct KCFG_CYC { uint16_t id; T_CCYC pk; };
struct KCFG_ALM { uint16_t id; T_CALM pk; };
extern const std::span<const KCFG_SEM> kcfg_static_sems;
extern const std::span<const KCFG_FLG> kcfg_static_flags;
extern const std::span<const KCFG_DTQ> kcfg_static_dtqs;
extern const std::span<const KCFG_MBX> kcfg_static_mbxs;
extern const std::span<const KCFG_MTX> kcfg_static_mtxs;
extern const std::span<const KCFG_MPF> kcfg_static_mpfs;
extern const std::span<const KCFG_MPL> kcfg_static_mpls;
extern const std::span<const KCFG_CYC> kcfg_static_cycs;
extern const std::span<const KCFG_ALM> kcfg_static_alms;

using kcfg_init_fn = void (*)();
// Null-terminated, run in order by the kernel start.
extern kcfg_init_fn kcfg_init_routines[];

// A configuration without static objects of these kinds defines their tables with this.
#define KCFG_NO_STATIC_OBJECTS                        \
  const std::span<const KCFG_SEM> kcfg_static_sems;   \
  const std::span<const KCFG_FLG> kcfg_static_flags;  \
  const std::span<const KCFG_DTQ> kcfg_static_dtqs;   \
  const std::span<const KCFG_MBX> kcfg_static_mbxs;   \
  const std::span<const KCFG_MTX> kcfg_static_mtxs;   \
  const std::span<const KCFG_MPF> kcfg_static_mpfs;   \
  const std::span<const KCFG_MPL> kcfg_static_mpls;   \
  const std::span<const KCFG_CYC> kcfg_static_cycs;   \
  const std::span<const KCFG_ALM> kcfg_static_alms

// The kernel's own routines, 2 to 12 of a configuration's table, in their order.
#define KCFG_KERNEL_ROUTINES                                                              \
  kernel_tables_init, kcfg_create_tasks, kcfg_create_sems, kcfg_create_flags,             \
      kcfg_create_dtqs, kcfg_create_mbxs, kcfg_create_mtxs, kcfg_create_mpfs,             \
      kcfg_create_mpls, kcfg_create_cycs, kcfg_create_alms

// Configuration routines the kernel provides.
void kernel_tables_init();
void kcfg_create_tasks();
void kcfg_create_sems();
void kcfg_create_flags();
void kcfg_create_dtqs();
void kcfg_create_mbxs();
void kcfg_create_mtxs();
void kcfg_create_mpfs();
void kcfg_create_mpls();
void kcfg_create_cycs();
void kcfg_create_alms();

// The kernel's halt: interrupts masked, the processor stops. The message is handed over, not
// printed.
[[noreturn]] void kernel_halt(const char* msg);
extern const char* kernel_halt_message;
// The context-check switch: every checked service tests its context while it is on.
void kernel_set_ctx_check(int on);
