/*
 * Runs transfers on the DMA channels and tells tasks and registered handlers when they end. A
 * start call programs a channel and returns; the interrupt then saves the channel's status, sets
 * its event flag and calls its enabled handlers, and a waiting task judges the saved status. The
 * per-channel table dma_ch links these sides, so dma_init must run first to create the flags and
 * attach the interrupt. Descriptor rings can also be followed without waiting, by looking at the
 * status words in DRAM.
 */
#include "dma.h"

#include "arch/dram.h"
#include "arch/io.h"
#include "arch/memmap.h"
#include "drv_sys.h"
#include "intc.h"
#include "irq.h"

namespace {

constexpr uint32_t DMA = DMA_BASE;
constexpr INTNO DMA_LINE = DMA_IRQ;
constexpr uint32_t CH_CTL = 0x300, CH_SRC = 0x304, CH_DST = 0x308, CH_STATUS = 0x30c,
                   CH_DESC = 0x380, INT_STATUS = 0x3f0;
constexpr uint32_t CTL_RESET = 0x38000000, CTL_ENABLE = 1u << 31, CTL_DESC = 1u << 30;

// Channel registers repeat every 16 bytes, descriptor registers every 4: channel 2 has its source
// at offset 0x324 and its descriptor at 0x388.
uint32_t ch(unsigned c, uint32_t reg) { return DMA + reg + 16 * c; }
uint32_t desc_reg(unsigned c) { return DMA + CH_DESC + 4 * c; }

struct Slot {
  // Zero when a handler is added: it is not called until dma_enable_handler sets this.
  uint32_t enabled;
  dma_handler_t handler;
  VP_INT arg;
};

struct Chan {
  // The status word saved by the last interrupt; the hardware register is cleared right after the
  // read.
  uint32_t status;
  uint32_t spare;
  // Set by the start calls; the interrupt sets the channel's flag only when this is nonzero.
  uint32_t busy;
  ID flg;
  uint32_t count;
  Slot slot[DMA_HANDLERS];
};

Chan dma_ch[DMA_CHANNELS];

// Only the top ten bits decide, and the low 22 are ignored: 0x18400010 counts as completed.
bool completed(uint32_t s) {
  uint32_t top = s & 0xffc00000;
  return top == 0x18400000 || top == 0x00400000;
}

Slot* find(Chan& c, dma_handler_t h) {
  // Slots are filled from the front; the search ends at the first empty one.
  for (Slot& s : c.slot) {
    if (!s.handler) return nullptr;
    if (s.handler == h) return &s;
  }
  return nullptr;
}

}  // namespace

void dma_init() {
  for (Chan& c : dma_ch) c = Chan{};
  T_CFLG cflg{TA_WMUL | TA_CLR, 0};
  // The flags must exist before the interrupt is enabled below, because the handler sets them.
  for (Chan& c : dma_ch) c.flg = acre_flg(&cflg);
  intc_set_trigger(DMA_LINE, 4);
  request_irq(DMA_LINE, 0, dma_isr, 0);
  for (unsigned c = 0; c < DMA_CHANNELS; ++c) {
    writel(ch(c, CH_STATUS), 0);
    writel(ch(c, CH_CTL), CTL_RESET);
  }
  clr_int(DMA_LINE);
  enable_irq(DMA_LINE, dma_isr);
}

// Takes the first empty slot, or returns -1 when the channel's slots are full. Adding the same
// handler twice uses two slots.
int dma_add_handler(unsigned chan, dma_handler_t h, VP_INT arg) {
  if (chan >= DMA_CHANNELS) return -1;
  for (Slot& s : dma_ch[chan].slot) {
    if (s.handler) continue;
    s = Slot{0, h, arg};
    ++dma_ch[chan].count;
    return 0;
  }
  return -1;
}

namespace {

int set_enabled(unsigned chan, dma_handler_t h, uint32_t enabled) {
  Slot* s = chan < DMA_CHANNELS ? find(dma_ch[chan], h) : nullptr;
  if (!s) return -1;
  s->enabled = enabled;
  return 0;
}

}  // namespace

int dma_enable_handler(unsigned chan, dma_handler_t h) { return set_enabled(chan, h, 1); }

int dma_disable_handler(unsigned chan, dma_handler_t h) { return set_enabled(chan, h, 0); }

int dma_remove_handler(unsigned chan, dma_handler_t h) {
  if (chan >= DMA_CHANNELS || !h) return -1;
  Chan& c = dma_ch[chan];
  DrvCpuLock lock;
  for (unsigned i = 0; i < DMA_HANDLERS; ++i) {
    if (c.slot[i].handler != h) continue;
    // Closing the gap keeps the slots packed from the front, on which find and the interrupt's
    // count both rely: removing A from A, B, C leaves B, C. The lock keeps the interrupt from
    // seeing a half-moved table.
    for (unsigned j = i; j + 1 < DMA_HANDLERS; ++j) c.slot[j] = c.slot[j + 1];
    c.slot[DMA_HANDLERS - 1] = Slot{};
    if (c.count) --c.count;
    return 0;
  }
  return -1;
}

