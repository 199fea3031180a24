/*
 * Wraps AAC frames as raw data, ADIF, ADTS, LATM or LOAS. For each frame aacenc_tp_begin sets the
 * bit position where the payload starts, and aacenc_tp_end, once the payload size is known,
 * completes the header and reports the bounds of the packet. Headers go through a small bit writer
 * that collects bits in a 32-bit accumulator and stores them late, so a header has to finish with
 * an align or flush. Frame count, header size and configuration countdown live in aacenc_tp_t,
 * which ties begin and end together in pairs.
 */
#include "aac_enc/transport.h"

#include <array>
#include <cstring>

namespace aacenc {
namespace {

constexpr uint32_t kCapacityWord = 1636;
constexpr int32_t kLatmMaxPayload = 12288;  // bits: 1536 bytes
constexpr int kTrialLengthBytes = kLatmMaxPayload / 8 / 255 + 1;  // 7

constexpr std::array<uint32_t, 12> kSfiLowerBound{92017, 75132, 55426, 46009, 37566, 27713,
                                                  23004, 18783, 13856, 11502, 9391, 0};
constexpr std::array<int32_t, 12> kSfiRate{96000, 88200, 64000, 48000, 44100, 32000,
                                           24000, 22050, 16000, 12000, 11025, 8000};

// Writes n <= 24 bits at an absolute bit position of a buffer, keeping the bits around them.
void put_bits_at(uint8_t* buf, uint32_t pos, int n, uint32_t v) {
  for (int i = n - 1; i >= 0; --i, ++pos) {
    const uint8_t bit = static_cast<uint8_t>(0x80u >> (pos % 8));
    if ((v >> i) & 1u)
      buf[pos / 8] |= bit;
    else
      buf[pos / 8] &= static_cast<uint8_t>(~bit);
  }
}

void store_whole_bytes(aacenc_bw_t& w) {
  while (w.pending >= 8) {
    w.buffer[w.index++] = static_cast<uint8_t>(w.acc >> 24);
    w.acc <<= 8;
    w.pending -= 8;
  }
}

int put_element_list(aacenc_bw_t& w, const uint8_t (*list)[2], int count, bool with_cpe) {
  for (int i = 0; i < count && i < 16; ++i) {
    if (with_cpe) aacenc_bw_put(w, 1, list[i][0] & 1u);
    aacenc_bw_put(w, 4, list[i][1] & 15u);
  }
  return 0;
}

}  // namespace

// Starting inside a byte loads the bits already there, so that storing the byte later does not
// erase them: offset 12 gives index 1 and puts the top 4 bits of buffer[1] in acc.
void aacenc_bw_init(aacenc_bw_t& w, uint8_t* buffer, int /*capacity*/, int bit_offset) {
  w.buffer = buffer;
  w.index = bit_offset / 8;
  w.pending = bit_offset % 8;
  w.acc = w.pending ? static_cast<uint32_t>(buffer[w.index] >> (8 - w.pending)) << (32 - w.pending)
                    : 0u;
}

void aacenc_bw_put(aacenc_bw_t& w, int n, uint32_t value) {
  // Storing first leaves at most 7 pending bits, so n may be up to 25. value must have no bits
  // above n, since they would be ORed into earlier fields. The new bits stay in acc until a later
  // put, align or flush.
  store_whole_bytes(w);
  if (n <= 0) return;
  w.acc |= value << (32 - w.pending - n);
  w.pending += n;
}

int aacenc_bw_align(aacenc_bw_t& w) {
  // Whole bytes may still be pending here: 13 bits give 19 % 8 = 3 and are filled up to 16.
  const int pad = (32 - w.pending) % 8;
  aacenc_bw_put(w, pad, 0);
  store_whole_bytes(w);
  return pad;
}

// Writes the partial byte without consuming it, so the position stays and writing can go on. The
// low bits of that byte keep their buffer content, which in aacenc_tp_end can be the start of the
// payload.
void aacenc_bw_flush_merge(aacenc_bw_t& w) {
  store_whole_bytes(w);
  if (w.pending > 0) {
    const uint8_t keep = static_cast<uint8_t>(0xFFu >> w.pending);
    w.buffer[w.index] = static_cast<uint8_t>((w.acc >> 24) | (w.buffer[w.index] & keep));
  }
}

static void tp_common_init(aacenc_tp_t& tp, int8_t kind) {
  tp.frames = 0;
  tp.kind = kind;
  tp.capacity = kCapacityWord;
  tp.buffer = nullptr;
}

int aacenc_tp_raw_init(aacenc_tp_t& tp) {
  tp_common_init(tp, TP_RAW);
  return 0;
}

int aacenc_tp_adif_init(aacenc_tp_t& tp, const adif_header& h) {
  tp_common_init(tp, TP_ADIF);
  tp.hdr.adif = h;
  return 0;
}

int aacenc_tp_adts_init(aacenc_tp_t& tp, const adts_header& h) {
  tp_common_init(tp, TP_ADTS);
  tp.hdr.adts = h;
  // 72 bits leave room for a 16-bit CRC; in that case the state is filled in but the function
  // returns 1.
  tp.hdr.adts.header_bits = h.protection_absent ? 56 : 72;
  return h.protection_absent ? 0 : 1;
}

static int latm_init(aacenc_tp_t& tp, const latm_header& h, int8_t kind) {
  tp_common_init(tp, kind);
  tp.hdr.latm = h;
  const uint32_t period = h.repetition;
  if (period != 0) {
    // Turns the period from milliseconds into frames: 500 ms at 48000 Hz with 1024 samples gives
    // 24000000 / 1024000 = 23. A period of 0 stays 0, and the configuration then goes out with the
    // first frame only.
    const uint64_t frames = uint64_t{period} * h.asc.sample_rate /
                            (1000u * (h.asc.frame_length ? h.asc.frame_length : 1024u));
    tp.hdr.latm.repetition = frames < 1 ? 1u : static_cast<uint32_t>(frames);
  }
  tp.trial_bits = 0;
  tp.saving = 0;
  tp.countdown = 0;
  return h.crc_check_present ? 2 : 0;
}

int aacenc_tp_loas_init(aacenc_tp_t& tp, const latm_header& h) { return latm_init(tp, h, TP_LOAS); }
int aacenc_tp_latm_init(aacenc_tp_t& tp, const latm_header& h) { return latm_init(tp, h, TP_LATM); }

void aacenc_latm_asc_defaults(asc_record& asc, uint32_t sample_rate, int channels) {
  std::memset(&asc, 0, sizeof asc);
  asc.audio_object_type = 2;
  asc.channel_configuration = static_cast<uint8_t>(channels);
  asc.sample_rate = asc.sample_rate2 = sample_rate;
  asc.frame_length = 1024;
}

// A nonzero result can come after some fields have been written, so the caller has to give up the
// header.
int aacenc_write_pce(aacenc_bw_t& w, const pce_record& p) {
  aacenc_bw_put(w, 4, p.element_instance_tag & 15u);
  aacenc_bw_put(w, 2, p.object_type & 3u);
  aacenc_bw_put(w, 4, p.sampling_frequency_index & 15u);
  aacenc_bw_put(w, 4, p.num_front_channel_elements & 15u);
  aacenc_bw_put(w, 4, p.num_side_channel_elements & 15u);
  aacenc_bw_put(w, 4, p.num_back_channel_elements & 15u);
  aacenc_bw_put(w, 2, p.num_lfe_channel_elements & 3u);
  aacenc_bw_put(w, 3, p.num_assoc_data_elements & 7u);
  aacenc_bw_put(w, 4, p.num_valid_cc_elements & 15u);
  aacenc_bw_put(w, 1, p.mono_mixdown_present & 1u);
  aacenc_bw_put(w, 1, p.stereo_mixdown_present & 1u);
  aacenc_bw_put(w, 1, p.matrix_mixdown_idx_present & 1u);
  if (p.mono_mixdown_present || p.stereo_mixdown_present || p.matrix_mixdown_idx_present) return 2;
  put_element_list(w, p.front, p.num_front_channel_elements & 15, true);
  put_element_list(w, p.side, p.num_side_channel_elements & 15, true);
  put_element_list(w, p.back, p.num_back_channel_elements & 15, true);
  put_element_list(w, p.lfe, p.num_lfe_channel_elements & 3, false);
  if (p.num_assoc_data_elements || p.num_valid_cc_elements) return 2;
  aacenc_bw_align(w);
  aacenc_bw_put(w, 8, p.comment_field_bytes);
  return p.comment_field_bytes ? 2 : 0;
}

int aacenc_write_asc(aacenc_bw_t& w, const asc_record& a) {
  if (a.audio_object_type >= 32) return 1;
  aacenc_bw_put(w, 5, a.audio_object_type);
  const int sfi = aacenc_rate_to_sfi(a.sample_rate);
  // Only exact table rates get a 4-bit index. 44000 maps to index 4, but that stands for 44100, so
  // the escape value 15 and the 24-bit rate are written.
  if (aacenc_sfi_to_rate(sfi) != static_cast<int32_t>(a.sample_rate)) {
    if (a.sample_rate >= (1u << 24)) return 1;
    aacenc_bw_put(w, 4, 15);
    aacenc_bw_put(w, 24, a.sample_rate);
  } else {
    aacenc_bw_put(w, 4, static_cast<uint32_t>(sfi));
  }
  if (a.channel_configuration > 15) return 1;
  aacenc_bw_put(w, 4, a.channel_configuration);
  switch (a.audio_object_type) {
    case 1: case 2: case 3: case 4: case 7:
      break;
    default:
      return 2;
  }
  aacenc_bw_put(w, 1, a.frame_length == 960 ? 1 : 0);
  aacenc_bw_put(w, 1, a.depends_on_core_coder & 1u);
  if (a.depends_on_core_coder || a.extension_flag) return 2;
  aacenc_bw_put(w, 1, 0);
  if (a.channel_configuration == 0) {
    if (!a.program_config_present) return 1;
    return aacenc_write_pce(w, a.pce);
  }
  return 0;
}

int aacenc_write_mux_head(aacenc_tp_t& tp, aacenc_bw_t& w, int32_t payload_bits, int32_t fullness) {
  if (payload_bits > kLatmMaxPayload || payload_bits < 0 || payload_bits % 8) return 2;
  const latm_header& h = tp.hdr.latm;
  const int32_t start = bw_bits(w);
  if (tp.kind == TP_LOAS) {
    aacenc_bw_put(w, 11, 0x2B7);
    // The length is not known yet; these 13 zero bits are patched once the header is complete.
    aacenc_bw_put(w, 13, 0);
  }
  const int32_t after_sync = bw_bits(w);
  if (h.mux_config_present) {
    // countdown is 0 for the first frame and whenever the repetition period has run out.
    const bool same = tp.countdown != 0;
    aacenc_bw_put(w, 1, same ? 1 : 0);
    if (!same) {
      aacenc_bw_put(w, 1, 0);  // audioMuxVersion
      aacenc_bw_put(w, 1, 1);  // allStreamsSameTimeFraming
      aacenc_bw_put(w, 6, 0);  // numSubFrames
      aacenc_bw_put(w, 4, 0);  // numProgram
      aacenc_bw_put(w, 3, 0);  // numLayer
      const int r = aacenc_write_asc(w, h.asc);
      if (r) return r;
      aacenc_bw_put(w, 3, 0);  // frameLengthType
      aacenc_bw_put(w, 8, static_cast<uint32_t>(fullness) & 0xFFu);
      aacenc_bw_put(w, 1, 0);  // otherDataPresent
      aacenc_bw_put(w, 1, h.crc_check_present & 1u);
      if (h.crc_check_present) aacenc_bw_put(w, 8, 0);
    }
  }
  int32_t bytes = payload_bits / 8;
  // A byte of 255 means that more follows, so a closing byte below 255 is needed: 600 bytes become
  // 255, 255, 90, and 255 bytes become 255, 0.
  for (; bytes >= 255; bytes -= 255) aacenc_bw_put(w, 8, 255);
  aacenc_bw_put(w, 8, static_cast<uint32_t>(bytes));
  if (tp.kind == TP_LOAS) {
    // Counts from behind the sync word and length field: 69 header bits and 4800 payload bits make
    // 609 bytes. The flush has to come before the patch, which works on the buffer.
    const int32_t mux_bytes = (bw_bits(w) - after_sync + payload_bits + 7) / 8;
    aacenc_bw_flush_merge(w);
    put_bits_at(w.buffer, static_cast<uint32_t>(start + 11), 13, static_cast<uint32_t>(mux_bytes));
    // The accumulator still holds the last partial byte: refresh its copy of the patched bits.
    if (w.pending > 0) {
      w.acc = (w.acc & (0xFFFFFFFFu >> w.pending)) |
              (static_cast<uint32_t>(w.buffer[w.index] >> (8 - w.pending)) << (32 - w.pending));
    }
  }
  return 0;
}

int aacenc_tp_begin(aacenc_tp_t& tp, aacenc_out_desc_t& out) {
  if (tp.kind < 0 || tp.kind > TP_LOAS) return 1;
  out.capacity = kCapacityWord;
  tp.buffer = out.buffer;
  switch (tp.kind) {
    case TP_RAW:
      out.start_bit = out.end_bit = 0;
      return 0;
    case TP_ADIF: {
      // ADIF has one header at the start of the stream, so later frames begin at bit 0.
      if (tp.frames != 0) {
        out.start_bit = out.end_bit = 0;
        return 0;
      }
      const adif_header& h = tp.hdr.adif;
      if (h.num_program_config_elements != 1) return 2;
      aacenc_bw_t w;
      aacenc_bw_init(w, out.buffer, 0, 0);
      for (uint8_t c : {'A', 'D', 'I', 'F'}) aacenc_bw_put(w, 8, c);
      aacenc_bw_put(w, 1, h.copyright_id_present & 1u);
      if (h.copyright_id_present)
        for (uint8_t b : h.copyright_id) aacenc_bw_put(w, 8, b);
      aacenc_bw_put(w, 1, h.original_copy & 1u);
      aacenc_bw_put(w, 1, h.home & 1u);
      aacenc_bw_put(w, 1, h.bitstream_type & 1u);
      aacenc_bw_put(w, 23, h.bitrate & 0x7FFFFFu);
      // Holds the number of program config elements minus one, hence the check for exactly 1
      // above.
      aacenc_bw_put(w, 4, 0);
      if (h.bitstream_type == 0) aacenc_bw_put(w, 20, h.adif_buffer_fullness & 0xFFFFFu);
      const int r = aacenc_write_pce(w, h.pce);
      if (r) return r;
      aacenc_bw_align(w);
      out.start_bit = out.end_bit = static_cast<uint32_t>(bw_bits(w));
      return 0;
    }
    case TP_ADTS:
      // Only reserves the room; the header contains the frame length, so aacenc_tp_end writes it.
      out.start_bit = out.end_bit = tp.hdr.adts.header_bits;
      return 0;
    default: {
      aacenc_bw_t w;
      aacenc_bw_init(w, out.buffer, 0, 0);
      // A trial header for the largest payload, whose length takes 7 bytes. Its size fixes where
      // the payload starts before the real payload size is known.
      const int r = aacenc_write_mux_head(tp, w, kLatmMaxPayload, 255);
      if (r) return r;
      aacenc_bw_flush_merge(w);
      tp.trial_bits = static_cast<int16_t>(bw_bits(w));
      out.start_bit = out.end_bit = static_cast<uint32_t>(tp.trial_bits);
      return 0;
    }
  }
}

int32_t aacenc_tp_header_bits(const aacenc_tp_t& tp) {
  switch (tp.kind) {
    case TP_ADTS: return tp.hdr.adts.header_bits;
    case TP_LATM:
    // aacenc_tp_end sets saving, so between begin and end it is still that of the preceding frame.
    case TP_LOAS: return tp.trial_bits - tp.saving;
    default: return 0;
  }
}

int32_t aacenc_tp_max_bits(const aacenc_tp_t& tp) {
  switch (tp.kind) {
    case TP_RAW: return 65528;
    case TP_ADIF: return 2147483647;
    // The 13-bit length field counts header and payload together, at most 8191 bytes or 65528
    // bits.
    case TP_ADTS: return 65528 - tp.hdr.adts.header_bits;
    case TP_LATM:
    case TP_LOAS: return kLatmMaxPayload;
    default: return 0;
  }
}

int aacenc_tp_end(aacenc_tp_t& tp, int32_t payload_bits, int32_t fullness, aacenc_out_desc_t& out) {
  if (tp.kind < 0 || tp.kind > TP_LOAS) return 1;
  ++tp.frames;
  switch (tp.kind) {
    case TP_RAW:
      return 0;
    case TP_ADIF:
      // start_bit still has to hold the header size set by aacenc_tp_begin, so both calls need the
      // same descriptor.
      out.end_bit = out.start_bit + static_cast<uint32_t>(payload_bits);
      out.start_bit = 0;
      return 0;
    case TP_ADTS: {
      const adts_header& h = tp.hdr.adts;
      aacenc_bw_t w;
      aacenc_bw_init(w, out.buffer, 0, 0);
      aacenc_bw_put(w, 12, 0xFFF);
      aacenc_bw_put(w, 1, h.id & 1u);
      aacenc_bw_put(w, 2, 0);
      aacenc_bw_put(w, 1, h.protection_absent & 1u);
      aacenc_bw_put(w, 2, h.profile & 3u);
      aacenc_bw_put(w, 4, h.sampling_frequency_index & 15u);
      aacenc_bw_put(w, 1, h.private_bit & 1u);
      aacenc_bw_put(w, 3, h.channel_configuration & 7u);
      aacenc_bw_put(w, 1, h.original_copy & 1u);
      aacenc_bw_put(w, 1, h.home & 1u);
      aacenc_bw_put(w, 1, 0);
      aacenc_bw_put(w, 1, 0);
      aacenc_bw_put(w, 13, static_cast<uint32_t>((h.header_bits + payload_bits) / 8) & 0x1FFFu);
      aacenc_bw_put(w, 11, static_cast<uint32_t>(fullness) & 0x7FFu);
      aacenc_bw_put(w, 2, 0);
      // The fields add up to 56 bits, so nothing is padded; the call is needed to move the last
      // bits from acc to the buffer.
      aacenc_bw_align(w);
      out.start_bit = 0;
      out.end_bit = h.header_bits + static_cast<uint32_t>(payload_bits);
      return 0;
    }
    default: {
      const int32_t payload_bytes = payload_bits / 8;
      const int len_bytes = payload_bytes / 255 + 1;
      // The header starts later by the length bytes it does not need, so that it ends exactly
      // where the payload begins. 600 bytes need 3 of the 7, so saving is 32 bits.
      const int32_t saving = 8 * (kTrialLengthBytes - len_bytes);
      aacenc_bw_t w;
      aacenc_bw_init(w, out.buffer, 0, saving);
      const int r = aacenc_write_mux_head(tp, w, payload_bits, fullness);
      if (r) return r;
      aacenc_bw_flush_merge(w);
      tp.saving = static_cast<int8_t>(saving);
      out.start_bit = static_cast<uint32_t>(saving);
      // Rounded up to a whole byte: 125 trial bits and 4800 payload bits end at 4928, not 4925.
      out.end_bit = (static_cast<uint32_t>(tp.trial_bits + payload_bits) + 7u) & ~7u;
      const int32_t period = static_cast<int32_t>(tp.hdr.latm.repetition);
      if (period == 0 || !tp.hdr.latm.mux_config_present) {
        tp.countdown = 1;
      } else {
        // With a period of 23, the frame with the configuration leaves 22 and the next 22 frames
        // count down to 0, so it is repeated every 23 frames. The count may change only after the
        // header is written, or the trial and the real header would differ in content.
        if (tp.countdown == 0) tp.countdown = period;
        --tp.countdown;
      }
      return 0;
    }
  }
}

}  // namespace aacenc

int aacenc_rate_to_sfi(int rate_in) {
  const uint32_t rate = static_cast<uint32_t>(rate_in < 0 ? 0 : rate_in);
  // The first bound below the rate wins: 44100 is not above 46009 but is above 37566, so it gets
  // index 4. Zero and negative rates exceed no bound and give 15.
  for (size_t i = 0; i < aacenc::kSfiLowerBound.size(); ++i)
    if (aacenc::kSfiLowerBound[i] < rate) return static_cast<int>(i);
  return 15;
}

int aacenc_sfi_to_rate(int index) {
  return index >= 0 && index < 12 ? aacenc::kSfiRate[static_cast<size_t>(index)] : -1;
}
