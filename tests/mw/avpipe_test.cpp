// The movie pipe on the full image: its transition table driven through AMP_recorder_cmd with the
// sensor image manager acknowledging every mode switch (a stand-in YUV one for a video decoder's
// input) and a stand-in movie recording,
// the lost-signal path, a stop the DSP keeps refusing, and the tables its encoder configuration,
// still geometry and blending areas are computed from.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "aud_rec_rig.h"
#include "audio/aud_fw.h"
#include "dsp/ucld.h"
#include "host.h"
#include "image/img_dzoom.h"
#include "image/img_slowshutter.h"
#include "image/img_state.h"
#include "lcd.h"
#include "mw/display.h"
#include "mw/mw.h"
#include "mw/rec_av.h"
#include "mw/recorder.h"
#include "mw/resource.h"
#include "dspboard.h"
#include "mwboard.h"
#include "mwrig.h"
#include "sim/capture.h"
#include "sim/scenario.h"
#include "sim/video.h"
#include "tools.h"
#include "ucode/ucode_gen.h"
#include "vdev.h"

using mwboard::count_of;

namespace {

constexpr uint32_t RES_LIVE = 2;    // one of owner 0xB8008005's resources
constexpr uint32_t RES_RECORD = 6;  // one of owner 0xB8008006's
constexpr uint32_t OWNER_LIVE = 0xB8008005, OWNER_RECORD = 0xB8008006;

int32_t av_pipe() { return mw_impl_ids[MW_ROW_REC_AV_PIPE]; }

// ---- stand-ins: a YUV image manager that acknowledges, a movie recording that logs ----

struct ImgProbe {
  std::vector<uint32_t> modes;  // every mode asked for, in order
  int bad_pixel_loads = 0;      // bad-pixel map reloads asked for
} img;

int32_t img_func(uint32_t cmd, uintptr_t a1, uintptr_t) {
  if (cmd == 0xB6000840 && a1 == 1) ++img.bad_pixel_loads;
  // The raw capture's notice: the capture runs, and (here at once) reports done.
  if (cmd == 0xB6000902) AMP_recorder_cmd(0xBA00104D, static_cast<uintptr_t>(av_pipe()), 0);
  if (cmd != 0xB6000850 && cmd != 0xB6000012) return 0;
  img.modes.push_back(static_cast<uint32_t>(a1));
  // The pipe-flag word of each mode: 0 stopped, 1 live view, 2 still preparation, 4 still
  // capture, 5 video record.
  static constexpr uint32_t ACK[6] = {0xBA001041, 0xBA001042, 0xBA001043,
                                      0,          0xBA001045, 0xBA001046};
  if (a1 < 6 && ACK[a1]) AMP_recorder_cmd(ACK[a1], static_cast<uintptr_t>(av_pipe()), 0);
  return 0;
}
constexpr MW_MODULE_DESC IMG_DESC{[] { return 0; }, nullptr,  nullptr, nullptr,
                                  nullptr,          img_func, nullptr};

struct MovieProbe {
  int32_t setup_rc = 0;
  int refusals = 0;             // stops refused before one is taken; -1 refuses every normal stop
  std::vector<uint32_t> stops;  // the stop request of every call
  int setups = 0;
} movie;

int32_t movie_setup(av_private_context*) {
  ++movie.setups;
  return movie.setup_rc;
}
int32_t movie_stop(const av_stop_rec* s) {
  movie.stops.push_back(s->request);
  if (s->request == 0 && movie.refusals != 0) {
    if (movie.refusals > 0) --movie.refusals;
    return -1;
  }
  AMP_recorder_cmd(0xBA001048, static_cast<uintptr_t>(av_pipe()), 0);  // encoder stopped
  return 0;
}
constexpr av_movie_ops MOVIE_OPS{movie_setup, movie_setup, movie_stop, movie_stop, nullptr};

int32_t owner_of(uint32_t res) { return mw_res_get_owner(&res); }

struct Pipe {
  fstest::TempDir dir;
  std::unique_ptr<mwrig::Rig> rig;
  Pipe() {
    const std::string image = dir.file("card.img");
    mwrig::make_card(image, 64 * mwrig::MiB);
    CardSpec spec;
    spec.image = image;
    spec.speed = "instant";
    img = ImgProbe{};
    movie = MovieProbe{};
    rig = std::make_unique<mwrig::Rig>(spec);
    EXPECT_TRUE(rig->ready());
  }
  bool run(std::function<void()> work) {
    return rig->on_task(
        [&] {
          // The stand-in in place of the start-up's YUV image manager (a second install is refused).
          mw_ctx.yuv_img = &IMG_DESC;
          rec_av_set_movie_ops(&MOVIE_OPS);
          mwrig::record_events();
          work();
          rec_av_set_movie_ops(nullptr);
        },
        300 * sim::NS_PER_S);
  }
  std::string tap() const { return rig->board().log_tap(); }
};

uint8_t pipe_state() {
  return static_cast<uint8_t>(
      AMP_recorder_cmd(MW_REC_GET_STATE, static_cast<uintptr_t>(av_pipe()), 0));
}

// Sends a transition word and waits for it.
void go(uint32_t word) {
  AMP_recorder_cmd(word | MW_REC_OPT_WAIT, static_cast<uintptr_t>(av_pipe()), 0);
}

std::string words(const std::vector<uint32_t>& v) {
  std::string s;
  for (uint32_t w : v) {
    char b[16];
    std::snprintf(b, sizeof b, "%s%x", s.empty() ? "" : " ", w);
    s += b;
  }
  return s;
}

// ---- the transition table ----

struct Step {
  uint32_t word;
  uint8_t state;       // after the step
  const char* posted;  // the event words, in order
  int32_t live_owner;  // owner of a live-view resource after it, 0 none
  int32_t rec_owner;
  uint8_t mode;  // the sensor image manager's mode after it
};

TEST(AvPipe, TransitionTable) {
  Pipe p;
  constexpr int32_t L = OWNER_LIVE, R = OWNER_RECORD;
  const Step steps[] = {
      {MW_REC_TO_MRECORD, 0, "0", 0, 0, 0},  // refused from idle: the old state posted
      {MW_REC_TO_PREVIEW, 1, "1", L, 0, 1},
      {MW_REC_TO_MRECORD, 5, "5", L, R, 1},
      {MW_REC_TO_PREVIEW, 1, "1", L, 0, 1},                           // normal stop
      {MW_REC_TO_MRECORD | MW_REC_OPT_QUIET, 5, "", L, R, 1},         // quiet success posts nothing
      {MW_REC_TO_PREVIEW | MW_REC_OPT_STOP_NOW, 1, "1", L, 0, 1},     // stop at once
      {MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_QUIET, 1, "1", L, 0, 1},  // quiet failure
      {MW_REC_TO_STILL_PREP, 2, "2", L, 0, 2},
      {MW_REC_TO_PREVIEW, 1, "1", L, 0, 1},
      {MW_REC_TO_IDLE, 0, "0", 0, 0, 0},
  };
  struct Seen {
    uint8_t state;
    std::string posted;
    int32_t live, rec;
    uint8_t mode;
  };
  std::vector<Seen> seen;
  std::vector<uint32_t> stops;
  ASSERT_TRUE(p.run([&] {
    for (const Step& s : steps) {
      mwrig::events.clear();
      go(s.word);
      uint8_t mode = 0xFF;
      AMP_sensor_img_cmd(0xB6000851, reinterpret_cast<uintptr_t>(&mode), 0);
      seen.push_back(
          {pipe_state(), words(mwrig::events), owner_of(RES_LIVE), owner_of(RES_RECORD), mode});
    }
    stops = movie.stops;
  }));
  ASSERT_EQ(seen.size(), std::size(steps));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(seen[i].state, steps[i].state);
    EXPECT_EQ(seen[i].posted, steps[i].posted);
    EXPECT_EQ(seen[i].mode, steps[i].mode);
    EXPECT_EQ(seen[i].live, steps[i].live_owner);
    EXPECT_EQ(seen[i].rec, steps[i].rec_owner);
  }
  EXPECT_EQ(words(stops), "0 2") << "a normal stop, then one at once";
  EXPECT_EQ(count_of(p.tap(), "STM wait flag failed"), 0u) << p.tap();
}

