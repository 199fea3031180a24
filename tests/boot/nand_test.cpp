// The boot programs' NAND driver on the board's NAND model: which chip record the ID bytes and
// the chips on the selects choose, the timing words, the range checks and the bad-block marks.
#include <gtest/gtest.h>

#include <cstring>

#include "arch/dram.h"
#include "boot/bufs.h"
#include "boot/console.h"
#include "boot/nand.h"
#include "bootrun.h"
#include "sim/nand.h"

namespace {

// Defaults describe one chip select with 256 blocks; the ID test overrides both where a record
// needs more.
sim::NandGeometry geometry(uint32_t id, uint32_t banks = 1, uint32_t blocks = 256) {
  sim::NandGeometry g;
  g.id = id;
  g.blocks_per_bank = blocks;
  g.banks = banks;
  return g;
}

// Fits the chip to a fresh board before the boot code runs, then starts the console and calls
// body. The locals body captures by reference carry the driver's answers out, and the returned
// Result holds the console text.
template <class Fn>
bootrun::Result on_chip(std::shared_ptr<sim::NandChip> chip, Fn body) {
  return bootrun::run_on([&](sim::Board& b) { b.fit_nand(chip); },
                         [&] {
                           boot::uart_init();
                           body();
                         });
}

// Shared ownership lets a test keep the chip, so it can mark blocks before the run and look at
// pages after it.
std::shared_ptr<sim::NandChip> chip_of(const sim::NandGeometry& g) {
  return std::shared_ptr<sim::NandChip>(sim::NandChip::open(g, ""));
}

// The ID alone does not settle the record: 0xecd35195 on one select gives the K9K8G08 record, and
// the same ID answering on two gives K9WAG08 with chips equal to 2.
TEST(BootNand, IdAndChipCountChooseTheRecord) {
  struct Case {
    uint32_t id, banks;
    const char* name;
    uint32_t chips;
    uint32_t blocks = 256;  // per chip select (the record's, where more chips answer)
  } cases[] = {
      {0xadda9095, 1, "HYNIX HY27U2G8F2C_256MB_PG2K", 1},    // the built-in chip, no search
      {0xadda1095, 1, "HYNIX HY27U2G8F2C_256MB_PG2K", 1},    // upper half alone will do
      {0x98f19095, 1, "TOSHIBA TC58NVG0S3C_128MB_PG2K", 1},  // all four bytes
      {0x98f1ffff, 1, "TOSHIBA TC58NVG0S3C_128MB_PG2K", 1},  // maker and device
      {0xecd35195, 1, "SAMSUNG K9K8G08_1GB_PG2K", 1},        // one chip answers
      {0xecd35195, 2, "SAMSUNG K9WAG08_2GB_PG2K", 2, 8192},  // two chips
      {0xecdcc115, 2, "SAMSUNG K9W8G08_1GB_PG2K", 2, 4096},
      {0x11223344, 1, "HYNIX HY27U2G8F2C_256MB_PG2K", 1},  // unknown: the built-in chip
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name;
    uint32_t chips = 0;
    // Neither a success nor the driver's -1, so a body that never ran fails the check.
    int r = -9;
    on_chip(chip_of(geometry(c.id, c.banks, c.blocks)), [&] {
      r = boot::nand_init();
      name = boot::nand_get_dev().chip->name;
      chips = boot::nand_get_dev().chips;
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(name, c.name) << std::hex << c.id;
    EXPECT_EQ(chips, c.chips);
  }
}

TEST(BootNand, TableHoldsTheFirmwaresRows) {
  int n = 0;
  // The table ends with a null pointer, so a new row must go before it and NAND_CHIPS must grow
  // with it.
  for (const boot::nand_chip* const* p = boot::nand_chip_table; *p; ++p) ++n;
  EXPECT_EQ(n, boot::NAND_CHIPS);
  EXPECT_STREQ(boot::nand_chip_table[11]->name, boot::nand_builtin_chip.name);
  // The built-in record exists twice, here and in row 11; the two must hold the same words
  // whichever way the driver reaches them.
  EXPECT_EQ(std::memcmp(boot::nand_chip_table[11]->w, boot::nand_builtin_chip.w,
                        sizeof boot::nand_builtin_chip.w),
            0);
}

TEST(BootNand, TimingWordsOfTheBuiltInChip) {
  uint32_t w[6];
  boot::nand_timing_words(&boot::nand_builtin_chip.w[28], 216000000, w);
  const uint32_t want[6] = {0x03030503, 0x02020202, 0x03031805, 0x03031807, 0x05030f01, 0x00191802};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(w[i], want[i]) << i;
}

TEST(BootNand, RangeChecksAndBadBlockMarks) {
  auto chip = chip_of(geometry(0xadda9095));
  chip->mark_factory_bad(9);
  // Each start value differs from the expected one, so a call that is skipped cannot pass.
  int r_bad = 0, r_ok = -1, k_factory = -1, k_good = -1, k_marked = -1, k_erased = -1, mark = -1;
  const auto res = on_chip(chip, [&] {
    boot::nand_init();
    boot::nand_setup_controller();
    uint8_t* buf = boot::buf_at(boot::BUF_WORK);
    // A block has 64 pages, so pages 63 and 64 would cross its end and the read is refused; 62 and
    // 63 below just fit.
    r_bad = boot::nand_read_pages(5, 63, 2, buf);
    r_ok = boot::nand_read_pages(5, 62, 2, buf);
    k_factory = boot::nand_check_bad_block(9);
    // Block 10 goes through good (0), marked by the program (2) and erased (0), so these calls
    // must keep their order. Block 9 reports 1, the factory's mark.
    k_good = boot::nand_check_bad_block(10);
    mark = boot::nand_mark_bad_block(10);
    k_marked = boot::nand_check_bad_block(10);
    boot::nand_erase_block(10);
    k_erased = boot::nand_check_bad_block(10);
  });
  EXPECT_EQ(r_bad, -1);
  // The whole console is compared, so the accepted read and the block calls must print nothing.
  EXPECT_EQ(res.console, "ERR: parameter error in nand_read_pages()");
  EXPECT_EQ(r_ok, 0);
  EXPECT_EQ(k_factory, 1);
  EXPECT_EQ(k_good, 0);
  EXPECT_EQ(mark, 0);
  EXPECT_EQ(k_marked, 2);
  EXPECT_EQ(k_erased, 0) << "the erase clears the program's own mark";
}

TEST(BootNand, PagesGoAndComeBackThroughBothTransfers) {
  auto chip = chip_of(geometry(0xadda9095));
  bool same_direct = false, same_desc = false;
  on_chip(chip, [&] {
    boot::nand_init();
    boot::nand_setup_controller();
    uint8_t* out = boot::buf_at(boot::BUF_WORK);
    uint8_t* in = boot::buf_at(boot::BUF_CHECK);
    for (uint32_t i = 0; i < 4096; ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
    // NAND programming only clears bits, so the block is erased first; page 5 stays blank for the
    // later single-page write.
    boot::nand_erase_block(20);
    boot::nand_prog_pages(20, 0, 2, out);
    boot::nand_load_pages(20, 0, 2, in);
    same_direct = std::memcmp(out, in, 4096) == 0;
    boot::nand_prog_page(20, 5, out + 2048);
    // Wipes what the two-page load left, so only the single-page read can make the comparison
    // succeed.
    std::memset(in, 0, 2048);
    boot::nand_read_page(20, 5, in);
    same_desc = std::memcmp(out + 2048, in, 2048) == 0;
  });
  EXPECT_TRUE(same_direct);
  EXPECT_TRUE(same_desc);
  std::vector<uint8_t> main(2048), spare(64);
  // Reads the chip model directly, past the driver, at flat page 20 * 64 + 1 = 1281. Its first
  // byte is buffer byte 2048: 14337 cut to eight bits, which is 1.
  chip->peek(20 * 64 + 1, main.data(), spare.data());
  EXPECT_EQ(main[0], static_cast<uint8_t>(2048 * 7 + 1));
}

}  // namespace
