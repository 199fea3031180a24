// SBR HF adjustment: gains, noise and sinusoid levels per subband from the transmitted envelopes
// and the energies of the generated band, the limiter with its compensating boost, smoothing
// across envelope borders, and the slot-by-slot application with the standard's noise table.
#include <cstring>

#include "audio/sbr_tables.h"
#include "sbr_internal.h"

namespace {

constexpr sbr_sf kZero{0, -200};
// 1 in the energy domain of the QMF values (2^12 x the standard's unit).
constexpr sbr_sf kOne{0x40000000, -30 + 12};
constexpr sbr_sf kOneRatio{0x40000000, -30};

// Limiter gains in the energy domain: -3 dB, 0 dB, +3 dB, none.
constexpr sbr_sf kLimGain[4] = {{0x4027194E, -31}, {0x40000000, -30}, {0x7FB27DCD, -30}, {0x56BC75E3, 36}};
constexpr sbr_sf kMaxGain{0x4A817C80, 3};             // 10^10
constexpr sbr_sf kMaxBoost{0x50615F96, 2 - 31};       // 2.5118864
constexpr int32_t kSmooth[4] = {0x55555555, 0x2EBDB043, 0x12D0B5DB, 0x04130598};

sbr_sf unpack(int32_t p) {
  const int32_t m = sbr_unpack_m(p);
  return m ? sbr_sf{m, sbr_unpack_e(p)} : kZero;
}

inline sbr_sf sv_sqrt(sbr_sf a) { return a.m <= 0 ? kZero : sf_sqrt(a); }
inline bool same(sbr_sf a, sbr_sf b) { return a.m == b.m && a.e == b.e; }

// sf_mul(a, {r, -31}) for the smoothing's amplitudes (a.m >= 0, r > 0): the product is below 2^31,
// so normalising only shifts it left.
inline sbr_sf times_ratio(sbr_sf a, int32_t r) {
  const uint32_t p = static_cast<uint32_t>((static_cast<uint64_t>(static_cast<uint32_t>(a.m)) * static_cast<uint32_t>(r)) >> 31);
  if (p == 0) return kZero;
  const int up = __builtin_clz(p) - 1;
  return {static_cast<int32_t>(p << up), a.e - up};
}
// r x old + (1 - r) x new for amplitudes (square roots, never negative).
inline sbr_sf blend(sbr_sf old_v, sbr_sf new_v, int32_t r) {
  return sf_add(times_ratio(old_v, r), times_ratio(new_v, 0x7FFFFFFF - r));
}

}  // namespace

namespace {

// |x| with INT32_MIN taken as INT32_MAX, without a branch: the signs of QMF values are random, and
// a branch on them would miss half the time.
inline uint32_t magnitude(int32_t x) {
  const uint32_t s = static_cast<uint32_t>(x >> 31);
  const uint32_t a = (static_cast<uint32_t>(x) ^ s) - s;
  return a - (a >> 31);
}

// The right shift that brings values whose magnitudes OR to `peak` within 24 bits, so that up to
// 2 x 38 squares sum without overflow.
inline int fit24(uint32_t peak) {
  const int bits = peak ? 32 - __builtin_clz(peak) : 0;
  return bits > 24 ? bits - 24 : 0;
}

// The mean of sum x 2^e over `count` values.
inline sbr_sf mean_square(int64_t sum, int e, int count) {
  return sf_div(sf_norm64(sum, e), sf_norm64(int64_t{count}, 0));
}

template <bool kComplex>
sbr_sf energy_band(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1) {
  uint32_t peak = 0;
  for (int r = r0; r < r1; ++r) {
    const int32_t* re = x->re[r + 2];
    const int32_t* im = x->im[r + 2];
    for (int k = k0; k < k1; ++k) peak |= magnitude(re[k]) | (kComplex ? magnitude(im[k]) : 0u);
  }
  if (peak == 0) return kZero;
  const int sh = fit24(peak);
  int64_t sum = 0;
  for (int r = r0; r < r1; ++r) {
    const int32_t* re = x->re[r + 2];
    const int32_t* im = x->im[r + 2];
    for (int k = k0; k < k1; ++k) {
      const int64_t a = re[k] >> sh;
      sum += a * a;
      if (kComplex) {
        const int64_t b = im[k] >> sh;
        sum += b * b;
      }
    }
  }
  // The real parts carry half a complex value's energy: twice their mean square.
  return mean_square(sum, 2 * sh + (kComplex ? 0 : 1), (r1 - r0) * (k1 - k0));
}

}  // namespace

