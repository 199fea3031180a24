// The recording side: the input task ("audio_input_process_task") turns each finished block of
// the 16-buffer capture ring into a PCM block, with its fade, level, channel selection, rate
// decimation and drift correction; the encode task ("audio_encode_task") codes the oldest block
// straight into the next slot of the DSP layer's audio encode buffer object and commits the
// slot's descriptor for the muxers; the control calls start and stop both; the recorder hears of
// the frames through its notice queue.
//
// The PCM ring between the two tasks holds two-channel words whatever the encoder codes: the
// input always writes stereo words (left in the low half) and the mono encoders take the left
// half, so every slot is sized for two channels.
#include "audio/aud_play.h"
#include "audio/aud_rec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "arch/dram.h"
#include "audio/ac3_enc_entry.h"
#include "audio/aud_codec.h"
#include "audio/aud_fw.h"
#include "audio/aud_settings.h"
#include "audio/preprocess.h"
#include "dsp/iav_api.h"
#include "dsp/iav_msg.h"
#include "dsp/iavobj.h"
#include "mqueue.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

// Drives recording with two tasks and a message protocol: a code and the current state select the
// next state in a table, and the pair of states selects a handler. For each finished capture
// buffer the input handlers fade, process and convert it, then send 0x3202 to count the block and
// 0x3200 to have one coded; the encoder answers 0x2300 when the PCM slot may be reused. Callers
// start from idle, wait for ready, run, end the input, wait for ready again, then stop and free
// the memory. Plain PCM capture uses only the input task and a callback.
constexpr unsigned RING = AUD_RING_DESCS;
constexpr uint32_t ST_PCM_FULL = 0x08000000, ST_PROC_FULL = 0x01000000, ST_NO_FRAME_BLK = 0x80000;
constexpr uint32_t ST_NO_FRAME = 0x100, ST_NO_REQ = 0x200, ST_NOT_READY = 0x1000000;
constexpr uint32_t ST_NO_SLOT = 0x400;
constexpr unsigned T_AENC = 1, T_AIN = 2;
constexpr uint32_t SLOT_TRIES = 50;  // 10 ms apart: half a second for the muxer to free a slot

// The frame-duration and reciprocal tables of the fade steps.
constexpr uint8_t FRAME_MS[4][8] = {{21, 32, 21, 24, 42, 32, 42, 5},
                                    {23, 34, 23, 26, 46, 34, 46, 5},
                                    {32, 48, 32, 36, 64, 48, 63, 7},
                                    {6, 6, 6, 6, 6, 6, 6, 1}};
// Entry n - 2 is 128 / n rounded, for n from 2 to 15, which lets aud_fade_step multiply where it
// would divide.
constexpr uint8_t RECIP[14] = {64, 43, 32, 26, 21, 18, 16, 14, 13, 12, 11, 10, 9, 9};

// Levels of 0 to -118 dB in 2 dB steps, Q31.
constexpr std::array<uint32_t, 60> LEVELS = [] {
  std::array<uint32_t, 60> t{};
  // 10^(-1/10) in Q31 products, rounded each step from a high-precision start.
  long double v = 2147483647.0L;
  const long double step = 0.79432823472428150206L;  // 10^(-2/20)
  for (auto& x : t) {
    x = static_cast<uint32_t>(v + 0.5L);
    v *= step;
  }
  t[0] = 0x7FFFFFFF;
  return t;
}();

// State of the ring itself, beside the task states. desc, status and buf point into the capture
// area and are valid only while built is true; the handlers test it before they touch a
// descriptor. conv_gain is set anew for each block by process_block and read by sample.
struct RecState {
  aud_dma_desc_t* desc;
  uint32_t* status;
  uint32_t* buf[RING];
  bool built;
  uint32_t pcm_wr;    // PCM ring slot the next block goes into
  int32_t conv_gain;  // Q15 gain applied while converting (0x8000: none)
  // The level stages' copy of a block of 24-bit slots, narrowed to 16-bit ones: at most 4 chunks
  // of 512 two-slot frames.
  uint32_t level_view[4 * 512 * 2];
};
RecState rs;
FW_BSS(rs);

ain_state_t& in() { return *aud_ain(); }
aenc_state_t& en() { return *aud_aenc(); }
aud_ctx_t& ctx() { return *aud_ctx(); }
const aud_task_ids_t& ids(unsigned t) { return *aud_task_ids(t); }

void to_aenc(uint16_t code) { aud_send_msg(ids(T_AENC).cmd_q, ids(T_AENC).msg_pool, code, 0, 0); }
void to_ain(uint16_t code) { aud_send_msg(ids(T_AIN).cmd_q, ids(T_AIN).msg_pool, code, 0, 0); }
void to_self_ain(uint16_t code) { to_ain(code); }
// Several messages can lead to the same pair of states, so shared handlers look here to tell them
// apart; 0 means no current message.
uint16_t cur_code() {
  const audio_msg_t* m = aud_current_msg();
  return m ? m->code : 0;
}

// ---- input: the capture ring ----
uint32_t frame_bytes() { return in().dma_slots * 4u; }
uint32_t block_frames() { return in().block_len; }
// Room for the longest transfer drift correction asks for: a 1024-frame block with a margin of 8
// needs 1032.
uint32_t buf_frames() { return uint32_t{in().block_len} + in().drift_margin; }

void lay_out() {
  rs.built = false;
  uint8_t* area = ctx().cap_area;
  if (!area || !block_frames()) return;
  uint8_t* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(area) & ~uintptr_t{7}) + 8);
  const uint32_t bytes = buf_frames() * frame_bytes();
  for (auto& b : rs.buf) {
    if (reinterpret_cast<uintptr_t>(p) & 7)
      printk("AIN: Error!! DMA buf ptr is not 8 byte alignment");
    b = reinterpret_cast<uint32_t*>(p);
    p += bytes;
  }
  // Descriptors and status words lie behind the 16 buffers in the same area. All offsets follow
  // from block_len, drift_margin and dma_slots, so these must be set before the ring is laid out.
  rs.desc = reinterpret_cast<aud_dma_desc_t*>(p);
  rs.status = reinterpret_cast<uint32_t*>(p + RING * sizeof(aud_dma_desc_t));
  rs.built = true;
}

void build_ring() {
  if (!rs.built) return;
  const uint32_t bytes = buf_frames() * frame_bytes();
  for (unsigned i = 0; i < RING; ++i) {
    std::memset(rs.buf[i], 0, bytes);
    rs.status[i] = 0;
    // The last descriptor links back to the first. Each transfer is one block long at first,
    // without the margin, though the whole buffer has been cleared.
    rs.desc[i] = aud_dma_desc_t{I2S_RX_FIFO,
                                dram_phys(rs.buf[i]),
                                dram_phys(&rs.desc[(i + 1) % RING]),
                                dram_phys(&rs.status[i]),
                                block_frames() * frame_bytes(),
                                AUD_DMA_CTL_CAPTURE};
  }
}

void stop_bits(bool on) {
  if (!rs.built) return;
  for (unsigned i = 0; i < RING; ++i) {
    if (on) rs.desc[i].attr |= AUD_DMA_STOP;
    else rs.desc[i].attr &= ~AUD_DMA_STOP;
  }
}

