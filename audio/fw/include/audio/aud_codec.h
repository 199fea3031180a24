// The codec plug-in tables: the format code, the decode (7 x 8) and encode (5 x 8) tables of
// operations whose cells bind the codec libraries to the decode and encode tasks, the binding of
// the libraries' records, the per-format frame tables and the AAC encoding profiles.
#pragma once
#include <cstdint>

// Format code: bits 4-7 the codec column, bits 0-3 the variant.
inline constexpr uint8_t aud_format_column(uint8_t format) {
  return static_cast<uint8_t>(format >> 4);
}
inline constexpr uint8_t aud_format_variant(uint8_t format) {
  return static_cast<uint8_t>(format & 15);
}
inline constexpr unsigned AUD_COLUMNS = 8;
inline constexpr unsigned AUD_DEC_ROWS = 7, AUD_ENC_ROWS = 5;
enum aud_dec_row : uint8_t {
  ADEC_SETUP = 0,
  ADEC_INIT = 1,
  ADEC_DECODE = 2,
  ADEC_FLUSH = 3,
  ADEC_STOP = 4
};
enum aud_enc_row : uint8_t {
  AENC_SETUP = 0,
  AENC_INIT = 1,
  AENC_ENCODE = 2,
  AENC_FLUSH = 3,
  AENC_CLOSE = 4
};

using aud_plugin_op_t = void (*)();
extern const aud_plugin_op_t aud_dec_plugin_table[AUD_DEC_ROWS][AUD_COLUMNS];
extern const aud_plugin_op_t aud_enc_plugin_table[AUD_ENC_ROWS][AUD_COLUMNS];

// The decode task's registers that the cells read and write.
struct adec_regs_t {
  uint8_t format;
  uint8_t channels;      // of the stream (PCM: 1 mono, else stereo)
  uint8_t out_channels;  // of the decode request
  uint8_t stream_type;   // AAC transport of the request
  uint32_t stream_word;  // AAC stream word of the request
  uint32_t rate;         // the task's current rate
  uint8_t rate_set;      // the output rate has been set for `rate`
  uint8_t last_chunk;
  const uint8_t* in_ptr;  // the current chunk
  uint32_t in_left;       // its bytes not yet consumed
  int16_t* frame;         // the current PCM frame (stereo words)
  uint32_t frame_bytes;   // its size: no cell writes beyond it
  uint32_t filled;        // samples already in it
  uint32_t samples_per_frame;
  uint32_t decoded;   // frames decoded (for the messages)
  uint32_t consumed;  // result
  uint8_t produced;   // result
  uint8_t partial;    // a partial frame is pending
  uint32_t out_rate;  // result
  uint8_t codec_end;  // result
  int32_t error;      // result
};
// The encode task's registers that the cells read and write.
struct aenc_regs_t {
  uint8_t format;
  uint8_t channels;
  uint8_t format_index;  // AAC transport: 0 raw, 1 ADTS, 2 ADIF, 3 LOAS
  uint32_t rate;
  uint32_t bit_rate;      // AC-3
  uint16_t acmod;         // AC-3
  const uint8_t* in_ptr;  // the PCM frame (32-bit stereo words; AC-3: two 32-bit samples)
  uint8_t* out_ptr;       // the slot in the bitstream buffer
  uint32_t samples_per_frame;
  uint32_t bytes_out;  // result
  int32_t error;       // result: non-zero when the codec refused its set-up or the frame
};
adec_regs_t* aud_adec_regs();
aenc_regs_t* aud_aenc_regs();

// The framework's PCM records (types 0 and 7).
struct aud_pcm_rec_t {
  const uint8_t* in;
  uint8_t* out;
};

// Binding of the libraries' records to the codec types (start-up: decoder types 0-6, encoder
// types 0, 1, 2, 5, 6), and the setters that replace a decoder type's record.
void aud_register_dec_cfg(unsigned type);
void aud_register_enc_cfg(unsigned type);
void aud_set_dec_cfg(unsigned type, void* record);
void* aud_dec_cfg(unsigned type);
void* aud_enc_cfg(unsigned type);

// The frame tables. A column of 8 or more reads as column 0.
struct aud_frame_row_t {
  uint16_t samples;
  uint16_t unit;
  uint16_t duration[3];  // one codec frame in 90 kHz ticks at 48 / 44.1 / 32 kHz
};
const aud_frame_row_t& aud_dec_frame_row(uint8_t format);
const aud_frame_row_t& aud_enc_frame_row(uint8_t format);
uint32_t aud_dec_bits_unit(uint8_t format, int mode);
uint32_t aud_enc_bits_unit(uint8_t format);
// The encode unit for a rate and bit rate: AC-3 takes its largest frame there (0: refused).
uint32_t aud_enc_bits_unit_rate(uint8_t format, uint32_t rate, uint32_t bit_rate);
uint32_t aud_get_enc_frame_samples(uint8_t format);
// One codec frame's duration for a rate family and ratio.
uint32_t aud_dec_frame_duration(uint8_t format, uint8_t family, uint8_t ratio);

// -1 for formats the registry must refuse (G.711, column 4, PCM big-endian, any column of 8 or
// more), else 0.
int aud_format_unsupported(uint8_t format);
// 1 when a stream of the format can be decoded (encoded), 0 otherwise with the refusal printed.
int aud_dec_format_supported(uint8_t format);
int aud_enc_format_supported(uint8_t format);

// The largest ADPCM block that fits the unit, in samples per channel.
uint32_t aud_adpcm_max_samples(uint8_t channels);
// Bytes of one ADPCM block.
uint32_t aud_adpcm_block_bytes(uint32_t samples, uint8_t channels);

// The AAC encoding profiles (variant of an AAC format code).
struct aud_aac_profile_t {
  uint32_t mode;
  uint32_t bit_rate;
  uint32_t quality;
  uint32_t samples;
};
inline constexpr unsigned AUD_AAC_PROFILES = 3;
aud_aac_profile_t* aud_aac_profile(unsigned n);
// Profile 0 for a low rate (12000 Hz or less: 64000 bit/s, quality 2; kept for later starts).
void aud_aac_profile_low_rate(uint32_t rate);
// Profile 0 with the input filter on (32000 bit/s, quality 2) or off (128000 bit/s, quality 1).
void aud_aac_profile_fir(bool on);
// The encode frame length of a format (AAC: the profile's samples).
uint32_t aud_enc_frame_length(uint8_t format);
