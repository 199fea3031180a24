/*
 * Aligns two decoded stereo signals and measures one of them per frequency band. best_lag tries
 * the shifts by brute force and returns the one with the largest correlation. stats adds up
 * windowed spectra over a range of samples, then derives levels, level difference and coherence
 * from the sums.
 */
#include "ps_measure.h"

#include <cmath>
#include <complex>

#include "../fft.h"

namespace pstest {

long best_lag(const stereo& a, const stereo& b, long max_lag) {
  const size_t na = a.size() / 2, nb = b.size() / 2;
  double best = -1e300;
  long lag = 0;
  for (long l = -max_lag; l <= max_lag; ++l) {
    double c = 0;
    // Skips 8192 samples at both ends and uses one in three. If `a` has 16384 or fewer, the sums
    // are all 0 and -max_lag is returned.
    for (size_t i = 8192; i + 8192 < na; i += 3) {
      const long j = static_cast<long>(i) + l;
      if (j < 0 || static_cast<size_t>(j) >= nb) continue;
      c += (a[2 * i] + a[2 * i + 1]) * (b[2 * j] + b[2 * j + 1]);
    }
    if (c > best) {
      best = c;
      lag = l;
    }
  }
  return lag;
}

band_stats stats(const stereo& x, size_t from, size_t count, int rate) {
  const size_t N = 1024;
  const size_t nb = kEdges.size() - 1;
  std::vector<double> ll(nb), rr(nb);
  std::vector<std::complex<double>> lr(nb);
  std::vector<std::complex<double>> a(N), b(N);
  for (size_t s = from; s + N <= from + count && 2 * (s + N) <= x.size(); s += N / 2) {
    for (size_t i = 0; i < N; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / N);
      a[i] = w * x[2 * (s + i)];
      b[i] = w * x[2 * (s + i) + 1];
    }
    audiotest::fft(a);
    audiotest::fft(b);
    for (size_t k = 1; k < N / 2; ++k) {
      const double f = static_cast<double>(k) * rate / N;
      // A QMF band is rate / 128 wide: at 48000 Hz that is 375 Hz, so bin 8 (375 Hz) lands at 1.0,
      // in the first band.
      const double qmf = f / (rate / 128.0);
      for (size_t j = 0; j < nb; ++j)
        if (qmf >= kEdges[j] && qmf < kEdges[j + 1]) {
          ll[j] += std::norm(a[k]);
          rr[j] += std::norm(b[k]);
          lr[j] += a[k] * std::conj(b[k]);
        }
    }
  }
  band_stats st;
  for (size_t j = 0; j < nb; ++j) {
    // The small term keeps silence finite, at -120 dB; coherence is then 0.
    st.el.push_back(10 * std::log10(ll[j] + 1e-12));
    st.er.push_back(10 * std::log10(rr[j] + 1e-12));
    st.ild.push_back(st.el.back() - st.er.back());
    st.coh.push_back(std::abs(lr[j]) / std::sqrt(ll[j] * rr[j] + 1e-24));
  }
  return st;
}

}  // namespace pstest
