// The player on the full image: the framework's words and refusals, the services its pipes share
// (window fitting, frame-rate matching, buffer sizing, media types), and a movie put on the card
// by mtools played on the panel through AMP_config and AMP_player_cmd, judged against ffmpeg's
// own decode of the frames shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "../drivers/edid_gen.h"
#include "aud_compare.h"
#include "avboard.h"
#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "dsp/iav_msg.h"
#include "dsp/ucld.h"
#include "host.h"
#include "lcd.h"
#include "mw/display.h"
#include "mw/mw.h"
#include "mw/player.h"
#include "mw/tplist.h"
#include "dspboard.h"
#include "mwboard.h"
#include "mwrig.h"
#include "isoplay.h"
#include "isorig.h"
#include "plyr_video_priv.h"
#include "sim/capture.h"
#include "sim/dsp_dec.h"
#include "ucode/ucode_gen.h"
#include "vireo/amp.h"

using mwboard::count_of;

namespace {

constexpr int ROW_VIDEO = 38;
int32_t video_player() { return mw_impl_ids[ROW_VIDEO]; }

using dspboard::load_microcode;
using dspboard::panel_on;

int32_t cmd(uint32_t word, uintptr_t a1 = 0, uintptr_t a2 = 0) {
  return AMP_player_cmd(word, a1, a2);
}
int32_t vcmd(uint32_t word, uintptr_t arg = 0) {
  return cmd(word, static_cast<uintptr_t>(video_player()), arg);
}

void startup_makes_the_four_players(mwrig::CardRig& r) {
  int32_t rows[4] = {};
  ASSERT_TRUE(r.rig->on_task([&] {
    for (int i = 0; i < 4; ++i) rows[i] = mw_impl_ids[ROW_VIDEO + i];
  }));
  EXPECT_EQ(rows[0], 0);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(rows[i], i) << "row " << ROW_VIDEO + i;
  const std::string tap = r.rig->board().log_tap();
  EXPECT_EQ(count_of(tap, "mw_plyr_create(): pipe type not registered."), 0u);
  for (const char* line : {"Player state transition manager ready", "Player DeMux manager ready",
                           "Player video pipeline controller ready", "DeMux manager ready",
                           "Player photo pipeline controller ready", "Playback photo manager ready",
                           "Player sound pipeline controller ready", "Playback sound manager ready",
                           "Player thumb pipeline controller ready", "Playback thumb manager ready"})
    EXPECT_NE(tap.find(line), std::string::npos) << line;
}

// Each word with its arguments, the answer and the line it prints (empty: none expected).
struct WordRow {
  const char* name;
  std::function<int32_t()> call;
  int32_t answer;
  const char* line;
};

TEST(PlayerFramework, WordsAnswerAndRefuseWithTheirLines) {
  mwrig::CardRig r(64 * mwrig::MiB);
  ASSERT_TRUE(r.rig->ready());
  static const uint32_t small_buf[3] = {0x2C0000, 0x01010101, 0};
  static const uint32_t free_id[3] = {0, 4, 0};  // past the four players
  static const uint32_t video_id[3] = {0, 0, 0};
  const std::vector<WordRow> rows = {
      {"NopAfterInstall", [] { return cmd(PLYR_NOP); }, -1, ""},
      {"SecondInstall", [] { return cmd(PLYR_INSTALL, reinterpret_cast<uintptr_t>(&mw_player_fw_desc)); },
       -1, "mw_player_init: Already initialized"},
      {"NullPipe", [] { return cmd(PLYR_REGISTER, 0, 0); }, -1, ""},
      {"UnregisteredType", [] { return cmd(PLYR_CREATE, 4, 0); }, -1,
       "mw_plyr_create(): pipe type not registered."},
      // The start-up took every player slot; the video pipe's own limit answers a second
      // instance asked of it directly.
      {"EveryPlayerTaken", [] { return cmd(PLYR_CREATE, 0, 0); }, -1, ""},
      {"SecondVideoPipe", [] { return plyr_video_pipe_desc.init(3); }, -1,
       "mw_plyr_video_init(): max pipe num exercising"},
      {"SetOnFreeId", [] { return cmd(PLYR_SET, 0xC0008101, reinterpret_cast<uintptr_t>(free_id)); },
       -1, "mw_plyr_set(): type is -1"},
      {"VideoGet", [] { return cmd(PLYR_GET, 0, reinterpret_cast<uintptr_t>(video_id)); }, -1, ""},
      {"ImmediateOnFreeId", [] { return cmd(PLYR_GET_STM, 4, 0); }, -1, "mw_plyr_set(): type is -1"},
      {"TransitOnFreeId", [] { return cmd(PLYR_TO_PLAY, 4, PLYR_TRANSIT_WAIT); }, -1,
       "mw_plyr_transit(): G_player.mw_plyr_pipe target is NULL"},
      {"IdleState", [] { return vcmd(PLYR_GET_STM); }, 0, ""},
      {"Constant", [] { return vcmd(0xC000020A); }, 0xC0000, ""},
      {"NullSpeedHandler", [] { return vcmd(0xC000020C, 0); }, -1,
       "plyr_video_register_get_demux_speed_hdlr(): hdlr == NULL"},
      {"NullNameOut", [] { return vcmd(0xC000021F, 0); }, -1, ""},
      {"UnknownImmediate", [] { return vcmd(0xC00002FF); }, -1, ""},
      {"BuffersTooSmall", [] { return vcmd(PLYR_SET_IAVBUF, reinterpret_cast<uintptr_t>(small_buf)); },
       -1, "PLYR_VIDEO_FUNC: iav max sz 2883584 is smaller than min sz 2884608 Bytes"},
      {"ReleaseIdle", [] { return cmd(PLYR_RELEASE, 0); }, 0, ""},
      {"ToPlayWaited", [] { return vcmd(PLYR_TO_PLAY, PLYR_TRANSIT_WAIT); }, 0, ""},
      {"StoppedInnerState", [] { return vcmd(0xC0000209); }, 1, ""},
      {"ReleaseBusy", [] { return cmd(PLYR_RELEASE, 0); }, -1,
       "mw_plyr_release(): target does not IDLE, cannot release."},
      {"ToIdleWaited", [] { return vcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT); }, 0, ""},
  };
  std::vector<int32_t> got;
  std::vector<std::string> lines;
  int32_t formats_taken = 0, eleventh = -9;
  ASSERT_TRUE(r.rig->on_task([&] {
    load_microcode();
    for (const WordRow& w : rows) {
      const size_t before = r.rig->board().log_tap().size();
      got.push_back(w.call());
      dly_tsk(20);
      lines.push_back(r.rig->board().log_tap().substr(before));
    }
    // The start-up gave the video player two demuxers: eight more fit, the eleventh does not.
    for (int i = 0; i < 8; ++i) formats_taken += vcmd(PLYR_ADD_FORMAT, 99);
    eleventh = vcmd(PLYR_ADD_FORMAT, 99);
  }));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(got[i], rows[i].answer) << rows[i].name;
    if (*rows[i].line) {
      EXPECT_NE(lines[i].find(rows[i].line), std::string::npos) << rows[i].name;
    }
  }
  EXPECT_EQ(formats_taken, 8);
  EXPECT_EQ(eleventh, 0);
}

// Without the framework every word prints its own refusal.
void nothing_installed_refuses_every_word(mwrig::CardRig& r) {
  std::vector<int32_t> got;
  std::string said;
  ASSERT_TRUE(r.rig->on_task([&] {
    const MW_MODULE_DESC* kept = mw_ctx.player_fw;
    mw_ctx.player_fw = nullptr;
    const size_t before = r.rig->board().log_tap().size();
    for (uint32_t w : {uint32_t{PLYR_CREATE}, uint32_t{PLYR_GET}, uint32_t{PLYR_MSG_MEM},
                       uint32_t{PLYR_GET_STM}}) got.push_back(cmd(w));
    said = r.rig->board().log_tap().substr(before);
    mw_ctx.player_fw = kept;
  }));
  EXPECT_EQ(got, (std::vector<int32_t>{-1, -1, -1, -1}));
  EXPECT_EQ(count_of(said, "No player was registered."), 2u);
  EXPECT_EQ(count_of(said, "No player registered"), 1u);
  EXPECT_EQ(count_of(said, "No player was registered"), 3u);
}

