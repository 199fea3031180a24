// Paths, directories, open files and file data, judged by mtools and fsck.fat.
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
  EXPECT_EQ(pf_get16(c.data() + 26), n.start_cluster);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data() + 32), 11), "..         ");
  EXPECT_EQ(pf_get16(c.data() + 32 + 26), 0);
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

