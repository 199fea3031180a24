// Stereo pre-processing: set-up factors, pass-through cases and the attenuation's walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "aac_enc/stereo_prepro.h"

namespace {

using namespace aacenc;

TEST(AacEncStereoPrepro, ImpactFactorKeepsItsWrap) {
  struct Case { int rate, bitrate, impact; };
  constexpr Case kCases[] = {{48000, 32000, 6}, {44100, 32000, 80}, {32000, 32000, 22}};
  for (const Case& c : kCases) {
    aacenc_stereo_prepro sp{};
    aacenc_stereo_prepro_init(sp, c.bitrate, c.rate, 15000, 40, 49, false);
    EXPECT_EQ(sp.impact, c.impact) << c.rate;
    EXPECT_EQ(sp.enable, 1);
    EXPECT_EQ(sp.smoothed_pe, 7000);
  }
}

std::vector<int16_t> random_pairs(int n, bool identical) {
  std::mt19937 rng(107);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<int16_t> v(2 * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    v[2 * static_cast<size_t>(i)] = static_cast<int16_t>(d(rng));
    v[2 * static_cast<size_t>(i) + 1] = identical ? v[2 * static_cast<size_t>(i)] : static_cast<int16_t>(d(rng));
  }
  return v;
}

TEST(AacEncStereoPrepro, UnityGainAndIdenticalChannelsPassUnchanged) {
  aacenc_stereo_prepro sp{};
  aacenc_stereo_prepro_init(sp, 64000, 48000, 15000, 40, 49, false);
  sp.applied = 0;
  sp.smoothed_balance = 1000;  // the balance window forces the target to 0
  auto pcm = random_pairs(1024, false);
  const auto before = pcm;
  aacenc_stereo_prepro_apply(sp, pcm.data(), 1024);
  EXPECT_EQ(sp.gain, 0x7FFFFFFF);
  EXPECT_EQ(pcm, before);

  aacenc_stereo_prepro fixed{};
  aacenc_stereo_prepro_init(fixed, 64000, 48000, 15000, 40, 49, false);
  fixed.fixed = 900;
  auto same = random_pairs(1024, true);
  const auto same_before = same;
  aacenc_stereo_prepro_apply(fixed, same.data(), 1024);
  EXPECT_LT(fixed.gain, 0x7FFFFFFF);
  EXPECT_EQ(same, same_before);
}

// Narrowing keeps each channel's power: independent channels grow coherent at their own levels,
// and a source panned between correlated channels stays where it is (the image of a fully
// correlated pair cannot narrow without moving the source).
TEST(AacEncStereoPrepro, NarrowedChannelsKeepTheirLevels) {
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0, 3000);
  for (const bool panned : {false, true}) {
    aacenc_stereo_prepro sp{};
    aacenc_stereo_prepro_init(sp, 32000, 24000, 9000, 40, 49, false);
    sp.fixed = 1200;  // 12 dB off the side signal
    for (int frame = 0; frame < 3; ++frame) {
      std::vector<int16_t> pcm(2048);
      for (size_t i = 0; i < 1024; ++i) {
        const double l = g(rng);
        pcm[2 * i] = static_cast<int16_t>(std::lround(l));
        pcm[2 * i + 1] = static_cast<int16_t>(std::lround(panned ? l / 2 : g(rng)));
      }
      const auto before = pcm;
      aacenc_stereo_prepro_apply(sp, pcm.data(), 1024);
      if (frame < 2) continue;  // the gains ramp from the last frame's, found on other noise
      double e[2][2] = {}, lr = 0;
      int moved = 0;
      for (size_t i = 0; i < 2048; ++i) {
        e[0][i & 1] += double(before[i]) * before[i];
        e[1][i & 1] += double(pcm[i]) * pcm[i];
        moved = std::max(moved, std::abs(pcm[i] - before[i]));
      }
      for (size_t i = 0; i < 1024; ++i) lr += double(pcm[2 * i]) * pcm[2 * i + 1];
      for (int c = 0; c < 2; ++c) EXPECT_NEAR(10 * std::log10(e[1][c] / e[0][c]), 0.0, 0.25) << panned << " " << c;
      if (panned) {
        EXPECT_LE(moved, 2);
      } else {
        EXPECT_GT(lr / std::sqrt(e[1][0] * e[1][1]), 0.8);  // from about 0
      }
    }
  }
}

// A state whose target is 60 x impact = 600 hundredths of a dB.
aacenc_stereo_prepro target_600(int applied) {
  aacenc_stereo_prepro sp{};
  aacenc_stereo_prepro_init(sp, 64000, 48000, 15000, 40, 49, false);
  sp.energy_l = sp.energy_r = sp.hp_l = sp.hp_r = sp.avg_energy = 1 << 20;
  sp.pe_factor = 100;
  sp.smoothed_pe = 1000;
  sp.impact = 10;
  sp.level_limit = 1000000;
  sp.applied = applied;
  return sp;
}

TEST(AacEncStereoPrepro, TargetWithin99HoldsTheAttenuation) {
  auto pcm = random_pairs(16, false);
  for (int applied : {650, 540, 699}) {
    aacenc_stereo_prepro sp = target_600(applied);
    aacenc_stereo_prepro_apply(sp, pcm.data(), 16);
    EXPECT_EQ(sp.applied, applied);
  }
  aacenc_stereo_prepro sp = target_600(900);
  aacenc_stereo_prepro_apply(sp, pcm.data(), 16);
  EXPECT_LT(sp.applied, 900);
  EXPECT_GE(sp.applied, 600);
}

TEST(AacEncStereoPrepro, ZeroTargetIsReachedByDownwardSteps) {
  // A smoothed balance above 15 gives the target 0.
  aacenc_stereo_prepro sp = target_600(1000);
  sp.hp_l = 1 << 4;
  sp.hp_r = 1 << 28;
  sp.smoothed_balance = 100;
  auto pcm = random_pairs(16, false);
  int prev = sp.applied;
  for (int frame = 0; frame < 1000 && prev > 0; ++frame) {
    aacenc_stereo_prepro_apply(sp, pcm.data(), 16);
    EXPECT_GT(sp.smoothed_balance, 15);
    EXPECT_LE(sp.applied, prev);
    EXPECT_GE(sp.applied, prev - std::min(500 * sp.dec_factor / 100, 8 * prev / 10));
    prev = sp.applied;
  }
  // The integer step shrinks with the attenuation: it ends within a few hundredths of 0.
  EXPECT_LE(prev, 5);

  // A stereo measure above 30 (unattenuated, one channel far louder) does the same.
  aacenc_stereo_prepro wide = target_600(2);
  wide.gain = 0x7FFFFFFF;
  wide.energy_l = 1 << 28;
  wide.energy_r = 1 << 6;
  wide.hp_l = 0;
  aacenc_stereo_prepro_apply(wide, pcm.data(), 16);
  EXPECT_GT(wide.last_stereo, 30);
  EXPECT_LT(wide.applied, 2);
}

}  // namespace
