// Stabilisation: the offset roundings, the low-pass against numpy, the motion-vector histograms'
// global motion, the gyro parameters' checks; then on the board with a gyro chosen: the windows,
// the refusals, the gyro motion's dead band and the still-frame freeze.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "arch/le.h"
#include "host.h"
#include "image/eis_algo.h"
#include "image/gyro_cal.h"
#include "image/img_api_cal.h"
#include "image/img_dzoom.h"
#include "image/img_eis.h"
#include "printk.h"
#include "img_rig.h"
#include "sim/gyro_rig.h"
#include "sim/video.h"
#include "vin.h"

using namespace img_rig;

namespace {

// ---- the roundings ----

struct RoundCase {
  int32_t q8;
  int32_t even, whole;
};
constexpr RoundCase ROUNDS[] = {
    {384, 2, 1},    // +1.5: even 2, whole 1 (a half goes downwards)
    {768, 2, 3},    // +3.0: an odd value to the even neighbour nearer zero
    {-768, -2, -3}, {742, 2, 3},  // +2.9
    {128, 0, 0},    // +0.5: a half goes downwards
    {-128, 0, -1},  // -0.5
    {154, 0, 1},    // +0.6
    {0, 0, 0},      {-384, -2, -2}, {1280, 4, 5},
};

TEST(EisRound, EvenAndWholePixels) {
  for (const RoundCase& c : ROUNDS) {
    int dir = 9;
    EXPECT_EQ(eis_round_even(c.q8), c.even) << c.q8;
    EXPECT_EQ(eis_round_whole(c.q8, &dir), c.whole) << c.q8;
    EXPECT_EQ(dir, c.whole * 256 > c.q8 ? 1 : c.whole * 256 < c.q8 ? -1 : 0) << c.q8;
  }
}

// A read-out without a spare border keeps a fifth of each side for the moves.
TEST(EisWindow, FixedMarginWindow) {
  const struct {
    uint16_t zoom[4], stab[4];
    int32_t margin[2];
  } rows[] = {
      {{0, 0, 1280, 720}, {256, 144, 768, 432}, {256, 144}},
      {{0, 4, 1920, 1080}, {384, 220, 1152, 648}, {384, 216}},
      {{10, 20, 965, 543}, {202, 128, 581, 327}, {192, 108}},
  };
  for (const auto& r : rows) {
    uint16_t out[4];
    int32_t m[2];
    eis_fixed_margin_window(r.zoom, out, m);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], r.stab[i]) << r.zoom[2] << " " << i;
    EXPECT_EQ(m[0], r.margin[0]);
    EXPECT_EQ(m[1], r.margin[1]);
  }
}

// ---- the low-pass against numpy.convolve with the same taps ----

TEST(StabLowpass, EqualsNumpyConvolve) {
  // A signal through every set: a ramp, a step and a tone, in Q8 positions.
  std::vector<int32_t> x;
  for (int i = 0; i < 80; ++i)
    x.push_back(static_cast<int32_t>(300 * i + (i > 40 ? 50000 : 0) +
                                     20000 * std::sin(i * 0.9)) - 60000);
  std::ostringstream taps, sig;
  for (unsigned s = 0; s < STAB_FILTER_SETS; ++s) {
    taps << (s ? ";" : "");
    for (unsigned k = 0; k < STAB_TAPS; ++k) taps << (k ? "," : "") << stab_taps(s)[k];
  }
  for (size_t i = 0; i < x.size(); ++i) sig << (i ? "," : "") << x[i];
  const std::string py =
      "import numpy as np\n"
      "x=np.array([" + sig.str() + "],dtype=np.int64)\n"
      "for t in '" + taps.str() + "'.split(';'):\n"
      "  c=np.array([int(v) for v in t.split(',')],dtype=np.int64)\n"
      "  y=np.convolve(x,c)[:len(x)]\n"
      "  s=int(c.sum())\n"
      "  print(' '.join(str(int(v/s) if v>=0 else -int(-v//s)) for v in y[14:]))\n";
  const hosttest::Cmd r = hosttest::run(hosttest::pillow_python() + " -c \"" + py + "\"");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::istringstream out(r.out);
  for (unsigned s = 0; s < STAB_FILTER_SETS; ++s) {
    int32_t ring[STAB_RING] = {};
    unsigned pos = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      ring[pos] = x[i];
      if (i >= 14) {
        long long want = 0;
        ASSERT_TRUE(out >> want) << r.out;
        ASSERT_EQ(stab_lowpass(ring, pos, s), want) << "set " << s << " at " << i;
      }
      pos = (pos + 1) % STAB_RING;
    }
  }
}

