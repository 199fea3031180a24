// The still capture sequence on the kernel-test board with the stand-in recorder: the frames it
// asks the recorder on, a refused readiness check repeated frame by frame, the exposures of a
// burst in turn with their capture information, the strobe pulse above strength 50 (the GPIO
// model's pin log) and the pre-flash between video and still; the photos of a bracket, and the
// exposure a mechanical shutter is timed to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/img_exif.h"
#include "image/img_still.h"
#include "img_rig.h"
#include "sim/cpu.h"
#include "sim/dsp_io.h"
#include "sim/gpio.h"

using namespace img_rig;

namespace {

struct Case {
  const char* name;
  int refusals;    // readiness checks refused
  uint8_t shots;   // 1, or a burst
  uint16_t flash;  // the flash strength of the first capture exposure
  uint8_t preflash;
  uint8_t sensor = 0x1B;  // the sensor id the dispatch goes by (a stand-in for other boards)
};

struct Seen {
  std::vector<uint32_t> told;  // the still words, in order
  std::vector<std::array<uint32_t, 2>> asks;
  std::vector<uint16_t> shutters;  // the still shutter of each shot, in order
  std::vector<uint8_t> modes;      // pipeline modes, as they changed
  std::vector<sim::Gpio::PinChange> strobe;
  fmt_exif_capture_info_t slot[IMG_EXIF_SLOTS]{};
  uint16_t pulse_length = 0;  // the pre-flash pulse's length the sequence was set up with
  bool closed = false;
  std::string log;
};

// Shot k's exposure: one EV step of shutter apart, ISO 100 << k.
ae_info shot(uint8_t k) {
  return ae_info{static_cast<uint16_t>(600 + 128 * k),
                 static_cast<uint16_t>(1100 + 128 * k),
                 40,
                 0,
                 1024,
                 static_cast<uint16_t>(100 << k),
                 0};
}

Seen take_still(const Case& c) {
  Seen s;
  s.log = run_image([&] {
    no_statistics();
    img_st.aaa_inited[0] = 1;
    ASSERT_EQ(img_st.aaa_ops.still_task_create(), 0);
    img_manual.preflash = c.preflash;
    img_st.sensor_kind = c.sensor;
    still_refusals = c.refusals;
    aaa_result& r = img_aaa_result();
    for (uint8_t k = 0; k < 5; ++k) r.capture_ae[k] = shot(k);
    r.capture_ae[0].flash = c.flash;
    r.capture_wb = wb_gain{1400, 1024, 1300};
    ASSERT_EQ(cmd(0xB6000850, IMG_MODE_VIDEO, 0), 0);
    ASSERT_TRUE(wait_words(1));
    if (c.shots > 1) {
      ASSERT_EQ(cmd(0xB6000901, c.shots), 0);
    }
    still_pictures = c.shots;
    sim::Gpio& gpio = ktest::board().gpio;
    gpio.clear_pin_log();
    gpio.log_pins(true);
    s.modes.push_back(mode_now());
    ASSERT_EQ(cmd(0xB6000850, IMG_MODE_STILL, c.shots > 1 ? 0x101 : 0x01), 0);
    const img_still_snap& st = img_still_state();
    for (int i = 0; i < 600 && st.status[0] != 1; ++i) {
      if (mode_now() != s.modes.back()) s.modes.push_back(mode_now());
      const uint16_t sh = img_st.ae[IMG_COPY_STILL].shutter_index;
      if (img_st.mode == IMG_MODE_STILL && img_st.frame_counters[0] >= 3 &&
          (s.shutters.empty() || s.shutters.back() != sh))
        s.shutters.push_back(sh);
      dly_tsk(5);
    }
    s.closed = st.status[0] == 1;
    s.pulse_length = st.pulse_length;
    gpio.log_pins(false);
    for (const auto& p : gpio.pin_log())
      if (p.pin == OV2710_STROBE_GPIO) s.strobe.push_back(p);
    for (uint32_t k = 0; k < IMG_EXIF_SLOTS; ++k) img_exif_slot_load(k, &s.slot[k]);
    for (uint32_t w : words)
      if (w == 0xBA001045 || w == 0xBA00123F || w == 0xBA00122C) s.told.push_back(w);
    s.asks = ready_asks;
    img_manual.preflash = 0;
  });
  return s;
}

// The widths of the strobe's high pulses, in nanoseconds.
std::vector<int64_t> pulses(const std::vector<sim::Gpio::PinChange>& log) {
  std::vector<int64_t> w;
  for (size_t i = 0; i + 1 < log.size(); ++i)
    if (log[i].level && !log[i + 1].level) w.push_back(log[i + 1].at - log[i].at);
  return w;
}

}  // namespace

