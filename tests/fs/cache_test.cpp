// The sector cache: a model-based random test, FAT mirroring, read errors, media changes and the
// placement rules.
#include <gtest/gtest.h>

#include <random>

#include "imgdisk.h"
#include "pflib.h"
#include "tools.h"

namespace {

using namespace fstest;

// A test formats an image with card() and hands it to mount(), which inserts it and attaches it as
// drive D. After that it works on two levels: through vol it uses the cache, and through disk or
// the image file it sees and disturbs the card underneath, with injected faults, read counters, an
// eject or bytes changed on the host. Comparing the two levels shows what is still only in the
// cache and what has been written back.
class FsCache : public ::testing::Test {
 protected:
  TempDir dir;
  ImgDisk* disk = nullptr;
  std::unique_ptr<Drive> drive;
  // Borrowed from the library and set by mount(). Some tests still read its flags and geometry
  // after an unmount.
  PF_VOLUME* vol = nullptr;

  void SetUp() override { reset_all(); }
  std::string card(const std::string& name, const std::string& args, uint32_t mib) {
    const std::string img = dir.file(name);
    make_sparse(img, uint64_t{mib} << 20);
    must("mkfs.fat --invariant " + args + " '" + img + "'");
    return img;
  }
  // The unit counts are in 512 bytes and the sizes in sectors per page. The defaults give 24 / 4 =
  // 6 data pages and 8 / 2 = 4 FAT pages, and PlacementRules relies on the six.
  void mount(const std::string& img, uint16_t bps = 512, uint16_t fat_units = 8,
             uint16_t data_units = 24, uint32_t fat_size = 2, uint32_t data_size = 4) {
    disk = new_disk();
    ASSERT_EQ(disk->open(), 0);
    disk->insert(img, bps);
    uint32_t h = 0;
    ASSERT_EQ(pdm_open_partition(disk->handle, 0, &h), 0);
    drive = std::make_unique<Drive>(h, 'D', fat_units, data_units, fat_size, data_size);
    ASSERT_EQ(pf_attach_drive(&*drive), 0);
    vol = pf_volume_of_letter('D');
    ASSERT_EQ(pf_check_read(vol), 0) << pf_last_error();
  }
  // Reads the image file on the host and not through the cache, so a dirty page does not show here
  // until it is written back.
  std::vector<uint8_t> image_bytes() {
    return read_bytes(disk->path, 0, static_cast<size_t>(disk->bytes));
  }
};

struct ModelCase {
  const char* args;
  uint32_t mib;
  uint16_t bps;
};

class FsCacheModel : public FsCache, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(FsCacheModel, RandomTransfersEndEqualToTheModel) {
  const ModelCase c = GetParam();
  const std::string img = card("model.img", c.args, c.mib);
  // The unit counts grow with the sector size to keep the number of pages the same: with 4096-byte
  // sectors a data page takes 32 units, and 192 units again make 6 pages.
  mount(img, c.bps, 8 * (c.bps / 512), 24 * (c.bps / 512), 2, 4);
  // Taken after the mount, so anything the mount itself wrote is already part of the model.
  std::vector<uint8_t> model = image_bytes();
  const uint32_t bps = vol->bytes_per_sector;
  // A fixed seed makes a failing step come back at the same number in the next run.
  std::mt19937 rng(1234);
  auto pick = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  // Data sectors near the start of the data area, so that pages are shared and reused, and
  // the root-directory sectors of FAT12/16.
  const uint32_t lo = vol->fat_type == PF_FAT32 ? vol->first_data_sector : vol->root_start;
  // The range is far wider than the 24 sectors that six data pages hold, so pages are evicted and
  // read again all the time.
  const uint32_t hi = vol->first_data_sector + 96;
  auto model_at = [&](uint32_t sector) { return model.data() + size_t{sector} * bps; };
  // The addresses serve only as distinct owner marks, one of them null.
  const void* owners[] = {nullptr, &model, &rng};
  for (int step = 0; step < 4000; ++step) {
    vol->owner = owners[pick(0, 2)];
    const int owner_flag = static_cast<int>(pick(0, 1));
    const uint32_t op = pick(0, 9);
    const uint32_t s = pick(lo, hi);
    // Twelve sectors cover the longest transfer: direct ones go up to 12, cached ones up to 10 and
    // a tail shorter than one sector.
    std::vector<uint8_t> buf(size_t{bps} * 12);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    uint32_t done = 0;
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    switch (op) {
      case 0: {  // part of one sector
        // The bounds keep off + len at bps - 1 or less and the length range from being empty: with
        // 512-byte sectors, off 510 leaves exactly length 1.
        const uint32_t off = pick(0, bps - 2), len = pick(1, bps - 1 - off);
        ASSERT_EQ(pf_data_write_part(vol, buf.data(), s, off, len, &done, owner_flag, 0), 0);
        ASSERT_EQ(done, len);
        std::copy_n(buf.data(), len, model_at(s) + off);
        break;
      }
      case 1: {
        const uint32_t off = pick(0, bps - 2), len = pick(1, bps - 1 - off);
        ASSERT_EQ(pf_data_read_part(vol, buf.data(), s, off, len, &done, owner_flag), 0);
        ASSERT_EQ(0, memcmp(buf.data(), model_at(s) + off, len));
        break;
      }
      case 2: {  // whole sectors and a tail, which is left to the caller
        const uint32_t n = pick(1, 10), tail = pick(0, bps - 1);
        ASSERT_EQ(pf_data_write(vol, buf.data(), s, n * bps + tail, &done, owner_flag, 0), 0);
        ASSERT_EQ(done, n * bps);
        std::copy_n(buf.data(), n * bps, model_at(s));
        break;
      }
      case 3: {
        const uint32_t n = pick(1, 10), tail = pick(0, bps - 1);
        ASSERT_EQ(pf_data_read(vol, buf.data(), s, n * bps + tail, &done, owner_flag), 0);
        // Unlike the write, the read may also deliver the tail, so the comparison covers as many
        // bytes as it reports.
        ASSERT_GE(done, n * bps);
        ASSERT_EQ(0, memcmp(buf.data(), model_at(s), done));
        break;
      }
      case 4: {
        const uint32_t n = pick(1, 12);
        // Direct transfers mix with cached pages of the same sectors. A page left dirty by an
        // earlier step must not overwrite these newer bytes when it is flushed later.
        ASSERT_EQ(pf_write_direct(vol, buf.data(), s, n, &done), 0);
        std::copy_n(buf.data(), size_t{n} * bps, model_at(s));
        break;
      }
      case 5: {
        const uint32_t n = pick(1, 12);
        ASSERT_EQ(pf_read_direct(vol, buf.data(), s, n, &done), 0);
        ASSERT_EQ(done, n);
        ASSERT_EQ(0, memcmp(buf.data(), model_at(s), size_t{n} * bps));
        break;
      }
      case 6:
        ASSERT_EQ(pf_data_write_sector(vol, buf.data(), s), 0);
        std::copy_n(buf.data(), bps, model_at(s));
        break;
      case 7: {  // bytes of the first FAT copy, mirrored into the others at write-back
        // Counted within the first copy, and past its first two sectors. The volume needs at least
        // three sectors per FAT for this range to be valid.
        const uint32_t fs = vol->reserved + pick(2, vol->sectors_per_fat - 1);
        // An offset of at most bps - 8 and a length of at most 8 keep the write inside one sector.
        const uint32_t off = pick(0, bps - 8), len = pick(1, 8);
        ASSERT_EQ(pf_fat_write_bytes(vol, buf.data(), fs, off, len), 0);
        // The model changes all copies at once although the card gets them only at write-back.
        // That is sound because the image is compared only after a flush.
        for (uint32_t j = 0; j < vol->num_fats; ++j)
          std::copy_n(buf.data(), len, model_at(fs + j * vol->sectors_per_fat) + off);
        break;
      }
      case 8:
        // Flushing at random moments, for everything or for one owner, must not change any
        // contents, so the model stays as it is.
        ASSERT_EQ(pick(0, 1) ? pf_cache_flush(vol) : pf_cache_flush_owner(vol, vol->owner), 0);
        break;
      case 9:
        // Only a quarter of these steps, about one step in 40 overall, toggle the mode, which
        // leaves long stretches both with and without write-through.
        if (pick(0, 3) == 0) {
          if (vol->cache_mode & PF_CACHE_WT_ALL)
            pf_cache_write_through_off(vol);
          else
            ASSERT_EQ(pf_cache_write_through_on(vol), 0);
        }
        break;
    }
  }
  ASSERT_EQ(pf_cache_flush(vol), 0);
  EXPECT_TRUE(image_bytes() == model);
  ASSERT_EQ(pf_unmount_core('D', 0), 0);
  // The flush has already written everything, so the unmount must not alter a byte.
  EXPECT_TRUE(image_bytes() == model);
}

// The FAT32 sizes keep the cluster count above the FAT16 range: 40 MiB in 512-byte clusters is
// 81920 and 300 MiB in 4096-byte clusters is 76800, before the FATs take their share.
INSTANTIATE_TEST_SUITE_P(Volumes, FsCacheModel,
                         ::testing::Values(ModelCase{"-F 16 -s 4", 16, 512},
                                           ModelCase{"-F 12 -s 2", 2, 512},
                                           ModelCase{"-F 32 -s 1", 40, 512},
                                           ModelCase{"-F 32 -S 4096 -s 1", 300, 4096}),
                         [](const ::testing::TestParamInfo<ModelCase>& i) {
                           return "case" + std::to_string(i.index);
                         });

TEST_F(FsCache, FatWritesAreMirroredIntoTheSecondCopy) {
  const std::string img = card("mirror.img", "-F 16 -s 4", 16);
  // 20000 bytes fill ten 2048-byte clusters, so the first FAT sector holds a real chain that the
  // second copy has to match.
  must("head -c 20000 /dev/urandom > " + dir.file("f.bin") + " && MTOOLS_SKIP_CHECK=1 mcopy -i '" +
       img + "' " + dir.file("f.bin") + " ::F.BIN");
  mount(img);
  // Spoil the second FAT copy on the card behind the library's back.
  const uint32_t fat2 = vol->reserved + vol->sectors_per_fat;
  write_bytes(img, uint64_t{fat2} * 512, std::vector<uint8_t>(512, 0xAB));
  // Makes sure fsck notices the damage, since otherwise its silence at the end would prove
  // nothing.
  EXPECT_NE(fsck(img).messages, "");
  // Rewrite the first FAT sector unchanged and mark a free cluster bad.
  uint8_t sector[512];
  ASSERT_EQ(pf_fat_read_bytes(vol, sector, vol->reserved, 0, 512), 0);
  ASSERT_EQ(pf_fat_write_bytes(vol, sector, vol->reserved, 0, 512), 0);
  // The entry of cluster 200 lies at byte 400, in the same first FAT sector whose second copy was
  // spoiled.
  ASSERT_EQ(pf_fat_put_raw(vol, 200, 0xFFF7), 0);
  uint32_t v = 0;
  ASSERT_EQ(pf_fat_get_raw(vol, 200, &v), 0);
  EXPECT_EQ(v, 0xFFF7u);
  ASSERT_EQ(pf_unmount_core('D', 0), 0);
  const Fsck f = fsck(img);
  EXPECT_EQ(f.messages, "");
  EXPECT_EQ(read_bytes(img, uint64_t{vol->reserved} * 512, vol->sectors_per_fat * 512),
            read_bytes(img, uint64_t{fat2} * 512, vol->sectors_per_fat * 512));
}

TEST_F(FsCache, Fat12EntriesStraddleSectors) {
  const std::string img = card("f12.img", "-F 12 -s 1", 2);
  mount(img);
  // Cluster 341 sits at byte 511: its entry spans the first two FAT sectors.
  ASSERT_EQ(pf_fat_put_raw(vol, 341, 0xABC), 0);
  // Entry 340 starts at byte 510 and shares byte 511 with entry 341, so each write must keep the
  // other's half. With 0x123 and 0xABC, bytes 510 to 512 become 0x23, 0xC1 and 0xAB.
  ASSERT_EQ(pf_fat_put_raw(vol, 340, 0x123), 0);
  ASSERT_EQ(pf_fat_put_raw(vol, 342, 0x456), 0);
  uint32_t v = 0;
  ASSERT_EQ(pf_fat_get_raw(vol, 341, &v), 0);
  EXPECT_EQ(v, 0xABCu);
  ASSERT_EQ(pf_fat_get_raw(vol, 340, &v), 0);
  EXPECT_EQ(v, 0x123u);
  ASSERT_EQ(pf_fat_get_raw(vol, 342, &v), 0);
  EXPECT_EQ(v, 0x456u);
  // Cluster numbers start at 2, so clusters + 1 is the last valid one and this is the first beyond
  // it.
  EXPECT_EQ(pf_fat_get_raw(vol, vol->clusters + 2, &v), PF_E_CLUSTER);
  // 0x1000 needs 13 bits and an entry has 12. It is refused, not cut down to 0.
  EXPECT_EQ(pf_fat_put_raw(vol, 5, 0x1000), PF_E_RANGE);
  // The entries belong to no file, so they are freed again before fsck looks for lost clusters.
  ASSERT_EQ(pf_fat_put_raw(vol, 340, 0), 0);
  ASSERT_EQ(pf_fat_put_raw(vol, 341, 0), 0);
  ASSERT_EQ(pf_fat_put_raw(vol, 342, 0), 0);
  ASSERT_EQ(pf_unmount_core('D', 0), 0);
  EXPECT_EQ(fsck(img).messages, "");
}

TEST_F(FsCache, ReadErrorInvalidatesThePage) {
  mount(card("err.img", "-F 16 -s 4", 16));
  const uint32_t s = vol->first_data_sector + 20;
  // Reads of sector s fail once with driver code 5, and the next attempt gets through.
  disk->faults.push_back(Fault{true, s, s + 1, 5, 1});
  uint8_t buf[100];
  uint32_t done = 0;
  EXPECT_EQ(pf_data_read_part(vol, buf, s, 0, 100, &done, 0), PF_E_DRIVER);
  // The page must not stay findable after the failed read, or the next call would take its
  // contents for the sector.
  EXPECT_EQ(pf_data_find(vol, s), nullptr);
  const uint32_t reads = disk->reads;
  ASSERT_EQ(pf_data_read_part(vol, buf, s, 0, 100, &done, 0), 0);
  // Exactly one more disk read: the second call went to the card and not to a leftover page.
  EXPECT_EQ(disk->reads, reads + 1);
  EXPECT_NE(pf_data_find(vol, s), nullptr);
  // A failed write-back keeps the page dirty; the flush reports it and a later one succeeds.
  ASSERT_EQ(pf_data_write_part(vol, buf, s, 0, 10, &done, 0, 0), 0);
  disk->faults.push_back(Fault{false, s, s + 1, 6, 1});
  EXPECT_EQ(pf_cache_flush(vol), PF_E_DRIVER);
  EXPECT_EQ(pf_last_driver_error('D'), 6);
  EXPECT_EQ(pf_cache_flush(vol), 0);
  // A forced unmount completes even when the write-back fails.
  ASSERT_EQ(pf_data_write_part(vol, buf, s, 0, 10, &done, 0, 0), 0);
  // A count of -1 keeps the fault in place, so both unmount attempts below run into it.
  disk->faults.push_back(Fault{false, s, s + 1, 6, -1});
  EXPECT_EQ(pf_unmount_core('D', 0), PF_E_DRIVER);
  // Without force the volume stays mounted, so the dirty data can still be written later.
  EXPECT_TRUE(vol->flags & PF_VOL_MOUNTED);
  // The forced unmount answers 1, neither 0 nor the driver error, and lets the page go.
  EXPECT_EQ(pf_unmount_core('D', 1), 1);
  EXPECT_FALSE(vol->flags & PF_VOL_MOUNTED);
}

TEST_F(FsCache, CardRemovedAndAnotherInserted) {
  const std::string a = card("a.img", "-F 16 -s 4 -n CARD_A", 16);
  const std::string b = card("b.img", "-F 32 -s 1 -n CARD_B", 40);
  must("echo one > " + dir.file("one.txt") + " && MTOOLS_SKIP_CHECK=1 mcopy -i '" + a + "' " +
       dir.file("one.txt") + " ::ONE.TXT");
  must("echo two > " + dir.file("two.txt") + " && MTOOLS_SKIP_CHECK=1 mcopy -i '" + b + "' " +
       dir.file("two.txt") + " ::TWO.TXT");
  mount(a);
  const std::vector<uint8_t> a_before = image_bytes();
  uint8_t entry[32];
  uint32_t done = 0;
  // The label given with -n takes the first 32-byte root entry, so the file is the second one, at
  // byte 32.
  ASSERT_EQ(pf_data_read_part(vol, entry, vol->root_start, 32, 32, &done, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry), 11), "ONE     TXT");
  // A dirty page of card A, never flushed.
  const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(pf_data_write_part(vol, junk, vol->first_data_sector + 3, 0, 8, &done, 0, 0), 0);
  disk->eject();
  EXPECT_EQ(pf_check_read(vol), PF_E_NOTMOUNTED);
  EXPECT_EQ(pf_data_find(vol, vol->first_data_sector + 3), nullptr);
  // Asked again with the slot still empty, the answer stays the same.
  EXPECT_EQ(pf_check_read(vol), PF_E_NOTMOUNTED);
  const std::vector<uint8_t> b_before = read_bytes(b, 0, 40u << 20);
  disk->insert(b);
  // The check that noticed the removal also mounts the new card, without another attach. The FAT
  // type below shows that the geometry was replaced too.
  ASSERT_EQ(pf_check_read(vol), 0);
  EXPECT_EQ(vol->fat_type, PF_FAT32);
  ASSERT_EQ(pf_data_read_part(vol, entry, vol->root_start, 32, 32, &done, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry), 11), "TWO     TXT");
  ASSERT_EQ(pf_unmount_core('D', 0), 0);
  // Neither card saw the dropped page.
  EXPECT_TRUE(read_bytes(a, 0, 16u << 20) == a_before);
  // Equality also means that mounting, reading and unmounting card B left no trace on it.
  EXPECT_TRUE(read_bytes(b, 0, 40u << 20) == b_before);
  EXPECT_EQ(fsck(b).messages, "");
}

