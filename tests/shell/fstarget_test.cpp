// The file-system targets of "t": throughput by block size and by area with their text files
// read back by mtools, random-pattern files and a large file verified on a sound card and on one
// whose cells stick, and UTF-16 names listed by mdir and converted by iconv; fsck.fat judges the
// card after each.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include "match.h"
#include <string>
#include <vector>

#include "shellrig.h"
#include "tools.h"

namespace {

using shelltest::Job;
using shelltest::Result;
using shelltest::run;
using shelltest::Shell;

bool has(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

struct Card {
  fstest::TempDir dir;
  std::string img;
  Card() : img(dir.file("card.img")) {
    std::filesystem::copy_file(shelltest::small_card_image(), img);
  }
  std::string mtools(const std::string& cmd, const std::string& args) const {
    const fstest::Cmd r = fstest::run("MTOOLS_SKIP_CHECK=1 " + cmd + " -i " +
                                      shelltest::mtools_volume(img) + " " + args + " 2>&1");
    EXPECT_EQ(r.rc, 0) << cmd << " " << args << "\n" << r.out;
    return r.out;
  }
};

// The debug log written since `from`.
std::string log_since(Shell& sh, size_t from) { return sh.board().log_tap().substr(from); }

// Boots on the card, lets `setup` act on the board, runs one line that completes with `done`,
// unmounts and checks the card with fsck.fat; the debug log of the run.
std::string run_on(const std::string& img, const std::string& line, const std::string& done,
                   const std::function<void(Shell&)>& setup = {}) {
  std::string log;
  {
    Shell sh(sim::DEFAULT_CMDLINE, img);
    EXPECT_TRUE(sh.booted());
    if (setup) setup(sh);
    Job job;
    const size_t from = sh.board().log_tap().size();
    const Result r = run(sh, job, line);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, done);
    log = log_since(sh, from);
    sh.unmount();
  }
  EXPECT_EQ(shelltest::fsck_card(img), "");
  return log;
}

// Bytes that read back as zero in a 2 MB stretch 1 MB into the partition, where the test files
// lie on this freshly formatted card.
void stick_cells(Shell& sh, const std::string& img) {
  const uint64_t base = shelltest::partition_offset(img) + (1u << 20);
  for (uint64_t k = 0; k < 64; ++k)
    sh.board().sd.card(0)->stick_at_zero(base + k * 32768 + 100, 0xff);
}

TEST(ShellFsTargets, UsagesDrivesAndAbsentCards) {
  Shell sh;
  ASSERT_TRUE(sh.booted());
  Job job;
  const std::string thru =
      "Usage: fioprf_thruput [slot]\nUsage: fioprf_thruput [slot] [bs]\nUsage: fioprf_thruput "
      "[slot] [bs] "
      "[areas]\nWhere\n  bs is an option that means block size\n  areas is an option that means "
      "number of areas "
      "in all free space\n";
  const std::string lgf =
      "Usage: fioprf_lgfvrfy [slot] [bs] [fs]\n  Where bs is block size. \n  Where fs is file size "
      "to bs tested.\n";
  const std::string low =
      "Usage: chk_low_spd [slot] [bs] [ms] [lim] [mode]\n  bs is an option means block size of "
      "each write.\n  ms is an option means each sampiling time.\n  lim is an option means the "
      "lowest write speed in Mbs.\n  mode is an option [phy] means phyical access\n";
  const std::string ecn =
      "Usage: fast_ecn [slot]\nUsage: fast_ecn [slot] [size(GB)]\nUsage: fast_ecn "
      "[status]\nUsage: fast_ecn [on|off]\n";
  const struct {
    std::string line;
    int rc;
    std::string out;
  } cases[] = {
      {"t fioprf_thruput", -1, thru},
      {"t fioprf_thruput d 1 2 3", -1, thru},
      {"t fioprf_thruput z", -2, thru},
      {"t fioprf_lgfvrfy d 1", -1, lgf},
      {"t fioprf_lgfvrfy 9 1 1", -2, lgf},
      {"t fioffs_uc", -1, "Usage: fioffs_uc [slot]\n"},
      {"t fioffs_randvrfy", -2,
       "Usage: fioffs_randvrfy [slot] [all|times] [delay] [keep]\n  all is an option means to test "
       "with all free "
       "space\n  times means how many files will be tested\n  delay is an option means ms delay "
       "after each file\n "
       " keep is an option means to keep files after test\n"},
      // No card behind e: nothing is printed.
      {"t fioffs_uc e", -3, ""},
      {"t fioprf_randvrfy E", -3, ""},
      {"t chk_low_spd", -1, low},
      {"t chk_low_spd d 1 2 3 phy 6", -1, low},
      {"t chk_low_spd z", -2, low},
      {"t chk_low_spd e", -3, ""},
      // A block of no whole sector would write nothing and divide by zero.
      {"t chk_low_spd d 0", -1, low},
      {"t fast_ecn", -1, ecn},
      {"t fast_ecn d 4 5", -1, ecn},
      {"t fast_ecn 9", -2, ecn},
      // A size outside 3 to 32 GB does nothing, before the drive is looked at.
      {"t fast_ecn d 40", 0, ""},
      {"t fast_ecn d all", 0, ""},
      {"t fast_ecn 9 2", 0, ""},
      {"t fast_ecn on", 0, "fast_ecn mode turns on\n"},
      {"t fast_ecn status", 0, "fast_ecn mode = 1\n"},
      {"t fast_ecn off", 0, "fast_ecn mode turns off\n"},
      {"t fast_ecn status", 0, "fast_ecn mode = 0\n"},
      // The area test refuses what it cannot divide.
      {"t fioffs_thruput d 0 4", 0, "test_fioffs_thruput completed!\n"},
      {"t fioprf_thruput d 65536 0", 0, "test_fioprf_thruput completed!\n"},
  };
  for (const auto& c : cases) {
    const Result r = run(sh, job, c.line);
    EXPECT_EQ(r.rc, c.rc) << c.line << "\n" << r.out;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
  const Result t = run(sh, job, "t");
  EXPECT_TRUE(
      has(t.out,
          "\tfast_ecn\n\tchk_low_spd\n\tfioffs_thruput\n\tfioffs_uc\n\tfioffs_randvrfy\n\tfioprf_lgfvrfy\n\tfioprf_randvrfy\n"
          "\tfioprf_thruput\n\tsd\n"))
      << t.out;
}

TEST(ShellFsTargets, Utf16NamesAreListedAndTheFileConverts) {
  Card card;
  {
    Shell sh(sim::DEFAULT_CMDLINE, card.img);
    ASSERT_TRUE(sh.booted());
    Job job;
    const Result r = run(sh, job, "t fioffs_uc d");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out.rfind("ffs unicode testing:\n", 0), 0u) << r.out;
    // "NEWFILE.TXT" as UTF-16 bytes, and the long name's first units of the folder.
    EXPECT_TRUE(has(r.out, "FileName: 0x4e 0x00 0x45 0x00 0x57 0x00 0x46 0x00 ")) << r.out;
    EXPECT_TRUE(has(r.out, "LongName: 0x41 0x00 0x8e 0x7f 0x42 0x00 0x0b 0x57 ")) << r.out;
    const Result again = run(sh, job, "t fioffs_uc d");
    EXPECT_EQ(again.rc, -1);
    EXPECT_EQ(again.out, "ffs unicode testing:\nff_mkdir failed!\n");
    sh.unmount();
  }
  EXPECT_EQ(shelltest::fsck_card(card.img), "");
  const std::string dir = card.mtools("mdir", "-a ::/UNICODE");
  EXPECT_TRUE(has(dir, "A美B國C新D州EF")) << dir;
  EXPECT_TRUE(has(dir, "NEWFILE  TXT")) << dir;
  fstest::TempDir tmp;
  const std::string f = tmp.file("newfile.txt");
  card.mtools("mcopy", "-n ::/UNICODE/NEWFILE.TXT '" + f + "'");
  EXPECT_EQ(std::filesystem::file_size(f), 72u);
  const fstest::Cmd conv = fstest::run("iconv -f UTF-16 -t UTF-8 '" + f + "'");
  EXPECT_EQ(conv.rc, 0);
  EXPECT_EQ(conv.out, "這個文字檔是UNICODE\r\nThis file is UNICODE");
}

TEST(ShellFsTargets, RandomPatternsVerifyAndCatchStuckCells) {
  Card card;
  {
    Shell sh(sim::DEFAULT_CMDLINE, card.img);
    ASSERT_TRUE(sh.booted());
    Job job;
    size_t from = sh.board().log_tap().size();
    Result r = run(sh, job, "t fioffs_randvrfy d");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "test_fioffs_randvrfy completed!\n");
    std::string log = log_since(sh, from);
    EXPECT_TRUE(has(log, "16 files with random pattern to be tested")) << log;
    EXPECT_EQ(count(log, "write random pattern and verify ok"), 16u) << log;
    EXPECT_TRUE(has(log, "test_fioffs_randvrfy is successful")) << log;
    // Three small files kept: each holds the pattern one byte further on.
    r = run(sh, job, "t fioprf_randvrfy d 4096 3 0 keep");
    EXPECT_EQ(r.out, "test_fioprf_randvrfy completed!\n");
    from = sh.board().log_tap().size();
    r = run(sh, job, "t fioprf_lgfvrfy d 65536 0x100000");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "bs: 0x10000    fs: 0x100000\nStart to write large file\n" +
                         std::string(16, '.') + "\nStart to read large file\n" +
                         std::string(16, '.') + "\ntest_fioprf_lgfvrfy succeed\n");
    sh.unmount();
  }
  EXPECT_EQ(shelltest::fsck_card(card.img), "");
  fstest::TempDir tmp;
  std::string pat[3];
  for (int i = 0; i < 3; ++i) {
    const std::string f = tmp.file("p" + std::to_string(i));
    card.mtools("mcopy", "-n ::/test/1/test" + std::to_string(i) + "_pat.bin '" + f + "'");
    const auto bytes = fstest::read_bytes(f, 0, 4096);
    pat[i].assign(bytes.begin(), bytes.end());
    ASSERT_EQ(pat[i].size(), 4096u);
  }
  EXPECT_EQ(pat[0].substr(1), pat[1].substr(0, 4095));
  EXPECT_EQ(pat[1].substr(1), pat[2].substr(0, 4095));
  const std::string left = card.mtools("mdir", "-b ::/test/1");
  EXPECT_EQ(count(left, "_pat.bin"), 3u) << left;  // the 16 files of the first run are gone

  // Cells that stick at zero: both targets report the failure, each on a fresh card.
  {
    Card bad;
    Shell sh(sim::DEFAULT_CMDLINE, bad.img);
    ASSERT_TRUE(sh.booted());
    stick_cells(sh, bad.img);
    Job job;
    const size_t from = sh.board().log_tap().size();
    const Result r = run(sh, job, "t fioffs_randvrfy d");
    EXPECT_EQ(r.out, "test_fioffs_randvrfy completed!\n");
    const std::string log = log_since(sh, from);
    EXPECT_TRUE(hosttest::regex_search(
        log, hosttest::regex("[1-9][0-9]* files with random pattern tested are failed")))
        << log;
    EXPECT_FALSE(has(log, "is successful")) << log;
  }
  Card bad;
  Shell sh(sim::DEFAULT_CMDLINE, bad.img);
  ASSERT_TRUE(sh.booted());
  stick_cells(sh, bad.img);
  Job job;
  const Result r = run(sh, job, "t fioprf_lgfvrfy d 65536 0x400000");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(has(r.out, "write random pattern and verify fail\n")) << r.out;
  EXPECT_TRUE(has(r.out, "test_fioprf_lgfvrfy fail\n")) << r.out;
}

