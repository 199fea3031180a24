// Helpers of the SD stack's tests: a board with the SD host started, cards backed by image files
// in a scratch directory, a tap on the controller's registers, and what the card manager and
// the debounce received.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "sd_deps.h"
#include "sdmmc.h"
#include "sim/board.h"
#include "sim/sd_card.h"
#include "sim/sd_host.h"

namespace sdtest {

// A tap between the bus and the SD host model: records what the driver writes and can bend
// what it reads, to make controller faults the model does not have.
class SdTap : public sim::Model {
 public:
  struct Cmd {
    sim::ns_t at;
    uint16_t reg;   // the command register as written
    uint32_t arg;
    bool swallowed;
    unsigned index() const { return (reg >> 8) & 0x3F; }
    unsigned rsp() const { return reg & 0x1F; }
    bool data() const { return reg & 0x20; }
  };

  explicit SdTap(sim::SdHost& host) : host_(host) {}
  const char* name() const override { return "sd-tap"; }
  uint32_t read(uint32_t offset, unsigned size) override;
  void write(uint32_t offset, uint32_t value, unsigned size) override;

  std::vector<Cmd> cmds;            // every command register write
  std::vector<uint32_t> dma_addrs;  // every DMA address written by the driver
  std::vector<uint16_t> block_sizes;
  std::vector<unsigned> dividers;   // every clock divider set (N of base / 2N; 0 the base)
  // The next `n` writes of command `index` do not reach the controller (no interrupt follows).
  void swallow(unsigned index, unsigned n) { swallow_index_ = static_cast<int>(index); swallow_n_ = n; }
  // The software reset never reads back as done.
  bool stuck_reset = false;
  // The response to the next command `index` carries these extra status bits.
  void status_bits(unsigned index, uint32_t bits) { or_index_ = static_cast<int>(index); or_bits_ = bits; }
  // After command `index` is written, the controller signals these error bits (force-event).
  void force_error(unsigned index, uint16_t bits) { force_index_ = static_cast<int>(index); force_bits_ = bits; }
  void clear();

 private:
  sim::SdHost& host_;
  uint32_t arg_ = 0;
  int swallow_index_ = -1;
  unsigned swallow_n_ = 0;
  int or_index_ = -1;
  uint32_t or_bits_ = 0;
  bool or_armed_ = false;
  int force_index_ = -1;
  uint16_t force_bits_ = 0;
};

struct Options {
  std::string cmdline = sim::DEFAULT_CMDLINE;
  sim::ns_t limit = 600 * sim::NS_PER_S;
  // How the SD host starts before the body: by the test itself (the storage layer then leaves
  // the cards to the test), or by the storage bring-up through the SD stack's link table (the
  // storage task then initialises inserted cards), or not at all.
  enum Start { Test, Storage, None } start = Test;
  // Runs on the board before the bring-up (cards in their slots from power-on).
  std::function<void()> before;
};

// Boots a board, does what the start-up does before the storage bring-up, installs the tap,
// starts the card manager with its tasks, starts the SD host and runs `body` in the root task.
ktest::Result run(std::function<void()> body, const Options& opt = {});

sim::Board& board();
SdTap& tap();
SDMMC_HOST* host();
SDMMC_CARD* card(unsigned slot);

// A card with a sparse image of `size` bytes in the test's scratch directory.
std::shared_ptr<sim::SdCard> make_card(sim::SdCardKind kind, uint64_t size,
                                       const std::string& speed = "instant",
                                       const std::function<void(sim::SdCardConfig&)>& tweak = {});
// Inserts a card into a slot of the board (the card-detect interrupt follows for slot 0).
void insert(unsigned slot, std::shared_ptr<sim::SdCard> c);
// A card inserted and initialised with no retries; the result of the initialisation.
int ready(unsigned slot, sim::SdCardKind kind, uint64_t size, const std::string& speed = "instant",
          const std::function<void(sim::SdCardConfig&)>& tweak = {});

// DRAM at a physical address the firmware does not use (0xC4000000 and up).
uint8_t* dram(uint32_t phys);
inline constexpr uint32_t BUF = 0xC4000000;

// The drive's I/O error ring, newest first (empty entries left out).
std::vector<SCM_IOERR> ioerrs(int drive);
// The drive registered at an index (null when none).
inline STG_DRIVE* drive(int index) { return scm_get_drive(index); }
// The model's command trace of slot `slot`, as "CMD17" / "ACMD41" / "auto CMD12" words.
std::vector<std::string> trace_words(int slot = -1);

// Bytes of the card's image.
std::vector<uint8_t> image(sim::SdCard& c, uint64_t byte, size_t len);
void fill(uint8_t* p, size_t n, uint32_t seed);

}  // namespace sdtest
