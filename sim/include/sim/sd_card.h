// A card in one of the board's SD slots: SD memory cards (1.x and 2.00 standard capacity, 2.00
// high and extended capacity), MultiMediaCards (3.x, and 4.x with EXT_CSD, 4/8-bit buses and
// high-speed timing), SDIO cards and combo cards (SDIO with SD high-capacity memory).
//
// The card follows the published physical-layer standards as far as the host driver can see
// them: the card state machine (idle, ready, ident, stby, tran, data, rcv, prg, dis, btst, ina),
// OCR with its busy bit and CCS, CID, CSD (version 1 for standard capacity, version 2 with the
// full 22-bit C_SIZE for high capacity), SCR, SD status, the switch-function status, EXT_CSD,
// the R1 card-status bits and their clear rules, R3/R4/R5/R6/R7 responses.
//
// The memory lives in a host image file, read and written with pread/pwrite block by block
// as the host controller moves the data, so the file holds exactly the sectors whose writes
// completed. Images are created sparse.
//
// Faults are injected per card: lost commands, bad response CRCs and end bits, data CRC errors
// and data time-outs on a chosen block, failure of every data block above a chosen clock, and
// power loss after the Nth sector write.
#pragma once
#include <array>
#include <map>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/sched.h"

namespace sim {

enum class SdCardKind : uint8_t {
  SdV1,   // SD 1.10, standard capacity: no CMD8, byte addresses
  SdV2,   // SD 2.00, standard capacity: answers CMD8, byte addresses
  SdHc,   // SD 2.00 high capacity (SDHC up to 32 GiB, SDXC above): block addresses
  Mmc3,   // MMC 3.31: 1-bit bus, byte addresses, at most 2 GiB
  Mmc4,   // MMC 4.41: EXT_CSD, 1/4/8-bit bus, sector mode above 2 GiB
  Sdio,   // SDIO card without memory
  Combo,  // SDIO functions and SD high-capacity memory
};
const char* sd_kind_name(SdCardKind k);
// "sd1", "sd2", "sdhc", "mmc3", "mmc4", "sdio", "combo"; false for another name.
bool sd_kind_from_name(const std::string& name, SdCardKind* out);

// What the card charges for its work. The host controller adds the bus time (command and
// response bits, data bits at the card clock and bus width); a data block takes the longer of
// its bus time and its media time.
struct SdSpeed {
  const char* name = "class10";
  ns_t cmd_ns = 1000;                // from a command's end bit to the response
  ns_t read_access_ns = 100000;      // from a read command to its first data block
  ns_t read_block_ns = 20000;        // media time per 512 bytes read
  ns_t write_block_ns = 40000;       // media time per 512 bytes of a multi-block write
  ns_t single_write_ns = 1000000;    // programming of a single-block write (CMD24)
  ns_t write_busy_ns = 250000;       // busy after the stop of a multi-block write
  uint32_t stall_every = 8192;       // every this many sectors written the card pauses...
  ns_t stall_ns = 10000000;          // ...this long (0 / 0: never)
  ns_t ready_ns = 20000000;          // power-up: first ACMD41/CMD1/CMD5 to ready
  ns_t erase_ns = 2000000;           // CMD38 busy
  uint8_t speed_class = 4;           // SD status SPEED_CLASS (4 = class 10)
};
// Presets: "instant" (no media time at all), "fast", "class10", "class4", "class2", "slow".
// False for another name.
bool sd_speed_profile(const std::string& name, SdSpeed* out);

struct SdCardConfig {
  SdCardKind kind = SdCardKind::SdHc;
  // Backing image (memory cards). An existing file gives the card its size; with `size` set,
  // the file is created when missing and grown (sparse) when smaller.
  std::string image;
  uint64_t size = 0;
  // The write-protect tab on the card's side: seen by the controller's write-protect pin only;
  // the card itself still takes writes, as real cards do.
  bool wp_switch = false;
  // The card's own temporary write protection (CSD TMP_WRITE_PROTECT): writes fail with
  // WP_VIOLATION.
  bool tmp_write_protect = false;
  // The card implements the driver-stage register (CSD DSR_IMP); CMD4 sets it.
  bool dsr_imp = false;
  // SD: the card supports the high-speed function (CMD6). MMC 4.x: 52 MHz card type.
  // SDIO: high-speed support in CCCR. Default: on, except for SD 1.x.
  int high_speed = -1;
  // MMC 4.x: the data lines the card has (1, 4 or 8).
  unsigned mmc_lines = 8;
  // SDIO: number of I/O functions (1 to 7) and the standard interface code of function 1.
  unsigned sdio_functions = 1;
  uint8_t sdio_interface = 0x07;
  SdSpeed speed{};
  // CID contents.
  uint8_t manufacturer = 0x1d;
  std::string oem = "CV";
  std::string product = "CARDV";
  uint8_t revision = 0x10;
  uint32_t serial = 0x00c0ffee;
  unsigned year = 2012, month = 6;
};

// Faults for `SdCard::inject`. Opcodes of application commands are SD_ACMD(n).
inline constexpr int SD_ACMD(int n) { return 0x40 | n; }
struct SdFault {
  enum Kind : uint8_t {
    NoResponse,      // the command is lost on the way: the card neither executes nor answers
    ResponseCrc,     // the card executes the command; its response arrives with a bad CRC
    ResponseEndBit,  // ...with a bad end bit
    DataCrc,         // data block `block` of the command's data phase has a bad CRC
    DataTimeout,     // the card stops driving the data lines at block `block`
  };
  Kind kind = NoResponse;
  int opcode = -1;     // the command it hits (SD_ACMD(n) for ACMDn); -1 any command
  unsigned skip = 0;   // matching commands let through first
  unsigned count = 1;  // matching commands hit; 0 = all from then on
  unsigned block = 0;  // data faults: the block of the data phase (0 = the first)
};

// How a data block goes, as the host controller sees it.
enum class SdBlock : uint8_t {
  Ok,
  Crc,     // the block arrives (or is taken) with a bad CRC
  Silent,  // the card does not drive the data lines: no data, no CRC status, no busy end
};

class SdCard {
 public:
  enum class State : uint8_t { Idle, Ready, Ident, Stby, Tran, Data, Rcv, Prg, Dis, Btst, Ina };