// ---- the histograms' global motion ----

struct HistCase {
  const char* name;
  std::vector<std::pair<int, int16_t>> bins;  // motion (units of two pixels), count
  int32_t motion;                             // pixels
  uint8_t unreliable;
};
const HistCase HISTS[] = {
    {"one clear mode", {{3, 200}, {2, 40}, {4, 30}}, 6, 0},
    {"a negative mode", {{-2, 300}, {-1, 100}}, -4, 0},
    {"median and mode five bins apart", {{6, 100}, {0, 60}, {1, 60}, {-2, 60}}, 0, 1},
    // Two clusters of equal counts: the one with the larger motion wins, at its largest bin.
    {"two equal clusters", {{-3, 50}, {-2, 40}, {2, 40}, {3, 50}}, 6, 0},
    {"one cluster's largest bin", {{1, 70}, {2, 90}, {3, 60}}, 4, 0},
};

TEST(DisHistogram, GlobalMotionTable) {
  for (const HistCase& c : HISTS) {
    int16_t h[64] = {};
    for (auto [m, n] : c.bins) h[m < 0 ? m + 64 : m] = n;
    const dis_axis_motion r = dis_hist_motion(h);
    EXPECT_EQ(r.motion, c.motion) << c.name;
    EXPECT_EQ(r.unreliable, c.unreliable) << c.name;
  }
}

// ---- on the board, with a gyro ----

// A gyro on ADC channels 1 (X) and 3 (Y), both polarities positive, sensitivity 255 x 256, a
// zero-rate window around the middle of the converter's range.
gyro_info gyro_board(uint8_t type) {
  gyro_info g{};
  put_le16(&g.b[gyro_at::CONFIG], 1u << 8 | 3u << 12 | 0x0800 | 0x8000);
  g.b[gyro_at::TYPE] = type;
  g.b[gyro_at::SENSE_MAX] = 255;
  g.b[gyro_at::SENSE_MIN] = 255;
  g.b[gyro_at::SCALE_NUM] = 25;
  g.b[gyro_at::SCALE_DEN] = 1;
  // (field << 18) x 25 / 2500: 46 and 54 give 120586 and 141557, the ADC's 471 and 553 x 256.
  put_le16(&g.b[gyro_at::ZERO_LOW], 46);
  put_le16(&g.b[gyro_at::ZERO_HIGH], 54);
  g.b[gyro_at::NOISE] = 4;
  return g;
}

struct GyroBoard {
  gyro_info saved{};
  explicit GyroBoard(uint8_t type) {
    gyro_get_info(&saved);
    gyro_set_info(gyro_board(type));
  }
  ~GyroBoard() { gyro_set_info(saved); }
};

uint8_t zero_record[32] = {};