TEST_F(FsCache, PlacementRules) {
  mount(card("p32.img", "-F 32 -s 1", 40));
  PF_BUF* page = nullptr;
  int found = 0;
  // Sector 2 lies in the reserved area, which the data ring does not take. The FSInfo sector is
  // the exception, on a page of its own with a single sector.
  EXPECT_EQ(pf_get_page(vol, PF_RING_DATA, 2, &page, &found), PF_E_NOSECTOR);
  ASSERT_EQ(pf_data_fetch(vol, vol->fsinfo_sector, &page, 0), 0);
  EXPECT_EQ(page->count, 1u);
  EXPECT_EQ(page->first, vol->fsinfo_sector);
  // PF_NO_SECTOR asks for a scratch page, which the data ring lends out below but the FAT ring
  // refuses.
  EXPECT_EQ(pf_get_page(vol, PF_RING_FAT, PF_NO_SECTOR, &page, &found), PF_E_NOSECTOR);
  // Data pages are aligned to the page size from the first data sector.
  ASSERT_EQ(pf_data_fetch(vol, vol->first_data_sector + 6, &page, 0), 0);
  // Offset 6 rounds down to 4, so the page holds data sectors 4 to 7.
  EXPECT_EQ(page->first, vol->first_data_sector + 4);
  EXPECT_EQ(page->count, 4u);
  // Every page lent out as scratch: no page is left.
  reset_all();
  mount(card("p16.img", "-F 16 -s 4", 16));
  PF_BUF* s1 = nullptr;
  PF_BUF* s2 = nullptr;
  ASSERT_EQ(pf_data_get_page(vol, PF_NO_SECTOR, &s1), 0);
  ASSERT_EQ(pf_get_page(vol, PF_RING_DATA, PF_NO_SECTOR, &s2, &found), 0);
  std::vector<PF_BUF*> lent{s1, s2};
  // Two pages are lent already, and these four make up all six data pages.
  for (int i = 2; i < 6; ++i) {
    PF_BUF* s = nullptr;
    ASSERT_EQ(pf_data_get_page(vol, PF_NO_SECTOR, &s), 0);
    lent.push_back(s);
  }
  // With no page free the fetch fails instead of taking a lent one back. Releasing them makes the
  // same fetch succeed.
  EXPECT_EQ(pf_data_fetch(vol, vol->first_data_sector, &page, 0), PF_E_NOCACHE);
  for (PF_BUF* s : lent) pf_data_release(vol, s);
  ASSERT_EQ(pf_data_fetch(vol, vol->first_data_sector, &page, 0), 0);
  // Below the data area of FAT16 a page ends at the first data sector.
  const uint32_t last_root = vol->first_data_sector - 1;
  ASSERT_EQ(pf_data_fetch(vol, last_root, &page, 0), 0);
  // Before the data area pages align to sector 0 of the volume, not to the first data sector. If
  // data began at sector 67, the page of sector 66 would start at 64 and hold three sectors.
  EXPECT_EQ(page->first, last_root - last_root % 4);
  EXPECT_EQ(page->first + page->count, vol->first_data_sector);
}

