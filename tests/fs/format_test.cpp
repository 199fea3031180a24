// The formatter: option parsing, and volumes of many sizes judged by fsck.fat, minfo and sfdisk.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "imgdisk.h"
#include "pflib.h"
#include "tools.h"

namespace {

using namespace fstest;

// One row of the option table. When rc is nonzero the type, width and spc values are not compared,
// so refused rows carry zeros there.
struct Opt {
  uint32_t mb;
  const char* options;
  int32_t rc;
  uint16_t type, width, spc;
  const char* message;  // the last line printed, or null
};

TEST(FsFormatOptions, ParsingAndChoices) {
  // A bad option value is not a refusal: "spc=3" on 100 MiB leaves its message as the last line
  // printed, yet returns 0 with 4 sectors per cluster. A size or cluster choice that can't work
  // returns -1.
  const Opt cases[] = {
      {1000, "FAT16,spc=64", 0, 6, 16, 64, "spc value 64 "},
      {30, "FAT32", -1, 0, 0, 0, "FAT32 can't support this disk size (30)"},
      {128, "", 0, 6, 16, 8, nullptr},
      {32, "FAT32", -1, 0, 0, 0, "Can't support this spc for this disk size!"},
      {100, "spc=3", 0, 6, 16, 4, "invalid SecPerClus value 3"},
      {5, "FAT12", -1, 0, 0, 0, "FAT12 can't support this disk size (5)"},
      {4, "fat12", 0, 1, 12, 2, nullptr},
      {5000, "FAT16", -1, 0, 0, 0, "FAT16 can't support this disk size (5000)"},
      {20, "FAT16", 0, 4, 16, 4, nullptr},
      {2, "", 0, 1, 12, 2, nullptr},
      {300, "", 0, 0x0B, 32, 8, nullptr},
      {40000, "", 0, 0x0B, 32, 64, nullptr},
      {16384, "", 0, 0x0B, 32, 32, nullptr},
      {500, "bs=8192,junk", 0, 0x0B, 32, 8, "BootSec value 8192 "},
      // Clusters of 64 KiB are refused: FAT16 ends at 2 GiB, FAT32 stops at 64 sectors.
      {3000, "FAT16", -1, 0, 0, 0, "Can't support this format for this disk size!"},
      {2048, "FAT16", 0, 6, 16, 64, nullptr},
      {1000, "FAT16,spc=128", -1, 0, 0, 0, "Can't support this spc for this disk size!"},
      {8000, "FAT32,spc=128", -1, 0, 0, 0, "Can't support this spc for this disk size!"},
  };
  for (const Opt& c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + std::to_string(c.mb));
    FAT_FORMAT_PARAM p{};
    p.drive_selector = 1;
    // Replaces the last printed line, so a message left by the previous row can't satisfy the
    // comparison below.
    pf_print("%s", "");
    EXPECT_EQ(fat_format_options(c.mb, c.options, &p), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(p.part_type, c.type);
      EXPECT_EQ(p.fat_width, c.width);
      EXPECT_EQ(p.sectors_per_cluster, c.spc);
    }
    if (c.message) {
      EXPECT_STREQ(pf_last_print(), c.message);
    }
  }
  FAT_FORMAT_PARAM p{};
  p.drive_selector = 0;
  // The same option and size run twice with only the selector changed: 0 gives -2, distinct from
  // the -1 of a size refusal, and 3 gives 0.
  EXPECT_EQ(fat_format_options(100, "ll2", &p), -2);
  EXPECT_STREQ(pf_last_print(), "low level 2 format failed");
  p.drive_selector = 3;
  EXPECT_EQ(fat_format_options(100, "ll2", &p), 0);
}

