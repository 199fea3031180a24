// The boot loader's "diag" command on the board: the NAND passes on the NAND model (judged by
// the Python reader of the formats and zlib), the GPIO walk in the GPIO model's pin log, the
// infrared widths from the IR model, and the memory test against a stuck DRAM bit.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "arch/dram.h"
#include "arch/io.h"
#include "boot/bld.h"
#include "boot/bufs.h"
#include "boot/cf.h"
#include "boot/hal.h"
#include "boot/console.h"
#include "boot/diag.h"
#include "boot/fwprog.h"
#include "boot/nand.h"
#include "boot/pack.h"
#include "bootrun.h"
#include "testimg.h"
#include "host.h"
#include "sim/cf.h"
#include "sim/dram_model.h"
#include "sim/ir_encode.h"
#include "sim/nand.h"

namespace {

using bootpack::bytes;

std::shared_ptr<sim::NandChip> chip_at(const std::string& path) {
  // A chip of the table with as many blocks as the model holds (1024 of 128 KB).
  sim::NandGeometry g;
  // The test keeps its own shared pointer to the chip, so it can plant bad blocks and failures
  // while the board is using it. Tests whose image is read by a host program pass a path; the
  // others pass an empty one.
  g.id = 0x98f19095;
  g.blocks_per_bank = 1024;
  return std::shared_ptr<sim::NandChip>(sim::NandChip::open(g, path));
}

// Runs "diag WORDS..." as the prompt would hand it over.
int diag(const std::string& line) {
  boot::bld_cmd_link();  // the prompt's table holds diag's help text
  std::istringstream in(line);
  std::vector<std::string> words{"diag"};
  // The word list must be complete before the pointers are taken, since a growing vector moves its
  // strings and would leave the earlier pointers dangling.
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // The argument array ends in a null pointer, as main's does, and that entry is not part of the
  // count passed on.
  argv.push_back(nullptr);
  return boot::bld_cmd_diag(static_cast<int>(words.size()), argv.data());
}

void nand_up() {
  bootrun::start_with_timers();
  // ASSERT_EQ leaves the function with a plain return, which is why this helper has to be void.
  ASSERT_EQ(boot::nand_init(), 0);
  boot::nand_setup_controller();
}

bootrun::Result on_nand(std::shared_ptr<sim::NandChip> chip, std::function<void()> body,
                        std::function<void(sim::Board&)> more = nullptr) {
  sim::BoardConfig cfg;
  cfg.boot_mode = 0;  // the straps whose decode is NAND
  // The chip is fitted before the extra set-up runs, and both happen before the controller is
  // brought up, so the body starts with a working NAND. Keys that must arrive during a command are
  // scheduled through the extra set-up, because the body is busy inside that command by then.
  return bootrun::run_on(
      [&](sim::Board& b) {
        b.fit_nand(chip);
        if (more) more(b);
      },
      [&] {
        nand_up();
        body();
      },
      600 * sim::NS_PER_S, cfg);
}

bool has(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too; for the
  // single characters counted here that makes no difference.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

using testimg::img;
using testimg::noise;

// Programs the firmware images as a download would (the programming routines from memory).
void program(const std::vector<bootpack::image>& set) {
  // The packed firmware is placed in DRAM and programmed from there. The console is cleared
  // afterwards, so that a test which reads it next sees the output of diag and not that of the
  // programming.
  const bytes fw = bootpack::pack_firmware(set);
  uint8_t* at = dram_at<uint8_t>(0xc2000000);
  std::memcpy(at, fw.data(), fw.size());
  ASSERT_EQ(boot::fwprog_from_memory(at, static_cast<uint32_t>(fw.size())), 0);
  bootrun::board().clear_console();
}

TEST(DiagNand, PartitionCrcsEqualZlibOfTheReadersImages) {
  hosttest::TempDir tmp;
  auto chip = chip_at(tmp / "nand.img");
  chip->mark_factory_bad(7);  // inside pri: the check steps over it as the loader does
  // The start value -9 matches neither expected result, so a command that never ran cannot pass
  // for one that did.
  int all = -9, spoiled = -9;
  std::string first, second, third;
  on_nand(chip, [&] {
    program({img(0, 1800, 1, 0, 1), img(1, 30000, 2, 0xc0000000), img(3, 300000, 3, 0xc0100000),
             img(5, 60000, 4, 0, 1), img(6, 20000, 5)});
    all = diag("nand part all 3");
    first = bootrun::board().console();
    bootrun::board().clear_console();
    // Two reads of pri's second page fail the ECC: two of three rounds fail, one passes.
    chip->ecc_fail[5 * 64 + 1] = 2;
    // The failure is planted by page number: 5 * 64 + 1 = 321 is page 1 of block 5. A single
    // failed round is enough to make the command return -1, even though another round passes.
    spoiled = diag("nand part pri 3");
    second = bootrun::board().console();
    bootrun::board().clear_console();
    diag("nand part pba 3");
    third = bootrun::board().console();
  });
  EXPECT_EQ(all, 0);
  EXPECT_TRUE(has(first, "\r\nTotal:\t3")) << first;
  for (const char* name : {"bst", "bld", "pri", "rom", "dsp"})
    EXPECT_TRUE(has(first, std::string("\r\n") + name + "\tSuccess: 3\tFailed: 0")) << name << first;
  EXPECT_FALSE(has(first, "pba\tSuccess")) << "an empty partition takes no part";
  EXPECT_EQ(spoiled, -1);
  EXPECT_TRUE(has(second, "\r\npri\tSuccess: 1\tFailed: 2\r\ndone\r\n")) << second;
  EXPECT_TRUE(has(third, "...\r\nTotal:\t3\r\ndone\r\n")) << "no partition line" << third;

  // The printed CRC of each partition is zlib's over the image the reader takes off the chip.
  const auto reader = hosttest::run("python3 " FWPACK_PY " nand " + tmp / "nand.img" +
                                    " 2048,64,64,1024 --extract " + tmp.path);
  // The reader must find its own checksums good first; otherwise the comparison below would
  // measure the diagnostics against images that were extracted wrongly.
  ASSERT_FALSE(has(reader.out, "\"crc_ok\": false")) << reader.out;
  const auto crcs = hosttest::run(
      "cd " + tmp.path +
      " && python3 -c \"import zlib; [print(n, '%08x' % zlib.crc32(open(n + '.bin', 'rb').read()))"
      " for n in ['bst', 'bld', 'pri', 'rom', 'dsp']]\"");
  std::istringstream in(crcs.out);
  // Counting the lines guards the loop: if Python printed nothing, the loop would check nothing
  // and the test would pass without comparing a CRC.
  int n = 0;
  for (std::string name, crc; in >> name >> crc; ++n)
    EXPECT_TRUE(has(first, name + ": 0x" + crc)) << name << " " << crc << first;
  EXPECT_EQ(n, 5) << crcs.out;
}

// The same diagnostics typed at the boot loader's prompt on a programmed chip.
TEST(DiagNand, ThePromptRunsThemAndTheKeyStaysForItsNextLine) {
  hosttest::TempDir tmp;
  auto chip = chip_at(tmp / "nand.img");
  const auto r = on_nand(
      chip,
      [&] {
        program({img(0, 1800, 1, 0, 1), img(1, 30000, 2, 0xc0000000), img(3, 60000, 3, 0xc0100000)});
        // The byte is already waiting when bld_main starts, so the loader goes to its prompt
        // instead of booting the programmed firmware.
        bootrun::board().uart.receive("\r");  // Enter in the key window
        boot::bld_main();
      },
      [](sim::Board& b) {
        // The text holds a backslash and an r as two characters, which the scenario turns into the
        // Enter key. The commands are spaced out in simulated time so that one has finished before
        // the next is typed.
        b.scenario().add(20 * sim::NS_PER_S, "console", "diag nand part all 2\\r");
        b.scenario().add(22 * sim::NS_PER_S, "console", "diag nand erase 1025\\r");
        b.scenario().add(23 * sim::NS_PER_S, "console", "diag nand verify\\r");
        // A key stops the pass and is the first byte of the next line.
        b.scenario().add(23500 * sim::NS_PER_MS, "console", "h");
        b.scenario().add(24 * sim::NS_PER_S, "console", "elp diag\\r");
      });
  const std::string& con = r.console;
  EXPECT_TRUE(has(con, "qovboot> diag nand part all 2\r\nrunning nand stress test ...\r\n")) << con;
  for (const char* name : {"bst", "bld", "pri"})
    EXPECT_TRUE(has(con, std::string("\r\n") + name + "\tSuccess: 2\tFailed: 0")) << name << con;
  EXPECT_TRUE(has(con, "qovboot> diag nand erase 1025\r\nend block must lie in 102 - 1024!\r\nqovboot> "))
      << con;
  // The prompt can show "help diag" only if the 'h' that stopped the pass was left in the
  // receiver. Had the test taken it, the line would read "elp diag".
  EXPECT_TRUE(has(con, "\r\ntotal bad blocks: 0\r\n\r\ndone!\r\nqovboot> help diag\r\nHelp for 'diag':"))
      << con;
}

TEST(DiagNand, VerifyCountsTheBadBlocksAndTestsLateMarkedOnes) {
  auto chip = chip_at("");
  chip->mark_factory_bad(103);
  chip->mark_factory_bad(107);
  chip->fail_program.insert(109);
  // Each kind of fault gets its own block, with good blocks between them, so a message can be tied
  // to one cause: 103 and 107 carry factory marks, 105 a late mark, 109 fails to program and 111
  // fails to erase.
  chip->fail_erase.insert(111);
  int kinds[5] = {};
  // The whole test area takes long: a key ends the pass once the faulty blocks are behind it.
  const auto r = on_nand(
      chip,
      [&] {
        boot::nand_mark_bad_block(105);  // late developed: the pass tests it all the same
        bootrun::board().clear_console();
        diag("nand verify");
        const uint32_t blocks[5] = {103, 105, 107, 109, 111};
        // The marks are read back from the chip after the pass, so these values show what the test
        // left behind and not merely what it printed.
        for (int i = 0; i < 5; ++i) kinds[i] = boot::nand_check_bad_block(blocks[i]);
      },
      [](sim::Board& b) { b.scenario().add(sim::NS_PER_S, "console", "q"); });
  const std::string& con = r.console;
  EXPECT_TRUE(has(con, "running nand stress test ...\r\npress any key to terminate!\r\n")) << con;
  EXPECT_TRUE(has(con, "initial bad block. <block 103>\r\nTry next block...\r\n")) << con;
  EXPECT_TRUE(has(con, "initial bad block. <block 107>\r\n")) << con;
  EXPECT_FALSE(has(con, "<block 105>")) << con;
  EXPECT_TRUE(has(con, "\r\nnand_prog_block failed\r\n\r\nfailed at block 109\r\n")) << con;
  EXPECT_TRUE(has(con, "\r\nnand_erase_block failed\r\n\r\nfailed at block 111\r\n")) << con;
  // The four are 103, 107, 109 and 111; block 105 passes and is not counted. The first progress
  // line comes at index 15, which is block 101 + 15 = 116, so seeing it proves that the pass got
  // beyond the faulty blocks.
  EXPECT_TRUE(has(con, "\r\ntotal bad blocks: 4\r\n\r\ndone!\r\n")) << con;
  // 923 blocks from 101: the progress line after every sixteenth.
  EXPECT_TRUE(has(con, " 15/923 (1%)\t\t\r")) << con;
  EXPECT_EQ(kinds[0], 1);
  EXPECT_EQ(kinds[1], 0) << "a block that passes is left erased, its marks gone";
  EXPECT_EQ(kinds[2], 1);
  // A block whose programs all fail cannot take the mark either; one whose erase fails can.
  EXPECT_TRUE(has(con, "\r\nmask bad block verify failed at block 109\r\n")) << con;
  EXPECT_NE(kinds[4], 0) << "the failing block is marked";
}

// A pass over the whole area would take far longer than the half second allowed here. The key must
// both end it soon and remain unread, as the prompt takes it for the start of the next line.
TEST(DiagNand, AKeyStopsALongTestAndStaysForThePrompt) {
  auto chip = chip_at("");
  int key = -1;
  sim::ns_t took = 0;
  const auto r = on_nand(
      chip,
      [&] {
        diag("nand verify all");
        // This is the board's clock, not a difference, so the bound of one second covers the
        // bring-up as well as the half second before the key.
        took = bootrun::board().now();
        key = boot::uart_trygetc();
      },
      [](sim::Board& b) { b.scenario().add(sim::NS_PER_S / 2, "console", "q"); });
  EXPECT_EQ(key, 'q') << "the key is left for the prompt";
  EXPECT_TRUE(has(r.console, "\r\ntotal bad blocks: 0\r\n\r\ndone!\r\n")) << r.console;
  EXPECT_GT(count_of(r.console, "."), 0u);
  EXPECT_LT(count_of(r.console, "."), 200u) << "the pass ended at the key";
  EXPECT_LT(took, sim::NS_PER_S);
}

TEST(DiagNand, EraseRunsToItsEndBlockAndRefusesOnesOutsideTheArea) {
  auto chip = chip_at("");
  std::string out[4];
  bool erased[4] = {};
  on_nand(chip, [&] {
    uint8_t* page = boot::buf_at(boot::BUF_WORK);
    std::memset(page, 0x5a, 2048);
    // The probes sit on the edges: 101 is the first block of the test area, 119 the last one
    // before the end block 120, 120 the end block itself, and 1023 the last block of the chip.
    const uint32_t probe[4] = {101, 119, 120, 1023};
    auto plant = [&] {
      for (uint32_t b : probe) {
        // Programming can only clear bits in NAND, so a block has to be erased before the pattern
        // is planted in it again.
        boot::nand_erase_block(b);
        boot::nand_prog_page(b, 0, page);
      }
    };
    auto blank = [&](uint32_t b) {
      uint8_t* back = boot::buf_at(boot::BUF_CHECK);
      boot::nand_read_page(b, 0, back);
      // One byte is enough to tell the two states apart, because a planted page is 0x5a throughout
      // and an erased one reads 0xff.
      return back[0] == 0xff;
    };
    // The end block is exclusive and the area starts at 101, so the smallest end that erases
    // anything is 102. The first three lines fall just outside the range or below it; only the
    // last is accepted.
    const char* lines[4] = {"nand erase 101", "nand erase 1025", "nand erase 0x64", "nand erase 120"};
    for (int i = 0; i < 4; ++i) {
      plant();
      bootrun::board().clear_console();
      diag(lines[i]);
      out[i] = bootrun::board().console();
      // Only the accepted command is probed, and it ran on freshly planted blocks.
      if (i == 3) {
        erased[0] = blank(101);
        erased[1] = blank(119);
        erased[2] = blank(120);
        erased[3] = blank(1023);
      }
    }
  });
  EXPECT_EQ(out[0], "end block must lie in 102 - 1024!\r\n");
  EXPECT_EQ(out[1], "end block must lie in 102 - 1024!\r\n");
  EXPECT_EQ(out[2], "end block must lie in 102 - 1024!\r\n") << "0x64 is 100";
  // Blocks 101 to 119 make 19 steps. A dot is printed for each, and the progress line follows the
  // sixteenth with its index, 15 * 100 / 19 = 78 after rounding down; three dots remain.
  EXPECT_EQ(out[3], "running nand stress test ...\r\npress any key to terminate!\r\n" +
                        std::string(16, '.') + " 15/19 (78%)\t\t\r" + std::string(3, '.') +
                        "\r\ndone!\r\n");
  EXPECT_TRUE(erased[0]);
  EXPECT_TRUE(erased[1]);
  EXPECT_FALSE(erased[2]) << "the end block is not included";
  EXPECT_FALSE(erased[3]);
}

TEST(DiagNand, ReclaimKeepsFactoryMarksUnlessForced) {
  auto chip = chip_at("");
  chip->mark_factory_bad(110);
  std::string out[4];
  int kind[4][2] = {};
  on_nand(chip, [&] {
    boot::nand_mark_bad_block(120);
    // The commands build on one another: the first names no known kind and changes nothing, the
    // second clears the late mark on 120, the third leaves the factory mark on 110 alone, and only
    // the word "force" removes that one.
    const char* lines[4] = {"nand rclm other", "nand rclm late", "nand rclm init",
                            "nand rclm all force"};
    for (int i = 0; i < 4; ++i) {
      bootrun::board().clear_console();
      diag(lines[i]);
      out[i] = bootrun::board().console();
      // Both blocks are checked after each command, which shows that reclaiming one kind of mark
      // does not disturb the other. A result of 1 is a factory mark and 0 a good block.
      kind[i][0] = boot::nand_check_bad_block(110);
      kind[i][1] = boot::nand_check_bad_block(120);
    }
  });
  EXPECT_EQ(out[0], "\r\n Start to reclaim bad blocks...\r\ndone!\r\n");
  EXPECT_EQ(out[1], "\r\n Start to reclaim bad blocks...\r\nblock 120 is a good block\r\ndone!\r\n");
  EXPECT_EQ(kind[1][0], 1);
  EXPECT_EQ(kind[1][1], 0);
  EXPECT_TRUE(has(out[2], "block 110 keeps its initial bad-block mark\r\n")) << out[2];
  EXPECT_EQ(kind[2][0], 1);
  EXPECT_TRUE(has(out[3], "block 110 is a good block\r\n")) << out[3];
  EXPECT_EQ(kind[3][0], 0);
}

TEST(DiagNand, ReadAndProgramPassesAndTheWords) {
  auto chip = chip_at("");
  std::string out[7];
  bool patterned = false;
  on_nand(
      chip,
      [&] {
        // The program pass comes before the read pass and leaves its pattern on the chip, where it
        // is still found in block 101 after the last command.
        const char* lines[7] = {"nand prog", "nand read", "nor verify", "bogus", "nand",
                                "nor erase", "nand verify sideways"};
        for (int i = 0; i < 7; ++i) {
          bootrun::board().clear_console();
          diag(lines[i]);
          out[i] = bootrun::board().console();
          // The key that ended a pass is still in the receiver and would stop the next pass as
          // soon as it began.
          boot::uart_drain_rx();
        }
        uint8_t* back = boot::buf_at(boot::BUF_CHECK);
        boot::nand_read_page(101, 1, back);
        // The page holds a byte counter that wraps: offset 255 holds 255 and offset 256 holds 0
        // again. An erased page would read 0xff at offset 0.
        patterned = back[0] == 0 && back[255] == 255 && back[256] == 0;
      },
      [](sim::Board& b) {
        // The long passes end at a key each.
        b.scenario().add(sim::NS_PER_S, "console", "a");
        // The first key ends the program pass, so the read pass gets the time from there to the
        // second key.
        b.scenario().add(2 * sim::NS_PER_S, "console", "b");
      });
  EXPECT_TRUE(has(out[0], "\r\nstart to program blocks\r\n")) << out[0];
  EXPECT_TRUE(has(out[0], " 15/923 (1%)\t\t\r")) << out[0];
  EXPECT_TRUE(has(out[0], "\r\ndone!\r\n")) << out[0];
  EXPECT_TRUE(patterned);
  EXPECT_TRUE(has(out[1], " 15/923 (1%)\t\t\r")) << out[1];
  EXPECT_FALSE(has(out[1], "failed")) << out[1];
  EXPECT_EQ(out[2], "NOR disabled!\r\n");
  EXPECT_EQ(out[3], "unrecognized diag command!\r\n");
  EXPECT_TRUE(has(out[4], "diag nand part [partition|all] [times]")) << out[4];
  EXPECT_EQ(out[5], "unrecognized diag command!\r\n");
  // An unknown word after "nand verify" is noticed only after the heading is printed, so the
  // output ends there, without a "done!".
  EXPECT_EQ(out[6], "running nand stress test ...\r\npress any key to terminate!\r\n");
}

// ---- board tests ----

TEST(DiagBoard, MemFindsAStuckBitAndLeavesEveryWordAsItWas) {
  constexpr uint32_t STUCK = 0xc0345678;
  // Bit 9 is held at 0. The word planted there, 0x0000fdff, has that bit clear already, so it can
  // be put back exactly even though the cell is faulty.
  sim::dram_inject_stuck(STUCK, 1u << 9, 0);
  uint32_t kept[3] = {};
  const auto r = bootrun::run([&] {
    bootrun::start_with_timers();
    *dram_at<uint32_t>(0xc0050000) = 0x12345678;  // the loader's own megabyte
    *dram_at<uint32_t>(0xc0200000) = 0xcafef00d;
    *dram_at<uint32_t>(STUCK) = 0x0000fdff;
    diag("mem");
    kept[0] = *dram_at<uint32_t>(0xc0050000);
    kept[1] = *dram_at<uint32_t>(0xc0200000);
    kept[2] = *dram_at<uint32_t>(STUCK);
  });
  // The fault was set through a free function before the board ran, so it is cleared here to keep
  // it out of the tests that follow.
  sim::dram_clear_faults();
  EXPECT_TRUE(has(r.console, "running memory test ...\r\nregion 0xc0000000 - 0xc00fffff skipped\r\n"
                             "testing 0xc0100000 - 0xc01fffff ... done\r\n"))
      << r.console.substr(0, 300);
  EXPECT_TRUE(has(r.console, "testing 0xc0300000 - 0xc03fffff ... \r\nmemory failure at 0xc0345678!\r\n"))
      << r.console.substr(r.console.size() > 300 ? r.console.size() - 300 : 0);
  EXPECT_FALSE(has(r.console, "0xc0400000")) << "the test ends at the first failure";
  EXPECT_EQ(kept[0], 0x12345678u);
  EXPECT_EQ(kept[1], 0xcafef00du);
  EXPECT_EQ(kept[2], 0x0000fdffu);
}

TEST(DiagBoard, GpioWalksALowPinOverBothBanksAndRestoresThem) {
  uint32_t before[2][5] = {}, after[2][5] = {};
  constexpr uint32_t REGS[5] = {0x00, 0x04, 0x18, 0x28, 0x2c};
  std::vector<sim::Gpio::PinChange> log;
  const auto r = bootrun::run(
      [&] {
        bootrun::start_with_timers();
        boot::gpio_init();
        // Pin 39, in the second bank, is driven high first, so the restore has to bring back a
        // state set by the test and not just the one gpio_init leaves.
        boot::gpio_config_out(39);
        boot::gpio_set(39);
        for (int b = 0; b < 2; ++b)
          for (int k = 0; k < 5; ++k) before[b][k] = readl(GPIO_BANK_BASE[b] + REGS[k]);
        // Logging covers the command alone, which keeps the set-up of pin 39 out of the walk.
        bootrun::board().gpio.log_pins(true);
        diag("gpio");
        bootrun::board().gpio.log_pins(false);
        log = bootrun::board().gpio.pin_log();
        for (int b = 0; b < 2; ++b)
          for (int k = 0; k < 5; ++k) after[b][k] = readl(GPIO_BANK_BASE[b] + REGS[k]);
      },
      60 * sim::NS_PER_S);
  EXPECT_EQ(r.console, "running gpio diagnostics ... done!\r\n");
  for (int b = 0; b < 2; ++b)
    for (int k = 0; k < 5; ++k) EXPECT_EQ(after[b][k], before[b][k]) << b << " " << k;
  // The walk: 0..31, 32..63, 63..32, 31..0, a step every 100 to 200 ms. A step writes only its
  // own bank, so the last low pin of the other bank stays low: pin 63 is held over two steps and
  // pin 31 is still low when the walk comes back to it (no edge for either).
  std::vector<unsigned> want;
  for (unsigned p = 0; p < 64; ++p) want.push_back(p);
  // The decrement in the condition makes this loop run from 62 down to 32, and the next from 30
  // down to 0. With the 64 pins of the way up, 126 falling edges are expected.
  for (unsigned p = 63; p-- > 32;) want.push_back(p);
  for (unsigned p = 31; p-- > 0;) want.push_back(p);
  // A step of the walk is the one write that follows a wait of at least 100 ms; the set-up and
  // the restore change pins in quick writes.
  std::vector<unsigned> falls;
  std::vector<sim::ns_t> at;
  sim::ns_t group = 0, before_group = 0;
  for (const auto& c : log) {
    if (c.pin >= 64) continue;
    // Changes with the same time belong to one write and are all measured from the write before
    // it. If each entry were compared with its neighbour, a pin falling in the same write as
    // another pin's rise would seem to follow after no time and be dropped.
    if (c.at != group) {
      before_group = group;
      group = c.at;
    }
    // The threshold of 50 ms lies between the quick writes of set-up and restore and the shortest
    // step of 100 ms.
    if (!c.level && c.at - before_group >= 50 * sim::NS_PER_MS) {
      falls.push_back(c.pin);
      at.push_back(c.at);
    }
  }
  EXPECT_EQ(falls, want);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], 100 * sim::NS_PER_MS) << i;
    // Entries 64 and 95 are pins 62 and 30, the first edges after the held pins 63 and 31. Two
    // steps of up to 200 ms lie before them, hence 410 ms in place of 210.
    EXPECT_LE(at[i] - at[i - 1], (i == 64 || i == 95 ? 410 : 210) * sim::NS_PER_MS) << i;
  }
}