TEST(AvPipe, VideoOnlyRecordingTakesNoRecordingResourceAndAFailedSetUpGivesItBack) {
  Pipe p;
  int32_t video_only = -1, after_failure = -1;
  uint8_t state_after_failure = 0xFF;
  std::string posted;
  ASSERT_TRUE(p.run([&] {
    go(MW_REC_TO_PREVIEW);
    mw_av_rec_instance(0)->audio_mode = 1;
    go(MW_REC_TO_MRECORD);
    video_only = owner_of(RES_RECORD);
    go(MW_REC_TO_PREVIEW);
    mw_av_rec_instance(0)->audio_mode = 0;
    movie.setup_rc = -1;
    mwrig::events.clear();
    go(MW_REC_TO_MRECORD);
    after_failure = owner_of(RES_RECORD);
    state_after_failure = pipe_state();
    posted = words(mwrig::events);
    go(MW_REC_TO_IDLE);
  }));
  EXPECT_EQ(video_only, 0);
  EXPECT_EQ(after_failure, 0);
  EXPECT_EQ(state_after_failure, REC_ST_PREVIEW);
  EXPECT_EQ(posted, "1") << "a failed set-up posts the unchanged state";
}

TEST(AvPipe, StillCaptureRunsItsStagesOnTheDspNotices) {
  Pipe p;
  std::string refused, started, stages;
  int32_t held = -1, after = -1, held_refused = -1;
  uint8_t state = 0xFF, state_refused = 0xFF;
  ASSERT_TRUE(p.run([&] {
    go(MW_REC_TO_PREVIEW);
    // The stills' stream writes files, and no drive has room for one.
    av_file_kind_t& stills = mw_av_rec_instance(0)->set.kinds[0];
    stills.stream = static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_FILE]);
    stills.format = static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_EXIF]);
    mwrig::events.clear();
    go(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_STILL_B);
    refused = words(mwrig::events);
    state_refused = pipe_state();
    held_refused = owner_of(16);
    // Into memory: no room needed.
    stills.stream = static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_MEMIO]);
    mwrig::events.clear();
    go(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_STILL_B);
    started = words(mwrig::events);
    held = owner_of(16);
    mwrig::events.clear();
    for (uint32_t notice : {0x50000002u, 0x50000003u, 0x50000011u}) rec_stmgr_snd_msg(notice, 0, 0);
    go(MW_REC_TO_STATE6 | MW_REC_OPT_QUIET);  // refused: the notices before it were handled
    stages = words(mwrig::events);
    state = pipe_state();
    after = owner_of(16);
    go(MW_REC_TO_IDLE);
  }));
  EXPECT_EQ(refused, "40060003 40030003 1") << "no room: the unchanged state after the notices";
  EXPECT_EQ(state_refused, REC_ST_PREVIEW);
  EXPECT_EQ(held_refused, 0) << "the still-capture resource given back";
  EXPECT_EQ(p.tap().find("RECORDER: Storage freespace = 0KB, min required space = 1KB") ==
                std::string::npos,
            false);
  EXPECT_EQ(started, "4");
  EXPECT_EQ(held, 0xB8008008) << "the still-capture resource";
  // Raw data (15, on to 16), YUV data (on to 17), the JPEG run complete (18), the picture
  // released after the still interval, live view again.
  EXPECT_EQ(stages, "40030004 40030005 10 40030006 40030007 11 12 40030007 1 1");
  EXPECT_EQ(state, REC_ST_PREVIEW);
  EXPECT_EQ(after, 0);
}