TEST_F(FsCache, ShortLastPageAndWriteThrough) {
  // 16 MiB plus 3 sectors: the last data page runs past the end of the volume.
  const std::string img = dir.file("odd.img");
  make_sparse(img, (16u << 20) + 3 * 512);
  must("mkfs.fat --invariant -F 16 -s 1 '" + img + "'");
  mount(img);
  uint8_t buf[64];
  uint32_t done = 0;
  // The last sector must be readable even where a full page from its start would not fit on the
  // volume.
  ASSERT_EQ(pf_data_read_part(vol, buf, vol->total_sectors - 1, 0, 64, &done, 0), 0);
  const uint32_t s = vol->first_data_sector + 40;
  // Write-through of FAT pages only: a data page stays in the cache.
  vol->cache_mode |= PF_CACHE_WT_FAT;
  const uint8_t data[4] = {9, 8, 7, 6};
  ASSERT_EQ(pf_data_write_part(vol, data, s, 0, 4, &done, 0, 0), 0);
  EXPECT_NE(read_bytes(img, uint64_t{s} * 512, 4), std::vector<uint8_t>(data, data + 4));
  ASSERT_EQ(pf_fat_write_bytes(vol, data, vol->reserved + 3, 0, 4), 0);
  EXPECT_EQ(read_bytes(img, (vol->reserved + 3ull) * 512, 4),
            std::vector<uint8_t>(data, data + 4));
  ASSERT_EQ(pf_cache_write_through_on(vol), 0);
  // Turning write-through on also writes back what was dirty before: the data page that was only
  // in the cache a moment ago is now on the card.
  EXPECT_EQ(read_bytes(img, uint64_t{s} * 512, 4), std::vector<uint8_t>(data, data + 4));
  const uint8_t more[4] = {1, 1, 1, 1};
  ASSERT_EQ(pf_data_write_part(vol, more, s + 1, 0, 4, &done, 0, 0), 0);
  EXPECT_EQ(read_bytes(img, uint64_t{s + 1} * 512, 4), std::vector<uint8_t>(more, more + 4));
}

