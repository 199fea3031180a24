// Search records, directory handles and tree operations.
#include <algorithm>
#include <sstream>

#include "card.h"

namespace {

using namespace fstest;

class FsSearch : public CardTest {};

// mtools writes the volume and mdir lists it, so each search record is checked against a second
// FAT implementation and not against the driver itself. Masks, patterns and error codes follow on
// the same volume.
TEST_F(FsSearch, FindFirstAndNextAgainstMdir) {
  make(16, 32, "-n MYLABEL");
  const std::string env = "MTOOLS_SKIP_CHECK=1 ";
  must("echo hello > " + dir.file("x"));
  for (const char* n : {"Long Name.txt", "README", "data.bin", "a b c.jpeg"})
    must(env + "mcopy -i '" + img + "' " + dir.file("x") + " '::/" + n + "'");
  must(env + "mattrib -i '" + img + "' +h ::/README");
  must(env + "mmd -i '" + img + "' ::/Dir");
  // mtools has changed the image without going through the driver, so sectors read earlier must
  // not be served from the cache.
  pf_cache_invalidate(vol);
  const std::string listing = mtools("mdir -a ::");
  PF_DTA d{};
  std::vector<std::string> names;
  // The Path temporary ends with this statement and the later calls get only `d`, so the record
  // has to carry the search from one call to the next.
  int32_t rc = pf_findfirst_core(&Path("D:\\*.*"), 0x77, &d);
  while (rc == 0) {
    const std::string name = d.long8[0] ? d.long8 : d.short_name;
    names.push_back(name);
    // Name, size and attribute as mdir shows them.
    std::istringstream in(listing);
    std::string line;
    bool seen = false;
    // mdir prints base and extension in separate columns, so DATA.BIN is not there with its dot.
    // The part before the dot plus a blank, "data ", at the start of the lowered line finds it.
    std::string base = d.short_name;
    base = base.substr(0, base.find('.'));
    while (std::getline(in, line)) {
      // The headings have to go first: "Directory for ::/" contains "Dir", so it would be taken
      // for the entry Dir and then fail for lack of <DIR>.
      if (line.rfind("Directory", 0) == 0 || line.rfind(" Volume", 0) == 0) continue;
      std::string lower_line = line;
      for (char& ch : lower_line) ch = static_cast<char>(tolower(ch));
      std::string lower_base = base;
      for (char& ch : lower_base) ch = static_cast<char>(tolower(ch));
      if (line.find(name) == std::string::npos && lower_line.rfind(lower_base + " ", 0) != 0)
        continue;
      seen = true;
      // mdir prints <DIR> where a file has its size. For files the blanks around the number keep 6
      // from matching inside 16 or 60.
      if (d.attr & 0x10)
        EXPECT_NE(line.find("<DIR>"), std::string::npos) << line;
      else
        EXPECT_NE(line.find(" " + std::to_string(d.size) + " "), std::string::npos) << line;
    }
    EXPECT_TRUE(seen) << name << "\n" << listing;
    rc = pf_findnext_core(&d);
  }
  EXPECT_EQ(rc, PF_E_NOTFOUND);
  EXPECT_EQ(pf_findnext_core(&d), PF_E_NOTFOUND);
  EXPECT_EQ(names.size(), 5u);  // the label is not among them
  // The hidden file by attribute; the label with 0x7F; "*." by short name.
  ASSERT_EQ(pf_findfirst_core(&Path("D:\\README"), 0x77, &d), 0);
  EXPECT_EQ(d.attr & 0x02, 0x02);
  // Mask 0x7F is 0x77 plus 0x08, the volume label bit, and that one bit brings MYLABEL into the
  // answers.
  ASSERT_EQ(pf_findfirst_core(&Path("D:\\*"), 0x7F, &d), 0);
  EXPECT_EQ(d.attr, 0x08);
  EXPECT_EQ(pf_findfirst_core(&Path("D:\\*"), 0x18, &d), PF_E_ARG);
  EXPECT_EQ(d.vol, nullptr);
  ASSERT_EQ(pf_findfirst_core(&Path("D:\\*."), 0x77, &d), 0);
  EXPECT_STREQ(d.short_name, "README");
  ASSERT_EQ(pf_findfirst_core(&Path("D:\\*.JPEG"), 0x77, &d), 0);
  EXPECT_STREQ(d.long8, "a b c.jpeg");
  EXPECT_EQ(pf_findfirst_core(&Path("D:\\NODIR\\*"), 0x77, &d), PF_E_BADNAME);
  EXPECT_EQ(pf_findfirst_core(&Path("D:\\README\\*"), 0x77, &d), PF_E_NOTDIR);
  // A record stays valid: an entry created after the end is found by the next findnext.
  ASSERT_EQ(pf_findfirst_core(&Path("D:\\*.BIN"), 0x77, &d), 0);
  EXPECT_EQ(pf_findnext_core(&d), PF_E_NOTFOUND);
  ASSERT_EQ(put("D:\\later.bin", pattern(3, 1)), 0);
  ASSERT_EQ(pf_findnext_core(&d), 0);
  EXPECT_STREQ(d.long8, "later.bin");
}

// Long names that share their first characters take the lowest free numeric tail, past the
// bitmap's first window of 32 and back into holes that removals leave.
TEST_F(FsSearch, NumericTailsOfSharedPrefixes) {
  // With one sector of 512 bytes per cluster the directory has to grow along a chain: each name
  // takes two long-name entries and one short one, 96 bytes, so 70 files and the two dot entries
  // need 6784 bytes, or 14 clusters.
  make(16, 32, "-s 1");
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\rec"), nullptr), 0);
  const auto name = [](int i) {
    return "D:\\rec\\recording_front_" + std::to_string(1000 + i) + ".mp4";
  };
  const auto tail_of = [&](int i) {
    PF_DTA d{};
    const std::string p = name(i);
    EXPECT_EQ(pf_findfirst_core(&Path(p.c_str()), 0x77, &d), 0) << p;
    return std::string(d.short_name);
  };
  for (int i = 1; i <= 70; ++i) ASSERT_EQ(put(name(i).c_str(), pattern(10, i)), 0);
  // The base has eight characters at most, so a longer tail takes letters away: RECORD~1 keeps
  // six, RECOR~33 keeps five. The files were made in order, so file i has tail i.
  EXPECT_EQ(tail_of(1), "RECORD~1.MP4");
  EXPECT_EQ(tail_of(9), "RECORD~9.MP4");
  EXPECT_EQ(tail_of(33), "RECOR~33.MP4");
  EXPECT_EQ(tail_of(70), "RECOR~70.MP4");
  ASSERT_EQ(pf_remove_core(&Path(name(5).c_str())), 0);
  ASSERT_EQ(pf_remove_core(&Path(name(40).c_str())), 0);
  for (int i = 71; i <= 73; ++i) ASSERT_EQ(put(name(i).c_str(), pattern(10, i)), 0);
  // Tails 5 and 40 are the holes. Files 71 and 72 fill them lowest first, and 73, with 1 to 70 all
  // taken again, gets 71.
  EXPECT_EQ(tail_of(71), "RECORD~5.MP4");
  EXPECT_EQ(tail_of(72), "RECOR~40.MP4");
  EXPECT_EQ(tail_of(73), "RECOR~71.MP4");
  flush();
  EXPECT_EQ(fsck_messages(), "");
  const std::string listing = mtools("mdir -b ::/rec");
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 71);
}