  // Opens the card's image (memory cards). Null with a message in `error` on failure.
  static std::shared_ptr<SdCard> open(const SdCardConfig& cfg, std::string* error = nullptr);
  ~SdCard();
  SdCard(const SdCard&) = delete;
  SdCard& operator=(const SdCard&) = delete;

  const SdCardConfig& config() const { return cfg_; }
  SdCardKind kind() const { return cfg_.kind; }
  bool is_mmc() const { return mmc_; }
  bool has_memory() const { return mem_; }
  bool has_io() const { return io_; }
  // Bytes the card offers (what its CSD or EXT_CSD describes), and whether it takes block
  // addresses (SDHC/SDXC, MMC sector mode).
  uint64_t capacity() const { return capacity_; }
  bool block_addressed() const { return high_capacity_; }
  uint64_t image_size() const { return image_bytes_; }

  // Registers as the card sends them (byte 0 = bits 127..120 of CID/CSD, 63..56 of SCR).
  const std::array<uint8_t, 16>& cid() const { return cid_; }
  const std::array<uint8_t, 16>& csd() const { return csd_; }
  const std::array<uint8_t, 8>& scr() const { return scr_; }
  const std::array<uint8_t, 512>& ext_csd() const { return ext_csd_; }
  uint32_t ocr() const { return ocr_; }

  // The card's state now (a programming busy that has run out shows as its end state).
  State state() const;
  uint16_t rca() const { return rca_; }
  unsigned bus_width() const { return width_; }
  bool high_speed_mode() const { return hs_; }
  bool powered() const { return powered_ && !dead_; }
  // The fastest clock at which the card's data still arrive intact in its current mode.
  uint64_t max_clock_hz() const;

  // ---- failure injection ----
  void inject(const SdFault& f);
  void clear_faults();
  // Every data block fails its CRC while the card clock is above `hz` (0: no such limit; the
  // card's own speed limit of its mode always applies).
  void fail_above_hz(uint64_t hz) { fail_above_hz_ = hz; }
  // The card loses power when `n` more sector writes have completed: those n are in the image,
  // nothing after them. Then `hook` runs (default: the board is reset, as when its supply
  // failed and came back, so that it boots again with the same media). n = 0 disarms.
  void power_loss_after_writes(uint64_t n, std::function<void()> hook = {});
  bool lost_power() const { return dead_; }

  // A slow window: each block of a multi-block write in [byte_addr, byte_addr + bytes) takes
  // at least `block_ns` of media time, as a worn or garbage-collecting stretch of a card does.
  void slow_window(uint64_t byte_addr, uint64_t bytes, ns_t block_ns) {
    slow_.push_back({byte_addr, bytes, block_ns});
  }
  // Cells stuck at zero: bits `mask` of byte `byte_addr` never keep a one that a write brings.
  void stick_at_zero(uint64_t byte_addr, uint8_t mask) { stuck_zero_[byte_addr] |= mask; }
  // The driver-stage register as CMD4 last set it (0 until then).
  uint16_t dsr() const { return dsr_; }

