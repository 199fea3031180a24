// The memory, clock and board commands on the full image: memory words and registers, the
// caches, the clock and alarm, digests judged by md5sum, boot programs written onto the card
// and judged by fsck.fat, the core clock and the DRAM delay lines, and the board's restarts,
// power-off and data abort as the cardv program's runs end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include "match.h"
#include <string>
#include <vector>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/io.h"
#include "arch/le.h"
#include "arch/memmap.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "judge.h"
#include "kernel.h"
#include "powercut.h"
#include "shellrig.h"
#include "tools.h"
#include "ucode/ucode_gen.h"

namespace {

using shelltest::Job;
using shelltest::Result;
using shelltest::Shell;
using shelltest::run;

struct Case {
  const char* line;
  const char* out;  // null: not compared
  int rc;
};

// Runs the lines in order on one Job, and later lines may rely on what earlier ones set. A
// mismatch is reported with its line, and the rest still run.
void expect_cases(Shell& sh, Job& job, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Result r = run(sh, job, c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line << "\n" << r.out;
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << c.line;
    }
  }
}

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Worked out anew on each call, because the mkboot tests move the partition of this shared card
// and a stored offset would go stale.
std::string mtools_arg() { return shelltest::mtools_volume(shelltest::card_image()); }

// A host file of the given bytes put on the card's root.
void put(const fstest::TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string f = dir.file(name);
  // The unnamed stream is closed at the end of this statement, so the file is complete before
  // mcopy reads it.
  std::ofstream(f, std::ios::binary) << bytes;
  // This writes to the image behind the firmware's back, so the tests call put before they boot a
  // Shell; a mounted volume would not learn of the change. With -o an existing file of that name
  // is replaced without a question.
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mtools_arg() + " '" + f + "' '::" + name + "'");
}

// The same n and seed give the same bytes, so an expected program can be rebuilt from its two
// numbers. The seed runs modulo 2^32, and each byte is taken from bits 16 to 23, as the lowest
// bits of such a generator repeat after a few steps.
std::string pseudo_random(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// The register is read on a firmware task, in the state that the commands change. If the task does
// not end, the result is 0.
uint32_t cp15_control(Shell& sh) {
  uint32_t cr = 0;
  sh.on_task([&] { cr = arch_cp15_read(1, 0, 0); });
  return cr;
}

// ---- the cardv program: runs whose end is the judge ----


fstest::Cmd cardv(const fstest::TempDir& dir, const std::string& lines, const std::string& extra = "") {
  const std::string in = dir.file("in.txt");
  std::ofstream(in, std::ios::binary) << lines;
  // The program runs as a process of its own, because a reset, a power-off or an abort is judged
  // by how it ends and by what it prints. 2>&1 puts its error output into the same text. Unlike
  // the results of run, this output keeps its carriage returns, hence the "\r\n" in the checks.
  return fstest::run(std::string(CARDV_BINARY) + " --console-input '" + in + "' --card '" +
                     shelltest::card_image() + "',speed=instant" + hosttest::own_nand_option() + extra + " 2>&1");
}

// ---- memory words ----

TEST(ShellSystem, MemoryWordsAndRegisters) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const Result cfg = run(sh, job, "dramcfg");
  ASSERT_EQ(cfg.rc, 0);
  // The first dramcfg line ends in the register's value, and readl on the register's address must
  // show the same number. Comparing the two commands avoids a fixed value here.
  const std::string first = cfg.out.substr(0, cfg.out.find('\n'));
  ASSERT_EQ(first.rfind("DRAM_CFG:     0x", 0), 0u) << cfg.out;
  EXPECT_EQ(std::count(cfg.out.begin(), cfg.out.end(), '\n'), 7) << cfg.out;
  EXPECT_EQ(run(sh, job, "readl 0x60004000").out, first.substr(first.find("0x")) + "\n");
  // The words at 0xc2000000 show the byte order. From 0xffffffff, writeb keeps just the low byte
  // of 0x1234 and gives 0xffffff34; writew at offset 2 replaces the upper half and gives
  // 0xabcdff34. At the end, a request for 100 MHz is answered with 216 MHz, the frequency the DRAM
  // keeps.
  expect_cases(sh, job, {
      {"writel 0xc2000000 0xffffffff", "", 0},
      {"writeb 0xc2000000 0x1234", "", 0},
      {"readb 0xc2000000", "0x34\n", 0},
      {"readl 0xc2000000", "0xffffff34\n", 0},
      {"writew 0xc2000002 0xabcd", "", 0},
      {"readw 0xc2000002", "0xabcd\n", 0},
      {"readl 0xc2000000", "0xabcdff34\n", 0},
      // The reload register of the third hardware timer, which nothing uses.
      {"writel 0x7000b024 0x12345678", "", 0},
      {"readl 0x7000b024", "0x12345678\n", 0},
      {"readl", "Usage: readl <addr>\n", -1},
      {"readb 1 2", "Usage: readb <addr>\n", -1},
      {"writew 0xc2000000", "Usage: writew <addr> <val>\n", -1},
      {"eeprom", "EEPROM does not support on this platform!\n", -1},
      {"pref", "", 0},
      {"dramfreq 1 2", "Usage: dramfreq [freq]\n", -1},
      {"dramfreq 100000000", "dram freq: 216000000\n", 0},
      {"idspfreq", "idsp freq: 216000000\n", 0},
  });
}

