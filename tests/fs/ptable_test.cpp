// The disk manager and partition tables: tables made by sfdisk, cards without a table, hostile
// tables, handles, sector-size conversion and media-change counting.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "imgdisk.h"
#include "pflib.h"
#include "tools.h"

namespace {

using namespace fstest;

// Checks the pdm_ disk and partition calls against card images built on the spot, by sfdisk, by
// mkfs.fat or byte by byte. A test writes an image, lets disk_with open an ImgDisk and insert it,
// takes a partition handle through partition(), and then mounts that handle before asking for its
// geometry or reading sectors. Opening a handle does not look for the partition, so a missing or
// damaged one shows up in the result of the mount. The ImgDisk counters for inits, mounts,
// unmounts and infos reveal which calls reached the driver.
struct SfPart {
  int number;
  uint32_t start, size;
  int type;
};

// Python reduces the JSON to four numbers a line. The partition number is the digits that end the
// node name, so a node ending in img5 gives 5, and the type is parsed as hexadecimal.
std::vector<SfPart> sfdisk_json(const TempDir& dir, const std::string& img) {
  const std::string out = dir.file("parts.txt");
  must("sfdisk --json '" + img + "' | python3 -c 'import json,re,sys\n"
       "d=json.load(sys.stdin)\n"
       "for p in d[\"partitiontable\"][\"partitions\"]:\n"
       "  print(re.search(\"([0-9]+)$\",p[\"node\"]).group(1),p[\"start\"],p[\"size\"],"
       "int(p[\"type\"],16))' > " + out);
  std::vector<SfPart> v;
  std::ifstream in(out);
  SfPart p;
  while (in >> p.number >> p.start >> p.size >> p.type) v.push_back(p);
  return v;
}

// The text is 13 characters for numbers up to eight digits and 15 for the largest 32-bit value, so
// it fits in 16 bytes with its terminator. Bytes after it stay zero, which lets callers compare
// all 16.
std::vector<uint8_t> marker(uint32_t n) {
  std::vector<uint8_t> m(16, 0);
  std::snprintf(reinterpret_cast<char*>(m.data()), m.size(), "PART-%08u", n);
  return m;
}

// A raw table sector: entries {type, first, count} at offset 446, signature 0x55 0xAA.
std::vector<uint8_t> table_sector(std::initializer_list<std::array<uint32_t, 3>> entries) {
  std::vector<uint8_t> s(512, 0);
  int i = 0;
  for (const auto& e : entries) {
    // Four 16-byte entries fill offsets 446 to 509, so a fifth would run into the signature.
    uint8_t* p = s.data() + 446 + 16 * i++;
    p[4] = static_cast<uint8_t>(e[0]);
    // The table stores little-endian numbers and memcpy keeps host order, so this relies on a
    // little-endian host.
    std::memcpy(p + 8, &e[1], 4);
    std::memcpy(p + 12, &e[2], 4);
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

class FsDisk : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override { reset_all(); }
  ImgDisk* disk_with(const std::string& img, uint16_t bps = 512) {
    ImgDisk* d = new_disk();
    EXPECT_EQ(d->open(), 0);
    d->insert(img, bps);
    return d;
  }
  // Succeeds even for a partition that does not exist; callers check the result of pdm_part_mount
  // for that.
  uint32_t partition(ImgDisk* d, uint32_t n) {
    uint32_t h = 0;
    EXPECT_EQ(pdm_open_partition(d->handle, n, &h), 0);
    return h;
  }
};

TEST_F(FsDisk, SfdiskTablesGiveTheStartAndSizeSfdiskReports) {
  const std::string img = dir.file("card.img");
  make_sparse(img, 64 << 20);
  must("printf 'label: dos\\nstart=2048, size=16384, type=c\\nsize=8192, type=6\\ntype=5\\n"
       "size=8192, type=6\\nsize=4096, type=b\\nsize=2048, type=e\\n' | "
       "sfdisk -q --no-tell-kernel '" + img + "'");
  const auto parts = sfdisk_json(dir, img);
  ASSERT_EQ(parts.size(), 6u);
  // The extended partition gets a marker too. Its 16 bytes land at the start of the sector, well
  // before the entries at 446, so the chain of logical partitions stays readable.
  for (const SfPart& p : parts) write_bytes(img, uint64_t{p.start} * 512, marker(p.number));
  ImgDisk* d = disk_with(img);
  for (const SfPart& p : parts) {
    // The extended entry only contains the logical partitions and is not mounted itself.
    if (p.type == 5) continue;
    // Primary entries are numbered 0..3, logical partitions from 4 on.
    const uint32_t n = static_cast<uint32_t>(p.number - 1);
    SCOPED_TRACE(p.number);
    const uint32_t h = partition(d, n);
    ASSERT_EQ(pdm_part_mount(h), 0);
    PDM_PART_INFO info{};
    ASSERT_EQ(pdm_part_info(h, &info), 0);
    EXPECT_EQ(info.count, p.size);
    EXPECT_EQ(info.type, p.type);
    uint8_t buf[512];
    uint32_t done = 0;
    ASSERT_EQ(pdm_part_read(h, buf, 0, 1, 512, &done), 0);
    EXPECT_EQ(done, 1u);
    // Sector 0 of the handle must be the partition's own first sector, which shows that the start
    // is added to the caller's sector.
    EXPECT_EQ(std::memcmp(buf, marker(p.number).data(), 16), 0);
    // The last sector with a count of 8 reads one sector; one past the end is refused.
    uint8_t big[8 * 512];
    ASSERT_EQ(pdm_part_read(h, big, p.size - 1, 8, 512, &done), 0);
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(pdm_part_read(h, big, p.size, 1, 512, &done), PDM_ERANGE);
    ASSERT_EQ(pdm_part_unmount(h, 0), 0);
    EXPECT_EQ(pdm_close_partition(h), 0);
  }
  // Past the last logical partition there is none.
  const uint32_t h = partition(d, 7);
  EXPECT_EQ(pdm_part_mount(h), PDM_ENOPART);
}

TEST_F(FsDisk, CardWithoutTableIsServedAsTheWholeDisk) {
  const std::string img = dir.file("fat.img");
  make_sparse(img, 32 << 20);
  must("mkfs.fat --invariant -F 16 '" + img + "'");
  ImgDisk* d = disk_with(img);
  ASSERT_EQ(pdm_disk_mount(d->handle), 0);
  PF_PART_TABLE t{};
  // mkfs.fat ends its boot sector with the same 0x55 0xAA as a partition table, so the signature
  // alone cannot decide this.
  EXPECT_EQ(pf_mbr_read(d->handle, &t), PF_PT_NOTABLE);
  ASSERT_EQ(pdm_disk_unmount(d->handle, 0), 0);
  const uint32_t h0 = partition(d, 0);
  ASSERT_EQ(pdm_part_mount(h0), 0);
  PDM_PART_INFO info{};
  pdm_part_info(h0, &info);
  EXPECT_EQ(info.start, 0u);
  // 32 MiB / 512 = 65536 sectors. Only partition 0 stands for the whole disk; partition 1 is
  // refused below.
  EXPECT_EQ(info.count, 65536u);
  EXPECT_EQ(info.type, 0);
  const uint32_t h1 = partition(d, 1);
  EXPECT_EQ(pdm_part_mount(h1), PDM_ENOPART);
}

TEST_F(FsDisk, HostileTablesAreRefusedWithoutACrash) {
  const uint32_t total = 131072;  // 64 MiB
  struct Case {
    const char* name;
    std::vector<uint8_t> mbr;
    // Further sectors to write, as absolute sector number and content.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ebrs;
    uint32_t number;
    int32_t expect;
    bool whole_disk = false;  // not taken as a table: the whole disk, with no boot sector
  };
  // Logical starts count from their own record: 100000 + 31000 + 1000 = 132000 exceeds 131072,
  // although 31000 alone would fit. In the wrapping case 0xFFFFFF00 + 0x200 comes to 0x100 in 32
  // bits, which would pass a careless end check. The looping record links to offset 0 of the
  // extended partition, which is itself, so index 9 is reached by going round and the mount
  // succeeds.
  std::vector<Case> cases = {
      {"second entry beyond the disk",
       table_sector({{{6, 2048, 8192}}, {{6, 10240, total}}}), {}, 1, PDM_ENOPART},
      {"entry wrapping 32 bits", table_sector({{{6, 0xFFFFFF00u, 0x200}}}), {}, 0, 0, true},
      {"empty table", table_sector({}), {}, 0, PDM_ENOPART},
      {"logical entry beyond the disk once made absolute",
       table_sector({{{5, 100000, 31072}}}),
       {{100000, table_sector({{{6, 31000, 1000}}})}}, 4, PDM_ENOPART},
      {"extended record without signature", table_sector({{{5, 100000, 31072}}}),
       {{100000, std::vector<uint8_t>(512, 0)}}, 4, PDM_ENOPART},
      {"no extended entry left", table_sector({{{5, 100000, 31072}}}),
       {{100000, table_sector({{{6, 64, 1000}}})}}, 5, PF_PT_NOEXT},
      {"extended chain that loops",
       table_sector({{{5, 100000, 31072}}}),
       {{100000, table_sector({{{6, 64, 1000}}, {{5, 0, 31072}}})}}, 9, 0},
      {"logical entry of size 0", table_sector({{{5, 100000, 31072}}}),
       {{100000, table_sector({{{6, 64, 0}}})}}, 4, PDM_ENOPART},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not once per case, so the state is reset here.
    reset_all();
    const std::string img = dir.file("hostile.img");
    make_sparse(img, uint64_t{total} * 512);
    write_bytes(img, 0, c.mbr);
    for (const auto& [sector, bytes] : c.ebrs) write_bytes(img, uint64_t{sector} * 512, bytes);
    ImgDisk* d = disk_with(img);
    const uint32_t h = partition(d, c.number);
    const int32_t rc = pdm_part_mount(h);
    if (c.whole_disk) {
      // Not a table: the whole disk, whose sector 0 is no boot sector.
      EXPECT_EQ(rc, 0);
      PDM_PART_INFO info{};
      pdm_part_info(h, &info);
      EXPECT_EQ(info.count, total);
      // 1024 words are 4096 bytes, 512 for each of the eight buffers, and the word type keeps them
      // 4-byte aligned.
      std::vector<uint32_t> mem(1024);
      std::vector<PF_BUF> bufs(8);
      PF_CACHE_CFG cfg{bufs.data(), reinterpret_cast<uint8_t*>(mem.data()), 2, 6, 1, 2};
      pdm_part_unmount(h, 0);
      PF_DRIVE drv{h, &cfg, 'D', 0, {}};
      // Attaching succeeds without a file system; the reason is left in last_error of volume 3, as
      // 'D' - 'A' = 3.
      EXPECT_EQ(pf_attach_drive(&drv), 0);
      EXPECT_EQ(pf_lib.vol[3].last_error, PF_E_NOTFAT);
    } else {
      EXPECT_EQ(rc, c.expect);
    }
  }
}

TEST_F(FsDisk, HandlesAreStampedAndLimited) {
  const std::string img = dir.file("h.img");
  make_sparse(img, 1 << 20);
  ImgDisk* d = disk_with(img);
  uint32_t again = 0;
  ASSERT_EQ(pdm_open_disk(&d->table, &again), 0);
  EXPECT_NE(again, d->handle);
  // Two handles to one disk share the low byte and differ above it. The second open does not
  // initialise the driver again.
  EXPECT_EQ(again & 0xFF, d->handle & 0xFF);
  EXPECT_EQ(d->inits, 1u);
  ASSERT_EQ(pdm_close_disk(again), 0);
  uint32_t stale = again;
  ASSERT_EQ(pdm_open_disk(&d->table, &again), 0);
  EXPECT_EQ(pdm_disk_sector_size(stale, nullptr), PDM_EBADARG);
  uint16_t bps = 0;
  // Repeated with a valid pointer, so that only the stale handle can be the reason for the
  // refusal.
  EXPECT_EQ(pdm_disk_sector_size(stale, &bps), PDM_EBADARG);
  EXPECT_EQ(pdm_close_disk(stale), PDM_EBADARG);
  // Thirteen handle entries in all.
  std::vector<uint32_t> hs;
  // d->handle and again already hold two of the thirteen entries, so eleven more fill them.
  for (int i = 0; i < 11; ++i) {
    uint32_t h = 0;
    ASSERT_EQ(pdm_open_disk(&d->table, &h), 0);
    hs.push_back(h);
  }
  // Preset to a nonzero value to prove that the failing call writes 0.
  uint32_t h = 77;
  EXPECT_EQ(pdm_open_disk(&d->table, &h), PDM_ENODISK);
  EXPECT_EQ(h, 0u);
  std::vector<uint32_t> ps;
  // Thirteen partition records can be open at once, and the fourteenth open fails.
  for (int i = 0; i < 13; ++i) {
    uint32_t p = 0;
    ASSERT_EQ(pdm_open_partition(d->handle, static_cast<uint32_t>(i), &p), 0);
    ps.push_back(p);
  }
  uint32_t p = 77;
  EXPECT_EQ(pdm_open_partition(d->handle, 20, &p), PDM_ENOPARTREC);
  EXPECT_EQ(p, 0u);
  // An error slot is reached only through a valid handle.
  pdm_part_set_error(ps[3], 42);
  const uint32_t stale_part = ps[3];
  ASSERT_EQ(pdm_close_partition(ps[3]), 0);
  ASSERT_EQ(pdm_open_partition(d->handle, 3, &ps[3]), 0);
  pdm_part_set_error(stale_part, 99);
  pdm_part_set_error(0xFFFF0403, 98);
  EXPECT_EQ(pdm_part_get_error(stale_part), 0);
  // Zero proves two things: the 42 set before the close is not inherited by the reopened
  // partition, and the 99 sent through the stale handle did not land here.
  EXPECT_EQ(pdm_part_get_error(ps[3]), 0);
  pdm_part_set_error(ps[4], 7);
  EXPECT_EQ(pdm_part_get_error(ps[4]), 7);
  EXPECT_EQ(pdm_part_get_error(0x0000FF), 0);
}

TEST_F(FsDisk, SectorSizeNotAMultipleOf512IsRefused) {
  const std::string img = dir.file("520.img");
  make_sparse(img, 1 << 20);
  ImgDisk* d = disk_with(img, 520);
  EXPECT_EQ(pdm_disk_mount(d->handle), PDM_ESECTOR);
  EXPECT_EQ(d->mounts, 1u);
  // The size is refused only after the driver has mounted, so that mount has to be undone, and the
  // disk then counts as not mounted.
  EXPECT_EQ(d->unmounts, 1u);
  uint32_t flag = 9;
  EXPECT_EQ(pdm_disk_unmount(d->handle, 0), PDM_ENOTMOUNTED);
  (void)flag;
}

TEST_F(FsDisk, LargerCallerSectorsAreConvertedTo512ByteUnits) {
  const std::string img = dir.file("conv.img");
  make_sparse(img, 4 << 20);
  write_bytes(img, 0, table_sector({{{6, 100, 4000}}}));
  std::vector<uint8_t> pattern(2048);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 5);
  // Caller sector 3 of 2048 bytes is 3 * 4 = 12 units of 512, and the partition starts at 100, so
  // the data belongs at sector 112.
  write_bytes(img, (100 + 12) * 512, pattern);
  ImgDisk* d = disk_with(img);
  const uint32_t h = partition(d, 0);
  ASSERT_EQ(pdm_part_mount(h), 0);
  std::vector<uint8_t> buf(2048);
  uint32_t done = 0;
  ASSERT_EQ(pdm_part_read(h, buf.data(), 3, 1, 2048, &done), 0);
  // Counted in the caller's sectors: 1, not the four 512-byte sectors behind it.
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(buf, pattern);
}

TEST_F(FsDisk, MediaReportsForceAFreshDriverMount) {
  const std::string img = dir.file("m.img");
  make_sparse(img, 1 << 20);
  ImgDisk* d = disk_with(img);
  ASSERT_EQ(pdm_disk_mount(d->handle), 0);
  ASSERT_EQ(pdm_disk_mount(d->handle), 0);
  // The second mount of unchanged media is answered without the driver.
  EXPECT_EQ(d->mounts, 1u);
  d->insert(img);
  ASSERT_EQ(pdm_disk_mount(d->handle), 0);
  EXPECT_EQ(d->mounts, 2u);
  EXPECT_EQ(d->infos, 2u);
  uint32_t changed = 0;
  ASSERT_EQ(pdm_disk_media_changed(d->handle, &changed), 0);
  // The change stays reported after the remount until pdm_disk_mount_seen acknowledges it.
  EXPECT_EQ(changed, 1u);
  ASSERT_EQ(pdm_disk_mount_seen(d->handle), 0);
  ASSERT_EQ(pdm_disk_media_changed(d->handle, &changed), 0);
  EXPECT_EQ(changed, 0u);
  d->eject();
  uint32_t state = 1;
  pdm_disk_media_state(d->handle, &state);
  EXPECT_EQ(state, 0u);
  ASSERT_EQ(pdm_disk_media_changed(d->handle, &changed), 0);
  EXPECT_EQ(changed, 1u);
  // A failing driver mount books its code on the partition that asked.
  const uint32_t h = partition(d, 0);
  EXPECT_EQ(pdm_part_mount(h), PDM_EDRIVER);
  EXPECT_EQ(pdm_part_get_error(h), 0x70);
}

}  // namespace
