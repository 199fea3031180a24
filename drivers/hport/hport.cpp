// The host port. Transmit: a header and data in units go out through DMA channel 4, serialised
// by a semaphore from the send to the wait. The transmit ring follows a running chain from the
// DMA completion handler. Receive: a descriptor ring on channel 3 and a task that parses frames
// (two sync words, a length, the kept words) into buffers the caller hands over.
#include "hport.h"

#include <algorithm>
#include <array>

#include "arch/dram.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "drv_sys.h"
#include "printk.h"
#include "rct.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr uint32_t REG(uint32_t off) { return HPORT_BASE + off; }
constexpr uint32_t HP_CTRL = REG(0x24), HP_STATUS = REG(0x28), HP_44 = REG(0x44),
                   HP_48 = REG(0x48), HP_IF = REG(0x4c);
constexpr uint32_t CTRL_DRAIN = 1u << 0, CTRL_RX = 1u << 1, CTRL_TX = 1u << 2;
constexpr uint32_t RCT_HPORT_DIV = RCT_BASE + 0x048;
// The configuration record's words go to these, in this order (the last is the clock divider).
constexpr std::array<uint32_t, 10> CONFIG_REGS = {REG(0x00), REG(0x04), REG(0x08), REG(0x0c),
                                                  REG(0x10), REG(0x14), REG(0x20), REG(0x18),
                                                  REG(0x1c), RCT_HPORT_DIV};
constexpr uint32_t DESC_STRIDE = 64, STATUS_STRIDE = 44, HEADER_AREA = 80;
constexpr unsigned ALIGN = 8;
constexpr unsigned NC = 0;  // areas of the non-cached pool

// A block of pool 2 and its 8-byte aligned start.
struct Area {
  // The block is given back by raw, not by the aligned start. A null raw marks an area that is not
  // held, so give_area does nothing harmful when called twice.
  void* raw;
  uint8_t* at;
};

bool take_area(Area& a, uint32_t size) {
  void* aligned = nullptr;
  if (get_align_buf(&aligned, &a.raw, size, ALIGN, NC) != 0) return false;
  a.at = static_cast<uint8_t*>(aligned);
  return true;
}

void give_area(Area& a) {
  if (a.raw) rel_align_buf(a.raw, NC);
  a = Area{};
}

struct TxState {
  ID sem;
  uint32_t configured, allocated, idle, port_on;
  uint32_t unit, count;
  Area desc, status, header;
  uint32_t built;  // descriptors of the last send
};

struct RingState {
  unsigned chan;
  dma_req_t* ring;
  uint32_t count;
  uint32_t bytes;
  uint32_t pos;
  uint32_t running;
  uint32_t completed;
  uint32_t stopped;
};

struct RxState {
  ID sem, flg, tsk;
  uint32_t allocated;
  uint32_t unit, count;
  Area ring, desc, status, inq_mem, outq_mem;
  ID inq, outq;
  uint16_t sync1, sync2;
  // The parser.
  bool holding, header_done, sync1_seen, sync2_seen, len_lo_seen, len_hi_seen, skipping;
  uint32_t length, remaining, to_skip;
  uint16_t* buf;
  uint32_t wp;
  uint32_t frames, last_words;
  uint32_t index;
  alignas(8) uint8_t stack[HPORT_RX_TASK_STACK];
};

struct HportState {
  TxState tx;
  RingState ring;
  RxState rx;
};
HportState hp;
FW_BSS(hp);

// Transmit, receive and drain share one control register, so the read and the write back happen
// under one CPU lock; an interruption between them could undo a bit another caller had just
// changed.
void set_ctrl(uint32_t bits) {
  DrvCpuLock lock;
  writel(HP_CTRL, readl(HP_CTRL) | bits);
}
void clr_ctrl(uint32_t bits) {
  DrvCpuLock lock;
  writel(HP_CTRL, readl(HP_CTRL) & ~bits);
}

uint32_t* header_words() { return reinterpret_cast<uint32_t*>(hp.tx.header.at); }
dma_req_t* tx_desc(uint32_t i) {
  return reinterpret_cast<dma_req_t*>(hp.tx.desc.at + i * DESC_STRIDE);
}
uint32_t tx_status_phys(uint32_t i) { return dram_phys(hp.tx.status.at + i * STATUS_STRIDE); }

