// Where the video DSP meets the ARM: its interrupt lines and how its addresses relate to the
// ARM's. The DSP sees DRAM by the ARM address with the top four bits cleared.
#pragma once
#include <cstdint>

#include "kernel.h"

// Interrupt lines of the DSP interface.
inline constexpr INTNO DSP_VOUT_IRQ = 1;  // rising edge; paces DECODE_MODE
inline constexpr INTNO DSP_VIN_IRQ = 2;   // rising edge
inline constexpr INTNO DSP_VDSP_IRQ = 3;  // falling edge, once per DSP frame; paces ENCODE_MODE

// DSP address <-> ARM address.
inline constexpr uint32_t DSP_ADDR_MASK = 0x0fffffffu;
inline constexpr uint32_t DSP_ARM_BASE = 0xc0000000u;
inline constexpr uint32_t dsp_addr_of(uint32_t arm) { return arm & DSP_ADDR_MASK; }
inline constexpr uint32_t arm_addr_of(uint32_t dsp) { return dsp | DSP_ARM_BASE; }
// An address field of a DSP message holding this reports nothing new.
inline constexpr uint32_t DSP_ADDR_NONE = 0xdeadbeefu;
