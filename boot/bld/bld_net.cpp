// The boot loader's network stack: the Ethernet MAC and DMA driver, ARP, IPv4 with ICMP echo, one
// UDP endpoint and the TFTP read. Received frames are parsed in the Ethernet interrupt as they
// come; every field is checked against the frame's length before it is used, since a frame on the
// wire may be anything.
#include "boot/bld_net.h"

#include <cstddef>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/io.h"
#include "arch/le.h"
#include "boot/bld.h"
#include "boot/console.h"
#include "boot/hal.h"
#include "boot/ptb.h"

namespace boot {

namespace {

// The sizes add up to the frame offsets used below. A ping frame is 14 + 20 + 8 + 32 = 74 bytes,
// and `icmp_input` compares a reply's length with that sum.
constexpr uint32_t ETH_HDR = 14, ARP_LEN = 28, IP_HDR = 20, UDP_HDR = 8, ICMP_HDR = 8;
constexpr uint16_t TYPE_ARP = 0x0806, TYPE_IP = 0x0800;
constexpr uint8_t PROTO_ICMP = 1, PROTO_UDP = 17;
constexpr uint16_t PING_ID = 0x0200;
constexpr uint32_t PING_DATA = 32, PING_FRAME = ETH_HDR + IP_HDR + ICMP_HDR + PING_DATA;
static_assert(PING_FRAME == 74);
constexpr uint32_t UDP_PENDING_MAX = 1502;
constexpr uint32_t BROADCAST = 0xffffffff;
// Waits of the stack in timer 1's 100 ms ticks.
constexpr uint32_t ARP_WAIT_TICKS = 50, TFTP_RECV_MS = 2000, TFTP_TRIES = 3;

// These index both `want` and `arp`, so entry s of one belongs to entry s of the other; SLOTS is
// the count.
enum : int { SLOT_GW, SLOT_PING, SLOT_PEER, SLOTS };

// An `ip` of 0 means that the address is not resolved yet and `mac` must not be used.
struct arp_slot {
  uint32_t ip;
  uint8_t mac[6];
};

using frame_fn = int (*)(const uint8_t*, uint32_t);

struct eth_ops {
  uint8_t* (*tx_buffer)();
  int (*send)(uint32_t);
  int (*link_up)();
  void (*dma_reset)();
};

// The whole stack in one record, in the loader's data where the DMA reaches it. The driver's
// part (up to `up`) is cleared by `eth_init`; the stack's part is set before it.
struct net_dev {
  eth_desc tx[ETH_TX_DESCS];
  eth_desc rx[ETH_RX_DESCS];
  uint8_t tx_buf[ETH_TX_DESCS][ETH_BUF_SIZE];
  uint8_t rx_buf[ETH_RX_DESCS][ETH_BUF_SIZE];
  // Ring positions of the next descriptor to send from and the next to read. Both wrap at their
  // ring's size.
  uint32_t tx_cur, rx_cur;
  uint32_t err_bus, err_rx, err_rx_unavail, err_tx, err_tx_unavail, err_group1, err_group2;
  eth_ops ops;
  // Because it lies before `mac`, `eth_init` clears it with the driver's part and sets it again
  // only after the rings are built.
  net_dev* up;  // itself once the driver runs
  // The stack's part.
  uint8_t mac[6];
  uint32_t ip, mask, gw;
  uint16_t ip_id;
  uint32_t want[SLOTS];  // the IPs the slots wait for: gateway, ping target, UDP peer
  arp_slot arp[SLOTS];
  uint16_t ping_seq;
  // Set in the interrupt handler and polled by `net_ping`, hence volatile.
  volatile int ping_reply;
  uint16_t udp_port, udp_next_port;
  // Holds one datagram that came while no `udp_recv` was waiting. It is valid only while
  // `has_pending` is set.
  uint8_t pending[UDP_PENDING_MAX];
  uint32_t pending_len;
  uint16_t pending_port;
  volatile int has_pending;
  // The buffer of the `udp_recv` now waiting. The handler may write to it only while `waiting` is
  // nonzero.
  uint8_t* wait_buf;
  uint32_t wait_max, wait_len;
  uint16_t wait_port;
  volatile int waiting;
  frame_fn arp_handler, ip_handler;
  uint8_t tftp_buf[1500];
};
static_assert(sizeof(net_dev) <= BLD_NET_DEV_END - BLD_NET_DEV);
static_assert(offsetof(net_dev, tx) % 16 == 0 && offsetof(net_dev, rx) % 16 == 0);

// The record sits at a fixed place in DRAM and has no constructor run on it, so fields hold only
// what the code here writes or clears.
net_dev& N() { return *dram_at<net_dev>(BLD_NET_DEV); }

// Frames are built and handed over with the interrupt masked: the handler sends replies through
// the same ring.
struct irq_mask {
  // The member initialiser runs before the constructor's body, so this holds the state from before
  // the masking. Nested masks therefore unwind properly: an inner one, or one taken inside the
  // handler, restores "masked" rather than enabling interrupts early.
  uint32_t saved = arch_cpsr_get();
  irq_mask() { arch_cpsr_set(saved | CPSR_I); }
  ~irq_mask() { arch_cpsr_set(saved); }
  irq_mask(const irq_mask&) = delete;
  irq_mask& operator=(const irq_mask&) = delete;
};

uint32_t ip_at(const uint8_t* p) { return get_le32(p); }
void put_ip(uint8_t* p, uint32_t ip) { put_le32(p, ip); }

// The ones' complement sum of the internet checksum, folded.
uint32_t sum16(const uint8_t* p, uint32_t n, uint32_t acc = 0) {
  for (uint32_t i = 0; i + 1 < n; i += 2) acc += get_be16(p + i);
  // An odd last byte counts as the high half of a word padded with zero: a lone 0x12 adds 0x1200.
  if (n & 1) acc += uint32_t{p[n - 1]} << 8;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return acc;
}
// Used in two ways. To fill a header, its checksum field must be zero first and the result is
// stored there; to verify one, the sum runs over the stored checksum too and an intact header
// gives 0.
uint16_t checksum(const uint8_t* p, uint32_t n, uint32_t acc = 0) {
  return static_cast<uint16_t>(~sum16(p, n, acc) & 0xffff);
}
// The sum of the addresses, protocol and length that UDP's checksum covers beside the datagram. It
// is passed on as `acc`; its 12 bytes are an even count, so the 16-bit words of the datagram stay
// aligned.
uint32_t pseudo_sum(uint32_t src, uint32_t dst, uint8_t proto, uint32_t len) {
  uint8_t ph[12];
  put_ip(ph, src);
  put_ip(ph + 4, dst);
  ph[8] = 0;
  ph[9] = proto;
  put_be16(ph + 10, static_cast<uint16_t>(len));
  return sum16(ph, sizeof ph);
}

void eth_header(uint8_t* f, const uint8_t* dst, uint16_t type) {
  mem_copy(f, dst, 6);
  mem_copy(f + 6, N().mac, 6);
  put_be16(f + 12, type);
}

// Writes a 20-byte header without options; 0x45 is version 4 with a length of five 32-bit words.
// `total` counts this header and everything after it. The checksum comes last, over a zeroed
// field, since it covers all the others.
void ip_header(uint8_t* ip, uint32_t total, uint8_t ttl, uint8_t proto, uint32_t dst) {
  net_dev& d = N();
  ip[0] = 0x45;
  ip[1] = 0;
  put_be16(ip + 2, static_cast<uint16_t>(total));
  put_be16(ip + 4, d.ip_id++);
  put_be16(ip + 6, 0);
  ip[8] = ttl;
  ip[9] = proto;
  put_be16(ip + 10, 0);
  put_ip(ip + 12, d.ip);
  put_ip(ip + 16, dst);
  put_be16(ip + 10, checksum(ip, IP_HDR));
}

bool mac_known(int slot) {
  const arp_slot& s = N().arp[slot];
  return s.ip != 0;
}

// Waits until `done` or until timer 1's count passes `ticks` (counted from the caller's reset).
template <class F>
bool wait_until(F done, uint32_t ticks) {
  while (!done()) {
    // Checking `done` once more at the deadline keeps an event that arrived between the loop's
    // test and the timer's from being reported as a timeout.
    if (timer_get_count(1) > ticks) return done();
    arch_wait_for_interrupt();
  }
  return true;
}

// `op` 1 is a request and goes to the broadcast address, so `to_mac` may be null; `op` 2 is a
// reply to `to_mac`. It is called both from the main code and, through `arp_input`, from the
// interrupt handler.
void arp_send(uint16_t op, const uint8_t* to_mac, uint32_t to_ip) {
  static constexpr uint8_t BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  irq_mask m;
  net_dev& d = N();
  uint8_t* f = eth_tx_buffer();
  eth_header(f, op == 1 ? BCAST : to_mac, TYPE_ARP);
  uint8_t* a = f + ETH_HDR;
  put_be16(a, 1);
  put_be16(a + 2, TYPE_IP);
  a[4] = 6;
  a[5] = 4;
  put_be16(a + 6, op);
  mem_copy(a + 8, d.mac, 6);
  put_ip(a + 14, d.ip);
  mem_copy(a + 18, op == 1 ? BCAST : to_mac, 6);
  put_ip(a + 24, to_ip);
  eth_send(ETH_HDR + ARP_LEN);
}

// Makes `ip` the slot's wanted address and asks for its MAC.
void arp_request(int slot, uint32_t ip) {
  net_dev& d = N();
  d.want[slot] = ip;
  // Clearing the slot is what lets the answer in, since `arp_input` skips slots that already have
  // an address. It must come before the request is sent.
  mem_zero(&d.arp[slot], sizeof d.arp[slot]);
  arp_send(1, nullptr, ip);
}

// Runs in the interrupt handler. A waiting `udp_recv` gets the data straight into its buffer, cut
// to its size; otherwise one datagram is kept for the next call. While that one is unread, later
// ones are dropped.
void udp_deliver(const uint8_t* data, uint32_t len, uint16_t src_port) {
  net_dev& d = N();
  if (d.waiting) {
    const uint32_t n = len < d.wait_max ? len : d.wait_max;
    mem_copy(d.wait_buf, data, n);
    d.wait_len = n;
    d.wait_port = src_port;
    // Cleared last, because this is the signal that ends the wait: the length and port must
    // already be in place.
    d.waiting = 0;
  } else if (!d.has_pending && len <= UDP_PENDING_MAX) {
    mem_copy(d.pending, data, len);
    d.pending_len = len;
    d.pending_port = src_port;
    d.has_pending = 1;
  }
}

// `ip_input` has checked that `ihl` and `total` lie within the frame, so n cannot wrap below zero
// and the copy below stays inside the received data.
int icmp_input(const uint8_t* f, uint32_t ihl, uint32_t total) {
  net_dev& d = N();
  const uint8_t* ip = f + ETH_HDR;
  const uint8_t* icmp = ip + ihl;
  const uint32_t n = total - ihl;
  if (n < ICMP_HDR || checksum(icmp, n) != 0) return -8;
  if (icmp[0] == 8 && icmp[1] == 0) {
    // The reply is the request turned round, of the same length.
    const uint32_t len = ETH_HDR + total;
    irq_mask m;
    uint8_t* r = eth_tx_buffer();
    // Identifier, sequence number, payload and any IP options come back unchanged with the copy;
    // only the fields that differ in a reply are rewritten after it.
    mem_copy(r, f, len);
    eth_header(r, f + 6, TYPE_IP);
    uint8_t* rip = r + ETH_HDR;
    put_be16(rip + 4, d.ip_id++);
    put_be16(rip + 6, 0);
    rip[8] = 255;
    put_be16(rip + 10, 0);
    // The new destination is read from the received frame, not from the copy, so the order of
    // these two address writes does not matter.
    put_ip(rip + 16, ip_at(ip + 12));
    put_ip(rip + 12, d.ip);
    // Summed over `ihl` rather than 20 bytes, since options were copied with the header.
    put_be16(rip + 10, checksum(rip, ihl));
    uint8_t* ricmp = rip + ihl;
    ricmp[0] = 0;
    ricmp[1] = 0;
    put_be16(ricmp + 2, 0);
    put_be16(ricmp + 2, checksum(ricmp, n));
    eth_send(len);
    return 0;
  }
  // The sequence number must be that of the latest request, so a late answer to an earlier ping
  // does not count for the present one.
  if (icmp[0] == 0 && icmp[1] == 0 && ETH_HDR + total == PING_FRAME &&
      get_be16(icmp + 4) == PING_ID && get_be16(icmp + 6) == d.ping_seq) {
    // `net_ping` fills the payload with the bytes 0 to 31, and they must come back the same.
    for (uint32_t i = 0; i < PING_DATA; ++i)
      if (icmp[ICMP_HDR + i] != i) return -9;
    d.ping_reply = 1;
  }
  return 0;
}

// Returns 0 for a datagram that is sound but not for the open endpoint, and a negative code for a
// malformed one.
int udp_input(const uint8_t* f, uint32_t ihl, uint32_t total) {
  net_dev& d = N();
  const uint8_t* ip = f + ETH_HDR;
  const uint8_t* u = ip + ihl;
  const uint32_t n = total - ihl;
  if (n < UDP_HDR) return -10;
  const uint32_t ulen = get_be16(u + 4);
  // The datagram's own length must lie within the packet before anything of it is read.
  if (ulen < UDP_HDR || ulen > n) return -11;
  // A checksum of 0 means the sender computed none.
  if (get_be16(u + 6) != 0 &&
      checksum(u, ulen, pseudo_sum(ip_at(ip + 12), ip_at(ip + 16), PROTO_UDP, ulen)) != 0)
    return -12;
  // Only the sender's address is matched, not its port. The port is handed on instead, because a
  // TFTP server answers from a port of its own choosing.
  if (!d.udp_port || ip_at(ip + 12) != d.want[SLOT_PEER] || get_be16(u + 2) != d.udp_port) return 0;
  udp_deliver(u + UDP_HDR, ulen - UDP_HDR, get_be16(u));
  return 0;
}

eth_ops driver_ops() { return {eth_tx_buffer, eth_send, eth_link_up, eth_dma_reset}; }

}  // namespace

// ---- driver ----

int eth_init(const uint8_t mac[6]) {
  if (!rct_eth_enabled()) return -1;
  eth_dma_reset();
  net_dev& d = N();
  // Everything before `mac` goes to zero: rings, buffers, counters, `ops` and `up`. The addresses
  // and handlers that `net_start` has just set survive, so new driver fields belong before `mac`
  // and stack fields after it.
  mem_zero(&d, offsetof(net_dev, mac));
  for (uint32_t i = 0; i < ETH_TX_DESCS; ++i) {
    // The last descriptor carries the end-of-ring mark, and its `next` also leads back to the
    // first.
    d.tx[i].control = eth::TX_CONTROL | (i == ETH_TX_DESCS - 1 ? eth::END_OF_RING : 0);
    d.tx[i].buffer = dram_phys(d.tx_buf[i]);
    d.tx[i].next = dram_phys(&d.tx[(i + 1) % ETH_TX_DESCS]);
  }
  for (uint32_t i = 0; i < ETH_RX_DESCS; ++i) {
    // Receive descriptors start out owned by the DMA, ready to be filled; the transmit ones stay
    // with the processor until `eth_send`.
    d.rx[i].status = eth::OWN;
    d.rx[i].control = eth::RX_CONTROL | (i == ETH_RX_DESCS - 1 ? eth::END_OF_RING : 0);
    d.rx[i].buffer = dram_phys(d.rx_buf[i]);
    d.rx[i].next = dram_phys(&d.rx[(i + 1) % ETH_RX_DESCS]);
  }
  // The DMA reads memory, not the cache, so the rings must be written out before it is given their
  // addresses.
  clean_d_cache_region(BLD_NET_DEV, sizeof(net_dev));
  d.ops = driver_ops();
  d.up = &d;
  // The handler is installed before its line is enabled, so the first interrupt finds it there.
  irq_set_eth_handler(eth_isr);
  vic_set_type(ETH_LINE, VIC_HIGH);
  vic_enable(ETH_LINE);
  // The first byte of the address goes in the lowest bits: 00:11:22:33:44:55 becomes 0x5544 here
  // and 0x33221100 in the low register.
  writel(eth::MAC_ADDR_HI, mac[4] | uint32_t{mac[5]} << 8);
  writel(eth::MAC_ADDR_LO, mac[0] | uint32_t{mac[1]} << 8 | uint32_t{mac[2]} << 16 | uint32_t{mac[3]} << 24);
  writel(eth::DMA_RX_LIST, dram_phys(&d.rx[0]));
  writel(eth::DMA_TX_LIST, dram_phys(&d.tx[0]));
  writel(eth::MAC_CONFIG, eth::CONFIG_ON);
  writel(eth::DMA_INT_ENABLE, eth::INT_ENABLE);
  writel(eth::DMA_BUS_MODE, eth::BUS_MODE);
  writel(eth::DMA_OP_MODE, eth::OP_MODE);
  // Writing the status back to itself acknowledges events left over from before the start.
  writel(eth::DMA_STATUS, readl(eth::DMA_STATUS));
  writel(eth::DMA_RX_POLL, 1);
  return 0;
}

// Gives the buffer that the next `eth_send` will transmit. Both go by `tx_cur`, so no other frame
// may be sent between the two calls; callers hold an `irq_mask` across them.
uint8_t* eth_tx_buffer() {
  net_dev& d = N();
  return d.tx_buf[d.tx_cur % ETH_TX_DESCS];
}

int eth_send(uint32_t len) {
  net_dev& d = N();
  if (!d.up) return -1;
  if (len > ETH_BUF_SIZE) len = ETH_BUF_SIZE;
  eth_desc& t = d.tx[d.tx_cur % ETH_TX_DESCS];
  // The low 11 bits hold the frame's length and the rest, such as the end-of-ring mark, must be
  // kept. A ping's 74 bytes give 0x4a.
  t.control = (t.control & ~0x7ffu) | (len & 0x7ff);
  // Ownership passes only after the length is set, as the DMA may take the descriptor from then
  // on.
  t.status = eth::OWN;
  // The next frame takes the next descriptor, even one the handler sends before this returns.
  d.tx_cur = (d.tx_cur + 1) % ETH_TX_DESCS;
  // Descriptor and frame are both written out of the cache before the poll tells the DMA to look.
  clean_d_cache_region(dram_phys(&t), sizeof t);
  clean_d_cache_region(t.buffer, len);
  writel(eth::DMA_TX_POLL, 1);
  return 0;
}

// Starts a read of a PHY register over MDIO, waits for the busy bit to clear and returns bit 5 of
// the result as 0 or 1.
int eth_link_up() {
  writel(eth::MDIO_ADDR, eth::MDIO_READ_PHY1_REG1);
  while (readl(eth::MDIO_ADDR) & eth::MDIO_BUSY) {
  }
  return (readl(eth::MDIO_DATA) >> 5) & 1;
}

// Sets the reset bit and returns when the hardware has cleared it again, so the registers can be
// programmed straight afterwards.
void eth_dma_reset() {
  writel(eth::DMA_BUS_MODE, eth::BUS_RESET);
  while (readl(eth::DMA_BUS_MODE) & eth::BUS_RESET) {
  }
}

// The line stays disabled while the frames are handled. The status is read once and that same
// value is written back at the end, so an event that arises in between is not acknowledged unseen.
void eth_isr() {
  vic_disable(ETH_LINE);
  net_dev& d = N();
  const uint32_t st = readl(eth::DMA_STATUS);
  if (st & eth::ST_RX) {
    // At most one round of the ring per interrupt, so steady traffic cannot keep the processor in
    // here.
    for (uint32_t n = 0; n < ETH_RX_DESCS; ++n) {
      eth_desc& r = d.rx[d.rx_cur];
      if (r.status & eth::OWN) break;
      // The length the DMA reports, less the check sequence, within the buffer.
      uint32_t len = (r.status >> 16) & 0x3fff;
      // A reported 78 bytes become 74. A length below 4 becomes 0 instead of wrapping, and is then
      // counted as an error.
      len = len >= 4 ? len - 4 : 0;
      if (len > ETH_BUF_SIZE) len = ETH_BUF_SIZE;
      const uint8_t* f = d.rx_buf[d.rx_cur];
      if (len >= ETH_HDR) {
        const uint16_t type = get_be16(f + 12);
        if (type == TYPE_ARP && d.arp_handler) d.arp_handler(f, len);
        else if (type == TYPE_IP && d.ip_handler) d.ip_handler(f, len);
      } else {
        ++d.err_rx;
      }
      // The buffer goes back to the DMA only once the handler has returned. A handler must
      // therefore copy whatever it wants to keep, as `udp_deliver` does.
      r.status = eth::OWN;
      d.rx_cur = (d.rx_cur + 1) % ETH_RX_DESCS;
    }
  }
  if (st & eth::ST_RX_UNAVAIL) {
    ++d.err_rx_unavail;
    for (eth_desc& r : d.rx) r.status = eth::OWN;
  }
  if (st & eth::ST_BUS_ERROR) ++d.err_bus;
  if (st & eth::ST_TX) ++d.err_tx;
  if (st & eth::ST_TX_UNAVAIL) ++d.err_tx_unavail;
  // Each group counts once per interrupt, however many of its bits are set.
  if (st & (1u << 4 | 1u << 9 | 1u << 14)) ++d.err_group1;
  if (st & (1u << 3 | 1u << 5 | 1u << 10)) ++d.err_group2;
  writel(eth::DMA_STATUS, st);
  vic_clear(ETH_LINE);
  vic_enable(ETH_LINE);
}

// ---- stack ----

void net_init() {
  ptb t;
  // Without the device block there are no addresses to use, so the stack is not started; the
  // network calls report that as NET_DOWN.
  if (fwprog_get_ptb(&t) < 0) return;
  net_start(t.b + dev::ETH_MAC, get_le32(t.b + dev::LAN_IP), get_le32(t.b + dev::LAN_MASK),
            get_le32(t.b + dev::LAN_GW));
}

void net_start(const uint8_t mac[6], uint32_t ip, uint32_t mask, uint32_t gw) {
  net_dev& d = N();
  // Settings changed at the prompt take effect at the next network command; unchanged ones
  // leave the running interface alone.
  if (d.up && mem_compare(d.mac, mac, 6) == 0 && d.ip == ip && d.mask == mask && d.gw == gw) return;
  mem_copy(d.mac, mac, 6);
  d.ip = ip;
  d.mask = mask;
  d.gw = gw;
  d.want[SLOT_GW] = d.gw;
  // The handlers and addresses must be in place before `eth_init`, which enables the interrupt
  // that uses them.
  d.arp_handler = arp_input;
  d.ip_handler = ip_input;
  // Keeps counting over a restart, so a new endpoint does not reuse the port of a recent one.
  if (!d.udp_next_port) d.udp_next_port = 1024;
  eth_init(d.mac);
}

bool net_is_up() { return N().up != nullptr; }

void net_stop() {
  if (net_is_up()) N().ops.dma_reset();
}

// Returns 0 once the link is up, -1 when the time runs out and NET_DOWN if the driver does not
// run. Times are cut to whole 100 ms ticks: 250 ms gives 2, and the wait ends when the count reads
// 3.
int net_wait_link(uint32_t ms) {
  if (!net_is_up()) return NET_DOWN;
  timer_reset_count(1);
  for (;;) {
    if (N().ops.link_up()) return 0;
    if (timer_get_count(1) > ms / 100) return -1;
    arch_wait_for_interrupt();
  }
}

int arp_input(const uint8_t* f, uint32_t len) {
  if (len < ETH_HDR + ARP_LEN) return -100;
  const uint8_t* a = f + ETH_HDR;
  // Only Ethernet hardware addresses (type 1, 6 bytes) for IPv4 (4 bytes) are understood; the
  // fixed offsets below depend on these sizes.
  if (get_be16(a) != 1 || get_be16(a + 2) != TYPE_IP || a[4] != 6 || a[5] != 4) return -100;
  net_dev& d = N();
  const uint16_t op = get_be16(a + 6);
  const uint32_t sender = ip_at(a + 14);
  if (op == 1) {
    // With no address configured nothing is answered, even if a request asks for 0.0.0.0.
    if (ip_at(a + 24) == d.ip && d.ip) arp_send(2, a + 8, sender);
    return 0;
  }
  if (op == 2) {
    for (int s = 0; s < SLOTS; ++s) {
      // Only an answer that was asked for is taken, and the first one stays until `arp_request`
      // clears the slot. The loop goes on after a match because one host may fill several slots,
      // for instance as both gateway and peer.
      if (d.arp[s].ip || !sender || d.want[s] != sender) continue;
      // This marks the slot as known before the MAC is copied; the main code cannot see the state
      // in between, since this runs in the interrupt.
      d.arp[s].ip = sender;
      mem_copy(d.arp[s].mac, a + 8, 6);
    }
    return 0;
  }
  return -101;
}

// Checks run from the outside in, each relying on the ones before it, and a packet that fails gets
// its own negative code. `icmp_input` and `udp_input` depend on the bounds established here.
int ip_input(const uint8_t* f, uint32_t len) {
  net_dev& d = N();
  if (len < ETH_HDR + IP_HDR) return -1;
  const uint8_t* ip = f + ETH_HDR;
  if (ip[0] >> 4 != 4) return -2;
  const uint32_t ihl = (ip[0] & 0xf) * 4u, total = get_be16(ip + 2);
  // The header and the packet must lie within the frame (the frame may carry padding after it).
  if (ihl < IP_HDR || ihl > len - ETH_HDR || total < ihl || total > len - ETH_HDR) return -3;
  if (checksum(ip, ihl) != 0) return -4;
  // The mask takes the more-fragments bit 0x2000 and the 13-bit offset 0x1fff. The don't-fragment
  // bit 0x4000 is left out, so ordinary packets that set it pass.
  if (get_be16(ip + 6) & 0x3fff) return -5;  // more fragments or an offset: a fragment
  const uint32_t dst = ip_at(ip + 16);
  if (dst != d.ip && dst != BROADCAST) return -6;
  if (ip[9] == PROTO_ICMP) return icmp_input(f, ihl, total);
  if (ip[9] == PROTO_UDP) return udp_input(f, ihl, total);
  return -99;
}

// Returns 0 on a reply, -1 if the target's MAC was not found and -2 if no reply came. The timer is
// reset only once, so both waits share `ms`: with 1000 ms, an ARP answer after 300 ms leaves about
// 700 for the echo.
int net_ping(uint32_t ip, uint32_t ms) {
  if (!net_is_up()) return NET_DOWN;
  net_dev& d = N();
  timer_reset_count(1);
  const uint32_t ticks = ms / 100;
  if (ip != d.want[SLOT_PING] || !mac_known(SLOT_PING)) {
    arp_request(SLOT_PING, ip);
    if (!wait_until([] { return mac_known(SLOT_PING); }, ticks)) return -1;
  }
  {
    irq_mask m;
    // The flag is cleared and the number advanced under the mask, before sending, so neither an
    // old reply nor a very quick new one is mistaken.
    d.ping_reply = 0;
    ++d.ping_seq;
    uint8_t* f = eth_tx_buffer();
    eth_header(f, d.arp[SLOT_PING].mac, TYPE_IP);
    ip_header(f + ETH_HDR, PING_FRAME - ETH_HDR, 255, PROTO_ICMP, ip);
    uint8_t* icmp = f + ETH_HDR + IP_HDR;
    icmp[0] = 8;
    icmp[1] = 0;
    put_be16(icmp + 2, 0);
    put_be16(icmp + 4, PING_ID);
    put_be16(icmp + 6, d.ping_seq);
    for (uint32_t i = 0; i < PING_DATA; ++i) icmp[ICMP_HDR + i] = static_cast<uint8_t>(i);
    put_be16(icmp + 2, checksum(icmp, ICMP_HDR + PING_DATA));
    eth_send(PING_FRAME);
  }
  return wait_until([] { return N().ping_reply != 0; }, ticks) ? 0 : -2;
}

// There is one endpoint, so a second open fails with -1 until `udp_close`. A `port` of 0 picks the
// next local port.
int udp_open(uint32_t peer, uint16_t port) {
  if (!net_is_up()) return NET_DOWN;
  net_dev& d = N();
  if (d.udp_port) return -1;
  if (port) {
    d.udp_port = port;
  } else {
    d.udp_port = d.udp_next_port;
    d.udp_next_port = static_cast<uint16_t>(d.udp_next_port + 1);
    // After 65535 the 16-bit sum wraps to 0, and counting starts again at 1024. This also keeps 0
    // out, which would mean a closed endpoint.
    if (d.udp_next_port < 1024) d.udp_next_port = 1024;
  }
  // A datagram left from the endpoint's previous use must not be read as the new peer's.
  d.has_pending = 0;
  timer_reset_count(1);
  if (peer == d.want[SLOT_PEER] && mac_known(SLOT_PEER)) return 0;
  arp_request(SLOT_PEER, peer);
  if (wait_until([] { return mac_known(SLOT_PEER); }, ARP_WAIT_TICKS)) return 0;
  // Frees the endpoint again, or every later open would be refused.
  d.udp_port = 0;
  return -1;
}

// With the port at 0 `udp_input` discards what comes. The peer's MAC stays, so reopening to the
// same peer needs no new ARP request.
void udp_close() {
  if (net_is_up()) N().udp_port = 0;
}

int udp_send(uint16_t port, const void* data, uint32_t len) {
  if (!net_is_up()) return NET_DOWN;
  net_dev& d = N();
  if (!d.udp_port || !mac_known(SLOT_PEER)) return -1;
  // The limit is worked out from constants alone, so a huge `len` cannot wrap round and pass.
  if (len > ETH_BUF_SIZE - ETH_HDR - IP_HDR - UDP_HDR) return -1;
  irq_mask m;
  uint8_t* f = eth_tx_buffer();
  eth_header(f, d.arp[SLOT_PEER].mac, TYPE_IP);
  ip_header(f + ETH_HDR, IP_HDR + UDP_HDR + len, 64, PROTO_UDP, d.want[SLOT_PEER]);
  uint8_t* u = f + ETH_HDR + IP_HDR;
  put_be16(u, d.udp_port);
  put_be16(u + 2, port);
  put_be16(u + 4, static_cast<uint16_t>(UDP_HDR + len));
  put_be16(u + 6, 0);
  mem_copy(u + UDP_HDR, data, len);
  uint16_t c = checksum(u, UDP_HDR + len, pseudo_sum(d.ip, d.want[SLOT_PEER], PROTO_UDP, UDP_HDR + len));
  // A computed 0 is sent as 0xffff, its equal in ones' complement, because 0 on the wire means no
  // checksum.
  put_be16(u + 6, c ? c : 0xffff);
  eth_send(ETH_HDR + IP_HDR + UDP_HDR + len);
  return static_cast<int>(len);
}

// Returns the number of bytes stored, which may be 0 for an empty datagram, or a negative value on
// failure. A datagram longer than `max` is cut without notice, and `src_port` may be null.
int udp_recv(uint16_t* src_port, void* buf, uint32_t max, uint32_t ms) {
  if (!net_is_up()) return NET_DOWN;
  net_dev& d = N();
  if (!d.udp_port) return -1;
  {
    // Looking for a kept datagram and announcing the wait happen under one mask. Otherwise one
    // arriving in between would be put in `pending` while this call waited for the next.
    irq_mask m;
    if (d.has_pending) {
      const uint32_t n = d.pending_len < max ? d.pending_len : max;
      mem_copy(buf, d.pending, n);
      if (src_port) *src_port = d.pending_port;
      d.has_pending = 0;
      return static_cast<int>(n);
    }
    d.wait_buf = static_cast<uint8_t*>(buf);
    d.wait_max = max;
    d.wait_len = 0;
    d.waiting = 1;
  }
  timer_reset_count(1);
  if (!wait_until([] { return N().waiting == 0; }, ms / 100)) {
    // Withdraws the buffer, so that a later datagram goes to `pending` instead of memory the
    // caller may have reused.
    d.waiting = 0;
    return -1;
  }
  if (src_port) *src_port = d.wait_port;
  return static_cast<int>(d.wait_len);
}

// Takes four decimal parts from 0 to 255. Returns -1 for a bad character, an empty part before a
// dot or a part too large, and -2 for too few parts, as in "10.0.1". `out` is written only on
// success.
int parse_ip(const char* text, uint8_t out[4]) {
  uint8_t v[4] = {};
  int parts = 0;
  uint32_t cur = 0;
  bool digit = false;
  for (const char* p = text;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      cur = cur * 10 + static_cast<uint32_t>(c - '0');
      // Testing after each digit keeps `cur` at 2559 or less before the test, so a long run of
      // digits cannot overflow it.
      if (cur > 255) return -1;
      digit = true;
    } else if ((c == '.' || c == 0) && digit) {
      if (parts == 4) return -1;
      v[parts++] = static_cast<uint8_t>(cur);
      cur = 0;
      digit = false;
      if (!c) break;
    } else if (c == 0) {
      break;
    } else {
      return -1;
    }
  }
  if (parts < 4) return -2;
  mem_copy(out, v, 4);
  return 0;
}