// Looking a plain name up: letter case aside, only the whole short or long name answers.
TEST_F(FsSearch, PlainNamesAnswerOnlyThemselves) {
  make(16, 32);
  for (const char* n : {"D:\\AB.TXT", "D:\\ABC", "D:\\x.y", "D:\\Mixed Long.name"})
    ASSERT_EQ(put(n, pattern(10, 1)), 0) << n;
  // The misses are near ones: an extension cut short, left out or added. MIXEDL~1.NAM is the short
  // name made for "Mixed Long.name": the blank dropped, six letters kept, the extension cut to
  // three.
  const struct {
    const char* path;
    bool found;
  } cases[] = {
      {"D:\\ab.txt", true},  {"D:\\AB.TX", false},     {"D:\\AB", false},
      {"D:\\ABC", true},     {"D:\\abc", true},        {"D:\\ABC.TXT", false},
      {"D:\\X.Y", true},     {"D:\\X", false},         {"D:\\MIXEDL~1.NAM", true},
      {"D:\\mixed long.NAME", true}, {"D:\\MIXED", false},
  };
  for (const auto& c : cases) {
    PF_DTA d{};
    EXPECT_EQ(pf_findfirst_core(&Path(c.path), 0x77, &d) == 0, c.found) << c.path;
  }
}

