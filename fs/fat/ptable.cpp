// Partition table sectors: the master boot record and the chain of extended boot records.
#include "arch/le.h"
#include "pf_base.h"
#include "pf_volume.h"

namespace {

// Reads, checks, decodes and rewrites the four-entry partition tables held in disk sectors. Disk
// transfers share one static buffer, so each read replaces the sector before it. A chain is walked
// with a single table object: the read of sector 0 fills it, then each extended read follows its
// first extended entry and overwrites it with the next link. Writing first reads the target
// sector, so bytes outside the four entries survive.
struct PtableState {
  alignas(8) uint8_t sector[4096];
};
PtableState pt;


constexpr uint32_t ENTRY_OFFSET = 446;

// Reads disk sector `sector` (in the disk's own sector size) into the module's buffer.
int32_t read_sector(uint32_t disk, uint32_t sector, uint16_t* bps) {
  int32_t rc = pdm_disk_sector_size(disk, bps);
  if (rc) return rc;
  if (*bps < 512 || *bps > sizeof pt.sector || *bps % 512) return PDM_ESECTOR;
  // Transfers count in 512-byte units: on a disk with 4096-byte sectors, sector 3 starts at unit
  // 24 and takes 8 units.
  const uint32_t units = *bps / 512u;
  uint32_t done = 0;
  rc = pdm_disk_read(disk, pt.sector, sector * units, units, &done);
  if (rc) return rc;
  return done == units ? 0 : PDM_EDRIVER;
}

int32_t write_sector(uint32_t disk, uint32_t sector, uint16_t bps) {
  const uint32_t units = bps / 512u;
  uint32_t done = 0;
  const int32_t rc = pdm_disk_write(disk, pt.sector, sector * units, units, &done);
  if (rc) return rc;
  return done == units ? 0 : PDM_EDRIVER;
}

}  // namespace

void pf_ptable_parse(const uint8_t* img, uint32_t sector, PF_PART_TABLE* t) {
  t->sector = sector;
  // The first extended record fixes the base and later ones keep it: after sector 0 the base is 0,
  // a record at 2048 makes it 2048, and one at 3048 leaves it there.
  if (sector == 0 || t->ext_base == 0) t->ext_base = sector;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = img + ENTRY_OFFSET + 16 * i;
    PF_PART_ENTRY& x = t->entry[i];
    x.boot = e[0];
    x.start_head = e[1];
    x.start_sec = e[2] & 0x3F;
    // The sector byte's top two bits are cylinder bits 8 and 9: bytes 0xC1, 0xFF give 0x300 + 0xFF
    // = 1023, with sector 1.
    x.start_cyl = static_cast<uint16_t>(((e[2] & 0xC0) << 2) + e[3]);
    x.type = e[4];
    x.end_head = e[5];
    x.end_sec = e[6] & 0x3F;
    x.end_cyl = static_cast<uint16_t>(((e[6] & 0xC0) << 2) + e[7]);
    x.first = get_le32(e + 8);
    x.count = get_le32(e + 12);
  }
}

void pf_ptable_build(PF_PART_TABLE* t, uint32_t sector, uint8_t* img) {
  t->sector = sector;
  if (sector == 0 || t->ext_base == 0) t->ext_base = sector;
  for (int i = 0; i < 4; ++i) {
    uint8_t* e = img + ENTRY_OFFSET + 16 * i;
    const PF_PART_ENTRY& x = t->entry[i];
    e[0] = x.boot;
    e[1] = x.start_head;
    e[2] = static_cast<uint8_t>((x.start_sec & 0x3F) | ((x.start_cyl & 0x300) >> 2));
    e[3] = static_cast<uint8_t>(x.start_cyl & 0xFF);
    e[4] = x.type;
    e[5] = x.end_head;
    e[6] = static_cast<uint8_t>((x.end_sec & 0x3F) | ((x.end_cyl & 0x300) >> 2));
    e[7] = static_cast<uint8_t>(x.end_cyl & 0xFF);
    put_le32(e + 8, x.first);
    put_le32(e + 12, x.count);
  }
}