TEST(AvPipe, VideoInputChangeSwitchesSourceAndImageManager) {
  Pipe p;
  struct Seen {
    uint8_t kind;
    bool yuv_mgr;
    int32_t vin_owner;
  };
  std::vector<Seen> seen;
  ASSERT_TRUE(p.run([&] {
    for (uint32_t mode : {105u, 11u, 3u}) {
      EXPECT_EQ(rec_video_input_change(mode, 0), 0);
      const MW_REC_FW_STATE& fw = mw_rec_fw_state();
      seen.push_back({fw.source_kind, fw.img_mgr == mw_ctx.yuv_img, owner_of(22)});
    }
  }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, 1);
  EXPECT_TRUE(seen[0].yuv_mgr);
  EXPECT_EQ(seen[1].kind, 3) << "input modes 11 and 12";
  EXPECT_FALSE(seen[1].yuv_mgr);
  EXPECT_EQ(seen[2].kind, 2);
  for (const Seen& s : seen) EXPECT_EQ(s.vin_owner, 0) << "the video input given back";
}

// ---- live view on the panel ----

using dspboard::load_microcode;
using dspboard::panel_on;

// Where the output's video window lies on the captured panel of w x h: the window registers
// (across in output clocks, down in lines) over the active area.
struct PanelRect {
  unsigned x0, y0, x1, y1;
};
PanelRect video_window_on_panel(const sim::Vout& v, unsigned w, unsigned h) {
  const uint32_t as = v.reg(sim::Vout::ACT_START), ae = v.reg(sim::Vout::ACT_END);
  const uint32_t line = (ae >> 16) - (as >> 16) + 1, ah = (ae & 0xFFFF) - (as & 0xFFFF) + 1;
  // The panel takes four clocks a pixel from the start of the line.
  const uint32_t aw = std::min<uint32_t>(line, w * 4);
  const uint32_t wx = v.reg(sim::Vout::VWIN_H), wy = v.reg(sim::Vout::VWIN_V);
  return {(wx & 0x7FF) * w / aw, (wy & 0xFFF) * h / ah, (((wx >> 16) & 0x7FF) + 1) * w / aw,
          (((wy >> 16) & 0xFFF) + 1) * h / ah};
}

// The scene's frame number as the panel shows it in a rectangle: the rectangle is brought
// back to the picture's w x h, with `pad` black columns put back on each side where the output
// cut a wider picture (the scene stamps its number for the whole picture).
int64_t window_stamp(const sim::Picture& p, const PanelRect& r, unsigned w, unsigned h,
                     unsigned pad) {
  if (r.x1 <= r.x0 || r.y1 <= r.y0) return -1;
  const unsigned full = w + 2 * pad;
  std::vector<uint8_t> y(size_t{full} * h, 16);
  for (unsigned j = 0; j < h; ++j)
    for (unsigned i = 0; i < w; ++i) {
      const unsigned sx = r.x0 + i * (r.x1 - r.x0) / w, sy = r.y0 + j * (r.y1 - r.y0) / h;
      const uint8_t* c = &p.rgb[(size_t(sy) * p.width + sx) * 3];
      y[size_t(j) * full + pad + i] =
          static_cast<uint8_t>((77 * c[0] + 150 * c[1] + 29 * c[2]) >> 8);
    }
  return sim::video::Scene::read_stamp(y.data(), static_cast<int>(full), static_cast<int>(h),
                                       static_cast<int>(full));
}

// ffmpeg's signalstats of a PNG (after the filter `vf`, if any): the mean luma, -1 when ffmpeg
// says nothing.
double mean_luma(const std::string& png, const std::string& vf = "") {
  const hosttest::Cmd r =
      hosttest::run("ffmpeg -v error -i '" + png + "' -vf " + (vf.empty() ? "" : vf + ",") +
                    "signalstats,metadata=print:file=- -f null - 2>&1");
  const size_t at = r.out.find("lavfi.signalstats.YAVG=");
  return at == std::string::npos ? -1 : std::stod(r.out.substr(at + 23));
}

TEST(AvLiveView, ThePanelShowsTheSceneGoingOn) {
  Pipe p;
  const std::string a = p.dir.file("live-a.png"), b = p.dir.file("live-b.png");
  int64_t stamp_a = -1, stamp_b = -1;
  PanelRect at{};
  uint8_t state = 0xFF;
  ASSERT_TRUE(p.run([&] {
    load_microcode();
    panel_on();
    go(MW_REC_TO_PREVIEW);
    state = pipe_state();
    dly_tsk(1000);
    ASSERT_TRUE(sim::capture_png(p.rig->board(), sim::Screen::Panel, a));
    const auto stamp = [&] {
      const sim::Picture pic = sim::capture(p.rig->board(), sim::Screen::Panel);
      return window_stamp(pic, video_window_on_panel(p.rig->board().vout, pic.width, pic.height),
                          320, 240, 0);
    };
    stamp_a = stamp();
    const sim::Picture pic = sim::capture(p.rig->board(), sim::Screen::Panel);
    at = video_window_on_panel(p.rig->board().vout, pic.width, pic.height);
    dly_tsk(500);
    ASSERT_TRUE(sim::capture_png(p.rig->board(), sim::Screen::Panel, b));
    stamp_b = stamp();
    go(MW_REC_TO_IDLE);
  }));
  EXPECT_EQ(state, REC_ST_PREVIEW);
  EXPECT_GT(mean_luma(a), 40) << "the scene, not a black panel";
  // The 320-pixel panel's window covers it from edge to edge: no strip of background at its
  // right (the window's 1280 clocks are the panel's 320 pixels).
  EXPECT_EQ(at.x0, 0u);
  EXPECT_EQ(at.x1, 320u);
  EXPECT_GT(mean_luma(a, "crop=16:240:304:0"), 20) << "the scene up to the panel's right edge";
  const hosttest::Cmd diff =
      hosttest::run("ffmpeg -v error -i '" + a + "' -i '" + b + "' -lavfi psnr -f null - 2>&1");
  EXPECT_EQ(diff.out.find("inf"), std::string::npos) << "the scene moves on: " << diff.out;
  ASSERT_GE(stamp_a, 0) << "the frame number stamped on the scene";
  EXPECT_GE(stamp_b - stamp_a, 10) << "half a second of frames later";
  EXPECT_LE(stamp_b - stamp_a, 20);
}

// A digital-zoom move in live view reaches the DSP as the recorder's preprocessing of the row's
// capture window at the DSP's own zoom of 1.0 (the window is the zoom), and the panel shows the
// middle of the scene twice as large: the scene's dark square fills the part of which it was a
// quarter.
TEST(AvLiveView, AZoomMoveReachesTheDspAsTheRowsWindow) {
  Pipe p;
  sim::dsp::PreprocConfig pre{};
  dzoom_step_t row{};
  img_dzoom_report r{};
  const std::string wide = p.dir.file("wide.png"), near = p.dir.file("near.png");
  ASSERT_TRUE(p.run([&] {
    load_microcode();
    panel_on();
    // The 1080p source with its sensor running, and the slow shutter at rest, as the
    // application's start-up and its 3A start leave them.
    ASSERT_EQ(AMP_sensor_img_cmd(0xB6000849, 1, 0), 0);
    img_init_slowshutter();
    go(MW_REC_TO_PREVIEW);
    dly_tsk(1000);
    ASSERT_TRUE(sim::capture_png(p.rig->board(), sim::Screen::Panel, wide));
    const img_dzoom_request q{0, 0, 1, 40};
    // Without the 3A run here the image manager counts no frames of the mode: past its first
    // frames, in which a move is refused, by hand.
    img_st.frame_counters[0] = DZOOM_MODE_SETTLE_FRAMES + 1;
    ASSERT_EQ(AMP_sensor_img_cmd(0xB60008A3, reinterpret_cast<uintptr_t>(&q), 0), 0);
    for (int t = 0; t < 400 && (r.busy || r.step != 40); ++t) {
      dly_tsk(20);
      AMP_sensor_img_cmd(0xB60008A5, reinterpret_cast<uintptr_t>(&r), 0);
    }
    row = img_dzoom_table()->row[40];
    pre = p.rig->board().dsp.config().preproc();
    dly_tsk(300);
    ASSERT_TRUE(sim::capture_png(p.rig->board(), sim::Screen::Panel, near));
  }));
  ASSERT_EQ(r.step, 40) << p.tap();
  EXPECT_EQ(pre.vidcap_w, row.cap_w);
  EXPECT_EQ(pre.vidcap_h, row.cap_h);
  EXPECT_TRUE(pre.zoom_factor_x == 0 || pre.zoom_factor_x == 0x10000) << pre.zoom_factor_x;
  EXPECT_TRUE(pre.zoom_factor_y == 0 || pre.zoom_factor_y == 0x10000) << pre.zoom_factor_y;
  const auto middle = [&](const std::string& png) {
    return mean_luma(png, "crop=ih/3:ih/3:iw/2-ih/6:ih/3");
  };
  EXPECT_LT(middle(near), middle(wide) - 20) << "the middle of the scene, larger";
}

// The DSP commands of each transition, read back from the DSP's trace: the first live view boots
// the DSP into encoding and sends it the preview window of the panel; the later steps leave the
// DSP as it is (the movie's own encoder start belongs to the recording).
TEST(AvLiveView, TransitionsInTheDspTrace) {
  Pipe p;
  struct Step {
    uint32_t word;
    uint8_t state;
    const char* dsp;  // the command names the step adds to the trace
  };
  const Step steps[] = {
      {MW_REC_TO_PREVIEW, 1, "chip_select video_preprocessing"},
      {MW_REC_TO_MRECORD, 5, ""},
      {MW_REC_TO_PREVIEW, 1, ""},
      {MW_REC_TO_IDLE, 0, ""},
      {MW_REC_TO_PREVIEW, 1, ""},  // the DSP still encodes: its preview stays
      {MW_REC_TO_IDLE, 0, ""},
  };
  std::vector<std::string> seen;
  std::vector<uint8_t> states;
  uint32_t preview_w = 0, preview_h = 0;
  ASSERT_TRUE(p.run([&] {
    load_microcode();
    panel_on();
    for (const Step& s : steps) {
      const auto& t = p.rig->board().dsp.trace();
      const size_t from = t.size();
      go(s.word);
      std::string names;
      for (size_t i = from; i < t.size(); ++i) {
        names += (names.empty() ? "" : " ") + t[i].name;
        if (t[i].code != 0x3001) continue;
        for (const auto& f : t[i].fields) {
          if (f.name == "preview_w") preview_w = f.value;
          if (f.name == "preview_h") preview_h = f.value;
        }
      }
      seen.push_back(names);
      states.push_back(pipe_state());
    }
  }));
  ASSERT_EQ(seen.size(), std::size(steps));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(states[i], steps[i].state);
    EXPECT_EQ(seen[i], steps[i].dsp);
  }
  EXPECT_EQ(preview_w, 320u) << "the panel's window";
  EXPECT_EQ(preview_h, 240u);
}

// A 16:9 video on the 4:3 panel: letterboxed to 320 x 180, or with pan & scan as high as the
// panel and wider than it, the display cutting the sides. The panel's PNG shows it: black bands
// above and below the letterboxed scene (its frame number read inside the window), or the scene
// over the whole panel with 56 columns of the 432 cut on each side (the frame number read only
// with them put back).
TEST(AvLiveView, WideVideoIsLetterboxedOrCroppedOnTheFourByThreePanel) {
  Pipe p;
  struct Row {
    uint8_t pan_scan;
    uint16_t w, h, x, y;  // the pipe's window
    uint16_t vw, vh;      // what the display shows
    uint16_t pad;         // columns cut on each side of the picture
  };
  const Row rows[] = {{0, 320, 180, 0, 30, 320, 180, 0}, {1, 432, 240, 0, 0, 320, 240, 56}};
  std::vector<std::array<uint16_t, 6>> seen;
  std::vector<std::string> png;
  std::vector<int64_t> stamp, uncut;
  std::vector<unsigned> tops, bottoms;
  ASSERT_TRUE(p.run([&] {
    load_microcode();
    panel_on();
    rec_video_source_arg src{1, 0, 0, 0, 1280, 720, 2, 0};
    AMP_recorder_cmd(0xBA001277, static_cast<uintptr_t>(av_pipe()),
                     reinterpret_cast<uintptr_t>(&src));
    go(MW_REC_TO_PREVIEW);
    for (const Row& r : rows) {
      AMP_recorder_cmd(MW_REC_FW_SET, 0xBA002012, r.pan_scan);
      AMP_recorder_cmd(0xBA00125B, static_cast<uintptr_t>(av_pipe()), 0);
      const av_private_context& c = *mw_av_rec_instance(0);
      d1_vout_t v{};
      AMP_display_cmd(D1_GET_VOUT_CONFIG, 0, reinterpret_cast<uintptr_t>(&v));
      seen.push_back({c.preview_w, c.preview_h, c.preview_x, c.preview_y, v.vw_width, v.vw_height});
      dly_tsk(200);  // the output takes its new settings at its next frames
      png.push_back(p.dir.file("wide-" + std::to_string(r.pan_scan) + ".png"));
      ASSERT_TRUE(sim::capture_png(p.rig->board(), sim::Screen::Panel, png.back()));
      const sim::Picture pic = sim::capture(p.rig->board(), sim::Screen::Panel);
      const PanelRect at = video_window_on_panel(p.rig->board().vout, pic.width, pic.height);
      stamp.push_back(window_stamp(pic, at, r.vw, r.vh, r.pad));
      uncut.push_back(window_stamp(pic, at, r.vw, r.vh, 0));
      tops.push_back(at.y0);
      bottoms.push_back(at.y1);
    }
    AMP_recorder_cmd(MW_REC_FW_SET, 0xBA002012, 0);
    go(MW_REC_TO_IDLE);
  }));
  ASSERT_EQ(seen.size(), std::size(rows));
  ASSERT_EQ(png.size(), std::size(rows));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("pan & scan " + std::to_string(rows[i].pan_scan));
    EXPECT_EQ(seen[i][0], rows[i].w);
    EXPECT_EQ(seen[i][1], rows[i].h);
    EXPECT_EQ(seen[i][2], rows[i].x);
    EXPECT_EQ(seen[i][3], rows[i].y);
    EXPECT_EQ(seen[i][4], rows[i].vw);
    EXPECT_EQ(seen[i][5], rows[i].vh);
    const double above = mean_luma(png[i], "crop=320:30:0:0");
    const double below = mean_luma(png[i], "crop=320:30:0:210");
    const double middle = mean_luma(png[i], "crop=320:180:0:30");
    EXPECT_GT(middle, 40) << "the scene in the window";
    if (rows[i].vh < 240) {
      EXPECT_LT(above, 20) << "a black band above the letterboxed scene";
      EXPECT_LT(below, 20) << "and below it";
    } else {
      EXPECT_GT(above, 20) << "the scene up to the panel's top";
      EXPECT_GT(below, 20) << "and down to its bottom";
    }
    EXPECT_EQ(tops[i], rows[i].y) << "the window's lines on the panel";
    EXPECT_EQ(bottoms[i], rows[i].y + rows[i].vh);
    EXPECT_GE(stamp[i], 0) << "the frame number where the window puts the scene";
    if (rows[i].pad) {
      EXPECT_NE(uncut[i], stamp[i]) << "the sides of the wider picture are cut";
    }
  }
}

