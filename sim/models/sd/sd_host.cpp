/*
 * Models an SD host controller with two card slots on the simulator's event scheduler. A command
 * written to the registers is run by the card model at once, but its response, busy time and
 * errors become visible when the scheduled events fire. Data moves in planned segments: plan()
 * asks the card how many blocks will succeed and notes when each ends, and commit_to() later
 * copies those whose time has come. Code that changes the card, the routing or the power must
 * therefore commit first, while the old card is still selected, and plan again afterwards. Status
 * changes end in update_irq(), which works out the interrupt line anew from the registers and the
 * card. The last part gives scenario scripts events to insert and remove cards.
 */
#include "sim/sd_host.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <sstream>

#include "arch/dram.h"
#include "sim/board.h"
#include "sim/intc.h"
#include "sim/log.h"
#include "sim/scenario.h"

namespace sim {

namespace {

// Normal status bits that latch (the card interrupt follows the card, bit 15 the errors).
constexpr uint16_t NSTAT_LATCHED = 0x00FF;
// The eight latched bits plus bit 8, the card interrupt, which can be enabled although it is not
// latched.
constexpr uint16_t NSTAT_ENABLES = 0x01FF;
constexpr uint16_t ESTAT_ENABLES = 0xF3FF;

// Command bits on the line: 48 for the command, the response time Ncr, the response; 64
// clocks without a start bit make a time-out.
constexpr unsigned CMD_BITS = 48, NCR_BITS = 8, NO_RESPONSE_BITS = 64;

}  // namespace

// The events are members that hold a raw pointer to this object, so the host has to stay at one
// address while they can fire.
SdHost::SdHost(Intc& intc) : intc_(intc) {
  ev_cmd_.fire = fire_cmd;
  ev_cmd_.owner = this;
  ev_data_.fire = fire_data;
  ev_data_.owner = this;
  ev_busy_.fire = fire_busy;
  ev_busy_.owner = this;
  sd_register_scenario_events();
}

// The scheduler must not keep events that live in this object. Cards are shared and may outlive
// the host, so the callback that captured this is taken back too.
SdHost::~SdHost() {
  cancel_events();
  for (auto& c : cards_)
    if (c) c->set_irq_notify(nullptr);
}

void SdHost::fire_cmd(Event* e) { static_cast<SdHost*>(e->owner)->on_cmd(); }
void SdHost::fire_data(Event* e) { static_cast<SdHost*>(e->owner)->on_data(); }
void SdHost::fire_busy(Event* e) { static_cast<SdHost*>(e->owner)->on_busy(); }

// ---- board side ----

void SdHost::cancel_events() {
  sched().cancel(&ev_cmd_);
  sched().cancel(&ev_data_);
  sched().cancel(&ev_busy_);
}

// Drops whatever command or transfer is under way, without a word to the card.
void SdHost::halt_activity() {
  cancel_events();
  x_ = Xfer{};
  step_ = Step::None;
  cmd_busy_ = dat_busy_ = false;
}

void SdHost::reset_registers() {
  sdma_ = arg_ = 0;
  blksz_ = blkcnt_ = xfer_mode_ = cmd_ = 0;
  resp_.fill(0);
  host_ctl_ = block_gap_ = wakeup_ = timeout_ = 0;
  clock_ = 0;
  nstat_ = estat_ = nsten_ = esten_ = nsig_ = esig_ = acmd12_ = 0;
}

// Unlike power_down(), this does not commit, so a segment under way leaves nothing more in memory
// or on the card.
void SdHost::reset() {
  halt_activity();
  last_app_ = false;
  reset_registers();
  voltage_ = 0;
  bus_power_ = false;
  to_sd_ = true;
  slot_ = 0;
  for (auto& c : cards_)
    if (c) c->board_reset();
  line_ = false;
  intc_.set_line(LINE, false);
}

void SdHost::power_down() {
  // Blocks that ended before this moment still count, so they are moved while the card has power.
  commit_to(sched().now());
  halt_activity();
  bus_power_ = false;
  for (auto& c : cards_)
    if (c) c->power(false, 0);
}

// Refuses a slot out of range, a slot in use and a null card, and changes nothing in those cases.
bool SdHost::insert(unsigned slot, std::shared_ptr<SdCard> card) {
  if (slot >= SLOTS || cards_[slot] || !card) return false;
  cards_[slot] = std::move(card);
  SdCard* c = cards_[slot].get();
  c->set_irq_notify([this] { update_irq(); });
  if (bus_power_) c->power(true, voltage_mv());
  // Card detection exists for slot 0 alone; present_state() looks at the same slot. Slot 1 is
  // reported through the listeners.
  if (slot == 0) raise(INT_CARD_INSERT);
  for (auto& l : listeners_) l(slot, true);
  update_irq();
  return true;
}

std::shared_ptr<SdCard> SdHost::eject(unsigned slot) {
  if (slot >= SLOTS || !cards_[slot]) return nullptr;
  // Worked out before the card leaves. before_card_change() needs the card still in its slot,
  // since commit_to() reaches it through cur(); after_card_change() then plans against the empty
  // slot, which ends in a data time-out.
  bool routed = to_sd_ && slot_ == slot;
  if (routed) before_card_change();
  std::shared_ptr<SdCard> c = std::move(cards_[slot]);
  cards_[slot].reset();
  c->set_irq_notify(nullptr);
  c->power(false, 0);
  if (routed) after_card_change();
  if (slot == 0) raise(INT_CARD_REMOVE);
  for (auto& l : listeners_) l(slot, false);
  update_irq();
  return c;
}

void SdHost::set_pin_mux(uint32_t flash_ctrl000, uint32_t flash_ctrl080) {
  // Bits 29..28 of the second register must both be set for the pins to reach the SD host; bit 0
  // of the first picks the slot.
  route(((flash_ctrl080 >> 28) & 3) == 3, flash_ctrl000 & 1);
}

void SdHost::route(bool to_sd, unsigned slot) {
  slot &= 1;
  // Writing the same routing again must not disturb a running transfer, so it stops here.
  if (to_sd == to_sd_ && slot == slot_) return;
  before_card_change();
  to_sd_ = to_sd;
  slot_ = slot;
  after_card_change();
  update_irq();
}

void SdHost::set_base_clock_hz(uint64_t hz) {
  // Zero is ignored because the timing code divides by clocks derived from this value.
  if (hz) base_hz_ = hz;
}

void SdHost::set_wired_lines(unsigned slot, unsigned lines) {
  // Rounds down to a width that exists: 6 wired lines count as 4, and 3 as 1.
  if (slot < SLOTS) lines_[slot] = lines >= 8 ? 8 : lines >= 4 ? 4 : 1;
}

// Null both for an empty slot and for pins routed elsewhere, so the rest of the code treats the
// two alike.
SdCard* SdHost::cur() const { return to_sd_ ? cards_[slot_].get() : nullptr; }

// Zero unless bits 0 and 2 are both set. The divider is in the top byte: 2 gives the base clock
// over 4, and 3 is first cut to 2 and gives the same.
uint64_t SdHost::card_clock_hz() const {
  if (!(clock_ & 1) || !(clock_ & 4)) return 0;
  unsigned n = clock_ >> 8;
  if (n == 0) return base_hz_;
  while (n & (n - 1)) n &= n - 1;  // a divider that is not a power of two acts as its top bit
  return base_hz_ / (2 * n);
}

uint64_t SdHost::timing_clock() const {
  uint64_t c = card_clock_hz();
  // With the card clock stopped, commands still need a finite end time. The base over 256 is the
  // slowest rate the divider can give (0x80).
  return c ? c : base_hz_ / 256;
}

unsigned SdHost::bus_width() const {
  if (host_ctl_ & 0x08) return 8;
  if (host_ctl_ & 0x02) return 4;
  return 1;
}

unsigned SdHost::voltage_mv() const {
  switch (voltage_) {
    case 0x0E: return 3300;
    case 0x0C: return 3000;
    case 0x0A: return 1800;
    default: return 0;
  }
}

ns_t SdHost::bits_ns(uint64_t bits) const {
  uint64_t clk = timing_clock();
  // Rounds up, so an event does not fire before its last bit. 56 bits at 400 kHz take 140000 ns.
  return (bits * NS_PER_S + clk - 1) / clk;
}

// A 512-byte block on 4 lines takes 1024 + 18 = 1042 clocks to read and 1051 to write.
ns_t SdHost::block_bus_ns(uint32_t len, bool write) const {
  unsigned w = bus_width();
  // Start bit, data, CRC16 and end bit on every line; a write waits for the CRC status.
  uint64_t clocks = (uint64_t{len} * 8 + w - 1) / w + 18 + (write ? 9 : 0);
  return bits_ns(clocks);
}

// The limit is 2^(13+n) ticks of a clock in whole MHz, with n capped at 14. A 50 MHz base and n =
// 14 give 2^27 / 50000000, about 2.68 s.
ns_t SdHost::data_timeout_ns() const {
  unsigned n = std::min<unsigned>(timeout_ & 0xF, 14);
  uint64_t tmclk = std::min<uint64_t>(base_hz_ / 1000000, 63) * 1000000;
  // A base below 1 MHz rounds to zero and would divide by zero below.
  if (!tmclk) tmclk = 1000000;
  return (uint64_t{1} << (13 + n)) * NS_PER_S / tmclk;
}

// ---- interrupts ----

uint16_t SdHost::normal_status() const {
  uint16_t v = nstat_;
  SdCard* c = cur();
  // Read live from the card rather than from nstat_, so writing 1 to the status bit does not clear
  // it; the card has to drop its request.
  if ((nsten_ & INT_CARD) && c && c->io_interrupt()) v |= INT_CARD;
  if (estat_) v |= INT_ERROR;
  return v;
}

void SdHost::raise(uint16_t bits) {
  // An event whose status enable is off at this moment is lost; enabling the bit later does not
  // bring it back.
  nstat_ |= bits & nsten_ & NSTAT_LATCHED;
  update_irq();
}

void SdHost::raise_err(uint16_t bits) {
  estat_ |= bits & esten_;
  update_irq();
}

void SdHost::update_irq() {
  // Bit 15, the error summary, is masked out: errors reach the line through their own signal
  // enables instead.
  bool on = (normal_status() & nsig_ & 0x7FFF) || (estat_ & esig_);
  // Records the rising edge alone; further causes while the line is high leave the time unchanged.
  if (on && !line_) last_irq_at_ = sched().now();
  line_ = on;
  intc_.set_line(LINE, on);
}

// ---- registers ----

uint32_t SdHost::present_state() const {
  uint32_t v = PS_CARD_STABLE | PS_CMD_LINE;
  if (cmd_busy_) v |= PS_CMD_INHIBIT;
  if (dat_busy_) v |= PS_DAT_INHIBIT;
  // Data busy without a transfer is the busy phase of an R1b command. The card then holds DAT0
  // low, so the line field below reads 0xE instead of 0xF.
  bool busy_low = dat_busy_ && !x_.active;
  if (x_.active || busy_low) v |= PS_DAT_ACTIVE;
  if (x_.active) v |= x_.write ? PS_WRITE_ACTIVE : PS_READ_ACTIVE;
  if (x_.pio_write_ready) v |= PS_BUFFER_WRITE;
  if (x_.pio_read_ready) v |= PS_BUFFER_READ;
  bool pin = cards_[0] != nullptr;
  // Bit 7 of host control replaces the real card detection with the test level in bit 6. The pin
  // bit goes on showing the real slot.
  bool inserted = (host_ctl_ & 0x80) ? (host_ctl_ & 0x40) != 0 : pin;
  if (inserted) v |= PS_CARD_INSERTED;
  if (pin) v |= PS_CARD_DETECT_PIN;
  if (pin && cards_[0]->config().wp_switch) v |= PS_WRITE_PROTECT;
  v |= (busy_low ? 0xEu : 0xFu) << 20;
  return v;
}

uint32_t SdHost::reg32(uint32_t o) const {
  switch (o) {
    case 0x00: return sdma_;
    case 0x04: return blksz_ | uint32_t{blkcnt_} << 16;
    case 0x08: return arg_;
    case 0x0C: return xfer_mode_ | uint32_t{cmd_} << 16;
    case 0x10: case 0x14: case 0x18: case 0x1C: return resp_[(o - 0x10) / 4];
    case 0x24: return present_state();
    case 0x28:
      return host_ctl_ | uint32_t(voltage_ | (bus_power_ ? 1 : 0)) << 8 |
             uint32_t{block_gap_} << 16 | uint32_t{wakeup_} << 24;
    case 0x2C: {
      uint16_t clk = static_cast<uint16_t>(clock_ | ((clock_ & 1) << 1));  // stable at once
      return clk | uint32_t{timeout_} << 16;  // software reset reads 0: done at once
    }
    case 0x30: return normal_status() | uint32_t{estat_} << 16;
    case 0x34: return nsten_ | uint32_t{esten_} << 16;
    case 0x38: return nsig_ | uint32_t{esig_} << 16;
    case 0x3C: return acmd12_;
    case 0x40: {
      // The field has six bits, so a 100 MHz base reads as 63. data_timeout_ns() applies the same
      // cap and so agrees with what a driver computes from here.
      uint32_t mhz = static_cast<uint32_t>(std::min<uint64_t>(base_hz_ / 1000000, 63));
      return mhz | 0x80 | mhz << 8 | 2u << 16  // 2048-byte blocks
             | 1u << 21 | 1u << 22 | 1u << 23    // high speed, SDMA, suspend/resume
             | 1u << 24 | 1u << 25 | 1u << 26;   // 3.3, 3.0 and 1.8 V
    }
    case 0x48: return 0x323232;  // 200 mA at each voltage
    case 0xFC: return (line_ ? 1u : 0u) | 0x1001u << 16;  // version 2.00, vendor 0x10
    default: return 0;
  }
}

uint32_t SdHost::read(uint32_t offset, unsigned size) {
  if (offset >= BUFFER_DATA && offset < BUFFER_DATA + 4) {
    uint32_t v = 0;
    // Reading the data port has a side effect: each byte is taken from the block buffer, lowest
    // byte first, and the last byte of a block starts the next step.
    for (unsigned i = 0; i < size; ++i) v |= uint32_t{buffer_read_byte()} << (8 * i);
    return v;
  }
  uint32_t w = reg32(offset & ~3u) >> (8 * (offset & 3));
  // The 4-byte case is kept apart because shifting a 32-bit value by 32 is undefined.
  return size >= 4 ? w : w & ((1u << (8 * size)) - 1);
}

void SdHost::write(uint32_t offset, uint32_t value, unsigned size) {
  if (offset >= BUFFER_DATA && offset < BUFFER_DATA + 4) {
    for (unsigned i = 0; i < size; ++i) buffer_write_byte(static_cast<uint8_t>(value >> (8 * i)));
    update_irq();
    return;
  }
  struct Reg { uint32_t off; unsigned width; };
  // The order matters: a 32-bit write at 0x0C stores the transfer mode before the command at 0x0E,
  // which may start at once and reads that mode.
  static constexpr Reg regs[] = {
      {0x00, 4}, {0x04, 2}, {0x06, 2}, {0x08, 4}, {0x0C, 2}, {0x0E, 2}, {0x28, 1}, {0x29, 1},
      {0x2A, 1}, {0x2B, 1}, {0x2C, 2}, {0x2E, 1}, {0x2F, 1}, {0x30, 2}, {0x32, 2}, {0x34, 2},
      {0x36, 2}, {0x38, 2}, {0x3A, 2}, {0x50, 2}, {0x52, 2},
  };
  uint32_t end = offset + size;
  for (const Reg& r : regs) {
    if (r.off >= end || r.off + r.width <= offset) continue;
    // The host-control register taken as 16 bits leaves power control alone.
    if (r.off == POWER_CONTROL && offset == HOST_CONTROL && size == 2) continue;
    // Gathers the bytes of this register that the write covers. One byte written at 0x0F reaches
    // register 0x0E as a value shifted left by 8 with mask 0xFF00.
    uint32_t val = 0, mask = 0;
    for (unsigned i = 0; i < r.width; ++i) {
      uint32_t a = r.off + i;
      if (a < offset || a >= end) continue;
      val |= ((value >> (8 * (a - offset))) & 0xFF) << (8 * i);
      mask |= 0xFFu << (8 * i);
    }
    write_reg(r.off, r.width, val, mask, size);
  }
  update_irq();
}

void SdHost::write_reg(uint32_t reg, unsigned, uint32_t val, uint32_t mask, unsigned) {
  // Bytes outside the mask keep their old value, so a partial write leaves the rest of the
  // register alone.
  auto merge = [&](uint32_t old) { return (old & ~mask) | (val & mask); };
  switch (reg) {
    case SDMA_ADDRESS:
      sdma_ = merge(sdma_);
      // Writing the top byte restarts a transfer stopped at a buffer boundary.
      if ((mask & 0xFF000000u) && x_.active && x_.paused) {
        x_.paused = false;
        // The transfer goes on at the address just written, which need not follow the previous
        // buffer.
        x_.ptr = sdma_;
        plan(sched().now());
      }
      break;
    case BLOCK_SIZE: blksz_ = static_cast<uint16_t>(merge(blksz_) & 0x7FFF); break;
    case BLOCK_COUNT: blkcnt_ = static_cast<uint16_t>(merge(blkcnt_)); break;
    case ARGUMENT: arg_ = merge(arg_); break;
    case TRANSFER_MODE: xfer_mode_ = static_cast<uint16_t>(merge(xfer_mode_) & 0x37); break;
    case COMMAND:
      cmd_ = static_cast<uint16_t>(merge(cmd_) & 0x3FFB);
      // The command index sits in the upper byte. Writing the lower byte alone stores the flags
      // and sends nothing.
      if (mask & 0xFF00) issue_command();
      break;
    case HOST_CONTROL: host_ctl_ = static_cast<uint8_t>(val); break;
    case POWER_CONTROL: write_power(static_cast<uint8_t>(val)); break;
    case BLOCK_GAP: block_gap_ = static_cast<uint8_t>(val & 0x0F); break;
    case WAKEUP: wakeup_ = static_cast<uint8_t>(val & 0x07); break;
    // Keeps the divider and bits 0 and 2; the stable bit is derived from bit 0 on reading and is
    // not stored.
    case CLOCK_CONTROL: clock_ = static_cast<uint16_t>(merge(clock_) & 0xFF05); break;
    case TIMEOUT_CONTROL: timeout_ = static_cast<uint8_t>(val & 0x0F); break;
    case SOFTWARE_RESET: software_reset(static_cast<uint8_t>(val)); break;
    // Writing 1 clears a bit and writing 0 leaves it.
    case NORMAL_STATUS: nstat_ = static_cast<uint16_t>(nstat_ & ~(val & mask & NSTAT_LATCHED)); break;
    case ERROR_STATUS: estat_ = static_cast<uint16_t>(estat_ & ~(val & mask)); break;
    case NORMAL_STATUS_ENABLE:
      nsten_ = static_cast<uint16_t>(merge(nsten_) & NSTAT_ENABLES);
      // Turning a status enable off also drops the event already latched under it.
      nstat_ &= nsten_;
      break;
    case ERROR_STATUS_ENABLE:
      esten_ = static_cast<uint16_t>(merge(esten_) & ESTAT_ENABLES);
      estat_ &= esten_;
      break;
    case NORMAL_SIGNAL_ENABLE: nsig_ = static_cast<uint16_t>(merge(nsig_) & NSTAT_ENABLES); break;
    case ERROR_SIGNAL_ENABLE: esig_ = static_cast<uint16_t>(merge(esig_) & ESTAT_ENABLES); break;
    case FORCE_ACMD12:
      if (val & 0x9F) {
        acmd12_ = static_cast<uint16_t>(acmd12_ | (val & 0x9F));
        raise_err(ERR_ACMD12);
      }
      break;
    case FORCE_ERROR: raise_err(static_cast<uint16_t>(val & ESTAT_ENABLES)); break;
    default: break;
  }
}

void SdHost::write_power(uint8_t v) {
  uint8_t volt = v & 0x0E;
  if (volt != 0x0E && volt != 0x0C && volt != 0x0A) {
    // No voltage (or one the controller does not offer): the bus is off.
    voltage_ = 0;
    set_bus_power(false);
    return;
  }
  bool changed = volt != voltage_;
  voltage_ = volt;
  if (v & 1) {
    // Cards that already have power are told of the new voltage here, because set_bus_power()
    // returns early when the bus is on.
    if (bus_power_ && changed)
      for (auto& c : cards_)
        if (c) c->power(true, voltage_mv());
    set_bus_power(true);
  } else if (bus_power_ && changed) {
    // Only the voltage changes; the supply stays on.
    for (auto& c : cards_)
      if (c) c->power(true, voltage_mv());
  }
}

void SdHost::set_bus_power(bool on) {
  if (on == bus_power_) return;
  // The finished blocks are committed under the old power state, and what is left is planned again
  // under the new one.
  before_card_change();
  bus_power_ = on;
  for (auto& c : cards_)
    if (c) c->power(on, voltage_mv());
  after_card_change();
}

// Bit 0 resets everything but power control, bit 1 the command side and bit 2 the data side. Bits
// 1 and 2 may be combined.
void SdHost::software_reset(uint8_t v) {
  if (v & 1) {
    commit_to(sched().now());
    halt_activity();
    reset_registers();  // power control stays as it is
    update_irq();
    return;
  }
  if (v & 2) {
    // The card has already run the command by now; cancelling the event means that its response
    // and errors do not reach the registers.
    sched().cancel(&ev_cmd_);
    cmd_busy_ = false;
    nstat_ &= static_cast<uint16_t>(~INT_CMD_COMPLETE);
  }
  if (v & 4) {
    abort_data();
    // abort_data() cancels the transfer event alone; the busy time of an R1b command has its own.
    sched().cancel(&ev_busy_);
    dat_busy_ = false;
    nstat_ &= static_cast<uint16_t>(
        ~(INT_XFER_COMPLETE | INT_BLOCK_GAP | INT_DMA | INT_BUFFER_WRITE | INT_BUFFER_READ));
  }
  update_irq();
}

// ---- commands ----

void SdHost::record(uint8_t index, uint32_t arg, bool answered, bool automatic) {
  if (!trace_on_) return;
  TraceEntry e{};
  e.at = sched().now();
  e.slot = static_cast<uint8_t>(slot_);
  e.index = index;
  e.app = !automatic && last_app_;
  e.automatic = automatic;
  e.arg = arg;
  e.answered = answered;
  e.data = !automatic && (cmd_ & 0x20);
  e.write = !(xfer_mode_ & 0x10);
  e.dma = xfer_mode_ & 1;
  bool multi = xfer_mode_ & 0x20;
  if (e.data) {
    // Zero stands for a multi-block transfer without a count, which runs until it is stopped.
    e.blocks = static_cast<uint16_t>(multi ? ((xfer_mode_ & 2) ? blkcnt_ : 0) : 1);
    e.block_size = blksz_ & 0xFFF;
  }
  trace_.push_back(e);
}

// The card runs the command inside this call. What the driver may see is parked in the pend_
// fields until on_cmd() fires at the end of the response.
void SdHost::issue_command() {
  ns_t now = sched().now();
  uint8_t idx = (cmd_ >> 8) & 0x3F;
  unsigned rtype = cmd_ & 3;
  bool data = cmd_ & 0x20;
  // An abort is marked by command type 3, or is CMD12 without data.
  bool abort = ((cmd_ >> 6) & 3) == 3 || (idx == 12 && !data);
  bool uses_dat = data || rtype == 3;
  if (cmd_busy_) {
    board_log("sd host: CMD%u written while the command line is busy: ignored", idx);
    return;
  }
  // A data transfer holds the data line; only a stop may interrupt it. The busy of an earlier
  // R1b command does not keep a command off the line (the card answers what it can).
  if (uses_dat && x_.active && !abort) {
    board_log("sd host: CMD%u written while a data transfer runs: ignored", idx);
    return;
  }
  // Blocks that ended before this command must reach the card or memory before the card sees the
  // command.
  commit_to(now);
  if (abort && x_.active) abort_data();
  // Scheduling a new busy end below would forget an earlier one that lasts longer, so it is
  // remembered here.
  ns_t earlier_busy = ev_busy_.scheduled() ? busy_end_ : 0;
  bool earlier_timeout = ev_busy_.scheduled() && busy_timeout_;

  SdCard* c = cur();
  uint64_t clk = card_clock_hz();
  SdCard::Response r;
  if (c && clk) {
    c->set_bus(clk, bus_width(), lines());
    r = c->command(idx, arg_);
  }
  ++n_commands_;
  bool answered = r.kind != SdCard::Response::None;
  // Must come before last_app_ is updated: the trace marks this command as an application command
  // if the previous one was an answered CMD55.
  record(idx, arg_, answered, false);
  last_app_ = idx == 55 && answered;

  uint16_t err = 0;
  ns_t t;
  pend_has_resp_ = false;
  // No response is expected, so silence is not an error: the command ends after 48 + 8 clocks.
  if (rtype == 0) {
    t = now + bits_ns(CMD_BITS + NCR_BITS);
  } else if (!answered) {
    err = ERR_CMD_TIMEOUT;
    // 48 + 64 = 112 clocks, or 280 microseconds at 400 kHz.
    t = now + bits_ns(CMD_BITS + NO_RESPONSE_BITS);
  } else {
    bool lng = r.kind == SdCard::Response::Long;
    t = now + bits_ns(CMD_BITS + NCR_BITS + (lng ? 136 : 48)) + c->cmd_ns();
    // A response of the wrong length has its end bit in the wrong place. The CRC and index checks
    // are then skipped, as they would compare unrelated bits.
    if ((rtype == 1) != lng) {
      err |= ERR_CMD_END_BIT;
    } else {
      if (!r.end_bit_ok) err |= ERR_CMD_END_BIT;
      if ((cmd_ & 0x08) && !r.crc_ok) err |= ERR_CMD_CRC;
      if ((cmd_ & 0x10) && r.index != idx) err |= ERR_CMD_INDEX;
    }
    pend_has_resp_ = true;
    pend_long_ = lng;
    if (lng) {
      // Bits 127..8 of the response; the CRC and end bit are not kept.
      const auto& g = r.reg;
      auto be = [&](unsigned i) {
        return uint32_t{g[i]} << 24 | uint32_t{g[i + 1]} << 16 | uint32_t{g[i + 2]} << 8 | g[i + 3];
      };
      // The response is stored one byte lower than on the line: the first register holds bytes 11
      // to 14, and the last holds bytes 0 to 2 with its top byte zero.
      pend_long_regs_ = {be(11), be(7), be(3), uint32_t{g[0]} << 16 | uint32_t{g[1]} << 8 | g[2]};
    } else {
      pend_short_ = r.payload;
    }
  }
  pend_err_ = err;
  pend_data_ = data;
  pend_busy_ = rtype == 3 && !data;
  cmd_busy_ = true;
  if (uses_dat) dat_busy_ = true;
  sched().schedule_at(&ev_cmd_, t);

  if (data && !err) {
    // If the earlier busy event still fired, on_busy() would clear dat_busy_ and report completion
    // in the middle of this transfer.
    sched().cancel(&ev_busy_);
    start_data(t);
  } else if (pend_busy_ && !err) {
    ns_t to = data_timeout_ns();
    // A busy time longer than the time-out is cut there and reported as an error. If the earlier
    // busy ends later than the new one, its end and its outcome win: 900 against 500 keeps 900.
    busy_timeout_ = r.busy_ns > to;
    busy_end_ = t + (busy_timeout_ ? to : r.busy_ns);
    if (earlier_busy > busy_end_) {
      busy_end_ = earlier_busy;
      busy_timeout_ = earlier_timeout;
    }
    sched().schedule_at(&ev_busy_, busy_end_);
  }
  if (!data && c) c->host_no_data();
  // A command that ended or replaced the card's data phase leaves the planned blocks behind.
  if (x_.active && !data && c && step_ == Step::Segment && x_.seg_done < x_.times.size() &&
      c->phase_id() != x_.card_phase) {
    sched().cancel(&ev_data_);
    step_ = Step::None;
    // The old end times no longer hold, so the card is probed again for what it will still
    // transfer.
    plan(now);
  }
}

void SdHost::on_cmd() {
  cmd_busy_ = false;
  if (pend_has_resp_) {
    // A long response replaces the four registers; a short one changes the first and leaves the
    // others, including an automatic CMD12 answer in the last.
    if (pend_long_) resp_ = pend_long_regs_;
    else resp_[0] = pend_short_;
  }
  if (pend_err_) {
    // The data phase of a failed command never starts (an earlier busy may still hold DAT0).
    if ((pend_data_ || pend_busy_) && !ev_busy_.scheduled()) dat_busy_ = false;
    raise_err(pend_err_);
  }
  // Also raised after an error, so a driver sees completion together with the error bits.
  raise(INT_CMD_COMPLETE);
}

// The end of an R1b busy is reported as transfer complete, the same bit that ends a data transfer.
void SdHost::on_busy() {
  dat_busy_ = false;
  if (busy_timeout_) raise_err(ERR_DATA_TIMEOUT);
  else raise(INT_XFER_COMPLETE);
}

// ---- data ----

void SdHost::schedule_data(Step s, ns_t at) {
  step_ = s;
  sched().schedule_at(&ev_data_, at);
}

void SdHost::start_data(ns_t t0) {
  x_ = Xfer{};
  x_.active = true;
  x_.write = !(xfer_mode_ & 0x10);
  x_.dma = xfer_mode_ & 1;
  bool multi = xfer_mode_ & 0x20;
  bool counted = xfer_mode_ & 0x02;
  // Zero means no end: such a transfer runs until a stop command or an error.
  x_.total = multi ? (counted ? blkcnt_ : 0) : 1;
  x_.auto12 = multi && (xfer_mode_ & 0x04);
  x_.blksz = blksz_ & 0xFFF;
  x_.ptr = sdma_;
  // The field gives 4 KiB shifted left by 0 to 7: a value of 3 means 32 KiB.
  x_.boundary = 4096u << ((blksz_ >> 12) & 7);
  // Handled first because a total of zero would otherwise be taken for a transfer without end.
  if (multi && counted && blkcnt_ == 0) {
    schedule_data(Step::Finish, t0);  // nothing to move
    return;
  }
  // plan() divides by the block size, so zero must not get that far.
  if (x_.blksz == 0) {
    schedule_data(Step::FailSilent, t0 + data_timeout_ns());
    return;
  }
  // A programmed write has nothing to send until the driver fills the buffer; buffer_write_byte()
  // then calls plan().
  if (!x_.dma && x_.write) schedule_data(Step::PioReady, t0);
  else plan(t0);
}

// Sets the end times of the next run of good blocks and schedules one event for the last of them,
// or an error step if the first block fails. No data is copied here.
void SdHost::plan(ns_t t0) {
  if (x_.total && x_.done >= x_.total) {
    begin_finish(t0);
    return;
  }
  SdCard* c = cur();
  uint32_t left = x_.total ? x_.total - x_.done : 0xFFFFFFFFu;
  unsigned limit = static_cast<unsigned>(std::min<uint32_t>(left, 1u << 16));
  x_.seg_at_boundary = false;
  if (!x_.dma) {
    // The buffer holds one block, so programmed transfers go block by block.
    limit = 1;
  } else {
    // With a 4 KiB boundary, 512-byte blocks and a pointer 0x200 past a boundary, 3584 bytes are
    // left, so the segment is 7 blocks. The division rounds up, so a block that straddles the
    // boundary is finished before the pause.
    uint32_t to_boundary = x_.boundary - x_.ptr % x_.boundary;
    unsigned bb = (to_boundary + x_.blksz - 1) / x_.blksz;
    if (bb <= limit) {
      limit = bb;
      x_.seg_at_boundary = true;
    }
    uint64_t p = x_.ptr;
    uint64_t fit = p >= DRAM_PHYS_BASE && p - DRAM_PHYS_BASE < DRAM_SIZE
                       ? (uint64_t{DRAM_PHYS_BASE} + DRAM_SIZE - p) / x_.blksz
                       : 0;
    if (fit == 0) {
      board_log("sd host: DMA to 0x%08" PRIx32 ", outside DRAM: refused", x_.ptr);
      x_.times.clear();
      schedule_data(Step::DmaFault, t0);
      return;
    }
    // The whole blocks that still fit in DRAM are moved first; the next plan() then finds no room
    // and raises the DMA error.
    if (fit < limit) {
      limit = static_cast<unsigned>(fit);
      x_.seg_at_boundary = false;
    }
  }
  // With no card or no clock the defaults stand: no good blocks and a silent line, which ends in a
  // time-out.
  SdBlock next = SdBlock::Silent;
  unsigned clean = 0;
  uint64_t clk = card_clock_hz();
  if (c && clk) {
    c->set_bus(clk, bus_width(), lines());
    clean = c->probe(x_.write, x_.blksz, limit, &next);
    x_.card_phase = c->phase_id();
  }
  ns_t bus = block_bus_ns(x_.blksz, x_.write);
  ns_t t = t0;
  // The access time is charged once, before the first block of a read, and not again when the
  // transfer is planned anew.
  if (x_.first && !x_.write && c) t += c->access_ns();
  x_.first = false;
  x_.times.clear();
  x_.seg_done = 0;
  for (unsigned k = 0; k < clean; ++k) {
    // Bus and medium work at the same time, so the slower one sets the pace: 21 and 30
    // microseconds give 30.
    t += std::max(bus, c->media_ns(x_.write, k));
    x_.times.push_back(t);
  }
  if (clean) {
    // A bad block cut the segment short of the boundary, so there must be no pause; the next
    // plan() meets the bad block first.
    if (clean < limit) x_.seg_at_boundary = false;
    schedule_data(Step::Segment, t);
  } else if (next == SdBlock::Crc) {
    schedule_data(Step::FailCrc, t + std::max(bus, c ? c->media_ns(x_.write, 0) : 0));
  } else {
    schedule_data(Step::FailSilent, t0 + data_timeout_ns());
  }
}

// With end times 100, 200 and 300, a call at 250 moves two blocks. Progress is kept in done,
// seg_done and ptr, so a second call at the same time finds nothing to do.
void SdHost::commit_to(ns_t now) {
  if (!x_.active) return;
  unsigned n = 0;
  while (x_.seg_done + n < x_.times.size() && x_.times[x_.seg_done + n] <= now) ++n;
  if (n == 0) return;
  SdCard* c = cur();
  if (!c) return;
  if (x_.dma) {
    // One pointer serves the whole run, because plan() limits a segment to blocks that lie inside
    // DRAM.
    auto* p = static_cast<uint8_t*>(dram_ptr(x_.ptr));
    if (x_.write) c->write_blocks(p, x_.blksz, n);
    else c->read_blocks(p, x_.blksz, n);
    x_.ptr += n * x_.blksz;
  } else if (x_.write) {
    c->write_blocks(x_.pio.data(), x_.blksz, 1);
  } else {
    x_.pio.assign(x_.blksz, 0);
    c->read_blocks(x_.pio.data(), x_.blksz, 1);
    x_.pio_pos = 0;
  }
  x_.done += n;
  x_.seg_done += n;
  // The block count register counts down only for a multi-block transfer with counting enabled,
  // and it stops at zero.
  if ((xfer_mode_ & 0x22) == 0x22) blkcnt_ = static_cast<uint16_t>(blkcnt_ > n ? blkcnt_ - n : 0);
}

void SdHost::after_segment(ns_t now) {
  bool all = x_.total && x_.done >= x_.total;
  if (!x_.dma) {
    // Even the last block of a read waits here for the driver; buffer_read_byte() finishes the
    // transfer once it is emptied.
    if (!x_.write) {
      x_.pio_read_ready = true;
      raise(INT_BUFFER_READ);
    } else if (all) {
      begin_finish(now);
    } else {
      x_.pio.assign(x_.blksz, 0);
      x_.pio_pos = 0;
      x_.pio_write_ready = true;
      raise(INT_BUFFER_WRITE);
    }
    return;
  }
  // Tested before the boundary, so a transfer that ends exactly on one finishes instead of
  // pausing.
  if (all) {
    begin_finish(now);
  } else if (x_.seg_at_boundary) {
    // Nothing is scheduled from here on; the transfer waits until the driver writes the top byte
    // of the DMA address.
    x_.paused = true;
    raise(INT_DMA);
  } else {
    plan(now);
  }
}

// An automatic CMD12 goes to the card now, but its answer and errors stay in x_ until the Finish
// step. Its busy time delays that step.
void SdHost::begin_finish(ns_t now) {
  ns_t t = now;
  SdCard* c = cur();
  x_.acmd12_err = 0;
  if (x_.auto12) {
    uint64_t clk = card_clock_hz();
    SdCard::Response r;
    if (c && clk) {
      c->set_bus(clk, bus_width(), lines());
      r = c->command(12, 0);
    }
    ++n_commands_;
    bool answered = r.kind != SdCard::Response::None;
    record(12, 0, answered, true);
    last_app_ = false;
    if (!answered) {
      x_.acmd12_err = ACMD12_TIMEOUT;
      t += bits_ns(CMD_BITS + NO_RESPONSE_BITS);
    } else {
      t += bits_ns(CMD_BITS + NCR_BITS + 48) + c->cmd_ns();
      if (r.kind != SdCard::Response::Short || !r.end_bit_ok) x_.acmd12_err |= ACMD12_END_BIT;
      if (!r.crc_ok) x_.acmd12_err |= ACMD12_CRC;
      if (r.index != 12) x_.acmd12_err |= ACMD12_INDEX;
      x_.acmd12_resp = r.payload;
      x_.acmd12_answered = true;
      t += r.busy_ns;
    }
  } else if (c) {
    t += c->tail_ns();
  }
  schedule_data(Step::Finish, t);
}

void SdHost::on_data() {
  Step s = step_;
  // Cleared before the handlers run, because they may schedule the next step.
  step_ = Step::None;
  ns_t now = sched().now();
  SdCard* c = cur();
  switch (s) {
    case Step::Segment:
      commit_to(now);
      after_segment(now);
      break;
    case Step::FailCrc:
      if (c) c->fail_block(x_.write, SdBlock::Crc);
      data_error(ERR_DATA_CRC);
      break;
    case Step::FailSilent:
      if (c) c->fail_block(x_.write, SdBlock::Silent);
      data_error(ERR_DATA_TIMEOUT);
      break;
    case Step::PioReady:
      x_.pio.assign(x_.blksz, 0);
      x_.pio_pos = 0;
      x_.pio_write_ready = true;
      raise(INT_BUFFER_WRITE);
      break;
    case Step::Finish:
      // The answer to the automatic CMD12 goes into the last register, so the response of the data
      // command stays readable in the first.
      if (x_.acmd12_answered) resp_[3] = x_.acmd12_resp;
      x_.active = false;
      dat_busy_ = false;
      if (x_.acmd12_err) {
        acmd12_ = x_.acmd12_err;
        raise_err(ERR_ACMD12);
      }
      // Raised even when the automatic CMD12 failed, since the blocks themselves were moved.
      raise(INT_XFER_COMPLETE);
      break;
    case Step::DmaFault:
      // The card sends its block all the same (and a writing card waits for data).
      if (c) c->fail_block(x_.write, x_.write ? SdBlock::Silent : SdBlock::Crc);
      data_error(ERR_DMA);
      break;
    case Step::None: break;
  }
}

// Ends the transfer with the error bit alone; transfer complete is not raised. It runs from
// on_data(), so no data event is pending.
void SdHost::data_error(uint16_t err) {
  x_.active = false;
  x_.pio_read_ready = x_.pio_write_ready = false;
  x_.times.clear();
  dat_busy_ = false;
  raise_err(err);
}

void SdHost::abort_data() {
  // Must come before x_ is cleared, which would forget the blocks already finished.
  commit_to(sched().now());
  sched().cancel(&ev_data_);
  step_ = Step::None;
  x_ = Xfer{};
  dat_busy_ = false;
}

void SdHost::before_card_change() { commit_to(sched().now()); }

void SdHost::after_card_change() {
  if (!x_.active) return;
  // These three steps rest on what the card was expected to do. A pause, a wait for the driver, a
  // finish or a DMA fault keeps its course.
  if (step_ != Step::Segment && step_ != Step::FailCrc && step_ != Step::FailSilent) return;
  ns_t now = sched().now();
  sched().cancel(&ev_data_);
  // The commit just before may have moved the whole segment at the very moment its event was due.
  // The transfer then goes on as if the event had fired, rather than planning past a boundary
  // pause.
  bool segment_done = step_ == Step::Segment && x_.seg_done == x_.times.size();
  step_ = Step::None;
  if (segment_done) after_segment(now);
  else plan(now);
}

uint8_t SdHost::buffer_read_byte() {
  // Reads without a ready block give zero and do not move the position.
  if (!x_.pio_read_ready) return 0;
  uint8_t b = x_.pio_pos < x_.pio.size() ? x_.pio[x_.pio_pos] : 0;
  if (++x_.pio_pos >= x_.blksz) {
    x_.pio_read_ready = false;
    ns_t now = sched().now();
    if (x_.total && x_.done >= x_.total) begin_finish(now);
    else plan(now);
  }
  return b;
}

void SdHost::buffer_write_byte(uint8_t b) {
  // Bytes written while no block is wanted are dropped. The byte that fills the block starts its
  // transfer to the card.
  if (!x_.pio_write_ready) return;
  if (x_.pio_pos < x_.pio.size()) x_.pio[x_.pio_pos] = b;
  if (++x_.pio_pos >= x_.blksz) {
    x_.pio_write_ready = false;
    plan(sched().now());
  }
}

// ---- scenario events ----

namespace {

// Takes a number and at most one unit letter, in powers of 1024: "8M" is 8388608. Other text after
// the number is refused.
bool parse_size(const std::string& s, uint64_t* out) {
  char* end = nullptr;
  // Decimal, as the run command's card sizes: "010G" is ten gibibytes.
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (end == s.c_str()) return false;
  std::string unit(end);
  uint64_t m = 1;
  if (unit == "K" || unit == "k") m = 1ull << 10;
  else if (unit == "M" || unit == "m") m = 1ull << 20;
  else if (unit == "G" || unit == "g") m = 1ull << 30;
  else if (unit == "T" || unit == "t") m = 1ull << 40;
  else if (!unit.empty()) return false;
  *out = v * m;
  return true;
}

bool parse_slot(const std::string& s, unsigned* slot) {
  if (s == "0" || s == "1") {
    *slot = static_cast<unsigned>(s[0] - '0');
    return true;
  }
  return false;
}

// An "sd-insert" line's slot and card; an empty string or why the line is wrong. The load-time
// check and the event share it, so a line that passes the check also fires.
std::string parse_insert(const std::string& args, unsigned* slot, SdCardConfig* cfg) {
  std::istringstream in(args);
  std::string slot_text, image, opt;
  if (!(in >> slot_text >> image) || !parse_slot(slot_text, slot))
    return "expected '<slot> <image> [options]', got '" + args + "'";
  cfg->image = image;
  while (in >> opt) {
    auto eq = opt.find('=');
    // An option without "=" gets an empty value, which makes a bare "wp" mean protected.
    std::string key = opt.substr(0, eq), val = eq == std::string::npos ? "" : opt.substr(eq + 1);
    bool ok = true;
    if (key == "type") ok = sd_kind_from_name(val, &cfg->kind);
    else if (key == "size") ok = parse_size(val, &cfg->size);
    else if (key == "speed") ok = sd_speed_profile(val, &cfg->speed);
    else if (key == "wp") {
      ok = val.empty() || val == "0" || val == "1";
      cfg->wp_switch = val.empty() || val == "1";
    } else if (key == "hs") {
      ok = val == "0" || val == "1";
      cfg->high_speed = val == "1" ? 1 : 0;
    } else if (key == "serial") {
      char* end = nullptr;
      // Base 0 also accepts hexadecimal with 0x; the test below demands that the whole value was
      // used.
      cfg->serial = static_cast<uint32_t>(std::strtoul(val.c_str(), &end, 0));
      ok = !val.empty() && end && *end == 0;
    } else {
      ok = false;
    }
    if (!ok) return "bad option '" + opt + "'";
  }
  return {};
}

// Returns an empty string on success and otherwise the reason, as the other event and the checks
// do.
std::string sd_insert_event(Board& board, const std::string& args) {
  unsigned slot = 0;
  SdCardConfig cfg;
  if (std::string why = parse_insert(args, &slot, &cfg); !why.empty()) return why;
  // An SDIO card uses no image, but the line must still have a word in that place for the parser.
  if (cfg.kind == SdCardKind::Sdio) cfg.image.clear();
  std::string err;
  auto card = SdCard::open(cfg, &err);
  if (!card) return err;
  if (!board.sd.insert(slot, card)) return "slot " + std::to_string(slot) + " already holds a card";
  return {};
}

std::string sd_remove_event(Board& board, const std::string& args) {
  std::istringstream in(args);
  std::string slot_text;
  unsigned slot = 0;
  if (!(in >> slot_text) || !parse_slot(slot_text, &slot))
    return "expected '<slot>', got '" + args + "'";
  // An empty slot stays as the event leaves it: empty.
  board.sd.eject(slot);
  return {};
}

}  // namespace

void sd_register_scenario_events() {
  // Each SdHost constructor calls this; the static initialiser makes the registration run once per
  // process.
  static const bool done = [] {
    Scenario::register_event("sd-insert", sd_insert_event);
    Scenario::register_event("sd-remove", sd_remove_event);
    Scenario::register_check("sd-remove", [](const std::string& args) -> std::string {
      std::istringstream in(args);
      std::string slot_text, extra;
      unsigned slot = 0;
      // Stricter than the event itself: a word after the slot is refused at load time.
      if (!(in >> slot_text) || !parse_slot(slot_text, &slot) || (in >> extra))
        return "expected '<slot>', got '" + args + "'";
      return {};
    });
    Scenario::register_check("sd-insert", [](const std::string& args) -> std::string {
      unsigned slot = 0;
      SdCardConfig cfg;
      return parse_insert(args, &slot, &cfg);
    });
    return true;
  }();
  (void)done;
}

}  // namespace sim
