// Colour, black level, sharpness and filters on the image test board: the colour adjustment's
// numbers as the image state keeps them and the DSP model receives them, the black level in the
// video-input registers, the sharpness rows of the ADJ tables, the filters' limits, and the
// colour settings in the live picture judged by ffmpeg's signalstats.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "arch/le.h"
#include "gpio.h"
#include "host.h"
#include "image/img_capture.h"
#include "image/img_color.h"
#include "image/img_filter.h"
#include "img_rig.h"
#include "intc.h"
#include "sim/gpio.h"
#include "sim/scenario.h"
#include "sim/video.h"
#include "vin.h"

namespace {

using namespace img_rig;

// A BT.601-like conversion: Y row {77, 150, 29}.
constexpr rgb2yuv_matrix BASE{{77, 150, 29, -43, -85, 128, 128, -107, -21}, 0, 128, 128};

bool same(const rgb2yuv_matrix& a, const rgb2yuv_matrix& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string show(const rgb2yuv_matrix& m) {
  std::string s;
  for (int16_t v : m.m) s += std::to_string(v) + " ";
  return s + "/ " + std::to_string(m.y_offset) + " " + std::to_string(m.u_offset) + " " +
         std::to_string(m.v_offset);
}

// ---- colour adjustment ----

// The adjustment of one conversion by brightness, contrast, saturation, hue and the effect, with
// the ADJ layer off.
TEST(ImgColour, AdjustmentAndEffectNumbers) {
  struct Case {
    const char* what;
    color_adjust adj;
    uint8_t effect;
    rgb2yuv_matrix want;
  };
  const Case cases[] = {
      {"neutral sends the base unchanged", {0, 64, 64, 0}, 0, BASE},
      {"brightness 300 is used as 255",
       {300, 64, 64, 0},
       0,
       {{77, 150, 29, -43, -85, 128, 128, -107, -21}, 255, 128, 128}},
      {"hue -20 is used as -15 (C = 55, S = -32 for s = 64)",
       {0, 64, 64, -20},
       0,
       {{77, 150, 29, -101, -20, 120, 88, -135, 45}, 0, 128, 128}},
      {"hue -15 the same",
       {0, 64, 64, -15},
       0,
       {{77, 150, 29, -101, -20, 120, 88, -135, 45}, 0, 128, 128}},
      {"contrast 128 doubles the Y row, saturation 0 clears U and V",
       {0, 128, 0, 0},
       0,
       {{154, 300, 58, 0, 0, 0, 0, 0, 0}, 0, 128, 128}},
      {"effect 3 negates and adds 256 x 145 >> 10 = 36",
       {0, 64, 64, 0},
       3,
       {{-77, -150, -29, 43, 85, -128, -128, 107, 21}, 36, 128, 128}},
      {"effect 1 scales U and V by 80 / 64 toward zero",
       {0, 64, 64, 0},
       1,
       {{77, 150, 29, -53, -106, 160, 160, -133, -26}, 0, 128, 128}},
      {"effect 2 sepia", {0, 64, 64, 0}, 2, {{77, 150, 29, 0, 0, 0, 0, 0, 0}, 0, 103, 153}},
      {"effect 4 black and white",
       {0, 64, 64, 0},
       4,
       {{77, 150, 29, 0, 0, 0, 0, 0, 0}, 0, 128, 128}},
      {"effect 5 vivid 96 / 64",
       {0, 64, 64, 0},
       5,
       {{77, 150, 29, -64, -127, 192, 192, -160, -31}, 0, 128, 128}},
  };
  std::vector<rgb2yuv_matrix> got, sent_y;
  std::vector<uint32_t> sent_offset;
  run_image([&] {
    no_statistics();
    for (const Case& c : cases) {
      img_st.color_adj = c.adj;
      img_st.digital_effect = c.effect;
      ASSERT_EQ(img_apply_color_adjust(IMG_MODE_VIDEO, &BASE), 0) << c.what;
      got.push_back(img_st.rgb2yuv[IMG_COPY_CURRENT]);
      EXPECT_TRUE(same(img_st.rgb2yuv[IMG_COPY_VIDEO], got.back())) << c.what;
      dly_tsk(100);  // the DSP takes its commands at a frame boundary
      const auto sent = trace_of(0x2007);
      ASSERT_FALSE(sent.empty());
      sent_offset.push_back(field(sent.back(), "y_offset"));
    }
  });
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(same(got[i], cases[i].want))
        << cases[i].what << ": " << show(got[i]) << " want " << show(cases[i].want);
    // The DSP takes y_offset as 11-bit two's complement.
    EXPECT_EQ(sent_offset[i], static_cast<uint32_t>(cases[i].want.y_offset) & 0x7FF)
        << cases[i].what;
  }
}

// A conversion outside the wrapper's ranges is refused with its message; the image state keeps
// the computed record.
TEST(ImgColour, OutOfRangeConversionRefusedButKept) {
  rgb2yuv_matrix kept{};
  int rc = 0;
  size_t sent_before = 0, sent_after = 0;
  const std::string log = run_image([&] {
    no_statistics();
    img_st.color_adj = {255, 64, 64, 0};
    img_st.digital_effect = 0;
    rgb2yuv_matrix base = BASE;
    base.y_offset = 1000;
    dly_tsk(50);
    sent_before = trace_of(0x2007).size();
    rc = img_apply_color_adjust(IMG_MODE_VIDEO, &base);
    dly_tsk(50);
    sent_after = trace_of(0x2007).size();
    kept = img_st.rgb2yuv[IMG_COPY_CURRENT];
  });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(sent_after, sent_before);
  EXPECT_EQ(kept.y_offset, 1255);
  EXPECT_EQ(count_of(log, "Exceed rgb to yuv y_offset value, please check it's value"), 1u);
}

// The gamma blend with the ADJ curves (low all 0, high all 1000, the curve 400), then posterise.
TEST(ImgColour, GammaBlendAndPosterise) {
  struct Case {
    uint8_t blend, effect;
    uint16_t at1, at4;  // entries 1 and 4 of red
  };
  // The curve: entry i = 400 + i.
  const Case cases[] = {
      {0x80, 0, 401, 404}, {0x00, 0, 0, 0},       {0x40, 0, 200, 202},
      {0xC0, 0, 700, 702}, {0xFF, 0, 1000, 1000}, {0x80, 1, 400, 404},
  };
  std::vector<std::array<uint16_t, 2>> got;
  std::vector<uint32_t> sent;
  run_image([&] {
    no_statistics();
    gamma_curve in{};
    for (int i = 0; i < 256; ++i)
      in.red[i] = in.green[i] = in.blue[i] = static_cast<uint16_t>(400 + i);
    for (int i = 0; i < 256; ++i) {
      img_st.adj_gamma[0].red[i] = img_st.adj_gamma[0].green[i] = img_st.adj_gamma[0].blue[i] = 0;
      img_st.adj_gamma[1].red[i] = img_st.adj_gamma[1].green[i] = img_st.adj_gamma[1].blue[i] =
          1000;
    }
    img_st.ctrl.adj_enable = 1;
    for (const Case& c : cases) {
      img_st.gamma_blend = c.blend;
      img_st.digital_effect = c.effect;
      dly_tsk(100);
      const size_t before = trace_of(0x2008).size();
      ASSERT_EQ(img_set_gamma(IMG_MODE_VIDEO, &in), 0);
      dly_tsk(100);
      sent.push_back(static_cast<uint32_t>(trace_of(0x2008).size() - before));
      const gamma_curve& g = img_st.gamma[IMG_COPY_CURRENT];
      got.push_back({g.red[1], g.red[4]});
      EXPECT_EQ(g.blue[1], g.red[1]);
    }
  });
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i][0], cases[i].at1) << "blend " << int{cases[i].blend};
    EXPECT_EQ(got[i][1], cases[i].at4) << "blend " << int{cases[i].blend};
    EXPECT_EQ(sent[i], 1u);
  }
}

