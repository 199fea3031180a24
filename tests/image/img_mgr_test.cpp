// The image pipeline on a kernel-test board with the DSP model encoding and the OV2710 model
// running: the pipeline modes and the recorder words they give, the queue and the pool, the
// video-input timing, the exposure latencies judged by the sensor model's frame log, and the DSP
// wrappers judged by the DSP model's command trace. A stand-in recorder records the words the
// pipeline tells it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "arch/dram.h"
#include "dsp/dsp_cmd_enc.h"
#include "dsp/dsp_map.h"
#include "dsp/iav_boot.h"
#include "dsp/iav_msg.h"
#include "dsp/iav_vout.h"
#include "dsp/iavobj.h"
#include "dspboot.h"
#include "hmi.h"
#include "host.h"
#include "image/img_aaa.h"
#include "image/img_dsp.h"
#include "image/img_dzoom.h"
#include "image/img_mgr.h"
#include "image/img_param.h"
#include "image/img_slowshutter.h"
#include "image/img_state.h"
#include "image/img_tables.h"
#include "image/lens.h"
#include "image/sensor_img.h"
#include "img_rig.h"
#include "ktest.h"
#include "lcd.h"
#include "mqueue.h"
#include "mw/mw.h"
#include "mwboard.h"
#include "ov2710.h"
#include "peripheral.h"
#include "sim/capture.h"
#include "sim/ov2710.h"
#include "sysmem.h"
#include "vdev.h"
#include "vin.h"

namespace {

using namespace img_rig;

// ---- modes ----

// Idle, video, movie recording with parameters 0 and 1, video, idle: each reached mode answers the
// recorder once; the read-out change of parameter 1 ends with its word, and so does the change
// back when video is asked for; idle stops the frames. 0xB6000851 reads the mode each word is
// told in.
TEST(ImgModes, RequestsGiveTheRecorderWordsInOrder) {
  struct Told {
    uint32_t word;
    uint8_t mode;
  };
  struct Step {
    uint8_t mode;
    uint16_t param;
    std::vector<Told> told;
  };
  const Step steps[] = {
      {1, 0, {{0xBA001042, 1}}},
      {5, 0, {{0xBA001046, 5}}},
      {1, 0, {{0xBA001042, 1}}},
      {5, 1, {{0xBA001046, 5}, {0xBA001238, 5}, {0xBA00120B, 5}}},
      {1, 0, {{0xBA00120B, 5}, {0xBA001042, 1}}},
      {0, 0, {{0xBA001041, 0}}},
  };
  std::vector<uint32_t> want;
  std::vector<uint8_t> want_modes;
  uint32_t frames_idle_before = 0, frames_idle_after = 0;
  const std::string tap = run_image([&] {
    no_statistics();
    EXPECT_EQ(mode_now(), 0);
    for (const Step& s : steps) {
      ASSERT_EQ(cmd(0xB6000850, s.mode, s.param), 0);
      for (const Told& t : s.told) {
        want.push_back(t.word);
        want_modes.push_back(t.mode);
      }
      ASSERT_TRUE(wait_words(want.size())) << "mode " << int{s.mode};
      dly_tsk(200);
      EXPECT_EQ(mode_now(), s.mode);
      EXPECT_EQ(words.size(), want.size()) << "mode " << int{s.mode} << ": nothing more told";
    }
    frames_idle_before = img_st.frame_counters[1];
    dly_tsk(1000);
    frames_idle_after = img_st.frame_counters[1];
  });
  EXPECT_EQ(words, want) << tap;
  EXPECT_EQ(modes, want_modes);
  EXPECT_EQ(frames_idle_before, frames_idle_after) << "no frame messages while idle";
}

TEST(ImgModes, NoCommitWhileAZoomStepIsBusy) {
  uint8_t held = 0xEE, after = 0xEE;
  run_image([&] {
    no_statistics();
    ASSERT_EQ(cmd(0xB6000850, 1, 0), 0);
    ASSERT_TRUE(wait_words(1));
    img_dzoom_status_rec().busy = 1;
    ASSERT_EQ(cmd(0xB6000850, 0, 0), 0);
    dly_tsk(500);
    held = mode_now();
    img_dzoom_status_rec().busy = 0;
    ASSERT_TRUE(wait_words(2));
    after = mode_now();
  });
  EXPECT_EQ(held, 1) << "the request waits for the zoom step";
  EXPECT_EQ(after, 0);
  EXPECT_EQ(words, (std::vector<uint32_t>{0xBA001042, 0xBA001041}));
}

// ---- digital zoom ----

img_dzoom_report dz_status() {
  img_dzoom_report r{};
  cmd(0xB60008A5, ptr(&r));
  return r;
}

int32_t dz_move(uint8_t direction, uint16_t speed, uint32_t steps) {
  img_dzoom_request q{direction, 0, speed, steps};
  return cmd(0xB60008A3, ptr(&q));
}

// Until the move posted has ended and 3A is back (virtual time); false after `ms`.
bool dz_settle(uint32_t ms = 8000) {
  dly_tsk(100);
  for (uint32_t t = 0; t < ms; t += 10) {
    if (!dz_status().busy) return true;
    dly_tsk(10);
  }
  return false;
}

// Live view, past the frames after the mode switch in which a move is refused, with the frame
// rate settled as the AE's start leaves it.
void dz_live() {
  no_statistics();
  img_init_slowshutter();
  ASSERT_EQ(cmd(0xB6000850, 1, 0), 0);
  ASSERT_TRUE(wait_words(1));
  while (img_st.frames_in_mode() <= DZOOM_MODE_SETTLE_FRAMES) dly_tsk(10);
}

// Moves in a row from step 0 and where they end: the table's ends bound a move, a move to the
// step it stands on changes nothing (3A untouched, nothing told), a request while a move runs is
// dropped.
TEST(ImgDzoom, MovesEndWithinTheTable) {
  struct Move {
    uint8_t direction;
    uint16_t speed;
    uint32_t steps;
    bool overlap;  // sent while the move before still runs
  };
  struct Case {
    const char* name;
    uint16_t rows;  // rows of the table in use (0: the sensor's own)
    std::vector<Move> moves;
    int16_t end;
    bool moved;
  };
  const Case cases[] = {
      {"in by 100 from 5 stops at the last step",
       31,
       {{0, 1, 5, false}, {0, 1, 100, false}},
       30,
       true},
      {"out past the first step stops at 0", 0, {{0, 1, 3, false}, {1, 1, 100, false}}, 0, true},
      {"the step it stands on", 0, {{1, 1, 1, false}, {2, 1, 4, false}}, 0, false},
      {"a request while busy is dropped", 0, {{0, 5, 4, false}, {0, 1, 1, true}}, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int16_t end = -1;
    aaa_ctrl before{}, after{};
    size_t told = 0;
    const std::string tap = run_image([&] {
      dz_live();
      if (c.rows) img_dzoom_config().source[0].count = c.rows;
      before = img_st.ctrl;
      const size_t w0 = words.size();
      for (size_t i = 0; i < c.moves.size(); ++i) {
        const Move& m = c.moves[i];
        if (m.overlap) {
          dly_tsk(200);
          ASSERT_EQ(dz_status().busy, 1);
        }
        ASSERT_EQ(dz_move(m.direction, m.speed, m.steps), 0);
        if (i + 1 < c.moves.size() && !c.moves[i + 1].overlap) {
          ASSERT_TRUE(dz_settle());
        }
      }
      ASSERT_TRUE(dz_settle());
      end = static_cast<int16_t>(dz_status().step);
      after = img_st.ctrl;
      told = words.size() - w0;
    });
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(tap.find("3A Disable") != std::string::npos, c.moved);
    if (!c.moved) {
      EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "3A left as it was";
      EXPECT_EQ(told, 0u) << "nothing told to the recorder";
    }
  }
}

// Frames a move of four steps takes by its speed: 0 and 6 pace as 3 (two frames between steps
// that switch no read-out), 1 steps every frame.
TEST(ImgDzoom, SpeedsOutsideTheTablePaceAsThree) {
  const uint16_t speeds[] = {3, 0, 6, 1};
  std::vector<uint32_t> frames;
  run_image([&] {
    dz_live();
    for (uint16_t v : speeds) {
      ASSERT_EQ(dz_move(0, v, 4), 0);
      ASSERT_TRUE(dz_settle());
      frames.push_back(img_dzoom_status_rec().frames);
      ASSERT_EQ(dz_move(1, 1, 4), 0);
      ASSERT_TRUE(dz_settle());
    }
  });
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1], frames[0]);
  EXPECT_EQ(frames[2], frames[0]);
  // Three frames a step at speed 3 against one at speed 1: eight frames more over four steps.
  EXPECT_EQ(frames[0], frames[3] + 8);
}

