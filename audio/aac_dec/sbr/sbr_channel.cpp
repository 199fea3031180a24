// SBR processing of one channel and frame: QMF analysis, HF generation, HF adjustment and
// synthesis over the channel's 38-row QMF matrix, keeping overlap and predictor rows.
#include <algorithm>
#include <cstring>

#include "sbr_internal.h"

void aacdec_sbr_bind_rows(aacdec_sbr_channel_t* c, int32_t* pcm, int32_t* slots, int32_t* tail) {
  aacdec_sbr_qmf_t* x = &c->x;
  for (int b = 0; b < kSbrRows; ++b) {
    const int r = b - 2;
    int32_t* row;
    if (r < 0) {
      row = c->lpc[b];
    } else if (r < 6) {
      row = c->overlap + kSbrSlotWords * r;
    } else if (r < 14) {
      row = pcm + 3072 + kSbrSlotWords * (r - 6);
    } else if (r < 30) {
      row = slots + kSbrSlotWords * (r - 14);
    } else {
      row = tail + kSbrSlotWords * (r - 30);
    }
    x->re[b] = row;
    x->im[b] = row + 64;
  }
}

int aacdec_sbr_channel_create(aacdec_sbr_channel_t* c, aacdec_sbr_header_t* h, aacdec_sbr_prev_t* p) {
  std::memset(&c->x, 0, sizeof c->x);
  std::memset(c->lpc, 0, sizeof c->lpc);
  if (c->overlap) std::memset(c->overlap, 0, 6 * kSbrSlotWords * sizeof(int32_t));
  // The saved and overlap rows never move: a reset reaches them before any frame is bound.
  for (int b = 0; b < 8; ++b) {
    int32_t* row = b < 2 ? c->lpc[b] : c->overlap ? c->overlap + kSbrSlotWords * (b - 2) : nullptr;
    c->x.re[b] = row;
    c->x.im[b] = row ? row + 64 : nullptr;
  }
  std::memset(&c->ana, 0, sizeof c->ana);
  std::memset(&c->syn, 0, sizeof c->syn);
  std::memset(&c->hf, 0, sizeof c->hf);
  std::memset(&c->adj, 0, sizeof c->adj);
  aacdec_sbr_env_reset(&c->adj);
  c->prev = p;
  aacdec_sbr_prev_init(p, h->time_slots);
  c->kx = c->kmax = 32;
  // Empty regions: any exponent other regions are brought to leaves them empty.
  c->exp = {31, 31, 31, 31, 31, kSbrSynExp, 31};
  if (h->time_slots != 16) return -1;
  return 0;
}

int aacdec_sbr_channel_reset(aacdec_sbr_channel_t* c, aacdec_sbr_header_t* h, const aacdec_sbr_prev_t* p) {
  aacdec_sbr_env_reset(&c->adj);
  aacdec_sbr_freq_bands_t* t = h->bands;
  // Bands that change sides: when kx grows, the overlap slots past the last frame's end hold no
  // high band of their own in the new low bands, and neither may the predictor's saved slots.
  const int old_kx = c->kx, new_kx = t->kx;
  if (old_kx != new_kx) {
    const int lo = old_kx < new_kx ? old_kx : new_kx, n = (old_kx < new_kx ? new_kx : old_kx) - lo;
    int first = p ? 2 * (p->last_border - 16) : 0;
    first = first < 0 ? 0 : first > 6 ? 6 : first;
    if (new_kx > old_kx && c->overlap)
      for (int r = first; r < 6; ++r) {
        std::memset(c->overlap + kSbrSlotWords * r + lo, 0, n * sizeof(int32_t));
        std::memset(c->overlap + kSbrSlotWords * r + 64 + lo, 0, n * sizeof(int32_t));
      }
    for (auto& slot : c->lpc) {
      std::memset(slot + lo, 0, n * sizeof(int32_t));
      std::memset(slot + 64 + lo, 0, n * sizeof(int32_t));
    }
    // In the overlap rows the last frame covered, the bands between the two kx change sides and
    // with them their exponent. The moved bands are first normalised; when the side they join
    // sits at a larger exponent, that side comes down to theirs, otherwise they go down to it.
    if (first > 0 && c->overlap) {
      const auto headroom = aacdec_sbr_routines.headroom;
      const auto rescale = aacdec_sbr_routines.rescale;
      const bool grew = new_kx > old_kx;
      int32_t& source = grew ? c->exp.ovl_high : c->exp.ovl_low;
      int32_t& target = grew ? c->exp.ovl_low : c->exp.ovl_high;
      const int hm = headroom(&c->x, lo, lo + n, 0, first);
      const int moved = hm < 31 ? hm : 0;
      rescale(&c->x, lo, lo + n, 0, first, moved);
      const int src = source + moved;
      if (target > src) {
        // The joining side: the low bands of every row at the overlap low-band exponent (the
        // saved slots too), or the high band of the covered rows.
        if (grew) {
          rescale(&c->x, 0, old_kx, -2, 6, src - target);
        } else {
          rescale(&c->x, old_kx, t->kmax > old_kx ? t->kmax : old_kx, 0, first, src - target);
        }
        target = src;
      } else {
        rescale(&c->x, lo, lo + n, 0, first, target - src);
      }
    }
  }
  c->kx = t->kx;
  c->kmax = t->kmax;
  // Resampling only (no band above kx): no patches, no limiter bands. A crossover at band 32 is
  // a real SBR range and needs both, or the high band runs on stale patches and limiter bands.
  if (t->kmax <= t->kx) return 0;
  aacdec_sbr_hf_settings_t* s = &aacdec_sbr_hf_settings;
  int err = aacdec_sbr_patches(s, t->kx, t->master, t->n_master, t->kmax, h->out_rate);
  if (err == 0)
    err = aacdec_sbr_limiter_bands(t->limiter, &t->n_limiter, t->low, t->n_lo, s->patch, s->n_patches,
                                   h->limiter_bands);
  return err;
}