// ---- leaving a recording ----

// The input's signal goes away on the board while the pipe records a video decoder's input: the
// DSP falls into timer mode, the movie is stopped at once and the pipe posts 10, once.
TEST(AvPipe, SignalLostOnTheBoardStopsTheRecording) {
  Pipe p;
  uint8_t state = 0, left = 0xFF;
  std::string posted, stops;
  ASSERT_TRUE(p.run([&] {
    load_microcode();
    AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_SOURCE_KIND, 1);
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_MRECORD);
    dly_tsk(200);
    mwrig::events.clear();
    ASSERT_EQ((*sim::Scenario::handler("vin-signal"))(p.rig->board(), "lost"), "");
    for (int i = 0; i < 300 && pipe_state() != REC_ST_NO_SIGNAL; ++i) dly_tsk(10);
    dly_tsk(500);  // the DSP keeps reporting nothing more
    state = pipe_state();
    posted = words(mwrig::events);
    stops = words(movie.stops);
    go(MW_REC_TO_IDLE);
    left = pipe_state();
    (*sim::Scenario::handler("vin-signal"))(p.rig->board(), "present");
    AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_SOURCE_KIND, 2);
  }));
  EXPECT_EQ(state, REC_ST_NO_SIGNAL);
  EXPECT_EQ(posted, "a") << "10, once";
  EXPECT_EQ(stops, "1") << "the movie stopped at once";
  EXPECT_EQ(left, REC_ST_IDLE) << "10 to 0";
}

TEST(AvPipe, LostSignalStopsTheMovieOnce) {
  Pipe p;
  uint8_t state = 0;
  std::string posted, stops, modes;
  bool left = false;
  ASSERT_TRUE(p.run([&] {
    AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_SOURCE_KIND, 1);  // a video decoder's input
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_MRECORD);
    mwrig::events.clear();
    rec_stmgr_snd_msg(0x50000041, 0, 0);
    rec_stmgr_snd_msg(0x50000041, 0, 0);      // a second notice while already without signal
    go(MW_REC_TO_STATE6 | MW_REC_OPT_QUIET);  // a no-op transition: both notices were handled
    state = pipe_state();
    posted = words(mwrig::events);
    stops = words(movie.stops);
    modes = words(img.modes);
    mwrig::events.clear();
    go(MW_REC_TO_IDLE);
    left = pipe_state() == REC_ST_IDLE;
    AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_SOURCE_KIND, 2);
  }));
  EXPECT_EQ(state, REC_ST_NO_SIGNAL);
  EXPECT_EQ(posted, "a a") << "10 once; the refused no-op posts the state again";
  EXPECT_EQ(stops, "1") << "the movie stopped at once, once";
  EXPECT_EQ(modes, "1 1 0 0") << "live view, back to it after the stop, stopped twice";
  EXPECT_TRUE(left) << "10 to 0";
}

TEST(AvPipe, RefusedStopEndsWithinItsBoundAndLiveViewWorksAgain) {
  Pipe p;
  size_t stops = 0;
  uint32_t last = 0;
  uint8_t after = 0, again = 0;
  uint64_t spent_ms = 0;
  std::string posted;
  ASSERT_TRUE(p.run([&] {
    go(MW_REC_TO_PREVIEW);
    go(MW_REC_TO_MRECORD);
    movie.refusals = -1;
    mwrig::events.clear();
    SYSTIM t0{}, t1{};
    get_tim(&t0);
    go(MW_REC_TO_PREVIEW);
    get_tim(&t1);
    spent_ms = t1.ltime - t0.ltime;
    posted = words(mwrig::events);
    after = pipe_state();
    stops = movie.stops.size();
    last = movie.stops.back();
    movie.refusals = 0;
    go(MW_REC_TO_MRECORD);
    go(MW_REC_TO_PREVIEW);
    again = pipe_state();
    go(MW_REC_TO_IDLE);
  }));
  EXPECT_EQ(stops, REC_STOP_RETRY_FRAMES + 1) << "bounded retries, then one stop at once";
  EXPECT_EQ(last, 1u);
  EXPECT_LT(spent_ms, 20000u) << "a few seconds of frames";
  EXPECT_EQ(posted, "4006000c 1") << "the error, then the new state";
  EXPECT_EQ(after, REC_ST_PREVIEW);
  EXPECT_EQ(again, REC_ST_PREVIEW);
  EXPECT_EQ(count_of(p.tap(), "encoder stop refused"), 1u);
}

// The audio encoder still running when live view ends (audio started before the video) is
// stopped with it; a video-only pipe leaves the audio framework alone.
TEST(AvPipe, LeavingLiveViewStopsARunningAudioEncoder) {
  Pipe p;
  struct Row {
    uint8_t audio_mode;
    bool stopped;
  };
  const Row rows[] = {{0, true}, {2, true}, {1, false}};
  std::vector<uint8_t> running_before, running_after;
  ASSERT_TRUE(p.run([&] {
    for (const Row& r : rows) {
      mw_av_rec_instance(0)->audio_mode = r.audio_mode;
      go(MW_REC_TO_PREVIEW);
      const uint32_t obj = iavobj_create(0x40000, 0x400);
      ASSERT_NE(obj, 0u);
      ASSERT_EQ(audrec::start(audrec::request(0x00, obj)), 0);
      ASSERT_EQ(audio_encode_chksta_rdy(), 0);
      running_before.push_back(aud_get_aenc_state());
      go(MW_REC_TO_IDLE);
      running_after.push_back(aud_get_aenc_state());
      if (aud_get_aenc_state() != 0) aud_stop_encode();
      iavobj_delete(obj);
    }
    mw_av_rec_instance(0)->audio_mode = 0;
  }));
  ASSERT_EQ(running_after.size(), std::size(rows));
  for (size_t i = 0; i < running_after.size(); ++i) {
    SCOPED_TRACE("audio mode " + std::to_string(rows[i].audio_mode));
    EXPECT_NE(running_before[i], 0);
    EXPECT_EQ(running_after[i] == 0, rows[i].stopped);
  }
  EXPECT_EQ(count_of(p.tap(), "audio_encode_chksta_rdy() failed!"), 0u);
  EXPECT_EQ(count_of(p.tap(), "don't push me"), 0u) << "no stop of an idle encoder";
}

// ---- tables ----

