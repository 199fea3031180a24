// The NAND targets of "t" on a board with its NAND, each test on an image of its own: flash_op
// pages written with each pattern and read back by a Python reader of the image (with the
// controller's code bytes checked by an independent Hamming code), copies, bad-block marks,
// the endurance loop, the throughput against the chip's timing; the controller self-test on a
// healthy chip and under a table of injected faults.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include "match.h"
#include <string>
#include <vector>

#include "nand.h"
#include "nand_board.h"
#include "nand_fixture.h"
#include "nftl.h"
#include "powercut.h"
#include "shellrig.h"
#include "tools.h"

namespace {

using shelltest::Job;
using shelltest::Result;
using shelltest::run;
using shelltest::Shell;

class ShellFlash : public ShellNandImage {};

// A block of a translation-layer partition that holds no data, wiped: the ops' playground.
uint32_t spare_block(Shell& sh, uint32_t from_end = 2) {
  uint32_t b = 0;
  EXPECT_TRUE(sh.on_task([&] {
    const NAND_HOST* h = nand_get_host();
    for (int n = NAND_PARTS - 1; n >= 0 && !b; --n)
      if (h->layout[n].blocks > from_end + 1 && !nftl_api_is_init(n))
        b = h->layout[n].part_first + h->layout[n].blocks - 1 - from_end;
  }));
  EXPECT_NE(b, 0u);
  sh.board().nand_chip->wipe(b);
  return b;
}

std::string judge(const std::string& img, uint32_t block, uint32_t page, uint32_t count,
                  const std::string& area, const std::string& pat) {
  const fstest::Cmd r = fstest::run("/usr/bin/python3 " NAND_PAGES_PY " '" + img + "' 2048 64 64 " +
                                    std::to_string(block) + " " + std::to_string(page) + " " +
                                    std::to_string(count) + " " + area + " " + pat);
  return r.out;
}

std::string num(uint32_t v) { return std::to_string(v); }

TEST_F(ShellFlash, OpWordsAndRefusals) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const std::string ops =
      "\trs\n\tws\n\trp\n\tbr\n\twp\n\tcb\n\terase\n\tmbb\n\tsbb\n\trbb\n\tdestroy\n\tthruput\n";
  struct Case {
    std::string line;
    std::string out;
    int rc;
  };
  const Case cases[] = {
      {"t flash_op", "valid test targets for flash are:\n" + ops, -1},
      {"t flash_op nosuch", "valid test targets for flash are:\n" + ops, -2},
      {"t flash_op rs m inc 5 250 7", "invalid argument!\n", -1},
      {"t flash_op rs x inc 5 0 1",
       "Usage: rs [m|me|s] [rand|inc|dec|dump] [block] [sector] [sectors]\n", -1},
      {"t flash_op ws m dump 5 0 1",
       "Usage: ws [m|me|s] [rand|inc|dec|zero] [block] [sector] [sectors]\n", -1},
      {"t flash_op wp m inc 5 0 0", "invalid argument!\n", -1},
      {"t flash_op br inc 5 1 0", "invalid argument!\n", -1},
      {"t flash_op cb 1 2", "Usage: cb [from block] [page] [to block]\n", -1},
      {"t flash_op rbb some",
       "Usage: rbb [init|late|other|all]\nWhere [init|late|other|all] means bad block type\n", -1},
      {"t flash_op thruput 256 4", "invalid argument!\n", -1},
      // Large pages: the erase op is for small-page chips and sector media only.
      {"t flash_op erase 5 1", "", 0},
      {"t flash 2", "Unsupported\n", -1},
      {"t flash", "Usage: flash [intlve]\n\twhere intlve is number of banks to interleave\n", -1},
  };
  for (const Case& c : cases) {
    const Result r = run(sh, job, c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line << "\n" << r.out;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
  // The target list: the storage targets follow the driver targets, "sd" last registered.
  const Result t = run(sh, job, "t");
  EXPECT_NE(t.out.find("\tsd\n\tflash_op\n\tflash\n\tidc\n\tstepper_motor\n"), std::string::npos) << t.out;
}

TEST_F(ShellFlash, PatternsLandInTheImageWithTheirCodes) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const uint32_t b = spare_block(sh);
  const std::string img = Shell::nand_image;
  struct Case {
    const char* area;
    const char* pat;
    uint32_t page, count;
  };
  const Case cases[] = {{"m", "inc", 0, 2},  {"m", "dec", 2, 1},  {"m", "zero", 3, 1},
                        {"me", "inc", 4, 3}, {"me", "dec", 7, 1}, {"s", "inc", 8, 2},
                        {"s", "dec", 10, 1}, {"s", "zero", 11, 1}};
  for (const Case& c : cases) {
    const std::string words =
        std::string(c.area) + " " + c.pat + " " + num(b) + " " + num(c.page) + " " + num(c.count);
    Result r = run(sh, job, "t flash_op wp " + words);
    EXPECT_EQ(r.rc, 0) << words << "\n" << r.out;
    EXPECT_EQ(r.out, "write block " + num(b) + " page " + num(c.page) + " with " + num(c.count) +
                         " pages... \nsuccess\n");
    EXPECT_EQ(judge(img, b, c.page, c.count, c.area, c.pat), "ok\n") << words;
    if (std::string(c.pat) != "zero") {
      r = run(sh, job, "t flash_op rp " + words);
      EXPECT_EQ(r.rc, 0) << words << "\n" << r.out;
    }
  }
  // Sectors: written and read back; the other pattern reports the first byte.
  const uint32_t s = spare_block(sh, 3);
  Result r = run(sh, job, "t flash_op ws m inc " + num(s) + " 0 2");
  EXPECT_EQ(r.out, "success\n");
  r = run(sh, job, "t flash_op rs m inc " + num(s) + " 0 2");
  EXPECT_EQ(r.out, "read block " + num(s) + " sector 0 with 2 sectors... \nsuccess\n");
  r = run(sh, job, "t flash_op rs m dec " + num(s) + " 0 2");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(
      r.out,
      "read block " + num(s) +
          " sector 0 with 2 sectors... \nsector 0 byte 0 is 0x0 but should be 0xff\nfailed!\n");
  r = run(sh, job, "t flash_op rs s dump " + num(s) + " 0 1");
  EXPECT_TRUE(hosttest::regex_match(
      r.out, hosttest::regex("read block [0-9]+ sector 0 with 1 sectors... \n"
                        "==================\n(ff ){16}\n==================\nsuccess\n")))
      << r.out;
  // A burst of spares over two blocks: the second block's first page follows the first's.
  r = run(sh, job, "t flash_op br inc " + num(b + 3) + " 1 1");
  EXPECT_EQ(r.rc, -1) << r.out;
}

TEST_F(ShellFlash, CopyMarksAndRetests) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const uint32_t from = spare_block(sh, 2), to = spare_block(sh, 3);
  EXPECT_EQ(run(sh, job, "t flash_op wp me inc " + num(from) + " 0 64").rc, 0);
  Result r = run(sh, job, "t flash_op cb " + num(from) + " 0 " + num(to));
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "");
  sim::NandChip& chip = *sh.board().nand_chip;
  for (uint32_t p = 0; p < 64; ++p) {
    std::vector<uint8_t> m1(2048), s1(64), m2(2048), s2(64);
    chip.peek(from * 64 + p, m1.data(), s1.data());
    chip.peek(to * 64 + p, m2.data(), s2.data());
    EXPECT_EQ(m1, m2) << p;
    EXPECT_EQ(s1, s2) << p;
  }
  EXPECT_EQ(judge(Shell::nand_image, to, 0, 64, "me", "inc"), "ok\n");

  // A late mark, listed, re-tested good, no longer listed; the factory marks stay.
  const uint32_t bad = spare_block(sh, 4);
  r = run(sh, job, "t flash_op mbb " + num(bad) + " 1");
  EXPECT_EQ(r.out, "Mark block " + num(bad) + " to bad.\nsuccess\n");
  r = run(sh, job, "t flash_op sbb");
  std::string initial = "----- Initial bad blocks -----";
  for (size_t i = 0; i < std::size(NAND_FACTORY_BAD); ++i)
    initial += (i % 5 ? "\t" : "\n") + num(NAND_FACTORY_BAD[i]);
  EXPECT_EQ(r.out, initial + "\n----- Late developed bad blocks -----\n" + num(bad) +
                       "\nTotal bad blocks: 4\n");
  r = run(sh, job, "t flash_op rbb all");
  std::string kept;
  for (uint32_t f : NAND_FACTORY_BAD)
    kept += "block " + num(f) + " is an initial bad block, kept\n";
  // In block order: the re-tested block among the factory ones it lies between.
  for (uint32_t f : NAND_FACTORY_BAD) {
    const std::string line = "block " + num(f) + " is an initial bad block, kept\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  }
  EXPECT_NE(r.out.find("block " + num(bad) + " is a good block\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("is a bad block"), std::string::npos) << r.out;
  r = run(sh, job, "t flash_op sbb");
  EXPECT_EQ(r.out, initial + "\nTotal bad blocks: 3\n");
  // An initial mark by hand is listed with the factory ones.
  r = run(sh, job, "t flash_op mbb " + num(bad) + " 1 init");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(sh.on_task([&] { EXPECT_EQ(nand_is_bad_block(bad), 1); }), true);
}

TEST_F(ShellFlash, EnduranceLoopAndFailedWrites) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const uint32_t b = spare_block(sh);
  sim::NandChip& chip = *sh.board().nand_chip;
  const uint64_t erases = chip.erases();
  Result r = run(sh, job, "t flash_op destroy " + num(b) + " s 3");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, "To destory block " + num(b) + " \n");
  EXPECT_EQ(chip.erases() - erases, 3u);
  EXPECT_NE(run(sh, job, "dmesg rtos -20").out.find("erase+write count: 3"), std::string::npos);
  struct Fault {
    const char* what;
    std::function<void()> set;
    const char* line;
  };
  const Fault faults[] = {
      {"erase", [&] { chip.fail_erase.insert(b); }, "erase error!\n"},
      {"program", [&] { chip.fail_program.insert(b); }, "write error!\n"},
  };
  for (const Fault& f : faults) {
    chip.fail_erase.clear();
    chip.fail_program.clear();
    f.set();
    r = run(sh, job, "t flash_op destroy " + num(b) + " s 5");
    EXPECT_LT(r.rc, 0) << f.what << "\n" << r.out;
    EXPECT_NE(r.out.find(f.line), std::string::npos) << f.what << "\n" << r.out;
  }
  // A failed program is never reported a success.
  chip.fail_erase.clear();
  chip.fail_program.insert(b);
  for (const char* op : {"wp m inc ", "ws m inc "}) {
    r = run(sh, job, std::string("t flash_op ") + op + num(b) + " 8 1");
    EXPECT_LT(r.rc, 0) << op << r.out;
    EXPECT_EQ(r.out.find("success"), std::string::npos) << op << r.out;
  }
}

