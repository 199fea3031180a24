#include "sim/ov2710.h"

#include <algorithm>

namespace sim {

void Ov2710::reset() {
  regs_.fill(0);
  regs_[0x300A - FIRST] = 0x27;
  regs_[0x300B - FIRST] = 0x10;
  // The chip's own 1080p timing until told otherwise.
  regs_[0x3808 - FIRST] = 0x07;
  regs_[0x3809 - FIRST] = 0x80;
  regs_[0x380A - FIRST] = 0x04;
  regs_[0x380B - FIRST] = 0x38;
  regs_[0x380C - FIRST] = 0x09;
  regs_[0x380D - FIRST] = 0x74;
  regs_[0x380E - FIRST] = 0x04;
  regs_[0x380F - FIRST] = 0x50;
  // The reference exposure: REF_LINES lines (the registers hold lines x 16), gain 1.
  regs_[0x3501 - FIRST] = static_cast<uint8_t>(REF_LINES * 16 >> 8);
  regs_[0x3502 - FIRST] = static_cast<uint8_t>(REF_LINES * 16);
  for (auto& p : pending_) p.clear();
  holding_ = -1;
  phase_ = 0;
  exposure_latched_ = exposure_lines();
}

void Ov2710::frame_start(ns_t when) {
  // The exposure latched at the last frame start is this frame's; the gain as it stands now.
  const unsigned exposure = exposure_latched_;
  exposure_latched_ = exposure_lines();
  const double line_ns = hts() * PCLK_NS;
  const unsigned frame_lines = vts() + dummy_lines();
  const double exposure_ns = std::min(exposure, frame_lines) * line_ns;
  frames_.push_back(Frame{frame_no_++, exposure, gain_code(), when, exposure_ns, gain()});
}

void Ov2710::set_reset_pin(bool level) {
  if (!level && !in_reset_) reset();
  // A reset pulse counts when the pin lets the sensor go again.
  if (level && in_reset_) ++pin_resets_;
  in_reset_ = !level;
}

bool Ov2710::start(bool read) {
  if (in_reset_) return false;
  if (!read) phase_ = 0;
  return true;
}

void Ov2710::store(uint16_t r, uint8_t v) {
  if (r < FIRST || r >= FIRST + SIZE) return;
  if (r == 0x300A || r == 0x300B) return;  // the chip id is read-only
  if (r == 0x3008 && (v & 0x80)) {
    ++sw_resets_;
    reset();
    regs_[r - FIRST] = v & 0x7F;
    return;
  }
  regs_[r - FIRST] = v;
}

bool Ov2710::write(uint8_t byte) {
  if (in_reset_) return false;
  if (phase_ == 0) {
    index_ = static_cast<uint16_t>(byte << 8);
    phase_ = 1;
    return true;
  }
  if (phase_ == 1) {
    index_ |= byte;
    phase_ = 2;
    return true;
  }
  Write w{index_, byte, sched().now()};
  log_.push_back(w);
  if (index_ == 0x3212) {
    unsigned g = byte & 3;
    switch (byte & 0xF0) {
      case 0x00: holding_ = static_cast<int>(g); pending_[g].clear(); break;
      case 0x10: holding_ = -1; break;
      case 0xA0:
        for (const Write& p : pending_[g]) store(p.reg, p.value);
        groups_.push_back(pending_[g]);
        pending_[g].clear();
        break;
      default: break;
    }
    regs_[0x3212 - FIRST] = byte;
  } else if (holding_ >= 0) {
    pending_[holding_].push_back(w);
  } else {
    store(index_, byte);
  }
  ++index_;
  return true;
}

uint8_t Ov2710::read(bool) {
  uint8_t v = reg(index_);
  ++index_;
  return v;
}

void Ov2710::stop() { phase_ = 0; }

}  // namespace sim
