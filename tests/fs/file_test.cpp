// Paths, directories, open files and file data, judged by mtools and fsck.fat.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "card.h"

namespace {

using namespace fstest;

class FsFile : public CardTest {};

TEST_F(FsFile, WrittenFileReadsBackThroughMtools) {
  make(16, 64);
  const auto data = pattern(100000, 1);
  ASSERT_EQ(put("D:\\Long File Name.html", data), 0);
  ASSERT_EQ(put("D:\\readme.txt", pattern(10, 2)), 0);
  EXPECT_EQ(mcopy("/Long File Name.html"), data);
  EXPECT_EQ(get("D:\\LONGFI~1.HTM"), data);
  EXPECT_EQ(mcopy("/readme.txt"), pattern(10, 2));
  const std::string l = mtools("mdir -/ ::");
  EXPECT_NE(l.find("Long File Name.html"), std::string::npos) << l;
  EXPECT_EQ(fsck_messages(), "");
}

// The sector before a cluster's first one is the last of the cluster that links to it, whether
// that cluster lies below or above; a chain's first cluster has none before it.
TEST_F(FsFile, SectorBeforeAClusterFollowsTheLinkEitherWay) {
  make(16, 32);
  const uint32_t eoc = pf_fat_eoc_value(vol);
  ASSERT_EQ(pf_fat_put_raw(vol, 300, 200), 0);  // 300 -> 200 -> 400
  ASSERT_EQ(pf_fat_put_raw(vol, 200, 400), 0);
  ASSERT_EQ(pf_fat_put_raw(vol, 400, eoc), 0);
  const auto first = [&](uint32_t c) {
    return vol->first_data_sector + ((c - 2) << vol->cluster_shift);
  };
  const uint32_t spc = vol->sectors_per_cluster;
  uint32_t s = 0;
  ASSERT_EQ(pf_prev_sector(&s, vol, first(200)), 0);
  EXPECT_EQ(s, first(300) + spc - 1) << "linked from above";
  ASSERT_EQ(pf_prev_sector(&s, vol, first(400)), 0);
  EXPECT_EQ(s, first(200) + spc - 1) << "linked from below";
  if (spc > 1) {
    ASSERT_EQ(pf_prev_sector(&s, vol, first(400) + 1), 0);
    EXPECT_EQ(s, first(400));
  }
  EXPECT_EQ(pf_prev_sector(&s, vol, first(300)), PF_E_CLUSTER);
  for (uint32_t c : {200u, 300u, 400u}) ASSERT_EQ(pf_fat_put_raw(vol, c, 0), 0);
}

TEST_F(FsFile, PathTable) {
  make(16, 32);
  must("MTOOLS_SKIP_CHECK=1 mmd -i '" + img + "' ::/DIR");
  must("echo x > " + dir.file("x") + " && MTOOLS_SKIP_CHECK=1 mcopy -i '" + img + "' " +
       dir.file("x") + " ::/DIR/FILE.TXT");
  pf_cache_invalidate(vol);
  struct {
    const char* path;
    int32_t rc;
    const char* name;  // short name of the record found
  } cases[] = {
      {"D:\\", 0, "\\"},
      {"\\", 0, "\\"},
      {"D:/", 0, "\\"},
      {"D:\\..", PF_E_BADNAME, nullptr},
      {"D:\\DIR\\.", 0, "DIR"},
      {"D:\\DIR\\..", 0, ".."},
      {"D:\\DIR\\.\\FILE.TXT", 0, "FILE.TXT"},
      {"D:/dir/file.txt", 0, "FILE.TXT"},
      {"D:\\\\DIR", PF_E_BADNAME, nullptr},
      {"D:\\DIR\\\\FILE.TXT", PF_E_BADNAME, nullptr},
      {"D:\\X*Y", PF_E_BADNAME, nullptr},
      {"D:\\X?", PF_E_BADNAME, nullptr},
      {"D:\\A|B", PF_E_BADNAME, nullptr},
      {"D:\\NODIR\\FILE", PF_E_BADNAME, nullptr},
      {"D:\\FILE", PF_E_NOTFOUND, nullptr},
      {"D:\\DIR\\NONE", PF_E_NOTFOUND, nullptr},
      {"D:\\DIR\\FILE.TXT\\X", PF_E_BADNAME, nullptr},
      {"FILE.TXT", PF_E_NOTFOUND, nullptr},
      {"DIR\\FILE.TXT", 0, "FILE.TXT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    PF_DIRENT e{};
    EXPECT_EQ(pf_find_entry(&e, vol, &Path(c.path)), c.rc);
    if (c.rc == 0) {
      EXPECT_STREQ(e.short_name, c.name);
      if (std::string(c.name) == "\\" || std::string(c.name) == "..") {
        EXPECT_EQ(e.start_cluster, 1u);
        EXPECT_EQ(e.path_len, 3);
      }
    }
  }
  PF_DIRENT root{};
  ASSERT_EQ(pf_find_entry(&root, vol, &Path("D:\\")), 0);
  EXPECT_EQ(root.sector, PF_NO_SECTOR);
  // The 259/260-character limits of a full path: D:\ + 200 + \ + name.
  const std::string d200(200, 'a');
  ASSERT_EQ(pf_mkdir_path(&Path(("D:\\" + d200).c_str()), nullptr), 0);
  const std::string at259 = "D:\\" + d200 + "\\" + std::string(55, 'b');
  const std::string at260 = "D:\\" + d200 + "\\" + std::string(56, 'c');
  ASSERT_EQ(at259.size(), 259u);
  int32_t rc = 0;
  PF_HANDLE* h = open(at259.c_str(), "w", &rc);
  ASSERT_NE(h, nullptr) << rc;
  EXPECT_EQ(pf_close_core(h), 0);
  EXPECT_EQ(open(at260.c_str(), "w", &rc), nullptr);
  EXPECT_EQ(rc, PF_E_BADPATH);
  EXPECT_EQ(pf_mkdir_path(&Path(at260.c_str()), nullptr), PF_E_BADNAME);
  // A name of 256 characters.
  const std::string n256 = "D:\\" + std::string(256, 'n');
  EXPECT_EQ(open(n256.c_str(), "w", &rc), nullptr);
  EXPECT_EQ(rc, PF_E_BADPATH);
  EXPECT_EQ(pf_mkdir_path(&Path(n256.c_str()), nullptr), PF_E_BADNAME);
  const std::string n255 = "D:\\" + std::string(255, 'm');
  EXPECT_EQ(pf_mkdir_path(&Path(n255.c_str()), nullptr), 0);
  const std::string l = mtools("mdir -/ ::");
  EXPECT_NE(l.find(std::string(55, 'b')), std::string::npos);
  EXPECT_NE(l.find(std::string(255, 'm')), std::string::npos);
  EXPECT_EQ(fsck_messages(), "");
}

TEST_F(FsFile, MkdirAndRmdir) {
  make(16, 32);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\NEW"), nullptr), 0);
  PF_DIRENT n{};
  ASSERT_EQ(pf_find_entry(&n, vol, &Path("D:\\NEW")), 0);
  EXPECT_EQ(n.attr, 0x10);
  // "." and ".." of the new cluster; every other entry of it reads 0.
  flush();
  const uint64_t at = (uint64_t{vol->first_data_sector} + ((n.start_cluster - 2) << vol->cluster_shift)) * 512;
  const auto c = read_bytes(img, at, uint64_t{vol->sectors_per_cluster} * 512);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data()), 11), ".          ");
  EXPECT_EQ(get_le16(c.data() + 26), n.start_cluster);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data() + 32), 11), "..         ");
  EXPECT_EQ(get_le16(c.data() + 32 + 26), 0);
  for (size_t i = 64; i < c.size(); ++i) ASSERT_EQ(c[i], 0) << i;
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\NEW\\D2"), nullptr), 0);
  PF_DIRENT d2{};
  ASSERT_EQ(pf_find_entry(&d2, vol, &Path("D:\\NEW\\D2\\..")), 0);
  EXPECT_EQ(d2.start_cluster, n.start_cluster);
  EXPECT_EQ(pf_mkdir_path(&Path("D:\\NEW"), nullptr), PF_E_EXISTS);
  EXPECT_EQ(pf_mkdir_path(&Path("D:\\new"), nullptr), PF_E_EXISTS);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\a b"), nullptr), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\a  b"), nullptr), 0);
  PF_DIRENT ab{};
  ASSERT_EQ(pf_find_entry(&ab, vol, &Path("D:\\a b")), 0);
  EXPECT_STREQ(ab.short_name, "AB~1");
  EXPECT_EQ(ab.lfn_count, 1);
  ASSERT_EQ(pf_find_entry(&ab, vol, &Path("D:\\a  b")), 0);
  EXPECT_STREQ(ab.short_name, "AB~2");
  // Numeric tails up to 12 in one directory.
  for (int i = 0; i < 12; ++i) {
    const std::string p = "D:\\NEW\\Long Name " + std::to_string(i) + ".text";
    ASSERT_EQ(put(p.c_str(), pattern(10, i)), 0) << p;
  }
  PF_DIRENT t{};
  ASSERT_EQ(pf_find_entry(&t, vol, &Path("D:\\NEW\\Long Name 11.text")), 0);
  EXPECT_STREQ(t.short_name, "LONGN~12.TEX");
  // rmdir: a file inside is 29, the root 28, a file 20; only deleted entries left is empty.
  EXPECT_EQ(pf_rmdir_core(&Path("D:\\NEW")), PF_E_NOTEMPTY);
  EXPECT_EQ(pf_rmdir_core(&Path("D:\\")), PF_E_EOF);
  EXPECT_EQ(pf_rmdir_core(&Path("D:\\NEW\\Long Name 1.text")), PF_E_NOTDIR);
  EXPECT_EQ(pf_rmdir_core(&Path("D:\\NOPE")), PF_E_NOTFOUND);
  for (int i = 0; i < 12; ++i) {
    const std::string p = "D:\\NEW\\Long Name " + std::to_string(i) + ".text";
    ASSERT_EQ(pf_remove_core(&Path(p.c_str())), 0);
  }
  EXPECT_EQ(pf_rmdir_core(&Path("D:\\NEW")), PF_E_NOTEMPTY);  // D2
  ASSERT_EQ(pf_rmdir_core(&Path("D:\\NEW\\D2")), 0);
  ASSERT_EQ(pf_rmdir_core(&Path("D:\\NEW")), 0);
  const std::string l = mtools("mdir -/ ::");
  EXPECT_EQ(l.find("NEW"), std::string::npos) << l;
  EXPECT_NE(l.find("a  b"), std::string::npos) << l;
  EXPECT_EQ(fsck_messages(), "");
}