TEST(DiagBoard, IrPrintsTheWidthsTheReceiverMeasuredUntilAKey) {
  unsigned nec = 0;
  ASSERT_TRUE(sim::ir_protocol_by_name("nec", &nec));
  const std::vector<uint32_t> train = sim::ir_encode(nec, 0x20df10ef);
  const auto r = bootrun::run_on(
      [](sim::Board& b) { b.scenario().add(3 * sim::NS_PER_S, "console", "x"); },
      [&] {
        bootrun::start_with_timers();
        bootrun::board().ir.pause(500000);
        bootrun::board().ir.send(train);
        diag("ir");
      });
  const std::string head = "running IR diagnostics...\r\npress any key to quit!\r\n";
  ASSERT_EQ(r.console.substr(0, head.size()), head);
  ASSERT_TRUE(has(r.console, "\r\ndone!\r\n"));
  // The nine characters cut from the end are "\r\ndone!\r\n", which leaves just the widths and
  // their line breaks.
  std::string body = r.console.substr(head.size(), r.console.size() - head.size() - 9);
  // Line breaks after the ninth width and then after every eighth.
  const size_t first_break = body.find("\r\n");
  ASSERT_NE(first_break, std::string::npos);
  // Each width is followed by one space, so counting spaces counts widths.
  EXPECT_EQ(count_of(body.substr(0, first_break), " "), 9u);
  std::vector<uint32_t> got;
  std::istringstream in(body);
  for (uint32_t v; in >> v;) got.push_back(v);
  ASSERT_EQ(got.size(), train.size() + 1) << body;
  // The first is the quiet time before the train (about half a second, the count's limit aside).
  for (size_t i = 0; i < train.size(); ++i)
    EXPECT_EQ(got[i + 1], sim::IrReceiver::counts(train[i])) << i;
}

