// The interrupt controller at 0x60003000: 32 sources, each level or edge sensed (rising,
// falling or both edges; high or low level), latched edges cleared by writing the edge-clear
// register, an enable mask, and one output to the CPU's IRQ input.
#pragma once
#include <cstdint>

#include "arch/memmap.h"
#include "sim/bus.h"

namespace sim {

class Intc : public Model {
 public:
  static constexpr uint32_t BASE = INTC_BASE;
  enum : uint32_t {
    STATUS = 0x00, RESET_CLR = 0x0c, ENABLE_SET = 0x10, ENABLE_CLR = 0x14, SENSE = 0x24,
    BOTH_EDGES = 0x28, EVENT = 0x2c, EDGE_CLR = 0x38, USB_SUPPLY = 0x08,
  };
  const char* name() const override { return "intc"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // A device drives its interrupt line.
  void set_line(unsigned line, bool high);
  void pulse(unsigned line) { set_line(line, true); set_line(line, false); }
  bool line(unsigned n) const { return (lines_ >> n) & 1; }
  uint32_t pending() const;
  uint32_t enabled() const { return enable_; }
  // Bit 0 of register +0x08: the USB supply is present.
  void set_usb_supply(bool on) { usb_supply_ = on; }
  bool usb_supply() const { return usb_supply_; }

 private:
  void update();
  uint32_t lines_ = 0, latched_ = 0, enable_ = 0, sense_ = 0, both_ = 0, event_ = 0, reg0c_ = 0;
  bool usb_supply_ = false;
};

}  // namespace sim
