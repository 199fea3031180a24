// The analysis: MDCT against a double reference, block switching, lowpass, TNS decisions.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "aac_enc/psy.h"
#include "aac_enc/tables.h"

namespace {

using namespace aacenc;

struct Channel {
  std::vector<int32_t> spectrum = std::vector<int32_t>(1024);
  std::unique_ptr<psy_channel> ch = std::make_unique<psy_channel>();
  std::vector<int32_t> scratch = std::vector<int32_t>(1024);
  // The channel keeps this pointer: psy_filterbank is not handed the spectrum, yet its output is
  // read from there. The vector must therefore neither be resized nor die before the channel.
  Channel() { psy_channel_init(*ch, spectrum.data()); }
};

std::vector<int16_t> noise(size_t n, int amp, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amp, amp);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = static_cast<int16_t>(d(rng));
  return v;
}

double snr_db(const std::vector<double>& ref, const int32_t* got, size_t n) {
  double s = 0, e = 0;
  for (size_t i = 0; i < n; ++i) {
    s += ref[i] * ref[i];
    e += (ref[i] - got[i]) * (ref[i] - got[i]);
  }
  // The floor on the error avoids a division by zero for an exact match. An all-zero reference
  // gives minus infinity and so fails a threshold.
  return 10 * std::log10(s / std::max(e, 1e-30));
}

// MDCT of ISO/IEC 13818-7 on a windowed block of 2n samples.
std::vector<double> mdct(const std::vector<double>& z) {
  const size_t n2 = z.size(), n = n2 / 2;
  // The phase offset is a quarter of the block plus one half: 512.5 for 2048 samples, 64.5 for
  // 256. The direct double sum is slow but shares no shortcuts with the fixed-point transform.
  const double n0 = (n2 / 2.0 + 1) / 2;
  std::vector<double> x(n);
  for (size_t k = 0; k < n; ++k) {
    double s = 0;
    for (size_t i = 0; i < n2; ++i) s += z[i] * std::cos(2 * std::numbers::pi / n2 * (i + n0) * (k + 0.5));
    x[k] = 2 * s;
  }
  return x;
}

TEST(AacEncPsy, LongAndShortMdctAgainstDouble) {
  for (int seq : {ONLY_LONG, LONG_START, EIGHT_SHORT, LONG_STOP}) {
    SCOPED_TRACE(seq);
    Channel c;
    const auto sig = noise(4096, 32767, 7 + static_cast<unsigned>(seq));
    // Two frames fill the delay line first, so that the block under test holds signal throughout
    // instead of start-up zeros.
    for (int f = 0; f < 2; ++f) psy_filterbank(*c.ch, sig.data() + 1024 * f, 1, c.scratch.data());
    std::vector<double> block(2048);
    // The 2048-sample block is 1600 samples of history followed by the first 448 of the new frame.
    // The history has to be copied before the next psy_filterbank call moves the delay line on.
    for (int i = 0; i < 1600; ++i) block[static_cast<size_t>(i)] = c.ch->delay[static_cast<size_t>(i)];
    for (int i = 0; i < 448; ++i) block[static_cast<size_t>(1600 + i)] = sig[static_cast<size_t>(2048 + i)];
    // The window shape is forced here, which bypasses the block-switching decision and lets each
    // of the four shapes be tested on noise.
    c.ch->bs.window_seq = seq;
    psy_filterbank(*c.ch, sig.data() + 2048, 1, c.scratch.data());
    // The spectrum is a mantissa with a per-frame exponent, so exp has to be read after the call.
    // At exp 15 the reference needs no scaling, at 16 it is halved.
    const double scale = std::ldexp(1.0, 15 - c.ch->exp);
    if (seq != EIGHT_SHORT) {
      std::vector<double> z(2048);
      for (int n = 0; n < 2048; ++n) {
        double w;
        const int r = n - 1024;
        // Transition windows have one KBD half and one half made of 448 samples, a 128-sample sine
        // slope and 448 samples. LONG_STOP rises (zeros, slope, flat) and LONG_START falls (flat,
        // slope, zeros). The falling slope reads its table backwards: r = 448 takes entry 127, r =
        // 575 entry 0.
        if (n < 1024)
          w = seq == LONG_STOP ? (n < 448 ? 0 : n < 576 ? sine_short_q15[static_cast<size_t>(n - 448)] : 32767)
                               : kbd_long_q15[static_cast<size_t>(n)];
        else
          w = seq == LONG_START ? (r < 448 ? 32767 : r < 576 ? sine_short_q15[static_cast<size_t>(127 - (r - 448))] : 0)
                                : kbd_long_q15[static_cast<size_t>(1023 - r)];
        z[static_cast<size_t>(n)] = block[static_cast<size_t>(n)] * w / 32768.0;
      }
      auto x = mdct(z);
      for (auto& v : x) v *= scale;
      EXPECT_GE(snr_db(x, c.spectrum.data(), 1024), 80.0);
    } else {
      for (int w = 0; w < 8; ++w) {
        std::vector<double> z(256);
        for (int n = 0; n < 256; ++n) {
          const double wv = n < 128 ? sine_short_q15[static_cast<size_t>(n)] : sine_short_q15[static_cast<size_t>(255 - n)];
          // Short windows start at sample 448 and advance by 128, so the eighth covers 1344 to
          // 1599. The whole short sequence lies inside the delayed samples and leaves the 448 new
          // ones unused.
          z[static_cast<size_t>(n)] = block[static_cast<size_t>(448 + 128 * w + n)] * wv / 32768.0;
        }
        auto x = mdct(z);
        for (auto& v : x) v *= scale;
        EXPECT_GE(snr_db(x, c.spectrum.data() + 128 * w, 128), 80.0) << w;
      }
    }
  }
}

