// The ISO muxer on the recorder's firmware with an "instant" card in slot 0 (a timed program):
//  1. an MP4 recording muxed through the file stream (one GOP of 640x480 pictures from the DSP
//     model's encoder, about 200 KB each, repeated, with 48 kHz audio frames of 400 bytes): MB of
//     movie per host CPU second from the open to the end of the close, against the cfs recording
//     (64 KiB pieces, 1 MiB reservations) of the same size on the same card in the same run;
//  2. the close of a one-hour 30 fps movie with audio (108,000 small pictures, 168,750 audio
//     frames; every table spilled to the index and read back to build the header in front):
//     host CPU milliseconds of the muxer's close;
//  3. three minutes of 1920x1080 pictures at 12 Mbit/s with audio, as the recorder's stream in
//     the DSP model's replay mode, muxed from open to close: host CPU seconds per simulated hour.
//  4. the same recording muxed into an AVI by the AVI muxer: MB per host CPU second against the
//     ISO muxer's figure of the same run.
//   bench_isomux [MiB to mux, default 512]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_clock.h"
#include "ff.h"
#include "host.h"
#include "isobench.h"
#include "isorig.h"
#include "movie_write.h"
#include "mwrig.h"
#include "sim/video.h"
#include "sysmem.h"

using namespace isorig;