// There are three handles and three directory nodes. Opens of one directory share a node, but each
// takes a handle. The sequence uses up one or the other in turn, so each expected code depends on
// the opens and closes before it.
TEST_F(FsSearch, DirectoryHandleLimits) {
  make(16, 32);
  for (const char* p : {"D:\\A", "D:\\B", "D:\\C", "D:\\D"})
    ASSERT_EQ(pf_mkdir_path(&Path(p), nullptr), 0);
  for (const char* p : {"D:\\A\\one", "D:\\A\\two", "D:\\A\\three", "D:\\A\\four"})
    ASSERT_EQ(put(p, {}), 0);
  PF_DIR_HANDLE* a1 = nullptr;
  PF_DIR_HANDLE* a2 = nullptr;
  PF_DIR_HANDLE* b = nullptr;
  PF_DIR_HANDLE* x = nullptr;
  ASSERT_EQ(pf_opendir_core(&Path("D:\\A"), &a1), 0);
  ASSERT_EQ(pf_opendir_core(&Path("D:\\A"), &a2), 0);
  EXPECT_EQ(a1->dnode, a2->dnode);
  EXPECT_EQ(a1->dnode->refs, 2);
  ASSERT_EQ(pf_opendir_core(&Path("D:\\B"), &b), 0);
  EXPECT_EQ(pf_opendir_core(&Path("D:\\C"), &x), PF_E_NOHANDLE);
  ASSERT_EQ(pf_closedir_core(a2), 0);
  PF_DIR_HANDLE* c = nullptr;
  ASSERT_EQ(pf_opendir_core(&Path("D:\\C"), &c), 0);
  ASSERT_EQ(pf_closedir_core(c), 0);
  ASSERT_EQ(pf_opendir_core(&Path("D:\\C"), &c), 0);
  // Handles and nodes are both used up now. D fails at the node, which is looked for first, while
  // C already has one through `c` and fails at the handle.
  EXPECT_EQ(pf_opendir_core(&Path("D:\\D"), &x), PF_E_NORECORD);
  EXPECT_EQ(pf_opendir_core(&Path("D:\\C"), &x), PF_E_NOHANDLE);
  // Three different directories in use: a fourth finds no node even with a handle free.
  ASSERT_EQ(pf_closedir_core(c), 0);
  ASSERT_EQ(pf_opendir_core(&Path("D:\\C"), &c), 0);
  ASSERT_EQ(pf_closedir_core(a1), 0);
  ASSERT_EQ(pf_opendir_core(&Path("D:\\B"), &a1), 0);  // B shared
  ASSERT_EQ(pf_closedir_core(a1), 0);
  PF_DIR_HANDLE* a = nullptr;
  ASSERT_EQ(pf_opendir_core(&Path("D:\\A"), &a), 0);
  EXPECT_EQ(pf_opendir_core(&Path("D:\\D"), &x), PF_E_NORECORD);
  ASSERT_EQ(pf_closedir_core(b), 0);
  PF_DIR_HANDLE* b2 = nullptr;
  ASSERT_EQ(pf_opendir_core(&Path("D:\\B"), &b2), 0);
  ASSERT_EQ(pf_closedir_core(b2), 0);
  // readdir, telldir, seekdir.
  char buf[600];
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(pf_readdir_core(a, buf), 0);
    seen.push_back(buf[0] ? buf : buf + 512);
  }
  uint32_t pos = 0;
  ASSERT_EQ(pf_telldir_core(a, &pos), 0);
  EXPECT_EQ(pos, 3u);
  ASSERT_EQ(pf_seekdir_core(a, 0), 0);
  ASSERT_EQ(pf_readdir_core(a, buf), 0);
  EXPECT_EQ(seen[0], buf[0] ? buf : buf + 512);
  EXPECT_EQ(seen[0], ".");
  EXPECT_EQ(pf_seekdir_core(a, -1), PF_E_ARG);
  // An open directory cannot be removed or renamed.
  EXPECT_EQ(pf_rmdir_core(&Path("D:\\C")), PF_E_OPEN);
  ASSERT_EQ(pf_fchdir_core(a), 0);
  EXPECT_EQ(vol->cwd.start_cluster, a->dnode->ent.start_cluster);
  ASSERT_EQ(pf_closedir_core(a), 0);
  ASSERT_EQ(pf_closedir_core(c), 0);
  EXPECT_EQ(pf_closedir_core(c), PF_E_ARG);
  EXPECT_EQ(vol->open_dirs, 0u);
}