TEST_F(FsCache, DirectReadSeesDirtyPagesAndPartialFetchReadsLess) {
  // Pages of 8 sectors match the clusters of 8, so both start at the same sectors of the data
  // area.
  mount(card("d.img", "-F 16 -s 8", 16), 512, 8, 32, 2, 8);
  const uint32_t s = vol->first_data_sector + 16;
  const uint8_t mark[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  uint32_t done = 0;
  ASSERT_EQ(pf_data_write_part(vol, mark, s + 1, 0, 4, &done, 0, 0), 0);
  std::vector<uint8_t> buf(3 * 512);
  // Only the middle one of the three sectors is dirty in the cache, so the mark must turn up at
  // byte 512 of the buffer.
  ASSERT_EQ(pf_read_direct(vol, buf.data(), s, 3, &done), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 512, buf.begin() + 516),
            std::vector<uint8_t>(mark, mark + 4));
  // A partial write at the first sector of a page that ends within its cluster reads nothing.
  const uint64_t before = disk->units_read;
  const uint32_t t = vol->first_data_sector + 40;  // page and cluster of 8 sectors both start here
  // The last argument, 1 here and 0 in the other tests, allows the page to be filled only in part.
  ASSERT_EQ(pf_data_write_part(vol, mark, t, 0, 4, &done, 0, 1), 0);
  EXPECT_EQ(disk->units_read, before);
  // Any other sector of it reads the sectors before the target.
  ASSERT_EQ(pf_data_write_part(vol, mark, t + 8 + 5, 0, 4, &done, 0, 1), 0);
  EXPECT_EQ(disk->units_read, before + 5);
  uint32_t fr, fw, dr, dw;
  pf_cache_stats(vol, &fr, &fw, &dr, &dw);
  EXPECT_GT(dr, 0u);
  pf_cache_stats_reset(vol);
  pf_cache_stats(vol, &fr, &fw, &dr, &dw);
  EXPECT_EQ(fr + fw + dr + dw, 0u);
}

}  // namespace