namespace {

struct Figures {
  bool ok = false;
  double cfs_cpu = 0, mux_cpu = 0, close_ms = 0, avi_cpu = 0;
  uint64_t mux_bytes = 0, cfs_bytes = 0, avi_bytes = 0;
  // Three minutes of 1920x1080 at 12 Mbit/s with audio: the best CPU seconds and the bytes.
  double hd_cpu = 0;
  uint64_t hd_bytes = 0;
};

// The recorder's 1080p stream (the DSP model's replay mode keeps one such GOP and hands it over
// again and again): three minutes of it with audio muxed into one file, open to close, best of
// three rounds.
constexpr size_t HD_FRAMES = 30 * 180;
bool run_hd(Pools& p, Figures& out) {
  Media md;
  make_gop(md, 1920, 1080, 0, 12000000);
  make_audio(md, HD_FRAMES * 48000 / 30 / 1024 + 2);
  for (int round = 0; round < 3; ++round) {
    script(md, HD_FRAMES, p);
    Movie mv;
    mv.frame_limit = static_cast<uint32_t>(HD_FRAMES) + 15;
    mv.align = 1u << 20;
    Recorder r;
    if (!r.setup(md, mv, sc.video.base, Pools::VSIZE, sc.audio.base, Pools::ASIZE)) return false;
    const double c0 = bench::cpu_now();
    if (r.open(u"D:\\DCIM\\HD.MP4", FMT_ISO_MP4) != 0 || r.run() != FMT_MUX_ENDED) return false;
    out.hd_bytes = static_cast<uint64_t>(r.sd->tell(r.sctx));
    if (r.close(FMT_ISO_MP4) != 0) return false;
    const double cpu = bench::cpu_now() - c0;
    if (out.hd_cpu == 0 || cpu < out.hd_cpu) out.hd_cpu = cpu;
    ff_remove(mwrig::W(u"D:\\DCIM\\HD.MP4"));
  }
  return true;
}

void run_all(uint32_t mib, Figures& out) {
  Pools p;
  if (!p.ok()) return;
  Media md;
  make_gop(md, 640, 480, 1);
  uint64_t gop = 0;
  for (const Frame& f : md.video) gop += f.au.size();
  const size_t frames = static_cast<size_t>((uint64_t{mib} << 20) / gop + 1) * 15;
  make_audio(md, frames * 48000 / 30 / 1024 + 2);
  void* raw = nullptr;
  void* a = nullptr;
  constexpr uint32_t PIECE = 64 * 1024;
  if (get_align_buf(&a, &raw, PIECE, 32, 1) != 0) return;
  auto* piece = static_cast<uint8_t*>(a);
  bench::fill_piece(piece, PIECE);
  // Rounds alternate the peer (the cfs recording of the page, the same bytes on the same card) and
  // the muxer; the best of each counts, the machine being shared.
  for (int round = 0; round < 3; ++round) {
    double c0 = bench::cpu_now();
    const bool ok = bench::write_movie(piece, PIECE, mib * 16);
    const double cfs = bench::cpu_now() - c0;
    if (!ok || ff_remove(mwrig::W(u"D:\\MOVIE.MP4")) != 0) break;
    if (out.cfs_cpu == 0 || cfs < out.cfs_cpu) out.cfs_cpu = cfs;
    out.cfs_bytes = uint64_t{mib} << 20;
    script(md, frames, p);
    Movie mv;
    mv.frame_limit = static_cast<uint32_t>(frames) + 15;
    mv.align = 1u << 20;  // the peer's reservations
    Recorder r;
    if (!r.setup(md, mv, sc.video.base, Pools::VSIZE, sc.audio.base, Pools::ASIZE)) break;
    c0 = bench::cpu_now();
    if (r.open(u"D:\\DCIM\\BENCH.MP4", FMT_ISO_MP4) != 0 || r.run() != FMT_MUX_ENDED) break;
    out.mux_bytes = static_cast<uint64_t>(r.sd->tell(r.sctx));
    if (r.close(FMT_ISO_MP4) != 0) break;
    const double mux = bench::cpu_now() - c0;
    if (out.mux_cpu == 0 || mux < out.mux_cpu) out.mux_cpu = mux;
    ff_remove(mwrig::W(u"D:\\DCIM\\BENCH.MP4"));
    // The same recording as an AVI.
    script(md, frames, p);
    mv.type = FMT_TYPE_AVI;
    Recorder ra;
    if (!ra.setup(md, mv, sc.video.base, Pools::VSIZE, sc.audio.base, Pools::ASIZE)) break;
    c0 = bench::cpu_now();
    if (ra.open(u"D:\\DCIM\\BENCH.AVI", FMT_TYPE_AVI) != 0 || ra.run() != FMT_MUX_ENDED) break;
    out.avi_bytes = static_cast<uint64_t>(ra.sd->tell(ra.sctx));
    if (ra.close(FMT_TYPE_AVI) != 0) break;
    const double avi = bench::cpu_now() - c0;
    if (out.avi_cpu == 0 || avi < out.avi_cpu) out.avi_cpu = avi;
    ff_remove(mwrig::W(u"D:\\DCIM\\BENCH.AVI"));
  }
  rel_align_buf(raw, 1);
  if (out.mux_cpu == 0 || out.cfs_cpu == 0 || out.avi_cpu == 0) return;
  if (!run_hd(p, out)) return;
  {
    Recorder r;
    if (!record_hour(p, r, u"D:\\DCIM\\HOUR.MP4")) return;
    const double c0 = bench::cpu_now();
    const int32_t rc = fmt_mp4mux.close(&r.h);  // the muxer's close only, not the stream's
    out.close_ms = (bench::cpu_now() - c0) * 1e3;
    r.sd->close(r.sctx);
    if (rc != 0 || r.ctx.movie.video_frames != HOUR_FRAMES) return;
  }
  out.ok = true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t mib = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 512;
  hosttest::TempDir dir;
  const std::string img = dir.file("card.img");
  Figures f;
  if (!on_card(img, [&] { run_all(mib, f); })) return 1;
  if (!f.ok) {
    std::fprintf(stderr, "bench_isomux: a recording failed\n");
    return 1;
  }
  const std::string fsck = mwrig::fsck(img);
  if (!fsck.empty()) {
    std::fprintf(stderr, "bench_isomux: fsck.fat: %s\n", fsck.c_str());
    return 1;
  }
  const double mux = double(f.mux_bytes) / 1e6 / f.mux_cpu, cfs = double(f.cfs_bytes) / 1e6 / f.cfs_cpu;
  std::printf("ISO muxer, %u MiB of 640x480 pictures with audio through the file stream to an instant card\n", mib);
  std::printf("  muxing: host CPU %.3f s, %.1f MB per CPU second; cfs recording of the same size: %.1f MB "
              "per CPU second; ratio %.2f\n",
              f.mux_cpu, mux, cfs, mux / cfs);
  const double avi = double(f.avi_bytes) / 1e6 / f.avi_cpu;
  std::printf(
      "  AVI muxer, the same recording: host CPU %.3f s, %.1f MB per CPU second; ratio to the ISO "
      "muxer %.2f\n",
      f.avi_cpu, avi, avi / mux);
  std::printf("  close of a one-hour 30 fps movie with audio (108,000 pictures): %.1f CPU ms\n", f.close_ms);
  std::printf(
      "  three minutes of 1920x1080 at 12 Mbit/s with audio (%.0f MB): %.3f CPU s, %.1f CPU s per "
      "simulated hour\n",
      double(f.hd_bytes) / 1e6, f.hd_cpu, f.hd_cpu * 20);
  return 0;
}
