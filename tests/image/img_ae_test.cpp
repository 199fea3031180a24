// Auto exposure, the 3A run, image adjustment and the slow shutter: the tables against Python and
// the sensor's shutter times, the closed loop on the board judged on the preview pictures by
// ffmpeg, the hand-over to a pending still capture, the ADJ rows and the frame-rate change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "image/aaa_algo.h"
#include "image/img_aaa.h"
#include "image/img_exposure.h"
#include "image/img_slowshutter.h"
#include "ae_bound.h"
#include "img_rig.h"
#include "sim/scenario.h"
#include "sim/video.h"

namespace {

using namespace img_rig;
using namespace ae_bound;

constexpr uintptr_t FULL_HD_SOURCE = 12;

// ---- tables ----

// Every entry of both ratio tables of every S equals Python's round(1024 * 2 ** (i / S)).
TEST(AeTables, RatioTablesEqualPythonsRounding) {
  const hosttest::Cmd r = hosttest::run(
      "python3 -c 'for s, n in ((16, 96), (32, 96), (64, 192), (128, 768)):\n"
      "  print(s, *[round(1024 * 2 ** (i / s)) for i in range(n + 1)])\n"
      "  print(s, *[round(1024 * 2 ** (-i / s)) for i in range(n + 1)])'");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::istringstream in(r.out);
  for (int line = 0; line < 8; ++line) {
    std::string text;
    ASSERT_TRUE(std::getline(in, text));
    std::istringstream row(text);
    uint32_t s = 0;
    row >> s;
    uint32_t i = 0, want = 0;
    for (; row >> want; ++i)
      ASSERT_EQ(ae_ratio_of(s, line % 2, i), want) << "S " << s << " i " << i;
    EXPECT_EQ(i, ae_ratio_top(s) + 1);
  }
}

// Exposure time x gain of an entry, relative.
double exposure_of(const ae_program_line& l, int i) {
  uint32_t num = 0, den = 1;
  if (ov2710_shutter_to_fraction(static_cast<uint32_t>(l.shutter[i]), &num, &den) != 0) return -1;
  const double gain = std::pow(2.0, (96 - l.agc[i]) / 16.0) * l.dgain[i] / 1024.0;
  return double(num) / den * gain;
}

// Program lines of each key: every shutter of the gain part is a whole number of light periods
// (1/120 s under 60 Hz mains, 1/100 s under 50 Hz, as the sensor's shutter times give them, which
// are exact at the standard rows and rounded between), every index from the table minimum to the
// maximum has an exposure on one line, and along each line the exposure falls by 1/128 EV an
// index wherever the sensor's times are exact.
TEST(AeTables, ProgramLinesAreBandingSafeAndGapless) {
  struct Case {
    uint32_t fps;
    uint8_t flicker;  // 1 = 60 Hz, 2 = 50 Hz
    int key;
  };
  const Case cases[] = {{30, 1, 30}, {25, 2, 25}, {30, 2, 50}, {60, 1, 60}, {60, 2, 100}};
  run_image([&] {
    no_statistics();
    for (const Case& c : cases) {
      ASSERT_EQ(ae_build_tables(c.fps, c.flicker), c.key);
      const ae_limits& L = ae_get_limits();
      const double period = c.flicker == 1 ? 1.0 / 120 : 1.0 / 100;
      EXPECT_GT(L.table_max, L.table_min) << c.key;
      for (int w = 0; w < 2; ++w) {
        const ae_program_line& l = ae_line(w);
        for (int i = 0; i < L.ng; ++i) {
          if (!l.shutter[i]) continue;
          uint32_t num = 0, den = 1;
          ASSERT_EQ(ov2710_shutter_to_fraction(static_cast<uint32_t>(l.shutter[i]), &num, &den), 0);
          const double periods = double(num) / den / period;
          // Within 1 %: the sensor's times of the rows between its standard ones are rounded.
          ASSERT_NEAR(periods, std::round(periods), 0.01 * std::round(periods))
              << "key " << c.key << " line " << w + 1 << " entry " << i << " shutter "
              << l.shutter[i];
          ASSERT_GE(std::round(periods), 1.0);
        }
        for (int i = 1; i < L.ng + L.nt; ++i) {
          if (!l.shutter[i] || !l.shutter[i - 1] || l.shutter[i] >= 1600) continue;
          const double step = exposure_of(l, i - 1) / exposure_of(l, i);
          ASSERT_NEAR(step, std::pow(2.0, 1.0 / 128), 0.002)
              << "key " << c.key << " line " << w + 1 << " entry " << i;
        }
      }
      for (int i = L.table_min; i <= L.table_max; ++i)
        ASSERT_TRUE(ae_line(0).shutter[i] || ae_line(1).shutter[i])
            << "key " << c.key << " index " << i;
    }
  });
}

}  // namespace

