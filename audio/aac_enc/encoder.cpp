/*
 * Runs the AAC core and the optional SBR stage in memory the caller owns. Open and reconfigure
 * share one routine, which settles the core's rate, channels and bandwidth, sets up the SBR part
 * if the mode needs it, and then starts the core. In mode 0 a frame reaches the core as it came;
 * otherwise the SBR stage reads it at full rate first, and the core gets a half-rate copy delayed
 * by a history kept between frames. The persistent area must not move between calls, because it
 * holds pointers into itself.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "aac_enc/aacenc.h"
#include "aac_enc/core.h"
#include "aac_enc/sbr.h"

namespace {

using namespace aacenc;

// Room for one 2048-pair frame behind the history: 2376 - 2048 = 328 words, so 296 + kDs2Delay may
// not exceed 328.
constexpr int kPcmWords = 2376;

// The library level at the start of the persistent area; the core state follows it.
struct lib_state {
  std::array<uint32_t, kPcmWords> pcm;  // interleaved sample pairs, left in the low half
  std::array<aacenc_ds2_t, 2> downsampler;
  // Null until an open has fully succeeded; the other calls refuse to work while it is.
  core_state* core;
  // Points at the SBR part of the same area, or null in mode 0; the frame encoder chooses its path
  // and frame length by it.
  void* sbr;
  std::array<int32_t, kCoreCfgWords> core_cfg;
  int32_t history;
  std::array<int32_t, 3> cursor;
};

// The SBR part: its configuration record next to the instance.
struct sbr_part {
  aacenc_sbr_cfg_t cfg;
  aacenc_sbr_t sbr;
  int32_t rate, channels, mode;
};

struct persistent_layout {
  lib_state lib;
  core_state core;
  sbr_part sbr;  // only in the SBR modes' larger area
};

// The SBR stage's scratch, dead before the core runs: both QMF matrices lie in scratch area B,
// so that scratch area A keeps the core's size and the three areas fit the shared work area.
struct sbr_scratch_b {
  std::array<qmf_matrix, 2> re;
  std::array<qmf_matrix, 2> im;
};

// Each carved part against the word count the memory query promises.
static_assert(offsetof(persistent_layout, sbr) <= kAacencPersistentWords * 4, "persistent area");
static_assert(sizeof(persistent_layout) <= kAacencPersistentWordsSbr * 4, "persistent area, SBR modes");
// The two persistent sizes differ by exactly this share: 21078 - 9320 = 11758 = 2929 + 8829.
static_assert(sizeof(sbr_part) <= (2929 + 8829) * 4, "the SBR part's persistent share");
static_assert(sizeof(core_scratch_a) <= kAacencScratchAWords * 4, "scratch area A");
static_assert(sizeof(core_scratch_b) <= kAacencScratchBWords * 4, "scratch area B");
static_assert(sizeof(sbr_scratch_b) <= kAacencScratchBWordsSbr * 4, "scratch area B, SBR modes");

bool areas_ok(const aacenc_handle_t* h) {
  return h && h->scratch_a && h->scratch_b && h->persistent;
}

persistent_layout& layout_of(aacenc_handle_t* h) { return *static_cast<persistent_layout*>(h->persistent); }

// Without reset the state fields are written before they are read, so an open may run on
// uninitialised memory. With reset, a call refused by the checks up to quality leaves the running
// encoder as it was. Going from mode 0 to an SBR mode needs areas of the SBR size from the start,
// since the smaller one does not cover p.sbr.
int configure(aacenc_handle_t* h, int rate, int channels, int bitrate, int mode, int variant,
              int analysis, int quality, bool reset) {
  if (!areas_ok(h)) return 1;
  persistent_layout& p = layout_of(h);
  lib_state& lib = p.lib;
  if (!reset) {
    lib.history = 296;
    lib.core = nullptr;
    lib.sbr = nullptr;
  }
  const int r = aacenc_check_config(rate, channels, bitrate, mode);
  if (r) return r;
  if (variant != 0 && variant != 1) return 6;
  if (quality > 3 || quality < 0) return 6;
  const int coded = mode == 3 ? 1 : channels;
  // Only an open loads the defaults; the words not set below keep them through a reconfiguration.
  if (!reset) aacenc_core_cfg_defaults(lib.core_cfg);
  lib.core_cfg[CORE_CFG_RATE] = rate;
  lib.core_cfg[CORE_CFG_BITRATE] = bitrate;
  lib.core_cfg[CORE_CFG_IN_CH] = channels;
  lib.core_cfg[CORE_CFG_CODED_CH] = coded;
  lib.core_cfg[CORE_CFG_BANDWIDTH] = 15300;
  lib.core_cfg[CORE_CFG_LAYOUT] = 0;
  lib.core_cfg[CORE_CFG_ANALYSIS] = analysis ? 1 : 0;
  lib.core_cfg[CORE_CFG_STEREO_DISABLE] = 0;
  lib.core_cfg[CORE_CFG_QUALITY] = quality;
  lib.core_cfg[CORE_CFG_ANC] = 0;
  lib.core_cfg[CORE_CFG_ANC_OPT] = 0;
  lib.core_cfg[CORE_CFG_ANC_RATE] = -1;
  if (mode == 0) {
    // Also when a reconfiguration leaves the SBR modes: the core then reads the frame directly.
    if (!reset || lib.sbr) lib.history = 0;
    lib.sbr = nullptr;
  } else {
    int core_rate = 0;
    if (!aacenc_sbr_check(bitrate, 0, coded, rate, &core_rate)) return 6;
    sbr_part& sp = p.sbr;
    // A fresh SBR encoder unless one runs already for the same rate and channels.
    const bool keep = reset && lib.sbr && sp.rate == rate && sp.channels == channels && sp.mode == mode;
    // The downsamplers and the history length are left alone here, so the delayed signal in pcm
    // runs on unbroken.
    if (keep) {
      if (!aacenc_sbr_reconfigure(sp.cfg, bitrate, coded, core_rate, 8, 24000, 0, variant, mode == 3, 0, 1000)) return 6;
      aacenc_sbr_reopen(sp.sbr, sp.cfg);
    } else {
      aacenc_sbr_defaults(sp.cfg, 2, 1024);
      if (!aacenc_sbr_configure(sp.cfg, bitrate, coded, core_rate, 8, 24000, 0, variant, mode == 3, 0, 1000)) return 6;
      int xover = 0;
      if (aacenc_sbr_open(sp.sbr, sp.cfg, &xover)) return 6;
      sp.rate = rate;
      sp.channels = channels;
      sp.mode = mode;
      lib.sbr = &sp;
      for (aacenc_ds2_t& ds : lib.downsampler) aacenc_ds2_init(ds, 2 * core_rate, core_rate);
      lib.history = 296 + kDs2Delay;
    }
    // The core codes up to the crossover; the SBR part describes everything above it.
    lib.core_cfg[CORE_CFG_BANDWIDTH] = sp.sbr.xover_hz;
    lib.core_cfg[CORE_CFG_RATE] = core_rate;
  }
  const int cr = (reset ? aacenc_core_reset : aacenc_core_open)(
      p.core, lib.core_cfg[CORE_CFG_RATE], lib.core_cfg[CORE_CFG_BITRATE], lib.core_cfg[CORE_CFG_IN_CH],
      lib.core_cfg[CORE_CFG_CODED_CH], lib.core_cfg[CORE_CFG_BANDWIDTH], lib.core_cfg[CORE_CFG_ANALYSIS],
      lib.core_cfg[CORE_CFG_LAYOUT], lib.core_cfg[CORE_CFG_STEREO_DISABLE], lib.core_cfg[CORE_CFG_QUALITY]);
  if (cr != 0 && cr != 2) return 1;
  lib.core = &p.core;
  // In the SBR modes the core reads the history before any input has reached it, so it starts as
  // silence; a reconfiguration keeps the samples waiting there.
  if (!reset) lib.pcm.fill(0);
  return 0;
}

}  // namespace

// Mode, channels, rate and bit rate are checked in that order, and the first failure sets the
// result. Limits are inclusive and per channel in modes 0 and 1: stereo at 44100 takes 32000 to
// 320000 in mode 0 and 28000 to 128000 in mode 1. Mode 3 limits the total instead, and refuses
// mono with 6 rather than 4.
int aacenc_check_config(int rate, int channels, int bitrate, int mode) {
  if (mode != 0 && mode != 1 && mode != 3) return 6;
  if (channels != 1 && channels != 2) return 4;
  const bool high = rate == 32000 || rate == 44100 || rate == 48000;
  if (mode == 0) {
    int lo, hi;
    if (rate == 8000 || rate == 11025 || rate == 12000) { lo = 8000; hi = 40000; }
    else if (rate == 16000 || rate == 22050 || rate == 24000) { lo = 16000; hi = 80000; }
    else if (high) { lo = 16000; hi = 160000; }
    else return 3;
    return bitrate < channels * lo || bitrate > channels * hi ? 5 : 0;
  }
  if (mode == 3) {
    if (!high) return 3;
    if (channels != 2) return 6;
    return bitrate < 16000 || bitrate > 64000 ? 5 : 0;
  }
  if (!high) return 3;
  return bitrate < channels * 14000 || bitrate > channels * 64000 ? 5 : 0;
}

// The handle's pointers carry word counts here, not addresses. Being non-null they would pass
// areas_ok, so the caller must replace all three before an open.
int aacenc_query_mem(aacenc_handle_t* h, int rate, int channels, int bitrate, int mode) {
  const int r = aacenc_check_config(rate, channels, bitrate, mode);
  if (r) return r;
  if (!h) return 1;
  const bool sbr = mode != 0;
  h->scratch_a = reinterpret_cast<void*>(uintptr_t{sbr ? kAacencScratchAWordsSbr : kAacencScratchAWords});
  h->scratch_b = reinterpret_cast<void*>(uintptr_t{sbr ? kAacencScratchBWordsSbr : kAacencScratchBWords});
  h->persistent = reinterpret_cast<void*>(uintptr_t{sbr ? kAacencPersistentWordsSbr : kAacencPersistentWords});
  return 0;
}

int aacenc_open(aacenc_handle_t* h, int rate, int channels, int bitrate, int mode, int variant,
                int analysis, int quality) {
  return configure(h, rate, channels, bitrate, mode, variant, analysis, quality, false);
}

int aacenc_reconfigure(aacenc_handle_t* h, int rate, int channels, int bitrate, int mode,
                       int variant, int analysis, int quality) {
  if (!areas_ok(h) || !layout_of(h).lib.core) return 1;
  return configure(h, rate, channels, bitrate, mode, variant, analysis, quality, true);
}

// Input is always copied as pairs, so a mono caller must also supply two samples per pair.
int aacenc_encode_frame(aacenc_handle_t* h, const int16_t* pcm, aacenc_out_desc_t* out, int header_bits,
                        int /*max_payload_bits*/) {
  if (!areas_ok(h) || !pcm || !out || !out->buffer) return 1;
  persistent_layout& p = layout_of(h);
  lib_state& lib = p.lib;
  if (!lib.core) return 1;
  sbr_part* sp = static_cast<sbr_part*>(lib.sbr);
  const int pairs = sp ? 2048 : 1024;
  std::memcpy(lib.pcm.data() + lib.history, pcm, static_cast<size_t>(pairs) * sizeof(uint32_t));
  std::array<uint8_t, 256> payload{};
  int sbr_bytes = 0;
  if (sp) {
    int16_t* s16 = reinterpret_cast<int16_t*>(lib.pcm.data() + lib.history);
    auto* sb = static_cast<sbr_scratch_b*>(h->scratch_b);
    // Must come before the mixing and halving below, which overwrite the full-rate samples in
    // place, and before the core, which reuses scratch area B.
    aacenc_sbr_encode_frame(sp->sbr, sb->re, sb->im, s16, 2, &sbr_bytes, payload.data(), 0);
    if (sbr_bytes > 256) sbr_bytes = 0;
    const int coded = lib.core_cfg[CORE_CFG_CODED_CH];
    if (coded == 1 && lib.core_cfg[CORE_CFG_IN_CH] == 2) {
      if (sp->sbr.ps_on) {
        aacenc_ps_core_mid(sp->sbr.ps, s16, 2048);
      } else {
        // Only the left half is written, the one channel the downsampler then takes. The sum is
        // formed in int, so two samples of 32767 give 65534 >> 1 = 32767; odd sums round down, -3
        // becoming -2.
        for (int i = 0; i < 2048; ++i) s16[2 * i] = static_cast<int16_t>((s16[2 * i] + s16[2 * i + 1]) >> 1);
      }
    }
    // Each channel has its own filter state and runs in place on every second sample, so 2048
    // pairs shrink to 1024 at the front of the new region.
    for (int c = coded - 1; c >= 0; --c) {
      int n = 0;
      aacenc_ds2_run(lib.downsampler[static_cast<size_t>(c)], s16 + c, 2048, 2, s16 + c, &n, 2);
    }
  }
  // The core starts at word 0, not at the new samples: with a history of 328 it codes 328 older
  // pairs and the first 696 of this frame. In mode 0 the history is 0 and it reads the frame just
  // copied.
  const int bytes = core_encode(*lib.core, *static_cast<core_scratch_a*>(h->scratch_a),
                                *static_cast<core_scratch_b*>(h->scratch_b),
                                reinterpret_cast<const int16_t*>(lib.pcm.data()), out->buffer,
                                static_cast<int>(out->start_bit), header_bits, sbr_bytes ? payload.data() : nullptr,
                                sbr_bytes);
  out->end_bit = out->start_bit + 8u * static_cast<uint32_t>(bytes);
  // The last history pairs are not coded yet and become the front of the next frame.
  if (sp) std::memmove(lib.pcm.data(), lib.pcm.data() + 1024, static_cast<size_t>(lib.history) * sizeof(uint32_t));
  return 0;
}

// Scales the reservoir to 32-bit words per coded channel, the unit of the ADTS fullness field:
// 6144 bits over two channels give 6144 / 64 = 96. An unopened instance also reports 0.
int aacenc_get_fullness(aacenc_handle_t* h) {
  if (!areas_ok(h) || !layout_of(h).lib.core) return 0;
  const core_state& c = *layout_of(h).lib.core;
  return c.qc.fullness / (32 * std::max(c.coded_ch, 1));
}

int aacenc_bandwidth(aacenc_handle_t* h) {
  if (!areas_ok(h) || !layout_of(h).lib.core) return 0;
  return layout_of(h).lib.core->bandwidth;
}

// The record needs 15 bytes: three numbers, then 11 characters with their terminating zero.
int aacenc_get_version(uint8_t* record) {
  if (!record) return 1;
  static constexpr char kDate[12] = "Jan  8 2010";
  record[0] = 1;
  record[1] = 2;
  record[2] = 0;
  std::memcpy(record + 3, kDate, sizeof kDate);
  return 0;
}

