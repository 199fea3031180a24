// Beeps: the short PCM clips of the ROM file system (key clicks, shutter, power-on and power-off,
// error tones), brought to the output rate by repeating or dropping samples, and played by the
// output task alone on the playback ring or mixed into a playback by post-processing stage 15.
// The calls run in the caller's task and are serialised by the audio semaphore; the output task
// plays; the audio event flag joins them (bit 0 the last beep is done, bit 1 beeps are allowed).
#include "aud_beep.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "arch/dram.h"
#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "audio/aud_play.h"
#include "audio/postprocess.h"
#include "printk.h"
#include "romfs.h"
#include "sysmem.h"

namespace {

constexpr unsigned T_AOUT = 3;
constexpr uint32_t PERIOD_UNIT =
    512;  // stereo words of a period alone on the ring, per ratio class

// The clip names: entries of group 0 only (the 11 kHz and 8 kHz families' clips lie at ids 32 and
// 64 of it); the 44.1 kHz and 32 kHz groups name nothing.
struct aud_beep_name_t {
  char name[40];
  uint8_t ratio;
  uint8_t channels;
};
static_assert(sizeof(aud_beep_name_t) == 42, "42-byte entries of the name table");
constexpr const char* BASES[6] = {"poweron", "poweroff", "optone",
                                  "shutter", "error",    "short_shutter"};
constexpr const char* SUFFIXES[3] = {"_12k.pcm", "_11k.pcm", "_8k.pcm"};

constexpr auto NAMES = [] {
  std::array<aud_beep_name_t, 3 * 6> t{};
  for (unsigned f = 0; f < 3; ++f)
    for (unsigned b = 0; b < 6; ++b) {
      aud_beep_name_t& e = t[f * 6 + b];
      unsigned n = 0;
      for (const char* p = BASES[b]; *p; ++p) e.name[n++] = *p;
      for (const char* p = SUFFIXES[f]; *p; ++p) e.name[n++] = *p;
      e.ratio = 4;
      e.channels = 1;
    }
  return t;
}();

const aud_beep_name_t* name_of(unsigned group, unsigned id) {
  if (group != 0) return nullptr;
  const unsigned family = id / 32, b = id % 32;
  return family < 3 && b < 6 ? &NAMES[family * 6 + b] : nullptr;
}

aud_beep_rec_t& bp() { return *aud_beep(); }
aud_ctx_t& ctx() { return *aud_ctx(); }

struct OutLock {
  OutLock() { loc_mtx(aud_task_ids(T_AOUT)->mutex); }
  ~OutLock() { unl_mtx(aud_task_ids(T_AOUT)->mutex); }
};

// The output states in which it is still busy with a beep: stopping, draining, beeping.
bool output_busy() {
  if (aud_aout()->beeping) return true;
  const uint8_t s = aud_get_aout_state();
  return s == 3 || s == 4 || s == 6;
}

// Steps 1 to 3 of every beep call: the semaphore, beeps allowed, the output free, the last beep
// done within `done_ms`; then the request to the output task. The semaphore is held on success.
int request(uint8_t id, uint32_t level, uint32_t done_ms) {
  const aud_ctx_t& c = ctx();
  // Without the clip buffer no clip can be read: there is no beep to play.
  if (!bp().clip_buf) return -1;
  if (twai_sem(c.sem_id, 1) != E_OK) return -1;
  FLGPTN got = 0;
  if (twai_flg(c.flag_id, AUD_BEEPS_ALLOWED, TWF_ORW, &got, 1) != E_OK || output_busy() ||
      twai_flg(c.flag_id, AUD_BEEP_DONE, TWF_ORW, &got, static_cast<TMO>(done_ms)) != E_OK) {
    sig_sem(c.sem_id);
    return -1;
  }
  aud_aout()->beeping = 1;
  clr_flg(c.flag_id, ~AUD_BEEP_DONE);
  aud_beep_set_ratio(id);
  bp().repeat = 0;
  aud_aout_enable();
  const aud_task_ids_t& o = *aud_task_ids(T_AOUT);
  aud_send_msg(o.cmd_q, o.msg_pool, 0x405, id, level);
  return 0;
}

// ---- the output task's side ----

// The clip into the shared buffer and the period layout; -1 when there is nothing to play.
int load_clip(uint8_t id, uint32_t level, bool standalone, uint32_t words) {
  aud_beep_rec_t& b = bp();
  const aud_beep_clip_t& c = b.clip[b.group % AUD_BEEP_GROUPS][id];
  postproc_config.stage_param[POSTPROC_STAGE_BEEP] = level;
  b.cur_id = id;
  // A clip the ROM does not hold is read nowhere: the beep is over at once.
  if (c.size == AUD_BEEP_NO_CLIP || !c.addr) {
    printk("Beep Type = %d : ROM FS Read Fail", id);
    return -1;
  }
  if (!c.loaded) {
    const aud_beep_name_t* n = name_of(b.group, id);
    if (!n || romfs_read(n->name, c.addr, c.size, 0) != static_cast<int>(c.size)) {
      std::memset(c.addr, 0, c.size);
      printk("Beep Type = %d : ROM FS Read Fail", id);
    }
    clean_d_cache_region(c.addr, c.size);
  }
  const uint32_t ratio = c.ratio ? c.ratio : 1, ch = c.channels ? c.channels : 1;
  const uint32_t period = standalone ? ratio * PERIOD_UNIT : words;
  if (period == 0) return -1;
  b.clip_samples = (c.size / 2) & ~1u;
  b.periods = (ratio * (b.clip_samples / ch) + period - 1) / period;
  b.period_index = 0;
  b.finished = 0;
  const uint8_t mode = standalone ? 1 : 0;
  // Alone on the ring a period is laid out for the port's slots: twice the words for 24-bit ones.
  const uint32_t stride = standalone ? period * aud_out_slot_words() : period;
  if (id != b.last_id || !ctx().beep_flow_on || mode != b.last_mode ||
      b.samples_per_block != stride) {
    if (ctx().beep_flow_on) aud_free_beep_flow_mem();
    b.ring_mode = mode;
    b.samples_per_block = static_cast<uint16_t>(stride);
    if (aud_alloc_beep_flow_mem() != 0) {
      aud_free_beep_flow_mem();
      return -1;
    }
    b.last_mode = mode;
  }
  b.last_id = id;
  auto* p = reinterpret_cast<uint32_t*>(
      (reinterpret_cast<uintptr_t>(ctx().beep_area) & ~uintptr_t{7}) + 8);
  for (unsigned i = 0; i < AUD_RING_DESCS; ++i)
    b.period_buf[i] = standalone || i == 0 ? p + i * stride : nullptr;
  b.desc = reinterpret_cast<aud_dma_desc_t*>(p + (standalone ? AUD_RING_DESCS * stride : stride));
  b.status = reinterpret_cast<uint32_t*>(b.desc + AUD_RING_DESCS);
  postproc_clip = postproc_clip_t{reinterpret_cast<const int16_t*>(c.addr), ch, b.clip_samples / ch,
                                  0, period, b.factor, b.decimate,
                                  // Mixed, stage 15 applies the level; alone, the feed does.
                                  static_cast<uint8_t>(standalone ? level : 8), 0, 0, nullptr};
  return 0;
}

// One period into buffer `i` and its descriptor's stop bit when the beep ends with it.
void feed_period(unsigned i) {
  aud_beep_rec_t& b = bp();
  postproc_clip_t& k = postproc_clip;
  k.output = b.period_buf[i];
  postproc_clip_feed();
  aud_out_to_slots(b.period_buf[i], k.period);
  aud_dma_desc_t& d = b.desc[i];
  d.count = k.period * 4 * aud_out_slot_words();
  d.attr = AUD_DMA_CTL_PLAYBACK;
  if (b.stop_req) {
    b.stop_req = 0;
    b.finished = 1;
    b.repeat = 0;
    d.attr |= AUD_DMA_STOP;
  } else if (k.finished) {
    if (b.repeat) {
      k.position = 0;
      k.finished = 0;
    } else {
      b.finished = 1;
      d.attr |= AUD_DMA_STOP;
    }
  }
  clean_d_cache_region(b.period_buf[i], d.count);
  b.period_index = static_cast<uint8_t>((i + 1) % AUD_RING_DESCS);
}

}  // namespace

