// The AAC decoder's entry layer: the sync loop, one core frame, the SBR tool, and the output
// conversion into stereo words, all through the one record.
#include <algorithm>
#include <cstring>

#include "aacdec_internal.h"
#include "audio/aac_dec_entry.h"
#include "audio/aac_sbr.h"
#include "audio/fixed.h"

aacdec_config aacdec_cfg;

namespace {

struct EntryState {
  aacdec_bits bits;
  aacdec_sbr_element_list_t sbr_list;  // the frame's SBR payloads; count 0: none
  aacdec_state* core;
  aacdec_sbr_t* sbr;
  int32_t loas_len;
  alignas(8) int32_t sbr_pcm[2 * 2048];  // the SBR tool's output: left, then right at 2048
};
EntryState es;

constexpr int kCoreFrame = 1024;

uint32_t consumed_bytes() { return (static_cast<uint32_t>(std::max(es.bits.consumed, 0)) + 7) / 8; }

inline int16_t upper(int32_t v) { return static_cast<int16_t>(fx::add_sat(v, 0x8000) >> 16); }

// The core's samples are at half scale: doubled (and kept doubled in the buffer) before rounding.
void convert_core(aacdec_config& c, int32_t* t, int n, int right_at) {
  int16_t* o = c.out_ptr;
  const bool stereo = c.channels > 1;
  for (int i = 0; i < n; ++i) {
    t[i] = fx::add_sat(t[i], t[i]);
    if (stereo) t[right_at + i] = fx::add_sat(t[right_at + i], t[right_at + i]);
    const int16_t l = upper(t[i]);
    o[2 * i] = l;
    o[2 * i + 1] = stereo ? upper(t[right_at + i]) : l;
  }
}

// The SBR tool's samples are at full scale.
void convert_sbr(aacdec_config& c, const int32_t* t, int n) {
  int16_t* o = c.out_ptr;
  const bool stereo = c.channels > 1;
  for (int i = 0; i < n; ++i) {
    const int16_t l = upper(t[i]);
    o[2 * i] = l;
    o[2 * i + 1] = stereo ? upper(t[2048 + i]) : l;
  }
}

}  // namespace

void aac_dec_setup() {
  aacdec_config& c = aacdec_cfg;
  c.sbr_downsampled = 0;
  c.error = 0;
  c.frames = 0;
  c.downmix = 0;
  c.sbr_mono = 1;
  es.sbr = nullptr;
  es.core = nullptr;
  if (const codec_library* lib = codec_library_find("AAC_DEC")) codec_version_copy(c.version, *lib);
}

void aac_dec_init() {
  aacdec_config& c = aacdec_cfg;
  if (c.work) std::memset(c.work, 0, aacdec_work::kCleared);
  es.sbr_list.count = 0;
  if (c.error == 0 && c.work) {
    es.core = aacdec_open(static_cast<uint8_t>(c.transport), 0, &es.bits, &es.sbr_list, c.work);
    if (c.transport == AACDEC_RAW && es.core)
      aacdec_set_sample_rate(es.core, static_cast<int32_t>(c.raw_rate));
  }
  c.error = 0;
  c.header_done = 0;
  c.sync_state = 0;
}

void aac_dec_prepare() {
  aacdec_config& c = aacdec_cfg;
  // The reader never runs past the bytes it was given: it wraps within them.
  const uint32_t n = std::min({c.in_len, c.in_size, kAacDecMaxInput});
  aacdec_bits_init(&es.bits, c.in_ptr, static_cast<int32_t>(n * 8));
  es.bits.avail = static_cast<int32_t>(n * 8);
}

