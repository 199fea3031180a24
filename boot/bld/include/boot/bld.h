// The boot loader qovboot: loaded to 0xC0000000 by the bootstrap, it sets up the processor and
// the board, repairs the partition table's device block, and boots the firmware (or enters USB
// download, network boot or its prompt). Booting loads the images from their partitions,
// checks and inflates them, builds the tag list and jumps.
#pragma once
#include <cstdint>

#include "boot/ptb.h"

namespace boot {

// The boot loader's memory.
inline constexpr uint32_t BLD_BASE = 0xc0000000;
inline constexpr uint32_t BLD_BSS_START = 0xc0024400, BLD_BSS_END = 0xc0051960;
inline constexpr uint32_t BLD_TAGS = 0xc002f104, BLD_TAGS_MAX = 4164;
inline constexpr uint32_t BLD_HEAP_START = 0xc0049960, BLD_HEAP_END = 0xc0051960;
inline constexpr uint32_t BLD_TTB = 0xc0094000, BLD_TTB_L2 = 0xc0098000;
inline constexpr uint32_t BLD_STAGING = 0xc7e00000, BLD_STAGING_END = 0xc8000000;
inline constexpr uint32_t BLD_MEMORY_SIZE = 0x8000000;
// The stack tops of the processor modes, in the order the start-up sets them.
struct bld_stack {
  uint32_t mode, top;
};
inline constexpr bld_stack BLD_STACKS[6] = {{0x1b, 0xc003f660}, {0x17, 0xc003f760},
                                            {0x12, 0xc0041760}, {0x11, 0xc0041860},
                                            {0x13, 0xc0041960}, {0x1f, 0xc0049960}};
static_assert(BLD_STACKS[5].top == BLD_HEAP_START && BLD_HEAP_END == BLD_BSS_END);
static_assert(BLD_TAGS >= BLD_BSS_START && BLD_TAGS + BLD_TAGS_MAX <= BLD_STACKS[0].top - 0x100);
// The network stack's record (its descriptor rings and frame buffers), in the loader's data
// between the tag list and the stacks.
inline constexpr uint32_t BLD_NET_DEV = 0xc0031000, BLD_NET_DEV_END = 0xc003f000;
// Free DRAM for downloaded programs and images: above the loader, its tables and its data, below
// the staging buffer.
inline constexpr uint32_t BLD_FREE_START = 0xc0100000, BLD_FREE_END = BLD_STAGING;
static_assert(BLD_NET_DEV >= BLD_TAGS + BLD_TAGS_MAX && BLD_NET_DEV_END <= BLD_STACKS[0].top - 0x100);
static_assert(BLD_FREE_START > BLD_TTB_L2 + 0x400 && BLD_FREE_START > BLD_BSS_END);

// Tag values of the hand-over.
inline constexpr uint32_t ATAG_CORE = 0x54410001, ATAG_MEM = 0x54410002,
                          ATAG_INITRD2 = 0x54420005, ATAG_CMDLINE = 0x54410009;

// Media of the partition loader.
enum : int { BLD_NAND = 1, BLD_NOR = 2, BLD_SM = 3 };

// The program's entry: the start-up code at the reset vector.
[[noreturn]] void bld_entry(uint32_t, uint32_t, uint32_t);
// The start-up's translation tables (level 1 at BLD_TTB, level 2 at BLD_TTB_L2).
void bld_build_tables();
int bld_main();
int bld_boot(const char* cmdline, int verbose);
int bld_boot_pba(const char* cmdline, int verbose);
int bld_load_partition(int medium, int id, const ptb_entry* entry, int verbose);
int bld_nand_load(int id, uint8_t* dest, uint32_t length);
// Inflates the gzip stream of `in_len` bytes at `in` to `out` (room `room`): the inflated length,
// or a negative result.
int bld_inflate(const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t room);
void bld_setup_tags(const char* cmdline, uint32_t mem_size, uint32_t rd_start, uint32_t rd_size);
void bld_print_ptb(const ptb* t);
void bld_print_entry(const char* name, const ptb_entry* e);
void bld_print_logo();
// Receives a download over the console by XMODEM into `dest`, at most `maximum` bytes: the byte
// count, or -1 when it was cancelled.
int bld_xmodem_receive(uint32_t dest, uint32_t maximum);

// The prompt: the command list linked at start-up, then one typed line at a time.
void bld_cmd_link();
void bld_cmd_dispatch(char* line);
// USB download mode (boot/bld_usb.h) and network boot at power-on.
int bld_usb_connected();
void bld_usb_download_entry(uint32_t mode);
void bld_usb_detect_prepare();
void bld_net_setup();
void bld_net_stop();
int bld_netboot(const char* cmdline);

// The prompt's commands that live beside their subsystems.
int bld_cmd_usbdl(int argc, char** argv);    // "usbdl": USB download mode
int bld_cmd_diag(int argc, char** argv);     // "diag": NAND and board diagnostics
int bld_cmd_netboot(int argc, char** argv);  // "netboot"
int bld_cmd_ping(int argc, char** argv);     // "ping"

}  // namespace boot
