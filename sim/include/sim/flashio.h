// The flash I/O controller at 0x60001000: the block through which the NAND flash and the two SD
// slots share the chip's flash I/O pins. This model is the controller's pin multiplexer and its
// register file:
// - register +0x080 bits 28-29 route the pins: 00 to the NAND flash, 11 to the SD host, 01 and
//   10 to nothing on this board;
// - register +0x000 bit 0 picks SD slot 1 over slot 0 while the pins go to the SD host.
// The NAND and SD models ask it on every access whether the pins are theirs (claim): an access on
// the wrong route is what a request made without the storage-controller lock looks like, and it
// is logged and counted. The other registers are plain storage; the NAND controller model serves
// them through on_write and set(). Interrupt lines 16 (command done) and 17 (DMA done) are raised
// by whoever completes a request, through raise().
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "arch/memmap.h"
#include "sim/bus.h"

namespace sim {

class Intc;

class FlashIo : public Model {
 public:
  static constexpr uint32_t BASE = FIO_BASE;
  static constexpr unsigned LINE_CMD = FIO_IRQ_CMD;
  static constexpr unsigned LINE_DMA = FIO_IRQ_DMA;
  enum : uint32_t { CTR = 0x000, STA = 0x004, DMA_CTR = 0x080, DMA_STA = 0x08c };
  static constexpr uint32_t ROUTE_SHIFT = 28;
  static constexpr uint32_t ROUTE_MASK = 3u << ROUTE_SHIFT;
  static constexpr uint32_t SLOT_BIT = 1u << 0;

  // Where the pins go.
  enum class Route : unsigned { Nand = 0, None1 = 1, None2 = 2, Sd = 3 };

  explicit FlashIo(Intc& intc) : intc_(intc) {}
  const char* name() const override { return "flashio"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // ---- the multiplexer, for the other storage models ----
  Route route() const { return static_cast<Route>((reg(DMA_CTR) & ROUTE_MASK) >> ROUTE_SHIFT); }
  bool selects_nand() const { return route() == Route::Nand; }
  // The SD slot (0 or 1) the pins reach, when they go to the SD host.
  bool selects_sd(unsigned slot) const {
    return route() == Route::Sd && (reg(CTR) & SLOT_BIT) == (slot ? SLOT_BIT : 0);
  }
  // A model about to drive the pins: true when they are routed to it; else the access is
  // logged and counted as a violation.
  bool claim_nand(const char* who);
  bool claim_sd(unsigned slot, const char* who);
  unsigned violations() const { return violations_; }
  void clear_violations() { violations_ = 0; }
  // Called with registers +0x000 and +0x080 whenever the firmware writes either (the SD host
  // model follows the route through it; until the first write it keeps its own default).
  using MuxListener = std::function<void(uint32_t ctr, uint32_t dma_ctr)>;
  void add_mux_listener(MuxListener l) { listeners_.push_back(std::move(l)); }

  // ---- the register file, for the NAND controller model and tests ----
  uint32_t reg(uint32_t offset) const { return regs_[(offset & 0xFFF) / 4]; }
  void set(uint32_t offset, uint32_t value) { regs_[(offset & 0xFFF) / 4] = value; }
  // Every firmware write, after it is stored.
  std::function<void(uint32_t offset, uint32_t value)> on_write;
  // Pulses interrupt line 16 or 17 (both are sensed at high level by the firmware, which
  // clears the cause in the controller; here the line follows `high`).
  void set_line(unsigned line, bool high);

 private:
  bool claim(bool ok, const char* who, const char* want);
  Intc& intc_;
  uint32_t regs_[0x1000 / 4] = {};
  std::vector<MuxListener> listeners_;
  unsigned violations_ = 0;
};

}  // namespace sim