// Style 7 selects style 0; styles 1 and 2 of the tuning tables differ from style 0 (a warmer
// matrix, a steeper gamma) so a style change shows; 0xB600088A reads the style at once.
TEST(ImgColour, ColourStyleSelection) {
  uint8_t style7 = 0xEE, style2 = 0xEE;
  rgb2rgb_matrix m0{}, m1{};
  gamma_curve g0{}, g2{};
  run_image([&] {
    no_statistics();
    ASSERT_EQ(cmd(0xB6000889, 1), 0);
    m1 = img_st.rgb2rgb[IMG_COPY_CURRENT];
    ASSERT_EQ(cmd(0xB6000889, 2), 0);
    g2 = img_st.gamma[IMG_COPY_CURRENT];
    cmd(0xB600088A, ptr(&style2));
    ASSERT_EQ(cmd(0xB6000889, 7), 0);
    cmd(0xB600088A, ptr(&style7));
    m0 = img_st.rgb2rgb[IMG_COPY_CURRENT];
    g0 = img_st.gamma[IMG_COPY_CURRENT];
  });
  EXPECT_EQ(style2, 2);
  EXPECT_EQ(style7, 0);
  EXPECT_GT(m1.m[0], m0.m[0]) << "style 1 is warmer";
  EXPECT_LT(m1.m[8], m0.m[8]);
  EXPECT_LT(g2.green[32], g0.green[32]) << "style 2 is steeper: darker shadows";
  EXPECT_GT(g2.green[200], g0.green[200]) << "and brighter highlights";
}

// The warm/cool shift scales the first and third columns of the current matrix and is sent only.
TEST(ImgColour, WbShiftScalesTheMatrixColumns) {
  std::vector<uint32_t> sent;
  rgb2rgb_matrix kept{};
  int32_t shift = 0;
  run_image([&] {
    no_statistics();
    const rgb2rgb_matrix unity{{1024, 0, 1024, 0, 1024, 0, 1024, 0, 1024}};
    ASSERT_EQ(img_set_rgb2rgb(IMG_MODE_VIDEO, &unity), 0);
    ASSERT_EQ(cmd(0xB600086B, 10), 0);
    dly_tsk(150);
    cmd(0xB600086C, ptr(&shift));
    const auto e = trace_of(0x2006).back();
    for (int i = 0; i < 9; ++i)
      sent.push_back(field(e, "matrix_values[" + std::to_string(i) + "]"));
    kept = img_st.rgb2rgb[IMG_COPY_CURRENT];
  });
  EXPECT_EQ(shift, 10);
  // (1024 + 100) and (1024 - 100) on 1024.
  const std::vector<uint32_t> want{1124, 0, 924, 0, 1024, 0, 1124, 0, 924};
  EXPECT_EQ(sent, want);
  EXPECT_EQ(kept.m[0], 1024) << "the shifted matrix is not stored";
}

// The posted colour words reach the adjustment in the image manager; 0xB6000845 reads it back.
TEST(ImgColour, ColourWordsPostToTheImageManager) {
  color_adjust read{};
  uint8_t effect = 0xEE;
  run_image([&] {
    no_statistics();
    const color_adjust a{10, 70, 60, 2};
    ASSERT_EQ(cmd(0xB600082E, ptr(&a)), 0);
    ASSERT_EQ(cmd(0xB600082F, static_cast<uint16_t>(-20)), 0);
    ASSERT_EQ(cmd(0xB6000831, 80), 0);
    ASSERT_EQ(cmd(0xB6000833, 4), 0);
    dly_tsk(100);
    cmd(0xB6000845, ptr(&read));
    effect = img_st.digital_effect;
  });
  EXPECT_EQ(read.brightness, -20);
  EXPECT_EQ(read.contrast, 70);
  EXPECT_EQ(read.saturation, 80);
  EXPECT_EQ(read.hue, 2);
  EXPECT_EQ(effect, 4);
}

// ---- black level ----

TEST(ImgBlackLevel, RegistersInReadOutOrderAndBack) {
  struct Case {
    uint8_t bayer;
    std::array<int16_t, 4> regs;
  };
  const Case cases[] = {
      {0, {40, 30, 20, 10}}, {1, {10, 20, 30, 40}}, {2, {30, 40, 10, 20}},
      {3, {20, 10, 40, 30}}, {9, {0, 0, 0, 0}},
  };
  std::vector<std::array<int16_t, 4>> regs, back;
  int16_t negative[4] = {};
  run_image([&] {
    no_statistics();
    const int16_t v[4] = {10, 20, 30, 40};
    for (const Case& c : cases) {
      img_st.sensor_bytes[3] = c.bayer;
      ASSERT_EQ(img_set_black_level(v), 0);
      std::array<int16_t, 4> r{}, b{};
      vin_get_black_level(&r[0], &r[1], &r[2], &r[3]);
      img_get_black_level(b.data());
      regs.push_back(r);
      back.push_back(b);
    }
    // A register holding 0x4005 (bit 14 set) reads back negative.
    img_st.sensor_bytes[3] = 1;
    vin_set_black_level(0x4005, 0, 0, 0);
    img_get_black_level(negative);
  });
  ASSERT_EQ(regs.size(), std::size(cases));
  for (size_t i = 0; i < regs.size(); ++i) {
    EXPECT_EQ(regs[i], cases[i].regs) << "bayer " << int{cases[i].bayer};
    if (cases[i].bayer < 4) {
      EXPECT_EQ(back[i], (std::array<int16_t, 4>{10, 20, 30, 40}));
    }
  }
  EXPECT_EQ(negative[0], static_cast<int16_t>(0xC005));
  EXPECT_LT(negative[0], 0);
}