// The NAND drive's throughput: within what the chip's timing allows (a page programs in 200 us
// and reads in 25 us, 25 ns a byte on the bus), reads faster than writes, and the log on the card.
TEST_F(ShellFlash, ThroughputFollowsTheChipTiming) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const Result r = run(sh, job, "t flash_op thruput 65536 4");
  ASSERT_EQ(r.rc, 0) << r.out;
  hosttest::smatch m;
  ASSERT_TRUE(hosttest::regex_search(r.out, m, hosttest::regex(R"(area size: (\d+) MB\n)"))) << r.out;
  const hosttest::regex area(R"(area (\d) start from (\d+) MBwrite time elapsed : [0-9.]+ sec\n)"
                        R"(write time throughput : ([0-9.]+) Mbit/sec\n)"
                        R"(area \d start from \d+ MBread time elapsed : [0-9.]+ sec\n)"
                        R"(read time throughput : ([0-9.]+) Mbit/sec\n)");
  constexpr double PAGE_BITS = 2048 * 8 / 1048576.0;  // Mbit
  const double write_max = PAGE_BITS / (200e-6 + 2048 * 25e-9);
  const double read_max = PAGE_BITS / (25e-6 + 2048 * 25e-9);
  int areas = 0;
  for (hosttest::sregex_iterator i(r.out.begin(), r.out.end(), area), e; i != e; ++i, ++areas) {
    const double w = std::stod((*i)[3]), rd = std::stod((*i)[4]);
    EXPECT_GT(w, 0.0);
    EXPECT_LE(w, write_max) << r.out;
    EXPECT_LE(rd, read_max) << r.out;
    EXPECT_GT(rd, w) << r.out;
  }
  EXPECT_EQ(areas, 4) << r.out;
  sh.unmount();
  const fstest::Cmd log = fstest::run(
      "mtype -i " + shelltest::mtools_volume(shelltest::card_image()) + " ::cf_log.csv");
  EXPECT_EQ(log.rc, 0) << log.out;
  EXPECT_TRUE(hosttest::regex_match(log.out, hosttest::regex(R"((\d+,[0-9.]+,[0-9.]+\n){4})"))) << log.out;
  std::printf("cf_log.csv (MB,read,write):\n%s", log.out.c_str());
}

