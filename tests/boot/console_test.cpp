// The boot console through the UART model, with time-outs in simulated time; the memory, string
// and checksum routines against outside computations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "arch/io.h"
#include "boot/console.h"
#include "boot/hal.h"
#include "bootrun.h"
#include "host.h"

using namespace boot;
using bootrun::board;

namespace {

// The divisor is the clock over 16 * 115200, rounded to the nearest whole number: 13500000 gives
// 7.32 and so 7, while 27000000 gives 14.65 and so 15, where plain truncation would give 14. The q
// notes hold that quotient in tenths.
TEST(BootConsole, UartOpensAt115200Baud8N1) {
  EXPECT_EQ(uart_divisor(13500000), 7u);   // q = 73
  EXPECT_EQ(uart_divisor(27000000), 15u);  // q = 146
  EXPECT_EQ(uart_divisor(1843200), 1u);
  bootrun::run([] {
    uart_init();
    EXPECT_EQ(board().uart.divisor(), 7u);
    EXPECT_EQ(board().uart.line_control(), 0x03u);
    EXPECT_EQ(rct_get_uart_freq(), 13500000u);
    // A null string counts as nothing sent. The count of 4 also shows that the line end goes out
    // as given, with no carriage return added.
    EXPECT_EQ(uart_puts(nullptr), 0);
    EXPECT_EQ(uart_puts("ok\r\n"), 4);
  });
}

// Decimal output reaches 1000000000 and turns to "?" from 1000000001 on. Hex output is lower case
// with its leading zeros, and the two-digit form shows the low byte alone, so 0xABC prints as
// "bc".
TEST(BootConsole, NumbersPrintAsTheirTable) {
  struct Row {
    uint32_t v;
    const char* dec;
    const char* hex32;
    const char* hex8;
  };
  const Row rows[] = {
      {0, "0", "00000000", "00"},
      {1, "1", "00000001", "01"},
      {10, "10", "0000000a", "0a"},
      {0xABC, "2748", "00000abc", "bc"},
      {0x1F5, "501", "000001f5", "f5"},
      {999999999, "999999999", "3b9ac9ff", "ff"},
      {1000000000, "1000000000", "3b9aca00", "00"},
      {1000000001, "?", "3b9aca01", "01"},
      {0xFFFFFFFF, "?", "ffffffff", "ff"},
  };
  auto r = bootrun::run([&] {
    uart_init();
    for (const Row& row : rows) {
      uart_putdec(row.v);
      uart_putc('|');
      uart_puthex32(row.v);
      uart_putc('|');
      uart_puthex8(row.v);
      uart_putc('\n');
    }
  });
  std::string want;
  for (const Row& row : rows)
    want += std::string(row.dec) + "|" + row.hex32 + "|" + row.hex8 + "\n";
  EXPECT_EQ(r.console, want);
}

// A refused character returns -1 but leaves what was gathered before it: "12a" leaves 12, and
// "0x1F" leaves 1 because upper-case digits are refused. Empty text and a bare "0x" succeed with
// 0, a leading zero stays decimal, and 4294967296 wraps to 0 without an error.
TEST(BootConsole, ParseNumberTable) {
  struct Row {
    const char* text;
    int rc;
    uint32_t value;
  };
  const Row rows[] = {
      {"", 0, 0},
      {"0", 0, 0},
      {"1000000000", 0, 1000000000},
      {"4294967295", 0, 0xFFFFFFFF},
      {"4294967296", 0, 0},
      {"0x1f", 0, 31},
      {"0x", 0, 0},
      {"0xffffffff", 0, 0xFFFFFFFF},
      {"0X1F", -1, 0},
      {"0x1F", -1, 1},
      {"12a", -1, 12},
      {"-1", -1, 0},
      {" 1", -1, 0},
      {"0xg", -1, 0},
      {"010", 0, 10},
  };
  for (const Row& r : rows) {
    // No row expects 77, so the rows that expect 0 prove that the value is written even when
    // parsing fails.
    uint32_t v = 77;
    EXPECT_EQ(parse_number(r.text, &v), r.rc) << r.text;
    EXPECT_EQ(v, r.value) << r.text;
  }
}

TEST(BootConsole, Crc32AgreesWithZlib) {
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32("abc", 3), 0x352441C2u);
  EXPECT_EQ(crc32("abc", 0), 0u);
  hosttest::TempDir dir;
  std::mt19937 rng(7);
  std::vector<uint8_t> all;
  std::vector<size_t> lens;
  std::ostringstream mine;
  for (int i = 0; i < 24; ++i) {
    // The first four lengths are 0 to 3, so the empty buffer and the very short ones are certain
    // to be covered; the seeded generator makes the other lengths the same on each run.
    const size_t len = i < 4 ? size_t(i) : rng() % 5000;
    std::vector<uint8_t> buf(len);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    all.insert(all.end(), buf.begin(), buf.end());
    lens.push_back(len);
    mine << crc32(buf.data(), buf.size()) << "\n";
  }
  ASSERT_TRUE(hosttest::write_file(dir / "bufs", all));
  // The buffers lie end to end in one file, so Python needs the lengths to cut them apart again:
  // lengths 0, 1, 2, 3 start at offsets 0, 0, 1, 3.
  std::string lenlist;
  for (size_t l : lens) lenlist += std::to_string(l) + ",";
  // zlib's CRC-32 of an empty buffer is 0 as well.
  const auto r = hosttest::run(
      "python3 -c 'import zlib,sys\nd=open(sys.argv[1],\"rb\").read()\n"
      "p=0\nfor n in [" +
      lenlist + "]:\n print(zlib.crc32(d[p:p+n]))\n p+=n' " + dir / "bufs");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, mine.str());
}

