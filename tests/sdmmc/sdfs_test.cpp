// The SD block driver: transfers cut at the controller's DMA windows and never a single block
// inside a file-system write, memory the DMA cannot reach, the FSInfo cache with its deferred
// writes, flushes and requests that start at (or span) the FSInfo sector, absent cards,
// statistics, the cache option, the format check and the media change, the disk information,
// and formats checked by fsck.fat, sfdisk and mtools.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "arch/dram.h"
#include "pdm.h"
#include "pf.h"
#include "pflib.h"
#include "printk.h"
#include "scm.h"
#include "sdfs.h"
#include "sdfsrig.h"
#include "stg_fsi.h"
#include "tools.h"

using namespace sdtest;
using namespace sdfsrig;
using sim::SdCardKind;

namespace {

// One DMA transfer must not cross a multiple of this address step. The tests place their buffers
// relative to such a boundary.
constexpr uint32_t W = SDQOV_DMA_WINDOW;

// Reads the card's contents directly and not through the driver, so it shows what really arrived
// and is not affected by the FSInfo cache. The start is widened before the multiplication, since
// byte offsets can pass 32 bits.
std::vector<uint8_t> sectors(sim::SdCard& c, uint32_t first, uint32_t n) {
  return image(c, uint64_t{first} * 512, size_t{n} * 512);
}

// Makes a copy, so the expected data survives when the buffer is cleared or filled again.
std::vector<uint8_t> bytes(const uint8_t* p, size_t n) { return {p, p + n}; }

// The entry the file system uses. It goes through the FSInfo cache and reports the sectors moved
// in `done`, which sd_pwrite(), the raw entry, does not.
int32_t fs_write(const void* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  return sdfs2_pwrite(0, 1, buf, sector, count, done);
}
int32_t fs_read(void* buf, uint32_t sector, uint32_t count, uint32_t* done) {
  return sdfs2_pread(0, 1, buf, sector, count, done);
}

// A write that would leave one sector alone before or behind a window end is rearranged into runs
// of at least two. Only a request for a single sector may use CMD24.
TEST(SdBlockDriver, FileSystemWritesKeepEveryBlockInARun) {
  run([] {
    auto c = make_card(SdCardKind::SdHc, 64 * MiB);
    ASSERT_EQ(bring_up(0, c), 0);
    uint8_t* base = dram(BUF);
    // The offsets in the table count from a window start, so they hold only if the buffer begins
    // on one.
    ASSERT_EQ(dram_phys(base) % W, 0u);
    struct Case {
      const char* what;
      uint32_t offset;  // of the buffer from a window start
      uint32_t count;
      // A23=n is the announced block count, W25@sxn a multi-block write of n sectors from s, and
      // W24@s a single-block write.
      const char* cmds;
      int bounced;      // transfers from the bounce buffer
    };
    // In the first row two sectors fit before the window end and the third would be alone. So 100
    // and 101 go straight from the buffer, and then 101 is written again together with 102 from
    // the bounce buffer. In the fourth row the first sector straddles the end, so 100 and 101 are
    // bounced and 102 and 103 go directly.
    const Case cases[] = {
        {"1 KB before a window end", W - 1024, 3, "A23=2 W25@100x2 A23=2 W25@101x2", 1},
        {"far from a window end", 4096, 3, "A23=3 W25@100x3", 0},
        {"first sector ends at a window end", W - 512, 2, "A23=2 W25@100x2", 1},
        {"a sector straddles the window end", W - 256, 4, "A23=2 W25@100x2 A23=2 W25@102x2", 1},
        {"one sector across a window end", W - 100, 1, "A23=1 W24@100", 1},
        {"one sector", 512, 1, "A23=1 W24@100", 0},
    };
    for (const Case& k : cases) {
      uint8_t* b = base + k.offset;
      // The last argument differs from row to row, because the rows all write to sector 100 and
      // data left by an earlier one should not pass for new.
      fill(b, size_t{k.count} * 512, k.offset + k.count);
      board().sd.clear_trace();
      tap().clear();
      uint32_t done = 0;
      EXPECT_EQ(fs_write(b, 100, k.count, &done), 0) << k.what;
      EXPECT_EQ(done, k.count) << k.what;
      EXPECT_EQ(joined(data_cmds()), k.cmds) << k.what;
      EXPECT_EQ(sectors(*c, 100, k.count), bytes(b, size_t{k.count} * 512)) << k.what;
      // Counts the DMA addresses outside the two windows the test buffer can touch; the second
      // window counts because a buffer near the end of the first runs into it.
      int bounced = 0;
      for (uint32_t a : tap().dma_addrs)
        if (a < dram_phys(base) || a >= dram_phys(base) + 2 * W) ++bounced;
      EXPECT_EQ(bounced, k.bounced) << k.what;
    }
  });
}

// The raw entry and the reads follow a simpler rule than file-system writes: the whole sectors
// before the window end go first, the straddling one alone, then the rest. Single blocks are
// allowed here.
TEST(SdBlockDriver, ReadsAndRawWritesCutAtWindowEnds) {
  run([] {
    auto c = make_card(SdCardKind::SdHc, 64 * MiB);
    ASSERT_EQ(bring_up(0, c), 0);
    uint8_t* base = dram(BUF);
    // Sectors 0 and 1 fit before the window end, 2 straddles it, 3 lies behind it.
    uint8_t* b = base + W - 1280;
    // 1280 bytes before the window end are two and a half sectors, so the third sector has 256
    // bytes on either side of the boundary.
    fill(b, 4 * 512, 7);
    board().sd.clear_trace();
    ASSERT_EQ(sd_pwrite(0, b, 200, 4), 0);
    EXPECT_EQ(joined(data_cmds()), "A23=2 W25@200x2 A23=1 W24@202 A23=1 W25@203x1");
    EXPECT_EQ(sectors(*c, 200, 4), bytes(b, 4 * 512));
    std::vector<uint8_t> want = bytes(b, 4 * 512);
    // Cleared so that the comparison after the read cannot be met by the data still there from the
    // write.
    std::memset(b, 0, 4 * 512);
    board().sd.clear_trace();
    ASSERT_EQ(sd_pread(0, b, 200, 4), 0);
    EXPECT_EQ(joined(data_cmds()), "R18@200x2 R17@202 R18@203x1");
    EXPECT_EQ(bytes(b, 4 * 512), want);
    // One sector across a window end is read through the bounce buffer.
    uint8_t* s = base + W - 256;
    std::memset(s, 0, 512);
    board().sd.clear_trace();
    tap().clear();
    uint32_t done = 0;
    ASSERT_EQ(fs_read(s, 202, 1, &done), 0);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(joined(data_cmds()), "R17@202");
    ASSERT_EQ(tap().dma_addrs.size(), 1u);
    // The transfer must have gone somewhere else than the caller's buffer, which one DMA transfer
    // could not fill across the boundary.
    EXPECT_NE(tap().dma_addrs[0], dram_phys(s));
    // Sector 202 is the third of the four written from 200, so its data starts at byte 2 * 512 =
    // 1024.
    EXPECT_EQ(bytes(s, 512), std::vector<uint8_t>(want.begin() + 1024, want.begin() + 1536));
  });
}

TEST(SdBlockDriver, MemoryOutsideDramIsStaged) {
  run([] {
    auto c = make_card(SdCardKind::SdV2, 64 * MiB);  // byte addresses
    ASSERT_EQ(bring_up(0, c), 0);
    // 65 sectors: staged in pieces that never leave one sector to be written alone.
    std::vector<uint8_t> host(65 * 512);
    fill(host.data(), host.size(), 3);
    board().sd.clear_trace();
    uint32_t done = 0;
    ASSERT_EQ(fs_write(host.data(), 10, 65, &done), 0);
    EXPECT_EQ(done, 65u);
    // 65 sectors are split as 63 + 2 and not 64 + 1. This card takes byte addresses: sector 10 is
    // 5120, and sector 10 + 63 = 73 is 37376.
    EXPECT_EQ(joined(data_cmds()), "A23=63 W25@5120x63 A23=2 W25@37376x2");
    EXPECT_EQ(sectors(*c, 10, 65), host);
    std::vector<uint8_t> back(65 * 512);
    done = 0;
    ASSERT_EQ(fs_read(back.data(), 10, 65, &done), 0);
    EXPECT_EQ(done, 65u);
    EXPECT_EQ(back, host);
    // A buffer on the stack is outside DRAM as well; this covers the raw entry with a single
    // sector.
    uint8_t one[512];
    std::memset(one, 0x5A, sizeof one);
    ASSERT_EQ(sd_pwrite(0, one, 3, 1), 0);
    EXPECT_EQ(sectors(*c, 3, 1), bytes(one, 512));
  });
}

// The first half runs before a card is inserted, so the calls must return -1 by themselves. The
// messages are looked for after the run, in the board's collected output.
TEST(SdBlockDriver, AbsentCardsAndFailuresAreReported) {
  auto r = run([] {
    uint8_t* b = dram(BUF);
    uint32_t done = 7;
    EXPECT_EQ(fs_read(b, 0, 1, &done), -1);
    EXPECT_EQ(fs_write(b, 0, 1, &done), -1);
    EXPECT_EQ(sd_pread(0, b, 0, 1), -1);
    EXPECT_EQ(sd_pwrite(0, b, 0, 1), -1);
    EXPECT_EQ(sd_pread(1, b, 0, 1), -1) << "no instance 1";
    EXPECT_EQ(fs_read(nullptr, 0, 1, &done), -1);
    EXPECT_EQ(fs_read(b, 0, 1, nullptr), -1);
    auto c = make_card(SdCardKind::SdHc, 16 * MiB);
    ASSERT_EQ(bring_up(0, c), 0);
    // A read past the card's end fails at the card; the sectors before it are counted.
    const uint32_t last = static_cast<uint32_t>(c->capacity() / 512);
    done = 0;
    EXPECT_EQ(fs_read(b, last - 2, 4, &done), -1);
    EXPECT_LE(done, 2u);
  });
  for (const char* m : {"sdfs2_pread() called when card is absent",
                        "sdfs2_pwrite() called when card is absent",
                        "sd_pread() called when card is absent",
                        "sd_pwrite() called when card is absent", "sdfs2_pread() failed ("})
    EXPECT_NE(r.tap.find(m), std::string::npos) << m;
}

// Each request falls into the class of the next power of two: 1, 2, 3, 64, 65 and 1024 sectors go
// to classes 0, 1, 2, 6, 7 and 10. The write of 40000 / 512 = 78 sectors goes to class 7, which
// ends at 128.
TEST(SdBlockDriver, StatisticsCountRequestsBySize) {
  run([] {
    ASSERT_EQ(bring_up(0, make_card(SdCardKind::SdHc, 64 * MiB)), 0);
    SDFS_IOSTAT s{};
    EXPECT_EQ(sdfs_get_iostat(0, &s), -1) << "off at start";
    uint8_t* b = dram(BUF);
    uint32_t done = 0;
    // Made before the statistics are on. If it were counted, both the byte sum and class 0 below
    // would be too high.
    ASSERT_EQ(fs_read(b, 0, 1, &done), 0);
    ASSERT_EQ(sdfs_iostat_enable(0, 1), 0);
    for (uint32_t n : {1u, 2u, 3u, 64u, 65u, 1024u}) ASSERT_EQ(sd_pread(0, b, 0, n), 0);
    ASSERT_EQ(fs_write(b, 0, 40000 / 512, &done), 0);
    ASSERT_EQ(sdfs_get_iostat(0, &s), 0);
    // 1159 sectors, which is 593408 bytes.
    EXPECT_EQ(s.rd_bytes, (1 + 2 + 3 + 64 + 65 + 1024) * 512u);
    EXPECT_EQ(s.wr_bytes, (40000 / 512) * 512u);
    EXPECT_EQ(s.rd_hist[0], 1u);
    EXPECT_EQ(s.rd_hist[1], 1u);
    EXPECT_EQ(s.rd_hist[2], 1u);
    EXPECT_EQ(s.rd_hist[6], 1u);
    EXPECT_EQ(s.rd_hist[7], 1u);
    EXPECT_EQ(s.rd_hist[10], 1u);
    EXPECT_EQ(s.wr_hist[7], 1u);
    // Switching on again clears them.
    ASSERT_EQ(sdfs_iostat_enable(0, 1), 0);
    ASSERT_EQ(sdfs_get_iostat(0, &s), 0);
    EXPECT_EQ(s.rd_bytes, 0u);
    ASSERT_EQ(sdfs_iostat_enable(0, 0), 0);
    // Switched off, the counters cannot be fetched, just as at the start.
    EXPECT_EQ(sdfs_get_iostat(0, &s), -1);
  });
}

// ---- the FSInfo cache ----

// A card with a FAT32 volume at sector 0, its FSInfo sector at 1.
std::shared_ptr<sim::SdCard> fat32_card(const fstest::TempDir& dir) {
  // The {} in the command stands for the image's path. The --invariant option keeps the volume's
  // generated values constant, so the image is the same on each run.
  const std::string img = dir.file("fat32.img");
  sdfsrig::image(img, 64 * MiB, "mkfs.fat --invariant -F 32 {} >/dev/null");
  return card_of(img);
}

// Counts the write commands whose range covers the sector, so a multi-block write over it counts
// too: CMD25 at 0 with 3 blocks covers sector 1. The argument is taken as a sector number, so this
// does not fit a card with byte addresses.
int card_writes_to(uint32_t sector) {
  int n = 0;
  for (const auto& t : board().sd.trace())
    if (t.slot == 0 && !t.app && t.write && (t.index == 24 || t.index == 25) && t.arg <= sector &&
        sector < t.arg + (t.index == 24 ? 1 : t.blocks))
      ++n;
  return n;
}

// SDFS_FSI_DEFER writes in a row stay in the cache while the card keeps its old sector, and the
// next one goes through. Counting the commands and comparing the contents shows both halves of
// this.
TEST(SdFsInfoCache, WritesReachTheCardOncePer30001) {
  fstest::TempDir dir;
  run([&] {
    auto c = fat32_card(dir);
    ASSERT_EQ(bring_up(0, c), 0);
    EXPECT_EQ(card(0)->format, SCM_FMT_FAT32);
    uint8_t* b = dram(BUF);
    const std::vector<uint8_t> on_card = sectors(*c, 1, 1);
    EXPECT_EQ(sdfs_fsi_free_clusters(0), -1) << "cache off";
    ASSERT_EQ(sdfs_fsi_cache_set(0, 1), 0);
    EXPECT_EQ(sdfs_fsi_cache_status(0), 1);
    EXPECT_EQ(sdfs_fsi_free_clusters(0), -1) << "nothing cached yet";
    board().sd.clear_trace();
    // Starts from the card's own FSInfo sector, so that the loop changes nothing but its free
    // cluster count.
    std::memcpy(b, on_card.data(), 512);
    uint32_t done = 0;
    for (uint32_t i = 1; i <= SDFS_FSI_DEFER; ++i) {
      // The free cluster count is stored at byte 488, low byte first. For i = 300 (0x012C) the
      // bytes are 0x2C and 0x01, and the upper two stay 0.
      b[488] = static_cast<uint8_t>(i), b[489] = static_cast<uint8_t>(i >> 8);
      b[490] = b[491] = 0;
      ASSERT_EQ(fs_write(b, 1, 1, &done), 0);
      ASSERT_EQ(done, 1u);
    }
    EXPECT_EQ(card_writes_to(1), 0);
    EXPECT_EQ(sectors(*c, 1, 1), on_card);
    // The count comes from the last cached write, although the card still holds the old one.
    EXPECT_EQ(sdfs_fsi_free_clusters(0), static_cast<int>(SDFS_FSI_DEFER));
    // A read of the sector is the cached copy.
    std::vector<uint8_t> cached = bytes(b, 512);
    // Cleared so that the cached copy has to come from the read.
    std::memset(b, 0, 512);
    ASSERT_EQ(fs_read(b, 1, 1, &done), 0);
    EXPECT_EQ(bytes(b, 512), cached);
    // The 30001st reaches the card.
    std::memcpy(b, cached.data(), 512);
    ASSERT_EQ(fs_write(b, 1, 1, &done), 0);
    EXPECT_EQ(card_writes_to(1), 1);
    EXPECT_EQ(sectors(*c, 1, 1), cached);
  });
}

TEST(SdFsInfoCache, RequestsAroundTheSectorSplit) {
  fstest::TempDir dir;
  run([&] {
    auto c = fat32_card(dir);
    ASSERT_EQ(bring_up(0, c), 0);
    ASSERT_EQ(sdfs_fsi_cache_set(0, 1), 0);
    uint8_t* b = dram(BUF);
    // The sector as the card holds it before the test. It must still be there after both writes,
    // as these change the cached copy alone.
    const std::vector<uint8_t> fsi0 = sectors(*c, 1, 1);
    // Three sectors starting at the FSInfo sector: the first is kept, the others written.
    fill(b, 3 * 512, 11);
    board().sd.clear_trace();
    uint32_t done = 0;
    ASSERT_EQ(fs_write(b, 1, 3, &done), 0);
    EXPECT_EQ(done, 3u);
    // Of sectors 1 to 3, only 2 and 3 go to the card, yet `done` counts all three.
    EXPECT_EQ(joined(data_cmds()), "A23=2 W25@2x2");
    EXPECT_EQ(sectors(*c, 1, 1), fsi0);
    EXPECT_EQ(sectors(*c, 2, 2), bytes(b + 512, 1024));
    const std::vector<uint8_t> written = bytes(b, 3 * 512);
    // Read back: the FSInfo sector from the cache, the others from the card.
    std::memset(b, 0, 3 * 512);
    ASSERT_EQ(fs_read(b, 1, 3, &done), 0);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(bytes(b, 3 * 512), written);
    // A request that covers the sector in its middle.
    fill(b, 3 * 512, 12);
    board().sd.clear_trace();
    ASSERT_EQ(fs_write(b, 0, 3, &done), 0);
    EXPECT_EQ(done, 3u);
    // With sector 1 taken out of the middle, 0 and 2 are no longer neighbours, so each goes out as
    // a single block.
    EXPECT_EQ(joined(data_cmds()), "A23=1 W24@0 A23=1 W24@2");
    EXPECT_EQ(sectors(*c, 1, 1), fsi0);
    const std::vector<uint8_t> second = bytes(b, 3 * 512);
    std::memset(b, 0, 3 * 512);
    ASSERT_EQ(fs_read(b, 0, 3, &done), 0);
    EXPECT_EQ(bytes(b, 3 * 512), second);
    // The raw face is not cached.
    ASSERT_EQ(sd_pread(0, b, 1, 1), 0);
    EXPECT_EQ(bytes(b, 512), fsi0);
  });
}

// Three ways for a held change to end: the flusher writes it after a quiet time, switching off
// writes it at once, and taking the card out ends the caching. The setting itself outlives a
// change of card.
TEST(SdFsInfoCache, FlushesAndSwitchingOffKeepTheChange) {
  fstest::TempDir dir;
  auto r = run([&] {
    auto c = fat32_card(dir);
    ASSERT_EQ(bring_up(0, c), 0);
    ASSERT_EQ(sdfs_fsi_cache_set(0, 1), 0);
    uint8_t* b = dram(BUF);
    fill(b, 512, 21);
    uint32_t done = 0;
    ASSERT_EQ(fs_write(b, 1, 1, &done), 0);
    EXPECT_NE(sectors(*c, 1, 1), bytes(b, 512));
    // The flusher writes it one second after the last access that reached the card.
    ASSERT_EQ(fs_read(b + 1024, 8, 1, &done), 0);
    // The read above reached the card and so started the quiet second; the wait leaves ample time
    // for the flusher to run.
    dly_tsk(2500);
    EXPECT_EQ(sectors(*c, 1, 1), bytes(b, 512));
    // Writing the cached copy through the card manager needs the cache on.
    EXPECT_EQ(scm_locked_write(3, b, 1, 1), 0);
    // Switched off with a change in it: the change reaches the card at once.
    fill(b, 512, 22);
    ASSERT_EQ(fs_write(b, 1, 1, &done), 0);
    ASSERT_EQ(sdfs_fsi_cache_set(0, 0), 0);
    EXPECT_EQ(sectors(*c, 1, 1), bytes(b, 512));
    // The same call succeeded above; with the cache off it must be refused.
    EXPECT_EQ(scm_locked_write(3, b, 1, 1), -1);
    // Taken out with the cache on: off, and on again with the next card.
    ASSERT_EQ(sdfs_fsi_cache_set(0, 1), 0);
    // Leaves a change in the cache when the card goes, so that the next card must not inherit it.
    ASSERT_EQ(fs_write(b, 1, 1, &done), 0);
    take_out(0);
    EXPECT_EQ(sdfs_fsi_cache_status(0), 0);
    EXPECT_EQ(card(0)->format, -1);
    ASSERT_EQ(bring_up(0, c), 0);
    // The cache is on again without a new call, as the request to use it was kept over the
    // removal. The check after this one shows that the contents were not.
    EXPECT_EQ(sdfs_fsi_cache_status(0), 1);
    EXPECT_EQ(sdfs_fsi_free_clusters(0), -1) << "nothing cached from the new card yet";
    ASSERT_EQ(sdfs_fsi_cache_set(0, 0), 0);
    take_out(0);
    ASSERT_EQ(bring_up(0, c), 0);
    // Switching off is remembered over a removal in the same way.
    EXPECT_EQ(sdfs_fsi_cache_status(0), 0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// ---- cache settings ----

struct CacheCase {
  // The text behind sdfs2_cache=. An empty one leaves the option off the command line altogether.
  const char* option;
  uint16_t fat_pages, data_pages;
  uint32_t fat_bufs, data_bufs;
};

class SdCacheOption : public ::testing::TestWithParam<CacheCase> {};

// Checks the settings in the drive's configuration and in the driver's message. An option that
// does not pass is dropped whole, so its good numbers are not mixed with the defaults.
TEST_P(SdCacheOption, FourNumbersOrTheDefaults) {
  const CacheCase& k = GetParam();
  Options o;
  o.cmdline = std::string(sim::DEFAULT_CMDLINE) + (k.option[0] ? " sdfs2_cache=" : "") + k.option;
  auto r = run(
      [&] {
        // The disk manager is set up before the driver, whose sdfs_init() returns the finished
        // drive.
        ASSERT_EQ(pdm_init_diskmanager(0, 0), 0);
        PF_DRIVE* d = sdfs_init(0);
        ASSERT_NE(d, nullptr);
        const PF_CACHE_CFG* cfg = sdfs_cache_cfg(0);
        // The drive must point to the very configuration that is checked below, and not to a copy.
        ASSERT_EQ(d->cache, cfg);
        EXPECT_EQ(d->letter, 'd');
        EXPECT_NE(d->part, 0u);
        EXPECT_EQ(cfg->fat_units, k.fat_pages);
        EXPECT_EQ(cfg->data_units, k.data_pages);
        EXPECT_EQ(cfg->fat_size, k.fat_bufs);
        EXPECT_EQ(cfg->data_size, k.data_bufs);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(cfg->mem) % 32, 0u);
        // A page is 512 bytes here, so the default of 64 + 32 pages takes 49152 bytes, all of
        // which must lie in DRAM.
        EXPECT_TRUE(dram_contains(cfg->mem, (size_t{k.fat_pages} + k.data_pages) * 512));
        EXPECT_EQ(sdfs_init(1), nullptr);
      },
      o);
  char line[96];
  std::snprintf(line, sizeof line, "sdfs2 - fat pages:%d, dat pages:%d, fat buf:%d, data buf:%d",
                k.fat_pages, k.data_pages, static_cast<int>(k.fat_bufs),
                static_cast<int>(k.data_bufs));
  EXPECT_NE(r.tap.find("Initialize SD0 block driver ..."), std::string::npos);
  EXPECT_NE(r.tap.find(line), std::string::npos) << r.tap;
}

INSTANTIATE_TEST_SUITE_P(
    Options, SdCacheOption,
    ::testing::Values(CacheCase{"", 64, 32, 4, 8}, CacheCase{"64,32,4,8", 64, 32, 4, 8},
                      CacheCase{"0x80,64,8,16", 128, 64, 8, 16},
                      CacheCase{"4,32,8,8", 64, 32, 4, 8},   // more FAT buffers than pages
                      CacheCase{"64,32,4", 64, 32, 4, 8},    // three words
                      CacheCase{"64,32,4,x", 64, 32, 4, 8},  // not a number
                      CacheCase{"64,8,4,8", 64, 32, 4, 8}),  // one data page only
    [](const auto& p) { return "case" + std::to_string(p.index); });

// ---- the medium ----

TEST(SdMedium, FormatCheckFollowsTheCard) {
  fstest::TempDir dir;
  const std::string flat = dir.file("flat.img"), parted = dir.file("parted.img"),
                    blank = dir.file("blank.img"), far = dir.file("far.img");
  // The whole image is one volume without a partition table, so its boot sector is sector 0.
  sdfsrig::image(flat, 64 * MiB, "mkfs.fat --invariant -F 32 {} >/dev/null");
  // The partition starts at sector 2048 and has type 0x0C; the volume is put at the same offset,
  // so boot sector and partition entry agree.
  sdfsrig::image(parted, 64 * MiB,
                 "printf 'label-id: 0x63617264\\nstart=2048, type=0c\\n' | "
                 "sfdisk -q --no-tell-kernel {} && "
                 "mkfs.fat --invariant -F 32 --offset 2048 {} >/dev/null");
  sdfsrig::image(blank, 64 * MiB);
  // A partition entry beyond the card: only its type byte counts.
  sdfsrig::image(far, 64 * MiB,
                 "printf '\\006' | dd of={} bs=1 seek=450 conv=notrunc 2>/dev/null && "
                 "printf '\\000\\000\\000\\020' | dd of={} bs=1 seek=454 conv=notrunc "
                 "2>/dev/null && "
                 "printf '\\125\\252' | dd of={} bs=1 seek=510 conv=notrunc 2>/dev/null");
  run([&] {
    ASSERT_EQ(bring_up(0, card_of(flat)), 0);
    // Without a partition table the type comes from the volume: 11 is 0x0B, FAT32.
    EXPECT_EQ(card(0)->format, 11);
    uint8_t boot[512];
    ASSERT_EQ(sdfs_get_boot_sector(0, boot), 0);
    EXPECT_EQ(std::memcmp(boot, image(*board().sd.card(0), 0, 512).data(), 512), 0);
    take_out(0);
    EXPECT_EQ(card(0)->format, -1);
    ASSERT_EQ(bring_up(0, card_of(parted)), 0);
    EXPECT_EQ(card(0)->format, 0x0C);
    ASSERT_EQ(sdfs_get_boot_sector(0, boot), 0);
    // The boot sector is the partition's first one, sector 2048, and not the partition table in
    // sector 0.
    EXPECT_EQ(std::memcmp(boot, image(*board().sd.card(0), 2048 * 512, 512).data(), 512), 0);
    // The FSInfo sector of a partitioned card is where its boot sector names it.
    ASSERT_EQ(sdfs_fsi_cache_set(0, 1), 0);
    uint8_t* b = dram(BUF);
    fill(b, 512, 5);
    uint32_t done = 0;
    board().sd.clear_trace();
    // Sector 2049 is 2048 + 1. No data command may follow, which shows that the driver took it for
    // the FSInfo sector and kept it.
    ASSERT_EQ(fs_write(b, 2049, 1, &done), 0);
    EXPECT_EQ(joined(data_cmds()), "");
    // Switched off while the card is still in, so the held sector is written and the next card
    // starts without the cache.
    ASSERT_EQ(sdfs_fsi_cache_set(0, 0), 0);
    take_out(0);
    // A blank card after a formatted one: nothing of the old volume is left.
    ASSERT_EQ(bring_up(0, card_of(blank)), 0);
    // 0 means a card without a known format, while -1 means that no card is there.
    EXPECT_EQ(card(0)->format, 0);
    ASSERT_EQ(sdfs_get_boot_sector(0, boot), 0);
    EXPECT_EQ(boot[510] | boot[511], 0);
    take_out(0);
    ASSERT_EQ(bring_up(0, card_of(far)), 0);
    // The type byte 6 is reported although the entry starts at sector 0x10000000 and the card has
    // just 131072 sectors.
    EXPECT_EQ(card(0)->format, 6);
    take_out(0);
  });
}

// Follows a card from insertion to an open file on D: and through a removal and a second
// insertion. The file system is reached through the pf calls, and the events through a handler
// registered with the card manager.
TEST(SdMedium, TheStorageRoadMountsTheCardAsD) {
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  sdfsrig::image(img, 256 * MiB,
                 "mkfs.fat --invariant -F 32 {} >/dev/null && echo hello > " +
                     dir.file("hello.txt") + " && MTOOLS_SKIP_CHECK=1 mcopy -i {} " +
                     dir.file("hello.txt") + " ::HELLO.TXT");
  Options o;
  o.start = Options::Storage;
  o.before = [&] {
    board().sd.insert(0, card_of(img));
    // Clears the interrupt edge of the insertion made before the start. The card then has to be
    // found through the event that the registration posts.
    board().intc.write(sim::Intc::EDGE_CLR, 1u << SDQOV_CD_IRQ, 4);
  };
  // Static because the handler below is a lambda without captures and could not reach a local
  // variable. It outlives the test body, so it is emptied before use.
  static std::vector<std::string> events;
  events.clear();
  auto r = run(
      [&] {
        scm_register_handler([](int slot, int ev) {
          events.push_back(std::to_string(slot) + ":" + std::to_string(ev));
        });
        start_fs();
        // The insertion the registration posted settles, the card comes up, D: is entered.
        dly_tsk(1500);
        // Exactly one event may have come: the first number is the slot and the second the event,
        // 1 for in and 2 for out.
        ASSERT_EQ(events, std::vector<std::string>{"3:1"});
        SCM_CARD_INFO info{};
        ASSERT_EQ(scardmgr_get_status(3, &info), 0);
        EXPECT_EQ(info.format, 11);
        PF_DEVINFO dev{};
        ASSERT_EQ(pf_getdev('d', &dev), 0);
        EXPECT_EQ(dev.bytes_per_sector, 512u);
        PF_HANDLE* f = pf_fopen("D:\\HELLO.TXT", "r");
        ASSERT_NE(f, nullptr);
        char* text = reinterpret_cast<char*>(dram(BUF));
        // The file holds "hello" and the newline that echo adds, 6 bytes.
        EXPECT_EQ(pf_fread(text, 1, 6, f), 6u);
        EXPECT_EQ(std::string(text, 6), "hello\n");
        EXPECT_EQ(pf_fclose(f), 0);
        // Out and in again: the old volume goes, the new one is mounted on the next access.
        board().sd.eject(0);
        dly_tsk(100);
        EXPECT_EQ(events.back(), "3:2");
        // With the card out the open must fail and not be served from what was cached of the old
        // volume.
        EXPECT_EQ(pf_fopen("D:\\HELLO.TXT", "r"), nullptr);
        board().sd.insert(0, card_of(img));
        // An insertion needs much longer than the removal above, since the card has to settle and
        // be set up first.
        dly_tsk(2500);
        EXPECT_EQ(events.back(), "3:1");
        f = pf_fopen("D:\\HELLO.TXT", "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(pf_fclose(f), 0);
      },
      o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// ---- disk information and format ----

TEST(SdFormat, TheSdLayoutOfTwoCards) {
  SDFS_LAYOUT l{};
  ASSERT_EQ(sdfs_sd_layout(62333952, &l), 0);
  EXPECT_EQ(l.fat_bits, 32);
  EXPECT_EQ(l.part_type, 0x0B);
  EXPECT_EQ(l.spc, 64);
  EXPECT_EQ(l.heads, 255);
  EXPECT_EQ(l.spt, 63);
  // 8192 sectors are 4 MB. The partition and, with the next check, its data area both start on
  // such a boundary.
  EXPECT_EQ(l.hidden % 8192, 0u);
  EXPECT_EQ((l.hidden + l.reserved + 2 * l.fat_sectors) % 8192, 0u) << "data on 4 MB";
  EXPECT_EQ(l.hidden + l.sectors, 62333952u);
  // The FAT covers the clusters behind it.
  const uint32_t clusters = (l.sectors - l.reserved - 2 * l.fat_sectors) / l.spc;
  // A FAT32 sector holds 128 entries of 4 bytes, and the first two entries of the table belong to
  // no cluster. The table must hold all clusters plus 2, and one sector less must be too small, so
  // no space is wasted.
  EXPECT_GE(uint64_t{l.fat_sectors} * 128, clusters + 2u);
  EXPECT_LT(uint64_t{l.fat_sectors - 1} * 128, clusters + 2u);
  ASSERT_EQ(sdfs_sd_layout(1953125, &l), 0);
  EXPECT_EQ(l.fat_bits, 16);
  EXPECT_EQ(l.part_type, 6);
  EXPECT_EQ(l.spc, 32);
  EXPECT_EQ(l.heads, 32);
  EXPECT_EQ(l.spt, 63);
  EXPECT_EQ(l.root_entries, 512);
  EXPECT_EQ(l.reserved, 1u);
  // The data area follows one boot sector, two FATs and the root directory, whose 512 entries of
  // 32 bytes take 32 sectors. It starts on a multiple of 128 sectors, 64 KB.
  EXPECT_EQ((l.hidden + 1 + 2 * l.fat_sectors + 32) % 128, 0u);
  EXPECT_EQ(sdfs_sd_layout(0, &l), -1);
}

TEST(SdFormat, DiskInformationOfTwoCards) {
  run([] {
    struct Case {
      SdCardKind kind;
      uint64_t sectors;
      uint8_t heads;
    };
    for (const Case& k :
         {Case{SdCardKind::SdV2, 1953125, 32}, Case{SdCardKind::SdHc, 62333952, 128}}) {
      auto c = make_card(k.kind, k.sectors * 512);
      ASSERT_EQ(bring_up(0, c), 0);
      PDM_DISK_INFO info{};
      ASSERT_EQ(sdfs_disk_info(0, 1, &info), 0);
      const uint32_t ts = static_cast<uint32_t>(c->capacity() / 512);
      // Compared in steps of 2048 sectors, 1 MB, so that a card model whose capacity is rounded by
      // less still passes.
      EXPECT_EQ(ts >> 11, k.sectors >> 11);
      EXPECT_EQ(info.total_sectors, ts);
      EXPECT_EQ(info.heads, k.heads);
      EXPECT_EQ(info.sectors_per_track, 63);
      // Whole cylinders only: 62333952 sectors with 128 heads and 63 sectors per track give 7729,
      // and the rest is dropped.
      EXPECT_EQ(info.cylinders, ts / k.heads / 63);
      EXPECT_EQ(info.bytes_per_sector, 512);
      EXPECT_EQ(info.media_flags, 8u);
      EXPECT_EQ(sdfs_disk_info(0, 0, &info), -1);
      take_out(0);
      EXPECT_EQ(sdfs_disk_info(0, 1, &info), -1);
    }
    auto c = make_card(SdCardKind::SdHc, 64 * MiB, "instant",
                       [](sim::SdCardConfig& cfg) { cfg.wp_switch = true; });
    ASSERT_EQ(bring_up(0, c), 0);
    PDM_DISK_INFO info{};
    ASSERT_EQ(sdfs_disk_info(0, 1, &info), 0);
    // Compared with the 8 above, bit 0 is added for the write-protect switch. The format below
    // must be refused for the same reason.
    EXPECT_EQ(info.media_flags, 9u);
    EXPECT_EQ(sdfs_format(0, 1, ""), -1) << "write protected";
  });
}

struct FormatCase {
  const char* name;
  SdCardKind kind;
  uint64_t bytes;
  const char* options;
  uint32_t fat_bits;
  uint32_t spc;          // 0: not checked
  uint32_t align;        // the data area starts on a multiple of this (0: not checked)
  uint32_t start;        // the partition's first sector (0: not checked)
};

// GoogleTest finds this by its name and prints the case's name in place of the raw bytes of the
// struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class SdFormatCard : public ::testing::TestWithParam<FormatCase> {};

// The driver formats a blank image, and then tools of the host judge the result: sfdisk the
// partition table, fsck.fat the volume, and mtools the boot sector's numbers and the copying of a
// file.
TEST_P(SdFormatCard, FsckAndSfdiskAgree) {
  const FormatCase& k = GetParam();
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  sdfsrig::image(img, k.bytes);
  auto r = run([&] {
    ASSERT_EQ(bring_up(0, card_of(img, k.kind)), 0);
    ASSERT_EQ(sdfs_format_drive(0, k.options), 0);
    // The new type must be known at once, without the card being taken out and put in again.
    EXPECT_EQ(card(0)->format, k.fat_bits == 32 ? 0x0B : k.fat_bits == 16 ? 6 : 1);
  });
  // The host's tools read the image file, so a run that ended in another way would leave them
  // nothing useful to check.
  ASSERT_EQ(r.stop, sim::Stop::PowerOff);
  // One partition, its type, its start.
  const std::string table = fstest::must("sfdisk -d '" + img + "'");
  const size_t at = table.find("start=");
  ASSERT_NE(at, std::string::npos) << table;
  // Skips the six characters of "start="; strtoull passes over the blanks that sfdisk puts before
  // the number.
  const uint64_t start = std::strtoull(table.c_str() + at + 6, nullptr, 10);
  if (k.start) {
    EXPECT_EQ(start, k.start);
  }
  const std::string type = k.fat_bits == 32 ? "type=b" : k.fat_bits == 16 ? "type=6" : "type=1";
  EXPECT_NE(table.find(type), std::string::npos) << table;
  const std::string part = dir.file("part.img");
  const uint64_t size = std::filesystem::file_size(img);
  // The partition is copied to a file of its own, so that the volume begins at byte 0 for fsck.
  fstest::extract(img, start * 512, size - start * 512, part);
  const Check c = sdfsrig::fsck(part);
  EXPECT_EQ(c.rc, 0);
  // The format leaves a FAT32 volume's free count unknown in its FSInfo sector: every cluster
  // but the root directory's is free.
  const std::string fsi = k.fat_bits == 32 ? "Free cluster summary uninitialized (should be " +
                                                 std::to_string(c.total - 1) + ")\n"
                                           : "";
  EXPECT_EQ(c.messages, fsi) << k.name;
  // On FAT32 the root directory takes one cluster. On FAT12 and FAT16 it lies outside the data
  // area, so no cluster is used.
  EXPECT_EQ(c.used, k.fat_bits == 32 ? 1u : 0u);
  const auto m = fstest::minfo(img, start * 512);
  if (k.spc) {
    EXPECT_EQ(fstest::minfo_num(m, "cluster size"), k.spc);
  }
  // The boot sector must name the same first sector as the partition table.
  EXPECT_EQ(fstest::minfo_num(m, "hidden sectors"), start);
  if (k.align) {
    const uint64_t fats = fstest::minfo_num(m, "fats");
    const uint64_t reserved = fstest::minfo_num(m, "reserved (boot) sectors");
    const uint64_t fat = k.fat_bits == 32 ? fstest::minfo_num(m, "Big fatlen")
                                          : fstest::minfo_num(m, "sectors per fat");
    // A directory entry has 32 bytes, so 16 fit in a sector. FAT32 has no fixed root directory,
    // which gives 0.
    const uint64_t root =
        k.fat_bits == 32 ? 0 : fstest::minfo_num(m, "max available root directory slots") / 16;
    // Start, reserved sectors, FATs and root directory add up to the first data sector counted
    // from the start of the card, not of the partition.
    EXPECT_EQ((start + reserved + fats * fat + root) % k.align, 0u) << k.name;
  }
  // A file goes on and comes off again.
  fstest::must("echo data > " + dir.file("x") + " && MTOOLS_SKIP_CHECK=1 mcopy -i '" + img + "@@" +
               std::to_string(start * 512) + "' " + dir.file("x") + " ::X.TXT");
}

// The rows without options use the driver's own SD layout, with the data area on an aligned
// sector. The last two name options: FAT32 alone must start the partition at sector 63, while
// bs=128 moves it to 128 and spc=16 sets the cluster size.
INSTANTIATE_TEST_SUITE_P(
    Cards, SdFormatCard,
    ::testing::Values(
        FormatCase{"fat12_8m", SdCardKind::SdV2, 8 * MiB, "", 12, 16, 32, 0},
        FormatCase{"fat16_953m", SdCardKind::SdV2, 1953125ull * 512, "", 16, 32, 128, 0},
        FormatCase{"fat32_4g", SdCardKind::SdHc, 4 * GiB, "", 32, 64, 8192, 8192},
        FormatCase{"fat32_30g", SdCardKind::SdHc, 62333952ull * 512, "", 32, 64, 8192, 8192},
        FormatCase{"options_fat32", SdCardKind::SdHc, 1 * GiB, "FAT32", 32, 0, 0, 63},
        FormatCase{"options_bs", SdCardKind::SdHc, 256 * MiB, "FAT16,spc=16,bs=128", 16, 16, 0,
                   128}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
