// The board's debug port at 0x7FFE0000: a simulation-only block through which the firmware's
// print path hands every piece of text it appends to its core log ring, so that the board can tap
// the log whatever the console's output switch says. The firmware writes the physical address of
// the text to ADDR and its length to LEN; the write to LEN copies the bytes out of DRAM to the
// tap.
#pragma once
#include <cstdint>
#include <functional>

#include "arch/memmap.h"
#include "sim/bus.h"

namespace sim {

class DebugPort : public Model {
 public:
  static constexpr uint32_t BASE = DBGPORT_BASE;
  enum : uint32_t { ADDR = 0x00, LEN = 0x04 };

  const char* name() const override { return "dbgport"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  using Sink = std::function<void(const char* data, size_t len)>;
  void set_sink(Sink s) { sink_ = std::move(s); }
  uint64_t bytes_tapped() const { return tapped_; }
  // Copies refused because they did not lie wholly in DRAM.
  unsigned refused() const { return refused_; }

 private:
  Sink sink_;
  uint32_t addr_ = 0;
  uint64_t tapped_ = 0;
  unsigned refused_ = 0;
};

}  // namespace sim