struct Rates {
  double wr = 0, rd = 0;
};

// One block size on a card of the profile: the rates from the debug log; thruput.txt holds the
// two lines, no test file stays and the card stays clean.
Rates thruput_on(const char* profile) {
  Card card;
  bool inserted = false;
  const std::string log = run_on(card.img, "t fioprf_thruput d 0x100000",
                                 "test_fioprf_thruput completed!\n", [&](Shell& sh) {
                                   sim::SdCardConfig cfg;
                                   cfg.kind = sim::SdCardKind::SdV2;
                                   cfg.image = card.img;
                                   EXPECT_TRUE(sim::sd_speed_profile(profile, &cfg.speed));
                                   sh.board().sd.eject(0);
                                   sh.run_for(100 * sim::NS_PER_MS);
                                   std::string why;
                                   auto sd = sim::SdCard::open(cfg, &why);
                                   EXPECT_TRUE(sd) << why;
                                   if (sd) inserted = sh.board().sd.insert(0, sd);
                                   sh.run_for(2 * sim::NS_PER_S);
                                 });
  EXPECT_TRUE(inserted);
  Rates rates;
  hosttest::smatch m;
  if (hosttest::regex_search(log, m, hosttest::regex("write throughput : ([0-9.]+) Mbit/sec")))
    rates.wr = std::stod(m[1]);
  if (hosttest::regex_search(log, m, hosttest::regex("read throughput : ([0-9.]+) Mbit/sec")))
    rates.rd = std::stod(m[1]);
  const std::string txt = card.mtools("mtype", "::/thruput.txt");
  EXPECT_TRUE(hosttest::regex_match(txt, hosttest::regex("--- large file write with bs=1024K : [0-9.]+\n"
                                               "--- large file read with bs=1024K : [0-9.]+\n")))
      << txt;
  const std::string root = card.mtools("mdir", "-b ::/");
  EXPECT_FALSE(has(root, "THROUGHP") || has(root, "throughput_")) << root;
  return rates;
}

