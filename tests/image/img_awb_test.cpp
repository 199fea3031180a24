// Auto white balance and anti-flicker: the white zones and presets as tables, the step's
// fallbacks driven with hand-made statistics, the flicker filters against scipy, and the closed
// loops on the board (the scene's light colour and mains flicker) judged on the preview pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arch/le.h"
#include "host.h"
#include "image/aaa_algo.h"
#include "image/img_slowshutter.h"
#include "image/img_tables.h"
#include "img_rig.h"
#include "sim/illuminant.h"

namespace {

using namespace img_rig;

// ---- white zones and presets ----

awb_zone box(int8_t w, uint16_t r0, uint16_t r1, uint16_t b0, uint16_t b1) {
  return {w, 0, r0, r1, b0, b1, {{0, -32768}, {0, 32767}, {0, -32768}, {0, 32767}}};
}

// A tile goes to the zone it lies in (inside the box and on the right side of the four lines);
// the largest weight wins, the first on ties; a negative-weight zone drops the tile even inside a
// positive one; weight 0 is unused.
TEST(AwbZones, TileToZone) {
  awb_zone z[AWB_ZONES]{};
  z[0] = box(1, 100, 500, 100, 500);
  z[1] = box(3, 300, 700, 300, 700);
  z[2] = box(3, 300, 700, 300, 700);  // same weight as zone 2: the first wins
  z[3] = box(-2, 450, 480, 450, 480);
  z[4] = box(2, 800, 1000, 800, 1000);
  z[4].line[0] = {1024, 0};         // b >= r
  z[4].line[1] = {1024, 50};        // b <= r + 50
  z[5] = box(0, 0, 2000, 0, 2000);  // unused
  struct Case {
    uint16_t r, b;
    int zone;
  };
  const Case cases[] = {
      {200, 200, 1},    // in zone 1 only
      {400, 400, 2},    // zones 1, 2 and 3: weight 3 beats 1, zone 2 before 3
      {460, 460, -1},   // also inside the negative zone 4: dropped
      {650, 650, 2},    // zones 2 and 3
      {900, 920, 5},    // between the lines of zone 5
      {900, 880, 0},    // under line 1 of zone 5
      {900, 960, 0},    // over line 2
      {1500, 1500, 0},  // only in the unused zone
      {100, 100, 1},    // the box's edges belong to it
      {99, 100, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(awb_tile_zone(z, 0, AWB_ZONES, c.r, c.b), c.zone) << c.r << "," << c.b;
  // Only the zones of the set count.
  EXPECT_EQ(awb_tile_zone(z, 0, 1, 400, 400), 1);
  EXPECT_EQ(awb_tile_zone(z, 2, 2, 460, 460), -1);
  EXPECT_EQ(awb_tile_zone(z, 4, 1, 400, 400), 0);
}

// The blends of presets 1 and 2, the flash point of 4 and 5 and the two spreads.
TEST(AwbZones, DerivedPresetsAndSpreads) {
  wb_gain p[AWB_PRESETS]{};
  p[0] = {1000, 1024, 1000};
  p[1] = {500, 1024, 4000};
  p[2] = {700, 1024, 1900};
  p[3] = {900, 1024, 1100};
  p[4] = {950, 1024, 1050};
  const awb_derived d = awb_derive(p);
  EXPECT_EQ(d.warm.r, (3 * 500 + 2 * 1000) / 5);
  EXPECT_EQ(d.warm.b, (3 * 4000 + 2 * 1000) / 5);
  EXPECT_EQ(d.cool.r, (3 * 1000 + 2 * 500) / 5);
  EXPECT_EQ(d.cool.b, (3 * 1000 + 2 * 4000) / 5);
  EXPECT_EQ(d.flash.r, 925);
  EXPECT_EQ(d.flash.b, 1075);
  EXPECT_EQ(d.spread_big, (300 + 900) * 2 / 3);
  EXPECT_EQ(d.spread_small, (500 + 3000) * 2 / 3);
}

// ---- the AWB step on hand-made statistics ----

void fill_tiles(uint16_t r, uint16_t g, uint16_t b, uint16_t luma) {
  aaa_tile_means& m = img_st.means;
  m.count = AAA_AEAWB_TILES;
  for (uint32_t i = 0; i < AAA_AEAWB_TILES; ++i) {
    m.r[i] = r;
    m.g[i] = g;
    m.b[i] = b;
    m.luma[i] = luma;
    m.valid[i] = 100;
  }
}

struct Step {
  awb_algo_io io{};
  void run() {
    io.gains_changed = 0;
    awb_algo_run(&io);
  }
};

// The calibration record (this unit's gains and the reference unit's at the low and the high
// colour temperature): a reference wanting a quarter more red at the low one and as much blue at
// both scales the settled gains by the mean of the two colour temperatures' ratios.
TEST(AwbRun, CalibrationRecordScalesTheGains) {
  uint16_t plain[3] = {}, calibrated[3] = {};
  run_image([&] {
    no_statistics();
    uint8_t* d = img_default_rw();
    d[0x054A] = 2;
    d[0x054C] = 0;
    d[0x054E] = 0;
    ASSERT_EQ(awb_algo_init(), 0);
    Step s;
    s.io.cur[0] = s.io.cur[1] = s.io.cur[2] = 1024;
    fill_tiles(480, 300, 130, 300);
    for (int k = 0; k < 80; ++k) s.run();
    std::memcpy(plain, s.io.cur, sizeof plain);
    const uint16_t rec[12] = {800, 1024, 1000, 1024, 1024, 1024,
                              1000, 1024, 1000, 1024, 1024, 1024};
    std::memcpy(img_st.awb_params, rec, sizeof rec);
    for (int k = 0; k < 200; ++k) s.run();
    std::memcpy(calibrated, s.io.cur, sizeof calibrated);
    for (uint16_t& v : img_st.awb_params) v = 1024;
  });
  // Red: (1000 / 800 + 1) / 2 = 1.125; blue: 1.
  EXPECT_NEAR(calibrated[0], plain[0] * 1152 / 1024, 4);
  EXPECT_NEAR(calibrated[2], plain[2], 4);
}

// Grey tiles lit warm: the gains go to the tiles' ratios. Then every tile dark (luma class 0):
// the gains stay for 59 frames, on the 60th they move to the preset. A calibration reading of 0
// prints its line and counts as unity. WB mode 5 gives no output.
TEST(AwbRun, DarkTilesThenPresetCalibrationAndUnknownMode) {
  std::vector<int> changed;
  uint16_t warm[3] = {}, before_preset[3] = {}, after_preset[3] = {}, mode5[3] = {};
  int mode5_changed = -1;
  std::string log = run_image([&] {
    no_statistics();
    uint8_t* d = img_default_rw();
    d[0x054A] = 2;  // white check
    d[0x054C] = 0;  // an estimate every frame
    d[0x054E] = 0;  // no manual preset: the fallback is preset 1
    put_le16(d + 0x07C2, 700);
    put_le16(d + 0x07C6, 1500);
    ASSERT_EQ(awb_algo_init(), 0);
    Step s;
    s.io.cur[0] = s.io.cur[1] = s.io.cur[2] = 1024;
    // 3500 K-ish grey: R ratio 1024 * 300 / 480, B ratio 1024 * 300 / 130.
    fill_tiles(480, 300, 130, 300);
    for (int k = 0; k < 80; ++k) s.run();
    std::memcpy(warm, s.io.cur, sizeof warm);
    fill_tiles(480, 300, 130, 8);  // luma class 0
    for (int k = 0; k < 59; ++k) {
      s.run();
      changed.push_back(s.io.gains_changed);
    }
    std::memcpy(before_preset, s.io.cur, sizeof before_preset);
    for (int k = 0; k < 300; ++k) s.run();
    std::memcpy(after_preset, s.io.cur, sizeof after_preset);
    // A zero calibration reading.
    img_st.awb_params[5] = 0;
    fill_tiles(480, 300, 130, 300);
    s.run();
    img_st.awb_params[5] = 1024;
    // Mode 5.
    d[0x054A] = 5;
    s.io.cur[0] = 1111;
    s.run();
    mode5_changed = s.io.gains_changed;
    std::memcpy(mode5, s.io.cur, sizeof mode5);
  });
  EXPECT_NEAR(warm[0], 1024 * 300 / 480, 3);
  EXPECT_NEAR(warm[2], 1024 * 300 / 130, 3);
  EXPECT_EQ(std::count(changed.begin(), changed.end(), 1), 0) << "no change while dark";
  EXPECT_EQ(before_preset[0], warm[0]);
  EXPECT_EQ(before_preset[2], warm[2]);
  EXPECT_NEAR(after_preset[0], 700, 3);
  EXPECT_NEAR(after_preset[2], 1500, 3);
  EXPECT_NE(log.find("----*****---- WB calibration value error ----*****----"), std::string::npos);
  EXPECT_EQ(mode5_changed, 0);
  EXPECT_EQ(mode5[0], 1111);
}

// A capture judged by the faces: with face white balance on and every tile valid, the mean ratios
// of the tiles under the faces, scaled by the skin-tone factors, replace the white check's
// estimate in the capture gains; off, or with one tile invalid, the white check's estimate stays.
TEST(AwbRun, FaceWhiteBalanceForACapture) {
  struct Case {
    uint8_t enable;
    bool invalid_tile;
    uint16_t r, b;  // the capture gains
  };
  const Case cases[] = {{1, false, 768, 1536}, {0, false, 1024, 1024}, {1, true, 1024, 1024}};
  for (const Case& c : cases) {
    awb_algo_io io{};
    run_image([&] {
      no_statistics();
      uint8_t* d = img_default_rw();
      d[0x054A] = 2;  // white check
      d[0x054C] = 0;
      ASSERT_EQ(awb_algo_init(), 0);
      fill_tiles(300, 300, 300, 300);  // grey in daylight
      // A face of 2 x 2 tiles at columns 4, 5 of rows 2, 3: R ratio 512, B ratio 1536.
      aaa_tile_means& m = img_st.means;
      for (uint32_t i : {28u, 29u, 40u, 41u}) {
        m.r[i] = 600;
        m.b[i] = 200;
      }
      if (c.invalid_tile) m.valid[95] = 0;
      img_face_wb& f = img_st.face_wb;
      f = {};
      f.enable = c.enable;
      f.count = 1;
      f.face[0] = {4, 2, 2, 2};
      f.skin[0] = 1536;
      f.skin[1] = 1024;
      io.cur[0] = io.cur[1] = io.cur[2] = 1024;
      for (int k = 0; k < 5; ++k) awb_algo_run(&io);
      img_st.mode_request = IMG_MODE_STILL;
      awb_algo_run(&io);
      img_st.mode_request = IMG_MODE_VIDEO;
      img_st.face_wb = {};
    });
    EXPECT_EQ(io.awb_ready, 1) << +c.enable << c.invalid_tile;
    EXPECT_NEAR(io.cap[0], c.r, 2) << +c.enable << c.invalid_tile;
    EXPECT_EQ(io.cap[1], 1024);
    EXPECT_NEAR(io.cap[2], c.b, 2) << +c.enable << c.invalid_tile;
  }
}

// ---- flicker filters ----

// The detector's filters of each frame-rate class on a recorded sequence of row means (as the
// detector takes them, on the 14-bit scale) equal scipy's lfilter with the same coefficients
// (started from the detector's state: four inputs and zero outputs); each class's band-pass peaks
// where its light beats with the frame rate.
TEST(FlickerFilters, EqualLfilterAndPeakOnTheBeat) {
  hosttest::TempDir dir;
  struct Class {
    int sensor_mode;  // 0: 30 fps, 1: 60 fps
    bool slow15;
    int cls;
  };
  const Class classes[] = {{0, true, 0}, {0, false, 1}, {1, false, 2}};
  constexpr int WARM = 10, FRAMES = 36;
  std::ostringstream rec;
  rec.precision(17);
  run_image([&] {
    no_statistics();
    for (const Class& c : classes) {
      ASSERT_EQ(sensor_init(static_cast<uint32_t>(c.sensor_mode)), 0);
      if (c.slow15) {
        img_init_slowshutter();
        ASSERT_EQ(img_set_slowshutter(0, 15), 0);
        for (int k = 0; k < 8; ++k) img_slowshutter_step();
      }
      aaa_flicker_detect(0, 1);
      aaa_enable_flicker_detect(1);
      ov2710_status st{};
      ov2710_get_status(&st);
      EXPECT_EQ(flicker_class_of(st.cur_fps), c.cls) << st.cur_fps << " fps";
      rec << "class " << c.cls << "\n";
      for (int n = 0; n < WARM + FRAMES; ++n) {
        aaa_tile_means& m = img_st.means;
        for (int r = 0; r < 8; ++r) {
          const double v =
              300 + 40 * std::sin(0.9 * n + r) + 15 * std::sin(2.3 * n) + ((n * 7 + r * 3) % 5);
          for (int col = 0; col < 12; ++col) m.luma[r * 12 + col] = static_cast<uint16_t>(v);
        }
        aaa_flicker_detect(1, 0);
        if (n < WARM) continue;
        for (int r = 0; r < 8; ++r) {
          double y[2];
          flicker_outputs(r, y);
          rec << r << " " << aaa_tile_luma14(img_st.means, static_cast<uint32_t>(r * 12)) << " "
              << y[0] << " " << y[1] << "\n";
        }
      }
      aaa_enable_flicker_detect(0);
    }
  });
  {
    std::ofstream f(dir / "rec.txt");
    f.precision(17);
    f << rec.str();
  }
  std::ostringstream py;
  py << "import sys\nfrom scipy import signal\nC = {";
  for (int c = 0; c < 3; ++c) {
    py << c << ": [";
    for (int w = 0; w < 2; ++w) {
      const flicker_coefs& f = flicker_filter(c, w);
      py.precision(17);
      py << "([" << f.a[0] << "," << f.a[1] << "," << f.a[2] << "," << f.a[3] << "," << f.a[4]
         << "], " << f.k << "),";
    }
    py << "], ";
  }
  py << "}\n"
        "rows = {}\nworst = 0\n"
        "def check(cls, rows):\n"
        "  global worst\n"
        "  for r, seq in rows.items():\n"
        "    x = [s[0] for s in seq]\n"
        "    for w in (0, 1):\n"
        "      a, k = C[cls][w]\n"
        "      b = [k / a[0], 0, -2 * k / a[0], 0, k / a[0]]\n"
        "      a = [v / a[0] for v in a]  # lfiltic takes the filter normalised\n"
        "      zi = signal.lfiltic(b, a, [0, 0, 0, 0], [x[3], x[2], x[1], x[0]])\n"
        "      y = signal.lfilter(b, a, x[4:], zi=zi)[0]\n"
        "      for i, v in enumerate(y):\n"
        "        d = abs(v - seq[i + 4][1 + w])\n"
        "        worst = max(worst, d / max(1.0, abs(v)))\n"
        "  print('class', cls, 'so far', worst)\n"
        "cls = None\n"
        "for line in open(sys.argv[1]):\n"
        "  p = line.split()\n"
        "  if p[0] == 'class':\n"
        "    if cls is not None: check(cls, rows)\n"
        "    cls, rows = int(p[1]), {}\n"
        "  else:\n"
        "    rows.setdefault(int(p[0]), []).append((float(p[1]), float(p[2]), float(p[3])))\n"
        "check(cls, rows)\n"
        "print('worst', worst)\n";
  {
    std::ofstream f(dir / "check.py");
    f << py.str();
  }
  const hosttest::Cmd r =
      hosttest::run(hosttest::pillow_python() + " " + (dir / "check.py") + " " + (dir / "rec.txt"));
  ASSERT_EQ(r.rc, 0) << r.out;
  const double worst = std::stod(r.out.substr(r.out.find("worst") + 6));
  EXPECT_LT(worst, 1e-9) << r.out;
  // The gain of a filter at f Hz at a frame rate, and where it peaks.
  const auto gain = [](const flicker_coefs& c, double f, double fps) {
    const double w = 2 * M_PI * f / fps;
    std::complex<double> num = 0, den = 0;
    const double b[5] = {c.k, 0, -2 * c.k, 0, c.k};
    for (int i = 0; i < 5; ++i) {
      num += b[i] * std::polar(1.0, -w * i);
      den += c.a[i] * std::polar(1.0, -w * i);
    }
    return std::abs(num / den);
  };
  const auto peak = [&](const flicker_coefs& c, double fps) {
    double best = 0, at = 0;
    for (double f = 0.01; f < fps / 2; f += 0.01)
      if (gain(c, f, fps) > best) best = gain(c, f, fps), at = f;
    return std::pair<double, double>{at, best};
  };
  const auto p50 = peak(flicker_filter(1, 1), 30);  // 100 Hz light at 30 fps beats at 10 Hz
  EXPECT_NEAR(p50.first, 10, 0.1);
  EXPECT_NEAR(p50.second, 1, 0.01);
  const auto p60 = peak(flicker_filter(1, 0), 25);  // 120 Hz light at 25 fps beats at 5 Hz
  EXPECT_NEAR(p60.first, 5, 0.1);
  EXPECT_NEAR(p60.second, 1, 0.01);
  // Slowed to 15 fps in the dark, 100 Hz light beats at 5 Hz; 120 Hz light does not beat.
  const auto slow50 = peak(flicker_filter(0, 1), 15);
  EXPECT_NEAR(slow50.first, 5, 0.2);
  EXPECT_NEAR(slow50.second, 1, 0.01);
  EXPECT_LT(gain(flicker_filter(0, 0), 5, 15), 0.8);
}

// ---- flicker votes and control ----

// Rows whose means beat at 10 Hz (100 Hz light at 30 fps) vote 50 Hz; the others 60 Hz; equal
// votes decide 60 Hz. The decision comes after 10 warm-up frames and two windows of 20. A dim
// row (a tunnel's: a 10-bit mean of 60) beating by 3 % of its mean is found as well.
TEST(FlickerVotes, RowsDecideAndTiesGo60) {
  struct Case {
    int beating_rows;
    double mean, beat;  // 10-bit tile lumas
    uint8_t rate;
  };
  const Case cases[] = {
      {8, 300, 30, 50}, {5, 300, 30, 50}, {4, 300, 30, 60}, {0, 300, 30, 60}, {8, 60, 2, 50}};
  std::vector<uint8_t> rates;
  std::vector<int> frames_to_decide;
  run_image([&] {
    no_statistics();
    for (const Case& c : cases) {
      aaa_flicker_detect(0, 1);
      aaa_enable_flicker_detect(1);
      int n = 0;
      for (flicker_status st{1, 1, 0, 0}; st.running && n < 100; ++n) {
        for (int r = 0; r < 8; ++r) {
          const double beat = r < c.beating_rows ? c.beat * std::cos(2 * M_PI * n / 3.0 + r) : 0;
          for (int col = 0; col < 12; ++col)
            img_st.means.luma[r * 12 + col] = static_cast<uint16_t>(c.mean + beat);
        }
        aaa_flicker_detect(1, 0);
        aaa_get_flicker_status(&st);
      }
      rates.push_back(aaa_get_flicker_rate());
      frames_to_decide.push_back(n);
      aaa_enable_flicker_detect(0);
    }
  });
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rates[i], cases[i].rate)
        << cases[i].beating_rows << " rows beating about " << cases[i].mean;
    EXPECT_EQ(frames_to_decide[i], 10 + 41) << "warm-up and two windows";
  }
}

// Detection that does not finish within 10 s of frames ends in its error line with the rate and
// the tables unchanged; disabling clears the rate and the histories.
TEST(FlickerVotes, NoDecisionInTimeIsAnError) {
  uint8_t last = 0, key_before = 0, key_after = 0, rate_after = 0xFF;
  std::string log = run_image([&] {
    no_statistics();
    aaa_flicker_detect(0, 1);
    key_before = ae_frame_key();
    // Enabled and running, but the detector never steps.
    aaa_enable_flicker_detect(1);
    aaa_flicker_count_clear();
    uint8_t state = 11;
    for (int k = 0; k < 30 * 10 + 1; ++k) state = ae_flicker_control(state);
    last = state;
    key_after = ae_frame_key();
    rate_after = aaa_get_flicker_rate();
  });
  EXPECT_EQ(last, 20);
  EXPECT_NE(log.find("-----------Anti flicker detection error!-----------"), std::string::npos);
  EXPECT_EQ(log.find("-----------Anti flicker : "), std::string::npos);
  EXPECT_EQ(key_after, key_before);
  EXPECT_EQ(rate_after, 0);
}

}  // namespace
