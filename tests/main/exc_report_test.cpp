// The exception reports: faults of firmware tasks end in a flushed report and a stopped board;
// the same faults in the board's own threads keep the host's behaviour; the register dump, the
// backtrace of a frame chain and the floating-point signal.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "exc.h"
#include "exc_report.h"
#include "ktest.h"
#include "systest.h"

namespace {

// Being volatile, the divisors are loaded at run time, so the compiler cannot work out the
// divisions beforehand; storing to sink keeps the results in use.
volatile int zero = 0;
volatile int sink;
volatile double fzero = 0.0;
// Read at the fault: a null the compiler sees lets it drop the store as undefined (at -O1 it did).
int* volatile null_int = nullptr;

// The faults themselves, which the undefined-behaviour sanitizer would otherwise stop first.
__attribute__((no_sanitize("undefined"))) void write_null() {
  *static_cast<volatile int*>(null_int) = 1;
}
__attribute__((no_sanitize("undefined"))) void divide_by_zero() { sink = 10 / zero; }
__attribute__((no_sanitize("undefined"))) double fp_divide_by_zero() { return 1.0 / fzero; }

// What the main task does before its subsystem steps.
void bring_up_handlers() {
  systest::system_start();
  fp_traps_init();
  // The position in the table is the exception number that the entry is registered for, so
  // reordering the table would attach handlers to the wrong exceptions.
  for (EXCNO n = 0; n < exc_report_handlers.size(); ++n) {
    const T_DEXC dexc{0, exc_report_handlers[n]};
    def_exc(n, &dexc);
  }
}

// Runs `fault` in a firmware task more urgent than the test's root task.
ktest::Result fault_in_task(void (*fault)()) {
  // The lambdas below capture nothing, so the fault reaches them through a variable with static
  // storage.
  static void (*f)() = nullptr;
  f = fault;
  return ktest::run([] {
    bring_up_handlers();
    printk("an earlier message");
    printk("and one more");
    // TA_ACT makes the task ready at creation, and being more urgent than the root task it runs,
    // and faults, before acre_tsk returns.
    T_CTSK t = ktest::task([](VP_INT) { f(); }, 10, 0, TA_ACT);
    acre_tsk(&t);
    // If the board went on after the fault, this line would follow the report and break the
    // comparisons of the whole console text.
    printk("never printed");
  });
}

// The report's lines after the banner: '#' stands for a hex digit, '?' for any character. The
// frame pointer is the host's: the backtrace may find frames or none.
const std::vector<std::string> DUMP_LINES = {
    "Oops: CPU Exception!",
    "pc : [<########>]    lr : [<########>]",
    "sp : ########  ip : ########  fp : ########",
    "r10: ########  r9 : ########  r8 : ########",
    "r7 : ########  r6 : ########  r5 : ########",
    "r4 : ########  r3 : ########  r2 : ########",
    "r1 : ########  r0 : ########",
    "Flags: ????",
    "IRQs on  FIQs on  Mode SVC_32",
    "backtrace (ARM/ACPS):",
};

// The lengths must agree first, so a register printed with seven or nine digits fails before any
// character is compared.
bool line_matches(const std::string& line, const std::string& pattern) {
  if (line.size() != pattern.size()) return false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char p = pattern[i], c = line[i];
    if (p == '?') continue;
    // A '#' takes 0-9 and a-f but not A-F, so the dump has to print lower-case hex; any other
    // pattern character must match exactly.
    if (p == '#' ? !std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(c) : p != c)
      return false;
  }
  return true;
}

// Splits at CR LF pairs and drops them: "a\r\nb\r\n" gives {"a", "b"} with no empty last entry,
// while an unterminated remainder becomes a line of its own.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t e; (e = text.find("\r\n", at)) != std::string::npos; at = e + 2)
    out.push_back(text.substr(at, e - at));
  if (at != text.size()) out.push_back(text.substr(at));
  return out;
}

