// The codec plug-in tables: each cell copies the task's registers into its library's record,
// calls the library's entry layer and copies the results back.
#include <algorithm>
#include <cstring>

#include "audio/aac_dec_entry.h"
#include "audio/aac_enc_entry.h"
#include "audio/ac3_dec_entry.h"
#include "audio/ac3_enc.h"
#include "audio/ac3_enc_entry.h"
#include "audio/adpcm_dec.h"
#include "audio/adpcm_enc.h"
#include "audio/aud_codec.h"
#include "audio/aud_fw.h"
#include "audio/mpeg_dec.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

// Puts eight codec columns behind one calling convention: the decode and encode tasks fill the
// register blocks returned by aud_adec_regs and aud_aenc_regs, then call a table cell, which takes
// no arguments and finds what it needs in the shared pl. Setup has to come before init, and init
// before the per-frame cell, which reports its results in the same registers. Decoders that append
// to a partly filled frame go through out_at and unstage. The remaining calls answer questions on
// block sizes, frame lengths, durations and supported formats from the column tables and the AAC
// profiles.
struct G711Rec {
  uint8_t law;
  uint8_t channels;
  uint32_t samples;
  uint32_t count;
  const uint8_t* in;
  int16_t* out;
};

// The largest output of one decode call in bytes: an AC-3 frame of six 32-bit channels.
constexpr uint32_t kStageBytes = 1536 * 6 * 4;

// One instance serves all cells, so there is a single decode and a single encode at a time. Each
// side has its own registers and records, but profiles is common to whoever looks one up.
struct PluginState {
  adec_regs_t dec;
  aenc_regs_t enc;
  aud_pcm_rec_t pcm_dec, pcm_enc;
  G711Rec g711_dec, g711_enc;
  void* dec_cfg[AUD_COLUMNS];
  void* enc_cfg[AUD_COLUMNS];
  aud_aac_profile_t profiles[AUD_AAC_PROFILES];
  bool profiles_set;
  // A call whose whole output might not fit the rest of the frame decodes here first.
  alignas(8) uint8_t stage[kStageBytes];
};
PluginState pl;
FW_BSS(pl);

// Starting values only: aud_aac_profile copies them into pl.profiles on first use, because
// aud_aac_profile_low_rate and aud_aac_profile_fir change entry 0 at run time.
constexpr aud_aac_profile_t kProfiles[AUD_AAC_PROFILES] = {
    {0, 128000, 1, 1024}, {1, 64000, 1, 2048}, {3, 40000, 2, 2048}};

constexpr aud_frame_row_t kDecFrames[AUD_COLUMNS] = {
    {1024, 4096, {1920, 2090, 2880}}, {1536, 3072, {3840, 4180, 5760}},
    {2048, 2048, {1920, 2090, 2880}}, {1152, 2048, {2160, 2351, 3240}},
    {2048, 1024, {3840, 4180, 5760}}, {1536, 2560, {2880, 3135, 4320}},
    {2041, 2048, {3827, 4165, 5740}}, {240, 960, {450, 490, 675}}};
constexpr aud_frame_row_t kEncFrames[AUD_COLUMNS] = {
    {1024, 4096, {}}, {1536, 3072, {}}, {1024, 1536, {}}, {1152, 2048, {}},
    {2048, 2048, {}}, {1536, 1536, {}}, {2041, 2048, {}}, {240, 960, {}}};

constexpr uint8_t kAacDecColumn = 2;

uint8_t* work_area() {
  const aud_ctx_t* c = aud_ctx();
  // Null leaves the library's own work pointer as it was, since the setup cells assign it only for
  // a nonnull result.
  return c->codec_work_on ? c->codec_work : nullptr;
}

