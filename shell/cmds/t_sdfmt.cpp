// The card-format ops of the "sd" target: "parse" prints the first partition entry of the master
// boot record, the first partition's boot sector or its FSInfo sector; "chk_fmt" keeps the boot
// sector a reference formatter wrote and compares it, field by field, with the one this system
// writes when it formats the card.
#include <cstring>
#include <iterator>

#include "arch/le.h"
#include "scm.h"
#include "stgcmd.h"
#include "t_sd.h"

namespace {

// Both ops work on single sectors of this size: fmt_device() checks the words and the card, sector
// 0 gives the start of the first partition, and the same buffer then takes the sector found there.
// The start therefore has to be picked out before the second read overwrites it. Only chk_fmt
// keeps state between two commands, the reference sector in g_fmt.
constexpr uint32_t SECTOR = 512;

// The boot sector the reference formatter wrote, held from step "sdhc" to step "qova".
struct SdFmt {
  // Null means that step "sdhc" is still to be done. Otherwise it owns a block from the heap pool,
  // which the end of a completed comparison gives back.
  uint8_t* ref_sector;
} g_fmt;

// The mark 0x55 0xAA in bytes 510 and 511 closes a master boot record, a FAT boot sector and an
// FSInfo sector alike, so one test serves all three.
bool signed_sector(const uint8_t* s) { return s[0x1FE] == 0x55 && s[0x1FF] == 0xAA; }
// The start sector in the first partition entry: the table begins at 0x1BE and the field lies 8
// bytes into the entry. Bytes 00 20 00 00 give 0x2000, sector 8192.
uint32_t part_start(const uint8_t* s0) { return get_le32(s0 + 0x1C6); }

// A text of the sector from `at` up to its first zero byte, never past the sector's end.
void print_text(qovsh_env* env, const char* fmt, const uint8_t* s, uint32_t at) {
  // The length goes in as the precision of %.*s, because text in a boot sector need not end in a
  // zero byte. The format has to hold exactly that one conversion.
  const auto* p = reinterpret_cast<const char*>(s + at);
  qovsh_printf(env, fmt, static_cast<int>(strnlen(p, SECTOR - at)), p);
}

void print_mbr(qovsh_env* env, const uint8_t* s) {
  if (!signed_sector(s)) {
    qovsh_printf(env, "no MBR on the media\n");
    return;
  }
  // The fields from here on are those of the 16-byte entry at 0x1BE, the first of the table; the
  // other entries are not printed.
  qovsh_printf(env, "Boot Type:\t0x%x\n", s[0x1BE]);
  qovsh_printf(env, "Start Head:\t%d\n", s[0x1BF]);
  qovsh_printf(env, "Start Sector:\t%d\n", s[0x1C0]);
  qovsh_printf(env, "Start Cylinder:\t%d\n", s[0x1C1]);
  qovsh_printf(env, "Fat type:\t0x%x\n", s[0x1C2]);
  qovsh_printf(env, "Ending Head:\t%d\n", s[0x1C3]);
  qovsh_printf(env, "End Sector:\t%d\n", s[0x1C4]);
  qovsh_printf(env, "End Cylinder:\t%d\n", s[0x1C5]);
  qovsh_printf(env, "Strat Lba :\t%d\n", static_cast<int>(get_le32(s + 0x1C6)));
  qovsh_printf(env, "Total Sectors:\t%d\n", static_cast<int>(get_le32(s + 0x1CA)));
}

void print_bs(qovsh_env* env, const uint8_t* s) {
  if (!signed_sector(s)) {
    qovsh_printf(env, "No BS Info\n\n");
    return;
  }
  qovsh_printf(env, "Jump Command:\t\t%x\n", s[0]);
  print_text(env, "Create SYS ID:\t\t%.*s", s, 3);
  qovsh_printf(env, "\nSector Size:\t\t%d\n", get_le16(s + 0x0B));
  qovsh_printf(env, "Sector Per Cluster:\t%d\n", s[0x0D]);
  qovsh_printf(env, "Reserved Sec:\t\t%d\n", get_le16(s + 0x0E));
  qovsh_printf(env, "Numbers of FATS:\t%d\n", s[0x10]);
  qovsh_printf(env, "Numbers of Root DIR:\t%d\n", get_le16(s + 0x11));
  qovsh_printf(env, "Sectors Per FAT:\t%d\n", get_le16(s + 0x16));
  qovsh_printf(env, "Numbers of Side:\t%d\n", get_le16(s + 0x18));
  qovsh_printf(env, "Numbers of Hidden Sec:\t%d\n", static_cast<int>(get_le32(s + 0x1C)));
  qovsh_printf(env, "Total Sectors:\t\t%d\n", static_cast<int>(get_le32(s + 0x20)));
  // A non-zero 16-bit FAT size marks FAT12 or FAT16, where the drive number and type text follow
  // at 0x24 and up. FAT32 keeps 0 here and puts its own fields at those offsets, so the two
  // layouts must not be mixed.
  if (get_le16(s + 0x16) != 0) {
    qovsh_printf(env, "Phyical Disk Number:\t0x%x\n", s[0x24]);
    qovsh_printf(env, "Extended BootSignature:\t0x%x\n", s[0x26]);
    print_text(env, "File System type:\t%.*s\n", s, 0x36);
    return;
  }
  qovsh_printf(env, "Sector Per FAT32:\t%d\n", static_cast<int>(get_le32(s + 0x24)));
  qovsh_printf(env, "FS Verson:\t\t%d\n", get_le16(s + 0x2A));
  qovsh_printf(env, "Root Cluster:\t\t%d\n", static_cast<int>(get_le32(s + 0x2C)));
  qovsh_printf(env, "FS Info:\t\t%d\n", get_le16(s + 0x30));
  qovsh_printf(env, "Backup Boot Sector:\t%d\n", get_le16(s + 0x32));
  qovsh_printf(env, "Phyical Disk Number:\t0x%x\n", s[0x40]);
  print_text(env, "File System type:\t%.*s\n", s, 0x52);
}

void print_fsinfo(qovsh_env* env, const uint8_t* s) {
  if (!signed_sector(s)) {
    qovsh_printf(env, "No FS Info\n\n");
    return;
  }
  // Signatures are printed byte by byte in disk order, while the two counters below are read as
  // little-endian words.
  qovsh_printf(env, "Lead Signaure:\t\t%x %x %x %x\n", s[0], s[1], s[2], s[3]);
  qovsh_printf(env, "Structure Signaure:\t%x %x %x %x\n", s[0x1E4], s[0x1E5], s[0x1E6], s[0x1E7]);
  qovsh_printf(env, "Next Cluster Count:\t0x%x\n", get_le32(s + 0x1E8));
  qovsh_printf(env, "Next Free Cluster:\t0x%x\n", get_le32(s + 0x1EC));
}

// The device word of parse and chk_fmt and the memory-card test; false after the usage (-2) or
// the refusal (-3), with the result in *rc.
bool fmt_device(qovsh_env* env, int argc, char** argv, const char* usage, bool slot1_of_sd2,
                SdDevice* d, int* rc) {
  if (argc != 3) {
    qovsh_printf(env, usage, argv[0]);
    *rc = -1;
    return false;
  }
  if (!sd_device(argv[2], d)) {
    qovsh_printf(env, usage, argv[0]);
    *rc = -2;
    return false;
  }
  // chk_fmt looks at the second slot's record of host 1.
  SdDevice probe = *d;
  // The slot is changed in a copy, so the caller's *d keeps the one from the device table. For
  // parse the slot is 0 with each device word, sdio included, although the reads then go to the
  // drive of the word given.
  probe.slot = slot1_of_sd2 && d->host == 1 ? 1 : 0;
  if (!sd_memory_card(probe, true)) {
    qovsh_printf(env, "not a memory card!\n");
    *rc = -3;
    return false;
  }
  return true;
}

// Sector 0, then the boot sector of the first partition, into buf; the last read's result.
int read_boot_sector(qovsh_env* env, int drive, uint8_t* buf) {
  scm_read_sectors(drive, buf, 0, 1);
  // Taken now because the next read puts the boot sector over the partition table. Callers test
  // the signature of what ends up in buf.
  const uint32_t p = part_start(buf);
  qovsh_printf(env, "read BS from sector %d... \n\n", static_cast<int>(p));
  return scm_read_sectors(drive, buf, p, 1);
}

constexpr char CHK_USAGE[] =
    "Usage: %s [sdhc|qova] [sd1|sd2][sdio]\n1.format with sd formatter then set to "
    "[sdhc]\n2.format "
    "with QOVA then set to [qova]\n\n";

}  // namespace

