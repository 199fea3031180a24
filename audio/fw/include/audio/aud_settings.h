// Audio sample rates, clocks and slot modes, the settings the applications read and write, and
// the silent clips the movie editors put into merged movies.
#pragma once
#include <cstdint>

// The rate table: family (0 48000-, 1 44100-, 2 32000-based), rate code and ratio (base rate /
// rate) of a rate; `known` false for a rate outside the table.
struct aud_rate_entry_t {
  uint8_t family;
  uint8_t code;
  uint8_t ratio;
  bool known;
};
aud_rate_entry_t aud_rate_lookup(uint32_t rate);

// 0, or -1 for a rate outside the table (family 0, code 0 and its ratio are taken).
int aud_clock_set_rate(uint32_t rate);
// direction 0 input (recording), 1 output (playback). 0, or -1 when the PLL did not lock.
int aud_set_sample_freq(uint32_t rate, int direction);
void aud_set_sample_freq_all(uint32_t rate);
// The rate conversion flags that the last rate settings left for the input and the output.
bool aud_in_converts();
bool aud_out_converts();
uint32_t aud_get_i2s_rate();

void aud_set_i2s_slot_mode(uint8_t mode);
void aud_pll_set_mode(uint8_t mode);

// Level meter (pre-processing bit 0x4000) and the input filter (bit 0x800, AAC profile 0).
void aud_ain_meter_on();
void aud_ain_meter_off();
void aud_ain_fir_on();
void aud_ain_fir_off();

// 1 bitstream, 0 PCM, 2 nothing received.
int aud_spdif_rx_status(uint32_t arg);
// 0 locked, 1 not after 16 reads.
int aud_wait_spdif_lock(uint32_t arg);

void aud_i2s_reg4c_set();
void aud_i2s_reg4c_clear();

// AAC encoder settings while the encode format is AAC.
void aud_set_aacenc_bitrate(uint32_t value);
void aud_set_aacenc_restart(uint8_t value);
// Frames and milliseconds of `bytes` of an encoded stream.
void aud_enc_bytes_to_time(uint32_t* frames, uint32_t* time_ms, uint8_t format, uint32_t rate,
                           uint32_t bytes);

// ---- silent clips ----
inline constexpr uint32_t AUD_SILENT_BYTES = 2048;
struct aud_silent_req_t {
  uint8_t* buf;     // written by the call: the silent-clip buffer
  uint8_t format;   // 0x20 AAC, 0x50 AC-3, 0x60 ADPCM
  uint8_t channel;  // channel index 0, 1, 2 (AAC mono, stereo; AC-3 stereo, 5.1)
  uint32_t rate;    // 48000, 44100 or 32000
};
// The clip name for a format, base rate and channel index, or nullptr.
const char* aud_silent_name(uint8_t format, uint32_t rate, uint8_t channel);
int aud_alloc_silent_bs();
// The clip's byte count (ADPCM: the silent block's), or -1.
int aud_load_silent_bs(aud_silent_req_t* req);
void aud_free_silent_bs();

// The AAC silent clips as raw frames (their ADTS header taken off), for the muxers that pad a
// track with silence: one entry per clip present in the ROM file system.
struct aud_silent_frame_t {
  uint32_t rate;
  uint32_t channels;
  const uint8_t* data;
  uint32_t size;
};
// Reads the clips (once) and returns how many entries `table` holds.
uint32_t aud_silent_aac_frames(const aud_silent_frame_t** table);
// The raw AAC frame inside one ADTS frame of `size` bytes at `clip`: its length, and in `*at` the
// length of the header before it (7 bytes, 9 with a CRC); 0 when `clip` is no such frame.
uint32_t aud_adts_payload(const uint8_t* clip, uint32_t size, uint32_t* at);
