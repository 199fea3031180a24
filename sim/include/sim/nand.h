// The board's NAND: a chip over an image file (or memory) and the NAND side of the flash I/O
// controller at 0x60001000, with the DMA endpoint of its data FIFO at 0x60000000.
//
// The chip: any geometry of the chip table (ID, page and spare size, pages per block, blocks per
// bank, banks). Programming only clears bits and a page may be programmed again; erasing sets a
// block to 0xFF. The image stores every byte inverted so that a sparse (never written) file reads
// as an erased chip; per page it holds the main area followed by the spare.
//
// The controller's ECC: two 3-byte Hamming codes per 512-byte sector (one per 256-byte half),
// stored inverted. 2 KiB pages: bytes 8-13 of each 16-byte sub-spare; 512-byte pages: bytes 2-4
// and 6-8 of the spare. The translation layer's bytes (0, 2-3, 5 of a sub-spare; 0-1, 5, 11-14 of
// a small spare) stay untouched. A sector whose code bytes are all 0xFF reads clean only when its
// data's code is all 0xFF too (erased data, or zeros); a half-programmed page reads uncorrectable.
//
// Faults: factory bad blocks (marker 0x00 in page 0's spare), program and erase failures per
// block, blocks failing from their Nth program or erase on, bit flips (one flip is corrected,
// two are not), transient ECC failures of a page, and power loss after the Nth program or erase
// (that operation is left half done).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "arch/memmap.h"
#include "sim/bus.h"
#include "sim/cec.h"
#include "sim/dma_endpoint.h"
#include "sim/hport.h"
#include "sim/sched.h"

namespace sim {

class FlashIo;
class Dma;
class Gpio;
class Hdmi;

struct NandGeometry {
  uint32_t id = 0xADDA9095;  // first ID byte in bits 31-24
  uint32_t main = 2048;
  uint32_t spare = 64;
  uint32_t pages_per_block = 64;
  uint32_t blocks_per_bank = 2048;
  uint32_t banks = 1;
  uint32_t blocks() const { return blocks_per_bank * banks; }
  uint32_t pages() const { return blocks() * pages_per_block; }
  uint64_t bank_bytes() const { return uint64_t{blocks_per_bank} * pages_per_block * main; }
};

// The controller's Hamming code of 256 bytes (3 bytes, inverted parities).
void nand_model_ecc256(const uint8_t* data, uint8_t code[3]);

class NandChip {
 public:
  // A chip over `path` (created sparse when missing), or in memory for an empty path.
  static std::unique_ptr<NandChip> open(const NandGeometry& g, const std::string& path,
                                        std::string* err = nullptr);
  ~NandChip();

  const NandGeometry& geometry() const { return g_; }
  // Whether the image existed before open (else it is a blank chip).
  bool existed() const { return existed_; }

  // ---- raw access (no faults, no counting): tests, the factory and the programmer ----
  void peek(uint32_t page, uint8_t* main, uint8_t* spare) const;
  void poke(uint32_t page, const uint8_t* main, const uint8_t* spare);  // ANDs like a program
  void wipe(uint32_t block);
  // The controller's code for a page's main area into its spare (what a program with ECC does).
  void ecc_fill(const uint8_t* main, uint8_t* spare) const;
  // A factory bad block: marker 0x00 in page 0's spare (byte 5 small spares, byte 0 large).
  void mark_factory_bad(uint32_t block);
  // The cells of an in-memory chip, to be put back on another chip of the same geometry (tests
  // that boot a board again on what an earlier board left).
  using Cells = std::map<uint32_t, std::vector<uint8_t>>;
  Cells cells() const { return Cells(mem_.begin(), mem_.end()); }
  void set_cells(const Cells& c) { mem_.clear(); mem_.insert(c.begin(), c.end()); }

  // ---- the operations the controller issues ----
  // Reads `n` bytes of page `page` from column `col` of the main area (or the spare); with ECC,
  // corrects single flips and answers false for uncorrectable sectors.
  bool read(uint32_t page, uint32_t col, bool spare, bool ecc, uint8_t* out, uint32_t n);
  // Programs; false for a failed program (status bit 0).
  bool program(uint32_t page, uint32_t col, bool spare, bool ecc, const uint8_t* in, uint32_t n);
  bool erase(uint32_t block);
  bool copy_back(uint32_t src_page, uint32_t dst_page);

