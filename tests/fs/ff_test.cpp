// The ff calls on card images of the test block driver, on the simulated board: the table of
// open files, the write-through flush, seeks, name modes, directory changes, errors, the format's
// option checks and the CRC of a file range.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "card.h"
#include "crc32.h"
#include "ff.h"
#include "ffrig.h"
#include "ffuc.h"
#include "kernel.h"
#include "ktest.h"
#include "sysmem.h"

namespace {

using namespace fstest;

std::vector<uint8_t> bytes(size_t n, uint32_t seed) { return pattern(n, seed); }

// Writes a whole file through the ff calls (8-bit names).
void put(const char* path, const std::vector<uint8_t>& data) {
  // A failed ASSERT in here returns from this helper alone; the calling test carries on. The name
  // must be 8-bit, so the task may not be in UTF-16 mode.
  FF_FILE* f = ff_fopen(path, "w");
  ASSERT_NE(f, nullptr) << path;
  EXPECT_EQ(ff_fwrite(data.data(), 1, uint32_t(data.size()), f), data.size());
  EXPECT_EQ(ff_fclose(f), 0);
}

TEST(FfFiles, TwentyOpenFilesThenTheTwentyFirstIsRefused) {
  TempDir dir;
  const std::string a = make_card(dir, "a.img", 16, 16), d = make_card(dir, "d.img", 16, 16),
                    l = make_card(dir, "l.img", 16, 16);
  const auto r = ktest::run([&] {
    FfSession session({{'A', a}, {'D', d}, {'L', l}});
    // The FAT library keeps ten open files per volume: three volumes hold the twenty.
    std::vector<FF_FILE*> open;
    // Taking the letters in turn puts seven files on A:, seven on D: and six on L:, each below the
    // library's ten. The refusal of the next open therefore comes from the table of FF_FILES
    // entries.
    const char letters[] = {'A', 'D', 'L'};
    for (int i = 0; i < FF_FILES; ++i) {
      char path[32];
      snprintf(path, sizeof path, "%c:\\F%02d.TXT", letters[i % 3], i);
      FF_FILE* f = ff_fopen(path, "w");
      ASSERT_NE(f, nullptr) << path;
      EXPECT_EQ(f->drive, uint32_t(letters[i % 3] - 'A'));
      open.push_back(f);
    }
    EXPECT_EQ(ff_fopen("A:\\F99.TXT", "w"), nullptr) << "A: has room, the table has none";
    ASSERT_EQ(ff_fclose(open[0]), 0);
    FF_FILE* again = ff_fopen("a:\\F99.TXT", "w");
    // Because the new file has the same address as open[0], the loop below closes it along with
    // the other nineteen.
    ASSERT_EQ(again, open[0]) << "the freed slot is taken, by either case of the letter";
    EXPECT_EQ(again->drive, 0u);
    for (FF_FILE* f : open) EXPECT_EQ(ff_fclose(f), 0);
    EXPECT_EQ(ff_fclose(nullptr), FF_ERR_PARAM);
    // A failed open leaves no trace: all twenty slots come back.
    EXPECT_EQ(ff_fopen("D:\\NODIR\\X.TXT", "r"), nullptr);
    EXPECT_EQ(ff_fopen("Q:\\X.TXT", "w"), nullptr);
    std::vector<FF_FILE*> reread;
    // The first seven rounds open F01, F04 and so on to F19, the files that went to D:. The last
    // two open F01 again, so one file is open three times for reading, and nine in total stays
    // below the limit of the volume.
    for (int i = 0; i < 9; ++i) {
      char path[32];
      snprintf(path, sizeof path, "D:\\F%02d.TXT", i < 7 ? 3 * i + 1 : 1);
      FF_FILE* f = ff_fopen(path, "r");
      ASSERT_NE(f, nullptr) << path;
      reread.push_back(f);
    }
    for (FF_FILE* f : reread) EXPECT_EQ(ff_fclose(f), 0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(fsck_text(a), "");
  EXPECT_EQ(fsck_text(d), "");
  EXPECT_NE(mt(l, "mdir -b ::/").find("F02.TXT"), std::string::npos);
}

TEST(FfFiles, WriteThroughFlushesTheDriveOnTheCloseOfAWrittenFileOnly) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 16);
  mt_write(d, "/OLD.TXT", bytes(3000, 1));
  // A flush is expected when two things hold: the drive is in write-through mode and the file was
  // opened for writing. The order of the rows matters, since "r+" needs the NEW.TXT that the rows
  // before it have created.
  struct Case {
    const char* mode;
    uint32_t write_mode;
    bool flushed;
  } cases[] = {
      {"w", 0, false}, {"w", FF_WRITE_THROUGH, true}, {"a", FF_WRITE_THROUGH, true},
      {"r+", FF_WRITE_THROUGH, true}, {"r", FF_WRITE_THROUGH, false}, {"rb", FF_WRITE_THROUGH, false},
  };
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    ImgDisk* disk = card('D').disk;
    for (const Case& c : cases) {
      ASSERT_EQ(ff_setbufmode('D', c.write_mode), 0);
      // A plus sign makes an "r" mode writable, so "r+" goes to the writing branch and "rb" does
      // not.
      const bool reads = c.mode[0] == 'r' && !std::strchr(c.mode, '+');
      FF_FILE* f = ff_fopen(reads ? "D:\\OLD.TXT" : "D:\\NEW.TXT", c.mode);
      ASSERT_NE(f, nullptr) << c.mode;
      const auto data = bytes(700, 2);
      if (reads) {
        uint8_t buf[100];
        EXPECT_EQ(ff_fread(buf, 1, sizeof buf, f), sizeof buf);
      } else {
        EXPECT_EQ(ff_fwrite(data.data(), 1, 700, f), 700u);
      }
      // Something else waits in the cache, so that a flush has work to show.
      ASSERT_EQ(ff_mkdir(c.write_mode ? "D:\\DIRTY1" : "D:\\DIRTY0"), 0);
      // The count is taken after the directory was made, so that an increase can come from the
      // close alone. For the rows without a flush the waiting directory must still be unwritten
      // afterwards.
      const uint32_t before = disk->writes;
      EXPECT_EQ(ff_fclose(f), 0);
      EXPECT_EQ(disk->writes > before, c.flushed) << c.mode << " mode " << c.write_mode;
      ASSERT_EQ(ff_rmdir(c.write_mode ? "D:\\DIRTY1" : "D:\\DIRTY0"), 0);
      // Leaves nothing waiting in the cache that could count as a write of the next row.
      ASSERT_EQ(ff_sync('D', 0), 0);
    }
    EXPECT_EQ(ff_setbufmode('Q', 0), FF_ERR_FSTYPE);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(fsck_text(d), "");
}

TEST(FfFiles, SeeksStayWithinTheFileSystemsPositions) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 16);
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    put("D:\\S.BIN", bytes(5000, 3));
    FF_FILE* f = ff_fopen("D:\\S.BIN", "r");
    ASSERT_NE(f, nullptr);
    // The rows run on one open file, and each starts at the position the row before left, so they
    // cannot be reordered. Position 100 minus 50 gives 50, and 1000 before the end of 5000 gives
    // 4000. Positions past the end are allowed up to 0xFFFFFFFF. A refused seek leaves the
    // position alone: 5001 before the end would be -1, origin 7 does not exist, and INT64_MAX plus
    // 5000 must not wrap round.
    struct Step {
      int64_t offset;
      int origin;
      int rc;
      int64_t pos;  // after the step
    } steps[] = {
        {100, FF_SEEK_SET, 0, 100},
        {-50, FF_SEEK_CUR, 0, 50},
        {-1000, FF_SEEK_END, 0, 4000},
        {3ll << 30, FF_SEEK_SET, 0, 3ll << 30},
        {1ll << 30, FF_SEEK_CUR, -1, 3ll << 30},  // 4 GiB: beyond what FAT can address
        {0xFFFFFFFFll, FF_SEEK_SET, 0, 0xFFFFFFFFll},
        {1ll << 32, FF_SEEK_SET, -1, 0xFFFFFFFFll},
        {-(1ll << 40), FF_SEEK_CUR, -1, 0xFFFFFFFFll},
        {-5001, FF_SEEK_END, -1, 0xFFFFFFFFll},
        {0, 7, -1, 0xFFFFFFFFll},
        {INT64_MAX, FF_SEEK_END, -1, 0xFFFFFFFFll},
        {0, FF_SEEK_END, 0, 5000},
    };
    for (const Step& s : steps) {
      EXPECT_EQ(ff_fseek(f, s.offset, s.origin), s.rc) << s.offset << "/" << s.origin;
      EXPECT_EQ(ff_ftell(f), s.pos) << s.offset << "/" << s.origin;
    }
    // The last seek went to the end, and that is enough here. The feof of standard C would report
    // 0 until a read had failed.
    EXPECT_EQ(ff_feof(f), 1);
    EXPECT_EQ(ff_fclose(f), 0);
    EXPECT_EQ(ff_fseek(nullptr, 0, 0), FF_ERR_PARAM);
    EXPECT_EQ(ff_ftell(nullptr), FF_ERR_PARAM);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// ---- name modes ----

struct Shared {
  std::vector<uint8_t> seen;
  int open_narrow_in_wide = 0;
  // Set last by the reader, after its results are stored, so that the polling task can rely on
  // them. It is volatile because the loop that waits for it does not change it itself.
  volatile bool done = false;
};
// The task's entry is a plain function that cannot capture anything, so its results travel through
// this global. The test resets it before it creates the task.
Shared g_shared;

void wide_reader(VP_INT) {
  EXPECT_EQ(ffuc_set(FFUC_ALWAYS), 0);
  EXPECT_EQ(ffuc_get(), FFUC_ALWAYS);
  FF_FILE* f = ff_fopen(W(u"D:\\Shared Name.txt"), W(u"r"));
  if (f) {
    g_shared.seen.resize(4096);
    // The buffer is first made large enough for the read and then cut to the bytes that arrived.
    // If the open failed it stays empty and the comparison in the test fails.
    g_shared.seen.resize(ff_fread(g_shared.seen.data(), 1, 4096, f));
    ff_fclose(f);
  }
  // The short alias is a valid name for the file just read, so a refusal here is due to the width
  // of the characters and not to a missing file.
  g_shared.open_narrow_in_wide = ff_fopen("D:\\SHARED~1.TXT", "r") != nullptr;
  g_shared.done = true;
  ext_tsk();
}

TEST(FfNames, AnEightBitTaskAndAUtf16TaskOpenTheSameFile) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 16);
  const auto data = bytes(3333, 4);
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    g_shared = Shared{};
    EXPECT_EQ(ffuc_get(), FFUC_NONE);
    put("D:\\Shared Name.txt", data);
    // TA_ACT starts the task as soon as it is created, with no separate activation. The root task
    // then sleeps a tick at a time, which lets the reader run whatever the two priorities are.
    T_CTSK t = ktest::task(wide_reader, 40, 0, TA_HLNG | TA_ACT);
    const ER_ID id = acre_tsk(&t);
    ASSERT_GT(id, 0);
    while (!g_shared.done) dly_tsk(1);
    EXPECT_EQ(g_shared.seen, data);
    EXPECT_EQ(g_shared.open_narrow_in_wide, 0) << "an 8-bit name read as UTF-16 names nothing";
    EXPECT_EQ(ffuc_get_task(id), FFUC_ALWAYS);
    EXPECT_EQ(ffuc_get(), FFUC_NONE) << "the root task keeps its own mode";
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(FfNames, ModeTable) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 16);
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    put("D:\\M.TXT", bytes(10, 5));
    // The table keeps the low two bits of what is given: 5 is stored as 1 and 7 as 3. Of the four
    // stored values just 1 makes these calls take UTF-16 names; 0, 2 and 3 open the 8-bit one.
    // Each row tries both widths, so exactly one of the two opens must succeed.
    struct Case {
      int set;     // what is given
      int stored;  // what the table keeps
      bool narrow_opens, wide_opens;
    } cases[] = {
        {FFUC_NONE, 0, true, false},   {FFUC_ALWAYS, 1, false, true}, {FFUC_AUTO, 2, true, false},
        {5, 1, false, true},           {7, 3, true, false},
    };
    for (const Case& c : cases) {
      ASSERT_EQ(ffuc_set(c.set), 0);
      EXPECT_EQ(ffuc_get(), c.stored) << c.set;
      EXPECT_EQ(ffuc_get_task(ktest::ROOT_ID), c.stored);
      FF_FILE* n = ff_fopen("D:\\M.TXT", "r");
      FF_FILE* w = ff_fopen(W(u"D:\\M.TXT"), W(u"r"));
      EXPECT_EQ(n != nullptr, c.narrow_opens) << c.set;
      EXPECT_EQ(w != nullptr, c.wide_opens) << c.set;
      if (n) ff_fclose(n);
      if (w) ff_fclose(w);
    }
    // Task IDs run from 0 to 95. Setting outside that range is refused with -1, while reading
    // outside it gives 0.
    EXPECT_EQ(ffuc_set_task(96, 1), -1);
    EXPECT_EQ(ffuc_set_task(-1, 1), -1);
    EXPECT_EQ(ffuc_get_task(200), 0);
    EXPECT_EQ(ffuc_set_task(7, 6), 0);
    EXPECT_EQ(ffuc_get_task(7), 2);
    // Unlike the setter for one task, this one does not mask its value: 0x42 comes back whole,
    // where the other would have kept 2.
    ffuc_set_all(1);
    for (int t = 0; t < FFUC_TASKS; ++t) EXPECT_EQ(ffuc_get_task(t), 1) << t;
    ffuc_set_all(0x42);
    EXPECT_EQ(ffuc_get_task(95), 0x42) << "stored as given";
    EXPECT_EQ(ffuc_get(), 0x42);
    ffuc_set_all(0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// ---- directories, errors ----

TEST(FfDirs, DirectoryChangesAndCurrentDrive) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 16);
  mt(d, "mmd ::/DCIM");
  mt(d, "mmd ::/DCIM/100MEDIA");
  mt(d, "mmd ::/MISC");
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    char cwd[FF_PATH_MAX];
    EXPECT_EQ(ff_get_cur_drive(), 0);
    ASSERT_EQ(ff_cwd_read(cwd), 0);
    EXPECT_STREQ(cwd, "a:\\");
    EXPECT_EQ(ff_mkdir("X.TXT"), FF_ERR_FSTYPE) << "a: has no file system here";
    // One call changes both the drive and the directory. D: is drive 3, counted from A: as 0, and
    // the text read back ends in a backslash that the argument did not have.
    ASSERT_EQ(ff_chdir("D:\\DCIM\\100MEDIA"), 0);
    EXPECT_EQ(ff_get_cur_drive(), 3);
    ff_cwd_read(cwd);
    EXPECT_STREQ(cwd, "D:\\DCIM\\100MEDIA\\");
    ASSERT_EQ(ff_chdir(".."), 0);
    ff_cwd_read(cwd);
    EXPECT_STREQ(cwd, "D:\\DCIM\\");
    ASSERT_EQ(ff_chdir(".."), 0);
    ff_cwd_read(cwd);
    EXPECT_STREQ(cwd, "D:\\") << "the root stays";
    ASSERT_EQ(ff_chdir("MISC"), 0);
    ff_cwd_read(cwd);
    EXPECT_STREQ(cwd, "D:\\MISC\\");
    // The bare name has to land in the current directory. The full path below and mtools after the
    // run both look for it there.
    put("LIST.PLS", bytes(20, 6));
    FF_STAT st{};
    ASSERT_EQ(ff_fstat("D:\\MISC\\LIST.PLS", &st), 0);
    EXPECT_EQ(st.size, 20u);
    EXPECT_EQ(st.type, FF_FS_FAT);
    // 0x20 is the archive bit of a FAT directory entry, set on a newly written file.
    EXPECT_EQ(st.attr & 0x20, 0x20);
    EXPECT_LT(ff_chdir("NOWHERE"), 0);
    ff_cwd_read(cwd);
    EXPECT_STREQ(cwd, "D:\\MISC\\") << "a failed change keeps the text";
    // A relative name in a UTF-16 task before any UTF-16 change finds no drive.
    ffuc_set(FFUC_ALWAYS);
    EXPECT_EQ(ff_mkdir(W(u"SUB")), FF_ERR_INTERNAL);
    // The 8-bit directory changes above did not count for UTF-16 names. After this one change the
    // same ff_mkdir call succeeds.
    ASSERT_EQ(ff_chdir(W(u"D:\\MISC")), 0);
    EXPECT_EQ(ff_mkdir(W(u"SUB")), 0);
    ffuc_set(FFUC_NONE);
    EXPECT_EQ(ff_rmdir("D:\\MISC\\SUB"), 0);
    // Checks before any request.
    EXPECT_EQ(ff_mkdir(nullptr), FF_ERR_PARAM);
    EXPECT_EQ(ff_mkdir(""), FF_ERR_PARAM);
    EXPECT_EQ(ff_rename("D:\\A", ""), FF_ERR_PARAM);
    EXPECT_EQ(ff_fstat("D:\\A", nullptr), FF_ERR_PARAM);
    FF_DTA dta;
    // The fill makes a write visible: four bytes of 0x5A read as 0x5A5A5A5A in the type field,
    // which must survive the refused call.
    std::memset(&dta, 0x5A, sizeof dta);
    EXPECT_EQ(ff_findfirst("", 0x7f, &dta), FF_ERR_PARAM);
    EXPECT_EQ(dta.type, 0x5A5A5A5A) << "untouched";
    // A too long directory text is refused.
    std::string deep = "D:\\" + std::string(260, 'A');
    EXPECT_EQ(ff_chdir(deep.c_str()), -1);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(mt_read(d, "/MISC/LIST.PLS").size(), 20u);
}

