// The OV2710's exposure, gain and frame-rate side: its tables against the formulas regenerated in
// Python, and what the sensor model makes of the registers written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "drv_test.h"
#include "ov2710.h"
#include "peripheral.h"

namespace {

using drv::B;
using drv::count;
using drv::run;

// 1080p read-out: HTS 2420, so a line lasts 30250 ns, 15488 in table units.
constexpr uint32_t PERIOD_1080 = 30250 * 512 / 1000;

size_t bus_writes() { return B().ov2710.log().size(); }

TEST(Ov2710Tables, MatchTheFormulas) {
  FILE* p = popen("python3 " OV2710_TABLES_PY, "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  std::istringstream in(text);
  std::string kind;
  unsigned shutter_rows = 0, agc_rows = 0;
  while (in >> kind) {
    unsigned i = 0;
    in >> i;
    if (kind == "E") {
      long long t = 0, code = 0, ev = 0;
      in >> t >> code >> ev;
      ASSERT_LT(i, OV2710_SHUTTER_ROWS);
      EXPECT_EQ(ov2710_exposure_table[i], t) << i;
      EXPECT_EQ(ov2710_shutter_code_table[i].code, code) << i;
      EXPECT_EQ(ov2710_shutter_code_table[i].ev, ev) << i;
      ++shutter_rows;
    } else {
      ASSERT_EQ(kind, "A");
      int linear = 0, gain = 0, a = 0, b = 0;
      in >> linear >> gain >> a >> b;
      ASSERT_LT(i, OV2710_AGC_ROWS);
      const ov2710_agc_row& r = ov2710_agc_table[i];
      EXPECT_EQ(r.linear, linear) << i;
      EXPECT_EQ(r.gain, gain) << i;
      EXPECT_EQ(r.r350a, a) << i;
      EXPECT_EQ(r.r350b, b) << i;
      ++agc_rows;
    }
  }
  EXPECT_EQ(shutter_rows, OV2710_SHUTTER_ROWS);
  EXPECT_EQ(agc_rows, OV2710_AGC_ROWS);
}

TEST(Ov2710Tables, TellingRows) {
  struct Row {
    unsigned index;
    uint32_t time;
  };
  const Row rows[] = {{0, 4096000000u}, {1, 4073879150u}, {384, 512000000u}, {512, 256000000u},
                      {884, 34133333u}, {978, 20480000u}, {1012, 17066667u}, {1106, 10240000u},
                      {1140, 8533333u}, {1234, 5120000u}, {1268, 4266667u},  {1536, 1000000u},
                      {1600, 707106u},  {1700, 402622u},  {1800, 233005u},   {1900, 140054u},
                      {2047, 77616u}};
  for (const Row& r : rows) EXPECT_EQ(ov2710_exposure_table[r.index], r.time) << r.index;
  // The shortest shutter spans about five 1080p lines.
  EXPECT_EQ(ov2710_exposure_table[2047] / PERIOD_1080, 5u);
  // The last row of each gain octave repeats the one before; unity gain has code 0.
  for (unsigned i : {15u, 31u, 47u, 63u, 79u, 95u}) {
    EXPECT_EQ(ov2710_agc_table[i].r350a, ov2710_agc_table[i - 1].r350a) << i;
    EXPECT_EQ(ov2710_agc_table[i].r350b, ov2710_agc_table[i - 1].r350b) << i;
  }
  EXPECT_EQ(ov2710_agc_table[0].r350a << 8 | ov2710_agc_table[0].r350b, 0x1FF);
  EXPECT_EQ(ov2710_agc_table[16].r350a << 8 | ov2710_agc_table[16].r350b, 0x0FF);
  EXPECT_EQ(ov2710_agc_table[96].r350a << 8 | ov2710_agc_table[96].r350b, 0);
}

TEST(Ov2710Tables, DisplayFractions) {
  struct Row {
    uint32_t index, num, den;
  };
  const Row rows[] = {
      {0, 8, 1},       {1, 79, 10},    {384, 1, 1},     {512, 1, 2},
      {768, 1, 8},     {884, 10, 150}, {1012, 10, 300}, {1140, 10, 600},
      {1106, 10, 498}, {1024, 1, 32},  {2047, 1, 8147},
  };
  for (const Row& r : rows) {
    uint32_t num = 0, den = 0;
    ASSERT_EQ(ov2710_shutter_to_fraction(r.index, &num, &den), 0) << r.index;
    EXPECT_EQ(num, r.num) << r.index;
    EXPECT_EQ(den, r.den) << r.index;
  }
  uint32_t num = 7, den = 7;
  EXPECT_EQ(ov2710_shutter_to_fraction(2048, &num, &den), -1);
  EXPECT_EQ(num, 7u);
}

TEST(Ov2710Exposure, ShutterLinesAndStatus) {
  run([] {
    peripheral_init();
    ASSERT_EQ(sensor_init(0), 0);
    EXPECT_EQ(ov2710_update_line_time(), 0);
    EXPECT_EQ(ov2710_line_time_ns(), 30250u);
    for (uint32_t index : {1012u, 1268u, 1536u, 2047u}) {
      B().ov2710.clear_log();
      ASSERT_EQ(ov2710_set_shutter(0, index), 0) << index;
      // Three ungrouped writes of the exposure in sixteenths of a line.
      ASSERT_EQ(bus_writes(), 3u);
      EXPECT_EQ(B().ov2710.log()[0].reg, 0x3500);
      EXPECT_TRUE(B().ov2710.groups().empty());
      EXPECT_EQ(B().ov2710.exposure_lines(), ov2710_exposure_table[index] / PERIOD_1080 - 3)
          << index;
      EXPECT_EQ(B().ov2710.dummy_lines(), 0u);
      ov2710_status s{};
      ov2710_get_status(&s);
      uint32_t num = 0, den = 0;
      ov2710_shutter_to_fraction(index, &num, &den);
      EXPECT_EQ(s.shutter_num, num);
      EXPECT_EQ(s.shutter_den, den);
      EXPECT_EQ(s.shutter_ev, -ov2710_shutter_code_table[index].ev);
      EXPECT_EQ(s.ev_den, 1000u);
      EXPECT_EQ(s.shutter_index, index);
      uint16_t cur = 0;
      ov2710_get_shutter(&cur);
      EXPECT_EQ(cur, index);
    }
    // Video never stretches the frame; a still exposure longer than a frame does.
    ASSERT_EQ(ov2710_set_shutter(0, 884), 0);
    EXPECT_EQ(B().ov2710.dummy_lines(), 0u);
    uint32_t lines = ov2710_exposure_table[884] / PERIOD_1080;
    ASSERT_EQ(ov2710_set_shutter(1, 884), 0);
    EXPECT_EQ(B().ov2710.dummy_lines(), lines - 1104);
    EXPECT_EQ(B().ov2710.exposure_lines(), lines - 3);
    EXPECT_NEAR(B().ov2710.fps(), 15.0, 0.1);
    // Seconds-long stills saturate the registers instead of wrapping.
    ASSERT_EQ(ov2710_set_shutter(1, 1), 0);
    EXPECT_EQ(B().ov2710.dummy_lines(), 0xFFFFu);
    EXPECT_EQ(B().ov2710.exposure_lines(), 0xFFFFu);
    // Re-applying writes the current index again, as video.
    ASSERT_EQ(ov2710_set_shutter(0, 1012), 0);
    B().ov2710.clear_log();
    ASSERT_EQ(ov2710_reapply_shutter(), 0);
    EXPECT_EQ(bus_writes(), 3u);
    EXPECT_EQ(B().ov2710.exposure_lines(), ov2710_exposure_table[1012] / PERIOD_1080 - 3);
    ASSERT_EQ(sensor_init(0), 0);
  });
}

TEST(Ov2710Exposure, RefusalsWriteNothing) {
  run([] {
    peripheral_init();
    ASSERT_EQ(sensor_init(0), 0);
    ASSERT_EQ(ov2710_set_shutter(0, 1012), 0);
    ASSERT_EQ(ov2710_set_agc_index(40), 0);
    ov2710_status before{};
    ov2710_get_status(&before);
    size_t mark = bus_writes();
    EXPECT_EQ(ov2710_set_shutter(0, 0), -1);
    EXPECT_EQ(ov2710_set_shutter(0, 2048), -1);
    EXPECT_EQ(ov2710_set_shutter(1, 0xFFFFFFFF), -1);
    EXPECT_EQ(ov2710_set_shutter(2, 1012), -1);
    EXPECT_EQ(ov2710_set_shutter(0xFFFFFFFF, 1012), -1);
    // Longer than the longest row: the nearest is index 0, which is refused.
    EXPECT_EQ(ov2710_set_shutter_time(0, 4096000000u), -1);
    EXPECT_EQ(ov2710_set_shutter_time(2, 17066667), -1);
    for (int32_t i : {0, -1, 97, 1000}) EXPECT_EQ(ov2710_set_agc_index(i), -1) << i;
    for (int32_t g : {-1, 6145, 100000}) EXPECT_EQ(ov2710_set_fine_gain(g), -1) << g;
    for (int32_t d : {-3, 4, 35, 39}) EXPECT_EQ(ov2710_set_gain_db(d), -1) << d;
    uint16_t out = 0;
    size_t m = drv::log_mark();
    EXPECT_EQ(ov2710_ev_index_to_gain(97, &out), -1);
    EXPECT_EQ(out, 0xFFFF);
    EXPECT_EQ(count(drv::log_since(m), "Non-valid ev index."), 1u);
    EXPECT_EQ(ov2710_set_slow_shutter(8, 15), -1);
    EXPECT_EQ(ov2710_set_slow_shutter(9, 15), -1);
    EXPECT_EQ(bus_writes(), mark);
    ov2710_status after{};
    ov2710_get_status(&after);
    EXPECT_EQ(after.shutter_index, before.shutter_index);
    EXPECT_EQ(after.gain, before.gain);
    EXPECT_EQ(after.cur_fps, before.cur_fps);
    uint16_t v = 0;
    ov2710_get_shutter(&v);
    EXPECT_EQ(v, 1012);
    ov2710_get_agc_index(&v);
    EXPECT_EQ(v, 40);
    // With no line length there is no line period to divide by.
    ov2710_write_reg(0x380C, 0);
    ov2710_write_reg(0x380D, 0);
    mark = bus_writes();
    EXPECT_EQ(ov2710_set_shutter(0, 1012), -1);
    EXPECT_EQ(bus_writes(), mark);
    ASSERT_EQ(sensor_init(0), 0);
  });
}

TEST(Ov2710Exposure, NearestIndexOfATime) {
  run([] {
    peripheral_init();
    ASSERT_EQ(sensor_init(0), 0);
    const auto& t = ov2710_exposure_table;
    // A pair of neighbours whose midpoint is a whole number, for the tie.
    unsigned k = 1000;
    while ((t[k] + t[k + 1]) % 2) ++k;
    struct Case {
      uint32_t time, index;
    };
    const Case cases[] = {
        {t[1012], 1012},
        {t[2047], 2047},
        {1, 2047},
        {t[1] + 1, 1},
        {(t[k] + t[k + 1]) / 2, k},
        {(t[k] + t[k + 1]) / 2 + 1, k},
        {(t[k] + t[k + 1]) / 2 - 1, k + 1},
        {t[300] - 1, 300},
        {t[1800] + 1, 1800},
    };
    for (const Case& c : cases) {
      ASSERT_EQ(ov2710_set_shutter_time(0, c.time), 0) << c.time;
      uint16_t cur = 0;
      ov2710_get_shutter(&cur);
      EXPECT_EQ(cur, c.index) << c.time;
    }
  });
}

TEST(Ov2710Gain, SettersUnderGroupHold) {
  run([] {
    peripheral_init();
    ASSERT_EQ(sensor_init(0), 0);
    ov2710_agc_info info{};
    ASSERT_EQ(ov2710_get_agc_info(&info), 0);
    const ov2710_agc_info want{0, 97, 16, 96, 96, 36, 6144, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&info, &want, sizeof info), 0);
    // What each setter chose: the row, the dB it records and the status gain.
    struct Case {
      int setter;  // 0 AGC index, 1 fine gain, 2 dB
      int32_t arg;
      unsigned row;
      uint16_t db;
      uint32_t status_gain;
    };
    const Case cases[] = {
        {0, 1, 1, 36, 6080 * 6144 / 1000},
        {0, 96, 96, 0, 0},
        {0, 50, 50, 17, 2944 * 6144 / 1000},
        {1, 6144, 0, 36, 6144 * 6144 / 1000},
        {1, 6143, 1, 36, 6080 * 6144 / 1000},
        {1, 0, 96, 0, 0},
        {1, 3000, 50, 17, 2944 * 6144 / 1000},
        {2, 36, 0, 36, 36 << 10},
        {2, 0, 96, 0, 0},
        {2, 3, 88, 3, 3 << 10},
        {2, 18, 48, 18, 18 << 10},
    };
    for (const Case& c : cases) {
      B().ov2710.clear_log();
      int r = c.setter == 0   ? ov2710_set_agc_index(c.arg)
              : c.setter == 1 ? ov2710_set_fine_gain(c.arg)
                              : ov2710_set_gain_db(c.arg);
      ASSERT_EQ(r, 0) << c.setter << " " << c.arg;
      const ov2710_agc_row& row = ov2710_agc_table[c.row];
      // One launched group holding the two gain bytes.
      ASSERT_EQ(B().ov2710.groups().size(), 1u);
      const auto& g = B().ov2710.groups()[0];
      ASSERT_EQ(g.size(), 2u);
      EXPECT_EQ(g[0].reg, 0x350A);
      EXPECT_EQ(g[1].reg, 0x350B);
      EXPECT_EQ(B().ov2710.gain_code(), row.r350a << 8 | row.r350b);
      uint16_t v = 0;
      ov2710_get_agc_index(&v);
      EXPECT_EQ(v, c.row);
      ov2710_get_gain(&v);
      EXPECT_EQ(v, static_cast<uint16_t>(row.gain));
      ov2710_get_gain_scaled(&v);
      EXPECT_EQ(v, c.db) << c.setter << " " << c.arg;
      ov2710_status s{};
      ov2710_get_status(&s);
      EXPECT_EQ(s.gain, c.status_gain) << c.setter << " " << c.arg;
    }
    // Every row's code gives the sensor about the gain the row stands for.
    for (int32_t i = 1; i < 97; ++i) {
      ASSERT_EQ(ov2710_set_agc_index(i), 0);
      EXPECT_NEAR(B().ov2710.gain(), ov2710_agc_table[i].linear / 256.0,
                  ov2710_agc_table[i].linear / 256.0 * 0.06)
          << i;
    }
    // The lookup changes nothing on the sensor.
    size_t mark = bus_writes();
    for (unsigned i : {0u, 17u, 96u}) {
      uint16_t out = 0;
      EXPECT_EQ(ov2710_ev_index_to_gain(i, &out), 0);
      EXPECT_EQ(out, 6144 - 64 * i);
    }
    EXPECT_EQ(bus_writes(), mark);
  });
}

TEST(Ov2710Exposure, DefaultsAndLineTimes) {
  uint16_t p[OV2710_DEFAULT_PARAMS] = {};
  ASSERT_EQ(ov2710_get_default_params(p), 0);
  const uint16_t want[] = {0x0800, 0x0080, 0x4050, 0x9FD3, 8,   1268, 1234,
                           1140,   1106,   1012,   978,    884, 512};
  for (unsigned i = 0; i < OV2710_DEFAULT_PARAMS; ++i) EXPECT_EQ(p[i], want[i]) << i;
  // The codes of the longest and shortest shutter are those of the table's ends.
  EXPECT_EQ(p[2], ov2710_shutter_code_table[0].code);
  EXPECT_EQ(p[3], ov2710_shutter_code_table[2047].code);
  struct Case {
    uint32_t mode;
    int result;
    uint32_t ns;
  };
  const Case cases[] = {{0, 0, 30250}, {1, 0, 22450}, {3, 0, 44850}, {18, 0, 30250},
                        {4, 0, 0},     {33, 0, 0},    {34, -1, 99}};
  for (const Case& c : cases) {
    uint32_t ns = 99;
    EXPECT_EQ(ov2710_get_line_time(c.mode, &ns), c.result) << c.mode;
    EXPECT_EQ(ns, c.ns) << c.mode;
  }
}

TEST(Ov2710SlowShutter, DividersAndFrameRate) {
  run([] {
    peripheral_init();
    struct Case {
      uint32_t mode, fps;
      uint16_t vts;
      bool unsupported;
    };
    const Case cases[] = {
        {0, 30, 1104, false},  {0, 15, 2208, false}, {0, 8, 4416, false}, {0, 4, 8832, false},
        {0, 10, 1104, true},   {0, 60, 1104, true},  {1, 60, 744, false}, {1, 30, 1488, false},
        {1, 15, 2976, false},  {1, 8, 5952, false},  {1, 25, 744, true},  {14, 4, 1104, false},
        {30, 15, 1104, false},
    };
    for (const Case& c : cases) {
      // Mode 14 (still) has no rate of its own, mode 30 is empty: no divider, no message.
      ASSERT_EQ(sensor_init(c.mode == 1 ? 1 : 0), 0);
      uint16_t hts = 0, vts = 0;
      size_t m = drv::log_mark();
      B().ov2710.clear_log();
      ASSERT_EQ(ov2710_calc_slow_shutter(c.mode, c.fps, &hts, &vts), 0);
      EXPECT_EQ(hts, c.mode == 1 ? 1796 : 2420);
      EXPECT_EQ(vts, c.vts) << c.mode << " " << c.fps;
      EXPECT_EQ(count(drv::log_since(m), "====This frame rate not supported===="),
                c.unsupported ? 1u : 0u)
          << c.mode << " " << c.fps;
      EXPECT_EQ(bus_writes(), 0u);
    }

    // 1080p30 slowed to 15 and 8 frames a second: dummy lines, the model's rate and the limit on
    // the exposure.
    for (uint32_t fps : {15u, 8u}) {
      ASSERT_EQ(sensor_init(0), 0);
      size_t m = drv::log_mark();
      ASSERT_EQ(ov2710_set_slow_shutter(0, fps), 0);
      EXPECT_EQ(count(drv::log_since(m), "*~ OV2710 slow shutter ~*"), 1u);
      uint32_t length = 1104u * (fps == 15 ? 2 : 4);
      EXPECT_EQ(B().ov2710.dummy_lines(), length - 1104);
      EXPECT_NEAR(B().ov2710.fps(), 30.0 * 1104 / length, 0.05);
      ov2710_status s{};
      ov2710_get_status(&s);
      EXPECT_EQ(s.cur_fps, fps);
      EXPECT_EQ(s.mode_fps, 30);
      // Video now reaches past the normal frame, up to the slowed one, and no further.
      ASSERT_EQ(ov2710_set_shutter(0, 978), 0);
      EXPECT_EQ(B().ov2710.exposure_lines(), ov2710_exposure_table[978] / PERIOD_1080 - 3);
      ASSERT_EQ(ov2710_set_shutter(0, 512), 0);
      EXPECT_EQ(B().ov2710.exposure_lines(), length - 3);
      EXPECT_EQ(B().ov2710.dummy_lines(), length - 1104);
    }

    // The binning switch stretches the new read-out's frame and puts the shutter into the new
    // lines, inside the same group: the shutter of index 512, longer than the slowed frame,
    // fills it again.
    ASSERT_EQ(ov2710_set_slow_shutter(0, 15), 0);
    B().ov2710.clear_log();
    ASSERT_EQ(ov2710_set_binning(30), 0);  // column 2: VTS 870
    ASSERT_EQ(B().ov2710.groups().size(), 1u);
    const auto& g = B().ov2710.groups()[0];
    ASSERT_EQ(g.size(), OV2710_READOUT_ROWS + 2 + 3);
    EXPECT_EQ(g[OV2710_READOUT_ROWS].reg, 0x350C);
    EXPECT_EQ(g.back().reg, 0x3502);
    EXPECT_EQ(B().ov2710.dummy_lines(), 870u);
    EXPECT_EQ(B().ov2710.exposure_lines(), 870u + 870u - 3);
    EXPECT_NEAR(B().ov2710.fps(), 15.0, 0.1);

    // Writing the mode again ends slow shutter; so does the mode's own rate.
    EXPECT_EQ(set_sensor_mode(0), 1);
    ov2710_status s{};
    ov2710_get_status(&s);
    EXPECT_EQ(s.cur_fps, 30);
    EXPECT_EQ(B().ov2710.dummy_lines(), 0u);
    ASSERT_EQ(ov2710_set_slow_shutter(0, 15), 0);
    ASSERT_EQ(ov2710_set_slow_shutter(0, 30), 0);
    EXPECT_EQ(B().ov2710.dummy_lines(), 0u);
    ov2710_get_status(&s);
    EXPECT_EQ(s.cur_fps, 30);
    EXPECT_NEAR(B().ov2710.fps(), 30.0, 0.1);
  });
}

}  // namespace