namespace {

// ---- the closed loop ----

// The grey patch's YAVG of every picture of the sequence, in one ffmpeg run.
std::vector<double> grey_yavg(const hosttest::TempDir& dir) {
  std::vector<double> v;
  for (const auto& yuv : sequence_avg(dir, GREY_PATCH)) v.push_back(yuv[0]);
  return v;
}

// The first frame from which every later one stays within the band of the final value (YAVG
// above black, 16), and that final value (the mean of the last five frames).
struct Settle {
  int frame;
  double final;
};
Settle settle_of(const std::vector<double>& y, size_t from, size_t to, double band) {
  double f = 0;
  for (size_t i = to - 5; i < to; ++i) f += y[i] / 5;
  int at = static_cast<int>(to - from);
  for (size_t i = to; i-- > from;) {
    if (std::fabs((y[i] - 16) - (f - 16)) > (f - 16) * band + 1) break;
    at = static_cast<int>(i - from);
  }
  return {at, f};
}

// A live-view run: the light changed by `steps` (light factor, frames to take after it); the grey
// patch's YAVG of every frame and the frame at which each change came. `standing`: the scene's
// texture stands, so that the metered picture changes by the light alone.
struct LightRun {
  std::vector<double> y;
  std::vector<size_t> at;
  std::vector<uint32_t> told;
  uint16_t fps_after[8] = {};
  double frame_ms_after[8] = {};  // the sensor model's frame period
};
LightRun run_light(const std::vector<std::pair<std::string, int>>& steps, int w, int h,
                   int daylight_frames = 90, bool standing = false) {
  hosttest::TempDir dir;
  LightRun r;
  size_t total = 0;
  run_image(
      [&] {
        if (standing) scene("still on");
        ASSERT_NO_FATAL_FAILURE(start_ae(w, h));
        Frames f{dir};
        ASSERT_NO_FATAL_FAILURE(f.take(daylight_frames));
        for (size_t k = 0; k < steps.size(); ++k) {
          r.at.push_back(static_cast<size_t>(f.n));
          scene(steps[k].first);
          ASSERT_NO_FATAL_FAILURE(f.take(steps[k].second));
          ov2710_status st{};
          ov2710_get_status(&st);
          if (k < 8) {
            r.fps_after[k] = st.cur_fps;
            r.frame_ms_after[k] = ktest::board().ov2710.frame_time_ns() / 1e6;
          }
        }
        total = static_cast<size_t>(f.n);
        r.told = words;
        scene("still off");
      },
      120 * sim::NS_PER_S, preview_stream);
  r.y = grey_yavg(dir);
  EXPECT_EQ(r.y.size(), total);
  return r;
}

// Light steps from daylight (x1/4 and back x4): each settles within its bound, its final picture
// within twice the wide band of the daylight picture; then x1/16 reversed mid-way (after 8
// frames) back to daylight: the picture comes back without passing its final value. The steps
// of x1/50 and x50 are the tunnel's below. The scene stands: its texture scrolling through the
// whole read-out, which the statistics cover, moves the metered mean by more than the band as
// the exposure follows it, and a step's final picture would be judged at another place of the
// texture than the daylight one.
TEST(AeLoop, LightStepsSettle) {
  struct Case {
    const char* light;
    int steps;  // 1/128-EV steps darker than before
    int frames;
  };
  const Case cases[] = {{"light 0.25", 256, 100}, {"light 1", -256, 100}};
  std::vector<std::pair<std::string, int>> seq;
  for (const Case& c : cases) seq.push_back({c.light, c.frames});
  seq.push_back({"light 0.0625", 8});  // the reversal, mid-way
  seq.push_back({"light 1", 90});
  const LightRun r = run_light(seq, 1280, 720, 90, true);
  ASSERT_EQ(r.at.size(), seq.size());
  const double before = settle_of(r.y, r.at[0] - 30, r.at[0], WIDE).final;
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Settle s = settle_of(r.y, r.at[k], r.at[k + 1], WIDE);
    EXPECT_LE(s.frame, bound_of(cases[k].steps, 0)) << cases[k].light << " case " << k;
    EXPECT_NEAR(s.final - 16, before - 16, (before - 16) * 2 * WIDE) << "case " << k;
  }
  // From the frame at which daylight reaches the panel (the picture above its final value, too
  // bright for the exposure raised in the dark) it comes down and never passes below.
  const size_t rev = r.at[3];
  const Settle back = settle_of(r.y, rev, r.y.size(), WIDE);
  size_t peak = rev;
  while (peak < r.y.size() && r.y[peak] <= back.final) ++peak;
  ASSERT_LT(peak, rev + 10);
  for (size_t i = peak; i < r.y.size(); ++i)
    EXPECT_GE(r.y[i] - 16, (back.final - 16) * (1 - WIDE) - 1) << "frame " << i - rev;
  EXPECT_LE(back.frame, bound_of(-512, 0));
}