TEST(FsFormatOptions, TypeOfBootSectorsAndFatSizes) {
  uint8_t b[512] = {};
  // The field is little-endian, so the bytes 00 02 read as 0x0200.
  b[11] = 0x00, b[12] = 0x02;  // 512 bytes per sector
  b[13] = 0;                   // 256 sectors per cluster do not fit the field
  b[510] = 0x55, b[511] = 0xAA;
  EXPECT_EQ(fat_get_type(b), 0);
  b[13] = 128;
  b[11] = 0x00, b[12] = 0x04;  // 1024 bytes: 128 KiB clusters
  EXPECT_EQ(fat_get_type(b), 0);
  FAT_FORMAT_PARAM p{};
  p.sectors = 2048000;
  p.sectors_per_cluster = 64;
  p.fat_width = 16;
  // The FAT size must be in p before the boot sector is built from it. The 1 and 32 are the
  // sectors ahead of the data besides the FATs, the 33 subtracted in the check below.
  p.sectors_per_fat = fat_size_by_iteration(16, p.sectors, 1, 32, 64);
  fat_build_boot_sector(&p, b);
  EXPECT_EQ(fat_get_type(b), 6);
  // A 512-byte sector holds 256 FAT16 entries, and two entries are reserved. With 125 sectors per
  // FAT there are 32000 entries for (2048000 - 33 - 250) / 64 + 2 = 31997, which is enough; 124
  // sectors would give only 31744.
  EXPECT_GE(uint64_t{p.sectors_per_fat} * 256, (p.sectors - 33 - 2 * p.sectors_per_fat) / 64 + 2);
  const uint32_t by_count = fat_size_by_count(32, 1000000, 8);
  // FAT32 fits 128 entries in a sector. The two bounds together accept 7805 to 7813 sectors: large
  // enough once the clusters lost to a FAT copy are taken off, and at most one sector above
  // 1000000 / 128 rounded down.
  EXPECT_GE(uint64_t{by_count} * 128, 1000000u - by_count / 8);
  EXPECT_LE(uint64_t{by_count - 1} * 128, 1000000u);
}

struct Formatted {
  uint32_t mb;
  const char* options;
};

// GoogleTest builds a new fixture for each parameter, so every volume gets its own temporary
// directory, and the state is reset before the body runs.
class FsFormat : public ::testing::TestWithParam<Formatted> {
 protected:
  TempDir dir;
  void SetUp() override { reset_all(); }
};

