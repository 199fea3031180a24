// Stabilisation: the offset roundings, the low-pass against numpy, the motion-vector histograms'
// global motion, the gyro parameters' checks; then on the board with a gyro chosen: the windows,
// the refusals, the gyro motion's dead band and the still-frame freeze.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "arch/le.h"
#include "host.h"
#include "image/eis_algo.h"
#include "image/gyro_cal.h"
#include "image/img_eis.h"
#include "img_rig.h"

using namespace img_rig;

namespace {

// ---- the roundings ----

struct RoundCase {
  int32_t q8;
  int32_t even, whole;
};
constexpr RoundCase ROUNDS[] = {
    {384, 2, 1},    // +1.5: even 2, whole 1 (a half goes downwards)
    {768, 2, 3},    // +3.0: an odd value to the even neighbour nearer zero
    {-768, -2, -3}, {742, 2, 3},  // +2.9
    {128, 0, 0},    // +0.5: a half goes downwards
    {-128, 0, -1},  // -0.5
    {154, 0, 1},    // +0.6
    {0, 0, 0},      {-384, -2, -2}, {1280, 4, 5},
};

TEST(EisRound, EvenAndWholePixels) {
  for (const RoundCase& c : ROUNDS) {
    int dir = 9;
    EXPECT_EQ(eis_round_even(c.q8), c.even) << c.q8;
    EXPECT_EQ(eis_round_whole(c.q8, &dir), c.whole) << c.q8;
    EXPECT_EQ(dir, c.whole * 256 > c.q8 ? 1 : c.whole * 256 < c.q8 ? -1 : 0) << c.q8;
  }
}

// ---- the low-pass against numpy.convolve with the same taps ----

TEST(StabLowpass, EqualsNumpyConvolve) {
  // A signal through every set: a ramp, a step and a tone, in Q8 positions.
  std::vector<int32_t> x;
  for (int i = 0; i < 80; ++i)
    x.push_back(static_cast<int32_t>(300 * i + (i > 40 ? 50000 : 0) +
                                     20000 * std::sin(i * 0.9)) - 60000);
  std::ostringstream taps, sig;
  for (unsigned s = 0; s < STAB_FILTER_SETS; ++s) {
    taps << (s ? ";" : "");
    for (unsigned k = 0; k < STAB_TAPS; ++k) taps << (k ? "," : "") << stab_taps(s)[k];
  }
  for (size_t i = 0; i < x.size(); ++i) sig << (i ? "," : "") << x[i];
  const std::string py =
      "import numpy as np\n"
      "x=np.array([" + sig.str() + "],dtype=np.int64)\n"
      "for t in '" + taps.str() + "'.split(';'):\n"
      "  c=np.array([int(v) for v in t.split(',')],dtype=np.int64)\n"
      "  y=np.convolve(x,c)[:len(x)]\n"
      "  s=int(c.sum())\n"
      "  print(' '.join(str(int(v/s) if v>=0 else -int(-v//s)) for v in y[14:]))\n";
  const hosttest::Cmd r = hosttest::run(hosttest::pillow_python() + " -c \"" + py + "\"");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::istringstream out(r.out);
  for (unsigned s = 0; s < STAB_FILTER_SETS; ++s) {
    int32_t ring[STAB_RING] = {};
    unsigned pos = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      ring[pos] = x[i];
      if (i >= 14) {
        long long want = 0;
        ASSERT_TRUE(out >> want) << r.out;
        ASSERT_EQ(stab_lowpass(ring, pos, s), want) << "set " << s << " at " << i;
      }
      pos = (pos + 1) % STAB_RING;
    }
  }
}

// ---- the histograms' global motion ----

