// The G-sensor on the board's accelerometer model: the driver's conversion, the shock table
// (exact threshold, one mg more, level 0, the hold-off with the reference frozen), a silent or
// stuck chip that raises no shock and gives no sample, and the log lines of the samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "apps/gps.h"
#include "apps/gsensor.h"
#include "hmi.h"
#include "ktest.h"
#include "peripheral.h"
#include "sim/scenario.h"
#include "systest.h"
#include "vireo/app_pref.h"

// A sentence with its checksum (gps_test.cpp).
std::string nmea(const std::string& body);

namespace {

sim::Lis3dh& chip() { return ktest::board().gsensor; }

int shocks_posted() {
  int n = 0;
  HMI_MSG m = 0;
  while (hmi_trcv_msg(&m, TMO_POL) == E_OK) n += m == HMSG_USER_SHAKE_BUTTON;
  return n;
}

void up(uint8_t x, uint8_t y, uint8_t z) {
  systest::system_start();
  peripheral_init();
  user_pref.b = USER_PREF_DEFAULT;
  user_pref.set8(PREF_GSENSOR_X, x);
  user_pref.set8(PREF_GSENSOR_Y, y);
  user_pref.set8(PREF_GSENSOR_Z, z);
  lis3dh_init();
  gsensor_detect_reset();
  shocks_posted();
}

// One sample a little later, checked as the task does; the posted shocks counted.
int sample(std::array<int32_t, 3>* out = nullptr) {
  dly_tsk(20);
  int32_t x = 0, y = 0, z = 0;
  if (lis3dh_read_xyz(&x, &y, &z) != 0) return -1;
  if (out) *out = {x, y, z};
  gsensor_check({x, y, z});
  return shocks_posted();
}

TEST(Gsensor, ConversionOfTheOutputs) {
  struct C {
    uint8_t lo, hi;
    bool ok;
    int32_t mg;
  };
  const C table[] = {
      {0x00, 0x00, true, 0},      {0x10, 0x00, true, 0},        {0x30, 0x33, true, 800},
      {0xF0, 0x7F, true, 2000},   {0x00, 0x80, true, -2000},     {0x10, 0x80, true, -2000},
      {0xF0, 0xFF, true, 0},      {0xD0, 0xCC, true, -800},
  };
  for (const C& c : table) {
    int32_t mg = 12345;
    EXPECT_EQ(lis3dh_to_mg(c.lo, c.hi, &mg), c.ok) << int(c.hi) << " " << int(c.lo);
    EXPECT_EQ(mg, c.ok ? c.mg : 12345) << int(c.hi) << " " << int(c.lo);
  }
}

struct ShockCase {
  const char* name;
  std::array<uint8_t, 3> levels;
  std::array<double, 3> shock_mg;
  int want;
};

void PrintTo(const ShockCase& c, std::ostream* os) { *os << c.name; }

class ShockTable : public testing::TestWithParam<ShockCase> {};

TEST_P(ShockTable, ThroughTheModel) {
  const ShockCase c = GetParam();
  ktest::run([&] {
    up(c.levels[0], c.levels[1], c.levels[2]);
    ASSERT_EQ(sample(), 0);  // the reference
    chip().shock(c.shock_mg, 50 * sim::NS_PER_MS);
    std::array<int32_t, 3> s{};
    EXPECT_EQ(sample(&s), c.want) << s[0] << " " << s[1] << " " << s[2];
  });
}

// Level 1 is 800 mg, level 10 is 25 mg. The model's 800 mg read back as 800, 801 as 801.
INSTANTIATE_TEST_SUITE_P(
    Levels, ShockTable,
    testing::Values(ShockCase{"exact_threshold", {0, 1, 0}, {0, 800, 0}, 0},
                    ShockCase{"one_mg_more", {0, 1, 0}, {0, 801, 0}, 1},
                    ShockCase{"negative_one_mg_more", {0, 1, 0}, {0, -801, 0}, 1},
                    ShockCase{"x_axis_finest", {10, 0, 0}, {26, 0, 0}, 1},
                    ShockCase{"x_axis_finest_exact", {10, 0, 0}, {25, 0, 0}, 0},
                    ShockCase{"z_axis", {0, 0, 5}, {0, 0, -500}, 1},
                    ShockCase{"level_0_never", {0, 0, 0}, {1900, 1900, -1900}, 0},
                    ShockCase{"other_axis_off", {0, 1, 0}, {1500, 0, 0}, 0}),
    [](const testing::TestParamInfo<ShockCase>& i) { return i.param.name; });

TEST(Gsensor, HoldOffFreezesTheReference) {
  ktest::run([] {
    up(0, 3, 0);  // 600 mg
    ASSERT_EQ(sample(), 0);
    chip().shock({0, 1500, 0}, 100 * sim::NS_PER_MS);
    ASSERT_EQ(sample(), 1);
    // The shock's sample became the reference. The car keeps shaking for 50 samples, each far
    // from it: nothing is posted and the reference stays frozen.
    EXPECT_EQ(gsensor_detect_state().reference[1], 1500);
    chip().set_gravity({0, 700, 1000});
    for (int i = 0; i < GSENSOR_HOLD_OFF; ++i) ASSERT_EQ(sample(), 0) << i;
    EXPECT_EQ(gsensor_detect_state().reference[1], 1500);
    EXPECT_EQ(gsensor_detect_state().hold_off, 0);
    // The first sample after the hold-off is compared with that reference.
    EXPECT_EQ(sample(), 1);
    EXPECT_EQ(gsensor_detect_state().hold_off, GSENSOR_HOLD_OFF);
  });
}

TEST(Gsensor, SilentOrStuckChipGivesNoSampleAndNoShock) {
  ktest::run([] {
    up(0, 1, 0);
    ASSERT_EQ(sample(), 0);
    const std::array<int32_t, 3> ref = gsensor_detect_state().reference;
    for (auto fault : {sim::Lis3dh::Fault::Nak, sim::Lis3dh::Fault::Stuck}) {
      chip().set_fault(fault);
      int32_t x = 7, y = 7, z = 7;
      EXPECT_EQ(lis3dh_read_xyz(&x, &y, &z), -1);
      EXPECT_EQ(x, 7);
      EXPECT_EQ(y, 7);
      EXPECT_EQ(z, 7);
      EXPECT_EQ(sample(), -1);
    }
    EXPECT_EQ(gsensor_detect_state().reference, ref);
    chip().set_fault(sim::Lis3dh::Fault::None);
    EXPECT_EQ(sample(), 0);
  });
}

TEST(Gsensor, ChipReadsZerosUntilEnabled) {
  ktest::run([] {
    systest::system_start();
    peripheral_init();
    int32_t x = 5, y = 5, z = 5;
    chip().set_gravity({100, 200, 300});
    // Axes enabled at reset but no rate: no sample ready.
    EXPECT_EQ(lis3dh_read_xyz(&x, &y, &z), -1);
    lis3dh_init();
    dly_tsk(20);
    ASSERT_EQ(lis3dh_read_xyz(&x, &y, &z), 0);
    EXPECT_EQ(chip().reg(0x20), 0x57);
    EXPECT_EQ(chip().reg(0x23), 0x08);
    EXPECT_NEAR(x, 100, 1);
    EXPECT_NEAR(y, 200, 1);
    EXPECT_NEAR(z, 300, 1);
  });
}

// The lines of the chip at rest (gravity on Z) waiting in the log; -1 when anything else is there.
int rest_lines() {
  char text[GSENSOR_LOG_SIZE];
  gsensor_log_pending(text, sizeof text);
  const std::string log(text), line = "[S]\t0\t1000\t0\r\n";
  size_t n = 0;
  for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++n;
  return n * line.size() == log.size() ? static_cast<int>(n) : -1;
}

// The task itself: ten samples a second reach the log while the chip answers. A chip that stops
// acknowledging (each transfer then waits out the bus's time-out) gives neither a shock, though
// the finest level would take its zeros for one, nor a line; the samples come back with it.
TEST(Gsensor, TaskSkipsTheSamplesOfASilentChip) {
  ktest::run([] {
    systest::system_start();
    peripheral_init();
    user_pref.b = USER_PREF_DEFAULT;
    for (uint16_t p : {PREF_GSENSOR_X, PREF_GSENSOR_Y, PREF_GSENSOR_Z}) user_pref.set8(p, 10);
    gps_fix_reset();
    gsensor_init();
    gsensor_detect_start();
    dly_tsk(1000);  // the chip's set-up
    shocks_posted();
    gsensor_log_start();
    dly_tsk(550);
    const int before = rest_lines();
    EXPECT_GE(before, 5);
    EXPECT_LE(before, 6);
    chip().set_fault(sim::Lis3dh::Fault::Nak);
    dly_tsk(2000);
    const int silent = rest_lines();
    EXPECT_EQ(silent, before) << "no sample while the chip is silent";
    chip().set_fault(sim::Lis3dh::Fault::None);
    dly_tsk(1000);
    const int after = rest_lines();
    gsensor_detect_stop();
    EXPECT_GE(after, silent + 5) << "the samples come back";
    EXPECT_LT(after, 20) << "nothing for the silent seconds";
    EXPECT_EQ(shocks_posted(), 0);
    gsensor_log_stop();
  });
}

TEST(Gsensor, LogLinesCarrySamplesAndOnceASecondTheFix) {
  ktest::run([] {
    up(0, 0, 0);
    gps_fix_reset();
    gsensor_log_start();
    // No movie yet: the lines wait in the buffer.
    gsensor_log_sample(-5, 1000, 12, 0);
    const int r = gps_nmea_parse(
        nmea("GPRMC,123519,A,2232.1234,N,11404.5678,E,022.4,084.4,230314,,").c_str());
    ASSERT_EQ(r, GPS_NMEA_USED);
    gsensor_log_sample(1, 2, 3, 1);
    char text[512];
    gsensor_log_pending(text, sizeof text);
    EXPECT_STREQ(text,
                 "[S]\t-5\t1000\t-12\r\n"
                 "[G]\t2014-03-23 12:35:19\tN22.535390\tE114.076130\t0\t84\r\n"
                 "[S]\t1\t2\t-3\r\n");
    gsensor_log_stop();
    EXPECT_EQ(gsensor_log_pending(text, sizeof text), 0);
  });
}

}  // namespace

