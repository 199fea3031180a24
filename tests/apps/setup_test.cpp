// The recording set-up against a stand-in recorder entry: the encode format entry of a
// resolution, the file split by loop length, the GOP structure, the rate control (automatic table,
// manual rates, 0 included), and the small shared utilities.
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <utility>
#include <vector>

#include "apps/app_dcf.h"
#include "apps/app_enc.h"
#include "apps/app_status.h"
#include "apps/app_vinsrc.h"
#include "apps/apps.h"
#include "ktest.h"
#include "peripheral.h"
#include "sim/board.h"
#include "sim/scenario.h"
#include "mw/rec_av.h"
#include "vdev.h"
#include "vireo/amp_rec.h"
#include "vireo/app_boot.h"
#include "vireo/app_pref.h"
#include "vireo/app_setting.h"

namespace {

struct Sent {
  uint32_t cmd;
  uintptr_t arg;
};
std::vector<Sent> sent;
std::vector<rec_gop_arg> gops;
std::vector<rec_bitrate_arg> rates;

int32_t stand_in(uint32_t cmd, uintptr_t, uintptr_t arg) {
  sent.push_back({cmd, arg});
  if (cmd == 0xBA00121E) gops.push_back(*reinterpret_cast<const rec_gop_arg*>(arg));
  if (cmd == 0xBA00120C) rates.push_back(*reinterpret_cast<const rec_bitrate_arg*>(arg));
  if (cmd == 0xBA001260 || cmd == 0xBA001263) return 4000000;  // free memory for the buffers
  if (cmd == 0xBA001267) return 30;
  return 0;
}
int32_t quiet(uint32_t, uintptr_t, uintptr_t) { return 0; }

// Fresh preferences and status, the recorder replaced by the stand-in.
uint32_t core_hz;
uint32_t core() { return core_hz; }

struct Guard {
  amp_rec_entries_t saved = amp_rec_entries;
  app_enc_hooks_t saved_hooks = app_enc_hooks;
  Guard() {
    core_hz = 216000000;
    app_enc_hooks.core_freq = core;
    sent.clear();
    gops.clear();
    rates.clear();
    amp_rec_entries.recorder = stand_in;
    amp_rec_entries.format = quiet;
    amp_rec_entries.index = quiet;
    amp_rec_entries.editor = quiet;
    user_pref.b = USER_PREF_DEFAULT;
    sys_status = SYS_STATUS{};
    sys_status.vin_mode = 1;
    app_rec_status = {};
    app_rec_status.rec_state = REC_STATE_LIVE;
  }
  ~Guard() {
    amp_rec_entries = saved;
    app_enc_hooks = saved_hooks;
  }
};

std::vector<uintptr_t> args_of(uint32_t cmd) {
  std::vector<uintptr_t> v;
  for (const Sent& s : sent)
    if (s.cmd == cmd) v.push_back(s.arg);
  return v;
}

}  // namespace

// Resolution 4 is entry 3 (1080p, frame-rate code 15) in both video systems; other inputs by
// their column; an input that is neither is refused with its line.
TEST(Setup, EncodeFormatEntryOfTheResolution) {
  const auto log = ktest::run([] {
    Guard g;
    struct Row {
      uint8_t vin, system;
      uint32_t res;
      int want;
    };
    const Row ROWS[] = {{1, 0, 4, 3},    {1, 1, 4, 3},    {1, 0, 1, 0},    {1, 1, 1, 27},
                        {5, 1, 12, 52},  {100, 1, 0, 13}, {116, 0, 0, 39}, {131, 0, 27, 55},
                        {150, 0, 4, -1}, {1, 0, 40, -1}};
    for (const Row& r : ROWS) {
      sys_status.vin_mode = r.vin;
      user_pref.set8(PREF_VIDEO_SYSTEM, r.system);
      EXPECT_EQ(app_get_enc_format_index(r.res), r.want) << int(r.vin) << " " << r.res;
    }
    enc_format_t f{};
    ASSERT_EQ(app_get_enc_format(app_enc_index_table[4][1], &f), 0);
    EXPECT_EQ(f.width, 1920);
    EXPECT_EQ(f.rate_code, 15);
    sent.clear();
    EXPECT_EQ(app_set_video_encode_format(150, 1, 4), -1);
    EXPECT_TRUE(sent.empty()) << "nothing sent for an unsupported input";
  });
  EXPECT_NE(log.tap.find("The YUV input is not supported !!!"), std::string::npos);
}

