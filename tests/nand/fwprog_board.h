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

}  // namespace fwprog_board