// ---- start-up ----

void aud_beep_init() {
  aud_beep_rec_t& b = bp();
  uint32_t largest = 0;
  const bool rom = romfs_is_ready() != 0;
  for (unsigned g = 0; g < AUD_BEEP_GROUPS; ++g)
    for (unsigned id = 0; id < AUD_BEEP_IDS; ++id) {
      aud_beep_clip_t& c = b.clip[g][id];
      const aud_beep_name_t* n = name_of(g, id);
      const int size = rom && n && romfs_exists(n->name) ? romfs_get_size(n->name) : -1;
      if (size >= 0)
        c = aud_beep_clip_t{nullptr, static_cast<uint32_t>(size), n->ratio, n->channels, 0};
      else c = aud_beep_clip_t{nullptr, AUD_BEEP_NO_CLIP, 0, 0, 0};
      if (size > static_cast<int>(largest)) largest = static_cast<uint32_t>(size);
    }
  VP blk = nullptr;
  b.clip_buf = nullptr;
  if (largest && pget_mpl(HEAP_MPLID, largest, &blk) == E_OK)
    b.clip_buf = static_cast<uint8_t*>(blk);
  if (!b.clip_buf) {
    ctx().alloc_status |= AUD_ALLOC_BEEP;
    printk("alloc Beep Src Buf error");
  }
  for (auto& group : b.clip)
    for (aud_beep_clip_t& c : group) c.addr = b.clip_buf;
  b.last_id = 0xFF;
  b.stop_req = 0;
  aud_aout()->beeping = 0;
  set_flg(ctx().flag_id, AUD_BEEP_DONE);
}