TEST(FfDirs, SearchGivesNamesOfTheCallersWidth) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 16);
  mt(d, "mmd ::/DCIM");
  mt_write(d, "/DCIM/Long File Name.jpg", bytes(1234, 7));
  mt_write(d, "/DCIM/SHORT.JPG", bytes(99, 8));
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    FF_DTA dta;
    ASSERT_EQ(ff_findfirst("D:\\DCIM\\*.jpg", 0x7f, &dta), 0);
    // The lower-case pattern has to find SHORT.JPG too, as matching ignores case. A name that fits
    // the short form has an empty long name.
    std::map<std::string, std::string> seen;  // short -> long
    do {
      seen[dta.name] = dta.long_name;
      EXPECT_EQ(dta.type, FF_FS_FAT);
    } while (ff_findnext(&dta) == 0);
    // The number of entries is checked before the lookups, because operator[] adds a key that is
    // missing.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen["SHORT.JPG"], "");
    EXPECT_EQ(seen["LONGFI~1.JPG"], "Long File Name.jpg");
    ffuc_set(FFUC_ALWAYS);
    ASSERT_EQ(ff_findfirst(W(u"D:\\DCIM\\Long*"), 0x7f, &dta), 0);
    // The same fields hold 16-bit units when the search was started in UTF-16 mode, hence the
    // casts.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(dta.long_name)),
              u"Long File Name.jpg");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(dta.name)), u"LONGFI~1.JPG");
    EXPECT_EQ(dta.size, 1234u);
    ffuc_set(FFUC_NONE);
    EXPECT_EQ(ff_findnext(nullptr), FF_ERR_PARAM);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

