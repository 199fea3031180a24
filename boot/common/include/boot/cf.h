// The boot programs' CompactFlash driver on the flash I/O block's CF interface: the card's
// IDENTIFY data, the transfer mode it offers best (SET FEATURES and the interface timing), and
// sector reads and writes by descriptor DMA through the flash FIFO; with three stress tests that
// run until a key. Everything polls; results are 0 or -1.
#pragma once
#include <cstdint>

#include "arch/memmap.h"

namespace boot {

namespace cfreg {
inline constexpr uint32_t CTRL = FIO_BASE + 0x200, START = FIO_BASE + 0x204,
                          TIMING0 = FIO_BASE + 0x210, TIMING1 = FIO_BASE + 0x214,
                          STATUS = FIO_BASE + 0x24c, FEATURES = FIO_BASE + 0x284,
                          COUNT = FIO_BASE + 0x288, LBA0 = FIO_BASE + 0x28c,
                          LBA1 = FIO_BASE + 0x290, LBA2 = FIO_BASE + 0x294,
                          DEVICE = FIO_BASE + 0x298, COMMAND = FIO_BASE + 0x29c,
                          ERROR = FIO_BASE + 0x2c4;
inline constexpr uint32_t FIO_DMA_CTR = FIO_BASE + 0x080, FIO_DMA_STA = FIO_BASE + 0x08c;
// The chain of sector descriptors (48 bytes each).
inline constexpr uint32_t DESC_CHAIN = 0xc1000000, DESC_SIZE = 48;
inline constexpr uint32_t POWER_PIN = 37, RESET_PIN = 38;
}  // namespace cfreg

// The transfer mode a card's IDENTIFY words choose: the SET FEATURES value and its message.
struct cf_mode {
  uint8_t value;
  const char* text;
};
cf_mode cf_choose_mode(const uint16_t identify[256]);

int cf_present();
void cf_reset(uint32_t power);
int cf_set_features(uint32_t value, uint32_t feature);
void cf_set_timing(uint32_t mode);
uint32_t cf_ns_to_clk(uint32_t kind, uint32_t ns);
int cf_init(uint8_t* identify);
int cf_read(uint32_t lba, uint32_t count, uint8_t* buf);
int cf_write(uint32_t lba, uint32_t count, const uint8_t* buf);

// The stress tests: IDENTIFY data at 0xC0100000, transfers from 0xC0100200 (and the verify
// test's read-back at 0xC0200200).
int cf_stress_read();
int cf_stress_prog();
int cf_stress_verify();

}  // namespace boot
