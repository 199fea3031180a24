// The SD host driver's data path: sequential 64 KiB writes and reads through the command
// routines to a card whose image is a host file, in bytes of card data per second of host CPU
// time of the whole process. The card's speed profile charges no media time ("instant") or
// little ("fast"): simulated time is free, so the figure measures the host path (driver,
// controller and card models, image file), not the card.
#include <benchmark/benchmark.h>

#include <string>

#include "sdtest.h"

namespace {

constexpr uint32_t CHUNK_SECTORS = 128;  // 64 KiB
constexpr uint32_t TOTAL_MIB = 64;
constexpr uint32_t CHUNKS = TOTAL_MIB * 1024 * 1024 / (CHUNK_SECTORS * 512);

const char* profile(int64_t arg) { return arg ? "fast" : "instant"; }

void transfer(benchmark::State& state, bool write) {
  const std::string speed = profile(state.range(0));
  for (auto _ : state) {
    uint64_t moved = 0;
    sdtest::run([&] {
      auto card = sdtest::make_card(sim::SdCardKind::SdHc, 256ull << 20, speed);
      sdtest::insert(0, card);
      SDMMC_HOST* h = sdtest::host();
      SDMMC_CARD* c = sdtest::card(0);
      if (sdmmc_init_card(h, c, -1, 0) != 0) return;
      sdtest::board().sd.set_trace(false);
      uint8_t* buf = sdtest::dram(sdtest::BUF);
      sdtest::fill(buf, CHUNK_SECTORS * 512, 1);
      for (uint32_t i = 0; i < CHUNKS; ++i) {
        const uint32_t sector = i * CHUNK_SECTORS;
        const int r = write ? sdmmc_write_multi(h, c, sector, buf, CHUNK_SECTORS)
                            : sdmmc_read_multi(h, c, sector, buf, CHUNK_SECTORS);
        if (r != 0) return;
      }
      moved = (write ? card->sectors_written() : card->sectors_read()) * 512;
    });
    if (moved < uint64_t{TOTAL_MIB} << 20) {
      state.SkipWithError("a transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{TOTAL_MIB} * 1024 * 1024);
  state.SetLabel(std::string(profile(state.range(0))) + " card, bytes = card data");
}

void BM_SdWrite64K(benchmark::State& state) { transfer(state, true); }
void BM_SdRead64K(benchmark::State& state) { transfer(state, false); }

BENCHMARK(BM_SdWrite64K)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SdRead64K)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