void aac_dec_decode() {
  aacdec_config& c = aacdec_cfg;
  const bool headerless = c.transport == AACDEC_RAW || c.transport == AACDEC_ADIF;
  c.sync_state = headerless ? 4 : 0;
  c.out_ready = 0;
  c.error = 0;
  if (!es.core || !c.in_ptr || !c.out_ptr) {
    c.error = AACDEC_UNSUPPORTED_FORMAT;
    ++c.errors;
    c.consumed = 0;
    return;
  }
  aacdec_outputs out;
  int32_t header = static_cast<int32_t>(c.header_done);
  while (c.sync_state != 4) {
    if (es.bits.avail <= 16) {
      c.error = AACDEC_ADTS_SYNCWORD_ERROR;
      ++c.errors;
      c.consumed = consumed_bytes();
      return;
    }
    es.sbr_list.count = 0;
    const int32_t r = aacdec_decode_frame(es.core, &header, &c.sync_state, &es.loas_len, &out, 1);
    if (r) {
      c.error = r;
      ++c.errors;
      c.consumed = consumed_bytes();
      return;
    }
  }
  if (c.transport == AACDEC_LATM) c.in_len = static_cast<uint32_t>(std::max(es.loas_len, 0));
  c.frame_len = 4096;
  c.header_done = 0;
  header = 0;
  es.sbr_list.count = 0;
  const int32_t r = aacdec_decode_frame(es.core, &header, &c.sync_state, &es.loas_len, &out, 1);
  int frame_good = 1;
  if (r) {
    c.error = r;
    ++c.errors;
    if (headerless || (r >= AACDEC_ADTS_SYNC_ERROR && r <= AACDEC_LOAS_SYNCWORD_ERROR)) {
      c.sync_state = 4;
      c.consumed = consumed_bytes();
      return;
    }
    // A damaged frame of a framed stream: its concealed output is played.
    c.error = 0;
    frame_good = 0;
  }
  const uint32_t given = std::min(c.in_len, c.in_size);
  const bool short_frame = (c.transport == AACDEC_ADTS && aacdec_adts.frame_length > 0 &&
                            uint32_t(aacdec_adts.frame_length) > given);
  if (es.bits.avail < 0 || short_frame) {
    // The frame runs past the bytes given: what the reader took after their end was not the
    // frame's, so nothing of it is output.
    c.error = AACDEC_ADTS_SYNCWORD_ERROR;
    ++c.errors;
    c.sync_state = headerless ? 4 : 0;
    c.consumed = std::min(consumed_bytes(), given);
    return;
  }
  c.header_done = static_cast<uint32_t>(header);
  c.profile = static_cast<uint32_t>(out.profile);
  c.channel_mode = out.channel_mode;
  c.sample_rate = static_cast<uint32_t>(out.sample_rate);
  c.channels = static_cast<uint32_t>(out.channels);
  const int core_len = std::clamp(out.frame_length, 0, kCoreFrame);
  c.frame_len = static_cast<uint32_t>(core_len);
  bool sbr_pass = false;
  if (out.channels > 0 && core_len > 0) {
    if (!es.sbr && es.sbr_list.count > 0) {
      c.sbr_mono = out.channels == 1 ? 1 : 0;
      es.sbr = aacdec_sbr_open(out.sample_rate, core_len, c.sbr_downsampled,
                               static_cast<int>(c.sbr_mono));
    }
    if (es.sbr) {
      std::memcpy(es.sbr_pcm, es.core->time_out, 2 * kCoreFrame * sizeof(int32_t));
      int ch = out.channels;
      if (aacdec_sbr_decode(es.sbr, &es.sbr_list, es.sbr_pcm, &ch, c.sbr_downsampled,
                            static_cast<int>(c.downmix), frame_good) == 0) {
        sbr_pass = true;
        c.channels = c.downmix ? 1 : static_cast<uint32_t>(std::clamp(ch, 1, 2));
        if (!c.sbr_downsampled) {
          c.frame_len *= 2;
          c.sample_rate *= 2;
        }
      } else {
        es.sbr = nullptr;  // the next frame with SBR payload opens the tool again
      }
    }
    if (sbr_pass) convert_sbr(c, es.sbr_pcm, static_cast<int>(c.frame_len));
    else convert_core(c, es.core->time_out, core_len, kCoreFrame);
    c.out_ready = 1;
    ++c.frames;
  }
  if (c.frames > 0) {
    switch (c.transport) {
      case AACDEC_RAW:
      case AACDEC_LATM: c.mpeg_id = 0; break;
      case AACDEC_ADIF: c.mpeg_id = 1; break;
      case AACDEC_ADTS: c.mpeg_id = static_cast<uint32_t>(aacdec_get_mpeg_id(es.core)); break;
      default: c.mpeg_id = 15;
    }
    c.object_type = c.transport == AACDEC_LATM
                        ? static_cast<uint32_t>(aacdec_get_latm_object_type(es.core))
                        : 0;
    if (sbr_pass) {
      if (c.channel_mode == 0 && c.channels == 2) {
        c.sbr_flag = 3;
        c.channel_mode = 3;
      } else {
        c.sbr_flag = 1;
      }
      c.core_rate = c.sample_rate / 2;
    } else {
      c.sbr_flag = 0;
      c.core_rate = c.sample_rate;
    }
  }
  c.consumed = consumed_bytes();
}