TEST(AvEncoderConfig, FrameRatesGopAndRateControl) {
  Pipe p;
  ASSERT_TRUE(p.run([&] {
    EXPECT_EQ(rec_frame_rate_lut(5), 5.0);
    EXPECT_NEAR(rec_frame_rate_lut(0), 29.97, 0.005);
    EXPECT_NEAR(rec_frame_rate_lut(3), 59.94, 0.005);
    EXPECT_NEAR(rec_frame_rate_lut(120), 119.88, 0.005);
    EXPECT_NEAR(rec_frame_rate_lut(300), 299.70, 0.005);
    EXPECT_NEAR(rec_frame_rate_lut(200), 59.94, 0.005);

    struct G {
      rec_gop_t in;
      int32_t rc;
      uint8_t n, kind;
      uint32_t idr;
    };
    const G gops[] = {
        {{2, 3, 10, 35}, 0, 9, 4, 3},       // M 3 not in the table
        {{0, 4, 32, 128}, 0, 32, 0x64, 4},  // M 4: third entry
        {{1, 2, 8, 16}, 0, 8, 0, 2},        // kind 1
        {{2, 1, 8, 16}, 0, 8, 0, 2},        // intra refresh
        {{0, 0, 8, 16}, -1, 0, 0, 0},       // M 0
        {{0, 8, 4, 16}, -1, 0, 0, 0},       // N below M
    };
    for (const G& g : gops) {
      iav_encode_setup_rec v{};
      EXPECT_EQ(rec_set_gop(g.in, v), g.rc) << int{g.in.M} << " " << g.in.N;
      if (g.rc) continue;
      EXPECT_EQ(v.N, g.n);
      EXPECT_EQ(v.quality, g.kind);
      EXPECT_EQ(v.idr_interval, g.idr);
      EXPECT_EQ(rec_gop_marker(v), 1);
    }

    rec_rate_ctl_t r{};
    EXPECT_EQ(rec_calc_rate_ctl({3, 10000000, 8000000, 4000000}, r), 0);
    EXPECT_EQ(r.maximum, 10000000u) << "a maximum below the average takes the average";
    EXPECT_EQ(rec_calc_rate_ctl({3, 10000000, 12000000, 4000000}, r), 0);
    EXPECT_EQ(r.ceiling, 12000u * 9 / 8);
    EXPECT_EQ(rec_calc_rate_ctl({1, 7999, 0, 0}, r), -1);

    EXPECT_EQ(rec_vbr_rows(), 25);
    // 1280x720 at code 3 with 12 Mbit/s: (133.33 + 101.55 x 12e6 / p) x p x 1e-8.
    const double px = 60.0 * 1280 * 720;
    const auto want = static_cast<int32_t>((133.33 + 101.55 * 12e6 / px) * px * 1e-8);
    EXPECT_EQ(rec_calc_vbr_calibration({1280, 720, 3, 12000000, 3, 15, 4}), want);
    EXPECT_EQ(rec_calc_vbr_calibration({1280, 720, 7, 12000000, 3, 15, 4}), REC_VBR_DEFAULT);
    EXPECT_EQ(rec_calc_vbr_calibration({1280, 720, 7, 12000000, 3, 15, 4}), REC_VBR_DEFAULT)
        << "the same default every time";
    EXPECT_EQ(rec_calc_vbr_calibration({1280, 720, 3, 0, 3, 15, 4}), -1);

    // The same on the pipe's own configuration.
    const iav_encode_setup_rec& v = mw_av_rec_instance(0)->video_cfg[0];
    EXPECT_EQ(rec_av_set_gop(0, 0, {2, 3, 10, 35}), 0);
    EXPECT_EQ(v.N, 9);
    EXPECT_EQ(v.idr_interval, 3u);
    EXPECT_EQ(rec_av_set_gop(0, 0, {0, 0, 10, 35}), -1);
    EXPECT_EQ(v.N, 9) << "a refused GOP changes nothing";
    EXPECT_EQ(rec_av_set_gop(0, 3, {2, 3, 10, 35}), -1) << "three configurations";
    EXPECT_EQ(rec_av_set_bitrate(0, 0, {3, 10000000, 12000000, 4000000}, 3), 0);
    EXPECT_EQ(v.average_bitrate, 10000000u);
    EXPECT_EQ(v.cpb_user_size, 13500u);
    EXPECT_EQ(rec_av_set_bitrate(0, 0, {1, 100, 0, 0}, 3), -1);
    EXPECT_EQ(v.average_bitrate, 10000000u);
    EXPECT_EQ(rec_set_video_brate_realtime(1000000), -1);
  }));
  const std::string tap = p.tap();
  EXPECT_EQ(count_of(tap, "rec_frame_rate_lut: Unsupported frame rate"), 1u);
  EXPECT_EQ(count_of(tap, "max_brate 8000000 < average_bitrate 10000000. be set equal"), 1u);
  EXPECT_EQ(count_of(tap, "Cannot find fitting data; width: 1280, height: 720, frate: 0x7"), 2u);
  EXPECT_EQ(count_of(tap, "rec_set_video_brate_realtime: VIDEO is not encoding!"), 1u);
}

TEST(AvEncoderConfig, AspectGeometryAndWindowsStillHelpers) {
  Pipe p;
  ASSERT_TRUE(p.run([&] {
    struct A {
      uint16_t w, h;
      uint32_t disp;
      rec_aspect_t want;
    };
    const A aspects[] = {
        {720, 480, 2, {854, 480, 0xFF, 32, 27}},   {720, 576, 2, {1024, 576, 0xFF, 64, 45}},
        {1440, 1088, 2, {1920, 1080, 0xFF, 4, 3}}, {720, 480, 1, {640, 480, 0xFF, 8, 9}},
        {352, 240, 1, {320, 240, 3, 0, 0}},        {1920, 1088, 2, {1920, 1080, 1, 0, 0}},
    };
    for (const A& a : aspects) {
      const rec_aspect_t r = rec_set_aspect(a.w, a.h, a.disp);
      EXPECT_EQ(r.disp_w, a.want.disp_w) << a.w << "x" << a.h;
      EXPECT_EQ(r.disp_h, a.want.disp_h);
      EXPECT_EQ(r.indicator, a.want.indicator);
      EXPECT_EQ(r.sar_w, a.want.sar_w);
      EXPECT_EQ(r.sar_h, a.want.sar_h);
    }
    const rec_geometry_t g1088 = rec_calc_encode_geometry(1920, 1088, false);
    EXPECT_EQ(g1088.crop, 1);
    EXPECT_EQ(g1088.crop_bottom, 4) << "1088 lines shown as 1080";
    EXPECT_EQ(rec_calc_encode_geometry(720, 480, true).colour[0], 6);
    EXPECT_EQ(rec_calc_encode_geometry(720, 576, true).colour[0], 5);
    EXPECT_EQ(rec_calc_encode_geometry(720, 480, false).colour[0], 1);

    struct S {
      uint32_t w, h;
      uint8_t code;
      uint16_t nail;
    };
    for (const S& s : {S{1920, 1080, 2, 90}, S{640, 480, 1, 120}, S{720, 480, 3, 106}}) {
      EXPECT_EQ(rec_aspect_code(s.w, s.h), s.code) << s.w << "x" << s.h;
      EXPECT_EQ(rec_scrnail_code(s.w, s.h), s.nail);
    }

    struct W {
      uint32_t mode;
      uint32_t sensor_mode, mhz;
      uint8_t sd;
      rec_size_t want;
    };
    const W windows[] = {
        {1, 0, 0, 0, {1920, 1080}},    {1, 0, 0, 1, {1440, 1080}},   {3, 0, 0, 0, {1280, 720}},
        {13, 0, 0, 0, {848, 480}},     {11, 4, 200, 0, {1280, 720}}, {11, 4, 100, 0, {640, 480}},
        {11, 6, 200, 0, {1440, 1088}}, {12, 99, 0, 0, {800, 600}},   {42, 0, 0, 0, {800, 600}},
    };
    for (const W& w : windows) {
      const rec_size_t s =
          rec_default_encode_window({w.mode, 800, 600, 0, w.sd, w.sensor_mode, w.mhz});
      EXPECT_EQ(s.w, w.want.w) << "input mode " << w.mode;
      EXPECT_EQ(s.h, w.want.h) << "input mode " << w.mode;
    }
    const rec_window_t still = rec_place_window(true, 1920, 1080, 1440, 1080, 2);
    EXPECT_EQ(still.h, 1088) << "a sensor window in multiples of 16";

    // 16:9 video on a 4:3 panel of 640 x 480: letterboxed, or cropped with pan & scan.
    const rec_vout_view_t panel{480, 1, 0};
    const rec_preview_t box = rec_calc_preview_window(640, 480, 2, panel, false, 1);
    EXPECT_EQ(box.w, 640);
    EXPECT_EQ(box.h, 360);
    EXPECT_EQ(box.y, 60);
    const rec_preview_t crop = rec_calc_preview_window(640, 480, 2, panel, true, 1);
    EXPECT_EQ(crop.w, 864);
    EXPECT_EQ(crop.reported_w, 848);
    EXPECT_EQ(crop.h, 480);
    const rec_preview_t same = rec_calc_preview_window(640, 480, 1, panel, true, 1);
    EXPECT_EQ(same.w, 640) << "equal aspects show the whole picture";
    const rec_preview_t none = rec_calc_preview_window(640, 480, 2, {0, 1, 0}, false, 1);
    EXPECT_EQ(none.w, 720);
    EXPECT_EQ(none.changed, 1);

    // Capture interval and the window of a picture in memory.
    EXPECT_EQ(rec_capture_interval(0, 0).period, -1);
    EXPECT_EQ(rec_capture_interval(500, 0).divider, 1u);
    EXPECT_EQ(rec_capture_interval(500, 15).divider, 2u);
    rec_window_t w{1, 2, 3, 4, 0, 0};
    EXPECT_TRUE(rec_rawmem_window(960, 480, 1, 2, w));
    EXPECT_EQ(w.h, 360);
    EXPECT_EQ(w.y, 60);
    EXPECT_TRUE(rec_rawmem_window(960, 540, 2, 1, w));
    EXPECT_EQ(w.w, 720);
    EXPECT_EQ(w.x, 120);
    rec_window_t kept{1, 2, 3, 4, 0, 0};
    EXPECT_FALSE(rec_rawmem_window(960, 0, 1, 2, kept));
    EXPECT_EQ(kept.w, 1);
  }));
  const std::string tap = p.tap();
  EXPECT_EQ(count_of(tap, "Pan & Scan Mode. preview_w 848, preview_h 480"), 1u);
  EXPECT_EQ(count_of(tap, " rec_rawmem_vout_changed: VOUT not ready"), 1u);
}

