/*
 * Scores how audible the error of a decoded signal is against its reference, and lines two signals
 * up beforehand. align finds the delay and gain of the test signal and returns it at the
 * reference's length, ready to be passed to measure. measure takes overlapping windowed spectra of
 * the reference and of the difference, sums both into Bark bands, derives a masking threshold from
 * the reference and averages error over threshold. Band powers are relative to a full-scale sine,
 * and kFullScaleSpl links them to sound pressure levels.
 */
#include "nmr.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>

#include "fft.h"

namespace nmr {

using audiotest::fft;

namespace {

// Converts Hz to the Bark scale; 1000 Hz gives about 8.5.
double bark(double f) {
  return 13 * std::atan(0.00076 * f) + 3.5 * std::atan(std::pow(f / 7500, 2));
}

// Threshold in quiet in dB SPL (Terhardt).
double quiet_db(double f) {
  // The floor of 20 Hz keeps the negative power below from growing without bound near 0 Hz.
  const double k = std::max(f, 20.0) / 1000;
  return 3.64 * std::pow(k, -0.8) - 6.5 * std::exp(-0.6 * std::pow(k - 3.3, 2)) +
         1e-3 * std::pow(k, 4);
}

}  // namespace

result measure(const std::vector<float>& ref, const std::vector<float>& test, double rate) {
  constexpr size_t N = 2048, H = 1024;
  constexpr double kFullScaleSpl = 92.0;
  // Band layout: bins grouped into half-Bark bands up to 20 kHz.
  std::vector<int> band_of(N / 2 + 1, -1);
  std::vector<double> centre;
  {
    int band = -1;
    double edge = -1;
    for (size_t k = 1; k <= N / 2; ++k) {
      const double f = k * rate / N;
      if (f > 20000) break;
      const double z = bark(f);
      // A band opens when a bin reaches the edge, so no band is without bins. The next edge is the
      // following half-Bark multiple: z = 0.62 gives 1.0. Bin 0 and bins above 20 kHz keep -1 and
      // are skipped later.
      if (z >= edge) {
        ++band;
        edge = std::floor(z * 2) / 2 + 0.5;
        centre.push_back(z);
      }
      band_of[k] = band;
    }
  }
  const size_t nb = centre.size();
  std::vector<double> freq(nb);
  for (size_t k = 1; k <= N / 2; ++k)
    if (band_of[k] >= 0 && freq[band_of[k]] == 0) freq[band_of[k]] = k * rate / N;
  std::vector<double> win(N);
  double wsum = 0;
  for (size_t i = 0; i < N; ++i) {
    win[i] = 0.5 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / N);
    wsum += win[i] * win[i];
  }
  // Power of a full-scale sine in one frame's spectrum: the level reference.
  const double full = wsum * N / 4;
  result r;
  double sum_ratio = 0, worst = 0, s2 = 0, n2 = 0;
  std::vector<std::complex<double>> a(N), b(N);
  std::vector<double> pr(nb), pn(nb), mask(nb);
  const size_t len = std::min(ref.size(), test.size());
  for (size_t i = 0; i < len; ++i) {
    s2 += double(ref[i]) * ref[i];
    n2 += (double(test[i]) - ref[i]) * (double(test[i]) - ref[i]);
  }
  // Identical signals would divide by zero, so they are given 200 dB.
  r.snr_db = n2 > 0 ? 10 * std::log10(s2 / n2) : 200;
  // Frames overlap by half and a short tail is left out: 5000 samples give frames at 0, 1024 and
  // 2048. The SNR above does cover the tail.
  for (size_t p = 0; p + N <= len; p += H) {
    for (size_t i = 0; i < N; ++i) {
      a[i] = ref[p + i] * win[i];
      b[i] = (double(test[p + i]) - ref[p + i]) * win[i];
    }
    fft(a);
    fft(b);
    std::fill(pr.begin(), pr.end(), 0.0);
    std::fill(pn.begin(), pn.end(), 0.0);
    for (size_t k = 1; k <= N / 2; ++k) {
      if (band_of[k] < 0) continue;
      pr[band_of[k]] += std::norm(a[k]) / full;
      pn[band_of[k]] += std::norm(b[k]) / full;
    }
    double total = 0;
    for (double v : pr) total += v;
    // The limit lies 72 dB below a full-scale sine. Skipping here, before the frame is counted,
    // keeps silence from diluting the mean.
    if (10 * std::log10(total + 1e-30) + kFullScaleSpl < 20) continue;  // no sound to mask with
    for (size_t j = 0; j < nb; ++j) {
      double m = 0;
      for (size_t i = 0; i < nb; ++i) {
        if (pr[i] <= 0) continue;
        const double dz = centre[j] - centre[i];
        const double level = 10 * std::log10(pr[i]) + kFullScaleSpl;
        // Louder bands spread further upwards: at 80 dB and 1000 Hz the slope is 24 + 0.23 - 16 =
        // 8.23 dB per Bark. A band masks itself in full, as dz is 0.
        const double slope = dz >= 0 ? 24 + 230 / freq[i] - 0.2 * level : 27;
        m += pr[i] * std::pow(10.0, -slope * std::abs(dz) / 10);
      }
      // The two branches meet at 12 Bark, where 0.25 * 12 is 3 dB.
      const double offset = centre[j] <= 12 ? 3.0 : 0.25 * centre[j];
      const double quiet = std::pow(10.0, (quiet_db(freq[j]) - kFullScaleSpl) / 10);
      // The quiet threshold is above zero, so the mask is too and the division below is defined
      // even where nothing masks.
      mask[j] = std::max(m * std::pow(10.0, -offset / 10), quiet);
    }
    double ratio = 0;
    for (size_t j = 0; j < nb; ++j) ratio += pn[j] / mask[j];
    ratio /= static_cast<double>(nb);
    sum_ratio += ratio;
    worst = std::max(worst, ratio);
    ++r.frames;
  }
  // Without a counted frame both figures stay 0 dB. The 1e-30 keeps the logarithm finite, giving
  // -300 dB for no error.
  if (r.frames) {
    r.nmr_db = 10 * std::log10(sum_ratio / r.frames + 1e-30);
    r.worst_db = 10 * std::log10(worst + 1e-30);
  }
  return r;
}

