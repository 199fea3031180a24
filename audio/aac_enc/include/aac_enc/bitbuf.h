// The circular bit buffer every bit writer of the encoder library shares except the transport's:
// bits go in and come out most significant first, and the buffer wraps from its last byte to its
// first.
#pragma once

#include <cstdint>

namespace aacenc {

struct aacenc_core_bw {
  uint8_t* start;   // first byte (for the core writer: the byte holding the start bit)
  uint8_t* end;     // last byte of the buffer
  uint8_t* read;
  uint8_t* write;
  int32_t read_bit;   // 7 = most significant bit
  int32_t write_bit;
  int32_t count;      // bits written minus bits read
  int32_t size;       // capacity in bits
};

void aacenc_core_bw_init(aacenc_core_bw& bw, uint8_t* area, int capacity, int start_bit);
void aacenc_sbr_bitbuf_init(aacenc_core_bw& bw, uint8_t* area, int bytes);
void aacenc_sbr_bitbuf_reset(aacenc_core_bw& bw, uint8_t* area, int bytes);
// Writes the low n bits of value (n <= 32); returns n.
int aacenc_sbr_bits_put(aacenc_core_bw& bw, uint32_t value, int n);
// Reads n <= 24 bits; above 24 returns 0 and reads nothing.
uint32_t aacenc_sbr_bits_get(aacenc_core_bw& bw, int n);
// Copies the bytes and the state of one buffer into another of the same size.
void aacenc_sbr_bitbuf_copy(const aacenc_core_bw& from, aacenc_core_bw& to);

}  // namespace aacenc