// The calibration offsets: level minus the parameter table's reference, video and still by mode;
// a zero video level clears all eight.
TEST(ImgBlackLevel, CalibrationOffsetsByMode) {
  std::array<int16_t, 4> video{}, still{}, cleared{};
  uint8_t rec_back[IMG_BLC_CAL_SIZE] = {};
  run_image([&] {
    no_statistics();
    img_st.sensor_bytes[3] = 1;
    img_param_rw().black_level[0] = img_param_rw().black_level[1] = 100;
    img_param_rw().black_level[2] = img_param_rw().black_level[3] = 100;
    uint8_t rec[IMG_BLC_CAL_SIZE] = {};
    put_le16(rec + 4, 110);
    put_le16(rec + 24, 95);
    ASSERT_EQ(cmd(0xB600084F, ptr(rec)), 0);
    img_get_blc_cal(rec_back);
    const int16_t v[4] = {100, 100, 100, 100};
    img_st.mode = IMG_MODE_VIDEO;
    img_set_black_level(v);
    vin_get_black_level(&video[0], &video[1], &video[2], &video[3]);
    img_st.mode = IMG_MODE_STILL;
    img_set_black_level(v);
    vin_get_black_level(&still[0], &still[1], &still[2], &still[3]);
    std::memset(rec, 0, sizeof rec);
    img_set_blc_cal(rec);
    img_set_black_level(v);
    vin_get_black_level(&cleared[0], &cleared[1], &cleared[2], &cleared[3]);
    img_st.mode = IMG_MODE_IDLE;
  });
  EXPECT_EQ(video, (std::array<int16_t, 4>{110, 110, 110, 110}));
  EXPECT_EQ(still, (std::array<int16_t, 4>{95, 95, 95, 95}));
  EXPECT_EQ(cleared, (std::array<int16_t, 4>{100, 100, 100, 100}));
  EXPECT_EQ(get_le16(rec_back + 4), 110);
  EXPECT_EQ(get_le16(rec_back + 24), 95);
}

// ---- vignette ----

// The vignette record of the running mode goes to the DSP with its tile counts over the read-out:
// 1920 x 1080 in 64-pixel tiles is 31 x 18, in 128-pixel tiles 16 x 10; the still record is only
// kept; 0xB6000844 reads a record back and 0xB60008B5 switches both records.
TEST(ImgVignette, TilesOverTheReadOutAndRecords) {
  struct Case {
    uint8_t flags;
    uint32_t cols, rows;
  };
  const Case cases[] = {{0, 31, 18}, {3, 16, 10}, {2, 16, 18}};
  std::vector<std::pair<uint32_t, uint32_t>> sent;
  size_t still_sent = 99;
  uint8_t back[24] = {}, enables[2] = {};
  run_image([&] {
    no_statistics();
    ASSERT_EQ(cmd(0xB6000849, 12, 0), 0);  // the 1080p read-out
    img_st.mode = IMG_MODE_VIDEO;
    uint8_t cfg[24] = {1, 0, 0, 0, 4};
    std::memcpy(cfg + 8, img_st.vignette[0] + 8, 16);  // the unity tables
    for (const Case& c : cases) {
      cfg[1] = c.flags;
      ASSERT_EQ(cmd(0xB6000829, IMG_MODE_VIDEO, ptr(cfg)), 0);
      dly_tsk(100);
      const auto e = trace_of(0x2003).back();
      sent.emplace_back(field(e, "num_tiles_horizontal"), field(e, "num_tiles_vertical"));
    }
    const size_t before = trace_of(0x2003).size();
    cfg[1] = 0x11;
    ASSERT_EQ(img_set_vignette(IMG_MODE_STILL, cfg), 0);
    dly_tsk(100);
    still_sent = trace_of(0x2003).size() - before;
    cmd(0xB6000844, IMG_MODE_STILL, ptr(back));
    cmd(0xB60008B5, 0);
    enables[0] = img_st.vignette[0][0];
    enables[1] = img_st.vignette[1][0];
    img_st.mode = IMG_MODE_IDLE;
  });
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].first, cases[i].cols) << "flags " << int{cases[i].flags};
    EXPECT_EQ(sent[i].second, cases[i].rows) << "flags " << int{cases[i].flags};
  }
  EXPECT_EQ(still_sent, 0u);
  EXPECT_EQ(back[1], 0x11);
  EXPECT_EQ(enables[0], 0);
  EXPECT_EQ(enables[1], 0);
}

// ---- sharpness and filters ----

// The sharpness rows of both ADJ tables scaled from the rows saved at the first call: level 5 is
// 0x40 (bytes 6 and 7 doubled, the word at 8 x 1.5), level 3 is 0x20 (bytes back to their saved
// values); level 0 is refused and changes nothing.
TEST(ImgSharpness, LevelsScaleTheSavedRows) {
  struct Row {
    uint8_t b6, b7;
    uint16_t w8;
  };
  int rc0 = 0;
  Row zero{}, five{}, three{}, still5{};
  run_image([&] {
    no_statistics();
    for (int t = 0; t < 2; ++t)
      for (int r = 0; r < 10; ++r) {
        uint8_t* row = img_adj_rw(t) + 16 * r;
        row[6] = 20;
        row[7] = 30;
        put_le16(row + 8, 200);
      }
    const auto read = [](int t, int r) {
      const uint8_t* row = img_adj_rw(t) + 16 * r;
      return Row{row[6], row[7], get_le16(row + 8)};
    };
    rc0 = img_set_sharpness(0);
    zero = read(0, 0);
    ASSERT_EQ(cmd(0xB600082A, 5), 0);
    dly_tsk(100);
    five = read(0, 9);
    still5 = read(1, 3);
    ASSERT_EQ(img_set_sharpness(3), 0);
    three = read(0, 9);
  });
  EXPECT_EQ(rc0, -1);
  EXPECT_EQ(zero.b6, 20);
  EXPECT_EQ(five.b6, 40);
  EXPECT_EQ(five.b7, 60);
  EXPECT_EQ(five.w8, 300);
  EXPECT_EQ(still5.b6, 40);
  EXPECT_EQ(three.b6, 20);
  EXPECT_EQ(three.b7, 30);
  EXPECT_EQ(three.w8, 300) << "the word is rewritten only above 0x20";
}

// The filters keep what they were given; values past the DSP's limits are refused with -1 and
// nothing is sent.
TEST(ImgFilters, LimitsRefuseAndStateKeeps) {
  struct Case {
    const char* what;
    std::function<int()> set;
    uint32_t code;
    int rc;
  };
  std::vector<int> rc;
  std::vector<size_t> sent;
  uint8_t resampler[2] = {};
  uint8_t noise = 0;
  std::vector<Case> cases{
      {"resampler (21, 0)", [] { return img_set_resampler_bandwidth(21, 0); }, 0xF006, -1},
      {"resampler (0, 21)", [] { return img_set_resampler_bandwidth(0, 21); }, 0xF006, -1},
      {"resampler (20, 3)", [] { return img_set_resampler_bandwidth(20, 3); }, 0xF006, 0},
      {"noise 11", [] { return img_set_noise_filter(11); }, 0x2009, -1},
      {"noise 10", [] { return img_set_noise_filter(10); }, 0x2009, 0},
  };
  run_image([&] {
    no_statistics();
    for (const Case& c : cases) {
      dly_tsk(100);
      const size_t before = trace_of(c.code).size();
      rc.push_back(c.set());
      dly_tsk(100);
      sent.push_back(trace_of(c.code).size() - before);
    }
    std::memcpy(resampler, img_st.resampler, 2);
    img_set_noise_filter(12);
    noise = img_st.noise_filter;
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rc[i], cases[i].rc) << cases[i].what;
    EXPECT_EQ(sent[i], cases[i].rc == 0 ? 1u : 0u) << cases[i].what;
  }
  EXPECT_EQ(resampler[0], 20);
  EXPECT_EQ(resampler[1], 3);
  EXPECT_EQ(noise, 12) << "the image state keeps the stored value";
}

}  // namespace