// Where a call that writes up to `bytes` at byte `offset` of the frame puts its output.
uint8_t* out_at(uint32_t offset, uint32_t bytes) {
  adec_regs_t& r = pl.dec;
  // The test uses the most a call might write, so near the end of the frame even a short result is
  // staged. The caller must hand the returned pointer to unstage afterwards, or that output never
  // reaches the frame.
  if (offset + bytes <= r.frame_bytes) return reinterpret_cast<uint8_t*>(r.frame) + offset;
  return pl.stage;
}
// Moves what a staged call wrote into the frame, as far as the frame holds it.
void unstage(const uint8_t* out, uint32_t offset, uint32_t bytes) {
  adec_regs_t& r = pl.dec;
  // A pointer other than the stage means the call wrote into the frame directly. Otherwise the
  // tail is cut: with frame_bytes 8192, offset 4608 and 4608 bytes staged, 3584 are copied.
  if (out != pl.stage || offset >= r.frame_bytes) return;
  std::memcpy(reinterpret_cast<uint8_t*>(r.frame) + offset, pl.stage,
              std::min(bytes, r.frame_bytes - offset));
}

void nop() {}

// ---- decode cells ----

void pcm_copy(bool swap) {
  adec_regs_t& r = pl.dec;
  const uint32_t n = std::min(r.samples_per_frame, r.frame_bytes / 4);
  pl.pcm_dec = {r.in_ptr, reinterpret_cast<uint8_t*>(r.frame)};
  uint8_t* o = pl.pcm_dec.out;
  const uint8_t* in = pl.pcm_dec.in;
  // Byte-swapped input is read as two-channel whatever channels says; only native order has a mono
  // path.
  const bool mono = r.channels == 1 && !swap;
  // Whole sample frames only: mono with n 1024 and in_left 1500 takes 750 frames, and the other
  // 274 become silence. A null input takes none.
  const uint32_t take = in ? std::min(n, r.in_left / (mono ? 2 : 4)) : 0;
  for (uint32_t i = 0; i < take; ++i) {
    if (mono) {
      o[4 * i] = o[4 * i + 2] = in[2 * i];
      o[4 * i + 1] = o[4 * i + 3] = in[2 * i + 1];
    } else if (swap) {
      o[4 * i] = in[4 * i + 1];
      o[4 * i + 1] = in[4 * i];
      o[4 * i + 2] = in[4 * i + 3];
      o[4 * i + 3] = in[4 * i + 2];
    } else {
      std::memcpy(o + 4 * i, in + 4 * i, 4);
    }
  }
  if (o) std::memset(o + 4 * take, 0, 4 * (n - take));
  if (take == 0) {
    printk("pcmdec inter_buf empty");
    // With no input the frame is still filled with silence and filled still becomes n; produced 0
    // is what tells the caller that nothing was decoded.
    r.consumed = 0;
    r.produced = 0;
  } else {
    r.consumed = take * (mono ? 2 : 4);
    r.produced = 1;
  }
  if (o) clean_d_cache_region(o, n * 4);
  r.error = 0;
  r.filled = n;
}
void pcm_dec() { pcm_copy(false); }
void pcm_be_dec() { pcm_copy(true); }

void g711_setup(G711Rec& g, const char* wrong, uint8_t format, uint8_t channels, uint32_t samples) {
  g.law = aud_format_variant(format);
  if (g.law > 1) {
    printk("%s", wrong);
    g.law = 0;
  }
  g.channels = channels;
  g.samples = samples;
  g.count = 0;
}
void g711_dec_setup() {
  g711_setup(pl.g711_dec, "ADEC: Wrong G.711 Type setting !!", pl.dec.format, pl.dec.channels,
             pl.dec.samples_per_frame);
  pl.dec.consumed = 0;
}
void g711_dec_clear() { pl.g711_dec.count = 0; }
void g711_dec_pointers() {
  pl.g711_dec.in = pl.dec.in_ptr;
  pl.g711_dec.out = pl.dec.frame;
}

