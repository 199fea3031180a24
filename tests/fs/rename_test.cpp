// Rename and move, attributes, time stamps, status and the current directory.
#include "card.h"

namespace {

using namespace fstest;

class FsRename : public CardTest {
 public:
  int32_t ren(const char* a, const char* b) { return pf_rename_core(&Path(a), &Path(b), 0); }
  int32_t mov(const char* a, const char* b) { return pf_rename_core(&Path(a), &Path(b), 1); }
  bool exists(const char* p) {
    PF_DIRENT e{};
    return pf_find_entry(&e, vol, &Path(p)) == 0;
  }
  // fsck.fat and mdir after every step.
  void judged(const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(fsck_messages(), "");
    mtools("mdir -/ ::");
  }
};

TEST_F(FsRename, RenameAndMoveTable) {
  make(16, 32);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\DIR"), nullptr), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\D1"), nullptr), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\D2"), nullptr), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\D1\\SUB"), nullptr), 0);
  const auto data = pattern(7000, 3);
  ASSERT_EQ(put("D:\\DIR\\Readme.txt", data), 0);
  ASSERT_EQ(put("D:\\X.TXT", pattern(10, 4)), 0);
  ASSERT_EQ(put("D:\\D1\\F", pattern(20, 5)), 0);

  // A case change: the long name goes, the entry keeps its short name.
  ASSERT_EQ(ren("D:\\DIR\\Readme.txt", "D:\\DIR\\README.TXT"), 0);
  PF_DIRENT e{};
  ASSERT_EQ(pf_find_entry(&e, vol, &Path("D:\\DIR\\README.TXT")), 0);
  EXPECT_EQ(e.lfn_count, 0);
  EXPECT_EQ(e.long_name[0], 0);
  judged("case change to the short name");
  ASSERT_EQ(ren("D:\\DIR\\README.TXT", "D:\\DIR\\readme.txt"), 0);
  ASSERT_EQ(pf_find_entry(&e, vol, &Path("D:\\DIR\\readme.txt")), 0);
  EXPECT_STREQ(e.short_name, "README.TXT");
  EXPECT_EQ(mcopy("/DIR/readme.txt"), data);
  EXPECT_NE(mtools("mdir -/ ::/DIR").find("readme.txt"), std::string::npos);
  judged("case change to a long name");

  // A short name reused in place: same directory, no long names.
  PF_DIRENT x{};
  ASSERT_EQ(pf_find_entry(&x, vol, &Path("D:\\X.TXT")), 0);
  ASSERT_EQ(ren("D:\\X.TXT", "D:\\Y.TXT"), 0);
  PF_DIRENT y{};
  ASSERT_EQ(pf_find_entry(&y, vol, &Path("D:\\Y.TXT")), 0);
  EXPECT_EQ(y.sector, x.sector);
  EXPECT_EQ(y.offset, x.offset);
  EXPECT_EQ(ren("D:\\Y.TXT", "D:\\Y.TXT"), PF_E_EXISTS);
  EXPECT_EQ(mov("D:\\Y.TXT", "D:\\Y.TXT"), 0);
  EXPECT_EQ(ren("D:\\Y.TXT", "D:\\DIR"), PF_E_EXISTS);
  judged("in place");

  // Rename is one directory; move goes anywhere.
  EXPECT_EQ(ren("D:\\D1\\F", "D:\\D2\\F"), PF_E_OTHERDIR);
  ASSERT_EQ(mov("D:\\D1\\F", "D:\\D2\\F"), 0);
  EXPECT_FALSE(exists("D:\\D1\\F"));
  EXPECT_EQ(mcopy("/D2/F"), pattern(20, 5));
  judged("file moved");

  // A directory moved: its ".." follows the new parent (0 under the root).
  PF_DIRENT sub{}, d2{};
  ASSERT_EQ(pf_find_entry(&d2, vol, &Path("D:\\D2")), 0);
  ASSERT_EQ(mov("D:\\D1\\SUB", "D:\\D2\\Moved Sub"), 0);
  ASSERT_EQ(pf_find_entry(&sub, vol, &Path("D:\\D2\\Moved Sub\\..")), 0);
  EXPECT_EQ(sub.start_cluster, d2.start_cluster);
  judged("directory moved");
  ASSERT_EQ(mov("D:\\D2\\Moved Sub", "D:\\Top"), 0);
  ASSERT_EQ(pf_find_entry(&sub, vol, &Path("D:\\Top\\..")), 0);
  EXPECT_EQ(sub.start_cluster, 1u);
  judged("directory moved to the root");

  // Into its own subtree: refused.
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\Top\\In"), nullptr), 0);
  EXPECT_EQ(mov("D:\\Top", "D:\\Top\\In\\Top"), PF_E_ARG);
  EXPECT_EQ(mov("D:\\Top", "D:\\Top\\Top"), PF_E_ARG);
  EXPECT_EQ(ren("D:\\Top", "D:\\.."), PF_E_EOF);
  // A file open inside: refused, and the open file itself too.
  ASSERT_EQ(put("D:\\Top\\In\\open.bin", pattern(100, 6)), 0);
  PF_HANDLE* h = open("D:\\Top\\In\\open.bin", "r");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(mov("D:\\Top", "D:\\DIR\\Top"), PF_E_OPEN);
  EXPECT_EQ(ren("D:\\Top\\In\\open.bin", "D:\\Top\\In\\x.bin"), PF_E_OPEN);
  ASSERT_EQ(pf_close_core(h), 0);
  ASSERT_EQ(mov("D:\\Top", "D:\\DIR\\Top"), 0);
  EXPECT_EQ(mcopy("/DIR/Top/In/open.bin"), pattern(100, 6));
  // The current directory inside: refused.
  ASSERT_EQ(pf_chdir_core(&Path("D:\\DIR\\Top\\In")), 0);
  EXPECT_EQ(mov("D:\\DIR\\Top", "D:\\Top"), PF_E_EOF);
  ASSERT_EQ(pf_chdir_core(&Path("D:\\")), 0);
  // A read-only entry, another volume, a missing entry.
  ASSERT_EQ(pf_attrib_core(&Path("D:\\Y.TXT"), 0x01 | 0x2000), 0);
  EXPECT_EQ(ren("D:\\Y.TXT", "D:\\Z.TXT"), PF_E_RDONLY);
  EXPECT_EQ(ren("D:\\Y.TXT", "E:\\Z.TXT"), PF_E_OTHERVOL);
  EXPECT_EQ(ren("D:\\NONE", "D:\\Z.TXT"), PF_E_NOTFOUND);
  judged("refusals");
}

