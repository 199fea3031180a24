// Gyro calibration: the ADC's two gyro channels sampled for a few seconds, the zero-rate output
// and noise at rest, or the sensitivity of the axis a shaker moves; the record the stabiliser's
// parameter set-up checks.
#include "image/gyro_cal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "adc.h"
#include "arch/le.h"
#include "image/img_tables.h"
#include "kernel.h"
#include "printk.h"
#include "sysmem.h"

namespace {

// This board's record: no gyro, two further bytes 1, no limits.
constexpr gyro_info BOARD_GYRO = [] {
  gyro_info g{};
  g.b[gyro_at::TYPE] = GYRO_TYPE_NONE;
  g.b[3] = 1;
  g.b[4] = 1;
  return g;
}();

struct gyro_state {
  gyro_info info = BOARD_GYRO;
};
gyro_state gs;

uint32_t word(const gyro_cal_req& r, uint32_t at) { return get_le32(r.data + at); }
void put_word(const gyro_cal_req& r, uint32_t at, int32_t v) {
  put_le32(r.data + at, static_cast<uint32_t>(v));
}

// The zero-rate window and noise limit of the stabiliser's parameter set-up; false when the
// information gives none (a zero divisor).
struct zero_window {
  // All three are in 1/256 of an ADC count, the unit in which at_rest keeps its means and
  // deviations.
  int64_t low, high, noise;
};
bool zero_rate_window(const gyro_info& gi, zero_window* w) {
  const int64_t num = gi.b[gyro_at::SCALE_NUM], den = gi.b[gyro_at::SCALE_DEN];
  if (den == 0) return false;
  const int64_t hi = get_le16(&gi.b[gyro_at::ZERO_HIGH]), lo = get_le16(&gi.b[gyro_at::ZERO_LOW]);
  // The factor 2^18 is the 1024 steps of the converter times 256. With a scale of 1/1 a limit of
  // 1350 becomes 1350 * 262144 / 2500 = 141557, about 553 counts. The products need 64 bits.
  w->low = ((lo << 18) * num / 2500) / den;
  w->high = ((hi << 18) * num / 2500) / den;
  w->noise = (num * gi.b[gyro_at::NOISE] * (int64_t{1} << 18) / 2500) / den;
  return true;
}

// Must run after the last result word is written, because it sums the words from MEAN_X through
// SENSE_Y. The sum is unsigned and simply wraps, so negative values do no harm.
void finish(const gyro_cal_req& r) {
  put_word(r, gyro_cal_at::COUNT, 6);
  uint32_t sum = 0;
  for (uint32_t at = gyro_cal_at::MEAN_X; at <= gyro_cal_at::SENSE_Y; at += 4) sum += word(r, at);
  put_le32(r.data + gyro_cal_at::SUM, sum);
}

// Both axes must be non-empty, which gyro_measure ensures. The results are written and summed
// before they are judged, so a failed run still shows its figures.
int at_rest(const gyro_info& gi, std::span<const uint16_t> x, std::span<const uint16_t> y,
            const gyro_cal_req& r) {
  int32_t mean[2], dev[2];
  const std::span<const uint16_t> axes[2] = {x, y};
  for (int a = 0; a < 2; ++a) {
    double s = 0, s2 = 0;
    for (uint16_t v : axes[a]) {
      s += v;
      s2 += static_cast<double>(v) * v;
    }
    const double n = static_cast<double>(axes[a].size());
    const double m = s / n;
    const double var = s2 / n - m * m;
    // Stored with eight fraction bits: a mean of 552.5 counts becomes 141440.
    mean[a] = static_cast<int32_t>(m * 256);
    // Rounding can push the variance of a constant signal slightly below zero, and its root would
    // then not be a number, hence the floor at 0.
    dev[a] = static_cast<int32_t>(std::sqrt(var > 0 ? var : 0) * 256);
  }
  put_word(r, gyro_cal_at::MEAN_X, mean[0]);
  put_word(r, gyro_cal_at::MEAN_Y, mean[1]);
  put_word(r, gyro_cal_at::STD_X, dev[0]);
  put_word(r, gyro_cal_at::STD_Y, dev[1]);
  finish(r);
  zero_window w{};
  if (!zero_rate_window(gi, &w)) return GYRO_CAL_NG;
  // All bounds are strict, and one axis outside the window or too noisy fails the whole run.
  const bool ok = w.low < mean[0] && mean[0] < w.high && w.low < mean[1] && mean[1] < w.high &&
                  dev[0] < w.noise && dev[1] < w.noise;
  return ok ? 0 : GYRO_CAL_NG;
}

// The caller keeps from + n within the vector; a count of 0 gives 0.
double mean_of(const std::vector<uint16_t>& v, size_t from, size_t n) {
  double s = 0;
  for (size_t i = from; i < from + n; ++i) s += v[i];
  return n ? s / static_cast<double>(n) : 0;
}

// The shaker run without a frequency: the spread between the largest and the smallest samples
// against the reference rate.
int shaker_free(const gyro_info& gi, std::span<const uint16_t> x, std::span<const uint16_t> y,
                uint32_t d, const gyro_cal_req& r) {
  const uint32_t num = gi.b[gyro_at::SCALE_NUM], rate = gi.b[gyro_at::REF_RATE];
  if (num == 0 || rate == 0) return GYRO_CAL_NG;  // no scale or no reference rate
  int32_t sense[2];
  const std::span<const uint16_t> axes[2] = {x, y};
  for (int a = 0; a < 2; ++a) {
    std::vector<uint16_t> v(axes[a].begin(), axes[a].end());
    std::sort(v.begin(), v.end(), std::greater<>());
    // Two samples per second of the run are averaged at each end of the sorted list, which softens
    // single outliers. The count is capped to what was sampled.
    const size_t k = std::min<size_t>(2 * size_t{d}, v.size());
    const double hi = mean_of(v, 0, k), lo = mean_of(v, v.size() - k, k);
    // Half the spread is the amplitude, hence the division by 2. With a spread of 200 counts, a
    // scale of 1/1 and a reference rate of 10, this gives 200 * 2500 / 1024 / 2 / 10 = 24 after
    // truncation.
    sense[a] = static_cast<int32_t>((hi - lo) * 2500 * gi.b[gyro_at::SCALE_DEN] / num / 1024 / 2 /
                                    rate);
  }
  put_word(r, gyro_cal_at::SENSE_X, sense[0]);
  put_word(r, gyro_cal_at::SENSE_Y, sense[1]);
  finish(r);
  const int32_t min = gi.b[gyro_at::SENSE_MIN] * 256;
  return sense[0] > min && sense[1] > min ? 0 : GYRO_CAL_NG;
}

// The shaker run at a given frequency: the half-waves of the shaken axis between zero crossings,
// their mean level against the expected rate.
int shaker_at(const gyro_info& gi, std::span<const uint16_t> x, std::span<const uint16_t> y,
              uint32_t period, uint32_t d, uint32_t f, uint32_t amp, const gyro_cal_req& r) {
  // The expected rate is cut to a whole number and later divides the level, so 0 is refused. An
  // amplitude of 250 at frequency 2 gives 10; an amplitude of 10 gives 0.4 and is rejected.
  const uint32_t e = static_cast<uint32_t>(2 * (amp / 100.0) * f);
  if (e == 0) {
    printk("ERROR: amplitude is not correct!!!");
    return GYRO_CAL_NG;
  }
  const uint32_t num = gi.b[gyro_at::SCALE_NUM];
  if (num == 0) return GYRO_CAL_NG;
  const uint32_t cycles = d * f;
  // The expected half-wave length in samples: frequency 2 and a period of 1 ms give 1000 / 2 / 2 =
  // 250. The frequency must not be 0; gyro_measure sends that case to shaker_free.
  const uint32_t half = 1000 / f / (2 * period);
  const auto range = [](std::span<const uint16_t> v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return v.empty() ? 0 : *hi - *lo;
  };
  // The shaken axis is the one with the wider range, X on a tie. It is recorded before the
  // analysis because cal_gyro uses it to pick the value it reports.
  const int axis = range(y) > range(x) ? 1 : 0;
  put_word(r, gyro_cal_at::AXIS, axis);
  const std::span<const uint16_t> s = axis ? y : x;
  std::vector<uint16_t> sorted(s.begin(), s.end());
  std::sort(sorted.begin(), sorted.end(), std::greater<>());
  const size_t c = std::min<size_t>(cycles, sorted.size());
  // The zero level is the midpoint between the mean of the highest and of the lowest samples, one
  // of each per expected cycle, so the sensor's own offset drops out.
  const double mid = (mean_of(sorted, 0, c) + mean_of(sorted, sorted.size() - c, c)) / 2;
  std::vector<double> v(s.size());
  for (size_t i = 0; i < s.size(); ++i) v[i] = s[i] - mid;

  // Zero crossings, at least half a half-period apart; the sums of the half-waves between them.
  std::vector<double> sums;
  std::vector<size_t> lens;
  long last = -1;
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    long at = -1;
    if (v[i] == 0 && v[i + 1] == 0) {
      printk("ERROR: double zero points, strange.....");
      at = static_cast<long>(i);
    } else if (v[i] == 0) {
      at = static_cast<long>(i);
    } else if ((v[i] < 0) != (v[i + 1] < 0) && v[i + 1] != 0) {
      // On a sign change the sample nearer zero marks the crossing: 3 followed by -1 picks the
      // second. A following sample of exactly 0 is left to the next pass, so it is not taken
      // twice.
      at = static_cast<long>(std::fabs(v[i]) <= std::fabs(v[i + 1]) ? i : i + 1);
    }
    // With half-waves of 250 samples, crossings less than 125 after the last accepted one are
    // dropped as noise, and `last` stays where it was.
    if (at < 0 || (last >= 0 && at - last < static_cast<long>(half / 2))) continue;
    if (last >= 0 && at > last) {
      double sum = 0;
      // The half-wave runs from the last crossing up to but not including this one, so
      // neighbouring sums share no sample. The first crossing just opens a half-wave.
      for (long k = last; k < at; ++k) sum += v[static_cast<size_t>(k)];
      sums.push_back(sum);
      lens.push_back(static_cast<size_t>(at - last));
    }
    last = at;
  }
  if (sums.empty()) {
    finish(r);
    return GYRO_CAL_NG;
  }
  double mean_len = 0;
  // The first half-wave is left out of the average length when there are others.
  const size_t first = lens.size() > 1 ? 1 : 0;
  for (size_t i = first; i < lens.size(); ++i) mean_len += static_cast<double>(lens[i]);
  mean_len /= static_cast<double>(lens.size() - first);
  // A deviation beyond 15 percent is printed but does not end the run; for an expected 250 samples
  // the band is 212.5 to 287.5.
  if (mean_len < 0.85 * half || mean_len > 1.15 * half)
    printk("ERROR: freq is too low OR shaker's freq is not the same as user's input freq!!! "
           "(%d/%d)",
           static_cast<int>(mean_len), static_cast<int>(half));

