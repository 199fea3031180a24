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

const KCFG_TSK static_tasks[] = {
    {1, TA_ACT, 32, init_task, init_stack, sizeof init_stack, 0},
    {2, TA_ACT, 32, main_task, main_stack, sizeof main_stack, 0},
};
}  // namespace

const std::span<const KCFG_TSK> kcfg_static_tasks{static_tasks};

// No other static object in this build; every creator still runs and clears its table.
KCFG_NO_STATIC_OBJECTS;

kcfg_init_fn kcfg_init_routines[] = {sys_early_init, KCFG_KERNEL_ROUTINES, nullptr};