// A move switches AE, AWB and AF off (ADJ on) while it runs and all four on three frames after;
// the first move from step 0 tells the recorder its window word before anything else, the end is
// posted to the application and releases a stop's wait.
TEST(ImgDzoom, AMoveRests3AAndBringsItAllBack) {
  aaa_ctrl during{}, after{};
  std::vector<uint32_t> zoom_words;
  std::vector<uintptr_t> zoom_args;
  HMI_MSG posted = 0;
  int32_t stop_rc = -2;
  const std::string tap = run_image([&] {
    hmi_init();
    dz_live();
    aaa_ctrl c = img_st.ctrl;
    c.ae_enable = c.awb_enable = 1;
    c.af_enable = 0;
    img_set_aaa_ctrl(&c);
    const size_t w0 = words.size();
    ASSERT_EQ(dz_move(0, 2, 6), 0);
    dly_tsk(150);
    ASSERT_EQ(dz_status().busy, 1);
    during = img_st.ctrl;
    ASSERT_TRUE(dz_settle());
    after = img_st.ctrl;
    zoom_words.assign(words.begin() + static_cast<ptrdiff_t>(w0), words.end());
    zoom_args.assign(word_args.begin() + static_cast<ptrdiff_t>(w0), word_args.end());
    while (hmi_trcv_msg(&posted, 0) == E_OK && posted != HMSG_ZOOM_MOVE_END) {}
    stop_rc = cmd(0xB60008A4);
  });
  EXPECT_EQ((std::array<int, 4>{during.ae_enable, during.awb_enable, during.af_enable,
                                during.adj_enable}),
            (std::array<int, 4>{0, 0, 0, 1}));
  EXPECT_EQ(
      (std::array<int, 4>{after.ae_enable, after.awb_enable, after.af_enable, after.adj_enable}),
      (std::array<int, 4>{1, 1, 1, 1}));
  ASSERT_FALSE(zoom_words.empty());
  EXPECT_EQ(zoom_words[0], 0xBA001005u);
  EXPECT_EQ(zoom_args[0], 0xBA00200Cu);
  EXPECT_EQ(std::count(zoom_words.begin(), zoom_words.end(), 0xBA00122Fu), 6)
      << "one window a step";
  EXPECT_EQ(posted, HMSG_ZOOM_MOVE_END);
  EXPECT_EQ(stop_rc, 0) << "no move: the stop returns at once";
  const size_t off = tap.find("3A Disable"), on = tap.find("3A Recovery");
  EXPECT_NE(off, std::string::npos);
  EXPECT_NE(on, std::string::npos);
  EXPECT_LT(off, on);
}