TEST_F(FsFile, FullFixedRootRefusesNewEntries) {
  make(16, 32, "-r 32");
  for (int i = 0; i < vol->root_entries; ++i) {
    const std::string p = "D:\\F" + std::to_string(i);
    ASSERT_EQ(put(p.c_str(), {}), 0) << i;
  }
  int32_t rc = 0;
  EXPECT_EQ(open("D:\\ONEMORE", "w", &rc), nullptr);
  EXPECT_EQ(rc, PF_E_DIRFULL);
  EXPECT_EQ(pf_mkdir_path(&Path("D:\\DIR"), nullptr), PF_E_DIRFULL);
  // A name needing two entries fits only where two deleted entries lie side by side.
  ASSERT_EQ(pf_remove_core(&Path("D:\\F3")), 0);
  EXPECT_EQ(open("D:\\a long one", "w", &rc), nullptr);
  EXPECT_EQ(rc, PF_E_DIRFULL);
  ASSERT_EQ(pf_remove_core(&Path("D:\\F4")), 0);
  PF_HANDLE* h = open("D:\\a long one", "w", &rc);
  ASSERT_NE(h, nullptr) << rc;
  EXPECT_EQ(pf_close_core(h), 0);
  EXPECT_EQ(fsck_messages(), "");
}

// A random sequence of operations against a model of the tree.
struct Model {
  std::map<std::string, std::vector<uint8_t>> files;  // key: path below the root, '/'
  std::set<std::string> dirs;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(c));
  return s;
}