// The loop lengths 1 to 5 cut at 60, 120, 300, 600 and 900 s through the codes 0xF0, 0xF4, 0xF1,
// 0xF2, 0xF3; loop recording off cuts by size only.
TEST(Setup, LoopLengthsGiveTheSplitTimes) {
  ktest::run([] {
    struct Row {
      uint8_t recycle;
      uint32_t mode, kind, seconds, size;
    };
    const Row ROWS[] = {{1, 0xF0, 3, 60, 1900},  {2, 0xF4, 3, 120, 1900}, {3, 0xF1, 3, 300, 1900},
                        {4, 0xF2, 3, 600, 1900}, {5, 0xF3, 3, 900, 1900}, {0, 2, 2, 0, 1900}};
    for (const Row& r : ROWS) {
      Guard g;
      user_pref.set8(PREF_PROJECT, 2);
      user_pref.set8(PREF_RECYCLE, r.recycle);
      EXPECT_EQ(app_set_split_mode(), r.mode) << int(r.recycle);
      EXPECT_EQ(user_pref.u8(0x36), r.mode);
      EXPECT_EQ(args_of(0xBA00120F), std::vector<uintptr_t>{r.kind});
      EXPECT_EQ(args_of(0xBA001286), std::vector<uintptr_t>{r.seconds * 1000});
      EXPECT_EQ(args_of(0xBA00121F), std::vector<uintptr_t>{r.size});
    }
    // Another value keeps the project's mode: the car recorder's minute, or five minutes with
    // the editor's emergency clips.
    Guard g;
    user_pref.set8(PREF_PROJECT, 2);
    user_pref.set8(PREF_RECYCLE, 9);
    EXPECT_EQ(app_set_split_mode(), 0xF0u);
    sys_status.emergency_type = 1;
    EXPECT_EQ(app_set_split_mode(), 0xF1u);
    EXPECT_EQ(app_split_state.time_s, 300u);
  });
}

// Automatic GOP type 1 is (1, 3, 15, 60), type 0 (0, 4, 32, 128); the manual setting takes the
// preference bytes; resolutions 2 and 4 and the high frame rates have their own.
TEST(Setup, GopStructures) {
  const auto log = ktest::run([] {
    struct Row {
      uint8_t manual, type;
      uint32_t res;
      std::array<uint8_t, 4> want;
    };
    const Row ROWS[] = {{0, 1, 1, {1, 3, 15, 60}},  {0, 0, 1, {0, 4, 32, 128}},
                        {1, 1, 1, {1, 4, 32, 128}}, {0, 1, 2, {1, 1, 8, 32}},
                        {0, 0, 4, {1, 1, 8, 32}},   {0, 1, 27, {1, 7, 49, 196}}};
    for (const Row& r : ROWS) {
      Guard g;
      user_pref.set8(0x13, r.manual);
      user_pref.set8(0x1D, r.type);
      user_pref.set32(PREF_VIDEO_RES, r.res);
      std::array<uint8_t, 4> got{};
      app_set_gop_structure(&got);
      EXPECT_EQ(got, r.want) << r.res;
      ASSERT_EQ(gops.size(), 1u);
      EXPECT_EQ(gops[0].N, r.want[2]);
      EXPECT_EQ(gops[0].idr, r.want[3]);
    }
  });
  EXPECT_NE(log.tap.find("High frame-rate mode. Set GOP structure (7, 49, 196)"),
            std::string::npos);
}