// Reads six groups of one or two hex digits with optional colons: "0:1a:2b:3c:4d:5e" and
// "001a2b3c4d5e" give the same address. Returns 0 on success, -1 where a digit is missing, or the
// code of the first character left over.
int parse_mac(const char* text, uint8_t out[6]) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  uint8_t v[6];
  const char* p = text;
  for (int g = 0; g < 6; ++g) {
    if (g && *p == ':') ++p;
    const int h = hex(*p);
    if (h < 0) return -1;
    v[g] = static_cast<uint8_t>(h);
    ++p;
    if (const int l = hex(*p); l >= 0) {
      v[g] = static_cast<uint8_t>(h * 16 + l);
      ++p;
    }
  }
  // The address is stored only when the whole text is one.
  if (*p) return static_cast<unsigned char>(*p);
  mem_copy(out, v, 6);
  return 0;
}

// The caller must have opened the endpoint to the server. Returns the file's size or a negative
// value; on failure `dest` may already hold the blocks received so far.
int tftp_get(const char* name, uint8_t* dest, uint32_t max) {
  net_dev& d = N();
  uint8_t* req = d.tftp_buf;
  const uint32_t n = static_cast<uint32_t>(string_len(name));
  if (n > 255) return -1;
  put_be16(req, TFTP_RRQ);
  // Copies the name with its closing zero. For a name of 8 characters the request is 2 + 9 + 6 =
  // 17 bytes, which is n + 9.
  mem_copy(req + 2, name, n + 1);
  mem_copy(req + 3 + n, "octet", 6);
  if (udp_send(TFTP_PORT, req, n + 9) < 0) {
    uart_puts(" failed!\r\n");
    return -1;
  }
  uint32_t total = 0, blocks = 0;
  uint16_t expect = 1;
  for (;;) {
    int got = -1;
    uint16_t from = 0;
    bool accepted = false;
    // A timeout and an unexpected packet, such as a repeat of the previous block, each use up one
    // try. The count starts afresh for every block.
    for (uint32_t attempt = 0; attempt < TFTP_TRIES && !accepted; ++attempt) {
      got = udp_recv(&from, d.tftp_buf, sizeof d.tftp_buf, TFTP_RECV_MS);
      accepted = got >= 4 && get_be16(d.tftp_buf) == TFTP_DATA && get_be16(d.tftp_buf + 2) == expect;
    }
    if (!accepted) {
      if (got == 0) break;
      uart_puts(" failed!\r\n");
      return -1;
    }
    const uint32_t data = static_cast<uint32_t>(got) - 4;
    // The caller's room ends the file: nothing is written past it, and the server is told.
    if (data > max - total) {
      uint8_t err[4 + 20] = {};
      put_be16(err, TFTP_ERROR);
      put_be16(err + 2, 3);
      // The 15 bytes are the 14 characters and the closing zero that TFTP requires.
      mem_copy(err + 4, "file too large", 15);
      udp_send(from, err, 4 + 15);
      uart_puts(" file too large!\r\n");
      return TFTP_TOO_LONG;
    }
    uint8_t ack[4];
    put_be16(ack, TFTP_ACK);
    put_be16(ack + 2, expect);
    // The acknowledgement goes to the port the block came from, not to TFTP_PORT, which only takes
    // the first request.
    if (udp_send(from, ack, sizeof ack) < 0) {
      uart_puts(" failed!\r\n");
      return -1;
    }
    // Copying after the acknowledgement loses nothing: no receive is waiting now, so the next
    // block lands in `pending` and leaves `tftp_buf` alone.
    mem_copy(dest + total, d.tftp_buf + 4, data);
    total += data;
    if (++blocks % 50 == 0) uart_puts(".");
    // The 16-bit number wraps from 65535 to 0, which lets a transfer run past 65535 blocks if the
    // server wraps the same way.
    expect = static_cast<uint16_t>(expect + 1);
    // A block shorter than TFTP_BLOCK is the last. A file that is an exact multiple of it ends
    // with a block of no data, where `got` is 4.
    if (data < TFTP_BLOCK) break;
  }
  uart_puts(" got ");
  uart_putdec(total);
  uart_puts(" bytes\r\n");
  return static_cast<int>(total);
}

}  // namespace boot
