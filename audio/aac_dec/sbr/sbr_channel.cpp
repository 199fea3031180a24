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
  std::memset(&c->ana, 0, sizeof c->ana);
  std::memset(&c->syn, 0, sizeof c->syn);
  std::memset(&c->hf, 0, sizeof c->hf);
  std::memset(&c->adj, 0, sizeof c->adj);
  aacdec_sbr_env_reset(&c->adj);
  c->prev = p;
  aacdec_sbr_prev_init(p, h->time_slots);
  c->kx = c->kmax = 32;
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
  }
  c->kx = t->kx;
  c->kmax = t->kmax;
  if (t->kx >= 32) return 0;  // resampling only: no patches, no limiter bands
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
  const int real = aacdec_sbr_routines.mode == 0;
  aacdec_sbr_qmf_analysis(&c->ana, core_in, x, real);
  // Without processing only the bands below kx pass (all 32 after a fall-back to resampling).
  const int kx = h->bands->kx;
  for (int r = 6; r < 38; ++r) {
    std::memset(&x->re[r + 2][32], 0, 32 * sizeof(int32_t));
    std::memset(&x->im[r + 2][32], 0, 32 * sizeof(int32_t));
  }
  if (enabled) {
    const aacdec_sbr_frame_info_t& fi = f->info;
    aacdec_sbr_hf_generate(&c->hf, &aacdec_sbr_hf_settings, h->bands, x, c->alias_deg,
                           2 * fi.borders[0], 2 * fi.borders[fi.n_env], f->invf, p->invf, real);
    aacdec_sbr_adjust(&c->adj, h, f, x, c->alias_deg, real);
    std::memcpy(p->invf, f->invf, sizeof p->invf);
    p->coupling = f->coupling;
    p->last_border = fi.borders[fi.n_env];
    p->amp_res = static_cast<uint8_t>(f->amp_res);
  } else {
    for (int r = 0; r < 38; ++r) {
      std::memset(&x->re[r + 2][kx], 0, (64 - kx) * sizeof(int32_t));
      std::memset(&x->im[r + 2][kx], 0, (64 - kx) * sizeof(int32_t));
    }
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
    // filters read the mono row 6 slots ahead, which neither pass has touched yet.
    const int in_use = std::min(enabled ? h->bands->kmax : kx, bands);
    int32_t right_row[kSbrSlotWords];
    int env = 0;
    for (int slot = 0; slot < 32; ++slot) {
      int32_t* re = x->re[slot + 2];
      int32_t* im = x->im[slot + 2];
      if (env < ps->n_env && slot == ps->borders[env]) aacdec_ps_envelope_start(ps, env++, in_use);
      aacdec_ps_slot(ps, re, im, right_row, right_row + 64, x->re[slot + 8], x->im[slot + 8], in_use);
      aacdec_sbr_qmf_synthesis_slot(&c->syn, re, im, out, bands, slot);
      std::memcpy(re, right_row, 64 * sizeof(int32_t));
      std::memcpy(im, right_row + 64, 64 * sizeof(int32_t));
    }
    aacdec_sbr_qmf_synthesis_end(&c->syn, bands);
    aacdec_sbr_qmf_synthesis(&right->syn, x, right_out, bands, real);
  } else {
    aacdec_sbr_qmf_synthesis(&c->syn, x, out, bands, real);
  }
  // Rows 32..37 become the next frame's overlap rows.
  for (int b = 2; b < 8; ++b) {
    std::memcpy(x->re[b], x->re[32 + b], 64 * sizeof(int32_t));
    std::memcpy(x->im[b], x->im[32 + b], 64 * sizeof(int32_t));
  }
}