TEST(ShellSystem, AnAddressNoBlockAnswersEndsInTheDataAbort) {
  fstest::TempDir dir;
  // The echo after the read shows whether the shell went on; --until bounds the run in case the
  // processor does not halt.
  const fstest::Cmd r = cardv(dir, "readl 0x50000000\necho not reached\n", " --until 30s");
  EXPECT_EQ(r.rc, 1) << r.out;
  EXPECT_TRUE(has(r.out, "the processor halted")) << r.out;
  EXPECT_FALSE(has(r.out, "not reached\r\n")) << r.out;
  EXPECT_FALSE(has(r.out, "bus error")) << r.out;
  EXPECT_TRUE(has(r.out, "--- ARM ABORT EXCEPTION ---")) << r.out;
}

// ---- caches ----

TEST(ShellSystem, CachesSwitchAndReadBack) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  struct CpuCase {
    const char* line;
    int rc;
    uint32_t bit;  // the control bit the line sets or clears
    bool on;
  };
  // Mixed case must be accepted. Each cache is switched off and then on again, so the loop ends
  // with both on.
  const CpuCase cases[] = {
      {"cpu DCACHE Off", 0, 1u << 2, false}, {"cpu dcache ON", 0, 1u << 2, true},
      {"cpu icache off", 0, 1u << 12, false}, {"cpu icache on", 0, 1u << 12, true},
  };
  for (const CpuCase& c : cases) {
    EXPECT_EQ(run(sh, job, c.line).rc, c.rc) << c.line;
    // The register is checked first and the command's own report after it, so a report that just
    // repeats the request is not enough to pass.
    EXPECT_EQ((cp15_control(sh) & c.bit) != 0, c.on) << c.line;
    const Result shown = run(sh, job, "cpu");
    const std::string which = c.bit == (1u << 2) ? "dcache" : "icache";
    EXPECT_TRUE(has(shown.out, which + " = " + (c.on ? "on" : "off"))) << shown.out;
  }
  // The refused lines must leave the whole control word as it was, not just the two cache bits.
  const uint32_t before = cp15_control(sh);
  const char* usage = "Usage: cpu [icache|dcache] [on|off]\n";
  // The status tells the mistakes apart: -2 for an unknown cache, -3 for an unknown state, -1 for
  // a wrong number of words.
  expect_cases(sh, job, {{"cpu cache on", usage, -2}, {"cpu icache maybe", usage, -3},
                         {"cpu icache", usage, -1}, {"cpu a b c", usage, -1}});
  EXPECT_EQ(cp15_control(sh), before);
}

// ---- clock and alarm ----

