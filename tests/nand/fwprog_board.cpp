#include "fwprog_board.h"

#include <cstring>

#include "arch/dram.h"
#include "boot/fwprog.h"
#include "bootrun.h"

namespace fwprog_board {

sim::NandChip::Cells program(const sim::NandChip::Cells& cells, const std::vector<uint8_t>& file,
                             std::string* console) {
  auto chip = std::shared_ptr<sim::NandChip>(sim::NandChip::open(sim::NandGeometry{}, ""));
  chip->set_cells(cells);
  sim::BoardConfig cfg;
  cfg.boot_mode = 0;  // the straps the boot programs decode as NAND flash
  const auto r =
      bootrun::run_on([&](sim::Board& b) { b.fit_nand(chip); },
                      [&] {
                        std::memcpy(dram_at<uint8_t>(boot::FWPROG_BASE), file.data(), file.size());
                        boot::fwprog_main();
                      },
                      600 * sim::NS_PER_S, cfg);
  *console = r.console;
  return chip->cells();
}

}  // namespace fwprog_board
