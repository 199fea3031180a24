// The DMA engine at 0x60005000 (line 15), five channels. Per channel c: control 0x300 + 16c
// (bit 31 enable, bit 30 descriptor mode; for a single transfer bits 21..0 the byte count and
// bits 29..22 attributes), source 0x304 + 16c, destination 0x308 + 16c, status 0x30c + 16c;
// descriptor address 0x380 + 4c; interrupt status 0x3f0 (bit c). Writing a channel's status word
// acknowledges its interrupt; line 15 stays high while any channel's interrupt is pending.
//
// A descriptor (24 bytes in DRAM, little-endian): source, destination, next descriptor, address
// of its status word (0: none), byte count, control (bit 24: the chain stops after this one). The
// engine writes bit 27 (finished) into a descriptor's status word, and bit 28 as well at the end
// of the chain; the channel status reads 0x08400000 after each descriptor, 0x18400000 at the end
// of a chain, 0x00400000 after a single transfer, and 0x00000001 after an error. The engine copies
// within DRAM only: an address range outside the DRAM window is refused with the error status.
#pragma once
#include <cstdint>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/sched.h"

namespace sim {

class Intc;
class DmaEndpoint;

class Dma : public Model {
 public:
  static constexpr uint32_t BASE = DMA_BASE;
  static constexpr unsigned LINE = DMA_IRQ;
  static constexpr unsigned CHANNELS = 5;
  enum : uint32_t { CTL = 0x300, SRC = 0x304, DST = 0x308, STATUS = 0x30c, DESC = 0x380,
                    INT_STATUS = 0x3f0 };
  enum : uint32_t { CTL_ENABLE = 1u << 31, CTL_DESC = 1u << 30, COUNT_MASK = 0x003fffff,
                    DESC_STOP = 1u << 24 };
  enum : uint32_t { ST_DONE = 0x00400000, ST_DESC_DONE = 0x08400000, ST_CHAIN_DONE = 0x18400000,
                    ST_ERROR = 0x00000001 };
  // A descriptor's status word: done (bit 22, as the channel's status says it), finished with
  // this descriptor (bit 27) and the chain stopped there (bit 28).
  enum : uint32_t { DS_DONE = 1u << 22, DS_FINISHED = 1u << 27, DS_STOPPED = 1u << 28 };
  // Engine time: a set-up per block plus the bytes moved.
  static constexpr ns_t SETUP_NS = 500;
  static constexpr ns_t NS_PER_BYTE = 2;

  explicit Dma(Intc& intc);
  ~Dma() override;
  const char* name() const override { return "dma"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  uint32_t int_status() const { return pending_; }
  uint64_t blocks(unsigned c) const { return chan_[c].blocks; }
  uint64_t errors() const { return errors_; }
  bool busy(unsigned c) const { return chan_[c].ev.scheduled(); }
  // A peripheral FIFO at `addr` that transfers may name as their source or destination (one
  // per address: attaching again replaces it).
  void attach(uint32_t addr, DmaEndpoint* ep);

 private:
  struct Channel {
    uint32_t ctl = 0x38000000, src = 0, dst = 0, status = 0, desc = 0;
    // The descriptor being worked on (chain mode).
    uint32_t cur = 0;
    uint64_t blocks = 0;
    uint32_t waits = 0;
    // The descriptor's data went to a peripheral that takes it in over time: its next, status
    // and control words as loaded, kept until the peripheral has taken the last byte.
    bool moved = false;
    uint32_t moved_next = 0, moved_status = 0, moved_ctl = 0;
    Event ev;
    unsigned index = 0;
    Dma* self = nullptr;
  };
  static void fire(Event* e);
  void start(Channel& c);
  void complete(Channel& c, uint32_t status);
  bool copy(uint32_t src, uint32_t dst, uint32_t count);
  void update_line();

  Intc& intc_;
  Channel chan_[CHANNELS];
  uint32_t pending_ = 0;
  uint64_t errors_ = 0;
  DmaEndpoint* fifo_at(uint32_t addr) const;
  static constexpr unsigned MAX_FIFOS = 6;
  uint32_t fifo_addr_[MAX_FIFOS] = {};
  DmaEndpoint* fifo_[MAX_FIFOS] = {};
};

}  // namespace sim
