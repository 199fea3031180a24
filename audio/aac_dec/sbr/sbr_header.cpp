// SBR header and frequency band tables: the header record with its defaults, the sbr_header()
// syntax, and the master, high, low, noise and limiter tables in integer arithmetic (Q28 logs, a
// ratio search for the geometric widths, Shell sort).
#include <cstring>

#include "../cx_math.h"
#include "sbr_internal.h"

namespace {

// One table set serves the whole program: aacdec_sbr_header_init points each header it sets up
// here, so building the tables for one header replaces those seen through another.
aacdec_sbr_freq_bands_t freq_bands;

// Needs x > 0, since zero would never leave the second loop. The reduction to m in [1, 2) keeps y
// below 1/3, so the series converges quickly.
constexpr double cx_log2(double x) {
  // log2(x) = k + ln(m) / ln 2 with x = m 2^k, m in [1, 2); ln(m) = 2 atanh((m - 1) / (m + 1)).
  int k = 0;
  while (x >= 2) { x /= 2; ++k; }
  while (x < 1) { x *= 2; --k; }
  double y = (x - 1) / (x + 1), y2 = y * y, term = y, sum = 0;
  for (int n = 1; n < 80; n += 2) {
    sum += term / n;
    term *= y2;
  }
  return k + 2 * sum / 0.69314718055994530942;
}

// log2(k) in Q28 for QMF band k = 1..64; entry 0 is the most negative value.
constexpr std::array<int32_t, 65> kLog2Q28 = [] {
  std::array<int32_t, 65> t{};
  t[0] = INT32_MIN;
  // The largest entry, log2(64) = 6, is 6 x 2^28 and still fits an int32_t.
  for (int k = 1; k <= 64; ++k) t[k] = static_cast<int32_t>(cx_log2(k) * 268435456.0 + 0.5);
  return t;
}();

struct rate_row {
  int rate;
  // Indexed by the 4-bit start_freq; gives the first subband of the master table.
  uint8_t start[16];
  uint8_t stop_min;
};
constexpr rate_row kRates[6] = {
    {16000, {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}, 48},
    {22050, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 28, 30}, 35},
    {24000, {11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 27, 29, 32}, 32},
    {32000, {10, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 25, 27, 29, 32}, 32},
    {44100, {8, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 23, 25, 28, 32}, 23},
    {48000, {7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 27, 31}, 21},
};

const rate_row* find_rate(int rate) {
  for (const rate_row& r : kRates)
    if (r.rate == rate) return &r;
  return nullptr;
}

// Twice the nearest integer to a Q25 value.
int twice_nearest(int32_t q25) { return 2 * ((q25 + (1 << 24)) >> 25); }

}  // namespace

// log2(b / a) in Q28, positive when b > a. The clamps keep both indices inside the table, and the
// saturating subtraction is needed because entry 0 is INT32_MIN: a = 0 with b >= 1 would otherwise
// overflow.
int32_t aacdec_sbr_log2_ratio(int a, int b) {
  a = a < 0 ? 0 : a > 64 ? 64 : a;
  b = b < 0 ? 0 : b > 64 ? 64 : b;
  return fx::sub_sat(kLog2Q28[b], kLog2Q28[a]);
}

void aacdec_sbr_sort_bytes(uint8_t* v, int n) {
  int gap = 1;
  while (gap <= n) gap = 3 * gap + 1;
  // The gaps run ..., 13, 4, 1, and the final pass at 1 is a plain insertion sort that settles the
  // ascending order. For n = 0 or 1 nothing moves.
  for (gap /= 3; gap > 0; gap /= 3)
    for (int i = gap; i < n; ++i) {
      uint8_t t = v[i];
      int j = i;
      for (; j >= gap && v[j - gap] > t; j -= gap) v[j] = v[j - gap];
      v[j] = t;
    }
}

void aacdec_sbr_geometric_bands(uint8_t* widths, int start, int stop, int count) {
  if (count <= 0) return;
  // Bisection for r with stop x r^count = start: below start r moves up, else down, the step
  // halving after every move (r stays inside (0, 1)).
  const int32_t target = start << 24;
  int32_t r = 0x40000000, step = 0x20000000;
  // The step reaches 0 after 30 halvings, so the search ends well before the bound of 100.
  for (int it = 0; it < 100 && step != 0; ++it) {
    int32_t v = stop << 24;
    for (int i = 0; i < count; ++i) v = fx::mul_q31(v, r);
    r = v < target ? r + step : r - step;
    step >>= 1;
  }
  int32_t v = stop > 127 ? INT32_MAX : stop << 24;
  int prev = stop;
  for (int i = count - 1; i >= 0; --i) {
    v = fx::mul_q31(v, r);
    // Rounds the Q24 border to the nearest subband, an exact half going down. Borders are rounded,
    // not widths, so errors do not add up: 8 to 16 in 2 bands has r near 0.7071 and borders 16,
    // 11, 8, hence widths 3 and 5. Too many bands for the range can give a width of 0, which
    // callers must check.
    int border = (v + 0x7F0000) >> 24;
    widths[i] = static_cast<uint8_t>(prev - border);
    prev = border;
  }
}