// `text` is `head`, then the dump, then the backtrace's frames and its count line.
testing::AssertionResult is_report(const std::string& text, std::vector<std::string> head) {
  const std::vector<std::string> lines = lines_of(text);
  std::vector<std::string> want = head;
  want.insert(want.end(), DUMP_LINES.begin(), DUMP_LINES.end());
  // The index outlives the loop: after the fixed lines it stands at the first backtrace line, and
  // the frame count goes on from there.
  size_t i = 0;
  for (; i < want.size(); ++i)
    if (i >= lines.size() || !line_matches(lines[i], want[i]))
      return testing::AssertionFailure() << "line " << i << " should be '" << want[i] << "':\n"
                                         << text;
  size_t frames = 0;
  while (i < lines.size() && lines[i].rfind("[pc : 0x", 0) == 0) ++i, ++frames;
  // Exactly one line may be left, the count, and it must agree with the frames just counted.
  // Testing the size first also keeps lines[i] in range when the report is cut short.
  if (i + 1 != lines.size() ||
      lines[i] != "backtraced " + std::to_string(frames) + " stack frames")
    return testing::AssertionFailure() << "no backtrace count at the end:\n" << text;
  return testing::AssertionSuccess();
}

// The name becomes the suffix of the generated test's name, so it must be unique and hold only
// letters, digits and underscores.
struct FaultCase {
  const char* name;
  void (*fault)();
  const char* banner;
};