// Links descriptors 0..n-1 into a chain and starts it.
void start_chain(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    dma_req_t* d = tx_desc(i);
    d->status_addr = tx_status_phys(i);
    *reinterpret_cast<uint32_t*>(hp.tx.status.at + i * STATUS_STRIDE) = 0;
    // Links are physical addresses and the last one is zero. With n = 3, descriptor 0 points at 1,
    // 1 at 2, and 2 holds zero.
    d->desc = i + 1 < n ? dram_phys(tx_desc(i + 1)) : 0;
  }
  hp.tx.built = n;
  dma_start_desc(tx_desc(0), HPORT_TX_CHAN);
  hp.tx.idle = 0;
  if (!hp.tx.port_on) {
    hport_tx_on();
    hp.tx.port_on = 1;
  }
}

// ---- receive parser ----

void parser_reset() {
  RxState& r = hp.rx;
  r.header_done = r.sync1_seen = r.sync2_seen = r.len_lo_seen = r.len_hi_seen = r.skipping = false;
  r.length = r.remaining = r.to_skip = 0;
  r.holding = false;
  r.buf = nullptr;
  r.wp = 0;
}

// The frame is whole: hand the buffer over.
void frame_done() {
  RxState& r = hp.rx;
  r.last_words = r.wp;
  if (psnd_dtq(r.outq, reinterpret_cast<VP_INT>(r.buf)) != E_OK)
    printk("Parsed Data can't be sent out");
  parser_reset();
  ++r.frames;
  set_flg(r.flg, HPORT_RX_FRAME);
}

// One 16-bit unit of the stream; false when there is no buffer to parse into.
bool parse(uint16_t v) {
  RxState& r = hp.rx;
  // A buffer is taken before the sync search, so one is held even while no frame is arriving. This
  // is the only place that returns false, so a shortage of buffers shows up between frames, not
  // inside one.
  if (!r.holding) {
    VP_INT b = 0;
    if (prcv_dtq(r.inq, &b) != E_OK) {
      printk("No Enough Space for Parsing Data");
      return false;
    }
    r.buf = reinterpret_cast<uint16_t*>(b);
    r.wp = 0;
    r.holding = true;
  }
  if (!r.header_done) {
    if (!r.sync1_seen) {
      r.sync1_seen = v == r.sync1;
    } else if (!r.sync2_seen) {
      // A repeat of the first sync word still counts as the first: with A and B as the sync pair,
      // the stream A A B is accepted at its third unit.
      if (v == r.sync2) r.sync2_seen = true;
      else r.sync1_seen = v == r.sync1;  // lost sync: start over
    } else if (!r.len_lo_seen) {
      r.length = v;
      r.len_lo_seen = true;
    } else {
      r.length |= uint32_t{v} << 16;
      r.len_hi_seen = r.header_done = true;
      // Bit 31 of the length tells two kinds of frame apart. When set, the 16 units after the
      // length are skipped and length / 2 units are kept: 0x80000064 is 100 bytes, so 50 units.
      // When clear, those 16 units are themselves the content and the other bits of the length
      // play no part.
      r.skipping = r.length & 0x80000000u;
      r.to_skip = r.skipping ? 16 : 0;
      r.remaining = r.skipping ? (r.length & 0x7FFFFFFF) / 2 : 16;
      // A frame longer than the buffer is dropped whole: the parser looks for the next sync.
      if (r.remaining > r.unit / 2) {
        // The limit of unit / 2 values means that each buffer handed over has to hold unit bytes:
        // with a unit of 1024, up to 512 values are stored. The held buffer is still empty here,
        // so it survives the reset and serves the next frame.
        uint16_t* keep = r.buf;
        parser_reset();
        r.buf = keep;
        r.holding = true;
        return true;
      }
      if (!r.to_skip && !r.remaining) frame_done();
    }
    return true;
  }
  if (r.to_skip) {
    --r.to_skip;
  } else {
    r.buf[r.wp++] = v;
    --r.remaining;
  }
  if (!r.to_skip && !r.remaining) frame_done();
  return true;
}

void rx_dma_done(VP_INT) { iset_flg(hp.rx.flg, HPORT_RX_UNIT_DONE); }

