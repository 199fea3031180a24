// The boot loader's USB download mode: the vendor device on the USB device controller, the
// DMCU/PSRU protocol, the interrupt service that only records events, and the one loop that does
// the work. Memory the PC names is checked before it is touched: loads and starts stay in the
// free memory above the boot loader, reads in DRAM or the register space, and a load whose CRC-32
// differs from the one announced (or that ran past its room) never runs.
#include "boot/bld_usb.h"

#include <array>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/hostimg.h"
#include "arch/io.h"
#include "arch/le.h"
#include "boot/bld.h"
#include "boot/console.h"
#include "boot/hal.h"
#include "boot/nand.h"
#include "boot/ptb.h"

namespace boot {

namespace {

// ---- the controller ----
constexpr uint32_t ep_in(unsigned n, uint32_t r) { return USB_BASE + 0x20 * n + r; }
// OUT endpoint registers start 0x200 past the IN ones, with 0x20 per endpoint: ep_out(1, EP_STS)
// is USB_BASE + 0x224, while ep_in(1, EP_STS) is USB_BASE + 0x24.
constexpr uint32_t ep_out(unsigned n, uint32_t r) { return USB_BASE + 0x200 + 0x20 * n + r; }
enum : uint32_t { EP_CTL = 0x00, EP_STS = 0x04, EP_BUFSIZE = 0x08, EP_MPS = 0x0c, EP_SETUP = 0x10,
                  EP_DESC = 0x14 };
constexpr uint32_t DEV_CFG = USB_BASE + 0x400, DEV_CTL = USB_BASE + 0x404,
                   DEV_STS = USB_BASE + 0x408, DEV_INTR = USB_BASE + 0x40c,
                   DEV_INTR_MASK = USB_BASE + 0x410, EP_INTR = USB_BASE + 0x414,
                   EP_INTR_MASK = USB_BASE + 0x418;
constexpr uint32_t EPINFO_EP0_IN = USB_BASE + 0x504, EPINFO_EP1_IN = USB_BASE + 0x508,
                   EPINFO_EP0_OUT = USB_BASE + 0x50c, EPINFO_EP1_OUT = USB_BASE + 0x510;
constexpr uint32_t CTL_STALL = 1u << 0, CTL_POLL = 1u << 3, CTL_SNAK = 1u << 7,
                   CTL_CNAK = 1u << 8, CTL_BULK = 0xa0;
constexpr uint32_t STS_OUT_DATA = 0x10, STS_OUT_SETUP = 0x20, STS_IN_TOKEN = 1u << 6,
                   STS_BNA = 1u << 7, STS_HE = 1u << 9, STS_TX_DONE = 1u << 10,
                   STS_HALT_CLR = 1u << 25;
constexpr uint32_t DCTL_CONNECT = 1u << 0, DCTL_RDE = 1u << 2, DCTL_TDE = 1u << 3,
                   DCTL_DISCONNECT = 0x400, DCTL_CFG_DONE = 1u << 13, DCTL_INIT = 0x0007030c;
constexpr uint32_t DCFG_INIT = 0x68, DCFG_DISCONNECT = 4, DCFG_CSR_PRG = 1u << 17;
constexpr uint32_t DI_SET_CONFIG = 1u << 0, DI_SET_INTF = 1u << 1, DI_ENUM = 1u << 6,
                   DI_MASK = 0xffffffbc;
constexpr uint32_t EPI_IN0 = 1u << 0, EPI_IN1 = 1u << 1, EPI_OUT0 = 1u << 16,
                   EPI_OUT1 = 1u << 17, EPI_MASK = ~(EPI_IN0 | EPI_IN1 | EPI_OUT0 | EPI_OUT1);
constexpr uint32_t VBUS_RAW = INTC_BASE + 0x08;
constexpr uint32_t VBUS_LINE = USB_VBUS_IRQ;

// ---- the descriptors and buffers the controller's DMA reaches ----
constexpr uint32_t D_READY = 0x08000000, D_REST = 0x88000000, D_COUNT = 0xffff;
// The order fixes addresses: entry i has its 16-byte descriptor at 16 * i and its buffer at 0x400
// + 1024 * i in the DMA area. D_COUNT_OF stays last, since the set-up record and the size check
// are computed from it.
enum : unsigned { D_EP0_IN, D_EP0_OUT, D_EP1_IN, D_EP1_OUT, D_COUNT_OF };
constexpr uint32_t desc_addr(unsigned i) { return USBDL_DMA_AREA + 16 * i; }
// Directly behind the four descriptors, at offset 64. The eight bytes of a control request are
// read from offset 8 of this record.
constexpr uint32_t SETUP_REC = USBDL_DMA_AREA + 16 * D_COUNT_OF;
constexpr uint32_t BUF_BYTES = 1024;
constexpr uint32_t buf_addr(unsigned i) { return USBDL_DMA_AREA + 0x400 + BUF_BYTES * i; }
// Four buffers of 1024 bytes from offset 0x400 end at 0x1400, which must be exactly the size
// reserved for the area.
static_assert(buf_addr(D_COUNT_OF) == USBDL_DMA_AREA + USBDL_DMA_AREA_SIZE);
// The area lies between the zero-initialised data and the translation tables, so neither the
// start-up clearing nor the table building writes over it.
static_assert(USBDL_DMA_AREA >= BLD_BSS_END && USBDL_DMA_AREA + USBDL_DMA_AREA_SIZE <= BLD_TTB);

// ---- the vendor device ----
constexpr uint16_t VENDOR_ID = 0x4255, PRODUCT_ID = 0x0001;
constexpr uint8_t DEVICE_DESC[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64,
                                     VENDOR_ID & 0xff, VENDOR_ID >> 8, PRODUCT_ID & 0xff,
                                     PRODUCT_ID >> 8, 0x00, 0x00, 1, 2, 3, 1};
constexpr uint8_t QUALIFIER_DESC[10] = {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
constexpr uint16_t CONFIG_TOTAL = 32;
// The set proper is 9 + 9 + 7 + 7 = 32 bytes, the value of CONFIG_TOTAL; the remaining 14 of the
// 46 are the two endpoints behind it. The packet size is stored low byte first: 512 becomes 0x00,
// 0x02.
constexpr std::array<uint8_t, 46> config_set(uint16_t bulk) {
  return {9, 2, CONFIG_TOTAL, 0, 1, 1, 0, 0xc0, 100,
          9, 4, 0, 0, 2, 0xff, 0xff, 0, 0,
          7, 5, 0x01, 2, static_cast<uint8_t>(bulk), static_cast<uint8_t>(bulk >> 8), 0,
          7, 5, 0x81, 2, static_cast<uint8_t>(bulk), static_cast<uint8_t>(bulk >> 8), 0,
          // Kept behind the set; the answer never reaches them (it stops at wTotalLength).
          7, 5, 0x02, 3, 64, 0, 16,
          7, 5, 0x82, 3, 64, 0, 16};
}
constexpr auto CONFIG_HS = config_set(512), CONFIG_FS = config_set(64);
// N counts the terminating zero, whose two bytes pay for the two-byte header. "QOVA" has N = 5 and
// gives 10 bytes: the length 10, the type 3, then four characters of two bytes each.
template <size_t N>
constexpr std::array<uint8_t, 2 * N> string_desc(const char (&s)[N]) {
  std::array<uint8_t, 2 * N> d{};
  d[0] = 2 * N;
  d[1] = 3;
  for (size_t i = 0; i + 1 < N; ++i) d[2 + 2 * i] = static_cast<uint8_t>(s[i]);
  return d;
}
constexpr uint8_t STR0[4] = {4, 3, 0x09, 0x04};
constexpr auto STR1 = string_desc("QOVA");
constexpr auto STR2 = string_desc("Zarvenic USB generic class");
constexpr auto STR3 = string_desc("123456789ABC");

// ---- the protocol's state ----
constexpr unsigned RING = 10;
// A received packet is queued with KIND_BULK_OUT in the ep field instead of an endpoint number;
// usb_task checks both that and the event before it takes the entry as received data.
enum : uint32_t { EV_IN = 0x10000, EV_BULK_OUT = 0x80000, KIND_BULK_OUT = 3 };
// One piece of work for usb_task. When sending, left is what remains and done what the controller
// has reported as sent; for a received packet both hold its length. valid stays 1 until usb_task
// has finished with the entry.
struct xfer {
  uint32_t valid, ep, event, buf, left, done, flag;
};
enum : uint32_t { RX_CMD = 0, RX_DATA = 1, RX_IDLE = 2 };

// Shared by the interrupt service and usb_task. The interrupt side queues entries, lowers busy and
// updates the entry tx points to; the loop does the rest.
struct usb_dl_state {
  // Download state (cleared at each controller set-up).
  uint32_t flags, done, exec, total, get_addr, get_len, get_crc, rx_addr, rx_len, exp_crc;
  // Where the data of the current receive go next, and the end of its room.
  uint32_t rx_cur, rx_end;
  bool rx_over;   // data passed the room; they were dropped
  bool load_bad;  // the last load failed its check: nothing is started
  // busy counts packets handed to an IN endpoint and not yet reported as sent. The loop raises it
  // before a send and waits for in_handler to bring it back to zero, so one packet is under way at
  // a time.
  uint32_t rx_state, progress, spin, busy;
  xfer ring[RING];
  // w is the slot last filled and r the slot last finished. Both are advanced before use, so the
  // first entry after a set-up goes to slot 1 and is looked for there.
  uint32_t w, r;
  xfer* tx;       // the ring entry whose packet is on its way (the interrupt adds its count)
  uint32_t bulk_mps;
  bool active;
  // Survives the set-up: "usbdl ext".
  bool ext_osc;
};
usb_dl_state S;

uint8_t* mem(uint32_t a) { return dram_at<uint8_t>(a); }
uint32_t desc_status(unsigned i) { return get_le32(mem(desc_addr(i))); }

// A descriptor handed to the controller for a buffer: ready, last, with the byte count (IN).
void desc_give(unsigned i, uint32_t buf, uint32_t count) {
  uint8_t* d = mem(desc_addr(i));
  put_le32(d + 8, buf);
  // Written after the buffer address, because this word hands the descriptor over. Its top two
  // bits are 0 until the controller changes them, which is how usb_task recognises a descriptor
  // still waiting for data.
  put_le32(d, D_READY | (count & D_COUNT));
}

bool in_free(uint32_t a, uint32_t len) {
  // The length is compared with what is left above the address instead of adding the two, so a
  // huge length cannot wrap round. With a at USBDL_FREE_END - 16, a length of 16 passes and 17
  // does not.
  return a >= USBDL_FREE_START && a < USBDL_FREE_END && len <= USBDL_FREE_END - a;
}
bool in_dram(uint32_t a, uint32_t len) {
  // BOOT_DRAM_END is the last byte of DRAM, not the one after it, hence the + 1: at that very
  // address a length of 1 still fits.
  return a >= BOOT_DRAM_START && a <= BOOT_DRAM_END && len <= BOOT_DRAM_END - a + 1;
}
// A word the PC may read: DRAM or a chip block's register.
bool peekable(uint32_t a) {
  // Register addresses are those from 0x60000000 to 0x7fffffff, the range the start-up tables map
  // as peripherals, and a block must claim the address as well.
  return a % 4 == 0 && (in_dram(a, 4) || ((a >> 28 == 6 || a >> 28 == 7) && io_claimed(a)));
}
// A word the PC may write: free DRAM or a chip block's register, never the boot loader itself.
bool pokeable(uint32_t a) {
  return a % 4 == 0 && (in_free(a, 4) || ((a >> 28 == 6 || a >> 28 == 7) && io_claimed(a)));
}

// Makes no check of its own: anything outside DRAM goes out as a register access, so callers ask
// peekable first, and pokeable before poke.
uint32_t peek(uint32_t a) { return in_dram(a, 4) ? get_le32(mem(a)) : readl(a); }
void poke(uint32_t a, uint32_t v) {
  if (in_dram(a, 4)) put_le32(mem(a), v);
  else writel(a, v);
}

void puthex_trimmed(const char* what, uint32_t v) {
  uart_puts(what);
  if (v) {
    uart_puts("0x");
    uart_puthex32(v);
  }
  uart_puts("\r\n");
}

void ring_push(uint32_t ep, uint32_t event, uint32_t buf, uint32_t len, uint32_t done) {
  // Called from the interrupt for requests and received packets, and from cmd_send within the
  // loop. The entry is built whole with valid set, and usb_task picks it up in the order of the
  // slots.
  S.w = (S.w + 1) % RING;
  S.ring[S.w] = xfer{1, ep, event, buf, len, done, 0};
}

void spinner() {
  static constexpr char WHEEL[4] = {'\\', '|', '/', '-'};
  // The wheel turns at each hundredth packet; the backspace makes the new character replace the
  // last one.
  if (++S.progress % 100 == 0) {
    uart_putc('\b');
    uart_putc(static_cast<uint8_t>(WHEEL[S.spin++ % 4]));
  }
}

// The EP1 OUT descriptor back to the controller for the next packet, at `buf`.
void rx_rearm(uint32_t buf) {
  // Undoes the hold out_handler put on the endpoint. The descriptor must be ready before receive
  // DMA is enabled and the NAK cleared, or the host's next packet would find no buffer.
  desc_give(D_EP1_OUT, buf, 0);
  clrbitsl(EP_INTR_MASK, EPI_OUT1);
  setbitsl(DEV_CTL, DCTL_RDE);
  arch_spin(256);
  setbitsl(ep_out(1, EP_CTL), CTL_CNAK);
}

// Where the next receive packet goes: straight into memory while a whole packet fits the room,
// else into the endpoint's own buffer, from which what fits is copied.
uint32_t rx_next_buffer() {
  // With packets of 512 and 1000 bytes of room, the first packet goes straight to its place; the
  // 488 bytes then left cannot take a whole one, so the next goes through the buffer. The
  // controller can therefore not write past rx_end.
  if (S.rx_state == RX_DATA && S.rx_end - S.rx_cur >= S.bulk_mps) return S.rx_cur;
  return buf_addr(D_EP1_OUT);
}

// ---- the controller's endpoints ----

// One packet of the entry on an IN endpoint; 1 when it was a whole packet (more may follow).
int usb_ep_send(unsigned ep, xfer* e, uint32_t buf) {
  const uint32_t mps = ep == 0 ? 64 : S.bulk_mps;
  const uint32_t n = e->left < mps ? e->left : mps;
  const unsigned d = ep == 0 ? D_EP0_IN : D_EP1_IN;
  // The packet is described before the NAK is cleared, so the controller has data ready once the
  // host asks for it.
  desc_give(d, buf, n);
  // The interrupt stays off until the entry is up to date. In between, this code polls for the IN
  // token itself; in_handler would otherwise acknowledge that bit first.
  vic_disable(USB_LINE);
  S.tx = e;
  setbitsl(ep_in(ep, EP_CTL), CTL_CNAK);
  while (!(readl(ep_in(ep, EP_STS)) & STS_IN_TOKEN)) {}
  writel(ep_in(ep, EP_STS), STS_IN_TOKEN);
  // in_handler masks the endpoint again when the packet has gone, so it is opened anew for each
  // send.
  clrbitsl(EP_INTR_MASK, 1u << ep);
  setbitsl(ep_in(ep, EP_CTL), CTL_POLL);
  arch_spin(65535);
  // Reduced here, while done and a bulk entry's buf are moved on by in_handler; it happens before
  // the interrupt is let in, so the two sides agree.
  e->left -= n;
  vic_enable(USB_LINE);
  if (n < mps && e->left) uart_puts("remaind size is not 0\r\n");
  return n == mps ? 1 : 0;
}

// A response on the bulk IN endpoint.
void reply(uint32_t status, uint32_t value, uint32_t value2) {
  // Uses the bulk endpoint's own buffer, not the ring, and returns after the controller has sent
  // the packet. It is called from the loop: in the interrupt service busy could not fall.
  uint8_t* b = mem(buf_addr(D_EP1_IN));
  put_le32(b, USBDL_RSP_SIG);
  put_le32(b + 4, status);
  put_le32(b + 8, value);
  put_le32(b + 12, value2);
  xfer e{1, 1, EV_IN, buf_addr(D_EP1_IN), sizeof(usbdl_rsp), 0, 0};
  ++S.busy;
  usb_ep_send(1, &e, e.buf);
  while (S.busy) arch_spin(16);
  // The entry lives on this stack frame, so the interrupt must not keep a pointer to it after the
  // return.
  S.tx = nullptr;
}

// Runs inside the interrupt, so it only prepares the answer and queues it; usb_task sends it.
void usb_setup(const uint8_t* s) {
  const uint32_t type = s[0], req = s[1], value = s[2] | s[3] << 8, wlength = s[6] | s[7] << 8;
  // Class and vendor requests, marked by these type bits, are passed over in silence. Of the
  // standard ones only request 6, get descriptor, is answered here.
  if (type & 0x60) {
  } else if (req != 6) {
    uart_puts("unknown request= ");
    if (req) uart_puthex8(req);
    uart_puts("\r\n");
  } else {
    const uint8_t* d = nullptr;
    uint32_t n = 0;
    // A speed field of zero means high speed; usb_isr reads the same bits when it chooses the bulk
    // packet size, so the descriptor and the endpoint agree.
    const bool high = ((readl(DEV_STS) >> 13) & 3) == 0;
    switch (value >> 8) {
      case 1: d = DEVICE_DESC, n = sizeof DEVICE_DESC; break;
      case 2:
        // Only the set the total names: the two endpoints kept behind it are no part of it.
        d = high ? CONFIG_HS.data() : CONFIG_FS.data();
        n = CONFIG_TOTAL;
        break;
      case 3:
        switch (value & 0xff) {
          case 0: d = STR0; break;
          case 1: d = STR1.data(); break;
          case 2: d = STR2.data(); break;
          case 3: d = STR3.data(); break;
          default: uart_puts("Unknown string index\r\n"); break;
        }
        // A string descriptor's first byte is its own length; an unknown index leaves d null and
        // the length zero.
        n = d ? d[0] : 0;
        break;
      case 6: d = QUALIFIER_DESC, n = sizeof QUALIFIER_DESC; break;
      case 7: uart_puts("get other speed configuration\r\n"); break;
      default: break;
    }
    // The host gets no more than it asked for: a request for the first 9 bytes of the
    // configuration is answered with 9, not 32.
    if (n > wlength) n = wlength;
    if (n) mem_copy(mem(buf_addr(D_EP0_IN)), d, n);
    // Queued even when n is zero, so a descriptor that does not exist is answered with an empty
    // packet.
    ring_push(0, EV_IN, buf_addr(D_EP0_IN), n, 0);
  }
  put_le32(mem(SETUP_REC), 0);
}

void out_handler(uint32_t bits) {
  if (bits & EPI_OUT1) {
    const uint32_t st = desc_status(D_EP1_OUT);
    // A status of 2 in the top bits marks a completed descriptor; one that desc_give has just
    // handed over reads 0 there.
    if (st >> 30 == 2) {
      const uint32_t n = st & D_COUNT;
      if (!n) uart_puts("rx_length is 0\r\n");
      // The endpoint is masked and made to refuse packets until rx_rearm, so the packet's buffer
      // is not written again while the loop works on it.
      setbitsl(EP_INTR_MASK, EPI_OUT1);
      setbitsl(ep_out(1, EP_CTL), CTL_SNAK);
      // The address comes back from the descriptor because the packet may lie in the endpoint's
      // buffer or already at its destination; rx_data compares it with rx_cur to tell which.
      ring_push(KIND_BULK_OUT, EV_BULK_OUT, get_le32(mem(desc_addr(D_EP1_OUT)) + 8), n, n);
    }
    writel(ep_out(1, EP_STS), readl(ep_out(1, EP_STS)));
    writel(EP_INTR, EPI_OUT1);
  }
  if (bits & EPI_OUT0) {
    const uint32_t sts = readl(ep_out(0, EP_STS));
    if (sts & STS_OUT_SETUP) {
      uint8_t setup[8];
      mem_copy(setup, mem(SETUP_REC + 8), 8);
      usb_setup(setup);
    }
    if (sts & STS_OUT_DATA) {
      // The status stage of a control read: receive DMA goes on for the next request.
      put_le32(mem(desc_addr(D_EP0_OUT)), D_REST);
      setbitsl(DEV_CTL, DCTL_RDE);
    }
    put_le32(mem(SETUP_REC), 0);
    writel(ep_out(0, EP_STS), sts);
    writel(EP_INTR, EPI_OUT0);
  }
}

void in_handler(uint32_t bits) {
  if (bits & EPI_IN1) {
    const uint32_t sts = readl(ep_in(1, EP_STS));
    if (sts & STS_TX_DONE) {
      setbitsl(EP_INTR_MASK, EPI_IN1);
      const uint32_t n = desc_status(D_EP1_IN) & D_COUNT;
      if (S.tx) {
        S.tx->done += n;
        // For bulk data the buffer pointer moves on with each packet. The EP0 branch moves done
        // alone, and usb_task adds it to the start of the buffer; changing one side without the
        // other would skip or repeat bytes.
        S.tx->buf += n;
      }
      if (S.busy) --S.busy;
      if (S.busy) uart_puts("failed in ISR\r\n");
    }
    if (sts & STS_IN_TOKEN) setbitsl(ep_in(1, EP_CTL), CTL_SNAK);
    if (sts & STS_BNA) uart_puts("BNA\r\n");
    if (sts & STS_HE) uart_puts("HE\r\n");
    writel(ep_in(1, EP_STS), sts & (STS_TX_DONE | STS_IN_TOKEN | STS_BNA | STS_HE | STS_HALT_CLR));
    writel(EP_INTR, EPI_IN1);
  }
  if (bits & EPI_IN0) {
    const uint32_t sts = readl(ep_in(0, EP_STS));
    if (sts & STS_TX_DONE) {
      setbitsl(EP_INTR_MASK, EPI_IN0);
      if (S.tx) S.tx->done += desc_status(D_EP0_IN) & D_COUNT;
      if (S.busy) --S.busy;
      if (S.busy) uart_puts("response index failed\r\n");
    }
    const uint32_t known = STS_TX_DONE | STS_IN_TOKEN | STS_BNA | STS_HE;
    if (sts & ~known) {
      uart_puts("ep(in) int status=");
      uart_puthex32(sts);
      uart_puts("\r\n");
    }
    writel(ep_in(0, EP_STS), sts);
    writel(EP_INTR, EPI_IN0);
  }
}

// The value in S and the controller's registers must change together, since rx_data takes a packet
// shorter than bulk_mps as the end of a load. For 512, the shift by 19 gives 0x10000000.
void set_bulk_packet(uint32_t mps) {
  S.bulk_mps = mps;
  writel(ep_in(1, EP_MPS), mps);
  writel(ep_out(1, EP_MPS), mps);
  writel(EPINFO_EP1_OUT, mps << 19 | 0xc1);
  writel(EPINFO_EP1_IN, mps << 19 | 0xd1);
}

void controller_setup() {
  S.active = true;
  const bool ext = S.ext_osc;
  // Clears the ring, the counters and the results of earlier downloads, so the oscillator choice
  // is carried round it by hand.
  S = usb_dl_state{};
  S.active = true;
  S.ext_osc = ext;
  S.bulk_mps = 512;
  writel(ep_in(0, EP_CTL), 0);
  writel(ep_in(0, EP_BUFSIZE), 16);
  writel(ep_in(0, EP_MPS), 64);
  writel(ep_out(0, EP_CTL), 0);
  writel(ep_out(0, EP_MPS), 64);
  uint8_t* rec = mem(SETUP_REC);
  put_le32(rec, 0);
  for (int i = 1; i < 4; ++i) put_le32(rec + 4 * i, 0xffffffff);
  writel(ep_out(0, EP_SETUP), SETUP_REC);
  writel(ep_in(1, EP_CTL), CTL_BULK);
  writel(ep_in(1, EP_BUFSIZE), 128);
  writel(ep_in(1, EP_MPS), 512);
  writel(ep_out(1, EP_CTL), CTL_BULK);
  writel(ep_out(1, EP_MPS), 512);
  for (unsigned i = 0; i < D_COUNT_OF; ++i) {
    uint8_t* d = mem(desc_addr(i));
    put_le32(d, D_REST);
    put_le32(d + 4, 0xffffffff);
    put_le32(d + 8, buf_addr(i));
    // Each descriptor names itself as the next one, so an endpoint stays on its single descriptor.
    put_le32(d + 12, desc_addr(i));
  }
  writel(ep_in(0, EP_DESC), desc_addr(D_EP0_IN));
  writel(ep_out(0, EP_DESC), desc_addr(D_EP0_OUT));
  writel(ep_in(1, EP_DESC), desc_addr(D_EP1_IN));
  writel(ep_out(1, EP_DESC), desc_addr(D_EP1_OUT));
  writel(DEV_CFG, DCFG_INIT);
  writel(DEV_CTL, DCTL_INIT);
  // Pending events are acknowledged and everything is masked before the wanted sources are opened,
  // so nothing left from earlier use arrives as a first interrupt.
  writel(DEV_INTR, 0x7f);
  writel(DEV_INTR_MASK, 0x7f);
  writel(EP_INTR, 0xffffffff);
  writel(EP_INTR_MASK, 0xffffffff);
  // A set bit blocks its source. The mask leaves out 0x43, which is bits 0, 1 and 6: set
  // configuration, set interface and the end of enumeration.
  writel(DEV_INTR_MASK, DI_MASK);
  writel(EP_INTR_MASK, EPI_MASK);
  uart_puts("init_usb_hardware done\r\n");
  irq_set_usb_handler(usb_isr);
  vic_set_type(USB_LINE, VIC_HIGH);
  vic_enable(USB_LINE);
  // Last, after the handler and the line are in place, because the host may start enumerating as
  // soon as the device shows itself.
  if (usb_connected()) setbitsl(DEV_CTL, DCTL_CONNECT);
}

// The device leaves the bus.
void disconnect() {
  clrbitsl(DEV_CTL, DCTL_RDE | DCTL_TDE);
  writel(DEV_INTR_MASK, 0x7f);
  writel(EP_INTR_MASK, 0xffffffff);
  writel(DEV_CTL, DCTL_DISCONNECT);
  writel(DEV_CFG, DCFG_DISCONNECT);
}

void controller_off() {
  writel(DEV_CFG, 0);
  writel(DEV_CTL, 0);
  writel(DEV_INTR, 0x7f);
  writel(DEV_INTR_MASK, 0x7f);
  writel(EP_INTR, 0xffffffff);
  writel(EP_INTR_MASK, 0xffffffff);
}

void phy_on_and_detect() {
  if (!S.ext_osc) rct_usb_phy_on();
  arch_spin(65536);
  vic_set_type(VBUS_LINE, VIC_HIGH);
  // With a cable already in, the device is kept off the bus until controller_setup connects it.
  if (readl(VBUS_RAW) & 1) {
    writel(DEV_CTL, DCTL_DISCONNECT);
    writel(DEV_CFG, DCFG_DISCONNECT);
  }
}

// ---- the protocol ----

void cmd_set(const usbdl_cmd& c) {
  // Kept beyond this command: the loops in usb_download and load_files look here for the end and
  // start flags. One command may carry several flags at once, and p1 is then read by more than one
  // of them.
  S.flags = c.p0;
  uint32_t status = 0, value = 0;
  if (c.p0 & USBDL_F_RXADDR) {
    // One byte of free memory is enough at this point, as the length is not known yet; cmd_recv
    // sets the limit. A refused address leaves the former one in force.
    if (in_free(c.p1, 1)) S.rx_addr = c.p1;
    else status = 1;
  }
  if (c.p0 & USBDL_F_EXEC) {
    if (in_free(c.p2, HOSTIMG_SIZE)) S.exec = c.p2;
    else status = 1;
  }
  if (c.p0 & USBDL_F_PEEKPOKE) {
    if (c.p1 == 1 && peekable(c.p2)) value = peek(c.p2);
    else if (c.p1 == 2 && pokeable(c.p2)) poke(c.p2, c.p3);
    else status = 1;
  }
  if (status) puthex_trimmed("address refused: ", c.p1 == 1 || c.p1 == 2 ? c.p2 : c.p1);
  if (c.p0 & USBDL_F_DONE) S.done = 1;
  reply(status, value, 0);
}

void cmd_recv(const usbdl_cmd& c) {
  S.exp_crc = c.p0;
  uart_puts("start to recv data, crc=");
  if (c.p0) {
    uart_puts("0x");
    uart_puthex32(c.p0);
  }
  uart_puts("\r\n");
  // The room: free memory from the receive address on, and no more than the host announced.
  S.rx_cur = S.rx_addr;
  S.rx_end = USBDL_FREE_END;
  // A length of zero means none was announced. Comparing before adding avoids a wrap: with 0x1000
  // bytes free above the address, an announced 0x800 shortens the room and 0x2000 leaves it at the
  // end of free memory.
  if (c.p1 && c.p1 < S.rx_end - S.rx_addr) S.rx_end = S.rx_addr + c.p1;
  S.rx_over = false;
  // No reply is sent. usbdl_rx rearms the endpoint after this, so with the state already changed
  // the first data packet can go straight to memory.
  S.rx_state = RX_DATA;
}

void cmd_get(const usbdl_cmd& c) {
  S.flags = c.p0;
  // Cleared first, so that after a refused request a following send has no bytes to give.
  S.get_len = 0;
  S.get_crc = 0;
  uint32_t status = 0;
  if (c.p1 == USBDL_GET_MEM) {
    if (in_dram(c.p2, c.p3)) {
      S.get_addr = c.p2;
      S.get_len = c.p3;
    } else {
      status = 1;
    }
  } else if (c.p1 >= USBDL_GET_BST && c.p1 <= USBDL_GET_PTB) {
    if (usbdl_get_image(c.p1, &S.get_addr, &S.get_len) < 0) {
      status = 1;
      S.get_len = 0;
    }
  } else {
    uart_puts("Unknown Get CMD=");
    uart_putdec(c.p1);
    uart_puts("\r\n");
  }
  if (S.get_len) S.get_crc = crc32(mem(S.get_addr), S.get_len);
  reply(status, S.get_len, S.get_crc);
}

void cmd_send() {
  uart_puts("Start to send data ");
  uart_putdec(S.get_len);
  uart_puts(" bytes...\r\n");
  // Only queued, since this already runs inside usb_task, which sends the data packet by packet
  // once the current command is finished. The address and length are those the last get command
  // left.
  ring_push(1, EV_IN, S.get_addr, S.get_len, 0);
}

void rx_command(const uint8_t* p, uint32_t n) {
  usbdl_cmd c{};
  if (n >= sizeof c) {
    c = usbdl_cmd{get_le32(p),      get_le32(p + 4),  get_le32(p + 8),
                  get_le32(p + 12), get_le32(p + 16), get_le32(p + 20)};
  } else if (n >= 4) {
    // A short packet still gives up its signature for the message below; with fewer than four
    // bytes it stays zero and is not printed.
    c.signature = get_le32(p);
  }
  if (c.signature != USBDL_CMD_SIG || n < sizeof c) {
    uart_puts("Wrong signature");
    if (c.signature) {
      uart_puts(" 0x");
      uart_puthex32(c.signature);
    }
    uart_puts("\r\n");
    return;
  }
  switch (c.command) {
    case USBDL_SET: cmd_set(c); break;
    case USBDL_RECV: cmd_recv(c); break;
    case USBDL_GET: cmd_get(c); break;
    case USBDL_SEND: cmd_send(); break;
    case USBDL_QUERY: reply(2, 0, 0); break;
    default:
      uart_puts("Unknown command ");
      uart_putdec(c.command);
      uart_puts("\r\n");
      break;
  }
}

void rx_data(const xfer& e) {
  const uint32_t n = e.left;
  if (e.buf != S.rx_cur) {
    // The packet came through the endpoint's buffer: what fits the room is kept.
    const uint32_t room = S.rx_end - S.rx_cur;
    const uint32_t keep = n < room ? n : room;
    if (keep) mem_copy(mem(S.rx_cur), mem(e.buf), keep);
    // With 100 bytes of room and a packet of 512, 100 are kept and the load is marked. rx_cur then
    // equals rx_end, so later packets add nothing but are still taken, and the host can finish its
    // transfer and get its answer.
    if (n > room) S.rx_over = true;
    S.rx_cur += keep;
  } else {
    S.rx_cur += n;
  }
  spinner();
  // A whole packet means more to come and a shorter one ends the load. At 512 a load of 1024 bytes
  // therefore needs an empty third packet before the check below is reached.
  if (n == S.bulk_mps) return;
  S.rx_len = S.rx_cur - S.rx_addr;
  S.total += S.rx_len;
  // The CRC is read through the processor's cache, while the controller's DMA wrote the packets to
  // memory, so the data cache is flushed first.
  flush_d_cache();
  const uint32_t crc = crc32(mem(S.rx_addr), S.rx_len);
  uart_puts("totoal rcv data length = ");
  uart_putdec(S.rx_len);
  uart_puts(" bytes, crc32 = 0x");
  uart_puthex32(crc);
  uart_puts("\r\n");
  const bool ok = crc == S.exp_crc && !S.rx_over;
  if (S.rx_over) {
    uart_puts("the data passed their room at 0x");
    uart_puthex32(S.rx_end);
    uart_puts(": refused\r\n");
  }
  // Describes this load alone: a later good one clears it again, which is why load_files tests it
  // after each file.
  S.load_bad = !ok;
  reply(ok ? 0 : 1, 0, 0);
  // Ends usb_task's loop once the PC has its answer; the next packet is taken as a command again.
  S.done = 1;
  S.rx_state = RX_CMD;
}

void usbdl_rx(const xfer& e) {
  switch (S.rx_state) {
    case RX_CMD: rx_command(mem(e.buf), e.left); break;
    case RX_DATA: rx_data(e); break;
    case RX_IDLE: break;
    default:
      uart_puts("Unknown rx_state ");
      uart_putdec(S.rx_state);
      uart_puts("\r\n");
      break;
  }
  // Done after the packet is dealt with, because the state and rx_cur it changed decide where the
  // next one goes, and because the buffer may be overwritten from here on.
  rx_rearm(rx_next_buffer());
}

void load_to(uint32_t a) {
  uart_puts("Target address: 0x");
  uart_puthex32(a);
  uart_puts("\r\n");
  // A starting value: the PC can still name another address with a set command before it sends the
  // data.
  S.rx_addr = a;
  usb_task();
}

void load_files(uint32_t mode) {
  static constexpr char RULE[] = "==================================================\r\n";
  uart_puts(RULE);
  uart_puts("USB download Version 0.1\r\n");
  uart_puts(__DATE__ " " __TIME__ "\r\n");
  uart_puts(RULE);
  if (mode & USBDL_MODE_FWPROG) {
    uart_puts("Download 1 firmware programming file\r\n");
    load_to(USBDL_FREE_START);
    if (!S.load_bad) uart_puts("firmware program is loaded\r\n");
    return;
  }
  uart_puts("Download 4 kernel files\r\n");
  struct file {
    uint32_t at;
    const char* loaded;
  };
  static constexpr file FILES[4] = {{USBDL_FREE_START, "Kernel is loaded\r\n"},
                                    {0xc3e00000, "code is loaded\r\n"},
                                    {0xc3f00000, "memd is loaded\r\n"},
                                    {0xc3eb9c00, "default_bin is loaded\r\n"}};
  for (int i = 0; i < 4 && !S.load_bad; ++i) {
    // The first file is always asked for; after it the PC may end the series early with the end
    // flag in its latest set or get command.
    if (i && (S.flags & USBDL_F_END)) break;
    load_to(FILES[i].at);
    if (!S.load_bad) uart_puts(FILES[i].loaded);
  }
}

void test_download() {
  uart_puts("USB download test:\r\n");
  uint32_t a = USBDL_FREE_START;
  for (uint32_t i = 1; i <= 100; ++i) {
    load_to(a);
    uart_puts("test #");
    uart_putdec(i);
    uart_puts("\r\n");
    // Moves up by 0x500000 while 0x900000 bytes from the present address stay within 0xc4000000,
    // else goes back. From 0xc3700000 the sum is exactly 0xc4000000, so the next is 0xc3c00000;
    // from there it falls back to 0xc0600000.
    a = a + 0x900000 > 0xc4000000 ? a - 0x3600000 : a + 0x500000;
  }
  uart_puts("test times=100\r\n");
}

void test_pll() {
  uart_puts("[USB]: Test PLL\r\n");
  usb_task();
  uart_puts("Power down PLL and suspend PHY\r\n");
  // The PHY goes down before the PLL and comes back after it, so it is not on while the PLL is
  // off. The transfer after the wait shows whether the link works again.
  rct_usb_phy_off();
  rct_usb_pll_off();
  uart_puts("Start waiting...\r\n");
  arch_spin(0x4000000);
  uart_puts("Power on PLL and resume PHY\r\n");
  rct_spin_64k();
  rct_usb_pll_on();
  rct_usb_phy_on();
  usb_task();
}

// Hands the processor to the loaded program, as the boot chain's jumps do.
[[noreturn]] void run(uint32_t entry) {
  uart_puts("Start to run...\r\n");
  // Caches are flushed while still on, so that the loaded program is in memory before they are
  // switched off.
  flush_i_d_cache();
  // Clears the instruction cache, data cache and write buffer bits; the MMU bit is left as it is,
  // so the present mapping still holds at the jump.
  arch_cp15_write(1, 0, 0, arch_cp15_read(1, 0, 0) & ~(0x1000u | 0x4u | 0x8u));
  irq_fiq_disable();
  put_le32(mem(USBDL_RUN_WORD), BLD_BASE);
  arch_jump(entry, BLD_BASE, 0, 0);
}

}  // namespace

void usbdl_set_ext_osc(bool on) { S.ext_osc = on; }

int usb_connected() {
  vic_set_type(VBUS_LINE, VIC_HIGH);
  return readl(VBUS_RAW) & 1 ? 1 : 0;
}

void usb_detect_prepare() {
  arch_spin(256);
  if (!S.ext_osc) rct_usb_phy_on();
  arch_spin(65536);
  vic_set_type(VBUS_LINE, VIC_HIGH);
  rct_usb_phy_off();
}

void usb_phy_start() { phy_on_and_detect(); }

void usb_download_entry(uint8_t mode) {
  uart_puts("core freq: ");
  uart_putdec(rct_get_core_freq());
  uart_puts("\r\n");
  phy_on_and_detect();
  vic_disable(TIMER1_IRQ);
  // 1 asks for the kernel files, 128 for the firmware programmer, and other values give the
  // command loop. Both file modes put their first file at USBDL_FREE_START, the entry passed
  // below.
  const uint32_t m = mode == 1 ? USBDL_MODE_KERNEL : mode == 128 ? USBDL_MODE_FWPROG : USBDL_MODE_LOOP;
  uart_puts("Entered USB download mode (");
  uart_puthex8(mode);
  uart_puts(")...\r\n");
  usb_download(USBDL_FREE_START, 1, m);
}

int32_t usb_download(uint32_t entry, int run_flag, uint32_t mode) {
  // Refused before the controller is touched, so this return needs no clean-up. Only the address
  // mode receives to the caller's address.
  if ((mode & USBDL_MODE_ADDR) && !in_free(entry, 1)) {
    uart_puts("address out of range!\r\n");
    return -1;
  }
  controller_setup();
  const bool tests = mode & (USBDL_MODE_TEST_DL | USBDL_MODE_TEST_PLL);
  if (mode & USBDL_MODE_TEST_DL) test_download();
  if (mode & USBDL_MODE_TEST_PLL) test_pll();
  bool ran_loop = false;
  if (mode & (USBDL_MODE_FWPROG | USBDL_MODE_KERNEL)) {
    load_files(mode);
  } else if (mode & USBDL_MODE_ADDR) {
    S.rx_addr = entry;
    usb_task();
  } else if (!tests) {
    ran_loop = true;
    // One pass ends with a load, a completed send or a set command with the done flag; the session
    // goes on until the end flag is seen.
    do usb_task();
    while (!(S.flags & USBDL_F_END));
    if (S.flags & USBDL_F_EXEC) {
      // The PC's start address replaces the caller's, and the run flag is raised before the test
      // that switches the controller off.
      entry = S.exec;
      run_flag = 1;
    }
  }
  if (!(mode & USBDL_MODE_ADDR) && !tests) disconnect();
  if (!run_flag) controller_off();
  // From here usb_isr returns without touching the controller, and the line is then closed.
  S.active = false;
  vic_disable(USB_LINE);
  const int32_t total = static_cast<int32_t>(S.total);
  if (!run_flag) return total;
  if (S.load_bad) {
    uart_puts("the download failed its check: nothing runs\r\n");
    // The loop and the address mode report the failure as -1; the file and test modes still return
    // the byte count.
    return ran_loop || (mode & USBDL_MODE_ADDR) ? -1 : total;
  }
  run(entry);
}

// Works through the ring until something sets done: a finished load, a finished send or a set
// command. Entries are handled one at a time, and all waiting for the controller happens here or
// in what it calls, not in the interrupt.
void usb_task() {
  uart_puts("entering usb_task\r\n");
  S.done = 0;
  while (!S.done) {
    // Top bits of 0 mean the descriptor still waits for data, so receive DMA is enabled again in
    // case it has stopped.
    if (S.rx_state == RX_DATA && desc_status(D_EP1_OUT) >> 30 == 0) setbitsl(DEV_CTL, DCTL_RDE);
    while (S.busy) arch_spin(16);
    const uint32_t i = (S.r + 1) % RING;
    xfer& e = S.ring[i];
    if (!e.valid) {
      // Nothing to do until the controller's next event.
      arch_wait_for_interrupt();
      continue;
    }
    // An entry that matches none of the kinds below is thus dropped rather than blocking the ring.
    bool finished = true;
    if (e.event == EV_BULK_OUT && e.ep == KIND_BULK_OUT) {
      usbdl_rx(e);
    } else if (e.event == EV_IN && e.ep == 1) {
      if (e.left) {
        ++S.busy;
        spinner();
        usb_ep_send(1, &e, e.buf);
        while (S.busy) arch_spin(16);
        // The entry stays at the head until nothing is left. 1300 bytes at 512 go out as 512, 512
        // and 276, and a fourth pass sends the closing reply.
        finished = false;
      } else {
        S.total += S.get_len;
        S.tx = nullptr;
        reply(0, 0, 0);
        uart_puts("Send completed!\r\n");
        S.done = 1;
      }
    } else if (e.event == EV_IN && e.ep == 0) {
      if (S.busy) {
        uart_puts("wrong rsp_index =");
        uart_putdec(S.busy);
        uart_puts("\r\n");
      }
      ++S.busy;
      // Finished by a short packet or by the last byte. A 32-byte answer is short and ends at
      // once; one of exactly 64 is a whole packet and ends because nothing is left, without an
      // empty packet after it.
      finished = !usb_ep_send(0, &e, e.buf + e.done) || !e.left;
      while (S.busy) arch_spin(16);
      if (finished) {
        // The status stage: the host's empty OUT packet.
        desc_give(D_EP0_OUT, buf_addr(D_EP0_OUT), 0);
        clrbitsl(EP_INTR_MASK, EPI_OUT0);
        setbitsl(DEV_CTL, DCTL_RDE);
        setbitsl(ep_out(0, EP_CTL), CTL_CNAK);
      }
    }
    S.tx = nullptr;
    if (finished) {
      // Released last, since the handlers above work on the entry in place and in_handler may
      // still update it through S.tx until the wait is over.
      e.valid = 0;
      S.r = i;
    }
  }
}

void usb_isr() {
  if (!S.active) return;
  vic_disable(USB_LINE);
  // Masked events are left alone and the rest are acknowledged before they are served, so one that
  // comes in meanwhile is not wiped out.
  const uint32_t d = readl(DEV_INTR) & ~readl(DEV_INTR_MASK);
  writel(DEV_INTR, d);
  if (d & DI_ENUM) {
    writel(EPINFO_EP0_OUT, 0x02000080);
    writel(EPINFO_EP0_IN, 0x02000090);
    writel(EPINFO_EP1_OUT, 0x100000c1);
    writel(EPINFO_EP1_IN, 0x100000d1);
    setbitsl(DEV_CFG, DCFG_CSR_PRG);
    // The speed is known once enumeration is done; the 512 set earlier is replaced by 64 when the
    // bus is not at high speed.
    set_bulk_packet(((readl(DEV_STS) >> 13) & 3) == 0 ? 512 : 64);
  }
  if (d & (DI_SET_CONFIG | DI_SET_INTF)) {
    clrbitsl(ep_in(0, EP_CTL), CTL_STALL);
    setbitsl(DEV_CTL, DCTL_CFG_DONE);
    // The first receive on the bulk endpoint: without it no command could arrive. Later ones are
    // set up by rx_rearm in the same order of steps.
    desc_give(D_EP1_OUT, buf_addr(D_EP1_OUT), 0);
    clrbitsl(EP_INTR_MASK, EPI_OUT1);
    setbitsl(DEV_CTL, DCTL_RDE);
    arch_spin(256);
    setbitsl(ep_out(1, EP_CTL), CTL_CNAK);
  }
  if (const uint32_t other = d & ~(DI_ENUM | DI_SET_CONFIG | DI_SET_INTF)) {
    uart_puts("serviced_int= 0x");
    uart_puthex32(other);
    uart_puts("\r\n");
  }
  const uint32_t e = readl(EP_INTR) & ~readl(EP_INTR_MASK);
  // One direction is served per interrupt, OUT first. An IN event pending at the same time is not
  // acknowledged, so it stays in EP_INTR for the next call.
  if (e & (7u << 16)) out_handler(e);
  else if (e & 7u) in_handler(e);
  vic_enable(USB_LINE);
}

int usbdl_get_image(uint32_t what, uint32_t* address, uint32_t* length) {
  if (!address || !length) return -1;
  ptb t;
  if (fwprog_get_ptb(&t) < 0) return -2;
  if (what == USBDL_GET_PTB) {
    mem_copy(mem(USBDL_IMAGE_AT), t.b, PTB_SIZE);
    *address = USBDL_IMAGE_AT;
    *length = PTB_SIZE;
    return 0;
  }
  // Indexed by the request's distance from USBDL_GET_BST, so the order must follow the request
  // numbers. The partition table has its own branch above.
  static constexpr int IDS[6] = {PART_BST, PART_BLD, PART_PRI, PART_RMD, PART_ROM, PART_DSP};
  if (what < USBDL_GET_BST || what >= USBDL_GET_BST + 6) return -3;
  const int id = IDS[what - USBDL_GET_BST];
  const uint8_t* e = t.b + ptb_slot(id) * PTB_ENTRY_SIZE;
  const uint32_t len = get_le32(e + H_IMG_LEN);
  *length = 0;
  if (len == 0) return -4;
  // An entry whose length the free memory cannot hold is no image to send.
  if (len == 0xffffffff || !in_free(USBDL_IMAGE_AT, len + IMG_HEADER_SIZE)) return -4;
  // The table entry is copied to the front of a cleared header, so header bytes beyond the entry
  // are zero. The image from NAND follows at IMG_HEADER_SIZE, and the length returned covers both.
  mem_zero(mem(USBDL_IMAGE_AT), IMG_HEADER_SIZE);
  mem_copy(mem(USBDL_IMAGE_AT), e, PTB_ENTRY_SIZE);
  if (bld_nand_load(id, mem(USBDL_IMAGE_AT + IMG_HEADER_SIZE), len) < 0) return -4;
  *address = USBDL_IMAGE_AT;
  *length = len + IMG_HEADER_SIZE;
  return 0;
}

}  // namespace boot
