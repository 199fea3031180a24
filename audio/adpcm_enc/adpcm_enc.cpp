#include "audio/adpcm_enc.h"

#include <algorithm>

#include "audio/adpcm_tables.h"

adpcmenc_config_t adpcmenc_config{.version = {"1397", "cardv/audio/adpcm_enc"}};

namespace {

struct channel_state {
  int32_t predictor;
  int32_t index;
};

// The block is a byte stream: its words are little-endian whatever the host.
inline uint8_t* put_le32(uint8_t* out, uint32_t w) {
  out[0] = uint8_t(w);
  out[1] = uint8_t(w >> 8);
  out[2] = uint8_t(w >> 16);
  out[3] = uint8_t(w >> 24);
  return out + 4;
}

// Quantises the distance to the predictor in three binary steps and tracks the predictor exactly
// as a decoder will rebuild it from the code, so the two never drift apart.
inline uint32_t encode_sample(channel_state& s, int32_t x) {
  const int32_t step = adpcm_step_size[size_t(s.index)];
  int32_t d = x - s.predictor;
  uint32_t code = 0;
  if (d < 0) {
    code = 8;
    d = -d;
  }
  int32_t vpdiff = step >> 3;
  if (d >= step) {
    code |= 4;
    d -= step;
    vpdiff += step;
  }
  if (d >= step >> 1) {
    code |= 2;
    d -= step >> 1;
    vpdiff += step >> 1;
  }
  if (d >= step >> 2) {
    code |= 1;
    vpdiff += step >> 2;
  }
  s.predictor = std::clamp(code & 8 ? s.predictor - vpdiff : s.predictor + vpdiff, -32768, 32767);
  s.index = std::clamp(s.index + adpcm_index_adjust[code], 0, ADPCM_STEP_INDEX_MAX);
  return code;
}

}  // namespace

void adpcm_enc_encode() {
  adpcmenc_config_t& c = adpcmenc_config;
  c.produced = 0;
  if (c.samples == 0) return;
  const size_t nch = c.channels == 2 ? 2 : 1;
  const int16_t* in = c.input;
  uint8_t* out = c.output;

  // The header repeats the block's first sample and the carried index, so that every block
  // decodes on its own. An index from outside the table is taken as its top.
  channel_state st[2]{};
  for (size_t ch = 0; ch < nch; ++ch) {
    st[ch] = {in[ch], std::min<int32_t>(c.index[ch], ADPCM_STEP_INDEX_MAX)};
    out = put_le32(out, uint16_t(in[ch]) | uint32_t(st[ch].index) << 16);
  }

  uint32_t word[2]{};
  unsigned shift = 0;
  for (uint32_t n = 1; n < c.samples; ++n) {
    const int16_t* pair = in + 2 * size_t(n);
    for (size_t ch = 0; ch < nch; ++ch) word[ch] |= encode_sample(st[ch], pair[ch]) << shift;
    shift += 4;
    if (shift == 32) {
      for (size_t ch = 0; ch < nch; ++ch) out = put_le32(out, word[ch]);
      word[0] = word[1] = 0;
      shift = 0;
    }
  }
  // A partly filled last word goes out with its unused nibbles 0.
  if (shift != 0)
    for (size_t ch = 0; ch < nch; ++ch) out = put_le32(out, word[ch]);

  for (size_t ch = 0; ch < nch; ++ch) {
    c.predictor[ch] = int16_t(st[ch].predictor);
    c.index[ch] = uint8_t(st[ch].index);
  }
  c.produced = uint16_t(out - c.output);
}