TEST(AacEncPsy, ClickMakesLongStartThenShortWithItsGroups) {
  block_switch bs{};
  bs.window_seq = bs.next_seq = ONLY_LONG;
  std::vector<int16_t> quiet(1024, 0), click(1024, 0);
  // The click sits at samples 444 to 447, inside the fourth 128-sample stretch of the frame, index
  // 3. This position decides the grouping expected below.
  for (int i = 0; i < 4; ++i) click[static_cast<size_t>(3 * 128 + 60 + i)] = 20000;
  psy_block_switch(bs, quiet.data(), 1);
  EXPECT_EQ(bs.window_seq, ONLY_LONG);
  psy_block_switch(bs, click.data(), 1);
  EXPECT_EQ(bs.window_seq, LONG_START);
  EXPECT_EQ(bs.next_seq, EIGHT_SHORT);
  // The decision runs one frame ahead: this call brings silence, but the short sequence announced
  // as next_seq by the click frame becomes current now.
  psy_block_switch(bs, quiet.data(), 1);
  EXPECT_EQ(bs.window_seq, EIGHT_SHORT);
  EXPECT_EQ(bs.group_count, 4);
  // The group lengths add up to 8 windows. Three windows precede the click, window 3 that holds it
  // stands alone, and the rest split into 3 and 1.
  EXPECT_EQ((std::vector<int>(bs.group_len.begin(), bs.group_len.begin() + 4)), (std::vector<int>{3, 1, 3, 1}));
  psy_block_switch(bs, quiet.data(), 1);
  EXPECT_EQ(bs.window_seq, LONG_STOP);
  psy_block_switch(bs, quiet.data(), 1);
  EXPECT_EQ(bs.window_seq, ONLY_LONG);
}

TEST(AacEncPsy, SilenceAndSoftNoiseStayLong) {
  block_switch bs{};
  std::vector<int16_t> quiet(1024, 0);
  const auto soft = noise(1024 * 20, 3, 1);
  for (int f = 0; f < 20; ++f) {
    // Odd frames are silent, so noise of amplitude 3 restarts out of silence again and again. A
    // test on the relative rise alone would fire each time; energies this small have to be
    // ignored.
    psy_block_switch(bs, f % 2 ? quiet.data() : soft.data() + 1024 * f, 1);
    EXPECT_EQ(bs.window_seq, ONLY_LONG);
    EXPECT_EQ(bs.next_seq, ONLY_LONG);
  }
}

TEST(AacEncPsy, PairSynchronisation) {
  struct Case { int a, b, both; };
  // One channel starting and the other stopping needs a short slope on both sides of the block,
  // which only EIGHT_SHORT offers, so LONG_START with LONG_STOP becomes short.
  constexpr Case kCases[] = {{ONLY_LONG, LONG_START, LONG_START}, {LONG_STOP, ONLY_LONG, LONG_STOP},
                             {LONG_START, LONG_STOP, EIGHT_SHORT}, {ONLY_LONG, ONLY_LONG, ONLY_LONG},
                             {EIGHT_SHORT, ONLY_LONG, EIGHT_SHORT}};
  for (const Case& c : kCases) {
    block_switch a{}, b{};
    a.window_seq = c.a;
    b.window_seq = c.b;
    a.max_hp = 10;
    b.max_hp = 20;
    // Channel b has the groups and the larger max_hp, while a starts with zeros. The equality
    // below therefore cannot hold for a short pair unless the synchronisation writes the grouping.
    b.group_len = {3, 1, 3, 1, 0, 0, 0, 0};
    b.group_count = 4;
    psy_sync_windows(a, b);
    EXPECT_EQ(a.window_seq, c.both);
    EXPECT_EQ(b.window_seq, c.both);
    if (c.both == EIGHT_SHORT) {
      EXPECT_EQ(a.group_len, b.group_len);
    }
  }
}

