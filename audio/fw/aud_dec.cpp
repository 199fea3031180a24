// The decode task ("audio_decode_task"): the encoded sound of a movie or a sound file, taken chunk
// by chunk from the DSP layer's audio decode buffer object, decoded through the plug-in table into
// a ring of 16 PCM frames for the output task, which paces it. Movie playback decodes each chunk
// where it lies and keeps the chunks in step with the video's time stamps; sound playback gathers
// chunks into an 8 KB bitstream buffer so that a codec may consume any number of bytes a call.
#include <algorithm>
#include <array>
#include <cstring>

#include "arch/dram.h"
#include "aud_beep.h"
#include "audio/ac3_dec_entry.h"
#include "audio/aud_codec.h"
#include "audio/aud_fw.h"
#include "audio/aud_play.h"
#include "audio/aud_rec.h"
#include "audio/aud_settings.h"
#include "dsp/iav_api.h"
#include "dsp/iavobj.h"
#include "kernel.h"
#include "mqueue.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr unsigned T_ADEC = 0, T_AOUT = 3;
constexpr uint8_t X = AUD_REFUSED;
constexpr unsigned N = 7;  // 0 idle, 1 ready, 2 decoding, 3 draining, 4 consumed, 5 muted, 6 paused
constexpr unsigned RING = 16;
constexpr uint32_t BITS_BYTES = AUD_DEC_BITS_BYTES;
constexpr uint32_t SOUND_UNIT = 4096;
constexpr uint32_t SYNC_POLLS = 128;
constexpr uint32_t ST_RELEASE = 0x100, ST_NO_DESC = 0x200, ST_NO_BLOCK = 0x80000;
constexpr uint32_t ST_NO_CHUNK = 0x2000000, ST_RING_FULL = 0x8000000;
constexpr uint32_t EMPTY = 0xFFFFFFFF;

adec_state_t& dec() { return *aud_adec(); }
aud_ctx_t& ctx() { return *aud_ctx(); }
const audio_msg_t& msg() { return *aud_current_msg(); }
void status(uint32_t bit) { ctx().adec_status |= bit; }
bool sound() { return dec().user != 0; }

// The output task's events from the decoder.
void to_aout(uint16_t code) {
  const aud_task_ids_t& o = *aud_task_ids(T_AOUT);
  aud_send_msg(o.cmd_q, o.msg_pool, code, 0, 0);
}

void notify_player(uint32_t word) {
  if (dec().player_queue > 0) snd_mqueue(dec().player_queue, word, 0, 0);
}

// ---- the PCM ring ----
uint32_t frame_bytes() {
  const adec_state_t& d = dec();
  const uint32_t n = d.samples_per_frame + (aud_aout()->output_mode == 1 ? 8 : 0);
  const uint32_t factor = i2s_config()->word_size ? (d.out_channels ? d.out_channels : 1) : 1;
  return 4 * n * factor;
}
uint32_t* ring_slot(unsigned i) {
  if (!ctx().dec_flow_on || !ctx().dec_ring) return nullptr;
  return reinterpret_cast<uint32_t*>(ctx().dec_ring + (i % RING) * frame_bytes());
}

// ---- chunks ----
bool in_dram(uint32_t a, uint32_t n) {
  const uint32_t off = a - DRAM_PHYS_BASE;
  return a >= DRAM_PHYS_BASE && off < DRAM_SIZE && n <= DRAM_SIZE - off;
}
void empty(adec_bits_t& b) { b = adec_bits_t{EMPTY, EMPTY, EMPTY, EMPTY, 0}; }

// A chunk of a size this task cannot take whole is refused where it lies.
void bad_size(adec_bits_t& b) {
  printk("Error Audio Bitstream Size !!!!");
  ++dec().bad_chunks;
  dly_tsk(1);
  empty(b);
  iavobj_update_desc_buf_rp(dec().object);
}

}  // namespace

void adec_copy_desc(adec_bits_t* b, const bits_info_t* d) {
  adec_state_t& s = dec();
  *b = adec_bits_t{d->frame_num, d->aux, d->start_addr, bits_pic_size(*d), d->size_flags & 7};
  if (b->pts - s.last_desc_pts > s.drift_limit)
    printk(" APTS from IAV Drift[%u,%u]", b->pts, s.last_desc_pts);
  s.last_desc_pts = b->pts;
}

