// The CEC line of the HDMI cable and the controller of the HDMI block (0x6000B500) that drives it.
//
// The controller: +0x500 control (bit 31 enable, bit 30 start transmit, clearing itself when the
// frame is taken, bits 26..29 transmit length - 1, bits 22..25 received length - 1 and bit 21 a
// received frame waits in the receive words, both read only, bit 20 written 1 gives the receive
// words back and loads the next frame kept), +0x504 status (bit 0 the line is free), +0x518..+0x524
// transmit and +0x528..+0x534 receive words (first byte in bits 31..24 of the first word),
// +0x538 own logical address (0xF at reset: no address). The block's interrupt status +0x004
// gets bit 0x8 for a received frame, 0x20 for a transmission done and 0x10 with it when nobody
// acknowledged a directed frame; interrupt 26 is high while bit 0x8 is set and +0x00C bit 0x4
// enables it. The controller takes every frame on the line into its receive words (up to 16
// bytes; a longer frame overflows them and is lost) and acknowledges its own address.
//
// The line: a frame takes its start bit (4.5 ms) and ten 2.4 ms bit periods a byte, in virtual
// time; the next frame starts after five bit periods of free line. Frames waiting for the line
// when it frees arbitrate: the lowest header wins, the others wait for the next free line.
// Directed frames and polls are acknowledged by whoever holds the destination: the TV (address
// 0, while the monitor is on the cable), the devices a scenario put behind it, the recorder's
// own controller. Every frame on the line is logged as a [board] line.
//
// The TV peer sends what the scenario gives it ("cec 01 8F") and asks a device that reports its
// physical address for its OSD name.
#pragma once
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "arch/memmap.h"
#include "sim/sched.h"

namespace sim {

class Intc;

class CecLine {
 public:
  enum : uint32_t {
    INT_STATUS = 0x004,
    INT_ENABLE = 0x00C,
    CTRL = 0x500,
    LINE = 0x504,
    TX = 0x518,
    RX = 0x528,
    LOGADDR = 0x538,
  };
  enum : uint32_t {
    ST_RX = 0x8,
    ST_TX_ERROR = 0x10,
    ST_TX_DONE = 0x20,
    IE_CEC = 0x4,
    CTRL_ENABLE = 1u << 31,
    CTRL_START = 1u << 30,
    CTRL_RX_FULL = 1u << 21,
    CTRL_RX_TAKEN = 1u << 20,
  };
  static constexpr unsigned IRQ = HDMI_CEC_IRQ;
  static constexpr ns_t START_BIT = 4500 * NS_PER_US, BIT = 2400 * NS_PER_US, FREE = 5 * BIT;
  static constexpr unsigned FRAME_MAX = 16, FRAME_LINE_MAX = 20;

  explicit CecLine(uint32_t* regs);
  ~CecLine();
  CecLine(const CecLine&) = delete;
  CecLine& operator=(const CecLine&) = delete;
  void attach(Intc* intc) { intc_ = intc; }
  void reset();
  // Register side: the status word, and what a write to the control word or the interrupt words
  // does once stored.
  uint32_t line_status() const;
  void control_written(uint32_t value);
  void irq_words_written() { update_irq(); }

  // The cable: the TV is on the line while the monitor is plugged in.
  void connect(bool on);
  bool connected() const { return connected_; }
  // A frame the TV sends: "" or why it cannot.
  std::string tv_send(std::vector<uint8_t> frame);
  // Another device on the line holding a logical address.
  void add_device(uint8_t address) { devices_.insert(address); }

  // Every frame the TV saw on the line.
  struct Seen {
    ns_t at;
    std::vector<uint8_t> bytes;
    bool acked;  // a directed frame someone acknowledged (broadcasts count as acknowledged)
    bool from_recorder;
  };
  const std::vector<Seen>& seen() const { return seen_; }
  void clear_seen() { seen_.clear(); }
  // A frame as the [board] line gives it: "cec: 10 47 51 6f ... (acked)".
  static std::string describe(const Seen& s);

 private:
  struct Frame {
    std::vector<uint8_t> bytes;
    bool from_recorder;
  };
  static void fire_start(Event* e);
  static void fire_end(Event* e);
  void schedule_start();
  void start_next();
  void end_frame();
  bool acknowledged(const Frame& f) const;
  void receive(const std::vector<uint8_t>& bytes);
  void load_rx();
  void tv_hears(const Frame& f);
  void update_irq();
  uint32_t& reg(uint32_t off) { return regs_[off / 4]; }
  uint32_t reg(uint32_t off) const { return regs_[off / 4]; }

  uint32_t* regs_;
  Intc* intc_ = nullptr;
  Event start_ev_, end_ev_;
  std::deque<Frame> waiting_;
  Frame on_line_;
  bool busy_ = false;
  ns_t free_at_ = 0;
  std::deque<std::vector<uint8_t>> rx_kept_;
  bool rx_full_ = false;
  unsigned rx_len_ = 0;
  bool connected_ = false;
  std::set<uint8_t> devices_;
  std::vector<Seen> seen_;
};

}  // namespace sim