// ---- preview start ----

int inits = 0;
int count_init(uint32_t) { return ++inits; }

// The commands 0xB6000900 sends, in the pipeline's order: sensor input, then the colour matrix,
// the conversion, the statistics layouts, the gamma, then the filters again.
TEST(ImgPreviewStart, SendsEverySettingInOrder) {
  std::vector<uint32_t> codes;
  run_image([&] {
    no_statistics();
    dly_tsk(100);
    const size_t from = ktest::board().dsp.trace().size();
    ASSERT_EQ(cmd(0xB6000900), 0);
    dly_tsk(200);
    const auto& t = ktest::board().dsp.trace();
    for (size_t i = from; i < t.size(); ++i) codes.push_back(t[i].code);
  });
  const auto at = [&](uint32_t code) {
    // The last one: the first 3A initialisation sends the style's colour settings before.
    const auto it = std::find(codes.rbegin(), codes.rend(), code);
    return it == codes.rend() ? -1 : static_cast<int>(codes.rend() - it - 1);
  };
  // sensor input, RGB to RGB, RGB to YUV, gamma, CFA noise, resampler, CFA leakage
  const uint32_t order[] = {0x2001, 0x2006, 0x2007, 0x2008, 0xF001, 0xF006, 0x200C};
  int last = -1;
  for (uint32_t code : order) {
    const int i = at(code);
    EXPECT_GT(i, last) << std::hex << "0x" << code << " out of order or missing";
    last = i;
  }
}