// The message pool handed out to its end: the last request gives up after a second of retries
// and answers no block, which the senders check.
void exhausted_message_pool_answers_no_block_after_a_second(mwrig::CardRig& r) {
  std::vector<uint32_t> blocks;
  uint32_t last = 1;
  SYSTIM t0{}, t1{};
  ASSERT_TRUE(r.rig->on_task([&] {
    for (int i = 0; i < 200; ++i) {
      const auto b = static_cast<uint32_t>(cmd(PLYR_MSG_MEM, 0x80));
      if (!b) break;
      blocks.push_back(b);
    }
    get_tim(&t0);
    last = static_cast<uint32_t>(cmd(PLYR_MSG_MEM, 0x80));
    get_tim(&t1);
    for (uint32_t b : blocks) mw_plyr_mpl_free(b);
  }));
  EXPECT_GT(blocks.size(), 40u) << "0x2000 bytes of 0x80-byte blocks";
  for (uint32_t b : blocks) EXPECT_GE(b, DRAM_PHYS_BASE) << "blocks travel as DRAM addresses";
  EXPECT_EQ(last, 0u);
  EXPECT_GE(t1.ltime - t0.ltime, 990u);
  EXPECT_LE(t1.ltime - t0.ltime, 1100u);
  EXPECT_NE(r.rig->board().log_tap().find("mw_plyr_mpl_hdlr: Cannot get mpl!!"), std::string::npos);
}

// ---- services ----

struct FitRow {
  const char* name;
  uint8_t src_ar, dst_ar;
  uint16_t sx, sy, in_w, in_h;
  uint32_t orientation, selector;
  uint16_t out_w, out_h, off_x, off_y;
};

void window_fitting_and_the_tables_of_the_pipe(mwrig::CardRig& r) {
  const FitRow fits[] = {
      {"WideIntoNarrowDisplay", 2, 1, 0, 0, 720, 480, 0, 0, 720, 360, 0, 60},
      {"NarrowIntoWideDisplay", 1, 2, 0, 0, 1280, 720, 0, 0, 960, 720, 160, 0},
      {"SameRatio", 1, 1, 0, 0, 320, 240, 0, 0, 320, 240, 0, 0},
      {"ZeroWidthTakenAsTheDisplays", 3, 1, 0, 480, 720, 480, 0, 0, 720, 480, 0, 0},
      {"OwnRatioAligned", 3, 3, 1280, 720, 320, 240, 0, 1, 320, 176, 0, 32},
  };
  std::vector<plyr_win_t> wins;
  std::vector<uint32_t> zooms;
  std::vector<int32_t> types;
  std::vector<plyr_video::rate_match_t> rates;
  int32_t starved = 0, delay = 0;
  ASSERT_TRUE(r.rig->on_task([&] {
    for (const FitRow& f : fits) {
      plyr_win_t w{};
      w.src_ar = f.src_ar;
      w.dst_ar = f.dst_ar;
      w.src_ar_x = f.sx;
      w.src_ar_y = f.sy;
      w.in_w = f.in_w;
      w.in_h = f.in_h;
      uint32_t zoom = 0;
      plyr_fit_window(&w, f.orientation, f.selector, 0, &zoom);
      wins.push_back(w);
      zooms.push_back(zoom);
    }
    for (const char16_t* n : {u"D:\\A.mp4", u"D:\\A.MOV", u"D:\\B.jpg", u"X.wav", u"L.pls",
                              u"NODOT", u"END.", u"C.mts", u"D.txt"})
      types.push_back(plyr_get_media_type(n));
    rates.push_back(plyr_video::match_frame_rate(30000, 1000, 0, true));  // 30 on 29.97i
    rates.push_back(plyr_video::match_frame_rate(25000, 1000, 0, true));  // 25 on NTSC
    rates.push_back(plyr_video::match_frame_rate(60000, 1000, 1, false));  // 60 on 59.94
    const uint8_t all[4] = {1, 1, 1, 1};
    starved = plyr_video::fifo_delay_ms(0xFFFFFFFF, 0x2C0000, all, 0);
    delay = plyr_video::fifo_delay_ms(0xFFFFFFFF, 0x2C0400 + 0x1F9F38, all, 0);
  }));
  for (size_t i = 0; i < std::size(fits); ++i) {
    const FitRow& f = fits[i];
    EXPECT_EQ(wins[i].out_w, f.out_w) << f.name;
    EXPECT_EQ(wins[i].out_h, f.out_h) << f.name;
    EXPECT_EQ(wins[i].off_x, f.off_x) << f.name;
    EXPECT_EQ(wins[i].off_y, f.off_y) << f.name;
    EXPECT_EQ(zooms[i], 0x100u) << f.name;
  }
  EXPECT_EQ(types, (std::vector<int32_t>{1, 1, 2, 3, 4, 0, 0, 1, 0}));
  ASSERT_EQ(rates.size(), 3u);
  EXPECT_EQ(rates[0].mode, 1u);
  EXPECT_EQ(rates[0].period, 999u);
  EXPECT_EQ(rates[1].mode, 0u) << "PAL on NTSC: the DSP drops and repeats";
  EXPECT_EQ(rates[2].mode, 1u);
  EXPECT_EQ(rates[2].period, 999u);
  EXPECT_NE(r.rig->board().log_tap().find("NTSC <-> PAL, ucode auto drop/repeat frames"),
            std::string::npos);
  EXPECT_EQ(starved, -1) << "free memory below the reservations sizes nothing";
  EXPECT_EQ(delay, 1000);
}

}  // namespace

// The framework's start-up, its refusals without an installed descriptor, the message pool run
// dry and the services' tables, on one boot of the board.
TEST(PlayerFramework, StartupRefusalsPoolAndServices) {
  mwrig::CardRig r(64 * mwrig::MiB);
  ASSERT_TRUE(r.rig->ready());
  startup_makes_the_four_players(r);
  nothing_installed_refuses_every_word(r);
  exhausted_message_pool_answers_no_block_after_a_second(r);
  window_fitting_and_the_tables_of_the_pipe(r);
}

// ---- a movie on the panel ----

namespace {

void must(const std::string& c) {
  const hosttest::Cmd r = hosttest::run(c);
  ASSERT_EQ(r.rc, 0) << c << "\n" << r.out;
}

// A card with one movie of the recorder's own (320x240, 30 fps, a group of 15 pictures, the
// scene's frame number burned in), the board booted on it.
struct MovieCard {
  isorig::Card card;
  isorig::Outcome o;
  std::string clip;  // its copy on the host
  std::u16string name;
  // With a frame limit the recording is split into files of that many frames; with audio frames
  // the movie carries ffmpeg's AAC tone (48 kHz stereo) beside its pictures.
  explicit MovieCard(uint32_t frames, uint32_t frame_limit = 9000, uint32_t audio_frames = 0,
                     const char* sound = "sine=frequency=1000", uint32_t rate = 48000) {
    isorig::Media md;
    isorig::make_video(md, card.dir.path, 1, 15, frames);
    if (audio_frames) {
      md.channels = 2;
      md.rate = rate;
      isorig::make_audio(md, card.dir.path, 255, audio_frames, sound);
    }
    isorig::Movie mv;
    mv.frame_limit = frame_limit;
    o = isorig::record(card, md, mv);
    EXPECT_EQ(o.files.size(), (frames + frame_limit - 1) / frame_limit);
    clip = card.out(o.files.at(0));
    name = isorig::name_of(o.files.at(0));
    card.boot();
  }
  // Every video frame's presentation time as ffprobe reads it, in 90 kHz units.
  std::vector<uint32_t> frame_times() const { return frame_times_of(clip); }
  static std::vector<uint32_t> frame_times_of(const std::string& clip) {
    const hosttest::Cmd r = hosttest::run("ffprobe -v error -select_streams v -show_entries "
                                          "frame=pts_time -of csv=p=0 '" + clip + "'");
    std::vector<uint32_t> t;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) t.push_back(static_cast<uint32_t>(std::llround(std::stod(line) * 90000)));
    return t;
  }
  // ffmpeg's decode of frame n, scaled as the panel shows it, as a PNG.
  std::string frame(int n, unsigned w, unsigned h) {
    const std::string png = card.dir.path + "/ref" + std::to_string(n) + ".png";
    must("ffmpeg -v error -i '" + clip + "' -vf 'select=eq(n\\," + std::to_string(n) + "),scale=" +
         std::to_string(w) + ":" + std::to_string(h) + "' -frames:v 1 -y '" + png + "'");
    return png;
  }
};