// A stop ends the move where its head stands and returns once 3A is back; a zoom task that no
// longer runs (no video-input interrupt) cannot hold the stop's sender.
TEST(ImgDzoom, StopEndsTheMoveAndItsWaitIsBounded) {
  int32_t stop_rc = -2, stalled_rc = 0;
  img_dzoom_report after{};
  uint32_t waited_ms = 0;
  const std::string tap = run_image([&] {
    dz_live();
    ASSERT_EQ(dz_move(0, 5, 40), 0);
    dly_tsk(600);
    ASSERT_EQ(dz_status().busy, 1);
    stop_rc = cmd(0xB60008A4);
    after = dz_status();
    ASSERT_EQ(dz_move(0, 5, 40), 0);
    dly_tsk(300);
    img_vin_irq_disable();
    const uint32_t t0 = ktest::now_ms();
    stalled_rc = cmd(0xB60008A4);
    waited_ms = ktest::now_ms() - t0;
  });
  EXPECT_EQ(stop_rc, 0);
  EXPECT_EQ(after.busy, 0);
  EXPECT_GT(after.step, 0);
  EXPECT_LT(after.step, 40);
  EXPECT_EQ(stalled_rc, -1);
  EXPECT_LT(waited_ms, 5000u);
  EXPECT_NE(tap.find("the zoom did not stop"), std::string::npos);
}

// The reset word while encoding jumps back to the widest step in one step of a move out.
TEST(ImgDzoom, ResetJumpsBackToTheWidestStep) {
  int16_t before = -1, after = -1;
  long reports = -1;
  run_image([&] {
    dz_live();
    ASSERT_EQ(dz_move(0, 1, 6), 0);
    ASSERT_TRUE(dz_settle());
    before = static_cast<int16_t>(dz_status().step);
    const size_t w0 = words.size();
    ASSERT_EQ(cmd(0xB60008A6), 0);
    ASSERT_TRUE(dz_settle());
    after = static_cast<int16_t>(dz_status().step);
    reports = std::count(words.begin() + static_cast<ptrdiff_t>(w0), words.end(), 0xBA00122Fu);
  });
  EXPECT_EQ(before, 6);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(reports, 1) << "one step of the whole table";
}

// Steps either side of the read-outs' switches of the 1080p table: at rest on each the sensor
// model reads out the row's size with its line and frame lengths, and the video input's window
// is the row's capture window; no frame is lost on the way.
TEST(ImgDzoom, ReadOutFollowsTheRowsAcrossSwitches) {
  const int16_t steps[] = {23, 24, 36, 37, 40, 0};
  struct Seen {
    unsigned w, h, hts, vts;
    uint32_t xs, ys, xe, ye;
  };
  std::vector<Seen> seen;
  std::vector<dzoom_step_t> rows;
  const std::string tap = run_image([&] {
    dz_live();
    int16_t at = 0;
    for (int16_t k : steps) {
      ASSERT_EQ(k > at ? dz_move(0, 1, k - at) : dz_move(1, 1, at - k), 0);
      ASSERT_TRUE(dz_settle());
      at = static_cast<int16_t>(dz_status().step);
      ASSERT_EQ(at, k);
      const sim::Ov2710& o = ktest::board().ov2710;
      Seen s{o.width(), o.height(), o.hts(), o.vts(), 0, 0, 0, 0};
      vin_get_window(&s.xs, &s.ys, &s.xe, &s.ye);
      seen.push_back(s);
      rows.push_back(img_dzoom_table()->row[k]);
    }
  });
  ASSERT_EQ(seen.size(), std::size(steps));
  std::vector<uint8_t> readouts;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(steps[i]);
    const dzoom_step_t r = rows[i];
    EXPECT_EQ(seen[i].w, r.col_size);
    EXPECT_EQ(seen[i].h, r.row_size);
    EXPECT_EQ(seen[i].hts, r.blank_h);
    EXPECT_EQ(seen[i].vts, r.blank_v);
    EXPECT_EQ(seen[i].xs, r.start_x);
    EXPECT_EQ(seen[i].ys, r.start_y);
    EXPECT_EQ(seen[i].xe, r.start_x + r.cap_w - 1u);
    EXPECT_EQ(seen[i].ye, r.start_y + r.cap_h - 1u);
    readouts.push_back(r.readout);
  }
  EXPECT_EQ(readouts, (std::vector<uint8_t>{1, 2, 2, 3, 3, 1})) << "three read-outs crossed";
  EXPECT_EQ(tap.find("Warning: more than 128 messages!"), std::string::npos);
  EXPECT_EQ(tap.find("img_wait_vin: no video input"), std::string::npos);
}

