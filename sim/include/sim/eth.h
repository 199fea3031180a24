// The Ethernet MAC at 0x6000E000 with its descriptor DMA at 0x6000F000 (line 27, high level),
// its PHY on the MDIO bus, and the cable's far end.
//
// MAC registers: +0x00 configuration, +0x10 MDIO address (bits 15-11 PHY, 10-6 register, bit 1
// write, bit 0 busy), +0x14 MDIO data, +0x40/+0x44 the station address. DMA registers (block
// +0x1000): +0x00 bus mode (bit 0 software reset, reads back 0 when done), +0x04 transmit poll
// demand, +0x08 receive poll demand, +0x0C/+0x10 receive/transmit descriptor list, +0x14 status
// (write 1 to clear), +0x18 operation mode, +0x1C interrupt enable.
//
// Descriptors (16 bytes in DRAM, little-endian): status (bit 31 owned by the DMA; receive: bits
// 29-16 the frame length with its 4 FCS bytes, 9 first, 8 last), control (transmit: 31 interrupt
// on completion, 30 last, 29 first, 24 chained, 25 end of ring, 10-0 the frame length; receive:
// 24 chained, 25 end of ring, 10-0 the buffer size), buffer address, next descriptor. The engine
// works within DRAM only.
//
// The PHY (address 1) reports its link up while the board's Ethernet strap is set (boot-mode bit
// 15). A frame the board sends goes to the network behind the cable (see SlirpNet); frames from
// the network reach the receive ring after the wire's time. Every frame both ways is logged and
// can be written as a pcap capture.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/sched.h"

namespace sim {

class Intc;
class Rct;

class Eth : public Model {
 public:
  static constexpr uint32_t BASE = ETH_MAC_BASE;
  static constexpr uint32_t SIZE = 0x2000;
  static constexpr unsigned LINE = ETH_IRQ;
  static constexpr uint32_t DMA = ETH_DMA_BASE - ETH_MAC_BASE;
  enum : uint32_t {
    MAC_CONFIG = 0x00,
    MDIO_ADDR = 0x10,
    MDIO_DATA = 0x14,
    MAC_ADDR_HI = 0x40,
    MAC_ADDR_LO = 0x44,
    BUS_MODE = DMA + 0x00,
    TX_POLL = DMA + 0x04,
    RX_POLL = DMA + 0x08,
    RX_LIST = DMA + 0x0c,
    TX_LIST = DMA + 0x10,
    STATUS = DMA + 0x14,
    OP_MODE = DMA + 0x18,
    INT_ENABLE = DMA + 0x1c,
  };
  // Status bits.
  enum : uint32_t {
    ST_TI = 1u << 0,
    ST_TU = 1u << 2,
    ST_RI = 1u << 6,
    ST_RU = 1u << 7,
    ST_FBI = 1u << 13,
    ST_AIS = 1u << 15,
    ST_NIS = 1u << 16,
  };
  static constexpr uint32_t OWN = 1u << 31, END_OF_RING = 1u << 25, CHAINED = 1u << 24;
  // The boot-mode strap bit that fits the Ethernet port.
  static constexpr uint32_t STRAP_ETHERNET = 1u << 15;
  // A 100 Mbit/s wire: 80 ns a byte, and what the far end takes to answer.
  static constexpr ns_t NS_PER_BYTE = 80, TURNAROUND = 20 * NS_PER_US;

  struct Frame {
    ns_t at;
    bool to_board;
    std::vector<uint8_t> data;
  };

  Eth(Intc& intc, Rct& rct);
  ~Eth() override;
  const char* name() const override { return "eth"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  bool link_up() const;
  // Where the frames the board sends go (the network); none: they are lost on the wire.
  std::function<void(std::span<const uint8_t>)> to_network;
  // A test's view of the frames the board sends, before the network sees them; false drops one.
  std::function<bool(std::span<const uint8_t>)> tap_sent;
  // A test's view of the frames that reach the cable from the network; false drops one.
  std::function<bool(std::span<const uint8_t>)> tap_arriving;
  // A frame from the network reaches the board `delay` from now (after its wire time).
  // `claimed_len`, when not 0, is the length the DMA writes into the descriptor's status in place
  // of the true one (a damaged frame).
  void receive(std::span<const uint8_t> frame, ns_t delay = 0, uint32_t claimed_len = 0);
  // Frames the receive ring had no room for.
  uint64_t missed() const { return missed_; }
  const std::vector<Frame>& frames() const { return log_; }
  // The frames as an Ethernet pcap capture; false when the file cannot be written.
  bool write_pcap(const std::string& path) const;
  // Frames still on their way to the board.
  size_t in_flight() const { return rx_queue_.size(); }

 private:
  struct Pending {
    ns_t due;
    std::vector<uint8_t> data;
    uint32_t claimed_len;
  };
  static void fire_rx(Event* e);
  void deliver(Pending& p);
  void transmit();
  void update_line();
  Intc& intc_;
  Rct& rct_;
  uint32_t config_ = 0, mdio_addr_ = 0, mdio_data_ = 0, mac_hi_ = 0, mac_lo_ = 0;
  uint32_t bus_mode_ = 0, rx_list_ = 0, tx_list_ = 0, status_ = 0, op_mode_ = 0, int_enable_ = 0;
  uint32_t rx_cur_ = 0, tx_cur_ = 0;
  bool rx_running_ = false;
  uint64_t missed_ = 0;
  std::deque<Pending> rx_queue_;
  Event rx_ev_;
  std::vector<Frame> log_;
};

// The network behind the cable, made with libslirp: a gateway (and TFTP server) at 10.0.2.2 on
// 10.0.2.0/24, the TFTP server serving one host folder. It answers ARP and pings to its own
// addresses and runs on the board's simulated clock; it opens no host sockets.
class SlirpNet {
 public:
  static constexpr const char* GATEWAY = "10.0.2.2";
  SlirpNet(Eth& eth, const std::string& tftp_dir);
  ~SlirpNet();
  SlirpNet(const SlirpNet&) = delete;
  SlirpNet& operator=(const SlirpNet&) = delete;
  // A frame from the board.
  void input(std::span<const uint8_t> frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
