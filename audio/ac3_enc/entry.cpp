// The AC-3 encoder's entry layer: command 17 of the core driven through the one record, with the
// 44.1 kHz account that chooses between that rate's two frame sizes.
#include "audio/ac3_enc.h"
#include "audio/ac3_enc_entry.h"

ac3enc_config ac3enc_cfg;

namespace {

constexpr uint32_t kKbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                192, 224, 256, 320, 384, 448, 512, 576, 640};
// The bit rates the encoder takes: index 4 (64 kbit/s) to 15 (448 kbit/s).
constexpr int kFirstIndex = 4, kLastIndex = 15;
constexpr uint32_t kRates[3] = {48000, 44100, 32000};
constexpr uint32_t kAccountWrap = 1000000000;

struct EntryState {
  uint32_t produced, due;  // the 44.1 kHz accounts (carried across recordings)
  int index;
  uint16_t fscod;
  uint16_t mode;
  uint16_t frmsizecod;
  uint16_t stride[6];
  uint16_t zero[6];
  const int32_t* in[6];
  ac3enc_cmd_param cmd;
  const ac3enc_frame_report* report;
  uint16_t frame_words;
  bool rate_known;
};
EntryState es;

}  // namespace

int ac3enc_bit_rate_index(uint32_t bit_rate) {
  for (int i = kFirstIndex; i <= kLastIndex; ++i)
    if (kKbps[i] * 1000 == bit_rate) return i;
  return -1;
}

uint32_t ac3enc_max_frame_bytes(uint32_t sample_rate, uint32_t bit_rate) {
  const int i = ac3enc_bit_rate_index(bit_rate);
  if (i < 0) return 0;
  const uint32_t k = kKbps[i];
  switch (sample_rate) {
    case 48000: return 4 * k;
    case 44100: return 2 * (k * 96000 / 44100 + 1);
    case 32000: return 6 * k;
    default: return 0;
  }
}

void ac3enc_reset_accounts() { es.produced = es.due = 0; }

void ac3_enc_setup() {
  ac3enc_config& c = ac3enc_cfg;
  if (const codec_library* lib = codec_library_find("AC3_ENC")) codec_version_copy(c.version, *lib);
  c.error = 0;
  if (c.work) ac3_enc_bind_work(c.work, kAc3EncEntryWorkBytes);
  else c.error = AC3ENC_NO_WORK;
  c.frames = 0;
  es.rate_known = false;
  for (uint16_t i = 0; i < 3; ++i)
    if (c.sample_rate == kRates[i]) {
      es.fscod = i;
      es.rate_known = true;
    }
  if (!es.rate_known && !c.error) c.error = AC3ENC_BAD_RATE;
  es.mode = static_cast<uint16_t>((c.drc & 1) << 11 | (c.drc2 & 1) << 10 | (c.acmod & 7));
  for (int i = 0; i < 6; ++i) {
    es.stride[i] = 2;
    es.zero[i] = 0;
  }
  ac3enc_result res{};
  ac3_enc_lib_cmd(&res, AC3ENC_RESET, nullptr, 0);
  ac3_enc_set_byte_swap(c.byte_swap != 0);
}

void ac3_enc_init() {
  ac3enc_config& c = ac3enc_cfg;
  es.index = ac3enc_bit_rate_index(c.bit_rate);
  if (es.index < 0 && !c.error) c.error = AC3ENC_BAD_BIT_RATE;
  const int index = es.index < 0 ? 14 : es.index;
  // At 44.1 kHz the longer frame catches up whenever the stream has fallen behind its bit rate.
  es.frmsizecod =
      static_cast<uint16_t>(2 * index + (es.fscod == 1 && es.produced < es.due ? 1 : 0));
  es.cmd = ac3enc_cmd_param{};
  es.cmd.kind = 10;
  es.cmd.in = es.in;
  es.cmd.stride = es.stride;
  es.cmd.spare = es.zero;
  es.cmd.mode = static_cast<uint16_t>(es.fscod << 12 | es.mode);
  es.cmd.frmsize = static_cast<uint16_t>(es.frmsizecod << 8);
  es.cmd.test_switch = 0;
}

void ac3_enc_encode() {
  ac3enc_config& c = ac3enc_cfg;
  c.frame_bits = 0;
  if (c.error || !c.in_ptr || !c.out_ptr) return;
  for (int i = 0; i < 6; ++i) es.in[i] = c.in_ptr;
  es.in[2] = c.in_ptr + 1;
  es.cmd.out = reinterpret_cast<uint16_t*>(c.out_ptr);
  ac3enc_result res{};
  ac3_enc_lib_cmd(&res, AC3ENC_ENCODE, &es.cmd, 0);
  es.report = static_cast<const ac3enc_frame_report*>(res.report);
  es.frame_words = es.report && res.status == 0 ? es.report->frame_words : 0;
  if (es.frame_words == 0) {
    // A frame the core refused: nothing is handed on, and the refusal stays for the caller.
    c.error = res.status ? int32_t{res.status} : int32_t{AC3ENC_REFUSED};
    return;
  }
  if (es.fscod == 1) {
    es.due += kKbps[es.index] * 96000;
    es.produced += uint32_t{es.frame_words} * 11025 * 4;
    if (es.due >= kAccountWrap && es.produced >= kAccountWrap) {
      es.due -= kAccountWrap;
      es.produced -= kAccountWrap;
    }
  }
  ++c.frames;
  c.frame_bits = 16u * es.frame_words;
}
