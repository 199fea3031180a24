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

// ---- the partition table block ----
inline constexpr uint32_t PTB_SIZE = 2048;
inline constexpr uint32_t PTB_MAGIC = 0x8732DFE6;
inline constexpr uint32_t PTB_ENTRY_SIZE = 28;
// Entry slots in the table, in table order.
enum : int { PTB_BST = 0, PTB_BLD, PTB_PRI, PTB_BAK, PTB_RMD, PTB_ROM, PTB_DSP, PTB_PBA };
struct PTB_ENTRY {
  uint32_t crc32;
  uint32_t ver_num;
  uint32_t ver_date;
  uint32_t img_len;
  uint32_t mem_addr;
  uint32_t flag;
  uint32_t magic;
};
static_assert(sizeof(PTB_ENTRY) == PTB_ENTRY_SIZE, "the table's entry layout");
inline constexpr uint32_t PTB_DEV_MAGIC_AT = 908;
int flprog_get_ptb(uint8_t* out);

// ---- the reader ----
int fw_part_init();
uint32_t fw_part_get_offset(int id);
void fw_part_get_blocks(int id, uint32_t* first, uint32_t* last);
void fw_part_scan_bad_blocks(int id);
int fw_part_is_bad(int id, uint32_t block);
int fw_part_count_bad(int id, uint32_t first, uint32_t last);
int fw_part_read(void* buf, uint32_t offset, uint32_t length);
int fw_part_read_pages(uint32_t block, uint32_t page, uint32_t pages, void* buf);
int fw_part_sm_read(void* buf, uint32_t offset, uint32_t length);
void fw_part_advance(int id, uint32_t* block, uint32_t* page, uint32_t pages);
int fw_part_image_valid(int id);
int fw_part_unsupported();

// The boot medium from the clock controller's flash kind: 1 and 2 are NAND (small and 2 KiB
// pages); the sector media show as bits 4 to 8 or 0x8000.
inline bool flash_kind_nand(uint32_t kind) { return (kind & 3) != 0; }
inline bool flash_kind_sm(uint32_t kind) { return (kind & 0x81F0) != 0; }