TEST(BootConsole, MemoryAndStrings) {
  uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {1, 2, 3, 9, 5, 6, 7, 8};
  EXPECT_NE(mem_compare(a, b, 4), 0);
  EXPECT_EQ(mem_compare(a, b, 3), 0);
  alignas(4) uint8_t z[7] = {1, 1, 1, 1, 1, 1, 1};
  // Six bytes is no multiple of four; the untouched z[6] shows that the length is not rounded up
  // to whole words.
  mem_zero(z, 6);
  EXPECT_EQ(z[5], 0);
  EXPECT_EQ(z[6], 1);
  // From an odd address (a record's field), only the bytes asked for.
  alignas(4) uint8_t odd[12] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  mem_zero(odd + 1, 9);
  EXPECT_EQ(odd[0], 7);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(odd[i], 0) << i;
  EXPECT_EQ(odd[10], 7);
  // The fill value is cut to its low byte, 0x1AB to 0xAB, and z[3] still holds the zero from the
  // earlier call.
  mem_fill(z, 0x1AB, 3);
  EXPECT_EQ(z[2], 0xAB);
  EXPECT_EQ(z[3], 0);
  EXPECT_EQ(mem_copy(b, a, 8), b);
  EXPECT_EQ(mem_compare(a, b, 8), 0);

  EXPECT_EQ(string_len(""), 0u);
  EXPECT_EQ(string_len("abc"), 3u);
  EXPECT_EQ(string_cmp("abc", "abc"), 0);
  EXPECT_EQ(string_cmp("abc", "abd"), 'c' - 'd');
  EXPECT_EQ(string_cmp("ab", "abc"), -'c');
  // Bytes compare as unsigned. With signed characters 0xff would be -1 and the result negative.
  EXPECT_EQ(string_cmp("\xff", "a"), 0xff - 'a');
  EXPECT_EQ(string_ncmp("abcx", "abcy", 3), 0);
  char d[8] = "zzzzzzz";
  string_ncpy(d, "ab", 5);
  // The copy stops after the terminator: d[3] and d[4] keep their 'z' although the limit was 5,
  // where the standard strncpy would fill them with zeros.
  EXPECT_EQ(std::string(d, 7), std::string("ab\0zzzz", 7));
  string_lcpy(d, "abcdefgh", 4);
  EXPECT_STREQ(d, "abc");

  struct Row {
    size_t size;
    std::vector<const char*> words;
    std::string want;
  };
  // The size includes the terminator, so 8 leaves room for seven characters, "ab cd e". A
  // separator is stored even when nothing of the next word fits, which gives "ab " for size 4.
  const Row rows[] = {
      {8, {"ab", "cd", "efgh"}, "ab cd e"},
      {32, {"ab", "cd", "efgh"}, "ab cd efgh"},
      {8, {}, ""},
      {3, {"ab", "cd"}, "ab"},
      {4, {"ab", "cd"}, "ab "},
      {1, {"ab"}, ""},
  };
  for (const Row& r : rows) {
    char out[40];
    std::memset(out, 'q', sizeof out);
    join_words(out, r.size, static_cast<int>(r.words.size()), r.words.data());
    EXPECT_EQ(std::string(out), r.want) << r.size;
    // The 'q' fill makes it visible that the rest of the buffer, up to the given size, is zeroed.
    for (size_t i = r.want.size(); i < r.size; ++i) EXPECT_EQ(out[i], 0) << i;
  }
}