namespace {

std::string with_sum(const std::string& body) { return nmea(body) + "\r\n"; }

// The module's log grouped by second: a burst begins where the UTC time changes.
TEST(GpsModule, BurstsBySecond) {
  const std::string log = with_sum("GPRMC,000001,A,2232.1234,N,11404.5678,E,0,0,010120,,") +
                          with_sum("GPVTG,054.7,T,,M,005.5,N,010.2,K") +
                          with_sum("GPRMC,000002,A,2232.1234,N,11404.5678,E,0,0,010120,,") +
                          with_sum("GPGGA,000002,2232.1234,N,11404.5678,E,1,08,0.9,5.4,M,4.9,M,,") +
                          "junk\r\n" + with_sum("GPRMC,000003,A,2232.1234,N,11404.5678,E,0,0,010120,,");
  const std::vector<std::string> b = sim::GpsModule::split_bursts(log);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(std::count(b[0].begin(), b[0].end(), '\n'), 2);
  EXPECT_EQ(std::count(b[1].begin(), b[1].end(), '\n'), 2);
  EXPECT_EQ(b[2].rfind("$GPRMC,000003", 0), 0u);
}

// The receiver on the board's UART: the module's sentences, a byte a millisecond, give the fix;
// garbled ones (wrong checksum, cut short, longer than the line buffer) are dropped with a
// message and change nothing; the fix stays the last sound one.
TEST(GpsModule, ReceiverTakesTheFixAndDropsGarbledSentences) {
  ktest::run([] {
    systest::system_start();
    peripheral_init();
    user_pref.b = USER_PREF_DEFAULT;
    gps_up500_init();
    up500_start();
    std::string log;
    for (int s = 0; s < 6; ++s) {
      char body[96];
      std::snprintf(body, sizeof body, "GPRMC,00000%d,A,22%02d.0000,N,11404.5678,E,0,0,010120,,", s,
                    30 + s);
      log += with_sum(body) + with_sum("GPVTG,054.7,T,,M,005.5,N,010.2,K");
    }
    sim::GpsModule& gps = ktest::board().gps;
    gps.play_text(log);
    dly_tsk(1500);
    EXPECT_EQ(gps_fix_valid(), 1);
    EXPECT_EQ(gps_fix.lat_frac, 516666);  // 22 deg 31 min, the second second's
    gps.garble(3);  // the RMC, VTG and RMC of the next two seconds
    dly_tsk(2000);
    EXPECT_EQ(gps_fix.lat_frac, 516666);
    dly_tsk(1000);
    EXPECT_EQ(gps_fix.lat_frac, 566666);  // 22 deg 34 min: sound again
    const std::string tap = ktest::board().log_tap();
    EXPECT_NE(tap.find("GPS: sentence dropped (checksum error)"), std::string::npos) << tap;
    EXPECT_NE(tap.find("GPS: sentence dropped (not a sentence)"), std::string::npos) << tap;
    up500_stop();
  });
}

}  // namespace

