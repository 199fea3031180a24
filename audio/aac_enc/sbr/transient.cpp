/*
 * Decides how an SBR frame is cut in time, judging by its subband energies. aacenc_sbr_tran_open
 * sets up the state; then, for each frame, aacenc_sbr_tran_detect looks for a steep rise that has
 * begun to level off and writes {position, 1}, or {0, 0} if there is none. aacenc_sbr_frame_split
 * must run after it on the same vector: with a transient it does nothing, otherwise it puts a
 * split flag in out[0]. Both keep history in aacenc_sbr_tran_t, so frames have to arrive in order.
 */
#include <algorithm>
#include <cstdlib>

#include "aac_enc/math.h"
#include "aac_enc/sbr.h"

namespace aacenc {

namespace {

constexpr int32_t kOne = 0x7FFFFFFF;

int32_t sat32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }
int32_t mul31(int32_t a, int32_t b) { return sat32((int64_t{a} * b) >> 31); }
// A negative s shifts left; from -32 down a nonzero v becomes a large positive value instead,
// which assumes v is not negative.
int64_t shr(int64_t v, int s) { return s >= 63 ? 0 : s >= 0 ? v >> s : (s <= -32 ? (v ? INT64_MAX / 2 : 0) : v << -s); }
int clz64(uint64_t v) { return v ? __builtin_clzll(v) : 64; }

}  // namespace

// The threshold falls with the square of the frame duration, taken in 0.1 ms units less 100. For
// 2048 samples at 48000 Hz, d = 426 - 100 = 326 and thr = 7500000 / 106276 = 70, before the rate
// scaling that a zero bitrate skips.
int aacenc_sbr_split_threshold(int frame_length, int sbr_rate, int chan_std_rate, int bitrate) {
  const int d = std::max(1, static_cast<int>(int64_t{frame_length} * 10000 / sbr_rate) - 100);
  int64_t thr = 7500000 / (int64_t{d} * d);
  if (bitrate) thr = thr * chan_std_rate / bitrate;
  return static_cast<int>(thr);
}

int aacenc_sbr_tran_open(aacenc_sbr_tran_t& t, int frame_length, int sbr_rate, int chan_std_rate, int bitrate,
                         int threshold, int mode, int tran_band, int slots, int bands, int look_back) {
  t = aacenc_sbr_tran_t{};
  if (32 < slots + look_back + 3) return -1;
  t.threshold = threshold / bands;
  t.floor_const = 0x40000000;
  t.split_thr = aacenc_sbr_split_threshold(frame_length, sbr_rate, chan_std_rate, bitrate);
  t.tran_band = tran_band;
  t.value_len = 3 * slots;
  t.slots = slots;
  t.bands = bands;
  t.mode = mode;
  t.avg_len = std::min(((sbr_rate << 2) >> 2) / 12000, look_back);
  // The onset test in aacenc_sbr_tran_detect looks two values past the slot it judges, so two more
  // than a frame are computed.
  t.per_frame = slots + 2;
  t.exp_ref = 27;
  t.look_back = look_back;
  return 0;
}