// The control's guards with the manager held: a move in the first frames of a mode, during a
// slow-shutter change or around a still capture is refused with its line; the frame after the
// settle is accepted.
TEST(ImgDzoom, GuardsRefuseWithTheirLines) {
  struct Case {
    const char* line;
    std::function<void()> set, undo;
    int32_t rc;
  };
  const Case cases[] = {
      {"Not allow dzoom right after mode switch",
       [] { img_st.frame_counters[0] = DZOOM_MODE_SETTLE_FRAMES; }, [] {}, -1},
      {"Not allow dzoom in slowshutter changing", [] { ASSERT_EQ(img_set_slowshutter(0, 15), 0); },
       [] { img_init_slowshutter(); }, -1},
      {"Not allow dzoom in capturing", [] { img_st.mode_request = IMG_MODE_STILL; },
       [] { img_st.mode_request = img_st.mode; }, -1},
      {nullptr, [] { img_st.frame_counters[0] = DZOOM_MODE_SETTLE_FRAMES + 1; }, [] {}, 0},
  };
  std::vector<int32_t> rcs;
  std::vector<int> queued_after;
  const std::string tap = run_image([&] {
    dz_live();
    sus_tsk(img_mgr().task);
    for (const Case& c : cases) {
      img_st.frame_counters[0] = 100;
      const int q0 = queued();
      c.set();
      rcs.push_back(dz_move(0, 1, 2));
      queued_after.push_back(queued() - q0);
      c.undo();
    }
    rsm_tsk(img_mgr().task);
    ASSERT_TRUE(dz_settle());
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.line ? c.line : "accepted");
    ASSERT_LT(i, rcs.size());
    EXPECT_EQ(rcs[i], c.rc);
    EXPECT_EQ(queued_after[i], c.rc == 0 ? 1 : 0);
    if (c.line) {
      EXPECT_NE(tap.find(c.line), std::string::npos);
    }
  }
}

// A mode asked for while a move runs is committed at the first frame after the move's end.
TEST(ImgDzoom, AModeRequestWaitsForTheMove) {
  bool switched_while_busy = false;
  uint32_t end_frame = 0, idle_frame = 0;
  run_image([&] {
    dz_live();
    ASSERT_EQ(dz_move(0, 3, 4), 0);
    dly_tsk(100);
    ASSERT_EQ(dz_status().busy, 1);
    const size_t w0 = words.size();
    ASSERT_EQ(cmd(0xB6000850, 0, 0), 0);
    for (int t = 0; t < 8000; ++t) {
      const bool busy = dz_status().busy;
      if (!busy && !end_frame) end_frame = img_st.frame_counters[1];
      if (std::find(words.begin() + static_cast<ptrdiff_t>(w0), words.end(), 0xBA001041u) !=
          words.end()) {
        idle_frame = img_st.frame_counters[1];
        switched_while_busy = busy;
        break;
      }
      dly_tsk(1);
    }
  });
  EXPECT_FALSE(switched_while_busy);
  ASSERT_NE(end_frame, 0u);
  ASSERT_NE(idle_frame, 0u);
  EXPECT_LE(idle_frame - end_frame, 4u) << "committed as the mode's frames go on";
}

// ---- live view ----

// With the pipeline in video (asked for here, as the movie pipe will at boot), the panel shows
// the DSP's preview of the sensor's scene: two pictures half a second apart show it moving on.
TEST(ImgLiveView, ThePanelShowsTheSceneGoingOn) {
  sim::Picture a, b;
  uint64_t frames_a = 0, frames_b = 0;
  // The pictures stay where CARDV_CAPTURE_DIR says, else they go with a temporary folder.
  const hosttest::TempDir tmp;
  const std::string dir = [&] {
    const char* d = std::getenv("CARDV_CAPTURE_DIR");
    return d ? std::string(d) : tmp.path;
  }();
  run_image(
      [&] {
        start_preview(640, 360);
        ASSERT_EQ(cmd(0xB6000850, 1, 0), 0);
        ASSERT_TRUE(wait_words(1));
        while (ktest::now_ms() < 2000) dly_tsk(10);
        a = sim::capture(ktest::board(), sim::Screen::Panel);
        frames_a = ktest::board().dsp.frames();
        ASSERT_TRUE(sim::capture_png(ktest::board(), sim::Screen::Panel, dir + "/a.png"));
        while (ktest::now_ms() < 2500) dly_tsk(10);
        b = sim::capture(ktest::board(), sim::Screen::Panel);
        frames_b = ktest::board().dsp.frames();
        ASSERT_TRUE(sim::capture_png(ktest::board(), sim::Screen::Panel, dir + "/b.png"));
      },
      60 * sim::NS_PER_S, preview_stream);
  ASSERT_EQ(a.width, 360u);
  ASSERT_EQ(a.rgb.size(), b.rgb.size());
  // The scene's frame counter sits in the top left corner of the picture.
  size_t lit = 0, white = 0, changed = 0, counter_changed = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    lit += a.rgb[i] > 16;
    white += a.rgb[i] == 255;
    changed += a.rgb[i] != b.rgb[i];
    const size_t px = i / 3, x = px % a.width, y = px / a.width;
    if (x < a.width * 2 / 5 && y < a.height / 4) counter_changed += a.rgb[i] != b.rgb[i];
  }
  EXPECT_GT(lit, a.rgb.size() / 2) << "a picture, not a black screen";
  EXPECT_LT(white, a.rgb.size() / 4) << "unity white-balance gains leave the scene as it is";
  EXPECT_GT(changed, a.rgb.size() / 10) << "the scene moves on";
  EXPECT_GT(counter_changed, 300u) << "the frame counter goes on";
  EXPECT_GE(frames_b - frames_a, 14u) << "about 15 frames in half a second";
  sim::Picture back;
  ASSERT_TRUE(sim::read_png(dir + "/b.png", back));
  EXPECT_EQ(back.rgb, b.rgb);
}

