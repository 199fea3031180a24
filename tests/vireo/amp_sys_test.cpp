// The firmware-version wrapper on a board whose flash holds a partition table written by the
// factory programmer: the version and date words of the entries the index selects, their lines,
// and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "flprog.h"
#include "fw_part.h"
#include "nandtest.h"
#include "vireo/amp.h"

namespace {

// Writes version and date words into table entry `entry`, marked valid.
void stamp(uint8_t* ptb, int entry, uint32_t ver, uint32_t date) {
  uint8_t* e = ptb + entry * PTB_ENTRY_SIZE;
  std::memcpy(e + 4, &ver, 4);
  std::memcpy(e + 8, &date, 4);
  std::memcpy(e + 24, &PTB_MAGIC, 4);
}

TEST(FwVersion, EntriesByIndexWithTheirLines) {
  nandtest::Options o;
  o.before = [](sim::NandChip& c) { sim::nand_factory(c, {}); };
  int32_t ver = 0, date = 0, first = 0, bad_index = 0, neg_index = 0;
  const auto r = nandtest::run(
      [&] {
        static uint8_t ptb[PTB_SIZE];
        ASSERT_EQ(flprog_get_ptb(ptb), 0);
        stamp(ptb, 0, 0x00010000, 0x07E60101);
        stamp(ptb, 3, 0x00090009, 0x07E60909);  // skipped by the index
        stamp(ptb, 4, 0x00020003, 0x07EA0C0D);
        ASSERT_EQ(flprog_set_ptb(ptb), 0);
        ver = AMP_fw_version(1, 3);
        date = AMP_fw_version(0, 3);
        first = AMP_fw_version(1, 0);
        bad_index = AMP_fw_version(1, 6);
        neg_index = AMP_fw_version(0, -1);
      },
      o);
  EXPECT_EQ(ver, 0x00020003);
  EXPECT_EQ(date, 0x07EA0C0D);
  EXPECT_EQ(first, 0x00010000);
  EXPECT_EQ(bad_index, -1);
  EXPECT_EQ(neg_index, -1);
  const std::string out = r.console + r.tap;
  EXPECT_NE(out.find(" Version number is 2.3"), std::string::npos) << out;
  EXPECT_NE(out.find(" Version date is 2026/12/13"), std::string::npos) << out;
}

}  // namespace
