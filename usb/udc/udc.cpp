// The USB device controller's driver (see usb/udc.h).
#include "usb/udc.h"
#include "usb/usb_stack.h"

#include <algorithm>
#include <array>

#include "../core/stack_priv.h"
#include "arch/dram.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "cpu_helpers.h"
#include "intc.h"
#include "irq.h"
#include "key_input.h"
#include "printk.h"
#include "rct.h"
#include "sysmem.h"
#include "system.h"

namespace {

// ---- registers ----
constexpr uint32_t IN_EP(unsigned n) { return USB_BASE + 0x20 * n; }
// Odd pipe indexes use the IN block at 0x000 and even ones the OUT block at 0x200, one 0x20-byte
// group per controller endpoint: index 4 is endpoint 2 OUT, at offset 0x240.
constexpr uint32_t OUT_EP(unsigned n) { return USB_BASE + 0x200 + 0x20 * n; }
constexpr uint32_t EP_CTL = 0x00, EP_STS = 0x04, EP_BUFSIZE = 0x08, EP_MPS = 0x0C, EP_SETUP = 0x10,
                   EP_DESC = 0x14;
constexpr uint32_t DEV_CFG = USB_BASE + 0x400, DEV_CTL = USB_BASE + 0x404,
                   DEV_STS = USB_BASE + 0x408, DEV_INTR = USB_BASE + 0x40C,
                   DEV_INTR_MASK = USB_BASE + 0x410, EP_INTR = USB_BASE + 0x414,
                   EP_INTR_MASK = USB_BASE + 0x418, EP_CFG0 = USB_BASE + 0x504,
                   RX_FIFO = USB_BASE + 0x800;
constexpr uint32_t INTC_RAW = INTC_BASE + 0x08;

constexpr uint32_t CTL_STALL = 1u << 0, CTL_FLUSH = 1u << 1, CTL_POLL = 1u << 3, CTL_NAK = 1u << 6,
                   CTL_SNAK = 1u << 7, CTL_CNAK = 1u << 8;
constexpr uint32_t STS_OUT_MASK = 0x30, STS_OUT_DATA = 0x10, STS_OUT_SETUP = 0x20,
                   STS_IN_TOKEN = 1u << 6, STS_BNA = 1u << 7, STS_HOST_ERR = 1u << 9,
                   STS_TX_DONE = 1u << 10, STS_CLEAR_HALT = 1u << 25, STS_SET_HALT = 1u << 26;
constexpr uint32_t DCTL_CONNECT = 1u << 0, DCTL_RDE = 1u << 2, DCTL_FIFO_DRAIN = 1u << 9,
                   DCTL_SOFT_DISCONNECT = 1u << 10, DCTL_CFG_DONE = 1u << 13;
constexpr uint32_t DCTL_INIT = 0x7030C, DCTL_INIT_MULTI = 0x7034C;
constexpr uint32_t DCFG_INIT = 0x80060, DCFG_DISCONNECT = 4;
constexpr uint32_t DSTS_SUSPENDED = 1u << 12, DSTS_RX_EMPTY = 1u << 15;
constexpr uint32_t DI_SET_CONFIG = 1u << 0, DI_SET_INTF = 1u << 1, DI_IDLE = 1u << 2,
                   DI_RESET = 1u << 3, DI_SUSPEND = 1u << 4, DI_SOF = 1u << 5, DI_ENUM = 1u << 6,
                   DI_ALL = 0x7F;

// ---- events for the stack ----
enum : uint8_t {
  EV_SET_CONFIG = 12,
  EV_SET_INTF = 13,
  EV_IDLE = 14,
  EV_RESET = 15,
  EV_SUSPEND = 16,
  EV_SOF = 17,
  EV_ENUM = 18,
  EV_SETUP = 19,
  EV_EP0_OUT = 21,
  EV_EP0_IN = 22
};
// Both tables are indexed by controller endpoint number and together give 21 plus the pipe index:
// pipe 2 (endpoint 1 OUT) posts 23, pipe 3 (endpoint 1 IN) posts 24.
constexpr uint8_t OUT_DONE_EVENT[4] = {EV_EP0_OUT, 23, 25, 27};
constexpr uint8_t IN_DONE_EVENT[4] = {EV_EP0_IN, 24, 26, 28};

// ---- hooks ----
enum : unsigned {
  HOOK_SUSPEND = 0,
  HOOK_RESUME = 1,
  HOOK_SET_CONFIG = 2,
  HOOK_RESET = 3,
  HOOK_CABLE_IN = 4,
  HOOK_CABLE_OUT = 5,
  HOOK_HIGH_SPEED = 6,
  HOOK_FULL_SPEED = 7,
  HOOK_CLASS_STARTED = 8,
  HOOK_CLASS_TERMINATED = 9,
  HOOK_MSC_RESET = 10,
  HOOKS = 11
};

constexpr uint32_t TYPE_CONTROL = 0, TYPE_ISO = 1, TYPE_BULK = 2, TYPE_INTR = 3;
constexpr uint32_t BUF_AREA = 54528;
// The sizes add up to BUF_AREA (54528), so change both together. Each is a multiple of 32, which
// keeps every endpoint's part aligned once the area itself is.
constexpr uint32_t BUF_SIZE[UDC_EPS] = {64, 64, 4096, 49152, 512, 512, 64, 64};
constexpr uint32_t RING_LEN[UDC_EPS] = {1, 1, 32, 32, 1, 1, 1, 16};
// Index 2 takes slots 0 to 31, index 3 takes 32 to 63, index 6 takes 64 and index 7 takes 65 to
// 80, which makes the 81 of RING_DESCS. The zeros of indexes 0, 1, 4 and 5 are not used as slots;
// those endpoints work with a single descriptor.
constexpr unsigned RING_SLOT[UDC_EPS] = {0, 0, 0, 32, 0, 0, 64, 65};  // in the ring area
constexpr unsigned RING_DESCS = 81;
constexpr unsigned SINGLE_DESCS = 1 + UDC_EPS;  // the SETUP descriptor first
constexpr uint32_t DEFAULT_CHUNK = 0xFFF0;
// Bounds of the busy loops. When one runs out the driver prints a message and carries on, so a
// stuck controller cannot hang the caller.
constexpr unsigned TX_BUSY_POLLS = 65535, IN_TOKEN_POLLS = 1048575, RX_EMPTY_POLLS = 65535,
                   DRAIN_TRIES = 10000, STALL_POLLS = 10000, LAST_DESC_STEPS = 10000;
// A flush with wait repeats until the transmit DMA is done; the controller finishes within a
// register access or never, so a bound this size only ends a stuck one.
constexpr unsigned FLUSH_WAIT_POLLS = 10000;

struct EpTable {
  uint8_t label;
  uint8_t hw;    // controller endpoint number
  uint8_t type;  // type bits of the control register
  uint32_t mps;
  uint32_t chunk;  // bytes per descriptor
  // Used in transfer mode 1. `deferred` is set when a transmit ends and holds back the next one
  // until an IN token, `retry` records that a start was refused meanwhile, and `tx_active` keeps
  // the interrupt service from setting NAK under a running transmit.
  uint8_t deferred, retry, tx_active;
};

// The words of the first line are register addresses, not register values. `first` is where a
// chain starts; `last` is the descriptor whose buffer status tells that the chain is finished, so
// each routine that builds a chain must set it.
struct EpRecord {
  uint32_t ctl, sts, size, mps, setup, desc, cfg;
  udc_desc* setup_desc;
  udc_desc* first;
  udc_desc* last;
  uint8_t* buf;
};

// One record shared by the interrupt service and the driver task. What both sides change while a
// transfer runs is guarded by masking the endpoint or by LineOff.
struct UdcState {
  bool allocated;
  void* raw[3];
  uint8_t* bufs;
  udc_desc* singles;
  udc_desc* rings;
  EpTable tab[UDC_EPS];
  EpRecord rec[UDC_EPS];
  // Marks a transmit endpoint whose NAK could not be cleared because the receive FIFO still held
  // data; clear_pending_naks tries again later.
  uint8_t clear_nak_pending[UDC_EPS];
  // Set by a transmit in deferred-poll mode: the descriptors are ready, and the interrupt service
  // starts the DMA at the next IN token.
  uint8_t poll_pending[UDC_EPS];
  // Options.
  int multi_desc, in_token_wait, deferred_poll, rx_all4one, tx_all4one, hw_halt;
  // `self_powered` (0 or 8) and `mode_flag` (0 or 1) are kept as register bits, since udc_hw_init
  // ORs them straight into the device configuration word.
  uint32_t chunk[2], xfer_mode, iso_interval, iso_lead, self_powered, mode_flag;
  uint32_t mps_override[UDC_EPS];
  uint32_t chip_family, chip_variant;
  // Driver state.
  uint8_t rx_armed, tx_armed;  // one-shot single-buffer modes
  uint32_t rx_pending;         // bit per endpoint index
  // -1 before the first reset, 0 after a reset or detach, 1 while running, 2 suspended; udc_ctrl
  // makes the changes.
  int conn_state;
  int connected;
  // 1 while the zero-length OUT packet that ends a control read is awaited; the interrupt service
  // then swallows that packet instead of posting an event.
  int status_stage;
  uint8_t last_setup[8];
  uint32_t iso_next_frame;
  int iso_next_valid;
  uint32_t iso_expected, iso_last_frame;
  // The microframe of the last match in udc_iso_sync. 8 stands for no match yet, as microframes
  // run from 0 to 7.
  uint8_t iso_carry;
  const usb_hmi_sender* hooks;
  size_t hook_count;
  int inited;
  // The isochronous frame service: its alarm and flag, made at the first start of frame.
  ID iso_alm, iso_flg;
  int iso_alm_running;
};
UdcState u;
FW_BSS(u);

// A missing table, a table too short for the index and an empty slot are all passed over. The
// interrupt service calls hooks too, so a sender must not block.
void hook(unsigned i) {
  if (u.hooks && i < u.hook_count && u.hooks[i]) u.hooks[i]();
}

bool is_in(unsigned idx) { return idx & 1; }
uint32_t ep_base(unsigned idx) { return is_in(idx) ? IN_EP(idx / 2) : OUT_EP(idx / 2); }
// The two directions of EP0 share the first configuration word. From index 2 on there is one word
// each: index 2 at 0x508, index 7 at 0x51C.
uint32_t cfg_reg(unsigned idx) { return idx < 2 ? EP_CFG0 : EP_CFG0 + 4 * (idx - 1); }
// IN causes sit in bits 0 to 3 and OUT causes in bits 16 to 19: index 5 is bit 2, index 4 is bit
// 18.
uint32_t ep_intr_bit(unsigned idx) { return 1u << (idx / 2 + (is_in(idx) ? 0 : 16)); }
uint32_t phys(const void* p) { return dram_phys(p); }

void set_nak(unsigned idx) { setbitsl(u.rec[idx].ctl, CTL_SNAK); }
// This is a request that the controller may not honour at once, so callers that depend on it read
// the state back with nak_on.
void clear_nak(unsigned idx) { setbitsl(u.rec[idx].ctl, CTL_CNAK); }
bool nak_on(unsigned idx) { return readl(u.rec[idx].ctl) & CTL_NAK; }
bool rx_fifo_empty() { return readl(DEV_STS) & DSTS_RX_EMPTY; }

// A set bit in the mask register blocks the interrupt, so unmasking clears it.
void unmask_ep(unsigned idx) { clrbitsl(EP_INTR_MASK, ep_intr_bit(idx)); }
void mask_ep(unsigned idx) { setbitsl(EP_INTR_MASK, ep_intr_bit(idx)); }

// Keeps the controller's interrupt line off for a scope. The destructor enables the line whatever
// its state was before, so these scopes must not be nested.
struct LineOff {
  LineOff() { dis_int(USB_IRQ); }
  ~LineOff() { ena_int(USB_IRQ); }
  LineOff(const LineOff&) = delete;
  LineOff& operator=(const LineOff&) = delete;
};

uint32_t mps_of(unsigned idx) { return u.tab[idx].mps; }

// Packs endpoint number, direction, type and packet size into a configuration word. Index 3 as
// bulk with 512 bytes gives 1 | 0x10 | 0x40 | 0x80 | 512 << 19 = 0x100000D1.
uint32_t cfg_word(unsigned idx) {
  const EpTable& t = u.tab[idx];
  const uint32_t num = t.hw, dir = is_in(idx) ? 1 : 0;
  uint32_t w = num | (dir << 4) | (uint32_t{t.type} << 5) | (t.mps << 19);
  // An isochronous endpoint takes these twelve bits from the device status as it is now, so its
  // word has to be written again when the host changes the configuration. The other types use a
  // fixed 1.
  if (t.type == TYPE_ISO) w |= (readl(DEV_STS) & 0xFFF) << 7;
  else w |= 1u << 7;
  return w;
}

void write_cfg_words() {
  for (unsigned idx = 0; idx < UDC_EPS; ++idx) {
    // An endpoint the current mode never set up has packet size 0 and keeps its register
    // untouched.
    if (!u.tab[idx].mps && idx >= 2) continue;
    writel(cfg_reg(idx), cfg_word(idx));
  }
}

// Throws away what is left in the receive FIFO by reading it word by word, with the drain bit off
// only while the reads go on. Chips with hardware halt handling skip this.
void empty_dma_fifo() {
  if (u.hw_halt || rx_fifo_empty()) return;
  clrbitsl(DEV_CTL, DCTL_FIFO_DRAIN);
  unsigned tries = 0;
  for (; tries < DRAIN_TRIES && !rx_fifo_empty(); ++tries) (void)readl(RX_FIFO);
  if (tries == DRAIN_TRIES) printk("[USB] _empty_dma_fifo: failed");
  setbitsl(DEV_CTL, DCTL_FIFO_DRAIN);
}

void reset_setup_desc() {
  // The controller delivers the eight SETUP bytes into the `buf` and `next` words of this
  // descriptor, so it is refilled after each packet has been copied out.
  udc_desc* s = u.rec[0].setup_desc;
  *s = udc_desc{0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  writel(u.rec[0].setup, phys(s));
}

// Brings an endpoint's registers and descriptors to their idle state. It needs the addresses and
// buffers from udc_init_endpoints and the type and size from set_table.
void program_ep(unsigned idx) {
  EpRecord& r = u.rec[idx];
  const EpTable& t = u.tab[idx];
  uint32_t ctl = uint32_t{t.type} << 4;
  // Endpoints other than EP0 refuse traffic until a transfer is started on them; EP0 must be able
  // to take a SETUP at any time.
  if (idx >= 2) ctl |= CTL_SNAK;
  writel(r.ctl, ctl);
  if (is_in(idx)) {
    const uint32_t packets = (idx == 3 || idx == 7) ? 2 : 1;
    // The FIFO size is counted in 32-bit words: two packets of 512 bytes give 256.
    writel(r.size, packets * t.mps / 4);
  }
  writel(r.mps, t.mps);
  if (idx == 0) reset_setup_desc();
  // Index 6 has a ring of one, so its length alone would not select the ring area.
  if (RING_LEN[idx] > 1 || idx == 2 || idx == 6) {
    const unsigned n = RING_LEN[idx];
    udc_desc* ring = u.rings + RING_SLOT[idx];
    for (unsigned i = 0; i < n; ++i)
      ring[i] = udc_desc{0x08000000, 0xFFFFFFFF, 0xFFFFFFFF, phys(&ring[(i + 1) % n])};
    r.first = ring;
  } else {
    // The status is DMA done with the last bit, so the busy wait of the first transmit finds the
    // descriptor free. The descriptor links to itself, and build_tx relies on that link staying as
    // it is.
    udc_desc* d = r.first;
    *d = udc_desc{0x88000000, 0xFFFFFFFF, phys(r.buf), phys(d)};
  }
  r.last = r.first;
  writel(r.desc, phys(r.first));
}

void set_table(unsigned idx, uint32_t type, uint32_t mps) {
  EpTable& t = u.tab[idx];
  t.label = idx == 0 ? 0 : static_cast<uint8_t>((is_in(idx) ? 0x80 : 0) | ((idx - 1) & 0x7F));
  t.hw = static_cast<uint8_t>(idx / 2);
  t.type = static_cast<uint8_t>(type);
  // An override from udc_set_ep_mps wins over the mode's own size; it is read here, so it must be
  // set before udc_ep_config runs.
  t.mps = u.mps_override[idx] ? u.mps_override[idx] : mps;
  t.chunk = t.mps;
}

void stall_endpoint(unsigned idx) {
  EpRecord& r = u.rec[idx];
  if (is_in(idx)) {
    setbitsl(r.ctl, CTL_STALL | CTL_FLUSH);
  } else {
    // Data already received is given time to leave the shared FIFO before the stall goes on.
    unsigned n = 0;
    for (; n < STALL_POLLS && !rx_fifo_empty(); ++n) {}
    if (n == STALL_POLLS) printk("[USB] _stall_endpoint: failed");
    setbitsl(r.ctl, CTL_STALL);
  }
  // The delay sleeps, so a stall may be requested from a task but not from the interrupt service.
  dly_tsk(1);
}

// Clears NAK on every endpoint marked for it, dropping the mark once NAK is off.
void clear_pending_naks() {
  for (unsigned i = 0; i < UDC_EPS; ++i) {
    if (!u.clear_nak_pending[i]) continue;
    clear_nak(i);
    // A mark whose NAK is still on survives, and the next call tries that endpoint again.
    if (!nak_on(i)) u.clear_nak_pending[i] = 0;
  }
}

// Only reports: a misaligned buffer is still handed to the DMA. The second message marks addresses
// four bytes below a 1 KB boundary, such as 0x13FC.
void check_align(const void* buf, uint32_t align, unsigned idx) {
  const uint32_t a = phys(buf);
  if (a % align == 0) return;
  printk("[usb] data buffer 0x%08x should aligned to %u, ep_id=%u", a, align, idx);
  if ((a + 4) % 1024 == 0) printk("[usb] ****ASSERT FAILED on data pointer****");
}

// Builds the transmit chain of an endpoint; the endpoint's last descriptor is remembered.
void build_tx(unsigned idx, const void* buf, uint32_t len) {
  EpRecord& r = u.rec[idx];
  // An empty packet still needs a valid address in its descriptor, and the caller may have no
  // buffer, so the endpoint's own is used.
  const uint32_t base = len ? phys(buf) : phys(r.buf);
  if (idx == 3 && u.tx_all4one && u.tx_armed) {
    set_tx_desc_all4one(idx, buf, len);
    u.tx_armed = 0;
    return;
  }
  if (idx == 3 || idx == 7) {
    // Without multi-descriptor mode each descriptor carries one packet: 1300 bytes at 512 make
    // three, of 512, 512 and 276. The ring limits one call to 32 descriptors, here 16384 bytes, so
    // callers must cut longer transfers. With multi-descriptor mode a single descriptor may carry
    // up to `chunk[0]` bytes.
    const uint32_t size = idx == 7 ? mps_of(7) : (u.multi_desc ? u.chunk[0] : mps_of(3));
    const unsigned cap = RING_LEN[idx];
    unsigned n = size ? (len + size - 1) / size : 1;
    // Length 0 still yields one descriptor, which sends the zero-length packet.
    n = std::clamp(n, 1u, cap);
    udc_desc* ring = u.rings + RING_SLOT[idx];
    uint32_t off = 0;
    for (unsigned i = 0; i < n; ++i) {
      const uint32_t k = std::min(len - off, size);
      uint32_t st = k;
      if (idx == 7) {
        const uint32_t now = udc_get_frame_number() >> 3;
        // The schedule starts afresh when there is none, when the next frame is closer than the
        // lead, or when it is more than 20 frames ahead. The last case also catches the 11-bit
        // wrap: with a planned frame of 2049 and the counter back at 0, the plan becomes frame 3
        // with the default lead.
        if (!u.iso_next_valid || now + u.iso_lead > u.iso_next_frame ||
            u.iso_next_frame > now + 20) {
          u.iso_next_frame = now + u.iso_lead;
          u.iso_next_valid = 1;
        }
        // The target frame goes into bits 16 to 26, just below the last bit, hence the mask of 11
        // bits.
        st |= (1u << 14) | ((u.iso_next_frame & 0x7FF) << 16);
        u.iso_next_frame += u.iso_interval;
      }
      if (i + 1 == n) st |= UDC_DESC_LAST;
      ring[i].status = st;
      ring[i].reserved = 0xFFFFFFFF;
      ring[i].buf = base + off;
      // The links keep the full ring closed; the last bit, not a null link, ends this transmit.
      ring[i].next = phys(&ring[(i + 1) % cap]);
      off += k;
    }
    r.last = &ring[n - 1];
    return;
  }
  udc_desc* d = r.first;
  d->status = len | UDC_DESC_LAST;
  d->buf = base;
  r.last = d;
}

}  // namespace

// ---- hook table and options ----
void udc_set_hooks(const usb_hmi_sender* hooks, size_t count) {
  // The table is kept by pointer and must stay valid as long as the driver may call hooks.
  u.hooks = hooks;
  u.hook_count = count;
}
// Chain building reads this at once but the control register follows only in udc_hw_init, so
// change it before the class starts the controller.
void udc_set_multi_desc(int on) { u.multi_desc = on != 0; }
void udc_set_bulk_chunk(uint32_t a, uint32_t b) {
  // A zero leaves the present size alone.
  if (a) u.chunk[0] = a;
  if (b) u.chunk[1] = b;
}
void udc_set_in_token_wait(int on) { u.in_token_wait = on != 0; }
void udc_set_deferred_poll(int on) { u.deferred_poll = on != 0; }
void udc_set_xfer_mode(uint32_t mode) { u.xfer_mode = mode; }
void udc_set_rx_all4one(int on) { u.rx_all4one = on != 0; }
void udc_set_tx_all4one(int on) { u.tx_all4one = on != 0; }
void udc_set_iso_interval(uint32_t frames) { u.iso_interval = frames; }
void udc_set_iso_lead(uint32_t frames) { u.iso_lead = frames; }
void udc_set_ep_mps(unsigned index, uint32_t mps) {
  if (index < UDC_EPS) u.mps_override[index] = mps;
}
void udc_set_chip_version(uint32_t family, uint32_t variant) {
  u.chip_family = family;
  u.chip_variant = variant;
}
void udc_set_self_powered(int on) { u.self_powered = on ? 8 : 0; }
// Any value other than 1 turns the flag off.
void udc_set_mode_flag(int32_t v) { u.mode_flag = v == 1 ? 1 : 0; }
int32_t udc_get_mode_flag() { return static_cast<int32_t>(u.mode_flag); }
uint32_t udc_get_mps(unsigned index) { return index < UDC_EPS ? u.tab[index].mps : 0; }
int udc_get_multi_desc() { return u.multi_desc; }

// ---- start-up ----
void udc_init_endpoints() {
  // The defaults go in once. Later calls must not undo what the class manager has set since then.
  if (!u.inited) {
    // Power-on defaults of the options (the class manager changes them before a class starts).
    u.chunk[0] = u.chunk[1] = DEFAULT_CHUNK;
    u.rx_all4one = u.tx_all4one = 1;
    u.iso_interval = 1;
    u.iso_lead = 3;
    u.self_powered = 8;
    u.chip_family = 2;
    u.conn_state = -1;
    u.rx_pending = 1;
    u.iso_last_frame = 0xFFFF;
    u.iso_carry = 8;
    std::fill(std::begin(u.last_setup), std::end(u.last_setup), 0xFF);
    u.inited = 1;
  }
  rct_usb_phy_enable();
  intc_set_trigger(USB_VBUS_IRQ, 4);
  // The memory is taken once and reused by later calls. If an allocation fails the function
  // returns before the endpoint records are filled, and the next call tries again.
  if (!u.allocated) {
    void* al = nullptr;
    if (get_align_buf(&al, &u.raw[0], BUF_AREA, 32, 0) != 0) return;
    u.bufs = static_cast<uint8_t*>(al);
    if (get_align_buf(&al, &u.raw[1], SINGLE_DESCS * sizeof(udc_desc), 16, 0) != 0) return;
    u.singles = static_cast<udc_desc*>(al);
    if (get_align_buf(&al, &u.raw[2], RING_DESCS * sizeof(udc_desc), 16, 0) != 0) return;
    u.rings = static_cast<udc_desc*>(al);
    u.allocated = true;
  }
  uint32_t off = 0;
  for (unsigned idx = 0; idx < UDC_EPS; ++idx) {
    EpRecord& r = u.rec[idx];
    const uint32_t b = ep_base(idx);
    r.ctl = b + EP_CTL;
    r.sts = b + EP_STS;
    r.size = b + EP_BUFSIZE;
    r.mps = b + EP_MPS;
    r.setup = b + EP_SETUP;
    r.desc = b + EP_DESC;
    r.cfg = cfg_reg(idx);
    r.buf = u.bufs + off;
    off += BUF_SIZE[idx];
    r.setup_desc = idx == 0 ? &u.singles[0] : nullptr;
    // Every endpoint starts with its own descriptor behind the SETUP one; program_ep moves the
    // ringed endpoints to their rings afterwards.
    r.first = r.last = &u.singles[1 + idx];
  }
}

int udc_hw_init() {
  // These chips carry out the host's endpoint halt requests themselves and merely flag them in the
  // endpoint status; see halt_replay.
  u.hw_halt =
      (u.chip_family == 5 && (u.chip_variant == 1 || u.chip_variant == 5)) || u.chip_family == 7;
  for (unsigned idx : {1u, 3u, 5u, 7u}) setbitsl(u.rec[idx].ctl, CTL_FLUSH);
  empty_dma_fifo();
  // Old causes are masked and cleared before the endpoints are rebuilt, so the interrupt service
  // does not act on half-written descriptors. The masks are opened as the last register step
  // below.
  udc_mask_all();
  u.rx_armed = static_cast<uint8_t>(u.rx_all4one);
  u.tx_armed = static_cast<uint8_t>(u.tx_all4one);
  udc_ep_config();
  writel(DEV_CFG, DCFG_INIT | u.self_powered | u.mode_flag);
  // Bit 0 is EP0, whose reception stays wanted at all times.
  u.rx_pending = 1;
  writel(DEV_CTL, u.multi_desc ? DCTL_INIT_MULTI : DCTL_INIT);
  dly_tsk(1);
  if (u.xfer_mode == 2) {
    // Isochronous mode blocks idle and suspend but lets start of frame through, which udc_iso_sync
    // needs. The endpoint mask opens all four endpoints in both directions.
    writel(DEV_INTR_MASK, 0xFFFFFF94);
    writel(EP_INTR_MASK, 0xFFF0FFF0);
  } else {
    // Start of frame is blocked unless the bus is suspended, where the next frame is the sign of
    // resume. The endpoint mask leaves endpoint 3 blocked.
    writel(DEV_INTR_MASK, u.conn_state == 2 ? 0xFFFFFF80 : 0xFFFFFFA0);
    writel(EP_INTR_MASK, 0xFFF8FFF8);
  }
  u.status_stage = 0;
  std::fill(std::begin(u.last_setup), std::end(u.last_setup), 0xFF);
  return 0;
}

void udc_mask_all() {
  // Masking comes first so that nothing new is raised to the CPU while the pending causes are
  // cleared by writing them back.
  writel(DEV_INTR_MASK, DI_ALL);
  writel(EP_INTR_MASK, 0xFFFFFFFF);
  writel(DEV_INTR, readl(DEV_INTR));
  writel(EP_INTR, readl(EP_INTR));
}

void udc_ep_config() {
  // Isochronous mode uses EP0 and endpoint 3 alone; the bulk and interrupt endpoints are left as
  // they are.
  if (u.xfer_mode == 2) {
    set_table(0, TYPE_CONTROL, 64);
    set_table(1, TYPE_CONTROL, 64);
    set_table(6, TYPE_ISO, 512);
    set_table(7, TYPE_ISO, 512);
    for (unsigned idx : {0u, 1u, 6u, 7u}) program_ep(idx);
    unmask_ep(6);
    return;
  }
  const uint32_t spd = (readl(DEV_STS) >> 13) & 3;
  // Speed code 0 is high speed with 512-byte bulk packets, 1 is full speed with 64. Any other code
  // leaves the size at 0, which the chain builders handle, until udc_speed_enum_done fills it in.
  const uint32_t bulk = spd == 0 ? 512 : spd == 1 ? 64 : 0;
  set_table(0, TYPE_CONTROL, 64);
  set_table(1, TYPE_CONTROL, 64);
  set_table(2, TYPE_BULK, bulk);
  set_table(3, TYPE_BULK, bulk);
  set_table(4, TYPE_INTR, 64);
  set_table(5, TYPE_INTR, 64);
  for (unsigned idx = 0; idx < 6; ++idx) program_ep(idx);
  // EP0's configuration word: OUT first, then IN.
  writel(EP_CFG0, (u.tab[0].mps << 19) | 0x80);
  writel(EP_CFG0, (u.tab[1].mps << 19) | 0x90);
  for (unsigned idx = 2; idx < 6; ++idx) writel(cfg_reg(idx), cfg_word(idx));
  unmask_ep(2);
  unmask_ep(4);
}

void udc_install_links() {
  hmi_input_links.vbus_detect = udc_vbus_detect;
  hmi_input_links.ctrl_detach = udc_ctrl_detach;
  hmi_input_links.init_endpoints = udc_init_endpoints;
  hmi_input_links.reset = udc_reset;
  hmi_input_links.senders = usb_hmi_senders.data();
  udc_set_hooks(usb_hmi_senders.data(), usb_hmi_senders.size());
}

// The middleware's table of USB services goes in here too: the application starts its first
// class through that table, and the class start brings the stack up.
void udc_usb_start() {
  udc_install_links();
  usb_hmi_init();
  usb_install_mw_ops();
}

// ---- interrupt service ----
namespace {

// Turns a halt the hardware handled into the SETUP packet the host sent, CLEAR_FEATURE (1) or
// SET_FEATURE (3) of ENDPOINT_HALT, so the stack processes it like any other request. For index 3
// the packet names endpoint 0x81. Returns true when it took the interrupt.
bool halt_replay(unsigned idx, uint32_t sts) {
  if (!u.hw_halt || !(sts & (STS_CLEAR_HALT | STS_SET_HALT))) return false;
  const bool clear = sts & STS_CLEAR_HALT;
  const uint8_t pkt[8] = {
      0x02, static_cast<uint8_t>(clear ? 0x01 : 0x03), 0, 0,
      // The endpoint's address, as a host names it (the stack maps it back to this index).
      static_cast<uint8_t>((idx / 2) | (is_in(idx) ? 0x80 : 0)), 0, 0, 0};
  std::copy(std::begin(pkt), std::end(pkt), u.last_setup);
  // NAK holds the endpoint until the stack has dealt with the request; UDC_EP_CLEAR_STALL takes it
  // off again on these chips.
  if (clear) set_nak(idx);
  writel(u.rec[idx].sts, clear ? STS_CLEAR_HALT : STS_SET_HALT);
  usb_post_irq_event(EV_SETUP);
  return true;
}

bool last_done(unsigned idx) { return (u.rec[idx].last->status & UDC_BS_MASK) == UDC_BS_DMA_DONE; }

// Returns whether an event was posted, which decides if the driver task is woken.
bool out_handling(unsigned hw) {
  const unsigned idx = hw * 2;
  EpRecord& r = u.rec[idx];
  writel(EP_INTR, 1u << (16 + hw));
  const uint32_t sts = readl(r.sts);
  if (halt_replay(idx, sts)) return true;
  if (idx == 2) {
    // First reception after initialisation: udc_rx_start gave every descriptor the same buffer,
    // because the DMA may begin at any place in the ring. The loop finds the one whose status has
    // changed and makes it `last`, so that the count is read from the right place.
    if (u.rx_all4one && u.rx_armed) {
      u.rx_armed = 0;
      udc_desc* ring = u.rings + RING_SLOT[2];
      for (unsigned i = 0; i < RING_LEN[2]; ++i) {
        if (ring[i].status == 0x08000000) {
          ring[i].status &= ~UDC_DESC_LAST;
          continue;
        }
        uint32_t n = ring[i].status & UDC_DESC_COUNT;
        // A count above the packet size is reduced to the part beyond whole packets: 543 becomes
        // 31 at 512. The size is tested first because it can be 0 before the speed is known.
        if (n > mps_of(2) && mps_of(2)) n %= mps_of(2);
        ring[i].status = (ring[i].status & ~UDC_DESC_COUNT) | n | UDC_DESC_LAST;
        r.last = &ring[i];
        break;
      }
      if (sts & STS_BNA) writel(r.sts, STS_BNA);
      // Data that already arrived is not left waiting for a packet that may never come.
      if (!last_done(2)) return false;
    }
    if (last_done(2)) {
      // The endpoint stays masked and refusing until the next udc_rx_start, so the finished chain
      // is not written again while the stack reads it.
      u.rx_pending &= ~(1u << 2);
      mask_ep(2);
      set_nak(2);
    }
    writel(r.sts, STS_OUT_MASK);
    usb_post_irq_event(OUT_DONE_EVENT[1]);
    return true;
  }
  if (idx == 0) {
    if ((sts & STS_OUT_MASK) == STS_OUT_SETUP) {
      u.rx_pending &= ~1u;
      // A new SETUP cancels whatever control transfer was still open, including an awaited status
      // packet.
      u.status_stage = 0;
      writel(r.sts, sts & (STS_OUT_MASK | STS_BNA | STS_HOST_ERR));
      const udc_desc* s = r.setup_desc;
      for (int i = 0; i < 4; ++i) {
        // The words are little-endian: `buf` 0x01000680 gives the bytes 80 06 00 01. The copy lets
        // the descriptor be reset before the stack calls udc_get_setup.
        u.last_setup[i] = static_cast<uint8_t>(s->buf >> (8 * i));
        u.last_setup[4 + i] = static_cast<uint8_t>(s->next >> (8 * i));
      }
      reset_setup_desc();
      usb_post_irq_event(EV_SETUP);
      return true;
    }
    if ((sts & STS_OUT_MASK) == STS_OUT_DATA) {
      u.rx_pending &= ~1u;
      writel(r.sts, STS_OUT_MASK);
      // The empty packet that closes a control read needs no event. It is used to retry the NAKs
      // left pending and to open reception for the next SETUP.
      if ((r.last->status & UDC_DESC_COUNT) == 0 && u.status_stage) {
        clear_pending_naks();
        u.status_stage = 0;
        u.rx_pending |= 1u;
        setbitsl(DEV_CTL, DCTL_RDE);
        return false;
      }
      usb_post_irq_event(EV_EP0_OUT);
      return true;
    }
    if (sts) writel(r.sts, sts);
    return false;
  }
  // EP2 OUT and EP3 OUT.
  if (last_done(idx)) {
    mask_ep(idx);
    set_nak(idx);
  }
  writel(r.sts, STS_OUT_MASK);
  usb_post_irq_event(OUT_DONE_EVENT[hw]);
  return true;
}

bool in_handling(unsigned hw) {
  const unsigned idx = hw * 2 + 1;
  EpRecord& r = u.rec[idx];
  EpTable& t = u.tab[idx];
  const uint32_t sts = readl(r.sts);
  bool posted = false;
  // In transfer mode 1 the endpoint is never masked after a transmit; NAK paces it instead. A
  // finished transmit on index 3 or 5 sets `deferred`, and the IN token that follows clears it.
  if (u.xfer_mode == 1 && hw < 3) {
    if (halt_replay(idx, sts)) {
      posted = true;
    } else {
      if (sts & STS_IN_TOKEN) {
        if (t.deferred) {
          t.deferred = 0;
          if (t.retry) {
            t.retry = 0;
            // The stack was refused a transmit while `deferred` was set. The done event is
            // repeated so that it wakes up and can start the transmit again.
            usb_post_irq_event(IN_DONE_EVENT[hw]);
            posted = true;
          }
        }
        // With no data queued the host is answered with NAK until the next udc_tx_start.
        if (!t.tx_active) set_nak(idx);
        writel(r.sts, STS_IN_TOKEN);
      }
      if (sts & STS_TX_DONE) {
        t.tx_active = 0;
        if (idx == 3 || idx == 5) t.deferred = 1;
        writel(r.sts, STS_TX_DONE);
        usb_post_irq_event(IN_DONE_EVENT[hw]);
        posted = true;
      }
      writel(r.sts, STS_BNA | STS_HOST_ERR);
    }
    writel(EP_INTR, 1u << hw);
    return posted;
  }
  if (halt_replay(idx, sts)) {
    writel(EP_INTR, 1u << hw);
    return true;
  }
  if (sts & STS_TX_DONE) {
    // Masked until udc_tx_start opens the endpoint for the next transfer.
    mask_ep(idx);
    writel(r.sts, STS_TX_DONE | (sts & STS_IN_TOKEN));
    usb_post_irq_event(IN_DONE_EVENT[hw]);
    posted = true;
  } else if (sts & STS_IN_TOKEN) {
    writel(r.sts, STS_IN_TOKEN);
    // The transmit was prepared in deferred-poll mode; now that the host asks for data, the DMA is
    // started.
    if (u.poll_pending[idx]) {
      u.poll_pending[idx] = 0;
      setbitsl(r.ctl, CTL_POLL);
    }
  } else if (sts & (STS_BNA | STS_HOST_ERR)) {
    // The stack reads these with udc_ep_check_errors; the endpoint waits masked until then.
    mask_ep(idx);
  }
  writel(EP_INTR, 1u << hw);
  return posted;
}

// Handles one cause per call, device causes first, then OUT endpoints from 3 down to 0, then IN
// endpoints likewise. A cause not reached is not acknowledged and stays pending in the registers.
// Returns true when an event was posted.
bool service() {
  const uint32_t pend = readl(DEV_INTR) & ~readl(DEV_INTR_MASK) & DI_ALL;
  auto ack = [](uint32_t bit, uint8_t ev) {
    writel(DEV_INTR, bit);
    usb_post_irq_event(ev);
    return true;
  };
  if (pend & DI_SET_CONFIG) {
    hook(HOOK_SET_CONFIG);
    udc_ctrl(4);
    return ack(DI_SET_CONFIG, EV_SET_CONFIG);
  }
  if (pend & DI_SET_INTF) return ack(DI_SET_INTF, EV_SET_INTF);
  if (pend & DI_IDLE) return ack(DI_IDLE, EV_IDLE);
  if (pend & DI_RESET) {
    hook(HOOK_RESET);
    udc_ctrl(0);
    return ack(DI_RESET, EV_RESET);
  }
  if (pend & DI_SUSPEND) {
    udc_ctrl(2);
    return ack(DI_SUSPEND, EV_SUSPEND);
  }
  if (pend & DI_SOF) {
    // Outside isochronous mode the frame interrupt is open during suspend, so its arrival means
    // the bus has resumed; udc_ctrl(3) closes it again.
    if (u.xfer_mode != 2) {
      udc_ctrl(3);
      return ack(DI_SOF, EV_SOF);
    }
    // Frames are watched until the carry is known. The interrupt then stays closed until iso_alarm
    // asks for another measurement.
    if (udc_iso_sync()) {
      printk("sync, carry = %u", u.iso_expected);
      setbitsl(DEV_INTR_MASK, DI_SOF);
      udc_ctrl(3);
      return ack(DI_SOF, EV_SOF);
    }
    writel(DEV_INTR, DI_SOF);
    return false;
  }
  if (pend & DI_ENUM) {
    udc_ctrl(1);
    // Uses the packet sizes known so far; udc_speed_enum_done, run later by the driver task,
    // corrects those that depend on speed.
    write_cfg_words();
    setbitsl(DEV_CTL, DCTL_CFG_DONE);
    return ack(DI_ENUM, EV_ENUM);
  }
  const uint32_t ep = readl(EP_INTR) & ~readl(EP_INTR_MASK);
  for (int hw = 3; hw >= 0; --hw)
    if (ep & (1u << (16 + hw))) return out_handling(static_cast<unsigned>(hw));
  for (int hw = 3; hw >= 0; --hw)
    if (ep & (1u << hw)) return in_handling(static_cast<unsigned>(hw));
  return false;
}

}  // namespace

void udc_isr(VP_INT) {
  // The DMA writes descriptors and data behind the cache, so stale lines go before they are read.
  // The second call pushes the driver's own descriptor changes out to memory.
  clean_inv_dcache_all();
  if (service()) usb_wake_for_ring();
  clean_inv_dcache_all();
}

// ---- transfers ----
int set_tx_desc_all4one(unsigned index, const void* buf, uint32_t len) {
  if (index != 3) {
    printk("[USB Error] set_tx_desc_all4one not support EP:%u", index);
    return -1;
  }
  // Each descriptor of the ring describes the whole transfer, so it is sent correctly from
  // whichever one the DMA takes. The length shares a word with the status bits and must fit in 16
  // bits.
  udc_desc* ring = u.rings + RING_SLOT[3];
  const uint32_t a = len ? phys(buf) : phys(u.rec[3].buf);
  for (unsigned i = 0; i < RING_LEN[3]; ++i) {
    ring[i].status = len | UDC_DESC_LAST;
    ring[i].buf = a;
  }
  u.rec[3].last = &ring[0];
  return 0;
}

int udc_tx_retry_pending(unsigned index) { return index < UDC_EPS && u.tab[index].retry; }

int udc_tx_start(unsigned idx, const void* buf, uint32_t len) {
  if (idx >= UDC_EPS) return 0;
  EpRecord& r = u.rec[idx];
  EpTable& t = u.tab[idx];
  if (len) check_align(buf, 8, idx);
  if (u.xfer_mode == 1) {
    // The interrupt service changes `deferred`, `retry` and `tx_active` too; with the line on, an
    // IN token between the test and the update could be lost.
    LineOff off;
    unmask_ep(idx);
    // No IN token has come since the last transmit. If NAK does go off, this start is refused with
    // 0 and the token's interrupt posts the event for another try; if NAK stays on, the transmit
    // goes ahead now.
    if (t.deferred) {
      clear_nak(idx);
      if (!nak_on(idx)) {
        t.retry = 1;
        return 0;
      }
      t.deferred = 0;
    } else {
      t.tx_active = 1;
    }
    set_nak(idx);
    build_tx(idx, buf, len);
    // While the receive FIFO holds data NAK is not cleared directly: the endpoint is marked for
    // clear_pending_naks and the DMA started anyway.
    if (rx_fifo_empty()) {
      setbitsl(r.ctl, CTL_CNAK | CTL_POLL);
      if (nak_on(idx)) u.clear_nak_pending[idx] = 1;
    } else {
      u.clear_nak_pending[idx] = 1;
      setbitsl(r.ctl, CTL_POLL);
    }
    return 1;
  }
  unsigned polls = 0;
  // The descriptors are about to be overwritten, so the DMA must have let go of the previous
  // chain.
  for (; polls < TX_BUSY_POLLS && (r.last->status & UDC_BS_DMA_BUSY); ++polls) {}
  if (polls == TX_BUSY_POLLS) printk("tx dma failed");
  build_tx(idx, buf, len);
  LineOff off;
  // The controller reads descriptors and data from memory, so both must be out of the cache before
  // the poll bit starts the DMA.
  clean_inv_dcache_all();
  if (u.in_token_wait) {
    clear_nak(idx);
    if (idx == 3 || idx == 5) {
      unsigned n = 0;
      // Waits for the host to ask for data before the DMA starts, with the interrupt line off so
      // that the service cannot consume the token.
      for (; n < IN_TOKEN_POLLS && !(readl(r.sts) & STS_IN_TOKEN); ++n) {}
      if (n == IN_TOKEN_POLLS) printk("Wait IN token timeout");
      while (readl(r.sts) & STS_IN_TOKEN) writel(r.sts, STS_IN_TOKEN);
    }
    unmask_ep(idx);
    setbitsl(r.ctl, CTL_POLL);
  } else {
    unmask_ep(idx);
    if (u.deferred_poll) {
      clear_nak(idx);
      u.poll_pending[idx] = 1;
    } else if (rx_fifo_empty()) {
      setbitsl(r.ctl, CTL_CNAK | CTL_POLL);
    } else {
      u.clear_nak_pending[idx] = 1;
      setbitsl(r.ctl, CTL_POLL);
    }
  }
  return 1;
}

void udc_rx_start(unsigned idx, void* buf, uint32_t len) {
  if (idx >= UDC_EPS) return;
  EpRecord& r = u.rec[idx];
  if (len) check_align(buf, 32, idx);
  // Reception is stopped while the descriptors are rewritten, and goes on again once the chain,
  // the address register and the cache are in order.
  clrbitsl(DEV_CTL, DCTL_RDE);
  if (readl(r.sts) & STS_BNA) writel(r.sts, STS_BNA);
  const uint32_t a = len ? phys(buf) : phys(r.buf);
  // Before the speed is known the size may be 0, which would divide by zero below.
  const uint32_t mps = mps_of(idx) ? mps_of(idx) : 64;
  if (idx == 2 && u.rx_all4one && u.rx_armed) {
    udc_desc* ring = u.rings + RING_SLOT[2];
    for (unsigned i = 0; i < RING_LEN[2]; ++i) {
      ring[i].status = 0x08000000;
      ring[i].buf = a;
      ring[i].next = phys(&ring[(i + 1) % RING_LEN[2]]);
    }
    r.last = &ring[0];
  } else if (idx == 2 || (idx == 6 && u.xfer_mode == 2)) {
    const unsigned cap = idx == 2 ? (u.multi_desc ? 1 : RING_LEN[2]) : 1;
    // One descriptor per packet: 1300 bytes at 512 make three, at offsets 0, 512 and 1024. At most
    // 32 are built, or one in multi-descriptor mode or on index 6. Unlike the transmit ring, this
    // chain ends with a null link.
    unsigned n = (len + mps - 1) / mps;
    n = std::clamp(n, 1u, cap);
    udc_desc* ring = u.rings + RING_SLOT[idx];
    for (unsigned i = 0; i < n; ++i) {
      ring[i].status = i + 1 == n ? UDC_DESC_LAST : 0;
      ring[i].reserved = 0xFFFFFFFF;
      ring[i].buf = a + i * mps;
      ring[i].next = i + 1 == n ? 0 : phys(&ring[i + 1]);
    }
    r.last = &ring[n - 1];
  } else {
    udc_desc* d = r.first;
    d->status = 0x08000000;
    d->buf = a;
    d->next = phys(d);
    r.last = d;
  }
  writel(r.desc, phys(r.first));
  clean_inv_dcache_all();
  unmask_ep(idx);
  u.rx_pending |= 1u << idx;
  setbitsl(DEV_CTL, DCTL_RDE);
  unsigned polls = 0;
  // A packet may already sit in the FIFO; this waits until the DMA has taken it or the chain is
  // complete, so that the NAK clearing below has an empty FIFO to work with.
  for (; polls < RX_EMPTY_POLLS && !rx_fifo_empty() && !last_done(idx); ++polls) {}
  if (polls == RX_EMPTY_POLLS) printk("[usb] wait rx fifo empty timeout");
  clear_pending_naks();
  clear_nak(idx);
}

uint32_t _get_last_desc(unsigned idx) {
  const EpRecord& r = u.rec[idx];
  if (u.multi_desc && (idx == 2 || idx == 3)) {
    if (!(r.first->status & UDC_DESC_LAST))
      printk("[Warning] _get_last_desc() : desc->status = 0x%X.", r.first->status);
    return r.first->status & UDC_DESC_COUNT;
  }
  // Follows the links to the descriptor with the last bit and returns that one's count, not the
  // sum of the chain. The step limit matters because a ring without a last bit would never end.
  const udc_desc* d = r.first;
  for (unsigned i = 0; i < LAST_DESC_STEPS && !(d->status & UDC_DESC_LAST); ++i) {
    if (!d->next) break;
    d = static_cast<const udc_desc*>(dram_ptr(d->next));
  }
  return d->status & UDC_DESC_COUNT;
}

void _flush_fifo(unsigned idx, uint32_t dir, int wait) {
  const EpRecord& r = u.rec[idx];
  if (dir & 0x80) {
    if (wait && !r.last) {
      printk("[Warning] _flush_fifo(): no last desc available.");
      wait = 0;
    }
    setbitsl(r.ctl, CTL_FLUSH);
    if (!wait) return;
    unsigned n = 0;
    // The flush is repeated until the DMA has handed back the last descriptor.
    for (; n < FLUSH_WAIT_POLLS && (r.last->status & UDC_BS_MASK) != UDC_BS_DMA_DONE; ++n)
      setbitsl(r.ctl, CTL_FLUSH);
    if (n == FLUSH_WAIT_POLLS) printk("[USB] _flush_fifo: tx dma not done");
    return;
  }
  // The receive direction is only reported here and nothing is drained; udc_flush_all does that.
  if (!rx_fifo_empty()) {
    printk("[USB] _flush_fifo: RX not empty");
    // The twelfth hook, where the installed table has one.
    if (u.hook_count > HOOKS) hook(HOOKS);
  }
}

uint32_t udc_ep_ctrl(unsigned idx, uint32_t op) {
  if (idx >= UDC_EPS) return 0xFF;
  EpRecord& r = u.rec[idx];
  switch (op) {
    case UDC_EP_FLUSH: _flush_fifo(idx, is_in(idx) ? 0x80 : 0, 0); break;
    case UDC_EP_STALL: stall_endpoint(idx); break;
    case UDC_EP_CLEAR_STALL:
      // Undoes the NAK that halt_replay set when the host cleared the halt.
      if (u.hw_halt) clear_nak(idx);
      clrbitsl(r.ctl, CTL_STALL);
      break;
    case UDC_EP_ZLP:
      // Not flushed behind: the zero-length packet is what the host is to read (the status
      // stage of a control write).
      udc_tx_start(idx, r.buf, 0);
      break;
    case UDC_EP_ZLP_RX: udc_rx_start(idx, r.buf, 0); break;
    default: break;
  }
  return 0;
}

int udc_ep_check_errors(unsigned idx) {
  if (idx >= UDC_EPS) return 0;
  const EpRecord& r = u.rec[idx];
  const uint32_t sts = readl(r.sts);
  // Each call acknowledges one error, a missing buffer before a host error, and answers 1. After a
  // missing buffer the receive DMA is turned on again if a reception is still wanted.
  if (sts & STS_BNA) {
    writel(r.sts, STS_BNA);
    printk("[USB]:BNA error in EP %u", idx);
    if (u.rx_pending) setbitsl(DEV_CTL, DCTL_RDE);
    return 1;
  }
  if (sts & STS_HOST_ERR) {
    writel(r.sts, STS_HOST_ERR);
    printk("[USB]:HE error in EP %u", idx);
    return 1;
  }
  return 0;
}

void udc_rx_ring_reset() {
  udc_desc* ring = u.rings + RING_SLOT[2];
  for (unsigned i = 0; i < RING_LEN[2]; ++i) {
    // Host busy with the last bit: the DMA must not use these descriptors. The null links are
    // restored by the next udc_rx_start.
    ring[i].status = 0xC8000000;
    ring[i].buf = 0xFFFFFFFF;
    ring[i].next = 0;
  }
  clean_inv_dcache_all();
  setbitsl(DEV_CTL, DCTL_RDE);
}

// ---- connection and suspend ----
void udc_ctrl(uint32_t op) {
  switch (op) {
    case 0: u.conn_state = 0; break;
    case 1:
      if (u.conn_state == 0) u.conn_state = 1;
      break;
    case 2:
      // Suspend counts only when the device was running, so the idle bus before enumeration sends
      // no hook. Start of frame is opened here to notice the resume.
      if (u.conn_state == 1) {
        clrbitsl(DEV_INTR_MASK, DI_SOF);
        hook(HOOK_SUSPEND);
        u.conn_state = 2;
      }
      break;
    case 3:
      setbitsl(DEV_INTR_MASK, DI_SOF);
      hook(HOOK_RESUME);
      u.conn_state = 1;
      break;
    case 4: u.conn_state = 1; break;
    default: break;
  }
}

void udc_ctrl_detach() { udc_ctrl(0); }

void udc_class_hook(int started) { hook(started ? HOOK_CLASS_STARTED : HOOK_CLASS_TERMINATED); }

void udc_msc_reset_recovery() { hook(HOOK_MSC_RESET); }

void udc_reset() {
  // A connected device gets its interrupts silenced before it leaves the bus. Otherwise the PHY is
  // enabled first; both ways end soft-disconnected.
  if (u.connected) {
    writel(DEV_INTR_MASK, DI_ALL);
    writel(EP_INTR_MASK, 0xFFFFFFFF);
    writel(DEV_INTR, readl(DEV_INTR));
    writel(EP_INTR, readl(EP_INTR));
    writel(DEV_CTL, DCTL_SOFT_DISCONNECT);
    writel(DEV_CFG, DCFG_DISCONNECT);
    u.connected = 0;
  } else {
    rct_usb_phy_enable();
    writel(DEV_CTL, DCTL_SOFT_DISCONNECT);
    writel(DEV_CFG, DCFG_DISCONNECT);
  }
}

void udc_connect(int on) {
  if (!on) return udc_reset();
  if (readl(DEV_CTL) & DCTL_SOFT_DISCONNECT) clrbitsl(DEV_CTL, DCTL_SOFT_DISCONNECT);
  setbitsl(DEV_CTL, DCTL_CONNECT);
}

int udc_vbus_detect() { return readl(INTC_RAW) & 1 ? 1 : 0; }

int udc_get_state(int what) {
  // With 1 the answer is the speed: 2 high, 1 full, 0xFF anything else. These codes differ from
  // those of udc_get_speed, which gives 1, 0 and 2.
  if (what == 1) {
    const uint32_t spd = (readl(DEV_STS) >> 13) & 3;
    return spd == 0 ? 2 : spd == 1 ? 1 : 0xFF;
  }
  uint16_t& f = usb_flags();
  const bool no_poll = usb_cable_poll_get_id() == 0;
  if (udc_vbus_detect()) {
    // The hooks are sent here only when no cable poll runs. The attached flag remembers the last
    // state, so each change is reported once.
    if (no_poll && !(f & USB_FLAG_ATTACHED)) hook(HOOK_CABLE_IN);
    f |= USB_FLAG_ATTACHED;
    return 1;
  }
  if (no_poll && (f & USB_FLAG_ATTACHED)) hook(HOOK_CABLE_OUT);
  f &= static_cast<uint16_t>(~USB_FLAG_ATTACHED);
  u.connected = 0;
  return 0;
}

int udc_get_speed() {
  const uint32_t spd = (readl(DEV_STS) >> 13) & 3;
  return spd == 0 ? 1 : spd == 1 ? 0 : 2;
}

int udc_is_connected() { return u.connected; }

void udc_get_status(uint16_t* out) {
  const uint32_t s = readl(DEV_STS);
  if (out) *out = static_cast<uint16_t>(s);
  uint16_t& f = usb_flags();
  f = static_cast<uint16_t>((f & ~USB_FLAG_SUSPENDED) |
                            ((s & DSTS_SUSPENDED) ? USB_FLAG_SUSPENDED : 0));
  // Reading the status also forgets that a reset was seen, so a second call no longer shows it in
  // the flags.
  f &= static_cast<uint16_t>(~USB_FLAG_RESET_SEEN);
}

void udc_get_setup(uint8_t out[8]) {
  std::copy(std::begin(u.last_setup), std::end(u.last_setup), out);
}

void udc_arm_status_out() {
  // Set before the reception is armed, as the host's packet can arrive as soon as the endpoint
  // opens.
  u.status_stage = 1;
  udc_ep_ctrl(0, UDC_EP_ZLP_RX);
}

int udc_ep_halted(unsigned idx) {
  return idx < UDC_EPS && (readl(u.rec[idx].ctl) & CTL_STALL) ? 1 : 0;
}

void udc_rx_resume(unsigned idx) {
  u.rx_pending |= 1u << idx;
  setbitsl(DEV_CTL, DCTL_RDE);
}

// The low three bits are the microframe and the rest the 11-bit frame: 803 is frame 100,
// microframe 3.
uint32_t udc_get_frame_number() { return readl(DEV_STS) >> 18; }

int udc_iso_sync() {
  const uint32_t fn = udc_get_frame_number();
  const uint32_t micro = fn & 7, frame = fn >> 3;
  // A match is a start of frame one frame and one microframe after the previous one, such as frame
  // 100, microframe 3 followed by 101, microframe 4. The first match stores 4 as the carry, and 1
  // is returned when the next match falls on the same microframe. The mask handles the wrap from
  // frame 2047 to 0.
  if (frame == ((u.iso_last_frame + 1) & 0x7FF) && micro == u.iso_expected) {
    if (u.iso_carry == u.iso_expected) return 1;
    u.iso_carry = static_cast<uint8_t>(u.iso_expected);
  }
  u.iso_last_frame = frame;
  u.iso_expected = (micro + 1) % 8;
  return 0;
}

void udc_dump_regs() {
  auto four = [](uint32_t base) {
    printk("0x%08x,0x%08x,0x%08x,0x%08x", readl(base), readl(base + 4), readl(base + 8),
           readl(base + 12));
  };
  for (uint32_t i = 0; i < 32; i += 4) four(USB_BASE + 4 * i);
  printk("%s", "");
  for (uint32_t i = 0; i < 32; i += 4) four(USB_BASE + 0x200 + 4 * i);
  printk("%s", "");
  for (uint32_t i = 0; i < 8; i += 4) four(USB_BASE + 0x400 + 4 * i);
  dly_tsk(1);
}

void udc_speed_enum_done() {
  const int hs = udc_get_speed() == 1;
  const uint32_t bulk = hs ? 512 : 64;
  for (unsigned idx : {2u, 3u}) {
    u.tab[idx].mps = bulk;
    writel(u.rec[idx].mps, bulk);
    // The low 19 bits, which hold number, direction and type, are kept; only the packet size is
    // replaced.
    writel(u.rec[idx].cfg, (readl(u.rec[idx].cfg) & 0x7FFFF) | (bulk << 19));
  }
  u.tab[5].mps = 64;
  writel(u.rec[5].mps, 64);
  writel(u.rec[5].cfg, (readl(u.rec[5].cfg) & 0x7FFFF) | (64u << 19));
  if (udc_vbus_detect()) hook(hs ? HOOK_HIGH_SPEED : HOOK_FULL_SPEED);
  u.connected = 1;
}

void udc_hw_config_done() {
  // A new configuration or interface starts with no endpoint halted. The done bit comes last, when
  // the configuration words are in place.
  for (unsigned idx = 0; idx < UDC_EPS; ++idx) clrbitsl(u.rec[idx].ctl, CTL_STALL);
  write_cfg_words();
  setbitsl(DEV_CTL, DCTL_CFG_DONE);
}

void udc_iso_stop();

void udc_bus_reset_reinit() {
  // The alarm is stopped first, since its handler would otherwise change the interrupt mask during
  // the re-initialisation.
  if (u.xfer_mode == 2) udc_iso_stop();
  for (unsigned idx = 0; idx < UDC_EPS; ++idx) _flush_fifo(idx, is_in(idx) ? 0x80 : 0, 0);
  udc_hw_init();
  // A `deferred` left from before the reset could refuse the first transmit of the new session.
  for (unsigned idx : {1u, 3u, 5u})
    u.tab[idx].deferred = u.tab[idx].retry = u.tab[idx].tx_active = 0;
  usb_clear_config_value();
}

void udc_flush_all() {
  for (unsigned idx : {1u, 3u, 5u, 7u}) setbitsl(u.rec[idx].ctl, CTL_FLUSH);
  empty_dma_fifo();
}

uint32_t udc_rx_count(unsigned idx) {
  if (idx >= UDC_EPS) return 0;
  const EpRecord& r = u.rec[idx];
  // One descriptor, or an endpoint other than index 2: the count is valid only when the DMA is
  // done, else 0. A longer chain is summed up to `last`: 512, 512 and 100 give 1124.
  if (r.first == r.last || idx != 2)
    return (r.last->status & UDC_BS_MASK) == UDC_BS_DMA_DONE ? r.last->status & UDC_DESC_COUNT : 0;
  uint32_t n = 0;
  const udc_desc* d = r.first;
  for (unsigned i = 0; i < RING_LEN[2]; ++i) {
    if ((d->status & UDC_BS_MASK) == UDC_BS_DMA_DONE) n += d->status & UDC_DESC_COUNT;
    if (d == r.last || !d->next) break;
    d = static_cast<const udc_desc*>(dram_ptr(d->next));
  }
  return n;
}

uint32_t udc_rx_desc_status(unsigned idx) { return idx < UDC_EPS ? u.rec[idx].last->status : 0; }

void udc_ep_abort(unsigned idx) {
  if (idx >= UDC_EPS) return;
  EpRecord& r = u.rec[idx];
  // NAK goes on before anything is taken away, so that the host cannot start another packet
  // meanwhile.
  set_nak(idx);
  mask_ep(idx);
  if (is_in(idx)) {
    setbitsl(r.ctl, CTL_FLUSH);
    return;
  }
  // Every descriptor the DMA could still reach is taken back: the whole ring of a ringed
  // endpoint, else its single descriptor.
  const bool ringed = idx == 2 || idx == 6;
  udc_desc* d = ringed ? u.rings + RING_SLOT[idx] : r.first;
  const unsigned n = ringed ? RING_LEN[idx == 2 ? 2 : 6] : 1;
  for (unsigned i = 0; i < n; ++i) d[i].status = UDC_BS_HOST_BUSY | UDC_DESC_LAST;
  u.rx_pending &= ~(1u << idx);
  // EP0's bit is kept so that udc_ep_check_errors still turns reception on again and SETUP packets
  // get through.
  if (idx == 0) u.rx_pending |= 1u;
}

void udc_rx_dma_off() { clrbitsl(DEV_CTL, DCTL_RDE); }

// ---- the isochronous frame service ----
namespace {

constexpr uint32_t RCT_USB_CLK = RCT_BASE + 0x088;
constexpr uint32_t ISO_CARRY_PULSE_BIT = 1u << 5;
constexpr RELTIM ISO_ALARM_MS = 300;

// Runs 300 ms after a frame match. A carry other than 0 is followed by a clock pulse and a new
// measurement; a carry of 0 releases udc_iso_wait.
void iso_alarm(VP_INT) {
  u.iso_alm_running = 0;
  if (u.iso_carry) {
    // The pulse lasts the carry times 7 x 4096 loop turns on the chip; the register accesses
    // between setting and clearing the bit stand for them here.
    setbitsl(RCT_USB_CLK, ISO_CARRY_PULSE_BIT);
    for (uint32_t i = 0; i < u.iso_carry; ++i) (void)readl(RCT_USB_CLK);
    clrbitsl(RCT_USB_CLK, ISO_CARRY_PULSE_BIT);
    // Back to the value that means no match, so udc_iso_sync needs two fresh matches before it
    // reports again.
    u.iso_carry = 8;
    clrbitsl(DEV_INTR_MASK, DI_SOF);
  } else if (u.iso_flg > 0) {
    iset_flg(u.iso_flg, 1);
  }
}

}  // namespace

void udc_sof_service() {
  if (u.xfer_mode != 2) return;
  // The alarm and flag are made at first use and kept for later sessions; udc_iso_stop only stops
  // and clears them.
  if (u.iso_alm <= 0) {
    const T_CALM calm{TA_HLNG, 0, iso_alarm};
    u.iso_alm = acre_alm(&calm);
    const T_CFLG cflg{TA_TFIFO | TA_WMUL, 0};
    u.iso_flg = acre_flg(&cflg);
  }
  if (u.iso_alm > 0 && !u.iso_alm_running) {
    // Set before the alarm starts, so a further frame event does not restart the running period.
    u.iso_alm_running = 1;
    sta_alm(u.iso_alm, ISO_ALARM_MS);
  }
}

void udc_iso_wait() {
  while (u.iso_flg <= 0) dly_tsk(10);
  FLGPTN got = 0;
  // The bits are set again after the wait, so the flag stays up for other and later waiters until
  // udc_iso_stop clears it.
  if (wai_flg(u.iso_flg, 1, TWF_ORW, &got) == E_OK) set_flg(u.iso_flg, got);
}

void udc_iso_stop() {
  if (u.iso_alm > 0) stp_alm(u.iso_alm);
  u.iso_alm_running = 0;
  if (u.iso_flg > 0) clr_flg(u.iso_flg, 0);
}