// ---- the CompactFlash driver on the CF model ----

bootrun::Result on_cf(std::shared_ptr<sim::CfCard> card, std::function<void()> body,
                      std::function<void(sim::Board&)> more = nullptr) {
  return bootrun::run_on(
      [&](sim::Board& b) {
        // A null card leaves the slot empty, which is how the case without a card is run.
        if (card) b.fit_cf(card);
        if (more) more(b);
      },
      [&] {
        bootrun::start_with_timers();
        body();
      },
      60 * sim::NS_PER_S);
}

TEST(DiagCf, IdentifyWordsAsHdparmReadsThem) {
  auto card = std::shared_ptr<sim::CfCard>(sim::CfCard::open(65536, ""));
  std::vector<uint16_t> words(256);
  int r = -9;
  const auto run = on_cf(card, [&] {
    // The second IDENTIFY shows the mode the first one's SET FEATURES selected.
    uint8_t* id = dram_at<uint8_t>(0xc0100000);
    // Both calls fill the same buffer, so the words kept are those of the second. The sum is 0
    // only when neither call returned -1.
    r = boot::cf_init(id) + boot::cf_init(id);
    // IDENTIFY words arrive with the low byte first.
    for (int i = 0; i < 256; ++i) words[i] = static_cast<uint16_t>(id[2 * i] | id[2 * i + 1] << 8);
  });
  ASSERT_EQ(r, 0) << run.console;
  EXPECT_EQ(run.console, "\r\nCF in UDMA mode 4\r\r\r\nCF in UDMA mode 4\r\r");
  EXPECT_EQ(card->mode(), 0x44);
  hosttest::TempDir tmp;
  std::string text;
  char line[8];
  for (int i = 0; i < 256; ++i) {
    // Four digits, a separator and the terminator take six of the eight bytes. Eight words go on a
    // line, in the hex form that hdparm reads from its standard input.
    std::snprintf(line, sizeof line, "%04x%c", words[i], i % 8 == 7 ? '\n' : ' ');
    text += line;
  }
  hosttest::write_file(tmp / "identify.txt", bytes(text.begin(), text.end()));
  const auto out = hosttest::run("hdparm --Istdin < " + tmp / "identify.txt").out;
  for (const char* want : {"CompactFlash ATA device", "Model Number:       QOV CompactFlash Card",
                           "Serial Number:      QOV00000000000000001", "Firmware Revision:  1.00",
                           "LBA    user addressable sectors:       65536",
                           "device size with M = 1024*1024:          32 MBytes",
                           "DMA: mdma0 mdma1 mdma2 udma0 udma1 udma2 udma3 *udma4",
                           "PIO: pio0 pio1 pio2 pio3 pio4",
                           "Checksum: correct"})
    EXPECT_TRUE(has(out, want)) << want << "\n" << out;
}