void aac_setup() {
  adec_regs_t& r = pl.dec;
  aacdec_config& c = aacdec_cfg;
  if (uint8_t* w = work_area()) c.work = w;
  aac_dec_setup();
  // Written after aac_dec_setup, so they stand over whatever that call puts in these fields.
  c.transport = r.stream_type;
  c.raw_rate = r.rate;
  c.stream_word = r.stream_word;
  c.out_channels = r.out_channels;
}
void aac_init() { aac_dec_init(); }
void aac_decode() {
  adec_regs_t& r = pl.dec;
  aacdec_config& c = aacdec_cfg;
  // filled counts stereo 16-bit frames of four bytes, so this is where the previous call's output
  // ended.
  const uint32_t offset = r.filled * 4;
  uint8_t* out = out_at(offset, kAacDecMaxOutput * 4);
  c.out_ptr = reinterpret_cast<int16_t*>(out);
  c.in_ptr = r.in_ptr;
  c.in_size = r.in_left;
  c.in_len = std::min<uint32_t>(r.in_left, 0x800);
  aac_dec_prepare();
  aac_dec_decode();
  if (c.error) {
    // The texts cover codes 0xFFF to 0x1012, entries 0 to 19; other codes print an empty text. An
    // error doesn't end the cell: the results below are taken over all the same.
    const int32_t k = c.error - 0xFFF;
    printk("AAC DEC Error [%d:%s]", static_cast<int>(r.decoded),
           k >= 0 && k < 20 ? aacdec_error_text[k] : "");
    r.error = c.error;
  } else {
    r.error = 0;
  }
  r.out_rate = c.sample_rate;
  r.produced = c.out_ready;
  if (r.produced) {
    unstage(out, offset, c.frame_len * 4);
    // A call without SBR adds half a unit: with 2048 samples per frame filled goes from 0 to 1024
    // to 2048, whereas a set sbr_flag fills it in one call.
    r.filled = std::min(r.filled + (c.sbr_flag ? r.samples_per_frame : r.samples_per_frame / 2),
                        r.samples_per_frame);
  }
  // Clamped so that consumed can't exceed the input on offer.
  r.consumed = std::min(c.consumed, r.in_left);
}

void mpeg_setup() { mpeg_dec_setup(); }
void mpeg_init() { mpeg_dec_init(); }
void mpeg_decode() {
  adec_regs_t& r = pl.dec;
  mpegdec_config& c = mpegdec_cfg;
  const uint32_t offset = r.filled * 4;
  uint8_t* out = out_at(offset, 1152 * 4);
  c.out_ptr = reinterpret_cast<int16_t*>(out);
  c.in_ptr = r.in_ptr;
  c.in_bytes = r.in_left;
  c.last_chunk = r.last_chunk;
  c.consumed = 0;
  mpeg_dec_decode();
  // The stream's own rate wins. Comparing first leaves rate_set alone while the rate stays the
  // same.
  if (c.sample_rate != r.rate) {
    r.rate_set = 0;
    r.rate = c.sample_rate;
  }
  r.produced = c.out_bytes != 0;
  if (r.produced) {
    unstage(out, offset, c.out_bytes);
    r.filled = std::min(r.filled + c.out_bytes / 4, r.samples_per_frame);
    // partial stays set until enough calls have filled the frame: 2304 bytes are 576 frames, so a
    // unit of 1152 needs two.
    r.partial = r.filled < r.samples_per_frame;
  }
  r.consumed = std::min(c.consumed, r.in_left);
  r.codec_end = r.last_chunk && c.result == 1;
  r.error = 0;
}

void ac3_setup() {
  if (uint8_t* w = work_area()) ac3dec_cfg.work = w;
  ac3_dec_setup();
}
void ac3_init() { ac3_dec_init(); }
void ac3_decode() {
  adec_regs_t& r = pl.dec;
  ac3dec_config& c = ac3dec_cfg;
  const uint32_t offset = r.partial ? (r.samples_per_frame / 2) * 4 : 0;
  // Stereo 16-bit output comes to 6144 bytes; six channels of 32 bits come to 36864, exactly the
  // size of the stage.
  const uint32_t bytes = 1536u * c.out_channels * (c.word_length ? 4 : 2);
  uint8_t* out = out_at(offset, bytes);
  c.out_ptr = out;
  c.in_ptr = r.in_ptr;
  // in_size is given 16 bits; without the clamp a rest of 65536 bytes would become 0.
  c.in_size = static_cast<uint16_t>(std::min<uint32_t>(r.in_left, 0xFFFF));
  ac3_dec_pre_decode();
  ac3_dec_decode();
  r.out_rate = c.sample_rate;
  r.produced = c.decoded;
  if (r.produced) {
    unstage(out, offset, bytes);
    r.filled = r.samples_per_frame;
  }
  r.consumed = std::min(c.consumed, r.in_left);
  if (c.status) printk("AC3DEC err_msg = %d", c.status);
  if (c.fatal) printk("AC3DEC fatal error: 0x%x", c.fatal);
  if (c.warning && c.print_warnings == 1) printk("AC3DEC warning: 0x%x", c.warning);
  r.error = 0;
}

