// Auto focus and the lens focus calibration on the rig's motor lens: the engine chosen by lens id,
// the adaptive threshold and step, the single search ending at the optics' in-focus position for
// a table of subject distances and zoom positions, the continuous search following the subject,
// and the focus curves of the calibration against the optics' truth.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "image/af.h"
#include "image/cal.h"
#include "image/lens_cal.h"
#include "img_rig.h"
#include "motor_lens.h"
#include "sim/optics.h"

using namespace img_rig;

namespace {

// Frames of virtual time, a frame period each.
void frames(int n) {
  for (int k = 0; k < n; ++k) dly_tsk(33);
}

void wait_lens_idle() {
  for (int t = 0; t < 20000; t += 10) {
    if (motor_lens::moves() == 0) return;
    lens_focus_status f{};
    lens_zoom_status z{};
    lens_get_focus_status(&f);
    lens_get_zoom_status(&z);
    if (!f.status && !z.status) return;
    dly_tsk(10);
  }
}

// The rig's lens fitted, the board's picture standing still (a deterministic focus value), the
// AF statistics on.
void fit(const motor_lens::Config& c, double metres) {
  motor_lens::fit(c);
  img_st.lens_id = c.lens_id;
  sim::video::set_subject_distance(metres);
  scene("still on");
  // After the 3A frame step's first switch (which follows the 3A control's AF enable).
  dly_tsk(100);
  aaa_tile_cfg t{};
  ASSERT_EQ(img_get_af_tile(IMG_MODE_VIDEO, &t), 0);
  ASSERT_EQ(img_set_af_tile(IMG_MODE_ANY, &t), 0);
  ASSERT_EQ(img_enable_aaa_stat(1), 0);
  dly_tsk(100);
}

// The board as the other cases of the program expect it: the fixed lens, a moving scene.
struct Unfit {
  ~Unfit() {
    motor_lens::remove();
    sim::video::set_subject_distance(20);
    scene("still off");
  }
};

}  // namespace

TEST(AfSelect, EngineByLensIdAndThresholdEnds) {
  struct {
    uint8_t id;
    af_engine e;
  } const ids[] = {{4, AF_ENGINE_NONE},  {5, AF_ENGINE_LO},    {63, AF_ENGINE_LO},
                   {64, AF_ENGINE_HI},   {127, AF_ENGINE_HI},  {128, AF_ENGINE_NONE},
                   {LENS_ID_FIXED, AF_ENGINE_NONE}};
  for (const auto& k : ids) EXPECT_EQ(af_engine_for(k.id), k.e) << int(k.id);
  // {maximum focus value, threshold, step of a 180 base}
  const uint32_t rows[][3] = {{0, 80, 180},       {1296, 80, 180}, {1297, 80, 180},
                              {11663, 26, 60},    {11664, 26, 60}, {20735, 20, 60},
                              {20736, 20, 60},    {900000, 20, 60}};
  for (const auto& r : rows) {
    EXPECT_EQ(afh_threshold(r[0]), r[1]) << r[0];
    EXPECT_EQ(afh_step_size(r[0], 180), r[2]) << r[0];
  }
  // The fixed lens: neither engine's initialisation runs.
  EXPECT_EQ(afh_init(), -1);
}

TEST(LensCal, FixedLensRefusedAtOnce) {
  for (uint8_t kind : {1, 2, 3, 4}) {
    uint8_t data[16] = {9, 9, 9, 9};
    EXPECT_EQ(img_lens_calibrate(kind, data, sizeof data), -1);
    EXPECT_EQ(data[0], 2);
    EXPECT_EQ(data[1], 9) << "nothing else written";
  }
}

// The focus curve of each lens id against the optics: every measured zoom position's peak within
// one fine step of the in-focus position.
struct CurveCase {
  const char* name;
  uint8_t id;
  int pulses_per_position;
  double zoom_scale;
  double metres;
};
class LensCurve : public ::testing::TestWithParam<CurveCase> {};

