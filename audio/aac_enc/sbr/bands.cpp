/*
 * Turns a sample rate and a few header codes into the channel borders used by spectral band
 * replication. The start and stop codes give k0 and k2, the master table splits that span into
 * bands, the high-resolution table is the master from the crossover on, the low-resolution table
 * thins the high one, and the noise table thins the low one. The patch builder maps high channels
 * to source channels below the master's start. No state is kept between calls, so each step needs
 * the finished output of the one before. Index and Hz functions fail with -1, table builders with
 * 1.
 */
#include <algorithm>
#include <cstdlib>

#include "aac_enc/math.h"
#include "aac_enc/sbr.h"

namespace aacenc {

namespace {

// Signed offsets picked by the start code and added to a start_min for the rate, so the two must
// be changed together.
constexpr std::array<int8_t, 16> kOff16k{-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7};
constexpr std::array<int8_t, 16> kOff22k{-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13};
constexpr std::array<int8_t, 16> kOff24k{-5, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16};
constexpr std::array<int8_t, 16> kOff32k{-6, -4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16};
constexpr std::array<int8_t, 16> kOff44k{-4, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20};
constexpr std::array<int8_t, 16> kOff96k{-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20, 24};
constexpr std::array<int8_t, 16> kOffOther{0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20, 24, 28, 33};

// Stop borders: 14 entries give the 13 steps that aacenc_sbr_k2 sorts and adds up again.
constexpr std::array<uint8_t, 14> kStop32k{32, 34, 36, 38, 40, 42, 44, 46, 49, 52, 55, 58, 61, 64};
constexpr std::array<uint8_t, 14> kStop44k{23, 25, 27, 29, 32, 34, 37, 40, 43, 47, 51, 55, 59, 64};
constexpr std::array<uint8_t, 14> kStop48k{21, 23, 25, 27, 30, 32, 35, 38, 42, 45, 49, 54, 59, 64};

constexpr int64_t kOneQ30 = int64_t{1} << 30;

// q^n in Q30 (saturating far above any ratio the tables need).
int64_t pow_q30(int64_t q, int n) {
  int64_t r = kOneQ30;
  for (int i = 0; i < n; ++i) {
    // r may reach 2^40 and q almost 2^31, so the product needs more than 64 bits.
    r = static_cast<int64_t>((static_cast<__int128>(r) * q) >> 30);
    // The cap is 1024.0 in Q30. It also leaves room for the caller to multiply the result by ka in
    // 64 bits.
    if (r > (int64_t{1} << 40)) return int64_t{1} << 40;
  }
  return r;
}

// Widths of n bands from ka to kb on a geometric scale, ascending. 1 on a zero width.
int geo_widths(int ka, int kb, int n, int32_t* widths) {
  if (n <= 0 || n > 48) return 1;
  // The ratio q with q^n = kb / ka, by bisection on Q30.
  int64_t q = kOneQ30, step = kOneQ30 / 2;
  // Keeps the largest q whose n-th power does not pass kb / ka. The step reaches 0 after 30
  // halvings, and q stays below 2.0.
  for (int i = 0; i < 100 && step > 0; ++i, step >>= 1)
    if (pow_q30(q + step, n) * ka <= int64_t{kb} * kOneQ30) q += step;
  int64_t b = int64_t{ka} << 24;
  int prev = ka;
  for (int k = 1; k <= n; ++k) {
    b = (b * q) >> 30;
    // Borders are rounded from Q24. The last is forced to kb, so the widths add up to exactly kb -
    // ka despite rounding errors.
    const int border = k == n ? kb : static_cast<int>((b + (1 << 23)) >> 24);
    widths[k - 1] = border - prev;
    prev = border;
  }
  aacenc_sbr_sort(std::span<int32_t>(widths, static_cast<size_t>(n)));
  return widths[0] <= 0 ? 1 : 0;
}

}  // namespace

// Start channel for a start code of 0 to 15. For example, 44100 with code 0 gives 12 - 4 = 8.
int aacenc_sbr_k0(int rate, int start_freq) {
  if (start_freq < 0 || start_freq > 15) return -1;
  int start_min;
  const std::array<int8_t, 16>* off;
  switch (rate) {
    case 16000: start_min = 24; off = &kOff16k; break;
    case 22050: start_min = 17; off = &kOff22k; break;
    case 24000: start_min = 16; off = &kOff24k; break;
    case 32000: start_min = 16; off = &kOff32k; break;
    case 44100: start_min = 12; off = &kOff44k; break;
    case 48000: start_min = 11; off = &kOff44k; break;
    case 64000: start_min = 10; off = &kOff44k; break;
    case 88200: case 96000: start_min = 7; off = &kOff96k; break;
    default: start_min = 11; off = &kOffOther; break;
  }
  return start_min + (*off)[static_cast<size_t>(start_freq)];
}

int aacenc_sbr_k2(int rate, int stop_freq) {
  const std::array<uint8_t, 14>* raw;
  switch (rate) {
    case 32000: raw = &kStop32k; break;
    case 44100: raw = &kStop44k; break;
    case 48000: raw = &kStop48k; break;
    default: return -1;
  }
  if (stop_freq < 0 || stop_freq > 13) return -1;
  std::array<int32_t, 13> d{};
  for (size_t i = 0; i < 13; ++i) d[i] = (*raw)[i + 1] - (*raw)[i];
  // Sorting puts the narrow steps first, so k2 can differ from the raw entry. At 48000 with stop
  // code 4 the four smallest steps are 2 each, giving 21 + 8 = 29 where the raw table holds 30.
  aacenc_sbr_sort(d);
  int k2 = (*raw)[0];
  for (int i = 0; i < stop_freq; ++i) k2 += d[static_cast<size_t>(i)];
  return k2;
}

// Stop codes 14 and 15 mean two and three times k0, and need no stop table for the rate. The
// outputs may be null and are written only on success. An empty span (k2 equal to k0) passes here
// but is refused by aacenc_sbr_master_table.
int aacenc_sbr_k0_k2_check(int rate, int, int start_freq, int stop_freq, int, int* k0_out, int* k2_out) {
  const int k0 = aacenc_sbr_k0(rate, start_freq);
  if (k0 < 0) return 1;
  int k2;
  if (stop_freq == 14) k2 = 2 * k0;
  else if (stop_freq == 15) k2 = 3 * k0;
  else k2 = aacenc_sbr_k2(rate, stop_freq);
  if (k2 < 0) return 1;
  k2 = std::min(k2, 64);
  const int d = k2 - k0;
  if (rate == 44100 && d > 35) return 1;
  if (rate >= 48000 && d > 32) return 1;
  if (d < 0 || d > 48) return 1;
  if (k0_out) *k0_out = k0;
  if (k2_out) *k2_out = k2;
  return 0;
}

// Channel k0 lies at rate * k0 / (2 * bands) Hz, rounded by the final + 1 and shift. With 44100,
// k0 = 8 and 64 bands this is 5512, then 2756.
int aacenc_sbr_start_freq_hz(int start_freq, int bands, int rate) {
  if (start_freq > 15) return -1;
  const int k0 = aacenc_sbr_k0(rate, start_freq);
  return static_cast<int>((static_cast<int64_t>(rate) * k0 / bands + 1) >> 1);
}

int aacenc_sbr_stop_freq_hz(int stop_freq, int bands, int rate) {
  // Codes 14 and 15 depend on k0, which is not known here.
  if (stop_freq > 13) return -1;
  const int k2 = aacenc_sbr_k2(rate, stop_freq);
  if (k2 < 0) return -1;
  return static_cast<int>((static_cast<int64_t>(rate) * std::min(k2, 64) / bands + 1) >> 1);
}

int aacenc_sbr_master_table(uint8_t* table, int* count, int k0, int k2, int freq_scale, int alter_scale) {
  std::array<int32_t, 64> w0{}, w1{};
  int n0 = 0, n1 = 0;
  if (k2 <= k0) return 1;
  if (freq_scale == 0) {
    const int step = alter_scale ? 2 : 1;
    n0 = alter_scale ? 2 * (((k2 - k0) / 2 + 1) / 2) : 2 * ((k2 - k0) / 2);
    if (n0 <= 0 || n0 > 48) return 1;
    for (int i = 0; i < n0; ++i) w0[static_cast<size_t>(i)] = step;
    // The even band count rarely fits the span exactly. Excess is taken from the first widths and
    // a shortage added to the last, which keeps them ascending. From 10 to 21 with step 2, six
    // bands overshoot by 1, so the widths become 1, 2, 2, 2, 2, 2.
    int diff = k2 - (k0 + n0 * step);
    for (int i = 0; diff < 0; ++i, ++diff) --w0[static_cast<size_t>(i)];
    for (int i = n0 - 1; diff > 0; --i, --diff) ++w0[static_cast<size_t>(i)];
    if (w0[0] <= 0) return 1;
  } else {
    const int per_octave = freq_scale == 1 ? 12 : freq_scale == 2 ? 10 : 8;
    // From a ratio of 2.25 up, the span is split at 2 * k0, so that the upper part can have its
    // own, coarser spacing.
    const bool two = 4 * k2 >= 9 * k0;
    const int k1 = two ? 2 * k0 : k2;
    const int32_t l0 = per_octave * aacenc_sbr_log2_ratio(k0, k1);  // Q12
    // Rounds half the band count and doubles it, so the count is even. One octave at 12 bands
    // gives 49152 in Q12, and so 12 bands.
    n0 = 2 * ((l0 / 2 + 2048) >> 12);
    if (geo_widths(k0, k1, n0, w0.data())) return 1;
    if (two) {
      int32_t l1 = per_octave * aacenc_sbr_log2_ratio(k1, k2);
      if (alter_scale) l1 = static_cast<int32_t>((int64_t{l1} * 0x62700000) >> 31);  // / 1.3
      n1 = 2 * ((l1 / 2 + 2048) >> 12);
      if (geo_widths(k1, k2, n1, w1.data())) return 1;
      const int32_t lower_last = w0[static_cast<size_t>(n0 - 1)];
      // Upper bands should not start narrower than the widest lower band. Width moves from the
      // widest upper band to the narrowest, so the sum and the end at k2 hold. Taking at most half
      // their difference keeps the two from swapping order.
      if (w1[0] < lower_last) {
        const int32_t change = std::min((w1[static_cast<size_t>(n1 - 1)] - w1[0]) / 2, lower_last - w1[0]);
        w1[0] += change;
        w1[static_cast<size_t>(n1 - 1)] -= change;
        aacenc_sbr_sort(std::span<int32_t>(w1.data(), static_cast<size_t>(n1)));
      }
    }
  }
  // Checked before the first write: the table receives one border more than the band count, at
  // most 49.
  if (n0 + n1 <= 0 || n0 + n1 > 48) return 1;
  int b = k0;
  table[0] = static_cast<uint8_t>(b);
  for (int i = 0; i < n0; ++i) table[i + 1] = static_cast<uint8_t>(b += w0[static_cast<size_t>(i)]);
  for (int i = 0; i < n1; ++i) table[n0 + i + 1] = static_cast<uint8_t>(b += w1[static_cast<size_t>(i)]);
  *count = n0 + n1;
  return 0;
}

int aacenc_sbr_hires_table(uint8_t* table, int* count, const uint8_t* master, int master_count, int* xover,
                           int, int bands) {
  int x = *xover;
  if (x > master_count || master[x] > bands) {
    x = master_count;
    while (x > 0 && master[x] > bands) --x;
    // Leaves at least one band when the requested index was past the end of the master.
    if (x == master_count) x = master_count - 1;
  }
  *xover = x;
  *count = master_count - x;
  for (int i = 0; i <= *count; ++i) table[i] = master[i + x];
  return *count > 0 ? 0 : 1;
}

// Keeps every second border and both ends. With an odd n the first band stays single: five bands
// keep borders 0, 1, 3 and 5.
int aacenc_sbr_lores_table(uint8_t* table, int* count, const uint8_t* high, int n) {
  if (n % 2 == 0) {
    for (int i = 0; i <= n / 2; ++i) table[i] = high[2 * i];
    *count = n / 2;
  } else {
    table[0] = high[0];
    for (int i = 1; i <= (n + 1) / 2; ++i) table[i] = high[2 * i - 1];
    *count = (n + 1) / 2;
  }
  return 0;
}

int aacenc_sbr_noise_table(uint8_t* table, int* count, int noise_bands, const uint8_t* low, int low_count) {
  const int32_t l = aacenc_sbr_log2_ratio(low[0], low[low_count]);
  // The shift turns Q12 into Q10, and 512 rounds to the nearest count of noise bands per octave
  // times octaves.
  const int nq = std::max(1, (noise_bands * (l >> 2) + 512) >> 10);
  if (nq > 5) return 1;
  int idx = 0;
  table[0] = low[0];
  for (int k = 0; k < nq; ++k) {
    // Shares out what is left at each step, so the larger groups come last: 7 low bands in 4 noise
    // bands end at 1, 3, 5 and 7.
    idx += (low_count - idx) / (nq - k);
    table[k + 1] = low[idx];
  }
  if (idx != low_count) return 1;
  *count = nq;
  return 0;
}

int aacenc_sbr_patches(aacenc_sbr_patches_t& p, int xover_ctrl, int high_start, const uint8_t* master,
                       int master_count, int rate, int bands) {
  int lsb = master[0];
  const int usb = master[master_count];
  int off = high_start - master[0];
  if (xover_ctrl == 1) {
    lsb += off;
    off = 0;
  }
  // The channel nearest 16 kHz, 46 for 44100 and 64 bands. It is then held within the master table
  // and moved up to a border, so a patch can end there.
  int goal = static_cast<int>((int64_t{bands} * 64000 / rate + 1) >> 1);
  if (goal < master[0]) goal = master[0];
  else if (goal > usb) goal = usb;
  else {
    int i = 0;
    while (master[i] < goal) ++i;
    goal = master[i];
  }
  auto border_at_or_below = [&](int v) {
    if (v <= master[0]) return static_cast<int>(master[0]);
    if (v >= usb) return usb;
    int i = master_count;
    while (i > 0 && master[i] > v) --i;
    return static_cast<int>(master[i]);
  };
  int src_start = 1 + off;
  int target = lsb + off;
  p.count = 0;
  for (int guard = 0; target < usb; ++guard) {
    // The guard ends passes that add no patch and so leave target where it is.
    if (p.count >= 6 || guard > 16) return 1;
    const int guard_start = target;
    int n = goal - target;
    // The goal is too far for the source channels below lsb, so the patch takes what they offer
    // and is cut back to a master border.
    if (n >= lsb - src_start) {
      const int distance = (target - src_start) & ~1;
      n = lsb - (target - distance);
      n = border_at_or_below(target + n) - target;
    }
    // Rounding up to even keeps the source end at or below lsb and gives source and target
    // channels the same parity. With n = 8, target = 18 and lsb = 10 the distance is 16, so
    // channels 2 to 9 feed 18 to 25.
    const int distance = (n + target - lsb + 1) & ~1;
    if (n > 0) {
      aacenc_sbr_patch_t& pt = p.patch[static_cast<size_t>(p.count++)];
      pt.src_start = target - distance;
      pt.offset = distance;
      pt.bands = n;
      pt.src_stop = pt.src_start + n;
      pt.guard_start = guard_start;
      pt.target_start = target;
      target += n;
    }
    src_start = 1;
    if (std::abs(target - goal) < 3) goal = usb;
  }
  // A last patch under 3 channels is dropped unless it is the only one. Its channels then keep the
  // identity mapping set below.
  if (p.count > 1 && p.patch[static_cast<size_t>(p.count - 1)].bands < 3) --p.count;
  for (int k = 0; k < 64; ++k) p.index[static_cast<size_t>(k)] = static_cast<int8_t>(k);
  for (int i = 0; i < p.count; ++i) {
    const aacenc_sbr_patch_t& pt = p.patch[static_cast<size_t>(i)];
    for (int k = pt.guard_start; k < pt.target_start && k < 64; ++k) p.index[static_cast<size_t>(k)] = -1;
    for (int k = 0; k < pt.bands && pt.target_start + k < 64; ++k)
      p.index[static_cast<size_t>(pt.target_start + k)] = static_cast<int8_t>(pt.src_start + k);
  }
  return 0;
}

}  // namespace aacenc
