// The hardware watchdog at 0x7000c000, counting down at the APB clock. A restart (0x4755 written
// to +0x08) reloads the counter. At zero the expired status bit is set and the counter reloads;
// with control 3 the chip resets (when the clock controller allows it), with control 5 the
// watchdog's interrupt line goes high until the status is cleared.
#pragma once
#include <cstdint>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/sched.h"

namespace sim {

class Intc;
class Rct;

class Wdt : public Model {
 public:
  static constexpr uint32_t BASE = WDT_BASE;
  // The interrupt controller source the watchdog drives in interrupt mode.
  static constexpr unsigned LINE = WDT_IRQ;
  static constexpr uint32_t RESTART_KEY = 0x4755;
  enum : uint32_t {
    COUNTER = 0x00, RELOAD = 0x04, RESTART = 0x08, CONTROL = 0x0c, STATUS = 0x10,
    STATUS_CLR = 0x14, PULSE_WIDTH = 0x18,
  };
  enum : uint32_t { CTL_ENABLE = 1, CTL_RESET = 2, CTL_IRQ = 4 };

  Wdt(Intc& intc, Rct& rct);
  ~Wdt() override;
  const char* name() const override { return "wdt"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  void set_apb_hz(uint64_t hz);
  uint32_t reload() const { return reload_; }
  uint32_t control() const { return control_; }
  uint64_t expiries() const { return expiries_; }
  uint64_t restarts() const { return restarts_; }

 private:
  static void fire(Event* e);
  bool running() const { return control_ & CTL_ENABLE; }
  uint32_t current() const;
  void load(uint32_t count);
  void update_line();

  Intc& intc_;
  Rct& rct_;
  Event ev_;
  uint32_t count_ = 0, reload_ = 0, control_ = 0, status_ = 0, pulse_ = 0;
  ns_t loaded_at_ = 0;
  uint64_t apb_hz_ = 108000000;
  uint64_t expiries_ = 0, restarts_ = 0;
};

}  // namespace sim
