// The decoder instance and its frame driver: sync states, headers, the element loop with its
// channel rules, CRC, concealment and the inverse filterbank.
#include <cstring>

#include "aacdec_internal.h"
#include "audio/aac_sbr.h"

// Turns one transport frame into time samples. aacdec_open lays the records out over the caller's
// work area, and aacdec_decode_frame is then called repeatedly: while sync is being sought a call
// only advances sync_state, and at state 4 it reads the header, runs the element loop and passes
// the spectra to the filterbank. The element decoders fill the two channel records, which the
// filterbank transforms into time_out. Everything hangs off one static instance, so there is a
// single decoder per program. Damage inside a frame does not stop the call: the spectra are
// silenced, and the reader still moves on.
const char aacdec_error_text[20][64] = {
    "AAC_DEC_OK",
    "AAC_DEC_ADTS_SYNC_ERROR",
    "AAC_DEC_LOAS_SYNC_ERROR",
    "AAC_DEC_ADTS_SYNCWORD_ERROR",
    "AAC_DEC_LOAS_SYNCWORD_ERROR",
    "AAC_DEC_ADIF_SYNCWORD_ERROR",
    "AAC_DEC_UNSUPPORTED_FORMAT",
    "AAC_DEC_DECODE_FRAME_ERROR",
    "AAC_DEC_CRC_CHECK_ERROR",
    "AAC_DEC_INVALID_CODE_BOOK",
    "AAC_DEC_UNSUPPORTED_WINOW_SHAPE",
    "AAC_DEC_PREDICTION_NOT_SUPPORTED_IN_LC_AAC",
    "AAC_DEC_UNIMPLEMENTED_CCE",
    "AAC_DEC_UNIMPLEMENTED_GAIN_CONTROL_DATA",
    "AAC_DEC_UNIMPLEMENTED_EP_SPECIFIC_CONFIG_PARSE",
    "AAC_DEC_UNIMPLEMENTED_CELP_SPECIFIC_CONFIG_PARSE",
    "AAC_DEC_UNIMPLEMENTED_HVXC_SPECIFIC_CONFIG_PARSE",
    "AAC_DEC_OVERWRITE_BITS_IN_INPUT_BUFFER",
    "AAC_DEC_CANNOT_REACH_BUFFER_FULLNESS",
    "AAC_DEC_TNS_RANGE_ERROR",
};

namespace {
// Only the small records live here; channel records, spectra, overlap stores and output samples
// sit in the caller's work area, which must therefore outlive the decoder.
struct decoder_static {
  aacdec_state state;
  aacdec_stream_info info;
  aacdec_crc crc;
  aacdec_dse dse;
  aacdec_filterbank filterbank[2];
  uint8_t* work;
  uint32_t frames;
  bool adif_due;
  int32_t frame_start;  // avail at the transport frame's first bit (ADTS and LOAS), else 1
  int32_t frame_bits;   // the transport frame's length in bits, 0 when unknown
};
decoder_static dec;

enum : int { ID_SCE = 0, ID_CPE, ID_CCE, ID_LFE, ID_DSE, ID_PCE, ID_FIL, ID_END };

// Binds the channel records' arrays to the work area (the area may move between calls).
void bind_channels(aacdec_state* st) {
  using namespace aacdec_work;
  // Offsets are measured in bytes from each record's own address, so record and arrays must lie in
  // the same area. Both channels get the same mask, pair flags and noise seed, while the spectra
  // are separate: 4096 bytes, or 1024 values, apart.
  for (int c = 0; c < 2; ++c) {
    aacdec_channel* ch = st->channel[c];
    char* self = reinterpret_cast<char*>(ch);
    char* arrays = reinterpret_cast<char*>(dec.work) + kChannelArrays + kChannelArraysSize * c;
    auto off = [self](const void* p) { return static_cast<int32_t>(static_cast<const char*>(p) - self); };
    ch->off_window_exponent = off(arrays);
    ch->off_band_exponent = off(arrays + 16);
    ch->off_scalefactor = off(arrays + 16 + 256);
    ch->off_codebook = off(arrays + 16 + 512);
    ch->off_spectrum = off(dec.work + kSpectrum + 4096 * c);
    ch->off_ms_mask = off(dec.work + kMsMask);
    ch->off_pair_flags = off(dec.work + kMsMask + 0x42);
    ch->off_noise_seed = off(dec.work + kMsMask + 0x42 + 16);
    std::memset(ch->noise_bands, 0, sizeof ch->noise_bands);
    ch->noise_energy = 0;
    ch->noise_started = 0;
  }
  // Clears just the 16 bytes of pair flags, which are per frame. The noise seed begins right
  // behind them and must keep its value from frame to frame.
  std::memset(dec.work + kMsMask + 0x42, 0, 16);
}

// Fill elements go to the SBR collector (the caller's element list; none skips them all).
void fill_element(aacdec_bits* b, void* sbr, int prev) {
  aacdec_sbr_fill_element(b, static_cast<aacdec_sbr_element_list_t*>(sbr), prev);
}
}  // namespace