// ---- queue and pool ----

TEST(ImgQueue, FullQueueDropsTheFrameWithOneWarning) {
  int32_t depth = 0;
  const std::string tap = run_image([&] {
    sus_tsk(img_mgr().task);
    systest::in_isr([] {
      for (int i = 0; i < 129; ++i) img_vdsp_isr(0);
    });
    depth = queued();
    rsm_tsk(img_mgr().task);
    dly_tsk(100);
  });
  EXPECT_EQ(depth, IMG_QUEUE_LEN);
  EXPECT_EQ(count_of(tap, "Warning: more than 128 messages!"), 1u) << tap;
}

TEST(ImgQueue, OnlyTheNewestFrameIsProcessed) {
  uint32_t before = 0, after = 0;
  run_image([&] {
    sus_tsk(img_mgr().task);
    before = img_st.frames_in_mode();
    img_st.frame_counters[1] = 8;
    ASSERT_EQ(cmd(0xB60008E0, 1, 7), 0);
    ASSERT_EQ(cmd(0xB60008E0, 1, 8), 0);
    rsm_tsk(img_mgr().task);
    dly_tsk(50);
    after = img_st.frames_in_mode();
  });
  EXPECT_EQ(after, before + 1) << "frame 7 dropped, frame 8 stepped";
}

TEST(ImgQueue, PoolReturnsToFullAfterEveryMessage) {
  static uint8_t rec[2][764];
  struct Post {
    uint32_t word;
    uintptr_t a, b;
  };
  const Post posts[] = {
      {0xB6000890, ptr(rec[0]), 0},
      {0xB6000896, ptr(rec[0]), 0},
      {0xB600089D, ptr(rec[0]), 0},
      {0xB60008C6, ptr(rec[0]), 0},
      {0xB60008C7, ptr(rec[0]), ptr(rec[1])},
      {0xB6000850, 0, 0},
      {0xB6000891, 0, 0},
      {0xB6000898, 3, 0},
      {0xB60008E0, 2, 0},
  };
  std::vector<uint32_t> left;
  uint32_t full = 0;
  run_image([&] {
    full = pool_free();
    for (const Post& p : posts) {
      EXPECT_EQ(cmd(p.word, p.a, p.b), 0) << std::hex << p.word;
      dly_tsk(20);
      left.push_back(pool_free());
    }
  });
  for (size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i], full) << std::hex << posts[i].word;
}

TEST(ImgQueue, ExhaustedPoolAndBlockCodesPostNothing) {
  static uint8_t rec[2][764];
  int32_t big = 9, refused = 9, depth_before = 0, depth_after = 0;
  std::vector<int32_t> e0;
  run_image([&] {
    sus_tsk(img_mgr().task);
    big = cmd(0xB60008C7, ptr(rec[0]), ptr(rec[1]));
    depth_before = queued();
    refused = cmd(0xB60008C6, ptr(rec[0]));
    // Codes whose first or second parameter is a block (or an address) are refused by
    // 0xB60008E0: the dispatcher would release the caller's value as a pool block.
    for (uint32_t code : {4u, 10u, 26u, 50u, 86u, 90u})
      e0.push_back(cmd(0xB60008E0, code, 0x12345678));
    depth_after = queued();
    rsm_tsk(img_mgr().task);
    dly_tsk(20);
  });
  EXPECT_EQ(big, 0);
  EXPECT_EQ(refused, -1) << "no free block";
  EXPECT_EQ(e0, std::vector<int32_t>(6, -1));
  EXPECT_EQ(depth_after, depth_before) << "nothing posted";
}

// ---- video-input timing ----

TEST(ImgTiming, AWaitSoonAfterTheLastIsSkipped) {
  int first = 9, second = 9;
  uint64_t gap = 0;
  const std::string tap = run_image([&] {
    first = img_wait_vin();
    const uint64_t t = ktest::now_ms();
    dly_tsk(3);
    gap = ktest::now_ms() - t;
    second = img_wait_vin();
  });
  EXPECT_EQ(first, 1);
  EXPECT_LT(gap, 5u);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(count_of(tap, "**** skip one VDSP ***** time:"), 1u) << tap;
}

// A video-input event more than 8 ms older than the frame interrupt is stale: the wait does not
// take it. The sensor's own input is stopped, so the stale wait ends at its time-out.
TEST(ImgTiming, AStaleVideoInputEventIsDiscarded) {
  struct Case {
    uint32_t late_ms;
    int result;
  };
  const Case cases[] = {{7, 1}, {9, 0}};
  for (const Case& c : cases) {
    int got = 9;
    run_image([&] {
      vin_disable();
      dly_tsk(50);
      systest::in_isr([] { img_vin_isr(0); });
      dly_tsk(c.late_ms);
      systest::in_isr([] { img_vdsp_isr(0); });
      got = img_wait_vin();
    });
    EXPECT_EQ(got, c.result) << c.late_ms << " ms";
  }
}

