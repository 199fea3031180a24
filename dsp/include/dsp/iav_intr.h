// What the command paths need from the DSP interrupt side: the VDSP interrupt count and whether a
// mode switch is in progress. The interrupt handlers keep this state; until they exist, whoever
// plays the interrupt side sets it.
#pragma once
#include <cstdint>

uint32_t iav_vdsp_isr_count();
void iav_vdsp_isr_count_add();
int iav_mode_switch_in_progress();
void iav_mode_switch_set(int on);
// The DSP's operation mode as its messages last reported it; UNKNOWN_MODE before any report.
enum : int { ENCODE_MODE = 0, DECODE_MODE = 1, RESET_MODE = 2, UNKNOWN_MODE = 3 };
int iav_get_dsp_op_mode();
void iav_dsp_op_mode_set(int mode);
// Clears what is pending on the DSP's three interrupt lines; 0.
int iav_clear_dsp_irqs();