// Sector reads of `from`..`to` fail.
void fail_reads(ImgDisk* d, uint32_t from, uint32_t to) {
  d->faults.push_back(Fault{true, from, to, 5, -1});
}

TEST_F(FsRename, FailureInTheFreeSlotSearchKeepsTheFile) {
  make(16, 32);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\SUB"), nullptr), 0);
  const auto data = pattern(9000, 8);
  ASSERT_EQ(put("D:\\A Long Name.bin", data), 0);
  const uint32_t before = free_clusters();
  PF_DIRENT sub{};
  ASSERT_EQ(pf_find_entry(&sub, vol, &Path("D:\\SUB")), 0);
  flush();
  pf_cache_invalidate(vol);
  const uint32_t s = vol->first_data_sector + ((sub.start_cluster - 2) << vol->cluster_shift);
  fail_reads(disk, s, s + vol->sectors_per_cluster);
  EXPECT_EQ(mov("D:\\A Long Name.bin", "D:\\SUB\\A Long Name.bin"), PF_E_DRIVER);
  disk->faults.clear();
  EXPECT_EQ(get("D:\\A Long Name.bin"), data);
  EXPECT_EQ(free_clusters(), before);
  EXPECT_EQ(mcopy("/A Long Name.bin"), data);
  EXPECT_EQ(fsck_messages(), "");
  // And with the way clear, the move goes through.
  ASSERT_EQ(mov("D:\\A Long Name.bin", "D:\\SUB\\A Long Name.bin"), 0);
  EXPECT_EQ(mcopy("/SUB/A Long Name.bin"), data);
  EXPECT_EQ(fsck_messages(), "");
}