// The sequence by case: still mode told, the readiness asked at frame 4 (once more per refusal,
// on the next frames), one capture request, one close with its consumption time; a burst's shots
// take their exposures in turn, the second of three in EXIF slot 2; a flash strength of 50 leaves
// the strobe low, 51 pulses it for 2 ms (to the next tick); with pre-flash the pipeline goes video,
// pre-flash, still; a mechanical-shutter sensor (a stand-in id) refuses the electronic shutter's
// flash and takes the picture without it.
TEST(StillSequence, FramesAndShotsByCase) {
  const Case cases[] = {
      {"single", 0, 1, 0, 0},
      {"refused_twice", 2, 1, 0, 0},
      {"burst_of_three", 0, 3, 0, 0},
      {"flash_50", 0, 1, 50, 0},
      {"flash_51", 0, 1, 51, 0},
      {"preflash", 0, 1, 0, 1},
      {"mt9p001_flash", 0, 1, 51, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Seen s = take_still(c);
    const std::string tail = s.log.substr(s.log.size() > 3000 ? s.log.size() - 3000 : 0);
    ASSERT_TRUE(s.closed) << tail << " modes " << s.modes.size() << " told " << s.told.size()
                          << " shutters " << s.shutters.size();
    std::vector<uint32_t> want{0xBA001045};
    for (int k = 0; k <= c.refusals; ++k) want.push_back(0xBA00123F);
    want.push_back(0xBA00122C);
    EXPECT_EQ(s.told, want);
    ASSERT_EQ(s.asks.size(), size_t(c.refusals) + 1);
    for (size_t k = 0; k < s.asks.size(); ++k) {
      EXPECT_EQ(s.asks[k][0], 4u) << "ask " << k << " at frame 4";
      EXPECT_EQ(s.asks[k][1], s.asks[0][1] + k) << "on consecutive frames";
    }
    EXPECT_EQ(count_of(s.log, "Consumption time is "), 1u);
    // After the pre-flash the 3A frame step hands over fresh capture exposures, which this rig
    // (no statistics) leaves empty: the shots are judged without it.
    std::vector<uint16_t> shutters;
    for (uint8_t k = 0; k < c.shots && !c.preflash; ++k) shutters.push_back(shot(k).shutter_index);
    if (!c.preflash) {
      EXPECT_EQ(s.shutters, shutters);
    }
    for (uint8_t k = 0; k < c.shots && !c.preflash; ++k) {
      // Shot k of a burst in slot count - k; a single picture in slot 0.
      const fmt_exif_capture_info_t& e = s.slot[c.shots > 1 ? c.shots - k : 0];
      uint32_t num = 0, den = 0;
      ov2710_shutter_to_fraction(shot(k).shutter_index, &num, &den);
      EXPECT_EQ(e.iso, shot(k).iso) << "shot " << int{k};
      EXPECT_EQ(e.exposure_time[0], num) << "shot " << int{k};
      EXPECT_EQ(e.exposure_time[1], den) << "shot " << int{k};
    }
    const std::vector<int64_t> w = pulses(s.strobe);
    if (c.flash > 50 && c.sensor == 0x1B) {
      ASSERT_EQ(w.size(), 1u);
      // 2 ms at least: a kernel delay of 2 ms ends on the second tick after it began.
      EXPECT_GE(w[0], 2000000);
      EXPECT_LE(w[0], 3000000);
    } else if (!c.preflash) {
      EXPECT_TRUE(s.strobe.empty());
    }
    const std::vector<uint8_t> modes =
        c.preflash ? std::vector<uint8_t>{IMG_MODE_VIDEO, IMG_MODE_PREFLASH, IMG_MODE_STILL}
                   : std::vector<uint8_t>{IMG_MODE_VIDEO, IMG_MODE_STILL};
    EXPECT_EQ(s.modes, modes);
    // An electronic shutter with a flash is refused by the mechanical-shutter sensor's sequence.
    EXPECT_EQ(count_of(s.log, "mt9p001_e_shutter_with_flash is INVALID!!!!"),
              c.sensor == 4 ? 1u : 0u);
    EXPECT_EQ(count_of(s.log, "preflash time start "), c.preflash ? 1u : 0u);
    EXPECT_EQ(count_of(s.log, "preflash time end "), c.preflash ? 1u : 0u);
    if (c.preflash) {
      // The busy loop of 100 passes per unit of the pulse length, with the CPU locked: nothing
      // stretches it beyond the pin's own register accesses (well under a microsecond).
      ASSERT_EQ(w.size(), 1u) << "one pre-flash pulse";
      const int64_t loop = int64_t{100} * s.pulse_length * sim::Cpu::SPIN_COUNT_NS;
      EXPECT_GT(s.pulse_length, 0);
      EXPECT_GE(w[0], loop);
      EXPECT_LT(w[0], loop + 1000);
    }
  }
}

// The EXIF flash word by case: a picture from video or a lens without a flash has no flash
// function (0x20); otherwise the fired bit (any non-zero flash strength) with the flash mode's
// bits, automatic 0x10, forced 0x18 (0x19 fired), off 0x08, any other mode none.
TEST(CaptureInformation, FlashWordByCase) {
  struct Row {
    uint8_t image_mode, lens_flash;
    uint16_t fired;
    uint8_t flash_mode;
    uint16_t want;
  };
  const Row rows[] = {
      {IMG_MODE_STILL, 1, 1, 1, 0x19},  {IMG_MODE_STILL, 1, 0, 1, 0x18},
      {IMG_MODE_STILL, 1, 60, 0, 0x11}, {IMG_MODE_STILL, 1, 0, 0, 0x10},
      {IMG_MODE_STILL, 1, 0, 2, 0x08},  {IMG_MODE_STILL, 1, 1, 3, 0x01},
      {IMG_MODE_STILL, 0, 1, 1, 0x20},  {IMG_MODE_MOVIE, 1, 1, 1, 0x20},
      {IMG_MODE_VIDEO, 1, 0, 0, 0x10},
  };
  for (const Row& r : rows)
    EXPECT_EQ(img_exif_flash(r.image_mode, r.lens_flash, r.fired, r.flash_mode), r.want)
        << "mode " << int{r.image_mode} << " lens " << int{r.lens_flash} << " fired " << r.fired
        << " flash mode " << int{r.flash_mode};
}

// A mechanical-shutter sensor's exposure (a stand-in id) is timed from the capture shutter: its
// time in whole lines of the still read-out, from the start to the closing of the shutter.
TEST(StillSequence, MechanicalShutterTimedByTheCaptureShutter) {
  struct Row {
    uint16_t shutter;
    int ms;  // the exposure's whole milliseconds (the delay also ends on a tick)
  } const rows[] = {{1140, 16}, {1012, 33}, {884, 66}};
  const std::string log = run_image([&] {
    img_st.sensor_kind = 4;
    for (const Row& r : rows) {
      img_aaa_result().capture_ae[0].shutter_index = r.shutter;
      img_mshutter_timing();
    }
  });
  EXPECT_EQ(count_of(log, "start exposure @ = "), std::size(rows));
  size_t at = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.shutter);
    at = log.find("ME shutter time is ", at);
    ASSERT_NE(at, std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    at += 19;
    const int took = std::atoi(log.c_str() + at);
    EXPECT_GE(took, r.ms + 1);
    EXPECT_LE(took, r.ms + 2);
  }
}