void aacenc_sbr_tran_detect(int32_t* const* energy, const int32_t* scales, aacenc_sbr_tran_t& t, int k_lo, int k_hi,
                            aacenc_sbr_tran_vec& out, int half_step) {
  const int N = t.slots, B = t.look_back, L = std::max(2, t.avg_len), M = t.per_frame;
  const int n = std::max(1, k_hi - k_lo);
  const int32_t inv = n == 1 ? kOne : aacenc_frac_div(1, n);
  const int32_t t1 = aacenc_frac_div(255, 64 * n);
  const int32_t t2 = aacenc_frac_div(350, 64 * n);
  const int e0 = scales[0], e1 = scales[1], emin = std::min(e0, e1);

  t.value[static_cast<size_t>(B - 1)] = t.value[static_cast<size_t>(B + N - 1)];
  // The last N / 2 means of the preceding call become the first ones here. They are then read with
  // exponent e0, so scales[0] has to equal that call's scales[1].
  for (int i = 0; i < N / 2; ++i) t.mean_hist[static_cast<size_t>(i)] = t.mean_hist[static_cast<size_t>(N + i)];
  for (int i = N / 2; i < 3 * N / 2; ++i) {
    int64_t sum = 0;
    for (int k = k_lo; k < k_hi; ++k) sum += energy[i][k];
    t.mean_hist[static_cast<size_t>(i)] = sat32((sum * inv) >> 31);
  }
  // Common exponent, then full headroom.
  std::array<int64_t, 24> w{};
  int64_t orv = 0;
  for (int i = 0; i < 3 * N / 2; ++i) {
    w[static_cast<size_t>(i)] = shr(t.mean_hist[static_cast<size_t>(i)], (i < N ? e0 : e1) - emin);
    orv |= w[static_cast<size_t>(i)];
  }
  // Example: orv = 1000 has 54 leading zeros, so h = 21, and 1000 << 21 is still below 2^31.
  const int h = std::min(62, clz64(static_cast<uint64_t>(orv)) - 33);  // leaves the values in 31 bits
  std::array<int32_t, 24> v{};
  for (int i = 0; i < 3 * N / 2; ++i) v[static_cast<size_t>(i)] = sat32(shr(w[static_cast<size_t>(i)], -h));
  // An energy floor so that near-silence never counts as a transient: a band mean of 16384 / n
  // (energy of the bank's output in input-sample units), about what a sine of 1 LSB gives.
  const int64_t floor64 = shr((int64_t{16384} << 20) * inv >> 31, -(h + emin - 20));
  const int32_t floor = sat32(std::max<int64_t>(1, floor64));

  const int32_t w1 = aacenc_frac_div(1, L);
  const int32_t w2 = aacenc_frac_div(1, L - 1);
  // s2 is divided by L - 1 but the mean by L, so the variance is s2 - L / (L - 1) * mean^2. c is
  // half that factor, to fit Q31: for L = 4 it is (1/3) / 2 / (1/4) = 2/3.
  const int32_t c = w2 >= 2 * int64_t{w1} ? 0x40000000 : aacenc_frac_div(w2 >> 1, w1);
  int64_t s1 = 0, s2 = 0;
  auto sq = [](int32_t x) { return (int64_t{x} * x) >> 31; };
  for (int i = B - L; i < B; ++i) {
    s1 += mul31(v[static_cast<size_t>(i)], w1);
    s2 += mul31(sat32(sq(v[static_cast<size_t>(i)])), w2);
  }
  for (int j = 0; j < M; ++j) {
    const int32_t in = v[static_cast<size_t>(B + j)], gone = v[static_cast<size_t>(B + j - L)];
    // Each value leaves the window with the same rounded product it entered with, so the running
    // sums do not drift.
    s1 += mul31(in, w1) - mul31(gone, w1);
    s2 += mul31(sat32(sq(in)), w2) - mul31(sat32(sq(gone)), w2);
    const int64_t mean = std::max<int64_t>(0, s1);
    int64_t var = s2 - 2 * ((int64_t{c} * sat32(sq(sat32(mean)))) >> 31);
    if (var < 0) var = 0;
    const int32_t sd = aacenc_sqrt(sat32(var));
    const int32_t thr = std::max(sat32(mean + sd), floor);
    const int32_t diff = (v[static_cast<size_t>(B + j + 1)] - v[static_cast<size_t>(B + j - 1)]) >> 6;
    int32_t val;
    if (std::abs(diff) < thr) val = aacenc_frac_div(diff, thr);
    else val = diff > 0 ? kOne : diff < 0 ? INT32_MIN : 0;
    t.value[static_cast<size_t>(B + j)] = val;
  }
  out = {0, 0};
  for (int i = B; i < B + N; ++i) {
    const int32_t prev = t.value[static_cast<size_t>(i - 1)], cur = t.value[static_cast<size_t>(i)];
    // Armed once the value has passed a peak above t1. onset and running_max outlive the call, so
    // a peak at the end of one frame can be reported in the next.
    t.onset = t.onset || (prev > t1 && prev > cur);
    t.running_max = std::max(t.running_max, cur);
    if (t.onset && cur < t2 && t.value[static_cast<size_t>(i + 1)] < t.running_max &&
        t.value[static_cast<size_t>(i + 2)] < t.running_max) {
      out = {(i - B) / std::max(1, half_step), 1};
      t.onset = 0;
      t.running_max = 0;
      return;
    }
  }
}

