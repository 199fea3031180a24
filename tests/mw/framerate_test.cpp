// The signal, frame-rate and A/V-sync monitors on a kernel-test board: the VDSP monitor's reports
// for a table of encoder timestamps, the A/V-sync monitor's sample counts, the video-output
// monitor's steering of the PLL adjust, the recovery monitor's reset pulses in the board's register
// trace, and the YUV monitor with a stand-in decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "display_rig.h"
#include "idc.h"
#include "lcd.h"
#include "mon_priv.h"
#include "mw/monitor.h"
#include "mwboard.h"
#include "printk.h"
#include "rct.h"
#include "sim/board.h"
#include "sim/scenario.h"
#include "vdev.h"

namespace {

using mwboard::count_of;

std::string run_board(std::function<void()> body, sim::ns_t limit = 60 * sim::NS_PER_S) {
  return mwboard::run_board(std::move(body), limit);
}

int32_t start(const MW_MONITOR_DESC& d) {
  int32_t id = -1;
  EXPECT_EQ(mw_monitor_register(&d, &id), 0);
  EXPECT_EQ(mw_monitor_enable(id), 0);
  return id;
}

std::vector<uint32_t> codes;
const mon_callback_t RECORD{[](uint32_t c) { codes.push_back(c); }, 1};
const mon_callback_t SILENT{[](uint32_t c) { codes.push_back(100 + c); }, 0};

constexpr uint32_t IV = 409600;  // ticks of one frame at 30 frames per second, 12288000 Hz

// ---- the VDSP frame-rate monitor ----

struct VdspCase {
  const char* name;
  std::vector<int64_t> steps;  // timestamp steps after the first event
  bool timeout;
  std::vector<uint32_t> codes;
  const char* line;             // a line the case must print; null for none at all
  uint32_t start = 0xFFF00000;  // near the top of the 32-bit range: the timestamp wraps
};

TEST(VdspMonitor, TableOfEncoderFaults) {
  std::vector<int64_t> steady(40, IV), jitter(40, IV + 3), bias(120, IV + 4000);
  const std::vector<VdspCase> cases{
      {"steady", steady, false, {}, nullptr},
      {"jitter within 5 ticks", jitter, false, {}, nullptr},
      {"two frames dropped",
       {IV, IV, 3 * IV, IV},
       false,
       {2},
       "QOVA_FRMON_VDSP: Latest VDSP was 819200ticks late, which is 66.666667ms."},
      {"early",
       {IV, IV, -3 * int64_t{IV}},
       false,
       {3},
       "QOVA_FRMON_VDSP: Frames arrived earlier than expected, theoretic frate: 30.000000frm/sec.",
       0x100000},
      {"slow bias", bias, false, {2}, "QOVA_FRMON_VDSP: Latest VDSP was BIASED for 4000ticks"},
      {"lost", {}, true, {4}, "QOVA_FRMON_VDSP: lost VDSP more than 1000"},
  };
  for (const VdspCase& c : cases) {
    codes.clear();
    int32_t reg4 = 0, unreg = 0;
    const std::string tap = run_board([&] {
      const int32_t id = start(mw_vdsp_monitor);
      ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_FRATE, 30), 0);
      ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_GRACE, 0xFFFF), 0);
      ASSERT_EQ(mw_monitor_func(id, MW_MON_CB_REGISTER, reinterpret_cast<uintptr_t>(&RECORD)), 0);
      ASSERT_EQ(mw_monitor_func(id, MW_MON_CB_REGISTER, reinterpret_cast<uintptr_t>(&SILENT)), 0);
      ASSERT_EQ(mw_monitor_func(id, MW_MON_CB_REGISTER, reinterpret_cast<uintptr_t>(&SILENT)), 0);
      reg4 = mw_monitor_func(id, MW_MON_CB_REGISTER, reinterpret_cast<uintptr_t>(&RECORD));
      unreg = mw_monitor_func(id, MW_MON_CB_REMOVE, reinterpret_cast<uintptr_t>(&codes));
      printk("-- case start");
      int64_t ts = c.start;
      mon::step::vdsp(static_cast<uint32_t>(ts), false);
      for (int64_t s : c.steps) {
        ts += s;
        mon::step::vdsp(static_cast<uint32_t>(ts), false);
      }
      if (c.timeout) mon::step::vdsp(0, true);
    });
    EXPECT_EQ(codes, c.codes) << c.name << "\n" << tap;
    EXPECT_EQ(reg4, -1) << "a fourth record finds no free slot";
    EXPECT_EQ(unreg, -1) << "a record never registered";
    const std::string after = tap.substr(tap.find("-- case start"));
    if (c.line) EXPECT_NE(after.find(c.line), std::string::npos) << c.name << "\n" << after;
    else EXPECT_EQ(after.find("QOVA_FRMON_VDSP"), std::string::npos) << c.name << "\n" << after;
  }
}

