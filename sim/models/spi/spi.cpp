/*
 * Simulates an SPI controller as a register block with a transmit and a receive queue. Frames
 * written to DR wait in tx_ until the controller is enabled and a slave is selected; then drain()
 * clocks them out at once, in zero simulated time, and puts the replies in rx_. Writes to SSIENR,
 * SER and DR end in drain(), as they can make queued frames ready to go.
 */
#include "sim/spi.h"

namespace sim {

// The slaves, the frame log and the bursts are left as they are, so a record can span a reset.
void Spi::reset() {
  tx_.clear();
  rx_.clear();
  ctrl0_ = ctrl1_ = en_ = mwcr_ = ser_ = baudr_ = txftlr_ = rxftlr_ = imr_ = isr_ = 0;
  stuck_ = false;
}

void Spi::drain() {
  if (!en_ || !ser_) return;
  uint32_t tmod = (ctrl0_ >> 8) & 3;
  // The low nibble holds the frame size minus one: 7 means 8 bits and a mask of 0xFF.
  const uint8_t format = (ctrl0_ >> 4) & 3, bits = (ctrl0_ & 0xF) + 1;
  const uint16_t mask = bits >= 16 ? 0xFFFF : static_cast<uint16_t>((1u << bits) - 1);
  while (!tx_.empty()) {
    uint16_t w = tx_.front();
    tx_.pop_front();
    ns_t t = sched().now();
    // With ctrl1_ at 3 the slaves are clocked four times with 0. These frames skip the log, and
    // when no selected slave is present nothing reaches rx_.
    if (tmod == 2) {
      // Receive only: the one dummy frame clocks in the programmed number of frames.
      for (uint32_t n = 0; n <= (ctrl1_ & 0xFFFF); ++n) {
        uint16_t in = 0;
        bool answered = false;
        for (unsigned s = 0; s < SLAVES; ++s)
          if ((ser_ >> s & 1) && slaves_[s]) {
            in = slaves_[s]->frame(0, t);
            answered = true;
          }
        if (answered) rx_.push_back(in & mask);
      }
      continue;
    }
    uint16_t in = 0;
    for (unsigned s = 0; s < SLAVES; ++s) {
      if (!(ser_ >> s & 1)) continue;
      log_.push_back({s, static_cast<uint16_t>(w & mask), t, format,
                      static_cast<uint8_t>(ctrl0_ >> 7 & 1), static_cast<uint8_t>(ctrl0_ >> 6 & 1),
                      bits, static_cast<uint8_t>(format == 2 ? mwcr_ : 0)});
      // With several slaves selected, the highest-numbered one present supplies the reply; with
      // none present the reply is 0.
      if (slaves_[s]) in = slaves_[s]->frame(w & mask, t);
    }
    // Mode 1 throws the replies away, so rx_ does not grow.
    if (tmod == 0 || tmod == 3) rx_.push_back(in & mask);
  }
}

uint32_t Spi::read(uint32_t offset, unsigned) {
  switch (offset) {
    case CTRLR0: return ctrl0_;
    case CTRLR1: return ctrl1_;
    case SSIENR: return en_;
    case MWCR: return mwcr_;
    case SER: return ser_;
    case BAUDR: return baudr_;
    case TXFTLR: return txftlr_;
    case RXFTLR: return rxftlr_;
    case TXFLR: return static_cast<uint32_t>(tx_.size());
    case RXFLR: return static_cast<uint32_t>(rx_.size());
    case SR:
      // An idle controller reads 6 (room in tx_, tx_ empty); a waiting reply makes it 14.
      return (stuck_ ? 1u : 0u) | (tx_.size() < FIFO ? 2u : 0u) | (rx_.empty() ? 0u : 8u) |
             (tx_.empty() ? 4u : 0u);
    case IMR: return imr_;
    case ISR: return isr_ & imr_;
    // Reading has a side effect: all pending bits are cleared, whatever imr_ holds.
    case ICR: {
      uint32_t v = isr_ ? 1 : 0;
      isr_ = 0;
      return v;
    }
    case DR: {
      if (rx_.empty()) return 0;
      uint16_t v = rx_.front();
      rx_.pop_front();
      return v;
    }
    default: return 0;
  }
}

void Spi::write(uint32_t offset, uint32_t v, unsigned) {
  switch (offset) {
    case CTRLR0: ctrl0_ = v & 0xFFFF; break;
    case CTRLR1: ctrl1_ = v & 0xFFFF; break;
    case SSIENR:
      en_ = v & 1;
      if (!en_) {
        tx_.clear();
        rx_.clear();
      }
      drain();
      break;
    case MWCR: mwcr_ = v & 7; break;
    case SER: {
      uint32_t was = ser_;
      ser_ = v & 0xFF;
      for (unsigned s = 0; s < SLAVES; ++s) {
        bool on = ser_ >> s & 1, before = was >> s & 1;
        if (on != before && slaves_[s]) slaves_[s]->select(on);
        // The burst records how many frames were queued before the select, so it must be taken
        // ahead of drain(), which empties tx_.
        if (on && !before) bursts_.push_back({s, static_cast<unsigned>(tx_.size()), 0});
      }
      drain();
      break;
    }
    case BAUDR: baudr_ = v & 0xFFFE; break;
    case TXFTLR: txftlr_ = v & 0xFF; break;
    case RXFTLR: rxftlr_ = v & 0xFF; break;
    case IMR: imr_ = v & 0x3F; break;
    case DR:
      if (!en_) break;
      if (tx_.size() >= FIFO) {
        // A frame beyond FIFO is dropped and leaves bit 1 set in isr_. This needs ser_ at 0, since
        // otherwise drain() has already emptied the queue.
        isr_ |= 2;
        break;
      }
      tx_.push_back(static_cast<uint16_t>(v));
      if (ser_ && !bursts_.empty()) ++bursts_.back().written_while_selected;
      drain();
      break;
    default: break;
  }
}

}  // namespace sim
