// The OV2710 driver's set-up side and the video input, judged by the sensor model's register log
// and the video-input model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "drv_test.h"
#include "ov2710.h"
#include "peripheral.h"
#include "vin.h"

namespace {

using drv::B;
using drv::count;
using drv::run;

using RegLog = std::vector<std::pair<uint16_t, uint8_t>>;

// Keeps just the register and value of each logged write, in order, so that a log can be compared
// directly with the driver's tables.
RegLog sensor_log() {
  RegLog out;
  for (const auto& w : B().ov2710.log()) out.push_back({w.reg, w.value});
  return out;
}

// Columns are numbered from 1, while the value array in each row starts at 0, hence col - 1;
// column 0 would index outside the array. The timing table ov2710_columns is different: it is
// indexed by the column number itself.
RegLog column_rows(unsigned col) {
  RegLog out;
  for (const ov2710_readout_row& r : ov2710_readout) out.push_back({r.reg, r.v[col - 1]});
  return out;
}

// The vectors are compared element by element, so the order counts: power-up list, read-out
// column, then the mirror registers. The mirror rows come last so that they override what the
// column wrote.
RegLog expected_init(unsigned col, bool mirror) {
  RegLog out;
  for (const ov2710_reg_val& r : ov2710_powerup) out.push_back({r.reg, r.val});
  RegLog c = column_rows(col);
  out.insert(out.end(), c.begin(), c.end());
  if (mirror)
    for (const ov2710_reg_val& r : ov2710_mirror_regs) out.push_back({r.reg, r.val});
  return out;
}

// What one mode should produce: its read-out column, whether it has a mirrored form at all, and
// the video input window in pixels.
struct ModeRow {
  uint32_t mode;
  unsigned column;
  bool mirror_rows;  // with the mirror flag set
  uint32_t x, y, w, h;
};
// Every usable mode (8, 9 and 13 to 15 after the first initialisation selected still slot 1).
const ModeRow MODES[] = {
    {0, 1, true, 0, 4, 1920, 1080},    {1, 4, true, 0, 4, 1280, 720},
    {2, 1, true, 0, 4, 1920, 1080},    {3, 10, true, 160, 4, 960, 720},
    {8, 1, true, 0, 4, 1920, 1080},    {9, 1, false, 0, 4, 1920, 1080},
    {10, 4, true, 0, 4, 1280, 720},    {13, 1, false, 0, 4, 1920, 1080},
    {14, 1, true, 0, 4, 1920, 1080},   {15, 1, false, 0, 4, 1920, 1080},
    {16, 10, false, 160, 4, 960, 720}, {18, 13, true, 0, 4, 1920, 1080},
};

TEST(Ov2710, SensorInitOfEveryMode) {
  for (bool mirror : {false, true}) {
    for (const ModeRow& r : MODES) {
      run([&] {
        peripheral_init();
        B().ov2710.clear_log();
        // The flag must be set before sensor_init, which reads it while building the register
        // sequence.
        ov2710_set_mirror_flag(mirror);
        size_t m = drv::log_mark();
        // ASSERT returns only from this lambda, so a failing mode ends its own run and the loops
        // carry on with the next one.
        ASSERT_EQ(sensor_init(r.mode), 0) << r.mode;
        EXPECT_EQ(sensor_log(), expected_init(r.column, mirror && r.mirror_rows)) << r.mode;
        // Reset pulse on GPIO 10 and the software reset in the list.
        EXPECT_GE(B().ov2710.pin_resets(), 1u);
        EXPECT_EQ(B().ov2710.software_resets(), 1u);
        // The video input: ready, configured, enabled, the window and 0x018.
        EXPECT_TRUE(B().vin.enabled());
        // Bit 30 is left out of the comparison; the rest is the configuration word that the
        // accessor test also expects, plus 0x80.
        EXPECT_EQ(B().vin.reg(0x000) & ~(1u << 30), 0x00010005u | 0x80);
        // Modes 13 and 15 are expected to leave an end register of all ones. Their start register
        // and 0x018 still follow the row like those of other modes.
        bool empty = r.mode == 13 || r.mode == 15;
        EXPECT_EQ(B().vin.reg(0x02C), r.x << 16 | r.y) << r.mode;
        // The end is the last pixel inside the window. Mode 3 starts at 160, 4 with 960 x 720, so
        // it ends at 1119, 723; register 0x018 lies 20 short of that in both directions, at 1099,
        // 703.
        EXPECT_EQ(B().vin.reg(0x030), empty ? 0xFFFFFFFFu : (r.x + r.w - 1) << 16 | (r.y + r.h - 1))
            << r.mode;
        EXPECT_EQ(B().vin.reg(0x018), (r.x + r.w - 21) << 16 | (r.y + r.h - 21)) << r.mode;
        std::string out = drv::log_since(m);
        EXPECT_EQ(count(out, "[OV2710]:Sensor Driver Version #2710"), 1u);
        EXPECT_EQ(count(out, "[OV2710]:sensor_init(), mode = " + std::to_string(r.mode)), 1u);
        EXPECT_EQ(ov2710_hts(), ov2710_columns[r.column].hts);
        EXPECT_EQ(ov2710_vts(), ov2710_columns[r.column].vts);
        // set_sensor_mode rewrites only the mode registers.
        B().ov2710.clear_log();
        // Success is 1 here but 0 from sensor_init, while both return -1 for an empty mode. A
        // caller that tests for zero cannot treat the two alike.
        EXPECT_EQ(set_sensor_mode(r.mode), 1);
        RegLog want = column_rows(r.column);
        if (mirror && r.mirror_rows)
          for (const ov2710_reg_val& x : ov2710_mirror_regs) want.push_back({x.reg, x.val});
        EXPECT_EQ(sensor_log(), want) << r.mode;
      });
    }
  }
}

TEST(Ov2710, EmptyModesTouchNothing) {
  run([] {
    peripheral_init();
    for (uint32_t mode : {4u, 5u, 6u, 7u, 11u, 12u, 17u, 19u, 23u, 33u, 34u, 1000u}) {
      B().ov2710.clear_log();
      EXPECT_EQ(sensor_init(mode), -1) << mode;
      EXPECT_EQ(set_sensor_mode(mode), -1) << mode;
      EXPECT_TRUE(B().ov2710.log().empty()) << mode;
      // A refused mode must be rejected before the video input is reset, not just before the
      // sensor is written, so a running picture is not disturbed.
      EXPECT_EQ(B().vin.resets(), 0u);
    }
  });
}

TEST(Ov2710, ModelFrameRateOfEachColumn) {
  run([] {
    peripheral_init();
    ASSERT_EQ(sensor_init(0), 0);
    // The loop includes OV2710_COLUMNS itself, as columns count from 1.
    for (unsigned col = 1; col <= OV2710_COLUMNS; ++col) {
      ov2710_write_readout(col);
      const ov2710_column_timing& c = ov2710_columns[col];
      EXPECT_EQ(B().ov2710.hts(), c.hts) << col;
      EXPECT_EQ(B().ov2710.vts(), c.vts) << col;
      // The tolerance is one percent of the column's own rate, so 0.6 fps at 60 fps, which leaves
      // room for the rounding of the line and frame lengths.
      EXPECT_NEAR(B().ov2710.fps(), c.fps, c.fps * 0.01) << col;
      EXPECT_EQ(B().ov2710.binned(), col == 11) << col;
      // Column 11 is the binned read-out, and its size in the model is not compared with the
      // table.
      if (col != 11) {
        EXPECT_EQ(B().ov2710.width(), c.w) << col;
        EXPECT_EQ(B().ov2710.height(), c.h) << col;
      }
    }
  });
}

TEST(Ov2710, ZoomSweep) {
  // Each run is the last zoom step served by a column, then that column. Mode 0 uses column 1 for
  // steps 0 to 23, column 2 for 24 to 36 and column 3 for 37 to 40. The window fields describe the
  // crop at the final step, 40.
  struct Sweep { uint32_t mode; std::vector<std::pair<uint32_t, unsigned>> runs; uint32_t w, h, x, y; };
  const Sweep sweeps[] = {
      {0, {{23, 1}, {36, 2}, {40, 3}}, 960, 540, 104, 64},
      {1, {{12, 4}, {16, 5}, {24, 6}, {29, 7}, {35, 8}, {40, 9}}, 640, 360, 36, 24},
      {2, {{40, 1}}, 960, 540, 480, 274},
      {3, {{40, 10}}, 480, 360, 400, 184},
      {10, {{40, 4}}, 640, 360, 320, 184},
  };
  for (const Sweep& s : sweeps) {
    run([&] {
      peripheral_init();
      // The sweep begins and ends at step 0, so it neither depends on a step set earlier nor
      // leaves one behind for whatever runs next.
      ASSERT_EQ(ov2710_set_zoom_step(0, 0), 0);
      ASSERT_EQ(sensor_init(s.mode), 0);
      for (uint32_t step = 0; step <= 40; ++step) {
        unsigned want = 0;
        // Takes the first run that reaches this step. Zero can stand for not found because no
        // column has that number.
        for (auto& [last, col] : s.runs)
          if (!want && step <= last) want = col;
        // The step is selected first and the matching column is sent to the sensor by
        // ov2710_set_binning; selecting alone is not what the register checks below look at.
        ASSERT_EQ(ov2710_set_zoom_step(step, 0), 0);
        B().ov2710.clear_log();
        ASSERT_EQ(ov2710_set_binning(step), 0);
        // One group: hold, the column's rows, end, launch.
        ASSERT_EQ(B().ov2710.groups().size(), 1u);
        EXPECT_EQ(B().ov2710.groups()[0].size(), OV2710_READOUT_ROWS);
        EXPECT_EQ(B().ov2710.vts(), ov2710_columns[want].vts) << s.mode << " step " << step;
        EXPECT_EQ(B().ov2710.hts(), ov2710_columns[want].hts) << s.mode << " step " << step;
        const ov2710_zoom& z = ov2710_mode_desc(s.mode)->steps[step];
        EXPECT_EQ(z.column, want);
        // The ratio is in thousandths: step 0 gives 1000, step 16 gives 80000 / 64 = 1250, and
        // step 40 gives 2000, a zoom of two.
        EXPECT_EQ(z.ratio, static_cast<uint16_t>(std::lround(1000.0 * 80 / (80 - step))));
      }
      ov2710_info info{};
      ov2710_get_info(&info);
      const ov2710_window_slot& w = info.slot[s.mode];
      // At step 40 the crop is half the mode's size. Without a column change it is centred in the
      // original window: mode 2 gives x = (1920 - 960) / 2 = 480 and y = 4 + (1080 - 540) / 2 =
      // 274. Modes 0 and 1 have moved to other columns by then, so their offsets are smaller.
      EXPECT_EQ(w.crop_w, s.w);
      EXPECT_EQ(w.crop_h, s.h);
      EXPECT_EQ(w.crop_x, s.x);
      EXPECT_EQ(w.crop_y, s.y);
      ASSERT_EQ(ov2710_set_zoom_step(0, 0), 0);
    });
  }
}

TEST(Ov2710, BinningLandsInOneGroup) {
  run([] {
    peripheral_init();
    ASSERT_EQ(sensor_init(2), 0);
    B().ov2710.clear_log();
    size_t m = drv::log_mark();
    ASSERT_EQ(ov2710_set_binning(0), 0);
    const auto& log = B().ov2710.log();
    // The three extra writes are the group start in front and the group end and launch behind. The
    // sensor applies the rows together at the launch, so no frame is read out with a mixture of
    // old and new timing.
    ASSERT_EQ(log.size(), OV2710_READOUT_ROWS + 3);
    EXPECT_EQ(log.front().reg, 0x3212);
    EXPECT_EQ(log.front().value, 0x00);
    EXPECT_EQ(log[log.size() - 2].value, 0x10);
    EXPECT_EQ(log.back().value, 0xA0);
    ASSERT_EQ(B().ov2710.groups().size(), 1u);
    EXPECT_EQ(count(drv::log_since(m), "###Binning mode:0"), 1u);
  });
}

TEST(Ov2710, Mode18StaysAtZoomStepZero) {
  run([] {
    peripheral_init();
    ASSERT_EQ(sensor_init(18), 0);
    B().ov2710.clear_log();
    // Mode 18 accepts step 0 alone, and ov2710_set_binning refuses other steps too, before any
    // write. Step 41 is beyond the range that the zooming modes accept.
    EXPECT_EQ(ov2710_set_zoom_step(1, 0), -1);
    EXPECT_EQ(ov2710_set_zoom_step(40, 0), -1);
    EXPECT_EQ(ov2710_set_binning(1), -1);
    EXPECT_TRUE(B().ov2710.log().empty());
    EXPECT_EQ(ov2710_set_zoom_step(0, 0), 0);
    EXPECT_EQ(ov2710_set_zoom_step(41, 0), -1);
  });
}

TEST(Ov2710, FlipAndMirror) {
  run([] {
    peripheral_init();
    ASSERT_EQ(sensor_init(1), 0);
    B().ov2710.clear_log();
    size_t m = drv::log_mark();
    ov2710_set_flip(1, 1);
    RegLog mirror;
    for (const ov2710_reg_val& r : ov2710_mirror_regs) mirror.push_back({r.reg, r.val});
    // Switching the mirror on sends only the mirror registers on top of the running read-out.
    EXPECT_EQ(sensor_log(), mirror);
    EXPECT_EQ(count(drv::log_since(m), "init sensor seq mode=1"), 1u);
    EXPECT_TRUE(B().ov2710.mirrored());
    B().ov2710.clear_log();
    ov2710_set_flip(1, 0);
    // Switching it off rewrites the whole column, 4 for mode 1, because the column holds the
    // unmirrored values that the mirror registers replaced.
    EXPECT_EQ(sensor_log(), column_rows(4));
    EXPECT_FALSE(B().ov2710.mirrored());
    // Mode 16 has no mirrored read-out.
    B().ov2710.clear_log();
    ov2710_set_flip(16, 1);
    EXPECT_TRUE(B().ov2710.log().empty());
  });
}

TEST(Ov2710, Commands) {
  // The numbers are how often each message should appear. Every code returns -1, but 0xFFFF0001
  // logs both messages, 0x12345678 only the second, and the codes with two zeros are refused
  // silently.
  struct Row { uint32_t code; size_t obsolete, unsupported; };
  const Row rows[] = {
      {0xFFFF0001, 1, 1}, {0x00010001, 0, 0}, {0x00010002, 0, 0}, {0x00030002, 0, 0},
      {0x12345678, 0, 1}, {0xFFFF0002, 1, 1},
  };
  run([&] {
    peripheral_init();
    for (const Row& r : rows) {
      // The mark is taken anew for each code, so messages from earlier rows are not counted again.
      size_t m = drv::log_mark();
      EXPECT_EQ(ov2710_cmd(r.code), -1);
      std::string out = drv::log_since(m);
      char buf[64];
      std::snprintf(buf, sizeof buf, "Command code 0x%08X is obsolete", r.code);
      EXPECT_EQ(count(out, buf), r.obsolete) << std::hex << r.code;
      std::snprintf(buf, sizeof buf, "Unsupported command code 0x%08X", r.code);
      EXPECT_EQ(count(out, buf), r.unsupported) << std::hex << r.code;
    }
    EXPECT_TRUE(B().ov2710.log().empty());
  });
}

TEST(Ov2710, CalibrationWindowAndHooks) {
  run([] {
    peripheral_init();
    B().ov2710.clear_log();
    uint32_t w[11] = {};
    ASSERT_EQ(ov2710_get_mode_info(0, w), 0);
    const uint32_t want[11] = {1920, 1088, 0, 4, 1920, 1080, 30, 9, 4, 1, 0x06D68956};
    for (unsigned i = 0; i < 11; ++i) EXPECT_EQ(w[i], want[i]) << i;
    EXPECT_EQ(ov2710_get_mode_info(1, w), -1);
    // The variables start with values that differ from the expected results, so an output the
    // driver failed to write would be noticed.
    uint8_t kind = 9;
    uint16_t x = 9, y = 9, ww = 0, h = 0;
    ASSERT_EQ(ov2710_get_window(&kind, &x, &y, &ww, &h), 0);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(ww, 1920);
    EXPECT_EQ(h, 1080);
    // The hooks this sensor does not implement.
    for (int (*f)() : {ov2710_hook_on, ov2710_hook_off, ov2710_aux_hook_on, ov2710_aux_hook_off,
                       ov2710_unsupported})
      EXPECT_EQ(f(), -1);
    EXPECT_EQ(ov2710_still_stub(), 0);
    // The query reports success without storing anything, so a caller keeps whatever its variable
    // held before.
    uint32_t held = 1234;
    EXPECT_EQ(ov2710_query_stub(&held), 0);
    EXPECT_EQ(held, 1234u);
    size_t m = drv::log_mark();
    // This one logs a message and returns 0, whereas the hooks above return -1.
    EXPECT_EQ(ov2710_not_supported(), 0);
    EXPECT_EQ(count(drv::log_since(m), "Function not support"), 1u);
    EXPECT_TRUE(B().ov2710.log().empty());
  });
}

TEST(Ov2710, StillAndCalibration) {
  run([] {
    peripheral_init();
    // Before the first initialisation modes 8, 9 and 13 to 15 are empty.
    EXPECT_EQ(sensor_init(8), -1);
    ASSERT_EQ(sensor_init(2), 0);
    // The first successful initialisation, of any usable mode, selects still configuration 1 and
    // thereby fills mode 8, which was refused a moment ago.
    EXPECT_EQ(sensor_init(8), 0);
    EXPECT_EQ(ov2710_select_still_config(0), -1);
    EXPECT_EQ(ov2710_select_still_config(1), 0);
    ov2710_use_calib_config(0);
    // Calibration configuration 0 gives mode 13 read-out column 4 and locks it. While the lock
    // holds, a still selection returns 0 like a successful one, so the return value does not tell
    // whether anything was copied.
    EXPECT_EQ(ov2710_get_mode(13)->readout, 4);
    // Locked: a still selection is refused without copying.
    EXPECT_EQ(ov2710_select_still_config(1), 0);
    EXPECT_EQ(ov2710_get_mode(13)->readout, 4);
    ov2710_use_calib_config(-1);
    // Passing -1 releases the lock but also invalidates mode 13. It stays unusable until a still
    // selection fills it again, which is why the next three lines must run in this order.
    EXPECT_EQ(ov2710_get_mode(13)->valid, 0);
    EXPECT_EQ(sensor_init(13), -1);
    EXPECT_EQ(ov2710_select_still_config(1), 0);
    EXPECT_EQ(sensor_init(13), 0);
    ov2710_info info{};
    ov2710_get_info(&info);
    EXPECT_EQ(info.max_w, 1920);
    EXPECT_EQ(info.max_h, 1088);
    EXPECT_EQ(info.head[1], 27);
    // Slots 12 and 17 are filled in although sensor_init refuses those modes, so a slot with data
    // does not mean that the mode can be used.
    EXPECT_EQ(info.slot[17].crop_w, 1920);
    EXPECT_EQ(info.slot[12].rate, 15);
  });
}

TEST(Vin, Accessors) {
  run([] {
    peripheral_init();
    // A nonzero result means the block became ready; zero is the failure, as the end of this test
    // shows.
    EXPECT_GT(vin_reset(), 0u);
    EXPECT_TRUE(B().vin.reg(0) & VIN_CTRL_READY);
    vin_config(vin_cfg{1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1});
    EXPECT_EQ(B().vin.reg(0) & ~VIN_CTRL_READY, 0x00010005u);
    // Coordinates are 13 bits wide: 8191 + 8192 = 16383 is cut to 8191, and the excess must not
    // spill into the neighbouring field.
    vin_set_window(10, 20, 8191 + 8192, 300);
    uint32_t xs, ys, xe, ye;
    vin_get_window(&xs, &ys, &xe, &ye);
    EXPECT_EQ(xs, 10u);
    EXPECT_EQ(ys, 20u);
    EXPECT_EQ(xe, 8191u);
    EXPECT_EQ(ye, 300u);
    // Black levels are 15-bit two's complement, from -16384 to 16383. Minus one is stored as
    // 0x7FFF, and the getter has to extend the sign to return -1 again.
    vin_set_black_level(-1, 100, -16384, 16383);
    int16_t a, b, c, d;
    vin_get_black_level(&a, &b, &c, &d);
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, 100);
    EXPECT_EQ(c, -16384);
    EXPECT_EQ(d, 16383);
    EXPECT_EQ(B().vin.reg(0x04C), 0x7FFFu);
    vin_set_master_sync(0, {1, 0, 3, 200});
    // The first member lands at bit 29, the third at bit 16 and the fourth at bit 0.
    EXPECT_EQ(B().vin.reg(0x01C), 1u << 29 | 3u << 16 | 200u);
    // The size registers in their four formats.
    vin_set_size_c(100, 50);
    vin_set_size_10(100, 50);
    vin_set_size_14(100, 50);
    // Register 0x00C takes the height less one, 0x010 takes both sizes as given and 0x014 takes
    // both less one, so the same 100 x 50 reads differently in each.
    EXPECT_EQ(B().vin.reg(0x00C), 100u << 16 | 49u);
    EXPECT_EQ(B().vin.reg(0x010), 100u << 16 | 50u);
    EXPECT_EQ(B().vin.reg(0x014), 99u << 16 | 49u);
    vin_set_reg24_34_38({0x11, 0x22, 0x33});
    EXPECT_EQ(B().vin.reg(0x024), 0x11u);
    EXPECT_EQ(B().vin.reg(0x034), 0x22u);
    EXPECT_EQ(B().vin.reg(0x038), 0x33u);
    vin_set_reg28(0, 0x1234);
    EXPECT_EQ(B().vin.reg(0x028), 0x1234u);
    uint32_t info[4] = {9, 9, 9, 9};
    EXPECT_EQ(vin_read_info_words(info), 0);
    for (uint32_t w : info) EXPECT_EQ(w, 0u);
    vin_restart();
    EXPECT_EQ(B().vin.restarts(), 1u);
    EXPECT_TRUE(B().vin.enabled());
    B().vin.never_ready(true);
    // With the model never ready, the wait in vin_reset must give up and return 0 instead of
    // hanging.
    EXPECT_EQ(vin_reset(), 0u);
  });
}

TEST(Vin, FramesAtTheSensorRate) {
  run([] {
    peripheral_init();
    ASSERT_EQ(sensor_init(1), 0);  // 60 fps
    unsigned f0 = B().vin.frames();
    // The delay is one second, so the number of frames counted is the frame rate itself; the
    // tolerance of two covers partial frames at either end.
    dly_tsk(1000);
    unsigned n = B().vin.frames() - f0;
    EXPECT_NEAR(n, B().ov2710.fps(), 2.0);
    EXPECT_NEAR(B().ov2710.fps(), 60.0, 0.6);
    vin_disable();
    // The count is taken again after the input is disabled, so a frame that finished before that
    // does not matter. At 60 fps the following delay would otherwise add about twelve frames.
    f0 = B().vin.frames();
    dly_tsk(200);
    EXPECT_EQ(B().vin.frames(), f0);
  });
}

}  // namespace