// Energy of rows [r0, r1) over subbands [k0, k1), as the mean per value.
sbr_sf aacdec_sbr_energy_cplx(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1) {
  return energy_band<true>(x, k0, k1, r0, r1);
}

// The energy of each subband of [k0, k1) over rows [r0, r1): the same values as one call per
// subband. The peaks come row by row (a loop the compiler vectorises), the sums column by column.
template <bool kComplex>
void energy_sub(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, sbr_sf* out) {
  uint32_t peak[64] = {};
  for (int r = r0; r < r1; ++r) {
    const int32_t* re = x->re[r + 2];
    const int32_t* im = x->im[r + 2];
    for (int k = k0; k < k1; ++k) peak[k] |= magnitude(re[k]) | (kComplex ? magnitude(im[k]) : 0u);
  }
  // Each subband's squares with its own shift held for the whole column, two subbands at a time.
  const int32_t* re_rows[kSbrRows];
  const int32_t* im_rows[kSbrRows];
  const int rows = r1 - r0;
  for (int i = 0; i < rows; ++i) {
    re_rows[i] = x->re[r0 + i + 2];
    im_rows[i] = x->im[r0 + i + 2];
  }
  int sh[64];
  int64_t sum[64];
  int k = k0;
  for (; k + 1 < k1; k += 2) {
    const int s0 = fit24(peak[k]), s1 = fit24(peak[k + 1]);
    int64_t a0 = 0, a1 = 0;
    for (int i = 0; i < rows; ++i) {
      const int64_t u0 = re_rows[i][k] >> s0, u1 = re_rows[i][k + 1] >> s1;
      a0 += u0 * u0;
      a1 += u1 * u1;
      if (kComplex) {
        const int64_t v0 = im_rows[i][k] >> s0, v1 = im_rows[i][k + 1] >> s1;
        a0 += v0 * v0;
        a1 += v1 * v1;
      }
    }
    sh[k] = s0;
    sh[k + 1] = s1;
    sum[k] = a0;
    sum[k + 1] = a1;
  }
  for (; k < k1; ++k) {
    const int s0 = fit24(peak[k]);
    int64_t a0 = 0;
    for (int i = 0; i < rows; ++i) {
      const int64_t u0 = re_rows[i][k] >> s0;
      a0 += u0 * u0;
      if (kComplex) {
        const int64_t v0 = im_rows[i][k] >> s0;
        a0 += v0 * v0;
      }
    }
    sh[k] = s0;
    sum[k] = a0;
  }
  const sbr_sf n = sf_norm64(int64_t{r1 - r0}, 0);
  for (int j = k0; j < k1; ++j)
    out[j - k0] = peak[j] ? sf_div(sf_norm64(sum[j], 2 * sh[j] + (kComplex ? 0 : 1)), n) : kZero;
}

void aacdec_sbr_energy_sub_cplx(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, sbr_sf* out) {
  energy_sub<true>(x, k0, k1, r0, r1, out);
}
void aacdec_sbr_energy_sub_real(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, sbr_sf* out) {
  energy_sub<false>(x, k0, k1, r0, r1, out);
}

sbr_sf aacdec_sbr_energy_real(const aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1) {
  return energy_band<false>(x, k0, k1, r0, r1);
}

namespace {

// Saturation as fx::add_sat, tested the way the slot loops meet it: nearly never.
inline int32_t add_sat(int32_t a, int32_t b) {
  int32_t r;
  return __builtin_add_overflow(a, b, &r) ? (a < 0 ? INT32_MIN : INT32_MAX) : r;
}

// x G as 32 bits, G a soft value (a zero G or x gives 0).
inline int32_t scale(int32_t x, sbr_sf g) {
  const int64_t p = int64_t{x} * g.m;
  if (g.e <= 0) return aacdec_sat(p >> (-g.e < 63 ? -g.e : 63));
  return p == 0 ? 0 : p > 0 ? INT32_MAX : INT32_MIN;
}

}  // namespace