  // Per-sample levels of the half-waves, the strong ones of each sign averaged.
  std::vector<double> level(sums.size());
  double mean_abs = 0;
  for (size_t i = 0; i < sums.size(); ++i) {
    level[i] = sums[i] / static_cast<double>(lens[i]);
    mean_abs += std::fabs(level[i]);
  }
  // Weak half-waves are left out by a threshold of three quarters of the mean strength. Levels 10,
  // -10 and 2 have a mean of 7.33 and a threshold of 5.5, so the 2 is ignored.
  const double t = 0.75 * mean_abs / static_cast<double>(level.size());
  std::sort(level.begin(), level.end(), std::greater<>());
  double top = 0, bottom = 0;
  int n_top = 0, n_bottom = 0;
  for (double l : level) {
    if (l > t) top += l, ++n_top;
    if (l < -t) bottom += l, ++n_bottom;
  }
  const double k = 2500.0 * gi.b[gyro_at::SCALE_DEN] / num / 1024 / e;
  double sense = 0;
  int parts = 0;
  // Each sign is averaged on its own and then the two are averaged, so an unequal number of
  // positive and negative half-waves does not tilt the result. With neither present the result is
  // 0.
  if (n_top) sense += top / n_top * k, ++parts;
  if (n_bottom) sense += -bottom / n_bottom * k, ++parts;
  const int32_t result = parts ? static_cast<int32_t>(sense / parts) : 0;
  put_word(r, axis ? gyro_cal_at::SENSE_Y : gyro_cal_at::SENSE_X, result);
  finish(r);
  const int32_t min = gi.b[gyro_at::SENSE_MIN] * 256, max = gi.b[gyro_at::SENSE_MAX] * 256;
  return min < result && result < max ? 0 : GYRO_CAL_NG;
}

