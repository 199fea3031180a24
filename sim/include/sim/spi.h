// The SPI master at 0x70002000 with eight chip selects and a 16-frame transmit FIFO. Registers:
// +0x00 frame control (bits 9..8 transfer mode: 0 transmit and receive, 1 transmit only, 2 receive
// only), +0x04 frames to receive minus 1, +0x08 enable, +0x0c Microwire control, +0x10 slave
// enable, +0x14 clock divider, +0x18/+0x1c FIFO thresholds, +0x20/+0x24 FIFO levels, +0x28 status
// (bit 0 busy, bit 1 transmit FIFO not full, bit 3 receive FIFO not empty), +0x2c interrupt mask,
// +0x30 interrupt status (bit 1 transmit overflow), +0x48 interrupt clear (read), +0x60 data.
//
// Frames leave the FIFO the moment a slave is selected; each goes to the selected slaves and is
// logged with its virtual time and the frame it went out in: the format (+0x00 bits 5..4:
// 0 Motorola SPI, 1 TI synchronous serial, 2 National Microwire), the clock polarity and phase
// (bits 7 and 6), the data size (bits 3..0, frames of code + 1 bits, the frame cut to them) and,
// for Microwire, the control word (+0x0c). A receive-only transfer clocks frames in only from a
// selected slave that is there: a missing device never answers. The controller can be made to
// stick busy.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/sched.h"

namespace sim {

class SpiSlave {
 public:
  virtual ~SpiSlave() = default;
  // One frame clocked out to the device; returns the frame it clocks back.
  virtual uint16_t frame(uint16_t out, ns_t when) = 0;
  virtual void select(bool) {}
};

// A test device that answers each frame with the one it was sent (a wire from data out to data
// in), or with the next of the answers it was given while it has some.
class SpiLoopback : public SpiSlave {
 public:
  uint16_t frame(uint16_t out, ns_t) override {
    if (answers.empty()) return out;
    uint16_t a = answers.front();
    answers.pop_front();
    return a;
  }
  std::deque<uint16_t> answers;
};

class Spi : public Model {
 public:
  static constexpr uint32_t BASE = SPI_BASE;
  static constexpr unsigned FIFO = 16, SLAVES = 8;
  enum : uint32_t {
    CTRLR0 = 0x00, CTRLR1 = 0x04, SSIENR = 0x08, MWCR = 0x0c, SER = 0x10, BAUDR = 0x14,
    TXFTLR = 0x18, RXFTLR = 0x1c, TXFLR = 0x20, RXFLR = 0x24, SR = 0x28, IMR = 0x2c, ISR = 0x30,
    ICR = 0x48, DR = 0x60,
  };
  const char* name() const override { return "spi"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  void attach(unsigned cs, SpiSlave* s) { slaves_.at(cs) = s; }
  void stick_busy(bool on) { stuck_ = on; }

  struct Frame {
    unsigned slave;
    uint16_t word;
    ns_t when;
    uint8_t format = 0, polarity = 0, phase = 0, bits = 0;
    uint8_t microwire = 0;  // +0x0c in a Microwire frame
  };
  // One selection of a slave: frames already waiting in the FIFO when it was selected, and frames
  // written while it was.
  struct Burst { unsigned slave; unsigned queued_at_select; unsigned written_while_selected; };
  const std::vector<Frame>& log() const { return log_; }
  const std::vector<Burst>& bursts() const { return bursts_; }
  void clear_log() { log_.clear(); bursts_.clear(); }
  uint32_t divider() const { return baudr_; }
  uint32_t frame_control() const { return ctrl0_; }

 private:
  void drain();
  std::array<SpiSlave*, SLAVES> slaves_{};
  std::deque<uint16_t> tx_, rx_;
  std::vector<Frame> log_;
  std::vector<Burst> bursts_;
  uint32_t ctrl0_ = 0, ctrl1_ = 0, en_ = 0, mwcr_ = 0, ser_ = 0, baudr_ = 0, txftlr_ = 0,
           rxftlr_ = 0, imr_ = 0, isr_ = 0;
  bool stuck_ = false;
};

}  // namespace sim