dma_req_t* rx_desc(uint32_t i) { return reinterpret_cast<dma_req_t*>(hp.rx.desc.at + i * DESC_STRIDE); }
uint32_t* rx_status(uint32_t i) { return reinterpret_cast<uint32_t*>(hp.rx.status.at + i * STATUS_STRIDE); }
uint8_t* rx_unit(uint32_t i) { return hp.rx.ring.at + i * (hp.rx.unit + 40); }

}  // namespace

// ---- register access ----

void hport_write_config(uint32_t mode, uint32_t value) {
  uint32_t v6 = value;
  // Modes 0 and 1 keep the low five bits of value and add fixed ones: value 5 becomes 0x3E5 in
  // mode 0 and 0x25 in mode 1. Other modes pass value unchanged. The result is the seventh word,
  // so it goes to offset 0x20.
  if (mode == 0) v6 = (value & 0x1F) | 0x3E0;
  else if (mode == 1) v6 = (value & 0x1F) | 0x20;
  const std::array<uint32_t, 10> words = {4, mode == 0 ? 2u : 0u, mode == 0 ? 0x28u : 8u, 0xF,
                                          0, 0, v6, 0x30, 0x20, 2};
  for (size_t i = 0; i < words.size(); ++i) writel(CONFIG_REGS[i], words[i]);
}

void hport_if_enable() {
  DrvCpuLock lock;
  writel(HP_IF, readl(HP_IF) | 1);
}
void hport_if_disable() {
  DrvCpuLock lock;
  writel(HP_IF, readl(HP_IF) & ~1u);
}
void hport_tx_on() { set_ctrl(CTRL_TX); }
void hport_tx_off() { clr_ctrl(CTRL_TX); }
void hport_rx_on() { set_ctrl(CTRL_RX); }
void hport_rx_off() { clr_ctrl(CTRL_RX); }
void hport_drain() { set_ctrl(CTRL_DRAIN); }
void hport_set_44_48(uint32_t v44, uint32_t v48) {
  writel(HP_44, v44);
  writel(HP_48, v48);
}
uint32_t hport_status() { return readl(HP_STATUS); }

// ---- transmit ----

void hport_tx_init() {
  printk("Initialize Host Port Tx Module");
  hp.tx = TxState{};
  const T_CSEM csem{TA_TPRI, 1, 1};
  hp.tx.sem = acre_sem(&csem);
  hp.tx.idle = 1;
}

void hport_tx_config(uint32_t mode, uint32_t value) {
  hport_if_disable();
  hport_tx_off();
  hport_rx_off();
  hport_write_config(mode, value);
  hport_if_enable();
}

int hport_tx_open(uint32_t unit_size, uint32_t unit_count, uint32_t header_word) {
  TxState& t = hp.tx;
  if (t.allocated) hport_tx_close();
  t.unit = unit_size;
  t.count = unit_count;
  // One entry more than unit_count, because descriptor 0 carries the header: four units need 5 *
  // 64 = 320 bytes of descriptors and 5 * 44 = 220 of status. Each allocation is tried only if the
  // one before it succeeded, so on failure at most desc and status are held.
  const bool d = take_area(t.desc, (unit_count + 1) * DESC_STRIDE);
  if (!d) printk("alloc tx_req_bufs for DMA transfer error");
  const bool s = d && take_area(t.status, (unit_count + 1) * STATUS_STRIDE);
  if (d && !s) printk("alloc tx_rpts_bufs for DMA transfer error");
  const bool h = s && take_area(t.header, HEADER_AREA);
  if (s && !h) printk("alloc header_descriptor for DMA transfer error");
  t.allocated = d && s && h;
  if (!t.allocated) {
    give_area(t.desc);
    give_area(t.status);
    return -1;
  }
  std::fill_n(t.header.at, HEADER_AREA, 0);
  header_words()[0] = header_word;
  t.configured = 1;
  return 0;
}

void hport_tx_close() {
  TxState& t = hp.tx;
  if (!t.allocated) return;
  give_area(t.desc);
  give_area(t.status);
  give_area(t.header);
  t.allocated = 0;
}

