// The audio framework's start-up: clocks and codec defaults, every kernel object, the audio
// heaps, the tasks' records, the five tasks and the clock objects; and the flow memory that a
// decode, encode, beep or external-codec flow takes from the heaps while it runs.
#include <array>
#include <cstring>

#include "aud_beep.h"
#include "audio/aud_ext.h"
#include "audio/aud_fw.h"
#include "audio/aud_hw.h"
#include "audio/aud_play.h"
#include "audio/aud_rec.h"
#include "audio/preprocess.h"
#include "hmi.h"
#include "printk.h"
#include "sysmem.h"
#include "system.h"

namespace {

constexpr unsigned N_MTX = 6, N_DTQ = 9, N_MPL = 7;
// One array holds the ids in this order: mutexes, data queues, memory pools. There is a mutex for
// each of the five tasks plus a common one, five command queues plus four frame queues, and five
// message pools plus two frame pools: 6 + 9 + 7 = 22. Another object changes one of these counts,
// the assertion below and possibly the index helpers.
constexpr unsigned KOBJS = N_MTX + N_DTQ + N_MPL;
static_assert(KOBJS == 22);
constexpr uint32_t DMA_AREAS[5] = {1024, 704, 1024, 704, 1024};

// ---- the tasks' tables ----
// Each task's definition comes with its source: the decode task's (aud_dec.cpp), the encode and
// input tasks' with the recording side (aud_rec.cpp), the output's (aud_out.cpp), the external
// codec's (aud_ext.cpp); they are constant-initialised, so this copy sees them whole.
const aud_task_def_t DEFS[AUD_TASKS] = {
    adec_task_def,
    aenc_task_def,
    ain_task_def,
    aout_task_def,
    ext_task_def,
};

// ---- the module's state ----
// The external codec's descriptor and status blocks as taken (the context holds them aligned).
struct ExtBlocks {
  // The address exactly as the pool returned it. rel_mpl needs that address, and the aligned one
  // in the context can no longer give it back.
  uint8_t* desc;
  uint8_t* status;
};

// The single record behind the accessors at the end of the start-up code. The kernel works
// directly in the static areas at its end, so they must outlive the queues, pools and tasks built
// on them.
struct AudState {
  aud_ctx_t ctx;
  adec_state_t adec;
  aenc_state_t aenc;
  ain_state_t ain;
  aout_state_t aout;
  extaud_state_t ext;
  aud_beep_rec_t beep;
  aud_task_ids_t ids[AUD_TASKS];
  int16_t kobj[KOBJS];
  bool kobj_set;
  uint8_t* dec_bits;
  uint8_t* beep_report;
  ExtBlocks ext_blocks;
  aud_task_run_t run[AUD_TASKS];
  // Static areas: the command and frame queues, the message and frame pools, the task stacks.
  VP_INT cmdq_area[AUD_TASKS][AUD_CMDQ_ENTRIES];
  VP_INT frameq_area[4][AUD_FRAMEQ_ENTRIES];
  alignas(8) uint8_t msg_pool_area[AUD_TASKS][AUD_MSG_POOL_AREA];
  alignas(8) uint8_t frame_pool_area[2][AUD_FRAME_POOL_AREA];
  alignas(8) uint8_t stacks[AUD_TASKS][AUD_TASK_STACK];
};
AudState aud;
FW_BSS(aud);

// The first call sets the ids to -1, whoever makes it, so a reader that comes before aud_init sees
// "not created" rather than 0. The flag keeps later calls from wiping ids that are already stored.
int16_t* kobj() {
  if (!aud.kobj_set) {
    for (int16_t& k : aud.kobj) k = -1;
    aud.kobj_set = true;
  }
  return aud.kobj;
}
int16_t& mutex_id(unsigned i) { return kobj()[i]; }
// Queues follow the six mutexes and pools follow the nine queues: dtq_id(5), the first frame
// queue, is entry 11, and mpl_id(6), the last frame pool, is entry 21.
int16_t& dtq_id(unsigned i) { return kobj()[N_MTX + i]; }
int16_t& mpl_id(unsigned i) { return kobj()[N_MTX + N_DTQ + i]; }

uint32_t* status_of(unsigned task) {
  aud_ctx_t& c = aud.ctx;
  uint32_t* const words[AUD_TASKS] = {&c.adec_status, &c.aenc_status, &c.ain_status, &c.aout_status,
                                      &c.ext_status};
  return words[task];
}

aud_sm_t* sm_of(unsigned task) {
  aud_sm_t* const sms[AUD_TASKS] = {&aud.adec.sm, &aud.aenc.sm, &aud.ain.sm, &aud.aout.sm, &aud.ext.sm};
  return sms[task];
}

// A block of `size` bytes from a pool, or null (and the failure bit set in `status`).
uint8_t* take(int16_t pool, uint32_t size, uint32_t* status, uint32_t bit) {
  VP blk = nullptr;
  // A heap whose creation failed has id -1 and is caught here before the kernel is asked. The
  // request polls, so a full pool gives null at once instead of waiting. The bit is or-ed in and
  // not cleared on success, so one status word can gather the result of several takes.
  if (pool <= 0 || size == 0 || pget_mpl(pool, size, &blk) != E_OK) {
    *status |= bit;
    return nullptr;
  }
  return static_cast<uint8_t*>(blk);
}

template <class T>
void give(int16_t pool, T*& blk) {
  // The pointer is taken by reference and cleared, so giving the same one twice does nothing the
  // second time, and a flow that got just some of its blocks can be released with the same calls.
  // The pool must be the one the block came from.
  if (blk) rel_mpl(pool, blk);
  blk = nullptr;
}

uint8_t* aligned8_plus8(uint8_t* p) {
  // Rounds down to 8 and then adds 8, so the address moves even when it was aligned already:
  // 0x1004 and 0x1000 both become 0x1008. The caller must have up to 8 spare bytes in the block
  // and must keep the original address if it wants to release it. Null stays null, so a failed
  // take is still visible.
  return p ? reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) & ~uintptr_t{7}) + 8) : nullptr;
}

