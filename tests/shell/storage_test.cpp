// The storage commands on the simulated board: sector-media partitions compared with the card
// image, the stores' save and load judged by cmp, and their refusals of unsafe input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ff.h"
#include "shellrig.h"
#include "sm.h"
#include "tools.h"

namespace {

using shelltest::Job;
using shelltest::Result;
using shelltest::run;
using shelltest::Shell;

// A card of the test's own: the sector-media partitions lie over the front of the card.
struct OwnCard {
  // Declared before img, whose initialiser asks it for a path: members are initialised in the
  // order of declaration.
  fstest::TempDir dir;
  std::string img = dir.file("card.img");
  OwnCard() { std::filesystem::copy_file(shelltest::small_card_image(), img); }
};

// The bytes that "sm ws" is expected to write for a pattern name. They repeat after 256, so a
// 512-byte sector holds the run twice: dec starts at 255, reaches 0 at byte 255 and is 255 again
// at byte 256. A name other than dec and zero gives inc.
std::vector<uint8_t> pattern(const char* name, size_t len) {
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i)
    v[i] = std::strcmp(name, "dec") == 0    ? static_cast<uint8_t>(255 - i % 256)
           : std::strcmp(name, "zero") == 0 ? 0
                                            : static_cast<uint8_t>(i % 256);
  return v;
}

void put_file(Shell& sh, const char* path, const std::vector<uint8_t>& data) {
  // The file is written through the firmware's own file system, on a task. A failed ASSERT in the
  // lambda leaves just the lambda, and a failed one out here just put_file; the calling test goes
  // on in both cases.
  ASSERT_TRUE(sh.on_task([&] {
    FF_FILE* f = ff_fopen(path, "w");
    ASSERT_TRUE(f);
    EXPECT_EQ(ff_fwrite(data.data(), 1, static_cast<uint32_t>(data.size()), f), data.size());
    EXPECT_EQ(ff_fclose(f), 0);
  }));
}

