// The USB 2.0 device controller at 0x60006000 (line 4, high level), with its descriptor-chain
// DMA engine, and the host's end of the cable.
//
// Registers: IN endpoint n at 0x000 + 0x20n and OUT endpoint n at 0x200 + 0x20n (+0x00 control,
// +0x04 status, +0x08 transmit buffer size (IN), +0x0C maximum packet size, +0x10 SETUP
// descriptor (OUT 0), +0x14 descriptor pointer); device configuration, control, status,
// interrupt, interrupt mask, endpoint interrupt, endpoint interrupt mask at 0x400..0x418; the
// endpoint configuration words at 0x504..0x51C; the receive FIFO port at 0x800.
//
// Descriptors (16 bytes in DRAM, little-endian): status quadlet (bits 31-30 buffer status:
// 00 host ready, 01 DMA busy, 10 DMA done, 11 host busy; 29-28 transfer status; 27 last; 15-0
// byte count), a reserved word, the buffer address and the next descriptor (0 ends a chain). The
// engine works within DRAM only: a descriptor or buffer outside it is refused with the host-error
// status. Work is done within the register access or host transaction that starts it, so that a
// driver's bounded poll sees it finished.
//
// With device configuration bit 17 (the driver programs the endpoint words itself when told), the
// controller decodes SET_ADDRESS, SET_CONFIGURATION and SET_INTERFACE on its own: their values go
// to device status bits 0-11, SET_CONFIGURATION and SET_INTERFACE raise device interrupt bits 0
// and 1, and the status stage is answered once the driver sets device control bit 13
// (configuration done). Without it every SETUP reaches the driver's setup record.
//
// The host port: attach at high or full speed, bus reset, suspend and resume, SETUP, IN and OUT
// transactions per endpoint. Every transaction is logged.
//
// Isochronous IN (endpoint type 1): each descriptor is one packet for the 1 ms frame in its bits
// 26-16. The packet waits in the FIFO for an IN token in that frame; one whose frame passes
// without a token is lost, as on the bus. The chain's transmit-done comes when its last packet
// has gone or been lost, so a sender is paced by the bus's frames.
#pragma once
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/sched.h"

namespace sim {

class Intc;
class Rct;

class Udc : public Model {
 public:
  static constexpr uint32_t BASE = USB_BASE;
  static constexpr unsigned LINE = USB_IRQ;
  static constexpr unsigned EPS = 4;
  enum : uint32_t {
    EP_IN = 0x000,
    EP_OUT = 0x200,
    EP_STRIDE = 0x20,
    EP_CTL = 0x00,
    EP_STS = 0x04,
    EP_BUFSIZE = 0x08,
    EP_MPS = 0x0C,
    EP_SETUP = 0x10,
    EP_DESC = 0x14,
    DEV_CFG = 0x400,
    DEV_CTL = 0x404,
    DEV_STS = 0x408,
    DEV_INTR = 0x40C,
    DEV_INTR_MASK = 0x410,
    EP_INTR = 0x414,
    EP_INTR_MASK = 0x418,
    EP_CFG = 0x504,
    EP_CFG_WORDS = 7,
    RX_FIFO = 0x800,
  };
  // Endpoint control bits.
  enum : uint32_t {
    CTL_STALL = 1u << 0,
    CTL_FLUSH = 1u << 1,
    CTL_POLL = 1u << 3,
    CTL_NAK = 1u << 6,
    CTL_SNAK = 1u << 7,
    CTL_CNAK = 1u << 8
  };
  // Endpoint status bits.
  enum : uint32_t {
    STS_OUT_DATA = 0x10,
    STS_OUT_SETUP = 0x20,
    STS_IN_TOKEN = 1u << 6,
    STS_BNA = 1u << 7,
    STS_HOST_ERR = 1u << 9,
    STS_TX_DONE = 1u << 10
  };
  // Device control and status bits.
  enum : uint32_t {
    DCTL_RDE = 1u << 2,
    DCTL_SOFT_DISCONNECT = 1u << 10,
    DCTL_CFG_DONE = 1u << 13,
    DCFG_CSR_PRG = 1u << 17,
    DSTS_SUSPENDED = 1u << 12,
    DSTS_RX_FIFO_EMPTY = 1u << 15
  };
  // Device interrupt bits.
  enum : uint32_t {
    DI_SET_CONFIG = 1u << 0,
    DI_SET_INTF = 1u << 1,
    DI_IDLE = 1u << 2,
    DI_RESET = 1u << 3,
    DI_SUSPEND = 1u << 4,
    DI_SOF = 1u << 5,
    DI_ENUM = 1u << 6
  };
  // Descriptor status.
  enum : uint32_t {
    BS_MASK = 3u << 30,
    BS_HOST_READY = 0,
    BS_DMA_BUSY = 1u << 30,
    BS_DMA_DONE = 2u << 30,
    BS_HOST_BUSY = 3u << 30,
    D_LAST = 1u << 27,
    D_COUNT = 0xFFFF,
    ISO_COUNT = 0x3FFF
  };
  static constexpr ns_t MICROFRAME_NS = 125 * NS_PER_US;
  static constexpr ns_t FRAME_NS = 8 * MICROFRAME_NS;

