// The C library's hooks over the device layer: the open-mode table, the write hook's result,
// lengths, terminals, exit handlers, constructors, the locale, the console's per-task lines with
// a recording terminal, the file-operation dispatcher and the firmware's own standard streams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"
#include "posix_support.h"

namespace {

using namespace pxtest;

// Checks the flags twice for each mode: as clib_open_flags folds them, and as they reach the
// driver through clib_open.
TEST(ClibHooks, OpenModeTable) {
  struct Case {
    const char* mode;
    uint32_t flags;
    uint32_t sent_mode;  // what the driver sees: 0x1FF as a regular file when creating
  };
  // The plus changes nothing for "w" and "a", nor the b for "r"; only "r+" differs from its plain
  // form.
  const Case cases[] = {
      {"w", 0x303, 0x81FF}, {"a", 0x10B, 0x81FF}, {"r", 0x001, 0},      {"r+", 0x003, 0},
      {"w+", 0x303, 0x81FF}, {"a+", 0x10B, 0x81FF}, {"rb", 0x001, 0},
  };
  seen().clear();
  ktest::run([&] {
    start();
    ASSERT_NE(posix_register_node("/rec", 0, rec_handler), 0u);
    NoLeak guard;
    for (const Case& c : cases) {
      EXPECT_EQ(clib_open_flags(clib_mode_bits(c.mode)), c.flags) << c.mode;
      // The record outlives each pass, so it is emptied here to make entry 0 this open's request.
      seen().clear();
      const int fd = clib_open("/rec/file", clib_mode_bits(c.mode));
      // A failed ASSERT returns from the lambda only: the rest of the body is skipped, and the
      // board is switched off as usual.
      ASSERT_GE(fd, 0) << c.mode;
      ASSERT_EQ(seen().size(), 1u);
      EXPECT_EQ(seen()[0].flags, c.flags) << c.mode;
      EXPECT_EQ(seen()[0].mode, c.sent_mode) << c.mode;
      EXPECT_EQ(seen()[0].path, "/rec/file");
      EXPECT_EQ(clib_close(fd), 0);
    }
    // "r" creates nothing: a missing device stays missing.
    EXPECT_EQ(clib_open("/dev/missing", clib_mode_bits("r")), -1);
    EXPECT_EQ(*clib_errno_addr(), PX_ENOENT);
  });
}

TEST(ClibHooks, WriteSeekLengthAndTerminal) {
  ktest::run([] {
    start();
    ASSERT_NE(posix_register_node("/rec", 0, rec_handler), 0u);
    NoLeak guard;
    const int fd = clib_open("/rec/f", clib_mode_bits("w"));
    ASSERT_GE(fd, 0);
    char buf[10] = {};
    struct Case {
      int32_t takes;
      size_t len;
      int result;
    };
    // The hook returns the bytes left over, not those written: a driver that takes 3 of 10 gives
    // 7. Taking none of 10 is a failure, -1, while a write of length 0 succeeds. A `takes` of -1
    // lets the driver accept everything.
    const Case cases[] = {{3, 10, 7}, {-1, 10, 0}, {10, 10, 0}, {0, 10, -1}, {-1, 0, 0}};
    for (const Case& c : cases) {
      rec_write_takes() = c.takes;
      EXPECT_EQ(clib_write(fd, buf, c.len, 0), c.result) << c.takes << " of " << c.len;
    }
    // The setting is shared state, so the last row's value is replaced before the descriptor is
    // used further.
    rec_write_takes() = -1;
    EXPECT_EQ(clib_seek(fd, 5), 5);
    EXPECT_EQ(clib_flush(fd), 0);
    EXPECT_EQ(clib_length(fd), 0);
    EXPECT_EQ(clib_istty(fd), 0);
    EXPECT_EQ(clib_close(fd), 0);
    // The descriptor is used after its close on purpose: length then answers -1, where the open
    // one gave 0.
    EXPECT_EQ(clib_length(fd), -1);
    const int tty = clib_open("/dev/vtty", clib_mode_bits("r+"));
    const int null = clib_open("/dev/null", clib_mode_bits("r"));
    EXPECT_EQ(clib_istty(tty), 1);
    EXPECT_EQ(clib_istty(null), 0);
    EXPECT_EQ(clib_close(tty), 0);
    EXPECT_EQ(clib_close(null), 0);
  });
}

TEST(ClibHooks, HeapHooks) {
  ktest::run([] {
    start();
    NoLeak guard;
    int desc = 0;
    // The descriptor is 4 bytes, so the int above is large enough to stand for it.
    EXPECT_EQ(clib_heap_descriptor_size(), 4u);
    EXPECT_EQ(clib_heap_init(&desc), &desc);
    EXPECT_EQ(clib_heap_provide(&desc, nullptr, 0), &desc);
    void* p = clib_heap_alloc(&desc, 100);
    ASSERT_NE(p, nullptr);
    p = clib_heap_realloc(&desc, p, 300);
    ASSERT_NE(p, nullptr);
    clib_heap_free(&desc, p);
    void* base = nullptr;
    EXPECT_EQ(clib_heap_extend(&desc, &base, 64), 64u);
    ASSERT_NE(base, nullptr);
    clib_heap_free(&desc, base);
    // base still holds the address freed above, so the null check after this call shows that a
    // refused extension clears it.
    EXPECT_EQ(clib_heap_extend(&desc, &base, 0x100000), 0u) << "more than the heap holds";
    EXPECT_EQ(base, nullptr);
  });
}

std::vector<std::string> calls;
// A handler gets nothing but its argument, so the results go to a variable at file scope.
void note(void* arg) { calls.emplace_back(static_cast<const char*>(arg)); }

TEST(ClibHooks, ExitHandlersNewestFirstAndByKey) {
  ktest::run([] {
    start();
    NoLeak guard;
    calls.clear();
    char a[] = "a", b[] = "b", c[] = "c";
    EXPECT_EQ(clib_exit_register(note, a, 1), 1);
    EXPECT_EQ(clib_exit_register(note, b, 2), 1);
    EXPECT_EQ(clib_exit_register(note, c, 1), 1);
    // Handlers c and a have key 1 and run newest first. The record of b is dropped without a call,
    // which is why the next run finds nothing.
    clib_exit_run(1);
    EXPECT_EQ(calls, (std::vector<std::string>{"c", "a"})) << "key 1 only, and every record popped";
    calls.clear();
    clib_exit_run(0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(clib_exit_register(note, a, 1), 1);
    EXPECT_EQ(clib_exit_register(note, b, 2), 1);
    EXPECT_EQ(clib_exit_register(note, c, 3), 1);
    // Key 0 matches every key, so all three run, newest first.
    clib_exit_run(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"c", "b", "a"}));
  });
}

