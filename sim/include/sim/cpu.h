// The board side of the processor: power-on, run control from the host, the IRQ line from the
// interrupt controller, and the baton that lets exactly one firmware context run at a time.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "arch/cpu.h"
#include "sim/sched.h"

namespace sim {

enum class Stop {
  None,
  TimeReached,  // the run reached the time it was given
  PowerOff,     // the board was switched off (scenario or firmware)
  Reset,        // a chip reset was requested (watchdog, firmware restart)
  Halted,       // the processor stopped for good (halt routine, crash paths)
  Stalled,      // nothing left that could ever make time advance
};
const char* stop_name(Stop s);

class Cpu {
 public:
  // Time charged for one register access and for one interrupt entry.
  static constexpr ns_t REG_ACCESS_NS = 50;
  static constexpr ns_t IRQ_ENTRY_NS = 200;
  // Time of one pass of a count-down delay loop (a decrement and a branch).
  static constexpr ns_t SPIN_COUNT_NS = 10;

  // Creates the first firmware context, which enters the image at entry(r0, r1, r2) with IRQ
  // and FIQ masked. It starts running at the next run_until.
  void power_on(arch_reset_entry_t entry, uint32_t r0, uint32_t r1, uint32_t r2);
  // Lets the firmware run until simulated time `t` or an earlier stop; returns why it stopped.
  // Called by the host thread that drives the board.
  Stop run_until(ns_t t);
  // Asks the firmware to stop at its next interrupt point (from a model or an event).
  void request_stop(Stop why);
  // Ends every firmware context (their stacks are abandoned) and forgets the vectors.
  void shutdown();

  // The interrupt controller's output.
  void set_irq(bool asserted);
  bool irq() const;

  // Pace simulated time to the wall clock (the interactive console).
  void set_realtime(bool on);
  // Wall-clock seconds after which a context that reaches no interrupt point, or simulated time
  // that stops advancing, stops the program with a report (60 by default).
  void set_watchdog_seconds(unsigned s);

  bool halted() const;
  // Why the processor halted, when the program said so ("" otherwise).
  const std::string& halt_reason() const;
  // An image the board can enter at `addr` when a program jumps there (the boot chain); none by
  // default. Kept across power cycles.
  void place_image(uint32_t addr, arch_reset_entry_t entry);
  // The host entry of a boot program: a jump to an address whose memory begins with a
  // host-image record of this program number enters it (arch/hostimg.h). Kept across power
  // cycles.
  void place_program(uint32_t program, arch_reset_entry_t entry);
  // The jumps taken since power-on: the address and the three argument registers of each.
  struct Jump { uint32_t entry, r0, r1, r2; };
  const std::vector<Jump>& jumps() const;
  uint64_t context_switches() const;
  uint64_t irqs_taken() const;
  unsigned live_contexts() const;
  // The baton's own record: the most firmware contexts ever seen running at once (must be 1).
  unsigned max_concurrent() const;
  // The firmware contexts' threads share one host CPU; a model's own thread that a firmware
  // context starts (and so would share it too) calls this first to run on any CPU instead.
  void free_host_thread();
};

Cpu& cpu();

}  // namespace sim

// The entry of the program whose host-image record is at `record` (the board logs that it is
// entered), or null with the reason in `why`.
arch_reset_entry_t sim_program_entry(const uint8_t* record, char* why, size_t why_size);

namespace sim {

}  // namespace sim