TEST(AvStill, GeometryGivesAspectScreenNailAndThumbnail) {
  Pipe p;
  struct Row {
    uint32_t which;
    uint16_t w, h;  // the size the geometry takes
    bool interlaced;
    uint8_t aspect;
    uint16_t nail;
    uint16_t win_h, win_y;         // the main picture in the 1920 x 1080 input
    uint16_t scr_w, scr_h, scr_y;  // the screen-nail on the 320 x 240 panel
    uint16_t thumb_h;
  };
  const Row rows[] = {
      {0, 1920, 1080, false, 2, 90, 1088, 0, 320, 180, 30, 90},
      {0, 640, 480, false, 1, 120, 480, 300, 320, 240, 0, 120},
      {0, 720, 480, false, 3, 106, 480, 300, 320, 212, 14, 106},
      {1, 1280, 720, false, 2, 90, 720, 0, 320, 180, 30, 90},  // the live-view size
      {0, 720, 240, true, 2, 90, 480, 300, 320, 180, 30, 90},  // fields: twice the lines
  };
  std::vector<rec_still_geom_t> seen;
  std::vector<uint32_t> still_aspects;
  ASSERT_TRUE(p.run([&] {
    const uint8_t mult[2] = {1, 2};
    for (const Row& r : rows) {
      const rec_still_src_t src{r.w, r.h, r.w, r.h, 1920, 1080, r.interlaced, true, 1};
      seen.push_back(rec_still_geometry(r.which, src, {240, 1, 0}, 320, mult, 160, 120));
      still_aspects.push_back(mw_rec_fw_state().still_aspect);
    }
  }));
  ASSERT_EQ(seen.size(), std::size(rows));
  for (size_t i = 0; i < seen.size(); ++i) {
    const Row& r = rows[i];
    const rec_still_geom_t& g = seen[i];
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
    EXPECT_EQ(g.aspect, r.aspect);
    EXPECT_EQ(still_aspects[i], r.aspect) << "the framework's still aspect";
    EXPECT_EQ(g.scrnail_code, r.nail);
    EXPECT_EQ(g.window.h, r.win_h);
    EXPECT_EQ(g.window.y, r.win_y);
    EXPECT_EQ(g.screen.w, r.scr_w);
    EXPECT_EQ(g.screen.h, r.scr_h);
    EXPECT_EQ(g.screen.y, r.scr_y);
    EXPECT_EQ(g.strides[1], 2u * r.scr_w);
    EXPECT_EQ(g.thumb_w, 160);
    EXPECT_EQ(g.thumb_h, r.thumb_h);
  }
}

TEST(AvStill, BlendingAreasAreCheckedBeforeTheyAreSent) {
  Pipe p;
  ASSERT_TRUE(p.run([&] {
    rec_blend_area_t area{};
    area.sub[0] = {1, 320, 120, 0, 0};
    area.sub[1] = {1, 160, 120, 0, 200};  // 38400 + 19200 + 19200 = 76800
    area.sub[2] = {1, 160, 120, 400, 200};
    rec_blend_req_t req{1920, 1080, 1, 0, 2, {&area, nullptr, nullptr}};
    EXPECT_EQ(rec_check_blend_areas(2, req), 1) << "76800 accepted";
    area.sub[0] = {1, 38401, 1, 0, 0};
    EXPECT_EQ(rec_check_blend_areas(2, req), 0) << "76801 refused";

    AMP_recorder_cmd(MW_REC_FW_SET, 0xBA002011, 1);
    rec_blend_area_t edge{};
    edge.sub[0] = {1, 64, 32, 1900, 0};  // past the right edge
    rec_blend_req_t place{1920, 1080, 1, 0, 1, {&edge, nullptr, nullptr}};
    EXPECT_EQ(rec_check_blend_areas(1, place), 0);
    EXPECT_EQ(rec_do_blend(place), -1) << "nothing sent";
  }));
  size_t blends = 0;
  for (const auto& e : p.rig->board().dsp.trace())
    if (e.code == 0x4013) ++blends;
  EXPECT_EQ(blends, 0u) << "no blend command for an area past the picture";
  const std::string tap = p.tap();
  EXPECT_EQ(count_of(tap, "ERR: blending area 0 cannot exceed 75*32*32 !"), 1u);
  EXPECT_EQ(count_of(tap, "ERR: area[0] offset_x 1900 + pitch 64 > encode_w 1920 !"), 2u);
}

}  // namespace

// The blend records waiting for the next encoding go with the set-up of their kind: a movie takes
// the main-stream ones (target 1), checked against its encode window; a still takes targets 4
// (its main picture) and 5 (its thumbnail). Each waiting target is cleared once handled.
TEST(AvStill, WaitingBlendRecordsGoWithTheirMovieOrStill) {
  Pipe p;
  struct Row {
    bool movie;
    uint8_t targets[3];
    uint16_t width[3];  // of each record's first area, at 0,0 and 32 lines high
    int32_t rc;
    size_t sent;
  };
  // The encode window is 1280 x 720; the still 640 x 480 with a thumbnail of 160 x 120.
  const Row rows[] = {
      {true, {1, 0, 1}, {1280, 0, 64}, 0, 2},
      {true, {1, 4, 0}, {64, 64, 0}, -1, 1},   // a still's target in a movie
      {true, {1, 0, 0}, {1296, 0, 0}, -1, 0},  // past the encode window
      {false, {4, 5, 0}, {640, 160, 0}, 0, 2},
      {false, {4, 5, 0}, {64, 176, 0}, -1, 1},  // past the thumbnail
      {false, {1, 0, 0}, {64, 0, 0}, -1, 0},    // a movie's target in a still
  };
  std::vector<int32_t> rcs;
  std::vector<size_t> sent;
  std::vector<std::string> left;
  ASSERT_TRUE(p.run([&] {
    load_microcode();
    go(MW_REC_TO_PREVIEW);
    AMP_recorder_cmd(MW_REC_FW_SET, 0xBA002011, 1);
    av_private_context& c = *mw_av_rec_instance(0);
    auto& pp = *reinterpret_cast<av_preproc_t*>(c.preproc);
    pp.enc_w = 1280;
    pp.enc_h = 720;
    c.still_cfg->main_w = 640;
    c.still_cfg->main_h = 480;
    c.still_cfg->thumb_w = 160;
    c.still_cfg->thumb_h = 120;
    const auto& trace = p.rig->board().dsp.trace();
    for (const Row& r : rows) {
      auto* rec = reinterpret_cast<iav_osd_blend_rec*>(c.blend_areas);
      for (int i = 0; i < 3; ++i) {
        rec[i] = iav_osd_blend_rec{};
        rec[i].enable = r.width[i] != 0;
        rec[i].main = {r.width[i], r.width[i], 32, 0, 0};
        c.blend_pending[i] = r.targets[i];
      }
      const size_t from = trace.size();
      rcs.push_back(r.movie ? rec_setup_movie_blend(c) : rec_setup_still_blend(c));
      dly_tsk(100);
      size_t n = 0;
      for (size_t i = from; i < trace.size(); ++i) n += trace[i].code == 0x4013;
      sent.push_back(n);
      left.push_back(std::to_string(c.blend_pending[0]) + std::to_string(c.blend_pending[1]) +
                     std::to_string(r.movie ? c.blend_pending[2] : 0));
    }
    go(MW_REC_TO_IDLE);
  }));
  ASSERT_EQ(rcs.size(), std::size(rows));
  for (size_t i = 0; i < rcs.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(rcs[i], rows[i].rc);
    EXPECT_EQ(sent[i], rows[i].sent) << "blend commands in the DSP's trace";
    EXPECT_EQ(left[i], "000") << "every waiting target handled";
  }
  const std::string tap = p.tap();
  EXPECT_EQ(count_of(tap, "ERR: blending mode 4 is not allowed!"), 1u);
  EXPECT_EQ(count_of(tap, "ERR: blending mode 1 is not allowed!"), 1u);
  EXPECT_EQ(count_of(tap, "ERR: area[0] offset_x 0 + pitch 176 > encode_w 160 !"), 1u);
}

