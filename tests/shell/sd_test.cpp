// The "sd" target of "t": test mode around the storage task, the SD clock's divider search,
// pattern sectors, the card bring-up on SD, SDHC and MMC cards and on one that stays busy, the
// destructive verify judged by cmp, the driver-stage register; and the card-format inspection on
// cards formatted by the firmware and by mkfs.fat with sfdisk, judged by fsck.fat, minfo and
// sfdisk, with the boot-sector comparison flagging each hand-edited field.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include "match.h"
#include <string>

#include "card.h"
#include "judge.h"
#include "scm.h"
#include "shellrig.h"
#include "tools.h"

namespace {

using shelltest::Job;
using shelltest::Result;
using shelltest::run;
using shelltest::Shell;

// Types "t sd" commands at the shell of a simulated board and checks their text and return codes,
// then compares the effect on the card's image file with what host tools see in it. Each test
// boots its own Shell on an image in a temporary directory and passes one Job to all commands of
// that shell. Commands leave state behind, such as test mode, the clock, the time-outs and the
// first step of chk_fmt, so their order within a test matters. Small helpers build cards, read
// them with minfo and sfdisk, and pick numbers out of the shell's output.
std::string num(long long v) { return std::to_string(v); }

// A throw-away copy of the firmware-formatted card.
std::string card_copy(fstest::TempDir& dir) {
  const std::string path = dir.file("card.img");
  // copy_file throws if the target exists, so this can be called once for each TempDir. Working on
  // a copy keeps the shared image unchanged for other tests.
  std::filesystem::copy_file(shelltest::small_card_image(), path);
  return path;
}

// Puts a new card of `cfg` into slot 0 in place of the present one.
void swap_card(Shell& sh, sim::SdCardConfig cfg) {
  sh.board().sd.eject(0);
  // Simulated time has to pass with the slot empty, so that the board can notice the removal
  // before the new card goes in.
  sh.run_for(100 * sim::NS_PER_MS);
  std::string why;
  auto card = sim::SdCard::open(cfg, &why);
  // This leaves only swap_card; the calling test would go on with an empty slot.
  ASSERT_TRUE(card) << why;
  sh.board().sd.insert(0, card);
  sh.run_for(100 * sim::NS_PER_MS);
}

TEST(ShellSd, WordsTestModeAndClock) {
  fstest::TempDir dir;
  Shell sh(sim::DEFAULT_CMDLINE, card_copy(dir));
  ASSERT_TRUE(sh.booted());
  Job job;
  const std::string need = "please enable SD test mode before proceeding!\n";
  struct Case {
    std::string line;
    std::string out;
    int rc;
  };
  // Run before test mode is on. The commands that touch the card or its clock are refused with -1,
  // while timeout works and an unknown slot word gives -2 even so. The timeout rows depend on
  // their order: the init limit is set to 3000 ms and then put back to 1000.
  const Case before[] = {
      {"t sd",
       "valid test targets for SD are:\n\ttest_mode\n\tnormal_mode\n\tclkon\n\tclkoff\n\trs\n\tws\n"
       "\tbasic\n\tvdata\n\tdsr\n\tparse\n\ttimeout\n\tchk_fmt\n\tdc\n",
       -1},
      {"t sd rs inc 0 1 sd1", need, -1},
      {"t sd ws inc 0 1 sd1", need, -1},
      {"t sd clkon 400 sd1", need, -1},
      {"t sd clkoff sd1", need, -1},
      {"t sd basic 400 1 sd1", need, -1},
      {"t sd vdata 400 0 sd1", need, -1},
      {"t sd dsr sd1 1 1", need, -1},
      {"t sd clkon 400 sdx", "", -2},
      {"t sd timeout show sd1",
       "\nSDMMC [0] init timeout = 1000 ms\nSDMMC [0] tran timeout = 5000 ms\n", 0},
      {"t sd timeout 3000 init sd1",
       "\nSDMMC [0] init timeout = 3000 ms\nSDMMC [0] tran timeout = 5000 ms\n", 0},
      {"t sd timeout 1000 init sd1",
       "\nSDMMC [0] init timeout = 1000 ms\nSDMMC [0] tran timeout = 5000 ms\n", 0},
      {"t sd timeout 3000 both sd1",
       "Usage: timeout [show] [sd1|sd2|sdio]\nUsage: timeout [timeout value] [init|tran] "
       "[sd1|sd2|sdio]\n",
       -4},
      {"t sd dc", "Unsupport CHIP_REV\n", -1},
  };
  for (const Case& c : before) {
    const Result r = run(sh, job, c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line << "\n" << r.out;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
  // The first call suspends the storage task and names it. The second finds it already suspended
  // and prints only the ready line.
  Result r = run(sh, job, "t sd test_mode");
  EXPECT_TRUE(hosttest::regex_match(r.out, hosttest::regex("suspended task NAME=stktask_func ID=[0-9]+\n"
                                                 "SD diagnostic commands ready to be used!\n")))
      << r.out;
  r = run(sh, job, "t sd test_mode");
  EXPECT_EQ(r.out, "SD diagnostic commands ready to be used!\n");
  // The clock chosen is the fastest halving of 48 MHz that does not exceed the request, so 400 kHz
  // gives 375 kHz. A request below the slowest step gets that step: 1 kHz gives 48 MHz / 256 =
  // 187500 Hz. The rs rows read back what the ws row wrote at sector 1000, so they must follow it;
  // against the falling pattern the very first byte differs, 0x0 for 0xff.
  const Case during[] = {
      // 48 MHz base: 48, 24, 12, 6, 3, 1.5 MHz, 750 kHz, 375 kHz.
      {"t sd clkon 400 sd1", "SD/MMC desired clk = 400000\nSD/MMC actual clk  = 375000\n", 0},
      {"t sd clkon 100000 sd1", "SD/MMC desired clk = 100000000\nSD/MMC actual clk  = 48000000\n",
       0},
      {"t sd clkon 1 sd1", "SD/MMC desired clk = 1000\nSD/MMC actual clk  = 187500\n", 0},
      {"t sd clkon 25000 sd1", "SD/MMC desired clk = 25000000\nSD/MMC actual clk  = 24000000\n", 0},
      // The second host has no register block on this board.
      {"t sd clkon 400 sd2", "SD host 1 has no clock registers!\n", -2},
      {"t sd clkoff sd2", "SD host 1 has no clock registers!\n", -2},
      {"t sd ws inc 1000 2 sd1", "write to sector 1000 with 2 sectors... success\n", 0},
      {"t sd rs inc 1000 2 sd1", "read from sector 1000 with 2 sectors ... success\n", 0},
      {"t sd rs dec 1000 2 sd1",
       "read from sector 1000 with 2 sectors ... sector 0 byte 0 is 0x0 but should be "
       "0xfffailed!\n",
       -1},
      {"t sd ws what 1000 2 sd1", "Usage: ws [rand|inc|dec|zero] [sec_num] [sec_cnt] [sd1|sd2]\n",
       -4},
      {"t sd rs inc 0 1 sd2", "not a memory card!\n", -2},
  };
  for (const Case& c : during) {
    const Result rr = run(sh, job, c.line);
    EXPECT_EQ(rr.rc, c.rc) << c.line << "\n" << rr.out;
    EXPECT_EQ(rr.out, c.out) << c.line;
  }
  // Dumps the sector that the ws row filled. Its 512 bytes at 16 a row make the 32 in the count of
  // lines.
  r = run(sh, job, "t sd rs dump 1000 1 sd1");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3 + 3 + 32) << r.out;
  EXPECT_NE(
      r.out.find("\n\tsector 1000 (0x3e8)\n\t00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \n"),
      std::string::npos)
      << r.out;
  // The rising pattern wraps every 256 bytes, so the last row, at offset 0x1F0, starts again at
  // F0.
  EXPECT_NE(r.out.find("\n 1F0\tF0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF \nsuccess\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(run(sh, job, "t sd clkoff sd1").out, "SDCLK turned off!\n");
  // The clock was just turned off; it is started again before the storage task resumes and has to
  // use the card.
  EXPECT_EQ(run(sh, job, "t sd clkon 25000 sd1").rc, 0);
  // Back to normal: the storage task runs again and sees a new card.
  r = run(sh, job, "t sd normal_mode");
  EXPECT_TRUE(
      hosttest::regex_match(r.out, hosttest::regex("resumed task NAME=stktask_func ID=[0-9]+\n"
                                         "SD diagnostic finished, resume normal operations\n")))
      << r.out;
  sim::SdCardConfig cfg;
  cfg.kind = sim::SdCardKind::SdV2;
  cfg.image = dir.file("second.img");
  std::filesystem::copy_file(shelltest::small_card_image(), cfg.image);
  swap_card(sh, cfg);
  // Gives the resumed task time to find and mount the new card; the ls that follows succeeds only
  // if it did.
  sh.run_for(2 * sim::NS_PER_S);
  r = run(sh, job, "ls d:\\");
  EXPECT_EQ(r.rc, 0) << r.out;
}

TEST(ShellSd, BringUpOnEachCardAndBusyForEver) {
  fstest::TempDir dir;
  Shell sh(sim::DEFAULT_CMDLINE, card_copy(dir));
  ASSERT_TRUE(sh.booted());
  Job job;
  ASSERT_EQ(run(sh, job, "t sd test_mode").rc, 0);
  // dsr says whether the simulated card implements the driver-stage register; rc and out are what
  // the basic command should give.
  struct Case {
    const char* what;
    sim::SdCardKind kind;
    bool busy;
    bool dsr;
    std::string out;
    int rc;
  };
  const std::string ok = "SD/MMC desired clk = 400000\nSD/MMC actual clk  = 375000\n.\ndone!\n";
  const Case cases[] = {
      {"sd", sim::SdCardKind::SdV2, false, true, ok, 0},
      {"sdhc", sim::SdCardKind::SdHc, false, false, ok, 0},
      // The bring-up is the SD one: an MMC answers no ACMD41.
      {"mmc", sim::SdCardKind::Mmc3, false, false,
       "<sd test> failed at acmd41!\n<sd test> sdmmc_init_card failed\n<sd test> "
       "SDMMC_ERR_TIMEOUT\n",
       -1},
      {"busy", sim::SdCardKind::SdHc, true, false,
       "<sd test> failed at acmd41!\n<sd test> sdmmc_init_card failed\n<sd test> "
       "SDMMC_ERR_TIMEOUT\n",
       -1},
  };
  int n = 0;
  for (const Case& c : cases) {
    sim::SdCardConfig cfg;
    cfg.kind = c.kind;
    // A new file name for each card, so none starts with the contents of the one before.
    cfg.image = dir.file("kind" + num(n++) + ".img");
    cfg.size = 64ull << 20;
    cfg.dsr_imp = c.dsr;
    // The card reports ready only after 1000 s of simulated time, far beyond the init limit, so
    // the bring-up has to end by its time-out.
    if (c.busy) cfg.speed.ready_ns = 1000 * sim::NS_PER_S;
    swap_card(sh, cfg);
    const sim::ns_t t0 = sh.board().now();
    Result r = run(sh, job, "t sd basic 400 3 sd1");
    EXPECT_EQ(r.rc, c.rc) << c.what << "\n" << r.out;
    // Drops the register details that follow a failure. Without that marker find gives npos and
    // the whole output is compared.
    EXPECT_EQ(r.out.substr(0, r.out.find("<sd test> R1:")), c.out) << c.what;
    // The busy card ends with the init time-out (1 s), not never.
    EXPECT_LT(sh.board().now() - t0, 5 * sim::NS_PER_S) << c.what;
    // A card that failed its bring-up is not asked about its driver-stage register.
    if (c.rc) continue;
    r = run(sh, job, "t sd dsr sd1 0x5 0x3");
    if (c.dsr) {
      EXPECT_EQ(r.rc, 0) << r.out;
      // The first argument is the low byte and the second the high one: 0x5 and 0x3 make 0x0305.
      EXPECT_EQ(sh.board().sd.card(0)->dsr(), 0x0305);
    } else {
      EXPECT_EQ(r.rc, -4) << r.out;
      EXPECT_EQ(r.out, "csd is not implemented in sd card\n");
    }
  }
}

TEST(ShellSd, VerifyLeavesTheOffsetPatternAndFailsOnAStuckBit) {
  fstest::TempDir dir;
  Shell sh(sim::DEFAULT_CMDLINE, card_copy(dir));
  ASSERT_TRUE(sh.booted());
  Job job;
  ASSERT_EQ(run(sh, job, "t sd test_mode").rc, 0);
  sim::SdCardConfig cfg;
  cfg.kind = sim::SdCardKind::SdHc;
  cfg.image = dir.file("verify.img");
  cfg.size = 64ull << 20;
  swap_card(sh, cfg);
  // Runs on a new 64 MiB card swapped in for the purpose, because this command overwrites the card
  // from its first sector.
  Result r = run(sh, job, "t sd vdata 25000 2 sd1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Writing 256 block(s) of data to card\nCard content *WILL* be destroyed!\n"
                       "Please reformat card before normal use ...\n..done!\n"),
            std::string::npos)
      << r.out;
  const std::string want = dir.file("pattern.bin");
  {
    std::ofstream f(want, std::ios::binary);
    // Each byte holds the low eight bits of its offset. The file is 256 * 512 = 131072 bytes long,
    // the same length that cmp is told to compare.
    for (int i = 0; i < 256 * 512; ++i) f.put(static_cast<char>(i & 0xFF));
  }
  EXPECT_EQ(fstest::run("cmp -n 131072 '" + want + "' '" + cfg.image + "'").rc, 0);
  // Offset 70000 lies within the 131072 bytes tested. Its pattern byte is 70000 & 0xFF = 0x70, and
  // with bit 0x10 stuck at zero it reads back as 0x60, the pair in the message below.
  sh.board().sd.card(0)->stick_at_zero(70000, 0x10);
  r = run(sh, job, "t sd vdata 25000 1 sd1");
  EXPECT_EQ(r.rc, -3) << r.out;
  EXPECT_NE(r.out.find("verify failed at buf[70000] 0x60 != 0x70\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("done!"), std::string::npos) << r.out;
}

// ---- card-format inspection ----

// "key: value" lines of minfo for the volume at `offset`, numbers read in their base.
std::map<std::string, long long> minfo(const std::string& img, uint64_t offset) {
  // The "@@" suffix gives mtools the byte offset of the volume inside the image, so the partition
  // need not be cut out first.
  const fstest::Cmd r =
      fstest::run("minfo -i '" + img + "@@" + num(static_cast<long long>(offset)) + "' ::");
  EXPECT_EQ(r.rc, 0) << r.out;
  std::map<std::string, long long> m;
  // Takes a key at the start of a line, then a colon or an equals sign, then a number. Lines whose
  // value is not a number are skipped.
  const hosttest::regex line(R"((?:^|\n)([A-Za-z ()]+)[:=] ?(0x[0-9a-fA-F]+|[0-9]+))");
  for (hosttest::sregex_iterator i(r.out.begin(), r.out.end(), line), e; i != e; ++i)
    m[(*i)[1]] = std::stoll((*i)[2], nullptr, 0);
  return m;
}

// The number after `label` in the output of parse (decimal, or hexadecimal after "0x").
long long field(const std::string& out, const std::string& label) {
  // Finds the first occurrence only, so a label that also ends a longer one needs more context,
  // such as a leading newline.
  const size_t at = out.find(label);
  EXPECT_NE(at, std::string::npos) << label << "\n" << out;
  // EXPECT_NE does not stop the function, so a missing label returns -1 here instead of reading
  // past the text.
  if (at == std::string::npos) return -1;
  size_t v = at + label.size();
  while (v < out.size() && (out[v] == '\t' || out[v] == ' ')) ++v;
  // Base 0 accepts both notations, and reading stops at the first character that is not a digit.
  // If no number follows the label, stoll throws.
  return std::stoll(out.substr(v), nullptr, 0);
}

// A 64 MiB card: a DOS table by sfdisk with one partition at 2048, and mkfs.fat of `fat` bits.
std::string mkfs_card(fstest::TempDir& dir, int fat) {
  const std::string img = dir.file("mkfs" + num(fat) + ".img");
  // The partition types for FAT32 and FAT16 with LBA addressing.
  const std::string type = fat == 32 ? "c" : "e";
  // The fixed label and --invariant make the image the same on each run. The partition starts at
  // sector 2048; --offset puts the file system there and -h records the same number as its hidden
  // sectors, which the parse test reads back.
  EXPECT_EQ(fstest::run("truncate -s 64M '" + img +
                        "' && printf 'label-id: 0x63617264\\nstart=2048, type=" + type +
                        "\\n' | sfdisk -q --no-tell-kernel '" + img +
                        "' && mkfs.fat --invariant -F " + num(fat) +
                        " -h 2048 --offset 2048 '" + img + "'")
                .rc,
            0);
  return img;
}

// start and size are in sectors; type is the partition type byte.
struct Sfdisk {
  long long start, size;
  int type;
};
Sfdisk sfdisk(const std::string& img) {
  const fstest::Cmd r = fstest::run("sfdisk -d '" + img + "'");
  hosttest::smatch m;
  // Matches the first partition line of the dump only.
  EXPECT_TRUE(
      hosttest::regex_search(r.out, m, hosttest::regex(R"(start= *(\d+), size= *(\d+), type=([0-9a-f]+))")))
      << r.out;
  // Reached after a failed expectation; returns zeros, because reading the empty match would make
  // stoll throw.
  if (m.empty()) return {};
  // sfdisk prints the type in hexadecimal without a prefix, so its base is given: "c" is 12.
  return {std::stoll(m[1]), std::stoll(m[2]), std::stoi(m[3], nullptr, 16)};
}

TEST(ShellSd, ParseMatchesSfdiskMinfoAndFsck) {
  fstest::TempDir dir;
  const std::string cards[] = {card_copy(dir), mkfs_card(dir, 32), mkfs_card(dir, 16)};
  for (const std::string& img : cards) {
    Shell sh(sim::DEFAULT_CMDLINE, img);
    ASSERT_TRUE(sh.booted());
    Job job;
    // The host tool's reading of the table is the reference for the shell's. Test mode is not
    // entered here, since parse works without it.
    const Sfdisk t = sfdisk(img);
    Result r = run(sh, job, "t sd parse mbr sd1");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(field(r.out, "Strat Lba :"), t.start) << img;
    EXPECT_EQ(field(r.out, "Total Sectors:"), t.size) << img;
    EXPECT_EQ(field(r.out, "Fat type:"), t.type) << img;
    EXPECT_NE(r.out.find("\nSuccess!\n"), std::string::npos);
    // The table counts sectors and minfo wants bytes: 2048 * 512 = 1048576.
    const uint64_t offset = static_cast<uint64_t>(t.start) * 512;
    auto mi = minfo(img, offset);
    r = run(sh, job, "t sd parse bs sd1");
    EXPECT_EQ(r.rc, 0) << r.out;
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.out.rfind("read BS from sector " + num(t.start) + "... \n\n", 0), 0u) << r.out;
    // Pairs the shell's label with minfo's key for the same boot-sector field. The wording differs
    // in places: "Numbers of Side:" shows the sectors per track.
    const std::pair<const char*, const char*> same[] = {
        {"\nSector Size:", "sector size"},
        {"Sector Per Cluster:", "cluster size"},
        {"Reserved Sec:", "reserved (boot) sectors"},
        {"Numbers of FATS:", "fats"},
        {"Numbers of Root DIR:", "max available root directory slots"},
        {"Sectors Per FAT:", "sectors per fat"},
        {"Numbers of Side:", "sectors per track"},
        {"Numbers of Hidden Sec:", "hidden sectors"},
        {"Total Sectors:", "big size"},
    };
    for (const auto& [label, key] : same)
      EXPECT_EQ(field(r.out, label), mi[key]) << img << " " << key;
    // FAT32 leaves the 16-bit FAT size at zero and keeps the real size in a 32-bit field, which
    // minfo calls "Big fatlen".
    const bool fat32 = mi["sectors per fat"] == 0;
    if (fat32) {
      EXPECT_EQ(field(r.out, "Sector Per FAT32:"), mi["Big fatlen"]);
      EXPECT_EQ(field(r.out, "Root Cluster:"), mi["rootCluster"]);
      EXPECT_EQ(field(r.out, "FS Info:"), mi["infoSector location"]);
      EXPECT_EQ(field(r.out, "Backup Boot Sector:"), mi["backup boot sector"]);
      EXPECT_NE(r.out.find("File System type:\tFAT32   "), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("File System type:\tFAT16   "), std::string::npos) << r.out;
      // 0x29 marks a boot sector whose volume id, label and type text are filled in.
      EXPECT_EQ(field(r.out, "Extended BootSignature:"), 0x29);
    }
    // fsck.fat's view of the same volume.
    const std::string part = dir.file("part.img");
    // fsck.fat expects the volume to start at the beginning of its file, so the partition is cut
    // out first.
    fstest::extract(img, offset, static_cast<uint64_t>(t.size) * 512, part);
    const fstest::Cmd f = hosttest::run_judge("fsck.fat -n -v '" + part + "'", {part});
    EXPECT_EQ(f.rc, 0) << f.out;
    hosttest::smatch m;
    ASSERT_TRUE(hosttest::regex_search(
        f.out, m, hosttest::regex(R"((\d+) bytes per cluster\n +(\d+) reserved sectors?)")))
        << f.out;
    // fsck.fat gives bytes per cluster and the shell sectors, hence the factor of 512.
    EXPECT_EQ(field(r.out, "Sector Per Cluster:") * 512, std::stoll(m[1]));
    EXPECT_EQ(field(r.out, "Reserved Sec:"), std::stoll(m[2]));
    ASSERT_TRUE(
        hosttest::regex_search(f.out, m, hosttest::regex(R"((\d+) hidden sectors?\n +(\d+) sectors total)")));
    EXPECT_EQ(field(r.out, "Numbers of Hidden Sec:"), std::stoll(m[1]));
    EXPECT_EQ(field(r.out, "Total Sectors:\t\t"), std::stoll(m[2]));
    r = run(sh, job, "t sd parse fs sd1");
    EXPECT_EQ(r.rc, 0) << r.out;
    if (fat32) {
      // The two signatures of the FAT32 information sector, "RRaA" and "rrAa" in ASCII.
      EXPECT_NE(r.out.find("Lead Signaure:\t\t52 52 61 41\nStructure Signaure:\t72 72 41 61\n"),
                std::string::npos)
          << r.out;
      // This label is checked against minfo's count of free clusters, read again from the image at
      // this point.
      EXPECT_EQ(field(r.out, "Next Cluster Count:"), minfo(img, offset)["free clusters"]);
    }
  }
}

TEST(ShellSd, ChkFmtFlagsEachEditedField) {
  fstest::TempDir dir;
  const std::string img = mkfs_card(dir, 32);
  Shell sh(sim::DEFAULT_CMDLINE, img);
  ASSERT_TRUE(sh.booted());
  Job job;
  const std::string usage =
      "Usage: chk_fmt [sdhc|qova] [sd1|sd2][sdio]\n1.format with sd formatter then set to "
      "[sdhc]\n2.format "
      "with QOVA then set to [qova]\n\n";
  // chk_fmt works in two steps: sdhc records the boot sector as the reference, and qova compares
  // the card with it. Without a reference qova is refused, and a second sdhc is refused while one
  // is held.
  Result r = run(sh, job, "t sd chk_fmt qova sd1");
  EXPECT_EQ(r.out, "please do step 1 first\n\n" + usage);
  r = run(sh, job, "t sd chk_fmt sdhc sd1");
  EXPECT_EQ(r.out, "read BS from sector 2048... \n\n");
  r = run(sh, job, "t sd chk_fmt sdhc sd1");
  EXPECT_EQ(r.out, "step 1 has already done!\n\n" + usage);
  r = run(sh, job, "t sd chk_fmt qova sd1");
  // The 12 is one line for each field compared, the same number as the rows of fields below.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + 2 + 12) << r.out;
  EXPECT_EQ(r.out.find("should be"), std::string::npos) << r.out;
  struct Field {
    // at is the field's offset in the boot sector and width its size in bytes, stored low byte
    // first.
    uint32_t at, width;
    const char* line;
  };
  const Field fields[] = {
      {0x0B, 2, "Sector Size:\t\t%d\tshould be %d\n"},
      {0x0D, 1, "Sector Per Cluster:\t\t%d\tshould be %d\n"},
      {0x0E, 2, "Reserved Sec:\t\t%d\tshould be %d\n"},
      {0x10, 1, "Numbers of FATS:\t\t%d\tshould be %d\n"},
      {0x11, 2, "Numbers of Root DIR:\t\t%d\tshould be %d\n"},
      {0x18, 2, "Numbers of Side:\t%d\tshould be %d\n"},
      {0x1C, 4, "Numbers of Hidden Sec:\t%d\tshould be %d\n"},
      {0x20, 4, "Total Sectors:\t\t%d\tshould be %d\n"},
      {0x24, 4, "Sector Per FAT32:\t%d\tshould be %d\n"},
      {0x2C, 4, "Root Cluster:\t\t%d\tshould be %d\n"},
      {0x30, 2, "FS Info:\t\t%d\tshould be %d\n"},
      {0x32, 2, "Backup Boot Sector:\t\t%d\tshould be %d\n"},
  };
  const uint64_t bs = 2048 * 512;
  for (const Field& f : fields) {
    const std::vector<uint8_t> old = fstest::read_bytes(img, bs + f.at, f.width);
    long long was = 0;
    // Builds the value from the lowest byte up: a sector size stored as 00 02 gives 512.
    for (uint32_t i = 0; i < f.width; ++i) was |= static_cast<long long>(old[i]) << (8 * i);
    // Records the unedited sector again in each round. It is accepted because the qova comparison
    // before it used up the last reference.
    ASSERT_EQ(run(sh, job, "t sd chk_fmt sdhc sd1").out, "read BS from sector 2048... \n\n");
    std::vector<uint8_t> edited = old;
    // Adds one to the low byte alone, without a carry: 512 becomes 513, while a low byte of 0xFF
    // would become 0x00. The expected text below is worked out in the same way.
    edited[0] = static_cast<uint8_t>(edited[0] + 1);
    fstest::write_bytes(img, bs + f.at, edited);
    r = run(sh, job, "t sd chk_fmt qova sd1");
    // Puts the old bytes back at once, so that the next reference is clean and each round differs
    // in one field.
    fstest::write_bytes(img, bs + f.at, old);
    char want[128];
    std::snprintf(want, sizeof want, f.line, static_cast<int>((was & ~0xFFll) | ((was + 1) & 0xFF)),
                  static_cast<int>(was));
    EXPECT_NE(r.out.find(want), std::string::npos) << f.line << "\n" << r.out;
    // The first and the last "should be" are the same one, so no other field was flagged.
    EXPECT_EQ(r.out.find("should be"), r.out.rfind("should be")) << f.line << "\n" << r.out;
    EXPECT_EQ(r.rc, 0);
  }
}

TEST(ShellSd, OddTablesAreReportedNotCrashedOn) {
  fstest::TempDir dir;
  const std::string img = dir.file("odd.img");
  ASSERT_EQ(fstest::run("truncate -s 64M '" + img + "'").rc, 0);
  // One entry: FAT32 from sector 1, zero sectors long.
  std::vector<uint8_t> s0(512, 0);
  // The first partition entry starts at 0x1BE: its type is 4 bytes in, its first sector 8 and its
  // length 12. The length at 0x1CA stays zero.
  s0[0x1C2] = 0x0C;
  s0[0x1C6] = 1;
  // The closing bytes 55 AA mark the sector as holding a partition table.
  s0[0x1FE] = 0x55;
  s0[0x1FF] = 0xAA;
  fstest::write_bytes(img, 0, s0);
  Shell sh(sim::DEFAULT_CMDLINE, img);
  ASSERT_TRUE(sh.booted());
  Job job;
  Result r = run(sh, job, "t sd parse mbr sd1");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("Strat Lba :\t1\nTotal Sectors:\t0\n\nSuccess!\n"), std::string::npos)
      << r.out;
  r = run(sh, job, "t sd parse bs sd1");
  // Sector 1 is all zeros, so there is no boot sector to show, yet the command still ends with
  // success.
  EXPECT_EQ(r.out, "read BS from sector 1... \n\nNo BS Info\n\n\nSuccess!\n");
  // With no boot sector to name it, the information sector is looked for one past the partition's
  // start: 1 + 1 = 2.
  r = run(sh, job, "t sd parse fs sd1");
  EXPECT_EQ(r.out, "Get FS info from sector 2\nNo FS Info\n\n\nSuccess!\n");
  r = run(sh, job, "t sd chk_fmt sdhc sd1");
  EXPECT_EQ(r.out, "read BS from sector 1... \n\nNo BS Info\n\n");
  // A partition past the card's end: the read fails and says so.
  s0[0x1C6] = 0xF0;
  // Start bytes F0 00 00 7F, low byte first, give sector 0x7F0000F0, about 2.1 thousand million.
  // The 64 MiB card has only 131072 sectors.
  s0[0x1C9] = 0x7F;
  fstest::write_bytes(img, 0, s0);
  // The table was rewritten while the board ran; the changed result shows that the command reads
  // it from the card again.
  r = run(sh, job, "t sd parse bs sd1");
  EXPECT_LT(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find("\nfailed! rval = "), std::string::npos) << r.out;
}

}  // namespace