// Opens a file in the video player the way the application's open does: the name and the open
// record in blocks of the player's message pool; the command waits until it was carried out.
int32_t open_movie(const char16_t* name) {
  const auto name_blk = static_cast<uint32_t>(cmd(PLYR_MSG_MEM, 0x80));
  const auto rec_blk = static_cast<uint32_t>(cmd(PLYR_MSG_MEM, 5 * sizeof(uint32_t)));
  if (!name_blk || !rec_blk) return -1;
  std::memset(dram_ptr(name_blk), 0, 0x80);
  std::memcpy(dram_ptr(name_blk), name, std::char_traits<char16_t>::length(name) * 2);
  const uint32_t rec[5] = {name_blk, 0, 0, 0,
                           static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE])};
  std::memcpy(dram_ptr(rec_blk), rec, sizeof rec);
  return vcmd(0xC0010415, rec_blk);
}

// PSNR in dB of two PNGs of one size, ffmpeg's verdict; 1000 for identical pictures.
double psnr(const std::string& a, const std::string& b) {
  const hosttest::Cmd r =
      hosttest::run("ffmpeg -hide_banner -i '" + a + "' -i '" + b + "' -lavfi psnr -f null - 2>&1");
  const size_t at = r.out.find("average:");
  if (at == std::string::npos) return -1;
  const std::string v = r.out.substr(at + 8, r.out.find(' ', at + 8) - at - 8);
  return v == "inf" ? 1000 : std::stod(v);
}

}  // namespace