// ---- the tasks ----
void adec_after(const audio_msg_t* m) {
  // The decode task's tick is switched off after every tick it takes.
  if ((m->code >> 12) == 6) aud_clk_tick_off(0);
}

[[noreturn]] void task_loop(unsigned n) {
  for (;;) aud_task_step(&aud.run[n]);
}

void audio_decode_task(VP_INT) { task_loop(0); }
void audio_encode_task(VP_INT) { task_loop(1); }
void audio_input_process_task(VP_INT) { task_loop(2); }
void audio_output_process_task(VP_INT) { task_loop(3); }
void external_audio_codec_task(VP_INT) { task_loop(4); }
// The index is the task number used throughout: DEFS, sm_of, status_of and the ids follow the same
// order, so a task moved here must move in those too.
constexpr TASK_FP ENTRIES[AUD_TASKS] = {audio_decode_task, audio_encode_task, audio_input_process_task,
                                        audio_output_process_task, external_audio_codec_task};

// ---- the start-up steps ----
void create_queues() {
  for (unsigned t = 0; t < AUD_TASKS; ++t) {
    const T_CDTQ c{0, AUD_CMDQ_ENTRIES, aud.cmdq_area[t]};
    dtq_id(t) = static_cast<int16_t>(acre_dtq(&c));
  }
  // Queues 5 and 6 become the frame queues of the two task pairs, 7 and 8 their spare queues;
  // create_tasks hands them out.
  for (unsigned q = 0; q < 4; ++q) {
    const T_CDTQ c{0, AUD_FRAMEQ_ENTRIES, aud.frameq_area[q]};
    dtq_id(AUD_TASKS + q) = static_cast<int16_t>(acre_dtq(&c));
  }
}