  enum class Speed { High, Full };
  enum class Reply { Ack, Nak, Stall, Error };
  struct Transaction {
    ns_t at;
    char kind;  // 'S' setup, 'I' in, 'O' out, 'R' bus reset, 'A' attach, 'D' detach,
                // 'U' suspend, 'W' resume
    unsigned ep;
    Reply reply;
    std::vector<uint8_t> data;
    uint8_t type;  // the endpoint's type bits (0 control, 1 isochronous, 2 bulk, 3 interrupt)
  };

  Udc(Intc& intc, Rct& rct);
  ~Udc() override;
  const char* name() const override { return "udc"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;

  // ---- the host's end of the cable ----
  // The host sees the device (VBUS present, PHY powered, not soft-disconnected): bus reset, then
  // the speed enumeration. False when it cannot see it.
  bool attach(Speed s);
  void detach();
  bool attached() const { return attached_; }
  Speed speed() const { return speed_; }
  void bus_reset();
  void suspend();
  void resume();
  // A SETUP packet on endpoint 0.
  Reply setup(std::span<const uint8_t> pkt);
  // One OUT data packet (at most the endpoint's packet size).
  Reply out(unsigned ep, std::span<const uint8_t> pkt);
  // One IN transaction: the next packet the endpoint has, into `got`.
  Reply in(unsigned ep, std::vector<uint8_t>& got);
  const std::vector<Transaction>& log() const { return log_; }
  // Writes the transactions logged so far as a usbmon capture (link type 220, the 64-byte
  // memory-mapped header): a control transfer as its submission and its completion (the whole
  // data stage, or the stall), any other acknowledged packet as the completion of its endpoint's
  // transfer. False when the file cannot be written.
  bool write_pcap(const std::string& path) const;
  void clear_log() { log_.clear(); }
  // Bytes queued for the host on an IN endpoint.
  size_t in_queued(unsigned ep) const;
  // Isochronous IN packets lost because no IN token came in their frame, since power-on.
  uint64_t iso_lost() const { return iso_lost_; }
  uint32_t reg(uint32_t offset) const;
  // Register writes since power-on.
  uint64_t writes() const { return writes_; }

  // ---- failure injection ----
  // The transmit DMA of the endpoint never completes (its descriptors stay busy).
  void set_tx_stuck(unsigned ep, bool on) { tx_stuck_[ep % EPS] = on; }
  // The receive FIFO holds data that reads of its port do not drain.
  void set_rx_fifo_stuck(bool on) { rx_fifo_stuck_ = on; }
  // The receive FIFO holds `words` words that reads of its port drain.
  void fill_rx_fifo(uint32_t words) { rx_fifo_words_ = words; }
  // The next DMA on the endpoint reports buffer-not-available / host error.
  void inject_bna(unsigned ep, bool in_dir);
  void inject_host_error(unsigned ep, bool in_dir);

 private:
  struct IsoPacket {
    uint32_t frame;  // 11-bit frame number
    bool last;       // the chain's last: its leaving completes the transmit
    std::vector<uint8_t> data;
  };
  struct Ep {
    uint32_t ctl = 0, sts = 0, bufsize = 0, mps = 0, setup = 0, desc = 0;
    uint32_t cur = 0;                          // the descriptor the DMA works on next (receive)
    std::deque<std::vector<uint8_t>> packets;  // IN: packets the DMA moved into the FIFO
    std::deque<IsoPacket> iso;                 // IN, isochronous: packets waiting for their frame
  };
  static void sof_fire(Event* e);
  static void iso_fire(Event* e);
  static uint32_t frame_now();
  // Drops the endpoint's packets whose frame has passed; schedules the next look.
  void iso_expire();
  void iso_gone(unsigned ep, const IsoPacket& p);
  void drop_in_fifos();
  bool on_bus();
  void update_line();
  void sof_rearm();
  bool phy_on() const;
  uint32_t dev_status() const;
  void raise(uint32_t dev_bits);
  void ep_raise(bool in_dir, unsigned ep, uint32_t sts);
  bool hw_decode(std::span<const uint8_t> pkt);
  void tx_poll(unsigned ep);
  void note(char kind, unsigned ep, Reply r, std::span<const uint8_t> data = {});
  Ep& in_ep(unsigned n) { return in_[n % EPS]; }
  Ep& out_ep(unsigned n) { return out_[n % EPS]; }

  Intc& intc_;
  Rct& rct_;
  Ep in_[EPS], out_[EPS];
  uint32_t cfg_ = 0, ctl_ = 0, intr_ = 0, intr_mask_ = 0x7F, ep_intr_ = 0,
           ep_intr_mask_ = 0xFFFFFFFF;
  uint32_t ep_cfg_[EP_CFG_WORDS] = {};
  bool attached_ = false, suspended_ = false;
  // The requests the controller decoded itself: their values (device status bits 0-11) and
  // whether a status stage is owed (2: once configuration is done, 1: at once).
  uint32_t hw_values_ = 0;
  int hw_status_ = 0;
  Speed speed_ = Speed::High;
  uint32_t rx_fifo_words_ = 0;
  bool rx_fifo_stuck_ = false;
  bool tx_stuck_[EPS] = {};
  uint32_t bna_ = 0, herr_ = 0;  // pending injections: bit n IN n, bit 16 + n OUT n
  Event sof_, iso_ev_;
  uint64_t iso_lost_ = 0;
  std::vector<Transaction> log_;
  uint64_t writes_ = 0;
};

}  // namespace sim