// A sector without a table is no error: the result is 0 with *is_table left 0.
int32_t pf_ptable_check(uint32_t disk, const uint8_t* img, int* is_table) {
  if (!img || !is_table) return 1;
  *is_table = 0;
  PDM_DISK_INFO info;
  const int32_t rc = pdm_disk_info(disk, &info);
  if (rc) return rc;
  if (img[510] != 0x55 || img[511] != 0xAA) return 0;
  PF_PART_TABLE t{};
  pf_ptable_parse(img, 0, &t);
  for (const PF_PART_ENTRY& e : t.entry) {
    // The 64-bit sum keeps a wrap visible: 0xFFFFFFFF + 2 would pass as 1 in 32 bits.
    const uint64_t end = uint64_t{e.first} + e.count;
    if (end > 0xFFFFFFFFu || end > info.total_sectors) {
      *is_table = 0;
      break;
    }
    if (e.first != 0) *is_table = 1;
  }
  if (*is_table) return 0;
  // With every start at zero, the sector counts as an empty table unless the boot check claims it.
  for (const PF_PART_ENTRY& e : t.entry)
    if (e.first != 0) return 0;
  int boot = 0;
  pf_boot_check(img, &boot);
  *is_table = boot ? 0 : 1;
  return 0;
}

int32_t pf_mbr_read(uint32_t disk, PF_PART_TABLE* t) {
  if (!t) return 1;
  uint16_t bps = 0;
  int32_t rc = read_sector(disk, 0, &bps);
  if (rc) return rc;
  int is_table = 0;
  rc = pf_ptable_check(disk, pt.sector, &is_table);
  if (rc) return rc;
  if (!is_table) return PF_PT_NOTABLE;
  t->ext_base = 0;
  pf_ptable_parse(pt.sector, 0, t);
  return 0;
}

// The table is input and output: it must hold the previous link, and a failure leaves it
// unchanged.
int32_t pf_ebr_read(uint32_t disk, PF_PART_TABLE* t) {
  if (!t) return 1;
  const PF_PART_ENTRY* ext = nullptr;
  for (const PF_PART_ENTRY& e : t->entry) {
    if (e.type == 0x05 || e.type == 0x0F) {
      ext = &e;
      break;
    }
  }
  if (!ext) return PF_PT_NOEXT;
  // Links count from the base, not from the current record: base 2048 and first 1000 lead to
  // sector 3048.
  const uint64_t where = uint64_t{ext->first} + t->ext_base;
  if (where > 0xFFFFFFFFu) return PF_PT_EBR_NOTABLE;
  const auto sector = static_cast<uint32_t>(where);
  uint16_t bps = 0;
  int32_t rc = read_sector(disk, sector, &bps);
  if (rc) return rc;
  int is_table = 0;
  rc = pf_ptable_check(disk, pt.sector, &is_table);
  if (rc) return rc;
  if (!is_table) return PF_PT_EBR_NOTABLE;
  pf_ptable_parse(pt.sector, sector, t);
  return 0;
}

int32_t pf_ptable_write(uint32_t disk, const PF_PART_TABLE* t) {
  if (!t) return 1;
  uint16_t bps = 0;
  int32_t rc = read_sector(disk, t->sector, &bps);
  if (rc) return rc;
  int is_table = 0;
  rc = pf_ptable_check(disk, pt.sector, &is_table);
  if (rc) return rc;
  if (!is_table) return PF_PT_NOTABLE;
  // Building updates the table's sector and base, so a copy protects the caller's const one.
  PF_PART_TABLE copy = *t;
  pf_ptable_build(&copy, t->sector, pt.sector);
  return write_sector(disk, t->sector, bps);
}

int32_t pf_ptable_clear(uint32_t disk, uint32_t sector) {
  uint16_t bps = 0;
  const int32_t rc = pdm_disk_sector_size(disk, &bps);
  if (rc) return rc;
  // No read_sector call precedes the fill, so its size check is repeated to keep the fill within
  // the buffer.
  if (bps < 512 || bps > sizeof pt.sector || bps % 512) return PDM_ESECTOR;
  pf_memset(pt.sector, 0, bps);
  pt.sector[510] = 0x55;
  pt.sector[511] = 0xAA;
  return write_sector(disk, sector, bps);
}