TEST_P(LensCurve, PeaksWithinOneStepOfTheOptics) {
  const CurveCase& k = GetParam();
  std::vector<uint8_t> data(0x800, 0xEE);
  int rc = 0;
  cal_result result{};
  const std::string log = run_image(
      [&] {
        Unfit unfit;
        start_ae();
        motor_lens::Config c;
        c.lens_id = k.id;
        c.pulses_per_position = k.pulses_per_position;
        c.zoom_scale = k.zoom_scale;
        c.focus_end = 0xFFFF;
        fit(c, k.metres);
        ASSERT_EQ(cal_init(), 0);
        const cal_args a{{1, 2}};
        rc = cal_execute(CAL_AF, &a, &result);
        const auto area = cal_area_of(CAL_AF);
        data.assign(area.begin(), area.end());
      },
      400 * sim::NS_PER_S);
  ASSERT_EQ(rc, 0) << log;
  EXPECT_EQ(result.code, CAL_OK);
  const int16_t* w = reinterpret_cast<const int16_t*>(data.data());
  EXPECT_EQ(w[0], LENS_CURVE_POINTS);
  EXPECT_EQ(static_cast<uint16_t>(w[1]), k.id == 6 ? 0xFE : 0xFC);
  static constexpr int REF_6[12] = {12, 16, 22, 28, 33, 39, 46, 52, 58, 65, 74, 76};
  static constexpr int REF_8[12] = {9, 81, 156, 237, 321, 407, 492, 569, 625, 639, 583, 531};
  const int per = k.id == 6 ? 120 : 96, last = k.id == 6 ? 50 : 40;
  for (int zp = 0; zp < 12; ++zp) {
    const int zoom = zp < 11 ? per * zp : per * 10 + last;
    const int truth = sim::video::in_focus_position(static_cast<int>(zoom * k.zoom_scale), k.metres);
    const int point = zp < 11 ? (k.id == 6 || zp < 10 ? 12 * zp : 120) : 125;
    const int a = w[2 + point];
    const int found = k.id == 6 ? a + REF_6[zp] + 0x89 : (a + REF_8[zp] + 50) / k.pulses_per_position;
    EXPECT_LE(std::abs(found - truth), 1) << "zp " << zp;
  }
}

