// Chip detection against every row of the chip table, the two-byte fallback, IDs that read 0,
// bank probes, the timing words, and the layout of the translation layer's partitions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "fw_part.h"
#include "nandtest.h"
#include "rct.h"

using namespace nandtest;

namespace {

uint32_t row_id(int row) {
  const NAND_CHIP_ROW& r = nand_chip_table[row];
  return r.w[4] << 24 | r.w[5] << 16 | r.w[6] << 8 | r.w[7];
}

TEST(NandDetect, TableHasFortyTwoRowsAndAnEnd) {
  for (int i = 0; i < NAND_CHIP_ROWS; ++i) {
    EXPECT_NE(nand_chip_table[i].name, nullptr);
    EXPECT_EQ(nand_chip_table[i].w[0], 1u) << i;
    EXPECT_EQ(nand_chip_table[i].w[10], nand_chip_table[i].w[8] + nand_chip_table[i].w[9]) << i;
  }
  EXPECT_EQ(nand_chip_table[NAND_CHIP_ROWS].name, nullptr);
  EXPECT_STREQ(nand_chip_table[11].name, "HYNIX HY27U2G8F2C_256MB_PG2K");
}

// Every row's ID detects as the first row with that ID (and the banks that answer).
TEST(NandDetect, EveryRowsId) {
  for (int row = 0; row < NAND_CHIP_ROWS; ++row) {
    const uint32_t id = row_id(row);
    int first = row;
    while (first > 0 && [&] { for (int i = 0; i < row; ++i) if (row_id(i) == id) { first = i; return false; } return false; }()) {}
    for (int i = 0; i < row; ++i)
      if (row_id(i) == id) { first = i; break; }
    const uint32_t banks = nand_chip_table[row].w[1];
    if (first != row && !(id == 0xECD35195 || id == 0xECDCC115)) continue;
    Options o;
    o.geo = row_geometry(row, banks);
    // The probe asks for the ID at each bank's start: chips of several banks keep their size
    // (a sparse image file); the others shrink.
    if (banks == 1) o.geo.blocks_per_bank = 64;
    else o.image = ::testing::TempDir() + "nand_detect_" + std::to_string(row) + ".img";
    o.host = false;
    NAND_HOST h{};
    int result = -9;
    auto r = run([&] {
      nand_host_init();
      std::memcpy(&h, nand_get_host(), sizeof h);
      result = h.present ? 0 : -1;
    }, o);
    if (!o.image.empty()) std::remove(o.image.c_str());
    ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
    ASSERT_EQ(result, 0) << row << r.console;
    EXPECT_STREQ(h.name, nand_chip_table[row].name) << row;
    EXPECT_EQ(h.banks, banks) << row;
    EXPECT_EQ(h.id, id);
    char line[160];
    std::snprintf(line, sizeof line, "%s with (id: 0x%x) (banks: %u)", h.name, id, banks);
    EXPECT_NE((r.console + r.tap).find(line), std::string::npos) << r.console;
  }
}

struct IdCase {
  uint32_t id;
  int row;  // -1: detection fails
};

TEST(NandDetect, TwoByteFallbackAndUnknown) {
  const IdCase cases[] = {{0x2CDA0000, 37}, {0x2CDA1234, 37}, {0xADDA9095, 11}, {0xADDA1234, 2},
                          {0x12345678, -1}, {0x00000000, -1}};
  for (const IdCase& c : cases) {
    Options o;
    o.geo = c.row >= 0 ? row_geometry(c.row) : row_geometry(11);
    o.geo.id = c.id;
    o.geo.blocks_per_bank = 64;
    o.host = false;
    int present = -1;
    char name[64] = {};
    auto r = run([&] {
      nand_host_init();
      present = nand_get_host()->present;
      std::memcpy(name, nand_get_host()->name, 64);
    }, o);
    ASSERT_EQ(r.stop, sim::Stop::PowerOff);
    if (c.row < 0) {
      EXPECT_EQ(present, 0);
      char line[64];
      std::snprintf(line, sizeof line, "wrong nand flash type (id = 0x%x)", c.id);
      EXPECT_NE((r.console + r.tap).find(line), std::string::npos) << r.console;
    } else {
      EXPECT_EQ(present, 1) << std::hex << c.id;
      EXPECT_STREQ(name, nand_chip_table[c.row].name);
    }
  }
}

// Row 11's timing words at the NAND clock, computed here from its nanoseconds.
TEST(NandDetect, TimingWords) {
  Options o;
  o.geo.blocks_per_bank = 64;
  uint32_t words[6] = {}, freq = 0, regs[6] = {};
  auto r = run([&] {
    std::memcpy(words, nand_get_host()->timing, sizeof words);
    freq = rct_get_nand_freq();
    for (int i = 0; i < 5; ++i) regs[i] = board().flashio.reg(0x128 + 4 * i);
    regs[5] = board().flashio.reg(0x13C);
  }, o);
  ASSERT_EQ(r.stop, sim::Stop::PowerOff);
  const uint32_t t[23] = {12, 12, 20, 12, 5, 5, 5, 5, 12, 10, 100, 20, 12, 10, 100, 30, 23, 10, 60, 0, 100, 100, 10};
  const uint32_t period = 1000000000u / freq;
  uint32_t c[23];
  for (int i = 0; i < 23; ++i) {
    int64_t n = (t[i] + period - 1) / period;
    if (i == 10 || i == 14 || i == 15 || i == 16 || i == 21 || i == 22) n -= 1;
    c[i] = static_cast<uint32_t>(n < 1 ? 1 : n);
  }
  for (int w = 0; w < 5; ++w) {
    const uint32_t want = c[4 * w] << 24 | c[4 * w + 1] << 16 | c[4 * w + 2] << 8 | c[4 * w + 3];
    EXPECT_EQ(words[w], want) << w;
    EXPECT_EQ(regs[w], want) << w;
  }
  EXPECT_EQ(words[5], c[20] << 16 | c[21] << 8 | c[22]);
  // At a slow clock every value is at least one cycle; at a fast one the long ones grow.
  uint32_t slow[6], fast[6];
  nand_timing_words(t, 10000000, slow);
  nand_timing_words(t, 1000000000, fast);
  EXPECT_EQ(slow[0], 0x01010101u);
  EXPECT_EQ(fast[2] >> 8 & 0xFF, 99u);
}

// The built-in chip: firmware partitions of 101 blocks, then raw, stg with its table area, pref
// and calib at the end.
TEST(NandLayout, BuiltInChip) {
  Options o;
  NAND_LAYOUT l[NAND_PARTS];
  FLASH_INFO fi{};
  auto r = run([&] {
    std::memcpy(l, nand_get_host()->layout, sizeof l);
    fi = flash_info;
  }, o);
  ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
  const uint32_t firsts[9] = {0, 1, 3, 0, 5, 0, 0, 45, 85}, counts[9] = {1, 2, 2, 0, 40, 0, 0, 40, 16};
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(fi.part[k].first, firsts[k]) << k;
    EXPECT_EQ(fi.part[k].count, counts[k]) << k;
  }
  EXPECT_EQ(fi.block_size, 0x20000u);
  // part_first, tbl_first, tbl_blocks, tchunk, trl_first, trl_blocks, zones, blocks, ppz, lpz, reserve
  const NAND_LAYOUT want[NAND_PARTS] = {
      {2032, 0, 0, 0, 2032, 9, 1, 9, 9, 4, 5},
      {2041, 0, 0, 0, 2041, 7, 1, 7, 7, 2, 5},
      {101, 0, 0, 0, 101, 64, 1, 64, 64, 40, 24},
      {165, 165, 4, 6, 170, 1862, 2, 1867, 931, 907, 24},
      {},
  };
  for (int i = 0; i < NAND_PARTS; ++i)
    EXPECT_EQ(std::memcmp(&l[i], &want[i], sizeof want[i]), 0) << i;
  EXPECT_EQ(l[3].zones * l[3].log_per_zone * 256, 464384u);
  EXPECT_EQ(l[2].zones * l[2].log_per_zone * 256, 10240u);
}

