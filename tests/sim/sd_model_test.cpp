// The SD host controller and card models, driven through their registers the way a driver
// does: reset, clock and power set-up, card identification of every card kind, SDMA and PIO
// transfers checked against the image file, automatic and explicit stops, the controller's
// quirks, injected faults, removal and power loss, and the time every transfer takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "arch/io.h"
#include "intc.h"
#include "ktest.h"
#include "sim/board.h"
#include "sim/bus.h"
#include "sim/cpu.h"
#include "sim/sd_card.h"
#include "sim/sd_host.h"

namespace {

using sim::ns_t;
using sim::SdCard;
using sim::SdCardConfig;
using sim::SdCardKind;
using sim::SdFault;
using sim::SdHost;
using H = sim::SdHost;

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// Response bits of the command register, as the driver uses them.
constexpr uint16_t RSP_NONE = 0x00, RSP_R1 = 0x1A, RSP_R1B = 0x1B, RSP_R2 = 0x09, RSP_R3 = 0x02;
// The low two bits give the response length (1 long, 2 short, 3 short with busy), 0x08 has the
// controller check the CRC and 0x10 the command index. R3 and R4 carry neither a real CRC nor an
// index, so they set the length alone. Drv::data() adds 0x20 for the data phase.
constexpr uint16_t RSP_R6 = 0x1A, RSP_R7 = 0x1A, RSP_R5 = 0x1A, RSP_R4 = 0x02;

// Both areas start on a 512 KiB multiple, so with the default SDMA boundary a transfer of up to
// 1024 blocks stays inside one window. Tests usually send from BUF and read back to BUF2, so a
// read that moved nothing cannot pass the comparison.
constexpr uint32_t BUF = 0xC1000000;  // a DRAM area for transfers
constexpr uint32_t BUF2 = 0xC2000000;

// Status bits of R1.
constexpr uint32_t ST_OUT_OF_RANGE = 1u << 31, ST_WP_VIOLATION = 1u << 26,
                   ST_ILLEGAL_COMMAND = 1u << 22, ST_APP_CMD = 1u << 5;
// The current-state field is bits 12..9 of R1. The tests look for 4 (tran) and 7 (programming).
unsigned state_of(uint32_t st) { return (st >> 9) & 0xF; }

uint8_t* dram(uint32_t phys) { return static_cast<uint8_t*>(dram_ptr(phys)); }

// A 128-bit register (bits 127..0, byte 0 most significant) from the response registers,
// which hold its bits 127..8.
std::array<uint8_t, 16> long_response(const std::array<uint32_t, 4>& r) {
  // Byte 15 stays zero because bits 7..0 are not in the registers, so callers compare only the
  // first 15 bytes with the card's own copy.
  std::array<uint8_t, 16> g{};
  // Register bit b sits 8 places lower in the response words. Bit 8 is bit 0 of r[0] and lands in
  // g[14]; bit 127 is bit 23 of r[3] and becomes the top bit of g[0].
  for (unsigned b = 8; b < 128; ++b)
    if ((r[(b - 8) / 32] >> ((b - 8) % 32)) & 1) g[15 - b / 8] |= static_cast<uint8_t>(1u << (b % 8));
  return g;
}

// Extracts bits hi..lo, both included, of a register stored most significant byte first, numbered
// as in the card specifications. The field may be at most 64 bits wide and hi must lie inside the
// array.
template <size_t N>
uint64_t bits(const std::array<uint8_t, N>& r, unsigned hi, unsigned lo) {
  uint64_t v = 0;
  // The test compares b before the decrement, so the body sees hi down to lo, and a field with lo
  // = 0 ends without using a wrapped index.
  for (unsigned b = hi + 1; b-- > lo;) v = (v << 1) | ((r[N - 1 - b / 8] >> (b % 8)) & 1);
  return v;
}

// Capacity in bytes as the CSD describes it (all 22 bits of C_SIZE for version 2).
uint64_t csd_capacity(const std::array<uint8_t, 16>& csd) {
  // Structure value 1 means version 2, where the size counts 512 KiB units less one: 131071 gives
  // 131072 * 512 KiB = 64 GiB. The sum is done in 64 bits because bits() returns uint64_t.
  if (bits(csd, 127, 126) == 1) return (bits(csd, 69, 48) + 1) * 512 * 1024;
  // The older layout multiplies the size plus one by a power of two made of the size multiplier, 2
  // and the block length exponent. A size field of 4095, multiplier 7 and exponent 9 give 4096 <<
  // 18, which is 1 GiB.
  return (bits(csd, 73, 62) + 1) << (bits(csd, 49, 47) + 2 + bits(csd, 83, 80));
}

// The outcome of one command: both status registers as they stood before being cleared, and the
// four response words. For a short response only r[0] counts.
struct Result {
  uint16_t nstat = 0, estat = 0;
  std::array<uint32_t, 4> r{};
  uint32_t r1() const { return r[0]; }
  // Looks at the controller's error status alone. Error bits that the card reports inside R1, such
  // as out of range, leave this true, so tests for those must look at r1().
  bool ok() const { return estat == 0; }
};

// What a driver does with the controller, from the host thread: every register access costs
// the CPU's access time, waits run simulated time forward to the next event.
class Drv {
 public:
  // Keeps a reference, so the board must outlive the driver; TearDown() destroys the driver first
  // for that reason.
  explicit Drv(sim::Board& b) : b_(b) {}
  SdHost& host() { return b_.sd; }

  // Time moves before the access, not after it, so a register read sees what has happened by the
  // end of the access time. The timing test relies on this when it adds one access time to get the
  // instant a command is written.
  static void tick() { sim::sched().advance_to(sim::sched().now() + sim::Cpu::REG_ACCESS_NS); }
  uint32_t r32(uint32_t o) { tick(); return sim::bus().read(H::BASE + o, 4); }
  uint16_t r16(uint32_t o) { tick(); return static_cast<uint16_t>(sim::bus().read(H::BASE + o, 2)); }
  uint8_t r8(uint32_t o) { tick(); return static_cast<uint8_t>(sim::bus().read(H::BASE + o, 1)); }
  void w32(uint32_t o, uint32_t v) { tick(); sim::bus().write(H::BASE + o, v, 4); }
  void w16(uint32_t o, uint16_t v) { tick(); sim::bus().write(H::BASE + o, v, 2); }
  void w8(uint32_t o, uint8_t v) { tick(); sim::bus().write(H::BASE + o, v, 1); }
  static ns_t now() { return sim::sched().now(); }
  static void sleep(ns_t dt) { sim::sched().advance_to(now() + dt); }

  // Runs time until the normal status shows one of `mask` or an error; false at `limit`.
  bool wait(uint16_t mask, ns_t limit = 10 * sim::NS_PER_S) {
    // The limit is an absolute simulated time fixed at entry, so passing events do not extend it.
    ns_t end = now() + limit;
    for (;;) {
      // Reads the bus directly instead of through r16(), so polling costs no simulated time.
      uint16_t n = static_cast<uint16_t>(sim::bus().read(H::BASE + H::NORMAL_STATUS, 2));
      // An error also returns true. Callers have to read the error status to tell success from
      // failure.
      if (n & (mask | H::INT_ERROR)) return true;
      ns_t next = sim::sched().next_due();
      // When the next event lies beyond the limit, nothing can change the status before then, so
      // time goes exactly to the limit and the wait gives up.
      if (next > end) {
        sim::sched().advance_to(end);
        return false;
      }
      // Jumping from event to event rather than in fixed steps means the status is looked at right
      // after each point where it could have changed.
      sim::sched().advance_to(next);
    }
  }

  // Resets the controller and enables its status and signal bits. The reset also stops the card
  // clock but leaves the bus power on, so callers set the clock, and the bus width where they need
  // it, again afterwards while the card keeps its state.
  void init() {
    w8(H::SOFTWARE_RESET, 1);
    while (r8(H::SOFTWARE_RESET)) {
    }
    w8(H::TIMEOUT_CONTROL, 0x0E);
    // A status bit shows up only if it is enabled here, so wait() depends on these masks to see
    // anything.
    w16(H::NORMAL_STATUS_ENABLE, 0x1FF);
    w16(H::ERROR_STATUS_ENABLE, 0x3FF);
    // Bits 4 and 5, the two buffer-ready conditions, are left out: PIO transfers poll them in the
    // status register and they never drive the interrupt line.
    w16(H::NORMAL_SIGNAL_ENABLE, 0x1CF);
    w16(H::ERROR_SIGNAL_ENABLE, 0x3FF);
  }
  void power(uint8_t volt = 0x0E) {
    // The voltage is selected first and the bus-power bit 0 is added by the second write, so the
    // default puts 0x0E and then 0x0F in the register.
    w8(H::POWER_CONTROL, volt);
    w8(H::POWER_CONTROL, static_cast<uint8_t>(volt | 1));
  }
  // The clock divider as the driver chooses it: N = 0, 1, 2, 4 ... 128.
  void clock_khz(unsigned khz) {
    // Zero kHz clears the whole register, which stops the card clock; commands then time out.
    if (!khz) {
      w16(H::CLOCK_CONTROL, 0);
      return;
    }
    uint64_t base = host().base_clock_hz(), f = base;
    unsigned n = 0;
    // Doubles the divider until the clock is no faster than asked, or until 128 is reached. From
    // 48 MHz, a request for 25000 kHz gives N = 1 and 24 MHz, and 50000 gives N = 0 and the full
    // 48 MHz. A request for 100 stops at N = 128 with 187.5 kHz, above what was asked.
    while (f > khz * 1000ull && n < 128) {
      n = n ? 2 * n : 1;
      f = base / (2 * n);
    }
    // Bit 0 starts the internal clock with the new divider. Only once bit 1 reports it stable does
    // the last write add bit 2, which lets the clock out to the card.
    w16(H::CLOCK_CONTROL, static_cast<uint16_t>(n << 8 | 1));
    while (!(r16(H::CLOCK_CONTROL) & 2)) {
    }
    w16(H::CLOCK_CONTROL, static_cast<uint16_t>(n << 8 | 5));
  }
  void width(unsigned w) {
    // Clears both width bits, so a width of 1, which sets neither, also works. This changes the
    // host side only; the card needs its own switch command, or the data arrive garbled.
    uint8_t hc = r8(H::HOST_CONTROL) & ~0x0A;
    if (w == 4) hc |= 0x02;
    if (w == 8) hc |= 0x08;
    w8(H::HOST_CONTROL, hc);
  }
  void clear() {
    // Status bits are cleared by writing ones to them, so all ones clears whatever is pending.
    w16(H::NORMAL_STATUS, 0xFFFF);
    w16(H::ERROR_STATUS, 0xFFFF);
  }

