// Sustained recording-like writes through the whole file stack on the simulated board: a cfs
// stream with 1 MiB reservation steps, written in 64 KiB pieces, through the ff calls, the
// request packets to the file-system server, the FAT library and the test block driver, into a
// sparse 4 GiB FAT32 card image with 32 KiB clusters. Reports MB per host CPU second.
//   bench_ff [MiB to write, default 512]
// The CPU time is the whole process's (every firmware and board thread), from the open of the
// stream to its close and the drive's sync; fsck.fat checks the card afterwards.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "cfs.h"
#include "ffrig.h"
#include "ffuc.h"
#include "ktest.h"
#include "movie_write.h"

using namespace fstest;

int main(int argc, char** argv) {
  const uint32_t mib = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 512;
  constexpr uint32_t PIECE = 64 * 1024;
  const uint32_t pieces = mib * 16;
  TempDir dir;
  const std::string img = make_card(dir, "card.img", 32, 4096, "-s 64");
  double cpu = 0, wall = 0;
  bool ok = false;
  ktest::run(
      [&] {
        FfSession session({{'D', img}});
        ffuc_set(FFUC_ALWAYS);
        if (cfs_init() != 0) return;
        std::vector<uint8_t> piece(PIECE);
        bench::fill_piece(piece.data(), PIECE);
        const double c0 = bench::cpu_now(), w0 = bench::wall_now();
        if (!bench::write_movie(piece.data(), PIECE, pieces)) return;
        cpu = bench::cpu_now() - c0;
        wall = bench::wall_now() - w0;
        ok = true;
      },
      3600 * sim::NS_PER_S);
  if (!ok) {
    fprintf(stderr, "bench_ff: the recording failed\n");
    return 1;
  }
  const std::string fsck = fsck_text(img);
  if (!fsck.empty()) {
    fprintf(stderr, "bench_ff: fsck.fat: %s\n", fsck.c_str());
    return 1;
  }
  const double mb = double(pieces) * PIECE / 1e6;
  printf("cfs recording, 64 KiB pieces, 1 MiB reservations, %u MiB to a FAT32 card (32 KiB clusters)\n",
         mib);
  printf("  host CPU %.3f s, wall %.3f s: %.1f MB per CPU second (%u runs of clusters)\n", cpu, wall,
         mb / cpu, unsigned(cluster_runs(img, "/MOVIE.MP4").size()));
  return 0;
}
