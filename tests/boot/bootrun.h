// Runs a piece of a boot program on the simulated board without the kernel: the board powers on
// into `body` on one firmware context with IRQ and FIQ masked and no vectors; when the body
// returns the board is switched off. The body may reach the board's models (it is a test).
#pragma once
#include <functional>
#include <string>

#include "sim/board.h"

namespace bootrun {

struct Result {
  sim::Stop stop;
  sim::ns_t at;         // simulated time when the run stopped
  std::string console;  // what the program wrote to the console UART
  std::string halt;     // the halt's reason, when the program halted with one
};

Result run(std::function<void()> body, sim::ns_t limit = 10 * sim::NS_PER_S,
           sim::BoardConfig cfg = {});
// The same with `prepare` called on the board before it powers on (media to fit).
Result run_on(std::function<void(sim::Board&)> prepare, std::function<void()> body,
              sim::ns_t limit = 10 * sim::NS_PER_S, sim::BoardConfig cfg = {});

// The board of the running body.
sim::Board& board();

// The usual start of a boot loader that takes interrupts: the interrupt controller, the console,
// the timers and the IRQ vector on the boot dispatch.
void start_with_timers();

}  // namespace bootrun
