// The sector media: the partitions laid out on the boot device and their sector access. The
// card-boot configuration (sm_bootcfg.cpp), the RAM disk (sm_ramdisk.cpp), the transfer helpers
// (sm_xfer.cpp) and the drive helpers (sm_drive.cpp) share its header.
#include "sm.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "arch/dram.h"
#include "kernel.h"
#include "pf.h"
#include "printk.h"
#include "scm.h"
#include "stg_links.h"
#include "stk.h"
#include "sysmem.h"
#include "system.h"

namespace {

// The one record of the current medium. sm_dev_init clears it and fills the partition table and
// the transfer hooks, which sm_read, sm_write and sm_erase_part then rely on.
SM_DEV sm;
FW_BSS(sm);

// Rounds up, so one byte past a full sector takes another whole sector, while 0 bytes give 0
// sectors.
constexpr uint32_t sectors_of(uint32_t bytes) { return (bytes + SM_SECTOR_SIZE - 1) / SM_SECTOR_SIZE; }

// The fixed partitions laid out from sector 0, in order; size-0 entries take no room.
constexpr struct {
  int part;
  // Changing a size moves each later entry and can move SM_PART_STG, so data already on a card
  // would be looked for at other sectors.
  uint32_t bytes;
} SM_FRONT[] = {
    {SM_PART_BST, 0x800},    {SM_PART_PTB, 0x40000},  {SM_PART_BLD, 0x40000},
    {SM_PART_PBA, 0},        {SM_PART_PRI, 0x500000}, {SM_PART_BAK, 0},
    {SM_PART_RMD, 0},        {SM_PART_ROM, 0x500000}, {SM_PART_DSP, 0x200000},
    {SM_PART_RAW, 0x500000}, {SM_PART_STG2, 0},
};
constexpr uint32_t SM_PREF_BYTES = 0x80000;
constexpr uint32_t SM_CALIB_BYTES = 0x40000;

// The hooks in SM_DEV carry no slot number, so each slot has its own read and write wrapper with
// the drive fixed in it.
int sm_sd_read_d(void* buf, uint32_t sector, uint32_t count) {
  return stg_links.sd.read ? stg_links.sd.read(SCM_DRIVE_SD, buf, sector, count) : -1;
}
int sm_sd_write_d(const void* buf, uint32_t sector, uint32_t count) {
  return stg_links.sd.write ? stg_links.sd.write(SCM_DRIVE_SD, buf, sector, count) : -1;
}
int sm_sd_read_l(void* buf, uint32_t sector, uint32_t count) {
  return stg_links.sd.read ? stg_links.sd.read(SCM_DRIVE_SDIO, buf, sector, count) : -1;
}
int sm_sd_write_l(const void* buf, uint32_t sector, uint32_t count) {
  return stg_links.sd.write ? stg_links.sd.write(SCM_DRIVE_SDIO, buf, sector, count) : -1;
}

// Lays the partitions out on a card of `capacity` sectors; -1 when it is too small.
int sm_layout(uint32_t capacity) {
  uint32_t next = 0;
  for (const auto& f : SM_FRONT) {
    const uint32_t n = sectors_of(f.bytes);
    // An empty entry gets first sector 0 instead of the running position, and its count of 0 makes
    // sm_in_part refuse any transfer to it.
    sm.part[f.part] = n ? SM_PART{next, n} : SM_PART{0, 0};
    next += n;
  }
  const uint32_t calib = sectors_of(SM_CALIB_BYTES);
  const uint32_t pref = sectors_of(SM_PREF_BYTES);
  const uint32_t stg_first = (next + SM_STG_ALIGN - 1) / SM_STG_ALIGN * SM_STG_ALIGN;
  // Compared as sums: a card smaller than the stores themselves must not wrap around.
  if (uint64_t{stg_first} + pref + calib >= capacity) return -1;
  // The two stores are placed back from the end of the card, so their sectors depend on its
  // capacity and not on the front table.
  sm.part[SM_PART_CALIB] = {capacity - calib, calib};
  sm.part[SM_PART_PREF] = {capacity - calib - pref, pref};
  // STG takes all that is left, at least one sector because the check above also refuses equality.
  // With stg_first 100, capacity 1000, pref 20 and calib 10, calib starts at 990, pref at 970 and
  // STG holds 870 sectors.
  sm.part[SM_PART_STG] = {stg_first, sm.part[SM_PART_PREF].first - stg_first};
  return 0;
}

int sm_init_card(int slot) {
  const STG_SD_LINK& sd = stg_links.sd;
  if (slot == SCM_DRIVE_SD) {
    sm.read = sm_sd_read_d;
    sm.write = sm_sd_write_d;
  } else if (slot == SCM_DRIVE_SDIO) {
    sm.read = sm_sd_read_l;
    sm.write = sm_sd_write_l;
  } else {
    return -1;
  }
  const bool present = sd.card_present && sd.card_present(slot) > 0;
  // The link is told of an absent card too, so this has to come before the early return.
  if (sd.set_present) sd.set_present(slot, present);
  if (!present) return -1;
  if (sd.reset_host) sd.reset_host(slot);
  const int r = sd.init_card ? sd.init_card(slot) : -1;
  if (r < 0) {
    printk("%s: sdmmc_init_card fail", "sm_dev_init");
    return r;
  }
  const uint64_t cap = sd.capacity ? sd.capacity(slot) / SM_SECTOR_SIZE : 0;
  // Sector numbers are 32 bits wide throughout, so a card with more sectors than that is refused,
  // not truncated.
  if (cap == 0 || cap > UINT32_MAX) return -1;
  sm.capacity = static_cast<uint32_t>(cap);
  if (sm_layout(sm.capacity) < 0) return -1;
  return r;
}

// The partition's bounds check: [sector, sector + count) lies within it.
bool sm_in_part(int n, uint32_t sector, uint32_t count) {
  if (n < 0 || n >= SM_PARTS) return false;
  // The 64-bit sum keeps a huge request from wrapping: sector 0xFFFFFFFF with count 2 gives
  // 0x100000001, not 1.
  return uint64_t{sector} + count <= sm.part[n].count;
}

}  // namespace

