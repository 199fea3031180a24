/*
 * Turns register writes into operations on a NAND chip model and reports their end through status
 * registers and interrupt lines. A command runs at once inside on_write(), while a DMA first
 * latches its settings in start_dma() and moves its bytes later, in pull() or push(). Both kinds
 * end in finish(), which schedules the one shared event, and fire() then sets the done bits. The
 * chip's contents therefore change before the simulated time of the operation has passed.
 */
#include <cstring>

#include "sim/flashio.h"
#include "sim/gpio.h"
#include "sim/log.h"
#include "sim/nand.h"

namespace sim {

namespace {
// Bit 31 starts a transfer, bit 30 selects programming over reading, and the low 20 bits give the
// length in bytes.
constexpr uint32_t DMA_GO = 1u << 31;
constexpr uint32_t DMA_PROGRAM = 1u << 30;
constexpr uint32_t DMA_LEN_MASK = 0x000FFFFF;
constexpr uint32_t ST_OK = 1u << 24, ST_PROG_FAIL = 1u << 25, ST_UNCORRECTABLE = 1u << 26;
constexpr uint32_t CHIP_FAIL = 0x01, CHIP_READY = 0x40, CHIP_NOT_WP = 0x80;
}  // namespace

// The callback and the event both keep this pointer, so the object has to stay at its address.
NandCtrl::NandCtrl(FlashIo& fio, Gpio& gpio, Hdmi& hdmi) : fio_(fio), gpio_(gpio), hdmi_(hdmi) {
  ev_.fire = fire;
  ev_.owner = this;
  fio_.on_write = [this](uint32_t offset, uint32_t value) { on_write(offset, value); };
}

NandCtrl::~NandCtrl() { sched().cancel(&ev_); }

// Drops an armed transfer and its completion; the registers in FlashIo keep their values.
void NandCtrl::reset() {
  sched().cancel(&ev_);
  xfer_armed_ = false;
  fifo_.clear();
}

bool NandCtrl::write_enabled() const { return gpio_.level(Gpio::NAND_WP); }

// The top four bits of FLAGS become address bits 32 to 35: FLAGS 0x10000000 with low 0x800 gives
// 0x100000800.
uint64_t NandCtrl::address(uint32_t low) const {
  return (uint64_t{fio_.reg(FLAGS) >> 28} << 32) | low;
}

// Splits a main-area byte address into page and column. With 2048-byte pages, address 5000 is page
// 2, column 904. The page counts from the start of the chip, not of the bank, and the outputs stay
// untouched on false.
bool NandCtrl::locate(uint64_t addr, uint32_t* page, uint32_t* col) const {
  if (!chip_) return false;
  const NandGeometry& g = chip_->geometry();
  const uint64_t bank = addr / g.bank_bytes();
  if (bank >= g.banks || (bank > 0 && !hdmi_.multi_bank())) return false;
  *page = static_cast<uint32_t>(addr / g.main);
  *col = static_cast<uint32_t>(addr % g.main);
  return true;
}

void NandCtrl::on_write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case CMD: command(value); break;
    case CLR:
      fio_.set(STA, fio_.reg(STA) & ~1u);
      fio_.set_line(FlashIo::LINE_CMD, false);
      break;
    case DMA_STA: fio_.set_line(FlashIo::LINE_DMA, false); break;
    case DMA_CTR:
      // The start bit reads back clear once the request is taken.
      // A NAND request names the NAND route; its start bit reads back clear once taken.
      if ((value & DMA_GO) && (value & FlashIo::ROUTE_MASK) == 0) {
        fio_.set(DMA_CTR, value & ~DMA_GO);
        start_dma(value);
      }
      break;
    default: break;
  }
}

void NandCtrl::command(uint32_t word) {
  ++requests_;
  if (!fio_.claim_nand("nand")) {
    ++refused_;
    return;  // no answer: the driver times out
  }
  const uint32_t code = word & 0xF;
  const uint64_t addr = address(word & ~0xFu);
  uint32_t page = 0, col = 0;
  const bool here = locate(addr, &page, &col);
  ns_t t = T_CMD;
  // Read once, so that the operation and the status it reports agree on the protection.
  const uint32_t wp = write_enabled() ? CHIP_NOT_WP : 0;
  switch (code) {
    case 2: break;  // reset
    case 10: fio_.set(ID, here ? chip_->geometry().id : 0); break;
    // The failure bit of the last erase, copy or program survives a status read.
    case 12: fio_.set(STATUS, (fio_.reg(STATUS) & CHIP_FAIL) | CHIP_READY | wp); break;
    case 9: {
      bool ok = false;
      if (here && wp) ok = chip_->erase(page / chip_->geometry().pages_per_block);
      // A chip without power leaves STATUS alone and schedules no completion.
      if (!chip_ || !chip_->powered()) return;
      fio_.set(STATUS, CHIP_READY | wp | (ok ? 0 : CHIP_FAIL));
      t = T_ERASE;
      break;
    }
    case 7: {
      uint32_t dpage = 0, dcol = 0;
      bool ok = false;
      if (here && wp && locate(address(fio_.reg(CB_DST)), &dpage, &dcol)) ok = chip_->copy_back(page, dpage);
      if (!chip_ || !chip_->powered()) return;
      fio_.set(STATUS, CHIP_READY | wp | (ok ? 0 : CHIP_FAIL));
      t = T_READ + T_PROG;
      break;
    }
    default:
      board_log("nand: unknown command code %u", code);
      break;
  }
  finish(t, false);
}