int sd_parse(qovsh_env* env, int argc, char** argv) {
  SdDevice d{};
  int rc = 0;
  if (!fmt_device(env, argc, argv, "Usage: %s [mbr|bs|fs] [sd1|sd2|sdio]\n", false, &d, &rc))
    return rc;
  StgBlock buf(SECTOR, true);
  if (!buf.p) {
    qovsh_printf(env, "out of memory!\n");
    return -4;
  }
  int r = scm_read_sectors(d.drive, buf.p, 0, 1);
  // Computed for each of the three words, before "bs" or "fs" reuses the buffer; "mbr" prints
  // sector 0 as already read.
  const uint32_t p = part_start(buf.p);
  if (std::strcmp(argv[1], "mbr") == 0) {
    print_mbr(env, buf.p);
  } else if (std::strcmp(argv[1], "bs") == 0) {
    qovsh_printf(env, "read BS from sector %d... \n\n", static_cast<int>(p));
    r = scm_read_sectors(d.drive, buf.p, p, 1);
    print_bs(env, buf.p);
  } else if (std::strcmp(argv[1], "fs") == 0) {
    // The FSInfo sector is taken to be the one right after the boot sector, without looking at the
    // boot sector's own pointer at 0x30: a partition at 8192 gives 8193.
    qovsh_printf(env, "Get FS info from sector %d\n", static_cast<int>(p + 1));
    r = scm_read_sectors(d.drive, buf.p, p + 1, 1);
    print_fsinfo(env, buf.p);
  }
  if (r >= 0) qovsh_printf(env, "\nSuccess!\n");
  else qovsh_printf(env, "\nfailed! rval = %d\n", r);
  return r;
}

