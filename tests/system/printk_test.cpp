// The debug print: the core log ring, the print daemon and the output switch, interrupt-side
// prints, long lines, overrun, the DSP log lines and task names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "arch/dram.h"
#include "ktest.h"
#include "systest.h"

namespace {

// Copies len bytes from an offset in the core ring. It does not wrap, so the range must end within
// the ring.
std::string ring_text(uint32_t from, uint32_t len) {
  return std::string(dram_at<const char>(MEMLOG_CORE + from), len);
}

// The second word of the answer is the write address; less the ring's base it is an offset. Print
// something first: before the first print the query returns -1.
uint32_t write_pos() {
  uint32_t w[4];
  EXPECT_GE(printk_get_rtos_lmsg(0, w), 0);
  return w[1] - MEMLOG_CORE;
}

// Lets the daemon run until the ring is drained.
void settle() { dly_tsk(PRINT_DAEMON_TMO + 100); }

TEST(Printk, LineFormatAndResult) {
  auto r = ktest::run([] {
    // The result counts the line end: 8 characters and "\r\n" make 10. printk_raw adds none, so
    // "raw text" gives 8.
    EXPECT_EQ(printk("hello %d", 42), 10);
    EXPECT_EQ(printk(nullptr), 0);
    EXPECT_EQ(printk_raw("raw %s", "text"), 8);
    EXPECT_EQ(printk_flag(7, "flag"), 6);
    // Level 2 is suppressed and returns 0, while levels 1 and -1 are printed: a larger number is
    // less urgent.
    EXPECT_EQ(printk_lvl(13, 2, 0, "%s:%u", "hidden.c", 1), 0);
    EXPECT_EQ(printk_lvl(13, 1, 0, "%s:%u", "shown.c", 2), 11);
    EXPECT_EQ(printk_lvl(13, -1, 0, "neg"), 5);
  });
  EXPECT_EQ(r.tap, "hello 42\r\nraw textflag\r\nshown.c:2\r\nneg\r\n");
  EXPECT_EQ(r.console, "") << "the output switch is off at start";
}

TEST(Printk, ColouredPrint) {
  auto r = ktest::run([] {
    // The result counts just the message, neither the colour sequences nor the line end, unlike
    // printk.
    EXPECT_EQ(printk_color(0, "red %d", 1), 5);
    EXPECT_EQ(printk_color(2, "yellow"), 0) << "above the threshold";
    EXPECT_EQ(printk_set_color_level(4), 0);
    // The colour code in the expected text is 31 plus the level, so level 4 gives 35. A negative
    // level gets the plain reset sequence in front.
    EXPECT_EQ(printk_color(4, "magenta"), 7);
    EXPECT_EQ(printk_color(-3, "plain"), 5);
  });
  EXPECT_EQ(r.tap,
            "\x1b[0;31mred 1\x1b[0m\r\n"
            "\x1b[0;35mmagenta\x1b[0m\r\n"
            "\x1b[0mplain\x1b[0m\r\n");
}

TEST(Printk, SwitchOffThenOn) {
  auto r = ktest::run([] {
    printk("while off");
    // Lets the daemon pass over the text while the switch is off. That is why "while off" does not
    // appear on the console after the switch goes on.
    settle();
    EXPECT_EQ(ktest::board().console(), "");
    EXPECT_EQ(ring_text(0, 11), "while off\r\n") << "the text stays in the ring";
    int arm = -1, dsp = -1;
    printk_get_onoff(&arm, &dsp);
    EXPECT_EQ(arm, 0);
    EXPECT_EQ(dsp, 0);
    printk_rtos_on();
    printk_get_onoff(&arm, &dsp);
    EXPECT_EQ(arm, 1);
    printk("while on");
    settle();
    EXPECT_EQ(ktest::board().console(), "while on\r\n");
    printk_rtos_off();
    printk("off again");
    // The daemon must pass over "off again" before the flush below, which would otherwise send it
    // too.
    settle();
    EXPECT_EQ(ktest::board().console(), "while on\r\n");
    // The flush sends what the daemon has not passed over, whatever the switch says.
    printk("flushed");
    printk_flush();
    EXPECT_EQ(ktest::board().console(), "while on\r\nflushed\r\n");
  });
  EXPECT_EQ(r.tap, "while off\r\nwhile on\r\noff again\r\nflushed\r\n");
}

TEST(Printk, MessageEndingExactlyAtTheRingEnd) {
  std::string sent;
  auto r = ktest::run(
      [&] {
        // Makes the ring usable for write_pos(). The switch goes on before the root first waits,
        // so the daemon, which ranks lower, still sends this line.
        printk("begin");
        printk_rtos_on();
        sent += "begin\r\n";
        // With the four digits in front and the line end behind, each filling line takes 1004
        // bytes.
        const std::string line(998, 'a');
        int n = 0;
        // Fill up to 2000 bytes short of the end, letting the daemon keep up.
        while (MEMLOG_CORE_SIZE - write_pos() > 2000) {
          printk("%04d%s", n, line.c_str());
          // Adding 10000 and dropping the first digit pads to four places as "%04d" does: 7
          // becomes "10007" and then "0007".
          sent += std::to_string(10000 + n).substr(1) + line + "\r\n";
          // The daemon runs only while the root waits, so a short wait after every 16 lines keeps
          // it from falling far behind.
          if (++n % 16 == 0) dly_tsk(2);
        }
        // Two lines that end exactly at the ring's end.
        uint32_t left = MEMLOG_CORE_SIZE - write_pos();
        // Each text is two bytes shorter than its share, to leave room for the line end. With 1500
        // bytes left, both get 748 letters and fill 750 bytes; with 1501, the second gets one
        // letter more. At most 2000 bytes are left, so neither line reaches the length at which
        // printk cuts.
        const std::string a(left / 2 - 2, 'b'), b(left - left / 2 - 2, 'c');
        printk("%s", a.c_str());
        printk("%s", b.c_str());
        sent += a + "\r\n" + b + "\r\n";
        // After an exact fill the position stays at the ring's size; it goes back to the start
        // with the next print.
        EXPECT_EQ(write_pos(), MEMLOG_CORE_SIZE);
        printk("wrapped");
        sent += "wrapped\r\n";
        EXPECT_EQ(write_pos(), 9u);
        EXPECT_EQ(ring_text(0, 9), "wrapped\r\n");
        uint32_t w[4];
        EXPECT_EQ(printk_get_rtos_lmsg(1, w), 1);
        EXPECT_EQ(w[0], MEMLOG_CORE) << "the newest message begins at the ring's start";
        settle();
        // A line after the wrap has been drained shows that the daemon's own read position wrapped
        // as well.
        printk("after");
        sent += "after\r\n";
        settle();
      },
      60 * sim::NS_PER_S);
  EXPECT_EQ(r.console.size(), sent.size());
  // Compared as a bool, so a failure does not print two ring-sized strings.
  EXPECT_TRUE(r.console == sent) << "the daemon sends everything once, in order";
  EXPECT_TRUE(r.tap == sent);
}

TEST(Printk, LineFromAnInterruptHandlerReachesTheConsoleWithin500ms) {
  uint64_t printed_at = 0, seen_at = 0;
  ktest::run([&] {
    // Does the first print in the task, so that the log is already set up when the handler prints.
    printk("ready");
    printk_rtos_on();
    dly_tsk(123);  // the daemon is now in the middle of its time-out
    systest::in_isr([&] {
      printed_at = ktest::now_ms();
      EXPECT_EQ(printk("from the handler"), 18);
    });
    // Polls once a millisecond and gives up after two seconds, so a lost line fails the time limit
    // below instead of hanging the test.
    while (ktest::board().console().find("from the handler") == std::string::npos &&
           ktest::now_ms() < printed_at + 2000)
      dly_tsk(1);
    seen_at = ktest::now_ms();
  });
  // Zero would mean that the handler did not run, and the time difference would prove nothing.
  EXPECT_GT(printed_at, 0u);
  EXPECT_LE(seen_at - printed_at, 500u);
}

TEST(Printk, FiveThousandCharacterLineIsCutAndMarked) {
  auto r = ktest::run([] {
    const std::string huge(5000, 'x');
    // The text is cut to 1022 characters and the line end makes 1024. The raw print has no line
    // end to add and keeps 1023.
    EXPECT_EQ(printk("%s", huge.c_str()), 1024);
    EXPECT_EQ(printk_raw("%s", huge.c_str()), 1023);
    EXPECT_EQ(printk("next"), 6);
  });
  // The mark counts towards the limit: 1017 letters and the 5 characters of "[...]" make 1022.
  const std::string cut = std::string(1022 - 5, 'x') + "[...]";
  EXPECT_EQ(r.tap, cut + "\r\n" + std::string(1023 - 5, 'x') + "[...]" + "next\r\n");
}

TEST(Printk, FullLapIsCountedAndNeverLooksEmpty) {
  const uint32_t size = MEMLOG_CORE_SIZE;
  // The first total brings the write position back to exactly where it began, which must not be
  // taken for an empty ring; the second goes 5000 bytes beyond that.
  for (uint32_t total : {size, size + 5000}) {
    std::string all;
    uint32_t dropped = 0;
    auto r = ktest::run(
        [&] {
          printk("start");
          printk_rtos_on();
          all += "start\r\n";
          settle();
          // The daemon has caught up by now and the console is emptied, so what is counted and
          // compared below comes from the lap alone.
          ktest::board().clear_console();
          // The root outranks the daemon: nothing is sent while it prints.
          const uint32_t before = static_cast<uint32_t>(all.size());
          uint32_t n = 0;
          while (all.size() - before < total) {
            // A full line takes 1022 letters and two bytes of line end. The last one takes what
            // remains, for example 902 letters for 904 bytes, so that the sum meets total exactly.
            uint32_t len = std::min<uint32_t>(1022, total - (all.size() - before) - 2);
            std::string s(len, static_cast<char>('A' + n++ % 26));
            printk("%s", s.c_str());
            all += s + "\r\n";
          }
          // Read before the root waits, while the daemon has not yet sent anything of the lap.
          dropped = printk_get_dropped();
          settle();
        },
        30 * sim::NS_PER_S);
    const size_t printed = total;
    // The ring keeps one byte less than its size. A total of exactly the size therefore drops 1
    // byte, and 5000 more drops 5001.
    EXPECT_EQ(dropped, printed - (size - 1)) << total;
    ASSERT_EQ(r.console.size(), size - 1) << total;
    EXPECT_TRUE(r.console == all.substr(all.size() - (size - 1))) << "the newest text survives";
  }
}

TEST(Printk, RecentMessagesAreFoundBackInTheRing) {
  ktest::run([] {
    uint32_t w[4];
    EXPECT_EQ(printk_get_rtos_lmsg(3, w), -1) << "before the first print";
    printk("one");
    printk("two");
    printk("three");
    // Asking for two messages gives the start of the older of the two in the first word; the
    // second word is the write address, and the last two are the bounds of the ring.
    EXPECT_EQ(printk_get_rtos_lmsg(2, w), 2);
    EXPECT_EQ(w[0], MEMLOG_CORE + 5);  // "two" begins after "one\r\n"
    EXPECT_EQ(w[1], MEMLOG_CORE + 5 + 5 + 7);
    EXPECT_EQ(w[2], MEMLOG_CORE);
    EXPECT_EQ(w[3], MEMLOG_CORE + MEMLOG_CORE_SIZE);
    EXPECT_EQ(printk_get_rtos_lmsg(10, w), 3) << "stops at an unused entry";
    EXPECT_EQ(w[0], MEMLOG_CORE);
  });
}

// ---- the DSP log ----

// DSP addresses: a section base plus an offset plus 0x10000000 is the physical address.
constexpr uint32_t CODE_BASE = 0xB3600000, MDXF_BASE = 0xB3700000, MEMD_BASE = 0xB3800000;
// Equals CODE_BASE + 0x10000000 + 0x100, so the strings lie 0x100 into the code section.
constexpr uint32_t STRINGS = 0xC3600100;  // physical

// Writes a string with its terminator into DRAM, moves the cursor on to the next multiple of four
// and returns the physical address. "hello %d" needs 9 bytes and moves it by 12.
uint32_t put_string(uint32_t* cursor, const char* s) {
  const uint32_t at = *cursor;
  std::memcpy(dram_ptr(at), s, std::strlen(s) + 1);
  *cursor += static_cast<uint32_t>(std::strlen(s) + 1 + 3) & ~3u;
  return at;
}

// The DSP offset of a string written at a physical address, for a section base.
uint32_t dsp_off(uint32_t phys, uint32_t base) { return phys - 0x10000000 - base; }

TEST(DspLog, FormattingTable) {
  ktest::run([] {
    uint32_t cur = STRINGS;
    // The same string is also addressed from the other bases, which lie above it. From MDXF_BASE
    // its offset wraps to 0xFFF00100, and the 32-bit addition of the base wraps it back.
    const uint32_t hello = put_string(&cur, "hello %d");
    const uint32_t pct = put_string(&cur, "100%% %d");
    const uint32_t str = put_string(&cur, "name %s!");
    const uint32_t abc = put_string(&cur, "abc");
    const uint32_t six = put_string(&cur, "%d%d%d%d%d%d");
    const uint32_t wide = put_string(&cur, "[%08x|%-4d|%c|%5s]");
    const uint32_t nl = put_string(&cur, "line\n");
    // The second number of a record picks the tag and the base: 0 code, 2 mdxf, 1 and 5 memd. The
    // third is the thread plus one, with 0 for none. The expected texts also fix that "%%" uses up
    // an argument, that a sixth conversion prints 0, and that a zero format offset gives an empty
    // line.
    struct Case {
      dsp_lmsg rec;
      const char* expect;
    } cases[] = {
        {{7, 0, 0, {}, dsp_off(hello, CODE_BASE), {5}}, "[code::7] hello 5"},
        {{9, 2, 3, {}, dsp_off(hello, MDXF_BASE), {-3u}}, "[mdxf:th2:9] hello -3"},
        {{10, 1, 1, {}, dsp_off(hello, MEMD_BASE), {1}}, "[memd:th0:10] hello 1"},
        {{11, 5, 0, {}, dsp_off(hello, MEMD_BASE), {2}}, "[memd::11] hello 2"},
        {{12, 0, 0, {}, dsp_off(pct, CODE_BASE), {1, 2}}, "[code::12] 100% 2"},
        {{13, 0, 0, {}, dsp_off(str, CODE_BASE), {dsp_off(abc, CODE_BASE)}},
         "[code::13] name abc!"},
        {{14, 0, 0, {}, dsp_off(str, CODE_BASE), {0}}, "[code::14] name (null)!"},
        {{15, 0, 0, {}, dsp_off(six, CODE_BASE), {1, 2, 3, 4, 5}}, "[code::15] 123450"},
        {{16, 0, 0, {}, dsp_off(wide, CODE_BASE), {0xbeef, 7, 'Z', dsp_off(abc, CODE_BASE)}},
         "[code::16] [0000beef|7   |Z|  abc]"},
        {{17, 0, 0, {}, dsp_off(nl, CODE_BASE), {}}, "[code::17] line\n"},
        {{18, 0, 0, {}, 0, {}}, ""},
        {{19, 0, 0, {}, 0x40000000, {}}, "[code::19] ???"},  // not in DRAM
        {{20, 0, 0, {}, dsp_off(str, CODE_BASE), {0x40000000}}, "[code::20] name ?\?\?!"},
    };
    for (const Case& c : cases) {
      char out[PRINTK_LINE_SIZE];
      const int n = printk_format_dsp_lmsg(out, &c.rec, CODE_BASE, MDXF_BASE, MEMD_BASE);
      EXPECT_EQ(std::string(out), c.expect);
      EXPECT_EQ(n, static_cast<int>(std::strlen(c.expect)));
    }
    // Without a base for the section the format cannot be found.
    const dsp_lmsg rec{21, 2, 0, {}, 0x100, {}};
    char out[PRINTK_LINE_SIZE];
    printk_format_dsp_lmsg(out, &rec, CODE_BASE, 0, MEMD_BASE);
    EXPECT_STREQ(out, "[mdxf::21] ???");
  });
}

dsp_lmsg* dsp_slot(uint32_t i) { return dram_at<dsp_lmsg>(MEMLOG_DSP + i * 32); }

// Appends the record's sequence number and size to the string given at registration, so the test
// can check order and completeness in one comparison.
void hook_count(void* arg, const dsp_lmsg* rec, uint32_t size) {
  auto* seen = static_cast<std::string*>(arg);
  *seen += std::to_string(rec->seq) + "/" + std::to_string(size) + " ";
}

TEST(DspLog, DaemonTurnsRecordsIntoLines) {
  std::string hooked, drained;
  auto r = ktest::run([&] {
    systest::system_start();
    printk("first");  // sets the logs up
    uint32_t cur = STRINGS;
    const uint32_t fmt = put_string(&cur, "frame %u\n");
    printk_set_dsp_sections(CODE_BASE, MDXF_BASE, MEMD_BASE);
    EXPECT_EQ(printk_set_dsp_hook(hook_count, &hooked), 0);
    // There is room for one hook: a second registration fails, even with the same function and
    // argument.
    EXPECT_EQ(printk_set_dsp_hook(hook_count, &hooked), -1);
    printk_dsp_on();
    for (uint32_t i = 0; i < 3; ++i)
      *dsp_slot(i) = dsp_lmsg{i + 1, 0, 0, {}, dsp_off(fmt, CODE_BASE), {100 + i}};
    // The records were put straight into the ring without waking anyone, so the daemon has to find
    // them when its time-out ends.
    settle();
    // Records written while the DSP switch is off reach the hook but not the ring.
    printk_dsp_off();
    *dsp_slot(3) = dsp_lmsg{4, 0, 0, {}, dsp_off(fmt, CODE_BASE), {103}};
    settle();
    // Records the daemon has not read yet go to the drain function.
    *dsp_slot(4) = dsp_lmsg{5, 0, 0, {}, dsp_off(fmt, CODE_BASE), {104}};
    void* arg = nullptr;
    // Removing the hook first passes the unread record 5 to it, which is why it is in the hooked
    // text without a settle. The call also gives back the registered argument.
    EXPECT_EQ(printk_unset_dsp_hook(hook_count, &arg), 0);
    EXPECT_EQ(arg, &hooked);
    EXPECT_EQ(printk_unset_dsp_hook(hook_count, &arg), -1);
    uint32_t w[7];
    EXPECT_EQ(printk_get_dsp_lmsg(2, w), 2);
    // The second word is the newest record, in slot 4, and the first is the older of the two asked
    // for. The next two are the first and last slots of the 4096.
    EXPECT_EQ(w[1], MEMLOG_DSP + 4 * 32);
    EXPECT_EQ(w[0], MEMLOG_DSP + 3 * 32);
    EXPECT_EQ(w[2], MEMLOG_DSP);
    EXPECT_EQ(w[3], MEMLOG_DSP + 4095 * 32);
    EXPECT_EQ(w[4], CODE_BASE);
    EXPECT_EQ(w[6], MEMD_BASE);
  });
  EXPECT_EQ(hooked, "1/32 2/32 3/32 4/32 5/32 ");
  // Records 4 and 5 are missing here because the DSP switch was off when they were handled.
  EXPECT_EQ(r.tap, "first\r\n[code::1] frame 100\r\n[code::2] frame 101\r\n[code::3] frame 102\r\n");
}

// ---- task names ----

TEST(TaskNames, SlotsAndBounds) {
  ktest::run([] {
    tsk_name_init();
    EXPECT_STREQ(get_tsk_name(5), "?");
    EXPECT_STREQ(get_tsk_name(0), "?");
    // Id 0 stands for the calling task, here the root, both when setting and when reading a name.
    set_tsk_name(0, "root");
    EXPECT_STREQ(get_tsk_name(ktest::ROOT_ID), "root");
    EXPECT_STREQ(get_tsk_name(0), "root");
    // Ids outside the table are ignored; 96 is the last one that keeps a name. A null name leaves
    // the old one in place.
    set_tsk_name(97, "nope");
    set_tsk_name(-1, "nope");
    set_tsk_name(ktest::ROOT_ID, nullptr);
    EXPECT_STREQ(get_tsk_name(ktest::ROOT_ID), "root");
    EXPECT_STREQ(get_tsk_name(97), "?");
    const std::string long_name(200, 'n');
    set_tsk_name(96, long_name.c_str());
    // A name is cut to 127 characters, and the shorter one set next must leave nothing of it
    // behind.
    EXPECT_EQ(std::string(get_tsk_name(96)), long_name.substr(0, 127));
    set_tsk_name(96, "short");
    EXPECT_STREQ(get_tsk_name(96), "short");
    // The first print brings the daemon into being; the search below then finds it by its name.
    printk("start the daemon");
    ID daemon = 0;
    for (ID id = 2; id <= TCB_NUM && !daemon; ++id)
      if (std::string(get_tsk_name(id)) == "print_daemon_task") daemon = id;
    ASSERT_NE(daemon, 0);
    PRI pri = 0;
    EXPECT_EQ(get_pri(daemon, &pri), E_OK);
    EXPECT_EQ(pri, PRINT_DAEMON_PRI);
  });
}

}  // namespace