// A chain of `n` directories named "a" below `top`; answers the deepest path.
std::string chain(const std::string& top, int n) {
  // `top` must exist already and counts as the first level, so n - 1 directories are made: for
  // D:\A and n = 3 the answer is D:\A\a\a.
  std::string p = top;
  for (int i = 0; i < n; ++i) {
    p += i == 0 ? "" : "\\a";
    if (i == 0) continue;
    EXPECT_EQ(pf_mkdir_path(&Path(p.c_str()), nullptr), 0) << p;
  }
  return p;
}

// The tree is built as two chains joined by a rename: A with 99 below it, then B with 27 or 28,
// giving 128 or 129 levels. That way no path passed in is longer than 204 characters, where the
// deepest directory would need 258 or 260.
TEST_F(FsSearch, TreeRemovalIsBoundedTo128Levels) {
  make(16, 64);
  // 28 has to come first: its removal succeeds and lets the second round make D:\A again.
  for (int extra : {28, 29}) {
    SCOPED_TRACE(extra);
    ASSERT_EQ(pf_mkdir_path(&Path("D:\\A"), nullptr), 0);
    const std::string deep_a = chain("D:\\A", 100);  // A and 99 below it
    ASSERT_EQ(pf_mkdir_path(&Path("D:\\B"), nullptr), 0);
    chain("D:\\B", extra);
    ASSERT_EQ(put("D:\\B\\file.txt", pattern(10, 1)), 0);
    ASSERT_EQ(pf_rename_core(&Path("D:\\B"), &Path((deep_a + "\\B").c_str()), 1), 0);
    const int32_t rc = pf_rmtree_core(&Path("D:\\A"));
    if (extra == 28) {
      EXPECT_EQ(rc, 0);  // 128 levels
      PF_DIRENT e{};
      EXPECT_EQ(pf_find_entry(&e, vol, &Path("D:\\A")), PF_E_NOTFOUND);
      EXPECT_EQ(fsck_messages(), "");
    } else {
      EXPECT_EQ(rc, PF_E_EOF);  // 129 levels
      EXPECT_EQ(fsck_messages(), "");
    }
  }
}

TEST_F(FsSearch, RemovalByPatternAndTreeAttributes) {
  make(16, 32);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\top"), nullptr), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\top\\X.TMP"), nullptr), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\top\\sub"), nullptr), 0);
  for (const char* p : {"D:\\top\\X.TMP\\a.tmp", "D:\\top\\X.TMP\\b.tmp", "D:\\top\\sub\\c.tmp",
                        "D:\\top\\sub\\keep.txt", "D:\\top\\d.tmp", "D:\\top\\e.txt"})
    ASSERT_EQ(put(p, pattern(100, 2)), 0);
  uint32_t n = 0;
  EXPECT_EQ(pf_remove_pattern_core(&Path("D:\\top"), &Path("*.TMP"), 0x10000 | 0x20000 | 0x77, &n),
            PF_E_ARG);
  // X.TMP matches and goes with its contents; sub does not match, yet the search goes down into it
  // for c.tmp.
  ASSERT_EQ(pf_remove_pattern_core(&Path("D:\\top"), &Path("*.TMP"), 0x20000 | 0x77, &n), 0);
  EXPECT_EQ(n, 5u);  // a, b, X.TMP, c, d
  PF_DIRENT e{};
  EXPECT_EQ(pf_find_entry(&e, vol, &Path("D:\\top\\X.TMP")), PF_E_NOTFOUND);
  EXPECT_EQ(pf_find_entry(&e, vol, &Path("D:\\top\\sub\\keep.txt")), 0);
  EXPECT_EQ(pf_find_entry(&e, vol, &Path("D:\\top\\e.txt")), 0);
  EXPECT_EQ(fsck_messages(), "");
  // Attributes through the tree: read-only on every .txt, then removed again.
  ASSERT_EQ(pf_chmoddir_core(&Path("D:\\top"), &Path("*.txt"), 0x20000 | 0x77, 0x01 | 0x2000, &n),
            0);
  EXPECT_EQ(n, 2u);
  ASSERT_EQ(pf_find_entry(&e, vol, &Path("D:\\top\\sub\\keep.txt")), 0);
  EXPECT_EQ(e.attr & 0x01, 0x01);
  EXPECT_NE(mtools("mattrib ::/top/sub/keep.txt").find("R"), std::string::npos);
  ASSERT_EQ(pf_chmoddir_core(&Path("D:\\top"), &Path("*"), 0x20000 | 0x77, 0x01 | 0x4000, &n), 0);
  // The whole tree.
  ASSERT_EQ(pf_rmtree_core(&Path("D:\\top")), 0);
  EXPECT_EQ(pf_find_entry(&e, vol, &Path("D:\\top")), PF_E_NOTFOUND);
  EXPECT_EQ(pf_rmtree_core(&Path("D:\\")), 1);  // everything below the root, and then 1
  EXPECT_EQ(fsck_messages(), "");
}

