// ff_copy, ff_move_any and ff_remove_matching on card images, on the simulated board, judged
// by mtools and fsck.fat; a short write injected in the block driver.
#include <gtest/gtest.h>

#include <set>

#include "card.h"
#include "ff.h"
#include "ffrig.h"
#include "ffuc.h"
#include "ktest.h"

namespace {

using namespace fstest;

// Reduces each line of mdir's bare output to its last path component, so that "::/TMP/KEEP/"
// becomes "KEEP". The result is a set: the order on the card does not matter to the comparisons,
// and an empty directory gives an empty set.
std::set<std::string> listing(const std::string& img, const std::string& dir) {
  std::set<std::string> names;
  const std::string out = mt(img, "mdir -b ::" + dir);
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    // The slash that marks a directory must go before the search for the last slash. Otherwise the
    // part after it would be empty and the directory would be missing from the set.
    if (!line.empty() && line.back() == '/') line.pop_back();
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos) line = line.substr(slash + 1);
    if (!line.empty()) names.insert(line);
  }
  return names;
}

// A card with pictures: three JPEG files (one with a long name), one other file, and a
// directory whose name matches the pattern.
std::string picture_card(const TempDir& dir) {
  const std::string d = make_card(dir, "d.img", 16, 32);
  mt(d, "mmd ::/DCIM");
  mt(d, "mmd ::/DCIM/SUB.JPG");
  mt(d, "mmd ::/PIC");
  // The sizes straddle the copy's 128 KiB chunk (131072 bytes): 150000 takes two chunks, 300000
  // takes three, and a single byte is the smallest copy with data.
  mt_write(d, "/DCIM/IMG0001.JPG", pattern(150000, 1));
  mt_write(d, "/DCIM/IMG0002.JPG", pattern(1, 2));
  mt_write(d, "/DCIM/Holiday Picture.JPG", pattern(300000, 3));
  mt_write(d, "/DCIM/NOTES.TXT", pattern(10, 4));
  mt_write(d, "/DCIM/SUB.JPG/INNER.JPG", pattern(10, 5));
  return d;
}

TEST(FfCopy, WildcardCopyIntoAFolder) {
  TempDir dir;
  const std::string d = picture_card(dir);
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    ASSERT_EQ(ff_setbufmode('D', FF_WRITE_THROUGH), 0);
    // The directory SUB.JPG matches the pattern as well. The listing of /PIC after the run holds
    // three files, so the copy has to pass over it.
    EXPECT_EQ(ff_copy("D:\\DCIM\\*.JPG", "D:\\PIC\\"), 0);
    EXPECT_EQ(ff_copy("D:\\DCIM\\*.PNG", "D:\\PIC\\"), 0) << "nothing matches: nothing to do";
    // One file to another name, and into the current directory.
    EXPECT_EQ(ff_copy("D:\\DCIM\\NOTES.TXT", "D:\\COPY.TXT"), 0);
    // From here "." means /DCIM/SUB.JPG, where NOTES.TXT is looked for after the run.
    ASSERT_EQ(ff_chdir("D:\\DCIM\\SUB.JPG"), 0);
    EXPECT_EQ(ff_copy("D:\\DCIM\\NOTES.TXT", "."), 0);
    // A UTF-16 task copies with UTF-16 names.
    ffuc_set(FFUC_ALWAYS);
    EXPECT_EQ(ff_copy(W(u"D:\\DCIM\\Holiday*"), W(u"D:\\")), 0);
    // The mode has to go back before the next 8-bit name, which would otherwise be read as UTF-16.
    ffuc_set(FFUC_NONE);
    uint32_t src = 0;
    int32_t code = 0;
    ff_get_error(&src, &code);
    EXPECT_EQ(src, 0u) << "no failure recorded";
    EXPECT_EQ(ff_copy("Q:\\*.JPG", "D:\\PIC\\"), -1) << "no such drive";
    ff_get_error(&src, &code);
    EXPECT_EQ(src, FF_SRC_FF);
    EXPECT_EQ(code, -1);
    // mtools and fsck.fat read the image after the run, so what the cache still holds is written
    // out first.
    EXPECT_EQ(ff_sync('D', 0), 0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(fsck_text(d), "");
  EXPECT_EQ(listing(d, "/PIC"),
            (std::set<std::string>{"IMG0001.JPG", "IMG0002.JPG", "Holiday Picture.JPG"}));
  EXPECT_EQ(mt_read(d, "/PIC/IMG0001.JPG"), pattern(150000, 1));
  EXPECT_EQ(mt_read(d, "/PIC/IMG0002.JPG"), pattern(1, 2));
  EXPECT_EQ(mt_read(d, "/PIC/Holiday Picture.JPG"), pattern(300000, 3));
  EXPECT_EQ(mt_read(d, "/Holiday Picture.JPG"), pattern(300000, 3));
  EXPECT_EQ(mt_read(d, "/COPY.TXT"), pattern(10, 4));
  EXPECT_EQ(mt_read(d, "/DCIM/SUB.JPG/NOTES.TXT"), pattern(10, 4));
}

// The first sector of a cluster of a FAT16 card made by mkfs.fat.
uint32_t cluster_sector(const std::string& img, uint32_t cluster) {
  // The data area starts after the reserved sectors, the FATs and the root directory, whose slots
  // take 32 bytes each in sectors of 512. Clusters count from 2. With 4 reserved sectors, 2 FATs
  // of 32 sectors and 512 slots (32 sectors), data starts at 100; at 4 sectors a cluster, cluster
  // 5 starts at 100 + 3 * 4 = 112.
  const auto m = minfo(img);
  const uint64_t first = minfo_num(m, "reserved (boot) sectors") +
                         minfo_num(m, "fats") * minfo_num(m, "sectors per fat") +
                         minfo_num(m, "max available root directory slots") * 32 / 512;
  return uint32_t(first + (cluster - 2) * minfo_num(m, "cluster size"));
}

TEST(FfCopy, AShortWriteFailsTheCopyAndTheMoveKeepsItsSource) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 32);
  mt(d, "mmd ::/X");
  mt_write(d, "/A.BIN", pattern(400000, 6));
  // Writes fail from 64 KiB into the space after the source: the copy's first chunk of 128 KiB
  // is cut short there.
  const auto runs = cluster_runs(d, "/A.BIN");
  ASSERT_FALSE(runs.empty());
  // This relies on the copy being placed directly behind the last cluster of the source.
  const uint32_t after = cluster_sector(d, runs.back().second + 1);
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    // 128 sectors of 512 bytes are the 64 KiB that still succeed. The FATs and the root directory
    // lie below this range, so their updates go through and just the file data fails.
    card('D').disk->faults.push_back(Fault{false, after + 128, 0xFFFFFFFF, 5, -1});
    EXPECT_EQ(ff_copy("D:\\A.BIN", "D:\\X\\B.BIN"), -1);
    uint32_t src = 0;
    int32_t code = 0;
    ff_get_error(&src, &code);
    EXPECT_EQ(src, FF_SRC_FF);
    EXPECT_EQ(code, -1);
    // The target is in another directory, so the move is a copy followed by a removal. The removal
    // must not happen once the copy has failed.
    EXPECT_EQ(ff_move_any("D:\\A.BIN", "D:\\X\\C.BIN"), -1);
    FF_STAT st{};
    EXPECT_EQ(ff_fstat("D:\\A.BIN", &st), 0) << "the source stays";
    EXPECT_EQ(st.size, 400000u);
    card('D').disk->faults.clear();
    // A failed copy leaves its cut-off target behind, so both removals find a file. The faults are
    // cleared beforehand so that the clean-up is not hindered by them.
    EXPECT_EQ(ff_remove("D:\\X\\B.BIN"), 0);
    EXPECT_EQ(ff_remove("D:\\X\\C.BIN"), 0);
    EXPECT_EQ(ff_sync('D', 0), 0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(mt_read(d, "/A.BIN"), pattern(400000, 6));
  EXPECT_EQ(listing(d, "/X"), std::set<std::string>{});
}