// On the DSP model: a steady encoder draws no report; an audio clock drifting 3000 ticks a frame
// is reported as a bias once it adds up to more than the late threshold.
TEST(VdspMonitor, DspModelSteadyThenDrifting) {
  std::vector<uint32_t> steady, drifting;
  const std::string tap = display_rig::run_board([&] {
    dspboot::init(0x100000);
    iav_default_cmd_config(1);
    iav_default_cmd_config(0);
    ASSERT_EQ(iav_boot_dsp(ENCODE_MODE), 0);
    std::memset(&mw_ctx, 0, sizeof mw_ctx);
    mw_irq_flags_init();
    codes.clear();
    const int32_t id = start(mw_vdsp_monitor);
    ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_FRATE, 0), 0);  // 29.97 frames per second
    ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_GRACE, 0xFFFF), 0);
    ASSERT_EQ(mw_monitor_func(id, MW_MON_CB_REGISTER, reinterpret_cast<uintptr_t>(&RECORD)), 0);
    ASSERT_EQ(mw_monitor_func(id, MW_MON_VALIDATE, 0), 0);
    dly_tsk(3000);
    steady = codes;
    printk("-- drift");
    ktest::board().dsp.set_encode_clock_drift(3000);
    dly_tsk(6000);
    drifting = codes;
    mw_monitor_func(id, MW_MON_INVALIDATE, 0);
  });
  EXPECT_TRUE(steady.empty()) << tap;
  EXPECT_EQ(drifting, std::vector<uint32_t>{2}) << tap;
  EXPECT_EQ(count_of(tap, "QOVA_FRMON_VDSP: Latest VDSP was BIASED for 300"), 1u) << tap;
}

// ---- the A/V-sync monitor ----

struct AvCase {
  int64_t diff;
  const char* line;  // null: no correction
};

TEST(AvsyncMonitor, OffsetGivesSampleCountsAtTheThreshold) {
  const std::vector<AvCase> cases{
      {614400, nullptr},
      {614656, "QOVA_FRMON_AVSYNC: Audio drops 2401 samples."},
      {-614656, "QOVA_FRMON_AVSYNC: Audio upsamples 2401 samples."},
  };
  for (const AvCase& c : cases) {
    codes.clear();
    const std::string tap = run_board([&] {
      const int32_t id = start(mw_avsync_monitor);
      ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_FRATE, 30), 0);
      ASSERT_EQ(mw_monitor_func(id, MW_MON_CB_REGISTER, reinterpret_cast<uintptr_t>(&RECORD)), 0);
      // The task sees no VDSP event on this board; the checks are driven here.
      ASSERT_EQ(mw_monitor_func(id, MW_MON_VALIDATE, 0), 0);
      const uint64_t t0 = 0x10000;
      mon::step::avsync(static_cast<uint32_t>(t0), 0);
      for (uint32_t f = 1; f <= 10; ++f) mon::step::avsync(static_cast<uint32_t>(t0 + f * IV), f);
      mon::step::avsync(static_cast<uint32_t>(t0 + 130 * IV + c.diff), 130);
      mw_monitor_func(id, MW_MON_INVALIDATE, 0);
    });
    if (c.line) {
      EXPECT_EQ(count_of(tap, c.line), 1u) << tap;
      EXPECT_EQ(codes, std::vector<uint32_t>{5});
    } else {
      EXPECT_EQ(count_of(tap, "OFFSYNC"), 0u) << tap;
      EXPECT_TRUE(codes.empty());
    }
    EXPECT_EQ(count_of(tap, "QOVA_FRMON_AVSYNC: Stop recording. encoding frate: 30.000000frm/sec"),
              1u)
        << tap;
  }
}

TEST(AvsyncMonitor, RefusesToValidateWithoutAFrameRate) {
  int32_t before = 0, after = 0;
  const std::string tap = run_board([&] {
    const int32_t id = start(mw_avsync_monitor);
    before = mw_monitor_func(id, MW_MON_VALIDATE, 0);
    // Not valid, its task never looks at the encoder (it would report the missing VDSP events).
    dly_tsk(3000);
    printk("-- now with a rate");
    ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_FRATE, 30), 0);
    after = mw_monitor_func(id, MW_MON_VALIDATE, 0);
    mw_monitor_func(id, MW_MON_INVALIDATE, 0);
  });
  EXPECT_EQ(before, -1);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(count_of(tap.substr(0, tap.find("-- now with a rate")), "lost VDSP"), 0u) << tap;
}

// ---- the video-output monitor ----