TEST_F(FsRename, DotDotCycleEndsWithAnError) {
  make(16, 32);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\A"), nullptr), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\A\\B"), nullptr), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\C"), nullptr), 0);
  PF_DIRENT a{}, b{};
  ASSERT_EQ(pf_find_entry(&a, vol, &Path("D:\\A")), 0);
  ASSERT_EQ(pf_find_entry(&b, vol, &Path("D:\\A\\B")), 0);
  flush();
  // A's ".." made to point at B: B -> A -> B -> ...
  const uint64_t dotdot =
      (uint64_t{vol->first_data_sector} + ((a.start_cluster - 2) << vol->cluster_shift)) * 512 + 32;
  write_bytes(img, dotdot + 26,
              {static_cast<uint8_t>(b.start_cluster), static_cast<uint8_t>(b.start_cluster >> 8)});
  pf_cache_invalidate(vol);
  int inside = 0;
  EXPECT_EQ(pf_is_ancestor(vol, b.start_cluster, 12345, &inside), PF_E_NOTFAT);
  EXPECT_EQ(mov("D:\\C", "D:\\A\\B\\C"), PF_E_NOTFAT);
}

// Two entries on one chain as a move cut short leaves them, on a card whose FAT[1] says clean
// (a mount that could not settle them): a delete of either frees nothing the other holds. Once
// FAT[1] says unclean, the next mount keeps the new name alone and fsck.fat finds nothing.
TEST_F(FsRename, AChainWithTwoNamesOutlivesTheDeleteOfOneAndTheMountKeepsTheNewName) {
  make(16, 16, "-s 1");
  const auto data = pattern(5000, 9);
  ASSERT_EQ(put("D:\\OLD.BIN", data), 0);
  PF_DIRENT e{};
  ASSERT_EQ(pf_find_entry(&e, vol, &Path("D:\\OLD.BIN")), 0);
  const uint32_t before = free_clusters();
  flush();
  // The old entry marked leaving; a copy of it beside, named NEW.BIN and marked arriving.
  const uint64_t at = uint64_t{e.sector} * 512 + e.offset;
  auto entry = read_bytes(img, at, 32);
  entry[12] = PF_CASE_LEAVING;
  write_bytes(img, at, entry);
  std::copy_n("NEW     ", 8, entry.begin());
  entry[12] = PF_CASE_ARRIVING;
  write_bytes(img, at + 32, entry);
  auto remount = [&] {
    reset_all();
    disk = new_disk();
    ASSERT_EQ(disk->open(), 0);
    attach(img);
  };
  remount();
  EXPECT_EQ(get("D:\\NEW.BIN"), data);
  ASSERT_EQ(pf_remove_core(&Path("D:\\OLD.BIN")), 0);
  EXPECT_EQ(free_clusters(), before);
  ASSERT_EQ(put("D:\\LATER.BIN", pattern(9000, 10)), 0);
  EXPECT_EQ(get("D:\\NEW.BIN"), data);
  // FAT[1]'s clean bit cleared (FAT16: bit 15 of the entry at byte 2 of each FAT).
  flush();
  for (uint32_t k = 0; k < vol->num_fats; ++k)
    write_bytes(img, (uint64_t{vol->reserved} + k * vol->sectors_per_fat) * 512 + 3, {0x7F});
  remount();
  PF_DIRENT kept{};
  ASSERT_EQ(pf_find_entry(&kept, vol, &Path("D:\\NEW.BIN")), 0);
  EXPECT_EQ(kept.case_byte, 0);
  EXPECT_EQ(mcopy("/NEW.BIN"), data);
  EXPECT_EQ(fsck_messages(), "");
}

