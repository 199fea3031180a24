// The boot loader's diagnostics behind its "diag" command: the NAND flash passes (read, program,
// program-read-verify, erase, the reclaiming of marked blocks and the repeated CRC-32 check of
// the partitions), the serial-flash stub, and the board tests (GPIO walking low, infrared codes,
// DRAM patterns; the ADC monitor is the prompt's). Every test runs on the boot loader's one thread, polls the
// console between steps, and stops at a key where it says so; the key stays unread for the prompt.
#pragma once
#include <cstdint>

#include "boot/ptb.h"

namespace boot {

// Scratch areas in DRAM above the boot loader (main pattern and read-back, spare pattern and
// read-back, each one block's worth).
inline constexpr uint32_t DIAG_SCRATCH = 0xc0100000;

void nand_stress_read();
void nand_stress_prog();
// Returns the number of bad blocks found.
int nand_stress_verify(int argc, char** argv);
void nand_stress_erase(int argc, char** argv);
void nand_reclaim_bad_blocks(int argc, char** argv);
int nand_part_crc_test(const char* name, uint32_t times);
int nand_check_part_crc(const char* name, const ptb_entry* entry);
void nor_verify_stub(char** argv);

void diag_gpio();
void diag_ir();
void diag_mem();

// The diagnostics' test area: the blocks behind the nine boot partitions come first (`boot`
// of them), the chip has `total`.
struct diag_area {
  uint32_t boot, total;
};
diag_area nand_diag_area();

}  // namespace boot
