// AAC-LC decoder core: one or two channels from raw access units, ADIF, ADTS or LOAS/LATM into
// 1024 signed 32-bit samples per channel (16-bit PCM units x 2^15). Fixed point throughout; the
// caller supplies the work area and the input bytes; nothing is allocated, printed or awaited.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// ---- result codes ------------------------------------------------------------------------------
enum : int32_t {
  AACDEC_OK = 0,
  AACDEC_ADTS_SYNC_ERROR = 0x1000,
  AACDEC_LOAS_SYNC_ERROR = 0x1001,
  AACDEC_ADTS_SYNCWORD_ERROR = 0x1002,
  AACDEC_LOAS_SYNCWORD_ERROR = 0x1003,
  AACDEC_ADIF_SYNCWORD_ERROR = 0x1004,
  AACDEC_UNSUPPORTED_FORMAT = 0x1005,
  AACDEC_DECODE_FRAME_ERROR = 0x1006,
  AACDEC_CRC_CHECK_ERROR = 0x1007,
  AACDEC_INVALID_CODE_BOOK = 0x1008,
  AACDEC_UNSUPPORTED_WINDOW_SHAPE = 0x1009,
  AACDEC_PREDICTION_NOT_SUPPORTED = 0x100A,
  AACDEC_UNIMPLEMENTED_CCE = 0x100B,
  AACDEC_UNIMPLEMENTED_GAIN_CONTROL = 0x100C,
  AACDEC_TNS_RANGE_ERROR = 0x1012,
};
// Entry k names code 0xFFF + k; entry 0 is the success text.
extern const char aacdec_error_text[20][64];

// ---- bit reader and CRC unit --------------------------------------------------------------------
// A reader over a circular byte buffer: reads past the end wrap to the start and drive `avail`
// negative, so no read ever leaves the buffer.
struct aacdec_bits {
  const uint8_t* start;
  const uint8_t* end;    // last byte
  const uint8_t* read;   // next byte to load into the cache
  const uint8_t* write;  // unused writer side, kept for the record's shape
  uint8_t cache_bits;    // unread bits in `cache`, the oldest highest
  uint8_t write_free;
  uint16_t cache;
  uint16_t write_cache;
  uint8_t overrun;       // the cache holds more bits than the stream has left
  int32_t avail;         // bits left in the stream; may go negative
  int32_t consumed;      // bits consumed since init
};

void aacdec_bits_init(aacdec_bits* b, const uint8_t* buf, int32_t size_bits);
uint32_t aacdec_bits_get(aacdec_bits* b, int n);
void aacdec_bits_skip(aacdec_bits* b, int32_t n);
void aacdec_bits_byte_align(aacdec_bits* b, int32_t* reference);
void aacdec_bits_copy(aacdec_bits* to, const aacdec_bits* from);
void aacdec_bits_step(const aacdec_bits* b, const uint8_t** p, int32_t n);

struct aacdec_crc_region {
  uint8_t active;
  int32_t requested;  // bits protected; 0 = the whole element
  int32_t actual;     // the element's length in bits, set at end
  aacdec_bits saved;
};
struct aacdec_crc {
  uint8_t active;
  uint16_t region_count;
  uint16_t check;
  const uint16_t* table;
  aacdec_crc_region* regions[5];
};
void aacdec_crc_init(aacdec_crc* c);
int aacdec_crc_region_begin(aacdec_crc* c, const aacdec_bits* b, int32_t requested);
void aacdec_crc_region_end(aacdec_crc* c, const aacdec_bits* b, int index);
void aacdec_crc_set_check(aacdec_crc* c, uint16_t check);
int32_t aacdec_crc_check(aacdec_crc* c);
// The unit's three ways of feeding the CRC-16 (polynomial 0x8005, MSB first).
uint16_t aacdec_crc_byte(uint16_t crc, uint8_t byte);
uint16_t aacdec_crc_bit(uint16_t crc, unsigned bit);
const uint16_t* aacdec_crc_table();