void adpcm_dec_setup() {
  adec_regs_t& r = pl.dec;
  adpcmdec_config_t& c = adpcmdec_config;
  const uint8_t ch = r.channels == 2 ? 2 : 1;
  // A block larger than the unit could never arrive whole: such a stream decodes nothing.
  const bool fits = r.samples_per_frame > 0 && r.samples_per_frame <= aud_adpcm_max_samples(ch);
  c.samples = fits ? r.samples_per_frame : 0;
  c.channels = ch;
  r.error = fits ? 0 : -1;
  r.consumed = 0;
}
void adpcm_dec_clear() { pl.dec.consumed = 0; }
void adpcm_decode() {
  adec_regs_t& r = pl.dec;
  adpcmdec_config_t& c = adpcmdec_config;
  const uint32_t block = aud_adpcm_block_bytes(c.samples, c.channels);
  // All of it is checked before the library runs: a valid unit, a whole block of input, and four
  // bytes of output room per sample, for mono too.
  if (c.samples == 0 || !r.in_ptr || r.in_left < block || c.samples * 4 > r.frame_bytes) {
    // Only whole blocks are decoded; a short rest is dropped.
    r.consumed = r.in_left;
    r.produced = 0;
    r.error = -1;
    return;
  }
  c.input = r.in_ptr;
  c.output = r.frame;
  adpcm_dec_decode();
  r.consumed = c.consumed;
  r.produced = 1;
  r.filled = r.samples_per_frame;
  r.error = 0;
}

// ---- encode cells ----

void pcm_pack() {
  aenc_regs_t& r = pl.enc;
  pl.pcm_enc = {r.in_ptr, r.out_ptr};
  const uint32_t n = r.samples_per_frame;
  if (r.channels == 2) {
    std::memcpy(r.out_ptr, r.in_ptr, n * 4);
  } else {
    // Input is two-channel words even for mono, so the left sample is picked out of each four
    // bytes; 1024 samples read 4096 bytes and write 2048.
    for (uint32_t i = 0; i < n; ++i) std::memcpy(r.out_ptr + 2 * i, r.in_ptr + 4 * i, 2);
  }
  r.in_ptr += n * 4;
  r.bytes_out = n * r.channels * 2;
  r.error = 0;
}
void pcm_swap_pack() {
  aenc_regs_t& r = pl.enc;
  pl.pcm_enc = {r.in_ptr, r.out_ptr};
  const uint32_t n = r.samples_per_frame;
  const uint8_t* in = r.in_ptr;
  uint8_t* o = r.out_ptr;
  for (uint32_t i = 0; i < n; ++i) {
    o[4 * i] = in[4 * i + 1];
    o[4 * i + 1] = in[4 * i];
    // Unlike pcm_pack this output keeps both channels for mono, with the right one zero, so
    // bytes_out is four per sample.
    o[4 * i + 2] = r.channels == 2 ? in[4 * i + 3] : 0;
    o[4 * i + 3] = r.channels == 2 ? in[4 * i + 2] : 0;
  }
  r.in_ptr += n * 4;
  r.bytes_out = n * 4;
  r.error = 0;
}

void g711_enc_setup() {
  g711_setup(pl.g711_enc, "AENC: Wrong G.711 Type setting !!", pl.enc.format, pl.enc.channels,
             pl.enc.samples_per_frame);
  pl.enc.bytes_out = 0;
}
void g711_enc_clear() { pl.g711_enc.count = 0; }

// The results of an encoder's frame call: no bytes is a refusal, never a frame.
void encoded(aenc_regs_t& r, uint32_t frame_bits, int32_t error) {
  // Bits round up to whole bytes: 3001 bits make 376.
  r.bytes_out = (frame_bits + 7) / 8;
  // A library error is dropped when bytes were made; without bytes and without a library error it
  // becomes -1.
  r.error = r.bytes_out ? 0 : (error ? error : -1);
  if (r.bytes_out) flush_d_cache_region(r.out_ptr, r.bytes_out);
  // Input moves on even after a refusal, so the block isn't offered again through this pointer.
  r.in_ptr += r.samples_per_frame * 4;
}