namespace {

// A trace from a drive is the whole acceleration while it plays (interpolated between its rows),
// gravity again after its end; shocks add on top.
TEST(GsensorModel, TracePlaysInVirtualTime) {
  const std::string csv = testing::TempDir() + "/drive.csv";
  {
    std::ofstream f(csv);
    f << "t,x,y,z\n0,0,0,1000\n1,100,-200,900\n2,100,-200,900\n";
  }
  sim::Lis3dh m;
  m.reset();
  std::string why;
  ASSERT_TRUE(m.play_trace(csv, &why)) << why;
  const sim::ns_t t0 = sim::sched().now();
  const auto a = m.acceleration(t0 + sim::NS_PER_S / 2);
  EXPECT_NEAR(a[0], 50, 1e-9);
  EXPECT_NEAR(a[1], -100, 1e-9);
  EXPECT_NEAR(a[2], 950, 1e-9);
  EXPECT_EQ(m.acceleration(t0 + 3 * sim::NS_PER_S), (std::array<double, 3>{0, 0, 1000}));
  m.shock({0, 1500, 0}, 100 * sim::NS_PER_MS);
  // 50 ms into the trace its Y is -10 mg.
  EXPECT_NEAR(m.acceleration(sim::sched().now() + 50 * sim::NS_PER_MS)[1], 1500 - 10, 1e-9);
  EXPECT_FALSE(m.play_trace(testing::TempDir() + "/none.csv", &why));
  EXPECT_NE(why.find("cannot read"), std::string::npos);
}

// Scenario lines of the two devices are checked when the scenario is loaded.
TEST(GsensorModel, ScenarioLinesAreChecked) {
  struct L {
    const char* line;
    bool ok;
  };
  const L lines[] = {{"1s gsensor shock 0 1500 0", true},  {"1s gsensor shock 0 1500 0 250ms", true},
                     {"1s gsensor shock 0 1500", false},   {"1s gsensor shock 0 1 2 soon", false},
                     {"1s gsensor nak", true},             {"1s gsensor wobble", false},
                     {"1s gps garble", true},              {"1s gps garble 0", false},
                     {"1s gps off", true},                 {"1s gps /no/such.nmea", false}};
  for (const L& l : lines) {
    sim::Scenario sc;
    EXPECT_EQ(sc.parse(std::string(l.line) + "\n").empty(), l.ok) << l.line;
  }
}

}  // namespace
