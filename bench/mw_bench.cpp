// The middleware's file paths on the recorder's firmware with a card in slot 0 (a timed program):
//  1. mw_fio_read of a file into buffers that are not 32-byte aligned (through the 128 KiB bounce
//     buffer) against the same reads into aligned buffers (straight to ff_fread), in MB per host
//     CPU second, on an "instant" card so that the copies, not the card, are measured;
//  2. sustained 64 KiB writes through the asynchronous stream to a class 10 card: MB of card data
//     per host CPU second, and the simulated throughput as a share of the card's own sequential
//     write rate (128 KiB raw writes through the SD block driver, in simulated time).
//   bench_mw [MiB to write, default 256]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bench_clock.h"
#include "cfs.h"
#include "ff.h"
#include "kernel.h"
#include "mw/mw.h"
#include "mw/mw_fio.h"
#include "mw/stream.h"
#include "mwrig.h"
#include "scm.h"
#include "sysmem.h"
#include "tools.h"

#include <algorithm>

namespace {

uint64_t sim_ms() {
  SYSTIM t{};
  get_tim(&t);
  return uint64_t{t.utime} << 32 | t.ltime;
}

const char* W(const char16_t* s) { return reinterpret_cast<const char*>(s); }

constexpr uint32_t MB_CHUNK = 1 << 20;

struct Buffers {
  void* raw = nullptr;
  uint8_t* aligned = nullptr;
  Buffers(uint32_t n) {
    void* a = nullptr;
    if (get_align_buf(&a, &raw, n + 64, 32, 1) == 0) aligned = static_cast<uint8_t*>(a);
  }
  ~Buffers() {
    if (raw) rel_align_buf(raw, 1);
  }
};

bool bounce_bench(uint32_t mib) {
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  mwrig::make_card(img, 4ull << 30);
  CardSpec spec;
  spec.image = img;
  spec.speed = "instant";
  mwrig::Rig rig(spec);
  if (!rig.ready()) return false;
  double cpu[2][2] = {}, rate[2][2] = {};
  const uint32_t sizes[2] = {128 * 1024, MB_CHUNK};
  bool ok = false;
  rig.on_task(
      [&] {
        Buffers b(MB_CHUNK);
        if (!b.aligned) return;
        FF_FILE* f = ff_fopen(W(u"D:\\BOUNCE.BIN"), W(u"w"));
        if (!f) return;
        for (uint32_t i = 0; i < mib; ++i) ff_fwrite(b.aligned, 1, MB_CHUNK, f);
        ff_fclose(f);
        // Rounds alternate the two kinds of buffer; the best of three counts, the first round
        // also warming the host's cache of the card image.
        for (int round = 0; round < 4; ++round)
          for (int size = 0; size < 2; ++size) {
            for (int pass = 0; pass < 2; ++pass) {
              f = ff_fopen(W(u"D:\\BOUNCE.BIN"), W(u"r"));
              if (!f) return;
              const uint32_t n = sizes[size];
              const uint64_t reads = uint64_t{mib} * MB_CHUNK / n;
              const double c0 = bench::cpu_now();
              uint64_t got = 0;
              for (uint64_t i = 0; i < reads; ++i)
                got += mw_fio_read(b.aligned + (pass ? 1 : 0), 1, n, f);
              const double took = bench::cpu_now() - c0;
              ff_fclose(f);
              if (got != uint64_t{mib} * MB_CHUNK) return;
              if (round == 0) continue;
              if (cpu[size][pass] == 0 || took < cpu[size][pass]) cpu[size][pass] = took;
              rate[size][pass] = double(got) / 1e6 / cpu[size][pass];
            }
          }
        ok = true;
      },
      3600 * sim::NS_PER_S);
  if (!ok) return false;
  for (int size = 0; size < 2; ++size) {
    std::printf("mw_fio_read of a %u MiB file in %u KiB reads (instant card)\n", mib,
                sizes[size] / 1024);
    std::printf("  aligned buffers (straight to ff_fread): %.1f MB per CPU second\n",
                rate[size][0]);
    std::printf(
        "  unaligned buffers (128 KiB bounce buffer): %.1f MB per CPU second, %.0f %% of "
        "the aligned rate\n",
        rate[size][1], 100.0 * rate[size][1] / rate[size][0]);
  }
  return true;
}

bool async_bench(uint32_t mib) {
  fstest::TempDir dir;
  const std::string img = dir.file("card.img");
  mwrig::make_card(img, 4ull << 30);
  CardSpec spec;
  spec.image = img;
  spec.speed = "class10";
  mwrig::Rig rig(spec);
  if (!rig.ready()) return false;
  double cpu = 0;
  uint64_t async_ms = 0, raw_ms = 0, cfs_ms = 0;
  const uint64_t bytes = uint64_t{mib} << 20;
  bool ok = false;
  rig.on_task(
      [&] {
        Buffers b(128 * 1024);
        if (!b.aligned) return;
        std::memset(b.aligned, 0x5A, 128 * 1024);
        // The card's own rate: 128 KiB raw writes into the volume's free end.
        SCM_CARD_INFO info{};
        scardmgr_get_status(SCM_DRIVE_SD, &info);
        const uint32_t raw_sectors =
            static_cast<uint32_t>(std::min<uint64_t>(bytes, 64u << 20) / 512);
        const uint32_t first = info.total_sectors - raw_sectors - 2048;
        uint64_t t0 = sim_ms();
        for (uint32_t s = 0; s < raw_sectors; s += 256)
          if (scm_write_sectors(SCM_DRIVE_SD, b.aligned, first + s, 256) < 0) return;
        raw_ms = sim_ms() - t0;
        // The file layer's own rate: the same writes straight through a cfs stream.
        t0 = sim_ms();
        const int cfs = cfs_fopen(u"D:\\CFS.BIN", u"w");
        if (cfs < 0 || cfs_set_alignment(cfs, 4u << 20) != 0) return;
        for (uint64_t done = 0; done < bytes; done += 128 * 1024)
          if (cfs_fwrite(b.aligned, 1, 128 * 1024, cfs) != 128 * 1024) return;
        cfs_fclose(cfs);
        cfs_ms = sim_ms() - t0;
        const STREAM_DESC* d = nullptr;
        STREAM_CONTEXT* ctx = nullptr;
        AMP_stream_cmd(MW_STREAM_GET_DESC, 2, reinterpret_cast<uintptr_t>(&d));
        AMP_stream_cmd(MW_STREAM_TAKE_CTX, 0, reinterpret_cast<uintptr_t>(&ctx));
        if (!d || !ctx) return;
        const double c0 = bench::cpu_now();
        t0 = sim_ms();
        if (d->open(ctx, u"D:\\ASYNC.BIN", u"w") != 0) return;
        // As a muxer sets it: the file grows in reserved runs of 4 MiB.
        if (d->set_param(ctx, MW_STREAM_WR_ALIGNMENT, 4u << 20) != 0) return;
        for (uint64_t done = 0; done < bytes; done += 65536)
          if (d->write(ctx, 65536, b.aligned) != 65536) return;
        if (d->close(ctx) != 0) return;
        d->func(MW_STREAM_FLUSH, 0, 0);
        async_ms = sim_ms() - t0;
        cpu = bench::cpu_now() - c0;
        raw_ms = raw_ms * bytes / (uint64_t{raw_sectors} * 512);  // scaled to the same bytes
        AMP_stream_cmd(MW_STREAM_RELEASE_CTX, 0, reinterpret_cast<uintptr_t>(ctx));
        ok = true;
      },
      3600 * sim::NS_PER_S);
  if (!ok) return false;
  const double mb = double(bytes) / 1e6;
  std::printf("asynchronous stream, 64 KiB writes, %u MiB to a 4 GiB class 10 card\n", mib);
  std::printf(
      "  host CPU %.3f s: %.1f MB per CPU second; %.3f simulated s against %.3f for "
      "128 KiB raw writes of the same bytes: %.0f %% of the card's sequential rate\n",
      cpu, mb / cpu, double(async_ms) / 1e3, double(raw_ms) / 1e3,
      100.0 * double(raw_ms) / double(async_ms));
  std::printf(
      "  the same bytes in 128 KiB cfs writes straight from the task: %.3f simulated s; "
      "the writer keeps %.0f %% of that rate\n",
      double(cfs_ms) / 1e3, 100.0 * double(cfs_ms) / double(async_ms));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t mib = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 256;
  if (!bounce_bench(mib)) {
    std::fprintf(stderr, "bench_mw: the bounce-buffer reads failed\n");
    return 1;
  }
  if (!async_bench(mib)) {
    std::fprintf(stderr, "bench_mw: the asynchronous writes failed\n");
    return 1;
  }
  return 0;
}
