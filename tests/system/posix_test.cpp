// The POSIX device layer: path normalisation and its limits, the error numbers of the calls,
// "/", "/dev" and its devices, descriptors and duplication, directory streams, removal of a
// device, and the serial devices. Every failing call is checked to leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"
#include "posix_support.h"

namespace {

using namespace pxtest;

// One spelling of a path and the errno its open must leave. A zero err sends the row through the
// success branch of the loop; any other value must come with descriptor -1.
struct PathCase {
  std::string path;
  int32_t err;  // 0: opens "/dev/null"
};

TEST(PosixPaths, NormalisedPathsAndLimits) {
  // The two long rows at the whole-path limit reach 256 characters in different ways: 1 + 255 and
  // 5 + 251. The row with 15 letters after "/dev/" is only 20 characters long and fails on the
  // device name instead. Fifteen letters directly under "/" are merely an unknown name, but with
  // "/y" behind them the same part is too long.
  const std::vector<PathCase> cases = {
      {"/dev/null", 0},
      {"/dev/../dev/null", 0},
      {"//dev///null/", 0},
      {"/dev/./null", 0},
      {"dev/null", 0},
      {"/./dev/null", 0},
      {"/dev/null/../null", 0},
      {"", PX_ENOENT},
      {"/" + std::string(255, 'a'), PX_ENAMETOOLONG},  // 256 characters
      {"/dev/" + std::string(251, 'n'), PX_ENAMETOOLONG},
      {"/dev/" + std::string(15, 'n'), PX_ENAMETOOLONG},
      {"/" + std::string(15, 'x'), PX_ENOENT},
      {"/" + std::string(15, 'x') + "/y", PX_ENAMETOOLONG},
      {"/nosuch/y", PX_ENOENT},
      {"/dev/none", PX_ENOENT},
  };
  ktest::run([&] {
    start();
    // Counts are taken after start(), so what the layer itself holds is not a leak; refused and
    // closed opens alike must bring both counts back.
    NoLeak guard;
    for (const PathCase& c : cases) {
      // Cleared for each row, so that a number left by the row before cannot satisfy the check.
      sys_errno = 0;
      const int fd = posix::open(c.path.c_str(), PX_O_RDWR, 0);
      if (c.err == 0) {
        ASSERT_GE(fd, 0) << c.path << " errno " << sys_errno;
        posix_stat st;
        EXPECT_EQ(posix::fstat(fd, &st), 0);
        // The console has mode 0x21B6 as well, so the mode alone would not show which device was
        // opened; the isatty check below separates the two.
        EXPECT_EQ(st.mode, 0x21B6u) << c.path;
        EXPECT_EQ(posix::isatty(fd), 0) << "\"/dev/null\" is no terminal";
        EXPECT_EQ(posix::close(fd), 0);
      } else {
        EXPECT_EQ(fd, -1) << c.path;
        EXPECT_EQ(sys_errno, c.err) << c.path;
      }
    }
  });
}

TEST(PosixPaths, ExactlyTheLimits) {
  ktest::run([] {
    start();
    // 255 characters pass the length check (and then name no node).
    sys_errno = 0;
    // A slash and 254 letters make 255 characters, one fewer than the refused row in the table
    // above, so the lookup is reached and fails with ENOENT.
    EXPECT_EQ(posix::open(("/" + std::string(254, 'a')).c_str(), PX_O_RDONLY, 0), -1);
    EXPECT_EQ(sys_errno, PX_ENOENT);
    // A device name of 14 characters registers; 15 do not.
    EXPECT_NE(posix_register_device(("/dev/" + std::string(14, 'd')).c_str(), PX_DEV_CHAR,
                                    rec_handler), 0u);
    // The errno checked next must come from this call: the failed open before it left ENOENT, not
    // ENAMETOOLONG.
    EXPECT_EQ(posix_register_device(("/dev/" + std::string(15, 'd')).c_str(), PX_DEV_CHAR,
                                    rec_handler), 0u);
    EXPECT_EQ(sys_errno, PX_ENAMETOOLONG);
  });
}

// One failing call with the errno it must set. The call is a plain function pointer, so the
// lambdas in the table cannot capture and have to reach shared values through statics.
struct CallCase {
  const char* what;
  int (*call)();
  int32_t err;
};

TEST(PosixErrors, CallsAndTheirNumbers) {
  // Static because the captureless lambdas read it. They do so when called, so the table may be
  // built before the descriptor is opened inside the run.
  static int fd;
  // Command 0 of fcntl duplicates to the lowest free descriptor at or above its argument.
  // Arguments 65 and -1 are out of range and give EINVAL, while 64 is accepted as a start but has
  // no descriptor at or above it, hence EMFILE.
  const std::vector<CallCase> cases = {
      {"rename across nodes", [] { return posix::rename("/dev/a", "/host/b"); }, PX_ENXIO},
      {"rmdir of a device", [] { return posix::rmdir("/dev/null"); }, PX_ENOTDIR},
      {"lseek before the start", [] { return int(posix::lseek(fd, -1, 0)); }, PX_EINVAL},
      {"lseek with a bad whence", [] { return int(posix::lseek(fd, 0, 3)); }, PX_EINVAL},
      {"fcntl duplicate above 64", [] { return posix::fcntl(fd, 0, 65); }, PX_EINVAL},
      {"fcntl duplicate below 0", [] { return posix::fcntl(fd, 0, -1); }, PX_EINVAL},
      {"fcntl unknown command", [] { return posix::fcntl(fd, 9, 0); }, PX_EINVAL},
      {"fcntl duplicate from 64", [] { return posix::fcntl(fd, 0, 64); }, PX_EMFILE},
      {"read a free descriptor", [] { char b = 0; return posix::read(40, &b, 1); }, PX_EBADF},
      {"read descriptor 64", [] { char b = 0; return posix::read(64, &b, 1); }, PX_EBADF},
      {"close a free descriptor", [] { return posix::close(-1); }, PX_EBADF},
      {"negative count", [] { char b = 0; return posix::write(fd, &b, -1); }, PX_EINVAL},
      {"open without access", [] { return posix::open("/dev/null", 0, 0); }, PX_EINVAL},
      {"open the root for writing", [] { return posix::open("/", PX_O_RDWR, 0); }, PX_EROFS},
      {"create beside the nodes", [] { return posix::creat("/x", 0666); }, PX_ENOENT},
      {"open \"/dev\" for writing", [] { return posix::open("/dev", PX_O_RDWR, 0); }, PX_EROFS},
      {"unlink \"/dev\"", [] { return posix::unlink("/dev"); }, PX_EPERM},
      {"unlink a missing device", [] { return posix::unlink("/dev/none"); }, PX_ENOENT},
      {"mkdir in \"/dev\"", [] { return posix::mkdir("/dev/d", 0777); }, PX_ENOTSUP},
      {"stat a missing device", [] { posix_stat st; return posix::stat("/dev/x", &st); },
       PX_ENOENT},
      {"read \"/dev\" as a file", [] {
         // The open itself must succeed: with d at -1 the read would answer EBADF and the row
         // would fail. Reading directory entries as bytes is what gives ENOTSUP.
         const int d = posix::open("/dev", PX_O_RDONLY, 0);
         char b;
         const int rc = posix::read(d, &b, 1);
         // The close comes between the failing call and the loop's check and could change errno,
         // so the number is kept and put back afterwards.
         const int32_t e = sys_errno;
         posix::close(d);
         sys_errno = e;
         return rc;
       }, PX_ENOTSUP},
      {"write a read-only descriptor", [] {
         const int d = posix::open("/dev/null", PX_O_RDONLY, 0);
         // The descriptor is valid but was opened without write access, which is reported as
         // EACCES and not as EBADF.
         const int rc = posix::write(d, "x", 1);
         const int32_t e = sys_errno;
         posix::close(d);
         sys_errno = e;
         return rc;
       }, PX_EACCES},
      {"opendir of a device", [] { return posix::opendir("/dev/null") ? 0 : -1; }, PX_ENOTDIR},
  };
  ktest::run([&] {
    start();
    // Gives the rename row a second node to cross into. It is registered before the guard counts,
    // so whatever the registration holds is not taken for a leak.
    ASSERT_NE(posix_register_node("/host", 0, rec_handler), 0u);
    fd = posix::open("/dev/null", PX_O_RDWR, 0);
    ASSERT_GE(fd, 0);
    {
      // The inner scope ends the guard while fd is still open. With the close inside the scope,
      // the descriptor count would end one lower than it began and the guard would fail.
      NoLeak guard;
      for (const CallCase& c : cases) {
        sys_errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(sys_errno, c.err) << c.what;
      }
    }
    EXPECT_EQ(posix::close(fd), 0);
  });
}

TEST(PosixErrors, SixtyFifthOpenIsRefused) {
  ktest::run([] {
    start();
    NoLeak guard;
    std::vector<int> fds;
    for (int i = 0; i < PX_FD_MAX; ++i) {
      const int fd = posix::open("/dev/null", PX_O_RDONLY, 0);
      // Needs a layer with no descriptor in use after start(): the first open must give 0, and
      // each later one the next number.
      ASSERT_EQ(fd, i) << "the lowest free descriptor";
      fds.push_back(fd);
    }
    // Taken with the table full, so the records of the successful opens are part of the baseline
    // and only a record left by the refused open would show.
    const int64_t heap = heap_free();
    EXPECT_EQ(posix::open("/dev/null", PX_O_RDONLY, 0), -1);
    EXPECT_EQ(sys_errno, PX_EMFILE);
    EXPECT_EQ(posix::dup(5), -1);
    EXPECT_EQ(sys_errno, PX_EMFILE);
    EXPECT_EQ(heap_free(), heap) << "a refused open keeps no record";
    // Opens a gap in the middle of a full table; the next open has just this slot to take. As fds
    // still lists 17, the closing loop also closes the new descriptor.
    EXPECT_EQ(posix::close(17), 0);
    EXPECT_EQ(posix::open("/dev/null", PX_O_RDONLY, 0), 17);
    for (int fd : fds) EXPECT_EQ(posix::close(fd), 0);
  });
}

TEST(PosixRegistration, NodeAndDeviceErrors) {
  ktest::run([] {
    start();
    struct NodeCase {
      std::string name;
      int32_t err;
    };
    // A slash and 14 letters are already too long for a node, although 14 letters after "/dev/"
    // are accepted for a device. A name without a leading slash gives EPERM, and the two nodes
    // present from the start give EEXIST.
    const std::vector<NodeCase> nodes = {
        {"", PX_EINVAL},
        {"/" + std::string(14, 'n'), PX_ENAMETOOLONG},
        {"host", PX_EPERM},
        {"/dev", PX_EEXIST},
        {"/", PX_EEXIST},
    };
    NoLeak guard;
    for (const NodeCase& c : nodes) {
      sys_errno = 0;
      EXPECT_EQ(posix_register_node(c.name.c_str(), 0, rec_handler), 0u) << c.name;
      EXPECT_EQ(sys_errno, c.err) << c.name;
    }
    // No node "/host2" exists, hence ENOENT. The root in the next call does exist, but it cannot
    // hold devices and gives EPERM.
    EXPECT_EQ(posix_register_device("/host2/x", PX_DEV_CHAR, rec_handler), 0u);
    EXPECT_EQ(sys_errno, PX_ENOENT);
    EXPECT_EQ(posix_register_device("/", PX_DEV_CHAR, rec_handler), 0u);
    EXPECT_EQ(sys_errno, PX_EPERM) << "only \"/dev\" holds devices";
  });
}

TEST(PosixErrors, ConvertBothWays) {
  struct Case {
    int32_t n;
    int dir;
    int32_t out;
  };
  // Direction 1 takes 100 off 101 to 132 and 135 to 159, and moves 1 and 2 to 33 and 34. So 133
  // and 134 stay as they are; lowered, they would collide with those two. Direction 2 is the
  // reverse: 33 becomes 1 and 35 becomes 135. Numbers outside these ranges, and directions other
  // than 1 and 2, pass through unchanged.
  const Case cases[] = {
      {101, 1, 1},  {132, 1, 32},  {133, 1, 133}, {134, 1, 134}, {135, 1, 35}, {159, 1, 59},
      {160, 1, 160}, {1, 1, 33},   {2, 1, 34},    {100, 1, 100}, {1, 2, 101}, {32, 2, 132},
      {33, 2, 1},   {34, 2, 2},    {35, 2, 135},  {59, 2, 159},  {60, 2, 60}, {0, 2, 0},
      {101, 3, 101}, {5, 0, 5},
  };
  for (const Case& c : cases)
    EXPECT_EQ(posix_errno_convert(c.n, c.dir), c.out) << c.n << " direction " << c.dir;
}

TEST(PosixDevices, NullConsoleAndStatus) {
  ktest::run([] {
    start();
    // The console keeps a line record per writing task for the whole run: made here first.
    console_set_transfer(recording_transfer);
    const int first = posix::open("/dev/vtty", PX_O_WRONLY, 0);
    EXPECT_EQ(posix::write(first, "first\n", 6), 6);
    EXPECT_EQ(posix::close(first), 0);
    console_set_transfer(nullptr);
    NoLeak guard;
    const int null = posix::open("/dev/null", PX_O_RDWR, 0);
    ASSERT_GE(null, 0);
    char buf[10] = {};
    // Reading the null device gives 0, the usual sign of end of file, while a write reports the
    // full count as taken.
    EXPECT_EQ(posix::read(null, buf, 10), 0);
    EXPECT_EQ(posix::write(null, buf, 10), 10);
    EXPECT_EQ(posix::lseek(null, 0, 2), 0);

    // A second "/dev/vtty": 0 with 117, the first still serves.
    const int devices = posix_device_count();
    EXPECT_EQ(vtty_register(), 0u);
    EXPECT_EQ(sys_errno, PX_EEXIST);
    // The name alone decides: another handler under a name in use is refused too, and the device
    // count stays the same.
    EXPECT_EQ(posix_register_device("/dev/vtty", 6, rec_handler), 0u);
    EXPECT_EQ(sys_errno, PX_EEXIST);
    EXPECT_EQ(posix_device_count(), devices);
    const int tty = posix::open("/dev/vtty", PX_O_RDWR, 0);
    ASSERT_GE(tty, 0);
    // The set-up write above was recorded as well; without this the size check below would count
    // two transfers.
    xfers().clear();
    console_set_transfer(recording_transfer);
    EXPECT_EQ(posix::write(tty, "still here\n", 11), 11);
    ASSERT_EQ(xfers().size(), 1u) << "the first registration still serves";
    EXPECT_EQ(xfers()[0].data, "still here\n");
    console_set_transfer(nullptr);
    EXPECT_EQ(posix::isatty(tty), 1);
    EXPECT_EQ(posix::isatty(null), 0);
    EXPECT_EQ(posix::lseek(tty, 0, 2), 0);

    posix_stat st;
    ASSERT_EQ(posix::stat("/dev", &st), 0);
    // The low nine bits are octal 0555, with no write permission, which agrees with the EROFS that
    // opening "/dev" for writing gives.
    EXPECT_EQ(st.mode, 0x416Du);
    // Each device adds 24 bytes, the record length that readdir reports, so four devices make 96.
    EXPECT_EQ(st.size, 24u * devices);
    EXPECT_EQ(devices, 4) << "null, vtty, srl0, srl1";
    ASSERT_EQ(posix::stat("/dev/vtty", &st), 0);
    EXPECT_EQ(st.mode, 0x21B6u);
    ASSERT_EQ(posix::fstat(tty, &st), 0);
    EXPECT_EQ(st.mode, 0x21B6u);
    EXPECT_EQ(st.size, 0u);
    ASSERT_EQ(posix::stat("/", &st), 0);
    EXPECT_EQ(st.mode, 0x416Du);
    // One is taken off because the root counts as a node but is not an entry of its own listing.
    EXPECT_EQ(st.size, 24u * (posix_node_count() - 1));
    const int d = posix::open("/dev", PX_O_RDONLY, 0);
    ASSERT_EQ(posix::fstat(d, &st), 0);
    EXPECT_EQ(st.mode, 0x416Du);
    EXPECT_EQ(posix::close(d), 0);
    EXPECT_EQ(posix::close(tty), 0);
    EXPECT_EQ(posix::close(null), 0);
  });
}

TEST(PosixDevices, UnlinkedDeviceAnswersBadHandle) {
  ktest::run([] {
    start();
    // Opened before the unlink, so that a descriptor outlives its device.
    const int old = posix::open("/dev/null", PX_O_RDWR, 0);
    ASSERT_GE(old, 0);
    const int devices = posix_device_count();
    EXPECT_EQ(posix::unlink("/dev/null"), 0);
    // The count falls at the unlink itself, although a descriptor on the device is still open.
    EXPECT_EQ(posix_device_count(), devices - 1);
    EXPECT_EQ(posix::open("/dev/null", PX_O_RDONLY, 0), -1);
    EXPECT_EQ(sys_errno, PX_ENOENT);
    char b[4];
    EXPECT_EQ(posix::read(old, b, 4), -1);
    EXPECT_EQ(sys_errno, PX_EBADF);
    EXPECT_EQ(posix::write(old, b, 4), -1);
    EXPECT_EQ(sys_errno, PX_EBADF);
    posix_stat st;
    EXPECT_EQ(posix::fstat(old, &st), -1);
    EXPECT_EQ(sys_errno, PX_EBADF);
    EXPECT_EQ(posix::close(old), 0) << "close still frees the descriptor";
    EXPECT_EQ(posix_fds_in_use(), 0);
    EXPECT_EQ(posix::unlink("/dev/null"), -1);
    EXPECT_EQ(sys_errno, PX_ENOENT);
    // The name is free again.
    EXPECT_NE(posix_register_device("/dev/null", PX_DEV_CHAR, rec_handler), 0u);
  });
}

// Reads a directory to its end, rewinds, reads it again and expects the same names, then returns
// them in the order the stream gave them.
std::vector<std::string> listing(const char* path) {
  std::vector<std::string> names;
  posix_dir* d = posix::opendir(path);
  EXPECT_NE(d, nullptr) << path;
  // The function returns a value, so a fatal ASSERT cannot be used here; the explicit return keeps
  // a null stream out of readdir.
  if (!d) return names;
  while (posix_dirent* e = posix::readdir(d)) {
    EXPECT_EQ(e->reclen, 24);
    EXPECT_EQ(e->number, 0u);
    // The name is copied at once, so no entry is used after the next readdir or the closedir.
    names.emplace_back(e->name);
  }
  posix::rewinddir(d);
  std::vector<std::string> again;
  while (posix_dirent* e = posix::readdir(d)) again.emplace_back(e->name);
  EXPECT_EQ(again, names) << "after rewinddir";
  EXPECT_EQ(posix::closedir(d), 0);
  return names;
}

TEST(PosixDirectories, Listings) {
  ktest::run([] {
    start();
    using V = std::vector<std::string>;
    {
      // Limited to the first listings: the node registered below stays until the end of the run
      // and must not be counted.
      NoLeak guard;
      EXPECT_EQ(listing("/"), (V{"dev"}));
      EXPECT_EQ(listing("/dev"), (V{"null", "vtty", "srl0", "srl1"}));
      EXPECT_EQ(listing("/dev/"), (V{"null", "vtty", "srl0", "srl1"}));
    }
    ASSERT_NE(posix_register_node("/host", 0, rec_handler), 0u);
    // Entries come in the order of registration, and removing "vtty" below leaves the order of the
    // others unchanged.
    EXPECT_EQ(listing("/"), (V{"dev", "host"}));
    ASSERT_EQ(posix::unlink("/dev/vtty"), 0);
    EXPECT_EQ(listing("/dev"), (V{"null", "srl0", "srl1"}));
    // The directory stream's descriptor is closed on exec.
    posix_dir* d = posix::opendir("/dev");
    ASSERT_NE(d, nullptr);
    // Command 1 reads the close-on-exec flag that command 2 sets. An ordinary open leaves it at 0,
    // as the next test shows.
    EXPECT_EQ(posix::fcntl(d->fd, 1, 0), 1);
    EXPECT_EQ(posix::closedir(d), 0);
  });
}

TEST(PosixDescriptors, DuplicatesAndFlags) {
  static int closes;
  // The static keeps its value when the test is repeated in one process, so the initial zero is
  // not enough.
  closes = 0;
  ktest::run([] {
    start();
    ASSERT_NE(posix_register_device("/dev/count", PX_DEV_CHAR, [](uintptr_t* r) {
                // Everything but a close is answered with 0 and the request's count is left alone;
                // the write further down then reports both bytes as taken.
                if (r[0] == PX_OP_CLOSE) ++closes;
                return 0;
              }), 0u);
    NoLeak guard;
    const int fd = posix::open("/dev/count", PX_O_RDWR | PX_O_APPEND | PX_O_CREAT, 0);
    ASSERT_EQ(fd, 0);
    EXPECT_EQ(posix::fcntl(fd, 3, 0), 0x0B) << "the create bit is not kept";
    // Command 4 returns the old flags, 0x0B. The new value keeps 0x0B outside the mask 0x301C,
    // which is 0x03, and takes 0x1000 from the argument: 0x1003. The append bit 0x08 lies in the
    // mask and is cleared.
    EXPECT_EQ(posix::fcntl(fd, 4, 0x1000 | 0x3), 0x0B);
    EXPECT_EQ(posix::fcntl(fd, 3, 0), 0x1003) << "only the bits 0x301C change";
    EXPECT_EQ(posix::fcntl(fd, 1, 0), 0);
    // Setting the flag returns its previous value, so this call gives 0 and the one that clears it
    // again gives 1.
    EXPECT_EQ(posix::fcntl(fd, 2, 1), 0);
    EXPECT_EQ(posix::fcntl(fd, 1, 0), 1);
    EXPECT_EQ(posix::fcntl(fd, 2, 0), 1);
    for (int cmd : {5, 6, 7}) EXPECT_EQ(posix::fcntl(fd, cmd, 99), 0);
    const int d1 = posix::dup(fd);
    EXPECT_EQ(d1, 1);
    // Descriptor 2 is free, but the search starts at 10.
    const int d2 = posix::fcntl(fd, 0, 10);
    EXPECT_EQ(d2, 10);
    EXPECT_EQ(posix::close(fd), 0);
    EXPECT_EQ(posix::close(d1), 0);
    EXPECT_EQ(closes, 0) << "the device hears the close with the last reference";
    EXPECT_EQ(posix::write(d2, "ab", 2), 2);
    EXPECT_EQ(posix::close(d2), 0);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(posix::close(d2), -1);
    EXPECT_EQ(sys_errno, PX_EBADF);
  });
}

TEST(PosixSerial, ChannelsOverEmptyHooks) {
  ktest::run([] {
    start();
    NoLeak guard;
    // Closing a channel never opened fails.
    int32_t n = 0;
    // Sent straight to the handler, because no descriptor of this channel exists that posix::close
    // could work on.
    uintptr_t close1[PX_REQ_WORDS] = {PX_OP_CLOSE, PX_DEV_CHAR, PX_O_RDWR, 0};
    EXPECT_EQ(srl1_handler(close1), -1);
    const int fd = posix::open("/dev/srl0", PX_O_RDWR, 0);
    ASSERT_GE(fd, 0);
    char b[8];
    EXPECT_EQ(posix::read(fd, b, 8), -1);
    EXPECT_EQ(sys_errno, -1) << "the device's answer goes to errno";
    EXPECT_EQ(posix::write(fd, b, 8), -1);
    // Set to a non-zero count first, so that the 0 checked below must have been written by the
    // handler.
    n = 8;
    uintptr_t rd[PX_REQ_WORDS] = {PX_OP_READ, PX_DEV_CHAR, PX_O_RDWR,
                                  reinterpret_cast<uintptr_t>(b), reinterpret_cast<uintptr_t>(&n)};
    EXPECT_EQ(srl0_handler(rd), -1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(posix::close(fd), 0);
    uintptr_t close0[PX_REQ_WORDS] = {PX_OP_CLOSE, PX_DEV_CHAR, PX_O_RDWR, 0};
    // The same request failed on channel 1, which was not opened; here it succeeds even after
    // posix::close.
    EXPECT_EQ(srl0_handler(close0), 0) << "the channel stays marked open";
    uintptr_t ctl[PX_REQ_WORDS] = {PX_OP_CONTROL};
    EXPECT_EQ(srl0_handler(ctl), 0);
    uintptr_t other[PX_REQ_WORDS] = {9};
    EXPECT_EQ(srl0_handler(other), -1);
    // Registering the channels again fails: the names exist.
    EXPECT_EQ(srl_register(), -1);
  });
}

TEST(PosixStrings, CopyByAlignment) {
  // The 8-byte alignment makes the offsets s and d the real misalignments of the two pointers.
  alignas(8) uint8_t src[40], dst[40];
  // Source bytes run from 1 to 40, all distinct and non-zero, so a zero behind the copy proves the
  // target byte untouched.
  for (int i = 0; i < 40; ++i) src[i] = uint8_t(i + 1);
  for (int s : {0, 1, 2, 3})
    for (int d : {0, 1, 2}) {
      std::memset(dst, 0, sizeof dst);
      // The source comes first, unlike memcpy, and the result points behind the last source byte
      // read. The count 29 is odd, so copying by larger units leaves a remainder.
      const void* end = mem_copy_aligned(src + s, dst + d, 29);
      EXPECT_EQ(end, src + s + 29);
      EXPECT_EQ(std::memcmp(dst + d, src + s, 29), 0);
      EXPECT_EQ(dst[d + 29], 0) << "nothing beyond the count";
    }
  char b[16];
  EXPECT_EQ(posix_strlen("abc"), 3u);
  posix_strcpy(b, "ab");
  posix_strcat(b, "cd");
  EXPECT_STREQ(b, "abcd");
  EXPECT_EQ(posix_strcmp(b, "abcd"), 0);
  EXPECT_EQ(posix_strchr(b, 'c'), b + 2);
  posix_memset(b, 'z', 2);
  EXPECT_EQ(b[1], 'z');
}

}  // namespace

namespace {

// Written by both tasks' test code in turn; the order of the entries shows when the second task
// slept and when it ran.
std::vector<std::string> cwd_events;

// Logs before and after taking the directory, so that a missing "owns" means the task is still
// asleep inside the take. It releases before it ends, which leaves the owner word free for the
// last checks.
void cwd_taker(VP_INT) {
  cwd_events.emplace_back("wants");
  posix_cwd_take();
  cwd_events.emplace_back("owns");
  EXPECT_EQ(posix_cwd_release(), 0);
  ext_tsk();
}

TEST(PosixCwd, SecondTaskWaitsForTheOwner) {
  cwd_events.clear();
  ktest::run([] {
    start();
    posix_cwd_take();
    posix_cwd_take();  // again by its owner: no wait
    // A smaller number is a higher priority, so the task runs as soon as it is activated and gets
    // as far as the blocked take before the root goes on.
    const T_CTSK t = ktest::task(cwd_taker, ktest::ROOT_PRI - 1);
    const ER_ID id = acre_tsk(&t);
    ASSERT_GT(id, 0);
    ASSERT_EQ(act_tsk(id), E_OK);
    EXPECT_EQ(cwd_events, (std::vector<std::string>{"wants"})) << "asleep until released";
    // One release is enough after two takes by the owner. The waiting task outranks the root and
    // runs to its end before the next line, so both entries are there.
    EXPECT_EQ(posix_cwd_release(), 0);
    EXPECT_EQ(cwd_events, (std::vector<std::string>{"wants", "owns"}));
    EXPECT_EQ(posix_cwd_release(), -1) << "only the owner releases";
    // Relative paths still resolve from "/" with the owner word free.
    const int fd = posix::open("dev/null", PX_O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(posix::close(fd), 0);
  });
}

}  // namespace