namespace {

// The oldest descriptor copied into `b`: 1 taken, 0 none, -1 one of a size refused (released).
int read_desc(adec_bits_t& b) {
  const uint32_t a = iavobj_get_desc_buf_rp(dec().object);
  if (a == IAVOBJ_NO_ADDR) {
    empty(b);
    return 0;
  }
  const bits_info_t& d = *dram_at<bits_info_t>(a);
  // The player's end-of-stream descriptor carries no bytes and no time: it is the stream's last
  // chunk, empty, and is never measured against the unit.
  if (bits_pic_size(d) == BITS_PIC_EOS) {
    b = adec_bits_t{d.frame_num, dec().last_desc_pts, d.start_addr, 0, 1};
    return 1;
  }
  adec_copy_desc(&b, &d);
  // Nothing past the unit is ever read from a chunk: a size of 0, one larger than the unit or
  // one whose bytes do not lie in memory is refused and decoding goes on.
  if (b.size == 0 || b.size > dec().unit || !in_dram(b.addr, b.size)) {
    bad_size(b);
    return -1;
  }
  return 1;
}

int first_sync(adec_bits_t& b) {
  adec_state_t& s = dec();
  for (uint32_t polls = 0; polls < SYNC_POLLS;) {
    const int got = read_desc(b);
    if (got <= 0) {
      ++polls;
      // Waiting for the player to write the next chunk blocks on the kernel.
      if (got == 0) dly_tsk(1);
      continue;
    }
    s.last_taken_pts = b.pts;
    if (b.flags) {
      s.sm.next = 1;
      s.synced = 0;
      ctx().dec_end = 1;
      return 0;
    }
    if (static_cast<uint32_t>(s.target_pts) > b.pts) {
      iavobj_update_desc_buf_rp(s.object);
      ++polls;
      continue;
    }
    ctx().sync_offset = b.pts - static_cast<uint32_t>(s.target_pts);
    s.synced = 1;
    return 0;
  }
  printk("audio can't sync with video in 100 audio frames ");
  return -1;
}

int take_after_skip(adec_bits_t& b) {
  adec_state_t& s = dec();
  bool dropped = false;
  for (uint32_t polls = 0; polls < SYNC_POLLS && !dropped; ++polls) {
    const int got = read_desc(b);
    if (got == 0) {
      if (s.pending == 0) printk("ADEC PCM Empty, Get IAV Desc Error");
      dly_tsk(1);
      continue;
    }
    if (got < 0) {
      if (s.eos) {
        s.skip_req = 0;
        return 0;
      }
      dropped = true;
      continue;
    }
    if (s.eos) {
      s.skip_req = 0;
      return 0;
    }
    iavobj_update_desc_buf_rp(s.object);
    dropped = true;
  }
  if (!dropped) {
    printk("[AVSYNC] ADEC Skip 100 Frames A/V Sync Failed");
    return -1;
  }
  s.skip_req = 0;
  const int got = read_desc(b);
  if (got == 0) {
    if (s.pending == 0) printk("[SkipFrame]ADEC PCM Empty, Get IAV Desc Error");
    return -1;
  }
  if (got < 0) return -1;
  s.last_taken_pts = b.pts;
  return 0;
}

int take_repeat(adec_bits_t& b) {
  adec_state_t& s = dec();
  for (uint32_t polls = 0; polls < SYNC_POLLS; ++polls) {
    const int got = read_desc(b);
    if (got < 0) return -1;
    if (got == 0) {
      if (s.pending == 0) printk("[Repeat]ADEC PCM Empty, Get IAV Desc Error");
      dly_tsk(1);
      continue;
    }
    s.repeat_req = 0;
    if (s.eos) return 0;
    s.last_taken_pts = b.pts;
    s.repeat_mark = 1;
    return 0;
  }
  printk("[AVSYNC] ADEC Repeat 100 Frames A/V Sync Failed");
  return -1;
}

}  // namespace

int adec_get_bits(uint32_t object, adec_bits_t* b) {
  adec_state_t& s = dec();
  s.object = object;
  if (s.target_pts == -1) {
    empty(*b);
    printk("[ADEC] First Valid Video PTS unknown");
    return -1;
  }
  if (!s.synced) return first_sync(*b);
  if (s.skip_req) return take_after_skip(*b);
  if (s.repeat_req) return take_repeat(*b);
  const int got = read_desc(*b);
  if (got == 0) {
    if (s.pending == 0) printk("[Normal]ADEC PCM Empty, Get IAV Desc Error");
    return -1;
  }
  if (got < 0) return -1;
  s.last_taken_pts = b->pts;
  return 0;
}

