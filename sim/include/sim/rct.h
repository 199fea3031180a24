// The clock and reset controller at 0x70170000. Every clock derives from the 27 MHz crystal:
//
//   pll output = ref x (integer + 1 + fraction) x (multiplier + 1) / (divider + 1) / post-scaler
//
// with the integer part in control bits 30..24, the divider field in bits 19..16, the multiplier
// field in bits 15..12, and the fraction word a signed magnitude (bit 31 minus, bits 30..0 in
// units of 2^-32). The core PLL has no post-scaler and halves its output instead, and it reports
// no frequency while its fraction is not 0; the APB clock is half the core clock. A PLL whose
// control is written with its enable bit (bit 0) set loses its lock bit and regains it a little
// later. The audio PLL has its own form (below). The watchdog and the chip reset go through this block, which also remembers why the chip
// last came out of reset.
//
// The audio PLL (+0x54 control, +0x58 fraction, +0x5c output divider, +0x60 second divider):
//
//   audio output = ref x (integer + 1 + fraction / 2^32) x 2 / ((post code + 1) x divider)
//
// with the integer in control bits 31..24, the post-divider code in bits 23..16, the divider in
// the low half of +0x5c; bit 0 enables it, bit 4 holds it in reset. Its reference is the crystal
// while the clock-select bytes A (+0xa4) and B (+0xb4) are 0, else the external reference; byte C
// (+0xa8) at 1 takes an external master clock, which this board does not have (no output). It
// locks (+0x2c bit 7) a little after its control is written enabled, unless made never to lock.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/sched.h"

namespace sim {

enum class ResetCause { None, Software, Watchdog };

class Rct : public Model {
 public:
  static constexpr uint32_t BASE = RCT_BASE;
  static constexpr uint64_t REF_HZ = 27000000;
  static constexpr ns_t LOCK_NS = 20 * NS_PER_US;
  enum : uint32_t {
    CORE_CTL = 0x000, CORE_FRAC = 0x004, HDMI_SEL = 0x008, SD_CLK = 0x00c, VO_CTL = 0x014,
    VO_FRAC = 0x018, VO_POST = 0x01c, PLL3_CTL = 0x024, PLL3_FRAC = 0x028, LOCK = 0x02c,
    PLL3_POST = 0x030, BOOT_MODE = 0x034, UART_DIV = 0x038, SPI_DIV = 0x03c, CHBLK_DIV = 0x040,
    IR_DIV = 0x044, PLL3_DIV2 = 0x04c, POWER = 0x050, SOFT_RESET = 0x068, BLOCK_RESET = 0x074,
    WDT_RESET = 0x078, PWM_DIV = 0x084, AUDIO_DIV = 0x09c, VO_DIV = 0x0a0, VO_PATH_AC = 0x0ac,
    VO_PATH_B0 = 0x0b0, VO_PATH_B8 = 0x0b8, VO_PATH_BC = 0x0bc, CORE_CTL2 = 0x104,
    AUD_CTL = 0x054, AUD_FRAC = 0x058, AUD_DIV = 0x05c, AUD_DIV2 = 0x060, AUD_SEL_A = 0x0a4,
    AUD_SEL_C = 0x0a8, AUD_SEL_B = 0x0b4, SD2_REF = 0x1c8, SD2_DIV = 0x1cc, SD2_LATCH = 0x1d0, SD2_ENABLE = 0x1d4, SIZE = 0x200,
  };
  enum : uint32_t { LOCK_VO = 1u << 1, LOCK_PLL3 = 1u << 3, LOCK_CORE = 1u << 6, LOCK_AUDIO = 1u << 7 };
  enum : uint32_t { POWER_OFF = 1u << 5 };

  ~Rct() override;
  const char* name() const override { return "rct"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // Frequencies the registers give now, in Hz (0 for the core while its fraction is not 0).
  uint64_t core_hz() const;
  uint64_t apb_hz() const { return core_hz() / 2; }
  double vout_hz() const;
  double sensor_hz() const;
  // The audio PLL's output (0 while it is off, held in reset or unlocked).
  double audio_hz() const;
  // The reference of the video-output PLL when its path selects the external input.
  void set_external_ref_hz(uint64_t hz) { ext_ref_hz_ = hz; }

  // Called whenever the APB clock changes (the timers, the watchdog and I2C count with it).
  std::function<void(uint64_t apb_hz)> on_apb_change;

  // The boot-mode word the strapping pins give (+0x034).
  void set_boot_mode(uint32_t v) { boot_mode_ = v; }
  uint32_t boot_mode() const { return boot_mode_; }
  // Failure injection: the PLL with this lock bit never locks.
  void set_never_lock(uint32_t lock_bit, bool on);
  // Failure injection: the audio PLL's output runs this many parts per million off what its
  // registers give (its crystal drifts), so the sound's sample clock and the audio clock counter
  // drift against the picture's frame clock.
  void set_audio_drift_ppm(double ppm) { audio_ppm_ = ppm; }

  // What +0x078 reads back at power-on: the chip came out of a watchdog reset.
  void set_watchdog_reset_flag(bool on) { wdt_flag_ = on; }
  // Whether the watchdog may reset the chip: +0x078 bit 0 enabled and 2 written to +0x068.
  bool watchdog_may_reset() const { return wdt_enable_ && soft_reset_ == 2; }
  // The watchdog expired with reset enabled: the chip resets.
  void watchdog_reset();
  // Why the board asked to be reset in this boot (None while it did not).
  ResetCause reset_cause() const { return cause_; }
  uint32_t reg(uint32_t offset) const { return regs_[offset / 4]; }
  // The writes since power-on, in order (the most recent WRITE_LOG of them), so that a test can
  // see a set-up sequence.
  struct Write { uint32_t offset, value; unsigned size; };
  static constexpr size_t WRITE_LOG = 4096;
  const std::vector<Write>& writes() const { return writes_; }

 private:
  struct LockEvent {
    Event ev;
    Rct* self;
    uint32_t bit;
  };
  static void locked(Event* e);
  void pll_written(uint32_t bit, uint32_t ctl);
  void apb_maybe_changed();
  static double pll_out(uint64_t ref, uint32_t ctl, uint32_t frac);

  uint32_t regs_[SIZE / 4] = {};
  uint32_t lock_ = 0, never_lock_ = 0;
  uint32_t boot_mode_ = 0x00000001;  // NAND with 2 KB pages
  uint32_t soft_reset_ = 0;
  bool wdt_enable_ = false, wdt_flag_ = false;
  uint64_t ext_ref_hz_ = REF_HZ;
  double audio_ppm_ = 0;
  uint64_t last_apb_ = 0;
  ResetCause cause_ = ResetCause::None;
  LockEvent lock_ev_[4] = {{{}, this, LOCK_VO}, {{}, this, LOCK_PLL3}, {{}, this, LOCK_AUDIO},
                           {{}, this, LOCK_CORE}};
  std::vector<Write> writes_;
};

}  // namespace sim