class FaultReport : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultReport, FlushedReportThenHalt) {
  const FaultCase& c = GetParam();
  auto r = fault_in_task(c.fault);
  EXPECT_EQ(r.stop, sim::Stop::Halted);
  // Every earlier message reached the UART with the report, although the output switch is off.
  EXPECT_TRUE(is_report(r.console, {"an earlier message", "and one more", c.banner}));
  EXPECT_EQ(r.console, r.tap);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultReport,
    testing::Values(FaultCase{"NullPointerWrite", write_null, "--- ARM ABORT EXCEPTION ---"},
                    FaultCase{"IntegerDivisionByZero", divide_by_zero, "--- DIV0 Trapped! ---"},
                    FaultCase{"UndefinedInstruction", [] { __builtin_trap(); },
                              "--- ARM UNDEFINED INSTRUCTION EXCEPTION ---"}),
    [](const testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

TEST(FaultReport, FloatingPointDivisionByZeroRaisesTheSignal) {
  // Comparing and storing the quotient makes the division happen; its value does not matter, since
  // the trap ends the run.
  auto r = fault_in_task([] { sink = static_cast<int>(fp_divide_by_zero() > 0); });
  EXPECT_EQ(r.stop, sim::Stop::Halted);
  // The whole text is compared, so this path must print its one banner and no register dump,
  // unlike the faults above.
  EXPECT_EQ(r.console,
            "an earlier message\r\nand one more\r\n--- SIGFPE (Divide by Zero) Trapped! ---\r\n");
}

TEST(FaultReport, FloatingPointTrapsAreOffUntilSet) {
  auto r = ktest::run([] {
    systest::system_start();
    // With the trap masked the division yields infinity, which is greater than 1e308.
    EXPECT_GT(fp_divide_by_zero(), 1e308);
    // The result is the setting from before the call: 0 here, although this call turns the trap
    // on. The next call has an empty mask, so it changes nothing and reads the bit back. The trap
    // is then cleared before dividing again.
    EXPECT_EQ(fp_ieee_status(FP_TRAP_ENABLE_MASK, FP_TRAP_DIVBYZERO), 0u);
    EXPECT_EQ(fp_ieee_status(0, 0), FP_TRAP_DIVBYZERO);
    fp_ieee_status(FP_TRAP_ENABLE_MASK, 0);
    EXPECT_GT(fp_divide_by_zero(), 1e308);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
}

// Only the trap is enabled, without bring_up_handlers and so without fp_traps_init. The fault then
// gets another banner, followed by the register dump.
TEST(FaultReport, FloatingPointTrapWithoutSignalHandler) {
  auto r = ktest::run([] {
    systest::system_start();
    fp_ieee_status(FP_TRAP_ENABLE_MASK, FP_TRAP_DIVBYZERO);
    sink = static_cast<int>(fp_divide_by_zero() > 0);
  });
  EXPECT_EQ(r.stop, sim::Stop::Halted);
  EXPECT_EQ(r.console.rfind("--- FP DIV0 Trapped! ---\r\nOops: CPU Exception!\r\n", 0), 0u)
      << r.console;
}

TEST(FaultReportDeathTest, BoardThreadsKeepTheHostBehaviour) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters once a process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The division comes after ktest::run has returned, so outside any firmware task, and must end
  // the process with the host's own signal.
  EXPECT_EXIT(
      {
        ktest::run([] { bring_up_handlers(); });
        divide_by_zero();
      },
      testing::KilledBySignal(SIGFPE), "");
  EXPECT_EXIT(
      {
        ktest::run([] { bring_up_handlers(); });
        write_null();
      },
      testing::KilledBySignal(SIGSEGV), "");
}

struct CauseCase {
  uint32_t cause;
  const char* name;
};

TEST(SigfpeHandler, CauseNames) {
  // The causes are matched as whole values, not bit by bit: 0xC000000 is Invalid Operation and
  // Divide by Zero together, and is reported as Unknown.
  const CauseCase cases[] = {{0x4000000, "Invalid Operation"}, {0x8000000, "Divide by Zero"},
                             {0x10000000, "Overflow"},         {0x20000000, "Underflow"},
                             {0x40000000, "Inexact Result"},   {0x2, "Unknown"},
                             {0xC000000, "Unknown"}};
  for (const CauseCase& c : cases) {
    static uint32_t cause;
    cause = c.cause;
    auto r = ktest::run([] { sigfpe_handler(CLIB_SIGFPE, cause); });
    EXPECT_EQ(r.stop, sim::Stop::Halted);
    EXPECT_EQ(r.console, std::string("--- SIGFPE (") + c.name + ") Trapped! ---\r\n");
  }
}

TEST(ExcDumpRegs, RegistersFlagsAndMode) {
  auto r = ktest::run([] {
    arch_exc_frame f{};
    // Gives each register a value that tells its number: r10 is 0xa0a0a0a0 + 10 = 0xa0a0a0aa. A
    // swapped pair in the dump would show; r11 is printed as fp and r12 as ip.
    for (uint32_t i = 0; i < 13; ++i) f.r[i] = 0x10101010u * i + i;
    f.sp = 0xC0001000;
    f.lr = 0xC0100024;
    f.pc = 0xC0100020;
    f.cpsr = 0xA0000000 | CPSR_I | 0x17;  // N, C; IRQ masked; abort mode
    exc_dump_regs(&f);
  });
  // A capital flag letter means set: the top digit 0xA is binary 1010, so N and C are set, Z and V
  // clear, giving "NzCv".
  EXPECT_EQ(r.tap,
            "Oops: CPU Exception!\r\n"
            "pc : [<c0100020>]    lr : [<c0100024>]\r\n"
            "sp : c0001000  ip : c0c0c0cc  fp : b0b0b0bb\r\n"
            "r10: a0a0a0aa  r9 : 90909099  r8 : 80808088\r\n"
            "r7 : 70707077  r6 : 60606066  r5 : 50505055\r\n"
            "r4 : 40404044  r3 : 30303033  r2 : 20202022\r\n"
            "r1 : 10101011  r0 : 00000000\r\n"
            "Flags: NzCv\r\n"
            "IRQs off  FIQs on  Mode ABT_32\r\n");
}

// Modes below 16 end in _26, the others in _32. A mode without a name prints as UK and its low
// four bits: 22 is 16 + 6, so UK6_32.
TEST(ExcDumpRegs, ModeNames) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "USER_26"}, {3, "SVC_26"},  {4, "UK4_26"},  {15, "UK15_26"}, {16, "USER_32"},
      {17, "FIQ_32"}, {18, "IRQ_32"}, {19, "SVC_32"}, {22, "UK6_32"},  {23, "ABT_32"},
      {26, "UK10_32"}, {27, "UND_32"}, {30, "UK14_32"}, {31, "SYS_32"}};
  static std::vector<uint32_t> modes;
  modes.clear();
  for (auto& c : cases) modes.push_back(c.first);
  auto r = ktest::run([] {
    for (uint32_t m : modes) {
      arch_exc_frame f{};
      f.cpsr = 0xF0000000 | CPSR_F | m;
      exc_dump_regs(&f);
    }
  });
  // Each search starts after the previous match, so the dumps must also come in the order of the
  // cases.
  size_t at = 0;
  for (auto& c : cases) {
    const std::string line = std::string("Flags: NZCV\r\nIRQs on  FIQs off  Mode ") + c.second + "\r\n";
    const size_t found = r.tap.find(line, at);
    ASSERT_NE(found, std::string::npos) << c.first;
    at = found + line.size();
  }
}