// The rates follow the card's media times: class10 writes 512 bytes in 40 us and reads them in
// 20 us, class4 in 100 us and 40 us; the bus bounds what is faster.
TEST(ShellFsTargets, ThroughputFollowsTheCardProfile) {
  const Rates c10 = thruput_on("class10"), c4 = thruput_on("class4");
  // The figures of the performance page.
  std::printf("class10 write %.1f read %.1f, class4 write %.1f read %.1f Mbit/sec\n", c10.wr,
              c10.rd, c4.wr, c4.rd);
  const double mbit = 512.0 * 8 / (1 << 20);
  EXPECT_LT(c10.wr, mbit / 40e-6);
  EXPECT_LT(c10.rd, mbit / 20e-6);
  EXPECT_LT(c4.wr, mbit / 100e-6);
  EXPECT_LT(c4.rd, mbit / 40e-6);
  ASSERT_GT(c4.wr, 0);
  ASSERT_GT(c4.rd, 0);
  EXPECT_NEAR(c10.wr / c4.wr, 2.5, 0.5) << c10.wr << " " << c4.wr;
  // Reads of both cards are held by the 4-bit bus at 25 MHz (95 Mbit/sec), below either card.
  EXPECT_NEAR(c10.rd / c4.rd, 1.0, 0.1) << c10.rd << " " << c4.rd;
  EXPECT_GT(c4.rd, 80.0);
}