// ---- input: fades, levels, conversion ----
void fade_step(int mode) {
  ain_state_t& s = in();
  // One step per block, up for mode 0 and down otherwise. With full_gain 32767 and step 8400 the
  // gain runs 8400, 16800, 25200, 32767. The sums are 32 bits wide, so they clamp at the ends
  // where 16 bits would wrap.
  if (mode == 0) {
    if (s.fadein_done) {
      s.cur_gain = s.full_gain;
      return;
    }
    const uint32_t g = uint32_t{s.cur_gain} + s.fade_in_step;
    s.cur_gain = static_cast<uint16_t>(g < s.full_gain ? g : s.full_gain);
    if (s.cur_gain >= s.full_gain) s.fadein_done = 1;
  } else {
    if (s.fadeout_done) {
      s.cur_gain = 0;
      return;
    }
    const int32_t g = int32_t{s.cur_gain} - s.fade_out_step;
    s.cur_gain = static_cast<uint16_t>(g > 0 ? g : 0);
    if (s.cur_gain == 0) {
      s.fadeout_done = 1;
      printk("[AIN] FadeOut done");
    }
  }
}

// The 16-bit sample of a capture slot: 24-bit words carry it in their upper 16 bits.
int16_t raw_sample(uint32_t slot) {
  // A 24-bit slot 0x123456 gives 0x1234; the low eight bits are lost.
  return static_cast<int16_t>(i2s_config()->word_size == 3 ? (slot << 8) >> 16 : slot & 0xFFFF);
}
int16_t sample(uint32_t slot) {
  const int16_t v = raw_sample(slot);
  if (rs.conv_gain >= 0x8000) return v;
  return static_cast<int16_t>((int32_t{v} * rs.conv_gain) >> 15);
}

uint32_t pack(int16_t l, int16_t r) {
  // The casts to uint16_t keep a negative left sample from spreading its sign bits over the right
  // half.
  return uint32_t{static_cast<uint16_t>(l)} | uint32_t{static_cast<uint16_t>(r)} << 16;
}

void decimate(uint32_t* out, const uint32_t* src, uint32_t frames, unsigned kind, bool stereo) {
  const unsigned slots = in().dma_slots;
  const bool sel = in().sel_mono || in().sel_dup;
  auto left = [&](uint32_t f) { return sample(src[f * slots]); };
  auto right = [&](uint32_t f) { return sel ? left(f) : sample(src[f * slots + 1]); };
  uint32_t o = 0;
  if (stereo) {
    // Of every three frames the first is kept, and for kind 1 the third too. A block of 1024 gives
    // 341 or 682 frames; the last frame has no full group and is dropped.
    for (uint32_t f = 0; f + 3 <= frames; f += 3) {
      out[o++] = pack(left(f), right(f));
      if (kind == 1) out[o++] = pack(left(f + 2), right(f + 2));
    }
    return;
  }
  auto* o16 = reinterpret_cast<int16_t*>(out);
  for (uint32_t f = 0; f + 3 <= frames; f += 3) {
    o16[o++] = left(f);
    if (kind == 1) o16[o++] = left(f + 2);
  }
}

// The level measurements read 16-bit samples in the low half of each slot; 24-bit slots carry
// them higher up, so those stages measure a copy narrowed to 16 bits.
struct LevelView {
  const uint32_t* buf;
  uint32_t chunks;
};
LevelView level_view(const uint32_t* buf, uint32_t chunks) {
  if (i2s_config()->word_size != 3) return {buf, chunks};
  // A chunk is 512 frames of two slots, 1024 words, and the array holds 4096, so no more than four
  // are measured.
  chunks = std::min<uint32_t>(chunks, std::size(rs.level_view) / 1024);
  for (uint32_t i = 0; i < chunks * 1024; ++i)
    rs.level_view[i] = static_cast<uint16_t>(sample(buf[i]));
  return {rs.level_view, chunks};
}

void preprocess(uint32_t* buf, uint32_t frames) {
  ain_state_t& s = in();
  aud_preproc_t& pp = aud_preproc;
  LevelView view{nullptr, 0};
  auto measure_into = [&](aud_level_t& l) {
    if (!view.buf) view = level_view(buf, s.block_len >> 9);
    l.chunks = view.chunks;
    l.buffer = view.buf;
    l.channels = s.out_channels;
  };
  if (pp.enable & AUD_PP_NOISE_FLOOR) {
    measure_into(aud_pp_agc_input);
    aud_pp_agc_level();
    if (s.nf_blocks == 0) {
      printk("Enviornment Noise Floor [AVG:Max] = %08X:%08X", s.nf_avg, s.nf_max);
      // Clearing the enable bit is how aud_ain_noise_floor_busy learns that the measurement is
      // over.
      pp.enable &= ~uint32_t{AUD_PP_NOISE_FLOOR};
    } else {
      --s.nf_blocks;
      // Each block adds its share of the mean: nf_shift is the base-2 logarithm of the number of
      // blocks, so the shifted values sum to about the average, and the halving averages the two
      // channels. The unsigned casts let two large levels add without signed overflow.
      s.nf_avg +=
          ((static_cast<uint32_t>(s.level_l) + static_cast<uint32_t>(s.level_r)) >> s.nf_shift) / 2;
      const uint32_t pk = (static_cast<uint32_t>(s.peak_l) + static_cast<uint32_t>(s.peak_r)) / 2;
      if (pk > s.nf_max) s.nf_max = pk;
    }
  }
  if (pp.enable & (AUD_PP_AGC_A | AUD_PP_AGC_B)) {
    measure_into(aud_pp_agc_input);
    if (pp.enable & AUD_PP_AGC_A) aud_pp_agc();
    if (pp.enable & AUD_PP_AGC_B) aud_pp_agc2();
    aud_adda_set_input_gain();
  }
  if (pp.enable & AUD_PP_FIR) {
    // The filter reads and writes 16-bit slots: 24-bit ones are narrowed for it and widened back.
    const bool wide = i2s_config()->word_size == 3;
    // raw_sample, not sample, so that a fade in conv_gain isn't applied here and again at the
    // conversion.
    if (wide)
      for (uint32_t i = 0; i < frames * 2; ++i) buf[i] = static_cast<uint16_t>(raw_sample(buf[i]));
    pp.input = pp.output = buf;
    pp.block_length = static_cast<uint16_t>(frames);
    aud_pp_fir();
    // Shifts the filtered value back up and masks it to 24 bits: 0xFFFF, which is -1, becomes
    // 0xFFFF00.
    if (wide)
      for (uint32_t i = 0; i < frames * 2; ++i)
        buf[i] = static_cast<uint32_t>(int32_t{static_cast<int16_t>(buf[i])} * 256) & 0xFFFFFF;
    view.buf = nullptr;  // the meter measures the filtered block
  }
  if (pp.enable & AUD_PP_PCM_CALLBACK) {
    if (!s.pcm_callback) {
      printk("[AIN] WARNING!! CALL BACK function is NULL");
    } else {
      // The callback sees the block before its length is corrected, so the frame count it is given
      // can differ from block_len by up to the drift margin.
      const ain_pcm_cb_rec_t rec{dram_phys(buf),
                                 dram_phys(buf),
                                 frames,
                                 static_cast<uint8_t>(i2s_config()->word_size == 3 ? 24 : 16),
                                 static_cast<uint8_t>(s.sel_mono ? 1 : s.dma_slots),
                                 s.sel_channel};
      s.pcm_callback(&rec);
    }
  }
  if (pp.enable & AUD_PP_METER) {
    measure_into(aud_pp_meter);
    aud_pp_level();
    s.level_l = aud_pp_meter.level_1;
    s.peak_l = aud_pp_meter.peak_1;
    s.level_r = aud_pp_meter.level_2;
    s.peak_r = aud_pp_meter.peak_2;
  }
  // A transfer lengthened or shortened for drift is brought to block_len last, for instance 1032
  // frames to 1024, since the conversion and the encoder count on full blocks of that size.
  if (frames != s.block_len) {
    pp.input = pp.output = buf;
    pp.actual_length = static_cast<uint16_t>(frames);
    pp.block_length = s.block_len;
    aud_pp_fix_length();
    clean_d_cache_region(buf, uint32_t{s.block_len} * 8);
  }
}

