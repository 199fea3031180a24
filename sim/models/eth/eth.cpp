/*
 * Models an Ethernet controller and its PHY: registers, descriptor rings in DRAM and an interrupt
 * line. A transmit poll walks the transmit ring at once and passes the frames to the hooks.
 * Arriving frames wait in a queue sorted by due time, with one scheduler event armed for the
 * front, until they are copied into the buffer of the current receive descriptor. Both directions
 * record events in status_, and update_line has to run after a change to it or to the enable mask
 * for the interrupt to follow.
 */
#include "sim/eth.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "arch/le.h"
#include "sim/dram_model.h"
#include "sim/intc.h"
#include "sim/log.h"
#include "sim/pcap.h"
#include "sim/rct.h"

namespace sim {

namespace {
// The PHY's basic status register: 100 Mbit/s full duplex able, auto-negotiation able; link
// (bit 2) and auto-negotiation complete (bit 5) while the cable is in.
constexpr uint32_t BMSR_IDLE = 0x7809, BMSR_LINK = 0x0024;
// Counts the check sequence too, as deliver appends it before clipping.
constexpr uint32_t MAX_FRAME = 1518;
}  // namespace

Eth::Eth(Intc& intc, Rct& rct) : intc_(intc), rct_(rct) {
  rx_ev_.fire = fire_rx;
  rx_ev_.owner = this;
}

// The scheduler may still hold a pointer to the event inside this object.
Eth::~Eth() { sched().cancel(&rx_ev_); }

bool Eth::link_up() const { return (rct_.boot_mode() & STRAP_ETHERNET) != 0; }

// Goes further than the software reset in BUS_MODE, which keeps the MAC and MDIO registers, the
// missed count and the log.
void Eth::reset() {
  sched().cancel(&rx_ev_);
  rx_queue_.clear();
  config_ = mdio_addr_ = mdio_data_ = mac_hi_ = mac_lo_ = 0;
  bus_mode_ = rx_list_ = tx_list_ = status_ = op_mode_ = int_enable_ = 0;
  rx_cur_ = tx_cur_ = 0;
  rx_running_ = false;
  missed_ = 0;
  log_.clear();
  update_line();
}

uint32_t Eth::read(uint32_t offset, unsigned) {
  switch (offset) {
    case MAC_CONFIG: return config_;
    case MDIO_ADDR: return mdio_addr_;
    case MDIO_DATA: return mdio_data_;
    case MAC_ADDR_HI: return mac_hi_;
    case MAC_ADDR_LO: return mac_lo_;
    case BUS_MODE: return bus_mode_;
    case RX_LIST: return rx_list_;
    case TX_LIST: return tx_list_;
    case STATUS: return status_;
    case OP_MODE: return op_mode_;
    case INT_ENABLE: return int_enable_;
    default: return 0;
  }
}

void Eth::write(uint32_t offset, uint32_t value, unsigned) {
  switch (offset) {
    case MAC_CONFIG: config_ = value; break;
    case MDIO_ADDR: {
      // The management frame completes within the access: busy reads back clear.
      mdio_addr_ = value & ~1u;
      const uint32_t phy = (value >> 11) & 31, reg = (value >> 6) & 31;
      // Bit 1 marks a write, which leaves the data register alone. Only PHY address 1 answers:
      // 0x0840 decodes to PHY 1, register 1, and reads 0x782d with the link up. Its other
      // registers read 0, and absent PHYs read 0xffff.
      if (!(value & 2)) mdio_data_ = phy == 1 && reg == 1 ? BMSR_IDLE | (link_up() ? BMSR_LINK : 0)
                                     : phy == 1 ? 0 : 0xffff;
      break;
    }
    case MDIO_DATA: mdio_data_ = value & 0xffff; break;
    case MAC_ADDR_HI: mac_hi_ = value; break;
    case MAC_ADDR_LO: mac_lo_ = value; break;
    case BUS_MODE:
      if (value & 1) {
        // A software reset stops both engines and forgets the rings; it is done at once.
        sched().cancel(&rx_ev_);
        rx_queue_.clear();
        status_ = op_mode_ = int_enable_ = rx_list_ = tx_list_ = 0;
        rx_cur_ = tx_cur_ = 0;
        rx_running_ = false;
        bus_mode_ = 0;
        update_line();
      } else {
        bus_mode_ = value;
      }
      break;
    case TX_POLL: transmit(); break;
    case RX_POLL: rx_running_ = rx_list_ != 0; break;
    case RX_LIST: rx_list_ = rx_cur_ = value; break;
    case TX_LIST: tx_list_ = tx_cur_ = value; break;
    case STATUS:
      // Writing a one clears that event; update_line then rebuilds the summary bits from the
      // events left.
      status_ &= ~(value & 0x1ffff);
      update_line();
      break;
    case OP_MODE: op_mode_ = value; break;
    case INT_ENABLE:
      int_enable_ = value;
      update_line();
      break;
    default: break;
  }
}

void Eth::update_line() {
  // Summary bits are derived afresh, so clearing one while its cause is still set brings it back.
  uint32_t s = status_ & 0x1ffff & ~(ST_AIS | ST_NIS);
  if (s & 0x0045) s |= ST_NIS;   // transmit, transmit unavailable, receive
  if (s & 0x27ba) s |= ST_AIS;   // the error and stop events
  status_ = (status_ & ~(ST_AIS | ST_NIS)) | (s & (ST_AIS | ST_NIS));
  intc_.set_line(LINE, (status_ & int_enable_) != 0);
}

void Eth::transmit() {
  // The descriptors the driver handed over, in ring order, each one frame.
  for (unsigned n = 0; n < 64; ++n) {
    const uint32_t d = tx_cur_;
    if (!d || !dram_in_range(d, 16)) {
      status_ |= ST_FBI;
      break;
    }
    const uint32_t st = dram_get32(d), ctl = dram_get32(d + 4), buf = dram_get32(d + 8);
    if (!(st & OWN)) {
      status_ |= ST_TU;
      break;
    }
    const uint32_t len = ctl & 0x7ff;
    if (len && !dram_in_range(buf, len)) {
      dram_put32(d, st & ~OWN);
      status_ |= ST_FBI;
      break;
    }
    // Copy the frame before clearing the descriptor, since the driver may reuse the buffer once it
    // owns it again.
    std::vector<uint8_t> f(dram_host(buf), dram_host(buf) + len);
    dram_put32(d, 0);
    if (ctl & (1u << 31)) status_ |= ST_TI;
    tx_cur_ = (ctl & END_OF_RING) || !(ctl & CHAINED) ? tx_list_ : dram_get32(d + 12);
    // The descriptor is already completed here, so the driver sees a lost frame as sent.
    if (!(config_ & 0x8) || !link_up()) continue;  // transmitter off or no cable: lost
    if (tap_sent && !tap_sent(f)) continue;
    log_.push_back({sched().now(), false, f});
    if (to_network) to_network(f);
  }
  update_line();
}

void Eth::receive(std::span<const uint8_t> frame, ns_t delay, uint32_t claimed_len) {
  if (tap_arriving && !tap_arriving(frame)) return;
  Pending p{sched().now() + delay + frame.size() * NS_PER_BYTE,
            std::vector<uint8_t>(frame.begin(), frame.end()), claimed_len};
  // upper_bound places a frame behind those with the same due time, keeping arrival order.
  auto at = std::upper_bound(rx_queue_.begin(), rx_queue_.end(), p.due,
                             [](ns_t due, const Pending& q) { return due < q.due; });
  rx_queue_.insert(at, std::move(p));
  // Re-arm each time, as the new frame may be due before the one the event was set for.
  sched().schedule_at(&rx_ev_, rx_queue_.front().due);
}

void Eth::fire_rx(Event* e) {
  Eth* self = static_cast<Eth*>(e->owner);
  while (!self->rx_queue_.empty() && self->rx_queue_.front().due <= sched().now()) {
    Pending p = std::move(self->rx_queue_.front());
    self->rx_queue_.pop_front();
    self->deliver(p);
  }
  if (!self->rx_queue_.empty()) sched().schedule_at(&self->rx_ev_, self->rx_queue_.front().due);
}

void Eth::deliver(Pending& p) {
  if (!link_up() || !(config_ & 0x4)) return;
  // Logged before the descriptor check, so a frame missed for want of a descriptor still appears
  // in the capture.
  log_.push_back({sched().now(), true, p.data});
  // A frame finds its descriptor when it arrives, whether or not the engine was suspended.
  const uint32_t d = rx_cur_;
  if (!rx_running_ || !d || !dram_in_range(d, 16) || !(dram_get32(d) & OWN)) {
    ++missed_;
    if (rx_running_) status_ |= ST_RU;
    update_line();
    return;
  }
  const uint32_t ctl = dram_get32(d + 4), buf = dram_get32(d + 8);
  const uint32_t room = ctl & 0x7ff;
  // The frame with its check sequence, as far as the buffer holds it.
  std::vector<uint8_t> wire = p.data;
  const uint32_t fcs = static_cast<uint32_t>(crc32(0, wire.data(), static_cast<uInt>(wire.size())));
  for (int i = 0; i < 4; ++i) wire.push_back(static_cast<uint8_t>(fcs >> (8 * i)));
  // A 60-byte frame becomes 64 with its check sequence; a 2000-byte one becomes 2004 and is cut to
  // 1518, or to the buffer size if smaller.
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(wire.size()), std::min(room, MAX_FRAME));
  if (n && !dram_in_range(buf, n)) {
    status_ |= ST_FBI;
    update_line();
    return;
  }
  std::copy_n(wire.begin(), n, dram_host(buf));
  // The reported length is the uncut size, or the caller's claimed length when nonzero, so it can
  // exceed the bytes stored.
  const uint32_t len = p.claimed_len ? p.claimed_len : static_cast<uint32_t>(wire.size());
  // Written after the data, so a completed descriptor has its frame in place. A length of 64 gives
  // 0x00400300.
  dram_put32(d, ((len & 0x3fff) << 16) | (1u << 9) | (1u << 8));
  rx_cur_ = (ctl & END_OF_RING) || !(ctl & CHAINED) ? rx_list_ : dram_get32(d + 12);
  status_ |= ST_RI;
  update_line();
}

bool Eth::write_pcap(const std::string& path) const {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = pcap_write_header(f, PCAP_LINK_ETHERNET);
  for (const Frame& fr : log_) {
    uint8_t rec[16];
    const uint32_t len = static_cast<uint32_t>(fr.data.size());
    pcap_record_header(rec, fr.at, len);
    ok = ok && std::fwrite(rec, 1, sizeof rec, f) == sizeof rec &&
         std::fwrite(fr.data.data(), 1, len, f) == len;
  }
  // fclose comes first so that the file is closed even after a failed write, and an error while
  // flushing also returns false.
  return std::fclose(f) == 0 && ok;
}

}  // namespace sim
