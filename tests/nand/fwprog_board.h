// The boot programs' flash programmer run on a board of its own (the boot programs keep their
// names apart from the firmware's, so the firmware's tests reach them through this one call).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/nand.h"

namespace fwprog_board {

// The chip `cells` after the programmer file `file` ran on it; its console in `console`.
sim::NandChip::Cells program(const sim::NandChip::Cells& cells, const std::vector<uint8_t>& file,
                             std::string* console);

// A power-on of the chip `cells` as the chip does it (NAND with 2 KB pages): the bootstrap from
// block 0, the boot loader, and the firmware's entry taken by a stand-in that keeps the host-image
// record the boot loader placed there (which firmware it is) and stops the board.
struct ChainBoot {
  bool entered = false;
  std::vector<uint8_t> record;  // the firmware's first bytes at its entry
  std::string console, halt;
};
ChainBoot boot_chain(const sim::NandChip::Cells& cells);

}  // namespace fwprog_board