namespace {

// ---- taking and releasing ----
bool release() {
  adec_state_t& s = dec();
  if (iavobj_update_desc_buf_rp(s.object) != 0) {
    status(ST_RELEASE);
    s.error = -1;
    return false;
  }
  return true;
}

// The next chunk into the record; false (and the flags of a failed take) when none.
bool take_chunk() {
  adec_state_t& s = dec();
  if (adec_get_bits(s.object, &s.desc) != 0 || s.desc.size == EMPTY) {
    s.held = 0;
    s.bits_ready = 0;
    s.error = -1;
    status(ST_NO_DESC);
    return false;
  }
  s.held = 1;
  s.error = 0;
  s.chunk_word = s.desc.word;
  return true;
}

// Sound playback: the chunk behind the bytes not yet consumed, when it fits the free space of the
// bitstream buffer; a chunk that does not is released and counted, and the buffer is kept.
void append() {
  adec_state_t& s = dec();
  if (!s.work) return;
  const uint32_t room = BITS_BYTES - std::min(s.left, BITS_BYTES);
  if (s.desc.size > room || s.desc.size > s.unit) {
    printk("Error Audio Bitstream Size !!!!");
    ++s.bad_chunks;
    if (release()) s.held = 0;
    return;
  }
  if (s.left && s.rd != s.work) std::memmove(s.work, s.rd, s.left);
  s.rd = s.work;
  std::memcpy(s.work + s.left, dram_at<uint8_t>(s.desc.addr), s.desc.size);
  s.left += s.desc.size;
}

// AC-3 in either byte order: the sync word tells which.
void ac3_byte_order() {
  adec_state_t& s = dec();
  if (s.format != 0x50 || !s.rd || s.left < 2) return;
  ac3dec_cfg.byte_order = s.rd[0] == 0x77 && s.rd[1] == 0x0B ? 0 : 1;
  aud_dec_plugin_table[ADEC_SETUP][5]();
}

void load_bits() {
  adec_state_t& s = dec();
  if (BITS_BYTES - s.left < s.unit) {
    s.bits_ready = 1;
    return;
  }
  if (s.held && !release()) printk("[ADEC] Update IAV descriptor error in first frame");
  if (!take_chunk()) return;
  s.cur = ring_slot(s.wi);
  append();
  ac3_byte_order();
  s.bits_ready = 1;
}

// ---- the codec ----
// The registers the cells read: the stream's and the current chunk's.
adec_regs_t& fill_regs() {
  adec_state_t& s = dec();
  adec_regs_t& r = *aud_adec_regs();
  r.format = s.format;
  r.channels = s.channels;
  r.out_channels = s.out_channels;
  r.stream_type = s.aac_type;
  r.stream_word = s.aac_word;
  r.rate = s.rate;
  r.rate_set = s.rate_set;
  r.last_chunk = s.desc.flags ? 1 : 0;
  r.in_ptr = s.rd;
  r.in_left = s.left;
  r.frame = reinterpret_cast<int16_t*>(s.cur);
  r.frame_bytes = s.cur ? frame_bytes() : 0;
  r.filled = s.filled;
  r.samples_per_frame = s.samples_per_frame;
  r.decoded = s.decoded;
  return r;
}

void decode_call() {
  adec_state_t& s = dec();
  adec_regs_t& r = fill_regs();
  r.produced = 0;
  r.consumed = 0;
  r.codec_end = 0;
  r.out_rate = 0;
  aud_dec_plugin_table[ADEC_DECODE][aud_format_column(s.format) % AUD_COLUMNS]();
  s.consumed = std::min(r.consumed, s.left);
  s.produced = r.produced;
  s.filled = std::min<uint32_t>(r.filled, s.samples_per_frame);
  s.codec_error = static_cast<uint32_t>(r.error);
  s.codec_end = r.codec_end;
  if (r.out_rate) s.rate = r.out_rate;
  s.partial = s.filled < s.samples_per_frame ? 1 : 0;
}

// The frame being filled goes to the output task.
void hand_over() {
  adec_state_t& s = dec();
  ++s.decoded;
  ++s.pending;
  uint32_t flags = s.desc.flags;
  if (s.repeat_mark) {
    s.repeat_mark = 0;
    flags = 1;
  }
  const aud_frame_info_t f{s.chunk_word,
                           s.frame_pts,
                           s.desc.addr,
                           s.cur ? dram_phys(s.cur) : 0,
                           s.desc.size,
                           flags,
                           sound() && s.eos ? 1u : 0u};
  aud_frame_post(T_ADEC, f, &ctx().adec_status, ST_NO_BLOCK);
  s.wi = static_cast<uint8_t>((s.wi + 1) % RING);
  s.cur = ring_slot(s.wi);
  s.filled = 0;
  to_aout(0x1400);
}

// The rest of the frame from sample `from` on is silence.
void zero_rest(uint32_t from) {
  adec_state_t& s = dec();
  if (!s.cur) return;
  const uint32_t words = frame_bytes() / 4;
  if (from < words) std::memset(s.cur + from, 0, (words - from) * 4);
  clean_d_cache_region(s.cur, frame_bytes());
}

void movie_pass() {
  adec_state_t& s = dec();
  s.tries = 0;
  while (s.filled < s.samples_per_frame && s.tries < 3) {
    ++s.tries;
    if (s.pending >= RING) {
      status(ST_RING_FULL);
      continue;
    }
    bool next_chunk = false, end = false, handed = false;
    if (!s.bits_ready) {
      if (s.eos) end = true;
      else {
        status(ST_NO_CHUNK);
        next_chunk = true;
      }
    } else {
      if (s.desc.pts - s.last_decoded_pts > s.drift_limit) printk("ADEC APTS Drift");
      s.last_decoded_pts = s.desc.pts;
      if (!s.partial) s.frame_pts = s.desc.pts;
      // An empty last chunk (the end mark) only closes the frame begun.
      const bool end_mark = s.desc.flags && s.desc.size == 0;
      if (end_mark) s.produced = s.codec_error = 0;
      else decode_call();
      if (s.codec_error) notify_player(0xC0000806);
      if (s.desc.flags) {
        s.eos = 1;
        ctx().dec_end = 1;
        clr_flg(ctx().flag_id, ~FLGPTN{0x2});
      }
      if (s.produced && !s.partial) {
        hand_over();
        handed = true;
      } else if (s.eos && (!end_mark || s.partial)) {
        zero_rest(s.partial ? s.filled : 0);
        hand_over();
        handed = true;
      }
      if (s.eos) {
        if (s.prefill_done) {
          to_aout(0x1403);
          s.sm.next = 3;
        }
        end = true;
      } else {
        next_chunk = true;
      }
    }
    if (next_chunk) {
      s.bits_ready = 1;
      if (s.held && s.repeat_req == 0 && !release()) s.bits_ready = 0;
      if (take_chunk()) {
        s.left = s.desc.size;
        s.rd = dram_at<uint8_t>(s.desc.addr);
      }
      // One frame a pass: the output asks again for the next.
      if (handed) break;
    }
    if (end) {
      s.bits_ready = 0;
      if (s.eos_passes >= 2) aud_clk_tick_off(0);
      ++s.eos_passes;
      // Nothing more will come: the pass is over.
      break;
    }
  }
  s.tries = 0;
  s.filled = s.partial && !s.eos ? s.filled : 0;
}

void sound_pass() {
  adec_state_t& s = dec();
  if (s.eos) return;
  s.tries = 0;
  bool handed = false;
  while (!handed && s.filled < s.samples_per_frame && s.tries < 3) {
    ++s.tries;
    if (s.pending >= RING) continue;
    if (s.bits_ready) {
      decode_call();
      // As in a movie: a stream the codec cannot decode is the player's to stop (the bytes left
      // behind the last frame are no stream).
      if (s.codec_error && s.desc.flags != 1) notify_player(0xC0000806);
      if (!s.rate_set) {
        aud_set_sample_freq(s.rate, 1);
        s.rate_set = 1;
      }
      s.left -= s.consumed;
      s.rd += s.consumed;
      if (s.desc.flags == 1) {
        const bool done = s.left <= 8 || s.codec_end;
        s.eos = done ? 1 : 0;
        s.bits_ready = done ? 0 : 1;
      }
      if ((s.produced && !s.partial) || s.eos) {
        if (s.eos && s.partial) zero_rest(s.filled);
        hand_over();
        handed = true;
      }
    } else {
      status(ST_NO_CHUNK);
    }
    if (s.desc.flags != 1 && BITS_BYTES - s.left >= s.unit) {
      if (s.held && !release()) s.bits_ready = 0;
      if (take_chunk()) {
        s.bits_ready = 1;
        append();
      } else if (s.left < s.unit) {
        s.bits_ready = 0;
      }
    }
    if (s.eos) break;
  }
  s.tries = 0;
  if (!s.partial) s.filled = 0;
}

void one_pass() {
  if (sound()) sound_pass();
  else movie_pass();
}
void decode_one() { one_pass(); }
void decode_two() {
  one_pass();
  one_pass();
}

// ---- set-up, start, resume ----
void adec_setup() {
  adec_state_t& s = dec();
  const unsigned col = aud_format_column(s.format) % AUD_COLUMNS;
  fill_regs();
  aud_dec_plugin_table[ADEC_SETUP][col]();
  aud_dec_plugin_table[ADEC_INIT][col]();
  s.pending = s.consumed = s.eos = s.bits_ready = s.left = s.rate_set = 0;
  s.partial = s.produced = s.held = s.prefill_done = 0;
  s.decoded = s.filled = s.tries = 0;
}

void sound_stopped_notices() {
  if (!sound()) return;
  notify_player(0x50000024);
  aud_signal_sound_aout_stopped();
}

void full_reset() {
  adec_state_t& s = dec();
  aud_clk_tick_off(0);
  s.pending = s.decoded = s.eos = s.bits_ready = s.consumed = s.left = 0;
  s.wi = s.ri = s.partial = s.produced = s.held = s.synced = 0;
  s.skip_req = s.repeat_req = s.repeat_mark = s.codec_error = 0;
  s.codec_end = s.rate_set = s.prefill_done = s.eos_passes = 0;
  s.filled = 0;
  s.target_pts = -1;
  ctx().dec_end = 0;
  aud_clk_watch_off(0);
  s.last_decoded_pts = 0;
  aud_discard_msgs(T_ADEC, 64);
  if (sound()) {
    if (s.sound_stop) notify_player(0x50000024);
    aud_signal_sound_aout_stopped();
    s.sound_stop = 0;
  }
}

void adec_stop_reset() {
  aud_dec_plugin_table[ADEC_STOP][aud_format_column(dec().format) % AUD_COLUMNS]();
  full_reset();
}

void back_to_ready() {
  adec_state_t& s = dec();
  s.pending = s.decoded = s.eos = s.bits_ready = s.consumed = s.left = 0;
  s.wi = s.ri = s.partial = s.produced = s.held = s.prefill_done = s.eos_passes = 0;
  s.filled = 0;
  ctx().dec_end = 0;
  aud_clk_tick_off(0);
  sound_stopped_notices();
}

void pause_common() {
  adec_state_t& s = dec();
  s.bits_ready = s.consumed = s.partial = s.produced = s.prefill_done = s.eos_passes = 0;
  ctx().dec_end = 0;
  aud_clk_tick_off(0);
  sound_stopped_notices();
}
void adec_pause() { pause_common(); }
void adec_drain_pause() {
  adec_state_t& s = dec();
  pause_common();
  s.synced = 0;
  s.skip_req = s.repeat_req = s.repeat_mark = s.codec_error = s.codec_end = s.rate_set = 0;
  s.target_pts = -1;
  s.last_decoded_pts = 0;
  aud_discard_msgs(T_ADEC, 64);
}

void frame_consumed() {
  adec_state_t& s = dec();
  if (s.pending > 0) {
    --s.pending;
    s.ri = static_cast<uint8_t>((s.ri + 1) % RING);
  }
  if (msg().param1) s.skip_req = 1;
  if (msg().param2) s.repeat_req = 1;
  s.sm.next = s.sm.state;
}

void flush_row() {
  aud_dec_plugin_table[ADEC_FLUSH][aud_format_column(dec().format) % AUD_COLUMNS]();
  // A sound that ran to its end drains here: the player hears of its end when the drain ends,
  // else it would wait in playing for ever.
  if (sound() && dec().eos) dec().sound_stop = 1;
}

// Steps 3 to 6 of the start and the resume: the prefill, then the output is told to play.
void prefill_and_play(uint16_t start_code, bool resumed) {
  adec_state_t& s = dec();
  if (!s.synced) {
    ctx().dec_end = 0;
    s.sm.next = 1;
    aud_signal_video_audio();
    aud_notify_aout_stopped();
    s.sound_stop = 0;
    return;
  }
  SYSTIM t0{};
  get_tim(&t0);
  for (int k = 0; k < 32 && s.decoded < RING && !s.eos; ++k) {
    one_pass();
    if (!s.held) break;
  }
  if (s.decoded >= RING || s.eos) s.prefill_done = 1;
  if (!sound()) s.prefill_done = 1;
  while (!s.prefill_done) {
    one_pass();
    dly_tsk(5);
    if (s.decoded >= RING || s.eos) {
      s.prefill_done = 1;
      break;
    }
    SYSTIM t{};
    get_tim(&t);
    const uint32_t ms = static_cast<uint32_t>(t.ltime - t0.ltime);
    if (ms > s.prefill_ms) {
      printk("Audio: Not enough decoded frames in %dmsec", static_cast<int>(ms));
      break;
    }
  }
  if (!s.prefill_done) {
    ctx().dec_end = 0;
    s.sm.next = 1;
    full_reset();
    s.synced = 0;
    aud_signal_sound_adec();
    notify_player(0x50000024);
    aud_signal_sound_aout_stopped();
    aud_aout_cleanup();
    aud_notify_aout_stopped();
    return;
  }
  to_aout(start_code);
  if (s.eos && (!sound() || resumed)) {
    to_aout(0x1403);
    s.sm.next = 3;
    ctx().dec_end = 0;
  }
  s.sound_stop = 0;
}

void adec_start() {
  adec_state_t& s = dec();
  const uint16_t code = msg().code == 0x109 ? 0x1402 : 0x1401;
  s.prefill_done = 0;
  s.cur = ring_slot(s.wi);
  if (!take_chunk()) {
    s.bits_ready = 0;
  } else if (sound()) {
    s.rd = s.work;
    append();
    ac3_byte_order();
    s.bits_ready = 1;
  } else {
    s.frame_pts = s.desc.pts;
    s.left = s.desc.size;
    s.rd = dram_at<uint8_t>(s.desc.addr);
    s.bits_ready = 1;
  }
  prefill_and_play(code, false);
}

void adec_resume() {
  adec_state_t& s = dec();
  s.target_pts = 1;
  s.synced = 1;
  ctx().out_enable = 1;
  if (s.eos) {
    s.prefill_done = 1;
    to_aout(0x1404);
    to_aout(0x1403);
    s.sm.next = 3;
    ctx().dec_end = 0;
    return;
  }
  s.prefill_done = 0;
  if (sound()) load_bits();
  prefill_and_play(0x1404, true);
}

void nop() {}

// ---- tables ----
// Class 0: 0x100 .. 0x10A.
constexpr uint8_t C0[N * 11] = {
    1, X, X, X, X, X, X, X, X, X, 0,  // 0 idle
    1, 2, X, 0, X, X, X, X, X, 5, 0,  // 1 ready
    X, X, X, X, 2, 2, 2, 2, 2, X, 0,  // 2 decoding
    X, X, X, X, 3, 3, 3, 3, 3, X, 0,  // 3 draining
    X, X, X, X, X, X, X, X, X, X, X,  // 4
    X, X, X, X, 5, 5, 5, 5, 5, X, 0,  // 5 muted
    X, X, X, 0, X, X, 2, X, X, X, 0,  // 6 paused
};
// Class 4: 0x4100 .. 0x4106 from the output task.
constexpr uint8_t C4[N * 7] = {
    X, X, X, X, X, X, X,  // 0
    X, X, X, X, X, X, X,  // 1
    3, 4, 1, 5, X, 2, 6,  // 2
    3, 4, 1, 3, 3, 3, 6,  // 3
    X, X, X, X, X, X, X,  // 4
    3, 4, 1, X, 2, 5, 6,  // 5
    X, X, X, X, X, X, X,  // 6
};
// Classes 2 and 3 send nothing here; the tick (class 6) is refused.
constexpr auto filled7(uint8_t v) {
  std::array<uint8_t, N> a{};
  for (auto& x : a) x = v;
  return a;
}
constexpr auto C23 = filled7(0);
constexpr auto C6 = filled7(X);

constexpr auto handlers() {
  std::array<aud_handler_t, N * N> h{};
  for (auto& x : h) x = nop;
  auto set = [&](unsigned from, unsigned to, aud_handler_t f) { h[from * N + to] = f; };
  set(0, 1, adec_setup);
  set(1, 1, adec_setup);
  set(1, 2, adec_start);
  set(1, 5, adec_start);
  set(1, 0, adec_stop_reset);
  set(6, 0, adec_stop_reset);
  for (unsigned s : {0u, 2u, 3u, 5u}) set(s, 0, full_reset);
  set(2, 2, decode_one);
  set(5, 5, decode_two);
  set(6, 2, adec_resume);
  set(2, 3, flush_row);
  set(5, 3, flush_row);
  for (unsigned s : {2u, 3u, 5u}) set(s, 4, frame_consumed);
  set(2, 1, back_to_ready);
  set(5, 1, back_to_ready);
  set(3, 1, full_reset);
  set(2, 6, adec_pause);
  set(5, 6, adec_pause);
  set(3, 6, adec_drain_pause);
  return h;
}
constexpr auto H = handlers();

constexpr uint16_t STATIC_CODES[] = {0x6000};
constexpr aud_class_table_t NONE{nullptr, 0};

}  // namespace

