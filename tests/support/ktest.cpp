/*
 * Runs a test body inside a kernel task on a simulated board. run() stores the body and powers on
 * a fresh board; the statically configured root task then calls the body and asks the simulator to
 * stop. Body and board pass through file-level globals, so runs must not overlap.
 */
#include "ktest.h"

#include <deque>
#include <memory>

#include "hwtimer.h"
#include "kernel_cfg.h"

namespace ktest {

namespace {

std::function<void()> g_body;
sim::Board* g_board = nullptr;

void root_task(VP_INT) {
  hwtimer_init();
  if (g_body) g_body();
  sim::cpu().request_stop(sim::Stop::PowerOff);
  ext_tsk();
}

alignas(8) uint8_t root_stack[STACK_SIZE];

}  // namespace

// Valid only while run() is executing; the pointer is null before and after.
sim::Board& board() { return *g_board; }

void set_body(std::function<void()> body) { g_body = std::move(body); }

void* stack() {
  // Stacks are never touched by the host; one area may serve every test task.
  static uint8_t area[STACK_SIZE];
  return area;
}

T_CTSK task(TASK_FP fn, PRI pri, VP_INT exinf, ATR atr) {
  return T_CTSK{static_cast<uint16_t>(atr), exinf, fn, static_cast<uint16_t>(pri), STACK_SIZE,
                stack()};
}

uint64_t now_ms() {
  SYSTIM t{};
  get_tim(&t);
  // utime is the high word: utime 1 and ltime 5 give 4294967301.
  return (uint64_t{t.utime} << 32) | t.ltime;
}

Result run(std::function<void()> body, sim::ns_t limit, const std::string& cmdline) {
  g_body = std::move(body);
  sim::BoardConfig cfg;
  cfg.cmdline = cmdline;
  sim::Board b(cfg);
  g_board = &b;
  b.power_on();
  // Braced initializers evaluate left to right, so b.now() is read after the run has ended.
  Result r{b.run_until(limit), b.now(), {}, {}};
  r.console = b.console();
  r.tap = b.log_tap();
  g_board = nullptr;
  return r;
}

}  // namespace ktest

// The kernel configuration of the test image.
namespace {
// TA_ACT has the kernel activate the root task at startup, without an act_tsk call.
const KCFG_TSK static_tasks[] = {
    {ktest::ROOT_ID, TA_ACT, ktest::ROOT_PRI, ktest::root_task, ktest::root_stack,
     sizeof ktest::root_stack, 0},
};
}  // namespace
const std::span<const KCFG_TSK> kcfg_static_tasks{static_tasks};
KCFG_NO_STATIC_OBJECTS;
kcfg_init_fn kcfg_init_routines[] = {KCFG_KERNEL_ROUTINES, nullptr};