// A chain of frame records in DRAM: each record's four words below and at its frame pointer
// {next fp, sp, lr, pc}.
struct Chain {
  uint8_t* base;
  uint32_t phys;
  // Records lie 32 bytes apart and use 16 of them. Record 0 has its frame pointer at offset 64 and
  // its words at 52, 56, 60 and 64, so even the first stays inside the block.
  uint32_t fp_of(int i) const { return phys + 64 + 32 * i; }
  void frame(int i, uint32_t next) {
    auto* w = dram_at<uint32_t>(fp_of(i) - 12);
    w[0] = next;
    w[1] = 0x5000 + i;
    w[2] = 0x4000 + i;
    w[3] = 0x3000 + i;
  }
};

// The block comes from the kernel's heap pool, so callers run system_start first. The walk takes
// the board's 32-bit addresses, hence the conversion from the host pointer.
Chain make_chain() {
  VP blk = nullptr;
  get_mpl(HEAP_MPLID, 4096, &blk);
  return Chain{static_cast<uint8_t*>(blk), dram_phys(blk)};
}

// The width pads with spaces, not zeros: 0x3000 prints as "0x    3000". The line shows the
// record's words in reverse, pc first and next fp last.
std::string frame_line(int i, uint32_t next) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "[pc : 0x%8x] <lr : 0x%8x> <sp : 0x%8x> <fp : 0x%8x>\r\n",
                0x3000 + i, 0x4000 + i, 0x5000 + i, next);
  return buf;
}

TEST(Backtrace, FollowsAnIncreasingChain) {
  static uint32_t fp0, fp1, fp2;
  auto r = ktest::run([] {
    systest::system_start();
    Chain c = make_chain();
    c.frame(0, c.fp_of(1));
    c.frame(1, c.fp_of(2));
    // A next pointer of 0 ends the chain, but the record holding it is still printed and counted,
    // which makes three frames.
    c.frame(2, 0);
    fp0 = c.fp_of(0);
    fp1 = c.fp_of(1);
    fp2 = c.fp_of(2);
    backtrace(fp0, CPSR_MODE_SVC);
  });
  EXPECT_EQ(r.tap, "backtrace (ARM/ACPS):\r\n" + frame_line(0, fp1) + frame_line(1, fp2) +
                       frame_line(2, 0) + "backtraced 3 stack frames\r\n");
}