// The video input's signal goes away during live view and comes back: the task keeps taking
// messages (the frames are skipped), senders never block, and frames resume with the signal.
TEST(ImgTiming, LostVideoSignalNeverBlocksTheTask) {
  uint32_t lost_before = 0, lost_after = 0, back_after = 0;
  int32_t posted = 9;
  uint64_t post_ms = 0;
  const std::string tap = run_image([&] {
    no_statistics();
    ASSERT_EQ(cmd(0xB6000850, 1, 0), 0);
    ASSERT_TRUE(wait_words(1));
    ktest::board().vin.set_signal(false);
    dly_tsk(300);
    lost_before = img_st.frames_in_mode();
    dly_tsk(3000);
    lost_after = img_st.frames_in_mode();
    const uint64_t t = ktest::now_ms();
    posted = cmd(0xB6000898, 1);
    post_ms = ktest::now_ms() - t;
    ktest::board().vin.set_signal(true);
    dly_tsk(1000);
    back_after = img_st.frames_in_mode();
  });
  EXPECT_GT(lost_after, lost_before) << "frames are still stepped (and skipped)";
  EXPECT_EQ(posted, 0);
  EXPECT_LT(post_ms, 5u) << "a sender does not wait";
  EXPECT_EQ(count_of(tap, "Warning: more than 128 messages!"), 0u);
  EXPECT_GE(count_of(tap, "img_wait_vin: no video input, frame skipped"), 1u) << tap;
  EXPECT_GE(count_of(tap, "img_wait_vin: video input back"), 1u) << tap;
  EXPECT_GT(back_after, lost_after + 20) << "frames resume at the sensor's rate";
}

// ---- exposure latencies ----

struct Exposure {
  uint32_t at_run;  // the 3A run that asks for it
  uint16_t shutter, agc;
};
std::vector<Exposure> script;
uint32_t runs = 0;

int scripted_run(img_state*, aaa_result* r) {
  ++runs;
  r->apply = 1;
  for (const Exposure& e : script)
    if (e.at_run == runs) {
      r->exposure_changed = 1;
      r->video_ae = ae_info{0, e.shutter, e.agc, 0, 1024, 0, 0};
    }
  return 0;
}

// The first sensor frame taken with exposure lines `lines` / gain code `gain` after frame `from`.
size_t first_frame(const std::vector<sim::Ov2710::Frame>& f, size_t from, bool exposure,
                   unsigned v) {
  for (size_t i = from; i < f.size(); ++i)
    if ((exposure ? f[i].exposure_lines : f[i].gain_code) == v) return i;
  return f.size();
}

TEST(ImgExposure, ShutterAndGainReachTheSameSensorFrame) {
  constexpr uint16_t S0 = 1152, S1 = 1024, G0 = 80, G1 = 64;
  script = {{5, S0, G0}, {20, S1, G0}, {35, S1, G1}, {50, S0, G0}};
  runs = 0;
  std::vector<sim::Ov2710::Frame> log;
  unsigned lines[2] = {}, gains[2] = {};
  run_image([&] {
    const aaa_algo_ops ops{nullptr, scripted_run, nullptr, nullptr, nullptr};
    ASSERT_EQ(cmd(0xB6000856, ptr(&ops)), 0);
    ASSERT_EQ(cmd(0xB6000850, 1, 0), 0);
    ASSERT_TRUE(wait_words(1));
    // What the sensor makes of each value.
    while (runs < 60) dly_tsk(33);
    log = ktest::board().ov2710.frames();
    ov2710_set_shutter(0, S0);
    lines[0] = ktest::board().ov2710.exposure_lines();
    ov2710_set_shutter(0, S1);
    lines[1] = ktest::board().ov2710.exposure_lines();
    ov2710_set_agc_index(G0);
    gains[0] = ktest::board().ov2710.gain_code();
    ov2710_set_agc_index(G1);
    gains[1] = ktest::board().ov2710.gain_code();
  });
  ASSERT_NE(lines[0], lines[1]);
  ASSERT_NE(gains[0], gains[1]);
  // Baseline, then shutter only, gain only, and both at once.
  const size_t base_s = first_frame(log, 0, true, lines[0]),
               base_g = first_frame(log, 0, false, gains[0]);
  ASSERT_LT(base_s, log.size());
  EXPECT_EQ(base_s, base_g) << "the first exposure: both in one sensor frame";
  const size_t shutter_only = first_frame(log, base_s, true, lines[1]);
  ASSERT_LT(shutter_only, log.size());
  EXPECT_EQ(log[shutter_only].gain_code, gains[0]) << "the gain stays";
  const size_t gain_only = first_frame(log, shutter_only, false, gains[1]);
  ASSERT_LT(gain_only, log.size());
  EXPECT_EQ(log[gain_only].exposure_lines, lines[1]) << "the exposure stays";
  const size_t both_s = first_frame(log, gain_only, true, lines[0]);
  const size_t both_g = first_frame(log, gain_only, false, gains[0]);
  ASSERT_LT(both_s, log.size());
  EXPECT_EQ(both_s, both_g) << "shutter and gain of one change reach the same sensor frame";
  EXPECT_EQ(log[both_s - 1].exposure_lines, lines[1]);
  EXPECT_EQ(log[both_s - 1].gain_code, gains[1]);
}

// ---- DSP wrappers ----