  // One command without data: waits for command complete, collects and clears the status.
  Result cmd(uint8_t idx, uint32_t arg, uint16_t rsp) {
    // Leftover status must go first, or wait() would return at once on the previous command's
    // completion bit.
    clear();
    w32(H::ARGUMENT, arg);
    // Writing the command register starts the command, so the argument has to be in place before
    // it.
    w16(H::COMMAND, static_cast<uint16_t>(idx << 8 | rsp));
    wait(H::INT_CMD_COMPLETE);
    Result res;
    // Status and responses are collected before clear() wipes the status. On a timeout the
    // response words are still read, so callers should check ok() before using them.
    res.nstat = r16(H::NORMAL_STATUS);
    res.estat = r16(H::ERROR_STATUS);
    for (unsigned i = 0; i < 4; ++i) res.r[i] = r32(H::RESPONSE + 4 * i);
    // R1b is followed by a busy phase that ends with transfer complete. The wait is skipped after
    // an error. The status in res was taken before this wait, so it describes the command phase
    // only.
    if (rsp == RSP_R1B && !res.estat) wait(H::INT_XFER_COMPLETE);
    clear();
    return res;
  }
  // An application command is CMD55 followed by the command itself. If CMD55 fails, its result is
  // returned and the second command is not sent. The address stays 0 during identification, before
  // the card has one.
  Result acmd(uint8_t idx, uint32_t arg, uint16_t rsp, uint16_t rca = 0) {
    Result r = cmd(55, uint32_t{rca} << 16, RSP_R1);
    if (!r.ok()) return r;
    return cmd(idx, arg, rsp);
  }

  // The defaults describe a single 512-byte SDMA read into BUF. Tests set fields with designated
  // initialisers, which C++ requires in declaration order, so moving a field breaks them. auto12
  // and counted have an effect only when multi is set.
  struct Xfer {
    uint8_t idx;
    uint32_t arg;
    uint32_t phys = BUF;
    uint16_t blksz = 512;
    uint16_t count = 1;
    bool read = true;
    bool dma = true;
    bool multi = false;
    bool auto12 = true;
    bool counted = true;
    uint8_t boundary = 7;  // 512 KiB
  };
  // A command with a data phase; waits until the transfer completes or fails. PIO transfers
  // move the data between DRAM at `phys` and the buffer port.
  Result data(const Xfer& x, ns_t* done_at = nullptr) {
    clear();
    // The block size takes the low 12 bits and the SDMA boundary code the bits above: 512 with
    // code 7 becomes 0x7200. The window is 4096 << code bytes long.
    w16(H::BLOCK_SIZE, static_cast<uint16_t>((x.blksz & 0xFFF) | x.boundary << 12));
    w16(H::BLOCK_COUNT, x.count);
    w32(H::SDMA_ADDRESS, x.phys);
    w32(H::ARGUMENT, x.arg);
    uint16_t mode = 0;
    // Bit 0x20 selects multiple blocks, 0x02 makes the controller honour the block count and 0x04
    // has it send CMD12 by itself. With 0x10 for a read and 0x01 for DMA, an ordinary multi-block
    // SDMA read has mode 0x37.
    if (x.multi) mode |= 0x20 | (x.counted ? 0x02 : 0) | (x.auto12 ? 0x04 : 0);
    if (x.read) mode |= 0x10;
    if (x.dma) mode |= 0x01;
    w16(H::TRANSFER_MODE, mode);
    // This write starts the transfer, so the block registers, address, argument and mode must all
    // be set by now.
    w16(H::COMMAND, static_cast<uint16_t>(x.idx << 8 | 0x20 | RSP_R1));
    Result res;
    wait(H::INT_CMD_COMPLETE);
    // The response is taken before the data phase is followed, so r1() is the answer to the data
    // command itself. The response to an automatic CMD12 arrives later in the last response word.
    for (unsigned i = 0; i < 4; ++i) res.r[i] = r32(H::RESPONSE + 4 * i);
    uint32_t pio = 0;
    for (;;) {
      // Buffer-ready bits are waited for only in PIO mode.
      uint16_t want = H::INT_XFER_COMPLETE | H::INT_DMA |
                      (x.dma ? 0 : (x.read ? H::INT_BUFFER_READ : H::INT_BUFFER_WRITE));
      if (!wait(want)) break;
      uint16_t n = r16(H::NORMAL_STATUS);
      // Completion is tested before the DMA interrupt, so a transfer that ends exactly on a
      // boundary is finished and not restarted.
      if (n & (H::INT_XFER_COMPLETE | H::INT_ERROR)) break;
      if (n & H::INT_DMA) {
        // Go on at the next boundary window.
        w16(H::NORMAL_STATUS, H::INT_DMA);
        // The register still holds the address written last, so adding one window gives the next
        // start, provided the transfer began on a window boundary. Writing it makes the controller
        // go on, which is why the interrupt bit is cleared beforehand.
        uint32_t a = r32(H::SDMA_ADDRESS);
        w32(H::SDMA_ADDRESS, a + (4096u << x.boundary));
        continue;
      }
      // The ready bit is cleared before the block is moved. Moving the last word can make the next
      // block ready, and clearing afterwards would lose that signal.
      w16(H::NORMAL_STATUS, n & (H::INT_BUFFER_READ | H::INT_BUFFER_WRITE));
      // The port is accessed 32 bits at a time, so block sizes should be multiples of 4. The
      // offset pio runs on across blocks while i starts again for each one.
      for (uint32_t i = 0; i < x.blksz; i += 4, pio += 4) {
        if (x.read) {
          uint32_t v = r32(H::BUFFER_DATA);
          std::memcpy(dram(x.phys + pio), &v, 4);
        } else {
          uint32_t v;
          std::memcpy(&v, dram(x.phys + pio), 4);
          w32(H::BUFFER_DATA, v);
        }
      }
    }
    if (done_at) *done_at = host().last_irq_at();
    res.nstat = r16(H::NORMAL_STATUS);
    res.estat = r16(H::ERROR_STATUS);
    clear();
    return res;
  }

 private:
  sim::Board& b_;
};

// What identification found.
struct Ident {
  // io is set when CMD5 finds an I/O part, mem once the memory part has an address, mmc when
  // ACMD41 goes unanswered, and sd2 when CMD8 is echoed. hc means the card takes sector numbers
  // instead of byte addresses. mp is the I/O part's statement that memory is present too.
  bool io = false, mem = false, mmc = false, sd2 = false, hc = false, mp = false;
  unsigned functions = 0;
  uint16_t rca = 0;
  uint32_t ocr = 0;
  std::array<uint8_t, 16> cid{}, csd{};
  // One pointer for each function including the common function 0. The function count comes from a
  // 3-bit field, so index 7 is the highest used.
  uint32_t cis[8] = {};
  int failed_at = -1;  // the command that failed
};

// Identification as the card initialisation does it: SDIO probe, then CMD0, CMD8, ACMD41 (or
// CMD1 for an MMC), CMD2, CMD3, CMD9, with 1 ms between the operating-condition polls.
Ident identify(Drv& d) {
  Ident id;
  // Identification needs a slow clock. The divider's limit makes this 187.5 kHz, within the 400
  // kHz that the standards allow.
  d.clock_khz(100);
  d.power();
  // A zero argument only asks for the voltage range. A card without an I/O part does not answer,
  // and the timeout sends the flow on to the memory part.
  Result r = d.cmd(5, 0, RSP_R4);
  if (r.ok() && (r.r1() & 0xFFFFFF)) {
    uint32_t ocr = r.r1() & 0xFFFFFF;
    for (int i = 0; i < 1000; ++i) {
      r = d.cmd(5, ocr, RSP_R4);
      // The comma expression records the failing command and then yields id, so a failed
      // identification still returns what was found up to that point.
      if (!r.ok()) return id.failed_at = 5, id;
      Drv::sleep(sim::NS_PER_MS);
      if (r.r1() >> 31) break;
    }
    id.io = true;
    // Bits 30..28 of the CMD5 response count the I/O functions and bit 27 tells whether there is a
    // memory part.
    id.functions = (r.r1() >> 28) & 7;
    id.mp = (r.r1() >> 27) & 1;
    r = d.cmd(3, 0, RSP_R6);
    if (!r.ok()) return id.failed_at = 3, id;
    id.rca = static_cast<uint16_t>(r.r1() >> 16);
    d.clock_khz(25000);
    r = d.cmd(7, uint32_t{id.rca} << 16, RSP_R1B);
    if (!r.ok()) return id.failed_at = 7, id;
    for (unsigned f = 0; f <= id.functions; ++f) {
      uint32_t p = 0;
      for (unsigned i = 0; i < 3; ++i) {
        // CMD52 carries the register address from bit 9 up. The 3-byte pointer sits at offset 9 of
        // each function's 0x100-byte area, low byte first, so function 1 is read from 0x109 to
        // 0x10B.
        r = d.cmd(52, (f * 0x100 + 9 + i) << 9, RSP_R5);
        p |= (r.r1() & 0xFF) << (8 * i);
      }
      id.cis[f] = p;
    }
    // A pure I/O card is finished here, already selected and at the faster clock. A combo card
    // goes back to the slow clock and has its memory part identified as well.
    if (!id.mp) return id;
    d.clock_khz(100);
  }
  d.cmd(0, 0, RSP_NONE);
  // The argument holds the voltage code 1 and the check pattern 0xAA. A version 2 card echoes
  // both; an older card or an MMC stays silent.
  r = d.cmd(8, 0x1AA, RSP_R7);
  if (r.ok()) {
    if ((r.r1() & 0xFFF) != 0x1AA) return id.failed_at = 8, id;
    id.sd2 = true;
  } else {
    // The card that did not answer CMD8 is put back to idle before ACMD41 is tried.
    d.cmd(0, 0, RSP_NONE);
  }
  // A zero argument reads the voltage range without starting the card's power-up. An MMC fails
  // this step, and that failure is how it is recognised.
  r = d.acmd(41, 0, RSP_R3);
  if (r.ok()) {
    uint32_t ocr = r.r1() & 0x00FFFFFF;
    for (int i = 0; i < 3000; ++i) {
      // Bit 30 announces that the host can handle high capacity and is set only for a card that
      // answered CMD8. Without it a high-capacity card never reports ready.
      r = d.acmd(41, ocr | (id.sd2 ? 1u << 30 : 0), RSP_R3);
      if (!r.ok()) return id.failed_at = 41, id;
      Drv::sleep(sim::NS_PER_MS);
      if (r.r1() >> 31) break;
    }
    // The loop can also end by running out of polls, so bit 31 is checked once more to tell a
    // ready card from one that took more than about 3 seconds.
    if (!(r.r1() >> 31)) return id.failed_at = 41, id;
    id.hc = (r.r1() >> 30) & 1;
  } else {
    id.mmc = true;
    d.cmd(0, 0, RSP_NONE);
    for (int i = 0; i < 1000; ++i) {
      // Offers the voltage bits 23..16 together with bit 30, which tells the MMC that the host can
      // address it by sector.
      r = d.cmd(1, 0x40FF0000, RSP_R3);
      if (!r.ok()) return id.failed_at = 1, id;
      Drv::sleep(sim::NS_PER_MS);
      if (r.r1() >> 31) break;
    }
    if (!(r.r1() >> 31)) return id.failed_at = 1, id;
    id.hc = (r.r1() >> 30) & 1;
  }
  id.ocr = r.r1();
  r = d.cmd(2, 0, RSP_R2);
  if (!r.ok()) return id.failed_at = 2, id;
  id.cid = long_response(r.r);
  if (id.mmc) {
    // The address goes the other way for an MMC: the host assigns it, here 1, while an SD card
    // chooses its own and publishes it in the upper half of the R6 response.
    r = d.cmd(3, 1u << 16, RSP_R1);
    id.rca = 1;
  } else {
    r = d.cmd(3, 0, RSP_R6);
    id.rca = static_cast<uint16_t>(r.r1() >> 16);
  }
  if (!r.ok()) return id.failed_at = 3, id;
  id.mem = true;
  // The CSD can be read only while the card is in stand-by, so this comes before the caller's
  // CMD7.
  r = d.cmd(9, uint32_t{id.rca} << 16, RSP_R2);
  if (!r.ok()) return id.failed_at = 9, id;
  id.csd = long_response(r.r);
  return id;
}

// Reads a stretch of the image file itself, around the card model.
std::vector<uint8_t> file_bytes(const std::string& path, uint64_t off, size_t len) {
  // The buffer has its full length from the start. A failed open or short read marks the test as
  // failed, yet the caller still gets len bytes back.
  std::vector<uint8_t> v(len);
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, v.data(), len, static_cast<off_t>(off)), static_cast<ssize_t>(len));
  ::close(fd);
  return v;
}