TEST(FfCopy, MovesAndRemovalOfMatchingFiles) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 32);
  mt(d, "mmd ::/TMP");
  mt(d, "mmd ::/TMP/KEEP");
  mt(d, "mmd ::/X");
  for (int i = 0; i < 5; ++i) mt_write(d, "/TMP/F" + std::to_string(i) + ".DAT", pattern(100, i));
  mt_write(d, "/TMP/KEEP/K.DAT", pattern(100, 9));
  mt_write(d, "/A.TXT", pattern(2000, 7));
  mt_write(d, "/M1.LOG", pattern(20, 8));
  mt_write(d, "/M2.LOG", pattern(30, 9));
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    EXPECT_EQ(ff_remove_matching("D:\\TMP\\*.*"), 0);
    EXPECT_EQ(ff_remove_matching("D:\\TMP\\*.*"), 0) << "nothing left to match";
    // The bare names in the calls below are resolved against this directory.
    ASSERT_EQ(ff_chdir("D:\\"), 0);
    EXPECT_EQ(ff_move_any("A.TXT", "B.TXT"), 0) << "a rename";
    EXPECT_EQ(ff_move_any("D:\\B.TXT", "D:\\X\\C.TXT"), 0) << "a copy and a removal";
    EXPECT_EQ(ff_move_any("D:\\*.LOG", "D:\\X\\"), 0);
    // A pattern is refused as the target of a single file, and C.TXT must still be in /X after the
    // run.
    EXPECT_EQ(ff_move_any("D:\\X\\C.TXT", "D:\\*.TXT"), -1);
    EXPECT_EQ(ff_move_any("NONE.TXT", "OTHER.TXT"), -1);
    EXPECT_EQ(ff_move_any(nullptr, "A"), -1);
    EXPECT_EQ(ff_sync('D', 0), 0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(fsck_text(d), "");
  EXPECT_EQ(listing(d, "/TMP"), std::set<std::string>{"KEEP"});
  EXPECT_EQ(listing(d, "/TMP/KEEP"), std::set<std::string>{"K.DAT"});
  EXPECT_EQ(listing(d, "/X"), (std::set<std::string>{"C.TXT", "M1.LOG", "M2.LOG"}));
  EXPECT_EQ(mt_read(d, "/X/C.TXT"), pattern(2000, 7));
  EXPECT_EQ(mt_read(d, "/X/M2.LOG"), pattern(30, 9));
  const auto root = listing(d, "/");
  // The sum is 0 just when none of these names is left in the root.
  EXPECT_EQ(root.count("A.TXT") + root.count("B.TXT") + root.count("M1.LOG"), 0u);
}

}  // namespace
