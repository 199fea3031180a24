// The DSP microcode loader: the task "UCLD" puts the code image, the data image (memd) and the
// default binary at their load addresses, from the DSP firmware partition or from a card, and
// tells the DSP boot through an event flag when they are there.
#pragma once
#include <cstdint>

#include "kernel.h"

// Images and their load addresses. Each image has a slot that it must fit: the code image ends
// where the default binary begins, the default binary where the VIN shadow registers begin (its
// address + 256 KiB), and memd at the end of DRAM.
enum : uint32_t { UCLD_CODE = 0, UCLD_MEMD = 1, UCLD_DBIN = 2, UCLD_AUDIO_A = 0x10, UCLD_AUDIO_B = 0x20 };
inline constexpr uint32_t UCLD_CODE_ADDR = 0xc7e00000u;
inline constexpr uint32_t UCLD_MEMD_ADDR = 0xc7f00000u;
inline constexpr uint32_t UCLD_DBIN_ADDR = 0xc7eb9c00u;
inline constexpr uint32_t UCLD_CODE_MAX = UCLD_DBIN_ADDR - UCLD_CODE_ADDR;
inline constexpr uint32_t UCLD_DBIN_MAX = 0x40000u;
inline constexpr uint32_t UCLD_MEMD_MAX = 0x100000u;
inline constexpr uint32_t UCLD_PIECE = 0x40000u;
inline constexpr uint32_t UCLD_TABLE_SIZE = 0x50u;

// Status word.
inline constexpr uint32_t UCLD_ST_ERROR = 0x1, UCLD_ST_UCODE = 0x2, UCLD_ST_AUDIO = 0x4,
                          UCLD_ST_WAIT1 = 0x8, UCLD_ST_WAIT2 = 0x10, UCLD_ST_WAIT4 = 0x20,
                          UCLD_ST_THIRD = 0x10000000, UCLD_ST_TASK = 0x80000000;
// Event flag.
inline constexpr uint32_t UCLD_EV_UCODE = 0x1, UCLD_EV_AUDIO = 0x2, UCLD_EV_THIRD = 0x4,
                          UCLD_EV_CARD = 0x1000;

struct ucld_addrs_t {
  uint32_t code;
  uint32_t memd;
  uint32_t dbin;
};

struct ucld_version_t {
  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint16_t major;
  uint16_t minor;
};

struct ucld_ctrl_t {
  void* stack;
  void* stack_raw;
  int16_t tsk_id;
  int16_t flg_id;
  uint32_t status;
  uint8_t card_or_jtag;
  uint8_t slot;     // card slot the images come from (0 = none)
  uint8_t pieces;   // read the partition in 256 KiB pieces
  uint8_t preload;  // the boot loader placed the partition in memory
  uint32_t audio_arg[2];
  uint8_t table[UCLD_TABLE_SIZE];
  ucld_addrs_t addrs;
  uint16_t major;  // of the loaded code image, once printed
};
// The record (diagnostics and tests read it).
const ucld_ctrl_t* ucld_get_ctrl();

void ucld_init();
void UCLD(VP_INT);
int ucld_load_file(uint32_t id, uint32_t offset, uint32_t length);
int ucld_load_partition(uint32_t id, uint32_t offset, uint32_t length, uint32_t dest);
int ucld_set_dsp_addrs(ucld_addrs_t* out);
int wait_load_ucode_done(uint32_t which);
int iav_wait_ucode_ready(int mode);
int iav_print_ucode_version(ucld_version_t* out);
int ucld_set_priority(int pri);
void ucld_mark_done(uint32_t bit);
void ucld_signal_aorc();
int ucld_poll_ready();
int ucld_is_done();
// Reads of the partition in 256 KiB pieces (off by default).
void ucld_set_piece_reads(int on);
// The major version of the microcode printed last (0 before).
uint16_t ucld_ucode_major();