std::string order;
void ctor_a() { order += "a"; }
void ctor_b() { order += "b"; }
void ctor_c() { order += "c"; }
// At file scope the table lies in the same image as the functions, which keeps their distance
// within 32 bits; a table on a 64-bit host's stack could be too far away.
int32_t ctor_table[3];

// An entry holds the distance from its own address to the function: an entry at 0x1000 for a
// function at 0x1400 holds 0x400. The value is therefore right for that one slot and cannot be
// moved to another.
int32_t rel(const void* entry, void (*fn)()) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(fn) - reinterpret_cast<intptr_t>(entry));
}

TEST(ClibStart, ConstructorsRunInTableOrder) {
  // The order b, a, c differs from the order of definition, so "bac" can only come from following
  // the table. The size passed below is in bytes.
  ctor_table[0] = rel(&ctor_table[0], ctor_b);
  ctor_table[1] = rel(&ctor_table[1], ctor_a);
  ctor_table[2] = rel(&ctor_table[2], ctor_c);
  order.clear();
  run_constructors_table(ctor_table, sizeof ctor_table);
  EXPECT_EQ(order, "bac");
  order.clear();
  run_constructors_table(ctor_table, 0);
  run_constructors_table(nullptr, sizeof ctor_table);
  run_constructors();
  EXPECT_EQ(order, "") << "no table, no size, or this image's empty table";
}

TEST(ClibStart, LocaleIsC) {
  ktest::run([] {
    start();
    for (int c = 0; c < CLIB_LOCALE_CATEGORIES; ++c) EXPECT_STREQ(clib_locale(c), "C");
    // Both checks hold only while there are at most 5 categories, numbered from 0.
    EXPECT_EQ(clib_locale(5), nullptr);
  });
}

// ---- the console ----

struct Writer {
  const char* text;
  int fd;
};

// exinf carries the address of a Writer, which has to stay valid while the task runs. ext_tsk
// leaves the task dormant, so it can be activated again, and it reads the text anew each time.
void writer_task(VP_INT exinf) {
  auto* w = reinterpret_cast<Writer*>(exinf);
  posix::write(w->fd, w->text, static_cast<int32_t>(std::strlen(w->text)));
  ext_tsk();
}