TEST(GyroParams, ChecksumAndCount) {
  GyroBoard gb(1);
  run_image([] {
  // Eight zero words pass: the default means, the middle of the zero-rate window.
  EXPECT_EQ(init_gyro_params(1, zero_record), 0);
  gyro_params p{};
  gyro_get_params(&p);
  EXPECT_EQ(p.w[gyro_param_at::MEAN_X], (120586 + 141557) / 2);
  EXPECT_EQ(p.w[gyro_param_at::MEAN_Y], p.w[gyro_param_at::MEAN_X]);
  EXPECT_EQ(p.w[gyro_param_at::DEAD_X], 0);
  EXPECT_EQ(init_gyro_params(0, zero_record), 0);
  gyro_get_params(&p);
  EXPECT_EQ(p.w[gyro_param_at::SENSE_X], 65280);
  // A count word the record cannot hold is refused, whatever the checksum says; every count it
  // can hold is summed as before.
  uint8_t rec[32] = {};
  put_le32(rec, 7);
  put_le32(rec + 28, 7);
  EXPECT_EQ(init_gyro_params(1, rec), -1);
  put_le32(rec, 3);
  put_le32(rec + 4, 10);
  put_le32(rec + 8, 20);
  put_le32(rec + 28, 30);
  EXPECT_EQ(init_gyro_params(1, rec), 0);
  put_le32(rec + 28, 31);
  EXPECT_EQ(init_gyro_params(1, rec), -1);
  // No record: -1.
  EXPECT_EQ(init_gyro_params(1, nullptr), -1);
  });
}


// The calibration record a gyro at rest leaves (all zero: the default means), handed over at
// start as the calibration store does; the tuning's pan thresholds at their top, so that a shake
// of a pixel or two is hand-shake, not a pan.
void pan_thresholds() {
  img_default_rw()[img_default_at::EIS_SELECT + 4] = 255;
  img_default_rw()[img_default_at::EIS_SELECT + 5] = 255;
}
void gyro_start() {
  ASSERT_EQ(init_gyro_params(1, zero_record), 0);
  ASSERT_EQ(init_gyro_params(0, zero_record), 0);
  pan_thresholds();
}

struct VinWin {
  uint32_t xs = 0, ys = 0, xe = 0, ye = 0;
  bool operator==(const VinWin&) const = default;
};
VinWin vin_now() {
  VinWin w;
  vin_get_window(&w.xs, &w.ys, &w.xe, &w.ye);
  return w;
}
VinWin rect(const uint16_t r[4]) {
  return {r[0], r[1], r[0] + r[2] - 1u, r[1] + r[3] - 1u};
}

void live_video() {
  pan_thresholds();
  start_preview(640, 360);
  ASSERT_EQ(cmd(0xB6000850, 1, 0), 0);
  ASSERT_TRUE(wait_words(1));
  const uint32_t until = ktest::now_ms() + 200;
  while (ktest::now_ms() < until) dly_tsk(10);
}

eis_status eis_now() {
  eis_status s{};
  EXPECT_EQ(cmd(0xB60008D2, ptr(&s)), 0);
  return s;
}

