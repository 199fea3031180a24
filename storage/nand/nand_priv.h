// The NAND driver's internals shared by its sources.
#pragma once
#include <cstdint>

#include "arch/memmap.h"
#include "nand.h"

namespace nand {

// Controller registers.
inline constexpr uint32_t REG_CTR = FIO_BASE + 0x000;
inline constexpr uint32_t REG_DMA_CTR = FIO_BASE + 0x080;
inline constexpr uint32_t REG_DMA_ADDR = FIO_BASE + 0x084;
inline constexpr uint32_t REG_DMA_STA = FIO_BASE + 0x08C;
inline constexpr uint32_t REG_FLAGS = FIO_BASE + 0x120;
inline constexpr uint32_t REG_CMD = FIO_BASE + 0x124;
inline constexpr uint32_t REG_TIM0 = FIO_BASE + 0x128;
inline constexpr uint32_t REG_TIM5 = FIO_BASE + 0x13C;
inline constexpr uint32_t REG_STATUS = FIO_BASE + 0x140;
inline constexpr uint32_t REG_ID = FIO_BASE + 0x144;
inline constexpr uint32_t REG_CB_DST = FIO_BASE + 0x148;
inline constexpr uint32_t REG_CLR = FIO_BASE + 0x150;
inline constexpr uint32_t REG_BANK = HDMI_BASE + 0x4C;
inline constexpr uint32_t BANK_BIT = 1u << 2;

inline constexpr uint32_t GPIO_NAND_WE = 39;

// Command codes.
inline constexpr uint32_t CMD_RESET = 2, CMD_COPYBACK = 7, CMD_ERASE = 9, CMD_ID = 10,
                          CMD_STATUS = 12, CMD_READ = 14, CMD_PROGRAM = 15;

// Chip status bits.
inline constexpr uint32_t ST_FAIL = 0x01, ST_READY = 0x40;

inline uint32_t W(const NAND_CHIP_ROW& r, unsigned n) { return r.w[n - 1]; }

// Fills the host record from a chip row with a bank count (name, sizes, words).
void fill_host(NAND_HOST* h, const NAND_CHIP_ROW& row, uint32_t banks, uint32_t bank_code);

}  // namespace nand