struct LineCase {
  const char* name;
  std::string input;
  int size;
  bool raw;
  std::string stored;
  std::string echo;
  size_t left;  // bytes still waiting afterwards
};

TEST(BootConsole, LineEditorThroughTheUart) {
  const std::string long_line(300, 'k');
  // A full buffer ends the line at once, without waiting for or echoing a line end. In the
  // 256-byte case 301 bytes arrive, 255 are stored, and 46 stay in the receiver.
  const LineCase cases[] = {
      {"backspace", "ab\bc\r", 256, false, "ac", "ab\b \bc\r\n", 0},
      {"backspace at column 0", "\b\bx\n", 256, false, "x", "x\r\n", 0},
      {"line feed", "hi\nnext", 256, false, "hi", "hi\r\n", 4},
      {"full buffer", "abcd", 4, false, "abc", "abc", 1},
      {"256-byte line", long_line + "\r", 256, false, std::string(255, 'k'), std::string(255, 'k'),
       46},
      {"delete and escape are stored", "a\x7f\x1b\r", 256, false, "a\x7f\x1b", "a\x7f\x1b\r\n", 0},
      {"size 1 stores nothing", "abc", 1, false, "", "", 3},
      {"raw skips leading line ends", "\r\n\r\nxy\r", 256, true, "xy", "", 0},
      {"raw full buffer", "abcdef", 4, true, "abc", "", 3},
  };
  for (const LineCase& c : cases) {
    int n = -1;
    char buf[300];
    size_t left = 0;
    auto r = bootrun::run([&] {
      bootrun::start_with_timers();
      board().uart.receive(c.input);
      n = c.raw ? uart_getline_raw(buf, c.size, 0) : uart_getline(buf, c.size, 0);
      while (uart_trygetc() >= 0) ++left;
    });
    EXPECT_EQ(n, static_cast<int>(c.stored.size())) << c.name;
    // With size 1 only the returned count is checked, as buf starts uninitialised and nothing is
    // required of it.
    if (c.size > 1) {
      EXPECT_EQ(std::string(buf), c.stored) << c.name;
    }
    EXPECT_EQ(r.console, c.echo) << c.name;
    EXPECT_EQ(left, c.left) << c.name;
  }
}

TEST(BootConsole, TimeOutsEndInSimulatedTime) {
  struct Row {
    const char* name;
    int which;
    std::string input;
    // The key wait takes this number as milliseconds, the other two calls as seconds.
    int seconds;
    int result;
  };
  const Row rows[] = {
      {"key wait runs out", 0, "", 3000, 0},
      {"key wait ignores other keys", 0, "abc", 300, 0},
      {"raw read runs out", 1, "xyz", 1, 3},
      {"line runs out", 2, "ab", 1, 2},
  };
  for (const Row& row : rows) {
    int got = -1;
    sim::ns_t start = 0, end = 0;
    bootrun::run(
        [&] {
          bootrun::start_with_timers();
          board().uart.receive(row.input);
          start = board().now();
          uint8_t buf[8];
          char line[8];
          if (row.which == 0) got = uart_wait_key(static_cast<uint32_t>(row.seconds));
          if (row.which == 1) got = uart_read(buf, 5, row.seconds);
          if (row.which == 2) got = uart_getline(line, 8, row.seconds);
          end = board().now();
        },
        60 * sim::NS_PER_S);
    EXPECT_EQ(got, row.result) << row.name;
    const double took = static_cast<double>(end - start) / sim::NS_PER_S;
    // The key wait counts 1 ms ticks; the line reads 100 ms ticks and stop once past the limit.
    const double want = row.which == 0 ? row.seconds / 1000.0 : row.seconds + 0.1;
    // The margin is a little over one 100 ms tick, so a limit of 1 s, expected at 1.1 s, passes
    // between 0.99 and 1.21 s.
    EXPECT_NEAR(took, want, 0.11) << row.name;
  }
}

TEST(BootConsole, AKeyWaitEndsOnALineEnd) {
  int got = -1;
  sim::ns_t took = 0;
  bootrun::run([&] {
    bootrun::start_with_timers();
    board().uart.receive("q\r");
    const sim::ns_t t0 = board().now();
    // The 'q' is passed over and the carriage return ends the wait with 1, long before the 50 ms
    // are up.
    got = uart_wait_key(50);
    took = board().now() - t0;
    EXPECT_EQ(board().timers.read(0x30, 4) & 0xf0, 0u);  // timer 2 off again
    EXPECT_EQ(uart_wait_key(0), 0);
  });
  EXPECT_EQ(got, 1);
  EXPECT_LT(took, sim::NS_PER_MS);
}

}  // namespace