void convert_block() {
  ain_state_t& s = in();
  const unsigned i = s.proc_index;
  uint32_t* buf = rs.buf[i];
  // The DMA wrote this memory behind the cache, so stale lines must not be read in its place. The
  // margin is included because a transfer may have used it.
  flush_d_cache_region(buf, buf_frames() * frame_bytes());
  // The descriptor still holds the length this transfer was given, set at the foot of this
  // function one turn of the ring earlier or when the ring was prepared.
  const uint32_t frames = rs.desc[i].count / frame_bytes();
  preprocess(buf, frames);
  const unsigned slots = s.dma_slots;
  const uint32_t* src = buf + ((s.sel_mono || s.sel_dup) ? (s.sel_channel % slots) : 0);
  const bool sel = s.sel_mono || s.sel_dup;
  uint32_t* out = s.pcm_out;
  if (out && s.conv_on) {
    decimate(out, src, s.block_len, s.conv_kind, s.out_channels == 2);
  } else if (out) {
    for (uint32_t f = 0; f < s.block_len; ++f) {
      const int16_t l = sample(src[f * slots]);
      const int16_t r = sel || slots < 2 ? l : sample(src[f * slots + 1]);
      // Format 0x50 is fed two 32-bit words per frame with the sample in the upper half; pcm_slot
      // sizes its slots to match. The others take one packed word.
      if (s.format == 0x50) {
        out[2 * f] = static_cast<uint32_t>(static_cast<uint16_t>(l)) << 16;
        out[2 * f + 1] = static_cast<uint32_t>(static_cast<uint16_t>(r)) << 16;
      } else {
        out[f] = pack(l, r);
      }
    }
  }
  // Drift: the next transfer into this buffer is longer or shorter by at most the margin. Every
  // buffer becomes one block of the encoder's input whatever its length, so samples are dropped
  // by taking more of the microphone's frames into a buffer (the length fixer merges them) and
  // inserted by taking fewer (it stretches them).
  const int64_t net = int64_t{s.drop_pending} - s.insert_pending;
  uint32_t count = s.block_len;
  const uint32_t margin = s.drift_margin;
  // With a margin of 8, a pending drop of 20 and insert of 5 leave 15: this transfer takes 8
  // frames more, and the other 7 wait for the next block.
  if (net > 0) {
    s.drop_pending = static_cast<uint32_t>(net);
    s.insert_pending = 0;
    const uint32_t d = s.drop_pending > margin ? margin : s.drop_pending;
    count += d;
    s.drop_pending -= d;
  } else if (net < 0) {
    s.drop_pending = 0;
    s.insert_pending = static_cast<uint32_t>(-net);
    const uint32_t d = s.insert_pending > margin ? margin : s.insert_pending;
    count -= d;
    s.insert_pending -= d;
  } else {
    s.drop_pending = s.insert_pending = 0;
  }
  // Applies when the DMA comes round to this buffer again, since its current transfer is already
  // done.
  rs.desc[i].count = count * frame_bytes();
  s.proc_index = static_cast<uint8_t>((s.proc_index + 1) % RING);
}

// Hands the PCM block to the encode task through the frame queue.
int post_frame() {
  ain_state_t& s = in();
  return aud_frame_post(T_AIN,
                        aud_frame_info_t{s.seq, s.seq, 0, s.pcm_out ? dram_phys(s.pcm_out) : 0,
                                         s.block_len, 0, 0},
                        &ctx().ain_status, ST_NO_FRAME_BLK);
}

// The PCM block of ring slot n.
uint32_t* pcm_slot(unsigned n) {
  uint8_t* ring = ctx().enc_ring;
  if (!ring) return nullptr;
  const uint32_t b = ctx().enc_format == 0x50 ? 4 : 2;
  // For 1024 samples a slot is 4 * 1024 + 32 = 4128 bytes; for 0x50 with 1536 samples it is 12320.
  return reinterpret_cast<uint32_t*>(ring + n * (b * 2 * en().samples_per_frame + 32));
}

void process_block() {
  ain_state_t& s = in();
  if (s.queued >= RING) {
    ctx().ain_status |= ST_PROC_FULL;
    return;
  }
  // The PCM ring has its own write index: a lost block moves proc_index on but fills no slot here.
  s.pcm_out = pcm_slot(rs.pcm_wr);
  uint32_t* buf = rs.buf[s.proc_index];
  rs.conv_gain = 0x8000;
  if (s.cur_gain != s.full_gain && (aud_preproc.enable & AUD_PP_GAIN_RAMP) &&
      i2s_config()->word_size == 3) {
    // The gain stage reads 16-bit samples in the low half of each slot; 24-bit words carry them
    // higher up, so their fade is applied as they are converted.
    rs.conv_gain = s.cur_gain;
  } else if (s.cur_gain != s.full_gain && (aud_preproc.enable & AUD_PP_GAIN_RAMP)) {
    aud_preproc.gain = static_cast<int16_t>(s.cur_gain);
    aud_preproc.input = aud_preproc.output = buf;
    aud_preproc.block_length = static_cast<uint16_t>(buf_frames() * 2);
    aud_pp_gain();
  } else if (s.cur_gain == 0 && s.full_gain == 0) {
    std::memset(buf, 0, buf_frames() * 8);
  }
  convert_block();
  if (!s.callback_mode) {
    // The frame is posted before 0x3202 goes out, because the encoder counts the block on that
    // message and later takes the frame. In callback mode nothing is queued and the encoder is
    // left alone.
    ++s.queued;
    rs.pcm_wr = (rs.pcm_wr + 1) % RING;
    post_frame();
    to_aenc(0x3202);
  }
  // Whole milliseconds per block: 1024 / 48 adds 21 and the fraction is lost. Rates below 1000
  // would divide by zero and are skipped.
  if (s.rate >= 1000) s.time_ms += s.block_len / (s.rate / 1000);
}

void next_dma() {
  in().dma_index = static_cast<uint8_t>((in().dma_index + 1) % RING);
  ++in().seq;
}

void ain_reset() {
  ain_state_t& s = in();
  s.queued = 0;
  s.seq = 0;
  s.dma_index = s.proc_index = 0;
  s.eos_sent = 0;
  s.drop_pending = s.insert_pending = 0;
  s.time_ms = 0;
  s.start_pts = 0xFFFFFFFF;
  rs.pcm_wr = 0;
  const aud_task_ids_t& id = ids(T_AIN);
  // Messages still waiting belong to the run that ended and must not reach the next one. Static
  // ones did not come from the pool, so only the others are released to it.
  for (int k = 0; k < 64; ++k) {
    VP_INT w = 0;
    if (prcv_dtq(id.cmd_q, &w) != E_OK) break;
    auto* m = reinterpret_cast<audio_msg_t*>(w);
    if (!aud_is_static_msg(m)) rel_mpl(id.msg_pool, m);
  }
}

void rx_off() {
  if (in().rx_enabled) {
    i2s_rx_disable();
    in().rx_enabled = 0;
  }
}

