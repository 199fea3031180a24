// SBR processing of one channel and frame: QMF analysis, HF generation, HF adjustment and
// synthesis over the channel's 38-row QMF matrix, keeping overlap and predictor rows.
#include <algorithm>
#include <cstring>

#include "sbr_internal.h"

int aacdec_sbr_channel_create(aacdec_sbr_channel_t* c, aacdec_sbr_header_t* h, aacdec_sbr_prev_t* p) {
  std::memset(&c->x, 0, sizeof c->x);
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

int aacdec_sbr_channel_reset(aacdec_sbr_channel_t* c, aacdec_sbr_header_t* h, const aacdec_sbr_prev_t* /*p*/) {
  aacdec_sbr_env_reset(&c->adj);
  aacdec_sbr_freq_bands_t* t = h->bands;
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
    // Parametric stereo: left replaces the mono rows 0..31, right fills the second channel's
    // rows, which a mono stream does not use otherwise.
    aacdec_sbr_qmf_t* y = &right->x;
    const int in_use = std::min(enabled ? h->bands->kmax : kx, bands);
    int env = 0;
    for (int slot = 0; slot < 32; ++slot) {
      if (env < ps->n_env && slot == ps->borders[env]) aacdec_ps_envelope_start(ps, env++, in_use);
      aacdec_ps_slot(ps, x->re[slot + 2], x->im[slot + 2], y->re[slot + 2], y->im[slot + 2], x->re[slot + 8],
                     x->im[slot + 8], in_use);
    }
    aacdec_sbr_qmf_synthesis(&c->syn, x, out, bands, real);
    aacdec_sbr_qmf_synthesis(&right->syn, y, right_out, bands, real);
  } else {
    aacdec_sbr_qmf_synthesis(&c->syn, x, out, bands, real);
  }
  // Rows 32..37 become the next frame's overlap rows.
  for (int b = 2; b < 8; ++b) {
    std::memcpy(x->re[b], x->re[32 + b], 64 * sizeof(int32_t));
    std::memcpy(x->im[b], x->im[32 + b], 64 * sizeof(int32_t));
  }
}