TEST(ShellSystem, DateSetShownAlarmAndMalformedDates) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const std::string usage =
      "Usage: date [-s YYYY/MM/DD HH:MM:SS]\nUsage: date [-set_alarm YYYY/MM/DD HH:MM:SS]\n"
      "Usage: date [-get_alarm]\nUsage: date [-clr_alarm]\n";
  // The order matters: date must show the second that was just set, and the alarm is set, shown
  // and cleared in turn. With -h first, the usage is printed even though a valid -s follows.
  expect_cases(sh, job, {
      {"date -s 2011/03/05 07:08:09", "", 0},
      {"date", "Sat Mar 05 07:08:09 2011\n", 0},
      {"date -x", usage.c_str(), 0},
      {"date -h -s 2011/03/05 07:08:09", usage.c_str(), 0},
      {"date -set_alarm 2011/03/06 08:00:00", "", 0},
      {"date -get_alarm", "Sun Mar 06 08:00:00 2011\n", 0},
      {"date -clr_alarm", "", 0},
  });
  EXPECT_FALSE(has(run(sh, job, "date -get_alarm").out, "Mar 06 08:00:00")) << "alarm kept";
  // Each is refused whole; the clock goes on from the date set above.
  for (const char* bad : {"date -s 2011/13/05 07:08:09", "date -s 2011/03/32 07:08:09",
                          "date -s 2011/02/29 07:08:09", "date -s 2011/03/05 24:00:00",
                          "date -s 2011/03/05 07:60:00", "date -s 2011/03/05 07:08:60",
                          "date -s 2011-03-05 07:08:09", "date -s 2011/3/5 07:08:09",
                          "date -s 2011/03/05 7:8:9", "date -s 2011/03/05", "date -s",
                          "date -s 2011/0x/05 07:08:09", "date -s 1969/12/31 23:59:59",
                          "date -set_alarm 2011/00/05 07:08:09"}) {
    // The dates fail in different ways: a month of 0 or 13, a day of 32, 29 February in 2011,
    // which is no leap year, an hour of 24, a minute or second of 60, wrong separators, missing
    // zeros, a missing time, a letter among the digits and a year before 1970.
    const Result r = run(sh, job, bad);
    EXPECT_EQ(r.rc, -1) << bad;
    EXPECT_EQ(r.out, usage) << bad;
  }
  // The seconds are left open because the clock runs on. From 07:08:09 there are 51 seconds before
  // the minute changes, far more than the refused lines should take.
  EXPECT_EQ(run(sh, job, "date").out.rfind("Sat Mar 05 07:08:", 0), 0u);
}

TEST(ShellSystem, TheClockFileCarriesTheDateToTheNextRun) {
  fstest::TempDir dir;
  // Both runs get the same file, which is what carries the date from one process to the other.
  const std::string rtc = " --rtc '" + dir.file("rtc") + "'";
  fstest::Cmd r = cardv(dir, "date -s 2011/03/05 07:08:09\n", rtc);
  ASSERT_EQ(r.rc, 0) << r.out;
  r = cardv(dir, "date\n", rtc);
  ASSERT_EQ(r.rc, 0) << r.out;
  // The pattern admits 07:08 and 07:09, as some time passes between setting the date and showing
  // it.
  EXPECT_TRUE(hosttest::regex_search(r.out, hosttest::regex("Sat Mar 05 07:0[89]:[0-9]{2} 2011\r\n"))) << r.out;
}

// ---- digests ----

TEST(ShellSystem, Md5AgreesWithMd5sum) {
  fstest::TempDir dir;
  // The sizes sit at the edges of MD5's 64-byte blocks. A message is followed by one byte of
  // padding and an 8-byte length: 55 + 1 + 8 = 64 still fits one block, 56 needs a second. 0 is
  // the empty file, and 255 to 257 straddle a multiple of the block size.
  const size_t sizes[] = {0, 55, 56, 64, 255, 256, 257, 1u << 20};
  std::string all;
  for (size_t n : sizes) {
    const std::string name = "M" + std::to_string(n) + ".BIN";
    put(dir, name, pseudo_random(n, static_cast<uint32_t>(n) + 1));
    const std::string sum = fstest::must("md5sum '" + dir.file(name) + "' | cut -c1-32");
    // The line the command should print: 32 hex digits, a tab and the path as typed.
    all += sum.substr(0, 32) + "\td:\\" + name + "\n";
  }
  // Booted after the files are on the card, so the firmware mounts a volume that already holds
  // them.
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  std::string one_by_one;
  for (size_t n : sizes) {
    const Result r = run(sh, job, "md5 d:\\M" + std::to_string(n) + ".BIN");
    EXPECT_EQ(r.rc, 0) << r.out;
    one_by_one += r.out;
  }
  EXPECT_EQ(one_by_one, all);
  // Through a pattern the directory's order decides; the lines are the same.
  const Result r = run(sh, job, "md5 d:\\M*.BIN");
  EXPECT_EQ(r.rc, 0);
  // Splits at line ends and sorts. Text after the last line end would be dropped.
  auto sorted = [](const std::string& s) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(s.substr(at, nl - at));
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(sorted(r.out), sorted(all));
  // A pattern that matches nothing is no error: status 0 and no output.
  expect_cases(sh, job, {{"md5 d:\\NONE*.BIN", "", 0}, {"md5", "Usage: md5 [file]\n", -1}});
}

// ---- boot programs on the card ----

