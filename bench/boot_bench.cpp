// One power-on to the firmware's entry through the boot chain (the bootstrap from NAND block 0,
// the boot loader reading the table, loading, checking and inflating the firmware image, the tag
// list and the jump), on a chip the flash programmer wrote with this build's fwprog.bin, against
// zlib's own inflate and CRC-32 of the same stored firmware image in the same run: the work the
// boot loader cannot do without.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>

#include "arch/cpu.h"
#include "arch/dram.h"
#include "arch/hostimg.h"
#include "boot/bld.h"
#include "boot/bst.h"
#include "boot/fwprog.h"
#include "boot/pack.h"
#include "host.h"
#include "sim/board.h"
#include "sim/nand.h"

namespace {

using bootpack::bytes;

bool g_entered = false;

[[noreturn]] void firmware_entry(uint32_t, uint32_t, uint32_t) {
  g_entered = true;
  sim::cpu().request_stop(sim::Stop::PowerOff);
  for (;;) arch_interrupt_point();
}

const bytes& programmer_file() {
  static const bytes f = hosttest::read_file(BOOT_DIR "/fwprog.bin");
  return f;
}

[[noreturn]] void programmer_entry(uint32_t, uint32_t, uint32_t) {
  std::memcpy(dram_at<uint8_t>(boot::FWPROG_BASE), programmer_file().data(), programmer_file().size());
  boot::fwprog_main();
  sim::cpu().request_stop(sim::Stop::PowerOff);
  for (;;) arch_interrupt_point();
}

// The chip as the programmer leaves it (a new chip of 2048 blocks).
const sim::NandChip::Cells& programmed() {
  static const sim::NandChip::Cells cells = [] {
    sim::NandGeometry g;
    g.blocks_per_bank = 2048;
    std::shared_ptr<sim::NandChip> chip(sim::NandChip::open(g, ""));
    sim::BoardConfig cfg;
    cfg.boot_mode = 0;
    sim::Board b(cfg);
    b.fit_nand(chip);
    b.power_on(programmer_entry);
    b.run_until(600 * sim::NS_PER_S);
    b.power_off();
    return chip->cells();
  }();
  return cells;
}

// The stored firmware image's body (gzip) in the programmer file, behind its 256-byte header.
bytes stored_pri() {
  const bytes& file = programmer_file();
  const uint32_t at = boot::get32(file.data() + HI_LAYOUT);
  const uint32_t start = boot::get32(file.data() + at + 8 * 3), end = boot::get32(file.data() + at + 8 * 3 + 4);
  return bytes(file.begin() + start + 256, file.begin() + end);
}

void BM_BootToTheFirmware(benchmark::State& state) {
  if (programmer_file().empty()) return state.SkipWithError("no " BOOT_DIR "/fwprog.bin");
  const sim::NandChip::Cells& cells = programmed();
  sim::NandGeometry g;
  g.blocks_per_bank = 2048;
  for (auto _ : state) {
    std::shared_ptr<sim::NandChip> chip(sim::NandChip::open(g, ""));
    chip->set_cells(cells);
    sim::cpu().place_program(HOSTIMG_BST, boot::bst_entry);
    sim::cpu().place_program(HOSTIMG_BLD, boot::bld_entry);
    sim::cpu().place_program(HOSTIMG_PRI, firmware_entry);
    g_entered = false;
    sim::BoardConfig cfg;
    cfg.boot_mode = 0x20;  // NAND with 2 KB pages
    sim::Board b(cfg);
    b.fit_nand(chip);
    b.power_on_chip();
    b.run_until(2 * sim::NS_PER_S);
    b.power_off();
    if (!g_entered) return state.SkipWithError("the firmware was not entered");
  }
  state.counters["pri_bytes"] = static_cast<double>(stored_pri().size());
}
// The board runs the boot programs on threads of its own: the process's CPU time is the cost.
BENCHMARK(BM_BootToTheFirmware)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ZlibInflateAndCrc32(benchmark::State& state) {
  const bytes pri = stored_pri();
  bytes out(64 << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::crc32(0, pri.data(), static_cast<uInt>(pri.size())));
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = const_cast<Bytef*>(pri.data());
    z.avail_in = static_cast<uInt>(pri.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return state.SkipWithError("the stored image does not inflate");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["pri_bytes"] = static_cast<double>(pri.size());
}
BENCHMARK(BM_ZlibInflateAndCrc32)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