void random_run(CardTest& t, PF_VOLUME* vol, uint32_t seed, int steps, Model& m) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const char* names[] = {"a.txt",          "Bee",           "Long File Name.html",
                         "Long File Name 2.html", "readme.TXT", "x y z",
                         "some_other_name_that_is_long.bin", "data.bin", "Q"};
  const char* dnames[] = {"sub", "Another Dir", "deep"};
  m.dirs.insert("");
  struct Open {
    PF_HANDLE* h;
    std::string key;
    uint32_t pos;
    bool can_read, can_write, append;
  };
  std::vector<Open> open;
  auto any_dir = [&]() {
    auto it = m.dirs.begin();
    std::advance(it, pick(static_cast<int>(m.dirs.size())));
    return *it;
  };
  auto full = [](const std::string& key) {
    std::string p = "D:\\" + key;
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  };
  auto is_open = [&](const std::string& key) {
    for (auto& o : open)
      if (lower(o.key) == lower(key)) return true;
    return false;
  };
  auto exists_ci = [&](const std::string& key) {
    for (auto& f : m.files)
      if (lower(f.first) == lower(key)) return true;
    for (auto& d : m.dirs)
      if (lower(d) == lower(key)) return true;
    return false;
  };
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (getenv("FS_CHECK")) {
      for (const auto& [key, data] : m.files) {
        const auto got = t.get(full(key).c_str());
        if (got != data) {
          size_t at = 0;
          while (at < got.size() && at < data.size() && got[at] == data[at]) ++at;
          fprintf(stderr, "before step %d: %s differs at %zu (%zu vs %zu)\n", step, key.c_str(), at, got.size(), data.size());
          FAIL();
        }
      }
    }
    const int op = pick(100);
    if (getenv("FS_TRACE")) {
      fprintf(stderr, "step %d op %d open %zu\n", step, op, open.size());
      for (auto& o : open) fprintf(stderr, "  %s pos %u size %zu\n", o.key.c_str(), o.pos, m.files[o.key].size());
    }
    if (op < 18 && open.size() < 4) {
      const std::string d = any_dir();
      const std::string key = (d.empty() ? "" : d + "/") + names[pick(9)];
      const int kind = pick(4);
      const char* mode = kind == 0 ? "w" : kind == 1 ? "r+" : kind == 2 ? "a" : "r";
      const bool present = m.files.count(key) > 0;
      int32_t rc = 0;
      PF_HANDLE* h = t.open(full(key).c_str(), mode, &rc);
      if (m.dirs.count(key) || (!present && exists_ci(key))) {
        EXPECT_EQ(h, nullptr);
        continue;
      }
      if ((kind == 1 || kind == 3) && !present) {
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(rc, PF_E_NOTFOUND);
        continue;
      }
      if (kind == 0 && is_open(key)) {
        EXPECT_EQ(rc, PF_E_EXISTS);
        continue;
      }
      ASSERT_NE(h, nullptr) << full(key) << " " << mode << " rc " << rc;
      if (kind == 0 || !present) m.files[key].clear();
      open.push_back({h, key, kind == 2 ? uint32_t(m.files[key].size()) : 0, kind != 0 && kind != 2,
                      kind != 3, kind == 2});
    } else if (op < 40 && !open.empty()) {
      Open& o = open[pick(static_cast<int>(open.size()))];
      auto& f = m.files[o.key];
      const uint32_t n = 1 + (pick(4) == 0 ? static_cast<uint32_t>(pick(70000))
                                           : static_cast<uint32_t>(pick(3000)));
      const auto data = pattern(n, static_cast<uint32_t>(rng()));
      uint32_t items = 0;
      const int32_t rc = pf_write_core(data.data(), 1, n, o.h, &items);
      if (!o.can_write) {
        EXPECT_EQ(rc, PF_E_ARG);
        continue;
      }
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(items, n);
      if (o.append) o.pos = uint32_t(f.size());
      if (o.pos > f.size()) f.resize(o.pos, 0);
      if (o.pos + n > f.size()) f.resize(o.pos + n);
      std::copy(data.begin(), data.end(), f.begin() + o.pos);
      o.pos += n;
    } else if (op < 55 && !open.empty()) {
      Open& o = open[pick(static_cast<int>(open.size()))];
      const auto& f = m.files[o.key];
      const uint32_t n = static_cast<uint32_t>(pick(20000)) + 1;
      std::vector<uint8_t> buf(n);
      uint32_t items = 0;
      const int32_t rc = pf_read_core(buf.data(), 1, n, o.h, &items);
      if (!o.can_read) {
        EXPECT_EQ(rc, PF_E_ARG);
        continue;
      }
      if (o.pos >= f.size()) {
        EXPECT_EQ(rc, PF_E_EOF);
        EXPECT_EQ(items, 0u);
        continue;
      }
      const uint32_t expect = std::min<uint32_t>(n, uint32_t(f.size()) - o.pos);
      ASSERT_EQ(items, expect);
      ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + expect, f.begin() + o.pos));
      o.pos += expect;
    } else if (op < 65 && !open.empty()) {
      Open& o = open[pick(static_cast<int>(open.size()))];
      const uint32_t size = uint32_t(m.files[o.key].size());
      const uint32_t to = static_cast<uint32_t>(pick(static_cast<int>(size) + 5000));
      ASSERT_EQ(pf_seek_core(o.h, static_cast<int32_t>(to), 0), 0);
      o.pos = to;
    } else if (op < 72 && !open.empty()) {
      Open& o = open[pick(static_cast<int>(open.size()))];
      auto& f = m.files[o.key];
      const uint32_t s = static_cast<uint32_t>(pick(static_cast<int>(f.size()) + 20000));
      const int32_t rc = pf_setsize_core(o.h, s);
      if (!o.can_write) {
        EXPECT_EQ(rc, PF_E_ARG);
        continue;
      }
      ASSERT_EQ(rc, 0);
      if (s < f.size()) {
        f.resize(s);
        if (o.pos > s) o.pos = s;
        // Other handles on the same file keep their positions.
      } else if (s > f.size()) {
        // The new bytes are whatever the clusters held: read them into the model.
        const uint32_t old = uint32_t(f.size());
        std::vector<uint8_t> tail(s - old);
        const uint32_t keep = o.pos;
        PF_HANDLE* r = o.h;
        if (o.can_read) {
          ASSERT_EQ(pf_seek_core(r, static_cast<int32_t>(old), 0), 0);
          uint32_t items = 0;
          ASSERT_EQ(pf_read_core(tail.data(), 1, uint32_t(tail.size()), r, &items), 0);
          ASSERT_EQ(pf_seek_core(r, static_cast<int32_t>(keep), 0), 0);
          f.insert(f.end(), tail.begin(), tail.end());
        } else {
          // Unreadable through this handle: set the size back (the position follows it).
          ASSERT_EQ(pf_setsize_core(o.h, old), 0);
          if (o.pos > old) o.pos = old;
        }
      }
    } else if (op < 82 && !open.empty()) {
      const int i = pick(static_cast<int>(open.size()));
      ASSERT_EQ(pf_close_core(open[i].h), 0);
      open.erase(open.begin() + i);
    } else if (op < 88) {
      const std::string d = any_dir();
      if (std::count(d.begin(), d.end(), '/') >= 2) continue;
      const std::string key = (d.empty() ? "" : d + "/") + dnames[pick(3)];
      const int32_t rc = pf_mkdir_path(&Path(full(key).c_str()), nullptr);
      if (exists_ci(key)) {
        EXPECT_EQ(rc, PF_E_EXISTS);
      } else {
        ASSERT_EQ(rc, 0) << key;
        m.dirs.insert(key);
      }
    } else if (op < 93) {
      const std::string d = any_dir();
      if (d.empty()) continue;
      bool empty = true;
      for (auto& f : m.files)
        if (f.first.rfind(d + "/", 0) == 0) empty = false;
      for (auto& x : m.dirs)
        if (x.rfind(d + "/", 0) == 0) empty = false;
      const int32_t rc = pf_rmdir_core(&Path(full(d).c_str()));
      if (empty) {
        ASSERT_EQ(rc, 0) << d;
        m.dirs.erase(d);
      } else {
        EXPECT_EQ(rc, PF_E_NOTEMPTY);
      }
    } else if (!m.files.empty()) {
      auto it = m.files.begin();
      std::advance(it, pick(static_cast<int>(m.files.size())));
      const std::string key = it->first;
      const int32_t rc = pf_remove_core(&Path(full(key).c_str()));
      if (is_open(key)) {
        EXPECT_EQ(rc, PF_E_OPEN);
      } else {
        ASSERT_EQ(rc, 0);
        m.files.erase(key);
      }
    }
  }
  for (auto& o : open) ASSERT_EQ(pf_close_core(o.h), 0);
  EXPECT_EQ(vol->open_files, 0u);
}

void check_against_model(CardTest& t, const std::string& img, const std::string& out,
                         const Model& m) {
  t.mtools("mdir");  // flushes
  std::filesystem::create_directories(out);
  must("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i '" + img + "' '::/*' '" + out + "/'");
  for (const auto& [key, data] : m.files) {
    std::ifstream f(out + "/" + key, std::ios::binary);
    ASSERT_TRUE(f.good()) << key;
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(got.size(), data.size()) << key;
    EXPECT_TRUE(got == data) << key;
  }
  size_t host_files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(out))
    if (e.is_regular_file()) ++host_files;
  EXPECT_EQ(host_files, m.files.size());
  const std::string listing = must("MTOOLS_SKIP_CHECK=1 mdir -/ -i '" + img + "' ::");
  for (const auto& [key, data] : m.files) {
    const std::string leaf = key.substr(key.rfind('/') + 1);
    EXPECT_NE(listing.find(leaf), std::string::npos) << leaf << "\n" << listing;
  }
}

struct RandomCase {
  int fat;
  uint32_t mib;
  const char* extra;
};

class FsRandom : public CardTest, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(FsRandom, SequencesAgainstAModel) {
  const RandomCase c = GetParam();
  make(c.fat, c.mib, c.extra);
  Model m;
  random_run(*this, vol, 1234u + uint32_t(c.fat), 600, m);
  if (HasFailure()) return;
  for (const auto& [key, data] : m.files) {
    std::string p = "D:\\" + key;
    for (char& ch : p)
      if (ch == '/') ch = '\\';
    const auto got = get(p.c_str());
    EXPECT_EQ(got.size(), data.size()) << key;
    size_t at = 0;
    while (at < got.size() && at < data.size() && got[at] == data[at]) ++at;
    EXPECT_TRUE(got == data) << "through the library: " << key << " differs at " << at
                             << " of " << data.size();
  }
  check_against_model(*this, img, dir.file("out"), m);
  EXPECT_EQ(fsck_messages(), "");
}

