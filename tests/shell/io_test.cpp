// The output and input calls of handlers on a record of their own (a test console), the
// sub-command dispatch, and the calls without a record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qovsh.h"

namespace {

std::string screen;
std::string keys;

int test_getc(intptr_t, uint8_t* b, int) {
  if (keys.empty()) return -1;
  *b = static_cast<uint8_t>(keys[0]);
  keys.erase(0, 1);
  return 1;
}
int test_putc(intptr_t, uint8_t b, int) {
  screen.push_back(static_cast<char>(b));
  return 1;
}
int flushes = 0;
int test_flush(intptr_t) { return ++flushes; }

struct EnvDeleter {
  void operator()(qovsh_env* e) const { std::free(e); }
};
std::unique_ptr<qovsh_env, EnvDeleter> console_env(uint32_t in_flags, uint32_t out_flags) {
  auto* e = static_cast<qovsh_env*>(std::calloc(1, sizeof(qovsh_env)));
  e->in_flags = in_flags;
  e->out_flags = out_flags;
  e->getc = test_getc;
  e->putc = test_putc;
  e->flush = test_flush;
  return std::unique_ptr<qovsh_env, EnvDeleter>(e);
}

TEST(ShellIo, CallsWithoutARecordFail) {
  char buf[8];
  EXPECT_EQ(qovsh_printf(nullptr, "x"), -1);
  EXPECT_EQ(qovsh_write(nullptr, "x", 1), -1);
  EXPECT_EQ(qovsh_flush(nullptr), -1);
  EXPECT_EQ(qovsh_read(nullptr, buf, 1, 0), -1);
  EXPECT_EQ(qovsh_gets(nullptr, buf, 8, 0, 0), -1);
}

TEST(ShellIo, ConsoleOutputTurnsLineFeedsIntoLineEnds) {
  auto env = console_env(QOVSH_CH_CONSOLE, QOVSH_CH_CONSOLE);
  screen.clear();
  EXPECT_EQ(qovsh_printf(env.get(), "%s\n%d", "a", 5), 3);
  EXPECT_EQ(qovsh_write(env.get(), "b\n", 3), 2);  // the trailing NUL is not written
  EXPECT_EQ(qovsh_printf(env.get(), "%s", "%s"), 2);
  EXPECT_EQ(screen, "a\r\n5b\r\n%s");
  flushes = 0;
  EXPECT_EQ(qovsh_flush(env.get()), 0);
  EXPECT_EQ(flushes, 1);
  // Without the console bit nothing reaches the console, and flushing does nothing.
  auto quiet = console_env(0, 0);
  screen.clear();
  qovsh_printf(quiet.get(), "hidden\n");
  qovsh_flush(quiet.get());
  EXPECT_EQ(screen, "");
  EXPECT_EQ(flushes, 1);
}

TEST(ShellIo, LinesFromTheConsole) {
  auto env = console_env(QOVSH_CH_CONSOLE, QOVSH_CH_CONSOLE);
  char buf[16];
  keys = "pin\rrest";
  screen.clear();
  EXPECT_EQ(qovsh_gets(env.get(), buf, sizeof buf, 1, '*'), 3);
  EXPECT_STREQ(buf, "pin\r");
  EXPECT_EQ(screen, "****");
  keys = "abcdef";
  EXPECT_EQ(qovsh_gets(env.get(), buf, 4, 0, 0), 3);  // at most size - 1 characters
  EXPECT_STREQ(buf, "abc");
  // Input or output that is not the console alone.
  auto redirected = console_env(QOVSH_CH_CONSOLE, QOVSH_CH_CONSOLE | QOVSH_CH_FILE);
  EXPECT_EQ(qovsh_gets(redirected.get(), buf, sizeof buf, 0, 0), -2);
  auto piped = console_env(QOVSH_CH_CONSOLE | QOVSH_CH_PIPE, QOVSH_CH_CONSOLE);
  EXPECT_EQ(qovsh_gets(piped.get(), buf, sizeof buf, 0, 0), -2);
  // A console that gives nothing ends a read with its negative result.
  keys.clear();
  EXPECT_EQ(qovsh_read(env.get(), buf, 2, 5), -1);
}

int sub_a(qovsh_env*, int argc, char** argv) { return argc * 10 + (std::strcmp(argv[0], "a") == 0); }
int sub_b(qovsh_env*, int argc, char**) { return 100 + argc; }

TEST(ShellIo, SubCommandDispatch) {
  const shell_subcmd table[] = {{"a", sub_a}, {"b", sub_b}, {"c", nullptr}, {nullptr, nullptr}};
  const shell_subcmd empty[] = {{nullptr, nullptr}};
  char w0[] = "cmd", w1[] = "a", w2[] = "x", wb[] = "b", wc[] = "c", wA[] = "A";
  char* one[] = {w0};
  char* a[] = {w0, w1, w2};
  char* b[] = {w0, wb};
  char* c[] = {w0, wc};
  char* upper[] = {w0, wA};
  EXPECT_EQ(shell_subcmd_dispatch(nullptr, table, 1, one), -1);
  EXPECT_EQ(shell_subcmd_dispatch(nullptr, table, 3, a), 21);  // sees its own name first
  EXPECT_EQ(shell_subcmd_dispatch(nullptr, table, 2, b), 101);
  EXPECT_EQ(shell_subcmd_dispatch(nullptr, table, 2, c), -2);  // the row without a handler ends
  EXPECT_EQ(shell_subcmd_dispatch(nullptr, table, 2, upper), -2);
  EXPECT_EQ(shell_subcmd_dispatch(nullptr, empty, 2, b), -2);
}

}  // namespace