  // SDIO: function `fn` (1..7) raises or drops its interrupt.
  void sdio_interrupt(unsigned fn, bool on);

  // ---- statistics ----
  uint64_t sectors_read() const { return sectors_read_; }
  uint64_t sectors_written() const { return sectors_written_; }

  // Reads or writes the image directly, around the card (tests).
  bool peek(uint64_t byte_addr, void* dst, size_t len) const;
  bool poke(uint64_t byte_addr, const void* src, size_t len);

  // ---- the bus side: used by the host controller model ----
  struct Response {
    enum Kind : uint8_t { None, Short, Long } kind = None;
    uint8_t index = 0;      // the 6-bit field after the direction bit (0x3F for R2, R3, R4)
    bool crc_ok = true;     // R3 and R4 carry all ones instead of a CRC
    bool end_bit_ok = true;
    uint32_t payload = 0;   // bits 39..8 of a 48-bit response
    std::array<uint8_t, 16> reg{};  // bits 127..0 of a 136-bit response
    ns_t busy_ns = 0;       // R1b: DAT0 held low this long after the response
  };
  // Bus conditions for the next commands and data blocks.
  void set_bus(uint64_t clock_hz, unsigned host_width, unsigned wired_lines);
  // Supply: on with the voltage in mV, or off. Off forgets every state but the image.
  void power(bool on, unsigned mv);
  // The board powered on again: a card that lost power works again.
  void board_reset();
  Response command(uint8_t index, uint32_t arg);
  // The host sent the command without a data phase of its own: data that the card sends go
  // nowhere, and it finishes such a fixed-length transfer by itself.
  void host_no_data();

  // Data blocks of `len` bytes in the current data phase (`to_card`: host to card). probe()
  // tells, without changing anything, how many of the next `max` blocks go through cleanly and
  // how the block after them goes (`*next`, meaningful when fewer than `max` are clean).
  unsigned probe(bool to_card, uint32_t len, unsigned max, SdBlock* next) const;
  // Moves `n` clean blocks (at most what probe() said).
  void read_blocks(uint8_t* dst, uint32_t len, unsigned n);
  void write_blocks(const uint8_t* src, uint32_t len, unsigned n);
  // The block that probe() said fails goes that way.
  void fail_block(bool to_card, SdBlock how);
  // Timing of the data phase.
  ns_t cmd_ns() const { return cfg_.speed.cmd_ns; }
  ns_t access_ns() const;                           // before the first block of a read
  ns_t media_ns(bool to_card, unsigned ahead) const;  // block `ahead` blocks from now
  ns_t tail_ns() const;  // busy after the last block of a transfer that ends by its count

  // The card's interrupt line (SDIO), as the controller samples it, and who hears it change.
  bool io_interrupt() const;
  void set_irq_notify(std::function<void()> f) { irq_notify_ = std::move(f); }
  // Changes whenever a data phase begins or the current one ends.
  uint32_t phase_id() const { return ph_.kind == Phase::None ? 0 : phase_seq_; }

 private:
  explicit SdCard(const SdCardConfig& cfg);
  std::map<uint64_t, uint8_t> stuck_zero_;
  struct SlowWindow {
    uint64_t at, bytes;
    ns_t block_ns;
  };
  std::vector<SlowWindow> slow_;
  uint16_t dsr_ = 0;
  bool open_image(std::string* error);
  void build_registers();
  void reset_memory();
  void reset_io();
  uint32_t status(State shown);
  Response r1(uint8_t idx, State shown);
  Response r1b(uint8_t idx, State shown, ns_t busy);
  Response r2(const std::array<uint8_t, 16>& reg);
  Response r3(uint32_t ocr);
  Response illegal();
  void settle();
  Response select(uint32_t arg, State s);
  Response stop(State s);
  Response set_blocklen(uint32_t arg, State s);
  Response program_csd(State s);
  Response mem_command(uint8_t idx, uint32_t arg, bool app);
  Response mmc_command(uint8_t idx, uint32_t arg);
  Response basic_command(uint8_t idx, uint32_t arg, State s);
  Response io_command(uint8_t idx, uint32_t arg, bool* handled);
  Response read_cmd(uint8_t idx, uint32_t arg);
  Response write_cmd(uint8_t idx, uint32_t arg);
  Response erase_cmd(uint8_t idx, uint32_t arg);
  Response switch_func(uint32_t arg);
  Response mmc_switch(uint32_t arg);
  Response io_rw_direct(uint32_t arg);
  Response io_rw_extended(uint32_t arg);
  uint8_t io_read_reg(unsigned fn, uint32_t addr, bool* ok);
  void io_write_reg(unsigned fn, uint32_t addr, uint8_t v, bool* ok);
  uint8_t r5_flags() const;
  void start_buf_read(std::vector<uint8_t> data, State after);
  bool bus_ok(unsigned width) const;
  bool take_fault(int opcode, bool data, SdFault* hit);
  void finish_phase();
  void count_write();
  bool image_read(uint64_t addr, uint8_t* dst, size_t len) const;
  bool image_write(uint64_t addr, const uint8_t* src, size_t len);

