// What comes before and between the channel elements: ADTS, ADIF, LOAS/LATM, PCE and DSE.
#include <cstring>

#include "aacdec_internal.h"

// Finds AAC frame starts in a bit stream and turns the headers there into decoder settings. The
// ADTS and LOAS searches leave the reader on a sync word, so that the matching parser can read the
// same header again from its first bit. One routine reads program config elements, both for the
// ADIF header and for LATM configurations with channel configuration 0. Results go to the caller's
// records, except for two file-scope objects: the last ADTS header values, and the LATM state that
// must outlive a frame. A LATM frame that reuses its configuration is refused until an earlier
// frame has delivered one.
aacdec_adts_header aacdec_adts;

// Reads n bits and books them in *count, the net distance moved. A direct aacdec_bits_skip leaves
// *count alone, so the frame walks below add their distance by hand.
static uint32_t get(aacdec_bits* b, int n, int32_t* count) {
  *count += n;
  return aacdec_bits_get(b, n);
}
static void rewind(aacdec_bits* b, int n, int32_t* count) {
  *count -= n;
  aacdec_bits_skip(b, -n);
}

// ---- ADTS ------------------------------------------------------------------------------------------
int32_t aacdec_adts_sync(aacdec_bits* b, int32_t* count, int32_t frame_walk, uint8_t* state,
                         int8_t* mpeg_id) {
  // A sliding window of the last 12 bits: each miss shifts in one more bit, so a sync word is
  // found at any bit offset.
  uint32_t v = get(b, 12, count);
  for (;;) {
    while (v != 0xFFF) {
      v = ((v << 1) | get(b, 1, count)) & 0xFFF;
      // Too little input also returns 0. Only *state, untouched here and set to 1 on a hit, tells
      // the two apart.
      if (b->avail < 12312) {
        rewind(b, 11, count);
        return 0;
      }
    }
    *mpeg_id = static_cast<int8_t>(get(b, 1, count));
    uint32_t layer = get(b, 2, count);
    bool accept = false;
    // Distance back to one bit after the candidate's start: 12 + 1 + 2 = 15 bits are read by now,
    // hence 14. Once the full 56-bit header is read it becomes 55. A false sync word thus cannot
    // hide a true one that overlaps it.
    int rew = 14;
    if (layer == 0) {
      get(b, 1, count);  // protection_absent
      uint32_t profile = get(b, 2, count);
      uint32_t sfi = get(b, 4, count);
      get(b, 1, count);
      uint32_t chcfg = get(b, 3, count);
      get(b, 4, count);
      get(b, 13, count);
      get(b, 11, count);
      uint32_t blocks = get(b, 2, count);
      // Twelve set bits can also occur in payload, so the header must describe an accepted stream
      // too: profile 1 (AAC LC), one raw data block, channel configuration 0 to 2, rate index
      // below 12.
      accept = profile == 1 && blocks == 0 && chcfg < 3 && sfi < 12;
      rew = 55;
    }
    if (accept) break;
    rewind(b, rew, count);
    if (b->avail < 0) return AACDEC_ADTS_SYNC_ERROR;
    v = get(b, 12, count);
  }
  if (frame_walk) {
    // The length field starts 30 bits into the header; going back over it, the fullness and the
    // block count (13 + 11 + 2) reaches it.
    rewind(b, 26, count);
    int32_t len = static_cast<int32_t>(get(b, 13, count));
    // Walks from length field to length field. With len = 200, another 1613 bits must be
    // available; skipping 1587 lands 30 bits into the next header, where its length is read. A
    // length of 0 ends the walk, which could not advance.
    while (len > 0 && b->avail >= len * 8 + 13) {
      aacdec_bits_skip(b, len * 8 - 13);
      *count += len * 8 - 13;
      len = static_cast<int32_t>(get(b, 13, count));
    }
    // Back to the start of the header that holds the last length read.
    rewind(b, 13 + 30, count);
    // Restores the position after a full header, so that the rewind by 56 below ends on the sync
    // word with or without a walk.
    aacdec_bits_skip(b, 56);
    *count += 56;
  }
  rewind(b, 56, count);
  *state = 1;
  return 0;
}

