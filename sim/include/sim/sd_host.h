// The SD host controller at 0x60002000 (interrupt line 18, high level): one register set with
// the layout of the SD Host Controller standard (version 2.00), serving two card slots that
// share its bus. Which slot the bus reaches is chosen by the flash I/O controller's pin
// multiplexer (its register +0x080 bits 28-29 = 3 give the pins to the SD host, its register
// +0x000 bit 0 picks slot 1 over slot 0); that model tells this one through set_pin_mux().
// Until it does, the pins go to slot 0.
//
// Data move by SDMA straight to and from DRAM (with the SDMA buffer boundary interrupt) or by
// PIO through the buffer data port. Every command and data block takes simulated time: command
// and response bits at the card clock, data bits at the card clock and bus width, and what the
// card's speed profile charges (access time, media time per block, programming busy); the
// completion interrupts arrive when that time has passed.
//
// Where this controller differs from the standard (the drivers rely on it):
// - Present-state bit 19 (write-protect pin) is set when the card's write-protect tab is on.
// - Bus power goes off only when a write leaves the voltage field of the power-control
//   register 0: a write of a voltage without the bus-power bit changes the voltage and keeps
//   the power as it was. A 16-bit write at 0x28 (host control) does not write the
//   power-control register at all. The software reset of everything keeps power control.
// - A command that ends with an error (time-out, CRC, end bit, index) raises command complete
//   together with its error bits.
// - Host-control bit 3 selects the 8-bit bus (bit 1 the 4-bit bus); there is no DMA select.
// - The SDMA address register reads back what was last written; the controller's running
//   pointer is its own. At a boundary stop the transfer goes on from the next address written.
// - The card-detect and write-protect pins of the controller (present-state bits 16 to 19,
//   card insertion and removal interrupts) are wired to slot 0's socket. Slot 1 has no pins.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/sched.h"
#include "sim/sd_card.h"

namespace sim {

class Intc;

class SdHost : public Model {
 public:
  static constexpr uint32_t BASE = SDQOV_BASE;
  static constexpr unsigned LINE = SDQOV_IRQ;
  static constexpr unsigned SLOTS = 2;

  enum : uint32_t {
    SDMA_ADDRESS = 0x00, BLOCK_SIZE = 0x04, BLOCK_COUNT = 0x06, ARGUMENT = 0x08,
    TRANSFER_MODE = 0x0C, COMMAND = 0x0E, RESPONSE = 0x10, BUFFER_DATA = 0x20,
    PRESENT_STATE = 0x24, HOST_CONTROL = 0x28, POWER_CONTROL = 0x29, BLOCK_GAP = 0x2A,
    WAKEUP = 0x2B, CLOCK_CONTROL = 0x2C, TIMEOUT_CONTROL = 0x2E, SOFTWARE_RESET = 0x2F,
    NORMAL_STATUS = 0x30, ERROR_STATUS = 0x32, NORMAL_STATUS_ENABLE = 0x34,
    ERROR_STATUS_ENABLE = 0x36, NORMAL_SIGNAL_ENABLE = 0x38, ERROR_SIGNAL_ENABLE = 0x3A,
    ACMD12_ERROR = 0x3C, CAPABILITIES = 0x40, CAPABILITIES_HI = 0x44, MAX_CURRENT = 0x48,
    FORCE_ACMD12 = 0x50, FORCE_ERROR = 0x52, ADMA_ERROR = 0x54, ADMA_ADDRESS = 0x58,
    SLOT_INTERRUPT = 0xFC, HOST_VERSION = 0xFE,
  };
  // Normal interrupt status.
  enum : uint16_t {
    INT_CMD_COMPLETE = 1u << 0, INT_XFER_COMPLETE = 1u << 1, INT_BLOCK_GAP = 1u << 2,
    INT_DMA = 1u << 3, INT_BUFFER_WRITE = 1u << 4, INT_BUFFER_READ = 1u << 5,
    INT_CARD_INSERT = 1u << 6, INT_CARD_REMOVE = 1u << 7, INT_CARD = 1u << 8,
    INT_ERROR = 1u << 15,
  };
  // Error interrupt status.
  enum : uint16_t {
    ERR_CMD_TIMEOUT = 1u << 0, ERR_CMD_CRC = 1u << 1, ERR_CMD_END_BIT = 1u << 2,
    ERR_CMD_INDEX = 1u << 3, ERR_DATA_TIMEOUT = 1u << 4, ERR_DATA_CRC = 1u << 5,
    ERR_DATA_END_BIT = 1u << 6, ERR_CURRENT = 1u << 7, ERR_ACMD12 = 1u << 8,
    ERR_DMA = 1u << 9,
  };
  // Auto CMD12 error status.
  enum : uint16_t {
    ACMD12_NOT_EXECUTED = 1u << 0, ACMD12_TIMEOUT = 1u << 1, ACMD12_CRC = 1u << 2,
    ACMD12_END_BIT = 1u << 3, ACMD12_INDEX = 1u << 4,
  };
  // Present state.
  enum : uint32_t {
    PS_CMD_INHIBIT = 1u << 0, PS_DAT_INHIBIT = 1u << 1, PS_DAT_ACTIVE = 1u << 2,
    PS_WRITE_ACTIVE = 1u << 8, PS_READ_ACTIVE = 1u << 9, PS_BUFFER_WRITE = 1u << 10,
    PS_BUFFER_READ = 1u << 11, PS_CARD_INSERTED = 1u << 16, PS_CARD_STABLE = 1u << 17,
    PS_CARD_DETECT_PIN = 1u << 18, PS_WRITE_PROTECT = 1u << 19, PS_DAT0 = 1u << 20,
    PS_CMD_LINE = 1u << 24,
  };

