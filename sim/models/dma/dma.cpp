/*
 * Models a multi-channel DMA engine on the event scheduler. A control write with the enable bit
 * turns the byte count into a delay and schedules the channel's event; the data moves only when
 * that event fires, once from the registers or descriptor by descriptor along a chain in DRAM.
 * Completions and errors set the channel's bit in a shared pending mask, which holds one interrupt
 * line up until the status registers are written.
 */
#include "sim/dma.h"

#include <cstring>

#include "arch/dram.h"
#include "arch/le.h"
#include "sim/dram_model.h"
#include "sim/intc.h"
#include "sim/log.h"
#include "sim/nand.h"

namespace sim {

namespace {

struct Desc {
  uint32_t src, dst, next, status_addr, count, ctl;
};
constexpr uint32_t DESC_SIZE = 24;

Desc load_desc(uint32_t phys) {
  return {dram_get32(phys), dram_get32(phys + 4), dram_get32(phys + 8), dram_get32(phys + 12), dram_get32(phys + 16),
          dram_get32(phys + 20)};
}

}  // namespace

Dma::Dma(Intc& intc) : intc_(intc) {
  for (unsigned i = 0; i < CHANNELS; ++i) {
    chan_[i].index = i;
    // The back pointer and the event's owner are addresses inside this object, so it must stay
    // where it was constructed.
    chan_[i].self = this;
    chan_[i].ev.fire = fire;
    chan_[i].ev.owner = &chan_[i];
  }
}

Dma::~Dma() {
  // An event left in the scheduler would fire into a destroyed channel.
  for (auto& c : chan_) sched().cancel(&c.ev);
}

void Dma::reset() {
  for (auto& c : chan_) {
    sched().cancel(&c.ev);
    c.ctl = 0x38000000;
    c.src = c.dst = c.status = c.desc = c.cur = 0;
    c.blocks = 0;
    c.moved = false;
  }
  pending_ = 0;
  errors_ = 0;
  update_line();
}

void Dma::update_line() { intc_.set_line(LINE, pending_ != 0); }

void Dma::attach(uint32_t addr, DmaEndpoint* ep) {
  for (unsigned i = 0; i < MAX_FIFOS; ++i) {
    // A taken slot is passed over unless it has the same address, so attaching again there
    // replaces the endpoint.
    if (fifo_[i] && fifo_addr_[i] != addr) continue;
    fifo_addr_[i] = addr;
    fifo_[i] = ep;
    return;
  }
  board_fatal("dma: more than %u peripheral FIFOs", MAX_FIFOS);
}

DmaEndpoint* Dma::fifo_at(uint32_t addr) const {
  for (unsigned i = 0; i < MAX_FIFOS; ++i)
    if (fifo_[i] && fifo_addr_[i] == addr) return fifo_[i];
  return nullptr;
}

bool Dma::copy(uint32_t src, uint32_t dst, uint32_t count) {
  // FIFO addresses match exactly and are tried before DRAM; only the memory side is range-checked,
  // so FIFO to FIFO is refused.
  if (DmaEndpoint* f = fifo_at(src)) return dram_in_range(dst, count) && f->pull(dram_host(dst), count);
  if (DmaEndpoint* f = fifo_at(dst)) return dram_in_range(src, count) && f->push(dram_host(src), count);
  if (!dram_in_range(src, count) || !dram_in_range(dst, count)) return false;
  std::memmove(dram_host(dst), dram_host(src), count);
  return true;
}

void Dma::start(Channel& c) {
  sched().cancel(&c.ev);
  // A restart must not finish a descriptor left half reported by the previous run.
  c.moved = false;
  uint32_t count;
  if (c.ctl & CTL_DESC) {
    c.cur = c.desc;
    // This read only sets the delay. A descriptor outside DRAM counts as 0 bytes here and is
    // refused when the event fires.
    count = dram_in_range(c.cur, DESC_SIZE) ? dram_get32(c.cur + 16) : 0;
  } else {
    count = c.ctl & COUNT_MASK;
  }
  sched().schedule_in(&c.ev, SETUP_NS + uint64_t{count} * NS_PER_BYTE);
}

void Dma::complete(Channel& c, uint32_t status) {
  c.status = status;
  pending_ |= 1u << c.index;
  update_line();
}

void Dma::fire(Event* e) {
  Channel& c = *static_cast<Channel*>(e->owner);
  Dma& d = *c.self;
  // Counted up front; the two paths below that reschedule the same descriptor take it back.
  ++c.blocks;
  if (!(c.ctl & CTL_DESC)) {
    uint32_t count = c.ctl & COUNT_MASK;
    c.ctl &= ~CTL_ENABLE;
    if (!d.copy(c.src, c.dst, count)) {
      ++d.errors_;
      board_log("dma: channel %u refuses 0x%08x -> 0x%08x (%u bytes): outside DRAM", c.index,
                c.src, c.dst, count);
      return d.complete(c, ST_ERROR);
    }
    return d.complete(c, ST_DONE);
  }
  if (!dram_in_range(c.cur, DESC_SIZE)) {
    ++d.errors_;
    board_log("dma: channel %u refuses descriptor 0x%08x: outside DRAM", c.index, c.cur);
    c.ctl &= ~CTL_ENABLE;
    return d.complete(c, ST_ERROR);
  }
  Desc ds = load_desc(c.cur);
  // Second firing for a descriptor whose copy is already done: it must not copy again, and the
  // saved fields are used because the descriptor in DRAM may have changed meanwhile.
  if (c.moved) {
    // The peripheral has taken the block's last byte: the descriptor is done as it was loaded.
    c.moved = false;
    ds.next = c.moved_next;
    ds.status_addr = c.moved_status;
    ds.ctl = c.moved_ctl;
  } else {
    // A transfer with a peripheral FIFO waits for the peripheral's request.
    DmaEndpoint* fifo = d.fifo_at(ds.src);
    if (!fifo) fifo = d.fifo_at(ds.dst);
    // The bound on consecutive waits lets the copy go ahead even if the endpoint keeps reporting
    // that it is not ready.
    if (fifo && c.waits < 100000) {
      if (const ns_t wait = fifo->ready_in(ds.count)) {
        ++c.waits;
        --c.blocks;
        sched().schedule_in(&c.ev, wait);
        return;
      }
    }
    c.waits = 0;
    if (!d.copy(ds.src, ds.dst, ds.count)) {
      ++d.errors_;
      board_log("dma: channel %u refuses 0x%08x -> 0x%08x (%u bytes): outside DRAM", c.index,
                ds.src, ds.dst, ds.count);
      c.ctl &= ~CTL_ENABLE;
      return d.complete(c, ST_ERROR);
    }
    if (DmaEndpoint* out = d.fifo_at(ds.dst)) {
      if (const ns_t taken = out->taken_in()) {
        c.moved = true;
        c.moved_next = ds.next;
        c.moved_status = ds.status_addr;
        c.moved_ctl = ds.ctl;
        --c.blocks;
        sched().schedule_in(&c.ev, taken);
        return;
      }
    }
  }
  bool last = (ds.ctl & DESC_STOP) || ds.next == 0;
  // The flags are ORed in, so other bits of the status word survive.
  if (ds.status_addr && dram_in_range(ds.status_addr, 4))
    dram_put32(ds.status_addr, dram_get32(ds.status_addr) | DS_DONE | DS_FINISHED | (last ? uint32_t{DS_STOPPED} : 0u));
  if (last) {
    c.ctl &= ~CTL_ENABLE;
    return d.complete(c, ST_CHAIN_DONE);
  }
  // Intermediate descriptors raise the interrupt too, while the channel stays enabled.
  d.complete(c, ST_DESC_DONE);
  c.cur = ds.next;
  uint32_t count = dram_in_range(c.cur, DESC_SIZE) ? dram_get32(c.cur + 16) : 0;
  sched().schedule_in(&c.ev, SETUP_NS + uint64_t{count} * NS_PER_BYTE);
}

uint32_t Dma::read(uint32_t offset, unsigned) {
  if (offset == INT_STATUS) return pending_;
  if (offset >= DESC && offset < DESC + 4 * CHANNELS) return chan_[(offset - DESC) / 4].desc;
  if (offset >= CTL && offset < CTL + 16 * CHANNELS) {
    // Channels are 16 bytes apart: CTL + 36 is channel 2, register 4, the source. The modulo works
    // on the raw offset, so CTL has to be a multiple of 16.
    const Channel& c = chan_[(offset - CTL) / 16];
    switch (offset % 16) {
      case 0: return c.ctl;
      case 4: return c.src;
      case 8: return c.dst;
      default: return c.status;
    }
  }
  return 0;
}

void Dma::write(uint32_t offset, uint32_t v, unsigned) {
  if (offset >= DESC && offset < DESC + 4 * CHANNELS) {
    chan_[(offset - DESC) / 4].desc = v;
    return;
  }
  if (offset < CTL || offset >= CTL + 16 * CHANNELS) return;
  Channel& c = chan_[(offset - CTL) / 16];
  switch (offset % 16) {
    case 0:
      c.ctl = v;
      if (v & CTL_ENABLE) start(c);
      else sched().cancel(&c.ev);
      break;
    case 4: c.src = v; break;
    case 8: c.dst = v; break;
    default:
      // Writing any value acknowledges the channel; the line drops only when no other channel is
      // pending.
      c.status = v;
      pending_ &= ~(1u << c.index);
      update_line();
      break;
  }
}

}  // namespace sim
