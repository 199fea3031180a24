// The analysis set-up tables against a double evaluation of their formulas at every rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "aac_enc/psy.h"
#include "audio/aac_tables.h"

namespace {

using namespace aacenc;

// The Bark values are integer formulas (divisions toward zero); what the tables add to them -
// powers of two, thresholds in quiet, minimum SNRs - is evaluated in doubles.
long long atan_k(long long x) { return x < 1000 ? 1000 * x / (1000 + x * x / 3560) : 1571 - 1000 * x / (x * x / 1000 + 281); }
// Works in hundredths of a Bark after cutting f to whole Hz. For 1000 Hz, a = atan_k(133) = 132
// and b = atan_k(760) = 654, so the result is (121968 + 17396400) / 20000 = 875, or 8.75 Bark.
double bark(double f) {
  const long long fi = static_cast<long long>(f);
  const long long a = atan_k(2 * fi / 15), b = atan_k(76 * fi / 100);
  return static_cast<double>((7 * a * a + 26600 * b) / 20000);
}

// One entry per scale factor band in each vector. up15, down30 and snr are plain fractions, so the
// Q31 table values are divided by 2^31 before the comparison; quiet is already scaled to Q31.
struct Ref {
  std::vector<double> zbar, up15, down30, quiet, snr;
};

Ref reference(int rate, int per_ch, int bandwidth, bool is_short) {
  const int sfi = aac_rate_index(static_cast<uint32_t>(rate));
  const aac_swb_table& t = is_short ? aac_swb_short[static_cast<size_t>(sfi)] : aac_swb_long[static_cast<size_t>(sfi)];
  const int n = is_short ? 128 : 1024;
  const int nb = t.num_swb;
  Ref r;
  for (int b = 0; b < nb; ++b) {
    // Band edges in whole Hz: an offset of 4 lines at 48000 Hz with n = 1024 gives 93.75, floored
    // to 93.
    const double lo = std::floor(static_cast<double>(rate) * t.offset[static_cast<size_t>(b)] / (2 * n));
    const double hi = std::floor(static_cast<double>(rate) * t.offset[static_cast<size_t>(b) + 1] / (2 * n));
    r.zbar.push_back(std::floor((std::floor(bark(lo)) + std::floor(bark(hi))) / 2));
  }
  // Threshold in quiet by whole Bark, in dB. The last entry also serves everything from 2400
  // hundredths upwards.
  static const int db[25] = {15, 10, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 10, 20, 30};
  // The first spectral line above the bandwidth: 15300 Hz at 48000 Hz in a long block is 652.8,
  // cut to 652. A band that starts below this line counts as coded even if it reaches past it.
  const int lowpass = static_cast<int>(static_cast<long long>(bandwidth) * 2 * n / rate);
  int coded = 0;
  while (coded < nb && t.offset[static_cast<size_t>(coded)] < lowpass) ++coded;
  // Bits of one frame times 1.18, floored at both steps: 64000 bit/s at 48000 Hz gives 1365, then
  // 1610.
  const double pe = std::floor(std::floor(static_cast<double>(per_ch) * n / rate) * 118 / 100);
  double prev_upper = 0;
  for (int b = 0; b < nb; ++b) {
    // A factor of two is 3.01 dB, so the exponent means 15 dB per Bark: neighbours 100 hundredths
    // apart give 2^(-1500/301), about 0.0316. The first band has no lower neighbour and gets 0, as
    // the last band does in down30.
    r.up15.push_back(b == 0 ? 0 : std::pow(2.0, -15 * (r.zbar[static_cast<size_t>(b)] - r.zbar[static_cast<size_t>(b) - 1]) / 301));
    r.down30.push_back(b + 1 == nb ? 0 : std::pow(2.0, -30 * (r.zbar[static_cast<size_t>(b) + 1] - r.zbar[static_cast<size_t>(b)]) / 301));
    const double lo = b == 0 ? std::floor(r.zbar[0] / 2) : std::floor((r.zbar[static_cast<size_t>(b) - 1] + r.zbar[static_cast<size_t>(b)]) / 2);
    const double hi = b + 1 == nb ? r.zbar[static_cast<size_t>(b)] : std::floor((r.zbar[static_cast<size_t>(b)] + r.zbar[static_cast<size_t>(b) + 1]) / 2);
    const int il = lo >= 2400 ? 24 : static_cast<int>(lo / 100), ih = hi >= 2400 ? 24 : static_cast<int>(hi / 100);
    // The lower of the thresholds at the band's two ends applies to the whole band.
    const int q = std::min(db[il], db[ih]);
    const int width = t.offset[static_cast<size_t>(b) + 1] - t.offset[static_cast<size_t>(b)];
    r.quiet.push_back(width * std::pow(2.0, (100.0 * q - 6816) / 301) * 2147483648.0);
    // Takes zbar as the band's centre and mirrors the lower edge around it. A first zbar of 40
    // gives an upper edge of 80, which the next band starts from.
    const double upper = 2 * r.zbar[static_cast<size_t>(b)] - prev_upper;
    const double dz = upper - prev_upper;
    prev_upper = upper;
    const double zl = r.zbar[static_cast<size_t>(std::max(coded - 1, 0))];
    double g = std::floor(pe * dz * 576 / (zl * width));
    // The lower limit keeps the denominator below positive. At 1400 the ratio is 1 / (2.639 - 1.5)
    // = 0.878 and at 8400 about 0.00297, so the final clamp to 0.003 .. 0.8 takes effect at both
    // ends.
    g = std::clamp(g, 1400.0, 8400.0);
    const double snr = 1 / (std::pow(2.0, g / 1000) - 1.5);
    r.snr.push_back(std::clamp(snr, 0.003, 0.8));
  }
  return r;
}

TEST(AacEncSetup, TablesEqualTheirFormulasAtEveryRate) {
  for (int rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000}) {
    for (bool is_short : {false, true}) {
      SCOPED_TRACE(testing::Message() << rate << (is_short ? " short" : " long"));
      const int per_ch = 64000, bandwidth = std::min(15300, rate / 2);
      psy_cfg cfg{};
      psy_cfg_init(cfg, rate, per_ch, bandwidth, 2, 3, is_short);
      const Ref r = reference(rate, per_ch, bandwidth, is_short);
      // Must stop the test on a mismatch, as the loop indexes the reference vectors by
      // cfg.band_count.
      ASSERT_EQ(static_cast<size_t>(cfg.band_count), r.zbar.size());
      for (int b = 0; b < cfg.band_count; ++b) {
        const size_t i = static_cast<size_t>(b);
        // Powers of two come from the 2^(-i/256) table: within 2^(-1/256) plus rounding.
        EXPECT_NEAR(cfg.thr_up[i] / 2147483648.0, r.up15[i], r.up15[i] * 0.003 + 1e-9) << b;
        EXPECT_NEAR(cfg.thr_down[i] / 2147483648.0, r.down30[i], r.down30[i] * 0.003 + 1e-9) << b;
        EXPECT_NEAR(cfg.thr_quiet[i], r.quiet[i], r.quiet[i] * 0.003 + 2) << b;
        if (b < cfg.coded_bands) {
          EXPECT_NEAR(cfg.min_snr[i] / 2147483648.0, r.snr[i], r.snr[i] * 0.01 + 1e-6) << b;
        }
      }
    }
  }
}