TEST(Console, LinesOfEightyAndPendingTails) {
  xfers().clear();
  ktest::run([] {
    start();
    console_set_transfer(recording_transfer);
    const int fd = posix::open("/dev/vtty", PX_O_RDWR, 0);
    ASSERT_GE(fd, 0);
    const std::string hundred(100, 'x');
    // The first 80 characters go out as a full line and 20 stay pending; the newline below sends
    // those as a transfer of 21.
    EXPECT_EQ(posix::write(fd, hundred.data(), 100), 100) << "the whole length counts";
    ASSERT_EQ(xfers().size(), 1u);
    EXPECT_EQ(xfers()[0].data, std::string(80, 'x'));
    EXPECT_EQ(xfers()[0].tid, ktest::ROOT_ID);
    EXPECT_EQ(posix::write(fd, "\n", 1), 1);
    ASSERT_EQ(xfers().size(), 2u);
    EXPECT_EQ(xfers()[1].data, std::string(20, 'x') + "\n");
    // An unfinished line goes out before a read.
    EXPECT_EQ(posix::write(fd, "prompt> ", 8), 8);
    EXPECT_EQ(xfers().size(), 2u);
    char in[16] = {};
    // The read causes two transfers, first the pending prompt and then the read itself, so the
    // count goes from 2 to 4.
    EXPECT_EQ(posix::read(fd, in, 16), 6);
    EXPECT_STREQ(in, "typed\n");
    ASSERT_EQ(xfers().size(), 4u);
    EXPECT_EQ(xfers()[2].data, "prompt> ");
    EXPECT_EQ(xfers()[3].op, VTTY_XFER_READ);
    // A CR ends a line too.
    EXPECT_EQ(posix::write(fd, "a\rb", 3), 3);
    // Only "a\r" goes out; the b after it starts a new line and stays pending.
    ASSERT_EQ(xfers().size(), 5u);
    EXPECT_EQ(xfers()[4].data, "a\r");
    EXPECT_EQ(posix::close(fd), 0);
  });
}

TEST(Console, TwoTasksLinesNeverMix) {
  xfers().clear();
  // Static, because the lambda captures nothing and the tasks reach these objects by address.
  static Writer wa, wb;
  wa = {"alpha ", 0};
  wb = {"bravo ", 0};
  ktest::run([] {
    start();
    console_set_transfer(recording_transfer);
    const int fd = posix::open("/dev/vtty", PX_O_WRONLY, 0);
    ASSERT_GE(fd, 0);
    // Both tasks write through one descriptor, so their lines can only be kept apart by task.
    wa.fd = wb.fd = fd;
    // Both tasks outrank the root: each runs at its activation, writes and ends.
    const T_CTSK ta = ktest::task(writer_task, ktest::ROOT_PRI - 1, reinterpret_cast<VP_INT>(&wa));
    const T_CTSK tb = ktest::task(writer_task, ktest::ROOT_PRI - 1, reinterpret_cast<VP_INT>(&wb));
    const ER_ID ida = acre_tsk(&ta), idb = acre_tsk(&tb);
    ASSERT_GT(ida, 0);
    ASSERT_GT(idb, 0);
    // The second task writes first here, but the first one finishes its line first below, so the
    // transfers follow the line ends and not the first writes.
    ASSERT_EQ(act_tsk(idb), E_OK);
    ASSERT_EQ(act_tsk(ida), E_OK);
    EXPECT_TRUE(xfers().empty()) << "two unfinished lines wait apart";
    // Both tasks have ended by now, so the new texts serve their next activation. The unfinished
    // lines outlive the end of their tasks: "alpha " and "one\n" go out as one transfer.
    wa.text = "one\n";
    wb.text = "two\n";
    ASSERT_EQ(act_tsk(ida), E_OK);
    ASSERT_EQ(act_tsk(idb), E_OK);
    ASSERT_EQ(xfers().size(), 2u);
    EXPECT_EQ(xfers()[0].data, "alpha one\n");
    EXPECT_EQ(xfers()[0].tid, ida);
    EXPECT_EQ(xfers()[1].data, "bravo two\n");
    EXPECT_EQ(xfers()[1].tid, idb);
    EXPECT_EQ(posix::close(fd), 0);
  });
}

