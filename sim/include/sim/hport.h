// The host port: the chip's parallel interface, inside the block at 0x6000B000 (the Hdmi model
// routes its words here). +0x00..+0x20 configuration words and +0x44, +0x48 settings (stored),
// +0x24 control (bit 0 drain request, clearing itself; bit 1 receive enable; bit 2 transmit
// enable), +0x28 status (bit 0: everything transmitted has left the port), +0x4c bit 0 interface
// enable (the block's word, shared with the NAND bank bit). Its FIFOs are DMA ends: the transmit FIFO (0x6000B0C0)
// takes bytes while the interface and the transmitter are on and records them; the far side
// drains them at NS_PER_BYTE. The receive FIFO (0x6000B080) gives the bytes tests feed while the
// receiver is on, a whole DMA block at a time.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "arch/memmap.h"
#include "sim/dma_endpoint.h"
#include "sim/sched.h"

namespace sim {

class HostPort {
 public:
  enum : uint32_t { CTRL = 0x24, STATUS = 0x28, IF_ENABLE = 0x4c, RX_FIFO = 0x80, TX_FIFO = 0xc0 };
  enum : uint32_t { CTL_DRAIN = 1, CTL_RX = 2, CTL_TX = 4 };
  static constexpr ns_t NS_PER_BYTE = 20;

  explicit HostPort(const uint32_t* regs) : regs_(regs), tx_(*this), rx_(*this) {}
  void reset();
  // The block's control and status words.
  uint32_t status() const;
  void control(uint32_t old_value, uint32_t value);

  DmaEndpoint* tx_fifo() { return &tx_; }
  DmaEndpoint* rx_fifo() { return &rx_; }
  // What the port transmitted, and how often the driver asked for a drain.
  const std::vector<uint8_t>& sent() const { return sent_; }
  void clear_sent() { sent_.clear(); }
  uint64_t drains() const { return drains_; }
  // Bytes the far side sends into the receive FIFO.
  void feed(const std::vector<uint8_t>& bytes) { rx_bytes_.insert(rx_bytes_.end(), bytes.begin(), bytes.end()); }
  size_t rx_waiting() const { return rx_bytes_.size(); }

 private:
  bool enabled() const { return regs_[IF_ENABLE / 4] & 1; }
  uint32_t ctrl() const { return regs_[CTRL / 4]; }
  struct Tx : DmaEndpoint {
    explicit Tx(HostPort& p) : port(p) {}
    bool pull(uint8_t*, uint32_t) override { return false; }
    bool push(const uint8_t* src, uint32_t n) override;
    bool ready() const override { return port.enabled() && (port.ctrl() & CTL_TX); }
    HostPort& port;
  };
  struct Rx : DmaEndpoint {
    explicit Rx(HostPort& p) : port(p) {}
    bool pull(uint8_t* dst, uint32_t n) override;
    bool push(const uint8_t*, uint32_t) override { return false; }
    bool ready() const override { return ready_for(1); }
    bool ready_for(uint32_t n) const override {
      return port.enabled() && (port.ctrl() & CTL_RX) && port.rx_bytes_.size() >= n;
    }
    HostPort& port;
  };
  const uint32_t* regs_;
  Tx tx_;
  Rx rx_;
  std::vector<uint8_t> sent_;
  std::deque<uint8_t> rx_bytes_;
  ns_t drained_at_ = 0;
  uint64_t drains_ = 0;
};

}  // namespace sim