  explicit SdHost(Intc& intc);
  ~SdHost() override;
  const char* name() const override { return "sd"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;
  // Board power-on: registers in their reset state, the bus unpowered, every card unpowered
  // (a card that lost power works again). Cards stay in their slots.
  void reset() override;
  // Board power-off: what the running transfer completed by now stays, the rest is lost.
  void power_down();

  // ---- the board around the controller ----
  // A card goes into slot 0 (drive D:) or 1 (drive L:); false when the slot is taken.
  bool insert(unsigned slot, std::shared_ptr<SdCard> card);
  // The card comes out (null when the slot is empty). A transfer with it ends in a data
  // time-out; the blocks it completed stay written.
  std::shared_ptr<SdCard> eject(unsigned slot);
  SdCard* card(unsigned slot) const { return slot < SLOTS ? cards_[slot].get() : nullptr; }
  // Called with (slot, present) after every insertion and removal: the hook for the GPIO
  // model's card-detect pin of slot 0 (GPIO 67, low while a card is in).
  using DetectListener = std::function<void(unsigned slot, bool present)>;
  void add_detect_listener(DetectListener l) { listeners_.push_back(std::move(l)); }

  // The flash I/O controller's pin multiplexer: its registers +0x000 and +0x080.
  void set_pin_mux(uint32_t flash_ctrl000, uint32_t flash_ctrl080);
  void route(bool to_sd, unsigned slot);
  bool routed_to_sd() const { return to_sd_; }
  unsigned routed_slot() const { return slot_; }

  // The controller's base clock (from the clock controller; 48 MHz by default).
  void set_base_clock_hz(uint64_t hz);
  uint64_t base_clock_hz() const { return base_hz_; }
  // The clock on the card bus now (0 while the card clock is off).
  uint64_t card_clock_hz() const;
  unsigned bus_width() const;
  bool bus_powered() const { return bus_power_; }
  // Data lines wired to a slot's socket (4 for SD sockets, the default; 8 for an MMC socket).
  void set_wired_lines(unsigned slot, unsigned lines);

  // ---- observation (tests) ----
  struct TraceEntry {
    ns_t at;           // when the command was written (or the automatic CMD12 sent)
    uint8_t slot;
    uint8_t index;
    bool app;          // an application command (the one after an answered CMD55)
    bool automatic;    // the controller's automatic CMD12
    uint32_t arg;
    bool answered;
    bool data;         // with a data phase
    bool write;
    bool dma;
    uint16_t blocks;   // blocks the host asked for (0: until stopped)
    uint16_t block_size;
  };
  void set_trace(bool on) { trace_on_ = on; }
  const std::vector<TraceEntry>& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  uint64_t commands() const { return n_commands_; }
  // When the interrupt line last went high.
  ns_t last_irq_at() const { return last_irq_at_; }

 private:
  enum class Step : uint8_t { None, Segment, FailCrc, FailSilent, PioReady, Finish, DmaFault };
  struct Xfer {
    bool active = false;
    bool write = false, dma = false, auto12 = false, paused = false, first = true;
    uint32_t total = 0;  // 0: until stopped
    uint32_t done = 0;
    uint32_t blksz = 0;
    uint32_t ptr = 0;       // SDMA pointer
    uint32_t boundary = 4096;
    // The planned segment: completion time of each clean block.
    std::vector<ns_t> times;
    unsigned seg_done = 0;
    bool seg_at_boundary = false;
    uint32_t card_phase = 0;
    // PIO buffer.
    std::vector<uint8_t> pio;
    uint32_t pio_pos = 0;
    bool pio_read_ready = false, pio_write_ready = false;
    uint16_t acmd12_err = 0;
    bool acmd12_answered = false;
    uint32_t acmd12_resp = 0;
  };

  static void fire_cmd(Event* e);
  static void fire_data(Event* e);
  static void fire_busy(Event* e);
  SdCard* cur() const;
  unsigned lines() const { return lines_[slot_]; }
  uint64_t timing_clock() const;
  ns_t bits_ns(uint64_t bits) const;
  ns_t block_bus_ns(uint32_t len, bool write) const;
  ns_t data_timeout_ns() const;
  void issue_command();
  void on_cmd();
  void on_data();
  void on_busy();
  void start_data(ns_t t0);
  void plan(ns_t t0);
  void commit_to(ns_t now);
  void after_segment(ns_t now);
  void begin_finish(ns_t now);
  void data_error(uint16_t err);
  void abort_data();
  void before_card_change();
  void after_card_change();
  void schedule_data(Step s, ns_t at);
  void raise(uint16_t bits);
  void raise_err(uint16_t bits);
  void update_irq();
  uint16_t normal_status() const;
  uint32_t present_state() const;
  uint32_t reg32(uint32_t offset) const;
  void write_reg(uint32_t reg, unsigned width, uint32_t value, uint32_t byte_mask, unsigned access);
  void write_power(uint8_t v);
  void set_bus_power(bool on);
  unsigned voltage_mv() const;
  void software_reset(uint8_t v);
  void reset_registers();
  void cancel_events();
  void halt_activity();
  uint8_t buffer_read_byte();
  void buffer_write_byte(uint8_t b);
  void record(uint8_t index, uint32_t arg, bool answered, bool automatic);

  Intc& intc_;
  std::array<std::shared_ptr<SdCard>, SLOTS> cards_;
  std::array<unsigned, SLOTS> lines_{{4, 4}};
  std::vector<DetectListener> listeners_;
  bool to_sd_ = true;
  unsigned slot_ = 0;
  uint64_t base_hz_ = 48000000;

  // Registers.
  uint32_t sdma_ = 0, arg_ = 0;
  uint16_t blksz_ = 0, blkcnt_ = 0, xfer_mode_ = 0, cmd_ = 0;
  std::array<uint32_t, 4> resp_{};
  uint8_t host_ctl_ = 0, voltage_ = 0, block_gap_ = 0, wakeup_ = 0, timeout_ = 0;
  bool bus_power_ = false;
  uint16_t clock_ = 0;
  uint16_t nstat_ = 0, estat_ = 0, nsten_ = 0, esten_ = 0, nsig_ = 0, esig_ = 0, acmd12_ = 0;

  // Command phase.
  bool cmd_busy_ = false, dat_busy_ = false;
  uint16_t pend_err_ = 0;
  bool pend_has_resp_ = false, pend_long_ = false;
  uint32_t pend_short_ = 0;
  std::array<uint32_t, 4> pend_long_regs_{};
  bool pend_data_ = false;     // the command had a data phase
  bool pend_busy_ = false;     // R1b: DAT held until the busy ends
  ns_t busy_end_ = 0;
  bool busy_timeout_ = false;
  bool last_app_ = false;      // the last answered command was CMD55

  // Data phase.
  Xfer x_;
  Step step_ = Step::None;
  Event ev_cmd_, ev_data_, ev_busy_;

  bool line_ = false;
  ns_t last_irq_at_ = 0;
  bool trace_on_ = false;
  std::vector<TraceEntry> trace_;
  uint64_t n_commands_ = 0;
};

// Registers the scenario events "sd-insert" and "sd-remove" (done by the board).
//   <time> sd-insert <slot> <image> [type=sd1|sd2|sdhc|mmc3|mmc4|sdio|combo] [size=64M]
//                    [speed=class10|...] [wp] [hs=0|1] [serial=N]
//   <time> sd-remove <slot>
void sd_register_scenario_events();

}  // namespace sim
