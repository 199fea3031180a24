// The data FIFO's side of a DMA transfer.
#pragma once
#include <cstdint>

namespace sim {

class DmaEndpoint {
 public:
  virtual ~DmaEndpoint() = default;
  // The engine takes `n` bytes out of the FIFO (a read) or puts them in (a program).
  virtual bool pull(uint8_t* dst, uint32_t n) = 0;
  virtual bool push(const uint8_t* src, uint32_t n) = 0;
  // Whether the peripheral has armed its side yet (the engine waits for it), for a block of
  // `n` bytes.
  virtual bool ready() const = 0;
  virtual bool ready_for(uint32_t) const { return ready(); }
  // How long, in ns, until a block of `n` bytes can be moved (0: now). A peripheral that knows
  // when its data will be there says so; the others are asked again a little later.
  virtual uint64_t ready_in(uint32_t n) const { return ready_for(n) ? 0 : 500; }
  // After a push: how long, in ns, until its last byte has gone into the peripheral's own FIFO,
  // which is when the engine is done with the block (0: at once). A peripheral that takes a whole
  // block into its model at once but drains a small FIFO in time says when that FIFO took it.
  virtual uint64_t taken_in() const { return 0; }
};

}  // namespace sim