// Takes a block from an existing pool and makes a new pool inside it. The texts are, in order:
// block taken, block refused, pool created, pool refused. The third is used as a format with the
// id as its argument, so it must hold exactly one %d. On failure the id stays -1, which makes
// later takes from this heap fail cleanly.
void create_heap(ID from, uint32_t bytes, int16_t* id, const char* const texts[4]) {
  VP blk = nullptr;
  *id = -1;
  if (pget_mpl(from, bytes, &blk) != E_OK) {
    printk("%s", texts[1]);
    return;
  }
  printk("%s", texts[0]);
  const T_CMPL c{0, bytes, blk};
  const ER_ID r = acre_mpl(&c);
  if (r <= 0) {
    printk("%s", texts[3]);
    // Without a pool over it the block would have no owner, so it goes back to its parent.
    rel_mpl(from, blk);
    return;
  }
  *id = static_cast<int16_t>(r);
  printk(texts[2], r);
}

void create_pools() {
  for (unsigned t = 0; t < AUD_TASKS; ++t) {
    const T_CMPL c{0, AUD_MSG_POOL_SIZE, aud.msg_pool_area[t]};
    mpl_id(t) = static_cast<int16_t>(acre_mpl(&c));
  }
  for (unsigned p = 0; p < 2; ++p) {
    const T_CMPL c{0, AUD_FRAME_POOL_SIZE, aud.frame_pool_area[p]};
    mpl_id(AUD_TASKS + p) = static_cast<int16_t>(acre_mpl(&c));
  }
  aud_ctx_t& x = aud.ctx;
  static constexpr const char* CACHED[4] = {
      "Global audio cachable heap is created successfully......",
      "Global audio cachable heap creation fiailed ......",
      "Global audio cachable heap is created successfully(%d)......",
      "Global audio cachable heap creation fiailed ......"};
  static constexpr const char* NONCACHED[4] = {
      "Global audio non-cache heap is allocated successfully......",
      "Global audio non-cache heap allocation fiailed ......",
      "Global audio non-cache heap is created successfully (%d)......",
      "Global audio non-cache heap creation fiailed ......"};
  // Both heaps must exist before the DMA areas are taken, since those come from the second one.
  create_heap(HEAP_MPLID, AUD_HEAP_BYTES, &x.heap_id, CACHED);
  create_heap(NC_HEAP_MPLID, AUD_NC_HEAP_BYTES, &x.nc_heap_id, NONCACHED);
  uint8_t** const areas[5] = {&x.dma_area_a, &x.dma_area_b, &x.dma_area_c, &x.dma_area_d, nullptr};
  for (unsigned i = 0; i < 5; ++i) {
    uint8_t* a = aligned8_plus8(take(x.nc_heap_id, DMA_AREAS[i], &x.alloc_status, AUD_ALLOC_AREA));
    if (areas[i]) *areas[i] = a;
  }
  // The codecs keep 8-byte records in their work area: the heap's blocks are only 4-aligned.
  x.codec_work =
      aligned8_plus8(take(HEAP_MPLID, AUD_CODEC_WORK_BYTES + 8, &x.alloc_status, AUD_ALLOC_AREA));
  x.codec_work_on = x.codec_work ? 1 : 0;
  // A missing beep report is only printed; it leaves no bit in alloc_status.
  uint32_t ignored = 0;
  aud.beep_report = take(NC_HEAP_MPLID, 8, &ignored, 1);
  if (aud.beep_report) std::memset(aud.beep_report, 0, 8);
  else printk("alloc beep report buffer for DMA transfer error");
}

void create_locks() {
  for (unsigned i = 0; i < N_MTX; ++i) {
    const T_CMTX c{0, 2};
    mutex_id(i) = static_cast<int16_t>(acre_mtx(&c));
  }
  const T_CFLG f{1, 3};
  aud.ctx.flag_id = static_cast<int16_t>(acre_flg(&f));
  if (aud.ctx.flag_id < 0) printk("BEEP FLAG Error");
  // One unit at the start and one at most, so the semaphore admits a single holder at a time.
  const T_CSEM s{1, 1, 1};
  aud.ctx.sem_id = static_cast<int16_t>(acre_sem(&s));
  if (aud.ctx.sem_id < 0) printk("AUDIO WAND Error");
}

