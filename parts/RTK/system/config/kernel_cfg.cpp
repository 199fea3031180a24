// This build's kernel configuration.
#include "kernel_cfg.h"

#include "system.h"

namespace {
constexpr size_t INITTSK_STACK_SIZE = 0x200;
constexpr size_t MAINTSK_STACK_SIZE = 0x2000;
// The stacks the configuration hands the static tasks. The kernel keeps them as the tasks'
// stack areas; the host runs each task on a stack of its own.
alignas(8) uint8_t init_stack[INITTSK_STACK_SIZE];
alignas(8) uint8_t main_stack[MAINTSK_STACK_SIZE];
}  // namespace

const int16_t kcfg_limits[10] = {TCB_NUM, SEM_NUM, FLG_NUM, DTQ_NUM, MBX_NUM,
                                 MTX_NUM, MPF_NUM, MPL_NUM, CYC_NUM, ALM_NUM};
const int16_t kcfg_static_counts[10] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0};

const KCFG_TSK kcfg_static_tasks[] = {
    {1, TA_ACT, 32, init_task, init_stack, sizeof init_stack, 0},
    {2, TA_ACT, 32, main_task, main_stack, sizeof main_stack, 0},
};

// No other static object in this build; every creator still runs and clears its table.
const std::span<const KCFG_SEM> kcfg_static_sems;
const std::span<const KCFG_FLG> kcfg_static_flags;
const std::span<const KCFG_DTQ> kcfg_static_dtqs;
const std::span<const KCFG_MBX> kcfg_static_mbxs;
const std::span<const KCFG_MTX> kcfg_static_mtxs;
const std::span<const KCFG_MPF> kcfg_static_mpfs;
const std::span<const KCFG_MPL> kcfg_static_mpls;
const std::span<const KCFG_CYC> kcfg_static_cycs;
const std::span<const KCFG_ALM> kcfg_static_alms;

kcfg_init_fn kcfg_init_routines[] = {
    sys_early_init,
    kernel_tables_init,
    kcfg_create_tasks,
    kcfg_create_sems,
    kcfg_create_flags,
    kcfg_create_dtqs,
    kcfg_create_mbxs,
    kcfg_create_mtxs,
    kcfg_create_mpfs,
    kcfg_create_mpls,
    kcfg_create_cycs,
    kcfg_create_alms,
    nullptr,
};