void aacdec_sbr_channel_process(aacdec_sbr_channel_t* c, const int32_t* core_in, int32_t* out,
                                aacdec_sbr_header_t* h, const aacdec_sbr_frame_t* f, aacdec_sbr_prev_t* p,
                                int enabled, int down_sampled, aacdec_ps_t* ps, aacdec_sbr_channel_t* right,
                                int32_t* right_out) {
  aacdec_sbr_qmf_t* x = &c->x;
  aacdec_sbr_exponents_t* e = &c->exp;
  const int real = aacdec_sbr_routines.mode == 0;
  // Without processing only the bands below kx pass (all 32 after a fall-back to resampling).
  const int kx = h->bands->kx;
  c->ana.bands_used = kx;
  aacdec_sbr_qmf_analysis(&c->ana, core_in, x, e);
  // The new low band takes the headroom its signal leaves.
  const int hr = aacdec_sbr_routines.headroom(x, 0, kx, 6, 38);
  if (hr < 31 && hr + e->ana < 32) {
    aacdec_sbr_rescale_within(x, 0, kx, 6, 38, hr);
    e->ana += hr;
  }
  // The new rows hold no high band until it is generated.
  for (int r = 6; r < 38; ++r) {
    std::memset(&x->re[r + 2][kx], 0, (64 - kx) * sizeof(int32_t));
    std::memset(&x->im[r + 2][kx], 0, (64 - kx) * sizeof(int32_t));
  }
  if (enabled) {
    const aacdec_sbr_frame_info_t& fi = f->info;
    aacdec_sbr_hf_generate(&c->hf, &aacdec_sbr_hf_settings, h->bands, x, e, c->alias_deg,
                           2 * fi.borders[0], 2 * fi.borders[fi.n_env], f->invf, p->invf, real);
    aacdec_sbr_adjust(&c->adj, h, f, x, e, c->alias_deg, real);
    std::memcpy(p->invf, f->invf, sizeof p->invf);
    p->coupling = f->coupling;
    p->last_border = fi.borders[fi.n_env];
    p->amp_res = static_cast<uint8_t>(f->amp_res);
  } else {
    for (int r = 0; r < 6; ++r) {
      std::memset(&x->re[r + 2][kx], 0, (64 - kx) * sizeof(int32_t));
      std::memset(&x->im[r + 2][kx], 0, (64 - kx) * sizeof(int32_t));
    }
    e->high = e->ovl_high = e->ana;
  }
  // Rows 30 and 31 feed the next frame's predictor with the mono signal, before PS rewrites them.
  for (int b = 0; b < 2; ++b) {
    std::memcpy(x->re[b], x->re[32 + b], 64 * sizeof(int32_t));
    std::memcpy(x->im[b], x->im[32 + b], 64 * sizeof(int32_t));
  }
  const int bands = down_sampled ? 32 : 64;
  if (ps && right) {
    // Parametric stereo, slot by slot: left replaces the mono row and is synthesised at once
    // into `out`; right waits in a spare row and then takes the row's place, so that a second
    // pass synthesises right from the same rows with the right channel's bank. The hybrid
    // filters read the mono row 6 slots ahead, which neither pass has touched yet. Both come
    // out at the PS exponent, which the right channel's record takes for all its regions.
    const int in_use = std::min(enabled ? h->bands->kmax : kx, bands);
    aacdec_ps_align(ps, e);
    int32_t right_row[kSbrSlotWords];
    int env = 0;
    const int sh = e->syn - e->ps;
    for (int slot = 0; slot < 32; ++slot) {
      int32_t* re = x->re[slot + 2];
      int32_t* im = x->im[slot + 2];
      if (env < ps->n_env && slot == ps->borders[env]) aacdec_ps_envelope_start(ps, env++, in_use);
      aacdec_ps_slot(ps, re, im, right_row, right_row + 64, x->re[slot + 8], x->im[slot + 8], in_use, e, slot,
                     kx);
      aacdec_sbr_qmf_synthesis_slot(&c->syn, re, im, out, bands, slot, kx, sh, sh);
      std::memcpy(re, right_row, 64 * sizeof(int32_t));
      std::memcpy(im, right_row + 64, 64 * sizeof(int32_t));
    }
    aacdec_sbr_qmf_synthesis_end(&c->syn, bands);
    aacdec_sbr_exponents_t* er = &right->exp;
    er->ana = er->ovl_low = er->high = e->ps;
    aacdec_sbr_qmf_synthesis(&right->syn, x, right_out, bands, er, kx);
  } else {
    aacdec_sbr_qmf_synthesis(&c->syn, x, out, bands, e, kx);
  }
  // Rows 32..37 become the next frame's overlap rows.
  for (int b = 2; b < 8; ++b) {
    std::memcpy(x->re[b], x->re[32 + b], 64 * sizeof(int32_t));
    std::memcpy(x->im[b], x->im[32 + b], 64 * sizeof(int32_t));
  }
  e->ovl_low = e->ana;
}