// Starts the transfer without waiting for it. The enabling control word is written last, when
// addresses or descriptor are in place.
int dma_start(const dma_req_t* req, unsigned chan) {
  if (!req || chan >= DMA_CHANNELS) return -1;
  DrvCpuLock lock;
  dma_ch[chan].busy = 1;
  writel(ch(chan, CH_STATUS), 0);
  if (req->desc) {
    // The request itself serves as the descriptor, so it must lie in DRAM and stay unchanged until
    // the transfer ends.
    writel(desc_reg(chan), dram_phys(req));
    writel(ch(chan, CH_CTL), CTL_ENABLE | CTL_DESC);
  } else {
    writel(ch(chan, CH_SRC), req->src);
    writel(ch(chan, CH_DST), req->dst);
    // Masking CTL_DESC keeps bits in count or attr from turning a plain transfer into a descriptor
    // one.
    writel(ch(chan, CH_CTL), ((req->count | req->attr) & ~CTL_DESC) | CTL_ENABLE);
  }
  return 0;
}

int dma_start_desc(const dma_req_t* desc, unsigned chan) {
  if (!desc || chan >= DMA_CHANNELS) return -1;
  DrvCpuLock lock;
  dma_ch[chan].busy = 1;
  writel(desc_reg(chan), dram_phys(desc));
  writel(ch(chan, CH_CTL), CTL_ENABLE | CTL_DESC);
  return 0;
}

namespace {
// Returns 0 on completion, -1 when status bit 0 is set, or the kernel's error. Any other status
// waits again, so a timeout limits each wait and not the total.
int wait_chan(unsigned chan, TMO tmo) {
  if (chan >= DMA_CHANNELS) return -1;
  for (;;) {
    FLGPTN p = 0;
    ER er = tmo == TMO_FEVR ? wai_flg(dma_ch[chan].flg, 1, TWF_ORW, &p)
                            : twai_flg(dma_ch[chan].flg, 1, TWF_ORW, &p, tmo);
    if (er != E_OK) return er;
    uint32_t s = dma_ch[chan].status;
    if (completed(s)) return 0;
    if (s & 1) return -1;
  }
}
}  // namespace

int dma_wait_chan(unsigned chan) { return wait_chan(chan, 5000); }
int dma_wait_chan_forever(unsigned chan) { return wait_chan(chan, TMO_FEVR); }

int dma_xfer(const dma_req_t* req, unsigned chan) {
  int r = dma_start(req, chan);
  return r ? r : dma_wait_chan_forever(chan);
}

int dma_check_status(uint32_t status, int full) {
  return (status & 0xffc00000) == (full ? 0x18400000u : 0x08400000u) ? 0 : -1;
}

uint32_t dma_get_status(unsigned chan) { return chan < DMA_CHANNELS ? dma_ch[chan].status : 0; }

// clr_flg keeps only the bits of its pattern, so 0 drops any earlier completion.
int dma_clr_flag(unsigned chan) {
  if (chan >= DMA_CHANNELS) return -1;
  return clr_flg(dma_ch[chan].flg, 0) == E_OK ? 0 : -1;
}

int dma_set_flag(unsigned chan) {
  if (chan >= DMA_CHANNELS) return -1;
  // Interrupt context needs the i-form of the call, so the context is asked first.
  ER er = sns_ctx() ? iset_flg(dma_ch[chan].flg, 1) : set_flg(dma_ch[chan].flg, 1);
  return er == E_OK ? 0 : -1;
}

int dma_set_flag_task(unsigned chan) {
  if (chan >= DMA_CHANNELS) return -1;
  return set_flg(dma_ch[chan].flg, 1) == E_OK ? 0 : -1;
}

// Looks at one descriptor per call and never waits. A stop is reported and cleared without moving
// on; a finish advances the position, which wraps: with 4 entries, 3 goes to 0.
unsigned dma_ring_step(const dma_req_t* ring, uint32_t count, uint32_t* pos) {
  if (!ring || !count) return 0;
  const dma_req_t& d = ring[*pos];
  if (!d.status_addr) return 0;
  auto* st = dram_at<uint32_t>(d.status_addr);
  unsigned r = 0;
  if (*st & DMA_DESC_STOPPED) {
    r |= DMA_RING_STOPPED;
    *st &= ~DMA_DESC_STOPPED;
  }
  if (*st & DMA_DESC_FINISHED) {
    r |= DMA_RING_FINISHED;
    *st &= ~(DMA_DESC_FINISHED | DMA_DESC_DONE);
    *pos = (*pos + 1) % count;
  }
  return r;
}

void dma_isr(VP_INT) {
  intc_disable(DMA_LINE);
  uint32_t pending = readl(DMA + INT_STATUS);
  for (unsigned c = 0; c < DMA_CHANNELS; ++c) {
    if (!(pending & (1u << c))) continue;
    Chan& r = dma_ch[c];
    r.status = readl(ch(c, CH_STATUS));
    writel(ch(c, CH_STATUS), 0);
    if (r.busy) iset_flg(r.flg, 1);
    // Handlers run in interrupt context with the DMA line disabled, after the flag is set, so they
    // must not wait.
    for (unsigned i = 0; i < r.count && i < DMA_HANDLERS; ++i)
      if (r.slot[i].enabled && r.slot[i].handler) r.slot[i].handler(r.slot[i].arg);
  }
  intc_enable(DMA_LINE);
}