int32_t aacdec_parse_adts_header(aacdec_bits* b, aacdec_stream_info* info, aacdec_crc* crc,
                                 int* raw_blocks) {
  if (b->avail <= 0) return AACDEC_ADTS_SYNCWORD_ERROR;
  // Whether a check word exists is known only at the 16th bit, but the protected region starts at
  // the first. So the region is opened for every header and the check switched off afterwards if
  // it is not needed.
  crc->active = 1;
  crc->region_count = 0;
  int region = aacdec_crc_region_begin(crc, b, 56);
  uint32_t sync = aacdec_bits_get(b, 12);
  if (sync != 0xFFF) return AACDEC_ADTS_SYNCWORD_ERROR;
  aacdec_bits_get(b, 1);  // ID
  aacdec_bits_get(b, 2);  // layer
  uint32_t protection_absent = aacdec_bits_get(b, 1);
  uint32_t profile = aacdec_bits_get(b, 2);
  uint32_t sfi = aacdec_bits_get(b, 4);
  aacdec_bits_get(b, 1);
  uint32_t chcfg = aacdec_bits_get(b, 3);
  aacdec_bits_get(b, 4);
  uint32_t frame_length = aacdec_bits_get(b, 13);
  uint32_t fullness = aacdec_bits_get(b, 11);
  uint32_t blocks = aacdec_bits_get(b, 2);
  // Closed before the 16-bit check word is read, which is not part of the data it covers.
  aacdec_crc_region_end(crc, b, region);
  if (protection_absent) {
    crc->active = 0;
  } else {
    crc->active = 1;
    aacdec_crc_set_check(crc, static_cast<uint16_t>(aacdec_bits_get(b, 16)));
  }
  info->sfi = static_cast<int8_t>(sfi);
  info->profile = static_cast<int32_t>(profile);
  info->channel_config = static_cast<int32_t>(chcfg);
  *raw_blocks = static_cast<int>(blocks) + 1;
  aacdec_adts.seen = 1;
  aacdec_adts.frame_length = static_cast<int32_t>(frame_length);
  aacdec_adts.buffer_fullness = static_cast<int32_t>(fullness);
  return 0;
}

// ---- PCE and DSE -------------------------------------------------------------------------------------
// Reads a list of `n` entries; entries beyond the record's eight are read and dropped.
static void read_list(aacdec_bits* b, int n, bool with_flag, uint8_t* flags, uint8_t* tags,
                      int8_t* channels, int per_single) {
  // Runs over all n entries to keep the reader in step, and dropped entries still count as
  // channels. The int8_t total cannot overflow: three lists of at most 15 pairs plus 3 LFE give
  // 93.
  for (int i = 0; i < n; ++i) {
    uint8_t flag = with_flag ? static_cast<uint8_t>(aacdec_bits_get(b, 1)) : 0;
    uint8_t tag = static_cast<uint8_t>(aacdec_bits_get(b, 4));
    if (i < 8) {
      if (flags) flags[i] = flag;
      tags[i] = tag;
    }
    if (channels) *channels = static_cast<int8_t>(*channels + (flag ? 2 : per_single));
  }
}