// The caller's MCTF strengths go to the DSP, all but the motion-coherence byte, which stays the
// pipe's own.
TEST(AvEncoderConfig, MctfStrengthsReachTheDspButKeepTheMotionCoherence) {
  Pipe p;
  int32_t rc = -1;
  std::vector<std::pair<std::string, uint32_t>> fields;
  ASSERT_TRUE(p.run([&] {
    load_microcode();
    go(MW_REC_TO_PREVIEW);
    const iav_mctf_rec in{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, 99, {13, 14, 15, 16}, 1};
    const auto& trace = p.rig->board().dsp.trace();
    const size_t from = trace.size();
    rc = rec_set_mctf_strength(*mw_av_rec_instance(0), in);
    dly_tsk(100);
    for (size_t i = from; i < trace.size(); ++i)
      if (trace[i].code == 0x200d)
        for (const auto& f : trace[i].fields) fields.emplace_back(f.name, f.value);
    go(MW_REC_TO_IDLE);
  }));
  EXPECT_EQ(rc, 0);
  const auto field = [&](const std::string& n) -> int64_t {
    for (const auto& [name, v] : fields)
      if (name == n) return v;
    return -1;
  };
  EXPECT_EQ(field("mv_coh"), 8) << "the pipe's own";
  EXPECT_EQ(field("edge_1"), 13);
  EXPECT_EQ(field("edge_4"), 16);
  EXPECT_EQ(field("selection_mode"), 1);
}

// ---- the video decoder's standard, the sensor's bad-pixel map ----

namespace {

int decoder_std = 5;
int decoder_detect(uint8_t* out) {
  out[0] = static_cast<uint8_t>(decoder_std);
  return 0;
}

// Live view of a video decoder's input (input mode 105) starts only while the decoder detects the
// standard the mode names; otherwise the pipe waits in state 10 (posted once) and a later entry
// with the signal back works. No decoder at all reads as no signal.
TEST(AvPipe, LiveViewOfADecoderInputChecksItsStandard) {
  Pipe p;
  struct Row {
    int standard;  // the decoder's, -1 none registered
    uint32_t word;
    uint8_t state;
    const char* posted;
  };
  const Row rows[] = {
      {5, MW_REC_TO_PREVIEW, 1, "1"}, {5, MW_REC_TO_IDLE, 0, "0"},
      {3, MW_REC_TO_PREVIEW, 10, "a"}, {5, MW_REC_TO_PREVIEW, 1, "1"},
      {5, MW_REC_TO_IDLE, 0, "0"},    {-1, MW_REC_TO_PREVIEW, 10, "a"},
      {-1, MW_REC_TO_IDLE, 0, "0"},
  };
  std::vector<std::pair<uint8_t, std::string>> seen;
  ASSERT_TRUE(p.run([&] {
    yuvdec_dev d{};
    std::strcpy(d.name, "stand-in");
    d.detect_std = decoder_detect;
    const uint16_t mode[2] = {105, 0};  // the input mode and its option
    AMP_recorder_cmd(0xBA00123B, static_cast<uintptr_t>(av_pipe()),
                     reinterpret_cast<uintptr_t>(mode));
    AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_SOURCE_KIND, 1);
    for (const Row& r : rows) {
      yuvdec_unregister();
      if (r.standard >= 0) {
        decoder_std = r.standard;
        ASSERT_EQ(yuvdec_register(&d), 0);
      }
      mwrig::events.clear();
      go(r.word);
      seen.emplace_back(pipe_state(), words(mwrig::events));
    }
    yuvdec_unregister();
  }));
  ASSERT_EQ(seen.size(), std::size(rows));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(seen[i].first, rows[i].state);
    EXPECT_EQ(seen[i].second, rows[i].posted);
  }
  EXPECT_EQ(count_of(p.tap(), "rec_av_check_vin_std: standard 3, expected 5"), 1u);
  EXPECT_EQ(count_of(p.tap(), "rec_av_check_vin_std: standard -1, expected 5"), 1u);
}

// A sensor reloads its bad-pixel map whenever live view comes back (its entry, the end of a
// still); a video decoder's input has none.
TEST(AvPipe, SensorLiveViewReloadsItsBadPixelMap) {
  Pipe p;
  struct Row {
    uint8_t source_kind;
    int at_entry, after_still;
  };
  const Row rows[] = {{2, 1, 2}, {1, 0, 0}};
  std::vector<std::pair<int, int>> seen;
  ASSERT_TRUE(p.run([&] {
    mw_ctx.sensor_img = &IMG_DESC;  // the stand-in answers for the sensor too
    av_file_kind_t& stills = mw_av_rec_instance(0)->set.kinds[0];
    stills.stream = static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_MEMIO]);
    for (const Row& r : rows) {
      AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_SOURCE_KIND, r.source_kind);
      img.bad_pixel_loads = 0;
      go(MW_REC_TO_PREVIEW);
      const int entry = img.bad_pixel_loads;
      go(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_STILL_B);
      for (uint32_t notice : {0x50000002u, 0x50000003u, 0x50000011u})
        rec_stmgr_snd_msg(notice, 0, 0);
      go(MW_REC_TO_STATE6 | MW_REC_OPT_QUIET);  // the notices before it are handled
      seen.emplace_back(entry, img.bad_pixel_loads);
      go(MW_REC_TO_IDLE);
    }
  }));
  ASSERT_EQ(seen.size(), std::size(rows));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("source kind " + std::to_string(rows[i].source_kind));
    EXPECT_EQ(seen[i].first, rows[i].at_entry);
    EXPECT_EQ(seen[i].second, rows[i].after_still);
  }
}

// ---- raw and playback captures ----

