// The board's frame source without the firmware: GOP structures as ffprobe sees them, access
// units framed as the muxers expect, stamps read back from decoded pictures, the same bytes on
// every run, and the scene's image settings and zoom measured in its pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "h264check.h"
#include "host.h"
#include "sim/illuminant.h"
#include "sim/raw.h"
#include "sim/video.h"

namespace {

using sim::video::EncoderConfig;
using sim::video::FrameSource;

struct Recorded {
  std::vector<FrameSource::Frame> frames;  // decode order
  std::vector<uint8_t> stream;
};

Recorded record(const EncoderConfig& cfg, uint64_t n) {
  FrameSource src(cfg);
  src.set_length(n);
  Recorded r;
  FrameSource::Frame f;
  while (src.next(&f)) {
    r.stream.insert(r.stream.end(), f.bytes.begin(), f.bytes.end());
    r.frames.push_back(std::move(f));
  }
  return r;
}

EncoderConfig small(int M, int N, int idr) {
  EncoderConfig c;
  c.width = 320;
  c.height = 240;
  c.M = M;
  c.N = N;
  c.idr_interval = idr;
  c.bitrate = 600000;
  return c;
}

// Display-order types: I for IDR and I, P, B.
std::string display_types(const Recorded& r) {
  std::vector<char> t(r.frames.size(), '?');
  for (const auto& f : r.frames) {
    const size_t i = f.frame_num - 1;
    if (i < t.size())
      t[i] = f.type <= sim::video::PIC_I ? 'I' : f.type == sim::video::PIC_P ? 'P' : 'B';
  }
  return std::string(t.begin(), t.end());
}

TEST(FrameSource, GopStructuresAsFfprobeSeesThem) {
  struct Row {
    int M, N, idr, frames;
    std::string types;  // display order
    std::string keys;   // display order, 'k' for an IDR picture
  };
  const Row rows[] = {
      {1, 15, 1, 31, "IPPPPPPPPPPPPPPIPPPPPPPPPPPPPPI", "k..............k..............k"},
      // The GOPs are closed: the picture before an IDR picture is a P picture.
      {3, 15, 2, 31, "IBBPBBPBBPBBPBBIBBPBBPBBPBBPBPI", "k.............................k"},
      {4, 8, 1, 17, "IBBBPBBPIBBBPBBPI", "k.......k.......k"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("M " + std::to_string(row.M) + " N " + std::to_string(row.N));
    const Recorded r = record(small(row.M, row.N, row.idr), row.frames);
    ASSERT_EQ(r.frames.size(), static_cast<size_t>(row.frames));
    hosttest::TempDir dir;
    ASSERT_TRUE(hosttest::write_file(dir / "s.h264", r.stream));
    const auto probed = h264check::probe_frames(dir / "s.h264");
    ASSERT_EQ(probed.size(), static_cast<size_t>(row.frames));
    std::string types, keys;
    for (const auto& f : probed) {
      types += f.type;
      keys += f.key ? 'k' : '.';
    }
    EXPECT_EQ(types, row.types);
    EXPECT_EQ(keys, row.keys);
    EXPECT_EQ(display_types(r), row.types) << "the descriptors' types";
    for (const auto& f : r.frames)
      EXPECT_EQ(f.type == sim::video::PIC_IDR, row.keys[f.frame_num - 1] == 'k') << f.frame_num;
    EXPECT_EQ(h264check::decode_errors(dir / "s.h264"), "");
  }
}

// Hierarchical M = 4: the middle B picture is a reference decoded before its neighbours.
TEST(FrameSource, HierarchicalOrderForM4) {
  const Recorded r = record(small(4, 8, 1), 9);
  std::vector<uint32_t> order;
  for (const auto& f : r.frames) order.push_back(f.frame_num);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 5, 3, 2, 4, 8, 6, 7, 9}));
  // nal_ref_idc of the middle B picture's slice is not zero; of the outer ones it is.
  auto ref_idc = [](const std::vector<uint8_t>& au) {
    for (size_t i = 0; i + 3 < au.size(); ++i)
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 1)
        return au[i + 3] >> 5;
    return -1;
  };
  EXPECT_NE(ref_idc(r.frames[2].bytes), 0);
  EXPECT_EQ(ref_idc(r.frames[3].bytes), 0);
}

