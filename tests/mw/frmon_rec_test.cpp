// The frame-rate monitors beside the movie recorder on the full image: the VDSP monitor in live
// view, told the DSP's rate by the recorder, stays quiet and speaks at a wrong rate; and ten
// minutes of a movie with sound, recorded in virtual time while the audio clock drifts, whose
// audio and video start times and durations ffprobe compares, with and without the A/V-sync
// monitor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "avboard.h"
#include "kernel.h"
#include "moviejudge.h"
#include "mw/monitor.h"
#include "mwrig.h"

using namespace moviejudge;

namespace {

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

std::string tail(const std::string& s, size_t n = 4000) {
  return s.substr(s.size() > n ? s.size() - n : 0);
}

// The pipe's live view on the board at 29.97 frames a second (the recorder's code 1).
av_private_context* live_view_setup() {
  av_private_context* c = avboard::board_movie(nullptr);
  for (int s = 0; s < 2; ++s) c->video_cfg[s].vin_frame_rate = c->video_cfg[s].vout_frame_rate = 1;
  return c;
}

uint32_t vdsp_code() {
  uint32_t v = 0;
  const MW_MON_GET get{MW_MON_PARAM_FRATE, &v};
  AMP_monitor_cmd(MW_MON_GET_PARAM, static_cast<uintptr_t>(mw_monitor_ids[MW_MON_ROW_VDSP]),
                  reinterpret_cast<uintptr_t>(&get));
  return v;
}

TEST(FrameRateCode, RecorderCodesBecomeTheMonitorsCodes) {
  struct Row {
    uint32_t rec, mon;
  };
  constexpr Row ROWS[] = {{0, 0},     {1, 0},     {2, 1},     {3, 1},
                          {15, 15},   {25, 25},   {30, 30},   {0x78, 0x78},
                          {127, 127}, {180, MW_MON_NO_FRATE}, {300, MW_MON_NO_FRATE}};
  for (const Row& r : ROWS) EXPECT_EQ(mw_monitor_frate_of(r.rec), r.mon) << r.rec;
  EXPECT_EQ(mw_monitor_set_frate(0xFF, 1), -1) << "no monitor";
}

// Live view: the recorder tells the VDSP monitor the rate the DSP's frames come at before it
// validates it, so the monitor is quiet; told a wrong rate it reports the frames as early (or
// late) at once, and a VDSP that stops is reported lost.
TEST(VdspMonitorLiveView, QuietAtTheDspsRateAndSpeaksAtAWrongOne) {
  mwrig::CardRig card(64 * mwrig::MiB);
  card.rig->board().vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  uint32_t told = 0xDEAD;
  size_t quiet_lines = 99;
  ASSERT_TRUE(card.rig->on_task([&] {
    live_view_setup();
    avboard::go(MW_REC_TO_PREVIEW);
    ASSERT_EQ(avboard::pipe_state(), REC_ST_PREVIEW);
    told = vdsp_code();
    dly_tsk(5000);
    quiet_lines = count_of(card.rig->board().log_tap(), "QOVA_FRMON_VDSP");
    // 25 frames a second where 29.97 come: every frame is early by a sixth of a frame.
    const MW_MON_SET wrong{MW_MON_PARAM_FRATE, 25};
    AMP_monitor_cmd(MW_MON_SET_PARAM, static_cast<uintptr_t>(mw_monitor_ids[MW_MON_ROW_VDSP]),
                    reinterpret_cast<uintptr_t>(&wrong));
    dly_tsk(2000);
    avboard::go(MW_REC_TO_IDLE);
  }));
  const std::string tap = card.rig->board().log_tap();
  EXPECT_EQ(told, 0u) << "29.97 frames a second";
  EXPECT_EQ(quiet_lines, 0u) << tail(tap);
  const size_t early = count_of(tap, "QOVA_FRMON_VDSP: Frames arrived earlier than expected");
  // The expected time runs ahead by 81510 ticks a frame; the 983040-tick threshold is crossed
  // every 13th frame, a little more than twice a second.
  EXPECT_GE(early, 3u) << tail(tap);
  EXPECT_LE(early, 6u) << tail(tap);
  EXPECT_NE(tap.find("theoretic frate: 25.000000frm/sec."), std::string::npos);
}

// ---- ten minutes of sound and pictures ----

struct Probed {
  double vstart = -1, vdur = 0, astart = -1, adur = 0;
};

Probed probe_starts(const std::string& f) {
  const std::string both = probe(f, "-show_entries stream=codec_type,start_time,duration");
  const size_t at = both.find("codec_type=audio");
  const size_t cut = at == std::string::npos ? both.size() : both.rfind("[STREAM]", at);
  const std::string v = both.substr(0, cut), a = both.substr(cut);
  return {std::atof(field(v, "start_time").c_str()), std::atof(field(v, "duration").c_str()),
          std::atof(field(a, "start_time").c_str()), std::atof(field(a, "duration").c_str())};
}

// The board of the drifting recordings: 29.97 pictures a second replayed from the encoder's first
// group (the timing is what counts, not the pictures) at a small size, a tone on the microphone
// and the audio clock drifting by `ppm`.
void drifting_board(sim::Board& b, double ppm) {
  b.vin.frame_ns = [] { return 1e9 * 1001 / 30000; };
  b.dsp.set_production(sim::DspProduction::Replay);
  b.codec.set_source("tone:1000,0.5");
  b.rct.set_audio_drift_ppm(ppm);
  avboard::picture_w = 160;
  avboard::picture_h = 96;
}

// The pipe records the main stream alone with sound at a low bit rate, the A/V-sync monitor in
// place unless `monitor` is false, and goes to recording.
void record_with_sound(bool monitor) {
  av_private_context* c = live_view_setup();
  c->audio_mode = 0;
  for (int s = 0; s < 2; ++s) {
    c->video_cfg[s].average_bitrate = 100000;
    // A group of pictures shorter than the monitor's start, so that the encoder's count runs
    // steadily once the monitor takes its reference.
    c->video_cfg[s].M = 1;
    c->video_cfg[s].N = 8;
    c->video_cfg[s].idr_interval = 1;
  }
  c->second_streams[0] = 0;  // the main stream alone
  if (!monitor) AMP_recorder_cmd(0xBA001272, static_cast<uintptr_t>(avboard::av_pipe()), 0xFF);
  // A tighter off-sync threshold than the default 150 %: half a frame, so that what is left
  // between two corrections stays below an audio frame.
  const MW_MON_SET half{MW_MON_PARAM_THRESHOLD, 50};
  AMP_monitor_cmd(MW_MON_SET_PARAM, static_cast<uintptr_t>(mw_monitor_ids[MW_MON_ROW_AVSYNC]),
                  reinterpret_cast<uintptr_t>(&half));
  avboard::go(MW_REC_TO_PREVIEW);
  avboard::go(MW_REC_TO_MRECORD);
}

struct AvCase {
  const char* name;
  double ppm;    // the audio clock's drift
  bool monitor;  // the pipe's A/V-sync monitor in place
};

constexpr double AUDIO_FRAME_S = 1024.0 / 48000;
// Long enough for a slow clock to leave the sound seven audio frames short without the monitor,
// and for the monitor to correct it several times (a correction about every 33 s at 500 ppm).
constexpr int RECORDED_S = 300;

class AvsyncRecording : public ::testing::TestWithParam<AvCase> {};

// Five minutes recorded in virtual time with the encoder replaying its first group of pictures
// (the timing is what counts here, not the pictures), at a small size and a low bit rate. The
// audio clock's drift makes the microphone's sample clock and the encoder's audio-clock
// timestamps run fast or slow against the frame clock. Without the monitor a slow clock leaves
// the sound shorter than the pictures by the drift (a fast one longer, which the muxer cuts at
// the close); with it the audio encoder drops or inserts the samples the monitor counts, and both
// streams start together and end within an audio frame.
TEST_P(AvsyncRecording, FiveMinutesOfDriftingSoundAgainstThePictures) {
  const AvCase& k = GetParam();
  mwrig::CardRig card(256 * mwrig::MiB);
  sim::Board& b = card.rig->board();
  drifting_board(b, k.ppm);
  ASSERT_TRUE(card.rig->on_task(
      [&] {
        record_with_sound(k.monitor);
        ASSERT_EQ(avboard::pipe_state(), REC_ST_MRECORD);
        dly_tsk(RECORDED_S * 1000);
        avboard::go(MW_REC_TO_PREVIEW);
        avboard::go(MW_REC_TO_IDLE);
      },
      (RECORDED_S + 100) * sim::NS_PER_S));
  card.rig->unmount();
  avboard::picture_w = 640;
  avboard::picture_h = 360;
  const std::string tap = b.log_tap();
  std::string report;  // the monitor's lines, for a failure's message
  for (size_t at = tap.find("QOVA_FRMON_AVSYNC"); at != std::string::npos;
       at = tap.find("QOVA_FRMON_AVSYNC", at + 1))
    report += tap.substr(at, tap.find('\n', at) - at + 1);
  std::vector<std::string> movies;
  for (const std::string& f : listing(card.img, "DCIM/100MEDIA"))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".MP4") movies.push_back(f);
  ASSERT_EQ(movies.size(), 1u) << tail(tap);
  const Probed p = probe_starts(copy_out(card, "DCIM/100MEDIA", movies[0]));
  EXPECT_NEAR(p.vdur, RECORDED_S, 1) << tail(tap);
  EXPECT_NEAR(p.vstart, p.astart, AUDIO_FRAME_S) << "both streams start together";
  const double off = p.adur - p.vdur;
  const size_t drops = count_of(tap, "QOVA_FRMON_AVSYNC: Audio drops");
  const size_t ups = count_of(tap, "QOVA_FRMON_AVSYNC: Audio upsamples");
  if (k.monitor || k.ppm == 0) {
    EXPECT_LE(std::fabs(off), AUDIO_FRAME_S)
        << "audio " << p.adur << " video " << p.vdur << "\n" << report;
  } else {
    // 500 ppm of five minutes is 0.15 s, seven audio frames.
    EXPECT_NEAR(off, k.ppm * 1e-6 * RECORDED_S, 2 * AUDIO_FRAME_S)
        << "audio " << p.adur << " video " << p.vdur;
  }
  if (!k.monitor) {
    EXPECT_EQ(drops + ups, 0u);
    EXPECT_EQ(count_of(tap, "QOVA_FRMON_AVSYNC: Stop recording."), 0u);
  } else {
    EXPECT_EQ(count_of(tap, "QOVA_FRMON_AVSYNC: Stop recording."), 1u) << tail(tap);
    EXPECT_GT(k.ppm > 0 ? drops : ups, 5u) << report;
    EXPECT_EQ(k.ppm > 0 ? ups : drops, 0u) << report;
  }
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

INSTANTIATE_TEST_SUITE_P(
    Drift, AvsyncRecording,
    ::testing::Values(AvCase{"SlowClockWithoutMonitor", -500, false},
                      AvCase{"SlowClockWithMonitor", -500, true},
                      AvCase{"FastClockWithMonitor", 500, true}),
    [](const ::testing::TestParamInfo<AvCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A pause ends the monitor's span with the pictures and the resume starts a new one: each span
// is reported on its own, and a drifting clock is corrected in both, so the one file that goes
// on across the pause holds sound as long as its pictures.
TEST(AvsyncRecording, APauseEndsTheMonitorsSpanAndTheResumeStartsAnother) {
  mwrig::CardRig card(256 * mwrig::MiB);
  sim::Board& b = card.rig->board();
  drifting_board(b, 500);
  int32_t paused = -1, resumed = -1;
  ASSERT_TRUE(card.rig->on_task(
      [&] {
        record_with_sound(true);
        const auto pipe = static_cast<uintptr_t>(avboard::av_pipe());
        dly_tsk(60 * 1000);
        uintptr_t answer[2] = {};
        paused = AMP_recorder_cmd(MW_REC_PAUSE, pipe, reinterpret_cast<uintptr_t>(answer));
        dly_tsk(10 * 1000);
        resumed = AMP_recorder_cmd(MW_REC_RESUME, pipe, 0);
        dly_tsk(60 * 1000);
        avboard::go(MW_REC_TO_PREVIEW);
        avboard::go(MW_REC_TO_IDLE);
      },
      300 * sim::NS_PER_S));
  card.rig->unmount();
  avboard::picture_w = 640;
  avboard::picture_h = 360;
  EXPECT_EQ(paused, 0);
  EXPECT_EQ(resumed, 0);
  const std::string tap = b.log_tap();
  EXPECT_EQ(count_of(tap, "QOVA_FRMON_AVSYNC: Stop recording."), 2u) << tail(tap);
  const size_t first_end = tap.find("QOVA_FRMON_AVSYNC: Stop recording.");
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_GE(count_of(tap.substr(0, first_end), "QOVA_FRMON_AVSYNC: Audio drops"), 1u);
  EXPECT_GE(count_of(tap.substr(first_end), "QOVA_FRMON_AVSYNC: Audio drops"), 1u)
      << "corrected in the resumed span too";
  EXPECT_EQ(count_of(tap, "QOVA_FRMON_AVSYNC: Audio upsamples"), 0u);
  std::vector<std::string> movies;
  for (const std::string& f : listing(card.img, "DCIM/100MEDIA"))
    if (f.size() > 4 && f.substr(f.size() - 4) == ".MP4") movies.push_back(f);
  ASSERT_EQ(movies.size(), 1u) << tail(tap);
  const Probed p = probe_starts(copy_out(card, "DCIM/100MEDIA", movies[0]));
  EXPECT_NEAR(p.vdur, 120, 1) << "the pause is not in the file";
  // The encoder's first pictures after a resume lead its sound by up to three frames.
  EXPECT_LE(std::fabs(p.adur - p.vdur), 3 * 1001.0 / 30000 + AUDIO_FRAME_S)
      << "audio " << p.adur << " video " << p.vdur;
  EXPECT_EQ(mwrig::fsck(card.img), "");
}

}  // namespace