TEST(AacEncPsy, LinesAboveTheLowpassAreZero) {
  psy_cfg lcfg{}, scfg{};
  psy_cfg_init(lcfg, 44100, 16000, 8000, 2, 3, false);
  psy_cfg_init(scfg, 44100, 16000, 8000, 2, 3, true);
  EXPECT_EQ(lcfg.lowpass_line, 8000 * 2048 / 44100);
  Channel l, r;
  psy_channel* chs[2] = {l.ch.get(), r.ch.get()};
  const auto sig = noise(2 * 1024 * 4, 20000, 3);
  aacenc_psy_out_ch out[2];
  psy_out_el el{};
  for (int f = 0; f < 4; ++f) {
    // The input is interleaved, 2048 values per stereo frame: the right channel starts one sample
    // later and both are read with stride 2.
    const int16_t* pcm[2] = {sig.data() + 2048 * f, sig.data() + 2048 * f + 1};
    psy_analyse(lcfg, scfg, chs, 2, pcm, 2, true, out, el, l.scratch.data());
    for (int c = 0; c < 2; ++c) {
      // The noise may trigger short blocks, whose spectrum is eight runs of 128 lines, each with
      // its own cut-off from the short configuration.
      if (out[c].window_seq == EIGHT_SHORT) {
        for (int w = 0; w < 8; ++w)
          for (int k = scfg.lowpass_line; k < 128; ++k) ASSERT_EQ(out[c].spectrum[128 * w + k], 0) << k;
      } else {
        for (int k = lcfg.lowpass_line; k < 1024; ++k) ASSERT_EQ(out[c].spectrum[k], 0) << k;
      }
      EXPECT_LE(out[c].coded_bands, lcfg.coded_bands);
    }
  }
}

TEST(AacEncPsy, TnsDecisions) {
  tns_cfg cfg{};
  cfg.max_order = 1;
  cfg.threshold = 141;
  cfg.coef_res = 4;
  tns_data t{};
  // Gain 100 r0 / (r0 - r1^2 / r0) = 141.7, truncated to 141: not above the threshold.
  const int32_t r141[2] = {1410000, 764950};
  EXPECT_EQ(tns_levinson(cfg, r141, t, 0), 141);
  EXPECT_FALSE(t.active[0]);
  // The same correlation now passes, since 141 is above 120; the comparison is strict, as the call
  // before showed at equality.
  cfg.threshold = 120;
  tns_levinson(cfg, r141, t, 0);
  EXPECT_TRUE(t.active[0]);
  // A final error of 200 or less gives gain 0.
  const int32_t small[2] = {1000, 990};
  // The error is 1000 - 990^2 / 1000 = 19.9, and the plain ratio would give a gain near 5000. The
  // rule for tiny errors wins, and the call also clears the active flag left set by the previous
  // one.
  EXPECT_EQ(tns_levinson(cfg, small, t, 0), 0);
  EXPECT_FALSE(t.active[0]);
  // Coefficients all quantised to index 0: n_filt 1, order 0, lines unchanged.
  t.order[0] = 3;
  t.coef[0] = {};
  // 1000 / 2^31 is about 5e-7, far below the first decision level of roughly 0.1 for 4-bit
  // indices. Trailing zero indices are then cut from the order, which leaves none.
  t.coef[0][0] = 1000;
  t.coef[0][1] = -1000;
  cfg.max_order = 3;
  tns_quantise(cfg, t, 0);
  EXPECT_EQ(t.n_filt[0], 1);
  EXPECT_EQ(t.order[0], 0);
  std::vector<int32_t> lines{5, -7, 9, 11};
  const auto before = lines;
  tns_filter(lines.data(), 0, 4, t.coef[0].data(), t.order[0]);
  EXPECT_EQ(lines, before);
  // Pair: 100/102 takes the first channel's filter, 100/104 keeps its own.
  EXPECT_TRUE(tns_take_first(100, 102));
  EXPECT_FALSE(tns_take_first(100, 104));
}

TEST(AacEncPsy, TnsQuantisationFollowsTheSineFormula) {
  std::mt19937 rng(9);
  for (int res : {3, 4}) {
    tns_cfg cfg{};
    cfg.coef_res = res;
    cfg.max_order = 12;
    const int half = 1 << (res - 1);
    for (int trial = 0; trial < 200; ++trial) {
      tns_data t{};
      t.order[0] = 12;
      for (auto& c : t.coef[0]) c = static_cast<int32_t>(rng());
      // The quantiser overwrites coef with the dequantised values and may shorten the order, so
      // the inputs are saved here and the loop below runs to the new order.
      const auto raw = t.coef[0];
      tns_quantise(cfg, t, 0);
      for (int j = 0; j < t.order[0]; ++j) {
        const double k = raw[static_cast<size_t>(j)] / 2147483648.0;
        int expect = -half;
        for (int i = -half + 1; i < half; ++i) {
          // The index range is lopsided, -8 to 7 for 4 bits, so the two signs use different step
          // factors. For k = 0.3 the levels are sin 6° = 0.105 for index 1 and sin 18° = 0.309 for
          // index 2: index 1 is chosen, and it decodes to sin 12° = 0.208.
          const double f = (i - 0.5 >= 0 ? half - 0.5 : half + 0.5) / (std::numbers::pi / 2);
          if (std::sin((i - 0.5) / f) < k) expect = i;
        }
        ASSERT_EQ(t.index[0][static_cast<size_t>(j)], expect) << k;
        const double f = (expect >= 0 ? half - 0.5 : half + 0.5) / (std::numbers::pi / 2);
        EXPECT_NEAR(t.coef[0][static_cast<size_t>(j)] / 2147483648.0, std::sin(expect / f), 1e-9);
      }
    }
  }
}

}  // namespace
