// SBR envelope and noise decoding: delta decoding in time and frequency with the 35/70 limits,
// concealment of lost frames, time compensation, coupled-stereo unmapping, and the energies in
// packed mantissa-exponent form for the HF adjustment.
#include <cstring>

#include "sbr_internal.h"

namespace {

// Energies are kept in the domain of the decoder's QMF values, which carry 2^6 times the
// standard's subband samples: 12 more in every energy exponent.
constexpr int kEnergyScale = 12;

int band_count(const aacdec_sbr_header_t* h, const aacdec_sbr_frame_t* f, int e) {
  return f->info.freq_res[e] ? h->bands->n_hi : h->bands->n_lo;
}

// Low band k of the low table holds high bands [first, end).
void low_to_high(const aacdec_sbr_freq_bands_t* t, int k, int* first, int* end) {
  int i = 0;
  while (i < t->n_hi && t->high[i] < t->low[k]) ++i;
  *first = i;
  int j = i;
  while (j < t->n_hi && t->high[j] < t->low[k + 1]) ++j;
  *end = j > i ? j : i + 1;
}

void delta_envelope(const aacdec_sbr_header_t* h, aacdec_sbr_frame_t* f, int32_t* prev) {
  const aacdec_sbr_freq_bands_t* t = h->bands;
  int at = 0;
  for (int e = 0; e < f->info.n_env; ++e) {
    const int nb = band_count(h, f, e);
    const bool high = f->info.freq_res[e] != 0;
    int32_t* v = f->env + at;
    for (int k = 0; k < nb; ++k) {
      if (f->dir_env[e] == 0) {
        if (k > 0) v[k] = fx::add_sat(v[k], v[k - 1]);
      } else if (high) {
        v[k] = fx::add_sat(v[k], prev[k]);
      } else {
        int a, z;
        low_to_high(t, k, &a, &z);
        v[k] = fx::add_sat(v[k], prev[a < 48 ? a : 47]);
      }
    }
    if (high) {
      for (int k = 0; k < nb; ++k) prev[k] = v[k];
    } else {
      for (int k = 0; k < nb; ++k) {
        int a, z;
        low_to_high(t, k, &a, &z);
        for (int i = a; i < z && i < 48; ++i) prev[i] = v[k];
      }
    }
    at += nb;
  }
}

// Replaces the frame by one envelope carried on from the previous frame, 3 dB lower.
void conceal(const aacdec_sbr_header_t* h, aacdec_sbr_frame_t* f, const aacdec_sbr_prev_t* p) {
  const int n = h->time_slots;
  aacdec_sbr_frame_info_t& fi = f->info;
  std::memset(&fi, 0, sizeof fi);
  int first = p->last_border - n;
  if (first < 0) first = 0;
  if (first >= n) first = 0;
  fi.n_env = 1;
  fi.borders[0] = static_cast<uint8_t>(first);
  fi.borders[1] = static_cast<uint8_t>(n);
  fi.freq_res[0] = 1;
  fi.transient = -1;
  fi.n_noise = 1;
  fi.noise_borders[0] = static_cast<uint8_t>(first);
  fi.noise_borders[1] = static_cast<uint8_t>(n);
  f->dir_env[0] = 1;
  f->dir_noise[0] = 1;
  f->amp_res = p->amp_res;
  f->coupling = p->coupling;
  std::memcpy(f->invf, p->invf, sizeof f->invf);
  std::memset(f->harmonic, 0, sizeof f->harmonic);
  const int step = f->amp_res ? 1 : 2;
  const int centre = f->coupling == 2 ? (f->amp_res ? 12 : 24) : 0;
  for (int k = 0; k < h->bands->n_hi; ++k)
    f->env[k] = p->env[k] > centre ? -step : (p->env[k] < centre || centre ? step : 0);
  for (int k = 0; k < h->bands->n_hi; ++k)
    if (p->env[k] == centre) f->env[k] = 0;
  f->n_values = h->bands->n_hi;
  for (int k = 0; k < 10; ++k) f->noise[k] = 0;
}

void time_compensate(const aacdec_sbr_header_t* h, aacdec_sbr_frame_t* f, const aacdec_sbr_prev_t* p) {
  aacdec_sbr_frame_info_t& fi = f->info;
  const int start = p->last_border - h->time_slots;
  if (start < 0 || start >= fi.borders[1] || start == fi.borders[0]) return;
  const int old_len = fi.borders[1] - fi.borders[0];
  const int new_len = fi.borders[1] - start;
  fi.borders[0] = static_cast<uint8_t>(start);
  fi.noise_borders[0] = static_cast<uint8_t>(start);
  if (f->coupling == 2 || f->dir_env[0] != 0) return;
  // Only a frequency-coded first envelope holds absolute values to stretch.
  const int32_t d = aacdec_sbr_log2_ratio(new_len, old_len) >> (29 - (f->amp_res ? 1 : 0));
  f->env[0] = fx::add_sat(f->env[0], d);
}

void pack_envelope(const aacdec_sbr_header_t* h, aacdec_sbr_frame_t* f) {
  const int s = f->amp_res ? 0 : 1;
  for (int i = 0; i < f->n_values; ++i) {
    const int32_t v = f->env[i];
    const int32_t m = (s && (v & 1)) ? 0x5A828000 : 0x40000000;
    // 64 x 2^(value / (s + 1)): mantissa 0.5 (or 1/sqrt 2 for an odd half step) times 2^(e - 30).
    f->env[i] = sbr_pack(m, (v >> s) + 6 + 1 - 31 + kEnergyScale);
  }
  (void)h;
}

void pack_noise(aacdec_sbr_frame_t* f, int nq) {
  for (int n = 0; n < f->info.n_noise; ++n)
    for (int k = 0; k < nq; ++k) f->noise[5 * n + k] = sbr_pack(0x40000000, 6 - f->noise[5 * n + k] + 1 - 31);
}

bool check_envelope(const aacdec_sbr_frame_t* f, int32_t* prev, int n_hi) {
  const int32_t limit = f->amp_res ? 35 : 70;
  bool ok = true;
  for (int i = 0; i < f->n_values; ++i)
    if (f->env[i] > limit) ok = false;
  for (int k = 0; k < n_hi; ++k) prev[k] = prev[k] < 0 ? 0 : prev[k] > limit ? limit : prev[k];
  return ok;
}

// After a lost frame the channel's coupling may have changed: the previous values the time deltas
// build on are brought into the domain this frame is coded in (level or balance).
void coupling_transition(const aacdec_sbr_header_t* h, const aacdec_sbr_frame_t* f, aacdec_sbr_prev_t* p,
                         const aacdec_sbr_prev_t* partner) {
  if (f->coupling == p->coupling) return;
  const int n_hi = h->bands->n_hi;
  for (int k = 0; k < n_hi; ++k) {
    if (p->coupling == 2) {
      if (partner) p->env[k] = partner->env[k];
    } else if (f->coupling == 1) {
      if (partner) p->env[k] = (p->env[k] + partner->env[k]) >> 1;
    } else if (f->coupling == 2) {
      p->env[k] = 12;
    }
  }
}

void decode_envelope(aacdec_sbr_header_t* h, aacdec_sbr_frame_t* f, aacdec_sbr_prev_t* p,
                     const aacdec_sbr_prev_t* partner) {
  const int n_hi = h->bands->n_hi;
  int32_t saved[48];
  std::memcpy(saved, p->env, sizeof saved);
  if (!h->frame_error) {
    if (h->prev_frame_error) {
      time_compensate(h, f, p);
      coupling_transition(h, f, p, partner);
    } else if (p->last_border != h->time_slots + f->info.borders[0]) {
      if (f->dir_env[0] == 0) {
        h->prev_frame_error = 1;
        time_compensate(h, f, p);
        coupling_transition(h, f, p, partner);
      } else {
        h->frame_error = 1;
      }
    }
  }
  // The balance channel's values may be negative; only a level channel is bounded below by 0.
  const bool level = f->coupling != 2;
  if (!h->frame_error) {
    aacdec_sbr_frame_t copy = *f;
    delta_envelope(h, f, p->env);
    bool ok = true;
    if (level) {
      for (int i = 0; i < f->n_values; ++i)
        if (f->env[i] < 0) f->env[i] = 0;
      ok = check_envelope(f, p->env, n_hi);
    }
    if (ok) return;
    *f = copy;
    std::memcpy(p->env, saved, sizeof saved);
    h->frame_error = 1;
  }
  conceal(h, f, p);
  delta_envelope(h, f, p->env);
  if (level) {
    for (int i = 0; i < f->n_values; ++i)
      if (f->env[i] < 0) f->env[i] = 0;
    check_envelope(f, p->env, n_hi);
  }
}

void decode_noise(const aacdec_sbr_header_t* h, aacdec_sbr_frame_t* f, aacdec_sbr_prev_t* p) {
  const int nq = h->bands->n_q;
  const int32_t hi_lim = f->coupling == 2 ? 24 : 35;
  for (int n = 0; n < f->info.n_noise; ++n) {
    int32_t* v = f->noise + 5 * n;
    const int32_t* ref = n == 0 ? p->noise : f->noise;
    for (int k = 0; k < nq; ++k) {
      if (f->dir_noise[n]) {
        v[k] = fx::add_sat(v[k], ref[k]);
      } else if (k > 0) {
        v[k] = fx::add_sat(v[k], v[k - 1]);
      }
    }
    for (int k = 0; k < nq; ++k) v[k] = v[k] < 0 ? 0 : v[k] > hi_lim ? hi_lim : v[k];
  }
  std::memcpy(p->noise, f->noise + 5 * (f->info.n_noise - 1), sizeof p->noise);
}

// Level and balance into left and right energies (the standard's unmapping), in soft values.
void unmap_coupling(aacdec_sbr_frame_t* l, aacdec_sbr_frame_t* r, int nq) {
  const int s = l->amp_res ? 0 : 1;
  const int pan = l->amp_res ? 12 : 24;
  auto pow2 = [s](int32_t v) {
    // 2^(v / (s + 1)) as a soft value.
    const int32_t m = (s && (v & 1)) ? 0x5A82799A : 0x40000000;
    return sbr_sf{m, (v >> s) - 30};
  };
  for (int i = 0; i < l->n_values; ++i) {
    sbr_sf t1 = pow2(l->env[i]);
    t1.e += 7 + kEnergyScale;
    const sbr_sf t2 = pow2(pan - r->env[i]);
    const sbr_sf fac = sf_div(t1, sf_add(sbr_sf{0x40000000, -30}, t2));
    const sbr_sf rv = sf_mul(fac, t2);
    l->env[i] = sbr_pack(fac.m, fac.e);
    r->env[i] = sbr_pack(rv.m, rv.e);
  }
  for (int n = 0; n < l->info.n_noise; ++n)
    for (int k = 0; k < nq; ++k) {
      int32_t& ql = l->noise[5 * n + k];
      int32_t& qr = r->noise[5 * n + k];
      const sbr_sf t1{0x40000000, 6 - ql + 1 - 30};
      const sbr_sf t2{0x40000000, 12 - qr - 30};
      const sbr_sf fac = sf_div(t1, sf_add(sbr_sf{0x40000000, -30}, t2));
      const sbr_sf rv = sf_mul(fac, t2);
      ql = sbr_pack(fac.m, fac.e);
      qr = sbr_pack(rv.m, rv.e);
    }
}

}  // namespace