TEST(NandLayout, PlansOnHandMadeHosts) {
  Options o;
  o.geo.blocks_per_bank = 64;
  auto run_result = run([] {
  NAND_HOST h{};
  h.present = 1;
  h.main_size = 2048;
  h.pages_per_block = 64;
  h.max_blocks_zone = 1024;
  // An odd end block with two zones: stg ends on an even block.
  h.geo[3] = 2049;
  NAND_PLAN p[NAND_PARTS];
  ASSERT_EQ(nand_part_layout(&h, p, 101), 0);
  EXPECT_EQ(p[0].first, 2033u);
  EXPECT_EQ(p[3].first, 165u);
  EXPECT_EQ(p[3].zones, 2u);
  EXPECT_EQ(p[3].first + p[3].blocks, 2032u);
  // Out of space.
  h.error = 0;
  EXPECT_EQ(nand_part_layout(&h, p, 2049), -1);
  EXPECT_EQ(h.error, 1);
  h.error = 0;
  EXPECT_EQ(nand_part_layout(&h, p, 2030), -1);
  // A partition past the chip's end gets no blocks.
  NAND_PLAN bad[NAND_PARTS] = {{2040, 20, 5, 1, 0}};
  h.error = 0;
  EXPECT_EQ(nand_part_apply(&h, bad), -1);
  EXPECT_EQ(h.error, 1);
  NAND_LAYOUT zero{};
  EXPECT_EQ(std::memcmp(&h.layout[0], &zero, sizeof zero), 0);
  // The zone helper.
  uint32_t z, r;
  nand_zone_reserve(1867, 1000, 24, 24, &z, &r);
  EXPECT_EQ(z, 2u);
  EXPECT_EQ(r, 24u);
  nand_zone_reserve(5000, 1000, 24, 5, &z, &r);
  EXPECT_EQ(z, 5u);
  EXPECT_EQ(r, 24u);
  }, o);
  EXPECT_EQ(run_result.stop, sim::Stop::PowerOff);
  EXPECT_NE(run_result.tap.find("Error: pref exceeds NAND capacity!!!"), std::string::npos);
  EXPECT_NE(run_result.tap.find("NAND is out of space for partitinos"), std::string::npos);
}

// A 512-byte-page chip: 32-page blocks of 16 KiB.
TEST(NandLayout, SmallPageChip) {
  Options o;
  o.geo = row_geometry(4);
  NAND_LAYOUT l[NAND_PARTS];
  FLASH_INFO fi{};
  auto r = run([&] {
    std::memcpy(l, nand_get_host()->layout, sizeof l);
    fi = flash_info;
  }, o);
  ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
  EXPECT_EQ(fi.block_size, 0x4000u);
  EXPECT_EQ(fi.part[8].first, 1u + 16 + 16 + 320 + 320);
  EXPECT_EQ(l[2].part_first, 1u + 16 + 16 + 320 + 320 + 128);
  EXPECT_EQ(l[0].blocks, 32u + 5);
}

}  // namespace