// The same seed gives the same bytes on every run, so a failure can be reproduced.
void fill_random(uint8_t* p, size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(g());
}

class SdModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. The name of a parameterised test contains
    // a slash, which is why the directory is created with its parents.
    dir_ = std::filesystem::temp_directory_path() /
           ("sd_model_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    board_ = std::make_unique<sim::Board>();
    board_->power_on();
    d_ = std::make_unique<Drv>(*board_);
    d_->init();
  }
  void TearDown() override {
    // The driver refers to the board, so it goes first. The files are removed after the board is
    // gone.
    d_.reset();
    board_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // A card with a sparse image of `size` bytes, in `slot`.
  std::shared_ptr<SdCard> make(SdCardKind kind, uint64_t size, unsigned slot = 0,
                               const std::string& speed = "instant",
                               void (*tweak)(SdCardConfig&) = nullptr) {
    SdCardConfig cfg;
    cfg.kind = kind;
    // An I/O-only card stores nothing and gets no image. The file name depends on the slot alone,
    // so a second card made for the same slot in one test opens the same image again.
    if (kind != SdCardKind::Sdio) cfg.image = path("card" + std::to_string(slot) + ".img");
    cfg.size = size;
    EXPECT_TRUE(sim::sd_speed_profile(speed, &cfg.speed));
    // Runs after the defaults are filled in and before the card is opened, so a test can override
    // any of them.
    if (tweak) tweak(cfg);
    std::string err;
    auto c = SdCard::open(cfg, &err);
    EXPECT_TRUE(c) << err;
    // A card that could not be opened is not inserted, and the caller gets a null pointer along
    // with the recorded failure.
    if (c) { EXPECT_TRUE(board_->sd.insert(slot, c)); }
    return c;
  }

  // Identification, selection, 4-bit bus (when the card has one) and 512-byte blocks.
  Ident ready_card(unsigned width = 4) {
    // Brings the card to the tran state, ready for data. An MMC skips the width switch and stays
    // on one line, whatever width was asked for.
    Ident id = identify(*d_);
    EXPECT_EQ(id.failed_at, -1);
    d_->clock_khz(25000);
    EXPECT_TRUE(d_->cmd(7, uint32_t{id.rca} << 16, RSP_R1B).ok());
    if (!id.mmc && width == 4) {
      // The card is switched by ACMD6 with argument 2, then the host follows; both must use the
      // same number of lines before the next data block.
      EXPECT_TRUE(d_->acmd(6, 2, RSP_R1, id.rca).ok());
      d_->width(4);
    }
    EXPECT_TRUE(d_->cmd(16, 512, RSP_R1).ok());
    return id;
  }

  // High-capacity cards count sectors and the others count bytes, so sector 1000 becomes either
  // 1000 or 512000.
  uint32_t addr(const Ident& id, uint64_t sector) const {
    return static_cast<uint32_t>(id.hc ? sector : sector * 512);
  }

  std::filesystem::path dir_;
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<Drv> d_;
};

// ---- registers and the controller's quirks ----

TEST_F(SdModel, ResetValuesCapabilitiesAndVersion) {
  uint32_t caps = d_->r32(H::CAPABILITIES);
  EXPECT_EQ(caps & 0x07000000u, 0x07000000u);  // 3.3, 3.0 and 1.8 V
  EXPECT_EQ((caps >> 8) & 0x3F, 48u);          // 48 MHz base clock
  EXPECT_TRUE(caps & (1u << 22));              // SDMA
  EXPECT_EQ(d_->r16(H::HOST_VERSION) & 0xFF, 1u);  // specification 2.00
  EXPECT_EQ(d_->r8(H::SOFTWARE_RESET), 0u);
  EXPECT_EQ(d_->r16(H::NORMAL_STATUS), 0u);
  uint32_t ps = d_->r32(H::PRESENT_STATE);
  EXPECT_FALSE(ps & H::PS_CARD_INSERTED);
  EXPECT_FALSE(ps & H::PS_CARD_DETECT_PIN);
  EXPECT_TRUE(ps & H::PS_CMD_LINE);
}

TEST_F(SdModel, CardDetectAndInvertedWriteProtectPin) {
  std::vector<std::pair<unsigned, bool>> seen;
  board_->sd.add_detect_listener([&](unsigned s, bool p) { seen.emplace_back(s, p); });
  auto c = make(SdCardKind::SdHc, 64 * MiB, 0, "instant",
                [](SdCardConfig& cfg) { cfg.wp_switch = true; });
  uint32_t ps = d_->r32(H::PRESENT_STATE);
  EXPECT_TRUE(ps & H::PS_CARD_INSERTED);
  EXPECT_TRUE(ps & H::PS_CARD_DETECT_PIN);
  EXPECT_TRUE(ps & H::PS_WRITE_PROTECT) << "a set bit 19 means a protected card";
  // Status bits stay set until written, so this insertion is still visible although nothing waited
  // for it. The removal bit is checked the same way below.
  EXPECT_TRUE(d_->r16(H::NORMAL_STATUS) & H::INT_CARD_INSERT);
  board_->sd.eject(0);
  auto w = make(SdCardKind::SdHc, 64 * MiB);
  EXPECT_FALSE(d_->r32(H::PRESENT_STATE) & H::PS_WRITE_PROTECT);
  // Slot 1 has no pins of its own.
  board_->sd.eject(0);
  make(SdCardKind::SdHc, 64 * MiB, 1);
  EXPECT_FALSE(d_->r32(H::PRESENT_STATE) & H::PS_CARD_DETECT_PIN);
  EXPECT_TRUE(d_->r16(H::NORMAL_STATUS) & H::INT_CARD_REMOVE);
  // The listener hears about both slots, including slot 1, whose card does not move the
  // card-detect pin.
  std::vector<std::pair<unsigned, bool>> want = {{0, true}, {0, false}, {0, true}, {0, false}, {1, true}};
  EXPECT_EQ(seen, want);
}