int aacdec_sbr_master_table(aacdec_sbr_freq_bands_t* t, int rate, int start, int stop, int scale,
                            int alter) {
  const rate_row* row = find_rate(rate);
  if (!row) return -1;
  const int k0 = row->start[start & 15];
  int k2;
  if (stop == 14) {
    k2 = 2 * k0;
  } else if (stop == 15) {
    k2 = 3 * k0;
  } else {
    uint8_t w[13];
    aacdec_sbr_geometric_bands(w, row->stop_min, 64, 13);
    // With the widths ascending, each higher stop value adds a step at least as large as the one
    // before. Stop 0 gives stop_min itself. The sum below relies on stop <= 13, which holds for a
    // 4-bit field once 14 and 15 are handled above.
    aacdec_sbr_sort_bytes(w, 13);
    k2 = row->stop_min;
    for (int i = 0; i < stop; ++i) k2 += w[i];
  }
  if (k2 > 64) k2 = 64;
  // A span of 48 subbands needs at most 49 borders, the size of master; the two checks that follow
  // tighten the limit at the higher rates.
  if (k2 - k0 > 48 || k0 >= k2) return -1;
  if (rate == 44100 && k2 - k0 > 35) return -1;
  if (rate >= 48000 && k2 - k0 > 32) return -1;

  uint8_t widths[64] = {};
  int n = 0;
  if (scale == 0) {
    const int dk = alter ? 2 : 1;
    // Both forms yield an even count. For a span of 15, alter = 0 gives 14 bands of width 1 and
    // the last grows to 2; alter = 1 gives 8 bands of width 2 and the first shrinks to 1.
    n = alter ? ((((k2 - k0) >> 1) + 1) & ~1) : ((k2 - k0) & ~1);
    if (n <= 0 || n > 48) return -1;
    for (int i = 0; i < n; ++i) widths[i] = static_cast<uint8_t>(dk);
    int diff = k2 - (k0 + n * dk);
    if (diff < 0) {
      for (int k = 0; diff != 0 && k < n; ++k, ++diff) --widths[k];
    } else {
      for (int k = n - 1; diff != 0 && k >= 0; --k, --diff) ++widths[k];
    }
    // A width the spreading drove to 0 (too many bands for the range) leaves no band there.
    for (int i = 0; i < n; ++i)
      if (widths[i] == 0) return -1;
  } else {
    const int32_t b = (7 - scale) << 28;  // 6, 5 or 4: half the bands per octave
    // Above a ratio of 2.245 the range is split at 2 x k0, so the octave below and the rest above
    // get their own band counts. At scale 1 the lower octave gets 2 x 6 = 12 bands.
    if (1000 * k2 > 2245 * k0) {
      const int k1 = 2 * k0;
      int n0 = twice_nearest(hi2(b, aacdec_sbr_log2_ratio(k0, k1)));
      int32_t p1 = hi2(b, aacdec_sbr_log2_ratio(k1, k2));
      if (alter) p1 = hi2(p1, 0x62700000);
      int n1 = twice_nearest(p1);
      if (n0 < 1 || n1 < 1 || n0 + n1 > 48) return -1;
      aacdec_sbr_geometric_bands(widths, k0, k1, n0);
      aacdec_sbr_sort_bytes(widths, n0);
      if (widths[0] == 0) return -1;
      uint8_t* w1 = widths + n0;
      aacdec_sbr_geometric_bands(w1, k1, k2, n1);
      aacdec_sbr_sort_bytes(w1, n1);
      // Widths must not shrink across the split, so the narrowest upper band takes subbands from
      // the widest, which keeps the sum. With 4 as the widest lower band and upper extremes 2 and
      // 9, c is 2 and they become 4 and 7. The cap at half the spread stops the two from crossing,
      // and the change calls for a new sort.
      if (w1[0] < widths[n0 - 1]) {
        int c = widths[n0 - 1] - w1[0];
        int half = (w1[n1 - 1] - w1[0]) >> 1;
        if (half < c) c = half;
        w1[0] = static_cast<uint8_t>(w1[0] + c);
        w1[n1 - 1] = static_cast<uint8_t>(w1[n1 - 1] - c);
        aacdec_sbr_sort_bytes(w1, n1);
      }
      n = n0 + n1;
    } else {
      n = twice_nearest(hi2(b, aacdec_sbr_log2_ratio(k0, k2)));
      if (n < 1 || n > 48) return -1;
      aacdec_sbr_geometric_bands(widths, k0, k2, n);
      aacdec_sbr_sort_bytes(widths, n);
      if (widths[0] == 0) return -1;
    }
  }
  if (n == 0) return -1;
  t->master[0] = static_cast<uint8_t>(k0);
  for (int i = 1; i <= n; ++i) {
    int v = t->master[i - 1] + widths[i - 1];
    if (v > 64) return -1;
    t->master[i] = static_cast<uint8_t>(v);
  }
  t->n_master = static_cast<uint8_t>(n);
  return 0;
}