void aacdec_sbr_rescale_within(aacdec_sbr_qmf_t* x, int k0, int k1, int r0, int r1, int s) {
  if (s == 0 || k1 <= k0) return;
  const int parts = aacdec_sbr_routines.mode == 1 ? 2 : 1;
  for (int r = r0; r < r1; ++r)
    for (int p = 0; p < parts; ++p) {
      int32_t* v = (p == 0 ? x->re[r + 2] : x->im[r + 2]) + k0;
      const int n = k1 - k0;
      if (s > 0) {
        for (int k = 0; k < n; ++k) v[k] = static_cast<int32_t>(static_cast<uint32_t>(v[k]) << s);
      } else {
        const int d = -s > 31 ? 31 : -s;
        for (int k = 0; k < n; ++k) v[k] >>= d;
      }
    }
}

void aacdec_sbr_env_reset(aacdec_sbr_adjust_t* a) {
  for (int i = 0; i < 48; ++i) a->g_buf[i] = a->q_buf[i] = kZero;
  a->startup = 1;
  a->carried_transient = -1;
  a->prev_ref_e = -200;
  std::memset(a->harmonic_memory, 0, sizeof a->harmonic_memory);
}

void aacdec_sbr_adjust(aacdec_sbr_adjust_t* a, const aacdec_sbr_header_t* h, const aacdec_sbr_frame_t* f,
                       aacdec_sbr_qmf_t* x, aacdec_sbr_exponents_t* ex, const int32_t* alias_deg, int /*real*/) {
  const aacdec_sbr_freq_bands_t* t = h->bands;
  const int kx = t->kx, kmax = t->kmax, m_count = kmax - kx;
  const aacdec_sbr_frame_info_t& fi = f->info;
  // The generated band comes in at the high-band exponent; the energies are those of its values.
  const int in_exp = ex->high;
  auto unscale = [&](sbr_sf v) {
    if (v.m) v.e -= 2 * in_exp;
    return v;
  };
  // The output exponent follows the largest envelope energy of this frame and the last (whose
  // gains the smoothing still blends in): an amplitude that 4 bits above its square root still
  // fits, room for the boost and for a slot holding most of its envelope's energy.
  int ref_e = a->prev_ref_e;
  for (int i = 0; i < f->n_values; ++i)
    if (sbr_unpack_m(f->env[i]) && sbr_unpack_e(f->env[i]) > ref_e) ref_e = sbr_unpack_e(f->env[i]);
  a->prev_ref_e = -200;
  for (int i = 0; i < f->n_values; ++i)
    if (sbr_unpack_m(f->env[i]) && sbr_unpack_e(f->env[i]) > a->prev_ref_e) a->prev_ref_e = sbr_unpack_e(f->env[i]);
  int out_exp = ref_e <= -200 ? in_exp : 26 - ((ref_e + 32) >> 1);
  if (out_exp > 30) out_exp = 30;
  if (out_exp < -60) out_exp = -60;
  const int gain_shift = out_exp - in_exp;

  // Sinusoid mapping: the envelope from which each subband carries a sinusoid (5 = none).
  int8_t map[48];
  std::memset(map, 5, sizeof map);
  uint16_t mem[3] = {0, 0, 0};
  for (int i = 0; i < t->n_hi; ++i) {
    if (!f->harmonic[i]) continue;
    mem[i >> 4] = static_cast<uint16_t>(mem[i >> 4] | (1u << (i & 15)));
    const int m = ((t->high[i + 1] + t->high[i]) >> 1) - kx;
    if (m < 0 || m >= 48) continue;
    const bool continuing = (a->harmonic_memory[i >> 4] >> (i & 15)) & 1;
    map[m] = static_cast<int8_t>(continuing ? 0 : fi.transient);
  }
  std::memcpy(a->harmonic_memory, mem, sizeof mem);

  int noise_env = 0;
  int at = 0;  // first envelope value of envelope e
  for (int e = 0; e < fi.n_env; ++e) {
    if (fi.n_noise == 2 && fi.borders[e] >= fi.noise_borders[1]) noise_env = 1;
    const bool transient = e == fi.transient || e == a->carried_transient;
    const int smooth_len = (h->smoothing_mode == 0 && !transient) ? 4 : 0;
    const int r0 = 2 * fi.borders[e], r1 = 2 * fi.borders[e + 1];
    const uint8_t* table = fi.freq_res[e] ? t->high : t->low;
    const int nb = fi.freq_res[e] ? t->n_hi : t->n_lo;

    sbr_sf est[48], ref[48], noise[48], gain[48], sine[48];
    bool band_sine[48];
    sbr_sf est_sub[64];
    if (h->interpol_freq) {
      aacdec_sbr_routines.energy_sub(x, table[0], table[nb], r0, r1, est_sub + table[0]);
      for (int k = table[0]; k < table[nb]; ++k) est_sub[k] = unscale(est_sub[k]);
    }
    int q = 0;  // the noise band holding subband k, rising with k
    for (int b = 0; b < nb; ++b) {
      bool any = false;
      for (int k = table[b]; k < table[b + 1]; ++k) any |= map[k - kx] <= e;
      sbr_sf band_est = kZero;
      if (!h->interpol_freq) band_est = unscale(aacdec_sbr_routines.energy(x, table[b], table[b + 1], r0, r1));
      const sbr_sf eo = unpack(f->env[at + b]);
      for (int k = table[b]; k < table[b + 1]; ++k) {
        const int m = k - kx;
        est[m] = h->interpol_freq ? est_sub[k] : band_est;
        ref[m] = eo;
        while (q + 1 < t->n_q && k >= t->noise[q + 1]) ++q;
        noise[m] = unpack(f->noise[5 * noise_env + q]);
        band_sine[m] = any;
      }
    }
    at += nb;

    // Reference and noise values are the same over whole bands and noise bands, the estimate
    // over whole bands without frequency interpolation: what depends on them only is computed
    // once per run of equal inputs.
    {
      sbr_sf ref_p = kZero, noise_p = kZero, est_p = kZero;
      sbr_sf q1 = kZero, ref_noise = kZero, qm = kZero, gain_p = kZero;
      bool run = false, gain_run = false, sine_p = false;
      for (int m = 0; m < m_count; ++m) {
        if (!run || !same(ref[m], ref_p) || !same(noise[m], noise_p)) {
          ref_p = ref[m];
          noise_p = noise[m];
          q1 = sf_add(kOneRatio, noise[m]);
          ref_noise = sf_mul(ref[m], noise[m]);
          qm = sf_div(ref_noise, q1);
          run = true;
          gain_run = false;
        }
        sine[m] = map[m] <= e ? sf_div(ref[m], q1) : kZero;
        if (!gain_run || !same(est[m], est_p) || band_sine[m] != sine_p) {
          const sbr_sf est1 = sf_add(kOne, est[m]);
          if (band_sine[m]) {
            gain_p = sf_div(ref_noise, sf_mul(est1, q1));
          } else if (transient) {
            gain_p = sf_div(ref[m], est1);
          } else {
            gain_p = sf_div(ref[m], sf_mul(est1, q1));
          }
          est_p = est[m];
          sine_p = band_sine[m];
          gain_run = true;
        }
        gain[m] = gain_p;
        noise[m] = qm;
      }
    }

    // Limiter and compensation per limiter band, in the energy domain.
    for (int l = 0; l < t->n_limiter; ++l) {
      const int m0 = t->limiter[l], m1 = t->limiter[l + 1];
      sbr_sf sum_ref{0x40000000, -30 - 32}, sum_est{0x40000000, -30 - 32};
      for (int m = m0; m < m1; ++m) {
        sum_ref = sf_add(sum_ref, ref[m]);
        sum_est = sf_add(sum_est, est[m]);
      }
      sbr_sf gmax = sf_mul(sf_div(sum_ref, sum_est), kLimGain[h->limiter_gains & 3]);
      if (!sf_less(gmax, kMaxGain)) gmax = kMaxGain;
      for (int m = m0; m < m1; ++m)
        if (sf_less(gmax, gain[m])) {
          noise[m] = sf_mul(noise[m], sf_div(gmax, gain[m]));
          gain[m] = gmax;
        }
      sbr_sf den{0x40000000, -30 - 32};
      for (int m = m0; m < m1; ++m) {
        den = sf_add(den, sf_mul(gain[m], est[m]));
        if (sine[m].m) {
          den = sf_add(den, sine[m]);
        } else if (!transient) {
          den = sf_add(den, noise[m]);
        }
      }
      sbr_sf boost = sf_div(sum_ref, den);
      if (!sf_less(boost, kMaxBoost)) boost = kMaxBoost;
      for (int m = m0; m < m1; ++m) {
        gain[m] = sf_mul(gain[m], boost);
        noise[m] = sf_mul(noise[m], boost);
        sine[m] = sf_mul(sine[m], boost);
      }
    }
    if (aacdec_sbr_routines.alias_reduce) aacdec_sbr_routines.alias_reduce(gain, est, band_sine, alias_deg, kx, m_count);
    {
      // Runs of equal gains (limited, or one estimate per band) and noise levels share a root.
      sbr_sf g_in = kZero, g_root = kZero, q_in = kZero, q_root = kZero;
      for (int m = 0; m < m_count; ++m) {
        if (m == 0 || !same(gain[m], g_in)) {
          g_in = gain[m];
          g_root = sv_sqrt(gain[m]);
        }
        if (m == 0 || !same(noise[m], q_in)) {
          q_in = noise[m];
          q_root = sv_sqrt(noise[m]);
        }
        gain[m] = g_root;
        noise[m] = q_root;
        sine[m] = sv_sqrt(sine[m]);
      }
    }
    if (a->startup) {
      for (int m = 0; m < m_count; ++m) {
        a->g_buf[m] = gain[m];
        a->q_buf[m] = noise[m];
      }
      a->startup = 0;
    }

    // Gains take the values from the input exponent to the output exponent; noise and sine
    // levels are amplitudes at the output exponent.
    int32_t sine_amp[48], noise_amp[48];
    sbr_sf g_out[48];
    for (int m = 0; m < m_count; ++m) {
      sine_amp[m] = sf_fixed(sine[m], out_exp);
      noise_amp[m] = sf_fixed(noise[m], out_exp);
      g_out[m] = gain[m].m ? sbr_sf{gain[m].m, gain[m].e + gain_shift} : gain[m];
    }
    const auto apply = aacdec_sbr_routines.apply_slot;
    for (int r = r0; r < r1; ++r) {
      const int i = r - r0;
      const bool smoothing = i < smooth_len;
      sbr_sf g_slot[48];
      int32_t q_slot[48];
      aacdec_sbr_slot_t slot{x->re[r + 2] + kx, x->im[r + 2] + kx, kx, m_count, g_out, noise_amp, sine_amp,
                             transient, a->phase, &a->noise_index, (r < 6 ? ex->ovl_low : ex->ana) - out_exp};
      if (smoothing) {
        // r x buffered + (1 - r) x current; neighbours with the same pair share the result, and
        // a subband with a sinusoid takes no noise.
        const int32_t ratio = kSmooth[i];
        for (int m = 0; m < m_count; ++m) {
          if (m > 0 && same(a->g_buf[m], a->g_buf[m - 1]) && same(gain[m], gain[m - 1])) {
            g_slot[m] = g_slot[m - 1];
          } else {
            g_slot[m] = blend(a->g_buf[m], gain[m], ratio);
            if (g_slot[m].m) g_slot[m].e += gain_shift;
          }
          if (sine_amp[m]) {
            q_slot[m] = 0;
          } else if (m > 0 && !sine_amp[m - 1] && same(a->q_buf[m], a->q_buf[m - 1]) && same(noise[m], noise[m - 1])) {
            q_slot[m] = q_slot[m - 1];
          } else {
            q_slot[m] = sf_fixed(blend(a->q_buf[m], noise[m], ratio), out_exp);
          }
        }
        slot.gain = g_slot;
        slot.noise = q_slot;
      }
      apply(&slot);
      a->phase = static_cast<uint8_t>((a->phase + 1) & 3);
    }
    for (int m = 0; m < m_count; ++m) {
      a->g_buf[m] = gain[m];
      a->q_buf[m] = noise[m];
    }
  }
  a->carried_transient = static_cast<int8_t>(fi.transient == fi.n_env ? 0 : -1);

  // One exponent for the high band of rows 0..31: the rows before the first border still hold
  // the last frame's band at the overlap high-band exponent, the rest this frame's; both go to
  // the largest exponent that neither overflows. The overlap rows keep the output exponent.
  const int first = 2 * fi.borders[0];
  const auto headroom = aacdec_sbr_routines.headroom;
  const int d = ex->ovl_high, c = out_exp;
  const int ha = first > 0 ? headroom(x, kx, kmax, 0, first) : 31;
  const int hb = headroom(x, kx, kmax, first, 32);
  const int target = d + ha < c + hb ? d + ha : c + hb;
  // Neither shift exceeds its region's headroom.
  if (first > 0) aacdec_sbr_rescale_within(x, kx, kmax, 0, first, target - d);
  aacdec_sbr_rescale_within(x, kx, kmax, first, 32, target - c);
  ex->high = target;
  ex->ovl_high = c;
}