void aac_enc_cell_setup() {
  aenc_regs_t& r = pl.enc;
  aacenc_config& c = aacenc_cfg;
  static constexpr char kTransports[4] = {'r', 't', 'a', 'l'};
  c.sample_rate = c.core_rate = r.rate;
  c.channels = c.core_channels = r.channels;
  c.analysis = 1;
  c.transport = kTransports[r.format_index & 3];
  c.frame_bits = 1;
  // Must run before the profile is read, since it edits entry 0 in place: at 12000 Hz or below
  // that entry drops to 64000 bit/s. The change lasts until aud_aac_profile_fir writes the entry
  // again.
  aud_aac_profile_low_rate(r.rate);
  const aud_aac_profile_t& p = *aud_aac_profile(aud_format_variant(r.format));
  c.mode = p.mode;
  c.bit_rate = r.channels == 1 ? p.bit_rate / 2 : p.bit_rate;
  c.quality = p.quality;
  if (uint8_t* w = work_area()) c.work = w;
  aac_enc_setup();
  r.error = c.error;
}
void aac_enc_cell_init() {
  aac_enc_init();
  pl.enc.error = aacenc_cfg.error;
}
void aac_enc_cell_encode() {
  aenc_regs_t& r = pl.enc;
  aacenc_config& c = aacenc_cfg;
  c.out_ptr = r.out_ptr;
  c.in_ptr = reinterpret_cast<const int16_t*>(r.in_ptr);
  aac_enc_encode();
  encoded(r, c.frame_bits, c.error);
}

void ac3_enc_cell_setup() {
  aenc_regs_t& r = pl.enc;
  ac3enc_config& c = ac3enc_cfg;
  if (uint8_t* w = work_area()) c.work = w;
  c.sample_rate = r.rate;
  c.bit_rate = r.bit_rate;
  c.acmod = r.acmod;
  ac3_enc_setup();
  // The encoder codes 1+1, mono and stereo only.
  r.error = c.error ? c.error : (c.acmod > 2 ? int32_t{AC3ENC_BAD_ACMOD} : 0);
}
void ac3_enc_cell_init() {
  ac3_enc_init();
  // An error found at setup, such as an acmod above 2, must outlive the init call.
  if (!pl.enc.error) pl.enc.error = ac3enc_cfg.error;
}
void ac3_enc_cell_encode() {
  aenc_regs_t& r = pl.enc;
  ac3enc_config& c = ac3enc_cfg;
  c.in_ptr = reinterpret_cast<const int32_t*>(r.in_ptr);
  c.out_ptr = r.out_ptr;
  ac3_enc_encode();
  encoded(r, c.frame_bits, c.error);
}

void adpcm_enc_setup() {
  aenc_regs_t& r = pl.enc;
  adpcmenc_config_t& c = adpcmenc_config;
  const uint8_t ch = r.channels == 2 ? 2 : 1;
  const bool fits = r.samples_per_frame > 0 && r.samples_per_frame <= aud_adpcm_max_samples(ch);
  c.samples = fits ? r.samples_per_frame : 0;
  c.produced = 0;
  c.predictor[0] = c.predictor[1] = 0;
  c.index[0] = c.index[1] = 0;
  c.channels = ch;
  r.bytes_out = 0;
  r.error = fits ? 0 : -1;
}
void adpcm_enc_clear() { pl.enc.bytes_out = 0; }
void adpcm_encode() {
  aenc_regs_t& r = pl.enc;
  adpcmenc_config_t& c = adpcmenc_config;
  c.input = reinterpret_cast<const int16_t*>(r.in_ptr);
  c.output = r.out_ptr;
  adpcm_enc_encode();
  r.bytes_out = c.produced;
  r.in_ptr += r.samples_per_frame * 4;
}

const aud_frame_row_t& row_of(const aud_frame_row_t* t, uint8_t format) {
  const uint8_t col = aud_format_column(format);
  // Unknown columns read row 0, so callers get a size or length even for an unsupported format.
  return t[col < AUD_COLUMNS ? col : 0];
}

}  // namespace

