// CAVLD conversion speed against libavcodec decoding the same clip on one thread, in macroblocks
// per CPU second (a timed program). The clip: 720x480, 50 pictures of libx264 Baseline CAVLC
// (partitions i4x4, two references), made with ffmpeg at run time; both sides get the access
// units already split.
#include <ctime>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "dsp/cavld.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes a test clip, cuts it into access units with units(), then runs ten rounds of the
// conversion and ten of the decoder over the same units. Each round opens and closes its side
// afresh, so set-up is part of both times, as is one copy of every unit. Process CPU time leaves
// out the ffmpeg child that makes the clip. Any failed conversion makes the exit status 1.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Access units with 4-byte start codes (x264 writes 3-byte ones inside a unit).
std::vector<Bytes> units(const Bytes& es) {
  std::vector<std::pair<size_t, size_t>> nals;
  size_t start = SIZE_MAX;
  // Written as i + 3 <= size so that a stream shorter than three bytes skips the loop instead of
  // wrapping an unsigned subtraction.
  for (size_t i = 0; i + 3 <= es.size(); i++) {
    if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
    if (start != SIZE_MAX) {
      // The search matches 00 00 01, so the extra zero of a 4-byte start code first falls to the
      // previous unit and is trimmed here. A NAL unit's own last byte is not zero, so no payload
      // is lost.
      size_t end = i;
      while (end > start && es[end - 1] == 0) end--;
      nals.push_back({start, end});
    }
    start = i + 3;
  }
  if (start != SIZE_MAX) nals.push_back({start, es.size()});
  std::vector<Bytes> aus;
  Bytes cur;
  bool slice = false;
  for (auto [s, e] : nals) {
    uint32_t type = es[s] & 0x1f;
    if (type == 6 || type == 9) continue;
    bool is_slice = type == 1 || type == 5;
    // A slice or SPS arriving after a slice opens the next access unit: types 7, 8, 5, 1 become
    // {7, 8, 5} and {1}. This relies on one slice per picture; a second slice would be split off
    // as another unit.
    if (slice && (is_slice || type == 7)) {
      aus.push_back(cur);
      cur.clear();
      slice = false;
    }
    slice |= is_slice;
    cur.insert(cur.end(), {0, 0, 0, 1});
    cur.insert(cur.end(), es.begin() + static_cast<long>(s), es.begin() + static_cast<long>(e));
  }
  if (!cur.empty()) aus.push_back(cur);
  return aus;
}

}  // namespace

int main() {
  const char* path = "/tmp/cavld_bench.264";
  std::string cmd = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x480:rate=25 "
                                "-frames:v 50 -c:v libx264 -threads 1 -coder 0 -profile:v baseline "
                                "-x264-params partitions=i4x4:ref=2:keyint=25:aud=0 "
                                "-bsf:v filter_units=remove_types=6 -f h264 ") + path;
  if (std::system(cmd.c_str()) != 0) return 1;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 1;
  Bytes es;
  int c;
  while ((c = std::fgetc(f)) != EOF) es.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  std::vector<Bytes> aus = units(es);
  // 45 x 30 macroblocks make 1350 per picture, and each access unit counts as one picture.
  const double mbs = 1350.0 * static_cast<double>(aus.size());
  constexpr int kRounds = 10;

  std::vector<uint32_t> stage_out(CAVLD_STAGE_OUT_BYTES / 4);
  std::vector<uint8_t> work(CAVLD_WORK_BYTES);
  double t0 = cpu_seconds();
  int bad = 0;
  for (int r = 0; r < kRounds; r++) {
    cavld_io_t io{};
    io.stage_out = stage_out.data();
    io.work = work.data();
    cavld_layout(&io);
    cavld_open(&io);
    for (const Bytes& au : aus) {
      Bytes u = au;  // the library removes emulation prevention in place
      // Output restarts at the front of the shared buffer for each unit, so earlier results are
      // overwritten.
      io.dec_wp = io.stage_out;
      io.frame_start = io.read_ptr = u.data();
      // The end pointer is inclusive: it addresses the unit's last byte.
      io.frame_end = u.data() + u.size() - 1;
      bad += cavld_decode_unit(&io) != 0;
    }
    cavld_close();
  }
  double conv = cpu_seconds() - t0;

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  t0 = cpu_seconds();
  for (int r = 0; r < kRounds; r++) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    for (const Bytes& au : aus) {
      av_new_packet(pkt, static_cast<int>(au.size()));
      std::copy(au.begin(), au.end(), pkt->data);
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      // Taking every ready frame now keeps the decoder able to accept the next packet.
      while (avcodec_receive_frame(ctx, frame) == 0) {}
    }
    // A null packet starts draining, which releases the frames still held back. A drained context
    // takes no more input without a flush; the next round allocates a new one.
    avcodec_send_packet(ctx, nullptr);
    while (avcodec_receive_frame(ctx, frame) == 0) {}
    avcodec_free_context(&ctx);
  }
  double dec = cpu_seconds() - t0;
  av_frame_free(&frame);
  av_packet_free(&pkt);
  std::printf("units %zu, failed conversions %d\n", aus.size(), bad / kRounds);
  std::printf("CAVLD conversion: %.0f macroblocks per CPU second\n", kRounds * mbs / conv);
  std::printf("libavcodec h264, 1 thread: %.0f macroblocks per CPU second\n", kRounds * mbs / dec);
  std::printf("speed ratio conversion/libavcodec: %.2f\n", dec / conv);
  return bad ? 1 : 0;
}
