/*
 * Turns each frame of PCM into what the quantiser needs: a scaled MDCT spectrum with one exponent
 * per channel, plus band energies, masking thresholds, TNS filters and mid/side flags.
 * psy_cfg_init builds the tables once per block length, and psy_analyse then drives every frame
 * through block switching, window sync, filterbank, exponent alignment, per-window thresholds with
 * TNS, the stereo decision and the grouping of short windows. The order matters, because each
 * stage reads what the one before left in psy_channel. That struct also carries state between
 * frames: the PCM delay line, the high-pass memory, the window sequence chosen one frame ahead and
 * the previous long-block thresholds.
 */
#include "aac_enc/psy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "aac_enc/fft.h"
#include "aac_enc/math.h"
#include "aac_enc/tables.h"
#include "audio/aac_tables.h"
#include "audio/fixed.h"

namespace aacenc {
namespace {

constexpr int32_t kThrRatio = 2703521;         // 0.00126: -29 dB
constexpr int32_t kPreEchoShare = 0x0147AE14;  // 0.01
constexpr int32_t kHpSmooth = 0x59999980;      // 0.7
constexpr int32_t kHpNew = 0x26666680;         // 0.3
constexpr int32_t kAttackRatio = 0x0CCCCCCD;   // 0.1
// Compared with hp_energy, which is in squared PCM units averaged over 128 samples, so 1952 is an
// RMS of about 44 after the high-pass. Frames whose loudest block is no higher raise no new
// attack.
constexpr int32_t kMinAttackEnergy = 1952;

// Group lengths by the block that holds the attack. Each row sums to 8 and gives the attack window
// a group of its own: row 4 is {3, 1, 1, 3}, so windows 0-2, 3, 4 and 5-7 are grouped and window 4
// stands alone.
constexpr int kGroups[8][4] = {{1, 3, 3, 1}, {1, 1, 3, 3}, {2, 1, 3, 2}, {3, 1, 3, 1},
                               {3, 1, 1, 3}, {3, 2, 1, 2}, {3, 3, 1, 1}, {3, 3, 1, 1}};
// A long-stop frame turned short has no attack position of its own: even groups.
constexpr int kStopToShortGroups[4] = {2, 2, 2, 2};

// Indexed by the two channels' sequences in AAC numbering: 0 long, 1 start, 2 eight short, 3 stop.
// A start paired with a stop has no common long shape, as one needs a short slope on the right and
// the other on the left, so both become eight short.
constexpr int kSyncTable[4][4] = {{0, 1, 2, 3}, {1, 1, 2, 2}, {2, 2, 2, 2}, {3, 2, 2, 3}};

// Level in dB for each whole Bark from 0 to 24; callers must clamp the index to 24.
constexpr int kQuietDb[25] = {15, 10, 7, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0, 0, 0, 3, 5, 10, 20, 30};

// One TNS tuning entry: the prediction gain in percent that must be exceeded, the frequency in Hz
// where analysis starts, and the time resolution as a Q31 fraction that sets the width of the lag
// window.
struct tns_class {
  int threshold;
  int start_freq;
  int32_t t;
};
// Tenths in Q31: kT6 is 0.6 and kT1 is 0.1.
constexpr int32_t kT6 = 1288490240, kT5 = 1073741824, kT8 = 1717986944, kT3 = 644245120,
                  kT1 = 214748368;
// [rate class][channels - 1][short]
constexpr tns_class kTnsClass[6][2][2] = {
    {{{120, 1800, kT6}, {120, 2500, kT6}}, {{120, 1800, kT6}, {120, 2500, kT6}}},
    {{{120, 2000, kT6}, {120, 3750, kT6}}, {{141, 2500, kT6}, {141, 3750, kT6}}},
    {{{141, 2500, kT5}, {141, 3750, kT5}}, {{141, 2500, kT5}, {141, 3750, kT5}}},
    {{{141, 2500, kT8}, {141, 3750, kT3}}, {{141, 2500, kT5}, {141, 3750, kT3}}},
    {{{141, 2500, kT5}, {141, 3750, kT1}}, {{141, 2500, kT5}, {141, 3750, kT1}}},
    {{{141, 2500, kT3}, {141, 3750, kT1}}, {{141, 2500, kT3}, {141, 3750, kT1}}},
};

constexpr int32_t kTnsDropLimit = 214748368;  // 0.1 in Q31

int32_t sat_add(int32_t a, int32_t b) { return fx::add_sat(a, b); }
int32_t mulq(int32_t a, int32_t b) { return fx::mul_q31(a, b); }

// 1000 atan(x / 1000) in integers.
int atan_k(int x) {
  // x * x must fit an int, so x may not pass 46340. Through bark() that allows frequencies up to
  // about 60.9 kHz, above the 48 kHz edge of the highest AAC rate.
  if (x < 1000) return 1000 * x / (1000 + x * x / 3560);
  // From x = 1000 on, the value is pi/2 (1571) less an approximation of atan(1000 / x), since the
  // first form is only good for small x.
  return 1571 - 1000 * x / (x * x / 1000 + 281);
}

// Bark value in hundredths of a Bark of a frequency in whole Hz.
int bark(int f) {
  // This is 3.5 atan(f / 7500)^2 + 13.3 atan(0.76 f / 1000) in Bark. For 1000 Hz, a = 132 and b =
  // 654, giving 17518368 / 20000 = 875, or 8.75 Bark.
  const int64_t a = atan_k(2 * f / 15);
  const int64_t b = atan_k(static_cast<int>(int64_t{76} * f / 100));
  return static_cast<int>((7 * a * a + 26600 * b) / 20000);
}

// Rounded Q31 value of 2^(-y) for y >= 0 given in Q31, by shift-and-add.
int32_t pow2_neg_q31(int64_t y) {
  const int64_t q = y >> 31;
  // Taking 1 - frac lets the loop build a power between 1 and 2 from factors (1 + 2^-k),
  // subtracting the log2 of each factor it uses. The whole part q is applied as a shift at the
  // end.
  int64_t g = (int64_t{1} << 31) - (y & 0x7FFFFFFF);  // 1 - frac, in (0, 1]
  int64_t r = int64_t{1} << 30;                        // Q30
  for (int k = 1; k <= 31; ++k) {
    if (g >= log2_one_plus_q31[static_cast<size_t>(k - 1)]) {
      g -= log2_one_plus_q31[static_cast<size_t>(k - 1)];
      r += r >> k;
    }
  }
  // r = 2^(1 - frac) in Q30 = 2^(-frac) in Q31.
  if (q >= 31) return 0;
  // For y = 0 the product comes close to 2^31, so it is capped to stay a positive Q31 value.
  return static_cast<int32_t>(std::min<int64_t>(r >> q, fx::kMax32));
}

// Integer square root, rounded down, found one result bit at a time. For v = 0 the first loop
// shifts bit down to 0 and the result is 0.
uint64_t isqrt64(uint64_t v) {
  uint64_t r = 0, bit = uint64_t{1} << 62;
  while (bit > v) bit >>= 2;
  while (bit) {
    if (v >= r + bit) {
      v -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return r;
}

// Each band is raised to at least its neighbour's level times a slope factor, first upwards in
// frequency and then downwards. The passes work in place, so a peak decays over several bands:
// with factors of 0.1, a level of 1 gives at least 0.1 and then 0.01. up[0] and down[n - 1] are
// not read.
void spread_pass(int32_t* v, int n, const int32_t* up, const int32_t* down) {
  for (int b = 1; b < n; ++b) v[b] = std::max(v[b], mulq(v[b - 1], up[b]));
  for (int b = n - 2; b >= 0; --b) v[b] = std::max(v[b], mulq(v[b + 1], down[b]));
}

}  // namespace

int freq_to_band(int freq, int rate, int n, const int16_t* offset, int band_count) {
  const int line = static_cast<int>((4LL * freq * n / rate + 1) / 2);
  if (line >= n) return band_count;
  for (int b = 0; b < band_count; ++b) {
    if (offset[b] <= line && line < offset[b + 1])
      return line - offset[b] > offset[b + 1] - line ? b + 1 : b;
  }
  return band_count;
}

// Fills the configuration for one block length; psy_analyse needs one for long and one for short
// blocks. The rate must be an AAC rate, since its index selects the band tables. Later parts
// depend on earlier ones: the SNR and TNS limits use coded_bands and the Bark values.
void psy_cfg_init(psy_cfg& cfg, int rate, int bitrate_per_ch, int bandwidth, int channels,
                  int tns_option, bool is_short) {
  std::memset(&cfg, 0, sizeof cfg);
  const int sfi = aac_rate_index(static_cast<uint32_t>(rate));
  const aac_swb_table& t = is_short ? aac_swb_short[static_cast<size_t>(sfi)]
                                    : aac_swb_long[static_cast<size_t>(sfi)];
  const int n = is_short ? 128 : 1024;
  cfg.band_count = t.num_swb;
  for (int b = 0; b <= t.num_swb; ++b) cfg.offset[static_cast<size_t>(b)] = static_cast<int16_t>(t.offset[static_cast<size_t>(b)]);
  cfg.lowpass_line = static_cast<int>(static_cast<int64_t>(bandwidth) * 2 * n / rate);
  cfg.coded_bands = 0;
  // Counts bands that start below the low-pass line, so a band cut by the low-pass still counts as
  // coded.
  while (cfg.coded_bands < cfg.band_count && cfg.offset[static_cast<size_t>(cfg.coded_bands)] < cfg.lowpass_line)
    ++cfg.coded_bands;
  // The short value is the long one divided by 64.
  cfg.clip_energy = is_short ? 31250000 : 2000000000;
  cfg.ms_near_mono = bitrate_per_ch <= 32000;

  // Bark value of every band: the mean of its edges.
  int zbar[kMaxLongBands];
  for (int b = 0; b < cfg.band_count; ++b) {
    const int lo = static_cast<int>(static_cast<int64_t>(rate) * cfg.offset[static_cast<size_t>(b)] / (2 * n));
    const int hi = static_cast<int>(static_cast<int64_t>(rate) * cfg.offset[static_cast<size_t>(b + 1)] / (2 * n));
    zbar[b] = (bark(lo) + bark(hi)) / 2;
  }
  // Slopes in dB per Bark for spreading the energies; the thresholds use 15 upwards and 30
  // downwards.
  const int en_up = is_short ? 15 : (bitrate_per_ch <= 22000 ? 15 : 20);
  const int en_down = is_short ? 20 : 30;
  for (int b = 0; b < cfg.band_count; ++b) {
    const size_t i = static_cast<size_t>(b);
    if (b > 0) {
      const int dz = zbar[b] - zbar[b - 1];
      // dz is in hundredths of a Bark and a factor of 2 in energy is 3.01 dB, so dividing by 301
      // turns dB into a power of two. One Bark (dz = 100) at 15 dB gives 2^(-1500 / 301), about
      // 2^-4.98.
      cfg.thr_up[i] = aacenc_pow2_frac(-15 * dz, 301);
      cfg.en_up[i] = aacenc_pow2_frac(-en_up * dz, 301);
    }
    if (b + 1 < cfg.band_count) {
      const int dz = zbar[b + 1] - zbar[b];
      cfg.thr_down[i] = aacenc_pow2_frac(-30 * dz, 301);
      cfg.en_down[i] = aacenc_pow2_frac(-en_down * dz, 301);
    }
    // Threshold in quiet from the absolute threshold at the band's lower and upper Bark values.
    const int lo = b == 0 ? zbar[0] / 2 : (zbar[b - 1] + zbar[b]) / 2;
    const int hi = b + 1 == cfg.band_count ? zbar[b] : (zbar[b] + zbar[b + 1]) / 2;
    // Bark values of 24 and above share the last table entry, which keeps the index inside
    // kQuietDb.
    const int il = lo >= 2400 ? 24 : lo / 100;
    const int ih = hi >= 2400 ? 24 : hi / 100;
    const int q = std::min(kQuietDb[il], kQuietDb[ih]);
    const int width = cfg.offset[i + 1] - cfg.offset[i];
    // The quieter of the two edge levels, lowered by 68.16 dB, is taken per line and multiplied by
    // the band's width.
    cfg.thr_quiet[i] = fx::sat32(int64_t{width} * aacenc_pow2_frac(100 * q - 6816, 301));
  }
  // Minimum SNR of the coded bands.
  const int pe = aacenc_bits_to_pe(static_cast<int32_t>(static_cast<int64_t>(bitrate_per_ch) * n / rate));
  int prev_upper = 0;
  const int last = std::max(cfg.coded_bands - 1, 0);
  for (int b = 0; b < cfg.band_count; ++b) {
    const size_t i = static_cast<size_t>(b);
    // zbar is the mean of a band's edges, so twice the mean less the lower edge gives the upper
    // edge. dz is then the full Bark width of the band, not the distance between centres used
    // above.
    const int upper = 2 * zbar[b] - prev_upper;
    const int dz = upper - prev_upper;
    prev_upper = upper;
    const int width = cfg.offset[i + 1] - cfg.offset[i];
    // At least 1 even when no band lies below the low-pass, so the division below cannot be by
    // zero.
    const int64_t den = int64_t{std::max(zbar[last], 1)} * width;
    int g = static_cast<int>(int64_t{pe} * dz * 576 / den);
    // g is in thousandths of a power of two. The floor of 1400 keeps 2^(g / 1000) at about 2.64,
    // above the 1.5 subtracted next, so d stays positive.
    g = std::clamp(g, 1400, 8400);
    // 0x8000 is 2^-16 in Q31 and 0xC000 is 1.5 times that, so the quotient is 1 / (2^(g / 1000) -
    // 1.5). For g = 3000 it is 1 / 6.5 = 0.154. The final clamp keeps it between 0.003 and 0.8.
    const int32_t d = fx::sub_sat(aacenc_pow2_frac(g - 16000, 1000), 0xC000);
    int32_t snr = aacenc_frac_div(0x8000, d);
    cfg.min_snr[i] = std::clamp(snr, 6442451, 0x66666680);
  }

  // TNS configuration.
  tns_cfg& tc = cfg.tns;
  // Bit 0 of tns_option enables TNS for short blocks and bit 1 for long ones.
  tc.enabled = is_short ? (tns_option & 1) : ((tns_option >> 1) & 1);
  tc.max_order = is_short ? kTnsMaxOrderShort : kTnsMaxOrderLong;
  tc.coef_res = is_short ? 3 : 4;
  const int row = bitrate_per_ch <= 12000 ? 0 : bitrate_per_ch <= 20000 ? 1 : bitrate_per_ch <= 28000 ? 2
                : bitrate_per_ch <= 36000 ? 3 : bitrate_per_ch <= 52000 ? 4 : 5;
  const tns_class& cl = kTnsClass[row][channels == 2 ? 1 : 0][is_short ? 1 : 0];
  const int16_t* off = cfg.offset.data();
  tc.threshold = cl.threshold;
  // The filter runs from start_band to stop_band, while the predictor is measured over the
  // separate analysis range, which is also limited by the coded bands. low_band marks where
  // thresholds are tightened below the filtered range.
  tc.start_band = freq_to_band(is_short ? 2750 : 1275, rate, n, off, cfg.band_count);
  tc.stop_band = std::min(cfg.band_count, static_cast<int>(is_short ? aac_tns_max_bands_short[static_cast<size_t>(sfi)]
                                                                     : aac_tns_max_bands_long[static_cast<size_t>(sfi)]));
  tc.analysis_start_band = freq_to_band(cl.start_freq, rate, n, off, cfg.band_count);
  tc.analysis_stop_band = std::min(freq_to_band(16000, rate, n, off, cfg.band_count), cfg.coded_bands);
  tc.low_band = freq_to_band(380, rate, n, off, cfg.band_count);
  tc.start_line = off[std::min(tc.start_band, cfg.band_count)];
  tc.stop_line = off[std::min(tc.stop_band, cfg.band_count)];
  tc.analysis_start_line = off[std::min(tc.analysis_start_band, cfg.band_count)];
  tc.analysis_stop_line = off[std::min(tc.analysis_stop_band, cfg.band_count)];
  // Lag window 2^(-E (j + 1/2)^2), E = (0.966 X)^2 / 2^37 (long) or 2^31 (short), X the rate
  // times the class's time resolution rounded down to even; y is the exponent in Q31.
  const int64_t x = 2 * (fx::mul_q31(rate, cl.t) / 2);
  const int64_t y966 = (x * 0x7BA5E2FA) >> 31;  // 0.966 X
  for (int j = 0; j <= tc.max_order; ++j) {
    const int64_t sq = (2 * j + 1) * (2 * j + 1);  // 4 (j + 1/2)^2
    // With E and X as above, the Q31 exponent is y966^2 * sq / 2^8 for long blocks and / 2^2 for
    // short ones. At 44100 Hz and a factor of 0.5, X is 22050 and y966 is 21300. Long lag 0 then
    // has an exponent of 0.0008 and keeps almost all its weight, while long lag 4 (sq = 81) has
    // 0.067 and is scaled by 0.955.
    const int64_t y = (y966 * y966 * sq) >> (is_short ? 2 : 8);
    tc.lag_window[static_cast<size_t>(j)] = pow2_neg_q31(std::min<int64_t>(y, int64_t{1} << 40));
  }
}

// Must run before the channel's first frame. The spectrum buffer stays the caller's: it needs 1024
// words and must live as long as the channel uses it. Full-scale prev_thr stands for having no
// earlier threshold.
void psy_channel_init(psy_channel& ch, int32_t* spectrum) {
  std::memset(&ch, 0, sizeof ch);
  ch.bs.window_seq = ch.bs.next_seq = ONLY_LONG;
  ch.bs.group_count = 1;
  ch.bs.group_len[0] = 1;
  ch.prev_thr.fill(fx::kMax32);
  ch.spectrum = spectrum;
}

// Measures the 1024 new samples in eight blocks of 128 and decides the window sequence one frame
// ahead. The sequence chosen by the previous call becomes current here and can still be changed to
// a start or short one. Block m of this input is the second half of short window m in the next
// call, which is why the attack index can pick the grouping.
void psy_block_switch(block_switch& bs, const int16_t* pcm, int stride) {
  bs.window_seq = bs.next_seq;
  bs.group_count = 4;
  // Uses the attack index of the previous call, so it must run before the index is overwritten
  // below.
  for (int g = 0; g < 4; ++g) bs.group_len[static_cast<size_t>(g)] = kGroups[bs.attack_index][g];
  bs.win_energy[0] = bs.win_energy[1];
  bs.hp_energy[0] = bs.hp_energy[1];
  bs.last_attack = bs.attack;
  bs.last_attack_index = bs.attack_index;

  int32_t x1 = bs.hp_x1, y1 = bs.hp_y1;
  int32_t max_hp = 0;
  for (int m = 0; m < 8; ++m) {
    int64_t we = 0, he = 0;
    for (int n = 0; n < 128; ++n) {
      const int32_t x = pcm[(m * 128 + n) * stride];
      // Shifted per sample, so values with a magnitude below 12 add nothing (11 * 11 = 121 is less
      // than 128).
      we += (int64_t{x} * x) >> 7;
      // First-order high-pass y = 0.755 (x - x1) + 0.51 y1, with y held 16 bits above PCM scale.
      // x1 and y1 continue from the last call, so frames join without a step.
      const int64_t t = 2 * (int64_t{24733} * (x - x1) - ((int64_t{-16695} * y1) >> 16));
      const int32_t y = fx::sat32(t);
      he += ((int64_t{y} * (y >> 16)) >> 16) >> 7;
      x1 = x;
      y1 = y;
    }
    bs.win_energy[1][static_cast<size_t>(m)] = fx::sat32(we);
    bs.hp_energy[1][static_cast<size_t>(m)] = fx::sat32(he);
    max_hp = std::max(max_hp, fx::sat32(he));
  }
  bs.hp_x1 = x1;
  bs.hp_y1 = y1;
  bs.max_hp = max_hp;

  int attack = 0, index = 0;
  for (int m = 0; m < 8; ++m) {
    const int32_t prev = m == 0 ? bs.hp_energy[0][7] : bs.hp_energy[1][static_cast<size_t>(m - 1)];
    // The reference includes only blocks before m, so an attack cannot raise the level it is
    // compared with. A block counts when its energy is more than ten times this average, and the
    // last such block sets the index.
    bs.smoothed_hp = sat_add(mulq(bs.smoothed_hp, kHpSmooth), mulq(prev, kHpNew));
    if (mulq(bs.hp_energy[1][static_cast<size_t>(m)], kAttackRatio) > bs.smoothed_hp) {
      attack = 1;
      index = m;
    }
  }
  if (max_hp <= kMinAttackEnergy) attack = 0;
  if (!attack && bs.last_attack && bs.last_attack_index == 7) {
    attack = 1;
    index = 7;
  }
  bs.attack = attack;
  bs.attack_index = index;

  // An attack ahead needs a short slope on the right of the current frame. A long frame becomes a
  // start window. A stop window has a long right slope, so it becomes eight short instead. Without
  // an attack, a short frame is followed by a stop window that leads back to long ones.
  if (attack) {
    bs.next_seq = EIGHT_SHORT;
    if (bs.window_seq == ONLY_LONG) bs.window_seq = LONG_START;
    if (bs.window_seq == LONG_STOP) {
      bs.window_seq = EIGHT_SHORT;
      for (int g = 0; g < 4; ++g) bs.group_len[static_cast<size_t>(g)] = kStopToShortGroups[g];
    }
  } else {
    bs.next_seq = ONLY_LONG;
    if (bs.window_seq == EIGHT_SHORT) bs.next_seq = LONG_STOP;
  }
}

// Gives both channels one window sequence and, for short blocks, one grouping, as a common window
// requires. The grouping comes from the channel with the larger high-pass peak, or from a on a
// tie. Only the current sequence is changed; next_seq stays separate and is reconciled in the next
// call.
void psy_sync_windows(block_switch& a, block_switch& b) {
  const int seq = kSyncTable[a.window_seq][b.window_seq];
  a.window_seq = b.window_seq = seq;
  if (seq == EIGHT_SHORT) {
    if (a.max_hp < b.max_hp) {
      a.group_count = b.group_count;
      a.group_len = b.group_len;
    } else {
      b.group_count = a.group_count;
      b.group_len = a.group_len;
    }
  }
}

namespace {

// DCT-IV of m folded values u (in place in `lines`), scaled by 1/m, through an m/2-point FFT;
// `scratch` holds m words: the pre-twiddled values, then the result before it goes back.
void dct4(int32_t* lines, int m, int32_t* scratch) {
  const int h = m / 2;
  const int16_t* pre = m == 1024 ? mdct_twiddle_long_q15.data() : mdct_twiddle_short_q15.data();
  const int16_t* post = m == 1024 ? mdct_post_long_q15.data() : mdct_post_short_q15.data();
  int32_t* t = scratch;
  int32_t* p = lines;  // the folded values are consumed by the pre-twiddle
  for (int n = 0; n < h; ++n) {
    const int64_t a = lines[2 * n], b = lines[m - 1 - 2 * n];
    const int64_t c = pre[2 * n], s = pre[2 * n + 1];
    // (a - jb)(c + js), each product halved twice.
    t[2 * n] = static_cast<int32_t>(((a * c) >> 17) + ((b * s) >> 17));
    t[2 * n + 1] = static_cast<int32_t>(((a * s) >> 17) - ((b * c) >> 17));
  }
  // The FFT writes over the folded input in lines, which the pre-twiddle has fully used, so
  // scratch is free to collect the output.
  aacenc_fft_r8(t, p, h);
  int32_t* out = scratch;
  for (int k = 0; k < h; ++k) {
    const int64_t pr = p[2 * k], pi = p[2 * k + 1];
    const int64_t c = post[2 * k], s = post[2 * k + 1];
    out[2 * k] = fx::sat32(((pr * c) >> 14) - ((pi * s) >> 14));
    // Real parts fill the even lines from the bottom and imaginary parts the odd lines from the
    // top.
    out[m - 1 - 2 * k] = fx::sat32(((pr * s) >> 14) + ((pi * c) >> 14));
  }
  std::memcpy(lines, out, static_cast<size_t>(m) * sizeof(int32_t));
}

// Windowed and folded block of 2n samples z (given by accessor) into n values.
template <typename Z>
void fold(const Z& z, int n, int32_t* u) {
  for (int i = 0; i < n / 2; ++i) {
    // The sum fits in 32 bits: the largest product is 32768 * 32767 and twice that is 2147418112,
    // just below 2^31. This relies on the caller's shift leaving samples within 16 bits.
    u[i] = -z(3 * n / 2 + i) - z(3 * n / 2 - 1 - i);
    u[n / 2 + i] = z(i) - z(n - 1 - i);
  }
}

}  // namespace

// Transforms a block of 2048 samples: the delay line followed by the first 448 samples of pcm. The
// other 576 new samples are look-ahead for the block switch, so its decision can still shape this
// window. The result is block floating point: a true line is spectrum * 2^exp, with one exponent
// shared by all eight short windows.
void psy_filterbank(psy_channel& ch, const int16_t* pcm, int stride, int32_t* scratch) {
  const int seq = ch.bs.window_seq;
  auto sample = [&](int i) -> int32_t {
    return i < kDelayLine ? ch.delay[static_cast<size_t>(i)] : pcm[(i - kDelayLine) * stride];
  };
  // Headroom over the samples the window does not zero.
  int lo = 0, hi = 2048;
  if (seq == LONG_START) hi = kDelayLine;
  if (seq == LONG_STOP) lo = 448;
  if (seq == EIGHT_SHORT) { lo = 448; hi = kDelayLine; }
  uint32_t acc = 0;
  for (int i = lo; i < hi; ++i) {
    const int32_t s = sample(i);
    // The sign is folded out, so the highest set bit of acc shows the largest magnitude of either
    // sign.
    acc |= static_cast<uint32_t>((static_cast<uint32_t>(s) << 16) ^ static_cast<uint32_t>(s >> 15));
  }
  int m = (acc == 0 ? 32 : __builtin_clz(acc)) - 1;
  const int e0 = seq == EIGHT_SHORT ? 8 : 11;
  // The exponent starts at 11 for long and 8 for short blocks, log2 of the transform length plus
  // one. Capping m there keeps it from going negative.
  m = std::min(m, e0);

  int32_t* spec = ch.spectrum;
  if (seq != EIGHT_SHORT) {
    auto win = [&](int n) -> int32_t {
      if (n < 1024) {
        if (seq == LONG_STOP) {
          if (n < 448) return 0;
          // A stop window rises with the short sine slope between samples 448 and 576 to match the
          // short block before it; the start window mirrors this on its right side.
          if (n < 576) return sine_short_q15[static_cast<size_t>(n - 448)];
          return 32767;
        }
        return kbd_long_q15[static_cast<size_t>(n)];
      }
      const int r = n - 1024;
      if (seq == LONG_START) {
        if (r < 448) return 32767;
        if (r < 576) return sine_short_q15[static_cast<size_t>(127 - (r - 448))];
        return 0;
      }
      return kbd_long_q15[static_cast<size_t>(1023 - r)];
    };
    auto z = [&](int n) -> int32_t { return (sample(n) * win(n)) * (1 << m); };
    fold(z, 1024, spec);
    dct4(spec, 1024, scratch);
  } else {
    for (int w = 0; w < 8; ++w) {
      const int base = 448 + 128 * w;
      auto z = [&](int n) -> int32_t {
        const int32_t wv = n < 128 ? sine_short_q15[static_cast<size_t>(n)] : sine_short_q15[static_cast<size_t>(255 - n)];
        return (sample(base + n) * wv) * (1 << m);
      };
      fold(z, 128, spec + 128 * w);
      dct4(spec + 128 * w, 128, scratch);
    }
  }
  int64_t energy = 0;
  for (int k = 0; k < 1024; ++k) energy = std::min<int64_t>(energy + ((int64_t{spec[k]} * spec[k]) >> 32), fx::kMax32);
  const int32_t en = fx::sat32(2 * energy);
  // Shifting lines by s multiplies energy by 4^s, so only half of the energy headroom may be used.
  // With e0 - m = 8 and 10 free bits, s is 5 and the exponent 3.
  const int s = std::min(e0 - m, fx::norm32(en) / 2);
  for (int k = 0; k < 1024; ++k) spec[k] = fx::shl_sat(spec[k], s);
  ch.exp = e0 - m - s;

  // The delay line keeps its last 576 samples and takes the 1024 new ones.
  std::memmove(ch.delay.data(), ch.delay.data() + 1024, 576 * sizeof(int16_t));
  // The delay line may only move after the transform, because sample() reads from it.
  for (int i = 0; i < 1024; ++i) ch.delay[static_cast<size_t>(576 + i)] = pcm[i * stride];
}

// Measures how well the lines of one window predict each other across frequency and returns the
// gain in percent, or 0 if TNS cannot be used. y is scratch indexed by line number, so it needs
// room up to analysis_stop_line. The window's TNS fields are reset first, so an early return
// leaves the filter off.
int tns_detect(const tns_cfg& cfg, const int16_t* offset, const int32_t* lines, const int32_t* energy,
               tns_data& t, int w, int32_t* y) {
  const size_t wi = static_cast<size_t>(w);
  t.active[wi] = 0;
  t.gain[wi] = 0;
  t.n_filt[wi] = 0;
  t.order[wi] = 0;
  if (!cfg.enabled || cfg.analysis_stop_line <= cfg.analysis_start_line) return 0;
  const int start = cfg.analysis_start_line, stop = cfg.analysis_stop_line;
  uint32_t acc = 0;
  for (int b = cfg.analysis_start_band; b < cfg.analysis_stop_band; ++b) {
    const int32_t e = energy[b];
    // The weight follows 1 / sqrt(energy) to even out level differences between bands: an energy
    // of 2^21 gives 2^20, and four times that energy gives half the weight, 2^19.
    const int32_t weight = e <= 0 ? fx::kMax32
        : static_cast<int32_t>(std::min<uint64_t>(isqrt64((uint64_t{1} << 61) / static_cast<uint64_t>(e)), fx::kMax32));
    for (int n = offset[b]; n < offset[b + 1]; ++n) {
      const int32_t v = fx::sat32(2 * ((int64_t{lines[n]} * (weight >> 16)) >> 16));
      y[n] = v;
      acc |= static_cast<uint32_t>(v ^ (v >> 31));
    }
  }
  const int h = acc == 0 ? 31 : __builtin_clz(acc) - 1;
  for (int n = start; n < stop; ++n) y[n] = fx::shl_sat(y[n], h);
  const int order = cfg.max_order;
  int32_t r[kTnsMaxOrderLong + 1] = {};
  for (int k = 0; k <= order; ++k) {
    int64_t sum = 0;
    // After normalising, each term is at most 2^21, so even 1024 of them only reach the 32-bit
    // limit, where the sum saturates.
    for (int n = start; n + k < stop; ++n) sum += ((int64_t{y[n]} * (y[n + k] >> 16)) >> 16) >> 9;
    r[k] = fx::sat32(sum);
  }
  if (r[0] <= 0) return 0;
  for (int k = 0; k <= order; ++k) r[k] = mulq(r[k], cfg.lag_window[static_cast<size_t>(k)]);
  return tns_levinson(cfg, r, t, w);
}

int tns_levinson(const tns_cfg& cfg, const int32_t* r, tns_data& t, int w) {
  const size_t wi = static_cast<size_t>(w);
  const int order = cfg.max_order;
  t.active[wi] = 0;
  t.gain[wi] = 0;
  t.order[wi] = 0;
  if (r[0] <= 0) return 0;
  int32_t a[kTnsMaxOrderLong] = {}, bb[kTnsMaxOrderLong] = {};
  for (int i = 0; i < order; ++i) {
    a[i] = r[i];
    bb[i] = r[i + 1];
  }
  int32_t* coef = t.coef[wi].data();
  for (int j = 0; j < order; ++j) {
    // A coefficient beyond 1 in magnitude has no stable filter. Some of coef may already be
    // written by then, but active and gain are still 0.
    if (std::abs(static_cast<int64_t>(bb[j])) > a[0]) return 0;
    const int32_t k = -aacenc_frac_div(bb[j], a[0]);
    coef[j] = k;
    for (int i = j; i < order; ++i) {
      // Both updates need the values from before this step, so the old bb[i] is saved first.
      const int32_t old_b = bb[i];
      bb[i] = sat_add(bb[i], mulq(k, a[i - j]));
      a[i - j] = sat_add(a[i - j], mulq(k, old_b));
    }
  }
  // A tiny residual would make the ratio meaningless or divide by zero, so it counts as no gain.
  const int gain = a[0] <= 200 ? 0 : static_cast<int>(100LL * r[0] / a[0]);
  t.gain[wi] = gain;
  t.active[wi] = gain > cfg.threshold;
  t.order[wi] = order;
  return gain;
}

// True when the gains differ by less than 3 percent of the second: 205 against 200 passes (500 <
// 600), 207 does not. Two zero gains return false.
bool tns_take_first(int g0, int g1) { return std::abs(g1 - g0) * 100 < 3 * g1; }

// Maps each coefficient to the index of the highest threshold below it, from -8 to 7 at 4 bits or
// -4 to 3 at 3 bits, with the lowest index as the default. The coefficient is replaced by its
// dequantised value, so the filter runs with what the index stands for. The order may drop to 0,
// in which case tns_filter leaves the lines as they are.
void tns_quantise(const tns_cfg& cfg, tns_data& t, int w) {
  const size_t wi = static_cast<size_t>(w);
  const int res = cfg.coef_res;
  const int half = 1 << (res - 1);
  const int32_t* thr = res == 4 ? tns_thr4_q31.data() : tns_thr3_q31.data();
  const int32_t* iq = res == 4 ? tns_iq4_q31.data() : tns_iq3_q31.data();
  int order = t.order[wi];
  for (int j = 0; j < order; ++j) {
    int idx = -half;
    for (int i = -half + 1; i < half; ++i)
      if (thr[i + half] < t.coef[wi][static_cast<size_t>(j)]) idx = i;
    t.index[wi][static_cast<size_t>(j)] = idx;
    t.coef[wi][static_cast<size_t>(j)] = iq[idx + half];
  }
  // Trailing coefficients within +-0.1 (index 0) are not worth their bits.
  while (order > 0 && std::abs(int64_t{t.coef[wi][static_cast<size_t>(order - 1)]}) <= kTnsDropLimit) --order;
  t.order[wi] = order;
  t.n_filt[wi] = 1;
  t.coef_res[wi] = res;
}

// Lattice FIR filter run in place over rising lines, with its state starting at zero. Values are
// halved on entry to leave headroom in the stages and doubled with saturation at the end.
void tns_filter(int32_t* lines, int start, int stop, const int32_t* coef, int order) {
  if (order <= 0) return;
  int32_t bwd_prev[kTnsMaxOrderLong + 1] = {};
  for (int n = start; n < stop; ++n) {
    int32_t fwd = lines[n] / 2;
    int32_t bwd[kTnsMaxOrderLong + 1];
    bwd[0] = fwd;
    for (int i = 0; i < order; ++i) {
      const int32_t nf = sat_add(fwd, mulq(coef[i], bwd_prev[i]));
      // Uses fwd from before this stage, so fwd may only be replaced afterwards.
      bwd[i + 1] = sat_add(bwd_prev[i], mulq(coef[i], fwd));
      fwd = nf;
    }
    for (int i = 0; i <= order; ++i) bwd_prev[i] = bwd[i];
    lines[n] = fx::sat32(2 * int64_t{fwd});
  }
}

namespace {

void band_energies(const int32_t* lines, const int16_t* off, int bands, int32_t* out) {
  for (int b = 0; b < bands; ++b) {
    int64_t e = 0;
    for (int n = off[b]; n < off[b + 1]; ++n) e = std::min<int64_t>(e + ((int64_t{lines[n]} * lines[n]) >> 31), fx::kMax32);
    out[b] = static_cast<int32_t>(e);
  }
}

// Thresholds, TNS and spread energies of one window (`w`: 0 for long, else the short window).
void window_thresholds(const psy_cfg& cfg, psy_channel& ch, int w, bool is_short, const psy_channel* first,
                       int32_t* scratch) {
  const int n = is_short ? 128 : 1024;
  int32_t* lines = ch.spectrum + (is_short ? 128 * w : 0);
  const int bands = cfg.band_count;
  int32_t* en = ch.energy.data() + (is_short ? 16 * w : 0);
  int32_t* thr = ch.threshold.data() + (is_short ? 16 * w : 0);
  int32_t* spread = ch.spread.data() + (is_short ? 16 * w : 0);
  // Energies scale with 4^exp, so absolute limits such as clip_energy and thr_quiet are shifted by
  // k to match this window's spectrum. Short windows take 128 lines and 16 band slots each.
  const int k = 2 * (ch.exp + 1);
  for (int i = cfg.lowpass_line; i < n; ++i) lines[i] = 0;
  band_energies(lines, cfg.offset.data(), bands, en);

  tns_data& t = ch.tns;
  const size_t wi = static_cast<size_t>(w);
  tns_detect(cfg.tns, cfg.offset.data(), lines, en, t, w, scratch);
  if (first) {
    // Sharing the first channel's filter when the gains nearly match gives both channels identical
    // TNS data. This relies on the first channel being processed already, so its coefficients are
    // the quantised ones.
    if (tns_take_first(first->tns.gain[wi], t.gain[wi])) {
      t.active[wi] = first->tns.active[wi];
      t.order[wi] = first->tns.order[wi];
      t.n_filt[wi] = first->tns.n_filt[wi];
      t.coef_res[wi] = first->tns.coef_res[wi];
      t.index[wi] = first->tns.index[wi];
      t.coef[wi] = first->tns.coef[wi];
    } else if (t.active[wi]) {
      tns_quantise(cfg.tns, t, w);
    }
  } else if (t.active[wi]) {
    tns_quantise(cfg.tns, t, w);
  }
  if (t.active[wi]) t.length[wi] = bands - cfg.tns.start_band;
  else t.n_filt[wi] = 0;

  // Thresholds come from the energies before TNS filtering; the energies are measured again
  // afterwards because the quantiser sees the filtered lines.
  for (int b = 0; b < bands; ++b) thr[b] = std::min(mulq(en[b], kThrRatio), cfg.clip_energy >> std::min(k, 31));
  if (t.active[wi]) {
    int stop = cfg.tns.stop_line;
    if (!is_short) stop = std::min(stop, cfg.lowpass_line);
    tns_filter(lines, cfg.tns.start_line, stop, t.coef[wi].data(), t.order[wi]);
    band_energies(lines, cfg.offset.data(), bands, en);
  }
  spread_pass(thr, bands, cfg.thr_up.data(), cfg.thr_down.data());
  for (int b = 0; b < bands; ++b) thr[b] = std::max(thr[b], cfg.thr_quiet[static_cast<size_t>(b)] >> std::min(k, 31));
  if (!is_short) {
    const int seq = ch.bs.window_seq;
    // Brings the previous threshold to this frame's scale: if the exponent falls from 5 to 4, d is
    // 2 and the stored value is multiplied by 4.
    const int d = 2 * (ch.prev_exp - ch.exp);
    for (int b = 0; b < bands; ++b) {
      int32_t prev = seq == LONG_STOP ? fx::kMax32 : fx::shl_sat(ch.prev_thr[static_cast<size_t>(b)], d);
      // Pre-echo control: a threshold may at most double from one long frame to the next, but
      // keeps at least 1 percent of its own value. With a previous value of 100 and a new one of
      // 1000 it becomes 200. Start and stop windows break the chain by using full scale, since
      // short blocks lie between them.
      thr[b] = std::max(std::min(thr[b], fx::shl_sat(prev, 1)), mulq(thr[b], kPreEchoShare));
      ch.prev_thr[static_cast<size_t>(b)] = seq == LONG_START ? fx::kMax32 : thr[b];
    }
    ch.prev_exp = ch.exp;
  }
  // Allows 6 dB less noise in the bands just below the filtered range. This comes after prev_thr
  // is stored, so it does not carry into the next frame.
  if (t.active[wi])
    for (int b = cfg.tns.low_band; b < cfg.tns.start_band; ++b) thr[b] >>= 2;
  std::copy(en, en + bands, spread);
  spread_pass(spread, bands, cfg.en_up.data(), cfg.en_down.data());
}

}  // namespace

// Runs one frame for one or two channels; pcm must hold 1024 samples per channel at the given
// stride and scratch at least 1024 words. The outputs point into the channel state and the
// configuration, so they must be used before the next call for these channels.
void psy_analyse(const psy_cfg& lcfg, const psy_cfg& scfg, psy_channel* const* ch, int channels,
                 const int16_t* const* pcm, int stride, bool common_window_allowed,
                 aacenc_psy_out_ch* out, psy_out_el& el, int32_t* scratch) {
  for (int c = 0; c < channels; ++c) psy_block_switch(ch[c]->bs, pcm[c], stride);
  const bool pair = channels == 2 && common_window_allowed;
  // Must come before the filterbank, which shapes its windows by the final sequence.
  if (pair) psy_sync_windows(ch[0]->bs, ch[1]->bs);
  for (int c = 0; c < channels; ++c) {
    block_switch& bs = ch[c]->bs;
    if (bs.window_seq != EIGHT_SHORT) {
      bs.group_count = 1;
      bs.group_len = {1, 0, 0, 0, 0, 0, 0, 0};
    }
    psy_filterbank(*ch[c], pcm[c], stride, scratch);
  }
  if (channels == 2) {
    // Both spectra move to the larger exponent so that lines and energies can be compared
    // directly. Thresholds are computed afterwards, since they depend on the exponent.
    const int e = std::max(ch[0]->exp, ch[1]->exp);
    for (int c = 0; c < 2; ++c) {
      const int d = e - ch[c]->exp;
      if (d) for (int i = 0; i < 1024; ++i) ch[c]->spectrum[i] = fx::shr(ch[c]->spectrum[i], d);
      ch[c]->exp = e;
    }
  }
  for (int c = 0; c < channels; ++c) {
    const bool is_short = ch[c]->bs.window_seq == EIGHT_SHORT;
    const psy_cfg& cfg = is_short ? scfg : lcfg;
    const psy_channel* first = (c == 1) ? ch[0] : nullptr;
    if (first && first->bs.window_seq != ch[c]->bs.window_seq) first = nullptr;
    for (int w = 0; w < (is_short ? 8 : 1); ++w) window_thresholds(cfg, *ch[c], w, is_short, first, scratch);
  }

  // Mid/side per band.
  el.common_window = pair ? 1 : 0;
  el.ms_mode = 0;
  el.ms_flags.fill(0);
  el.activity = 125;
  if (pair) {
    const bool is_short = ch[0]->bs.window_seq == EIGHT_SHORT;
    const psy_cfg& cfg = is_short ? scfg : lcfg;
    int ms_count = 0, total = 0;
    int64_t ratio_sum = 0;
    // Decided per group of windows (one long window is one group): the bitstream carries one
    // flag per group and band.
    const int groups = is_short ? ch[0]->bs.group_count : 1;
    int w0 = 0;
    for (int g = 0; g < groups; ++g) {
      const int glen = is_short ? ch[0]->bs.group_len[static_cast<size_t>(g)] : 1;
      for (int b = 0; b < cfg.band_count; ++b) {
        const int lo = cfg.offset[static_cast<size_t>(b)], hi = cfg.offset[static_cast<size_t>(b) + 1];
        int64_t em = 0, es = 0, tl = 0, tr = 0, enl = 0, enr = 0;
        std::array<int32_t, 8> wm{}, wsd{};
        for (int w = w0; w < w0 + glen; ++w) {
          const size_t i = static_cast<size_t>((is_short ? 16 * w : 0) + b);
          const int32_t* l = ch[0]->spectrum + (is_short ? 128 * w : 0);
          const int32_t* r = ch[1]->spectrum + (is_short ? 128 * w : 0);
          int64_t m1 = 0, s1 = 0;
          for (int n = lo; n < hi; ++n) {
            // Each input is halved before adding, so the mid and side values fit in 32 bits.
            const int32_t mv = (l[n] >> 1) + (r[n] >> 1), sv = (l[n] >> 1) - (r[n] >> 1);
            m1 = std::min<int64_t>(m1 + ((int64_t{mv} * mv) >> 31), fx::kMax32);
            s1 = std::min<int64_t>(s1 + ((int64_t{sv} * sv) >> 31), fx::kMax32);
          }
          wm[static_cast<size_t>(w - w0)] = static_cast<int32_t>(m1);
          wsd[static_cast<size_t>(w - w0)] = static_cast<int32_t>(s1);
          em += m1;
          es += s1;
          tl += ch[0]->threshold[i];
          tr += ch[1]->threshold[i];
          enl += ch[0]->energy[i];
          enr += ch[1]->energy[i];
        }
        auto sat = [](int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, fx::kMax32)); };
        // Threshold over energy, with the energy raised to at least the threshold so the ratio
        // stays below 1; the added 1 avoids dividing by zero. For equal channels of energy 1000000
        // and threshold 1000, left/right gives 0.001 * 0.001, while mid/side gives 0.001 times
        // almost 1 because the side is empty, so mid/side wins.
        auto q = [](int32_t t, int32_t e) { return aacenc_frac_div(t, fx::add_sat(std::max(e, t), 1)); };
        const int32_t plr = mulq(q(sat(tl), sat(enl)), q(sat(tr), sat(enr)));
        const int32_t mt = std::min(sat(tl), sat(tr));
        const int32_t pms = mulq(q(mt, sat(em)), q(mt, sat(es)));
        // Added before the tests below, so bands that stay left/right count towards the activity
        // too.
        ratio_sum += (int64_t{plr} + 1) / (int64_t{pms} + 1);
        ++total;
        if (pms <= plr) continue;
        // At low rates the thresholds rise until the weaker of mid and side is left out of the
        // band, so both channels come back as the stronger one: a source panned 4 dB to one side
        // lost 1.4 dB in its channel and gained 1.4 dB in the other. There the band stays left/right
        // unless the weaker one is too small to matter (channels within about 1 dB of each other).
        if (cfg.ms_near_mono && 300 * std::min(em, es) >= std::max(em, es)) continue;
        el.ms_flags[static_cast<size_t>((is_short ? 16 * g : 0) + b)] = 1;
        ++ms_count;
        for (int w = w0; w < w0 + glen; ++w) {
          const size_t i = static_cast<size_t>((is_short ? 16 * w : 0) + b);
          int32_t* l = ch[0]->spectrum + (is_short ? 128 * w : 0);
          int32_t* r = ch[1]->spectrum + (is_short ? 128 * w : 0);
          for (int n = lo; n < hi; ++n) {
            const int32_t lv = l[n], rv = r[n];
            // From here channel 0 holds mid and channel 1 side in this band. The energies come
            // from wm and wsd, measured before the lines were overwritten.
            l[n] = fx::add_sat(lv >> 1, rv >> 1);
            r[n] = fx::sub_sat(lv >> 1, rv >> 1);
          }
          ch[0]->threshold[i] = ch[1]->threshold[i] = std::min(ch[0]->threshold[i], ch[1]->threshold[i]);
          ch[0]->energy[i] = wm[static_cast<size_t>(w - w0)];
          ch[1]->energy[i] = wsd[static_cast<size_t>(w - w0)];
          ch[0]->spread[i] = ch[1]->spread[i] = std::min(ch[0]->spread[i], ch[1]->spread[i]) / 2;
        }
      }
      w0 += glen;
    }
    el.ms_mode = ms_count == 0 ? 0 : ms_count == total ? 2 : 1;
    // The rest is an integer form of 125 + 28 atan(v / 100), driven by the mean left/right to
    // mid/side ratio. A mean of 0 gives v = -241 and an activity of 92; very large means level off
    // at 168.
    int64_t v = 37 * ratio_sum / std::max(total, 1) - 241;
    v = std::clamp<int64_t>(v, -10000, 10000);
    int64_t y;
    if (std::llabs(v) < 100) y = 100 * v / (v * v / 356 + 100);
    else y = (v < 0 ? -157 : 157) - 100 * v / (v * v / 100 + 28);
    el.activity = static_cast<int>(28 * y / 100 + 125);
  }

