// Movie playback on the recorder's firmware with an "instant" card in slot 0 (a timed program): a
// 1280x720 movie of the recorder's own (30 fps, a group of 15 pictures) opened in the video player
// and played on the panel to its end, read through the demuxer into the decoder's bits buffer and
// decoded and shown by the DSP model, in seconds of board time played per host CPU second,
// firmware and board included. The peer is libavcodec decoding the same clip's frames alone in
// the same run. Best of three rounds each.
//   bench_play [frames of the movie, default 300]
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
#include "sim/dsp_dec.h"
#include "vireo/amp.h"

namespace {

constexpr int ROW_VIDEO = 38;
constexpr uint32_t CMD_OPEN = 0xC0010415, CMD_PLAY = 0xC0010419, CMD_STOP = 0xC001041D;
constexpr uint32_t ASK_STATE = 0xC0000209, STATE_ENDED = 0x81;

int32_t vcmd(uint32_t word, uintptr_t arg = 0) {
  return AMP_player_cmd(word, static_cast<uintptr_t>(mw_impl_ids[ROW_VIDEO]), arg);
}

// The open as the application sends it: the name and the open record in blocks of the player's
// message pool, the command carried out before it returns.
int32_t open_movie(const std::u16string& name) {
  const auto name_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 0x80, 0));
  const auto rec_blk = static_cast<uint32_t>(AMP_player_cmd(PLYR_MSG_MEM, 5 * 4, 0));
  if (!name_blk || !rec_blk) return -1;
  std::memset(dram_ptr(name_blk), 0, 0x80);
  std::memcpy(dram_ptr(name_blk), name.c_str(), std::min<size_t>(name.size(), 63) * 2);
  const uint32_t rec[5] = {name_blk, 0, 0, 0,
                           static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE])};
  std::memcpy(dram_ptr(rec_blk), rec, sizeof rec);
  return vcmd(CMD_OPEN, rec_blk);
}

uint64_t board_ms() {
  SYSTIM t{};
  get_tim(&t);
  return (uint64_t{t.utime} << 32) | t.ltime;
}

// libavcodec decoding every access unit of the clip in decode order, on one thread.
bool decode_all(const isorig::Media& md) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  size_t got = 0;
  std::vector<uint8_t> padded;
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, f) == 0) ++got;
  };
  for (const isorig::Frame& fr : md.video) {
    if (!ok) break;
    padded.assign(fr.au.begin(), fr.au.end());
    padded.resize(fr.au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    pkt->data = padded.data();
    pkt->size = static_cast<int>(fr.au.size());
    ok = avcodec_send_packet(ctx, pkt) == 0;
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return ok && got == md.video.size();
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t frames = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 300;
  if (frames < 15) return 2;
  isorig::Card card(512 * isorig::MiB);
  isorig::Media md;
  isorig::make_video(md, card.dir.path, 1, 15, frames, "1280x720");
  isorig::Movie mv;
  mv.ring = 4u << 20;
  // The rig's recorder heads its movies 320x240: this one's header tells the pictures' own size.
  const isorig::Outcome o = isorig::record(card, md, mv, "MOV", [] {
    isorig::sc.on_video = [](size_t i) {
      if (i != 0 || !isorig::live) return;
      fmt_movie_info_t& m = isorig::live->ctx.movie;
      m.width = m.display_width = 1280;
      m.height = m.display_height = 720;
      m.aspect_x = 16;
      m.aspect_y = 9;
    };
  });
  if (o.files.size() != 1 || o.close_rc != 0) {
    std::printf("the movie was not recorded\n");
    return 1;
  }
  const std::u16string name = isorig::name_of(o.files[0]);
  card.boot();

  double peer = 1e9;
  bool ok = true;
  for (int round = 0; round < 3 && ok; ++round) {
    const double c0 = bench::cpu_now();
    ok = decode_all(md);
    peer = std::min(peer, bench::cpu_now() - c0);
  }
  if (!ok) {
    std::printf("libavcodec did not decode the clip\n");
    return 1;
  }

  // Every round must show each picture of the clip at its own size.
  size_t shown = 0, wrong_size = 0;
  auto& decoder = card.rig->board().dsp.decoder();
  double play = 1e9, played_s = 0;
  for (int round = 0; round < 3 && ok; ++round) {
    ok = card.run([&] {
      if (round == 0) {
        dspboard::load_microcode();
        dspboard::panel_on();
        if (AMP_config(STM_PLAY, STM_VIDEO_PLYR | 0x80000000u) != 0) ok = false;
      }
      shown = 0;
      decoder.on_display = [&](const sim::dsp::YuvPicture& p) {
        ++shown;
        if (p.width != 1280 || p.height != 720) ++wrong_size;
      };
      const double c0 = bench::cpu_now();
      const uint64_t t0 = board_ms();
      ok = ok && open_movie(name) == 0;
      if (ok) vcmd(CMD_PLAY, 0x100);
      // Ten seconds of board time past the clip's length: a movie that never ends fails the run.
      const uint64_t give_up = t0 + frames * 1000 / 30 + 10000;
      while (ok && vcmd(ASK_STATE) != STATE_ENDED && board_ms() < give_up) dly_tsk(20);
      ok = ok && vcmd(ASK_STATE) == STATE_ENDED;
      const double cpu = bench::cpu_now() - c0;
      const double board_s = double(board_ms() - t0) / 1000.0;
      vcmd(CMD_STOP, 1);
      decoder.on_display = nullptr;
      ok = ok && shown == frames && wrong_size == 0;
      if (ok && cpu < play) {
        play = cpu;
        played_s = board_s;
      }
    }) && ok;
  }
  if (!ok) {
    std::printf("pictures shown in the last round: %zu of %u, %zu not 1280x720\n", shown, frames,
                wrong_size);
    const std::string& tap = card.rig->board().log_tap();
    std::printf("the movie did not play to its end\n%s\n",
                tap.substr(tap.size() > 3000 ? tap.size() - 3000 : 0).c_str());
    return 1;
  }
  const double clip_s = frames / 30.0;
  const double play_rate = clip_s / play, peer_rate = clip_s / peer;
  std::printf("720p playback: a 1280x720 movie of %u frames (%.1f s at 30 fps) opened and played "
              "to its end\n", frames, clip_s);
  std::printf("  played: %.2f board seconds (open to end) in %.2f CPU seconds, %.2f board seconds "
              "per CPU second\n", played_s, play, played_s / play);
  std::printf("  the clip: %.2f clip seconds per CPU second played; libavcodec decoding its "
              "frames: %.2f; ratio %.3f\n",
              play_rate, peer_rate, play_rate / peer_rate);
  return 0;
}