// Runs between create_locks, whose sixth mutex it stores in the context, and create_tasks, whose
// tasks work on these records. The input and output records are reset whole, the others field by
// field. alloc_status is left alone, so failures noted by create_pools survive.
void initial_records() {
  aud.adec.sm = {0, 0};
  aud.aenc.sm = {0, 0};
  aud.aenc.frames_per_req = 1;
  aud.ain = ain_state_t{};
  aud.ain.rate = 48000;
  aud.ain.full_gain = 0x7FFF;
  aud.ain.fade_in_step = 0x3000;
  aud.ain.fade_out_step = 0x2000;
  aud.ain.start_pts = 0xFFFFFFFF;
  aud.aout = aout_state_t{};
  aud.aout.rate = 48000;
  aud.aout.step_in = aud.aout.step_out = 0x4000;
  aud.aout.pts_word = 0xFFFFFFFF;
  aud.ext.sm = {0, 0};
  extaud_task_start();
  aud_ctx_t& c = aud.ctx;
  c.enc_format = 0;
  // Differs from the format set above, so the first aud_alloc_enc_flow_mem with that format goes
  // through its format-change path; with the flow off, nothing is released there and the format is
  // just noted.
  c.enc_alloc_format = 0xFF;
  c.mute = c.in_mute = 0;
  c.enc_flow_on = c.dec_flow_on = c.beep_flow_on = c.ext_flow_on = 0;
  c.silent_on = c.beep_buf_on = c.beep_buf2_on = 0;
  c.out_enable = 1;
  c.adec_status = c.aenc_status = c.ain_status = c.aout_status = c.ext_status = 0;
  c.dec_end = 0;
  c.mutex_id = mutex_id(5);
}

void create_tasks() {
  for (unsigned t = 0; t < AUD_TASKS; ++t) {
    std::memset(aud.stacks[t], 0, AUD_TASK_STACK);
    aud_task_ids_t& id = aud.ids[t];
    // The external codec task keeps -1 for its frame queue, spare queue and frame pool, because
    // the pairing below covers tasks 0 to 3.
    id = aud_task_ids_t{-1, -1, -1, -1, -1, -1, -1, -1};
    id.cmd_q = dtq_id(t);
    id.msg_pool = mpl_id(t);
    id.mutex = mutex_id(t);
    // Decode and output share the first frame queue, pool and spare queue; input and encode
    // the second.
    if (t < 4) {
      // Task 3 gets pair 0: queues 5 and 7 and pool 5. Task 2 gets pair 1: queues 6 and 8 and pool
      // 6.
      const unsigned pair = t == 0 || t == 3 ? 0 : 1;
      id.frame_q = dtq_id(AUD_TASKS + pair);
      id.spare_q = dtq_id(AUD_TASKS + 2 + pair);
      id.frame_pool = mpl_id(AUD_TASKS + pair);
    }
    aud.run[t] = aud_task_run_t{&DEFS[t], sm_of(t), &id, status_of(t), nullptr, nullptr, nullptr, nullptr};
    // A task without its command queue or its message pool could never take a message: its
    // loop would only spin on failed receives, so it is not started.
    if (id.cmd_q <= 0 || id.msg_pool <= 0) continue;
    // TA_ACT makes the task ready as soon as it is created, so its ids and its run record are
    // filled in before this point.
    const T_CTSK c{TA_HLNG | TA_ACT, 0, ENTRIES[t], AUD_TASK_PRI, AUD_TASK_STACK, aud.stacks[t]};
    const ER_ID tid = acre_tsk(&c);
    id.task = static_cast<int16_t>(tid);
    if (tid > 0) set_tsk_name(tid, DEFS[t].name);
  }
  aud.run[0].after = adec_after;
  aud.run[3].gate = aout_gate;
  aud.run[3].before = aout_before;
  aud.run[3].after = aout_after;
  aud.run[4].before = extaud_before;
}

void dsp_boot_setup() {
  // This sends a message to the output task, so the queue and pool ids must have been handed out
  // by create_tasks first.
  aud_set_output_volume(64);
  aud_pp_init();
  aud_pp_resample_init();
  aud.beep.volume = 8;
  if (aud_adda_lock() == 0) aud_adda_unlock();
  aud_adda_boot_hook();
  aud.beep.idle_mark = 0xFF;
}

}  // namespace