void NandCtrl::start_dma(uint32_t ctl) {
  ++requests_;
  if (!fio_.claim_nand("nand")) {
    ++refused_;
    return;
  }
  const uint32_t flags = fio_.reg(FLAGS);
  xfer_read_ = !(ctl & DMA_PROGRAM);
  xfer_len_ = ctl & DMA_LEN_MASK;
  xfer_spare_ = (flags & 0x8000000) != 0;
  // Reads and programs have separate two-bit ECC fields; either bit of a field turns ECC on.
  xfer_ecc_ = xfer_read_ ? (flags & 0xC0000) != 0 : (flags & 0x30000) != 0;
  xfer_addr_ = address(fio_.reg(DMA_ADDR));
  xfer_status_ = ST_OK;
  xfer_armed_ = true;
  // With no chip fitted, a read delivers this fill.
  fifo_.assign(xfer_len_, 0xFF);
  if (!xfer_read_ || !chip_) return;
  // The pages go into the FIFO now; the engine takes them out.
  const NandGeometry& g = chip_->geometry();
  const uint32_t unit = xfer_spare_ ? g.spare : g.main;
  uint32_t page = 0, col = 0;
  if (!locate(xfer_addr_, &page, &col)) {
    xfer_status_ = 0;
    return;
  }
  if (log_reads_) read_log_.push_back({page, xfer_spare_ ? 0 : col, xfer_len_, xfer_spare_});
  // Splits the request at page ends, and the column counts for the first page alone. With
  // 2048-byte pages, column 1536 and length 4096, the pieces are 512, 2048 and 1536 bytes.
  for (uint32_t done = 0; done < xfer_len_; ++page) {
    const uint32_t c = xfer_spare_ ? 0 : col;
    const uint32_t n = std::min(unit - c, xfer_len_ - done);
    if (!chip_->read(page, c, xfer_spare_, xfer_ecc_, fifo_.data() + done, n)) xfer_status_ |= ST_UNCORRECTABLE;
    done += n;
    col = 0;
  }
}

// Needs the exact latched length; a refused call leaves the transfer armed.
bool NandCtrl::pull(uint8_t* dst, uint32_t n) {
  if (!xfer_armed_ || !xfer_read_ || n != xfer_len_) return false;
  std::memcpy(dst, fifo_.data(), n);
  xfer_armed_ = false;
  finish(T_READ + ns_t{n} * NS_PER_BYTE, true);
  return true;
}

bool NandCtrl::push(const uint8_t* src, uint32_t n) {
  if (!xfer_armed_ || xfer_read_ || n != xfer_len_ || !chip_) return false;
  xfer_armed_ = false;
  const NandGeometry& g = chip_->geometry();
  const uint32_t unit = xfer_spare_ ? g.spare : g.main;
  uint32_t page = 0, col = 0;
  bool ok = write_enabled() && locate(xfer_addr_, &page, &col);
  // A protected or undecoded target skips the loop and is reported as a program failure below.
  for (uint32_t done = 0; ok && done < n; ++page) {
    const uint32_t c = xfer_spare_ ? 0 : col;
    const uint32_t len = std::min(unit - c, n - done);
    ok = chip_->program(page, c, xfer_spare_, xfer_ecc_, src + done, len);
    // The bytes count as taken, but the host gets neither status nor completion.
    if (!chip_->powered()) return true;
    done += len;
    col = 0;
  }
  const uint32_t wp = write_enabled() ? CHIP_NOT_WP : 0;
  fio_.set(STATUS, (chip_->stuck_busy ? 0 : CHIP_READY) | wp | (ok ? 0 : CHIP_FAIL));
  xfer_status_ = ST_OK | (ok ? 0 : ST_PROG_FAIL);
  const uint32_t pages = (n + unit - 1) / unit;
  finish(ns_t{pages} * T_PROG + ns_t{n} * NS_PER_BYTE, true);
  return true;
}

void NandCtrl::finish(ns_t after, bool dma) {
  pending_dma_ = dma;
  sched().schedule_in(&ev_, after);
}

void NandCtrl::fire(Event* e) {
  NandCtrl& c = *static_cast<NandCtrl*>(e->owner);
  c.fio_.set(STA, c.fio_.reg(STA) | 1u);
  // +0x150 reads the same command-done bit that a write to it clears.
  c.fio_.set(CLR, c.fio_.reg(CLR) | 1u);
  c.fio_.set_line(FlashIo::LINE_CMD, true);
  // A DMA raises the command line as well as its own.
  if (c.pending_dma_) {
    c.fio_.set(DMA_STA, c.xfer_status_);
    c.fio_.set_line(FlashIo::LINE_DMA, true);
  }
}

}  // namespace sim