// The lag window is the Gaussian exp(-1/2 (pi rate t 0.001 (j + 1/2) / N)^2) of the class's time
// resolution t (0.1 .. 0.8), through 0.966 in Q31 and the shift-and-add power of two.
TEST(AacEncSetup, LagWindowIsTheGaussianOfTheTimeResolution) {
  for (int rate : {8000, 16000, 24000, 32000, 44100, 48000}) {
    for (int per_ch : {16000, 32000, 64000, 128000}) {
      for (bool is_short : {false, true}) {
        SCOPED_TRACE(testing::Message() << rate << " " << per_ch << (is_short ? " short" : " long"));
        psy_cfg cfg{};
        psy_cfg_init(cfg, rate, per_ch, std::min(15300, rate / 2), 2, 3, is_short);
        const double n = is_short ? 128 : 1024;
        auto gauss = [&](double t, int j) {
          const double a = std::numbers::pi * rate * t * 0.001 * (j + 0.5) / n;
          return std::exp(-0.5 * a * a);
        };
        double best_t = 0, best_err = 1e9;
        // The time resolution chosen by the set-up is not read from cfg. The candidate closest to
        // the first coefficient is taken, and the remaining lags must then follow that same
        // Gaussian.
        for (double t : {0.1, 0.3, 0.5, 0.6, 0.8}) {
          const double err = std::abs(cfg.tns.lag_window[0] / 2147483648.0 - gauss(t, 0));
          if (err < best_err) best_err = err, best_t = t;
        }
        // Inclusive bound: a predictor of order max_order needs lags 0 to max_order.
        for (int j = 0; j <= cfg.tns.max_order; ++j)
          EXPECT_NEAR(cfg.tns.lag_window[static_cast<size_t>(j)] / 2147483648.0, gauss(best_t, j), 2e-3) << j;
      }
    }
  }
}

}  // namespace