INSTANTIATE_TEST_SUITE_P(Fat, FsRandom,
                         ::testing::Values(RandomCase{12, 8, ""}, RandomCase{16, 32, ""},
                                           RandomCase{32, 64, "-s 1"}),
                         [](const auto& i) { return "FAT" + std::to_string(i.param.fat); });

}  // namespace

namespace {

using namespace fstest;

class FsData : public CardTest {};

TEST_F(FsData, SeekBeyondTheEndAndWriteFillsZeros) {
  make(16, 32);
  PF_HANDLE* h = open("D:\\gap.bin", "w");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(pf_seek_core(h, 1208, 0), 0);
  const auto data = pattern(2121, 5);
  uint32_t n = 0;
  ASSERT_EQ(pf_write_core(data.data(), 1, 2121, h, &n), 0);
  EXPECT_EQ(n, 2121u);
  ASSERT_EQ(pf_close_core(h), 0);
  auto expect = std::vector<uint8_t>(1208, 0);
  expect.insert(expect.end(), data.begin(), data.end());
  EXPECT_EQ(get("D:\\gap.bin"), expect);
  EXPECT_EQ(mcopy("/gap.bin"), expect);
}

}  // namespace


namespace {

uint32_t cluster_bytes(const PF_VOLUME* vol) {
  return uint32_t{vol->bytes_per_sector} << vol->cluster_shift;
}

// Free clusters as fsck.fat counts them.
uint64_t fsck_free(const std::string& img) { return fsck(img).free(); }

TEST_F(FsData, WritingUntilTheCardIsFullThenRemovalFreesEveryCluster) {
  make(16, 16);
  const uint32_t before = free_clusters();
  PF_HANDLE* h = open("D:\\fill.bin", "w");
  ASSERT_NE(h, nullptr);
  const auto chunk = pattern(65536, 3);
  uint64_t total = 0;
  for (;;) {
    uint32_t n = 0;
    const int32_t rc = pf_write_core(chunk.data(), 1, uint32_t(chunk.size()), h, &n);
    total += n;
    if (rc) {
      EXPECT_EQ(rc, PF_E_FULL);
      break;
    }
  }
  // A write that fills the volume answers what fitted; the size covers exactly that.
  EXPECT_EQ(total, uint64_t{before} * cluster_bytes(vol));
  ASSERT_EQ(pf_close_core(h), 0);
  EXPECT_EQ(free_clusters(), 0u);
  EXPECT_EQ(fsck_messages(), "");
  EXPECT_EQ(fsck_free(img), 0u);
  // Items that do not fit whole are not counted: 3-byte items on a full card.
  h = open("D:\\more.bin", "w");
  ASSERT_NE(h, nullptr);
  uint32_t n = 0;
  EXPECT_EQ(pf_write_core(chunk.data(), 3, 10, h, &n), PF_E_FULL);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(pf_close_core(h), 0);
  ASSERT_EQ(pf_remove_core(&Path("D:\\fill.bin")), 0);
  ASSERT_EQ(pf_remove_core(&Path("D:\\more.bin")), 0);
  EXPECT_EQ(free_clusters(), before);
  EXPECT_EQ(fsck_messages(), "");
  EXPECT_EQ(fsck_free(img), before);
}

TEST_F(FsData, ItemReadsAndTheEndOfFile) {
  make(12, 8);
  ASSERT_EQ(put("D:\\f", pattern(38, 9)), 0);
  PF_HANDLE* h = open("D:\\f", "r");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(pf_seek_core(h, 18, 0), 0);
  uint8_t buf[64];
  uint32_t n = 0;
  // 20 bytes left: 6 whole items of 3, the position 18 bytes further.
  EXPECT_EQ(pf_read_core(buf, 3, 10, h, &n), 0);
  EXPECT_EQ(n, 6u);
  uint32_t pos = 0;
  ASSERT_EQ(pf_ftell_core(h, &pos), 0);
  EXPECT_EQ(pos, 36u);
  EXPECT_EQ(pf_feof_core(h), 0);
  EXPECT_EQ(pf_read_core(buf, 1, 10, h, &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(pf_read_core(buf, 1, 10, h, &n), PF_E_EOF);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(pf_feof_core(h), 1);
  EXPECT_EQ(pf_seek_core(h, -40, 1), PF_E_ARG);
  EXPECT_EQ(pf_seek_core(h, 0, 3), PF_E_ARG);
  EXPECT_EQ(pf_seek_core(h, -5, 2), 0);
  ASSERT_EQ(pf_ftell_core(h, &pos), 0);
  EXPECT_EQ(pos, 33u);
  EXPECT_EQ(pf_handle_error(h), PF_E_ARG);  // the last failure of this handle
  ASSERT_EQ(pf_close_core(h), 0);
}

TEST_F(FsData, SetSizeAndTrimFreeTheWholeRest) {
  make(16, 32);
  const uint32_t cb = cluster_bytes(vol);
  const uint32_t before = free_clusters();
  ASSERT_EQ(put("D:\\ten.bin", pattern(10 * cb, 4)), 0);
  EXPECT_EQ(free_clusters(), before - 10);
  PF_HANDLE* h = open("D:\\ten.bin", "r+");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(pf_setsize_core(h, 1), 0);
  EXPECT_EQ(free_clusters(), before - 1);
  // Reserved clusters beyond the size are freed by removal too.
  uint32_t reserved = 0;
  ASSERT_EQ(pf_prealloc_core(h, 5 * cb, &reserved), 0);
  EXPECT_EQ(reserved, 5 * cb);
  EXPECT_EQ(free_clusters(), before - 6);
  PF_FSTAT st{};
  ASSERT_EQ(pf_fstat_handle(h, &st), 0);
  EXPECT_EQ(st.size, 1u);
  EXPECT_EQ(st.whole_slack, 5 * cb);
  EXPECT_EQ(st.allocated_beyond, 6 * cb - 1);
  ASSERT_EQ(pf_trim_core(h), 0);
  EXPECT_EQ(free_clusters(), before - 1);
  ASSERT_EQ(pf_prealloc_core(h, 3 * cb, &reserved), 0);
  ASSERT_EQ(pf_close_core(h), 0);
  EXPECT_EQ(fsck_messages(), "/ten.bin\n  File size is 1 bytes, cluster chain length is > 2048 "
                             "bytes.\n  Truncating file to 1 bytes.\n\nLeaving filesystem "
                             "unchanged.\n(exit 1)")
      << "reserved clusters are what fsck.fat sees beyond the size";
  ASSERT_EQ(pf_remove_core(&Path("D:\\ten.bin")), 0);
  EXPECT_EQ(free_clusters(), before);
  // Opening "w" frees the whole chain of the old file.
  ASSERT_EQ(put("D:\\w.bin", pattern(4 * cb, 5)), 0);
  h = open("D:\\w.bin", "r+");
  ASSERT_EQ(pf_prealloc_core(h, 2 * cb, &reserved), 0);
  ASSERT_EQ(pf_close_core(h), 0);
  h = open("D:\\w.bin", "w");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->fnode->ent.size, 0u);
  EXPECT_EQ(h->fnode->ent.start_cluster, 0u);
  ASSERT_EQ(pf_close_core(h), 0);
  EXPECT_EQ(free_clusters(), before);
  EXPECT_EQ(fsck_messages(), "");
  EXPECT_EQ(fsck_free(img), before);
}

TEST_F(FsData, SizeSeenByMtoolsAfterSyncAndClose) {
  make(16, 32);
  PF_HANDLE* h = open("D:\\grow.txt", "w");
  ASSERT_NE(h, nullptr);
  const auto a = pattern(1000, 6);
  uint32_t n = 0;
  ASSERT_EQ(pf_write_core(a.data(), 1, 1000, h, &n), 0);
  ASSERT_EQ(pf_fsync_core(h), 0);
  auto size_in_mdir = [&] {
    const std::string l = must("MTOOLS_SKIP_CHECK=1 mdir -i '" + img + "' ::/grow.txt");
    const size_t p = l.find("GROW     TXT");
    return p == std::string::npos ? std::string() : l.substr(p + 12, 10);
  };
  EXPECT_NE(size_in_mdir().find("1000"), std::string::npos) << size_in_mdir();
  ASSERT_EQ(pf_write_core(a.data(), 1, 1000, h, &n), 0);
  ASSERT_EQ(pf_close_core(h), 0);
  EXPECT_NE(size_in_mdir().find("2000"), std::string::npos) << size_in_mdir();
  EXPECT_EQ(fsck_messages(), "");
}

TEST_F(FsData, FatBeyondSector65535) {
  // FAT32 with 512-byte clusters on a sparse 4.6 GB image: each FAT has some 70000 sectors.
  make(32, 4700, "-s 1");
  ASSERT_GT(vol->sectors_per_fat, 65536u);
  // Allocate at the far end of the FAT.
  vol->next_free = vol->clusters - 300;
  const auto data = pattern(200 * 512, 8);
  ASSERT_EQ(put("D:\\far.bin", data), 0);
  PF_DIRENT e{};
  ASSERT_EQ(pf_find_entry(&e, vol, &Path("D:\\far.bin")), 0);
  EXPECT_GE(e.start_cluster, vol->clusters - 300);
  const uint64_t fat_sector = vol->first_fat_sector + (uint64_t{e.start_cluster} * 4 >> 9);
  EXPECT_GT(fat_sector, 65535u);
  EXPECT_EQ(mcopy("/far.bin"), data);
  EXPECT_EQ(fsck_messages(), "");
  ASSERT_EQ(pf_remove_core(&Path("D:\\far.bin")), 0);
  EXPECT_EQ(fsck_messages(), "");
  // The entry's sector on the second copy is the mirror of the first.
  flush();
  const auto one = read_bytes(img, fat_sector * 512, 512);
  const auto two = read_bytes(img, (fat_sector + vol->sectors_per_fat) * 512, 512);
  EXPECT_EQ(one, two);
}

// Damages the FAT entry of `c` on both copies.
void poke(const std::string& img, PF_VOLUME* vol, uint32_t c, uint16_t v) {
  for (uint32_t k = 0; k < vol->fat_copies; ++k) {
    const uint64_t at = (uint64_t{vol->reserved} + k * vol->sectors_per_fat) * 512 + 2 * c;
    write_bytes(img, at, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }
}

TEST_F(FsData, DamagedChainsGiveTheirErrors) {
  make(16, 32);
  const uint32_t cb = cluster_bytes(vol);
  const auto data = pattern(6 * cb, 7);
  ASSERT_EQ(put("D:\\chain.bin", data), 0);
  PF_DIRENT e{};
  ASSERT_EQ(pf_find_entry(&e, vol, &Path("D:\\chain.bin")), 0);
  const uint32_t c0 = e.start_cluster;
  struct {
    const char* what;
    uint32_t at;     // cluster whose entry is damaged
    uint16_t value;  // the damage
    int32_t read_rc;
    int32_t append_rc;
  } cases[] = {
      {"a link to 1", c0 + 2, 1, PF_E_CHAIN, PF_E_CHAIN},
      {"a link beyond the count", c0 + 2, 0xFFF0, PF_E_CLUSTER, PF_E_CLUSTER},
      {"a loop", c0 + 5, static_cast<uint16_t>(c0), PF_OK, PF_E_CHAIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    flush();
    pf_cache_invalidate(vol);
    const auto saved = read_bytes(img, uint64_t{vol->reserved} * 512 + 2 * c.at, 2);
    poke(img, vol, c.at, c.value);
    std::vector<uint8_t> buf(data.size());
    PF_HANDLE* h = open("D:\\chain.bin", "r");
    ASSERT_NE(h, nullptr);
    uint32_t n = 0;
    EXPECT_EQ(pf_read_core(buf.data(), 1, uint32_t(buf.size()), h, &n), c.read_rc);
    if (c.read_rc == PF_OK) {
      EXPECT_EQ(buf, data);
    }
    PF_FSTAT st{};
    EXPECT_EQ(pf_fstat_handle(h, &st), c.append_rc);
    ASSERT_EQ(pf_close_core(h), 0);
    h = open("D:\\chain.bin", "a");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pf_write_core(data.data(), 1, 1, h, &n), c.append_rc);
    EXPECT_EQ(n, 0u);
    pf_close_core(h);
    flush();
    pf_cache_invalidate(vol);
    poke(img, vol, c.at, uint16_t(saved[0] | saved[1] << 8));
    EXPECT_EQ(get("D:\\chain.bin"), data);
    EXPECT_EQ(fsck_messages(), "");
  }
  // A loop is freed whole by removal.
  flush();
  pf_cache_invalidate(vol);
  poke(img, vol, c0 + 5, static_cast<uint16_t>(c0));
  ASSERT_EQ(pf_remove_core(&Path("D:\\chain.bin")), 0);
  EXPECT_EQ(fsck_messages(), "");
}

int32_t next_copy(int32_t) { return 1; }

TEST_F(FsData, FatReadErrors) {
  make(16, 32);
  const uint32_t cb = cluster_bytes(vol);
  const auto data = pattern(5 * cb + 100, 9);
  ASSERT_EQ(put("D:\\f.bin", data), 0);
  const uint32_t spf = vol->sectors_per_fat;
  flush();
  pf_cache_invalidate(vol);
  disk->faults.push_back(Fault{true, vol->reserved, vol->reserved + spf, 5, -1});
  // Without a callback the read fails; with one that moves on, the second copy serves it.
  PF_HANDLE* h = open("D:\\f.bin", "r");
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> buf(data.size());
  uint32_t n = 0;
  EXPECT_EQ(pf_read_core(buf.data(), 1, uint32_t(buf.size()), h, &n), PF_E_DRIVER);
  EXPECT_EQ(pf_errnum_of(PF_E_DRIVER), 5);
  ASSERT_EQ(pf_close_core(h), 0);
  // A failed FAT read is never the end of the chain: appending fails and links nothing.
  pf_cache_invalidate(vol);
  h = open("D:\\f.bin", "a");
  ASSERT_NE(h, nullptr);
  const auto more = pattern(3 * cb, 10);
  EXPECT_EQ(pf_write_core(more.data(), 1, uint32_t(more.size()), h, &n), PF_E_DRIVER);
  EXPECT_EQ(n, 0u);
  pf_close_core(h);
  pf_set_error_callback(vol, next_copy);
  pf_cache_invalidate(vol);
  EXPECT_EQ(get("D:\\f.bin"), data);
  disk->faults.clear();
  EXPECT_EQ(mcopy("/f.bin"), data);
  EXPECT_EQ(fsck_messages(), "");
}

TEST_F(FsData, OpenAndLockRefusals) {
  make(16, 32);
  ASSERT_EQ(put("D:\\f.txt", pattern(100, 1)), 0);
  ASSERT_EQ(put("D:\\ro.txt", pattern(10, 2)), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\dir"), nullptr), 0);
  PF_DIRENT ro{};
  ASSERT_EQ(pf_find_entry(&ro, vol, &Path("D:\\ro.txt")), 0);
  ASSERT_EQ(pf_set_attr_core(&ro, 0x01), 0);
  struct {
    const char* path;
    const char* mode;
    int32_t rc;
  } opens[] = {
      {"D:\\ro.txt", "r+", PF_E_ARG},    {"D:\\ro.txt", "w", PF_E_ARG},
      {"D:\\ro.txt", "a", PF_E_ARG},     {"D:\\ro.txt", "r", PF_OK},
      {"D:\\dir", "w", PF_E_ISDIR},      {"D:\\dir", "r", PF_E_ISDIR},
      {"D:\\none", "r", PF_E_NOTFOUND},  {"D:\\none\\x", "w", PF_E_BADNAME},
      {"D:\\f.txt\\x", "w", PF_E_BADPATH}, {"D:\\dir\\", "w", PF_E_BADPATH},
      {"D:\\a*", "w", PF_E_BADNAME},
  };
  for (const auto& c : opens) {
    SCOPED_TRACE(std::string(c.path) + " " + c.mode);
    int32_t rc = -1;
    PF_HANDLE* h = open(c.path, c.mode, &rc);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(h != nullptr, c.rc == PF_OK);
    if (h) {
      EXPECT_EQ(pf_close_core(h), 0);
    }
  }
  EXPECT_EQ(vol->open_files, 0u);
  // Two opens share one record; closing both releases it.
  PF_HANDLE* a = open("D:\\f.txt", "r");
  PF_HANDLE* b = open("D:\\f.txt", "r+");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->fnode, b->fnode);
  EXPECT_EQ(a->fnode->handles, 2);
  int32_t rc = 0;
  EXPECT_EQ(open("D:\\f.txt", "w", &rc), nullptr);
  EXPECT_EQ(rc, PF_E_EXISTS);
  EXPECT_EQ(pf_remove_core(&Path("D:\\f.txt")), PF_E_OPEN);
  // Read and write by mode.
  uint8_t buf[10];
  uint32_t n = 0;
  EXPECT_EQ(pf_write_core(buf, 1, 1, a, &n), PF_E_ARG);
  // Locks: two shared; an exclusive then conflicts; the lock guards data.
  EXPECT_EQ(pf_lock_core(a, 1 | 8), 0);
  EXPECT_EQ(pf_lock_core(b, 1 | 8), 0);
  EXPECT_EQ(pf_lock_core(b, 2 | 8), PF_E_LOCK);
  EXPECT_EQ(pf_lock_core(a, 3 | 8), PF_E_ARG);
  EXPECT_EQ(pf_write_core(buf, 1, 1, b, &n), PF_E_ACCESS);  // shared lock: no writer
  EXPECT_EQ(pf_lock_core(b, 4), 0);
  EXPECT_EQ(pf_lock_core(b, 4), PF_E_LOCK);
  EXPECT_EQ(pf_read_core(buf, 1, 1, b, &n), PF_E_ACCESS);  // a holds the lock, b does not
  EXPECT_EQ(pf_read_core(buf, 1, 1, a, &n), 0);
  EXPECT_EQ(pf_lock_core(a, 4), 0);
  EXPECT_EQ(pf_lock_core(b, 2 | 8), 0);
  EXPECT_EQ(pf_lock_core(b, 2 | 8), 0);  // the owner counts up
  EXPECT_EQ(pf_lock_core(a, 1 | 8), PF_E_LOCK);
  EXPECT_EQ(pf_write_core(buf, 1, 1, b, &n), 0);
  EXPECT_EQ(pf_close_core(a), PF_E_ACCESS);  // only the owner of the exclusive lock may close
  EXPECT_EQ(pf_close_core(b), 0);
  EXPECT_EQ(pf_close_core(a), 0);
  EXPECT_EQ(pf_flock_count(), 0);
  // Handles that are not handles.
  PF_HANDLE fake{};
  fake.flags = PF_H_MARK | PF_H_USED;
  EXPECT_EQ(pf_close_core(&fake), PF_E_ARG);
  EXPECT_EQ(pf_close_core(nullptr), PF_E_ARG);
  EXPECT_EQ(pf_close_core(a), PF_E_ARG);  // closed: not usable
  EXPECT_EQ(pf_read_core(buf, 1, 1, a, &n), PF_E_BADHANDLE);
  EXPECT_EQ(pf_handle_error(a), -1);
  // Ten handles per volume: the eleventh is refused.
  std::vector<PF_HANDLE*> hs;
  for (int i = 0; i < 10; ++i) {
    const std::string p = "D:\\h" + std::to_string(i);
    PF_HANDLE* h = open(p.c_str(), "w");
    ASSERT_NE(h, nullptr) << i;
    hs.push_back(h);
  }
  EXPECT_EQ(open("D:\\h10", "w", &rc), nullptr);
  EXPECT_EQ(rc, PF_E_NORECORD);
  EXPECT_EQ(open("D:\\f.txt", "r", &rc), nullptr);
  EXPECT_EQ(rc, PF_E_NORECORD);
  for (PF_HANDLE* h : hs) EXPECT_EQ(pf_close_core(h), 0);
  EXPECT_EQ(vol->open_files, 0u);
  // "a" starts at the end.
  PF_HANDLE* ap = open("D:\\f.txt", "a");
  uint32_t pos = 0;
  ASSERT_EQ(pf_ftell_core(ap, &pos), 0);
  EXPECT_EQ(pos, 100u);
  ASSERT_EQ(pf_close_core(ap), 0);
  // A write-protected card opens only for reading.
  flush();
  disk->wp = true;
  disk->insert(img);
  EXPECT_EQ(open("D:\\f.txt", "r+", &rc), nullptr);
  EXPECT_EQ(rc, PF_E_WP);
  PF_HANDLE* r = open("D:\\f.txt", "r", &rc);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(pf_close_core(r), 0);
  disk->wp = false;
  disk->insert(img);
  EXPECT_EQ(fsck_messages(), "");
}

TEST_F(FsData, CloseThatFailsKeepsItsHandle) {
  make(16, 32);
  PF_HANDLE* h = open("D:\\c.bin", "w");
  ASSERT_NE(h, nullptr);
  const auto data = pattern(5000, 11);
  uint32_t n = 0;
  ASSERT_EQ(pf_write_core(data.data(), 1, 5000, h, &n), 0);
  // The directory entry cannot be written: the close fails and the handle stays open.
  disk->faults.push_back(Fault{false, vol->root_start, vol->first_data_sector, 5, -1});
  EXPECT_NE(pf_close_core(h), 0);
  EXPECT_EQ(pf_handle_check(h), 0);
  EXPECT_EQ(vol->open_files, 1u);
  disk->faults.clear();
  EXPECT_EQ(pf_close_core(h), 0);
  EXPECT_EQ(vol->open_files, 0u);
  EXPECT_EQ(mcopy("/c.bin"), data);
  EXPECT_EQ(fsck_messages(), "");
}

TEST_F(FsData, RmdirWithAReadErrorRemovesNothing) {
  make(16, 32);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\d"), nullptr), 0);
  ASSERT_EQ(put("D:\\d\\inside.txt", pattern(10, 1)), 0);
  PF_DIRENT d{};
  ASSERT_EQ(pf_find_entry(&d, vol, &Path("D:\\d")), 0);
  flush();
  pf_cache_invalidate(vol);
  const uint32_t s = vol->first_data_sector + ((d.start_cluster - 2) << vol->cluster_shift);
  disk->faults.push_back(Fault{true, s, s + vol->sectors_per_cluster, 5, -1});
  EXPECT_EQ(pf_rmdir_core(&Path("D:\\d")), PF_E_NOTEMPTY);
  disk->faults.clear();
  EXPECT_EQ(get("D:\\d\\inside.txt"), pattern(10, 1));
  EXPECT_EQ(fsck_messages(), "");
}

// Long-name entries written as another system would: `units` characters before `sfn`.
void plant_long_name(const std::string& img, PF_VOLUME* vol, uint32_t slot, uint32_t units,
                     const char* sfn) {
  PF_DIRENT d{};
  for (uint32_t i = 0; i < units; ++i) d.long_name[i] = static_cast<char16_t>(u'a' + i % 26);
  pf_strcpy(d.short_name, sfn);
  d.lfn_count = static_cast<uint8_t>((units + 12) / 13);
  d.checksum = pf_sfn_checksum(sfn);
  const uint64_t base = uint64_t{vol->root_start} * 512 + slot * 32;
  for (uint32_t k = d.lfn_count; k >= 1; --k) {
    std::vector<uint8_t> e(32);
    pf_lfn_build(&d, k, e.data());
    write_bytes(img, base + (d.lfn_count - k) * 32, e);
  }
  std::vector<uint8_t> s(32);
  d.attr = 0x20;
  pf_sfn_from_dirent(&d, s.data());
  write_bytes(img, base + d.lfn_count * 32, s);
}

TEST_F(FsData, LongNamesOf256To260UnitsFromElsewhere) {
  make(16, 32);
  flush();
  plant_long_name(img, vol, 0, 260, "LONG260");
  plant_long_name(img, vol, 21, 256, "LONG256");
  pf_cache_invalidate(vol);
  for (const char* sfn : {"D:\\LONG260", "D:\\LONG256"}) {
    PF_DIRENT e{};
    ASSERT_EQ(pf_find_entry(&e, vol, &Path(sfn)), 0) << sfn;
    EXPECT_GE(pf_wcslen(e.long_name), 256u);
    EXPECT_LE(pf_wcslen(e.long_name), 260u);
    PF_HANDLE* h = open(sfn, "r");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pf_close_core(h), 0);
  }
  std::string n260;
  for (int i = 0; i < 260; ++i) n260 += static_cast<char>('a' + i % 26);
  PF_DIRENT e{};
  EXPECT_EQ(pf_find_entry(&e, vol, &Path(("D:\\" + n260).c_str())), 0);
  // New entries in the same directory still work, and removal takes all 21 entries.
  ASSERT_EQ(put("D:\\after.txt", pattern(5, 1)), 0);
  ASSERT_EQ(pf_remove_core(&Path("D:\\LONG260")), 0);
  flush();
  for (int i = 0; i < 21; ++i)
    EXPECT_EQ(read_bytes(img, uint64_t{vol->root_start} * 512 + i * 32, 1)[0], 0xE5) << i;
  EXPECT_EQ(mcopy("/after.txt"), pattern(5, 1));
}

}  // namespace

namespace {

using namespace fstest;

// A folder of many entries keeps hints of where its entries begin, where free ones begin and
// which names it holds: whatever order of creates, deletes, renames and folders, every name in
// it is found, a name that is there is never created twice, and mtools sees the same folder.
TEST_F(FsFile, ABigFolderFindsEveryNameThroughCreatesDeletesAndRenames) {
  make(32, 64, "-s 1");
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\big"), nullptr), 0);
  std::map<std::string, std::vector<uint8_t>> model;  // upper-case name -> data
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(c));
    return s;
  };
  auto path = [](const std::string& n) { return "D:\\big\\" + n; };
  auto create = [&](const std::string& n, uint32_t seed) {
    const auto d = pattern(40 + seed % 50, seed);
    ASSERT_EQ(put(path(n).c_str(), d), 0) << n;
    model[upper(n)] = d;
  };
  auto remove = [&](const std::string& n) {
    ASSERT_EQ(pf_remove_core(&Path(path(n).c_str())), 0) << n;
    model.erase(upper(n));
  };
  char n[64];
  // Short names, long names and names with numeric tails, in one folder of about 700 entries.
  for (int i = 0; i < 420; ++i) {
    if (i % 3 == 2) std::snprintf(n, sizeof n, "recording front %04d.mp4", i);
    else std::snprintf(n, sizeof n, "F%07d.DAT", i);
    create(n, uint32_t(i));
  }
  // A recorder's loop: the oldest goes, a new one comes.
  int next = 420;
  for (int round = 0; round < 150; ++round, ++next) {
    remove(model.begin()->first);
    std::snprintf(n, sizeof n, round % 2 ? "F%07d.DAT" : "loop %d.mov", next);
    create(n, uint32_t(next));
  }
  // Names in the middle go by name, others are renamed, a folder and a case change.
  for (int i = 1; i < 400; i += 7) {
    std::snprintf(n, sizeof n, "F%07d.DAT", i);
    if (model.count(upper(n))) remove(n);
  }
  std::string renamed;
  for (int i = 3; i < 400; i += 11) {
    char to[64];
    std::snprintf(n, sizeof n, "F%07d.DAT", i);
    std::snprintf(to, sizeof to, "renamed file %d.dat", i);
    if (!model.count(upper(n))) continue;
    ASSERT_EQ(pf_rename_core(&Path(path(n).c_str()), &Path(path(to).c_str()), 0), 0) << n;
    model[upper(to)] = model[upper(n)];
    model.erase(upper(n));
    renamed = to;
  }
  ASSERT_FALSE(renamed.empty());
  ASSERT_EQ(pf_rename_core(&Path(path(renamed).c_str()), &Path(path(upper(renamed)).c_str()), 0),
            0);
  ASSERT_EQ(pf_mkdir_path(&Path(path("a folder").c_str()), nullptr), 0);
  // Every name is there, under its long name and its short name, and none is made twice.
  for (const auto& [name, data] : model) {
    SCOPED_TRACE(name);
    EXPECT_EQ(get(path(name).c_str()), data);
    EXPECT_EQ(pf_mkdir_path(&Path(path(name).c_str()), nullptr), PF_E_EXISTS);
    int32_t rc = 0;
    PF_HANDLE* h = nullptr;
    rc = pf_open_core(&Path(path(name).c_str()), 0x11, &h);  // create, refused if it exists
    EXPECT_EQ(rc, PF_E_EXISTS);
    if (h) pf_close_core(h);
  }
  EXPECT_EQ(pf_mkdir_path(&Path(path("A FOLDER").c_str()), nullptr), PF_E_EXISTS);
  for (int i = 0; i < 400; i += 7) {
    std::snprintf(n, sizeof n, "F%07d.DAT", i);
    EXPECT_EQ(get(path(n).c_str()).empty(), model.count(upper(n)) == 0) << n;
  }
  // mtools lists the same names.
  const std::string listing = mtools("mdir -b ::/big");
  size_t listed = 0;
  for (size_t at = 0; (at = listing.find('\n', at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, model.size() + 1);
  for (const auto& [name, data] : model)
    EXPECT_NE(upper(listing).find("/" + name + "\n"), std::string::npos) << name;
  EXPECT_EQ(fsck_messages(), "");
}

// A look-up in a big folder reads the entries where the name begins, not the folder up to it: a
// name near the end of 3,000 (in a chain of 1,000 clusters of one sector) costs the reads one near
// the start costs, long names, short names and another letter case alike, and through deletes,
// creates in the freed places and renames a gone name is not found and a new one is.
TEST_F(FsFile, ANameDeepInABigFolderIsFoundWithTheReadsOfOneNearItsStart) {
  make(32, 64, "-s 1");
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\deep"), nullptr), 0);
  auto name = [](int i) {
    char n[64];
    if (i % 4 == 3) std::snprintf(n, sizeof n, "recording front %05d.mp4", i);
    else std::snprintf(n, sizeof n, "F%07d.DAT", i);
    return std::string(n);
  };
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i)
    ASSERT_EQ(put(("D:\\deep\\" + name(i)).c_str(), pattern(20, uint32_t(i))), 0) << i;
  // The card reads of one look-up with nothing of the folder in the cache.
  auto reads = [&](const std::string& n, int32_t want = 0) {
    pf_cache_drop_pages(vol);
    const uint64_t before = disk->units_read;
    PF_DIRENT e{};
    EXPECT_EQ(pf_find_entry(&e, vol, &Path(("D:\\deep\\" + n).c_str())), want) << n;
    return disk->units_read - before;
  };
  const uint64_t near = reads(name(5));
  EXPECT_LE(near, 8u);
  for (int i : {1500, 2996, 2997, 2999}) EXPECT_LE(reads(name(i)), near + 8) << name(i);
  EXPECT_LE(reads("f0002998.dat"), near + 8);
  EXPECT_LE(reads("RECORDING FRONT 02995.MP4"), near + 8);
  // Gone names, names made in their places, renamed ones.
  for (int i = 100; i < 140; ++i)
    ASSERT_EQ(pf_remove_core(&Path(("D:\\deep\\" + name(i)).c_str())), 0) << i;
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(put(("D:\\deep\\new " + std::to_string(i)).c_str(), pattern(9, uint32_t(i))), 0);
  ASSERT_EQ(pf_rename_core(&Path(("D:\\deep\\" + name(2999)).c_str()),
                           &Path("D:\\deep\\moved.mp4"), 0),
            0);
  for (int i = 100; i < 140; ++i) reads(name(i), PF_E_NOTFOUND);
  reads(name(2999), PF_E_NOTFOUND);
  for (int i = 0; i < 40; ++i) EXPECT_LE(reads("new " + std::to_string(i)), near + 8) << i;
  EXPECT_LE(reads("moved.mp4"), near + 8);
  EXPECT_EQ(get(("D:\\deep\\" + name(2998)).c_str()), pattern(20, 2998));
  EXPECT_EQ(get("D:\\deep\\new 39"), pattern(9, 39));
  EXPECT_EQ(mcopy("/deep/moved.mp4"), pattern(20, 2999));
  EXPECT_EQ(fsck_messages(), "");
}

// A folder of the most entries a folder may have, in clusters of one sector: a name among its
// last is found with the card reads of one near its start, not after a walk of its chain.
TEST_F(FsFile, ANameAtTheEndOfTheLongestChainAFolderMayHaveIsFoundWithoutWalkingIt) {
  make(32, 64, "-s 1");
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\wide"), nullptr), 0);
  // (20 entries a name, 16 in a cluster of one sector: a chain of 2,750 clusters)
  auto name = [](int i) {
    char n[300];
    std::snprintf(n, sizeof n, "D:\\wide\\%06d %s.dat", i, std::string(236, 'w').c_str());
    return std::string(n);
  };
  constexpr int kFiles = 2200;
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(put(name(i).c_str(), {}), 0) << i;
  auto reads = [&](int i) {
    pf_cache_drop_pages(vol);
    const uint64_t before = disk->units_read;
    PF_DIRENT e{};
    EXPECT_EQ(pf_find_entry(&e, vol, &Path(name(i).c_str())), 0) << i;
    return disk->units_read - before;
  };
  // (the dearest of a few near the start: a name whose entries span two pages; one more FAT
  // page at most for a cluster far from the folder's first)
  uint64_t near = 0;
  for (int i = 0; i < 8; ++i) near = std::max(near, reads(i));
  for (int i : {1000, 1700, 2100, kFiles - 1}) EXPECT_LE(reads(i), near + 2) << i;
  EXPECT_EQ(fsck_messages(), "");
}

}  // namespace

