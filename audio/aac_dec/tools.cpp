// Stereo and spectral tools: noise pairing, M/S, intensity, alignment to window exponents, PNS
// and TNS, on per-band block floating point.
#include <algorithm>
#include <cstring>

#include "aacdec_internal.h"
#include "cx_math.h"

namespace {
// State of the pseudo-random noise, one instance for all channels. Bands draw from seed in turn
// and finish_channel moves it on by step, so the order in which channels are processed decides the
// noise they get.
struct noise_gen {
  uint16_t seed;
  uint16_t step;
};
noise_gen noise;

constexpr std::array<int32_t, 4> kNoiseGain{0x08000000, 0x09837F05, 0x0B504F33, 0x0D744FCD};

// Rounds half away from zero and clamps, since 1.0 itself has no Q31 form and becomes 0x7FFFFFFF.
constexpr int32_t q31(double v) {
  double s = v * 2147483648.0;
  if (s >= 2147483647.0) return 0x7FFFFFFF;
  if (s <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(s < 0 ? s - 0.5 : s + 0.5);
}
// Entry i belongs to the signed coefficient i - 2^(Bits-1), hence the + 4 and + 8 at the lookup.
// The two signs use different divisors: with 3 bits, 3 gives sin(3/3.5 x 90 degrees), about 0.975,
// and -4 gives sin(-4/4.5 x 90 degrees), about -0.985.
template <int Bits>
constexpr std::array<int32_t, (1 << Bits)> tns_table() {
  std::array<int32_t, (1 << Bits)> t{};
  double pos = ((1 << (Bits - 1)) - 0.5) / (cx::kPi / 2);
  double neg = ((1 << (Bits - 1)) + 0.5) / (cx::kPi / 2);
  for (int i = 0; i < (1 << Bits); ++i) {
    int c = i - (1 << (Bits - 1));
    t[i] = q31(cx::sin(c / (c >= 0 ? pos : neg)));
  }
  return t;
}

bool band_bit(const uint8_t* bits, int idx) { return (bits[idx >> 3] >> (idx & 7)) & 1; }
void set_band_bit(uint8_t* bits, int idx) { bits[idx >> 3] = static_cast<uint8_t>(bits[idx >> 3] | (1 << (idx & 7))); }

bool is_short(const aacdec_channel* ch) { return ch->ics.window_sequence == EIGHT_SHORT_SEQUENCE; }
const uint16_t* offsets(const aacdec_channel* ch) {
  const aacdec_sfi_row& row = aacdec_sfi(ch->ics.sfi);
  return is_short(ch) ? row.swb_short : row.swb_long;
}
bool has_noise(const aacdec_channel* ch) {
  for (uint8_t v : ch->noise_bands)
    if (v) return true;
  return false;
}
}  // namespace

const std::array<int32_t, 8> aacdec_tns_coef3 = tns_table<3>();
const std::array<int32_t, 16> aacdec_tns_coef4 = tns_table<4>();

void aacdec_noise_reset() { noise = {}; }

// ---- pair tools -----------------------------------------------------------------------------------
void aacdec_ms_noise_pairing(aacdec_channel* ch0, aacdec_channel* ch1) {
  // Marks M/S bands in the pair flags, which pns later uses to share seeds. Where both channels
  // are noise the M/S bit then only means shared noise, so it is cleared. This must run before
  // aacdec_ms_stereo and aacdec_intensity_stereo read the mask.
  uint8_t* ms = ch0->ms_mask();
  uint8_t* pair = ch0->pair_flags();
  for (int g = 0; g < ch0->ics.num_window_groups; ++g)
    for (int b = 0; b < ch0->ics.max_sfb; ++b) {
      if (!((ms[1 + b] >> g) & 1)) continue;
      int idx = (is_short(ch0) ? 16 * g : 0) + b;
      set_band_bit(pair, idx);
      if (band_bit(ch0->noise_bands, idx) && band_bit(ch1->noise_bands, idx))
        ms[1 + b] = static_cast<uint8_t>(ms[1 + b] & ~(1 << g));
    }
}

// Replaces the two channels by their sum and difference. Mask and codebooks are indexed by group,
// exponents and lines by window, so w runs on across the groups.
void aacdec_ms_stereo(aacdec_channel* ch0, aacdec_channel* ch1) {
  const uint8_t* ms = ch0->ms_mask();
  const uint16_t* off = offsets(ch0);
  bool sh = is_short(ch0);
  int16_t* e0 = ch0->band_exponent();
  int16_t* e1 = ch1->band_exponent();
  int w = 0;
  for (int g = 0; g < ch0->ics.num_window_groups; ++g) {
    for (int wi = 0; wi < ch0->ics.window_group_length[g]; ++wi, ++w) {
      int32_t* l = ch0->spectrum() + (sh ? 128 * w : 0);
      int32_t* r = ch1->spectrum() + (sh ? 128 * w : 0);
      for (int b = 0; b < ch0->ics.max_sfb; ++b) {
        if (!((ms[1 + b] >> g) & 1)) continue;
        int cidx = (sh ? 16 * g : 0) + b;
        // Noise and intensity bands take no M/S matrix (intensity reads the bit as a sign).
        if (ch0->codebook()[cidx] >= NOISE_HCB || ch1->codebook()[cidx] >= NOISE_HCB) continue;
        int eidx = (sh ? 16 * w : 0) + b;
        int el = e0[eidx], er = e1[eidx];
        // Both channels move to the larger exponent plus one, the extra bit making room for the
        // sum. With el = 5 and er = 3, e is 6 and the lines shift right by 1 and 3.
        int e = (el > er ? el : er) + 1;
        e0[eidx] = e1[eidx] = static_cast<int16_t>(e);
        for (int k = off[b]; k < off[b + 1]; ++k) {
          int32_t a = fx::shr(l[k], e - el), c = fx::shr(r[k], e - er);
          l[k] = fx::add_sat(a, c);
          r[k] = fx::sub_sat(a, c);
        }
      }
    }
  }
}

// Builds the second channel's intensity bands from the first channel's lines. It needs e0 still
// per band, so it has to run before finish_channel aligns the window.
void aacdec_intensity_stereo(aacdec_channel* ch0, aacdec_channel* ch1) {
  const uint8_t* ms = ch0->ms_mask();
  const uint16_t* off = offsets(ch1);
  bool sh = is_short(ch1);
  int16_t* e0 = ch0->band_exponent();
  int16_t* e1 = ch1->band_exponent();
  int w = 0;
  for (int g = 0; g < ch1->ics.num_window_groups; ++g) {
    for (int wi = 0; wi < ch1->ics.window_group_length[g]; ++wi, ++w) {
      const int32_t* l = ch0->spectrum() + (sh ? 128 * w : 0);
      int32_t* r = ch1->spectrum() + (sh ? 128 * w : 0);
      for (int b = 0; b < ch1->ics.max_sfb; ++b) {
        int cidx = (sh ? 16 * g : 0) + b;
        int cb = ch1->codebook()[cidx];
        if (cb != INTENSITY_HCB && cb != INTENSITY_HCB2) continue;
        // parse_scalefactors stored the position minus 100, so a is the negated position in
        // quarter powers of two. Position 6 is stored as -94 and gives a = -6: a >> 2 is -2 and a
        // & 3 is 2, together -1.5.
        int a = -(ch1->scalefactor()[cidx] + 100);
        int eidx = (sh ? 16 * w : 0) + b;
        e1[eidx] = static_cast<int16_t>((a >> 2) + e0[eidx] + 1);
        bool ms_bit = ch0->common_window && ms[0] && ((ms[1 + b] >> g) & 1);
        int32_t gain = aacdec_gain_table[a & 3][0];
        // The codebook sets the sign and the M/S bit flips it: INTENSITY_HCB is negated with the
        // bit set, INTENSITY_HCB2 with it clear.
        if ((cb == INTENSITY_HCB && ms_bit) || (cb == INTENSITY_HCB2 && !ms_bit)) gain = -gain;
        for (int k = off[b]; k < off[b + 1]; ++k) r[k] = hi2(l[k], gain);
      }
    }
  }
}

// ---- alignment --------------------------------------------------------------------------------------
static void align_window(aacdec_channel* ch, int32_t* lines, const int16_t* bexp, int16_t* wexp,
                         const uint16_t* off, int num_swb) {
  // Starting from 0 keeps the window exponent from going negative. Band exponents 3, 1 and -2
  // without TNS give w = 3 and right shifts of 0, 2 and 5.
  int w = 0;
  for (int b = 0; b < num_swb; ++b)
    if (bexp[b] > w) w = bexp[b];
  // Two more bits of headroom for the TNS filter, whose output can exceed its input.
  if (ch->tns_present) w += 2;
  *wexp = static_cast<int16_t>(w);
  for (int b = 0; b < num_swb; ++b) {
    int s = w - bexp[b];
    if (s == 0) continue;
    for (int k = off[b]; k < off[b + 1]; ++k) lines[k] = fx::shr(lines[k], s);
  }
}

void aacdec_align_long(aacdec_channel* ch) {
  align_window(ch, ch->spectrum(), ch->band_exponent(), ch->window_exponent(), offsets(ch), ch->ics.num_swb);
}

// Each of the eight windows gets its own exponent, so a quiet window is not shifted down for a
// loud one.
void aacdec_align_short(aacdec_channel* ch) {
  for (int w = 0; w < 8; ++w)
    align_window(ch, ch->spectrum() + 128 * w, ch->band_exponent() + 16 * w, ch->window_exponent() + w,
                 offsets(ch), ch->ics.num_swb);
}

// ---- PNS ---------------------------------------------------------------------------------------------
void aacdec_noise_fill(int32_t* lines, int n, int32_t gain, int d, uint16_t* seed) {
  // k is the bit length of n / 2, 4 for 16 lines. Shifting each value down by k before squaring
  // keeps the running energy in range.
  int k = 32 - clz32(static_cast<uint32_t>(n / 2));
  int32_t energy = 0;
  for (int i = 0; i < n; ++i) {
    *seed = static_cast<uint16_t>(*seed * 1321u + 14975u);
    int32_t v = static_cast<int16_t>(*seed) * 8192;
    lines[i] = v;
    int32_t t = v >> k;
    energy = fx::add_sat(energy, hi2(t, t));
  }
  // Only an even shift can be halved under the root: with s = 6 the root grows by 2^3, the
  // quotient shrinks by as much, and d drops by 3 to make up for it.
  int s = aacdec_norm(energy) & ~1;
  if (s > 0) {
    energy <<= s;
    d -= s / 2;
  }
  int32_t r = aacdec_isqrt(energy, 32);
  int32_t factor = gain >= r ? 0x7FFFFFFF : aacdec_div(gain, r);
  // r was measured on values shifted down by k, which makes the factor 2^k too large; the extra k
  // in the shift takes that back.
  for (int i = 0; i < n; ++i) lines[i] = fx::shr(hi2(lines[i], factor), d + k);
}

// Replaces the lines of noise bands with scaled random values. It works against the window
// exponent, so the window must already be aligned.
static void pns(aacdec_channel* ch, int index) {
  const uint16_t* off = offsets(ch);
  bool sh = is_short(ch);
  int16_t* wexp = ch->window_exponent();
  const uint8_t* pair = ch->pair_flags();
  uint16_t* store = ch->noise_seed();
  int w = 0;
  for (int g = 0; g < ch->ics.num_window_groups; ++g) {
    for (int wi = 0; wi < ch->ics.window_group_length[g]; ++wi, ++w) {
      int32_t* lines = ch->spectrum() + (sh ? 128 * w : 0);
      for (int b = 0; b < ch->ics.max_sfb; ++b) {
        int idx = (sh ? 16 * g : 0) + b;
        if (!band_bit(ch->noise_bands, idx)) continue;
        int e = ch->scalefactor()[idx];
        int32_t gain = kNoiseGain[e & 3];
        // e is in quarter powers of two: its low bits pick the gain, e >> 2 the whole power. For e
        // = -5 these are 3 and -2, together -1.25.
        int d = wexp[w] - (e >> 2) - 4;
        // The noise is too loud for the current exponent, so the window is rescaled, including
        // noise bands already filled. With wexp 2 and e = 4, d is -3: lines shift right by 3, wexp
        // becomes 5 and d is then 0.
        if (d < 0) {
          for (int k = 0; k < off[ch->ics.max_sfb]; ++k) lines[k] = fx::shr(lines[k], -d);
          wexp[w] = static_cast<int16_t>(wexp[w] - d);
          d = 0;
        }
        int n = off[b + 1] - off[b];
        if (band_bit(pair, idx)) {
          if (index == 0) {
            // The first channel saves the seed it starts the band with, and the second starts from
            // that saved value. It advances a local copy, so noise.seed does not move for it.
            store[idx] = noise.seed;
            aacdec_noise_fill(lines + off[b], n, gain, d, &noise.seed);
          } else {
            uint16_t own = store[idx];
            aacdec_noise_fill(lines + off[b], n, gain, d, &own);
          }
        } else {
          aacdec_noise_fill(lines + off[b], n, gain, d, &noise.seed);
        }
      }
    }
  }
}

// ---- TNS ---------------------------------------------------------------------------------------------
static bool saturated(int32_t v) { return v == INT32_MAX || v == INT32_MIN; }

// Turns reflection coefficients into direct-form ones by sending an impulse through the lattice;
// the response is lpc[0..order]. If a stage saturates, it starts again with half the impulse. The
// result s says that lpc is scaled down by 2^s.
int aacdec_tns_lpc(const int32_t* parcor, int order, int32_t* lpc) {
  for (int s = 0; s < 31; ++s) {
    int32_t state[13] = {};
    int32_t stage_in[12];
    bool sat = false;
    for (int n = 0; n <= order; ++n) {
      int32_t input = n == 0 ? (0x7FFFFFFE >> s) : 0;
      int32_t f = input;
      for (int i = 0; i < order; ++i) {
        stage_in[i] = f;
        f = fx::add_sat(f, hi2(parcor[i], state[i]));
        sat |= saturated(f);
      }
      // Runs from the top down so that state[i] is still the previous step's value when state[i +
      // 1] is formed from it.
      for (int i = order - 1; i >= 0; --i) {
        state[i + 1] = fx::add_sat(state[i], hi2(parcor[i], stage_in[i]));
        sat |= saturated(state[i + 1]);
      }
      state[0] = input;
      lpc[n] = f;
    }
    if (!sat) return s;
  }
  return 31;
}

void aacdec_tns_filter(aacdec_channel* ch) {
  if (!ch->tns_present) return;
  bool sh = is_short(ch);
  const uint16_t* off = offsets(ch);
  int sfi = ch->ics.sfi < kAacRateCount ? ch->ics.sfi : 0;
  int tns_max = sh ? aac_tns_max_bands_short[sfi] : aac_tns_max_bands_long[sfi];
  int windows = sh ? 8 : 1;
  for (int w = 0; w < windows; ++w) {
    int32_t* lines = ch->spectrum() + 128 * w;
    for (int f = 0; f < ch->n_filt[w]; ++f) {
      const aacdec_tns_filt* t = &ch->tns_filter[w][f];
      int order = t->order;
      if (!order) continue;
      int32_t parcor[12], lpc[13];
      for (int i = 0; i < order; ++i)
        parcor[i] = t->coef_bits == 3 ? aacdec_tns_coef3[(t->coef[i] + 4) & 7] : aacdec_tns_coef4[(t->coef[i] + 8) & 15];
      // Band limits are cut to the rate's TNS maximum and to max_sfb; a filter lying wholly above
      // them ends up empty and is skipped.
      auto lim = [&](int b) { return std::min({b, tns_max, static_cast<int>(ch->ics.max_sfb)}); };
      int start = off[lim(t->start_band)], end = off[lim(t->end_band)];
      if (end <= start) continue;
      int s = aacdec_tns_lpc(parcor, order, lpc);
      int32_t maxm = 0;
      // ORing magnitudes finds the highest bit in use without a comparison per line; ~ avoids
      // negating INT32_MIN, which would overflow.
      for (int k = start; k < end; ++k) maxm |= lines[k] < 0 ? ~lines[k] : lines[k];
      // h is the free headroom less s + 3 bits. A peak with 8 leading zeros has 7 free bits, so s
      // = 1 gives h = 3. The shift is reversed after filtering so the lines fit the window
      // exponent again.
      int h = (maxm ? __builtin_clz(static_cast<uint32_t>(maxm)) - 1 : 31) - (s + 3);
      aacdec_shift_array(lines + start, end - start, h);
      int32_t hist[12] = {};
      int step = t->direction < 0 ? -1 : 1;
      int k = step > 0 ? start : end - 1;
      for (int i = 0; i < end - start; ++i, k += step) {
        // All-pole recursion: hist holds past outputs, newest first. The coefficients are scaled
        // down by 2^s, so y is shifted back up before it is stored and fed back.
        int32_t y = hi2(lines[k], lpc[0]);
        for (int j = 1; j <= order; ++j) y = fx::sub_sat(y, hi2(lpc[j], hist[j - 1]));
        y = fx::shl_sat(y, s);
        lines[k] = y;
        for (int j = order - 1; j > 0; --j) hist[j] = hist[j - 1];
        hist[0] = y;
      }
      aacdec_shift_array(lines + start, end - start, -h);
    }
  }
}

// ---- per channel and per pair --------------------------------------------------------------------------
void aacdec_noise_and_tns(aacdec_channel* ch, int index) {
  // Noise goes in first so that TNS shapes it together with the decoded lines.
  if (has_noise(ch)) pns(ch, index);
  aacdec_tns_filter(ch);
}

static void finish_channel(aacdec_channel* ch, int index) {
  if (is_short(ch)) {
    aacdec_align_short(ch);
  } else {
    aacdec_align_long(ch);
  }
  aacdec_noise_and_tns(ch, index);
  if (has_noise(ch)) noise.seed = static_cast<uint16_t>(noise.seed + noise.step);
  // Only the first channel advances step, so it changes once per pair.
  if (index == 0) noise.step = static_cast<uint16_t>(noise.step + 1);
}

void aacdec_process_single(aacdec_channel* ch0, aacdec_channel* ch1, int index) {
  finish_channel(index == 0 ? ch0 : ch1, index);
}

// Pairing edits the mask that M/S reads, and both stereo tools work on per-band exponents, so they
// precede finish_channel. Channel 0 is finished first because its noise seeds are reused by
// channel 1.
void aacdec_process_pair(aacdec_channel* ch0, aacdec_channel* ch1) {
  if (ch0->common_window) {
    if (has_noise(ch0) || has_noise(ch1)) aacdec_ms_noise_pairing(ch0, ch1);
    if (ch0->ms_mask()[0]) aacdec_ms_stereo(ch0, ch1);
  }
  aacdec_intensity_stereo(ch0, ch1);
  finish_channel(ch0, 0);
  finish_channel(ch1, 1);
}