int aacdec_sbr_build_freq_tables(aacdec_sbr_header_t* h) {
  aacdec_sbr_freq_bands_t* t = h->bands;
  if (aacdec_sbr_master_table(t, h->out_rate, h->start_freq, h->stop_freq, h->freq_scale,
                              h->alter_scale) != 0)
    return -1;
  if (h->xover_band > t->n_master) return -1;
  const int n_hi = t->n_master - h->xover_band;
  // The high table is the master table from the crossover band upwards, so the crossover decides
  // kx.
  for (int i = 0; i <= n_hi; ++i) t->high[i] = t->master[h->xover_band + i];
  int n_lo;
  if ((n_hi & 1) == 0) {
    n_lo = n_hi / 2;
    for (int i = 0; i <= n_lo; ++i) t->low[i] = t->high[2 * i];
  } else {
    // With an odd count the lowest low band covers a single high band and the others two: n_hi = 5
    // picks high borders 0, 1, 3, 5. Both branches end on high[n_hi].
    n_lo = (n_hi + 1) / 2;
    t->low[0] = t->high[0];
    for (int i = 1; i <= n_lo; ++i) t->low[i] = t->high[2 * i - 1];
  }
  if (n_lo < 1 || n_lo > 24) return -1;
  const int kx = t->low[0], k2 = t->high[n_hi];
  if (kx > 32 || kx >= t->low[n_lo]) return -1;
  int n_q = 1;
  if (h->noise_bands != 0) {
    // The shift brings the log to Q26, leaving room for the factor of up to 3. From 16 to 64 is
    // two octaves, so noise_bands = 2 gives 4.
    n_q = static_cast<int>(((aacdec_sbr_log2_ratio(kx, k2) >> 2) * h->noise_bands + (1 << 25)) >> 26);
    if (n_q == 0) n_q = 1;
  }
  if (n_q > 5) return -1;
  t->n_hi = static_cast<uint8_t>(n_hi);
  t->n_lo = static_cast<uint8_t>(n_lo);
  t->n_q = static_cast<uint8_t>(n_q);
  t->n_invf = static_cast<uint8_t>(n_q);
  int i = 0;
  t->noise[0] = t->low[0];
  for (int k = 1; k <= n_q; ++k) {
    // Shares the remaining low bands among the remaining noise bands, so the last border lands on
    // low[n_lo]. Ten low bands over four give indices 2, 4, 7, 10.
    i += (n_lo - i) / (n_q + 1 - k);
    t->noise[k] = t->low[i];
  }
  t->kx = static_cast<uint8_t>(kx);
  t->kmax = t->low[n_lo];
  return 0;
}

int aacdec_sbr_limiter_bands(uint8_t* table, uint8_t* count, const uint8_t* low, int n_lo,
                             const aacdec_sbr_patch_t* patches, int n_patches, int setting) {
  const int kx = low[0];
  // One limiter band spans the whole range; the patches are not consulted.
  if (setting == 0) {
    table[0] = 0;
    table[1] = static_cast<uint8_t>(low[n_lo] - kx);
    *count = 1;
    return 0;
  }
  if (n_patches < 1 || n_patches > 6 || n_lo < 1 || n_lo > 24) return -1;
  uint8_t pb[8];
  for (int i = 0; i < n_patches; ++i) pb[i] = static_cast<uint8_t>(patches[i].target - kx);
  pb[n_patches] = static_cast<uint8_t>(low[n_lo] - kx);
  uint8_t b[32];
  int n = 0;
  for (int i = 0; i <= n_lo; ++i) b[n++] = static_cast<uint8_t>(low[i] - kx);
  // Patch 0 starts at kx, already present as low[0], so only the inner patch starts are added: at
  // most 25 + 5 entries.
  for (int i = 1; i < n_patches; ++i) b[n++] = pb[i];
  aacdec_sbr_sort_bytes(b, n);
  int bands = n - 1;
  auto is_patch = [&](uint8_t v) {
    for (int i = 0; i <= n_patches; ++i)
      if (pb[i] == v) return true;
    return false;
  };
  static constexpr int32_t kQ[4] = {0x20000000, 0x26666666, 0x40000000, 0x60000000};
  constexpr uint8_t kGone = 0xFF;
  int j = 0;
  for (int k = 1; k < n; ++k) {
    // j is the last border kept. kx is added back because the ratio needs absolute subbands.
    int32_t oct = aacdec_sbr_log2_ratio(b[j] + kx, b[k] + kx);
    if (hi2(oct, kQ[setting & 3]) >= 0x01F5C28F) {
      j = k;
      continue;
    }
    // Equal borders have a ratio of zero octaves and always get this far; one copy goes before the
    // patch test could keep both.
    if (b[k] == b[j]) {
      b[k] = kGone;
      --bands;
    } else if (is_patch(b[k])) {
      // Two patch borders both stay however close they are, while a patch border displaces an
      // ordinary one. The first and last borders are in pb, so the ends of the range survive.
      if (is_patch(b[j])) {
        j = k;
      } else {
        b[j] = kGone;
        --bands;
        j = k;
      }
    } else {
      b[k] = kGone;
      --bands;
    }
  }
  // kGone exceeds any relative border, so the sort moves removed entries behind the bands + 1 that
  // remain.
  aacdec_sbr_sort_bytes(b, n);
  if (bands > 12 || bands < 1) return -1;
  for (int i = 0; i <= bands; ++i) table[i] = b[i];
  *count = static_cast<uint8_t>(bands);
  return 0;
}