// Four areas over the free space but 1 MB: their files stay, the CSV holds one line per area.
TEST(ShellFsTargets, AreasFillTheFreeSpaceAndLogTheirRates) {
  Card card;
  const std::string log =
      run_on(card.img, "t fioffs_thruput d 0x10000 4", "test_fioffs_thruput completed!\n");
  EXPECT_TRUE(has(log, "area_size: ")) << log;
  EXPECT_FALSE(has(log, "failed")) << log;
  const std::string csv = card.mtools("mtype", "::/test/log.csv");
  EXPECT_TRUE(hosttest::regex_match(
      csv, hosttest::regex("(0|[0-9]+),[0-9.]+,[0-9.]+\n([0-9]+,[0-9.]+,[0-9.]+\n){3}")))
      << csv;
  const std::string files = card.mtools("mdir", "-b ::/test/0");
  EXPECT_EQ(count(files, "throughput_"), 4u) << files;
}

// A card of `bytes` in slot 0 of the booted board, in place of the rig's, with the profile.
bool swap_card(Shell& sh, const std::string& img, uint64_t bytes, sim::SdCardKind kind,
               const char* profile) {
  sim::SdCardConfig cfg;
  cfg.kind = kind;
  cfg.image = img;
  cfg.size = bytes;
  if (!sim::sd_speed_profile(profile, &cfg.speed)) return false;
  sh.board().sd.eject(0);
  sh.run_for(100 * sim::NS_PER_MS);
  std::string why;
  auto sd = sim::SdCard::open(cfg, &why);
  EXPECT_TRUE(sd) << why;
  if (!sd || !sh.board().sd.insert(0, sd)) return false;
  sh.run_for(2 * sim::NS_PER_S);
  return true;
}

