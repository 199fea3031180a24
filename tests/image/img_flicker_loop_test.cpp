// Anti-flicker on the board: the scene's mains flicker under the sensor's rolling read-out, the
// loop closed through the 3A run, judged on the preview pictures by numpy.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"
#include "image/aaa_algo.h"
#include "image/img_exposure.h"
#include "img_rig.h"

namespace {

using namespace img_rig;

// ---- the closed loops on the board ----

// The bands' ripple at the beat frequency over pictures [from, to) of the run, taken at 30 per
// second (numpy over the PNGs).
double beat_ripple(const hosttest::TempDir& dir, int from, int to, double beat_hz) {
  const double r = hosttest::row_ripple(dir / "f%04d.png", from, to, beat_hz);
  EXPECT_GE(r, 0);
  return r;
}

// Mains flicker at 30 fps with anti-flicker automatic, in a dim place lit by the lamps (0.45 of
// daylight: the exposure needs more than one period of the light): the detection prints the
// light's rate within its warm-up and two windows, the program line moves to banding-safe
// shutters, and for 50 Hz light the bands (beating at 10 Hz) fade below the stated level.
TEST(FlickerLoop, MainsFoundAndBandsGone) {
  struct Case {
    int hz;
    uint8_t key;  // the program line's frame-rate key after
  };
  const Case cases[] = {{50, 50}, {60, 30}};
  constexpr double LEVEL = 0.5;  // per cent of the row mean
  for (const Case& c : cases) {
    hosttest::TempDir dir;
    int frames = 0, found_at = -1;
    uint8_t key = 0;
    const std::string line = "-----------Anti flicker : " + std::to_string(c.hz) + "Hz.-----------";
    std::string log = run_image(
        [&] {
          scene("mains " + std::to_string(c.hz));
          scene("light 0.45");
          ASSERT_NO_FATAL_FAILURE(start_ae(1280, 720));
          ae_param p{};
          ASSERT_EQ(img_get_ae_param(&p), 0);
          p.option0 = 0;  // anti-flicker automatic
          ASSERT_EQ(img_set_ae_param(&p), 0);
          Frames f{dir};
          for (int k = 0; k < 160; ++k) {
            ASSERT_NO_FATAL_FAILURE(f.take(1));
            if (found_at < 0 && aaa_flicker_found()) found_at = f.n;
          }
          frames = f.n;
          key = ae_frame_key();
        },
        120 * sim::NS_PER_S, preview_stream);
    ASSERT_GE(found_at, 0) << c.hz << " Hz";
    EXPECT_NE(log.find(line), std::string::npos);
    EXPECT_LE(found_at, 10 + 41 + 20) << "warm-up, two windows and the exposure's first frames";
    EXPECT_EQ(key, c.key);
    if (c.hz != 50) continue;  // 120 Hz light at 30 fps beats at 0 Hz: no rolling bands to see
    const double before = beat_ripple(dir, found_at - 30, found_at, 10);
    const double after = beat_ripple(dir, frames - 40, frames, 10);
    std::printf(
        "%d Hz: found at frame %d, 10 Hz ripple before %.2f %%, after %.2f %% (level %.2f %%)\n",
        c.hz, found_at, before, after, LEVEL);
    EXPECT_LT(after, LEVEL);
    EXPECT_GT(before, 2 * LEVEL) << "the bands were there before";
  }
}

// Out of a well-lit tunnel (0.7 of daylight) lit by sodium-coloured lamps on 50 Hz mains into
// daylight, in live view with AE, AWB and anti-flicker automatic: in the tunnel the lamps are found, the bands fade and the grey
// card comes to neutral under the lamps' 2300 K; in the daylight (6500 K, no flicker) the card is
// neutral again and no bands come back. The pictures are kept for a person to look at.
TEST(FlickerLoop, SodiumTunnelIntoDaylight) {
  constexpr double LEVEL = 0.5;  // per cent of the row mean, as above
  hosttest::TempDir dir;
  int found_at = -1, tunnel_end = 0, frames = 0;
  const std::string log = run_image(
      [&] {
        scene("illuminant 2300");
        scene("mains 50");
        scene("light 0.7");
        ASSERT_NO_FATAL_FAILURE(start_ae(1280, 720));
        ae_param p{};
        ASSERT_EQ(img_get_ae_param(&p), 0);
        p.option0 = 0;  // anti-flicker automatic
        ASSERT_EQ(img_set_ae_param(&p), 0);
        const aaa_ctrl c{1, 1, 0, 1, 0, 0, 0, 0};
        ASSERT_EQ(img_set_aaa_ctrl(&c), 0);
        Frames f{dir};
        for (int k = 0; k < 150; ++k) {
          ASSERT_NO_FATAL_FAILURE(f.take(1));
          if (found_at < 0 && aaa_flicker_found()) found_at = f.n;
        }
        tunnel_end = f.n;
        scene("illuminant 6500");
        scene("mains off");
        scene("light 1");
        ASSERT_NO_FATAL_FAILURE(f.take(70));
        frames = f.n;
      },
      120 * sim::NS_PER_S, preview_stream);
  ASSERT_GE(found_at, 0);
  EXPECT_NE(log.find("-----------Anti flicker : 50Hz.-----------"), std::string::npos);
  const auto grey = sequence_avg(dir, GREY_PATCH);
  ASSERT_EQ(grey.size(), static_cast<size_t>(frames));
  const auto off = [](const std::array<double, 3>& yuv) {
    return std::max(std::fabs(yuv[1] - 128), std::fabs(yuv[2] - 128));
  };
  const double before = beat_ripple(dir, std::max(found_at - 30, 0), found_at, 10);
  const double tunnel = beat_ripple(dir, tunnel_end - 40, tunnel_end, 10);
  const double day = beat_ripple(dir, frames - 40, frames, 10);
  const auto& in = grey[tunnel_end - 1];
  const auto& out = grey[frames - 1];
  // Three pictures kept for a person: banded before the lamps were found, the tunnel, daylight.
  const std::string keep = hosttest::kept_folder("sodium_tunnel");
  std::printf("tunnel: found at %d, ripple %.2f %% before, %.2f %% after, card U %.1f V %.1f; "
              "daylight: ripple %.2f %%, card U %.1f V %.1f (pictures in %s)\n",
              found_at, before, tunnel, in[1], in[2], day, out[1], out[2],
              keep.c_str());
  const auto keep_frame = [&](int i, const char* name) {
    char src[32];
    std::snprintf(src, sizeof src, "f%04d.png", i);
    std::filesystem::copy_file(dir / src, keep + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  };
  keep_frame(std::max(found_at - 1, 0), "banded.png");
  keep_frame(tunnel_end - 1, "tunnel.png");
  keep_frame(frames - 1, "daylight.png");
  EXPECT_GT(before, 2 * LEVEL) << "the bands were there before";
  EXPECT_LT(tunnel, LEVEL);
  EXPECT_LT(day, LEVEL);
  EXPECT_LE(off(in), 3) << "the lamps' cast corrected";
  EXPECT_LE(off(out), 3) << "daylight neutral again";
}

// ---- white balance on the board ----

inline constexpr const char* WHITE_PATCH = "crop=iw/16:ih/10:iw*5/32:ih*9/20,";

// The scene's light changes colour (a black body of each temperature) while the preview runs with
// AE and AWB: after each change the grey card of the preview pictures (ffmpeg's signalstats)
// settles with U and V within 3 of 128 inside the stated bound, and the white patch stays
// unclipped and neutral. The run starts at 2850 K and steps mid-run through 10000 K, 4000 K and
// 6500 K, then from 6500 K straight back to 2850 K.
TEST(AwbLoop, GreyCardSettlesNeutralUnderEachLight) {
  const std::vector<std::pair<int, int>> steps = {
      {2850, 60}, {10000, 40}, {4000, 40}, {6500, 40}, {2850, 40}};
  // The white check runs every frame and the gains move 16/64 of the way to it (faster in the
  // start-up frames): after 24 frames (3/4)^24, a thousandth of the step, is left.
  constexpr int BOUND = 24;
  constexpr double TOLERANCE = 3;
  hosttest::TempDir dir;
  std::vector<int> at;
  run_image(
      [&] {
        scene("illuminant " + std::to_string(steps[0].first));
        ASSERT_NO_FATAL_FAILURE(start_ae(1280, 720));
        const aaa_ctrl c{1, 1, 0, 1, 0, 0, 0, 0};
        ASSERT_EQ(img_set_aaa_ctrl(&c), 0);
        Frames f{dir};
        for (size_t k = 0; k < steps.size(); ++k) {
          if (k) scene("illuminant " + std::to_string(steps[k].first));
          at.push_back(f.n);
          ASSERT_NO_FATAL_FAILURE(f.take(steps[k].second));
        }
        at.push_back(f.n);
      },
      120 * sim::NS_PER_S, preview_stream);
  const auto grey = sequence_avg(dir, GREY_PATCH);
  const auto white = sequence_avg(dir, WHITE_PATCH);
  ASSERT_EQ(grey.size(), static_cast<size_t>(at.back()));
  ASSERT_EQ(white.size(), grey.size());
  const auto off = [](const std::array<double, 3>& yuv) {
    return std::max(std::fabs(yuv[1] - 128), std::fabs(yuv[2] - 128));
  };
  for (size_t k = 0; k < steps.size(); ++k) {
    // The first frame from which the grey card stays within the tolerance.
    int settled = at[k + 1];
    for (int i = at[k + 1]; i-- > at[k];) {
      if (off(grey[i]) > TOLERANCE) break;
      settled = i;
    }
    const auto& g = grey[at[k + 1] - 1];
    const auto& w = white[at[k + 1] - 1];
    std::printf("%5d K: settled after %3d frames (bound %d); grey Y %.1f U %.1f V %.1f; white Y %.1f "
                "U %.1f V %.1f\n",
                steps[k].first, settled - at[k], BOUND, g[0], g[1], g[2], w[0], w[1], w[2]);
    EXPECT_LE(settled - at[k], BOUND) << steps[k].first << " K";
    EXPECT_LE(off(g), TOLERANCE) << steps[k].first << " K";
    EXPECT_LT(w[0], 235) << "the white patch is not clipped at " << steps[k].first << " K";
    EXPECT_LE(off(w), TOLERANCE) << steps[k].first << " K";
  }
}

}  // namespace
