// The partition table's writing and the programming of firmware images: blocks erased,
// programmed and read back page by page, failing blocks marked bad and the data moved to the
// next good block of the partition.
#include "flprog.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "arch/le.h"
#include "crc32.h"
#include "flprog_priv.h"
#include "nand.h"
#include "printk.h"
#include "rct.h"
#include "sm.h"

using namespace flprog_impl;

namespace {

// Checks a firmware file, programs its images into the flash partitions and records each one in
// the partition table. A file goes through flprog_check_file first, then flprog_load_layout, then
// prog_image once per image, so a bad header or CRC stops the run before the first erase.
// prog_image marks the image's table entry absent, writes and compares the data through the NAND
// or sector-media path, and then fills the entry in. Both paths work from the global flash_info
// and the layout derived from flprog_part_size, which must be set up before they run. Failures
// travel as negative codes.
constexpr const char* RESULT_TEXT[] = {"program ok",
                                       "wrong magic number",
                                       "invalid length",
                                       "invalid CRC32 code",
                                       "invalid version number",
                                       "invalid version date",
                                       "program image failed",
                                       "get ptb failed",
                                       "set ptb failed",
                                       "can't access firmware file",
                                       "incorrect firmware prog flag",
                                       "out of memory"};

// Per image slot of the head: what is printed when it is found, when it is not correct, its
// name in the report, and its failure bit.
struct ImageText {
  // The table is indexed by image slot together with the head's image array and FWPROG_IMAGE_ID,
  // so the order of its rows must follow theirs.
  const char* found;
  const char* bad;
  const char* report;
  // BLD and PBA share 0x2, so the final report gives the same outcome to both when a file carries
  // both.
  uint32_t bit;
};
constexpr ImageText IMAGE_TEXT[FWPROG_IMAGES] = {
    {"BST code found in firmware!", "BST code is not correct!", "BST", 0x1},
    {"BLD code found in firmware!", "BLD code is not correct!", "BLD", 0x2},
    {"PBA code found in firmware!", "PBA code is not correct!", "PBA", 0x2},
    {"kernel image found in firmware!", "kernel code is not correct!", "kernel", 0x4},
    {"ramdisk found in firmware!", "ramdisk code is not correct!", "ramdisk", 0x8},
    {"romfs found in firmware!", "romfs code is not correct!", "romfs", 0x10},
    {"DSP microcode found in firmware!", "DSP code is not correct!", "DSP", 0x20},
};

// Size of each NAND transfer buffer. The page number is worked out as done / page size, which is
// exact only while the page size divides this value: with 2048-byte pages the second piece starts
// at page 8.
constexpr uint32_t PIECE = 16 * 1024;
// Upper bound of 256 MB for the offset words of the head. It also keeps 32-bit sums such as offset
// + IMG_HEADER_SIZE from wrapping once a file has been checked.
constexpr uint32_t OFFSET_MAX = 0x10000000;
constexpr uint32_t SM_CHUNK = 32;  // sectors

// Rounds up, so 5000 bytes in units of 2048 give 3. A zero divisor gives 0 instead of a division
// fault, which callers then see as an empty size.
uint64_t ceil_div64(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

// Initial (bit 0) and other (bit 2) bad blocks are stepped over; a block this system marked
// bad later (bit 1 alone) is tried again.
bool skip_bad(uint32_t block) {
  // Mask 5 is bits 0 and 2. good_blocks uses the same mask, so the room it counts matches the
  // blocks the writers will try; change both together.
  const int bad = nand_is_bad_block(block);
  if (!(bad & 5)) return false;
  flprog_report_bad_block(block, bad);
  return true;
}

// A false return makes the writers give up: a failed block that carries no mark could not be told
// from a good one later.
bool mark_bad(uint32_t block) {
  if (nand_mark_bad_markers(block) == 0) return true;
  printk("Mark bad block failed while program firmware");
  return false;
}

// Writes `length` bytes into the good blocks from `first` on; where the last byte landed.
int prog_blocks_at(const uint8_t* buf, uint32_t length, uint32_t first, uint32_t count,
                   flprog_progress progress, void* arg, uint32_t* landed) {
  // A zero page size or page count means the geometry is not known, and no block can be addressed.
  const uint32_t ps = flash_info.page_size, ppb = flash_info.pages_per_block;
  if (!ps || !ppb) return FLPROG_ERR_PROG;
  AlignBuf page(ps), back(ps);
  if (!page || !back) return FLPROG_ERR_NOMEM;
  uint32_t written = 0;
  // `written` moves only after a whole block has been programmed and compared. When a block fails,
  // the next one therefore receives the same data again from the block's start, and the bytes keep
  // their order across the gap.
  for (uint32_t b = first; b < first + count && written < length; ++b) {
    if (skip_bad(b)) continue;
    if (nand_erase_block(b) < 0) {
      printk("erase failed. <block %d>", static_cast<int>(b));
      printk("Try next block...");
      if (!mark_bad(b)) return FLPROG_ERR_PROG;
      continue;
    }
    uint32_t done = 0;
    bool ok = true;
    for (uint32_t pg = 0; pg < ppb && written + done < length; ++pg) {
      // The last page may be partial and is padded with 0xFF, the erased state. For 3000 bytes and
      // 2048-byte pages, page 0 takes 2048 and page 1 takes 952; only those n bytes are compared
      // afterwards.
      const uint32_t n = std::min(ps, length - written - done);
      std::memset(page.get(), 0xFF, ps);
      std::memcpy(page.get(), buf + written + done, n);
      const char* what = nullptr;
      if (nand_prog_raw(b, pg, 1, page.get(), NAND_MAIN_ECC) < 0) what = "program";
      else if (nand_read_raw(b, pg, 1, back.get(), NAND_MAIN_ECC) < 0) what = "read";
      else if (std::memcmp(back.get(), page.get(), n) != 0) what = "check";
      if (what) {
        printk("%s failed. <block %d, page %d>", what, static_cast<int>(b), static_cast<int>(pg));
        ok = false;
        break;
      }
      done += n;
    }
    if (!ok) {
      if (!mark_bad(b)) return FLPROG_ERR_PROG;
      continue;
    }
    written += done;
    // The product is taken in 64 bits because 32 bits would overflow from about 43 MB on.
    if (progress) progress(static_cast<int>(uint64_t{written} * 100 / length), arg);
    if (written >= length) {
      // flprog_set_ptb needs the block that really took the last byte, since bad blocks may have
      // pushed it past the expected one.
      if (landed) *landed = b;
      return 0;
    }
  }
  // Reached when the range runs out of usable blocks, which is an error, or at once for a zero
  // length, which counts as success.
  return written >= length ? 0 : FLPROG_ERR_PROG;
}

// The sector-media path: the image through two buffers of 32 sectors, each chunk written, read
// back and compared.
int prog_sm(int id, FF_FILE* file, uint32_t data_offset, uint32_t img_len, flprog_progress progress,
            void* arg) {
  const SM_PART* p = sm_get_part(id);
  SM_DEV* dev = sm_get_dev();
  // Falls back to SM_SECTOR_SIZE when there is no device or it reports no sector size, so the
  // divisions below never see zero.
  const uint32_t ss = dev && dev->sector_size ? dev->sector_size : SM_SECTOR_SIZE;
  // A missing partition is reported as a length error too. The product is 64-bit so a large sector
  // count cannot wrap and pass.
  if (!p || uint64_t{p->count} * ss < img_len) return FLPROG_ERR_LENGTH;
  AlignBuf a(SM_CHUNK * ss), c(SM_CHUNK * ss);
  if (!a || !c) return FLPROG_ERR_NOMEM;
  uint32_t done = 0, sector = 0;
  while (done < img_len) {
    const uint32_t n = std::min(SM_CHUNK * ss, img_len - done);
    // With 512-byte sectors, an image of 20000 bytes goes out as 16384 bytes in 32 sectors, then
    // 3616 bytes in 8 sectors, the tail of the last one filled with 0xFF.
    const uint32_t sectors = static_cast<uint32_t>(ceil_div64(n, ss));
    std::memset(a.get(), 0xFF, sectors * ss);
    if (!read_at(file, uint64_t{data_offset} + done, a.get(), n)) return FLPROG_ERR_FILE;
    const char* what = nullptr;
    if (sm_write(id, a.get(), sector, sectors) < 0) what = "program";
    else if (sm_read(id, c.get(), sector, sectors) < 0) what = "read";
    else if (std::memcmp(a.get(), c.get(), n) != 0) what = "check";
    // Unlike the NAND path there is no replacement block here: the first failure ends the image,
    // and its table entry stays absent.
    if (what) {
      printk("%s failed. <pid %d, sector %d, sectors %d>", what, id, static_cast<int>(sector),
             static_cast<int>(sectors));
      return FLPROG_ERR_PROG;
    }
    done += n;
    sector += sectors;
    if (progress) progress(static_cast<int>(uint64_t{done} * 100 / img_len), arg);
  }
  return 0;
}

// The header's own checks, in order: length, magic, version, date.
int check_header(const img_header& h, uint64_t length) {
  // The header must account for every byte of the image's slice of the file. The sum is 64-bit, so
  // an img_len close to 4 GB cannot wrap round to a matching value.
  if (length != uint64_t{h.img_len} + IMG_HEADER_SIZE) return FLPROG_ERR_LENGTH;
  if (h.magic != IMG_MAGIC) return FLPROG_ERR_MAGIC;
  if (h.ver_num == 0) return FLPROG_ERR_VER_NUM;
  if (h.ver_date == 0) return FLPROG_ERR_VER_DATE;
  return 0;
}

int check_crc(FF_FILE* file, uint32_t offset, const img_header& h) {
  // The signed 64-bit result leaves the full 32-bit CRC range free and uses negative values for a
  // failed read.
  const int64_t crc = crc32_file(file, uint64_t{offset} + IMG_HEADER_SIZE, h.img_len);
  if (crc < 0) return FLPROG_ERR_FILE;
  if (static_cast<uint32_t>(crc) != h.crc32) {
    printk("verifying image crc ... 0x%x != 0x%x failed!", static_cast<unsigned>(crc),
           static_cast<unsigned>(h.crc32));
    return FLPROG_ERR_CRC;
  }
  printk("verifying image crc ... done");
  return 0;
}

// The firmware partitions a head lays out on this chip.
void layout_of(const FWPROG_HEAD& head, uint32_t block_size, FLASH_PART out[FW_PARTS],
               uint64_t* end) {
  // Follows the same rule as flprog_flash_layout but leaves flash_info alone, so a head can be
  // judged before it is adopted. With 128 KB blocks, sizes 2048, 0x40000 and 0x40000 give block 0,
  // blocks 1 to 2 and blocks 3 to 4. `end` is the first block after the last partition.
  uint64_t next = 0;
  for (int k = 0; k < FW_PARTS; ++k) {
    const uint64_t n = ceil_div64(head.part_size[k], block_size);
    out[k] =
        n ? FLASH_PART{static_cast<uint32_t>(next), static_cast<uint32_t>(n)} : FLASH_PART{0, 0};
    next += n;
  }
  *end = next;
}

// Counts the blocks the writers may use; late developed bad blocks (bit 1 alone) count as usable,
// because skip_bad lets them be tried again.
uint32_t good_blocks(uint32_t first, uint32_t count) {
  uint32_t n = 0;
  for (uint32_t b = first; b < first + count; ++b) n += (nand_is_bad_block(b) & 5) ? 0 : 1;
  return n;
}

// Whether the partition holds this image already, recorded as it: its entry carries the
// header's fields and its bytes give the header's CRC.
bool holds_image(int id, const uint8_t* entry, const img_header& h) {
  const PTB_ENTRY e = ptb_entry_from(entry);
  // The cheap comparison of the recorded fields comes first, so the whole partition is read only
  // when the entry already matches the header.
  if (e.magic != PTB_MAGIC || e.crc32 != h.crc32 || e.ver_num != h.ver_num ||
      e.ver_date != h.ver_date || e.img_len != h.img_len || e.mem_addr != h.mem_addr ||
      e.flag != h.flag)
    return false;
  uint32_t first = 0, count = 0;
  flprog_get_part_range(id, &first, &count);
  uint32_t crc = 0xFFFFFFFFu;
  // The lambda captures nothing, as a PartSink with a separate context requires; the running CRC
  // travels through the context pointer. It starts at all ones and is closed by crc32_final.
  const PartSink add = [](void* c, const uint8_t* p, uint32_t n) {
    *static_cast<uint32_t*>(c) = crc32_update(p, n, *static_cast<uint32_t*>(c));
    return true;
  };
  return read_partition(first, count, h.img_len, add, &crc) && crc32_final(crc) == h.crc32;
}

int prog_image(int id, FF_FILE* file, uint32_t offset, uint32_t length, flprog_progress progress,
               void* arg, bool crc_checked) {
  // Rejects ids without a table entry, the table's own partition among them, before the slot is
  // used to index the table.
  const int slot = ptb_entry_of(id);
  if (slot < 0) return FLPROG_ERR_MAGIC;
  uint8_t ptb[PTB_SIZE];
  // An unreadable table does not stop the update. The 0xFF fill carries no valid magic, so
  // flprog_set_ptb rebuilds the entries as absent and the device part with its defaults; records
  // of the other images are lost in that case.
  if (flprog_get_ptb(ptb) < 0) {
    printk("Can't get ptb, erase it");
    std::memset(ptb, 0xFF, sizeof ptb);
  }
  uint8_t raw[IMG_HEADER_SIZE];
  if (!read_at(file, offset, raw, sizeof raw)) return FLPROG_ERR_FILE;
  const img_header h = img_header_from(raw);
  flprog_print_header(h, length);
  if (int r = check_header(h, length)) return r;
  // Callers that have just run flprog_check_file pass crc_checked, which saves reading the whole
  // image once more.
  if (!crc_checked)
    if (int r = check_crc(file, offset, h)) return r;
  const FlMedium m = flprog_medium();
  const char* name = fw_part_names[id];
  if (id == FW_BST) {
    if (m == FlMedium::Nor) {
      printk("program %s to PROM ...", name);
      return FLPROG_ERR_MAGIC;
    }
    if (h.img_len > 2048) {
      printk("%s length over 2048 bytes", name);
      return FLPROG_ERR_LENGTH;
    }
  }
  uint8_t* e = ptb + slot * PTB_ENTRY_SIZE;
  // What the partition holds already is not written again: an update a power cut interrupted
  // resumes where it stopped, and never reopens a partition it had finished (above all the
  // bootstrap's and the boot loader's, of which the flash keeps one copy each).
  if (holds_image(id, e, h)) {
    printk("%s already programmed", name);
    return 0;
  }
  // The table calls the image absent while its partition is rewritten, so that a boot after a
  // power cut never loads a half-written image; the entry is whole again after the read-back.
  if (get_le32(e + 24) != PTB_MAGIC || get_le32(e + 12) != 0) {
    std::memset(e, 0xFF, PTB_ENTRY_SIZE);
    if (int w = flprog_set_ptb(ptb); w < 0) {
      printk("Unable to update ptb %s", name);
      return w;
    }
  }
  uint32_t first = 0, count = 0;
  flprog_get_part_range(id, &first, &count);
  int r;
  if (m == FlMedium::Nand) {
    printk("program %s to NAND flash ...", name);
    r = flprog_prog_nand(id, file, offset + IMG_HEADER_SIZE, h.img_len, first, count, progress,
                         arg);
  } else if (m == FlMedium::Sm) {
    printk("program %s to SDMMC ...", name);
    r = prog_sm(id, file, offset + IMG_HEADER_SIZE, h.img_len, progress, arg);
  } else {
    r = FLPROG_ERR_MAGIC;
  }
  // The entry on flash is left absent on failure, so a partly written partition is not recorded as
  // an image.
  if (r < 0) return r;
  const uint32_t fields[7] = {h.crc32,    h.ver_num, h.ver_date, h.img_len,
                              h.mem_addr, h.flag,    PTB_MAGIC};
  // The seven words fill offsets 0 to 24 in the order of PTB_ENTRY, which puts the magic at offset
  // 24, where flprog_set_ptb looks for it.
  for (int i = 0; i < 7; ++i) put_le32(e + 4 * i, fields[i]);
  // A new boot stage also resets auto boot and the kernel command line to the defaults. The field
  // is cleared first so nothing of a longer old line survives behind the new one.
  if (id == FW_BST || id == FW_BLD || id == FW_PBA) {
    ptb[PTB_AUTO_BOOT_AT] = 1;
    std::memset(ptb + PTB_CMDLINE_AT, 0, PTB_CMDLINE_MAX + 1);
    std::memcpy(ptb + PTB_CMDLINE_AT, PTB_DEFAULT_CMDLINE, sizeof PTB_DEFAULT_CMDLINE);
  }
  r = flprog_set_ptb(ptb);
  if (r < 0) {
    printk("Unable to update ptb %s", name);
    return r;
  }
  return 0;
}

}  // namespace

// Hands the data to the sink in order, a block at a time on NAND and a sector at a time on sector
// media, the last piece cut to the remaining length. A sink that returns false stops the read.
// Success requires that all of `length` was delivered, so a partition that is too short, or a
// medium of another kind, fails.
bool flprog_impl::read_partition(uint32_t first, uint32_t count, uint32_t length, PartSink sink,
                                 void* ctx) {
  uint32_t remaining = length;
  const FlMedium m = flprog_medium();
  if (m == FlMedium::Nand) {
    const uint32_t bs = flash_info.block_size;
    AlignBuf buf(bs);
    if (!buf) return false;
    for (uint32_t b = first; b < first + count && remaining; ++b) {
      if (nand_is_bad_block(b)) continue;
      if (nand_read_span(b, 0, flash_info.pages_per_block, buf.get(), NAND_MAIN_ECC) < 0)
        return false;
      const uint32_t n = std::min(remaining, bs);
      if (!sink(ctx, buf.get(), n)) return false;
      remaining -= n;
    }
  } else if (m == FlMedium::Sm) {
    SM_DEV* dev = sm_get_dev();
    AlignBuf buf(SM_SECTOR_SIZE);
    if (!buf || !dev || !dev->read) return false;
    for (uint32_t s = 0; s < count && remaining; ++s) {
      // The device's own read takes absolute sectors, hence first + s, whereas sm_read and
      // sm_write take a partition id and a sector within it.
      if (dev->read(buf.get(), first + s, 1) < 0) return false;
      const uint32_t n = std::min<uint32_t>(remaining, SM_SECTOR_SIZE);
      if (!sink(ctx, buf.get(), n)) return false;
      remaining -= n;
    }
  }
  return remaining == 0;
}

namespace {

// A record of little-endian words from its bytes, and back.
template <typename T>
T words_from(const uint8_t* p) {
  // The conversion goes word by word, so T must consist of 32-bit fields without padding. Reading
  // through get_le32 makes the result independent of the host's byte order, and the memcpy avoids
  // casting the byte pointer to T.
  static_assert(sizeof(T) % 4 == 0);
  uint32_t w[sizeof(T) / 4];
  for (size_t i = 0; i < std::size(w); ++i) w[i] = get_le32(p + 4 * i);
  T out;
  std::memcpy(&out, w, sizeof out);
  return out;
}

// Writes sizeof(T) bytes, so the caller's buffer must be at least that large.
template <typename T>
void words_to(const T& in, uint8_t* p) {
  uint32_t w[sizeof(T) / 4];
  std::memcpy(w, &in, sizeof w);
  for (size_t i = 0; i < std::size(w); ++i) put_le32(p + 4 * i, w[i]);
}

}  // namespace

img_header img_header_from(const uint8_t* p) { return words_from<img_header>(p); }
void img_header_to(const img_header& h, uint8_t* p) { words_to(h, p); }
FWPROG_HEAD fwprog_head_from(const uint8_t* p) { return words_from<FWPROG_HEAD>(p); }
void fwprog_head_to(const FWPROG_HEAD& h, uint8_t* p) { words_to(h, p); }
PTB_ENTRY ptb_entry_from(const uint8_t* p) { return words_from<PTB_ENTRY>(p); }

// Maps a partition id to its slot in the table. The table's own partition and ids out of range
// give -1, which callers must rule out before multiplying by PTB_ENTRY_SIZE.
int ptb_entry_of(int id) {
  static constexpr int SLOT[FW_PARTS] = {PTB_BST, -1,      PTB_BLD, PTB_PBA, PTB_PRI,
                                         PTB_BAK, PTB_RMD, PTB_ROM, PTB_DSP};
  return id >= 0 && id < FW_PARTS ? SLOT[id] : -1;
}

FlMedium flprog_medium() {
  const uint32_t kind = rct_get_flash_type();
  // The order decides when more than one test could hold: NAND first, then bit 2 for NOR, then
  // sector media.
  if (flash_kind_nand(kind)) return FlMedium::Nand;
  if (kind & 4) return FlMedium::Nor;
  if (flash_kind_sm(kind)) return FlMedium::Sm;
  return FlMedium::None;
}

// Bit 0 wins over bit 1, so a block with both is reported as an initial bad block.
void flprog_report_bad_block(uint32_t block, int kind) {
  if (kind & 1) printk("Initial bad block. <block %d>", static_cast<int>(block));
  else if (kind & 2) printk("Late developed bad block. <block %d>", static_cast<int>(block));
  else printk("Other bad block. <block %d>", static_cast<int>(block));
  printk("Try next block...");
}

// `length` is the size of the slice in the file, header included, while img_len is the payload
// alone. Versions are packed: ver_num 0x00010003 prints 1.3, and ver_date 0x07D80A1F prints
// 2008/10/31.
void flprog_print_header(const img_header& h, uint32_t length) {
  printk("\tlength:\t\t%d", static_cast<int>(length));
  printk("\tcrc32:\t\t0x%08x", static_cast<unsigned>(h.crc32));
  printk("\tver_num:\t%d.%d", static_cast<int>(h.ver_num >> 16),
         static_cast<int>(h.ver_num & 0xFFFF));
  printk("\tver_date:\t%d/%d/%d", static_cast<int>(h.ver_date >> 16),
         static_cast<int>((h.ver_date >> 8) & 0xFF), static_cast<int>(h.ver_date & 0xFF));
  printk("\timg_len:\t%d", static_cast<int>(h.img_len));
  printk("\tmem_addr:\t0x%08x", static_cast<unsigned>(h.mem_addr));
  printk("\tflag:\t\t0x%08x", static_cast<unsigned>(h.flag));
  printk("\tmagic:\t\t0x%08x", static_cast<unsigned>(h.magic));
}

void flprog_print_result(int result) {
  if (result == 0) {
    printk("\n\r%s\r\n", RESULT_TEXT[0]);
  } else if (result < 0 && -result < static_cast<int>(std::size(RESULT_TEXT))) {
    printk("\r\nfailed: (%s)!\r\n", RESULT_TEXT[-result]);
  } else {
    printk("\r\nfailed: (error %d)!\r\n", result);
  }
}

// Normalises the caller's buffer in place before writing it, so the caller sees the rebuilt fields
// as well. A device part without the magic gets the defaults; valid parts are kept.
int flprog_set_ptb(uint8_t* table) {
  if (get_le32(table + PTB_DEV_MAGIC_AT) != PTB_MAGIC) {
    std::memset(table + PTB_DEV_AT, 0, PTB_DEV_SIZE);
    table[PTB_AUTO_BOOT_AT] = 1;
    std::memcpy(table + PTB_CMDLINE_AT, PTB_DEFAULT_CMDLINE, sizeof PTB_DEFAULT_CMDLINE);
    put_le32(table + PTB_DEV_MAGIC_AT, PTB_MAGIC);
  }
  for (uint32_t e = 0; e < 8; ++e) {
    uint8_t* p = table + e * PTB_ENTRY_SIZE;
    // Entries with the magic stay as they are. Any other becomes zeros plus the magic, which is
    // the absent form prog_image tests for; callers drop an entry by filling it with 0xFF.
    if (get_le32(p + 24) == PTB_MAGIC) continue;
    std::memset(p, 0, 24);
    put_le32(p + 24, PTB_MAGIC);
  }
  int r = FLPROG_ERR_SET_PTB;
  const FlMedium m = flprog_medium();
  if (m == FlMedium::Nand) {
    // Two copies, one after the other: while one is rewritten the other stays whole.
    const FLASH_PART& p = flash_info.part[FW_PTB];
    uint32_t b = p.first, copies = 0;
    const uint32_t end = p.first + p.count;
    while (copies < 2 && b < end) {
      uint32_t landed = b;
      // Each copy starts in the block after the one where the previous copy ended. If the first
      // copy lands in block 2 because block 1 is bad, the second starts its search at block 3.
      const int w = prog_blocks_at(table, PTB_SIZE, b, end - b, nullptr, nullptr, &landed);
      if (w == FLPROG_ERR_NOMEM) return w;
      if (w < 0) break;
      ++copies;
      b = landed + 1;
    }
    // One good copy is enough for success; the second may be missing when the partition has no
    // usable blocks left.
    if (copies) r = 0;
  } else if (m == FlMedium::Sm) {
    const SM_DEV* dev = sm_get_dev();
    // The table goes out as PTB_SIZE / 512 sectors, so a device with another sector size is
    // refused.
    if (dev && dev->sector_size == 512 && sm_write(FW_PTB, table, 0, PTB_SIZE / 512) == 0) r = 0;
  }
  if (r < 0) printk("Set ptb failed");
  return r;
}

int flprog_prog_blocks(const uint8_t* buf, uint32_t length, uint32_t first, uint32_t count,
                       flprog_progress progress, void* arg) {
  return prog_blocks_at(buf, length, first, count, progress, arg, nullptr);
}

int flprog_prog_nand(int id, FF_FILE* file, uint32_t offset, uint32_t img_len, uint32_t first,
                     uint32_t count, flprog_progress progress, void* arg) {
  const uint32_t ps = flash_info.page_size, ppb = flash_info.pages_per_block;
  const uint32_t bs = ps * ppb;
  if (!bs) return FLPROG_ERR_PROG;
  // An early check against the raw partition size, bad blocks included. An image can pass it and
  // still run out of good blocks, which the final return reports.
  if (id != FW_BST && uint64_t{img_len} > uint64_t{count} * bs) return FLPROG_ERR_LENGTH;
  AlignBuf a(PIECE), c(PIECE);
  if (!a || !c) return FLPROG_ERR_NOMEM;
  uint32_t pos = 0;
  for (uint32_t b = first; b < first + count && pos < img_len; ++b) {
    if (skip_bad(b)) continue;
    if (nand_erase_block(b) < 0) {
      printk("erase failed. <block %d>", static_cast<int>(b));
      // The bootstrap cannot move to another block, so programming is tried even after a failed
      // erase, and the read-back comparison decides whether it worked.
      if (id == FW_BST) {
        printk("Try to program...");
      } else {
        printk("Try next block...");
        if (!mark_bad(b)) return FLPROG_ERR_PROG;
        continue;
      }
    }
    uint32_t done = 0;
    bool ok = true;
    while (done < bs && pos + done < img_len) {
      // A piece ends at the buffer size, the block's end or the image's end, whichever comes
      // first. With 128 KB blocks and 2048-byte pages, 150000 bytes take 8 full pieces in the
      // first block, then 16384 bytes and 2544 bytes in the second, the last using 2 pages.
      const uint32_t n = std::min({PIECE, bs - done, img_len - pos - done});
      const uint32_t pages = static_cast<uint32_t>(ceil_div64(n, ps));
      std::memset(a.get(), 0xFF, pages * ps);
      if (!read_at(file, uint64_t{offset} + pos + done, a.get(), n)) return FLPROG_ERR_FILE;
      const uint32_t pg = done / ps;
      const char* what = nullptr;
      if (nand_prog_raw(b, pg, pages, a.get(), NAND_MAIN_ECC) < 0) what = "program";
      else if (nand_read_raw(b, pg, pages, c.get(), NAND_MAIN_ECC) < 0) what = "read";
      else if (std::memcmp(a.get(), c.get(), n) != 0) what = "check";
      if (what) {
        printk("%s failed. <block %d, page %d, pages %d>", what, static_cast<int>(b),
               static_cast<int>(pg), static_cast<int>(pages));
        ok = false;
        break;
      }
      done += n;
    }
    if (!ok) {
      // The boot strap has one place only: no next block for it.
      if (id == FW_BST || !mark_bad(b)) return FLPROG_ERR_PROG;
      continue;
    }
    // `pos` advances only for a block that passed entirely; after a failure the same bytes are
    // read from the file again for the next block.
    pos += done;
    if (progress && img_len) progress(static_cast<int>(uint64_t{pos} * 100 / img_len), arg);
  }
  return pos >= img_len ? 0 : FLPROG_ERR_PROG;
}

int flprog_erase_part(int id, int verbose) {
  // The table's partition is refused because the table is updated below, and because it has no
  // slot: ptb_entry_of would give -1 and the fill would land in front of the buffer.
  if (id < 0 || id >= FW_PARTS || id == FW_PTB) return FLPROG_ERR_MAGIC;
  const FlMedium m = flprog_medium();
  int r = 0;
  if (m == FlMedium::Nand) {
    uint32_t first = 0, count = 0;
    flprog_get_part_range(id, &first, &count);
    for (uint32_t b = first; b < first + count; ++b) {
      if (skip_bad(b)) continue;
      if (nand_erase_block(b) < 0) {
        printk("erase failed. <block %d>", static_cast<int>(b));
        // The loop goes on after a failed block so that the rest is still erased; the error is
        // returned once the loop is over.
        r = FLPROG_ERR_PROG;
      }
    }
  } else if (m == FlMedium::Sm) {
    if (sm_erase_part(id) < 0) {
      printk("failed");
      r = FLPROG_ERR_PROG;
    }
  } else {
    r = FLPROG_ERR_MAGIC;
  }
  if (r < 0) return r;
  uint8_t ptb[PTB_SIZE];
  if (flprog_get_ptb(ptb) < 0) {
    printk("Can't get ptb, erase it");
    std::memset(ptb, 0xFF, sizeof ptb);
  }
  std::memset(ptb + ptb_entry_of(id) * PTB_ENTRY_SIZE, 0xFF, PTB_ENTRY_SIZE);
  r = flprog_set_ptb(ptb);
  if (r < 0) {
    printk("Unable to update ptb while erase %s", fw_part_names[id]);
    return r;
  }
  if (verbose) printk("erase %s done", fw_part_names[id]);
  return 0;
}

int flprog_prog_image(int id, FF_FILE* file, uint32_t offset, uint32_t length,
                      flprog_progress progress, void* arg) {
  // A single image has had no earlier file check, so prog_image must verify the CRC itself.
  return prog_image(id, file, offset, length, progress, arg, false);
}

// Places five areas in the blocks from first_free on. Entries 0 and 1 sit at the top of the flash,
// 2 and 4 follow the firmware, and 3 takes what is left. With 2048 blocks, first_free 200 and
// sizes 8, 8, 100 and 50 for entries 0, 1, 2 and 4: 0 starts at 2032, 1 at 2040, 2 at 200, 4 at
// 300, and 3 begins at 350. Returns -1 if they do not fit.
int flprog_plan_nand(const FWPROG_HEAD& head, const NAND_HOST* host, uint32_t first_free,
                     NAND_PLAN plan[NAND_PARTS]) {
  std::fill(plan, plan + NAND_PARTS, NAND_PLAN{});
  const uint64_t bs = uint64_t{host->main_size} * host->pages_per_block;
  const uint64_t total = host->total_blocks();
  auto wrong = [] {
    printk("Wrong NAND partition configuration in firmfl");
    return -1;
  };
  if (!bs) return wrong();
  // One entry: its own blocks and its reserve, counted in 64 bits so that no sum wraps.
  auto sized = [&](NAND_PLAN& p, uint32_t bytes, const FWPROG_NFTL_PARAM& g) {
    const uint64_t k = ceil_div64(bytes, bs);
    // A size of zero is valid and leaves the entry empty; whether an area is required is for the
    // caller to decide.
    if (!k) return true;
    // Must come before the narrowing cast below, which would otherwise cut off a huge count.
    if (k > total) return false;
    uint32_t zones = 0, reserve = 0;
    nand_zone_reserve(static_cast<uint32_t>(k), g.zone_max, g.per_mille, g.floor, &zones, &reserve);
    if (k + reserve > total) return false;
    p = NAND_PLAN{0, static_cast<uint32_t>(k + reserve), reserve, zones, g.table_factor};
    return true;
  };
  NAND_PLAN& pref = plan[0];
  NAND_PLAN& calib = plan[1];
  if (!sized(pref, head.nftl_size[0], head.nftl_param[0]) ||
      !sized(calib, head.nftl_size[1], head.nftl_param[1]))
    return wrong();
  // Without a place for both stores the preferences and the calibration would be lost.
  if (!pref.blocks || !calib.blocks || uint64_t{pref.blocks} + calib.blocks > total) return wrong();
  pref.first = static_cast<uint32_t>(total - pref.blocks - calib.blocks);
  calib.first = static_cast<uint32_t>(total - calib.blocks);
  const uint64_t e = pref.first;
  uint64_t s = first_free;
  if (s >= e) return wrong();
  if (!sized(plan[2], head.nftl_size[2], head.nftl_param[2])) return wrong();
  plan[2].first = plan[2].blocks ? static_cast<uint32_t>(s) : 0;
  s += plan[2].blocks;
  if (s > e) return wrong();
  if (!sized(plan[4], head.nftl_size[3], head.nftl_param[4])) return wrong();
  if (plan[4].blocks) {
    if (s >= e) return wrong();
    plan[4].first = static_cast<uint32_t>(s);
    s += plan[4].blocks;
    if (s > e) return wrong();
  }
  if (s == e) return 0;
  const FWPROG_NFTL_PARAM& g = head.nftl_param[3];
  uint32_t n = static_cast<uint32_t>(e - s);
  uint32_t zones = 0, reserve = 0;
  nand_zone_reserve(n, g.zone_max, g.per_mille, g.floor, &zones, &reserve);
  // Moves the end down to a multiple of `zones`. With s = 600, e = 1003 and zones = 4, top is 1000
  // and n becomes 400; if nothing remains above s, n is 0.
  if (zones && e % zones) {
    const uint64_t top = e - e % zones;
    n = top > s ? static_cast<uint32_t>(top - s) : 0;
  }
  // The entry stays empty unless more blocks remain than zones times reserve; 2 zones with a
  // reserve of 20 need at least 41.
  if (uint64_t{zones} * reserve < n)
    plan[3] = NAND_PLAN{static_cast<uint32_t>(s), n, reserve, zones, g.table_factor};
  return 0;
}

int flprog_load_layout(const FWPROG_HEAD& head) {
  if (head.magic != FWPROG_MAGIC) {
    printk("no partition info in firmware!");
    return FLPROG_ERR_NO_PART_INFO;
  }
  const FlMedium m = flprog_medium();
  if (m == FlMedium::Nand) {
    // An unchanged layout skips the rebuild. Otherwise the order matters: flprog_flash_layout
    // computes from flprog_part_size, so the sizes are copied first, and fw_part_init comes after
    // the new ranges exist.
    if (!std::equal(std::begin(head.part_size), std::end(head.part_size), flprog_part_size)) {
      std::copy(std::begin(head.part_size), std::end(head.part_size), flprog_part_size);
      flprog_flash_layout();
      // The reader's first blocks and bad-block lists belong to the old layout.
      fw_part_init();
    }
  } else if (m == FlMedium::Sm) {
    for (int k = 0; k < FW_PARTS; ++k)
      if (SM_PART* p = sm_get_part(k)) *p = SM_PART{head.sm[k].first, head.sm[k].count};
  }
  return 0;
}

// Changes neither flash nor the active layout; it judges the file against the layout its own head
// describes. `out` is filled even when a later check fails, so it is usable only after a return of
// 0.
int flprog_check_file(FF_FILE* file, uint32_t length, FWPROG_HEAD* out) {
  uint8_t raw[FWPROG_HEAD_SIZE];
  if (!read_at(file, 0, raw, sizeof raw)) {
    printk("can't read firmware file");
    return FLPROG_ERR_FILE;
  }
  const FWPROG_HEAD head = fwprog_head_from(raw);
  if (out) *out = head;
  // Every offset word in order: no image starts before the one in front of it ends.
  uint32_t w[2 * FWPROG_IMAGES];
  for (int i = 0; i < FWPROG_IMAGES; ++i)
    w[2 * i] = head.image[i].first, w[2 * i + 1] = head.image[i].count;
  uint32_t highest = w[0];
  for (int i = 1; i < 2 * FWPROG_IMAGES; ++i) {
    // Zero words are skipped as unused. After 0x100 and 0x900, a next word of 0x900 passes, since
    // images may touch, while 0x8FF is refused as an overlap.
    if (w[i] && (w[i] > OFFSET_MAX || w[i] < highest)) {
      printk("firmware header is illegal!");
      return FLPROG_ERR_HEAD;
    }
    highest = std::max(highest, w[i]);
  }
  if (head.magic != FWPROG_MAGIC) {
    printk("no partition info in firmware!");
    return FLPROG_ERR_NO_PART_INFO;
  }
  const FlMedium m = flprog_medium();
  FLASH_PART parts[FW_PARTS] = {};
  uint32_t bs = 0;
  if (m == FlMedium::Nand) {
    const NAND_HOST* host = nand_get_host();
    bs = flash_info.block_size;
    uint64_t end = 0;
    NAND_PLAN plan[NAND_PARTS];
    if (!host || !host->present || !bs) return FLPROG_ERR_PROG;
    layout_of(head, bs, parts, &end);
    // Besides fitting the chip, the head must leave blocks free behind the firmware, provide a
    // table partition and allow the remaining areas to be planned.
    if (end >= host->total_blocks() || !parts[FW_PTB].count ||
        flprog_plan_nand(head, host, static_cast<uint32_t>(end), plan) < 0) {
      printk("firmware layout does not fit this flash!");
      return FLPROG_ERR_HEAD;
    }
  }
  int bad = 0;
  for (int i = 0; i < FWPROG_IMAGES; ++i) {
    const FWPROG_PAIR& p = head.image[i];
    if (p.first >= p.count) continue;
    printk("%s", IMAGE_TEXT[i].found);
    // first < count holds here, so the subtraction cannot wrap. All images are looked at before
    // returning, so each one cut short gets its message.
    if (p.count - p.first < IMG_HEADER_SIZE || p.count > length) {
      printk("%s", IMAGE_TEXT[i].bad);
      ++bad;
    }
  }
  // An image cut short by the file's end has a wrong length, whatever else is wrong.
  if (bad) return FLPROG_ERR_LENGTH;
  for (int i = 0; i < FWPROG_IMAGES; ++i) {
    const FWPROG_PAIR& p = head.image[i];
    if (p.first >= p.count) continue;
    const int id = FWPROG_IMAGE_ID[i];
    uint8_t hr[IMG_HEADER_SIZE];
    if (!read_at(file, p.first, hr, sizeof hr)) return FLPROG_ERR_FILE;
    const img_header h = img_header_from(hr);
    int r = check_header(h, p.count - p.first);
    if (r == 0 && id == FW_BST && h.img_len > 2048) {
      printk("%s length over 2048 bytes", fw_part_names[id]);
      r = FLPROG_ERR_LENGTH;
    }
    // The partition the head gives the image must hold it (on NAND its good blocks).
    uint64_t room = UINT64_MAX;
    if (m == FlMedium::Nand && id != FW_BST)
      room = uint64_t{good_blocks(parts[id].first, parts[id].count)} * bs;
    // Taken from the head rather than sm_get_part, because the new layout is adopted only later by
    // flprog_load_layout.
    if (m == FlMedium::Sm) room = uint64_t{head.sm[id].count} * SM_SECTOR_SIZE;
    if (r == 0 && h.img_len > room) {
      printk("%s image does not fit its partition", fw_part_names[id]);
      r = FLPROG_ERR_LENGTH;
    }
    // The CRC comes last since it reads the whole image; the cheaper checks have sorted out
    // hopeless ones by then.
    if (r == 0) r = check_crc(file, p.first, h);
    if (r < 0) {
      printk("%s", IMAGE_TEXT[i].bad);
      flprog_print_result(r);
      return r;
    }
  }
  return 0;
}

int flprog_prog_file(FF_FILE* file, uint32_t length, flprog_progress progress, void* arg) {
  FWPROG_HEAD head{};
  // Nothing is erased or programmed unless every image of the file is sound.
  if (int r = flprog_check_file(file, length, &head)) return r;
  if (int r = flprog_load_layout(head)) return r;
  const FlMedium m = flprog_medium();
  uint32_t failed = 0;
  int result = 0;
  for (int i = 0; i < FWPROG_IMAGES; ++i) {
    const FWPROG_PAIR& p = head.image[i];
    if (p.first >= p.count) continue;
    const int id = FWPROG_IMAGE_ID[i];
    const int r = prog_image(id, file, p.first, p.count - p.first, progress, arg, true);
    flprog_print_result(r);
    if (r < 0) {
      failed |= IMAGE_TEXT[i].bit;
      // Later images are still tried after a failure, but the first error is the one returned.
      if (!result) result = r;
    }
    if (id == FW_BST && r == 0 && m == FlMedium::Sm) {
      printk("\nprogram sm boot parameters");
      sm_boot_param blk{};
      uint8_t sector[SM_SECTOR_SIZE] = {};
      bool ok = mkboot_build_param(SM_PART_BLD, &blk) == 0;
      if (ok) {
        words_to(blk, sector);
        ok = sm_write(SM_PART_BST, sector, 1, 1) == 0;
      }
      printk(ok ? "ok" : "failed");
    }
  }
  printk("\n------ Report ------");
  for (int i = 0; i < FWPROG_IMAGES; ++i) {
    const FWPROG_PAIR& p = head.image[i];
    if (p.first >= p.count) continue;
    printk("Program to %s %s", IMAGE_TEXT[i].report,
           (failed & IMAGE_TEXT[i].bit) ? "failure" : "success");
  }
  // Any image that failed fails the whole file.
  return failed ? result : 0;
}