// A tunnel in live view (1280 x 720, after five settled seconds of daylight): 1/50 of the light
// ramped over 400 ms, then daylight again. The preview's grey patch comes back in both directions
// within the bound the speed profile gives; in the tunnel the sensor model's frames last 1/15 s,
// the recorder is told the divider, and the sensor speeds up again outside.
TEST(AeLoop, TunnelInAndOut) {
  const LightRun r =
      run_light({{"light 0.02 ramp 400ms", 150}, {"light 1 ramp 400ms", 230}}, 1280, 720, 150);
  ASSERT_EQ(r.at.size(), 2u);
  const double before = settle_of(r.y, r.at[0] - 30, r.at[0], WIDE).final;
  const int steps = static_cast<int>(std::lround(128 * std::log2(50.0)));
  const Settle in = settle_of(r.y, r.at[0], r.at[1], WIDE);
  const Settle out = settle_of(r.y, r.at[1], r.y.size(), WIDE);
  EXPECT_LE(in.frame, bound_of(steps, 12));
  EXPECT_LE(out.frame, bound_of(-steps, 12));
  EXPECT_NEAR(in.final - 16, before - 16, (before - 16) * 0.15) << "the tunnel reads as daylight";
  EXPECT_NEAR(out.final - 16, before - 16, (before - 16) * 0.15);
  EXPECT_EQ(r.fps_after[0], 15);
  EXPECT_EQ(r.fps_after[1], 30);
  EXPECT_NEAR(r.frame_ms_after[0], 1000.0 / 15, 1000.0 / 15 / 100) << "the sensor's frames";
  EXPECT_NEAR(r.frame_ms_after[1], 1000.0 / 30, 1000.0 / 30 / 100);
  EXPECT_GE(std::count(r.told.begin(), r.told.end(), IMG_REC_FRAME_DIVIDER), 2);
}

// The 60 frames a second read-out (the 720p source) at night: the night scene's slow-shutter
// rate decides how far the sensor slows down. 15 takes the line's 1/15 s part (divider 4), 30 its
// 1/30 s part (divider 2), the normal scene and a rate of 60 keep the read-out's own rate. The
// sensor model's frame period follows, and the recorder is told the divider for every pipe.
TEST(AeLoop, ReadOutAt60SlowsAsTheNightSceneAllows) {
  struct Case {
    uint8_t scene, slow_rate;
    uint16_t fps;
    uint32_t divider;  // 0: no change told
  };
  const Case cases[] = {{1, 15, 15, 4}, {1, 30, 30, 2}, {1, 60, 60, 0}, {0, 15, 60, 0}};
  for (const Case& c : cases) {
    uint16_t fps = 0;
    double frame_ms = 0;
    std::vector<std::array<uint32_t, 3>> told;
    uint32_t desc[IMG_SHUTTER_DESC_WORDS] = {};
    run_image(
        [&] {
          // The car recorder's source: the 720p read-out at 60 frames a second.
          ASSERT_EQ(cmd(0xB6000849, 3, 1), 0);
          ASSERT_NO_FATAL_FAILURE(start_ae(640, 360));
          ASSERT_EQ(img_get_shutter_desc(desc), 0) << "the bring-up's descriptor";
          ae_param p{};
          ASSERT_EQ(img_get_ae_param(&p), 0);
          p.slow_shutter = c.scene;
          p.slow_rate = c.slow_rate;
          ASSERT_EQ(img_set_ae_param(&p), 0);
          dly_tsk(1500);
          const size_t before = divider_msgs.size();
          // Darker than the 1/60 s line's whole gain covers.
          scene("light 0.002 ramp 400ms");
          dly_tsk(5000);
          ov2710_status st{};
          ov2710_get_status(&st);
          fps = st.cur_fps;
          frame_ms = ktest::board().ov2710.frame_time_ns() / 1e6;
          told.assign(divider_msgs.begin() + static_cast<long>(before), divider_msgs.end());
        },
        30 * sim::NS_PER_S, preview_stream);
    const std::string name = "scene " + std::to_string(c.scene) + " rate " +
                             std::to_string(c.slow_rate);
    EXPECT_EQ(desc[0], 1u) << name;
    EXPECT_EQ(fps, c.fps) << name;
    EXPECT_NEAR(frame_ms, 1000.0 / c.fps, 1000.0 / c.fps / 100) << name;
    if (c.divider) {
      ASSERT_FALSE(told.empty()) << name;
      EXPECT_EQ(told.back(), (std::array<uint32_t, 3>{0, 1, c.divider})) << name;
    } else {
      EXPECT_TRUE(told.empty()) << name;
    }
  }
}