TEST_F(SdModel, BusPowerSurvivesHostControlWritesVoltageWritesAndFullReset) {
  make(SdCardKind::SdHc, 64 * MiB);
  Ident id = ready_card();
  EXPECT_EQ(board_->sd.card(0)->state(), SdCard::State::Tran);
  // Host control written as 16 bits with a zero upper byte.
  d_->w16(H::HOST_CONTROL, 0x0002);
  EXPECT_TRUE(board_->sd.bus_powered());
  // A voltage without the bus-power bit changes the voltage only.
  d_->w8(H::POWER_CONTROL, 0x0C);
  EXPECT_TRUE(board_->sd.bus_powered());
  // The new voltage code 0x0C is kept and the power bit stays set, which reads back as 0x0D.
  EXPECT_EQ(d_->r8(H::POWER_CONTROL), 0x0D);
  // Software reset of everything keeps the bus powered.
  d_->w8(H::SOFTWARE_RESET, 1);
  EXPECT_EQ(d_->r8(H::POWER_CONTROL), 0x0D);
  EXPECT_EQ(d_->r16(H::CLOCK_CONTROL), 0u);
  // The reset cleared the clock register, so the controller has to be set up again before the card
  // can be asked for its state.
  d_->init();
  d_->clock_khz(25000);
  Result r = d_->cmd(13, uint32_t{id.rca} << 16, RSP_R1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(state_of(r.r1()), 4u) << "the card kept its state (tran)";
  // Writing 0 cuts the power: the card starts over.
  d_->w8(H::POWER_CONTROL, 0);
  EXPECT_FALSE(board_->sd.bus_powered());
  d_->power();
  // After the power cycle the card is in idle and no longer answers to the address it had.
  EXPECT_FALSE(d_->cmd(13, uint32_t{id.rca} << 16, RSP_R1).ok());
  EXPECT_EQ(board_->sd.card(0)->state(), SdCard::State::Idle);
}

TEST_F(SdModel, ClockDividerAndCommandWithoutClockTimesOut) {
  make(SdCardKind::SdHc, 64 * MiB);
  d_->power();
  d_->clock_khz(100);
  EXPECT_EQ(board_->sd.card_clock_hz(), 187500u);
  d_->clock_khz(25000);
  EXPECT_EQ(board_->sd.card_clock_hz(), 24000000u);
  d_->clock_khz(50000);
  EXPECT_EQ(board_->sd.card_clock_hz(), 48000000u);
  d_->clock_khz(0);
  // With no clock the card cannot answer, so the controller has to report the timeout by itself.
  Result r = d_->cmd(8, 0x1AA, RSP_R7);
  EXPECT_EQ(r.estat, H::ERR_CMD_TIMEOUT);
  EXPECT_TRUE(r.nstat & H::INT_CMD_COMPLETE) << "an error also completes the command";
}

// ---- identification ----

struct IdentCase {
  const char* name;
  SdCardKind kind;
  uint64_t size;
  bool io, mem, mmc, sd2, hc, mp;
  uint64_t capacity;
};

// GoogleTest finds this by argument lookup and shows the case name on failure instead of the raw
// bytes of the struct.
void PrintTo(const IdentCase& c, std::ostream* os) { *os << c.name; }

class SdIdent : public SdModel, public ::testing::WithParamInterface<IdentCase> {};

TEST_P(SdIdent, IdentifiesLikeTheCardInitialisation) {
  const IdentCase& c = GetParam();
  auto card = make(c.kind, c.size);
  Ident id = identify(*d_);
  ASSERT_EQ(id.failed_at, -1);
  EXPECT_EQ(id.io, c.io);
  EXPECT_EQ(id.mem, c.mem);
  EXPECT_EQ(id.mmc, c.mmc);
  EXPECT_EQ(id.sd2, c.sd2);
  EXPECT_EQ(id.hc, c.hc);
  EXPECT_EQ(id.mp, c.mp);
  EXPECT_NE(id.rca, 0);
  if (c.io) {
    EXPECT_EQ(id.functions, 1u);
    EXPECT_EQ(id.cis[0], 0x1000u);
    EXPECT_EQ(id.cis[1], 0x1100u);
  }
  // Without a memory part the memory state machine never leaves idle, and there are no data
  // commands to try.
  if (!c.mem) {
    EXPECT_EQ(card->state(), SdCard::State::Idle);
    return;
  }
  EXPECT_EQ(card->state(), SdCard::State::Stby);
  // The controller keeps bits 127..8: everything but the CRC.
  EXPECT_EQ(std::memcmp(id.cid.data(), card->cid().data(), 15), 0);
  EXPECT_EQ(std::memcmp(id.csd.data(), card->csd().data(), 15), 0);
  if (c.mmc) {
    EXPECT_EQ(id.rca, 1);
    EXPECT_EQ(bits(id.csd, 125, 122), c.kind == SdCardKind::Mmc4 ? 4u : 3u);
  } else {
    EXPECT_EQ(bits(id.csd, 127, 126), c.hc ? 1u : 0u);
  }
  // A high-capacity MMC is left out because its CSD cannot express the size; only the model's own
  // capacity is compared for it.
  if (!id.hc || !c.mmc) { EXPECT_EQ(csd_capacity(id.csd), c.capacity); }
  EXPECT_EQ(card->capacity(), c.capacity);
  // The card now takes data: write and read back a block at the far end.
  d_->clock_khz(c.mmc && c.kind == SdCardKind::Mmc3 ? 12500 : 25000);
  ASSERT_TRUE(d_->cmd(7, uint32_t{id.rca} << 16, RSP_R1B).ok());
  if (c.io) {
    // A combo card's I/O part follows the address the memory part published.
    Result r = d_->cmd(52, 0, RSP_R5);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.r1() & 0xFF, 0x32u);
    EXPECT_EQ((r.r1() >> 12) & 3, 1u) << "I/O state: command";
  }
  ASSERT_TRUE(d_->cmd(16, 512, RSP_R1).ok());
  // The last sector needs the largest address the card accepts, which shows up a mix-up of byte
  // and sector addressing or a cut-off address.
  uint64_t sector = c.capacity / 512 - 1;
  fill_random(dram(BUF), 512, 7);
  Result w = d_->data({.idx = 24, .arg = static_cast<uint32_t>(id.hc ? sector : sector * 512),
                       .read = false});
  ASSERT_TRUE(w.ok()) << std::hex << w.estat;
  // Checking the file before the read-back proves that the data reached the image and not just the
  // card model's memory.
  EXPECT_EQ(file_bytes(card->config().image, sector * 512, 512),
            std::vector<uint8_t>(dram(BUF), dram(BUF) + 512));
  Result r = d_->data({.idx = 17, .arg = static_cast<uint32_t>(id.hc ? sector : sector * 512),
                       .phys = BUF2});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::memcmp(dram(BUF), dram(BUF2), 512), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, SdIdent,
    ::testing::Values(
        IdentCase{"sd1", SdCardKind::SdV1, 64 * MiB, false, true, false, false, false, false, 64 * MiB},
        IdentCase{"sd2", SdCardKind::SdV2, 1536 * MiB, false, true, false, true, false, false, 1536 * MiB},
        IdentCase{"sdhc", SdCardKind::SdHc, 8 * GiB, false, true, false, true, true, false, 8 * GiB},
        IdentCase{"mmc3", SdCardKind::Mmc3, 96 * MiB, false, true, true, false, false, false, 96 * MiB},
        IdentCase{"mmc4", SdCardKind::Mmc4, 4 * GiB, false, true, true, false, true, false, 4 * GiB},
        IdentCase{"sdio", SdCardKind::Sdio, 0, true, false, false, false, false, false, 0},
        IdentCase{"combo", SdCardKind::Combo, 256 * MiB, true, true, false, true, true, true, 256 * MiB}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SdModel, SdhcCardWaitsForever_WithoutHighCapacitySupport) {
  make(SdCardKind::SdHc, 64 * MiB);
  d_->clock_khz(100);
  d_->power();
  d_->cmd(0, 0, RSP_NONE);
  ASSERT_TRUE(d_->cmd(8, 0x1AA, RSP_R7).ok());
  for (int i = 0; i < 200; ++i) {
    Result r = d_->acmd(41, 0x00FF8000, RSP_R3);  // no HCS
    ASSERT_TRUE(r.ok());
    // Bit 31 must stay clear through all 200 polls: the card keeps answering but never finishes
    // its power-up.
    EXPECT_FALSE(r.r1() >> 31);
    Drv::sleep(sim::NS_PER_MS);
  }
  // A wrong check pattern of CMD8 is echoed as sent; a voltage the card cannot take gets no
  // answer.
  d_->cmd(0, 0, RSP_NONE);
  EXPECT_EQ(d_->cmd(8, 0x155, RSP_R7).r1() & 0xFFF, 0x155u);
  EXPECT_EQ(d_->cmd(8, 0x2AA, RSP_R7).estat, H::ERR_CMD_TIMEOUT);
}

TEST_F(SdModel, SixtyFourGibSparseImageReportsItsTrueCapacity) {
  auto card = make(SdCardKind::SdHc, 64 * GiB);
  struct stat st {};
  ASSERT_EQ(::stat(card->config().image.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 64 * GiB);
  // st_blocks counts 512-byte units actually allocated, whereas st_size above gives the nominal
  // length.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1 * MiB) << "the image stays sparse";
  Ident id = ready_card();
  EXPECT_EQ(bits(id.csd, 69, 48), 64 * GiB / (512 * 1024) - 1);  // 131071: all 22 bits
  EXPECT_EQ(csd_capacity(id.csd), 64 * GiB);
  // The SCR says SDXC; a transfer at the last sector works.
  ASSERT_TRUE(d_->cmd(55, uint32_t{id.rca} << 16, RSP_R1).ok());
  // data() does not send CMD55, so the line above makes this CMD51 the application command that
  // returns the 8-byte SCR.
  ASSERT_TRUE(d_->data({.idx = 51, .arg = 0, .blksz = 8}).ok());
  std::array<uint8_t, 8> scr{};
  std::memcpy(scr.data(), dram(BUF), 8);
  EXPECT_EQ(bits(scr, 59, 56), 2u);  // SD 2.00
  EXPECT_EQ(bits(scr, 54, 52), 4u);  // SDXC security
  EXPECT_EQ(bits(scr, 47, 47), 1u);  // SD_SPEC3
  uint32_t last = static_cast<uint32_t>(64 * GiB / 512 - 1);
  fill_random(dram(BUF), 512, 3);
  ASSERT_TRUE(d_->data({.idx = 24, .arg = last, .read = false}).ok());
  EXPECT_EQ(file_bytes(card->config().image, 64 * GiB - 512, 512),
            std::vector<uint8_t>(dram(BUF), dram(BUF) + 512));
  // The largest size in use: 128 GiB, still one sparse file.
  SdCardConfig big;
  big.image = path("big.img");
  big.size = 128 * GiB;
  // The card is opened but not inserted; its CSD can be read directly from the model.
  auto c128 = SdCard::open(big);
  ASSERT_TRUE(c128);
  EXPECT_EQ(bits(c128->csd(), 69, 48), 128 * GiB / (512 * 1024) - 1);
  EXPECT_EQ(csd_capacity(c128->csd()), 128 * GiB);
}

TEST_F(SdModel, MmcBusTestsAndSwitches) {
  auto card = make(SdCardKind::Mmc4, 64 * MiB);
  Ident id = identify(*d_);
  ASSERT_EQ(id.failed_at, -1);
  d_->clock_khz(25000);
  ASSERT_TRUE(d_->cmd(7, 1u << 16, RSP_R1B).ok());
  // EXT_CSD: 52 MHz card type.
  ASSERT_TRUE(d_->data({.idx = 8, .arg = 0}).ok());
  // Byte 196 lists the supported card types, and its bit 1 stands for 52 MHz.
  EXPECT_EQ(dram(BUF)[196] & 2, 2);
  EXPECT_EQ(dram(BUF)[192], 5);
  // High-speed timing, then 52 MHz (48 MHz here).
  ASSERT_TRUE(d_->cmd(6, 3u << 24 | 185u << 16 | 1u << 8, RSP_R1B).ok());
  EXPECT_TRUE(card->high_speed_mode());
  d_->clock_khz(52000);
  // Bus tests: 8 bits fail on the 4-line SD socket, 4 bits pass.
  struct { unsigned width; unsigned bytes; uint8_t expect; } tests[] = {{8, 2, 0xF5}, {4, 1, 0xA5}};
  // CMD19 sends a pattern and CMD14 returns it inverted, so 0x5A comes back as 0xA5 over working
  // lines. At 8 bits the upper four lines are not connected and read as ones, which gives 0xF5.
  for (auto& t : tests) {
    d_->width(t.width);
    std::memset(dram(BUF), 0, 512);
    std::memset(dram(BUF), 0x5A, t.bytes);
    ASSERT_TRUE(d_->data({.idx = 19, .arg = 0, .read = false}).ok());
    // Clearing the buffer makes sure the byte checked below came from the card and is not the
    // pattern just sent.
    std::memset(dram(BUF), 0, 512);
    ASSERT_TRUE(d_->data({.idx = 14, .arg = 0}).ok());
    EXPECT_EQ(dram(BUF)[0], t.expect) << t.width << "-bit";
  }
  // A width the card's lines cannot carry is refused by the switch.
  ASSERT_TRUE(d_->cmd(6, 3u << 24 | 183u << 16 | 1u << 8, RSP_R1B).ok());
  // The loop's last pass left the host at 4 bits, so host and card now agree for the transfers
  // that follow.
  EXPECT_EQ(card->bus_width(), 4u);
  ASSERT_TRUE(d_->cmd(16, 512, RSP_R1).ok());
  fill_random(dram(BUF), 4096, 11);
  ASSERT_TRUE(d_->data({.idx = 25, .arg = 0, .count = 8, .read = false, .multi = true}).ok());
  ASSERT_TRUE(d_->data({.idx = 18, .arg = 0, .phys = BUF2, .count = 8, .multi = true}).ok());
  EXPECT_EQ(std::memcmp(dram(BUF), dram(BUF2), 4096), 0);
}

TEST_F(SdModel, SdHighSpeedSwitch) {
  auto card = make(SdCardKind::SdHc, 64 * MiB);
  ready_card();
  d_->clock_khz(50000);
  // At 48 MHz a default-speed card garbles its data.
  EXPECT_EQ(d_->data({.idx = 17, .arg = 0}).estat, H::ERR_DATA_CRC);
  // The switch status is itself a data block, so the clock must come down before CMD6 can be read
  // intact.
  d_->clock_khz(25000);
  ASSERT_TRUE(d_->data({.idx = 6, .arg = 0x00FFFF01, .blksz = 64}).ok());
  // The low half of byte 16 is the function chosen in group 1, and bit 1 of byte 13 says that
  // function 1 is supported. Check mode only reports, so the card must still be at default speed;
  // bit 31 of the argument makes the real switch.
  EXPECT_EQ(dram(BUF)[16] & 0xF, 1) << "check mode: high speed available";
  EXPECT_EQ(dram(BUF)[13] & 2, 2);
  EXPECT_FALSE(card->high_speed_mode());
  ASSERT_TRUE(d_->data({.idx = 6, .arg = 0x80FFFF01, .blksz = 64}).ok());
  EXPECT_TRUE(card->high_speed_mode());
  // The transfer-speed field of the CSD changes with the mode, and 0x5A stands for 50 MHz.
  EXPECT_EQ(bits(card->csd(), 103, 96), 0x5Au);
  d_->clock_khz(50000);
  EXPECT_TRUE(d_->data({.idx = 17, .arg = 0}).ok());
}

struct ClockCase {
  const char* name;
  SdCardKind kind;
  // These are requests, and the divider rounds them down: 50000 and 52000 run at 48 MHz, 25000 at
  // 24 MHz and 12500 at 12 MHz. Thus 25000 is too fast for the 20 MHz card but fine for the 26 MHz
  // one.
  unsigned too_fast_khz, fast_enough_khz;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class SdRatedClock : public SdModel, public ::testing::WithParamInterface<ClockCase> {};

// Above the rate of its mode a card's data arrive garbled: SD 25 MHz, MMC 3.x 20 MHz, MMC 4.x
// 26 MHz without high-speed timing.
TEST_P(SdRatedClock, DataFailAboveTheCardsRate) {
  const ClockCase& c = GetParam();
  make(c.kind, 64 * MiB);
  ready_card(c.kind == SdCardKind::Mmc3 || c.kind == SdCardKind::Mmc4 ? 1 : 4);
  d_->clock_khz(c.too_fast_khz);
  EXPECT_EQ(d_->data({.idx = 17, .arg = 0}).estat, H::ERR_DATA_CRC);
  d_->clock_khz(c.fast_enough_khz);
  EXPECT_TRUE(d_->data({.idx = 17, .arg = 0}).ok());
}

INSTANTIATE_TEST_SUITE_P(Cards, SdRatedClock,
                         ::testing::Values(ClockCase{"sd2", SdCardKind::SdV2, 50000, 25000},
                                           ClockCase{"mmc3", SdCardKind::Mmc3, 25000, 12500},
                                           ClockCase{"mmc4", SdCardKind::Mmc4, 52000, 25000}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SdModel, CommandsDuringABusyAndItsEnd) {
  auto card = make(SdCardKind::SdHc, 64 * MiB, 0, "class10");
  Ident id = ready_card();
  ASSERT_TRUE(d_->cmd(32, 10, RSP_R1).ok());
  ASSERT_TRUE(d_->cmd(33, 20, RSP_R1).ok());
  // CMD38 answered; the card stays busy for its erase time, holding DAT0.
  d_->clear();
  // The registers are written by hand because cmd() would wait for the end of the busy phase, and
  // this test has to look inside it.
  d_->w32(H::ARGUMENT, 0);
  d_->w16(H::COMMAND, 38 << 8 | RSP_R1B);
  ASSERT_TRUE(d_->wait(H::INT_CMD_COMPLETE));
  ns_t answered = Drv::now();
  EXPECT_EQ(d_->r32(H::PRESENT_STATE) & (H::PS_DAT_INHIBIT | H::PS_DAT0), H::PS_DAT_INHIBIT);
  d_->clear();
  // CMD13 does not need the data line: it shows the programming state.
  d_->w32(H::ARGUMENT, uint32_t{id.rca} << 16);
  d_->w16(H::COMMAND, 13 << 8 | RSP_R1);
  ASSERT_TRUE(d_->wait(H::INT_CMD_COMPLETE));
  EXPECT_EQ(state_of(d_->r32(H::RESPONSE)), 7u);
  d_->clear();
  ASSERT_TRUE(d_->wait(H::INT_XFER_COMPLETE));
  // The clock was read a little after the busy phase began, so the measured time may fall slightly
  // short of the erase time; 100 microseconds cover that.
  EXPECT_GE(Drv::now() - answered, card->config().speed.erase_ns - 100 * sim::NS_PER_US);
  EXPECT_FALSE(d_->r32(H::PRESENT_STATE) & H::PS_DAT_INHIBIT);
  EXPECT_EQ(state_of(d_->cmd(13, uint32_t{id.rca} << 16, RSP_R1).r1()), 4u);
}

// ---- card states and status ----

TEST_F(SdModel, IllegalCommandIsReportedByTheNextResponse) {
  make(SdCardKind::SdHc, 64 * MiB);
  Ident id = ready_card();
  // CMD2 is not allowed in tran, so the card stays silent. The flag appears in the next response
  // and is gone from the one after, since reading it clears it.
  EXPECT_EQ(d_->cmd(2, 0, RSP_R2).estat, H::ERR_CMD_TIMEOUT);  // not in tran
  Result r = d_->cmd(13, uint32_t{id.rca} << 16, RSP_R1);
  EXPECT_TRUE(r.r1() & ST_ILLEGAL_COMMAND);
  EXPECT_EQ(state_of(r.r1()), 4u);
  r = d_->cmd(13, uint32_t{id.rca} << 16, RSP_R1);
  EXPECT_FALSE(r.r1() & ST_ILLEGAL_COMMAND);
  // Another card's address: silence.
  EXPECT_EQ(d_->cmd(13, uint32_t(id.rca + 1) << 16, RSP_R1).estat, H::ERR_CMD_TIMEOUT);
  // CMD55 makes the next command an application command (CMD13 becomes ACMD13).
  r = d_->cmd(55, uint32_t{id.rca} << 16, RSP_R1);
  EXPECT_TRUE(r.r1() & ST_APP_CMD);
  ASSERT_TRUE(d_->data({.idx = 13, .arg = 0, .blksz = 64}).ok());
  EXPECT_EQ(dram(BUF)[0] >> 6, 2) << "SD status: 4-bit bus";
  EXPECT_EQ(dram(BUF)[8], 4) << "SD status: speed class 10";
  // Deselection is not answered.
  EXPECT_EQ(d_->cmd(7, 0, RSP_NONE).estat, 0);
  EXPECT_EQ(board_->sd.card(0)->state(), SdCard::State::Stby);
}

TEST_F(SdModel, MultiBlockReadEndingAtTheLastSectorFlagsOutOfRangeAfterTheStop) {
  auto card = make(SdCardKind::SdHc, 64 * MiB);
  Ident id = ready_card();
  // The card has 131072 sectors, so this is sector 131070 and a two-block read ends exactly at the
  // last one.
  uint32_t last = static_cast<uint32_t>(64 * MiB / 512 - 2);
  Result r = d_->data({.idx = 18, .arg = last, .count = 2, .multi = true});
  ASSERT_TRUE(r.ok());
  // The start address is valid, so the command's own response is clean. The flag comes up only
  // after the last block, when the open-ended read would run past the end.
  EXPECT_FALSE(r.r1() & ST_OUT_OF_RANGE);
  EXPECT_TRUE(d_->r32(H::RESPONSE + 12) & ST_OUT_OF_RANGE) << "in the automatic CMD12's response";
  EXPECT_TRUE(d_->cmd(13, uint32_t{id.rca} << 16, RSP_R1).r1() & ST_OUT_OF_RANGE);
  // The first CMD13 reported the flag and thereby cleared it.
  EXPECT_FALSE(d_->cmd(13, uint32_t{id.rca} << 16, RSP_R1).r1() & ST_OUT_OF_RANGE);
  // Past the end: the command answers with the error and sends nothing.
  r = d_->data({.idx = 17, .arg = last + 2});
  EXPECT_TRUE(r.r1() & ST_OUT_OF_RANGE);
  EXPECT_EQ(r.estat, H::ERR_DATA_TIMEOUT);
}

// ---- transfers ----

struct XferCase {
  const char* name;
  SdCardKind kind;
  bool dma;
  uint16_t count;
  bool auto12;
};

void PrintTo(const XferCase& c, std::ostream* os) { *os << c.name; }

class SdXfer : public SdModel, public ::testing::WithParamInterface<XferCase> {};

TEST_P(SdXfer, WritesAndReadsBackThroughTheImage) {
  const XferCase& c = GetParam();
  auto card = make(c.kind, 128 * MiB);
  Ident id = ready_card();
  const uint64_t sector = 1000;
  const size_t bytes = size_t{c.count} * 512;
  bool multi = c.count > 1;
  fill_random(dram(BUF), bytes, c.count);
  Result w = d_->data({.idx = static_cast<uint8_t>(multi ? 25 : 24), .arg = addr(id, sector),
                       .count = c.count, .read = false, .dma = c.dma, .multi = multi,
                       .auto12 = c.auto12});
  ASSERT_TRUE(w.ok()) << std::hex << w.estat;
  // Without the automatic CMD12 the controller is done but the card still waits for more blocks,
  // until it is stopped by hand.
  if (multi && !c.auto12) {
    EXPECT_EQ(card->state(), SdCard::State::Rcv);
    ASSERT_TRUE(d_->cmd(12, 0, RSP_R1B).ok());
  }
  EXPECT_EQ(file_bytes(card->config().image, sector * 512, bytes),
            std::vector<uint8_t>(dram(BUF), dram(BUF) + bytes));
  Result r = d_->data({.idx = static_cast<uint8_t>(multi ? 18 : 17), .arg = addr(id, sector),
                       .phys = BUF2, .count = c.count, .dma = c.dma, .multi = multi,
                       .auto12 = c.auto12});
  ASSERT_TRUE(r.ok()) << std::hex << r.estat;
  if (multi && !c.auto12) {
    EXPECT_EQ(card->state(), SdCard::State::Data);
    ASSERT_TRUE(d_->cmd(12, 0, RSP_R1B).ok());
  }
  EXPECT_EQ(card->state(), SdCard::State::Tran);
  EXPECT_EQ(std::memcmp(dram(BUF), dram(BUF2), bytes), 0);
  EXPECT_EQ(card->sectors_written(), c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SdXfer,
    ::testing::Values(XferCase{"sdma_single", SdCardKind::SdHc, true, 1, true},
                      XferCase{"sdma_multi_auto12", SdCardKind::SdHc, true, 64, true},
                      XferCase{"sdma_multi_cmd12", SdCardKind::SdHc, true, 16, false},
                      XferCase{"pio_single", SdCardKind::SdV2, false, 1, true},
                      XferCase{"pio_multi_auto12", SdCardKind::SdV1, false, 5, true},
                      XferCase{"pio_multi_cmd12", SdCardKind::SdHc, false, 3, false},
                      XferCase{"sdma_1024_blocks", SdCardKind::SdHc, true, 1024, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SdModel, SdmaStopsAtItsBufferBoundary) {
  auto card = make(SdCardKind::SdHc, 64 * MiB);
  ready_card();
  // 16 blocks are 8 KiB, which makes two windows of 4 KiB.
  fill_random(dram(BUF), 16 * 512, 5);
  uint64_t before = card->sectors_written();
  // 4 KiB boundary: interrupts after blocks 8 of 16; the helper continues at +4 KiB.
  Result w = d_->data({.idx = 25, .arg = 0, .count = 16, .read = false, .multi = true, .boundary = 0});
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(card->sectors_written() - before, 16u);
  EXPECT_EQ(file_bytes(card->config().image, 0, 16 * 512),
            std::vector<uint8_t>(dram(BUF), dram(BUF) + 16 * 512));
  // Reads back the same way, and the SDMA register reads what was written last.
  std::memset(dram(BUF2), 0, 16 * 512);
  ASSERT_TRUE(d_->data({.idx = 18, .arg = 0, .phys = BUF2, .count = 16, .multi = true, .boundary = 0}).ok());
  EXPECT_EQ(std::memcmp(dram(BUF), dram(BUF2), 16 * 512), 0);
  // Only the stop in the middle needs a new address. The second window ends together with the
  // transfer, so the register still holds the address from that one restart.
  EXPECT_EQ(d_->r32(H::SDMA_ADDRESS), BUF2 + 4096);
}

TEST_F(SdModel, DmaOutsideDramIsRefused) {
  make(SdCardKind::SdHc, 64 * MiB);
  ready_card();
  Result r = d_->data({.idx = 17, .arg = 0, .phys = 0x60002000});
  EXPECT_EQ(r.estat, H::ERR_DMA);
  // The buffer starts inside DRAM but the block runs 256 bytes past its end, so checking the start
  // address alone would not be enough.
  Result r2 = d_->data({.idx = 17, .arg = 0, .phys = DRAM_PHYS_BASE + DRAM_SIZE - 256});
  EXPECT_EQ(r2.estat, H::ERR_DMA);
}

TEST_F(SdModel, WrongHostBusWidthGarblesTheData) {
  make(SdCardKind::SdHc, 64 * MiB);
  ready_card();
  d_->width(1);
  EXPECT_EQ(d_->data({.idx = 17, .arg = 0}).estat, H::ERR_DATA_CRC);
  d_->width(4);
  EXPECT_TRUE(d_->data({.idx = 17, .arg = 0}).ok());
}

TEST_F(SdModel, TwoSlotsSelectedByThePinMultiplexer) {
  auto a = make(SdCardKind::SdHc, 64 * MiB, 0);
  auto b = make(SdCardKind::SdV2, 64 * MiB, 1);
  // Slot 0 is reached; the flash controller then gives the pins to slot 1 (mode 4).
  Ident ia = ready_card();
  board_->sd.set_pin_mux(0x1, 0x30000000);
  EXPECT_EQ(board_->sd.routed_slot(), 1u);
  // The card in slot 1 has not been identified yet and does not answer to the other card's
  // address.
  EXPECT_EQ(d_->cmd(13, uint32_t{ia.rca} << 16, RSP_R1).estat, H::ERR_CMD_TIMEOUT);
  Ident ib = ready_card();
  fill_random(dram(BUF), 512, 1);
  // This card takes byte addresses, so the argument means sector 10.
  ASSERT_TRUE(d_->data({.idx = 24, .arg = 512 * 10, .read = false}).ok());
  EXPECT_EQ(file_bytes(b->config().image, 512 * 10, 512), std::vector<uint8_t>(dram(BUF), dram(BUF) + 512));
  EXPECT_EQ(b->sectors_written(), 1u);
  EXPECT_EQ(a->sectors_written(), 0u);
  // The command trace tells slots, application commands and data phases apart.
  board_->sd.set_trace(true);
  ASSERT_TRUE(d_->acmd(6, 2, RSP_R1, ib.rca).ok());
  ASSERT_TRUE(d_->data({.idx = 18, .arg = 0, .count = 3, .multi = true}).ok());
  const auto& t = board_->sd.trace();
  // The four entries are CMD55, ACMD6, CMD18 and the CMD12 that the controller sent by itself.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_TRUE(t[1].app && t[1].index == 6 && t[1].slot == 1 && !t[1].data);
  EXPECT_TRUE(t[2].index == 18 && t[2].data && !t[2].write && t[2].blocks == 3 && t[2].dma);
  EXPECT_TRUE(t[3].index == 12 && t[3].automatic && t[3].answered);
  // Pins on the NAND (mode 0): no card answers.
  board_->sd.set_pin_mux(0x1, 0x00000000);
  EXPECT_EQ(d_->cmd(13, uint32_t{ib.rca} << 16, RSP_R1).estat, H::ERR_CMD_TIMEOUT);
  board_->sd.set_pin_mux(0x0, 0x30000000);  // mode 3: slot 0 again, still selected
  // Losing the pins did not reset the first card: it is still selected under its old address.
  EXPECT_EQ(state_of(d_->cmd(13, uint32_t{ia.rca} << 16, RSP_R1).r1()), 4u);
}

TEST_F(SdModel, EraseZeroesTheRange) {
  auto card = make(SdCardKind::SdHc, 64 * MiB);
  ready_card();
  fill_random(dram(BUF), 8 * 512, 9);
  ASSERT_TRUE(d_->data({.idx = 25, .arg = 100, .count = 8, .read = false, .multi = true}).ok());
  // The erase range includes both ends, so sectors 102 to 105 are cleared. In the stretch read
  // from sector 100 these are bytes 1024 to 3071, with two untouched sectors on either side.
  ASSERT_TRUE(d_->cmd(32, 102, RSP_R1).ok());
  ASSERT_TRUE(d_->cmd(33, 105, RSP_R1).ok());
  ASSERT_TRUE(d_->cmd(38, 0, RSP_R1B).ok());
  auto img = file_bytes(card->config().image, 100 * 512, 8 * 512);
  EXPECT_EQ(std::memcmp(img.data(), dram(BUF), 2 * 512), 0);
  EXPECT_EQ(img[2 * 512], 0);
  EXPECT_EQ(std::vector<uint8_t>(img.begin() + 1024, img.begin() + 3072), std::vector<uint8_t>(2048, 0));
  EXPECT_EQ(std::memcmp(img.data() + 6 * 512, dram(BUF) + 6 * 512, 1024), 0);
  // CMD38 without the range is a sequence error.
  EXPECT_TRUE(d_->cmd(38, 0, RSP_R1B).r1() & (1u << 28));
}

TEST_F(SdModel, SdioExtendedTransfersAndCardInterrupt) {
  auto card = make(SdCardKind::Sdio, 0);
  Ident id = identify(*d_);
  ASSERT_TRUE(id.io);
  // Function 1 block size 64, then CMD53 block mode write and read back.
  ASSERT_TRUE(d_->cmd(52, 1u << 31 | 0x110u << 9 | 64, RSP_R5).ok());
  fill_random(dram(BUF), 256, 4);
  // Bit 31 means write, bits 30..28 name function 1, bit 27 selects block mode and bit 26 an
  // address that counts up. The address 0x400 starts at bit 9 and the low bits hold the count of 4
  // blocks. The transfer ends by its own count, so no CMD12 is sent.
  uint32_t w = 1u << 31 | 1u << 28 | 1u << 27 | 1u << 26 | 0x400u << 9 | 4;
  ASSERT_TRUE(d_->data({.idx = 53, .arg = w, .blksz = 64, .count = 4, .read = false, .multi = true,
                        .auto12 = false}).ok());
  uint32_t rd = 1u << 28 | 1u << 27 | 1u << 26 | 0x400u << 9 | 4;
  ASSERT_TRUE(d_->data({.idx = 53, .arg = rd, .phys = BUF2, .blksz = 64, .count = 4, .multi = true,
                        .auto12 = false}).ok());
  EXPECT_EQ(std::memcmp(dram(BUF), dram(BUF2), 256), 0);
  // A function that does not exist.
  EXPECT_TRUE(d_->cmd(52, 5u << 28 | 0x10u << 9, RSP_R5).r1() & 0x200);
  // Card interrupt: function 1 enabled with the master enable.
  ASSERT_TRUE(d_->cmd(52, 1u << 31 | 0x04u << 9 | 0x03, RSP_R5).ok());
  // The value 0x03 written above sets the master enable in bit 0 and function 1 in bit 1.
  card->sdio_interrupt(1, true);
  EXPECT_TRUE(d_->r16(H::NORMAL_STATUS) & H::INT_CARD);
  EXPECT_TRUE(board_->intc.line(H::LINE));
  // The mask drops bit 8, the card interrupt. The card goes on asserting its interrupt, so the
  // handler silences it by disabling the status bit.
  d_->w16(H::NORMAL_STATUS_ENABLE, 0x0FF);  // what the interrupt handler does
  EXPECT_FALSE(d_->r16(H::NORMAL_STATUS) & H::INT_CARD);
  EXPECT_FALSE(board_->intc.line(H::LINE));
}

// ---- faults ----

struct FaultCase {
  const char* name;
  // The initialisers give the kind, the command it applies to, how many matches to skip, how many
  // to hit and the failing block. {DataCrc, 18, 0, 1, 2} spoils block 2 of the first CMD18, and
  // blocks count from 0.
  SdFault fault;
  uint8_t idx;       // the command sent
  bool data;         // a 4-block read
  uint16_t estat;    // expected error status
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SdFaults : public SdModel, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SdFaults, GiveTheirErrorBits) {
  const FaultCase& c = GetParam();
  auto card = make(SdCardKind::SdHc, 64 * MiB);
  Ident id = ready_card();
  fill_random(dram(BUF), 4 * 512, 2);
  ASSERT_TRUE(d_->data({.idx = 25, .arg = 0, .count = 4, .read = false, .multi = true}).ok());
  std::memset(dram(BUF2), 0, 4 * 512);
  // The fault goes in only after the preparing write, because that write also ends with a CMD12
  // and would use up the fault meant for the read.
  card->inject(c.fault);
  Result r = c.data ? d_->data({.idx = c.idx, .arg = 0, .phys = BUF2, .count = 4, .multi = true})
                    : d_->cmd(c.idx, uint32_t{id.rca} << 16, RSP_R1);
  EXPECT_EQ(r.estat, c.estat);
  EXPECT_TRUE(r.nstat & H::INT_ERROR);
  if (c.fault.kind == SdFault::DataCrc || c.fault.kind == SdFault::DataTimeout) {
    // Since blocks count from zero, the number of the failing block is also the number of good
    // blocks before it.
    unsigned good = c.fault.block;
    EXPECT_EQ(std::memcmp(dram(BUF), dram(BUF2), good * 512), 0) << "blocks before the fault";
    EXPECT_EQ(dram(BUF2)[good * 512], 0) << "nothing of the failed block";
  }
  if (c.data && c.estat != H::ERR_CMD_TIMEOUT) {
    // The card keeps sending until it is stopped.
    EXPECT_EQ(card->state(), SdCard::State::Data);
    // The controller reset keeps the card powered and still in its data state, so clock and width
    // are restored and CMD12 then brings the card back to tran.
    d_->init();
    d_->clock_khz(25000);
    d_->width(4);
    ASSERT_TRUE(d_->cmd(12, 0, RSP_R1B).ok());
  }
  // The fault was one-shot: the same command works again.
  d_->init();
  d_->clock_khz(25000);
  d_->width(4);
  Result again = c.data ? d_->data({.idx = c.idx, .arg = 0, .phys = BUF2, .count = 4, .multi = true})
                        : d_->cmd(c.idx, uint32_t{id.rca} << 16, RSP_R1);
  EXPECT_TRUE(again.ok()) << std::hex << again.estat;
  if (c.data) { EXPECT_EQ(std::memcmp(dram(BUF), dram(BUF2), 4 * 512), 0); }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SdFaults,
    ::testing::Values(
        FaultCase{"no_response", {SdFault::NoResponse, 13}, 13, false, H::ERR_CMD_TIMEOUT},
        FaultCase{"response_crc", {SdFault::ResponseCrc, 13}, 13, false, H::ERR_CMD_CRC},
        FaultCase{"response_end_bit", {SdFault::ResponseEndBit, -1}, 13, false, H::ERR_CMD_END_BIT},
        FaultCase{"data_crc", {SdFault::DataCrc, 18, 0, 1, 2}, 18, true, H::ERR_DATA_CRC},
        FaultCase{"data_timeout", {SdFault::DataTimeout, 18, 0, 1, 3}, 18, true, H::ERR_DATA_TIMEOUT},
        FaultCase{"auto_cmd12_lost", {SdFault::NoResponse, 12}, 18, true, H::ERR_ACMD12},
        FaultCase{"data_cmd_lost", {SdFault::NoResponse, 18}, 18, true, H::ERR_CMD_TIMEOUT}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SdModel, AutoCmd12ErrorStatusAndSkippedFaults) {
  auto card = make(SdCardKind::SdHc, 64 * MiB);
  Ident id = ready_card();
  card->inject({SdFault::NoResponse, 12});
  Result r = d_->data({.idx = 18, .arg = 0, .count = 2, .multi = true});
  EXPECT_EQ(r.estat, H::ERR_ACMD12);
  EXPECT_TRUE(r.nstat & H::INT_XFER_COMPLETE) << "the data itself arrived";
  // data() has already cleared the normal and error status, but this register still holds the
  // reason.
  EXPECT_EQ(d_->r16(H::ACMD12_ERROR), H::ACMD12_TIMEOUT);
  // The automatic stop was lost, so the card is stopped by hand before CMD13 is tried.
  d_->cmd(12, 0, RSP_R1B);
  // skip 2, then hit twice.
  card->inject({SdFault::NoResponse, 13, 2, 2});
  uint16_t got[5];
  for (auto& g : got) g = d_->cmd(13, uint32_t{id.rca} << 16, RSP_R1).estat;
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(got[2], H::ERR_CMD_TIMEOUT);
  EXPECT_EQ(got[3], H::ERR_CMD_TIMEOUT);
  EXPECT_EQ(got[4], 0);
}

TEST_F(SdModel, CardFailsAboveAChosenClock) {
  auto card = make(SdCardKind::SdHc, 64 * MiB);
  ready_card();
  card->fail_above_hz(20000000);
  EXPECT_EQ(d_->data({.idx = 17, .arg = 0}).estat, H::ERR_DATA_CRC);    // 24 MHz
  EXPECT_EQ(d_->data({.idx = 18, .arg = 0x4000, .count = 2, .multi = true}).estat, H::ERR_DATA_CRC);
  // The failed multi-block read leaves the card sending, so the controller is reset and the card
  // stopped, at a clock below the chosen limit.
  d_->init();
  d_->clock_khz(12500);  // 12 MHz
  d_->width(4);
  ASSERT_TRUE(d_->cmd(12, 0, RSP_R1B).ok());
  EXPECT_TRUE(d_->data({.idx = 17, .arg = 0}).ok());
  EXPECT_TRUE(d_->data({.idx = 18, .arg = 0x4000, .count = 2, .multi = true}).ok());
}

TEST_F(SdModel, WriteProtectedCardRefusesWrites) {
  auto card = make(SdCardKind::SdV2, 64 * MiB, 0, "instant",
                   [](SdCardConfig& c) { c.tmp_write_protect = true; });
  Ident id = ready_card();
  EXPECT_EQ(bits(id.csd, 12, 12), 1u);
  // Selects the shortest data timeout, since the test has to wait for it to run out.
  d_->w8(H::TIMEOUT_CONTROL, 0);
  fill_random(dram(BUF), 512, 8);
  Result r = d_->data({.idx = 24, .arg = 0, .read = false});
  EXPECT_TRUE(r.r1() & ST_WP_VIOLATION);
  EXPECT_EQ(r.estat, H::ERR_DATA_TIMEOUT) << "the card sends no CRC status";
  EXPECT_EQ(file_bytes(card->config().image, 0, 512), std::vector<uint8_t>(512, 0));
  EXPECT_EQ(card->sectors_written(), 0u);
}

TEST_F(SdModel, PowerLossAfterTheNthSectorWriteKeepsExactlyThoseWrites) {
  auto card = make(SdCardKind::SdHc, 64 * MiB, 0, "class10");
  Ident id = ready_card();
  bool lost = false;
  ns_t lost_at = 0;
  card->power_loss_after_writes(5, [&] { lost = true, lost_at = Drv::now(); });
  fill_random(dram(BUF), 16 * 512, 21);
  // The copy keeps the sent data apart from DRAM, so the last comparison does not depend on what
  // powering on does to the buffer.
  std::vector<uint8_t> sent(dram(BUF), dram(BUF) + 16 * 512);
  d_->w8(H::TIMEOUT_CONTROL, 0);
  ns_t t0 = Drv::now();
  Result r = d_->data({.idx = 25, .arg = 200, .count = 16, .read = false, .multi = true});
  EXPECT_TRUE(lost);
  EXPECT_GT(lost_at, t0 + 5 * card->config().speed.write_block_ns);
  EXPECT_EQ(r.estat, H::ERR_DATA_TIMEOUT);
  EXPECT_TRUE(card->lost_power());
  EXPECT_EQ(card->sectors_written(), 5u);
  auto img = file_bytes(card->config().image, 200 * 512, 16 * 512);
  EXPECT_EQ(std::memcmp(img.data(), dram(BUF), 5 * 512), 0);
  EXPECT_EQ(std::vector<uint8_t>(img.begin() + 5 * 512, img.end()), std::vector<uint8_t>(11 * 512, 0));
  // The card is dead until the board powers on again.
  d_->init();
  d_->clock_khz(25000);
  EXPECT_EQ(d_->cmd(13, uint32_t{id.rca} << 16, RSP_R1).estat, H::ERR_CMD_TIMEOUT);
  // Cuts the outage short for the whole board, so the controller and the card both have to be set
  // up again before the five surviving sectors are read.
  board_->power_on();
  d_->init();
  ready_card();
  EXPECT_TRUE(d_->data({.idx = 18, .arg = 200, .phys = BUF2, .count = 5, .multi = true}).ok());
  EXPECT_EQ(std::memcmp(dram(BUF2), sent.data(), 5 * 512), 0);
}

TEST_F(SdModel, RemovalDuringAMultiBlockWrite) {
  auto card = make(SdCardKind::SdHc, 64 * MiB, 0, "class4");
  ready_card();
  fill_random(dram(BUF), 64 * 512, 33);
  d_->clear();
  d_->w16(H::BLOCK_SIZE, 512 | 0x7000);
  d_->w16(H::BLOCK_COUNT, 64);
  d_->w32(H::SDMA_ADDRESS, BUF);
  d_->w32(H::ARGUMENT, 300);
  // The mode is a counted multi-block SDMA write with automatic CMD12. It is started by hand
  // because data() would return only after the transfer had ended.
  d_->w16(H::TRANSFER_MODE, 0x27);
  d_->w16(H::COMMAND, 25 << 8 | 0x20 | RSP_R1);
  ASSERT_TRUE(d_->wait(H::INT_CMD_COMPLETE));
  // About a third of the way in, the card is pulled.
  Drv::sleep(20 * card->config().speed.write_block_ns);
  uint64_t written = card->sectors_written();
  // The ejected card is handed back, so its counters and image can still be checked after it has
  // left the slot.
  auto gone = board_->sd.eject(0);
  uint64_t done = gone->sectors_written();
  // The sleep lasts 20 block times, so about 20 of the 64 blocks should be done; the range allows
  // for the command and for bus overhead.
  EXPECT_GE(done, 15u);
  EXPECT_LT(done, 25u);
  EXPECT_GE(done, written);
  EXPECT_FALSE(d_->r32(H::PRESENT_STATE) & H::PS_CARD_INSERTED);
  ASSERT_TRUE(d_->wait(H::INT_XFER_COMPLETE));
  EXPECT_EQ(d_->r16(H::ERROR_STATUS), H::ERR_DATA_TIMEOUT);
  EXPECT_TRUE(d_->r16(H::NORMAL_STATUS) & H::INT_CARD_REMOVE);
  auto img = file_bytes(gone->config().image, 300 * 512, 64 * 512);
  EXPECT_EQ(std::memcmp(img.data(), dram(BUF), done * 512), 0);
  EXPECT_EQ(std::vector<uint8_t>(img.begin() + done * 512, img.end()),
            std::vector<uint8_t>((64 - done) * 512, 0));
  EXPECT_EQ(gone->sectors_written(), done) << "nothing more after the removal";
}

// ---- timing ----

TEST_F(SdModel, CompletionArrivesAfterTheChargedTime) {
  auto card = make(SdCardKind::SdHc, 64 * MiB, 0, "class4");
  ready_card();
  const sim::SdSpeed& sp = card->config().speed;
  const uint64_t clk = board_->sd.card_clock_hz();
  // Converts card clocks to nanoseconds and rounds up: at 24 MHz, 104 clocks take 4333.3 ns and
  // count as 4334.
  auto ns = [&](uint64_t clocks) { return (clocks * sim::NS_PER_S + clk - 1) / clk; };
  const ns_t cmd = ns(48 + 8 + 48) + sp.cmd_ns;
  // A block takes 1024 clocks on four lines plus 18 of framing, and 9 more for a write.
  const ns_t bus_read = ns(512 * 8 / 4 + 18), bus_write = ns(512 * 8 / 4 + 18 + 9);
  // Each block costs the slower of the bus and the card. Multi-block transfers add a second
  // command time for the automatic CMD12, and a multi-block write also adds the final busy time.
  struct Case { uint8_t idx; uint16_t count; bool read; ns_t expect; } cases[] = {
      {17, 1, true, cmd + sp.read_access_ns + std::max(bus_read, sp.read_block_ns)},
      {18, 32, true, cmd + sp.read_access_ns + 32 * std::max(bus_read, sp.read_block_ns) + cmd},
      {24, 1, false, cmd + std::max(bus_write, sp.single_write_ns)},
      {25, 32, false, cmd + 32 * std::max(bus_write, sp.write_block_ns) + cmd + sp.write_busy_ns},
  };
  // Only transfer complete reaches the interrupt line.
  d_->w16(H::NORMAL_SIGNAL_ENABLE, H::INT_XFER_COMPLETE);
  for (const Case& c : cases) {
    d_->clear();
    d_->w16(H::BLOCK_SIZE, 512 | 0x7000);
    d_->w16(H::BLOCK_COUNT, c.count);
    d_->w32(H::SDMA_ADDRESS, BUF);
    d_->w32(H::ARGUMENT, 64);
    d_->w16(H::TRANSFER_MODE, static_cast<uint16_t>((c.count > 1 ? 0x26 : 0) | (c.read ? 0x10 : 0) | 1));
    // w16() spends the access time before it writes, so the command starts one access later than
    // now.
    ns_t t0 = Drv::now() + sim::Cpu::REG_ACCESS_NS;
    d_->w16(H::COMMAND, static_cast<uint16_t>(c.idx << 8 | 0x20 | RSP_R1));
    // Not a nanosecond early...
    sim::sched().advance_to(t0 + c.expect - 1);
    // A direct bus read costs no simulated time; r16() would step past the very instant being
    // checked.
    EXPECT_FALSE(sim::bus().read(H::BASE + H::NORMAL_STATUS, 2) & H::INT_XFER_COMPLETE) << int(c.idx);
    // ...and then promptly, on the interrupt line.
    ASSERT_TRUE(d_->wait(H::INT_XFER_COMPLETE));
    EXPECT_EQ(d_->r16(H::ERROR_STATUS), 0);
    EXPECT_EQ(board_->sd.last_irq_at() - t0, c.expect) << int(c.idx);
    EXPECT_TRUE(board_->intc.line(H::LINE));
    d_->clear();
    EXPECT_FALSE(board_->intc.line(H::LINE));
  }
}

TEST_F(SdModel, SlowCardStallsEveryFewSectors) {
  auto card = make(SdCardKind::SdHc, 64 * MiB, 0, "slow");
  ready_card();
  const sim::SdSpeed& sp = card->config().speed;
  ns_t t0 = Drv::now();
  // 2048 sectors in two 512 KiB runs: two stalls of the "slow" profile (one per 1024).
  for (unsigned run = 0; run < 2; ++run)
    ASSERT_TRUE(d_->data({.idx = 25, .arg = run * 1024, .count = 1024, .read = false, .multi = true}).ok());
  ns_t took = Drv::now() - t0;
  EXPECT_GE(took, 2048 * sp.write_block_ns + 2 * sp.stall_ns);
  // The 20 ms on top leave room for commands, bus overhead and the final busy phases.
  EXPECT_LT(took, 2048 * sp.write_block_ns + 2 * sp.stall_ns + 20 * sim::NS_PER_MS);
  double mb_s = 2048 * 512 / (took / 1e9) / 1e6;
  EXPECT_LT(mb_s, 1.3);
}

// ---- scenario events ----

TEST_F(SdModel, ScenarioEventsInsertAndRemoveCards) {
  sim::Scenario sc;
  std::string img = path("scenario.img");
  // parse() returns an empty string on success and an error text otherwise, which the unknown
  // event at the end checks.
  EXPECT_EQ(sc.parse("0.5s sd-insert 0 " + img + " type=sd2 size=64M speed=class4 wp\n"
                     "1s sd-remove 0\n"),
            "");
  ASSERT_EQ(sc.entries().size(), 2u);
  const auto* ins = sim::Scenario::handler("sd-insert");
  const auto* rem = sim::Scenario::handler("sd-remove");
  ASSERT_TRUE(ins && rem);
  (*ins)(*board_, sc.entries()[0].args);
  SdCard* c = board_->sd.card(0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind(), SdCardKind::SdV2);
  EXPECT_EQ(c->capacity(), 64 * MiB);
  EXPECT_TRUE(c->config().wp_switch);
  EXPECT_STREQ(c->config().speed.name, "class4");
  (*rem)(*board_, sc.entries()[1].args);
  EXPECT_FALSE(board_->sd.card(0));
  // The image stays for the next insertion, with its size.
  (*ins)(*board_, "1 " + img);
  // Only slot and path were given this time, so the size comes from the existing file and the card
  // kind falls back to its default.
  ASSERT_TRUE(board_->sd.card(1));
  EXPECT_EQ(board_->sd.card(1)->capacity(), 64 * MiB);
  EXPECT_EQ(board_->sd.card(1)->kind(), SdCardKind::SdHc);
  EXPECT_NE(sc.parse("1s sd-eject 0\n"), "");
}

// ---- through the processor: the interrupt reaches a handler on line 18 ----

struct IrqLog {
  std::vector<std::pair<ns_t, uint32_t>> seen;  // time, error << 16 | normal
};
// Global because the interrupt handler receives only the interrupt number and has no other way to
// reach the test's data.
IrqLog g_irq;

void sd_isr(INTNO) {
  // One 32-bit read takes the normal status in the low half and the error status in the high half
  // at the same moment.
  uint32_t st = readl(H::BASE + H::NORMAL_STATUS);
  g_irq.seen.emplace_back(sim::sched().now(), st);
  // Writing back the value just read clears exactly the bits that were logged, so a condition
  // raised in between is not lost.
  writel(H::BASE + H::NORMAL_STATUS, st);
  // Wakes the root task, where the test body sleeps in tslp_tsk(), so it rechecks the log at once
  // and does not wait out its timeout.
  iwup_tsk(ktest::ROOT_ID);
}

TEST(SdModelIrq, InterruptHandlerRunsAfterTheTransferTime) {
  std::string img = (std::filesystem::temp_directory_path() /
                     ("sd_model_irq_" + std::to_string(::getpid()) + ".img")).string();
  g_irq = {};
  // These live outside the lambda because the checks on them run after the simulated system has
  // stopped.
  ns_t started = 0, expected = 0;
  std::vector<uint8_t> first(512);
  auto r = ktest::run([&] {
    SdCardConfig cfg;
    cfg.image = img;
    cfg.size = 64 * MiB;
    sim::sd_speed_profile("class10", &cfg.speed);
    auto card = SdCard::open(cfg);
    ASSERT_TRUE(card);
    ktest::board().sd.insert(0, card);
    T_DINH dinh{TA_HLNG, sd_isr};
    ASSERT_EQ(def_inh(H::LINE, &dinh), E_OK);
    intc_set_trigger(H::LINE, 4);
    intc_enable(H::LINE);
    const uint32_t B = H::BASE;
    writeb(B + H::SOFTWARE_RESET, 1);
    while (readb(B + H::SOFTWARE_RESET)) {
    }
    writeb(B + H::TIMEOUT_CONTROL, 0x0E);
    writew(B + H::NORMAL_STATUS_ENABLE, 0x1CF);
    writew(B + H::NORMAL_SIGNAL_ENABLE, 0x1CF);
    writew(B + H::ERROR_STATUS_ENABLE, 0x1FF);
    writew(B + H::ERROR_SIGNAL_ENABLE, 0x1FF);
    writeb(B + H::POWER_CONTROL, 0x0E);
    writeb(B + H::POWER_CONTROL, 0x0F);
    writew(B + H::CLOCK_CONTROL, 0x0101);  // 24 MHz: commands are quick enough here
    writew(B + H::CLOCK_CONTROL, 0x0105);
    auto command = [&](uint8_t idx, uint32_t arg, uint16_t rsp) {
      // The log size is taken before the command is written; otherwise an interrupt that came at
      // once would be missed and the loop below would wait for another.
      size_t n = g_irq.seen.size();
      writel(B + H::ARGUMENT, arg);
      writew(B + H::COMMAND, static_cast<uint16_t>(idx << 8 | rsp));
      while (g_irq.seen.size() == n) tslp_tsk(100);
      return readl(B + H::RESPONSE);
    };
    command(0, 0, RSP_NONE);
    command(8, 0x1AA, RSP_R7);
    uint32_t ocr = 0;
    while (!(ocr >> 31)) {
      command(55, 0, RSP_R1);
      ocr = command(41, 0x40FF8000, RSP_R3);
      dly_tsk(1);
    }
    command(2, 0, RSP_R2);
    uint16_t rca = static_cast<uint16_t>(command(3, 0, RSP_R6) >> 16);
    command(7, uint32_t{rca} << 16, RSP_R1B);
    // 8 blocks by SDMA at 24 MHz on one line.
    size_t n = g_irq.seen.size();
    writew(B + H::BLOCK_SIZE, 512 | 0x7000);
    writew(B + H::BLOCK_COUNT, 8);
    writel(B + H::SDMA_ADDRESS, BUF);
    writel(B + H::ARGUMENT, 0);
    // Multi-block, read, automatic CMD12, counted and DMA, all in one value.
    writew(B + H::TRANSFER_MODE, 0x37);
    started = sim::sched().now() + sim::Cpu::REG_ACCESS_NS;
    writew(B + H::COMMAND, 18 << 8 | 0x20 | RSP_R1);
    // Entries from before the start are ignored, since CMD7 with its busy phase may log a transfer
    // complete of its own.
    auto done = [&] {
      for (auto& [t, st] : g_irq.seen)
        if (t >= started && (st & (H::INT_XFER_COMPLETE | H::INT_ERROR))) return true;
      return false;
    };
    while (!done()) tslp_tsk(100);
    (void)n;
    const sim::SdSpeed& sp = card->config().speed;
    uint64_t clk = 24000000;
    auto ns = [&](uint64_t c) { return (c * sim::NS_PER_S + clk - 1) / clk; };
    ns_t cmd = ns(104) + sp.cmd_ns;
    // The bus was left at one line, so a block takes 512 * 8 + 18 = 4114 clocks. One command time
    // stands for CMD18 and the other for the automatic CMD12.
    expected = cmd + sp.read_access_ns + 8 * std::max(ns(512 * 8 + 18), sp.read_block_ns) + cmd;
    std::memcpy(first.data(), dram(BUF), 512);
  });
  EXPECT_EQ(r.stop, sim::Stop::PowerOff);
  // The last two log entries must be command complete and then transfer complete of the CMD18
  // read.
  ASSERT_GE(g_irq.seen.size(), 2u);
  auto [t_done, st] = g_irq.seen.back();
  EXPECT_TRUE(st & H::INT_XFER_COMPLETE);
  auto [t_cmd, st_cmd] = g_irq.seen[g_irq.seen.size() - 2];
  EXPECT_TRUE(st_cmd & H::INT_CMD_COMPLETE);
  EXPECT_GT(t_cmd, started);
  EXPECT_LT(t_cmd, t_done);
  EXPECT_GE(t_done, started + expected);
  // The handler logs the time at which it runs, so up to 5 microseconds of interrupt delay are
  // allowed on top of the transfer time.
  EXPECT_LT(t_done, started + expected + 5 * sim::NS_PER_US);
  EXPECT_EQ(first, file_bytes(img, 0, 512));
  std::filesystem::remove(img);
}

}  // namespace