// Clears the record first, so fields absent from the stream read as 0. A refused layout returns
// -1, but only after the whole element is consumed.
int32_t aacdec_decode_pce(aacdec_bits* b, aacdec_pce* p, int32_t* block_start) {
  std::memset(p, 0, sizeof *p);
  p->element_instance_tag = static_cast<uint8_t>(aacdec_bits_get(b, 4));
  p->object_type = static_cast<uint8_t>(aacdec_bits_get(b, 2));
  p->sampling_frequency_index = static_cast<uint8_t>(aacdec_bits_get(b, 4));
  p->num_front = static_cast<uint8_t>(aacdec_bits_get(b, 4));
  p->num_side = static_cast<uint8_t>(aacdec_bits_get(b, 4));
  p->num_back = static_cast<uint8_t>(aacdec_bits_get(b, 4));
  p->num_lfe = static_cast<uint8_t>(aacdec_bits_get(b, 2));
  p->num_assoc_data = static_cast<uint8_t>(aacdec_bits_get(b, 3));
  p->num_valid_cc = static_cast<uint8_t>(aacdec_bits_get(b, 4));
  p->mono_mixdown_present = static_cast<uint8_t>(aacdec_bits_get(b, 1));
  if (p->mono_mixdown_present) p->mono_mixdown_element_number = static_cast<uint8_t>(aacdec_bits_get(b, 4));
  p->stereo_mixdown_present = static_cast<uint8_t>(aacdec_bits_get(b, 1));
  if (p->stereo_mixdown_present) p->stereo_mixdown_element_number = static_cast<uint8_t>(aacdec_bits_get(b, 4));
  p->matrix_mixdown_idx_present = static_cast<uint8_t>(aacdec_bits_get(b, 1));
  if (p->matrix_mixdown_idx_present) {
    p->matrix_mixdown_idx = static_cast<uint8_t>(aacdec_bits_get(b, 2));
    p->pseudo_surround_enable = static_cast<uint8_t>(aacdec_bits_get(b, 1));
  }
  int8_t ch = 0;
  // The lists must be read in this order. Pairs count as two channels, LFE as one, coupling and
  // data elements as none: a front pair plus one LFE gives 3, which is refused below.
  read_list(b, p->num_front, true, p->front_is_cpe, p->front_tag, &ch, 1);
  read_list(b, p->num_side, true, p->side_is_cpe, p->side_tag, &ch, 1);
  read_list(b, p->num_back, true, p->back_is_cpe, p->back_tag, &ch, 1);
  read_list(b, p->num_lfe, false, nullptr, p->lfe_tag, &ch, 1);
  read_list(b, p->num_assoc_data, false, nullptr, p->assoc_data_tag, nullptr, 0);
  read_list(b, p->num_valid_cc, true, p->cc_is_ind_sw, p->cc_tag, nullptr, 0);
  aacdec_bits_byte_align(b, block_start);
  p->comment_field_bytes = static_cast<uint8_t>(aacdec_bits_get(b, 8));
  // Every byte is read, up to 255, so that the reader ends behind the element; only the first 64
  // are kept.
  for (int i = 0; i < p->comment_field_bytes; ++i) {
    uint8_t c = static_cast<uint8_t>(aacdec_bits_get(b, 8));
    if (i < 64) p->comment[i] = c;
  }
  p->present = 1;
  p->channels = ch;
  // LFE and associated data need no test: their 2-bit and 3-bit counts end at 3 and 7.
  bool too_long = p->num_front > 8 || p->num_side > 8 || p->num_back > 8 || p->num_valid_cc > 8;
  if (ch > 2 || too_long) {
    // Marks the refusal in the record itself, for callers that do not look at the return value.
    p->channels = -1;
    return -1;
  }
  return 0;
}

// Steps over a data stream element, keeping its tag, flag and length but not its payload.
void aacdec_decode_dse(aacdec_bits* b, aacdec_dse* d, int32_t* block_start) {
  d->element_instance_tag = static_cast<uint8_t>(aacdec_bits_get(b, 4));
  d->data_byte_align_flag = static_cast<int32_t>(aacdec_bits_get(b, 1));
  int32_t count = static_cast<int32_t>(aacdec_bits_get(b, 8));
  // 255 is an escape: 255 followed by 10 means 265 bytes, and the largest count is 510.
  if (count == 255) count += static_cast<int32_t>(aacdec_bits_get(b, 8));
  d->count = count;
  if (d->data_byte_align_flag) aacdec_bits_byte_align(b, block_start);
  aacdec_bits_skip(b, count * 8);
}