  // ---- faults ----
  std::set<uint32_t> fail_program;  // blocks whose programs fail
  std::set<uint32_t> fail_erase;    // blocks whose erases fail
  // block -> how many of its next programs (or erases) fail.
  std::map<uint32_t, unsigned> fail_program_times, fail_erase_times;
  // block -> ordinal of its program/erase from which it fails (1: the next one).
  std::map<uint32_t, uint32_t> wear_out;
  // Flips `bits` bits of sector `sector` of page `page` in the stored data.
  void flip(uint32_t page, uint32_t sector, unsigned bits);
  // Flips bits `mask` of spare byte `byte` of page `page` in the stored data.
  void flip_spare(uint32_t page, uint32_t byte, uint8_t mask);
  // Blocks into which copy-backs fail (status bit 0), other programs going through.
  std::set<uint32_t> fail_copy_back;
  // Cells stuck at zero: bits `mask` of main-area byte `byte` of page `page` never keep a one
  // a program brings (the controller's code is still computed from the data it was given).
  void stick_at_zero(uint32_t page, uint32_t byte, uint8_t mask) {
    stuck_zero_[uint64_t{page} * g_.main + byte] |= mask;
  }
  void unstick() { stuck_zero_.clear(); }
  // The chip stays busy after a program: its status lacks the ready bit (6).
  bool stuck_busy = false;
  // The next `n` ECC reads of page `page` fail without changing the data.
  std::map<uint32_t, unsigned> ecc_fail;
  // Power is cut during the Nth program or erase from now (0: never); the callback runs then.
  void cut_power_after(uint64_t n) { cut_at_ = n ? ops_ + n : 0; }
  std::function<void()> on_power_cut;
  bool powered() const { return !cut_; }

  uint64_t programs() const { return programs_; }
  uint64_t erases() const { return erases_; }
  uint64_t copy_backs() const { return copy_backs_; }
  uint64_t ecc_corrected() const { return corrected_; }

 private:
  NandChip() = default;
  uint32_t page_bytes() const { return g_.main + g_.spare; }
  void load(uint32_t page, uint8_t* buf) const;
  void store(uint32_t page, const uint8_t* buf);
  bool counted_fails(uint32_t block);
  static bool take(std::map<uint32_t, unsigned>& m, uint32_t block);
  bool power_cut_now();
  // Checks and corrects one 512-byte sector of a full page buffer: 0 clean, 1 corrected,
  // -1 uncorrectable.
  int ecc_check(uint8_t* page_buf, uint32_t sector) const;
  // The same for the three user bytes of a sector's spare group against their check code.
  int user_check(uint8_t* spare, uint32_t sector) const;
  // Where a sector's code (three bytes, then the user bytes' two) and its user bytes lie in the
  // spare.
  uint32_t ecc_at(uint32_t sector) const;
  uint32_t user_at(uint32_t sector) const;
  static void sector_code(const uint8_t* data, uint8_t code[3]);
  static void user_code(const uint8_t u[3], uint8_t code[2]);

  NandGeometry g_;
  int fd_ = -1;
  std::map<uint32_t, std::vector<uint8_t>> mem_;  // stored pages (inverted), sparse
  bool existed_ = false;
  bool cut_ = false;
  uint64_t programs_ = 0, erases_ = 0, ops_ = 0, corrected_ = 0, cut_at_ = 0, copy_backs_ = 0;
  std::map<uint32_t, uint32_t> block_ops_;
  std::map<uint64_t, uint8_t> stuck_zero_;
};

// The block at 0x6000B000: the NAND bank register (+0x4C bit 2: more than one chip select in
// use), the host port (sim/hport.h: its control and status words and its two FIFOs) and the CEC
// controller with the cable's CEC line (sim/cec.h); the block's other registers are plain storage
// until their owners extend it.
class Hdmi : public Model {
 public:
  static constexpr uint32_t BASE = HDMI_BASE;
  static constexpr uint32_t BANK_REG = 0x4C;
  static constexpr uint32_t BANK_BIT = 1u << 2;
  const char* name() const override { return "hdmi"; }
  uint32_t read(uint32_t offset, unsigned) override {
    offset &= 0xFFF;
    if (offset == TX_STATUS) return (regs_[offset / 4] & ~(HPD | RXSENSE)) | lines_;
    if (offset == CecLine::LINE) return cec.line_status();
    return offset == HostPort::STATUS ? hport.status() : regs_[offset / 4];
  }
  void write(uint32_t offset, uint32_t value, unsigned) override {
    offset &= 0xFFF;
    if (offset == HostPort::STATUS) return;
    const uint32_t old = regs_[offset / 4];
    regs_[offset / 4] = value;
    if (offset == HostPort::CTRL) {
      hport.control(old, value);
      regs_[offset / 4] &= ~uint32_t{HostPort::CTL_DRAIN};  // the request clears itself
    }
    if (offset == CecLine::CTRL) cec.control_written(value);
    if (offset == CecLine::INT_STATUS || offset == CecLine::INT_ENABLE) cec.irq_words_written();
  }
  void reset() override {
    for (auto& r : regs_) r = 0;
    hport.reset();
    cec.reset();
  }
  bool multi_bank() const { return regs_[BANK_REG / 4] & BANK_BIT; }
  // The transmitter's side: its status word carries the cable's hot-plug and receiver-sense
  // lines; the rest of its registers are read back as written.
  static constexpr uint32_t TX_STATUS = 0x14, HPD = 1u << 1, RXSENSE = 1u << 13;
  void set_lines(bool hpd, bool rx) { lines_ = (hpd ? HPD : 0) | (rx ? RXSENSE : 0); }
  uint32_t reg(uint32_t offset) const { return regs_[(offset & 0xFFF) / 4]; }

