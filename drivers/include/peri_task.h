// The peripheral event task "peri_task": interrupt and cyclic handlers hand user callbacks
// (UART bytes, ADC values, infrared codes) to it through a data queue, and it calls them in task
// context.
#pragma once
#include <cstdint>

#include "kernel.h"

inline constexpr PRI PERI_TASK_PRI = 16;
inline constexpr size_t PERI_TASK_STACK = 1024;
inline constexpr unsigned PERI_QUEUE_WORDS = 128;

// Message types (the first word of each message).
inline constexpr VP_INT PERI_MSG_UART = 1;
inline constexpr VP_INT PERI_MSG_ADC = 2;
inline constexpr VP_INT PERI_MSG_IR = 3;

using peri_uart_cb = void (*)(uint32_t byte);
using peri_adc_cb = void (*)(VP_INT arg, uint32_t v0, uint32_t v1, uint32_t v2, uint32_t v3);
using peri_ir_cb = void (*)(uint32_t code);

void peri_task_init();
void peri_task(VP_INT creator);
// Handler context: post one whole message, or nothing (and the overflow line) when it does not
// fit.
void peri_task_dispatch_uart(peri_uart_cb cb, uint32_t byte);
void peri_task_dispatch_adc(peri_adc_cb cb, VP_INT arg, uint32_t v0, uint32_t v1, uint32_t v2,
                            uint32_t v3);
void peri_task_dispatch_ir(peri_ir_cb cb, uint32_t code);
ID peri_task_id();