TEST_P(FsFormat, AcceptedVolumesPassFsckAndAgreeWithMinfo) {
  const Formatted c = GetParam();
  // One MiB is 2048 sectors of 512 bytes, so 4 MiB gives 8192 sectors, of which 8128 remain after
  // the 64 in front of the partition.
  const uint64_t disk_sectors = uint64_t{c.mb} << 11;
  const uint32_t first = c.mb >= 1000 ? 8192 : 64;
  const auto sectors = static_cast<uint32_t>(disk_sectors - first);
  const std::string img = dir.file("card.img");
  make_sparse(img, disk_sectors * 512);
  ImgDisk* d = new_disk();
  ASSERT_EQ(d->open(), 0);
  d->insert(img);
  FAT_FORMAT_PARAM p{};
  const int32_t rc = format_disk(d, first, sectors, c.options, &p);
  // The two conditions never overlap, and some cases match neither, such as 4 MiB with no options
  // or 128 MiB with "FAT16,spc=64". Those may go either way, but if accepted they must pass all
  // the checks below.
  const bool expect_refused = (c.mb == 32 && std::strcmp(c.options, "FAT32") == 0) ||
                              (c.mb >= 4000 && std::strncmp(c.options, "FAT16", 5) == 0) ||
                              (c.mb == 4 && std::strncmp(c.options, "FAT", 3) == 0);
  const bool expect_accepted = (c.mb == 1000 && std::strcmp(c.options, "FAT16,spc=64") == 0) ||
                               (c.mb >= 128 && std::strcmp(c.options, "FAT32") == 0) ||
                               (c.mb >= 128 && c.options[0] == 0);
  if (expect_refused) {
    EXPECT_NE(rc, 0) << "accepted";
  }
  if (expect_accepted) {
    ASSERT_EQ(rc, 0) << pf_last_print();
  }
  if (rc != 0) {
    // A refusal ends the test as a pass, with the reason kept in the test report.
    RecordProperty("refused", pf_last_print());
    return;
  }
  // The image stays sparse: the system area of even the largest card is mostly zeros.
  EXPECT_LT(allocated(img), uint64_t{8} << 20);
  // The table entry, as sfdisk reads it.
  const std::string table = must("sfdisk --dump '" + img + "'");
  // Takes the first match in the dump, hence the first partition. strtoull skips the padding after
  // the equals sign and stops at the comma; a missing key yields 0, which can't equal the expected
  // start or size.
  const auto field = [&table](const char* key, int base) -> uint64_t {
    const size_t at = table.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(table.c_str() + at + std::strlen(key), nullptr, base);
  };
  EXPECT_EQ(field("start=", 10), first) << table;
  EXPECT_EQ(field("size=", 10), sectors) << table;
  EXPECT_EQ(field("type=", 16), p.part_type) << table;
  // The firmware's own view of the volume.
  uint32_t part = 0;
  ASSERT_EQ(pdm_open_partition(d->handle, 0, &part), 0);
  Drive drive(part, 'D');
  ASSERT_EQ(pf_attach_drive(&drive), 0);
  // Index 3 is the slot of letter D, counting from A as 0.
  ASSERT_EQ(drive.rec.status & PF_DRIVE_MOUNTED, PF_DRIVE_MOUNTED) << pf_lib.vol[3].last_error;
  PF_GEOMETRY g{};
  ASSERT_EQ(pf_volume_geometry(0x603, &g), 0);
  EXPECT_EQ(g.fat_type, p.fat_width == 12 ? 0 : p.fat_width == 16 ? 1 : 2);
  EXPECT_EQ(g.total_sectors, sectors);
  // After the formatter's blocks the file system notes the free count of a FAT32 volume in its
  // FSInfo sector, as a format through the file system does.
  PF_VOLUME* v = pf_volume_of_letter('D');
  if (v->fat_type == PF_FAT32) {
    // The root directory of a new FAT32 volume occupies one cluster, and all the others are free.
    // This must be written before the volume is extracted, because fsck reads the copy.
    v->free_count = v->clusters - 1;
    ASSERT_EQ(pf_fsinfo_write(v), 0);
  }
  // The outside tools' view.
  const std::string vol = dir.file("volume.img");
  // Widened before multiplying, since the byte length of the larger cards doesn't fit 32 bits.
  extract(img, uint64_t{first} * 512, uint64_t{sectors} * 512, vol);
  const Fsck f = fsck(vol);
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(f.messages, "");
  EXPECT_EQ(f.clusters, g.clusters);
  const auto m = minfo(vol);
  EXPECT_EQ(g.bytes_per_sector, minfo_num(m, "sector size"));
  EXPECT_EQ(g.sectors_per_cluster, minfo_num(m, "cluster size"));
  EXPECT_EQ(minfo_num(m, "hidden sectors"), first);
  // The boot sector has a 16-bit and a 32-bit total; a zero in the small one means the count is in
  // the big one.
  const uint64_t small = minfo_num(m, "small size");
  EXPECT_EQ(g.total_sectors, small ? small : minfo_num(m, "big size"));
  // FAT32 keeps its FAT length in a separate 32-bit field and has a root directory addressed by
  // cluster, which FAT12 and FAT16 lack.
  if (g.fat_type == 2) {
    EXPECT_EQ(g.sectors_per_fat, minfo_num(m, "Big fatlen"));
    EXPECT_EQ(g.root_cluster, minfo_num(m, "rootCluster"));
  } else {
    EXPECT_EQ(g.sectors_per_fat, minfo_num(m, "sectors per fat"));
  }
}

std::vector<Formatted> format_cases() {
  std::vector<Formatted> v;
  // Pairs seven sizes with three option strings, 21 cases. The strings are literals, so the stored
  // pointers outlive the vector.
  for (uint32_t mb : {4u, 32u, 128u, 1000u, 8000u, 32768u, 131072u})
    for (const char* o : {"", "FAT16,spc=64", "FAT32"}) v.push_back({mb, o});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FsFormat, ::testing::ValuesIn(format_cases()),
                         [](const ::testing::TestParamInfo<Formatted>& i) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and needs them unique: 1000 with "FAT16,spc=64" becomes
                           // "1000MiB_FAT16_spc_64".
                           std::string o = i.param.options;
                           for (char& ch : o)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return std::to_string(i.param.mb) + "MiB_" + (o.empty() ? "auto" : o);
                         });

}  // namespace