rgb2yuv_matrix bt601() {
  return rgb2yuv_matrix{{263, 516, 100, -152, -298, 450, 450, -377, -73}, 16, 128, 128};
}

TEST(ImgDspWrappers, GoldensFromTheTrace) {
  std::vector<int> rc;
  std::vector<sim::dsp::TraceEntry> yuv, noise, resampler, vignette;
  const std::string tap = run_image([&] {
    rgb2yuv_matrix m = bt601();
    m.m[0] = 4096;
    rc.push_back(img_dsp_rgb2yuv(m));  // refused
    m = bt601();
    m.m[0] = -4095;
    m.y_offset = -16;
    m.u_offset = -128;
    rc.push_back(img_dsp_rgb2yuv(m));
    rc.push_back(img_dsp_noise_filter(11));  // refused
    rc.push_back(img_dsp_noise_filter(10));
    rc.push_back(img_dsp_main_resampler(20, 21));  // refused
    rc.push_back(img_dsp_main_resampler(20, 20));
    VP tables = nullptr;
    ASSERT_EQ(get_mpl(HEAP_MPLID, 4 * DSP_VIGNETTE_TABLE_SIZE, &tables), E_OK);
    iav_vignette_rec v{1, 64, 31, 18, 0, {}, 3, {}};
    for (uint32_t i = 0; i < 4; ++i)
      v.gain_addr[i] = dram_phys(tables) + i * DSP_VIGNETTE_TABLE_SIZE;
    for (int i = 0; i < 3; ++i) rc.push_back(img_dsp_vignette(&v));
    dly_tsk(200);
    yuv = trace_of(0x2007);
    noise = trace_of(0x2009);
    resampler = trace_of(0xf006);
    vignette = trace_of(0x2003);
  });
  EXPECT_EQ(rc, (std::vector<int>{-1, 0, -1, 0, -1, 0, 0, 0, 0}));
  EXPECT_EQ(count_of(tap, "Exceed rgb to yuv matrix_value range, please check it's value"), 1u);
  ASSERT_EQ(yuv.size(), 1u);
  EXPECT_EQ(field(yuv[0], "matrix_values[0]"), 0x1001u);
  EXPECT_EQ(field(yuv[0], "matrix_values[3]"), static_cast<uint32_t>(0x2000 - 152));
  EXPECT_EQ(field(yuv[0], "y_offset"), 0x7F0u);
  EXPECT_EQ(field(yuv[0], "u_offset"), 0x180u);
  EXPECT_EQ(field(yuv[0], "v_offset"), 128u);
  ASSERT_EQ(noise.size(), 1u);
  EXPECT_EQ(field(noise[0], "strength"), 10u);
  ASSERT_EQ(resampler.size(), 1u);
  EXPECT_EQ(field(resampler[0], "strength_chroma"), 20u);
  ASSERT_EQ(vignette.size(), 3u);
  const uint32_t a = field(vignette[0], "tile_gain_addr_red"),
                 b = field(vignette[1], "tile_gain_addr_red");
  EXPECT_NE(a, b) << "the two sets alternate";
  EXPECT_EQ(field(vignette[2], "tile_gain_addr_red"), a);
}

TEST(ImgDspWrappers, GatedWrappersRefuseInDecodeMode) {
  std::vector<int> rc;
  size_t sent = 0;
  run_image([&] {
    const size_t before = ktest::board().dsp.trace().size();
    iav_set_dsp_op_mode(DECODE_MODE);
    static const uint8_t bytes[16] = {};
    static const gamma_curve g{};
    const rgb2rgb_matrix unity{{1024, 0, 0, 0, 1024, 0, 0, 0, 1024}};
    const iav_rgb_gain_rec gains{4096, 4096, 4096, 4096};
    const std::function<int()> wrappers[] = {
        [&] { return img_dsp_rgb2yuv(bt601()); },
        [&] { return img_dsp_rgb2rgb(unity); },
        [&] { return img_dsp_gamma(g); },
        [&] { return img_dsp_rgb_gain(&gains); },
        [] { return img_dsp_noise_filter(3); },
        [] { return img_dsp_cfa_noise(bytes); },
        [] { return img_dsp_dgain_sat(100); },
        [] { return img_dsp_chroma_median(1); },
        [] { return img_dsp_luma_dir(1); },
        [] { return img_dsp_luma_sharpness(bytes); },
        [] { return img_dsp_main_resampler(10, 10); },
        [] { return img_dsp_cfa_leakage(bytes); },
        [] { return img_dsp_slow_shutter_rate(1); },
        [] { return img_dsp_no_delay_on(4); },
    };
    for (const auto& w : wrappers) rc.push_back(w());
    iav_set_dsp_op_mode(ENCODE_MODE);
    dly_tsk(100);
    sent = ktest::board().dsp.trace().size() - before;
  });
  EXPECT_EQ(rc, std::vector<int>(rc.size(), -1));
  EXPECT_EQ(sent, 0u);
}

// ---- tables, lens, object ----