struct BootParam {
  // start and count are in sectors of 512 bytes.
  uint32_t magic, start, count;
};
BootParam boot_param(const std::string& img) {
  // The block lies in sector 1 of the card, right behind the partition table's sector, with its
  // numbers stored low byte first.
  const auto s = fstest::read_bytes(img, 512, 512);
  return {get_le32(s.data()), get_le32(s.data() + 0x70), get_le32(s.data() + 0x74)};
}

// The card's first 256 MB: the boot area, the partition's tables and every file the tests write.
std::string sha256(const std::string& path) {
  return fstest::must("head -c 268435456 '" + path + "' | sha256sum | cut -c1-64");
}

// Takes out one hint, up to and including its line end, and leaves other messages standing. FAT32
// allows the free cluster count to be unknown, so that hint alone does not make a volume faulty.
std::string fsck_clean(const std::string& img) {
  std::string fsck = shelltest::fsck_card(img);
  const size_t hint = fsck.find("Free cluster summary uninitialized");
  if (hint != std::string::npos) fsck.erase(hint, fsck.find('\n', hint) + 1 - hint);
  return fsck;
}

// The program's bytes as the card holds them from the block's start sector.
void expect_program_on_card(const std::string& img, const std::string& program) {
  const BootParam p = boot_param(img);
  EXPECT_EQ(p.magic, 0x90ABC314u);
  // The length is rounded up to whole sectors: 1000 bytes give 1511 / 512 = 2.
  EXPECT_EQ(p.count, (program.size() + 511) / 512);
  const auto on_card = fstest::read_bytes(img, uint64_t{p.start} * 512, program.size());
  // Looks for the first differing byte, so that a failure names a position instead of printing two
  // whole programs.
  size_t diff = 0;
  while (diff < program.size() && on_card[diff] == static_cast<uint8_t>(program[diff])) ++diff;
  EXPECT_EQ(diff, program.size()) << "program differs from byte " << diff << " (start " << p.start << ")";
  // The program has to end at or before the partition's first sector; beyond that it would
  // overwrite the volume.
  EXPECT_LE(p.start + p.count, shelltest::partition_offset(img) / 512);
}

TEST(ShellSystem, MkbootWritesTheProgramAndItsBlock) {
  fstest::TempDir dir;
  const std::string& img = shelltest::card_image();
  const uint64_t part = shelltest::partition_offset(img) / 512;
  // The later mkboot tests move this shared card's partition, in one case down to sector 5. This
  // test needs the room of the first layout, so it has to run before them.
  ASSERT_GT(part, 100u);
  const std::string small = pseudo_random(20000, 7);  // 40 sectors: fits before the partition
  put(dir, "BOOT.BIN", small);
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  // The same line stands twice on purpose: the first call prints the warning, and the second one
  // writes.
  expect_cases(sh, job, {
      {"mkboot", nullptr, -1},
      {"mkboot d BOOT.BIN", "WARNING: This utility will format the target device.\n", 0},
      {"mkboot d BOOT.BIN", nullptr, 0},
  });
  sh.unmount();
  expect_program_on_card(img, small);
  // The program fits, so the partition must start where it did before.
  EXPECT_EQ(shelltest::partition_offset(img) / 512, part) << "no format was needed";
  EXPECT_EQ(fsck_clean(img), "");
}

TEST(ShellSystem, MkbootFormatsWhenTheProgramDoesNotFit) {
  fstest::TempDir dir;
  const std::string& img = shelltest::card_image();
  const uint64_t part = shelltest::partition_offset(img) / 512;
  // The length is taken from the partition's present start, so the program is too long wherever
  // earlier tests left it: 3000 extra bytes are 5 full sectors and part of a sixth.
  const std::string big = pseudo_random(static_cast<size_t>(part) * 512 + 3000, 9);
  put(dir, "BIG.BIN", big);
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  EXPECT_EQ(run(sh, job, "mkboot -c").rc, 0);
  run(sh, job, "mkboot d BIG.BIN");  // the warning
  // This test puts no qovprom.cfg on the card, yet the command must succeed when that name is
  // given, unlike NOPE.CFG in the test of the refusals.
  const Result r = run(sh, job, "mkboot d qovprom.cfg BIG.BIN");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "mkboot successful!\n")) << r.out;
  sh.unmount();
  expect_program_on_card(img, big);
  // The new partition is expected 3 sectors beyond the program's own length, which leaves room for
  // the sectors in front of the program.
  EXPECT_EQ(shelltest::partition_offset(img) / 512, (big.size() + 511) / 512 + 3);
  EXPECT_EQ(fsck_clean(img), "");
}

