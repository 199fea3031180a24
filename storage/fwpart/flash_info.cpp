// The flash information record and the layout of the firmware partitions: each partition takes
// whole blocks, one after the other from block 0 in id order.
#include "fw_part.h"

#include "rct.h"
#include "sm.h"

FLASH_INFO flash_info;

uint32_t flprog_part_size[FW_PARTS] = {2048, 0x40000, 0x40000, 0, 0x500000, 0, 0, 0x500000, 0x200000};

const char* const fw_part_names[FW_PARTS] = {"bst", "ptb", "bld", "pba", "pri", "bak", "rmd", "rom", "dsp"};

int flprog_flash_layout() {
  const uint32_t b = flash_info.block_size;
  uint32_t next = 0;
  for (int k = 0; k < FW_PARTS; ++k) {
    const uint32_t n = b ? (flprog_part_size[k] + b - 1) / b : 0;
    flash_info.part[k] = n ? FLASH_PART{next, n} : FLASH_PART{0, 0};
    next += n;
  }
  return 0;
}

void flprog_get_part_range(int id, uint32_t* start, uint32_t* count) {
  *start = *count = 0;
  if (id < 0 || id >= FW_PARTS) return;
  const uint32_t kind = rct_get_flash_type();
  if (flash_kind_nand(kind)) {
    *start = flash_info.part[id].first;
    *count = flash_info.part[id].count;
  } else if (flash_kind_sm(kind)) {
    if (const SM_PART* p = sm_get_part(id)) *start = p->first, *count = p->count;
  }
}