TEST(ShellStorage, SectorMediaPatternsLandAtThePartitionsOffset) {
  OwnCard card;
  // Filled in on the firmware's side and kept outside the Shell's scope, because the image is
  // examined after the board is gone.
  uint32_t raw_first = 0, pri_first = 0, dsp_first = 0;
  {
    Shell sh(sim::DEFAULT_CMDLINE, card.img);
    ASSERT_TRUE(sh.booted());
    ASSERT_TRUE(sh.on_task([&] {
      ASSERT_EQ(sm_dev_init(3), 0);
      raw_first = sm_get_part(SM_PART_RAW)->first;
      pri_first = sm_get_part(SM_PART_PRI)->first;
      dsp_first = sm_get_part(SM_PART_DSP)->first;
    }));
    Job job;
    struct Case {
      const char* line;
      const char* out;
      int rc;
    };
    // The lines build on each other: a ws lays down the pattern that the following rs checks.
    // Sector 30 holds zeros but is read as inc; byte 0 is 0 in both, so the first mismatch is byte
    // 1, 0x0 against 0x1. Two sectors from 10239 would also need sector 10240, and that write must
    // fail. The erase of dsp comes last, after the raw patterns are in place.
    const Case cases[] = {
        {"sm ws inc 10 3 raw", "write sector 10 with 3 sectors... \nsuccess\n", 0},
        {"sm rs inc 10 3 raw", "read sector 10 with 3 sectors... \nsuccess\n", 0},
        {"sm ws dec 20 2 raw", "write sector 20 with 2 sectors... \nsuccess\n", 0},
        {"sm rs dec 20 2 raw", "read sector 20 with 2 sectors... \nsuccess\n", 0},
        {"sm ws zero 30 1 raw", "write sector 30 with 1 sectors... \nsuccess\n", 0},
        {"sm rs inc 30 1 raw",
         "read sector 30 with 1 sectors... \nsector 0 byte 1 is 0x0 but should be 0x1\nfailed!\n",
         -1},
        {"sm ws rand 40 1 raw", "write sector 40 with 1 sectors... \nsuccess\n", 0},
        {"sm ws inc 0 1 rom",
         "Usage: ws [bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|raw|stg|prf|cal|all]\n", -1},
        {"sm ws inc 0 0 raw", "invalid argument!\n", -1},
        {"sm ws dump 0 1 raw",
         "Usage: ws [rand|inc|dec|dump] [sector] [sectors] "
         "[bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|raw|stg|prf|cal]\n",
         -1},
        {"sm ws inc 10239 2 raw", "write sector 10239 with 2 sectors... \nwrite error!\n", -3},
        {"sm", "valid command for sm are:\n\tstatus\n\trs\n\tws\n\terase\n", -1},
        {"sm x", "valid command for sm are:\n\tstatus\n\trs\n\tws\n\terase\n", -2},
        {"sm erase", "Usage: erase [bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|raw|stg|prf|cal]\n", -1},
        {"sm erase stg2",
         "Usage: erase [bst|ptb|bld|pba|pri|bak|rmd|rom|dsp|raw|stg|prf|cal|all]\n", -1},
        {"sm erase dsp", "", 0},
    };
    for (const Case& c : cases) {
      const Result r = run(sh, job, c.line);
      EXPECT_EQ(r.rc, c.rc) << c.line << "\n" << r.out;
      EXPECT_EQ(r.out, c.out) << c.line;
    }
    // The card's total follows from the size of small_card_image: 64 MiB / 512 = 131072 sectors.
    const Result st = run(sh, job, "sm status all");
    EXPECT_EQ(st.rc, 0);
    EXPECT_NE(st.out.find("--- SM stg2 partition ---\nssec:\t\t0\nnsec:\t\t0\n\n---- SM SD devie "
                          "----\ntotoal_sectors:\t131072\n"),
              std::string::npos)
        << st.out;
    // Just fragments are compared, since the test wrote nothing to this partition; the second
    // sector's heading shows that the dump went on past sector 0.
    const Result dump = run(sh, job, "sm rs dump 0 2 pri");
    EXPECT_NE(dump.out.find("\tsector 1 (0x1)\n"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find(" 200\t"), std::string::npos);
    // The image file is read directly below, so the card has to be written back and the board gone
    // first.
    sh.unmount();
  }
  // The outside judge: the card image itself, at the partition's byte offset.
  fstest::TempDir dir;
  // The rand sector is left out, because its bytes cannot be worked out here.
  const struct {
    const char* pat;
    uint32_t sector, count;
  } marks[] = {{"inc", 10, 3}, {"dec", 20, 2}, {"zero", 30, 1}};
  for (const auto& m : marks) {
    const std::string want = dir.file(std::string(m.pat) + ".bin");
    const auto bytes = pattern(m.pat, size_t{m.count} * 512);
    ASSERT_TRUE(hosttest::write_file(want, bytes));
    const uint64_t at = (uint64_t{raw_first} + m.sector) * 512;
    // The two numbers after -i are the bytes to skip in each file: the card is compared from the
    // sector's byte offset, the pattern from 0. For inc that is (raw_first + 10) * 512, over 3 *
    // 512 = 1536 bytes.
    EXPECT_EQ(fstest::run("cmp -n " + std::to_string(bytes.size()) + " -i " + std::to_string(at) +
                          ":0 '" + card.img + "' '" + want + "'")
                  .rc,
              0)
        << m.pat;
  }
  // The erased partition is zero; its neighbours kept their bytes (the raw pattern above).
  const auto dsp = fstest::read_bytes(card.img, uint64_t{dsp_first} * 512, 0x200000);
  // 0x200000 bytes are the first 4096 sectors from the start of dsp.
  EXPECT_EQ(dsp, std::vector<uint8_t>(0x200000, 0));
  EXPECT_EQ(fstest::read_bytes(card.img, (uint64_t{raw_first} + 10) * 512, 512),
            pattern("inc", 512));
  (void)pri_first;
}

TEST(ShellStorage, EraseAllClearsEveryPartitionInTurn) {
  OwnCard card;
  uint32_t end = 0;
  {
    Shell sh(sim::DEFAULT_CMDLINE, card.img);
    ASSERT_TRUE(sh.booted());
    ASSERT_TRUE(sh.on_task([&] {
      ASSERT_EQ(sm_dev_init(3), 0);
      // The sector after the last one of raw, so end * 512 is the length in bytes of the area
      // checked below.
      end = sm_get_part(SM_PART_RAW)->first + sm_get_part(SM_PART_RAW)->count;
    }));
    Job job;
    // Patterns go into bst and raw first; without them the zeros found later could have been there
    // before the erase.
    EXPECT_EQ(run(sh, job, "sm ws inc 0 4 bst").rc, 0);
    EXPECT_EQ(run(sh, job, "sm ws dec 100 8 raw").rc, 0);
    const Result r = run(sh, job, "sm erase all");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "");
  }
  // The front partitions, bst to raw, are all zero now.
  const auto front = fstest::read_bytes(card.img, 0, size_t{end} * 512);
  EXPECT_EQ(std::count(front.begin(), front.end(), 0), static_cast<long>(front.size()));
}

