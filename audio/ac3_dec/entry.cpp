// The AC-3 decoder's entry layer: options, sync search, frame gathering, the two CRC runs, six
// blocks and the interleaving, all through the one record.
#include <algorithm>
#include <cstring>

#include "audio/ac3_dec.h"
#include "audio/ac3_dec_entry.h"
#include "audio/fixed.h"

// Turns caller-supplied stream bytes into interleaved PCM, one AC-3 frame per decode call. Setup
// must come first: it clamps the options in this record and points the private state into the
// caller's work area, and decode uses both without checking most of them again. Decode copies the
// frame into that area as 16-bit words, has the core fill six channel buffers for each block, and
// interleaves them into the output before the next block overwrites them.
ac3dec_config ac3dec_cfg;

namespace {

// For each core output channel (slot L, C, R, Ls, Rs, LFE) the buffer it is written to; the
// interleave takes buffers 0, 1, ... in order. Counts other than 2 take the six-channel order,
// whose buffers are all distinct, and interleave its first buffers.
constexpr uint8_t kMap6[3][6] = {{0, 2, 3, 1, 4, 5}, {1, 2, 4, 0, 3, 5}, {2, 0, 5, 1, 4, 3}};
// With two output channels only buffers 0 and 1 are heard, so the row picks the pair: row 1 sends
// Ls and Rs there, row 2 sends C and LFE.
constexpr uint8_t kMap2[3][6] = {{0, 4, 1, 2, 3, 5}, {2, 4, 3, 0, 1, 5}, {2, 0, 3, 4, 5, 1}};

// The karaoke settings (first vocal on, its pan, second vocal on, its pan, melody on, its pan):
// everything, without the first vocal, without the second, the melody alone.
constexpr int32_t kKaraoke[4][6] = {
    {1, 0, 1, 0, 1, 0}, {0, 0, 1, 0, 1, 0}, {1, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 1, 0}};

// The frame and channel pointers refer to the caller's work memory, which must stay valid until
// setup binds another. The map holds a buffer number for each core slot.
struct EntryState {
  uint8_t sync[2];
  uint8_t map[6];
  uint16_t* frame;
  int32_t* channel[6];
  uint16_t kept;
  const ac3dec_frame_info* info;
};
EntryState es;

// A trailing odd byte is dropped. With swap off, the bytes 77 0B become the word 0x0B77; with swap
// on, 0B 77 gives the same word.
void gather(uint16_t* to, const uint8_t* from, size_t bytes, bool swap) {
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    // Every word holds the first stream byte in its upper half.
    const uint8_t a = from[i], b = from[i + 1];
    to[i / 2] = swap ? static_cast<uint16_t>(a << 8 | b) : static_cast<uint16_t>(b << 8 | a);
  }
}

// Rounds by adding half an output step before the shift; the saturating add keeps full-scale peaks
// from wrapping to negative.
void interleave(const ac3dec_config& c, int block) {
  const int n = c.out_channels;
  if (c.word_length == 0) {
    int16_t* o = static_cast<int16_t*>(c.out_ptr) + static_cast<size_t>(block) * 256 * n;
    for (int i = 0; i < 256; ++i)
      for (int ch = 0; ch < n; ++ch)
        o[i * n + ch] = static_cast<int16_t>(fx::add_sat(es.channel[ch][i], 0x8000) >> 16);
  } else {
    const int L = c.word_length;
    int32_t* o = static_cast<int32_t*>(c.out_ptr) + static_cast<size_t>(block) * 256 * n;
    for (int i = 0; i < 256; ++i)
      for (int ch = 0; ch < n; ++ch) {
        const int32_t v = fx::add_sat(es.channel[ch][i], int32_t(1) << (31 - L));
        // The sample ends up with its top bit at bit 23 and its sign extended above. For L = 20
        // the rounding term is 1 << 11, the right shift 12 and the left shift 4. The unsigned cast
        // keeps the left shift of a negative value well defined.
        o[i * n + ch] = static_cast<int32_t>(static_cast<uint32_t>(v >> (32 - L)) << (24 - L));
      }
  }
}

}  // namespace