TEST(FrameSource, AccessUnitsStampsAndTimes) {
  const Recorded r = record(small(3, 15, 1), 40);
  for (const auto& f : r.frames) {
    SCOPED_TRACE(f.frame_num);
    const auto u = h264check::units(f.bytes);
    ASSERT_GE(u.size(), 2u);
    EXPECT_EQ(u[0].type, 9) << "a delimiter first";
    size_t slices = 0;
    for (const auto& x : u) {
      EXPECT_EQ(x.start_code, 4u);
      slices += x.type == 1 || x.type == 5;
      EXPECT_TRUE(x.type == 1 || x.type == 5 || x.type == 7 || x.type == 8 || x.type == 9)
          << x.type;
    }
    EXPECT_EQ(slices, 1u);
    if (f.type <= sim::video::PIC_I) {
      ASSERT_GE(u.size(), 4u);
      EXPECT_EQ(u[1].type, 7);
      EXPECT_EQ(u[2].type, 8);
    } else {
      EXPECT_EQ(u.size(), 2u);
    }
    EXPECT_EQ(f.pts, (f.frame_num - 1) * 3003u);
  }
  hosttest::TempDir dir;
  ASSERT_TRUE(hosttest::write_file(dir / "s.h264", r.stream));
  const auto pics = h264check::decode(dir / "s.h264", 320, 240, "gray", dir / "s.gray");
  ASSERT_EQ(pics.size(), 40u);
  for (size_t i = 0; i < pics.size(); ++i)
    EXPECT_EQ(sim::video::Scene::read_stamp(pics[i].data(), 320, 240, 320),
              static_cast<int64_t>(i));
}

TEST(FrameSource, SameBytesEveryRun) {
  const Recorded a = record(small(3, 15, 2), 32);
  const Recorded b = record(small(3, 15, 2), 32);
  EXPECT_EQ(a.stream, b.stream);
  EXPECT_GT(a.stream.size(), 10000u);
}

