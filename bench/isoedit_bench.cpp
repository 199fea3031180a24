// The ISO editor's recovery on the recorder's firmware with an "instant" card in slot 0 (a timed
// program): a one-hour 30 fps MP4 recording with audio (108,000 small pictures, 168,750 audio
// frames) left without its close, as a power cut leaves it, recovered from the temporary index:
// host CPU milliseconds and the card's simulated milliseconds, against the muxer's own close of
// the same recording in the same run; then the recovered hour cropped to ten minutes, against the
// same close.
//   bench_isoedit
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
  double recover_cpu_ms = 0, close_cpu_ms = 0, crop_cpu_ms = 0;
  uint32_t recover_sim_ms = 0, close_sim_ms = 0, crop_sim_ms = 0;
  uint64_t close_writes = 0, crop_writes = 0;  // card sectors
  int32_t recover_rc = -99, crop_rc = -99;
};

void run_all(Figures& out) {
  Pools p;
  if (!p.ok()) return;
  {
    // The power lost before the close: the payload and its size on the card, the index kept.
    Recorder r;
    if (!record_hour(p, r, u"D:\\DCIM\\HOUR1.MP4")) return;
    r.sd->func(MW_STREAM_FLUSH, 0, 0);
    r.sd->close(r.sctx);
    uint32_t rec = 0;
    if (r.id->get_param(r.ictx, IDX_PARAM_RECORD, &rec) < 0 ||
        AMP_index_cmd(IDX_CMD_KEEP, rec, 0) < 0)
      return;
  }
  {
    Editor e;
    db_last = u"D:\\DCIM\\HOUR1.MP4";
    e.list(db_last);
    const uint32_t s0 = sim_ms();
    const double c0 = bench::cpu_now();
    out.recover_rc = e.cmd(Editor::RECOVER);
    out.recover_cpu_ms = (bench::cpu_now() - c0) * 1e3;
    out.recover_sim_ms = sim_ms() - s0;
    if (out.recover_rc != 0) return;
  }
  {
    // The recovered hour cropped to its second ten minutes: the payload carved, the header made
    // from the input's tables.
    Editor e;
    e.list(u"D:\\DCIM\\HOUR1.MP4");
    const uint32_t s0 = sim_ms();
    const uint64_t w0 = card_writes();
    const double c0 = bench::cpu_now();
    out.crop_rc = e.cut(Editor::CROP, 600ull * 90000, 1200ull * 90000, u"D:\\DCIM\\HOUR1E.MP4");
    out.crop_cpu_ms = (bench::cpu_now() - c0) * 1e3;
    out.crop_sim_ms = sim_ms() - s0;
    out.crop_writes = card_writes() - w0;
    if (out.crop_rc != 0) return;
  }
  {
    Recorder r;
    if (!record_hour(p, r, u"D:\\DCIM\\HOUR2.MP4")) return;
    const uint32_t s0 = sim_ms();
    const uint64_t w0 = card_writes();
    const double c0 = bench::cpu_now();
    const int32_t rc = fmt_mp4mux.close(&r.h);  // the muxer's close only, not the stream's
    out.close_cpu_ms = (bench::cpu_now() - c0) * 1e3;
    out.close_sim_ms = sim_ms() - s0;
    out.close_writes = card_writes() - w0;
    r.sd->close(r.sctx);
    if (rc != 0) return;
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
    std::fprintf(stderr, "bench_isoedit: a recording, the recovery or the crop failed (%d, %d)\n",
                 f.recover_rc, f.crop_rc);
    return 1;
  }
  if (!card_clean(img, "bench_isoedit")) return 1;
  const std::string v = pictures_of(img, "DCIM/HOUR1E.MP4", dir.file("hour1e.mp4"));
  std::printf("ISO editor, recovery of a one-hour 30 fps MP4 with audio left without its close\n");
  std::printf("  recovery: %.1f CPU ms, %u simulated ms\n", f.recover_cpu_ms, f.recover_sim_ms);
  std::printf("  the muxer's close of the same recording: %.1f CPU ms, %u simulated ms\n",
              f.close_cpu_ms, f.close_sim_ms);
  std::printf("  ratio recovery / close: %.2f CPU, %.2f simulated\n",
              f.recover_cpu_ms / f.close_cpu_ms,
              f.close_sim_ms ? double(f.recover_sim_ms) / f.close_sim_ms : 0.0);
  std::printf(
      "  crop of the recovered hour to minutes 10 to 20: %.1f CPU ms, %u simulated ms (%s pictures "
      "kept)\n",
      f.crop_cpu_ms, f.crop_sim_ms, v.c_str());
  std::printf("  ratio crop / close: %.2f CPU, %.2f simulated\n", f.crop_cpu_ms / f.close_cpu_ms,
              f.close_sim_ms ? double(f.crop_sim_ms) / f.close_sim_ms : 0.0);
  print_writes(f.crop_writes, dir.file("hour1e.mp4"), f.close_writes);
  return 0;
}