TEST(VoutMonitor, DriftingOutputClockIsPulledBack) {
  std::vector<int64_t> deltas;
  uint32_t final_scale = 0;
  const std::string tap = run_board([&] {
    const int32_t id = start(mw_vout_monitor);
    ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_AVDELTA_PRINT, 1), 0);
    ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_SCALE_PRINT, 1), 0);
    rct_set_vout_pll_adjust(0);
    ASSERT_EQ(mw_monitor_func(id, MW_MON_VALIDATE, 0), 0);
    // A stand-in output clock 500 ticks slow per check (120 frames at 29.97 Hz, 360360 ticks),
    // each step of the adjust making it 200 ticks faster.
    constexpr int64_t STEP = 360360;
    uint64_t vts = 0x7FF00000, clk = 0xFFF00000;
    int64_t avdelta = 0;
    for (int i = 0; i < 200; ++i) {
      const uint32_t s = rct_get_vout_pll_adjust();
      const int64_t scale = s & 0x80000000u ? -int64_t{s & 0x7FFFFFFF} : int64_t{s};
      const int64_t vstep = STEP - 500 + scale * 200 / 255;
      vts += static_cast<uint64_t>(vstep);
      clk += STEP;
      if (i >= 4) avdelta += STEP - vstep;
      mon::step::vout(static_cast<uint32_t>(vts & 0x7FFFFFFF), static_cast<uint32_t>(clk));
      if (i >= 4) deltas.push_back(avdelta);
    }
    final_scale = rct_get_vout_pll_adjust();
    mw_monitor_func(id, MW_MON_INVALIDATE, 0);
    EXPECT_EQ(rct_get_vout_pll_adjust(), 0u) << "invalidate restores the first scale";
  });
  ASSERT_FALSE(deltas.empty());
  // Tolerance: half a frame, 1501 ticks. The drift stops growing once the adjust has caught up.
  int64_t worst_late = 0;
  for (size_t i = deltas.size() / 2; i < deltas.size(); ++i)
    worst_late = std::max<int64_t>(worst_late, std::llabs(deltas[i]));
  EXPECT_LE(worst_late, 4 * 1501) << tap;
  EXPECT_NE(final_scale, 0u);
  EXPECT_GT(count_of(tap, "QOVA_FRMON_VOUT: AVDELTA = "), 100u);
  EXPECT_GE(count_of(tap, "QOVA_FRMON_VOUT: SCALE: 0x"), 2u) << tap;
}

// ---- the video-output recovery monitor ----

TEST(Vout2Monitor, TwoMissedInterruptsPulseTheResetRegister) {
  int32_t early = 9;
  std::vector<uint32_t> trace_idle, trace;
  const std::string tap = run_board([&] {
    const int32_t id = start(mw_vout2_monitor);
    // Off until its flag is cleared: validate does nothing.
    early = mw_monitor_func(id, MW_MON_VALIDATE, 0);
    dly_tsk(500);
    trace_idle = ktest::board().vout_reset.trace();
    ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_PAUSED, 0), 0);
    ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_FRATE, 0), 0);
    ASSERT_EQ(mw_monitor_func(id, MW_MON_VALIDATE, 0), 0);
    // No output interrupt ever comes on this board: each miss takes its 38 ms, so this task
    // (below the monitor) keeps running and a second has room for a handful of resets only.
    dly_tsk(1000);
    mw_monitor_func(id, MW_MON_INVALIDATE, 0);
    trace = ktest::board().vout_reset.trace();
  });
  EXPECT_EQ(early, 0);
  EXPECT_TRUE(trace_idle.empty());
  const size_t resets = count_of(tap, "QOVA_FRMON_VOUT2: lost VOUT more than 76ms, reset VOUT");
  EXPECT_GE(resets, 4u) << tap;
  EXPECT_LE(resets, 6u) << tap;
  ASSERT_GE(trace.size(), 2 * resets - 1);
  for (size_t i = 0; i + 1 < trace.size(); i += 2) {
    EXPECT_EQ(trace[i], 0u);
    EXPECT_EQ(trace[i + 1], 1u);
  }
}