TEST(FfErrors, RecordTextsAndDriveTypes) {
  const auto r = ktest::run([&] {
    FfSession session({});
    // Starting from 9 shows that the call really writes the zeros expected below. Reading the
    // error also clears it, so the second read finds source 0 and code 0.
    uint32_t src = 9;
    int32_t code = 9;
    ff_set_error(FF_SRC_FF, -1);
    ff_get_error(&src, &code);
    EXPECT_EQ(src, FF_SRC_FF);
    EXPECT_EQ(code, -1);
    ff_get_error(&src, &code);
    EXPECT_EQ(src, 0u);
    EXPECT_EQ(code, 0);
    // Codes -1 to -6 have texts of their own. Those outside, here -7 and 0, share the last one.
    const std::pair<int, const char*> texts[] = {
        {-1, "internal ff_fs error"}, {-2, "parameter error"}, {-3, "udfif internal error"},
        {-4, "unknown ff_fs error"},  {-5, "unknown file system type"},
        {-6, "romfs internal error"}, {-7, "unknown fatal error"}, {0, "unknown fatal error"},
    };
    for (const auto& [c, t] : texts) EXPECT_STREQ(ff_strerror(c), t) << c;
    EXPECT_LE(ff_get_fstype('d'), 0) << "no card: no file system";
    EXPECT_EQ(ff_get_fstype('!'), 0);
    FF_DEVINFO info{};
    EXPECT_EQ(ff_getdev('D', &info), FF_ERR_FSTYPE);
    // The missing result pointer is reported ahead of the missing card, although both apply to
    // this call.
    EXPECT_EQ(ff_getdev('D', nullptr), FF_ERR_PARAM);
    EXPECT_EQ(ff_sync('D', 0), FF_ERR_FSTYPE);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// ---- format ----

struct FormatCall {
  int calls = 0;
  char letter = 0;
  std::string options;
};
// The lambda set as the format service captures nothing, so it leaves its arguments here. Each
// case starts with a fresh record, which keeps the count of calls at 0 or 1.
FormatCall g_format;

TEST(FfFormat, OptionsAreCheckedBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 16);
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    // With this in place of the real service, an accepted option text formats nothing and the card
    // stays as it was. That allows the write count to be compared in each case and the card to be
    // checked at the end.
    ff_links.stg_format_drive = [](char letter, const char* options) {
      ++g_format.calls;
      g_format.letter = letter;
      g_format.options = options;
      return 0;
    };
    ImgDisk* disk = card('D').disk;
    // "FAT32" and 122 commas make 127 characters, the longest text accepted; one more is refused.
    // It also shows that empty options between commas do no harm.
    const std::string s127 = "FAT32" + std::string(122, ',');
    const std::string s128 = s127 + ",";
    // Letter case does not matter, and an empty text is a valid request. UDF is a known word but
    // gives -1, even behind a valid FAT32, while unknown words and bad values give FF_ERR_PARAM. A
    // cluster size of 48 fails because it is not a power of two.
    struct Case {
      std::string options;
      int rc;
      bool formats;
    } cases[] = {
        {"", 0, true},
        {"FAT32,spc=64", 0, true},
        {"fat16,bs=63", 0, true},
        {"DVD-RAM,FAT12", 0, true},
        {s127, 0, true},
        {s128, FF_ERR_PARAM, false},
        {"FAT32,udf", -1, false},
        {"UDF", -1, false},
        {"FAT32,bogus", FF_ERR_PARAM, false},
        {"spc=48", FF_ERR_PARAM, false},
        {"spc=", FF_ERR_PARAM, false},
    };
    for (const Case& c : cases) {
      g_format = FormatCall{};
      const uint32_t writes = disk->writes;
      EXPECT_EQ(ff_format('d', c.options.c_str()), c.rc) << c.options;
      EXPECT_EQ(g_format.calls, c.formats ? 1 : 0) << c.options;
      if (c.formats) {
        EXPECT_EQ(g_format.options, c.options);
      }
      EXPECT_EQ(disk->writes, writes) << "nothing written by the check: " << c.options;
    }
    EXPECT_EQ(ff_format('d', nullptr), FF_ERR_PARAM);
    // Without a service even a text that passed above ends in -1.
    ff_links.stg_format_drive = nullptr;
    EXPECT_EQ(ff_format('d', "FAT32"), -1) << "no format service";
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(fsck_text(d), "");
}

// ---- CRC of a file range ----

uint32_t pool1_free() {
  T_RMPL r{};
  ref_mpl(HEAP_MPLID, &r);
  return r.fmplsz;
}

TEST(FfCrc, RangesOfAFileAndARangePastItsEnd) {
  TempDir dir;
  const std::string d = make_card(dir, "d.img", 16, 16);
  const auto data = bytes(200000, 9);
  mt_write(d, "/FW.BIN", data);
  const auto r = ktest::run([&] {
    FfSession session({{'D', d}});
    FF_FILE* f = ff_fopen("D:\\FW.BIN", "r");
    ASSERT_NE(f, nullptr);
    // Measured after the open, so that memory taken for the open file does not count as a buffer
    // that was kept.
    const uint32_t free0 = pool1_free();
    // The failing ranges end ten bytes past the file (10 + 200000), start behind its end, or are
    // longer than 32 bits can hold. The low 32 bits of 1 << 33 are 0, so a cut-off length would
    // look like the valid empty range.
    struct Case {
      uint64_t offset, length;
      bool ok;
    } cases[] = {
        {0, 200000, true},  {1000, 70000, true}, {65536, 65536, true}, {0, 0, true},
        {10, 200000, false}, {200001, 1, false}, {0, 1ull << 33, false},
    };
    for (const Case& c : cases) {
      // The result is wider than the CRC, which keeps the failure value -1 apart from a CRC of
      // 0xFFFFFFFF. The one open file serves all cases, so each call has to find its own offset,
      // also after a failed one.
      const int64_t got = crc32_file(f, c.offset, c.length);
      if (c.ok) {
        EXPECT_EQ(got, int64_t{crc32(data.data() + c.offset, c.length)}) << c.offset;
      } else {
        EXPECT_EQ(got, -1) << c.offset << "+" << c.length;
      }
      EXPECT_EQ(pool1_free(), free0) << "the buffer is given back";
    }
    EXPECT_EQ(ff_fclose(f), 0);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

}  // namespace