// ---- input handlers ----
void ain_setup(bool with_silence) {
  ain_state_t& s = in();
  lay_out();
  build_ring();
  if (!rs.built) return;
  if (aud_preproc.enable & AUD_PP_METER) {
    aud_pp_meter.channels = 2;
    aud_pp_meter.buffer = rs.buf[0];
  }
  if (!with_silence) return;
  if (s.silence == 0) {
    s.silence_done = 1;
    return;
  }
  // A silence of 2500 frames with blocks of 1024 is two whole blocks and 452 frames. The first 452
  // frames of the third buffer keep the zeros of build_ring, and the DMA fills only the remaining
  // 572.
  uint32_t rest = s.silence, blocks = 0;
  while (rest > s.block_len) {
    rest -= s.block_len;
    ++blocks;
  }
  s.silence_blocks = blocks % RING;
  s.silence_rest = rest;
  aud_dma_desc_t& d = rs.desc[s.silence_blocks];
  d.dst = dram_phys(rs.buf[s.silence_blocks]) + rest * 8;
  d.count -= rest * frame_bytes();
  s.silence_done = 0;
}
void ain_idle2ready() { ain_setup(true); }
void ain_ready2ready() { ain_setup(false); }

void ain_start(bool muted) {
  ain_state_t& s = in();
  // The encoder is moved to encoding or muted first, so that it already accepts the 0x3202 and
  // 0x3200 of the first block.
  if (!s.callback_mode) to_aenc(muted ? 0x3206 : 0x3204);
  if (!rs.built) return;
  stop_bits(false);
  uint32_t first = 0;
  if (!muted && !s.silence_done) {
    // The silent blocks never pass through the DMA: a 0x5300 each stands in for its completion,
    // and the DMA begins at the buffer after them.
    for (uint32_t k = 0; k < s.silence_blocks; ++k) to_self_ain(0x5300);
    first = s.silence_blocks;
  }
  s.proc_index = static_cast<uint8_t>(0);
  aud_dma_start_in(rs.desc, RING, nullptr, first);
  aud_clk_watch_on(1);
  s.fadein_done = muted ? 1 : 0;
  s.cur_gain = 0;
  s.fadeout_done = 1;
  s.start_pts = iav_get_encode_pts();
  // Otherwise the receiver stays off until aud_venc_started turns it on.
  if (s.rx_on_start) {
    i2s_rx_enable();
    s.rx_enabled = 1;
  }
}
void ain_ready2proc() { ain_start(false); }
void ain_ready2mute() { ain_start(true); }

// A block the encoder has consumed (0x2300) is handled in place by the block handlers.
bool block_consumed() {
  if (cur_code() != 0x2300) return false;
  if (in().queued) --in().queued;
  return true;
}

// A block lost to a full PCM queue: its buffer turns over all the same.
void lose_block(const char* line) {
  ctx().ain_status |= ST_PCM_FULL;
  printk(line, in().queued);
  in().proc_index = static_cast<uint8_t>((in().proc_index + 1) % RING);
}

void ain_proc2pro() {
  ain_state_t& s = in();
  if (block_consumed() || !rs.built) return;
  // The silence blocks queued at the start come first; the shortened transfer is the next
  // completion, and only then is its descriptor given its whole buffer back.
  if (!s.silence_done && s.seq >= s.silence_blocks) {
    aud_dma_desc_t& d = rs.desc[s.silence_blocks];
    d.dst = dram_phys(rs.buf[s.silence_blocks]);
    d.count = block_frames() * frame_bytes();
    s.silence_done = 1;
  }
  next_dma();
  if (s.queued < RING) {
    fade_step(0);
    process_block();
  } else {
    lose_block("AIN PCM Full (ain_proc2pro) %d.....");
  }
  // Sent even when the block was lost: each 0x3200 makes the encoder try one block, which is what
  // frees a place in a full queue.
  if (!s.callback_mode) to_aenc(0x3200);
}

// Stop and mute both begin a fade-out.
void ain_fade_out() {
  in().fadein_done = 1;
  in().fadeout_done = 0;
}

void ain_stop2stop() {
  ain_state_t& s = in();
  if (block_consumed() || !rs.built) return;
  if (s.fadeout_done) {
    if (!s.callback_mode) to_aenc(0x3200);
    return;
  }
  if (s.queued < RING) {
    fade_step(1);
    // Set on the block that reaches zero gain, so the DMA stops after the fade and not within it.
    if (s.fadeout_done) stop_bits(true);
    process_block();
  } else {
    lose_block("AIN PCM Full (ain_stop2stop).....%d");
    // A full queue cuts the fade short: there is no slot for a further block, so the ring is
    // stopped at once.
    stop_bits(true);
    s.fadeout_done = 1;
  }
  if (!s.callback_mode) to_aenc(0x3200);
  next_dma();
  if (s.fadeout_done) {
    // Comes behind the messages of the last block, so the encoder hears of that block before it
    // goes to ending.
    if (!s.callback_mode) to_aenc(0x3201);
    s.eos_sent = 1;
  }
}

void ain_stop2ready() {
  // Reached by 0x5301, once the ring has stopped. 0x3203 takes the encoder from ending to ready;
  // the ring is then rebuilt for another start without a new setup.
  if (!in().callback_mode) to_aenc(0x3203);
  ain_reset();
  rx_off();
  build_ring();
}

void ain_mute2proc() {
  // The fade-in begins at cur_gain as it stands, so unmuting halfway through a fade-out makes no
  // jump.
  in().fadeout_done = 1;
  in().fadein_done = 0;
}
void ain_mute2mute() {
  ain_state_t& s = in();
  if (block_consumed() || !rs.built) return;
  if (s.queued < RING) {
    fade_step(1);
    process_block();
  } else {
    lose_block("AIN PCM Full (ain_mute2mute) .....");
  }
  next_dma();
  if (!s.callback_mode) {
    to_aenc(0x3200);
    // Repeated for each muted block; the first moves the encoder from encoding to muted, and there
    // the table refuses the rest.
    if (s.fadeout_done) to_aenc(0x3205);
  }
}
void ain_mute2stop() {
  // Already silent: there is nothing to fade, so the ring stops and the encoder is told to end
  // right away. Otherwise ain_stop2stop finishes the fade.
  if (in().fadeout_done == 1) {
    if (!in().callback_mode) to_aenc(0x3201);
    stop_bits(true);
    in().eos_sent = 1;
  }
}

void ain_to_idle() {
  ain_reset();
  rx_off();
  aud_clk_watch_off(1);
  if (rs.built) {
    stop_bits(true);
    build_ring();
  }
}
void ain_idle2idle() { ain_reset(); }
void nop() {}

// ---- encode ----
int take_frame(aud_frame_info_t* f) {
  if (aud_frame_take(T_AENC, f, &ctx().aenc_status, ST_NO_FRAME) != 0) return -1;
  f->size = en().samples_per_frame;
  return 0;
}

void aenc_reset() {
  aenc_state_t& e = en();
  e.queued = 0;
  e.frame_no = 0;
  e.newest = e.oldest = 0;
  // Frames left from the ended run are taken off the queue, at most 16. Running it empty is
  // expected here, so ST_NO_FRAME is cleared afterwards.
  for (int k = 0; k < 16; ++k) {
    aud_frame_info_t f{};
    if (take_frame(&f) != 0) break;
    dly_tsk(10);
  }
  ctx().aenc_status &= ~ST_NO_FRAME;
}

bool object_valid() { return en().object && iavobj_get_bits_len(en().object) > 0; }

// The next descriptor for writing, its slot set; null when none came free in time.
bits_info_t* get_slot(uint32_t* slot) {
  for (uint32_t t = 0; t < SLOT_TRIES; ++t) {
    const uint32_t d = iavobj_get_desc_buf_wp(en().object);
    if (d != IAVOBJ_NO_ADDR) {
      auto* desc = dram_at<bits_info_t>(d);
      *slot = iavobj_get_desc_bitsbuf(en().object);
      desc->start_addr = *slot;
      return desc;
    }
    if (!object_valid()) return nullptr;
    printk("AENC PCM FULL, Get Desriptor from IAV Failed.....");
    printk(en().queued == 15 ? "AENC Buffer Full ...... Get Descriptor From IAV Error"
                             : "Get Descriptor From IAV Error");
    dly_tsk(10);
  }
  return nullptr;
}

