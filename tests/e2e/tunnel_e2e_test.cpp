// The car recorder drives through a tunnel, end to end: the run command records while the scene's
// light falls to 1/50 and comes back, the tunnel lit by sodium-coloured lamps on 50 Hz mains. The
// live view on the panel, captured ten times a second, is judged by ffmpeg's signalstats and
// ImageMagick; the recorded movie by ffprobe and ffmpeg; the sensor's frame period and the
// recorder's slow-shutter word by the commands the DSP reads (its trace). The pictures are kept
// beside the test's output for a person to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../image/ae_bound.h"
#include "host.h"
#include "judge.h"

namespace {

using hosttest::run;

struct Yuv {
  double t, y, u, v;
};

// Y, U, V averages of the crop `area` of every picture of `input` (a movie or a numbered PNG
// sequence), with each picture's presentation time.
std::vector<Yuv> picture_stats(const std::string& input, const std::string& area) {
  const hosttest::Cmd r = run("ffmpeg -v error -i " + input + " -vf '" + area +
                              "signalstats,metadata=print:file=-' -f null - 2>&1");
  EXPECT_EQ(r.rc, 0) << r.out;
  std::vector<Yuv> out;
  std::istringstream in(r.out);
  Yuv cur{};
  for (std::string line; std::getline(in, line);) {
    const auto num = [&](const char* key) {
      const size_t at = line.find(key);
      return at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + std::strlen(key));
    };
    if (line.find("pts_time:") != std::string::npos) cur.t = num("pts_time:");
    if (line.find("YAVG=") != std::string::npos) cur.y = num("YAVG=");
    if (line.find("UAVG=") != std::string::npos) cur.u = num("UAVG=");
    if (line.find("VAVG=") != std::string::npos) {
      cur.v = num("VAVG=");
      out.push_back(cur);
    }
  }
  return out;
}

// ImageMagick's mean grey (0..255) of the grey patch's middle (x from 25/32 of the width, y from
// 9/20 of the height, 1/16 of the width by 1/10 of the height).
double im_grey_patch(const std::string& png) {
  const hosttest::Cmd size = run("identify -format '%w %h' " + png);
  int w = 0, h = 0;
  if (std::sscanf(size.out.c_str(), "%d %d", &w, &h) != 2) return -1;
  const std::string geometry = std::to_string(w / 16) + "x" + std::to_string(h / 10) + "+" +
                               std::to_string(w * 25 / 32) + "+" + std::to_string(h * 9 / 20);
  const hosttest::Cmd r = run("convert " + png + " -crop " + geometry +
                              " -colorspace Gray -format '%[fx:255*mean]' info:");
  EXPECT_EQ(r.rc, 0) << r.out;
  return std::atof(r.out.c_str());
}

// The first frame from `from` on from which every frame before `to` stays within the band of the
// final value (above black, 16); the final value is the median of the last five frames (a picture
// the panel missed while the recording started does not move it).
struct Settle {
  int frame;
  double final;
};
Settle settle_of(const std::vector<Yuv>& s, size_t from, size_t to, double band) {
  std::vector<double> last;
  for (size_t i = to - 5; i < to; ++i) last.push_back(s[i].y);
  std::sort(last.begin(), last.end());
  const double f = last[2];
  int at = static_cast<int>(to - from);
  for (size_t i = to; i-- > from;) {
    if (std::fabs(s[i].y - f) > (f - 16) * band + 1) break;
    at = static_cast<int>(i - from);
  }
  return {at, f};
}

// The DSP's frames as its trace of commands shows them: the time (ms) and frame number of each
// command, so that the frame period between two commands is their time over their frames.
struct TraceLine {
  double ms;
  long frame;
  std::string text;
};
std::vector<TraceLine> dsp_trace(const std::string& file) {
  std::vector<TraceLine> out;
  const std::vector<uint8_t> raw = hosttest::read_file(file);
  std::istringstream in(std::string(raw.begin(), raw.end()));
  for (std::string line; std::getline(in, line);) {
    TraceLine t{};
    char f = 0;
    std::istringstream l(line);
    if (l >> t.ms >> f >> t.frame && f == 'f') {
      t.text = line;
      out.push_back(t);
    }
  }
  return out;
}

// The DSP's frame period (ms) between the board times `from` and `to` (s): the longest span of
// frames the trace covers there, over its time.
double frame_period_ms(const std::vector<TraceLine>& t, double from, double to) {
  const TraceLine* first = nullptr;
  const TraceLine* last = nullptr;
  for (const TraceLine& l : t) {
    if (l.ms < from * 1000 || l.ms > to * 1000) continue;
    if (!first) first = &l;
    last = &l;
  }
  if (!first || last->frame == first->frame) return -1;
  return (last->ms - first->ms) / static_cast<double>(last->frame - first->frame);
}