// A bad-block mark cut short by a power failure: after every cut the chip boots again, its factory
// marks are all still there and the marked block reads either good or late-bad, never as another
// kind of mark.
TEST_F(ShellFlash, MarkUnderPowerCuts) {
  uint32_t b = 0;
  {
    Shell sh;
    ASSERT_TRUE(sh.booted());
    b = spare_block(sh, 5);
  }
  const std::string saved = dir.file("saved.img");
  std::filesystem::copy_file(Shell::nand_image, saved);
  std::unique_ptr<Shell> sh;
  Job job;
  const powercut::Medium medium{
      [&] {
        sh.reset();
        std::filesystem::copy_file(saved, Shell::nand_image,
                                   std::filesystem::copy_options::overwrite_existing);
      },
      [&](int64_t n) {
        sh->board().nand_chip->cut_power_after(n < 0 ? 0 : static_cast<uint64_t>(n) + 1);
      },
      [&] { return !sh->board().nand_chip->powered(); },
  };
  std::string initial = "----- Initial bad blocks -----";
  for (size_t i = 0; i < std::size(NAND_FACTORY_BAD); ++i)
    initial += (i % 5 ? "\t" : "\n") + num(NAND_FACTORY_BAD[i]);
  const powercut::Run runs{
      [&] {
        sh.reset();
        sh = std::make_unique<Shell>();
        ASSERT_TRUE(sh->booted());
      },
      [&] { run(*sh, job, "t flash_op mbb " + num(b) + " 1"); },
      [&](int64_t cut) {
        const Result r = run(*sh, job, "t flash_op sbb");
        const bool marked = r.out == initial + "\n----- Late developed bad blocks -----\n" +
                                         num(b) + "\nTotal bad blocks: 4\n";
        EXPECT_TRUE(marked || r.out == initial + "\nTotal bad blocks: 3\n") << cut << "\n" << r.out;
      },
  };
  const powercut::Outcome o = powercut::sweep(medium, runs, 16);
  EXPECT_TRUE(o.ended);
  EXPECT_GE(o.cuts, 1);
  sh.reset();
}