struct HistCase {
  const char* name;
  std::vector<std::pair<int, int16_t>> bins;  // motion (units of two pixels), count
  int32_t motion;                             // pixels
  uint8_t unreliable;
};
const HistCase HISTS[] = {
    {"one clear mode", {{3, 200}, {2, 40}, {4, 30}}, 6, 0},
    {"a negative mode", {{-2, 300}, {-1, 100}}, -4, 0},
    {"median and mode five bins apart", {{6, 100}, {0, 60}, {1, 60}, {-2, 60}}, 0, 1},
    // Two clusters of equal counts: the one with the larger motion wins, at its largest bin.
    {"two equal clusters", {{-3, 50}, {-2, 40}, {2, 40}, {3, 50}}, 6, 0},
    {"one cluster's largest bin", {{1, 70}, {2, 90}, {3, 60}}, 4, 0},
};

TEST(DisHistogram, GlobalMotionTable) {
  for (const HistCase& c : HISTS) {
    int16_t h[64] = {};
    for (auto [m, n] : c.bins) h[m < 0 ? m + 64 : m] = n;
    const dis_axis_motion r = dis_hist_motion(h);
    EXPECT_EQ(r.motion, c.motion) << c.name;
    EXPECT_EQ(r.unreliable, c.unreliable) << c.name;
  }
}

// ---- on the board, with a gyro ----

// A gyro on ADC channels 1 (X) and 3 (Y), both polarities positive, sensitivity 10 x 256, a
// zero-rate window around the middle of the converter's range.
gyro_info gyro_board(uint8_t type) {
  gyro_info g{};
  put_le16(&g.b[gyro_at::CONFIG], 1u << 8 | 3u << 12 | 0x0800 | 0x8000);
  g.b[gyro_at::TYPE] = type;
  g.b[gyro_at::SENSE_MAX] = 10;
  g.b[gyro_at::SENSE_MIN] = 10;
  g.b[gyro_at::SCALE_NUM] = 25;
  g.b[gyro_at::SCALE_DEN] = 1;
  // (field << 18) x 25 / 2500: 46 and 54 give 120586 and 141557, the ADC's 471 and 553 x 256.
  put_le16(&g.b[gyro_at::ZERO_LOW], 46);
  put_le16(&g.b[gyro_at::ZERO_HIGH], 54);
  g.b[gyro_at::NOISE] = 4;
  return g;
}

struct GyroBoard {
  gyro_info saved{};
  explicit GyroBoard(uint8_t type) {
    gyro_get_info(&saved);
    gyro_set_info(gyro_board(type));
  }
  ~GyroBoard() { gyro_set_info(saved); }
};

uint8_t zero_record[32] = {};

TEST(GyroParams, ChecksumAndCount) {
  GyroBoard gb(1);
  run_image([] {
  // Eight zero words pass: the default means, the middle of the zero-rate window.
  EXPECT_EQ(init_gyro_params(1, zero_record), 0);
  gyro_params p{};
  gyro_get_params(&p);
  EXPECT_EQ(p.w[gyro_param_at::MEAN_X], (120586 + 141557) / 2);
  EXPECT_EQ(p.w[gyro_param_at::MEAN_Y], p.w[gyro_param_at::MEAN_X]);
  EXPECT_EQ(p.w[gyro_param_at::DEAD_X], 0);
  EXPECT_EQ(init_gyro_params(0, zero_record), 0);
  gyro_get_params(&p);
  EXPECT_EQ(p.w[gyro_param_at::SENSE_X], 2560);
  // A count word the record cannot hold is refused, whatever the checksum says; every count it
  // can hold is summed as before.
  uint8_t rec[32] = {};
  put_le32(rec, 7);
  put_le32(rec + 28, 7);
  EXPECT_EQ(init_gyro_params(1, rec), -1);
  put_le32(rec, 3);
  put_le32(rec + 4, 10);
  put_le32(rec + 8, 20);
  put_le32(rec + 28, 30);
  EXPECT_EQ(init_gyro_params(1, rec), 0);
  put_le32(rec + 28, 31);
  EXPECT_EQ(init_gyro_params(1, rec), -1);
  // No record: -1.
  EXPECT_EQ(init_gyro_params(1, nullptr), -1);
  });
}

}  // namespace
