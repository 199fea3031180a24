/*
 * Simulates a CEC line shared by the recorder's controller and a TV with other devices behind it.
 * Both sides queue frames in waiting_; once the line is free the lowest header wins it, and when
 * the frame's time is over its acknowledgement is settled, it is delivered and the next start is
 * scheduled. Frames from the TV side pass through rx_kept_ into one set of receive words, which
 * the firmware must release before the next is loaded.
 */
#include "sim/cec.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "arch/memmap.h"
#include "sim/board.h"
#include "sim/intc.h"
#include "sim/log.h"
#include "sim/scenario.h"

namespace sim {

namespace {

constexpr uint8_t GIVE_OSD_NAME = 0x46, REPORT_PHYS_ADDR = 0x84, TV = 0;

// "01 8F" (or "018F"): one to FRAME_LINE_MAX bytes in hex.
std::string parse_frame(const std::string& args, std::vector<uint8_t>* out) {
  std::string digits;
  for (char c : args)
    if (c != ' ' && c != '\t') digits += c;
  if (digits.empty() || digits.size() % 2 != 0 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
      digits.size() / 2 > CecLine::FRAME_LINE_MAX)
    return "expected 1 to " + std::to_string(CecLine::FRAME_LINE_MAX) + " hex bytes, got '" + args +
           "'";
  out->clear();
  // The checks above leave only pairs of hex digits, so stoul cannot throw.
  for (size_t i = 0; i < digits.size(); i += 2)
    out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return {};
}

// A logical address 0 to 14 (15 is the broadcast address, nobody's own).
std::string parse_address(const std::string& args, uint8_t* out) {
  char* end = nullptr;
  const unsigned long a = std::strtoul(args.c_str(), &end, 0);
  // A negative number wraps to a huge unsigned one, so "-1" is refused by the upper limit too.
  if (args.empty() || *end != '\0' || a > 14)
    return "expected a logical address 0 to 14, got '" + args + "'";
  *out = static_cast<uint8_t>(a);
  return {};
}

const bool registered = [] {
  // "cec <hex bytes>": the TV sends a frame (header first).
  Scenario::register_event("cec", [](Board& b, const std::string& args) -> std::string {
    std::vector<uint8_t> f;
    if (std::string why = parse_frame(args, &f); !why.empty()) return why;
    return b.hdmi.cec.tv_send(std::move(f));
  });
  Scenario::register_check("cec", [](const std::string& args) {
    std::vector<uint8_t> f;
    return parse_frame(args, &f);
  });
  // "cec-device <address>": another device behind the TV takes that logical address.
  Scenario::register_event("cec-device", [](Board& b, const std::string& args) -> std::string {
    uint8_t a = 0;
    if (std::string why = parse_address(args, &a); !why.empty()) return why;
    b.hdmi.cec.add_device(a);
    return {};
  });
  Scenario::register_check("cec-device", [](const std::string& args) {
    uint8_t a = 0;
    return parse_address(args, &a);
  });
  return true;
}();

}  // namespace

// The events point back at this object, so it must stay at its address while they are scheduled;
// the destructor cancels them for the same reason.
CecLine::CecLine(uint32_t* regs) : regs_(regs) {
  start_ev_.fire = fire_start;
  start_ev_.owner = this;
  end_ev_.fire = fire_end;
  end_ev_.owner = this;
}

CecLine::~CecLine() {
  sched().cancel(&start_ev_);
  sched().cancel(&end_ev_);
}

void CecLine::reset() {
  sched().cancel(&start_ev_);
  sched().cancel(&end_ev_);
  waiting_.clear();
  busy_ = false;
  free_at_ = 0;
  rx_kept_.clear();
  rx_full_ = false;
  rx_len_ = 0;
  // 15 means no address of its own: acknowledged() treats that destination as broadcast before it
  // compares addresses. The connection and the known devices outlast the reset.
  reg(LOGADDR) = 0xF;
  update_irq();
}

uint32_t CecLine::line_status() const {
  return !busy_ && waiting_.empty() && sched().now() >= free_at_ ? 1u : 0u;
}

void CecLine::control_written(uint32_t value) {
  uint32_t& c = reg(CTRL);
  // Served before the control word is rebuilt below, so that a kept frame loaded here shows its
  // full bit and length there.
  if ((value & CTRL_RX_TAKEN) && rx_full_) {
    rx_full_ = false;
    load_rx();
  }
  if ((value & CTRL_START) && (value & CTRL_ENABLE)) {
    // The field holds the length less one, so 0 sends one byte and 15 sends sixteen. Bytes are
    // packed from the top of a word down: byte 5 lies in bits 23..16 of the second transmit word.
    const unsigned len = ((value >> 26) & 0xF) + 1;
    Frame f{{}, true};
    for (unsigned i = 0; i < len; ++i)
      f.bytes.push_back(static_cast<uint8_t>(reg(TX + 4 * (i / 4)) >> (24 - 8 * (i % 4))));
    waiting_.push_back(std::move(f));
    schedule_start();
  }
  // The start bit is taken, the receive side is the controller's own.
  c = (value & ~(CTRL_START | CTRL_RX_TAKEN | CTRL_RX_FULL | (0xFu << 22))) |
      (rx_full_ ? CTRL_RX_FULL | (rx_len_ - 1) << 22 : 0);
}

void CecLine::connect(bool on) {
  if (on == connected_) return;
  connected_ = on;
  // Devices are reached through the TV, so they go with the cable; frames already waiting stay
  // queued.
  if (!on) devices_.clear();
}

std::string CecLine::tv_send(std::vector<uint8_t> frame) {
  if (!connected_) return "no TV on the HDMI cable";
  if (frame.empty() || frame.size() > FRAME_LINE_MAX) return "a frame is 1 to 20 bytes";
  waiting_.push_back({std::move(frame), false});
  schedule_start();
  return {};
}

void CecLine::fire_start(Event* e) { static_cast<CecLine*>(e->owner)->start_next(); }
void CecLine::fire_end(Event* e) { static_cast<CecLine*>(e->owner)->end_frame(); }

void CecLine::schedule_start() {
  // These tests let callers ask after every change to the queue without starting a frame twice. A
  // frame on the line needs no event here, since end_frame() asks again.
  if (busy_ || waiting_.empty() || start_ev_.scheduled()) return;
  sched().schedule_at(&start_ev_, std::max(sched().now(), free_at_));
}

void CecLine::start_next() {
  if (busy_ || waiting_.empty()) return;
  // Arbitration: every sender waiting drives its header; a 0 bit wins the line.
  auto win = std::min_element(waiting_.begin(), waiting_.end(), [](const Frame& a, const Frame& b) {
    // Only the header byte counts: 0x04 beats 0x40. Among equal headers min_element returns the
    // first, so those keep their queue order.
    return a.bytes[0] < b.bytes[0];
  });
  // Frames of one sender queue behind each other; only another sender's lose the arbitration.
  for (const Frame& f : waiting_)
    if (f.from_recorder != win->from_recorder)
      board_log("cec: header %02x lost the arbitration to %02x", f.bytes[0], win->bytes[0]);
  // Moved out before the erase, which ends the life of what win points to; end_frame() takes the
  // frame from on_line_.
  on_line_ = std::move(*win);
  waiting_.erase(win);
  busy_ = true;
  // A byte takes ten bit times: eight data bits, end-of-message and acknowledge. A two-byte frame
  // lasts the start bit plus 20 bits.
  const ns_t took = START_BIT + static_cast<ns_t>(on_line_.bytes.size()) * 10 * BIT;
  sched().schedule_in(&end_ev_, took);
}

bool CecLine::acknowledged(const Frame& f) const {
  const uint8_t dest = f.bytes[0] & 0xF;
  if (dest == 0xF) return true;
  if (connected_ && (dest == TV || devices_.count(dest))) return true;
  // The controller answers only for frames it did not send. A poll of its own address thus fails
  // unless another device holds it, which tells the firmware the address is free.
  const bool mine = (reg(CTRL) & CTRL_ENABLE) && (reg(LOGADDR) & 0xF) == dest;
  return mine && !f.from_recorder && f.bytes.size() <= FRAME_MAX;
}

void CecLine::end_frame() {
  Frame f = std::move(on_line_);
  // The line is released before anything below can queue an answer, so a start scheduled from
  // tv_hears() already respects the free time.
  busy_ = false;
  free_at_ = sched().now() + FREE;
  // With the cable out the recorder's controller is alone on its line: nobody acknowledges.
  const bool acked = acknowledged(f);
  if (f.from_recorder) {
    reg(INT_STATUS) |= acked ? uint32_t{ST_TX_DONE} : uint32_t{ST_TX_DONE | ST_TX_ERROR};
  } else {
    receive(f.bytes);
  }
  if (connected_) tv_hears(f);
  update_irq();
  schedule_start();
}

// The destination is not looked at: an enabled controller takes frames for other addresses too,
// and only the acknowledgement depends on its own.
void CecLine::receive(const std::vector<uint8_t>& bytes) {
  if (!(reg(CTRL) & CTRL_ENABLE)) return;
  if (bytes.size() > FRAME_MAX) {
    board_log("cec: a %zu-byte frame overflows the controller's receive words", bytes.size());
    return;
  }
  rx_kept_.push_back(bytes);
  load_rx();
}

void CecLine::load_rx() {
  // A frame the firmware has not yet taken is never overwritten; later ones wait in rx_kept_ until
  // control_written() sees the taken bit.
  if (rx_full_ || rx_kept_.empty()) return;
  const std::vector<uint8_t> f = std::move(rx_kept_.front());
  rx_kept_.pop_front();
  uint32_t w[4] = {};
  // The bytes 01 8F load as 0x018F0000 with a length field of 1. receive() has already dropped
  // frames longer than FRAME_MAX.
  for (size_t i = 0; i < f.size(); ++i) w[i / 4] |= uint32_t{f[i]} << (24 - 8 * (i % 4));
  for (unsigned i = 0; i < 4; ++i) reg(RX + 4 * i) = w[i];
  rx_full_ = true;
  rx_len_ = static_cast<unsigned>(f.size());
  reg(CTRL) = (reg(CTRL) & ~(0xFu << 22)) | CTRL_RX_FULL | (rx_len_ - 1) << 22;
  reg(INT_STATUS) |= ST_RX;
  update_irq();
}

void CecLine::tv_hears(const Frame& f) {
  seen_.push_back({sched().now(), f.bytes, acknowledged(f), f.from_recorder});
  board_log("%s", describe(seen_.back()).c_str());
  // The sender is the header's high half: a report that begins 4F 84 is answered with 04 46.
  const uint8_t from = f.bytes[0] >> 4;
  // A device that tells the TV where it sits is asked for its name.
  if (f.bytes.size() >= 2 && f.bytes[1] == REPORT_PHYS_ADDR && from != TV && from != 0xF)
    tv_send({static_cast<uint8_t>(TV << 4 | from), GIVE_OSD_NAME});
}

void CecLine::update_irq() {
  if (!intc_) return;
  // Only a received frame raises the line. The end of a transmission shows in the status word
  // alone, so it has to be polled.
  intc_->set_line(IRQ, (reg(INT_STATUS) & ST_RX) && (reg(INT_ENABLE) & IE_CEC));
}

std::string CecLine::describe(const Seen& s) {
  std::string t = "cec:";
  char b[4];
  for (uint8_t x : s.bytes) {
    std::snprintf(b, sizeof b, " %02x", x);
    t += b;
  }
  const bool poll = s.bytes.size() == 1;
  const bool broadcast = (s.bytes[0] & 0xF) == 0xF;
  t += broadcast ? " (broadcast)"
       : s.acked ? (poll ? " (poll acked)" : " (acked)")
                 : (poll ? " (poll not acked)" : " (not acked)");
  return t;
}

}  // namespace sim