int sm_dev_init(int slot) {
  if (slot < 0) return slot;
  sm = SM_DEV{};
  sm.media_type = static_cast<uint32_t>(slot);
  sm.sector_size = SM_SECTOR_SIZE;
  const int r = sm_init_card(slot);
  if (r < 0) {
    printk("Secotr-Media initial failure: %d", slot);
    return r;
  }
  if (slot == stg_boot_device()) stk_post_insert(slot);
  // Set last, once the card answered and the layout fitted; a failure returns before this line.
  sm.init_status = 1;
  return r;
}

SM_DEV* sm_get_dev() { return &sm; }

SM_PART* sm_get_part(int n) { return n >= 0 && n < SM_PARTS ? &sm.part[n] : nullptr; }

uint32_t sm_get_status() { return sm.init_status; }

uint32_t sm_get_part_sectors(int n) {
  if (n >= 0 && n < SM_PARTS) return sm.part[n].count;
  // An index equal to SM_PARTS asks for the whole medium. Its size is read from the drive again,
  // not from sm.capacity, and is capped at UINT32_MAX.
  if (n != SM_PARTS) return 0;
  if (sm.media_type != SCM_DRIVE_SD && sm.media_type != SCM_DRIVE_SDIO) return 0;
  if (!stg_links.sd.capacity) return 0;
  const uint64_t cap = stg_links.sd.capacity(static_cast<int>(sm.media_type)) / SM_SECTOR_SIZE;
  return cap > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cap);
}

// The sector counts from the start of the partition; the bounds are checked before the partition's
// first sector is added.
int sm_read(int n, void* buf, uint32_t sector, uint32_t count) {
  if (!sm_in_part(n, sector, count) || !sm.read) return -1;
  return sm.read(buf, sm.part[n].first + sector, count);
}

int sm_write(int n, const void* buf, uint32_t sector, uint32_t count) {
  if (!sm_in_part(n, sector, count) || !sm.write) return -1;
  return sm.write(buf, sm.part[n].first + sector, count);
}

// Overwrites the partition with zeros, 16 sectors at a time: 40 sectors go out as 16, 16 and 8.
// The first negative result stops the loop and is returned; an empty partition returns 0 without a
// write.
int sm_erase_part(int n) {
  if (n < 0 || n >= SM_PARTS) return -1;
  constexpr uint32_t CHUNK = 16;
  void* aligned = nullptr;
  void* raw = nullptr;
  const int got = get_align_buf(&aligned, &raw, CHUNK * SM_SECTOR_SIZE, 8, 1);
  if (got != 0) return got;
  std::memset(aligned, 0, CHUNK * SM_SECTOR_SIZE);
  int r = 0;
  const uint32_t total = sm.part[n].count;
  for (uint32_t s = 0; s < total && r == 0; s += CHUNK) {
    const uint32_t c = total - s < CHUNK ? total - s : CHUNK;
    r = sm_write(n, aligned, s, c);
    // A positive result counts as success and must become 0, or the loop condition would stop
    // after the first chunk.
    if (r > 0) r = 0;
  }
  rel_align_buf(raw, 1);
  return r;
}

int sm_part_init(int) { return 0; }