void aacdec_sbr_prev_init(aacdec_sbr_prev_t* p, int time_slots) {
  std::memset(p, 0, sizeof *p);
  p->last_border = static_cast<uint8_t>(time_slots);
}

void aacdec_sbr_decode_data(aacdec_sbr_header_t* h, aacdec_sbr_frame_t* l, aacdec_sbr_prev_t* pl,
                            aacdec_sbr_frame_t* r, aacdec_sbr_prev_t* pr) {
  const int nq = h->bands->n_q;
  const aacdec_sbr_frame_t l_raw = *l;
  const aacdec_sbr_prev_t pl_raw = *pl;
  decode_envelope(h, l, pl, pr);
  decode_noise(h, l, pl);
  if (r) {
    const uint8_t before = h->frame_error;
    decode_envelope(h, r, pr, pl);
    decode_noise(h, r, pr);
    if (!before && h->frame_error) {
      *l = l_raw;
      *pl = pl_raw;
      decode_envelope(h, l, pl, pr);
      decode_noise(h, l, pl);
    }
  }
  pl->amp_res = static_cast<uint8_t>(l->amp_res);
  pl->coupling = l->coupling;
  if (r) {
    pr->amp_res = static_cast<uint8_t>(r->amp_res);
    pr->coupling = r->coupling;
  }
  if (r && l->coupling == 1 && r->coupling == 2) {
    unmap_coupling(l, r, nq);
    return;
  }
  pack_envelope(h, l);
  pack_noise(l, nq);
  if (r) {
    pack_envelope(h, r);
    pack_noise(r, nq);
  }
}