// Without an information record the earlier values stay. Decode calls this before it checks the
// frame length, so a rejected frame can still change these fields.
void ac3_dec_read_bsi() {
  ac3dec_config& c = ac3dec_cfg;
  const ac3dec_frame_info* f = es.info;
  if (!f) return;
  c.bsid = f->ids >> 11;
  c.bsmod = (f->ids >> 8) & 7;
  c.cmixlev = (f->ids >> 6) & 3;
  c.surmixlev = (f->ids >> 4) & 3;
  c.dsurmod = (f->ids >> 2) & 3;
  c.copyrightb = (f->ids >> 1) & 1;
  c.origbs = f->ids & 1;
  c.dialnorm = f->dialnorm & 31;
  c.langcod = f->langcod & 0xFF;
  c.lfeon = (f->stream >> 3) & 1;
  c.audprodie = (f->production >> 7) & 1;
  c.mixlevel = f->production & 31;
  c.roomtyp = (f->production >> 5) & 3;
}

void ac3_dec_setup() {
  ac3dec_config& c = ac3dec_cfg;
  if (const codec_library* lib = codec_library_find("AC3_DEC")) codec_version_copy(c.version, *lib);
  ac3_dec_clear_errors();
  es.frame = nullptr;
  // With no work area the frame pointer stays null, which makes decode return before it touches
  // any buffer.
  if (c.work) {
    es.frame = reinterpret_cast<uint16_t*>(c.work + ac3dec_work::kFrame);
    for (int i = 0; i < 6; ++i)
      es.channel[i] = reinterpret_cast<int32_t*>(c.work + ac3dec_work::kChannels) + 256 * i;
    std::memset(c.work + ac3dec_work::kChannels, 0, 6 * 1024);
    ac3_dec_bind_work(c.work + ac3dec_work::kCore, kAc3DecWorkBytes);
  }
  // Row 4 is kept because it means no karaoke flags; larger values fall back to the melody-only
  // row.
  if (c.karaoke_row > 4) c.karaoke_row = 3;
  if (c.compression_mode > 3) c.compression_mode = 0;
  if (c.stereo_mode > 2) c.stereo_mode = 0;
  if (c.dual_mono_mode > 3) c.dual_mono_mode = 0;
  if (c.output_mode > 7) c.output_mode = 7;
  if (c.lfe_out > 1) c.lfe_out = 1;
  if (c.channel_order > 2) c.channel_order = 0;
  if (c.word_length > 24) c.word_length = 24;
  if (c.out_channels < 1 || c.out_channels > 6) c.out_channels = 2;
  if (c.boost < 0) c.boost = 0;
  if (c.cut < 0) c.cut = 0;
  if (c.pcm_scale < 0) c.pcm_scale = 0x7FFFFFFF;
  if (c.byte_order > 1) c.byte_order = 0;
  es.sync[0] = c.byte_order ? 0x0B : 0x77;
  es.sync[1] = c.byte_order ? 0x77 : 0x0B;
  // The order and channel count must already be clamped here, since they index the tables and
  // later the six buffers.
  std::memcpy(es.map, c.out_channels == 2 ? kMap2[c.channel_order] : kMap6[c.channel_order], 6);
}

void ac3_dec_init() {
  ac3dec_result res{};
  ac3_dec_lib_cmd(&res, AC3DEC_RESET, nullptr);
  es.kept = 0;
}

void ac3_dec_pre_decode() {}

