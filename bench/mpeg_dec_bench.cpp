// MPEG audio decoding speed against libavcodec's fixed-point decoders in the same run (a timed
// program): frames per host CPU second for Layer II stereo at 192 kbit/s and Layer III stereo at
// 128 kbit/s. libavcodec gets its packets already split (its parser runs outside the timing);
// the firmware decoder finds the frames itself inside the timing. mpg123 decodes the same file
// in the same run as a command (`mpg123 -q -t`, decoding without output; process start included).
// Layer III is also timed on a VBR stream (libmp3lame -q:a 2). Minimum and median of three runs.
//
//   build/bench/bench_mpeg_dec [seconds of audio, default 60]
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/mpeg_dec.h"
#include "bench_clock.h"
#include "mpeg_support.h"

using namespace mpegtest;

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Frames decoded by libavcodec's `name` decoder and the CPU seconds they took.
std::pair<int, double> libavcodec_run(const Bytes& s, const char* name, AVCodecID id) {
  AVCodecParserContext* parser = av_parser_init(id);
  const AVCodec* codec = avcodec_find_decoder_by_name(name);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_open2(ctx, codec, nullptr);
  std::vector<Bytes> packets;
  const uint8_t* p = s.data();
  int left = int(s.size());
  while (left > 0) {
    uint8_t* out = nullptr;
    int out_size = 0;
    const int used = av_parser_parse2(parser, ctx, &out, &out_size, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    p += used;
    left -= used;
    if (out_size) packets.emplace_back(out, out + out_size);
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int frames = 0;
  const double t0 = cpu_seconds();
  for (Bytes& b : packets) {
    pkt->data = b.data();
    pkt->size = int(b.size());
    if (avcodec_send_packet(ctx, pkt) < 0) continue;
    while (avcodec_receive_frame(ctx, frame) == 0) ++frames;
  }
  const double t = cpu_seconds() - t0;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  av_parser_close(parser);
  return {frames, t};
}

// The firmware decoder over the whole stream into one frame buffer, as the decode task runs it.
int firmware_run(const Bytes& s) {
  static int16_t out[4608 / 2];
  mpeg_dec_setup();
  mpeg_dec_init();
  int frames = 0;
  size_t pos = 0;
  for (;;) {
    mpegdec_cfg.in_ptr = s.data() + pos;
    mpegdec_cfg.in_bytes = uint32_t(s.size() - pos);
    mpegdec_cfg.out_ptr = out;
    mpeg_dec_decode();
    pos += mpegdec_cfg.consumed;
    frames += mpegdec_cfg.out_bytes != 0;
    if (mpegdec_cfg.consumed == 0 && mpegdec_cfg.out_bytes == 0) return frames;
  }
}

// Minimum and median of three CPU times.
struct Times {
  std::vector<double> t;
  double min() const { return *std::min_element(t.begin(), t.end()); }
  double median() const {
    std::vector<double> s = t;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

void compare(const char* what, const std::string& file, const char* name, AVCodecID id) {
  const Bytes s = read_file(file);
  const int rounds = 3;
  Times ours, theirs, mpg123;
  int frames = 0, their_frames = 0;
  for (int r = 0; r < rounds; ++r) {
    const double t0 = cpu_seconds();
    frames = firmware_run(s);
    ours.t.push_back(cpu_seconds() - t0);
    const auto [n, t] = libavcodec_run(s, name, id);
    their_frames = n;
    theirs.t.push_back(t);
    const double m = bench::command_cpu("mpg123 -q -t " + file);
    if (m > 0) mpg123.t.push_back(m);
  }
  std::printf("%s, %d frames (min / median of %d runs)\n", what, frames, rounds);
  std::printf("  MPEG_DEC              %8.0f / %8.0f frames per CPU second\n", frames / ours.min(),
              frames / ours.median());
  std::printf("  libavcodec %-10s %8.0f / %8.0f frames per CPU second (%d frames)\n", name,
              their_frames / theirs.min(), their_frames / theirs.median(), their_frames);
  std::printf("  time ratio (MPEG_DEC / libavcodec): %.2f / %.2f\n",
              (ours.min() / frames) / (theirs.min() / their_frames),
              (ours.median() / frames) / (theirs.median() / their_frames));
  if (mpg123.t.empty()) return;
  std::printf(
      "  mpg123 -t             %8.0f / %8.0f frames per CPU second, time ratio (MPEG_DEC / "
      "mpg123): %.2f / %.2f\n",
      frames / mpg123.min(), frames / mpg123.median(), ours.min() / mpg123.min(),
      ours.median() / mpg123.median());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  TempDir dir;
  write_signal_wav(dir / "s.wav", 48000, 2, seconds);
  write_signal_wav(dir / "t.wav", 44100, 2, seconds);
  std::string out;
  if (run("ffmpeg -hide_banner -loglevel error -y -i " + (dir / "s.wav") + " -c:a mp2 -b:a 192k " +
              (dir / "s.mp2") + " && ffmpeg -hide_banner -loglevel error -y -i " + (dir / "t.wav") +
              " -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 " + (dir / "t.mp3") +
              " && ffmpeg -hide_banner -loglevel error -y -i " + (dir / "t.wav") +
              " -c:a libmp3lame -q:a 2 -write_xing 0 -id3v2_version 0 " + (dir / "v.mp3"),
          &out) != 0) {
    std::fprintf(stderr, "%s\n", out.c_str());
    return 1;
  }
  compare("Layer II stereo 192 kbit/s 48 kHz", dir / "s.mp2", "mp2", AV_CODEC_ID_MP2);
  compare("Layer III stereo 128 kbit/s 44.1 kHz", dir / "t.mp3", "mp3", AV_CODEC_ID_MP3);
  compare("Layer III stereo VBR (lame -V 2) 44.1 kHz", dir / "v.mp3", "mp3", AV_CODEC_ID_MP3);
  return 0;
}
