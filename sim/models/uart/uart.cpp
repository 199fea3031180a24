/*
 * Simulates a UART: received bytes queue in rx_ until read, and sent bytes go straight to sink_.
 * The interrupt line depends on rx_ and bit 0 of ier_, so changes to either are followed by
 * update_line().
 */
#include "sim/uart.h"

#include "sim/intc.h"

namespace sim {

void Uart::reset() {
  rx_.clear();
  ier_ = lcr_ = 0;
  divisor_ = 0;
  update_line();
}

void Uart::update_line() { intc_.set_line(LINE, !rx_.empty() && (ier_ & 1)); }

void Uart::receive(const std::string& bytes) {
  for (char c : bytes) rx_.push_back(static_cast<uint8_t>(c));
  update_line();
}

uint32_t Uart::read(uint32_t offset, unsigned) {
  switch (offset) {
    case DATA: {
      if (lcr_ & 0x80) return divisor_ & 0xff;
      if (rx_.empty()) return 0;
      uint8_t b = rx_.front();
      rx_.pop_front();
      update_line();
      return b;
    }
    // Bit 7 of lcr_ turns DATA and IER into the two halves of the divisor: 0x1234 reads as 0x34
    // and 0x12.
    case IER: return (lcr_ & 0x80) ? divisor_ >> 8 : ier_;
    case IIR: return (!rx_.empty() && (ier_ & 1)) ? 0x04 : 0x01;
    case LCR: return lcr_;
    // The transmitter reports empty at all times, as write() passes bytes on immediately.
    case LSR: return LSR_THRE | LSR_TEMT | (rx_.empty() ? 0u : uint32_t{LSR_DR});
    default: return 0;
  }
}

void Uart::write(uint32_t offset, uint32_t v, unsigned) {
  uint8_t b = static_cast<uint8_t>(v);
  switch (offset) {
    case DATA:
      if (lcr_ & 0x80) {
        divisor_ = static_cast<uint16_t>((divisor_ & 0xff00) | b);
      } else {
        ++sent_;
        char c = static_cast<char>(b);
        if (sink_) sink_(&c, 1);
      }
      break;
    case IER:
      if (lcr_ & 0x80) divisor_ = static_cast<uint16_t>((divisor_ & 0x00ff) | (b << 8));
      else ier_ = b;
      update_line();
      break;
    case LCR: lcr_ = b; break;
    default: break;
  }
}

}  // namespace sim
