/*
 * Logs each 16-bit word it receives, updates the on, width and flip state from those it knows, and
 * answers 0.
 */
#include "sim/t20p43.h"

namespace sim {

void T20p43::reset() {
  log_.clear();
  on_ = flipped_ = false;
  width_ = 0;
}

uint16_t T20p43::frame(uint16_t w, ns_t when) {
  log_.push_back({w, when});
  switch (w) {
    case 0x000F: case 0x0005: on_ = false; break;
    case 0x7035: width_ = 360; break;
    case 0x703A: width_ = 320; break;
    // Has no effect until a width has been set.
    case 0xE013: on_ = width_ != 0; break;
    case 0x4003: flipped_ = true; break;
    case 0x4000: flipped_ = false; break;
    default: break;
  }
  return 0;
}

}  // namespace sim