// One slot: gains on both parts, then a sinusoid on the part its phase gives or noise. The noise
// goes in without a branch (a subband with a sinusoid takes a level of 0, which adds nothing);
// the few sinusoids follow in a second pass.
void aacdec_sbr_apply_slot_cplx(const aacdec_sbr_slot_t* s) {
  int32_t* const re = s->re;
  int32_t* const im = s->im;
  const sbr_sf* const gain = s->gain;
  const int32_t* const noise = s->noise;
  const int32_t* const sine = s->sine;
  const int n = s->count;
  const int32_t noisy = s->transient ? 0 : -1;
  const unsigned ni0 = *s->noise_index;
  for (int m = 0; m < n; ++m) {
    const int32_t yr = scale(re[m], gain[m]), yi = scale(im[m], gain[m]);
    const int32_t qa = (sine[m] ? 0 : noise[m]) & noisy;
    const auto& w = sbr_noise_table[(ni0 + 1 + static_cast<unsigned>(m)) & 511];
    re[m] = add_sat(yr, static_cast<int32_t>((int64_t{qa} * w[0]) >> 31));
    im[m] = add_sat(yi, static_cast<int32_t>((int64_t{qa} * w[1]) >> 31));
  }
  *s->noise_index = static_cast<uint16_t>((ni0 + static_cast<unsigned>(n > 0 ? n : 0)) & 511);
  // Phases 1 and 3 put the sinusoid on the imaginary part, its sign alternating with the
  // subband's parity (reversed in phase 3): `flip` is the parity whose sign is negative.
  const int phase = s->phase;
  const int flip = (phase == 1 ? 1 : 0) ^ (s->kx & 1);
  for (int m = 0; m < n; ++m) {
    const int32_t v = sine[m];
    if (!v) continue;
    if (phase & 1) {
      im[m] = ((m & 1) == flip) ? fx::sub_sat(im[m], v) : fx::add_sat(im[m], v);
    } else {
      re[m] = phase == 0 ? fx::add_sat(re[m], v) : fx::sub_sat(re[m], v);
    }
  }
}