// The pipeline's settings as the scene applies them, measured on its own pictures.
TEST(Scene, GainsToneCurvesAndZoom) {
  using sim::video::Scene;
  Scene scene;
  sim::video::View v;
  v.out_w = 320;
  v.out_h = 240;
  sim::video::Yuv base, red, inv, zoom;
  sim::video::ImageSettings s;
  scene.render(3, v, s, &base);
  const Scene::Rect g = Scene::grey_patch(320, 240);
  auto mean_luma = [](const sim::video::Yuv& p, const Scene::Rect& r) {
    double sum = 0;
    for (int y = r.y + 2; y < r.y + r.h - 2; ++y)
      for (int x = r.x + 2; x < r.x + r.w - 2; ++x) sum += p.y()[y * p.w + x];
    return sum / ((r.w - 4) * (r.h - 4));
  };
  auto mean_v = [](const sim::video::Yuv& p, const Scene::Rect& r) {
    double sum = 0;
    for (int y = r.y / 2 + 1; y < (r.y + r.h) / 2 - 1; ++y)
      for (int x = r.x / 2 + 1; x < (r.x + r.w) / 2 - 1; ++x) sum += p.v()[y * (p.w / 2) + x];
    return sum / ((r.w / 2 - 2) * (r.h / 2 - 2));
  };
  EXPECT_NEAR(mean_v(base, g), 128, 1.5) << "grey has no colour";
  s.gain[0] = 131072;
  scene.render(3, v, s, &red);
  EXPECT_GT(mean_v(red, g), 150) << "a doubled red gain turns grey red";

  sim::video::ImageSettings t;
  t.tone = true;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) t.tone_curve[c][i] = static_cast<uint16_t>((255 - i) * 4);
  scene.render(3, v, t, &inv);
  // Luma of an inverted grey: 16 + 219 * (255 - 100) / 255 against 16 + 219 * 100 / 255.
  EXPECT_NEAR(mean_luma(base, g), 16 + 219.0 * 100 / 255, 2);
  EXPECT_NEAR(mean_luma(inv, g), 16 + 219.0 * 155 / 255, 2);

  // The sensor's radiometry: twice the exposure doubles the grey patch (100 -> 200) while the
  // white patch (220) clips at the full well, (4095 - pedestal) / 16 = 252 with the pedestal
  // taken away again; the patches at the reference exposure as they stand.
  sim::video::ImageSettings bright;
  bright.pedestal = 64;
  bright.black = {64, 64, 64};
  sim::video::Yuv at_ref, doubled;
  scene.render(3, v, bright, &at_ref);
  bright.exposure = 2;
  scene.render(3, v, bright, &doubled);
  const Scene::Rect wp = Scene::white_patch(320, 240);
  EXPECT_NEAR(mean_luma(at_ref, g), 16 + 219.0 * 100 / 255, 2);
  EXPECT_NEAR(mean_luma(at_ref, wp), 16 + 219.0 * 220 / 255, 2);
  EXPECT_NEAR(mean_luma(doubled, g), 16 + 219.0 * 200 / 255, 2);
  EXPECT_NEAR(mean_luma(doubled, wp), 16 + 219.0 * 252 / 255, 2);

  // Zoom 2 about the middle: the dark square is twice as wide.
  auto dark_width = [](const sim::video::Yuv& p) {
    int w = 0;
    const int y = p.h / 2;
    for (int x = 0; x < p.w; ++x) w += p.y()[y * p.w + x] < 40;
    return w;
  };
  v.zoom = 2.0;
  v.cap_w = 320;
  v.cap_h = 240;
  scene.render(3, v, sim::video::ImageSettings{}, &zoom);
  const int w1 = dark_width(base), w2 = dark_width(zoom);
  EXPECT_EQ(w1, Scene::dark_square(320, 240).w);
  EXPECT_NEAR(w2, 2 * w1, 3);
}

// The colour pattern comes round every 900 frames: a scene takes the terms it computed a whole
// number of rounds before (the same numbers), and its samples are still those of a new scene
// computing that frame alone, also where the frame number is so large that the rounding of the
// waves' arguments is checked against the values' distance to an integer.
TEST(Scene, PatternTakenAgainRoundsLater) {
  using sim::video::Scene;
  struct Case {
    uint64_t first, later;
  };
  const Case cases[] = {{5, 5 + 900}, {123, 123 + 900 * 1000}, {40, 40 + 900ull * 5000000},
                        {7, 7 + 900ull * 20000000000}};
  sim::video::ImageSettings s;
  s.gain = {70000, 65536, 60000};
  for (const Case& c : cases) {
    Scene kept;
    Scene::Terms a, b;
    sim::video::SceneMoment at;
    at.n = c.first;
    kept.terms(at, 320, 240, 4, &a);
    at.n = c.later;
    kept.terms(at, 320, 240, 4, &b);
    if (c.later < 1000000) {
      EXPECT_EQ(a.id, b.id) << c.later;
    }
    Scene::Linear got, fresh;
    kept.sample(b, at, s, &got);
    Scene().sample(at, 320, 240, 4, s, &fresh);
    EXPECT_EQ(got.r, fresh.r) << c.later;
    EXPECT_EQ(got.g, fresh.g) << c.later;
    EXPECT_EQ(got.b, fresh.b) << c.later;
    // Not a whole round: other values.
    at.n = c.later + 1;
    kept.terms(at, 320, 240, 4, &b);
    EXPECT_NE(a.id, b.id) << c.later;
  }
}

