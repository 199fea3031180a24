/*
 * Reduces 32 input lines to the single CPU interrupt. Line changes and register writes alter a set
 * of stored bit masks, and both paths end in update(), which works out pending() afresh and drives
 * the CPU input from it, so that input follows the masks.
 */
#include "sim/intc.h"

#include "sim/cpu.h"

namespace sim {

void Intc::reset() {
  lines_ = latched_ = enable_ = sense_ = both_ = event_ = reg0c_ = 0;
  update();
}

uint32_t Intc::pending() const {
  // A level source is pending while its line is at the active level; an edge source from the
  // edge until software clears the latch.
  uint32_t level_active = (lines_ & event_) | (~lines_ & ~event_);
  return ((sense_ & level_active) | (~sense_ & latched_)) & enable_;
}

void Intc::update() { cpu().set_irq(pending() != 0); }

void Intc::set_line(unsigned n, bool high) {
  if (n >= 32) return;
  uint32_t bit = 1u << n;
  bool was = lines_ & bit;
  if (high) lines_ |= bit; else lines_ &= ~bit;
  if (was != high && !(sense_ & bit)) {
    bool rising = high;
    // With both_ clear, the event_ bit picks the edge: 1 latches on a rise, 0 on a fall. enable_
    // plays no part here, so an edge seen while disabled interrupts once the source is enabled.
    if ((both_ & bit) || ((event_ & bit) != 0) == rising) latched_ |= bit;
  }
  update();
}

uint32_t Intc::read(uint32_t offset, unsigned) {
  switch (offset) {
    case STATUS: return pending();
    case USB_SUPPLY: return usb_supply_ ? 1 : 0;
    case RESET_CLR: return reg0c_;
    case ENABLE_SET: return enable_;
    case SENSE: return sense_;
    case BOTH_EDGES: return both_;
    case EVENT: return event_;
    default: return 0;
  }
}

void Intc::write(uint32_t offset, uint32_t v, unsigned) {
  switch (offset) {
    case RESET_CLR: reg0c_ = v; break;
    case ENABLE_SET: enable_ |= v; break;
    case ENABLE_CLR: enable_ &= ~v; break;
    case SENSE: sense_ = v; break;
    case BOTH_EDGES: both_ = v; break;
    case EVENT: event_ = v; break;
    case EDGE_CLR: latched_ &= ~v; break;
    default: break;
  }
  update();
}

}  // namespace sim