TEST(Vout2Monitor, StalledOutputIsResetAndItsFramesResume) {
  std::vector<uint32_t> trace_running, trace;
  uint64_t frames_before = 0, frames_after = 0;
  std::string tap = display_rig::run_board([&] {
    display_rig::start_display();
    const d1_vout_key_t lcd{D1_DEV_LCD, LCD_MODE_360, 0, 0};
    ASSERT_EQ(AMP_display_cmd(D1_CONFIG_VOUT, 0, reinterpret_cast<uintptr_t>(&lcd)), 0);
    const int32_t id = start(mw_vout2_monitor);
    ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_PAUSED, 0), 0);
    ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_FRATE, 0), 0);
    ASSERT_EQ(mw_monitor_func(id, MW_MON_VALIDATE, 0), 0);
    dly_tsk(500);
    trace_running = ktest::board().vout_reset.trace();
    printk("-- stall");
    ktest::board().dsp.fail_vout_clock(true);
    frames_before = ktest::board().dsp.vout().frames;
    dly_tsk(500);
    frames_after = ktest::board().dsp.vout().frames;
    mw_monitor_func(id, MW_MON_INVALIDATE, 0);
    trace = ktest::board().vout_reset.trace();
  });
  EXPECT_TRUE(trace_running.empty()) << "a running output is left alone";
  EXPECT_EQ(trace, (std::vector<uint32_t>{0, 1})) << tap;
  EXPECT_EQ(count_of(tap, "QOVA_FRMON_VOUT2: lost VOUT more than 76ms, reset VOUT"), 1u) << tap;
  EXPECT_GT(frames_after, frames_before + 5) << "the panel's frames come again";
}

// ---- the YUV signal monitor ----

int stand_in_lock = 1;
const yuvdec_dev STAND_IN_DECODER = [] {
  yuvdec_dev d{};
  d.get_lock = [] { return stand_in_lock; };
  d.detect_std = [](uint8_t* out) {
    *out = 0;
    return 0;
  };
  return d;
}();

TEST(YuvMonitor, RefusedWithoutADecoder) {
  int32_t rc = 0;
  const std::string tap = run_board([&] {
    const int32_t id = start(mw_yuv_monitor);
    rc = mw_monitor_func(id, MW_MON_VALIDATE, 0);
  });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(count_of(tap, "QOVA_YUVMON: the YUV device didn't support auto detect"), 1u) << tap;
}

TEST(YuvMonitor, OneLossCommandPerLoss) {
  std::vector<std::pair<int, int>> script{{1, 1200}, {0, 1600}, {1, 1100}, {0, 1300}};
  size_t mode0 = 0;
  const std::string tap = run_board([&] {
    yuvdec_register(&STAND_IN_DECODER);
    const int32_t id = start(mw_yuv_monitor);
    ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_INPUT_MODE, 1), 0);
    stand_in_lock = 1;
    ASSERT_EQ(mw_monitor_func(id, MW_MON_VALIDATE, 0), 0);
    for (const auto& [lock, ms] : script) {
      stand_in_lock = lock;
      dly_tsk(static_cast<RELTIM>(ms));
    }
    ASSERT_EQ(mw_monitor_func(id, MW_MON_INVALIDATE, 0), 0);
    printk("-- mode 0");
    // Input mode 0 never counts as locked: one check after validate reports the loss.
    ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_INPUT_MODE, 0), 0);
    stand_in_lock = 1;
    ASSERT_EQ(mw_monitor_func(id, MW_MON_VALIDATE, 0), 0);
    dly_tsk(1600);
    mw_monitor_func(id, MW_MON_INVALIDATE, 0);
  });
  const std::string first = tap.substr(0, tap.find("-- mode 0"));
  EXPECT_EQ(count_of(first, "YUV signal is unlocked"), 2u) << tap;
  mode0 = count_of(tap.substr(tap.find("-- mode 0")), "YUV signal is unlocked");
  EXPECT_EQ(mode0, 1u) << tap;
}

// The board's decoder watched on its composite input: locked while an NTSC camera is on the jack,
// one loss when it is taken away.
TEST(YuvMonitor, TheJacksSourceTakenAwayIsALoss) {
  const auto av_in = [](const char* what) {
    EXPECT_EQ((*sim::Scenario::handler("av-in"))(ktest::board(), what), "");
  };
  const std::string tap = run_board([&] {
    idc_init();
    yuvdec_class_init();
    av_in("ntsc");
    ASSERT_EQ(yuvdec_set_format(15, 2), 0);
    const int32_t id = start(mw_yuv_monitor);
    ASSERT_EQ(mw_monitor_set_param(id, MW_MON_PARAM_INPUT_MODE, 2), 0);
    ASSERT_EQ(mw_monitor_func(id, MW_MON_VALIDATE, 0), 0);
    dly_tsk(1200);
    printk("-- source gone");
    av_in("none");
    dly_tsk(1500);
    mw_monitor_func(id, MW_MON_INVALIDATE, 0);
  });
  const size_t gone = tap.find("-- source gone");
  ASSERT_NE(gone, std::string::npos) << tap;
  EXPECT_EQ(count_of(tap.substr(0, gone), "YUV signal is unlocked"), 0u) << tap;
  EXPECT_EQ(count_of(tap.substr(gone), "YUV signal is unlocked"), 1u) << tap;
  EXPECT_EQ(count_of(tap.substr(gone), "Composite Input is unlocked"), 1u) << tap;
}

}  // namespace
