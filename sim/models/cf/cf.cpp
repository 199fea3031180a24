/*
 * Simulates a CompactFlash card behind the flash controller's registers and data FIFO. CfCard is
 * the medium, kept in memory or in an image file; CfIf hooks the controller's register writes,
 * decodes ATA commands and acts as the DMA's endpoint. A command sets up data_, one or more FIFO
 * transfers move it through pull() or push(), and a separate completion phase then reports the
 * outcome. While the FIFO is not routed to the card, DMA calls pass on to the NAND endpoint.
 */
#include "sim/cf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sim/flashio.h"
#include "sim/log.h"

namespace sim {

namespace {

constexpr uint32_t FIO_DMA_CTR = 0x080, FIO_DMA_STA = 0x08c;
constexpr uint32_t FIO_GO = 1u << 31, FIO_LEN = 0x000fffff, FIO_XFER_DONE = 1u << 24;
constexpr uint32_t SECTOR = 512;

// An ATA text field: two characters a word, the first in the high byte, blank-padded.
void put_text(std::array<uint16_t, 256>& w, unsigned first, unsigned words, const char* text) {
  const size_t n = std::strlen(text);
  for (unsigned i = 0; i < words; ++i) {
    const uint8_t hi = 2 * i < n ? static_cast<uint8_t>(text[2 * i]) : ' ';
    const uint8_t lo = 2 * i + 1 < n ? static_cast<uint8_t>(text[2 * i + 1]) : ' ';
    w[first + i] = static_cast<uint16_t>(hi << 8 | lo);
  }
}

}  // namespace

std::unique_ptr<CfCard> CfCard::open(uint32_t sectors, const std::string& path, Modes m) {
  std::unique_ptr<CfCard> c(new CfCard);
  c->sectors_ = sectors;
  c->modes_ = m;
  if (path.empty()) {
    c->mem_.assign(size_t{sectors} * SECTOR, 0);
    return c;
  }
  c->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  if (c->fd_ < 0) board_fatal("cf: cannot open the card image %s", path.c_str());
  // An existing image keeps its contents: a shorter one is extended with zeros, a longer one is
  // cut to the card's size.
  if (ftruncate(c->fd_, off_t{sectors} * SECTOR) != 0)
    board_fatal("cf: cannot size the card image %s", path.c_str());
  return c;
}

CfCard::~CfCard() {
  if (fd_ >= 0) ::close(fd_);
}

std::array<uint16_t, 256> CfCard::identify() const {
  std::array<uint16_t, 256> w{};
  const uint32_t heads = 16, spt = 63;
  // A cylinder is 16 x 63 = 1008 sectors, and a remainder is left out: 1,000,000 sectors give 992
  // cylinders, so words 57 and 58 report 999,936. Words 60 and 61 carry the full size.
  const uint32_t cyls = std::min<uint32_t>(sectors_ / (heads * spt), 16383);
  w[0] = 0x848a;  // a CompactFlash card
  w[1] = static_cast<uint16_t>(cyls);
  w[3] = heads;
  w[6] = spt;
  // The high half comes first here, unlike in words 57/58 and 60/61.
  w[7] = static_cast<uint16_t>(sectors_ >> 16);  // sectors per card
  w[8] = static_cast<uint16_t>(sectors_);
  put_text(w, 10, 10, "QOV00000000000000001");
  put_text(w, 23, 4, "1.00");
  put_text(w, 27, 20, "QOV CompactFlash Card");
  w[47] = 0x8001;
  w[49] = static_cast<uint16_t>((1u << 9) | (modes_.dma ? 1u << 8 : 0));
  w[51] = 0x0200;
  w[53] = 0x0007;
  w[54] = static_cast<uint16_t>(cyls);
  w[55] = heads;
  w[56] = spt;
  const uint32_t chs = cyls * heads * spt;
  w[57] = static_cast<uint16_t>(chs);
  w[58] = static_cast<uint16_t>(chs >> 16);
  w[60] = static_cast<uint16_t>(sectors_);
  w[61] = static_cast<uint16_t>(sectors_ >> 16);
  // The selected mode shows in the high byte of its word.
  auto selected = [&](uint8_t base, unsigned n) -> uint16_t {
    // Mode 0x42 matches base 0x40 with n = 2 and gives 0x0400 in word 88. A mode of the other
    // group gives 0, so at most one of words 63 and 88 shows a selection.
    return mode_ >= base && mode_ < base + 8 && mode_ - base == static_cast<int>(n) ? 0x0100 << n : 0;
  };
  for (unsigned n = 0; n < 3; ++n) w[63] |= selected(0x20, n);
  w[63] |= modes_.mdma & 0x7;
  w[64] = modes_.pio & 0x3;
  w[65] = w[66] = 120;
  w[67] = w[68] = 120;
  w[80] = 0x001e;  // ATA/ATAPI-1 to -4
  w[82] = 0x4000;
  w[83] = 0x4000;
  w[84] = 0x4000;
  for (unsigned n = 0; n < 5; ++n) w[88] |= selected(0x40, n);
  w[88] |= modes_.udma & 0x1f;
  // The integrity word: its signature, and the sum of all 512 bytes 0 modulo 256.
  uint8_t sum = 0xa5;
  // Must come after the other words are final, since a later change to one would break the sum.
  for (unsigned i = 0; i < 255; ++i) sum = static_cast<uint8_t>(sum + (w[i] & 0xff) + (w[i] >> 8));
  w[255] = static_cast<uint16_t>((static_cast<uint8_t>(-sum) << 8) | 0xa5);
  return w;
}

bool CfCard::read(uint32_t lba, uint32_t count, uint8_t* out) const {
  // Compared by subtraction so that lba + count cannot wrap: on 1000 sectors, lba 999 with count 2
  // fails because 2 > 1.
  if (lba > sectors_ || count > sectors_ - lba) return false;
  const size_t at = size_t{lba} * SECTOR, n = size_t{count} * SECTOR;
  if (fd_ < 0) {
    std::memcpy(out, mem_.data() + at, n);
    return true;
  }
  // A short read counts as a failure too.
  return pread(fd_, out, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

bool CfCard::write(uint32_t lba, uint32_t count, const uint8_t* in) {
  if (lba > sectors_ || count > sectors_ - lba) return false;
  const size_t at = size_t{lba} * SECTOR, n = size_t{count} * SECTOR;
  if (fd_ < 0) {
    std::memcpy(mem_.data() + at, in, n);
    return true;
  }
  return pwrite(fd_, in, n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
}

CfIf::CfIf(FlashIo& fio, DmaEndpoint* nand_fifo) : fio_(fio), nand_(nand_fifo) {
  ev_.fire = fire;
  ev_.owner = this;
  // The handler already installed is kept and runs first, so other users of the hook still see the
  // writes. The new one captures this, so the interface must live as long as the controller takes
  // writes.
  auto before = fio_.on_write;
  fio_.on_write = [this, before](uint32_t offset, uint32_t value) {
    if (before) before(offset, value);
    on_write(offset, value);
  };
}

CfIf::~CfIf() { sched().cancel(&ev_); }

void CfIf::reset() {
  sched().cancel(&ev_);
  data_.clear();
  done_ = fifo_left_ = 0;
  failed_ = writing_ = false;
  fio_.set(STATUS, card_ ? ST_PRESENT : 0);
}

void CfIf::insert(std::shared_ptr<CfCard> card) {
  card_ = std::move(card);
  fio_.set(STATUS, (fio_.reg(STATUS) & ~ST_PRESENT) | (card_ ? ST_PRESENT : 0));
}

bool CfIf::routed() const {
  return ((fio_.reg(FIO_DMA_CTR) & FlashIo::ROUTE_MASK) >> FlashIo::ROUTE_SHIFT) == ROUTE_CF;
}

void CfIf::on_write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case START: start(value); break;
    case STATUS:
      // Writing the clear bits takes the done bit back; presence is the card's.
      fio_.set(STATUS, (value & 0x30 ? 0 : fio_.reg(STATUS) & ST_DONE) |
                           (card_ ? ST_PRESENT : 0));
      break;
    case FIO_DMA_CTR:
      // Arms the FIFO for one transfer. Until this write ready() is false and pull() and push()
      // refuse data, whatever command is running.
      if ((value & FIO_GO) && routed()) fifo_left_ = value & FIO_LEN;
      break;
    default: break;
  }
}

// Two kinds of value act here: bit 8 starts a command with its opcode in the low byte, so 0x1EC is
// IDENTIFY, and 0x21 runs the completion phase. Others are ignored.
void CfIf::start(uint32_t value) {
  if (value == 0x21) {
    // The completion phase reports the command's outcome.
    fio_.set(ERROR, failed_ ? 0x04 : 0);
    sched().schedule_in(&ev_, T_CMD);
    return;
  }
  if (!(value & 0x100)) return;
  ++commands_;
  failed_ = false;
  data_.clear();
  done_ = 0;
  writing_ = false;
  const uint8_t cmd = static_cast<uint8_t>(value);
  if (!card_) {
    finish_command(false);
    return;
  }
  const uint32_t n = fio_.reg(COUNT) & 0xff;
  // A sector count of 0 means 256, as in ATA.
  count_ = n ? n : 256;
  // A 28-bit address, low byte first: 0x78, 0x56, 0x34 and a device register of 0xE2 give sector
  // 0x2345678.
  lba_ = (fio_.reg(LBA0) & 0xff) | (fio_.reg(LBA1) & 0xff) << 8 | (fio_.reg(LBA2) & 0xff) << 16 |
         (fio_.reg(DEVICE) & 0x0f) << 24;
  switch (cmd) {
    case 0xec: {
      const auto w = card_->identify();
      data_.resize(SECTOR);
      for (unsigned i = 0; i < 256; ++i) {
        // Words go out low byte first.
        data_[2 * i] = static_cast<uint8_t>(w[i]);
        data_[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
      }
      break;
    }
    case 0xef:
      // SET FEATURES passes the transfer mode in the sector count register. The raw n is used, as
      // count_ would turn a mode of 0 into 256.
      if ((fio_.reg(FEATURES) & 0xff) == 0x03) card_->set_mode(static_cast<uint8_t>(n));
      finish_command(true);
      break;
    case 0x20:
      // A refused transfer still runs its data phase (zeros, or bytes dropped), so that the DMA
      // ends; the completion phase reports the error.
      data_.assign(size_t{count_} * SECTOR, 0);
      failed_ = !card_->read(lba_, count_, data_.data());
      break;
    case 0x30:
      // The range is judged now, but the card is written only once the last byte has arrived; a
      // refused write still collects its data.
      failed_ = lba_ > card_->sectors() || count_ > card_->sectors() - lba_;
      writing_ = true;
      data_.assign(size_t{count_} * SECTOR, 0);
      break;
    default:
      board_log("cf: command 0x%02x not served", cmd);
      finish_command(false);
      break;
  }
}

void CfIf::finish_command(bool ok) {
  failed_ = !ok;
  sched().schedule_in(&ev_, T_CMD);
}

void CfIf::fire(Event* e) {
  CfIf& c = *static_cast<CfIf*>(e->owner);
  c.fio_.set(STATUS, c.fio_.reg(STATUS) | ST_DONE);
}

void CfIf::fifo_moved() {
  // Two ends are told apart here: that of the FIFO transfer and that of the command's data. 256
  // sectors moved as two transfers of 65,536 bytes set the transfer's done bit twice, but the card
  // is written and the command's done bit scheduled only after the second.
  if (fifo_left_) return;
  fio_.set(FIO_DMA_CTR, fio_.reg(FIO_DMA_CTR) & ~FIO_GO);
  fio_.set(FIO_DMA_STA, fio_.reg(FIO_DMA_STA) | FIO_XFER_DONE);
  if (done_ < data_.size()) return;
  if (writing_ && !failed_) failed_ = !card_->write(lba_, count_, data_.data());
  sched().schedule_in(&ev_, T_CMD);
}

bool CfIf::ready() const { return routed() ? fifo_left_ > 0 : nand_->ready(); }

bool CfIf::ready_for(uint32_t n) const {
  return routed() ? fifo_left_ >= n && done_ + n <= data_.size() : nand_->ready_for(n);
}

uint64_t CfIf::ready_in(uint32_t n) const {
  if (!routed()) return nand_->ready_in(n);
  // What is missing is a register write whose time nobody can foretell, so the answer is a fixed
  // delay.
  return ready_for(n) ? 0 : 500;
}

bool CfIf::pull(uint8_t* dst, uint32_t n) {
  if (!routed()) return nand_->pull(dst, n);
  // The request must fit both the armed transfer and the command's remaining data; a refused one
  // changes nothing.
  if (writing_ || n > fifo_left_ || done_ + n > data_.size()) return false;
  std::memcpy(dst, data_.data() + done_, n);
  done_ += n;
  fifo_left_ -= n;
  fifo_moved();
  return true;
}

bool CfIf::push(const uint8_t* src, uint32_t n) {
  if (!routed()) return nand_->push(src, n);
  if (!writing_ || n > fifo_left_ || done_ + n > data_.size()) return false;
  // Bytes only gather in data_ here; fifo_moved() hands the whole block to the card.
  std::memcpy(data_.data() + done_, src, n);
  done_ += n;
  fifo_left_ -= n;
  fifo_moved();
  return true;
}

}  // namespace sim