// The number printed after `key` in the run's output (-1 when it is not there).
double printed(const std::string& out, const std::string& key) {
  const size_t at = out.find(key);
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + key.size());
}

}  // namespace

// Through the tunnel while recording, as the run command plays the shipped scenario
// (scenarios/tunnel.scn) at the default resolution: daylight, then 1/50 of the light (ramped over
// 400 ms) under 2300 K lamps flickering at 100 Hz, then 6500 K daylight again. The recorded
// movie's grey patch comes back within the speed profile's bound in both directions, readable
// inside and as bright as before after it; the movie decodes without a word and lasts the time recorded. Leaving the
// tunnel the picture saturates, so the metered luma stays at about twice the target until the
// exposure has come most of the way down (the bound's `clip`).
// The car records 720 x 480 at 30 frames a second from the 1080-line read-out at 30; in the tunnel
// the exposure index falls below the night threshold, the night scene takes the recording's
// slow-shutter rate (15) and restarts the flicker detection, which finds the lamps' 50 Hz; the
// 50 Hz line's longest shutter, 1/25 s (four periods of their light), needs more than a 1/30 s
// frame, so the sensor slows to 1/15 s, the recorder told to repeat each
// picture.
TEST(TunnelEndToEnd, LiveViewExposesThroughTheTunnelWhileRecording) {
  hosttest::TempDir dir;
  const std::string keep = hosttest::kept_folder("tunnel_e2e");
  constexpr double ENTER_S = 14, LEAVE_S = 29, STOP_S = 42;  // the scenario's times
  // The scenario behind the car's supply, in from 0 s, as scripts/run.sh plays it; the panel's
  // pictures land in the current directory, kept for a person to look at.
  const std::vector<uint8_t> shipped =
      hosttest::read_file(std::string(CARDV_SCENARIOS) + "/tunnel.scn");
  ASSERT_FALSE(shipped.empty());
  const std::string supply = "0s usb-cable in\n";
  std::vector<uint8_t> scn(supply.begin(), supply.end());
  scn.insert(scn.end(), shipped.begin(), shipped.end());
  const std::string file = dir / "run.scn";
  hosttest::write_file(file, scn);
  const std::string trace = dir / "dsp.txt";
  hosttest::new_chip(dir / "nand.img");
  const hosttest::Cmd r =
      run("cd " + keep + " && " + CARDV_BINARY + " --until 44s --scenario " + file + " --nand " +
          (dir / "nand.img") + " --card " + (dir / "card.img") + ",size=256M --rtc " +
          (dir / "rtc") + " --console none --dsp-production small --dsp-trace " + trace + " 2>&1");
  ASSERT_EQ(r.rc, 0) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
  ASSERT_NE(r.out.find("rec_car: record"), std::string::npos);
  // The slow shutter announced its divider to the recorder's pipes at the sensor's start.
  EXPECT_NE(r.out.find("Enering img_init_slowshutter"), std::string::npos);
  EXPECT_EQ(r.out.find("is not active"), std::string::npos);
  // The read-out starts at the recording's 30: neither a rate its mode lacks nor a change back.
  EXPECT_EQ(r.out.find("This frame rate not supported"), std::string::npos);
  EXPECT_EQ(r.out.find("FR:60 to 30"), std::string::npos);

  // The sensor's frame period, as the DSP's frames follow it: 1/30 s in daylight, 1/15 s deep in
  // the tunnel, 1/30 s again once out; the recorder told to repeat each picture twice while it
  // records (its up-sampling command reaches the DSP).
  const std::vector<TraceLine> t = dsp_trace(trace);
  const double day_ms = frame_period_ms(t, 7, ENTER_S);
  const double tunnel_ms = frame_period_ms(t, 20, LEAVE_S);
  const double after_ms = frame_period_ms(t, 34, STOP_S);
  std::printf("frame period: %.1f ms in daylight, %.1f ms in the tunnel, %.1f ms after\n", day_ms,
              tunnel_ms, after_ms);
  EXPECT_NEAR(day_ms, 1000.0 / 30, 0.5);
  EXPECT_NEAR(tunnel_ms, 1000.0 / 15, 0.5);
  EXPECT_NEAR(after_ms, 1000.0 / 30, 0.5);
  const auto upsampling = [&](int rate) {
    for (const TraceLine& l : t)
      if (l.ms > ENTER_S * 1000 && l.ms < LEAVE_S * 1000 &&
          l.text.find("set_slow_shutter_upsampling_rate slow_shutter_upsampling_rate=" +
                      std::to_string(rate)) != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(upsampling(2)) << "the recorder's slow-shutter word while recording in the tunnel";
  // The board time (s) the encoding started at: its first encode command.
  double start_s = -1;
  for (const TraceLine& l : t)
    if (l.text.find(" h264_encode channel=") != std::string::npos) {
      start_s = l.ms / 1000;
      break;
    }
  ASSERT_GT(start_s, 0);
  EXPECT_LT(start_s, ENTER_S) << "recording before the tunnel";

  // The night scene restarts the flicker detection in the tunnel, still at 30 frames a second:
  // the lamps are found to be on 50 Hz mains and the exposure tables rebuilt for them.
  const size_t in_at = r.out.find("s: scene light 0.02"), out_at = r.out.find("s: scene light 1 ");
  ASSERT_NE(in_at, std::string::npos);
  ASSERT_NE(out_at, std::string::npos);
  const std::string inside = r.out.substr(in_at, out_at - in_at);
  EXPECT_NE(inside.find("-----------Anti flicker : 50Hz.-----------"), std::string::npos);
  EXPECT_EQ(inside.find("-----------Anti flicker : 60Hz.-----------"), std::string::npos);
  EXPECT_NE(inside.find("-----------Flicker rate : 50Hz.-----------"), std::string::npos);

  // The movie: one, decoded whole without a word, as long as the recorder says it recorded, and
  // recording from before the tunnel until REC stopped it.
  const std::string part = hosttest::card_volume(dir / "card.img", dir / "part.img");
  ASSERT_FALSE(part.empty());
  const hosttest::Cmd ls = run("mdir -b -i " + part + " ::/DCIM/100MEDIA");
  const size_t mp4 = ls.out.find(".MP4");
  ASSERT_NE(mp4, std::string::npos) << ls.out;
  const size_t slash = ls.out.rfind('/', mp4);
  const std::string name = ls.out.substr(slash + 1, mp4 + 4 - slash - 1);
  const std::string movie = keep + "/" + name;
  ASSERT_EQ(run("mcopy -o -n -i " + part + " ::/DCIM/100MEDIA/" + name + " " + movie).rc, 0);
  EXPECT_EQ(run("ffmpeg -v error -i " + movie + " -f null - 2>&1").out, "")
      << "decoded whole without a word";
  const double duration = std::atof(
      run("ffprobe -v error -show_entries format=duration -of csv=p=0 " + movie).out.c_str());
  const double recorded_s = printed(r.out, "duration=") / 1000;
  std::printf("movie %s: %.3f s, recording from %.3f s for %.3f s\n", name.c_str(), duration,
              start_s, recorded_s);
  EXPECT_NEAR(duration, recorded_s, 0.05) << "the time recorded";
  EXPECT_NEAR(start_s + duration, STOP_S, 0.5) << "and until REC stopped it";

  // The grey patch of the movie's pictures (x from 3/4 to 7/8 of the width, y from 2/5 to 3/5),
  // each at the board time it was taken.
  const std::vector<Yuv> s = picture_stats(movie, "crop=iw/16:ih/10:iw*25/32:ih*9/20,");
  const auto first_at = [&](double board_s) {
    size_t i = 0;
    while (i < s.size() && start_s + s[i].t < board_s) ++i;
    return i;
  };
  // Pictures slowed in the tunnel are recorded twice, and the movie's times of the last ones run
  // a few frames ahead of the moments they were taken: the tunnel ends for the judges 0.2 s early.
  constexpr double EARLY_S = 0.2;
  const size_t enter = first_at(ENTER_S), leave = first_at(LEAVE_S - EARLY_S);
  ASSERT_GE(enter, 5u) << "daylight pictures before the tunnel";
  ASSERT_LT(leave + 5, s.size());
  const int steps = static_cast<int>(std::lround(128 * std::log2(50.0)));
  // The AE holds any luma inside its wide band about the target, so settled pictures lie anywhere
  // across the band: twice its half-width about the final value.
  const double band = 2 * ae_bound::WIDE;
  constexpr double CLIP = 2;  // the saturated picture meters at about twice the target
  // Going in, the night scene's new AE parameters restart the flicker detection, which holds the
  // exposure while it runs: at most ten seconds of frames on top of the speed profile's bound.
  constexpr int DETECTION_HOLD = 10 * 30;
  const int bound_in = ae_bound::bound_of(steps, 12) + DETECTION_HOLD;
  const int bound_out = ae_bound::bound_of(-steps, 12, CLIP);
  const Settle day = settle_of(s, 0, enter, band);
  const Settle dark = settle_of(s, enter, leave, band);
  const Settle out = settle_of(s, leave, s.size(), band);
  std::printf(
      "tunnel: daylight luma %.1f; in %d frames to %.1f; out %d frames to %.1f (bounds %d, %d)\n",
      day.final, dark.frame, dark.final, out.frame, out.final, bound_in, bound_out);
  double darkest = 255;
  for (size_t i = first_at(ENTER_S + 0.4); i < first_at(ENTER_S + 0.6); ++i)
    darkest = std::min(darkest, s[i].y);
  EXPECT_LT(darkest - 16, (day.final - 16) / 2) << "the tunnel was dark at first";
  EXPECT_LE(dark.frame, bound_in);
  EXPECT_LE(out.frame, bound_out);
  // Inside, under the lamps' 50 Hz, the banding-safe line ends at 1/25 s (four periods of their
  // light) and 18 dB, though the slowed frame lasts 1/15 s: from the daylight exposure that is
  // about an EV short of the tunnel's 1/50, and the AE lowers its target in the dark, so the patch
  // settles up to two fifths darker than in daylight (a readable picture without bands, rather
  // than a brighter banded one).
  constexpr double DARKER_INSIDE = 0.4;
  EXPECT_NEAR(dark.final - 16, day.final - 16, (day.final - 16) * DARKER_INSIDE)
      << "readable inside";
  EXPECT_NEAR(out.final - 16, day.final - 16, (day.final - 16) * 0.15);

  // ImageMagick on the panel's pictures a person would look at: before, inside and after.
  const double lb = im_grey_patch(keep + "/tunnel-before.png"),
               li = im_grey_patch(keep + "/tunnel-in.png"),
               la = im_grey_patch(keep + "/tunnel-after.png");
  std::printf("grey patch by ImageMagick: before %.1f, in %.1f, after %.1f\n", lb, li, la);
  EXPECT_NEAR(li, lb, lb * DARKER_INSIDE);
  EXPECT_NEAR(la, lb, lb * 0.2);

  // The movie's own pictures, settled in the tunnel (its last five seconds) and in daylight after
  // it (the last four before REC stopped the recording): the sodium lamps' cast corrected on the
  // grey patch in both, and no bands of their 100 Hz light. In the tunnel the pictures last 1/15 s
  // (each recorded twice), so the bands would beat at 5 Hz; in daylight at 10 Hz. The level lies
  // under the 0.4 % that 1/15 s, not a whole number of the light's periods, leaves.
  constexpr int IN_PICTURES = 144, AFTER_PICTURES = 114;  // 4.8 s and 3.8 s at 30 a second
  // Counted in pictures (the movie's are 1001/30000 s apart), so that each window holds its count.
  const auto picture_at = [&](double board_s) {
    return static_cast<long>(std::lround((board_s - start_s) * 30000 / 1001));
  };
  const long in_from = picture_at(LEAVE_S - 5), after_from = picture_at(STOP_S - 4.2);
  char select[160];
  std::snprintf(select, sizeof select,
                "select='between(n,%ld,%ld)+between(n,%ld,%ld)',setpts=N/30/TB", in_from,
                in_from + IN_PICTURES - 1, after_from, after_from + AFTER_PICTURES - 1);
  ASSERT_EQ(run("ffmpeg -v error -i " + movie + " -vf \"" + select + "\" -vsync 0 " + keep +
                "/m%04d.png 2>&1")
                .out,
            "");
  const std::vector<Yuv> m =
      picture_stats(keep + "/m%04d.png", "crop=iw/16:ih/10:iw*25/32:ih*9/20,");
  ASSERT_GE(m.size(), static_cast<size_t>(IN_PICTURES + AFTER_PICTURES));
  const auto mean_of = [&](size_t a, size_t b, double Yuv::*c) {
    double v = 0;
    for (size_t i = a; i < b; ++i) v += m[i].*c / static_cast<double>(b - a);
    return v;
  };
  const double u_in = mean_of(0, IN_PICTURES, &Yuv::u), v_in = mean_of(0, IN_PICTURES, &Yuv::v);
  const double u_after = mean_of(IN_PICTURES, m.size(), &Yuv::u),
               v_after = mean_of(IN_PICTURES, m.size(), &Yuv::v);
  constexpr double LEVEL = 0.2;  // per cent of the row mean
  const double bands_in = hosttest::row_ripple(keep + "/m%04d.png", 1, IN_PICTURES + 1, 5);
  const double bands_after = hosttest::row_ripple(keep + "/m%04d.png", IN_PICTURES + 1,
                                                  static_cast<int>(m.size()) + 1, 10);
  std::printf(
      "movie: grey patch U %.1f V %.1f in the tunnel, U %.1f V %.1f after; ripple %.2f %% "
      "and %.2f %% (level %.2f %%)\n",
      u_in, v_in, u_after, v_after, bands_in, bands_after, LEVEL);
  EXPECT_NEAR(u_in, 128, 3) << "the lamps' cast corrected";
  EXPECT_NEAR(v_in, 128, 3);
  EXPECT_NEAR(u_after, 128, 3);
  EXPECT_NEAR(v_after, 128, 3);
  EXPECT_GE(bands_in, 0);
  EXPECT_GE(bands_after, 0);
  EXPECT_LT(bands_in, LEVEL);
  EXPECT_LT(bands_after, LEVEL);
}