// A raw capture from live view on the booted DSP: the sensor goes to video-record mode, the JPEG
// set-up and the Motion-JPEG capture reach the DSP, the pipe holds the still-capture resource
// until it is back in live view, and its buffer object is gone then; the capture's picture is
// written by its Motion-JPEG context, which ends with the capture.
TEST(AvCapture, RawCaptureRunsOnTheDspAndEndsInLiveView) {
  Pipe p;
  std::string names, posted;
  uint8_t state = 0xFF, back = 0xFF;
  int32_t held = -1, after = -1;
  uint32_t obj = 0, obj_after = 1;
  std::vector<uint32_t> modes;
  ASSERT_TRUE(p.run([&] {
    load_microcode();
    mw_ctx.sensor_img = &IMG_DESC;  // the stand-in answers for the sensor too
    AMP_recorder_cmd(MW_REC_FW_SET, MW_REC_SET_SOURCE_KIND, 2);
    go(MW_REC_TO_PREVIEW);
    av_private_context& c = *mw_av_rec_instance(0);
    c.encode_type = 0x10000;
    // The capture's Motion-JPEG picture goes to a JPEG written into the null stream.
    c.set.kinds[2].stream = static_cast<uint32_t>(mw_impl_ids[MW_ROW_STREAM_NULL]);
    c.set.kinds[2].format = static_cast<uint32_t>(mw_impl_ids[MW_ROW_FORMAT_EXIF]);
    img.modes.clear();
    const auto& t = p.rig->board().dsp.trace();
    const size_t from = t.size();
    mwrig::events.clear();
    go(MW_REC_TO_STILL_CAPTURE | MW_REC_OPT_STILL_B);
    dly_tsk(100);  // the DSP takes its commands at its next frames
    for (size_t i = from; i < t.size(); ++i) names += (names.empty() ? "" : " ") + t[i].name;
    posted = words(mwrig::events);
    state = pipe_state();
    held = owner_of(16);
    obj = c.capture_jpeg->bits_obj;
    go(MW_REC_TO_PREVIEW);
    back = pipe_state();
    after = owner_of(16);
    obj_after = c.capture_jpeg->bits_obj;
    modes = img.modes;
    c.encode_type = 1;
    go(MW_REC_TO_IDLE);
  }));
  EXPECT_EQ(state, REC_ST_STILL_CAPTURE);
  // The still-capture state, then the picture's stream closed and its context ended.
  EXPECT_EQ(posted, "4 b2000000 40030003");
  EXPECT_NE(names.find("jpeg_encode_setup"), std::string::npos) << names;
  EXPECT_NE(names.find("mjpeg_capture"), std::string::npos) << names;
  EXPECT_EQ(held, 0xB8008008);
  EXPECT_NE(obj, 0u) << "a buffer object of its own";
  EXPECT_EQ(words(modes), "5 1") << "video record for the capture, then live view";
  EXPECT_EQ(back, REC_ST_PREVIEW);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(obj_after, 0u) << "the buffer object deleted";
  EXPECT_EQ(count_of(p.tap(), "STM wait flag failed"), 0u) << p.tap();
}

void capture_tables();

TEST(AvCapture, TablesOfCaptureGeometry) {
  Pipe p;
  ASSERT_TRUE(p.run([&] { capture_tables(); }));
  EXPECT_EQ(count_of(p.tap(), "IAV space is not enough, photo maybe invalid"), 2u);
}

void capture_tables() {
  // Playback capture: where a picture lies in the 160 x 120 thumbnail.
  struct Off {
    uint32_t source;
    uint16_t w, h, tw, th;
    uint16_t x, y;
  };
  const Off offs[] = {
      {1, 1920, 1080, 160, 120, 0, 15},  // 90 lines of 120
      {1, 640, 480, 160, 120, 0, 0},     {1, 1920, 1080, 320, 240, 0, 0},
      {2, 640, 480, 160, 120, 0, 0},     // 4:3 fills it
      {2, 1920, 1080, 160, 120, 0, 15},  // wider: bands above and below
      {2, 480, 640, 160, 120, 35, 0},    // narrower: 90 columns of 160
      {2, 1920, 1080, 128, 96, 0, 0},
  };
  for (const Off& o : offs) {
    const rec_pbcap_offsets_t got = rec_pbcap_offsets(o.source, o.w, o.h, o.tw, o.th);
    EXPECT_EQ(got.x, o.x) << o.source << " " << o.w << "x" << o.h;
    EXPECT_EQ(got.y, o.y) << o.source << " " << o.w << "x" << o.h;
  }
  // Raw capture buffers: (count + 1) pictures in 8 KB units, at most 0x1FFE000, shrunk to what
  // the DSP has free (less 256 KB for a file stream).
  struct Raw {
    uint32_t count;
    uint16_t w, h;
    uint32_t free;
    bool file;
    uint32_t bits, desc;
    uint8_t shrunk;
  };
  const Raw raws[] = {
      {0, 1920, 1088, 64u << 20, false, 1920 * 1088, 8192, 0},
      {2, 1920, 1088, 64u << 20, false, 3 * 1920 * 1088 / 8192 * 8192, 8192, 0},
      {20, 1920, 1088, 64u << 20, false, 0x1FFE000, 8192, 0},
      {2, 1920, 1088, 4u << 20, false, (4u << 20) - 8192, 8192, 1},
      {2, 1920, 1088, 4u << 20, true, (4u << 20) - 0x40000 - 8192, 8192, 1},
  };
  for (const Raw& r : raws) {
    const rec_raw_buffer_t b = rec_raw_buffer_size(r.count, r.w, r.h, r.free, r.file);
    EXPECT_EQ(b.bits, r.bits) << r.count << " " << r.free;
    EXPECT_EQ(b.desc, r.desc);
    EXPECT_EQ(b.shrunk, r.shrunk);
  }
  // Zoom: the input window.
  struct Zoom {
    uint32_t mode;
    uint8_t kind;
    uint16_t w, h;
    bool interlaced;
    uint16_t ow, oh;
  };
  const Zoom zooms[] = {{3, 0, 1280, 720, false, 1280, 720},
                        {11, 17, 1280, 720, false, 848, 480},
                        {12, 16, 1280, 720, false, 1280, 720},
                        {105, 0, 720, 240, true, 720, 480}};
  for (const Zoom& z : zooms) {
    const rec_size_t got = rec_zoom_input(z.mode, z.kind, z.w, z.h, z.interlaced);
    EXPECT_EQ(got.w, z.ow) << z.mode;
    EXPECT_EQ(got.h, z.oh) << z.mode;
  }
}

TEST(AvCapture, NextCaptureAddressMctfAndPlaybackCaptureOnTheBoard) {
  Pipe p;
  uint32_t empty = 0, filled = 0, want = 0;
  int32_t pbcap = -1;
  size_t pbcap_cmds = 1;
  std::array<uint8_t, 6> on{}, off{};
  int32_t from_memory = 0, interval = 0, space_ok = -1;
  ASSERT_TRUE(p.run([&] {
    // A capture object: nothing captured yet, then one frame.
    const uint32_t obj = iavobj_create(0x40000, 0x400);
    ASSERT_NE(obj, 0u);
    iavobj_set_obj_mode(IAV_OBJ_JPEG_ENC, obj);
    empty = rec_next_capture_address(obj);
    bits_info_t d{1, 0, iavobj_get_bits_base(obj), 5000u << 8};
    iavobj_add_desc(obj, &d);
    filled = rec_next_capture_address(obj);
    want = dram_at<bits_info_t>(iavobj_peek_next_frame(obj, 1))->start_addr;
    // A playback capture outside playback: the DSP takes nothing.
    rec_pbcap_rec_t r{};
    r.object = obj;
    r.pic_w = 1920;
    r.pic_h = 1080;
    r.thumb_w = 160;
    r.thumb_h = 120;
    const auto& t = p.rig->board().dsp.trace();
    const size_t from = t.size();
    pbcap = rec_pbcap_capture(r, 1);
    pbcap_cmds = t.size() - from;
    iavobj_delete(obj);
    // A picture coded from memory needs room on the root drive; this board has none mounted.
    const rec_picture_t pic{0, 0, 1920, 1920, 1080};
    from_memory = rec_still_encode_from_memory(*mw_av_rec_instance(0), pic, 320, 180);
    space_ok = mw_rec_fw_state().space_ok;
    interval = rec_interval_capture_restart(*mw_av_rec_instance(0));
    // MCTF on and off in the encoder parameters.
    av_enc_param_t& e = *mw_av_rec_instance(0)->enc_param;
    rec_set_mctf({1, {12, 10, 3, 8, 3}}, e);
    on = {e.mctf_on, e.mctf[0], e.mctf[1], e.mctf[2], e.mctf[3], e.mctf[4]};
    rec_set_mctf({0, {12, 10, 3, 8, 3}}, e);
    off = {e.mctf_on, e.mctf[0], e.mctf[1], e.mctf[2], e.mctf[3], e.mctf[4]};
  }));
  EXPECT_EQ(empty, REC_NO_CAPTURE_ADDRESS);
  EXPECT_NE(filled, REC_NO_CAPTURE_ADDRESS);
  EXPECT_EQ(filled, want);
  EXPECT_EQ(pbcap, -1);
  EXPECT_EQ(pbcap_cmds, 0u) << "refused outside playback";
  EXPECT_EQ(from_memory, -1);
  EXPECT_EQ(space_ok, 0) << "the check byte tells the caller";
  EXPECT_EQ(interval, -1);
  EXPECT_EQ(on, (std::array<uint8_t, 6>{1, 12, 10, 3, 8, 3}));
  EXPECT_EQ(off, (std::array<uint8_t, 6>{}));
}

}  // namespace