// What the histograms take from the scene's counts instead of from each sample is what the
// samples hold: red and green of the rows above the road, patches included, and the road's
// three channels by scene value; the samples themselves are the same with and without counts,
// and nothing is counted under flickering light or where the sampled columns leave a gap.
TEST(Scene, CountsAreTheSamplesValues) {
  using sim::video::Scene;
  using Tally = Scene::Linear::Tally;
  struct Case {
    int w, h, step;
    uint64_t n;
    double light;
    int mains_hz;
    bool counted;
  };
  const Case cases[] = {{1920, 1080, 4, 33321, 0.4, 0, true},
                        {720, 480, 4, 7, 1.6, 0, true},
                        {322, 242, 2, 900ull * 5000000, 1.0, 0, true},
                        {64, 300, 4, 11, 0.7, 0, true},
                        {1918, 1080, 4, 5, 1.0, 0, false},
                        {720, 480, 4, 9, 1.0, 50, false}};
  sim::video::ImageSettings s;
  s.gain = {70000, 65536, 60000};
  s.black = {40, 0, 90};
  s.pedestal = 64;
  for (const Case& c : cases) {
    sim::video::SceneMoment at;
    at.n = c.n;
    at.light = {c.light, c.light * 0.9, c.light * 1.2};
    at.mains_hz = c.mains_hz;
    at.mains_depth = 0.3;
    at.readout = {0, 30000, 1e7, 1125};
    Scene counting;
    Scene::Linear got, each;
    got.tally.want = true;
    counting.sample(at, c.w, c.h, c.step, s, &got);
    Scene().sample(at, c.w, c.h, c.step, s, &each);
    EXPECT_EQ(got.r, each.r) << c.w;
    EXPECT_EQ(got.g, each.g) << c.w;
    EXPECT_EQ(got.b, each.b) << c.w;
    ASSERT_EQ(!got.tally.rows.empty(), c.counted) << c.w;
    if (!c.counted) continue;
    std::array<uint32_t, 1024> r{}, g{};
    std::map<std::array<uint16_t, 3>, uint32_t> road, counted_road;
    for (int j = 0; j < got.h; ++j) {
      const bool on_road = j * c.step + c.step / 2 >= Scene::road(c.w, c.h).y;
      EXPECT_EQ(got.tally.rows[j], on_road ? Tally::ROAD : Tally::RED_GREEN) << c.w << " " << j;
      for (int i = 0; i < got.w; ++i) {
        const size_t k = static_cast<size_t>(j) * got.w + i;
        if (on_road) {
          ++road[{got.r[k], got.g[k], got.b[k]}];
        } else {
          ++r[got.r[k]];
          ++g[got.g[k]];
        }
      }
    }
    for (int v = 0; v < 256; ++v)
      if (got.tally.road[v])
        counted_road[{got.tally.road_r[v], got.tally.road_g[v], got.tally.road_b[v]}] +=
            got.tally.road[v];
    EXPECT_EQ(got.tally.r, r) << c.w;
    EXPECT_EQ(got.tally.g, g) << c.w;
    EXPECT_EQ(counted_road, road) << c.w;
    // Later frames of the same scene count from the texture's counts it keeps.
    at.n += 3;
    counting.sample(at, c.w, c.h, c.step, s, &got);
    std::array<uint32_t, 1024> r3{};
    for (int j = 0; j < got.h; ++j)
      if (got.tally.rows[j] == Tally::RED_GREEN)
        for (int i = 0; i < got.w; ++i) ++r3[got.r[static_cast<size_t>(j) * got.w + i]];
    EXPECT_EQ(got.tally.r, r3) << c.w;
  }
}

