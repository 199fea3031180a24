// Boot sectors at mount: images made by mkfs.fat mount with the geometry minfo reports, and
// damaged boot sectors are refused.
#include <gtest/gtest.h>

#include "imgdisk.h"
#include "judge.h"
#include "pflib.h"
#include "tools.h"

namespace {

using namespace fstest;

// One volume to format and one card to hold it. The volume's sector size and the card's may
// differ: {16, 2048, 1, 64, 512} puts 2048-byte logical sectors on a card of 512-byte sectors, so
// one logical sector spans four card sectors.
struct MkfsCase {
  int fat;
  uint32_t sector;       // logical sector size of the volume
  uint32_t spc;
  uint32_t mib;
  uint16_t disk_bps;     // the card's own sector size
};

class FsBoot : public ::testing::TestWithParam<MkfsCase> {
 protected:
  TempDir dir;
  void SetUp() override { reset_all(); }
};

// Attaches the card image as drive D and answers the drive record's status.
uint8_t attach(ImgDisk** out, const std::string& img, uint16_t bps,
               std::unique_ptr<Drive>* drive) {
  ImgDisk* d = new_disk();
  EXPECT_EQ(d->open(), 0);
  // The card goes in before the drive is attached, because the callers judge the mount by the
  // status right after attaching.
  d->insert(img, bps);
  uint32_t part = 0;
  EXPECT_EQ(pdm_open_partition(d->handle, 0, &part), 0);
  *drive = std::make_unique<Drive>(part, 'D', 16, 64, 2, 4);
  // Attaching answers 0 even when the volume on the card is refused. The refusal shows only in the
  // record's status, which is why that is what gets returned.
  EXPECT_EQ(pf_attach_drive(&(**drive)), 0);
  *out = d;
  return (*drive)->rec.status;
}

TEST_P(FsBoot, MkfsImageMountsWithTheGeometryMinfoReports) {
  const MkfsCase c = GetParam();
  const std::string img = dir.file("card.img");
  // Widened before the shift, so that a case of 4096 MiB or more would not wrap at 32 bits.
  make_sparse(img, uint64_t{c.mib} << 20);
  must("mkfs.fat --invariant -F " + std::to_string(c.fat) + " -S " + std::to_string(c.sector) +
       " -s " + std::to_string(c.spc) + " '" + img + "'");
  ImgDisk* d;
  std::unique_ptr<Drive> drive;
  const uint8_t status = attach(&d, img, c.disk_bps, &drive);
  ASSERT_EQ(status, PF_DRIVE_ATTACHED | PF_DRIVE_MOUNTED | PF_DRIVE_PRESENT)
      << "last error " << pf_lib.vol[3].last_error;
  PF_GEOMETRY g{};
  ASSERT_EQ(pf_volume_geometry(0x603, &g), 0);
  const auto m = minfo(img);
  EXPECT_EQ(g.bytes_per_sector, minfo_num(m, "sector size"));
  EXPECT_EQ(g.sectors_per_cluster, minfo_num(m, "cluster size"));
  // The total sits in a 16-bit field, or in a 32-bit one when the first is 0. 64 MiB of 512-byte
  // sectors is 131072 sectors, too many for 16 bits, so the big size counts there.
  const uint64_t small = minfo_num(m, "small size");
  EXPECT_EQ(g.total_sectors, small ? small : minfo_num(m, "big size"));
  EXPECT_EQ(g.fat_type, c.fat == 12 ? 0 : c.fat == 16 ? 1 : 2);
  if (c.fat == 32) {
    EXPECT_EQ(g.sectors_per_fat, minfo_num(m, "Big fatlen"));
    EXPECT_EQ(g.root_cluster, minfo_num(m, "rootCluster"));
  } else {
    EXPECT_EQ(g.sectors_per_fat, minfo_num(m, "sectors per fat"));
    // The root directory of FAT12 and FAT16 is a fixed area and not a cluster chain, so all ones
    // stands for "no root cluster".
    EXPECT_EQ(g.root_cluster, 0xFFFFFFFFu);
  }
  // The cluster count is derived and not stored in the boot sector, so it is checked against what
  // fsck works out for itself.
  EXPECT_EQ(g.clusters, fsck(img).clusters);
}

INSTANTIATE_TEST_SUITE_P(
    Images, FsBoot,
    ::testing::Values(MkfsCase{12, 512, 2, 3, 512}, MkfsCase{12, 1024, 2, 4, 1024},
                      MkfsCase{16, 512, 4, 64, 512}, MkfsCase{16, 2048, 1, 64, 512},
                      MkfsCase{16, 4096, 2, 256, 4096}, MkfsCase{32, 512, 1, 64, 512},
                      MkfsCase{32, 512, 8, 1024, 512}, MkfsCase{32, 4096, 1, 512, 4096},
                      MkfsCase{32, 1024, 4, 512, 512}),
    [](const ::testing::TestParamInfo<MkfsCase>& i) {
      // Test names must be unique, and the image size is not part of them: two cases that differ
      // only in mib would collide.
      return "fat" + std::to_string(i.param.fat) + "_s" + std::to_string(i.param.sector) +
             "_c" + std::to_string(i.param.spc) + "_disk" + std::to_string(i.param.disk_bps);
    });

struct Mutation {
  const char* name;
  int fat;
  // Offsets count from the start of the image. Each patch must end within the first 1024 bytes,
  // the part that is read, changed and written back.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> bytes;  // offset, bytes
  bool accepted;
};

// Overwrites in place and does not grow v, so off plus the patch length must stay within its size.
void put(std::vector<uint8_t>& v, uint32_t off, const std::vector<uint8_t>& b) {
  std::copy(b.begin(), b.end(), v.begin() + off);
}

TEST(FsBootRefused, DamagedBootSectorsAreRefusedWithNotFat) {
  // Multi-byte fields are little-endian: {0x08, 0x02} at offset 11 is 0x0208, or 520 bytes per
  // sector.
  const std::vector<Mutation> cases = {
      {"jump 0xEB 0x3C 0x00", 16, {{0, {0xEB, 0x3C, 0x00}}}, false},
      {"jump 0x00", 16, {{0, {0x00}}}, false},
      {"jump 0xE9 with any third byte", 16, {{0, {0xE9, 0x12, 0x34}}}, true},
      {"signature 0x55 0x00", 16, {{510, {0x55, 0x00}}}, false},
      {"256 bytes per sector", 16, {{11, {0x00, 0x01}}}, false},
      {"520 bytes per sector", 16, {{11, {0x08, 0x02}}}, false},
      {"0 bytes per sector", 16, {{11, {0x00, 0x00}}}, false},
      {"3 sectors per cluster", 16, {{13, {3}}}, false},
      {"0 sectors per cluster", 16, {{13, {0}}}, false},
      {"media byte 0x00", 16, {{21, {0x00}}}, false},
      {"no FAT", 16, {{16, {0}}}, false},
      {"no reserved sector", 16, {{14, {0, 0}}}, false},
      {"first data sector beyond the total", 16, {{14, {0xFF, 0xFF}}}, false},
      {"FAT16 with 0 sectors per FAT", 16, {{22, {0, 0}}}, false},
      {"FAT32 with 0 sectors per FAT", 32, {{36, {0, 0, 0, 0}}}, false},
      {"FAT32 FAT reaching past the total", 32, {{36, {0xFF, 0xFF, 0xFF, 0x7F}}}, false},
      {"FAT32 root cluster 0", 32, {{44, {0, 0, 0, 0}}}, false},
      {"FAT32 root cluster past the last", 32, {{44, {0xFF, 0xFF, 0xFF, 0x0F}}}, false},
      {"FAT32 version 1", 32, {{42, {1, 0}}}, false},
      {"FAT32 16-bit total set", 32, {{19, {0x00, 0x80}}}, false},
      {"FAT32 active copy beyond the FATs", 32, {{40, {0x85, 0}}}, false},
      {"FAT32 FSInfo without signature", 32, {{512, {0, 0, 0, 0}}}, false},
  };
  TempDir dir;
  // Each FAT type is formatted once. The cases then patch a fresh copy, so no damage carries over
  // from one case to the next.
  for (int fat : {16, 32}) {
    const std::string base = dir.file("base" + std::to_string(fat) + ".img");
    make_sparse(base, (fat == 16 ? 32u : 64u) << 20);
    must("mkfs.fat --invariant -F " + std::to_string(fat) + " '" + base + "'");
  }
  for (const Mutation& mu : cases) {
    SCOPED_TRACE(mu.name);
    reset_all();
    const std::string base = dir.file("base" + std::to_string(mu.fat) + ".img");
    const std::string img = dir.file("m.img");
    EXPECT_TRUE(hosttest::copy_sparse(base, img));
    // Two sectors and not one, because the FSInfo case patches offset 512, just behind the boot
    // sector.
    std::vector<uint8_t> head = read_bytes(img, 0, 1024);
    for (const auto& [off, b] : mu.bytes) put(head, off, b);
    write_bytes(img, 0, head);
    ImgDisk* d;
    std::unique_ptr<Drive> drive;
    const uint8_t status = attach(&d, img, 512, &drive);
    if (mu.accepted) {
      EXPECT_EQ(status & PF_DRIVE_MOUNTED, PF_DRIVE_MOUNTED);
    } else {
      // The whole status is compared: the card still counts as present and the drive as attached,
      // and only the mounted bit is missing.
      EXPECT_EQ(status, PF_DRIVE_ATTACHED | PF_DRIVE_PRESENT);
      EXPECT_EQ(pf_lib.vol[3].last_error, PF_E_NOTFAT);
      EXPECT_EQ(pf_errnum_of(pf_last_error()), 8);
      // The partition was left unmounted, so an explicit mount tries again (and fails again).
      EXPECT_EQ(pf_mount_core('D'), PF_E_NOTFAT);
    }
  }
}

TEST(FsBootRefused, BpbDerivationEdgeCases) {
  // 4084 clusters make FAT12 whatever the type string says.
  PF_BPB b{};
  b.bytes_per_sector = 512;
  b.sectors_per_cluster = 1;
  b.num_fats = 2;
  b.reserved = 1;
  b.root_entries = 512;
  b.fat16_size = 12;
  // One reserved sector, two FATs of 12, 512 root entries of 32 bytes in 32 sectors, then 4084
  // one-sector clusters. FAT16 starts at 4085. The FAT does not limit the count: 4086 entries of
  // 12 bits take 6129 of its 6144 bytes.
  b.total16 = static_cast<uint16_t>(1 + 24 + 32 + 4084);
  pf_bpb_derive(&b);
  EXPECT_EQ(b.fat_type, PF_FAT12);
  EXPECT_EQ(b.clusters, 4084u);
  // A FAT32 FAT too small for its clusters limits the count to what it can address.
  PF_BPB c{};
  c.bytes_per_sector = 512;
  c.sectors_per_cluster = 1;
  c.num_fats = 2;
  c.reserved = 32;
  c.fat32_size = 1000;
  c.total32 = 32 + 2000 + 200000;
  c.root_cluster = 2;
  pf_bpb_derive(&c);
  EXPECT_EQ(c.fat_type, PF_FAT32);
  // A sector holds 128 four-byte entries, so 1000 sectors hold 128000. The first two belong to no
  // cluster, which leaves 127998 of the 200000 clusters the data area has room for.
  EXPECT_EQ(c.clusters, 1000u * 128 - 2);
  // Building and parsing agree.
  uint8_t img[512] = {};
  // Deriving the geometry did not need these, but a boot sector with a bad jump or media byte is
  // refused, as the cases above show.
  c.jump[0] = 0xEB, c.jump[2] = 0x90;
  c.media = 0xF8;
  ASSERT_EQ(pf_bpb_build(&c, img), 0);
  PF_BPB d{};
  ASSERT_EQ(pf_bpb_parse(img, &d), 0);
  // Neither value is a boot sector field, so equality shows that parsing derives them again from
  // the stored ones.
  EXPECT_EQ(d.clusters, c.clusters);
  EXPECT_EQ(d.first_data_sector, c.first_data_sector);
}

}  // namespace
