// Transports of the AAC encoder: raw data blocks, ADIF, ADTS and LOAS/LATM, with the transport's
// own MSB-first bit writer and the AudioSpecificConfig and program_config_element writers.
// Header writers return 0, 1 for a value that does not fit its field, 2 for a syntax option that
// is not produced.
#pragma once

#include <cstdint>

namespace aacenc {

enum tp_kind : int8_t { TP_RAW = 0, TP_ADIF = 1, TP_ADTS = 2, TP_LATM = 3, TP_LOAS = 4 };

// Where one frame lies in the output buffer.
struct out_desc {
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

struct tp_state {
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
struct tp_bw {
  uint8_t* buffer;
  int32_t index;
  int32_t pending;
  uint32_t acc;
};

void bw_init(tp_bw& w, uint8_t* buffer, int capacity, int bit_offset);
void bw_put(tp_bw& w, int n, uint32_t value);
int bw_align(tp_bw& w);
void bw_flush_merge(tp_bw& w);
// Bits written so far from the buffer start.
inline int32_t bw_bits(const tp_bw& w) { return 8 * w.index + w.pending; }

// Sampling-frequency index of a rate (15 for 0) and the nominal rate of an index (-1 beyond 11).
int rate_to_sfi(uint32_t rate);
int32_t sfi_to_rate(int index);

int tp_raw_init(tp_state& tp);
int tp_adif_init(tp_state& tp, const adif_header& h);
int tp_adts_init(tp_state& tp, const adts_header& h);
int tp_loas_init(tp_state& tp, const latm_header& h);
// LATM without the sync layer: as LOAS with kind 3.
int tp_latm_init(tp_state& tp, const latm_header& h);
void latm_asc_defaults(asc_record& asc, uint32_t sample_rate, int channels);

int tp_begin(tp_state& tp, out_desc& out);
int32_t tp_header_bits(const tp_state& tp);
int32_t tp_max_bits(const tp_state& tp);
int tp_end(tp_state& tp, int32_t payload_bits, int32_t fullness, out_desc& out);

int write_asc(tp_bw& w, const asc_record& asc);
int write_pce(tp_bw& w, const pce_record& pce);
int write_mux_head(tp_state& tp, tp_bw& w, int32_t payload_bits, int32_t fullness);

}  // namespace aacenc