// The rate control: the automatic table in kbit/s (the 0.7 Mbit/s rows stay 700 kbit/s, 0 whole
// Mbit/s), manual rates in 100 kbit/s sent as they are (0 too), and no change while recording.
TEST(Setup, RateControl) {
  const auto log = ktest::run([] {
    struct Row {
      uint8_t manual;
      uint32_t res;
      uint8_t quality;
      uint16_t manual_rate;
      uint32_t bps, kbps;
      uint8_t mbps;
    };
    const Row ROWS[] = {{0, 1, 0, 0, 15000000, 15000, 15},
                        {0, 1, 2, 0, 10000000, 10000, 10},
                        {0, 12, 0, 0, 700000, 700, 0},
                        {0, 25, 2, 0, 500000, 500, 0},
                        {1, 1, 0, 150, 15000000, 15000, 15},
                        {1, 1, 0, 5, 500000, 500, 0},
                        {1, 1, 0, 0, 0, 0, 0},
                        {0, 40, 0, 0, 4000000, 4000, 4}};  // a damaged resolution word
    for (const Row& r : ROWS) {
      Guard g;
      user_pref.set8(0x13, r.manual);
      user_pref.set32(PREF_VIDEO_RES, r.res);
      user_pref.set8(0x14, r.quality);
      user_pref.set16(0x16, r.manual_rate);
      EXPECT_EQ(app_rc_qmode_selector(), 0);
      EXPECT_EQ(app_rc_state.bitrate, r.bps) << r.res << " " << r.manual_rate;
      EXPECT_EQ(app_rec_status.rec_kbps, r.kbps);
      EXPECT_EQ(app_rec_status.rec_bitrate, r.mbps);
      if (r.bps) {
        ASSERT_EQ(rates.size(), 1u) << "the bit rate follows the buffers";
        EXPECT_EQ(rates[0].average, r.bps);
        EXPECT_EQ(rates[0].mode, 1);
      }
    }
    // The manual kinds 2 and 3 take the parameter bytes.
    Guard g;
    user_pref.set8(0x13, 1);
    user_pref.set8(0x15, 2);
    EXPECT_EQ(app_rc_qmode_selector(), 0);
    EXPECT_EQ(app_rc_state.mode, 2);
    EXPECT_EQ(app_rc_state.param, 0x32u | 0x32u << 8 | 0x32u << 16 | 0x60u << 23);
    EXPECT_EQ(app_rc_state.byte_param, 0x32);
    for (uint8_t st : {REC_STATE_PRERECORD, REC_STATE_RECORD}) {
      app_rec_status.rec_state = st;
      EXPECT_EQ(app_rc_qmode_selector(), -1);
    }
  });
  EXPECT_NE(log.tap.find("app_rc_qmode_selector ==> CBR 15.0 Mbps"), std::string::npos);
  EXPECT_NE(log.tap.find("app_rc_qmode_selector ==> CBR 0.7 Mbps"), std::string::npos);
}

TEST(Utilities, BitmaskIndex) {
  struct Row {
    uint32_t cur, mask;
    int result;
    uint32_t cur_out, mask_out;
  };
  const Row ROWS[] = {{5, 0b101010, 0, 5, 2},
                      {0, 0b101010, 1, 1, 0},
                      {1, 0b101010, 0, 1, 0},
                      {31, 0x80000001, 0, 31, 1},
                      {40, 0b100, 1, 2, 0}};
  for (const Row& r : ROWS) {
    uint32_t cur = r.cur, mask = r.mask;
    EXPECT_EQ(app_bitmask_get_index(&cur, &mask), r.result) << r.cur;
    EXPECT_EQ(cur, r.cur_out);
    EXPECT_EQ(mask, r.mask_out);
  }
}