// Without a program config element every tag is accepted. Tags of coupling and data elements are
// not searched.
bool aacdec_pce_has_tag(const aacdec_pce* p, int tag) {
  if (!p->present) return true;
  auto in = [tag](const uint8_t* tags, int n) {
    // The count keeps the stream's value, which can reach 15, while the list holds eight tags.
    for (int i = 0; i < n && i < 8; ++i)
      if (tags[i] == tag) return true;
    return false;
  };
  return in(p->front_tag, p->num_front) || in(p->side_tag, p->num_side) ||
         in(p->back_tag, p->num_back) || in(p->lfe_tag, p->num_lfe);
}

// After this aacdec_pce_has_tag accepts any tag again; the other fields keep their old values.
void aacdec_pce_invalidate(aacdec_pce* p) {
  p->present = 0;
  p->reserved = 0;
}

// ---- ADIF ---------------------------------------------------------------------------------------------
int32_t aacdec_parse_adif_header(aacdec_bits* b, aacdec_adif* a, int32_t* block_start) {
  static constexpr uint8_t kId[4] = {0x41, 0x44, 0x49, 0x46};
  for (uint8_t c : kId)
    if (aacdec_bits_get(b, 8) != c) return AACDEC_ADIF_SYNCWORD_ERROR;
  a->copyright_id_present = static_cast<int32_t>(aacdec_bits_get(b, 1));
  if (a->copyright_id_present) aacdec_bits_skip(b, 72);
  a->original_copy = static_cast<int32_t>(aacdec_bits_get(b, 1));
  a->home = static_cast<int32_t>(aacdec_bits_get(b, 1));
  a->bitstream_type = static_cast<int32_t>(aacdec_bits_get(b, 1));
  // A 23-bit rate in two parts, upper 16 bits first: 1000 and then 0 give 128000.
  a->bitrate = static_cast<int32_t>(aacdec_bits_get(b, 16) << 7);
  a->bitrate |= static_cast<int32_t>(aacdec_bits_get(b, 7));
  a->num_program_config_elements = static_cast<int32_t>(aacdec_bits_get(b, 4));
  // The field holds the count minus one, hence <=: 0 still means one element.
  for (int i = 0; i <= a->num_program_config_elements; ++i) {
    if (a->bitstream_type == 0) aacdec_bits_skip(b, 20);
    aacdec_decode_pce(b, &a->pce[i], block_start);
  }
  return 0;
}

// ---- LOAS / LATM --------------------------------------------------------------------------------------
namespace {
// What must be remembered from frame to frame besides aacdec_latm. There is one copy, reset by
// aacdec_latm_init.
struct latm_static {
  bool config_valid;   // a StreamMuxConfig has been parsed since open
  int32_t frame_bytes;
  int32_t layers[8];   // layers of each program
};
latm_static latm_s;
}  // namespace

// Clears both records together: with config_valid left set, a frame reusing its configuration
// would be accepted against an empty one.
void aacdec_latm_init(aacdec_latm* l) {
  std::memset(l, 0, sizeof *l);
  latm_s = {};
}
int32_t aacdec_latm_frame_bytes() { return latm_s.frame_bytes; }