void ac3_dec_decode() {
  ac3dec_config& c = ac3dec_cfg;
  ac3_dec_clear_errors();
  c.fatal = c.warning = 0;
  c.consumed = 0;
  c.decoded = 0;
  c.status = 0;
  if (c.in_size < 20 || !c.in_ptr) {
    c.need_more = 1;
    return;
  }
  if (!es.frame || !c.out_ptr) return;
  const uint8_t* in = c.in_ptr;
  const uint32_t size = c.in_size;
  uint32_t at = 0;
  while (at + 1 < size && !(in[at] == es.sync[0] && in[at + 1] == es.sync[1])) ++at;
  // Everything before the sync word counts as consumed. If none was found, the last byte is left
  // over, as it may be the first half of a sync word.
  c.consumed = at;
  if (size - at < 20) return;
  const bool swap = c.byte_order == 1;
  gather(es.frame, in + at, 20, swap);
  ac3dec_result res{};
  ac3dec_sync_param sp{5, es.frame, 0, 0, 0};
  ac3_dec_lib_cmd(&res, AC3DEC_SYNC_INFO, &sp);
  c.status = static_cast<uint8_t>(res.status);
  es.info = static_cast<const ac3dec_frame_info*>(res.info);
  ac3_dec_read_bsi();
  const uint32_t words = es.info ? es.info->frame_words : 0;
  // At least 10 words keeps the size of the second gather from going below zero, and the upper
  // limit keeps it inside the 3840-byte frame buffer.
  if (res.status != 0 || !es.info || words < 10 || 2 * words > ac3dec_work::kFrameBytes) {
    if (c.status == 0) c.status = 0xFF;
    // Steps past this sync word so that the next search doesn't stop at it again.
    c.consumed += 2;
    return;
  }
  // Consumed still points at the sync word, so the caller can present the frame again from there
  // with more data behind it.
  if (size - at < 2 * words) return;
  c.need_more = 0;
  gather(es.frame + 10, in + at + 20, 2 * words - 20, swap);
  const uint16_t crc1_words =
      std::min<uint16_t>(es.info->crc1_words, static_cast<uint16_t>(words - 1));
  const uint16_t config = static_cast<uint16_t>(
      (c.compression_mode & 3) << 12 | (c.stereo_mode & 3) << 10 | (c.dual_mono_mode & 3) << 8 |
      (c.lfe_out & 1) << 3 | (c.output_mode & 7));
  int32_t* outs[6];
  // Channel order is applied by permuting pointers, so the core writes each slot straight into its
  // interleave position.
  for (int i = 0; i < 6; ++i) outs[i] = es.channel[es.map[i]];
  static constexpr uint16_t six[6] = {6, 6, 6, 6, 6, 6}, zero[6] = {};
  const int32_t* karaoke = c.karaoke_row < 4 ? kKaraoke[c.karaoke_row] : nullptr;
  int16_t frame_error = 0;
  uint16_t crc1 = 0;
  for (int blk = 0; blk < 6; ++blk) {
    if (blk == 0) {
      ac3dec_crc_param cp{6, es.frame + 1, {0, 0, 0}, static_cast<int16_t>(crc1_words)};
      ac3_dec_lib_cmd(&res, AC3DEC_CRC, &cp);
      crc1 = static_cast<uint16_t>(res.status);
      if (crc1) frame_error = 1;
    } else if (blk == 2) {
      const int from = 1 + crc1_words;
      // Continues where the first run stopped, with its result as the starting register. For 768
      // words and crc1_words of 479, the first run covers words 1 to 479 and this one the 288 from
      // word 480.
      ac3dec_crc_param cp{6, es.frame + from, {0, 0, 0}, static_cast<int16_t>(words - from)};
      ac3_dec_lib_cmd(&res, AC3DEC_CRC | (uint32_t{crc1} << 16), &cp);
      if (res.status) frame_error = 1;
    }
    ac3dec_block_param bp{0x11,    es.frame, 0,           0,      0,
                          outs,    six,      zero,        config, static_cast<uint16_t>(blk),
                          c.cut,   c.boost,  c.pcm_scale, 0,      nullptr,
                          karaoke, es.kept};
    // The error flag is never cleared within a frame: a failure in the first run marks all six
    // blocks, one in the second only blocks 2 to 5.
    ac3_dec_lib_cmd(
        &res, AC3DEC_BLOCK | (static_cast<uint32_t>(static_cast<uint16_t>(frame_error)) << 16),
        &bp);
    c.fatal = ac3_dec_fatal();
    c.warning = ac3_dec_warning();
    // For these statuses the buffers are zeroed so that the block is written as silence.
    if (res.status > AC3DEC_MUTED)
      for (int i = 0; i < 6; ++i) std::fill_n(es.channel[i], 256, 0);
    interleave(c, blk);
  }
  c.consumed += 2 * words;
  static constexpr uint32_t kRates[3] = {48000, 44100, 32000};
  const unsigned fscod = es.info->stream >> 14;
  // The reserved code 3 leaves the previous rate in place.
  if (fscod < 3) c.sample_rate = kRates[fscod];
  c.decoded = 1;
  ++c.frames;
}
