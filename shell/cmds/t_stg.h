// The storage targets of the "t" command: "flash" (the NAND controller self-test), "flash_op"
// (raw NAND operations) and "sd" (the SD host kit with the card-format inspection).
#pragma once
#include <cstdint>

#include "qovsh.h"

int t_flash(qovsh_env* env, int argc, char** argv);
int t_flash_op(qovsh_env* env, int argc, char** argv);
int t_sd(qovsh_env* env, int argc, char** argv);
// The file-system targets, registered behind the storage targets; the write-speed monitor and
// the fast empty-cluster test behind them.
void t_fs_register();
void t_fsmon_register();
// What the file-system targets share: the throughput unit (Mbit/sec of 2^20 bits), the drive
// word's letter (0 for a bad one) and whether a card is in the drive.
float t_fs_mbit_per_sec(uint64_t bytes, uint32_t ms);
char t_fs_drive_letter(const char* word);
bool t_fs_card_present(char letter);

// The status word of chip `chip` (a status read at its first byte); 0, or -1 with the I/O error
// recorded.
int t_nand_chip_status(uint32_t* status, uint32_t chip);
// Copies the pages of block `from` from `page` on into block `to` (copy-back where the chip
// allows it); 0 or the first negative result.
int t_nand_copy_block(uint32_t from, uint32_t page, uint32_t to);
