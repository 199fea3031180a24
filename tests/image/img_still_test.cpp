// The still capture sequence on the kernel-test board with the stand-in recorder: the frames it
// asks the recorder on, a refused readiness check repeated frame by frame, the exposures of a
// burst in turn with their capture information, the strobe pulse above strength 50 (the GPIO
// model's pin log) and the pre-flash between video and still.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image/img_exif.h"
#include "image/img_still.h"
#include "img_rig.h"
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

// The widths of the strobe's high pulses, in microseconds.
std::vector<int64_t> pulses(const std::vector<sim::Gpio::PinChange>& log) {
  std::vector<int64_t> w;
  for (size_t i = 0; i + 1 < log.size(); ++i)
    if (log[i].level && !log[i + 1].level) w.push_back((log[i + 1].at - log[i].at) / 1000);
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
      EXPECT_GE(w[0], 2000);
      EXPECT_LE(w[0], 3000);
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
      EXPECT_EQ(w.size(), 1u) << "one pre-flash pulse";
    }
  }
}
