#include <algorithm>
#include <cstddef>
#include <cstring>

#include "aac_enc/aacenc.h"
#include "aac_enc/core.h"

namespace {

using namespace aacenc;

constexpr int kPcmWords = 2376;

// The library level at the start of the persistent area; the core state follows it.
struct lib_state {
  std::array<uint32_t, kPcmWords> pcm;  // interleaved sample pairs, left in the low half
  std::array<std::array<int32_t, 37>, 2> downsampler;
  core_state* core;
  void* sbr;
  std::array<int32_t, kCoreCfgWords> core_cfg;
  int32_t history;
  std::array<int32_t, 3> cursor;
};

struct persistent_layout {
  lib_state lib;
  core_state core;
};

// Each carved part against the word count the memory query promises.
static_assert(sizeof(persistent_layout) <= kAacencPersistentWords * 4, "persistent area");
static_assert(sizeof(core_scratch_a) <= kAacencScratchAWords * 4, "scratch area A");
static_assert(sizeof(core_scratch_b) <= kAacencScratchBWords * 4, "scratch area B");

bool areas_ok(const aacenc_handle_t* h) {
  return h && h->scratch_a && h->scratch_b && h->persistent;
}

persistent_layout& layout_of(aacenc_handle_t* h) { return *static_cast<persistent_layout*>(h->persistent); }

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
  // The SBR modes need the SBR encoder, which this library does not carry yet.
  if (mode != 0) return 6;
  if (!reset) aacenc_core_cfg_defaults(lib.core_cfg);
  lib.core_cfg[CORE_CFG_RATE] = rate;
  lib.core_cfg[CORE_CFG_BITRATE] = bitrate;
  lib.core_cfg[CORE_CFG_IN_CH] = channels;
  lib.core_cfg[CORE_CFG_CODED_CH] = channels;
  lib.core_cfg[CORE_CFG_BANDWIDTH] = 15300;
  lib.core_cfg[CORE_CFG_LAYOUT] = 0;
  lib.core_cfg[CORE_CFG_ANALYSIS] = analysis ? 1 : 0;
  lib.core_cfg[CORE_CFG_STEREO_DISABLE] = 0;
  lib.core_cfg[CORE_CFG_QUALITY] = quality;
  lib.core_cfg[CORE_CFG_ANC] = 0;
  lib.core_cfg[CORE_CFG_ANC_OPT] = 0;
  lib.core_cfg[CORE_CFG_ANC_RATE] = -1;
  if (!reset) lib.history = 0;
  const int cr = (reset ? aacenc_core_reset : aacenc_core_open)(
      p.core, lib.core_cfg[CORE_CFG_RATE], lib.core_cfg[CORE_CFG_BITRATE], lib.core_cfg[CORE_CFG_IN_CH],
      lib.core_cfg[CORE_CFG_CODED_CH], lib.core_cfg[CORE_CFG_BANDWIDTH], lib.core_cfg[CORE_CFG_ANALYSIS],
      lib.core_cfg[CORE_CFG_LAYOUT], lib.core_cfg[CORE_CFG_STEREO_DISABLE], lib.core_cfg[CORE_CFG_QUALITY]);
  if (cr != 0 && cr != 2) return 1;
  lib.core = &p.core;
  if (!reset) lib.pcm.fill(0);
  return 0;
}

}  // namespace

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

int aacenc_query_mem(aacenc_handle_t* h, int rate, int channels, int bitrate, int mode) {
  const int r = aacenc_check_config(rate, channels, bitrate, mode);
  if (r) return r;
  if (!h) return 1;
  const bool sbr = mode != 0;
  h->scratch_a = reinterpret_cast<void*>(uintptr_t{kAacencScratchAWords});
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

int aacenc_encode_frame(aacenc_handle_t* h, const int16_t* pcm, aacenc_out_desc_t* out, int header_bits,
                        int /*max_payload_bits*/) {
  if (!areas_ok(h) || !pcm || !out || !out->buffer) return 1;
  persistent_layout& p = layout_of(h);
  if (!p.lib.core) return 1;
  std::memcpy(p.lib.pcm.data() + p.lib.history, pcm, 1024 * sizeof(uint32_t));
  const int bytes = core_encode(*p.lib.core, *static_cast<core_scratch_a*>(h->scratch_a),
                                *static_cast<core_scratch_b*>(h->scratch_b),
                                reinterpret_cast<const int16_t*>(p.lib.pcm.data()), out->buffer,
                                static_cast<int>(out->start_bit), header_bits);
  out->end_bit = out->start_bit + 8u * static_cast<uint32_t>(bytes);
  return 0;
}

int aacenc_get_fullness(aacenc_handle_t* h) {
  if (!areas_ok(h) || !layout_of(h).lib.core) return 0;
  const core_state& c = *layout_of(h).lib.core;
  return c.qc.fullness / (32 * std::max(c.coded_ch, 1));
}

int aacenc_bandwidth(aacenc_handle_t* h) {
  if (!areas_ok(h) || !layout_of(h).lib.core) return 0;
  return layout_of(h).lib.core->bandwidth;
}

int aacenc_get_version(uint8_t* record) {
  if (!record) return 1;
  static constexpr char kDate[12] = "Jan  8 2010";
  record[0] = 1;
  record[1] = 2;
  record[2] = 0;
  std::memcpy(record + 3, kDate, sizeof kDate);
  return 0;
}