// Rows are operations and columns codecs. The first three rows set up, initialise and decode; nop
// fills the unused cells so that a caller can invoke them without a null test.
constexpr aud_plugin_op_t aud_dec_plugin_table[AUD_DEC_ROWS][AUD_COLUMNS] = {
    {nop, g711_dec_setup, aac_setup, mpeg_setup, nop, ac3_setup, adpcm_dec_setup, nop},
    {nop, g711_dec_clear, aac_init, mpeg_init, nop, ac3_init, adpcm_dec_clear, nop},
    {pcm_dec, g711_dec_pointers, aac_decode, mpeg_decode, nop, ac3_decode, adpcm_decode,
     pcm_be_dec},
    {nop, g711_dec_clear, nop, nop, nop, nop, adpcm_dec_clear, nop},
    {nop, nop, nop, nop, nop, nop, nop, nop},
    {nop, nop, nop, nop, nop, nop, nop, nop},
    {nop, nop, nop, nop, nop, nop, nop, nop},
};
constexpr aud_plugin_op_t aud_enc_plugin_table[AUD_ENC_ROWS][AUD_COLUMNS] = {
    {nop, g711_enc_setup, aac_enc_cell_setup, nop, nop, ac3_enc_cell_setup, adpcm_enc_setup, nop},
    {nop, g711_enc_clear, aac_enc_cell_init, nop, nop, ac3_enc_cell_init, adpcm_enc_clear, nop},
    {pcm_pack, nop, aac_enc_cell_encode, nop, nop, ac3_enc_cell_encode, adpcm_encode,
     pcm_swap_pack},
    {nop, g711_enc_clear, nop, nop, nop, nop, adpcm_enc_clear, nop},
    {nop, nop, nop, nop, nop, nop, nop, nop},
};

adec_regs_t* aud_adec_regs() { return &pl.dec; }
aenc_regs_t* aud_aenc_regs() { return &pl.enc; }

void aud_register_dec_cfg(unsigned type) {
  if (type >= AUD_COLUMNS) {
    printk("Unsupport Audio Decoder Type");
    return;
  }
  void* const records[AUD_COLUMNS] = {&pl.pcm_dec, nullptr,     &aacdec_cfg,      &mpegdec_cfg,
                                      nullptr,     &ac3dec_cfg, &adpcmdec_config, nullptr};
  pl.dec_cfg[type] = records[type];
}

void aud_register_enc_cfg(unsigned type) {
  if (type >= AUD_COLUMNS || type == 3 || type == 4) {
    printk("Unsupport Audio Encoder Type");
    return;
  }
  void* const records[AUD_COLUMNS] = {&pl.pcm_enc, nullptr,     &aacenc_cfg,      nullptr,
                                      nullptr,     &ac3enc_cfg, &adpcmenc_config, nullptr};
  pl.enc_cfg[type] = records[type];
}

void aud_set_dec_cfg(unsigned type, void* record) {
  if (type < AUD_COLUMNS) pl.dec_cfg[type] = record;
}
void* aud_dec_cfg(unsigned type) { return type < AUD_COLUMNS ? pl.dec_cfg[type] : nullptr; }
void* aud_enc_cfg(unsigned type) { return type < AUD_COLUMNS ? pl.enc_cfg[type] : nullptr; }

const aud_frame_row_t& aud_dec_frame_row(uint8_t format) { return row_of(kDecFrames, format); }
const aud_frame_row_t& aud_enc_frame_row(uint8_t format) { return row_of(kEncFrames, format); }

uint32_t aud_dec_bits_unit(uint8_t format, int mode) {
  return mode == 1 ? 4096 : aud_dec_frame_row(format).unit;
}

uint32_t aud_enc_bits_unit_rate(uint8_t format, uint32_t rate, uint32_t bit_rate) {
  if (aud_format_column(format) == CODEC_AC3) return ac3enc_max_frame_bytes(rate, bit_rate);
  return aud_enc_frame_row(format).unit;
}

uint32_t aud_enc_bits_unit(uint8_t format) {
  if (aud_format_column(format) == CODEC_AC3) {
    // The largest frame of the encoder's configured rate and bit rate, when they are valid.
    const uint32_t n = ac3enc_max_frame_bytes(pl.enc.rate, pl.enc.bit_rate);
    if (n) return n;
  }
  return aud_enc_frame_row(format).unit;
}

