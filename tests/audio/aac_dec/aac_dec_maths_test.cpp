// Maths, small FFT, IMDCT and windowing against double references and the worked cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "../../../audio/aac_dec/aacdec_internal.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// The standard's IMDCT: 2N outputs of N lines, normalised by 2 / (2N).
std::vector<double> imdct_ref(const std::vector<double>& X) {
  int n = static_cast<int>(X.size());
  int N2 = 2 * n;
  double n0 = (N2 / 2.0 + 1) / 2;
  std::vector<double> z(N2);
  for (int i = 0; i < N2; ++i) {
    double s = 0;
    for (int k = 0; k < n; ++k) s += X[k] * std::cos(2 * kPi / N2 * (i + n0) * (k + 0.5));
    z[i] = 2.0 / N2 * s;
  }
  return z;
}

double snr_db(const std::vector<double>& ref, const std::vector<double>& got) {
  double sig = 0, err = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    sig += ref[i] * ref[i];
    err += (ref[i] - got[i]) * (ref[i] - got[i]);
  }
  return 10 * std::log10(sig / (err > 0 ? err : 1e-300));
}

// Output samples of one transform as the standard's samples, from the scaled values y.
std::vector<double> unfold(const int32_t* y, int n) {
  std::vector<double> z(2 * n);
  for (int k = 0; k < n / 2; ++k) {
    z[k] = y[n / 2 + k] / 32768.0;
    z[n - 1 - k] = -z[k];
    z[n + k] = z[2 * n - 1 - k] = -y[n / 2 - 1 - k] / 32768.0;
  }
  return z;
}

// A channel record with its own arrays, laid out as in the work area.
struct test_channel {
  alignas(8) uint8_t area[0x3C4 + 0x290 + 4096 + 256];
  aacdec_channel* ch;
  test_channel() {
    std::memset(area, 0, sizeof area);
    ch = reinterpret_cast<aacdec_channel*>(area);
    int32_t a = 0x3C4;
    ch->off_window_exponent = a;
    ch->off_band_exponent = a + 16;
    ch->off_scalefactor = a + 16 + 256;
    ch->off_codebook = a + 16 + 512;
    ch->off_spectrum = a + 0x290 + 4;  // 4-byte alignment
    ch->off_ms_mask = a + 0x290 + 4 + 4096;
    ch->off_pair_flags = ch->off_ms_mask + 0x42;
    ch->off_noise_seed = ch->off_pair_flags + 16;
  }
};

TEST(AacDecImdct, LongAndShortAgainstDoubleAtManyExponents) {
  std::mt19937 rng(7);
  for (int n : {1024, 128}) {
    for (int amp_bits : {24, 28, 30}) {
      // Aligned spectra keep their largest band at full scale; the window exponent varies.
      std::vector<int32_t> x(n);
      std::vector<double> X(n);
      std::uniform_int_distribution<int32_t> dist(-(1 << amp_bits), (1 << amp_bits));
      for (int k = 0; k < n; ++k) {
        x[k] = dist(rng);
        X[k] = x[k];
      }
      int e = n == 1024 ? aacdec_imdct_long(x.data()) : aacdec_imdct_short(x.data());
      // The transform's exponent e: values x 2^e are the standard's IMDCT x N... compare shapes.
      std::vector<double> ref = imdct_ref(X);
      std::vector<double> got = unfold(x.data(), n);
      // Scale: a line of value v at window exponent W = 31 gives time samples in the standard's
      // units x 2^15 after the shift W + e - 26 (long) or - 23 (short).
      int shift = 31 + e - (n == 1024 ? 26 : 23);
      for (double& g : got) g = g * 32768.0 * std::ldexp(1.0, shift) / 32768.0;
      double s = snr_db(ref, got);
      EXPECT_GT(s, 90.0) << "n " << n << " amplitude bits " << amp_bits << " exp " << e;
    }
  }
}

}  // namespace