// The real-valued slot: gains and noise on the real parts. A sinusoid in phase 0 or 2 sits in its
// own subband; in phases 1 and 3 the cosine bank cannot hold it there and it shows as a small
// term of opposite signs in the two neighbours, the band below kx included.
void aacdec_sbr_apply_slot_real(const aacdec_sbr_slot_t* s) {
  constexpr int32_t kSpread = 0x010B0F28;  // 0.00815
  // The noise levels are set for the complex bank, whose synthesis passes only half the energy
  // of uncorrelated subband values (what it adds to the real parts is lost in the imaginary
  // ones), while it passes all of the patched signal. The cosine bank passes all of both: its
  // noise goes in at 1/sqrt(2) to keep the noise-to-signal ratio of the complex bank.
  constexpr int32_t kNoiseReal = 0x5A82799A;
  int32_t* const re = s->re;
  const sbr_sf* const gain = s->gain;
  const int32_t* const noise = s->noise;
  const int32_t* const sine = s->sine;
  const int n = s->count;
  // As in the complex slot: noise without a branch (0 where a sinusoid is), then the sinusoids.
  const int32_t noisy = s->transient ? 0 : -1;
  const unsigned ni0 = *s->noise_index;
  for (int m = 0; m < n; ++m) {
    const int32_t qa = (sine[m] ? 0 : noise[m]) & noisy;
    const int32_t w = sbr_noise_table[(ni0 + 1 + static_cast<unsigned>(m)) & 511][0];
    re[m] = add_sat(scale(re[m], gain[m]),
                        fx::mul_q31(static_cast<int32_t>((int64_t{qa} * w) >> 31), kNoiseReal));
  }
  *s->noise_index = static_cast<uint16_t>((ni0 + static_cast<unsigned>(n > 0 ? n : 0)) & 511);
  if ((s->phase & 1) == 0) {
    for (int m = 0; m < n; ++m)
      if (const int32_t v = sine[m]) re[m] = s->phase == 0 ? fx::add_sat(re[m], v) : fx::sub_sat(re[m], v);
    return;
  }
  // Sign of subband m: alternating with its parity, reversed in phase 3.
  int met = 0;
  for (int m = 0; m < n; ++m) {
    if (!s->sine[m]) continue;
    if (++met > 16) break;
    const int32_t d = fx::mul_q31(s->sine[m], kSpread);
    const bool odd = ((m + s->kx) & 1) != 0;
    const bool plus = (s->phase == 1) != odd;
    // Below: +d for a positive sign, above: -d.
    if (m > 0) {
      re[m - 1] = plus ? fx::add_sat(re[m - 1], d) : fx::sub_sat(re[m - 1], d);
    } else if (s->kx > 0) {
      // Subband kx - 1 is low band, at its own exponent.
      const int32_t dl = fx::shl_sat(d, s->low_shift);
      re[-1] = plus ? fx::add_sat(re[-1], dl) : fx::sub_sat(re[-1], dl);
    }
    if (m + 1 < n) re[m + 1] = plus ? fx::sub_sat(re[m + 1], d) : fx::add_sat(re[m + 1], d);
  }
}