int32_t aacdec_loas_sync(aacdec_bits* b, int32_t* count, int32_t frame_walk, uint8_t* state,
                         int32_t* frame_length) {
  uint32_t v = get(b, 11, count);
  for (;;) {
    while (v != 0x2B7) {
      v = ((v << 1) | get(b, 1, count)) & 0x7FF;
      if (b->avail < 65547) {
        // All 11 bits go back, so the next call starts with the same window.
        rewind(b, 11, count);
        return 0;
      }
    }
    int32_t len = static_cast<int32_t>(get(b, 13, count));
    aacdec_bits_skip(b, len * 8);
    *count += len * 8;
    // The last frame of the input has no successor: a frame that ends exactly where the input
    // does is taken as well.
    bool at_end = b->avail == 0;
    // The sync pattern can occur in payload too, so a candidate counts only if another sync word
    // follows its len bytes.
    uint32_t next = at_end ? 0x2B7 : get(b, 11, count);
    // With len = 100 this is 800 + 13 + 11 = 824 bits, or 813 at the end of input, where no second
    // sync word was read.
    int32_t back = len * 8 + 13 + (at_end ? 0 : 11);
    if (next == 0x2B7) {
      rewind(b, back, count);  // to the first frame's length field
      if (frame_walk) {
        for (;;) {
          int32_t l = static_cast<int32_t>(get(b, 13, count));
          // Stops on the frame that lacks 48 bits of input behind its payload. *frame_length is
          // the size of the last frame stepped over and is not written if there was none.
          if (b->avail < l * 8 + 24 + 24) {
            rewind(b, 13, count);
            break;
          }
          aacdec_bits_skip(b, l * 8 + 11);
          *count += l * 8 + 11;
          *frame_length = l + 3;
        }
      }
      rewind(b, 11, count);
      *state = 1;
      return 0;
    }
    // Back to one bit after the first candidate and search on.
    rewind(b, back + 10, count);
    if (b->avail < 0) {
      aacdec_bits_skip(b, 11);
      return 0;
    }
    v = get(b, 11, count);
  }
}

// Expects the reader on a sync word, as aacdec_loas_sync leaves it. *state becomes 3 if the frame
// can be parsed; otherwise it is unchanged and the reader moves one frame on, ready for another
// call.
int32_t aacdec_loas_check_config(aacdec_bits* b, int32_t* count, uint8_t* state,
                                 int32_t* frame_length) {
  get(b, 11, count);
  int32_t len = static_cast<int32_t>(get(b, 13, count));
  uint32_t same = get(b, 1, count);
  if (same == 0 || latm_s.config_valid) {
    // A frame that carries a configuration, or one that reuses the configuration already held.
    rewind(b, 25, count);
    *state = 3;
    return 0;
  }
  // Skipped until the first configuration: on to the next frame's start.
  aacdec_bits_skip(b, len * 8 - 1);
  *count += len * 8 - 1;
  get(b, 11, count);
  int32_t next = static_cast<int32_t>(get(b, 13, count));
  rewind(b, 24, count);
  *frame_length = next + 3;
  return 0;
}

// Needs channel_configuration and audio_object_type already set in a, because they decide which
// fields follow.
static int32_t parse_ga_config(aacdec_bits* b, aacdec_asc* a, int32_t* block_start) {
  aacdec_ga_config* g = &a->ga;
  std::memset(g, 0, sizeof *g);
  g->frame_length_flag = static_cast<int32_t>(aacdec_bits_get(b, 1));
  g->depends_on_core_coder = static_cast<int32_t>(aacdec_bits_get(b, 1));
  if (g->depends_on_core_coder) g->core_coder_delay = static_cast<int32_t>(aacdec_bits_get(b, 14));
  g->extension_flag = static_cast<int32_t>(aacdec_bits_get(b, 1));
  if (a->channel_configuration == 0) aacdec_decode_pce(b, &g->pce, block_start);
  int aot = a->audio_object_type;
  if (g->extension_flag) {
    if (aot == 22) {
      g->num_of_sub_frame = static_cast<int32_t>(aacdec_bits_get(b, 5));
      g->layer_length = static_cast<int32_t>(aacdec_bits_get(b, 11));
    }
    if (aot == 17 || aot == 19 || aot == 20 || aot == 21 || aot == 23)
      for (int32_t& f : g->er_flags) f = static_cast<int32_t>(aacdec_bits_get(b, 1));
    g->extension_flag3 = static_cast<int32_t>(aacdec_bits_get(b, 1));
  }
  return 0;
}

