// Sector media (an SD card or a soldered MMC on the SD host): the fourteen fixed partitions laid
// on the medium, byte reads and writes from a start sector, and erasing by writing zeros.
#pragma once
#include <cstdint>

namespace boot {

inline constexpr uint32_t SM_SECTOR = 512, SM_PARTS = 14;
inline constexpr uint32_t SM_SLOT_CARD = 3, SM_SLOT_SOLDERED = 11;

struct sm_part_entry {
  uint32_t start, count;
};
using sm_op = int (*)(uint32_t first, uint32_t count, uint8_t* buf);
struct sm_media {
  sm_part_entry part[SM_PARTS];
  uint32_t initialised;
  uint32_t type;
  uint32_t sector_size;
  uint32_t total;
  sm_op read, write, erase_write;
};

// The layout of a medium of `total` sectors.
void sm_layout(uint32_t total, sm_part_entry out[SM_PARTS]);
int sm_init(int type);
// The boot medium the straps name made ready: the card's sector-media layer (a failure is told
// and the boot goes on) or the NAND controller. -1 when the straps name neither.
int boot_medium_setup(uint32_t kind);
sm_media* sm_get_media();
const sm_part_entry* sm_get_partition(uint32_t id);
int sm_read_bytes(uint32_t start, uint8_t* buf, uint32_t bytes);
int sm_write_bytes(uint32_t start, const uint8_t* buf, uint32_t bytes);
int sm_erase_sectors(uint32_t start, uint32_t count);

// The boot parameter block that sector 1 holds: where a boot image's partition lies and where
// it is loaded.
inline constexpr uint32_t SM_BOOT_PARAM_MAGIC = 0x90abc314, SM_BOOT_PARAM_SIZE = 128;
int fwprog_sm_boot_param(int id, uint8_t block[SM_BOOT_PARAM_SIZE]);

}  // namespace boot