TEST(Backtrace, StopsAtACorruptChain) {
  static std::string expected;
  auto r = ktest::run([] {
    systest::system_start();
    Chain c = make_chain();
    expected.clear();
    // A frame that points back at itself: one frame, then the walk ends.
    c.frame(0, c.fp_of(0));
    backtrace(c.fp_of(0), 0x13);
    expected += "backtrace (ARM/ACPS):\r\n" + frame_line(0, c.fp_of(0)) + "backtraced 1 stack frames\r\n";
    // A frame pointing below itself.
    c.frame(3, c.fp_of(1));
    // Record 3 is printed, but its link to the lower record 1 is not followed: a walk that only
    // moves upwards cannot loop.
    backtrace(c.fp_of(3), 0x13);
    expected += "backtrace (ARM/ACPS):\r\n" + frame_line(3, c.fp_of(1)) + "backtraced 1 stack frames\r\n";
    // A frame pointer outside memory, a misaligned one, none at all.
    backtrace(0x00001000, 0x13);
    backtrace(c.fp_of(0) + 2, 0x13);
    // This address is a multiple of four, so it has to be refused for its range, not its
    // alignment.
    backtrace(0xFFFFFFFC, 0x13);
    backtrace(0, 0x13);
    for (int i = 0; i < 4; ++i) expected += "backtrace (ARM/ACPS):\r\nbacktraced 0 stack frames\r\n";
    // Thumb state.
    backtrace(c.fp_of(0), 0x33);
    // 0x33 is the SVC mode 0x13 with the Thumb bit 0x20 added. The frame pointer is a readable
    // one, so the refusal comes from the state alone.
    expected += "backtrace (THUMB/ACPS): not supported!\r\n";
  });
  EXPECT_EQ(r.tap, expected);
}

TEST(Backtrace, DepthIsBounded) {
  auto r = ktest::run([] {
    systest::system_start();
    Chain c = make_chain();
    // A hundred records need 64 + 32 * 99 + 4 = 3236 bytes, which fit the 4096-byte block. The
    // chain is valid well past the limit, so only the depth bound can stop the walk.
    for (int i = 0; i < 100; ++i) c.frame(i, c.fp_of(i + 1));
    backtrace(c.fp_of(0), 0x13);
  });
  EXPECT_NE(r.tap.find("backtraced 32 stack frames\r\n"), std::string::npos);
  // Frames 0 to 31 are printed, so pc 0x3020, that of record 32, must be absent. The first 20
  // characters reach just past the pc, which leaves the unmatched next pointer out of the search.
  EXPECT_EQ(r.tap.find(frame_line(32, 0).substr(0, 20)), std::string::npos);
}

// Of the handlers called directly in these tests, this one alone returns to its caller, so the
// later message appears and the board powers off normally.
TEST(ExceptionHandlers, ResetPrintsItsBannerAndReturns) {
  auto r = ktest::run([] {
    exc_report_handlers[EXC_RESET]();
    printk("still running");
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  EXPECT_EQ(r.tap, "--- ARM RESET EXCEPTION ---\r\nstill running\r\n");
}

TEST(ExceptionHandlers, EachKindHasItsBanner) {
  const std::pair<EXCNO, const char*> cases[] = {
      {EXC_UNDEF, "--- ARM UNDEFINED INSTRUCTION EXCEPTION ---"},
      {EXC_SWI, "--- ARM SWI EXCEPTION ---"},
      {EXC_PABT, "--- ARM PREFETCH EXCEPTION ---"},
      {EXC_DABT, "--- ARM ABORT EXCEPTION ---"},
      {EXC_RESERVED, "--- ARM RESERVED EXCEPTION ---"},
  };
  // Each of these handlers halts the board, so every case needs a run of its own.
  for (auto& c : cases) {
    static EXCNO n;
    n = c.first;
    auto r = ktest::run([] { exc_report_handlers[n](); });
    EXPECT_EQ(r.stop, sim::Stop::Halted);
    // Only the start of the console is compared, because the register values after it are not
    // fixed.
    EXPECT_EQ(r.console.rfind(std::string(c.second) + "\r\nOops: CPU Exception!\r\n", 0), 0u)
        << r.console;
  }
}

}  // namespace
