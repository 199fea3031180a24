// The boot loader's prompt inside: the command record, the handlers of the command table, and
// the address checks and parsers its commands share.
#pragma once
#include <cstdint>

namespace boot {

using bld_cmd_fn = int (*)(int argc, char** argv);

// One command of the prompt: the record magic, its name, its help text, its handler and the next
// record of the list.
struct bld_cmd_table {
  uint32_t magic;
  const char* name;
  const char* help;
  bld_cmd_fn handler;
  bld_cmd_table* next;
};
inline constexpr uint32_t BLD_CMD_MAGIC = 0x436d6420;  // "Cmd "
inline constexpr int BLD_CMDS = 23;

// Memory the commands reach. Registers: 0x60000000-0x7FFFFFFF where a chip block answers.
// DRAM: what the board has (128 MB from 0xC0000000); writes and downloads stay clear of the
// boot loader's own first megabyte.
inline constexpr uint32_t BLD_DRAM_END = 0xc8000000;  // one past the last byte of DRAM
inline constexpr uint32_t BLD_LOAD_BASE = 0xc0100000;
enum bld_access { BLD_READ, BLD_WRITE };
// Whether the `width` bytes from `addr` may be read (or written).
bool bld_accessible(uint32_t addr, uint32_t width, bld_access how);
// Whether `addr` is a place a program may be loaded or entered.
bool bld_load_address(uint32_t addr);

// Two dotted or colon-separated settings' forms: 0 with the bytes stored, else non-zero.
int bld_read_ip(const char* text, uint8_t out[4]);
int bld_read_mac(const char* text, uint8_t out[6]);

int bld_cmd_help(int argc, char** argv);
int bld_cmd_bios(int argc, char** argv);
int bld_cmd_boot(int argc, char** argv);
int bld_cmd_diag_adc(int argc, char** argv);
int bld_cmd_dump(int argc, char** argv);
int bld_cmd_erase(int argc, char** argv);
int bld_cmd_nand_erase(int argc, char** argv);
int bld_cmd_exec(int argc, char** argv);
int bld_cmd_r8(int argc, char** argv);
int bld_cmd_r16(int argc, char** argv);
int bld_cmd_r32(int argc, char** argv);
int bld_cmd_reboot(int argc, char** argv);
int bld_cmd_reset(int argc, char** argv);
int bld_cmd_setenv(int argc, char** argv);
int bld_cmd_setmem(int argc, char** argv);
int bld_cmd_show(int argc, char** argv);
int bld_cmd_w8(int argc, char** argv);
int bld_cmd_w16(int argc, char** argv);
int bld_cmd_w32(int argc, char** argv);
int bld_cmd_xmdl(int argc, char** argv);

}  // namespace boot