TEST_F(FsRename, AttributesTimesStatusAndCurrentDirectory) {
  make(16, 32);
  ASSERT_EQ(put("D:\\f.txt", pattern(123, 1)), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\dir"), nullptr), 0);
  PF_STAT st{};
  ASSERT_EQ(pf_stat_core(&Path("D:\\f.txt"), &st), 0);
  EXPECT_EQ(st.size, 123u);
  EXPECT_EQ(st.attr, 0x20);
  ASSERT_EQ(pf_stat_core(&Path("D:\\"), &st), 0);
  EXPECT_EQ(st.attr, 0x10);
  EXPECT_EQ(st.wdate, 0);
  // Attribute words.
  EXPECT_EQ(pf_attrib_core(&Path("D:\\f.txt"), 0x01 | 0x2000), 0);
  ASSERT_EQ(pf_stat_core(&Path("D:\\f.txt"), &st), 0);
  EXPECT_EQ(st.attr, 0x21);
  EXPECT_EQ(pf_attrib_core(&Path("D:\\f.txt"), 0x01 | 0x4000), 0);
  ASSERT_EQ(pf_stat_core(&Path("D:\\f.txt"), &st), 0);
  EXPECT_EQ(st.attr, 0x20);
  EXPECT_EQ(pf_attrib_core(&Path("D:\\f.txt"), 0x40), 0);
  ASSERT_EQ(pf_stat_core(&Path("D:\\f.txt"), &st), 0);
  EXPECT_EQ(st.attr, 0x40);
  for (uint32_t bad : {0u, 0x80u, 0x08u, 0x10u, 0x41u})
    EXPECT_EQ(pf_attrib_core(&Path("D:\\f.txt"), bad), PF_E_ARG) << bad;
  EXPECT_EQ(pf_attrib_core(&Path("D:\\dir"), 0x02), PF_E_ARG);
  EXPECT_EQ(pf_attribdir_core(&Path("D:\\f.txt"), 0x02), PF_E_ARG);
  EXPECT_EQ(pf_attribdir_core(&Path("D:\\dir"), 0x02), 0);
  EXPECT_NE(mtools("mattrib ::/dir").find("H"), std::string::npos);
  // Time stamps: 0xFFFF keeps a field; 1979 is refused.
  PF_TIMES t;
  pf_memset(&t, 0xFF, sizeof t);
  t.w_year = 2020, t.w_month = 2, t.w_day = 29, t.w_hour = 13, t.w_minute = 14, t.w_second = 16;
  ASSERT_EQ(pf_set_times_core(&Path("D:\\f.txt"), &t), 0);
  PF_TIMES back{};
  ASSERT_EQ(pf_get_times_core(&Path("D:\\f.txt"), &back), 0);
  EXPECT_EQ(back.w_year, 2020);
  EXPECT_EQ(back.w_day, 29);
  EXPECT_EQ(back.w_second, 16);
  EXPECT_EQ(back.c_year, 1980);
  t.c_year = 1979;
  EXPECT_EQ(pf_set_times_core(&Path("D:\\f.txt"), &t), PF_E_ARG);
  EXPECT_NE(mtools("mdir ::/f.txt").find("2020-02-29"), std::string::npos);
  // Current directory: a bare drive keeps it; a separator selects the root.
  ASSERT_EQ(pf_chdir_core(&Path("D:\\dir")), 0);
  ASSERT_EQ(put("inside.txt", pattern(3, 1)), 0);
  EXPECT_EQ(mcopy("/dir/inside.txt"), pattern(3, 1));
  const uint32_t here = vol->cwd.start_cluster;
  ASSERT_EQ(pf_chdir_core(&Path("D:")), 0);
  EXPECT_EQ(vol->cwd.start_cluster, here);
  EXPECT_EQ(pf_chdir_core(&Path("D:\\f.txt")), PF_E_NOTDIR);
  ASSERT_EQ(pf_chdir_core(&Path("D:\\")), 0);
  EXPECT_EQ(vol->cwd.start_cluster, 1u);
  EXPECT_EQ(fsck_messages(), "");
}

}  // namespace