// Groups of up to 4 neighbouring subbands without a sinusoid whose upper neighbour aliases share
// a gain drawn towards the group's, keeping the group's amplified energy.
void aacdec_sbr_alias_reduce(sbr_sf* gain, const sbr_sf* est, const bool* band_sine, const int32_t* deg, int kx,
                             int count) {
  auto opens = [&](int i) { return i + 1 < count && !band_sine[i] && deg[kx + i + 1] != 0; };
  int m = 0;
  while (m < count) {
    if (!opens(m)) {
      ++m;
      continue;
    }
    int end = m + 1;
    while (end < count && end - m < 4 && opens(end)) ++end;
    if (end < count && end - m < 4 && !band_sine[end]) ++end;  // the subband that closes it
    sbr_sf e_est{0, -200}, e_amp{0, -200};
    for (int i = m; i < end; ++i) {
      e_est = sf_add(e_est, est[i]);
      e_amp = sf_add(e_amp, sf_mul(est[i], gain[i]));
    }
    if (e_est.m != 0) {
      const sbr_sf g_group = sf_div(e_amp, e_est);
      sbr_sf e_new{0, -200};
      for (int i = m; i < end; ++i) {
        int32_t alpha = deg[kx + i];
        if (i + 1 < count && deg[kx + i + 1] > alpha) alpha = deg[kx + i + 1];
        gain[i] = sf_add(sf_mul(g_group, sbr_sf{alpha, -31}), sf_mul(gain[i], sbr_sf{0x7FFFFFFF - alpha, -31}));
        e_new = sf_add(e_new, sf_mul(est[i], gain[i]));
      }
      if (e_new.m != 0) {
        const sbr_sf keep = sf_div(e_amp, e_new);
        for (int i = m; i < end; ++i) gain[i] = sf_mul(gain[i], keep);
      }
    }
    m = end;
  }
}