TEST(Utilities, InputModesAndCaptureKinds) {
  EXPECT_EQ(yuv_flags_to_mode(0x10), 4u);
  EXPECT_EQ(yuv_flags_to_mode(0x9), 4u);
  EXPECT_EQ(yuv_flags_to_mode(0x1), 1u);
  EXPECT_EQ(yuv_flags_to_mode(0x2), 3u);
  EXPECT_EQ(yuv_flags_to_mode(0x4), 2u);
  EXPECT_EQ(app_capture_kind_next(1), 1);
  const int a = app_capture_kind_next(3), b = app_capture_kind_next(3);
  EXPECT_NE(a, b);
  EXPECT_TRUE((a == 2 && b == 3) || (a == 3 && b == 2));
  const auto log = ktest::run([] { EXPECT_EQ(yuv_flags_to_mode(0), 128u); });
  EXPECT_NE(log.tap.find("YUV_NOT_SUPPORTED"), std::string::npos);
}

// A slow core refuses 1080-line and 720p60 movies; a system and a movie both without CAVLC are
// refused too.
TEST(Setup, PlayCapability) {
  const auto log = ktest::run([] {
    Guard g;
    app_rec_status.cavlc = 1;
    EXPECT_EQ(app_check_play_capability({1920, 1080, 30, 0}), 0);
    core_hz = 180000000;
    EXPECT_EQ(app_check_play_capability({1920, 1080, 30, 0}), -1);
    EXPECT_EQ(app_check_play_capability({1280, 720, 60, 0}), -1);
    EXPECT_EQ(app_check_play_capability({1280, 720, 30, 0}), 0);
    app_rec_status.cavlc = 0;
    EXPECT_EQ(app_check_play_capability({640, 480, 30, 0}), -1);
  });
  EXPECT_NE(log.tap.find("does not support 1080p/i decode"), std::string::npos);
  EXPECT_NE(log.tap.find("does not support 720p60 decode"), std::string::npos);
  EXPECT_NE(log.tap.find("Not support CAVLC. Cannot playback it"), std::string::npos);
}

// The MP4/AAC choice records two channels, one on a core of 180 MHz or less.
TEST(Setup, ContainerChoiceChannels) {
  const auto log = ktest::run([] {
    Guard g;
    static std::vector<rec_audio_config_arg> audio;
    amp_rec_entries.recorder = [](uint32_t cmd, uintptr_t p, uintptr_t a) {
      if (cmd == 0xBA001216) audio.push_back(*reinterpret_cast<const rec_audio_config_arg*>(a));
      return stand_in(cmd, p, a);
    };
    app_dcf_set_format(DCF_FMT_MP4_AAC);
    core_hz = 180000000;
    app_dcf_set_format(DCF_FMT_MP4_AAC);
    app_dcf_set_format(DCF_FMT_AVI_AC3);
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(audio[0].channels, 2u);
    EXPECT_EQ(audio[0].type, 0x20u);
    EXPECT_EQ(audio[0].sample_rate, 48000u);
    EXPECT_EQ(audio[1].channels, 1u) << "mono on the slow core";
    EXPECT_EQ(audio[2].channels, 2u) << "AC3 keeps two";
    EXPECT_EQ(sys_status.audio_codec, 2);
  });
  EXPECT_NE(log.tap.find("Vireo DCF format set to MP4, audio CODEC set to AAC"), std::string::npos);
}