aud_ctx_t* aud_ctx() { return &aud.ctx; }
adec_state_t* aud_adec() { return &aud.adec; }
aenc_state_t* aud_aenc() { return &aud.aenc; }
ain_state_t* aud_ain() { return &aud.ain; }
aout_state_t* aud_aout() { return &aud.aout; }
extaud_state_t* aud_ext() { return &aud.ext; }
aud_beep_rec_t* aud_beep() { return &aud.beep; }
// The remainder keeps a wrong number inside the array: 5 gives task 0's ids instead of memory
// behind them.
aud_task_ids_t* aud_task_ids(unsigned n) { return &aud.ids[n % AUD_TASKS]; }
const int16_t* aud_kobj_ids() { return kobj(); }
const aud_task_def_t* aud_task_def(unsigned n) { return &DEFS[n % AUD_TASKS]; }

int aud_clock_codec_defaults() {
  i2s_config_t& c = *i2s_config();
  aud_adda_lock_create();
  // Slot mode 2: 64-bit frames, I2S mode 4, extra channels, clock polarity 1.
  c.frame = 0x40;
  c.mode = 4;
  c.word_size = 3;
  c.polarity = 1;
  // Both directions at 48000 Hz: rate family 0, rate code 0, the codec's code 2 (256 x fs).
  c.rate = 48000;
  *c.rate_rec = aud_rate_rec_t{aud.ctx.clk_mode, 0, 0, 2};
  c.mclk_code = 1;
  aud.ctx.rate_ratio = 1;
  return i2s_init();
}

void aud_dsp_boot_setup() { dsp_boot_setup(); }

// The order matters: the kernel objects come first, then the records that refer to them, then the
// tasks that use both, and after that the calls that send messages to a task.
void aud_init() {
  kobj();
  aud_clock_codec_defaults();
  create_queues();
  create_pools();
  create_locks();
  initial_records();
  aud_bind_codec_records();
  create_tasks();
  dsp_boot_setup();
  aud_create_clk_objs();
  aud_dma_ring_init();
  aud_dma_register_callbacks();
  aud_beep_init();
  aud_adda_set_outputs(0xF);
  aud_adda_set_param(2);
  if (aud_adda_lock() == 0) aud_adda_unlock();
  aud_adda_unmute();
  aud_install_dsp_ops();
  printk("audio tasks init done");
}

void aud_set_output_volume(uint32_t level) {
  aud_set_aout_volume_gain(level);
  // Level 0 sets the gain but sends no message. Other levels are sent one higher, so the start-up
  // level 64 travels as 65.
  if (level == 0) return;
  const aud_task_ids_t& o = aud.ids[3];
  aud_send_msg(o.cmd_q, o.msg_pool, 0x401, 0, level + 1);
}

int aud_frame_take(unsigned task, aud_frame_info_t* f, uint32_t* status, uint32_t miss) {
  const aud_task_ids_t& id = *aud_task_ids(task);
  VP_INT w = 0;
  // Polls, so an empty queue returns at once. The caller's record is then filled with all-ones
  // values, so a frame left from an earlier call can't be taken for a new one.
  if (prcv_dtq(id.frame_q, &w) != E_OK) {
    *f = aud_frame_info_t{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                          0xFFFFFFFF, 0xFFFFFFFF, 0xFF};
    *status |= miss;
    return -1;
  }
  auto* r = reinterpret_cast<aud_frame_info_t*>(w);
  *f = *r;
  // The block goes back only after the copy above; once released, it may be handed out for another
  // frame.
  rel_mpl(id.frame_pool, r);
  return 0;
}

int aud_frame_post(unsigned task, const aud_frame_info_t& f, uint32_t* status, uint32_t no_block) {
  const aud_task_ids_t& id = *aud_task_ids(task);
  VP blk = nullptr;
  if (pget_mpl(id.frame_pool, sizeof(aud_frame_info_t), &blk) != E_OK) {
    *status |= no_block;
    return -1;
  }
  *static_cast<aud_frame_info_t*>(blk) = f;
  // The queue carries the block's address, and whoever receives it releases the block, as
  // aud_frame_take does. The two tasks of a pair share queue and pool, so a frame posted as task 2
  // can be taken as task 1. The send waits while the queue is full.
  snd_dtq(id.frame_q, reinterpret_cast<VP_INT>(blk));
  return 0;
}

