// Small services of the storage layer: the sector media (the fixed partitions of a boot card),
// the card-boot configuration file "qovprom.cfg" and the sector-media boot parameter block, the
// RAM disk, the transfer helpers of the NAND and SD request code, and a few drive helpers.
#pragma once
#include <cstddef>
#include <cstdint>

// ---- sector media ----
inline constexpr int SM_PARTS = 14;
inline constexpr uint32_t SM_SECTOR_SIZE = 512;
// Partitions; 0 to 8 carry the firmware partitions under their ids.
enum : int {
  SM_PART_BST = 0, SM_PART_PTB = 1, SM_PART_BLD = 2, SM_PART_PBA = 3, SM_PART_PRI = 4,
  SM_PART_BAK = 5, SM_PART_RMD = 6, SM_PART_ROM = 7, SM_PART_DSP = 8, SM_PART_RAW = 9,
  SM_PART_STG = 10, SM_PART_PREF = 11, SM_PART_CALIB = 12, SM_PART_STG2 = 13,
};
// The storage volume starts on a multiple of this many sectors.
inline constexpr uint32_t SM_STG_ALIGN = 8192;

struct SM_PART {
  uint32_t first;
  uint32_t count;
};

struct SM_DEV {
  SM_PART part[SM_PARTS];
  uint32_t init_status;  // 1 after a successful sm_dev_init
  uint32_t media_type;   // the card's drive slot, 3 or 11
  uint32_t sector_size;
  uint32_t capacity;     // 512-byte sectors
  int (*read)(void* buf, uint32_t sector, uint32_t count);
  int (*write)(const void* buf, uint32_t sector, uint32_t count);
};

int sm_dev_init(int slot);
SM_DEV* sm_get_dev();
SM_PART* sm_get_part(int n);
uint32_t sm_get_status();
uint32_t sm_get_part_sectors(int n);
int sm_read(int n, void* buf, uint32_t sector, uint32_t count);
int sm_write(int n, const void* buf, uint32_t sector, uint32_t count);
int sm_erase_part(int n);
int sm_part_init(int n);

// ---- the boot configuration ----
inline constexpr uint32_t SM_BOOT_MAGIC = 0x90ABC314;
inline constexpr uint32_t SM_BOOT_INIT_DELAY = 0x100;
inline constexpr uint32_t SM_LOAD_BLD = 0xC0000000;  // where the boot loader runs
inline constexpr uint32_t SM_LOAD_FW = 0xC0100000;   // where the main firmware is linked

// The 128-byte block the boot program reads from the card (little-endian words).
struct sm_boot_param {
  uint32_t magic;
  uint32_t reserved4;
  uint32_t init_delay;
  uint32_t reserved12;
  uint32_t dram_cfg;
  uint32_t dram_mode;
  uint32_t dram_ext_mode;
  uint32_t dram_timing1;
  uint32_t dram_timing2;
  uint32_t dram_ref_ctl;
  uint32_t dll0;
  uint32_t dll1;
  uint32_t dll_ocd;
  uint32_t ddrio_calib;
  uint32_t reserved56[14];
  uint32_t start_block;
  uint32_t blocks;
  uint32_t mem_target;
  uint32_t reserved124;
};
static_assert(sizeof(sm_boot_param) == 128);
static_assert(offsetof(sm_boot_param, init_delay) == 8);
static_assert(offsetof(sm_boot_param, dram_cfg) == 16);
static_assert(offsetof(sm_boot_param, ddrio_calib) == 52);
static_assert(offsetof(sm_boot_param, start_block) == 112);
static_assert(offsetof(sm_boot_param, blocks) == 116);
static_assert(offsetof(sm_boot_param, mem_target) == 120);

inline constexpr const char MKBOOT_CFG_FILE[] = "qovprom.cfg";
int mkboot_write_cfg();
int mkboot_parse_cfg(char* text, sm_boot_param* block);
int mkboot_build_param(int partition, sm_boot_param* block);

// ---- the RAM disk ----
struct RD_INFO {
  uint8_t* rdptr;     // null without a disk
  uint32_t size;      // bytes
  uint32_t bs;        // 512
  uint32_t ns;        // size / 512
  uint32_t nswrite;
  uint32_t nsread;
  uint8_t flag;
};
int rd_setup(uint32_t size);
int rd_create_from_file(const char* path);
int rd_save_to_file(const char* path);
int rd_status(RD_INFO* out);
int rd_destroy();
int rd_write_sectors(const void* buf, uint32_t sector, uint32_t count);
int rd_read_sectors(void* buf, uint32_t sector, uint32_t count);

// ---- transfer helpers ----
// The physical start of DRAM: the transfer area for caller buffers the DMA engine cannot take.
uint32_t stg_dram_base();
void stg_dma_copy_in(void* area, const void* buf, uint32_t len);
void stg_dma_copy_out(void* buf, const void* area, uint32_t len);

// ---- drive helpers ----
int drive_letter_to_slot(int letter);
uint32_t fat_byteorder_a(uint32_t v);
uint32_t fat_byteorder_b(uint32_t v);
uint8_t* fat_mbr_fixup(uint8_t* buf);
int nullfs_attach(int slot);
int nullfs_detach(int slot);