TEST(ShellSystem, MkbootNeverWritesIntoAVolumeAtSectorOne) {
  fstest::TempDir dir;
  const std::string& img = shelltest::card_image();
  const std::string prog = pseudo_random(1000, 3);
  put(dir, "BOOT.BIN", prog);
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  // Takes the warning while the table is still intact, so the call after the change goes straight
  // to the writing.
  run(sh, job, "mkboot d BOOT.BIN");
  // With the volume mounted, the card's partition entry is moved to start at sector 1: there is
  // no room before it at all.
  auto mbr = fstest::read_bytes(img, 0, 512);
  // The first partition entry begins at 0x1BE, and its start sector is the 32-bit number at offset
  // 8: 0x1BE + 8 = 0x1C6.
  put_le32(mbr.data() + 0x1C6, 1);
  fstest::write_bytes(img, 0, mbr);
  const Result r = run(sh, job, "mkboot d BOOT.BIN");
  EXPECT_EQ(r.rc, 0) << r.out;
  sh.unmount();
  // 1000 bytes fill 2 sectors, and with the 3 added as in the format test the partition starts at
  // sector 5. That it moved from 1 shows that the card was formatted.
  EXPECT_EQ(shelltest::partition_offset(img) / 512, 2u + 3u);
  expect_program_on_card(img, prog);
  EXPECT_EQ(fsck_clean(img), "");
}

TEST(ShellSystem, MkbootRefusesMissingFilesAndLeavesTheCard) {
  fstest::TempDir dir;
  put(dir, "BOOT.BIN", pseudo_random(5000, 5));
  const std::string& img = shelltest::card_image();
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  // Uses up the warning, so the lines below get as far as the checks they are meant to test.
  run(sh, job, "mkboot d BOOT.BIN");
  sh.on_task([] {});
  const std::string before = sha256(img);
  // Each refusal has its own status: -4 for the program, -5 for the configuration file, -2 for the
  // drive and -1 for too many words. None of them may change the card, which the second digest
  // confirms.
  expect_cases(sh, job, {
      {"mkboot d NOPE.BIN", "mkboot: 'NOPE.BIN' No such file or directory!\n", -4},
      {"mkboot d NOPE.CFG BOOT.BIN", "mkboot: 'NOPE.CFG' No such file or directory!\n", -5},
      {"mkboot q BOOT.BIN", "media unavailable!\n", -2},
      {"mkboot d a b c d", nullptr, -1},
  });
  EXPECT_EQ(sha256(img), before);
}