// The second argument of pf_dta_op picks one operation on the entry the record found: 0x01
// removes, 0x02 changes attributes, 0x10 opens a file, 0x20 opens a directory, 0x40 removes a
// tree. The third is the open mode or the attribute value.
TEST_F(FsSearch, OperationsOnTheHeldEntry) {
  make(16, 32);
  ASSERT_EQ(put("D:\\Keep Me.txt", pattern(10, 1)), 0);
  ASSERT_EQ(put("D:\\Drop Me.txt", pattern(10, 2)), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\tree"), nullptr), 0);
  ASSERT_EQ(put("D:\\tree\\inner.bin", pattern(5000, 3)), 0);
  PF_DTA d{};
  ASSERT_EQ(pf_findfirst_core(&Path("D:\\Drop*"), 0x77, &d), 0);
  EXPECT_EQ(pf_dta_op(&d, 0x01 | 0x04, 0x01), PF_E_ARG);  // two kinds at once
  EXPECT_EQ(pf_dta_op(&d, 0x10, 16), PF_E_ARG);
  ASSERT_EQ(pf_dta_op(&d, 0x10, 2), 0);  // open it for reading
  auto* h = static_cast<PF_HANDLE*>(d.handle);
  uint8_t buf[10];
  uint32_t n = 0;
  ASSERT_EQ(pf_read_core(buf, 1, 10, h, &n), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), pattern(10, 2));
  EXPECT_EQ(pf_dta_op(&d, 0x01, 0), PF_E_OPEN);
  ASSERT_EQ(pf_close_core(h), 0);
  ASSERT_EQ(pf_dta_op(&d, 0x02, 0x01 | 0x2000), 0);
  EXPECT_EQ(d.attr & 0x01, 0x01);
  EXPECT_EQ(pf_dta_op(&d, 0x01, 0), PF_E_RDONLY);
  // 0x2000 set the bit and 0x4000 clears it; without this the next removal would fail as the last
  // one did.
  ASSERT_EQ(pf_dta_op(&d, 0x02, 0x01 | 0x4000), 0);
  ASSERT_EQ(pf_dta_op(&d, 0x01, 0), 0);
  PF_DIRENT e{};
  EXPECT_EQ(pf_find_entry(&e, vol, &Path("D:\\Drop Me.txt")), PF_E_NOTFOUND);
  EXPECT_EQ(pf_dta_op(&d, 0x01, 0), PF_E_NOTFOUND);  // gone
  // A directory: opened as a handle, then its tree removed.
  ASSERT_EQ(pf_findfirst_core(&Path("D:\\tr*"), 0x10, &d), 0);
  EXPECT_EQ(pf_dta_op(&d, 0x10, 2), PF_E_ISDIR);
  ASSERT_EQ(pf_dta_op(&d, 0x20, 0), 0);
  EXPECT_EQ(pf_dta_op(&d, 0x40, 0), PF_E_OPEN);
  ASSERT_EQ(pf_closedir_core(static_cast<PF_DIR_HANDLE*>(d.handle)), 0);
  // The top bit may accompany 0x40 without counting as a second kind of operation.
  ASSERT_EQ(pf_dta_op(&d, 0x40 | 0x80000000u, 0), 0);
  EXPECT_EQ(pf_find_entry(&e, vol, &Path("D:\\tree")), PF_E_NOTFOUND);
  EXPECT_EQ(pf_find_entry(&e, vol, &Path("D:\\Keep Me.txt")), 0);
  EXPECT_EQ(fsck_messages(), "");
}

}  // namespace
