// H.264 encode commands the DSP boot and the operation API need: the encode stop 0x3007.
#pragma once
#include <cstddef>
#include <cstdint>

struct dsp_h264_encode_stop_cmd_t {  // 0x3007
  uint32_t cmd_code;  // with the channel in bits 24-29 and the stream in bits 30-31
  uint32_t stop_method;
};
static_assert(sizeof(dsp_h264_encode_stop_cmd_t) == 8);
static_assert(offsetof(dsp_h264_encode_stop_cmd_t, stop_method) == 4);

// The stop record: channel, stream, stop method (0xff: do not wait for the end of stream).
struct iav_encode_stop_rec {
  uint8_t channel;
  uint8_t stream;
  uint8_t stop_method;
};
static_assert(sizeof(iav_encode_stop_rec) == 3);

int dsp_h264_encode_stop_cmd(const iav_encode_stop_rec* rec);
