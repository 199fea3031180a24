// The calibration sites' procedures on the image pipeline: a table of argument records to result
// codes, values and status bits; the black levels the raw read-out gives per AGC step against the
// sensor model's pedestal; the gyro measurements against numpy on the same samples.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/cal.h"
#include "image/gyro_cal.h"
#include "image/img_api_cal.h"
#include "image/img_bpc.h"
#include "img_rig.h"
#include "sim/adc_wave.h"

using namespace img_rig;

namespace {

struct SiteCase {
  const char* name;
  uint8_t site;
  std::vector<uint16_t> args;
  uint8_t status_in;  // the site's status before the run
  int rc;
  uint8_t code;
  std::vector<int32_t> values;  // empty: not judged
  uint8_t status_out;
  const char* line;  // a console line the run prints ("" none judged)
  bool captures;     // raw pictures may be taken
  const char* scene = "dark on";
};

// The vignette and bad-pixel refusals before any capture, the sites this board does not support,
// the black level (the dark frame's 66) against the factory tables' zero, the gyro absent.
const SiteCase SITES[] = {
    {"VignetteStepsOutOfOrder", CAL_VIGNETTE, {128, 0x1000, 0, 0, 1024, 3, 10, 30, 20}, 0, -1,
     12, {}, 0, "NG: VIGNETTE CAL STEP MUST BE INCREASING", false},
    {"VignetteTooManySteps", CAL_VIGNETTE, {128, 0x1000, 0, 0, 1024, 6}, 0, -1, 2, {6, 5}, 0,
     "NG: NUM_CAL_STEPS(6) exceed limit(5)!!!", false},
    {"BadpixelFrames31", CAL_BADPIXEL, {0, 100, 100, 1, 0, 31}, 0, -1, 2, {}, 0,
     "[NG]Invalid Parameter", false},
    {"BadpixelPercent101", CAL_BADPIXEL, {0, 100, 100, 101, 0, 2}, 0, -1, 2, {}, 0,
     "[NG]Invalid Parameter", false},
    {"Lsc", CAL_LSC, {}, 0, -1, 3, {}, 0, "", false},
    {"Iso", CAL_ISO, {}, 0, -1, 3, {}, 0, "", false},
    {"AfFixedLens", CAL_AF, {1, 2}, 0, -1, 3, {}, 0, "", false},
    {"IrisFixedLens", CAL_IRIS, {1, 2}, 0, -1, 3, {}, 0, "", false},
    {"MshutterFixedLens", CAL_MSHUTTER, {1, 2, 3}, 0, -1, 3, {}, 0, "", false},
    {"GyroNone", CAL_GYRO, {1}, 0, -1, 4, {}, 0, "", false},
    {"BlcLimit0FailsAtFirstDifference", CAL_BLC, {0}, 0, -1, 16, {66, 0}, 0,
     "[NG]BLC Calibration: Video[0] BLC-Diff - 66", true},
    {"BlcWithinLimit", CAL_BLC, {100}, 0, 0, 0, {}, 1, "[OK]BLC Calibration", true},
    {"VignetteEqualStepsAccepted", CAL_VIGNETTE, {128, 0x1000, 0, 0, 1024, 5, 10, 20, 20, 30, 40},
     0, 0, 0, {}, 1, "[VIG_CAL PARAM] ozoom_step[4]: 40", true, "flat on"},
    {"BadpixelBrightUnderTheCap", CAL_BADPIXEL, {0, 500, 300, 1, 1, 1}, 0, 0, 0, {}, 0x04,
     "[OK]Bad Pixel Calibration (1xbin)# of bad pixels:", true},
    {"BadpixelDarkOnTheFlatFieldCompletes", CAL_BADPIXEL, {1, 500, 300, 1, 0, 1}, 0x0C, 0, 0, {},
     1, "[OK]Bad Pixel Calibration", true, "flat on"},
};

class CalSite : public ::testing::TestWithParam<SiteCase> {};

TEST_P(CalSite, ResultOfArguments) {
  const SiteCase& k = GetParam();
  cal_result r{};
  int rc = 0;
  uint32_t pictures = 0;
  std::vector<uint8_t> before, after;
  const std::string log = run_image(
      [&] {
        scene(k.scene);
        img_bad_pixel_init_maps();
        ASSERT_EQ(cal_init(), 0);
        cal_args a{};
        for (size_t i = 0; i < k.args.size(); ++i) a.v[i] = k.args[i];
        const auto area = cal_area_of(k.site);
        before.assign(area.begin(), area.end());
        cal_set_site_status(k.site, k.status_in, nullptr);
        const uint32_t first = ktest::board().dsp.raw_pictures();
        rc = cal_execute(k.site, &a, &r);
        pictures = ktest::board().dsp.raw_pictures() - first;
        after.assign(area.begin(), area.end());
      },
      120 * sim::NS_PER_S);
  EXPECT_EQ(rc, k.rc) << log;
  EXPECT_EQ(r.code, k.code) << log;
  if (!k.values.empty()) {
    ASSERT_EQ(r.count, k.values.size());
    for (size_t i = 0; i < k.values.size(); ++i)
      EXPECT_EQ(cal_result_value(r, static_cast<int>(i)), k.values[i]) << i;
  }
  if (rc == 0) {
    EXPECT_EQ(r.status, k.status_out);
  } else {
    EXPECT_EQ(after, before) << "a failed run leaves the site's data";
  }
  if (!k.captures) {
    EXPECT_EQ(pictures, 0u);
  }
  EXPECT_NE(log.find(k.line), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Table, CalSite, ::testing::ValuesIn(SITES),
                         [](const auto& i) { return std::string(i.param.name); });

// The raw read-out under the lens cap: every AGC step of the video and the still read-out gives
// the sensor model's dark level (its pedestal of 64 and its read noise), negated.
TEST(CalMeasure, BlackLevelPerAgcStepIsThePedestal) {
  int16_t v[20] = {};
  int rc = -2;
  const std::string log = run_image([&] {
    scene("dark on");
    rc = AMP_sensor_img_cmd(0xB60008B6, reinterpret_cast<uintptr_t>(v), 0);
  });
  ASSERT_EQ(rc, 0) << log;
  // The pedestal and the model's read noise of 0 to 3 (a half-up rounded mean of 65.5), at every
  // gain alike.
  for (int i : {0, 1, 2, 3, 4, 10, 11, 12, 13, 14}) {
    EXPECT_LE(v[i], -64) << i;
    EXPECT_GE(v[i], -67) << i;
    EXPECT_EQ(v[i], v[0]) << i;
  }
  EXPECT_NE(log.find("$$$ updated_ae_info.agc_index: 32"), std::string::npos) << log;
}

// White balance: a low and then a high colour-temperature run leave the status 1 and the
// measured gains in the site's record; a test run leaves the status as it was.
TEST(CalMeasure, WhiteBalanceLowThenHighThenTest) {
  cal_result r[3]{};
  int rc[3] = {};
  std::vector<uint16_t> rec;
  const std::string log = run_image(
      [&] {
        start_ae();
        ASSERT_EQ(cal_init(), 0);
        const uint16_t kinds[3] = {1, 2, 0};
        const char* light[3] = {"illuminant 3000", "illuminant 6500", "illuminant 5000"};
        for (int i = 0; i < 3; ++i) {
          scene(light[i]);
          cal_args a{};
          a.v[0] = kinds[i];
          a.v[1] = a.v[2] = 1024;
          a.v[3] = a.v[4] = 4000;  // any measurement passes
          // The status the framework keeps after a successful run (this rig has no store).
          rc[i] = cal_run_site(CAL_WB, &a, &r[i]);
          if (rc[i] == 0) cal_set_site_status(CAL_WB, r[i].status, &a);
        }
        const auto area = cal_area_of(CAL_WB);
        for (int i = 0; i < 12; ++i) rec.push_back(get_le16(&area[2 * i]));
      },
      120 * sim::NS_PER_S);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rc[i], 0) << i << log;
  EXPECT_EQ(r[0].status, 0x04);
  EXPECT_EQ(r[1].status, 1);
  EXPECT_EQ(r[2].status, 1);
  EXPECT_NE(log.find("[OK]WB Calibration: (LCT)RGain/BGain:"), std::string::npos) << log;
  EXPECT_NE(log.find("[OK]WB Calibration: (Test)RGain/BGain:"), std::string::npos) << log;
  // Warm light needs less red and more blue than daylight.
  EXPECT_LT(cal_result_value(r[0], 1), cal_result_value(r[1], 1)) << log;
  EXPECT_GT(cal_result_value(r[0], 2), cal_result_value(r[1], 2)) << log;
  ASSERT_EQ(rec.size(), 12u);
  EXPECT_EQ(rec[0], cal_result_value(r[0], 1));
  EXPECT_EQ(rec[5], cal_result_value(r[1], 2));
  EXPECT_EQ(rec[6], 1024);
}

// The clock hooks go to the image manager as messages; the sensor hook this sensor lacks is
// refused.
TEST(CalMeasure, ClockHooksPostedSensorHookRefused) {
  int rc[3] = {-2, -2, -2};
  run_image([&] {
    rc[0] = cmd(0xB60008B1);
    rc[1] = cmd(0xB60008B2);
    rc[2] = cmd(0xB60008B3, 1);
  });
  EXPECT_EQ(rc[0], 0);
  EXPECT_EQ(rc[1], 0);
  EXPECT_EQ(rc[2], -1);
}

// A gyro that is there: the at-rest run before the shaker run gives its message and code 20.
TEST(CalMeasure, GyroAtRestBeforeShakerRefused) {
  cal_result r{};
  int rc = 0;
  const std::string log = run_image([&] {
    ASSERT_EQ(cal_init(), 0);
    gyro_info g{};
    gyro_get_info(&g);
    const gyro_info saved = g;
    g.b[gyro_at::TYPE] = 1;
    gyro_set_info(g);
    cal_args a{};
    a.v[0] = 1;
    rc = cal_execute(CAL_GYRO, &a, &r);
    gyro_set_info(saved);
  });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(r.code, 20);
  EXPECT_NE(log.find("Gyro shake calibration isn't done!!!"), std::string::npos) << log;
}

// Two shaker runs at a frequency, X shaken and then Y (a sine on each axis's ADC channel in
// turn): the first sets status bit 0x08, the second 0x10 and with it 0x02.
TEST(CalMeasure, GyroShakerRunsPerAxis) {
  cal_result r[2]{};
  int rc[2] = {-2, -2};
  const std::string log = run_image([&] {
    ASSERT_EQ(cal_init(), 0);
    gyro_info g{};
    gyro_get_info(&g);
    const gyro_info saved = g;
    put_le16(&g.b[gyro_at::CONFIG], 1u << 8 | 3u << 12);  // X on channel 1, Y on 3
    g.b[gyro_at::TYPE] = 1;
    g.b[gyro_at::SENSE_MAX] = 200;
    g.b[gyro_at::SENSE_MIN] = 1;
    g.b[gyro_at::SCALE_NUM] = 1;
    g.b[gyro_at::SCALE_DEN] = 200;
    gyro_set_info(g);
    for (int axis = 0; axis < 2; ++axis) {
      sim::AdcWave wave(ktest::board().pwc);
      const auto sine = [](sim::ns_t t) {
        return static_cast<uint32_t>(
            std::lround(500 + 120 * std::sin(2 * M_PI * 5 * static_cast<double>(t) / 1e9)));
      };
      const auto still = [](sim::ns_t) { return 500u; };
      wave.set(1, axis == 0 ? sim::AdcWave::Shape(sine) : sim::AdcWave::Shape(still));
      wave.set(3, axis == 1 ? sim::AdcWave::Shape(sine) : sim::AdcWave::Shape(still));
      wave.start();
      cal_args a{};
      a.v[0] = 0;
      a.v[1] = 1;    // one second
      a.v[2] = 5;    // 5 Hz
      a.v[3] = 150;  // 1.5
      rc[axis] = cal_run_site(CAL_GYRO, &a, &r[axis]);
      if (rc[axis] == 0) cal_set_site_status(CAL_GYRO, r[axis].status, &a);
      wave.stop();
    }
    gyro_set_info(saved);
  });
  ASSERT_EQ(rc[0], 0) << log;
  ASSERT_EQ(rc[1], 0) << log;
  EXPECT_EQ(r[0].status, 0x08);
  EXPECT_EQ(r[1].status, 0x1A);
  EXPECT_NE(log.find("[OK]Gyro Calibration: Sense_X:"), std::string::npos) << log;
  EXPECT_NE(log.find("[OK]Gyro Calibration: Sense_Y:"), std::string::npos) << log;
}

// ---- the gyro measurements against numpy ----

struct GyroCase {
  const char* name;
  uint8_t kind;
  uint32_t d, f, amp;
  // Samples: a level, a sine on X of this amplitude and frequency, noise of this spread.
  double level, sine, hz, noise;
};

const GyroCase GYROS[] = {
    {"AtRest", 1, 2, 0, 0, 512, 0, 0, 3},
    {"ShakerFree", 0, 2, 0, 0, 500, 120, 5, 1},
    {"ShakerAtFrequency", 0, 2, 5, 150, 500, 120, 5, 1},
};

class GyroRef : public ::testing::TestWithParam<GyroCase> {};

TEST_P(GyroRef, AgreesWithNumpy) {
  const GyroCase& k = GetParam();
  const uint32_t n = k.d * 1000;
  std::vector<uint16_t> s(2 * n);
  uint32_t seed = 12345;
  const auto rnd = [&] {
    seed = seed * 1103515245 + 12345;
    return static_cast<double>((seed >> 16) & 0x7FFF) / 32767.0 - 0.5;
  };
  for (uint32_t i = 0; i < n; ++i) {
    const double t = i / 1000.0;
    s[i] = static_cast<uint16_t>(
        std::lround(k.level + k.sine * std::sin(2 * M_PI * k.hz * t) + k.noise * rnd()));
    s[n + i] = static_cast<uint16_t>(std::lround(k.level + k.noise * rnd()));
  }
  gyro_info gi{};
  gi.b[gyro_at::TYPE] = 1;
  gi.b[gyro_at::SENSE_MAX] = 200;
  gi.b[gyro_at::SENSE_MIN] = 1;
  gi.b[gyro_at::SCALE_NUM] = 25;
  gi.b[gyro_at::SCALE_DEN] = 10;
  gi.b[gyro_at::REF_RATE] = 3;
  std::vector<uint8_t> area(GYRO_CAL_SIZE);
  put_le32(&area[52], k.d);
  put_le32(&area[56], k.f);
  put_le32(&area[60], k.amp);
  const gyro_cal_req req{GYRO_CAL_SIZE, area.data()};
  const int rc = gyro_measure(gi, {s.data(), n}, {s.data() + n, n}, 1, req, k.kind);
  EXPECT_GE(rc, 0);

  hosttest::TempDir dir;
  const std::string file = dir / "samples.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(2 * s.size()));
  const auto c = hosttest::run(hosttest::pillow_python() + " " GYRO_REF_PY " '" + file + "' " +
                               std::to_string(n) + " " + std::to_string(k.kind) + " " +
                               std::to_string(k.d) + " " + std::to_string(k.f) + " " +
                               std::to_string(k.amp) + " 25 10 3");
  ASSERT_EQ(c.rc, 0) << c.out;
  std::istringstream in(c.out);
  std::vector<int64_t> want;
  for (int64_t v; in >> v;) want.push_back(v);
  ASSERT_GE(want.size(), 6u) << c.out;
  const uint32_t at[6] = {gyro_cal_at::MEAN_X, gyro_cal_at::MEAN_Y,  gyro_cal_at::STD_X,
                          gyro_cal_at::STD_Y,  gyro_cal_at::SENSE_X, gyro_cal_at::SENSE_Y};
  int64_t sum = 0;
  for (int i = 0; i < 6; ++i) {
    const int32_t got = static_cast<int32_t>(get_le32(&area[at[i]]));
    sum += got;
    // Sensitivities sum their doubles in another order: one unit either way.
    EXPECT_NEAR(got, want[i], i >= 4 ? 1 : 0) << i << " " << c.out;
  }
  EXPECT_EQ(get_le32(&area[gyro_cal_at::COUNT]), 6u);
  EXPECT_EQ(get_le32(&area[gyro_cal_at::SUM]), static_cast<uint32_t>(sum));
  if (want.size() > 6) {
    EXPECT_EQ(get_le32(&area[gyro_cal_at::AXIS]), want[6]);
  }
  if (k.kind == 0) {
    EXPECT_GT(static_cast<int32_t>(get_le32(&area[gyro_cal_at::SENSE_X])), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, GyroRef, ::testing::ValuesIn(GYROS),
                         [](const auto& i) { return std::string(i.param.name); });

// This board's gyro information has no scale: the shaker run ends NG instead of dividing by it;
// the at-rest run through the ADC gives the level the scenario put on the channel.
TEST(GyroBoard, ZeroScaleIsNgAndTheAdcLevelIsTheMean) {
  std::vector<uint8_t> area(GYRO_CAL_SIZE);
  int shaker = 0, rest = 0;
  const std::string log = run_image([&] {
    const sim::Scenario::Handler* h = sim::Scenario::handler("adc");
    ASSERT_NE(h, nullptr);
    (*h)(ktest::board(), "0 300");
    put_le32(&area[52], 1);  // one second
    const gyro_cal_req req{GYRO_CAL_SIZE, area.data()};
    shaker = AMP_sensor_img_cmd(0xB60008D3, 0, reinterpret_cast<uintptr_t>(&req));
    rest = AMP_sensor_img_cmd(0xB60008D3, 1, reinterpret_cast<uintptr_t>(&req));
  });
  EXPECT_EQ(shaker, GYRO_CAL_NG) << log;
  EXPECT_EQ(rest, GYRO_CAL_NG) << log;
  EXPECT_EQ(get_le32(&area[gyro_cal_at::MEAN_X]), 300u * 256);
  EXPECT_EQ(get_le32(&area[gyro_cal_at::STD_X]), 0u);
}

}  // namespace
