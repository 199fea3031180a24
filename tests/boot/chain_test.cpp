// The boot chain on the board: the chip runs the bootstrap from NAND block 0, the bootstrap loads
// the boot loader, the boot loader loads, checks and inflates the firmware and hands it its tag
// list. The NAND is made by the flash programmer with this build's fwprog.bin; a stand-in for
// the firmware takes the hand-over. Faults end where they should: the prompt, a halt with its
// reason, or the repaired boot. The Python reader walks the tag list and gzip judges the
// inflated firmware.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include "match.h"

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/hostimg.h"
#include "arch/le.h"
#include "boot/bld.h"
#include "boot/bld_usb.h"
#include "boot/bst.h"
#include "boot/console.h"
#include "boot/fwprog.h"
#include "boot/hal.h"
#include "boot/nand.h"
#include "boot/pack.h"
#include "boot/sm.h"
#include "bootrun.h"
#include "host.h"
#include "powercut.h"
#include "sim/board.h"
#include "sim/nand.h"
#include "sim/sd_card.h"
#include "sim/usbip.h"

extern char** environ;

namespace {

using bootpack::bytes;
using Cells = sim::NandChip::Cells;

constexpr uint32_t STRAP_CHAIN = 0x20;  // NAND with 2 KB pages, as the bootstrap reads it
constexpr uint32_t VER = 0x00010002, DATE = 0x07ea0c0d;

// What the firmware stand-in saw at its entry.
struct Entry {
  bool entered = false;
  uint32_t r0 = 0, r1 = 0, r2 = 0;
  sim::ns_t at = 0;
  bytes tags, body;
  uint32_t body_len = 0;
};
Entry g_fw;

[[noreturn]] void fw_stand_in(uint32_t r0, uint32_t r1, uint32_t r2) {
  g_fw.entered = true;
  g_fw.r0 = r0, g_fw.r1 = r1, g_fw.r2 = r2;
  g_fw.at = sim::sched().now();
  const uint8_t* t = dram_at<uint8_t>(boot::BLD_TAGS);
  g_fw.tags.assign(t, t + boot::BLD_TAGS_MAX);
  if (g_fw.body_len) {
    const uint8_t* b = dram_at<uint8_t>(0xc0100000);
    g_fw.body.assign(b, b + g_fw.body_len);
  }
  sim::cpu().request_stop(sim::Stop::PowerOff);
  for (;;) arch_interrupt_point();
}

void place_programs() {
  sim::cpu().place_program(HOSTIMG_BST, boot::bst_entry);
  sim::cpu().place_program(HOSTIMG_BLD, boot::bld_entry);
  sim::cpu().place_program(HOSTIMG_PRI, fw_stand_in);
}

bytes read_file(const std::string& p) { return hosttest::read_file(p); }

std::shared_ptr<sim::NandChip> chip_of(const Cells& c, uint32_t blocks = 2048) {
  sim::NandGeometry g;
  g.blocks_per_bank = blocks;
  auto chip = std::shared_ptr<sim::NandChip>(sim::NandChip::open(g, ""));
  chip->set_cells(c);
  return chip;
}

std::vector<uint8_t> g_file;
[[noreturn]] void programmer_entry(uint32_t, uint32_t, uint32_t) {
  std::memcpy(dram_at<uint8_t>(boot::FWPROG_BASE), g_file.data(), g_file.size());
  boot::fwprog_main();
  sim::cpu().request_stop(sim::Stop::PowerOff);
  for (;;) arch_interrupt_point();
}

// The programmer writes `file` into the chip; the console.
std::string program(const std::shared_ptr<sim::NandChip>& chip, const bytes& file) {
  g_file = file;
  sim::BoardConfig cfg;
  cfg.boot_mode = 0;
  sim::Board b(cfg);
  b.fit_nand(chip);
  b.power_on(programmer_entry);
  b.run_until(600 * sim::NS_PER_S);
  std::string out = b.console();
  b.power_off();
  return out;
}

struct Boot {
  sim::Stop stop;
  std::string console, halt;
  Entry fw;
  std::vector<sim::Cpu::Jump> jumps;
  std::vector<sim::Dsp::DramcWrite> dramc;
  std::vector<sim::Eth::Frame> frames;  // on the Ethernet cable
};

// Powers the board on as the chip does, with the chip (and maybe keys typed at once).
Boot power_on(const std::shared_ptr<sim::NandChip>& chip, uint32_t strap = STRAP_CHAIN,
              const std::string& keys = "", uint32_t body_len = 0,
              sim::ns_t limit = 2 * sim::NS_PER_S, const std::string& card = "",
              const std::string& net_dir = "") {
  place_programs();
  g_fw = Entry{};
  g_fw.body_len = body_len;
  sim::BoardConfig cfg;
  cfg.boot_mode = strap;
  cfg.net_dir = net_dir;
  sim::Board b(cfg);
  if (chip) b.fit_nand(chip);
  if (!card.empty()) {
    sim::SdCardConfig sc;
    sc.image = card;
    b.sd.insert(0, sim::SdCard::open(sc));
  }
  b.power_on_chip();
  if (!keys.empty()) b.uart.receive(keys);
  Boot r{};
  r.stop = b.run_until(limit);
  r.console = b.console();
  r.halt = sim::cpu().halt_reason();
  r.fw = g_fw;
  r.jumps = sim::cpu().jumps();
  r.dramc = b.dsp.dramc_writes();
  r.frames = b.eth.frames();
  b.power_off();
  return r;
}

bool has(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

// A NAND made by this build's programmer (its factory bad block inside rom).
const Cells& programmed() {
  static Cells cells = [] {
    auto chip = chip_of({});
    chip->mark_factory_bad(52);
    const std::string out = program(chip, read_file(BOOT_DIR "/fwprog.bin"));
    EXPECT_TRUE(has(out, "PRI:\tsuccess")) << out;
    return chip->cells();
  }();
  return cells;
}

// The body of an image of the programmer file (slot as in its layout table).
bytes image_of(const bytes& file, int slot) {
  const uint32_t at = get_le32(file.data() + HI_LAYOUT);
  const uint32_t start = get_le32(file.data() + at + 8 * slot),
                 end = get_le32(file.data() + at + 8 * slot + 4);
  return bytes(file.begin() + start, file.begin() + end);
}

// Rewrites the first page of a block with `edit` applied (the controller's code made anew), as
// a fault or a later writer leaves it.
void rewrite_page0(sim::NandChip& chip, uint32_t block, const std::function<void(uint8_t*)>& edit) {
  const sim::NandGeometry& g = chip.geometry();
  std::vector<std::vector<uint8_t>> pages(g.pages_per_block, std::vector<uint8_t>(g.main));
  std::vector<std::vector<uint8_t>> spares(g.pages_per_block, std::vector<uint8_t>(g.spare));
  for (uint32_t p = 0; p < g.pages_per_block; ++p)
    chip.peek(block * g.pages_per_block + p, pages[p].data(), spares[p].data());
  edit(pages[0].data());
  std::fill(spares[0].begin(), spares[0].end(), 0xff);
  chip.ecc_fill(pages[0].data(), spares[0].data());
  chip.wipe(block);
  for (uint32_t p = 0; p < g.pages_per_block; ++p)
    chip.poke(block * g.pages_per_block + p, pages[p].data(), spares[p].data());
}

// The table's two copies (blocks 1 and 2) edited alike.
void edit_table(sim::NandChip& chip, const std::function<void(uint8_t*)>& edit) {
  for (uint32_t b : {1u, 2u}) rewrite_page0(chip, b, edit);
}

constexpr uint32_t PRI_SLOT = 2;  // the pri entry's slot in the table

TEST(BootChain, BootsTheProgrammedFirmwareThroughBootstrapAndBootLoader) {
  const Boot r = power_on(chip_of(programmed()));
  ASSERT_TRUE(r.fw.entered) << r.console << r.halt;
  EXPECT_EQ(r.fw.r0, 0u);
  EXPECT_EQ(r.fw.r1, 1223u);
  EXPECT_EQ(r.fw.r2, boot::BLD_TAGS);
  ASSERT_EQ(r.jumps.size(), 2u);
  EXPECT_EQ(r.jumps[0].entry, 0xc0000000u);
  EXPECT_EQ(r.jumps[1].entry, 0xc0100000u);
  EXPECT_TRUE(has(r.console, "\x1b[4l\r\n")) << r.console;
  EXPECT_FALSE(has(r.console, "qovboot> ")) << r.console;
  // The time to the firmware: the bootstrap's waits, the boot loader's key window, and every
  // page read of bld and the compressed pri at the chip's page time (with a spare read per page
  // of slack for the bad-block checks).
  const bytes file = read_file(BOOT_DIR "/fwprog.bin");
  const uint32_t pages =
      static_cast<uint32_t>((image_of(file, 1).size() + image_of(file, 3).size()) / 2048 + 8);
  const sim::ns_t page_ns = sim::NandCtrl::T_READ + 2048 * sim::NandCtrl::NS_PER_BYTE;
  const sim::ns_t waits = (0x600000 + 86400) * sim::Cpu::SPIN_COUNT_NS + 50 * sim::NS_PER_MS;
  EXPECT_GT(r.fw.at, waits);
  EXPECT_LT(r.fw.at, waits + 2 * pages * page_ns + 20 * sim::NS_PER_MS) << r.fw.at;
}

TEST(BootChain, TheBootstrapSetsTheDramControllerUpInTheSequenceItNeeds) {
  const Boot r = power_on(chip_of(programmed()));
  ASSERT_TRUE(r.fw.entered) << r.halt;
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0x00, 0x10000012}, {0x04, 0x365b663a}, {0x08, 0x2a},   {0x00, 0x30000012},
      {0x0c, 1},          {0x18, 0},          {0x1c, 0},      {0x14, 0},
      {0x24, 1},          {0x10, 0x1752},     {0x0c, 1},      {0x20, 0x80000000},
      {0x20, 0x80000000}, {0x20, 0x80000000}, {0x10, 0x1652}, {0x20, 0x8d2f},
      {0x14, 0x380},      {0x14, 0x4},        {0x28, 1},      {0x00, 0xb0000012}};
  ASSERT_GE(r.dramc.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.dramc[i].offset, want[i].first) << i;
    EXPECT_EQ(r.dramc[i].value, want[i].second) << i;
  }
}