// ---- calls ----

void aud_beep_set_ratio(uint8_t id) {
  aud_beep_rec_t& b = bp();
  const i2s_config_t& cfg = *i2s_config();
  b.group = static_cast<uint8_t>(cfg.rate_rec->family % AUD_BEEP_GROUPS);
  const uint8_t c = b.clip[b.group][id].ratio;
  auto set = [&](uint8_t decimate, uint8_t factor) {
    b.decimate = decimate;
    b.factor = factor;
  };
  // Rows: the middle and the low rate of each family; columns: ratio classes 1, 2 and 4, each
  // {drop, factor}. The top rates repeat by the class itself.
  struct Choice {
    uint8_t decimate, factor;
  };
  static constexpr Choice BY_CLASS[2][3] = {{{1, 2}, {0, 1}, {0, 2}}, {{1, 4}, {1, 2}, {0, 1}}};
  int row = -1;
  switch (cfg.rate) {
    case 32000:
    case 44100:
    case 48000: set(0, c); return;
    case 16000:
    case 22050:
    case 24000: row = 0; break;
    case 8000:
    case 11025:
    case 12000: row = 1; break;
    default: return;
  }
  const int col = c == 1 ? 0 : c == 2 ? 1 : c == 4 ? 2 : -1;
  if (col < 0) {
    set(0, 1);
    printk("WARNING: wrong beep sound ratio for this sampling freq: %d", c);
    return;
  }
  set(BY_CLASS[row][col].decimate, BY_CLASS[row][col].factor);
}

int aud_beep_play(uint8_t id) {
  if (request(id, bp().volume, 50) != 0) return -1;
  sig_sem(ctx().sem_id);
  printk("Beep playback.....blocked loop......[app Blocked]");
  FLGPTN got = 0;
  wai_flg(ctx().flag_id, AUD_BEEP_DONE | AUD_BEEPS_ALLOWED, TWF_ANDW, &got);
  return 0;
}

int aud_beep_play_nowait(uint8_t id, uint32_t timeout_ms) {
  if (request(id, bp().volume, timeout_ms) != 0) return -1;
  sig_sem(ctx().sem_id);
  return 0;
}

int aud_beep_play_vol(uint8_t id, uint32_t volume) {
  if (request(id, volume < 8 ? volume : 8, 50) != 0) return -1;
  sig_sem(ctx().sem_id);
  return 0;
}