void aud_discard_msgs(unsigned n, int max) {
  const aud_task_ids_t& id = *aud_task_ids(n);
  for (int k = 0; k < max; ++k) {
    VP_INT w = 0;
    if (prcv_dtq(id.cmd_q, &w) != E_OK) break;
    auto* m = reinterpret_cast<audio_msg_t*>(w);
    // Static messages do not come from the pool and must not be released to it.
    if (!aud_is_static_msg(m)) rel_mpl(id.msg_pool, m);
  }
}

uint8_t* aud_dec_bits_buf() { return aud.ctx.dec_flow_on ? aud.dec_bits : nullptr; }

// ---- flow memory ----

int aud_alloc_dec_flow_mem() {
  aud_ctx_t& c = aud.ctx;
  if (c.dec_flow_on) {
    printk("audio decode flow mem had been allocated");
    return 0;
  }
  // Example: 1024 samples, output mode other than 1, a nonzero word size and 2 channels give 4 *
  // 1024 * 2 = 8192 bytes a frame, and 131072 for the ring of 16. A channel count of 0 counts as
  // 1, and with word size 0 the channels are not counted.
  const uint32_t n = aud.adec.samples_per_frame + (aud.aout.output_mode == 1 ? 8 : 0);
  const uint32_t factor = i2s_config()->word_size ? (aud.adec.out_channels ? aud.adec.out_channels : 1) : 1;
  const uint32_t frame = 4 * n * factor;
  c.dec_ring = take(c.heap_id, 16 * frame, &c.alloc_status, AUD_ALLOC_DEC_RING);
  aud.ids[0].flow_mark = aud.ids[3].flow_mark = -1;
  uint32_t m = aud.aout.samples_per_frame;
  // An odd block length is noted and then rounded up: 1025 samples set odd_frame to 1 and reserve
  // room for 1026.
  aud.aout.odd_frame = m & 1;
  m += m & 1;
  // With 24-bit slots each stereo word of a block takes two on the port.
  m *= aud_out_slot_words();
  c.play_area = take(c.heap_id, 16 * (72 + 4 * m), &c.alloc_status, AUD_ALLOC_PLAY_AREA);
  aud.dec_bits = take(c.heap_id, AUD_DEC_BITS_BYTES, &c.alloc_status, AUD_ALLOC_DEC_BITS);
  // Set even when a take failed: aud_free_dec_flow_mem does nothing while the flag is down, and
  // the blocks that were obtained would never go back.
  c.dec_flow_on = 1;
  return c.dec_ring && c.play_area && aud.dec_bits ? 0 : -1;
}

void aud_free_dec_flow_mem() {
  aud_ctx_t& c = aud.ctx;
  if (!c.dec_flow_on) return;
  give(c.heap_id, c.dec_ring);
  give(c.heap_id, c.play_area);
  give(c.heap_id, aud.dec_bits);
  aud.ids[0].flow_mark = aud.ids[3].flow_mark = -1;
  c.dec_flow_on = 0;
}

namespace {
void give_enc(aud_ctx_t& c) {
  give(c.heap_id, c.enc_ring);
  give(c.heap_id, c.cap_area);
  aud.ids[1].flow_mark = aud.ids[2].flow_mark = -1;
  c.enc_flow_on = 0;
}
}  // namespace