TEST(BootChain, TheInflatedFirmwareEqualsWhatGzipMakesOfTheStoredImage) {
  hosttest::TempDir tmp;
  const bytes file = read_file(BOOT_DIR "/fwprog.bin");
  const bytes pri = image_of(file, 3);
  hosttest::write_file(tmp / "pri.gz", bytes(pri.begin() + 256, pri.end()));
  ASSERT_EQ(hosttest::run("python3 -c \"import gzip,sys; open(sys.argv[2],'wb').write("
                          "gzip.decompress(open(sys.argv[1],'rb').read()))\" " +
                          tmp / "pri.gz" + " " + tmp / "pri.bin")
                .rc,
            0);
  const bytes plain = read_file(tmp / "pri.bin");
  const Boot r =
      power_on(chip_of(programmed()), STRAP_CHAIN, "", static_cast<uint32_t>(plain.size()));
  ASSERT_TRUE(r.fw.entered) << r.halt;
  hosttest::write_file(tmp / "dram.bin", r.fw.body);
  EXPECT_EQ(hosttest::run("cmp " + tmp / "dram.bin" + " " + tmp / "pri.bin").rc, 0);
}

TEST(BootChain, TheVerboseLoadNamesTheStagingBuffer) {
  auto chip = chip_of(programmed());
  place_programs();
  g_fw = Entry{};
  sim::BoardConfig cfg;
  cfg.boot_mode = 0;
  const bootrun::Result r = bootrun::run_on([&](sim::Board& b) { b.fit_nand(chip); },
                                            [] {
                                              boot::uart_init();
                                              boot::nand_init();
                                              boot::nand_setup_controller();
                                              boot::bld_boot("x", 1);
                                            },
                                            2 * sim::NS_PER_S, cfg);
  EXPECT_TRUE(g_fw.entered) << r.console;
  for (const char* line : {"loading PRI to 0xc7e00000\r\n", "jumping to 0xc0100000 ...\r\n",
                           "pri: 0x", "PRI:5/40\r\n", "BLD:3/2\r\n"})
    EXPECT_TRUE(has(r.console, line)) << line << "\n" << r.console;
}

// A tag list written by the boot loader, walked by the Python reader.
std::string walk_tags(const bytes& dump) {
  hosttest::TempDir tmp;
  hosttest::write_file(tmp / "tags.bin", dump);
  return hosttest::run("python3 " FWPACK_PY " tags " + tmp / "tags.bin" + " 0xc002f104").out;
}

TEST(BootChain, TheTagListCarriesTheCommandLineAsTheFirmwareReadsIt) {
  struct Case {
    size_t len;
    bool ramdisk;
    const char* want;  // the command-line tag's size and the end tag's place, or none
  };
  const Case cases[] = {{5, false, "\"at\": 36, \"size\": 8,"},
                        {5, true, "\"at\": 52, \"size\": 8,"},
                        {1023, false, "\"at\": 36, \"size\": 1026,"},
                        {1023, true, "\"at\": 52, \"size\": 1026,"},
                        {1024, false, nullptr},
                        {0, true, nullptr}};
  std::vector<bytes> dumps;
  bootrun::run([&] {
    for (const Case& c : cases) {
      const std::string line(c.len, 'a');
      uint8_t* t = dram_at<uint8_t>(boot::BLD_TAGS);
      std::memset(t, 0, 8192);
      boot::bld_setup_tags(line.c_str(), boot::BLD_MEMORY_SIZE, c.ramdisk ? 0xc3000000 : 0,
                           c.ramdisk ? 4096 : 0);
      dumps.emplace_back(t, t + 8192);
    }
  });
  ASSERT_EQ(dumps.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const std::string line(c.len, 'a');
    const std::string out = walk_tags(dumps[k]);
    EXPECT_TRUE(has(out, "\"tag\": \"0x54410001\"")) << out;
    EXPECT_TRUE(has(out, "\"mem\": [134217728, 3221225472]")) << out;
    EXPECT_EQ(has(out, "\"initrd\": [3271557120, 4096]"), c.ramdisk) << out;
    if (c.want) {
      EXPECT_TRUE(has(out, c.want)) << c.len << "\n" << out;
      EXPECT_TRUE(has(out, "\"cmdline\": \"" + line + "\"")) << c.len;
      const size_t at = (c.ramdisk ? 52 : 36) + 4 * (c.len + 3);
      EXPECT_TRUE(
          has(out, "{\"at\": " + std::to_string(at) + ", \"size\": 0, \"tag\": \"0x00000000\"}"))
          << c.len << "\n"
          << out;
    } else {
      EXPECT_FALSE(has(out, "0x54410009")) << out;
    }
  }
}

TEST(BootChain, TheStartUpBuildsTheTranslationTablesOfItsMemoryMap) {
  uint32_t l1[4096], l2[256];
  bootrun::run([&] {
    boot::bld_build_tables();
    std::memcpy(l1, dram_at<uint8_t>(boot::BLD_TTB), sizeof l1);
    std::memcpy(l2, dram_at<uint8_t>(boot::BLD_TTB_L2), sizeof l2);
  });
  for (uint32_t i = 0; i < 4096; ++i) {
    uint32_t want = 0;
    if (i >= 0x600 && i <= 0x7ff) want = i << 20 | 0xc12;
    if (i >= 0xc00 && i <= 0xc7f) want = i << 20 | 0xc1e;
    if (i == 0xfff) want = 0xc0098011;
    ASSERT_EQ(l1[i], want) << std::hex << i;
  }
  for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(l2[i], i == 0xf0 ? 0xc000000eu : 0u) << i;
}

