// The SBR tool's driver: the fill-element collector, opening the one instance, and the order of
// steps per frame with its sync states, one or two channels and the downmix.
#include <cstring>

#include "sbr_internal.h"

// The complex set until an instance is opened, so that the banks can be driven on their own.
aacdec_sbr_routines_t aacdec_sbr_routines = {1, 1,
                                             aacdec_sbr_ana_kernel_cplx,
                                             aacdec_sbr_syn_kernel_cplx,
                                             aacdec_sbr_predictor_cplx,
                                             aacdec_sbr_energy_cplx,
                                             aacdec_sbr_energy_sub_cplx,
                                             aacdec_sbr_apply_slot_cplx,
                                             nullptr,
                                             aacdec_sbr_headroom_cplx,
                                             aacdec_sbr_rescale_cplx};

struct aacdec_sbr_t {
  aacdec_sbr_channel_t channel[2];
  aacdec_sbr_header_t header;
  aacdec_ps_t ps;
  aacdec_sbr_prev_t prev[2];
  // The working memory the matrices are laid over besides the caller's PCM buffer.
  int32_t slots[16 * kSbrSlotWords];
  int32_t overlap[2][6 * kSbrSlotWords];
  int32_t aux[1024];
  int32_t core_rate;
  // Channel 1's overlap and analysis state hold the PS decorrelator's lines (a mono stream
  // leaves them unused): whichever of the two uses them next starts them empty.
  uint8_t ch1_holds_ps;
};

// The PS lines fit the memory of channel 1 they are laid over.
static_assert(kPsDelayWords <= 6 * kSbrSlotWords);
static_assert(kPsLinkWords * sizeof(int32_t) <= sizeof(aacdec_sbr_analysis_t));

namespace {
aacdec_sbr_t instance;

// The parsed frames live in the caller's buffers: channel 0's in the PCM buffer behind the core
// samples (words 2048 to 3071, which the matrix does not use before the synthesis writes there),
// channel 1's in the auxiliary buffer, which channel 0's processing leaves alone unless it is
// the PS mono stream that has no channel 1.
static_assert(sizeof(aacdec_sbr_frame_t) <= 1024 * sizeof(int32_t));
static_assert(alignof(aacdec_sbr_frame_t) <= alignof(int32_t));
aacdec_sbr_frame_t* frame_in(int32_t* words) { return reinterpret_cast<aacdec_sbr_frame_t*>(words); }

// Falls back to resampling: default header, no SBR range, state UPSAMPLE.
void fall_back(aacdec_sbr_t* s) {
  aacdec_sbr_header_t* h = &s->header;
  aacdec_sbr_header_init(h, s->core_rate, h->frame_length);
  aacdec_sbr_build_freq_tables(h);
  h->bands->kx = 32;
  h->bands->kmax = 32;
  for (auto& c : s->channel) aacdec_sbr_channel_reset(&c, h, c.prev);
  h->sync = SBR_SYNC_UPSAMPLE;
}
}  // namespace

void aacdec_sbr_fill_element(aacdec_bits* b, aacdec_sbr_element_list_t* list, int prev_element_id) {
  int32_t count = static_cast<int32_t>(aacdec_bits_get(b, 4));
  if (count == 15) count += static_cast<int32_t>(aacdec_bits_get(b, 8)) - 1;
  if (count == 0) return;
  const int32_t type = static_cast<int32_t>(aacdec_bits_get(b, 4));
  if (list && (prev_element_id == 0 || prev_element_id == 1) && (type == 13 || type == 14) &&
      count <= 268 && list->count < 2) {
    aacdec_sbr_element_t& e = list->element[list->count];
    e.payload[0] = static_cast<uint8_t>(aacdec_bits_get(b, 4));
    for (int32_t i = 1; i < count; ++i) e.payload[i] = static_cast<uint8_t>(aacdec_bits_get(b, 8));
    e.element_type = prev_element_id;
    e.extension_type = type;
    e.byte_count = count;
    ++list->count;
    return;
  }
  aacdec_bits_skip(b, 4 + 8 * (count - 1));
}