namespace {

using namespace fstest;

// Two big folders used in turn, as a recorder's segments use its movie and its index folders,
// across mounts: whatever each mount's first look-up or create learns of a folder, and whichever
// folder a third one pushes out, every name is found or not as the card has it, none is made
// twice, and mtools lists the same folders.
TEST_F(FsFile, TwoBigFoldersInTurnAgreeWithTheCardAcrossMounts) {
  make(32, 64, "-s 1");
  const char* dirs[2] = {"MEDIA", "info folder"};
  std::map<std::string, std::vector<uint8_t>> model[2];  // upper-case name -> data
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(c));
    return s;
  };
  auto path = [&](int d, const std::string& n) { return std::string("D:\\") + dirs[d] + "\\" + n; };
  auto name = [](int d, int i) {
    char n[64];
    if (d == 0) std::snprintf(n, sizeof n, "F%07d.MP4", i);
    else std::snprintf(n, sizeof n, "segment index %05d.info", i);
    return std::string(n);
  };
  auto create = [&](int d, int i) {
    const auto data = pattern(30 + i % 40, uint32_t(d * 100000 + i));
    ASSERT_EQ(put(path(d, name(d, i)).c_str(), data), 0) << name(d, i);
    model[d][upper(name(d, i))] = data;
  };
  auto remove = [&](int d, const std::string& n) {
    ASSERT_EQ(pf_remove_core(&Path(path(d, n).c_str())), 0) << n;
    model[d].erase(upper(n));
  };
  auto remount = [&] {
    ASSERT_EQ(pf_unmount_volume(vol, 0), 0);
    ASSERT_EQ(pf_mount_volume(vol, 0), 0);
  };
  auto check = [&](int d, int upto) {
    for (int i = 0; i < upto; ++i) {
      const std::string n = name(d, i);
      PF_DIRENT e{};
      const int32_t want = model[d].count(upper(n)) ? 0 : PF_E_NOTFOUND;
      EXPECT_EQ(pf_find_entry(&e, vol, &Path(path(d, n).c_str())), want) << n;
    }
  };
  for (const char* d : dirs)
    ASSERT_EQ(pf_mkdir_path(&Path((std::string("D:\\") + d).c_str()), nullptr), 0);
  ASSERT_EQ(pf_mkdir_path(&Path("D:\\third"), nullptr), 0);
  int next[2] = {0, 0};
  for (int i = 0; i < 320; ++i)
    for (int d = 0; d < 2; ++d) create(d, next[d]++);
  for (int round = 0; round < 3; ++round) {
    remount();
    // The first use after the mount: deletes (in order, then from the middle) and creates in
    // turn, a look-up in a third big folder between them on the second round.
    for (int step = 0; step < 60; ++step) {
      for (int d = 0; d < 2; ++d) {
        remove(d, step % 3 == 2 ? std::prev(model[d].end(), 40)->first : model[d].begin()->first);
        create(d, next[d]++);
        if (round == 1 && step == 30 && d == 0) {
          for (int i = 0; i < 300; ++i)
            ASSERT_EQ(put(("D:\\third\\t" + std::to_string(i)).c_str(), pattern(5, 1)), 0);
        }
      }
    }
    // A name there is refused a second time; every name is found or not as the model has it.
    for (int d = 0; d < 2; ++d) {
      PF_HANDLE* h = nullptr;
      EXPECT_EQ(pf_open_core(&Path(path(d, model[d].rbegin()->first).c_str()), 0x11, &h),
                PF_E_EXISTS);
      if (h) pf_close_core(h);
      check(d, next[d]);
    }
  }
  // A change of letter case in place, after a mount: the name is found under its new case.
  remount();
  const std::string old_name = name(1, next[1] - 1);
  ASSERT_EQ(
      pf_rename_core(&Path(path(1, old_name).c_str()), &Path(path(1, upper(old_name)).c_str()), 0),
      0);
  EXPECT_EQ(get(path(1, upper(old_name)).c_str()), model[1][upper(old_name)]);
  for (int d = 0; d < 2; ++d) {
    const std::string listing = mtools(std::string("mdir -b '::/") + dirs[d] + "'");
    size_t listed = 0;
    for (size_t at = 0; (at = listing.find('\n', at)) != std::string::npos; ++at) ++listed;
    EXPECT_EQ(listed, model[d].size()) << dirs[d];
    for (const auto& [n, data] : model[d]) {
      EXPECT_NE(upper(listing).find("/" + n + "\n"), std::string::npos) << n;
      EXPECT_EQ(get(path(d, n).c_str()), data) << n;
    }
  }
  EXPECT_EQ(fsck_messages(), "");
}

}  // namespace
