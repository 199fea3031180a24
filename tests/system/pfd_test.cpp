// The POSIX file driver on a FAT card image: a mount registered as a node, the calls of the
// device layer through it, and the card judged by mtools and fsck.fat afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ff.h"
#include "ffrig.h"
#include "ktest.h"
#include "pfd.h"
#include "posix_support.h"

namespace {

using namespace fstest;
using namespace pxtest;

// The layer and the driver as task 1 leaves them, the file system as the main task starts it,
// and the card mounted as "/card" on drive A.
void card_start() {
  ASSERT_EQ(sys_heap_init(), 0);
  ASSERT_EQ(posix_init(), 0);
  ASSERT_EQ(pfd_init(), 0);
  // Registration comes last because it hands the layer the driver's handler, which must be
  // initialised by then. Node word 0 selects drive A, the letter the sessions give the image.
  ASSERT_NE(posix_register_node("/card", pfd_node_word(0), pfd_handler), 0u);
}

TEST(FileDriver, FilesAndDirectoriesOnACard) {
  TempDir dir;
  const std::string img = make_card(dir, "a.img", 16, 16);
  ktest::run([&] {
    // The session lives inside the run, so it has ended before the host tools open the same image
    // file.
    FfSession session({{'A', img}});
    card_start();
    {
      NoLeak guard;
      const int fd = posix::open("/card/notes.txt", PX_O_RDWR | PX_O_CREAT | PX_O_TRUNC, 0666);
      ASSERT_GE(fd, 0) << sys_errno;
      EXPECT_EQ(posix::write(fd, "hello, card\n", 12), 12);
      EXPECT_EQ(posix::lseek(fd, 0, 1), 12);
      EXPECT_EQ(posix::lseek(fd, 7, 0), 7);
      char buf[16] = {};
      // "hello, " takes 7 of the 12 bytes, so from offset 7 only 5 are left and the read is short.
      // The zeroed buffer supplies the terminator for the string comparison.
      EXPECT_EQ(posix::read(fd, buf, 16), 5);
      EXPECT_STREQ(buf, "card\n");
      EXPECT_EQ(posix::read(fd, buf, 16), 0) << "end of file";
      posix_stat st;
      ASSERT_EQ(posix::fstat(fd, &st), 0);
      EXPECT_EQ(st.mode & PX_S_IFMT, PX_S_IFREG);
      EXPECT_EQ(st.size, 12u);
      // Whence 2 counts from the end: 12 - 4 = 8.
      EXPECT_EQ(posix::lseek(fd, -4, 2), 8);
      EXPECT_EQ(posix::isatty(fd), 0);
      EXPECT_EQ(posix::close(fd), 0);

      ASSERT_EQ(posix::mkdir("/card/logs", 0777), 0);
      // File-system errors come through the mask table: "exists" is allowed for mkdir.
      EXPECT_EQ(posix::mkdir("/card/logs", 0777), -1);
      EXPECT_EQ(sys_errno, PX_EEXIST);
      EXPECT_EQ(posix::open("/card/logs", PX_O_RDWR, 0), -1);
      EXPECT_EQ(sys_errno, PX_EISDIR);
      ASSERT_EQ(posix::stat("/card/logs", &st), 0);
      EXPECT_EQ(st.mode & PX_S_IFMT, PX_S_IFDIR);
      const int lf = posix::creat("/card/logs/day1.log", 0666);
      ASSERT_GE(lf, 0);
      EXPECT_EQ(posix::write(lf, "day one", 7), 7);
      EXPECT_EQ(posix::close(lf), 0);
      const int ap = posix::open("/card/logs/day1.log", PX_O_WRONLY | PX_O_APPEND, 0);
      ASSERT_GE(ap, 0);
      // There is no seek before this write. Append mode must place the byte after the 7 already
      // there, giving size 8 and "day one+" on the card.
      EXPECT_EQ(posix::write(ap, "+", 1), 1);
      EXPECT_EQ(posix::close(ap), 0);
      ASSERT_EQ(posix::stat("/card/logs/day1.log", &st), 0);
      EXPECT_EQ(st.size, 8u);

      const int tmp = posix::creat("/card/logs/tmp.bin", 0666);
      ASSERT_GE(tmp, 0);
      EXPECT_EQ(posix::close(tmp), 0);
      std::vector<std::string> names;
      posix_dir* d = posix::opendir("/card/logs");
      ASSERT_NE(d, nullptr) << sys_errno;
      while (posix_dirent* e = posix::readdir(d)) names.emplace_back(e->name);
      EXPECT_EQ(posix::closedir(d), 0);
      // Only membership is checked, so the order of the entries and any others in the listing do
      // not matter.
      EXPECT_NE(std::find(names.begin(), names.end(), "day1.log"), names.end());
      EXPECT_NE(std::find(names.begin(), names.end(), "tmp.bin"), names.end());

      // 2020-06-15 12:34:56 UTC as the modification time.
      const uint32_t times[2] = {1592224496u, 1592224496u};
      // The time is set after the last write to the file, and the rename below must carry it
      // along: the host listing looks for it under /logs.
      EXPECT_EQ(posix::utime("/card/notes.txt", times), 0);
      EXPECT_EQ(posix::utime("/card/none.txt", times), -1);
      EXPECT_EQ(sys_errno, PX_ENOENT);
      ASSERT_EQ(posix::rename("/card/notes.txt", "/card/logs/notes.txt"), 0);
      EXPECT_EQ(posix::stat("/card/notes.txt", &st), -1);
      EXPECT_EQ(sys_errno, PX_ENOENT);
      EXPECT_EQ(posix::unlink("/card/logs/tmp.bin"), 0);
      EXPECT_EQ(posix::unlink("/card/logs/tmp.bin"), -1);
      EXPECT_EQ(sys_errno, PX_ENOENT);
      ASSERT_EQ(posix::mkdir("/card/empty", 0777), 0);
      EXPECT_EQ(posix::rmdir("/card/empty"), 0);
      EXPECT_EQ(posix::rmdir("/card/logs/day1.log"), -1);
      EXPECT_EQ(sys_errno, PX_ENOTDIR);
      // A file opened "r" that does not exist is not made.
      EXPECT_EQ(clib_open("/card/ghost.txt", clib_mode_bits("r")), -1);
      EXPECT_EQ(sys_errno, PX_ENOENT);
    }
    // Flushes drive A while the session still exists, so that the image holds everything the host
    // tools are about to check.
    EXPECT_EQ(ff_sync('A', 0), 0);
  });
  const std::string root = mt(img, "mdir -b ::/");
  EXPECT_NE(root.find("::/logs/"), std::string::npos) << root;
  EXPECT_EQ(root.find("notes.txt"), std::string::npos) << root;
  EXPECT_EQ(root.find("empty"), std::string::npos) << root;
  EXPECT_EQ(root.find("ghost"), std::string::npos) << root;
  const std::string logs = mt(img, "mdir -b ::/logs");
  EXPECT_NE(logs.find("day1.log"), std::string::npos) << logs;
  EXPECT_NE(logs.find("notes.txt"), std::string::npos) << logs;
  const std::string listing = mt(img, "mdir ::/logs");
  const size_t notes = listing.find("notes");
  ASSERT_NE(notes, std::string::npos) << listing;
  // Cuts out the single line for notes.txt, so that a matching date on another file cannot satisfy
  // the checks. If no newline precedes it, rfind gives npos and adding 1 wraps to 0, the start of
  // the text.
  const size_t from = listing.rfind('\n', notes) + 1;
  const std::string line = listing.substr(from, listing.find('\n', notes) - from);
  EXPECT_NE(line.find("2020-06-15"), std::string::npos) << line;
  EXPECT_NE(line.find("12:34"), std::string::npos) << line;
  EXPECT_EQ(logs.find("tmp.bin"), std::string::npos) << logs;
  EXPECT_EQ(mt(img, "mtype ::/logs/notes.txt"), "hello, card\n");
  EXPECT_EQ(mt(img, "mtype ::/logs/day1.log"), "day one+");
  EXPECT_EQ(fsck_text(img), "");
}

TEST(FileDriver, ThreeDirectorySlots) {
  TempDir dir;
  const std::string img = make_card(dir, "a.img", 16, 16);
  ktest::run([&] {
    FfSession session({{'A', img}});
    card_start();
    // Four directories for three slots; they are made before the guard starts watching.
    for (const char* p : {"/card/d1", "/card/d2", "/card/d3", "/card/d4"})
      ASSERT_EQ(posix::mkdir(p, 0777), 0) << p;
    NoLeak guard;
    std::vector<posix_dir*> open;
    for (const char* p : {"/card/d1", "/card/d2", "/card/d3"}) {
      posix_dir* d = posix::opendir(p);
      ASSERT_NE(d, nullptr) << p << " " << sys_errno;
      open.push_back(d);
    }
    {
      // The path an open directory was opened with.
      char path[16] = {};
      // Calls the handler directly with the request words: operation, node word, directory handle,
      // buffer and size. PFD_DIR_BASE + 1 is the second directory opened, since slots are handed
      // out in order. The handler returns the error code itself, not -1 with sys_errno.
      uintptr_t req[PX_REQ_WORDS] = {PX_OP_PATH, pfd_node_word(0), PFD_DIR_BASE + 1,
                                     reinterpret_cast<uintptr_t>(path), sizeof path};
      EXPECT_EQ(pfd_handler(req), 0);
      EXPECT_STREQ(path, "/card/d2");
      // "/card/d2" has 8 characters and needs 9 bytes with its terminator, so a size of 8 is one
      // too small.
      req[4] = 8;
      EXPECT_EQ(pfd_handler(req), PX_ERANGE);
      // The size is still 8 here, yet the answer is PX_EBADF: an invalid handle is reported ahead
      // of the short buffer.
      req[2] = 0x1000;
      EXPECT_EQ(pfd_handler(req), PX_EBADF);
    }
    EXPECT_EQ(posix::opendir("/card/d4"), nullptr);
    EXPECT_EQ(sys_errno, PX_EMFILE);
    // Frees the middle slot while its neighbours stay open, so the next open has to find a gap and
    // not just the end of the table.
    EXPECT_EQ(posix::closedir(open[1]), 0);
    posix_dir* d4 = posix::opendir("/card/d4");
    ASSERT_NE(d4, nullptr) << "a freed slot serves again";
    EXPECT_EQ(posix::closedir(d4), 0);
    EXPECT_EQ(posix::closedir(open[0]), 0);
    EXPECT_EQ(posix::closedir(open[2]), 0);
  });
}

TEST(FileDriver, ErrorMaskTable) {
  struct Case {
    int code;
    uint32_t mask;
    int32_t err;
  };
  // Each of the 18 known codes has its own mask bit, and a code is translated only if the caller's
  // mask has that bit. Up to 28 the result is the code plus 100; 46, 88 and 90 follow no such
  // rule. The last row must give -1: code 2 with the bit of code 1, code 17 with its own bit
  // cleared, and 3 and -1, which are not in the table even with all 18 bits set.
  const Case cases[] = {
      {1, 0x1, 101},       {2, 0x2, 102},       {5, 0x4, 105},     {8, 0x8, 108},
      {9, 0x10, 109},      {12, 0x20, 112},     {13, 0x40, 113},   {16, 0x80, 116},
      {17, 0x100, 117},    {21, 0x200, 121},    {22, 0x400, 122},  {23, 0x800, 123},
      {24, 0x1000, 124},   {27, 0x2000, 127},   {28, 0x4000, 128}, {46, 0x8000, 138},
      {88, 0x10000, 154},  {90, 0x20000, 155},
      {2, 0x1, -1},        {17, 0xFFFF & ~0x100u, -1}, {3, 0x3FFFF, -1}, {-1, 0x3FFFF, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(pfd_map_error(c.code, c.mask), c.err) << c.code;
}

TEST(FileDriver, PathConversion) {
  struct Case {
    std::string path;
    uintptr_t word;
    const char* out;  // null: refused with err
    int32_t err;
  };
  // The first component is the mount name; it is dropped and replaced by the drive letter from the
  // node word, 0 for A and 3 for D. A bare mount becomes the root. The name may have 12 characters
  // but not 13. The rest may have 252 with its slash, which makes a result of 254 characters; one
  // more is refused.
  const std::vector<Case> cases = {
      {"/card/a/b.txt", pfd_node_word(0), "A:/a/b.txt", 0},
      {"/sd/x", pfd_node_word(3), "D:/x", 0},
      {"/card", pfd_node_word(0), "A:/", 0},
      {"/" + std::string(12, 'm') + "/x", 0, "A:/x", 0},
      {"/" + std::string(13, 'm') + "/x", 0, nullptr, PX_ENAMETOOLONG},
      {"/m/" + std::string(251, 'r'), 0, "", 0},
      {"/m/" + std::string(252, 'r'), 0, nullptr, PX_ENAMETOOLONG},
      {"card/x", 0, nullptr, PX_ENOENT},
  };
  ktest::run([&] {
    ASSERT_EQ(sys_heap_init(), 0);
    NoLeak guard;
    for (const Case& c : cases) {
      // Cleared for each case, so that an error left by an earlier row cannot pass for this one's.
      sys_errno = 0;
      char* out = pfd_convert_path(c.path.c_str(), c.word);
      if (!c.out) {
        EXPECT_EQ(out, nullptr) << c.path;
        EXPECT_EQ(sys_errno, c.err) << c.path;
        continue;
      }
      ASSERT_NE(out, nullptr) << c.path;
      if (*c.out) EXPECT_STREQ(out, c.out);
      else EXPECT_EQ(std::string(out), "A:/" + std::string(251, 'r'));
      // The converted path is a heap block owned by the caller and must be freed before the guard
      // ends. A refused path returns null and leaves nothing to free.
      sys_heap_free(out);
    }
  });
}

}  // namespace