TEST(ShellStorage, FirmwareUpdateRefusesAnOverlongDirectory) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  // Each pass adds 9 characters to the first 3, so the loop stops at 3 + 16 * 9 = 147. The message
  // is compared with the whole string, so env->cwd must be able to hold it uncut.
  std::string cwd = "d:\\";
  while (cwd.size() < 140) cwd += "abcdefgh\\";
  std::snprintf(job.env->cwd, sizeof job.env->cwd, "%s", cwd.c_str());
  Result r = run(sh, job, "firmfl prog x.bin");
  EXPECT_EQ(r.rc, -9999);
  EXPECT_EQ(r.out, "cwd '" + cwd + "' is too long!\n");
  // The Job carries its directory into the next run, so the long one has to be replaced before the
  // other refusals are tried.
  std::strcpy(job.env->cwd, "d:\\");
  r = run(sh, job, "firmfl prog");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "Usage: prog [file]\n");
  // The count says 2, but one partition name stands before the file name, so the usage text is
  // expected.
  r = run(sh, job, "firmfl gen 2 bld d:\\out.bin");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out,
            "Usage: gen [number of partition] [bst] [bld] [pri] [rmd] [rom] [dsp] [filename]\n"
            "Ex: gen 3 bld pri dsp d:\\qovboot_kernel_dsp.bin\n");
  // A board without stores reports no objects: the self-test refuses rather than divide.
  r = run(sh, job, "nvd sf pref 100 3");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out,
            "nvd-pref:\tno objects to test\nnvd straightforward failure!\nfailed (-1) ...\n");
  r = run(sh, job, "volcfg set d -fat 64");
  EXPECT_EQ(r.rc, 0) << r.out;
  r = run(sh, job, "volcfg get d");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("FAT cache size : 64\n"), std::string::npos) << r.out;
  // Two files match the pattern, so cleandir is run with more than one to remove.
  put_file(sh, "d:\\a.tmp", {1, 2, 3});
  put_file(sh, "d:\\b.tmp", {4});
  r = run(sh, job, "cleandir d:\\ *.tmp");
  EXPECT_EQ(r.rc, 0) << r.out;
  // Without a pattern the command must print its usage; it does not fall back to the whole
  // directory.
  r = run(sh, job, "cleandir d:\\");
  EXPECT_EQ(r.out, "Usage: cleandir [path] [pattern]\n");
  sh.unmount();
  const std::string vol = shelltest::mtools_volume(shelltest::card_image());
  // The judge is mdir on the host, which reads the image after the unmount; its status 1 means
  // that the name was not found.
  EXPECT_EQ(fstest::run("mdir -b -i " + vol + " ::A.TMP").rc, 1);
}

}  // namespace