// A successful send returns with the semaphore still held, because the engine may be reading the
// header and descriptors. Each one has to be matched by hport_tx_wait, or the next send blocks on
// wai_sem.
int hport_tx_send_header(const uint32_t words[8]) {
  TxState& t = hp.tx;
  if (!t.configured || !t.allocated) return -1;
  wai_sem(t.sem);
  uint32_t* h = header_words();
  std::copy_n(words, 8, h + 2);
  // Only the flag is cleared. The low bits keep the length of the last data send, which the parser
  // in this file ignores for a frame without the flag.
  h[1] &= ~0x80000000u;
  *tx_desc(0) = dma_req_t{dram_phys(h), HPORT_TX_FIFO, 0, 0, HPORT_HEADER_BYTES, HPORT_ATTR_TX_LAST};
  start_chain(1);
  return 0;
}

int hport_tx_send_data(const void* data, uint32_t length) {
  TxState& t = hp.tx;
  if (!t.configured || !t.allocated || !t.unit) return -1;
  // Rounds up: 2500 bytes in units of 1024 give three units of 1024, 1024 and 452 bytes, so four
  // descriptors with the header. A zero length gives no units, and the header then goes out alone
  // as the last descriptor.
  const uint32_t units = length / t.unit + (length % t.unit ? 1 : 0);
  if (units > t.count) return -1;
  wai_sem(t.sem);
  uint32_t* h = header_words();
  h[1] = length | 0x80000000u;
  *tx_desc(0) = dma_req_t{dram_phys(h), HPORT_TX_FIFO, 0, 0, HPORT_HEADER_BYTES,
                          units ? HPORT_ATTR_TX : HPORT_ATTR_TX_LAST};
  // The address is translated once and the units are offsets from it, so data has to be physically
  // contiguous. DMA reads it in place, so it must stay unchanged until hport_tx_wait returns.
  const uint32_t src = units ? dram_phys(data) : 0;
  for (uint32_t i = 0; i < units; ++i) {
    const uint32_t n = std::min(t.unit, length - i * t.unit);
    *tx_desc(i + 1) = dma_req_t{src + i * t.unit, HPORT_TX_FIFO, 0, 0, n,
                                i + 1 == units ? HPORT_ATTR_TX_LAST : HPORT_ATTR_TX};
  }
  start_chain(units + 1);
  return 0;
}

int hport_tx_wait() {
  TxState& t = hp.tx;
  if (dma_wait_chan_forever(HPORT_TX_CHAN) != 0) {
    // A failed transfer gives the semaphore back too: later sends must not block on it.
    t.idle = 1;
    sig_sem(t.sem);
    return 1;
  }
  t.idle = 1;
  sig_sem(t.sem);
  while (!(hport_status() & 1)) {
  }
  hport_drain();
  return 0;
}

int hport_tx_stop() {
  TxState& t = hp.tx;
  // A send in flight is waited for first, since closing gives back memory the engine is reading.
  // On failure the areas stay held, but hport_tx_wait has set idle, so a second call skips the
  // wait and closes.
  if (!t.idle && hport_tx_wait() != 0) {
    printk("Host Port Tx is busy....");
    return 1;
  }
  hport_tx_close();
  if (t.port_on) {
    hport_tx_off();
    t.port_on = 0;
  }
  t.configured = 0;
  return 0;
}

const dma_req_t* hport_tx_descriptors(uint32_t* count) {
  if (count) *count = hp.tx.built;
  return hp.tx.allocated ? tx_desc(0) : nullptr;
}

const uint32_t* hport_tx_header() { return hp.tx.allocated ? header_words() : nullptr; }

// ---- transmit ring ----

int hport_tx_ring_start(dma_req_t* ring, uint32_t count, unsigned chan) {
  RingState& g = hp.ring;
  g = RingState{chan, ring, count, count * static_cast<uint32_t>(sizeof(dma_req_t)), 0, 0, 0, 0};
  if (!ring || !count || dma_start_desc(ring, chan) != 0) {
    printk("Can not issue DMA");
    return -1;
  }
  g.running = 1;
  return 0;
}

void hport_tx_ring_rearm() {
  RingState& g = hp.ring;
  if (!g.ring || !g.count) return;
  // Marks the three descriptors after the current one active again, wrapping at the end of the
  // ring: at position 6 of 8 these are entries 7, 0 and 1.
  for (uint32_t k = 1; k <= 3; ++k) g.ring[(g.pos + k) % g.count].attr |= HPORT_DESC_ACTIVE;
}