// The 3A initialisation runs once per source: twice with the same source runs it once, a source
// change with AE enabled runs it again. A YUV-decoder source only resets the image adjustment.
TEST(ImgPreviewStart, AaaInitOncePerSourceAndYuvSourceOnlyResets) {
  std::vector<int> after;
  size_t yuv_sent = 99;
  uint32_t resets = 0;
  run_image([&] {
    no_statistics();
    inits = 0;
    const aaa_algo_ops ops{count_init, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(cmd(0xB6000856, ptr(&ops)), 0);
    img_st.ctrl.ae_enable = 1;
    cmd(0xB6000900);
    after.push_back(inits);
    cmd(0xB6000900);
    after.push_back(inits);
    ASSERT_EQ(cmd(0xB6000849, 12, 0), 0);
    cmd(0xB6000900);
    after.push_back(inits);
    // The sensor object selects sensor read-outs only; the YUV decoder's source reaches the
    // manager as its message.
    EXPECT_EQ(cmd(0xB6000849, 100, 0), -1);
    ASSERT_EQ(cmd(0xB60008E0, 56, 100), 0);
    dly_tsk(100);
    const size_t from = ktest::board().dsp.trace().size();
    const uint32_t r0 = img_preview_adj_resets();
    cmd(0xB6000900);
    dly_tsk(100);
    resets = img_preview_adj_resets() - r0;
    yuv_sent = ktest::board().dsp.trace().size() - from;
    after.push_back(inits);
  });
  EXPECT_EQ(after, (std::vector<int>{1, 1, 2, 2}));
  EXPECT_EQ(yuv_sent, 0u);
  EXPECT_EQ(resets, 1u);
}

// ---- the colour settings in the live picture ----

// Saturation 0 leaves no colour; a brightness of 32 lifts the dark square by 32; effect 3 makes
// the dark square brighter than the picture's average and the picture darker.
TEST(ImgColourPicture, SaturationBrightnessAndNegative) {
  hosttest::TempDir dir;
  const char* names[] = {"plain", "grey", "bright", "negative"};
  run_image(
      [&] {
        start_preview(1920, 1080);
        no_statistics();
        // The neutral adjustment first: the style's conversion and gamma in the DSP.
        const color_adjust neutral{0, 64, 64, 0};
        ASSERT_EQ(img_set_color_adjust(&neutral), 0);
        const auto shot = [&](int i) {
          ASSERT_TRUE(settled_panel_png(dir / (std::string(names[i]) + ".png")));
        };
        shot(0);
        ASSERT_EQ(img_set_saturation(0), 0);
        shot(1);
        img_set_saturation(64);
        ASSERT_EQ(img_set_brightness(32), 0);
        shot(2);
        img_set_brightness(0);
        ASSERT_EQ(img_set_digital_effect(IMG_EFFECT_NEGATIVE), 0);
        shot(3);
      },
      60 * sim::NS_PER_S, preview_stream);
  const auto plain = yuv_avg(dir / "plain.png");
  const auto plain_c = yuv_avg(dir / "plain.png", CENTRE);
  const auto grey = yuv_avg(dir / "grey.png");
  const auto bright_c = yuv_avg(dir / "bright.png", CENTRE);
  const auto neg = yuv_avg(dir / "negative.png");
  const auto neg_c = yuv_avg(dir / "negative.png", CENTRE);
  EXPECT_GT(std::abs(plain[1] - 128) + std::abs(plain[2] - 128), 2) << "the scene has colour";
  EXPECT_NEAR(grey[1], 128, 2);
  EXPECT_NEAR(grey[2], 128, 2);
  EXPECT_NEAR(bright_c[0] - plain_c[0], 32, 4);
  EXPECT_LT(plain_c[0], plain[0]) << "the square is darker than the picture";
  EXPECT_GT(neg_c[0], neg[0]) << "and brighter in the negative";
  EXPECT_LT(neg[0], plain[0]) << "the bright picture turns dark";
}

// The colour matrix in the picture: style 1's warmer matrix (more red, less blue) raises V and
// lowers U of the scene's grey patch against style 0.
TEST(ImgColourPicture, WarmerStyleMatrixShows) {
  hosttest::TempDir dir;
  run_image(
      [&] {
        start_preview(1920, 1080);
        no_statistics();
        for (uint8_t style : {0, 1}) {
          ASSERT_EQ(img_set_color_style(style), 0);
          ASSERT_TRUE(settled_panel_png(dir / ("style" + std::to_string(style) + ".png")));
        }
      },
      60 * sim::NS_PER_S, preview_stream);
  const auto plain = yuv_avg(dir / "style0.png", GREY_PATCH);
  const auto warm = yuv_avg(dir / "style1.png", GREY_PATCH);
  EXPECT_GT(warm[2], plain[2] + 2) << "redder";
  EXPECT_LT(warm[1], plain[1] - 2) << "less blue";
}

// Lens shading in the picture, judged on the scene's two fixed patches (the dark square in the
// centre, the grey patch off-centre to the right): with the shading on and unity vignette tables
// the patch-to-centre luma ratio falls well below the unshaded one; with tables computed from the
// known fall-off it comes back within a few per cent.
TEST(ImgColourPicture, VignetteTablesUndoTheLensShading) {
  hosttest::TempDir dir;
  run_image(
      [&] {
        start_preview(1920, 1080);
        no_statistics();
        const auto shot = [&](const char* name) {
          ASSERT_TRUE(settled_panel_png(dir / (std::string(name) + ".png")));
        };
        shot("off");
        const sim::Scenario::Handler* scene = sim::Scenario::handler("scene");
        ASSERT_NE(scene, nullptr);
        ASSERT_EQ((*scene)(ktest::board(), "shading on"), "");
        img_st.mode = IMG_MODE_VIDEO;
        // 128-pixel tiles over the 1920 x 1080 read-out: 16 x 10 in 20-byte rows.
        uint8_t cfg[24] = {1, 3, 0, 0, 0};
        std::memcpy(cfg + 8, img_st.vignette[0] + 8, 16);
        ASSERT_EQ(img_set_vignette(IMG_MODE_VIDEO, cfg), 0);
        shot("unity");
        for (int c = 0; c < 4; ++c) {
          uint8_t* t = static_cast<uint8_t*>(dram_ptr(get_le32(cfg + 8 + 4 * c)));
          for (int r = 0; r < 10; ++r)
            for (int q = 0; q < 16; ++q) {
              const double f =
                  sim::video::scene_shading_gain(128 * q + 64, 128 * r + 64, 1920, 1080);
              t[20 * r + q] = static_cast<uint8_t>(std::min(255.0, std::round(128 / f)));
            }
        }
        ASSERT_EQ(img_set_vignette(IMG_MODE_VIDEO, cfg), 0);
        shot("compensated");
        ASSERT_EQ((*scene)(ktest::board(), "shading off"), "");
        ASSERT_FALSE(sim::video::scene_shading());
      },
      60 * sim::NS_PER_S, preview_stream);
  const auto ratio = [&](const char* name) {
    const std::string png = dir / (std::string(name) + ".png");
    return (yuv_avg(png, GREY_PATCH)[0] - 16) / (yuv_avg(png, CENTRE)[0] - 16);
  };
  const double off = ratio("off"), unity = ratio("unity"), comp = ratio("compensated");
  EXPECT_LT(unity / off, 0.85) << off << " " << unity;
  EXPECT_NEAR(comp / off, 1.0, 0.04) << off << " " << comp;
  EXPECT_EQ(sim::Scenario().parse("1s scene shading on\n2s scene shading off\n"), "");
  EXPECT_NE(sim::Scenario().parse("1s scene shading maybe\n"), "");
}

// The black level in the picture: with the tuning tables' level too low (0: nothing of the
// sensor's pedestal taken away) the scene's dark square comes out lifted; the calibrated level
// (the pedestal measured, -64, as the calibration record's video level: an offset of -64 over the
// table's 0) brings it back.
TEST(ImgColourPicture, BlackLevelTooLowLiftsTheBlackPatch) {
  hosttest::TempDir dir;
  std::array<int16_t, 4> calibrated{};
  run_image(
      [&] {
        start_preview(1920, 1080);
        no_statistics();
        const auto shot = [&](const char* name) {
          ASSERT_TRUE(settled_panel_png(dir / (std::string(name) + ".png")));
        };
        shot("pedestal");
        for (uint16_t& v : img_param_rw().black_level) v = 0;
        const int16_t table[4] = {0, 0, 0, 0};
        ASSERT_EQ(cmd(0xB6000824, ptr(table)), 0);
        shot("low");
        uint8_t rec[IMG_BLC_CAL_SIZE] = {};
        put_le16(rec + 4, static_cast<uint16_t>(-64));
        put_le16(rec + 24, static_cast<uint16_t>(-64));
        ASSERT_EQ(cmd(0xB600084F, ptr(rec)), 0);
        ASSERT_EQ(cmd(0xB6000824, ptr(table)), 0);
        shot("calibrated");
        img_get_black_level(calibrated.data());
      },
      60 * sim::NS_PER_S, preview_stream);
  EXPECT_EQ(calibrated, (std::array<int16_t, 4>{-64, -64, -64, -64}));
  const double base = yuv_avg(dir / "pedestal.png", CENTRE)[0];
  const double low = yuv_avg(dir / "low.png", CENTRE)[0];
  const double back = yuv_avg(dir / "calibrated.png", CENTRE)[0];
  // The pedestal is 4 of 255 in R, G and B: about 3.4 in studio-range luma.
  EXPECT_NEAR(low - base, 3.4, 1.0) << base << " " << low;
  EXPECT_NEAR(back, base, 0.5);
}

// ---- image buffers and capture support ----

// The grids of the vignette levels: 31 x 18, 17 x 10 and 10 x 6 for a 1920 x 1080 read-out; the
// start-up fills every table with unity and gives the calibration record the levels' tables with
// the two green channels swapped.
TEST(ImgBuffers, GridsUnityTablesAndCalibrationRecord) {
  struct Case {
    uint32_t w, h;
    int level;
    uint16_t cols, rows;
  };
  const Case cases[] = {{1920, 1080, 0, 31, 18},
                        {1920, 1080, 1, 17, 10},
                        {1920, 1080, 2, 10, 6},
                        {1280, 720, 0, 21, 13},
                        {64, 64, 0, 2, 2}};
  for (const Case& c : cases) {
    const img_vignette_grid g = img_vignette_grid_of(c.w, c.h, c.level);
    EXPECT_EQ(g.cols, c.cols) << c.w << "x" << c.h << " level " << c.level;
    EXPECT_EQ(g.rows, c.rows) << c.w << "x" << c.h << " level " << c.level;
  }
  bool unity = false, swapped = false;
  uint8_t video_enable = 0;
  run_image([&] {
    unity = true;
    for (int l = 0; l < 3; ++l)
      for (int ch = 0; ch < 4; ++ch) {
        const uint8_t* t = img_vignette_level(l, ch);
        const img_vignette_grid g = img_vignette_level_grid(l);
        ASSERT_NE(t, nullptr);
        for (uint32_t i = 0; i < uint32_t{g.cols} * g.rows; ++i) unity = unity && t[i] == 0x80;
      }
    swapped = img_vignette_cal_addr(0, 1) == dram_phys(img_vignette_level(0, 2)) &&
              img_vignette_cal_addr(0, 2) == dram_phys(img_vignette_level(0, 1)) &&
              img_vignette_cal_addr(2, 3) == dram_phys(img_vignette_level(2, 3));
    video_enable = img_st.vignette[0][0];
  });
  EXPECT_TRUE(unity);
  EXPECT_TRUE(swapped);
  EXPECT_EQ(video_enable, 1);
}

// Calibrated tables of a full read-out become level 0; the half and quarter levels are their 2 x 2
// and 4 x 4 means, the last block stepping back inside. Repacking into 20-byte rows and back gives
// the compact tables again; more than 20 columns cannot be repacked.
TEST(ImgBuffers, CalibrationLevelsAndRepack) {
  int rc = -9, rc_wide = 0, rc_dir = 0;
  uint8_t levels = 0;
  img_vignette_grid half{}, quarter{};
  uint8_t h00 = 0, h_last = 0, q00 = 0;
  bool round_trip = false;
  uint8_t padding = 0xEE;
  run_image([&] {
    // Source tables in DRAM: the still DSP tables, value 0x80 + column.
    uint8_t cfg[24] = {1, 0, 31, 18, 5};
    std::memcpy(cfg + 8, img_st.vignette[1] + 8, 16);
    for (int c = 0; c < 4; ++c) {
      uint8_t* t = static_cast<uint8_t*>(dram_ptr(get_le32(cfg + 8 + 4 * c)));
      for (int r = 0; r < 18; ++r)
        for (int q = 0; q < 31; ++q) t[r * 31 + q] = static_cast<uint8_t>(0x80 + q);
    }
    uint8_t desc[17] = {0};
    put_le16(desc + 13, 1920);
    put_le16(desc + 15, 1080);
    rc = img_load_vignette_cal(cfg, desc);
    levels = img_st.vignette_cal[3];
    half = img_vignette_cal_grid(1);
    quarter = img_vignette_cal_grid(2);
    h00 = img_vignette_level(1, 0)[0];
    h_last = img_vignette_level(1, 0)[half.cols - 1];
    q00 = img_vignette_level(2, 3)[0];
    // Repack 16 x 10 compact tables (the video DSP tables) into 20-byte rows and back.
    uint8_t compact[24] = {1, 3, 16, 10};
    std::memcpy(compact + 8, img_st.vignette[0] + 8, 16);
    uint8_t* t0 = static_cast<uint8_t*>(dram_ptr(get_le32(compact + 8)));
    for (int i = 0; i < 160; ++i) t0[i] = static_cast<uint8_t>(i);
    uint8_t rows20[24] = {};
    std::memcpy(rows20 + 8, img_st.vignette[1] + 8, 16);
    ASSERT_EQ(img_vignette_repack(0, compact, rows20), 0);
    padding = static_cast<uint8_t*>(dram_ptr(get_le32(rows20 + 8)))[16];
    std::memset(t0, 0, 160);
    ASSERT_EQ(img_vignette_repack(1, rows20, compact), 0);
    round_trip = true;
    for (int i = 0; i < 160; ++i) round_trip = round_trip && t0[i] == i;
    rc_wide = img_vignette_repack(0, cfg, rows20);
    rc_dir = img_vignette_repack(2, compact, rows20);
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(levels, 3);
  EXPECT_EQ(half.cols, 16) << "(1920 + 127) / 128 + 1";
  EXPECT_EQ(half.rows, 10);
  EXPECT_EQ(quarter.cols, 9);
  EXPECT_EQ(quarter.rows, 6);
  EXPECT_EQ(h00, 0x80) << "(128 + 129) x 2 >> 2";
  EXPECT_EQ(h_last, 0x80 + 29) << "columns 29 and 30: (157 + 158) x 2 >> 2";
  EXPECT_EQ(q00, 0x80 + 1) << "columns 0..3: (128 + 129 + 130 + 131) x 4 >> 4";
  EXPECT_EQ(padding, 0);
  EXPECT_TRUE(round_trip);
  EXPECT_EQ(rc_wide, -1);
  EXPECT_EQ(rc_dir, -1);
}

// The start-up gives idle, video and still the sensor's full read-out and writes nothing past the
// window record: the AF result and tiles behind it keep what they held. A window posted as message
// 54 reads back whole; mode 5, past the record, is refused with the record and what follows it
// unchanged, and its block goes back to the pool.
TEST(ImgBuffers, ModeWindowsStayInTheirRecord) {
  struct Behind {
    uint8_t windows[IMG_MODE_WINDOWS][IMG_MODE_WINDOW_SIZE];
    uint32_t af_result;
    aaa_tile_cfg af_tiles[5];
    bool operator==(const Behind& o) const { return std::memcmp(this, &o, sizeof o) == 0; }
  };
  const auto take = [] {
    Behind b{};
    std::memcpy(b.windows, img_st.mode_window, sizeof b.windows);
    b.af_result = img_st.af_result;
    std::memcpy(b.af_tiles, img_st.af_tiles, sizeof b.af_tiles);
    return b;
  };
  const uint8_t posted[IMG_MODE_WINDOW_SIZE] = {8, 0, 4, 0, 0x00, 0x05, 0xD0, 0x02, 1, 0x5A};
  Behind started{}, before_refusal{}, after_refusal{};
  ov2710_info info{};
  int ok = -9, refused_post = -9, refused_call = 0;
  uint32_t full = 0, left = 0;
  run_image([&] {
    ASSERT_EQ(ov2710_get_info(&info), 0);
    std::memset(img_st.mode_window, 0xEE, sizeof img_st.mode_window);
    img_st.af_result = 0xA5A5A5A5;
    std::memset(img_st.af_tiles, 0xA5, sizeof img_st.af_tiles);
    img_alloc_aaa_stat_buf();
    started = take();
    full = pool_free();
    ok = img_mgr_post(54, nullptr, 0, posted, sizeof posted, IMG_MODE_PREFLASH, 0);
    dly_tsk(20);
    before_refusal = take();
    refused_post = img_mgr_post(54, nullptr, 0, posted, sizeof posted, IMG_MODE_MOVIE, 0);
    dly_tsk(20);
    refused_call = img_set_mode_window(IMG_MODE_MOVIE, posted);
    after_refusal = take();
    left = pool_free();
  });
  EXPECT_EQ(started.af_result, 0xA5A5A5A5u);
  std::array<uint8_t, sizeof started.af_tiles> sentinel{};
  sentinel.fill(0xA5);
  EXPECT_EQ(std::memcmp(started.af_tiles, sentinel.data(), sentinel.size()), 0);
  for (uint8_t mode : {IMG_MODE_IDLE, IMG_MODE_VIDEO, IMG_MODE_STILL}) {
    const uint8_t* w = started.windows[mode];
    EXPECT_EQ(get_le32(w), 0u) << "mode " << int{mode};
    EXPECT_EQ(get_le16(w + 4), info.max_w) << "mode " << int{mode};
    EXPECT_EQ(get_le16(w + 6), info.max_h) << "mode " << int{mode};
    EXPECT_EQ(w[8], info.binning) << "mode " << int{mode};
  }
  for (uint8_t mode : {IMG_MODE_RAW, IMG_MODE_PREFLASH})
    EXPECT_EQ(started.windows[mode][0], 0xEE) << "mode " << int{mode} << " has no start-up window";
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(std::memcmp(before_refusal.windows[IMG_MODE_PREFLASH], posted, sizeof posted), 0);
  EXPECT_EQ(get_le16(before_refusal.windows[IMG_MODE_PREFLASH] + 4), 1280);
  EXPECT_EQ(get_le16(before_refusal.windows[IMG_MODE_PREFLASH] + 6), 720);
  EXPECT_EQ(refused_post, 0) << "the post itself goes through; the handler refuses";
  EXPECT_EQ(refused_call, -1);
  EXPECT_TRUE(after_refusal == before_refusal);
  EXPECT_EQ(left, full);
}

// The calibrated tables cut for the video window: a 1920-wide full read-out with three levels
// takes the half level in 128-pixel tiles (16 x 10 from the window's origin); the sensor's flip
// word reverses the rows and exchanges the greens (bit 0) or reverses each row (bit 1). A
// calibration origin less than 33 pixels after the window's moves the window onto it.
TEST(ImgVignette, CalibratedTablesCutForTheWindowAndFlipped) {
  struct Case {
    uint32_t flip;
    uint16_t cal_x;  // the calibration shot's start x
  };
  const Case cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 20}};
  struct Got {
    uint8_t cfg[8];
    std::array<std::vector<uint8_t>, 4> table;
  };
  std::vector<Got> got;
  std::array<std::vector<uint8_t>, 4> half;
  img_vignette_grid grid{};
  uint16_t crop_x = 0, crop_y = 0;
  run_image([&] {
    no_statistics();
    ASSERT_EQ(cmd(0xB6000849, 12, 0), 0);  // the 1080p read-out
    ov2710_info info{};
    ASSERT_EQ(ov2710_get_info(&info), 0);
    crop_x = info.slot[12].crop_x;
    crop_y = info.slot[12].crop_y;
    ASSERT_EQ(info.slot[12].crop_w, 1920);
    for (const Case& k : cases) {
      // Level-0 tables of a full 1920 x 1080 shot, a different value at every tile.
      uint8_t cfg[24] = {1, 0, 31, 18, 5};
      std::memcpy(cfg + 8, img_st.vignette[1] + 8, 16);
      for (int c = 0; c < 4; ++c) {
        uint8_t* t = static_cast<uint8_t*>(dram_ptr(get_le32(cfg + 8 + 4 * c)));
        for (int i = 0; i < 31 * 18; ++i) t[i] = static_cast<uint8_t>(c * 61 + i * 7);
      }
      uint8_t desc[17] = {0};
      put_le16(desc + 9, k.cal_x);
      put_le16(desc + 13, 1920);
      put_le16(desc + 15, 1080);
      ASSERT_EQ(img_load_vignette_cal(cfg, desc), 0);
      ASSERT_EQ(img_st.vignette_cal[3], 3);
      grid = img_vignette_cal_grid(1);
      for (int c = 0; c < 4; ++c)
        half[c].assign(img_vignette_level(1, c), img_vignette_level(1, c) + grid.cols * grid.rows);
      ASSERT_EQ(img_enable_vignette(1), 0);
      img_set_sensor_flip(k.flip ^ 0x100);  // a change, so that the tables are cut again
      ASSERT_EQ(img_set_sensor_flip(k.flip), 0);
      Got g;
      std::memcpy(g.cfg, img_st.vignette[0], 8);
      for (int c = 0; c < 4; ++c) {
        const auto* t = static_cast<const uint8_t*>(dram_ptr(get_le32(img_st.vignette[0] + 8 + 4 * c)));
        g.table[c].assign(t, t + 2048);
      }
      got.push_back(g);
    }
  });
  ASSERT_EQ(got.size(), std::size(cases));
  ASSERT_EQ(grid.cols, 16);
  ASSERT_EQ(grid.rows, 10);
  for (size_t k = 0; k < got.size(); ++k) {
    const Got& g = got[k];
    EXPECT_EQ(g.cfg[0], 1) << k;
    EXPECT_EQ(g.cfg[1], 3) << "128-pixel tiles";
    EXPECT_EQ(g.cfg[2], 16) << k;
    EXPECT_EQ(g.cfg[3], 10) << k;
    EXPECT_EQ(g.cfg[4], 5) << "the calibration's lookup shift";
    const uint32_t x = std::max<uint32_t>(crop_x, cases[k].cal_x);
    const uint32_t col0 = (x - cases[k].cal_x + 64) / 128, row0 = (crop_y + 64u) / 128;
    const uint32_t flip = cases[k].flip;
    for (int c = 0; c < 4; ++c) {
      // The green tables exchanged by bit 0.
      const int from = (flip & 1) && (c == 1 || c == 2) ? 3 - c : c;
      for (uint32_t r = 0; r < 10; ++r)
        for (uint32_t q = 0; q < 20; ++q) {
          uint8_t want = 0;
          if (q < 16) {
            const uint32_t sr = (flip & 1) ? 9 - r : r, sq = (flip & 2) ? 15 - q : q;
            want = half[from][std::min(row0 + sr, 9u) * 16 + std::min(col0 + sq, 15u)];
          }
          ASSERT_EQ(g.table[c][r * 20 + q], want) << "case " << k << " table " << c << " row " << r
                                                  << " column " << q;
        }
    }
  }
}

// A read-out record names a column of the sensor's read-out table (byte 4): 1 programs the
// 1080p read-out, 0 and 14 are none; with calibrated and active vignette data the tables are cut
// again (here for a new flip word).
TEST(ImgVignette, SensorReadoutSelectsAColumnAndCutsAgain) {
  int rc[3] = {};
  unsigned width = 0;
  uint8_t corner[2] = {};
  run_image([&] {
    no_statistics();
    ASSERT_EQ(cmd(0xB6000849, 12, 0), 0);
    uint8_t cfg[24] = {1, 0, 31, 18, 5};
    std::memcpy(cfg + 8, img_st.vignette[1] + 8, 16);
    uint8_t* red = static_cast<uint8_t*>(dram_ptr(get_le32(cfg + 8)));
    for (int i = 0; i < 31 * 18; ++i) red[i] = static_cast<uint8_t>(i);
    uint8_t desc[17] = {0};
    put_le16(desc + 13, 1920);
    put_le16(desc + 15, 1080);
    ASSERT_EQ(img_load_vignette_cal(cfg, desc), 0);
    ASSERT_EQ(img_enable_vignette(1), 0);
    ASSERT_EQ(img_extract_vignette(), 0);
    const uint8_t* video_red = static_cast<const uint8_t*>(dram_ptr(get_le32(img_st.vignette[0] + 8)));
    corner[0] = video_red[0];
    img_ct.flip = 2;  // as the sensor's flip word would be
    uint8_t rec[8] = {0};
    rc[0] = img_set_sensor_readout(rec);
    rec[4] = 14;
    rc[1] = img_set_sensor_readout(rec);
    rec[4] = 1;
    rc[2] = img_set_sensor_readout(rec);
    width = ktest::board().ov2710.width();
    corner[1] = video_red[15];
    img_ct.flip = 0;
  });
  EXPECT_EQ(rc[0], -1);
  EXPECT_EQ(rc[1], -1);
  EXPECT_EQ(rc[2], 0);
  EXPECT_EQ(width, 1920u);
  EXPECT_EQ(corner[1], corner[0]) << "the row reversed: its first tile now last";
}

// The still sequences' GPIO callbacks: the sync input sets bit 0 of the Snapshot flag, the flash
// input turns the strobe on and then off, and each acknowledges the edge its pin latched (the
// sync input is bank 1, bit 1).
TEST(ImgStillGpio, CallbacksActAndAcknowledge) {
  constexpr uint32_t SYNC = 33, FLASH = 44, SHUTTER = 70;
  FLGPTN flag = 0;
  bool strobe[2] = {};
  std::vector<std::array<bool, 2>> latched;  // before and after each callback
  run_image([&] {
    no_statistics();
    const T_CFLG cf{TA_WMUL, 0};
    const ER_ID id = acre_flg(&cf);
    ASSERT_GT(id, 0);
    img_still_gpio_config(id, FLASH, SHUTTER);
    gpio_config(OV2710_STROBE_GPIO, GPIO_FUNC_OUT);
    const auto raw = [](uint32_t pin) {
      return (ktest::board().gpio.bank(pin / 32).read(sim::GpioBank::RAW, 4) >> (pin % 32)) & 1;
    };
    const auto edge_then = [&](uint32_t pin, void (*isr)(VP_INT)) {
      gpio_config(pin, GPIO_FUNC_IN);
      intc_set_trigger(GPIO_IRQ_BASE + pin, 0);  // rising edge
      ktest::board().gpio.set_input(pin, false);
      ktest::board().gpio.set_input(pin, true);
      const bool before = raw(pin);
      isr(0);
      latched.push_back({before, raw(pin) != 0});
    };
    edge_then(SYNC, img_still_sync_isr);
    T_RFLG rf{};
    ref_flg(id, &rf);
    flag = rf.flgptn;
    edge_then(FLASH, img_still_flash_isr);
    strobe[0] = ktest::board().gpio.level(OV2710_STROBE_GPIO);
    edge_then(FLASH, img_still_flash_isr);
    strobe[1] = ktest::board().gpio.level(OV2710_STROBE_GPIO);
    edge_then(SHUTTER, img_still_shutter_isr);
    del_flg(id);
  });
  EXPECT_EQ(flag & 1, 1u);
  EXPECT_TRUE(strobe[0]);
  EXPECT_FALSE(strobe[1]);
  ASSERT_EQ(latched.size(), 4u);
  for (const auto& l : latched) {
    EXPECT_TRUE(l[0]) << "the edge was latched";
    EXPECT_FALSE(l[1]) << "and acknowledged";
  }
}

// A raw encode (capture flag bit 1) finishes at still frame 5 whatever the DSP reports, telling
// the recorder 0xBA001232 and 0xBA001045 at frame 3 and printing its lines every frame.
TEST(ImgRawEncode, FinishesAtStillFrameFive) {
  std::vector<uint32_t> told;
  const std::string log = run_image([&] {
    no_statistics();
    ASSERT_EQ(cmd(0xB6000850, IMG_MODE_VIDEO, 0), 0);
    ASSERT_TRUE(wait_words(1));
    ASSERT_EQ(cmd(0xB6000850, IMG_MODE_STILL, 0x02), 0);
    for (int i = 0; i < 100 && words.size() < 4; ++i) dly_tsk(33);
    told = words;
  });
  ASSERT_GE(told.size(), 3u);
  EXPECT_EQ(told[1], 0xBA001232u);
  EXPECT_EQ(told[2], 0xBA001045u);
  EXPECT_EQ(count_of(log, "=== raw encode 1st vsync ==="), 1u);
  EXPECT_EQ(count_of(log, "VD: "), 5u);
  EXPECT_EQ(count_of(log, "VD: 5 RAW addr: 0x"), 1u);
  EXPECT_EQ(count_of(log, "DSP_ENC_OP_Mode is "), 5u);
  EXPECT_EQ(count_of(log, "YUV pitch: 0x"), 5u);
}

// The two bad-pixel detection captures (the DSP is never in raw JPEG mode here, so neither
// finishes): in the video read-out (flags 0x20) the detection's gain and shutter at frame 2, the
// capture parameter {0, 1} at 3 and the still word at 5; in the still read-out (flags 0x21, AE
// off) the still word and the capture parameter {0, 0} at 5 and the still sensor mode.
TEST(ImgBadPixelCapture, StepsAndRecorderWords) {
  struct Case {
    uint16_t flags;
    std::vector<uint32_t> words;  // after the video word
    std::array<uint32_t, 2> param;
  };
  const Case cases[] = {{0x20, {0xBA00122C, 0xBA001045}, {0, 1}},
                        {0x21, {0xBA001045, 0xBA00122C}, {0, 0}}};
  for (const Case& c : cases) {
    std::vector<uint32_t> told;
    std::vector<std::array<uint32_t, 2>> params;
    uint8_t mode = 0;
    const std::string log = run_image([&] {
      no_statistics();
      img_bpd_detection() = img_bpd_detect{1, 12, 900};
      ASSERT_EQ(cmd(0xB6000850, IMG_MODE_VIDEO, 0), 0);
      ASSERT_TRUE(wait_words(1));
      ASSERT_EQ(cmd(0xB6000850, IMG_MODE_STILL, c.flags), 0);
      for (int i = 0; i < 30; ++i) dly_tsk(33);
      told = words;
      params = capture_params;
      mode = mode_now();
      img_bpd_detection() = img_bpd_detect{};
    });
    ASSERT_GE(told.size(), 1u) << c.flags;
    EXPECT_EQ(std::vector<uint32_t>(told.begin() + 1, told.end()), c.words) << c.flags;
    EXPECT_EQ(params, (std::vector<std::array<uint32_t, 2>>{c.param})) << c.flags;
    EXPECT_EQ(mode, IMG_MODE_STILL) << "waiting for the raw picture";
    EXPECT_EQ(count_of(log, "bad pixel detection agc:12db shutter idx:900"), 1u) << c.flags;
  }
}

// The AE statistics dump parses back into the block it printed.
TEST(ImgAeDump, ParsesBackIntoTheBlock) {
  aaa_stat_block blk{};
  for (uint32_t i = 0; i < AAA_AEAWB_TILES; ++i)
    blk.aeawb[i].y = static_cast<uint16_t>(0x100 + 7 * i);
  for (int h = 0; h < 4; ++h)
    for (uint32_t i = 0; i < AAA_HIST_BINS; ++i) blk.hist[h][i] = 0x10000u * h + 13 * i;
  const std::string log = run_image([&] {
    img_st.mode = IMG_MODE_VIDEO;
    img_st.aeawb_tile = aaa_tile_cfg{0, 0, 160, 135, 12, 7, 0, 0, 0, 6, 0, 0};
    img_dump_ae_stat(blk);
  });
  const size_t head = log.find("width = 160, height = 135, rows = 7, columns = 12 y-shift=6");
  ASSERT_NE(head, std::string::npos) << log;
  std::istringstream in(log.substr(log.find("y sum", head) + 5));
  std::vector<uint32_t> y;
  std::string word;
  while (y.size() < 84 && in >> std::hex >> word) y.push_back(std::stoul(word, nullptr, 16));
  ASSERT_EQ(y.size(), 84u);
  for (uint32_t i = 0; i < 84; ++i) EXPECT_EQ(y[i], blk.aeawb[i].y) << "tile " << i;
  const char* names[4] = {"y_histogram", "r_histogram", "g_histogram", "b_histogram"};
  for (int h = 0; h < 4; ++h) {
    const size_t at = log.find(names[h], head);
    ASSERT_NE(at, std::string::npos);
    std::istringstream bins(log.substr(at + 11));
    for (uint32_t i = 0; i < AAA_HIST_BINS; ++i) {
      bins >> word;
      EXPECT_EQ(std::stoul(word, nullptr, 16), blk.hist[h][i]) << names[h] << " bin " << i;
    }
  }
}