// The inputs at the end of the area.
struct inputs {
  uint32_t d, f, amp;
};
inputs inputs_of(const gyro_cal_req& r) {
  const uint32_t end = r.size / 4;
  inputs in{word(r, end - 12), word(r, end - 8), word(r, end - 4)};
  // A duration of 0 seconds becomes 10, so the sample count and the number of cycles do not
  // collapse to nothing.
  if (in.d == 0) in.d = 10;
  return in;
}

}  // namespace

int gyro_get_info(gyro_info* out) {
  if (!out) return -1;
  *out = gs.info;
  return 0;
}

void gyro_set_info(const gyro_info& info) { gs.info = info; }

int gyro_measure(const gyro_info& gi, std::span<const uint16_t> x, std::span<const uint16_t> y,
                 uint32_t period, const gyro_cal_req& req, uint8_t kind) {
  // The empty-axis check protects the divisions in the analyses below, which do not check again.
  if (!req.data || req.size < 64 || x.empty() || y.empty()) return -1;
  const inputs in = inputs_of(req);
  if (kind == 1) return at_rest(gi, x, y, req);
  if (in.f == 0) return shaker_free(gi, x, y, in.d, req);
  return shaker_at(gi, x, y, period ? period : 1, in.d, in.f, in.amp, req);
}

