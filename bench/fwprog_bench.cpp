// The flash programmer's throughput: a programmer file with a 4 MB image programmed into an
// in-memory chip, every page read back and compared, against zlib's crc32 over the same bytes
// (what the programmer must at least do once per image) in the same run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "arch/dram.h"
#include "arch/le.h"
#include "boot/fwprog.h"
#include "boot/hostimg.h"
#include "boot/pack.h"
#include "bootrun.h"
#include "sim/nand.h"

namespace {

constexpr size_t IMAGE = 4 * 1024 * 1024;

const bootpack::bytes& body() {
  static const bootpack::bytes b = [] {
    bootpack::bytes d(IMAGE);
    std::mt19937 r(3);
    for (auto& x : d) x = static_cast<uint8_t>(r());
    return d;
  }();
  return b;
}

void BM_FwprogProgram(benchmark::State& state) {
  bootpack::bytes program(4096, 0);
  put_le32(program.data() + boot::HI_MAGIC, boot::HOSTIMG_MAGIC);
  const bootpack::bytes file = bootpack::pack_fwprog(
      program, {{3, bootpack::make_image(body(), 0x10000, 0x07ea0c0d, 0xc0100000, 0)}});
  sim::BoardConfig cfg;
  cfg.boot_mode = 0;
  uint32_t word = 0;
  for (auto _ : state) {
    std::shared_ptr<sim::NandChip> chip(sim::NandChip::open(sim::NandGeometry{}, ""));
    bootrun::run_on([&](sim::Board& b) { b.fit_nand(chip); },
                    [&] {
                      std::memcpy(dram_at<uint8_t>(boot::FWPROG_BASE), file.data(), file.size());
                      boot::fwprog_main();
                      word = get_le32(dram_at<uint8_t>(boot::FWPROG_RESULT_AT) + 12);
                    },
                    600 * sim::NS_PER_S, cfg);
  }
  if (word >> 24) state.SkipWithError("the image did not program");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * IMAGE));
}
// The board runs the programmer on threads of its own: the process's CPU time is the cost.
BENCHMARK(BM_FwprogProgram)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ZlibCrc32(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(::crc32(0, body().data(), static_cast<uInt>(body().size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * IMAGE));
}
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
