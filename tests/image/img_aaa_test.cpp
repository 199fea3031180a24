// Exposure, white balance and the 3A statistics on the image test board: the exposure setters'
// frame-rate choice and records, the white-balance gains as the DSP model receives them, the
// statistics layouts as the DSP model's command trace shows them, and the bad inputs that must
// change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "arch/le.h"
#include "host.h"
#include "image/img_aaa.h"
#include "image/img_exposure.h"
#include "img_rig.h"
#include "sim/scenario.h"
#include "sim/video.h"
#include "stats.h"

namespace {

using namespace img_rig;

void ae_ready() {
  const uint8_t flags[3] = {1, 1, 0};
  img_set_aaa_init_flags(flags);
}

// A 1080p read-out: a 1920 x 1080 capture window.
constexpr uintptr_t FULL_HD_SOURCE = 12;

ae_info exposure(uint16_t shutter) { return ae_info{200, shutter, 96, 0, 1024, 0, 0}; }

// ---- exposure ----

// The frame rate a video exposure asks of the slow-shutter control, by shutter index and the
// sensor's read-out rate; a capture with flag bit 4 asks for nothing.
TEST(ImgExposure, FrameRateChoiceByShutter) {
  struct Case {
    uint32_t sensor_mode;  // 1: 60 frames per second, 0: 30
    uint8_t mode;
    uint16_t capture_flags;
    uint16_t shutter;
    uint16_t asks;  // 0: no request
  };
  const Case cases[] = {
      {1, IMG_MODE_VIDEO, 0, 1140, 60}, {1, IMG_MODE_VIDEO, 0, 1139, 30},
      {1, IMG_MODE_VIDEO, 0, 1011, 15}, {1, IMG_MODE_VIDEO, 0, 883, 0},
      {0, IMG_MODE_VIDEO, 0, 1140, 30}, {0, IMG_MODE_STILL, 0x10, 1140, 0},
  };
  std::vector<uint16_t> asked;
  std::vector<ae_info> still;
  run_image([&] {
    no_statistics();
    ae_ready();
    for (const Case& c : cases) {
      ASSERT_EQ(sensor_init(c.sensor_mode), 0);
      img_st.capture_flags = c.capture_flags;
      const uint32_t before = img_last_frame_rate_request().count;
      const ae_info e = exposure(c.shutter);
      ASSERT_EQ(img_set_ae_info(c.mode, &e), 0);
      const img_frame_rate_request& r = img_last_frame_rate_request();
      asked.push_back(r.count == before ? 0 : r.fps);
    }
    still.push_back(img_st.ae[IMG_COPY_STILL]);
    still.push_back(img_st.ae[IMG_COPY_CURRENT]);
  });
  std::vector<uint16_t> want;
  for (const Case& c : cases) want.push_back(c.asks);
  EXPECT_EQ(asked, want);
  ASSERT_EQ(still.size(), 2u);
  EXPECT_EQ(still[0].shutter_index, 1140) << "the still copy and the last applied are kept";
  EXPECT_EQ(still[1].shutter_index, 1140);
}

// AE not yet initialised: refused, nothing kept.
TEST(ImgExposure, RefusedBeforeAeIsInitialised) {
  int rc = 0;
  ae_info kept{};
  run_image([&] {
    no_statistics();
    const uint8_t none[3] = {0, 0, 0};
    img_set_aaa_init_flags(none);
    const ae_info before = img_st.ae[IMG_COPY_VIDEO];
    const ae_info e = exposure(1012);
    rc = img_set_ae_info(IMG_MODE_VIDEO, &e);
    kept = img_st.ae[IMG_COPY_VIDEO];
    EXPECT_EQ(std::memcmp(&kept, &before, sizeof kept), 0);
  });
  EXPECT_EQ(rc, -1);
}

// The white-balance gains with the digital gain folded in, as the DSP model holds them: the
// still path by the RGB gain command, the video path by the no-delay slot; a zero R or G refused
// with its line, a zero B accepted.
TEST(ImgExposure, WhiteBalanceGainsReachTheDsp) {
  std::vector<int> rc;
  std::vector<sim::dsp::TraceEntry> still;
  sim::dsp::NoDelayParams nd;
  wb_gain after_refusal{};
  const std::string tap = run_image([&] {
    no_statistics();
    ASSERT_EQ(img_dsp_no_delay_on(4), 0);
    ASSERT_EQ(img_set_dgain(2048), 0);
    const wb_gain unity{1024, 1024, 1024}, no_blue{1024, 1024, 0}, no_red{0, 1024, 1024};
    rc.push_back(img_set_wb_gain(IMG_MODE_STILL, &unity));
    rc.push_back(img_set_wb_gain(IMG_MODE_VIDEO, &unity));
    rc.push_back(img_set_wb_gain(IMG_MODE_VIDEO, &no_blue));
    rc.push_back(img_set_wb_gain(IMG_MODE_VIDEO, &no_red));
    img_get_wb_gain(&after_refusal);
    dly_tsk(200);
    still = trace_of(0x2002);
    nd = ktest::board().dsp.config().no_delay();
  });
  EXPECT_EQ(rc, (std::vector<int>{0, 0, 0, -1}));
  EXPECT_EQ(count_of(tap, "------Set wb gain zero!!-------"), 1u) << tap;
  ASSERT_EQ(still.size(), 1u);
  for (const char* f : {"r_gain", "g_even_gain", "g_odd_gain", "b_gain"})
    EXPECT_EQ(field(still[0], f), 131072u) << f;
  EXPECT_EQ(nd.r_gain, 131072u);
  EXPECT_EQ(nd.g_even_row_gain, 131072u);
  EXPECT_EQ(nd.b_gain, 0u) << "the last accepted gains: blue 0";
  EXPECT_EQ(after_refusal.b, 0) << "the refused gains are not kept";
  EXPECT_EQ(after_refusal.r, 1024);
}

// The AE parameter limits, the shutter index step limit and the EV scale.
TEST(ImgExposure, RecordsKeepTheirLimits) {
  ae_param stored{};
  uint16_t shutter_index = 0, shutter_sent = 0;
  run_image([&] {
    no_statistics();
    ae_param p{};
    p.limit[0] = 40;
    p.limit[1] = 5;
    p.limit[2] = 20;
    p.limit[3] = 30;
    p.dlimit[0] = 30;
    ASSERT_EQ(img_set_ae_param(&p), 0);
    img_get_ae_param(&stored);
    img_exposure_tables& t = img_st.exposure_tables;
    for (uint32_t i = 0; i < IMG_SHUTTER_ROWS; ++i) t.shutter[i] = static_cast<uint16_t>(800 + i);
    t.shutter_index = 50;
    ASSERT_EQ(img_set_shutter_index(100), 0);
    shutter_index = t.shutter_index;
    ov2710_get_shutter(&shutter_sent);
  });
  EXPECT_EQ(stored.limit[0], 36);
  EXPECT_EQ(stored.limit[1], 36);
  EXPECT_EQ(stored.limit[2], 36);
  EXPECT_EQ(stored.limit[3], 30);
  EXPECT_EQ(stored.dlimit[0], 24);
  EXPECT_EQ(shutter_index, 58);
  EXPECT_EQ(shutter_sent, 858);
  EXPECT_EQ(img_ev_scale(16, 100), 200u);
  EXPECT_EQ(img_ev_scale(-32, 400), 100u);
  EXPECT_EQ(img_ev_scale(1, 1024), 1069u);
  EXPECT_EQ(img_ev_scale(-1, 1024), 981u);
  EXPECT_EQ(img_ev_scale(0, 77), 77u);
}

// ---- bad inputs ----

// Indexes past the tables, a centre without measured tiles and a statistics block without colour:
// -1 each, and the gains, the exposure records and the indexes stay as they were.
TEST(ImgExposure, BadInputsChangeNothing) {
  std::vector<int> rc;
  bool same = false;
  wb_gain centre{1, 2, 3}, from_one{};
  int centre_one = -2;
  run_image([&] {
    no_statistics();
    img_exposure_tables& t = img_st.exposure_tables;
    t.iso_index = 7;
    t.iris_index = 5;
    const wb_gain gains = img_st.wb[IMG_COPY_CURRENT];
    ae_info ae[3];
    std::memcpy(ae, img_st.ae, sizeof ae);
    const uint16_t dgain = img_st.dgain;
    std::memset(&img_st.means, 0, sizeof img_st.means);
    rc.push_back(img_set_iso_index(IMG_ISO_ROWS));
    rc.push_back(img_set_iris_index(IMG_IRIS_ROWS));
    rc.push_back(img_set_iso_index(0xFFFF));
    rc.push_back(img_wb_from_center(&centre));  // no centre tile measured
    // A block of zero sums: no red or blue to balance against.
    rc.push_back(img_wb_from_tiles(IMG_WB_CENTRE));
    rc.push_back(img_wb_from_tiles(0));
    rc.push_back(img_wb_from_tiles(96));  // past the grid
    same = std::memcmp(&gains, &img_st.wb[IMG_COPY_CURRENT], sizeof gains) == 0 &&
           std::memcmp(ae, img_st.ae, sizeof ae) == 0 && img_st.dgain == dgain &&
           t.iso_index == 7 && t.iris_index == 5;
    // One measured centre tile: its own ratio, not a quarter of it.
    img_st.means.r[41] = 512;
    img_st.means.g[41] = 1024;
    img_st.means.b[41] = 2048;
    centre_one = img_wb_from_center(&from_one);
  });
  EXPECT_EQ(rc, (std::vector<int>{-1, -1, -1, -1, -1, -1, -1}));
  EXPECT_TRUE(same);
  EXPECT_EQ(centre.r, 1) << "the output is left alone";
  EXPECT_EQ(centre_one, 0);
  EXPECT_EQ(from_one.r, 2048);
  EXPECT_EQ(from_one.g, 1024);
  EXPECT_EQ(from_one.b, 512);
}

// ---- statistics layouts ----

// Layouts against the capture window: the default 12 x 8 grid and a grid exactly filling the
// width pass; 12 columns of 160 from 8 do not fit 1920 and become 158 wide from 12, with the
// warning; the corrected layout is what the DSP receives and what is kept.
TEST(ImgStatLayout, CorrectedToTheCaptureWindow) {
  struct Case {
    aaa_tile_cfg in;
    uint16_t width, col_start;
  };
  const Case cases[] = {
      {{0, 0, 64, 64, 12, 8, 0x3FFF, 100, 6, 6, 0, 0}, 64, 0},
      {{8, 0, 160, 64, 12, 8, 0x3FFF, 100, 6, 6, 0, 0}, 158, 12},
      {{0, 0, 160, 64, 12, 8, 0x3FFF, 100, 6, 6, 0, 0}, 160, 0},
  };
  std::vector<aaa_tile_cfg> kept;
  std::vector<uint32_t> dsp_width, dsp_start;
  uint32_t capture_w = 0;
  const std::string tap = run_image([&] {
    no_statistics();
    ASSERT_EQ(cmd(0xB6000849, FULL_HD_SOURCE, 0), 0);
    uint32_t win[15] = {};
    img_get_aaa_tile_config(win);
    capture_w = win[1] >> 16;
    ASSERT_EQ(img_enable_aaa_stat(1), 0);
    for (const Case& c : cases) {
      ASSERT_EQ(img_set_aeawb_tile(IMG_MODE_ANY, &c.in), 0);
      aaa_tile_cfg t{};
      img_get_aeawb_tile(&t);
      kept.push_back(t);
      dly_tsk(100);
      const auto setups = trace_of(0x2004);
      ASSERT_FALSE(setups.empty());
      dsp_width.push_back(field(setups.back(), "ae_awb_tile_width"));
      dsp_start.push_back(field(setups.back(), "ae_awb_tile_col_start"));
    }
  });
  ASSERT_EQ(capture_w, 1920u);
  EXPECT_EQ(count_of(tap,
                     "WARNING: AEAWB HORIZONTAL TILE SETTINGS OUT OF CAPTURE WINDOW RANGE, "
                     "RESET!!!"),
            1u)
      << "the one layout that does not fit";
  ASSERT_EQ(kept.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(kept[i].width, cases[i].width) << i;
    EXPECT_EQ(kept[i].col_start, cases[i].col_start) << i;
    EXPECT_EQ(dsp_width[i], cases[i].width) << i;
    EXPECT_EQ(dsp_start[i], cases[i].col_start) << i;
  }
}

// AF statistics need a lens that focuses: this board's fixed lens keeps them off whatever the
// clock and zoom step; switching the statistics off sends all three switches off.
TEST(ImgStatLayout, EnableFollowsTheLens) {
  std::vector<sim::dsp::TraceEntry> setups;
  run_image([&] {
    no_statistics();
    const aaa_tile_cfg grid{0, 0, 64, 64, 12, 8, 1023, 0, 6, 6, 0, 0};
    ASSERT_EQ(img_set_aeawb_tile(IMG_MODE_ANY, &grid), 0);
    ASSERT_EQ(img_enable_aaa_stat(1), 0);
    ASSERT_EQ(img_enable_aaa_stat(0), 0);
    dly_tsk(100);
    setups = trace_of(0x2004);
  });
  ASSERT_GE(setups.size(), 2u);
  const auto& on = setups[setups.size() - 2];
  const auto& off = setups.back();
  EXPECT_EQ(field(on, "ae_awb_enb"), 1u);
  EXPECT_EQ(field(on, "histogram_enb"), 1u);
  EXPECT_EQ(field(on, "af_enb"), 0u);
  EXPECT_EQ(field(off, "ae_awb_enb"), 0u);
  EXPECT_EQ(field(off, "histogram_enb"), 0u);
}

// ---- statistics ----

struct Measured {
  aaa_tile_cfg layout;  // as corrected and kept
  uint64_t frame = 0;   // the frame the block measured
  aaa_tile_means means{};
  uint16_t hist[256] = {};
  uint8_t bins = 0;  // luma histogram merged by 4
  uint32_t merged[64] = {};
  uint32_t dark = 0, bright = 0;
  int ratio_rc = -2;
};

// Sets each layout, waits for a block of it and parses it; the frame comes from the DSP's block.
std::vector<Measured> measure(const std::vector<aaa_tile_cfg>& layouts, const wb_gain& wb,
                              std::string* tap) {
  std::vector<Measured> got;
  *tap = run_image([&] {
    no_statistics();
    ASSERT_EQ(cmd(0xB6000849, FULL_HD_SOURCE, 0), 0);
    ASSERT_EQ(img_set_wb_gain(IMG_MODE_STILL, &wb), 0);
    ASSERT_EQ(img_enable_aaa_stat(1), 0);
    for (const aaa_tile_cfg& l : layouts) {
      ASSERT_EQ(img_set_aeawb_tile(IMG_MODE_ANY, &l), 0);
      dly_tsk(300);
      Measured m;
      img_get_aeawb_tile(&m.layout);
      for (int tries = 0; tries < 3; ++tries) {
        const uint32_t at = iav_get_latest_stat_buf();
        ASSERT_NE(at, 0u) << "a block every frame while the statistics are on";
        const auto* blk = static_cast<const uint8_t*>(dram_ptr(at));
        m.frame = get_le32(blk + sim::dsp::STAT_FRAME_AT);
        ASSERT_EQ(img_get_aaa_statistics(nullptr), 0);
        if (m.frame == get_le32(blk + sim::dsp::STAT_FRAME_AT)) break;
      }
      ASSERT_EQ(img_parse_aeawb_stat(), 0);
      m.means = img_st.means;
      uint8_t a = 0, b = 0;
      img_get_histogram64(&a, &b, m.hist);
      img_get_luma_histogram(4, &m.bins, m.merged);
      put_le16(img_st.mode_window[img_st.mode] + 4, 1920);
      put_le16(img_st.mode_window[img_st.mode] + 6, 1080);
      m.ratio_rc = img_get_dark_bright_ratio(&m.bright, &m.dark);
      got.push_back(m);
    }
  });
  return got;
}

// The numpy reference of one measured frame: per tile R, G, B, luma and Y.
std::vector<std::array<double, 5>> reference(const Measured& m, uint32_t cap_w, uint32_t cap_h,
                                             const hosttest::TempDir& dir) {
  sim::video::Scene scene;
  sim::video::ImageSettings unity;
  sim::video::Scene::Linear px;
  scene.sample(m.frame, static_cast<int>(cap_w), static_cast<int>(cap_h), sim::dsp::STAT_STEP,
               unity, &px);
  std::vector<uint8_t> bytes(12);
  put_le32(bytes.data(), static_cast<uint32_t>(px.w));
  put_le32(bytes.data() + 4, static_cast<uint32_t>(px.h));
  put_le32(bytes.data() + 8, static_cast<uint32_t>(px.step));
  for (const auto* plane : {&px.r, &px.g, &px.b})
    for (uint16_t v : *plane) {
      bytes.push_back(static_cast<uint8_t>(v));
      bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
  const std::string file = dir / ("px" + std::to_string(m.frame));
  EXPECT_TRUE(hosttest::write_file(file, bytes));
  const aaa_tile_cfg& l = m.layout;
  std::ostringstream cmd;
  cmd << hosttest::pillow_python() << " " << AAA_STAT_REF_PY << " " << file << " " << l.col_start
      << " " << l.row_start << " " << l.width << " " << l.height << " " << l.cols << " " << l.rows
      << " " << l.w7 << " " << l.w6;
  const hosttest::Cmd r = hosttest::run(cmd.str());
  EXPECT_EQ(r.rc, 0) << r.out;
  std::vector<std::array<double, 5>> rows;
  std::istringstream in(r.out);
  std::array<double, 5> row{};
  std::string tok;
  for (int k = 0; in >> tok; k = (k + 1) % 5) {
    row[k] = tok == "nan" ? NAN : std::stod(tok);
    if (k == 4) rows.push_back(row);
  }
  return rows;
}

// The parsed per-tile R, G, B, luma and Y of the frame the model measured equal numpy's
// computation over the same pixels, for the default layout, a layout corrected to the window and
// one exactly filling it; with white balance at unity the parsed colours are the measured means.
TEST(ImgStatistics, TilesMatchTheReference) {
  const std::vector<aaa_tile_cfg> layouts = {
      {0, 0, 64, 64, 12, 8, 1023, 0, 6, 6, 0, 0},
      {8, 100, 160, 64, 12, 8, 1023, 0, 8, 8, 0, 0},
      {0, 28, 160, 128, 12, 8, 1023, 0, 9, 9, 0, 0},
  };
  std::string tap;
  const std::vector<Measured> got = measure(layouts, wb_gain{1024, 1024, 1024}, &tap);
  ASSERT_EQ(got.size(), layouts.size()) << tap;
  EXPECT_EQ(got[1].layout.width, 158);
  EXPECT_EQ(got[1].layout.col_start, 12);
  EXPECT_EQ(got[2].layout.width, 160);
  hosttest::TempDir dir;
  for (size_t c = 0; c < got.size(); ++c) {
    const Measured& m = got[c];
    const auto ref = reference(m, 1920, 1080, dir);
    ASSERT_EQ(ref.size(), 96u) << c;
    EXPECT_EQ(m.means.count, 96) << c;
    for (size_t i = 0; i < ref.size(); ++i) {
      const uint16_t parsed[5] = {m.means.r[i], m.means.g[i], m.means.b[i], m.means.luma[i],
                                  m.means.y[i]};
      for (int k = 0; k < 5; ++k)
        EXPECT_NEAR(parsed[k], ref[i][k], k == 4 ? 2.5 : 1.5)
            << "layout " << c << " tile " << i << " value " << k;
    }
  }
}

// A black frame (white-balance gains that leave nothing) puts every pixel in bin 0 of the luma
// histogram, and a tile whose every pixel lies below the minimum gives R = G = B = 0.
TEST(ImgStatistics, BlackFrameAndEmptyTiles) {
  std::string tap;
  const std::vector<Measured> got =
      measure({{0, 0, 64, 64, 12, 8, 1023, 100, 6, 6, 0, 0}}, wb_gain{1, 1, 1}, &tap);
  ASSERT_EQ(got.size(), 1u) << tap;
  const Measured& m = got[0];
  EXPECT_EQ(m.hist[0], 4096);
  for (int i = 1; i < 256; ++i) EXPECT_EQ(m.hist[i], 0) << i;
  EXPECT_EQ(m.bins, 16);
  EXPECT_EQ(m.merged[0], 1920u * 1080u);
  EXPECT_EQ(m.merged[1], 0u);
  EXPECT_EQ(m.ratio_rc, 0);
  EXPECT_EQ(m.dark, 10u * 1920 * 1080 / (1920 * 1080 / 1000)) << "all dark";
  EXPECT_EQ(m.bright, 0u);
  for (int i = 0; i < 96; ++i) {
    EXPECT_EQ(m.means.valid[i], 0) << i;
    EXPECT_EQ(m.means.r[i] | m.means.g[i] | m.means.b[i], 0) << i;
  }
}

// A new capture window re-derives the video AE/AWB grid from the window (90 % by 80 % for this
// read-out) with the RGB shift of the tile area, and scales the AF layout from its copy.
TEST(ImgStatLayout, FitToANewWindow) {
  aaa_tile_cfg ae{}, af{};
  run_image([&] {
    no_statistics();
    ASSERT_EQ(cmd(0xB6000849, FULL_HD_SOURCE, 0), 0);
    const aaa_tile_cfg af_in{0, 0, 90, 96, 8, 5, 90, 96, 7, 12, 1, 0};
    ASSERT_EQ(img_store_af_tile(IMG_MODE_VIDEO, &af_in), 0);
    ASSERT_EQ(img_fit_aaa_tiles(1920, 1080, 960, 540), 0);
    ae = img_st.aeawb_tile;
    img_get_af_tile(IMG_MODE_VIDEO, &af);
  });
  EXPECT_EQ(ae.width, 144);
  EXPECT_EQ(ae.height, 108);
  EXPECT_EQ(ae.col_start, 96);
  EXPECT_EQ(ae.row_start, 108);
  EXPECT_EQ(ae.b16, 13);
  EXPECT_EQ(ae.y_shift, 6);
  EXPECT_EQ(af.width, 180);
  EXPECT_EQ(af.height, 192);
  EXPECT_EQ(af.y_shift, 7);
}

// The statistics of the 1080p read-out in the layout `grid`, white balance at unity.
void statistics_of(const aaa_tile_cfg& grid) {
  no_statistics();
  ASSERT_EQ(cmd(0xB6000849, FULL_HD_SOURCE, 0), 0);
  const wb_gain unity{1024, 1024, 1024};
  ASSERT_EQ(img_set_wb_gain(IMG_MODE_STILL, &unity), 0);
  ASSERT_EQ(img_set_aeawb_tile(IMG_MODE_ANY, &grid), 0);
  ASSERT_EQ(img_enable_aaa_stat(1), 0);
}

// The scenario's scene light scales what the DSP measures: under half the light the grey
// patch (scene value 100, 400 as a 10-bit pixel) measures half; a ramp moves the light frame by
// frame to its end.
TEST(ImgStatistics, SceneLightScalesTheMeans) {
  // 160 x 108 tiles from row 108: tiles 45 and 57 lie inside the grey patch.
  const aaa_tile_cfg grid{0, 108, 160, 108, 12, 8, 1023, 0, 9, 9, 0, 0};
  std::vector<uint16_t> grey;
  double mid_ramp = 0, ramp_end = 0;
  std::string why;
  const auto measure_grey = [&] {
    EXPECT_EQ(img_get_aaa_statistics(nullptr), 0);
    EXPECT_EQ(img_parse_aeawb_stat(), 0);
    grey.push_back(img_st.means.g[45]);
    grey.push_back(img_st.means.r[57]);
  };
  run_image([&] {
    ASSERT_NO_FATAL_FAILURE(statistics_of(grid));
    dly_tsk(200);
    measure_grey();
    const sim::Scenario::Handler* scene = sim::Scenario::handler("scene");
    ASSERT_NE(scene, nullptr);
    why = (*scene)(ktest::board(), "light 0.5");
    dly_tsk(200);
    measure_grey();
    why += (*scene)(ktest::board(), "light 1.5 ramp 1s");
    dly_tsk(500);
    mid_ramp = sim::video::scene_light();
    dly_tsk(700);
    ramp_end = sim::video::scene_light();
  });
  EXPECT_EQ(why, "");
  EXPECT_EQ(grey, (std::vector<uint16_t>{400, 400, 200, 200}));
  EXPECT_NEAR(mid_ramp, 1.0, 0.1);
  EXPECT_DOUBLE_EQ(ramp_end, 1.5);
  sim::Scenario sc;
  EXPECT_EQ(sc.parse("1s scene light 0.2 ramp 2s\n2s scene light 1\n"), "");
  for (const char* bad : {"1s scene light -1\n", "1s scene dark 1\n", "1s scene light 1 ramp\n"})
    EXPECT_NE(sim::Scenario().parse(bad), "") << bad;
}

// ---- radiometry ----

// Writes the sensor's exposure (lines) and gain code as the driver does, each in one group.
void sensor_exposure(unsigned lines, unsigned gain_code) {
  const uint32_t word = lines * 16;
  ov2710_write_reg(0x3212, 0x00);
  ov2710_write_reg(0x3500, static_cast<uint8_t>(word >> 16 & 0xF));
  ov2710_write_reg(0x3501, static_cast<uint8_t>(word >> 8));
  ov2710_write_reg(0x3502, static_cast<uint8_t>(word));
  ov2710_write_reg(0x350A, static_cast<uint8_t>(gain_code >> 8 & 1));
  ov2710_write_reg(0x350B, static_cast<uint8_t>(gain_code));
  ov2710_write_reg(0x3212, 0x10);
  ov2710_write_reg(0x3212, 0xA0);
}

// The sensor takes the exposure it is given: doubling the exposure lines, or the analog gain,
// doubles the tile means of the scene's dark square (scene value 20, a 10-bit 80 at the reference
// exposure) until the full well clips them at (4095 - pedestal) / 4. Every block names the
// sensor frame it measured, and the sensor's frame log says with which lines and gain that frame
// was taken: the means follow the log frame by frame, the change included.
TEST(ImgStatistics, ExposureAndGainScaleTheMeansUntilTheFullWell) {
  // 12 x 8 tiles of 14 x 22 centred in the 1920 x 1080 picture: all inside the dark square.
  const aaa_tile_cfg grid{876, 452, 14, 22, 12, 8, 1023, 0, 3, 3, 0, 0};
  struct Step {
    unsigned lines, gain_code;
    double factor;  // against the reference exposure (512 lines, gain 1)
  };
  const Step steps[] = {{512, 0x00, 1}, {1024, 0x00, 2}, {1024, 0x10, 4}, {1024, 0x30, 8},
                        {1024, 0x70, 16}};
  struct Block {
    size_t step;
    uint32_t sensor_frame;
    uint16_t g[96], r, b;
  };
  std::vector<Block> blocks;
  std::vector<sim::Ov2710::Frame> log;
  run_image([&] {
    ASSERT_NO_FATAL_FAILURE(statistics_of(grid));
    for (size_t i = 0; i < std::size(steps); ++i) {
      sensor_exposure(steps[i].lines, steps[i].gain_code);
      // Every frame's block for the next ten frames: the change comes in among them.
      for (int f = 0; f < 10; ++f) {
        dly_tsk(34);
        ASSERT_EQ(img_get_aaa_statistics(nullptr), 0);
        const auto* blk = static_cast<const uint8_t*>(dram_ptr(iav_get_latest_stat_buf()));
        ASSERT_EQ(img_parse_aeawb_stat(), 0);
        Block b{i, get_le32(blk + sim::dsp::STAT_SENSOR_FRAME_AT), {}, img_st.means.r[0],
                img_st.means.b[0]};
        std::copy(img_st.means.g, img_st.means.g + 96, b.g);
        blocks.push_back(b);
      }
    }
    log = ktest::board().ov2710.frames();
  });
  ASSERT_EQ(blocks.size(), 10 * std::size(steps));
  sim::video::ImageSettings sensor;
  sensor.pedestal = sensor.black[0] = sensor.black[1] = sensor.black[2] =
      static_cast<int>(sim::Ov2710::PEDESTAL);
  const auto expected = [&](double response) {
    sensor.exposure = response;
    const uint64_t x = static_cast<uint64_t>(sim::video::sensor_sample(20, 1.0, sensor, 1));
    return static_cast<double>(std::min<uint64_t>(1023, (x * 65536 + 131072) / 262144));
  };
  std::vector<bool> seen(std::size(steps), false);
  for (const Block& b : blocks) {
    const auto f = std::find_if(log.begin(), log.end(),
                                [&](const sim::Ov2710::Frame& x) { return x.n == b.sensor_frame; });
    ASSERT_NE(f, log.end()) << b.sensor_frame;
    for (int t = 0; t < 96; ++t)
      EXPECT_NEAR(b.g[t], expected(f->response()), 1) << "sensor frame " << f->n << " tile " << t;
    EXPECT_EQ(b.r, b.g[0]);
    EXPECT_EQ(b.b, b.g[0]);
    // The exposure asked for, once its frame came.
    const Step& s = steps[b.step];
    if (f->exposure_lines == s.lines && f->gain_code == s.gain_code) {
      seen[b.step] = true;
      EXPECT_NEAR(b.g[0], std::min(80 * s.factor, 1008.0), 1) << "step " << b.step;
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "step " << i;
  EXPECT_NEAR(expected(16), 1008, 0) << "clipped at the full well";
}

// ---- white balance in the picture ----

// The average chroma of the panel's centre (where the scene's dark grey square lies), judged by
// ffmpeg's signalstats: U and V averages.
std::array<double, 2> centre_chroma(const std::string& png) {
  const auto yuv = yuv_avg(png, CENTRE);
  return {yuv[1], yuv[2]};
}

// A reddish cast in the live picture (red gain up, blue down), then the gains white balance finds
// in the centre tiles (10001) over the dark grey square: the square is neutral on the panel.
TEST(ImgWhiteBalance, CentreTilesNeutraliseTheLivePicture) {
  hosttest::TempDir dir;
  int rc = -2;
  wb_gain found{};
  run_image(
      [&] {
        ASSERT_EQ(cmd(0xB6000849, FULL_HD_SOURCE, 0), 0);
        // The capture picture is the 1080p read-out the tiles are placed in.
        start_preview(1920, 1080);
        no_statistics();
        ASSERT_EQ(img_dsp_no_delay_on(4), 0);
        const wb_gain reddish{1600, 1024, 640};
        ASSERT_EQ(img_set_wb_gain(IMG_MODE_VIDEO, &reddish), 0);
        // 12 x 8 tiles of 80 x 44 around the middle: the centre block lies in the dark square.
        const aaa_tile_cfg grid{480, 364, 80, 44, 12, 8, 1023, 0, 6, 6, 0, 0};
        ASSERT_EQ(img_set_aeawb_tile(IMG_MODE_ANY, &grid), 0);
        ASSERT_EQ(img_enable_aaa_stat(1), 0);
        while (ktest::now_ms() < 1500) dly_tsk(10);
        ASSERT_TRUE(sim::capture_png(ktest::board(), sim::Screen::Panel, dir / "cast.png"));
        rc = img_wb_from_tiles(IMG_WB_CENTRE);
        img_get_wb_gain(&found);
        while (ktest::now_ms() < 2500) dly_tsk(10);
        ASSERT_TRUE(sim::capture_png(ktest::board(), sim::Screen::Panel, dir / "balanced.png"));
      },
      60 * sim::NS_PER_S, preview_stream);
  EXPECT_EQ(rc, 0);
  EXPECT_NEAR(found.r, 1024, 16);
  EXPECT_NEAR(found.b, 1024, 16);
  const auto cast = centre_chroma(dir / "cast.png");
  const auto balanced = centre_chroma(dir / "balanced.png");
  EXPECT_GT(cast[1], 130) << "the cast is red";
  EXPECT_NEAR(balanced[0], 128, 2);
  EXPECT_NEAR(balanced[1], 128, 2);
}

// ---- command words ----

// The command words of exposure, white balance and the 3A records: posted ones take effect in the
// image manager, direct ones at once; 0xB600085C takes -4..4 only.
TEST(ImgAaaWords, PostedAndDirectWordsReachTheRecords) {
  std::vector<int32_t> rc;
  wb_gain wb{};
  aaa_ctrl ctrl{};
  ae_param param{};
  aeb_cfg aeb{};
  uint16_t limit = 0, mult = 0;
  uint8_t reset = 0;
  int16_t bias = 0;
  run_image([&] {
    no_statistics();
    const wb_gain gains{1500, 1024, 900};
    const aaa_ctrl c{1, 0, 0, 1, 0, 7, 1, 0};
    ae_param p{};
    p.limit[0] = p.limit[1] = p.limit[2] = p.limit[3] = 20;
    const aeb_cfg b{3, {-32, 0, 32, 0, 0}};
    const uint16_t multiplier = 0x500;
    rc.push_back(cmd(0xB6000866, IMG_MODE_VIDEO, ptr(&gains)));
    rc.push_back(cmd(0xB6000857, ptr(&c)));
    rc.push_back(cmd(0xB6000858, ptr(&p)));
    rc.push_back(cmd(0xB6000847, ptr(&b)));
    rc.push_back(cmd(0xB6000861, static_cast<uint16_t>(-8)));
    rc.push_back(cmd(0xB600085C, static_cast<uintptr_t>(-5)));
    rc.push_back(cmd(0xB600085C, 5));
    rc.push_back(cmd(0xB6000882, 900));
    rc.push_back(cmd(0xB60008B7, ptr(&multiplier)));
    rc.push_back(cmd(0xB6000887, 1));
    dly_tsk(200);
    cmd(0xB6000867, 0, ptr(&wb));
    cmd(0xB6000885, ptr(&ctrl));
    cmd(0xB6000859, ptr(&param));
    cmd(0xB6000848, ptr(&aeb));
    cmd(0xB6000881, ptr(&limit));
    cmd(0xB60008B8, ptr(&mult));
    cmd(0xB6000888, ptr(&reset));
    cmd(0xB6000862, ptr(&bias));
  });
  EXPECT_EQ(rc, (std::vector<int32_t>{0, 0, 0, 0, 0, -1, -1, 0, 0, 0}));
  EXPECT_EQ(wb.r, 1500);
  EXPECT_EQ(wb.b, 900);
  EXPECT_EQ(ctrl.awb_option, 7);
  EXPECT_EQ(param.limit[3], 20);
  EXPECT_EQ(aeb.count, 3);
  EXPECT_EQ(aeb.step[0], -32);
  EXPECT_EQ(limit, 900);
  EXPECT_EQ(mult, 0x500);
  EXPECT_EQ(reset, 1);
  EXPECT_EQ(bias, -8);
}

}  // namespace