// An unsupported format may return before the configuration's end, so the caller cannot read on
// after an error.
static int32_t parse_asc(aacdec_bits* b, aacdec_asc* a, int32_t* block_start) {
  static constexpr int32_t kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                         16000, 12000, 11025, 8000,  7350,  -1,    -1,    0};
  a->audio_object_type = static_cast<uint8_t>(aacdec_bits_get(b, 5));
  a->sampling_frequency_index = static_cast<int32_t>(aacdec_bits_get(b, 4));
  // Index 15 announces an explicit 24-bit rate; others use the table, so 4 gives 44100, while 13
  // and 14 give -1.
  a->sampling_frequency = a->sampling_frequency_index == 15 ? static_cast<int32_t>(aacdec_bits_get(b, 24))
                                                            : kRates[a->sampling_frequency_index];
  a->channel_configuration = static_cast<int32_t>(aacdec_bits_get(b, 4));
  int aot = a->audio_object_type;
  if (aot >= 1 && aot <= 7) {
    parse_ga_config(b, a, block_start);
    a->frame_length = a->ga.frame_length_flag ? 960 : 1024;
    // 960-sample frames are beyond the filterbank.
    if (a->ga.frame_length_flag) return AACDEC_UNSUPPORTED_FORMAT;
  } else if (aot == 8 || aot == 9 || (aot >= 12 && aot <= 16)) {
    return AACDEC_UNSUPPORTED_FORMAT;
  } else if (aot == 17 || (aot >= 19 && aot <= 23)) {
    parse_ga_config(b, a, block_start);
    a->frame_length = aot == 23 ? (a->ga.frame_length_flag ? 480 : 512)
                                : (a->ga.frame_length_flag ? 960 : 1024);
    return AACDEC_UNSUPPORTED_FORMAT;
  } else if (aot >= 24 && aot <= 27) {
    return AACDEC_UNSUPPORTED_FORMAT;
  }
  // Rates without band tables cannot be decoded.
  if (a->sampling_frequency_index >= kAacRateCount) return AACDEC_UNSUPPORTED_FORMAT;
  return 0;
}