int sd_chk_fmt(qovsh_env* env, int argc, char** argv) {
  SdDevice d{};
  int rc = 0;
  if (!fmt_device(env, argc, argv, CHK_USAGE, true, &d, &rc)) return rc;
  if (std::strcmp(argv[1], "sdhc") == 0) {
    // A reference already held is kept, not read again, since the card may have been reformatted
    // since and the comparison would then lose its basis.
    if (g_fmt.ref_sector) {
      qovsh_printf(env, "step 1 has already done!\n\n");
      qovsh_printf(env, CHK_USAGE, argv[0]);
      return 0;
    }
    VP blk = nullptr;
    // Taken straight from the heap pool and not as a local StgBlock like the one in step "qova",
    // because the sector has to outlive this command.
    if (get_mpl(HEAP_MPLID, SECTOR, &blk) != E_OK) {
      qovsh_printf(env, "out of memory!\n");
      return 0;
    }
    g_fmt.ref_sector = static_cast<uint8_t*>(blk);
    read_boot_sector(env, d.drive, g_fmt.ref_sector);
    if (!signed_sector(g_fmt.ref_sector)) qovsh_printf(env, "No BS Info\n\n");
    return 0;
  }
  if (std::strcmp(argv[1], "qova") != 0) return 0;
  if (!g_fmt.ref_sector) {
    qovsh_printf(env, "please do step 1 first\n\n");
    qovsh_printf(env, CHK_USAGE, argv[0]);
    return 0;
  }
  if (!signed_sector(g_fmt.ref_sector)) {
    qovsh_printf(env, "No step1 Info\n\n");
    return 0;
  }
  StgBlock cur(SECTOR, true);
  if (!cur.p) {
    qovsh_printf(env, "out of memory!\n");
    return 0;
  }
  read_boot_sector(env, d.drive, cur.p);
  // An unsigned current sector ends the step with the reference still held, so "qova" can be run
  // again after another format.
  if (!signed_sector(cur.p)) {
    qovsh_printf(env, "No BS Info\n\n");
    return 0;
  }
  fat_bs_check(env, g_fmt.ref_sector, cur.p);
  // The block is given back and the pointer cleared together: a stale pointer would make the next
  // "sdhc" report step 1 as done and the next "qova" read a released block.
  rel_mpl(HEAP_MPLID, g_fmt.ref_sector);
  g_fmt.ref_sector = nullptr;
  return 0;
}