// A power cut after any of mkboot's writes: after the next boot the card's volume is clean and
// sector 1 holds either no block at all or the new block over the whole program.
TEST(ShellSystem, MkbootUnderPowerCuts) {
  fstest::TempDir dir;
  // start.img is prepared once and then just copied from; card.img is the one that the cuts damage
  // and that is replaced from it.
  const std::string start = dir.file("start.img"), img = dir.file("card.img");
  EXPECT_TRUE(hosttest::copy_sparse(shelltest::small_card_image(), start));
  const std::string prog = pseudo_random(3000, 11);
  {
    const std::string f = dir.file("BOOT.BIN"), c = dir.file("BOOT.CFG");
    std::ofstream(f, std::ios::binary) << prog;
    // The start block given here is the p.start == 2 of the check below.
    std::ofstream(c, std::ios::binary) << "SDBOOT_START_BLOCK\t0x00000002\nSDBOOT_MEM_TARGET\t0xc0100000\n";
    fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + shelltest::mtools_volume(start) + " '" + f +
                 "' '" + c + "' ::");
  }
  std::unique_ptr<Shell> sh;
  bool lost = false;
  // The first function restores the card: the Shell goes before its image file is overwritten. The
  // second arms the cut: cut n is passed as n + 1, since 0 is the value that switches the cut off,
  // which a negative n asks for. Without a Shell there is no card and it just clears the flag. The
  // third tells whether the power was lost.
  const powercut::Medium medium{
      [&] {
        sh.reset();
        EXPECT_TRUE(hosttest::copy_sparse(start, img));
      },
      [&](int64_t n) {
        lost = false;
        sim::SdCard* card = sh ? sh->board().sd.card(0) : nullptr;
        if (!card) return;
        if (n < 0) card->power_loss_after_writes(0);
        else card->power_loss_after_writes(static_cast<uint64_t>(n) + 1, [&] { lost = true; });
      },
      [&] { return lost; }};
  int wrong = 0, new_blocks = 0;
  // The first function boots on the card as it stands, the second does the work to be cut, and the
  // third judges the result. The work is the same mkboot line twice, the warning and then the
  // writing, and an unmount that belongs to the writes under test.
  const powercut::Run sweep_run{
      [&] {
        sh.reset();
        sh = std::make_unique<Shell>(sim::DEFAULT_CMDLINE, img);
      },
      [&] {
        Job job;
        run(*sh, job, "mkboot d BOOT.CFG BOOT.BIN");
        run(*sh, job, "mkboot d BOOT.CFG BOOT.BIN");
        sh->unmount();
      },
      [&](int64_t cut) {
        sh->unmount();
        // The board is dropped before the image is read, so the check sees what is in the file
        // itself.
        sh.reset();
        const BootParam p = boot_param(img);
        bool ok = fsck_clean(img).empty();
        // A zero magic counts as no block, and then just the volume has to be clean. Anything else
        // must be the complete new block: start 2 from BOOT.CFG, count (3000 + 511) / 512 = 6, and
        // the whole program behind it.
        if (p.magic != 0) {
          ++new_blocks;
          const auto on_card = fstest::read_bytes(img, uint64_t{p.start} * 512, prog.size());
          ok = ok && p.magic == 0x90ABC314u && p.start == 2 && p.count == 6 &&
               std::equal(on_card.begin(), on_card.end(), prog.begin(),
                          [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
        }
        if (!ok) {
          ++wrong;
          ADD_FAILURE() << "cut after write " << cut << ": " << fsck_clean(img);
        }
      }};
  const powercut::Outcome out = powercut::sweep(medium, sweep_run, 50);
  // These guard against a sweep that proves nothing: it has to come to its end, cut at least once
  // and meet the new block at least once.
  EXPECT_TRUE(out.ended);
  EXPECT_GT(out.cuts, 0);
  EXPECT_GT(new_blocks, 0);
  EXPECT_EQ(wrong, 0) << out.cuts << " cuts";
  std::printf("%lld cuts, %d with the new block\n", static_cast<long long>(out.cuts), new_blocks);
}

// ---- restarts and power ----

TEST(ShellSystem, RebootAndPowerOff) {
  fstest::TempDir dir;
  // The first three commands lack the "yes" and must leave the board running, which the echo after
  // them shows. After the real reboot no input is left, so --until ends the run.
  fstest::Cmd r = cardv(dir, "reboot no\npoweroff no\nreboot\necho still here\nreboot yes\n",
                        " --until 40s");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Usage: reboot [yes]\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "still here\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "rebooting...\r\r\n")) << r.out;
  EXPECT_TRUE(has(r.out, "chip reset: booting again (boot 2)")) << r.out;
  // The second boot comes to its prompt again.
  const size_t again = r.out.find("booting again (boot 2)");
  EXPECT_NE(r.out.find("type 'help' for help", again), std::string::npos) << r.out;
  // No --until is given: the power-off itself has to end the program, before the echo is reached.
  r = cardv(dir, "poweroff yes\necho not reached\n");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "powering off...")) << r.out;
  EXPECT_TRUE(has(r.out, "[board] power off after")) << r.out;
  EXPECT_FALSE(has(r.out, "not reached\r\n")) << r.out;
}

// ---- clocks ----

TEST(ShellSystem, CoreClockAndDelayLines) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const char* usage = "Usage: corefreq [freq]!\n";
  // A step is 13.5 MHz, and the result depends on where the clock stands. Up from 216 MHz to 250:
  // 229.5, 243, 256.5, the first one not below it. Down from there to 240: 243, then 229.5, the
  // first one not above it. The ends are 1 and 128 steps, 13.5 and 1728 MHz. A refused dll line
  // must leave both earlier values.
  expect_cases(sh, job, {
      {"corefreq", "core freq: 216000000\n", 0},
      {"corefreq 0", usage, -1},
      {"corefreq abc", usage, -1},
      {"corefreq 1 2", usage, -1},
      {"corefreq 216000000", "core freq: 216000000\n", 0},
      // 27 MHz x (multiplier + 1) / 2: the first step at or beyond the target.
      {"corefreq 250000000", "core freq: 256500000\n", 0},
      {"corefreq 240000000", "core freq: 229500000\n", 0},
      // The multiplier field ends the stepping at either end.
      {"corefreq 4000000000", "core freq: 1728000000\n", 0},
      {"corefreq 1", "core freq: 13500000\n", 0},
      {"corefreq 243000000", "core freq: 243000000\n", 0},
      {"dll 0x1 0x2", "", 0},
      {"dll", "dll0: 0x00000001\ndll1: 0x00000002\n", 0},
      {"dll 1", "Usage: dll [dll0] [dll1]\n", -1},
      {"dll 0x1 zz", "Usage: dll [dll0] [dll1]\n", -1},
      {"dll", "dll0: 0x00000001\ndll1: 0x00000002\n", 0},
  });
  // The kernel's tick follows the new clock: ten seconds are ten seconds.
  const sim::ns_t t0 = sh.board().now();
  // The clock now stands at 243 MHz; a tick still counted for 216 MHz would end the sleep after
  // about 8.9 seconds. The upper bound leaves room for the typing and for the 50 ms of quiet that
  // line waits for.
  sh.line("sleep 10");
  const double took = static_cast<double>(sh.board().now() - t0) / 1e9;
  EXPECT_GE(took, 10.0);
  EXPECT_LT(took, 10.5);
}