int aud_alloc_enc_flow_mem() {
  aud_ctx_t& c = aud.ctx;
  // The ring's size depends on the format, so a changed format first returns the old blocks and
  // then falls through to take new ones.
  if (c.enc_format != c.enc_alloc_format) {
    if (c.enc_flow_on) give_enc(c);
    else printk("audio encode flow mem had been released");
    c.enc_alloc_format = c.enc_format;
  }
  if (c.enc_flow_on) {
    printk("audio encode flow mem had been allocated");
    return 0;
  }
  // With 1024 samples, format 0x50 gives 4 * 2 * 1024 = 8192 bytes a frame and 16 * 8224 = 131584
  // for the ring; another format gives 4096 and 66048.
  const uint32_t b = c.enc_format == 0x50 ? 4 : 2;
  // The input writes two-channel words whatever the encoder codes, so a slot holds two channels.
  const uint32_t frame = b * 2 * aud.aenc.samples_per_frame;
  c.enc_ring = take(c.heap_id, 16 * (frame + 32), &c.alloc_status, AUD_ALLOC_ENC_RING);
  aud.ids[1].flow_mark = aud.ids[2].flow_mark = -1;
  const ain_state_t& in = aud.ain;
  c.cap_area = take(c.heap_id, 16 * (40 + 4 * in.dma_slots * (in.block_len + in.drift_margin)),
                    &c.alloc_status, AUD_ALLOC_AREA);
  c.enc_flow_on = 1;
  return c.enc_ring && c.cap_area ? 0 : -1;
}

void aud_free_enc_flow_mem() {
  aud_ctx_t& c = aud.ctx;
  if (!c.enc_flow_on) {
    printk("audio encode flow mem had been released");
    return;
  }
  give_enc(c);
}

int aud_alloc_beep_flow_mem() {
  aud_ctx_t& c = aud.ctx;
  if (c.beep_flow_on) {
    printk("audio beep flow mem had been allocated");
    return 0;
  }
  const uint32_t n = aud.beep.samples_per_block;
  // Ring mode 1 takes 16 blocks, otherwise a single one with a larger fixed part: 480 samples need
  // 16 * 1960 = 31360 bytes or 1976.
  const uint32_t size = aud.beep.ring_mode == 1 ? 16 * (40 + 4 * n) : 56 + 4 * n;
  c.beep_area = take(c.heap_id, size, &c.alloc_status, AUD_ALLOC_BEEP);
  c.beep_flow_on = 1;
  return c.beep_area ? 0 : -1;
}

void aud_free_beep_flow_mem() {
  aud_ctx_t& c = aud.ctx;
  if (!c.beep_flow_on) {
    printk("audio beep flow mem had been released");
    return;
  }
  give(c.heap_id, c.beep_area);
  c.beep_flow_on = 0;
}

namespace {
void give_ext(aud_ctx_t& c) {
  give(NC_HEAP_MPLID, c.ext_area);
  give(NC_HEAP_MPLID, aud.ext_blocks.desc);
  give(NC_HEAP_MPLID, aud.ext_blocks.status);
  // These two point into the blocks just released, so they are cleared and not given back
  // themselves. The external codec task checks them before it touches the ring.
  c.ext_area_b = c.ext_area_c = nullptr;
  c.ext_flow_on = 0;
}
}  // namespace

int aud_alloc_ext_flow_mem() {
  aud_ctx_t& c = aud.ctx;
  // Unlike the other flows, a repeated call does not keep the old memory: the block count and
  // length may have changed, so what is held goes back first. Pointers that are null are skipped.
  give_ext(c);
  aud.ids[4].flow_mark = -1;
  const uint32_t k = aud.ext.blocks, w = aud.ext.frames_per_block;
  // 16 blocks of 192 frames take 16 * (40 + 1536) = 25216 bytes. The buffers use 24576 of them,
  // which leaves ample room for rounding their start up to 8. Failures are noted in ext_status,
  // the external task's own status word, not in alloc_status.
  c.ext_area = take(NC_HEAP_MPLID, k * (40 + 8 * w), &c.ext_status, AUD_ALLOC_AREA);
  aud.ext_blocks.desc = take(NC_HEAP_MPLID, 64 * k, &c.ext_status, AUD_ALLOC_AREA);
  aud.ext_blocks.status = take(NC_HEAP_MPLID, 44 * k, &c.ext_status, AUD_ALLOC_AREA);
  // The descriptors and the status words are used from an 8-byte boundary.
  c.ext_area_b = aligned8_plus8(aud.ext_blocks.desc);
  c.ext_area_c = aligned8_plus8(aud.ext_blocks.status);
  c.ext_flow_on = 1;
  return c.ext_area && c.ext_area_b && c.ext_area_c ? 0 : -1;
}