// The video input of a resolution with a sensor mode of its own is the input mode that starts
// that mode: resolution 4 (sensor mode 18, 1080p at 15) gives input mode 16 and the encoder entry
// 3 (1080p, rate code 15); a resolution without one (0, 1) runs the 1080-line read-out at 30
// (sensor mode 0, input mode 1), the mode a switch to it initialises. The read-out starts at the
// recording's own rate.
TEST(Setup, VideoInputOfTheResolution) {
  ktest::run([] {
    Guard g;
    static rec_video_source_arg sent{};
    static int count = 0;
    amp_rec_entries.recorder = [](uint32_t cmd, uintptr_t p, uintptr_t a) {
      if (cmd == 0xBA001277) {
        std::memcpy(&sent, reinterpret_cast<const void*>(a), sizeof sent);
        ++count;
      }
      return stand_in(cmd, p, a);
    };
    user_pref.set32(PREF_VIDEO_RES, 4);
    EXPECT_EQ(app_setup_video_input(1), 0);
    EXPECT_EQ(sys_status.vin_mode, 16);
    ASSERT_EQ(count, 1);
    // The recorder's record, field by field.
    EXPECT_EQ(sent.input_mode, 16u);
    EXPECT_EQ(sent.width, 1920u);
    EXPECT_EQ(sent.height, 1080u);
    EXPECT_EQ(sent.frame_rate, 15u);
    EXPECT_EQ(sent.b1, 15u) << "the read-out started at the recording's 15";
    sys_status.vin_mode = 3;
    user_pref.set32(PREF_VIDEO_RES, 1);
    app_setup_video_input(1);
    EXPECT_EQ(sys_status.vin_mode, 1);
    EXPECT_EQ(sent.height, 1080u);
    EXPECT_EQ(sent.b1, 1u) << "1080p60 asks the read-out for 60";
    // The other resolutions with a sensor mode of their own, and the default one without: the
    // input mode, and the byte that asks the image manager for the recording's rate (0 for 30, 1
    // for 60).
    constexpr uint32_t INPUT_OF_RES[][3] = {{8, 3, 1},   {9, 4, 0},  {13, 13, 1},
                                            {14, 13, 0}, {15, 5, 0}, {0, 1, 0}};
    for (const auto& r : INPUT_OF_RES) {
      user_pref.set32(PREF_VIDEO_RES, r[0]);
      app_setup_video_input(1);
      EXPECT_EQ(sys_status.vin_mode, r[1]) << "resolution " << r[0];
      EXPECT_EQ(sent.b1, r[2]) << "resolution " << r[0];
    }
  });
}

// The night scene's slow shutter follows the recording's encode format: the frame-rate code of
// the resolution's entry (NTSC or PAL column), so that a 30 frame recording may slow to 15.
TEST(Setup, NightSceneFrameRateCodeOfTheRecording) {
  ktest::run([] {
    Guard g;
    const app_setting_hooks_t saved = app_setting_hooks;
    apps_link();
    sys_status.vin_mode = 1;
    struct Case {
      uint32_t res;
      uint8_t pal;
      uint32_t code, slow_fps;
    };
    constexpr Case CASES[] = {{0, 0, 1, 15}, {8, 0, 3, 30}, {4, 0, 15, 8}, {9, 1, 50, 25}};
    for (const Case& c : CASES) {
      user_pref.set32(PREF_VIDEO_RES, c.res);
      user_pref.set8(PREF_VIDEO_SYSTEM, c.pal);
      EXPECT_EQ(app_setting_hooks.enc_fps_code(), c.code) << "resolution " << c.res;
      EXPECT_EQ(app_slow_shutter_fps(app_setting_hooks.enc_fps_code()), c.slow_fps);
    }
    user_pref.set8(PREF_VIDEO_SYSTEM, 0);
    app_setting_hooks = saved;
  });
}

