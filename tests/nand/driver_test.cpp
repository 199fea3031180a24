// The NAND driver on the chip model: page, span and sector operations on both page sizes with
// aligned and unaligned buffers, copy-back and its fallback, the ECC retries, bad blocks from
// chip failures, and power cuts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nandtest.h"
#include "printk.h"

using namespace nandtest;

namespace {

struct Geo {
  const char* name;
  int row;
};
constexpr Geo GEOS[] = {{"2k", 11}, {"512", 4}};

class PageOps : public ::testing::TestWithParam<std::tuple<int, uint32_t>> {};

// Programs and reads back whole pages within a block and across blocks, through aligned and
// unaligned buffers.
TEST_P(PageOps, ProgramReadSpanAndBlock) {
  const auto [row, misalign] = GetParam();
  Options o;
  o.geo = row_geometry(row);
  o.geo.blocks_per_bank = 256;
  auto r = run([&, row = row, misalign = misalign] {
    NAND_HOST* h = nand_get_host();
    ASSERT_TRUE(h->present);
    const uint32_t main = h->main_size, ppb = h->pages_per_block;
    const uint32_t pages = ppb + 5;  // crosses into the next block
    uint8_t* src = dram(BUF) + misalign;
    uint8_t* dst = dram(BUF + 0x400000) + misalign;
    fill(src, pages * main, 7 + row);
    const uint32_t block = 120, first = ppb - 3;
    ASSERT_EQ(nand_erase_at(block), 0);
    ASSERT_EQ(nand_erase_at(block + 1), 0);
    ASSERT_EQ(nand_erase_at(block + 2), 0);
    ASSERT_EQ(nand_prog_span(block, first, pages, src, NAND_MAIN_ECC), 0);
    std::memset(dst, 0, pages * main);
    ASSERT_EQ(nand_read_span(block, first, pages, dst, NAND_MAIN_ECC), 0);
    EXPECT_EQ(std::memcmp(src, dst, pages * main), 0);
    // Within one block, and the spare areas.
    std::memset(dst, 0, 2 * main);
    ASSERT_EQ(nand_read_blk_pages(block + 1, 0, 2, dst, NAND_MAIN_ECC), 0);
    EXPECT_EQ(std::memcmp(src + 3 * main, dst, 2 * main), 0);
    std::vector<uint8_t> sp(h->spare_size, 0xFF);
    sp[1] = 0x12;
    std::memcpy(src, sp.data(), sp.size());
    ASSERT_EQ(nand_prog_blk_pages(block + 2, 40 % ppb, 1, src, NAND_SPARE), 0);
    ASSERT_EQ(nand_read_blk_pages(block + 2, 40 % ppb, 1, dst, NAND_SPARE), 0);
    EXPECT_EQ(dst[1], 0x12);
    EXPECT_EQ(nand_is_bad_block(block), 0);
    // Through the block offset form.
    ASSERT_EQ(nand_oread(100, 20, first, 3, dst, NAND_MAIN_ECC), 0);
    EXPECT_EQ(std::memcmp(src + 0 * main + sp.size(), dst + sp.size(), 3 * main - sp.size()), 0);
    EXPECT_EQ(board().bus_errors(), 0u);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
}

INSTANTIATE_TEST_SUITE_P(Geometries, PageOps,
                         ::testing::Combine(::testing::Values(11, 4), ::testing::Values(0u, 4u, 17u)));

// A sector read from sector 3 of a page for 6 sectors: sector 3, the next page whole, one sector
// of the third page, also across a block boundary; sector programs of partial pages keep the
// rest of the page erased.
TEST(NandDriver, SectorReadAndProgram) {
  Options o;
  o.geo.blocks_per_bank = 256;
  auto r = run([] {
    uint8_t* src = dram(BUF + 1);
    uint8_t* dst = dram(BUF + 0x100001);
    fill(src, 5 * 2048, 3);
    ASSERT_EQ(nand_erase_at(130), 0);
    ASSERT_EQ(nand_erase_at(131), 0);
    ASSERT_EQ(nand_prog_span(130, 61, 5, src, NAND_MAIN_ECC), 0);  // 130:61..63, 131:0..1
    struct Case { uint32_t page, sector, count; uint32_t from; } cases[] = {
        {61, 3, 6, 3}, {63, 3, 6, 11}, {62, 0, 8, 4}, {61, 1, 1, 1}, {62, 2, 9, 6}};
    for (const Case& c : cases) {
      std::memset(dst, 0, 16 * 512);
      ASSERT_EQ(nand_sread(100, 30, c.page, c.sector, c.count, dst, NAND_MAIN_ECC), 0);
      EXPECT_EQ(std::memcmp(dst, src + c.from * 512, c.count * 512), 0) << c.page << "/" << c.sector;
    }
    // Sector programs: sectors 1 and 2 of page 5, then sectors 3..6 (page 5's last and page 6's first three).
    ASSERT_EQ(nand_swrite(100, 30, 5, 1, 2, src, NAND_MAIN_ECC), 0);
    ASSERT_EQ(nand_read_blk_pages(130, 5, 1, dst, NAND_MAIN_ECC), 0);
    std::vector<uint8_t> ff(512, 0xFF);
    EXPECT_EQ(std::memcmp(dst, ff.data(), 512), 0);
    EXPECT_EQ(std::memcmp(dst + 512, src, 1024), 0);
    EXPECT_EQ(std::memcmp(dst + 1536, ff.data(), 512), 0);
    ASSERT_EQ(nand_swrite(100, 30, 8, 3, 9, src, NAND_MAIN_ECC), 0);
    ASSERT_EQ(nand_sread(100, 30, 8, 3, 9, dst, NAND_MAIN_ECC), 0);
    EXPECT_EQ(std::memcmp(dst, src, 9 * 512), 0);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
}

// Spare sectors: sector s of a page is the 16-byte sub-spare at s x 16 of that page's spare;
// ranges start inside a page, run across pages and a block boundary, and partial programs leave
// the other sub-spares erased.
TEST(NandDriver, SpareSectors) {
  Options o;
  o.geo.blocks_per_bank = 256;
  auto r = run([] {
    uint8_t* src = dram(BUF + 3);
    uint8_t* dst = dram(BUF + 0x100005);
    fill(src, 16 * 16, 11);
    ASSERT_EQ(nand_erase_at(140), 0);
    ASSERT_EQ(nand_erase_at(141), 0);
    // Sectors 3..8 from page 62 of block 140: page 62's last, page 63's four, block 141 page 0's first.
    ASSERT_EQ(nand_swrite(100, 40, 62, 3, 6, src, NAND_SPARE), 0);
    std::vector<uint8_t> spare(64);
    struct Where { uint32_t page; uint32_t first, count, from; } where[] = {
        {140 * 64 + 62, 3, 1, 0}, {140 * 64 + 63, 0, 4, 1}, {141 * 64 + 0, 0, 1, 5}};
    for (const Where& w : where) {
      chip().peek(w.page, nullptr, spare.data());
      for (uint32_t s = 0; s < 4; ++s) {
        const bool written = s >= w.first && s < w.first + w.count;
        for (uint32_t i = 0; i < 16; ++i) {
          const uint8_t want = written ? src[(w.from + s - w.first) * 16 + i] : 0xFF;
          ASSERT_EQ(spare[s * 16 + i], want) << w.page << " sector " << s << " byte " << i;
        }
      }
    }
    struct Case { uint32_t block, page, sector, count; uint32_t from; } cases[] = {
        {40, 62, 3, 6, 0}, {40, 63, 1, 2, 2}, {40, 63, 0, 5, 1}, {41, 0, 0, 1, 5}};
    for (const Case& c : cases) {
      std::memset(dst, 0, 16 * 16);
      ASSERT_EQ(nand_sread(100, c.block, c.page, c.sector, c.count, dst, NAND_SPARE), 0);
      EXPECT_EQ(std::memcmp(dst, src + c.from * 16, c.count * 16), 0) << c.page << "/" << c.sector;
    }
    // The main areas were never touched.
    std::vector<uint8_t> main(2048);
    chip().peek(140 * 64 + 63, main.data(), nullptr);
    for (uint8_t b : main) ASSERT_EQ(b, 0xFF);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
}

// Copy-back inside a plane, the read-and-program fallback across planes; both copy data and spare.
TEST(NandDriver, CopyPage) {
  Options o;
  o.geo.blocks_per_bank = 256;
  auto r = run([] {
    uint8_t* src = dram(BUF);
    uint8_t* dst = dram(BUF + 0x10000);
    fill(src, 2048, 9);
    for (uint32_t b : {140u, 142u, 143u}) ASSERT_EQ(nand_erase_at(b), 0);
    ASSERT_EQ(nand_prog_blk_pages(140, 7, 1, src, NAND_MAIN_ECC), 0);
    std::vector<uint8_t> sp(64, 0xFF);
    sp[2] = 0x34;
    ASSERT_EQ(nand_prog_blk_pages(140, 7, 1, sp.data(), NAND_SPARE), 0);
    const uint64_t progs = chip().programs();
    // Row 11: plane mask 1, so blocks 140 and 142 share a plane, 143 does not.
    ASSERT_EQ(nand_copy_page(0, 140, 7, 142), 0);
    EXPECT_EQ(chip().programs(), progs + 1);  // one copy-back, no transfers
    ASSERT_EQ(nand_copy_page(0, 140, 7, 143), 0);
    EXPECT_EQ(chip().programs(), progs + 3);  // main and spare programmed
    for (uint32_t b : {142u, 143u}) {
      ASSERT_EQ(nand_read_blk_pages(b, 7, 1, dst, NAND_MAIN_ECC), 0);
      EXPECT_EQ(std::memcmp(dst, src, 2048), 0) << b;
      ASSERT_EQ(nand_read_blk_pages(b, 7, 1, dst, NAND_SPARE), 0);
      EXPECT_EQ(dst[2], 0x34) << b;
    }
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
}

// Three controller ECC failures then a pass: the read succeeds and the retry is counted.
TEST(NandDriver, EccRetriesThenPass) {
  Options o;
  o.geo.blocks_per_bank = 256;
  auto r = run([] {
    uint8_t* buf = dram(BUF);
    fill(buf, 2048, 1);
    ASSERT_EQ(nand_erase_at(150), 0);
    ASSERT_EQ(nand_prog_blk_pages(150, 0, 1, buf, NAND_MAIN_ECC), 0);
    chip().ecc_fail[150 * 64] = 3;
    EXPECT_EQ(nand_read_blk_pages(150, 0, 1, buf, NAND_MAIN_ECC), 0);
    EXPECT_EQ(nand_ecc_retry_reads(), 1u);
    EXPECT_EQ(nand_ecc_retry_max(), 3u);
    EXPECT_EQ(nand_is_bad_block(150), 0);
    // One flipped bit is corrected by the controller.
    chip().flip(150 * 64, 2, 1);
    std::vector<uint8_t> want(buf, buf + 2048);
    fill(buf, 2048, 1);
    EXPECT_EQ(nand_read_blk_pages(150, 0, 1, buf, NAND_MAIN_ECC), 0);
    EXPECT_EQ(chip().ecc_corrected(), 1u);
    // The three user bytes of each spare group carry their own check code: one flipped bit is
    // corrected, a second one makes the read fail.
    uint8_t* sp = dram(BUF + 4096);
    std::memset(sp, 0xFF, 64);
    for (uint32_t k = 0; k < 4; ++k) sp[16 * k + 2] = 0x12, sp[16 * k + 3] = 0x34, sp[16 * k + 4] = 0x56;
    ASSERT_EQ(nand_prog_blk_pages(150, 1, 1, sp, NAND_SPARE_ECC), 0);
    chip().flip_spare(150 * 64 + 1, 16 * 2 + 3, 0x10);
    uint8_t* rd = dram(BUF + 8192);
    std::memset(rd, 0, 64);
    EXPECT_EQ(nand_read_blk_pages(150, 1, 1, rd, NAND_SPARE_ECC), 0);
    EXPECT_EQ(rd[16 * 2 + 3], 0x34);
    EXPECT_EQ(chip().ecc_corrected(), 2u);
    chip().flip_spare(150 * 64 + 1, 16 * 2 + 2, 0x01);
    EXPECT_NE(nand_read_blk_pages(150, 1, 1, rd, NAND_SPARE_ECC), 0);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
}

// Chip-reported failures mark the block bad in pages 2 and 3; a failed marking gives -7; every
// failure reaches the I/O error ring.
TEST(NandDriver, FailuresMarkBadBlocks) {
  Options o;
  o.geo.blocks_per_bank = 256;
  auto r = run([] {
    uint8_t* buf = dram(BUF);
    fill(buf, 4 * 2048, 2);
    struct Case {
      const char* what;
      uint32_t block;
      int want;
    };
    // Program failure (one failing program, the marking succeeds).
    ASSERT_EQ(nand_erase_at(160), 0);
    chip().fail_program_times[160] = 1;
    EXPECT_EQ(nand_prog_blk_pages(160, 4, 1, buf, NAND_MAIN_ECC), NAND_OP_PROG_ER);
    EXPECT_EQ(nand_is_bad_block(160), 2);
    // Erase failure.
    chip().fail_erase_times[161] = 1;
    EXPECT_EQ(nand_erase_at(161), NAND_OP_ERASE_ER);
    EXPECT_EQ(nand_is_bad_block(161), 2);
    // Uncorrectable read: two flips.
    ASSERT_EQ(nand_erase_at(162), 0);
    ASSERT_EQ(nand_prog_blk_pages(162, 9, 1, buf, NAND_MAIN_ECC), 0);
    chip().flip(162 * 64 + 9, 1, 2);
    EXPECT_EQ(nand_read_blk_pages(162, 9, 1, buf, NAND_MAIN_ECC), NAND_OP_READ_ER);
    EXPECT_EQ(nand_is_bad_block(162), 2);
    // Every program of the block fails: the marking too.
    ASSERT_EQ(nand_erase_at(163), 0);
    chip().fail_program.insert(163);
    EXPECT_EQ(nand_prog_blk_pages(163, 0, 1, buf, NAND_MAIN_ECC), NAND_OP_MARK_BBLK_ER);
    EXPECT_EQ(nand_is_bad_block(163), 0);
    // A block going bad from its third operation on.
    chip().wear_out[164] = 3;
    EXPECT_EQ(nand_erase_at(164), 0);
    EXPECT_EQ(nand_prog_blk_pages(164, 0, 1, buf, NAND_MAIN_ECC), 0);
    EXPECT_NE(nand_prog_blk_pages(164, 1, 1, buf, NAND_MAIN_ECC), 0);
    // A multi-page sector program checks every page.
    ASSERT_EQ(nand_erase_at(165), 0);
    chip().fail_program_times[165] = 1;  // the first of two pages fails, the second would pass
    EXPECT_EQ(nand_swrite(0, 165, 0, 0, 8, buf, NAND_MAIN_ECC), NAND_OP_PROG_ER);
    EXPECT_EQ(nand_is_bad_block(165), 2);
    const auto errs = ioerrs();
    ASSERT_GE(errs.size(), 4u);
    bool texts[8] = {};
    for (const auto& e : errs) {
      ASSERT_NE(nand_op_err_text(e.code), nullptr);
      EXPECT_STREQ(e.text, nand_op_err_text(e.code));
      texts[-e.code] = true;
    }
    EXPECT_TRUE(texts[3] && texts[2] && texts[4] && texts[7]);
    EXPECT_EQ(nand_op_err_text(0), nullptr);
    EXPECT_EQ(nand_op_err_text(-8), nullptr);
    EXPECT_STREQ(nand_op_err_text(-5), "Write protect");
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
}

// Block erases and raw programs: what each returns, what the chip then holds, and whether a
// chip-reported failure marks the block.
TEST(NandDriver, EraseAndRawOperations) {
  Options o;
  o.geo.blocks_per_bank = 256;
  auto r = run([] {
    uint8_t* buf = dram(BUF);
    fill(buf, 3 * 2048, 7);
    std::vector<uint8_t> main(2048), spare(64);
    auto erased = [&](uint32_t block) {
      for (uint32_t p = 0; p < 64; ++p) {
        chip().peek(block * 64 + p, main.data(), spare.data());
        for (uint8_t b : main) if (b != 0xFF) return false;
        for (uint8_t b : spare) if (b != 0xFF) return false;
      }
      return true;
    };
    // Raw program of three pages from page 62: across the block's end, every page lands.
    ASSERT_EQ(nand_erase_at(190), 0);
    ASSERT_EQ(nand_erase_at(191), 0);
    EXPECT_EQ(nand_prog_raw(190, 62, 3, buf, NAND_MAIN_ECC), 0);
    for (uint32_t i = 0; i < 3; ++i) {
      chip().peek(190 * 64 + 62 + i, main.data(), nullptr);
      EXPECT_EQ(std::memcmp(main.data(), buf + i * 2048, 2048), 0) << i;
    }
    std::vector<uint8_t> back(3 * 2048);
    EXPECT_EQ(nand_read_raw(190, 62, 3, back.data(), NAND_MAIN_ECC), 0);
    EXPECT_EQ(std::memcmp(back.data(), buf, back.size()), 0);
    // Raw spare program: the spare holds it, the main area stays erased.
    uint8_t* sp = dram(BUF + 0x10000);
    std::memset(sp, 0xFF, 64);
    sp[1] = 0x12;
    sp[17] = 0x34;
    EXPECT_EQ(nand_prog_raw(190, 5, 1, sp, NAND_SPARE), 0);
    chip().peek(190 * 64 + 5, main.data(), spare.data());
    EXPECT_EQ(spare[1], 0x12);
    EXPECT_EQ(spare[17], 0x34);
    EXPECT_EQ(main[0], 0xFF);
    // A failed raw program gives -3 and leaves the block unmarked.
    chip().fail_program_times[192] = 1;
    ASSERT_EQ(nand_erase_at(192), 0);
    EXPECT_EQ(nand_prog_raw(192, 0, 2, buf, NAND_MAIN_ECC), NAND_OP_PROG_ER);
    EXPECT_EQ(nand_is_bad_block(192), 0);
    // nand_erase_block: erased on success; a failure gives -3 without marking.
    EXPECT_EQ(nand_erase_block(190), 0);
    EXPECT_TRUE(erased(190));
    ASSERT_EQ(nand_prog_raw(193, 0, 1, buf, NAND_MAIN_ECC), 0);
    chip().fail_erase_times[193] = 1;
    EXPECT_EQ(nand_erase_block(193), NAND_OP_PROG_ER);
    EXPECT_EQ(nand_is_bad_block(193), 0);
    EXPECT_EQ(nand_erase_block(193), 0);  // the failure was a single one
    EXPECT_TRUE(erased(193));
    // nand_erase_rel addresses base + block and marks a failed block bad (-2).
    EXPECT_EQ(nand_erase_rel(180, 11), 0);
    EXPECT_TRUE(erased(191));
    ASSERT_EQ(nand_prog_raw(194, 0, 1, buf, NAND_MAIN_ECC), 0);
    chip().fail_erase_times[194] = 1;
    EXPECT_EQ(nand_erase_rel(190, 4), NAND_OP_ERASE_ER);
    EXPECT_EQ(nand_is_bad_block(194), 2);
    chip().fail_erase.insert(195);
    chip().fail_program.insert(195);
    EXPECT_EQ(nand_erase_rel(190, 5), NAND_OP_MARK_BBLK_ER);
    EXPECT_EQ(nand_is_bad_block(195), 0);
    bool seen[8] = {};
    for (const auto& e : ioerrs()) seen[-e.code] = true;
    EXPECT_TRUE(seen[2] && seen[3] && seen[7]);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
}

// Erasing a layout partition erases its good blocks, leaves bad ones as they are and marks a
// block whose erase fails.
TEST(NandDriver, MarkBadBlkErasesPartition) {
  Options o;
  auto r = run([] {
    NAND_HOST* h = nand_get_host();
    int part = -1;
    for (int p = 0; p < NAND_PARTS; ++p)
      if (h->layout[p].blocks >= 3 && (part < 0 || h->layout[p].blocks < h->layout[part].blocks)) part = p;
    ASSERT_GE(part, 0);
    const uint32_t first = h->layout[part].part_first, n = h->layout[part].blocks;
    uint8_t* buf = dram(BUF);
    fill(buf, 2048, 9);
    std::vector<uint32_t> good;
    for (uint32_t b = first; b < first + n; ++b) {
      if (nand_is_bad_block(b)) continue;
      ASSERT_EQ(nand_prog_raw(b, 3, 1, buf, NAND_MAIN_ECC), 0);
      good.push_back(b);
    }
    ASSERT_GE(good.size(), 3u);
    const uint32_t bad = good[0], failing = good[1];
    ASSERT_EQ(nand_mark_bad_markers(bad), 0);
    chip().fail_erase_times[failing] = 1;
    EXPECT_EQ(nand_mark_bad_blk(part), 0);
    std::vector<uint8_t> main(2048);
    chip().peek(bad * 64 + 3, main.data(), nullptr);
    EXPECT_EQ(std::memcmp(main.data(), buf, 2048), 0);
    EXPECT_EQ(nand_is_bad_block(failing), 2);
    for (size_t i = 2; i < good.size(); ++i) {
      const uint32_t b = good[i];
      chip().peek(b * 64 + 3, main.data(), nullptr);
      EXPECT_EQ(main[0], 0xFF) << b;
      EXPECT_EQ(main[2047], 0xFF) << b;
    }
    EXPECT_EQ(nand_mark_bad_blk(-1), NAND_OP_DRIVER_ER);
    EXPECT_EQ(nand_mark_bad_blk(NAND_PARTS), NAND_OP_DRIVER_ER);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
}

// Factory markers in page 0 read as 1; the write enable is low outside requests.
TEST(NandDriver, FactoryBadAndWriteEnable) {
  Options o;
  o.geo.blocks_per_bank = 256;
  o.before = [](sim::NandChip& c) { c.mark_factory_bad(170); };
  auto r = run([] {
    EXPECT_EQ(nand_is_bad_block(170), 1);
    EXPECT_EQ(nand_is_bad_block(171), 0);
    EXPECT_FALSE(board().gpio.level(39));
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
}

// Power cut during the Nth program: the half-programmed page reads uncorrectable, every page
// programmed before it is intact.
TEST(NandDriver, PowerCutHalfProgrammedPage) {
  Options o;
  o.geo.blocks_per_bank = 256;
  auto r = run([] {
    uint8_t* buf = dram(BUF);
    fill(buf, 10 * 2048, 5);
    ASSERT_EQ(nand_erase_at(180), 0);
    chip().cut_power_after(6);
    nand_prog_span(180, 0, 10, buf, NAND_MAIN_ECC);  // pages go one by one in the model
  }, o);
  ASSERT_FALSE(chip().powered());
  std::vector<uint8_t> want(10 * 2048), main(2048), spare(64);
  fill(want.data(), want.size(), 5);
  // The model programs a span request page by page; the cut hits the sixth page.
  for (uint32_t p = 0; p < 5; ++p) {
    chip().peek(180 * 64 + p, main.data(), nullptr);
    EXPECT_EQ(std::memcmp(main.data(), want.data() + p * 2048, 2048), 0) << p;
  }
  std::vector<uint8_t> out(2048);
  EXPECT_FALSE(chip().read(180 * 64 + 5, 0, false, true, out.data(), 2048));
}

}  // namespace
