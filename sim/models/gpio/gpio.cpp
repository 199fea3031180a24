/*
 * Models three banks of 32 pins with edge and level interrupts, and a front end that addresses
 * them by pin number. A new input or a register write passes the levels from before the change to
 * levels_changed, which latches edges, reports the difference and refreshes the interrupt line.
 * Gpio::changed turns a bank's report into log entries and calls to the watchers of single pins.
 */
#include "sim/gpio.h"

#include "sim/intc.h"

namespace sim {

void GpioBank::reset() {
  // in_ is kept and on_change is not called. With mask_ at 0, writes to DATA have no effect until
  // MASK is set.
  out_ = dir_ = sense_ = both_ = event_ = ie_ = func_ = latched_ = mask_ = enable_ = 0;
  update();
}

uint32_t GpioBank::raw() const {
  uint32_t lv = levels();
  // For level pins, a set event_ bit means active high and a clear one active low.
  uint32_t level_active = (lv & event_) | (~lv & ~event_);
  // A level pin is active only as long as its level lasts; an edge pin stays active until CLEAR.
  return (sense_ & level_active) | (~sense_ & latched_);
}

void GpioBank::update() {
  intc_.set_line(source_, enable_ && (raw() & ie_) != 0);
}

void GpioBank::levels_changed(uint32_t before) {
  uint32_t after = levels();
  uint32_t changed = before ^ after;
  if (changed) {
    uint32_t rising = changed & after;
    uint32_t falling = changed & before;
    uint32_t edge = ~sense_;
    // With both_ 0 and event_ 1, a change from 0 to 1 latches and one from 1 to 0 does not. ie_
    // plays no part here, so an edge latched while masked raises the line once it is enabled.
    latched_ |= edge & ((both_ & changed) | (~both_ & event_ & rising) |
                        (~both_ & ~event_ & falling));
    if (on_change) on_change(index_, before, after);
  }
  update();
}

void GpioBank::set_inputs(uint32_t in) {
  uint32_t before = levels();
  in_ = in;
  levels_changed(before);
}

uint32_t GpioBank::read(uint32_t offset, unsigned) {
  switch (offset) {
    case DATA: return levels();
    case DIR: return dir_;
    case SENSE: return sense_;
    case BOTH: return both_;
    case EVENT: return event_;
    case IE: return ie_;
    case FUNC: return func_;
    case RAW: return raw();
    case STATUS: return raw() & ie_;
    case MASK: return mask_;
    case ENABLE: return enable_;
    default: return 0;
  }
}

void GpioBank::write(uint32_t offset, uint32_t v, unsigned) {
  uint32_t before = levels();
  switch (offset) {
    // Only bits set in MASK change: out_ 0xA0, mask 0x0F and value 0x35 give 0xA5.
    case DATA: out_ = (out_ & ~mask_) | (v & mask_); break;
    case DIR: dir_ = v; break;
    case SENSE: sense_ = v; break;
    case BOTH: both_ = v; break;
    case EVENT: event_ = v; break;
    case IE: ie_ = v; break;
    case FUNC: func_ = v; break;
    case CLEAR: latched_ &= ~v; break;
    case MASK: mask_ = v; break;
    case ENABLE: enable_ = v & 1; break;
    default: break;
  }
  // This runs for every register, since a write can alter the interrupt state without changing a
  // level.
  levels_changed(before);
}

Gpio::Gpio(Intc& intc)
    : banks_{{intc, 0, SOURCE[0], "gpio0"}, {intc, 1, SOURCE[1], "gpio1"},
             {intc, 2, SOURCE[2], "gpio2"}} {
  for (auto& b : banks_)
    b.on_change = [this](unsigned bank, uint32_t before, uint32_t after) { changed(bank, before, after); };
}

void Gpio::reset() {
  for (auto& b : banks_) {
    // Inputs drop before the reset, so that edges latched by the drop are cleared by it. After it,
    // pins latch falling edges only, so raising the idle levels below latches nothing.
    b.set_inputs(0);
    b.reset();
  }
  // Idle levels of the board's inputs: AV jack out, no USB cable, no card, keys released.
  set_input(AV_JACK, true);
  set_input(USB_DETECT, true);
  set_input(SD_DETECT, true);
}

void Gpio::set_input(unsigned pin, bool on) {
  if (pin >= PINS) return;
  GpioBank& b = banks_[pin / 32];
  // Pin 37 is bit 5 of bank 1.
  uint32_t bit = 1u << (pin % 32);
  b.set_inputs(on ? b.inputs() | bit : b.inputs() & ~bit);
}

bool Gpio::input(unsigned pin) const {
  return pin < PINS && (banks_[pin / 32].inputs() >> (pin % 32)) & 1;
}

bool Gpio::level(unsigned pin) const {
  return pin < PINS && (banks_[pin / 32].levels() >> (pin % 32)) & 1;
}

bool Gpio::is_output(unsigned pin) const {
  return pin < PINS && (banks_[pin / 32].dir() >> (pin % 32)) & 1;
}

bool Gpio::is_hw_function(unsigned pin) const {
  return pin < PINS && (banks_[pin / 32].func() >> (pin % 32)) & 1;
}

void Gpio::on_output(unsigned pin, Watcher w) { watchers_.emplace_back(pin, std::move(w)); }

void Gpio::changed(unsigned bank, uint32_t before, uint32_t after) {
  if (logging_)
    for (unsigned bit = 0; bit < 32; ++bit)
      if ((before ^ after) >> bit & 1)
        pin_log_.push_back({sched().now(), bank * 32 + bit, (after >> bit & 1) != 0});
  // A watcher must not register another from inside its call: that could move the vector this loop
  // is walking.
  for (auto& [pin, w] : watchers_) {
    if (pin / 32 != bank) continue;
    uint32_t bit = 1u << (pin % 32);
    if ((before ^ after) & bit) w(pin, (after & bit) != 0);
  }
}

}  // namespace sim
