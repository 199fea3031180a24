// Programming images into their partitions, the NAND and sector-media writers, the table update,
// the result block and the report.
#include "boot/fwprog.h"

#include "arch/dram.h"
#include "arch/le.h"
#include "boot/bufs.h"
#include "boot/console.h"
#include "boot/hal.h"
#include "boot/sm.h"

namespace boot {

namespace {

// Indexed by the absolute value of a result code, so the order has to follow the codes.
constexpr const char* RESULT_TEXT[9] = {
    "program ok",           "wrong magic number",     "invalid length",
    "invalid CRC32 code",   "invalid version number", "invalid version date",
    "program image failed", "get ptb failed",         "set ptb failed"};
constexpr const char* REPORT_NAME[8] = {"BST", "BLD", "PBA", "PRI", "BAK", "RMD", "ROM", "DSP"};
// Maps a partition id to its place in the result block and in REPORT_NAME; -1 marks the id that
// has no result word.
constexpr int RESULT_INDEX[BOOT_PARTS] = {0, -1, 1, 2, 3, 4, 5, 6, 7};
// 128 KiB, which is 256 sectors of 512 bytes; fwprog_sm_write advances its sector number by that
// same 256.
constexpr uint32_t SM_CHUNK = 0x20000;

void block_line(const char* what, uint32_t block) {
  uart_puts(what);
  uart_putdec(block);
  uart_puts(">\r\n");
}

void page_line(const char* what, uint32_t block, uint32_t page) {
  uart_puts(what);
  uart_putdec(block);
  uart_puts(", page ");
  uart_putdec(page);
  uart_puts(">\r\n");
}

void report_progress(progress_fn progress, uint32_t written, uint32_t length) {
  if (!progress) return;
  // `written` can pass `length` when the last chunk was rounded up, hence the cap at 100. The
  // product is taken in 64 bits, as it would overflow 32 bits beyond about 42 MB.
  progress(written > length ? 100 : static_cast<int>(uint64_t{written} * 100 / length));
}

// The next page of the data into the work buffer, padded with 0xFF.
const uint8_t* stage_page(const uint8_t* data, uint32_t length, uint32_t pos, uint32_t ps) {
  uint8_t* w = buf_at(BUF_WORK);
  // `pos` must be below `length`. With 5000 bytes, a 2048-byte page and pos 4096, 904 bytes are
  // copied and 1144 are filled with 0xFF, the value of erased NAND.
  const uint32_t n = length - pos < ps ? length - pos : ps;
  mem_copy(w, data + pos, n);
  if (n < ps) mem_fill(w + n, 0xff, ps - n);
  return w;
}

// Programs one page from `pos` and reads it back: 0, or the failure's message.
const char* write_page(uint32_t block, uint32_t page, const uint8_t* data, uint32_t length,
                       uint32_t pos) {
  const uint32_t ps = nand_get_dev().page_size;
  const uint8_t* src = stage_page(data, length, pos, ps);
  uint8_t* check = buf_at(BUF_CHECK);
  // The messages stop at "<block " because page_line adds the block, the page and the closing
  // bracket.
  if (nand_prog_pages(block, page, 1, src) < 0) return "program failed. <block ";
  if (nand_read_pages(block, page, 1, check) < 0) return "read failed. <block ";
  // The full page is compared, padding included.
  if (mem_compare(src, check, ps) != 0) return "check failed. <block ";
  return nullptr;
}

}  // namespace

int result_index(int id) { return id >= 0 && id < BOOT_PARTS ? RESULT_INDEX[id] : -1; }

void fwprog_progress(int percent) {
  uart_puts("progress: ");
  uart_putdec(static_cast<uint32_t>(percent));
  uart_puts("%\r");
}

const char* fwprog_result_text(int code) {
  // Accepts codes of either sign; one outside the table gives an empty text.
  const int a = code < 0 ? -code : code;
  return a < 9 ? RESULT_TEXT[a] : "";
}

void fwprog_print_result(int code) {
  if (code == 0) {
    uart_puts("\r\nprogram ok\r\n");
    return;
  }
  uart_puts("\r\nfailed: (");
  uart_puts(fwprog_result_text(code));
  uart_puts(")!\r\n");
}

void fwprog_report_line(const char* name, uint32_t word) {
  // A word whose low 24 bits are zero gets no line. Otherwise the top byte decides: 0x00000800
  // prints success, 0x06000800 prints failure.
  if ((word & 0xffffff) == 0) return;
  uart_puts(name);
  uart_puts(":\t");
  uart_puts(word < 0x1000000 ? "success\r\n" : "*** FAILED! ***\r\n");
}

void fwprog_report(const fwprog_result* r) {
  uart_puts("\r\n------ Report ------\r\n");
  for (int i = 0; i < 8; ++i) fwprog_report_line(REPORT_NAME[i], get_le32(r->b + 4 * i));
}

bool nand_skip_initial(uint32_t block) {
  // Only the answer 1 makes the caller pass over the block; it is then reported and left neither
  // erased nor written.
  if (nand_check_bad_block(block) != 1) return false;
  nand_report_bad_block(block, 1);
  return true;
}

namespace {

// Writes the block's pages from `*pos` on, moving `*pos`; false after printing the failing page.
bool write_block(uint32_t block, const uint8_t* data, uint32_t length, uint32_t* pos) {
  // `*pos` moves on only after a page has been read back correctly, so after a failure it stands
  // at the failing page and the caller decides whether to go back to the block's start.
  const nand_dev& d = nand_get_dev();
  for (uint32_t p = 0; p < d.pages_per_block && *pos < length; ++p) {
    if (const char* what = write_page(block, p, data, length, *pos)) {
      page_line(what, block, p);
      return false;
    }
    *pos += d.page_size < length - *pos ? d.page_size : length - *pos;
  }
  return true;
}

}  // namespace

// Writes the data over the good blocks of a run, skipping bad ones: if three blocks are needed and
// the second of the run is bad, the data lands in the first, third and fourth. `last`, if given,
// receives the last block written and is left alone when none was.
int nand_write_run(const uint8_t* data, uint32_t length, uint32_t first, uint32_t count,
                   progress_fn progress, uint32_t* last) {
  uint32_t pos = 0;
  for (uint32_t b = first; b < first + count && pos < length; ++b) {
    if (nand_skip_initial(b)) continue;
    if (nand_erase_block(b) < 0) {
      block_line("erase failed. <block ", b);
      uart_puts("Try next block...\r\n");
      // A block that cannot be marked ends the run, since later readers that skip bad blocks would
      // take it for a good one.
      if (nand_mark_bad_block(b) < 0) return FWPROG_PROGRAM;
      continue;
    }
    const uint32_t start = pos;
    if (!write_block(b, data, length, &pos)) {
      // Goes back to what this block should have held, so that the next block receives it from its
      // first page.
      pos = start;
      if (nand_mark_bad_block(b) < 0) return FWPROG_PROGRAM;
      continue;
    }
    if (last) *last = b;
    report_progress(progress, pos, length);
  }
  // Falling short means the run had too few usable blocks for the data.
  return pos >= length ? 0 : FWPROG_PROGRAM;
}

int fwprog_nand_write(const uint8_t* data, uint32_t length, uint32_t first, uint32_t count,
                      progress_fn progress) {
  return nand_write_run(data, length, first, count, progress, nullptr);
}

int fwprog_nand_write_bst(const uint8_t* data, uint32_t length, uint32_t first, uint32_t count,
                          progress_fn progress) {
  uint32_t pos = 0;
  for (uint32_t b = first; b < first + count && pos < length; ++b) {
    if (nand_skip_initial(b)) continue;
    // A failed erase is only reported; the programming is still tried, and the read-back of each
    // page decides.
    if (nand_erase_block(b) < 0) {
      block_line("erase failed. <block ", b);
      uart_puts("Try to program...\r\n");
    }
    // The bootstrap has one place only: no block is marked, no next one tried.
    if (!write_block(b, data, length, &pos)) return FWPROG_PROGRAM;
    report_progress(progress, pos, length);
  }
  return pos >= length ? 0 : FWPROG_PROGRAM;
}

// Writes in chunks, reading each one back. It stops quietly at the end of the run, so the caller
// must check the room first, as fwprog_program does.
int fwprog_sm_write(const uint8_t* data, uint32_t length, uint32_t first, uint32_t count,
                    progress_fn progress) {
  uint8_t* check = buf_at(BUF_CHECK);
  uint32_t pos = 0, sector = first;
  bool failed = false;
  while (sector < first + count && pos < length) {
    // The last chunk is rounded up to a multiple of 8 bytes: 1001 bytes left give 1008.
    uint32_t n = length - pos >= SM_CHUNK ? SM_CHUNK : ((length - pos + 7) & ~7u);
    const char* what = nullptr;
    // Every failure fails the image: a write that did not land is no more written than one
    // that reads back wrong.
    if (sm_write_bytes(sector, data + pos, n) != 0) what = " ... failed in program\r\n";
    else if (sm_read_bytes(sector, check, n) != 0) what = " ... failed in read back\r\n";
    else if (mem_compare(data + pos, check, n) != 0) what = " ... failed in verify\r\n";
    // The loop carries on after a failure, so each bad chunk gets its own line, and `failed` keeps
    // the result negative whatever follows.
    if (what) {
      failed = true;
      uart_puts("writing sector ");
      uart_putdec(sector);
      uart_puts(" len ");
      uart_putdec(n);
      uart_puts(what);
    }
    pos += n;
    report_progress(progress, pos, length);
    sector += 256;
  }
  return failed ? -1 : 0;
}

// Checks an image, writes its body without the header to the partition on NAND or sector media,
// then records it in the partition table. The boot medium is settled first, and nothing is written
// until the header, the lengths and the image check have passed.
int fwprog_program(int id, const uint8_t* image, uint32_t length) {
  uart_puts("program ");
  if (id != PART_PTB) uart_puts(part_name(id));
  const uint32_t kind = rct_get_flash_type();
  bool sm = false;
  if (id == PART_BST && (kind & BOOT_PROM)) {
    uart_puts(" to PROM ...\r\n");
  } else if (boot_sector_media(kind)) {
    uart_puts(" to SDMMC ...\r\n");
    sm = true;
  } else if (kind & BOOT_NAND) {
    uart_puts(" to NAND flash ...\r\n");
  } else {
    return FWPROG_MAGIC;
  }
  // The partition table is not an image with a header, so it cannot be programmed this way.
  if (id < 0 || id >= BOOT_PARTS || id == PART_PTB) return FWPROG_MAGIC;
  const img_header* h = reinterpret_cast<const img_header*>(image);
  // The header's length is checked against the bytes the image was given and the partition's
  // room before the CRC reads that many bytes: a damaged header must not lead past the image.
  if (length < IMG_HEADER_SIZE) return FWPROG_LENGTH;
  const uint32_t img_len = get_le32(h->b + H_IMG_LEN);
  // The subtraction cannot wrap, because shorter input was turned away above.
  if (img_len > length - IMG_HEADER_SIZE) return FWPROG_LENGTH;
  if (int r = fwprog_check_image(h)) return r;
  if (id == PART_BST && (kind & BOOT_PROM)) return FWPROG_MAGIC;
  if (id == PART_BST && img_len > PART_SIZE[PART_BST]) {
    uart_puts("bst length is bigger than 2048\r\n");
    uart_puts("It may be caused by nand and nor drivers compiled into bst at the same time\r\n");
    return FWPROG_LENGTH;
  }
  if (id != PART_BST && img_len > PART_SIZE[id]) {
    uart_puts(part_name(id));
    uart_puts(" length is bigger than ");
    uart_puts(part_name(id));
    uart_puts(" partition\r\n");
    return FWPROG_LENGTH;
  }
  const uint8_t* body = image + IMG_HEADER_SIZE;
  int r;
  if (sm) {
    const sm_part_entry* p = sm_get_partition(static_cast<uint32_t>(id));
    // The partition's actual size on the medium is tested as well as the fixed PART_SIZE limit,
    // since fwprog_sm_write does not report running out of sectors.
    if (!p || !p->count || img_len > p->count * SM_SECTOR) return FWPROG_LENGTH;
    r = fwprog_sm_write(body, img_len, p->start, p->count, fwprog_progress);
  } else {
    const nand_run run = nand_get_dev().part[id];
    r = id == PART_BST ? fwprog_nand_write_bst(body, img_len, run.start, run.count, fwprog_progress)
                       : fwprog_nand_write(body, img_len, run.start, run.count, fwprog_progress);
  }
  // A failed write leaves the table untouched, so its entry still describes the earlier image.
  if (r) return r;
  ptb t;
  if (fwprog_get_ptb(&t) < 0) {
    uart_puts("Can't get ptb, erase it\r\n");
    // An unreadable table is replaced by an erased one, so entries of other partitions are not
    // carried over.
    mem_fill(t.b, 0xff, PTB_SIZE);
  }
  if (get_le32(t.b) == 0) uart_puts("get error ptb,\r\n");
  uint8_t* e = t.b + ptb_slot(id) * PTB_ENTRY_SIZE;
  // The entry takes the first 24 bytes of the image header; the table's own magic goes in after
  // the copy so that the copy cannot overwrite it.
  mem_copy(e, h->b, 24);
  put_le32(e + H_MAGIC, PTB_MAGIC);
  // Each successful programming also turns auto boot on and puts the default command line back,
  // whichever partition was written.
  t.b[dev::AUTO_BOOT] = 1;
  // string_lcpy does not clear what lies behind a short string, so the field is zeroed first to
  // leave no rest of a longer line.
  mem_zero(t.b + dev::CMDLINE, dev::CMDLINE_SIZE);
  string_lcpy(reinterpret_cast<char*>(t.b + dev::CMDLINE), DEFAULT_CMDLINE, dev::CMDLINE_SIZE);
  // The image is already in place here; an error now concerns only the table.
  return fwprog_set_ptb(&t);
}

}  // namespace boot