TEST(ImgTables, InstalledOnceAndNullInstallsNothing) {
  static uint8_t other[IMG_PARAM_TABLE_SIZE];
  std::vector<int32_t> rc;
  uint16_t black = 0;
  run_image([&] {
    // The bring-up installed the four; a second installation of each is refused.
    rc.push_back(cmd(0xB6000820, ptr(other)));
    rc.push_back(cmd(0xB6000821, ptr(other)));
    rc.push_back(cmd(0xB6000822, ptr(other)));
    rc.push_back(cmd(0xB6000823, ptr(other)));
    black = img_param().wb_start[0];
  });
  EXPECT_EQ(rc, (std::vector<int32_t>{-1, -1, -1, -1}));
  EXPECT_EQ(black, 1024) << "the first table stays";

  rc.clear();
  // A fresh boot clears the flags; this one installs nothing at start.
  mwboard::run_board(
      [&] {
        peripheral_init();
        dspboot::init(0x400000);
        ASSERT_EQ(AMP_sensor_img_cmd(0xB6000801, reinterpret_cast<uintptr_t>(&qova_sensor_img), 0),
                  0);
        other[0x001A] = 0x34;
        other[0x001B] = 0x12;
        rc.push_back(cmd(0xB6000820, 0));
        rc.push_back(cmd(0xB6000820, ptr(other)));
        rc.push_back(cmd(0xB6000820, ptr(img_tuning_param)));
        black = img_param().wb_start[0];
      },
      10 * sim::NS_PER_S);
  EXPECT_EQ(rc, (std::vector<int32_t>{0, 0, -1}));
  EXPECT_EQ(black, 0x1234) << "null installs nothing; the next real table does";
}

TEST(ImgLens, TheFixedLensAnswers) {
  uint16_t zoom[7] = {9}, focus[7] = {9}, iris[5] = {};
  lens_info info{};
  int32_t moves = 9, af = 9;
  uint32_t full = 0, left = 1;
  static const uint8_t rec[12] = {};
  run_image([&] {
    lens_get_info(&info);
    ASSERT_EQ(cmd(0xB6000895, ptr(zoom)), 0);
    ASSERT_EQ(cmd(0xB600089A, ptr(focus)), 0);
    ASSERT_EQ(cmd(0xB6000894, ptr(iris)), 0);
    full = pool_free();
    moves = 0;
    // Every lens message completes without effect.
    for (uint32_t w : {0xB6000890u, 0xB6000891u, 0xB6000893u, 0xB6000896u, 0xB6000897u, 0xB6000898u,
                       0xB600089Du, 0xB600089Eu, 0xB60008A0u})
      moves |= cmd(w, ptr(rec));
    dly_tsk(50);
    left = pool_free();
    img_st.ctrl.af_enable = 1;
    af = img_aaa_af_init();
  });
  EXPECT_EQ(info.lens_id, 0x80);
  EXPECT_EQ(info.capability, 2);
  EXPECT_EQ(info.zoom_ratio, 1);
  EXPECT_EQ(zoom[0], 0) << "no zoom capability";
  EXPECT_EQ(focus[0], 2) << "focus capability 2";
  EXPECT_EQ(iris[3], 360);
  EXPECT_EQ(iris[4], 373);
  EXPECT_EQ(moves, 0);
  EXPECT_EQ(left, full);
  EXPECT_EQ(af, -1) << "lens id 0x80 runs no AF";
}

TEST(ImgObject, ManagerWordsAndSmallRows) {
  std::vector<int32_t> rc;
  uint32_t spare = 0;
  const std::string tap = run_image([&] {
    rc.push_back(cmd(0xB6000801, ptr(&qova_sensor_img)));  // twice
    rc.push_back(cmd(0xB6000804, 7));
    rc.push_back(cmd(0xB6000805, 8));
    rc.push_back(cmd(0xB60008FF));
    rc.push_back(cmd(0xB600084D, 2));
    cmd(0xB600084E, ptr(&spare));
    rc.push_back(cmd(0xB6000856, 0));
    static const aaa_algo_ops ops{nullptr, nullptr, nullptr, nullptr, nullptr};
    rc.push_back(cmd(0xB6000856, ptr(&ops)));
    rc.push_back(cmd(0xB6000856, ptr(&ops)));  // only the first registration counts
    // The AF capability travels through the task and reads back.
    const uint8_t cap[14] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    uint8_t back[14] = {};
    rc.push_back(cmd(0xB6000879, ptr(cap)));
    dly_tsk(20);
    cmd(0xB600087A, ptr(back));
    rc.push_back(std::memcmp(cap, back, sizeof cap));
  });
  EXPECT_EQ(rc, (std::vector<int32_t>{-1, -1, -1, -1, 0, -1, 0, -1, 0, 0}));
  EXPECT_EQ(spare, 4u) << "never below 4";
  EXPECT_EQ(count_of(tap, "Sensor image manager has been registered."), 1u);
  EXPECT_EQ(count_of(tap, "QOVA_SENSOR_IMG didn't have parameter 7"), 1u);
  EXPECT_EQ(count_of(tap, "QOVA_SENSOR_IMG didn't have parameter 8"), 1u);
  EXPECT_EQ(count_of(tap, "QOVA_SENSOR_IMG: unknown command B60008FF"), 1u);
}

TEST(ImgGrid, FlipsRowsAndColumns) {
  uint8_t g[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(img_flip_grid(3, 2, g, 1), 0);
  EXPECT_EQ(std::vector<uint8_t>(g, g + 6), (std::vector<uint8_t>{4, 5, 6, 1, 2, 3}));
  EXPECT_EQ(img_flip_grid(3, 2, g, 2), 0);
  EXPECT_EQ(std::vector<uint8_t>(g, g + 6), (std::vector<uint8_t>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(img_flip_grid(3, 2, g, 4), -1);
}

}  // namespace