// Encodes the oldest queued block into the next slot. With no free slot (the muxer lags) the
// block stays queued and the next capture period tries again; meanwhile the input's queue may
// fill and lose blocks, while the capture ring runs on and no task waits.
void encode_block() {
  aenc_state_t& e = en();
  if (e.queued == 0) {
    ctx().aenc_status |= ST_NO_REQ;
    printk("[AENC] Request Bitstream Buffer from IAV Error");
    return;
  }
  // The slot is looked for before take_frame, because nothing here puts a taken frame back and the
  // block would be lost.
  const uint32_t d = iavobj_get_desc_buf_wp(e.object);
  if (d == IAVOBJ_NO_ADDR) {
    ctx().aenc_status |= ST_NO_SLOT;
    ++e.slot_waits;
    printk("AENC PCM FULL, Get Desriptor from IAV Failed.....");
    printk(e.queued == 15 ? "AENC Buffer Full ...... Get Descriptor From IAV Error"
                          : "Get Descriptor From IAV Error");
    return;
  }
  aud_frame_info_t f{};
  if (take_frame(&f) != 0 || f.pcm == 0) {
    ctx().aenc_status |= ST_NO_REQ;
    printk("[AENC] Request Bitstream Buffer from IAV Error");
    return;
  }
  auto* desc = dram_at<bits_info_t>(d);
  const uint32_t slot = iavobj_get_desc_bitsbuf(e.object);
  desc->start_addr = slot;
  aenc_regs_t& r = *aud_aenc_regs();
  r.in_ptr = dram_at<const uint8_t>(f.pcm);
  r.out_ptr = dram_at<uint8_t>(slot);
  aud_enc_plugin_table[AENC_ENCODE][aud_format_column(e.format) % AUD_COLUMNS]();
  e.bytes_out = r.bytes_out;
  ++e.frame_no;
  desc->frame_num = e.frame_no;
  // The size sits above the low byte, whose flags are kept: 500 bytes are stored as 0x1F4 << 8.
  desc->size_flags = (e.bytes_out << 8) | (desc->size_flags & 0xFF);
  if (iavobj_update_desc_buf_wp(e.object) != 0) ctx().aenc_status |= ST_NO_FRAME;
  if (e.notify) aud_enc_frame_notice();
  e.oldest = static_cast<uint8_t>((e.oldest + 1) % RING);
  --e.queued;
  // Last, since it lets the input count the PCM slot as free and write to it again.
  to_ain(0x2300);
}

void write_eos() {
  uint32_t slot = 0;
  bits_info_t* desc = get_slot(&slot);
  if (!desc) {
    ctx().aenc_status |= ST_NO_SLOT;
    return;
  }
  // All ones in the frame number and the 24-bit size mark the end of the stream; the flag byte is
  // kept.
  desc->frame_num = 0xFFFFFFFF;
  desc->size_flags |= 0xFFFFFF00;
  iavobj_update_desc_buf_wp(en().object);
}

void block_arrived() {
  aenc_state_t& e = en();
  if (e.queued) e.newest = static_cast<uint8_t>((e.newest + 1) % RING);
  ++e.queued;
}

void aenc_setup() {
  aenc_state_t& e = en();
  e.queued = e.frame_no = 0;
  e.newest = e.oldest = 0;
  e.frames_per_req = 1;
  aenc_regs_t& r = *aud_aenc_regs();
  r.format = e.format;
  r.channels = e.channels;
  r.format_index = e.format_index;
  r.rate = e.rate;
  r.samples_per_frame = e.samples_per_frame;
  const unsigned col = aud_format_column(e.format) % AUD_COLUMNS;
  aud_enc_plugin_table[AENC_SETUP][col]();
  aud_enc_plugin_table[AENC_INIT][col]();
}

void start_counting() {
  // For a notice every 5 frames the count starts at 4 and the notice goes out with the fifth.
  en().countdown = en().frames_per_notice - 1;
  en().since_notice = 0;
}

void aenc_idle2ready() { aenc_setup(); }
void aenc_ready2ready() {
  // 0x3202 in ready is a block that came before the encoder was started, and is only counted;
  // 0x200 sets up again.
  if (cur_code() == 0x3202) block_arrived();
  else aenc_setup();
}
void aenc_ready2run() { start_counting(); }
void aenc_run2run() {
  if (cur_code() == 0x3202) {
    block_arrived();
    return;
  }
  if (en().queued == 0) {
    ctx().aenc_status |= ST_NOT_READY;
    if (en().sm.state == 2) printk("[AENC] PCM Data is not ready. %d", 0);
    return;
  }
  encode_block();
}
void aenc_end2end() { block_arrived(); }
void aenc_run2end() {
  if (object_valid()) write_eos();
}
void stop_completion(bool notice) {
  if (notice && en().notify) aud_enc_frame_notice_flush();
  aenc_reset();
  aud_clk_tick_off(1);
  aud_clk_watch_off(1);
  aud_set_sample_freq(48000, 0);
  aud_notify_aout_stopped();
}
void aenc_end2ready() { stop_completion(true); }
void aenc_ready2idle() {
  if (cur_code() == 0x203 || cur_code() == 0x205)
    aud_enc_plugin_table[AENC_CLOSE][aud_format_column(en().format) % AUD_COLUMNS]();
  aenc_reset();
}
void aenc_run2idle() {
  aenc_reset();
  stop_completion(false);
}
void aenc_tickoff2idle() {
  aenc_reset();
  aud_clk_tick_off(1);
  aud_clk_watch_off(1);
}

// ---- tables ----
constexpr uint8_t X = AUD_REFUSED;
// Encode task: states 0 idle, 1 ready, 2 encoding, 3 ending, 4 (arrived block, kept in place),
// 5 muted. Class 0: 0x200..0x205.
constexpr uint8_t AENC_C0[6 * 6] = {
    1, X, X, X, X, 0,  //
    1, 2, X, 0, X, 0,  //
    X, X, X, X, X, 0,  //
    X, X, X, X, X, 0,  //
    X, X, X, X, X, X,  //
    X, X, X, X, 2, 0,
};
// Class 3: 0x3200..0x3206.
constexpr uint8_t AENC_C3[6 * 7] = {
    X, X, X, X, X, X, X,  //
    X, X, 1, X, 2, X, 5,  //
    2, 3, 2, X, X, 5, X,  //
    X, X, 3, 1, X, X, X,  //
    X, X, X, X, X, X, X,  //
    5, 3, 5, X, X, X, X,
};
constexpr uint8_t AENC_C6[6] = {X, X, X, X, X, X};

// Input task: states 0 idle, 1 ready, 2 running, 3 stopping, 7 muted. Class 0: 0x300..0x309.
constexpr uint8_t AIN_C0[8 * 10] = {
    1, X, X, X, X, X, X, X, X, 0,  //
    1, X, 2, X, 0, X, X, 7, X, 0,  //
    X, X, X, 3, X, X, 7, X, X, 0,  //
    X, X, X, X, X, X, X, X, X, 0,  //
    X, X, X, X, X, X, X, X, X, 0,  //
    X, X, X, X, X, X, X, X, X, 0,  //
    X, X, X, X, X, X, X, X, X, 0,  //
    X, X, X, 3, X, X, X, X, 2, 0,
};
// Class 2 (0x2300 block consumed): handled in place in 2, 3 and 7.
constexpr uint8_t AIN_C2[8 * 2] = {X, X, X, X, 2, X, 3, X, X, X, X, X, X, X, 7, X};
// Class 5: 0x5300 block finished, 0x5301 ring stopped.
constexpr uint8_t AIN_C5[8 * 2] = {X, X, X, X, 2, 1, 3, 1, X, X, X, X, X, X, 7, 1};