TEST(VideoPipe, AMovieOnTheCardPlaysPausesAndStepsOnThePanel) {
  MovieCard m(60);
  ASSERT_TRUE(m.card.rig->ready());
  auto& board = m.card.rig->board();
  const std::string a = m.card.dir.path + "/a.png", b = m.card.dir.path + "/b.png",
                    c = m.card.dir.path + "/c.png";
  int32_t config = -9, opened = -9, ready = -9, playing = -9, paused = -9, after_stop = -9;
  int32_t pos_a = -1, pos_b = -1, pos_c = -1, resumed = -9, ended = -9, end_ms = -9;
  std::vector<uint32_t> events, shown;
  int32_t reopened = -9, pll = -9;
  unsigned w = 0, h = 0;
  ASSERT_TRUE(m.card.rig->on_task([&] {
    load_microcode();
    panel_on();
    // The audio clock as another user left it: entering play sets its first mode again.
    mw_aud_pll_config(2);
    config = AMP_config(STM_PLAY, STM_VIDEO_PLYR | 0x80000000u);
    pll = aud_ctx()->clk_mode;
    opened = open_movie(m.name.c_str());
    ready = vcmd(0xC0000209);
    vcmd(0xC0010419, 0x100);
    playing = vcmd(0xC0000209);
    dly_tsk(700);
    vcmd(0xC001041B);
    paused = vcmd(0xC0000203);
    dly_tsk(100);
    pos_a = vcmd(0xC0000205);
    const sim::Picture pic = sim::capture(board, sim::Screen::Panel);
    w = pic.width;
    h = pic.height;
    sim::write_png(pic, a);
    dly_tsk(300);
    pos_b = vcmd(0xC0000205);
    sim::capture_png(board, sim::Screen::Panel, b);
    vcmd(0xC001041C, 0);
    dly_tsk(100);
    pos_c = vcmd(0xC0000205);
    sim::capture_png(board, sim::Screen::Panel, c);
    // Played on to the end: the end of media, then the stop, each told once.
    mwrig::record_events();
    vcmd(0xC0010419, 0x100);
    resumed = vcmd(0xC0000203);
    dly_tsk(2000);
    ended = vcmd(0xC0000209);
    end_ms = vcmd(0xC0000205);
    for (uint32_t e : mwrig::events)
      if (e >> 16 == 0x4004) events.push_back(e);
    vcmd(0xC001041D, 1);
    after_stop = vcmd(0xC0000209);
    // Opened again and played from its start to its end, every picture shown traced.
    board.dsp.decoder().on_display = [&](const sim::dsp::YuvPicture& p) { shown.push_back(p.pts); };
    reopened = open_movie(m.name.c_str());
    vcmd(0xC0010419, 0x100);
    dly_tsk(2500);
    board.dsp.decoder().on_display = nullptr;
    vcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  EXPECT_EQ(config, 0) << tap;
  EXPECT_EQ(pll, 0) << "the audio clock's first mode";
  EXPECT_EQ(opened, 0) << tap;
  EXPECT_EQ(ready, 2) << tap;
  EXPECT_EQ(playing, 3);
  EXPECT_EQ(paused, 1) << "paused (the end of the stream may already be awaited)";
  EXPECT_EQ(resumed, 0);
  EXPECT_EQ(ended, 0x81) << tap;
  EXPECT_EQ(end_ms, 2000) << "the end time of the last picture";
  EXPECT_EQ(events, (std::vector<uint32_t>{0x40040001, 0x40040004}));
  EXPECT_EQ(after_stop, 7);
  EXPECT_NE(tap.find("PLYR_VIDEO: prefeed 30 frames"), std::string::npos);
  ASSERT_GE(pos_a, 0);
  EXPECT_EQ(pos_b, pos_a) << "pause holds the picture";
  EXPECT_EQ(psnr(a, b), 1000);
  const int frame_a = (pos_a * 30 + 500) / 1000, frame_c = (pos_c * 30 + 500) / 1000;
  EXPECT_EQ(frame_c, frame_a + 1) << "a step shows the next picture";
  EXPECT_GT(psnr(a, m.frame(frame_a, w, h)), 30) << "the panel shows frame " << frame_a;
  EXPECT_GT(psnr(c, m.frame(frame_c, w, h)), 30) << "the panel shows frame " << frame_c;
  EXPECT_LT(psnr(c, m.frame(frame_a, w, h)), psnr(c, m.frame(frame_c, w, h)));
  // The displayed stamps are the movie's own frame times as ffprobe reads them (90 kHz), each
  // shown once, in order, from the first picture to the last.
  EXPECT_EQ(reopened, 0);
  EXPECT_EQ(shown.size(), 60u);
  EXPECT_EQ(shown, m.frame_times());
}

// The signal-to-noise ratio in dB of the speaker's left channel against a reference's over `n`
// samples from `from` on, at the lag (within 4,096 samples) and gain that match them best: the
// speaker plays at the output's volume.
double snr_at_gain(const std::vector<int16_t>& got, const std::vector<int16_t>& ref, long from,
                   long n) {
  double best = -1e9;
  for (long lag = -4096; lag <= 4096; ++lag) {
    if (2 * (from + n) > long(ref.size()) || from + lag < 0 || 2 * (from + n + lag) > long(got.size()))
      continue;
    double gr = 0, gg = 0, rr = 0;
    for (long i = from; i < from + n; ++i) {
      const double r = ref[2 * i], g = got[2 * (i + lag)];
      gr += g * r;
      gg += g * g;
      rr += r * r;
    }
    if (gg <= 0 || rr <= 0) continue;
    const double err = rr - gr * gr / gg;  // the residue at the best gain
    best = std::max(best, 10 * std::log10(rr / std::max(err, 1.0)));
  }
  return best;
}

// A movie with sound: played from its start to its end, the speaker carries the movie's own sound
// as ffmpeg decodes it, whole, and in step with the pictures (each picture shown when the speaker
// has played as much of the sound as the picture's time, within a frame and the speaker's block);
// the end of the movie ends both. A pause holds both; the resume plays the sound on in step from
// a point just ahead of the picture, to the end. A forward scan begun while playing is silent and
// ends at the movie's end; normal speed after a scan takes the sound up again in step.
TEST(VideoPipe, AMovieWithSoundPlaysItToTheSpeakerInStep) {
  MovieCard m(90, 9000, 142);
  ASSERT_TRUE(m.card.rig->ready());
  auto& board = m.card.rig->board();
  sim::Tlv320aic31& codec = board.codec;
  struct Shown {
    uint32_t pts;
    size_t played;  // stereo frames the speaker had played
  };
  std::vector<Shown> shown, resumed, normal;
  std::vector<uint32_t> events, scan_events;
  int32_t opened = -9, playing = -9, ended = -9, paused = -9, adec_state = -9, pause_ms = -9;
  int32_t scan_state = -9, scan_end_state = -9, normal_state = -9, normal_ms = -9;
  size_t at_scan = 0, after_scan = 0;
  std::vector<int16_t> whole;
  size_t at_pause = 0, after_pause = 0, at_resume_end = 0;
  const auto play_to_end = [&] {
    for (int i = 0; i < 100 && vcmd(0xC0000209) != 0x81; ++i) dly_tsk(50);
    dly_tsk(100);
  };
  ASSERT_TRUE(m.card.rig->on_task([&] {
    load_microcode();
    panel_on();
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | 0x80000000u);
    // The codec at 0 dB, so that the speaker's samples are the decoder's.
    tlv320aic31_set_dac_volume(0);
    opened = open_movie(m.name.c_str());
    codec.clear_played();
    board.dsp.decoder().on_display = [&](const sim::dsp::YuvPicture& p) {
      shown.push_back({p.pts, codec.played().size() / 2});
    };
    mwrig::record_events();
    vcmd(0xC0010419, 0x100);
    playing = vcmd(0xC0000209);
    play_to_end();
    ended = vcmd(0xC0000209);
    adec_state = aud_get_adec_state();
    board.dsp.decoder().on_display = nullptr;
    for (uint32_t e : mwrig::events)
      if (e >> 16 == 0x4004) events.push_back(e);
    whole = codec.played();
    // Again, paused and resumed.
    vcmd(0xC001041D, 1);
    open_movie(m.name.c_str());
    codec.clear_played();
    vcmd(0xC0010419, 0x100);
    dly_tsk(600);
    vcmd(0xC001041B);
    paused = vcmd(0xC0000203);
    pause_ms = vcmd(0xC0000205);
    at_pause = codec.played().size() / 2;
    dly_tsk(400);
    after_pause = codec.played().size() / 2;
    board.dsp.decoder().on_display = [&](const sim::dsp::YuvPicture& p) {
      resumed.push_back({p.pts, codec.played().size() / 2});
    };
    vcmd(0xC0010419, 0x100);
    play_to_end();
    at_resume_end = codec.played().size() / 2;
    board.dsp.decoder().on_display = nullptr;
    // A forward scan begun while playing: no sound, and the movie's end ends it.
    vcmd(0xC001041D, 1);
    open_movie(m.name.c_str());
    vcmd(0xC0010419, 0x100);
    dly_tsk(300);
    mwrig::record_events();
    vcmd(0xC0010419, 0x200);
    scan_state = vcmd(0xC0000209);
    at_scan = codec.played().size() / 2;
    for (int i = 0; i < 100 && vcmd(0xC0000209) != 0x81; ++i) dly_tsk(50);
    scan_end_state = vcmd(0xC0000209);
    after_scan = codec.played().size() / 2;
    for (uint32_t e : mwrig::events)
      if (e >> 16 == 0x4004) scan_events.push_back(e);
    // Back to normal speed after a scan: the sound takes up at the picture, in step.
    vcmd(0xC001041D, 1);
    open_movie(m.name.c_str());
    vcmd(0xC0010419, 0x200);
    dly_tsk(300);
    codec.clear_played();
    board.dsp.decoder().on_display = [&](const sim::dsp::YuvPicture& p) {
      normal.push_back({p.pts, codec.played().size() / 2});
    };
    vcmd(0xC0010419, 0x100);
    normal_state = vcmd(0xC0000209);
    normal_ms = vcmd(0xC0000205);
    dly_tsk(1000);
    board.dsp.decoder().on_display = nullptr;
    vcmd(0xC001041D, 1);
    vcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  EXPECT_EQ(opened, 0) << tap;
  EXPECT_EQ(playing, 3);
  EXPECT_EQ(ended, 0x81) << tap;
  EXPECT_EQ(events, (std::vector<uint32_t>{0x40040003, 0x40040001, 0x40040004})) << tap;
  EXPECT_EQ(adec_state, 0) << "the sound ended with the movie";
  std::vector<int16_t> ref;
  {
    const std::string raw = m.card.dir.path + "/ref.raw";
    must("ffmpeg -v error -y -i '" + m.clip + "' -map 0:a -f s16le -ac 2 -ar 48000 '" + raw + "'");
    const isorig::Bytes b = hosttest::read_file(raw);
    ref.resize(b.size() / 2);
    std::memcpy(ref.data(), b.data(), ref.size() * 2);
  }
  ASSERT_GT(ref.size(), 48000u * 4);
  // The sound as ffmpeg decodes it, over its first second and its second second (a block the
  // output repeated or skipped to keep the sound with the pictures would move the lag between).
  EXPECT_GT(snr_at_gain(whole, ref, 4800, 33600), 30.0) << tap;
  EXPECT_GT(snr_at_gain(whole, ref, 48000, 48000), 30.0) << tap;
  // Whole: the speaker played the track's length, give or take a block of its ring (1,024
  // samples, 21 ms) of silence before and after it.
  EXPECT_NEAR(double(whole.size()) / 2 / 48000, double(ref.size()) / 2 / 48000, 0.1);
  // In step: within three frames (the speaker's blocks of 21 ms counted whole).
  ASSERT_GE(shown.size(), 85u);
  for (const Shown& s : shown) {
    if (s.pts < 9000 || s.played * 2 >= whole.size()) continue;
    EXPECT_NEAR(double(s.played) / 48000, s.pts / 90000.0, 0.1) << s.pts;
  }
  // Paused: the speaker holds within its last block; resumed 0.6 s ahead of the picture, it plays
  // the rest of the movie's sound.
  EXPECT_EQ(paused, 1);
  EXPECT_LE(after_pause - at_pause, 2048u);
  const double from = pause_ms / 1000.0 + 0.6;
  EXPECT_NEAR(double(at_resume_end - after_pause) / 48000, 3.0 - from, 0.1) << tap;
  for (const Shown& s : resumed) {
    if (s.pts < (from + 0.1) * 90000 || s.played >= at_resume_end - 1024) continue;
    EXPECT_NEAR(double(s.played - after_pause) / 48000, s.pts / 90000.0 - from, 0.1) << s.pts;
  }
  // The scan from playing: silent, ended at the movie's end with its two events.
  EXPECT_EQ(scan_state, 5);
  EXPECT_EQ(scan_end_state, 0x81) << tap;
  EXPECT_EQ(scan_events, (std::vector<uint32_t>{0x40040001, 0x40040004})) << tap;
  EXPECT_LE(after_scan - at_scan, 2048u) << "no sound while scanning";
  // Normal speed again: the sound from the picture the scan reached, in step.
  EXPECT_EQ(normal_state, 3);
  const double at_normal = normal_ms / 1000.0;
  EXPECT_GT(at_normal, 0.4) << "the scan moved on";
  size_t judged = 0;
  for (const Shown& s : normal) {
    if (s.pts < (at_normal + 0.1) * 90000 || s.pts > (at_normal + 0.8) * 90000) continue;
    EXPECT_NEAR(double(s.played) / 48000, s.pts / 90000.0 - at_normal, 0.1) << s.pts;
    ++judged;
  }
  EXPECT_GE(judged, 15u);
}

namespace {

// The left channel of a 16-bit stereo WAV or raw file (from `skip` bytes on).
std::vector<int16_t> left_of(const std::vector<uint8_t>& b, size_t skip) {
  std::vector<int16_t> l;
  for (size_t i = skip; i + 4 <= b.size(); i += 4)
    l.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
  return l;
}

// Where in `got` (searched from `lo` to `hi`) the `n` samples of `ref` from `at` on are heard: the
// position of the best normalised correlation, and that correlation.
std::pair<long, double> heard_at(const std::vector<int16_t>& got, const std::vector<int16_t>& ref,
                                 long at, long n, long lo, long hi) {
  long best = -1;
  double best_c = 0;
  double rr = 0;
  for (long i = 0; i < n; ++i) rr += double(ref[at + i]) * ref[at + i];
  for (long p = std::max(0L, lo); p <= hi && p + n <= long(got.size()); ++p) {
    double gr = 0, gg = 0;
    for (long i = 0; i < n; ++i) {
      gr += double(got[p + i]) * ref[at + i];
      gg += double(got[p + i]) * got[p + i];
    }
    const double c = gg > 0 && rr > 0 ? gr / std::sqrt(gg * rr) : 0;
    if (c > best_c) best_c = c, best = p;
  }
  return {best, best_c};
}

}  // namespace

// The sound is heard with its picture. The movie's sound is a rising sweep, so that each stretch of
// it is found again in the speaker's file (the board's time line: frame i sounds at i / 48000 s) by
// correlation with ffmpeg's decode of the track; the board time a stretch is heard, against the
// board time the picture of the same movie time is shown, is within a frame, from the start and
// after a pause and resume.
TEST(VideoPipe, TheSoundIsHeardWithinAFrameOfItsPicture) {
  MovieCard m(120, 9000, 190, "aevalsrc='0.4*sin(2*PI*(300*t+400*t*t))'");
  ASSERT_TRUE(m.card.rig->ready());
  auto& board = m.card.rig->board();
  const std::string wav = m.card.dir.path + "/speaker.wav";
  struct Shown {
    uint64_t ns;
    uint32_t pts;
  };
  std::vector<Shown> shown;
  int32_t pause_ms = -9;
  ASSERT_TRUE(m.card.rig->on_task([&] {
    load_microcode();
    panel_on();
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | 0x80000000u);
    tlv320aic31_set_dac_volume(0);
    ASSERT_TRUE(board.codec.set_sink(wav));
    ASSERT_EQ(open_movie(m.name.c_str()), 0);
    board.dsp.decoder().on_display = [&](const sim::dsp::YuvPicture& p) {
      shown.push_back({board.now(), p.pts});
    };
    vcmd(0xC0010419, 0x100);
    dly_tsk(1500);
    vcmd(0xC001041B);
    pause_ms = vcmd(0xC0000205);
    dly_tsk(500);
    vcmd(0xC0010419, 0x100);
    for (int i = 0; i < 100 && vcmd(0xC0000209) != 0x81; ++i) dly_tsk(50);
    board.dsp.decoder().on_display = nullptr;
    board.codec.set_sink("");
    vcmd(0xC001041D, 1);
    vcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  const std::string raw = m.card.dir.path + "/ref.raw";
  must("ffmpeg -v error -y -i '" + m.clip + "' -map 0:a -f s16le -ac 2 -ar 48000 '" + raw + "'");
  const std::vector<int16_t> ref = left_of(hosttest::read_file(raw), 0);
  const std::vector<int16_t> got = left_of(hosttest::read_file(wav), 44);
  ASSERT_GT(ref.size(), 48000u * 3);
  ASSERT_GT(shown.size(), 100u);
  // The first sound is heard with the first picture, not before it.
  size_t first = 0;
  while (first < got.size() && got[first] == 0) ++first;
  EXPECT_GE(first / 48000.0, shown.front().ns / 1e9 - 0.001) << tap;
  EXPECT_LE(first / 48000.0, shown.front().ns / 1e9 + 1 / 30.0) << tap;
  // The resume waited for the picture its sound starts with.
  EXPECT_EQ(count_of(tap, "PLYR_VIDEO: hit resume vpts "), 1u) << tap;
  const double paused_at = pause_ms / 1000.0;
  // Movie times judged: before the pause, and after the resume point (0.6 s past the pause).
  for (const double t : {0.3, 0.8, 1.2, paused_at + 0.8, paused_at + 1.3, 3.4}) {
    SCOPED_TRACE(t);
    // The board time the picture of movie time t was shown (the last picture at or before it).
    const Shown* pic = nullptr;
    for (const Shown& s : shown)
      if (s.pts <= t * 90000 + 1) pic = &s;
    ASSERT_NE(pic, nullptr);
    const double video = pic->ns / 1e9 + t - pic->pts / 90000.0;
    // The board time the sound of movie time t was heard.
    const long at = std::lround(t * 48000), n = 1200, guess = std::lround(video * 48000);
    const auto [pos, c] = heard_at(got, ref, at, n, guess - 12000, guess + 12000);
    ASSERT_GT(c, 0.9) << "found in the speaker";
    const double audio = pos / 48000.0;
    EXPECT_NEAR(audio, video, 1 / 30.0) << "heard " << (video - audio) * 1000 << " ms before";
  }
}

// On an HDMI monitor the monitor's audio clock follows the movie's sound: a 44.1 kHz sound sets
// the HDMI audio path to 44100 at its start (the sink's audio clock, TMDS clock x N / (128 x CTS),
// against 48000), and the stop sets it back to 48000.
TEST(VideoPipe, OnAnHdmiMonitorTheAudioClockFollowsTheMoviesSound) {
  MovieCard m(60, 9000, 80, "sine=frequency=1000", 44100);
  ASSERT_TRUE(m.card.rig->ready());
  auto& board = m.card.rig->board();
  uint32_t n_before = 0, cts_before = 0, n_playing = 0, cts_playing = 0, n_after = 0,
           cts_after = 0;
  int32_t playing = -9;
  ASSERT_TRUE(m.card.rig->on_task([&] {
    load_microcode();
    board.monitor.plug(edidgen::tv1080());
    int32_t hstate = 0;
    AMP_display_cmd(D1_HDMI_CHECK, reinterpret_cast<uintptr_t>(&hstate), 0);
    const d1_vout_key_t hd{D1_DEV_HDMI, 1, 0, 0};
    AMP_display_cmd(D1_CONFIG_VOUT, 0, reinterpret_cast<uintptr_t>(&hd));
    dly_tsk(300);
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | 0x80000000u);
    n_before = board.monitor.n(), cts_before = board.monitor.cts();
    ASSERT_EQ(open_movie(m.name.c_str()), 0);
    vcmd(0xC0010419, 0x100);
    playing = vcmd(0xC0000209);
    dly_tsk(500);
    n_playing = board.monitor.n(), cts_playing = board.monitor.cts();
    vcmd(0xC001041D, 1);
    n_after = board.monitor.n(), cts_after = board.monitor.cts();
    vcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  EXPECT_EQ(playing, 3) << tap;
  ASSERT_NE(cts_before, 0u) << tap;
  ASSERT_NE(cts_playing, 0u);
  ASSERT_NE(cts_after, 0u);
  const double before = double(n_before) / cts_before;
  EXPECT_NEAR(double(n_playing) / cts_playing / before, 44100.0 / 48000, 1e-4)
      << n_playing << "/" << cts_playing << " against " << n_before << "/" << cts_before;
  EXPECT_NEAR(double(n_after) / cts_after / before, 1.0, 1e-4);
}

// A playlist of two movies with sound plays as one timeline; when the display reaches the second
// item the sound is taken up again with its pictures from a point 0.6 s on (the resume picture
// waited for), and from there the second movie's sound (a sweep, found in the speaker's file by
// correlation with ffmpeg's decode) is heard within a frame of its pictures.
TEST(VideoPipe, APlaylistItemChangeTakesTheSoundUpAgainInStep) {
  const char* sweep = "aevalsrc='0.4*sin(2*PI*(300*t+400*t*t))'";
  MovieCard m(60, 9000, 95, "sine=frequency=1000");
  // The recorder names its next movie as the first: the first is renamed out of its way.
  m.card.rig.reset();
  must("MTOOLS_SKIP_CHECK=1 mren -i " + mwrig::volume(m.card.img) + " ::DCIM/" + m.o.files[0] +
       " ::DCIM/MOV0009.MP4");
  m.card.boot();
  const std::u16string first_name = u"D:\\DCIM\\MOV0009.MP4";
  isorig::Media md2;
  isorig::make_video(md2, m.card.dir.path, 1, 15, 90);
  md2.channels = 2;
  isorig::make_audio(md2, m.card.dir.path, 255, 142, sweep);
  const isorig::Outcome o2 = isorig::record(m.card, md2, isorig::Movie{});
  ASSERT_EQ(o2.files.size(), 1u);
  const std::string second = m.card.out(o2.files[0]);
  const std::u16string second_name = isorig::name_of(o2.files[0]);
  m.card.rig.reset();
  must("MTOOLS_SKIP_CHECK=1 mmd -i " + mwrig::volume(m.card.img) + " ::MISC");
  m.card.boot();
  ASSERT_TRUE(m.card.rig->ready());
  auto& board = m.card.rig->board();
  const std::string wav = m.card.dir.path + "/speaker.wav";
  struct Shown {
    uint64_t ns;
    uint32_t pts;
  };
  std::vector<Shown> shown;
  int32_t opened = -9, ended = -9;
  ASSERT_TRUE(m.card.rig->on_task([&] {
    avboard::dcf_root_on_d();
    dly_tsk(500);
    AMP_config_plist(0, reinterpret_cast<uintptr_t>(u"MISC"), reinterpret_cast<uintptr_t>(u"pList"),
                     reinterpret_cast<uintptr_t>(u"pls"), 4);
    AMP_playlist_cmd(MW_PLIST_SCAN, 0, 0);
    static char16_t pls[TPLIST_PATH] = {};
    ASSERT_GE(AMP_playlist_cmd(MW_PLIST_CREATE, reinterpret_cast<uintptr_t>(pls), 0), 0);
    AMP_playlist_cmd(MW_PLIST_OPEN, reinterpret_cast<uintptr_t>(pls), 0);
    for (const std::u16string& f : {first_name, second_name}) {
      const uintptr_t add[] = {reinterpret_cast<uintptr_t>(pls), 0,
                               reinterpret_cast<uintptr_t>(f.c_str()), 0};
      EXPECT_GE(AMP_playlist_cmd(MW_PLIST_ADD_FILE, reinterpret_cast<uintptr_t>(add), 0), 0);
    }
    AMP_playlist_cmd(MW_PLIST_CLOSE, 0, 0);
    load_microcode();
    panel_on();
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | 0x80000000u);
    tlv320aic31_set_dac_volume(0);
    ASSERT_TRUE(board.codec.set_sink(wav));
    opened = open_movie(pls);
    board.dsp.decoder().on_display = [&](const sim::dsp::YuvPicture& p) {
      shown.push_back({board.now(), p.pts});
    };
    vcmd(0xC0010419, 0x100);
    for (int i = 0; i < 140 && vcmd(0xC0000209) != 0x81; ++i) dly_tsk(50);
    ended = vcmd(0xC0000209);
    board.dsp.decoder().on_display = nullptr;
    board.codec.set_sink("");
    vcmd(0xC001041D, 1);
    vcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  EXPECT_EQ(opened, 0) << tap;
  EXPECT_EQ(ended, 0x81) << tap;
  EXPECT_EQ(count_of(tap, "DMGR: snd PMSG_VIDEO_PLIST_EOS to pbmgr"), 1u) << tap;
  EXPECT_EQ(count_of(tap, "PLYR_VIDEO: hit resume vpts "), 1u) << tap;
  // Both movies' pictures, each once, on one timeline.
  EXPECT_EQ(shown.size(), 150u) << tap;
  for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i].pts, i * 3000) << i;
  const std::string raw = m.card.dir.path + "/second.raw";
  must("ffmpeg -v error -y -i '" + second + "' -map 0:a -f s16le -ac 2 -ar 48000 '" + raw + "'");
  const std::vector<int16_t> ref = left_of(hosttest::read_file(raw), 0);
  const std::vector<int16_t> got = left_of(hosttest::read_file(wav), 44);
  // Times in the second movie after its resume point (0.6 s in).
  for (const double t : {0.8, 1.3, 2.2}) {
    SCOPED_TRACE(t);
    const Shown* pic = nullptr;
    for (const Shown& s : shown)
      if (s.pts <= (2.0 + t) * 90000 + 1) pic = &s;
    ASSERT_NE(pic, nullptr);
    const double video = pic->ns / 1e9 + (2.0 + t) - pic->pts / 90000.0;
    const long at = std::lround(t * 48000), n = 1200, guess = std::lround(video * 48000);
    const auto [pos, c] = heard_at(got, ref, at, n, guess - 12000, guess + 12000);
    ASSERT_GT(c, 0.9) << "found in the speaker";
    EXPECT_NEAR(pos / 48000.0, video, 1 / 30.0)
        << "heard " << (video - pos / 48000.0) * 1000 << " ms before";
  }
}

// Inputs the pipe cannot play end in the error event or a refusal, never a hang: free memory
// below the buffers' reservations, a movie whose time scale is 0, macroblock errors beyond the
// per-run limit, a display reconfigured while a movie plays, the message pool emptied while a movie
// plays, the card pulled while a movie plays.
TEST(VideoPipe, BadInputsEndInAnErrorOrARefusalNeverAHang) {
  MovieCard m(60);
  ASSERT_TRUE(m.card.rig->ready());
  auto& board = m.card.rig->board();
  // The movie again with the time scale of its media headers 0.
  std::vector<uint8_t> no_scale = hosttest::read_file(m.clip);
  for (size_t i = 4; i + 20 <= no_scale.size(); ++i)
    if (std::memcmp(&no_scale[i], "mdhd", 4) == 0) std::memset(&no_scale[i + 16], 0, 4);
  int32_t no_scale_state = -9;
  std::vector<uint32_t> no_scale_events;
  int32_t starved_state = -9, errors_state = -9, suspended = -9, pulled_state = -9, idle = -9;
  int32_t emptied_state = -9;
  std::vector<uint32_t> starved_events, error_events, pulled_events, emptied_events;
  const auto player_events = [] {
    std::vector<uint32_t> v;
    for (uint32_t e : mwrig::events)
      if (e >> 16 == 0x4004) v.push_back(e);
    return v;
  };
  ASSERT_TRUE(m.card.rig->on_task([&] {
    load_microcode();
    panel_on();
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | 0x80000000u);
    mwrig::record_events();
    // The DSP's memory taken but for less than the reservations.
    uint32_t addr = 0, blk = 0;
    ASSERT_EQ(iav_get_align_mem(&addr, &blk, iav_get_mem_free_size() - 0x100000), 0);
    open_movie(m.name.c_str());
    starved_state = vcmd(0xC0000209);
    starved_events = player_events();
    iav_free_align_mem(blk);
    // A movie whose time scale is 0 cannot be timed: refused at the open.
    isorig::put_file(u"D:\\DCIM\\ZERO0001.MP4", no_scale);
    mwrig::record_events();
    open_movie(u"D:\\DCIM\\ZERO0001.MP4");
    no_scale_state = vcmd(0xC0000209);
    no_scale_events = player_events();
    // Eleven macroblock errors in a row: one forced stop, at the eleventh.
    ASSERT_EQ(open_movie(m.name.c_str()), 0);
    vcmd(0xC0010419, 0x100);
    mwrig::record_events();
    for (int i = 0; i < 12; ++i) plyr_dmgr_snd_msg(0x50000050, 0x1C, 0);
    dly_tsk(200);
    errors_state = vcmd(0xC0000209);
    error_events = player_events();
    vcmd(0xC001041D, 0);
    // An output reconfigured while playing suspends the playback.
    ASSERT_EQ(open_movie(m.name.c_str()), 0);
    vcmd(0xC0010419, 0x100);
    dly_tsk(200);
    const d1_vout_key_t other{D1_DEV_LCD, LCD_MODE_360, 0, 0};
    AMP_display_cmd(D1_CONFIG_VOUT, 0, reinterpret_cast<uintptr_t>(&other));
    dly_tsk(400);
    suspended = vcmd(0xC0000209);
    vcmd(0xC001041D, 1);
    // The message pool emptied while a movie is paused: played on, what needs a block (the seek,
    // the end with its time) cannot be sent, and the forced stop ends the playback.
    ASSERT_EQ(open_movie(m.name.c_str()), 0);
    vcmd(0xC0010419, 0x100);
    dly_tsk(200);
    vcmd(0xC001041B);
    std::vector<uint32_t> held;
    for (uint32_t size : {0x80u, 0x10u})
      for (uint32_t b = 1; (b = static_cast<uint32_t>(cmd(PLYR_MSG_MEM, size))) != 0;)
        held.push_back(b);
    mwrig::record_events();
    vcmd(0xC0010419, 0x100);
    dly_tsk(3000);
    emptied_state = vcmd(0xC0000209);
    emptied_events = player_events();
    for (uint32_t b : held) mw_plyr_mpl_free(b);
    vcmd(0xC001041D, 1);
    // The card pulled while a movie plays: the playback ends and the player still goes idle.
    ASSERT_EQ(open_movie(m.name.c_str()), 0);
    vcmd(0xC0010419, 0x100);
    dly_tsk(200);
    mwrig::record_events();
    board.sd.eject(0);
    dly_tsk(2500);
    pulled_state = vcmd(0xC0000209);
    pulled_events = player_events();
    vcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
    idle = vcmd(PLYR_GET_STM);
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  EXPECT_EQ(starved_state, 1) << "no buffers: still stopped";
  EXPECT_EQ(starved_events, (std::vector<uint32_t>{0x4004000D}));
  EXPECT_NE(no_scale_state, 2) << "not ready to play";
  EXPECT_EQ(no_scale_events, (std::vector<uint32_t>{0x4004000D})) << tap;
  EXPECT_EQ(errors_state, 0x81);
  EXPECT_EQ(error_events, (std::vector<uint32_t>{0x40040004, 0x4004000D}));
  EXPECT_EQ(count_of(tap, "DMGR: Detected MB error from ucode, count "), 10u);
  EXPECT_EQ(count_of(tap, "DMGR: Detected MB error from ucode, send DSP_RUN_TIME_ERROR msg"), 1u);
  EXPECT_EQ(suspended, 0x90) << tap;
  EXPECT_EQ(emptied_state, 0x81) << tap;
  EXPECT_EQ(emptied_events, (std::vector<uint32_t>{0x40040004, 0x4004000D})) << tap;
  EXPECT_GE(count_of(tap, "no message block for the"), 1u) << tap;
  EXPECT_EQ(pulled_state, 0x81) << tap;
  // This short movie is read whole before the card goes: it plays to its end, or, had a read
  // failed, ends on the error; either way the stop is told last and the player goes idle.
  ASSERT_FALSE(pulled_events.empty());
  EXPECT_EQ(pulled_events.back(), 0x40040004u) << tap;
  EXPECT_EQ(idle, 0);
}

// The card pulled while the pipe still reads a long movie: the reads fail, the playback ends on
// the error (the stop, then the error event), and the player goes idle; nothing waits for ever.
TEST(VideoPipe, ACardPulledMidReadEndsOnTheError) {
  MovieCard m(450);
  ASSERT_TRUE(m.card.rig->ready());
  auto& board = m.card.rig->board();
  int32_t state = -9, idle = -9;
  std::vector<uint32_t> events;
  uint32_t shown_after = 0;
  ASSERT_TRUE(m.card.rig->on_task([&] {
    load_microcode();
    panel_on();
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | 0x80000000u);
    ASSERT_EQ(open_movie(m.name.c_str()), 0);
    vcmd(0xC0010419, 0x100);
    dly_tsk(1000);
    mwrig::record_events();
    board.sd.eject(0);
    const uint32_t at_pull = board.dsp.decoder().decoded();
    for (int i = 0; i < 200 && vcmd(0xC0000209) != 0x81; ++i) dly_tsk(50);
    state = vcmd(0xC0000209);
    shown_after = board.dsp.decoder().decoded() - at_pull;
    for (uint32_t e : mwrig::events)
      if (e >> 16 == 0x4004) events.push_back(e);
    vcmd(0xC001041D, 1);
    vcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
    idle = vcmd(PLYR_GET_STM);
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  EXPECT_EQ(state, 0x81) << tap;
  EXPECT_EQ(events, (std::vector<uint32_t>{0x40040004, 0x4004000D})) << tap;
  EXPECT_LT(shown_after, 420u) << "the movie did not play to its end";
  EXPECT_EQ(count_of(tap, "DMGR: the movie cannot be read, force stop"), 1u) << tap;
  EXPECT_EQ(idle, 0);
}

// A recording split into three files plays as one timeline: the pictures shown are those of the
// three files one after the other, each once, stamped on from where the file before ended; the
// crossings are not ends, and the end of media and the stop come once, after the last picture.
TEST(VideoPipe, ARecordingOfThreeSegmentsPlaysAsOneTimeline) {
  MovieCard m(45, 15);
  ASSERT_EQ(m.o.files.size(), 3u);
  std::vector<uint32_t> expected;
  for (const std::string& f : m.o.files) {
    const std::vector<uint32_t> t = MovieCard::frame_times_of(m.card.out(f));
    ASSERT_GE(t.size(), 2u) << f;
    const uint32_t base = expected.empty() ? 0 : expected.back() + (t[1] - t[0]);
    for (uint32_t x : t) expected.push_back(base + x - t[0]);
  }
  ASSERT_TRUE(m.card.rig->ready());
  auto& board = m.card.rig->board();
  std::vector<uint32_t> shown, events;
  int32_t opened = -9, ended = -9, end_ms = -9;
  // Segments named after the three files: a file deleted from the card, and more files than the
  // timeline's tables hold.
  struct BadTimeline {
    const char* name;
    std::u16string file;
    int extra;
    const char* line;
    int32_t state = -9;
    std::vector<uint32_t> events;
  };
  BadTimeline bad[] = {
      {"DeletedSegment", u"D:\\DCIM\\MOV0009.MP4", 1, ""},
      {"TooManySegments", isorig::name_of(m.o.files.at(1)), 30,
       "plyr_video_demux_handler: 33 segments, the timeline holds 32"}};
  ASSERT_TRUE(m.card.rig->on_task([&] {
    isorig::card_services();
    for (const std::string& f : m.o.files) isorig::segments.push_back(isorig::name_of(f));
    load_microcode();
    panel_on();
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | 0x80000000u);
    board.dsp.decoder().on_display = [&](const sim::dsp::YuvPicture& p) { shown.push_back(p.pts); };
    opened = open_movie(m.name.c_str());
    mwrig::record_events();
    vcmd(0xC0010419, 0x100);
    dly_tsk(2500);
    board.dsp.decoder().on_display = nullptr;
    ended = vcmd(0xC0000209);
    end_ms = vcmd(0xC0000205);
    for (uint32_t e : mwrig::events)
      if (e >> 16 == 0x4004) events.push_back(e);
    // A timeline the player cannot make is refused with the error event, never half opened.
    for (BadTimeline& b : bad) {
      isorig::segments.resize(3);
      for (int i = 0; i < b.extra; ++i) isorig::segments.push_back(b.file);
      mwrig::record_events();
      open_movie(m.name.c_str());
      b.state = vcmd(0xC0000209);
      for (uint32_t e : mwrig::events)
        if (e >> 16 == 0x4004) b.events.push_back(e);
    }
    vcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
    isorig::segments.clear();
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  EXPECT_EQ(opened, 0) << tap;
  EXPECT_EQ(count_of(tap, "DMGR: demux cross split files -- "), 2u) << tap;
  EXPECT_EQ(count_of(tap, "DMGR: demux eos "), 1u);
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(ended, 0x81);
  EXPECT_EQ(end_ms, 1500) << "the end time of the last picture of the last file";
  EXPECT_EQ(events, (std::vector<uint32_t>{0x40040003, 0x40040001, 0x40040004}))
      << "the play handled in the ready state, then the end";
  for (const BadTimeline& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_NE(b.state, 2) << "not ready to play";
    EXPECT_EQ(b.events, (std::vector<uint32_t>{0x4004000D}));
    EXPECT_NE(tap.find(b.line), std::string::npos) << b.line;
  }
}

// Faults of the DSP's decoder end the playback with the error event, never a hang: macroblock
// errors whose total passes the total limit at their first report; a decoder that never goes idle
// when the movie is stopped (the stop is carried out and the error told) or scanned (the busy
// decoder is not programmed again: the forced stop). Each picture the decoder shows is in the
// DSP's frame trace with its time stamp and window.
TEST(VideoPipe, DecoderFaultsEndInTheErrorEventNeverAHang) {
  MovieCard m(60);
  ASSERT_TRUE(m.card.rig->ready());
  auto& board = m.card.rig->board();
  const std::vector<uint32_t> forced{0x40040004, 0x4004000D}, told{0x4004000D};
  struct Fault {
    const char* name;
    void (*inject)(sim::Dsp&);
    uint32_t word, arg;  // sent after the fault, word 0 for none
    int32_t want_state;
    const std::vector<uint32_t>& want_events;
    const char* line;
    int32_t state = -9;
    std::vector<uint32_t> events;
  } faults[] = {
      {"TotalMbErrorsAboveTheLimit", [](sim::Dsp& d) { d.decoder().inject_mb_errors(150); }, 0, 0,
       0x81, forced, "DMGR: Detected MB error from ucode, send DSP_RUN_TIME_ERROR msg"},
      {"NeverIdleAtTheStop", [](sim::Dsp& d) { d.fail_never_idle(true); }, 0xC001041D, 0, 1, told,
       "PLYR_API: Cannot wait dec idle!!"},
      {"NeverIdleAtAScan", [](sim::Dsp& d) { d.fail_never_idle(true); }, 0xC0010419, 0x200, 0x81,
       forced, "PLYR_VIDEO: decoder busy, no restart"},
  };
  std::vector<sim::dsp::FrameTraceEntry> frames;
  int32_t idle = -9;
  ASSERT_TRUE(m.card.rig->on_task([&] {
    load_microcode();
    panel_on();
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | 0x80000000u);
    for (Fault& f : faults) {
      ASSERT_EQ(open_movie(m.name.c_str()), 0) << f.name;
      const size_t from = board.dsp.frame_trace().size();
      vcmd(0xC0010419, 0x100);
      dly_tsk(300);
      if (frames.empty())
        frames.assign(board.dsp.frame_trace().begin() + static_cast<long>(from),
                      board.dsp.frame_trace().end());
      mwrig::record_events();
      f.inject(board.dsp);
      if (f.word) vcmd(f.word, f.arg);
      // The decoder's waits give up after 5 s each, twice on the way to the forced stop.
      dly_tsk(11000);
      f.state = vcmd(0xC0000209);
      for (uint32_t e : mwrig::events)
        if (e >> 16 == 0x4004) f.events.push_back(e);
      board.dsp.fail_never_idle(false);
      vcmd(0xC001041D, 1);
    }
    vcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
    idle = vcmd(PLYR_GET_STM);
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.state, f.want_state) << tap;
    EXPECT_EQ(f.events, f.want_events) << tap;
    EXPECT_NE(tap.find(f.line), std::string::npos) << f.line;
  }
  EXPECT_EQ(idle, 0);
  // 300 ms of a 30-picture movie: about nine pictures, in order from the first with the movie's
  // own times, each over the whole 320x240 panel (a movie of the panel's size and shape).
  const std::vector<uint32_t> times = m.frame_times();
  ASSERT_GE(frames.size(), 5u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].pts, times.at(i)) << i;
    EXPECT_EQ(frames[i].out_w, 320u) << i;
    EXPECT_EQ(frames[i].out_h, 240u) << i;
    EXPECT_EQ(frames[i].x + frames[i].y, 0u) << i;
    EXPECT_EQ(frames[i].w, frames[i].out_w) << i;
    EXPECT_EQ(frames[i].h, frames[i].out_h) << i;
  }
}

// An output reconfigured in any playing state suspends the playback (state 0x90), never a hang,
// and the movie can still be stopped: playing, paused, scanning forward and backward at 2x, and
// awaiting the end, each a second and a half into a movie of ten seconds.
TEST(VideoPipe, ADisplayChangeInEveryPlayingStateSuspends) {
  MovieCard m(300);
  ASSERT_TRUE(m.card.rig->ready());
  auto& board = m.card.rig->board();
  // The scans are entered from the pause; a jump close to the end waits for it (0x80).
  struct Case {
    const char* name;
    uint32_t word, arg;  // after the pause (word 0: none), what takes the movie into the state
    bool pause;
    int32_t in_state = -9, suspended = -9, stopped = -9;
  } cases[] = {{"Playing", 0, 0, false},
               {"Paused", 0, 0, true},
               {"ForwardScan", 0xC0010419, 0x200, true},
               {"BackwardScan", 0xC001041A, 0x200, true},
               {"AwaitingTheEnd", 0xC001041E, 9500, false}};
  ASSERT_TRUE(m.card.rig->on_task([&] {
    load_microcode();
    panel_on();
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | 0x80000000u);
    bool small = false;
    for (Case& c : cases) {
      ASSERT_EQ(open_movie(m.name.c_str()), 0) << c.name;
      vcmd(0xC0010419, 0x100);
      dly_tsk(1500);
      if (c.pause) vcmd(0xC001041B);
      if (c.word) vcmd(c.word, c.arg);
      dly_tsk(100);
      c.in_state = vcmd(0xC0000209);
      small = !small;
      const d1_vout_key_t other{D1_DEV_LCD, small ? LCD_MODE_360 : LCD_MODE_320, 0, 0};
      AMP_display_cmd(D1_CONFIG_VOUT, 0, reinterpret_cast<uintptr_t>(&other));
      dly_tsk(400);
      c.suspended = vcmd(0xC0000209);
      vcmd(0xC001041D, 1);
      c.stopped = vcmd(0xC0000209);
    }
    vcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
  })) << board.log_tap();
  const int32_t want[] = {3, 4, 5, 6, 0x80};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].in_state, want[i]);
    EXPECT_EQ(cases[i].suspended, 0x90) << board.log_tap();
    EXPECT_EQ(cases[i].stopped, 7);
  }
}

// Scans at twice and four times the speed, forward from the start and backward from a jump near
// the end: the pictures shown are the movie's own (their stamps among ffprobe's frame times; forward,
// each is the frame of ffmpeg's decode its stamp names) and move the scan's way only (backward, each group decoded forward is shown last picture first),
// forward faster at the higher speed; no sound is started for a scan.
TEST(VideoPipe, ScansBothWaysMoveThePicturesTheirWay) {
  MovieCard m(150);
  ASSERT_TRUE(m.card.rig->ready());
  auto& board = m.card.rig->board();
  const std::vector<uint32_t> times = m.frame_times();
  struct Scan {
    const char* name;
    uint32_t word, speed;
    bool forward;
    uint32_t from;  // ms, 0 for the start
    int32_t state;
  };
  // The last row plays from inside a group: decoding starts at the group's key picture.
  const Scan scans[] = {{"fwd 2x", 0xC0010419, 0x200, true, 0, 5},
                        {"fwd 4x", 0xC0010419, 0x400, true, 0, 5},
                        {"bwd 2x", 0xC001041A, 0x200, false, 4500, 6},
                        {"bwd 4x", 0xC001041A, 0x400, false, 4500, 6},
                        {"1x mid group", 0xC0010419, 0x100, true, 2200, 3}};
  constexpr size_t N = std::size(scans);
  std::vector<std::vector<uint32_t>> shown(N);
  std::vector<std::vector<std::vector<uint8_t>>> lumas(N);
  std::vector<int32_t> states(N, -9);
  ASSERT_TRUE(m.card.rig->on_task([&] {
    load_microcode();
    panel_on();
    AMP_config(STM_PLAY, STM_VIDEO_PLYR | 0x80000000u);
    for (size_t i = 0; i < N; ++i) {
      if (open_movie(m.name.c_str()) != 0) return;
      if (scans[i].from) vcmd(0xC001041E, scans[i].from);
      board.dsp.decoder().on_display = [&](const sim::dsp::YuvPicture& p) {
        shown[i].push_back(p.pts);
        lumas[i].push_back(p.y);
      };
      vcmd(scans[i].word, scans[i].speed);
      states[i] = vcmd(0xC0000209);
      dly_tsk(700);
      board.dsp.decoder().on_display = nullptr;
      vcmd(0xC001041D, 1);
    }
    vcmd(PLYR_TO_IDLE, PLYR_TRANSIT_WAIT);
  })) << board.log_tap();
  const std::string tap = board.log_tap();
  // The movie's pictures as ffmpeg decodes them (their luma): a picture shown forward is the
  // frame its stamp names.
  const std::string gray = m.card.dir.path + "/all.gray";
  must("ffmpeg -v error -y -i '" + m.clip + "' -f rawvideo -pix_fmt gray '" + gray + "'");
  const std::vector<uint8_t> ref = hosttest::read_file(gray);
  const size_t plane = 320 * 240;
  const auto frame_of = [&](const std::vector<uint8_t>& y) {
    int best = -1;
    double least = 1e18;
    for (size_t f = 0; (f + 1) * plane <= ref.size() && y.size() == plane; ++f) {
      double e = 0;
      for (size_t j = 0; j < plane; j += 7) {
        const double d = double(y[j]) - ref[f * plane + j];
        e += d * d;
      }
      if (e < least) least = e, best = static_cast<int>(f);
    }
    return best;
  };
  for (size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(scans[i].name);
    EXPECT_EQ(states[i], scans[i].state) << tap;
    ASSERT_GE(shown[i].size(), 3u) << tap;
    for (size_t k = 1; k < shown[i].size(); ++k) {
      EXPECT_TRUE(scans[i].forward ? shown[i][k] > shown[i][k - 1] : shown[i][k] < shown[i][k - 1])
          << k << ": " << shown[i][k - 1] << " then " << shown[i][k];
    }
    for (uint32_t p : shown[i])
      EXPECT_NE(std::find(times.begin(), times.end(), p), times.end()) << p;
    if (!scans[i].forward) continue;
    for (size_t k = 0; k < shown[i].size(); ++k) {
      const auto at = std::find(times.begin(), times.end(), shown[i][k]);
      if (at == times.end()) continue;
      EXPECT_EQ(frame_of(lumas[i][k]), at - times.begin()) << "stamped " << shown[i][k];
    }
  }
  // Played from inside a group: decoded from the group's key picture, so that every picture is
  // the frame its stamp names (above), the target's among them.
  const std::vector<uint32_t>& mid = shown[N - 1];
  EXPECT_LE(mid.front(), times.at(66)) << tap;
  EXPECT_NE(std::find(mid.begin(), mid.end(), times.at(66)), mid.end());
  // Over the same time the faster forward scan covers more of the movie.
  const auto span = [&](size_t i) {
    return static_cast<int64_t>(shown[i].back()) - static_cast<int64_t>(shown[i].front());
  };
  EXPECT_GT(span(1), span(0));
  // Backward the scan leaves the group it started in (15 pictures) for the groups before it.
  for (size_t i = 2; i < 4; ++i) {
    SCOPED_TRACE(scans[i].name);
    EXPECT_GT(shown[i].size(), 15u) << tap;
    EXPECT_EQ(count_of(tap, "NO_4BYTEHEADER"), 0u) << tap;
  }
  EXPECT_EQ(count_of(tap, "plyr_audio_start() begin..."), 0u) << "no sound for a scan";
}