namespace {

// The sensor source: its resolution choices by core clock (180 MHz exactly is the slow list),
// its stamp sizes by mode (17 keeps the last), and the unsupported modes of its mode record.
TEST(VideoSources, SensorChoicesStampSizesAndModes) {
  ktest::run([] {
    Guard g;
    ASSERT_EQ(app_vinsrc_register(), 0);
    struct Clock {
      uint32_t hz, count, first_mode;
      uint32_t mask;
    };
    for (const Clock c : {Clock{216000000, 4, 2, 0xA204}, Clock{180000000, 6, 9, 0x401E200},
                          Clock{180000001, 4, 2, 0xA204}}) {
      core_hz = c.hz;
      vinsrc_sensor_setup();
      EXPECT_EQ(app_vin_lists.res_count, c.count) << c.hz;
      EXPECT_EQ(app_vin_lists.res[0].value, c.first_mode) << c.hz;
      EXPECT_EQ(sys_status.sensor_mask, c.mask) << c.hz;
      EXPECT_EQ(app_vin_lists.photo_count, 4u);
      EXPECT_EQ(app_vin_lists.photo[3].word, 24u);
    }
    const std::pair<uint32_t, int> stamps[] = {{0, 35},  {12, 20}, {17, 20}, {19, 12},
                                               {18, 35}, {16, 20}, {25, 20}, {11, 35}};
    for (const auto& [mode, want] : stamps) EXPECT_EQ(vinsrc_sensor_stamp_size(mode), want) << mode;
    app_vin_mode_param p{0xEE, 0xEE, 0, 0xEEEE};
    for (uint32_t mode : {0u, 17u, 25u}) {
      EXPECT_EQ(vinsrc_sensor_mode_param(mode, &p), 0);
      EXPECT_EQ(p.sensor_mode, 0xEE) << "left alone for " << mode;
    }
    // Modes 2 and 6 take the first entry's timing; the size classes give the sensor mode.
    app_vin_mode_param one{}, two{};
    vinsrc_sensor_mode_param(1, &one);
    vinsrc_sensor_mode_param(2, &two);
    EXPECT_EQ(one.rate_code, two.rate_code);
    EXPECT_EQ(one.scan, two.scan);
    vinsrc_sensor_mode_param(26, &p);
    EXPECT_EQ(p.sensor_mode, 18);
  });
}

// The decoder source: the recording formats each input standard allows; the extra format 18
// with the fast core's byte; an unknown standard keeps the mask.
TEST(VideoSources, DecoderFormatsByStandard) {
  ktest::run([] {
    Guard g;
    app_vinsrc_register();
    struct Row {
      uint8_t vin, fast;
      uint32_t mask;
    };
    const Row rows[] = {{100, 0, 0x1580000}, {116, 0, 0x1580000}, {101, 0, 0x1900000},
                        {117, 1, 0x1940000}, {102, 0, 0x1600000}, {119, 0, 0x1400000},
                        {123, 0, 0x1800000}, {7, 0, 0x1800000}};
    for (const Row& r : rows) {
      sys_status.vin_mode = r.vin;
      sys_status.fast_core = r.fast;
      vinsrc_yuvdec_setup();
      EXPECT_EQ(app_vin_lists.yuv_mask, r.mask) << int{r.vin};
    }
    uint8_t mode = 0, kind = 0;
    app_mode_table_fill(0, 0);
    EXPECT_EQ(vinsrc_yuvdec_op1(&mode, &kind), 0);
    EXPECT_EQ(mode, 100);
    EXPECT_EQ(kind, 1);
  });
}

// The decoder source's signal check on the board's decoder: with a camera of NTSC on the AV-in
// jack it finds the analog lock and answers the NTSC input mode; with the camera gone it answers
// no signal. The YUV input set-up reaches the decoder as the YUV image manager would, on the
// composite input.
TEST(VideoSources, DecoderSignalCheckOnTheJack) {
  ktest::run([] {
    Guard g;
    peripheral_init();
    app_vinsrc_register();
    app_enc_hooks.yuv_setup = [](uint32_t, uint32_t kind) {
      return yuvdec_set_format(15, kind == 3 ? 2 : 1);
    };
    const auto event = [](const char* name, const char* args) {
      EXPECT_EQ((*sim::Scenario::handler(name))(ktest::board(), args), "") << name;
    };
    event("av-jack", "in");
    event("av-in", "ntsc");
    sys_status.vin_mode = 100;
    sys_status.vin_submode = 3;
    uint8_t mode = 1, kind = 0;
    const int flags = vinsrc_yuvdec_op3(&mode, &kind);
    EXPECT_NE(flags, 0x80);
    EXPECT_EQ(flags & 2, 2) << "the analog input is locked";
    EXPECT_EQ(mode, 100 + 15) << "the input mode of NTSC";
    event("av-in", "none");
    EXPECT_EQ(vinsrc_yuvdec_op3(&mode, &kind), -1);
  });
}

}  // namespace
