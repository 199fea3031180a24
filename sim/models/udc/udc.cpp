/*
 * Simulates a USB device controller between a driver, which uses registers and descriptor chains
 * in DRAM, and a simulated host, which calls attach(), setup(), out() and in(). For IN, a poll
 * demand copies a chain into per-endpoint queues that in() later empties; for OUT, out() writes
 * each packet straight into the current descriptor's buffer. Results reach the driver as status
 * bits through raise() and ep_raise(), which update the interrupt line. Every bus event also goes
 * into log_, from which write_pcap() builds a capture.
 */
#include "sim/udc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "sim/dram_model.h"
#include "sim/intc.h"
#include "sim/log.h"
#include "sim/pcap.h"
#include "sim/rct.h"

namespace sim {

namespace {

constexpr uint32_t RCT_USB_CLK_EN = 0x088;
constexpr uint32_t PHY_POWER_BITS = 0x6;
// A transmit ring is never longer than this; a chain that does not end within it is cut.
constexpr unsigned MAX_CHAIN = 64;

}  // namespace

Udc::Udc(Intc& intc, Rct& rct) : intc_(intc), rct_(rct) {
  // The callbacks are static functions, so the events carry the object in owner.
  sof_.fire = sof_fire;
  sof_.owner = this;
  iso_ev_.fire = iso_fire;
  iso_ev_.owner = this;
}

Udc::~Udc() {
  sched().cancel(&sof_);
  sched().cancel(&iso_ev_);
}

void Udc::reset() {
  sched().cancel(&sof_);
  sched().cancel(&iso_ev_);
  for (Ep& e : in_) e = Ep{};
  for (Ep& e : out_) e = Ep{};
  cfg_ = ctl_ = intr_ = ep_intr_ = 0;
  // A set mask bit blocks its interrupt, so everything starts out blocked.
  intr_mask_ = 0x7F;
  ep_intr_mask_ = 0xFFFFFFFF;
  std::fill(std::begin(ep_cfg_), std::end(ep_cfg_), 0u);
  attached_ = suspended_ = false;
  hw_values_ = 0;
  hw_status_ = 0;
  speed_ = Speed::High;
  rx_fifo_words_ = 0;
  rx_fifo_stuck_ = false;
  std::fill(std::begin(tx_stuck_), std::end(tx_stuck_), false);
  bna_ = herr_ = 0;
  iso_lost_ = 0;
  log_.clear();
  writes_ = 0;
  update_line();
}

// Both power bits and the clock enable are needed; one power bit alone counts as off.
bool Udc::phy_on() const {
  return (rct_.reg(Rct::POWER) & PHY_POWER_BITS) == PHY_POWER_BITS &&
         (rct_.reg(RCT_USB_CLK_EN) & 1);
}

// The line is a level: it stays up until the status bits are cleared or masked. Code that changes
// a status or mask word has to end here.
void Udc::update_line() {
  const bool dev = (intr_ & ~intr_mask_ & 0x7F) != 0;
  const bool ep = (ep_intr_ & ~ep_intr_mask_) != 0;
  intc_.set_line(LINE, dev || ep);
}

uint32_t Udc::dev_status() const {
  uint32_t s = hw_values_ & 0xFFF;
  if (suspended_) s |= DSTS_SUSPENDED;
  // The speed field reads 2 while detached, 0 at high speed and 1 otherwise.
  const uint32_t spd = !attached_ ? 2u : speed_ == Speed::High ? 0u : 1u;
  s |= spd << 13;
  if (!rx_fifo_stuck_ && rx_fifo_words_ == 0) s |= DSTS_RX_FIFO_EMPTY;
  // The microframe number fills bits 18 to 31 and wraps after 16384; number 5 shows as 0x140000.
  s |= static_cast<uint32_t>((sched().now() / MICROFRAME_NS) & 0x3FFF) << 18;
  return s;
}

void Udc::raise(uint32_t dev_bits) {
  intr_ |= dev_bits;
  update_line();
}

void Udc::ep_raise(bool in_dir, unsigned ep, uint32_t sts) {
  Ep& e = in_dir ? in_ep(ep) : out_ep(ep);
  e.sts |= sts;
  // IN endpoints use the low half of the word and OUT endpoints the high half: OUT 2 sets bit 18.
  ep_intr_ |= 1u << ((ep % EPS) + (in_dir ? 0 : 16));
  update_line();
}

uint32_t Udc::reg(uint32_t offset) const { return const_cast<Udc*>(this)->read(offset, 4); }

uint32_t Udc::read(uint32_t offset, unsigned) {
  if (offset < EP_OUT + EPS * EP_STRIDE) {
    const bool in_dir = offset < EP_OUT;
    const unsigned n = ((offset - (in_dir ? EP_IN : EP_OUT)) / EP_STRIDE);
    if (n >= EPS) return 0;
    const Ep& e = in_dir ? in_[n] : out_[n];
    switch (offset % EP_STRIDE) {
      case EP_CTL: return e.ctl;
      case EP_STS: return e.sts;
      case EP_BUFSIZE: return in_dir ? e.bufsize : 0;
      case EP_MPS: return e.mps;
      case EP_SETUP: return in_dir ? 0 : e.setup;
      case EP_DESC: return e.desc;
      default: return 0;
    }
  }
  switch (offset) {
    case DEV_CFG: return cfg_;
    case DEV_CTL: return ctl_;
    case DEV_STS: return dev_status();
    case DEV_INTR: return intr_;
    case DEV_INTR_MASK: return intr_mask_;
    case EP_INTR: return ep_intr_;
    case EP_INTR_MASK: return ep_intr_mask_;
    case RX_FIFO:
      // Reading takes one word off the count, which is how the FIFO gets empty; a stuck FIFO keeps
      // its count.
      if (!rx_fifo_stuck_ && rx_fifo_words_) --rx_fifo_words_;
      return 0;
    default: break;
  }
  if (offset >= EP_CFG && offset < EP_CFG + 4 * EP_CFG_WORDS) return ep_cfg_[(offset - EP_CFG) / 4];
  return 0;
}

void Udc::write(uint32_t offset, uint32_t v, unsigned) {
  ++writes_;
  if (offset < EP_OUT + EPS * EP_STRIDE) {
    const bool in_dir = offset < EP_OUT;
    const unsigned n = ((offset - (in_dir ? EP_IN : EP_OUT)) / EP_STRIDE);
    if (n >= EPS) return;
    Ep& e = in_dir ? in_[n] : out_[n];
    switch (offset % EP_STRIDE) {
      case EP_CTL: {
        // Bits 0 and 4-5 are kept; NAK (bit 6) only changes through set- and clear-NAK; flush
        // and poll demand act and read back as 0.
        uint32_t nak = e.ctl & CTL_NAK;
        if (v & CTL_SNAK) nak = CTL_NAK;
        // Tested last, so clearing wins when a write asks for both.
        if (v & CTL_CNAK) nak = 0;
        e.ctl = (v & (CTL_STALL | 0x30)) | nak;
        // Flush is handled before poll, so a write with both drops the old packets and keeps the
        // newly queued ones.
        if (in_dir && (v & CTL_FLUSH)) {
          e.packets.clear();
          e.iso.clear();
        }
        if (in_dir && (v & CTL_POLL)) tx_poll(n);
        break;
      }
      // Writing a 1 clears that bit: 0x50 with 0x40 written leaves 0x10. The endpoint's bit in
      // ep_intr_ is separate and needs its own clear.
      case EP_STS: e.sts &= ~v; break;
      case EP_BUFSIZE: e.bufsize = v; break;
      case EP_MPS: e.mps = v & 0x7FF; break;
      case EP_SETUP: e.setup = v; break;
      // Also takes OUT back to the head of the chain, as out() follows cur and not desc.
      case EP_DESC: e.desc = e.cur = v; break;
      default: break;
    }
    update_line();
    return;
  }
  switch (offset) {
    case DEV_CFG: cfg_ = v; break;
    case DEV_CTL: {
      const bool was_connected = !(ctl_ & DCTL_SOFT_DISCONNECT);
      ctl_ = v;
      // Acts on the change to disconnected, so repeating the same value does not log a second
      // departure.
      if (was_connected && (v & DCTL_SOFT_DISCONNECT) && attached_) {
        attached_ = suspended_ = false;
        drop_in_fifos();
        note('D', 0, Reply::Ack);
      }
      break;
    }
    case DEV_INTR: intr_ &= ~v; break;
    case DEV_INTR_MASK:
      intr_mask_ = v;
      // The start-of-frame event runs only while its interrupt is unmasked, so a new mask may have
      // to start or stop it.
      sof_rearm();
      break;
    case EP_INTR: ep_intr_ &= ~v; break;
    case EP_INTR_MASK: ep_intr_mask_ = v; break;
    default:
      if (offset >= EP_CFG && offset < EP_CFG + 4 * EP_CFG_WORDS)
        ep_cfg_[(offset - EP_CFG) / 4] = v;
      break;
  }
  update_line();
}

// Poll demand: the DMA walks the endpoint's chain from its descriptor pointer and moves every
// descriptor's bytes into the transmit FIFO as packets of the endpoint's size (a descriptor of 0
// bytes is one zero-length packet), marking each descriptor done, until the last one.
void Udc::tx_poll(unsigned n) {
  Ep& e = in_[n];
  if (herr_ & (1u << n)) {
    // An injected error is used up by one poll, which leaves the chain untouched; the next poll
    // runs normally.
    herr_ &= ~(1u << n);
    return ep_raise(true, n, STS_HOST_ERR);
  }
  if (bna_ & (1u << n)) {
    bna_ &= ~(1u << n);
    return ep_raise(true, n, STS_BNA);
  }
  uint32_t d = e.desc;
  for (unsigned i = 0; i < MAX_CHAIN && d; ++i) {
    if (!dram_in_range(d, 16)) {
      board_log("udc: IN %u refuses descriptor 0x%08x: outside DRAM", n, d);
      return ep_raise(true, n, STS_HOST_ERR);
    }
    const uint32_t st = dram_get32(d);
    // Packets from earlier descriptors of the chain stay queued, but the poll ends without
    // STS_TX_DONE.
    if ((st & BS_MASK) != BS_HOST_READY) return ep_raise(true, n, STS_BNA);
    if (tx_stuck_[n]) {
      // A stuck endpoint leaves its descriptor marked busy and raises nothing, so the driver sees
      // a transfer that does not finish.
      dram_put32(d, (st & ~BS_MASK) | BS_DMA_BUSY);
      return;
    }
    // An isochronous descriptor keeps its (micro)frame number in bits 26-16 and a flag in bit
    // 14: its count is the low 14 bits, one packet for that frame.
    const bool iso = ((e.ctl >> 4) & 3) == 1;
    const uint32_t count = st & (iso ? ISO_COUNT : D_COUNT), buf = dram_get32(d + 8);
    if (count && !dram_in_range(buf, count)) {
      board_log("udc: IN %u refuses buffer 0x%08x (%u bytes): outside DRAM", n, buf, count);
      return ep_raise(true, n, STS_HOST_ERR);
    }
    const uint32_t mps = e.mps ? e.mps : 64;
    if (iso) {
      const uint32_t frame = (st >> 16) & 0x7FF;
      if (count == 0) e.iso.push_back({frame, false, {}});
      for (uint32_t off = 0; off < count; off += mps) {
        const uint32_t k = std::min(mps, count - off);
        e.iso.push_back({frame, false, {dram_host(buf + off), dram_host(buf + off) + k}});
      }
    } else {
      if (count == 0) e.packets.emplace_back();
      // 150 bytes at a packet size of 64 become 64, 64 and 22. An exact multiple such as 128 gets
      // no zero-length packet after it.
      for (uint32_t off = 0; off < count; off += mps) {
        const uint32_t k = std::min(mps, count - off);
        e.packets.emplace_back(dram_host(buf + off), dram_host(buf + off) + k);
      }
    }
    dram_put32(d, (st & ~BS_MASK) | BS_DMA_DONE);
    if (st & D_LAST) break;
    d = dram_get32(d + 12);
  }
  // Other endpoint types report done as soon as the data is in the FIFO, before the host has taken
  // it.
  if (((e.ctl >> 4) & 3) != 1) return ep_raise(true, n, STS_TX_DONE);
  // The chain's transmit is done when its last packet has left in its frame.
  if (e.iso.empty()) return ep_raise(true, n, STS_TX_DONE);
  // Marks the packet whose departure completes the chain. iso_expire() then drops packets that are
  // already late and sets the event for the rest.
  e.iso.back().last = true;
  iso_expire();
}

uint32_t Udc::frame_now() { return static_cast<uint32_t>(sched().now() / FRAME_NS) & 0x7FF; }

// Called for packets sent and for packets lost, so the driver gets its completion either way.
void Udc::iso_gone(unsigned ep, const IsoPacket& p) {
  if (p.last) ep_raise(true, ep, STS_TX_DONE);
}

// Drops the isochronous packets whose frame has passed, then sets iso_ev_ for the next moment one
// could become late.
void Udc::iso_expire() {
  const uint32_t now = frame_now();
  // One above the largest possible distance, standing for no packet waiting.
  uint32_t soonest = 0x800;
  for (unsigned n = 0; n < EPS; ++n) {
    Ep& e = in_[n];
    while (!e.iso.empty()) {
      // Frame numbers wrap at 2048, so the distance is taken modulo that and its upper half means
      // the past. At frame 2046, a packet for frame 1 is 3 ahead, while one for 2045 gives 0x7FF
      // and is late.
      const uint32_t ahead = (e.iso.front().frame - now) & 0x7FF;
      if (ahead < 0x400) {
        soonest = std::min(soonest, ahead);
        break;
      }
      const IsoPacket p = std::move(e.iso.front());
      e.iso.pop_front();
      ++iso_lost_;
      iso_gone(n, p);
    }
  }
  // At most one event is pending for all endpoints. In frame 10 with the nearest packet 2 ahead,
  // it is set for the start of frame 13.
  sched().cancel(&iso_ev_);
  // The first frame in which the head packet of some endpoint is late.
  if (soonest < 0x800)
    sched().schedule_at(&iso_ev_, (sched().now() / FRAME_NS + soonest + 1) * FRAME_NS);
}

void Udc::iso_fire(Event* ev) { static_cast<Udc*>(ev->owner)->iso_expire(); }

// Counts bytes, so queued zero-length packets do not show up in the result.
size_t Udc::in_queued(unsigned ep) const {
  size_t n = 0;
  for (const auto& p : in_[ep % EPS].packets) n += p.size();
  for (const auto& p : in_[ep % EPS].iso) n += p.data.size();
  return n;
}

void Udc::note(char kind, unsigned ep, Reply r, std::span<const uint8_t> data) {
  // Kinds other than 'I' take their transfer type from the OUT side of the endpoint.
  const Ep& e = kind == 'I' ? in_[ep % EPS] : out_[ep % EPS];
  log_.push_back(Transaction{sched().now(),
                             kind,
                             ep,
                             r,
                             {data.begin(), data.end()},
                             static_cast<uint8_t>((e.ctl >> 4) & 3)});
}

// A control transfer is one submission (its SETUP, and the data of an OUT stage) and one
// completion (the data of an IN stage, or the stall) once its status stage or stall is seen, as
// usbmon shows it; other endpoints' packets are each a completion.
bool Udc::write_pcap(const std::string& path) const {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = pcap_write_header(f, PCAP_LINK_USB_LINUX_MMAPPED);
  static constexpr uint8_t USBMON_TYPE[4] = {2, 0, 3, 1};  // control, isochronous, bulk, interrupt
  constexpr int32_t E_INPROGRESS = -115, E_PIPE = -32;
  uint64_t id = 0;
  // The submission and the completion of one transfer carry the same URB id.
  auto emit = [&](uint64_t urb, ns_t at, char kind, uint8_t type, uint8_t epnum, int32_t status,
                  uint32_t len, std::span<const uint8_t> data, const uint8_t* setup) {
    const uint32_t cap = static_cast<uint32_t>(data.size());
    // Room for the 16-byte record header and the 64-byte usbmon header; the payload is written
    // separately after them.
    uint8_t rec[16 + 64] = {};
    pcap_record_header(rec, at, 64 + cap);
    uint8_t* h = rec + 16;
    put_le32(h, static_cast<uint32_t>(urb));
    put_le32(h + 4, static_cast<uint32_t>(urb >> 32));
    h[8] = static_cast<uint8_t>(kind);
    h[9] = type;
    h[10] = epnum;
    h[11] = 1;  // device
    h[12] = 1;  // bus
    h[14] = setup ? 0 : '-';
    h[15] = cap ? 0 : '>';
    put_le32(h + 16, static_cast<uint32_t>(at / NS_PER_S));
    put_le32(h + 24, static_cast<uint32_t>(at % NS_PER_S / 1000));
    put_le32(h + 28, static_cast<uint32_t>(status));
    put_le32(h + 32, len);
    put_le32(h + 36, cap);
    if (setup) std::memcpy(h + 40, setup, 8);
    // A failed write is remembered in ok while the loop goes on, so the file is still closed and
    // the caller gets false.
    ok &= std::fwrite(rec, 1, sizeof rec, f) == sizeof rec;
    if (cap) ok &= std::fwrite(data.data(), 1, cap, f) == cap;
  };
  // The control transfer being put together, from its SETUP until the status stage or a stall.
  struct {
    bool on = false, in = false;
    ns_t at = 0;
    uint8_t setup[8] = {};
    std::vector<uint8_t> data;
  } c;
  auto finish = [&](ns_t at, int32_t status) {
    const uint8_t dir = c.in ? 0x80 : 0;
    // The length is little-endian: bytes 0x12 and 0x00 give 18.
    const uint32_t wlength = static_cast<uint32_t>(c.setup[6] | c.setup[7] << 8);
    const std::span<const uint8_t> none;
    ++id;
    emit(id, c.at, 'S', 2, dir, E_INPROGRESS, wlength, c.in ? none : c.data, c.setup);
    emit(id, at, 'C', 2, dir, status, static_cast<uint32_t>(c.data.size()), c.in ? c.data : none,
         nullptr);
    c.on = false;
  };
  for (const Transaction& t : log_) {
    if (t.kind == 'S') {
      // A new SETUP replaces a transfer that is still open, which then does not appear in the
      // capture.
      if (t.reply != Reply::Ack || t.data.size() != 8) continue;
      c.on = true;
      c.at = t.at;
      std::memcpy(c.setup, t.data.data(), 8);
      // A request without data counts as OUT, so that its IN status packet takes the branch that
      // finishes it.
      c.in = (c.setup[0] & 0x80) && (c.setup[6] | c.setup[7]);
      c.data.clear();
      continue;
    }
    if (t.kind != 'I' && t.kind != 'O') continue;
    if (t.ep == 0) {
      // Endpoint 0 packets outside a transfer have no SETUP to belong to and are skipped.
      if (!c.on) continue;
      if (t.reply == Reply::Stall) {
        finish(t.at, E_PIPE);
      } else if (t.reply == Reply::Ack) {
        if ((t.kind == 'I') == c.in) {  // the data stage's direction
          c.data.insert(c.data.end(), t.data.begin(), t.data.end());
        } else {
          finish(t.at, 0);
        }
      }
      continue;
    }
    if (t.reply != Reply::Ack) continue;
    emit(++id, t.at, 'C', USBMON_TYPE[t.type & 3], static_cast<uint8_t>(t.ep | (t.kind == 'I' ? 0x80 : 0)),
         0, static_cast<uint32_t>(t.data.size()), t.data, nullptr);
  }
  // Closing writes out buffered data, so its result counts too.
  ok &= std::fclose(f) == 0;
  return ok;
}

void Udc::drop_in_fifos() {
  for (Ep& e : in_) {
    e.packets.clear();
    e.iso.clear();
  }
  sched().cancel(&iso_ev_);
}

bool Udc::attach(Speed s) {
  // The device shows up on the bus only with supply present, the PHY running and the driver not
  // holding it disconnected.
  if (!intc_.usb_supply() || !phy_on() || (ctl_ & DCTL_SOFT_DISCONNECT)) return false;
  attached_ = true;
  suspended_ = false;
  hw_values_ = 0;
  hw_status_ = 0;
  speed_ = s;
  // For this kind of entry the endpoint field carries the speed: 2 for high, 1 otherwise.
  note('A', s == Speed::High ? 2 : 1, Reply::Ack);
  raise(DI_RESET | DI_ENUM);
  return true;
}

// The cable leaves: the lines fall to the reset state, which the controller reports as a bus
// reset; VBUS tells the two apart.
void Udc::detach() {
  if (!attached_) return;
  attached_ = suspended_ = false;
  drop_in_fifos();
  sched().cancel(&sof_);
  note('D', 0, Reply::Ack);
  raise(DI_RESET);
}

// Queued IN packets and decoded values are lost, but the endpoint registers and descriptor
// pointers stay as the driver set them.
void Udc::bus_reset() {
  if (!attached_) return;
  suspended_ = false;
  hw_values_ = 0;
  hw_status_ = 0;
  drop_in_fifos();
  note('R', 0, Reply::Ack);
  raise(DI_RESET | DI_ENUM);
}

void Udc::suspend() {
  if (!attached_) return;
  suspended_ = true;
  // No start-of-frame interrupts occur during suspend; resume() brings them back if they are
  // unmasked.
  sched().cancel(&sof_);
  note('U', 0, Reply::Ack);
  raise(DI_SUSPEND);
}

void Udc::resume() {
  if (!attached_) return;
  suspended_ = false;
  note('W', 0, Reply::Ack);
  sof_rearm();
}

void Udc::sof_rearm() {
  if (attached_ && !suspended_ && !(intr_mask_ & DI_SOF)) {
    // An event already pending is kept, so calling this repeatedly does no harm. The new one falls
    // on the next microframe boundary, strictly after now.
    if (!sof_.scheduled())
      sched().schedule_at(&sof_, (sched().now() / MICROFRAME_NS + 1) * MICROFRAME_NS);
  } else {
    sched().cancel(&sof_);
  }
}

void Udc::sof_fire(Event* ev) {
  Udc& u = *static_cast<Udc*>(ev->owner);
  u.raise(DI_SOF);
  u.sof_rearm();
}

// SET_ADDRESS (5), SET_CONFIGURATION (9) and SET_INTERFACE (11), standard requests to the device
// or an interface, when the driver asked the controller to decode them.
bool Udc::hw_decode(std::span<const uint8_t> pkt) {
  // The direction bit is ignored; class and vendor requests, and those to an endpoint, go to the
  // driver. The packet's length has to be checked by the caller.
  if (!(cfg_ & DCFG_CSR_PRG) || (pkt[0] & 0x7F) > 1) return false;
  const uint32_t value = pkt[2] & 0xF, index = pkt[4] & 0xF;
  switch (pkt[1]) {
    // State 1 lets the status stage complete at once, while 2 holds it until the driver sets
    // DCTL_CFG_DONE.
    case 5: hw_status_ = 1; break;
    case 9:
      hw_values_ = (hw_values_ & ~0xFu) | value;
      // Cleared so that a value left from an earlier request cannot release this status stage.
      ctl_ &= ~DCTL_CFG_DONE;
      hw_status_ = 2;
      raise(DI_SET_CONFIG);
      break;
    case 11:
      // Interface 1 with alternate setting 2 gives 0x210 above the configuration in the low four
      // bits; dev_status() shows all three.
      hw_values_ = (hw_values_ & ~0xFF0u) | index << 4 | value << 8;
      ctl_ &= ~DCTL_CFG_DONE;
      hw_status_ = 2;
      raise(DI_SET_INTF);
      break;
    default: return false;
  }
  return true;
}

// The cable pulled: without VBUS the host sees the device leave at its next transaction.
bool Udc::on_bus() {
  if (attached_ && !intc_.usb_supply()) detach();
  return attached_;
}

Udc::Reply Udc::setup(std::span<const uint8_t> pkt) {
  if (!on_bus() || pkt.size() != 8) return Reply::Error;
  // A decoded request writes nothing to DRAM and raises no endpoint interrupt; the driver learns
  // of it from the device interrupt.
  if (hw_decode(pkt)) {
    note('S', 0, Reply::Ack, pkt);
    return Reply::Ack;
  }
  // A new SETUP abandons any status stage still owed for a decoded request.
  hw_status_ = 0;
  // The endpoint's NAK bit is not consulted here: it holds back data but not a SETUP.
  Ep& e = out_[0];
  if (!dram_in_range(e.setup, 16)) {
    note('S', 0, Reply::Error, pkt);
    return Reply::Error;
  }
  // The setup buffer is 16 bytes, with the status word at 0 and the packet at 8.
  std::memcpy(dram_host(e.setup + 8), pkt.data(), 8);
  dram_put32(e.setup, BS_DMA_DONE);
  // A SETUP clears a protocol stall of endpoint 0 in both directions.
  e.ctl &= ~CTL_STALL;
  in_[0].ctl &= ~CTL_STALL;
  note('S', 0, Reply::Ack, pkt);
  ep_raise(false, 0, STS_OUT_SETUP);
  return Reply::Ack;
}

Udc::Reply Udc::out(unsigned n, std::span<const uint8_t> pkt) {
  if (!on_bus() || n >= EPS) return Reply::Error;
  Ep& e = out_[n];
  auto reply = [&](Reply r) {
    note('O', n, r, pkt);
    return r;
  };
  // A stall takes precedence over NAK, and neither touches the descriptor.
  if (e.ctl & CTL_STALL) return reply(Reply::Stall);
  if ((e.ctl & CTL_NAK) || !(ctl_ & DCTL_RDE)) return reply(Reply::Nak);
  if (herr_ & (1u << (16 + n))) {
    herr_ &= ~(1u << (16 + n));
    ep_raise(false, n, STS_HOST_ERR);
    return reply(Reply::Nak);
  }
  if (bna_ & (1u << (16 + n))) {
    bna_ &= ~(1u << (16 + n));
    ep_raise(false, n, STS_BNA);
    return reply(Reply::Nak);
  }
  const uint32_t d = e.cur;
  if (!dram_in_range(d, 16)) {
    board_log("udc: OUT %u refuses descriptor 0x%08x: outside DRAM", n, d);
    ep_raise(false, n, STS_HOST_ERR);
    return reply(Reply::Nak);
  }
  const uint32_t st = dram_get32(d);
  // A chain the DMA finished waits for the driver's next one: the host is NAKed. A descriptor the
  // host still holds is a buffer-not-available error.
  if ((st & BS_MASK) == BS_DMA_DONE) return reply(Reply::Nak);
  if ((st & BS_MASK) != BS_HOST_READY) {
    ep_raise(false, n, STS_BNA);
    return reply(Reply::Nak);
  }
  const uint32_t buf = dram_get32(d + 8), len = static_cast<uint32_t>(pkt.size());
  if (len && !dram_in_range(buf, len)) {
    board_log("udc: OUT %u refuses buffer 0x%08x (%u bytes): outside DRAM", n, buf, len);
    ep_raise(false, n, STS_HOST_ERR);
    return reply(Reply::Nak);
  }
  if (len) std::memcpy(dram_host(buf), pkt.data(), len);
  // The finished descriptor reports the received length in its count and keeps its last flag.
  dram_put32(d, BS_DMA_DONE | (st & D_LAST) | len);
  const uint32_t next = dram_get32(d + 12);
  const uint32_t mps = e.mps ? e.mps : 64;
  // At a packet size of 64, a packet of 10 bytes ends the transfer. cur then stays on the finished
  // descriptor, so further packets are NAKed until the driver supplies a ready one. A full packet
  // with a next descriptor moves on without an interrupt.
  if ((st & D_LAST) || len < mps || next == 0) {
    ep_raise(false, n, STS_OUT_DATA);
  } else {
    e.cur = next;
  }
  return reply(Reply::Ack);
}

Udc::Reply Udc::in(unsigned n, std::vector<uint8_t>& got) {
  // Emptied first, so a reply without data leaves nothing from an earlier call.
  got.clear();
  if (!on_bus() || n >= EPS) return Reply::Error;
  Ep& e = in_[n];
  // Comes ahead of the stall and queue checks, because the controller answers this stage itself
  // and not from the FIFO.
  if (n == 0 && hw_status_) {
    // The status stage of a request the controller decoded.
    if (hw_status_ == 2 && !(ctl_ & DCTL_CFG_DONE)) {
      note('I', 0, Reply::Nak);
      return Reply::Nak;
    }
    hw_status_ = 0;
    note('I', 0, Reply::Ack, got);
    return Reply::Ack;
  }
  if (e.ctl & CTL_STALL) {
    note('I', n, Reply::Stall);
    return Reply::Stall;
  }
  if (((e.ctl >> 4) & 3) == 1) {
    // Isochronous: the packet of this frame, if the FIFO holds one.
    iso_expire();
    // Late packets are gone by now, so a head for another frame lies in the future and stays
    // queued.
    if ((e.ctl & CTL_NAK) || e.iso.empty() || e.iso.front().frame != frame_now()) {
      ep_raise(true, n, STS_IN_TOKEN);
      note('I', n, Reply::Nak);
      return Reply::Nak;
    }
    IsoPacket p = std::move(e.iso.front());
    e.iso.pop_front();
    got = std::move(p.data);
    note('I', n, Reply::Ack, got);
    // Reads just the last flag, which is still valid after the data has been moved out.
    iso_gone(n, p);
    return Reply::Ack;
  }
  if ((e.ctl & CTL_NAK) || e.packets.empty()) {
    // The token is seen; the endpoint's interrupt tells the driver when it is unmasked.
    ep_raise(true, n, STS_IN_TOKEN);
    note('I', n, Reply::Nak);
    return Reply::Nak;
  }
  got = std::move(e.packets.front());
  e.packets.pop_front();
  note('I', n, Reply::Ack, got);
  return Reply::Ack;
}

// Arms a single error for the endpoint, used up by the next tx_poll() or by an out() that gets
// past the stall and NAK checks. IN 1 is 0x2 and OUT 1 is 0x20000.
void Udc::inject_bna(unsigned ep, bool in_dir) { bna_ |= 1u << ((ep % EPS) + (in_dir ? 0 : 16)); }
void Udc::inject_host_error(unsigned ep, bool in_dir) {
  herr_ |= 1u << ((ep % EPS) + (in_dir ? 0 : 16));
}

}  // namespace sim