// Brackets of 3 and of 5 on the board: the still exposures of a bracket (half an EV of gain from
// shot to shot around one exposure index) are the capture's, the still sequence gives each shot
// its own and the DSP codes a photo of each from the sensor's frames. djpeg's photos step in mean
// luma by one ratio from shot to shot, the way the steps go.
// The bracket's exposure index above the shortest of the tables.
constexpr int32_t BRACKET_INDEX = 556;

TEST(StillSequence, BracketPhotosStepByOneRatio) {
  for (const uint8_t n : {uint8_t{3}, uint8_t{5}}) {
    SCOPED_TRACE(int{n});
    const hosttest::TempDir dir;
    std::vector<std::vector<uint8_t>> photos;
    std::vector<std::pair<uint16_t, uint16_t>> shots;  // {shutter, AGC} of each shot, in turn
    bool closed = false;
    const std::string log = run_image([&] {
      no_statistics();
      img_st.aaa_inited[0] = 1;
      ASSERT_EQ(img_st.aaa_ops.still_task_create(), 0);
      ae_build_tables(30, 1);
      const aeb_cfg aeb = n == 3 ? aeb_cfg{3, {-16, 0, 16, 0, 0}} : aeb_cfg{5, {-32, -16, 0, 16, 32}};
      ASSERT_EQ(cmd(0xB6000847, ptr(&aeb)), 0);
      const ae_capture_param bracket{1, 0, 0, 0};
      ae_set_capture_param(&bracket);
      aaa_result& r = img_aaa_result();
      ASSERT_EQ(ae_still_exposure(IMG_MODE_STILL, ae_get_limits().table_min + BRACKET_INDEX,
                                  r.capture_ae),
                n);
      const ae_capture_param off{};
      ae_set_capture_param(&off);
      r.capture_wb = wb_gain{1024, 1024, 1024};
      ASSERT_EQ(cmd(0xB6000850, IMG_MODE_VIDEO, 0), 0);
      ASSERT_TRUE(wait_words(1));
      ASSERT_EQ(cmd(0xB6000901, n), 0);
      still_pictures = n;
      ASSERT_EQ(cmd(0xB6000850, IMG_MODE_STILL, 0x101), 0);
      const img_still_snap& st = img_still_state();
      for (int i = 0; i < 1500 && st.status[0] != 1; ++i) {
        const ae_info& e = img_st.ae[IMG_COPY_STILL];
        const std::pair<uint16_t, uint16_t> now{e.shutter_index, e.agc_index};
        if (img_st.mode == IMG_MODE_STILL && img_st.frame_counters[0] >= 3 &&
            (shots.empty() || shots.back() != now))
          shots.push_back(now);
        dly_tsk(5);
      }
      closed = st.status[0] == 1;
      for (const uint32_t until = ktest::now_ms() + 300; ktest::now_ms() < until;) dly_tsk(20);
      // The main pictures of the run, as the DSP left them in the JPEG FIFO.
      const uint32_t obj = still_object;
      const uint32_t bits = iavobj_get_bits_base(obj), bits_lim = iavobj_get_bits_limit(obj);
      const uint32_t d0 = iavobj_get_desc_base(obj), d_lim = iavobj_get_desc_limit(obj);
      for (uint32_t at = d0; at + 16 <= d_lim + 1; at += 16) {
        const auto* d = dram_at<uint32_t>(at);
        const uint32_t size = d[3] >> 8;
        if (size == 0 || size == 0xFFFFFF) break;
        const uint32_t start = arm_addr_of(d[2]);
        if ((d[3] & 7) == 5) photos.push_back(sim::dsp::read_fifo(bits, bits_lim, start, start + size));
      }
    });
    const std::string tail = log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    ASSERT_TRUE(closed) << tail;
    EXPECT_EQ(count_of(log, "Consumption time is "), 1u);
    ASSERT_EQ(shots.size(), size_t{n}) << tail;
    // Half an EV less from shot to shot: 64 shutter steps (128 an EV) or 8 AGC steps (16 an EV).
    for (size_t k = 1; k < n; ++k)
      EXPECT_EQ(shots[k].first - shots[k - 1].first + 8 * (shots[k].second - shots[k - 1].second),
                64)
          << "shot " << k;
    ASSERT_EQ(photos.size(), size_t{n}) << tail;
    std::vector<double> luma;
    for (size_t k = 0; k < n; ++k) {
      const std::string jpg = dir / ("b" + std::to_string(k) + ".jpg");
      ASSERT_TRUE(hosttest::write_file(jpg, photos[k]));
      const hosttest::Cmd d = hosttest::run("djpeg -grayscale -pnm " + jpg + " > " + jpg + ".pgm");
      ASSERT_EQ(d.rc, 0) << d.out;
      const std::vector<uint8_t> g = hosttest::read_file(jpg + ".pgm");
      int w = 0, h = 0;
      ASSERT_EQ(std::sscanf(reinterpret_cast<const char*>(g.data()), "P5 %d %d", &w, &h), 2);
      const size_t px = size_t(w) * h;
      ASSERT_GE(g.size(), px);
      double sum = 0;
      for (size_t i = g.size() - px; i < g.size(); ++i) sum += g[i];
      luma.push_back(sum / double(px));
    }
    std::printf("bracket of %d: shutter/AGC", int{n});
    for (const auto& [sh, agc] : shots) std::printf(" %d/%d", int{sh}, int{agc});
    std::printf(", luma");
    for (double y : luma) std::printf(" %.1f", y);
    std::printf("\n");
    // Less gain from shot to shot: each photo darker than the one before by the same ratio.
    const double step = luma[1] / luma[0];
    EXPECT_LT(step, 0.95);
    EXPECT_GT(step, 0.7);
    for (size_t k = 2; k < n; ++k) EXPECT_NEAR(luma[k] / luma[k - 1], step, 0.03) << "shot " << k;
  }
}