void fat_bs_check(qovsh_env* env, const uint8_t* ref, const uint8_t* cur) {
  // One row of the comparison: the field's offset in the sector, its width in bytes, and two
  // formats. `ok` takes one number, `differs` takes the current value and then the reference.
  struct Field {
    uint16_t at;
    uint8_t width;
    const char* ok;
    const char* differs;
  };
  static constexpr Field FIELDS[] = {
      {0x0B, 2, "\nSector Size:\t\t%d\tok\n", "Sector Size:\t\t%d\tshould be %d\n"},
      {0x0D, 1, "Sector Per Cluster:\t%d\tok\n", "Sector Per Cluster:\t\t%d\tshould be %d\n"},
      {0x0E, 2, "Reserved Sec:\t\t%d\tok\n", "Reserved Sec:\t\t%d\tshould be %d\n"},
      {0x10, 1, "Numbers of FATS:\t%d\tok\n", "Numbers of FATS:\t\t%d\tshould be %d\n"},
      {0x11, 2, "Numbers of Root DIR:\t%d\tok\n", "Numbers of Root DIR:\t\t%d\tshould be %d\n"},
      {0x18, 2, "Numbers of Side:\t%d\tok\n", "Numbers of Side:\t%d\tshould be %d\n"},
      {0x1C, 4, "Numbers of Hidden Sec:\t%d\tok\n", "Numbers of Hidden Sec:\t%d\tshould be %d\n"},
      {0x20, 4, "Total Sectors:\t\t%d\tok\n", "Total Sectors:\t\t%d\tshould be %d\n"},
      // The FAT32 fields.
      {0x24, 4, "Sector Per FAT32:\t%d\tok\n", "Sector Per FAT32:\t%d\tshould be %d\n"},
      {0x2C, 4, "Root Cluster:\t\t%d\tok\n", "Root Cluster:\t\t%d\tshould be %d\n"},
      {0x30, 2, "FS Info:\t\t%d\tok\n", "FS Info:\t\t%d\tshould be %d\n"},
      {0x32, 2, "Backup Boot Sector:\t%d\tok\n", "Backup Boot Sector:\t\t%d\tshould be %d\n"},
  };
  // Width 1 reads a byte and 2 a little-endian half-word; any other width is read as 4 bytes.
  auto value = [](const uint8_t* s, const Field& f) -> uint32_t {
    return f.width == 1 ? s[f.at] : f.width == 2 ? get_le16(s + f.at) : get_le32(s + f.at);
  };
  // The current sector alone decides the layout: a zero 16-bit FAT size means FAT32 and all rows,
  // otherwise only the first 8, which lie at the same offsets in each FAT type. A new common field
  // has to go above the FAT32 rows, and this 8 has to grow with it.
  const size_t rows = get_le16(cur + 0x16) == 0 ? std::size(FIELDS) : 8;
  for (size_t i = 0; i < rows; ++i) {
    const Field& f = FIELDS[i];
    const uint32_t c = value(cur, f), r = value(ref, f);
    // A cluster size of 64 against a reference of 128 prints 64 and "should be 128". A difference
    // does not stop the loop, so the remaining fields are still compared.
    if (c == r) qovsh_printf(env, f.ok, static_cast<int>(c));
    else qovsh_printf(env, f.differs, static_cast<int>(c), static_cast<int>(r));
  }
}