 private:
  uint32_t regs_[0x1000 / 4] = {};
  uint32_t lines_ = 0;

 public:
  HostPort hport{regs_};
  CecLine cec{regs_};
};



// The NAND requests of the flash I/O controller: served through the flash I/O model's register
// file (the pins are claimed on every access), completed with lines 16 and 17.
class NandCtrl : public DmaEndpoint {
 public:
  static constexpr uint32_t FIFO = NAND_FIFO_BASE;
  enum : uint32_t {
    CTR = 0x000, STA = 0x004, DMA_CTR = 0x080, DMA_ADDR = 0x084, DMA_STA = 0x08C,
    FLAGS = 0x120, CMD = 0x124, TIM0 = 0x128, TIM5 = 0x13C, STATUS = 0x140, ID = 0x144,
    CB_DST = 0x148, CLR = 0x150,
  };
  // Chip times.
  static constexpr ns_t T_CMD = 1000, T_READ = 25000, T_PROG = 200000, T_ERASE = 1500000,
                        NS_PER_BYTE = 25;

  NandCtrl(FlashIo& fio, Gpio& gpio, Hdmi& hdmi);
  ~NandCtrl() override;
  void attach(NandChip* chip) { chip_ = chip; }
  NandChip* chip() const { return chip_; }
  void reset();

  bool pull(uint8_t* dst, uint32_t n) override;
  bool push(const uint8_t* src, uint32_t n) override;
  bool ready() const override { return xfer_armed_; }

  uint64_t requests() const { return requests_; }
  // The reads of the chip, one record per DMA request, kept while asked for.
  struct ReadRec {
    uint32_t page, col, bytes;
    bool spare;
  };
  void log_reads(bool on) { log_reads_ = on; read_log_.clear(); }
  const std::vector<ReadRec>& read_log() const { return read_log_; }
  // Requests made while the pins were routed elsewhere.
  uint64_t refused() const { return refused_; }

 private:
  void on_write(uint32_t offset, uint32_t value);
  void command(uint32_t word);
  void start_dma(uint32_t ctl);
  void finish(ns_t after, bool dma);
  static void fire(Event* e);
  // Byte address -> chip page and column; false outside the chip or an absent bank.
  bool locate(uint64_t addr, uint32_t* page, uint32_t* col) const;
  uint64_t address(uint32_t low) const;
  bool write_enabled() const;

  FlashIo& fio_;
  Gpio& gpio_;
  Hdmi& hdmi_;
  NandChip* chip_ = nullptr;
  Event ev_;
  bool pending_dma_ = false;
  // The DMA request in flight.
  bool xfer_read_ = false, xfer_spare_ = false, xfer_ecc_ = false, xfer_armed_ = false;
  uint64_t xfer_addr_ = 0;
  uint32_t xfer_len_ = 0;
  uint32_t xfer_status_ = 0;
  std::vector<uint8_t> fifo_;
  uint64_t requests_ = 0, refused_ = 0;
  bool log_reads_ = false;
  std::vector<ReadRec> read_log_;
};

}  // namespace sim

namespace sim {

// What the factory and the flash programmer leave on a new board's chip: the seeded factory bad
// blocks, the partition table (partition 1) with an entry for the ROM image, and the ROM image in
// partition 7 (bad blocks skipped), all programmed with the controller's ECC. The partitions are
// laid out as the firmware lays them out (whole blocks from block 0 in id order).
struct NandFactory {
  std::vector<uint32_t> bad_blocks;
  std::vector<uint8_t> rom_image;
  // The DSP microcode partition image (partition 8), with its table entry; a non-zero preload
  // address marks it as placed in memory there by the boot loader (flag bit 1).
  std::vector<uint8_t> dsp_image;
  uint32_t dsp_preload_addr = 0;
};
// First block and block count of firmware partition `id` on a chip of this geometry.
void nand_fw_part(const NandGeometry& g, int id, uint32_t* first, uint32_t* count);
// False when the ROM or the DSP image does not fit its partition.
bool nand_factory(NandChip& chip, const NandFactory& f, std::string* err = nullptr);
// Whether a block of firmware partition 1 holds a partition table (its device block's magic).
bool nand_has_ptb(const NandChip& chip);

}  // namespace sim
