// Volume operations: label, device information, buffering, configuration, FSInfo and sync.
#include "card.h"

namespace {

using namespace fstest;

class FsVolOps : public CardTest {};

TEST_F(FsVolOps, LabelSetReadAndRemoved) {
  for (int fat : {16, 32}) {
    SCOPED_TRACE(fat);
    make(fat, fat == 32 ? 64 : 32, fat == 32 ? "-s 1" : "");
    PF_LABEL_INFO li{};
    EXPECT_EQ(pf_getvol_core('D', &li), PF_E_NOTFOUND);  // freshly formatted
    EXPECT_EQ(pf_setvol_core('D', &Path("")), PF_E_LETTER);
    EXPECT_EQ(pf_setvol_core('D', &Path("ABCDEFGHIJKL")), PF_E_LETTER);
    ASSERT_EQ(pf_setvol_core('D', &Path("data")), 0);
    ASSERT_EQ(pf_getvol_core('D', &li), 0);
    EXPECT_STREQ(li.name, "DATA       ");
    EXPECT_EQ(li.attr, 0x08);
    flush();
    EXPECT_EQ(must("fatlabel '" + img + "'"), "DATA\n");
    EXPECT_NE(mtools("mlabel -s ::").find("DATA"), std::string::npos);
    const auto boot = read_bytes(img, fat == 32 ? 71 : 43, 11);
    EXPECT_EQ(std::string(boot.begin(), boot.end()), "DATA       ");
    ASSERT_EQ(pf_setvol_core('D', &Path("CARD2")), 0);  // the entry is reused
    EXPECT_EQ(must("fatlabel '" + img + "'"), "CARD2\n");
    EXPECT_EQ(fsck_messages(), "");
    ASSERT_EQ(pf_remove_label('D'), 0);
    EXPECT_EQ(pf_getvol_core('D', &li), PF_E_NOTFOUND);
    EXPECT_EQ(pf_remove_label('D'), PF_E_NOTFOUND);
    flush();
    EXPECT_NE(mtools("mlabel -s ::").find("has no label"), std::string::npos);
    EXPECT_EQ(fsck_messages(), "");
    reset_all();
    disk = new_disk();
    ASSERT_EQ(disk->open(), 0);
  }
}

TEST_F(FsVolOps, FsinfoCountEqualsFsckAfterSync) {
  make(32, 64, "-s 1");
  ASSERT_EQ(pf_setupfsi_core('D', 5), 0);  // read FSInfo, keep it up to date
  for (int i = 0; i < 20; ++i) {
    const std::string p = "D:\\f" + std::to_string(i);
    ASSERT_EQ(put(p.c_str(), pattern(size_t(1000) * (i + 1), i)), 0);
  }
  ASSERT_EQ(pf_remove_core(&Path("D:\\f3")), 0);
  ASSERT_EQ(pf_sync_core('D', 0), 0);
  const Fsck f = fsck(img);
  EXPECT_EQ(f.messages, "");
  const auto fsi = read_bytes(img, uint64_t{vol->fsinfo_sector} * 512 + 488, 4);
  EXPECT_EQ(get_le32(fsi.data()), f.free());
  PF_DEVINFO dev{};
  ASSERT_EQ(pf_getdev_core('D', &dev), 0);
  EXPECT_EQ(dev.free_clusters, f.free());
  EXPECT_EQ(dev.clusters, vol->clusters);
  // Refusals.
  EXPECT_EQ(pf_setupfsi_core('D', 3), PF_E_ARG);
  EXPECT_EQ(pf_setupfsi_core('D', 16), PF_E_ARG);
  EXPECT_EQ(pf_sync_core('D', 2), PF_E_ARG);
  // Mode 1 leaves no page valid.
  ASSERT_EQ(pf_sync_core('D', 1), 0);
  int valid = 0;
  for (PF_BUF* p : {vol->fat_head, vol->data_head}) {
    PF_BUF* q = p;
    do {
      valid += (q->flags & PF_BUF_VALID) ? 1 : 0;
      q = q->next;
    } while (q != p);
  }
  EXPECT_EQ(valid, 0);
}

// A storage layer may count the free clusters on the medium itself, faster than the cache can:
// the first change of a mount, which needs the count, must not leave the FAT pages it changed
// out of that count. After a write or a removal of some MiB (more FAT than the cache holds) the
// count the library reports and the one the FSInfo sector keeps are fsck.fat's.
TEST_F(FsVolOps, AFreeCountTakenOnTheMediumIncludesTheFatPagesHeld) {
  const auto big = pattern(3 << 20, 8);
  const struct {
    const char* name;
    bool remove;  // the first change removes a file written before the mount
  } cases[] = {{"write", false}, {"remove", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(32, 64, "-s 1");
    if (c.remove) {
      ASSERT_EQ(put("D:\\big.bin", big), 0);
      flush();
      reset_all();
      disk = new_disk();
      ASSERT_EQ(disk->open(), 0);
      attach(img);
    }
    MediumFreeCounter counter(*this);
    ASSERT_EQ(c.remove ? pf_remove_core(&Path("D:\\big.bin")) : put("D:\\big.bin", big), 0);
    EXPECT_EQ(counter.calls(), 1u);
    PF_DEVINFO dev{};
    ASSERT_EQ(pf_getdev_core('D', &dev), 0);
    flush();
    const Fsck f = fsck(img);
    EXPECT_EQ(f.messages, "");
    EXPECT_EQ(dev.free_clusters, f.free());
    const auto fsi = read_bytes(img, uint64_t{vol->fsinfo_sector} * 512 + 488, 4);
    EXPECT_EQ(get_le32(fsi.data()), f.free());
    reset_all();
    disk = new_disk();
    ASSERT_EQ(disk->open(), 0);
  }
}

TEST_F(FsVolOps, BufferingAndConfiguration) {
  make(16, 32);
  EXPECT_EQ(pf_setupfsi_core('D', 5), PF_E_NOTFAT32);
  EXPECT_EQ(pf_setbufmode_core('D', 8), PF_E_ARG);
  ASSERT_EQ(pf_setbufmode_core('D', 5), 0);
  EXPECT_EQ(vol->cache_mode & (PF_CACHE_WT_ALL | PF_CACHE_WT_FAT), PF_CACHE_WT_ALL | PF_CACHE_WT_FAT);
  // Write-through: what the library writes is on the card without a flush.
  PF_HANDLE* h = open("D:\\wt.bin", "w");
  ASSERT_NE(h, nullptr);
  const auto d = pattern(3000, 1);
  uint32_t n = 0;
  ASSERT_EQ(pf_write_core(d.data(), 1, 3000, h, &n), 0);
  const std::string out = dir.file("wt.out");
  must("MTOOLS_SKIP_CHECK=1 mcopy -n -o -i '" + img + "' ::/wt.bin '" + out + "'");
  EXPECT_EQ(read_bytes(out, 0, 3000), d);
  ASSERT_EQ(pf_close_core(h), 0);
  ASSERT_EQ(pf_setbufmode_core('D', 2), 0);
  // Configuration: a data cache of one page is refused and changes nothing.
  PF_VOLCFG cfg{2, 0, 0, vol->data_units};
  EXPECT_EQ(pf_setvolcfg_core('D', &cfg), PF_E_ARG);
  cfg = PF_VOLCFG{2, 1 | 4, 0, 8};
  ASSERT_EQ(pf_setvolcfg_core('D', &cfg), 0);
  PF_VOLCFG got{};
  ASSERT_EQ(pf_getvolcfg_core('D', &got), 0);
  EXPECT_EQ(got.flags, 5u);
  EXPECT_EQ(got.data_size, 8u);
  ASSERT_EQ(put("D:\\after.bin", d), 0);
  EXPECT_EQ(get("D:\\after.bin"), d);
  PF_VOLCFG lib{0x10000, 0, 0, 0};
  ASSERT_EQ(pf_setvolcfg_core(-1, &lib), 0);
  ASSERT_EQ(pf_getvolcfg_core(-1, &got), 0);
  EXPECT_EQ(got.mode, 0x10000u);
  lib.mode = 0x30000;
  EXPECT_EQ(pf_setvolcfg_core(-1, &lib), PF_E_ARG);
  lib.mode = 0x20000;
  ASSERT_EQ(pf_setvolcfg_core(-1, &lib), 0);
  EXPECT_EQ(fsck_messages(), "");
}

TEST_F(FsVolOps, FormatThroughTheDriverEmptiesTheVolume) {
  make(16, 32);
  ASSERT_EQ(put("D:\\old.bin", pattern(50000, 1)), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\old dir"), nullptr), 0);
  const uint32_t clusters = vol->clusters;
  ASSERT_EQ(pf_format_volume('D', 0), 0);
  PF_DIRENT e{};
  EXPECT_EQ(pf_find_entry(&e, vol, &Path("D:\\old.bin")), PF_E_NOTFOUND);
  EXPECT_EQ(free_clusters(), clusters);
  EXPECT_EQ(fsck_messages(), "");
  ASSERT_EQ(put("D:\\new.bin", pattern(3000, 2)), 0);
  EXPECT_EQ(mcopy("/new.bin"), pattern(3000, 2));
}

TEST_F(FsVolOps, VolumeLinkPoolServesEveryOpenFile) {
  make(16, 32);
  const auto data = pattern(200000, 4);
  ASSERT_EQ(put("D:\\big.bin", data), 0);
  std::vector<uint32_t> pool(10 * 16);
  PF_VOLLINK link{pool.data(), 16, 7};
  ASSERT_EQ(pf_set_volume_link('D', 1, &link), 0);
  PF_HANDLE* h = open("D:\\big.bin", "r");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->fnode->chain.links, pool.data() + (h->fnode - vol->fnodes) * 16);
  std::vector<uint8_t> back(data.size());
  uint32_t n = 0;
  ASSERT_EQ(pf_seek_core(h, 150000, 0), 0);
  ASSERT_EQ(pf_read_core(back.data(), 1, 50000, h, &n), 0);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 50000, data.begin() + 150000));
  EXPECT_GT(h->fnode->chain.links_used, 1u);
  EXPECT_EQ(pf_set_volume_link('D', 0, nullptr), PF_E_OPEN);
  ASSERT_EQ(pf_close_core(h), 0);
  ASSERT_EQ(pf_set_volume_link('D', 0, nullptr), 0);
}

}  // namespace