// The test scans: the whole scan steps the exposure index by one from the table minimum, each
// index held for 10 frames and printed; a partial scan starts (mode - 2) x 128 entries on.
TEST(AeTestScan, StepsOneIndexEveryElevenFrames) {
  struct Case {
    uint8_t mode;
    uint16_t length;
    int32_t first;  // entries after the table minimum
  };
  for (const Case& c : {Case{2, 0, 0}, Case{3, 1, 128}, Case{4, 1, 256}}) {
    std::vector<int32_t> seen;
    int32_t tmin = 0;
    uint32_t frames = 0;
    const std::string log = run_image([&] {
      ASSERT_NO_FATAL_FAILURE(start_ae(320, 180));
      dly_tsk(300);
      tmin = ae_get_limits().table_min;
      ASSERT_EQ(ae_set_test_mode(c.mode, c.length), 0);
      const uint32_t from = img_st.frame_counters[1];
      for (int t = 0; t < 2000; t += 5) {
        if (seen.empty() || seen.back() != ae_current_index()) seen.push_back(ae_current_index());
        dly_tsk(5);
      }
      ASSERT_EQ(ae_set_test_mode(0, 0), 0);
      frames = img_st.frame_counters[1] - from;
    });
    ASSERT_GE(seen.size(), 4u) << int{c.mode};
    // From the first scanned index on: one more each time.
    const auto at = std::find(seen.begin(), seen.end(), tmin + c.first);
    ASSERT_NE(at, seen.end()) << int{c.mode};
    for (auto i = at + 1; i != seen.end(); ++i) EXPECT_EQ(*i, *(i - 1) + 1) << int{c.mode};
    const size_t printed = count_of(log, "-- ae_luma_stat = ");
    EXPECT_EQ(printed, static_cast<size_t>(seen.end() - at)) << int{c.mode};
    // One index every 11 statistics frames (itself and 10 skipped).
    EXPECT_NEAR(static_cast<double>(printed), frames / 11.0, 1.0) << int{c.mode} << " " << frames;
  }
}

}  // namespace

namespace {

// ---- slow shutter ----

// The frame-rate change by base rate: the divider, the change length, the counter at which the
// sensor switches (its frame length seen in the driver), the divider told to the recorder; a
// request during a change is queued and runs after it; the current rate answers 1 silently; an
// unsupported rate is refused with nothing changed; a zoom move refuses and the next asks again.
TEST(SlowShutter, DividerSwitchFrameAndQueue) {
  std::vector<uint8_t> dividers;
  std::vector<uint16_t> lengths;
  std::vector<uint16_t> switched_at;
  std::vector<int> results;
  std::vector<uint32_t> told;
  std::vector<std::array<uint32_t, 3>> told_records;
  std::string log;
  log = run_image([&] {
    no_statistics();
    // Eight frame steps by hand, noting the counter at which the sensor changed its rate.
    const auto run_change = [&] {
      for (uint16_t k = 1; k <= 8; ++k) {
        img_slowshutter_step();
        uint16_t c = 0, sw = 0;
        img_slowshutter_running(&c, &sw);
        ov2710_status st{};
        ov2710_get_status(&st);
        if (st.cur_fps != st.mode_fps && switched_at.size() < lengths.size())
          switched_at.push_back(c);
      }
    };
    // Base 60 (sensor mode 1): 60 to 15.
    ASSERT_EQ(sensor_init(1), 0);
    img_init_slowshutter();
    const size_t before = words.size();
    results.push_back(img_set_slowshutter(1, 15));
    dividers.push_back(img_slowshutter_divider());
    lengths.push_back(img_slowshutter_length());
    run_change();
    told.assign(words.begin() + static_cast<long>(before), words.end());
    told_records.assign(divider_msgs.end() - 1, divider_msgs.end());
    // Base 30 (sensor mode 0): 60 has divider 1 and no error.
    ASSERT_EQ(sensor_init(0), 0);
    img_init_slowshutter();
    results.push_back(img_set_slowshutter(0, 60));
    dividers.push_back(img_slowshutter_divider());
    for (int k = 0; k < 8; ++k) img_slowshutter_step();
    // 30 then 15 within one change: 15 is queued and runs after.
    results.push_back(img_set_slowshutter(0, 30));
    results.push_back(img_set_slowshutter(0, 15));
    for (int k = 0; k < 7; ++k) img_slowshutter_step();
    results.push_back(img_slowshutter_fps());
    results.push_back(img_slowshutter_divider());
    for (int k = 0; k < 8; ++k) img_slowshutter_step();
    // The current rate: 1, nothing printed.
    printk("-- mark --");
    results.push_back(img_set_slowshutter(0, 15));
    // An unsupported rate: refused, nothing changed.
    results.push_back(img_set_slowshutter(0, 20));
    results.push_back(img_slowshutter_fps());
    img_slowshutter_status ss{};
    img_get_slowshutter_status(&ss);
    results.push_back(ss.in_progress);
    // A zoom move refuses; the next request, after it, runs.
    img_dzoom_status_rec().busy = 1;
    results.push_back(img_set_slowshutter(0, 30));
    img_dzoom_status_rec().busy = 0;
    results.push_back(img_set_slowshutter(0, 30));
  });
  EXPECT_EQ(dividers, (std::vector<uint8_t>{4, 1}));
  EXPECT_EQ(lengths, (std::vector<uint16_t>{4}));
  EXPECT_EQ(switched_at, (std::vector<uint16_t>{3}));
  EXPECT_EQ(told, (std::vector<uint32_t>{IMG_REC_FRAME_DIVIDER})) << "at counter 1";
  // To every pipe (pipe 0), with the recorder's two-word record {enable, rate}.
  EXPECT_EQ(told_records, (std::vector<std::array<uint32_t, 3>>{{0, 1, 4}}));
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 1, 15, 2, 1, -1, 15, 0, 1, 0}));
  const std::string after = log.substr(log.find("-- mark --"));
  EXPECT_EQ(count_of(after, "Enering img_set_slowshutter"), 2u) << "20 and the last 30";
  EXPECT_EQ(count_of(after, "Not support the frame rate"), 1u);
  EXPECT_EQ(count_of(after, "Not allow slowshutter in dzoom changing"), 1u);
  EXPECT_EQ(count_of(log, "Keep slowshuttter next frame = 15"), 1u);
}