// Each fault ends where it should: the prompt (after the boot loader's message), a halt with
// its reason, or a boot that repairs what it found. None enters a firmware whose CRC differs.
TEST(BootChain, FaultsEndAtThePromptTheHaltOrTheRepairedBoot) {
  enum Ends { PROMPT, HALT, FIRMWARE };
  struct Case {
    const char* name;
    std::function<void(sim::NandChip&)> fault;
    uint32_t strap;
    const char* keys;
    Ends ends;
    const char* says;  // on the console, or in the halt's reason
  };
  const Case cases[] = {
      {"a bit flipped in the pri body",
       [](sim::NandChip& c) { rewrite_page0(c, 5, [](uint8_t* p) { p[700] ^= 0x10; }); },
       STRAP_CHAIN, "", PROMPT, " failed!\r\n"},
      {"pri flag bit 0",
       [](sim::NandChip& c) { edit_table(c, [](uint8_t* t) { t[PRI_SLOT * 28 + 20] |= 1; }); },
       STRAP_CHAIN, "", PROMPT, "core freq: "},
      {"an erased pri entry",
       [](sim::NandChip& c) {
         edit_table(c, [](uint8_t* t) { std::memset(t + PRI_SLOT * 28, 0xff, 28); });
       },
       STRAP_CHAIN, "", PROMPT, "dram freq: "},
      {"a device block without its magic",
       [](sim::NandChip& c) { edit_table(c, [](uint8_t* t) { std::memset(t + 0x38c, 0, 4); }); },
       STRAP_CHAIN, "", FIRMWARE, "sanitized ptb.dev\r\n"},
      {"an empty bld entry, as an update leaves it while it rewrites the boot loader",
       [](sim::NandChip& c) { edit_table(c, [](uint8_t* t) { std::memset(t + 28, 0, 24); }); },
       STRAP_CHAIN, "", HALT, "no table whose bld entry records a boot loader"},
      {"an empty bld entry in the first copy only",
       [](sim::NandChip& c) {
         rewrite_page0(c, 1, [](uint8_t* t) { std::memset(t + 28, 0, 24); });
       },
       STRAP_CHAIN, "", FIRMWARE, ""},
      {"a truncated bld run", [](sim::NandChip& c) { c.mark_factory_bad(4); }, STRAP_CHAIN, "",
       HALT, "boot loader's run holds fewer bytes"},
      {"an erased block 0", [](sim::NandChip& c) { c.wipe(0); }, STRAP_CHAIN, "", HALT,
       "NAND block 0 holds no bootstrap: erased"},
      {"a card strap with no card", [](sim::NandChip&) {}, STRAP_CHAIN | 0x100, "", HALT,
       "no boot medium"},
      {"Enter in the key window", [](sim::NandChip&) {}, STRAP_CHAIN, "\r", PROMPT, "qovboot> "},
  };
  for (const Case& c : cases) {
    auto chip = chip_of(programmed());
    c.fault(*chip);
    const Boot r = power_on(chip, c.strap, c.keys, 0, sim::NS_PER_S);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.fw.entered, c.ends == FIRMWARE) << r.console << r.halt;
    if (c.ends == PROMPT) {
      EXPECT_TRUE(has(r.console, "qovboot> ")) << r.console;
    }
    if (c.ends == HALT) {
      EXPECT_TRUE(has(r.halt, c.says)) << r.halt;
    } else {
      EXPECT_TRUE(has(r.console, c.says)) << r.console;
    }
    if (c.ends == FIRMWARE) {
      // Repaired once: the next start prints nothing of it.
      const Boot again = power_on(chip);
      EXPECT_TRUE(again.fw.entered);
      EXPECT_FALSE(has(again.console, "sanitized")) << again.console;
    }
  }
}

// A card the programmer wrote as sector media (strap bit 8) boots the firmware: the chip loads
// the boot loader from the run the boot parameter block names, and the boot loader reads the
// table and the firmware from the card's partitions.
TEST(BootChain, ACardStrappedBoardBootsTheFirmwareFromTheCardsSectorMedia) {
  hosttest::TempDir tmp;
  const auto made = hosttest::run(std::string(FWPROG_RUN) + " " BOOT_DIR "/fwprog.bin --card " +
                                  tmp / "card.img" + " --strap 0x100");
  ASSERT_EQ(made.rc, 0) << made.out;
  EXPECT_TRUE(has(made.out, "program sm boot parameters\r\ndone\r\n")) << made.out;
  const Boot r = power_on(nullptr, 0x100, "", 0, 2 * sim::NS_PER_S, tmp / "card.img");
  ASSERT_TRUE(r.fw.entered) << r.console << r.halt;
  ASSERT_EQ(r.jumps.size(), 2u);
  EXPECT_EQ(r.jumps[0].entry, 0xc0000000u);
  EXPECT_EQ(r.fw.r2, boot::BLD_TAGS);
}

// Power cuts at every NAND program and erase while the programmer writes a new firmware over an
// old one: the board then powers on into the old firmware, the new one, or the boot loader's
// prompt with its message, never anything else.
bytes program_body() {
  bytes b(4096, 0);
  std::mt19937 r(7);
  for (auto& x : b) x = static_cast<uint8_t>(r());
  std::memset(b.data(), 0, HOSTIMG_SIZE);
  put_le32(b.data() + HI_MAGIC, HOSTIMG_MAGIC);
  put_le32(b.data() + HI_PROGRAM, HOSTIMG_FWPROG);
  return b;
}

bytes firmware_body(uint32_t seed, size_t n) {
  bytes b(n);
  std::mt19937 r(seed);
  for (auto& x : b) x = static_cast<uint8_t>(r() & 0x3f);
  std::memset(b.data(), 0, HOSTIMG_SIZE);
  put_le32(b.data() + HI_MAGIC, HOSTIMG_MAGIC);
  put_le32(b.data() + HI_PROGRAM, HOSTIMG_PRI);
  put_le32(b.data() + HI_BUILD, seed);
  return b;
}

TEST(BootChain, PowerCutsWhileANewFirmwareIsProgrammedLeaveTheOldTheNewOrThePrompt) {
  const bytes real = read_file(BOOT_DIR "/fwprog.bin");
  auto image = [](int slot, const bytes& whole) { return bootpack::image{slot, whole}; };
  const std::vector<bootpack::image> first = {
      image(0, image_of(real, 0)),
      image(1, image_of(real, 1)),
      {3, bootpack::make_image(bootpack::gzip(firmware_body(1, 60000)), VER, DATE, 0xc0100000, 2)}};
  const std::vector<bootpack::image> second = {
      {3, bootpack::make_image(bootpack::gzip(firmware_body(2, 50000)), VER, DATE, 0xc0100000, 2)}};
  auto base = chip_of({}, 256);
  program(base, bootpack::pack_fwprog(program_body(), first));
  const Cells golden = base->cells();
  const bytes file2 = bootpack::pack_fwprog(program_body(), second);
  Cells cells;
  int64_t cut = -1;
  bool fell = false;
  int old_fw = 0, new_fw = 0, prompt = 0;
  powercut::Medium medium{[&] { cells = golden; }, [&](int64_t n) { cut = n; },
                          [&] { return fell; }};
  powercut::Run run{[] {},
                    [&] {
                      auto chip = chip_of(cells, 256);
                      chip->on_power_cut = [] { sim::cpu().request_stop(sim::Stop::PowerOff); };
                      if (cut >= 0) chip->cut_power_after(static_cast<uint64_t>(cut + 1));
                      program(chip, file2);
                      fell = !chip->powered();
                      cells = chip->cells();
                    },
                    [&](int64_t n) {
                      const Boot r = power_on(chip_of(cells, 256), STRAP_CHAIN, "", HOSTIMG_SIZE,
                                              sim::NS_PER_S);
                      SCOPED_TRACE("cut after write " + std::to_string(n));
                      if (r.fw.entered) {
                        const uint32_t seed = get_le32(r.fw.body.data() + HI_BUILD);
                        EXPECT_TRUE(seed == 1 || seed == 2) << seed;
                        (seed == 1 ? old_fw : new_fw)++;
                      } else {
                        EXPECT_TRUE(has(r.console, "failed!\r\n")) << r.console << r.halt;
                        EXPECT_TRUE(has(r.console, "qovboot> ")) << r.console << r.halt;
                        ++prompt;
                      }
                    }};
  const powercut::Outcome o = powercut::sweep(medium, run);
  EXPECT_TRUE(o.ended);
  EXPECT_GT(o.cuts, 8);
  // The programmer rewrites pri in place: from its first erase on the old firmware is gone, and
  // the board stops at the prompt until the new one is whole and recorded.
  EXPECT_EQ(old_fw, 0);
  EXPECT_GT(new_fw, 0);
  EXPECT_GT(prompt, 0);
}