// Each sample is its pixel's scene value through the sensor and the gains, whatever way the
// host computes the samples: the scene values read from pictures rendered with unity settings
// and a luma row that passes one channel, the samples under other settings and light. The rows
// cross the road and the patches, and the widths leave samples after the last whole vector.
TEST(Scene, SamplesAreTheRenderedValuesThroughTheSensor) {
  using sim::video::Scene;
  struct Case {
    int w, h, step;
    uint64_t n;
  };
  const Case cases[] = {{720, 480, 4, 12345}, {322, 242, 2, 7}, {638, 360, 6, 900ull * 4000}};
  sim::video::ImageSettings s;
  s.gain = {70000, 65536, 50000};
  s.black = {40, 0, 90};
  s.pedestal = 64;
  s.exposure = 1.3;
  sim::video::SceneMoment at;
  at.light = {0.8, 0.7, 1.1};
  const auto ten = [&](int v, int c) {
    const uint64_t x = static_cast<uint64_t>(sim::video::sensor_sample(v, at.light[c], s, c));
    return static_cast<uint16_t>(std::min<uint64_t>(1023, (x * s.gain[c] + 131072) / 262144));
  };
  for (const Case& c : cases) {
    at.n = c.n;
    Scene scene;
    Scene::Linear px;
    scene.sample(at, c.w, c.h, c.step, s, &px);
    sim::video::View v;
    v.out_w = c.w;
    v.out_h = c.h;
    sim::video::Yuv plane[3];
    for (int k = 0; k < 3; ++k) {
      sim::video::ImageSettings unity;
      unity.matrix = {0, 0, 0, 0, 0, 0, 0, 0, 0};
      unity.matrix[static_cast<size_t>(k)] = 1024;
      unity.offset[0] = 0;
      sim::video::SceneMoment plain;
      plain.n = c.n;
      scene.render(plain, v, unity, &plane[k]);
    }
    // Clear of the frame number above and the stamp below.
    int checked = 0;
    for (int j = 0; j < px.h; ++j) {
      const int y = j * c.step + c.step / 2;
      if (y < c.h / 4 || y >= c.h * 4 / 5) continue;
      for (int i = 0; i < px.w; ++i) {
        const size_t at_px = static_cast<size_t>(y) * c.w + i * c.step + c.step / 2;
        const size_t k = static_cast<size_t>(j) * px.w + i;
        ASSERT_EQ(px.r[k], ten(plane[0].y()[at_px], 0)) << c.w << " " << j << " " << i;
        ASSERT_EQ(px.g[k], ten(plane[1].y()[at_px], 1)) << c.w << " " << j << " " << i;
        ASSERT_EQ(px.b[k], ten(plane[2].y()[at_px], 2)) << c.w << " " << j << " " << i;
        ++checked;
      }
    }
    EXPECT_GT(checked, px.w * px.h / 2) << c.w;
  }
}

}  // namespace