void aud_free_ext_flow_mem() {
  aud_ctx_t& c = aud.ctx;
  if (!c.ext_flow_on) {
    printk("external audio codec required mem had been released");
    return;
  }
  give_ext(c);
}

// ---- state getters ----
namespace {
uint8_t state_of(unsigned t) {
  const ID m = aud.ids[t].mutex;
  // The caller waits here while another task holds this task's mutex.
  loc_mtx(m);
  const uint8_t s = sm_of(t)->state;
  unl_mtx(m);
  return s;
}
}  // namespace

uint8_t aud_get_adec_state() { return state_of(0); }
uint8_t aud_get_aenc_state() { return state_of(1); }
uint8_t aud_get_ain_state() { return state_of(2); }
uint8_t aud_get_aout_state() { return state_of(3); }
uint8_t aud_get_ext_state() { return state_of(4); }

// ---- the application test task ----
namespace {

// The task's block from pool 1: its stack, its queue and its mutex records, its command.
struct DdceBlock {
  uint8_t stack[0x2000];
  ID task;
  VP_INT queue_area[8];
  ID queue;
  T_CMTX mtx;
  ID mutex;
  audio_msg_t cmd;
};
// Null while the test task does not exist; send, receive and delete check it first.
DdceBlock* ddce;
FW_BSS(ddce);

void ddce_hook() {}

void ddce_apptest_task(VP_INT) {
  ddce_hook();
  for (;;) {
    audio_msg_t* m = nullptr;
    if (ddce_apptest_recv(&m) == 0) hmi_snd_msg(0x400A0000);
    else printk("DDCE_APPT Receiving Command error !!!");
  }
}

}  // namespace

int ddce_apptest_create() {
  VP blk = nullptr;
  if (pget_mpl(HEAP_MPLID, sizeof(DdceBlock), &blk) != E_OK) {
    printk("ddce app task memory error 1");
    return -1;
  }
  ddce = static_cast<DdceBlock*>(blk);
  DdceBlock& d = *ddce;
  const T_CTSK t{TA_HLNG | TA_ACT, 0, ddce_apptest_task, AUD_TASK_PRI, sizeof d.stack, d.stack};
  d.task = acre_tsk(&t);
  const T_CDTQ q{0, 8, d.queue_area};
  d.queue = acre_dtq(&q);
  d.mtx = T_CMTX{2, 0};
  d.mutex = acre_mtx(&d.mtx);
  if (d.task > 0) set_tsk_name(d.task, "ddce_apptest_task");
  // When one object fails, the block stays in place with ddce set, so ddce_apptest_delete is still
  // the call that returns it.
  return d.task > 0 && d.queue > 0 && d.mutex > 0 ? 0 : -1;
}

int ddce_apptest_delete() {
  if (!ddce) return -1;
  DdceBlock& d = *ddce;
  // The task is stopped first, as it normally waits on the queue deleted below and can be deleted
  // only once it is dormant. The block goes last, because the stack and the queue's storage lie
  // inside it.
  ter_tsk(d.task);
  del_mtx(d.mutex);
  del_dtq(d.queue);
  del_tsk(d.task);
  rel_mpl(HEAP_MPLID, ddce);
  ddce = nullptr;
  return 0;
}

int ddce_apptest_send(uint16_t code, uint32_t param1, uint32_t param2) {
  if (!ddce) return -1;
  ddce->cmd = audio_msg_t{code, param1, param2};
  // Only the address of the block's single command record goes through the queue. Nothing is
  // allocated per command, and the receiver has nothing to release.
  return snd_dtq(ddce->queue, reinterpret_cast<VP_INT>(&ddce->cmd)) == E_OK ? 0 : -1;
}

int ddce_apptest_recv(audio_msg_t** out) {
  VP_INT w = 0;
  // Waits until a command arrives, which is what keeps the test task's loop from spinning.
  if (!ddce || rcv_dtq(ddce->queue, &w) != E_OK) return -1;
  *out = reinterpret_cast<audio_msg_t*>(w);
  return 0;
}
