// Thumbnail pages on the recorder's firmware with an "instant" card in slot 0 (a timed program):
// pages of six cells (four photos by their EXIF thumbnails or main pictures, two of the
// recorder's movies by their first frames) opened through the thumbnail pipe, read through the
// demuxers and drawn by the DSP model's multi-scene decoder, in pages per host CPU second,
// firmware and board included. The peer is libavcodec decoding the same six pictures (the JPEGs
// and the two movies' first frames) in the same run. Best of three rounds each.
//   bench_thumb [pages per round, default 20]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "arch/dram.h"
#include "bench_clock.h"
#include "dspboard.h"
#include "host.h"
#include "isoplay.h"
#include "isorig.h"
#include "mw/mw.h"
#include "mw/player.h"
#include "vireo/amp.h"

namespace {

constexpr int ROW_THUMB = 41;
constexpr uint32_t CMD_OPEN_WAIT = 0xC001042D;

int32_t send_cell(const std::u16string& name, uint32_t page) {
  const auto name_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 0x80, 0));
  const auto rec_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 6 * 4, 0));
  if (!name_blk || !rec_blk) return -1;
  std::memset(dram_ptr(name_blk), 0, 0x80);
  std::memcpy(dram_ptr(name_blk), name.c_str(), std::min<size_t>(name.size(), 63) * 2);
  const auto sid = static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]);
  const uint32_t rec[6] = {page, name_blk, 0, sid, sid, 0};
  std::memcpy(dram_ptr(rec_blk), rec, sizeof rec);
  return AMP_player_cmd(CMD_OPEN_WAIT, static_cast<uintptr_t>(mw_impl_ids[ROW_THUMB]), rec_blk);
}

// libavcodec decoding one compressed picture (a JPEG or an H.264 access unit).
bool decode(AVCodecID id, const std::vector<uint8_t>& bytes) {
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  std::vector<uint8_t> padded(bytes);
  padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  pkt->data = padded.data();
  pkt->size = static_cast<int>(bytes.size());
  ok = ok && avcodec_send_packet(ctx, pkt) == 0;
  avcodec_send_packet(ctx, nullptr);
  ok = ok && avcodec_receive_frame(ctx, f) == 0;
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 20;
  isorig::Card card(512 * isorig::MiB);
  isorig::Media md;
  isorig::make_video(md, card.dir.path, 1, 15, 30);
  isorig::Movie mv;
  const isorig::Outcome o = isorig::record(card, md, mv);
  if (o.files.empty()) return 1;
  const std::string movie = card.out(o.files[0]);
  // Four photos, two with an EXIF thumbnail; the movies' first frames for the peer.
  std::vector<std::string> photos;
  for (int i = 0; i < 4; ++i) {
    const std::string p = card.dir.path + "/p" + std::to_string(i) + ".jpg";
    hosttest::run("ffmpeg -v error -f lavfi -i testsrc2=size=640x480 -vf hue=h=" +
                  std::to_string(i * 60) + " -frames:v 1 -pix_fmt yuvj420p -y " + p);
    if (i < 2) {
      const std::string t = card.dir.path + "/t" + std::to_string(i) + ".jpg";
      hosttest::run("ffmpeg -v error -f lavfi -i smptebars=size=160x120 -frames:v 1 -pix_fmt "
                    "yuvj420p -y " + t);
      hosttest::run("exiftool -q -overwrite_original '-ThumbnailImage<=" + t + "' " + p);
    }
    photos.push_back(p);
  }
  const std::string es = card.dir.path + "/first.264";
  hosttest::run("ffmpeg -v error -i " + movie + " -c:v copy -bsf:v h264_mp4toannexb -frames:v 1 "
                "-f h264 -y " + es);
  card.rig->unmount();
  card.rig.reset();
  for (int i = 0; i < 4; ++i)
    hosttest::run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + " " + photos[i] +
                  " ::DCIM/P000000" + std::to_string(i) + ".JPG");
  hosttest::run("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + mwrig::volume(card.img) + " " + movie +
                " ::DCIM/COPY0001.MP4");
  card.boot();

  // The peer: the same six pictures decoded by libavcodec.
  std::vector<std::vector<uint8_t>> jpegs;
  for (int i = 0; i < 4; ++i) {
    if (i < 2) {
      const std::string t = card.dir.path + "/t" + std::to_string(i) + ".jpg";
      jpegs.push_back(hosttest::read_file(t));
    } else {
      jpegs.push_back(hosttest::read_file(photos[i]));
    }
  }
  const std::vector<uint8_t> frame = hosttest::read_file(es);
  double peer = 1e9;
  bool ok = !frame.empty();
  for (int round = 0; round < 3 && ok; ++round) {
    const double c0 = bench::cpu_now();
    for (int p = 0; p < pages && ok; ++p) {
      for (const auto& j : jpegs) ok = ok && decode(AV_CODEC_ID_MJPEG, j);
      ok = ok && decode(AV_CODEC_ID_H264, frame) && decode(AV_CODEC_ID_H264, frame);
    }
    peer = std::min(peer, bench::cpu_now() - c0);
  }
  const std::u16string dcim = u"D:\\DCIM\\";
  const std::u16string cells[6] = {dcim + u"P0000000.JPG", dcim + u"P0000001.JPG",
                                   dcim + u"P0000002.JPG", dcim + u"P0000003.JPG",
                                   isorig::name_of(o.files[0]), dcim + u"COPY0001.MP4"};
  double pipe = 1e9;
  for (int round = 0; round < 3 && ok; ++round) {
    ok = card.run([&] {
      if (round == 0) {
        isorig::card_services();
        dspboard::load_microcode();
        dspboard::panel_on();
        if (AMP_config(STM_THUMB, STM_WAIT) != 0) ok = false;
      }
      mwrig::record_events();
      const double c0 = bench::cpu_now();
      for (int p = 0; p < pages && ok; ++p) {
        const size_t before = mwrig::events.size();
        for (const std::u16string& c : cells) send_cell(c, 6);
        int n = 0;
        while (mwrig::events.size() == before && n++ < 1000) dly_tsk(5);
        ok = mwrig::events.size() > before && mwrig::events.back() == 0x40040006;
      }
      pipe = std::min(pipe, bench::cpu_now() - c0);
    }) && ok;
  }
  if (!ok) {
    std::printf("the pages were not drawn\n");
    return 1;
  }
  const double pipe_rate = pages / pipe, peer_rate = pages / peer;
  std::printf("thumbnail pages: %d pages of six cells (four photos, two movies' first frames)\n",
              pages);
  std::printf("  drawn: %.1f pages per CPU second; libavcodec decoding the six pictures: %.1f; "
              "ratio %.3f\n",
              pipe_rate, peer_rate, pipe_rate / peer_rate);
  return 0;
}
