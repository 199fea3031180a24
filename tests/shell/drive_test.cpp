// The drive and volume commands on the card, judged by fsck.fat, minfo and dosfslabel.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shellrig.h"
#include "tools.h"

namespace {

using shelltest::Job;
using shelltest::Result;
using shelltest::Shell;
using shelltest::run;

std::string partition_copy(const fstest::TempDir& dir) {
  const std::string& img = shelltest::card_image();
  const std::string part = dir.file("part.img");
  const uint64_t start = shelltest::partition_offset(img);
  fstest::extract(img, start, std::filesystem::file_size(img) - start, part);
  return part;
}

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
  EXPECT_EQ(r.out.rfind("volume: DASHCAMLABE\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("bytes per sector: 512\n"), std::string::npos) << r.out;
  sh.unmount();
  // A fresh format leaves the free-cluster hint unknown (a legal value that fsck.fat notes);
  // anything else is a fault.
  std::string fsck = shelltest::fsck_card(shelltest::card_image());
  const size_t hint = fsck.find("Free cluster summary uninitialized");
  if (hint != std::string::npos) fsck.erase(hint, fsck.find('\n', hint) + 1 - hint);
  EXPECT_EQ(fsck, "");
  fstest::TempDir dir;
  const std::string part = partition_copy(dir);
  const auto info = fstest::minfo(part);
  EXPECT_EQ(fstest::minfo_num(info, "sector size"), 512u);
  EXPECT_NE(fstest::must("file -s '" + part + "'").find("FAT (32 bit)"), std::string::npos);
  EXPECT_EQ(fstest::must("dosfslabel '" + part + "' 2>/dev/null"), "DASHCAMLABE\n");
}

struct Case {
  const char* line;
  const char* out;
  int rc;
};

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
  const Result st = run(sh, job, "ramdisk status");
  EXPECT_NE(st.out.find("size:\t\t1024 KB\nbs:\t\t512 Bytes\nns:\t\t2048 sectors\n"), std::string::npos)
      << st.out;
  const Result d = run(sh, job, "drives");
  EXPECT_EQ(d.rc, 0);
  EXPECT_NE(d.out.find(" drives present in system\n"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("drive 'D' - "), std::string::npos) << d.out;
  const Result f = run(sh, job, "ffuc");
  EXPECT_NE(f.out.find(": none\n"), std::string::npos) << f.out;
}

}  // namespace
