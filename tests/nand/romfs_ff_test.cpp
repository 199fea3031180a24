// Drive Z: through the ff calls: exact names, paths with "." and "..", the seek table, searches
// against Python's fnmatch, a relative pattern before any directory change, refused changes of
// the medium, and tasks with UTF-16 names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "ff.h"
#include "ffuc.h"
#include "nandtest.h"
#include "romfs.h"
#include "romfs_pack.h"
#include "stg_fsi.h"
#include "stg_links.h"
#include "wstr.h"

using namespace nandtest;

namespace {

// Exercises the read-only ROM drive from inside the simulated system. Each test packs the same
// eleven files into an image, has it programmed into the chip before the system starts, brings the
// drive up inside run() and then uses the ff calls on it. The packed file data stays available in
// the test, so bytes read back can be compared with the source. Searches are checked against name
// lists, some of them worked out by Python after the simulated run has stopped. A run must end in
// PowerOff, otherwise its console text is printed.
const std::vector<std::string> NAMES = {"fonts.bin", "font1.bin", "font2.bin", "fontx.bin",  "a(1).txt",
                                        "a+b.txt",   "readme",    "x.y.z",     "strings/en.str",
                                        "strings/de.str", "pic/logo.jpg"};

// Builds the files in NAMES order, so tests can pick them by position: fs[0] is fonts.bin, fs[8]
// is strings/en.str and fs[10] is pic/logo.jpg. Inserting or reordering names shifts these. The
// seed gives each file its own length as well as its own fill: the first has 1000 + 977 * 3 = 3931
// bytes, the ninth 1000 + 977 * 11 = 11747.
std::vector<romfs_pack::File> files() {
  std::vector<romfs_pack::File> v;
  uint32_t seed = 3;
  for (const auto& n : NAMES) {
    romfs_pack::File f{n, std::vector<uint8_t>(1000 + 977 * seed)};
    fill(f.data.data(), f.data.size(), seed++);
    v.push_back(std::move(f));
  }
  return v;
}

// What the search finds for a pattern, in order.
std::vector<std::string> find_all(const char* pattern) {
  // The search record is static and shared by successive calls, so it is cleared first to keep
  // nothing from the previous search. A result of 0 means d.name holds a match; anything else ends
  // the loop, so a failed first search gives an empty list.
  std::vector<std::string> out;
  static FF_DTA d;
  std::memset(&d, 0, sizeof d);
  for (int r = ff_findfirst(pattern, 0x3F, &d); r == 0; r = ff_findnext(&d)) out.push_back(d.name);
  return out;
}

// Python's fnmatch over `names` for every pattern, one line of matches per pattern.
std::vector<std::string> python_fnmatch(const std::vector<std::string>& patterns,
                                        const std::vector<std::string>& names) {
  // Names travel as one argument joined with "|", and each pattern as its own argument. The single
  // quotes keep the shell from expanding "*", "?" and "(", so neither names nor patterns may
  // contain a single quote, and names may not contain "|" or a space either, since matches come
  // back separated by spaces.
  std::string cmd = "python3 -c 'import fnmatch,sys; n=sys.argv[1].split(\"|\"); "
                    "[print(\" \".join(x for x in n if fnmatch.fnmatchcase(x, p))) for p in sys.argv[2:]]' '";
  for (size_t i = 0; i < names.size(); ++i) cmd += (i ? "|" : "") + names[i];
  cmd += "'";
  for (const auto& p : patterns) cmd += " '" + p + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  char line[4096];
  // A pattern without matches still prints an empty line, which keeps line i paired with pattern
  // i. If popen fails the result is empty, and the caller notices because the counts differ.
  while (p && fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  if (p) pclose(p);
  return out;
}

// Packs at once, but the hook reads the image through the pointer only when the chip is prepared.
// The caller's vector must therefore outlive run() and stay unchanged until then.
Options with_image(std::vector<uint8_t>* image) {
  std::string err;
  EXPECT_TRUE(romfs_pack::pack(files(), image, &err)) << err;
  Options o;
  o.before = [image](sim::NandChip& chip) {
    std::string e;
    ASSERT_TRUE(sim::nand_factory(chip, {{}, *image}, &e)) << e;
  };
  return o;
}

// Order matters: the drive registration and the reader's start are called through stg_links, so
// romfs_storage_link comes before them. Must be called inside run(), as the tests do.
void bring_up_z() {
  stg_services_link();
  ff_init_tables();
  romfs_storage_link();
  stg_links.fs.romfs_drive_register();
  stg_links.romfs_init();
}

TEST(RomfsFf, OpenReadSeekAndRefusals) {
  std::vector<uint8_t> image;
  Options o = with_image(&image);
  const auto fs = files();
  auto r = run([&] {
    bring_up_z();
    ASSERT_EQ(romfs_is_ready(), 1);
    EXPECT_EQ(ff_get_fstype('z'), FF_FS_ROMFS);
    // Three spellings of one file: the drive letter may have either case, both slashes separate,
    // and "strings\.." cancels out. Only the file name itself must match in case, as the refused
    // FONTS.BIN shows.
    for (const char* p : {"Z:\\fonts.bin", "z:/fonts.bin", "z:\\.\\strings\\..\\fonts.bin"}) {
      FF_FILE* f = ff_fopen(p, "r");
      ASSERT_NE(f, nullptr) << p;
      // Ten bytes more than the file holds, so the read has to stop at the end: 3941 are asked
      // for, 3931 come back, and ff_feof then reports 1.
      std::vector<uint8_t> buf(fs[0].data.size() + 10);
      EXPECT_EQ(ff_fread(buf.data(), 1, static_cast<uint32_t>(buf.size()), f), fs[0].data.size());
      EXPECT_EQ(std::memcmp(buf.data(), fs[0].data.data(), fs[0].data.size()), 0);
      EXPECT_EQ(ff_feof(f), 1);
      EXPECT_EQ(ff_fclose(f), 0);
    }
    EXPECT_EQ(ff_fopen("Z:\\FONTS.BIN", "r"), nullptr);
    // The seek table: origin, offset, result, position after.
    FF_FILE* f = ff_fopen("z:\\strings\\en.str", "r");
    ASSERT_NE(f, nullptr);
    const int64_t size = static_cast<int64_t>(fs[8].data.size());
    // Each row starts where the previous one left off, so the order counts. From 110, an offset of
    // -111 would land at -1; it is refused and the position stays 110. Seeking past the end is
    // allowed: with 11747 bytes, end plus 5 gives 11752. The negative target and the unknown
    // origin 3 that follow leave that position alone.
    struct Seek { int origin; int64_t off; int result; int64_t pos; } seeks[] = {
        {0, 100, 0, 100}, {1, 10, 0, 110}, {1, -111, -1, 110}, {2, -1, 0, size - 1},
        {2, 5, 0, size + 5}, {0, -1, -1, size + 5}, {3, 0, -1, size + 5}, {0, 0, 0, 0}};
    for (const Seek& s : seeks) {
      EXPECT_EQ(ff_fseek(f, s.off, s.origin), s.result) << s.origin << " " << s.off;
      EXPECT_EQ(ff_ftell(f), s.pos) << s.origin << " " << s.off;
    }
    uint8_t b[16];
    ASSERT_EQ(ff_fseek(f, 100, 0), 0);
    // The result counts items, not bytes: two items of 5 bytes return 2, while 10 bytes are
    // compared.
    EXPECT_EQ(ff_fread(b, 5, 2, f), 2u);
    EXPECT_EQ(std::memcmp(b, fs[8].data.data() + 100, 10), 0);
    ASSERT_EQ(ff_fseek(f, 0, 2), 0);
    EXPECT_EQ(ff_fread(b, 1, 16, f), 0u);
    EXPECT_EQ(ff_fwrite(b, 1, 16, f), 0u);
    EXPECT_EQ(ff_fsync(f), -1);
    EXPECT_EQ(ff_fclose(f), 0);
    EXPECT_EQ(ff_remove("z:\\fonts.bin"), -1);
    EXPECT_EQ(ff_mkdir("z:\\new"), -1);
    FF_STAT st{};
    EXPECT_EQ(ff_fstat("z:\\pic\\logo.jpg", &st), 0);
    EXPECT_EQ(st.type, FF_FS_ROMFS);
    EXPECT_EQ(st.size, fs[10].data.size());
    EXPECT_EQ(ff_fstat("z:\\pic\\none.jpg", &st), -1);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
}

TEST(RomfsFf, SearchesAgainstFnmatch) {
  std::vector<uint8_t> image;
  Options o = with_image(&image);
  std::vector<std::string> top;
  for (const auto& n : NAMES)
    if (n.find('/') == std::string::npos) top.push_back(n);
  // A search of the root also returns its directories, so these two are added to the names without
  // a slash.
  top.push_back("strings");
  top.push_back("pic");
  const std::vector<std::string> patterns = {"*.*", "*", "font?.bin", "fonts.bin", "a(1).txt",
                                             "a+b.txt", "a(*", "*+*", "*.bin", "x.y.*", "f[o]nt*",
                                             "*.none"};
  std::vector<std::string> found(patterns.size());
  // The start values differ from the expected -1 and 0, so a run that never gets to the searches
  // cannot pass.
  int relative_before = 0, relative_after = -9;
  std::string in_dir;
  auto r = run([&] {
    bring_up_z();
    // Z: current, but no directory change on it yet.
    ff_cwd_make_current(25);
    static FF_DTA first;
    // Drive 25 is Z:, counting from A: as 0.
    relative_before = ff_findfirst("*.*", 0x3F, &first);
    for (size_t i = 0; i < patterns.size(); ++i) {
      std::string s;
      for (const auto& n : find_all(("z:\\" + patterns[i]).c_str())) s += (s.empty() ? "" : " ") + n;
      found[i] = s;
    }
    ASSERT_EQ(ff_chdir("z:\\strings"), 0);
    char cwd[FF_PATH_MAX] = {};
    ff_cwd_read(cwd);
    in_dir = cwd;
    static FF_DTA d;
    relative_after = ff_findfirst("*.str", 0x3F, &d);
    // Resolved from z:\strings, so ".." leads back to the root, where fonts.bin lies.
    FF_FILE* f = ff_fopen("..\\fonts.bin", "r");
    EXPECT_NE(f, nullptr);
    if (f) ff_fclose(f);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
  EXPECT_EQ(relative_before, -1);
  EXPECT_EQ(relative_after, 0);
  EXPECT_EQ(in_dir, "z:\\strings\\");
  const auto py_all = python_fnmatch(patterns, top);
  ASSERT_EQ(py_all.size(), patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) {
    // Here "*.*" finds everything, even "readme" and the directories, which have no dot. Python's
    // fnmatch would demand the dot, so its answer is not used for these two patterns.
    const bool all = patterns[i] == "*.*" || patterns[i] == "*";
    std::set<std::string> got, want;
    // Splits the joined matches at spaces; the last name has none after it, so its end is the
    // string's length. Sets make the comparison independent of order, and a name returned twice
    // would not show.
    for (size_t a = 0, b; a < found[i].size(); a = b + 1) {
      b = found[i].find(' ', a);
      if (b == std::string::npos) b = found[i].size();
      got.insert(found[i].substr(a, b - a));
    }
    const std::string py = all ? "" : py_all[i];
    for (size_t a = 0, b; a < py.size(); a = b + 1) {
      b = py.find(' ', a);
      if (b == std::string::npos) b = py.size();
      want.insert(py.substr(a, b - a));
    }
    if (all) want = std::set<std::string>(top.begin(), top.end());
    // "[...]" is no wildcard here: it matches itself only.
    if (patterns[i] == "f[o]nt*") want.clear();
    EXPECT_EQ(got, want) << patterns[i];
  }
}

// A task with UTF-16 names: paths are narrowed for the ROM side, names come back widened.
TEST(RomfsFf, Utf16Task) {
  std::vector<uint8_t> image;
  Options o = with_image(&image);
  const auto fs = files();
  auto r = run([&] {
    bring_up_z();
    // From here on the ff calls take char16_t strings behind their const char* parameters, hence
    // the casts, and d.name has to be read as UTF-16 too.
    ASSERT_EQ(ffuc_set(FFUC_ALWAYS), 0);
    char16_t path[32];
    strtowstr("z:\\pic\\logo.jpg", path);
    FF_FILE* f = ff_fopen(reinterpret_cast<const char*>(path), "r");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> buf(fs[10].data.size());
    EXPECT_EQ(ff_fread(buf.data(), 1, static_cast<uint32_t>(buf.size()), f), buf.size());
    EXPECT_EQ(buf, fs[10].data);
    ff_fclose(f);
    char16_t pat[32];
    strtowstr("z:\\font?.bin", pat);
    static FF_DTA d;
    std::vector<std::string> names;
    for (int rc = ff_findfirst(reinterpret_cast<const char*>(pat), 0x3F, &d); rc == 0; rc = ff_findnext(&d)) {
      char n[64];
      wstrtostr(reinterpret_cast<const char16_t*>(d.name), n);
      names.push_back(n);
    }
    // Matches arrive in the reverse of their order in NAMES, since this comparison, unlike the
    // fnmatch one, checks the sequence.
    EXPECT_EQ(names, (std::vector<std::string>{"fontx.bin", "font2.bin", "font1.bin", "fonts.bin"}));
    ffuc_set(0);
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
}

}  // namespace

// The drive and volume records of Z: come from the reader's volume record, in the same wide
// fields a FAT drive fills.
TEST(RomfsFf, VolumeAndDeviceRecords) {
  // The reader's own block count and size serve as the expected values, so the test does not
  // depend on the chip's geometry.
  std::vector<uint8_t> image;
  Options o = with_image(&image);
  auto r = run([&] {
    bring_up_z();
    ASSERT_EQ(romfs_is_ready(), 1);
    ROMFS_VOLINFO vi{};
    ASSERT_EQ(romfs_get_volinfo(25, &vi), 0);
    ASSERT_GT(vi.blocks, 0u);
    for (char letter : {'z', 'Z'}) {
      FF_VOLINFO vol;
      // The fill pattern exposes fields that the call leaves untouched: a skipped date or time
      // would not read as 0.
      std::memset(&vol, 0x5A, sizeof vol);
      EXPECT_EQ(ff_getvol(letter, &vol), 0);
      EXPECT_EQ(vol.type, FF_FS_ROMFS);
      EXPECT_STREQ(vol.label, "qov_romfs\n");
      EXPECT_EQ(vol.attr, 0);
      EXPECT_EQ(vol.date, 0);
      EXPECT_EQ(vol.time, 0);
      FF_DEVINFO dev;
      std::memset(&dev, 0x5A, sizeof dev);
      EXPECT_EQ(ff_getdev(letter, &dev), 0);
      EXPECT_EQ(dev.type, FF_FS_ROMFS);
      // One ROM block is presented as one cluster of a single sector, and no cluster is ever
      // reported empty.
      EXPECT_EQ(dev.total_clusters, vi.blocks);
      EXPECT_EQ(dev.empty_clusters, 0u);
      EXPECT_EQ(dev.bytes_per_sector, vi.block_size);
      EXPECT_EQ(dev.sectors_per_cluster, 1u);
    }
    EXPECT_EQ(ff_getvol('z', nullptr), FF_ERR_PARAM);
    EXPECT_EQ(ff_getdev('z', nullptr), FF_ERR_PARAM);
    // Even 0 gets this text.
    for (int code : {0, -1, -4, -6, 12345}) EXPECT_STREQ(romfs_ff_strerror(code), "unknown romfs error");
  }, o);
  EXPECT_EQ(r.stop, sim::Stop::PowerOff) << r.console;
}
