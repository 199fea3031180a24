// The AAC encoder library interface: memory query, open, encode one frame, buffer fullness,
// reconfigure, version. The library allocates nothing: it works in the three areas its caller
// places in the handle. Results: 0 success, 1 null handle/area/buffer or core failure, 3 sample
// rate, 4 channel count, 5 bit rate, 6 mode, variant, quality or SBR configuration.
#pragma once

#include <cstdint>

#include "aac_enc/transport.h"

// Before aacenc_query_mem: ignored; after it: the three sizes in 32-bit words; before
// aacenc_open: the areas' addresses.
struct aacenc_handle_t {
  void* scratch_a;
  void* scratch_b;
  void* persistent;
};

// Memory sizes in 32-bit words.
inline constexpr uint32_t kAacencScratchAWords = 1024;
// The SBR stage's QMF matrices take all of scratch B ahead of the core, which reuses the area;
// scratch A is the core's alone in every mode.
inline constexpr uint32_t kAacencScratchAWordsSbr = 1024;
inline constexpr uint32_t kAacencScratchBWords = 3922;
inline constexpr uint32_t kAacencScratchBWordsSbr = 4096;
inline constexpr uint32_t kAacencPersistentWords = 9320;
inline constexpr uint32_t kAacencPersistentWordsSbr = 21078;

int aacenc_check_config(int sample_rate, int channels, int bitrate, int mode);
int aacenc_query_mem(aacenc_handle_t* handle, int sample_rate, int channels, int bitrate, int mode);
int aacenc_open(aacenc_handle_t* handle, int sample_rate, int channels, int bitrate, int mode,
                int variant, int analysis_flag, int quality);
// Encodes 1024 interleaved sample pairs (2048 in the SBR modes); the payload goes from out->start_bit, and out->end_bit
// becomes start_bit + 8 x payload bytes.
int aacenc_encode_frame(aacenc_handle_t* handle, const int16_t* pcm, aacenc::aacenc_out_desc_t* out,
                        int header_bits, int max_payload_bits);
int aacenc_get_fullness(aacenc_handle_t* handle);
int aacenc_reconfigure(aacenc_handle_t* handle, int sample_rate, int channels, int bitrate,
                       int mode, int variant, int analysis_flag, int quality);
// Writes 1, 2, 0 and the 12-byte build date; 1 for a null record.
int aacenc_get_version(uint8_t* record);
// The coded bandwidth of an open instance (Hz).
int aacenc_bandwidth(aacenc_handle_t* handle);
