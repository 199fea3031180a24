/*
 * Runs a test body on a temporary simulated board: the entry function receives only three
 * integers, so it finds the body in a file-level variable that run_on fills before power-on.
 */
#include "bootrun.h"

#include "arch/cpu.h"
#include "boot/console.h"
#include "boot/hal.h"

namespace bootrun {

namespace {
std::function<void()> g_body;
sim::Board* g_board = nullptr;

void entry(uint32_t, uint32_t, uint32_t) {
  g_body();
  sim::cpu().request_stop(sim::Stop::PowerOff);
  for (;;) arch_interrupt_point();
}
}  // namespace

// Valid only from run_on's prepare step until its power-off; outside that the pointer is null.
sim::Board& board() { return *g_board; }

Result run(std::function<void()> body, sim::ns_t limit, sim::BoardConfig cfg) {
  return run_on(nullptr, std::move(body), limit, std::move(cfg));
}

Result run_on(std::function<void(sim::Board&)> prepare, std::function<void()> body, sim::ns_t limit,
              sim::BoardConfig cfg) {
  g_body = std::move(body);
  sim::Board b(cfg);
  g_board = &b;
  if (prepare) prepare(b);
  b.power_on(entry);
  Result r{};
  r.stop = b.run_until(limit);
  r.at = b.now();
  r.console = b.console();
  r.halt = sim::cpu().halt_reason();
  b.power_off();
  // The board is a local of this call, so the pointer must not outlive it.
  g_board = nullptr;
  return r;
}

void start_with_timers() {
  arch_set_vector(ARCH_VEC_IRQ, boot::irq_dispatch);
  boot::vic_init();
  boot::uart_init();
  boot::timer_init();
}

}  // namespace bootrun