int aud_wait_beep_end() {
  const aud_ctx_t& c = ctx();
  if (twai_sem(c.sem_id, 1) != E_OK) return -1;
  clr_flg(c.flag_id, ~AUD_BEEPS_ALLOWED);
  FLGPTN got = 0;
  const bool done = twai_flg(c.flag_id, AUD_BEEP_DONE, TWF_ORW, &got, 1000) == E_OK;
  const bool busy = aud_poll(10, 100, [] { return !output_busy(); }) != 0;
  sig_sem(c.sem_id);
  return done && !busy ? 0 : -1;
}

void aud_set_beep_volume_level(uint32_t level) {
  OutLock l;
  bp().volume = level;
}

void aud_mute_output() {
  ctx().mute = 1;
  const aud_task_ids_t& o = *aud_task_ids(T_AOUT);
  aud_send_msg(o.cmd_q, o.msg_pool, 0x407, 0, 0);
  const bool there = aud_poll(30, 100, [] {
                       const uint8_t s = aud_get_adec_state();
                       return s == 5 || s == 1 || s == 0;
                     }) == 0;
  printk(there ? "[ADEC/AOUT]Its at mute status" : "[ADEC/AOUT]Its not at mute status");
  aud_adda_mute();
}

void aud_unmute_output() {
  ctx().mute = 0;
  const aud_task_ids_t& o = *aud_task_ids(T_AOUT);
  aud_send_msg(o.cmd_q, o.msg_pool, 0x408, 0, 0);
  aud_adda_unmute();
}

// ---- the output task's steps ----

void aud_beep_done() {
  aud_aout()->beeping = 0;
  bp().stop_req = 0;
  set_flg(ctx().flag_id, AUD_BEEP_DONE);
}

int aud_beep_start(uint8_t id, uint32_t level) {
  aud_beep_rec_t& b = bp();
  if (load_clip(id, level, true, 0) != 0) {
    aud_beep_done();
    return -1;
  }
  const uint32_t n = std::min<uint32_t>(b.periods, 8);
  for (uint32_t k = 0; k < AUD_RING_DESCS; ++k) {
    b.status[k] = 0;
    b.desc[k] = aud_dma_desc_t{dram_phys(b.period_buf[k]),
                               I2S_TX_FIFO,
                               dram_phys(&b.desc[(k + 1) % AUD_RING_DESCS]),
                               dram_phys(&b.status[k]),
                               b.samples_per_block * 4u,
                               AUD_DMA_CTL_PLAYBACK};
  }
  for (uint32_t k = 0; k < n && !b.finished; ++k) feed_period(b.period_index);
  aud_aout_enable();
  aud_clk_watch_on(0);
  aud_dma_start_out(b.desc, AUD_RING_DESCS, nullptr, 0);
  aout_state_t& o = *aud_aout();
  if (!o.tx_on) {
    i2s_tx_enable();
    o.tx_on = 1;
  }
  return 0;
}

void aud_beep_feed() {
  aud_beep_rec_t& b = bp();
  if (b.finished || !b.desc) return;
  feed_period(b.period_index);
}

void aud_beep_end() {
  aud_clk_watch_off(0);
  aout_state_t& o = *aud_aout();
  if (o.tx_on) {
    i2s_tx_disable();
    o.tx_on = 0;
  }
  aud_beep_done();
}

void aud_beep_mix_start(uint8_t id, uint32_t level, uint32_t words) {
  if (load_clip(id, level, false, words) != 0) {
    aud_beep_done();
    return;
  }
  postproc_config.stage_mask |= 1u << POSTPROC_STAGE_BEEP;
}

void aud_beep_mix_stage() {
  aud_beep_rec_t& b = bp();
  postproc_clip_t& k = postproc_clip;
  if (!b.finished && b.period_buf[0]) {
    k.output = b.period_buf[0];
    postproc_clip_feed();
    clean_d_cache_region(b.period_buf[0], k.period * 4);
    postproc_config.buf_d = b.period_buf[0];
    postproc_beep_mix();
    if (b.periods) --b.periods;
    if (k.finished) b.finished = 1;
  }
  if (b.stop_req || b.finished) {
    b.finished = 1;
    postproc_config.stage_mask &= ~(1u << POSTPROC_STAGE_BEEP);
    aud_beep_done();
  }
}
