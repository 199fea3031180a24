// The drive services: the fast free-cluster count against fsck.fat on cards made by mkfs.fat and
// sfdisk, the clearing of the clusters of a chain, the FSInfo cache switch, free space, the
// FSInfo synchronisation and formats by drive letter.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "arch/dram.h"
#include "pf.h"
#include "pflib.h"
#include "scm.h"
#include "sdfs.h"
#include "sdfsrig.h"
#include "stg_fsi.h"
#include "tools.h"

using namespace sdtest;
using namespace sdfsrig;
using sim::SdCardKind;

namespace {

// Each byte is widened to uint32_t before its shift, since a plain byte promotes to int and a top
// byte of 0x80 or more would shift into the sign bit. The caller must make sure that four bytes
// exist from `at` on.
uint32_t le32(const std::vector<uint8_t>& v, size_t at) {
  return uint32_t{v[at]} | uint32_t{v[at + 1]} << 8 | uint32_t{v[at + 2]} << 16 |
         uint32_t{v[at + 3]} << 24;
}

// The partition offset (bytes) the first entry of an image's table names, 0 without a table.
uint64_t volume_offset(const std::string& img) {
  const auto s0 = fstest::read_bytes(img, 0, 512);
  // A boot sector stores 512 as the little-endian bytes 00 02 at offset 11, so an image that shows
  // them here is a bare volume starting at byte 0.
  if (s0[11] == 0 && s0[12] == 2) return 0;  // bytes per sector of a boot sector
  // The first table entry starts at byte 446 and holds its start sector 8 bytes in, at 454. A
  // partition made with start=8192 gives 8192 * 512 = 4194304.
  return uint64_t{le32(s0, 454)} * 512;
}

// ---- the fast count ----

struct CountCase {
  const char* name;
  uint64_t bytes;
  const char* mkfs;   // options of mkfs.fat
  bool table;         // a partition table first
  // Counts of 2, 3 and 5 leave a partly used volume; -1 takes the separate path that sizes one
  // file from what fsck reports as free.
  int fill;           // files to copy on; -1: one file that leaves a single cluster free
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class FastCount : public ::testing::TestWithParam<CountCase> {};

// The card is built and filled on the host, fsck.fat gives the expected number from a copy of the
// volume, and then the simulated firmware counts the same image. No file system is started in the
// run, so the count has to come from the card itself.
TEST_P(FastCount, EqualsFsck) {
  const CountCase& k = GetParam();
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  std::string cmd;
  if (k.table)
    cmd = "printf 'label-id: 0x63617264\\nstart=8192, type=0c\\n' | "
          "sfdisk -q --no-tell-kernel {} && ";
  // mkfs.fat takes its offset in sectors while the mtools suffix @@ takes bytes, so the same
  // partition start appears as 8192 here and as 8192 * 512 in `spec`.
  cmd += std::string("mkfs.fat --invariant ") + k.mkfs + (k.table ? " --offset 8192" : "") +
         " {} >/dev/null";
  sdfsrig::image(img, k.bytes, cmd);
  const std::string spec = "'" + img + (k.table ? "@@" + std::to_string(8192 * 512) : "") + "'";
  const std::string src = dir.file("src");
  // Sizes grow as 1000, 8919, 16838 and so on. They do not end on cluster boundaries, so the last
  // cluster of a file is partly used and must still count as taken.
  for (int i = 0; i < k.fill; ++i) {
    fstest::must("head -c " + std::to_string(1000 + 7919 * i) + " /dev/urandom > " + src +
                 " && MTOOLS_SKIP_CHECK=1 mcopy -i " + spec + " " + src + " ::F" +
                 std::to_string(i) + ".BIN");
  }
  // The image must be measured before the big file can be sized: fsck reports total and used
  // clusters, and a file of (total - used - 1) whole clusters leaves one free.
  if (k.fill < 0) {
    const std::string vol = dir.file("vol.img");
    fstest::extract(img, volume_offset(img), k.bytes - volume_offset(img), vol);
    const Check c = sdfsrig::fsck(vol);
    // The file size has to be an exact multiple of the real cluster size. Both nearly full cases
    // pass -s 1, so a cluster is 512 bytes there; the other branch stands for eight sectors.
    const uint64_t cluster = 512 * (std::strstr(k.mkfs, "-s 1") ? 1 : 8);
    fstest::must("head -c " + std::to_string((c.total - c.used - 1) * cluster) +
                 " /dev/zero > " + src + " && MTOOLS_SKIP_CHECK=1 mcopy -i " + spec + " " + src +
                 " ::BIG.BIN");
  }
  // The volume is extracted again because the copies above changed it. fsck.fat expects the boot
  // sector at the start of its file, hence the copy without the partition table.
  const std::string vol = dir.file("vol.img");
  fstest::extract(img, volume_offset(img), k.bytes - volume_offset(img), vol);
  const Check c = sdfsrig::fsck(vol);
  ASSERT_EQ(c.rc, 0) << c.messages;
  const int32_t want = static_cast<int32_t>(c.total - c.used);
  // Confirms that the filling worked before the count is judged. If the big file had not fitted as
  // planned, the case would no longer test a nearly full card.
  if (k.fill < 0) {
    ASSERT_EQ(want, 1);
  }
  // Drive 3 is the drive of slot 0. The second argument sets the size of the pieces in sectors and
  // must not change the result: a FAT32 sector holds 128 entries, so pieces of one and of three
  // sectors split the table at different places.
  run([&] {
    ASSERT_EQ(bring_up(0, card_of(img)), 0);
    EXPECT_EQ(stg_count_free_clusters(3, 0), want);
    EXPECT_EQ(stg_count_free_clusters(3, 3), want) << "pieces of three sectors";
    EXPECT_EQ(stg_count_free_clusters(3, 1), want);
  });
}

// The nearly full cards use one sector per cluster: 40 MiB is 81920 sectors, which after the FATs
// still leaves more than the 65525 clusters a FAT32 volume needs. The 48 MiB card loses 4 MiB in
// front of its partition and stays above that limit too.
INSTANTIATE_TEST_SUITE_P(
    Cards, FastCount,
    ::testing::Values(CountCase{"two_fats", 64ull << 20, "-F 32", false, 3},
                      CountCase{"one_fat", 64ull << 20, "-F 32 -f 1", false, 3},
                      CountCase{"two_fats_table", 128ull << 20, "-F 32", true, 5},
                      CountCase{"one_fat_table", 128ull << 20, "-F 32 -f 1", true, 2},
                      CountCase{"nearly_full", 40ull << 20, "-F 32 -s 1", false, -1},
                      CountCase{"nearly_full_one_fat", 48ull << 20, "-F 32 -s 1 -f 1", true, -1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FastCount, RefusesWhatItCannotCount) {
  fstest::TempDir dir;
  // The third image gets a handmade table. The octal \014 is type 0x0C, the start bytes 00 00 00
  // 10 read as sector 0x10000000, and \125\252 is the 55 AA signature. That start is 128 GiB into
  // a card of 64 MiB, or 131072 sectors.
  const std::string fat16 = dir.file("fat16.img"), nospc = dir.file("nospc.img"),
                    far = dir.file("far.img");
  sdfsrig::image(fat16, 64ull << 20, "mkfs.fat --invariant -F 16 {} >/dev/null");
  // A FAT32 partition whose boot sector says 0 sectors per cluster.
  sdfsrig::image(nospc, 64ull << 20,
                 "printf 'label-id: 0x63617264\\nstart=2048, type=0c\\n' | "
                 "sfdisk -q --no-tell-kernel {} && "
                 "mkfs.fat --invariant -F 32 --offset 2048 {} >/dev/null && "
                 "printf '\\000' | dd of={} bs=1 seek=$((2048*512+13)) conv=notrunc 2>/dev/null");
  // A FAT32 partition entry that points past the card.
  sdfsrig::image(far, 64ull << 20,
                 "printf '\\014' | dd of={} bs=1 seek=450 conv=notrunc 2>/dev/null && "
                 "printf '\\000\\000\\000\\020' | dd of={} bs=1 seek=454 conv=notrunc "
                 "2>/dev/null && "
                 "printf '\\125\\252' | dd of={} bs=1 seek=510 conv=notrunc 2>/dev/null");
  run([&] {
    EXPECT_EQ(stg_count_free_clusters(3, 0), -2) << "no card";
    EXPECT_EQ(stg_count_free_clusters(5, 0), -2) << "no drive";
    ASSERT_EQ(bring_up(0, card_of(fat16)), 0);
    EXPECT_EQ(stg_count_free_clusters(3, 0), -2);
    take_out(0);
    ASSERT_EQ(bring_up(0, card_of(nospc)), 0);
    // The card was recorded as FAT32 from its partition entry, so the refusal below comes from the
    // look at the boot sector and not from a missing format. A cluster size of zero could not be
    // used to work out a cluster count.
    EXPECT_EQ(card(0)->format, 0x0C);
    EXPECT_EQ(stg_count_free_clusters(3, 0), -2);
    take_out(0);
    ASSERT_EQ(bring_up(0, card_of(far)), 0);
    EXPECT_EQ(card(0)->format, 0x0C);
    // A volume that cannot be reached gives -3, apart from the -2 for a missing card, a missing
    // drive or an unsuitable volume.
    EXPECT_EQ(stg_count_free_clusters(3, 0), -3);
    take_out(0);
  });
}

// The switch returns the state it has set. The hook is the counting function itself when on and
// null when off, and the test ends with it off.
TEST(FastCount, InstalledAsTheFileSystemsHook) {
  run([] {
    EXPECT_EQ(stg_fast_ecn_enable(1), 1);
    EXPECT_EQ(stg_fast_ecn_enabled(), 1);
    EXPECT_EQ(pf_lib.free_hook, stg_count_free_clusters);
    EXPECT_EQ(stg_fast_ecn_enable(0), 0);
    EXPECT_EQ(stg_fast_ecn_enabled(), 0);
    EXPECT_EQ(pf_lib.free_hook, nullptr);
  });
}

// ---- clearing the clusters of a chain ----

struct ZeroCase {
  const char* name;
  const char* mkfs;
  uint64_t bytes;
  bool table;
};

void PrintTo(const ZeroCase& c, std::ostream* os) { *os << c.name; }

class ZeroClusters : public ::testing::TestWithParam<ZeroCase> {};

// One sector per cluster lets each cluster be checked with a single 512-byte read. The layout is
// worked out on the host from minfo and mshowfat, so the firmware's arithmetic is compared with an
// independent one. The FAT is damaged between the two runs for the broken chain.
TEST_P(ZeroClusters, FollowsTheChainToItsEnd) {
  const ZeroCase& k = GetParam();
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  std::string cmd;
  if (k.table)
    cmd = "printf 'label-id: 0x63617264\\nstart=2048, type=0c\\n' | "
          "sfdisk -q --no-tell-kernel {} && ";
  cmd += std::string("mkfs.fat --invariant -s 1 ") + k.mkfs + (k.table ? " --offset 2048" : "") +
         " {} >/dev/null";
  sdfsrig::image(img, k.bytes, cmd);
  const uint64_t off = volume_offset(img);
  const std::string spec = "'" + img + (off ? "@@" + std::to_string(off) : "") + "'";
  // Two files of five 512-byte clusters each, one after the other.
  const std::string a = dir.file("a"), b = dir.file("b");
  // The fresh volume hands out clusters in order, so A should occupy ca to ca + 4 and B follow it.
  // The checks with ca + n and cb + n rely on this; random content makes a cleared cluster
  // distinguishable.
  fstest::must("head -c 2560 /dev/urandom > " + a + " && head -c 2560 /dev/urandom > " + b +
               " && MTOOLS_SKIP_CHECK=1 mcopy -i " + spec + " " + a + " ::A.BIN && " +
               "MTOOLS_SKIP_CHECK=1 mcopy -i " + spec + " " + b + " ::B.BIN");
  const auto m = fstest::minfo(img, off);
  const uint64_t reserved = fstest::minfo_num(m, "reserved (boot) sectors");
  const uint64_t fats = fstest::minfo_num(m, "fats");
  const bool fat32 = std::string(k.mkfs).find("32") != std::string::npos;
  // The 16-bit FAT length in the boot sector is zero on FAT32, so the length must come from the
  // 32-bit field there.
  const uint64_t fat =
      fat32 ? fstest::minfo_num(m, "Big fatlen") : fstest::minfo_num(m, "sectors per fat");
  // FAT12 and FAT16 keep the root directory in a fixed area of 32-byte slots, 16 to a sector, so
  // 512 slots take 32 sectors. On FAT32 the root is an ordinary chain and adds nothing.
  const uint64_t root = fat32 ? 0 : fstest::minfo_num(m, "max available root directory slots") / 16;
  const uint64_t data = off + (reserved + fats * fat + root) * 512;
  // The first cluster of each file, from its directory entry.
  const auto dir_entry = [&](const char* name) -> uint32_t {
    // mshowfat prints the clusters of a file as a range in angle brackets, such as <3-7>. strtoul
    // starts behind the bracket and stops at the dash, which yields 3.
    const std::string out = fstest::must("MTOOLS_SKIP_CHECK=1 mshowfat -i " + spec + " ::" + name);
    const size_t lt = out.find('<');
    return static_cast<uint32_t>(std::strtoul(out.c_str() + lt + 1, nullptr, 10));
  };
  const uint32_t ca = dir_entry("A.BIN"), cb = dir_entry("B.BIN");
  // Cluster numbers start at 2, so cluster 2 lies at `data` itself. The image file is read anew on
  // each call, which is how the checks inside the run see what the firmware has written.
  const auto cluster = [&](uint32_t c) {
    return fstest::read_bytes(img, data + (c - 2) * 512ull, 512);
  };
  const std::vector<uint8_t> zero(512, 0);
  const std::vector<uint8_t> a0 = cluster(ca), a3 = cluster(ca + 3), b0 = cluster(cb);
  // Guards the comparisons below: with a wrong data offset the reads could land in an empty area
  // and look cleared from the start.
  ASSERT_NE(a0, zero);
  run([&] {
    ASSERT_EQ(bring_up(0, card_of(img)), 0);
    // A count of 2 clears the two clusters that follow the start in the chain, ca + 1 and ca + 2.
    // The start itself is not part of the count.
    EXPECT_EQ(stg_zero_clusters(3, ca, 2), 0);
    EXPECT_EQ(cluster(ca), a0) << "the start cluster is kept";
    EXPECT_EQ(cluster(ca + 1), zero);
    EXPECT_EQ(cluster(ca + 2), zero);
    EXPECT_EQ(cluster(ca + 3), a3);
    // More than the chain holds: it ends at the end mark, the next file untouched.
    EXPECT_EQ(stg_zero_clusters(3, ca, 20), 0);
    // Four clusters follow ca, so of the 20 requested the chain supplies ca + 1 to ca + 4, and
    // reaching the end mark still returns 0.
    EXPECT_EQ(cluster(ca + 4), zero);
    EXPECT_EQ(cluster(cb), b0);
    // Not a cluster of the volume.
    EXPECT_EQ(stg_zero_clusters(3, 0, 1), -1);
    EXPECT_EQ(stg_zero_clusters(3, 1, 1), -1);
    EXPECT_EQ(stg_zero_clusters(3, 0x0FFFFFF0, 1), -1);
    // A count of zero with a valid start is accepted as nothing to do.
    EXPECT_EQ(stg_zero_clusters(3, cb, 0), 0);
  });
  // A chain broken by a free entry stops there.
  const uint64_t entry = off + reserved * 512 + uint64_t{cb + 1} * (fat32 ? 4 : 2);
  // Writes zero, the mark of a free cluster, into the entry of cb + 1 in the first FAT. The chain
  // then runs from cb to cb + 1 and breaks.
  fstest::write_bytes(img, entry, std::vector<uint8_t>(fat32 ? 4 : 2, 0));
  const std::vector<uint8_t> b2 = cluster(cb + 2);
  run([&] {
    ASSERT_EQ(bring_up(0, card_of(img)), 0);
    // The entry of cb is intact, so cb + 1 is still cleared. Its own entry then reads as free, and
    // the call returns -1 before it touches cb + 2.
    EXPECT_EQ(stg_zero_clusters(3, cb, 4), -1);
    EXPECT_EQ(cluster(cb + 1), zero);
    EXPECT_EQ(cluster(cb + 2), b2);
  });
}

INSTANTIATE_TEST_SUITE_P(Volumes, ZeroClusters,
                         ::testing::Values(ZeroCase{"fat32", "-F 32", 64ull << 20, false},
                                           ZeroCase{"fat32_table", "-F 32", 64ull << 20, true},
                                           ZeroCase{"fat16", "-F 16", 16ull << 20, false},
                                           ZeroCase{"fat16_table", "-F 16", 16ull << 20, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A directory ends at the first slot whose first byte is zero. New directory clusters must
// therefore be cleared, or the 0x41 bytes left in them would read as entries.
TEST(ZeroClusters, DirectoriesGrowCleanThroughTheFileSystem) {
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  sdfsrig::image(img, 64ull << 20, "mkfs.fat --invariant -F 32 -s 1 {} >/dev/null");
  // Old data that reads as directory entries, behind the root directory's cluster, where the
  // directory's new clusters come from.
  const auto m = fstest::minfo(img);
  const uint64_t data = (fstest::minfo_num(m, "reserved (boot) sectors") +
                         fstest::minfo_num(m, "fats") * fstest::minfo_num(m, "Big fatlen")) * 512;
  // The root occupies cluster 2, one sector at `data`, so the old data begins one sector later and
  // covers 4 MiB.
  fstest::write_bytes(img, data + 512, std::vector<uint8_t>(4 << 20, 0x41));
  run([&] {
    start_fs();
    ASSERT_EQ(bring_up(0, card_of(img)), 0);
    ASSERT_EQ(pf_mkdir("D:\\DIR"), 0);
    EXPECT_EQ(pf_cinsert("D:\\DIR", 0, 6), 6u);
    // Names of 27 or 28 characters take three long-name slots and one short entry, so 40 files
    // need 160 slots and with the two dot entries 5184 bytes. That is more than seven 512-byte
    // clusters, so the directory has to grow beyond the inserted ones.
    for (int i = 0; i < 40; ++i) {
      const std::string name = "D:\\DIR\\LONG FILE NAME NUMBER " + std::to_string(i) + ".TXT";
      PF_HANDLE* f = pf_fopen(name.c_str(), "w");
      ASSERT_NE(f, nullptr) << name;
      ASSERT_EQ(pf_fclose(f), 0);
    }
    ASSERT_EQ(pf_sync('d', 1), 0);
  });
  const Check c = sdfsrig::fsck(img);
  EXPECT_EQ(c.rc, 0);
  // A remark about the free cluster summary is tolerated when it comes first, as this test is
  // about the directory; other messages fail it.
  EXPECT_EQ(c.messages.find("Free cluster summary") == 0 ? "" : c.messages, "");
  const std::string listing = fstest::must("MTOOLS_SKIP_CHECK=1 mdir -i '" + img + "' ::DIR");
  // mdir counts the two dot entries as files, so 40 files show as 42.
  EXPECT_NE(listing.find(" 42 files"), std::string::npos) << listing;
}

// ---- the FSInfo cache switch and free space ----

TEST(DriveServices, FsiCacheSwitchChecksTheCard) {
  fstest::TempDir dir;
  const std::string f32 = dir.file("f32.img"), f16 = dir.file("f16.img");
  sdfsrig::image(f32, 64ull << 20, "mkfs.fat --invariant -F 32 {} >/dev/null");
  sdfsrig::image(f16, 64ull << 20, "mkfs.fat --invariant -F 16 {} >/dev/null");
  run([&] {
    EXPECT_EQ(stg_fsi_cache_set(5, 2), STG_FSI_FAILED) << "no drive";
    EXPECT_EQ(stg_fsi_cache_set(3, 2), STG_FSI_NOT_PRESENT);
    ASSERT_EQ(bring_up(0, card_of(f32)), 0);
    // Mode 1 is refused for this card and must leave the switch alone, which is checked once with
    // the cache off and once with it on.
    EXPECT_EQ(stg_fsi_cache_set(3, 1), STG_FSI_NOT_MECHANICAL);
    EXPECT_EQ(stg_fsi_cache_status(3), 0) << "left as it was";
    EXPECT_EQ(stg_fsi_cache_set(3, 2), 0);
    EXPECT_EQ(stg_fsi_cache_status(3), 1);
    EXPECT_EQ(stg_fsi_cache_set(3, 1), STG_FSI_NOT_MECHANICAL);
    EXPECT_EQ(stg_fsi_cache_status(3), 1);
    EXPECT_EQ(stg_fsi_cache_set(3, 7), 0) << "any other mode: off";
    EXPECT_EQ(stg_fsi_cache_status(3), 0);
    EXPECT_EQ(stg_fsi_flush(3), 0);
    EXPECT_EQ(stg_fsi_flush(5), -1);
    EXPECT_EQ(stg_locked_write(3, dram(BUF), 100, 1), -1) << "cache off";
    take_out(0);
    ASSERT_EQ(bring_up(0, card_of(f16)), 0);
    EXPECT_EQ(stg_fsi_cache_set(3, 2), STG_FSI_NOT_FAT32);
    // Switching off needs no FAT32 volume, so mode 0 succeeds on the card that mode 2 has just
    // been refused for.
    EXPECT_EQ(stg_fsi_cache_set(3, 0), 0);
    // The flags: the setter of the file-system side is not supported.
    stg_set_fsi_flag(3, 1);
    EXPECT_EQ(stg_get_fsi_flag(3), 1);
    EXPECT_EQ(stg_get_fs_fsi(3), 1);
    EXPECT_EQ(stg_set_fs_fsi(3, 0), -1);
    stg_set_fsi_flag(3, 0);
    EXPECT_EQ(stg_get_fs_fsi(3), 0);
    // Drive number 20 does not exist: the write is dropped and the flag reads back as 0.
    stg_set_fsi_flag(20, 1);
    EXPECT_EQ(stg_get_fsi_flag(20), 0);
  });
}

TEST(DriveServices, FreeSpaceAndFsInfoSync) {
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  sdfsrig::image(img, 128ull << 20, "mkfs.fat --invariant -F 32 {} >/dev/null");
  // The counts are kept outside the run because fsck.fat can judge them only after the card has
  // been unmounted and the image is final.
  int32_t fast = 0, fs = 0, cached = 0, fresh = 0;
  run([&] {
    EXPECT_EQ(stg_get_free_clusters(5), -1) << "no drive";
    EXPECT_EQ(stg_get_free_clusters(3), 0) << "no card";
    start_fs();
    ASSERT_EQ(bring_up(0, card_of(img)), 0);
    ASSERT_EQ(pf_setupfsi('d', STG_FSI_NOUSE | STG_FSI_DROP), 0);
    // Files written with the FSInfo sector not in use.
    auto* data = dram(BUF);
    fill(data, 300000, 9);
    for (int i = 0; i < 3; ++i) {
      const std::string name = "D:\\FILE" + std::to_string(i) + ".BIN";
      PF_HANDLE* f = pf_fopen(name.c_str(), "w");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(pf_fwrite(data, 1, 100000 * (i + 1), f), 100000u * (i + 1));
      ASSERT_EQ(pf_fclose(f), 0);
    }
    // The fast count reads the FAT from the card, so the file system's pending changes must be
    // written out first or the two counts would differ.
    ASSERT_EQ(pf_sync('d', 1), 0);
    fast = stg_count_free_clusters(3, 0);
    fs = stg_get_free_clusters(3);
    EXPECT_EQ(fs, fast) << "the cache answers -1: the file system's count";
    // With the cache on, the FSInfo count the file system wrote last is the answer.
    ASSERT_EQ(stg_fsi_cache_set(3, 2), 0);
    ASSERT_EQ(fsi_sync(3), 0);
    EXPECT_EQ(stg_fsi_cache_status(3), 1) << "on again after the sync";
    cached = stg_get_free_clusters(3);
    fresh = stg_fat32_free_clusters(3);
    ASSERT_EQ(stg_fsi_cache_set(3, 0), 0);
    ASSERT_EQ(pf_unmount('d', 0), 0);
  });
  const Check c = sdfsrig::fsck(img);
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.messages, "") << "the FSInfo count is right";
  // One independent number from fsck.fat settles all the ways of counting: the fast count, the
  // cached FSInfo value and the FAT32 count with the cache on.
  EXPECT_EQ(fast, static_cast<int32_t>(c.total - c.used));
  EXPECT_EQ(cached, fast);
  EXPECT_EQ(fresh, fast);
}

// ---- formats by drive letter ----

TEST(DriveServices, FormatByLetter) {
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  sdfsrig::image(img, 4 * GiB);
  auto r = run([&] {
    start_fs();
    EXPECT_EQ(stg_format_drive('b', ""), -1);
    ASSERT_EQ(bring_up(0, card_of(img)), 0);
    // A blank card comes up without an error but with format 0, so the failing mkdir below is due
    // to the missing volume.
    EXPECT_EQ(card(0)->format, 0);
    EXPECT_NE(pf_mkdir("D:\\X"), 0) << "nothing to mount";
    // With the drive's FSInfo flag on, the format leaves the count in the FSInfo sector.
    stg_set_fsi_flag(3, 1);
    ASSERT_EQ(stg_fsi_cache_set(3, 2), STG_FSI_NOT_FAT32);
    ASSERT_EQ(stg_format_drive('D', ""), 0);
    EXPECT_EQ(card(0)->format, 0x0B);
    ASSERT_EQ(pf_mkdir("D:\\DCIM"), 0);
    PF_DEVINFO dev{};
    ASSERT_EQ(pf_getdev('d', &dev), 0);
    // 64 sectors make clusters of 32 KiB.
    EXPECT_EQ(dev.sectors_per_cluster, 64u);
    // A format with the cache on leaves it on.
    ASSERT_EQ(stg_fsi_cache_set(3, 2), 0);
    ASSERT_EQ(stg_format_drive('d', ""), 0);
    EXPECT_EQ(stg_fsi_cache_status(3), 1);
    ASSERT_EQ(stg_fsi_cache_set(3, 0), 0);
    // The directory was made before the second format, so creating it again succeeds only if the
    // format has really emptied the volume and the file system has noticed.
    ASSERT_EQ(pf_mkdir("D:\\DCIM"), 0) << "a new volume";
    ASSERT_EQ(pf_unmount('d', 0), 0);
    // No card: the block driver's format fails.
    take_out(0);
    EXPECT_EQ(stg_format_drive('d', ""), -1);
  });
  EXPECT_NE(r.tap.find("Can't get card status, skip enable fsi/fsi_cache"), std::string::npos);
  EXPECT_NE(r.tap.find("sd1zod2_format_drive failed"), std::string::npos);
  const std::string vol = dir.file("vol.img");
  // The format places its partition at sector 8192, so the volume is the image without its first 4
  // MiB.
  fstest::extract(img, 8192 * 512, 4 * GiB - 8192 * 512, vol);
  const Check c = sdfsrig::fsck(vol);
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.messages, "");
  EXPECT_EQ(c.used, 2u) << "the root and DCIM";
}

}  // namespace

namespace {

// The card manager's mount examines the card again through the drive services and mounts the
// volume; FSInfo stays out of use while the drive's flag is off.
TEST(DriveServices, TheCardManagersMountAndUnmount) {
  fstest::TempDir dir;
  const std::string f32 = dir.file("f32.img"), blank = dir.file("blank.img");
  sdfsrig::image(f32, 64ull << 20, "mkfs.fat --invariant -F 32 {} >/dev/null");
  sdfsrig::image(blank, 64ull << 20);
  run([&] {
    stg_services_link();
    start_fs();
    EXPECT_EQ(scm_mount(3), -99) << "no card";
    ASSERT_EQ(bring_up(0, card_of(f32)), 0);
    // The recorded format is wiped so that the 11 (0x0B) seen after the mount can come only from a
    // new examination of the card.
    card(0)->format = 0;
    EXPECT_EQ(scm_mount(3), 0);
    EXPECT_EQ(card(0)->format, 11) << "examined again";
    PF_DEVINFO dev{};
    EXPECT_EQ(pf_getdev('d', &dev), 0);
    EXPECT_EQ(scm_umount(3), 0);
    take_out(0);
    ASSERT_EQ(bring_up(0, card_of(blank)), 0);
    // The codes keep the causes apart: -99 for an empty slot, -1 for a card that is present but
    // carries no FAT volume.
    EXPECT_EQ(scm_mount(3), -1) << "no FAT volume";
  });
}

}  // namespace
