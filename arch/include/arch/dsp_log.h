// The DSP's log in DRAM: a ring of 32-byte records that the DSP appends in sequence (the first
// at the start, sequence number 1, after each power-on) and the print service reads.
#pragma once
#include <cstdint>

inline constexpr uint32_t DSP_LOG_BASE = 0xC0080000;
inline constexpr uint32_t DSP_LOG_RECORDS = 4096;