  // Outputs, short windows combined per group.
  for (int c = 0; c < channels; ++c) {
    psy_channel& pc = *ch[c];
    aacenc_psy_out_ch& o = out[c];
    const bool is_short = pc.bs.window_seq == EIGHT_SHORT;
    const psy_cfg& cfg = is_short ? scfg : lcfg;
    o.band_count = cfg.band_count;
    o.window_seq = pc.bs.window_seq;
    // The shape describes the right half of the window: 1 for the long KBD slope, 0 for the short
    // sine slope.
    o.window_shape = (o.window_seq == ONLY_LONG || o.window_seq == LONG_STOP) ? 1 : 0;
    o.offset = cfg.offset.data();
    o.spectrum = pc.spectrum;
    o.exp = pc.exp;
    o.tns = &pc.tns;
    o.groups = is_short ? pc.bs.group_count : 1;
    o.group_len = pc.bs.group_len;
    o.energy.fill(0);
    o.spread.fill(0);
    o.threshold.fill(0);
    o.min_snr.fill(0);
    int grouping = 0, w = 0;
    for (int g = 0; g < o.groups; ++g) {
      for (int j = 0; j < o.group_len[static_cast<size_t>(g)]; ++j, ++w) {
        // One bit for each window after the first, set when it belongs to the same group as the
        // one before. Lengths {1, 3, 3, 1} give 0110110.
        if (w > 0) grouping = (grouping << 1) | (j > 0 ? 1 : 0);
        for (int b = 0; b < cfg.band_count; ++b) {
          const size_t src = static_cast<size_t>((is_short ? 16 * w : 0) + b);
          // Outputs are packed by band_count per group, unlike the channel arrays and ms_flags,
          // which step by 16.
          const size_t dst = static_cast<size_t>(g * cfg.band_count + b);
          o.energy[dst] = fx::add_sat(o.energy[dst], pc.energy[src]);
          o.spread[dst] = fx::add_sat(o.spread[dst], pc.spread[src]);
          o.threshold[dst] = fx::add_sat(o.threshold[dst], pc.threshold[src]);
          o.min_snr[dst] = cfg.min_snr[static_cast<size_t>(b)];
        }
      }
    }
    o.grouping = is_short ? grouping : 0;
    // Coded bands: up to the last band with a non-zero line in any window.
    int last = -1;
    // Each window is searched from the top only down to the best band so far, so last can only
    // rise; a silent channel ends with 0 coded bands.
    for (int ww = 0; ww < (is_short ? 8 : 1); ++ww)
      for (int b = cfg.band_count - 1; b > last; --b) {
        bool nz = false;
        for (int n = cfg.offset[static_cast<size_t>(b)]; n < cfg.offset[static_cast<size_t>(b) + 1] && !nz; ++n)
          nz = pc.spectrum[(is_short ? 128 * ww : 0) + n] != 0;
        if (nz) { last = b; break; }
      }
    o.coded_bands = last + 1;
    int64_t we = 0, he = 0;
    for (int m = 0; m < 8; ++m) {
      we += pc.bs.win_energy[1][static_cast<size_t>(m)];
      he += pc.bs.hp_energy[1][static_cast<size_t>(m)];
    }
    o.win_energy = fx::sat32(we);
    o.hp_energy = fx::sat32(he);
  }
  // Channels with a common window share one band limit, so the larger is used for both.
  if (pair) out[0].coded_bands = out[1].coded_bands = std::max(out[0].coded_bands, out[1].coded_bands);
}

}  // namespace aacenc