void aacdec_sbr_install_routines(int complex_set, int ps) {
  aacdec_sbr_routines_t& r = aacdec_sbr_routines;
  r.mode = complex_set ? 1 : 0;
  r.ps = complex_set && ps ? 1 : 0;
  if (complex_set) {
    r.ana_kernel = aacdec_sbr_ana_kernel_cplx;
    r.syn_kernel = aacdec_sbr_syn_kernel_cplx;
    r.predictor = aacdec_sbr_predictor_cplx;
    r.energy = aacdec_sbr_energy_cplx;
    r.energy_sub = aacdec_sbr_energy_sub_cplx;
    r.apply_slot = aacdec_sbr_apply_slot_cplx;
    r.alias_reduce = nullptr;
    r.headroom = aacdec_sbr_headroom_cplx;
    r.rescale = aacdec_sbr_rescale_cplx;
  } else {
    r.ana_kernel = aacdec_sbr_ana_kernel_real;
    r.syn_kernel = aacdec_sbr_syn_kernel_real;
    r.predictor = aacdec_sbr_predictor_real;
    r.energy = aacdec_sbr_energy_real;
    r.energy_sub = aacdec_sbr_energy_sub_real;
    r.apply_slot = aacdec_sbr_apply_slot_real;
    r.alias_reduce = aacdec_sbr_alias_reduce;
    r.headroom = aacdec_sbr_headroom_real;
    r.rescale = aacdec_sbr_rescale_real;
  }
}

int aacdec_sbr_select_mode(int mode) {
  aacdec_sbr_install_routines(mode, mode);
  return 0;
}

aacdec_sbr_t* aacdec_sbr_open(int32_t core_rate, int32_t frame_length, int /*down_sampled*/, int mono) {
  aacdec_sbr_t* s = &instance;
  std::memset(s, 0, sizeof *s);
  s->core_rate = core_rate;
  aacdec_sbr_header_t* h = &s->header;
  aacdec_sbr_header_init(h, core_rate, frame_length);
  if (aacdec_sbr_build_freq_tables(h) != 0) return nullptr;
  for (int i = 0; i < 2; ++i) {
    s->channel[i].overlap = s->overlap[i];
    if (aacdec_sbr_channel_create(&s->channel[i], h, &s->prev[i]) != 0) return nullptr;
  }
  if (aacdec_ps_init(&s->ps, s->overlap[1], s->channel[1].ana.state) != 0) return nullptr;
  s->ch1_holds_ps = 1;
  s->channel[1].overlap = nullptr;  // not channel 1's while the PS lines lie there
  // Every stream decodes on the complex set: the real-valued set would halve the QMF and HF work
  // of stereo, but its cosine banks alias in the high band, where its output parts from the
  // complex decoders' by about a third of the band's level. Parametric stereo only for a mono
  // core. The real-valued set stays available through aacdec_sbr_select_mode(0).
  aacdec_sbr_install_routines(1, mono);
  return s;
}

