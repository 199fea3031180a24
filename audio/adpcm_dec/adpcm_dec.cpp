#include "audio/adpcm_dec.h"

#include <algorithm>

#include "audio/adpcm_tables.h"

adpcmdec_config_t adpcmdec_config{.version = {"1396", "cardv/audio/adpcm_dec"}};

namespace {

struct channel_state {
  int32_t predictor;
  int32_t index;
};

// The block is a byte stream: its words are little-endian whatever the host.
inline uint32_t get_le32(const uint8_t* in) {
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

inline int16_t decode_nibble(channel_state& s, uint32_t code) {
  const int32_t step = adpcm_step_size[size_t(s.index)];
  s.index = std::clamp(s.index + adpcm_index_adjust[code], 0, ADPCM_STEP_INDEX_MAX);
  int32_t diff = step >> 3;
  if (code & 4) diff += step;
  if (code & 2) diff += step >> 1;
  if (code & 1) diff += step >> 2;
  s.predictor = std::clamp(code & 8 ? s.predictor - diff : s.predictor + diff, -32768, 32767);
  return int16_t(s.predictor);
}

}  // namespace

void adpcm_dec_decode() {
  adpcmdec_config_t& c = adpcmdec_config;
  c.consumed = 0;
  if (c.samples == 0) return;
  const bool stereo = c.channels == 2;
  const size_t nch = stereo ? 2 : 1;
  const uint8_t* in = c.input;
  int16_t* out = c.output;

  // The header's index byte can hold up to 255; a hostile block must not index past the table.
  channel_state st[2]{};
  for (size_t ch = 0; ch < nch; ++ch, in += 4) {
    const uint32_t w = get_le32(in);
    st[ch] = {int16_t(w & 0xFFFF), std::min<int32_t>((w >> 16) & 0xFF, ADPCM_STEP_INDEX_MAX)};
  }
  out[0] = int16_t(st[0].predictor);
  out[1] = int16_t(st[stereo ? 1 : 0].predictor);
  out += 2;

  // Words are loaded only when a sample needs one, so a block is read exactly to its end.
  uint32_t word[2]{};
  unsigned left = 0;
  for (uint32_t n = 1; n < c.samples; ++n, out += 2) {
    if (left == 0) {
      for (size_t ch = 0; ch < nch; ++ch, in += 4) word[ch] = get_le32(in);
      left = 8;
    }
    --left;
    out[0] = decode_nibble(st[0], word[0] & 15);
    word[0] >>= 4;
    if (stereo) {
      out[1] = decode_nibble(st[1], word[1] & 15);
      word[1] >>= 4;
    } else {
      out[1] = out[0];
    }
  }

  // Kept in registers while decoding: only this task reads the record, and only after the call.
  for (size_t ch = 0; ch < nch; ++ch) {
    c.predictor[ch] = int16_t(st[ch].predictor);
    c.index[ch] = uint8_t(st[ch].index);
  }
  c.consumed = uint16_t(in - c.input);
}