const aud_task_def_t adec_task_def = {
    "audio_decode_task",
    AUD_ADEC,
    N,
    {{C0, 11}, NONE, {C23.data(), 1}, {C23.data(), 1}, {C4, 7}, NONE, {C6.data(), 1}},
    H.data(),
    STATIC_CODES,
    1};

// ---- the playback calls ----

int aud_start_decode(const aud_dec_request_t* r) {
  if (!r || !aud_dec_format_supported(r->format)) return -1;
  if (aud_get_adec_state() != 0 || aud_get_aout_state() != 0) {
    printk("I am running......don't push me");
    return -1;
  }
  adec_state_t& s = dec();
  aout_state_t& o = *aud_aout();
  const bool snd = r->user != 0;
  o.format = r->format;
  o.output_mode = snd ? 0 : r->out_mode;
  o.sound_only = snd ? 1 : 0;
  // A movie's sound waits for its own first picture, not for one of an earlier run.
  if (!snd) o.vout_started = 0;
  s.user = snd ? 1 : 0;
  if (snd) {
    s.target_pts = 1;
    s.synced = 1;
  }
  s.object = r->object;
  s.format = r->format;
  s.channels = r->channels ? r->channels : 2;
  s.out_channels = r->out_channels ? r->out_channels : 2;
  s.aac_type = r->aac_type;
  s.aac_word = r->aac_word;
  s.rate = r->rate ? r->rate : 48000;
  s.prefill_ms = r->prefill_ms;
  aud_set_sample_freq(s.rate, 1);
  o.rate = i2s_config()->rate;
  s.slot_extra = i2s_config()->word_size;
  const aud_rate_rec_t* rr = i2s_config()->rate_rec;
  const uint8_t ratio = ctx().rate_ratio ? ctx().rate_ratio : 1;
  s.drift_limit = aud_dec_frame_duration(r->format, rr ? rr->family : 0, ratio);
  o.frame_ticks = s.drift_limit;
  aout_set_fade_steps(r->fade_in_ms, r->fade_out_ms);
  if (r->format == 0x50) {
    ac3dec_config& a = ac3dec_cfg;
    const aud_ac3_opts_t& k = r->ac3;
    a.karaoke_row = k.karaoke_row;
    a.compression_mode = k.compression_mode;
    a.stereo_mode = k.stereo_mode;
    a.dual_mono_mode = k.dual_mono_mode;
    a.output_mode = k.output_mode;
    a.lfe_out = k.lfe_out;
    a.channel_order = k.channel_order;
    a.word_length = k.word_length;
    a.out_channels = k.out_channels;
    a.boost = k.boost;
    a.cut = k.cut;
    a.pcm_scale = k.pcm_scale;
    a.byte_order = k.byte_order;
    a.print_warnings = 0;
  }
  ctx().clk_mode = r->clk_mode;
  aud_aout_enable();
  const aud_frame_row_t& row = aud_dec_frame_row(r->format);
  s.samples_per_frame = row.samples;
  s.unit = aud_dec_bits_unit(r->format, snd ? 1 : 0);
  if (aud_format_column(r->format) == 6 && r->adpcm_samples)
    s.samples_per_frame = static_cast<uint16_t>(r->adpcm_samples);
  o.samples_per_frame = s.samples_per_frame;
  s.bad_chunks = 0;
  // The output is idle: the ring the last beep left behind is not played and gives its memory
  // to the decode flow (the next beep takes it again), which on 24-bit slots needs it all.
  if (ctx().beep_flow_on) aud_free_beep_flow_mem();
  const int mem = aud_alloc_dec_flow_mem();
  s.work = aud_dec_bits_buf();
  s.rd = s.work;
  s.cur = ring_slot(0);
  const aud_task_ids_t& d = *aud_task_ids(T_ADEC);
  aud_send_msg(d.cmd_q, d.msg_pool, 0x100, 0, 0);
  const aud_task_ids_t& out = *aud_task_ids(T_AOUT);
  aud_send_msg(out.cmd_q, out.msg_pool, 0x400, 0, 0);
  s.last_desc_pts = 0;
  return mem;
}

