// A static task that cannot be created stops the start-up: interrupts masked, the panic text
// handed to the halt routine, nothing printed.
#include <gtest/gtest.h>

#include "kernel_cfg.h"
#include "sim/board.h"

namespace {
void never(VP_INT) {}
alignas(8) uint8_t stack1[0x200];

// The first static task is fine; the second has no stack.
const KCFG_TSK static_tasks[] = {
    {1, TA_ACT, 32, never, stack1, sizeof stack1, 0},
    {2, TA_ACT, 32, never, nullptr, 0, 0},
};
}  // namespace

const std::span<const KCFG_TSK> kcfg_static_tasks{static_tasks};
KCFG_NO_STATIC_OBJECTS;
kcfg_init_fn kcfg_init_routines[] = {kernel_tables_init, kcfg_create_tasks, nullptr};

TEST(StartupFailure, HaltsWithThePanicTextUnprinted) {
  sim::Board board;
  board.power_on();
  EXPECT_EQ(board.run_until(sim::NS_PER_S), sim::Stop::Halted);
  ASSERT_NE(kernel_halt_message, nullptr);
  EXPECT_STREQ(kernel_halt_message, "\r\nPANIC: initial task creation error %l\r\n");
  EXPECT_EQ(board.console().find("PANIC"), std::string::npos);
  EXPECT_EQ(board.console().find("init_task"), std::string::npos) << "no task ever ran";
}
