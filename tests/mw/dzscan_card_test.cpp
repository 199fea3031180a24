// The digital-zoom scan's start and end on a card: its status, table and error files read, checked
// and written by the firmware, judged by mtools, gcc and fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/le.h"
#include "host.h"
#include "image/img_dzscan.h"
#include "mw/mw.h"
#include "mwrig.h"

namespace {

std::vector<uint8_t> status_file(uint16_t n, uint16_t c, std::vector<uint8_t> states) {
  std::vector<uint8_t> f(DZSCAN_STATUS_HEAD, 0);
  put_le16(f.data(), n);
  put_le16(f.data() + 2, c);
  f.insert(f.end(), states.begin(), states.end());
  return f;
}

std::vector<uint8_t> table_file(size_t rows) {
  std::vector<uint8_t> f;
  for (size_t i = 0; i < rows; ++i) {
    dzoom_step_t r{static_cast<uint16_t>(1000 + 25 * i),
                   1920,
                   1080,
                   0,
                   4,
                   1,
                   0,
                   0,
                   1920,
                   1088,
                   2420,
                   1104,
                   0,
                   6,
                   1};
    const auto* b = reinterpret_cast<const uint8_t*>(&r);
    f.insert(f.end(), b, b + sizeof r);
  }
  return f;
}

struct File {
  const char* name;  // on the card, 8.3
  std::vector<uint8_t> bytes;
};

// The scan of video-input mode 20 and output mode 1 on the test files (file set 0).
int32_t scan() {
  const uint8_t rec[3] = {20, 1, 0};
  return AMP_sensor_img_cmd(0xB60008F0, reinterpret_cast<uintptr_t>(rec), 0);
}

// Each case starts from a fresh card holding its files: missing, short and oversized files are
// refused with the line and leave the card as it was; a fresh run makes the error file of n + 1
// zero counts, passes step 0 untested and resets the chip for step 1 with both files saved and
// the card clean; a step found running after a reset is marked hung and the scan goes on after
// it; a finished scan lists its table.
TEST(DzScanCard, FilesAreCheckedResumedAndListed) {
  struct Case {
    const char* name;
    std::vector<File> files;
    int32_t rc;
    bool refused;
    std::vector<uint8_t> status_after;  // empty: as it was
    size_t error_bytes;                 // the error file's size after; 0: none
    bool reset = false;                 // the scan ends in a chip reset
  };
  const Case cases[] = {
      {"no status file", {{"TABLE_20_1.BIN", table_file(3)}}, -1, true, {}, 0},
      {"no table file", {{"STATUS_20_1.BIN", status_file(3, 0, {0, 0, 0})}}, -1, true, {}, 0},
      {"a short status file",
       {{"STATUS_20_1.BIN", status_file(3, 0, {0, 0})}, {"TABLE_20_1.BIN", table_file(3)}},
       -1,
       true,
       {},
       0},
      {"a table longer than its steps",
       {{"STATUS_20_1.BIN", status_file(3, 0, {0, 0, 0})}, {"TABLE_20_1.BIN", table_file(4)}},
       -1,
       true,
       {},
       0},
      {"a fresh run",
       {{"STATUS_20_1.BIN", status_file(3, 0, {0, 0, 0})}, {"TABLE_20_1.BIN", table_file(3)}},
       -2,
       false,
       status_file(3, 1, {10, 0, 0}),
       4 * 6,
       true},
      {"a record test cut by a reset at the last step",
       {{"STATUS_20_1.BIN", status_file(2, 1, {10, 5})},
        {"TABLE_20_1.BIN", table_file(2)},
        {"DZ_SCAN_STAT.BIN", std::vector<uint8_t>(3 * 2, 0)}},
       0,
       false,
       status_file(2, 2, {10, 8}),
       3 * 6},
      {"a finished scan",
       {{"STATUS_20_1.BIN", status_file(3, 3, {10, 6, 6})},
        {"TABLE_20_1.BIN", table_file(3)},
        {"DZ_SCAN_STAT.BIN", std::vector<uint8_t>(4 * 6, 0)}},
       0,
       false,
       {},
       4 * 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mwrig::CardRig card(64 * mwrig::MiB);
    for (const File& f : c.files) {
      const std::string src = card.dir / "src.bin";
      ASSERT_TRUE(hosttest::write_file(src, f.bytes));
      const hosttest::Cmd put = hosttest::run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " +
                                              mwrig::volume(card.img) + " " + src + " ::" + f.name);
      ASSERT_EQ(put.rc, 0) << put.out;
    }
    card.reboot();
    int32_t rc = -2;
    const bool ended = card.rig->on_task([&] { rc = scan(); });
    EXPECT_EQ(ended, !c.reset);
    if (ended) card.rig->unmount();
    const std::string tap = card.rig->board().log_tap();
    EXPECT_EQ(rc, c.rc) << tap;
    EXPECT_EQ(tap.find("status.bin or table.bin not exist!!!") != std::string::npos, c.refused);
    hosttest::Cmd dir =
        hosttest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i " + mwrig::volume(card.img) + " ::");
    for (char& ch : dir.out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(dir.out.find("DZ_SCAN_STAT.BIN") != std::string::npos, c.error_bytes != 0) << dir.out;
    if (c.error_bytes) {
      const std::vector<uint8_t> e = mwrig::mcopy(card.img, "DZ_SCAN_STAT.BIN");
      EXPECT_EQ(e.size(), c.error_bytes);
      EXPECT_EQ(std::count(e.begin(), e.end(), 0), static_cast<long>(e.size())) << "zero counts";
    }
    if (!c.status_after.empty()) {
      EXPECT_EQ(mwrig::mcopy(card.img, "STATUS_20_1.BIN"), c.status_after);
    }
    if (c.rc == 0) {
      const std::vector<uint8_t> h = mwrig::mcopy(card.img, "TABLE_20_1.H");
      const std::string listing(h.begin(), h.end());
      EXPECT_NE(listing.find("{\t1025,\t1920,\t1080,"), std::string::npos) << listing;
      EXPECT_NE(listing.find("// fr_error, 0, drop_smp_num, 0"), std::string::npos);
      EXPECT_NE(tap.find("####Dzoom scan test done"), std::string::npos);
    }
    EXPECT_EQ(mwrig::fsck(card.img), "");
  }
}

}  // namespace
