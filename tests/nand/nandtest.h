// Helpers of the NAND tests: a board with a NAND chip of any chip-table geometry in memory (or
// over a file), the storage bring-up's start, and what the firmware printed.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "nand.h"
#include "scm.h"
#include "sim/board.h"
#include "sim/nand.h"

namespace nandtest {

struct Options {
  sim::NandGeometry geo;  // the built-in chip unless changed
  std::string image;      // empty: in memory
  // Runs on the chip before power-on (factory state, faults).
  std::function<void(sim::NandChip&)> before;
  // Starts the flash host (detection, layout, driver set-up) before the body.
  bool host = true;
  sim::ns_t limit = 600 * sim::NS_PER_S;
  std::string cmdline = sim::DEFAULT_CMDLINE;
};

ktest::Result run(std::function<void()> body, const Options& opt = {});

sim::NandChip& chip();
sim::Board& board();
// The geometry of a chip-table row (one bank unless given).
sim::NandGeometry row_geometry(int row, uint32_t banks = 1);

// DRAM the firmware does not use, 32-byte aligned at BUF.
inline constexpr uint32_t BUF = 0xC4000000;
uint8_t* dram(uint32_t phys);
void fill(uint8_t* p, size_t n, uint32_t seed);
std::vector<SCM_IOERR> ioerrs();
// The storage bring-up as the main task runs it, then the storage task's handling of the NAND's
// insertion (drive A: formatted when it is not).
void storage_up();

}  // namespace nandtest