static int32_t parse_stream_mux_config(aacdec_bits* b, aacdec_latm* l, int32_t* block_start) {
  l->audio_mux_version = static_cast<int32_t>(aacdec_bits_get(b, 1));
  // Version 1 is read no further. It returns 0, and the frame parser then stops without payload
  // lengths.
  if (l->audio_mux_version == 1) return 0;
  l->all_streams_same_time_framing = static_cast<int32_t>(aacdec_bits_get(b, 1));
  l->num_sub_frames = static_cast<int32_t>(aacdec_bits_get(b, 6)) + 1;
  l->num_program = static_cast<int32_t>(aacdec_bits_get(b, 4)) + 1;
  // The 4-bit field allows 16 programs, but latm_s.layers has eight entries.
  if (l->num_program > 8) return AACDEC_UNSUPPORTED_FORMAT;
  int32_t stream = 0;
  for (int p = 0; p < l->num_program; ++p) {
    l->num_layer = static_cast<int32_t>(aacdec_bits_get(b, 3)) + 1;
    // l->num_layer is overwritten by each program, so the payload loop needs the counts kept here.
    latm_s.layers[p] = l->num_layer;
    for (int k = 0; k < l->num_layer; ++k) {
      aacdec_latm_layer* ly = &l->layer[p][k];
      ly->stream_index = stream++;
      ly->payload_bits = 0;
      int32_t r = 0;
      // The very first layer has none before it to share with, so no use_same_config flag precedes
      // its configuration.
      if (p == 0 && k == 0) {
        r = parse_asc(b, &ly->asc, block_start);
      } else {
        l->use_same_config = static_cast<int32_t>(aacdec_bits_get(b, 1));
        if (l->use_same_config) {
          ly->asc = k > 0 ? l->layer[p][k - 1].asc : l->layer[p - 1][7].asc;
        } else {
          r = parse_asc(b, &ly->asc, block_start);
        }
      }
      if (r) return r;
      ly->frame_length_type = static_cast<int32_t>(aacdec_bits_get(b, 3));
      if (ly->frame_length_type == 0) ly->latm_buffer_fullness = static_cast<int32_t>(aacdec_bits_get(b, 8));
    }
  }
  l->other_data_present = static_cast<int32_t>(aacdec_bits_get(b, 1));
  l->other_data_len_bits = 0;
  if (l->other_data_present) {
    // At most four 8-bit pieces: a longer length would not fit 32 bits.
    uint32_t esc = 1;
    int pieces = 0;
    int64_t len = 0;
    while (esc) {
      if (++pieces > 4 || b->avail < 0) return AACDEC_LOAS_SYNCWORD_ERROR;
      esc = aacdec_bits_get(b, 1);
      // Each piece moves the earlier ones up by 8 bits: 1, then 44, gives 256 + 44 = 300.
      len = (len << 8) + aacdec_bits_get(b, 8);
    }
    if (len > INT32_MAX) return AACDEC_LOAS_SYNCWORD_ERROR;
    l->other_data_len_bits = static_cast<int32_t>(len);
  }
  l->crc_check_present = static_cast<int32_t>(aacdec_bits_get(b, 1));
  if (l->crc_check_present) l->crc_check_sum = static_cast<int32_t>(aacdec_bits_get(b, 8));
  return 0;
}

int32_t aacdec_parse_latm_frame(aacdec_bits* b, aacdec_latm* l, int32_t* block_start) {
  if (b->avail <= 0) return AACDEC_LOAS_SYNCWORD_ERROR;
  if (aacdec_bits_get(b, 11) != 0x2B7) return AACDEC_LOAS_SYNCWORD_ERROR;
  int32_t len_bytes = static_cast<int32_t>(aacdec_bits_get(b, 13));
  // The 3 bytes are the 11-bit sync word and the 13-bit length.
  latm_s.frame_bytes = len_bytes + 3;
  l->use_same_stream_mux = static_cast<int32_t>(aacdec_bits_get(b, 1));
  if (!l->use_same_stream_mux) {
    // Stays false if parsing fails, so later frames cannot reuse a half-written configuration.
    latm_s.config_valid = false;
    int32_t r = parse_stream_mux_config(b, l, block_start);
    if (r) return r;
    latm_s.config_valid = true;
    if (l->audio_mux_version == 1) return 0;
  } else if (!latm_s.config_valid) {
    return AACDEC_LOAS_SYNCWORD_ERROR;
  }
  if (l->audio_mux_version == 1) return 0;
  for (int s = 0; s < l->num_sub_frames; ++s) {
    if (!l->all_streams_same_time_framing) break;
    for (int p = 0; p < l->num_program && p < 8; ++p) {
      for (int k = 0; k < latm_s.layers[p]; ++k) {
        aacdec_latm_layer* ly = &l->layer[p][k];
        if (ly->frame_length_type != 0) continue;
        int32_t sum = 0;
        uint32_t v;
        // Bytes are added until one is below 255: 255, 255, 10 gives 520 bytes, or 4160 bits. An
        // exact multiple of 255 ends with a 0 byte.
        do {
          v = aacdec_bits_get(b, 8);
          sum += static_cast<int32_t>(v);
          // A payload cannot outrun its LOAS frame, nor the input.
          if (sum > len_bytes || b->avail < 0) return AACDEC_LOAS_SYNCWORD_ERROR;
        } while (v == 255);
        ly->payload_bits = sum * 8;
      }
    }
  }
  return 0;
}