void aacenc_sbr_frame_split(int32_t* const* energy, const int32_t* scales, aacenc_sbr_tran_t& t, const uint8_t* hi,
                            int hi_count, int step, int qmf_slots, aacenc_sbr_tran_vec& out) {
  // Returning here also leaves prev_low_energy as it was, so the next split decision uses the low
  // energy of an earlier frame.
  if (out[1]) return;
  const int n_rows = qmf_slots / step;
  const int e0 = scales[0], e1 = scales[1], emin = std::min(e0, e1);
  // Low-band energy of the frame being coded, in units of 2^-emin.
  int64_t low = 0;
  // Rows 8 to 23 are each visited twice, so 32 terms divided by 32 give their mean.
  for (int j = 16; j < 48; ++j) {
    const int row = j / 2;
    for (int k = 0; k < hi[0]; ++k) low += shr(energy[row][k], (row < 16 ? e0 : e1) - emin) >> 5;
  }
  // The previous frame's low energy at this exponent.
  const int64_t prev_low = shr(t.prev_low_energy, t.prev_low_scale - emin);
  int64_t total = low + prev_low;
  // High-band energies per time slot and band, from the previous frame's rows (exponent e0).
  std::array<std::array<int64_t, 48>, 16> se{};
  int64_t sum_hi = 0;
  for (int i = 0; i < n_rows && i < 16; ++i)
    for (int g = 0; g < hi_count; ++g) {
      int64_t s = 0;
      for (int k = hi[g]; k < hi[g + 1]; ++k) s += energy[i][k];
      se[static_cast<size_t>(i)][static_cast<size_t>(g)] = s / n_rows;
      sum_hi += se[static_cast<size_t>(i)][static_cast<size_t>(g)];
    }
  total = total / 2 + shr(sum_hi, e0 - emin);
  const int len1 = (n_rows + 1) / 2, len2 = n_rows - len1;
  // pos_weight = 1 - 4 (0.5 - len1 / (len1 + len2))^2, Q15.
  const int64_t frac = (int64_t{len1} << 15) / (len1 + len2);
  const int64_t dev = 16384 - frac;
  const int64_t pos_weight = 32768 - ((4 * dev * dev) >> 15);
  int64_t delta = 0;  // sum of weight (Q31) x |octaves|
  for (int g = 0; g < hi_count; ++g) {
    int64_t a = 0, b = 0;
    for (int i = 0; i < len1; ++i) a += se[static_cast<size_t>(i)][static_cast<size_t>(g)];
    for (int i = len1; i < n_rows; ++i) b += se[static_cast<size_t>(i)][static_cast<size_t>(g)];
    // One unit per time slot, in the energies' own scale: a floor against silence.
    const int64_t unit = int64_t{1} << std::clamp(e0, 0, 40);
    a += len1 * unit;
    b += len2 * unit;
    // Multiplying crosswise compares the two mean energies without dividing. Only bit lengths
    // count: with halves of 8 rows, a = 1000 and b = 5000 give 8000 (13 bits) and 40000 (16 bits),
    // so 3 octaves.
    const int oct = std::abs(clz64(static_cast<uint64_t>(b * len1)) - clz64(static_cast<uint64_t>(a * len2)));
    if (oct == 0) continue;
    const int64_t num = shr(a + b, e0 - emin);
    const int32_t ratio =
        num >= total + 1 ? kOne : static_cast<int32_t>((static_cast<__int128>(num) << 31) / (total + 1));
    delta += int64_t{aacenc_sqrt(ratio)} * oct;
  }
  // Result = 1000 ln 2 pos_weight sum(weight |octaves|).
  const int64_t result = ((delta >> 16) * 693 * pos_weight) >> 30;
  out[0] = result > t.split_thr ? 1 : 0;
  t.prev_low_energy = static_cast<int32_t>(std::min<int64_t>(low, INT32_MAX));
  t.prev_low_scale = emin;
}

}  // namespace aacenc
