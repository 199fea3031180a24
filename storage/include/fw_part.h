// The firmware partitions on the boot medium: their layout on NAND (the flash information
// record), and a reader that steps over bad blocks.
#pragma once
#include <cstdint>

inline constexpr int FW_PARTS = 9;
inline constexpr int FW_PART_BB_MAX = 126;

enum : int { FW_BST = 0, FW_PTB, FW_BLD, FW_PBA, FW_PRI, FW_BAK, FW_RMD, FW_ROM, FW_DSP };

struct FLASH_PART {
  uint32_t first;
  uint32_t count;
};

struct FLASH_INFO {
  uint32_t id;
  uint32_t timing[6];
  uint32_t banks;
  uint32_t blocks_per_bank;
  uint32_t page_size;
  uint32_t spare_size;
  uint32_t pages_per_block;
  uint32_t block_size;
  FLASH_PART part[FW_PARTS];
};

extern FLASH_INFO flash_info;
// The sizes on the medium of the nine partitions (bytes), which the layout turns into blocks.
extern uint32_t flprog_part_size[FW_PARTS];
extern const char* const fw_part_names[FW_PARTS];

int flprog_flash_layout();
void flprog_get_part_range(int id, uint32_t* start, uint32_t* count);