uint32_t aud_get_enc_frame_samples(uint8_t format) { return aud_enc_frame_row(format).samples; }

uint32_t aud_dec_frame_duration(uint8_t format, uint8_t family, uint8_t ratio) {
  // Format column 0 with family 1 and ratio 2 gives 2090 * 2 = 4180; families above 2 count as 0.
  return uint32_t{aud_dec_frame_row(format).duration[family < 3 ? family : 0]} * ratio;
}

int aud_format_unsupported(uint8_t format) {
  if (aud_format_column(format) >= AUD_COLUMNS) return -1;
  // The sense is reversed against aud_dec_format_supported: 0 means supported here and -1 not.
  return format == 0x10 || format == 0x11 || format == 0x40 || format == 0x70 ? -1 : 0;
}

int aud_dec_format_supported(uint8_t format) {
  const uint8_t col = aud_format_column(format);
  if (col >= AUD_COLUMNS || col == CODEC_G711 || col == 4) {
    printk("Unsupport Audio Decoder Type");
    return 0;
  }
  return 1;
}

int aud_enc_format_supported(uint8_t format) {
  const uint8_t col = aud_format_column(format);
  if (col >= AUD_COLUMNS || col == CODEC_G711 || col == 3 || col == 4) {
    printk("Unsupport Audio Encoder Type");
    return 0;
  }
  // aud_aac_profile would quietly use entry 0 for such a variant, so it is turned away here.
  if (col == CODEC_AAC && aud_format_variant(format) >= AUD_AAC_PROFILES) {
    printk("Unsupport Audio Encoder Type");
    return 0;
  }
  return 1;
}

uint32_t aud_adpcm_block_bytes(uint32_t samples, uint8_t channels) {
  if (samples == 0) return 0;
  const uint32_t ch = channels == 2 ? 2 : 1;
  // One header word per channel accounts for the first sample and the others go eight to a word,
  // rounded up: 2041 stereo samples take 8 * (1 + 255) = 2048 bytes, and 2042 take 2056.
  return 4 * ch * (1 + (samples - 1 + 7) / 8);
}

uint32_t aud_adpcm_max_samples(uint8_t channels) {
  // Blocks hold a header word and words of eight samples per channel.
  const uint32_t ch = channels == 2 ? 2 : 1;
  const uint32_t unit = kDecFrames[CODEC_ADPCM].unit;
  // The inverse of aud_adpcm_block_bytes: 2048 / 8 leaves 256 words per stereo channel, less the
  // header 255, times eight plus one is 2041. Mono gives 4089.
  return (unit / (4 * ch) - 1) * 8 + 1;
}

aud_aac_profile_t* aud_aac_profile(unsigned n) {
  if (!pl.profiles_set) {
    std::memcpy(pl.profiles, kProfiles, sizeof kProfiles);
    pl.profiles_set = true;
  }
  return &pl.profiles[n < AUD_AAC_PROFILES ? n : 0];
}

void aud_aac_profile_low_rate(uint32_t rate) {
  if (rate > 12000) return;
  aud_aac_profile_t& p = *aud_aac_profile(0);
  p.bit_rate = 64000;
  p.quality = 2;
}

void aud_aac_profile_fir(bool on) {
  aud_aac_profile_t& p = *aud_aac_profile(0);
  // Off puts back the starting values of entry 0, which also undoes aud_aac_profile_low_rate.
  p.bit_rate = on ? 32000 : 128000;
  p.quality = on ? 2 : 1;
}

uint32_t aud_enc_frame_length(uint8_t format) {
  const uint8_t col = aud_format_column(format);
  // AAC length depends on the profile: 1024 for variant 0 and 2048 for variants 1 and 2, where the
  // table has only 1024.
  if (col == CODEC_AAC) return aud_aac_profile(aud_format_variant(format))->samples;
  return aud_get_enc_frame_samples(format);
}

void aud_bind_codec_records() {
  for (unsigned t = 0; t <= 6; ++t) aud_register_dec_cfg(t);
  for (unsigned t : {0u, 1u, 2u, 5u, 6u}) aud_register_enc_cfg(t);
}