void aacdec_sbr_header_init(aacdec_sbr_header_t* h, int32_t core_rate, int32_t frame_length) {
  std::memset(h, 0, sizeof *h);
  // Any state but ACTIVE makes the next aacdec_sbr_parse_header report a change.
  h->sync = SBR_SYNC_NONE;
  h->time_step = 2;
  h->frame_length = static_cast<uint16_t>(frame_length);
  h->out_rate = static_cast<uint16_t>(2 * core_rate);
  h->field2 = 2;
  h->channel_mode = 0;
  h->amp_res = 1;
  h->start_freq = 5;
  h->stop_freq = 0;
  h->xover_band = 0;
  h->freq_scale = 2;
  h->alter_scale = 1;
  h->noise_bands = 2;
  h->limiter_bands = 2;
  h->limiter_gains = 2;
  h->interpol_freq = 1;
  h->smoothing_mode = 1;
  h->bands = &freq_bands;
  // Must follow the setting of time_step: 1024 >> 6 gives 16 slots.
  h->time_slots = static_cast<uint8_t>(frame_length >> (h->time_step + 4));
}

int aacdec_sbr_parse_header(aacdec_sbr_header_t* h, aacdec_bits* b, int element_type) {
  const aacdec_sbr_header_t old = *h;
  h->amp_res = static_cast<uint8_t>(aacdec_bits_get(b, 1));
  h->start_freq = static_cast<uint8_t>(aacdec_bits_get(b, 4));
  h->stop_freq = static_cast<uint8_t>(aacdec_bits_get(b, 4));
  h->xover_band = static_cast<uint8_t>(aacdec_bits_get(b, 3));
  aacdec_bits_get(b, 2);
  // Both flags precede the optional fields, so they are read together before either group.
  const int extra1 = static_cast<int>(aacdec_bits_get(b, 1));
  const int extra2 = static_cast<int>(aacdec_bits_get(b, 1));
  h->channel_mode = element_type == 1 ? 2 : 1;
  if (extra1) {
    h->freq_scale = static_cast<uint8_t>(aacdec_bits_get(b, 2));
    h->alter_scale = static_cast<uint8_t>(aacdec_bits_get(b, 1));
    h->noise_bands = static_cast<uint8_t>(aacdec_bits_get(b, 2));
  } else {
    // An absent group means these defaults, the ones from aacdec_sbr_header_init, not the values
    // of the previous header.
    h->freq_scale = 2;
    h->alter_scale = 1;
    h->noise_bands = 2;
  }
  if (extra2) {
    h->limiter_bands = static_cast<uint8_t>(aacdec_bits_get(b, 2));
    h->limiter_gains = static_cast<uint8_t>(aacdec_bits_get(b, 2));
    h->interpol_freq = static_cast<uint8_t>(aacdec_bits_get(b, 1));
    h->smoothing_mode = static_cast<uint8_t>(aacdec_bits_get(b, 1));
  } else {
    h->limiter_bands = 2;
    h->limiter_gains = 2;
    h->interpol_freq = 1;
    h->smoothing_mode = 1;
  }
  // Compares just the fields the frequency tables are built from; a change in the limiter settings
  // or amp_res alone still returns 0.
  const bool same = old.sync == SBR_SYNC_ACTIVE && h->start_freq == old.start_freq &&
                    h->stop_freq == old.stop_freq && h->xover_band == old.xover_band &&
                    h->freq_scale == old.freq_scale && h->alter_scale == old.alter_scale &&
                    h->noise_bands == old.noise_bands;
  return same ? 0 : 1;
}