int hport_ring_stop() {
  hport_tx_ring_rearm();
  return 0;
}

void sport_rx_enable() { hport_rx_on(); }

void hport_tx_dma_isr(VP_INT) {
  RingState& g = hp.ring;
  const unsigned r = dma_ring_step(g.ring, g.count, &g.pos);
  if (r & DMA_RING_STOPPED) {
    g.stopped = 1;
    g.running = 0;
  }
  if (r & DMA_RING_FINISHED) ++g.completed;
}

void hport_tx_dma_isr_checked(VP_INT arg) {
  if (hp.ring.running) hport_tx_dma_isr(arg);
}

void hport_get_counters(uint32_t* completed, uint32_t* position, uint32_t* stopped) {
  iloc_cpu();
  if (completed) *completed = hp.ring.completed;
  if (position) *position = hp.ring.pos;
  if (stopped) *stopped = hp.ring.stopped;
  iunl_cpu();
}

// ---- receive ----

void hport_rx_init() {
  printk("Initialize Host Port Rx Module");
  RxState& r = hp.rx;
  r = RxState{};
  const T_CSEM csem{TA_TPRI, 1, 1};
  r.sem = acre_sem(&csem);
  const T_CFLG cflg{TA_WMUL, 0};
  r.flg = acre_flg(&cflg);
  // TA_ACT starts the task at creation, so this comes last, when the flag it waits on exists.
  const T_CTSK ctsk{TA_HLNG | TA_ACT, 0, hport_rx_task, HPORT_RX_TASK_PRI, HPORT_RX_TASK_STACK,
                    r.stack};
  r.tsk = acre_tsk(&ctsk);
}

int hport_rx_open(uint32_t unit_size, uint32_t count, uint32_t in_depth, uint32_t out_depth,
                  uint32_t sync) {
  RxState& r = hp.rx;
  if (r.allocated) hport_rx_close();
  // The receive task steps through a unit four bytes at a time and wraps its index with count - 1
  // as a mask, hence the multiple of 4 and the power of two.
  if (!unit_size || unit_size % 4 || !count || (count & (count - 1))) return -1;
  r.unit = unit_size;
  r.count = count;
  bool ok = take_area(r.ring, count * (unit_size + 40));
  if (!ok) printk("alloc rx_req_bufs for DMA transfer error");
  if (ok && !(ok = take_area(r.desc, count * DESC_STRIDE)))
    printk("alloc rx_req_bufs for DMA descriptor error");
  if (ok && !(ok = take_area(r.status, count * STATUS_STRIDE)))
    printk("alloc rx_rpts_bufs for DMA statur report error");
  const uint32_t in_words = std::max(in_depth, uint32_t{HPORT_RX_QUEUE_WORDS});
  const uint32_t out_words = std::max(out_depth, uint32_t{HPORT_RX_QUEUE_WORDS});
  if (ok && !(ok = take_area(r.inq_mem, in_words * sizeof(VP_INT))))
    printk("alloc Rx input data queue error");
  if (ok && !(ok = take_area(r.outq_mem, out_words * sizeof(VP_INT))))
    printk("alloc Rx output data queue error");
  if (!ok) {
    printk("Host Port RX Memory initialization Error");
    for (Area* a : {&r.ring, &r.desc, &r.status, &r.inq_mem, &r.outq_mem}) give_area(*a);
    return -1;
  }
  r.allocated = 1;
  const T_CDTQ inq{TA_TFIFO, HPORT_RX_QUEUE_WORDS, r.inq_mem.at};
  const T_CDTQ outq{TA_TFIFO, HPORT_RX_QUEUE_WORDS, r.outq_mem.at};
  r.inq = acre_dtq(&inq);
  r.outq = acre_dtq(&outq);
  r.sync1 = static_cast<uint16_t>(sync & 0xFFFF);
  r.sync2 = static_cast<uint16_t>(sync >> 16);
  parser_reset();
  r.index = 0;
  for (uint32_t i = 0; i < count; ++i) {
    *rx_status(i) = 0;
    *rx_desc(i) = dma_req_t{HPORT_RX_FIFO, dram_phys(rx_unit(i)), dram_phys(rx_desc((i + 1) % count)),
                            dram_phys(rx_status(i)), unit_size, HPORT_ATTR_RX_RING};
  }
  // The handler is in place before the engine starts, and the port is opened last, when the
  // descriptor ring is ready to take data.
  dma_add_handler(HPORT_RX_CHAN, rx_dma_done, 0);
  dma_enable_handler(HPORT_RX_CHAN, rx_dma_done);
  dma_start_desc(rx_desc(0), HPORT_RX_CHAN);
  hport_rx_on();
  return 0;
}

