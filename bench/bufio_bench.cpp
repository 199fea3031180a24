// Small writes through the BUFFER IO stream against the same writes through the file stream, on
// the recorder's firmware with an "instant" card in slot 0 (a timed program): MB of file per host
// CPU second for writes of 512 bytes and of 4 KiB, best of three rounds each, the ratio of the two
// streams in the same run.
//   bench_bufio [MiB per file, default 32]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "mw/mw.h"
#include "mw/stream.h"
#include "mwrig.h"
#include "tools.h"

namespace {

// CPU seconds to write `mib` MiB in pieces of `piece` bytes through stream `id`; -1 on failure.
double write_file(int id, const char16_t* path, uint32_t mib, uint32_t piece) {
  mwrig::Stream s(id);
  std::vector<uint8_t> data(piece);
  for (uint32_t i = 0; i < piece; ++i) data[i] = static_cast<uint8_t>(i * 31);
  const double t0 = bench::cpu_now();
  if (s.open(path, u"w") != 0) return -1;
  const uint64_t n = (uint64_t{mib} << 20) / piece;
  for (uint64_t k = 0; k < n; ++k)
    if (s.write(data, 0, piece) != static_cast<int32_t>(piece)) return -1;
  if (s.close() != 0) return -1;
  return bench::cpu_now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t mib = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 32;
  mwrig::CardRig card(2ull << 30);
  mwrig::Rig& rig = *card.rig;
  if (!rig.ready()) return 1;
  bool ok = true;
  for (const uint32_t piece : {512u, 4096u}) {
    double best[2] = {1e9, 1e9};
    for (int round = 0; round < 3; ++round) {
      rig.on_task([&] {
        const int ids[2] = {mw_impl_ids[MW_ROW_STREAM_BUFFILE], mw_impl_ids[MW_ROW_STREAM_FILE]};
        const char16_t* names[2] = {u"D:\\BUF.BIN", u"D:\\FILE.BIN"};
        for (int k = 0; k < 2; ++k) {
          const double t = write_file(ids[k], names[k], mib, piece);
          if (t < 0) ok = false;
          else if (t < best[k]) best[k] = t;
        }
      });
    }
    if (!ok) break;
    const double bio = mib * 1.048576 / best[0], file = mib * 1.048576 / best[1];
    std::printf(
        "writes of %u bytes: BUFFER IO %.0f MB per CPU second, file stream %.0f, ratio %.2f\n",
        piece, bio, file, bio / file);
  }
  return ok ? 0 : 1;
}
