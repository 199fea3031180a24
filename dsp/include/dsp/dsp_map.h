// Where the video DSP meets the ARM: how its addresses relate to the ARM's (its interrupt lines
// are in the memory map). The DSP sees DRAM by the ARM address with the top four bits cleared.
#pragma once
#include <cstdint>

#include "arch/memmap.h"

// DSP address <-> ARM address.
inline constexpr uint32_t DSP_ADDR_MASK = 0x0fffffffu;
inline constexpr uint32_t DSP_ARM_BASE = 0xc0000000u;
inline constexpr uint32_t dsp_addr_of(uint32_t arm) { return arm & DSP_ADDR_MASK; }
inline constexpr uint32_t arm_addr_of(uint32_t dsp) { return dsp | DSP_ARM_BASE; }
// An address field of a DSP message holding this reports nothing new.
inline constexpr uint32_t DSP_ADDR_NONE = 0xdeadbeefu;