// ---- board information ----

TEST(ShellSystem, BoardInformation) {
  // vireo and test appear twice, so the lookups have to deal with repeated keys. The Shell adds
  // app=disable at the end, which is why bp shows it.
  Shell sh("mmc8=disable vireo=cardv_type vireo=dcf_type_cardv test=a test=b");
  ASSERT_TRUE(sh.booted());
  Job job;
  const char* bp_usage =
      "Usage: bp get_count [key]\nUsage: bp get_value [key] [index]\nUsage: bp exists [key] [value]\n";
  // Values are counted from 1, so index 1 of mmc8 is "disable" and index 9 lies past its values. A
  // failed lookup is an answer and not an error: the status stays 0.
  expect_cases(sh, job, {
      {"bp", "mmc8=disable vireo=cardv_type vireo=dcf_type_cardv test=a test=b app=disable\n", 0},
      {"bp get_count vireo", nullptr, 0},
      {"bp get_count absent", "-1\n", 0},
      {"bp get_value mmc8 1", "disable\n", 0},
      {"bp get_value absent 1", "does not exist!\n", 0},
      {"bp get_value mmc8 9", "does not exist!\n", 0},
      {"bp exists vireo dcf_type_cardv", "found\n", 0},
      {"bp exists vireo other", "does not exist!\n", 0},
      {"bp get_value", bp_usage, 0},
      {"bp what", bp_usage, 0},
      {"reset now", "usage: reset\n", -1},
  });
  // The terminal's reset, its screen cleared by a hundred line ends, and the reset again.
  EXPECT_EQ(run(sh, job, "reset").out, "          \033c" + std::string(100, '\n') + "\033c");
  const Result cfg = run(sh, job, "config");
  EXPECT_EQ(cfg.rc, 0);
  EXPECT_EQ(cfg.out.rfind("#\n# Automatically generated make config: don't edit\n#\n", 0), 0u) << cfg.out;
  EXPECT_TRUE(hosttest::regex_search(cfg.out, hosttest::regex("\nCMAKE_BUILD_TYPE=[A-Za-z]*\n"))) << cfg.out;

  const Result nand = run(sh, job, "nanddb");
  EXPECT_EQ(nand.rc, 0);
  EXPECT_EQ(std::count(nand.out.begin(), nand.out.end(), '\n'), 42) << nand.out;
  EXPECT_TRUE(hosttest::regex_match(nand.out, hosttest::regex("([^\n]+ \\([0-9-]+, [0-9-]+\\)\n){42}"))) << nand.out;

  const Result ver = run(sh, job, "ver");
  EXPECT_EQ(ver.rc, 0);
  EXPECT_TRUE(hosttest::regex_match(ver.out, hosttest::regex("( {0,15}[^ \n][^\n]*: [^\n]*\n)+"))) << ver.out;

  // Commands that come with their subsystems are not in the list yet.
  for (const char* name : {"morph", "usbclass"}) {
    // Typed at the console, because the message comes from the shell itself; run would already
    // fail when it looks up the handler.
    const std::string out = sh.line(std::string(name) + " x y");
    EXPECT_TRUE(has(out, std::string("-qovsh: ") + name + ": command not found!")) << out;
    EXPECT_FALSE(has(sh.line("help"), name));
  }
}