void hport_rx_close() {
  RxState& r = hp.rx;
  if (!r.allocated) return;
  hport_rx_off();
  dma_remove_handler(HPORT_RX_CHAN, rx_dma_done);
  if (r.inq > 0) del_dtq(r.inq);
  if (r.outq > 0) del_dtq(r.outq);
  r.inq = r.outq = 0;
  for (Area* a : {&r.ring, &r.desc, &r.status, &r.inq_mem, &r.outq_mem}) give_area(*a);
  r.allocated = 0;
}

// Polls and does not block. When the queue is full the buffer stays with the caller; otherwise the
// parser owns it until hport_rx_take returns it.
int hport_rx_give(uint16_t* buf) {
  return psnd_dtq(hp.rx.inq, reinterpret_cast<VP_INT>(buf)) == E_OK ? 0 : -1;
}

int hport_rx_take(uint16_t** buf) {
  VP_INT b = 0;
  if (prcv_dtq(hp.rx.outq, &b) != E_OK) return -1;
  *buf = reinterpret_cast<uint16_t*>(b);
  return 0;
}

uint32_t hport_rx_last_words() { return hp.rx.last_words; }

ER hport_rx_wait_frame(TMO tmo) {
  FLGPTN p = 0;
  const ER er = twai_flg(hp.rx.flg, HPORT_RX_FRAME, TWF_ORW, &p, tmo);
  // Clears the frame bit alone, since clr_flg keeps the bits set in its pattern. Several frames
  // may stand behind one bit, so the caller has to take buffers until hport_rx_take returns -1.
  if (er == E_OK) clr_flg(hp.rx.flg, ~HPORT_RX_FRAME);
  return er;
}

// Stops the engine but frees nothing: units already finished can still be parsed, and
// hport_rx_close gives the memory back. On a timeout the receive bit is left set.
int hport_rx_stop() {
  RxState& r = hp.rx;
  if (!r.allocated) return 0;
  set_flg(r.flg, HPORT_RX_STOP);
  // Every descriptor now ends the chain: the engine stops after the unit under way.
  for (uint32_t i = 0; i < r.count; ++i) rx_desc(i)->attr |= DMA_DESC_STOP;
  if (dma_wait_chan(HPORT_RX_CHAN) != 0) {
    printk("Wait Host Port DMA RX Descriptor Stop TimeOut !!!");
    return -1;
  }
  hport_rx_off();
  return 0;
}

uint32_t hport_rx_frames() { return hp.rx.frames; }

void hport_rx_task(VP_INT) {
  RxState& r = hp.rx;
  for (;;) {
    FLGPTN p = 0;
    if (wai_flg(r.flg, HPORT_RX_UNIT_DONE | HPORT_RX_STOP, TWF_ORW, &p) != E_OK) continue;
    // Cleared before the status words are scanned: a unit that finishes during the scan sets the
    // bit again, so it is not left waiting for a later interrupt. The frame bit is left for
    // hport_rx_wait_frame.
    clr_flg(r.flg, ~(p & (HPORT_RX_UNIT_DONE | HPORT_RX_STOP)));
    if (!r.allocated) continue;
    // Every unit the engine finished, in ring order.
    while (*rx_status(r.index) & DMA_DESC_FINISHED) {
      *rx_status(r.index) = 0;
      const uint8_t* unit = rx_unit(r.index);
      // Each four bytes carry one value in the first two, low byte first: 34 12 gives 0x1234, and
      // a unit of 1024 bytes gives 256 values. When parse finds no buffer, the rest of this unit
      // is dropped and the loop goes on with the next.
      for (uint32_t w = 0; w < r.unit / 4; ++w)
        if (!parse(static_cast<uint16_t>(unit[4 * w] | unit[4 * w + 1] << 8))) break;
      r.index = (r.index + 1) & (r.count - 1);
    }
  }
}
