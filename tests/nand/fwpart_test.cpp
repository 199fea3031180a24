// The firmware partitions on the built-in chip: offsets, reads across bad blocks, the partition
// table, and a partition with more bad blocks than its list holds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fw_part.h"
#include "nandtest.h"

using namespace nandtest;

namespace {

// Partition 8 programmed through the model with a known pattern, skipping bad blocks.
std::vector<uint8_t> dsp_image(size_t n) {
  std::vector<uint8_t> v(n);
  fill(v.data(), n, 88);
  return v;
}

void program_part(sim::NandChip& c, uint32_t first, uint32_t count, const std::vector<uint8_t>& data) {
  const auto& g = c.geometry();
  std::vector<uint8_t> main(g.main), spare(g.spare);
  uint32_t block = first;
  for (size_t at = 0; at < data.size();) {
    std::vector<uint8_t> sp(g.spare);
    c.peek(block * g.pages_per_block, nullptr, sp.data());
    if (sp[0] != 0xFF) {
      ++block;
      continue;
    }
    for (uint32_t p = 0; p < g.pages_per_block && at < data.size(); ++p, at += g.main) {
      std::memset(main.data(), 0xFF, g.main);
      std::memcpy(main.data(), data.data() + at, std::min<size_t>(g.main, data.size() - at));
      std::memset(spare.data(), 0xFF, g.spare);
      c.ecc_fill(main.data(), spare.data());
      c.poke(block * g.pages_per_block + p, main.data(), spare.data());
    }
    ++block;
  }
  (void)count;
}

TEST(FwPart, OffsetsAndReadsAcrossBadBlocks) {
  const auto image = dsp_image(12 * 0x20000 + 777);
  Options o;
  o.before = [&](sim::NandChip& c) {
    c.mark_factory_bad(87);  // inside partition 8, before the data read below
    c.mark_factory_bad(90);
    program_part(c, 85, 16, image);
    sim::nand_factory(c, {});
  };
  auto r = run([&] {
    ASSERT_EQ(fw_part_init(), 0);
    EXPECT_EQ(fw_part_get_offset(8), 0xAA0000u);
    EXPECT_EQ(fw_part_get_offset(9), 0u);
    uint32_t first = 0, last = 0;
    fw_part_get_blocks(7, &first, &last);
    EXPECT_EQ(first, 45u);
    EXPECT_EQ(last, 84u);
    fw_part_scan_bad_blocks(8);
    EXPECT_EQ(fw_part_count_bad(8, 85, 100), 2);
    EXPECT_EQ(fw_part_is_bad(8, 87), 1);
    EXPECT_EQ(fw_part_is_bad(8, 88), 0);
    uint8_t* buf = dram(BUF + 3);
    struct Case { uint32_t pos, len; int skipped; } cases[] = {
        {0, 0x40000, 0}, {100, 10, 0}, {0x20000 * 2 + 5, 5000, 0x20000}, {0x20000 * 3, 0x40000, 0x40000},
        {0x20000 * 4 + 2047, 0x20000 * 3, 0x40000}, {12 * 0x20000, 777, 0x40000}};
    for (const Case& c : cases) {
      std::memset(buf, 0, c.len);
      EXPECT_EQ(fw_part_read(buf, fw_part_get_offset(8) + c.pos, c.len), c.skipped) << c.pos;
      EXPECT_EQ(std::memcmp(buf, image.data() + c.pos, c.len), 0) << c.pos;
    }
    // The partition table written by the programmer: no ROM image given, so its entry is erased.
    uint8_t ptb[PTB_SIZE];
    EXPECT_EQ(flprog_get_ptb(ptb), 0);
    EXPECT_EQ(ptb[908], 0xE6);
    EXPECT_EQ(fw_part_image_valid(7), -1);
    EXPECT_EQ(fw_part_image_valid(4), -1);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
  EXPECT_NE(r.tap.find("FW_PART: initialized"), std::string::npos);
}

// 127 bad blocks in a partition: 126 listed, one warning, and the block past the list is still
// found bad by the driver (never read as good).
TEST(FwPart, TooManyBadBlocks) {
  Options o;
  o.before = [](sim::NandChip& c) {
    // A large partition 8: a chip whose partition 8 spans many blocks is not needed; partition 4
    // (40 blocks) is too small, so the test widens the dsp size through the layout's sizes.
    for (uint32_t b = 100; b < 227; ++b) c.mark_factory_bad(b);
  };
  auto r = run([] {
    flprog_part_size[FW_DSP] = 200 * 0x20000;
    flprog_flash_layout();
    ASSERT_EQ(fw_part_init(), 0);
    fw_part_scan_bad_blocks(FW_DSP);
    EXPECT_EQ(fw_part_count_bad(FW_DSP, 100, 226), 127);
    EXPECT_EQ(fw_part_is_bad(FW_DSP, 226), 1);
    EXPECT_EQ(fw_part_is_bad(FW_DSP, 227), 0);
    flprog_part_size[FW_DSP] = 0x200000;
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
  size_t n = 0;
  for (size_t at = 0; (at = r.tap.find("Warning - partition 8too many bad blocks...", at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 1u);
}

}  // namespace