const CurveCase CURVES[] = {
    {"Lens6", 6, 64, 0.5, 3.0},
    {"Lens8", 8, 1, 0.25, 20.0},
};
INSTANTIATE_TEST_SUITE_P(Rig, LensCurve, ::testing::ValuesIn(CURVES),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(LensCal, FlatResponseFailsTheCoarseSearchAtZoomPosition0) {
  std::vector<uint8_t> data(0x800, 0xEE), before, after;
  int rc = 0, site_rc = 0;
  cal_result result{};
  const std::string log = run_image(
      [&] {
        Unfit unfit;
        start_ae();
        motor_lens::Config c;
        c.lens_id = 8;
        fit(c, 20);
        // The optics no longer follow the focus motor: every position gives the same picture.
        sim::video::set_lens_fitted(false);
        rc = img_lens_calibrate(1, data.data(), static_cast<uint16_t>(data.size()));
        // Through the "af" site: "[NG]" and the site's data as it was.
        ASSERT_EQ(cal_init(), 0);
        const auto area = cal_area_of(CAL_AF);
        before.assign(area.begin(), area.end());
        const cal_args a{{1, 2}};
        site_rc = cal_execute(CAL_AF, &a, &result);
        after.assign(area.begin(), area.end());
      },
      200 * sim::NS_PER_S);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(data[0], 0) << "the zoom position of the failure";
  EXPECT_EQ(data[1], 0xEE) << "nothing else written";
  EXPECT_NE(log.find("Lens calibration fail(coarse)(zp: 0)"), std::string::npos) << log;
  EXPECT_EQ(site_rc, -1);
  EXPECT_EQ(after, before);
  EXPECT_NE(result.code, CAL_OK);
  // The line tells the caller's result, not the card command's record.
  EXPECT_NE(log.find("[NG]af calibration:"), std::string::npos) << log;
  EXPECT_EQ(log.find("[OK]af calibration"), std::string::npos) << log;
}

// The single search of the lens 64..127 engine from a table of start positions, subject
// distances and zoom positions: it ends within one of its steps of the in-focus position.
struct SearchCase {
  const char* name;
  double metres;
  int zoom;
  int start;  // optics focus position
};
class AfHiSingle : public ::testing::TestWithParam<SearchCase> {};

TEST_P(AfHiSingle, EndsAtTheInFocusPosition) {
  const SearchCase& k = GetParam();
  constexpr int PPP = 4;  // pulses per optics position
  int end = -1, truth = 0, result = 0;
  const std::string log = run_image(
      [&] {
        Unfit unfit;
        start_ae();
        motor_lens::Config c;
        c.lens_id = 64;
        c.pulses_per_position = PPP;
        c.focus_end = 8000;
        fit(c, k.metres);
        lens_zoom_to(static_cast<uint32_t>(k.zoom));
        lens_focus_to(k.start * PPP);
        wait_lens_idle();
        ASSERT_EQ(afh_init(), 0);
        truth = sim::video::in_focus_position(k.zoom, k.metres) * PPP;
        for (int f = 0; f < 900 && afh_state() != 0x12; ++f) {
          frames(1);
          af_frame(1, 2);
        }
        wait_lens_idle();
        end = motor_lens::focus_pulses();
        result = img_af_block().result;
      },
      120 * sim::NS_PER_S);
  EXPECT_EQ(result, 1) << log;
  EXPECT_LE(std::abs(end - truth), 60) << "end " << end << " truth " << truth << log;
}

// The preview at the end of a single search against a sweep of lens positions around the
// in-focus one: its sharpness (variance of the Laplacian, numpy, on the captured panel pictures)
// within a few per cent of the sweep's best.
TEST(AfHiPreview, SharpnessAtTheEndIsTheSweepsBest) {
  // Sixteen motor pulses a focus position: the search's finest step is a few positions.
  constexpr int PPP = 16;
  const hosttest::TempDir dir;
  std::vector<std::string> sweep;
  const std::string log = run_image(
      [&] {
        Unfit unfit;
        start_ae();
        motor_lens::Config c;
        c.lens_id = 64;
        c.pulses_per_position = PPP;
        c.focus_end = 12000;
        fit(c, 10);
        lens_focus_to(1600);
        wait_lens_idle();
        ASSERT_EQ(afh_init(), 0);
        for (int f = 0; f < 900 && afh_state() != 0x12; ++f) {
          frames(1);
          af_frame(1, 2);
        }
        wait_lens_idle();
        frames(4);
        ASSERT_TRUE(sim::capture_png(ktest::board(), sim::Screen::Panel, dir / "end.png"));
        const int truth = sim::video::in_focus_position(0, 10) * PPP;
        for (int off = -40; off <= 40; off += 10) {
          lens_focus_to(truth + off * PPP);
          wait_lens_idle();
          frames(4);
          const std::string name = dir / ("s" + std::to_string(off + 100) + ".png");
          ASSERT_TRUE(sim::capture_png(ktest::board(), sim::Screen::Panel, name));
          sweep.push_back(name);
        }
      },
      120 * sim::NS_PER_S);
  std::string files = dir / "end.png";
  for (const std::string& n : sweep) files += " " + n;
  const hosttest::Cmd r = hosttest::run(hosttest::pillow_python() + " " SHARPNESS_PY " " + files);
  ASSERT_EQ(r.rc, 0) << r.out;
  std::istringstream in(r.out);
  std::string name;
  double v = 0, end = -1, best = 0, worst = 1e300;
  while (in >> name >> v) {
    if (end < 0) end = v;
    else best = std::max(best, v), worst = std::min(worst, v);
  }
  ASSERT_GT(best, 0) << r.out;
  EXPECT_GE(end, 0.95 * best) << r.out;
  EXPECT_LT(worst, 0.5 * best) << "the sweep's ends are blurred: " << r.out;
}

// A flat, dark scene on a sub-type 'A' lens with the exposure option: no peak, the lens's 2 m
// position, in-focus byte 0.
TEST(AfHiSingleFlat, EndsAtThe2mPosition) {
  int end = -1, two_m = -2, result = 0, in_focus = 9;
  const std::string log = run_image(
      [&] {
        Unfit unfit;
        start_ae();
        motor_lens::Config c;
        c.lens_id = 100;
        c.sub_type = 'A';
        c.pulses_per_position = 4;
        c.focus_end = 8000;
        fit(c, 20);
        scene("dark on");  // a lens cap: nothing to focus on
        img_st.exposure_option = 1;
        lens_focus_to(4000);
        wait_lens_idle();
        ASSERT_EQ(afh_init(), 0);
        for (int f = 0; f < 3000 && afh_state() != 0x12; ++f) {
          frames(1);
          af_frame(1, 2);
        }
        wait_lens_idle();
        img_st.exposure_option = 0;
        scene("dark off");
        end = motor_lens::focus_pulses();
        uint32_t p = 0;
        lens_calc_focus_pos(4, 0, &p);
        two_m = static_cast<int>(p);
        result = img_af_block().result;
        in_focus = img_af_block().in_focus;
      },
      200 * sim::NS_PER_S);
  EXPECT_EQ(result, 2) << log;
  EXPECT_EQ(in_focus, 0);
  EXPECT_EQ(end, two_m);
  EXPECT_NE(log.find("!!!!!!!! GOTO 2m:"), std::string::npos);
}

const SearchCase SEARCHES[] = {
    {"Far20mWideFromNear", 20, 0, 900},
    {"At2mWideFromFar", 2, 0, 0},
    {"At5mTele", 5, 800, 300},
};
INSTANTIATE_TEST_SUITE_P(Rig, AfHiSingle, ::testing::ValuesIn(SEARCHES),
                         [](const auto& i) { return std::string(i.param.name); });

// The continuous search in live view through the 3A run: it settles on the subject at 20 m, holds
// still while the scene stands, and follows the subject to 2 m within a bounded number of frames.
TEST(AfHiContinuous, FollowsTheSubjectAndHoldsOnAStillScene) {
  constexpr int PPP = 4;
  int first = -1, second = -1, frames_to_refocus = -1;
  uint32_t still_moves = 99;
  const std::string log = run_image(
      [&] {
        Unfit unfit;
        start_ae();
        motor_lens::Config c;
        c.lens_id = 64;
        c.pulses_per_position = PPP;
        c.focus_end = 8000;
        fit(c, 20);
        lens_focus_to(2000);
        wait_lens_idle();
        const aaa_ctrl ctrl{1, 0, 1, 1, 0, 0, 0, 0};
        ASSERT_EQ(img_set_aaa_ctrl(&ctrl), 0);
        ASSERT_EQ(aaa_algo_init(3), 0);
        const auto settled = [](int limit) {
          int f = 0;
          while (f < limit && afh_state() == 11) frames(1), ++f;  // leaving the watch
          while (f < limit && afh_state() != 11) frames(1), ++f;
          frames(8);  // the lens reaches the peak
          return f < limit ? f : -1;
        };
        ASSERT_GE(settled(900), 0);
        first = motor_lens::focus_pulses();
        const uint32_t m = motor_lens::moves();
        frames(90);
        still_moves = motor_lens::moves() - m;
        scene("distance 2");
        frames_to_refocus = settled(600);
        second = motor_lens::focus_pulses();
      },
      120 * sim::NS_PER_S);
  EXPECT_LE(std::abs(first - sim::video::in_focus_position(0, 20) * PPP), 60) << log;
  EXPECT_EQ(still_moves, 0u) << "no hunting on a still scene";
  ASSERT_GE(frames_to_refocus, 0) << log;
  EXPECT_LE(frames_to_refocus, 300);
  EXPECT_LE(std::abs(second - sim::video::in_focus_position(0, 2) * PPP), 60) << log;
}

// ---- the lens 5..63 engine's rules on fixed input ----

TEST(AfLoMeasure, AreaWeightsMakeTheInnerAndOuterSets) {
  aaa_af_tile_stat tiles[AAA_AF_TILES];
  for (auto& t : tiles) t = aaa_af_tile_stat{100, 32, 64, 0};
  const aaa_tile_cfg cfg{0, 0, 240, 216, 8, 5, 240, 216, 7, 0, 0, 0};
  const afl_lens_mode m8 = afl_lens_mode_params(8);
  // {area, single, inner tiles, outer tiles, kind-3 focus value}
  struct {
    uint8_t area;
    bool single;
    uint32_t inner, outer;
    uint64_t fv3;
  } const rows[] = {{0, false, 10, 40, (10u * 64 * 64) >> 6},
                    {1, false, 8, 8, (8u * 64 * 64) >> 6},
                    {2, false, 0, 8, 0},
                    {2, true, 8, 40, (8u * 64 * 64) >> 6},
                    {6, false, 14, 18, (14u * 64 * 64) >> 6}};
  for (const auto& r : rows) {
    afl_frame f{};
    afl_measure(tiles, cfg, r.area, 3, 1, m8, r.single, &f);
    EXPECT_EQ(f.inner.n, r.inner) << int(r.area);
    EXPECT_EQ(f.outer.n, r.outer) << int(r.area);
    EXPECT_EQ(f.fv, r.fv3) << int(r.area);
    if (r.inner == 0) {
      EXPECT_EQ(f.inner.f2, 0u) << "an empty set's sums stay 0";
    }
  }
  // The gain band divides the focus values (not in the single search); kind 1 takes the outer set.
  afl_frame f{};
  afl_measure(tiles, cfg, 0, 1, 2, m8, false, &f);
  EXPECT_EQ(f.outer.f2, 32u);
  EXPECT_EQ(f.fv, (40u * 32 * 32) >> 7);
}

TEST(AfLoRules, LensModesRangesAndSmallRules) {
  EXPECT_EQ(afl_lens_mode_params(8).rule, 'A');
  EXPECT_EQ(afl_lens_mode_params(9).af_result, 0x33300001u);
  EXPECT_EQ(afl_lens_mode_params(10).rule, 'B');
  EXPECT_EQ(afl_lens_mode_params(11).af_result, 0x05500001u);
  EXPECT_EQ(afl_lens_mode_params(5).rule, 'C');
  EXPECT_EQ(afl_lens_mode_params(63).range_k, -1);
  const int32_t p[4] = {900, 300, 500, 700};
  afl_ranges r{};
  afl_scan_range(afl_lens_mode_params(8), 2, p, &r);
  EXPECT_EQ(r.scan_hi, 300);
  EXPECT_EQ(r.scan_lo, 300);
  afl_scan_range(afl_lens_mode_params(9), 0, p, &r);
  EXPECT_EQ(r.scan_hi, 900);
  EXPECT_EQ(r.scan_lo, 285);
  afl_scan_range(afl_lens_mode_params(7), 3, p, &r);
  EXPECT_EQ(r.scan_hi, 900);
  EXPECT_EQ(r.scan_lo, 300);
  // The exposure-index limit: equal keeps the search, one more abandons it.
  EXPECT_FALSE(afl_ev_abandons(100, 106, 6));
  EXPECT_FALSE(afl_ev_abandons(106, 100, 6));
  EXPECT_TRUE(afl_ev_abandons(100, 107, 6));
  // The single search's time-out: never at 1800 ms or less.
  EXPECT_FALSE(afl_single_timed_out(1800, 1000000, 30));
  EXPECT_FALSE(afl_single_timed_out(1801, 54, 30));
  EXPECT_TRUE(afl_single_timed_out(1801, 55, 30));
  // Both ends hit twice: kind 3 goes on as kind 1, kind 1 ends.
  uint8_t kind = 3, up = 2, low = 2;
  EXPECT_FALSE(afl_both_ends(&kind, &up, &low));
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(up + low, 0);
  up = 2, low = 1;
  EXPECT_FALSE(afl_both_ends(&kind, &up, &low));
  low = 2;
  EXPECT_TRUE(afl_both_ends(&kind, &up, &low));
  // The adaptive index stays within 0..24.
  uint8_t k = 0;
  for (int i = 0; i < 40; ++i) k = afl_adapt_index(k, true);
  EXPECT_EQ(k, 24);
  for (int i = 0; i < 3; ++i) k = afl_adapt_index(k, false);
  EXPECT_EQ(k, 12);
  for (int i = 0; i < 10; ++i) k = afl_adapt_index(k, false);
  EXPECT_EQ(k, 0);
  // Peak interpolation (its trace line printed on the board): equal neighbours 0, towards the
  // larger neighbour, invalid ones count as the peak.
  int32_t off[4] = {};
  run_image([&] {
    off[0] = afl_peak_offset(8, 150, 200, 150, true, true);
    off[1] = afl_peak_offset(8, 100, 200, 150, true, true);
    off[2] = afl_peak_offset(8, 150, 200, 100, true, true);
    off[3] = afl_peak_offset(8, 0, 200, 0, false, false);
  });
  EXPECT_EQ(off[0], 0);
  EXPECT_EQ(off[1], 1);
  EXPECT_EQ(off[2], -1);
  EXPECT_EQ(off[3], 0);
}

TEST(AfLoLog, Holds3600LinesOf105Bytes) {
  uint32_t rows = 0;
  std::vector<int> lengths;
  bool newlines = true;
  run_image([&] {
    ASSERT_EQ(afl_log_start(), 0);
    for (int32_t i = 0; i < 3700; ++i) {
      const int32_t v[16] = {i % 256, 12345678, 3, -1234567, 99999999, 6, 7, 8,
                             9,       10,       11, 12,     13,       14, 15, -9999};
      afl_log_row(v);
    }
    rows = afl_log_rows();
    char line[AFL_LOG_LINE + 1];
    for (uint32_t r = 0; r < rows; r += 599) {
      lengths.push_back(afl_log_line(r, line));
      newlines = newlines && line[AFL_LOG_LINE - 1] == '\n';
    }
    afl_log_stop();
  });
  EXPECT_EQ(rows, AFL_LOG_ROWS);
  for (int n : lengths) EXPECT_EQ(n, static_cast<int>(AFL_LOG_LINE));
  EXPECT_TRUE(newlines);
}

// The mechanical-shutter delay through the "mshutter" site: a lens without one answers -1 before
// any capture; with one whose exposure equals the electronic shutter's the search succeeds at once
// with the initial delay (three reference and three mechanical captures).
TEST(MshutterCal, NoShutterRefusedAndAnEqualMeasurementSucceedsAtOnce) {
  struct Case {
    uint8_t capability;
    int rc;
    uint32_t pictures;
  } const cases[] = {{2, -1, 0}, {2 | 4, 0, 6}};
  for (const Case& k : cases) {
    int rc = 9;
    uint32_t pictures = 0, closes = 0;
    std::vector<uint8_t> area;
    const std::string log = run_image(
        [&] {
          Unfit unfit;
          scene("dark on");
          motor_lens::Config c;
          c.lens_id = 9;
          c.capability = k.capability;
          motor_lens::fit(c);
          ASSERT_EQ(cal_init(), 0);
          const cal_args a{{100, 500, 0}};
          cal_result r{};
          const uint32_t first = ktest::board().dsp.raw_pictures();
          rc = cal_execute(CAL_MSHUTTER, &a, &r);
          pictures = ktest::board().dsp.raw_pictures() - first;
          closes = motor_lens::shutter_closes();
          const auto s = cal_area_of(CAL_MSHUTTER);
          area.assign(s.begin(), s.end());
          scene("dark off");
        },
        120 * sim::NS_PER_S);
    EXPECT_EQ(rc, k.rc) << log;
    EXPECT_EQ(pictures, k.pictures) << log;
    if (k.rc == 0) {
      ASSERT_GE(area.size(), 6u);
      EXPECT_EQ(area[0] | area[1] << 8, 1);
      EXPECT_EQ(area[2] | area[3] << 8, 2);
      EXPECT_EQ(area[4] | area[5] << 8, 500);
      EXPECT_EQ(closes, 3u);
      EXPECT_NE(log.find("M.shutter calibration success(1) !!!"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("No M.shutter exists"), std::string::npos) << log;
    }
  }
}

// Zooming in live view: the continuous search follows its peak's place between the lens's focus
// curves, so the lens stays near the in-focus position all through the move.
TEST(AfHiContinuous, ZoomTrackingKeepsThePictureSharp) {
  constexpr int PPP = 4;
  int worst = -1, settled_at = -1, after = -1, samples = 0;
  const std::string log = run_image(
      [&] {
        Unfit unfit;
        start_ae();
        motor_lens::Config c;
        c.lens_id = 64;
        c.pulses_per_position = PPP;
        c.focus_end = 8000;
        fit(c, 5);
        lens_focus_to(1500);
        wait_lens_idle();
        const aaa_ctrl ctrl{1, 0, 1, 1, 0, 0, 0, 0};
        ASSERT_EQ(img_set_aaa_ctrl(&ctrl), 0);
        ASSERT_EQ(aaa_algo_init(3), 0);
        int f = 0;
        while (f < 900 && afh_state() != 11) frames(1), ++f;
        ASSERT_LT(f, 900);
        frames(8);
        settled_at = motor_lens::focus_pulses();
        ASSERT_EQ(lens_zoom_in(60, 600), 0);  // ten seconds of zooming
        lens_zoom_status z{};
        do {
          frames(3);
          lens_get_zoom_status(&z);
          const int truth = sim::video::in_focus_position(motor_lens::zoom_steps(), 5) * PPP;
          worst = std::max(worst, std::abs(motor_lens::focus_pulses() - truth));
          ++samples;
        } while (z.status && samples < 1000);
        frames(60);
        after = motor_lens::focus_pulses();
      },
      120 * sim::NS_PER_S);
  EXPECT_LE(std::abs(settled_at - sim::video::in_focus_position(0, 5) * PPP), 60) << log;
  EXPECT_GT(samples, 50);
  // A zoom of 600 steps moves the in-focus position by 1800 pulses; the lens keeps within a few
  // of its steps of it.
  EXPECT_LE(worst, 120) << log;
  EXPECT_LE(std::abs(after - sim::video::in_focus_position(600, 5) * PPP), 60) << log;
}

TEST(AfLoStats, V2ToV7OnAFixedSequence) {
  const auto frame = [](uint64_t f2sq, uint32_t dl_o, uint32_t dl_i, uint32_t dfv1) {
    afl_frame f{};
    f.outer.f2sq = f2sq;
    f.outer.l = 50;
    f.outer.dl = dl_o;
    f.inner.l = 40;
    f.inner.dl = dl_i;
    f.outer.dfv1 = dfv1;
    f.outer.f1 = 10;
    return f;
  };
  uint32_t flat[64], bump[64];
  for (int b = 0; b < 64; ++b) flat[b] = bump[b] = 10;
  bump[5] = 20;
  afl_stats s{};
  // A still scene: nothing changes.
  afl_history_reset(48);
  for (int i = 0; i < 6; ++i) afl_history_push(100 + i, frame(100, 0, 0, 0), 1);
  afl_scene_stats(flat, flat, 100, 100, 1, &s);
  EXPECT_EQ(s.v2 + s.v3 + s.v4 + s.v5 + s.v6 + s.v7 + s.p + s.sec, 0u);
  // Three still frames, then one brighter and sharper: the figures by hand.
  afl_history_reset(48);
  for (int i = 0; i < 3; ++i) afl_history_push(100 + i, frame(100, 0, 0, 0), 1);
  afl_history_push(103, frame(200, 10, 4, 20), 1);
  afl_scene_stats(bump, flat, 200, 100, 1, &s);
  EXPECT_EQ(s.v2, 29u);   // 150 x 100 / (4 x 126)
  EXPECT_EQ(s.v3, 1u);    // 10 x 100 / 11 / 64
  EXPECT_EQ(s.v4, 4u);    // 10 x 100 / 201
  EXPECT_EQ(s.v5, 2u);    // 4 x 100 / 161
  EXPECT_EQ(s.v6, 59u);   // 75 x 100 / 126
  EXPECT_EQ(s.v7, 48u);   // 20 x 100 / 41
  EXPECT_EQ(s.p, 99u);    // 100 x 100 / 101
  EXPECT_EQ(s.sec, 55u);  // (4 + 59 + 48) / 2
  // The window wraps: only its last entries count.
  afl_history_reset(2);
  afl_history_push(1, frame(900, 0, 0, 0), 1);
  afl_history_push(2, frame(100, 0, 0, 0), 1);
  afl_history_push(3, frame(100, 0, 0, 0), 1);
  afl_scene_stats(flat, flat, 100, 100, 1, &s);
  EXPECT_EQ(s.v6, 0u);
}

TEST(AfLoRules, SearchRulesABAndC) {
  afl_rule_out o{};
  afl_rule_in in{};
  in.best = 10000;
  in.s = 2;
  in.q = 1;
  in.c = 4;
  in.b = 900;
  in.e = 100;
  in.p = 500;
  in.af_rate = 30;
  // Single search: rules A and B, then C.
  in.engine_mode = 2;
  in.state = 1;
  for (char rule : {'A', 'B', 'C'}) {
    in.rule = rule;
    afl_search_rule(in, &o);
    EXPECT_EQ(o.a, rule == 'C' ? 45u : 65u);
    EXPECT_EQ(o.f_step, rule == 'C' ? 8u : 12u);
    EXPECT_EQ(o.threshold, 10000u * o.a / 1000);
  }
  in.state = 4;
  afl_search_rule(in, &o);
  EXPECT_EQ(o.threshold, 500u);
  in.state = 3;
  in.best = 100;  // the floor
  afl_search_rule(in, &o);
  EXPECT_EQ(o.threshold, 30u);
  // Rule C, continuous full search: r = 8c x (p - e) / (b - e) = 16.
  in.engine_mode = 1;
  in.rule = 'C';
  in.state = 2;
  in.best = 10000;
  in.reversals = 2;
  in.v4 = 1;
  in.v7 = 3;
  afl_search_rule(in, &o);
  EXPECT_EQ(o.a, 34u);
  EXPECT_EQ(o.n, 2u);
  EXPECT_EQ(o.f_step, 20u);  // max(4 + 16, 2 x 3 + 6 x 1 + 4)
  in.gain_changed = true;
  afl_search_rule(in, &o);
  EXPECT_EQ(o.n, 0u);
  EXPECT_EQ(o.reversals, 0);
  in.gain_changed = false;
  // Its wait state: n = the check interval, the wait threshold from the reference.
  in.state = 6;
  in.check = 41;
  in.ref = 20000;
  afl_search_rule(in, &o);
  EXPECT_EQ(o.n, 41u);
  EXPECT_EQ(o.sec_th, 7u);
  EXPECT_EQ(o.wait_th, 20000u * 38 / 1000);
  // Rule A in sensor mode 8 below zoom 544: base 128 + 1344 x 400 / 800 = 800, over V7 / 2.
  in.rule = 'A';
  in.sensor_mode = 8;
  in.state = 2;
  in.z = 100;
  in.v7 = 4;
  in.v4 = 0;
  afl_search_rule(in, &o);
  EXPECT_EQ(o.a, 37u);
  EXPECT_EQ(o.f_step, 400u / 64);  // max(800 / 2, 4 x 4 + 128) / 64
  // In the adaptive band the index moves (+1 on growth, -4 otherwise) within 0..24.
  in.z = 950;
  in.k = 2;
  in.grew = false;
  afl_search_rule(in, &o);
  EXPECT_EQ(o.k, 0);
  in.grew = true;
  in.k = 24;
  afl_search_rule(in, &o);
  EXPECT_EQ(o.k, 24);
  // Rule B at 30 frames/s in another sensor mode: in-focus step 1, n = min(V / 10, 3).
  in.rule = 'B';
  in.sensor_mode = 0;
  in.state = 4;
  in.sel_fv1 = 75;
  afl_search_rule(in, &o);
  EXPECT_EQ(o.f_step, 1u);
  EXPECT_EQ(o.n, 3u);
}