namespace {

// Index of the envelope (or noise envelope) of `borders` (n + 1 entries) that covers slot t; slots
// before the first border belong to the first envelope, slots past the last to the last.
int covering(const uint8_t* borders, int n, int t) {
  int e = 0;
  while (e + 1 < n && borders[e + 1] <= t) ++e;
  return e;
}

// Band of `table` (n bands) that holds subband k.
int band_of(const uint8_t* table, int n, int k) {
  int b = 0;
  while (b + 1 < n && table[b + 1] <= k) ++b;
  return b;
}

sbr_sf packed(int32_t p) { return {sbr_unpack_m(p), sbr_unpack_e(p)}; }

int32_t mean_packed(int32_t a, int32_t b) {
  const sbr_sf s = sf_add(packed(a), packed(b));
  return s.m ? sbr_pack(s.m, s.e - 1) : sbr_pack(0, 0);
}

}  // namespace

void aacdec_sbr_merge_stereo(aacdec_sbr_frame_t* l, const aacdec_sbr_frame_t* r,
                             const aacdec_sbr_header_t* h) {
  const aacdec_sbr_freq_bands_t* t = h->bands;
  const aacdec_sbr_frame_info_t& a = l->info;
  const aacdec_sbr_frame_info_t& b = r->info;

  // Borders: the later start and the later end, the inner borders of both in rising order.
  const int first = a.borders[0] > b.borders[0] ? a.borders[0] : b.borders[0];
  const int last = a.borders[a.n_env] > b.borders[b.n_env] ? a.borders[a.n_env] : b.borders[b.n_env];
  uint8_t cand[16];
  int n = 0;
  cand[n++] = static_cast<uint8_t>(first);
  for (int i = 1, j = 1; i <= a.n_env && j <= b.n_env;) {
    int v;
    if (b.borders[j] <= a.borders[i]) {
      v = b.borders[j++];
    } else {
      v = a.borders[i++];
    }
    if (v > first && v < last) cand[n++] = static_cast<uint8_t>(v);
  }
  cand[n++] = static_cast<uint8_t>(last);
  // No envelope shorter than 2 slots: a close border goes, next to the end its predecessor does.
  uint8_t bd[16];
  int m = 0;
  bd[m++] = cand[0];
  for (int i = 1; i + 1 < n; ++i)
    if (cand[i] - bd[m - 1] >= 2) bd[m++] = cand[i];
  if (m > 1 && last - bd[m - 1] < 2) --m;
  bd[m++] = static_cast<uint8_t>(last);
  // At most 5 envelopes: join the highest pair split by a gap below 4 slots.
  while (m - 1 > 5) {
    int i = m - 2;
    while (i > 0 && bd[i + 1] - bd[i] >= 4) --i;
    if (i == 0) i = 1;  // the first border stays
    for (int k = i; k + 1 < m; ++k) bd[k] = bd[k + 1];
    --m;
  }
  aacdec_sbr_frame_info_t mi{};
  mi.frame_class = a.frame_class;
  mi.n_env = static_cast<uint8_t>(m - 1);
  for (int i = 0; i < m; ++i) mi.borders[i] = bd[i];

  // Transient: the earlier of the two; noise: the larger count, its middle border on an envelope
  // border.
  int tr = a.transient;
  if (tr < 0 || (b.transient >= 0 && b.transient < tr)) tr = b.transient;
  mi.transient = static_cast<int8_t>(tr > mi.n_env ? mi.n_env : tr);
  mi.n_noise = a.n_noise > b.n_noise ? a.n_noise : b.n_noise;
  if (mi.n_noise > mi.n_env) mi.n_noise = mi.n_env;
  mi.noise_borders[0] = bd[0];
  mi.noise_borders[mi.n_noise] = bd[m - 1];
  if (mi.n_noise == 2) {
    int mid;
    if (a.n_noise == 2 && b.n_noise == 2) {
      mid = a.noise_borders[1] < b.noise_borders[1] ? a.noise_borders[1] : b.noise_borders[1];
    } else {
      mid = a.n_noise == 2 ? a.noise_borders[1] : b.noise_borders[1];
    }
    int i = 1;
    while (i < m - 2 && bd[i] < mid) ++i;
    mi.noise_borders[1] = bd[i];
  }

  // Values: the mean of the source energies that cover each merged envelope and band.
  int32_t env[240], noise[10];
  int at_a[6], at_b[6];
  at_a[0] = at_b[0] = 0;
  for (int e = 0; e < a.n_env; ++e) at_a[e + 1] = at_a[e] + (a.freq_res[e] ? t->n_hi : t->n_lo);
  for (int e = 0; e < b.n_env; ++e) at_b[e + 1] = at_b[e] + (b.freq_res[e] ? t->n_hi : t->n_lo);
  int at = 0;
  for (int e = 0; e < mi.n_env; ++e) {
    const int ea = covering(a.borders, a.n_env, bd[e]);
    const int eb = covering(b.borders, b.n_env, bd[e]);
    const uint8_t res = (a.freq_res[ea] || b.freq_res[eb]) ? 1 : 0;
    mi.freq_res[e] = res;
    const uint8_t* table = res ? t->high : t->low;
    const int nb = res ? t->n_hi : t->n_lo;
    for (int k = 0; k < nb; ++k) {
      const int sub = table[k];
      const int ka = a.freq_res[ea] ? band_of(t->high, t->n_hi, sub) : band_of(t->low, t->n_lo, sub);
      const int kb = b.freq_res[eb] ? band_of(t->high, t->n_hi, sub) : band_of(t->low, t->n_lo, sub);
      env[at + k] = mean_packed(l->env[at_a[ea] + ka], r->env[at_b[eb] + kb]);
    }
    at += nb;
  }
  for (int q = 0; q < mi.n_noise; ++q) {
    const int qa = covering(a.noise_borders, a.n_noise, mi.noise_borders[q]);
    const int qb = covering(b.noise_borders, b.n_noise, mi.noise_borders[q]);
    for (int k = 0; k < t->n_q; ++k) noise[5 * q + k] = mean_packed(l->noise[5 * qa + k], r->noise[5 * qb + k]);
  }

  for (int i = 0; i < 5; ++i) l->invf[i] = l->invf[i] > r->invf[i] ? l->invf[i] : r->invf[i];
  for (int i = 0; i < 48; ++i) l->harmonic[i] = l->harmonic[i] | r->harmonic[i];
  l->info = mi;
  std::memcpy(l->env, env, sizeof(int32_t) * static_cast<size_t>(at));
  std::memcpy(l->noise, noise, sizeof noise);
  l->n_values = at;
}