// ---- stream headers and side elements -----------------------------------------------------------
struct aacdec_pce {
  int8_t channels;  // 255 (-1) after a refusal
  uint8_t reserved;
  uint8_t present;
  uint8_t element_instance_tag, object_type, sampling_frequency_index;
  uint8_t num_front, num_side, num_back, num_lfe, num_assoc_data, num_valid_cc;
  uint8_t mono_mixdown_present, mono_mixdown_element_number;
  uint8_t stereo_mixdown_present, stereo_mixdown_element_number;
  uint8_t matrix_mixdown_idx_present, matrix_mixdown_idx, pseudo_surround_enable;
  uint8_t front_is_cpe[8], front_tag[8], side_is_cpe[8], side_tag[8], back_is_cpe[8],
      back_tag[8], lfe_tag[8], assoc_data_tag[8], cc_is_ind_sw[8], cc_tag[8];
  uint8_t comment_field_bytes;
  uint8_t comment[64];
  uint8_t pad[2];
};
static_assert(sizeof(aacdec_pce) == 166);

struct aacdec_adif {
  int32_t copyright_id_present, original_copy, home, bitstream_type,
      num_program_config_elements, bitrate;
  aacdec_pce pce[16];
};
static_assert(sizeof(aacdec_adif) == 0xA78);

struct aacdec_ga_config {
  int32_t frame_length_flag, depends_on_core_coder, core_coder_delay, extension_flag,
      extension_flag3, num_of_sub_frame, layer_length, er_flags[3];
  aacdec_pce pce;
};
struct aacdec_asc {
  uint8_t audio_object_type;
  int32_t sampling_frequency_index, sampling_frequency, channel_configuration, frame_length;
  aacdec_ga_config ga;
};
struct aacdec_latm_layer {
  int32_t frame_length_type, latm_buffer_fullness, stream_index, payload_bits;
  aacdec_asc asc;
};
struct aacdec_latm {
  int32_t use_same_stream_mux, audio_mux_version, all_streams_same_time_framing,
      num_sub_frames, num_program, num_layer, use_same_config, other_data_present,
      other_data_len_bits, crc_check_present, crc_check_sum;
  aacdec_latm_layer layer[8][8];
};
static_assert(sizeof(aacdec_asc) <= 352, "the AudioSpecificConfig slot");
static_assert(sizeof(aacdec_latm) <= 0x5C2C, "the LATM slot of the work area");

struct aacdec_dse {
  uint8_t element_instance_tag;
  int32_t data_byte_align_flag;
  int32_t count;
};

struct aacdec_stream_info {
  int8_t sfi;
  int32_t sample_rate, profile, channel_config, channels, bit_rate, frame_length;
};

// ---- channel records ----------------------------------------------------------------------------
struct aacdec_ics_info {
  uint8_t present, ics_reserved_bit, window_shape, window_sequence, max_sfb,
      scale_factor_grouping, num_swb, sfi, profile, num_window_groups, window_group_length[8];
};
static_assert(sizeof(aacdec_ics_info) == 18);

enum : uint8_t { ONLY_LONG_SEQUENCE = 0, LONG_START_SEQUENCE, EIGHT_SHORT_SEQUENCE, LONG_STOP_SEQUENCE };
enum : uint8_t { ZERO_HCB = 0, ESC_HCB = 11, RESERVED_HCB = 12, NOISE_HCB = 13,
                 INTENSITY_HCB2 = 14, INTENSITY_HCB = 15 };

struct aacdec_tns_filt {
  uint8_t start_band, end_band;
  int8_t direction;
  uint8_t coef_bits, order;
  int8_t coef[31];
};
static_assert(sizeof(aacdec_tns_filt) == 36);

// The channel record lives in the caller's work area. Its arrays lie in the same area, so it
// holds them as byte offsets from the record itself (64-bit pointers would outgrow its slot).
struct aacdec_channel {
  int32_t off_window_exponent, off_band_exponent, off_scalefactor, off_codebook, off_spectrum;
  aacdec_ics_info ics;
  uint8_t tns_present;
  uint8_t n_filt[8];
  aacdec_tns_filt tns_filter[8][3];
  uint8_t pulse[11];  // present, number, start_sfb, offsets[4], amplitudes[4]
  uint8_t common_window;
  uint8_t tag;
  uint8_t global_gain;
  int32_t off_ms_mask;
  uint8_t noise_bands[16];
  int32_t noise_energy;
  uint8_t noise_started;
  int32_t off_pair_flags, off_noise_seed;