// Raw writes of 128 KB, one sample each, over a card whose stretch from 16 to 24 MB writes at
// 10 Mbit/sec: exactly the 64 writes in it are flagged, as one run.
TEST(ShellFsTargets, TheWriteSpeedMonitorFlagsTheSlowWindowOnly) {
  Card card;
  Shell sh(sim::DEFAULT_CMDLINE, card.img);
  ASSERT_TRUE(sh.booted());
  sh.board().sd.card(0)->slow_window(16u << 20, 8u << 20, 400 * sim::NS_PER_US);
  Job job;
  const size_t from = sh.board().log_tap().size();
  const Result r = run(sh, job, "t chk_low_spd d 0x20000 0 20 phy");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "chk_low_spd completed!\n");
  const std::string log = log_since(sh, from);
  EXPECT_TRUE(has(log, "------- start phy write -------\r\nbs = 131072, time interval = 0 ms, "
                       "limit = 20 Mbit/sec\r\npress any key to stop...\r\n"))
      << log;
  // Each sample prints the first sector of the write before it; a low one follows its line.
  const hosttest::regex sample("([0-9]+),([0-9.]+)\r\n(\n\r--\\[([0-9]+)\\]low speed)?");
  std::vector<uint64_t> low_at;
  size_t samples = 0;
  for (auto it = hosttest::sregex_iterator(log.begin(), log.end(), sample);
       it != hosttest::sregex_iterator(); ++it) {
    ++samples;
    if ((*it)[3].matched) low_at.push_back(std::stoull((*it)[1]));
  }
  EXPECT_EQ(samples, 512u);  // 64 MB in 128 KB writes
  ASSERT_EQ(low_at.size(), 64u) << log;
  for (size_t k = 0; k < low_at.size(); ++k)
    EXPECT_EQ(low_at[k], (127 + k) * 256) << k;  // writes 128 to 191: sectors 32768 to 49151
  EXPECT_TRUE(has(log, "total calc 512 times\r\nlow speed 64 times\r\n")) << log;
  EXPECT_TRUE(has(log, "max consecutive number is 64 times")) << log;
}

