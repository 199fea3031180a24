// The image check, the partition table's repair, reading and writing on the boot medium, and the
// header print.
#include "boot/ptb.h"

#include "arch/dram.h"
#include "arch/le.h"
#include "boot/bufs.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/hal.h"
#include "boot/sm.h"

namespace boot {

namespace {

// Checks program images by their header and keeps the partition table on the boot medium, either
// in sectors or in NAND blocks. Reading and writing pass through the work buffer at BUF_WORK, so
// its former contents are lost. A table is repaired when it is written, not when it is read, so a
// caller of fwprog_get_ptb may receive entries without their magic. The medium is chosen from the
// flash type on each call, with sector media tested first.
constexpr const char* NAMES[15] = {"bst", "ptb", "bld", "pba", "pri", "bak", "rmd", "rom",
                                   "dsp", "raw", "stg", "prf", "cal", "",    "all"};
// ptb has no entry of its own, and pba takes the last slot, so later ids move down: pri, id 4, is
// slot 2 and its entry starts at byte 56.
constexpr int SLOT[BOOT_PARTS] = {0, -1, 1, 7, 2, 3, 4, 5, 6};

bool use_sm() { return boot_sector_media(rct_get_flash_type()); }
bool use_nand() { return rct_get_flash_type() & BOOT_NAND; }

void put_hex(const char* label, uint32_t v) {
  uart_puts(label);
  uart_puthex32(v);
  uart_puts("\r\n");
}

}  // namespace

// Callers have to rule out -1 before they compute an entry address from the slot.
int ptb_slot(int id) { return id >= 0 && id < BOOT_PARTS ? SLOT[id] : -1; }
const char* part_name(int id) { return id >= 0 && id <= 14 ? NAMES[id] : ""; }

// The cheap header fields are tested before the CRC, and the first failure decides the code
// returned.
int fwprog_check_image(const img_header* h) {
  const uint8_t* p = h->b;
  if (get_le32(p + H_MAGIC) != IMG_MAGIC) {
    uart_puts("wrong magic!\r\n");
    return FWPROG_MAGIC;
  }
  if (get_le32(p + H_VER_NUM) == 0) {
    uart_puts("invalid version!\r\n");
    return FWPROG_VERSION;
  }
  if (get_le32(p + H_VER_DATE) == 0) {
    uart_puts("invalid date!\r\n");
    return FWPROG_DATE;
  }
  uart_puts("verifying image crc ... ");
  // The CRC covers the bytes right behind the header, with the length taken from the header
  // itself, so the whole image must already be in memory there.
  const uint32_t crc = crc32(p + IMG_HEADER_SIZE, get_le32(p + H_IMG_LEN));
  if (crc == get_le32(p + H_CRC)) {
    uart_puts("done\r\n");
    return 0;
  }
  uart_puts("0x");
  uart_puthex32(crc);
  uart_puts(" != 0x");
  uart_puthex32(get_le32(p + H_CRC));
  uart_puts(" failed!\r\n");
  return FWPROG_CRC;
}

void fwprog_print_header(const img_header* h) {
  const uint8_t* p = h->b;
  put_hex("\tcrc32:\t\t0x", get_le32(p + H_CRC));
  const uint32_t v = get_le32(p + H_VER_NUM), d = get_le32(p + H_VER_DATE);
  uart_puts("\tver_num:\t");
  // The version is two 16-bit halves, so 0x00010002 prints as 1.2. The date holds the year in the
  // upper half, then month and day: 0x07da0c1f is 2010/12/31.
  uart_putdec(v >> 16);
  uart_puts(".");
  uart_putdec(v & 0xffff);
  uart_puts("\r\n\tver_date:\t");
  uart_putdec(d >> 16);
  uart_puts("/");
  uart_putdec((d >> 8) & 0xff);
  uart_puts("/");
  uart_putdec(d & 0xff);
  uart_puts("\r\n\timg_len:\t");
  uart_putdec(get_le32(p + H_IMG_LEN));
  uart_puts("\r\n");
  put_hex("\tmem_addr:\t0x", get_le32(p + H_MEM_ADDR));
  put_hex("\tflag:\t\t0x", get_le32(p + H_FLAG));
  put_hex("\tmagic:\t\t0x", get_le32(p + H_MAGIC));
}

void ptb_repair(ptb* t) {
  // The eight entries of 28 bytes end at 0xe0, exactly where the device block begins.
  for (uint32_t e = 0; e < PTB_ENTRIES; ++e) {
    uint8_t* p = t->b + e * PTB_ENTRY_SIZE;
    if (get_le32(p + H_MAGIC) == PTB_MAGIC) continue;
    // Clears all fields in front of the magic; entries that have their magic keep their contents.
    mem_zero(p, 24);
    put_le32(p + H_MAGIC, PTB_MAGIC);
  }
  if (get_le32(t->b + dev::MAGIC) == PTB_MAGIC) return;
  mem_zero(t->b + dev::AT, dev::SIZE);
  t->b[dev::AUTO_BOOT] = 1;
  string_lcpy(reinterpret_cast<char*>(t->b + dev::CMDLINE), DEFAULT_CMDLINE, dev::CMDLINE_SIZE);
  // The magic lies inside the area just cleared, so it is written after the defaults.
  put_le32(t->b + dev::MAGIC, PTB_MAGIC);
}

int fwprog_get_ptb(ptb* out) {
  uint8_t* work = buf_at(BUF_WORK);
  if (use_sm()) {
    const sm_part_entry* p = sm_get_partition(PART_PTB);
    if (p && p->count && sm_read_bytes(p->start, work, PTB_SIZE) == 0) {
      mem_copy(out->b, work, PTB_SIZE);
      return 0;
    }
  } else if (use_nand()) {
    const nand_dev& d = nand_get_dev();
    const nand_run run = d.part[PART_PTB];
    // Rounded up to whole pages: 4 for 512-byte pages, 1 for 2048.
    const uint32_t pages = (PTB_SIZE + d.page_size - 1) / d.page_size;
    // The table is kept twice, one copy behind the other; a copy cut short while it was
    // rewritten lacks the device block's magic and gives way to the next whole one. Without a
    // whole copy the first readable one stands, to be repaired when it is written.
    bool found = false;
    for (uint32_t b = run.start; b < run.start + run.count; ++b) {
      if (nand_check_bad_block(b)) continue;
      bool ok = true;
      for (uint32_t pg = 0; pg < pages && ok; ++pg)
        ok = nand_read_pages(b, pg, 1, work + pg * d.page_size) == 0;
      if (!ok) continue;
      const bool whole = get_le32(work + dev::MAGIC) == PTB_MAGIC;
      if (found && !whole) continue;
      mem_copy(out->b, work, PTB_SIZE);
      found = true;
      if (whole) break;
    }
    if (found) return 0;
  }
  uart_puts("Get ptb failed\r\n");
  // A table of 0xff bytes matches no magic, so a later ptb_repair rebuilds all of it.
  mem_fill(out->b, 0xff, PTB_SIZE);
  return FWPROG_GET_PTB;
}

int fwprog_set_ptb(ptb* t) {
  // The repair changes the caller's table too, not just the copy that is written.
  ptb_repair(t);
  uint8_t* work = buf_at(BUF_WORK);
  mem_zero(work, BUF_WORK_SIZE);
  mem_copy(work, t->b, PTB_SIZE);
  int r = FWPROG_SET_PTB;
  if (use_sm()) {
    const sm_part_entry* p = sm_get_partition(PART_PTB);
    if (p && p->count && fwprog_sm_write(work, PTB_SIZE, p->start, p->count, nullptr) == 0) r = 0;
  } else if (use_nand()) {
    // Two copies, one after the other: while one is rewritten the other stays whole.
    const nand_run run = nand_get_dev().part[PART_PTB];
    uint32_t b = run.start, copies = 0;
    const uint32_t end = run.start + run.count;
    while (copies < 2 && b < end) {
      // The write reports the last block it used, and the second copy starts behind it. With
      // blocks 1 and 2, a first copy that ends in 1 leaves 2 for the second.
      uint32_t last = b;
      if (nand_write_run(work, PTB_SIZE, b, end - b, nullptr, &last) < 0) break;
      ++copies;
      b = last + 1;
    }
    // One written copy is enough for success.
    if (copies) r = 0;
  }
  if (r < 0) uart_puts("Set ptb failed\r\n");
  return r;
}

}  // namespace boot