  template <class T> T* at(int32_t off) { return reinterpret_cast<T*>(reinterpret_cast<char*>(this) + off); }
  int16_t* window_exponent() { return at<int16_t>(off_window_exponent); }
  int16_t* band_exponent() { return at<int16_t>(off_band_exponent); }
  int16_t* scalefactor() { return at<int16_t>(off_scalefactor); }
  uint8_t* codebook() { return at<uint8_t>(off_codebook); }
  int32_t* spectrum() { return at<int32_t>(off_spectrum); }
  uint8_t* ms_mask() { return at<uint8_t>(off_ms_mask); }
  uint8_t* pair_flags() { return at<uint8_t>(off_pair_flags); }
  uint16_t* noise_seed() { return at<uint16_t>(off_noise_seed); }
};
static_assert(sizeof(aacdec_channel) <= 0x3C4, "the channel slots of the work area");

struct aacdec_filterbank {
  const int32_t* window[4];  // long sine, long KBD, short sine, short KBD
  int8_t prev_shape;
  int8_t prev_sequence;
  int32_t* overlap;          // 512 values in the work area
};

// ---- the instance -------------------------------------------------------------------------------
enum : uint8_t { AACDEC_RAW = 0, AACDEC_ADIF = 1, AACDEC_ADTS = 2, AACDEC_LATM = 3 };

struct aacdec_state {
  uint8_t frame_good;
  uint8_t second_single;
  uint8_t stream_type;
  int8_t mpeg_id;
  int32_t sync_bits;
  int32_t frame_walk;
  int32_t block_start;
  aacdec_bits* bits;
  int32_t* time_out;
  void* sbr;
  aacdec_adif* adif;
  aacdec_crc* crc;
  aacdec_latm* latm;
  aacdec_stream_info* info;
  aacdec_dse* dse;
  aacdec_channel* channel[2];
  aacdec_filterbank* filterbank[2];
};

// Work-area layout (byte offsets from its base).
namespace aacdec_work {
constexpr size_t kTimeOut = 0x0000;
constexpr size_t kChannelArrays = 0x3000;   // + 0x290 per channel
constexpr size_t kChannelArraysSize = 0x290;
constexpr size_t kMsMask = 0x3520;          // pair bitmap at + 0x42, noise seeds after it
constexpr size_t kLatm = 0x4000;
constexpr size_t kSpectrum = 0x9C2C;        // + 4096 per channel
constexpr size_t kOverlap = 0xE64C;         // + 2048 per channel
constexpr size_t kAdif = 0xF64C;
constexpr size_t kChannels = 0x10AC4;       // + 0x3C4 per channel
constexpr size_t kSize = 0x10AC4 + 2 * 0x3C4;
constexpr size_t kCleared = 0x10000;
}  // namespace aacdec_work

struct aacdec_outputs {
  int32_t profile = 0, frame_length = 0, sample_rate = 0, channels = 0;
  uint8_t channel_mode = 0;
};

aacdec_state* aacdec_open(uint8_t stream_type, int8_t frame_walk, aacdec_bits* bits, void* sbr,
                          void* work);
int32_t aacdec_set_sample_rate(aacdec_state* st, int32_t rate);
int32_t aacdec_decode_frame(aacdec_state* st, int32_t* header_consumed, uint8_t* sync_state,
                            int32_t* loas_frame_length, aacdec_outputs* out, int initial_good);
int aacdec_get_mpeg_id(const aacdec_state* st);
int aacdec_get_latm_object_type(const aacdec_state* st);
// The frame counter of the library (calls that reached the end of a frame since open).
uint32_t aacdec_frame_count();

// Parse counters a caller may read: how often each codebook (0..15) carried a band, and how many
// elements of each id were met, since open.
struct aacdec_counts {
  uint32_t codebook[16];
  uint32_t element[8];
  uint32_t short_windows, tns_filters, ms_bands, pulses;
};
const aacdec_counts* aacdec_parse_counts();
