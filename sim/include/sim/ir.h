// The infrared receiver at 0x70006000 (line 22). It measures the time between the edges of the
// demodulated remote signal in counts of its clock (27 MHz / 0x800, one count about 75.9 us;
// at most 0xFFFF) into a FIFO of FIFO_DEPTH widths:
//
//   +0x00 control/status: write 0x4000 resets (the FIFO and the overflow bit are cleared and the
//         receiver stops); bit 0x2000 runs it (widths are measured), and with 0x184 set as well
//         it interrupts; bit 3 reads 1 after a width came into a full FIFO (the width is lost); a
//         write with bit 12 re-arms the interrupt and clears bit 3.
//   +0x04 the number of widths in the FIFO.
//   +0x08 the FIFO: each read takes the oldest width (0 when empty).
//
// The receiver raises line 22 (high level) when the FIFO holds THRESHOLD widths or when widths
// wait and the signal has been idle for IDLE_NS; the line stays high until the interrupt is
// re-armed. The first width of a train is the idle time before it (the space since the previous
// edge, or since the receiver started).
//
// A train is a list of mark and space durations in microseconds, beginning with a mark
// (sim/ir_encode.h makes them); trains sent while one is on the air follow it. Scenario event:
//   <time> ir <nec|aeha|sirc|rc5> <code> [repeat <n>]
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/sched.h"

namespace sim {

class Intc;

class IrReceiver : public Model {
 public:
  static constexpr uint32_t BASE = IR_BASE;
  static constexpr unsigned LINE = IR_IRQ;
  static constexpr unsigned FIFO_DEPTH = 64;
  static constexpr unsigned THRESHOLD = 48;
  static constexpr ns_t IDLE_NS = 8 * NS_PER_MS;
  static constexpr uint32_t CLOCK_HZ = 27000000 / 0x800;
  enum : uint32_t { CTRL = 0x00, COUNT = 0x04, DATA = 0x08 };
  enum : uint32_t { ST_OVERFLOW = 1u << 3, CTL_REARM = 1u << 12, CTL_RESET = 0x4000,
                    CTL_ENABLE = 0x2000, CTL_RUN = 0x2184 };

  explicit IrReceiver(Intc& intc);
  ~IrReceiver() override;
  const char* name() const override { return "ir"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // Puts a train on the air from now (or after the trains still on the air).
  void send(const std::vector<uint32_t>& durations_us);
  // Keeps the air quiet for `us` after what is on it now (the space between repeated frames).
  void pause(uint64_t us);
  // A duration in receiver counts.
  static uint32_t counts(uint64_t us);
  bool running() const { return (ctrl_ & CTL_ENABLE) != 0; }
  bool interrupting() const { return (ctrl_ & CTL_RUN) == CTL_RUN; }
  bool overflowed() const { return overflow_; }
  size_t fifo_size() const { return fifo_.size(); }
  uint64_t widths_lost() const { return lost_; }
  bool on_air() const { return !edges_.empty(); }

 private:
  struct Edge {
    ns_t at;
    uint64_t width_ns;
  };
  static void fire_edge(Event* e);
  static void fire_idle(Event* e);
  void push(uint64_t width_ns);
  void update_line();

  Intc& intc_;
  Event edge_ev_, idle_ev_;
  std::deque<Edge> edges_;
  std::deque<uint16_t> fifo_;
  uint32_t ctrl_ = 0;
  bool overflow_ = false, pending_ = false, armed_ = false;
  ns_t last_edge_ = 0;   // the last edge the receiver saw (or its start)
  ns_t air_end_ = 0;     // when the last train on the air ends
  uint64_t lost_ = 0;
};

}  // namespace sim