// Counts calls that reached the end of aacdec_decode_frame, concealed frames included; calls that
// only synced or failed in a header are not counted.
uint32_t aacdec_frame_count() { return dec.frames; }
const aacdec_counts* aacdec_parse_counts() { return &aacdec_count; }

// Returns the address of the static state, so a second open resets the decoder already handed out.
// The work pointer is used unchecked. Channel records are not zeroed here; aac_dec_init clears the
// first kCleared bytes of the work area before calling.
aacdec_state* aacdec_open(uint8_t stream_type, int8_t frame_walk, aacdec_bits* bits, void* sbr,
                          void* work) {
  using namespace aacdec_work;
  aacdec_huff_init();
  aacdec_noise_reset();
  std::memset(&aacdec_count, 0, sizeof aacdec_count);
  std::memset(&aacdec_adts, 0, sizeof aacdec_adts);
  dec.frames = 0;
  dec.work = static_cast<uint8_t*>(work);
  aacdec_state* st = &dec.state;
  std::memset(st, 0, sizeof *st);
  st->stream_type = stream_type;
  st->frame_walk = frame_walk;
  st->bits = bits;
  st->sbr = sbr;
  st->time_out = reinterpret_cast<int32_t*>(dec.work + kTimeOut);
  st->adif = reinterpret_cast<aacdec_adif*>(dec.work + kAdif);
  st->latm = reinterpret_cast<aacdec_latm*>(dec.work + kLatm);
  st->crc = &dec.crc;
  st->info = &dec.info;
  st->dse = &dec.dse;
  for (int c = 0; c < 2; ++c) {
    st->channel[c] = reinterpret_cast<aacdec_channel*>(dec.work + kChannels + 0x3C4 * c);
    st->filterbank[c] = &dec.filterbank[c];
    // Each overlap store takes 512 values of 4 bytes, hence the step of 2048. The init zeroes it,
    // so the first frame overlaps with silence.
    aacdec_filterbank_init(&dec.filterbank[c], reinterpret_cast<int32_t*>(dec.work + kOverlap + 2048 * c));
  }
  aacdec_latm_init(st->latm);
  aacdec_crc_init(st->crc);
  std::memset(st->adif, 0, sizeof(aacdec_adif));
  std::memset(st->dse, 0, sizeof(aacdec_dse));
  std::memset(st->info, 0, sizeof(aacdec_stream_info));
  st->info->frame_length = 1024;
  return st;
}

// Needed for raw streams, which have no header to give the rate. The rate is stored even when no
// table entry matches; sfi then keeps its old value and -1 is returned. A rate of 0 is refused
// explicitly, so it cannot match an entry whose rate is 0.
int32_t aacdec_set_sample_rate(aacdec_state* st, int32_t rate) {
  if (!st) return -1;
  st->info->sample_rate = rate;
  for (int i = 0; i < 16; ++i)
    if (aacdec_sfi(i).rate == rate && rate != 0) {
      st->info->sfi = static_cast<int8_t>(i);
      return 0;
    }
  return -1;
}

int aacdec_get_mpeg_id(const aacdec_state* st) { return st->mpeg_id; }
int aacdec_get_latm_object_type(const aacdec_state* st) { return st->latm->layer[0][0].asc.audio_object_type; }

