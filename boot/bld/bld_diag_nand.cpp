// The boot loader's NAND flash diagnostics. The passes destroy the data of the blocks they
// program or erase; none keeps state between calls.
#include <cstdlib>

#include "arch/dram.h"
#include "arch/le.h"
#include "boot/bld.h"
#include "boot/console.h"
#include "boot/diag.h"
#include "boot/nand.h"

namespace boot {

namespace {

// The four scratch areas for a block of `bs` bytes and `ss` spare bytes.
struct scratch {
  // The `_back` areas receive what is read from flash and the other two hold what is programmed,
  // so a comparison never sees its own source.
  uint8_t *main, *main_back, *spare, *spare_back;
};
// The areas lie back to back from DIAG_SCRATCH and take 2 * bs + 2 * ss bytes. With bs = 0x20000
// and ss = 0x1000 they start at offsets 0, 0x20000, 0x40000 and 0x41000. Nothing is allocated, so
// a later call reuses the same memory.
scratch scratch_of(uint32_t bs, uint32_t ss) {
  return {dram_at<uint8_t>(DIAG_SCRATCH), dram_at<uint8_t>(DIAG_SCRATCH + bs),
          dram_at<uint8_t>(DIAG_SCRATCH + 2 * bs), dram_at<uint8_t>(DIAG_SCRATCH + 2 * bs + ss)};
}

struct geometry {
  // `page` and `spare` are bytes per page, `pages` is pages per block, and the last two are the
  // products for a whole block.
  uint32_t page, spare, pages, block_bytes, spare_bytes;
};
geometry geometry_of() {
  const nand_dev& d = nand_get_dev();
  return {d.page_size, d.spare_size, d.pages_per_block, d.page_size * d.pages_per_block,
          d.spare_size * d.pages_per_block};
}

void opening() {
  uart_puts("running nand stress test ...\r\n");
  uart_puts("press any key to terminate!\r\n");
}

// The dot after a block and, every sixteenth, the progress line.
void progress(uint32_t i, uint32_t n) {
  uart_puts(".");
  // Lines appear at i = 15, 31, 47 and so on; with n = 64 the first reads "15/64 (23%)". The
  // closing carriage return lets the next dots overwrite the line, and the 64-bit product keeps i
  // * 100 from overflowing.
  if (i % 16 != 15) return;
  uart_puts(" ");
  uart_putdec(i);
  uart_puts("/");
  uart_putdec(n);
  uart_puts(" (");
  uart_putdec(static_cast<uint32_t>(uint64_t{i} * 100 / n));
  uart_puts("%)\t\t\r");
}

void failed_at(uint32_t b) {
  uart_puts("\r\nfailed at block ");
  uart_putdec(b);
  uart_puts("\r\n");
}

void random_fill(uint8_t* p, uint32_t n) {
  // Dividing by 256 drops the low eight bits of the random number and the cast keeps the next
  // eight: 0x1234 gives 0x12.
  for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(std::rand() / 256);
}

uint32_t count_diff(const uint8_t* a, const uint8_t* b, uint32_t n) {
  uint32_t d = 0;
  for (uint32_t i = 0; i < n; ++i) d += a[i] != b[i];
  return d;
}

// The messages of a trial's failing steps.
struct trial_words {
  // One message for each failing step; the two erase-program-read rounds share `erase`.
  const char *erase, *prog, *read, *prog_spare, *read_spare;
};
constexpr trial_words VERIFY_WORDS = {
    "\r\nnand_erase_block failed\r\n", "\r\nnand_prog_block failed\r\n",
    "\r\nnand_read_block failed\r\n", "\r\nnand_prog_block failed\r\n",
    "\r\nnand_read_block failed\r\n"};
constexpr trial_words RECLAIM_WORDS = {"nand_erase_block failed\r\n", "nand_prog_pages failed\r\n",
                                       "and_read_pages failed\r\n", "nand_prog_spare failed\r\n",
                                       "nand_read_spare failed\r\n"};

// One block's trial, as the verify pass (block transfers, `ecc` or raw) and the reclaiming (page
// transfers) run it: erase, program and read back the main pattern, erase, program and read
// back every page's spare area, erase, compare. The failing step's message (null when none) and
// the differing bytes (main first, then spare).
const char* trial(uint32_t b, const geometry& g, const scratch& m, bool pages, int ecc,
                  const trial_words& w, uint32_t* diff) {
  *diff = 0;
  // Programming NAND can only clear bits, so the block must be erased before the pattern goes in.
  if (nand_erase_block(b) < 0) return w.erase;
  if ((pages ? nand_prog_pages(b, 0, g.pages, m.main) : nand_prog_block(b, g.block_bytes, m.main, ecc)) < 0)
    return w.prog;
  if ((pages ? nand_read_pages(b, 0, g.pages, m.main_back)
             : nand_read_block(b, g.block_bytes, m.main_back, ecc)) < 0)
    return w.read;
  // Erased again so that the spare areas start blank before their own pattern is programmed.
  if (nand_erase_block(b) < 0) return w.erase;
  for (uint32_t p = 0; p < g.pages; ++p) {
    // Page p takes its slice of the pattern at p * g.spare and reads back to the same offset, so
    // one comparison over spare_bytes covers the whole block.
    if (nand_prog_spare(b, p, 1, m.spare + p * g.spare) < 0) return w.prog_spare;
    if (nand_read_spare(b, p, 1, m.spare_back + p * g.spare) < 0) return w.read_spare;
  }
  // Leaves the block erased, so no test pattern stays behind after a complete trial. A step that
  // fails earlier returns at once, with *diff still 0 and the block as that step left it.
  if (nand_erase_block(b) < 0) return w.erase;
  *diff = count_diff(m.main, m.main_back, g.block_bytes);
  // The spare areas are compared only when the main data matched, so the count belongs to one area
  // and is never a sum of both.
  if (!*diff) *diff = count_diff(m.spare, m.spare_back, g.spare_bytes);
  return nullptr;
}

// Reports and skips blocks whose kind has bit 1 or 4 set (initial and other, as the reclaim masks
// name them). A late-developed mark, kind 2, does not stop a pass: that block is erased or tried
// again.
bool skip_marked(uint32_t b) {
  const int kind = nand_check_bad_block(b);
  if (!(kind & 5)) return false;
  nand_report_bad_block(b, kind);
  return true;
}

// The order of the checks and of the result lines in nand_part_crc_test, whose tallies use the
// same index.
constexpr int PART_IDS[8] = {PART_BST, PART_BLD, PART_PBA, PART_PRI,
                             PART_BAK, PART_RMD, PART_ROM, PART_DSP};

// The partition id of a name of the partition check, -1 for any other (ptb included).
int part_id_of(const char* name) {
  for (int id : PART_IDS)
    if (string_cmp(name, part_name(id)) == 0) return id;
  return -1;
}

// A length of 0 or of all ones, which is how erased flash reads, means that no image is recorded.
bool recorded(const ptb_entry* e) {
  const uint32_t len = get_le32(e->b + H_IMG_LEN);
  return len != 0 && len != 0xffffffff;
}

}  // namespace

diag_area nand_diag_area() {
  const nand_dev& d = nand_get_dev();
  uint32_t s = 0;
  // The sum of the run lengths serves as the first block of the storage area, which holds as long
  // as the runs lie one after the other from block 0. The storage passes work from there to the
  // end of the chips.
  for (const nand_run& r : d.part) s += r.count;
  return {s, d.chips * d.blocks_per_chip};
}

// Changes nothing in flash. The data read is not compared with anything; a block fails only when
// nand_read_block returns an error. Marked blocks are read as well.
void nand_stress_read() {
  const geometry g = geometry_of();
  const diag_area a = nand_diag_area();
  const scratch m = scratch_of(g.block_bytes, g.spare_bytes);
  opening();
  const uint32_t n = a.total - a.boot;
  // The key is looked at only between blocks, so a block once started is finished.
  for (uint32_t i = 0; i < n && !uart_rx_ready(); ++i) {
    const uint32_t b = a.boot + i;
    const int r = nand_read_block(b, g.block_bytes, m.main_back, 1);
    progress(i, n);
    if (r < 0) failed_at(b);
  }
  uart_puts("\r\ndone!\r\n");
}

void nand_stress_prog() {
  const geometry g = geometry_of();
  const diag_area a = nand_diag_area();
  const scratch m = scratch_of(g.block_bytes, g.spare_bytes);
  opening();
  // The cast makes the pattern repeat 0 to 255 every 256 bytes.
  for (uint32_t k = 0; k < g.block_bytes; ++k) m.main[k] = static_cast<uint8_t>(k);
  uart_puts("\r\nstart to program blocks\r\n");
  const uint32_t n = a.total - a.boot;
  for (uint32_t i = 0; i < n && !uart_rx_ready(); ++i) {
    const uint32_t b = a.boot + i;
    // The pass issues no erase of its own and does not look at bad-block marks, unlike trial and
    // the erase pass.
    const int r = nand_prog_block(b, g.block_bytes, m.main, 1);
    progress(i, n);
    if (r < 0) failed_at(b);
  }
  uart_puts("\r\ndone!\r\n");
}

// Runs trial on each unmarked block of the chosen area and returns the number of bad ones,
// counting those skipped for their marks. The count argument is unused: argv must hold an area
// word followed by an option or a null pointer.
int nand_stress_verify(int, char** argv) {
  const geometry g = geometry_of();
  const diag_area a = nand_diag_area();
  const scratch m = scratch_of(g.block_bytes, g.spare_bytes);
  opening();
  random_fill(m.main, g.block_bytes);
  random_fill(m.spare, g.spare_bytes);
  uint32_t first, n;
  // "boot" covers the blocks of the partitions themselves, and the trial erases what they hold.
  // The word "verify" is what diag_nand passes when no area was typed, and it means the storage
  // area.
  if (string_cmp(argv[0], "boot") == 0) {
    first = 0;
    n = a.boot;
  } else if (string_cmp(argv[0], "storage") == 0 || string_cmp(argv[0], "verify") == 0) {
    first = a.boot;
    n = a.total - a.boot;
  } else if (string_cmp(argv[0], "all") == 0) {
    first = 0;
    n = a.total;
  } else {
    return 0;
  }
  // ECC stays on unless the second word is exactly "no_ecc"; the null check comes first because
  // that word is optional.
  const int ecc = argv[1] && string_cmp(argv[1], "no_ecc") == 0 ? 0 : 1;
  int bad = 0;
  for (uint32_t i = 0; i < n && !uart_rx_ready(); ++i) {
    const uint32_t b = first + i;
    if (skip_marked(b)) {
      ++bad;
      continue;
    }
    uint32_t diff = 0;
    const char* fault = trial(b, g, m, false, ecc, VERIFY_WORDS, &diff);
    // A step that failed and data that differs are treated alike: the block is masked, counted and
    // reported, and the pass goes on with the next.
    if (fault || diff) {
      nand_mask_bad_block(b);
      if (fault) {
        uart_puts(fault);
      } else {
        uart_puts("\r\nnand verify data error count ");
        uart_putdec(diff);
      }
      ++bad;
      failed_at(b);
      continue;
    }
    progress(i, n);
  }
  uart_puts("\r\ntotal bad blocks: ");
  uart_putdec(static_cast<uint32_t>(bad));
  uart_puts("\r\n");
  uart_puts("\r\ndone!\r\n");
  return bad;
}

// With no argument the whole storage area is erased; with one, the blocks from a.boot up to but
// not including the given end block.
void nand_stress_erase(int argc, char** argv) {
  const diag_area a = nand_diag_area();
  uint32_t n = a.total - a.boot;
  if (argc == 1) {
    uint32_t end = 0;
    parse_number(argv[0], &end);
    // An end block at or below the first one, or past the chip, would make the pass run over
    // blocks it must not touch: refused before anything is erased.
    if (end != 0 && (end <= a.boot || end > a.total)) {
      uart_puts("end block must lie in ");
      uart_putdec(a.boot + 1);
      uart_puts(" - ");
      uart_putdec(a.total);
      uart_puts("!\r\n");
      return;
    }
    // For a.boot = 100, an end of 110 gives n = 10 and erases blocks 100 to 109. An end of 0
    // leaves n at the whole area.
    if (end) n = end - a.boot;
  } else if (argc != 0) {
    return;
  }
  opening();
  for (uint32_t i = 0; i < n && !uart_rx_ready(); ++i) {
    const uint32_t b = a.boot + i;
    if (skip_marked(b)) continue;
    const int r = nand_erase_block(b);
    progress(i, n);
    if (r < 0) failed_at(b);
  }
  uart_puts("\r\ndone!\r\n");
}

// Tries the marked blocks of the chosen kinds over the whole chip, partitions included, and marks
// those that fail again. Unlike the stress passes it does not stop for a key.
void nand_reclaim_bad_blocks(int, char** argv) {
  const geometry g = geometry_of();
  const diag_area a = nand_diag_area();
  const scratch m = scratch_of(g.block_bytes, g.spare_bytes);
  random_fill(m.main, g.block_bytes);
  random_fill(m.spare, g.spare_bytes);
  static constexpr struct {
    const char* word;
    int mask;
  } MASKS[4] = {{"init", 1}, {"late", 2}, {"other", 4}, {"all", 7}};
  int mask = 0;
  for (const auto& w : MASKS)
    if (string_cmp(argv[0], w.word) == 0) mask = w.mask;
  // An unknown word ends the call without a message; so far only the scratch memory has been
  // written.
  if (!mask) return;
  // The chip maker's marks (initial bad blocks) are the only record of blocks that failed at the
  // factory: an erase loses them for good, so they go only when asked for by name.
  const bool force = argv[1] && string_cmp(argv[1], "force") == 0;
  uart_puts("\r\n Start to reclaim bad blocks...\r\n");
  bool kept = false;
  for (uint32_t b = 0; b < a.total; ++b) {
    const int kind = nand_check_bad_block(b);
    if (!(kind & mask)) continue;
    if ((kind & 1) && !force) {
      uart_puts("block ");
      uart_putdec(b);
      uart_puts(" keeps its initial bad-block mark\r\n");
      kept = true;
      continue;
    }
    uint32_t diff = 0;
    const char* fault = trial(b, g, m, true, 1, RECLAIM_WORDS, &diff);
    if (fault || diff) {
      // The trial erased the block, which can take the old mark with it, so a block that fails
      // must be marked anew.
      nand_mark_bad_block(b);
      if (fault) {
        uart_puts(fault);
      } else {
        uart_puts("nand verify data error count\r\n");
        uart_putdec(diff);
      }
      uart_puts("\r\nblock ");
      uart_putdec(b);
      uart_puts(" is a bad block\r\n");
      continue;
    }
    uart_puts("block ");
    uart_putdec(b);
    uart_puts(" is a good block\r\n");
  }
  if (kept) uart_puts("add the word force to reclaim them too\r\n");
  uart_puts("done!\r\n");
}

// Returns 0 when the image's CRC matches the entry, and -1 for everything else: no recorded
// length, wrong magic, unknown name, a failed read or a mismatch.
int nand_check_part_crc(const char* name, const ptb_entry* entry) {
  const uint32_t len = get_le32(entry->b + H_IMG_LEN);
  if (len == 0 || len == 0xffffffff || get_le32(entry->b + H_MAGIC) != PTB_MAGIC) return -1;
  const int id = part_id_of(name);
  if (id < 0) return -1;
  const nand_dev& d = nand_get_dev();
  const geometry g = geometry_of();
  uint8_t* page = dram_at<uint8_t>(DIAG_SCRATCH);
  const uint32_t total = d.chips * d.blocks_per_chip;
  uint32_t b = d.part[id].start;
  // Skips blocks with any kind of mark, late ones included, because the image continues in the
  // next good block. With a start of 10 and block 11 marked, the image is read from 10, 12, 13. If
  // no good block is left, b reaches total and the read loop returns -1.
  auto next_good = [&] {
    while (b < total && nand_check_bad_block(b)) ++b;
  };
  next_good();
  uint32_t crc = 0xFFFFFFFF, p = 0;
  for (uint32_t o = 0; o < len; o += g.page) {
    if (b >= total || nand_read_page(b, p, page) < 0) return -1;
    // The last page counts only up to the image length: 5000 bytes in pages of 2048 are taken as
    // 2048, 2048 and 904. The padding after the image must stay out of the CRC.
    crc = crc32_update(crc, page, len - o < g.page ? len - o : g.page);
    if (++p == g.pages) {
      p = 0;
      ++b;
      next_good();
    }
  }
  // The CRC starts at all ones and is inverted at the end, as in the usual CRC-32; both halves
  // must match the way the stored value was made.
  return ~crc == get_le32(entry->b + H_CRC) ? 0 : -1;
}

// Checks one partition, or all, up to `times` rounds and tallies the results. The table is loaded
// once, so every round compares with the same entries. With times = 0 it only prints the entries
// and a total of 0.
int nand_part_crc_test(const char* name, uint32_t times) {
  opening();
  ptb t;
  if (int r = fwprog_get_ptb(&t); r != 0) return r;
  const bool all = string_cmp(name, "all") == 0;
  struct tally {
    bool on;
    uint32_t ok, failed;
  } tallies[8] = {};
  for (int i = 0; i < 8; ++i) {
    const int id = PART_IDS[i];
    if (!all && string_cmp(name, part_name(id)) != 0) continue;
    const ptb_entry* e = ptb_entry_at(t, id);
    bld_print_entry(part_name(id), e);
    // A partition without a recorded image is printed but not checked, so it does not count as a
    // failure.
    tallies[i].on = recorded(e);
  }
  uint32_t rounds = 0;
  for (; rounds < times && !uart_rx_ready(); ++rounds) {
    for (int i = 0; i < 8; ++i) {
      if (!tallies[i].on) continue;
      const int id = PART_IDS[i];
      if (nand_check_part_crc(part_name(id), ptb_entry_at(t, id)) == 0) ++tallies[i].ok;
      else ++tallies[i].failed;
    }
    progress(rounds, times);
  }
  uart_puts("\r\nTotal:\t");
  // Rounds actually completed, which is less than `times` when a key ended the test.
  uart_putdec(rounds);
  bool any_failed = false;
  for (int i = 0; i < 8; ++i) {
    if (!tallies[i].on) continue;
    uart_puts("\r\n");
    uart_puts(part_name(PART_IDS[i]));
    uart_puts("\tSuccess: ");
    uart_putdec(tallies[i].ok);
    uart_puts("\tFailed: ");
    uart_putdec(tallies[i].failed);
    any_failed = any_failed || tallies[i].failed;
  }
  uart_puts("\r\ndone\r\n");
  return any_failed ? -1 : 0;
}

void nor_verify_stub(char**) { uart_puts("NOR disabled!\r\n"); }

}  // namespace boot