// Cell from * N + to holds the handler of that transition. Unlisted pairs get nop, so a permitted
// change of state without work can be called like the others.
template <size_t N>
constexpr std::array<aud_handler_t, N * N> handlers(
    std::initializer_list<std::pair<std::pair<unsigned, unsigned>, aud_handler_t>> cells) {
  std::array<aud_handler_t, N * N> h{};
  for (auto& x : h) x = nop;
  for (const auto& c : cells) h[c.first.first * N + c.first.second] = c.second;
  return h;
}

// Muted and encoding share their handlers: a muted encoder goes on coding the silent blocks it is
// sent, which keeps frames coming.
constexpr auto AENC_H = handlers<6>({{{0, 1}, aenc_idle2ready},
                                     {{1, 1}, aenc_ready2ready},
                                     {{1, 2}, aenc_ready2run},
                                     {{1, 5}, aenc_ready2run},
                                     {{2, 2}, aenc_run2run},
                                     {{5, 5}, aenc_run2run},
                                     {{3, 3}, aenc_end2end},
                                     {{2, 3}, aenc_run2end},
                                     {{5, 3}, aenc_run2end},
                                     {{3, 1}, aenc_end2ready},
                                     {{0, 0}, aenc_ready2idle},
                                     {{1, 0}, aenc_ready2idle},
                                     {{2, 0}, aenc_run2idle},
                                     {{3, 0}, aenc_tickoff2idle},
                                     {{5, 0}, aenc_tickoff2idle}});

// The last code of class 0, 0x309, leads to idle from every state, which is why each row has a
// handler for column 0.
constexpr auto AIN_H =
    handlers<8>({{{0, 1}, ain_idle2ready}, {{1, 1}, ain_ready2ready}, {{1, 2}, ain_ready2proc},
                 {{1, 7}, ain_ready2mute}, {{2, 3}, ain_fade_out},    {{2, 7}, ain_fade_out},
                 {{7, 2}, ain_mute2proc},  {{7, 3}, ain_mute2stop},   {{2, 2}, ain_proc2pro},
                 {{3, 3}, ain_stop2stop},  {{7, 7}, ain_mute2mute},   {{3, 1}, ain_stop2ready},
                 {{0, 0}, ain_idle2idle},  {{1, 0}, ain_to_idle},     {{2, 0}, ain_to_idle},
                 {{3, 0}, ain_to_idle},    {{4, 0}, ain_to_idle},     {{5, 0}, ain_to_idle},
                 {{6, 0}, ain_to_idle},    {{7, 0}, ain_to_idle}});

constexpr uint16_t AENC_STATIC[] = {0x6000};
constexpr uint16_t AIN_STATIC[] = {0x5300, 0x5301};
constexpr aud_class_table_t NONE{nullptr, 0};

// ---- the DSP layer's seam (the DSP layer's calls of the same names come here) ----
void fw_ain_send_event2();
void fw_ain_send_event3();
void fw_ain_half_level_event3();
int dsp_start_encode(const iav_audio_encode_rec* rec) {
  if (!rec) return -1;
  aud_enc_request_t r{};
  r.format = rec->format;
  r.rate = rec->in_sample_rate ? rec->in_sample_rate : 48000;
  r.object = rec->bits_obj;
  r.channels = 2;
  r.notify = 1;
  return aud_start_encode(&r);
}
uint32_t enc_unit(uint8_t format) { return aud_enc_bits_unit(format); }

// The DSP layer's decode role: its short record as a movie playback request.
int dsp_start_decode(const iav_audio_decode_rec* rec) {
  if (!rec) return -1;
  aud_dec_request_t r{};
  r.format = rec->format;
  r.object = rec->bits_obj;
  r.rate = rec->out_sample_rate ? rec->out_sample_rate : 48000;
  r.channels = 2;
  r.out_channels = 2;
  return aud_start_decode(&r);
}
uint32_t dec_unit(uint8_t format, int flag) { return aud_dec_bits_unit(format, flag); }
uint32_t dec_rate() { return aud_adec()->rate; }
void dsp_aout_start() { aud_vout_started(0); }

constexpr iav_audio_ops_t OPS = [] {
  iav_audio_ops_t o{};
  o.start_decode = dsp_start_decode;
  o.decode_run = fw_decode_run;
  o.stop_output = fw_stop_output;
  o.stop_output_if_running = fw_stop_output_if_running;
  o.aout_start = dsp_aout_start;
  o.ain_start = aud_venc_started;
  o.get_dec_sample_freq = dec_rate;
  o.dec_bits_unit_size = dec_unit;
  o.start_encode = dsp_start_encode;
  o.ain_send_event2 = fw_ain_send_event2;
  o.ain_send_event3 = fw_ain_send_event3;
  o.ain_half_level_event3 = fw_ain_half_level_event3;
  o.enc_bits_unit_size = enc_unit;
  o.enc_set_frame_thres = aud_enc_set_frame_thres_fw;
  return o;
}();

}  // namespace

// The seven tables are picked by the top digit of a code and indexed by its low byte: 0x3202 is
// entry 2 of class 3, a table seven codes wide.
const aud_task_def_t aenc_task_def = {
    "audio_encode_task",
    AUD_AENC,
    6,
    {{AENC_C0, 6}, NONE, NONE, {AENC_C3, 7}, NONE, NONE, {AENC_C6, 1}},
    AENC_H.data(),
    AENC_STATIC,
    1};
const aud_task_def_t ain_task_def = {
    "audio_input_process_task",
    AUD_AIN,
    8,
    {{AIN_C0, 10}, NONE, {AIN_C2, 2}, NONE, NONE, {AIN_C5, 2}, NONE},
    AIN_H.data(),
    AIN_STATIC,
    2};

void aud_install_dsp_ops() { iav_set_audio_ops(&OPS); }

// ---- control calls ----
int aud_start_encode(const aud_enc_request_t* r) {
  if (!r || !aud_enc_format_supported(r->format)) return -1;
  // The states are written below without a lock, which needs both tasks idle.
  if (aud_get_aenc_state() != 0 || aud_get_ain_state() != 0) {
    printk("I am running......don't push me");
    return -1;
  }
  aud_ctx_t& c = ctx();
  aenc_state_t& e = en();
  ain_state_t& s = in();
  c.clk_mode = r->clk_mode;
  aud_set_sample_freq(r->rate, 0);
  c.enc_format = r->format;
  e.format = r->format;
  e.variant = aud_format_variant(r->format);
  s.format = r->format;
  s.silence = r->silence;
  e.object = r->object;
  e.notify = r->notify;
  s.rx_on_start = r->notify;
  e.frames_per_notice = r->frames_per_notice;
  e.format_index = r->notify ? r->format_index : 0;
  if (aud_format_column(r->format) == 5) {
    aenc_regs_t& g = *aud_aenc_regs();
    g.bit_rate = r->ac3_bit_rate;
    g.acmod = r->ac3_acmod ? r->ac3_acmod : 2;
    // The muxers store the frames as they lie in memory: stream byte order.
    ac3enc_cfg.byte_swap = 1;
  }
  e.ring_channels = 2;
  e.channels = r->channels == 1 ? 1 : 2;
  s.dma_slots = 2;
  s.out_channels = 2;
  s.callback_mode = 0;
  s.conv_on = aud_in_converts() ? 1 : 0;
  // After the format and the sample rate, because aud_fade_step looks up the frame duration by
  // both.
  aud_set_ain_fade_req(r);
  const uint32_t n = aud_enc_frame_length(r->format);
  e.samples_per_frame = static_cast<uint16_t>(n);
  s.block_len = static_cast<uint16_t>(n);
  // The margin is block_len >> 7, 8 frames for 1024 and 12 for 1536, so the length has to be in
  // place first.
  ain_set_drift_margin(7);
  const int mem = aud_alloc_enc_flow_mem();
  set_flg(c.flag_id, 0x2);
  to_aenc(0x200);
  to_ain(0x300);
  return mem;
}

