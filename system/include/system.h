// The start-up of the main firmware: the reset path's globals, the first configuration routine
// and the two static tasks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernel.h"

// The two words the boot loader passes in its second and third argument registers; the second
// is the address of its tag list.
extern uint32_t boot_arg_r1;
extern uint32_t boot_arg_r2;

inline constexpr uint32_t KERNEL_RAM_START = 0xc0100000;

void sys_early_init();
void init_task(VP_INT exinf);
void system_init();
void main_task(VP_INT exinf);
// Called with the step's name before each bring-up step that runs; null unless a test traces
// the bring-up.
extern void (*main_task_step_hook)(const char* step);
// Called with the step's name before each step of task 1's system set-up; null unless a test
// traces it.
extern void (*init_task_step_hook)(const char* step);

// The image's zero-initialised data. The reset path clears it on the chip; a host process keeps
// its statics from one boot of the board to the next, so every system module registers its
// records here and the reset path clears each of them.
void fw_bss_register(void* p, size_t n);
void fw_bss_clear();
#define FW_BSS(var) \
  [[maybe_unused]] const bool var##_in_bss = (fw_bss_register(&(var), sizeof(var)), true)
