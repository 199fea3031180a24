// The ISO demuxer on the recorder's firmware with an "instant" card in slot 0 (a timed program):
//  1. open and parse of a one-hour 30 fps MP4 with audio (108,000 small pictures, 168,750 audio
//     frames), then the first index windows: host CPU milliseconds, best of three;
//  2. forward play at speed 1 of an MP4 of 640x480 pictures (about 200 KB each) with audio, fed
//     to decode buffer objects that a stand-in decoder empties: MB of movie per host CPU second,
//     against `ffmpeg -c copy -f null` reading the same file on the host, best of three each;
//  3. the same for the AVI demuxer on an AVI of the same pictures (without audio: the device
//     does not play AVI sound).
//   bench_isodemux [MiB of the played movie, default 128]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_clock.h"
#include "host.h"
#include "isobench.h"
#include "isoplay.h"
#include "isorig.h"
#include "mwrig.h"

using namespace isorig;

namespace {

struct Figures {
  bool ok = false;
  const char* failed = "the pools";
  double parse_ms = 0, load_ms = 0, feed_cpu = 0, avi_cpu = 0;
  uint64_t feed_bytes = 0, avi_bytes = 0;
};

bool record(Pools& p, const Media& md, size_t frames, const char16_t* name,
            uint32_t type = FMT_ISO_MP4) {
  script(md, frames, p);
  Movie mv;
  mv.type = type;
  mv.frame_limit = static_cast<uint32_t>(frames) + 15;
  mv.align = 1u << 20;
  Recorder r;
  if (!r.setup(md, mv, sc.video.base, Pools::VSIZE, sc.audio.base, Pools::ASIZE)) return false;
  if (r.open(name, type) != 0 || r.run() != FMT_MUX_ENDED) return false;
  return r.close(type) == 0;
}

void run_all(uint32_t mib, Figures& out) {
  Pools p;
  if (!p.ok()) return;
  Media hour;
  make_gop(hour, 64, 48, 0);
  const size_t n = 30 * 3600;
  make_audio(hour, n * 48000 / 30 / 1024 + 2);
  out.failed = "the one-hour recording";
  if (!record(p, hour, n, u"D:\\DCIM\\HOUR.MP4")) return;
  Media md;
  make_gop(md, 640, 480, 1);
  uint64_t gop = 0;
  for (const Frame& f : md.video) gop += f.au.size();
  const size_t frames = static_cast<size_t>((uint64_t{mib} << 20) / gop + 1) * 15;
  make_audio(md, frames * 48000 / 30 / 1024 + 2);
  out.failed = "the recording to play";
  if (!record(p, md, frames, u"D:\\DCIM\\FEED.MP4")) return;
  Media avi = md;
  avi.audio.clear();
  avi.audio_type = 0;
  out.failed = "the AVI recording to play";
  if (!record(p, avi, frames, u"D:\\DCIM\\FEED.AVI", FMT_TYPE_AVI)) return;
  out.failed = "the parse";
  for (int round = 0; round < 3; ++round) {
    Player pl;
    if (pl.open(u"D:\\DCIM\\HOUR.MP4") != 0) return;
    double c0 = bench::cpu_now();
    if (pl.process(FMT_OP_INFO) != 0 || pl.ctx.movie.video_frames != n) return;
    const double parse = (bench::cpu_now() - c0) * 1e3;
    c0 = bench::cpu_now();
    if (pl.process(FMT_OP_SEARCH_FW, 0, 0) != 0) return;  // the index block and first windows
    const double load = (bench::cpu_now() - c0) * 1e3;
    if (out.parse_ms == 0 || parse < out.parse_ms) out.parse_ms = parse;
    if (out.load_ms == 0 || load < out.load_ms) out.load_ms = load;
  }
  out.failed = "the forward play";
  for (int round = 0; round < 3; ++round) {
    Player pl;
    pl.keep = false;
    if (pl.open(u"D:\\DCIM\\FEED.MP4") != 0) return;
    const double c0 = bench::cpu_now();
    pl.play(FMT_OP_FORWARD, 30, 1 << 30);
    const double cpu = bench::cpu_now() - c0;
    if (pl.video_bytes == 0 || pl.ctx.movie.video_block_frames != frames) return;
    out.feed_bytes = pl.ctx.head.file_size;
    if (out.feed_cpu == 0 || cpu < out.feed_cpu) out.feed_cpu = cpu;
  }
  out.failed = "the AVI forward play";
  for (int round = 0; round < 3; ++round) {
    Player pl(&fmt_avidemux);
    pl.keep = false;
    if (pl.open(u"D:\\DCIM\\FEED.AVI") != 0) return;
    const double c0 = bench::cpu_now();
    pl.play(FMT_OP_FORWARD, 30, 1 << 30);
    const double cpu = bench::cpu_now() - c0;
    if (pl.video_bytes == 0 || pl.ctx.movie.video_block_frames != frames) return;
    out.avi_bytes = pl.ctx.head.file_size;
    if (out.avi_cpu == 0 || cpu < out.avi_cpu) out.avi_cpu = cpu;
  }
  out.ok = true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t mib = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 128;
  hosttest::TempDir dir;
  const std::string img = dir.file("card.img");
  Figures f;
  const auto log = [&](mwrig::Rig& rig) {
    if (f.ok) return;
    const std::string& t = rig.board().log_tap();
    std::fprintf(stderr, "%s\n", t.substr(t.size() > 2000 ? t.size() - 2000 : 0).c_str());
  };
  if (!on_card(
          img, [&] { run_all(mib, f); }, log))
    return 1;
  if (!f.ok) {
    std::fprintf(stderr, "bench_isodemux: %s failed\n", f.failed);
    return 1;
  }
  // The peer: ffmpeg reading the same file's packets and throwing them away.
  const std::string movie = dir.file("feed.mp4");
  hosttest::write_file(movie, mwrig::mcopy(img, "DCIM/FEED.MP4"));
  const std::string avi = dir.file("feed.avi");
  hosttest::write_file(avi, mwrig::mcopy(img, "DCIM/FEED.AVI"));
  const auto peer_of = [](const std::string& file) {
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      const double c0 = bench::children_cpu();
      if (hosttest::run("ffmpeg -v error -i " + file + " -map 0 -c copy -f null -").rc != 0)
        return 0.0;
      const double cpu = bench::children_cpu() - c0;
      if (best == 0 || cpu < best) best = cpu;
    }
    return best;
  };
  const double peer = peer_of(movie), avi_peer = peer_of(avi);
  if (peer == 0 || avi_peer == 0) return 1;
  const double mb = double(f.feed_bytes) / 1e6;
  std::printf("ISO demuxer on an instant card\n");
  std::printf(
      "  open and parse of a one-hour 30 fps movie with audio (108,000 pictures): %.1f CPU ms; "
      "index block and first windows: %.1f CPU ms\n",
      f.parse_ms, f.load_ms);
  std::printf(
      "  forward play of %.0f MB of 640x480 pictures with audio: %.1f MB per CPU second; ffmpeg -c "
      "copy "
      "-f null: %.1f MB per CPU second; ratio %.2f\n",
      mb, mb / f.feed_cpu, mb / peer, peer / f.feed_cpu);
  const double amb = double(f.avi_bytes) / 1e6;
  std::printf(
      "AVI demuxer: forward play of %.0f MB of the same pictures without audio: %.1f MB per CPU "
      "second; ffmpeg -c copy -f null: %.1f MB per CPU second; ratio %.2f\n",
      amb, amb / f.avi_cpu, amb / avi_peer, avi_peer / f.avi_cpu);
  return 0;
}