int aacdec_sbr_decode(aacdec_sbr_t* s, const aacdec_sbr_element_list_t* list, int32_t* pcm,
                      int* channels, int down_sampled, int downmix, int core_frame_good) {
  aacdec_sbr_header_t* h = &s->header;
  const int8_t s0 = h->sync;
  bool pair = false, two = false, good = core_frame_good != 0;
  aacdec_sbr_frame_t* fr0 = frame_in(pcm + 2048);
  aacdec_sbr_frame_t* fr1 = frame_in(s->aux);
  aacdec_sbr_frame_t* fr[2] = {fr0, fr1};
  const uint32_t count = list ? list->count : 0;
  s->ps.present = 0;
  if (count == 0) {
    if (h->sync == SBR_SYNC_ACTIVE) {
      if (!good) {
        h->frame_error = 1;
      } else {
        h->sync = SBR_SYNC_UPSAMPLE;
      }
    }
    pair = *channels == 2;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const aacdec_sbr_element_t& el = list->element[i];
    h->prev_frame_error = h->frame_error;
    if (count == 2) {
      two = true;
    } else if (el.element_type == 1) {
      pair = true;
    } else if (el.element_type != 0) {
      good = false;
    }
    aacdec_bits b;
    aacdec_bits_init(&b, el.payload, el.byte_count * 8);
    b.avail = el.byte_count * 8;
    aacdec_bits_get(&b, 4);
    bool failed = !good;
    if (el.extension_type == 14) {
      const int32_t len = el.byte_count * 8 - 14;
      if (len < 0) {
        good = false;
      } else if (!aacdec_sbr_crc_check(&b, len)) {
        good = false;
      }
    }
    const bool header = aacdec_bits_get(&b, 1) != 0;
    if (!good) failed = true;
    bool parse = false;
    if (header) {
      if (aacdec_sbr_parse_header(h, &b, two ? 0 : el.element_type) != 0) {
        int err = aacdec_sbr_build_freq_tables(h);
        for (auto& c : s->channel)
          if (!err) err = aacdec_sbr_channel_reset(&c, h, c.prev);
        if (!err) {
          h->sync = SBR_SYNC_ACTIVE;
          parse = true;
        } else if (h->sync == SBR_SYNC_NONE) {
          return 2;
        } else {
          fall_back(s);
        }
      } else {
        parse = h->sync == SBR_SYNC_ACTIVE;
      }
    } else if (h->sync == SBR_SYNC_NONE) {
      fall_back(s);
    } else {
      parse = h->sync == SBR_SYNC_ACTIVE;
    }
    if (parse && !failed) {
      int ok;
      if (two) {
        ok = aacdec_sbr_parse_sce(h, fr[i], nullptr, &b);
      } else if (pair) {
        ok = aacdec_sbr_parse_cpe(h, fr0, fr1, &b);
      } else {
        s->ps.suppress = static_cast<uint8_t>(downmix != 0);
        ok = aacdec_sbr_parse_sce(h, fr0, &s->ps, &b);
      }
      if (!ok || b.avail < 0 || b.avail >= 8) failed = true;
    }
    if (failed) {
      h->frame_error = 1;
      s->ps.present = 0;  // the parameters of a failed payload are not trusted: the previous ones hold
    }
  }
  if (h->sync == SBR_SYNC_NONE || (s0 == SBR_SYNC_NONE && !good)) {
    h->sync = SBR_SYNC_NONE;
    return 2;
  }
  if (!pair) fr0->coupling = 0;
  if (h->sync == SBR_SYNC_ACTIVE) {
    if (two) {
      aacdec_sbr_decode_data(h, fr0, &s->prev[0], nullptr, nullptr);
      aacdec_sbr_decode_data(h, fr1, &s->prev[1], nullptr, nullptr);
    } else {
      aacdec_sbr_decode_data(h, fr0, &s->prev[0], pair ? fr1 : nullptr, pair ? &s->prev[1] : nullptr);
    }
    if (h->channel_mode == 4) aacdec_ps_decode(&s->ps);
  }
  if (s0 == SBR_SYNC_NONE && h->frame_error) {
    h->sync = SBR_SYNC_NONE;
    return 2;
  }
  bool second = (pair || two) && !downmix;
  if (pair && downmix) {
    if (h->sync == SBR_SYNC_ACTIVE) aacdec_sbr_merge_stereo(fr0, fr1, h);
    for (int i = 0; i < 1024; ++i) pcm[i] = (pcm[i] >> 1) + (pcm[1024 + i] >> 1);
  }
  const int enabled = h->sync == SBR_SYNC_ACTIVE;
  const bool ps = h->channel_mode == 4 && !pair && !two && !downmix && aacdec_sbr_routines.ps;
  aacdec_sbr_channel_t* c0 = &s->channel[0];
  if (ps && !s->ch1_holds_ps) {
    aacdec_ps_clear_lines(&s->ps);
    s->ch1_holds_ps = 1;
    s->channel[1].overlap = nullptr;
  }
  if (ps) {
    // Left goes to words 0..2047 over the consumed core input, right to 2048..4095 with channel
    // 1's synthesis bank: the matrix's last rows lie on the auxiliary buffer instead of the input.
    aacdec_sbr_bind_rows(c0, pcm, s->slots, s->aux);
    aacdec_sbr_channel_process(c0, pcm, pcm, h, fr0, &s->prev[0], enabled, down_sampled, &s->ps,
                               &s->channel[1], pcm + 2048);
    *channels = 2;
  } else {
    // Channel 0 from PCM words 0..1023 into 2048..4095; its matrix's last rows lie on its own input.
    aacdec_sbr_bind_rows(c0, pcm, s->slots, pcm);
    aacdec_sbr_channel_process(c0, pcm, pcm + 2048, h, fr0, &s->prev[0], enabled, down_sampled);
  }
  if (second) {
    // Channel 0's first half moves to words 0..1023 and its second half waits in the auxiliary
    // buffer while channel 1 runs from words 1024..2047 into 2048..4095.
    // Channel 1's parsed frame moves into channel 0's place before the auxiliary buffer takes
    // the second half.
    aacdec_sbr_channel_t* c1 = &s->channel[1];
    if (s->ch1_holds_ps) {
      c1->overlap = s->overlap[1];
      std::memset(s->overlap[1], 0, sizeof s->overlap[1]);
      std::memset(&c1->ana, 0, sizeof c1->ana);
      c1->exp.ovl_low = c1->exp.ovl_high = 31;
      s->ch1_holds_ps = 0;
    }
    std::memcpy(pcm, pcm + 2048, 1024 * sizeof(int32_t));
    std::memcpy(pcm + 2048, s->aux, sizeof(aacdec_sbr_frame_t));
    std::memcpy(s->aux, pcm + 3072, 1024 * sizeof(int32_t));
    aacdec_sbr_bind_rows(c1, pcm, s->slots, pcm + 1024);
    aacdec_sbr_channel_process(c1, pcm + 1024, pcm + 2048, h, fr0, &s->prev[1], enabled, down_sampled);
    std::memcpy(pcm + 1024, s->aux, 1024 * sizeof(int32_t));
  } else if (!ps) {
    std::memmove(pcm, pcm + 2048, 2048 * sizeof(int32_t));
  }
  if (downmix) *channels = 1;
  return 0;
}