// File writes sampled every 200 ms until a key: the summary follows at once, the file stays
// and the card is clean.
TEST(ShellFsTargets, AKeyStopsTheWriteSpeedMonitor) {
  Card card;
  {
    Shell sh(sim::DEFAULT_CMDLINE, card.img);
    ASSERT_TRUE(sh.booted());
    const size_t from = sh.board().log_tap().size(), con = sh.console().size();
    sh.send("t chk_low_spd d 0x10000 200\r");
    sh.run_for(3 * sim::NS_PER_S);
    sh.send("\r");  // any key; Enter leaves the console's line empty
      ASSERT_TRUE(sh.wait_prompt(20 * sim::NS_PER_S)) << sh.console().substr(con);
    EXPECT_TRUE(has(sh.console().substr(con), "chk_low_spd completed!")) << sh.console();
    const std::string log = log_since(sh, from);
    hosttest::smatch m;
    ASSERT_TRUE(hosttest::regex_search(log, m, hosttest::regex("total calc ([0-9]+) times\r\nlow speed 0 "
                                                     "times")))
        << log;
    // About two seconds of writing after the one-second wait, five samples a second.
    EXPECT_GE(std::stoi(m[1]), 5);
    EXPECT_LE(std::stoi(m[1]), 12);
    sh.unmount();
  }
  EXPECT_EQ(shelltest::fsck_card(card.img), "");
  EXPECT_TRUE(hosttest::regex_search(card.mtools("mdir", "-b ::/"), hosttest::regex("TEST[0-9]+\\.BIN",
                                                                          hosttest::regex::icase)));
}

// On an 8 GB card "fast_ecn d 4" lays out 4096 MB of FAT32 with 64-sector clusters and its data
// on an 8192-sector boundary, then the fast count equals the file system's after each of 16
// files; fsck.fat and minfo judge the layout. A card under 2 GB is refused.
TEST(ShellFsTargets, TheFastEmptyClusterCountFormatsAndAgrees) {
  {
    Shell sh;
    ASSERT_TRUE(sh.booted());
    fstest::TempDir dir;
    ASSERT_TRUE(swap_card(sh, dir.file("one.img"), 1ull << 30, sim::SdCardKind::SdV2, "fast"));
    Job job;
    const Result r = run(sh, job, "t fast_ecn d");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "Fast ecn only used on FAT32 storage over 2GB\ntest_fast_ecn completed!\n");
  }
  fstest::TempDir dir;
  const std::string img = dir.file("eight.img");
  {
    Shell sh;
    ASSERT_TRUE(sh.booted());
    ASSERT_TRUE(swap_card(sh, img, 8ull << 30, sim::SdCardKind::SdHc, "instant"));
    Job job;
    const Result r = run(sh, job, "t fast_ecn d 4");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out.rfind("format to 4096 mb\n16 files to be tested\n\n", 0), 0u) << r.out;
    EXPECT_EQ(count(r.out, "..........ok"), 16u) << r.out;
    EXPECT_FALSE(has(r.out, "Fail")) << r.out;
    EXPECT_TRUE(has(r.out, "test_fast_ecn completed!\n")) << r.out;
    const Result st = run(sh, job, "t fast_ecn status");
    EXPECT_EQ(st.out, "fast_ecn mode = 0\n");
    sh.unmount();
  }
  // The partition starts at 8192 (hidden sectors); 6146 reserved and two FATs of 1023 sectors
  // put the data at 16384.
  const std::string vol = img + "@@" + std::to_string(8192ull * 512);
  const fstest::Cmd info = fstest::run("MTOOLS_SKIP_CHECK=1 minfo -i '" + vol + "' :: 2>&1");
  EXPECT_EQ(info.rc, 0) << info.out;
  EXPECT_TRUE(has(info.out, "cluster size: 64 sectors")) << info.out;
  EXPECT_TRUE(has(info.out, "hidden sectors: 8192")) << info.out;
  EXPECT_TRUE(has(info.out, "reserved (boot) sectors: 6146")) << info.out;
  EXPECT_TRUE(has(info.out, "big size: 8380416 sectors")) << info.out;
  EXPECT_TRUE(has(info.out, "Big fatlen=1023")) << info.out;
  EXPECT_EQ(shelltest::fsck_card(img), "");
  const fstest::Cmd files = fstest::run("MTOOLS_SKIP_CHECK=1 mdir -b -i '" + vol + "' :: 2>&1");
  EXPECT_EQ(count(files.out, "::/test"), 16u) << files.out;
}

}  // namespace
