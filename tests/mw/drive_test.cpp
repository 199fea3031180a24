// The middleware's drive services, root drive, cluster-link buffers and bounce-buffer reads on
// the full image, with cards made by mkfs.fat and judged by minfo and mdir.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dmf_standin.h"
#include "dsp/iavobj.h"
#include "ff.h"
#include "host.h"
#include "mw/mw.h"
#include "mw/mw_fio.h"
#include "mw/mw_util.h"
#include "mwrig.h"
#include "printk.h"
#include "stg_fsi.h"
#include "sysmem.h"
#include "tools.h"

using mwrig::GiB;
using mwrig::MiB;
using mwrig::W;

namespace {

struct DriveCase {
  const char* name;
  uint64_t bytes;
};
// googletest finds this by name and uses it to show a parameter in failure output, so a failing
// case reads "8GiB" instead of raw bytes.
void PrintTo(const DriveCase& c, std::ostream* os) { *os << c.name; }

class Drives : public ::testing::TestWithParam<DriveCase> {};

// The IAV memory the cluster-link buffers come from: made here, as the DSP interface would.
void ensure_iav_memory() {
  // An id of zero or less means that no pool exists yet. A pool that is already there is kept, so
  // the function may be called more than once.
  if (iav_get_mem_pool_id() <= 0) {
    ASSERT_EQ(iav_create_mem_pool(8 * MiB), 0);
  }
}

TEST_P(Drives, SizesAgreeWithMtools) {
  const DriveCase& k = GetParam();
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  mwrig::make_card(img, k.bytes);
  // Some files, so that free space is not the whole card.
  for (int i = 0; i < 3; ++i) {
    // The three files hold 100000, 177777 and 255554 random bytes, so they end at different places
    // within a cluster.
    fstest::must("head -c " + std::to_string(100000 + 77777 * i) + " /dev/urandom > " +
                 dir.file("src") + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(img) + " " +
                 dir.file("src") + " ::F" + std::to_string(i) + ".BIN");
  }
  // minfo needs the byte offset of the FAT volume inside the image, hence the partition's start
  // sector times 512.
  const auto info = fstest::minfo(img, mwrig::PART_START * 512);
  const uint64_t bps = fstest::minfo_num(info, "sector size");
  const uint64_t spc = fstest::minfo_num(info, "cluster size");
  const uint64_t sectors = fstest::minfo_num(info, "big size");
  const uint64_t free_kb = mwrig::mdir_free_bytes(img) / 1024;
  const uint64_t reserved = fstest::minfo_num(info, "reserved (boot) sectors");
  const uint64_t fats = fstest::minfo_num(info, "fats");
  const uint64_t fat_len = fstest::minfo_num(info, "Big fatlen");
  // Clusters cover only the data area, so the reserved sectors and every FAT copy come off the
  // sector count first.
  const uint64_t clusters = (sectors - reserved - fats * fat_len) / spc;

  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  int32_t cl_lower = 0, cl_upper = 0, total = 0, free_fsi = 0, free_dev = 0, bad = 0;
  int32_t clink[6] = {}, iav_before = 0, iav_during = 0, iav_after = 0;
  std::string printed;
  {
    // The rig lives only in this block: the results and the log are copied out before it ends, and
    // fsck reads the image after it is gone.
    mwrig::Rig rig(spec);
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(rig.on_task([&] {
      cl_lower = mw_get_cluster_size('d');
      cl_upper = AMP_system_cmd(0xB0000073, 'D', 0);
      total = AMP_system_cmd(0xB0000074, 'd', 0);
      // Drives are numbered from A = 0, so 3 is D. With the flag set the free space comes from
      // FSInfo; clearing it sends the same query to the device, and both answers must match mdir.
      stg_set_fsi_flag(3, 1);
      free_fsi = AMP_system_cmd(0xB0000075, 'D', 0);
      stg_set_fsi_flag(3, 0);
      free_dev = AMP_system_cmd(0xB0000075, 'd', 0);
      // '{' follows 'z' and '[' follows 'Z', so both letters give index 26, one past the last
      // drive. Two answers of -1 add up to the expected -2.
      bad = mw_get_total_space('z' + 1) + mw_get_total_space('[');
      ensure_iav_memory();
      const int32_t root = 3;
      mw_set_root_drive(&root);
      iav_before = AMP_system_cmd(0xB0000013, MW_IAV_POOL, 0);
      FF_FILE* files[6] = {};
      for (int i = 0; i < 6; ++i) {
        const std::u16string name = u"D:\\CL" + std::u16string(1, char16_t(u'0' + i)) + u".BIN";
        files[i] = ff_fopen(W(name.c_str()), W(u"w"));
        ASSERT_TRUE(files[i]);
        // Intervals 0, 3 and 7: buffers of the whole, a quarter and an eighth.
        clink[i] = AMP_system_cmd(0xB0000085, reinterpret_cast<uintptr_t>(files[i]),
                                  i == 0 ? 0 : (i == 1 ? 3 : 7));
      }
      // Taken while the five buffers are still held, to compare with the readings before and
      // after.
      iav_during = AMP_system_cmd(0xB0000013, MW_IAV_POOL, 0);
      for (FF_FILE* f : files) {
        // The sixth file got no buffer, yet its release must return 0 too. Each release comes
        // before the close, while the file pointer is still valid.
        EXPECT_EQ(AMP_system_cmd(0xB0000086, reinterpret_cast<uintptr_t>(f), 0), 0);
        ff_fclose(f);
      }
      iav_after = AMP_system_cmd(0xB0000013, MW_IAV_POOL, 0);
    }));
    printed = rig.board().log_tap();
  }
  EXPECT_EQ(cl_lower, static_cast<int32_t>(bps * spc));
  EXPECT_EQ(cl_upper, cl_lower) << "'d' and 'D' alike";
  // The total in KiB counts all sectors of the volume, the reserved ones and the FATs included,
  // unlike the cluster count above.
  EXPECT_EQ(total, static_cast<int32_t>(bps * sectors / 1024));
  EXPECT_EQ(free_fsi, static_cast<int32_t>(free_kb)) << "from the FSInfo count";
  EXPECT_EQ(free_dev, static_cast<int32_t>(free_kb)) << "from ff_getdev";
  EXPECT_EQ(bad, -2) << "indexes beyond the 26 drives are refused";
  // The cluster-link buffer: the formula over the volume's geometry.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(clink[i], 0) << i;
  EXPECT_EQ(clink[5], -1) << "the sixth file";
  // The order of the operations matters because the division truncates: 1001 clusters of 8 sectors
  // at 512 bytes give 500 * 8 = 4000, not 4004.
  uint64_t total_kb = clusters * bps / 1024 * spc;
  // The size is capped at 4194304 KiB, that is 4 GiB. With 32 KiB clusters this makes 131072
  // entries, so buffers of 524288, 131072 and 65536 bytes.
  if (total_kb / 4 > 0x100000) total_kb = 4ull * 0x100000;
  const uint64_t entries = static_cast<uint64_t>(static_cast<float>(total_kb) /
                                                 (static_cast<float>(bps * spc) / 1024.0f));
  // Each entry takes 4 bytes. Dividing before multiplying keeps whole entries: 1023 entries at a
  // quarter give 255, so 1020 bytes.
  const uint64_t size0 = entries * 4, size1 = entries / 4 * 4, size2 = entries / 8 * 4;
  EXPECT_NE(printed.find("cluster link buffer size " + std::to_string(size0) + ", "),
            std::string::npos)
      << printed.substr(0, 4000);
  EXPECT_NE(printed.find("cluster link buffer size " + std::to_string(size1) + ", "),
            std::string::npos);
  EXPECT_NE(printed.find("cluster link buffer size " + std::to_string(size2) + ", "),
            std::string::npos);
  // An upper bound and not an equality, so the pool may spend more than the bare buffer sizes.
  EXPECT_LE(iav_during, iav_before - static_cast<int32_t>(size0 + size1 + 3 * size2));
  EXPECT_EQ(iav_after, iav_before) << "the releases give the memory back";
  EXPECT_EQ(mwrig::fsck(img), "");
}

// The 2 GiB card stays below the 4 GiB cap of the buffer formula and the other three exceed it, so
// both branches are exercised. The last argument names each case after its size.
INSTANTIATE_TEST_SUITE_P(Cards, Drives,
                         ::testing::Values(DriveCase{"2GiB", 2 * GiB}, DriveCase{"8GiB", 8 * GiB},
                                           DriveCase{"32GiB", 32 * GiB},
                                           DriveCase{"64GiB", 64 * GiB}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- the root drive ----

struct StandIn {
  int32_t dmf = 0, dpof = 0, playlist = 0;
  int calls = 0;
} stand_in;

int32_t ok_init() { return 0; }
// Only command 0xBC000031 returns the adjustable result; all others succeed, so a failure can be
// set for that single step.
int32_t dmf_func(uint32_t cmd, uintptr_t, uintptr_t) {
  ++stand_in.calls;
  return cmd == 0xBC000031 ? stand_in.dmf : 0;
}
// 0xBC000004 (the layout's set) names the layout of the path: the first.
int32_t dmf_layout(uintptr_t, uintptr_t) { return 0; }
int32_t dpof_func(uint32_t, uintptr_t, uintptr_t) { return stand_in.dpof; }
int32_t playlist_func(uint32_t, uintptr_t, uintptr_t) { return stand_in.playlist; }
constexpr MW_MODULE_DESC DMF{ok_init, nullptr, nullptr, dmf_layout, nullptr, dmf_func, nullptr};
constexpr MW_MODULE_DESC DPOF{ok_init, nullptr, nullptr, nullptr, nullptr, dpof_func, nullptr};
constexpr MW_MODULE_DESC PLAYLIST{ok_init, nullptr,       nullptr, nullptr,
                                  nullptr, playlist_func, nullptr};

TEST(Root, ChoosesTheDriveAndSumsTheFailures) {
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  mwrig::make_card(img, 256 * MiB);
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  mwrig::Rig rig(spec);
  ASSERT_TRUE(rig.ready());
  std::vector<int32_t> got;
  ASSERT_TRUE(rig.on_task([&] {
    dmf_stand_in(&DMF);
    mw_ctx.dpof = nullptr;  // the start-up's own print orders give way to the stand-in
    AMP_dpof_cmd(0xBE000001, reinterpret_cast<uintptr_t>(&DPOF), 0);
    AMP_playlist_cmd(0xBD000001, reinterpret_cast<uintptr_t>(&PLAYLIST), 0);
    got.push_back(mw_get_root_drive());
    got.push_back(AMP_system_cmd(0xB0000082, reinterpret_cast<uintptr_t>(u"L:\\"), 0));
    got.push_back(mw_get_root_drive());  // an empty slot: no root
    // The lower-case letter must select drive 3 as well, and the root changes although the call
    // returns -8.
    got.push_back(mw_set_root(u"d:\\"));
    got.push_back(mw_get_root_drive());  // -8: no DBOS
    stand_in.dpof = -1;
    stand_in.playlist = -1;
    got.push_back(mw_set_root(u"D:\\"));
    // Root 0 serves as a marker: had the failing call below still switched to D, the last reading
    // would be 3.
    const int32_t zero = 0;
    mw_set_root_drive(&zero);
    stand_in.dmf = -1;
    got.push_back(mw_set_root(u"D:\\"));
    got.push_back(mw_get_root_drive());  // the old root kept
  }));
  EXPECT_EQ(got, (std::vector<int32_t>{-1, 0, -1, -8, 3, -28, -2, 0}));
  const std::string tap = rig.board().log_tap();
  EXPECT_NE(tap.find("No DBOS was registered."), std::string::npos)
      << tap.substr(tap.size() > 3000 ? tap.size() - 3000 : 0);
}

// ---- reads through the bounce buffer ----

int32_t failing_read(uintptr_t, void*, uint32_t, uint32_t) { return -1; }
// Every byte depends on its block number and its offset, so a misplaced block shows: byte 5 of
// block 10 is 10 * 7 + 5 = 75. The values repeat every 256 blocks.
int32_t pattern_read(uintptr_t, void* buf, uint32_t first, uint32_t count) {
  auto* p = static_cast<uint8_t*>(buf);
  for (uint32_t b = 0; b < count; ++b)
    for (uint32_t i = 0; i < 512; ++i) p[b * 512 + i] = static_cast<uint8_t>((first + b) * 7 + i);
  return 0;
}

TEST(Fio, UnalignedReadsEqualAlignedOnes) {
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  mwrig::make_card(img, 256 * MiB);
  std::vector<uint8_t> data(700000);
  // The fixed seed gives the same data on every run, so a mismatch can be reproduced.
  std::mt19937 rng(28);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  hosttest::write_file(dir.file("data.bin"), data);
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(img) + " " + dir.file("data.bin") +
               " ::DATA.BIN");
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  mwrig::Rig rig(spec);
  ASSERT_TRUE(rig.ready());
  int mismatches = 0, cases = 0;
  // Starting values that differ from every expected result, so a call that never ran fails the
  // checks.
  int32_t blocks_ok = -9, blocks_fail = -9, blocks_aligned_fail = -9;
  uint32_t big_item = 9;
  ASSERT_TRUE(rig.on_task([&] {
    // The aligned pointer is for use and the raw one for the release. 800000 bytes leave room for
    // the longest read, 400000 bytes, plus a shift of up to 31.
    void *raw = nullptr, *al = nullptr;
    ASSERT_EQ(get_align_buf(&al, &raw, 800000, 32, 1), 0);
    void *raw2 = nullptr, *al2 = nullptr;
    ASSERT_EQ(get_align_buf(&al2, &raw2, 800000, 32, 1), 0);
    FF_FILE* f = ff_fopen(W(u"D:\\DATA.BIN"), W(u"r"));
    ASSERT_TRUE(f);
    std::mt19937 r(7);
    for (int i = 0; i < 24; ++i, ++cases) {
      const uint32_t item = (i % 3 == 0) ? 1 : (i % 3 == 1 ? 4 : 100);
      // Offsets stay below 600000 while reads reach 400000 bytes, so some requests can run past
      // the end of the 700000-byte file and must come back short.
      const uint32_t off = static_cast<uint32_t>(r() % 600000);
      const uint32_t count = static_cast<uint32_t>(r() % (400000 / item)) + 1;
      // Adding 1 to 31 to a 32-byte aligned address never gives another aligned one, so each of
      // these reads has an unaligned target.
      auto* un = static_cast<uint8_t*>(al) + 1 + r() % 31;
      ff_fseek(f, off, 0);
      const uint32_t a = mw_fio_read(un, item, count, f);
      // The first read moved the file position, so the reference read must seek back to the same
      // offset.
      ff_fseek(f, off, 0);
      const uint32_t b = ff_fread(al2, item, count, f);
      // Only whole items count: from offset 599999, 100001 bytes remain, which is 1000 items of
      // 100.
      const uint32_t want = std::min<uint32_t>(count, (700000 - off) / item);
      if (a != b || a != want || std::memcmp(un, al2, size_t{a} * item) != 0) ++mismatches;
    }
    // An item larger than the bounce buffer cannot go through it: refused, nothing read.
    ff_fseek(f, 0, 0);
    big_item = mw_fio_read(static_cast<uint8_t*>(al) + 1, MW_FIO_BOUNCE + 1, 1, f);
    ff_fclose(f);
    auto* un = static_cast<uint8_t*>(al) + 3;
    // Reads 600 blocks of 512 bytes from block 10 on, 307200 bytes, to an address 3 past
    // alignment.
    blocks_ok = mw_fio_read_blocks(pattern_read, 0, un, 10, 600, 512);
    // One byte per block is enough to show that each block landed in its place; -5 marks a wrong
    // one and stops the loop.
    for (uint32_t b = 0; b < 600 && blocks_ok == 0; ++b)
      if (un[b * 512 + 5] != static_cast<uint8_t>((10 + b) * 7 + 5)) blocks_ok = -5;
    // The reader's error must come back unchanged for an unaligned target and for an aligned one.
    blocks_fail = mw_fio_read_blocks(failing_read, 0, un, 0, 4, 512);
    blocks_aligned_fail = mw_fio_read_blocks(failing_read, 0, al, 0, 4, 512);
    rel_align_buf(raw, 1);
    rel_align_buf(raw2, 1);
  }));
  EXPECT_EQ(cases, 24);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(blocks_ok, 0);
  EXPECT_EQ(blocks_fail, -1);
  EXPECT_EQ(blocks_aligned_fail, -1);
  EXPECT_EQ(big_item, 0u);
}

// File size, FSInfo write-back, flushing every drive and the reset, through the system entry.
TEST(SystemDrives, FileSizeFsinfoFlushAndReset) {
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  mwrig::make_card(img, 256 * MiB);
  hosttest::write_file(dir.file("f.bin"), std::vector<uint8_t>(12345, 7));
  fstest::must("MTOOLS_SKIP_CHECK=1 mcopy -i " + mwrig::volume(img) + " " + dir.file("f.bin") +
               " ::F.BIN");
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  std::vector<int32_t> got;
  std::string tap;
  {
    mwrig::Rig rig(spec);
    ASSERT_TRUE(rig.ready());
    ASSERT_TRUE(rig.on_task([&] {
      got.push_back(AMP_system_cmd(0xB0000087, reinterpret_cast<uintptr_t>(u"D:\\F.BIN"), 0));
      got.push_back(AMP_system_cmd(0xB0000087, reinterpret_cast<uintptr_t>(u"D:\\NONE.BIN"), 0));
      got.push_back(AMP_system_cmd(0xB0000088, 3, 0));   // FAT32: written back
      // Index 25 is drive Z. This returns 0 just like the FAT32 drive, so the log line checked
      // below is what tells the two apart.
      got.push_back(AMP_system_cmd(0xB0000088, 25, 0));  // the ROM drive: not FAT32
      got.push_back(AMP_system_cmd(0xB0000081, 0, 0));
    }));
    tap = rig.board().log_tap();
    // The log is taken first, then the card is unmounted before fsck judges the image.
    rig.unmount();
  }
  EXPECT_EQ(got, (std::vector<int32_t>{12345, 0, 0, 0, 0}));
  EXPECT_NE(tap.find("mw_fsi_sync(): NOT FAT32. fsi_sync() were not executed."), std::string::npos);
  EXPECT_EQ(mwrig::fsck(img), "");
  // The reset flushes the drives and resets the chip.
  mwrig::Rig again(spec);
  ASSERT_TRUE(again.ready());
  // The result of on_task is not asserted, since the chip resets under the running task; the
  // recorded reset cause is the proof.
  again.on_task([] { AMP_system_cmd(0xB0000033, 0, 0); }, 5 * sim::NS_PER_S);
  EXPECT_EQ(again.board().reset_cause(), sim::ResetCause::Software);
}

}  // namespace