TEST(DiagCf, ModeChoiceTable) {
  struct Case {
    sim::CfModes modes;
    uint8_t value;
    const char* line;
  } cases[] = {
      {{0x3, 0x7, 0x1f, true}, 0x44, "CF in UDMA mode 4"},
      {{0x3, 0x7, 0x0f, true}, 0x43, "CF in UDMA mode 3"},
      {{0x3, 0x7, 0x07, true}, 0x42, "CF in UDMA mode 2"},
      {{0x3, 0x7, 0x03, true}, 0x41, "CF in UDMA mode 1"},
      {{0x3, 0x7, 0x01, true}, 0x40, "CF in UDMA mode 0"},
      {{0x3, 0x7, 0x00, true}, 0x22, "CF in MDMA mode 2"},
      {{0x3, 0x3, 0x00, true}, 0x21, "CF in MDMA mode 1"},
      {{0x3, 0x1, 0x00, true}, 0x20, "CF in MDMA mode 0"},
      {{0x3, 0x7, 0x1f, false}, 0x0c, "CF in TRUE IDE PIO4"},
      {{0x1, 0x0, 0x00, true}, 0x0b, "CF in TRUE IDE PIO3"},
      {{0x0, 0x0, 0x00, false}, 0x00, "CF in TRUE IDE PIO0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto card = std::shared_ptr<sim::CfCard>(sim::CfCard::open(2048, "", c.modes));
    uint32_t timing = 0;
    const auto run = on_cf(card, [&] {
      EXPECT_EQ(boot::cf_init(dram_at<uint8_t>(0xc0100000)), 0);
      timing = readl(FIO_BASE + 0x214);
    });
    EXPECT_EQ(run.console, std::string("\r\n") + c.line + "\r\r");
    EXPECT_EQ(card->mode(), c.value);
    // The DMA modes use the mode value itself as the timing, such as 0x44. For PIO the low three
    // bits are added to 0x10, so 0x0c gives 0x14 and 0x00 gives 0x10.
    EXPECT_EQ(timing, c.value >= 0x20 ? c.value : 0x10u + (c.value & 7)) << "the mode's timing";
  }
  // No card: -1 and no mode line.
  int r = 0;
  const auto none = on_cf(nullptr, [&] { r = boot::cf_init(dram_at<uint8_t>(0xc0100000)); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(none.console, "");
}

TEST(DiagCf, SectorsGoToTheCardImageAndTheStressTestsRunUntilAKey) {
  hosttest::TempDir tmp;
  auto card = std::shared_ptr<sim::CfCard>(sim::CfCard::open(1000, tmp / "cf.img"));
  int wrote = -9, read = -9, bad = 0, verify = -9, prog = -9, rd = -9;
  bool same = false;
  std::string con[3];
  on_cf(
      card,
      [&] {
        ASSERT_EQ(boot::cf_init(dram_at<uint8_t>(0xc0100000)), 0);
        uint8_t* out = dram_at<uint8_t>(0xc3000000);
        uint8_t* in = dram_at<uint8_t>(0xc3100000);
        for (uint32_t i = 0; i < 300 * 512; ++i) out[i] = static_cast<uint8_t>(i * 13 + 5);
        // This is the largest transfer accepted, 256 sectors, and it ends at sector 956 of 1000.
        wrote = boot::cf_write(700, 256, out);
        read = boot::cf_read(700, 256, in);
        same = std::memcmp(out, in, 256 * 512) == 0;
        // Sectors 990 to 1009 run past the card's 1000. The sum is -3 when each of the three calls
        // fails with -1.
        bad = boot::cf_write(990, 20, out) + boot::cf_read(0, 0, in) + boot::cf_read(0, 257, in);
        bootrun::board().clear_console();
        verify = boot::cf_stress_verify();
        con[0] = bootrun::board().console();
        boot::uart_drain_rx();
        bootrun::board().clear_console();
        prog = boot::cf_stress_prog();
        con[1] = bootrun::board().console();
        // Without the drain, the key that stopped this pass would also stop the read pass.
        boot::uart_drain_rx();
        bootrun::board().clear_console();
        rd = boot::cf_stress_read();
        con[2] = bootrun::board().console();
      },
      [](sim::Board& b) {
        b.scenario().add(sim::NS_PER_S, "console", "a");
        b.scenario().add(1500 * sim::NS_PER_MS, "console", "b");
        b.scenario().add(2 * sim::NS_PER_S, "console", "c");
      });
  EXPECT_EQ(wrote, 0);
  EXPECT_EQ(read, 0);
  EXPECT_TRUE(same);
  EXPECT_EQ(bad, -3) << "past the card's end, no sectors and more than 256 fail";
  EXPECT_EQ(verify, 0);
  EXPECT_TRUE(has(con[0], "start to write and verify sectors\r\n")) << con[0];
  EXPECT_TRUE(has(con[0], " 720/1000 (72%)\t\t\r")) << con[0];
  EXPECT_TRUE(has(con[0], "\r\ndone!\r\n")) << con[0];
  EXPECT_FALSE(has(con[0], "error counts")) << con[0];
  EXPECT_EQ(prog, 0);
  EXPECT_TRUE(has(con[1], "start to program sectors\r\n")) << con[1];
  EXPECT_EQ(rd, 0);
  // Four steps starting at 0, 256, 512 and 768 cover the 1000 sectors. The sixteenth step is the
  // fourth of its sweep, so the line shows 768.
  EXPECT_TRUE(has(con[2], "start to read sectors\r\n")) << con[2];
  // Sixteen steps of 256 sectors: the card of four steps was swept four times.
  EXPECT_TRUE(has(con[2], " 768/1000 (76%)\t\t\r")) << con[2];
  // The programmed byte counter, read from the card image by the host.
  const bytes image = hosttest::read_file(tmp / "cf.img");
  // The program pass was the last to write, so its data is what the file holds. Its counter starts
  // again every 128 KB: offset 512 holds 0, offset 131071 holds 255, and offset 131072 + 77 holds
  // 77.
  ASSERT_EQ(image.size(), 1000u * 512);
  for (uint32_t at : {0u, 511u, 512u, 131071u, 131072u + 77})
    EXPECT_EQ(image[at], static_cast<uint8_t>(at % (128 * 1024))) << at;
}

}  // namespace