void aud_set_ain_fade_req(const aud_enc_request_t* r) {
  if (r) ain_set_fade_steps(r->fade_in_ms, r->fade_out_ms);
}

namespace {
// A mute asked for before the start is honoured by starting in the muted state, 7.
void fw_ain_send_event2() { to_ain(ctx().in_mute ? 0x307 : 0x302); }
void fw_ain_send_event3() { to_ain(0x303); }
void fw_ain_half_level_event3() {
  aud_ain_halve_level();
  to_ain(0x303);
}
}  // namespace

int audio_encode_chksta_rdy() {
  return aud_poll(10, 100, [] { return aud_get_aenc_state() == 1 && aud_get_ain_state() == 1; });
}
int aud_wait_aenc_ain_running() {
  return aud_poll(10, 100, [] {
    const uint8_t e = aud_get_aenc_state(), i = aud_get_ain_state();
    return (e == 2 && i == 2) || (e == 5 && i == 7);
  });
}

int aud_stop_encode() {
  // enc_flow_on keeps a stop possible when both tasks are idle but their memory is still held.
  if (aud_get_aenc_state() == 0 && aud_get_ain_state() == 0 && !ctx().enc_flow_on) {
    printk("I am running......don't push me");
    return -1;
  }
  // Both messages are accepted in ready only, so the recording has to have ended first. If not,
  // the wait fails, 1 is returned and the memory stays allocated, since the tasks may still be
  // using it.
  to_aenc(0x203);
  to_ain(0x304);
  if (aud_poll(10, 100, [] { return aud_get_aenc_state() == 0 && aud_get_ain_state() == 0; }) != 0)
    return 1;
  aud_free_enc_flow_mem();
  return 0;
}

namespace {
// Serialises the control calls' access to in() for the length of a scope. ain_fade_step_for takes
// no lock itself, as ain_set_fade_steps calls it with the lock held.
struct InLock {
  InLock() { loc_mtx(ids(T_AIN).mutex); }
  ~InLock() { unl_mtx(ids(T_AIN).mutex); }
};
}  // namespace

void aud_notify_aout_stopped() { set_flg(ctx().flag_id, 0x2); }

namespace {
// Gain steps per block. From 32767 down, speed 0 needs 4 blocks, 1 needs 7, 2 needs 13 and 3 needs
// 25; higher speeds count as 3.
constexpr uint16_t FADE_SPEED[4] = {0x20D0, 0x1250, 0x09DA, 0x0524};
uint16_t fade_speed(uint8_t speed) { return FADE_SPEED[speed < 4 ? speed : 3]; }
}  // namespace

void aud_mute_input(uint8_t speed) {
  {
    InLock l;
    in().fade_out_step = fade_speed(speed);
  }
  // Remembered for a start that comes later, when 0x306 is refused because nothing runs yet. The
  // step is set before the message so that the first fading block uses it.
  ctx().in_mute = 1;
  to_ain(0x306);
}

void aud_unmute_input(uint8_t speed) {
  ctx().in_mute = 0;
  {
    InLock l;
    in().fade_in_step = fade_speed(speed);
  }
  // 0x204 is what brings the encoder out of muted; the input's messages can't do that.
  to_aenc(0x204);
  to_ain(0x308);
}

void aud_reset_encode() {
  // Unlike the messages of aud_stop_encode, these are accepted while running, ending or muted too.
  // The call doesn't wait and leaves the memory allocated.
  to_aenc(0x205);
  to_ain(0x309);
}

void aud_send_encode_event2() { to_aenc(0x202); }
void aud_ain_send_start() { to_ain(0x302); }

int aud_wait_enc_in_idle() {
  for (int i = 0; i < 100; ++i) {
    dly_tsk(10);
    if (aud_get_aenc_state() == 0 && aud_get_ain_state() == 0) return 0;
  }
  return 1;
}
int aud_wait_encode_settled() {
  return aud_poll(30, 100, [] {
    const uint8_t e = aud_get_aenc_state();
    return e == 0 || e == 1 || e == 5;
  });
}
int aud_wait_ain_running() {
  return aud_poll(10, 100, [] {
    const uint8_t i = aud_get_ain_state();
    return i == 2 || i == 7;
  });
}

// ---- input calls ----
uint32_t ain_get_start_pts() { return in().start_pts; }
void ain_clear_start_pts() { in().start_pts = 0xFFFFFFFF; }

void aud_ain_halve_level() {
  InLock l;
  in().fade_out_step = in().cur_gain / 2;
}

uint16_t aud_fade_step(uint16_t d, uint8_t format, uint16_t full_gain) {
  const uint32_t ratio = ctx().rate_ratio ? ctx().rate_ratio : 1;
  unsigned col = format >> 4;
  if (col >= 8) col = 0;
  const unsigned row = i2s_config()->rate_rec ? i2s_config()->rate_rec->family & 3 : 0;
  const int32_t fm = FRAME_MS[row][col];
  const int32_t g = full_gain;
  int32_t step = 0;
  // 0x7FFF covers the full gain in one block, so times under 128 ms are no fade at all.
  if (d == 0 || d == 0xFFFF || d < 128) {
    step = 0x7FFF;
  } else if (d < 1024) {
    const int32_t n = d >> 6;
    // Gain times frame duration over d, with the division taken from RECIP and a small correction
    // for the rest of d. For d 500, 21 ms, gain 32767 and ratio 1, n is 7, (18 * 32767 * 21) >> 13
    // is 1511, less 52 is 1459: 23 blocks, about 483 ms.
    step = ((RECIP[n - 2] * g * fm * static_cast<int32_t>(ratio)) >> 13) - (d - 64 * n);
  } else if (d < 4096) {
    const int32_t n = d >> 8;
    step = ((RECIP[n - 2] * g * fm * static_cast<int32_t>(ratio)) >> 15) - ((d - 256 * n) >> 4);
  } else {
    // From 4096 ms the step no longer depends on d or the gain: 21 ms blocks at ratio 1 give 168,
    // about 4.1 s from 32767.
    step = static_cast<int32_t>(ratio) * fm * 8;
  }
  return static_cast<uint16_t>(step);
}

uint16_t ain_fade_step_for(uint16_t d) { return aud_fade_step(d, in().format, in().full_gain); }

void ain_set_fade_steps(uint16_t fade_in_ms, uint16_t fade_out_ms) {
  InLock l;
  in().fade_in_step = ain_fade_step_for(fade_in_ms);
  in().fade_out_step = ain_fade_step_for(fade_out_ms);
}

uint32_t ain_get_level_index(uint32_t channel) {
  if (channel > 1) return 0;
  const uint32_t v = static_cast<uint32_t>(channel == 0 ? in().level_l : in().level_r);
  if (v == LEVELS[29]) return 29;
  int lo = v > LEVELS[29] ? 0 : 30, hi = v > LEVELS[29] ? 28 : 59;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (LEVELS[mid] == v) return static_cast<uint32_t>(mid);
    if (LEVELS[mid] > v) lo = mid + 1;
    else hi = mid - 1;
  }
  // Between two entries the search ends on one of the neighbours, so the index can be one 2 dB
  // step off; a level of 0 gives 59.
  return static_cast<uint32_t>(hi < 0 ? 0 : hi);
}

