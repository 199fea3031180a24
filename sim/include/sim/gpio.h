// The three GPIO banks of 32 pins: bank 0 at 0x70009000 (pins 0..31), bank 1 at 0x7000a000
// (32..63), bank 2 at 0x7000e000 (64..95), cascaded into the interrupt controller's sources 10,
// 11 and 30. Per bank: +0x00 data (reads the level of every pin; a write changes only the output
// latches whose bit in the data mask +0x28 is set), +0x04 direction (1 output), +0x08 sense
// (1 level), +0x0c both edges, +0x10 event (1 rising edge or high level), +0x14 interrupt enable,
// +0x18 function (1 hardware function), +0x1c raw interrupt status, +0x20 enabled interrupt status,
// +0x24 interrupt clear (write ones; latched edges), +0x28 data mask, +0x2c bank enable. A bank
// drives its source high while an enabled pin interrupt is pending.
//
// The board's wiring: inputs that tests and scenarios drive (set_input, the scenario event
// "gpio <pin> <0|1>"), outputs that board devices watch (on_output).
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/sched.h"

namespace sim {

class Intc;

class GpioBank : public Model {
 public:
  enum : uint32_t {
    DATA = 0x00, DIR = 0x04, SENSE = 0x08, BOTH = 0x0c, EVENT = 0x10, IE = 0x14, FUNC = 0x18,
    RAW = 0x1c, STATUS = 0x20, CLEAR = 0x24, MASK = 0x28, ENABLE = 0x2c,
  };
  GpioBank(Intc& intc, unsigned index, unsigned source, const char* name)
      : intc_(intc), index_(index), source_(source), name_(name) {}
  const char* name() const override { return name_; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // Pin levels: outputs drive their latch, inputs read what the board applies.
  uint32_t levels() const { return (dir_ & out_) | (~dir_ & in_); }
  void set_inputs(uint32_t in);
  uint32_t inputs() const { return in_; }
  uint32_t dir() const { return dir_; }
  uint32_t func() const { return func_; }
  uint32_t out() const { return out_; }
  uint32_t mask() const { return mask_; }
  uint32_t enabled() const { return enable_; }
  uint32_t ie() const { return ie_; }
  uint32_t pending() const { return raw() & ie_; }

  std::function<void(unsigned bank, uint32_t old_levels, uint32_t new_levels)> on_change;

 private:
  uint32_t raw() const;
  void levels_changed(uint32_t before);
  void update();

  Intc& intc_;
  unsigned index_, source_;
  const char* name_;
  uint32_t out_ = 0, dir_ = 0, sense_ = 0, both_ = 0, event_ = 0, ie_ = 0, func_ = 0,
           latched_ = 0, mask_ = 0, enable_ = 0, in_ = 0;
};

class Gpio {
 public:
  static constexpr const uint32_t (&BASE)[3] = GPIO_BANK_BASE;
  static constexpr const unsigned (&SOURCE)[3] = GPIO_BANK_IRQ;
  static constexpr unsigned PINS = 96;

  // Pins of this board.
  enum Pin : unsigned {
    SENSOR_RESET = 10, UART_RX = 14, UART_TX = 15, USB_LED = 32, CHARGE_DONE = 36, POWER_KEY = 38,
    NAND_WP = 39, GSENSOR_RESET = 40, AV_JACK = 41, POWER_HOLD = 45, LIGHT = 46, NAND_CS1 = 47,
    PANEL_POWER = 49, NAND_CS2 = 52, USB_DETECT = 53, SD_DETECT = 67, I2C_BUS_SELECT = 87,
  };

  explicit Gpio(Intc& intc);
  void reset();
  GpioBank& bank(unsigned b) { return banks_[b]; }

  // The level the board applies to an input pin (ignored by a pin driven as an output).
  void set_input(unsigned pin, bool level);
  bool input(unsigned pin) const;
  // The pin's level as the chip sees it.
  bool level(unsigned pin) const;
  bool is_output(unsigned pin) const;
  bool is_hw_function(unsigned pin) const;

  // Board devices watching a pin's level (called when it changes).
  using Watcher = std::function<void(unsigned pin, bool level)>;
  void on_output(unsigned pin, Watcher w);

  // The pin log: every level change of a pin, in order, while logging is on (tests watch a
  // pattern walk over the pins with it).
  struct PinChange {
    ns_t at;
    unsigned pin;
    bool level;
  };
  void log_pins(bool on) { logging_ = on; }
  const std::vector<PinChange>& pin_log() const { return pin_log_; }
  void clear_pin_log() { pin_log_.clear(); }

 private:
  void changed(unsigned bank, uint32_t before, uint32_t after);
  GpioBank banks_[3];
  std::vector<std::pair<unsigned, Watcher>> watchers_;
  bool logging_ = false;
  std::vector<PinChange> pin_log_;
};

}  // namespace sim