std::vector<float> align(const std::vector<float>& ref, const std::vector<float>& test, int max_lag,
                         int* lag_out, double* gain_out) {
  // The search window is centred: 100000 samples give 32768 from 33616 on, and 1000 samples give
  // 500 from 250 on.
  const size_t win = std::min<size_t>(32768, ref.size() / 2);
  const size_t from = ref.size() / 2 - win / 2;
  int best_lag = 0;
  double best = -1;
  for (int lag = 0; lag <= max_lag; ++lag) {
    double x = 0, t = 0;
    for (size_t i = from; i < from + win && i + lag < test.size(); ++i) {
      x += double(ref[i]) * test[i + lag];
      t += double(test[i + lag]) * test[i + lag];
    }
    // Dividing by the test's energy makes the score independent of its gain, and x * |x| keeps the
    // sign, so a polarity-inverted match does not win. The strict comparison below keeps the
    // smallest lag on a tie.
    const double score = t > 0 ? x * std::abs(x) / t : 0;
    if (score > best) {
      best = score;
      best_lag = lag;
    }
  }
  double x = 0, s = 0;
  for (size_t i = 0; i < ref.size() && i + best_lag < test.size(); ++i) {
    x += double(ref[i]) * test[i + best_lag];
    s += double(test[i + best_lag]) * test[i + best_lag];
  }
  // This gain minimises the squared error over the whole overlap: a test at half the reference's
  // level gives 2. A silent test keeps 1.
  const double gain = s > 0 ? x / s : 1;
  std::vector<float> out(ref.size());
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = i + best_lag < test.size() ? static_cast<float>(test[i + best_lag] * gain) : 0.0f;
  if (lag_out) *lag_out = best_lag;
  if (gain_out) *gain_out = gain;
  return out;
}

}  // namespace nmr
