// Transports of the AAC encoder: raw data blocks, ADIF, ADTS and LOAS/LATM, with the transport's
// own MSB-first bit writer and the AudioSpecificConfig and program_config_element writers.
// Header writers return 0, 1 for a value that does not fit its field, 2 for a syntax option that
// is not produced.
#pragma once

#include <cstdint>

// Sampling-frequency index of a rate (15 for 0 or less) and the nominal rate of an index (-1
// beyond 11).
int aacenc_rate_to_sfi(int rate);
int aacenc_sfi_to_rate(int index);

namespace aacenc {

enum aacenc_tp_kind : int8_t { TP_RAW = 0, TP_ADIF = 1, TP_ADTS = 2, TP_LATM = 3, TP_LOAS = 4 };

// Where one frame lies in the output buffer.
struct aacenc_out_desc_t {
  uint8_t* buffer;
  uint32_t capacity;   // 1636 after begin; not read by the library
  uint32_t start_bit;  // first bit of the frame
  uint32_t end_bit;    // one past its last bit
};

struct pce_record {
  uint8_t element_instance_tag;
  uint8_t object_type;
  uint8_t sampling_frequency_index;
  uint8_t num_front_channel_elements;
  uint8_t num_side_channel_elements;
  uint8_t num_back_channel_elements;
  uint8_t num_lfe_channel_elements;
  uint8_t num_assoc_data_elements;
  uint8_t num_valid_cc_elements;
  uint8_t mono_mixdown_present;
  uint8_t stereo_mixdown_present;
  uint8_t matrix_mixdown_idx_present;
  uint8_t comment_field_bytes;
  uint8_t front[16][2];  // is_cpe, element tag
  uint8_t side[16][2];
  uint8_t back[16][2];
  uint8_t lfe[16][2];    // only the tag byte (index 1) is used
};
static_assert(sizeof(pce_record) == 141);

struct adif_header {
  uint8_t copyright_id_present;
  uint8_t copyright_id[9];
  uint8_t original_copy;
  uint8_t home;
  uint8_t bitstream_type;
  uint32_t bitrate;
  uint8_t num_program_config_elements;
  uint32_t adif_buffer_fullness;
  pce_record pce;
};

struct adts_header {
  uint8_t id;
  uint8_t protection_absent;
  uint8_t profile;
  uint8_t sampling_frequency_index;
  uint8_t private_bit;
  uint8_t channel_configuration;
  uint8_t original_copy;
  uint8_t home;
  uint16_t header_bits;  // 56, or 72 with the CRC word
};

struct asc_record {
  uint32_t audio_object_type;
  uint8_t reserved0;
  uint8_t channel_configuration;
  uint32_t sample_rate;
  uint32_t sample_rate2;
  uint32_t frame_length;
  uint32_t reserved1;
  uint8_t depends_on_core_coder;
  uint8_t extension_flag;
  uint8_t program_config_present;
  pce_record pce;
};

struct latm_header {
  uint8_t mux_config_present;
  uint32_t repetition;  // period in ms; a frame count after init
  uint8_t crc_check_present;
  asc_record asc;
};

struct aacenc_tp_t {
  union {
    adif_header adif;
    adts_header adts;
    latm_header latm;
  } hdr;
  int16_t trial_bits;     // LATM trial header length
  int32_t countdown;      // frames until the next StreamMuxConfig
  int8_t saving;          // bits the real LATM header is shorter than the trial one
  uint32_t frames;        // completed frames since init
  int8_t kind;
  uint32_t capacity;
  uint8_t* buffer;
};

// The transport's bit writer: pending bits left-aligned in a 32-bit accumulator.
struct aacenc_bw_t {
  uint8_t* buffer;
  int32_t index;
  int32_t pending;
  uint32_t acc;
};

void aacenc_bw_init(aacenc_bw_t& w, uint8_t* buffer, int capacity, int bit_offset);
void aacenc_bw_put(aacenc_bw_t& w, int n, uint32_t value);
int aacenc_bw_align(aacenc_bw_t& w);
void aacenc_bw_flush_merge(aacenc_bw_t& w);
// Bits written so far from the buffer start.
inline int32_t bw_bits(const aacenc_bw_t& w) { return 8 * w.index + w.pending; }

int aacenc_tp_raw_init(aacenc_tp_t& tp);
int aacenc_tp_adif_init(aacenc_tp_t& tp, const adif_header& h);
int aacenc_tp_adts_init(aacenc_tp_t& tp, const adts_header& h);
int aacenc_tp_loas_init(aacenc_tp_t& tp, const latm_header& h);
// LATM without the sync layer: as LOAS with kind 3.
int aacenc_tp_latm_init(aacenc_tp_t& tp, const latm_header& h);
void aacenc_latm_asc_defaults(asc_record& asc, uint32_t sample_rate, int channels);

int aacenc_tp_begin(aacenc_tp_t& tp, aacenc_out_desc_t& out);
int32_t aacenc_tp_header_bits(const aacenc_tp_t& tp);
int32_t aacenc_tp_max_bits(const aacenc_tp_t& tp);
int aacenc_tp_end(aacenc_tp_t& tp, int32_t payload_bits, int32_t fullness, aacenc_out_desc_t& out);

int aacenc_write_asc(aacenc_bw_t& w, const asc_record& asc);
int aacenc_write_pce(aacenc_bw_t& w, const pce_record& pce);
int aacenc_write_mux_head(aacenc_tp_t& tp, aacenc_bw_t& w, int32_t payload_bits, int32_t fullness);

}  // namespace aacenc