// The manager's slow-shutter words: 0xB60008B0 asks for a frame rate through the task (the sensor
// runs at it a few frames later), 0xB600088E/0xB600088D keep the 32-bit slow-shutter word, and
// 0xB600085B sets the dark-scene threshold.
TEST(SlowShutter, ManagerWords) {
  uint32_t word = 0;
  uint16_t fps = 0;
  std::vector<int32_t> rc;
  run_image([&] {
    ASSERT_NO_FATAL_FAILURE(start_ae(320, 180));
    // The frame step runs without AE, which would ask for its own rate.
    const aaa_ctrl c{0, 1, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(img_set_aaa_ctrl(&c), 0);
    const uint32_t w = 0x12345678;
    rc.push_back(cmd(0xB600088E, ptr(&w)));
    rc.push_back(cmd(0xB600088D, ptr(&word)));
    rc.push_back(cmd(0xB600085B, 40));
    // Sensor mode 0 reads out at 30 frames a second: ask for 15.
    rc.push_back(cmd(0xB60008B0, 0, 15));
    dly_tsk(600);
    ov2710_status st{};
    ov2710_get_status(&st);
    fps = st.cur_fps;
  });
  EXPECT_EQ(rc, (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(word, 0x12345678u);
  EXPECT_EQ(fps, 15);
}

// ---- still exposures ----

// The ISO number of an AGC index by the installed thresholds 120, 102, ... 14: at or above the
// first 50, exactly on a threshold its own number, between them the line between, beyond the last
// the highest.
TEST(AeStill, IsoFromAgc) {
  struct Case {
    uint16_t agc, iso;
  };
  const Case cases[] = {{130, 50}, {120, 50}, {102, 100}, {96, 138}, {86, 200},
                        {70, 400}, {14, 6400}, {20, 5200}, {10, 6400}};
  run_image([&] {
    for (const Case& c : cases) {
      ae_info e{};
      e.agc_index = c.agc;
      ae_iso_from_agc(&e);
      EXPECT_EQ(e.iso, c.iso) << "agc " << c.agc;
    }
  });
}

// Under 60 Hz and 50 Hz light every still of the gain part takes a banding-safe shutter (1/120 s
// or 1/60 s, 1/100 s or 1/50 s) with the exposure kept in the gain; a fixed ISO takes its
// threshold as the gain and makes it up in the shutter; a bracket of three shots 1 EV apart.
TEST(AeStill, BandingFixedIsoAndBracket) {
  std::vector<std::string> bad;
  std::vector<int> fixed, bracket;
  run_image([&] {
    no_statistics();
    uint16_t p[OV2710_DEFAULT_PARAMS] = {};
    ov2710_get_default_params(p);
    for (const uint8_t rate : {uint8_t{1}, uint8_t{2}}) {
      ae_build_tables(30, rate);
      const uint16_t safe[2] = {rate == 1 ? p[SENSOR_P_T120] : p[SENSOR_P_T100],
                                rate == 1 ? p[SENSOR_P_T60] : p[SENSOR_P_T50]};
      const ae_limits& l = ae_get_limits();
      for (int32_t i = l.table_min; i < l.ng; i += 7) {
        ae_info out[5] = {};
        ASSERT_EQ(ae_still_exposure(IMG_MODE_STILL, i, out), 1);
        const uint16_t s = out[0].shutter_index;
        if (s != safe[0] && s != safe[1] && out[0].agc_index != 1)
          bad.push_back("rate " + std::to_string(rate) + " index " + std::to_string(i) +
                        " shutter " + std::to_string(s));
      }
    }
    // Fixed ISO 400 (setting 4, threshold 70): the gain at the threshold, the shutter 8 steps per
    // AGC step longer or shorter.
    ae_build_tables(30, 1);
    const int32_t i = ae_get_limits().table_min + 300;
    ae_info plain[5] = {}, iso[5] = {};
    ae_still_exposure(IMG_MODE_STILL, i, plain);
    ae_capture_param c{};
    c.fixed_iso = 4;
    ae_set_capture_param(&c);
    ae_still_exposure(IMG_MODE_STILL, i, iso);
    fixed = {iso[0].agc_index, iso[0].iso,
             iso[0].shutter_index - plain[0].shutter_index + (70 - plain[0].agc_index) * 8};
    // A bracket: -1, 0 and +1 EV in 1/32 EV steps.
    c = {};
    c.bracketing = 1;
    ae_set_capture_param(&c);
    const aeb_cfg aeb{3, {-32, 0, 32, 0, 0}};
    ASSERT_EQ(img_set_aeb(&aeb), 0);
    ae_info shots[5] = {};
    bracket.push_back(ae_still_exposure(IMG_MODE_STILL, i, shots));
    for (int k = 0; k < 3; ++k) bracket.push_back(shots[k].agc_index - shots[1].agc_index);
    c = {};
    ae_set_capture_param(&c);
  });
  EXPECT_TRUE(bad.empty()) << bad.size() << " stills off the light periods, first "
                           << (bad.empty() ? "" : bad[0]);
  EXPECT_EQ(fixed, (std::vector<int>{70, 400, 0}));
  EXPECT_EQ(bracket, (std::vector<int>{3, -16, 0, 16}));
}

// ---- the 3A run ----

// The image manager starts with the 3A run in its callback table: slots 0 and 1 are the 3A's own
// initialisation and run before any registration, and the first preview's statistics run them.
TEST(AaaRun, RegisteredAtStartUp) {
  bool init = false, run = false;
  int32_t index_before = 0, index_after = 0;
  run_image([&] {
    init = img_st.aaa_ops.init == &aaa_algo_init;
    run = img_st.aaa_ops.run == &aaa_algo_run;
    start_preview(320, 180);
    ASSERT_EQ(cmd(0xB6000900), 0);  // the preview start, as the recorder's preview window asks
    const aaa_tile_cfg grid = img_st.aeawb_tile;
    ASSERT_EQ(img_set_aeawb_tile(IMG_MODE_ANY, &grid), 0);
    ASSERT_EQ(img_enable_aaa_stat(1), 0);
    ASSERT_EQ(cmd(0xB6000850, IMG_MODE_VIDEO, 0), 0);
    dly_tsk(500);
    index_before = ae_current_index();
    scene("light 0.1");
    dly_tsk(1500);
    index_after = ae_current_index();
  });
  EXPECT_TRUE(init);
  EXPECT_TRUE(run);
  EXPECT_LT(index_after, index_before) << "the registered AE followed the darker scene";
}

// A still requested from video while AE is not ready: no apply flag, the count printed grows from
// 1; the first frame with AE and AWB ready hands the capture exposures over, once.
TEST(AaaRun, CaptureWaitsForAeAndHandsOverOnce) {
  std::vector<uint8_t> apply;
  std::vector<uint16_t> handed;
  const std::string log = run_image([&] {
    no_statistics();
    ASSERT_EQ(cmd(0xB6000849, FULL_HD_SOURCE, 0), 0);
    img_st.ctrl = aaa_ctrl{1, 1, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(aaa_algo_init(0), 0);
    img_st.mode = IMG_MODE_VIDEO;
    img_st.mode_request = IMG_MODE_VIDEO;
    aaa_result r{};
    aaa_algo_run(&img_st, &r);  // the first run restarts the exposure
    img_st.mode_request = IMG_MODE_STILL;
    for (int k = 0; k < 3; ++k) {
      r = aaa_result{};
      aaa_algo_run(&img_st, &r);
      apply.push_back(r.apply);
      if (r.apply) {
        handed.push_back(r.capture_ae[0].shutter_index);
        img_st.mode = IMG_MODE_STILL;  // the commit of the frame step
      }
    }
  });
  EXPECT_EQ(apply, (std::vector<uint8_t>{0, 1, 0}));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_NE(handed[0], 0u);
  EXPECT_EQ(count_of(log, " ---- still_ae_awb_run :   1----"), 1u);
  EXPECT_EQ(count_of(log, "still_ae_awb_run"), 1u);
  EXPECT_GE(count_of(log, " ---- still_ae_awb_finished----"), 1u);
}

// ---- image adjustment ----

adj_table three_rows() {
  adj_table t{};
  t.agc_rows = 3;
  t.agc[0].cfa_level = 100;
  t.agc[1].cfa_level = 200;
  t.agc[2].cfa_level = 600;
  t.agc[0].black_level = -10;
  t.agc[1].black_level = 10;
  t.agc[2].black_level = 30;
  t.agc[3].cfa_level = 9999;  // not in use: never read
  t.agc[0].resamp1 = 7;
  t.agc[1].resamp1 = 9;
  t.ev_rows = 2;
  t.ev[0].ae_target = 100;
  t.ev[1].ae_target = 200;
  for (int k = 0; k < 5; ++k) t.color[k].key = static_cast<uint16_t>(512 * (k + 1));
  for (int k = 0; k < 9; ++k) {
    t.color[0].m[k] = 100;
    t.color[1].m[k] = 200;
    t.color[2].m[k] = 400;
    t.color[3].m[k] = 0;
    t.color[4].m[k] = 1000;
  }
  return t;
}

// Rows: on a row boundary the row itself, between rows the weighted mean (truncated, signed for
// the black level), beyond the last row in use the last row; the resampler bytes are never mixed.
TEST(Adj, RowInterpolation) {
  const adj_table t = three_rows();
  struct Case {
    uint32_t index;
    uint16_t level;
    int16_t black;
    uint8_t resamp;
  };
  const Case cases[] = {{0, 100, -10, 7},   {1024, 200, 10, 9}, {512, 150, 0, 7},
                        {256, 125, -5, 7},  {1536, 400, 20, 9}, {2048, 600, 30, 0},
                        {50000, 600, 30, 0}};
  for (const Case& c : cases) {
    const adj_agc_row r = adj_interp_agc(t, c.index);
    // The row is packed: its fields are compared as values, not bound by reference.
    EXPECT_EQ(+r.cfa_level, c.level) << c.index;
    EXPECT_EQ(+r.black_level, c.black) << c.index;
    EXPECT_EQ(+r.resamp1, c.resamp) << c.index;
  }
  EXPECT_EQ(+adj_interp_ev(t, 512).ae_target, 150);
  EXPECT_EQ(+adj_interp_ev(t, 9000).ae_target, 200);
}

// The colour control: matrices by the R ratio between the colour points, saturation toward the
// saturation-0 and -255 points; a zero gain prints its line and keeps the matrix.
TEST(Adj, ColourControl) {
  const adj_table t = three_rows();
  std::vector<int16_t> got;
  int zero = 0;
  const std::string log = run_image([&] {
    no_statistics();
    rgb2rgb_matrix m{};
    for (uint16_t r : {256, 512, 768, 1024, 1280, 1536, 4096}) {
      EXPECT_EQ(adj_color_control(128, r, 1024, 1024, t, &m, nullptr), 0);
      got.push_back(m.m[0]);
    }
    EXPECT_EQ(adj_color_control(64, 1024, 1024, 1024, t, &m, nullptr), 0);
    got.push_back(m.m[4]);
    EXPECT_EQ(adj_color_control(255, 1024, 1024, 1024, t, &m, nullptr), 0);
    got.push_back(m.m[4]);
    m.m[0] = 77;
    zero = adj_color_control(128, 1024, 0, 1024, t, &m, nullptr);
    got.push_back(m.m[0]);
  });
  EXPECT_EQ(got, (std::vector<int16_t>{100, 100, 150, 200, 300, 400, 400, 100, 1000, 77}));
  EXPECT_EQ(zero, -1);
  EXPECT_EQ(count_of(log, "------ color control error!!-------"), 1u);
}

// Auto knee and gamma: the histogram's sum between the two bins against the four thresholds
// (low..mid between t0 and t1, mid..high between t2 and t3, the row's mid value elsewhere, the
// bins taken in either order).
TEST(Adj, AutoValueFromTheHistogram) {
  struct Case {
    uint16_t sum;
    int32_t value;
  };
  const adj_auto_cfg cfg{8, 15, {1000, 2000, 3000, 4000}};
  const Case cases[] = {{999, 128},  {1000, 40},  {1500, 84},  {1999, 127}, {2000, 128},
                        {3000, 128}, {3500, 164}, {4000, 200}, {4001, 128}, {0, 128}};
  for (const Case& c : cases) {
    uint16_t hist[256] = {};
    hist[8] = static_cast<uint16_t>(c.sum / 2);
    hist[15] = static_cast<uint16_t>(c.sum - c.sum / 2);
    hist[7] = hist[16] = 999;  // outside the bins
    EXPECT_EQ(adj_auto_target(hist, cfg, 40, 128, 200), c.value) << c.sum;
    const adj_auto_cfg reversed{15, 8, {1000, 2000, 3000, 4000}};
    EXPECT_EQ(adj_auto_target(hist, reversed, 40, 128, 200), c.value) << c.sum;
  }
}

// The smoothing of knee and gamma ratio: steps by the distance to the target, a dead band of 6
// while moving and 12 once settled, a single upward knee step leaving the band as it was, the
// value kept within 0..255.
TEST(Adj, AutoValueSmoothing) {
  struct Case {
    int32_t value, target;
    uint8_t moving;
    bool knee;
    int32_t out;
    uint8_t moving_out;
  };
  const Case cases[] = {
      {200, 40, 0, false, 194, 1}, {200, 90, 0, false, 197, 1}, {200, 140, 0, false, 198, 1},
      {200, 180, 0, false, 199, 1}, {200, 190, 0, false, 200, 0}, {200, 190, 1, false, 199, 1},
      {200, 194, 1, false, 200, 0}, {0, 130, 0, false, 8, 1},     {0, 90, 0, false, 4, 1},
      {0, 50, 0, false, 2, 1},      {0, 20, 0, false, 1, 1},      {0, 20, 0, true, 1, 0},
      {0, 10, 1, true, 1, 1},       {0, 10, 0, false, 0, 0},      {3, 0, 0, false, 3, 0},
      {252, 255, 1, false, 252, 0}, {250, 255, 0, false, 250, 0}, {253, 400, 0, false, 255, 1},
      {3, -200, 0, false, 0, 1},
  };
  for (const Case& c : cases) {
    uint8_t moving = c.moving;
    EXPECT_EQ(adj_auto_smooth(c.value, c.target, &moving, c.knee), c.out)
        << c.value << " to " << c.target << (c.knee ? " knee" : "");
    EXPECT_EQ(moving, c.moving_out) << c.value << " to " << c.target << (c.knee ? " knee" : "");
  }
}

// The video step with auto knee on: an empty histogram (the sum 0 at t0) asks for the row's low
// knee, which the knee reaches in smoothed steps; the gamma ratio stays the row's; the "knee" word
// forces 128.
TEST(Adj, AutoKneeInTheVideoStep) {
  std::vector<int32_t> knees;
  int32_t forced = 0, ratio = 0;
  run_image([&] {
    no_statistics();
    adj_table& t = *reinterpret_cast<adj_table*>(img_adj_rw(0));
    img_param_table& p = img_param_rw();
    const adj_table kept_table = t;
    uint8_t kept_params[sizeof p.adj_params];
    std::memcpy(kept_params, p.adj_params, sizeof kept_params);
    for (adj_ev_row& e : t.ev) {
      e.knee[0] = 20;
      e.knee[1] = 128;
      e.gamma_ratio[1] = 128;
    }
    adj_params ap{};
    ap.mode = ADJ_AUTO_KNEE;
    ap.knee = {0, 255, {0, 100, 200, 300}};
    std::memcpy(p.adj_params, &ap, sizeof ap);
    for (int k = 0; k < 100; ++k) {
      adj_video_set_ev(0x1C00, 0);
      knees.push_back(adj_knee());
    }
    ratio = adj_gamma_ratio();
    adj_debug_command("knee");
    adj_video_set_ev(0x1C00, 0);
    forced = adj_knee();
    adj_debug_command("knee");
    t = kept_table;
    std::memcpy(p.adj_params, kept_params, sizeof kept_params);
  });
  ASSERT_EQ(knees.size(), 100u);
  EXPECT_EQ(knees[0], 125);  // 108 above: -3
  EXPECT_TRUE(std::is_sorted(knees.rbegin(), knees.rend()));
  EXPECT_LE(knees.back(), 20 + 12);
  EXPECT_GE(knees.back(), 20);
  EXPECT_EQ(ratio, 128);
  EXPECT_EQ(forced, 128);
}

// The still steps: the still table at the AGC index gives the still black level and settings
// (the resampler bytes not mixed), and the still matrix from the still colour points with the
// still saturation target.
TEST(Adj, StillStepsSendTheStillTable) {
  int16_t black[4] = {};
  uint16_t level = 0;
  uint8_t resamp = 0;
  rgb2rgb_matrix still{};
  run_image([&] {
    no_statistics();
    const adj_table t = three_rows();
    adj_table kept;
    std::memcpy(&kept, img_adj_rw(1), sizeof kept);
    std::memcpy(img_adj_rw(1), &t, sizeof t);
    adj_still_set_filters(512);
    std::memcpy(black, img_st.black_level, sizeof black);
    level = adj_still_row().cfa_level;
    resamp = adj_still_row().resamp1;
    adj_still_set_color(768, 1024);  // between the low and middle points
    still = img_st.rgb2rgb[IMG_COPY_STILL];
    std::memcpy(img_adj_rw(1), &kept, sizeof kept);
  });
  EXPECT_EQ(black[0], 0);
  EXPECT_EQ(black[3], 0);
  EXPECT_EQ(level, 150);
  EXPECT_EQ(resamp, 7);
  EXPECT_EQ(still.m[0], 150);
  EXPECT_EQ(still.m[8], 150);
}

}  // namespace