// The run command as a user starts it (scripts/run.sh: the car's supply in from 0 s): a new
// board's NAND is made by this build's flash programmer, the chip runs the bootstrap, the boot
// loader and the firmware, each stage's time on the board's log, and the car recorder starts
// recording within ten seconds. A second run on new media prints the same bytes.
// Its output (standard output and error together) with the run's own folder named DIR.
std::string cardv(const hosttest::TempDir& dir, const std::string& args, int* rc) {
  const auto r = hosttest::run(std::string(CARDV_BINARY) + " " + args);
  *rc = r.rc;
  std::string out = r.out;
  for (size_t at; (at = out.find(dir.path)) != std::string::npos;)
    out.replace(at, dir.path.size(), "DIR");
  return out;
}

// `lines` appear in `text` in this order.
void expect_in_order(const std::string& text, std::initializer_list<std::string> lines) {
  size_t at = 0;
  for (const std::string& l : lines) {
    const size_t found = text.find(l, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << l << "\n" << text;
    at = found + l.size();
  }
}

TEST(BootChain, TheRunCommandBootsANewBoardThroughTheChainAndRecords) {
  std::string first;
  for (int run = 0; run < 2; ++run) {
    hosttest::TempDir dir;
    hosttest::write_file(dir / "car.scn", {'0', 's', ' ', 'u', 's', 'b', '-', 'c', 'a', 'b', 'l',
                                           'e', ' ', 'i', 'n', '\n'});
    int rc = -1;
    std::string out =
        cardv(dir,
              "--scenario " + dir / "car.scn" + " --until 14s --nand " + dir / "nand.img" +
                  " --card " + dir / "card.img" + " --console none",
              &rc);
    ASSERT_EQ(rc, 0) << out;
    // Each stage's time, the boot loader's own line before the firmware's banner, the start-up's
    // picture through the DSP's decoding, then the recorder at work.
    expect_in_order(out, {"[board] 0.000 s: bootstrap entered\n",
                          "[board] 0.070 s: boot loader entered\n", "\x1b[4l\r\n",
                          // The firmware image's load time follows its compressed size, which
                          // the build's own bytes decide.
                          "[board] 0.1", " s: firmware entered\n",
                          "System software running on the RTK uITRON 4.0",
                          "[board] dsp: released in DECODE_MODE\n", "AMP_play_open--app_init",
                          "Recorder (20) start", "Vireo boot to record",
                          "DSP change mode done in ENCODE_MODE", "rec_car: record", "start_enc_time = ",
                          "[board] power off after 14.000 s of simulated time\n"});
    // The image manager's frame-divider word carries a record's address where the recorder reads
    // a pipe number, which it names when it refuses it: the one line that differs between runs.
    out = hosttest::regex_replace(out, hosttest::regex("Pipeline -?[0-9]+ is not active"),
                                  "Pipeline P is not active");
    if (run == 0) {
      first = out;
    } else {
      EXPECT_EQ(out, first);
    }
  }
}

// The run's command line is written into the table's device block; the boot loader hands it
// over in the tag list and the firmware's `bp` prints it. Without one, the table's own line.
TEST(BootChain, TheRunsCommandLineReachesTheFirmwareThroughTheChain) {
  struct Case {
    const char* option;
    const char* line;
  };
  const Case cases[] = {
      {" --cmdline 'console=ttyS0 hello=world'", "console=ttyS0 hello=world"},
      {"", "mmc8=disable vireo=cardv_type vireo=dcf_type_cardv"},
  };
  for (const Case& c : cases) {
    hosttest::TempDir dir;
    hosttest::write_file(dir / "in.txt", {'b', 'p', '\n'});
    int rc = -1;
    const std::string out = cardv(
        dir,
        "--nand " + dir / "nand.img" + " --card none --console-input " + dir / "in.txt" + c.option,
        &rc);
    ASSERT_EQ(rc, 0) << out;
    expect_in_order(out, {"[board] 0.070 s: boot loader entered\n", "[board] 0.1",
                          " s: firmware entered\n", std::string("\nbp\r\n") + c.line + "\r\n"});
  }
}

// ---- network boot ----

constexpr uint32_t STRAP_NET = STRAP_CHAIN | sim::Eth::STRAP_ETHERNET;

// The device block's network boot settings: the board at 10.0.2.15 on slirp's network, its
// server at 10.0.2.2; the firmware (and a RAM disk when named) from the server.
struct NetSettings {
  uint32_t pri_addr = 0xc0100000;
  std::string pri_file = "fw.gz";
  uint8_t pri_comp = 1;
  uint32_t rmd_addr = 0xc0800000;
  std::string rmd_file;
  uint8_t rmd_comp = 1;
  bool mac = true, lan_ip = true, lan_mask = true, tftpd = true;
  uint8_t auto_boot = 1, auto_dl = 1;
};

void set_net(uint8_t* t, const NetSettings& n) {
  static constexpr uint8_t MAC[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
  static constexpr uint8_t IP[4] = {10, 0, 2, 15}, MASK[4] = {255, 255, 255, 0},
                           GW[4] = {10, 0, 2, 2};
  std::memset(t + boot::dev::ETH_MAC, 0, boot::dev::MAGIC - boot::dev::ETH_MAC);
  if (n.mac) std::memcpy(t + boot::dev::ETH_MAC, MAC, 6);
  if (n.lan_ip) std::memcpy(t + boot::dev::LAN_IP, IP, 4);
  if (n.lan_mask) std::memcpy(t + boot::dev::LAN_MASK, MASK, 4);
  std::memcpy(t + boot::dev::LAN_GW, GW, 4);
  if (n.tftpd) std::memcpy(t + boot::dev::TFTPD, GW, 4);
  t[boot::dev::AUTO_DL] = n.auto_dl;
  t[boot::dev::AUTO_BOOT] = n.auto_boot;
  put_le32(t + boot::dev::PRI_ADDR, n.pri_addr);
  std::memcpy(t + boot::dev::PRI_FILE, n.pri_file.data(), n.pri_file.size());
  t[boot::dev::PRI_COMP] = n.pri_comp;
  put_le32(t + boot::dev::RMD_ADDR, n.rmd_addr);
  std::memcpy(t + boot::dev::RMD_FILE, n.rmd_file.data(), n.rmd_file.size());
  t[boot::dev::RMD_COMP] = n.rmd_comp;
}

// The tag list's RAM-disk tag: {start, size}, or {0, 0} without one.
std::pair<uint32_t, uint32_t> ramdisk_tag(const bytes& tags) {
  for (size_t at = 0; at + 8 <= tags.size();) {
    const uint32_t size = get_le32(tags.data() + at), tag = get_le32(tags.data() + at + 4);
    if (!size) break;
    if (tag == boot::ATAG_INITRD2)
      return {get_le32(tags.data() + at + 8), get_le32(tags.data() + at + 12)};
    at += 4 * size;
  }
  return {0, 0};
}

// A UDP frame from the server carrying a TFTP error packet.
bool tftp_error_seen(const std::vector<sim::Eth::Frame>& frames) {
  for (const sim::Eth::Frame& f : frames) {
    const bytes& d = f.data;
    if (f.to_board && d.size() >= 46 && d[12] == 8 && d[13] == 0 && d[23] == 17 &&
        (d[34] << 8 | d[35]) == 69 && d[42] == 0 && d[43] == 5)
      return true;
  }
  return false;
}

// With auto_dl set and the firmware's partition damaged, the board fetches the firmware (and a
// RAM disk) from the network and starts it: the inflated firmware equals the original, and the
// tag list carries the inflated RAM disk's size and the device block's command line.
TEST(BootChain, AutoBootFallsBackToTheNetworkWhenThePriIsDamaged) {
  struct Case {
    const char* what;
    NetSettings net;
  };
  NetSettings gz;
  gz.rmd_file = "rd.gz";
  NetSettings plain;
  plain.pri_file = "fw.bin";
  plain.pri_comp = 0;
  const Case cases[] = {{"a compressed firmware and RAM disk", gz},
                        {"a plain firmware alone", plain}};
  const bytes fw = firmware_body(5, 70000);
  bytes rd(200000);
  for (size_t i = 0; i < rd.size(); ++i) rd[i] = static_cast<uint8_t>(i / 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hosttest::TempDir dir;
    hosttest::write_file(dir / "fw.gz", bootpack::gzip(fw));
    hosttest::write_file(dir / "fw.bin", fw);
    hosttest::write_file(dir / "rd.gz", bootpack::gzip(rd));
    auto chip = chip_of(programmed());
    rewrite_page0(*chip, 5, [](uint8_t* p) { p[700] ^= 0x10; });
    edit_table(*chip, [&](uint8_t* t) { set_net(t, c.net); });
    const Boot r = power_on(chip, STRAP_NET, "", static_cast<uint32_t>(fw.size()),
                            4 * sim::NS_PER_S, "", dir.path);
    ASSERT_TRUE(r.fw.entered) << r.console << r.halt;
    expect_in_order(
        r.console,
        {" failed!\r\n", "auto-boot from network\r\n", "downloading rtos ...",
         " got " + std::to_string(c.net.pri_comp ? bootpack::gzip(fw).size() : fw.size()) +
             " bytes\r\n"});
    EXPECT_EQ(r.fw.body, fw);
    EXPECT_EQ(r.fw.r2, boot::BLD_TAGS);
    const auto [rd_at, rd_size] = ramdisk_tag(r.fw.tags);
    if (c.net.rmd_file.empty()) {
      EXPECT_EQ(rd_at, 0u);
      EXPECT_FALSE(has(r.console, "downloading ramdisk")) << r.console;
    } else {
      EXPECT_EQ(rd_at, c.net.rmd_addr);
      EXPECT_EQ(rd_size, rd.size());
      EXPECT_TRUE(has(r.console, "downloading ramdisk ...")) << r.console;
    }
    const std::string line = boot::DEFAULT_CMDLINE;
    EXPECT_TRUE(std::search(r.fw.tags.begin(), r.fw.tags.end(), line.begin(), line.end()) !=
                r.fw.tags.end());
  }
}

// What network boot refuses ends at the prompt with its message: a missing setting (before any
// frame is sent), an address outside free memory, a missing file (the server's error packet), a
// file larger than its room, a board without the Ethernet strap.
TEST(BootChain, NetworkBootRefusesBadSettingsWithTheirMessages) {
  struct Case {
    const char* what;
    std::function<void(NetSettings&)> edit;
    uint32_t strap;
    const char* says;
    bool no_frames;
  };
  const Case cases[] = {
      {"no MAC", [](NetSettings& n) { n.mac = false; }, STRAP_NET,
       "netboot parameter 'eth_mac' is invalid!\r\n", true},
      {"no address", [](NetSettings& n) { n.lan_ip = false; }, STRAP_NET,
       "netboot parameter 'lan_ip' is invalid!\r\n", true},
      {"no netmask", [](NetSettings& n) { n.lan_mask = false; }, STRAP_NET,
       "netboot parameter 'lan_mask' is invalid!\r\n", true},
      {"no server", [](NetSettings& n) { n.tftpd = false; }, STRAP_NET,
       "netboot parameter 'tftpd' is invalid!\r\n", true},
      {"over the boot loader", [](NetSettings& n) { n.pri_addr = 0xc0000000; }, STRAP_NET,
       "pri_addr 0xc0000000: address out of range!\r\n", false},
      {"over the loader's tables", [](NetSettings& n) { n.pri_addr = 0xc0094000; }, STRAP_NET,
       "pri_addr 0xc0094000: address out of range!\r\n", false},
      {"in the staging buffer", [](NetSettings& n) { n.pri_addr = 0xc7e00000; }, STRAP_NET,
       "pri_addr 0xc7e00000: address out of range!\r\n", false},
      {"past the end of DRAM", [](NetSettings& n) { n.pri_addr = 0xc8000000; }, STRAP_NET,
       "pri_addr 0xc8000000: address out of range!\r\n", false},
      {"outside DRAM", [](NetSettings& n) { n.pri_addr = 0x10000000; }, STRAP_NET,
       "pri_addr 0x10000000: address out of range!\r\n", false},
      {"a missing file", [](NetSettings& n) { n.pri_file = "nothere.gz"; }, STRAP_NET,
       "downloading rtos ... failed!\r\n", false},
      {"a file larger than its room",
       [](NetSettings& n) {
         n.pri_file = "fw.bin";
         n.pri_comp = 0;
         n.pri_addr = 0xc7dff000;
       },
       STRAP_NET, "downloading rtos ... file too large!\r\n", false},
      {"no Ethernet strap", [](NetSettings&) {}, STRAP_CHAIN, "no Ethernet on this board!\r\n",
       true},
  };
  const bytes fw = firmware_body(6, 30000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hosttest::TempDir dir;
    hosttest::write_file(dir / "fw.gz", bootpack::gzip(fw));
    hosttest::write_file(dir / "fw.bin", fw);
    NetSettings n;
    n.auto_boot = 0;
    c.edit(n);
    auto chip = chip_of(programmed());
    edit_table(*chip, [&](uint8_t* t) { set_net(t, n); });
    const Boot r = power_on(chip, c.strap, "", 0, 8 * sim::NS_PER_S, "", dir.path);
    EXPECT_FALSE(r.fw.entered);
    expect_in_order(r.console, {"auto-boot from network\r\n", c.says, "qovboot> "});
    if (c.no_frames) {
      EXPECT_TRUE(r.frames.empty());
    }
    if (has(c.what, "missing")) {
      EXPECT_TRUE(tftp_error_seen(r.frames));
    }
    if (has(c.what, "larger")) {
      // The transfer stops at the room below the staging buffer (the stack's own test looks at
      // the memory past it).
      EXPECT_FALSE(has(r.console, " got ")) << r.console;
    }
  }
}

// The prompt's netboot and ping commands, called as the command table will call them.
TEST(BootChain, TheNetbootCommandBootsWithTheCommandLineItIsGiven) {
  hosttest::TempDir dir;
  const bytes fw = firmware_body(8, 20000);
  hosttest::write_file(dir / "fw.gz", bootpack::gzip(fw));
  NetSettings n;
  n.auto_dl = 0;
  n.auto_boot = 0;
  auto chip = chip_of(programmed());
  edit_table(*chip, [&](uint8_t* t) { set_net(t, n); });
  place_programs();
  g_fw = Entry{};
  g_fw.body_len = static_cast<uint32_t>(fw.size());
  sim::BoardConfig cfg;
  cfg.boot_mode = STRAP_NET;
  cfg.net_dir = dir.path;
  sim::Board b(cfg);
  b.fit_nand(chip);
  // The loader's start-up as far as its prompt, then the two commands.
  static bool pinged;
  pinged = false;
  sim::cpu().place_program(HOSTIMG_BLD, [](uint32_t, uint32_t, uint32_t) {
    boot::bld_build_tables();
    bootrun::start_with_timers();
    boot::irq_enable();
    boot::boot_medium_setup(boot::rct_get_flash_type());
    boot::bld_net_setup();
    char p0[] = "ping", p1[] = "10.0.2.2";
    char* pv[] = {p0, p1};
    pinged = boot::bld_cmd_ping(2, pv) == 0;
    char a0[] = "netboot", a1[] = "console=ttyS0", a2[] = "quiet";
    char* av[] = {a0, a1, a2};
    boot::bld_cmd_netboot(3, av);
    boot::boot_stop("netboot returned");
  });
  b.power_on_chip();
  b.run_until(4 * sim::NS_PER_S);
  const std::string out = b.console();
  b.power_off();
  place_programs();
  EXPECT_TRUE(pinged) << out;
  ASSERT_TRUE(g_fw.entered) << out;
  EXPECT_EQ(g_fw.body, fw);
  const std::string line = "console=ttyS0 quiet";
  const auto at = std::search(g_fw.tags.begin(), g_fw.tags.end(), line.begin(), line.end());
  ASSERT_NE(at, g_fw.tags.end());
  // The command-line tag's size is the line's length plus 3.
  EXPECT_EQ(get_le32(&*(at - 8)), line.size() + 3);
}

// The run command with a network: a new board's NAND whose firmware partition is damaged and
// whose device block asks for network boot; the firmware's file (the image the programmer
// carries, gzip) served from a folder. The boot loader fetches, inflates and starts it, the
// firmware prints its banner and the device block's command line, and tshark reads the transfer
// from the capture.
TEST(BootChain, TheRunCommandBootsTheFirmwareOverTheNetwork) {
  hosttest::TempDir dir;
  int rc = -1;
  // A network over a folder that is not there is refused before anything runs.
  std::string out = cardv(dir, "--net " + dir / "none" + " --nand " + dir / "nand.img", &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_TRUE(has(out, "cardv: --net: 'DIR/none' is no folder\n")) << out;
  out = cardv(dir, "--nand " + dir / "nand.img" + " --card none --until 200ms --console none", &rc);
  ASSERT_EQ(rc, 0) << out;
  const bytes pri = image_of(read_file(BOOT_DIR "/fwprog.bin"), 3);
  const bytes gz(pri.begin() + boot::IMG_HEADER_SIZE, pri.end());
  ASSERT_EQ(hosttest::run("mkdir " + dir / "tftp").rc, 0);
  hosttest::write_file(dir / "tftp/fw.gz", gz);
  {
    std::string err;
    auto chip = std::shared_ptr<sim::NandChip>(
        sim::NandChip::open(sim::NandGeometry{}, dir / "nand.img", &err));
    ASSERT_TRUE(chip) << err;
    rewrite_page0(*chip, 5, [](uint8_t* p) { p[700] ^= 0x10; });
    edit_table(*chip, [](uint8_t* t) { set_net(t, NetSettings{}); });
  }
  hosttest::write_file(dir / "in.txt", {'b', 'p', '\n'});
  out = cardv(dir,
              "--nand " + dir / "nand.img" + " --card none --net " + dir / "tftp" + " --pcap " +
                  dir / "net.pcap" + " --console-input " + dir / "in.txt",
              &rc);
  ASSERT_EQ(rc, 0) << out;
  expect_in_order(
      out, {"[board] 0.070 s: boot loader entered\n", "failed!\r\n", "auto-boot from network\r\n",
            "downloading rtos ...", " got " + std::to_string(gz.size()) + " bytes\r\n",
            "firmware entered\n", "System software running on the RTK uITRON 4.0",
            std::string("\nbp\r\n") + boot::DEFAULT_CMDLINE + "\r\n"});
  const auto t = hosttest::run("(tshark -r " + dir / "net.pcap" +
                               " -Y tftp -T fields -e _ws.col.Info 2>/dev/null)");
  ASSERT_EQ(t.rc, 0) << t.out;
  EXPECT_TRUE(has(t.out, "Read Request, File: fw.gz, Transfer type: octet"))
      << t.out.substr(0, 2000);
  const size_t blocks = gz.size() / 512 + 1;
  EXPECT_TRUE(has(t.out, "Acknowledgement, Block: " + std::to_string(blocks) + "\n")) << blocks;
}

// ---- USB download mode: the PC host (usbdl_host.py) on the board's USB/IP server ----

// The flash programmer, as the chain enters it when a download asks the loaded file to run.
[[noreturn]] void programmer_in_dram(uint32_t, uint32_t, uint32_t) {
  boot::fwprog_main();
  sim::cpu().request_stop(sim::Stop::PowerOff);
  for (;;) arch_interrupt_point();
}

struct UsbBoot {
  Boot boot;
  int host = -1;  // the host's exit status (-1: it did not end by itself)
};

struct UsbHost {
  std::vector<std::string> args;  // the PC host's command; usbdl_host.py with these when no
                                  // program is named first
  sim::ns_t limit = 600 * sim::NS_PER_S;
  sim::Udc::Speed speed = sim::Udc::Speed::High;
  // The board's idle waits are paced to the wall clock, so that a host slow to start or to answer
  // (a loaded machine) meets the board where it was.
  bool paced = true;
  // The run ends a second after the host (else when the board stops).
  bool end_with_host = false;
  // Typed on the console once the prompt shows.
  std::string keys;
};

// Powers the board on as the chip does with the USB cable in and the PC host on the board's
// USB/IP server; the run ends when the board stops.
UsbBoot power_on_usb(const std::shared_ptr<sim::NandChip>& chip, UsbHost h) {
  place_programs();
  sim::cpu().place_program(HOSTIMG_FWPROG, programmer_in_dram);
  g_fw = Entry{};
  sim::BoardConfig cfg;
  cfg.boot_mode = STRAP_CHAIN;
  sim::Board b(cfg);
  b.fit_nand(chip);
  b.power_on_chip();
  b.intc.set_usb_supply(true);
  sim::UsbIpServer server(b.udc);
  EXPECT_TRUE(server.listen(0));
  server.set_speed(h.speed);
  server.start();
  std::vector<std::string> args = h.args;
  if (args.empty() || args[0].find('/') == std::string::npos)
    args.insert(args.begin(), {"python3", USBDL_HOST});
  args.insert(args.begin() + 2, std::to_string(server.port()));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  UsbBoot r;
  int status = 0;
  bool ended = false;
  sim::cpu().set_realtime(h.paced);
  for (sim::ns_t at = sim::NS_PER_S;; at += sim::NS_PER_S) {
    r.boot.stop = b.run_until(std::min(at, h.limit));
    if (!h.keys.empty() && has(b.console(), "qovboot> ")) {
      b.uart.receive(h.keys);
      h.keys.clear();
    }
    if (r.boot.stop != sim::Stop::TimeReached || at >= h.limit || (h.end_with_host && ended)) break;
    if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
  }
  sim::cpu().set_realtime(false);
  r.boot.console = b.console();
  r.boot.halt = sim::cpu().halt_reason();
  r.boot.fw = g_fw;
  r.boot.jumps = sim::cpu().jumps();
  b.power_off();
  // The host sees the board go and ends, in its own time.
  if (!ended) ended = hosttest::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    r.host = WEXITSTATUS(status);
  }
  return r;
}

// The chip's pages as an image file in the layout the Python reader takes (every byte inverted,
// each page's main area then its spare).
void save_chip(const Cells& cells, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  for (const auto& [page, inv] : cells) {
    std::fseek(f, static_cast<long>(uint64_t{page} * inv.size()), SEEK_SET);
    std::fwrite(inv.data(), 1, inv.size(), f);
  }
  std::fclose(f);
}

bool jumped_to(const std::vector<sim::Cpu::Jump>& jumps, uint32_t entry) {
  for (const auto& j : jumps)
    if (j.entry == entry) return true;
  return false;
}

// The command loop (device block usbdl_mode 2) against the protocol table of the PC host: the
// descriptors, bad signature and unknown command ignored, peek and poke, addresses inside the
// loader or past DRAM refused, receives with CRC-32 (4096 bytes ending with the empty packet, a
// mismatch, more than announced, past the end of DRAM), gets of memory, of the table and of the
// pri image equal to the Python reader's copy. The loop ends with a bad last receive: nothing
// runs, and the loader boots the firmware from NAND as usual.
TEST(BootUsbDownload, TheCommandLoopAnswersTheProtocolTable) {
  hosttest::TempDir tmp;
  save_chip(programmed(), tmp / "nand.img");
  ASSERT_EQ(hosttest::run("python3 " FWPACK_PY " nand " + tmp / "nand.img" +
                          " 2048,64,64,2048 --extract " + tmp.path)
                .rc,
            0);
  auto chip = chip_of(programmed());
  edit_table(*chip, [](uint8_t* t) { t[0x100] = 2; });
  const UsbBoot r = power_on_usb(chip, {{"table", tmp / "pri.bin"}});
  EXPECT_EQ(r.host, 0) << r.boot.console;
  for (const char* line :
       {"Entered USB download mode (02)...\r\n", "init_usb_hardware done\r\n",
        "Wrong signature 0x12345678\r\n", "Unknown command 9\r\n", "Unknown string index\r\n",
        "Unknown Get CMD=99\r\n", "Start to send data 4096 bytes...\r\n", "Send completed!\r\n",
        "totoal rcv data length = 4096 bytes, crc32 = 0x",
        "the data passed their room at 0xc8000000: refused\r\n",
        "the download failed its check: nothing runs\r\n"})
    EXPECT_TRUE(has(r.boot.console, line)) << line << "\n" << r.boot.console;
  EXPECT_FALSE(has(r.boot.console, "Start to run...")) << r.boot.console;
  // The firmware the loader booted afterwards, not the download.
  EXPECT_TRUE(r.boot.fw.entered) << r.boot.console << r.boot.halt;
  EXPECT_EQ(r.boot.fw.r1, 1223u);
  EXPECT_FALSE(jumped_to(r.boot.jumps, 0xc2000000));
}

// A program received whole runs when the host ends the loop with flags 0x15: the loader hands
// it its run step's address. At full speed the bulk endpoints take 64-byte packets, and 4096
// bytes end with the empty packet.
TEST(BootUsbDownload, TheLoopEndsAndTheReceivedProgramRunsAtEitherSpeed) {
  struct Case {
    sim::Udc::Speed speed;
    size_t size;
    const char* packet;
  };
  for (const Case c :
       {Case{sim::Udc::Speed::High, 4000, "512"}, Case{sim::Udc::Speed::Full, 4096, "64"}}) {
    SCOPED_TRACE(c.packet);
    hosttest::TempDir tmp;
    bytes prog(c.size, 0x5a);
    put_le32(prog.data() + HI_MAGIC, HOSTIMG_MAGIC);
    put_le32(prog.data() + HI_PROGRAM, HOSTIMG_PRI);
    hosttest::write_file(tmp / "prog.bin", prog);
    auto chip = chip_of(programmed());
    edit_table(*chip, [](uint8_t* t) { t[0x100] = 2; });
    UsbHost h{{"exec", tmp / "prog.bin", "0xc3000000", c.packet}};
    h.speed = c.speed;
    const UsbBoot r = power_on_usb(chip, h);
    EXPECT_EQ(r.host, 0) << r.boot.console;
    ASSERT_TRUE(r.boot.fw.entered) << r.boot.console << r.boot.halt;
    ASSERT_FALSE(r.boot.jumps.empty());
    EXPECT_EQ(r.boot.jumps.back().entry, 0xc3000000u);
    EXPECT_EQ(r.boot.fw.r0, boot::BLD_BASE);
    EXPECT_TRUE(has(r.boot.console, "Start to run...\r\n")) << r.boot.console;
  }
}

// Runs the prompt's "usbdl" with `words` on a bare boot loader with the cable in, the PC host
// running `host` against the board's USB/IP server; the host must end with status 0.
bootrun::Result usbdl_command(std::vector<std::string> words, std::vector<std::string> host) {
  pid_t pid = 0;
  const bootrun::Result r = bootrun::run(
      [&] {
        bootrun::start_with_timers();
        boot::rct_usb_clk_setup();
        bootrun::board().intc.set_usb_supply(true);
        sim::UsbIpServer server(bootrun::board().udc);
        ASSERT_TRUE(server.listen(0));
        server.start();
        host.insert(host.begin(), {"python3", USBDL_HOST, std::to_string(server.port())});
        std::vector<char*> argv;
        for (std::string& a : host) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        std::vector<char*> w;
        for (std::string& a : words) w.push_back(a.data());
        sim::cpu().set_realtime(true);
        boot::bld_cmd_usbdl(static_cast<int>(w.size()), w.data());
        sim::cpu().set_realtime(false);
      },
      600 * sim::NS_PER_S);
  int status = -1;
  if (pid) waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.console;
  return r;
}

// The prompt's "usbdl" words: refused forms print their line and start nothing; an address the
// loader does not occupy takes one download there and, with "exec", runs it.
TEST(BootUsbDownload, TheUsbdlCommandTakesItsWordsAndOnlyFreeAddresses) {
  struct Case {
    std::vector<std::string> words;
    const char* says;
    int ret;
  };
  const Case cases[] = {
      {{"usbdl", "0xc2000000", "exec", "now"}, "Invalid parameter\r\n", -1},
      {{"usbdl", "0xc0000000"}, "Invalid hex address\r\n", -1},
      {{"usbdl", "0xc00ffffc", "exec"}, "Invalid hex address\r\n", -1},
      {{"usbdl", "0xc4000004"}, "Invalid hex address\r\n", -1},
      {{"usbdl", "nowhere"}, "Invalid hex address\r\n", -1},
      {{"usbdl", "test", "speed"}, "Invalid test\r\n", -1},
      {{"usbdl", "ext"}, "Using external osc for USB\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1]);
    int ret = 1;
    const bootrun::Result r = bootrun::run([&] {
      bootrun::start_with_timers();
      std::vector<std::string> w = c.words;
      std::vector<char*> argv;
      for (std::string& a : w) argv.push_back(a.data());
      ret = boot::bld_cmd_usbdl(static_cast<int>(argv.size()), argv.data());
    });
    EXPECT_EQ(ret, c.ret);
    EXPECT_EQ(r.console, c.says);
  }
  // The oscillator flag lives until the next reset, which this process's boards do not clear.
  boot::usbdl_set_ext_osc(false);

  hosttest::TempDir tmp;
  bytes prog(3000, 0xa5);
  put_le32(prog.data() + HI_MAGIC, HOSTIMG_MAGIC);
  put_le32(prog.data() + HI_PROGRAM, HOSTIMG_PRI);
  hosttest::write_file(tmp / "prog.bin", prog);
  place_programs();
  g_fw = Entry{};
  const bootrun::Result r =
      usbdl_command({"usbdl", "0xc2000000", "exec"}, {"fwprog", tmp / "prog.bin"});
  for (const char* line : {"Start transferring using USB...\r\n", "Start to run...\r\n"})
    EXPECT_TRUE(has(r.console, line)) << line << "\n" << r.console;
  ASSERT_TRUE(g_fw.entered) << r.console << r.halt;
  EXPECT_EQ(sim::cpu().jumps().back().entry, 0xc2000000u);
}

// "usbdl test download": a hundred downloads to addresses that step through memory; "usbdl
// test pll": an exchange, the USB PLL and PHY off and on again, another exchange.
TEST(BootUsbDownload, TheDownloadAndPllTestsRunTheirExchanges) {
  bootrun::Result r = usbdl_command({"usbdl", "test", "download"}, {"loads", "100", "0"});
  for (const char* line : {"USB download test:\r\n", "Target address: 0xc0100000\r\n",
                           "Target address: 0xc0600000\r\n", "Target address: 0xc3600000\r\n",
                           "test #100\r\n", "test times=100\r\n", "Successfully transferred "})
    EXPECT_TRUE(has(r.console, line)) << line << "\n" << r.console;
  r = usbdl_command({"usbdl", "test", "pll"}, {"loads", "0", "2"});
  expect_in_order(r.console, {"[USB]: Test PLL\r\n", "entering usb_task\r\n",
                              "Power down PLL and suspend PHY\r\n", "Start waiting...\r\n",
                              "Power on PLL and resume PHY\r\n", "entering usb_task\r\n",
                              "Successfully transferred 0 bytes.\r\n"});
}

// Device block usbdl_mode 1: four kernel files to their places, then the first runs (here no
// program is in it: the processor halts at the jump, naming the address).
TEST(BootUsbDownload, UsbdlModeOneLoadsTheFourKernelFilesThenRunsTheFirst) {
  auto chip = chip_of(programmed());
  edit_table(*chip, [](uint8_t* t) { t[0x100] = 1; });
  const UsbBoot r = power_on_usb(chip, {{"loads", "4", "0"}});
  EXPECT_EQ(r.host, 0) << r.boot.console;
  expect_in_order(
      r.boot.console,
      {"Entered USB download mode (01)...\r\n", "Download 4 kernel files\r\n",
       "Target address: 0xc0100000\r\n", "Kernel is loaded\r\n", "Target address: 0xc3e00000\r\n",
       "code is loaded\r\n", "Target address: 0xc3f00000\r\n", "memd is loaded\r\n",
       "Target address: 0xc3eb9c00\r\n", "default_bin is loaded\r\n", "Start to run...\r\n"});
  ASSERT_FALSE(r.boot.jumps.empty());
  EXPECT_EQ(r.boot.jumps.back().entry, 0xc0100000u);
  EXPECT_TRUE(has(r.boot.halt, "0xc0100000")) << r.boot.halt;
}

// The README's walk-through through the run command: cardv with the cable in and its USB/IP
// server, "usbdl fwprog" typed at the prompt on its pseudo-terminal, the PC host sends this
// build's fwprog.bin; the board programs it, resets and boots the firmware.
TEST(BootUsbDownload, TheRunCommandRecoversOverUsbFromThePrompt) {
  hosttest::TempDir dir;
  const auto r =
      hosttest::run("python3 " CARDV_SOURCE_TESTS "/boot/usbdl_run.py " CARDV_BINARY " " +
                    dir.path + " 0 " BOOT_DIR "/fwprog.bin");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_TRUE(has(r.out, "ok\n")) << r.out;
}

// The Linux kernel's view through usbip attach (vhci-hcd): lsusb -v shows the download device's
// descriptors. This machine's kernel where it can load vhci-hcd, else a Debian kernel under QEMU
// (tests/usb/qemu_host.sh); skipped where neither can.
TEST(BootUsbDownload, LsusbThroughTheKernelsUsbipShowsTheDownloadDevice) {
  auto chip = chip_of(programmed());
  edit_table(*chip, [](uint8_t* t) { t[0x100] = 2; });
  UsbHost h{{"/bin/sh", USBDL_LSUSB}, 400 * sim::NS_PER_S};
  h.end_with_host = true;
  const UsbBoot r = power_on_usb(chip, h);
  if (r.host == 77) GTEST_SKIP() << "no kernel here can attach a USB/IP device";
  EXPECT_EQ(r.host, 0) << r.boot.console;
}

// Recovery: a board whose pri is corrupted stops at the prompt. With usbdl_mode 128 and the cable
// in it waits for one programmer file at start-up: a file whose CRC-32 differs never runs, and
// the board ends at the prompt again. There "usbdl fwprog" waits for it too; the PC sends this
// build's fwprog.bin, the loader runs it, the programmer writes every image, and the next
// power-on boots the firmware, whose image the Python reader finds whole.
TEST(BootUsbDownload, AProgrammerFileSentOverUsbRecoversABoardWithACorruptedFirmware) {
  auto chip = chip_of(programmed());
  rewrite_page0(*chip, 5, [](uint8_t* p) { p[700] ^= 0x10; });
  const Boot broken = power_on(chip, STRAP_CHAIN, "", 0, sim::NS_PER_S);
  ASSERT_FALSE(broken.fw.entered);
  ASSERT_TRUE(has(broken.console, "qovboot> ")) << broken.console;

  edit_table(*chip, [](uint8_t* t) { t[0x100] = 128; });
  UsbHost h{{"fwprog-badcrc", BOOT_DIR "/fwprog.bin"}};
  h.end_with_host = true;
  const UsbBoot bad = power_on_usb(chip, h);
  EXPECT_EQ(bad.host, 0) << bad.boot.console;
  EXPECT_TRUE(has(bad.boot.console, "the download failed its check: nothing runs"))
      << bad.boot.console;
  EXPECT_FALSE(jumped_to(bad.boot.jumps, 0xc0100000)) << bad.boot.console;
  EXPECT_TRUE(has(bad.boot.console, "qovboot> ")) << bad.boot.console;

  // At the prompt (the corrupted pri stops there; usbdl_mode back to 0): "usbdl fwprog".
  edit_table(*chip, [](uint8_t* t) { t[0x100] = 0; });
  UsbHost typed{{"fwprog", BOOT_DIR "/fwprog.bin"}};
  typed.keys = "usbdl fwprog\r";
  const UsbBoot r = power_on_usb(chip, typed);
  EXPECT_EQ(r.host, 0) << r.boot.console;
  for (const char* line :
       {"qovboot> usbdl fwprog\r\n", "Start transferring using USB...\r\n",
        "Download 1 firmware programming file\r\n", "Target address: 0xc0100000\r\n",
        "firmware program is loaded\r\n", "Start to run...\r\n", "PRI:\tsuccess"})
    EXPECT_TRUE(has(r.boot.console, line)) << line << "\n" << r.boot.console;
  ASSERT_FALSE(r.boot.jumps.empty());
  EXPECT_EQ(r.boot.jumps.back().entry, 0xc0100000u);

  const Boot again = power_on(chip);
  EXPECT_TRUE(again.fw.entered) << again.console << again.halt;
  EXPECT_EQ(again.fw.r1, 1223u);
  hosttest::TempDir tmp;
  save_chip(chip->cells(), tmp / "nand.img");
  const auto read =
      hosttest::run("python3 " FWPACK_PY " nand " + tmp / "nand.img" + " 2048,64,64,2048");
  EXPECT_TRUE(has(read.out, "\"crc_ok\": true")) << read.out;
  EXPECT_FALSE(has(read.out, "\"crc_ok\": false")) << read.out;
}

}  // namespace