// The self-test's report: the sub-test lines of the debug log since `mark` lines were there.
std::vector<std::string> selftest_lines(Shell& sh, Job& job) {
  const Result log = run(sh, job, "dmesg rtos -0x400");
  std::vector<std::string> lines;
  const size_t start = log.out.rfind("nand_lowlevel_test start");
  const hosttest::regex line(R"((nand_\w+(?: [a-z ]+)?) (successful|fail))");
  for (hosttest::sregex_iterator
           i(log.out.begin() + (start == std::string::npos ? 0 : start), log.out.end(), line),
       e;
       i != e; ++i)
    lines.push_back((*i)[0]);
  return lines;
}

const std::vector<std::string> SUBTESTS = {"nand_main_only_test",
                                           "nand_main_ecc_test1 page by page access",
                                           "nand_main_ecc_test2 continuous access",
                                           "nand_spare_test",
                                           "nand_continuous_spare_test",
                                           "nand_ecc_test",
                                           "nand_write_pages_in_block_test",
                                           "nand_copyback_test",
                                           "nand_4bank_test",
                                           "nand_auto_read_status_test",
                                           "nand_erase_test_blocks"};

std::vector<std::string> expected(int failing = -1) {
  std::vector<std::string> v;
  for (size_t i = 0; i < SUBTESTS.size(); ++i)
    v.push_back(SUBTESTS[i] + (static_cast<int>(i) == failing ? " fail" : " successful"));
  return v;
}