// A return of 0 does not mean samples were made: the caller checks sync_state and calls again once
// it is 4. Early returns for sync or header leave out untouched. Past the headers, out and
// time_out are filled even when the result is an error, which lets the caller play the concealed
// frame.
int32_t aacdec_decode_frame(aacdec_state* st, int32_t* header_consumed, uint8_t* sync_state,
                            int32_t* loas_frame_length, aacdec_outputs* out, int initial_good) {
  aacdec_bits* b = st->bits;
  aacdec_stream_info* info = st->info;
  bind_channels(st);
  st->frame_good = static_cast<uint8_t>(initial_good);
  st->second_single = 0;

  if (st->stream_type == AACDEC_RAW) *header_consumed = 1;
  if (st->stream_type == AACDEC_ADIF) {
    *header_consumed = 1;
    st->mpeg_id = 1;
    dec.adif_due = true;
  }
  if (st->stream_type == AACDEC_ADTS) {
    if (*sync_state == 0) {
      int32_t r = aacdec_adts_sync(b, &st->sync_bits, st->frame_walk, sync_state, &st->mpeg_id);
      if (r) return r;
      if (*sync_state == 1) {
        *sync_state = 4;
        // The search is over, so the next one starts its bit count afresh. The header is left for
        // the following call, which enters with state 4.
        st->sync_bits = 0;
      }
      return 0;
    }
    if (!*header_consumed) {
      st->block_start = b->avail;
      // Taken before the header is read, because the ADTS frame length counts the header too.
      dec.frame_start = b->avail;
      int blocks;
      int32_t r = aacdec_parse_adts_header(b, info, st->crc, &blocks);
      if (r) return r;
      info->sample_rate = aacdec_sfi(info->sfi).rate;
    }
  }
  aacdec_pce* pce = &st->adif->pce[0];
  // A program config from an earlier frame must not filter this frame's elements by tag. The ADIF
  // header or a PCE in the frame fills the record again.
  aacdec_pce_invalidate(pce);
  // The ADIF header stands once at the start of the stream. If parsing fails, frames stays 0 and
  // the next call tries again.
  if (st->stream_type == AACDEC_ADIF && dec.adif_due && dec.frames == 0) {
    st->block_start = b->avail;
    int32_t r = aacdec_parse_adif_header(b, st->adif, &st->block_start);
    if (r) return r;
    // Rates without band tables cannot be decoded.
    if (pce->sampling_frequency_index >= kAacRateCount) return AACDEC_UNSUPPORTED_FORMAT;
    info->sfi = static_cast<int8_t>(pce->sampling_frequency_index);
    info->sample_rate = aacdec_sfi(info->sfi).rate;
    info->profile = pce->object_type;
    info->bit_rate = st->adif->bitrate;
  }
  int32_t payload_start = 0;
  if (st->stream_type == AACDEC_LATM) {
    if (*sync_state == 0) {
      int32_t r = aacdec_loas_sync(b, &st->sync_bits, st->frame_walk, sync_state, loas_frame_length);
      if (r) return r;
    } else if (*sync_state == 2) {
      int32_t r = aacdec_loas_check_config(b, &st->sync_bits, sync_state, loas_frame_length);
      if (r) return r;
    }
    // Steps the LOAS search one call at a time: state 1 becomes 2, the next call checks the config
    // there, and state 3 becomes 4. Only a call entering with 4 goes on to decode.
    if (*sync_state < 4) {
      if (*sync_state == 1) *sync_state = 2;
      else if (*sync_state == 3) *sync_state = 4;
      return 0;
    }
    st->block_start = b->avail;
    dec.frame_start = b->avail;
    st->mpeg_id = 0;
    st->crc->active = 0;
    int32_t r = aacdec_parse_latm_frame(b, st->latm, &st->block_start);
    if (r) return r;
    *loas_frame_length = aacdec_latm_frame_bytes();
    const aacdec_latm_layer& ly = st->latm->layer[0][0];
    // The profile is one less than the object type: AAC LC, type 2, becomes profile 1.
    info->profile = ly.asc.audio_object_type - 1;
    info->frame_length = ly.asc.frame_length;
    info->sample_rate = ly.asc.sampling_frequency;
    info->sfi = static_cast<int8_t>(ly.asc.sampling_frequency_index);
    payload_start = b->avail;
  }
  // A LATM payload may start at any bit, so aligning here would lose its first bits.
  if (st->stream_type != AACDEC_LATM) {
    aacdec_bits_byte_align(b, &st->block_start);
    if (st->stream_type != AACDEC_ADTS) st->crc->active = 0;
  }

  // The transport frame's extent, when its header gives one: a frame whose elements stop early
  // or run long still leaves the reader at the next frame's start.
  dec.frame_bits = 0;
  // Only a header parsed in this call may set the length. Seven bytes is the shortest ADTS header,
  // so a smaller length is treated as unknown.
  if (st->stream_type == AACDEC_ADTS && !*header_consumed && aacdec_adts.frame_length >= 7)
    dec.frame_bits = aacdec_adts.frame_length * 8;
  if (st->stream_type == AACDEC_LATM) dec.frame_bits = aacdec_latm_frame_bytes() * 8;

  int32_t result = 0;
  int n = 0;
  // Stands for no element yet, so that a leading fill element is not tied to one.
  int prev = ID_END;
  int id = ID_SCE;
  // Channel mode: 0 for one single element, 1 for a pair, 2 for two singles.
  uint8_t mode = 0;
  // A break inside the switch leaves only the switch; clearing frame_good is what ends the loop on
  // an error.
  while (st->frame_good && id != ID_END) {
    id = static_cast<int>(aacdec_bits_get(b, 3));
    if (b->avail < 0) {
      st->frame_good = 0;
      result = AACDEC_DECODE_FRAME_ERROR;
      break;
    }
    ++aacdec_count.element[id];
    aacdec_crc* crc = st->crc;
    // Negative means no region is open, so close_region can be called on every path. The lambdas
    // share this variable with the SCE and CPE cases.
    int region = -2;
    auto open_region = [&](int32_t bits) {
      if (!crc->active) return;
      region = aacdec_crc_region_begin(crc, b, bits);
      if (region < 0) st->frame_good = 0;
    };
    auto close_region = [&]() {
      if (region >= 0) aacdec_crc_region_end(crc, b, region);
    };
    switch (id) {
      case ID_SCE:
      case ID_LFE: {
        // At most two channels fit. A third single element fails here, and a pair after a single
        // fails below, since 1 + 2 exceeds 2.
        if (n + 1 > 2) {
          result = AACDEC_UNSUPPORTED_FORMAT;
          st->frame_good = 0;
          break;
        }
        if (n == 1) st->second_single = 1;
        if (id == ID_SCE) {
          // Bits are rewound by a region start only after a successful copy.
          aacdec_bits ahead;
          aacdec_bits_copy(&ahead, b);
          // The checksum region has to include the 3 id bits already read. Only the copy steps
          // back; b stays where the element decoder expects it.
          aacdec_bits_skip(&ahead, -3);
          if (crc->active) {
            region = aacdec_crc_region_begin(crc, &ahead, 192);
            if (region < 0) st->frame_good = 0;
          }
        }
        uint8_t tag = 0;
        if (st->frame_good) {
          int32_t r = aacdec_decode_sce(b, st->channel[st->second_single], info, &tag);
          if (r) {
            result = r;
            st->frame_good = 0;
          }
        }
        close_region();
        // An element whose tag the program config does not list is still parsed, to move the
        // reader, but n does not grow, so the next element reuses its channel.
        if (aacdec_pce_has_tag(pce, tag) && st->frame_good) {
          aacdec_process_single(st->channel[0], st->channel[1], st->second_single);
          ++n;
          mode = st->second_single ? 2 : 0;
        }
        break;
      }
      case ID_CPE: {
        if (n + 2 > 2) {
          result = AACDEC_UNSUPPORTED_FORMAT;
          st->frame_good = 0;
          break;
        }
        if (crc->active) {
          aacdec_bits ahead;
          aacdec_bits_copy(&ahead, b);
          aacdec_bits_skip(&ahead, -3);
          region = aacdec_crc_region_begin(crc, &ahead, 192);
          if (region < 0) st->frame_good = 0;
        }
        uint8_t tag = 0;
        if (st->frame_good) {
          int32_t r = aacdec_decode_cpe(b, st->channel[0], st->channel[1], info, crc, &tag);
          if (r) {
            result = r;
            st->frame_good = 0;
          }
        }
        close_region();
        if (aacdec_pce_has_tag(pce, tag) && st->frame_good) {
          aacdec_process_pair(st->channel[0], st->channel[1]);
          n += 2;
          mode = 1;
        }
        break;
      }
      case ID_CCE:
        result = AACDEC_UNIMPLEMENTED_CCE;
        st->frame_good = 0;
        break;
      case ID_DSE:
        open_region(0);
        aacdec_decode_dse(b, st->dse, &st->block_start);
        close_region();
        break;
      case ID_PCE: {
        open_region(0);
        // Writes the same record that the tag test reads, so it filters the elements that follow
        // it in this frame.
        if (aacdec_decode_pce(b, pce, &st->block_start) != 0) st->frame_good = 0;
        close_region();
        if (region >= 0 && crc->regions[region]->actual <= 0) st->frame_good = 0;
        break;
      }
      case ID_FIL:
        // The collector needs the preceding element's id to know what the payload extends, which
        // is why prev is updated after each pass.
        fill_element(b, st->sbr, prev);
        break;
      default:
        break;
    }
    prev = id;
  }
  if (st->frame_good && b->avail < 0) {
    // The elements ran past the input.
    st->frame_good = 0;
    result = AACDEC_DECODE_FRAME_ERROR;
  }

  if (st->stream_type == AACDEC_LATM) {
    int32_t used = payload_start - b->avail;
    // Padding left in the payload must be passed before the other data can be skipped. With 3000
    // payload bits and 2990 used, 10 are skipped; a negative rest moves nothing.
    int32_t rest = st->latm->layer[0][0].payload_bits - used;
    if (rest > 0) aacdec_bits_skip(b, rest);
    if (st->latm->other_data_present) aacdec_bits_skip(b, st->latm->other_data_len_bits);
  }
  // Runs even after an element error, and a mismatch replaces the earlier result code.
  if (st->crc->active) {
    int32_t r = aacdec_crc_check(st->crc);
    if (r) {
      result = r;
      st->frame_good = 0;
    }
  }
  if (st->frame_good) {
    // A good frame without audio elements gives 0 channels, so no filterbank runs. A bad frame
    // keeps the previous count, or takes 2 when there is none.
    info->channels = n;
  } else if (info->channels == 0) {
    info->channels = 2;
  }
  for (int c = 0; c < info->channels && c < 2; ++c) {
    aacdec_channel* ch = st->channel[c];
    // A bad frame goes through the filterbank as zeros rather than being skipped: the previous
    // frame's overlap then fades out, and the store is left at zero for the next frame. The
    // sequence is forced into 0..3 because the damaged header may have left another value.
    if (!st->frame_good) {
      std::memset(ch->spectrum(), 0, 4096);
      std::memset(ch->window_exponent(), 0, 16);
      ch->ics.window_shape = 0;
      if (ch->ics.window_sequence > 3) ch->ics.window_sequence = 0;
    }
    if (ch->ics.window_sequence == EIGHT_SHORT_SEQUENCE) {
      aacdec_filterbank_short(st->filterbank[c], ch, st->time_out + 1024 * c, 1);
    } else {
      aacdec_filterbank_long(st->filterbank[c], ch, st->time_out + 1024 * c, 1);
    }
  }
  if (dec.frame_bits > 0) {
    // A frame that claims more than the input holds ends where the input does.
    int32_t target = dec.frame_start - dec.frame_bits;
    if (target < 0) target = 0;
    // avail counts down, so the next frame starts at frame_start - frame_bits. With 8000 and 2400
    // the target is 5600: from 5630 the reader skips 30 bits, from 5590 it goes back 10.
    aacdec_bits_skip(b, b->avail - target);
    st->block_start = b->avail;
  } else {
    aacdec_bits_byte_align(b, &st->block_start);
  }
  out->profile = info->profile;
  out->frame_length = info->frame_length;
  out->sample_rate = info->sample_rate;
  out->channels = info->channels;
  // For a bad frame with more than one channel the caller's existing value stays.
  out->channel_mode = st->frame_good ? mode : (info->channels == 1 ? 0 : out->channel_mode);
  ++dec.frames;
  return result;
}