  SdCardConfig cfg_;
  int fd_ = -1;
  uint64_t image_bytes_ = 0;
  uint64_t capacity_ = 0;
  bool high_capacity_ = false;
  bool mem_ = true, io_ = false, mmc_ = false, sd_v2_ = false, hs_capable_ = false;

  // Supply.
  bool powered_ = false;
  bool dead_ = false;
  bool volt_ok_ = false;

  // Memory part.
  State state_ = State::Idle;
  uint32_t ocr_ = 0;
  ns_t ready_at_ = NEVER;
  bool if_cond_ = false;    // CMD8 seen since CMD0
  uint16_t rca_ = 0;
  uint32_t err_ = 0;        // error bits waiting for the next response
  bool oor_hold_ = false;   // OUT_OF_RANGE raised by reading past the end: kept past CMD12
  bool app_ = false;
  uint32_t blocklen_ = 512;
  unsigned width_ = 1;
  bool hs_ = false;
  uint32_t mmc_count_ = 0;  // CMD23
  uint64_t erase_start_ = 0, erase_end_ = 0;
  bool erase_start_set_ = false, erase_end_set_ = false;
  uint32_t well_written_ = 0;
  uint16_t next_rca_ = 0;
  ns_t prg_until_ = 0;       // end of the busy of Prg (and Dis)
  bool resp_app_ = false;    // the command being answered is an ACMD
  uint8_t cur_idx_ = 0;      // the command being answered
  uint32_t phase_seq_ = 0;   // counts data phases opened
  bool opened_by_last_ = false;  // the last command opened the current data phase
  std::function<void()> irq_notify_;
  std::vector<uint8_t> bustest_;  // what CMD19 left
  std::array<uint8_t, 16> cid_{}, csd_{};
  std::array<uint8_t, 8> scr_{};
  std::array<uint8_t, 512> ext_csd_{};

  // The data phase.
  struct Phase {
    enum Kind : uint8_t { None, MemRead, MemWrite, BufRead, BufWrite, IoRead, IoWrite } kind = None;
    uint64_t addr = 0;     // byte address (memory), register address (I/O)
    uint32_t left = 0;     // blocks still expected; 0 = until CMD12
    uint32_t len = 512;    // block length the card uses
    bool single = false;   // CMD17/CMD24: one block, then back to tran
    bool broken = false;   // a bad block was taken: the rest is ignored until CMD12
    bool silent = false;   // the card has stopped driving the lines
    uint8_t cmd = 0;       // the command that opened it
    unsigned fn = 0;       // I/O function
    bool inc = true;       // I/O incrementing address
    std::vector<uint8_t> buf;
    State after = State::Tran;
    // An injected data fault on block `fault_block` of this phase (-1 none).
    int fault_block = -1;
    SdFault::Kind fault_kind = SdFault::DataCrc;
    unsigned done = 0;     // blocks moved
  } ph_;
  // A new data phase of `kind`, opened by the command being answered.
  Phase& open_phase(Phase::Kind kind);

  // SDIO part.
  enum class Io : uint8_t { Init, Ready, Stby, Cmd, Ina } io_state_ = Io::Init;
  ns_t io_ready_at_ = NEVER;
  uint8_t io_enable_ = 0, int_enable_ = 0, int_pending_ = 0, io_bus_ = 0, io_hs_ = 0;
  std::array<uint16_t, 8> fn_blksz_{};
  std::vector<std::vector<uint8_t>> fn_mem_;
  std::vector<uint8_t> cis_;

  // Bus.
  uint64_t clock_hz_ = 0;
  unsigned host_width_ = 1, lines_ = 4;

  // Faults.
  struct FaultSlot { SdFault f; unsigned seen = 0, hits = 0; };
  std::vector<FaultSlot> faults_;
  uint64_t fail_above_hz_ = 0;
  uint64_t power_loss_at_ = 0;  // sectors_written_ value at which the supply fails; 0 none
  std::function<void()> power_loss_hook_;

  uint64_t sectors_read_ = 0, sectors_written_ = 0;
};

const char* sd_state_name(SdCard::State s);

}  // namespace sim
