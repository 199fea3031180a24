#include "fwprog_board.h"

#include <cstring>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/hostimg.h"
#include "boot/bld.h"
#include "boot/bst.h"
#include "boot/fwprog.h"
#include "bootrun.h"
#include "sim/board.h"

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
  // The local shared pointer keeps the chip alive after the run, so its final cells can still be
  // read.
  return chip->cells();
}

namespace {

ChainBoot* g_boot = nullptr;

[[noreturn]] void firmware_stand_in(uint32_t, uint32_t, uint32_t) {
  g_boot->entered = true;
  const uint8_t* at = dram_at<uint8_t>(0xc0100000);
  g_boot->record.assign(at, at + HOSTIMG_SIZE);
  sim::cpu().request_stop(sim::Stop::PowerOff);
  // The entry must not return, so it loops here after requesting the stop.
  for (;;) arch_interrupt_point();
}

}  // namespace

ChainBoot boot_chain(const sim::NandChip::Cells& cells) {
  ChainBoot r;
  g_boot = &r;
  auto chip = std::shared_ptr<sim::NandChip>(sim::NandChip::open(sim::NandGeometry{}, ""));
  chip->set_cells(cells);
  sim::cpu().place_program(HOSTIMG_BST, boot::bst_entry);
  sim::cpu().place_program(HOSTIMG_BLD, boot::bld_entry);
  sim::cpu().place_program(HOSTIMG_PRI, firmware_stand_in);
  sim::BoardConfig cfg;
  cfg.boot_mode = 0x20;  // NAND with 2 KB pages, as the bootstrap reads it
  sim::Board b(cfg);
  b.fit_nand(chip);
  b.power_on_chip();
  // Bounds the boot to one simulated second; if the firmware is not reached by then, `entered`
  // stays false.
  b.run_until(sim::NS_PER_S);
  r.console = b.console();
  r.halt = sim::cpu().halt_reason();
  b.power_off();
  g_boot = nullptr;
  return r;
}

}  // namespace fwprog_board