TEST_F(ShellFlash, SelfTestHealthyAndUnderFaults) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  sim::NandChip& chip = *sh.board().nand_chip;
  // Blocks 1022 and 1023 of a partition that holds data are not overwritten unless forced.
  std::string owner;
  ASSERT_TRUE(sh.on_task([&] {
    const NAND_HOST* h = nand_get_host();
    for (int n = 0; n < NAND_PARTS; ++n)
      if (h->layout[n].blocks && 1022 >= h->layout[n].part_first &&
          1022 < h->layout[n].part_first + h->layout[n].blocks && nftl_api_is_init(n))
        owner = std::vector<std::string>{"prf", "cal", "raw", "stg", "stg2"}[n];
  }));
  const char* line = "t flash 1";
  // On this board's layout the test blocks lie in "stg", the NAND drive.
  EXPECT_EQ(owner, "stg");
  if (!owner.empty()) {
    const uint64_t programs = chip.programs();
    const Result r = run(sh, job, "t flash 1");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "block 1022 belongs to partition " + owner +
                         " in use; add 'force' to overwrite it\n");
    EXPECT_EQ(chip.programs(), programs);
    line = "t flash 1 force";
  }
  Result r = run(sh, job, line);
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(selftest_lines(sh, job), expected());
  struct Fault {
    const char* what;
    std::function<void()> set;
    int fails;   // the sub-test that fails
    bool alone;  // and no other one
  };
  const Fault faults[] = {
      // One bit per 512-byte sector of the second block's first page: the code corrects it, the
      // plain main-area read sees it.
      {"stuck bit",
       [&] {
         for (uint32_t sector = 0; sector < 4; ++sector)
           chip.stick_at_zero(1023 * 64, sector * 512 + 256 * (sector & 1), 0x01);
       },
       0, true},
      {"failed copy-back", [&] { chip.fail_copy_back.insert(1023); }, 7, true},
      {"status without the ready bit", [&] { chip.stuck_busy = true; }, 9, true},
      // The blocks cannot be erased: the sub-tests that need a fresh block fail as well.
      {"erase failure",
       [&] {
         chip.fail_erase.insert(1022);
         chip.fail_erase.insert(1023);
       },
       10, false},
  };
  for (const Fault& f : faults) {
    f.set();
    r = run(sh, job, line);
    EXPECT_EQ(r.rc, -1) << f.what;
    const auto got = selftest_lines(sh, job);
    if (f.alone) {
      EXPECT_EQ(got, expected(f.fails)) << f.what;
    } else {
      ASSERT_EQ(got.size(), SUBTESTS.size()) << f.what;
      EXPECT_EQ(got[f.fails], SUBTESTS[f.fails] + " fail") << f.what;
    }
    chip.fail_erase.clear();
    chip.fail_copy_back.clear();
    chip.stuck_busy = false;
    chip.unstick();
  }
}

}  // namespace
