// The ROM file-system reader on images from the packer, programmed by the factory into the
// built-in chip (and a 512-byte-page chip), with bad blocks; hostile images are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fw_part.h"
#include "nandtest.h"
#include "romfs.h"
#include "romfs_pack.h"
#include "stk.h"
#include "stg_links.h"

using namespace nandtest;

namespace {

// Checks the ROM reader directly, below the ff layer. Images are packed on the test side,
// programmed into a simulated chip by the factory hook and then read inside run(), where sizes,
// contents, names and the directory tree are compared with the packed files. Altered images must
// make romfs_init fail and leave no file reachable. The last test follows the storage bring-up
// instead, recording card events through a global handler and reading the drive's status.
std::vector<romfs_pack::File> sample_files() {
  // The lengths cover an empty file, exactly 2048 bytes, 4097 (one byte over two times 2048) and
  // 262149 (five bytes over two times 0x20000).
  std::vector<romfs_pack::File> v = {{"fonts.bin", std::vector<uint8_t>(70000)},
                                     {"font1.bin", std::vector<uint8_t>(2048)},
                                     {"empty.bin", {}},
                                     {"pic/logo.jpg", std::vector<uint8_t>(300001)},
                                     {"/snd/beep.pcm", std::vector<uint8_t>(4097)},
                                     {"big.bin", std::vector<uint8_t>(2 * 0x20000 + 5)}};
  uint32_t seed = 1;
  for (auto& f : v) fill(f.data.data(), f.data.size(), seed++);
  return v;
}

struct Case {
  const char* name;
  int row;                       // chip-table row of the chip
  std::vector<uint32_t> bad;     // factory bad blocks
};

// The parameter is an index into the cases table inside the test, so the range given at
// instantiation must grow or shrink with that table.
class RomfsRead : public ::testing::TestWithParam<int> {};

TEST_P(RomfsRead, EveryFileWholeAndInPieces) {
  const Case cases[] = {{"2k", 11, {}}, {"2k-bad", 11, {45, 47, 48}}, {"512", 4, {}}};
  const Case& c = cases[GetParam()];
  const auto files = sample_files();
  std::vector<uint8_t> image;
  std::string err;
  ASSERT_TRUE(romfs_pack::pack(files, &image, &err)) << err;
  Options o;
  o.geo = row_geometry(c.row);
  o.before = [&](sim::NandChip& chip) {
    ASSERT_TRUE(sim::nand_factory(chip, {c.bad, image}, &err)) << err;
  };
  auto r = run([&] {
    ASSERT_EQ(fw_part_init(), 0);
    ASSERT_EQ(romfs_init(), 0);
    ASSERT_EQ(romfs_is_ready(), 1);
    ASSERT_EQ(romfs_get_file_count(), static_cast<int>(files.size()));
    EXPECT_EQ(fw_part_image_valid(7), 0);
    uint8_t* buf = dram(BUF + 1);
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      const uint32_t size = static_cast<uint32_t>(f.data.size());
      EXPECT_EQ(romfs_get_size(f.name.c_str()), static_cast<int>(size));
      // Asking for 100 bytes too many must return just the file's size. For empty.bin that is 0,
      // and the comparison is skipped because there is no data to point at.
      EXPECT_EQ(romfs_read(f.name.c_str(), buf, size + 100, 0), static_cast<int>(size)) << f.name;
      if (size) {
        EXPECT_EQ(std::memcmp(buf, f.data.data(), size), 0) << f.name;
      }
      // The second piece spans offset 2048: font1.bin ends there and yields 8 of the 20 bytes,
      // longer files all 20. Starting at or past the end yields 0. The last piece is cut short by
      // smaller files, giving 4094 bytes of the 4097-byte one.
      const struct { uint32_t off, len; } pieces[] = {{100, 10}, {2040, 20}, {size, 5}, {size + 1, 5}, {3, 5000}};
      for (const auto& p : pieces) {
        // The offset is tested first because size - p.off is unsigned and would wrap to a huge
        // value for size + 1.
        const uint32_t want = p.off >= size ? 0 : std::min(p.len, size - p.off);
        EXPECT_EQ(romfs_read_by_index(static_cast<int>(i), buf, p.len, p.off), static_cast<int>(want))
            << f.name << " " << p.off;
        if (want) {
          EXPECT_EQ(std::memcmp(buf, f.data.data() + p.off, want), 0) << f.name << " " << p.off;
        }
      }
    }
    EXPECT_EQ(romfs_read("FONTS.BIN", buf, 10, 0), -1);
    EXPECT_EQ(romfs_read("snd/beep.pcm", buf, 10, 0), -1);  // stored with its leading '/'
    EXPECT_EQ(romfs_get_size_by_index(static_cast<int>(files.size())), -1);
    char name[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    // The limit of 3 is filled entirely with characters, and no NUL is added: the fourth byte is
    // still "x".
    EXPECT_EQ(romfs_get_name_by_index(0, name, 3), 3);
    EXPECT_EQ(std::memcmp(name, "fonxxxxx", 8), 0);
    // The tree: children in reverse entry order; "/snd/beep.pcm" under a directory "snd".
    ASSERT_NE(romfs_root, nullptr);
    // The root is its own parent, so walking upwards has to stop by comparing with romfs_root, not
    // by waiting for null.
    EXPECT_EQ(romfs_root->parent, romfs_root);
    const ROMFS_NODE* n = romfs_root->child;
    std::string names;
    // A kind of 0 marks a directory, printed with a slash.
    for (; n; n = n->next) names += std::string(n->name) + (n->kind ? "" : "/") + " ";
    EXPECT_EQ(names, "big.bin snd/ pic/ empty.bin font1.bin fonts.bin ");
    ROMFS_VOLINFO vi{};
    romfs_get_volinfo(25, &vi);
    EXPECT_EQ(std::memcmp(vi.label, "qov_romfs\n", 10), 0);
    // The case with three bad blocks expects the same 40 as the one without.
    EXPECT_EQ(vi.blocks, c.row == 11 ? 40u : 320u);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
  EXPECT_NE(r.tap.find("ROMFS: initialized"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Chips, RomfsRead, ::testing::Values(0, 1, 2));

// Images that lie about themselves are refused and leave the reader not ready.
TEST(Romfs, HostileImagesRefused) {
  std::vector<uint8_t> good;
  std::string err;
  ASSERT_TRUE(romfs_pack::pack({{"a.bin", std::vector<uint8_t>(5000, 1)}}, &good, &err));
  // Stores the low byte first: 0x12345678 becomes 78 56 34 12.
  auto put32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
  };
  // Each entry is a fresh copy of the good image with one thing spoiled, so a refusal can be
  // traced to that change.
  std::vector<std::vector<uint8_t>> bad;
  auto v = good;
  put32(v, 0, 0x7FFFFFFF);  // count far beyond the partition
  bad.push_back(v);
  v = good;
  put32(v, 0, 200000);  // entry table larger than the partition
  bad.push_back(v);
  v = good;
  // The first entry starts at 2048, with a name field of 116 bytes followed by the extent and the
  // size. The value lies 4096 below 2^32, so adding the size of 5000 in 32 bits would wrap to 904.
  put32(v, 2048 + 116, 0xFFFFF000);  // extent outside
  bad.push_back(v);
  v = good;
  put32(v, 2048 + 120, 0x7FFFFFFF);  // size outside
  bad.push_back(v);
  v = good;
  std::memset(v.data() + 2048, 'x', 116);  // no NUL in the name
  bad.push_back(v);
  v = good;
  put32(v, 4, 0x12345678);  // wrong magic
  bad.push_back(v);
  for (size_t i = 0; i < bad.size(); ++i) {
    Options o;
    o.before = [&](sim::NandChip& chip) { ASSERT_TRUE(sim::nand_factory(chip, {{}, bad[i]}, &err)); };
    // Both start at values the checks below reject, so romfs_init must really have run and failed.
    int ready = -1, result = 0;
    auto r = run([&] {
      result = romfs_init();
      ready = romfs_is_ready();
      uint8_t b[16];
      EXPECT_EQ(romfs_read("a.bin", b, 16, 0), -1);
      EXPECT_EQ(romfs_get_file_count(), 0);
    }, o);
    EXPECT_EQ(r.stop, sim::Stop::PowerOff);
    EXPECT_LT(result, 0) << i;
    EXPECT_EQ(ready, 0) << i;
    EXPECT_NE(r.tap.find("ROMFS: failed to initialize!"), std::string::npos) << i;
  }
}

}  // namespace

namespace {

// The handler receives only slot and event, so what it records goes into a global, which the test
// clears before its run.
std::vector<std::pair<int, int>> g_events;
void on_event(int slot, int event) { g_events.emplace_back(slot, event); }

// The storage bring-up's ROM steps: drive 25 registered, the reader initialised and the drive
// announced present.
TEST(Romfs, DriveZAnnounced) {
  std::vector<uint8_t> image;
  std::string err;
  ASSERT_TRUE(romfs_pack::pack({{"fonts.bin", std::vector<uint8_t>(100, 7)}}, &image, &err));
  Options o;
  o.before = [&](sim::NandChip& chip) { ASSERT_TRUE(sim::nand_factory(chip, {{}, image}, &err)); };
  g_events.clear();
  SCM_CARD_INFO info{};
  auto r = run([&] {
    // Registered before the drive is brought up, so that the insert event is not missed.
    scm_register_handler(on_event);
    romfs_storage_link();
    stg_links.fs.romfs_drive_register();
    stg_links.romfs_init();
    // The delay lets other tasks run before the status is read and the run ends.
    dly_tsk(100);
    scardmgr_get_status(SCM_DRIVE_ROMFS, &info);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
  bool seen = false;
  // Other slots and events may be recorded as well; one insert on slot 25 is enough.
  for (auto [slot, ev] : g_events) seen = seen || (slot == 25 && ev == SCM_EV_INSERT);
  EXPECT_TRUE(seen);
  EXPECT_EQ(info.present, 1);
  EXPECT_STREQ(info.name, "ROMFS");
  EXPECT_EQ(info.write_protect, 1);
}

}  // namespace
