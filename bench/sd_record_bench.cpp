// Sustained recording-like writes through the whole stack on the simulated board: the recorder's
// firmware boots with a 4 GiB SDHC card (class 10 speed profile) in slot 0, formatted by the
// firmware on first use; once the card manager has announced it, a task writes a cfs stream with
// 1 MiB reservation steps in 64 KiB pieces: the cfs and ff calls, the request packets to the
// file-system server, the FAT library, the disk manager, the SD block driver, the SD host driver
// and the controller and card models, into the sparse card image. Reports MB of card data per
// host CPU second, and the card's rate in simulated time.
//   bench_sd_record [MiB to write, default 512] [MiB of a second recording]
// The CPU time is the whole process's (every firmware and board thread), from the open of the
// stream to its close and the drive's sync; fsck.fat checks the card's volume afterwards.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "card.h"
#include "cfs.h"
#include "ff.h"
#include "ffuc.h"
#include "kernel.h"
#include "movie_write.h"
#include "sim/board.h"
#include "sysmem.h"
#include "tools.h"

namespace {

uint64_t sim_ms() {
  SYSTIM t{};
  get_tim(&t);
  return uint64_t{t.utime} << 32 | t.ltime;
}

constexpr uint32_t PIECE = 64 * 1024;

struct Run {
  uint32_t pieces;
  bool ok;
  double cpu, wall;
  uint64_t sim_ms;
};
Run run;

void record() {
  ffuc_set(FFUC_ALWAYS);
  if (cfs_init() != 0) return;
  void* raw = nullptr;
  void* a = nullptr;
  if (get_align_buf(&a, &raw, PIECE, 32, 1) != 0) return;
  auto* piece = static_cast<uint8_t*>(a);
  bench::fill_piece(piece, PIECE);
  const double c0 = bench::cpu_now(), w0 = bench::wall_now();
  const uint64_t t0 = sim_ms();
  if (!bench::write_movie(piece, PIECE, run.pieces)) return;
  run.cpu = bench::cpu_now() - c0;
  run.wall = bench::wall_now() - w0;
  run.sim_ms = sim_ms() - t0;
  run.ok = true;
  rel_align_buf(raw, 1);
}

// One recording of `mib` MiB on a new card; its MB per simulated second, or 0.
double record_once(uint32_t mib) {
  run = Run{};
  run.pieces = mib * 16;
  fstest::TempDir dir;
  CardSpec spec;
  spec.image = dir.file("card.img");
  if (!prepare_card(spec, sim::DEFAULT_CMDLINE)) return 0;
  {
    sim::Board board;
    std::string why;
    if (!insert_card(board, spec, &why)) {
      std::fprintf(stderr, "bench_sd_record: %s\n", why.c_str());
      return 0;
    }
    on_card_ready(record);
    board.power_on();
    while (!card_work_done() && board.now() < 3600 * sim::NS_PER_S)
      if (board.run_for(sim::NS_PER_S) != sim::Stop::TimeReached) break;
    on_card_ready(nullptr);
  }
  if (!run.ok) {
    std::fprintf(stderr, "bench_sd_record: the recording failed\n");
    return 0;
  }
  const std::string part = dir.file("part.img");
  const uint64_t start = 8192 * 512;
  fstest::extract(spec.image, start, std::filesystem::file_size(spec.image) - start, part);
  const fstest::Cmd f = fstest::run("fsck.fat -n '" + part + "'");
  if (f.rc != 0) {
    std::fprintf(stderr, "bench_sd_record: fsck.fat: %s\n", f.out.c_str());
    return 0;
  }
  const double mb = double(run.pieces) * PIECE / 1e6;
  std::printf("cfs recording, 64 KiB pieces, 1 MiB reservations, %u MiB to a 4 GiB SDHC card "
              "(class 10 profile, 32 KiB clusters) through the SD block driver and host driver\n",
              mib);
  std::printf("  host CPU %.3f s, wall %.3f s: %.1f MB per CPU second; %.3f simulated s: "
              "%.1f MB per simulated second\n",
              run.cpu, run.wall, mb / run.cpu, double(run.sim_ms) / 1e3,
              mb / (double(run.sim_ms) / 1e3));
  return mb / (double(run.sim_ms) / 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  // Each length records on a card of its own; with two, the second one's rate against the
  // first one's.
  std::vector<uint32_t> lengths;
  for (int i = 1; i < argc; ++i) lengths.push_back(uint32_t(std::strtoul(argv[i], nullptr, 10)));
  if (lengths.empty()) lengths.push_back(512);
  std::vector<double> rates;
  for (const uint32_t mib : lengths) {
    const double r = record_once(mib);
    if (r <= 0) return 1;
    rates.push_back(r);
  }
  if (rates.size() == 2)
    std::printf("%u MiB against %u MiB, MB per simulated second: %.2f\n", lengths[1], lengths[0],
                rates[1] / rates[0]);
  return 0;
}
