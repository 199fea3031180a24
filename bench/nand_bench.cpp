// The NAND path: raw page programs and reads (whole blocks of 2 KiB pages, with the controller's
// ECC) and ROM file reads through the ROM reader, in bytes of data per second of host CPU time of
// the whole process; the peer is the SD host driver's figure of bench_sdmmc in the same run.
// Simulated time is free, so the figures measure the host path (driver, controller and chip
// models), not the chip.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "fw_part.h"
#include "nftl.h"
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


// The translation layer: 4 KiB writes to the raw partition, one after the other or at random
// places (each one a rewrite of part of a block once the partition has data).
constexpr uint32_t NFTL_WRITES = 512;  // 2 MiB

void nftl_writes(bool random) {
  nandtest::Options o;
  nandtest::run([random] {
    nftl_api_init_lock(2);
    nftl_api_init(2, 0);
    const uint32_t sectors = nftl_api_get_sectors(2);
    uint8_t* buf = nandtest::dram(nandtest::BUF);
    nandtest::fill(buf, 4096, 2);
    std::mt19937 rng(1);
    for (uint32_t i = 0; i < NFTL_WRITES; ++i) {
      const uint32_t at = random ? rng() % (sectors / 8) * 8 : i * 8 % sectors;
      nftl_api_write(2, buf, at, 8);
    }
  }, o);
}

void BM_NftlWrite4KSequential(benchmark::State& state) {
  for (auto _ : state) nftl_writes(false);
  state.SetBytesProcessed(state.iterations() * int64_t{NFTL_WRITES} * 4096);
}

void BM_NftlWrite4KRandom(benchmark::State& state) {
  for (auto _ : state) nftl_writes(true);
  state.SetBytesProcessed(state.iterations() * int64_t{NFTL_WRITES} * 4096);
}

// Mounting "stg" on the built-in chip: from the saved tables against a scan of every block.
sim::NandChip::Cells stg_cells() {
  sim::NandChip::Cells cells;
  nandtest::Options o;
  nandtest::run([] {
    nftl_api_init_lock(3);
    nftl_api_init(3, NFTL_OPT_TABLE);
    uint8_t* buf = nandtest::dram(nandtest::BUF);
    nandtest::fill(buf, 512, 3);
    const uint32_t sectors = nftl_api_get_sectors(3);
    for (uint32_t s = 0; s < sectors; s += sectors / 400) nftl_api_write(3, buf, s, 1);
    nftl_api_deinit(3);
  }, o);
  return nandtest::chip().cells();
}

constexpr int MOUNTS = 10;

void mounts(benchmark::State& state, uint32_t options) {
  const sim::NandChip::Cells cells = stg_cells();
  for (auto _ : state) {
    nandtest::Options o;
    o.before = [&](sim::NandChip& c) { c.set_cells(cells); };
    nandtest::run([options] {
      nftl_api_init_lock(3);
      for (int i = 0; i < MOUNTS; ++i) {
        nftl_api_init(3, options);
        nftl_api_deinit(3);
      }
    }, o);
  }
  state.SetItemsProcessed(state.iterations() * MOUNTS);
}

void BM_StgMountFromTchunk(benchmark::State& state) { mounts(state, NFTL_OPT_TABLE); }
void BM_StgMountByScan(benchmark::State& state) { mounts(state, 0); }

BENCHMARK(BM_NandProgramPages)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NandReadPages)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RomfsRead)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NftlWrite4KSequential)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NftlWrite4KRandom)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StgMountFromTchunk)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StgMountByScan)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