TEST(ShellSystem, VideoInput) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  expect_cases(sh, job, {
      {"vin", "valid command for vin are:\n\tinfo\n\tirq\n\trct\n", -1},
      {"vin nope", "valid command for vin are:\n\tinfo\n\tirq\n\trct\n", -2},
      {"vin info", "Usage: info [dump|parse]\n", -1},
      {"vin info x", "Usage: info [dump|parse]\n", -1},
      {"vin irq", "Usage: irq [time_sec]\n", -1},
      {"vin rct parse", "LVDS_LVCMOS and LVDS_ASYNC Status: ", -1},
  });
  // Sixteen lines of four 32-bit words are 256 bytes of registers; rct below shows one such line.
  const Result dump = run(sh, job, "vin info dump");
  EXPECT_EQ(dump.rc, 0);
  EXPECT_TRUE(hosttest::regex_match(dump.out, hosttest::regex("([0-9a-f]{8}: ([0-9a-f]{8} ){4}\n){16}")))
      << dump.out;
  EXPECT_EQ(dump.out.substr(0, 10), "00000000: ");
  const Result rct = run(sh, job, "vin rct dump");
  EXPECT_TRUE(hosttest::regex_match(rct.out, hosttest::regex("00000000: ([0-9a-f]{8} ){4}\n"))) << rct.out;

  const Result parse = run(sh, job, "vin info parse");
  EXPECT_EQ(parse.rc, 0);
  // The control word's fields, decoded from the word the parse shows.
  hosttest::smatch m;
  // The expected fields are worked out from the word that the command itself printed, so the test
  // does not depend on the register's value. With 0x1091, for example, bits 0, 4 and 7 are set and
  // bits 12 to 15 hold 1: rising, CCIR656, win_en 1 and yuv_mode 0x1.
  ASSERT_TRUE(hosttest::regex_search(parse.out, m, hosttest::regex("^S_Control:\t\t0x([0-9a-f]+)\n")));
  const uint32_t c = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
  EXPECT_TRUE(has(parse.out, std::string("vs_pol:\t\t\t") + (c & 1 ? "rising" : "falling")));
  EXPECT_TRUE(has(parse.out, std::string("emb_sync:\t\t\t") + (c >> 4 & 1 ? "CCIR656" : "601")));
  EXPECT_TRUE(has(parse.out, "win_en :\t\t" + std::to_string(c >> 7 & 1) + "\n"));
  EXPECT_TRUE(has(parse.out, "yuv_mode :\t\t0x" + std::to_string(c >> 12 & 0xF) + "\n"));
  EXPECT_TRUE(has(parse.out, "S_Status:\t\t0x")) << parse.out;
  EXPECT_TRUE(has(parse.out, "S_Vcap_end:\t\t")) << parse.out;

  // Live view: the input at 29.97 frames a second, the DSP in encode mode.
  sh.board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  ASSERT_TRUE(sh.on_task([] {
    // The card holds no microcode: it is placed in DRAM as the loader would have.
    for (int i = 0; i < ucode::IMAGES; ++i) {
      const auto img = ucode::make_image(static_cast<ucode::Image>(i));
      std::memcpy(dram_ptr(ucode::SLOTS[i].load), img.data(), img.size());
    }
    // Sets bit 7, shown as win_en above. The images must be in place before iav_boot_dsp, and the
    // delay lets the DSP run before its rate is measured.
    writel(VIN_BASE, readl(VIN_BASE) | 1u << 7);
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    dly_tsk(500);
  }));
  // The rates the board's models run at, measured over two seconds.
  const unsigned vin0 = sh.board().vin.frames();
  const uint64_t vout0 = sh.board().dsp.vout_raised();
  const Result irq = run(sh, job, "vin irq 2");
  const double vin_rate = (sh.board().vin.frames() - vin0) / 2.0;
  const double vout_rate = static_cast<double>(sh.board().dsp.vout_raised() - vout0) / 2.0;
  EXPECT_EQ(irq.rc, 0);
  ASSERT_TRUE(hosttest::regex_match(irq.out, m,
      hosttest::regex("Vin frame rate:\t\t([0-9]+\\.[0-9]{3})\nVout frame rate:\t([0-9]+\\.[0-9]{3})\n")))
      << irq.out;
  // One frame more or less in two seconds shifts the rate by 0.5, so 0.6 allows for just that
  // around 29.97. The comparison with the counters is wider, as they are read outside the command
  // and cover slightly more time.
  EXPECT_NEAR(std::stod(m[1]), 30000.0 / 1001, 0.6);
  EXPECT_NEAR(std::stod(m[1]), vin_rate, 1.0);
  // Without this, a display output that never ran would pass, with 0 equal to 0.
  EXPECT_GT(std::stod(m[2]), 1.0);
  EXPECT_NEAR(std::stod(m[2]), vout_rate, 1.0);
}

}  // namespace
