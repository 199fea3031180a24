// The boot programs' polled SD/MMC driver on the SD host: identification of an SD, SDHC or MMC
// device, the 4-bit bus for SD cards, and sector transfers by the host's DMA.
#pragma once
#include <cstdint>

#include "arch/memmap.h"

namespace boot {

namespace sdreg {
inline constexpr uint32_t BASE = 0x60002000;
enum : uint32_t {
  SDMA = 0x00,
  BLK_SIZE = 0x04,
  BLK_COUNT = 0x06,
  ARG = 0x08,
  MODE = 0x0c,
  CMD = 0x0e,
  RESP = 0x10,
  PRESENT = 0x24,
  HOST_CTL = 0x28,
  POWER = 0x29,
  CLOCK = 0x2c,
  TIMEOUT = 0x2e,
  RESET = 0x2f,
  NORMAL = 0x30,
  ERROR = 0x32,
  NORMAL_EN = 0x34,
  ERROR_EN = 0x36,
  NORMAL_SIG = 0x38,
  ERROR_SIG = 0x3a
};
}  // namespace sdreg

// The identified device.
struct sdmmc_boot_card {
  uint32_t hcs, rca, ocr, high_capacity;
  uint32_t csd[4];  // most significant word first
  uint64_t capacity;
  uint32_t clock;
  uint8_t retries;
  uint8_t read_bl_len;
  uint32_t c_size;
  uint8_t c_size_mult;
};
const sdmmc_boot_card& sdmmc_card();

int sdmmc_command(uint16_t cmd, uint32_t arg, uint32_t timeout_ms);
int sdmmc_init(int type);
int sdmmc_read_sector(uint32_t first, uint32_t count, uint8_t* buf);
int sdmmc_write_sector(uint32_t first, uint32_t count, uint8_t* buf);
int sdmmc_read_blocks(uint32_t first, uint32_t count, uint8_t* buf);
int sdmmc_write_blocks(uint32_t first, uint32_t count, uint8_t* buf);
int sdmmc_read(uint32_t first, uint32_t count, uint8_t* buf);
int sdmmc_write(uint32_t first, uint32_t count, uint8_t* buf);
uint32_t sdmmc_get_sectors();

}  // namespace boot