void aud_set_first_vpts(uint32_t pts) {
  loc_mtx(aud_task_ids(T_ADEC)->mutex);
  dec().target_pts = static_cast<int32_t>(pts);
  unl_mtx(aud_task_ids(T_ADEC)->mutex);
}

namespace {
bool both(uint8_t d, uint8_t o) { return aud_get_adec_state() == d && aud_get_aout_state() == o; }
void to_adec(uint16_t code) {
  const aud_task_ids_t& d = *aud_task_ids(T_ADEC);
  aud_send_msg(d.cmd_q, d.msg_pool, code, 0, 0);
}
void to_out(uint16_t code) {
  const aud_task_ids_t& o = *aud_task_ids(T_AOUT);
  aud_send_msg(o.cmd_q, o.msg_pool, code, 0, 0);
}
}  // namespace

void fw_decode_run() {
  if (!both(1, 1)) {
    printk("I am running......don't push me");
    return;
  }
  to_adec(ctx().mute ? 0x109 : 0x101);
}

void aud_send_decode_event6() {
  if (!sound()) {
    fw_decode_run();
    return;
  }
  if (!both(6, 12)) {
    printk("I am running......don't push me");
    return;
  }
  to_adec(0x106);
}

void aud_pause_output() {
  if (sound()) {
    if (both(6, 12)) {
      aud_notify_aout_stopped();
      printk("Audio Block Already paused");
    } else {
      to_out(0x40A);
    }
    return;
  }
  fw_stop_output();
}