// The sensor-image word and the image API switch the gyro stabiliser through a transition of one
// job a frame: refused in the movie pipe's states 0, 7 and 8, an offset refused while off and
// while switching (the window stays), the waiters released when it ends, the read-out window
// moved to the fixed-margin window and back; the pipeline's idle stops it and the next video
// source brings it back.
TEST(EisGyro, SwitchingAndWindows) {
  GyroBoard gb(1);
  const std::string log = run_image(
      [] {
        live_video();
        const eis_window_view w = img_eis_window();
        EXPECT_EQ(w.mode, 1);
        EXPECT_EQ(w.cell[0], 100);
        // This read-out has a spare border (the rows above the capture window): the
        // stabilised window is the zoom window, the margins that border.
        ASSERT_EQ(w.fixed, 0);
        for (int a = 0; a < 4; ++a) EXPECT_EQ(w.stab[a], w.zoom[a]);
        EXPECT_EQ(w.limit[0], w.zoom[0] * 256);
        EXPECT_EQ(w.limit[1], w.zoom[1] * 256);
        EXPECT_GT(w.limit[1], 0);
        const VinWin start = vin_now();
        EXPECT_EQ(start, rect(w.zoom));
        const int32_t off[2] = {512, -512};
        EXPECT_EQ(img_eis_capwin_ctrl(off), -1);
        EXPECT_EQ(vin_now(), start);
        for (int32_t s : {0, 7, 8}) {
          pipe_state = s;
          EXPECT_EQ(cmd(0xB60008D1, 1), -1) << s;
        }
        EXPECT_EQ(eis_now().running, 0);
        pipe_state = 5;
        // On by the image API's entry, not waiting: the offset is refused while it switches.
        ASSERT_EQ(img_eis_enable(), 0);
        EXPECT_EQ(eis_now().transition, 1);
        EXPECT_EQ(img_eis_capwin_ctrl(off), -1);
        FLGPTN p = 0;
        ASSERT_EQ(twai_flg(img_eis_flag(), 1, TWF_ORW, &p, 1000), E_OK) << "the waiter released";
        eis_status st = eis_now();
        EXPECT_EQ(st.running, 1);
        EXPECT_EQ(st.transition, 0);
        EXPECT_EQ(st.msg_bits, 9);
        // Off by the image API's entry: an offset is refused while it switches; then the
        // word, which waits for the transition's end.
        ASSERT_EQ(img_eis_disable(), 0);
        EXPECT_EQ(img_eis_capwin_ctrl(off), -1);
        ASSERT_EQ(cmd(0xB60008D1, 0), 0);
        EXPECT_EQ(eis_now().running, 0);
        EXPECT_EQ(vin_now(), start);
        // On again through the word: the window is the stabilised one (no shake: no offset).
        ASSERT_EQ(cmd(0xB60008D1, 1), 0);
        EXPECT_EQ(eis_now().running, 1);
        const uint32_t until = ktest::now_ms() + 300;
        while (ktest::now_ms() < until) dly_tsk(10);
        const VinWin on = vin_now();
        EXPECT_EQ(on, rect(w.stab));
        // An offset within the margins moves the window (even pixels off the first step's bayer
        // phase is not needed: whole pixels at step 0); beyond them it is clamped by the
        // algorithms, not here.
        const int32_t down[2] = {0, 2 * 256};
        EXPECT_EQ(img_eis_capwin_ctrl(down), 0);
        EXPECT_EQ(vin_now().ys, on.ys + 2);
        // The pipeline idles: the stabiliser stops, its request stays; the next video source
        // brings it back.
        ASSERT_EQ(cmd(0xB6000850, 0, 0), 0);
        for (int i = 0; i < 100 && eis_now().running; ++i) dly_tsk(10);
        EXPECT_EQ(eis_now().running, 0);
        uint8_t pending = 0;
        img_eis_get_request(&pending, nullptr);
        EXPECT_EQ(pending, 1);
        ASSERT_EQ(cmd(0xB6000849, 1, 0), 0);
        ASSERT_EQ(cmd(0xB6000850, 1, 0), 0);
        for (int i = 0; i < 100 && !eis_now().running; ++i) dly_tsk(10);
        EXPECT_EQ(eis_now().running, 1);
      },
      60 * sim::NS_PER_S, gyro_start);
  EXPECT_NE(log.find("----- img_eis_init: sensor cell size is not correct! -----"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("EIS disable !!!, vin:"), std::string::npos);
  EXPECT_NE(log.find("EIS change capwin !!!"), std::string::npos);
}

// The gyro frame on recorded rates: outside the dead band a motion and a run of its sign; inside
// it motion 0 and both runs reset; ten still frames freeze the position and filtered rings, the
// offset staying what it was.
TEST(EisAlgo, DeadBandAndStillFrames) {
  GyroBoard gb(1);
  run_image([] {
    int32_t xs[1] = {}, ys[1] = {};
    uint8_t n = 1;
    int32_t bias[4] = {0, 0, 5000, 5000};  // means, dead bands
    const int64_t E = int64_t{100} * 0x2D000 * 65280 / 100;
    const eis_gyro_input in{&n, xs, ys, bias, 2010624, E, E};
    stab_env env{};
    env.rate = 30;
    env.integrate = 1;
    env.focal = 500;
    env.limit[0] = env.limit[1] = 1 << 20;
    env.cell[0] = env.cell[1] = 100;
    eis_algo_init(&in, &env);
    uint16_t sp[2];
    const int32_t moving[2] = {20000, 0}, inside[2] = {-4000, 0}, still[2] = {0, 0};
    eis_algo_step(sp, moving);
    EXPECT_GT(stab_axis(0).motion, 0);
    EXPECT_EQ(stab_axis(0).pos_run, 1);
    EXPECT_GT(sp[0], 0);
    eis_algo_step(sp, moving);
    EXPECT_EQ(stab_axis(0).pos_run, 2);
    eis_algo_step(sp, inside);
    EXPECT_EQ(stab_axis(0).motion, 0);
    EXPECT_EQ(stab_axis(0).pos_run, 0);
    EXPECT_EQ(stab_axis(0).neg_run, 0);
    EXPECT_EQ(sp[0], 0);
    for (int i = 0; i < 12; ++i) eis_algo_step(sp, still);
    const stab_axis_view frozen = stab_axis(0);
    EXPECT_GE(frozen.still, 10);
    for (int i = 0; i < 5; ++i) eis_algo_step(sp, still);
    const stab_axis_view later = stab_axis(0);
    EXPECT_EQ(later.ring_pos, frozen.ring_pos);
    EXPECT_EQ(later.position, frozen.position);
    EXPECT_EQ(later.filtered, frozen.filtered);
    EXPECT_EQ(later.offset, frozen.offset);
    EXPECT_EQ(later.pan, 0);
  });
}

// ---- the closed loop: a camera that shakes ----

// Pixels a second per ADC count of the rig's gyro as the gyro algorithm scales a rate: the
// constant K, the frame period, the fixed lens's focal factor and the axis's scale for a cell of
// 100 and the sensitivity of gyro_board().
double px_per_s_per_count() {
  const double K = 2010624, T = 256000 / 30, Z = 500 * 256 / 100;
  const double S = (255 * 256 + 255 * 256) / 2, E = 100.0 * 0x2D000 * S / 100;
  return 30 * (K * T * Z) / (65536 * E);
}

struct Track {
  std::vector<double> shake, offset;
  double rms(bool residual) const {
    double s = 0;
    for (size_t i = 0; i < shake.size(); ++i) {
      const double v = residual ? shake[i] - offset[i] : shake[i];
      s += v * v;
    }
    return std::sqrt(s / static_cast<double>(shake.size()));
  }
};

// Every frame for `frames` frames: the camera's displacement down and how far the stabiliser
// moved the read-out window from the stabilised one.
Track track(int frames, uint16_t stab_y) {
  Track t;
  for (int i = 0; i < frames; ++i) {
    const uint32_t until = ktest::now_ms() + 33;
    while (ktest::now_ms() < until) dly_tsk(1);
    t.shake.push_back(sim::video::scene_shake(sim::sched().now())[1]);
    t.offset.push_back(static_cast<double>(vin_now().ys) - stab_y);
  }
  return t;
}

void shake(const std::string& args) {
  const sim::Scenario::Handler* h = sim::Scenario::handler("shake");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ((*h)(ktest::board(), args), "");
}

// A 4 Hz shake of 1.5 pixels down: with the stabiliser off the window stays and the picture moves
// by the whole shake; on, the window follows the camera and what is left is well below it; a slow
// pan of 40 pixels is followed (the window stays near the stabilised one).
TEST(EisGyro, ShakeCancelledPanFollowed) {
  GyroBoard gb(1);
  Track off, on, pan;
  const std::string log = run_image(
      [&] {
        live_video();
        pipe_state = 5;
        // The tuning's widest low-pass at 30 frames/s: a 4 Hz shake is then all hand-shake.
        img_default_rw()[img_default_at::EIS_SELECT + 7] = 0;
        sim::GyroRig rig(ktest::board().pwc, 1, 3, 512, 1 / px_per_s_per_count());
        rig.start();
        shake("y 1.5 4 1");
        const uint16_t stab_y = img_eis_window().stab[1];
        off = track(45, img_eis_window().zoom[1]);
        ASSERT_EQ(cmd(0xB60008D1, 1), 0);
        track(15, stab_y);  // the filter fills
        on = track(60, stab_y);
        shake("y 40 0.25");
        pan = track(45, stab_y);
        rig.stop();
      },
      60 * sim::NS_PER_S, gyro_start);
  const double shaken = off.rms(false), left = on.rms(true);
  std::printf("shake %.2f px rms, unstabilised %.2f, stabilised %.2f\n", shaken, off.rms(true), left);
  EXPECT_GT(off.rms(true), 0.9 * shaken) << "off: the window stays";
  // What the gyro algorithm leaves of a 4 Hz shake: a frame's lag, whole-pixel steps and the
  // low-pass it subtracts keep it from cancelling all of it.
  EXPECT_LT(left, 0.75 * on.rms(false)) << log;
  double far = 0;
  for (double o : pan.offset) far = std::max(far, std::abs(o));
  EXPECT_GT(std::abs(pan.shake.back() - pan.shake.front()), 20.0);
  EXPECT_LE(far, 4.0) << "a pan is followed, not held against";
}

// This board's gyro information names no stabilisation input: no stabiliser task, and switching
// on through the word or the image API moves no window and sends the DSP nothing of its own.
TEST(EisNone, NoTaskNothingMoves) {
  run_image([] {
    live_video();
    for (ID id = 1; id < 256; ++id) {
      const char* name = get_tsk_name(id);
      EXPECT_FALSE(name && std::string(name) == "Image Stabilizer") << id;
    }
    pipe_state = 5;
    const VinWin before = vin_now();
    const size_t traced = ktest::board().dsp.trace().size();
    EXPECT_EQ(cmd(0xB60008D1, 1), 0);
    EXPECT_EQ(qova_img_eis_switch(1), 0);
    const uint32_t until = ktest::now_ms() + 300;
    while (ktest::now_ms() < until) dly_tsk(10);
    EXPECT_EQ(vin_now(), before);
    const auto& trace = ktest::board().dsp.trace();
    for (size_t i = traced; i < trace.size(); ++i) {
      EXPECT_NE(trace[i].code, 0x200Du) << "MCTF strength";
      EXPECT_EQ(trace[i].name.find("no_delay"), std::string::npos) << trace[i].name;
    }
    const eis_status st = eis_now();
    EXPECT_EQ(st.running, 0);
    EXPECT_EQ(st.gyro, 0);
  });
}

// The motion-vector stabiliser: refused in the sensor's mode 0 (its message, the request kept),
// switched on by the next source that allows it; the DSP's motion vectors of the shaken camera
// reach it every frame (its speeds), and a motion the classifier calls a pan moves no window.
TEST(EisDis, RefusedThenOnVectorsRead) {
  GyroBoard gb(0);
  Track on;
  uint8_t pending = 0;
  int running = -1;
  unsigned moving = 0;
  const std::string log = run_image(
      [&] {
        live_video();
        pipe_state = 5;
        ASSERT_EQ(cmd(0xB60008D1, 1), 0);
        img_eis_get_request(&pending, nullptr);
        ASSERT_EQ(cmd(0xB6000849, 4, 0), 0);  // the sensor's mode 2 at 30 frames/s
        ASSERT_EQ(cmd(0xB6000850, 1, 0), 0);
        for (int i = 0; i < 100 && !eis_now().running; ++i) dly_tsk(10);
        running = eis_now().running;
        if (!running) return;
        const uint16_t stab_y = img_eis_window().stab[1];
        track(20, stab_y);
        shake("y 1.5 4");
        for (int i = 0; i < 60; ++i) {
          on = track(1, stab_y);
          if (eis_now().speed[1]) ++moving;
        }
      },
      60 * sim::NS_PER_S, pan_thresholds);
  EXPECT_NE(log.find("current mode doesn't support DIS!"), std::string::npos) << log;
  EXPECT_EQ(pending, 1);
  ASSERT_EQ(running, 1) << log;
  EXPECT_GT(moving, 10u) << "the shake's motion measured";
  EXPECT_LE(std::abs(on.offset.back()), 2.0);
}

}  // namespace
