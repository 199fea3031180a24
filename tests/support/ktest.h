// Kernel tests run on the simulated board under a kernel configuration of their own: one static
// task, the test's root task (priority ROOT_PRI), which starts the 1 ms tick and runs the test
// body; when the body returns the board is switched off.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "kernel.h"
#include "sim/board.h"

namespace ktest {

inline constexpr PRI ROOT_PRI = 50;
inline constexpr ID ROOT_ID = 1;

struct Result {
  sim::Stop stop;
  sim::ns_t at;
  std::string console;  // what the firmware wrote to the console UART
  std::string tap;      // what the board's log tap saw of the core log
};

// Boots a board whose root task runs `body`, and runs it until the body has returned (the
// board then powers off) or `limit` of simulated time has passed.
Result run(std::function<void()> body, sim::ns_t limit = 60 * sim::NS_PER_S,
           const std::string& cmdline = sim::DEFAULT_CMDLINE);

// Sets the body the root task runs on a board booted by other means (the supervisor's boots of
// this image); run() sets it too.
void set_body(std::function<void()> body);

// The board of the running test (valid inside run).
sim::Board& board();

// A stack area for a task the test creates (the kernel keeps it as accounting only).
void* stack();
inline constexpr size_t STACK_SIZE = 1024;

// A task packet for `fn` at `pri`, with `exinf`.
T_CTSK task(TASK_FP fn, PRI pri, VP_INT exinf = 0, ATR atr = TA_HLNG);

// A log of events that tasks append to, compared as one string.
struct Trace {
  std::string text;
  void add(const std::string& s) {
    if (!text.empty()) text += ' ';
    text += s;
  }
};

// The current tick count (milliseconds since the kernel start).
uint64_t now_ms();

}  // namespace ktest
