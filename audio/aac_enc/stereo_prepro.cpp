/*
 * Narrows interleaved 16-bit stereo in place, depending on bit rate and signal.
 * aacenc_stereo_prepro_update stores a frame's energies and a smoothed pe;
 * aacenc_stereo_prepro_apply turns them into a target attenuation, limits how fast it may move,
 * mixes each channel partly into the other and corrects the levels. aacenc_stereo_prepro_init has
 * to come first. Attenuation, gains and last measurements stay in aacenc_stereo_prepro, so each
 * stream needs its own and frames must follow in order.
 */
#include "aac_enc/stereo_prepro.h"

#include <algorithm>
#include <cstdlib>

#include "aac_enc/math.h"
#include "audio/fixed.h"

namespace aacenc {
namespace {

int32_t mulq(int32_t a, int32_t b) { return fx::mul_q31(a, b); }

constexpr int32_t kUnitKeep = 1 << 29;  // a level-keeping gain of 1 in Q29

// sqrt(before / after) in Q29, at most 4 (a channel narrowed to nearly nothing is not raised by
// more than 12 dB); exactly 1 for equal powers, so that an unchanged channel stays unchanged.
int32_t keep_gain(int64_t before, int64_t after) {
  // No power after mixing also gives 1, as there is nothing to divide by. With before = 4 * after,
  // sqrt(4 / 16) = 0.5 in Q31 reads as a gain of 2 in Q29.
  if (before == after || after <= 0) return kUnitKeep;
  // sqrt(gain^2 / 16) in Q31 is the gain in Q29.
  return aacenc_sqrt_ratio(before, 16 * after);
}

// Energy shifted right by 22 - 2e (left, saturating, when negative).
int32_t rescale(int32_t v, int e) { return fx::shr(v, 22 - 2 * e); }

}  // namespace

// With reset false the state is cleared and the limits are set; with reset true, history such as
// smoothed_pe and keep_l stays and only the values after that block are recomputed. A first call
// therefore needs false.
void aacenc_stereo_prepro_init(aacenc_stereo_prepro& sp, int bitrate, int rate, int bandwidth, int coded_bands,
                        int all_bands, bool reset) {
  if (!reset) {
    sp = aacenc_stereo_prepro{};
    sp.smoothed_pe = 7000;
    sp.smoothed_balance = -10;
    sp.enable = 1;
    sp.att_max = 1200;
    sp.stereo_lo = 10;
    sp.stereo_hi = 30;
    sp.balance_lo = 0;
    sp.balance_hi = 15;
    sp.pe_lo = 700;
    sp.pe_hi = 1200;
    sp.pe_cap = 50000;
    sp.keep_l = sp.keep_r = kUnitKeep;
  }
  const int64_t f = std::max<int64_t>(int64_t{bitrate} * 1024 / rate, 1);
  const int64_t a = 100LL * coded_bands / std::max(all_bands, 1);
  sp.pe_factor = static_cast<int32_t>((rate <= 24000 ? 1250000LL : 3100000LL) * a / std::max<int64_t>(int64_t{bandwidth} * f, 1));
  sp.inc_factor = static_cast<int32_t>(882000000LL / (int64_t{rate} * f));
  sp.dec_factor = static_cast<int32_t>(441000000LL / (int64_t{rate} * f));
  // The rate's square deliberately wraps at 32 bits (as the device computes it); done unsigned.
  const int32_t sq = static_cast<int32_t>(static_cast<uint32_t>(rate) * static_cast<uint32_t>(rate));
  const int32_t q = sq / 72000;
  const int64_t d = std::max<int64_t>(int64_t{bitrate} - q, 1);
  sp.impact = static_cast<int32_t>(std::max<int64_t>(1, 400000 / d));
  // Starting attenuation: 64000 bit/s at 44100 Hz gives f = 1486 bits per 1024 samples, so (100 -
  // 57) * 1200 / 100 = 516. From f = 2600 on it is 0.
  sp.applied = static_cast<int32_t>(std::max<int64_t>(0, 100 - f / 26) * sp.att_max / 100);
}

void aacenc_stereo_prepro_apply(aacenc_stereo_prepro& sp, int16_t* pcm, int samples) {
  if (!sp.enable) return;
  const int32_t g = sp.gain;
  int32_t a = 0x40000000 + (g >> 1), c = 0x40000000 - (g >> 1);
  // As a + c = 1 and a * c = (1 - g^2) / 4, the energy of a * L + c * R is a * El + c * Er less (1
  // - g^2) times the energy of (L - R) / 2, which is the role hp_l has here. g is still the
  // preceding call's gain.
  const int32_t k = mulq(sp.hp_l, fx::kMax32 - mulq(g, g));
  const int32_t x = fx::sub_sat(fx::add_sat(mulq(sp.energy_l, a), mulq(sp.energy_r, c)), k);
  const int32_t y = fx::sub_sat(fx::add_sat(mulq(sp.energy_r, a), mulq(sp.energy_l, c)), k);
  const int32_t s = std::abs(3 * (aacenc_ilog4(x) - aacenc_ilog4(y)) / 4);
  const int32_t m = std::abs(3 * (aacenc_ilog4(fx::add_sat(sp.energy_l, sp.energy_r)) - aacenc_ilog4(sp.avg_energy) - 4) / 4);
  const int32_t h = 3 * (aacenc_ilog4(sp.hp_r) - aacenc_ilog4(sp.hp_l)) / 4;
  sp.smoothed_balance = (10 * h + 90 * sp.smoothed_balance) / 100;

  // num / den shrinks the target from full to 0 as balance and level difference grow, and stays a
  // fraction until the final division. With the initial limits, a balance of 6 and s = 20 give 9 /
  // 15 * 10 / 20 = 90 / 300.
  int64_t num = 1, den = 1;
  if (sp.smoothed_balance > sp.balance_lo) {
    if (sp.smoothed_balance > sp.balance_hi) {
      num = 0;
    } else {
      num = sp.balance_hi - sp.smoothed_balance;
      den = sp.balance_hi - sp.balance_lo;
    }
  }
  if (s > sp.stereo_lo) {
    if (s > sp.stereo_hi) {
      num = 0;
    } else {
      num *= sp.stereo_hi - s;
      den *= sp.stereo_hi - sp.stereo_lo;
    }
  }
  const int64_t p = int64_t{sp.pe_factor} * sp.smoothed_pe / 100;
  int64_t d = 0;
  if (p > sp.pe_lo) {
    d = p - sp.pe_lo;
    den *= sp.pe_hi - sp.pe_lo;
  }
  d = std::min<int64_t>(d, sp.pe_cap);
  int64_t target = std::min<int64_t>((100 * d) * (sp.impact * num) / den, sp.att_max);
  // Changes under 100 are ignored to keep the width steady, but a target of 0 passes so that
  // narrowing can end.
  if (std::llabs(target - sp.applied) < 100 && target != 0) target = sp.applied;

  const int64_t q = (std::max<int64_t>(m, 5) * (sp.applied + 600)) / ((s + 10) * 5);
  const int64_t dn = std::max<int64_t>(s - sp.last_stereo, 3);
  const int64_t up_d = std::max<int64_t>(sp.last_stereo - s, 3);
  // A bigger rise of s permits a bigger step: 6 gives 36 / 9 = 4 times the step of 3 or less, up
  // to the cap. One call removes at most 80% of the attenuation.
  const int64_t down = std::min<int64_t>(std::min<int64_t>(dn * dn * q / 9, 500) * sp.dec_factor / 100,
                                         8LL * sp.applied / 10);
  const int64_t up = std::min<int64_t>(up_d * up_d * q / 9, 500) * sp.inc_factor / 100;
  target = std::min<int64_t>(target, sp.applied + up);
  target = std::max<int64_t>(target, sp.applied - down);

  const int32_t hi = std::max(sp.energy_l, sp.energy_r), lo = std::min(sp.energy_l, sp.energy_r);
  const int32_t rho = (hi == 0 || hi == lo) ? fx::kMax32
                                            : aacenc_frac_div(fx::add_sat(lo, 21475), fx::add_sat(hi, 21475));
  const int32_t z = std::max(2147484 - mulq(rho, rho), 214748);
  sp.level_limit = (7 * sp.level_limit + 3 * (-347 * aacenc_ilog4(z) - 13816)) / 10;
  target = std::min<int64_t>(target, sp.level_limit);

  sp.applied = sp.fixed ? sp.fixed : static_cast<int32_t>(target);
  sp.gain = aacenc_pow2_frac(-sp.applied, 602);
  a = 0x40000000 + (sp.gain >> 1);
  c = 0x40000000 - (sp.gain >> 1);
  // The first pass only measures: the keep gains need the power of the whole frame before and
  // after mixing, so pcm must stay unchanged until the second pass.
  int64_t in_l = 0, in_r = 0, out_l = 0, out_r = 0;
  for (int i = 0; i < samples; ++i) {
    const int64_t l = pcm[2 * i], r = pcm[2 * i + 1];
    const int64_t nl = (a * l + c * r + (int64_t{1} << 30)) >> 31;
    const int64_t nr = (a * r + c * l + (int64_t{1} << 30)) >> 31;
    in_l += l * l;
    in_r += r * r;
    out_l += nl * nl;
    out_r += nr * nr;
  }
  const int64_t kl0 = sp.keep_l, kr0 = sp.keep_r;
  sp.keep_l = keep_gain(in_l, out_l);
  sp.keep_r = keep_gain(in_r, out_r);
  const int64_t dkl = sp.keep_l - kl0, dkr = sp.keep_r - kr0;
  for (int i = 0; i < samples; ++i) {
    const int64_t l = pcm[2 * i], r = pcm[2 * i + 1];
    const int64_t nl = (a * l + c * r + (int64_t{1} << 30)) >> 31;
    const int64_t nr = (a * r + c * l + (int64_t{1} << 30)) >> 31;
    // Ramps from the preceding gains and reaches the new ones on the last sample, which avoids a
    // step between frames.
    const int64_t kl = kl0 + dkl * (i + 1) / samples, kr = kr0 + dkr * (i + 1) / samples;
    pcm[2 * i] = fx::sat16(static_cast<int32_t>((nl * kl + (int64_t{1} << 28)) >> 29));
    pcm[2 * i + 1] = fx::sat16(static_cast<int32_t>((nr * kr + (int64_t{1} << 28)) >> 29));
  }
  sp.last_stereo = s;
  sp.avg_energy = sp.energy_l / 2 + sp.energy_r / 2;
}

void aacenc_stereo_prepro_update(aacenc_stereo_prepro& sp, int32_t win_l, int32_t win_r, int32_t hp_l,
                          int32_t hp_r, int exp_l, int exp_r, int32_t pe, int activity) {
  sp.energy_l = rescale(win_l, exp_l);
  sp.energy_r = rescale(win_r, exp_r);
  sp.hp_l = rescale(hp_l, exp_l);
  sp.hp_r = rescale(hp_r, exp_r);
  // activity counts in thousandths: 100 gives a 10/90 average, while 0 lets the old value shrink
  // by a tenth.
  sp.smoothed_pe = static_cast<int32_t>((int64_t{activity} * pe + 900LL * sp.smoothed_pe) / 1000);
}

}  // namespace aacenc
