// The NAND path: raw page programs and reads (whole blocks of 2 KiB pages, with the controller's
// ECC) and ROM file reads through the ROM reader, in bytes of data per second of host CPU time of
// the whole process; the peer is the SD host driver's figure of bench_sdmmc in the same run.
// Simulated time is free, so the figures measure the host path (driver, controller and chip
// models), not the chip.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "fw_part.h"
#include "nandtest.h"
#include "romfs.h"
#include "romfs_pack.h"

namespace {

constexpr uint32_t BLOCKS = 64;  // 8 MiB
constexpr uint32_t BYTES = BLOCKS * 64 * 2048;

void BM_NandProgramPages(benchmark::State& state) {
  for (auto _ : state) {
    nandtest::Options o;
    nandtest::run([] {
      uint8_t* buf = nandtest::dram(nandtest::BUF);
      nandtest::fill(buf, 64 * 2048, 1);
      for (uint32_t b = 200; b < 200 + BLOCKS; ++b) {
        nand_erase_at(b);
        nand_prog_blk_pages(b, 0, 64, buf, NAND_MAIN_ECC);
      }
    }, o);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{BYTES});
}

void BM_NandReadPages(benchmark::State& state) {
  for (auto _ : state) {
    nandtest::Options o;
    nandtest::run([] {
      uint8_t* buf = nandtest::dram(nandtest::BUF);
      for (uint32_t b = 200; b < 200 + BLOCKS; ++b) nand_read_blk_pages(b, 0, 64, buf, NAND_MAIN_ECC);
    }, o);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{BYTES});
}

void BM_RomfsRead(benchmark::State& state) {
  std::vector<romfs_pack::File> files = {{"big.bin", std::vector<uint8_t>(4u << 20, 0x5A)}};
  std::vector<uint8_t> image;
  std::string err;
  romfs_pack::pack(files, &image, &err);
  for (auto _ : state) {
    nandtest::Options o;
    o.before = [&](sim::NandChip& chip) { sim::nand_factory(chip, {{}, image}); };
    nandtest::run([] {
      fw_part_init();
      romfs_init();
      uint8_t* buf = nandtest::dram(nandtest::BUF);
      // 64 KiB pieces from an odd offset: head, whole pages, tail.
      for (uint32_t off = 100; off < (4u << 20) - 65536; off += 65536) romfs_read("big.bin", buf, 65536, off);
    }, o);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{(4 << 20) - 65536});
}

BENCHMARK(BM_NandProgramPages)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NandReadPages)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RomfsRead)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
