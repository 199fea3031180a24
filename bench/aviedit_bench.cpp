// The AVI editor's crop on the recorder's firmware with an "instant" card in slot 0 (a timed
// program): a one-hour 30 fps AVI recording with audio (108,000 small pictures) closed by the
// muxer, then cropped to its second ten minutes: host CPU milliseconds, the card's simulated
// milliseconds and the sectors written, against the muxer's own close of the same recording in
// the same run. The crop carves the chunks and writes only the header in front of them.
//   bench_aviedit
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench_clock.h"
#include "ff.h"
#include "isobench.h"
#include "isorig.h"
#include "kernel.h"
#include "mwrig.h"

using namespace isorig;

namespace {

struct Figures {
  bool ok = false;
  double close_cpu_ms = 0, crop_cpu_ms = 0;
  uint32_t close_sim_ms = 0, crop_sim_ms = 0;
  uint64_t close_writes = 0, crop_writes = 0;  // card sectors
  int32_t close_rc = -99, crop_rc = -99;
};

void run_all(Figures& out) {
  Pools p;
  if (!p.ok()) return;
  {
    Recorder r;
    if (!record_hour(p, r, u"D:\\DCIM\\HOUR1.AVI", FMT_TYPE_AVI)) return;
    const uint32_t s0 = sim_ms();
    const uint64_t w0 = card_writes();
    const double c0 = bench::cpu_now();
    out.close_rc = fmt_avimux.close(&r.h);  // the muxer's close only, not the stream's
    out.close_cpu_ms = (bench::cpu_now() - c0) * 1e3;
    out.close_sim_ms = sim_ms() - s0;
    out.close_writes = card_writes() - w0;
    r.sd->close(r.sctx);
    if (out.close_rc != 0) return;
  }
  {
    Editor e;
    e.list(u"D:\\DCIM\\HOUR1.AVI");
    const uint32_t s0 = sim_ms();
    const uint64_t w0 = card_writes();
    const double c0 = bench::cpu_now();
    out.crop_rc = e.cut(Editor::CROP, 600ull * 90000, 1200ull * 90000, u"D:\\DCIM\\HOUR1E.AVI");
    out.crop_cpu_ms = (bench::cpu_now() - c0) * 1e3;
    out.crop_sim_ms = sim_ms() - s0;
    out.crop_writes = card_writes() - w0;
    if (out.crop_rc != 0) return;
  }
  out.ok = true;
}

}  // namespace

int main() {
  hosttest::TempDir dir;
  const std::string img = dir.file("card.img");
  Figures f;
  if (!on_card(img, [&] { run_all(f); })) return 1;
  if (!f.ok) {
    std::fprintf(stderr, "bench_aviedit: the recording's close or the crop failed (%d, %d)\n",
                 f.close_rc, f.crop_rc);
    return 1;
  }
  if (!card_clean(img, "bench_aviedit")) return 1;
  const std::string v = pictures_of(img, "DCIM/HOUR1E.AVI", dir.file("hour1e.avi"));
  std::printf("AVI editor, crop of a one-hour 30 fps AVI with audio to minutes 10 to 20\n");
  std::printf("  the muxer's close of the recording: %.1f CPU ms, %u simulated ms\n",
              f.close_cpu_ms, f.close_sim_ms);
  std::printf("  crop: %.1f CPU ms, %u simulated ms (%s pictures kept)\n", f.crop_cpu_ms,
              f.crop_sim_ms, v.c_str());
  std::printf("  ratio crop / close: %.2f CPU, %.2f simulated\n", f.crop_cpu_ms / f.close_cpu_ms,
              f.close_sim_ms ? double(f.crop_sim_ms) / f.close_sim_ms : 0.0);
  print_writes(f.crop_writes, dir.file("hour1e.avi"), f.close_writes);
  return 0;
}
