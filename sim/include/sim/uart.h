// UART 0 at 0x70005000 (line 9): byte-wide registers of the classic 16550 shape. Transmission is
// instant: every byte written to the data register goes to the sink (the terminal, or a test's
// buffer). Received bytes wait in a FIFO; the line is high while data are ready and the receive
// interrupt is enabled.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "arch/memmap.h"
#include "sim/bus.h"

namespace sim {

class Intc;

class Uart : public Model {
 public:
  static constexpr uint32_t BASE = UART0_BASE;
  static constexpr unsigned LINE = UART0_IRQ;
  enum : uint32_t { DATA = 0x00, IER = 0x04, IIR = 0x08, LCR = 0x0c, LSR = 0x14 };
  enum : uint32_t { LSR_DR = 0x01, LSR_THRE = 0x20, LSR_TEMT = 0x40 };

  explicit Uart(Intc& intc) : intc_(intc) {}
  const char* name() const override { return "uart0"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  using Sink = std::function<void(const char* data, size_t len)>;
  void set_sink(Sink s) { sink_ = std::move(s); }
  void receive(const std::string& bytes);
  uint16_t divisor() const { return divisor_; }
  uint8_t line_control() const { return lcr_; }
  uint64_t bytes_sent() const { return sent_; }

 private:
  void update_line();
  Intc& intc_;
  Sink sink_;
  std::deque<uint8_t> rx_;
  uint8_t ier_ = 0, lcr_ = 0;
  uint16_t divisor_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace sim