namespace {

// The light's colour reaches the pictures and what the DSP measures alike: the grey patch's
// measured G / R and G / B are the black body's, and gains of 1024 G / R and 1024 G / B (what a
// white balance would send) make it grey again in the picture; without them it has a cast.
TEST(SceneLight, IlluminantShiftsPictureAndStatisticsTogether) {
  using sim::video::Scene;
  Scene scene;
  sim::video::View v;
  v.out_w = 320;
  v.out_h = 240;
  const Scene::Rect g = Scene::grey_patch(320, 240);
  const auto chroma = [&](const sim::video::Yuv& p, int plane) {
    const uint8_t* c = plane ? p.v() : p.u();
    double sum = 0;
    int n = 0;
    for (int y = g.y / 2 + 1; y < (g.y + g.h) / 2 - 1; ++y)
      for (int x = g.x / 2 + 1; x < (g.x + g.w) / 2 - 1; ++x, ++n) sum += c[y * (p.w / 2) + x];
    return sum / n;
  };
  for (double kelvin : {2850.0, 4000.0, 6500.0, 10000.0}) {
    const std::array<double, 3> rgb = sim::video::blackbody_rgb(kelvin);
    sim::video::set_scene_illuminant(rgb);
    sim::video::ImageSettings s;
    Scene::Linear lin;
    scene.sample(3, 320, 240, 4, s, &lin);
    const int at = ((g.y + g.h / 2) / 4) * lin.w + (g.x + g.w / 2) / 4;
    EXPECT_NEAR(double(lin.g[at]) / lin.r[at], rgb[1] / rgb[0], 0.02 * rgb[1] / rgb[0]) << kelvin;
    EXPECT_NEAR(double(lin.g[at]) / lin.b[at], rgb[1] / rgb[2], 0.02 * rgb[1] / rgb[2]) << kelvin;
    sim::video::Yuv plain, balanced;
    scene.render(3, v, s, &plain);
    s.gain = {static_cast<uint32_t>(65536 * rgb[1] / rgb[0]), 65536,
              static_cast<uint32_t>(65536 * rgb[1] / rgb[2])};
    scene.render(3, v, s, &balanced);
    EXPECT_NEAR(chroma(balanced, 0), 128, 2) << kelvin;
    EXPECT_NEAR(chroma(balanced, 1), 128, 2) << kelvin;
    const double cast = std::fabs(chroma(plain, 0) - 128) + std::fabs(chroma(plain, 1) - 128);
    if (kelvin != 6500.0) {
      EXPECT_GT(cast, 8) << kelvin;
    } else {
      EXPECT_LT(cast, 3);
    }
  }
  sim::video::set_scene_illuminant({1, 1, 1});
}

// Each row integrates the flickering light over its own window: a whole number of light periods
// gives every row the mean; other exposures give bands, which move from one frame to the next at
// the light's beat with the frame rate.
TEST(SceneLight, RollingReadoutBandsUnlessWholePeriods) {
  struct Case {
    int hz;
    double exposure_ms;
    bool flat;
  };
  const Case cases[] = {{50, 10, true},        {50, 20, true},  {60, 25.0 / 3, true},
                        {50, 25.0 / 3, false}, {60, 10, false}, {50, 1, false}};
  const double line_ns = 30000, frame_ns = 1e9 / 30;
  for (const Case& c : cases) {
    sim::video::set_scene_mains(c.hz, 0.5);
    double lo = 2, hi = 0, moved = 0;
    for (int y = 0; y < 720; ++y) {
      const sim::video::Readout a{1e9, line_ns, c.exposure_ms * 1e6, 720};
      const sim::video::Readout b{1e9 + frame_ns, line_ns, c.exposure_ms * 1e6, 720};
      const double fa = sim::video::row_flicker(a, y, 720), fb = sim::video::row_flicker(b, y, 720);
      lo = std::min(lo, fa);
      hi = std::max(hi, fa);
      moved = std::max(moved, std::fabs(fa - fb));
    }
    if (c.flat) {
      EXPECT_NEAR(hi - lo, 0, 1e-9) << c.hz << " Hz, " << c.exposure_ms << " ms";
    } else {
      EXPECT_GT(hi - lo, 0.05) << c.hz << " Hz, " << c.exposure_ms << " ms";
      // 100 Hz light beats with 30 frames per second; 120 Hz light is a whole 4 periods a frame.
      if (c.hz == 50) {
        EXPECT_GT(moved, 0.02) << "the bands drift between frames";
      } else {
        EXPECT_LT(moved, 1e-9) << "the bands stand still";
      }
    }
  }
  sim::video::set_scene_mains(0, sim::video::MAINS_DEPTH);
  EXPECT_EQ(sim::video::row_flicker({1e9, line_ns, 1e6, 720}, 100, 720), 1.0);
}

// The scenario's words for the light: what is taken and what is refused with its reason.
TEST(SceneLight, ScenarioWords) {
  struct Case {
    const char* args;
    bool ours, ok;
  };
  const Case cases[] = {
      {"illuminant 2850", true, true}, {"illuminant 1.2,1,0.4", true, true},
      {"illuminant 900", true, false}, {"illuminant 1,2", true, false},
      {"illuminant", true, false},     {"mains 50", true, true},
      {"mains 60 0.2", true, true},    {"mains off", true, true},
      {"mains 55", true, false},       {"mains 50 1.5", true, false},
      {"light 0.5", false, true},      {"shading on", false, true},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(sim::video::scene_light_event(c.args, false, &why), c.ours) << c.args;
    EXPECT_EQ(why.empty(), c.ok) << c.args << ": " << why;
  }
  EXPECT_EQ(sim::video::scene_mains_hz(), 0) << "checking changes nothing";
}

// The sensor's raw read-out: the flat field at 16 x its value over the pedestal (the noise of the
// last two bits above), the dark of the lens cap at the pedestal, the lens's shading to 0.4 in
// the corners, the seeded defects of each read-out mode at full scale or 0, and the Bayer order.
TEST(RawFrame, FlatDarkShadingAndDefects) {
  using namespace sim::video;
  constexpr int W = 960, H = 540;
  const std::vector<Defect> d = sensor_defects(1, W, H);
  ASSERT_EQ(d.size(), 12u);
  EXPECT_EQ(std::count_if(d.begin(), d.end(), [](const Defect& x) { return x.hot; }), 6);
  EXPECT_EQ(d, sensor_defects(1, W, H));
  EXPECT_NE(d, sensor_defects(2, W, H));
  EXPECT_EQ(readout_mode(1920), 0);
  EXPECT_EQ(readout_mode(960), 1);
  const auto defect = [&](int x, int y) {
    return std::any_of(d.begin(), d.end(), [&](const Defect& e) { return e.x == x && e.y == y; });
  };
  Scene scene;
  std::vector<uint16_t> f;
  struct Case {
    bool flat, dark, shading;
    int lo, hi;  // the samples of the centre, defects apart
  };
  for (const Case& c : {Case{true, false, false, 64 + 2048, 64 + 2048 + 3},
                        Case{false, true, false, 64, 67}, Case{true, false, true, 2100, 2115}}) {
    SceneMoment at;
    at.n = 7;
    at.flat = c.flat;
    at.shading = c.shading;
    if (c.dark) at.light = {0, 0, 0};
    raw_frame(scene, at, RawSpec{W, H, 2, 1.0, 64}, &f);
    ASSERT_EQ(f.size(), size_t{W} * H);
    int lo = 4096, hi = -1;
    for (int y = H / 2 - 8; y < H / 2 + 8; ++y)
      for (int x = W / 2 - 8; x < W / 2 + 8; ++x)
        if (!defect(x, y)) {
          lo = std::min<int>(lo, f[y * W + x]);
          hi = std::max<int>(hi, f[y * W + x]);
        }
    EXPECT_GE(lo, c.lo);
    EXPECT_LE(hi, c.hi);
    if (c.shading) {
      EXPECT_NEAR((f[0] - 64) / 2048.0, 0.4, 0.02);
    }
    for (const Defect& e : d)
      EXPECT_EQ(f[e.y * W + e.x] >= HOT_LEVEL, e.hot) << e.x << "," << e.y;
  }
  // GBRG: green at the top left, blue beside it, red below.
  EXPECT_EQ(bayer_colour(2, 0, 0), 1);
  EXPECT_EQ(bayer_colour(2, 1, 0), 2);
  EXPECT_EQ(bayer_colour(2, 0, 1), 0);
  EXPECT_EQ(bayer_colour(0, 0, 0), 2);
  EXPECT_EQ(bayer_colour(1, 0, 0), 0);
}

// The pictures of the flat field are even (the stamps apart) and those under the lens cap black.
TEST(RawFrame, PicturesOfTheFlatFieldAndTheCap) {
  using namespace sim::video;
  Scene scene;
  View v;
  v.out_w = v.cap_w = 320;
  v.out_h = v.cap_h = 240;
  Yuv p;
  SceneMoment at;
  at.n = 3;
  at.flat = true;
  scene.render(at, v, ImageSettings{}, &p);
  const int centre = p.y()[120 * 320 + 160];
  EXPECT_EQ(p.y()[60 * 320 + 40], centre);
  EXPECT_EQ(p.y()[200 * 320 + 280], centre);
  EXPECT_GT(centre, 100);
  at.flat = false;
  at.light = {0, 0, 0};
  scene.render(at, v, ImageSettings{}, &p);
  EXPECT_EQ(p.y()[120 * 320 + 160], 16);
  EXPECT_EQ(p.y()[200 * 320 + 280], 16);
}

}  // namespace