void ain_request_drop(uint32_t n) {
  InLock l;
  // Requests add up; convert_block spends at most drift_margin frames of them per buffer and sets
  // drops against inserts.
  in().drop_pending += n;
}
void ain_request_insert(uint32_t n) {
  InLock l;
  if (in().drift_margin) in().insert_pending += n;
}
void ain_set_drift_margin(uint32_t shift) {
  ain_state_t& s = in();
  s.drift_margin = 0;
  s.insert_pending = s.drop_pending = 0;
  // Shift 0 leaves the correction off. Shift 7 allows 8 frames in 1024, one in each drift_interval
  // of 128.
  if (shift) {
    s.drift_margin = static_cast<uint16_t>(s.block_len >> shift);
    aud_preproc.drift_interval = 1u << shift;
  }
}
// Exclusive with ain_set_channel_dup. Both make the two output sides carry the chosen channel;
// only this one reports a single channel to the PCM callback.
void ain_set_channel_select(uint8_t ch) {
  InLock l;
  in().sel_channel = ch;
  in().sel_mono = 1;
  in().sel_dup = 0;
}
void ain_clear_channel_select() {
  InLock l;
  in().sel_mono = 0;
}
void ain_set_channel_dup(uint8_t ch) {
  InLock l;
  in().sel_channel = ch;
  in().sel_dup = 1;
  in().sel_mono = 0;
}
void ain_clear_channel_dup() {
  InLock l;
  in().sel_dup = 0;
}
const aud_dma_desc_t* ain_ring_descs() { return rs.built ? rs.desc : nullptr; }

void aud_enc_drop_samples(uint32_t n) { ain_request_drop(n); }
void aud_enc_insert_samples(uint32_t n) { ain_request_insert(n); }

// ---- notices ----
void aud_enc_set_frame_thres_fw(int16_t queue, uint32_t frames) {
  en().notice_queue = queue;
  en().frames_per_notice = frames;
}

void aud_enc_frame_notice() {
  aenc_state_t& e = en();
  ++e.since_notice;
  if (e.countdown != 0) {
    --e.countdown;
    return;
  }
  e.countdown = e.frames_per_notice - 1;
  const uint32_t n = e.frames_per_notice;
  // With 5 frames of 1024 samples and two channels the message carries 5 and 20480 bytes. Without
  // a queue the count restarts all the same.
  if (e.notice_queue > 0)
    snd_mqueue(e.notice_queue, 0x50000006, n, n * e.samples_per_frame * e.channels * 2);
  e.since_notice = 0;
}

// The frames encoded since the last notice, exactly; nothing when there are none.
void aud_enc_frame_notice_flush() {
  aenc_state_t& e = en();
  const uint32_t n = e.since_notice;
  if (n == 0 || e.notice_queue <= 0) return;
  snd_mqueue(e.notice_queue, 0x50000006, n, n * e.samples_per_frame * e.channels * 2);
  e.since_notice = 0;
}

// ---- settings the applications read and write ----
void aud_set_ain_setting(uint8_t channel) { ain_set_channel_select(channel); }
void aud_clear_ain_setting() { ain_clear_channel_select(); }
void aud_set_ain_dup(uint8_t channel) { ain_set_channel_dup(channel); }
void aud_clear_ain_dup() { ain_clear_channel_dup(); }

void aud_get_meter_levels(int32_t* values, uint32_t count) {
  if (!values) return;
  // Values are negated table indexes, 2 dB each: -10 stands for -20 dB. Entries beyond the second
  // are left as they were.
  for (uint32_t ch = 0; ch < count && ch < 2; ++ch)
    values[ch] = -static_cast<int32_t>(ain_get_level_index(ch));
}

void aud_ain_noise_floor_start(uint32_t index) {
  if (index > 7) index = 7;
  InLock l;
  ain_state_t& s = in();
  aud_preproc.enable |= AUD_PP_NOISE_FLOOR;
  // From 16 blocks for index 0 up to 2048 for index 7; nf_shift, index + 4, is that count's
  // logarithm, as the averaging in preprocess needs.
  s.nf_count = s.nf_blocks = 16u << index;
  s.nf_avg = s.nf_max = 0;
  s.nf_shift = index + 4;
}
uint32_t aud_ain_noise_floor_busy() {
  InLock l;
  return aud_preproc.enable & AUD_PP_NOISE_FLOOR;
}
uint32_t aud_ain_noise_floor_max() {
  InLock l;
  return in().nf_max;
}
uint32_t aud_ain_noise_floor_avg() {
  InLock l;
  return in().nf_avg;
}

void aud_get_ain_time(uint32_t* out) {
  if (!out) return;
  InLock l;
  *out = in().time_ms;
}

uint32_t aud_get_ain_start_pts() { return ain_get_start_pts(); }
int32_t aud_get_undecoded_size(uint32_t object) { return iavobj_get_undecoded_size(object); }

// ---- PCM capture ----
void ain_set_pcm_callback(void (*cb)(const ain_pcm_cb_rec_t* rec)) {
  InLock l;
  in().pcm_callback = cb;
  if (cb) aud_preproc.enable |= AUD_PP_PCM_CALLBACK;
  else aud_preproc.enable &= ~uint32_t{AUD_PP_PCM_CALLBACK};
}

int aud_pcm_capture_start(const aud_enc_request_t* r) {
  if (!r) return -1;
  if (aud_get_ain_state() != 0) {
    printk("I am running......don't push me");
    return -1;
  }
  aud_ctx_t& c = ctx();
  ain_state_t& s = in();
  c.clk_mode = r->clk_mode;
  aud_set_sample_freq(r->rate, 0);
  c.enc_format = 0;
  en().format = 0;
  s.format = 0;
  s.silence = 0;
  s.rx_on_start = 1;
  s.dma_slots = 2;
  s.out_channels = 2;
  // Keeps process_block from queuing blocks and the handlers from messaging the encode task, which
  // stays idle throughout.
  s.callback_mode = 1;
  s.conv_on = aud_in_converts() ? 1 : 0;
  s.fade_in_step = s.fade_out_step = 0x7FFF;
  const uint32_t n = aud_enc_frame_length(0);
  en().samples_per_frame = static_cast<uint16_t>(n);
  s.block_len = static_cast<uint16_t>(n);
  ain_set_drift_margin(r->drift_shift);
  const int mem = aud_alloc_enc_flow_mem();
  set_flg(c.flag_id, 0x2);
  to_ain(0x300);
  return mem;
}
// Accepted in ready only, so aud_wait_ain_ready belongs between the start and this call, and again
// between the end and aud_pcm_capture_stop.
void aud_pcm_capture_run() { to_ain(0x302); }
void aud_pcm_capture_end() { to_ain(0x303); }
int aud_wait_ain_ready() {
  return aud_poll(10, 100, [] { return aud_get_ain_state() == 1; });
}
int aud_pcm_capture_stop() {
  to_ain(0x304);
  if (aud_poll(10, 100, [] { return aud_get_ain_state() == 0; }) != 0) return 1;
  // Cleared once the task is idle, since its handlers read it until then.
  in().callback_mode = 0;
  aud_free_enc_flow_mem();
  return 0;
}

void aud_venc_started() {
  InLock l;
  if (!in().rx_enabled) {
    i2s_rx_enable();
    in().rx_enabled = 1;
  }
}
