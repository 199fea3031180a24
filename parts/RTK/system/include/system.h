// The start-up of the main firmware: the reset path's globals, the first configuration routine
// and the two static tasks.
#pragma once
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
