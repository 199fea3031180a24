/*
 * Models the clock and reset controller. Frequencies are computed from the PLL registers when
 * asked for, so no derived value can go stale. A write to a PLL control register drops its lock
 * bit and schedules an event that brings it back after LOCK_NS. Core clock changes are passed to
 * on_apb_change, and resets and power-off are requested from the CPU rather than carried out here.
 */
#include "sim/rct.h"

#include "sim/cpu.h"
#include "sim/log.h"

namespace sim {

// The pending events point into this object.
Rct::~Rct() {
  for (auto& l : lock_ev_) sched().cancel(&l.ev);
}

void Rct::reset() {
  for (auto& l : lock_ev_) sched().cancel(&l.ev);
  for (auto& r : regs_) r = 0;
  // What the boot loader leaves: core 216 MHz, the video-output PLL at 27 MHz and the sensor
  // clock at 27 MHz, both locked; the storage clocks at their lowest dividers.
  regs_[CORE_CTL / 4] = 0x0F000001;
  regs_[VO_CTL / 4] = 0x09111101;
  regs_[VO_POST / 4] = 0x0001000A;
  regs_[VO_DIV / 4] = 0x00010001;
  regs_[PLL3_CTL / 4] = 0x0F110101;
  regs_[PLL3_POST / 4] = 0x00010008;
  regs_[PLL3_DIV2 / 4] = 0x00010001;
  regs_[SD_CLK / 4] = 0x00000009;
  regs_[SD2_DIV / 4] = 0x00000016;
  regs_[UART_DIV / 4] = 1;
  lock_ = LOCK_VO | LOCK_PLL3 | LOCK_CORE;
  writes_.clear();
  soft_reset_ = 0;
  wdt_enable_ = false;
  cause_ = ResetCause::None;
  ext_ref_hz_ = REF_HZ;
  // Zero makes the call at the end report the clock even when it equals the one before the reset.
  last_apb_ = 0;
  for (auto& l : lock_ev_) {
    l.ev.fire = locked;
    l.ev.owner = &l;
  }
  apb_maybe_changed();
}

// Handles whole multipliers; a fraction gives 0. The reset value has n = 16 and m = d = 1, which
// is 8 times REF_HZ.
uint64_t Rct::core_hz() const {
  uint32_t ctl = regs_[CORE_CTL / 4];
  if (regs_[CORE_FRAC / 4] & 0x7fffffff) return 0;
  uint64_t n = ((ctl >> 24) & 0x7f) + ((regs_[CORE_CTL2 / 4] >> 6) & 1) + 1;
  uint64_t m = ((ctl >> 12) & 0xf) + 1;
  uint64_t d = ((ctl >> 16) & 0xf) + 1;
  return REF_HZ * n * m / d / 2;
}

// The fraction is sign and magnitude: bit 31 is the sign and the rest counts in units of 2^-32.
// 0x40000000 adds 0.25 to the multiplier and 0xC0000000 takes 0.25 away.
double Rct::pll_out(uint64_t ref, uint32_t ctl, uint32_t frac) {
  double f = static_cast<double>(frac & 0x7fffffff) / 4294967296.0;
  if (frac & 0x80000000) f = -f;
  double n = static_cast<double>((ctl >> 24) & 0x7f) + 1 + f;
  double m = ((ctl >> 12) & 0xf) + 1;
  double d = ((ctl >> 16) & 0xf) + 1;
  return static_cast<double>(ref) * n * m / d;
}

// A disabled PLL or a zero divider gives 0. The reset values work out as n = 10, m = d = 2 and a
// post divider of 10, which is REF_HZ again.
double Rct::vout_hz() const {
  uint32_t post = regs_[VO_POST / 4] & 0xffff;
  if (!post || !(regs_[VO_CTL / 4] & 1)) return 0;
  uint64_t ref = regs_[VO_PATH_AC / 4] ? ext_ref_hz_ : REF_HZ;
  return pll_out(ref, regs_[VO_CTL / 4], regs_[VO_FRAC / 4]) / post;
}

double Rct::sensor_hz() const {
  uint32_t post = regs_[PLL3_POST / 4] & 0xffff;
  uint32_t div2 = regs_[PLL3_DIV2 / 4] & 0xffff;
  if (!post || !div2 || !(regs_[PLL3_CTL / 4] & 1)) return 0;
  return pll_out(REF_HZ, regs_[PLL3_CTL / 4], regs_[PLL3_FRAC / 4]) / post / div2;
}

double Rct::audio_hz() const {
  const uint32_t ctl = regs_[AUD_CTL / 4], div = regs_[AUD_DIV / 4] & 0xffff;
  // Unlike the other two outputs, this one also waits for the lock bit.
  if (!(ctl & 1) || (ctl & 0x10) || !div || !(lock_ & LOCK_AUDIO) || regs_[AUD_SEL_C / 4])
    return 0;
  const bool crystal = !regs_[AUD_SEL_A / 4] && !regs_[AUD_SEL_B / 4];
  const double ref = static_cast<double>(crystal ? REF_HZ : ext_ref_hz_);
  // The fraction here is unsigned and uses all 32 bits, so pll_out() does not fit.
  const double n = static_cast<double>(ctl >> 24) + 1 + regs_[AUD_FRAC / 4] / 4294967296.0;
  return ref * n * 2 / ((((ctl >> 16) & 0xff) + 1.0) * div) * (1.0 + audio_ppm_ * 1e-6);
}

void Rct::apb_maybe_changed() {
  uint64_t apb = apb_hz();
  if (apb == last_apb_) return;
  last_apb_ = apb;
  // A clock of 0 is remembered but not passed on, which spares the listener a division by zero.
  if (on_apb_change && apb) on_apb_change(apb);
}

// Switching it on drops the lock at once; switching it off leaves the bit clear until a lock event
// next fires.
void Rct::set_never_lock(uint32_t lock_bit, bool on) {
  if (on) {
    never_lock_ |= lock_bit;
    lock_ &= ~lock_bit;
  } else {
    never_lock_ &= ~lock_bit;
  }
}

void Rct::locked(Event* e) {
  auto* l = static_cast<LockEvent*>(e->owner);
  if (!(l->self->never_lock_ & l->bit)) l->self->lock_ |= l->bit;
}

void Rct::pll_written(uint32_t bit, uint32_t ctl) {
  LockEvent& l =
      lock_ev_[bit == LOCK_VO ? 0 : bit == LOCK_PLL3 ? 1 : bit == LOCK_AUDIO ? 2 : 3];
  // The lock goes even when the same value is written again. Cancelling the earlier event keeps it
  // from setting the bit too soon for this write.
  lock_ &= ~bit;
  sched().cancel(&l.ev);
  // Bit 4 holds the PLL in reset; bit 0 enables it.
  if ((ctl & 1) && !(ctl & 0x10)) sched().schedule_in(&l.ev, LOCK_NS);
}

void Rct::watchdog_reset() {
  cause_ = ResetCause::Watchdog;
  board_log("watchdog expired: chip reset");
  cpu().request_stop(Stop::Reset);
}

uint32_t Rct::read(uint32_t offset, unsigned) {
  if (offset >= SIZE) return 0;
  switch (offset) {
    case LOCK: return lock_;
    case BOOT_MODE: return boot_mode_;
    case WDT_RESET: return wdt_flag_ ? 1 : 0;
    case SOFT_RESET: return soft_reset_;
    default: return regs_[offset / 4];
  }
}

void Rct::write(uint32_t offset, uint32_t v, unsigned size) {
  if (offset >= SIZE) return;
  // Dropping half of the log at a time avoids shifting it on each write once it is full.
  if (writes_.size() == WRITE_LOG) writes_.erase(writes_.begin(), writes_.begin() + WRITE_LOG / 2);
  writes_.push_back({offset, v, size});
  switch (offset) {
    case LOCK:
    case BOOT_MODE: return;
    case WDT_RESET:
      // Reading this register gives wdt_flag_, not the enable bit stored here.
      wdt_enable_ = v & 1;
      return;
    case SOFT_RESET:
      // 0 then 1 resets the chip; 2 lets the watchdog do it.
      if (v == 1 && soft_reset_ == 0) {
        cause_ = ResetCause::Software;
        cpu().request_stop(Stop::Reset);
      }
      soft_reset_ = v;
      return;
    default: break;
  }
  // Stored before the second switch, because apb_maybe_changed() computes from regs_.
  regs_[offset / 4] = v;
  switch (offset) {
    case CORE_CTL:
      pll_written(LOCK_CORE, v);
      apb_maybe_changed();
      break;
    case CORE_FRAC:
    case CORE_CTL2: apb_maybe_changed(); break;
    case VO_CTL: pll_written(LOCK_VO, v); break;
    case PLL3_CTL: pll_written(LOCK_PLL3, v); break;
    case AUD_CTL: pll_written(LOCK_AUDIO, v); break;
    case POWER:
      if (v & POWER_OFF) {
        board_log("the firmware switched the power off");
        cpu().request_stop(Stop::PowerOff);
      }
      break;
    default: break;
  }
}

}  // namespace sim