int gyro_calibrate(const gyro_cal_req* req, uint8_t kind) {
  if (!req || !req->data || req->size < 64) return -1;
  // The stabiliser shares the sampler and its acquisitions; none runs on a board without a gyro.
  const uint8_t p = img_default()[img_default_at::EIS_SELECT];
  const uint32_t period = p ? p : 1;
  const inputs in = inputs_of(*req);
  // Seconds times 1000 over the period in milliseconds: 10 s at 2 ms gives 5000 samples per
  // channel.
  const uint32_t n = in.d * 1000 / period;
  gyro_info gi{};
  gyro_get_info(&gi);
  const uint16_t cfg = get_le16(&gi.b[gyro_at::CONFIG]);
  // Each axis has a three-bit channel number in the configuration word: 0x2100 puts X on channel 1
  // and Y on channel 2. Numbers beyond the converter's channels are refused before they can index
  // the buffer.
  const uint32_t cx = (cfg >> 8) & 7, cy = (cfg >> 12) & 7;
  if (cx >= ADC_CHANNELS || cy >= ADC_CHANNELS || n == 0) return GYRO_CAL_NG;

  VP mem = nullptr;
  // Eight bytes per sample time make room for four channels of two-byte samples, channel c
  // starting at c * n.
  if (get_mpl(HEAP_MPLID, 8 * n, &mem) != E_OK || !mem) return GYRO_CAL_NG;
  auto* bufs = static_cast<uint16_t*>(mem);
  adc_status was{};
  // Noted before the rate and the sampler are changed, so that both can be put back as they were
  // found.
  adc_get_status(&was);
  adc_set_rate(period);
  if (!was.enabled) adc_enable();  // the run needs the sampler, whoever started it
  adc_acq acq{};
  for (uint32_t c = 0; c < ADC_CHANNELS; ++c) acq.ch[c] = {bufs + c * n, n, 0, 0};
  adc_add_acq(&acq);
  adc_wait_acq(&acq, n);
  // The acquisition points into the block and lives on this stack, so it is withdrawn before
  // either goes away.
  adc_del_acq(&acq);
  if (!was.enabled) adc_disable();
  adc_set_rate(was.rate ? was.rate : ADC_DEFAULT_RATE_MS);
  const int rc = gyro_measure(gi, {bufs + cx * n, n}, {bufs + cy * n, n}, period, *req, kind);
  // Freed after the analysis, which reads the samples in place through spans.
  rel_mpl(HEAP_MPLID, mem);
  return rc < 0 ? GYRO_CAL_NG : rc;
}

int img_gyro_calibrate(uint8_t kind, const gyro_cal_req* req) {
  if (kind > 1) return -1;
  return gyro_calibrate(req, kind);
}
