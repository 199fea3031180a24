// Host faults of a firmware context enter the CPU's exception vectors; the board's own threads
// keep the host's behaviour.
#include <gtest/gtest.h>

#include <cfenv>
#include <csignal>
#include <string>

#include "arch/cpu.h"
#include "ktest.h"

namespace {

std::string taken;
arch_exc_frame frame;

void record_and_halt(const char* what) {
  taken = what;
  frame = *arch_exception_frame();
  arch_halt();
}

void install() {
  taken.clear();
  arch_set_vector(ARCH_VEC_DABT, [] { record_and_halt("data abort"); });
  arch_set_vector(ARCH_VEC_UNDEF, [] { record_and_halt("undefined"); });
  arch_set_vector(ARCH_TRAP_DIV0, [] { record_and_halt("div0"); });
  arch_set_vector(ARCH_TRAP_FP, [] {
    record_and_halt(arch_fp_trap_cause() == 0x8000000 ? "fp div0" : "fp other");
  });
}

volatile int zero = 0;
volatile double fzero = 0.0;
// Read at the fault: a null the compiler sees lets it drop the store as undefined (at -O1 it did).
int* volatile null_int = nullptr;

// The faults themselves, which the undefined-behaviour sanitizer would otherwise stop first.
__attribute__((no_sanitize("undefined"))) void write_null() {
  *static_cast<volatile int*>(null_int) = 1;
}
volatile int sink;
__attribute__((no_sanitize("undefined"))) void divide_by_zero() { sink = 10 / zero; }

TEST(Exceptions, NullPointerWriteIsADataAbort) {
  auto r = ktest::run([] {
    install();
    write_null();
    taken = "resumed";
  });
  EXPECT_EQ(r.stop, sim::Stop::Halted);
  EXPECT_EQ(taken, "data abort");
  // The frame keeps the interrupted task's status word: supervisor mode, IRQ enabled.
  EXPECT_EQ(frame.cpsr & 0x1f, CPSR_MODE_SVC);
  EXPECT_FALSE(frame.cpsr & CPSR_I);
}

TEST(Exceptions, IntegerDivisionByZeroIsTrapped) {
  auto r = ktest::run([] {
    install();
    divide_by_zero();
  });
  EXPECT_EQ(r.stop, sim::Stop::Halted);
  EXPECT_EQ(taken, "div0");
}

TEST(Exceptions, FloatingPointTrapOnlyWhenEnabled) {
  auto r = ktest::run([] {
    install();
    volatile double inf = 1.0 / fzero;  // traps off: infinity, no exception
    EXPECT_TRUE(inf > 1e308);
    arch_fp_traps_enable(0x8000000);
    volatile double y = 1.0 / fzero;
    (void)y;
  });
  EXPECT_EQ(r.stop, sim::Stop::Halted);
  EXPECT_EQ(taken, "fp div0");
  // The board's own thread never had the trap enabled.
  volatile double z = 1.0 / fzero;
  EXPECT_TRUE(z > 1e308);
}

TEST(ExceptionsDeathTest, BoardThreadsKeepTheHostBehaviour) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ktest::run([] { install(); });
        divide_by_zero();  // on the test's own thread: a plain host crash
      },
      testing::KilledBySignal(SIGFPE), "");
}

}  // namespace