void fw_stop_output() {
  if (ctx().dec_end) {
    aud_notify_aout_stopped();
  } else if (both(1, 1)) {
    aud_notify_aout_stopped();
    printk("Audio Block Already Stopped");
  } else {
    to_out(0x403);
  }
}

void fw_stop_output_if_running() {
  if (!ctx().dec_end && !both(1, 1)) aud_aout_halve_level();
  fw_stop_output();
}

void aud_send_aout_event9() {
  aud_aout_enable();
  to_out(0x409);
}

int aud_stop_decode() {
  aud_aout_enable();
  to_adec(0x103);
  to_out(0x404);
  const int r = aud_poll(30, 100, [] { return both(0, 0); });
  // A task not yet idle may still use the flow memory: it stays until a later stop.
  if (r == 0) aud_free_dec_flow_mem();
  return r;
}

int aud_wait_output_ready() {
  return aud_poll(20, 300, [] { return both(1, 1); });
}
int aud_wait_output_paused() {
  return aud_poll(20, 300, [] { return both(6, 12); });
}
int aud_wait_decode_running() {
  return aud_poll(10, 100, [] { return both(2, 2) || both(5, 10); });
}
int aud_dec_or_out_busy() { return aud_get_adec_state() != 0 || aud_get_aout_state() != 0 ? 1 : 0; }

uint32_t aud_get_dec_end() {
  loc_mtx(aud_task_ids(T_ADEC)->mutex);
  const uint32_t e = ctx().dec_end;
  unl_mtx(aud_task_ids(T_ADEC)->mutex);
  return e;
}

// The fade speeds of the mute and unmute calls, slowest last.
const uint16_t aud_fade_speed[4] = {0x20D0, 0x1250, 0x09DA, 0x0524};
