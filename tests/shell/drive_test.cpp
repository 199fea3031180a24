// The drive and volume commands on the card, judged by fsck.fat, minfo and dosfslabel.
#include <gtest/gtest.h>

#include <filesystem>
#include "match.h"
#include <string>

#include "shellrig.h"
#include "sim/scenario.h"
#include "tools.h"

namespace {

using shelltest::Job;
using shelltest::Result;
using shelltest::Shell;
using shelltest::run;

// Copies everything from the partition's start to the end of the image into part.img in the
// caller's directory. dosfslabel and file expect a volume at byte 0, not a whole card with a
// partition table in front.
std::string partition_copy(const fstest::TempDir& dir) {
  const std::string& img = shelltest::card_image();
  const std::string part = dir.file("part.img");
  const uint64_t start = shelltest::partition_offset(img);
  fstest::extract(img, start, std::filesystem::file_size(img) - start, part);
  return part;
}

// The typed label has 19 letters and a FAT label holds 11, so "DASHCAMLABELTOOLONG" has to come
// back as "DASHCAMLABE", both from "vol d" and from dosfslabel.
TEST(ShellDrives, FormatAndLabelTheCard) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  Result r = run(sh, job, "format d FAT32");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "format successful!\n");
  r = run(sh, job, "vol d DASHCAMLABELTOOLONG");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "volume on d drive changed\n");
  r = run(sh, job, "vol d");
  EXPECT_EQ(r.rc, 0) << r.out;
  // rfind from position 0 can match at the very start alone, so this is a prefix test; the lines
  // after the label are checked separately.
  EXPECT_EQ(r.out.rfind("volume: DASHCAMLABE\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("bytes per sector: 512\n"), std::string::npos) << r.out;
  // The checks from here on read the image file on the host, so the volume is given up first.
  sh.unmount();
  // A fresh format leaves the free-cluster hint unknown (a legal value that fsck.fat notes);
  // anything else is a fault.
  std::string fsck = shelltest::fsck_card(shelltest::card_image());
  const size_t hint = fsck.find("Free cluster summary uninitialized");
  // Cuts from the hint's text through the end of its line. Another complaint, or text ahead of the
  // hint, stays in and fails the comparison.
  if (hint != std::string::npos) fsck.erase(hint, fsck.find('\n', hint) + 1 - hint);
  EXPECT_EQ(fsck, "");
  fstest::TempDir dir;
  const std::string part = partition_copy(dir);
  const auto info = fstest::minfo(part);
  EXPECT_EQ(fstest::minfo_num(info, "sector size"), 512u);
  EXPECT_NE(fstest::must("file -s '" + part + "'").find("FAT (32 bit)"), std::string::npos);
  EXPECT_EQ(fstest::must("dosfslabel '" + part + "' 2>/dev/null"), "DASHCAMLABE\n");
}

// A null out leaves the text unchecked; the row then tests the return code alone.
struct Case {
  const char* line;
  const char* out;
  int rc;
};

// Macros, because adjacent string literals join at compile time, in the table as well as in front
// of the raw regex below. The heading holds no regex metacharacters, so it matches itself there.
#define IOERR_HEAD "time\terror code\tmessage\n==============================================\n"
#define IOERR_ZERO "00\t0(0x00000000)\t\n"

// The rows share one board and run in order: "ramdisk setup 1024" has to come before the status
// queries, in the table and after the loop.
TEST(ShellDrives, DrivesFfucRamdiskAndBadInput) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const Case cases[] = {
      {"format", "usage: format [drive] [param]\n\t[param]: FAT12|FAT16|FAT32|UDF|udf|MS_FULL|"
                 "MS_QUICKll1|ll2|ll3|DVD-RAM|DVD-SINGLE|DVD-MULTI,SPC=<num>,BS=<num>\n", -1},
      {"format q", "media unavailable!\n", -2},
      {"vol", "Usage: vol [drive] [name]\n", -1},
      {"vol dd", "Usage: vol [drive] [name]\n", -1},
      {"vol q", "drive q volume is not ready!\n", -2},
      {"ffuc set sometimes", nullptr, -1},
      {"ffuc set always", "", 0},
      {"ffuc get", nullptr, 0},
      {"ffuc x y z w", nullptr, -1},
      {"ioerr", "usage: ioerr [drive]\n", -1},
      {"ioerr dd", "usage: ioerr [drive]\n", -1},
      {"ioerr q",
       "media unavailable!\nerror list unavailable!\n" IOERR_HEAD IOERR_ZERO IOERR_ZERO IOERR_ZERO
       IOERR_ZERO IOERR_ZERO, 0},
      {"ramdisk", nullptr, -1},
      {"ramdisk frob", nullptr, -2},
      {"ramdisk setup 1024", "", 0},
      {"ramdisk status", nullptr, 0},
  };
  for (const Case& c : cases) {
    const Result r = run(sh, job, c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line << "\n" << r.out;
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << c.line;
    }
  }
  // The size set in the table reads back as 1024 KB, which is 2048 sectors of 512 bytes.
  const Result st = run(sh, job, "ramdisk status");
  EXPECT_NE(st.out.find("size:\t\t1024 KB\nbs:\t\t512 Bytes\nns:\t\t2048 sectors\n"), std::string::npos)
      << st.out;
  // Five rows again, here with whatever the card recorded: a decimal code that may be negative,
  // the eight hex digits, and a message that may be empty.
  const Result io = run(sh, job, "ioerr D");
  EXPECT_EQ(io.rc, 0);
  EXPECT_TRUE(hosttest::regex_match(
      io.out, hosttest::regex(IOERR_HEAD R"((\d+\t-?\d+\(0x[0-9a-f]{8}\)\t[^\n]*\n){5})")))
      << io.out;
  const Result d = run(sh, job, "drives");
  EXPECT_EQ(d.rc, 0);
  EXPECT_NE(d.out.find(" drives present in system\n"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("drive 'D' - "), std::string::npos) << d.out;
  const Result f = run(sh, job, "ffuc");
  EXPECT_NE(f.out.find(": none\n"), std::string::npos) << f.out;
}

// One word can fail with several codes, one for each cause: "reinit" gives -51 with no card in the
// slot, -50 without a status and -60 without its argument. "iostat_enable" in the table has to run
// before the "iostat" further down.
TEST(ShellDrives, CardManagerOperations) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const Case cases[] = {
      {"cardmgr d insert", "card already present!\n", -21},
      {"cardmgr q info", "cannot get status!\n", -10},
      // A: is the NAND's media, registered without its translation layer: no card to set up.
      {"cardmgr a reinit 25000", "no card in slot!\n", -51},
      {"cardmgr c reinit ide_pio5", "cannot get status!\n", -50},
      {"cardmgr d reinit 25000", "", 0},
      {"cardmgr d reinit", nullptr, -60},
      {"cardmgr d iostat_enable", "IO statistics enabled\n", 0},
      {"cardmgr switch sd2", "failed!\n", -1},
      {"cardmgr switch", nullptr, -1},
      {"cardmgr d nosuch", nullptr, -2},
      {"cardmgr d udf", "Unsupported!\n", -1},
      {"cardmgr d debou thresh 0x20", "set debou threshold to 32 ms\n", 0},
      {"cardmgr d debou", nullptr, -1},
      {"cardmgr", nullptr, -1},
      {"cardmgr d get_susp_act", nullptr, 0},
  };
  for (const Case& c : cases) {
    const Result r = run(sh, job, c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line << "\n" << r.out;
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << c.line;
    }
  }
  const Result info = run(sh, job, "cardmgr D info");
  EXPECT_EQ(info.rc, 0);
  EXPECT_EQ(info.out.rfind("slot 'd' info\npresent:\tyes\ntype:\t\t", 0), 0u) << info.out;
  EXPECT_NE(info.out.find("format:\t\tFAT32"), std::string::npos) << info.out;
  // Some reading for the statistics, then the histogram at the default scale.
  run(sh, job, "ls");
  const Result io = run(sh, job, "cardmgr d iostat 0");
  EXPECT_EQ(io.rc, 0) << io.out;
  EXPECT_EQ(io.out.rfind("Read diagram:\n-----------------------------------\n", 0), 0u) << io.out;
  EXPECT_NE(io.out.find("bytes read: "), std::string::npos) << io.out;
  EXPECT_NE(io.out.find("Write throughput: "), std::string::npos) << io.out;

  (*sim::Scenario::handler("sd-remove"))(sh.board(), "0");
  // Simulated time has to pass before the removal is noticed. After that "info" still succeeds and
  // reports the empty slot, while "sync" fails.
  sh.run_for(500 * sim::NS_PER_MS);
  const Result gone = run(sh, job, "cardmgr d info");
  EXPECT_EQ(gone.rc, 0);
  EXPECT_EQ(gone.out, "slot 'd' info\npresent:\tno\n");
  const Result sync = run(sh, job, "cardmgr d sync");
  EXPECT_EQ(sync.rc, -31);
  EXPECT_EQ(sync.out, "no card in slot!\n");
}

}  // namespace