TEST(Console, WithoutTheTerminalServiceReadsAndWritesFail) {
  ktest::run([] {
    start();
    console_set_transfer(nullptr);
    const int fd = posix::open("/dev/vtty", PX_O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(posix::write(fd, "half", 4), 4) << "nothing is sent before the line ends";
    // The newline makes the console send "halfline\n", and without a transfer function that fails
    // the whole write.
    EXPECT_EQ(posix::write(fd, "line\n", 5), -1);
    EXPECT_EQ(sys_errno, -1);
    char b[4];
    EXPECT_EQ(posix::read(fd, b, 4), -1);
    EXPECT_EQ(sys_errno, -1);
    EXPECT_EQ(posix::close(fd), 0);
  });
}

// ---- the file-operation dispatcher ----

TEST(SysFileRequest, OperationsAndTheirAnswers) {
  struct Case {
    int op;
    const char* path;
    uintptr_t a2;
    int result;
    int32_t err;
  };
  static posix_stat st;
  // A failure is returned as a positive number, with sys_errno set beside it. SFR_OPS itself and
  // 40 are no operations and get the same answer, 54. A null or empty path gives 22, as does a
  // rename without a new name. The last row renames from one device to another and gives 6.
  const Case cases[] = {
      {SFR_RESET, nullptr, 0, 0, 0},
      {SFR_OPS, "/dev/null", 0, 54, PX_ENOTSUP},
      {40, "/dev/null", 0, 54, PX_ENOTSUP},
      {SFR_MKDIR, nullptr, 0, 22, PX_EINVAL},
      {SFR_CREATE, "", 0, 22, PX_EINVAL},
      {SFR_RENAME, "/dev", reinterpret_cast<uintptr_t>("/dev/x"), 21, PX_EISDIR},
      {SFR_RENAME, "/dev/null", 0, 22, PX_EINVAL},
      {SFR_REMOVE, "/dev/none", 0, 2, PX_ENOENT},
      {SFR_RMDIR, "/dev/null", 0, 20, PX_ENOTDIR},
      {SFR_MKDIR, "/dev/d", 0, 54, PX_ENOTSUP},
      {SFR_CREATE, "/dev/null", 0, 0, 0},
      {SFR_STAT, "/dev/vtty", reinterpret_cast<uintptr_t>(&st), 0, 0},
      {SFR_RENAME, "/dev/null", reinterpret_cast<uintptr_t>("/host/x"), 6, PX_ENXIO},
  };
  ktest::run([&] {
    start();
    // Gives the last rename a target that exists on another device.
    ASSERT_NE(posix_register_node("/host", 0, rec_handler), 0u);
    NoLeak guard;
    for (const Case& c : cases) {
      // Cleared so that an error left by the row before cannot satisfy this one's check. Rows with
      // err 0 compare only the result.
      sys_errno = 0;
      EXPECT_EQ(sys_file_request(c.op, c.path, c.a2, 0, 0), c.result) << c.op << " " << (c.path ? c.path : "(null)");
      if (c.err) {
        EXPECT_EQ(sys_errno, c.err) << c.op;
      }
    }
    // Filled by the SFR_STAT row through the address in a2.
    EXPECT_EQ(st.mode, 0x21B6u);
  });
}

// ---- the standard streams ----

TEST(ClibStreams, ConsoleAsStandardStreams) {
  xfers().clear();
  ktest::run([] {
    start();
    console_set_transfer(recording_transfer);
    ASSERT_EQ(clib_streams_open(), 0);
    // The three streams must have taken descriptors 0, 1 and 2, each leading to the terminal.
    for (int fd : {0, 1, 2}) {
      posix_stat st;
      ASSERT_EQ(posix::fstat(fd, &st), 0);
      EXPECT_EQ(st.mode, 0x21B6u);
      EXPECT_EQ(posix::isatty(fd), 1);
    }
    EXPECT_EQ(posix::fcntl(0, 3, 0), 0x3);
    EXPECT_EQ(posix::fcntl(1, 3, 0), 0x3);
    fprintf(clib_stdout, "value %d\n", 42);
    fputs("to err\n", clib_stderr);
    // No flush is called, so two transfers at this point show that each call went straight to the
    // console.
    ASSERT_EQ(xfers().size(), 2u) << "both unbuffered";
    EXPECT_EQ(xfers()[0].data, "value 42\n");
    EXPECT_EQ(xfers()[1].data, "to err\n");
    char line[16] = {};
    // fgets stops after the newline, so the recorder's six characters and the NUL fit the buffer.
    ASSERT_NE(fgets(line, sizeof line, clib_stdin), nullptr);
    EXPECT_STREQ(line, "typed\n");
    console_set_transfer(nullptr);
  });
}

}  // namespace
