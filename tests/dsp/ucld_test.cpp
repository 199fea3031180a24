// The DSP microcode: the generator's images and partition, and the loader's partition path on
// the NAND model (table checks, bad-block scan, preloaded table, lengths, pieces, read failures);
// the waiters when no card comes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/ucld.h"
#include "fw_part.h"
#include "ktest.h"
#include "nandtest.h"
#include "ucode/ucode_gen.h"

namespace {

using nandtest::Options;

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

bool contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// ---- the generator ----

TEST(UcodeGen, ImagesFitTheLoadersSlotsAndCheck) {
  static_assert(ucode::SLOTS[ucode::CODE].load == UCLD_CODE_ADDR);
  static_assert(ucode::SLOTS[ucode::MEMD].load == UCLD_MEMD_ADDR);
  static_assert(ucode::SLOTS[ucode::DBIN].load == UCLD_DBIN_ADDR);
  static_assert(ucode::SLOTS[ucode::CODE].max == UCLD_CODE_MAX);
  static_assert(ucode::SLOTS[ucode::MEMD].max == UCLD_MEMD_MAX);
  static_assert(ucode::SLOTS[ucode::DBIN].max == UCLD_DBIN_MAX);
  for (int i = 0; i < ucode::IMAGES; ++i) {
    const auto which = static_cast<ucode::Image>(i);
    auto img = ucode::make_image(which);
    EXPECT_EQ(ucode::check_image(which, img.data(), img.size()), nullptr) << i;
    EXPECT_EQ(ucode::make_image(which), img) << "the same bytes every time";
    // Any one flipped byte is caught: in the header, the version words or the body.
    for (size_t at : {size_t{0}, size_t{5}, size_t{9}, size_t{0x21}, img.size() / 2, img.size() - 1}) {
      auto bad = img;
      bad[at] ^= 0x10;
      EXPECT_NE(ucode::check_image(which, bad.data(), bad.size()), nullptr) << i << " at " << at;
    }
    // Another image's magic is not this one's.
    EXPECT_NE(ucode::check_image(static_cast<ucode::Image>((i + 1) % 3), img.data(), img.size()), nullptr);
  }
  const auto code = ucode::make_image(ucode::CODE);
  EXPECT_EQ(ucode::get32(code.data() + 0x20), 3u << 16 | 7u);
  EXPECT_EQ(ucode::get32(code.data() + 0x24), 2026u << 16 | 1u << 8 | 15u);
}

TEST(UcodeGen, PartitionTableAndFiles) {
  const auto part = ucode::make_partition();
  ASSERT_GE(part.size(), ucode::TABLE_SIZE);
  EXPECT_EQ(ucode::get32(part.data()), 0x50u) << "the first word is the table's own size";
  uint32_t at = 0x50;
  for (int i = 0; i < 3; ++i) {
    const auto img = ucode::make_image(static_cast<ucode::Image>(i));
    EXPECT_EQ(ucode::get32(part.data() + 16 * i), at);
    EXPECT_EQ(ucode::get32(part.data() + 16 * i + 4), img.size());
    EXPECT_TRUE(std::equal(img.begin(), img.end(), part.begin() + at)) << i;
    at += static_cast<uint32_t>(img.size());
  }
  for (int i = 3; i < 5; ++i) EXPECT_EQ(ucode::get32(part.data() + 16 * i + 4), 0u);
  // The program writes the same bytes as the library.
  const std::string dir = ::testing::TempDir() + "ucode_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string cmd = std::string(UCODE_GEN) + " " + dir;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(read_file(dir + "/code.bin"), ucode::make_image(ucode::CODE));
  EXPECT_EQ(read_file(dir + "/memd.bin"), ucode::make_image(ucode::MEMD));
  EXPECT_EQ(read_file(dir + "/default_binary.1Gbit.bin"), ucode::make_image(ucode::DBIN));
  EXPECT_EQ(read_file(dir + "/dsp.bin"), part);
  // A size past its slot is refused.
  EXPECT_NE(std::system((cmd + " --dbin 0x40001 2>/dev/null").c_str()), 0);
  std::filesystem::remove_all(dir);
}

// ---- the partition path ----

struct Load {
  int wait = 0;
  uint32_t status = 0;
  bool identical[3] = {};
  std::string console;
};

// The built-in chip as the factory leaves it with `part` in the DSP partition; the loader runs
// and the DSP boot's wait is played.
Load load(const std::vector<uint8_t>& part, std::function<void(sim::NandChip&)> fault = {},
          std::function<void()> before = {}, uint32_t preload = 0) {
  Load out;
  Options o;
  o.before = [&](sim::NandChip& c) {
    sim::NandFactory f;
    f.dsp_image = part;
    f.dsp_preload_addr = preload;
    ASSERT_TRUE(sim::nand_factory(c, f));
    if (fault) fault(c);
  };
  auto r = nandtest::run(
      [&] {
        if (before) before();
        ucld_init();
        out.wait = iav_wait_ucode_ready(0);
        out.status = ucld_get_ctrl()->status;
        for (int i = 0; i < 3; ++i) {
          const auto img = ucode::make_image(static_cast<ucode::Image>(i));
          out.identical[i] = std::memcmp(dram_ptr(ucode::SLOTS[i].load), img.data(), img.size()) == 0;
        }
      },
      o);
  out.console = r.tap;
  return out;
}

TEST(UcldPartition, LoadsTheThreeImagesAndPrintsTheVersion) {
  const Load l = load(ucode::make_partition());
  EXPECT_EQ(l.wait, 0) << l.console;
  for (bool same : l.identical) EXPECT_TRUE(same);
  for (const char* line : {"**** UCLD START", "Load main(code) ucode to 0xc7e00000 successful, size = 65536",
                           "Load sub0(me) ucode to 0xc7f00000 successful, size = 262144",
                           "Load default binary ucode to 0xc7eb9c00 successful, size = 32768",
                           "**** UCODE DONE", "wait_load_ucode_done(1)", "del UCLD task",
                           "u_code version = 2026/1/15 3.7"})
    EXPECT_TRUE(contains(l.console, line)) << line << "\n" << l.console;
  EXPECT_FALSE(contains(l.console, "ucode load from card or JTAG"));
  EXPECT_FALSE(contains(l.console, "rel_")) << l.console;
  EXPECT_EQ(l.status & (UCLD_ST_UCODE | UCLD_ST_TASK), UCLD_ST_UCODE) << "done, the task deleted";
}

TEST(UcldPartition, RefusalsAndFailures) {
  const auto good = ucode::make_partition();
  auto bad_table = good;
  bad_table[0] = 0x60;
  auto oversized = good;
  ucode::put32(oversized.data() + 16 + 4, UCLD_MEMD_MAX + 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> part;
    std::function<void(sim::NandChip&)> fault;
    const char* line;
    const char* absent;
  } cases[] = {
      {"table 0x60", bad_table, {}, "ERR: main offset ERR", "Load main(code)"},
      {"memd entry past its slot", oversized, {}, "UCLD: ERR ucode id 1 size 1048577 is larger than its slot",
       "Load sub0(me)"},
      // Two flipped bits in a page of the data image: the read fails.
      {"read failure", good,
       [](sim::NandChip& c) {
         uint32_t first = 0, count = 0;
         sim::nand_fw_part(c.geometry(), 8, &first, &count);
         c.flip(first * c.geometry().pages_per_block + 40, 1, 2);
       },
       "UCLD: ERR microcode load failed", "Load sub0(me)"},
  };
  for (const Case& c : cases) {
    const Load l = load(c.part, c.fault);
    EXPECT_EQ(l.wait, -1) << c.name << "\n" << l.console;
    EXPECT_TRUE(contains(l.console, c.line)) << c.name << "\n" << l.console;
    EXPECT_FALSE(contains(l.console, c.absent)) << c.name;
    EXPECT_FALSE(contains(l.console, "**** UCODE DONE")) << c.name;
    EXPECT_FALSE(contains(l.console, "u_code version")) << c.name;
    EXPECT_FALSE(contains(l.console, "rel_")) << c.name << ": the loader's stack goes back\n" << l.console;
    EXPECT_EQ(l.status & UCLD_ST_ERROR, UCLD_ST_ERROR) << c.name;
    EXPECT_FALSE(l.identical[1]) << c.name << ": nothing copied";
  }
}

// The boot loader left the partition in memory: the table is taken from there, so a table on
// the chip that would be refused does not matter.
TEST(UcldPartition, PreloadedTableComesFromMemory) {
  const auto good = ucode::make_partition();
  auto bad_table = good;
  bad_table[0] = 0x60;
  constexpr uint32_t at = nandtest::BUF;
  const Load l = load(bad_table, {}, [&] { std::memcpy(dram_ptr(at), good.data(), 0x50); }, at);
  EXPECT_EQ(l.wait, 0) << l.console;
  for (bool same : l.identical) EXPECT_TRUE(same);
}

// The partition's bad blocks are listed before it is read on NAND with 2 KiB pages only.
TEST(UcldPartition, BadBlockScanOnLargePagesOnly) {
  for (bool large : {true, false}) {
    Options o;
    if (!large) o.geo = nandtest::row_geometry(4);
    o.before = [](sim::NandChip& c) {
      sim::NandFactory f;
      f.dsp_image = ucode::make_partition();
      ASSERT_TRUE(sim::nand_factory(c, f));
    };
    size_t spare_reads = 0;
    int wait = 1;
    auto r = nandtest::run(
        [&] {
          auto& b = nandtest::board();
          b.rct.set_boot_mode(large ? 1 : 0);
          uint32_t first = 0, count = 0;
          sim::nand_fw_part(nandtest::chip().geometry(), 8, &first, &count);
          const uint32_t ppb = nandtest::chip().geometry().pages_per_block;
          b.nand.log_reads(true);
          ucld_init();
          wait = wait_load_ucode_done(1);
          // The scan asks every block of the partition before its first page is read.
          for (const auto& rec : b.nand.read_log()) {
            if (rec.page / ppb < first || rec.page / ppb >= first + count) continue;
            if (!rec.spare) break;
            ++spare_reads;
          }
          b.nand.log_reads(false);
        },
        o);
    EXPECT_EQ(wait, 0) << r.tap;
    if (large) EXPECT_EQ(spare_reads, 16u) << "every block of the 2 MiB partition";
    else EXPECT_LE(spare_reads, 2u) << "only the blocks about to be read";
  }
}

// Lengths: a length above the image loads exactly the image; a 1 MiB image read in pieces
// takes four 0x40000-byte reads and no remainder read.
TEST(UcldPartition, LengthsAndPieces) {
  ucode::GenOptions g;
  g.size[ucode::MEMD] = 0x100000;
  const auto part = ucode::make_partition(g);
  const auto memd = ucode::make_image(ucode::MEMD, g);
  const auto dbin = ucode::make_image(ucode::DBIN, g);
  Options o;
  o.before = [&](sim::NandChip& c) {
    sim::NandFactory f;
    f.dsp_image = part;
    ASSERT_TRUE(sim::nand_factory(c, f));
  };
  std::vector<std::pair<uint32_t, uint32_t>> pieces_reads, whole_reads;  // (partition offset, bytes)
  auto r = nandtest::run(
      [&] {
        ucld_init();
        ASSERT_EQ(wait_load_ucode_done(1), 0);
        uint8_t* out = nandtest::dram(nandtest::BUF);
        std::memset(out, 0xa5, dbin.size() + 64);
        EXPECT_EQ(ucld_load_partition(UCLD_DBIN, 0, 0x7fffffff, nandtest::BUF), 0);
        EXPECT_EQ(std::memcmp(out, dbin.data(), dbin.size()), 0);
        for (size_t i = dbin.size(); i < dbin.size() + 64; ++i) ASSERT_EQ(out[i], 0xa5) << i;
        auto& nand = nandtest::board().nand;
        const uint32_t page = nandtest::chip().geometry().main;
        const uint32_t part_page = fw_part_get_offset(FW_DSP) / page;
        for (int pieces = 1; pieces >= 0; --pieces) {
          ucld_set_piece_reads(pieces);
          std::memset(out, 0, memd.size());
          nand.log_reads(true);
          EXPECT_EQ(ucld_load_partition(UCLD_MEMD, 0, 0, nandtest::BUF), 0);
          EXPECT_EQ(std::memcmp(out, memd.data(), memd.size()), 0);
          auto& reads = pieces ? pieces_reads : whole_reads;
          for (const auto& rec : nand.read_log())
            if (!rec.spare) reads.push_back({(rec.page - part_page) * page + rec.col, rec.bytes});
          nand.log_reads(false);
        }
      },
      o);
  ASSERT_EQ(r.stop, sim::Stop::PowerOff) << r.tap;
  // Each read of the firmware-partition reader starts with the partial page holding its first
  // byte: those are the single-page reads at an offset that is not page-aligned.
  const uint32_t start = 0x50 + 0x10000;
  auto starts = [](const std::vector<std::pair<uint32_t, uint32_t>>& reads) {
    std::vector<uint32_t> v;
    for (const auto& [at, n] : reads)
      if (n == 2048 && at % 2048 == 0) v.push_back(at);
    return v;
  };
  const std::vector<uint32_t> expect_pieces = {
      start / 2048 * 2048, (start + 0x3ffff) / 2048 * 2048,
      (start + 0x40000) / 2048 * 2048, (start + 0x7ffff) / 2048 * 2048,
      (start + 0x80000) / 2048 * 2048, (start + 0xbffff) / 2048 * 2048,
      (start + 0xc0000) / 2048 * 2048, (start + 0xfffff) / 2048 * 2048};
  EXPECT_EQ(starts(pieces_reads), expect_pieces) << "four pieces, each a head and a tail page";
  EXPECT_EQ(starts(whole_reads), (std::vector<uint32_t>{expect_pieces.front(), expect_pieces.back()}));
  // Nothing is read past the image.
  for (const auto& [at, n] : pieces_reads) EXPECT_LE(at + n, (start + 0x100000 + 2047) / 2048 * 2048);
}

// No card: the loader waits 10 s for one and ends; the waiter times out after 5000 ms, and a
// second waiter while the first waits is refused at once. (A chip without a DSP partition sends
// the loader to the card as "ucode=disable" does.)
TEST(UcldNoCard, WaitersTimeOutAndOneWaiterPerKind) {
  int first = 0, second = 0;
  uint64_t first_ms = 0, second_ms = 0;
  static int* first_out;
  static uint64_t* first_time;
  first_out = &first;
  first_time = &first_ms;
  auto r = nandtest::run([&] {
    ucld_init();
    const T_CTSK t = ktest::task(
        [](VP_INT) {
          const uint64_t t0 = ktest::now_ms();
          *first_out = wait_load_ucode_done(1);
          *first_time = ktest::now_ms() - t0;
          ext_tsk();
        },
        ktest::ROOT_PRI - 1, 0, TA_HLNG | TA_ACT);
    ASSERT_GT(acre_tsk(&t), 0);
    dly_tsk(10);
    const uint64_t t0 = ktest::now_ms();
    second = wait_load_ucode_done(1);
    second_ms = ktest::now_ms() - t0;
    dly_tsk(11000);
  });
  EXPECT_NE(r.tap.find("ucode load from card or JTAG"), std::string::npos) << r.tap;
  EXPECT_NE(r.tap.find("ucode load from SD or JTAG"), std::string::npos) << r.tap;
  EXPECT_EQ(first, -2);
  EXPECT_NEAR(static_cast<double>(first_ms), 5000.0, 20.0);
  EXPECT_EQ(second, -1);
  EXPECT_LE(second_ms, 1u);
  EXPECT_EQ(r.tap.find("**** UCODE DONE"), std::string::npos);
}

}  // namespace
